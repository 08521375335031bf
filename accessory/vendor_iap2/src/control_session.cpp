// The control session's copies of the host slots, its logs and its notify.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include "control_internal.h"

extern "C" {

// Ties a control session to its host: it copies the host's callbacks from the link's interface
// into the session, and the wrappers then call them, doing nothing when the session or the slot is
// null. Plain and error logs also need debug to be 1, while data logs and dumps need dataDebug to
// be 1. iap2ParseGroup reports a malformed group through the same logs.
void iAP2ControlSessionSetInterface(iAP2Link_st* link, iAP2ControlSession_t* session) {
  if (session == nullptr) return;
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (interf == nullptr) return;
  session->Notify_cb = interf->Notify_cb;
  session->FileTransferEnd_cb = interf->FileTransferEnd_cb;
  session->iAP2LinkQueueSendData = interf->iAP2LinkQueueSendData;
  session->slot21 = interf->slot21;
  session->slot22 = interf->slot22;
  session->GetMaxPayload_cb = interf->GetMaxPayload_cb;
  session->LogDbg_cb = interf->LogDbg_cb;
  session->LogError_cb = interf->LogError_cb;
  session->LogDump_cb = interf->LogDump_cb;
  // Starting values only: iAP2ControlSessionCreate calls iAP2CtrlSess_CheckControlLog next, which
  // sets both switches again from the properties.
  session->debug = 1;
  session->dataDebug = 0;
}

void iAP2CtrlSess_LogDbg(iAP2ControlSession_t* session, const char* format, ...) {
  if (session == nullptr || session->debug != 1 || session->LogDbg_cb == nullptr) return;
  va_list ap;
  va_start(ap, format);
  session->LogDbg_cb(format, ap);
  va_end(ap);
}

void iAP2CtrlSess_LogError(iAP2ControlSession_t* session, const char* format, ...) {
  if (session == nullptr || session->debug != 1 || session->LogError_cb == nullptr) return;
  va_list ap;
  va_start(ap, format);
  session->LogError_cb(format, ap);
  va_end(ap);
}

void iAP2CtrlSess_LogDataDbg(iAP2ControlSession_t* session, const char* format, ...) {
  if (session == nullptr || session->dataDebug != 1 || session->LogDbg_cb == nullptr) return;
  va_list ap;
  va_start(ap, format);
  session->LogDbg_cb(format, ap);
  va_end(ap);
}

void iAP2CtrlSess_LogDump(iAP2ControlSession_t* session, const uint8_t* data, uint32_t length) {
  if (session == nullptr || session->dataDebug != 1 || session->LogDump_cb == nullptr) return;
  session->LogDump_cb(data, length);
}

void iAP2CtrlSess_Notify(iAP2ControlSession_t* session, int event, intptr_t a, intptr_t b,
                         android::Parcel* parcel) {
  if (session == nullptr || session->Notify_cb == nullptr) return;
  session->Notify_cb(event, a, b, parcel);
}

}  // extern "C"

// Walks the parameters nested in data and hands each one to the callback of the first table row
// with its id. An id without a row is skipped, and an id that comes twice runs its callback twice.
void iap2ParseGroup(iAP2SessionPacketParam_st* table, int32_t count, uint8_t* data, uint32_t len,
                    iAP2ControlSession_t* s) {
  iAP2SessionPacketInitParamList(table, count);
  iAP2SessionPacketCursor cursor{len, 0, data, data};
  iAP2SessionPacketParamInfo info{};
  uint8_t error = 0;
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    for (int32_t i = 0; i < count; ++i) {
      if (table[i].id != info.id) continue;
      table[i].used = 1;
      table[i].callback(value, int32_t(info.dataLen), table[i].type, s, 0, info.id);
      break;
    }
  }
  // The loop ends in the same way at the end of the data and on a bad parameter; error tells them
  // apart. Callbacks that already ran are not undone.
  if (error) iAP2CtrlSess_LogDbg(s, " %s %d malformed group", __func__, __LINE__);
}
