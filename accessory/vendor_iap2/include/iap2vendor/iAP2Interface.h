#pragma once
// Host interface: the process-wide callback record, GPS control and global
// notify, the event numbers, the parameter-list Parcels and the logs of the
// public entry points.
#include <iap2vendor/iAP2SessionPacket.h>

extern "C" {

// Host's global callback table, registered through iAP2InterfaceSetCbFunc.
typedef struct iAP2InterfaceGlobalCb_st {
  void* reserved;  // word 0, not read
  void (*ControlGps)(int on);
  void (*Notify)(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
} iAP2InterfaceGlobalCb_st;

// Process-wide record returned by iAP2InterfaceGetCbFunc.
typedef struct iAP2InterfaceCbFunc_st {
  uintptr_t value;  // 8
  int (*SetCbFunc)(iAP2InterfaceGlobalCb_st* table);
} iAP2InterfaceCbFunc_st;

const iAP2InterfaceCbFunc_st* iAP2InterfaceGetCbFunc(void);
int iAP2InterfaceSetCbFunc(iAP2InterfaceGlobalCb_st* table);
int iAP2InterfaceControlGps(int on);
void iAP2InterfaceNotify(intptr_t a, intptr_t b, intptr_t c, intptr_t d);

// Event numbers; notify slot 24 unless named EA (EA session notify).
enum iAP2EventNumber {
  kiAP2EventIdentificationAccepted = 0,
  kiAP2EventIdentificationCancelled = 1,
  kiAP2EventIdentificationFailed = 3,
  kiAP2EventLocationStart = 10,
  kiAP2EventLocationStop = 11,
  kiAP2EventVehicleStatusStart = 15,
  kiAP2EventVehicleStatusStop = 16,
  kiAP2EventPowerUpdate = 20,
  kiAP2EventDeviceInformationUpdate = 25,
  kiAP2EventDeviceLanguageUpdate = 26,
  kiAP2EventDeviceTimeUpdate = 27,
  kiAP2EventDeviceUUIDUpdate = 28,
  kiAP2EventCallState = 30,
  kiAP2EventCommunicationsUpdate = 31,
  kiAP2EventCallVCard = 32,
  kiAP2EventListUpdate = 33,
  kiAP2EventNowPlayingMediaItem = 36,
  kiAP2EventNowPlayingPlaybackAttributes = 37,
  kiAP2EventEmptyArtwork = 38,
  kiAP2EventArtwork = 39,
  kiAP2EventBtConnectionUpdate = 40,
  kiAP2EventEASessionStart = 45,
  kiAP2EventEASessionStop = 46,
  kiAP2EventEAData = 47,
  kiAP2EventEADataSent = 48,
  kiAP2EventMediaLibraryInformation = 60,
  kiAP2EventMediaLibraryUpdate = 61,
  kiAP2EventPlaylistContents = 62,
  kiAP2EventPlaybackQueueList = 63,
};

// Value getters of a parameter-list Parcel: (session record, id, Parcel).
typedef void (*iAP2SessionPacketGetter)(void* session, uint16_t id, android::Parcel* parcel);
typedef struct iAP2SessionPacketGetter_st {
  iAP2SessionPacketGetter get32;
  iAP2SessionPacketGetter get64;
  iAP2SessionPacketGetter getString;
  iAP2SessionPacketGetter getGroup;
} iAP2SessionPacketGetter_st;

int8_t iAP2SessionPacketMakeParamPacket(void* session, iAP2SessionPacketParam_st* table,
                                        int32_t count, const iAP2SessionPacketGetter_st* getters,
                                        android::Parcel* parcel);
int8_t iAP2SessionPacketMakeParamPacket2(void* session, iAP2SessionPacketParam_st* table,
                                         int32_t count, const iAP2SessionPacketGetter_st* getters,
                                         android::Parcel* parcel);
int8_t iAP2SessionPacketMakeParamPacketString(void* ignored, uint16_t id, android::Parcel* parcel);

// Public-entry logs: slots 17-19 when slot 16 holds 1 (read at each use).
void iAP2SessCtrl_LogDbg(iAP2Link_st* link, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2SessCtrl_LogError(iAP2Link_st* link, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2SessCtrl_LogDump(iAP2Link_st* link, const uint8_t* data, uint32_t length);

}  // extern "C"
