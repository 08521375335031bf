// Device service: the list of remote devices with its announcements, the
// device search with its hand-shake, scan mode and the discoverable
// time-out, the service-information search and its retries.
#include <hu/utf8.h>

#include "device_service_internal.h"

namespace devsvc {

// ---- the device list ----------------------------------------------------------------
DeviceServiceDeviceEntry* Find(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  for (auto& d : inst->devices)
    if (Same(d.addr, a)) return &d;
  return nullptr;
}

// With always set, the removal of a listed device is announced in any case; otherwise just when
// the device has been announced before. An unknown address does nothing.
void Remove(DeviceServiceInstance* inst, const OvkBdAddr& a, bool always = true) {
  for (auto it = inst->devices.begin(); it != inst->devices.end(); ++it)
    if (Same(it->addr, a)) {
      if (always || it->shown) AnnounceAddr(0x8030, a);
      OvkMemFree(it->name);
      inst->devices.erase(it);
      return;
    }
}

DeviceServiceDeviceEntry& Append(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  inst->devices.emplace_back();
  inst->devices.back().addr = a;
  return inst->devices.back();
}

// Bit 0x10 counts only together with 0x08: 0x18 gives 2, 0x08 gives 1 and 0x10 alone gives 0.
uint32_t KindValue(uint32_t kind) {
  if ((kind & 0x18) == 0x18) return 2;
  if (kind & 0x08) return 1;
  return 0;
}

void OvkAndroidDeviceServiceSetDeviceName(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                          const char* name, bool announce) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  // A name does not create an entry, so callers add the device first.
  if (!d || !name) return;
  // Kept, announced and answered as characters, in the 248 bytes a name has.
  char fixed[OVK_BT_NAME_MAX];
  // The fixed copy is made before the old name is freed, so the caller may even pass the entry's
  // own name.
  hu_utf8_fix(name, strlen(name), fixed, sizeof fixed);
  OvkMemFree(d->name);
  d->name = OvkStrDup(fixed);
  if (announce) {
    auto* m = NewRecord<DeviceServiceMsg8032>(0x8032);
    m->addr = a;
    // The message gets its own copy, because the entry frees or replaces its name independently.
    m->text = OvkStrDup(fixed);
    Announce(m);
    d->shown = true;
  }
}

