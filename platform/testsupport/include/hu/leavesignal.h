#pragma once
// A simulated peer that holds its connection for a while (a phone, a
// device) leaves early on SIGTERM or SIGINT, the way it leaves when its time
// is up: a bench scenario ends it once it has shown what it holds for,
// instead of waiting out a fixed time.
#include <errno.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace hu::test {

inline std::atomic<bool> g_leave_asked{false};
// Turns readable on a leave signal, whichever thread takes it: a hold sleeps
// on it to its deadline instead of waking to look at the flag (-1: none).
inline std::atomic<int> g_leave_fd{-1};

// Installs the handlers; call before the peer's threads start.
inline void leave_on_signal() {
  if (g_leave_fd.load() < 0) g_leave_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    const int saved = errno;
    g_leave_asked.store(true);
    if (const int fd = g_leave_fd.load(); fd >= 0) {
      const uint64_t one = 1;
      ssize_t r = write(fd, &one, sizeof one);
      (void)r;
    }
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Waits until the deadline of the clock seam or a leave signal; true when a
// signal ended it. Without the signal's descriptor it looks at the flag in
// short slices.
inline bool hold_until(int64_t deadline_ns) {
  while (!g_leave_asked.load()) {
    const int64_t now = hu_clock_monotonic_ns();
    if (now >= deadline_ns) return false;
    struct pollfd p = {g_leave_fd.load(), POLLIN, 0};
    if (p.fd < 0 || (hu_dev_poll_until(&p, 1, deadline_ns) < 0 && errno != EINTR))
      hu_sleep_until(std::min<int64_t>(deadline_ns, now + 20 * 1000000LL));
  }
  return true;
}

inline bool hold_ms(uint64_t ms) { return hold_until(hu_clock_monotonic_ns() + int64_t(ms) * 1000000); }

}  // namespace hu::test
