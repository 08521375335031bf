// Device service task: requests of class 0x0520 become kit requests; kit
// confirms finish them through pending operations; kit events feed the list
// of remote devices and become announcements to 0x4000.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/device_service.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/records/device_service.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <cutils/properties.h>
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/btpairing.h>

#include <android/log.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#define TAG "lfa_device_service"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

namespace devsvc {

constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
constexpr uint16_t kNone = 0xFFFF;
constexpr uint16_t kAvCtrlPrim = 0x0523;
constexpr uint32_t kTemporary = 0x80000000u, kFound = 0x40, kBonded = 0x20, kConnected = 0x80,
                   kInfoPending = 0x100, kReason19 = 0x1000, kPairingBits = 0x7F;
// The largest whole number of seconds a 32-bit microsecond delay holds.
constexpr uint32_t kMaxTimeoutS = 4294;

struct PendingOp {
  uint8_t timeoutMarker = 0;
  Instance* inst = nullptr;
  void* request = nullptr;
  uint16_t expClass = kNone, expType = kNone;
  void* kitMessage = nullptr;
  uint16_t kitClass = 0;
  Continuation cont = nullptr;
  MatchFn match = nullptr;
  uint32_t state = 0;
  OvkBdAddr matchAddr{};
  uint32_t timer = kNoTimer;
};

struct DeviceEntry {
  uint32_t state = 0, kind = 0;
  OvkBdAddr addr{};
  uint32_t cod = 0, count = 0;
  int8_t rssi = 0;
  char* name = nullptr;
  // The Android side has heard of the entry (and not yet of its loss): only
  // then does its removal announce 0x8030.
  bool shown = false;
};

// State of the record search by UUID.
struct SearchBlock {
  uint32_t handle = 0;
  uint8_t step = 0;  // 0 idle, 1 searching, 2 channel known, 3 result kept
  uint8_t channel = 0;
  uint8_t uuid[16] = {};
  OvkBdAddr addr{};
};

struct Instance {
  std::list<PendingOp*> pending;
  std::list<DeviceEntry> devices;
  uint8_t state = 0, scanMode = 1;
  uint16_t msgClass = 0;
  uint32_t searchConfig = 0;
  void* message = nullptr;
  OvkRandom* random = nullptr;
  uint8_t discovering = 0, paramSearch = 0, localBonding = 0, securityValue = 0;
  PendingOp* current = nullptr;
  uint32_t discoverableTimeout = 0;
  OvkBdAddr localAddr{};
  OvkBtUtilSearch* search = nullptr;
  uint16_t queue = kNone;
  std::list<std::pair<uint32_t, void*>> infoTimers;  // running retry timers and their records
  uint16_t channelRequester = kNone;
  SearchBlock block;
  void* channelRequest = nullptr;  // request 0x0026 while its search runs
};

namespace {

bool Same(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

template <class T>
T* NewMsg(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

void Put(uint16_t queue, void* m) { OvkSchedMessagePut(queue, DEVICE_SERVICE_PRIM, m); }
void Announce(void* m) { Put(DEVICE_SERVICE_ANNOUNCE_QUEUE, m); }

uint16_t Requester(const PendingOp* op) {
  return op->request ? static_cast<const uint16_t*>(op->request)[1] : kNone;
}
void Answer(PendingOp* op, void* m) {
  uint16_t q = Requester(op);
  if (q == kNone) {
    ServiceMessageFree(DEVICE_SERVICE_PRIM, m);
    return;
  }
  Put(q, m);
}
void AnswerU8(PendingOp* op, uint16_t type, uint8_t v) {
  auto* m = NewMsg<DeviceServiceMsg8002>(type);
  m->result = v;
  Answer(op, m);
}
void AnswerU32(PendingOp* op, uint16_t type, uint32_t v) {
  auto* m = NewMsg<DeviceServiceMsg8000>(type);
  m->a = v;
  Answer(op, m);
}
void AnnounceAddr(uint16_t type, const OvkBdAddr& a) {
  auto* m = NewMsg<DeviceServiceMsg8004>(type);
  m->addr = a;
  Announce(m);
}
void AnnounceScanMode(Instance* inst) {
  auto* m = NewMsg<DeviceServiceMsg8002>(0x802B);
  m->result = inst->scanMode;
  Announce(m);
}

void FreeKit(uint16_t primClass, void* m) {
  if (!m) return;
  switch (primClass) {
    case OVK_BT_CM_PRIM: OvkBtCmFreeUpstreamPrim(primClass, m); break;
    case OVK_BT_SC_PRIM: OvkBtScFreeUpstreamPrim(primClass, m); break;
    case OVK_BT_SD_PRIM: OvkBtSdFreeUpstreamPrim(primClass, m); break;
    case OVK_QVCTL_PRIM: OvkQvctlFreeUpstreamPrim(primClass, m); break;
    default: ServiceMessageFree(primClass, m); return;
  }
  OvkMemFree(m);
}

void Release(Instance* inst, PendingOp* op) {
  FreeKit(op->kitClass, op->kitMessage);
  ServiceMessageFree(DEVICE_SERVICE_PRIM, op->request);
  inst->pending.remove(op);
  if (inst->current == op) inst->current = nullptr;
  delete op;
}

void Wait(PendingOp* op, uint16_t primClass, uint16_t type, Continuation cont) {
  op->expClass = primClass;
  op->expType = type;
  op->cont = cont;
  op->state = 1;
}

template <class T>
T* Kit(PendingOp* op) { return static_cast<T*>(op->kitMessage); }
template <class T>
T* Req(PendingOp* op) { return static_cast<T*>(op->request); }

// ---- the device list ----------------------------------------------------------------
DeviceEntry* Find(Instance* inst, const OvkBdAddr& a) {
  for (auto& d : inst->devices)
    if (Same(d.addr, a)) return &d;
  return nullptr;
}

void Remove(Instance* inst, const OvkBdAddr& a, bool always = true) {
  for (auto it = inst->devices.begin(); it != inst->devices.end(); ++it)
    if (Same(it->addr, a)) {
      if (always || it->shown) AnnounceAddr(0x8030, a);
      OvkMemFree(it->name);
      inst->devices.erase(it);
      return;
    }
}

DeviceEntry& Append(Instance* inst, const OvkBdAddr& a) {
  inst->devices.emplace_back();
  inst->devices.back().addr = a;
  return inst->devices.back();
}

uint32_t KindValue(uint32_t kind) {
  if ((kind & 0x18) == 0x18) return 2;
  if (kind & 0x08) return 1;
  return 0;
}

void SetName(Instance* inst, const OvkBdAddr& a, const char* name, bool announce) {
  DeviceEntry* d = Find(inst, a);
  if (!d || !name) return;
  OvkMemFree(d->name);
  d->name = OvkStrDup(name);
  if (announce) {
    auto* m = NewMsg<DeviceServiceMsg8032>(0x8032);
    m->addr = a;
    m->text = OvkStrDup(name);
    Announce(m);
    d->shown = true;
  }
}

void MaskDevices(Instance* inst, uint32_t set, uint32_t keep) {
  for (auto it = inst->devices.begin(); it != inst->devices.end();) {
    it->state = (it->state & keep) | set;
    if (it->state == 0) {
      if (it->shown) AnnounceAddr(0x8030, it->addr);
      OvkMemFree(it->name);
      it = inst->devices.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<OvkBdAddr> ListDevices(Instance* inst, uint32_t mask) {
  std::vector<OvkBdAddr> out;
  for (auto& d : inst->devices)
    if ((d.state & mask) == mask) out.push_back(d.addr);
  return out;
}

void AnswerList(PendingOp* op, uint16_t type, const std::vector<OvkBdAddr>& list) {
  auto* m = NewMsg<DeviceServiceMsg8003>(type);
  m->count = (uint32_t)list.size();
  if (!list.empty()) {
    m->addrs = static_cast<OvkBdAddr*>(OvkMemAlloc(list.size() * sizeof(OvkBdAddr)));
    memset(m->addrs, 0, list.size() * sizeof(OvkBdAddr));
    for (size_t i = 0; i < list.size(); i++) {
      m->addrs[i].lap = list[i].lap;
      m->addrs[i].uap = list[i].uap;
      m->addrs[i].nap = list[i].nap;
    }
  }
  Answer(op, m);
}

// ---- information search ----------------------------------------------------------------
struct InfoTimer {
  Instance* inst;
  OvkBdAddr addr;
  uint32_t count;
};

void PutInfoSearch(Instance* inst, const OvkBdAddr& a) {
  auto* m = NewMsg<OvkBtSdPrim0005>(0x0005);
  m->queue = inst->queue;
  m->addr = a;
  OvkBtSdPut(m);
}

void InfoSearchTimer(uint16_t, void* pointer) {
  auto* t = static_cast<InfoTimer*>(pointer);
  Instance* inst = t->inst;
  DeviceEntry* d = Find(inst, t->addr);
  inst->infoTimers.remove_if([t](auto& x) { return x.second == t; });
  if (inst->state == 1 && d && !(d->state & kInfoPending)) {
    d->state |= kInfoPending;
    d->count = t->count;
    PutInfoSearch(inst, t->addr);
  }
  OvkMemFree(t);
}

void ScheduleInfoSearch(Instance* inst, const OvkBdAddr& a, uint32_t delayUs) {
  DeviceEntry* d = Find(inst, a);
  if (d && (d->state & kInfoPending)) return;
  if (delayUs) {
    auto* t = static_cast<InfoTimer*>(OvkMemAlloc(sizeof(InfoTimer)));
    t->inst = inst;
    t->addr = a;
    t->count = d ? d->count + 1 : 1;
    inst->infoTimers.push_back({OvkSchedTimerSet(delayUs, InfoSearchTimer, 0, t), t});
    return;
  }
  if (d) {
    d->count++;
    d->state |= kInfoPending;
  }
  PutInfoSearch(inst, a);
}

// ---- power and scan mode ------------------------------------------------------------------
void PowerStateRequest(Instance* inst) {
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(inst->queue,
                                                             inst->state == 1 ? 2 : 1, 0, 0));
}

void SwitchOnDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  inst->state = Kit<OvkBtCmPrim850c>(op)->result == 0 ? 1 : 0;
  AnswerU32(op, 0x8000, inst->state == 1 ? 0 : 1);
  PowerStateRequest(inst);
  op->state = 2;
}

void SwitchOnAddress(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  inst->localAddr = Kit<OvkBtCmPrim8601>(op)->addr;
  FreeKit(op->kitClass, op->kitMessage);
  op->kitMessage = nullptr;
  OvkBtCmPut(OvkBtCmPrim0017New(inst->scanMode & 2 ? 0 : 1, inst->scanMode & 1 ? 0 : 1));
  Wait(op, OVK_BT_CM_PRIM, 0x850C, SwitchOnDone);
}

void SwitchOn(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state == 1) {
    AnswerU32(op, 0x8000, 0);
    op->state = 2;
    return;
  }
  inst->state = 3;
  OvkBtCmPut(OvkBtCmPrim0014New(inst->queue));
  Wait(op, OVK_BT_CM_PRIM, 0x8601, SwitchOnAddress);
}

void SwitchOffDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  inst->state = Kit<OvkBtCmPrim850c>(op)->result == 0 ? 0 : 1;
  AnswerU32(op, 0x8001, inst->state == 0 ? 0 : 1);
  PowerStateRequest(inst);
  op->state = 2;
}

void SwitchOff(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state == 0) {
    AnswerU32(op, 0x8001, 0);
    op->state = 2;
    return;
  }
  OvkBtCmPut(OvkBtCmPrim0017New(1, 1));
  inst->state = 2;
  Wait(op, OVK_BT_CM_PRIM, 0x850C, SwitchOffDone);
}

void StateQuery(Instance* inst, uint32_t) {
  AnswerU8(inst->current, 0x8002, inst->state == 1);
  inst->current->state = 2;
}

// Stops a running discoverable time-out; true when one ran.
bool StopDiscoverableTimeout(Instance* inst) {
  for (PendingOp* op : inst->pending) {
    if (!op->timeoutMarker) continue;
    if (op->timer == kNoTimer) return false;
    OvkSchedTimerCancel(op->timer, nullptr, nullptr);
    op->timer = kNoTimer;
    Release(inst, op);
    return true;
  }
  return false;
}

void TimeoutAction(Instance* inst, uint32_t);
void TimerExpired(uint16_t, void* pointer);

void ScanModeConfirm(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  uint16_t result = Kit<OvkBtCmPrim850c>(op)->result;
  if (result == 0 && (inst->scanMode & 2) && inst->discoverableTimeout) {
    StopDiscoverableTimeout(inst);  // a second set must not be cut short by the first timer
    inst->current = op;
    auto* t = new PendingOp;
    t->timeoutMarker = 1;
    t->inst = inst;
    t->cont = TimeoutAction;
    uint32_t s = inst->discoverableTimeout;
    if (s > kMaxTimeoutS) {
      LOGI("discoverable time-out %u s armed as %u s", s, kMaxTimeoutS);
      s = kMaxTimeoutS;
    }
    t->timer = OvkSchedTimerSet(s * 1000000u, TimerExpired, 0, t);
    inst->pending.push_back(t);
  }
  if (Requester(op) < kNone) {
    AnswerU8(op, 0x8011, result == 0);
    OvkThreadSleep(5);
  }
  AnnounceScanMode(inst);
  op->state = 2;
}

void SetScanMode(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8011, 0);
    op->state = 2;
    return;
  }
  inst->scanMode = Req<DeviceServiceMsg0011>(op)->a;
  if (!(inst->scanMode & 2)) {
    StopDiscoverableTimeout(inst);
    inst->current = op;
  }
  OvkBtCmPut(OvkBtCmPrim0017New(inst->scanMode & 2 ? 0 : 1, inst->scanMode & 1 ? 0 : 1));
  Wait(op, OVK_BT_CM_PRIM, 0x850C, ScanModeConfirm);
}

