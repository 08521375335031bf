/*
 * Runs threadLoop() repeatedly on a pthread until it returns false, an exit is requested or the
 * last outside reference is gone. mLock guards the state that run(), the loop and the waiting
 * calls share. Waiters first wait for mRunning to fall, then join the pthread through
 * reapLocked().
 */
#include <utils/Thread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>

namespace android {

Thread::Thread(bool)
    : mStatus(OK), mExitPending(false), mRunning(false), mHasThread(false), mJoining(false), mTid(-1) {}

Thread::~Thread() {
  // Nobody waited for the thread: it may be the one releasing its object.
  if (mHasThread) pthread_detach(mThread);
}

// With mLock held and the loop over: waits until the thread itself has ended,
// so that it no longer holds its strong reference. One caller joins, any
// other waits for that join.
void Thread::reapLocked() {
  while (mJoining) mThreadExitedCondition.wait(mLock);
  if (!mHasThread) return;
  mJoining = true;
  const pthread_t t = mThread;
  // The join may take a while, so it runs without the lock; mJoining keeps a second caller from
  // joining the same handle meanwhile.
  mLock.unlock();
  pthread_join(t, nullptr);
  mLock.lock();
  mHasThread = false;
  mJoining = false;
  mThreadExitedCondition.broadcast();
}

status_t Thread::readyToRun() { return OK; }

status_t Thread::run(const char* name, int32_t, size_t stack) {
  Mutex::Autolock l(mLock);
  if (mRunning) return INVALID_OPERATION;
  reapLocked();
  // reapLocked() may have let go of the lock, so another caller can have started a thread since
  // the first check.
  if (mRunning || mHasThread) return INVALID_OPERATION;
  mStatus = OK;
  mExitPending = false;
  mRunning = true;
  // Keeps the object alive until the new thread holds its own strong reference, even if the caller
  // drops the last one right after run().
  mHoldSelf = this;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) pthread_attr_setstacksize(&attr, stack);
  int r = pthread_create(&mThread, &attr, _threadLoop, this);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    mStatus = UNKNOWN_ERROR;
    mRunning = false;
    mHoldSelf.clear();
    return UNKNOWN_ERROR;
  }
  mHasThread = true;
  if (name) pthread_setname_np(mThread, std::string(name).substr(0, 15).c_str());
  return OK;
}

void* Thread::_threadLoop(void* user) {
  Thread* const self = static_cast<Thread*>(user);
  sp<Thread> strong(self->mHoldSelf);
  wp<Thread> weak(strong);
  {
    Mutex::Autolock l(self->mLock);
    self->mTid = (pid_t)syscall(SYS_gettid);
    self->mHoldSelf.clear();
  }
  bool first = true;
  do {
    bool result;
    if (first) {
      first = false;
      self->mStatus = self->readyToRun();
      result = (self->mStatus == OK);
      if (result && !self->exitPending()) result = self->threadLoop();
    } else {
      result = self->threadLoop();
    }
    {
      Mutex::Autolock l(self->mLock);
      if (!result || self->mExitPending) {
        self->mExitPending = true;
        self->mRunning = false;
        self->mThreadExitedCondition.broadcast();
        break;
      }
    }
    // Between passes the thread holds no strong reference. If it held the last one, the object is
    // destroyed here, promote() gives null and self must not be touched again.
    strong.clear();
    strong = weak.promote();
  } while (strong != nullptr);
  return nullptr;
}

void Thread::requestExit() {
  Mutex::Autolock l(mLock);
  mExitPending = true;
}

status_t Thread::requestExitAndWait() {
  Mutex::Autolock l(mLock);
  // A thread waiting for its own end would never return.
  if (mHasThread && pthread_equal(pthread_self(), mThread)) return WOULD_BLOCK;
  mExitPending = true;
  while (mRunning) mThreadExitedCondition.wait(mLock);
  mExitPending = false;
  reapLocked();
  return mStatus;
}

// Does not ask the loop to stop, only waits until it does.
status_t Thread::join() {
  Mutex::Autolock l(mLock);
  if (mHasThread && pthread_equal(pthread_self(), mThread)) return WOULD_BLOCK;
  while (mRunning) mThreadExitedCondition.wait(mLock);
  reapLocked();
  return mStatus;
}

bool Thread::isRunning() const {
  Mutex::Autolock l(mLock);
  return mRunning;
}

pid_t Thread::getTid() const {
  Mutex::Autolock l(mLock);
  return mRunning ? mTid : -1;
}

bool Thread::exitPending() const {
  Mutex::Autolock l(mLock);
  return mExitPending;
}

}  // namespace android
