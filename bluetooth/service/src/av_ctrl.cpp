// AV control task: dispatch, power states, start-up configuration,
// A2DP-source link entries and the AVRCP target's media players.
#include <btservice/av_ctrl.h>
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <linux/input.h>
#include <ovk/btavrcp.h>

#include <android/log.h>

#include <cstring>

#define TAG "OVK_AV_CTRL"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)

namespace avctrl {

constexpr uint32_t kSuccess = 0x00118000;  // result 0x8000, supplier 0x0011
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint16_t kAndroidClass = OVK_ANDROID_AV_CTRL_PRIM;
constexpr uint16_t kNoQueue = 0xFFFF;  // class 0x0211/0x0213 peers: routed by class

struct Link {
  Link *next, *prev;
  uint8_t state;  // 0 reported, 1 up and report pending, 2 connecting, 3 disconnecting
  OvkBdAddr addr;
};

struct Player {
  Player *next, *prev;
  uint32_t playerId;
  uint8_t defaultPlayer, addressed, browsed;
  uint32_t features[4];
  uint32_t itemCount;
  uint8_t srvcHandlsPassThruCmd;
};

struct UidNode {
  uint8_t uid[8];
  UidNode* next;
};

struct Instance {
  uint16_t ctQueue;
  uint16_t messageClass;
  void* message;
  uint8_t power, powerAnswerSent;
  Link* links;  // ring head
  void* heldList;  // request 0x00
  Player* players;
  uint8_t avrcpState;
  AvCtrl0004* heldRegister;
  uint32_t playerRequester;
  uint16_t avrcpConnection;
  OvkBdAddr avrcpAddr;
  int keyDevice;
  uint32_t pendingPlayerId;
  uint16_t linkNotifyQueue;
  uint8_t changePathWait[2];
  uint8_t streamState;
  uint32_t clientValue;
  uint8_t linkPolicy;
  uint16_t queue;  // own queue
  // Player procedure records.
  uint32_t pendingFeatures[4];
  uint32_t pendingItemCount;
  uint8_t pendingPassThru;
  AvCtrl0004* savedReplace;
  uint8_t defaultPlayerRemoved;
  uint16_t targetUidCounter;
  UidNode* uidHead[4];
  UidNode* uidTail[4];
  char* providerName;  // read, not used
  char* serviceName;
  uint8_t responsePending;  // a play item or add to now playing waits for Android
  uint8_t rejectMetadata;   // read, not used
  AttrParser attr;
  TextNode* attrTexts;
  TextNode* valueTexts;
};

using Handler = void (*)(Instance*);

namespace {

template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

template <class T>
T* Msg(Instance* inst) {
  return static_cast<T*>(inst->message);
}

void ToAndroid(uint16_t queue, void* m) { OvkSchedMessagePut(queue, kAndroidClass, m); }
void Answer(uint16_t queue, uint16_t type) { ToAndroid(queue, New<AvCtrl8006>(type)); }
void AnswerU8(uint16_t queue, uint16_t type, uint8_t value) {
  auto* a = New<AvCtrl8001>(type);
  a->value = value;
  ToAndroid(queue, a);
}
uint16_t QueueOf(Instance* inst) { return static_cast<uint16_t*>(inst->message)[1]; }

bool SameAddr(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}
uint32_t UapNap(const OvkBdAddr& a) { return a.uap | (uint32_t)a.nap << 16; }

// ---- rings -----------------------------------------------------------------------
template <class T>
void RingAppend(T*& head, T* e) {
  if (!head) {
    e->next = e->prev = e;
    head = e;
    return;
  }
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}
template <class T>
void RingRemove(T*& head, T* e) {
  if (e->next == e) {
    head = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (head == e) head = e->next;
  }
  OvkMemFree(e);
}
template <class T, class F>
T* RingFind(T* head, F pred) {
  if (!head) return nullptr;
  T* e = head;
  do {
    if (pred(e)) return e;
    e = e->next;
  } while (e != head);
  return nullptr;
}
template <class T, class F>
void RingEach(T* head, F fn) {
  if (!head) return;
  T* e = head;
  do {
    T* next = e->next;
    fn(e);
    e = next;
  } while (e != head);
}
template <class T>
void RingClear(T*& head) {
  while (head) RingRemove(head, head);
}
template <class T>
size_t RingCount(T* head) {
  size_t n = 0;
  RingEach(head, [&](T*) { n++; });
  return n;
}

Link* AvCtrlLinkFind(Instance* inst, const OvkBdAddr& a) {
  return RingFind(inst->links, [&](Link* l) { return SameAddr(l->addr, a); });
}
Link* LinkAppend(Instance* inst, const OvkBdAddr& a, uint8_t state) {
  auto* l = static_cast<Link*>(OvkMemAlloc(sizeof(Link)));
  memset(l, 0, sizeof *l);
  l->addr = a;
  l->state = state;
  RingAppend(inst->links, l);
  return l;
}

Player* PlayerById(Instance* inst, uint32_t id) {
  return RingFind(inst->players, [&](Player* p) { return p->playerId == id; });
}
Player* FirstAndroidPlayer(Instance* inst) {
  return RingFind(inst->players, [](Player* p) { return !p->defaultPlayer; });
}
Player* FirstDefaultPlayer(Instance* inst) {
  return RingFind(inst->players, [](Player* p) { return p->defaultPlayer != 0; });
}
Player* FirstAddressed(Instance* inst) {
  return RingFind(inst->players, [](Player* p) { return p->addressed != 0; });
}
void MarkAddressed(Instance* inst, uint32_t id) {
  RingEach(inst->players, [&](Player* p) { p->addressed = p->playerId == id; });
}
void MarkBrowsed(Instance* inst, uint32_t id) {
  RingEach(inst->players, [&](Player* p) { p->browsed = p->playerId == id; });
}
void RemovePlayer(Instance* inst, uint32_t id) {
  if (Player* p = PlayerById(inst, id)) RingRemove(inst->players, p);
}
void AppendPlayer(Instance* inst, uint32_t id, uint8_t isDefault) {
  RingEach(inst->players, [](Player* p) { p->addressed = 0; });
  auto* p = static_cast<Player*>(OvkMemAlloc(sizeof(Player)));
  memset(p, 0, sizeof *p);
  p->playerId = id;
  p->defaultPlayer = isDefault;
  p->addressed = 1;
  memcpy(p->features, inst->pendingFeatures, sizeof p->features);
  p->itemCount = inst->pendingItemCount;
  p->srvcHandlsPassThruCmd = inst->pendingPassThru;
  RingAppend(inst->players, p);
}

// ---- kit requests ----------------------------------------------------------------
void SendRelease(Instance* inst) {
  auto* r = New<OvkBtAvrcpPrim0005>(0x0005);
  r->connection = (uint8_t)inst->avrcpConnection;
  OvkBtAvrcpPut(r);
}
void SendUnregister(Instance* inst, uint32_t id) {
  auto* r = New<OvkBtAvrcpPrim0101>(0x0101);
  r->queue = inst->queue;
  r->playerId = id;
  OvkBtAvrcpPut(r);
}
void SendSetAddressed(Instance* inst, uint32_t id, uint16_t uidCounter) {
  auto* r = New<OvkBtAvrcpPrim0104>(0x0104);
  r->queue = inst->queue;
  r->playerId = id;
  r->uidCounter = uidCounter;
  OvkBtAvrcpPut(r);
}
void SendEventChanged(uint8_t connection, uint8_t eventId, const uint8_t* value, size_t n) {
  auto* r = New<OvkBtAvrcpPrim0102>(0x0102);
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
  if (inst->power == 0 && !inst->powerAnswerSent && !inst->links &&
      inst->avrcpConnection == 0xFFFF) {
    SendPowerResponse(inst);
    inst->powerAnswerSent = 1;
  }
}

void PowerStateChange(Instance* inst) {
  auto* ind = Msg<OvkAndroidControlPowerStateChangeInd>(inst);
  if (ind->state[0] == OVK_ANDROID_CONTROL_POWER_ON) {
    inst->power = 1;
    inst->powerAnswerSent = 0;
    SendPowerResponse(inst);
    OvkBtSdPrim0010Send(0x1108);
    return;
  }
  if (!inst->links) {
    SendRelease(inst);
    inst->power = 0;
    SendPowerResponse(inst);
    inst->powerAnswerSent = 1;
    return;
  }
  RingEach(inst->links, [&](Link* l) {
    if (l->state == 3) return;
    if (l->state != 1) l->state = 3;
    ToClient213(Prim213DisconnectNew(l->addr.lap, UapNap(l->addr)));
  });
  SendRelease(inst);
  inst->power = 0;
}

}  // namespace

// ---- the AVRCP link of a device ---------------------------------------------------
void AvCtrlAvrcpDisconnectDevice(Instance* inst, const OvkBdAddr& a) {
  if (!SameAddr(a, inst->avrcpAddr)) return;
  SendRelease(inst);
  RingEach(inst->players, [](Player* p) { p->browsed = 0; });
  if (inst->avrcpConnection <= 255) {
    inst->avrcpConnection = 0xFFFF;
    memset(&inst->avrcpAddr, 0, sizeof inst->avrcpAddr);
  }
  for (uint8_t s = 1; s <= 3; s++) RemoveAllUids(inst, s);
}

int checkIfUidPresent(Instance* inst, const uint8_t uid[8], uint8_t scope) {
  if (scope < 1 || scope > 3) return 0;
  for (UidNode* n = inst->uidHead[scope]; n; n = n->next)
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
  if (scope < 1 || scope > 3) {
    OvkMemFree(n);
    return;
  }
  if (inst->uidTail[scope])
    inst->uidTail[scope]->next = n;
  else
    inst->uidHead[scope] = n;
  inst->uidTail[scope] = n;
}

namespace {

void RemoveAllUids(Instance* inst, uint8_t scope) {
  LOGI("<%s %d>, Removing the UID for scope=%d", "removeAllUids", __LINE__, scope);
  if (scope > 3) return;
  for (UidNode* n = inst->uidHead[scope]; n;) {
    UidNode* next = n->next;
    OvkMemFree(n);
    n = next;
  }
  inst->uidHead[scope] = inst->uidTail[scope] = nullptr;
}

// ---- dispatch of a request held earlier -----------------------------------------
void Dispatch(Instance* inst, uint16_t primClass, void* message);

void FreeHeldRegister(Instance* inst) {
  if (!inst->heldRegister) return;
  ServiceMessageFree(kAndroidClass, inst->heldRegister);
  inst->heldRegister = nullptr;
}
void DispatchHeldList(Instance* inst) {
  if (void* m = inst->heldList) {
    inst->heldList = nullptr;
    Dispatch(inst, kAndroidClass, m);
  }
}

// ---- 0x523 requests: links and extensions ------------------------------------------
void ListDevices(Instance* inst) {
  if (inst->avrcpState == 2) {
    if (!inst->heldList) {
      inst->heldList = inst->message;
      inst->message = nullptr;
    }
    return;
  }
  auto* a = New<AvCtrl8000>(0x8000);
  uint32_t n = 0;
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

void SendLinkConnected(const OvkBdAddr& a) {
  auto* m = New<AvCtrl801c>(0x801C);
  m->addr = a;
  ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
}
void SendLinkGone(const OvkBdAddr& a, uint8_t flag) {
  auto* m = New<AvCtrl801d>(0x801D);
  m->addr = a;
  m->f2 = flag;
  ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
}

void Connect(Instance* inst) {
  auto* r = Msg<AvCtrl0001>(inst);
  Link* l = AvCtrlLinkFind(inst, r->addr);
  if (!l) {
    LinkAppend(inst, r->addr, 2);
    AnswerU8(r->queue, 0x8001, 1);
    ToClient213(Prim213ConnectNew(r->addr.lap, UapNap(r->addr)));
    return;
  }
  if (l->state == 0 || l->state == 1) {
    l->state = 0;
    SendLinkConnected(l->addr);
  }
  AnswerU8(r->queue, 0x8001, 1);
}

void Disconnect(Instance* inst) {
  auto* r = Msg<AvCtrl0002>(inst);
  Link* l = AvCtrlLinkFind(inst, r->addr);
  if (l && (l->state == 0 || l->state == 2)) {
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
void LinkPolicyQuery(Instance* inst) { AnswerU8(QueueOf(inst), 0x805E, inst->linkPolicy); }

// Off answers.
void OffConnect(Instance* inst) { AnswerU8(QueueOf(inst), 0x8001, 0); }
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
  static const uint16_t kOff[0x1D] = {0,      0,      0,      0,      0,      0,
                                      0x8006, 0x8007, 0x8008, 0x8009, 0x800A, 0x800B,
                                      0x800B, 0x800D, 0x800E, 0x800F, 0x8010, 0,
                                      0x8011, 0x8012, 0x8013, 0x8014, 0x8011, 0x8016,
                                      0x8017, 0x8018, 0x8019, 0x801A, 0x801B};
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  if (type < 0x1D && kOff[type]) Answer(QueueOf(inst), kOff[type]);
}

// ---- 0x213 events ----------------------------------------------------------------
void ConnectResult(Instance* inst) {
  auto* e = Msg<Prim213Msg8001>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l) return;
  if (e->result == 0) {
    OvkBtCmPut(OvkBtCmPrim0040New(inst->queue, l->addr.lap, UapNap(l->addr)));
    l->state = 0;
    SendLinkConnected(l->addr);
    return;
  }
  if (l->state == 2 || l->state == 3) {
    OvkBdAddr a = l->addr;
    RingRemove(inst->links, l);
    SendLinkGone(a, 0);
  }
}

void LinkUp(Instance* inst) {
  auto* e = Msg<Prim213Msg8002>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l) l = LinkAppend(inst, e->addr, 1);
  OvkBtCmPut(OvkBtCmPrim0040New(inst->queue, l->addr.lap, UapNap(l->addr)));
  l->state = 1;
  OvkSchedTimerSet(3000000, OvkAndroidAvCtrlTimerExpired, 0, inst);
  if (inst->linkNotifyQueue != 0xFFFF) Answer(inst->linkNotifyQueue, 0x8029);
}

void LinkGone(Instance* inst, uint8_t flag) {
  auto* e = Msg<Prim213Msg8003>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  if (!l || l->state == 2) return;
  uint8_t state = l->state;
  OvkBdAddr a = l->addr;
  RingRemove(inst->links, l);
  if (state != 1) SendLinkGone(a, flag);
}
void LinkDown(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
  if (e->a != 7) AvCtrlAvrcpDisconnectDevice(inst, e->addr);
  LinkGone(inst, 0);
}
void LinkReleased(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
  AvCtrlAvrcpDisconnectDevice(inst, e->addr);
  LinkGone(inst, e->a == 9);
}

void StreamState(Instance* inst) {
  auto* e = Msg<Prim213Msg8008>(inst);
  inst->streamState = e->b;
  if (e->b >= 5 && e->b <= 8) {
    auto* m = New<AvCtrl805f>(0x805F);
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
  if (e->result == 0) {
    if (l->state != 1) l->state = 3;
    ToClient213(Prim213DisconnectNew(l->addr.lap, UapNap(l->addr)));
    return;
  }
  if (l->state == 2 || l->state == 3) {
    OvkBdAddr a = l->addr;
    RingRemove(inst->links, l);
    SendLinkGone(a, 0);
    CheckDeferredPowerResponse(inst);
  }
}
void OffLinkUp(Instance* inst) {
  auto* e = Msg<Prim213Msg8002>(inst);
  Link* l = AvCtrlLinkFind(inst, e->addr);
  OvkBdAddr a = e->addr;
  if (l) {
    l->state = 1;
    a = l->addr;
  }
  ToClient213(Prim213DisconnectNew(a.lap, UapNap(a)));
}
void OffLinkGone(Instance* inst) {
  auto* e = Msg<Prim213Msg8003>(inst);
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
  struct input_event ev[2];
  memset(ev, 0, sizeof ev);
  int64_t now = hu_clock_realtime_ns();
  ev[0].time.tv_sec = (time_t)(now / 1000000000);
  ev[0].time.tv_usec = (suseconds_t)(now % 1000000000 / 1000);
  ev[0].type = EV_KEY;
  ev[0].code = code;
  ev[0].value = value;
  ev[1].time = ev[0].time;
  if (hu_dev_write(inst->keyDevice, &ev[0], sizeof ev[0]) != (ssize_t)sizeof ev[0]) return;
  hu_dev_write(inst->keyDevice, &ev[1], sizeof ev[1]);
}

void StartPlayback(Instance* inst) {
  if (inst->players) {
    Player* addressed = FirstAddressed(inst);
    uint32_t a = addressed ? addressed->playerId : kNone;
    Player* d = FirstDefaultPlayer(inst);
    if ((d && a != d->playerId) || (!d && a != kNone)) {
      auto* m = New<AvCtrl8027>(0x8027);
      m->playerId = a;
      m->operationId = 0x44;
      m->f3 = 0;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
      return;
    }
  }
  WriteKey(inst, KEY_PLAYPAUSE, 1);
}

// ---- players (11.118) --------------------------------------------------------------
void FeatureWords(const uint8_t bytes[16], uint32_t out[4]) { memcpy(out, bytes, 16); }

void AnswerRegister(uint16_t queue, uint8_t result, uint32_t id) {
  auto* a = New<AvCtrl8004>(0x8004);
  a->result = result;
  a->f2 = id;
  ToAndroid(queue, a);
}

// Builds the kit register request from a register request; its data and
// name move into the kit message.
void RegisterFrom(Instance* inst, AvCtrl0004* r, uint32_t mask) {
  auto* k = New<OvkBtAvrcpPrim0100>(0x0100);
  k->queue = inst->queue;
  k->mask = mask;
  k->value = 1;
  k->settingLength = r->data ? (uint16_t)r->len : 0;
  k->settingData = r->data;
  r->data = nullptr;
  r->len = 0;
  k->majorType = r->f5;
  k->subtype = r->f6;
  FeatureWords(r->bytes, k->features);
  k->name = r->text;
  r->text = nullptr;
  LOGI("<%s %d> playerName =%s, featureMask=[0x%08x,0x%08x,0x%08x,0x%08x]\n",
       "sendRegisterPlayerRequest", __LINE__, k->name ? k->name : "", k->features[0],
       k->features[1], k->features[2], k->features[3]);
  inst->playerRequester = r->queue;
  inst->avrcpState = 3;
  memcpy(inst->pendingFeatures, k->features, sizeof k->features);
  inst->pendingItemCount = r->f9;
  inst->pendingPassThru = r->f10;
  OvkBtAvrcpPut(k);
}

void sendRegisterPlayerRequest(Instance* inst, AvCtrl0004* r) {
  RegisterFrom(inst, r, r->f2 & 0xFBF);
}

void OvkAndroidAvCtrlAvrcpRegisterState(Instance* inst) {
  auto* r = Msg<AvCtrl0004>(inst);
  LOGI("<%s %d> state:0x%X, AVRCP state:0%X", __func__, __LINE__, inst->power,
       inst->avrcpState);
  if (inst->avrcpState == 0 || inst->avrcpState == 3) {
    AnswerRegister(r->queue, 0, 0);
    return;
  }
  if (inst->avrcpState == 2) {
    if (!inst->heldRegister) {
      inst->heldRegister = r;
      inst->message = nullptr;
    }
    return;
  }
  Player* x = r->f11 == 1 ? FirstAndroidPlayer(inst) : nullptr;
  if (!x || x->playerId == kNone) {
    sendRegisterPlayerRequest(inst, r);
    return;
  }
  if (inst->savedReplace) ServiceMessageFree(kAndroidClass, inst->savedReplace);
  inst->savedReplace = r;
  inst->message = nullptr;
  r->f2 &= 0xFBF;
  inst->avrcpState = 2;
  if (!x->addressed) {
    SendUnregister(inst, x->playerId);
    return;
  }
  Player* d = FirstDefaultPlayer(inst);
  if (d && d->playerId != kNone)
    SendSetAddressed(inst, d->playerId, 0);
  else
    SendUnregister(inst, x->playerId);
  inst->pendingPlayerId = x->playerId;
}

void OvkAndroidAvCtrlAvrcpUnregisterState(Instance* inst) {
  auto* r = Msg<AvCtrl0005>(inst);
  LOGI("<%s %d> inst->avrcpState=%d, prim->playerId=%d", __func__, __LINE__, inst->avrcpState,
       r->f2);
  if (inst->avrcpState == 0 || inst->avrcpState == 3) {
    AnswerU8(r->queue, 0x8005, 0);
    return;
  }
  if (inst->avrcpState == 2) {
    if (inst->heldRegister) {
      AnswerU8(inst->heldRegister->queue, 0x8005, 1);
      FreeHeldRegister(inst);
    }
    return;
  }
  inst->avrcpState = 3;
  inst->playerRequester = r->queue;
  Player* p = PlayerById(inst, r->f2);
  if (!p || !p->addressed) {
    SendUnregister(inst, r->f2);
    return;
  }
  LOGI("<%s %d> Setting default player as addressed player, handle:0x%X ", __func__, __LINE__,
       r->f2);
  Player* d = FirstDefaultPlayer(inst);
  if (d && d->playerId != kNone)
    SendSetAddressed(inst, d->playerId, 0);
  else
    SendUnregister(inst, r->f2);
  inst->pendingPlayerId = r->f2;
}

void ConfigurationFailed(Instance* inst) {
  inst->avrcpState = 0;
  DispatchHeldList(inst);
  if (inst->heldRegister) {
    AnswerRegister(inst->heldRegister->queue, 0, 0);
    FreeHeldRegister(inst);
  }
}

void ConfigureCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8000>(inst);
  if ((c->result | (uint32_t)c->supplier << 16) != kSuccess) {
    ConfigurationFailed(inst);
    return;
  }
  char* name = nullptr;
  if (!SecDbReadStorageString("/bluetooth/avctrl/mediaplayername", &name) || !name)
    name = OvkStrDup("OVK Media Player");
  auto* k = New<OvkBtAvrcpPrim0100>(0x0100);
  k->queue = inst->queue;
  k->value = 1;
  k->features[1] = 0x00B70100;
  k->name = name;
  memcpy(inst->pendingFeatures, k->features, sizeof k->features);
  OvkBtAvrcpPut(k);
}

void ActivateCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8000>(inst);
  if ((c->result | (uint32_t)c->supplier << 16) != kSuccess) {
    ConfigurationFailed(inst);
    return;
  }
  inst->avrcpState = 1;
  if (AvCtrl0004* held = inst->heldRegister) {
    inst->heldRegister = nullptr;
    Dispatch(inst, kAndroidClass, held);
  }
  DispatchHeldList(inst);
}

void OvkAndroidAvCtrlBtAvrcpTgMpRegisterCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8100>(inst);
  bool ok = (c->result | (uint32_t)c->supplier << 16) == kSuccess;
  LOGI("<%s %d>, resultSupplier=%d, resultCode=%d avrcpState=%d", __func__, __LINE__,
       c->supplier, c->result, inst->avrcpState);
  if (ok && inst->avrcpState == 3) {
    AnswerRegister((uint16_t)inst->playerRequester, 1, c->playerId);
    inst->avrcpState = 1;
    LOGI("<%s %d> Setting current player as addressed player, handle:0x%X, playerId=%d ",
         __func__, __LINE__, c->playerId, c->playerId);
    AppendPlayer(inst, c->playerId, 0);
    SendSetAddressed(inst, c->playerId, 0);
  } else if (ok && inst->avrcpState == 2) {
    LOGI("<%s %d>", __func__, __LINE__);
    AppendPlayer(inst, c->playerId, 1);
    auto* a = New<OvkBtAvrcpPrim0001>(0x0001);
    a->enable = 1;
    OvkBtAvrcpPut(a);
  } else if (ok) {
    inst->avrcpState = 1;
  } else if (inst->avrcpState == 3) {
    AnswerRegister((uint16_t)inst->playerRequester, 0, 0);
    inst->avrcpState = 1;
  } else if (inst->avrcpState == 2) {
    ConfigurationFailed(inst);
  } else {
    inst->avrcpState = 0;
  }
}

