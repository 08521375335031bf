// Receive handler of the file-transfer session (session type 1).
#include <iap2vendor/iAP2SessionHandlers.h>

#include <stdint.h>

int8_t iAP2FileSessionRecv(iAP2Link_st* link, uint8_t* data, uint32_t length);

extern "C" int8_t iAP2FileSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length) {
  return iAP2FileSessionRecv(link, data, length);
}
