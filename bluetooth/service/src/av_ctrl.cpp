// AV control task: dispatch, power states, start-up configuration, the
// A2DP-source link entries and extension classes, and the AVRCP link that
// both roles share. The target role is in av_ctrl_target.cpp, the
// controller role in av_ctrl_controller.cpp.
#include "av_ctrl_internal.h"

// The link reports to both roles.
#include <btservice/records/av_ctrl_controller.h>
#include <btservice/records/av_ctrl_target.h>
#include <hu/utf8.h>

namespace avctrl {

// Callers give the message up here: none of them reads or frees it after the put, so fill in
// fields before calling.
void ToAndroid(uint16_t queue, void* m) { OvkSchedMessagePut(queue, kAndroidClass, m); }
void Answer(uint16_t queue, uint16_t type) { ToAndroid(queue, NewRecord<AvCtrl8006>(type)); }
void AnswerU8(uint16_t queue, uint16_t type, uint8_t value) {
  auto* a = NewRecord<AvCtrl8001>(type);
  a->value = value;
  ToAndroid(queue, a);
}
// Reads the second 16-bit word of the current message, so it fits requests laid out as type, then
// queue. Call it before a handler takes inst->message over, because that sets the pointer to null.
uint16_t QueueOf(Instance* inst) { return static_cast<uint16_t*>(inst->message)[1]; }
// A name from the phone's service record, as characters.
static char* PhoneText(const char* t) { return OvkStrDup(hu::utf8_fix(t).c_str()); }



// ---- rings -----------------------------------------------------------------------

Link* AvCtrlLinkFind(Instance* inst, const OvkBdAddr& a) {
  return RingFind(inst->links, [&](Link* l) { return SameAddr(l->addr, a); });
}
// Does not look for a duplicate, so callers run AvCtrlLinkFind first. The states used in this ring
// are 0 connected and reported, 1 come up from the other side but not yet reported, 2 connect
// requested and 3 disconnect requested.
Link* LinkAppend(Instance* inst, const OvkBdAddr& a, uint8_t state) {
  auto* l = static_cast<Link*>(OvkMemAlloc(sizeof(Link)));
  memset(l, 0, sizeof *l);
  l->addr = a;
  l->state = state;
  RingAppend(inst->links, l);
  return l;
}

Player* PlayerById(Instance* inst, uint32_t id) {
  return RingFind(inst->tg.players, [&](Player* p) { return p->playerId == id; });
}
Player* FirstAndroidPlayer(Instance* inst) {
  return RingFind(inst->tg.players, [](Player* p) { return !p->defaultPlayer; });
}
Player* FirstDefaultPlayer(Instance* inst) {
  return RingFind(inst->tg.players, [](Player* p) { return p->defaultPlayer != 0; });
}
Player* FirstAddressed(Instance* inst) {
  return RingFind(inst->tg.players, [](Player* p) { return p->addressed != 0; });
}
// Writes the flag on each player instead of setting one, so the previous mark goes away in the
// same pass. An id that is not in the ring leaves no player addressed.
void MarkAddressed(Instance* inst, uint32_t id) {
  RingEach(inst->tg.players, [&](Player* p) { p->addressed = p->playerId == id; });
}
void MarkBrowsed(Instance* inst, uint32_t id) {
  RingEach(inst->tg.players, [&](Player* p) { p->browsed = p->playerId == id; });
}
void RemovePlayer(Instance* inst, uint32_t id) {
  if (Player* p = PlayerById(inst, id)) RingRemove(inst->tg.players, p);
}
// The new player takes over the addressed mark, so it is cleared on the others first. Features,
// item count and pass-through flag come from the tg.pending fields, which must be filled before
// this call. The id is not checked against players already in the ring.
void AppendPlayer(Instance* inst, uint32_t id, uint8_t isDefault) {
  RingEach(inst->tg.players, [](Player* p) { p->addressed = 0; });
  auto* p = static_cast<Player*>(OvkMemAlloc(sizeof(Player)));
  memset(p, 0, sizeof *p);
  p->playerId = id;
  p->defaultPlayer = isDefault;
  p->addressed = 1;
  memcpy(p->features, inst->tg.pendingFeatures, sizeof p->features);
  p->itemCount = inst->tg.pendingItemCount;
  p->srvcHandlsPassThruCmd = inst->tg.pendingPassThru;
  RingAppend(inst->tg.players, p);
}

// ---- kit requests ----------------------------------------------------------------
void SendRelease(Instance* inst) {
  // Takes the recorded connection, so it has to run before that field is reset. Without a link the
  // 0xFFFF is cut to 0xFF by the cast.
  auto* r = NewRecord<OvkBtAvrcpPrim0005>(0x0005);
  r->connection = (uint8_t)inst->avrcpConnection;
  OvkBtAvrcpPut(r);
}
void SendUnregister(Instance* inst, uint32_t id) {
  auto* r = NewRecord<OvkBtAvrcpPrim0101>(0x0101);
  r->queue = inst->queue;
  r->playerId = id;
  OvkBtAvrcpPut(r);
}
void SendSetAddressed(Instance* inst, uint32_t id, uint16_t uidCounter) {
  auto* r = NewRecord<OvkBtAvrcpPrim0104>(0x0104);
  r->queue = inst->queue;
  r->playerId = id;
  r->uidCounter = uidCounter;
  OvkBtAvrcpPut(r);
}
// A null value leaves the field zeroed by NewRecord. The length n is not checked here, so the
// caller keeps it within r->value.
void SendEventChanged(uint8_t connection, uint8_t eventId, const uint8_t* value, size_t n) {
  auto* r = NewRecord<OvkBtAvrcpPrim0102>(0x0102);
  r->connection = connection;
  r->eventId = eventId;
  if (value) memcpy(r->value, value, n);
  OvkBtAvrcpPut(r);
}

// ---- UID lists -------------------------------------------------------------------
void RemoveAllUids(Instance* inst, uint8_t scope);

void ToClient213(void* m) { OvkSchedMessagePut(kNoQueue, OVK_PRIM_213, m); }

// ---- power -----------------------------------------------------------------------
void SendPowerResponse(Instance* inst) {
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeResNew(inst->queue));
}
void CheckDeferredPowerResponse(Instance* inst) {
  // The answer to a power-off waits until the link ring is empty and the AVRCP connection is
  // forgotten. The off handlers call this after each step of the teardown, and powerAnswerSent
  // keeps the answer from going out twice.
  if (inst->power == 0 && !inst->powerAnswerSent && !inst->links &&
      inst->avrcpConnection == 0xFFFF) {
    SendPowerResponse(inst);
    inst->powerAnswerSent = 1;
  }
}

