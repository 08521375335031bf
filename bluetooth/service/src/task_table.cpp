// The service's task table: which tasks exist, in which order, on which
// scheduler segment and with which entry points.
#include <btservice/av_ctrl.h>
#include <btservice/av_sink.h>
#include <btservice/bsm.h>
#include <btservice/control.h>
#include <btservice/device_service.h>
#include <btservice/gatt.h>
#include <btservice/hf.h>
#include <btservice/pac.h>
#include <btservice/tasks.h>
#include <ovk/bthf.h>
#include <ovk/transport.h>

#include <android/log.h>

#include <atomic>

// Ties each task's queue variable to its entry points, name and segment, by one registration call
// per task. The protocol tasks come first and share mostly one set of kit functions; the Android
// handlers follow with their own. The queue variables are passed by address and start at 0xFFFF,
// so other code must not post through them before they have been given a real queue. One init
// function is supplied from outside and has to be set before the table is registered.
uint16_t OvkAndroidAvSinkQueue = 0xFFFF, OvkAndroidDeviceServiceQueue = 0xFFFF,
         OvkAndroidControlQueue = 0xFFFF, OvkAndroidAvCtrlQueue = 0xFFFF,
         OvkAndroidBsmQueue = 0xFFFF, OvkAndroidPacQueue = 0xFFFF, OvkAndroidHfQueue = 0xFFFF,
         OvkAndroidGattQueue = 0xFFFF;
// The table below has no entry for these three, so nothing here moves them off 0xFFFF.
uint16_t OvkAndroidOpsQueue = 0xFFFF, OvkAndroidFtsQueue = 0xFFFF, OvkAndroidTask21Queue = 0xFFFF;

namespace {
// Atomic, so the setter and the registration may run on different threads without a data race;
// that alone does not order the two.
std::atomic<OvkSchedTaskFn> g_tmInit{nullptr};
}

// Takes effect only if called before RegisterSchedulerTasks, which loads the pointer once; a later
// call leaves the registered task as it was.
extern "C" void TaskTableTmQuasmiteInitSet(OvkSchedTaskFn init) { g_tmInit = init; }

