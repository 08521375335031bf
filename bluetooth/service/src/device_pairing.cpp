// Device service: pairing and security requests, the security
// controller's pairing events, bonding and the reason of a link loss.
#include "device_service_internal.h"

namespace devsvc {


// Takes bit 5 of the entry's kind for the answers to the security controller: kind 0x30 gives 1,
// kind 0x10 gives 0. An address without an entry also gives 0, so callers need no check of their
// own.
uint8_t SecurityFlag(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  return d ? (uint8_t)((d->kind >> 5) & 1) : 0;
}
uint8_t BondedBit(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  return d && (d->state & kBonded) ? 1 : 0;
}
uint32_t StateOf(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  DeviceServiceDeviceEntry* d = Find(inst, a);
  return d ? d->state : 0;
}
// Both conditions must hold: io 1 with auth 3 gives 1, while io 3 with auth 5 and io 1 with auth 4
// give 0. ScEvent passes the result to clients in 0x8040.
uint8_t Mitm(uint8_t io, uint8_t auth) {
  return (io == 1 || io == 2) && (auth == 1 || auth == 3 || auth == 5) ? 1 : 0;
}

// The one accept value fills three arguments, so they cannot disagree. A refusal is sent with
// accept 0, length 0 and a null pin.
void ScPin(const OvkBdAddr& a, uint8_t accept, uint8_t len, const uint8_t* pin, uint8_t flag) {
  OvkBtScPrim0003Send(accept, &a, accept, accept, len, pin, flag);
}
void ScPasskey(const OvkBdAddr& a, uint8_t accept, uint32_t passkey, uint8_t flag) {
  auto* m = NewRecord<OvkBtScPrim000f>(0x000F);
  m->accept = m->accept2 = m->accept3 = accept;
  m->addr = a;
  m->passkey = passkey;
  m->flag = flag;
  OvkBtScPut(m);
}
// Notification, comparison, consent and out-of-band accepts share one layout.
void ScDecision(uint16_t type, const OvkBdAddr& a, uint8_t accept, uint8_t flag) {
  auto* m = NewRecord<OvkBtScPrim0010>(type);
  m->accept = m->accept2 = m->accept3 = accept;
  m->addr = a;
  m->flag = flag;
  OvkBtScPut(m);
}
void ScQueueAddr(uint16_t type, uint16_t queue, const OvkBdAddr& a, uint8_t flag) {
  auto* m = NewRecord<OvkBtScPrim0002>(type);
  m->queue = queue;
  m->addr = a;
  m->flag = flag;
  OvkBtScPut(m);
}

// Adds a bit and, with the mask ~0u, leaves the others alone; ClearPairing does the reverse and
// adds nothing while masking out kRequestBits.
void SetBonded(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  OvkAndroidDeviceServiceSetDeviceState(inst, a, kBonded, ~0u, true);
}
void ClearPairing(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  OvkAndroidDeviceServiceSetDeviceState(inst, a, 0, ~kRequestBits, true);
}
// The record carries the bonded bit as it stands now, so a failed new pairing with a device that
// is still bonded is announced with 1, not 0.
void AnnounceBondFailed(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  auto* m = NewRecord<DeviceServiceMsg8036>(0x803B);
  m->addr = a;
  m->a = BondedBit(inst, a);
  Announce(m);
}
// The kind tells clients which question is open: 0 for event 0x800B, 1 for 0x800D, 2 for 0x800C, 3
// for 0x800E and 4 for 0x8010. ScEvent passes on the event's value with kinds 1 and 2 and sends 0
// with the rest.
void Announce8040(const OvkBdAddr& a, uint8_t mitm, uint8_t kind, uint32_t value) {
  auto* m = NewRecord<DeviceServiceMsg8040>(0x8040);
  m->addr = a;
  m->a = mitm;
  m->b = kind;
  m->c = value;
  Announce(m);
}
void AnswerChannel(uint16_t queue, const OvkBdAddr& a, uint32_t channel) {
  auto* m = NewRecord<DeviceServiceMsg8026>(0x8026);
  m->addr = a;
  m->a = channel;
  // With no requester the record would be left without an owner, so it is freed here instead of
  // being posted.
  if (queue == kNone) {
    ServiceMessageFree(DEVICE_SERVICE_PRIM, m);
    return;
  }
  Put(queue, m);
}

// Ends the channel search (answered "not found") when it is for this address.
void StopChannelSearch(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  auto* r = static_cast<DeviceServiceMsg0026*>(inst->channelRequest);
  // A search for another device goes on undisturbed.
  if (!r || !Same(r->addr, a)) return;
  if (inst->channelRequester != kNone) AnswerChannel(inst->channelRequester, a, kNotFound);
  // The result callback answers when a requester is set, so clearing it keeps a late result from
  // giving the same request a second answer.
  inst->channelRequester = kNone;
  OvkThreadSleep(5);
  OvkBtUtilSearchCancel(inst, inst->search);
  // ServiceChannel passes the address that lies inside this very record, so the record may be
  // freed only after the last use of a.
  ServiceMessageFree(DEVICE_SERVICE_PRIM, r);
  inst->channelRequest = nullptr;
}

// A pairing request of the kit: the entry, its pending kind and its name.
void PairingRequest(DeviceServiceInstance* inst, const OvkBtScPrim8000* m, uint32_t kind) {
  // The entry is updated first, so that the state and the name set below have an entry to go to.
  OvkAndroidDeviceServiceUpdateDevice(inst, m->addr, m->classOfDevice, 127, true, 0);
  OvkAndroidDeviceServiceSetDeviceState(inst, m->addr, kind, ~0u, true);
  char name[OVK_BT_NAME_MAX];
  // The field may be filled to its last byte. It is copied so that it can be ended there without
  // changing the kit's message.
  memcpy(name, m->name, sizeof name);
  name[sizeof name - 1] = 0;
  // An empty name is skipped, so a name learnt earlier is not replaced by nothing.
  if (name[0]) OvkAndroidDeviceServiceSetDeviceName(inst, m->addr, name, true);
}

bool AutoAcceptable(DeviceServiceInstance* inst, const OvkBtScPrim8000* m) {
  // Bond sets localBonding to 1 and BondDone sets it back to 0, so a pairing started from this
  // side is put to the user. With localRequirements 4, remote requirements 0 or 4 pass and 1 does
  // not.
  return inst->localBonding == 0 && m->localRequirements == 4 &&
         (m->authRequirements == 0 || m->authRequirements == 4);
}

// Handles the security events that no pending operation waits for. The message stays with Handle,
// which frees it afterwards, so whatever is kept from it must be copied. IsScEvent has to list the
// same types as this switch.
void ScEvent(DeviceServiceInstance* inst, uint16_t type, void* msg) {
  bool on = inst->state == 1;
  switch (type) {
    case 0x8000: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      // The pending kind is recorded before the channel search is stopped: from then on
      // ServiceChannel turns down a new search for this address, because one of kRequestBits is
      // set.
      PairingRequest(inst, m, kPin);
      StopChannelSearch(inst, m->addr);
      AnnounceAddr(0x803A, m->addr);
      return;
    }
    case 0x8002: {
      auto* m = static_cast<OvkBtScPrim8002*>(msg);
      if (on) AnnounceAddr(0x8038, m->addr);
      // The bond is gone whether or not the service is on, so the bit is cleared in both cases;
      // clients hear of it only while it is on.
      OvkAndroidDeviceServiceSetDeviceState(inst, m->addr, 0, ~kBonded, true);
      return;
    }
    case 0x8005: {
      auto* r = NewRecord<OvkBtScPrim0006>(0x0006);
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
          // The low two bits pick one of the four delays, so a random value of 6 gives index 2 and
          // 3000000. BondDone, for a bond requested here, passes 0 instead.
          OvkAndroidDeviceServiceScheduleInfoSearch(inst, m->addr,
                                                    kDelays[OvkRandomNext(inst->random) & 3]);
        }
      }
      // Puts back the value Init sends, which Bond or LocalOobDone may have changed to 2. This and
      // the clearing below also happen after a failure or while the service is off, so no request
      // bit is left behind.
      OvkBtScPrim0019Send(0);
      ClearPairing(inst, m->addr);
      return;
    }
    case 0x800B:
    case 0x800C: {
      auto* m = static_cast<OvkBtScPrim8000*>(msg);
      if (!on) return;
      // The two events differ in who shows the number: 0x800C brings one in value for the user to
      // see, while 0x800B asks for one, so its value goes out as 0.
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
      // Looked up before PairingRequest, which updates the list for this address; afterwards a new
      // device could not be told from a known one. The flag is copied out for the same reason.
      DeviceServiceDeviceEntry* before = Find(inst, m->addr);
      bool existed = before != nullptr;
      uint8_t flag = existed ? (uint8_t)((before->kind >> 5) & 1) : 0;
      uint16_t answer = comparison ? 0x0011 : 0x0012;
      // A device that had an entry before this event is accepted with its stored flag. One that
      // had none is answered with 0 and the address type of the event.
      auto autoAnswer = [&] {
        ScDecision(answer, m->addr, existed ? 1 : 0, existed ? flag : m->addressType);
      };
      // LossReason gives 19 only while this value is 1, so a new comparison withdraws a reason
      // left from an earlier 0x801A.
      if (comparison) inst->securityValue = 0;
      PairingRequest(inst, m, comparison ? kComparison : kConsent);
      // This path returns before StopChannelSearch, so a channel search for the same device keeps
      // running.
      if (!comparison && m->autoAccept) {
        autoAnswer();
        return;
      }
      StopChannelSearch(inst, m->addr);
      // The request bit is already set here, so a client that gets 0x8040 can answer through
      // ConfirmPairing, which looks the bit up.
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
      // Recorded under kConsent like 0x800E; clients tell the two apart by kind 4 in the
      // announcement.
      PairingRequest(inst, m, kConsent);
      StopChannelSearch(inst, m->addr);
      Announce8040(m->addr, Mitm(m->ioCapability, m->authRequirements), 4, 0);
      return;
    }
    case 0x8018: {
      auto* m = static_cast<OvkBtScPrim8001*>(msg);
      // Success needs a known supplier, the service on and result 0. Anything else is announced as
      // a failed bond, even while the service is off, which 0x8006 does not do.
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
      // Kept until a link is lost, when LossReason reads it.
      inst->securityValue = static_cast<OvkBtScPrim801a*>(msg)->value;
      return;
    default:
      return;
  }
}

