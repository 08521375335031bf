// The per-link event thread over the test host's queue.
#include <iap2vendor/iAP2Session.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "handler_doubles.h"
#include "iap2testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

class EventThread : public ::testing::Test {
 protected:
  void SetUp() override {
    doubles::reset();
    saved_ = iAP2SessionGetUsedThread();
    iAP2SessionSetUsedThread(1);
  }
  void TearDown() override {
    doubles::release();
    iAP2SessionSetUsedThread(saved_);
  }
  // Starts the link's thread and stores it where the host keeps it.
  static iAP2SessionThread_st* start(iap2test::Host& host) {
    iAP2SessionThread_st* t = iAP2SessionInit(host.link());
    host.session()->sessionThread = t;
    return t;
  }
  static void stop(iap2test::Host& host) {
    iAP2SessionDeinit(host.session()->sessionThread);
    host.session()->sessionThread = nullptr;
  }
  int8_t saved_ = 1;
};

TEST_F(EventThread, PayloadsFromTwoThreadsAreHandledInQueueOrderOnTheEventThread) {
  iap2test::Host host;
  host.setQueueCapacity(512);
  ASSERT_NE(start(host), nullptr);
  EXPECT_EQ(host.queuesCreated(), 1);
  constexpr int kEach = 100;
  auto sender = [&](uint8_t tag) {
    for (int i = 0; i < kEach; ++i) {
      uint8_t payload[] = {tag, uint8_t(i)};
      if (iAP2SessionDispatchMsg(host.link(), payload, 2, tag == 1 ? 1 : 3) != 1) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, sender, 1);
  auto b = std::async(std::launch::async, sender, 2);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_TRUE(doubles::waitCalls(2 * kEach));
  auto calls = doubles::calls();
  ASSERT_EQ(calls.size(), size_t(2 * kEach));
  std::map<uint8_t, int> next;
  const std::thread::id eventThread = calls[0].thread;
  EXPECT_NE(eventThread, std::this_thread::get_id());
  for (const auto& c : calls) {
    ASSERT_EQ(c.length, 2u);
    uint8_t tag = c.data[0];
    EXPECT_EQ(c.data[1], next[tag]++) << "tag " << int(tag);  // each sender's order kept
    EXPECT_EQ(c.type, tag == 1 ? kiAP2SessionTypeControl : kiAP2SessionTypeEA);
    EXPECT_EQ(c.thread, eventThread);
    EXPECT_EQ(c.link, host.link());
  }
  stop(host);
  EXPECT_EQ(host.queuesDestroyed(), 1);
}

TEST_F(EventThread, OneSenderIsHandledInItsOrderAndCopiesThePayload) {
  iap2test::Host host;
  ASSERT_NE(start(host), nullptr);
  doubles::hold();  // the first payload is taken and waits in its handler
  Bytes payload = {1, 2, 3};
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), payload.data(), 3, 1), 1);
  Bytes empty;
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), nullptr, 0, 2), 1);  // zero length
  payload = {9, 9, 9};  // the queued copy is the library's own
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), payload.data(), 3, 3), 1);
  doubles::release();
  ASSERT_TRUE(doubles::waitCalls(3));
  auto calls = doubles::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(calls[1].type, kiAP2SessionTypeFileTransfer);
  EXPECT_EQ(calls[1].length, 0u);
  EXPECT_TRUE(calls[1].dataNull);
  EXPECT_EQ(calls[2].data, (Bytes{9, 9, 9}));
  EXPECT_EQ(calls[2].sessionId, 3);
  stop(host);
}

TEST_F(EventThread, DeinitWhileTheThreadWaitsReturnsAfterTheJoin) {
  hu::VirtualClock clock;  // the 300 wait limit never runs out on its own
  iap2test::Host host;
  ASSERT_NE(start(host), nullptr);
  ASSERT_TRUE(host.waitGetWaiters(1));
  hu::LogCapture logs;
  auto done = std::async(std::launch::async, [&] { return iAP2SessionDeinit(host.session()->sessionThread); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
  host.session()->sessionThread = nullptr;
  EXPECT_EQ(host.getWaiters(), 0);
  EXPECT_EQ(host.queuesDestroyed(), 1);
  EXPECT_TRUE(logs.contains(" end thread ", "iAP2"));
  EXPECT_TRUE(logs.contains("iAP2SessionDeinit success", "iAP2"));
  EXPECT_TRUE(doubles::calls().empty());
}

// A payload being queued (the host's put held by a slow queue) while
// another thread stops the link's thread: the stop waits for it, a payload
// that comes meanwhile is refused (0), and the record goes once the held
// one has returned.
TEST_F(EventThread, StopWaitsForThePayloadBeingQueued) {
  for (int round = 0; round < 20; ++round) {
    iap2test::Host host;
    iAP2SessionThread_st* t = start(host);
    ASSERT_NE(t, nullptr);
    host.holdPuts(true);
    uint8_t payload[] = {1, uint8_t(round)};
    auto queued = std::async(std::launch::async,
                             [&] { return iAP2SessionDispatchMsg(host.link(), payload, 2, 1); });
    ASSERT_TRUE(host.waitHeld(1));
    auto stopping = std::async(std::launch::async, [t] { return iAP2SessionDeinit(t); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hu_call_gate_closing(&t->gate) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_TRUE(hu_call_gate_closing(&t->gate));
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), payload, 2, 1), 0) << "a payload once the stop began";
    for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
    host.holdPuts(false);
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(queued.get(), 1);
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopping.get(), 1);
    host.session()->sessionThread = nullptr;
    EXPECT_EQ(host.queuesDestroyed(), 1);
  }
}

