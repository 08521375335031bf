// Run loop: detect time-out rule, bounded queues, timer ids, failed sends,
// and timers across the 32-bit millisecond wrap.
#include <android/log.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include "harness.h"
#include "iap2link/iAP2Log.h"

namespace {

using namespace iap2test;
using Bytes = std::vector<uint8_t>;

std::atomic<int> g_exitStatus{-1};
std::atomic<int> g_exitCalls{0};
void recordExit(int status) {
  g_exitStatus = status;
  g_exitCalls++;
}

iap2sim::Config silent() {
  iap2sim::Config c;
  c.behaviour = iap2sim::Behaviour::Silent;
  return c;
}

// The detect goes out before its timer starts: advance only once it runs.
bool detectTimerRunning(Harness& h) {
  return iap2sim::Device::waitFor([&] {
    return h.withLink([](iAP2Link* l) { return l->detectTimer != kiAP2TimerIdNone; });
  });
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::log_set_stderr(false);
    iAP2LinkResetDetectTimeoutCount();
    iAP2LinkSetExitHook(recordExit);
    g_exitStatus = -1;
    g_exitCalls = 0;
  }
  void TearDown() override { iAP2LinkSetExitHook(nullptr); }

  // Lets `n` detect time-outs pass, one second each.
  void detectTimeouts(Harness& h, int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(detectTimerRunning(h));
      int before = h.detectsSent();
      clock.advance_ms(1000);
      ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == before + 1; }))
          << "time-out " << i;
    }
  }

  hu::VirtualClock clock;
};

TEST_F(RunLoop, SilentDeviceEndsTheProcessWithFailureAfterElevenTimeouts) {
  hu::LogCapture log;
  Harness h(paramsFor(Transport::UsbDevice), silent());
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 1; }));
  detectTimeouts(h, 10);
  EXPECT_EQ(g_exitCalls.load(), 0);
  EXPECT_EQ(h.detectsSent(), 11) << "one detect a second";
  detectTimeouts(h, 1);
  EXPECT_EQ(g_exitCalls.load(), 1);
  EXPECT_EQ(g_exitStatus.load(), 1);
  auto quit = log.find("Time out expired. Quit.", IAP2_LOG_TAG);
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0].priority, ANDROID_LOG_ERROR);
  auto where = log.find("  iAP2LinkRunLoopTimeout:", IAP2_LOG_TAG);
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0].priority, ANDROID_LOG_ERROR);
  EXPECT_TRUE(log.contains("ERROR : iap2 link detect timeout - 11,"));
}

TEST_F(RunLoop, PauseOverFiveSecondsRestartsTheCount) {
  {
    Harness a(paramsFor(Transport::UsbDevice), silent());
    iAP2LinkRunLoopOnAttach(a.rl);
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return a.detectsSent() == 1; }));
    detectTimeouts(a, 6);
  }
  clock.advance_ms(5001);
  Harness b(paramsFor(Transport::UsbDevice), silent());
  iAP2LinkRunLoopOnAttach(b.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return b.detectsSent() == 1; }));
  detectTimeouts(b, 10);
  EXPECT_EQ(g_exitCalls.load(), 0) << "6 + 10 time-outs, but not in a row";
  detectTimeouts(b, 1);
  EXPECT_EQ(g_exitCalls.load(), 1);
}

TEST(RunLoopDeathTest, SilentDeviceExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hu::log_set_stderr(false);
        hu::VirtualClock clock;
        iAP2LinkResetDetectTimeoutCount();
        Harness h(paramsFor(Transport::Bluetooth), silent());
        iAP2LinkRunLoopOnAttach(h.rl);
        for (int i = 0; i < 40; i++) {
          detectTimerRunning(h);
          int before = h.detectsSent();
          clock.advance_ms(1000);
          iap2sim::Device::waitFor([&] { return h.detectsSent() > before; }, 2000);
        }
        _exit(7);
      },
      ::testing::ExitedWithCode(1), "");
}

int g_calls = 0;
void countCall(void*, void*) { g_calls++; }