// Handle asks this before it looks at pending operations. 0x8001 and 0x800F are left out on
// purpose: Bond and ReadLocalOob wait for them, and listing them here would leave those operations
// waiting for good.
bool IsScEvent(uint16_t type) {
  switch (type) {
    case 0x8000: case 0x8002: case 0x8005: case 0x8006: case 0x800B: case 0x800C:
    case 0x800D: case 0x800E: case 0x8010: case 0x8018: case 0x801A:
      return true;
    default:
      return false;
  }
}

// A match function for WaitFor: it hands out the confirm's address, and 1 says that there was one.
int AddrOfCm8402(const void* m, OvkBdAddr* out) {
  *out = static_cast<const OvkBtCmPrim8402*>(m)->addr;
  return 1;
}
// Like Wait, but the confirm must also carry this address. Two name requests for different devices
// wait for the same type, and without the match the older one would take the other's answer.
void WaitFor(DeviceServicePendingOp* op, uint16_t primClass, uint16_t type, Continuation cont,
             MatchFn match, const OvkBdAddr& a) {
  Wait(op, primClass, type, cont);
  op->match = match;
  op->matchAddr = a;
}

// Finishes both Disconnect and CancelBond, so a cancelled bond is answered twice: 0x8014 at once
// and 0x8012 when the link is down.
void LinkDropped(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  AnswerU8(op, 0x8012, Kit<OvkBtCmPrim8500>(op)->result == 0);
  op->state = 2;
}
void DropLink(DeviceServiceInstance* inst, DeviceServicePendingOp* op, const OvkBdAddr& a) {
  Wait(op, OVK_BT_CM_PRIM, 0x871B, LinkDropped);
  OvkBtCmPrim0043Send(inst->queue, &a);
}

