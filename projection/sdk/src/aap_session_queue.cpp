/*
 * Runs a session's work items one at a time on a worker thread, fed from two bounded lanes:
 * requests, and ordered events that are taken first. A request claims its room with
 * reserveRequest, then enters with queueRequest or returns the room with cancelRequest;
 * queueOrdered admits or refuses an event in one step. mLock guards the lanes, counters and stop
 * flag and is released before an item runs, so an item may queue more work. Once mStopping is set
 * nothing more is admitted, and shutdown frees what was left unrun. An item that ends the queue
 * from its own worker uses handOver.
 */
#include <aap/aap_session_queue.h>

#include <pthread.h>

#include <cstdio>
#include <utility>

#include "sdk_log.h"

namespace {
#define QLOG(level, ...) SDK_LOG((level), kSdkConfigModule, "AAP_SESS_WORK", __VA_ARGS__)

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

SessionWorkQueue::SessionWorkQueue(const AAP_QueueLimits& limits) : mLimits(limits) {}

SessionWorkQueue::~SessionWorkQueue() { shutdown(); }

bool SessionWorkQueue::start(const char* name) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mStarted) return true;
    mStarted = true;
  }
  if (!mWorker.start()) {
    QLOG(1, "Failed to start the session work queue\n");
    return false;
  }
  char full[32];
  // A null name gives "-0". "projection-worker" gives "projection-worker-0", which the cut at
  // index 15 leaves as "projection-work".
  snprintf(full, sizeof full, "%s-%d", name != nullptr ? name : "", 0);
  full[15] = '\0';  // what a thread name can hold
  mWorker.setName(full);
  return true;
}

void SessionWorkQueue::shutdown() {
  {
    std::lock_guard<std::mutex> l(mLock);
    mStopping = true;
  }
  mWake.notify_all();
  // Handed over to the worker, which cannot wait for itself: it ends
  // after the work handed over, detached.
  if (!mWorker.detachSelf()) mWorker.join();
  // Freed without the lock: an item's end may log or take other locks.
  std::deque<Entry> requests, ordered;
  {
    std::lock_guard<std::mutex> l(mLock);
    requests.swap(mRequests);
    ordered.swap(mOrdered);
    mRequestCount = 0;
    mRequestBytes = mOrderedBytes = 0;
  }
}

// Works only from inside an item on the worker and returns false elsewhere. The current item still
// finishes; loop then calls the callback instead of taking another item.
bool SessionWorkQueue::handOver(void (*after)(void*), void* arg) {
  if (!onWorker() || after == nullptr) return false;
  std::lock_guard<std::mutex> l(mLock);
  mStopping = true;
  mAfter = after;
  mAfterArg = arg;
  return true;
}

bool SessionWorkQueue::onWorker() const {
  return mWorker.isRunning() && pthread_equal(pthread_self(), mWorker.id()) != 0;
}

bool SessionWorkQueue::reserveRequest(uint64_t bytes) {
  std::lock_guard<std::mutex> l(mLock);
  if (mStopping) return false;
  // With limits of 2 requests and 100 bytes and one request holding 60, 50 more are refused (110 >
  // 100) but 40 are taken. Only the first refusal of a run is logged.
  if (mRequestCount + 1 > mLimits.requests || mRequestBytes + bytes > mLimits.request_bytes) {
    mStats.refused_requests++;
    mRefusedInOverflow++;
    if (!mRequestsFull) {
      mRequestsFull = true;
      QLOG(2, "Session work queue full (%u requests, %llu bytes): requests are refused\n", mRequestCount,
           ull(mRequestBytes));
    }
    return false;
  }
  if (mRequestsFull) {
    mRequestsFull = false;
    QLOG(2, "Session work queue takes requests again, %llu refused\n", ull(mRefusedInOverflow));
    mRefusedInOverflow = 0;
  }
  mRequestCount++;
  mRequestBytes += bytes;
  return true;
}

void SessionWorkQueue::cancelRequest(uint64_t bytes) {
  std::lock_guard<std::mutex> l(mLock);
  // Both counters stop at zero, because shutdown may have reset them between the reservation and
  // this call.
  if (mRequestCount > 0) mRequestCount--;
  mRequestBytes = mRequestBytes >= bytes ? mRequestBytes - bytes : 0;
}