void PowerStateChange(Instance* inst) {
  auto* ind = Msg<OvkAndroidControlPowerStateChangeInd>(inst);
  if (ind->state[0] == OVK_ANDROID_CONTROL_POWER_ON) {
    // Power-on is answered at once. Clearing powerAnswerSent arms the deferred answer for the next
    // power-off.
    inst->power = 1;
    inst->powerAnswerSent = 0;
    SendPowerResponse(inst);
    OvkBtSdPrim0010Send(0x1108);
    return;
  }
  // With no A2DP link left the answer does not wait for the AVRCP release to finish. Setting
  // powerAnswerSent keeps the later disconnect indication from producing a second one.
  if (!inst->links) {
    SendRelease(inst);
    inst->power = 0;
    SendPowerResponse(inst);
    inst->powerAnswerSent = 1;
    return;
  }
  // Links already in state 3 have their disconnect under way and are skipped. State 1 is kept on
  // purpose: such a link was not reported as connected, and OffLinkGone uses the state to leave
  // out the "gone" report as well.
  RingEach(inst->links, [&](Link* l) {
    if (l->state == 3) return;
    if (l->state != 1) l->state = 3;
    ToClient213(Prim213DisconnectNew(l->addr.lap, UapNap(l->addr)));
  });
  SendRelease(inst);
  // No answer is sent on this path. From the next message on Route uses the power-off tables,
  // whose handlers empty the ring and then send it through CheckDeferredPowerResponse.
  inst->power = 0;
}

// ---- the AVRCP link of a device ---------------------------------------------------
void AvCtrlAvrcpDisconnectDevice(Instance* inst, const OvkBdAddr& a) {
  // There is one AVRCP link but possibly several A2DP links, so a device that is not the AVRCP
  // peer must not bring it down.
  if (!SameAddr(a, inst->avrcpAddr)) return;
  // The release goes out before the reset below, because SendRelease reads the connection number
  // from the instance.
  SendRelease(inst);
  RingEach(inst->tg.players, [](Player* p) { p->browsed = 0; });
  if (inst->avrcpConnection <= 255) {
    inst->avrcpConnection = 0xFFFF;
    memset(&inst->avrcpAddr, 0, sizeof inst->avrcpAddr);
  }
  // The UID lists of all three scopes belong to the peer that is leaving, so they are emptied
  // along with its connection.
  for (uint8_t s = 1; s <= 3; s++) RemoveAllUids(inst, s);
}

int checkIfUidPresent(Instance* inst, const uint8_t uid[8], uint8_t scope) {
  // Valid scopes are 1 to 3 and index uidHead directly; others count as "not present".
  if (scope < 1 || scope > 3) return 0;
  for (UidNode* n = inst->tg.uidHead[scope]; n; n = n->next)
    if (memcmp(n->uid, uid, 8) == 0) {
      LOGI("<%s %d>, UID found with scope=%d", __func__, __LINE__, scope);
      return 1;
    }
  return 0;
}

void AppendUid(Instance* inst, const uint8_t uid[8], uint8_t scope) {
  auto* n = static_cast<UidNode*>(OvkMemAlloc(sizeof(UidNode)));
  memcpy(n->uid, uid, 8);
  n->next = nullptr;
  // The node already exists when the scope is checked, so a bad scope has to free it before
  // leaving.
  if (scope < 1 || scope > 3) {
    OvkMemFree(n);
    return;
  }
  // A null tail means an empty list, and the new node then becomes the head too. Appending at the
  // tail keeps arrival order without walking the list. Duplicates are accepted; checkIfUidPresent
  // is the way to test first.
  if (inst->tg.uidTail[scope])
    inst->tg.uidTail[scope]->next = n;
  else
    inst->tg.uidHead[scope] = n;
  inst->tg.uidTail[scope] = n;
}


void RemoveAllUids(Instance* inst, uint8_t scope) {
  LOGI("<%s %d>, Removing the UID for scope=%d", "removeAllUids", __LINE__, scope);
  if (scope > 3) return;
  // The next pointer is read before the node is freed. Scope 0 passes the check above, but
  // AppendUid puts nothing there.
  for (UidNode* n = inst->tg.uidHead[scope]; n;) {
    UidNode* next = n->next;
    OvkMemFree(n);
    n = next;
  }
  // Both ends must be cleared: AppendUid decides by the tail, and a stale one would make it write
  // into a freed node.
  inst->tg.uidHead[scope] = inst->tg.uidTail[scope] = nullptr;
}

// ---- dispatch of a request held earlier -----------------------------------------
void Dispatch(Instance* inst, uint16_t primClass, void* message);

// Resets the pointer after freeing, so a second call, such as the one in FreeInstance, does
// nothing.
void FreeHeldRegister(Instance* inst) {
  if (!inst->tg.heldRegister) return;
  ServiceMessageFree(kAndroidClass, inst->tg.heldRegister);
  inst->tg.heldRegister = nullptr;
}
void DispatchHeldList(Instance* inst) {
  if (void* m = inst->heldList) {
    // Cleared before dispatching, so that ListDevices finds the slot free if it has to hold the
    // same message again. Dispatch frees the message afterwards unless it was held once more.
    inst->heldList = nullptr;
    Dispatch(inst, kAndroidClass, m);
  }
}

