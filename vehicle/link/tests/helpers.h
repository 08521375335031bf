#pragma once
// Shared pieces of the vehicle link tests: a clock that runs twice as fast as
// real time (protocol sleeps of seconds take half; faster starves the 250 ms
// answer budget on a loaded machine), real-time
// waits with time-outs, and a fixture with the micro-controller simulator on
// a pseudo-terminal linked at "/dev/ttyQVR4" under a fresh root.
#include <vlink/MicomLinkDevice.h>
#include <vlinksim/micomsim.h>

#include <cutils/android_reboot.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlinktest {

class FastClock {
 public:
  explicit FastClock(int factor = 2) : factor_(factor) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!paused_) hu_clock_advance_ns((int64_t)factor_ * 200000);
      }
    });
  }
  ~FastClock() {
    stop_ = true;
    thread_.join();
  }
  void pause(bool p) { paused_ = p; }

 private:
  hu::VirtualClock clock_;
  int factor_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Real-time pause for "nothing more happens" checks.
inline void settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Reboots {
  std::mutex mu;
  std::vector<int> cmds;
  int count() {
    std::lock_guard<std::mutex> lk(mu);
    return (int)cmds.size();
  }
};

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok());
    ASSERT_EQ(0, sim.linkAt("/dev/ttyQVR4"));
    ASSERT_EQ(0, sim.start());
    hu::clear_recorded_commands();
    hu::set_command_runner([](const std::string&) { return 0; });
    hu::set_reboot_hook([this](int cmd, const char*) {
      std::lock_guard<std::mutex> lk(reboots.mu);
      reboots.cmds.push_back(cmd);
    });
  }
  void TearDown() override {
    sim.stop();
    hu::set_reboot_hook(nullptr);
    hu::set_command_runner(nullptr);
  }

  hu::test::TempRoot root;
  hu::LogCapture logs;
  FastClock clock;
  vlinksim::MicomSim sim;
  Reboots reboots;
};

}  // namespace vlinktest
