#pragma once
// Moves the virtual clock along while a step that waits on it runs, but
// only once it has settled: the threads wait in the clock seam, none of them
// due, and nothing else of the process runs (a peer driven by the test
// thread included). Nothing can happen then before the earliest deadline,
// so time jumps to it; however late the machine runs a thread, time never
// runs ahead of it.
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
      clock.advance(std::chrono::nanoseconds(next > now ? next - now : 5000000));
      // Leaves the cores to the threads that just woke.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  hu::VirtualClock& clock;
  std::atomic<bool> stop{false};
  std::thread t;
};

}  // namespace hu::test