// ---- 0x523 requests: links and extensions ------------------------------------------
void ListDevices(Instance* inst) {
  // State 2 is set in the task's init while the AVRCP configuration is outstanding. A list request
  // arriving then is kept for DispatchHeldList instead of being answered early.
  if (inst->avrcpState == 2) {
    if (!inst->heldList) {
      inst->heldList = inst->message;
      // Setting inst->message to null moves ownership to heldList; Dispatch frees whatever is
      // still in that field after the handler returns. One request is held at a time.
      inst->message = nullptr;
    }
    return;
  }
  auto* a = NewRecord<AvCtrl8000>(0x8000);
  uint32_t n = 0;
  // Counts first so the array can be allocated in one piece, then a second pass copies the
  // addresses. Links in states 0, 1 and 0 give a count of 2 and two addresses in ring order. With
  // no connected link recs stays null.
  RingEach(inst->links, [&](Link* l) { n += l->state == 0; });
  a->count = n;
  if (n) {
    a->recs = static_cast<uint8_t*>(OvkMemAlloc(n * sizeof(OvkBdAddr)));
    memset(a->recs, 0, n * sizeof(OvkBdAddr));
    uint32_t i = 0;
    RingEach(inst->links, [&](Link* l) {
      if (l->state == 0) memcpy(a->recs + sizeof(OvkBdAddr) * i++, &l->addr, sizeof(OvkBdAddr));
    });
  }
  ToAndroid(QueueOf(inst), a);
}

// Goes to the fixed Android queue rather than to a requester, since the event can also come from
// the timer or from a connection result.
void SendLinkConnected(const OvkBdAddr& a) {
  auto* m = NewRecord<AvCtrl801c>(0x801C);
  m->addr = a;
  ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
}
void SendLinkGone(const OvkBdAddr& a, uint8_t flag) {
  auto* m = NewRecord<AvCtrl801d>(0x801D);
  m->addr = a;
  m->f2 = flag;
  ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
}

void Connect(Instance* inst) {
  auto* r = Msg<AvCtrl0001>(inst);
  Link* l = AvCtrlLinkFind(inst, r->addr);
  if (!l) {
    // The entry is added before the request goes out, because ConnectResult ignores addresses it
    // cannot find in the ring. The 1 in the answer means accepted; the connection itself is
    // reported later as 0x801C.
    LinkAppend(inst, r->addr, 2);
    AnswerU8(r->queue, 0x8001, 1);
    ToClient213(Prim213ConnectNew(r->addr.lap, UapNap(r->addr)));
    return;
  }
  // A link in state 1 is promoted here instead of waiting for the timer, and one in state 0 is
  // simply reported again. In states 2 and 3 the request gets its answer and nothing else happens.
  if (l->state == 0 || l->state == 1) {
    l->state = 0;
    SendLinkConnected(l->addr);
  }
  AnswerU8(r->queue, 0x8001, 1);
}

void Disconnect(Instance* inst) {
  auto* r = Msg<AvCtrl0002>(inst);
  Link* l = AvCtrlLinkFind(inst, r->addr);
  // States 0 and 2 can be disconnected. An unknown device, a link in state 1 and one already in
  // state 3 are answered with 0.
  if (l && (l->state == 0 || l->state == 2)) {
    // The entry stays in the ring as state 3 until the link event arrives; LinkGone or a failed
    // ConnectResult then removes it and reports it.
    l->state = 3;
    AvCtrlAvrcpDisconnectDevice(inst, r->addr);
    ToClient213(Prim213DisconnectNew(r->addr.lap, UapNap(r->addr)));
    AnswerU8(r->queue, 0x8002, 1);
    return;
  }
  AnswerU8(r->queue, 0x8002, 0);
}

void LinkState(Instance* inst) {
  auto* r = Msg<AvCtrl0003>(inst);
  Link* l = AvCtrlLinkFind(inst, r->addr);
  AnswerU8(r->queue, 0x8003, l && l->state == 0);
}

// Installed for both power states, so a queue named while the power is off is already known when
// LinkUp sends 0x8029.
void LinkNotifyQueue(Instance* inst) { inst->linkNotifyQueue = QueueOf(inst); }
void StreamStateQuery(Instance* inst) {
  AnswerU8(QueueOf(inst), 0x805C, inst->streamState == 6);
}
void SetClientValue(Instance* inst) {
  inst->clientValue = Msg<AvCtrl0037>(inst)->f2;
  AnswerU8(QueueOf(inst), 0x805D, 1);
}
void SendClientValue(Instance* inst) {
  OvkSchedMessagePut(kNoQueue, OVK_PRIM_211, Prim211ValueNew(inst->clientValue));
}
// The value is a 0 or 1 that Route takes from the connection manager's 0x8600 message, so the
// answer shows the last one received.
void LinkPolicyQuery(Instance* inst) { AnswerU8(QueueOf(inst), 0x805E, inst->linkPolicy); }

// Off answers.
void OffConnect(Instance* inst) { AnswerU8(QueueOf(inst), 0x8001, 0); }
// Sends no disconnect, because PowerStateChange has already asked for one on the links it found.
// The answer says whether the device still has an entry.
void OffDisconnect(Instance* inst) {
  auto* r = Msg<AvCtrl0002>(inst);
  AnswerU8(r->queue, 0x8002, AvCtrlLinkFind(inst, r->addr) != nullptr);
}
void OffLinkState(Instance* inst) { AnswerU8(QueueOf(inst), 0x8003, 0); }
void OffStream(Instance* inst) { AnswerU8(QueueOf(inst), 0x805C, 0); }
void OffSetValue(Instance* inst) { AnswerU8(QueueOf(inst), 0x805D, 0); }
void OffPolicy(Instance* inst) { AnswerU8(QueueOf(inst), 0x805E, 0); }
// Two-byte off answers of requests 0x06 to 0x1c.
void OffShort(Instance* inst) {
  // Indexed by request type, with 0 for types that get no answer here. The answer is not a fixed
  // offset from the request: 0x0B and 0x0C share 0x800B, and 0x12 and 0x16 share 0x8011, while
  // 0x17 maps to 0x8016.
  static const uint16_t kOff[0x1D] = {0,      0,      0,      0,      0,      0,
                                      0x8006, 0x8007, 0x8008, 0x8009, 0x800A, 0x800B,
                                      0x800B, 0x800D, 0x800E, 0x800F, 0x8010, 0,
                                      0x8011, 0x8012, 0x8013, 0x8014, 0x8011, 0x8016,
                                      0x8017, 0x8018, 0x8019, 0x801A, 0x801B};
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  // The bound equals the table size, so the index stays valid even if the handler is installed for
  // a larger type.
  if (type < 0x1D && kOff[type]) Answer(QueueOf(inst), kOff[type]);
}

