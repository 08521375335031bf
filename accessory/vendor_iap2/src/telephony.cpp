// Telephony: call-state and communications subscriptions, the device's
// updates as host events, a call's vCard over a file transfer, and the
// host's call-control requests.
#include <iap2vendor/iAP2SessCtrl.h>

#include <atomic>
#include <memory>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// Turns telephony messages from the device into Parcel events for the host, and host requests into
// control messages for the device. Inbound, a parameter table drives per-id callbacks that store
// values in the control session, and getters then copy them into a Parcel for iAP2CtrlSess_Notify.
// Outbound, an entry point stores the host's values in the session and a packet builder reads them
// back through its own table. Both directions use those fields under telephonyLock, while the
// subscription switches are process-wide atomics. Recents and favourites pass through a temporary
// record that lives for one message.
constexpr int32_t kCallStateRows = 12;
constexpr int32_t kUpdateRows = 18;

// Subscription switches, process-wide like the other identification
// switches: every call-state property starts on, no communications one.
struct Switches {
  // The index is the parameter id, so slot 5 decides whether id 5 is requested. Being atomic, the
  // switches can be read by subscription() without telephonyLock.
  std::atomic<int8_t> callState[kCallStateRows];
  std::atomic<int8_t> updates[kUpdateRows];
  Switches() {
    for (auto& v : callState) v.store(1);
    for (auto& v : updates) v.store(0);
  }
};
// The local static is built on first use, so the defaults are in place before any caller can read
// or change a switch.
Switches& switches() {
  static Switches s;
  return s;
}

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// An empty payload returns 0 and keeps the earlier text. The capacity is fixed at 1024, so each
// field passed in must be at least that large.
int32_t storeText(char* field, const uint8_t* d, int32_t len) {
  if (len < 1) return 0;
  return iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUtf8, field, 1024);
}
// Returns false on an empty payload without touching *out, so callers must check the result before
// they use their uninitialised byte.
bool byte(const uint8_t* d, int32_t len, uint8_t* out) {
  if (len < 1) return false;
  *out = d[0];
  return true;
}

// ---- call state ----

#define TEXT_CB(name, field)                                                               \
  int32_t name(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t, uint16_t) {            \
    return storeText(ctl(s)->field, d, len);                                               \
  }
// Same callback shape for one-byte values: an empty payload leaves the session field as it was and
// returns 0.
#define BYTE_CB(name, field)                                                               \
  int32_t name(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t, uint16_t) {            \
    uint8_t v;                                                                             \
    if (!byte(d, len, &v)) return 0;                                                       \
    ctl(s)->field = v;                                                                     \
    return 1;                                                                              \
  }

// These run while iAP2ControlTelephonyCallStateInfo parses a message with telephonyLock held, so
// they write the session fields without locking.
TEXT_CB(iAP2ControlTelephonyCallStatePhoneNum, telPhoneNumber)
TEXT_CB(iAP2ControlTelephonyCallStateCallerName, telCallerName)
TEXT_CB(iAP2ControlTelephonyCallStateUniqueCallerID, telUniqueCallerId)
TEXT_CB(iAP2ControlTelephonyCallStateAddressBookId, telAddressBookId)
TEXT_CB(iAP2ControlTelephonyCallStateLabel, telLabel)
BYTE_CB(iAP2ControlTelephonyCallStateService, telService)
BYTE_CB(iAP2ControlTelephonyCallStateIsConferenced, telConferenced)
BYTE_CB(iAP2ControlTelephonyCallStatevConferenceGroup, telConferenceGroup)
BYTE_CB(iAP2ControlTelephonyCallStateDisconnectReason, telDisconnectReason)

int32_t iAP2ControlTelephonyCallStateStatus(uint8_t* d, int32_t len, uint16_t, void* session,
                                            uint8_t, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  uint8_t v;
  if (!byte(d, len, &v)) return 0;
  // Without the send-DTMF identification the status is renumbered before it is stored: 0 stays 0,
  // 1 becomes 4, 2 becomes 5 and 3 stays 3. Values from 4 up pass unchanged, and the bound also
  // keeps the table index in range.
  if (!iAP2ControlIden_GetUsedCommunicationsSendDTMF(s)) {
    static const uint8_t kRenumber[4] = {0, 4, 5, 3};
    if (v < 4) v = kRenumber[v];
  }
  s->telStatus = v;
  return 1;
}
int32_t iAP2ControlTelephonyCallStateDirection(uint8_t* d, int32_t len, uint16_t, void* session,
                                               uint8_t, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  uint8_t v;
  if (!byte(d, len, &v)) return 0;
  // The direction follows the same switch: 0 becomes 1, 1 becomes 2 and 2 becomes 0, while 3 and
  // above are kept. The host therefore sees one of two numberings, depending on the
  // identification.
  if (!iAP2ControlIden_GetUsedCommunicationsSendDTMF(s)) {
    static const uint8_t kRenumber[3] = {1, 2, 0};
    if (v < 3) v = kRenumber[v];
  }
  s->telDirection = v;
  return 1;
}
int32_t iAP2ControlTelephonyCallStatevCardFileID(uint8_t* d, int32_t len, uint16_t, void* session,
                                                 uint8_t, uint16_t) {
  uint8_t v;
  if (!byte(d, len, &v)) return 0;
  // This id names the file transfer that iAP2ControlTelephonyCallStateInfo sets up once parsing is
  // over.
  ctl(session)->telVCardId = v;
  return 1;
}

// The leading 0 is the row's used flag. It starts clear because a received message decides which
// rows are present.
#define ROW(id, type, cb) {0, id, type, 0, nullptr, cb}
// Row position and id must stay equal: the call-state handler looks at table[5] to learn whether a
// vCard id arrived. Inserting or reordering rows would break that test.
const iAP2SessionPacketParam_st iAP2TelephonyCallStateInfoParams[kCallStateRows] = {
    ROW(0, kiAP2ParamTypeUtf8, iAP2ControlTelephonyCallStatePhoneNum),
    ROW(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonyCallStateCallerName),
    ROW(2, kiAP2ParamTypeEnum, iAP2ControlTelephonyCallStateStatus),
    ROW(3, kiAP2ParamTypeEnum, iAP2ControlTelephonyCallStateDirection),
    ROW(4, kiAP2ParamTypeUtf8, iAP2ControlTelephonyCallStateUniqueCallerID),
    ROW(5, kiAP2ParamTypeUint8, iAP2ControlTelephonyCallStatevCardFileID),
    ROW(6, kiAP2ParamTypeUtf8, iAP2ControlTelephonyCallStateAddressBookId),
    ROW(7, kiAP2ParamTypeUtf8, iAP2ControlTelephonyCallStateLabel),
    ROW(8, kiAP2ParamTypeEnum, iAP2ControlTelephonyCallStateService),
    ROW(9, kiAP2ParamTypeBool, iAP2ControlTelephonyCallStateIsConferenced),
    ROW(10, kiAP2ParamTypeUint8, iAP2ControlTelephonyCallStatevConferenceGroup),
    ROW(11, kiAP2ParamTypeEnum, iAP2ControlTelephonyCallStateDisconnectReason),
};

// Maps the ids declared as Utf8 in the table to their session fields; nullptr tells the string
// getter that the id carries no text.
const char* callStateText(iAP2ControlSession_t* s, uint16_t id) {
  switch (id) {
    case 0: return s->telPhoneNumber;
    case 1: return s->telCallerName;
    case 4: return s->telUniqueCallerId;
    case 6: return s->telAddressBookId;
    case 7: return s->telLabel;
    default: return nullptr;
  }
}