void OvkAndroidAvCtrlBtAvrcpTgMpUnregisterCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8100>(inst);
  bool ok = (c->result | (uint32_t)c->supplier << 16) == kSuccess;
  LOGI("<%s %d>AVRCP state:0x%X, resultSupplier:0x%X, resultCode:0%X, playerId:0x%X", __func__,
       __LINE__, inst->avrcpState, c->supplier, c->result, c->playerId);
  if (!inst->defaultPlayerRemoved && c->playerId == 0 &&
      (c->supplier == OVK_BT_AVRCP_SUPPLIER || c->result == OVK_BT_AVRCP_RESULT_SUCCESS)) {
    inst->defaultPlayerRemoved = 1;
    RemovePlayer(inst, 0);
    return;
  }
  if (!ok) {
    if (inst->avrcpState == 3) {
      AnswerU8((uint16_t)inst->playerRequester, 0x8005, 0);
      inst->avrcpState = 1;
    } else {
      inst->avrcpState = 0;
    }
    return;
  }
  if (inst->avrcpState == 3) AnswerU8((uint16_t)inst->playerRequester, 0x8005, 1);
  if (inst->avrcpState != 2) {
    inst->avrcpState = 1;
    RemovePlayer(inst, c->playerId);
    return;
  }
  RemovePlayer(inst, c->playerId);
  Player* y = FirstAndroidPlayer(inst);
  if (y && y->playerId != kNone) {
    LOGI("<%s %d>, playerId=%d", __func__, __LINE__, y->playerId);
    SendUnregister(inst, y->playerId);
    return;
  }
  AvCtrl0004* s = inst->savedReplace;
  inst->savedReplace = nullptr;
  if (!s) {  // nothing to register: the procedure ends here
    inst->avrcpState = 1;
    return;
  }
  RegisterFrom(inst, s, s->f2);
  ServiceMessageFree(kAndroidClass, s);
}

