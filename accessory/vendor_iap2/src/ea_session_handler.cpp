// Receive handler of the external-accessory session (session type 2).
#include <iap2vendor/iAP2SessionHandlers.h>

int8_t iAP2EASessionRecv(iAP2Link_st* link, uint8_t* data, uint32_t length);

extern "C" int8_t iAP2EASessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                         uint8_t) {
  return iAP2EASessionRecv(link, data, length);
}
