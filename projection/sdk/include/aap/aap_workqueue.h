#pragma once
// Work queue of the media adapters. Items can be stored without being
// released to the worker (kept), and released all at once later. Released
// items always stand ahead of kept ones; the front-storing, dropping and
// releasing calls act on the kept part only, so no call can take an item
// away from the worker or release one twice.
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

  // Appends and releases the oldest item not yet released.
  void queueWork(const proj::shared_ptr<proj::WorkItem>& item);
  void bufferWorkItem(const proj::shared_ptr<proj::WorkItem>& item);
  // Stores ahead of every kept item (behind those already released).
  void bufferWorkItemAtFront(const proj::shared_ptr<proj::WorkItem>& item);
  // Releases every kept item.
  void finishAllWorkItems();
  // Drops the oldest kept item.
  void deQueueOldestFrame();
  // Items stored, released or not.
  size_t currentBufferSize();
  // Items stored and not released.
  size_t keptCount();
  proj::shared_ptr<proj::WorkItem> dequeueWork();
  bool isShuttingDown() const { return mShuttingDown.load() != 0; }

 private:
  std::deque<proj::shared_ptr<proj::WorkItem>> mQueue;
  proj::Semaphore mSem;  // released items not yet taken
  proj::ProjMutex mLock;
  size_t mReleased = 0;  // the first mReleased items of mQueue; guarded by mLock
  AapWorkQueueThread* mThreads = nullptr;
  int mNumThreads;
  std::atomic<uint8_t> mShuttingDown{0};
};
