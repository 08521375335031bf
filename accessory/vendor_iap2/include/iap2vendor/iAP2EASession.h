#pragma once
// External-accessory session record and its notify.
#include <hu/callgate.h>
#include <iap2vendor/iAP2Host.h>

extern "C" {

typedef void (*iAP2Notify_callback)(int event, int a, int b, void* parcel);

typedef struct iAP2EASession_t {
  uint8_t curProtocolId;   // 255 = none
  uint16_t curSessionId;   // 0xFFFF = none
  uint16_t prevSessionId;
  iAP2Link_st* link;
  void* sessionList;
  void* protocolList;
  int8_t debug;
  int8_t dataDebug;
  void (*LogDbg_cb)(const char* format, va_list ap);      // slot 17
  void (*LogError_cb)(const char* format, va_list ap);    // slot 18
  void (*LogDump_cb)(const uint8_t* data, uint32_t len);  // slot 19
  uint8_t (*ListArrayAddItemAfter_cb)(void* list, uint8_t index, void* item);      // 1
  void (*ListArrayCleanup_cb)(void* list, iAP2ListArrayCleanupItemFunc release);   // 2
  void* (*ListArrayItemForIndex_cb)(void* list, uint8_t index);                    // 3
  uint8_t (*ListArrayFindItem_cb)(void* list, void* key, iAP2ListArrayCompareFunc cmp);  // 4
  void* slot5;                                                                     // 5
  uint8_t (*ListArrayGetLastItemIndex_cb)(void* list);                             // 6
  void* slot7;                                                                     // 7
  void (*ListArrayDeleteItem_cb)(void* list, uint8_t index, iAP2ListArrayCleanupItemFunc release);  // 8
  uint8_t (*ListArrayGetCount_cb)(void* list);                                     // 9
  int (*iAP2LinkQueueSendData)(iAP2Link_st* link, const uint8_t* data, uint32_t len,
                               uint8_t session, void* context,
                               iAP2LinkDataSentCB_t callback);                     // 20
  iAP2Notify_callback notify;
  pthread_mutex_t mutex;
  // The host's entry points stay inside it while they use the session.
  hu_call_gate gate;
} iAP2EASession_t;

void iAP2EaSess_Notify(iAP2EASession_t* session, int event, int a, int b, void* parcel);

}  // extern "C"

extern "C" {
iAP2EASession_t* iAP2EASessionCreate(iAP2Link_st* link, struct iAP2ControlSession_t* control,
                                     iAP2Notify_callback notify);
void iAP2EASessionDestroy(iAP2EASession_t* session);
// Host data: Parcel int32 EA session id, int32 n, n bytes. The link send's
// result, or 0.
int8_t iAP2EASendData(iAP2Link_st* link, android::Parcel* parcel);
void iAP2EANotiAccDataTransfer_Cb(iAP2Link_st* link, void* context);
void iAP2EASessionCheckControlLog(iAP2EASession_t* session);
uint8_t iAP2EASessionProtocolCount(iAP2EASession_t* session);
int8_t iAP2EASessionProtocolAt(iAP2EASession_t* session, uint8_t index, uint8_t* id,
                               uint8_t* matchAction, const char** name);
uint8_t iAP2EASessionOpenCount(iAP2EASession_t* session);
// EA session status (0xEA03): Parcel int32 session id, int32 status.
int8_t iAP2EASetSessionStatusParams(iAP2Link_st* link, android::Parcel* parcel);
void iAP2EASetUsedStatusSession(uint16_t paramId, int8_t flag);
}  // extern "C"
