// Bluetooth connection updates as the control session sees them. Not taken
// yet: updates are logged.
#include "control_internal.h"

extern "C" {

void iAP2ControlBtConnUpdate(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}

}  // extern "C"
