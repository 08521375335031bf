#pragma once
// Work queue of the media adapters. Items can be stored without being
// released to the worker (buffered), dropped from the front, stored at the
// front, and released all at once later.
#include <proj/kit.h>
#include <proj/shared_ptr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

class AapWorkQueue;

class AapWorkQueueThread : public proj::Thread {
 public:
  AapWorkQueueThread() = default;
  ~AapWorkQueueThread() override { joinIfRunning(); }
  void setQueue(AapWorkQueue* queue) { mQueue = queue; }

 protected:
  void run() override;

 private:
  AapWorkQueue* mQueue = nullptr;
};

class AapWorkQueue {
 public:
  explicit AapWorkQueue(int numThreads = 1);
  ~AapWorkQueue();
  AapWorkQueue(const AapWorkQueue&) = delete;
  AapWorkQueue& operator=(const AapWorkQueue&) = delete;

  bool start();
  // Joins the workers; items still stored are not run (freed with the queue).
  void shutdown();
  void setName(const char* name);
  pthread_t getWorkqueueThreadId() const;

  void queueWork(const proj::shared_ptr<proj::WorkItem>& item);
  void bufferWorkItem(const proj::shared_ptr<proj::WorkItem>& item);
  void bufferWorkItemAtFront(const proj::shared_ptr<proj::WorkItem>& item);
  void finishAllWorkItems();
  void deQueueOldestFrame();
  size_t currentBufferSize();
  proj::shared_ptr<proj::WorkItem> dequeueWork();
  bool isShuttingDown() const { return mShuttingDown.load() != 0; }

 private:
  std::deque<proj::shared_ptr<proj::WorkItem>> mQueue;
  proj::Semaphore mSem;  // released items not yet taken
  proj::ProjMutex mLock;
  AapWorkQueueThread* mThreads = nullptr;
  int mNumThreads;
  std::atomic<uint8_t> mShuttingDown{0};
};
