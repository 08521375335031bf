// Clock-seam waits that stay cancellable, and the path-root helper.
#include <hu/clock.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <ctime>

#include "osal_internal.h"

namespace omra {

std::string host_path(const char* path) { return hu::path(path ? path : ""); }

namespace {

// The virtual clock's waits hold the seam's own lock while they block; a
// thread must never be cancelled inside them. They return within a short
// real slice, so the cancellation request is honoured between two slices.
struct NoCancel {
  int old;
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
  ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

}  // namespace

OSAL_CANCEL_PATH
int cond_wait_until_mono(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  if (!hu_clock_is_virtual()) {
    // The real clock: the seam's monotonic time is the system's.
    if (deadline_ns < 0) deadline_ns = 0;
    struct timespec ts = {(time_t)(deadline_ns / 1000000000), (long)(deadline_ns % 1000000000)};
    int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &ts);
    return r == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  int r;
  {
    NoCancel nc;
    r = hu_cond_wait_until(cond, mutex, deadline_ns);
  }
  pthread_testcancel();
  return r;
}

OSAL_CANCEL_PATH
int sleep_until_mono(int64_t deadline_ns, const uint8_t* stop) {
  if (!hu_clock_is_virtual()) {
    int64_t left = deadline_ns - hu_clock_monotonic_ns();
    if (left <= 0) {
      pthread_testcancel();
      return 0;
    }
    struct timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
    return nanosleep(&ts, nullptr) == 0 ? 0 : errno;
  }
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&m);
  {
    UnlockOnCancel guard(&m);
    while (hu_clock_is_virtual() && hu_clock_monotonic_ns() < deadline_ns &&
           !(stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)))
      cond_wait_until_mono(&c, &m, deadline_ns);
  }
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
  pthread_testcancel();
  return 0;
}

OSAL_CANCEL_PATH
int sleep_ns(int64_t ns, int64_t* remaining_ns) {
  if (remaining_ns) *remaining_ns = 0;
  if (ns < 0) ns = 0;
  if (!hu_clock_is_virtual()) {
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)}, rem = {0, 0};
    if (nanosleep(&ts, &rem) == 0) return 0;
    int e = errno;
    if (remaining_ns) *remaining_ns = (int64_t)rem.tv_sec * 1000000000 + rem.tv_nsec;
    return e;
  }
  return sleep_until_mono(hu_clock_monotonic_ns() + ns);
}

}  // namespace omra
