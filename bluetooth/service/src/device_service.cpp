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

#include <android/log.h>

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

void Remove(Instance* inst, const OvkBdAddr& a) {
  for (auto it = inst->devices.begin(); it != inst->devices.end(); ++it)
    if (Same(it->addr, a)) {
      AnnounceAddr(0x8030, a);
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
  }
}

void MaskDevices(Instance* inst, uint32_t set, uint32_t keep) {
  for (auto it = inst->devices.begin(); it != inst->devices.end();) {
    it->state = (it->state & keep) | set;
    if (it->state == 0) {
      AnnounceAddr(0x8030, it->addr);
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

// Rows served by the pairing, information and vendor-command code to come:
// released unanswered until then.
void NotYet(Instance* inst, uint32_t) {
  LOGI("request 0x%04x not served", *static_cast<uint16_t*>(inst->current->request));
  inst->current->state = 2;
}

const Continuation kHandlers[0x3B] = {
    SwitchOn, SwitchOff, StateQuery, StoredDevices,             // 0x00
    NotYet, NotYet, NotYet, NotYet,                             // 0x04
    StartDiscoveryReq, CancelDiscovery, Unsupported, Unsupported,  // 0x08
    Unsupported, SetTimeout, ReadTimeout, ConnectionState,      // 0x0C
    ReadScanMode, SetScanMode, NotYet, NotYet,                  // 0x10
    NotYet, NotYet, ConnectedDevices, AllOnesDevices,           // 0x14
    NotYet, NoAnswer, NotYet, NotYet,                           // 0x18
    NotYet, NotYet, NotYet, NotYet,                             // 0x1C
    Unsupported, Unsupported, ClassOfDevice, NoAnswer,          // 0x20
    NoAnswer, NoAnswer, NotYet, NotYet,                         // 0x24
    NotYet, NoAnswer, NotYet, NotYet,                           // 0x28
    NotYet, AddEntry, RemoveEntry, NotYet,                      // 0x2C
    NotYet, NotYet, NotYet, NotYet,                             // 0x30
    NotYet, DiscoveryWithParameters, NotYet, NotYet,            // 0x34
    NotYet, NotYet, NotYet,                                     // 0x38
};

void StartRequest(Instance* inst, void* request) {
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
      SetDeviceState(inst, m->addr, 0, ~kConnected, true);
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
      inst->message = nullptr;
      MatchKitMessage(inst, primClass, msg);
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
    }
  }
}

void SetDeviceState(Instance* inst, const OvkBdAddr& a, uint32_t set, uint32_t keep,
                    bool announce) {
  DeviceEntry* d = Find(inst, a);
  if (!d) d = &Append(inst, a);
  uint32_t old = d->state;
  if (!announce) {
    d->state = (old & keep) | set;
  } else {
    if ((keep & kConnected) && !(old & kConnected) && (set & kConnected))
      AnnounceAddr(0x8034, a);
    if ((old & kConnected) && !(((old & keep) | set) & kConnected)) {
      auto* m = NewMsg<DeviceServiceMsg8036>(0x8036);
      m->addr = a;
      if (set == kReason19) {
        m->a = 19;
        set = 0;
      }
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
      d->state = now;
    } else if (now & kPairingBits) {
      d->state = now;
      return;
    } else {
      if (old & kPairingBits) AnnounceAddr(0x8030, a);
      d->state = now;
    }
  }
  if (d->state == 0) Remove(inst, a);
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
  inst->search = OvkBtUtilSearchCreate(nullptr, inst->queue);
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