// ---- 0x213 events ----------------------------------------------------------------
void ConnectResult(Instance* inst) {
  auto* e = Msg<Prim213Msg8001>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l) return;
  // Success moves the link to state 0 and reports it, whatever state it was in. The connection
  // manager request carries this task's queue and the link's address.
  if (e->result == 0) {
    OvkBtCmPut(OvkBtCmPrim0040New(inst->queue, l->addr.lap, UapNap(l->addr)));
    l->state = 0;
    SendLinkConnected(l->addr);
    return;
  }
  // A failure ends an entry that was waiting for a connect or a disconnect. Entries in states 0
  // and 1 stay, since they stand for a link that is up.
  if (l->state == 2 || l->state == 3) {
    // The address is copied so that the report does not depend on the entry after its removal.
    OvkBdAddr a = l->addr;
    RingRemove(inst->links, l);
    SendLinkGone(a, 0);
  }
}

void LinkUp(Instance* inst) {
  auto* e = Msg<Prim213Msg8002>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  // A device that was not asked for gets its entry here, which is how links opened by the other
  // side enter the ring.
  if (!l) l = LinkAppend(inst, e->addr, 1);
  OvkBtCmPut(OvkBtCmPrim0040New(inst->queue, l->addr.lap, UapNap(l->addr)));
  // State 1 holds the report back. Either a Connect request for the device or the expiry of the
  // timer set below turns it into state 0 and sends 0x801C.
  l->state = 1;
  OvkSchedTimerSet(3000000, OvkAndroidAvCtrlTimerExpired, 0, inst);
  // 0xFFFF, the start value, means no queue has asked for this notice.
  if (inst->linkNotifyQueue != 0xFFFF) Answer(inst->linkNotifyQueue, 0x8029);
}

void LinkGone(Instance* inst, uint8_t flag) {
  auto* e = Msg<Prim213Msg8003>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  // State 2 means a connect request is still running; its outcome comes through ConnectResult, so
  // the entry has to survive this event.
  if (!l || l->state == 2) return;
  uint8_t state = l->state;
  OvkBdAddr a = l->addr;
  RingRemove(inst->links, l);
  // A link in state 1 was not announced as connected, so it disappears without a report.
  if (state != 1) SendLinkGone(a, flag);
}
void LinkDown(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
  // With the value 7 the AVRCP link is left up while the A2DP entry is still removed.
  if (e->a != 7) AvCtrlAvrcpDisconnectDevice(inst, e->addr);
  LinkGone(inst, 0);
}
void LinkReleased(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
  AvCtrlAvrcpDisconnectDevice(inst, e->addr);
  // The flag passed on to Android is 1 when the value is 9 and 0 otherwise; LinkDown passes 0
  // throughout.
  LinkGone(inst, e->a == 9);
}

void StreamState(Instance* inst) {
  auto* e = Msg<Prim213Msg8008>(inst);
  // Stored for every event, since StreamStateQuery compares it with 6. Just the values 5 to 8 are
  // also reported, shifted to 0 to 3, so 6 goes out as 1.
  inst->streamState = e->b;
  if (e->b >= 5 && e->b <= 8) {
    auto* m = NewRecord<AvCtrl805f>(0x805F);
    m->f1 = e->addr.lap;
    m->f2 = e->addr.uap;
    m->f3 = e->addr.nap;
    m->f4 = (uint16_t)(e->b - 5);
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  }
}

void OffConnectResult(Instance* inst) {
  auto* e = Msg<Prim213Msg8001>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l) return;
  // A connect that succeeds after power-off is undone right away. The entry stays in the ring, and
  // so holds back the power answer, until OffLinkGone removes it.
  if (e->result == 0) {
    if (l->state != 1) l->state = 3;
    ToClient213(Prim213DisconnectNew(l->addr.lap, UapNap(l->addr)));
    return;
  }
  if (l->state == 2 || l->state == 3) {
    OvkBdAddr a = l->addr;
    RingRemove(inst->links, l);
    SendLinkGone(a, 0);
    // This may have been the last link the power answer was waiting for.
    CheckDeferredPowerResponse(inst);
  }
}
void OffLinkUp(Instance* inst) {
  auto* e = Msg<Prim213Msg8002>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  OvkBdAddr a = e->addr;
  // A known link falls back to state 1, so its end is not reported. An unknown device gets no
  // entry and is just disconnected, using the address from the event.
  if (l) {
    l->state = 1;
    a = l->addr;
  }
  ToClient213(Prim213DisconnectNew(a.lap, UapNap(a)));
}
void OffLinkGone(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
  // Runs before the check at the end because it resets avrcpConnection for this peer; the power
  // answer can then go out without waiting for the AVRCP disconnect indication.
  AvCtrlAvrcpDisconnectDevice(inst, e->addr);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l) return;
  uint8_t state = l->state;
  OvkBdAddr a = l->addr;
  RingRemove(inst->links, l);
  if (state != 1) SendLinkGone(a, 0);
  CheckDeferredPowerResponse(inst);
}

// ---- start playback (class 0x214) ---------------------------------------------------
void WriteKey(Instance* inst, uint16_t code, int32_t value) {
  // Two input events are written: the key itself and a second one that stays zeroed apart from its
  // time, which Linux reads as the sync report closing the group.
  struct input_event ev[2];
  memset(ev, 0, sizeof ev);
  int64_t now = hu_clock_realtime_ns();
  // Splits nanoseconds into seconds and microseconds: 1,500,000,000 ns becomes 1 s and 500,000 us.
  ev[0].time.tv_sec = (time_t)(now / 1000000000);
  ev[0].time.tv_usec = (suseconds_t)(now % 1000000000 / 1000);
  ev[0].type = EV_KEY;
  ev[0].code = code;
  ev[0].value = value;
  ev[1].time = ev[0].time;
  // After a failed or short write the sync event is left out, as there is no complete key event to
  // close.
  if (hu_dev_write(inst->keyDevice, &ev[0], sizeof ev[0]) != (ssize_t)sizeof ev[0]) return;
  hu_dev_write(inst->keyDevice, &ev[1], sizeof ev[1]);
}

