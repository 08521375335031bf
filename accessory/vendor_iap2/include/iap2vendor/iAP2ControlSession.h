#pragma once
// Control session record (leading members) and its host-slot copies, logs
// and notify.
#include <hu/callgate.h>
#include <iap2vendor/iAP2Host.h>
#include <iap2vendor/iAP2SessionPacket.h>

extern "C" {

struct iAP2ControlInfo_st;  // the host's identification information (opaque)

typedef struct iAP2ControlSession_t {
  void* hostValue;                  // stored, not read
  iAP2LinkRunLoop_st* linkRunLoop;  // the handle; its word 3 is the link
  uint16_t transportComponentID;    // next identification component id
  iAP2InterfaceNotifyFunc Notify_cb;                                  // slot 24
  void (*FileTransferEnd_cb)(struct iAP2FileTransfer_st* xfer);       // slot 14
  int (*iAP2LinkQueueSendData)(iAP2Link_st* link, const uint8_t* data, uint32_t len,
                               uint8_t session, void* context,
                               iAP2LinkDataSentCB_t callback);        // slot 20
  void* slot21;
  void* slot22;
  uint32_t (*GetMaxPayload_cb)(iAP2Link_st* link);                    // slot 23
  void (*LogDbg_cb)(const char* format, va_list ap);                  // slot 17
  void (*LogError_cb)(const char* format, va_list ap);                // slot 18
  void (*LogDump_cb)(const uint8_t* data, uint32_t len);              // slot 19
  int8_t debug;
  int8_t dataDebug;

  // Identification state, under idenLock.
  pthread_mutex_t idenLock;
  int8_t idenInProgress;
  int8_t idenRejectedOnce;
  int8_t idenAccepted;
  int8_t idenFailed;
  uint32_t idenRejectCount;
  uint32_t idenUpdatePending;
  // Identification information, under infoLock.
  pthread_mutex_t infoLock;
  struct iAP2ControlInfo_st* info;
  int32_t currentLanguage;
  // Positions of the repeated identification groups (build under idenLock).
  int32_t idenEaPos;
  int32_t idenLanguagePos;
  int32_t idenUsbPos;
  int32_t idenBtPos;
  uint16_t idenNativeComponentId;  // of the first EA protocol with native transport

  // Power, under powerLock.
  pthread_mutex_t powerLock;
  int32_t powerCurrentAvailable;
  uint16_t powerMaxCurrentDrawn;
  uint16_t powerBatteryChargeLevel;
  uint8_t powerWillCharge;
  uint8_t powerAccessoryMode;
  uint8_t powerShouldCharge;
  uint8_t powerChargingState;
  uint8_t powerExternalCharger;

  // Vehicle status, under vehicleLock.
  pthread_mutex_t vehicleLock;
  uint16_t vehicleRange;
  int16_t vehicleOutsideTemp;
  int16_t vehicleInsideTemp;
  uint8_t vehicleRangeWarning;
  uint8_t vehicleEnable[7];  // by item id; 3-6 used
  android::Parcel* vehicleParcel;

  // Location, under locationLock.
  pthread_mutex_t locationLock;
  uint32_t locationIntervalReserved;
  uint32_t locationInterval[7];  // ids 0x8001-0x8007
  uint32_t locationMask;         // bit n: sentence type n (1-7)
  int32_t locationSent;
  int32_t locationTotal;
  android::Parcel* locationParcel;

  // Device notifications (event thread only).
  char devName[1024];
  char devLanguage[1024];
  uint64_t devTimeSeconds;
  int16_t devTimeZone;
  int16_t devDaylightSavings;
  char devUUID[1024];

  // Locks of the features that come with the session kinds' own code.
  pthread_mutex_t telephonyLock;
  pthread_mutex_t btLock;
  pthread_mutex_t appLaunchLock;
  pthread_mutex_t hidLock;

  // Bluetooth, under btLock: the component whose status is being written,
  // the last update's component and the profiles of the update being read.
  int32_t btCurrentComponent;
  uint16_t btLastComponentId;
  struct iAP2SessionPacketParam_st* btUpdateProfiles;
  // App launch: the host's Parcel of the request being sent, under appLaunchLock.
  android::Parcel* appLaunchParcel;

  // HID: the identification walk (identification thread) and the request
  // being sent, under hidLock.
  int32_t hidWalk;
  int32_t hidSelected;
  uint16_t hidVendorId;
  uint16_t hidProductId;
  uint8_t hidCountryCode;
  int32_t hidReqFunc;
  uint32_t hidPressedMask;
  int32_t hidPbrActive;
  int32_t hidPbrKeyCount;
  int32_t hidPbrReportSize;
  int32_t hidPbrPadding;
  uint32_t hidPbrKeyMask;
  android::Parcel* hidParcel;

  // EA session status to send (0xEA03), under appLaunchLock.
  uint16_t eaStatusSessionId;
  uint8_t eaStatus;

  // Now playing: the last values the device reported, the host's request
  // switches and the values to set, under nowPlayingLock.
  pthread_mutex_t nowPlayingLock;
  uint64_t npMedia64[28];
  uint32_t npMedia32[28];
  uint8_t npMediaType[4];
  char npMediaText[6][1024];  // ids 1, 6, 12, 14, 16, 18
  uint32_t npPlayback32[17];
  uint64_t npPlayback64;      // id 11
  char npPlaybackText[4][1024];  // ids 7, 8, 10, 16
  uint8_t npMediaRequest[28];
  uint8_t npPlaybackRequest[17];
  uint8_t npSetUsed[2];
  uint32_t npSetValue[2];

  // Telephony, under telephonyLock: the subscribed property masks, the last
  // call state and communications values, and the call-control request
  // being sent.
  uint32_t telCallStateMask;
  uint32_t telUpdatesMask;
  int32_t telStatus, telDirection, telVCardId;
  char telPhoneNumber[1024];
  char telCallerName[1024];
  char telUniqueCallerId[1024];
  char telAddressBookId[1024];
  char telLabel[1024];
  uint8_t telService, telConferenced, telConferenceGroup, telDisconnectReason;
  int32_t telStrength, telRegistration, telAirplane, telTTY;
  char telOperator[1024];
  uint8_t telFlags[13];  // communications ids 5-17
  uint8_t telDialType, telDialService;
  char telDialDestination[1024];
  char telDialAddressBookId[1024];
  int32_t telAcceptAction;
  char telAcceptUUID[1024];
  int32_t telEndAction;
  char telEndUUID[1024];
  int32_t telHoldStatus;
  char telHoldUUID[1024];
  int32_t telMuteStatus;
  int32_t telDTMFTone;
  char telDTMFUUID[1024];
  // Recents and favourites lists (telephonyLock).
  uint16_t telMaxRecents;
  uint16_t telMaxFavorites;
  uint8_t telCombine;
  uint32_t telRecentsMask, telFavoritesMask, telStartListMask;
  uint8_t telRecentsAvail, telFavoritesAvail;
  uint16_t telRecentsCount, telFavoritesCount;
  void* telListScratch;  // the entries of the list update being handled

  // Media library, under mlaLock: the libraries the device announced, the
  // flags of the last update, the start-updates request, and the scratch
  // records of the one message being handled.
  pthread_mutex_t mlaLock;
  int32_t mlaLibCount;
  int32_t mlaLibIndex;
  struct {
    char name[1024];
    char uid[1024];
    uint8_t type;
  } mlaLibs[2];
  uint8_t mlaLibPresent[3];
  char mlaUpdateUid[1024];
  char mlaUpdateRevision[1024];
  int32_t mlaDeletedItems;
  int32_t mlaDeletedPlaylists;
  uint8_t mlaReset, mlaProgress, mlaHiding, mlaAllSongs;
  char mlaStartUid[1024];
  char mlaStartRevision[1024];
  uint32_t mlaItemMask;
  uint32_t mlaPlaylistMask;
  uint8_t mlaWantProgress, mlaWantHiding, mlaWantAllSongs;
  android::Parcel* mlaParcel;
  void* mlaScratch;

  // The host's entry points stay inside it: a destroy from another thread
  // frees the session only once the entry points in progress have left.
  hu_call_gate gate;
} iAP2ControlSession_t;

// Size of one control session allocation.
#define IAP2_CONTROL_SESSION_ALLOC 39296

void iAP2ControlSessionSetInterface(iAP2Link_st* link, iAP2ControlSession_t* session);

iAP2ControlSession_t* iAP2ControlSessionCreate(void* hostValue, iAP2LinkRunLoop_st* handle,
                                               android::Parcel* identification);
void iAP2ControlSessionDestroy(iAP2ControlSession_t* session);
// What a requested message came to: refused (the message is disabled, the
// link has no such session, the builder made no message or the link did not
// take it), handed to the link, or nothing to send (the builder decided so).
enum iAP2SendResult : int8_t {
  kiAP2SendRefused = 0,
  kiAP2SendQueued = 1,
  kiAP2SendNothingToSend = 2,
};
const char* iAP2SendResultName(int8_t result);
int8_t iAP2ControlSessionSendCmd(iAP2Link_st* link, uint8_t sessionType, uint16_t msgId,
                                 iAP2SessionPacketBuilder builder);
// Called by a builder that deliberately makes no message (on the sending
// thread, before it returns none): the send reports kiAP2SendNothingToSend.
void iAP2ControlSessionNothingToSend(void);
int8_t iAP2ControlSessionSendPacket(iAP2SessionPacket* packet);
uint16_t iAP2ControlSessionGetTransportComponentID(iAP2ControlSession_t* session);
void iAP2CtrlSess_CheckControlLog(iAP2ControlSession_t* session);

void iAP2CtrlSess_LogDbg(iAP2ControlSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2CtrlSess_LogError(iAP2ControlSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2CtrlSess_LogDataDbg(iAP2ControlSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2CtrlSess_LogDump(iAP2ControlSession_t* session, const uint8_t* data, uint32_t length);
void iAP2CtrlSess_Notify(iAP2ControlSession_t* session, int event, intptr_t a, intptr_t b,
                         android::Parcel* parcel);

}  // extern "C"