// The host stops the link's thread from one of the link's own callbacks:
// from a handler's callback on the event thread itself, or from its queue
// put while a payload is being queued. The stop waits for neither, a
// payload from a third thread meanwhile is refused, and the record goes
// with the last call out (the event thread then ends on its own).
TEST_F(EventThread, StopFromTheLinksOwnCallback) {
  struct Row {
    const char* what;
    bool fromPut;
  };
  const Row rows[] = {{"a handler's callback on the event thread", false},
                      {"the host's queue put", true}};
  for (int round = 0; round < 10; ++round) {
    const Row& row = rows[round % 2];
    SCOPED_TRACE(row.what);
    iap2test::Host host;
    iAP2SessionThread_st* t = start(host);
    ASSERT_NE(t, nullptr);
    std::promise<std::pair<int8_t, int8_t>> stopped;  // the stop's answer, the third thread's
    auto hook = [&] {
      const int8_t r = iAP2SessionDeinit(t);
      uint8_t late[] = {9};
      auto third = std::async(std::launch::async, [&] { return iAP2SessionDispatchMsg(host.link(), late, 1, 1); });
      const bool ready = third.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      stopped.set_value({r, ready ? third.get() : int8_t(-1)});
    };
    if (row.fromPut)
      host.onNextPut(hook);
    else
      doubles::onNextCall(hook);
    uint8_t payload[] = {1, uint8_t(round)};
    auto dispatched = std::async(std::launch::async, [&] { return iAP2SessionDispatchMsg(host.link(), payload, 2, 1); });
    auto answer = stopped.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the stop from the callback waits for its own call";
      std::abort();  // the callback's thread still uses the record: no way on
    }
    EXPECT_EQ(answer.get(), std::make_pair(int8_t(1), int8_t(0)));
    ASSERT_EQ(dispatched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(dispatched.get(), 1);
    host.session()->sessionThread = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host.queuesDestroyed() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(host.queuesDestroyed(), 1) << "the record went with the last call";
  }
}

TEST_F(EventThread, QueuedPayloadsLeftAtStopAreReleasedNotHandled) {
  iap2test::Host host;
  ASSERT_NE(start(host), nullptr);
  doubles::hold();
  uint8_t p[] = {1};
  ASSERT_EQ(iAP2SessionDispatchMsg(host.link(), p, 1, 1), 1);
  ASSERT_TRUE(host.waitQueued(0));  // taken by the thread, now held in its handler
  ASSERT_EQ(iAP2SessionDispatchMsg(host.link(), p, 1, 1), 1);
  ASSERT_EQ(iAP2SessionDispatchMsg(host.link(), p, 1, 1), 1);
  auto done = std::async(std::launch::async, [&] { return iAP2SessionDeinit(host.session()->sessionThread); });
  ASSERT_TRUE(host.waitQueued(3));  // stop flag set, wake-up element queued
  doubles::release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  host.session()->sessionThread = nullptr;
  EXPECT_EQ(doubles::calls().size(), 1u);
  EXPECT_EQ(host.elementsReleased(), 3);  // two payloads and the wake-up element
}

TEST_F(EventThread, WithoutTheThreadTheHandlerResultComesBack) {
  iap2test::Host host;
  doubles::setResult(42);
  uint8_t p[] = {7};
  for (int8_t mode : {1, 0}) {
    iAP2SessionSetUsedThread(mode);
    EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), p, 1, 1), 42);
  }
  iAP2SessionSetUsedThread(0);
  EXPECT_EQ(iAP2SessionInit(host.link()), nullptr);
  EXPECT_EQ(iAP2SessionDeinit(nullptr), 0);
  auto calls = doubles::calls();
  ASSERT_EQ(calls.size(), 2u);
  for (auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
  EXPECT_EQ(host.queuesCreated(), 0);
}

