#pragma once
// Thread base compiled into the bus library and into every program that
// derives from it. A detached thread logs its start under the includer's
// LOG_TAG (or NBUS_THREAD_LOG_TAG when defined).
#include <android/log.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#ifndef NBUS_THREAD_LOG_TAG
#ifdef LOG_TAG
#define NBUS_THREAD_LOG_TAG LOG_TAG
#else
#define NBUS_THREAD_LOG_TAG "NodeBus"
#endif
#endif

class Thread {
 public:
  Thread() : mThreadId((pthread_t)-1), mDetach(1) { memset(mThreadName, 0, sizeof mThreadName); }
  virtual ~Thread() {}

  // Starts threadBody on a new thread. Detached threads return at once,
  // others are joined. The creation error, or the detach/join result.
  int launch() {
    char name[sizeof mThreadName];
    memcpy(name, mThreadName, sizeof name);
    if (!mDetach) {
      int r = pthread_create(&mThreadId, nullptr, &Thread::threadEntry, this);
      return r != 0 ? r : pthread_join(mThreadId, nullptr);
    }
    // A detached body may delete its object at once (from a callback): the
    // body starts only once this call is done with the object.
    pthread_mutex_lock(launchLock());
    int r = pthread_create(&mThreadId, nullptr, &Thread::threadEntry, this);
    if (r == 0) {
      const pthread_t id = mThreadId;
      __android_log_print(ANDROID_LOG_INFO, NBUS_THREAD_LOG_TAG,
                          "Start Thread, Object: %s, ID: %lu\n", name, (unsigned long)id);
      r = pthread_detach(id);
    }
    pthread_mutex_unlock(launchLock());
    return r;
  }

  static void* threadEntry(void* arg) {
    pthread_mutex_lock(launchLock());
    pthread_mutex_unlock(launchLock());
    static_cast<Thread*>(arg)->threadBody();
    return nullptr;
  }

  void setThreadName(const char* name) {
    memset(mThreadName, 0, sizeof mThreadName);
    if (name) strncpy(mThreadName, name, sizeof mThreadName - 1);
  }
  const char* getThreadName() const { return mThreadName; }
  pthread_t getThreadId() const { return mThreadId; }

 protected:
  virtual void threadBody() = 0;

  pthread_t mThreadId;
  char mThreadName[65];
  unsigned char mDetach;

 private:
  static pthread_mutex_t* launchLock() {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    return &lock;
  }
};

// What a thread shares with the object that started it, kept apart from
// that object. Deleted from a callback on that very thread, the object
// cannot wait for the thread: it orphans this and returns, and the thread
// touches nothing of the object after the callback and frees this as it
// ends.
class ThreadShare {
 public:
  virtual ~ThreadShare() {}
  // The thread's first step.
  void enterThread() {
    mSelf = pthread_self();
    mSelfSet.store(true, std::memory_order_release);
  }
  bool onThread() const {
    return mSelfSet.load(std::memory_order_acquire) && pthread_equal(mSelf, pthread_self());
  }
  // On the thread only: its object is being deleted from a callback.
  void orphan() { mOrphaned = true; }
  bool orphaned() const { return mOrphaned; }
  // Any thread: its object is being stopped; the thread hands out nothing
  // more. Cleared when the object starts the thread again.
  void halt(bool on = true) { mHalted = on; }
  bool halted() const { return mHalted; }

 private:
  pthread_t mSelf{};
  std::atomic<bool> mSelfSet{false};
  std::atomic<bool> mOrphaned{false};
  std::atomic<bool> mHalted{false};
};