void AddressedPlayerChanged(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8102>(inst);
  Player* p = PlayerById(inst, e->playerId);
  if (p && p->defaultPlayer && inst->pendingPlayerId != kNone)
    SendUnregister(inst, inst->pendingPlayerId);
  MarkAddressed(inst, e->playerId);
  if (!inst->defaultPlayerRemoved) SendUnregister(inst, 0);
}

void OvkAndroidAvCtrlBtAvrcpTgSetAddressedPlayerInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810d>(inst);
  Player* p = PlayerById(inst, e->playerId);
  bool ready = inst->power && inst->avrcpState != 0;
  uint32_t status;
  uint16_t counter = 0;
  bool forward = false;
  if (!ready) {
    status = p ? 0x03 : 0x11;
  } else if (!p) {
    status = 0x11;
  } else if (p->defaultPlayer) {
    status = 0x04;
  } else if (p->addressed) {
    LOGI(" <%s %d>, Specified PlayerId is already set as current player", __func__, __LINE__);
    status = 0x04;
    counter = inst->targetUidCounter;
  } else {
    LOGI(" <%s %d>, Set specified PlayerId is the current player", __func__, __LINE__);
    MarkAddressed(inst, e->playerId);
    auto* m = New<AvCtrl801f>(0x801F);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    status = 0x04;
    counter = inst->targetUidCounter;
    forward = true;
  }
  auto* r = New<OvkBtAvrcpPrim0110>(0x0110);
  r->connection = e->connection;
  r->uidCounter = counter;
  r->transaction = e->transaction;
  r->playerId = e->playerId;
  r->status = status;
  OvkBtAvrcpPut(r);
  if (forward) SendSetAddressed(inst, e->playerId, inst->targetUidCounter);
}

void OvkAndroidAvCtrlBtAvrcpTgSetBrowsedPlayerInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810d>(inst);
  Player* p = PlayerById(inst, e->playerId);
  bool ready = inst->power && inst->avrcpState != 0;
  auto* r = New<OvkBtAvrcpPrim0111>(0x0111);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->playerId = e->playerId;
  if (!p) {
    r->status = 0x11;
  } else if (p->defaultPlayer) {
    r->status = 0x00;
  } else if (!ready) {
    r->status = 0x03;
  } else {
    LOGI("<%s %d>", __func__, __LINE__);
    if (!(p->features[1] & 0x08)) {
      r->status = 0x12;
    } else {
      LOGI("<%s %d>, prim->playerId=%d", __func__, __LINE__, e->playerId);
      Player* a = FirstAddressed(inst);
      if ((p->features[1] & 0x80) && a != p) {
        r->status = 0x13;
      } else {
        MarkBrowsed(inst, e->playerId);
        inst->targetUidCounter = 1;
        auto* m = New<AvCtrl802d>(0x802D);
        m->f1 = e->connection;
        m->f2 = e->playerId;
        m->f3 = e->transaction;
        ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
        r->status = 0x04;
        r->uidCounter = 1;
        r->itemCount = p->itemCount;
        r->folderDepth = 1;
        r->namesLength = 5;
        r->names = static_cast<uint8_t*>(OvkMemAlloc(6));
        memcpy(r->names, "music", 6);
      }
    }
  }
  OvkBtAvrcpPut(r);
  Player* a = FirstAddressed(inst);
  SendSetAddressed(inst, a ? a->playerId : kNone, inst->targetUidCounter);
}

