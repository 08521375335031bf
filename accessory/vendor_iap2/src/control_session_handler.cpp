// The control session: creation and destruction, the debug properties,
// receiving (with reassembly of messages that arrive in pieces), the
// dispatch table with its reply builders, and sending.
#include <iap2vendor/iAP2SessionHandlers.h>

#include <cutils/properties.h>
#include <stdlib.h>

#include <new>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// Runs the control session from creation to release, turning link payloads into whole messages and
// sending packets back. A payload enters iAP2ControlSessionHandleMsg, which joins pieces through
// the link's pool; dispatch then picks the table row by message id, runs its handler and sends
// what its reply builder makes. Replies and the host's own commands both leave through
// iAP2ControlSessionSendPacket. Receiving holds an EntryCall on the session gates, so a destroy
// that arrives meanwhile puts off the freeing until the last call has left.
struct DispatchRow {
  const char* recvName;
  uint16_t recvId;
  const char* replyName;
  uint16_t replyId;
  iAP2ControlHandler handler;
  iAP2SessionPacketBuilder reply;
};

// Rows are matched by recvId alone; the names serve the logs. A null handler means the message
// only triggers a reply, as StartIdentification does, and a null reply builder means nothing is
// sent back.
const DispatchRow iAP2CtlHandleMsgFuncList[] = {
    {"StartIdentification", 0x1D00, "IdentificationInformation", 0x1D01, nullptr,
     iAP2ControlIden_StartIdentification},
    {"IdentificationRejected", 0x1D03, "IdentificationInformation", 0x1D01, iAP2ControlIden_Reject,
     iAP2ControlIden_AfterReject},
    {"IdentificationAccepted", 0x1D02, "IdentificationInformationUpdate", 0x1D06,
     iAP2ControlIden_Accecpted, iAP2ControlIden_CheckUpdate},
    {"CancelIdentification   ", 0x1D05, "", 0, iAP2ControlIden_Canceled, nullptr},
    {"PowerUpdate", 0xAE01, "", 0, iAP2ControlPowerUpdate, nullptr},
    {"StartVehicleStatusUpdates", 0xA100, "VehicleStatusUpdate", 0xA101,
     iAP2ControlVehicleStatusStart, iAP2ControlVehicleStatusUpdatesAfterStart},
    {"StopVehicleStatusUpdates", 0xA102, "", 0, iAP2ControlVehicleStatusStop, nullptr},
    {"NowPlayingUpdate", 0x5001, "", 0, iAP2ControlNowPlayingUpdates, nullptr},
    {"StartEAProtocolSession", 0xEA00, "", 0, iAP2EAStartEAPSession, nullptr},
    {"StopEAProtocolSession", 0xEA01, "", 0, iAP2EAStopEAPSession, nullptr},
    {"StartLocationInformation", 0xFFFA, "", 0, iAP2ControlLocationInformationStart, nullptr},
    {"StopLocationInformation", 0xFFFC, "", 0, iAP2ControlLocationInformationStop, nullptr},
    {"DeviceInformationUpdate", 0x4E09, "", 0, iAP2ControlDevNotiInfoUpdate, nullptr},
    {"DeviceLanguageUpdate", 0x4E0A, "", 0, iAP2ControlDevNotiLanguageUpdate, nullptr},
    {"DeviceTimeUpdate", 0x4E0B, "", 0, iAP2ControlDevNotiDeviceTimeUpdate, nullptr},
    {"DeviceUUIDUpdate", 0x4E0C, "", 0, iAP2ControlDevNotiUUIDUpdate, nullptr},
    {"TelephonyCallStateInfo", 0x4155, "", 0, iAP2ControlTelephonyCallStateInfo, nullptr},
    {"TelephonyUpdate", 0x4158, "", 0, iAP2ControlTelephonyUpdate, nullptr},
    {"TelephonyListUpdate", 0x4171, "", 0, iAP2ControlTelephonyUpdateList, nullptr},
    {"BluetoothConnectionUpdate", 0x4E04, "", 0, iAP2ControlBtConnUpdate, nullptr},
    {"MediaLibraryInformation", 0x4C01, "", 0, iAP2ControlMLAInformation, nullptr},
    {"MediaLibraryUpdate", 0x4C04, "", 0, iAP2ControlMLAUpdate, nullptr},
};