void StartPlayback(Instance* inst) {
  if (inst->tg.players) {
    Player* addressed = FirstAddressed(inst);
    uint32_t a = addressed ? addressed->playerId : kNone;
    Player* d = FirstDefaultPlayer(inst);
    // The request goes to Android unless the default player is the addressed one, or there is
    // neither a default nor an addressed player. With default player 1 and player 5 addressed, 5
    // is sent; with a default player but none addressed, kNone is sent.
    if ((d && a != d->playerId) || (!d && a != kNone)) {
      auto* m = NewRecord<AvCtrl8027>(0x8027);
      m->playerId = a;
      // 0x44 is the AVRCP pass-through operation for play.
      m->operationId = 0x44;
      m->f3 = 0;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
      return;
    }
  }
  // Reached with an empty player ring too; playback is then started through the key device instead
  // of an Android player.
  WriteKey(inst, KEY_PLAYPAUSE, 1);
}

// ---- the AVRCP link ------------------------------------------------------------------------

uint32_t ResultOf(uint16_t result, uint16_t supplier) {
  // The supplier fills the upper 16 bits: result 1 from supplier 2 gives 0x00020001. The cast
  // comes before the shift because a uint16_t would otherwise be promoted to signed int and could
  // overflow.
  return (uint32_t)supplier << 16 | result;
}
// Takes the connection number from the caller, for links that were refused and so are not the one
// recorded in the instance.
void SendReleaseOf(uint8_t conn) {
  auto* r = NewRecord<OvkBtAvrcpPrim0005>(0x0005);
  r->connection = conn;
  OvkBtAvrcpPut(r);
}
void ForgetLink(Instance* inst) {
  // Sends nothing to the kit. Address and connection are reset together, because
  // AvCtrlAvrcpDisconnectDevice matches by address and others test for 0xFFFF.
  inst->avrcpConnection = 0xFFFF;
  memset(&inst->avrcpAddr, 0, sizeof inst->avrcpAddr);
}
void ToController(Instance* inst, void* m) { ToAndroid(inst->ct.ctQueue, m); }

void AvCtrlAvrcpRecordLink(Instance* inst, uint8_t conn, const OvkBdAddr& a) {
  // One AVRCP link is kept at a time. A second one, or one arriving with the power off, is
  // released again and leaves the recorded link as it is.
  if (inst->power == 1 && inst->avrcpConnection == 0xFFFF) {
    inst->avrcpConnection = conn;
    inst->avrcpAddr = a;
    // Read and kept; nothing consults it yet.
    char v[PROPERTY_VALUE_MAX] = {};
    property_get("avrcp.reject.metadata", v, "");
    inst->tg.rejectMetadata = strcmp(v, "TRUE") == 0;
    return;
  }
  SendReleaseOf(conn);
}

void LinkConnectInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8003>(inst);
  if (inst->avrcpState == 0) {
    SendReleaseOf(e->connection);
    return;
  }
  AvCtrlAvrcpRecordLink(inst, e->connection, e->addr);
  inst->tg.targetUidCounter = 1;
}

void OvkAndroidAvCtrlBtAvrcpConnectCfm(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8005>(inst);
  // One 0x8033 record serves each outcome; its f8 carries the result. On failure the target fields
  // stay zero.
  auto* m = NewRecord<AvCtrl8033>(0x8033);
  m->f1 = e->connection;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    LOGI("<%s %d>", __func__, __LINE__);
    if (inst->avrcpState != 0) {
      LOGI("<%s %d>", __func__, __LINE__);
      AvCtrlAvrcpRecordLink(inst, e->connection, e->addr);
    } else {
      SendReleaseOf(e->connection);
    }
    if (e->target.present) {
      LOGI("<%s %d> tg role supported ", __func__, __LINE__);
      m->f2 = 1;
      m->f3 = e->target.value;
      m->f4 = e->target.version;
      m->f5 = e->target.features;
      if (e->target.providerName) {
        LOGI("<%s %d> copying provider name", __func__, __LINE__);
        m->text1 = PhoneText(e->target.providerName);
      }
      m->f8 = e->result;
      ToController(inst, m);
      return;
    }
    // AvCtrlAvrcpRecordLink may have refused this connection, so the recorded link is forgotten
    // only if it is really this one.
    if (inst->avrcpConnection == e->connection) ForgetLink(inst);
    // The connection itself succeeded, but without a target role there is nothing to control, so
    // the controller side gets this code and the link is released.
    m->f8 = kNoTargetRole;
    ToController(inst, m);
    SendReleaseOf(e->connection);
    return;
  }
  m->f8 = e->result;
  ToController(inst, m);
  SendReleaseOf(e->connection);
}

void RemoteFeatures(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8006>(inst);
  // The target record wins: if both roles are present, 0x804D is sent and the controller version
  // is not. With neither, Android hears nothing.
  if (e->target.present) {
    auto* m = NewRecord<AvCtrl804d>(0x804D);
    m->f1 = e->connection;
    m->f2 = 1;
    m->f3 = e->target.value;
    m->f4 = e->target.version;
    m->f5 = e->target.features;
    // The names are copied because the event, with its strings, is freed once the handler returns.
    if (e->target.providerName) m->text1 = PhoneText(e->target.providerName);
    if (e->target.serviceName) m->text2 = PhoneText(e->target.serviceName);
    m->f8 = e->addr.lap;
    m->f9 = e->addr.uap;
    m->f10 = e->addr.nap;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  } else if (e->controller.present) {
    auto* m = NewRecord<AvCtrl8030>(0x8030);
    m->f1 = e->connection;
    m->f2 = e->controller.version;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  }
}

