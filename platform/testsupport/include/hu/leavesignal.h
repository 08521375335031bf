#pragma once
// A simulated peer that holds its connection for a while (a phone, a
// device) leaves early on SIGTERM or SIGINT, the way it leaves when its time
// is up: a bench scenario ends it once it has shown what it holds for,
// instead of waiting out a fixed time.
#include <hu/clock.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace hu::test {

inline std::atomic<bool> g_leave_asked{false};

// Installs the handlers; call before the peer's threads start.
inline void leave_on_signal() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_leave_asked.store(true); };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Waits until the deadline of the clock seam or a leave signal, in slices
// short enough that a signal ends it at once (the thread that takes the
// signal may be another); true when a signal ended it.
inline bool hold_until(int64_t deadline_ns) {
  while (!g_leave_asked.load()) {
    const int64_t now = hu_clock_monotonic_ns();
    if (now >= deadline_ns) return false;
    hu_sleep_until(std::min<int64_t>(deadline_ns, now + 20 * 1000000LL));
  }
  return true;
}

inline bool hold_ms(uint64_t ms) { return hold_until(hu_clock_monotonic_ns() + int64_t(ms) * 1000000); }

}  // namespace hu::test
