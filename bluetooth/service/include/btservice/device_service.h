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

// The pending-operation list, open to tests and benchmarks.
namespace devsvc {
struct Instance;
struct PendingOp;
using Continuation = void (*)(Instance*, uint32_t state);
using MatchFn = int (*)(const void* kitMessage, OvkBdAddr* out);

// A zeroed instance off the scheduler (no kit configuration, no messages).
Instance* NewBareInstance();
void FreeBareInstance(Instance* inst);
void SetOn(Instance* inst, bool on);
// Appends a record awaiting (class, type), optionally matched by address.
PendingOp* AddWaiting(Instance* inst, uint16_t primClass, uint16_t type, Continuation cont,
                      MatchFn match, const OvkBdAddr* addr);
size_t PendingCount(Instance* inst);
// The record whose continuation runs, and the kit message it took.
PendingOp* Current(Instance* inst);
void* KitMessageOf(PendingOp* op);
void Complete(PendingOp* op);
// Hands a kit message to the waiting records (message handed over).
void MatchKitMessage(Instance* inst, uint16_t primClass, void* message);
// Device list operations (announcements are put to 0x4000).
void SetDeviceState(Instance* inst, const OvkBdAddr& addr, uint32_t set, uint32_t keep,
                    bool announce);
void UpdateDevice(Instance* inst, const OvkBdAddr& addr, uint32_t cod, int8_t rssi,
                  bool announce, uint32_t kind);
void PurgeTemporaryDevices(Instance* inst);
size_t DeviceCount(Instance* inst);
// One message as the task's handler takes it (handed over).
void HandleMessage(Instance* inst, uint16_t primClass, void* message);
// RFCOMM server channel in one attribute value of a search result (the
// walk of the channel search); false when there is none.
bool SdpChannelOfValue(const uint8_t* value, uint16_t length, uint32_t* channel);
}  // namespace devsvc
#endif
