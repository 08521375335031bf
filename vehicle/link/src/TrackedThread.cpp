/*
 * Keeps a lock-guarded running flag that start sets and markDone clears, so that others can wait
 * for a thread's end with a time limit.
 */
#include <vlink/TrackedThread.h>

#include <hu/clock.h>

#include <cerrno>

TrackedThread::TrackedThread() : mRunning(false) {
  pthread_mutex_init(&mDoneLock, nullptr);
  pthread_cond_init(&mDoneCond, nullptr);
}

TrackedThread::~TrackedThread() {
  pthread_cond_destroy(&mDoneCond);
  pthread_mutex_destroy(&mDoneLock);
}

int TrackedThread::start() {
  pthread_mutex_lock(&mDoneLock);
  // Set before the launch: a thread that finishes at once would otherwise have its markDone
  // overwritten.
  mRunning = true;
  pthread_mutex_unlock(&mDoneLock);
  int r = launch();
  if (r != 0) markDone();
  return r;
}

bool TrackedThread::isRunning() {
  pthread_mutex_lock(&mDoneLock);
  bool running = mRunning;
  pthread_mutex_unlock(&mDoneLock);
  return running;
}

bool TrackedThread::waitDone(int timeoutMs) {
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)timeoutMs * 1000000;
  pthread_mutex_lock(&mDoneLock);
  // A wake-up alone proves nothing, so the flag is tested again, against one fixed deadline.
  while (mRunning) {
    if (hu_cond_wait_until(&mDoneCond, &mDoneLock, deadline) == ETIMEDOUT) break;
  }
  bool done = !mRunning;
  pthread_mutex_unlock(&mDoneLock);
  return done;
}

void TrackedThread::markDone() {
  pthread_mutex_lock(&mDoneLock);
  mRunning = false;
  pthread_cond_broadcast(&mDoneCond);
  pthread_mutex_unlock(&mDoneLock);
}