TEST_F(EventThread, SeveralLinksKeepTheirPayloadsApart) {
  iap2test::Host one;
  iap2test::Host two({{4, kiAP2SessionTypeControl, 1}});
  ASSERT_NE(start(one), nullptr);
  ASSERT_NE(start(two), nullptr);
  for (uint8_t i = 0; i < 20; ++i) {
    uint8_t a[] = {0xA1, i};
    uint8_t b[] = {0xB2, i};
    ASSERT_EQ(iAP2SessionDispatchMsg(one.link(), a, 2, 1), 1);
    ASSERT_EQ(iAP2SessionDispatchMsg(two.link(), b, 2, 4), 1);
  }
  ASSERT_TRUE(doubles::waitCalls(40));
  std::map<iAP2Link_st*, std::vector<uint8_t>> seq;
  std::map<iAP2Link_st*, std::thread::id> thread;
  for (auto& c : doubles::calls()) {
    EXPECT_EQ(c.data[0], c.link == one.link() ? 0xA1 : 0xB2);
    EXPECT_EQ(c.sessionId, c.link == one.link() ? 1 : 4);
    seq[c.link].push_back(c.data[1]);
    if (!thread.count(c.link)) thread[c.link] = c.thread;
    EXPECT_EQ(thread[c.link], c.thread);
  }
  ASSERT_EQ(seq.size(), 2u);
  for (auto& [link, s] : seq) {
    ASSERT_EQ(s.size(), 20u);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(s[i], i);
  }
  EXPECT_NE(thread[one.link()], thread[two.link()]);
  stop(one);
  stop(two);
}

TEST_F(EventThread, PayloadTheQueueDoesNotTakeIsFreedAndReported) {
  iap2test::Host host;
  host.setQueueCapacity(1);
  ASSERT_NE(start(host), nullptr);
  doubles::hold();
  uint8_t p[] = {1, 2};
  ASSERT_EQ(iAP2SessionDispatchMsg(host.link(), p, 2, 1), 1);
  ASSERT_TRUE(host.waitQueued(0));
  ASSERT_EQ(iAP2SessionDispatchMsg(host.link(), p, 2, 1), 1);  // fills the queue
  hu::LogCapture logs;
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), p, 2, 1), 0);  // full: not queued, not leaked
  EXPECT_TRUE(logs.contains("put_cb refused", "iAP2"));

  // A host without put_cb: nothing queued, nothing lost silently.
  auto put = host.interface()->put_cb;
  host.interface()->put_cb = nullptr;
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), p, 2, 1), 0);
  EXPECT_TRUE(logs.contains("put_cb null", "iAP2"));
  host.interface()->put_cb = put;
  // No message can be made of it (here: a length without data): 0, logged.
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), nullptr, 5, 1), 0);
  EXPECT_TRUE(logs.contains("can not make the message", "iAP2"));
  doubles::release();
  ASSERT_TRUE(doubles::waitCalls(2));
  stop(host);
  EXPECT_EQ(doubles::calls().size(), 2u);
}

TEST_F(EventThread, WithoutGetTheThreadWaitsInsteadOfSpinning) {
  hu::VirtualClock clock;
  iap2test::Host host;
  host.interface()->get_cb = nullptr;
  hu::LogCapture logs;
  ASSERT_NE(start(host), nullptr);
  ASSERT_TRUE(clock.wait_sleepers(1));  // blocked on the clock, not looping
  EXPECT_TRUE(logs.contains(" get_cb null ", "iAP2"));
  auto done = std::async(std::launch::async, [&] { return iAP2SessionDeinit(host.session()->sessionThread); });
  // Time moves until the stop is seen: a bounded number of turns could all
  // pass before the stop was even requested, leaving the thread asleep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (clock.wait_sleepers(1, 10)) clock.advance_ms(IAP2_SESSION_THREAD_WAIT);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  host.session()->sessionThread = nullptr;
  EXPECT_LT(logs.find(" get_cb null ").size(), 2000u);
}

TEST_F(EventThread, StartNeedsTheHostQueue) {
  iap2test::Host host;
  host.interface()->create_cb = nullptr;
  hu::LogCapture logs;
  EXPECT_EQ(iAP2SessionInit(host.link()), nullptr);
  EXPECT_TRUE(logs.contains(" fail create_cb null ", "iAP2"));
  EXPECT_EQ(iAP2SessionInit(nullptr), nullptr);
  EXPECT_TRUE(logs.contains(" link == NULL", "iAP2"));
}

}  // namespace
