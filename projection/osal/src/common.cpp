// Clock-seam waits that stay cancellable, and the path-root helper.
#include <hu/clock.h>
#include <hu/pathroot.h>


#include "osal_internal.h"

namespace omra {

std::string host_path(const char* path) { return hu::path(path ? path : ""); }

// The seam's cancellable waits: cancellation points in real time; under
// the virtual clock a cancellation is honoured right after the wait.
OSAL_CANCEL_PATH
int cond_wait_until_mono(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  return hu_cond_wait_until_cancellable(cond, mutex, deadline_ns < 0 ? 0 : deadline_ns);
}

OSAL_CANCEL_PATH
int sleep_until_mono(int64_t deadline_ns, const uint8_t* stop) {
  return hu_sleep_until_cancellable(deadline_ns, stop);
}

OSAL_CANCEL_PATH
int sleep_ns(int64_t ns, int64_t* remaining_ns) { return hu_nanosleep_cancellable(ns, remaining_ns); }

}  // namespace omra
