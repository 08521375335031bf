// Receive handler of the file-transfer session (session type 1). Transfers
// are not taken yet: the datagram is logged and dropped.
#include <iap2vendor/iAP2SessionHandlers.h>

#include "iap2_log.h"

extern "C" int8_t iAP2FileSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length) {
  (void)link;
  (void)data;
  IAP2_LOGD("%s %d dataLen = %u (no file-transfer handling)", __func__, __LINE__, length);
  return 0;
}
