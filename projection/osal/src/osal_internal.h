#pragma once
// Shared helpers of the OS layer's sources.
#include <omra_osal.h>

#include <pthread.h>
#include <stdint.h>
#include <string>

#define OSAL_LOG(level, tag, ...) omra_print_log((level), 0, __LINE__, (tag), __VA_ARGS__)

namespace omra {

// Host path of a system path ("/sdcard/x" lands under the path root).
std::string host_path(const char* path);

// Waits on cond (mutex held) until the deadline of the clock seam's
// monotonic clock. A cancellation point: a cancelled thread leaves with the
// mutex held, so callers push a clean-up that unlocks it. 0 or ETIMEDOUT.
int cond_wait_until_mono(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns);

// Sleeps until the seam's monotonic deadline. A cancellation point. With the
// real clock an interrupting signal ends it early: EINTR. `stop`, when given,
// ends a sleep on the virtual clock once it reads non-zero.
int sleep_until_mono(int64_t deadline_ns, const uint8_t* stop = nullptr);
int sleep_ns(int64_t ns, int64_t* remaining_ns = nullptr);

}  // namespace omra