void OvkAndroidAvCtrlBtAvrcpDisconnectInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8004>(inst);
  // Comes before the power check, since CheckDeferredPowerResponse needs to see 0xFFFF. While the
  // power is off Android gets no disconnect report.
  if (inst->avrcpConnection == e->connection) ForgetLink(inst);
  if (inst->power == 0) {
    CheckDeferredPowerResponse(inst);
    return;
  }
  Player* b = FirstBrowsed(inst);
  LOGI("<%s %d>, browsed-playerid is %d ", __func__, __LINE__, b ? (int)b->playerId : -1);
  RingEach(inst->tg.players, [](Player* p) { p->browsed = 0; });
  // The same content goes out under two types, each in its own record, because every put hands one
  // over.
  for (uint16_t type : {0x8031, 0x805A}) {
    auto* m = NewRecord<AvCtrl8031>(type);
    m->f1 = e->connection;
    m->f2 = e->value;
    m->f3 = e->reason;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  }
}

// ---- tables ----------------------------------------------------------------------
struct Tables {
  // The first index of android and link is the power state, 0 off and 1 on. The array sizes match
  // the type ranges checked in Route, so change both together.
  Handler android[2][0x3A];
  Handler link[2][14];
  Handler avrcp[9];
  Handler tg[21];
  Handler ct[38];
};

constexpr Tables MakeTables() {
  // Entries start out null, and Route ignores a type without a handler; its message is still
  // freed. As the function is constexpr, the finished table is built at compile time.
  Tables t{};
  for (int p = 0; p < 2; p++) {
    t.android[p][0x00] = ListDevices;
    t.android[p][0x04] = OvkAndroidAvCtrlAvrcpRegisterState;
    t.android[p][0x05] = OvkAndroidAvCtrlAvrcpUnregisterState;
    t.android[p][0x11] = LinkNotifyQueue;
  }
  for (int type = 0x06; type <= 0x1C; type++)
    if (type != 0x11) t.android[0][type] = OffShort;
  t.android[0][0x01] = OffConnect;
  t.android[0][0x02] = OffDisconnect;
  t.android[0][0x03] = OffLinkState;
  t.android[0][0x36] = OffStream;
  t.android[0][0x37] = OffSetValue;
  t.android[0][0x39] = OffPolicy;
  t.android[1][0x01] = Connect;
  t.android[1][0x02] = Disconnect;
  t.android[1][0x03] = LinkState;
  t.android[1][0x12] = NowPlayingChanged;
  t.android[1][0x16] = UidCounterChanged;
  t.android[1][0x17] = SetBrowsedPlayerAnswer;
  t.android[1][0x1A] = AvailablePlayersChanged;
  t.android[1][0x1B] = AddressedPlayerReport;
  t.android[1][0x1C] = SetAddressedPlayerAnswer;
  t.android[1][0x36] = StreamStateQuery;
  t.android[1][0x37] = SetClientValue;
  t.android[1][0x38] = SendClientValue;
  t.android[1][0x39] = LinkPolicyQuery;
  t.android[1][0x06] = OvkAndroidAvCtrlAvrcpMetaDataOnState;
  t.android[1][0x07] = NotificationAnswer;
  t.android[1][0x08] = SettingValuesAnswer;
  t.android[1][0x09] = PlayStatusAnswer;
  t.android[1][0x0A] = SettingsChanged;
  for (int type = 0x0B; type <= 0x10; type++) t.android[1][type] = StateChanged;
  t.android[1][0x13] = OvkAndroidAvCtrlAvrcpGetFolderItemsOnState;
  t.android[1][0x14] = PlayItemAnswer;
  t.android[1][0x15] = AddToNowPlayingAnswer;
  t.android[1][0x18] = ChangePathAnswer;
  t.android[1][0x19] = SearchAnswer;
  // The whole controller request range shares one handler per power state, which has to tell the
  // types apart itself.
  for (int type = 0x1D; type <= 0x35; type++) {
    t.android[0][type] = CtRequestOff;
    t.android[1][type] = CtRequestOn;
  }

  t.link[0][0x1] = OffConnectResult;
  t.link[0][0x2] = OffLinkUp;
  t.link[0][0x3] = OffLinkGone;
  t.link[0][0x4] = OffLinkGone;
  t.link[1][0x1] = ConnectResult;
  t.link[1][0x2] = LinkUp;
  t.link[1][0x3] = LinkDown;
  t.link[1][0x4] = LinkReleased;
  t.link[1][0xD] = StreamState;

  // The AVRCP tables are not split by power, so a handler that depends on it checks for itself, as
  // the disconnect indication does.
  t.avrcp[0] = ConfigureCfm;
  t.avrcp[1] = ActivateCfm;
  t.avrcp[3] = LinkConnectInd;
  t.avrcp[4] = OvkAndroidAvCtrlBtAvrcpDisconnectInd;
  t.avrcp[5] = OvkAndroidAvCtrlBtAvrcpConnectCfm;
  t.avrcp[6] = RemoteFeatures;
  t.tg[0x03] = TgRegisterNotification;
  t.tg[0x04] = OvkAndroidAvCtrlBtAvrcpTgPlayInd;
  t.tg[0x05] = TgSearch;
  t.tg[0x06] = TgGetSettingValues;
  t.tg[0x07] = OvkAndroidAvCtrlBtAvrcpTgChangePathInd;
  t.tg[0x08] = OvkAndroidAvCtrlBtAvrcpTgPassThroughInd;
  t.tg[0x09] = TgSetSettingValues;
  t.tg[0x0B] = OvkAndroidAvCtrlBtAvrcpTgGetFolderItemsInd;
  t.tg[0x0C] = TgGetPlayStatus;
  t.tg[0x0F] = OvkAndroidAvCtrlBtAvrcpTgGetAttributesInd;
  t.tg[0x10] = OvkAndroidAvCtrlBtAvrcpTgPlayInd;  // add to now playing
  t.tg[0x12] = TgBattery;
  t.ct[0x00] = CtResultOnly;
  t.ct[0x01] = CtCapabilities;
  t.ct[0x02] = CtPlayStatus;
  t.ct[0x03] = CtList;
  t.ct[0x04] = CtList;
  t.ct[0x05] = CtTexts;
  t.ct[0x06] = CtTexts;
  t.ct[0x07] = CtCurrentValues;
  t.ct[0x08] = CtResultOnly;
  t.ct[0x09] = CtPassThrough;
  t.ct[0x0A] = CtFolderItems;
  t.ct[0x0B] = CtResultOnly;
  t.ct[0x0C] = CtSearch;
  t.ct[0x0D] = CtAttributes;
  t.ct[0x0E] = CtChangePath;
  t.ct[0x10] = CtSetAddressed;
  t.ct[0x11] = OvkAndroidAvCtrlBtAvrcpCtSetBrowsedPlayerCfm;
  t.ct[0x12] = CtResultOnly;
  t.ct[0x13] = CtValue;
  t.ct[0x14] = CtInfo;
  t.ct[0x15] = CtInfo;
  t.ct[0x16] = CtTextFragment;
  t.ct[0x17] = CtTextFragment;
  for (int type = 0x18; type <= 0x25; type++)
    if (type != 0x1A && type != 0x24) t.ct[type] = CtNotification;
  t.ct[0x24] = CtAttributeFragment;
  t.tg[0x00] = OvkAndroidAvCtrlBtAvrcpTgMpRegisterCfm;
  t.tg[0x01] = OvkAndroidAvCtrlBtAvrcpTgMpUnregisterCfm;
  t.tg[0x02] = AddressedPlayerChanged;
  t.tg[0x0D] = OvkAndroidAvCtrlBtAvrcpTgSetAddressedPlayerInd;
  t.tg[0x0E] = OvkAndroidAvCtrlBtAvrcpTgSetBrowsedPlayerInd;
  return t;
}
constexpr Tables kTables = MakeTables();
// The names the task's tables go by.
constexpr const auto& AvCtrlAndroidTable = kTables.android;
constexpr const auto& AvCtrlLinkEventTable = kTables.link;
constexpr const auto& AvCtrlAvrcpTable = kTables.avrcp;
constexpr const auto& AvCtrlTgTable = kTables.tg;
constexpr const auto& AvCtrlCtTable = kTables.ct;

