#pragma once
// A DSP opened on the simulated board, with the transfer transcript at hand.
#include <android/log.h>
#include <dspchip/dspchip.h>
#include <husim/dsp.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dsptest {

// As under init: no terminal on standard input, so the printers use the log.
inline const int kNoTerminal = [] {
  int fd = open("/dev/null", O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
  return 0;
}();

using Lines = std::vector<std::string>;

class Chip : public ::testing::Test {
 protected:
  void SetUp() override {
    h = d3_open("/dev/i2c-0", 0x1C, 0);
    ASSERT_NE(h, nullptr);
    board.dsp_bus.clear();
  }
  void TearDown() override { d3_close(h); }

  Lines lines() const { return board.dsp_bus.lines(); }
  Lines take() {
    Lines l = lines();
    board.dsp_bus.clear();
    return l;
  }

  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::LogCapture log;
  d3_handle* h = nullptr;
};

// Runs fn on a thread under the virtual clock, advancing 5 ms at each of its
// pauses. Returns fn's result; `marks` gets the transcript length at each pause.
inline int run_paused(hu::sim::I2cAdapter& bus, const std::function<int()>& fn, std::vector<size_t>* marks,
                      int64_t* slept_ms) {
  hu::VirtualClock clock;
  std::atomic<bool> done{false};
  int result = 0;
  const int64_t start = hu_clock_monotonic_ns();
  std::thread t([&] {
    result = fn();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < end) {
    if (hu_clock_wait_sleepers(1, 20) != 0) continue;
    size_t n = bus.transcript().size();
    marks->push_back(n);
    clock.advance_ms(5);
    // Wait until the thread is past this pause: it writes before the next one.
    const auto past = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && bus.transcript().size() == n && std::chrono::steady_clock::now() < past) usleep(200);
  }
  t.join();
  *slept_ms = (hu_clock_monotonic_ns() - start) / 1000000;
  return result;
}

}  // namespace dsptest
