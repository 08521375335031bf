// Telephony as the control session sees it. Not taken yet: the device's call
// state and list updates are logged; the host's item switches are kept.
#include <atomic>

#include "control_internal.h"

namespace {
std::atomic<int8_t> gVCardItems[32];
std::atomic<int8_t> gUpdateItems[32];
}  // namespace

extern "C" {

void iAP2ControlTelephonyCallStateInfo(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}
void iAP2ControlTelephonyUpdate(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}
void iAP2ControlTelephonyUpdateList(iAP2Link_st* link, uint8_t, uint8_t*, uint32_t len) {
  iAP2CtrlSess_LogDbg(iap2ctl::session(link), "%s %d len %u (not handled)", __func__, __LINE__, len);
}
void iAP2ControlTelephony_InitProperties(iAP2ControlSession_t*) {}

void iAP2ControlInfo_SetSupportTelephonyvCardItem(int32_t item, int32_t flag) {
  if (item >= 0 && item < 32) gVCardItems[item].store(flag ? 1 : 0);
}
void iAP2ControlInfo_SetSupportTelephonyUpdates(int32_t item, int32_t flag) {
  if (item >= 0 && item < 32) gUpdateItems[item].store(flag ? 1 : 0);
}

}  // extern "C"
