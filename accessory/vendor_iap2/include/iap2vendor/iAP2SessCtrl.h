#pragma once
// Public entry points for the outside host. Bring-up of one link, in order:
// (once per process) iAP2InterfaceGetCbFunc and its registration function;
// the host fills its records; iAP2SessCtrlSetUsedSessionThread (optional,
// before any session); iAP2SessCtrlCreateControlSession,
// iAP2SessCtrlCreateFileSession, iAP2SessCtrlCreateEASession,
// iAP2SessCtrlInitSession, iAP2SessiCtrlPoolInit (each result stored in the
// host session record); iAP2SessCtrlDispatchMsg per received payload; the
// feature entry points after event 0. Teardown: iAP2SessCtrlDeinitSession,
// iAP2SessCtrlDestroyEASession, iAP2SessCtrlDestroyFileSession,
// iAP2SessCtrlDestroyControlSession, iAP2SessiCtrlPoolClean.
//
// Most entry points take the link run loop record (the handle) and use its
// word 3, the link. Sending entry points return 1 when the message went to
// the link (or nothing had to be sent), 0 when the message is disabled for
// the device, the link has no control session or the link refused it.
//
// The feature and identification switches are process-wide (the exported
// switches take no session) and guarded by one lock; with several links they
// follow the configuration of the last created control session.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2EASession.h>
#include <iap2vendor/iAP2Session.h>

extern "C" {

struct iAP2FileSession_t;

void iAP2SessionCtrlGetVersion(char* buffer, uint32_t bufferLen, uint32_t* outLen);
int32_t iAP2SessCtrlGetSupportedEAPCnt(android::Parcel* identification);
int32_t iAP2SessCtrlGetSupportedFileSession(android::Parcel* identification);
int32_t iAP2SessCtrlGetSupportedCarplay(android::Parcel* identification);

// The creations and the init answer nothing when their record, the
// identification's copy, the host's queue or the event thread cannot be
// made (short of memory), keeping nothing of it; no exception goes out. An
// EA protocol whose item cannot be made is dropped, as any failed item.
iAP2ControlSession_t* iAP2SessCtrlCreateControlSession(void* hostValue, iAP2LinkRunLoop_st* handle,
                                                       android::Parcel* identification);
void iAP2SessCtrlDestroyControlSession(iAP2ControlSession_t* session);
iAP2EASession_t* iAP2SessCtrlCreateEASession(iAP2Link_st* link, iAP2ControlSession_t* control,
                                             iAP2Notify_callback notify);
void iAP2SessCtrlDestroyEASession(iAP2EASession_t* session);
struct iAP2FileSession_t* iAP2SessCtrlCreateFileSession(iAP2Link_st* link);
void iAP2SessCtrlDestroyFileSession(struct iAP2FileSession_t* session);
iAP2SessionThread_st* iAP2SessCtrlInitSession(iAP2Link_st* link);
int8_t iAP2SessCtrlDeinitSession(iAP2SessionThread_st* thread);
void iAP2SessCtrlSetUsedSessionThread(int8_t flag);
int8_t iAP2SessCtrlDispatchMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                               uint8_t sessionId);
void iAP2SessiCtrlPoolInit(iAP2SessionPool* pool);
void iAP2SessiCtrlPoolClean(iAP2SessionPool* pool);
void iAP2SessCtrlSetSupportFlagCtrlSessMsg(iAP2ControlSession_t* session, int32_t featureType,
                                           int8_t flag);
void iAP2SessCtrl_DebugTrigger(iAP2ControlSession_t* control, iAP2EASession_t* ea,
                               struct iAP2FileSession_t* file);
int8_t iAP2SessCtrlIndentificationUpdate(iAP2LinkRunLoop_st* handle,
                                         android::Parcel* identificationUpdate);

void iAP2ControlInfo_SetSupportVehicleItem(int32_t item, int32_t flag);
void iAP2ControlInfo_SetSupportLocationItem(int32_t item, int32_t flag);
void iAP2ControlInfo_SetSupportTelephonyvCardItem(int32_t item, int32_t flag);
void iAP2ControlInfo_SetSupportTelephonyUpdates(int32_t item, int32_t flag);