// An unset property reads as "f", so it counts as off. Just the first character is tested: "true"
// and "T" give 1, while "1" or "on" give 0.
int8_t propertyOn(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(key, value, "f");
  return (value[0] == 'T' || value[0] == 't') ? 1 : 0;
}

bool startsMessage(const uint8_t* data, uint32_t len) {
  return len >= 2 && data[0] == IAP2_MSG_START && data[1] == IAP2_MSG_START;
}

// The start bytes and a whole header whose length covers it: the payload is
// a message of its own (whole or its first piece).
bool beginsMessage(const uint8_t* data, uint32_t len) {
  if (len < IAP2_MSG_HEADER_LEN || !startsMessage(data, len)) return false;
  // The length field is big-endian and counts the header too: bytes 0x01 0x2C give 300.
  return ((uint32_t(data[2]) << 8) | data[3]) >= IAP2_MSG_HEADER_LEN;
}

// The handler runs first, so the reply builder works on the state it left. The handler's outcome
// is not asked for: a row with a builder goes on to it in any case.
void dispatch(iAP2Link_st* link, iAP2ControlSession_t* s, uint8_t sessionId, uint16_t msgId,
              uint8_t* payload, uint32_t payloadLen) {
  const DispatchRow* row = nullptr;
  for (const DispatchRow& r : iAP2CtlHandleMsgFuncList) {
    if (r.recvId == msgId) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    iAP2CtrlSess_LogError(s, " %s msgType=0x%x", __func__, msgId);
    return;
  }
  iAP2CtrlSess_LogDbg(s, "AC : Recv -> %s", row->recvName);
  if (row->handler != nullptr) row->handler(link, sessionId, payload, payloadLen);
  if (row->reply == nullptr) return;
  iAP2SessionPacket* packet = row->reply(link, sessionId, payload, payloadLen, row->replyId);
  // A builder may return null to send no reply; this is not logged as an error.
  if (packet == nullptr) return;
  iAP2CtrlSess_LogDbg(s, "AC : Send <- %s", row->replyName);
  // The packet is gone after this call even when it fails, so the failure branch can only log.
  if (!iAP2ControlSessionSendPacket(packet)) {
    iAP2CtrlSess_LogError(s, " %s %d iAP2ControlSessionSendPacket is failed", __func__, __LINE__);
  }
}

void initMutex(pthread_mutex_t* m) { pthread_mutex_init(m, nullptr); }

}  // namespace

