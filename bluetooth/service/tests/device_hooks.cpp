// The device service's instance off the scheduler.
#include "device_hooks.h"

namespace devsvc {

// Builds a service instance without the scheduler, so that its operations can be called directly.
// An instance gets its own random source and is given back through FreeBareInstance.
DeviceServiceInstance* NewBareInstance() {
  auto* inst = new DeviceServiceInstance;
  inst->random = OvkRandomCreate();
  return inst;
}
void FreeBareInstance(DeviceServiceInstance* inst) { FreeAll(inst); }
void SetOn(DeviceServiceInstance* inst, bool on) { inst->state = on ? 1 : 0; }
DeviceServicePendingOp* AddWaiting(DeviceServiceInstance* inst, uint16_t primClass, uint16_t type,
                                   Continuation cont, MatchFn match, const OvkBdAddr* addr) {
  auto* op = new DeviceServicePendingOp;
  op->inst = inst;
  op->match = match;
  // The address is copied, so the caller's need not outlive the call.
  if (addr) op->matchAddr = *addr;
  Wait(op, primClass, type, cont);
  inst->pending.push_back(op);
  return op;
}
size_t PendingCount(DeviceServiceInstance* inst) { return inst->pending.size(); }
size_t DeviceCount(DeviceServiceInstance* inst) { return inst->devices.size(); }

}  // namespace devsvc
