#pragma once
// The board policy on the simulated board: DSP and pre-amplifier adapters,
// settings store, sound card, board control device, under a virtual clock.
#include <dspboard/dspboard.h>
#include <husim/dsp.h>
#include <husim/dspboard.h>
#include <husim/miscctrl.h>

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace boardtest {

// As under init: no terminal on standard input, so the printers use the log.
inline const int kNoTerminal = [] {
  int fd = open("/dev/null", O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
  return 0;
}();

constexpr uint32_t kMainMute = 0xF4409B;   // primary stream mute word
constexpr uint32_t kSixMute = 0xF4409C;    // six output words
constexpr uint32_t kMainVol = 0xF44084;    // DSP main volume (two words)
constexpr uint32_t kNavVol = 0xF440BD;
constexpr uint32_t kPhoneVol = 0xF440C2;
constexpr uint32_t kNavMute = 0xF440C1;
constexpr uint32_t kPhoneMute = 0xF440C6;
constexpr uint32_t kGains = 0xF44088;      // six P channel gain words
constexpr uint32_t kDelay = 0xF4072A;
constexpr uint32_t kCommandWord = 0xF40093;
constexpr int kOpen = 0x7FF;
constexpr unsigned long kGpio4 = 0x4010745E;

// Runs fn on a thread while moving the virtual clock 10 ms whenever a thread
// waits in the clock seam (for 120 s of real time at most); returns fn's
// result. `elapsed` gets the virtual time.
template <class F>
auto pumped(F fn, int64_t* elapsed_ms = nullptr) -> decltype(fn()) {
  using R = decltype(fn());
  std::atomic<bool> done{false};
  R result{};
  const int64_t start = hu_clock_monotonic_ns();
  std::thread t([&] {
    result = fn();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < end)
    if (hu_clock_wait_sleepers(1, 2) == 0 && !done) hu_clock_advance_ns(10 * 1000000LL);
  t.join();
  if (elapsed_ms) *elapsed_ms = (hu_clock_monotonic_ns() - start) / 1000000;
  return result;
}

// Like pumped, but after each step the clock waits (a few ms of real time at
// most) for the woken thread to leave its wait, so virtual time tracks the
// waits closely. Slower; for checks of how long something waited.
template <class F>
auto paced(F fn, int64_t* elapsed_ms) -> decltype(fn()) {
  using R = decltype(fn());
  std::atomic<bool> done{false};
  R result{};
  const int64_t start = hu_clock_monotonic_ns();
  std::thread t([&] {
    result = fn();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < end) {
    if (hu_clock_wait_sleepers(1, 2) != 0 || done) continue;
    hu_clock_advance_ns(10 * 1000000LL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (!done && hu_clock_sleepers() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  t.join();
  *elapsed_ms = (hu_clock_monotonic_ns() - start) / 1000000;
  return result;
}

class BoardTest : public ::testing::Test {
 protected:
  void TearDown() override { krv500_d3_close(dev); }

  // Opens the board (settings read at once unless the store is told otherwise).
  void open(int hw = 0xC3) {
    store.set_hw_version(hw);
    dev = pumped([] { return krv500_d3_open("/dev/i2c-0", 0, 0); });
    ASSERT_NE(dev, nullptr);
  }
  // Past the first mode, as the daemon's first main-channel change leaves it.
  void openLive(int hw = 0xC3) {
    open(hw);
    dev->is_first_mode = 0;
    clear();
  }
  void clear() {
    board.dsp_bus.clear();
    board.preamp_bus.clear();
    card.clear_sets();
    misc.clear();
    store.clear();
    log.clear();
  }
  uint32_t word(uint32_t a) const { return board.dsp.word(a); }
  std::vector<uint32_t> words(uint32_t a, int n) const {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) v.push_back(board.dsp.word(a + (uint32_t)i));
    return v;
  }
  // Pre-amplifier writes of one register since the last clear, oldest first
  // (data bytes only).
  std::vector<std::vector<uint8_t>> preampWrites(uint8_t reg) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : board.preamp_bus.transcript())
      for (const auto& m : t.msgs)
        if (!m.is_read() && !m.data.empty() && m.data[0] == reg) out.emplace_back(m.data.begin() + 1, m.data.end());
    return out;
  }
  // Register writes of the DSP as (register, data...) lists.
  std::vector<std::vector<uint8_t>> regs() const { return board.dsp.registers(); }
  bool logged(const std::string& text, const char* tag = nullptr) const { return log.contains(text, tag); }
  size_t count(const std::string& text) const { return log.find(text).size(); }
  // One interleaved record of transfers, store requests, mixer sets and control calls.
  std::string journalPath() {
    std::string p = hu::path("/journal.log");
    board.dsp_bus.set_log_file(p);
    board.preamp_bus.set_log_file(p);
    card.set_log_file(p);
    misc.set_log_file(p);
    return p;
  }
  static std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::sim::SettingsStore store;
  hu::sim::BoardCard card{0};
  hu::sim::MiscCtrl misc;
  hu::LogCapture log;
  hu::VirtualClock clock;
  krv500_d3_dev* dev = nullptr;
};

}  // namespace boardtest
