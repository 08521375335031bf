// Device service task: requests of class 0x0520 become kit requests; kit
// confirms finish them through pending operations; kit events feed the list
// of remote devices and become announcements to 0x4000. This file holds the
// task shell, switching on and off, local and remote information, service
// channels and the vendor and test commands.
#include <hu/utf8.h>

#include <string>

#include "device_service_internal.h"

namespace devsvc {

void Put(uint16_t queue, void* m) { OvkSchedMessagePut(queue, DEVICE_SERVICE_PRIM, m); }
void Announce(void* m) { Put(DEVICE_SERVICE_ANNOUNCE_QUEUE, m); }

// Reads the second 16-bit word of the request, where a client puts its queue. It gives kNone once
// the request has been taken out of the operation, as ServiceChannel does.
uint16_t Requester(const DeviceServicePendingOp* op) {
  return op->request ? static_cast<const uint16_t*>(op->request)[1] : kNone;
}
// Takes over the record: it is posted to the requester or freed here. It must run while the
// operation still holds its request.
void Answer(DeviceServicePendingOp* op, void* m) {
  uint16_t q = Requester(op);
  if (q == kNone) {
    ServiceMessageFree(DEVICE_SERVICE_PRIM, m);
    return;
  }
  Put(q, m);
}
void AnswerU8(DeviceServicePendingOp* op, uint16_t type, uint8_t v) {
  auto* m = NewRecord<DeviceServiceMsg8002>(type);
  m->result = v;
  Answer(op, m);
}
void AnswerU32(DeviceServicePendingOp* op, uint16_t type, uint32_t v) {
  auto* m = NewRecord<DeviceServiceMsg8000>(type);
  m->a = v;
  Answer(op, m);
}
void AnnounceAddr(uint16_t type, const OvkBdAddr& a) {
  auto* m = NewRecord<DeviceServiceMsg8004>(type);
  m->addr = a;
  Announce(m);
}
void AnnounceScanMode(DeviceServiceInstance* inst) {
  auto* m = NewRecord<DeviceServiceMsg8002>(0x802B);
  m->result = inst->scanMode;
  Announce(m);
}

// The kit's free functions release what a message points to, and the block itself is freed after
// them. ServiceMessageFree does both, so its branch returns early; falling through would free the
// block twice.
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

// Frees the confirm, the request and the operation together, so pointers from Kit and Req end
// here. Clearing current lets StartRequest see that the operation is gone.
void OvkAndroidDeviceServiceReleaseOp(DeviceServiceInstance* inst, DeviceServicePendingOp* op) {
  FreeKit(op->kitClass, op->kitMessage);
  ServiceMessageFree(DEVICE_SERVICE_PRIM, op->request);
  inst->pending.remove(op);
  if (inst->current == op) inst->current = nullptr;
  delete op;
}

// Names the confirm that continues the operation. State 1 keeps it in the pending list and state
// 2, set by the continuations, has it released. A match set by WaitFor is left as it is.
void Wait(DeviceServicePendingOp* op, uint16_t primClass, uint16_t type, Continuation cont) {
  op->expClass = primClass;
  op->expType = type;
  op->cont = cont;
  op->state = 1;
}


// ---- switching on and off ---------------------------------------------------------------
void PowerStateRequest(DeviceServiceInstance* inst) {
  // The value sent follows from inst->state, 2 when on and 1 otherwise, so the callers store the
  // new state first.
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(inst->queue,
                                                             inst->state == 1 ? 2 : 1, 0, 0));
}

// Second and last step of switching on. The state goes from 3 to 1, or back to 0 on a failure, and
// the answer is 0 for success, the reverse of the state.
void SwitchOnDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  inst->state = Kit<OvkBtCmPrim850c>(op)->result == 0 ? 1 : 0;
  AnswerU32(op, 0x8000, inst->state == 1 ? 0 : 1);
  PowerStateRequest(inst);
  op->state = 2;
}

void SwitchOnAddress(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  inst->localAddr = Kit<OvkBtCmPrim8601>(op)->addr;
  // The operation holds one confirm at a time. MatchKitMessage will store the next one over this
  // pointer, so the first is freed now and the pointer cleared, or ReleaseOp would free it again.
  FreeKit(op->kitClass, op->kitMessage);
  op->kitMessage = nullptr;
  // The arguments are the scan bits turned round: scanMode 3 sends 0 and 0, scanMode 1 sends 1 and
  // 0, and scanMode 0 sends 1 and 1, the pair SwitchOff uses.
  OvkBtCmPut(OvkBtCmPrim0017New(inst->scanMode & 2 ? 0 : 1, inst->scanMode & 1 ? 0 : 1));
  Wait(op, OVK_BT_CM_PRIM, 0x850C, SwitchOnDone);
}