void TimeoutAction(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->timer = kNoTimer;
  auto* r = NewMsg<DeviceServiceMsg0011>(0x0011);
  r->queue = kNone;
  r->a = inst->scanMode & ~2u;
  op->request = r;
  SetScanMode(inst, 0);
}

void TimerExpired(uint16_t, void* pointer) {
  auto* op = static_cast<PendingOp*>(pointer);
  Instance* inst = op->inst;
  inst->current = op;
  if (op->state != 2) op->cont(inst, op->state);
  if (op->state == 2) Release(inst, op);
  inst->current = nullptr;
}

void ReadScanModeDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* k = Kit<OvkBtCmPrim850b>(op);
  uint8_t mode = 0;
  if (k->result == 0) {
    switch (k->scanEnable) {
      case 1: mode = 2; break;
      case 2: mode = 1; break;
      case 3: mode = 3; break;
      default: mode = 0;
    }
  }
  AnswerU8(op, 0x8010, mode);
  op->state = 2;
}

void ReadScanMode(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8010, 0);
    op->state = 2;
    return;
  }
  OvkBtCmPut(OvkBtCmPrim0018New(inst->queue));
  Wait(op, OVK_BT_CM_PRIM, 0x850B, ReadScanModeDone);
}

void SetTimeout(Instance* inst, uint32_t) {
  inst->discoverableTimeout = Req<DeviceServiceMsg000d>(inst->current)->a;
  AnswerU8(inst->current, 0x800D, 1);
  inst->current->state = 2;
}

void ReadTimeout(Instance* inst, uint32_t) {
  AnswerU32(inst->current, 0x800E, inst->discoverableTimeout);
  inst->current->state = 2;
}

// ---- discovery --------------------------------------------------------------------------
uint32_t SearchConfiguration(uint32_t kind, bool parameters) {
  switch (kind) {
    case 0: return parameters ? 0x0E2E : 0x0EAE;
    case 1: return 0x1108;
    case 2: return parameters ? 0x0628 : 0x062E;
    default: return 0;
  }
}

void PutSearch(Instance* inst, uint32_t config, uint32_t timeout, uint32_t value, uint8_t b) {
  auto* m = NewMsg<OvkBtSdPrim0003>(0x0003);
  m->queue = inst->queue;
  m->configuration = config;
  m->maxResults = 5000;
  m->timeout = timeout;
  m->a = 0x80;
  m->value = value;
  m->accessCode = 0x009E8B33;
  m->b = b;
  m->c = 0x80;
  OvkBtSdPut(m);
}

void StartDiscoveryReq(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  LOGI("%s %d", __func__, __LINE__);
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8008, 0);
    return;
  }
  AnswerU8(op, 0x8008, 1);
  if (inst->discovering) return;
  auto* r = Req<DeviceServiceMsg0008>(op);
  inst->searchConfig = SearchConfiguration(r->b, false) + (r->a == 0 ? 0x0100 : 0);
  inst->discovering = 1;
  LOGI("search configuration 0x%x", inst->searchConfig);
  MaskDevices(inst, 0, ~kFound);
  auto* h = NewMsg<AvCtrl0036>(0x0036);
  h->queue = inst->queue;
  OvkSchedMessagePut(OvkAndroidAvCtrlQueue, kAvCtrlPrim, h);
}

void StartDiscovery(Instance* inst, uint8_t flag) {
  if (flag == 1) LOGI("forced name update of the search stays enabled");
  int32_t timeout = 60000;
  if (!SecDbReadStorageInt("/bluetooth/ads/discovery_timeout", &timeout)) timeout = 60000;
  PutSearch(inst, inst->searchConfig, (uint32_t)timeout, 0, 4);
  OvkThreadSleep(5);
  Announce(NewMsg<DeviceServiceMsg802d>(0x802D));
}

