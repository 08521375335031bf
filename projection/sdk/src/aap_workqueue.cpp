/*
 * Runs queued work items on a set of threads fed by one deque, one lock and one semaphore. The
 * first mReleased entries may be run; those behind them are kept until finishAllWorkItems releases
 * them or a later queueWork moves the border on. Each release raises the semaphore once, and each
 * thread loops on dequeueWork, which takes the front entry. Threads must be started before setName
 * has an effect, and shutdown wakes and joins them.
 */
#include <aap/aap_workqueue.h>

#include <cstddef>
#include <cstdio>

#include "sdk_log.h"

namespace {
constexpr const char* kTag = "AAP_WORKQUEUE";
constexpr uint32_t kModule = 0x20;
#define WQ_LOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)
}  // namespace

void AapWorkQueueThread::run() {
  while (!mQueue->isShuttingDown()) {
    proj::shared_ptr<proj::WorkItem> item = mQueue->dequeueWork();
    // Checked again because the wake-up may be the shutdown's; an item already taken is then
    // dropped without being run.
    if (mQueue->isShuttingDown()) break;
    if (!item) {
      // More wake-ups than released items: later work must still run.
      WQ_LOG(2, "Work queue woke up without a released item, waiting again\n");
      continue;
    }
    item->run();
    yield();
    item.reset();
  }
  WQ_LOG(2, "Shutting down audio data work queue\n");
}

AapWorkQueue::AapWorkQueue(int numThreads) : mNumThreads(numThreads > 0 ? numThreads : 1) {}

AapWorkQueue::~AapWorkQueue() {
  if (mThreads != nullptr) {
    WQ_LOG(2, "Workqueue went out of scope without calling shutdown!\n");
    shutdown();
  }
}

bool AapWorkQueue::start() {
  if (mThreads != nullptr) {
    WQ_LOG(2, "Already created the WorkQueue thread\n");
    return true;
  }
  mThreads = new AapWorkQueueThread[mNumThreads];
  bool ok = true;
  for (int i = 0; i < mNumThreads; i++) {
    mThreads[i].setQueue(this);
    // The call stands before the && so that one failed start does not keep the remaining threads
    // from being started.
    ok = mThreads[i].start() && ok;
  }
  return ok;
}

void AapWorkQueue::shutdown() {
  // The flag must be set before the wake-ups, or a woken thread would see no shutdown and wait
  // again.
  mShuttingDown.store(1);
  if (mThreads == nullptr) return;
  for (int i = 0; i < mNumThreads; i++) mSem.up();
  for (int i = 0; i < mNumThreads; i++) mThreads[i].join();
  delete[] mThreads;
  mThreads = nullptr;
}

void AapWorkQueue::setName(const char* name) {
  if (mThreads == nullptr || name == nullptr) return;
  for (int i = 0; i < mNumThreads; i++) {
    char full[32];
    snprintf(full, sizeof full, "%s-%d", name, i);
    full[15] = '\0';  // what a thread name can hold
    mThreads[i].setName(full);
  }
}

pthread_t AapWorkQueue::getWorkqueueThreadId() const {
  return mThreads != nullptr ? mThreads[0].id() : pthread_t{};
}

void AapWorkQueue::queueWork(const proj::shared_ptr<proj::WorkItem>& item) {
  {
    proj::Autolock l(mLock);
    mQueue.push_back(item);
    // The border moves by one entry, not to the new item: with A and B kept, queueing C releases
    // A.
    mReleased++;
  }
  mSem.up();
}

void AapWorkQueue::bufferWorkItem(const proj::shared_ptr<proj::WorkItem>& item) {
  proj::Autolock l(mLock);
  mQueue.push_back(item);
}

void AapWorkQueue::bufferWorkItemAtFront(const proj::shared_ptr<proj::WorkItem>& item) {
  proj::Autolock l(mLock);
  // Goes ahead of the kept items but behind the released ones, so the released count still marks
  // the same entries.
  mQueue.insert(mQueue.begin() + static_cast<std::ptrdiff_t>(mReleased), item);
}

void AapWorkQueue::finishAllWorkItems() {
  size_t n;
  {
    proj::Autolock l(mLock);
    n = mQueue.size() - mReleased;
    mReleased = mQueue.size();
  }
  for (size_t i = 0; i < n; i++) mSem.up();
}

void AapWorkQueue::deQueueOldestFrame() {
  // Declared before the lock, so the item is destroyed after the lock is let go.
  proj::shared_ptr<proj::WorkItem> dropped;
  proj::Autolock l(mLock);
  if (mQueue.size() > mReleased) {
    const auto at = mQueue.begin() + static_cast<std::ptrdiff_t>(mReleased);
    dropped = std::move(*at);
    mQueue.erase(at);
  }
}

size_t AapWorkQueue::currentBufferSize() {
  proj::Autolock l(mLock);
  return mQueue.size();
}

size_t AapWorkQueue::keptCount() {
  proj::Autolock l(mLock);
  return mQueue.size() - mReleased;
}

proj::shared_ptr<proj::WorkItem> AapWorkQueue::dequeueWork() {
  mSem.down();
  proj::Autolock l(mLock);
  // A wake-up without a released item (a shutdown's) takes no kept one.
  if (mReleased == 0) return proj::shared_ptr<proj::WorkItem>();
  proj::shared_ptr<proj::WorkItem> item = std::move(mQueue.front());
  mQueue.pop_front();
  mReleased--;
  return item;
}
