/*
 * Declares a reference-counted thread object whose work comes from a subclass's threadLoop(). The
 * virtual base lets a subclass that also reaches RefBase virtually by another path keep a single
 * count.
 */
#pragma once
#include <pthread.h>
#include <sys/types.h>
#include <utils/Condition.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

// These follow the Linux nice scale: the lower the number, the more urgent, from 19 down to -20.
enum {
  PRIORITY_LOWEST = 19,
  PRIORITY_BACKGROUND = 10,
  PRIORITY_NORMAL = 0,
  PRIORITY_FOREGROUND = -2,
  PRIORITY_DISPLAY = -4,
  PRIORITY_URGENT_DISPLAY = -8,
  PRIORITY_AUDIO = -16,
  PRIORITY_URGENT_AUDIO = -19,
  PRIORITY_HIGHEST = -20,
  PRIORITY_DEFAULT = 0,
};

// A thread that calls threadLoop() until it returns false or exit is requested.
class Thread : virtual public RefBase {
 public:
  explicit Thread(bool canCallJava = true);
  virtual ~Thread();

  virtual status_t run(const char* name = nullptr, int32_t priority = PRIORITY_DEFAULT,
                       size_t stack = 0);
  virtual void requestExit();
  virtual status_t readyToRun();
  status_t requestExitAndWait();
  status_t join();
  bool isRunning() const;
  pid_t getTid() const;

 protected:
  bool exitPending() const;

 private:
  virtual bool threadLoop() = 0;
  // Static, since pthread_create takes a plain function; the object has to travel in user.
  static void* _threadLoop(void* user);
  void reapLocked();

  Thread& operator=(const Thread&) = delete;
  // Mutable, so const methods can lock it.
  mutable Mutex mLock;
  Condition mThreadExitedCondition;
  status_t mStatus;
  volatile bool mExitPending;
  volatile bool mRunning;
  // If it refers to this same object, the count cannot reach zero until it is cleared.
  sp<Thread> mHoldSelf;
  pthread_t mThread;
  bool mHasThread;
  bool mJoining;
  pid_t mTid;
};

}  // namespace android
