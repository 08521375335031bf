/*
 * Carries the messages and entry points with which handler tasks register for power events and
 * take part in switching the service on or off. Each record begins with its 16-bit type, so a
 * receiver can read that before it picks the struct to cast to. Type values with the top bit set
 * are confirms and indications; the others are requests and responses. The class is absent from
 * the class list in converter.h, so the records are passed as plain structs.
 */
#pragma once
// Control task: power state of the service and the handler tasks'
// registrations. Class 0x0522 never leaves the process.
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_CONTROL_PRIM 0x0522

#define OVK_ANDROID_CONTROL_REGISTER_TASK_REQ 0x0000
#define OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_REQ 0x0001
#define OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_RES 0x0100
#define OVK_ANDROID_CONTROL_RESUME_REQ 0x0400
#define OVK_ANDROID_CONTROL_REGISTER_TASK_CFM 0x8000
#define OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM 0x8001
#define OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND 0x8100

// Power state values: 0 no change, 1 off, 2 on.
#define OVK_ANDROID_CONTROL_POWER_OFF 1
#define OVK_ANDROID_CONTROL_POWER_ON 2
// In microseconds: 30,000,000 is 30 seconds.
#define OVK_ANDROID_CONTROL_TIMEOUT_US 30000000u

typedef struct { uint16_t type; uint16_t queue; uint32_t mask; } OvkAndroidControlRegisterTaskReq;
// Each byte of state is a separate power value, and 0 leaves its slot alone: {0, 2, 0} asks for on
// in the middle slot only.
typedef struct { uint16_t type; uint16_t queue; uint8_t state[3]; }
    OvkAndroidControlPowerStateChangeReq;
typedef struct { uint16_t type; uint16_t queue; } OvkAndroidControlPowerStateChangeRes;
// Has no queue field, unlike the other request and response records, so a reply address cannot be
// read from it.
typedef struct { uint16_t type; } OvkAndroidControlResumeReq;
typedef struct { uint16_t type; uint8_t state[3]; } OvkAndroidControlRegisterTaskCfm;
typedef struct { uint16_t type; } OvkAndroidControlPowerStateChangeCfm;
typedef struct { uint16_t type; uint8_t state[3]; } OvkAndroidControlPowerStateChangeInd;

OvkAndroidControlRegisterTaskReq* OvkAndroidControlRegisterTaskReqNew(uint16_t queue,
                                                                      uint32_t mask);
OvkAndroidControlPowerStateChangeReq* OvkAndroidControlPowerStateChangeReqNew(uint16_t queue,
                                                                              uint8_t s0,
                                                                              uint8_t s1,
                                                                              uint8_t s2);
OvkAndroidControlPowerStateChangeRes* OvkAndroidControlPowerStateChangeResNew(uint16_t queue);
OvkAndroidControlResumeReq* OvkAndroidControlResumeReqNew(void);
OvkAndroidControlRegisterTaskCfm* OvkAndroidControlRegisterTaskCfmNew(uint8_t s0, uint8_t s1,
                                                                      uint8_t s2);
OvkAndroidControlPowerStateChangeCfm* OvkAndroidControlPowerStateChangeCfmNew(void);
OvkAndroidControlPowerStateChangeInd* OvkAndroidControlPowerStateChangeIndNew(uint8_t s0,
                                                                              uint8_t s1,
                                                                              uint8_t s2);

// Task entry points (the table's OVK_ANDROID_CONTROL_HANDLER row).
void OvkAndroidControlInit(void** instance);
// The entry points take the address of the instance pointer, while the timer callback takes the
// pointer itself. A void** converts silently to void*, so the compiler does not catch a mix-up.
void OvkAndroidControlHandler(void** instance);
void OvkAndroidControlDeinit(void** instance);
// Timer callback; the pointer is the task instance.
void OvkAndroidControlPowerStateTimeout(uint16_t value, void* instance);

#ifdef __cplusplus
}
#endif
