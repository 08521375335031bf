#pragma once
// The receiver's small threading kit: mutex, scoped lock, semaphore, thread
// base, work queue and ring buffer, all on POSIX threads.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include <proj/shared_ptr.h>

namespace proj {

class ProjMutex {
 public:
  ProjMutex() { pthread_mutex_init(&mMutex, nullptr); }
  ~ProjMutex() { pthread_mutex_destroy(&mMutex); }
  ProjMutex(const ProjMutex&) = delete;
  ProjMutex& operator=(const ProjMutex&) = delete;
  void lock() { pthread_mutex_lock(&mMutex); }
  void unlock() { pthread_mutex_unlock(&mMutex); }

 private:
  pthread_mutex_t mMutex;
};

class Autolock {
 public:
  explicit Autolock(ProjMutex* m) : mMutex(m) { mMutex->lock(); }
  explicit Autolock(ProjMutex& m) : Autolock(&m) {}
  ~Autolock() { mMutex->unlock(); }
  Autolock(const Autolock&) = delete;
  Autolock& operator=(const Autolock&) = delete;

 private:
  ProjMutex* mMutex;
};

class Semaphore {
 public:
  Semaphore() : Semaphore(0) {}
  explicit Semaphore(unsigned int count) { sem_init(&mSem, 0, count); }
  ~Semaphore() { sem_destroy(&mSem); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  bool down();  // retries when a signal interrupts the wait
  bool up() { return sem_post(&mSem) == 0; }

 private:
  sem_t mSem;
};

class Thread {
 public:
  Thread() = default;
  // Warns when still running, then joins: the thread must not outlive its object.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool start();
  bool join();
  // On its own thread: detaches it, so nothing joins it and the object may
  // be freed before run() returns (run() touches it no more then). False
  // elsewhere.
  bool detachSelf();
  bool setName(const char* name);
  bool setPriority(int priority);
  static void yield();
  pthread_t id() const { return mThreadId; }
  bool isRunning() const { return mRunning.load(); }

 protected:
  virtual void run() = 0;
  // Subclasses whose run() uses their own members call this first in their
  // destructor, so that run() never sees a half-destroyed object.
  void joinIfRunning();

 private:
  static void* callback(void* self);
  pthread_t mThreadId{};
  std::atomic<bool> mRunning{false};
};

class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void run() = 0;
};

class WorkQueue;

class WorkQueueThread : public Thread {
 public:
  WorkQueueThread() = default;
  ~WorkQueueThread() override { joinIfRunning(); }
  void setQueue(WorkQueue* q) { mQueue = q; }

 protected:
  void run() override;

 private:
  WorkQueue* mQueue = nullptr;
};

class WorkQueue {
 public:
  explicit WorkQueue(int threads);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  bool start();
  void setName(const char* base);
  void queueWork(const shared_ptr<WorkItem>& item);
  shared_ptr<WorkItem> dequeueWork();
  void shutdown();
  bool isStopping() const { return mStopping.load(); }

 private:
  std::deque<shared_ptr<WorkItem>> mQueue;
  Semaphore mItems;
  ProjMutex mLock;
  WorkQueueThread* mThreads = nullptr;
  int mNumThreads;
  std::atomic<bool> mStopping{false};
};

// Byte ring without locking; its user locks around it.
class CircularBuffer {
 public:
  explicit CircularBuffer(int capacity);
  ~CircularBuffer();
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  uint32_t put(const uint8_t* data, uint32_t length);
  uint32_t get(uint8_t* buffer, uint32_t length);
  uint32_t used() const { return mUsed; }
  int capacity() const { return mCapacity; }

 private:
  int mCapacity;
  uint32_t mUsed = 0;
  uint32_t mReadPos = 0;
  uint8_t* mStorage;
};

}  // namespace proj