void DiscoveryWithParameters(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1 || inst->discovering || inst->paramSearch) {
    AnswerU8(op, 0x804B, 0);
    return;
  }
  auto* r = Req<DeviceServiceMsg0035>(op);
  AnswerU8(op, 0x804B, 1);
  inst->discovering = 1;
  inst->paramSearch = 1;
  MaskDevices(inst, 0, ~kFound);
  PutSearch(inst, SearchConfiguration(r->b, true), 10000, r->a, 186);
  Announce(NewMsg<DeviceServiceMsg802d>(0x802D));
}

void CancelSearch(Instance* inst) {
  auto* m = NewMsg<OvkBtSdPrim0004>(0x0004);
  m->queue = inst->queue;
  OvkBtSdPut(m);
  inst->discovering = 0;
}

void CancelDiscovery(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8009, 0);
    return;
  }
  if (inst->discovering) CancelSearch(inst);
  AnswerU8(op, 0x8009, 1);
}

// ---- list requests -------------------------------------------------------------------------
void StoredDevicesDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* k = Kit<OvkBtSdPrim8006>(op);
  std::vector<OvkBdAddr> out;
  for (uint32_t i = 0; k->entries && i < k->count; i++) {
    const OvkBtSdDeviceEntry& e = k->entries[i];
    if (e.addr.lap == 0xFFFFFF && e.addr.uap == 0xFF && e.addr.nap == 0xFFFF) continue;
    uint16_t len = e.infoLength < OVK_BT_SD_INFO_MAX ? e.infoLength : OVK_BT_SD_INFO_MAX;
    char* name = OvkBtSdGetNameFromInfo(e.info, len);
    UpdateDevice(inst, e.addr, e.classOfDevice, 0, false, e.kind);
    SetDeviceState(inst, e.addr, kBonded, ~0u, false);
    SetName(inst, e.addr, name, false);
    OvkMemFree(name);
    out.push_back(e.addr);
  }
  AnswerList(op, 0x8003, out);
  op->state = 2;
}

void StoredDevices(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerList(op, 0x8003, {});
    op->state = 2;
    return;
  }
  auto* m = NewMsg<OvkBtSdPrim0007>(0x0007);
  m->queue = inst->queue;
  m->mask = 0xFFFFFFFF;
  m->value = 1;
  OvkBtSdPut(m);
  Wait(op, OVK_BT_SD_PRIM, 0x8006, StoredDevicesDone);
}

void ConnectionState(Instance* inst, uint32_t) {
  DeviceEntry* d = Find(inst, Req<DeviceServiceMsg0007>(inst->current)->addr);
  AnswerU8(inst->current, 0x800F, d && (d->state & kConnected) ? 1 : 0);
  inst->current->state = 2;
}

void ConnectedDevices(Instance* inst, uint32_t) {
  AnswerList(inst->current, 0x8016, ListDevices(inst, kConnected));
  inst->current->state = 2;
}

void AllOnesDevices(Instance* inst, uint32_t) {
  AnswerList(inst->current, 0x8017, ListDevices(inst, 0xFFFFFFFF));
  inst->current->state = 2;
}

void ClassOfDevice(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  DeviceEntry* d = Find(inst, Req<DeviceServiceMsg0007>(op)->addr);
  auto* m = NewMsg<DeviceServiceMsg8022>(0x8022);
  if (inst->state == 1 && d && d->state) {
    m->a = 1;
    m->b = d->cod;
  }
  Answer(op, m);
  op->state = 2;
}

void AddEntry(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state == 1) UpdateDevice(inst, Req<DeviceServiceMsg0007>(op)->addr, 0, 127, false, 0);
  AnswerU8(op, 0x8043, inst->state == 1);
  op->state = 2;
}

void RemoveEntry(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state == 1) Remove(inst, Req<DeviceServiceMsg0007>(op)->addr);
  AnswerU8(op, 0x8044, inst->state == 1);
  op->state = 2;
}

// ---- pairing and security ------------------------------------------------------------
constexpr uint32_t kPin = 0x01, kPasskey = 0x02, kComparison = 0x04, kNotification = 0x08,
                   kConsent = 0x10, kRequestBits = 0x1F;
constexpr uint32_t kNotFound = 0xFFFFFFFFu;

uint8_t SecurityFlag(Instance* inst, const OvkBdAddr& a) {
  DeviceEntry* d = Find(inst, a);
  return d ? (uint8_t)((d->kind >> 5) & 1) : 0;
}
uint8_t BondedBit(Instance* inst, const OvkBdAddr& a) {
  DeviceEntry* d = Find(inst, a);
  return d && (d->state & kBonded) ? 1 : 0;
}
uint32_t StateOf(Instance* inst, const OvkBdAddr& a) {
  DeviceEntry* d = Find(inst, a);
  return d ? d->state : 0;
}
uint8_t Mitm(uint8_t io, uint8_t auth) {
  return (io == 1 || io == 2) && (auth == 1 || auth == 3 || auth == 5) ? 1 : 0;
}

void ScPin(const OvkBdAddr& a, uint8_t accept, uint8_t len, const uint8_t* pin, uint8_t flag) {
  OvkBtScPrim0003Send(accept, &a, accept, accept, len, pin, flag);
}
void ScPasskey(const OvkBdAddr& a, uint8_t accept, uint32_t passkey, uint8_t flag) {
  auto* m = NewMsg<OvkBtScPrim000f>(0x000F);
  m->accept = m->accept2 = m->accept3 = accept;
  m->addr = a;
  m->passkey = passkey;
  m->flag = flag;
  OvkBtScPut(m);
}
// Notification, comparison, consent and out-of-band accepts share one layout.
void ScDecision(uint16_t type, const OvkBdAddr& a, uint8_t accept, uint8_t flag) {
  auto* m = NewMsg<OvkBtScPrim0010>(type);
  m->accept = m->accept2 = m->accept3 = accept;
  m->addr = a;
  m->flag = flag;
  OvkBtScPut(m);
}
void ScQueueAddr(uint16_t type, uint16_t queue, const OvkBdAddr& a, uint8_t flag) {
  auto* m = NewMsg<OvkBtScPrim0002>(type);
  m->queue = queue;
  m->addr = a;
  m->flag = flag;
  OvkBtScPut(m);
}

void SetBonded(Instance* inst, const OvkBdAddr& a) { SetDeviceState(inst, a, kBonded, ~0u, true); }
void ClearPairing(Instance* inst, const OvkBdAddr& a) {
  SetDeviceState(inst, a, 0, ~kRequestBits, true);
}
void AnnounceBondFailed(Instance* inst, const OvkBdAddr& a) {
  auto* m = NewMsg<DeviceServiceMsg8036>(0x803B);
  m->addr = a;
  m->a = BondedBit(inst, a);
  Announce(m);
}
void Announce8040(const OvkBdAddr& a, uint8_t mitm, uint8_t kind, uint32_t value) {
  auto* m = NewMsg<DeviceServiceMsg8040>(0x8040);
  m->addr = a;
  m->a = mitm;
  m->b = kind;
  m->c = value;
  Announce(m);
}
void AnswerChannel(uint16_t queue, const OvkBdAddr& a, uint32_t channel) {
  auto* m = NewMsg<DeviceServiceMsg8026>(0x8026);
  m->addr = a;
  m->a = channel;
  if (queue == kNone) {
    ServiceMessageFree(DEVICE_SERVICE_PRIM, m);
    return;
  }
  Put(queue, m);
}

// Ends the channel search (answered "not found") when it is for this address.
void StopChannelSearch(Instance* inst, const OvkBdAddr& a) {
  auto* r = static_cast<DeviceServiceMsg0026*>(inst->channelRequest);
  if (!r || !Same(r->addr, a)) return;
  if (inst->channelRequester != kNone) AnswerChannel(inst->channelRequester, a, kNotFound);
  inst->channelRequester = kNone;
  OvkThreadSleep(5);
  OvkBtUtilSearchCancel(inst, inst->search);
  ServiceMessageFree(DEVICE_SERVICE_PRIM, r);
  inst->channelRequest = nullptr;
}

// A pairing request of the kit: the entry, its pending kind and its name.
void PairingRequest(Instance* inst, const OvkBtScPrim8000* m, uint32_t kind) {
  UpdateDevice(inst, m->addr, m->classOfDevice, 127, true, 0);
  SetDeviceState(inst, m->addr, kind, ~0u, true);
  char name[OVK_BT_NAME_MAX];
  memcpy(name, m->name, sizeof name);
  name[sizeof name - 1] = 0;
  if (name[0]) SetName(inst, m->addr, name, true);
}

bool AutoAcceptable(Instance* inst, const OvkBtScPrim8000* m) {
  return inst->localBonding == 0 && m->localRequirements == 4 &&
         (m->authRequirements == 0 || m->authRequirements == 4);
}