void OvkAndroidDeviceServiceMaskDevices(DeviceServiceInstance* inst, uint32_t set, uint32_t keep) {
  for (auto it = inst->devices.begin(); it != inst->devices.end();) {
    // The set bits are applied after the mask, so they survive even when keep leaves them out. An
    // entry left with no bits is erased, and the iterator then comes from erase.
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

// A device must have all bits of the mask, not just one of them; a mask of 0 would list every
// device.
std::vector<OvkBdAddr> OvkAndroidDeviceServiceListDevices(DeviceServiceInstance* inst,
                                                          uint32_t mask) {
  std::vector<OvkBdAddr> out;
  for (auto& d : inst->devices)
    if ((d.state & mask) == mask) out.push_back(d.addr);
  return out;
}

// The list answers share one record layout and differ in their type, so the caller passes the
// type.
void AnswerList(DeviceServicePendingOp* op, uint16_t type, const std::vector<OvkBdAddr>& list) {
  auto* m = NewRecord<DeviceServiceMsg8003>(type);
  m->count = (uint32_t)list.size();
  if (!list.empty()) {
    m->addrs = static_cast<OvkBdAddr*>(OvkMemAlloc(list.size() * sizeof(OvkBdAddr)));
    // Zeroed and then filled field by field, so that padding bytes in the addresses hold zeros and
    // not stray memory.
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
  DeviceServiceInstance* inst;
  // An address and not an entry pointer, because the entry may be removed before the timer runs.
  OvkBdAddr addr;
  uint32_t count;
};

void PutInfoSearch(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  auto* m = NewRecord<OvkBtSdPrim0005>(0x0005);
  m->queue = inst->queue;
  m->addr = a;
  OvkBtSdPut(m);
}

void OvkAndroidDeviceServiceInfoSearchTimer(uint16_t, void* pointer) {
  auto* t = static_cast<InfoTimer*>(pointer);
  DeviceServiceInstance* inst = t->inst;
  DeviceServiceDeviceEntry* d = Find(inst, t->addr);
  // The timer has run, so its record leaves the list before it is freed; otherwise the list would
  // keep a dangling pointer.
  inst->infoTimers.remove_if([t](auto& x) { return x.second == t; });
  // The device may have gone, or another search for it may have started, while the timer ran. In
  // both cases this one is dropped.
  if (inst->state == 1 && d && !(d->state & kInfoPending)) {
    d->state |= kInfoPending;
    d->count = t->count;
    PutInfoSearch(inst, t->addr);
  }
  OvkMemFree(t);
}

void OvkAndroidDeviceServiceScheduleInfoSearch(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                               uint32_t delayUs) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  // One search per device at a time: InfoResult clears the flag when the answer is in.
  if (d && (d->state & kInfoPending)) return;
  if (delayUs) {
    auto* t = static_cast<InfoTimer*>(OvkMemAlloc(sizeof(InfoTimer)));
    t->inst = inst;
    t->addr = a;
    // The count this attempt will have. It reaches the entry when the timer runs, so a dropped
    // attempt leaves the entry's count alone.
    t->count = d ? d->count + 1 : 1;
    inst->infoTimers.push_back(
        {OvkSchedTimerSet(delayUs, OvkAndroidDeviceServiceInfoSearchTimer, 0, t), t});
    return;
  }
  if (d) {
    d->count++;
    d->state |= kInfoPending;
  }
  // An unlisted device is searched as well, but without an entry InfoResult has no count to go by
  // and does not retry.
  PutInfoSearch(inst, a);
}

// ---- scan mode --------------------------------------------------------------------------
// Stops a running discoverable time-out; true when one ran.
bool StopDiscoverableTimeout(DeviceServiceInstance* inst) {
  for (DeviceServicePendingOp* op : inst->pending) {
    if (!op->timeoutMarker) continue;
    // The marked op whose timer has already run is the one now switching the scan mode off. It
    // must not be released here, while SetScanMode still works on it.
    if (op->timer == kNoTimer) return false;
    OvkSchedTimerCancel(op->timer, nullptr, nullptr);
    op->timer = kNoTimer;
    // The loop ends right after the release, so it does not step on through a list that the
    // release may have changed.
    OvkAndroidDeviceServiceReleaseOp(inst, op);
    return true;
  }
  return false;
}

void TimeoutAction(DeviceServiceInstance* inst, uint32_t);
void OvkAndroidDeviceServiceTimerExpired(uint16_t, void* pointer);

void ScanModeConfirm(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  uint16_t result = Kit<OvkBtCmPrim850c>(op)->result;
  // A timer is armed when the change succeeded, bit 2 of the mode is on and the time-out is not 0;
  // a time-out of 0 leaves the mode on without limit.
  if (result == 0 && (inst->scanMode & 2) && inst->discoverableTimeout) {
    StopDiscoverableTimeout(inst);  // a second set must not be cut short by the first timer
    // Keeps current on the op being confirmed, whatever the release did to it.
    inst->current = op;
    auto* t = new DeviceServicePendingOp;
    t->timeoutMarker = 1;
    t->inst = inst;
    t->cont = TimeoutAction;
    uint32_t s = inst->discoverableTimeout;
    // The microseconds are computed in 32 bits, which hold at most 4294 whole seconds; a larger
    // product would wrap round to a short time-out. The stored setting keeps its full value.
    if (s > kMaxTimeoutS) {
      LOGI("discoverable time-out %u s armed as %u s", s, kMaxTimeoutS);
      s = kMaxTimeoutS;
    }
    t->timer = OvkSchedTimerSet(s * 1000000u, OvkAndroidDeviceServiceTimerExpired, 0, t);
    inst->pending.push_back(t);
  }
  // A switch made by the time-out has kNone as its requester, so it gets no answer, but the new
  // mode is still announced.
  if (Requester(op) < kNone) {
    AnswerU8(op, 0x8011, result == 0);
    OvkThreadSleep(5);
  }
  AnnounceScanMode(inst);
  op->state = 2;
}

void SetScanMode(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8011, 0);
    op->state = 2;
    return;
  }
  inst->scanMode = Req<DeviceServiceMsg0011>(op)->a;
  // Turning bit 2 off by hand makes the running time-out pointless.
  if (!(inst->scanMode & 2)) {
    StopDiscoverableTimeout(inst);
    inst->current = op;
  }
  // The arguments are inverted, 0 standing for a bit that is set: mode 3 gives (0, 0), mode 1
  // gives (1, 0) and mode 0 gives (1, 1).
  OvkBtCmPut(OvkBtCmPrim0017New(inst->scanMode & 2 ? 0 : 1, inst->scanMode & 1 ? 0 : 1));
  Wait(op, OVK_BT_CM_PRIM, 0x850C, ScanModeConfirm);
}

