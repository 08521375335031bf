// Drives the clock seam for call-audio tests: the device's threads sleep on
// the virtual clock (paced PCMs, retries, the alignment wait).
#pragma once
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace calltest {

// Advances virtual time in steps until done() holds; false after `limit` of
// real time. Before each step it waits until caught_up() holds (the device has
// moved the frames due by now) and `sleepers` threads sleep on the clock, none
// of them due: with both device threads, time never runs ahead of the
// canceller.
inline bool pump(hu::VirtualClock& clock, const std::function<bool()>& done, int step_ms = 1, int sleepers = 1,
                 const std::function<bool()>& caught_up = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (caught_up) {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!caught_up() && std::chrono::steady_clock::now() < bound) sched_yield();
    }
    hu_clock_wait_sleepers(sleepers, sleepers > 1 ? 5000 : 20);
    clock.advance_ms(step_ms);
  }
  return true;
}

// The paced streams of `dev` since `opened_ns` have moved every period due.
inline std::function<bool()> periods_due(hu::alsa::PcmDevice& dev, int64_t opened_ns, int64_t period_ns) {
  return [&dev, opened_ns, period_ns] {
    const int64_t due = (hu_clock_monotonic_ns() - opened_ns) / period_ns;
    return (int64_t)dev.transfers(hu::alsa::PcmDevice::kCapture) >= due &&
           (int64_t)dev.transfers(hu::alsa::PcmDevice::kPlayback) >= due;
  };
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