void SwitchOn(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state == 1) {
    AnswerU32(op, 0x8000, 0);
    op->state = 2;
    return;
  }
  // State 3 lasts until the second confirm. Requests that need state 1 are refused meanwhile.
  inst->state = 3;
  OvkBtCmPut(OvkBtCmPrim0014New(inst->queue));
  Wait(op, OVK_BT_CM_PRIM, 0x8601, SwitchOnAddress);
}

// The mirror of SwitchOnDone: a failed confirm puts the state back to 1, and the answer is again 0
// for success.
void SwitchOffDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  inst->state = Kit<OvkBtCmPrim850c>(op)->result == 0 ? 0 : 1;
  AnswerU32(op, 0x8001, inst->state == 0 ? 0 : 1);
  PowerStateRequest(inst);
  op->state = 2;
}

void SwitchOff(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state == 0) {
    AnswerU32(op, 0x8001, 0);
    op->state = 2;
    return;
  }
  OvkBtCmPut(OvkBtCmPrim0017New(1, 1));
  // State 2 already counts as not on, so new work is refused before the controller confirms.
  inst->state = 2;
  Wait(op, OVK_BT_CM_PRIM, 0x850C, SwitchOffDone);
}

void StateQuery(DeviceServiceInstance* inst, uint32_t) {
  // The states in between, 2 and 3, are answered as off.
  AnswerU8(inst->current, 0x8002, inst->state == 1);
  inst->current->state = 2;
}

// ---- local and remote information ----------------------------------------------------
const char* VersionText(uint32_t v) {
  static const char* const kTexts[6] = {"Bluetooth 1.0b",      "Bluetooth 1.1",
                                        "Bluetooth 1.2",       "Bluetooth 2.0 + EDR",
                                        "Bluetooth 2.1 + EDR", "Bluetooth 3.0 + HS"};
  // Six texts for the values 0 to 5; a value of 6 or more gives null.
  return v < 6 ? kTexts[v] : nullptr;
}

// The record takes the text, so callers pass a fresh copy or null. A null text with ok 1 is an
// answer too: RemoteName uses it for a name that will follow.
void AnswerText(DeviceServicePendingOp* op, uint16_t type, uint8_t ok, char* text /* taken */) {
  auto* m = NewRecord<DeviceServiceMsg8005>(type);
  m->a = ok;
  m->text = text;
  Answer(op, m);
}

// Comes from the copy SwitchOnAddress keeps, without asking the controller.
void LocalAddress(DeviceServiceInstance* inst, uint32_t) {
  auto* m = NewRecord<DeviceServiceMsg8004>(0x8004);
  m->addr = inst->localAddr;
  Answer(inst->current, m);
  inst->current->state = 2;
}

// A name field of the controller as characters: the phone may have cut it
// inside one, or sent bytes that are none.
static void FixName(char (&name)[OVK_BT_NAME_MAX]) {
  // Reads at most OVK_BT_NAME_MAX - 1 bytes, so a field without an end is not overrun, and writes
  // the result back in place.
  hu_utf8_fix(name, strnlen(name, OVK_BT_NAME_MAX - 1), name, OVK_BT_NAME_MAX);
}

// The local name as the controller gets it, and so as it is announced and
// stored: characters, in the 248 bytes a name has.
static std::string LocalNameText(const char* name) {
  // A null name counts as empty. SetLocalName and SetLocalNameDone both call this with the same
  // request, so the name stored, sent and announced is the same one.
  return hu::utf8_fix(name ? name : "", OVK_BT_NAME_MAX - 1);
}

void LocalNameDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* k = Kit<OvkBtCmPrim8603>(op);
  // Cleaned within the confirm, which is freed with the operation, so the answer gets a copy.
  FixName(k->name);
  AnswerText(op, 0x8005, 1, OvkStrDup(k->name));
  op->state = 2;
}

void LocalName(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  Wait(op, OVK_BT_CM_PRIM, 0x8603, LocalNameDone);
  OvkBtCmPut(OvkBtCmPrim0015New(inst->queue));
}

constexpr const char* kLocalNameKey = "/bluetooth/ads/localname";

void SetLocalNameDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  // Built again from the request, which the operation still holds at this point.
  const std::string name = LocalNameText(Req<DeviceServiceMsg0006>(op)->name);
  if (Kit<OvkBtCmPrim8500>(op)->result != 0) {
    // The controller kept its name: so does the store.
    const int back = op->previous ? SecDbWriteStorageString(kLocalNameKey, op->previous->c_str())
                                  : SecDbDeleteStorage(kLocalNameKey);
    if (back != 1) LOGE("local name refused by the controller, but kept stored (error %d)", SecDbLastResult());
    AnswerU8(op, 0x8006, 0);
    return;
  }
  // The requester is answered first and the new name is then announced to the other clients.
  AnswerU8(op, 0x8006, 1);
  OvkThreadSleep(5);
  auto* m = NewRecord<DeviceServiceMsg802c>(0x802C);
  m->name = OvkStrDup(name.c_str());
  Announce(m);
}