TEST_F(RunLoop, FullCallQueueDropsAfterTenTries) {
  hu::LogCapture log;
  Harness h(paramsFor(Transport::UsbDevice), silent());
  g_calls = 0;
  int64_t start = hu_clock_monotonic_ns();
  // Holding the run loop's lock keeps its thread from draining the queue.
  auto fut = std::async(std::launch::async, [&] {
    iAP2LinkRunLoopLock(h.rl);
    for (int i = 0; i < 256; i++) iAP2LinkRunLoopQueueCall(&h.rl->thread, countCall, nullptr, h.rl);
    int r = iAP2LinkRunLoopQueueCall(&h.rl->thread, countCall, nullptr, h.rl);
    iAP2LinkRunLoopUnlock(h.rl);
    return r;
  });
  for (int i = 0; i < 500 && fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; i++)
    clock.advance_ms(2);
  ASSERT_EQ(fut.get(), 0);
  EXPECT_GE(hu_clock_monotonic_ns() - start, 100 * 1000000LL) << "ten tries of 10 ms";
  EXPECT_TRUE(log.contains("UNABLE TO DISPATCH FUNTION CALL. TO MANY FUNCTIONS IN QUEUE."));
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return g_calls == 256; }));
}

TEST_F(RunLoop, TimerIdsWrapAndAStoppedThreadGetsNone) {
  Harness h(paramsFor(Transport::UsbDevice), silent());
  std::vector<int> ids;
  iAP2LinkRunLoopLock(h.rl);
  iAP2Timer* t = h.rl->link->mainTimer;
  for (int i = 0; i < 257; i++) {
    uint8_t id = iAP2TimerStart(t, 99, 60000);
    ids.push_back(id);
    iAP2TimerCancel(t, id);
  }
  iAP2LinkRunLoopUnlock(h.rl);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[254], 254);
  EXPECT_EQ(ids[255], 0) << "255 means no timer";
  EXPECT_EQ(ids[256], 1);

  iAP2LinkRunLoopStopThread(h.rl);
  EXPECT_EQ(iAP2TimerStart(t, kiAP2LinkTimerTypeDetect, 1000), kiAP2TimerIdNone);
}

struct Done {
  std::atomic<int> calls{0};
  static void cb(iAP2Link*, void* c) { ((Done*)c)->calls++; }
};

TEST_F(RunLoop, FailedSendReturnsZeroAndNeverCompletes) {
  hu::LogCapture log;
  Bytes msg(10, 1);
  Done done;
  EXPECT_EQ(iAP2LinkRunLoopSendMessage(nullptr, msg.data(), 10, 1, &done, &Done::cb), 0);
  EXPECT_TRUE(log.contains("NULL linkRunLoop!"));

  iAP2LinkSynParams acc = paramsFor(Transport::UsbDevice);
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = 1;
  cfg.params.maxPacketSize = 128;  // 118-byte packets
  cfg.autoAck = false;
  Harness h(acc, cfg);
  EXPECT_EQ(h.sendMessage(msg, 1, &done, &Done::cb), 0) << "no session before the link is up";
  ASSERT_TRUE(h.connect());
  EXPECT_EQ(h.sendMessage(msg, 9, &done, &Done::cb), 0) << "unknown session";

  // 200 packets queue (one goes out at once); a 60-packet message no longer fits.
  Bytes first(118 * 200, 0x11), second(118 * 60, 0x22);
  Done firstDone;
  ASSERT_EQ(h.sendMessage(first, 1, &firstDone, &Done::cb), 1);
  EXPECT_EQ(h.sendMessage(second, 1, &done, &Done::cb), 0);
  EXPECT_TRUE(log.contains("QueueSendData Ran out of Send Packets!"));
  // Acknowledge until the first message is through: nothing of the second follows.
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] {
        h.dev->sendAck();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return h.dev->stream(1).size() >= first.size();
      },
      20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h.dev->stream(1), first);
  EXPECT_EQ(firstDone.calls.load(), 1);
  EXPECT_EQ(done.calls.load(), 0);
}