extern "C" {

// The properties are read at the time of the call, so a later change to them has no effect until
// this runs again.
void iAP2CtrlSess_CheckControlLog(iAP2ControlSession_t* session) {
  if (session == nullptr) return;
  session->debug = propertyOn("persist.iap2.debug.control");
  session->dataDebug = propertyOn("persist.iap2.debug.control.data");
}

uint16_t iAP2ControlSessionGetTransportComponentID(iAP2ControlSession_t* session) {
  if (session == nullptr) return 0;
  // Hands out the current id and then steps it. Create starts the count at 1, and 0 is the answer
  // for a missing session.
  return session->transportComponentID++;
}

iAP2ControlSession_t* iAP2ControlSessionCreate(void* hostValue, iAP2LinkRunLoop_st* handle,
                                               android::Parcel* identification) {
  static_assert(sizeof(iAP2ControlSession_t) <= IAP2_CONTROL_SESSION_ALLOC, "record size");
  // The zeroed record matters: if the link has no interface, the callback slots stay null, which
  // the log, notify and send functions test for.
  void* mem = calloc(1, IAP2_CONTROL_SESSION_ALLOC);
  if (mem == nullptr) {
    IAP2_LOGE(" %s %d malloc is failed", __func__, __LINE__);
    return nullptr;
  }
  auto* s = static_cast<iAP2ControlSession_t*>(mem);
  // Set up before anything that can fail, because the failure paths below go through
  // iAP2ControlSessionDestroy, which closes this gate.
  hu_call_gate_init(&s->gate);
  s->hostValue = hostValue;
  s->linkRunLoop = handle;
  s->transportComponentID = 1;
  iAP2Link_st* link = handle != nullptr ? handle->link : nullptr;
  iAP2ControlSessionSetInterface(link, s);
  // Must follow iAP2ControlSessionSetInterface, which would otherwise overwrite both switches with
  // its fixed values.
  iAP2CtrlSess_CheckControlLog(s);

  // All the locks exist before the information is built, since freeControlSession destroys every
  // one of them, also for a session that is only half made.
  initMutex(&s->idenLock);
  initMutex(&s->infoLock);
  initMutex(&s->powerLock);
  initMutex(&s->vehicleLock);
  initMutex(&s->locationLock);
  initMutex(&s->telephonyLock);
  initMutex(&s->btLock);
  initMutex(&s->appLaunchLock);
  initMutex(&s->hidLock);
  initMutex(&s->nowPlayingLock);
  initMutex(&s->mlaLock);
  s->powerCurrentAvailable = 1000;
  s->powerShouldCharge = 1;
  s->vehicleRange = 321;
  s->vehicleOutsideTemp = 9;
  s->vehicleInsideTemp = 24;

  // Short of memory part-way (the identification's texts and lists) the
  // session is not made: nothing of it is kept, no exception goes out.
  try {
    // Held until the try block is left. An exception releases it before the catch block destroys
    // the session. Being recursive, it can be taken again on this thread by the calls below.
    std::lock_guard<std::recursive_mutex> switches(iap2ctl::switchLock());
    iAP2ControlIden_Init();

    iAP2ControlInfo_InitInformation(s, identification);
    if (s->info == nullptr) {  // every reader relies on the information
      iAP2ControlSessionDestroy(s);
      return nullptr;
    }

    iAP2ControlHidInitInfo(s);
    iAP2ControlIden_InitSupportedCtlMsg(s);
    {
      // Keeps the information steady while its flags are copied into the message switches. The
      // inner block ends the hold before the two calls that follow it.
      iap2ctl::Lock lock(&s->infoLock);
      const iAP2ControlInfo_st* info = s->info;
      iAP2ControlIden_SetUsedCommunicationsCallControl(s, info->callControl ? 1 : 0);
      iAP2ControlIden_SetUsedCommunicationsSendDTMF(s, info->dtmf ? 1 : 0);
      iAP2ControlIden_SetUsedCommunicationsListUpdate(s, info->listUpdatesInUse ? 1 : 0);
      iAP2ControlIden_SetSupportedCtlMsgCmdUsed(s, 0xEA03, info->eaSessionStatusInUse ? 1 : 0);
    }
    iAP2ControlInfo_SetUsedDeviceNotification(s);
    iAP2ControlInfo_setUnusedCommand(s, identification);
  } catch (const std::exception& e) {
    IAP2_LOGE(" %s %d %s", __func__, __LINE__, e.what());
    iAP2ControlSessionDestroy(s);
    return nullptr;
  }
  iAP2CtrlSess_LogDbg(s, "%s %d control session %p", __func__, __LINE__, mem);
  return s;
}

// The caller must drop its pointer after this call, although the record may live on until the
// calls in progress have left. In that case EntryCall's destructor does the freeing.
void iAP2ControlSessionDestroy(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  // A second destroy while the first waits returns: that one frees. The
  // entry points in progress end their send and leave; a destroy from
  // inside one of them (the host's callback) leaves the freeing to the last
  // one out.
  if (hu::close_owned(&s->gate, 0) == hu::CloseBy::kNow) iap2ctl::freeControlSession(s);
}

// Returns 0 only when entry is refused. Every other path returns 1, including dropped data and
// pieces still being collected, so 1 does not mean that a message was dispatched.
int8_t iAP2ControlSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                   uint8_t sessionId) {
  // Handling a message is a call on the sessions it works on (the EA
  // session's start and stop come this way): the host's callbacks it makes
  // may destroy them.
  iap2ctl::EntryCall call(link, iap2ctl::EntryCall::kControl | iap2ctl::EntryCall::kEa);
  if (call.refused()) return 0;
  // Looked up after entry, so the gate keeps the record alive until call goes out of scope. It can
  // still be null, because a missing session is not a refusal; the log functions accept that.
  iAP2ControlSession_t* s = iap2ctl::session(link);
  iAP2CtrlSess_LogDbg(s, "%s %d dataLen = %d, session = %d", __func__, __LINE__, int(length),
                      sessionId);
  if (data == nullptr && length != 0) return 1;
  iAP2SessionPool* pool = iAP2SessionGetPoolContext(link);
  uint8_t* msg = data;
  uint32_t msgLen = length;
  bool fromPool = false;
  // A full buffer, with count equal to capacity, is a finished message and no longer collects, so
  // the next payload has to start a new one.
  bool collecting = pool != nullptr && pool->buffer != nullptr && pool->count < pool->capacity;
  // This asks for more than the two start bytes: a piece that begins with them but is too short
  // for a header, or has a length field below the header size, is still taken as a continuation.
  if (collecting && beginsMessage(data, length)) {
    // The rest of the unfinished message was lost on the way (a link reset,
    // a dropped datagram): it must not swallow the messages that follow.
    IAP2_LOGE(" %s %d unfinished message dropped (%u of %u bytes): a new message starts", __func__,
              __LINE__, pool->count, pool->capacity);
    iAP2CtrlSess_LogError(s, " %s %d unfinished message dropped (%u of %u bytes): a new message starts",
                          __func__, __LINE__, pool->count, pool->capacity);
    iAP2SessionPoolClean(pool);
    // Sends the new payload past the collecting branch. It also passes the startsMessage test
    // there, which beginsMessage has already made.
    collecting = false;
  }
  if (collecting) {
    // A partial message is being collected: every other piece continues it.
    uint32_t left = pool->capacity - pool->count;
    // With 300 of 500 bytes collected, 200 are left; a piece of 250 discards itself and the 300
    // before it. The subtraction cannot wrap, because collecting requires count to be below
    // capacity.
    if (length > left) {
      iAP2CtrlSess_LogError(s, " %s %d piece of %u runs past the message (%u left): dropped",
                            __func__, __LINE__, length, left);
      IAP2_LOGE(" %s %d piece of %u runs past the message (%u left): dropped", __func__, __LINE__,
                length, left);
      iAP2SessionPoolClean(pool);
      return 1;
    }
    // Zero means the message is now complete. Any other result ends the call here without a
    // dispatch.
    if (iAP2SessionPoolWrite(link, data, length) != 0) return 1;
    iAP2CtrlSess_LogDbg(s, "  iAP2SessionPoolWrite complete msg");
    // From here msg and msgLen describe the joined message in the pool, not the link's payload.
    // fromPool keeps the check below from opening a pool for it again.
    msg = iAP2SessionPoolGet(link, &msgLen);
    fromPool = true;
  } else if (!startsMessage(data, length)) {
    iAP2CtrlSess_LogError(s, " %s %d continuation of %u bytes without a message: dropped",
                          __func__, __LINE__, length);
    return 1;
  }
  // startsMessage vouches for two bytes only, and the reads below need the whole header.
  if (msgLen < IAP2_MSG_HEADER_LEN) {
    IAP2_LOGE(" %s %d message of %u bytes has no header: dropped", __func__, __LINE__, msgLen);
    iAP2CtrlSess_LogError(s, " %s %d message of %u bytes has no header: dropped", __func__,
                          __LINE__, msgLen);
    return 1;
  }
  uint16_t fieldLen = 0, msgId = 0;
  iAP2SessionPacketGetUint16(msg + 2, 2, &fieldLen);
  iAP2SessionPacketGetUint16(msg + 4, 2, &msgId);
  // Without this check the subtraction for payloadLen would wrap: a field of 2 would give a length
  // close to 4 GB.
  if (fieldLen < IAP2_MSG_HEADER_LEN) {
    IAP2_LOGE(" %s %d length field %u below the header: dropped", __func__, __LINE__, fieldLen);
    iAP2CtrlSess_LogError(s, " %s %d length field %u below the header: dropped", __func__,
                          __LINE__, fieldLen);
    return 1;
  }
  // A first piece: 200 bytes whose field says 500 go into a new pool with 500 as the full length,
  // and later payloads complete it. The result of the creation is only logged.
  if (!fromPool && msgLen < fieldLen) {
    int8_t created = iAP2SessionPoolCreate(link, msg, msgLen, fieldLen);
    iAP2CtrlSess_LogDbg(s, "  iAP2SessionPoolCreate createRet %d payloadLen %d msgLen %d", created,
                        int(msgLen), fieldLen);
    return 1;
  }
  // The field, not the received size, sets the payload: if 120 bytes arrive with a field of 100,
  // the last 20 are ignored. A message of just a header reaches the handlers as null with length
  // 0.
  uint32_t payloadLen = fieldLen - IAP2_MSG_HEADER_LEN;
  uint8_t* payload = payloadLen != 0 ? msg + IAP2_MSG_HEADER_LEN : nullptr;
  iAP2CtrlSess_LogDump(s, msg, fieldLen);
  dispatch(link, s, sessionId, msgId, payload, payloadLen);
  return 1;
}

