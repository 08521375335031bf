// Stand-in handler task: does what every handler task does and nothing more.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/tasks.h>

namespace {
// Keeps a task's place among the handlers: init registers the task's queue with the control task,
// the handler answers power state changes, and each message taken is freed, answered or not.
struct PlaceholderInstance {
  uint16_t queue;
};
}  // namespace

extern "C" void HandlerPlaceholderInit(void** instance) {
  auto* inst = static_cast<PlaceholderInstance*>(OvkMemAlloc(sizeof(PlaceholderInstance)));
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
}

extern "C" void HandlerPlaceholderHandler(void** instance) {
  auto* inst = static_cast<PlaceholderInstance*>(*instance);
  uint16_t primClass;
  void* message;
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  // The class is compared before the type is read, because only a control message is taken to
  // start with this 16-bit type.
  if (primClass == OVK_ANDROID_CONTROL_PRIM && message &&
      *static_cast<uint16_t*>(message) == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND)
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(inst->queue));
  ServiceMessageFree(primClass, message);
}

// Pending messages are drained and freed before the instance goes, so none is left behind on the
// queue.
extern "C" void HandlerPlaceholderDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) ServiceMessageFree(primClass, message);
  OvkMemFree(*instance);
  *instance = nullptr;
}
