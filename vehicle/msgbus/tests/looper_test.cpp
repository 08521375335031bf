/*
 * Drives NodeLooper objects through wait, timer, waitUntil and exit, and judges them by the
 * four-byte commands they hand to a callback. Callbacks append the commands to a vector, in a Log
 * object or in gFn. The vectors have no lock, so a test compares them after the waiting call has
 * returned or its thread was joined; while a looper runs on another thread, atomic counters are
 * watched instead. The deadline test runs on a virtual clock.
 */
#include <nbus/NodeLooper.h>

#include <gtest/gtest.h>
#include <hu/clock.h>

#include <atomic>
#include <chrono>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Log : INodeLooper {
  std::vector<std::string> seen;
  int looperCallback(const char* c) override {
    seen.emplace_back(c, 4);
    return 0;
  }
};

// A plain function receiver has no object for its state, so it logs to globals, which its test
// resets first.
std::vector<std::string> gFn;
std::atomic<int> gFnTimeouts{0};
int fnReceiver(const char* c) {
  gFn.emplace_back(c, 4);
  if (!memcmp(c, "tout", 4)) gFnTimeouts++;
  return 0;
}

struct CountingLog : Log {
  std::atomic<int> timeouts{0};
  int looperCallback(const char* c) override {
    // The count rises before the text is stored, so another thread may rely on the count but not
    // yet on seen.
    if (!memcmp(c, "tout", 4)) timeouts++;
    return Log::looperCallback(c);
  }
};

TEST(Looper, CommandsOfOneReadInOrderUntilExit) {
  struct Case {
    const char* bytes;
    std::vector<std::string> expect;
  } cases[] = {
      {"wakewakeexit", {"wake", "wake", "exit"}},
      {"exitwake", {"exit"}},          // the wake behind exit is lost
      {"pingexit", {"ping", "exit"}},  // other texts are delivered like wake
  };
  for (const Case& c : cases) {
    Log log;
    NodeLooper looper(&log);
    // The result is the number of bytes written: 8 + 4 = 12 for the case with three commands, 8
    // for the two others.
    ASSERT_EQ(8 + 4 * (c.expect.size() == 3), (size_t)looper.sendMessage(c.bytes, strlen(c.bytes)));
    EXPECT_EQ(0, looper.wait(1000));
    EXPECT_EQ(c.expect, log.seen) << c.bytes;
  }
}

// Exits from inside the callback, so the exit is written after the read.
struct ExitOnWake : Log {
  NodeLooper* looper = nullptr;
  int looperCallback(const char* c) override {
    Log::looperCallback(c);
    if (!memcmp(c, "wake", 4)) looper->exit();
    return 0;
  }
};

TEST(Looper, SixByteWriteIsOneCommand) {
  ExitOnWake log;
  NodeLooper looper(&log);
  log.looper = &looper;
  looper.sendMessage("wakeXY", 6);
  // Without a time-out, the exit sent from the callback is what ends the wait. XY must be
  // discarded: if kept, the next command would read XYex.
  EXPECT_EQ(0, looper.wait(-1));
  EXPECT_EQ((std::vector<std::string>{"wake", "exit"}), log.seen);
}

TEST(Looper, TimeoutNoticesAndObjectBeforeFunction) {
  gFn.clear();
  gFnTimeouts = 0;
  CountingLog log;
  NodeLooper withFn(fnReceiver);
  NodeLooper withObj(&log);
  std::thread t([&] {
    // Exit once both loopers have timed out twice (bounded for a stuck one).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two time-outs and the exit make the three log entries asserted below.
    while ((gFnTimeouts.load() < 2 || log.timeouts.load() < 2) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    withFn.exit();
    withObj.exit();
  });
  std::thread t2([&] { withObj.wait(30); });
  withFn.setTimeout(30);
  EXPECT_EQ(0, withFn.timer());
  t.join();
  t2.join();
  ASSERT_GE(gFn.size(), 3u);
  EXPECT_EQ("tout", gFn[0]);
  EXPECT_EQ("exit", gFn.back());
  ASSERT_GE(log.seen.size(), 3u);
  EXPECT_EQ("tout", log.seen[0]);
}

TEST(Looper, NoTimeoutMeansNoNotices) {
  Log log;
  NodeLooper looper(&log);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    looper.exit();
  });
  looper.wait(-1);
  t.join();
  EXPECT_EQ(std::vector<std::string>{"exit"}, log.seen);
}

TEST(Looper, ExitByWriteEndReleasesAnotherLooper) {
  Log log;
  NodeLooper waiting(&log);
  NodeLooper other;
  std::thread t([&] { EXPECT_EQ(4, other.exit(waiting.getWriteFd())); });
  EXPECT_EQ(0, waiting.wait(5000));
  t.join();
  EXPECT_EQ(0, debugLooperCallback("wake"));
}

// A deadline wait ends at its deadline on the clock seam, however late it
// began and however many commands arrived meanwhile; "exit" ends it first.
TEST(Looper, WaitUntilEndsAtItsDeadline) {
  struct : Log {
    std::atomic<int> calls{0};
    int looperCallback(const char* c) override {
      Log::looperCallback(c);
      calls++;
      return 0;
    }
  } log;
  hu::VirtualClock clock;
  NodeLooper looper(&log);
  // Read from the virtual clock, so the clock must exist first. Once 4999 ms have passed, 1 ms of
  // the 5000 is left.
  const int64_t deadline = hu_clock_monotonic_ns() + 5000 * 1000000LL;
  clock.advance_ms(4999);  // time moves before the wait begins
  // -2 marks a wait still running, since waitUntil gives 0 for an exit and -1 at the deadline.
  std::atomic<int> result{-2};
  std::thread t([&] { result = looper.waitUntil(deadline); });
  // (On a stalled machine the steps below still end the wait.)
  EXPECT_TRUE(clock.wait_sleepers(1, 30000));
  EXPECT_EQ(deadline, hu_clock_next_deadline_ns(nullptr));
  looper.wakeup();
  while (log.calls.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(clock.wait_sleepers(1, 30000));
  EXPECT_EQ(deadline, hu_clock_next_deadline_ns(nullptr)) << "a command does not move it";
  EXPECT_EQ(-2, result.load());
  clock.advance_ms(1);
  t.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ((std::vector<std::string>{"wake", "tout"}), log.seen);

  Log early;
  NodeLooper other(&early);
  other.exit();
  // The exit sent before the wait is kept and found by it; the clock stands still, so the deadline
  // cannot come first.
  EXPECT_EQ(0, other.waitUntil(hu_clock_monotonic_ns() + 1000000));
  EXPECT_EQ(std::vector<std::string>{"exit"}, early.seen);
}

}  // namespace
