#pragma once
// Task table of the Bluetooth host service and the queue-id variables of the
// service's own tasks. Queue id = registration index | segment << 11.
#include <ovk/bt.h>
#include <ovk/sched.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint16_t OvkAndroidAvSinkQueue, OvkAndroidDeviceServiceQueue, OvkAndroidControlQueue,
    OvkAndroidAvCtrlQueue, OvkAndroidBsmQueue, OvkAndroidPacQueue, OvkAndroidHfQueue,
    OvkAndroidGattQueue;
// Queues that no task registers: they stay 0xFFFF and lead to the Android side.
extern uint16_t OvkAndroidOpsQueue, OvkAndroidFtsQueue, OvkAndroidTask21Queue;

// The table: 28 rows, segment 0 except OVK_FSAL_HANDLER (segment 1).
void RegisterSchedulerTasks(OvkSched* instance);
// Init operation of the OVK_TM_QUASMITE row, chosen by main for the
// transport in use (null: the row has none).
void TaskTableTmQuasmiteInitSet(OvkSchedTaskFn init);

// Stand-in for the handler tasks whose own code is not in yet: registers
// with the control task (mask 1), answers every PowerStateChange
// indication and frees every message.
void HandlerPlaceholderInit(void** instance);
void HandlerPlaceholderDeinit(void** instance);
void HandlerPlaceholderHandler(void** instance);
// Frees a message of any class whole: converter rows for Android-side
// classes, the kit's layouts for kit classes, else the record alone. While
// the converter registry exists it is also the scheduler's free operation.
void ServiceMessageFree(uint16_t primClass, void* message);
// True for a queue id on the Android side (segment field above 3), where
// the socket link hands answers to a client; a queue inside this process
// (a kit task, an empty task slot, another segment) answers nobody.
static inline int ServiceQueueOfClient(uint16_t queue) { return ((queue >> 11) & 0xF) > 3; }

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstring>
// A zeroed heap record of a message type (OvkMemAlloc), as every task and
// the socket link build them.
template <class T>
T* NewRecord(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(static_cast<void*>(m), 0, sizeof(T));
  m->type = type;
  return m;
}
#endif
