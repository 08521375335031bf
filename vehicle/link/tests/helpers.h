#pragma once
// Shared pieces of the vehicle link tests: a virtual clock that jumps from
// one deadline to the next whenever every party waits (protocol sleeps of
// seconds take no time, and a slow answer never costs an acknowledgement
// window), real-time waits with time-outs, and a fixture with the
// micro-controller simulator on a pseudo-terminal linked at "/dev/ttyQVR4"
// under a fresh root.
#include <vlink/MicomLinkDevice.h>
#include <vlinksim/micomsim.h>

#include <cutils/android_reboot.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlinktest {

// True when no other thread of the process runs or waits to run: every one
// sleeps, in the clock seam or on something else.
inline bool othersAsleep() {
  const pid_t self = (pid_t)syscall(SYS_gettid);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool asleep = true;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
    char path[300], stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = 0;
    // "tid (name) S ...": the state follows the last ')'.
    const char* paren = strrchr(stat, ')');
    if (paren && paren[1] == ' ' && (paren[2] == 'R' || paren[2] == 'D')) {
      asleep = false;
      break;
    }
  }
  closedir(dir);
  return asleep;
}

// Virtual time that moves only when nothing else can happen first: once a
// thread waits in the clock seam, every other thread sleeps and the peers
// have nothing in flight (seen twice, with the same waits in the seam), time
// jumps to the earliest deadline among the waits.
class SteppingClock {
 public:
  explicit SteppingClock(std::function<bool()> peersIdle) : peersIdle_(std::move(peersIdle)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SteppingClock() {
    stop_ = true;
    thread_.join();
  }
  SteppingClock(const SteppingClock&) = delete;
  SteppingClock& operator=(const SteppingClock&) = delete;

 private:
  bool quiet() { return othersAsleep() && peersIdle_() && othersAsleep(); }
  void run() {
    while (!stop_) {
      if (hu_clock_wait_sleepers(1, 5) != 0) continue;
      uint64_t before = 0, after = 0;
      int64_t next = hu_clock_next_deadline_ns(&before);
      if (next >= 0 && quiet() && hu_clock_next_deadline_ns(&after) == next && after == before) {
        int64_t now = hu_clock_monotonic_ns();
        // A deadline already reached belongs to a thread on its way out.
        if (next > now) hu_clock_advance_ns(next - now);
      }
      // Leaves the cores to the threads that just woke.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  hu::VirtualClock clock_;
  std::function<bool()> peersIdle_;
  std::atomic<bool> stop_{false};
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
  vlinksim::MicomSim sim;
  // Set: virtual time stands still (a wait in the seam stays where it is).
  std::atomic<bool> timeStill{false};
  SteppingClock clock{[this] { return !timeStill && sim.idle(); }};
  Reboots reboots;
};

}  // namespace vlinktest
