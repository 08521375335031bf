#pragma once
// RFCOMM data-socket manager: Android RFCOMM clients and servers of class
// 0x0526 over the kit's connection manager, and the built-in object-push
// and phonebook servers.
#include <btservice/records/bsm.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_BSM_PRIM 0x0526
#define OVK_ANDROID_OPS_PRIM 0x0528
#define OVK_ANDROID_FTS_PRIM 0x052a

void OvkAndroidBsmInit(void** instance);
void OvkAndroidBsmHandler(void** instance);
void OvkAndroidBsmDeinit(void** instance);

#ifdef __cplusplus
}
#endif
