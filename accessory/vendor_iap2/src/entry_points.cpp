// Public entry points: session management, identification update, and the
// power, vehicle status and location requests of the host.
#include <iap2vendor/iAP2SessCtrl.h>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// A null handle becomes a null link, which the callers pass on to EntryCall and the send.
iAP2Link_st* linkOf(iAP2LinkRunLoop_st* handle) { return handle != nullptr ? handle->link : nullptr; }

}  // namespace

extern "C" {

void iAP2SessionCtrlGetVersion(char* buffer, uint32_t bufferLen, uint32_t* outLen) {
  iAP2SessionGetVersion(buffer, bufferLen, outLen);
}

// These three queries take nothing but the Parcel, so the host can ask before any link or session
// exists.
int32_t iAP2SessCtrlGetSupportedEAPCnt(android::Parcel* p) { return iAP2ControlInfo_CheckEAPCount(p); }
int32_t iAP2SessCtrlGetSupportedFileSession(android::Parcel* p) {
  return iAP2ControlInfo_CheckFileSession(p);
}
int32_t iAP2SessCtrlGetSupportedCarplay(android::Parcel* p) { return iAP2ControlInfo_CheckCarplay(p); }

iAP2ControlSession_t* iAP2SessCtrlCreateControlSession(void* hostValue, iAP2LinkRunLoop_st* handle,
                                                       android::Parcel* identification) {
  return iAP2ControlSessionCreate(hostValue, handle, identification);
}

void iAP2SessCtrlDestroyControlSession(iAP2ControlSession_t* session) {
  iAP2ControlSessionDestroy(session);
}

iAP2EASession_t* iAP2SessCtrlCreateEASession(iAP2Link_st* link, iAP2ControlSession_t* control,
                                             iAP2Notify_callback notify) {
  return iAP2EASessionCreate(link, control, notify);
}

// No EntryCall here: iAP2EASessionDestroy closes the session's gate itself and leaves the freeing
// to the last call still inside.
void iAP2SessCtrlDestroyEASession(iAP2EASession_t* session) { iAP2EASessionDestroy(session); }

iAP2FileSession_t* iAP2SessCtrlCreateFileSession(iAP2Link_st* link) {
  return iAP2FileSessionCreate(link);
}

void iAP2SessCtrlDestroyFileSession(iAP2FileSession_t* session) { iAP2FileSessionDestroy(session); }

iAP2SessionThread_st* iAP2SessCtrlInitSession(iAP2Link_st* link) { return iAP2SessionInit(link); }

int8_t iAP2SessCtrlDeinitSession(iAP2SessionThread_st* thread) { return iAP2SessionDeinit(thread); }

void iAP2SessCtrlSetUsedSessionThread(int8_t flag) { iAP2SessionSetUsedThread(flag); }

int8_t iAP2SessCtrlDispatchMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                               uint8_t sessionId) {
  return iAP2SessionDispatchMsg(link, data, length, sessionId);
}

void iAP2SessiCtrlPoolInit(iAP2SessionPool* pool) { iAP2SessionPoolInit(pool); }
void iAP2SessiCtrlPoolClean(iAP2SessionPool* pool) { iAP2SessionPoolClean(pool); }

void iAP2SessCtrlSetSupportFlagCtrlSessMsg(iAP2ControlSession_t* session, int32_t featureType,
                                           int8_t flag) {
  // Marks a call in progress on the session, so a destroy arriving meanwhile leaves the freeing
  // until this object goes out of scope. It is declared before the session is used for that
  // reason. A refused call must not touch the session.
  iap2ctl::EntryCall call(session, nullptr);
  if (call.refused()) return;
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(session, featureType, flag);
}

