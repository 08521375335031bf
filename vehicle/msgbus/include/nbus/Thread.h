#pragma once
// Thread base compiled into the bus library and into every program that
// derives from it. A detached thread logs its start under the includer's
// LOG_TAG (or NBUS_THREAD_LOG_TAG when defined).
#include <android/log.h>
#include <pthread.h>
#include <string.h>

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
    int r = pthread_create(&mThreadId, nullptr, &Thread::threadEntry, this);
    if (r != 0) return r;
    if (mDetach) {
      __android_log_print(ANDROID_LOG_INFO, NBUS_THREAD_LOG_TAG,
                          "Start Thread, Object: %s, ID: %lu\n", name,
                          (unsigned long)mThreadId);
      return pthread_detach(mThreadId);
    }
    return pthread_join(mThreadId, nullptr);
  }

  static void* threadEntry(void* arg) {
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
};