// A name answered as set survives a power cut, and the controller shows
// phones only a name that is kept: it is stored (a commit on the medium)
// before the controller gets it, and one that cannot be stored (another
// program's lock past the wait, no database, the storage's error) is
// answered as not set and never reaches the controller.
void SetLocalName(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  const std::string name = LocalNameText(Req<DeviceServiceMsg0006>(op)->name);
  char* previous = nullptr;
  // Swapping returns the old value along with storing the new one, so SetLocalNameDone can undo
  // the change if the controller refuses it.
  if (SecDbSwapStorageString(kLocalNameKey, name.c_str(), &previous) != 1) {
    LOGE("local name not stored (error %d): answered as not set", SecDbLastResult());
    AnswerU8(op, 0x8006, 0);
    op->state = 2;
    return;
  }
  // No previous value means that the key did not exist. The field then stays unset, and undoing
  // deletes the key instead of storing an empty name.
  if (previous) op->previous = std::string(previous);
  OvkMemFree(previous);
  Wait(op, OVK_BT_CM_PRIM, 0x8500, SetLocalNameDone);
  OvkBtCmPut(OvkBtCmPrim0000New(inst->queue, name.c_str()));
}

// RemoteName has already answered its requester, so the outcome goes out as an announcement:
// 0x8032 with the name or 0x8033 when the query failed.
void RemoteNameDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* k = Kit<OvkBtCmPrim8402>(op);
  if (k->result != 0) {
    AnnounceAddr(0x8033, k->addr);
    return;
  }
  FixName(k->name);
  // The entry is made sure of first, then marked kTemporary and named, since the device may be
  // unknown to the list until now.
  OvkAndroidDeviceServiceUpdateDevice(inst, k->addr, 0, 127, false, 0);
  OvkAndroidDeviceServiceSetDeviceState(inst, k->addr, kTemporary, ~0u, false);
  OvkAndroidDeviceServiceSetDeviceName(inst, k->addr, k->name, false);
  auto* m = NewRecord<DeviceServiceMsg8032>(0x8032);
  m->addr = k->addr;
  m->text = OvkStrDup(k->name);
  Announce(m);
}

void RemoteName(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  if (inst->state != 1) {
    AnswerText(op, 0x8007, 0, nullptr);
    op->state = 2;
    return;
  }
  DeviceServiceDeviceEntry* d = Find(inst, a);
  // A name already in the list is answered at once, without asking the remote device.
  if (d && d->name) {
    AnswerText(op, 0x8007, 1, OvkStrDup(d->name));
    op->state = 2;
    return;
  }
  // Says that the query was accepted, with no name yet.
  AnswerText(op, 0x8007, 1, nullptr);
  // Several of these queries can be under way together; the address leads each confirm to its own
  // operation.
  WaitFor(op, OVK_BT_CM_PRIM, 0x8402, RemoteNameDone, AddrOfCm8402, a);
  OvkBtCmPrim0001Send(inst->queue, &a);
}

void LocalVersionDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  const char* t = VersionText(Kit<OvkBtCmPrim8509>(op)->hciVersion);
  AnswerText(op, 0x8018, 1, OvkStrDup(t));
  op->state = 2;
}

void LocalVersion(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerText(op, 0x8018, 0, nullptr);
    op->state = 2;
    return;
  }
  Wait(op, OVK_BT_CM_PRIM, 0x8509, LocalVersionDone);
  OvkBtCmPrim0027Send(inst->queue);
}

void LocalCompany(DeviceServiceInstance* inst, uint32_t) {
  AnswerText(inst->current, 0x801A, 1, OvkAndroidDeviceServiceCompanyName(10));
  inst->current->state = 2;
}
void LocalMaker(DeviceServiceInstance* inst, uint32_t) {
  AnswerText(inst->current, 0x801B, 1,
             OvkAndroidDeviceServiceManufacturerByAddress(&inst->localAddr));
  inst->current->state = 2;
}
void RemoteMaker(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  AnswerText(op, 0x801F, 1,
             OvkAndroidDeviceServiceManufacturerByAddress(&Req<DeviceServiceMsg0007>(op)->addr));
  op->state = 2;
}

void RemoteVersionDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* k = Kit<OvkBtCmPrim870a>(op);
  bool good = k->result == 0 && k->supplier == 0x000C;
  // The request type picks the answer: 0x1C becomes 0x801C, 0x1D becomes 0x801D and 0x1E becomes
  // 0x801E, so one confirm serves three questions.
  uint16_t type = 0x8000 | Req<DeviceServiceMsg0007>(op)->type;
  if (type == 0x801C) {
    const char* t = good ? VersionText(k->lmpVersion) : nullptr;
    // A version that failed or is not in the table is still answered with ok 1 and the text "NA".
    // The other two questions answer a failure with ok 0.
    AnswerText(op, type, 1, OvkStrDup(t ? t : "NA"));
  } else if (!good) {
    AnswerText(op, type, 0, nullptr);
  } else if (type == 0x801D) {
    char text[16];
    // The way the sub-version is written depends on the maker. Under 15, version 4 with
    // sub-version 0x4203 reads "4.66 / 3", the high byte before the slash and the low byte after
    // it; under 10 it would be "Build 16899", and otherwise "0x4203".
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
    // A maker without a known name gives null and so ok 0.
    AnswerText(op, type, name ? 1 : 0, name);
  }
}

void RemoteVersion(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    // The answer type comes from the request because three request types share this handler.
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
  // The value starts with a two-byte length, low byte first, which counts what follows it. The
  // elements begin at offset 12, so the length must be at least 10. For a value of 22 bytes
  // starting 14 00 hex, declared is 20, which just fits, and 10 bytes are scanned. A declared
  // length below 10 would make the span wrap round.
  if (!value || length < 12) return false;
  uint16_t declared = (uint16_t)(value[0] | value[1] << 8);
  if (declared < 10 || 2u + declared > length) return false;
  const uint8_t* data = value + 12;
  uint32_t span = declared - 10u, at = 0;
  uint8_t t;
  uint32_t v;
  // Steps over the first element, which encloses the rest.
  if (!OvkBtSdpElementScan(data, span, &at, &t, &v)) return false;
  bool afterRfcomm = false;
  while (OvkBtSdpElementScan(data, span, &at, &t, &v)) {
    // The element right after the RFCOMM UUID 0x0003 is its server channel: 0x0100, then 0x0003,
    // then 5 gives channel 5.
    if (afterRfcomm) {
      *channel = v;
      return true;
    }
    afterRfcomm = t == OVK_SDP_UUID && v == 0x0003;
  }
  return false;
}

// Ends a channel search: it takes the first channel found, frees the result list and the kept
// request, and answers the requester if one is still set. StopChannelSearch may have cleared it,
// and then nothing is sent.
void OvkAndroidDeviceServiceSdpResultCallback(void* instance, OvkBtSdpResultList* list,
                                              const OvkBdAddr* addr, uint16_t result,
                                              uint16_t supplier) {
  auto* inst = static_cast<DeviceServiceInstance*>(instance);
  bool found = false;
  uint32_t channel = kNotFound;
  if (supplier == 0x000C && result == 0 && list) {
    uint16_t n = OvkBtSdpResultCount(list);
    for (uint16_t i = 0; i < n && !found; i++) {
      uint16_t status;
      const uint8_t* value;
      uint16_t length;
      // An entry that cannot be read or has a bad status is passed over; a later one may still
      // hold the channel.
      if (!OvkBtSdpResultEntryRead(list, i, &status) || status != 0) continue;
      if (!OvkBtSdpResultValueRead(list, i, &value, &length)) continue;
      found = ChannelOfValue(value, length, &channel);
    }
  }
  OvkBtSdpResultFree(list);
  OvkBdAddr a = addr ? *addr : OvkBdAddr{};
  // The request's own address is preferred to the one passed in. It is copied because the request
  // is freed before the answer is built.
  if (inst->channelRequest) a = static_cast<DeviceServiceMsg0026*>(inst->channelRequest)->addr;
  ServiceMessageFree(DEVICE_SERVICE_PRIM, inst->channelRequest);
  inst->channelRequest = nullptr;
  if (inst->channelRequester != kNone)
    AnswerChannel(inst->channelRequester, a, found ? channel : kNotFound);
  inst->channelRequester = kNone;
}

void ServiceChannel(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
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
  // RecordSearch may have found this very channel before. Its result is used once and the block
  // emptied, so the next request searches again.
  if (b.step == 3 && Same(b.addr, r->addr) && memcmp(b.uuid, r->bytes, 16) == 0) {
    AnswerChannel(inst->channelRequester, r->addr, b.channel);
    inst->channelRequester = kNone;
    b = SearchBlock{};
    return;
  }
  // No search is started while a pairing question for the device is open; the same events stop a
  // running search in ScEvent.
  if (StateOf(inst, r->addr) & kRequestBits) {
    AnswerChannel(inst->channelRequester, r->addr, kNotFound);
    inst->channelRequester = kNone;
    return;
  }
  // The request moves from the operation to the instance. Taking it out keeps ReleaseOp from
  // freeing it, and the result callback or StopChannelSearch frees it later. It is in place before
  // the search starts, so the callback finds it.
  inst->channelRequest = r;
  op->request = nullptr;  // kept until the search ends
  OvkBtSdpList* list = OvkBtSdpListAppend(nullptr, r->bytes);
  OvkBtUtilSearchStart(inst, inst->search, OvkBtSdpBlockBuild(list, 4), &r->addr);
}