extern "C" void RegisterSchedulerTasks(OvkSched* s) {
  // All three have the same type, so the compiler will not notice a swap: the registration takes
  // init, then deinit, then handler.
  const OvkSchedTaskFn kInit = OvkKitTaskInit, kDeinit = OvkKitTaskDeinit,
                       kHandler = OvkKitTaskHandler;
  OvkSchedTaskRegister(&OvkHciQueue, kInit, kDeinit, kHandler, "OVK_HCI", s, 0);
  OvkSchedTaskRegister(&OvkBtDmQueue, kInit, kDeinit, kHandler, "OVK_BT_DM", s, 0);
  OvkSchedTaskRegister(&OvkBtDmHciQueue, kInit, kDeinit, kHandler, "OVK_BT_DM_HCI", s, 0);
  OvkSchedTaskRegister(&OvkBtL2capQueue, kInit, kDeinit, kHandler, "OVK_BT_L2CAP", s, 0);
  OvkSchedTaskRegister(&OvkBtRfcommQueue, kInit, kDeinit, kHandler, "OVK_BT_RFCOMM", s, 0);
  OvkSchedTaskRegister(&OvkQvctlQueue, kInit, kDeinit, kHandler, "OVK_QVCTL", s, 0);
  // If no init was set, null is registered here, as it is on purpose for OVK_BT_SDP_L2CAP below.
  OvkSchedTaskRegister(&OvkTmQuasmiteQueue, g_tmInit.load(), OvkTmQuasmiteDeinit,
                       OvkTmQuasmiteHandler, "OVK_TM_QUASMITE", s, 0);
  OvkSchedTaskRegister(&OvkHqQueue, kInit, kDeinit, kHandler, "OVK_HQ", s, 0);
  // The one entry with a literal null init; its deinit and handler are still the shared ones.
  OvkSchedTaskRegister(&OvkBtSdpL2capQueue, nullptr, kDeinit, kHandler, "OVK_BT_SDP_L2CAP", s, 0);
  OvkSchedTaskRegister(&OvkBtSdpQueue, kInit, kDeinit, kHandler, "OVK_BT_SDP", s, 0);
  OvkSchedTaskRegister(&OvkBtAttQueue, kInit, kDeinit, kHandler, "OVK_BT_ATT", s, 0);
  OvkSchedTaskRegister(&OvkBtCmQueue, kInit, kDeinit, kHandler, "OVK_BT_CM", s, 0);
  OvkSchedTaskRegister(&OvkBtScQueue, kInit, kDeinit, kHandler, "OVK_BT_SC", s, 0);
  OvkSchedTaskRegister(&OvkBtSdQueue, kInit, kDeinit, kHandler, "OVK_BT_SD", s, 0);
  OvkSchedTaskRegister(&OvkBtAvQueue, kInit, kDeinit, kHandler, "OVK_BT_AV", s, 0);
  OvkSchedTaskRegister(&OvkBtAvrcpQueue, kInit, kDeinit, kHandler, "OVK_BT_AVRCP", s, 0);
  OvkSchedTaskRegister(&OvkBtPacQueue, kInit, kDeinit, kHandler, "OVK_BT_PAC", s, 0);
  // Unlike its neighbours, this protocol task brings its own three entry points instead of the
  // kit's.
  OvkSchedTaskRegister(&OvkBtHfQueue, OvkBtHfTaskInit, OvkBtHfTaskDeinit, OvkBtHfTaskHandler,
                       "OVK_BT_HF", s, 0);
  OvkSchedTaskRegister(&OvkBtGattQueue, kInit, kDeinit, kHandler, "OVK_BT_GATT", s, 0);
  // Android-side tasks; placeholders stand where the handler's own code is not in yet.
  OvkSchedTaskRegister(&OvkAndroidAvSinkQueue, OvkAndroidAvSinkInit, OvkAndroidAvSinkDeinit,
                       OvkAndroidAvSinkHandler, "OVK_ANDROID_AV_SINK_HANDLER", s, 0);
  OvkSchedTaskRegister(&OvkAndroidDeviceServiceQueue, OvkAndroidDeviceServiceInit,
                       OvkAndroidDeviceServiceDeinit,
                       OvkAndroidDeviceServiceBluetoothCmMessageHandler,
                       "OVK_ANDROID_DEVICE_SERVICE_HANDLER", s, 0);
  OvkSchedTaskRegister(&OvkAndroidControlQueue, OvkAndroidControlInit, OvkAndroidControlDeinit,
                       OvkAndroidControlHandler, "OVK_ANDROID_CONTROL_HANDLER", s, 0);
  OvkSchedTaskRegister(&OvkAndroidAvCtrlQueue, OvkAndroidAvCtrlInit, OvkAndroidAvCtrlDeinit,
                       OvkAndroidAvCtrlHandler, "OVK_ANDROID_AV_CTRL_HANDLER", s, 0);
  // Logged on each registration pass, between two table entries; it registers nothing itself.
  __android_log_write(ANDROID_LOG_INFO, nullptr, "## OVK LfA SPP Server Init ##");
  OvkSchedTaskRegister(&OvkAndroidBsmQueue, OvkAndroidBsmInit, OvkAndroidBsmDeinit,
                       OvkAndroidBsmHandler, "OVK_ANDROID_BSM_HANDLER", s, 0);
  OvkSchedTaskRegister(&OvkAndroidPacQueue, OvkAndroidPacInit, OvkAndroidPacDeinit,
                       OvkAndroidPacHandler, "OVK_ANDROID_PAC_HANDLER", s, 0);
  OvkSchedTaskRegister(&OvkAndroidHfQueue, OvkAndroidHfInit, OvkAndroidHfDeinit,
                       OvkAndroidHfHandler, "OVK_ANDROID_HF_HANDLER", s, 0);
  // The only task on segment 1; the others are all on segment 0. It sits among the Android
  // handlers but uses the shared kit functions.
  OvkSchedTaskRegister(&OvkFsalQueue, kInit, kDeinit, kHandler, "OVK_FSAL_HANDLER", s, 1);
  OvkSchedTaskRegister(&OvkAndroidGattQueue, OvkAndroidGattInit, OvkAndroidGattDeinit,
                       OvkAndroidGattHandler, "OVK_ANDROID_GATT_HANDLER", s, 0);
}