void TimeoutAction(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  // Cleared first, as StopDiscoverableTimeout tells by it that this op is not to be cancelled or
  // released.
  op->timer = kNoTimer;
  // The op was made without a request, so one is built for SetScanMode to read. Mode 3 becomes 1:
  // bit 2 goes and the rest stays.
  auto* r = NewRecord<DeviceServiceMsg0011>(0x0011);
  r->queue = kNone;
  r->a = inst->scanMode & ~2u;
  op->request = r;
  SetScanMode(inst, 0);
}

void OvkAndroidDeviceServiceTimerExpired(uint16_t, void* pointer) {
  auto* op = static_cast<DeviceServicePendingOp*>(pointer);
  DeviceServiceInstance* inst = op->inst;
  inst->current = op;
  if (op->state != 2) op->cont(inst, op->state);
  // State 2 means finished. The scan mode switch waits for its confirm, so its op normally
  // outlives this call and stays pending.
  if (op->state == 2) OvkAndroidDeviceServiceReleaseOp(inst, op);
  inst->current = nullptr;
}

void ReadScanModeDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* k = Kit<OvkBtCmPrim850b>(op);
  uint8_t mode = 0;
  if (k->result == 0) {
    // The two bits change places between the kit and the service: 1 becomes 2, 2 becomes 1 and 3
    // stays 3. A failed read answers 0.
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

void ReadScanMode(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8010, 0);
    op->state = 2;
    return;
  }
  OvkBtCmPut(OvkBtCmPrim0018New(inst->queue));
  Wait(op, OVK_BT_CM_PRIM, 0x850B, ReadScanModeDone);
}

void SetTimeout(DeviceServiceInstance* inst, uint32_t) {
  // Takes effect when the scan mode is next confirmed; a timer already running keeps its time.
  inst->discoverableTimeout = Req<DeviceServiceMsg000d>(inst->current)->a;
  AnswerU8(inst->current, 0x800D, 1);
  inst->current->state = 2;
}

void ReadTimeout(DeviceServiceInstance* inst, uint32_t) {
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

void PutSearch(DeviceServiceInstance* inst, uint32_t config, uint32_t timeout, uint32_t value,
               uint8_t b) {
  auto* m = NewRecord<OvkBtSdPrim0003>(0x0003);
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

void OvkAndroidDeviceServiceStartDiscoveryReqHandler(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  LOGI("%s %d", __func__, __LINE__);
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8008, 0);
    return;
  }
  AnswerU8(op, 0x8008, 1);
  // The request is answered as accepted although a search runs, and the running search goes on
  // with its own configuration.
  if (inst->discovering) return;
  auto* r = Req<DeviceServiceMsg0008>(op);
  // For kind 0 this gives 0x0EAE, or 0x0FAE when a is 0. The value is kept because
  // OvkAndroidDeviceServiceStartDiscovery puts the search later.
  inst->searchConfig = SearchConfiguration(r->b, false) + (r->a == 0 ? 0x0100 : 0);
  inst->discovering = 1;
  LOGI("search configuration 0x%x", inst->searchConfig);
  // Forgets what earlier searches found, so that kFound marks the devices of this search when it
  // ends. Entries with no other bit are removed.
  OvkAndroidDeviceServiceMaskDevices(inst, 0, ~kFound);
  auto* h = NewRecord<AvCtrl0036>(0x0036);
  h->queue = inst->queue;
  OvkSchedMessagePut(OvkAndroidAvCtrlQueue, kAvCtrlPrim, h);
}