// Power, vehicle status and location.
int8_t iAP2SessCtrlStartPowerUpdates(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlSendPowerSourceUpdate(iAP2LinkRunLoop_st* handle, int32_t shouldCharge,
                                         int32_t currentMilliamps);
// Parcel: int32 N, then N pairs {int32 item id, int32 value}.
int8_t iAP2SessCtrlUpdateVehicleStatus(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
// Parcel: int32 N, then N String16 NMEA sentences.
int8_t iAP2SessCtrlSendLocationInformation(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);

// External accessory. Data: int32 EA session id, int32 n, n bytes (sent on
// the EA session, not a control message). Status: int32 EA session id,
// int32 status (0xEA03).
int8_t iAP2SessCtrlSendEaData(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlSendEaSessionStatus(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);

// Bluetooth connection and app launch. Status update: String16 component
// name, int32 enabled. App launch: String16 bundle identifier, int32 alert.
int8_t iAP2SessCtrlSendBtCompInfo(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlSendBtCompInfoUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlStartBtConnectUpdate(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlStopBtConnectUpdate(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlAppLaunch(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);

// HID: int32 wanted function bit (1 << function); a report adds int32
// pressed-key mask (bit n: key n).
int8_t iAP2SessCtrlHidStart(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlHidAccessoryReport(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlHidStop(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);

// Now playing. Set information: int32 elapsed-time valid, int32 elapsed
// time (ms), int32 queue-index valid, int32 queue index; a value the device
// does not accept (attributes 13 and 14) is dropped.
int8_t iAP2SessCtrlNowPlayingStart(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlNowPlayingStop(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlNowPlayingSetInfo(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);

// Telephony. Dial: int32 call type, int32 service, String16 destination,
// String16 address-book id. Accept / end / hold: int32 action or status,
// String16 call UUID. Mute: int32 status. DTMF: int32 tone, String16 call
// UUID. A string longer than 1,023 bytes sends nothing (0).
int8_t iAP2SessCtrlTelephonyStartCallState(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlTelephonyStopCallState(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlTelephonyStartUpdates(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlTelephonyStopUpdates(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlCommunicationInitialCall(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationAcceptCall(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationEndCall(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationSwapCalls(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlCommunicationMergeCalls(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlCommunicationHoldStatusUpdate(iAP2LinkRunLoop_st* handle,
                                                 android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationMuteStatusUpdate(iAP2LinkRunLoop_st* handle,
                                                 android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationSendDTMF(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
// Recents and favourites: int32 maximum recents, int32 maximum favourites,
// int32 combine recents.
int8_t iAP2SessCtrlCommunicationStartUpdateList(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlCommunicationStopUpdateList(iAP2LinkRunLoop_st* handle);

// Media library. Start updates: String16 library unique id, String16 last
// known revision (empty: none). Stop updates: String16 library unique id.
int8_t iAP2SessCtrlMLAStartInformation(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlMLAStopInformation(iAP2LinkRunLoop_st* handle);
int8_t iAP2SessCtrlMLAStartUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlMLAStopUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
// Playback requests. Current selection: String16 library uid. Items:
// String16 library uid, int32 start-index flag, int32 start index, int32 N,
// N int64 item ids (N at most iAP2SessCtrlMLAGetMaxLibraryItemsCount and
// what the Parcel holds, else nothing is sent). Collection: int64 id, int32
// type, int32 start-index flag, int32 start index, String16 library uid.
// Special: String16 library uid, int32 all-songs flag.
int8_t iAP2SessCtrlMLACurrentSelection(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlMLALibraryIitems(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlMLACollection(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int8_t iAP2SessCtrlMLASpecial(iAP2LinkRunLoop_st* handle, android::Parcel* parcel);
int32_t iAP2SessCtrlMLAGetMaxLibraryItemsCount(iAP2LinkRunLoop_st* handle);

}  // extern "C"
