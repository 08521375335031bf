// A handle's close racing calls in progress on other threads.
#include <hu/callgate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" int hu_callgate_c_smoke(void);

namespace {

using namespace std::chrono_literals;

// A handle whose one call waits for an answer that never comes unless close
// wakes it; close frees its state once every call has left. The gate itself
// stays until the test's threads are joined: a caller that comes after close
// began still enters it, to be refused.
struct Handle {
  hu::CallGate gate;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::atomic<int> inside{0};
  int* payload = new int[64]();
};

constexpr int kError = -1;

int call_waiting(Handle* h) {
  hu::GateCall call(h->gate.get());
  if (!call) return kError;
  h->inside.fetch_add(1);
  std::unique_lock<std::mutex> l(h->mu);
  h->cv.wait(l, [h] { return h->answered || h->gate.closing(); });
  const int r = h->answered ? 0 : kError;
  h->payload[0] += 1;  // touches its state after the wake: must still be there
  h->inside.fetch_sub(1);
  return r;
}

void close_handle(Handle* h) {
  h->gate.close([h] {
    std::lock_guard<std::mutex> l(h->mu);
    h->cv.notify_all();
  });
  delete[] h->payload;
}

TEST(CallGate, CloseWakesWaitingCallsAndFreesAfterTheLastLeft) {
  for (int round = 0; round < 50; ++round) {
    auto* h = new Handle;
    std::vector<std::thread> callers;
    std::atomic<int> errors{0};
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([h, &errors] {
        if (call_waiting(h) == kError) errors.fetch_add(1);
      });
    }
    // Close at a varied moment: before, while and after the callers enter.
    if (round % 3 != 0) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (h->inside.load() < (round % 3 == 1 ? 1 : 4) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    close_handle(h);
    for (auto& t : callers) t.join();
    delete h;
    EXPECT_EQ(errors.load(), 4);
  }
}

TEST(CallGate, ACallAfterCloseBeganIsRefusedAtOnce) {
  hu::CallGate g;
  {
    hu::GateCall c(g.get());
    ASSERT_TRUE(c);
  }
  EXPECT_TRUE(g.close());
  EXPECT_TRUE(g.closing());
  hu::GateCall late(g.get());
  EXPECT_FALSE(late);
  // A second close does not own the teardown.
  EXPECT_FALSE(g.close());
  g.reopen();
  hu::GateCall again(g.get());
  EXPECT_TRUE(again);
  // No handle, no gate: the call goes on to its own "no handle" answer.
  hu::GateCall none(nullptr);
  EXPECT_TRUE(none);
}

TEST(CallGate, ACloseFromInsideACallWaitsOnlyForTheOthers) {
  hu_call_gate g = HU_CALL_GATE_INITIALIZER;
  ASSERT_TRUE(hu_call_gate_enter(&g));
  std::atomic<bool> other_left{false};
  ASSERT_TRUE(hu_call_gate_enter(&g));
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    other_left.store(true);
    hu_call_gate_leave(&g);
  });
  EXPECT_EQ(hu_call_gate_begin_close(&g), 1);
  hu_call_gate_wait_calls(&g, 1);
  EXPECT_TRUE(other_left.load());
  hu_call_gate_leave(&g);
  other.join();
  hu_call_gate_wait_calls(&g, 0);
  hu_call_gate_destroy(&g);
}

// A close from inside an own call (a callback that closes its handle) while
// another thread's call waits for the closer's thread (it joins it): the
// close waits for neither, later calls are refused, and exactly one call,
// the last out, is told to free; a second close is told that another frees.
TEST(CallGate, ACloseFromWithinLeavesTheFreeingToTheLastCallOut) {
  for (bool otherLeavesLast : {false, true}) {
    SCOPED_TRACE(otherLeavesLast);
    hu_call_gate g = HU_CALL_GATE_INITIALIZER;
    std::atomic<int> frees{0};
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false, otherLeft = false;
    auto wait = [&](bool& flag) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, 10s, [&] { return flag; });
    };
    auto set = [&](bool& flag) {
      std::lock_guard<std::mutex> l(mu);
      flag = true;
      cv.notify_all();
    };
    auto other = std::make_unique<hu::OwnCall>(&g);  // inside before the close
    ASSERT_TRUE(*other);
    EXPECT_EQ(other->own(), 1u);
    std::thread handleThread([&] {
      hu::OwnCall turn(&g);
      EXPECT_TRUE(turn);
      {
        hu::OwnCall callback(&g);  // the callback's own call on the handle
        EXPECT_EQ(turn.own(), 2u);
        EXPECT_EQ(hu::close_owned(&g, 1), hu::CloseBy::kLastCall);
        EXPECT_EQ(hu::close_owned(&g, 0), hu::CloseBy::kOther);
        EXPECT_FALSE(hu::OwnCall(&g)) << "a call after the close";
        set(closed);
        if (!otherLeavesLast) {
          EXPECT_TRUE(wait(otherLeft));
        }
        if (callback.leave()) frees++;
      }
      if (turn.leave()) frees++;
    });
    ASSERT_TRUE(wait(closed));
    if (otherLeavesLast) {
      handleThread.join();
      EXPECT_EQ(frees.load(), 0);
    }
    const bool last = other->leave();
    set(otherLeft);
    if (!otherLeavesLast) handleThread.join();
    EXPECT_EQ(last, otherLeavesLast);
    EXPECT_EQ(frees.load() + (last ? 1 : 0), 1);
    hu_call_gate_destroy(&g);
  }
}

// Two closes of one handle while calls are inside: the first frees the
// gate with the handle once the calls have left, so the second returns at
// once (0: another close frees) instead of waiting on a gate about to go.
TEST(CallGate, ASecondCloseReturnsAtOnceAndOnlyTheFirstFrees) {
  for (int inside : {1, 3}) {
    SCOPED_TRACE(inside);
    auto* g = new hu_call_gate;
    hu_call_gate_init(g);
    for (int i = 0; i < inside; i++) ASSERT_TRUE(hu_call_gate_enter(g));
    std::promise<int> firstDone;
    auto firstResult = firstDone.get_future();
    std::thread first([g, &firstDone] {
      const int r = hu_call_gate_close(g, nullptr, nullptr);
      if (r == 1) {
        hu_call_gate_destroy(g);
        delete g;
      }
      firstDone.set_value(r);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!hu_call_gate_closing(g) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(hu_call_gate_closing(g));
    auto second = std::async(std::launch::async, [g] { return hu_call_gate_close(g, nullptr, nullptr); });
    const bool returned = second.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the second close waits on the gate the first frees";
    for (int i = 0; i < inside; i++) hu_call_gate_leave(g);
    EXPECT_EQ(firstResult.get(), 1);
    first.join();
    EXPECT_EQ(second.get(), 0);
  }
}

TEST(CallGate, UsableFromC) { EXPECT_EQ(hu_callgate_c_smoke(), 0); }

}  // namespace