void OvkAndroidDeviceServiceStartDiscovery(DeviceServiceInstance* inst, uint8_t flag) {
  if (flag == 1) LOGI("forced name update of the search stays enabled");
  int32_t timeout = 60000;
  // Set again on failure, so the default holds even if the read touched the variable.
  if (!SecDbReadStorageInt("/bluetooth/ads/discovery_timeout", &timeout)) timeout = 60000;
  PutSearch(inst, inst->searchConfig, (uint32_t)timeout, 0, 4);
  OvkThreadSleep(5);
  Announce(NewRecord<DeviceServiceMsg802d>(0x802D));
}

void DiscoveryWithParameters(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1 || inst->discovering || inst->paramSearch) {
    AnswerU8(op, 0x804B, 0);
    return;
  }
  auto* r = Req<DeviceServiceMsg0035>(op);
  AnswerU8(op, 0x804B, 1);
  inst->discovering = 1;
  inst->paramSearch = 1;
  OvkAndroidDeviceServiceMaskDevices(inst, 0, ~kFound);
  PutSearch(inst, SearchConfiguration(r->b, true), 10000, r->a, 186);
  Announce(NewRecord<DeviceServiceMsg802d>(0x802D));
}

void CancelSearch(DeviceServiceInstance* inst) {
  auto* m = NewRecord<OvkBtSdPrim0004>(0x0004);
  m->queue = inst->queue;
  OvkBtSdPut(m);
  // paramSearch is left for SearchEnd to clear, so after a cancel DiscoveryWithParameters still
  // refuses until the end event is in.
  inst->discovering = 0;
}

void CancelDiscovery(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8009, 0);
    return;
  }
  if (inst->discovering) CancelSearch(inst);
  AnswerU8(op, 0x8009, 1);
}

// ---- list requests -------------------------------------------------------------------------
void StoredDevicesDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* k = Kit<OvkBtSdPrim8006>(op);
  std::vector<OvkBdAddr> out;
  for (uint32_t i = 0; k->entries && i < k->count; i++) {
    const OvkBtSdDeviceEntry& e = k->entries[i];
    // An address of all ones marks an entry without a device.
    if (e.addr.lap == 0xFFFFFF && e.addr.uap == 0xFF && e.addr.nap == 0xFFFF) continue;
    // The length comes with the data, so it is capped at the size of the info block before the
    // name is read.
    uint16_t len = e.infoLength < OVK_BT_SD_INFO_MAX ? e.infoLength : OVK_BT_SD_INFO_MAX;
    char* name = OvkBtSdGetNameFromInfo(e.info, len);
    // This call creates a missing entry, the next one gives it a state and the last one needs it
    // to exist. All three are silent, since the answer below carries the list.
    OvkAndroidDeviceServiceUpdateDevice(inst, e.addr, e.classOfDevice, 0, false, e.kind);
    OvkAndroidDeviceServiceSetDeviceState(inst, e.addr, kBonded, ~0u, false);
    OvkAndroidDeviceServiceSetDeviceName(inst, e.addr, name, false);
    OvkMemFree(name);
    out.push_back(e.addr);
  }
  AnswerList(op, 0x8003, out);
  op->state = 2;
}

void StoredDevices(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerList(op, 0x8003, {});
    op->state = 2;
    return;
  }
  auto* m = NewRecord<OvkBtSdPrim0007>(0x0007);
  m->queue = inst->queue;
  m->mask = 0xFFFFFFFF;
  m->value = 1;
  OvkBtSdPut(m);
  Wait(op, OVK_BT_SD_PRIM, 0x8006, StoredDevicesDone);
}