// Writes a count of 1 followed by the value, or a lone 0 for an id that is not numeric. All values
// are widened to 32 bits, so bytes, enums and booleans look alike to the reader.
void iAP2ControlTelephonyCallStateGetParamUint32(void* session, uint16_t id, android::Parcel* p) {
  iAP2ControlSession_t* s = ctl(session);
  int32_t v;
  switch (id) {
    case 2: v = s->telStatus; break;
    case 3: v = s->telDirection; break;
    case 5: v = s->telVCardId; break;
    case 8: v = s->telService; break;
    case 9: v = s->telConferenced; break;
    case 10: v = s->telConferenceGroup; break;
    case 11: v = s->telDisconnectReason; break;
    default: p->writeInt32(0); return;
  }
  p->writeInt32(1);
  p->writeInt32(v);
}
void iAP2ControlTelephonyCallStateGetParamUint64(void*, uint16_t, android::Parcel*) {}
void iAP2ControlTelephonyCallStateGetParamStr(void* session, uint16_t id, android::Parcel* p) {
  const char* t = callStateText(ctl(session), id);
  if (t == nullptr) {
    p->writeInt32(0);
    return;
  }
  // Uses the same count-then-value layout as the numeric getter, so an empty string is still
  // reported as one value.
  p->writeInt32(1);
  p->writeString16(android::String16(t));
}
void iAP2ControlTelephonyCallStateGetParamGroup(void*, uint16_t, android::Parcel*) {}
// The initialiser is positional: 32-bit, 64-bit, string, then group. The 64-bit and group getters
// are empty because no call-state row has such a type.
const iAP2SessionPacketGetter_st iAP2TelephonyCallStateInfoParamCb = {
    iAP2ControlTelephonyCallStateGetParamUint32, iAP2ControlTelephonyCallStateGetParamUint64,
    iAP2ControlTelephonyCallStateGetParamStr, iAP2ControlTelephonyCallStateGetParamGroup};

// ---- communications ----

int32_t updateValue(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t, uint16_t id) {
  iAP2ControlSession_t* s = ctl(session);
  // Id 4 is the only text in this message, so it is handled before the one-byte path, which would
  // keep just its first character.
  if (id == 4) return storeText(s->telOperator, d, len);
  uint8_t v;
  if (!byte(d, len, &v)) return 0;
  switch (id) {
    case 0: s->telStrength = v; break;
    case 1: s->telRegistration = v; break;
    case 2: s->telAirplane = v; break;
    case 3: s->telTTY = v; break;
    default:
      // Ids 5 to 17 share one array, offset by 5: id 5 goes to slot 0 and id 17 to slot 12. The
      // getter uses the same offset, so the two must change together.
      if (id >= 5 && id <= 17) s->telFlags[id - 5] = v;
      break;
  }
  return 1;
}

// One callback serves all rows, because it receives the parameter id as its last argument. Row 4
// is the Utf8 row that updateValue and the string getter single out.
const iAP2SessionPacketParam_st iAP2TelephonyUpdatesList[kUpdateRows] = {
    ROW(0, kiAP2ParamTypeEnum, updateValue),  ROW(1, kiAP2ParamTypeEnum, updateValue),
    ROW(2, kiAP2ParamTypeBool, updateValue),  ROW(3, kiAP2ParamTypeBool, updateValue),
    ROW(4, kiAP2ParamTypeUtf8, updateValue),  ROW(5, kiAP2ParamTypeBool, updateValue),
    ROW(6, kiAP2ParamTypeBool, updateValue),  ROW(7, kiAP2ParamTypeBool, updateValue),
    ROW(8, kiAP2ParamTypeBool, updateValue),  ROW(9, kiAP2ParamTypeBool, updateValue),
    ROW(10, kiAP2ParamTypeUint8, updateValue), ROW(11, kiAP2ParamTypeUint8, updateValue),
    ROW(12, kiAP2ParamTypeBool, updateValue), ROW(13, kiAP2ParamTypeBool, updateValue),
    ROW(14, kiAP2ParamTypeBool, updateValue), ROW(15, kiAP2ParamTypeBool, updateValue),
    ROW(16, kiAP2ParamTypeBool, updateValue), ROW(17, kiAP2ParamTypeBool, updateValue),
};
#undef ROW

// Mirror of updateValue: ids 0 to 3 have their own fields and 5 to 17 come from telFlags. The
// range check comes before the subtraction, so id 4 or an id above 17 writes 0 instead of indexing
// outside the slots in use.
void iAP2ControlTelephonyUpdateGetParamUint32(void* session, uint16_t id, android::Parcel* p) {
  iAP2ControlSession_t* s = ctl(session);
  int32_t v;
  switch (id) {
    case 0: v = s->telStrength; break;
    case 1: v = s->telRegistration; break;
    case 2: v = s->telAirplane; break;
    case 3: v = s->telTTY; break;
    default:
      if (id < 5 || id > 17) {
        p->writeInt32(0);
        return;
      }
      v = s->telFlags[id - 5];
  }
  p->writeInt32(1);
  p->writeInt32(v);
}
void iAP2ControlTelephonyUpdateGetParamUint64(void*, uint16_t, android::Parcel*) {}
void iAP2ControlTelephonyUpdateGetParamStr(void* session, uint16_t id, android::Parcel* p) {
  // Only the operator name is text here; any other id gets a count of 0.
  if (id != 4) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeString16(android::String16(ctl(session)->telOperator));
}
void iAP2ControlTelephonyUpdateGetParamGroup(void*, uint16_t, android::Parcel*) {}
const iAP2SessionPacketGetter_st iAP2TelephonyUpdateParamCb = {
    iAP2ControlTelephonyUpdateGetParamUint32, iAP2ControlTelephonyUpdateGetParamUint64,
    iAP2ControlTelephonyUpdateGetParamStr, iAP2ControlTelephonyUpdateGetParamGroup};

// ---- subscriptions ----

int32_t propertyRequests(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t) { return 0; }

// Builds a start message whose parameters are bare ids. Each row's used flag is copied from its
// switch, and the callback returns length 0, so the presence of the id is the whole request. A
// switch changed after this copy affects the next request, not this one.
iAP2SessionPacket* subscription(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                uint32_t len, uint16_t msgId, std::atomic<int8_t>* switchesOf,
                                int32_t rows, const char* name) {
  // Sized for the larger of the two subscriptions, 18 rows, so the 12-row call-state one fits too.
  // A longer switch list would need a larger array.
  iAP2SessionPacketParam_st table[kUpdateRows];
  for (int32_t i = 0; i < rows; ++i)
    table[i] = {uint16_t(switchesOf[i].load() ? 1 : 0), uint16_t(i), kiAP2ParamTypeNone, 0,
                nullptr, propertyRequests};
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, table,
                                                   rows, name);
}

// ---- call control ----

int32_t writeByte(uint8_t* d, int32_t len, uint8_t sizeOnly, int32_t v) {
  // The size-only call reports the length without touching d, so it must return the same length as
  // the real write below.
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  // Only the low 8 bits are sent, so a stored 257 would go out as 1.
  d[0] = uint8_t(v);
  return 1;
}
int32_t writeField(uint8_t* d, int32_t len, uint8_t sizeOnly, const char* field) {
  // The std::string is built up to the first NUL, so the field must be terminated. readField
  // ensures this by clearing all 1024 bytes first.
  return iap2ctl::writeText(d, len, sizeOnly, std::string(field));
}

