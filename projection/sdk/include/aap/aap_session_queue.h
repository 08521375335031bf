#pragma once
// The session's work queue "THREAD_101": one worker runs its items one at a
// time. Items wait in two lanes: the application's requests, and the
// ordered lane of the lower layers' events and the stop. The ordered lane
// runs first, so a session status or a stop never waits behind queued
// requests; within each lane items keep their order.
//
// Both lanes are bounded by count and bytes. A request is admitted by a
// reservation taken before it is copied: a full lane refuses it with
// nothing copied. Past the ordered lane's bound the oldest queued events
// that a newer one supersedes (navigation images) make room first; then an
// event is dropped, unless it is one that must never be (session status,
// the stop). Each overflow logs one line when it begins and one when the
// lane has room again.
#include <aap/aap_hu_attributes.h>
#include <proj/kit.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class SessionWorkQueue {
 public:
  // What the lanes hold now, their peaks and what the bounds turned away.
  struct Stats {
    uint32_t requests = 0;
    uint64_t request_bytes = 0;
    uint32_t peak_requests = 0;
    uint64_t peak_request_bytes = 0;
    uint64_t refused_requests = 0;
    uint32_t ordered = 0;
    uint64_t ordered_bytes = 0;
    uint32_t peak_ordered = 0;
    uint64_t peak_ordered_bytes = 0;
    uint64_t dropped_events = 0;
  };

  // Requests by the request bounds; the ordered lane by the event bounds.
  explicit SessionWorkQueue(const AAP_QueueLimits& limits);
  ~SessionWorkQueue();
  SessionWorkQueue(const SessionWorkQueue&) = delete;
  SessionWorkQueue& operator=(const SessionWorkQueue&) = delete;

  // Starts the worker and names it "<name>-0".
  bool start(const char* name);
  // Wakes the worker and joins it (the item it runs finishes); items not
  // run are freed. No item is taken after it. On the worker itself (from
  // the work handed over) the worker is not joined but detached.
  void shutdown();
  // On the worker, from the item it runs: nothing more is taken; once the
  // item has returned the worker runs after(arg), which may free this
  // queue, and ends. False elsewhere.
  bool handOver(void (*after)(void*), void* arg);

  // A place for a request of `bytes`: false when the lane is full (nothing
  // is held then). A place taken is used by queueRequest or given back by
  // cancelRequest.
  bool reserveRequest(uint64_t bytes);
  void queueRequest(std::unique_ptr<proj::WorkItem> item, uint64_t bytes);
  void cancelRequest(uint64_t bytes);
  enum class Kind {
    kKeep,        // never dropped
    kEvent,       // dropped past the bound
    kSuperseded,  // dropped past the bound, the oldest queued first
  };
  // Appends to the ordered lane; false when the bound dropped the item.
  bool queueOrdered(std::unique_ptr<proj::WorkItem> item, uint64_t bytes, Kind kind);

  Stats stats();
  pthread_t threadId() const { return mWorker.id(); }
  bool onWorker() const;

 private:
  struct Entry {
    std::unique_ptr<proj::WorkItem> item;
    uint64_t bytes;
    Kind kind;
  };
  class Worker : public proj::Thread {
   public:
    explicit Worker(SessionWorkQueue* q) : mQueue(q) {}
    ~Worker() override { joinIfRunning(); }

   protected:
    void run() override { mQueue->loop(); }

   private:
    SessionWorkQueue* mQueue;
  };
  void loop();

  const AAP_QueueLimits mLimits;
  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<Entry> mRequests;  // guarded by mLock, as every field below
  std::deque<Entry> mOrdered;
  uint32_t mRequestCount = 0;  // queued and reserved
  uint64_t mRequestBytes = 0;
  uint64_t mOrderedBytes = 0;
  Stats mStats;
  bool mRequestsFull = false;
  bool mOrderedFull = false;
  uint64_t mRefusedInOverflow = 0;
  uint64_t mDroppedInOverflow = 0;
  bool mStopping = false;
  bool mStarted = false;
  void (*mAfter)(void*) = nullptr;  // handed over by an item
  void* mAfterArg = nullptr;
  Worker mWorker{this};
};