void FreeMessage(uint16_t primClass, void* message) {
  // Null is normal here: a handler that keeps its message clears inst->message.
  if (!message) return;
  switch (primClass) {
    case OVK_BT_AVRCP_PRIM:
      // For the three kit classes the contents and the record are freed in two steps.
      // ServiceMessageFree in the default case frees both, so a further OvkMemFree there would be
      // a double free.
      OvkBtAvrcpFreeUpstreamPrim(primClass, message);
      OvkMemFree(message);
      break;
    case OVK_PRIM_213:
      Prim213FreeMessage(primClass, message);
      OvkMemFree(message);
      break;
    case OVK_PRIM_214:
      Prim214FreeMessage(primClass, message);
      OvkMemFree(message);
      break;
    default:
      ServiceMessageFree(primClass, message);  // 0x523: its pointer fields too
      break;
  }
}

void Route(Instance* inst) {
  void* m = inst->message;
  if (!m) return;
  uint16_t type = *static_cast<uint16_t*>(m);
  Handler h = nullptr;
  switch (inst->messageClass) {
    case OVK_ANDROID_AV_CTRL_PRIM:
      // power is used as an index, so it must stay 0 or 1. Each range check here keeps the type
      // inside its table.
      if (type <= 0x39) h = AvCtrlAndroidTable[inst->power][type];
      break;
    case OVK_PRIM_213:
      if (type >= 0x8000 && type <= 0x800D) h = AvCtrlLinkEventTable[inst->power][type - 0x8000];
      break;
    case OVK_PRIM_214:
      // Any message of this class starts playback, whatever its type and the power state.
      h = StartPlayback;
      break;
    case OVK_BT_AVRCP_PRIM:
      // The three ranges do not overlap, so at most one of the lookups sets the handler.
      if (type >= 0x8000 && type <= 0x8008) h = AvCtrlAvrcpTable[type - 0x8000];
      if (type >= 0x8100 && type <= 0x8114) h = AvCtrlTgTable[type - 0x8100];
      if (type >= 0x8200 && type <= 0x8225) h = AvCtrlCtTable[type - 0x8200];
      break;
    case OVK_BT_CM_PRIM:
      // Keeps a single flag bit as 0 or 1 for LinkPolicyQuery.
      if (type == 0x8600) inst->linkPolicy = (Msg<OvkBtCmPrim8600>(inst)->flags & 0x200) != 0;
      break;
    case OVK_ANDROID_CONTROL_PRIM:
      // The first power state comes with the registration confirmation. It is just stored, without
      // the answer and the link teardown that PowerStateChange performs.
      if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM)
        inst->power = Msg<OvkAndroidControlRegisterTaskCfm>(inst)->state[0] ==
                      OVK_ANDROID_CONTROL_POWER_ON;
      if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) h = PowerStateChange;
      break;
    default:
      break;
  }
  if (h) h(inst);
}

void Dispatch(Instance* inst, uint16_t primClass, void* message) {
  // The current message is saved because Dispatch can run inside another handler, through
  // DispatchHeldList. Without the restore, the outer handler would go on with a freed message.
  uint16_t savedClass = inst->messageClass;
  void* saved = inst->message;
  inst->messageClass = primClass;
  inst->message = message;
  Route(inst);
  // Frees what the instance holds now, not the parameter, so a handler keeps its message by
  // setting inst->message to null.
  FreeMessage(inst->messageClass, inst->message);
  inst->messageClass = savedClass;
  inst->message = saved;
}

Instance* NewInstance() {
  auto* inst = static_cast<Instance*>(OvkMemAlloc(sizeof(Instance)));
  memset(inst, 0, sizeof *inst);
  // These fields need a "none" value other than zero: 0 would pass for a real player id,
  // connection, queue or file descriptor.
  inst->tg.playerRequester = kNone;
  inst->avrcpConnection = 0xFFFF;
  inst->keyDevice = -1;
  inst->tg.pendingPlayerId = kNone;
  inst->linkNotifyQueue = 0xFFFF;
  // Confirmations before any controller request go to the task's Android
  // queue rather than to a local queue 0.
  inst->ct.ctQueue = AV_CTRL_ANDROID_QUEUE;
  return inst;
}

