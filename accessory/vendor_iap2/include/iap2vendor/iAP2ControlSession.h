#pragma once
// Control session record (leading members) and its host-slot copies, logs
// and notify.
#include <iap2vendor/iAP2Host.h>

extern "C" {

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
} iAP2ControlSession_t;

void iAP2ControlSessionSetInterface(iAP2Link_st* link, iAP2ControlSession_t* session);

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
