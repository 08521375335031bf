// Receive handler of the external-accessory session (session type 2). EA
// datagrams are not delivered yet: the datagram is logged and dropped.
#include <iap2vendor/iAP2SessionHandlers.h>

#include "iap2_log.h"

extern "C" int8_t iAP2EASessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                         uint8_t sessionId) {
  (void)link;
  (void)data;
  IAP2_LOGD("%s %d dataLen = %u, session = %d (no EA handling)", __func__, __LINE__, length,
            sessionId);
  return 0;
}
