// HID components as the control session sees them. Not offered yet: the
// feature is switched off at creation and its identification group is empty.
#include "control_internal.h"

extern "C" {

void iAP2ControlHid_Init(iAP2ControlSession_t* s) {
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureHid, 0);
}
void iAP2ControlHid_Deinit(iAP2ControlSession_t*) {}
int32_t iAP2ControlHid_WriteComponents(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t) {
  return 0;
}

}  // extern "C"