void NowPlayingChanged(Instance* inst) {
  auto* r = Msg<AvCtrl0012>(inst);
  SendEventChanged((uint8_t)r->f2, 0x09, nullptr, 0);
  Answer(r->queue, 0x8011);
  RemoveAllUids(inst, 3);
}

void UidCounterChanged(Instance* inst) {
  auto* r = Msg<AvCtrl0016>(inst);
  inst->targetUidCounter = r->f3;
  LOGI("<%s %d> uidCounter=%d", __func__, __LINE__, r->f3);
  RemoveAllUids(inst, 2);
  const uint8_t v[2] = {(uint8_t)(r->f3 >> 8), (uint8_t)r->f3};
  SendEventChanged((uint8_t)r->f2, 0x0C, v, 2);
  Answer(r->queue, 0x8011);
}

void SetBrowsedPlayerAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0017>(inst);
  auto* k = New<OvkBtAvrcpPrim0111>(0x0111);
  k->connection = r->f2;
  k->uidCounter = (uint16_t)r->f5;  // the 32-bit field, as the Android side sends it
  k->itemCount = r->f4;
  k->folderDepth = r->f6;
  k->namesLength = r->data ? r->len : 0;
  k->names = r->data;
  r->data = nullptr;
  r->len = 0;
  k->transaction = r->f10;
  k->playerId = r->f3;
  k->status = r->f9;
  OvkBtAvrcpPut(k);
  if (r->f9 == 0x04) MarkBrowsed(inst, r->f3);
  Answer(r->queue, 0x8016);
}

void AvailablePlayersChanged(Instance* inst) {
  auto* r = Msg<AvCtrl001a>(inst);
  LOGI("<%s %d>", __func__, __LINE__);
  const uint8_t zero[8] = {};
  SendEventChanged((uint8_t)r->f2, 0x0A, zero, 8);
  Answer(r->queue, 0x8019);
}

void AddressedPlayerReport(Instance* inst) {
  auto* r = Msg<AvCtrl001b>(inst);
  LOGI("<%s %d> Setting the current player as addressed player, handle:0x%X, playerId=%d",
       __func__, __LINE__, r->f2, r->f2);
  SendSetAddressed(inst, r->f2, r->f3);
  Answer(r->queue, 0x801A);
  MarkAddressed(inst, r->f2);
}

void SetAddressedPlayerAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl001c>(inst);
  if (r->f6 == 0x04) MarkAddressed(inst, r->f3);
  LOGI("<%s %d>", __func__, __LINE__);
  auto* k = New<OvkBtAvrcpPrim0110>(0x0110);
  k->connection = r->f2;
  k->uidCounter = r->f4;
  k->transaction = r->f5;
  k->playerId = r->f3;
  k->status = r->f6;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x801B);
  SendSetAddressed(inst, r->f3, r->f4);
}

// ---- target: a remote controller's commands --------------------------------------------
constexpr uint32_t kForward = 0x100;

bool IsReady(Instance* inst) { return inst->power && inst->avrcpState != 0; }
Player* FirstBrowsed(Instance* inst) {
  return RingFind(inst->players, [](Player* p) { return p->browsed != 0; });
}
bool Browsable(Instance* inst, Player* p) {
  if (!p || FirstBrowsed(inst) != p) return false;
  if (p->features[1] & 0x80) return p->addressed != 0;
  return (p->features[1] & 0x08) != 0;
}
// Browsing commands: a status, or kForward.
uint32_t BrowseDecision(Instance* inst, Player* p) {
  if (!p) return 0x11;
  if (p->defaultPlayer) return 0x00;
  if (!Browsable(inst, p)) return 0x12;
  return IsReady(inst) ? kForward : 0x03;
}
uint32_t OtherDecision(Instance* inst, Player* p) {
  if (!p) return 0x11;
  if (p->defaultPlayer) return 0x00;
  return IsReady(inst) ? kForward : 0x03;
}
void PutBe(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}
void SendNotifyResponse(uint8_t conn, uint8_t eventId, const uint8_t value[8], uint32_t status,
                        uint32_t transaction) {
  auto* r = New<OvkBtAvrcpPrim0105>(0x0105);
  r->connection = conn;
  r->eventId = eventId;
  if (value) memcpy(r->value, value, 8);
  r->status = status;
  r->transaction = transaction;
  OvkBtAvrcpPut(r);
}

void TgRegisterNotification(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8103>(inst);
  Player* p = PlayerById(inst, e->playerId);
  if (IsReady(inst) && p && !p->defaultPlayer) {
    auto* m = New<AvCtrl8022>(0x8022);
    m->f1 = e->connection;
    m->f2 = e->transaction;
    m->f3 = e->playerId;
    m->f4 = e->eventId;
    m->f5 = e->interval;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  if (e->eventId < 0x01 || e->eventId > 0x0D || e->eventId == 0x08) return;
  uint32_t status =
      (e->eventId == 0x07 || e->eventId == 0x0D) ? 0x00 : OtherDecision(inst, p);
  uint8_t value[8] = {};
  if (e->eventId == 0x0B) PutBe(value, e->playerId, 4);
  SendNotifyResponse(e->connection, e->eventId, value, status, e->transaction);
}

void OvkAndroidAvCtrlBtAvrcpTgPlayInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8104>(inst);
  bool add = e->type == 0x8110;
  Player* p = PlayerById(inst, e->playerId);
  if (!add)
    LOGI("<%s %d>, TgUidCounter=%d, CtUidCounter=%d, scope=%d, prim->playerId=%d", __func__,
         __LINE__, inst->targetUidCounter, e->uidCounter, e->scope, e->playerId);
  auto respond = [&](uint32_t status, const uint8_t* uid) {
    if (add) {
      auto* r = New<OvkBtAvrcpPrim0112>(0x0112);
      r->connection = e->connection;
      r->status = (uint8_t)status;
      r->transaction = e->transaction;
      OvkBtAvrcpPut(r);
      return;
    }
    auto* r = New<OvkBtAvrcpPrim0106>(0x0106);
    r->connection = e->connection;
    memcpy(r->uid, uid, 8);
    r->scope = e->scope;
    r->transaction = e->transaction;
    r->status = status;
    OvkBtAvrcpPut(r);
  };
  auto forward = [&] {
    auto* m = New<AvCtrl802b>(add ? 0x802C : 0x802B);
    m->f1 = e->connection;
    m->playerId = e->playerId;
    m->scope = e->scope;
    memcpy(m->uid, e->uid, 8);
    m->uidCounter = e->uidCounter;
    m->f6 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  };
  uint32_t d = BrowseDecision(inst, p);
  if (d != kForward) {
    respond(d, e->uid);
    return;
  }
  if (e->uidCounter != inst->targetUidCounter) {
    if (add)
      LOGI("<%s %d>, Calling OvkBtAvrcpTgAddToNowPlayingResSend with scope=%d, playerId=%d",
           "OvkAndroidAvCtrlBtAvrcpTgAddToNowPlayingInd", __LINE__, e->scope, e->playerId);
    respond(0x05, e->uid);
    return;
  }
  if (e->scope == 0 || e->scope == 254 || e->scope == 255) {
    respond(0x0A, e->uid);
    return;
  }
  uint8_t uid[8];
  memcpy(uid, e->uid, 4);
  memset(uid + 4, 0, 4);
  if (checkIfUidPresent(inst, uid, e->scope)) {
    if (add)
      LOGI("<%s %d>, Calling OvkAndroidAvCtrlAvrcpAddToNowPlayingIndSend ",
           "OvkAndroidAvCtrlBtAvrcpTgAddToNowPlayingInd", __LINE__);
    respond(0x04, uid);
    forward();
    return;
  }
  forward();
  inst->responsePending = 1;
}

void TgSearch(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8105>(inst);
  uint32_t d = BrowseDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = New<AvCtrl802f>(0x802F);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->text = OvkStrDup(e->text ? e->text : "");
    m->f4 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim0107>(0x0107);
  r->connection = e->connection;
  r->status = d;
  r->transaction = e->transaction;
  OvkBtAvrcpPut(r);
}

void TgGetSettingValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8106>(inst);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = New<AvCtrl8023>(0x8023);
    m->f1 = e->connection;
    m->f2 = e->transaction;
    m->f3 = e->playerId;
    m->len = e->attributes ? e->count : 0;
    m->data = e->attributes;
    e->attributes = nullptr;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim010b>(0x010B);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->count = e->count;
  r->status = d;
  OvkBtAvrcpPut(r);
}

void OvkAndroidAvCtrlBtAvrcpTgChangePathInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8107>(inst);
  LOGI("<%s %d>, TgUidCounter=%d, prim->playerId=%d", __func__, __LINE__,
       inst->targetUidCounter, e->playerId);
  uint32_t d = BrowseDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = New<AvCtrl802e>(0x802E);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->direction;
    memcpy(m->bytes, e->uid, 8);
    m->f5 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim0108>(0x0108);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

uint16_t PassThroughKey(uint8_t op) {
  switch (op) {
    case 0x44:
    case 0x46: return KEY_PLAYPAUSE;  // 164
    case 0x45: return KEY_STOP;       // 128
    case 0x48: return KEY_REWIND;     // 168
    case 0x49: return KEY_FORWARD;    // 159
    case 0x4B: return KEY_NEXTSONG;   // 163
    case 0x4C: return KEY_PREVIOUSSONG;  // 165
    default: return 0;
  }
}

