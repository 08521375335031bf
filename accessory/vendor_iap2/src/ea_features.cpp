// External-accessory protocol sessions as the control session sees them.
// Not taken yet: the EA session record is made and freed, the protocols are
// offered in identification, and the device's start and stop are logged.
#include <stdlib.h>

#include <new>

#include "control_internal.h"
#include "iap2_log.h"

extern "C" {

void iAP2EAStartEAPSession(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}

void iAP2EAStopEAPSession(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}

void iAP2ControlEA_InitProtocols(iAP2ControlSession_t*) {}

iAP2EASession_t* iAP2EASessionCreate(iAP2Link_st* link, iAP2ControlSession_t*,
                                     iAP2Notify_callback notify) {
  auto* s = static_cast<iAP2EASession_t*>(calloc(1, sizeof(iAP2EASession_t)));
  if (s == nullptr) return nullptr;
  s->curProtocolId = 255;
  s->curSessionId = 0xFFFF;
  s->prevSessionId = 0xFFFF;
  s->link = link;
  s->notify = notify;
  pthread_mutex_init(&s->mutex, nullptr);
  iAP2SessionInterface_st* interf = iAP2SessionGetInterfContext(link);
  if (interf != nullptr) {
    s->LogDbg_cb = interf->LogDbg_cb;
    s->LogError_cb = interf->LogError_cb;
    s->LogDump_cb = interf->LogDump_cb;
    s->iAP2LinkQueueSendData = interf->iAP2LinkQueueSendData;
  }
  return s;
}

void iAP2EASessionDestroy(iAP2EASession_t* s) {
  if (s == nullptr) return;
  pthread_mutex_destroy(&s->mutex);
  free(s);
}

void iAP2EASessionCheckLog(iAP2EASession_t*) {}

}  // extern "C"