// Takes over the packet and destroys it whether or not it was queued, so callers must not touch it
// afterwards. A missing session or send slot counts as a failed send and returns 0.
int8_t iAP2ControlSessionSendPacket(iAP2SessionPacket* packet) {
  if (packet == nullptr) return 0;
  iAP2ControlSession_t* s = iap2ctl::session(packet->link);
  auto send = s != nullptr ? s->iAP2LinkQueueSendData : nullptr;
  int result = 0;
  if (send != nullptr) {
    result = send(packet->link, packet->data, packet->length, packet->sessionId, nullptr, nullptr);
  }
  if (result == 0) {
    iAP2CtrlSess_LogError(s, " %s %d iAP2LinkQueueSendData is failed", __func__, __LINE__);
  }
  // This follows the send at once, so the host's send function must not keep the data pointer
  // after it returns.
  iAP2SessionPacketDestroy(packet);
  return result != 0 ? 1 : 0;
}

namespace {
// One mark per thread, so commands sent at the same time from different threads cannot read each
// other's answer.
thread_local bool t_nothing_to_send = false;
}  // namespace

const char* iAP2SendResultName(int8_t result) {
  switch (static_cast<iAP2SendResult>(result)) {
    case kiAP2SendRefused: return "refused";
    case kiAP2SendQueued: return "queued";
    case kiAP2SendNothingToSend: return "nothing to send";
  }
  // Reached by a value that none of the cases names.
  return "unknown";
}

