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
void WriteKey(Instance* inst) {
  struct input_event ev[2];
  memset(ev, 0, sizeof ev);
  int64_t now = hu_clock_realtime_ns();
  ev[0].time.tv_sec = (time_t)(now / 1000000000);
  ev[0].time.tv_usec = (suseconds_t)(now % 1000000000 / 1000);
  ev[0].type = EV_KEY;
  ev[0].code = KEY_PLAYPAUSE;
  ev[0].value = 1;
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
  WriteKey(inst);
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