void FreeInstance(Instance* inst) {
  RingClear(inst->links);
  RingClear(inst->tg.players);
  for (uint8_t s = 1; s <= 3; s++) {
    for (UidNode* n = inst->tg.uidHead[s]; n;) {
      UidNode* next = n->next;
      OvkMemFree(n);
      n = next;
    }
  }
  // Held requests were taken out of Dispatch's hands, so the instance owns them and must free
  // them, pointer fields included.
  if (inst->heldList) ServiceMessageFree(kAndroidClass, inst->heldList);
  FreeHeldRegister(inst);
  if (inst->tg.savedReplace) ServiceMessageFree(kAndroidClass, inst->tg.savedReplace);
  if (inst->keyDevice >= 0) hu_dev_close(inst->keyDevice);
  OvkMemFree(inst->tg.providerName);
  OvkMemFree(inst->tg.serviceName);
  AttrResultsClear(&inst->ct.attr);
  TextListFree(&inst->ct.attrTexts);
  TextListFree(&inst->ct.valueTexts);
  OvkMemFree(inst);
}


// Skips what the task's init does: no properties are read, no key device is opened and nothing is
// sent. The queue is set to 0xFFFF since no task stands behind it.
Instance* NewBareInstance() {
  Instance* inst = NewInstance();
  inst->queue = 0xFFFF;
  return inst;
}
void FreeBareInstance(Instance* inst) {
  if (inst) FreeInstance(inst);
}
void SetReady(Instance* inst, bool powerOn) {
  // Sets directly what otherwise follows from the control task's messages and the AVRCP
  // configuration. With state 1 ListDevices answers at once instead of holding the request.
  inst->power = powerOn;
  inst->avrcpState = 1;
}
void HandleMessage(Instance* inst, uint16_t primClass, void* message) {
  Dispatch(inst, primClass, message);
}
size_t PlayerCount(Instance* inst) { return RingCount(inst->tg.players); }

}  // namespace avctrl

using avctrl::Instance;

// ---- task entry points -------------------------------------------------------------
extern "C" void OvkAndroidAvCtrlInit(void** instance) {
  Instance* inst = avctrl::NewInstance();
  // Set before the requests below are built, because they carry this queue as the place to answer
  // to.
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;

  char key[PROPERTY_VALUE_MAX] = {};
  // An empty or unset property leaves keyDevice at -1, which FreeInstance takes as nothing to
  // close.
  if (property_get(AV_CTRL_KEY_DEVICE_PROPERTY, key, "") > 0)
    inst->keyDevice = hu_dev_open(key, O_WRONLY | O_CLOEXEC);
  // The fallback name is duplicated on the heap, not used as a literal, because FreeInstance
  // passes the field to OvkMemFree.
  if (!SecDbReadStorageString("/bluetooth/avctrl/providername", &inst->tg.providerName))
    inst->tg.providerName = OvkStrDup("OVK");
  if (!SecDbReadStorageString("/bluetooth/avctrl/servicename", &inst->tg.serviceName))
    inst->tg.serviceName = OvkStrDup("AVRCP TG");

  char sink[PROPERTY_VALUE_MAX] = {}, iopt[PROPERTY_VALUE_MAX] = {};
  property_get("bt.profile.a2dpsink.enable", sink, "1");
  LOGI("bt.profile.a2dpsink.enable value is %s ", sink);
  property_get("bt.profile.pts.iopt", iopt, "0");
  // The source role is enabled when the sink property is not "1" or the iopt property is "1". With
  // neither set, the defaults "1" and "0" leave it off.
  if (strcmp(sink, "1") != 0 || strcmp(iopt, "1") == 0) {
    LOGI("===========A2DP SOURCE IS ENABLED==============");
    OvkSchedMessagePut(0xFFFF, OVK_PRIM_213, Prim213EnableNew(inst->queue, 1, 7));
  } else {
    LOGI("===========A2DP SOURCE IS DISABLED==============");
  }
  char mitm[PROPERTY_VALUE_MAX] = {};
  property_get("bt.profile.avrcp.secIn.MITM", mitm, "0");
  LOGI("bt.profile.avrcp.secIn.MITM value is %s ", mitm);
  // This request is queued ahead of the AVRCP configuration further down.
  if (strcmp(mitm, "1") == 0) {
    auto* s = NewRecord<OvkBtAvrcpPrim0006>(0x0006);
    s->queue = inst->queue;
    s->security = 0x00F4;
    s->value = 3;
    OvkBtAvrcpPut(s);
  }
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));

  // From here until the configuration is confirmed, ListDevices holds its request instead of
  // answering.
  inst->avrcpState = 2;
  auto* c = NewRecord<OvkBtAvrcpPrim0000>(0x0000);
  c->queue = inst->queue;
  c->a = 0;
  c->b = 0x07F1;
  // Both role records are initialised, but just the controller one is filled in here. Its strings
  // are heap copies, since the request takes them along.
  OvkBtAvrcpConfigRecordInit(&c->target);
  OvkBtAvrcpConfigRecordInit(&c->controller);
  OvkBtAvrcpConfigRecordSet(&c->controller, 0, 0x0105, 0x00B1, OvkStrDup("OVK"),
                            OvkStrDup("AVRCP CT"));
  c->c = 0;
  OvkBtAvrcpPut(c);
}

extern "C" void OvkAndroidAvCtrlHandler(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  uint16_t primClass;
  void* message;
  // Handles one message per call. The instance is tested first, so without one no message is taken
  // from the queue.
  if (!inst || !OvkSchedMessageGet(&primClass, &message)) return;
  avctrl::HandleMessage(inst, primClass, message);
}

extern "C" void OvkAndroidAvCtrlDeinit(void** instance) {
  // Messages still queued are freed without being dispatched, so no handler runs and no answers go
  // out during shutdown.
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) avctrl::FreeMessage(primClass, message);
  if (*instance) avctrl::FreeInstance(static_cast<Instance*>(*instance));
  *instance = nullptr;
}

extern "C" void OvkAndroidAvCtrlTimerExpired(uint16_t, void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  // The timer carries no address, so the first link still in state 1 is promoted. If Connect has
  // already done so, the link is gone or the power is off, the expiry has no effect.
  avctrl::Link* l = avctrl::RingFind(inst->links, [](avctrl::Link* e) { return e->state == 1; });
  if (l && inst->power == 1) {
    l->state = 0;
    avctrl::SendLinkConnected(l->addr);
  }
}
