/*
 * Wraps a pthread condition variable for use with Mutex, whose pthread mutex it reaches as a
 * friend; the caller holds that mutex around a wait and tests its predicate in a loop.
 */
#pragma once
#include <hu/clock.h>
#include <pthread.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

namespace android {

// Timed waits follow the clock seam.
class Condition {
 public:
  Condition() { pthread_cond_init(&mCond, nullptr); }
  explicit Condition(int) : Condition() {}
  ~Condition() { pthread_cond_destroy(&mCond); }
  status_t wait(Mutex& mutex) { return -pthread_cond_wait(&mCond, &mutex.mMutex); }
  // 0 when woken, -ETIMEDOUT (TIMED_OUT) after reltime.
  status_t waitRelative(Mutex& mutex, nsecs_t reltime) {
    // Every result except ETIMEDOUT becomes OK, so OK does not prove the predicate.
    return hu_cond_wait_for(&mCond, &mutex.mMutex, reltime) == ETIMEDOUT ? TIMED_OUT : OK;
  }
  void signal() { pthread_cond_signal(&mCond); }
  void broadcast() { pthread_cond_broadcast(&mCond); }

 private:
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  pthread_cond_t mCond;
};

}  // namespace android
