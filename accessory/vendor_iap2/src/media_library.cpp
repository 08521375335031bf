// Media library as the control session sees it. Not offered yet: the feature
// is switched off at creation and received messages are logged.
#include "control_internal.h"

extern "C" {

void iAP2ControlMLAInformation(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}
void iAP2ControlMLAUpdate(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}
void iAP2ControlMLA_Init(iAP2ControlSession_t* s) {
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureMediaLibrary, 0);
}

}  // extern "C"