// Reads a call-control string into its field; longer than the field can
// hold with its NUL is refused.
bool readField(iAP2ControlSession_t* s, android::Parcel* p, char* field, const char* what) {
  std::string t = iap2ctl::readText(p);
  // 1023 bytes is the longest text that leaves room for the NUL in a 1024-byte field. One of 1024
  // bytes is refused and logged, and the old field content stays.
  if (t.size() > 1023) {
    iAP2CtrlSess_LogError(s, "%s %s of %zu bytes is too long", __func__, what, t.size());
    return false;
  }
  // Clearing the whole field first both terminates the new text and removes the tail of a longer
  // earlier one.
  memset(field, 0, 1024);
  memcpy(field, t.data(), t.size());
  return true;
}

// Common path of the builders that send stored request values. The table holds callbacks rather
// than data, so the values are read from the session while the packet is being made.
iAP2SessionPacket* callControl(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len,
                               uint16_t msgId, iAP2SessionPacketParam_st* table, int32_t rows,
                               const char* name) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Held over the whole build, so a setter on another thread cannot change a string between the
  // call that measures it and the call that writes it.
  iap2ctl::Lock lock(&s->telephonyLock);
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, table,
                                                   rows, name);
}

// The expression is expanded inside the callback, where d, len, sizeOnly and s are in scope. Each
// use therefore only names the writer and the session field.
#define FIELD_CB(name, expr)                                                                \
  int32_t name(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t sizeOnly, uint16_t) { \
    iAP2ControlSession_t* s = ctl(session);                                                 \
    return expr;                                                                            \
  }
FIELD_CB(iAP2ControlTelephonyInitiialCallType, writeByte(d, len, sizeOnly, s->telDialType))
FIELD_CB(iAP2ControlTelephonyInitiialCallDestination,
         writeField(d, len, sizeOnly, s->telDialDestination))
FIELD_CB(iAP2ControlTelephonyInitiialCallService, writeByte(d, len, sizeOnly, s->telDialService))
FIELD_CB(iAP2ControlTelephonyInitiialCallAddressBookId,
         writeField(d, len, sizeOnly, s->telDialAddressBookId))
FIELD_CB(iAP2ControlTelephonyAcceptCallAction, writeByte(d, len, sizeOnly, s->telAcceptAction))
FIELD_CB(iAP2ControlTelephonyAcceptCallUUID, writeField(d, len, sizeOnly, s->telAcceptUUID))
FIELD_CB(iAP2ControlTelephonyEndCallAction, writeByte(d, len, sizeOnly, s->telEndAction))
FIELD_CB(iAP2ControlTelephonyEndCallUUID, writeField(d, len, sizeOnly, s->telEndUUID))
FIELD_CB(iAP2ControlTelephonyHoldStatusUpdateStatus,
         writeByte(d, len, sizeOnly, s->telHoldStatus))
FIELD_CB(iAP2ControlTelephonyHoldStatusUpdateUUID, writeField(d, len, sizeOnly, s->telHoldUUID))
FIELD_CB(iAP2ControlTelephonyMuteStatusUpdateStatus,
         writeByte(d, len, sizeOnly, s->telMuteStatus))
FIELD_CB(iAP2ControlTelephonySendDTMFTone, writeByte(d, len, sizeOnly, s->telDTMFTone))
FIELD_CB(iAP2ControlTelephonySendDTMFUUID, writeField(d, len, sizeOnly, s->telDTMFUUID))
#undef FIELD_CB

#define SEND(id, type, cb) {1, id, type, 0, nullptr, cb}

template <typename Fill>
int8_t setter(iAP2Link_st* link, android::Parcel* parcel, const char* func, Fill fill) {
  // Frame shared by the request setters: it finds the session, rewinds the Parcel and runs fill
  // under telephonyLock. It returns 1 only when fill accepted the values, and sendCmdWith sends
  // nothing otherwise.
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return 0;
  if (parcel == nullptr) {
    iAP2CtrlSess_LogError(s, "%s(%d) pParcel is null", func, __LINE__);
    return 0;
  }
  // The Parcel may have been read or written before; without the rewind, fill would start at
  // whatever position was left.
  parcel->setDataPosition(0);
  iap2ctl::Lock lock(&s->telephonyLock);
  return fill(s, parcel) ? 1 : 0;
}

}  // namespace

extern "C" {

// Ids outside the table are ignored. The mask loops depend on this, because they pass all bit
// numbers from 0 to 31 while only 0 to 11 have a switch.
void iAP2ControlTelephonySetSupportvCard(int32_t id, int32_t flag) {
  if (id >= 0 && id < kCallStateRows) switches().callState[id].store(flag ? 1 : 0);
}
// The same bound check for the 18 update switches: ids 0 to 17 are stored and others dropped.
void iAP2ControlTelephonySetSupportUpdates(int32_t id, int32_t flag) {
  if (id >= 0 && id < kUpdateRows) switches().updates[id].store(flag ? 1 : 0);
}
void iAP2ControlInfo_SetSupportTelephonyvCardItem(int32_t item, int32_t flag) {
  iAP2ControlTelephonySetSupportvCard(item, flag);
}
void iAP2ControlInfo_SetSupportTelephonyUpdates(int32_t item, int32_t flag) {
  iAP2ControlTelephonySetSupportUpdates(item, flag);
}

// Copies the mask into the switches bit by bit, so a clear bit also turns a default-on property
// off. The result counts set bits in the mask: 0x1003 gives 3, although bit 12 has no switch.
// Switches are shared by the process, so the last session to run this decides for all.
int32_t iAP2ControlTelephonySetUsedStartCallStatePropParam(iAP2ControlSession_t* s) {
  int32_t n = 0;
  for (int b = 0; b < 32; ++b) {
    bool on = (s->telCallStateMask >> b) & 1u;
    iAP2ControlTelephonySetSupportvCard(b, on ? 1 : 0);
    n += on;
  }
  return n;
}

// Works like the call-state version, with switches for bits 0 to 17.
int32_t iAP2ControlTelephonySetUsedStartCommunicationsUpdatesPropParam(iAP2ControlSession_t* s) {
  int32_t n = 0;
  for (int b = 0; b < 32; ++b) {
    bool on = (s->telUpdatesMask >> b) & 1u;
    iAP2ControlTelephonySetSupportUpdates(b, on ? 1 : 0);
    n += on;
  }
  return n;
}

// Loads the subscription masks from the session's info record and applies them to the process-wide
// switches. With no info record both masks are 0, which turns off every call-state and update
// property, including the call-state ones that start on.
void iAP2ControlTelephony_InitProperties(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  uint32_t callState = 0, updates = 0;
  {
    // The masks are copied to locals and infoLock is released before telephonyLock is taken. The
    // list setup at the end takes infoLock while telephonyLock is held, so the nesting order is
    // telephonyLock first; holding both the other way round could deadlock.
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr) {
      callState = uint32_t(s->info->callStateProps);
      updates = uint32_t(s->info->commUpdateProps);
    }
  }
  iap2ctl::Lock lock(&s->telephonyLock);
  s->telCallStateMask = callState;
  s->telUpdatesMask = updates;
  int32_t a = iAP2ControlTelephonySetUsedStartCallStatePropParam(s);
  int32_t b = iAP2ControlTelephonySetUsedStartCommunicationsUpdatesPropParam(s);
  iAP2CtrlSess_LogDbg(s, "%s call state 0x%x (%d) updates 0x%x (%d)", __func__, callState, a,
                      updates, b);
  // Runs with telephonyLock still held, which covers its writes to the three list masks.
  iAP2ControlTelephonyListInit(s);
}

