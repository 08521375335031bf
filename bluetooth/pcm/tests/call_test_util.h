// Drives the clock seam for call-audio tests: the device's threads sleep on
// the virtual clock (paced PCMs, retries, the alignment wait).
#pragma once
#include <hu/clock.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace calltest {

// Advances virtual time in steps until done() holds; false after `limit` of
// real time. Before each step it waits for `sleepers` threads to sleep on the
// clock: with both device threads, time never runs ahead of the canceller.
inline bool pump(hu::VirtualClock& clock, const std::function<bool()>& done, int step_ms = 1, int sleepers = 1,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    hu_clock_wait_sleepers(sleepers, sleepers > 1 ? 5000 : 20);
    clock.advance_ms(step_ms);
    // Let a woken thread leave its sleep before counting sleepers again.
    for (int i = 0; i < 2000 && hu_clock_sleepers() >= sleepers; i++) sched_yield();
  }
  return true;
}

// Runs f on another thread while the clock moves; its result.
template <class F>
auto pumped(hu::VirtualClock& clock, F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (!pump(clock, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    fprintf(stderr, "call did not return\n");
    std::abort();  // a hang becomes a failure
  }
  return fut.get();
}

}  // namespace calltest
