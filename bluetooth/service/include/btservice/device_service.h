#pragma once
// Device service task: switching Bluetooth on and off, the list of remote
// devices, discovery and scan mode for the Android side (class 0x0520).
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_SERVICE_PRIM 0x0520
#define DEVICE_SERVICE_ANNOUNCE_QUEUE 0x4000

void OvkAndroidDeviceServiceInit(void** instance);
void OvkAndroidDeviceServiceBluetoothCmMessageHandler(void** instance);
void OvkAndroidDeviceServiceDeinit(void** instance);
// New copy of the company name of a Bluetooth company identifier; null
// above 87.
char* OvkAndroidDeviceServiceCompanyName(uint32_t identifier);
// New copy of the maker of the address's OUI (NAP * 256 + UAP), or of
// "<unknown>".
char* OvkAndroidDeviceServiceManufacturerByAddress(const OvkBdAddr* addr);

#ifdef __cplusplus
}
#endif