// File-transfer callback for a call's vCard. It acts only in the received state and hands the
// complete buffer to the host as one event; in any other state it just logs progress.
void _iAP2ControlTelephonyGetvCardCB(iAP2FileTransfer_st* xfer, void*) {
  if (xfer == nullptr) return;
  iAP2ControlSession_t* s = iap2ctl::session(xfer->link);
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, " %s %d buffId %d state %d total %llu received %llu", __func__, __LINE__,
                      xfer->buffId, xfer->state, (unsigned long long)xfer->total,
                      (unsigned long long)xfer->buffSize);
  if (xfer->state != kiAP2FileXferStateReceived) return;
  // A transfer without a buffer is still reported, as a blob of length 0, so the host learns that
  // this vCard id has finished.
  uint32_t size = xfer->pBuff != nullptr ? uint32_t(xfer->buffSize) : 0;
  android::Parcel parcel;
  // The Parcel holds two parameters. The first is id 6: type, byte count, then the bytes, which
  // are left out when the count is 0. The second is id 5: type, a count of 1, and the transfer's
  // buffer id, which lets the host match the vCard to its call.
  parcel.writeInt32(2);
  parcel.writeInt32(6);
  parcel.writeInt32(kiAP2ParamTypeBlob);
  parcel.writeInt32(int32_t(size));
  if (size > 0) parcel.write(xfer->pBuff, size);
  parcel.writeInt32(5);
  parcel.writeInt32(kiAP2ParamTypeUint8);
  parcel.writeInt32(1);
  parcel.writeInt32(xfer->buffId);
  iAP2CtrlSess_Notify(s, kiAP2EventCallVCard, 0, 0, &parcel);
  // The dump is limited to the first 32 bytes, so a large vCard does not flood the log.
  if (s->dataDebug && size > 0) iAP2CtrlSess_LogDump(s, xfer->pBuff, size < 32 ? size : 32);
  // Called last, after the event and the dump have used the buffer, because the transfer is handed
  // back here and must not be read afterwards.
  if (s->FileTransferEnd_cb != nullptr) s->FileTransferEnd_cb(xfer);
}

// Handles one call-state message: parse into the session, copy into a Parcel, set up the vCard
// transfer if one was announced, then notify the host.
void iAP2ControlTelephonyCallStateInfo(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iAP2SessionPacketParam_st table[kCallStateRows];
  // Parsing marks rows as used, so each message works on its own copy and the shared table stays
  // constant.
  memcpy(table, iAP2TelephonyCallStateInfoParams, sizeof(table));
  android::Parcel parcel;
  int vCard = -1;
  {
    // Parsing and copying out share one lock, so the Parcel cannot mix values of two messages. The
    // file-session call and the host notification come after the release, so neither runs with
    // telephonyLock held by this function.
    iap2ctl::Lock lock(&s->telephonyLock);
    iAP2SessionPacketParseParamList(table, kCallStateRows, payload, int32_t(len), s,
                                    "TelephonyCallStateInformation");
    iAP2SessionPacketMakeParamPacket(s, table, kCallStateRows, &iAP2TelephonyCallStateInfoParamCb,
                                     &parcel);
    // The stored id may come from an earlier call, so it counts only when this message carried row
    // 5. Otherwise vCard stays -1 and no transfer is created; 0 is a valid id.
    if (table[5].used) vCard = s->telVCardId;
  }
  if (vCard >= 0) {
    // The transfer is set up before the host hears of the call state, and its content arrives
    // later through the callback as a separate event. A failed setup is only logged; the call
    // state is still reported.
    int8_t ret = iAP2FileSessionCreateXfer(link, uint8_t(vCard), 0, _iAP2ControlTelephonyGetvCardCB,
                                           nullptr);
    iAP2CtrlSess_LogDbg(s, " %s %d vCard file transfer id %d ret %d", __func__, __LINE__, vCard,
                        ret);
  }
  iAP2CtrlSess_Notify(s, kiAP2EventCallState, 0, 0, &parcel);
}

// Follows the same steps as the call-state handler, without a file transfer: private table copy,
// parse and copy out under the lock, notify after it.
void iAP2ControlTelephonyUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  iAP2SessionPacketParam_st table[kUpdateRows];
  memcpy(table, iAP2TelephonyUpdatesList, sizeof(table));
  android::Parcel parcel;
  {
    iap2ctl::Lock lock(&s->telephonyLock);
    iAP2SessionPacketParseParamList(table, kUpdateRows, payload, int32_t(len), s, "TelephonyUpdate");
    iAP2SessionPacketMakeParamPacket(s, table, kUpdateRows, &iAP2TelephonyUpdateParamCb, &parcel);
  }
  iAP2CtrlSess_Notify(s, kiAP2EventCommunicationsUpdate, 0, 0, &parcel);
}

// Requests the call-state properties whose switches are on when the packet is built. It needs no
// session lock because it reads only the atomic switches.
iAP2SessionPacket* iAP2ControlTelephonyStartCallStateInfo(iAP2Link_st* link, uint8_t sessionId,
                                                          uint8_t* payload, uint32_t len,
                                                          uint16_t msgId) {
  return subscription(link, sessionId, payload, len, msgId, switches().callState, kCallStateRows,
                      "TelephonyStartCallStateInfo");
}
iAP2SessionPacket* iAP2ControlTelephonyStopCallStateInfo(iAP2Link_st* link, uint8_t sessionId,
                                                         uint8_t* payload, uint32_t len,
                                                         uint16_t msgId) {
  // A null table with 0 rows makes a message without parameters; the message id alone carries the
  // request. The other stop builders and the swap and merge builders do the same.
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "TelephonyStopCallStateInfo");
}
iAP2SessionPacket* iAP2ControlTelephonyStartUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                    uint8_t* payload, uint32_t len, uint16_t msgId) {
  return subscription(link, sessionId, payload, len, msgId, switches().updates, kUpdateRows,
                      "TelephonyStartUpdates");
}
iAP2SessionPacket* iAP2ControlTelephonyStopUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                   uint8_t* payload, uint32_t len, uint16_t msgId) {
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "TelephonyStopUpdates");
}
iAP2SessionPacket* iAP2ControlTelephonySwapCalls(iAP2Link_st* link, uint8_t sessionId,
                                                 uint8_t* payload, uint32_t len, uint16_t msgId) {
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "SwapCall");
}
iAP2SessionPacket* iAP2ControlTelephonyMergeCalls(iAP2Link_st* link, uint8_t sessionId,
                                                  uint8_t* payload, uint32_t len, uint16_t msgId) {
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "MergeCall");
}

