#pragma once
// The device service's instance off the scheduler, for tests and benchmarks:
// its internal operations are called directly (device_service_internal.h).
#include "device_service_internal.h"

namespace devsvc {
// A zeroed instance (no kit configuration, no messages).
DeviceServiceInstance* NewBareInstance();
void FreeBareInstance(DeviceServiceInstance* inst);
void SetOn(DeviceServiceInstance* inst, bool on);
// Appends a record awaiting (class, type), optionally matched by address.
DeviceServicePendingOp* AddWaiting(DeviceServiceInstance* inst, uint16_t primClass, uint16_t type,
                                   Continuation cont, MatchFn match, const OvkBdAddr* addr);
size_t PendingCount(DeviceServiceInstance* inst);
size_t DeviceCount(DeviceServiceInstance* inst);
}  // namespace devsvc