void Disconnect(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8012, 0);
    op->state = 2;
    return;
  }
  DropLink(inst, op, Req<DeviceServiceMsg0007>(op)->addr);
}

// Turns the kit's result into the code of answer 0x8039. From supplier 0x0021, result 1 gives 1
// and result 7 gives 4; from 0x0000, 0x05 gives 1 and 0x22 gives 2. Only supplier 0x0021 can give
// 0, the code BondDone takes as success.
uint32_t BondCode(uint16_t result, uint16_t supplier) {
  if (supplier == 0x0021) return result == 0 ? 0 : result == 1 ? 1 : 4;
  if (supplier == 0x0000) {
    if (result == 0x05) return 1;
    if (result == 0x18 || result == 0x22) return 2;
  }
  return 4;
}

void BondDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* k = Kit<OvkBtScPrim8001>(op);
  OvkBdAddr a = Req<DeviceServiceMsg0013>(op)->addr;
  op->state = 2;
  // Cleared before the early return below; otherwise a bond that ends while the service is off
  // would keep AutoAcceptable false from then on.
  inst->localBonding = 0;
  if (inst->state != 1) return;
  uint32_t code = BondCode(k->result, k->supplier);
  auto* m = NewRecord<DeviceServiceMsg8026>(0x8039);
  m->addr = a;
  m->a = code;
  // The requester gets its answer before the bond is announced to everyone.
  Answer(op, m);
  if (code == 0) {
    SetBonded(inst, a);
    OvkThreadSleep(5);
    AnnounceAddr(0x8037, a);
    OvkAndroidDeviceServiceScheduleInfoSearch(inst, a, 0);
  }
  OvkBtScPrim0019Send(0);
  ClearPairing(inst, a);
}