void ScEvent(Instance* inst, uint16_t type, void* msg) {
  bool on = inst->state == 1;
  switch (type) {
    case 0x8000: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      PairingRequest(inst, m, kPin);
      StopChannelSearch(inst, m->addr);
      AnnounceAddr(0x803A, m->addr);
      return;
    }
    case 0x8002: {
      auto* m = static_cast<OvkBtScPrim8002*>(msg);
      if (on) AnnounceAddr(0x8038, m->addr);
      SetDeviceState(inst, m->addr, 0, ~kBonded, true);
      return;
    }
    case 0x8005: {
      auto* r = NewMsg<OvkBtScPrim0006>(0x0006);
      r->value = 1;
      r->addr = static_cast<OvkBtScPrim8002*>(msg)->addr;
      OvkBtScPut(r);
      return;
    }
    case 0x8006: {
      auto* m = static_cast<OvkBtScPrim8006*>(msg);
      if (on) {
        if (m->result != 0) {
          AnnounceBondFailed(inst, m->addr);
        } else {
          SetBonded(inst, m->addr);
          AnnounceAddr(0x8037, m->addr);
          static const uint32_t kDelays[4] = {2000000, 2500000, 3000000, 3500000};
          ScheduleInfoSearch(inst, m->addr, kDelays[OvkRandomNext(inst->random) & 3]);
        }
      }
      OvkBtScPrim0019Send(0);
      ClearPairing(inst, m->addr);
      return;
    }
    case 0x800B:
    case 0x800C: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      bool entry = type == 0x800B;
      PairingRequest(inst, m, entry ? kPasskey : kNotification);
      StopChannelSearch(inst, m->addr);
      Announce8040(m->addr, Mitm(m->ioCapability, m->authRequirements), entry ? 0 : 2,
                   entry ? 0 : m->value);
      return;
    }
    case 0x800D:
    case 0x800E: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      bool comparison = type == 0x800D;
      DeviceEntry* before = Find(inst, m->addr);
      bool existed = before != nullptr;
      uint8_t flag = existed ? (uint8_t)((before->kind >> 5) & 1) : 0;
      uint16_t answer = comparison ? 0x0011 : 0x0012;
      auto autoAnswer = [&] {
        ScDecision(answer, m->addr, existed ? 1 : 0, existed ? flag : m->addressType);
      };
      if (comparison) inst->securityValue = 0;
      PairingRequest(inst, m, comparison ? kComparison : kConsent);
      if (!comparison && m->autoAccept) {
        autoAnswer();
        return;
      }
      StopChannelSearch(inst, m->addr);
      if (AutoAcceptable(inst, m))
        autoAnswer();
      else
        Announce8040(m->addr, Mitm(m->ioCapability, m->authRequirements), comparison ? 1 : 3,
                     comparison ? m->value : 0);
      return;
    }
    case 0x8010: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      PairingRequest(inst, m, kConsent);
      StopChannelSearch(inst, m->addr);
      Announce8040(m->addr, Mitm(m->ioCapability, m->authRequirements), 4, 0);
      return;
    }
    case 0x8018: {
      auto* m = static_cast<OvkBtScPrim8001*>(msg);
      if ((m->supplier == 0x0000 || m->supplier == 0x0021) && on && m->result == 0) {
        SetBonded(inst, m->addr);
        AnnounceAddr(0x8037, m->addr);
      } else {
        AnnounceBondFailed(inst, m->addr);
      }
      ClearPairing(inst, m->addr);
      return;
    }
    case 0x801A:
      inst->securityValue = static_cast<OvkBtScPrim801a*>(msg)->value;
      return;
    default:
      return;
  }
}

bool IsScEvent(uint16_t type) {
  switch (type) {
    case 0x8000: case 0x8002: case 0x8005: case 0x8006: case 0x800B: case 0x800C:
    case 0x800D: case 0x800E: case 0x8010: case 0x8018: case 0x801A:
      return true;
    default:
      return false;
  }
}

int AddrOfCm8402(const void* m, OvkBdAddr* out) {
  *out = static_cast<const OvkBtCmPrim8402*>(m)->addr;
  return 1;
}
void WaitFor(PendingOp* op, uint16_t primClass, uint16_t type, Continuation cont, MatchFn match,
             const OvkBdAddr& a) {
  Wait(op, primClass, type, cont);
  op->match = match;
  op->matchAddr = a;
}

void LinkDropped(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  AnswerU8(op, 0x8012, Kit<OvkBtCmPrim8500>(op)->result == 0);
  op->state = 2;
}
void DropLink(Instance* inst, PendingOp* op, const OvkBdAddr& a) {
  Wait(op, OVK_BT_CM_PRIM, 0x871B, LinkDropped);
  OvkBtCmPrim0043Send(inst->queue, &a);
}

void Disconnect(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8012, 0);
    op->state = 2;
    return;
  }
  DropLink(inst, op, Req<DeviceServiceMsg0007>(op)->addr);
}

uint32_t BondCode(uint16_t result, uint16_t supplier) {
  if (supplier == 0x0021) return result == 0 ? 0 : result == 1 ? 1 : 4;
  if (supplier == 0x0000) {
    if (result == 0x05) return 1;
    if (result == 0x18 || result == 0x22) return 2;
  }
  return 4;
}

void BondDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* k = Kit<OvkBtScPrim8001>(op);
  OvkBdAddr a = Req<DeviceServiceMsg0013>(op)->addr;
  op->state = 2;
  inst->localBonding = 0;
  if (inst->state != 1) return;
  uint32_t code = BondCode(k->result, k->supplier);
  auto* m = NewMsg<DeviceServiceMsg8026>(0x8039);
  m->addr = a;
  m->a = code;
  Answer(op, m);
  if (code == 0) {
    SetBonded(inst, a);
    OvkThreadSleep(5);
    AnnounceAddr(0x8037, a);
    ScheduleInfoSearch(inst, a, 0);
  }
  OvkBtScPrim0019Send(0);
  ClearPairing(inst, a);
}

void Bond(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* r = Req<DeviceServiceMsg0013>(op);
  DeviceEntry* d = Find(inst, r->addr);
  uint32_t refusal = 0;
  if (inst->state != 1)
    refusal = 1;
  else if (inst->discovering)
    refusal = 5;
  else if (d && KindValue(d->kind) == 1)
    refusal = 8;
  if (refusal) {
    auto* m = NewMsg<DeviceServiceMsg8026>(0x8039);
    m->addr = r->addr;
    m->a = refusal;
    Answer(op, m);
    op->state = 2;
    return;
  }
  Wait(op, OVK_BT_SC_PRIM, 0x8001, BondDone);
  if (r->b) OvkBtScPrim0019Send(2);
  UpdateDevice(inst, r->addr, 0, 127, true, 0);
  SetDeviceState(inst, r->addr, 0, ~0x3Fu, true);
  inst->localBonding = 1;
  auto* m = NewMsg<OvkBtScPrim0001>(0x0001);
  m->queue = inst->queue;
  m->addr = r->addr;
  OvkBtScPut(m);
}

void CancelBond(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8014, 0);
    op->state = 2;
    return;
  }
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = StateOf(inst, a);
  uint8_t flag = SecurityFlag(inst, a);
  if (s & kPin)
    ScPin(a, 0, 0, nullptr, flag);
  else if (s & kPasskey)
    ScPasskey(a, 0, 0, flag);
  else if (s & kComparison)
    ScDecision(0x0011, a, 0, flag);
  else if (s & kNotification)
    ScDecision(0x0010, a, 0, flag);
  else if (!(s & kConsent))
    ScQueueAddr(0x000C, inst->queue, a, flag);
  else
    ScDecision(0x0012, a, 0, flag);
  AnswerU8(op, 0x8014, 1);
  DropLink(inst, op, a);
}

void RemoveBond(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8015, 0);
    return;
  }
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  ScQueueAddr(0x0002, inst->queue, a, SecurityFlag(inst, a));
  AnswerU8(op, 0x8015, 1);
}

void SetPin(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0027>(op);
  uint32_t s = inst->state == 1 ? StateOf(inst, r->addr) : 0;
  uint8_t flag = SecurityFlag(inst, r->addr);
  if (s & kPin) {
    ScPin(r->addr, 1, r->len, r->pin, flag);
    AnswerU8(op, 0x8027, 1);
  } else if ((s & kPasskey) && r->len > 0) {
    uint32_t passkey = 0;
    for (uint8_t i = 0; i < r->len && r->pin; i++)
      if (r->pin[i] >= '0' && r->pin[i] <= '9') passkey = passkey * 10 + (uint32_t)(r->pin[i] - '0');
    // The passkey is a secret: its length only.
    LOGI("passkey answer of %u characters", r->len);
    ScPasskey(r->addr, 1, passkey, flag);
    AnswerU8(op, 0x8027, 1);
  } else if (s & kPasskey) {
    ScPasskey(r->addr, 0, 0, flag);
    AnswerU8(op, 0x8027, 0);
  } else {
    AnswerU8(op, 0x8027, 0);
  }
}