void RecordSearch(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg002c>(op);
  if (inst->state != 1) {
    AnswerU8(op, 0x8041, 0);
    return;
  }
  SecurityDbEntry row;
  DeviceServiceDeviceEntry* d = Find(inst, r->addr);
  bool hasRow = SecDbReadDevice(&r->addr, &row) != 0;
  // A stored row decides when there is one; the kind in the device list counts only for a device
  // without a row.
  if ((hasRow && row.leKeyValid) || (!hasRow && d && KindValue(d->kind) == 1)) {
    AnswerU8(op, 0x8041, 0);
    return;
  }
  // Means accepted. What is found comes later as an announcement.
  AnswerU8(op, 0x8041, 1);
  SearchBlock& b = inst->block;
  if (r->a) {
    memcpy(b.uuid, r->bytes, 16);
    b.addr = r->addr;
    // Step 1 waits for the search events, 2 means that a channel was read, and 3 that it is ready
    // for ServiceChannel. Step 0 leaves those events to others.
    b.step = 1;
    OvkBtCmPut(OvkBtCmPrim0117New(inst->queue, &r->addr, b.uuid, 1));
  } else {
    b.step = 0;
    OvkAndroidDeviceServiceScheduleInfoSearch(inst, r->addr, 0);
  }
}

// Connection-manager events of the record search; true when taken here.
bool RecordSearchEvent(DeviceServiceInstance* inst, uint16_t type, void* msg) {
  SearchBlock& b = inst->block;
  if (type != 0x8702 && type != 0x8101 && type != 0x8104 && type != 0x8105) return false;
  // After a channel was read, the next of the four events closes the search: clients hear 0x8046
  // and the channel is kept for the ServiceChannel request that follows.
  if (b.step == 2) {
    auto* m = NewRecord<DeviceServiceMsg8046>(0x8046);
    m->addr = static_cast<OvkBtCmPrim8101*>(msg)->addr;
    memcpy(m->bytes, b.uuid, 16);
    Announce(m);
    b.step = 3;
    return true;
  }
  // No record search is under way, so the event is left for CmEvent and the utility search.
  if (b.step != 1) return false;
  switch (type) {
    case 0x8702: {
      auto* m = static_cast<OvkBtCmPrim8702*>(msg);
      // The first record is used. With none found the handle stays as it was.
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
        // A missing data pointer is passed with length 0, whatever length the message gives.
        b.channel = OvkBtSdpGetServerChannel(m->data ? m->length : 0, m->data);
        b.step = 2;
      } else {
        // The step stays at 1, so the 0x8105 that follows empties the block. After a success the
        // step is 2, and the same event leads to step 3 instead.
        b.channel = 255;
      }
      // Sent after a success and after a failure alike, so the connection made for the search is
      // not left open.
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
void VendorCommand(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  // Finished at once: the kit's reply is not matched to this operation but goes through
  // VendorConfirm to queue 0x400E.
  op->state = 2;
  uint16_t type = *static_cast<uint16_t*>(op->request);
  if (type == 0x002F || type == 0x0030) {
    auto* r = Req<DeviceServiceMsg002f>(op);
    uint8_t* bytes = r->data;
    // Cleared because the request is freed when this handler returns, while the bytes then belong
    // to the kit.
    r->data = nullptr;  // the kit operation takes the bytes
    if (type == 0x002F)
      OvkQvctlPsGetReqSend(inst->queue, r->key, r->store, r->len, bytes);
    else
      OvkQvctlPsSetReqSend(inst->queue, r->key, r->store, r->len, bytes);
    return;
  }
  auto* r = Req<DeviceServiceMsg0031>(op);
  if (type == 0x0031) {
    // This command sends no bytes, so data stays in the request and is freed with it.
    OvkQvctlGetReqSend(inst->queue, r->variable, r->w2, r->w3, r->len);
    return;
  }
  uint8_t* bytes = r->data;
  r->data = nullptr;
  OvkQvctlSetReqSend(inst->queue, r->variable, r->w2, r->w3, r->len, bytes);
}

void VendorConfirm(void* msg) {
  auto* k = static_cast<OvkQvctlPrim8000*>(msg);
  auto* m = NewRecord<DeviceServiceMsg8045>(0x8045);
  m->a = k->type;
  m->b = k->result;
  m->c = k->varId;
  m->d = k->sequence;
  m->e = k->count;
  // The count is in 16-bit words and the length in bytes, so 3 words give 6. 40000 words would
  // give 80000, more than the field holds, and are cut to 65534, an even number, so that no word
  // is split.
  uint32_t bytes = k->words ? (uint32_t)k->count * 2u : 0;
  if (bytes > 0xFFFF) bytes = 0xFFFE;
  m->len = (uint16_t)bytes;
  m->data = reinterpret_cast<uint8_t*>(k->words);  // taken over
  // The record owns the words from here; left in the confirm, they would be freed again by Handle.
  k->words = nullptr;
  Put(0x400E, m);
}

// Success of a connection manager confirm needs supplier 0x000C as well as result 0; result 0 from
// another supplier does not count.
uint8_t Good(uint16_t result, uint16_t supplier) { return result == 0 && supplier == 0x000C; }

void TestModeDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  // One continuation serves four commands, so the type of the confirm picks the answer: 0x8749
  // gives 0x804C, 0x874A gives 0x804D, 0x874B gives 0x804E and 0x8700 gives 0x802A.
  uint16_t type = op->kitMessage ? *static_cast<uint16_t*>(op->kitMessage) : 0;
  if (type == 0x874B) {
    auto* k = Kit<OvkBtCmPrim874b>(op);
    auto* m = NewRecord<DeviceServiceMsg804e>(0x804E);
    // On a failure neither field is set, so b tells whether the value counts.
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

void TestCommand(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  // The confirm named in each Wait must be one TestModeDone knows, since it derives the answer
  // type from it.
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
void Unsupported(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  uint16_t type = 0x8000 | *static_cast<uint16_t*>(op->request);
  // The layout depends on the range: request 0x0A is answered with a single 0 in 0x800A, request
  // 0x20 with an 0x8020 record of the text layout left unfilled.
  if (type >= 0x8020) {
    auto* m = NewRecord<DeviceServiceMsg8005>(type);
    Answer(op, m);
  } else {
    AnswerU8(op, type, 0);
  }
  op->state = 2;
}

// State 2 has StartRequest release the request; the client hears nothing.
void NoAnswer(DeviceServiceInstance* inst, uint32_t) { inst->current->state = 2; }

// The position is the request type, so a handler put in or taken out shifts those behind it. The
// numbers beside the rows give the first index of a group of four and stand on its last line:
// RemoteName, marked 0x04, is request 0x07.
const Continuation DeviceServiceRequestHandlers[0x3B] = {
    SwitchOn,
    SwitchOff,
    StateQuery,
    StoredDevices,  // 0x00
    LocalAddress,
    LocalName,
    SetLocalName,
    RemoteName,  // 0x04
    OvkAndroidDeviceServiceStartDiscoveryReqHandler,
    CancelDiscovery,
    Unsupported,
    Unsupported,  // 0x08
    Unsupported,
    SetTimeout,
    ReadTimeout,
    ConnectionState,  // 0x0C
    ReadScanMode,
    SetScanMode,
    Disconnect,
    Bond,  // 0x10
    CancelBond,
    RemoveBond,
    ConnectedDevices,
    AllOnesDevices,  // 0x14
    LocalVersion,
    NoAnswer,
    LocalCompany,
    LocalMaker,  // 0x18
    RemoteVersion,
    RemoteVersion,
    RemoteVersion,
    RemoteMaker,  // 0x1C
    Unsupported,
    Unsupported,
    ClassOfDevice,
    NoAnswer,  // 0x20
    NoAnswer,
    NoAnswer,
    ServiceChannel,
    OvkAndroidDeviceServiceSetPinReqHandler,  // 0x24
    Reject,
    NoAnswer,
    ConfirmPairing,
    TestCommand,  // 0x28
    RecordSearch,
    AddEntry,
    RemoveEntry,
    VendorCommand,  // 0x2C
    VendorCommand,
    VendorCommand,
    VendorCommand,
    SetAuthorisation,  // 0x30
    ReadAuthorisation,
    DiscoveryWithParameters,
    ReadLocalOob,
    RemoteOob,  // 0x34
    TestCommand,
    TestCommand,
    TestCommand,  // 0x38
};

// Requests whose second word is not the requester queue.
bool HasRequester(uint16_t type) {
  // The handlers of these types must not call Answer, which would take another field for a queue.
  // RemoteOob announces its result, and the vendor commands 0x2F to 0x32 are answered at 0x400E.
  return type != 0x29 && type != 0x37 && (type < 0x2F || type > 0x32);
}

void StartRequest(DeviceServiceInstance* inst, void* request) {
  uint16_t type = *static_cast<uint16_t*>(request);
  if (HasRequester(type)) {
    uint16_t requester = static_cast<uint16_t*>(request)[1];
    // An answer goes to whatever queue the request names, so the queue is checked before any work
    // starts.
    if (!ServiceQueueOfClient(requester)) {
      LOGE("request 0x%04x refused: requester queue 0x%04x belongs to no client", type, requester);
      return;  // Handle frees it
    }
  }
  auto* op = new DeviceServicePendingOp;
  op->inst = inst;
  op->request = request;
  // Handle lets only types below 0x3B through, so the index stays inside the table.
  op->cont = DeviceServiceRequestHandlers[*static_cast<uint16_t*>(request)];
  inst->pending.push_back(op);
  inst->current = op;
  // The operation owns the request now. Cleared so that Handle does not free it as well.
  inst->message = nullptr;
  op->cont(inst, 0);
  // A handler that finished at once is released here; one that called Wait stays in the list until
  // MatchKitMessage finds its confirm.
  if (inst->current && inst->current->state == 2)
    OvkAndroidDeviceServiceReleaseOp(inst, inst->current);
  inst->current = nullptr;
}

// True when the message was one of the events handled here.
bool CmEvent(DeviceServiceInstance* inst, uint16_t type, void* msg) {
  switch (type) {
    case 0x8721: {
      auto* m = static_cast<OvkBtCmPrim8721*>(msg);
      if (m->result == 0) {
        // 0x30 and 0x10 differ in bit 5, the bit SecurityFlag reads. A failed connection leaves
        // the list untouched.
        OvkAndroidDeviceServiceUpdateDevice(inst, m->addr, m->classOfDevice, 127, true,
                                            m->addressFlag == 1 ? 0x30 : 0x10);
        OvkAndroidDeviceServiceSetDeviceState(inst, m->addr, kTemporary | kConnected, ~0u, true);
      }
      return true;
    }
    case 0x8722: {
      auto* m = static_cast<OvkBtCmPrim8722*>(msg);
      // LossReason runs before the list changes, and a 19 is recorded as kReason19 in the same
      // step that clears kConnected.
      OvkAndroidDeviceServiceSetDeviceState(
          inst, m->addr, LossReason(inst, m->addr) == 19 ? uint32_t(kReason19) : 0u, ~kConnected,
          true);
      // An information search cannot finish over a lost link, so its mark goes too, without an
      // announcement of its own.
      if (DeviceServiceDeviceEntry* d = Find(inst, m->addr)) d->state &= ~kInfoPending;
      return true;
    }
    case 0x8742: {
      auto* m = static_cast<OvkBtCmPrim8742*>(msg);
      OvkAndroidDeviceServiceUpdateDevice(inst, m->addr, 0, 127, true,
                                          m->addressFlag == 1 ? 0x20 : 0);
      return true;
    }
    // Counted as handled with nothing to do, which keeps it from the searches and the pending
    // operations.
    case 0x871D:
      return true;
    case 0x8727: {
      // The same pair that SwitchOff sends; SwitchOnAddress later sends what scanMode asks for.
      OvkBtCmPut(OvkBtCmPrim0017New(1, 1));
      // Clients wait for it: one the store cannot take now is written again
      // until it holds.
      int r = hu_property_set_state("OvkMeridal.stack.ready", "yes");
      LOGI("OvkMeridal.stack.ready yes: %d", r);
      return true;
    }
    default:
      return false;
  }
}

void ControlMessage(DeviceServiceInstance* inst, void* msg) {
  uint16_t type = *static_cast<uint16_t*>(msg);
  if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) {
    // Discovery is ended before the change is accepted below.
    if (inst->discovering) CancelSearch(inst);
    if (StopDiscoverableTimeout(inst)) {
      // Clears bit 1 and leaves bit 0, so scanMode 3 becomes 1. It is announced only when a
      // discoverable timeout was in fact running.
      inst->scanMode &= ~2u;
      AnnounceScanMode(inst);
    }
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(inst->queue));
  } else if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    // Clients hear of the switch-off here, after the control task has confirmed the change that
    // SwitchOffDone asked for, not when the controller did.
    if (inst->state == 0) Announce(NewRecord<DeviceServiceMsg802d>(0x803F));
  }
}

// Sends one message to its handler and settles who frees it: inst->message holds it until somebody
// takes it over and clears the field, and what is left at the end is freed here. A new branch that
// keeps the message must clear the field, or it is freed twice.
void Handle(DeviceServiceInstance* inst, uint16_t primClass, void* msg) {
  inst->msgClass = primClass;
  inst->message = msg;
  uint16_t type = *static_cast<uint16_t*>(msg);
  switch (primClass) {
    case DEVICE_SERVICE_PRIM:
      // A type of 0x3B or more has no handler; it is dropped and freed below.
      if (type < 0x3B) StartRequest(inst, msg);
      break;
    case kAvCtrlPrim:
      if (type == 0x805C)
        OvkAndroidDeviceServiceStartDiscovery(inst, static_cast<AvCtrl8001*>(msg)->value);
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
      // The order matters: a record search under way takes its events first, then come the general
      // events, then the channel search, and the pending operations get the rest.
      if (RecordSearchEvent(inst, type, msg)) break;
      if (CmEvent(inst, type, msg)) break;
      if (OvkBtUtilIsSearchMessage(primClass, msg)) {
        // True means that the search has taken the message over.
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
      // Events go to ScEvent and stay owned here. Confirms go to the operation that waits for
      // them, which then owns the message.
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
    // Messages of the service, control and audio classes are freed whole; those of the kit need
    // the free function of their class.
    if (primClass == DEVICE_SERVICE_PRIM || primClass == OVK_ANDROID_CONTROL_PRIM ||
        primClass == kAvCtrlPrim)
      ServiceMessageFree(primClass, inst->message);
    else
      FreeKit(primClass, inst->message);
    inst->message = nullptr;
  }
}

void FreeAll(DeviceServiceInstance* inst) {
  for (auto& x : inst->infoTimers) {
    // A timer left running would fire with an instance that no longer exists. Its argument is
    // freed here because its handler will not run.
    OvkSchedTimerCancel(x.first, nullptr, nullptr);
    OvkMemFree(x.second);
  }
  inst->infoTimers.clear();
  while (!inst->pending.empty()) {
    DeviceServicePendingOp* op = inst->pending.front();
    if (op->timer != kNoTimer) OvkSchedTimerCancel(op->timer, nullptr, nullptr);
    // Releasing removes the operation from the front of the list, which is what ends the loop.
    OvkAndroidDeviceServiceReleaseOp(inst, op);
  }
  OvkAndroidDeviceServiceMaskDevices(inst, 0, ~0u);
  for (auto& d : inst->devices) OvkMemFree(d.name);
  inst->devices.clear();
  // The request of an unfinished channel search belongs to the instance and not to an operation,
  // so the loop above does not free it.
  ServiceMessageFree(DEVICE_SERVICE_PRIM, inst->channelRequest);
  inst->channelRequest = nullptr;
  OvkBtUtilSearchDestroy(inst->search);
  OvkRandomDestroy(inst->random);
  delete inst;
}

void MatchKitMessage(DeviceServiceInstance* inst, uint16_t primClass, void* message) {
  uint16_t type = *static_cast<uint16_t*>(message);
  for (DeviceServicePendingOp* op : inst->pending) {
    // The oldest operation waiting for this class and type comes first, so equal requests are
    // served in the order they came.
    if (op->expClass != primClass || op->expType != type) continue;
    if (op->match) {
      OvkBdAddr a{};
      // Another record may be waiting for this address: keep walking.
      if (!op->match(message, &a) || !Same(a, op->matchAddr)) continue;
    }
    // The operation owns the confirm from here and frees it on release.
    op->kitMessage = message;
    op->kitClass = primClass;
    // Cleared before the continuation runs, because that may call Wait for a further confirm;
    // clearing afterwards would wipe out the new expectation.
    op->expClass = op->expType = kNone;
    inst->current = op;
    op->cont(inst, op->state);
    // An operation that waits again, as SwitchOnAddress does, has state 1 and stays in the list.
    if (op->state == 2) OvkAndroidDeviceServiceReleaseOp(inst, op);
    inst->current = nullptr;
    // The walk must stop here, since the release has removed the current element from the list.
    return;
  }
  // Nobody waits for it, so it is freed as its class requires.
  FreeKit(primClass, message);
}

}  // namespace devsvc

using devsvc::DeviceServiceInstance;

extern "C" void OvkAndroidDeviceServiceInit(void** instance) {
  auto* inst = new DeviceServiceInstance;
  // Taken from the running task, so this must be called in the task that is to receive the
  // confirms.
  inst->queue = OvkSchedCurrentQueue();
  inst->search =
      OvkBtUtilSearchCreate(devsvc::OvkAndroidDeviceServiceSdpResultCallback, inst->queue);
  inst->random = OvkRandomCreate();
  *instance = inst;
  // Registers with the control task and sets up the kit, but leaves the service off until a client
  // sends request 0x00.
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
  // Handles one message for each call and does nothing when the queue is empty.
  if (!OvkSchedMessageGet(&primClass, &msg)) return;
  if (!msg) return;
  devsvc::Handle(static_cast<DeviceServiceInstance*>(*instance), primClass, msg);
}

extern "C" void OvkAndroidDeviceServiceDeinit(void** instance) {
  uint16_t primClass;
  void* msg;
  while (OvkSchedMessageGet(&primClass, &msg)) ServiceMessageFree(primClass, msg);
  // The queue has been emptied by now, and an instance that was not created is passed over.
  if (*instance) devsvc::FreeAll(static_cast<DeviceServiceInstance*>(*instance));
  *instance = nullptr;
}