void Bond(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* r = Req<DeviceServiceMsg0013>(op);
  DeviceServiceDeviceEntry* d = Find(inst, r->addr);
  // The first reason that applies wins, so a service that is off answers 1 even during a
  // discovery. These codes share the field that BondDone fills from BondCode.
  uint32_t refusal = 0;
  if (inst->state != 1)
    refusal = 1;
  else if (inst->discovering)
    refusal = 5;
  else if (d && KindValue(d->kind) == 1)
    refusal = 8;
  if (refusal) {
    auto* m = NewRecord<DeviceServiceMsg8026>(0x8039);
    m->addr = r->addr;
    m->a = refusal;
    Answer(op, m);
    op->state = 2;
    return;
  }
  Wait(op, OVK_BT_SC_PRIM, 0x8001, BondDone);
  // Asked for by the request's b; BondDone sends 0 again at the end.
  if (r->b) OvkBtScPrim0019Send(2);
  OvkAndroidDeviceServiceUpdateDevice(inst, r->addr, 0, 127, true, 0);
  // The mask ~0x3F drops the low six state bits left from earlier, so a state of 0x53 becomes
  // 0x40.
  OvkAndroidDeviceServiceSetDeviceState(inst, r->addr, 0, ~0x3Fu, true);
  inst->localBonding = 1;
  auto* m = NewRecord<OvkBtScPrim0001>(0x0001);
  m->queue = inst->queue;
  m->addr = r->addr;
  OvkBtScPut(m);
}

void CancelBond(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  if (inst->state != 1) {
    AnswerU8(op, 0x8014, 0);
    op->state = 2;
    return;
  }
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = StateOf(inst, a);
  uint8_t flag = SecurityFlag(inst, a);
  // The refusal must fit the question the kit is waiting on, so the pending bit picks the message.
  // With no question open, 0x000C goes out to stop the bonding itself.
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
  // The operation stays pending until the 0x871B confirm, and LinkDropped ends it.
  DropLink(inst, op, a);
}

void RemoveBond(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  if (inst->state != 1) {
    AnswerU8(op, 0x8015, 0);
    return;
  }
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  // The answer below means that the removal was requested. The bonded bit stays until the 0x8002
  // event clears it.
  ScQueueAddr(0x0002, inst->queue, a, SecurityFlag(inst, a));
  AnswerU8(op, 0x8015, 1);
}

void OvkAndroidDeviceServiceSetPinReqHandler(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0027>(op);
  // While the service is off no bit counts as pending, so the request ends in the last branch with
  // 0 and nothing goes to the kit.
  uint32_t s = inst->state == 1 ? StateOf(inst, r->addr) : 0;
  uint8_t flag = SecurityFlag(inst, r->addr);
  if (s & kPin) {
    ScPin(r->addr, 1, r->len, r->pin, flag);
    AnswerU8(op, 0x8027, 1);
  } else if ((s & kPasskey) && r->len > 0) {
    uint32_t passkey = 0;
    // Characters other than digits are passed over and leading zeros vanish: "12 34" gives 1234
    // and "000042" gives 42.
    for (uint8_t i = 0; i < r->len && r->pin; i++)
      if (r->pin[i] >= '0' && r->pin[i] <= '9')
        passkey = passkey * 10 + (uint32_t)(r->pin[i] - '0');
    // The passkey is a secret: its length only.
    LOGI("passkey answer of %u characters", r->len);
    ScPasskey(r->addr, 1, passkey, flag);
    AnswerU8(op, 0x8027, 1);
  } else if (s & kPasskey) {
    // An empty answer to a passkey question refuses the pairing, so the kit is not left waiting.
    ScPasskey(r->addr, 0, 0, flag);
    AnswerU8(op, 0x8027, 0);
  } else {
    AnswerU8(op, 0x8027, 0);
  }
}