// The count and bytes were already taken by reserveRequest. Pass the same bytes here, since loop
// subtracts this figure when it takes the item.
void SessionWorkQueue::queueRequest(std::unique_ptr<proj::WorkItem> item, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (!mStopping) {
      mRequests.push_back(Entry{std::move(item), bytes, Kind::kEvent});
      if (mRequests.size() > mStats.peak_requests) mStats.peak_requests = static_cast<uint32_t>(mRequests.size());
      if (mRequestBytes > mStats.peak_request_bytes) mStats.peak_request_bytes = mRequestBytes;
    }
  }
  // A queue shut down meanwhile frees the item here, without the lock.
  mWake.notify_one();
}

bool SessionWorkQueue::queueOrdered(std::unique_ptr<proj::WorkItem> item, uint64_t bytes, Kind kind) {
  std::deque<Entry> superseded;  // freed after the lock
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mStopping) return false;
    const auto over = [&] {
      return mOrdered.size() + 1 > mLimits.events || mOrderedBytes + bytes > mLimits.event_bytes;
    };
    // Removes the oldest superseded events, and only until the new one fits: with a limit of 3 and
    // turn, event, turn queued, one new event costs just the first turn.
    if (over() && kind != Kind::kKeep) {
      for (auto it = mOrdered.begin(); it != mOrdered.end() && over();) {
        if (it->kind != Kind::kSuperseded) {
          ++it;
          continue;
        }
        mOrderedBytes -= it->bytes;
        superseded.push_back(std::move(*it));
        it = mOrdered.erase(it);
        mStats.dropped_events++;
        mDroppedInOverflow++;
      }
    }
    const bool full = over();
    if ((full && kind != Kind::kKeep) || !superseded.empty()) {
      if (!mOrderedFull) {
        mOrderedFull = true;
        QLOG(2, "Session event queue full (%zu events, %llu bytes): events are dropped\n", mOrdered.size(),
             ull(mOrderedBytes));
      }
    }
    if (full && kind != Kind::kKeep) {
      mStats.dropped_events++;
      mDroppedInOverflow++;
      return false;
    }
    // The overflow ends only when an event fits without removing another. A kKeep event is queued
    // even beyond the limits.
    if (!full && superseded.empty() && mOrderedFull) {
      mOrderedFull = false;
      QLOG(2, "Session event queue takes events again, %llu dropped\n", ull(mDroppedInOverflow));
      mDroppedInOverflow = 0;
    }
    mOrderedBytes += bytes;
    mOrdered.push_back(Entry{std::move(item), bytes, kind});
    if (mOrdered.size() > mStats.peak_ordered) mStats.peak_ordered = static_cast<uint32_t>(mOrdered.size());
    if (mOrderedBytes > mStats.peak_ordered_bytes) mStats.peak_ordered_bytes = mOrderedBytes;
    // Woken under the lock: once it is released this call is done with the
    // queue, which the event itself may have destroyed by then (a callback
    // that destroys its session).
    mWake.notify_one();
  }
  return true;
}

SessionWorkQueue::Stats SessionWorkQueue::stats() {
  std::lock_guard<std::mutex> l(mLock);
  Stats s = mStats;
  s.requests = mRequestCount;
  s.request_bytes = mRequestBytes;
  s.ordered = static_cast<uint32_t>(mOrdered.size());
  s.ordered_bytes = mOrderedBytes;
  return s;
}

void SessionWorkQueue::loop() {
  for (;;) {
    Entry e;
    {
      std::unique_lock<std::mutex> l(mLock);
      mWake.wait(l, [this] { return mStopping || !mOrdered.empty() || !mRequests.empty(); });
      // Items still queued are left in place, to be freed unrun by shutdown.
      if (mStopping) return;
      // Events and the stop first: they never wait behind requests.
      std::deque<Entry>& lane = !mOrdered.empty() ? mOrdered : mRequests;
      e = std::move(lane.front());
      lane.pop_front();
      if (&lane == &mOrdered) {
        mOrderedBytes -= e.bytes;
      } else {
        mRequestCount--;
        mRequestBytes -= e.bytes;
      }
    }
    if (e.item) e.item->run();
    void (*after)(void*) = nullptr;
    void* arg = nullptr;
    {
      // Read after the run, since the item itself may have called handOver.
      std::lock_guard<std::mutex> l(mLock);
      after = mAfter;
      arg = mAfterArg;
    }
    if (after != nullptr) {
      // The item goes first, while everything it may refer to still exists.
      e.item.reset();
      after(arg);  // may free this queue: nothing of it is touched after
      return;
    }
  }
}
