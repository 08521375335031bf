#pragma once
// GATT task: the Android side's GATT clients and servers on the kit's GATT
// manager. Android side: class 0x0532 (requests from IPC task id 19);
// answers go to the requester queue of the request, unasked notifications
// to queue 0x4012. Kit side: GATT manager (class 0x0131), LE connection
// manager (0x0104) and security controller (0x0102) requests.
#include <btservice/records/gatt.h>
#include <ovk/btgatt.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_GATT_PRIM 0x0532
#define GATT_ANDROID_QUEUE 0x4012
#define GATT_SLEEP_MS 100u

void OvkAndroidGattInit(void** instance);
void OvkAndroidGattHandler(void** instance);
void OvkAndroidGattDeinit(void** instance);
// Status byte of the Android side for a kit result code and supplier.
uint8_t GattStatusMap(uint16_t code, uint16_t supplier);

#ifdef __cplusplus
}
#endif
