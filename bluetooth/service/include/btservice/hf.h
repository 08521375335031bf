#pragma once
// Hands-free task: the head unit as the hands-free unit of one phone.
// Android side: class 0x053A (requests from IPC task id 27, everything
// unasked to queue 0x401A); kit side: the hands-free task (class 0x010E).
#include <btservice/records/hf.h>
#include <ovk/bthf.h>
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_HF_PRIM 0x053A
#define HF_ANDROID_QUEUE 0x401A
#define HF_VERSION_TEXT "+VERSION=20171013"
#define HF_VERSION_CONNECTION 0x1234u
#define HF_VERSION_DELAY_US 2500000u
#define HF_LINK_POLICY_RESTORE_US 20000000u

void OvkAndroidHfInit(void** instance);
void OvkAndroidHfHandler(void** instance);
void OvkAndroidHfDeinit(void** instance);
// Timer callbacks; the pointer is the task instance.
void OvkAndroidHfSendVersion(uint16_t value, void* instance);
void OvkAndroidHfRestoreLinkPolicy(uint16_t value, void* instance);
void OvkAndroidHfTimerExpired(uint16_t mode, void* instance);
// The HCI layer's SCO data callback: the packet goes back to the controller.
void OvkAndroidHfScoDataCallback(uint8_t* packet);

// Result of a kit connect, disconnect or audio event for the Android side.
uint16_t HfResultMap(uint16_t code, uint16_t supplier);
// Result of a kit call confirm (+CME error code, 0xFFFF success).
uint16_t HfCmeMap(uint16_t code);
// Result id of the dispatcher's first row whose token starts the line
// (blanks skipped on both sides, case folded); 255 when none does.
uint8_t HfAtResultId(const char* line, uint32_t length);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace hf {
// Indexes of the phone's indicators (1-based, 0 = absent) and their count.
struct Indicators {
  uint8_t service = 0, call = 0, callsetup = 0, callsetup2 = 0, signal = 0, roam = 0,
          battchg = 0, callheld = 0, count = 0;
};
// The phone's indicator list text; indexes kept only when service and call
// are both listed.
Indicators ParseIndicatorList(const char* text);
// Values text: field i (from 1) of the comma-separated list, -1 when absent.
std::vector<int> ParseIndicatorValues(const char* text);
}  // namespace hf
#endif