void Reject(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = inst->state == 1 ? StateOf(inst, a) : 0;
  uint8_t flag = SecurityFlag(inst, a);
  if (s & kPin)
    ScPin(a, 0, 0, nullptr, flag);
  else if (s & kPasskey)
    ScPasskey(a, 0, 0, flag);
  AnswerU8(op, 0x8028, (s & (kPin | kPasskey)) ? 1 : 0);
}

void ConfirmPairing(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = inst->state == 1 ? StateOf(inst, a) : 0;
  uint16_t answer = s & kComparison ? 0x0011 : s & kNotification ? 0x0010 : s & kConsent ? 0x0012 : 0;
  if (answer) ScDecision(answer, a, 1, SecurityFlag(inst, a));
  AnswerU8(op, 0x8029, answer ? 1 : 0);
}

void SetAuthorisation(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0033>(op);
  SecurityDbEntry row;
  if (!SecDbReadDevice(&r->addr, &row)) {
    AnswerU8(op, 0x8047, 0);
    return;
  }
  if (row.authorised != r->a) {
    auto* m = NewMsg<OvkBtScPrim0009>(0x0009);
    m->addr = r->addr;
    m->authorised = r->a;
    OvkBtScPut(m);
  }
  AnswerU8(op, 0x8047, 1);
}

void ReadAuthorisation(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  SecurityDbEntry row;
  auto* m = NewMsg<DeviceServiceMsg8048>(0x8048);
  m->a = 1;
  if (SecDbReadDevice(&Req<DeviceServiceMsg0007>(op)->addr, &row)) m->b = row.authorised;
  Answer(op, m);
}

void LocalOobDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* k = Kit<OvkBtScPrim800f>(op);
  auto* m = NewMsg<DeviceServiceMsg8049>(0x8049);
  m->addr = k->addr;
  m->len1 = k->hashLength < 16 ? k->hashLength : 16;
  m->len2 = k->randomizerLength < 16 ? k->randomizerLength : 16;
  if (m->len1) m->data1 = static_cast<uint8_t*>(OvkMemDup(k->hash, m->len1));
  if (m->len2) m->data2 = static_cast<uint8_t*>(OvkMemDup(k->randomizer, m->len2));
  m->a = k->result == 0 && k->supplier == 0x0021;
  Answer(op, m);
  OvkBtScPrim0019Send(2);
  op->state = 2;
}

void ReadLocalOob(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  Wait(op, OVK_BT_SC_PRIM, 0x800F, LocalOobDone);
  auto* m = NewMsg<OvkBtScPrim0015>(0x0015);
  m->queue = inst->queue;
  OvkBtScPut(m);
}

// No requester field: the answer goes to the service's Android queue.
void RemoteOob(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0037>(op);
  auto* m = NewMsg<DeviceServiceMsg8002>(0x804A);
  if (inst->state == 1) {
    auto* d = NewMsg<OvkBtScPrim0016>(0x0016);
    d->addr = r->addr;
    memcpy(d->hash, r->bytes1, 16);
    memcpy(d->randomizer, r->bytes2, 16);
    OvkBtScPut(d);
    ScDecision(0x001A, r->addr, 1, SecurityFlag(inst, r->addr));
    m->result = 1;
  }
  Announce(m);
}

// Called for every connection loss before the device list sees it.
uint32_t LossReason(Instance* inst, const OvkBdAddr& a) {
  if (inst->securityValue != 1) return 0;
  SecurityDbEntry row;
  if (SecDbReadDevice(&a, &row)) return 0;
  inst->securityValue = 0;
  return 19;
}

// ---- local and remote information ----------------------------------------------------
const char* VersionText(uint32_t v) {
  static const char* const kTexts[6] = {"Bluetooth 1.0b",      "Bluetooth 1.1",
                                        "Bluetooth 1.2",       "Bluetooth 2.0 + EDR",
                                        "Bluetooth 2.1 + EDR", "Bluetooth 3.0 + HS"};
  return v < 6 ? kTexts[v] : nullptr;
}

void AnswerText(PendingOp* op, uint16_t type, uint8_t ok, char* text /* taken */) {
  auto* m = NewMsg<DeviceServiceMsg8005>(type);
  m->a = ok;
  m->text = text;
  Answer(op, m);
}

void LocalAddress(Instance* inst, uint32_t) {
  auto* m = NewMsg<DeviceServiceMsg8004>(0x8004);
  m->addr = inst->localAddr;
  Answer(inst->current, m);
  inst->current->state = 2;
}

void LocalNameDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  auto* k = Kit<OvkBtCmPrim8603>(op);
  k->name[OVK_BT_NAME_MAX - 1] = 0;
  AnswerText(op, 0x8005, 1, OvkStrDup(k->name));
  op->state = 2;
}

void LocalName(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  Wait(op, OVK_BT_CM_PRIM, 0x8603, LocalNameDone);
  OvkBtCmPut(OvkBtCmPrim0015New(inst->queue));
}

void SetLocalNameDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  bool ok = Kit<OvkBtCmPrim8500>(op)->result == 0;
  AnswerU8(op, 0x8006, ok);
  if (!ok) return;
  const char* name = Req<DeviceServiceMsg0006>(op)->name;
  OvkThreadSleep(5);
  auto* m = NewMsg<DeviceServiceMsg802c>(0x802C);
  m->name = OvkStrDup(name ? name : "");
  Announce(m);
  SecDbWriteStorageString("/bluetooth/ads/localname", name ? name : "");
}

void SetLocalName(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  Wait(op, OVK_BT_CM_PRIM, 0x8500, SetLocalNameDone);
  OvkBtCmPut(OvkBtCmPrim0000New(inst->queue, Req<DeviceServiceMsg0006>(op)->name));
}

void RemoteNameDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* k = Kit<OvkBtCmPrim8402>(op);
  if (k->result != 0) {
    AnnounceAddr(0x8033, k->addr);
    return;
  }
  k->name[OVK_BT_NAME_MAX - 1] = 0;
  UpdateDevice(inst, k->addr, 0, 127, false, 0);
  SetDeviceState(inst, k->addr, kTemporary, ~0u, false);
  SetName(inst, k->addr, k->name, false);
  auto* m = NewMsg<DeviceServiceMsg8032>(0x8032);
  m->addr = k->addr;
  m->text = OvkStrDup(k->name);
  Announce(m);
}

void RemoteName(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  if (inst->state != 1) {
    AnswerText(op, 0x8007, 0, nullptr);
    op->state = 2;
    return;
  }
  DeviceEntry* d = Find(inst, a);
  if (d && d->name) {
    AnswerText(op, 0x8007, 1, OvkStrDup(d->name));
    op->state = 2;
    return;
  }
  AnswerText(op, 0x8007, 1, nullptr);
  WaitFor(op, OVK_BT_CM_PRIM, 0x8402, RemoteNameDone, AddrOfCm8402, a);
  OvkBtCmPrim0001Send(inst->queue, &a);
}

void LocalVersionDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  const char* t = VersionText(Kit<OvkBtCmPrim8509>(op)->hciVersion);
  AnswerText(op, 0x8018, 1, OvkStrDup(t));
  op->state = 2;
}

void LocalVersion(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerText(op, 0x8018, 0, nullptr);
    op->state = 2;
    return;
  }
  Wait(op, OVK_BT_CM_PRIM, 0x8509, LocalVersionDone);
  OvkBtCmPrim0027Send(inst->queue);
}

void LocalCompany(Instance* inst, uint32_t) {
  AnswerText(inst->current, 0x801A, 1, OvkAndroidDeviceServiceCompanyName(10));
  inst->current->state = 2;
}
void LocalMaker(Instance* inst, uint32_t) {
  AnswerText(inst->current, 0x801B, 1, OvkAndroidDeviceServiceManufacturerByAddress(&inst->localAddr));
  inst->current->state = 2;
}
void RemoteMaker(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  AnswerText(op, 0x801F, 1,
             OvkAndroidDeviceServiceManufacturerByAddress(&Req<DeviceServiceMsg0007>(op)->addr));
  op->state = 2;
}

void RemoteVersionDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* k = Kit<OvkBtCmPrim870a>(op);
  bool good = k->result == 0 && k->supplier == 0x000C;
  uint16_t type = 0x8000 | Req<DeviceServiceMsg0007>(op)->type;
  if (type == 0x801C) {
    const char* t = good ? VersionText(k->lmpVersion) : nullptr;
    AnswerText(op, type, 1, OvkStrDup(t ? t : "NA"));
  } else if (!good) {
    AnswerText(op, type, 0, nullptr);
  } else if (type == 0x801D) {
    char text[16];
    if (k->manufacturer == 10)
      snprintf(text, sizeof text, "Build %d", k->subVersion);
    else if (k->manufacturer == 15)
      snprintf(text, sizeof text, "%d.%d / %d", k->lmpVersion, k->subVersion >> 8,
               k->subVersion & 0xFF);
    else
      snprintf(text, sizeof text, "0x%02x", k->subVersion);
    AnswerText(op, type, 1, OvkStrDup(text));
  } else {
    char* name = OvkAndroidDeviceServiceCompanyName(k->manufacturer);
    AnswerText(op, type, name ? 1 : 0, name);
  }
}