void iAP2SessCtrl_DebugTrigger(iAP2ControlSession_t* control, iAP2EASession_t* ea,
                               iAP2FileSession_t* file) {
  // Enters both sessions at once; if that is refused, none of the three has its log settings read
  // again.
  iap2ctl::EntryCall call(control, ea);
  if (call.refused()) return;
  iAP2CtrlSess_CheckControlLog(control);
  iAP2EASessionCheckLog(ea);
  iAP2FileSessionCheckLog(file);
}

// First works out from the Parcel what has changed and then sends the update, so the message goes
// out only if there is something to report.
int8_t iAP2SessCtrlIndentificationUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return 0;
  if (!iAP2ControlInfo_InitInformationUpdate(s, parcel)) {
    iAP2CtrlSess_LogDbg(s, "%s %d nothing changed", __func__, __LINE__);
    // A result of its own, so the host can tell an unchanged identification from the 0 returned
    // for a refused call or a missing session.
    return kiAP2SendNothingToSend;
  }
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x1D06,
                                   iAP2ControlIden_IdentificationUpdate);
}

// The pattern for requests without data: enter the link, log, then send a message id together with
// the function that builds its packet.
int8_t iAP2SessCtrlStartPowerUpdates(iAP2LinkRunLoop_st* handle) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xAE00,
                                   iAP2ControlPowerStartUpdates);
}

// The builder's signature has no room for these two values, so they travel through the session and
// must be stored before the send.
int8_t iAP2SessCtrlSendPowerSourceUpdate(iAP2LinkRunLoop_st* handle, int32_t shouldCharge,
                                         int32_t currentMilliamps) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s != nullptr) {
    // Both values change under one lock, so a reader that takes it gets a matching pair.
    iap2ctl::Lock lock(&s->powerLock);
    // Kept in 16 bits, so the current has to lie between 0 and 65535; 2400 is stored unchanged.
    s->powerCurrentAvailable = uint16_t(currentMilliamps);
    s->powerShouldCharge = uint8_t(shouldCharge);
  }
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xAE03,
                                   iAP2ControlPowerSourceUpdate);
}

// Lends the host's Parcel to the session for the length of the send, since the builder isn't given
// it as an argument.
int8_t iAP2SessCtrlUpdateVehicleStatus(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s != nullptr) {
    // The block ends the lock before the send, so powerful waits inside the send don't keep others
    // from vehicleLock.
    iap2ctl::Lock lock(&s->vehicleLock);
    s->vehicleParcel = parcel;
  }
  int8_t r = iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xA101,
                                       iAP2ControlVehicleStatusUpdates);
  if (s != nullptr) {
    // The host's Parcel lives only for this call.
    iap2ctl::Lock lock(&s->vehicleLock);
    // The lock was free during the send, so another call may have stored its own Parcel by now. If
    // this call stored A and a second one B, the field holds B and must stay; it is cleared only
    // while it still holds A.
    if (s->vehicleParcel == parcel) s->vehicleParcel = nullptr;
  }
  return r;
}

// Works like the vehicle status request, with its own lock and field, so the two don't disturb
// each other's Parcel.
int8_t iAP2SessCtrlSendLocationInformation(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  // Without a control session nothing is stored, but the send is still called and its result
  // returned.
  if (s != nullptr) {
    iap2ctl::Lock lock(&s->locationLock);
    s->locationParcel = parcel;
  }
  int8_t r = iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xFFFB,
                                       iAP2ControlLocationInformation);
  if (s != nullptr) {
    iap2ctl::Lock lock(&s->locationLock);
    // Compared first, for the same reason: a later request's Parcel must not be cleared by an
    // earlier one that finishes after it.
    if (s->locationParcel == parcel) s->locationParcel = nullptr;
  }
  return r;
}

int8_t iAP2SessCtrlSendEaData(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  // Enters the EA session, because iAP2EASendData works on that one. It keeps the session from
  // being freed while the data is copied and queued.
  iap2ctl::EntryCall call(link, iap2ctl::EntryCall::kEa);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2EASendData(link, parcel);
}

