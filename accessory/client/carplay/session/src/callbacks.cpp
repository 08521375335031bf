// Callback slots set by the Java side.
#include "zim_internal.h"

#include <cstdio>

extern "C" {
JxqPullHidCB jxqZimAndroidPullHIDData = nullptr;
JxqFlagCB jxqZimAndroidDuckUnduck = nullptr;
JxqFlagCB jxqZimAndroidMuteUnmute = nullptr;
JxqVoidCB jxqZimAndroidAccessoryHasScreen = nullptr;
JxqVoidCB jxqZimAndroidControllerHasScreen = nullptr;
}

namespace {
// Slots are read on the receiver's threads while the Java side may set them.
template <typename T>
T load(T& slot) {
  // Sequentially consistent, and the slot itself stays a plain pointer. While threads share a
  // slot, every access has to go through load or store; a plain read beside an atomic write would
  // be a data race.
  return std::atomic_ref<T>(slot).load();
}
template <typename T>
void store(T& slot, T v) {
  std::atomic_ref<T>(slot).store(v);
}

// Null from static initialisation, which the callers of load take as no callback set.
JxqVoidCB s_started, s_stopped, s_died, s_teardown, s_home;
JxqModeChangedCB s_mode;
JxqTextCB s_disable_bt;
JxqBytesCB s_iap;
JxqControllerCB s_controller;
}  // namespace

extern "C" {
// Setting null takes the callback off again. A thread that loaded the old pointer just before may
// still call it after the setter has returned, so whatever the old callback uses must outlive that
// call.
void jxqZimAndroidAirPlaySessionStartedCB(JxqVoidCB cb) { store(s_started, cb); }
void jxqZimAndroidAirPlaySessionStoppedCB(JxqVoidCB cb) { store(s_stopped, cb); }
void jxqZimAndroidModeChangedCB(JxqModeChangedCB cb) { store(s_mode, cb); }
void jxqZimAndroidAirPlaySessionDiedCB(JxqVoidCB cb) { store(s_died, cb); }
void jxqZimAndroidAirPlaySessionTearDownCB(JxqVoidCB cb) { store(s_teardown, cb); }
void jxqZimAndroidDisableBluetoothCB(JxqTextCB cb) { store(s_disable_bt, cb); }
void jxqZIMAndroidiAPSendMessageCB(JxqBytesCB cb) { store(s_iap, cb); }
void jxqCarPlayControlAddOrUpdateControllerCB(JxqControllerCB cb) { store(s_controller, cb); }
void jxqZimAndroidRequestOEMHomeCB(JxqVoidCB cb) { store(s_home, cb); }
void jxqZimAndroidPullHIDDataCB(JxqPullHidCB cb) { store(jxqZimAndroidPullHIDData, cb); }
void jxqZimAndroidDuckUnduckCB(JxqFlagCB cb) { store(jxqZimAndroidDuckUnduck, cb); }
void jxqZimAndroidMuteUnmuteCB(JxqFlagCB cb) { store(jxqZimAndroidMuteUnmute, cb); }
void jxqZimAndroidAccessoryHasScreenCB(JxqVoidCB cb) { store(jxqZimAndroidAccessoryHasScreen, cb); }
void jxqZimAndroidControllerHasScreenCB(JxqVoidCB cb) { store(jxqZimAndroidControllerHasScreen, cb); }

// The first argument is dropped; 0 stands both for no callback and for a callback's own 0.
int32_t jxqGetPointerEvent(int32_t, int32_t b, int32_t c, int32_t d) {
  if (JxqPullHidCB cb = load(jxqZimAndroidPullHIDData)) return cb(b, c, d);
  return 0;
}
}

namespace zim {
// The slot is read once and the copy is both tested and called, so a setter storing null in
// between cannot lead to a null call. The other functions here follow the same pattern.
void cb_session_started() {
  if (auto cb = load(s_started)) cb();
}
void cb_session_stopped() {
  if (auto cb = load(s_stopped)) cb();
}
void cb_session_died() {
  if (auto cb = load(s_died)) cb();
}
void cb_teardown() {
  if (auto cb = load(s_teardown)) cb();
}
void cb_mode_changed(int32_t a, int32_t s, int32_t w2, int32_t w5, int32_t w4) {
  if (auto cb = load(s_mode)) cb(a, s, w2, w5, w4);
}
void cb_disable_bluetooth(const char* id) {
  if (auto cb = load(s_disable_bt)) cb(id);
}
void cb_iap(const uint8_t* b, int32_t len) {
  if (auto cb = load(s_iap)) cb(b, len);
}
int32_t cb_controller(const char* name, const char* addr) {
  if (auto cb = load(s_controller)) return cb(name, addr);
  return 0;
}
void cb_request_home() {
  if (auto cb = load(s_home)) cb();
}

// Duck and unduck share one slot and differ only in the flag, so replacing the callback changes
// both.
void hook_duck() {
  if (auto cb = load(jxqZimAndroidDuckUnduck)) cb(1);
}
void hook_unduck() {
  if (auto cb = load(jxqZimAndroidDuckUnduck)) cb(0);
}
void hook_mute() {
  if (auto cb = load(jxqZimAndroidMuteUnmute)) cb(1);
}
void hook_unmute() {
  if (auto cb = load(jxqZimAndroidMuteUnmute)) cb(0);
}
// The line is printed even when no callback is set, and flushed at once, as stdout is usually
// buffered when it is not a terminal.
void hook_accessory_has_screen() {
  if (auto cb = load(jxqZimAndroidAccessoryHasScreen)) cb();
  std::printf("ACCESSORY get screen\n");
  std::fflush(stdout);
}
void hook_controller_has_screen() {
  if (auto cb = load(jxqZimAndroidControllerHasScreen)) cb();
  std::printf("ZIM get screen\n");
  std::fflush(stdout);
}
}  // namespace zim