void RemoteVersion(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerText(op, 0x8000 | Req<DeviceServiceMsg0007>(op)->type, 0, nullptr);
    op->state = 2;
    return;
  }
  Wait(op, OVK_BT_CM_PRIM, 0x870A, RemoteVersionDone);
  OvkBtCmPrim022cSend(inst->queue, &Req<DeviceServiceMsg0007>(op)->addr);
}

// ---- service channels ----------------------------------------------------------------

// Server channel in one attribute value; the walk stays inside the value.
bool ChannelOfValue(const uint8_t* value, uint16_t length, uint32_t* channel) {
  if (!value || length < 12) return false;
  uint16_t declared = (uint16_t)(value[0] | value[1] << 8);
  if (declared < 10 || 2u + declared > length) return false;
  const uint8_t* data = value + 12;
  uint32_t span = declared - 10u, at = 0;
  uint8_t t;
  uint32_t v;
  if (!OvkBtSdpElementScan(data, span, &at, &t, &v)) return false;
  bool afterRfcomm = false;
  while (OvkBtSdpElementScan(data, span, &at, &t, &v)) {
    if (afterRfcomm) {
      *channel = v;
      return true;
    }
    afterRfcomm = t == OVK_SDP_UUID && v == 0x0003;
  }
  return false;
}

void SdpResult(void* instance, OvkBtSdpResultList* list, const OvkBdAddr* addr, uint16_t result,
               uint16_t supplier) {
  auto* inst = static_cast<Instance*>(instance);
  bool found = false;
  uint32_t channel = kNotFound;
  if (supplier == 0x000C && result == 0 && list) {
    uint16_t n = OvkBtSdpResultCount(list);
    for (uint16_t i = 0; i < n && !found; i++) {
      uint16_t status;
      const uint8_t* value;
      uint16_t length;
      if (!OvkBtSdpResultEntryRead(list, i, &status) || status != 0) continue;
      if (!OvkBtSdpResultValueRead(list, i, &value, &length)) continue;
      found = ChannelOfValue(value, length, &channel);
    }
  }
  OvkBtSdpResultFree(list);
  OvkBdAddr a = addr ? *addr : OvkBdAddr{};
  if (inst->channelRequest) a = static_cast<DeviceServiceMsg0026*>(inst->channelRequest)->addr;
  ServiceMessageFree(DEVICE_SERVICE_PRIM, inst->channelRequest);
  inst->channelRequest = nullptr;
  if (inst->channelRequester != kNone) AnswerChannel(inst->channelRequester, a, found ? channel : kNotFound);
  inst->channelRequester = kNone;
}

void ServiceChannel(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0026>(op);
  // One answer per request: a search still running is ended first.
  if (inst->channelRequest)
    StopChannelSearch(inst, static_cast<DeviceServiceMsg0026*>(inst->channelRequest)->addr);
  if (inst->state != 1) {
    AnswerChannel(r->queue, r->addr, kNotFound);
    return;
  }
  inst->channelRequester = r->queue;
  SearchBlock& b = inst->block;
  if (b.step == 3 && Same(b.addr, r->addr) && memcmp(b.uuid, r->bytes, 16) == 0) {
    AnswerChannel(inst->channelRequester, r->addr, b.channel);
    inst->channelRequester = kNone;
    b = SearchBlock{};
    return;
  }
  if (StateOf(inst, r->addr) & kRequestBits) {
    AnswerChannel(inst->channelRequester, r->addr, kNotFound);
    inst->channelRequester = kNone;
    return;
  }
  inst->channelRequest = r;
  op->request = nullptr;  // kept until the search ends
  OvkBtSdpList* list = OvkBtSdpListAppend(nullptr, r->bytes);
  OvkBtUtilSearchStart(inst, inst->search, OvkBtSdpBlockBuild(list, 4), &r->addr);
}

void RecordSearch(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg002c>(op);
  if (inst->state != 1) {
    AnswerU8(op, 0x8041, 0);
    return;
  }
  SecurityDbEntry row;
  DeviceEntry* d = Find(inst, r->addr);
  bool hasRow = SecDbReadDevice(&r->addr, &row) != 0;
  if ((hasRow && row.leKeyValid) || (!hasRow && d && KindValue(d->kind) == 1)) {
    AnswerU8(op, 0x8041, 0);
    return;
  }
  AnswerU8(op, 0x8041, 1);
  SearchBlock& b = inst->block;
  if (r->a) {
    memcpy(b.uuid, r->bytes, 16);
    b.addr = r->addr;
    b.step = 1;
    OvkBtCmPut(OvkBtCmPrim0117New(inst->queue, &r->addr, b.uuid, 1));
  } else {
    b.step = 0;
    ScheduleInfoSearch(inst, r->addr, 0);
  }
}

// Connection-manager events of the record search; true when taken here.
bool RecordSearchEvent(Instance* inst, uint16_t type, void* msg) {
  SearchBlock& b = inst->block;
  if (type != 0x8702 && type != 0x8101 && type != 0x8104 && type != 0x8105) return false;
  if (b.step == 2) {
    auto* m = NewMsg<DeviceServiceMsg8046>(0x8046);
    m->addr = static_cast<OvkBtCmPrim8101*>(msg)->addr;
    memcpy(m->bytes, b.uuid, 16);
    Announce(m);
    b.step = 3;
    return true;
  }
  if (b.step != 1) return false;
  switch (type) {
    case 0x8702: {
      auto* m = static_cast<OvkBtCmPrim8702*>(msg);
      if (m->count && m->handles) b.handle = m->handles[0];
      memcpy(b.uuid, m->uuid, 16);
      break;
    }
    case 0x8101:
      OvkBtCmPrim0211Send(b.handle, 4, 0, 100);
      break;
    case 0x8104: {
      auto* m = static_cast<OvkBtCmPrim8104*>(msg);
      if (m->result == 0) {
        b.channel = OvkBtSdpGetServerChannel(m->data ? m->length : 0, m->data);
        b.step = 2;
      } else {
        b.channel = 255;
      }
      OvkBtCmPrim0212Send(inst->queue);
      break;
    }
    case 0x8105:
      b = SearchBlock{};
      break;
  }
  return true;
}

// ---- vendor and test commands ----------------------------------------------------------
void VendorCommand(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  uint16_t type = *static_cast<uint16_t*>(op->request);
  if (type == 0x002F || type == 0x0030) {
    auto* r = Req<DeviceServiceMsg002f>(op);
    uint8_t* bytes = r->data;
    r->data = nullptr;  // the kit operation takes the bytes
    if (type == 0x002F)
      OvkQvctlPsGetReqSend(inst->queue, r->key, r->store, r->len, bytes);
    else
      OvkQvctlPsSetReqSend(inst->queue, r->key, r->store, r->len, bytes);
    return;
  }
  auto* r = Req<DeviceServiceMsg0031>(op);
  if (type == 0x0031) {
    OvkQvctlGetReqSend(inst->queue, r->variable, r->w2, r->w3, r->len);
    return;
  }
  uint8_t* bytes = r->data;
  r->data = nullptr;
  OvkQvctlSetReqSend(inst->queue, r->variable, r->w2, r->w3, r->len, bytes);
}

void VendorConfirm(void* msg) {
  auto* k = static_cast<OvkQvctlPrim8000*>(msg);
  auto* m = NewMsg<DeviceServiceMsg8045>(0x8045);
  m->a = k->type;
  m->b = k->result;
  m->c = k->varId;
  m->d = k->sequence;
  m->e = k->count;
  uint32_t bytes = k->words ? (uint32_t)k->count * 2u : 0;
  if (bytes > 0xFFFF) bytes = 0xFFFE;
  m->len = (uint16_t)bytes;
  m->data = reinterpret_cast<uint8_t*>(k->words);  // taken over
  k->words = nullptr;
  Put(0x400E, m);
}

uint8_t Good(uint16_t result, uint16_t supplier) { return result == 0 && supplier == 0x000C; }

void TestModeDone(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  op->state = 2;
  uint16_t type = op->kitMessage ? *static_cast<uint16_t*>(op->kitMessage) : 0;
  if (type == 0x874B) {
    auto* k = Kit<OvkBtCmPrim874b>(op);
    auto* m = NewMsg<DeviceServiceMsg804e>(0x804E);
    if (Good(k->result, k->supplier)) {
      m->a = k->value;
      m->b = 1;
    }
    Answer(op, m);
    return;
  }
  auto* k = Kit<OvkBtCmPrim8700>(op);
  uint16_t answer = type == 0x8749 ? 0x804C : type == 0x874A ? 0x804D : 0x802A;
  AnswerU8(op, answer, Good(k->result, k->supplier));
}