int8_t iAP2SessCtrlSendEaSessionStatus(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  // Enters both sessions: the status concerns an EA session, but its values are stored in the
  // control session and sent over it.
  iap2ctl::EntryCall call(link, iap2ctl::EntryCall::kControl | iap2ctl::EntryCall::kEa);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  // Stores the id and status that the builder reads afterwards, so it must come first. It fails on
  // a null Parcel or a missing control session, and then no message is sent.
  if (!iAP2EASetSessionStatusParams(link, parcel)) {
    iAP2SessCtrl_LogError(link, "%s iAP2ControlSessionSendCmd failed", __func__);
    return 0;
  }
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xEA03,
                                   iAP2EAStatusEAProtocolSession);
}

int8_t iAP2SessCtrlSendBtCompInfo(iAP2LinkRunLoop_st* handle) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x4E01,
                                   iAP2ControlBtConnCompoentInformation);
}

// Sends the same message as iAP2SessCtrlSendBtCompInfo, but only after the Parcel's readiness
// update has been taken in.
int8_t iAP2SessCtrlSendBtCompInfoUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  int8_t ready = iAP2ControlBtConnReadyUpdate(link, parcel);
  // Only 1 leads to a send. Other results go back to the host unchanged, so it sees why nothing
  // was sent.
  if (ready != 1) return ready;
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x4E01,
                                   iAP2ControlBtConnCompoentInformation);
}

int8_t iAP2SessCtrlStartBtConnectUpdate(iAP2LinkRunLoop_st* handle) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x4E03,
                                   iAP2ControlBtConnStartUpdates);
}

int8_t iAP2SessCtrlStopBtConnectUpdate(iAP2LinkRunLoop_st* handle) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x4E05,
                                   iAP2ControlBtConnStopUpdates);
}

// Lends the Parcel as the vehicle status request does. Its lock also guards the EA status fields,
// so the two requests briefly wait for each other while storing.
int8_t iAP2SessCtrlAppLaunch(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s != nullptr) {
    iap2ctl::Lock lock(&s->appLaunchLock);
    s->appLaunchParcel = parcel;
  }
  int8_t r = iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0xEA02, iAP2ControlAppLaunch);
  if (s != nullptr) {
    // The host's Parcel lives only for this call.
    iap2ctl::Lock lock(&s->appLaunchLock);
    // Clears only this call's own Parcel, as a second launch request may have replaced it during
    // the send.
    if (s->appLaunchParcel == parcel) s->appLaunchParcel = nullptr;
  }
  return r;
}

namespace {
// One HID request is built at a time: the lock is held across the send.
int8_t hidSend(iAP2LinkRunLoop_st* handle, android::Parcel* parcel, uint16_t msgId,
               iAP2SessionPacketBuilder builder, const char* name) {
  // Common path of the three HID requests. The name comes from the caller, because __func__ in
  // here would log hidSend for all of them.
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", name, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  // With no session there is no lock to take and no field for the Parcel; the send still decides
  // the result.
  if (s == nullptr) return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, msgId, builder);
  // Since a second request waits here until the first has finished, the field can be cleared
  // afterwards without comparing it, unlike in the requests that release their lock before
  // sending.
  iap2ctl::Lock lock(&s->hidLock);
  s->hidParcel = parcel;
  int8_t r = iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, msgId, builder);
  s->hidParcel = nullptr;  // the host's Parcel lives only for this call
  return r;
}
}  // namespace

// The HID requests differ only in message id and builder; each pair must belong together, as
// hidSend passes both on unchecked.
int8_t iAP2SessCtrlHidStart(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return hidSend(handle, parcel, 0x6800, iAP2ControlHidStart, __func__);
}
int8_t iAP2SessCtrlHidAccessoryReport(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return hidSend(handle, parcel, 0x6802, iAP2ControlHidReport, __func__);
}
int8_t iAP2SessCtrlHidStop(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return hidSend(handle, parcel, 0x6803, iAP2ControlHidStop, __func__);
}

}  // extern "C"
