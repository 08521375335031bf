/*
 * Declares the functions that take control messages apart and build them, together with the
 * switches and host information they depend on. Handlers return nothing and take the link, session
 * id, payload and length; builders take a message id as well and return a packet. Neither kind is
 * given the control session: it is reached from the link, whose context leads to the run loop,
 * then to the host session that holds it. Everything has C linkage, so names cannot be overloaded
 * and a changed signature is not caught when linking.
 */
#pragma once
// Control session internals: identification switches and builders, the
// host's identification information, and the handlers and builders of the
// power, vehicle status, location and device notification features.
#include <iap2vendor/iAP2ControlSession.h>

extern "C" {

// Feature types of the supported-message table.
enum {
  // The values have gaps (4, 6 and 14 have no name here), so they are keys to look up and not
  // positions in a dense array.
  kiAP2FeatureAppLaunch = 3,
  kiAP2FeatureBtConnection = 5,
  kiAP2FeatureDevNotification = 7,
  kiAP2FeatureEA = 8,
  kiAP2FeatureHid = 9,
  kiAP2FeatureLocation = 10,
  kiAP2FeatureMediaLibrary = 11,
  kiAP2FeatureNowPlaying = 12,
  kiAP2FeaturePower = 13,
  kiAP2FeatureTelephony = 15,
  kiAP2FeatureVehicleStatus = 16,
};

// ---- identification: handlers (link, session id, payload, length) and builders ----
void iAP2ControlIden_Reject(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
// This spelling and the one below are two separate C symbols with the same signature. Code that
// links to either one by name breaks if that one is renamed or dropped.
void iAP2ControlIden_Accecpted(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlIden_Accepted(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
// The payload belongs to the caller. The fuzz code frees its message buffer as soon as the control
// session returns, so anything needed later has to be copied.
void iAP2ControlIden_Canceled(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
iAP2SessionPacket* iAP2ControlIden_StartIdentification(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlIden_AfterReject(iAP2Link_st* link, uint8_t sessionId,
                                               uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlIden_CheckUpdate(iAP2Link_st* link, uint8_t sessionId,
                                               uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlIden_IdentificationUpdate(iAP2Link_st* link, uint8_t sessionId,
                                                        uint8_t* payload, uint32_t len,
                                                        uint16_t msgId);
// Can be called without a received message: the benchmark passes a null payload, length 0 and id
// 0x1D01. The caller owns the returned packet and releases it with iAP2SessionPacketDestroy.
iAP2SessionPacket* iAP2ControlIden_CreateIdentificationPacket(iAP2Link_st* link, uint8_t sessionId,
                                                              uint8_t* payload, uint32_t len,
                                                              uint16_t msgId);

// ---- identification: process-wide switches ----
void iAP2ControlIden_Init(void);
void iAP2ControlIden_InitSupportedCtlMsg(iAP2ControlSession_t* session);
void iAP2ControlIden_SetSupportFlagCtrlSessMsg(iAP2ControlSession_t* session, int32_t type, int8_t flag);
// Unlike the setter above, this takes no session, so its answer cannot differ between two sessions
// in one process.
int8_t iAP2ControlIden_GetSupportFlagCtrlSessType(int32_t type);
void iAP2ControlIden_SetSupportFlagIdenInfo(iAP2ControlSession_t* session, uint16_t paramId, int8_t flag);
// Counterpart of iAP2ControlIden_SetSupportFlagIdenInfo, keyed by the same parameter id and
// likewise asked without a session.
int8_t iAP2ControlIden_IsUsedById(uint16_t paramId);
void iAP2ControlIden_SetSupportedCtlMsgCmdUsed(iAP2ControlSession_t* session, uint16_t msgId, int8_t flag);
// Reads for one message id, where iAP2ControlIden_GetSupportFlagCtrlSessType is asked about a
// whole feature type.
int8_t iAP2ControlIden_GetSupportedCtlMsgCmdUsed(iAP2ControlSession_t* session, uint16_t msgId);
void iAP2ControlIden_SetUsedCommunicationsCallControl(iAP2ControlSession_t* session, int8_t flag);
void iAP2ControlIden_SetUsedCommunicationsSendDTMF(iAP2ControlSession_t* session, int8_t flag);
void iAP2ControlIden_SetUsedCommunicationsListUpdate(iAP2ControlSession_t* session, int8_t flag);
int8_t iAP2ControlIden_GetUsedCommunicationsSendDTMF(iAP2ControlSession_t* session);
// Gives two results: the return value, and a message id through the id pointer.
int32_t iAP2ControlIden_GetDevNotiMsgIdByCmdEnum(iAP2ControlSession_t* session, int32_t bit, uint16_t* id);
// Setting an item needs no session, while the check below takes one. The location pair further
// down is split the same way.
void iAP2ControlIden_SetSupportVehicleItem(int32_t item, int32_t flag);
void iAP2ControlIden_CheckSupportVehicleItem(iAP2ControlSession_t* session);
void iAP2ControlIden_SetSupportLocationItem(int32_t item, int32_t flag);
void iAP2ControlIden_CheckSupportLocationItem(iAP2ControlSession_t* session);
int8_t iAP2ControlIden_GetSupportVehicleItem(int32_t item);
int8_t iAP2ControlIden_GetSupportLocationItem(int32_t item);
// Message ids of one direction (0 accessory to device, 1 device to accessory)
// as MessagesSentByAccessory / MessageReceivedFromDevice list them.
int32_t iAP2ControlIden_MessagesSentByType(uint8_t* dest, int32_t room, uint32_t direction,
                                           uint8_t sizeOnly);

// ---- identification information (the host's Parcel) ----
void iAP2ControlInfo_InitInformation(iAP2ControlSession_t* session, android::Parcel* parcel);
// A Parcel is read from its current position. When one Parcel is passed to several of these
// functions, where each of them starts reading matters.
void iAP2ControlInfo_setUnusedCommand(iAP2ControlSession_t* session, android::Parcel* parcel);
// 1 when a text or the current language changed.
int8_t iAP2ControlInfo_InitInformationUpdate(iAP2ControlSession_t* session, android::Parcel* parcel);
// Counterpart of iAP2ControlInfo_InitInformation for the same session.
void iAP2ControlInfo_DeinitInformation(iAP2ControlSession_t* session);
// Copies (NUL-terminated, cut to the room) the text; "Unknown" for other indexes.
void iAP2ControlInfo_GetString(iAP2ControlSession_t* session, int32_t index, char* out, uint32_t room);
int32_t iAP2ControlInfo_GetValue(iAP2ControlSession_t* session, int32_t id);
// Writes into the caller's buffer, so room must be the real size of out.
void iAP2ControlInfo_GetLanguageString(iAP2ControlSession_t* session, int32_t index, char* out,
                                       uint32_t room);
int32_t iAP2ControlInfo_GetSupportedLanguageCnt(iAP2ControlSession_t* session);
int32_t iAP2ControlInfo_SetUsedDeviceNotification(iAP2ControlSession_t* session);
void iAP2ControlInfo_SetLanguage(iAP2ControlSession_t* session);
// This and the next two functions need only the Parcel, so they can be asked before a control
// session exists.
int32_t iAP2ControlInfo_CheckEAPCount(android::Parcel* parcel);
int32_t iAP2ControlInfo_CheckFileSession(android::Parcel* parcel);
int32_t iAP2ControlInfo_CheckCarplay(android::Parcel* parcel);

// ---- power and vehicle status ----
void iAP2ControlPowerUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
// Takes neither link nor session, so the flag cannot be tied to one connection.
void iAP2ControlPowerSetUsed(uint16_t id, int8_t flag);
iAP2SessionPacket* iAP2ControlPowerStartUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                uint8_t* payload, uint32_t len, uint16_t msgId);
iAP2SessionPacket* iAP2ControlPowerSourceUpdate(iAP2Link_st* link, uint8_t sessionId,
                                                uint8_t* payload, uint32_t len, uint16_t msgId);
// Start and stop have the handler shape, as they answer a received message; the two builders after
// them produce the outgoing packets.
void iAP2ControlVehicleStatusStart(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlVehicleStatusStop(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
iAP2SessionPacket* iAP2ControlVehicleStatusUpdatesAfterStart(iAP2Link_st* link, uint8_t sessionId,
                                                             uint8_t* payload, uint32_t len,
                                                             uint16_t msgId);
iAP2SessionPacket* iAP2ControlVehicleStatusUpdates(iAP2Link_st* link, uint8_t sessionId,
                                                   uint8_t* payload, uint32_t len, uint16_t msgId);

// ---- location ----
void iAP2ControlLocationInformationStart(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlLocationInformationStop(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
// Builder between the start and stop handlers above and the item switches below, which take the
// control session directly instead of the link.
iAP2SessionPacket* iAP2ControlLocationInformation(iAP2Link_st* link, uint8_t sessionId,
                                                  uint8_t* payload, uint32_t len, uint16_t msgId);
// Takes a 16-bit id and a session, unlike iAP2ControlIden_SetSupportLocationItem, which takes an
// item number and no session. The two are separate calls and their arguments are not
// interchangeable.
void iAP2ControlLocationSetSupportItem(iAP2ControlSession_t* session, uint16_t id, int8_t flag);
void iAP2ControlLocationItemEnable(iAP2ControlSession_t* session, uint16_t id);
void iAP2ControlLocationItemDisable(iAP2ControlSession_t* session, uint16_t id);
void iAP2ControlLocationInitList(iAP2ControlSession_t* session);
// Takes the link where the other location switches take the session, so the link's context chain
// must be set up before it is called.
int8_t iAP2ControlLocationCheckSendCondition(iAP2Link_st* link);

// ---- device notifications ----
void iAP2ControlDevNotiInfoUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlDevNotiLanguageUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
// The benchmark's DeviceTimeUpdate message has id 0x4E0B, an eight-byte value under parameter id 0
// and a one-byte value under id 2. That benchmark waits for as many host notifies as it sent
// messages, so it would hang if such a message stopped producing one.
void iAP2ControlDevNotiDeviceTimeUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);
void iAP2ControlDevNotiUUIDUpdate(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t len);

}  // extern "C"