iAP2SessionPacket* iAP2ControlTelephonyInitiialCall(iAP2Link_st* link, uint8_t sessionId,
                                                    uint8_t* payload, uint32_t len, uint16_t msgId) {
  // Ids follow the message layout, not the order in which the host supplies the values.
  // Destination is id 1 and service id 2, while the setter reads the service before the
  // destination. Every row is marked used, so empty strings are sent as well.
  iAP2SessionPacketParam_st t[] = {
      SEND(0, kiAP2ParamTypeEnum, iAP2ControlTelephonyInitiialCallType),
      SEND(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonyInitiialCallDestination),
      SEND(2, kiAP2ParamTypeEnum, iAP2ControlTelephonyInitiialCallService),
      SEND(3, kiAP2ParamTypeUtf8, iAP2ControlTelephonyInitiialCallAddressBookId)};
  // The row count is a literal and must be kept equal to the number of entries in t.
  return callControl(link, sessionId, payload, len, msgId, t, 4, "iAP2TelephonyInitialCallList");
}
iAP2SessionPacket* iAP2ControlTelephonyAcceptCall(iAP2Link_st* link, uint8_t sessionId,
                                                  uint8_t* payload, uint32_t len, uint16_t msgId) {
  iAP2SessionPacketParam_st t[] = {
      SEND(0, kiAP2ParamTypeEnum, iAP2ControlTelephonyAcceptCallAction),
      SEND(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonyAcceptCallUUID)};
  return callControl(link, sessionId, payload, len, msgId, t, 2, "iAP2TelephonyAcceptCallList");
}
iAP2SessionPacket* iAP2ControlTelephonyEndCall(iAP2Link_st* link, uint8_t sessionId,
                                               uint8_t* payload, uint32_t len, uint16_t msgId) {
  iAP2SessionPacketParam_st t[] = {SEND(0, kiAP2ParamTypeEnum, iAP2ControlTelephonyEndCallAction),
                                   SEND(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonyEndCallUUID)};
  return callControl(link, sessionId, payload, len, msgId, t, 2, "iAP2TelephonyEndCallList");
}
iAP2SessionPacket* iAP2ControlTelephonyHoldStatusUpdate(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len,
                                                        uint16_t msgId) {
  iAP2SessionPacketParam_st t[] = {
      SEND(0, kiAP2ParamTypeBool, iAP2ControlTelephonyHoldStatusUpdateStatus),
      SEND(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonyHoldStatusUpdateUUID)};
  return callControl(link, sessionId, payload, len, msgId, t, 2,
                     "iAP2TelephonyHoldStatusUpdateList");
}
iAP2SessionPacket* iAP2ControlTelephonyMuteStatusUpdate(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len,
                                                        uint16_t msgId) {
  // The mute request has no call UUID, unlike hold, accept and end, so it applies to no particular
  // call.
  iAP2SessionPacketParam_st t[] = {
      SEND(0, kiAP2ParamTypeBool, iAP2ControlTelephonyMuteStatusUpdateStatus)};
  return callControl(link, sessionId, payload, len, msgId, t, 1,
                     "iAP2TelephonyMuteStatusUpdateList");
}
iAP2SessionPacket* iAP2ControlTelephonySendDTMF(iAP2Link_st* link, uint8_t sessionId,
                                                uint8_t* payload, uint32_t len, uint16_t msgId) {
  iAP2SessionPacketParam_st t[] = {SEND(0, kiAP2ParamTypeEnum, iAP2ControlTelephonySendDTMFTone),
                                   SEND(1, kiAP2ParamTypeUtf8, iAP2ControlTelephonySendDTMFUUID)};
  return callControl(link, sessionId, payload, len, msgId, t, 2, "iAP2TelephonySendDTMFList");
}
#undef SEND

int8_t iAP2ControlTelephonySetInitialCallParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    // The Parcel order is type, service, destination, address-book identifier. Reads are
    // sequential, so a reordering here must be matched by the host's writer.
    s->telDialType = uint8_t(p->readInt32());
    s->telDialService = uint8_t(p->readInt32());
    // A destination that is too long stops the chain before the identifier is read. Type and
    // service have already been replaced by then, but the 0 result keeps the request from being
    // sent.
    return readField(s, p, s->telDialDestination, "destination") &&
           readField(s, p, s->telDialAddressBookId, "address-book identifier");
  });
}
int8_t iAP2ControlTelephonySetAcceptCallParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    // Accept, end, hold and DTMF requests share one layout: an integer first, then the call UUID.
    // Only the UUID can make them fail.
    s->telAcceptAction = p->readInt32();
    return readField(s, p, s->telAcceptUUID, "call UUID");
  });
}
int8_t iAP2ControlTelephonySetEndCallParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    s->telEndAction = p->readInt32();
    return readField(s, p, s->telEndUUID, "call UUID");
  });
}
int8_t iAP2ControlTelephonySetHoldStatusUpdateParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    s->telHoldStatus = p->readInt32();
    return readField(s, p, s->telHoldUUID, "call UUID");
  });
}
int8_t iAP2ControlTelephonySetMuteStatusUpdateParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    s->telMuteStatus = p->readInt32();
    // There is no string to refuse, so this setter fails only for a missing session or Parcel.
    return true;
  });
}
int8_t iAP2ControlTelephonySetSendDTMFParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    s->telDTMFTone = p->readInt32();
    return readField(s, p, s->telDTMFUUID, "call UUID");
  });
}

}  // extern "C"

// ---- entry points ----

namespace {
// Turns a null handle into a null link, so the entry points do not dereference it themselves.
iAP2Link_st* linkOf(iAP2LinkRunLoop_st* handle) { return handle != nullptr ? handle->link : nullptr; }

// Sends a request that needs no values from the host. The builder is passed on as a callback, and
// the result of iAP2ControlSessionSendCmd is returned unchanged.
int8_t sendCmd(iAP2LinkRunLoop_st* handle, const char* func, uint16_t msgId,
            iAP2SessionPacketBuilder builder) {
  iAP2Link_st* link = linkOf(handle);
  // The call object lives until the function returns, so the log and the send both happen inside
  // it. A refused call returns 0 before anything is sent.
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", func, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, msgId, builder);
}
// Same as sendCmd, but first stores the host's values through set. The order matters: the builder
// takes its values from the session, so sending first would use those of the previous request.
int8_t sendCmdWith(iAP2LinkRunLoop_st* handle, android::Parcel* parcel, const char* func,
                int8_t (*set)(iAP2Link_st*, android::Parcel*), uint16_t msgId,
                iAP2SessionPacketBuilder builder) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", func, __LINE__);
  // A rejected Parcel ends the request here; going on would build a message from old or partly
  // replaced fields.
  if (!set(link, parcel)) {
    iAP2SessCtrl_LogError(link, "%s iAP2ControlSessionSendCmd failed", func);
    return 0;
  }
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, msgId, builder);
}
}  // namespace

extern "C" {

// The entry points pair a message id with the builder that makes its body. The two must stay
// matched, because the id goes to the builder only as a number and nothing here checks the pair.
int8_t iAP2SessCtrlTelephonyStartCallState(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x4154, iAP2ControlTelephonyStartCallStateInfo);
}
int8_t iAP2SessCtrlTelephonyStopCallState(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x4156, iAP2ControlTelephonyStopCallStateInfo);
}
int8_t iAP2SessCtrlTelephonyStartUpdates(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x4157, iAP2ControlTelephonyStartUpdates);
}
int8_t iAP2SessCtrlTelephonyStopUpdates(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x4159, iAP2ControlTelephonyStopUpdates);
}
// Requests with values name three matching parts: the setter that reads the Parcel, the message
// id, and the builder that reads the same session fields.
int8_t iAP2SessCtrlCommunicationInitialCall(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetInitialCallParam, 0x415A,
                  iAP2ControlTelephonyInitiialCall);
}
int8_t iAP2SessCtrlCommunicationAcceptCall(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetAcceptCallParam, 0x415B,
                  iAP2ControlTelephonyAcceptCall);
}
int8_t iAP2SessCtrlCommunicationEndCall(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetEndCallParam, 0x415C,
                  iAP2ControlTelephonyEndCall);
}
int8_t iAP2SessCtrlCommunicationSwapCalls(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x415D, iAP2ControlTelephonySwapCalls);
}
int8_t iAP2SessCtrlCommunicationMergeCalls(iAP2LinkRunLoop_st* h) {
  return sendCmd(h, __func__, 0x415E, iAP2ControlTelephonyMergeCalls);
}
int8_t iAP2SessCtrlCommunicationHoldStatusUpdate(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetHoldStatusUpdateParam, 0x415F,
                  iAP2ControlTelephonyHoldStatusUpdate);
}
int8_t iAP2SessCtrlCommunicationMuteStatusUpdate(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetMuteStatusUpdateParam, 0x4160,
                  iAP2ControlTelephonyMuteStatusUpdate);
}
int8_t iAP2SessCtrlCommunicationSendDTMF(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetSendDTMFParam, 0x4161,
                  iAP2ControlTelephonySendDTMF);
}

}  // extern "C"