void OvkAndroidAvCtrlBtAvrcpTgPassThroughInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8108>(inst);
  Player* p = PlayerById(inst, e->playerId);
  auto respond = [&](uint8_t status) {
    auto* r = New<OvkBtAvrcpPrim0109>(0x0109);
    r->connection = e->connection;
    r->status = status;
    r->transaction = e->transaction;
    OvkBtAvrcpPut(r);
  };
  if (!inst->power || !inst->avrcpState || !p) {
    respond(1);
    return;
  }
  LOGI("<%s %d> player->defaultPlayer=%d, prim->playerId=%d, player->srvcHandlsPassThruCmd=%d, "
       "operationId=%d",
       __func__, __LINE__, p->defaultPlayer, e->playerId, p->srvcHandlsPassThruCmd,
       e->operationId);
  if (!p->defaultPlayer && p->srvcHandlsPassThruCmd) {
    LOGI("<%s %d> Sending the pass thru command to the android", __func__, __LINE__);
    if (e->operationId == 254 || e->operationId == 255) {
      auto* m = New<AvCtrl8025>(e->operationId == 254 ? 0x8025 : 0x8026);
      m->playerId = e->playerId;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    } else {
      auto* m = New<AvCtrl8027>(0x8027);
      m->playerId = e->playerId;
      m->operationId = e->operationId;
      m->f3 = e->state;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    }
    respond(0);
    return;
  }
  LOGI("<%s %d> Sending the pass thru command via the kernel", __func__, __LINE__);
  uint16_t code = PassThroughKey(e->operationId);
  if (!code) {
    respond(2);
    return;
  }
  WriteKey(inst, code, e->state == 0 ? 1 : 0);
  respond(0);
}

void TgSetSettingValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8109>(inst);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = New<AvCtrl8020>(0x8020);
    m->f1 = e->playerId;
    m->count = e->pairs ? e->count : 0;
    m->recs = e->pairs;
    e->pairs = nullptr;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    d = 0x04;
  }
  auto* r = New<OvkBtAvrcpPrim010a>(0x010A);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

void OvkAndroidAvCtrlBtAvrcpTgGetFolderItemsInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810b>(inst);
  Player* p = PlayerById(inst, e->playerId);
  LOGI(" <%s %d>, playerBrowsable = %d", __func__, __LINE__, Browsable(inst, p));
  uint32_t d = BrowseDecision(inst, p);
  if (d == kForward) {
    auto* m = New<AvCtrl802a>(0x802A);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->scope;
    m->f4 = e->start;
    m->f5 = e->end;
    m->f6 = e->mask;
    m->f7 = e->maxSize;
    m->f8 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim010d>(0x010D);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = d;
  OvkBtAvrcpPut(r);
}

void TgGetPlayStatus(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810c>(inst);
  Player* p = PlayerById(inst, e->playerId);
  uint32_t status;
  if (!p) {
    status = 0x11;
  } else if (!IsReady(inst)) {
    status = 0x03;
  } else if (p->defaultPlayer) {
    status = 0x04;
  } else {
    auto* m = New<AvCtrl8024>(0x8024);
    m->f1 = e->playerId;
    m->f2 = e->connection;
    m->f3 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim010f>(0x010F);
  r->connection = e->connection;
  r->playStatus = 0xFF;
  r->transaction = e->transaction;
  r->status = status;
  OvkBtAvrcpPut(r);
}

void OvkAndroidAvCtrlBtAvrcpTgGetAttributesInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810f>(inst);
  LOGI("<%s %d>, TgUidCounter=%d, CtUidCounter=%d, scope=%d, prim->playerId=%d", __func__,
       __LINE__, inst->targetUidCounter, e->uidCounter, e->scope, e->playerId);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = New<AvCtrl8021>(0x8021);
    m->f1 = e->playerId;
    m->f2 = e->connection;
    m->f3 = e->transaction;
    m->f4 = e->mask;
    m->f5 = 0;  // a field the Android side does not read
    memcpy(m->bytes, e->uid, 8);
    m->f7 = e->scope;
    m->f8 = e->maxSize;
    m->f9 = e->uidCounter;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = New<OvkBtAvrcpPrim010e>(0x010E);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

void TgBattery(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8112>(inst);
  AnswerU8(AV_CTRL_ANDROID_QUEUE, 0x8028, (uint8_t)e->battery);
}

// ---- target: Android's answers and state changes ------------------------------------------
void OvkAndroidAvCtrlAvrcpMetaDataOnState(Instance* inst) {
  auto* r = Msg<AvCtrl0006>(inst);
  const char* texts[7] = {r->text1, r->text2, r->text3, r->text4, r->text5, r->text6, r->text7};
  uint8_t count;
  uint16_t size;
  uint8_t* data = ElementAttributeData(texts, r->mask, &count, &size);
  uint8_t status = count > 0 ? 0x04 : 0x01;
  if (r->f12 >= 0x0104) status = r->f13;
  LOGI("<%s %d> title=%s, artist=%s, album=%s", __func__, __LINE__, r->text1 ? r->text1 : "",
       r->text2 ? r->text2 : "", r->text3 ? r->text3 : "");
  auto* k = New<OvkBtAvrcpPrim010e>(0x010E);
  k->connection = r->f2;
  k->count = count;
  k->size = size;
  k->data = data;
  k->transaction = r->f3;
  k->status = status;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8006);
}

void NotificationAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0007>(inst);
  uint8_t value[8] = {};
  uint8_t event = r->selector;
  switch (event) {
    case 0x01: value[0] = r->f6; break;
    case 0x02: memcpy(value, r->bytes, 8); break;
    case 0x03:
    case 0x04: event = r->f8 == 0 ? 0x03 : 0x04; break;
    case 0x05: PutBe(value, r->f9, 4); break;
    case 0x06: value[0] = r->f10; break;
    case 0x09:
    case 0x0A: break;
    case 0x0B: PutBe(value, r->f4, 4); break;
    case 0x0C: PutBe(value, r->f11, 2); break;
    default: event = 0; break;
  }
  if (event) SendNotifyResponse(r->f2, event, value, 0x04, r->f3);
  Answer(r->queue, 0x8007);
}

void SettingValuesAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0008>(inst);
  auto* k = New<OvkBtAvrcpPrim010b>(0x010B);
  k->connection = r->f2;
  k->transaction = r->f3;
  k->count = r->recs ? r->count : 0;
  k->pairs = r->recs;
  r->recs = nullptr;
  k->status = k->count > 0 ? 0x04 : 0x01;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8008);
}

void PlayStatusAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0009>(inst);
  auto* k = New<OvkBtAvrcpPrim010f>(0x010F);
  k->connection = r->f2;
  k->length = r->f5;
  k->position = r->f6;
  k->playStatus = r->f7;
  k->transaction = r->f3;
  k->status = 0x04;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8009);
}

void SettingsChanged(Instance* inst) {
  auto* r = Msg<AvCtrl000a>(inst);
  auto* k = New<OvkBtAvrcpPrim0103>(0x0103);
  k->queue = inst->queue;
  k->playerId = r->f2;
  k->count = r->recs ? r->count : 0;
  k->pairs = r->recs;
  r->recs = nullptr;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x800A);
}

void StateChanged(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  uint8_t value[8] = {};
  uint8_t event = 0;
  uint32_t conn = 0;
  uint16_t answer = 0;
  switch (type) {
    case 0x0B: {
      auto* r = Msg<AvCtrl000b>(inst);
      conn = r->f2;
      event = 0x01;
      value[0] = r->f3;
      answer = 0x800B;
      break;
    }
    case 0x0C: {
      auto* r = Msg<AvCtrl000c>(inst);
      conn = r->f2;
      event = 0x02;
      memcpy(value, r->bytes, 8);
      answer = 0x800B;
      break;
    }
    case 0x0D:
    case 0x0E:
      conn = Msg<AvCtrl000d>(inst)->f2;
      event = type == 0x0D ? 0x03 : 0x04;
      answer = type == 0x0D ? 0x800D : 0x800E;
      break;
    case 0x0F: {
      auto* r = Msg<AvCtrl000f>(inst);
      conn = r->f2;
      event = 0x05;
      PutBe(value, r->f3, 4);
      answer = 0x800F;
      break;
    }
    default: {
      auto* r = Msg<AvCtrl0010>(inst);
      conn = r->f2;
      event = 0x06;
      value[0] = r->f3;
      answer = 0x8010;
      break;
    }
  }
  SendEventChanged((uint8_t)conn, event, value, 8);
  Answer(QueueOf(inst), answer);
}

void OvkAndroidAvCtrlAvrcpGetFolderItemsOnState(Instance* inst) {
  auto* r = Msg<AvCtrl0013>(inst);
  std::vector<bool> sent;
  uint16_t items, length;
  uint16_t count = r->recs ? r->count : 0;
  uint8_t* data = FolderItemsData(r->recs, count, &sent, &items, &length);
  for (uint16_t i = 0; i < count; i++)
    if (sent[i]) AppendUid(inst, r->recs + (size_t)i * kItemRecordSize + 6, r->f6);
  LOGI("<%s %d> dataLen=%d, itemsCount=%d, prim->status=%d, total_len=%d", __func__, __LINE__,
       length, r->count, r->status, length);
  auto* k = New<OvkBtAvrcpPrim010d>(0x010D);
  k->connection = r->f2;
  k->items = items;
  k->uidCounter = r->f4;
  k->length = data ? length : 0;
  k->data = data;
  k->transaction = r->f9;
  k->status = r->status;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8012);
}

void PlayItemAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0014>(inst);
  if (inst->responsePending) {
    auto* k = New<OvkBtAvrcpPrim0106>(0x0106);
    k->connection = r->f2;
    memcpy(k->uid, r->bytes, 8);
    k->scope = r->f4;
    k->transaction = r->f6;
    k->status = r->f5;
    OvkBtAvrcpPut(k);
    inst->responsePending = 0;
  }
  Answer(r->queue, 0x8013);
}

void AddToNowPlayingAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0015>(inst);
  if (inst->responsePending) {
    auto* k = New<OvkBtAvrcpPrim0112>(0x0112);
    k->connection = r->f2;
    k->status = r->f3;
    k->transaction = r->f4;
    OvkBtAvrcpPut(k);
    inst->responsePending = 0;
  }
  Answer(r->queue, 0x8014);
}

void ChangePathAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0018>(inst);
  auto* k = New<OvkBtAvrcpPrim0108>(0x0108);
  k->connection = r->f2;
  k->items = r->f3;
  k->transaction = r->f5;
  k->status = r->f4;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8017);
  RemoveAllUids(inst, 1);
}

void SearchAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0019>(inst);
  LOGI("<%s %d> status=%d, numberOfItems=%d", __func__, __LINE__, r->f6, r->f3);
  auto* k = New<OvkBtAvrcpPrim0107>(0x0107);
  k->connection = r->f2;
  k->uidCounter = r->f4;
  k->items = r->f3;
  k->status = r->f6;
  k->transaction = r->f5;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8018);
  RemoveAllUids(inst, 2);
}

// ---- the AVRCP link ------------------------------------------------------------------------
constexpr uint16_t kOffResult = 0x800A;
constexpr uint16_t kNoTargetRole = 0x8009;

uint32_t ResultOf(uint16_t result, uint16_t supplier) {
  return (uint32_t)supplier << 16 | result;
}
void SendReleaseOf(uint8_t conn) {
  auto* r = New<OvkBtAvrcpPrim0005>(0x0005);
  r->connection = conn;
  OvkBtAvrcpPut(r);
}
void ForgetLink(Instance* inst) {
  inst->avrcpConnection = 0xFFFF;
  memset(&inst->avrcpAddr, 0, sizeof inst->avrcpAddr);
}
void ToController(Instance* inst, void* m) { ToAndroid(inst->ctQueue, m); }

void AvCtrlAvrcpRecordLink(Instance* inst, uint8_t conn, const OvkBdAddr& a) {
  if (inst->power == 1 && inst->avrcpConnection == 0xFFFF) {
    inst->avrcpConnection = conn;
    inst->avrcpAddr = a;
    // Read and kept; nothing consults it yet.
    char v[PROPERTY_VALUE_MAX] = {};
    property_get("avrcp.reject.metadata", v, "");
    inst->rejectMetadata = strcmp(v, "TRUE") == 0;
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
  inst->targetUidCounter = 1;
}

void OvkAndroidAvCtrlBtAvrcpConnectCfm(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8005>(inst);
  auto* m = New<AvCtrl8033>(0x8033);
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
        m->text1 = OvkStrDup(e->target.providerName);
      }
      m->f8 = e->result;
      ToController(inst, m);
      return;
    }
    if (inst->avrcpConnection == e->connection) ForgetLink(inst);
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
  if (e->target.present) {
    auto* m = New<AvCtrl804d>(0x804D);
    m->f1 = e->connection;
    m->f2 = 1;
    m->f3 = e->target.value;
    m->f4 = e->target.version;
    m->f5 = e->target.features;
    if (e->target.providerName) m->text1 = OvkStrDup(e->target.providerName);
    if (e->target.serviceName) m->text2 = OvkStrDup(e->target.serviceName);
    m->f8 = e->addr.lap;
    m->f9 = e->addr.uap;
    m->f10 = e->addr.nap;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  } else if (e->controller.present) {
    auto* m = New<AvCtrl8030>(0x8030);
    m->f1 = e->connection;
    m->f2 = e->controller.version;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  }
}

void OvkAndroidAvCtrlBtAvrcpDisconnectInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8004>(inst);
  if (inst->avrcpConnection == e->connection) ForgetLink(inst);
  if (inst->power == 0) {
    CheckDeferredPowerResponse(inst);
    return;
  }
  Player* b = FirstBrowsed(inst);
  LOGI("<%s %d>, browsed-playerid is %d ", __func__, __LINE__, b ? (int)b->playerId : -1);
  RingEach(inst->players, [](Player* p) { p->browsed = 0; });
  for (uint16_t type : {0x8031, 0x805A}) {
    auto* m = New<AvCtrl8031>(type);
    m->f1 = e->connection;
    m->f2 = e->value;
    m->f3 = e->reason;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  }
}

// ---- controller requests (power on) ------------------------------------------------------
template <class K>
K* CtRequest(Instance* inst, uint16_t type, uint8_t conn) {
  auto* k = New<K>(type);
  k->queue = inst->queue;
  k->connection = conn;
  return k;
}
uint8_t* Copy(const void* p, size_t n) {
  if (!p || !n) return nullptr;
  auto* d = static_cast<uint8_t*>(OvkMemAlloc(n));
  memcpy(d, p, n);
  return d;
}

void CtRequestOn(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  if (type != 0x35) inst->ctQueue = QueueOf(inst);
  void* k = nullptr;
  switch (type) {
    case 0x1D: {
      auto* r = Msg<AvCtrl001d>(inst);
      auto* c = New<OvkBtAvrcpPrim0003>(0x0003);
      c->lapWord = r->addr.lap;
      c->uapNapWord = UapNap(r->addr);
      k = c;
      break;
    }
    case 0x1E: {
      auto* r = Msg<AvCtrl001e>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0201>(inst, 0x0201, r->f2);
      c->a = r->f3;
      c->b = r->f4;
      c->c = r->f5;
      k = c;
      break;
    }
    case 0x1F:
    case 0x20: {
      auto* r = Msg<AvCtrl001f>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0217>(inst, type == 0x1F ? 0x0217 : 0x0218, r->f2);
      c->data = Copy(r->data, r->len);
      c->length = c->data ? r->len : 0;
      k = c;
      break;
    }
    case 0x21: {
      auto* r = Msg<AvCtrl0021>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0202>(inst, 0x0202, r->f2);
      c->operationId = r->f3;
      c->state = r->f4;
      k = c;
      break;
    }
    case 0x22:
    case 0x24:
      k = CtRequest<OvkBtAvrcpPrim0203>(inst, type == 0x22 ? 0x020B : 0x0203,
                                        Msg<AvCtrl0022>(inst)->f2);
      break;
    case 0x23: {
      auto* r = Msg<AvCtrl0023>(inst);
      // A new answer starts: earlier results go.
      inst->attr.pending = 0;
      AttrResultsClear(&inst->attr);
      auto* c = CtRequest<OvkBtAvrcpPrim020c>(inst, 0x020C, r->f2);
      c->scope = r->f3;
      memcpy(c->uid, r->bytes, 8);
      c->uidCounter = r->f5;
      c->mask = r->f6;
      k = c;
      break;
    }
    case 0x25:
    case 0x33: {
      auto* r = Msg<AvCtrl0025>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, type == 0x25 ? 0x0204 : 0x0216, r->f2);
      c->value = r->f3;
      k = c;
      break;
    }
    case 0x26:
    case 0x28: {
      auto* r = Msg<AvCtrl0026>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0205>(inst, type == 0x26 ? 0x0205 : 0x0209, r->f2);
      c->ids = Copy(r->data, r->len);
      c->count = c->ids ? r->len : 0;
      k = c;
      break;
    }
    case 0x27: {
      auto* r = Msg<AvCtrl0027>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0206>(inst, 0x0206, r->f2);
      c->attributeId = r->f3;
      c->ids = Copy(r->data, r->len);
      c->count = c->ids ? r->len : 0;
      k = c;
      break;
    }
    case 0x29: {
      auto* r = Msg<AvCtrl0029>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020a>(inst, 0x020A, r->f2);
      c->pairs = Copy(r->recs, (size_t)r->count * 2);
      c->count = c->pairs ? r->count : 0;
      k = c;
      break;
    }
    case 0x2A: {
      auto* r = Msg<AvCtrl002a>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020e>(inst, 0x020E, r->f2);
      c->scope = 0;
      c->start = r->f3;
      c->end = r->f4;
      c->mask = r->f5;
      k = c;
      break;
    }
    case 0x31: {
      auto* r = Msg<AvCtrl0031>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020e>(inst, 0x020E, r->f2);
      c->scope = r->f3;
      c->start = r->f4;
      c->end = r->f5;
      c->mask = r->f6;
      k = c;
      break;
    }
    case 0x2B:
    case 0x2C: {
      auto* r = Msg<AvCtrl002b>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0213>(inst, type == 0x2B ? 0x0213 : 0x0214, r->f2);
      c->playerId = r->f3;
      k = c;
      break;
    }
    case 0x2D:
    case 0x2E: {
      auto* r = Msg<AvCtrl002d>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020f>(inst, type == 0x2D ? 0x0215 : 0x020F, r->f2);
      c->scope = r->f3;
      c->uidCounter = r->f4;
      memcpy(c->uid, r->bytes, 8);
      k = c;
      break;
    }
    case 0x2F:
    case 0x30: {
      auto* r = Msg<AvCtrl002f>(inst);
      inst->changePathWait[0] = 1;
      inst->changePathWait[1] = type == 0x2F;
      auto* c = CtRequest<OvkBtAvrcpPrim0211>(inst, 0x0211, r->f2);
      c->uidCounter = r->f3;
      c->direction = type == 0x2F ? 0 : 1;
      memcpy(c->uid, r->bytes, 8);
      k = c;
      break;
    }
    case 0x32: {
      auto* r = Msg<AvCtrl0032>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0210>(inst, 0x0210, r->f2);
      c->text = OvkStrDup(r->text ? r->text : "");
      k = c;
      break;
    }
    case 0x34: {
      auto* r = Msg<AvCtrl0034>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0200>(inst, 0x0200, r->f2);
      c->count = r->recs ? r->count : 0;
      c->charsets = reinterpret_cast<uint16_t*>(r->recs);  // moves
      r->recs = nullptr;
      k = c;
      break;
    }
    case 0x35: {
      SendReleaseOf(Msg<AvCtrl0035>(inst)->f2);
      auto* a = New<AvCtrl804b>(0x804B);
      a->f1 = OVK_BT_AVRCP_RESULT_SUCCESS;
      ToAndroid(QueueOf(inst), a);
      return;
    }
    default:
      return;
  }
  OvkBtAvrcpPut(k);
}