void ConnectionState(DeviceServiceInstance* inst, uint32_t) {
  DeviceServiceDeviceEntry* d = Find(inst, Req<DeviceServiceMsg0007>(inst->current)->addr);
  AnswerU8(inst->current, 0x800F, d && (d->state & kConnected) ? 1 : 0);
  inst->current->state = 2;
}

void ConnectedDevices(DeviceServiceInstance* inst, uint32_t) {
  AnswerList(inst->current, 0x8016, OvkAndroidDeviceServiceListDevices(inst, kConnected));
  inst->current->state = 2;
}

void AllOnesDevices(DeviceServiceInstance* inst, uint32_t) {
  AnswerList(inst->current, 0x8017, OvkAndroidDeviceServiceListDevices(inst, 0xFFFFFFFF));
  inst->current->state = 2;
}

void ClassOfDevice(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  DeviceServiceDeviceEntry* d = Find(inst, Req<DeviceServiceMsg0007>(op)->addr);
  auto* m = NewRecord<DeviceServiceMsg8022>(0x8022);
  // An entry without state bits counts as unknown here, and a and b are then left as NewRecord
  // made them.
  if (inst->state == 1 && d && d->state) {
    m->a = 1;
    m->b = d->cod;
  }
  Answer(op, m);
  op->state = 2;
}

void AddEntry(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  // The class 0 and the signal value 127 change nothing in an existing entry, so adding a known
  // device is harmless to its data. A new entry starts without state bits.
  if (inst->state == 1)
    OvkAndroidDeviceServiceUpdateDevice(inst, Req<DeviceServiceMsg0007>(op)->addr, 0, 127, false,
                                        0);
  AnswerU8(op, 0x8043, inst->state == 1);
  op->state = 2;
}

void RemoveEntry(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state == 1) Remove(inst, Req<DeviceServiceMsg0007>(op)->addr);
  AnswerU8(op, 0x8044, inst->state == 1);
  op->state = 2;
}

// ---- kit events ----------------------------------------------------------------------------
void SearchResult(DeviceServiceInstance* inst, OvkBtSdPrim8001* m) {
  if (inst->state != 1) return;
  char* name = OvkBtSdGetNameFromInfo(m->info, m->infoLength);
  OvkAndroidDeviceServiceUpdateDevice(inst, m->addr, m->classOfDevice, m->rssi, true, m->kind);
  // Both bits are set: kFound lasts until the next search starts, and kTemporary lets the purge
  // drop the device if that search does not see it.
  OvkAndroidDeviceServiceSetDeviceState(inst, m->addr, kTemporary | kFound, ~0u, true);
  OvkAndroidDeviceServiceSetDeviceName(inst, m->addr, name, true);
  OvkMemFree(name);
}

void SearchEnd(DeviceServiceInstance* inst, OvkBtSdPrim8002* m) {
  inst->paramSearch = 0;
  if (inst->state == 1) Announce(NewRecord<DeviceServiceMsg802d>(0x802E));
  // Drops the temporary devices this search did not see again; result 5 leaves the list as it is.
  if (m->result != 5) OvkAndroidDeviceServicePurgeTemporaryDevices(inst);
  inst->discovering = 0;
}