// ---- recents and favourites ----

namespace {

// Switches for the list subscription, separate from the ones above and all off at first. The
// arrays are indexed directly by id, so start has 9 slots although only five ids are accepted; the
// other slots stay 0.
struct ListSwitches {
  std::atomic<int8_t> start[9];      // by id: 1, 3, 4, 6, 8
  std::atomic<int8_t> recents[10];   // ids 0-6, 8, 9
  std::atomic<int8_t> favorites[6];  // ids 0-5
  ListSwitches() {
    for (auto& v : start) v.store(0);
    for (auto& v : recents) v.store(0);
    for (auto& v : favorites) v.store(0);
  }
};
ListSwitches& listSwitches() {
  static ListSwitches s;
  return s;
}
// The accepted ids have gaps, so a plain range check would let through numbers that have no row in
// the start message.
bool isStartId(int32_t id) { return id == 1 || id == 3 || id == 4 || id == 6 || id == 8; }

// One recents or favourites entry. The text alone takes 4096 bytes, so entries are allocated on
// the heap one by one. The present array follows the row order of the parameter table and
// separates a field that was absent from one that was sent as zero or empty.
struct ListEntry {
  uint16_t index = 0;
  char text[4][1024] = {};  // remote id, display name, label, address-book id
  uint8_t service = 0, type = 0, occurrences = 0;
  uint64_t timestamp = 0;
  uint32_t duration = 0;
  int32_t present[10] = {};
};
// Collects the entries of a single list message. inRecents tells entryValue which list is being
// filled, because the same callback serves both kinds of group.
struct ListUpdate {
  std::vector<std::unique_ptr<ListEntry>> recents, favorites;
  bool inRecents = true;
};
// Valid only while iAP2ControlTelephonyUpdateList is parsing; outside that the pointer is null and
// the callbacks return without storing.
ListUpdate* listUpdate(void* s) { return static_cast<ListUpdate*>(ctl(s)->telListScratch); }

int32_t entryValue(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t, uint16_t id) {
  ListUpdate* u = listUpdate(s);
  if (u == nullptr) return 0;
  auto& list = u->inRecents ? u->recents : u->favorites;
  if (list.empty()) return 0;
  // parseEntry appends the new record before it reads any field, so the last element is the entry
  // being filled.
  ListEntry& e = *list.back();
  switch (id) {
    case 0: {
      uint16_t v;
      // The number is stored only when the parser reports exactly 2 bytes; otherwise index keeps
      // its default of 0. The 8-byte timestamp and 4-byte duration follow the same rule, which
      // also keeps an unset v from being used.
      if (iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUint16, &v, 2) == 2) e.index = v;
      break;
    }
    // Text ids start at 1 and slots at 0, so id 1 goes to text[0] and id 4 to text[3]. writeEntry
    // uses the same shift.
    case 1: case 2: case 3: case 4: storeText(e.text[id - 1], d, len); break;
    case 5: if (len >= 1) e.service = d[0]; break;
    case 6: if (len >= 1) e.type = d[0]; break;
    case 7: {
      uint64_t v;
      if (iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUint64, &v, 8) == 8) e.timestamp = v;
      break;
    }
    case 8: {
      uint32_t v;
      if (iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUint32, &v, 4) == 4) e.duration = v;
      break;
    }
    case 9:
      if (len >= 1) {
        // An empty payload keeps the count at 0 and is logged, yet the row still counts as
        // present, since parseEntry marks it before calling back.
        e.occurrences = d[0];
      } else {
        iAP2CtrlSess_LogDbg(ctl(s), " %s %d occurrences payloadLen = %d", __func__, __LINE__, len);
      }
      break;
    default: break;
  }
  return 0;
}

#define ROW(id, type) {0, id, type, 0, nullptr, entryValue}
// Serves both parsing and writing: parseEntry matches incoming ids against it and writeEntry takes
// ids and types from it, so both sides agree on the row order.
const iAP2SessionPacketParam_st iAP2TelephonyListRecentsList[10] = {
    ROW(0, kiAP2ParamTypeUint16), ROW(1, kiAP2ParamTypeUtf8),   ROW(2, kiAP2ParamTypeUtf8),
    ROW(3, kiAP2ParamTypeUtf8),   ROW(4, kiAP2ParamTypeUtf8),   ROW(5, kiAP2ParamTypeEnum),
    ROW(6, kiAP2ParamTypeEnum),   ROW(7, kiAP2ParamTypeUint64), ROW(8, kiAP2ParamTypeUint32),
    ROW(9, kiAP2ParamTypeUint8)};
// Favourites have the first six ids of a recents entry, so type, timestamp, duration and
// occurrences are never stored for them.
const iAP2SessionPacketParam_st iAP2TelephonyListUpdateFavoritesList[6] = {
    ROW(0, kiAP2ParamTypeUint16), ROW(1, kiAP2ParamTypeUtf8), ROW(2, kiAP2ParamTypeUtf8),
    ROW(3, kiAP2ParamTypeUtf8),   ROW(4, kiAP2ParamTypeUtf8), ROW(5, kiAP2ParamTypeEnum)};
#undef ROW

// One entry group: a fresh record, parsed, appended with its presence.
void parseEntry(iAP2ControlSession_t* s, ListUpdate* u, bool recents, uint8_t* d, uint32_t len) {
  auto& list = recents ? u->recents : u->favorites;
  // Record and list choice must be in place before the loop, because entryValue finds its target
  // through them. The entry stays in the list even if the group turns out to be empty.
  list.push_back(std::make_unique<ListEntry>());
  u->inRecents = recents;
  const iAP2SessionPacketParam_st* proto =
      recents ? iAP2TelephonyListRecentsList : iAP2TelephonyListUpdateFavoritesList;
  int32_t rows = recents ? 10 : 6;
  iAP2SessionPacketParam_st t[10];
  // Only the rows in use are copied: 10 for recents, 6 for favourites. The remaining elements of t
  // stay uninitialised, so the loops must stop at rows.
  memcpy(t, proto, sizeof(t[0]) * size_t(rows));
  iAP2SessionPacketInitParamList(t, rows);
  // The cursor covers just this group's payload, so nested parameters are read without running
  // into the rest of the message.
  iAP2SessionPacketCursor cursor{len, 0, d, d};
  iAP2SessionPacketParamInfo info{};
  uint8_t error = 0;
  // The loop ends when no further parameter is returned; fields read up to then are kept. If an id
  // occurs twice, both values go through the callback and a valid later one replaces the first.
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    for (int32_t i = 0; i < rows; ++i) {
      // An id without a row falls through the loop and is skipped, so a favourites group that
      // contains id 7 still yields its other fields.
      if (t[i].id != info.id) continue;
      t[i].used = 1;
      t[i].callback(value, int32_t(info.dataLen), t[i].type, s, 0, info.id);
      break;
    }
  }
  // Presence is copied out because t is local, while writeEntry runs only after the whole message
  // has been parsed.
  for (int32_t i = 0; i < rows; ++i) list.back()->present[i] = t[i].used;
}

