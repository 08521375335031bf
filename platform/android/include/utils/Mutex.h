/*
 * Wraps a pthread mutex whose lock is normally held through Autolock, which releases it on every
 * way out of a scope.
 */
#pragma once
#include <pthread.h>
#include <utils/Errors.h>

namespace android {

class Condition;

class Mutex {
 public:
  enum { PRIVATE = 0, SHARED = 1 };
  Mutex() { pthread_mutex_init(&mMutex, nullptr); }
  explicit Mutex(const char*) : Mutex() {}
  explicit Mutex(int type, const char* = nullptr) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Without SHARED the attribute keeps its default, which is for threads of one process.
    if (type == SHARED) pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&mMutex, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~Mutex() { pthread_mutex_destroy(&mMutex); }
  // pthread returns positive error numbers; negated they fit status_t, and 0 stays OK.
  status_t lock() { return -pthread_mutex_lock(&mMutex); }
  void unlock() { pthread_mutex_unlock(&mMutex); }
  // Does not block: a held mutex gives -EBUSY.
  status_t tryLock() { return -pthread_mutex_trylock(&mMutex); }

  class Autolock {
   public:
    explicit Autolock(Mutex& m) : mLock(m) { mLock.lock(); }
    explicit Autolock(Mutex* m) : mLock(*m) { mLock.lock(); }
    ~Autolock() { mLock.unlock(); }

   private:
    // A reference, so the mutex must outlive the Autolock.
    Mutex& mLock;
  };

 private:
  friend class Condition;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  pthread_mutex_t mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