void TestCommand(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  switch (*static_cast<uint16_t*>(op->request)) {
    case 0x0038:
      Wait(op, OVK_BT_CM_PRIM, 0x8749, TestModeDone);
      OvkBtCmPrim023dSend(inst->queue, Req<DeviceServiceMsg0011>(op)->a);
      break;
    case 0x0039: {
      auto* r = Req<DeviceServiceMsg0039>(op);
      Wait(op, OVK_BT_CM_PRIM, 0x874A, TestModeDone);
      OvkBtCmPrim023eSend(inst->queue, r->a, r->b, r->c);
      break;
    }
    case 0x003A:
      Wait(op, OVK_BT_CM_PRIM, 0x874B, TestModeDone);
      OvkBtCmPrim023fSend(inst->queue);
      break;
    default:  // 0x002B
      Wait(op, OVK_BT_CM_PRIM, 0x8700, TestModeDone);
      OvkBtCmPrim0016Send(inst->queue);
      break;
  }
}

// ---- other rows ----------------------------------------------------------------------------
void Unsupported(Instance* inst, uint32_t) {
  PendingOp* op = inst->current;
  uint16_t type = 0x8000 | *static_cast<uint16_t*>(op->request);
  if (type >= 0x8020) {
    auto* m = NewMsg<DeviceServiceMsg8005>(type);
    Answer(op, m);
  } else {
    AnswerU8(op, type, 0);
  }
  op->state = 2;
}

void NoAnswer(Instance* inst, uint32_t) { inst->current->state = 2; }

const Continuation kHandlers[0x3B] = {
    SwitchOn, SwitchOff, StateQuery, StoredDevices,                 // 0x00
    LocalAddress, LocalName, SetLocalName, RemoteName,              // 0x04
    StartDiscoveryReq, CancelDiscovery, Unsupported, Unsupported,   // 0x08
    Unsupported, SetTimeout, ReadTimeout, ConnectionState,          // 0x0C
    ReadScanMode, SetScanMode, Disconnect, Bond,                    // 0x10
    CancelBond, RemoveBond, ConnectedDevices, AllOnesDevices,       // 0x14
    LocalVersion, NoAnswer, LocalCompany, LocalMaker,               // 0x18
    RemoteVersion, RemoteVersion, RemoteVersion, RemoteMaker,       // 0x1C
    Unsupported, Unsupported, ClassOfDevice, NoAnswer,              // 0x20
    NoAnswer, NoAnswer, ServiceChannel, SetPin,                     // 0x24
    Reject, NoAnswer, ConfirmPairing, TestCommand,                  // 0x28
    RecordSearch, AddEntry, RemoveEntry, VendorCommand,             // 0x2C
    VendorCommand, VendorCommand, VendorCommand, SetAuthorisation,  // 0x30
    ReadAuthorisation, DiscoveryWithParameters, ReadLocalOob, RemoteOob,  // 0x34
    TestCommand, TestCommand, TestCommand,                          // 0x38
};

// Requests whose second word is not the requester queue.
bool HasRequester(uint16_t type) { return type != 0x29 && type != 0x37 && (type < 0x2F || type > 0x32); }

void StartRequest(Instance* inst, void* request) {
  uint16_t type = *static_cast<uint16_t*>(request);
  if (HasRequester(type)) {
    uint16_t requester = static_cast<uint16_t*>(request)[1];
    if (!ServiceQueueOfClient(requester)) {
      LOGE("request 0x%04x refused: requester queue 0x%04x belongs to no client", type, requester);
      return;  // Handle frees it
    }
  }
  auto* op = new PendingOp;
  op->inst = inst;
  op->request = request;
  op->cont = kHandlers[*static_cast<uint16_t*>(request)];
  inst->pending.push_back(op);
  inst->current = op;
  inst->message = nullptr;
  op->cont(inst, 0);
  if (inst->current && inst->current->state == 2) Release(inst, inst->current);
  inst->current = nullptr;
}

// ---- kit events ----------------------------------------------------------------------------
void SearchResult(Instance* inst, OvkBtSdPrim8001* m) {
  if (inst->state != 1) return;
  char* name = OvkBtSdGetNameFromInfo(m->info, m->infoLength);
  UpdateDevice(inst, m->addr, m->classOfDevice, m->rssi, true, m->kind);
  SetDeviceState(inst, m->addr, kTemporary | kFound, ~0u, true);
  SetName(inst, m->addr, name, true);
  OvkMemFree(name);
}

void SearchEnd(Instance* inst, OvkBtSdPrim8002* m) {
  inst->paramSearch = 0;
  if (inst->state == 1) Announce(NewMsg<DeviceServiceMsg802d>(0x802E));
  if (m->result != 5) PurgeTemporaryDevices(inst);
  inst->discovering = 0;
}

void InfoResult(Instance* inst, OvkBtSdPrim8003* m) {
  DeviceEntry* d = Find(inst, m->addr);
  uint32_t count = 0;
  if (d) {
    count = d->count;
    d->count = 0;
    d->state &= ~kInfoPending;
  }
  if (inst->state != 1) return;
  if (m->result == 0 && m->supplier == 0x000F) {
    uint32_t n;
    uint32_t* values;
    if (OvkBtSdInfoDecode(m->info, m->infoLength, &n, &values)) {
      auto* a = NewMsg<DeviceServiceMsg8042>(0x8042);
      a->addr = m->addr;
      a->count = n;
      a->values = values;
      Announce(a);
      return;
    }
    LOGE("service information block of %u bytes refused: an entry runs past it",
         m->infoLength);
  }
  if (d && count <= 3) {
    d->count = count;
    static const uint32_t kDelays[4] = {2000000, 2500000, 3000000, 3500000};
    ScheduleInfoSearch(inst, m->addr, kDelays[OvkRandomNext(inst->random) & 3]);
  }
}

// True when the message was one of the events handled here.
bool CmEvent(Instance* inst, uint16_t type, void* msg) {
  switch (type) {
    case 0x8721: {
      auto* m = static_cast<OvkBtCmPrim8721*>(msg);
      if (m->result == 0) {
        UpdateDevice(inst, m->addr, m->classOfDevice, 127, true, m->addressFlag == 1 ? 0x30 : 0x10);
        SetDeviceState(inst, m->addr, kTemporary | kConnected, ~0u, true);
      }
      return true;
    }
    case 0x8722: {
      auto* m = static_cast<OvkBtCmPrim8722*>(msg);
      SetDeviceState(inst, m->addr, LossReason(inst, m->addr) == 19 ? kReason19 : 0, ~kConnected,
                     true);
      if (DeviceEntry* d = Find(inst, m->addr)) d->state &= ~kInfoPending;
      return true;
    }
    case 0x8742: {
      auto* m = static_cast<OvkBtCmPrim8742*>(msg);
      UpdateDevice(inst, m->addr, 0, 127, true, m->addressFlag == 1 ? 0x20 : 0);
      return true;
    }
    case 0x871D:
      return true;
    case 0x8727: {
      OvkBtCmPut(OvkBtCmPrim0017New(1, 1));
      int r = property_set("OvkMeridal.stack.ready", "yes");
      LOGI("OvkMeridal.stack.ready yes: %d", r);
      return true;
    }
    default:
      return false;
  }
}

void ControlMessage(Instance* inst, void* msg) {
  uint16_t type = *static_cast<uint16_t*>(msg);
  if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) {
    if (inst->discovering) CancelSearch(inst);
    if (StopDiscoverableTimeout(inst)) {
      inst->scanMode &= ~2u;
      AnnounceScanMode(inst);
    }
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(inst->queue));
  } else if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    if (inst->state == 0) Announce(NewMsg<DeviceServiceMsg802d>(0x803F));
  }
}