// Callback for the outer level of a list message. Availability and counts go straight to the
// session, while ids 1 and 6 are groups that parseEntry reads one level deeper. The return value
// is 0 throughout; results are found in the session and the scratch record.
int32_t listValue(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t, uint16_t id) {
  iAP2ControlSession_t* s = ctl(session);
  ListUpdate* u = listUpdate(s);
  if (u == nullptr) return 0;
  uint16_t v16 = 0;
  switch (id) {
    case 0: if (len >= 1) s->telRecentsAvail = d[0]; break;
    case 5: if (len >= 1) s->telFavoritesAvail = d[0]; break;
    case 2:
      if (iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUint16, &v16, 2) == 2)
        s->telRecentsCount = v16;
      break;
    case 7:
      if (iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUint16, &v16, 2) == 2)
        s->telFavoritesCount = v16;
      break;
    // Each call adds one entry, so entries keep the order in which the groups were read.
    case 1: parseEntry(s, u, true, d, uint32_t(len)); break;
    case 6: parseEntry(s, u, false, d, uint32_t(len)); break;
    default: break;
  }
  return 0;
}

// Writes a field count, then id, type, a value count of 1 and the value for each present field. An
// entry with ids 0 and 1 gives 2, then 0, its type, 1 and the index, then 1, its type, 1 and the
// text.
void writeEntry(android::Parcel* p, const ListEntry& e, bool recents) {
  const iAP2SessionPacketParam_st* t =
      recents ? iAP2TelephonyListRecentsList : iAP2TelephonyListUpdateFavoritesList;
  int32_t rows = recents ? 10 : 6, n = 0;
  // The count has to precede the fields in the Parcel, so presence is counted in a pass of its
  // own.
  for (int32_t i = 0; i < rows; ++i) n += e.present[i] ? 1 : 0;
  p->writeInt32(n);
  for (int32_t i = 0; i < rows; ++i) {
    if (!e.present[i]) continue;
    uint16_t id = t[i].id;
    p->writeInt32(id);
    p->writeInt32(t[i].type);
    p->writeInt32(1);
    switch (id) {
      case 0: p->writeInt32(e.index); break;
      case 1: case 2: case 3: case 4: p->writeString16(android::String16(e.text[id - 1])); break;
      case 5: p->writeInt32(e.service); break;
      case 6: p->writeInt32(e.type); break;
      // The timestamp is the one value written as 64 bits. The signed cast keeps all bits, and the
      // reader must use the type written before it to know how much to read.
      case 7: p->writeInt64(int64_t(e.timestamp)); break;
      case 8: p->writeInt32(int32_t(e.duration)); break;
      default: p->writeInt32(e.occurrences); break;
    }
  }
}

// Writes the switched-on property ids into a group. The same loop runs for measuring and for
// writing, with GroupWriter told which it is, so both passes apply the same selection.
int32_t propGroup(uint8_t* d, int32_t len, uint8_t sizeOnly, std::atomic<int8_t>* on,
                  const uint16_t* ids, int n) {
  iap2ctl::GroupWriter w(d, len, sizeOnly);
  for (int i = 0; i < n; ++i)
    if (on[i].load()) w.none(ids[i]);
  return w.result();
}
const uint16_t kRecentsProps[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // 7 never switched on
const uint16_t kFavoritesProps[6] = {0, 1, 2, 3, 4, 5};

int32_t iAP2ControlTelephonyStartListUpdateRecentsListProp(uint8_t* d, int32_t len, uint16_t,
                                                           void*, uint8_t sizeOnly, uint16_t) {
  // The array, the id list and the count of 10 belong together: propGroup uses one index for both
  // the switch and its id.
  return propGroup(d, len, sizeOnly, listSwitches().recents, kRecentsProps, 10);
}
int32_t iAP2ControlTelephonyStartListUpdateFavoritesListProp(uint8_t* d, int32_t len, uint16_t,
                                                             void*, uint8_t sizeOnly, uint16_t) {
  return propGroup(d, len, sizeOnly, listSwitches().favorites, kFavoritesProps, 6);
}
// Reports 2 bytes in the size pass and -1 when the buffer is too short; otherwise the copy
// helper's result is passed on.
int32_t u16Be(uint8_t* d, int32_t len, uint8_t sizeOnly, uint16_t v) {
  if (sizeOnly) return 2;
  if (len < 2) return -1;
  return iAP2SessionPacketCpUint16ToUint8Be(v, d);
}
int32_t iAP2ControlTelephonyStartListUpdateMaxRecents(uint8_t* d, int32_t len, uint16_t, void* s,
                                                      uint8_t sizeOnly, uint16_t) {
  return u16Be(d, len, sizeOnly, ctl(s)->telMaxRecents);
}
int32_t iAP2ControlTelephonyStartLiteUpdateMaxFavorites(uint8_t* d, int32_t len, uint16_t, void* s,
                                                        uint8_t sizeOnly, uint16_t) {
  return u16Be(d, len, sizeOnly, ctl(s)->telMaxFavorites);
}
int32_t iAP2ControlTelephonyStartListUpdateListCombine(uint8_t* d, int32_t len, uint16_t, void* s,
                                                       uint8_t sizeOnly, uint16_t) {
  return writeByte(d, len, sizeOnly, ctl(s)->telCombine);
}

// Calls the setter for all 32 bits, clear ones included, so switches left on from an earlier mask
// are turned off. The setter drops ids it does not know, but the result still counts them: a mask
// of 0x6 gives 2 even where only id 1 is accepted.
int32_t markBits(uint32_t mask, void (*set)(int32_t, int32_t)) {
  int32_t n = 0;
  for (int b = 0; b < 32; ++b) {
    bool on = (mask >> b) & 1u;
    set(b, on ? 1 : 0);
    n += on;
  }
  return n;
}

}  // namespace