void InfoResult(DeviceServiceInstance* inst, OvkBtSdPrim8003* m) {
  DeviceServiceDeviceEntry* d = Find(inst, m->addr);
  uint32_t count = 0;
  if (d) {
    // The count is taken out and zeroed, and put back only for a retry, so a success or giving up
    // starts the next search afresh.
    count = d->count;
    d->count = 0;
    d->state &= ~kInfoPending;
  }
  if (inst->state != 1) return;
  if (m->result == 0 && m->supplier == 0x000F) {
    uint32_t n;
    uint32_t* values;
    if (OvkBtSdInfoDecode(m->info, m->infoLength, &n, &values)) {
      auto* a = NewRecord<DeviceServiceMsg8042>(0x8042);
      a->addr = m->addr;
      a->count = n;
      // The decoded array passes to the announcement and is not freed here.
      a->values = values;
      Announce(a);
      return;
    }
    LOGE("service information block of %u bytes refused: an entry runs past it",
         m->infoLength);
  }
  // The first search has count 1, and each retry adds one. Failures at counts 1, 2 and 3 are
  // retried and one at 4 is not, so a device gets three retries. A refused block counts as a
  // failure too.
  if (d && count <= 3) {
    d->count = count;
    static const uint32_t kDelays[4] = {2000000, 2500000, 3000000, 3500000};
    // The low two random bits pick a wait of 2 to 3.5 seconds, so that retries do not keep one
    // rhythm: a random 6 gives index 2, which is 3 seconds.
    OvkAndroidDeviceServiceScheduleInfoSearch(inst, m->addr,
                                              kDelays[OvkRandomNext(inst->random) & 3]);
  }
}

void OvkAndroidDeviceServiceUpdateDevice(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                         uint32_t cod, int8_t rssi, bool announce, uint32_t kind) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  if (!d) {
    DeviceServiceDeviceEntry& n = Append(inst, a);
    n.cod = cod;
    n.rssi = rssi;
    n.kind = kind;
    return;
  }
  // 127 stands for no reading and leaves the last one in place, just as a class of 0 does below.
  // The kind is stored when an entry is created and not updated later.
  if (rssi != 127) d->rssi = rssi;
  if (cod && cod != d->cod) {
    d->cod = cod;
    if (announce) {
      auto* m = NewRecord<DeviceServiceMsg8026>(0x8031);
      m->addr = a;
      m->a = cod;
      Announce(m);
      d->shown = true;
    }
  }
}

void OvkAndroidDeviceServiceSetDeviceState(DeviceServiceInstance* inst, const OvkBdAddr& a,
                                           uint32_t set, uint32_t keep, bool announce) {
  // 0x1000 only tells that the link went with reason 19; it is never kept,
  // or an entry that had no link would stay with it as its only bit.
  bool reason19 = set == kReason19;
  if (reason19) set = 0;
  DeviceServiceDeviceEntry* d = Find(inst, a);
  if (!d) d = &Append(inst, a);
  uint32_t old = d->state;
  if (!announce) {
    d->state = (old & keep) | set;
  } else {
    // Compares the old and new connection bit, so a repeated report of the same link state is not
    // announced again.
    if ((keep & kConnected) && !(old & kConnected) && (set & kConnected)) {
      AnnounceAddr(0x8034, a);
      d->shown = true;
    }
    if ((old & kConnected) && !(((old & keep) | set) & kConnected)) {
      auto* m = NewRecord<DeviceServiceMsg8036>(0x8036);
      m->addr = a;
      if (reason19) m->a = 19;
      Announce(m);
    }
    uint32_t now = (old & keep) | set;
    // A caller that masks out all pairing bits changes the state without announcing the device as
    // new or gone.
    if (!(keep & kPairingBits)) {
      // The device had none of these bits and gains one, so it is announced with all its details.
      d->state = now;
    } else if ((set & kPairingBits) && !(old & 0x5F)) {
      auto* m = NewRecord<DeviceServiceMsg802f>(0x802F);
      m->addr = a;
      m->a = d->cod;
      m->b = KindValue(d->kind);
      m->c = (d->kind >> 5) & 1;
      // Widened with its sign first: -60 is sent as 0xFFC4, not as 0x00C4.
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
        // Keeps the Remove below from announcing the same departure a second time.
        d->shown = false;
      }
      d->state = now;
    }
  }
  // May free the entry, so d must not be used after this.
  if (d->state == 0) Remove(inst, a, false);
}

void OvkAndroidDeviceServicePurgeTemporaryDevices(DeviceServiceInstance* inst) {
  for (auto it = inst->devices.begin(); it != inst->devices.end();) {
    if ((it->state & kTemporary) && !(it->state & kFound)) {
      // A device with further bits just loses kTemporary and stays; one that had nothing else is
      // erased.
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