// The answers while power is off: the confirmation with result 0x800A.
void CtRequestOff(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  uint16_t q = QueueOf(inst);
  uint8_t conn = type == 0x1D ? 0 : static_cast<AvCtrl0022*>(inst->message)->f2;
  switch (type) {
    case 0x1D: {
      auto* m = New<AvCtrl8033>(0x8033);
      m->f8 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x1E: {
      auto* m = New<AvCtrl8035>(0x8035);
      m->f1 = conn;
      m->f3 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x1F:
    case 0x20: {
      auto* m = New<AvCtrl8049>(type == 0x1F ? 0x8049 : 0x804A);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x21: {
      auto* r = Msg<AvCtrl0021>(inst);
      auto* m = New<AvCtrl803d>(0x803D);
      m->f1 = conn;
      m->f2 = r->f3;
      m->f3 = r->f4;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x22:
      Answer(q, 0x8009);
      break;
    case 0x23: {
      auto* m = New<AvCtrl8042>(0x8042);
      m->f1 = conn;
      m->f10 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x24:
    case 0x25: {
      auto* m = New<AvCtrl8037>(type == 0x24 ? 0x8037 : 0x8038);
      m->f1 = conn;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x26:
    case 0x27: {
      auto* m = New<AvCtrl8039>(type == 0x26 ? 0x8039 : 0x803A);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x28: {
      auto* m = New<AvCtrl803b>(0x803B);
      m->f1 = conn;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2A: {
      auto* m = New<AvCtrl803e>(0x803E);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x31:
    case 0x32: {
      auto* m = New<AvCtrl803f>(type == 0x31 ? 0x803F : 0x8040);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2B:
    case 0x2F:
    case 0x30: {
      auto* m = New<AvCtrl8035>(type == 0x2B ? 0x8045 : type == 0x2F ? 0x8043 : 0x8044);
      m->f1 = conn;
      m->f3 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2C: {
      auto* m = New<AvCtrl8046>(0x8046);
      m->f1 = conn;
      m->f8 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x29:
    case 0x2D:
    case 0x2E:
    case 0x33:
    case 0x34: {
      uint16_t t = type == 0x29   ? 0x803C
                   : type == 0x2D ? 0x8047
                   : type == 0x2E ? 0x8041
                   : type == 0x33 ? 0x8048
                                  : 0x8034;
      auto* m = New<AvCtrl8030>(t);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x35: {
      auto* a = New<AvCtrl804b>(0x804B);
      a->f1 = kOffResult;
      ToAndroid(q, a);
      break;
    }
    default:
      break;
  }
}

// ---- controller confirmations -------------------------------------------------------------
void CtResultOnly(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8200>(inst);
  uint16_t t = e->type == 0x8200   ? 0x8034
               : e->type == 0x8208 ? 0x803C
               : e->type == 0x820B ? 0x8041
                                   : 0x8047;
  auto* m = New<AvCtrl8030>(t);
  m->f1 = e->connection;
  m->f2 = e->result;
  ToController(inst, m);
}
void CtCapabilities(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8201>(inst);
  auto* m = New<AvCtrl8035>(0x8035);
  m->f1 = e->connection;
  m->f2 = e->value;
  m->f3 = e->result;
  ToController(inst, m);
}
void CtPlayStatus(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8202>(inst);
  auto* m = New<AvCtrl8036>(0x8036);
  m->f1 = e->connection;
  m->f2 = e->length;
  m->f3 = e->position;
  m->f4 = e->playStatus;
  m->f5 = e->result;
  ToController(inst, m);
}
void CtList(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8203>(inst);
  auto* m = New<AvCtrl8037>(e->type == 0x8203 ? 0x8037 : 0x8038);
  m->f1 = e->connection;
  m->data = Copy(e->ids, e->count);
  m->len = m->data ? e->count : 0;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtCurrentValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8207>(inst);
  auto* m = New<AvCtrl803b>(0x803B);
  m->f1 = e->connection;
  m->recs = Copy(e->pairs, (size_t)e->count * 2);
  m->count = m->recs ? e->count : 0;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtPassThrough(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8209>(inst);
  auto* m = New<AvCtrl803d>(0x803D);
  m->f1 = e->connection;
  m->f2 = e->operationId;
  m->f3 = e->state;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtSearch(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820c>(inst);
  auto* m = New<AvCtrl8040>(0x8040);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    m->f3 = e->uidCounter;
    m->f5 = e->items;
  }
  ToController(inst, m);
}
void CtChangePath(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820e>(inst);
  uint8_t pending = inst->changePathWait[0], up = inst->changePathWait[1];
  inst->changePathWait[0] = inst->changePathWait[1] = 0;
  bool ok = ResultOf(e->result, e->supplier) == kSuccess;
  if (ok && !pending) return;
  auto* m = New<AvCtrl8043>(up ? 0x8043 : 0x8044);
  m->f1 = e->connection;
  m->f2 = ok ? e->items : 0;
  m->f3 = e->result;
  ToController(inst, m);
}
void CtSetAddressed(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8210>(inst);
  auto* m = New<AvCtrl8045>(0x8045);
  m->f1 = e->connection;
  m->f2 = ResultOf(e->result, e->supplier) == kSuccess ? e->playerId : 0;
  m->f3 = e->result;
  ToController(inst, m);
}
void OvkAndroidAvCtrlBtAvrcpCtSetBrowsedPlayerCfm(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8211>(inst);
  auto* m = New<AvCtrl8046>(0x8046);
  m->f1 = e->connection;
  m->f8 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    if (e->depth == 0) {
      LOGI(" <%s %d> prim->folderDept = %d", __func__, __LINE__, e->depth);
      m->data = Copy("root", 5);
      m->len = 4;
    } else if (e->names && e->namesLength) {
      LOGI(" <%s %d> prim->folderDept = %d", __func__, __LINE__, e->depth);
      m->data = static_cast<uint8_t*>(OvkMemAlloc(e->namesLength + 1u));
      memcpy(m->data, e->names, e->namesLength);
      m->data[e->namesLength] = 0;
      m->len = e->namesLength;
    } else {
      LOGI(" <%s %d> prim->folderDept = %d, prim->folderNamesLen=%d", __func__, __LINE__,
           e->depth, e->namesLength);
    }
    m->f2 = e->uidCounter;
    m->f3 = (uint16_t)e->items;
    m->f4 = e->charset;
    m->f5 = e->depth;
  }
  ToController(inst, m);
}
void CtValue(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8213>(inst);
  auto* m = New<AvCtrl8048>(0x8048);
  m->f1 = e->connection;
  m->f2 = e->value;
  ToController(inst, m);
}
void CtInfo(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8205>(inst);
  auto* m = New<AvCtrl8049>(e->type == 0x8214 ? 0x8049 : 0x804A);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    m->data = Copy(e->data, e->length);
    m->len = m->data ? e->length : 0;
  }
  ToController(inst, m);
}

// ---- browsing results ---------------------------------------------------------------------
void CtFolderItems(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820a>(inst);
  bool ok = ResultOf(e->result, e->supplier) == kSuccess;
  if (e->scope == 0) {
    auto* m = New<AvCtrl803e>(0x803E);
    m->f1 = e->connection;
    m->f2 = e->result;
    if (ok) {
      Buffer b;
      m->f3 = e->uidCounter;
      m->f4 = MediaPlayerRecords(e->data, e->data ? e->length : 0, &b);
      m->len = (uint16_t)b.length;
      m->data = b.release();
    }
    ToController(inst, m);
    return;
  }
  if (e->scope > 3) return;
  auto* m = New<AvCtrl803f>(0x803F);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ok) {
    Buffer folders, elements;
    m->f3 = e->uidCounter;
    FolderRecords(e->data, e->data ? e->length : 0, e->items, &folders, &m->f4, &elements,
                  &m->f5);
    m->len1 = (uint16_t)folders.length;
    m->data1 = folders.release();
    m->len2 = (uint16_t)elements.length;
    m->data2 = elements.release();
  }
  ToController(inst, m);
}

void CtTextFragment(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8216>(inst);
  bool attributes = e->type == 0x8216;
  auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, attributes ? 0x0207 : 0x0208, e->connection);
  if (attributes) {
    bool overTen = TextListAppend(&inst->attrTexts, e->data ? e->length : 0, e->data);
    c->value = overTen ? 0 : 1;
    OvkBtAvrcpPut(c);
    return;
  }
  c->value = 1;
  OvkBtAvrcpPut(c);
  TextListAppend(&inst->valueTexts, e->data ? e->length : 0, e->data);
}

void CtTexts(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8205>(inst);
  bool attributes = e->type == 0x8205;
  TextNode** list = attributes ? &inst->attrTexts : &inst->valueTexts;
  auto* m = New<AvCtrl8039>(attributes ? 0x8039 : 0x803A);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    TextListAppend(list, e->data ? e->length : 0, e->data);
    m->data = TextListBuffer(*list, &m->len);
    TextListFree(list);
  }
  ToController(inst, m);
}

void CtAttributeFragment(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8224>(inst);
  ParseElementAttributes(&inst->attr, e->count, e->data ? e->length : 0, e->data, e->offset, 0);
  auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, 0x020D, e->connection);
  c->value = 1;
  OvkBtAvrcpPut(c);
}

void CtAttributes(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820d>(inst);
  auto* m = New<AvCtrl8042>(0x8042);
  m->f1 = e->connection;
  m->f10 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    AttrParser* s = &inst->attr;
    ParseElementAttributes(s, e->count, e->data ? e->length : 0, e->data, e->offset, 1);
    m->f2 = s->mask;
    m->text1 = s->title;
    m->text2 = s->artist;
    m->text3 = s->album;
    m->text4 = s->genre;
    s->title = s->artist = s->album = s->genre = nullptr;  // moved
    m->f6 = s->trackNumber;
    m->f7 = s->totalTracks;
    m->f9 = s->playingTime;
  }
  inst->attr.pending = 0;
  AttrResultsClear(&inst->attr);
  ToController(inst, m);
}

// ---- notifications of the remote target ----------------------------------------------------
void CtNotification(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  void* out = nullptr;
  switch (type) {
    case 0x8218: {
      auto* e = Msg<OvkBtAvrcpPrim8218>(inst);
      for (uint8_t i = 0; e->pairs && i < e->count; i++)
        LOGI("<%s %d> prim->attValPair=%d, attribId=%d,  valueId=%d",
             "OvkAndroidAvCtrlBtAvrcpCtPasSetInd", __LINE__, i, e->pairs[2 * i],
             e->pairs[2 * i + 1]);
      auto* m = New<AvCtrl804e>(0x804E);
      m->f1 = e->connection;
      m->recs = Copy(e->pairs, (size_t)e->count * 2);
      m->count = m->recs ? e->count : 0;
      out = m;
      break;
    }
    case 0x8219: {
      auto* e = Msg<OvkBtAvrcpPrim8213>(inst);
      auto* m = New<AvCtrl804f>(0x804F);
      m->f1 = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821B:
    case 0x821D:
    case 0x8221: {
      auto* e = Msg<OvkBtAvrcpPrim821b>(inst);
      auto* m = New<AvCtrl8050>(type == 0x821B ? 0x8050 : type == 0x821D ? 0x8052 : 0x8056);
      m->f1 = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821C: {
      auto* e = Msg<OvkBtAvrcpPrim821c>(inst);
      auto* m = New<AvCtrl8051>(0x8051);
      m->result = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821E: {
      auto* e = Msg<OvkBtAvrcpPrim821e>(inst);
      auto* m = New<AvCtrl8053>(0x8053);
      m->f1 = e->connection;
      memcpy(m->bytes, e->uid, 8);
      out = m;
      break;
    }
    case 0x821F:
    case 0x8220:
    case 0x8222:
    case 0x8223: {
      auto* e = Msg<OvkBtAvrcpPrim821b>(inst);
      auto* m = New<AvCtrl8054>(type == 0x821F   ? 0x8054
                                : type == 0x8220 ? 0x8055
                                : type == 0x8222 ? 0x8057
                                                 : 0x8058);
      m->value = e->connection;
      out = m;
      break;
    }
    case 0x8225: {
      auto* e = Msg<OvkBtAvrcpPrim8225>(inst);
      auto* m = New<AvCtrl8059>(0x8059);
      m->f1 = e->connection;
      m->f2 = e->playerId;
      m->f3 = e->uidCounter;
      out = m;
      break;
    }
    default:
      return;
  }
  ToAndroid(AV_CTRL_ANDROID_QUEUE, out);
}

// ---- tables ----------------------------------------------------------------------
struct Tables {
  Handler android[2][0x3A];
  Handler link[2][14];
  Handler avrcp[9];
  Handler tg[21];
  Handler ct[38];
};

constexpr Tables MakeTables() {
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
  if (!message) return;
  switch (primClass) {
    case OVK_BT_AVRCP_PRIM:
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
      if (type <= 0x39) h = AvCtrlAndroidTable[inst->power][type];
      break;
    case OVK_PRIM_213:
      if (type >= 0x8000 && type <= 0x800D) h = AvCtrlLinkEventTable[inst->power][type - 0x8000];
      break;
    case OVK_PRIM_214:
      h = StartPlayback;
      break;
    case OVK_BT_AVRCP_PRIM:
      if (type >= 0x8000 && type <= 0x8008) h = AvCtrlAvrcpTable[type - 0x8000];
      if (type >= 0x8100 && type <= 0x8114) h = AvCtrlTgTable[type - 0x8100];
      if (type >= 0x8200 && type <= 0x8225) h = AvCtrlCtTable[type - 0x8200];
      break;
    case OVK_BT_CM_PRIM:
      if (type == 0x8600) inst->linkPolicy = (Msg<OvkBtCmPrim8600>(inst)->flags & 0x200) != 0;
      break;
    case OVK_ANDROID_CONTROL_PRIM:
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
  uint16_t savedClass = inst->messageClass;
  void* saved = inst->message;
  inst->messageClass = primClass;
  inst->message = message;
  Route(inst);
  FreeMessage(inst->messageClass, inst->message);
  inst->messageClass = savedClass;
  inst->message = saved;
}

Instance* NewInstance() {
  auto* inst = static_cast<Instance*>(OvkMemAlloc(sizeof(Instance)));
  memset(inst, 0, sizeof *inst);
  inst->playerRequester = kNone;
  inst->avrcpConnection = 0xFFFF;
  inst->keyDevice = -1;
  inst->pendingPlayerId = kNone;
  inst->linkNotifyQueue = 0xFFFF;
  // Confirmations before any controller request go to the task's Android
  // queue rather than to a local queue 0.
  inst->ctQueue = AV_CTRL_ANDROID_QUEUE;
  return inst;
}

void FreeInstance(Instance* inst) {
  RingClear(inst->links);
  RingClear(inst->players);
  for (uint8_t s = 1; s <= 3; s++) {
    for (UidNode* n = inst->uidHead[s]; n;) {
      UidNode* next = n->next;
      OvkMemFree(n);
      n = next;
    }
  }
  if (inst->heldList) ServiceMessageFree(kAndroidClass, inst->heldList);
  FreeHeldRegister(inst);
  if (inst->savedReplace) ServiceMessageFree(kAndroidClass, inst->savedReplace);
  if (inst->keyDevice >= 0) hu_dev_close(inst->keyDevice);
  OvkMemFree(inst->providerName);
  OvkMemFree(inst->serviceName);
  AttrResultsClear(&inst->attr);
  TextListFree(&inst->attrTexts);
  TextListFree(&inst->valueTexts);
  OvkMemFree(inst);
}

}  // namespace

Instance* NewBareInstance() {
  Instance* inst = NewInstance();
  inst->queue = 0xFFFF;
  return inst;
}
void FreeBareInstance(Instance* inst) {
  if (inst) FreeInstance(inst);
}
void SetReady(Instance* inst, bool powerOn) {
  inst->power = powerOn;
  inst->avrcpState = 1;
}
void HandleMessage(Instance* inst, uint16_t primClass, void* message) {
  Dispatch(inst, primClass, message);
}
size_t PlayerCount(Instance* inst) { return RingCount(inst->players); }

}  // namespace avctrl

using avctrl::Instance;

// ---- task entry points -------------------------------------------------------------
extern "C" void OvkAndroidAvCtrlInit(void** instance) {
  Instance* inst = avctrl::NewInstance();
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;

  char key[PROPERTY_VALUE_MAX] = {};
  if (property_get(AV_CTRL_KEY_DEVICE_PROPERTY, key, "") > 0)
    inst->keyDevice = hu_dev_open(key, O_WRONLY | O_CLOEXEC);
  if (!SecDbReadStorageString("/bluetooth/avctrl/providername", &inst->providerName))
    inst->providerName = OvkStrDup("OVK");
  if (!SecDbReadStorageString("/bluetooth/avctrl/servicename", &inst->serviceName))
    inst->serviceName = OvkStrDup("AVRCP TG");

  char sink[PROPERTY_VALUE_MAX] = {}, iopt[PROPERTY_VALUE_MAX] = {};
  property_get("bt.profile.a2dpsink.enable", sink, "1");
  LOGI("bt.profile.a2dpsink.enable value is %s ", sink);
  property_get("bt.profile.pts.iopt", iopt, "0");
  if (strcmp(sink, "1") != 0 || strcmp(iopt, "1") == 0) {
    LOGI("===========A2DP SOURCE IS ENABLED==============");
    OvkSchedMessagePut(0xFFFF, OVK_PRIM_213, Prim213EnableNew(inst->queue, 1, 7));
  } else {
    LOGI("===========A2DP SOURCE IS DISABLED==============");
  }
  char mitm[PROPERTY_VALUE_MAX] = {};
  property_get("bt.profile.avrcp.secIn.MITM", mitm, "0");
  LOGI("bt.profile.avrcp.secIn.MITM value is %s ", mitm);
  if (strcmp(mitm, "1") == 0) {
    auto* s = avctrl::New<OvkBtAvrcpPrim0006>(0x0006);
    s->queue = inst->queue;
    s->security = 0x00F4;
    s->value = 3;
    OvkBtAvrcpPut(s);
  }
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));

  inst->avrcpState = 2;
  auto* c = avctrl::New<OvkBtAvrcpPrim0000>(0x0000);
  c->queue = inst->queue;
  c->a = 0;
  c->b = 0x07F1;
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
  if (!inst || !OvkSchedMessageGet(&primClass, &message)) return;
  avctrl::HandleMessage(inst, primClass, message);
}

extern "C" void OvkAndroidAvCtrlDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) avctrl::FreeMessage(primClass, message);
  if (*instance) avctrl::FreeInstance(static_cast<Instance*>(*instance));
  *instance = nullptr;
}

extern "C" void OvkAndroidAvCtrlTimerExpired(uint16_t, void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  avctrl::Link* l = avctrl::RingFind(inst->links, [](avctrl::Link* e) { return e->state == 1; });
  if (l && inst->power == 1) {
    l->state = 0;
    avctrl::SendLinkConnected(l->addr);
  }
}
