#pragma once
// Shared set-up: a fresh root, a clean stand-in, recording callbacks.
#include <carplay/airplay_sim.h>
#include <carplay/zimclient.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/command.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <mutex>
#include <string>
#include <vector>

#include "zim_internal.h"

namespace zimtest {

inline std::mutex& events_mu() {
  static std::mutex m;
  return m;
}
// Callers hold events_mu() while they use the returned reference.
inline std::vector<std::string>& events() {
  static std::vector<std::string> e;
  return e;
}
inline void ev(const std::string& s) {
  std::lock_guard<std::mutex> lk(events_mu());
  events().push_back(s);
}
// Copies and clears under one lock, so an event arriving meanwhile lands in this result or the
// next, never in neither.
inline std::vector<std::string> take_events() {
  std::lock_guard<std::mutex> lk(events_mu());
  auto e = events();
  events().clear();
  return e;
}
// What the controller callback returns: 1 asks the library to connect, 0 leaves the controller
// unconnected.
inline int32_t g_controller_answer = 1;

inline void register_all() {
  jxqZimAndroidAirPlaySessionStartedCB([] { ev("started"); });
  jxqZimAndroidAirPlaySessionStoppedCB([] { ev("stopped"); });
  jxqZimAndroidAirPlaySessionDiedCB([] { ev("died"); });
  jxqZimAndroidAirPlaySessionTearDownCB([] { ev("teardown"); });
  jxqZimAndroidRequestOEMHomeCB([] { ev("home"); });
  jxqZimAndroidModeChangedCB([](int32_t a, int32_t s, int32_t w2, int32_t w5, int32_t w4) {
    ev("mode " + std::to_string(a) + " " + std::to_string(s) + " " + std::to_string(w2) + " " + std::to_string(w5) +
       " " + std::to_string(w4));
  });
  jxqZimAndroidDisableBluetoothCB([](const char* id) { ev(std::string("disableBT ") + id); });
  jxqZIMAndroidiAPSendMessageCB([](const uint8_t* b, int32_t n) { ev("iap " + carplay_sim::hex(b, size_t(n))); });
  jxqCarPlayControlAddOrUpdateControllerCB([](const char* name, const char* addr) {
    ev(std::string("controller ") + name + " " + addr);
    return g_controller_answer;
  });
  jxqZimAndroidDuckUnduckCB([](int32_t f) { ev("duck " + std::to_string(f)); });
  jxqZimAndroidMuteUnmuteCB([](int32_t f) { ev("mute " + std::to_string(f)); });
  jxqZimAndroidAccessoryHasScreenCB([] { ev("accessoryHasScreen"); });
  jxqZimAndroidControllerHasScreenCB([] { ev("controllerHasScreen"); });
  jxqZimAndroidPullHIDDataCB([](int32_t b, int32_t c, int32_t d) { return b + c + d; });
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    carplay_sim::reset();
    zim::reset_for_test();
    hu::clear_recorded_commands();
    // The list outlives a test, so leftovers of the previous one are dropped here.
    take_events();
    g_controller_answer = 1;
    register_all();
  }
  hu::test::TempRoot root_;
};

inline bool any_log(const std::string& needle) { return carplay_sim::log_contains(needle); }

}  // namespace zimtest
