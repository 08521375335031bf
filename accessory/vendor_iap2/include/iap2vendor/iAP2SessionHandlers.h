#pragma once
// Receive handlers of the three session kinds, called by the session core's
// routing for session types 0, 1 and 2.
#include <iap2vendor/iAP2Host.h>

extern "C" {
int8_t iAP2ControlSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                   uint8_t sessionId);
int8_t iAP2FileSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length);
int8_t iAP2EASessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                              uint8_t sessionId);
}