// Called by a builder on the sending thread before it returns null, to tell an empty update from a
// failure. The mark is ignored if the builder does return a packet.
void iAP2ControlSessionNothingToSend(void) { t_nothing_to_send = true; }

// Checks that the message is in use and that the link has a session of this type, and only then
// runs the builder. The builder gets a null payload of length 0, as no received message is being
// answered.
int8_t iAP2ControlSessionSendCmd(iAP2Link_st* link, uint8_t sessionType, uint16_t msgId,
                                 iAP2SessionPacketBuilder builder) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  iAP2CtrlSess_LogDbg(s, "%s %d ", __func__, __LINE__);
  if (s == nullptr) return 0;
  if (!iAP2ControlIden_GetSupportedCtlMsgCmdUsed(s, msgId)) {
    iAP2CtrlSess_LogError(s, "%s not supported cmd 0x%x", __func__, msgId);
    return 0;
  }
  uint8_t id = 0;
  if (!iAP2SessionGetSessionIdByType(link, sessionType, &id)) {
    iAP2CtrlSess_LogError(s, "%s %d sessionType %d cmd 0x%04x", __func__, __LINE__, sessionType,
                          msgId);
    return 0;
  }
  // Comes after the checks, so passing no builder tells the caller whether the command would get
  // through them, without sending anything.
  if (builder == nullptr) return kiAP2SendNothingToSend;
  // Clears a leftover mark: builders run by dispatch can set it too, and nothing there reads it. A
  // stale mark would turn a refusal here into "nothing to send".
  t_nothing_to_send = false;
  iAP2SessionPacket* packet = builder(link, id, nullptr, 0, msgId);
  if (packet == nullptr) {
    int8_t r = t_nothing_to_send ? kiAP2SendNothingToSend : kiAP2SendRefused;
    t_nothing_to_send = false;
    if (r == kiAP2SendRefused)
      iAP2CtrlSess_LogError(s, "%s cmd 0x%04x: no message built (%s)", __func__, msgId,
                            iAP2SendResultName(r));
    return r;
  }
  return iAP2ControlSessionSendPacket(packet) ? kiAP2SendQueued : kiAP2SendRefused;
}

}  // extern "C"

