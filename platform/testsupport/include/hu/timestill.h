#pragma once
// A call that must not wait for time, made while the virtual clock stands
// still. Had it to wait for a time-out (a sleep, a timed wait, a poll with a
// time-out: all on the clock seam), it would wait for ever, however loaded
// the machine: it runs on a thread of its own and the test waits for it in
// real time, far longer than any load makes it take. Past that, virtual time
// moves on until the call returns, so that the failing test still ends.
#include <hu/clock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace hu::test {

// True when fn returned within timeout_ms of real time and virtual time
// did not move meanwhile. *real_ms (may be NULL): the real time it took, for
// people to read.
inline bool returns_with_time_still(hu::VirtualClock& clock, const std::function<void()>& fn,
                                    int64_t* real_ms = nullptr, int timeout_ms = 20000) {
  const int64_t before = hu_clock_monotonic_ns();
  const auto t0 = std::chrono::steady_clock::now();
  std::future<void> done = std::async(std::launch::async, fn);
  bool in_time = done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
  if (real_ms)
    *real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const bool still = hu_clock_monotonic_ns() == before;
  // Held by a wait for time: an hour at a time until it ends.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advance_ms(3600 * 1000);
  done.get();
  return in_time && still;
}

}  // namespace hu::test