void Handle(Instance* inst, uint16_t primClass, void* msg) {
  inst->msgClass = primClass;
  inst->message = msg;
  uint16_t type = *static_cast<uint16_t*>(msg);
  switch (primClass) {
    case DEVICE_SERVICE_PRIM:
      if (type < 0x3B) StartRequest(inst, msg);
      break;
    case kAvCtrlPrim:
      if (type == 0x805C) StartDiscovery(inst, static_cast<AvCtrl8001*>(msg)->value);
      break;
    case OVK_ANDROID_CONTROL_PRIM:
      if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND ||
          type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
        ControlMessage(inst, msg);
      else if (type != OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
        inst->message = nullptr;
        MatchKitMessage(inst, primClass, msg);
      }
      break;
    case OVK_BT_CM_PRIM:
      if (RecordSearchEvent(inst, type, msg)) break;
      if (CmEvent(inst, type, msg)) break;
      if (OvkBtUtilIsSearchMessage(primClass, msg)) {
        if (OvkBtUtilSearchHandleMessage(inst, inst->search, primClass, msg))
          inst->message = nullptr;
        break;
      }
      inst->message = nullptr;
      MatchKitMessage(inst, primClass, msg);
      break;
    case OVK_BT_SD_PRIM:
      if (type == 0x8001 || type == 0x800B)
        SearchResult(inst, static_cast<OvkBtSdPrim8001*>(msg));
      else if (type == 0x8002)
        SearchEnd(inst, static_cast<OvkBtSdPrim8002*>(msg));
      else if (type == 0x8003)
        InfoResult(inst, static_cast<OvkBtSdPrim8003*>(msg));
      else {
        inst->message = nullptr;
        MatchKitMessage(inst, primClass, msg);
      }
      break;
    case OVK_BT_SC_PRIM:
      if (IsScEvent(type)) {
        ScEvent(inst, type, msg);
        break;
      }
      inst->message = nullptr;
      MatchKitMessage(inst, primClass, msg);
      break;
    case OVK_QVCTL_PRIM:
      if (type == 0x8000) VendorConfirm(msg);
      break;
    default:
      break;
  }
  if (inst->message) {
    if (primClass == DEVICE_SERVICE_PRIM || primClass == OVK_ANDROID_CONTROL_PRIM ||
        primClass == kAvCtrlPrim)
      ServiceMessageFree(primClass, inst->message);
    else
      FreeKit(primClass, inst->message);
    inst->message = nullptr;
  }
}

void FreeAll(Instance* inst) {
  for (auto& x : inst->infoTimers) {
    OvkSchedTimerCancel(x.first, nullptr, nullptr);
    OvkMemFree(x.second);
  }
  inst->infoTimers.clear();
  while (!inst->pending.empty()) {
    PendingOp* op = inst->pending.front();
    if (op->timer != kNoTimer) OvkSchedTimerCancel(op->timer, nullptr, nullptr);
    Release(inst, op);
  }
  MaskDevices(inst, 0, ~0u);
  for (auto& d : inst->devices) OvkMemFree(d.name);
  inst->devices.clear();
  ServiceMessageFree(DEVICE_SERVICE_PRIM, inst->channelRequest);
  inst->channelRequest = nullptr;
  OvkBtUtilSearchDestroy(inst->search);
  OvkRandomDestroy(inst->random);
  delete inst;
}

}  // namespace

// ---- open to tests ----------------------------------------------------------------------
Instance* NewBareInstance() {
  auto* inst = new Instance;
  inst->random = OvkRandomCreate();
  return inst;
}
void FreeBareInstance(Instance* inst) { FreeAll(inst); }
void SetOn(Instance* inst, bool on) { inst->state = on ? 1 : 0; }
PendingOp* AddWaiting(Instance* inst, uint16_t primClass, uint16_t type, Continuation cont,
                      MatchFn match, const OvkBdAddr* addr) {
  auto* op = new PendingOp;
  op->inst = inst;
  op->match = match;
  if (addr) op->matchAddr = *addr;
  Wait(op, primClass, type, cont);
  inst->pending.push_back(op);
  return op;
}
size_t PendingCount(Instance* inst) { return inst->pending.size(); }
PendingOp* Current(Instance* inst) { return inst->current; }
void* KitMessageOf(PendingOp* op) { return op->kitMessage; }
void Complete(PendingOp* op) { op->state = 2; }
size_t DeviceCount(Instance* inst) { return inst->devices.size(); }
void HandleMessage(Instance* inst, uint16_t primClass, void* message) {
  Handle(inst, primClass, message);
}
bool SdpChannelOfValue(const uint8_t* value, uint16_t length, uint32_t* channel) {
  return ChannelOfValue(value, length, channel);
}

void MatchKitMessage(Instance* inst, uint16_t primClass, void* message) {
  uint16_t type = *static_cast<uint16_t*>(message);
  for (PendingOp* op : inst->pending) {
    if (op->expClass != primClass || op->expType != type) continue;
    if (op->match) {
      OvkBdAddr a{};
      // Another record may be waiting for this address: keep walking.
      if (!op->match(message, &a) || !Same(a, op->matchAddr)) continue;
    }
    op->kitMessage = message;
    op->kitClass = primClass;
    op->expClass = op->expType = kNone;
    inst->current = op;
    op->cont(inst, op->state);
    if (op->state == 2) Release(inst, op);
    inst->current = nullptr;
    return;
  }
  FreeKit(primClass, message);
}

void UpdateDevice(Instance* inst, const OvkBdAddr& a, uint32_t cod, int8_t rssi, bool announce,
                  uint32_t kind) {
  DeviceEntry* d = Find(inst, a);
  if (!d) {
    DeviceEntry& n = Append(inst, a);
    n.cod = cod;
    n.rssi = rssi;
    n.kind = kind;
    return;
  }
  if (rssi != 127) d->rssi = rssi;
  if (cod && cod != d->cod) {
    d->cod = cod;
    if (announce) {
      auto* m = NewMsg<DeviceServiceMsg8026>(0x8031);
      m->addr = a;
      m->a = cod;
      Announce(m);
      d->shown = true;
    }
  }
}

void SetDeviceState(Instance* inst, const OvkBdAddr& a, uint32_t set, uint32_t keep,
                    bool announce) {
  // 0x1000 only tells that the link went with reason 19; it is never kept,
  // or an entry that had no link would stay with it as its only bit.
  bool reason19 = set == kReason19;
  if (reason19) set = 0;
  DeviceEntry* d = Find(inst, a);
  if (!d) d = &Append(inst, a);
  uint32_t old = d->state;
  if (!announce) {
    d->state = (old & keep) | set;
  } else {
    if ((keep & kConnected) && !(old & kConnected) && (set & kConnected)) {
      AnnounceAddr(0x8034, a);
      d->shown = true;
    }
    if ((old & kConnected) && !(((old & keep) | set) & kConnected)) {
      auto* m = NewMsg<DeviceServiceMsg8036>(0x8036);
      m->addr = a;
      if (reason19) m->a = 19;
      Announce(m);
    }
    uint32_t now = (old & keep) | set;
    if (!(keep & kPairingBits)) {
      d->state = now;
    } else if ((set & kPairingBits) && !(old & 0x5F)) {
      auto* m = NewMsg<DeviceServiceMsg802f>(0x802F);
      m->addr = a;
      m->a = d->cod;
      m->b = KindValue(d->kind);
      m->c = (d->kind >> 5) & 1;
      m->d = (uint16_t)(int16_t)d->rssi;
      Announce(m);
      d->shown = true;
      d->state = now;
    } else if (now & kPairingBits) {
      d->state = now;
      return;
    } else {
      if (old & kPairingBits) {
        AnnounceAddr(0x8030, a);
        d->shown = false;
      }
      d->state = now;
    }
  }
  if (d->state == 0) Remove(inst, a, false);
}

void PurgeTemporaryDevices(Instance* inst) {
  for (auto it = inst->devices.begin(); it != inst->devices.end();) {
    if ((it->state & kTemporary) && !(it->state & kFound)) {
      bool only = it->state == kTemporary;
      it->state &= ~kTemporary;
      if (only) {
        AnnounceAddr(0x8030, it->addr);
        OvkMemFree(it->name);
        it = inst->devices.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace devsvc

using devsvc::Instance;

extern "C" void OvkAndroidDeviceServiceInit(void** instance) {
  auto* inst = new Instance;
  inst->queue = OvkSchedCurrentQueue();
  inst->search = OvkBtUtilSearchCreate(devsvc::SdpResult, inst->queue);
  inst->random = OvkRandomCreate();
  *instance = inst;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
  OvkBtScPrim0008Send(inst->queue);
  OvkBtScPrim0004Send(inst->queue, 4);
  OvkBtScPrim0019Send(0);
  OvkBtCmPrim0223Send(inst->queue, 0x1003, 1);
  OvkBtScPrim0022Send(0x0505);
  OvkBtScPrim000eSend(4);
  OvkBtScPrim0017Send(4, 0x4001);
}

extern "C" void OvkAndroidDeviceServiceBluetoothCmMessageHandler(void** instance) {
  uint16_t primClass;
  void* msg;
  if (!OvkSchedMessageGet(&primClass, &msg)) return;
  if (!msg) return;
  devsvc::Handle(static_cast<Instance*>(*instance), primClass, msg);
}

extern "C" void OvkAndroidDeviceServiceDeinit(void** instance) {
  uint16_t primClass;
  void* msg;
  while (OvkSchedMessageGet(&primClass, &msg)) ServiceMessageFree(primClass, msg);
  if (*instance) devsvc::FreeAll(static_cast<Instance*>(*instance));
  *instance = nullptr;
}