// Runs once the gate reports no call inside. The information and HID data are released while
// infoLock, idenLock and hidLock still exist, so keep those locks' destruction after the two
// Deinit calls.
void iap2ctl::freeControlSession(iAP2ControlSession_t* s) {
  pthread_mutex_destroy(&s->powerLock);
  pthread_mutex_destroy(&s->vehicleLock);
  pthread_mutex_destroy(&s->locationLock);
  pthread_mutex_destroy(&s->telephonyLock);
  pthread_mutex_destroy(&s->btLock);
  pthread_mutex_destroy(&s->appLaunchLock);
  iAP2ControlInfo_DeinitInformation(s);
  iAP2ControlHidDeinitInfo(s);
  pthread_mutex_destroy(&s->hidLock);
  pthread_mutex_destroy(&s->nowPlayingLock);
  pthread_mutex_destroy(&s->mlaLock);
  pthread_mutex_destroy(&s->infoLock);
  pthread_mutex_destroy(&s->idenLock);
  hu_call_gate_destroy(&s->gate);
  // Matches the calloc in iAP2ControlSessionCreate. No destructor runs for the record, so whatever
  // its members own has to be released before this.
  free(s);
}

// A null session is skipped without a refusal. control_ is set only when the gate lets the call
// in.
void iap2ctl::EntryCall::enterControl(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  controlCall_.emplace(&s->gate);
  if (*controlCall_)
    control_ = s;
  else
    refused_ = true;
}

// Shares refused_ with the control session, so one closed gate refuses the whole call. If the
// control gate had already let it in, the destructor still leaves that gate.
void iap2ctl::EntryCall::enterEa(iAP2EASession_t* s) {
  if (s == nullptr) return;
  eaCall_.emplace(&s->gate);
  if (*eaCall_)
    ea_ = s;
  else
    refused_ = true;
}

// leave() is true for the call that has to do the freeing a destroy put off. The EA session goes
// first, while this call still holds the control session's gate.
iap2ctl::EntryCall::~EntryCall() {
  if (eaCall_ && eaCall_->leave()) freeEaSession(ea_);
  if (controlCall_ && controlCall_->leave()) freeControlSession(control_);
}

namespace iap2ctl {

// The parcel lives on the stack, so the host's callback must read it before it returns. It is
// built even when no Notify_cb is set, and then simply dropped.
void notifyParams(iAP2ControlSession_t* s, int event, iAP2SessionPacketParam_st* table,
                  int32_t count, const iAP2SessionPacketGetter_st* getters) {
  android::Parcel parcel;
  iAP2SessionPacketMakeParamPacket(s, table, count, getters, &parcel);
  iAP2CtrlSess_Notify(s, event, 0, 0, &parcel);
}

}  // namespace iap2ctl
