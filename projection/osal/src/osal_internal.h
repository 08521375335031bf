#pragma once
// Shared helpers of the OS layer's sources.
#include <omra_osal.h>

#include <pthread.h>
#include <stdint.h>
#include <string>

// Functions that can be on a thread's stack when it is cancelled. The
// cancellation unwinds without AddressSanitizer seeing their frames go, and
// stale stack marks left below a clean-up make the sanitizer fault; so these
// frames carry no such marks.
#if defined(__SANITIZE_ADDRESS__)
#define OSAL_CANCEL_PATH __attribute__((no_sanitize_address))
#else
#define OSAL_CANCEL_PATH
#endif

#define OSAL_LOG(level, tag, ...) omra_print_log((level), 0, __LINE__, (tag), __VA_ARGS__)

namespace omra {

// Unlocks the mutex when the thread is cancelled while holding it
// (cancellation unwinds the stack and runs destructors). Disarmed on the
// normal path, where the caller unlocks.
class UnlockOnCancel {
 public:
  explicit UnlockOnCancel(pthread_mutex_t* m) : m_(m) {}
  ~UnlockOnCancel() {
    if (m_) pthread_mutex_unlock(m_);
  }
  void disarm() { m_ = nullptr; }
  UnlockOnCancel(const UnlockOnCancel&) = delete;
  UnlockOnCancel& operator=(const UnlockOnCancel&) = delete;

 private:
  pthread_mutex_t* m_;
};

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