void Reject(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = inst->state == 1 ? StateOf(inst, a) : 0;
  uint8_t flag = SecurityFlag(inst, a);
  // Covers the two questions that want typed input. For the other kinds nothing is sent and the
  // answer is 0; CancelBond is the way to refuse those.
  if (s & kPin)
    ScPin(a, 0, 0, nullptr, flag);
  else if (s & kPasskey)
    ScPasskey(a, 0, 0, flag);
  AnswerU8(op, 0x8028, (s & (kPin | kPasskey)) ? 1 : 0);
}

void ConfirmPairing(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  OvkBdAddr a = Req<DeviceServiceMsg0007>(op)->addr;
  uint32_t s = inst->state == 1 ? StateOf(inst, a) : 0;
  // Answer 0 doubles as "no question open": nothing is sent then and the client gets 0.
  uint16_t answer = s & kComparison     ? 0x0011
                    : s & kNotification ? 0x0010
                    : s & kConsent      ? 0x0012
                                        : 0;
  if (answer) ScDecision(answer, a, 1, SecurityFlag(inst, a));
  AnswerU8(op, 0x8029, answer ? 1 : 0);
}

void SetAuthorisation(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0033>(op);
  SecurityDbEntry row;
  // A device without a row cannot be authorised. One whose row already holds the value skips both
  // the write and the kit and is answered 1.
  if (!SecDbReadDevice(&r->addr, &row)) {
    AnswerU8(op, 0x8047, 0);
    return;
  }
  if (row.authorised != r->a) {
    // Answered as set once it would survive a power cut: the row is changed
    // here before the answer (the kit writes it only after), and a change
    // that cannot be stored is answered 0 and not handed to the kit.
    if (SecDbWriteAuthorised(&r->addr, r->a) != 1) {
      LOGE("authorisation not stored (error %d): answered as not set", SecDbLastResult());
      AnswerU8(op, 0x8047, 0);
      return;
    }
    auto* m = NewRecord<OvkBtScPrim0009>(0x0009);
    m->addr = r->addr;
    m->authorised = r->a;
    OvkBtScPut(m);
  }
  AnswerU8(op, 0x8047, 1);
}

void ReadAuthorisation(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  SecurityDbEntry row;
  auto* m = NewRecord<DeviceServiceMsg8048>(0x8048);
  // The answer itself is given as good even without a row; b is filled in only when there is one.
  m->a = 1;
  if (SecDbReadDevice(&Req<DeviceServiceMsg0007>(op)->addr, &row)) m->b = row.authorised;
  Answer(op, m);
}

void LocalOobDone(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  auto* k = Kit<OvkBtScPrim800f>(op);
  auto* m = NewRecord<DeviceServiceMsg8049>(0x8049);
  m->addr = k->addr;
  // At most 16 bytes of each value are passed on, so a length of 20 becomes 16. The bytes are
  // duplicated because the confirm is freed together with the operation.
  m->len1 = k->hashLength < 16 ? k->hashLength : 16;
  m->len2 = k->randomizerLength < 16 ? k->randomizerLength : 16;
  if (m->len1) m->data1 = static_cast<uint8_t*>(OvkMemDup(k->hash, m->len1));
  if (m->len2) m->data2 = static_cast<uint8_t*>(OvkMemDup(k->randomizer, m->len2));
  m->a = k->result == 0 && k->supplier == 0x0021;
  Answer(op, m);
  OvkBtScPrim0019Send(2);
  op->state = 2;
}

void ReadLocalOob(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  Wait(op, OVK_BT_SC_PRIM, 0x800F, LocalOobDone);
  auto* m = NewRecord<OvkBtScPrim0015>(0x0015);
  m->queue = inst->queue;
  OvkBtScPut(m);
}

// No requester field: the answer goes to the service's Android queue.
void RemoteOob(DeviceServiceInstance* inst, uint32_t) {
  DeviceServicePendingOp* op = inst->current;
  op->state = 2;
  auto* r = Req<DeviceServiceMsg0037>(op);
  auto* m = NewRecord<DeviceServiceMsg8002>(0x804A);
  if (inst->state == 1) {
    // The data goes to the kit ahead of the acceptance 0x001A, which relies on it. While the
    // service is off nothing is sent and result is not set to 1.
    auto* d = NewRecord<OvkBtScPrim0016>(0x0016);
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
uint32_t LossReason(DeviceServiceInstance* inst, const OvkBdAddr& a) {
  if (inst->securityValue != 1) return 0;
  SecurityDbEntry row;
  // A device that has a row gives no reason, and the value stays for a later loss. For one without
  // a row the value is used up, so the next loss gives 0 again.
  if (SecDbReadDevice(&a, &row)) return 0;
  inst->securityValue = 0;
  return 19;
}

}  // namespace devsvc
