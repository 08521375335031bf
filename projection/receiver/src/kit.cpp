/*
 * Wraps pthreads and a semaphore into threads, a work queue with a fixed number of workers, and a
 * byte ring buffer. Queued items are appended under a lock and counted by the semaphore; a worker
 * waits on it, takes the front item and runs it outside the lock. Shutdown raises the stop flag,
 * wakes the workers and joins them before freeing their array. The ring buffer stands apart and
 * does no locking of its own.
 */
#include <proj/kit.h>

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rxlog.h"

namespace proj {

bool Semaphore::down() {
  int r;
  // A signal can interrupt the wait; retrying keeps that from looking like a queued item.
  do {
    r = sem_wait(&mSem);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

Thread::~Thread() { joinIfRunning(); }

void Thread::joinIfRunning() {
  if (mRunning.load()) {
    ALOGW("Thread %lx went out of scope while running!", static_cast<unsigned long>(mThreadId));
    join();
  }
}

void* Thread::callback(void* self) {
  static_cast<Thread*>(self)->run();
  return nullptr;
}

// mRunning stays true after run() returns, until join or detachSelf clears it. A finished thread
// must therefore be joined before it can start again.
bool Thread::start() {
  // A second start would lose the running thread.
  if (mRunning.load()) return false;
  int r = pthread_create(&mThreadId, nullptr, &Thread::callback, this);
  mRunning.store(r == 0);
  return r == 0;
}

bool Thread::join() {
  if (!mRunning.load()) return false;
  if (pthread_join(mThreadId, nullptr) != 0) return false;
  mRunning.store(false);
  return true;
}

// Works only from the thread itself. Afterwards join returns false and the destructor no longer
// waits.
bool Thread::detachSelf() {
  if (!mRunning.load() || pthread_equal(pthread_self(), mThreadId) == 0) return false;
  if (pthread_detach(mThreadId) != 0) return false;
  mRunning.store(false);
  return true;
}

bool Thread::setName(const char* name) { return pthread_setname_np(mThreadId, name) == 0; }

bool Thread::setPriority(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(mThreadId, SCHED_FIFO, &p) == 0;
}

void Thread::yield() { sched_yield(); }

void WorkQueueThread::run() {
  for (;;) {
    if (mQueue->isStopping()) return;
    shared_ptr<WorkItem> item = mQueue->dequeueWork();
    // Tested again after the wait, since shutdown wakes workers through the same semaphore. Items
    // still queued by then are dropped without running.
    if (!item || mQueue->isStopping()) return;
    item->run();
    yield();
    item.reset();
  }
}

WorkQueue::WorkQueue(int threads) : mNumThreads(threads) {}

WorkQueue::~WorkQueue() {
  if (mThreads != nullptr) {
    ALOGW("Workqueue went out of scope without calling shutdown!");
    shutdown();
  }
}

bool WorkQueue::start() {
  if (mThreads != nullptr || mNumThreads <= 0) return false;
  mThreads = new WorkQueueThread[mNumThreads];
  bool ok = true;
  for (int i = 0; i < mNumThreads; i++) {
    mThreads[i].setQueue(this);
    // start() stands first so that one failure does not keep the remaining workers from starting.
    ok = mThreads[i].start() && ok;
  }
  return ok;
}

void WorkQueue::setName(const char* base) {
  if (mThreads == nullptr) return;
  for (int i = 0; i < mNumThreads; i++) {
    char name[32];
    snprintf(name, sizeof(name), "%s-%d", base, i);
    // The kernel takes at most 15 characters.
    name[15] = '\0';
    mThreads[i].setName(name);
  }
}

void WorkQueue::queueWork(const shared_ptr<WorkItem>& item) {
  {
    Autolock l(mLock);
    mQueue.push_back(item);
  }
  // Raised after the push, so a woken worker finds the item.
  mItems.up();
}

shared_ptr<WorkItem> WorkQueue::dequeueWork() {
  mItems.down();
  Autolock l(mLock);
  if (mQueue.empty()) return shared_ptr<WorkItem>();
  shared_ptr<WorkItem> item = mQueue.front();
  mQueue.pop_front();
  return item;
}

void WorkQueue::shutdown() {
  mStopping.store(true);
  if (mThreads == nullptr) return;
  // Each worker may be blocked and uses up one count, so three workers need three, all given
  // before the first join.
  for (int i = 0; i < mNumThreads; i++) mItems.up();
  for (int i = 0; i < mNumThreads; i++) mThreads[i].join();
  delete[] mThreads;
  mThreads = nullptr;
}

CircularBuffer::CircularBuffer(int capacity)
    : mCapacity(capacity > 0 ? capacity : 0),
      mStorage(capacity > 0 ? new uint8_t[capacity] : nullptr) {}

CircularBuffer::~CircularBuffer() { delete[] mStorage; }

// Stores what fits and returns that count. With capacity 8, mReadPos 6 and mUsed 1, putting 4
// bytes writes one at index 7 and three from index 0.
uint32_t CircularBuffer::put(const uint8_t* data, uint32_t length) {
  if (mStorage == nullptr || data == nullptr) return 0;
  const uint32_t cap = static_cast<uint32_t>(mCapacity);
  const uint32_t n = std::min(length, cap - mUsed);
  const uint32_t writePos = (mReadPos + mUsed) % cap;
  const uint32_t first = std::min(n, cap - writePos);
  memcpy(mStorage + writePos, data, first);
  memcpy(mStorage, data + first, n - first);
  mUsed += n;
  return n;
}

uint32_t CircularBuffer::get(uint8_t* buffer, uint32_t length) {
  if (mStorage == nullptr || buffer == nullptr) return 0;
  const uint32_t cap = static_cast<uint32_t>(mCapacity);
  const uint32_t n = std::min(length, mUsed);
  // Continuing that example, 5 bytes are used: two come from index 6, three from index 0, and
  // mReadPos becomes 3.
  const uint32_t first = std::min(n, cap - mReadPos);
  memcpy(buffer, mStorage + mReadPos, first);
  memcpy(buffer + first, mStorage, n - first);
  mReadPos = (mReadPos + n) % cap;
  mUsed -= n;
  return n;
}

}  // namespace proj
