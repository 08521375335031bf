#pragma once
// Moves the virtual clock along while a step that waits on it runs, but
// only once it has settled: the threads wait in the clock seam, none of them
// due, and nothing else of the process runs (a peer driven by the test
// thread included). Nothing can happen then before the earliest deadline,
// so time jumps to it; however late the machine runs a thread, time never
// runs ahead of it. A hold keeps time from passing a chosen moment, so that
// the test acts then (a peer arriving just before a time-out ends).
#include <hu/clock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace hu::test {

class ClockPump {
 public:
  explicit ClockPump(hu::VirtualClock& c) : clock(c), t([this] { run(); }) {}
  ~ClockPump() {
    stop.store(true);
    t.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

  // Time moves no further than `ns` of the seam's monotonic clock (-1: no
  // hold) until the hold changes.
  void hold_at(int64_t ns) { hold.store(ns); }
  // True once time stands at the hold, within `timeout_ms` of real time.
  bool held(int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int64_t h = hold.load();
      if (h >= 0 && hu_clock_monotonic_ns() >= h) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void run() {
    while (!stop.load()) {
      if (!clock.wait_sleepers(1, 5)) continue;
      uint64_t before = 0, after = 0;
      const int64_t next = hu_clock_next_deadline_ns(&before);
      // Seen settled again with the same waits: nothing slipped in between.
      if (!clock.wait_sleepers(1, 0) || hu_clock_next_deadline_ns(&after) != next || after != before) continue;
      const int64_t now = hu_clock_monotonic_ns();
      // Waits without a deadline of their own still see time move.
      int64_t step = next > now ? next - now : 5000000;
      const int64_t h = hold.load();
      if (h >= 0) {
        if (now >= h) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (step > h - now) step = h - now;
      }
      clock.advance(std::chrono::nanoseconds(step));
      // Leaves the cores to the threads that just woke.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  hu::VirtualClock& clock;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> hold{-1};
  std::thread t;
};

}  // namespace hu::test