std::atomic<int> g_stops{0};
int g_identified = 0;

TEST_F(RunLoop, StopHookRunsOnReleaseOnlyOnceIdentified) {
  for (int identified : {0, 1}) {
    g_stops = 0;
    g_identified = identified;
    Harness h(paramsFor(Transport::UsbDevice), silent());
    int device = 0;
    iAP2LinkRunLoopSetDevice(h.rl, &device);
    EXPECT_EQ(h.rl->device, &device);
    iAP2LinkRunLoopSetIdentificationAccepted(h.rl, [](void* session) {
      EXPECT_NE(session, nullptr);
      return g_identified;
    });
    iAP2LinkRunLoopSetStopHook(h.rl, [](iAP2LinkRunLoop* rl) {
      EXPECT_TRUE(rl->thread.running.load()) << "before the thread stops";
      g_stops++;
    });
    h.release();
    EXPECT_EQ(g_stops.load(), identified);
  }
}

// Move the clock to `before` ms ahead of the 32-bit millisecond wrap.
void nearWrap(hu::VirtualClock& clock, uint32_t before) {
  uint32_t now = iAP2TimeGetCurrentTimeMs();
  clock.advance_ms((int64_t)(uint32_t)(0u - now - before));
  ASSERT_EQ(iAP2TimeGetCurrentTimeMs(), 0u - before);
}

TEST_F(RunLoop, DetectTimerAcrossTheClockWrap) {
  nearWrap(clock, 300);
  Harness h(paramsFor(Transport::UsbDevice), silent());
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 1; }));
  ASSERT_TRUE(detectTimerRunning(h));
  clock.advance_ms(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h.detectsSent(), 1) << "a wrapped expiry must not fire early";
  clock.advance_ms(1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 2; }));
}

TEST_F(RunLoop, TimerListStaysSortedAcrossTheWrap) {
  nearWrap(clock, 300);
  Harness h(paramsFor(Transport::UsbDevice), silent());
  iAP2LinkRunLoopLock(h.rl);
  iAP2Timer* t = h.rl->link->mainTimer;
  uint8_t late = iAP2TimerStart(t, 99, 600);   // after the wrap
  uint8_t early = iAP2TimerStart(t, 99, 100);  // before it
  uint8_t head = iAP2SlotListHead(t->list);
  EXPECT_EQ(((iAP2TimerItem*)iAP2SlotListItem(t->list, head))->id, early);
  uint8_t next = iAP2SlotListNext(t->list, head);
  EXPECT_EQ(((iAP2TimerItem*)iAP2SlotListItem(t->list, next))->id, late);
  iAP2LinkRunLoopUnlock(h.rl);

  clock.advance_ms(100);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return h.withLink([](iAP2Link* l) { return (int)iAP2SlotListCount(l->mainTimer->list); }) == 1;
  }));
  clock.advance_ms(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h.withLink([](iAP2Link* l) { return (int)iAP2SlotListCount(l->mainTimer->list); }), 1);
  clock.advance_ms(1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return h.withLink([](iAP2Link* l) { return (int)iAP2SlotListCount(l->mainTimer->list); }) == 0;
  }));
}

TEST_F(RunLoop, RetransmissionAcrossTheClockWrap) {
  nearWrap(clock, 700);
  iAP2LinkSynParams acc = paramsFor(Transport::Bluetooth);  // 1500 ms
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = acc.maxOutstanding;
  cfg.params.maxPacketSize = acc.maxPacketSize;
  cfg.autoAck = false;
  Harness h(acc, cfg);
  ASSERT_TRUE(h.connect());
  ASSERT_EQ(h.sendMessage({1, 2, 3}, 1), 1);
  auto dataCount = [&] {
    size_t n = 0;
    for (auto& f : h.dev->received()) n += f.isData();
    return n;
  };
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataCount() == 1; }));
  clock.advance_ms(1400);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(dataCount(), 1u);
  clock.advance_ms(110);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataCount() == 2; }));
}

}  // namespace