extern "C" {

void iAP2ControlTelephonySetSupportUpdateList(int32_t id, int32_t flag) {
  if (isStartId(id)) listSwitches().start[id].store(flag ? 1 : 0);
}
// Id 7 is refused, which keeps its switch at 0, so propGroup never adds that property to a
// request.
void iAP2ControlTelephonySetSupportRecentsListProp(int32_t id, int32_t flag) {
  if (id >= 0 && id <= 9 && id != 7) listSwitches().recents[id].store(flag ? 1 : 0);
}
void iAP2ControlTelephonySetSupportFavoritesListProp(int32_t id, int32_t flag) {
  if (id >= 0 && id <= 5) listSwitches().favorites[id].store(flag ? 1 : 0);
}
// Clears the property switches of both lists but leaves the start switches alone, so whole
// parameters such as the maximum counts stay selected.
void iAP2TelephonyListUpdateParamInit(void) {
  for (auto& v : listSwitches().recents) v.store(0);
  for (auto& v : listSwitches().favorites) v.store(0);
}
int32_t iAP2ControlTelephonySetUsedStartListUpdatePropParam(iAP2ControlSession_t* s) {
  return markBits(s->telStartListMask, iAP2ControlTelephonySetSupportUpdateList);
}
int32_t iAP2ControlTelephonySetUsedRecentsListPropParam(iAP2ControlSession_t* s) {
  return markBits(s->telRecentsMask, iAP2ControlTelephonySetSupportRecentsListProp);
}
int32_t iAP2ControlTelephonySetUsedFavoritesListPropParam(iAP2ControlSession_t* s) {
  return markBits(s->telFavoritesMask, iAP2ControlTelephonySetSupportFavoritesListProp);
}

// Takes infoLock itself but writes the session masks without taking telephonyLock;
// iAP2ControlTelephony_InitProperties calls it with that lock held.
void iAP2ControlTelephonyListInit(iAP2ControlSession_t* s) {
  int32_t inUse = 0, start = 0, recents = 0, favorites = 0;
  {
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr) {
      inUse = s->info->listUpdatesInUse;
      start = s->info->listProps;
      recents = s->info->recentsProps;
      favorites = s->info->favouritesProps;
    }
  }
  // When list updates are not in use, or there is no info record, masks and switches keep their
  // current values instead of being cleared.
  if (!inUse) return;
  s->telStartListMask = uint32_t(start);
  s->telRecentsMask = uint32_t(recents);
  s->telFavoritesMask = uint32_t(favorites);
  iAP2ControlTelephonySetUsedStartListUpdatePropParam(s);
  iAP2ControlTelephonySetUsedRecentsListPropParam(s);
  iAP2ControlTelephonySetUsedFavoritesListPropParam(s);
}

// Handles one recents and favourites message. All rows are parsed first into the session and a
// local record, then those present are written to a Parcel in table order, whatever their order in
// the message.
void iAP2ControlTelephonyUpdateList(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  ListUpdate u;
  android::Parcel parcel;
  {
    iap2ctl::Lock lock(&s->telephonyLock);
    // Counts and availability are reset for each message, so a value that was present but
    // malformed is reported as 0 and not as the previous one.
    s->telRecentsAvail = s->telFavoritesAvail = 0;
    s->telRecentsCount = s->telFavoritesCount = 0;
    // Lends the local record to the callbacks, which receive only the session. telephonyLock keeps
    // a second message from replacing the pointer during the parse.
    s->telListScratch = &u;
    iAP2SessionPacketParam_st t[6] = {
        {0, 0, kiAP2ParamTypeBool, 0, nullptr, listValue},
        {0, 1, kiAP2ParamTypeGroup, 0, nullptr, listValue},
        {0, 2, kiAP2ParamTypeUint16, 0, nullptr, listValue},
        {0, 5, kiAP2ParamTypeBool, 0, nullptr, listValue},
        {0, 6, kiAP2ParamTypeGroup, 0, nullptr, listValue},
        {0, 7, kiAP2ParamTypeUint16, 0, nullptr, listValue}};
    iAP2SessionPacketParseParamList(t, 6, payload, int32_t(len), s, "iAP2TelephonyListUpdateList");
    // Cleared before u goes out of scope, so no later callback can reach a dead stack object. The
    // code below uses u directly.
    s->telListScratch = nullptr;
    int32_t n = 0;
    for (auto& r : t) n += r.used ? 1 : 0;
    parcel.writeInt32(n);
    for (auto& r : t) {
      if (!r.used) continue;
      parcel.writeInt32(r.id);
      parcel.writeInt32(r.type);
      switch (r.id) {
        case 0: parcel.writeInt32(1); parcel.writeInt32(s->telRecentsAvail); break;
        case 2: parcel.writeInt32(1); parcel.writeInt32(s->telRecentsCount); break;
        case 5: parcel.writeInt32(1); parcel.writeInt32(s->telFavoritesAvail); break;
        case 7: parcel.writeInt32(1); parcel.writeInt32(s->telFavoritesCount); break;
        // Ids 1 and 6 land here. Instead of the value count of 1 they write the number of entries,
        // followed by each entry in the layout of writeEntry.
        default: {
          auto& list = r.id == 1 ? u.recents : u.favorites;
          parcel.writeInt32(int32_t(list.size()));
          for (auto& e : list) writeEntry(&parcel, *e, r.id == 1);
        }
      }
    }
  }
  // The host is notified after telephonyLock is released; the Parcel already holds its own copy of
  // the data.
  iAP2CtrlSess_Notify(s, kiAP2EventListUpdate, 0, 0, &parcel);
}

int8_t iAP2ControlTelephonySetStartListUpdatesParam(iAP2Link_st* link, android::Parcel* parcel) {
  return setter(link, parcel, __func__, [](iAP2ControlSession_t* s, android::Parcel* p) {
    // Both limits are cut to 16 bits, the width they have in the message, so the host should pass
    // 0 to 65535; 70000 would become 4464. The combine flag is reduced to 0 or 1.
    s->telMaxRecents = uint16_t(p->readInt32());
    s->telMaxFavorites = uint16_t(p->readInt32());
    s->telCombine = p->readInt32() ? 1 : 0;
    return true;
  });
}

// Builds the list subscription from two sources: the start switches decide which of the five
// parameters are sent, and the session fields or property switches supply their content.
iAP2SessionPacket* iAP2ControlTelephonyStartListUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len,
                                                        uint16_t msgId) {
  // Used flags are taken from the atomics before callControl locks the session, so a switch
  // changed after that has no effect on this table.
  auto on = [](int id) { return uint16_t(listSwitches().start[id].load() ? 1 : 0); };
  iAP2SessionPacketParam_st t[5] = {
      {on(1), 1, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlTelephonyStartListUpdateRecentsListProp},
      {on(3), 3, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlTelephonyStartListUpdateMaxRecents},
      {on(4), 4, kiAP2ParamTypeBool, 0, nullptr, iAP2ControlTelephonyStartListUpdateListCombine},
      {on(6), 6, kiAP2ParamTypeGroup, 0, nullptr,
       iAP2ControlTelephonyStartListUpdateFavoritesListProp},
      {on(8), 8, kiAP2ParamTypeUint16, 0, nullptr, iAP2ControlTelephonyStartLiteUpdateMaxFavorites}};
  // Goes through callControl and not subscription(), because the limits and the combine flag are
  // session fields and have to be read under telephonyLock.
  return callControl(link, sessionId, payload, len, msgId, t, 5, "CommunicationsStartListUpdates");
}
iAP2SessionPacket* iAP2ControlTelephonyStopListUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t len,
                                                       uint16_t msgId) {
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "CommunicationsStopListUpdates");
}

int8_t iAP2SessCtrlCommunicationStartUpdateList(iAP2LinkRunLoop_st* h, android::Parcel* p) {
  return sendCmdWith(h, p, __func__, iAP2ControlTelephonySetStartListUpdatesParam, 0x4170,
                     iAP2ControlTelephonyStartListUpdates);
}
int8_t iAP2SessCtrlCommunicationStopUpdateList(iAP2LinkRunLoop_st* h) {
  int8_t r = sendCmd(h, __func__, 0x4172, iAP2ControlTelephonyStopListUpdates);
  // A 0 may mean a refused call or a failed send; both are logged with the same message and
  // returned to the host.
  if (!r) iAP2SessCtrl_LogError(linkOf(h), "%s iAP2ControlSessionSendCmd failed", __func__);
  return r;
}

}  // extern "C"
