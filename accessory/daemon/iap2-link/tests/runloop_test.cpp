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

// A device that takes one 118-byte packet at a time and acknowledges only
// when the test says so.
iap2sim::Config oneAtATime() {
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = 1;
  cfg.params.maxPacketSize = 128;
  cfg.autoAck = false;
  return cfg;
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override { hu::log_set_stderr(false); }

  // Lets `n` detect time-outs pass on every link, one second each.
  void detectTimeouts(std::vector<Harness*> links, int n) {
    for (int i = 0; i < n; i++) {
      std::vector<int> before;
      for (Harness* h : links) {
        ASSERT_TRUE(detectTimerRunning(*h));
        before.push_back(h->detectsSent());
      }
      clock.advance_ms(1000);
      for (size_t k = 0; k < links.size(); k++)
        ASSERT_TRUE(iap2sim::Device::waitFor([&] { return links[k]->detectsSent() == before[k] + 1; }))
            << "time-out " << i << " of link " << k;
    }
  }
  void attach(Harness& h) {
    iAP2LinkRunLoopOnAttach(h.rl);
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 1; }));
  }

  hu::VirtualClock clock;
};

// Eleven detect time-outs in a row: this link gives up (Failed, no detect
// timer, disconnected reported); the process and other links go on.
TEST_F(RunLoop, SilentDeviceStopsItsOwnLinkAfterElevenTimeouts) {
  hu::LogCapture log;
  Harness h(paramsFor(Transport::UsbDevice), silent());
  attach(h);
  detectTimeouts({&h}, 10);
  EXPECT_EQ(h.state(), kiAP2LinkStateDetecting);
  EXPECT_EQ(h.detectsSent(), 11) << "one detect a second";
  ASSERT_TRUE(detectTimerRunning(h));
  clock.advance_ms(1000);
  ASSERT_TRUE(h.waitState(kiAP2LinkStateFailed));
  EXPECT_TRUE(h.withLink([](iAP2Link* l) { return l->detectTimer == kiAP2TimerIdNone; }));
  EXPECT_EQ(h.detectsSent(), 11);
  EXPECT_EQ(h.connectedEvents(), std::vector<int>{0});
  EXPECT_TRUE(log.contains("ERROR : iap2 link detect timeout - 11,"));
  auto gave_up = log.find("iap2 link: no answer to 11 detects in a row, the link stops detecting",
                          IAP2_LOG_TAG);
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].priority, ANDROID_LOG_ERROR);
  EXPECT_FALSE(log.contains("Time out expired. Quit."));

  // A detach and a new attach detect again.
  iAP2LinkRunLoopSetEvent(h.rl, kiAP2LinkRunLoopEventDetach);
  iAP2LinkRunLoopRequestProcess(h.rl, nullptr);
  ASSERT_TRUE(h.waitState(kiAP2LinkStateDetached));
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 12; }));
}

// Two silent devices at once: each link counts its own time-outs, so twelve
// in the process are six for each and nothing gives up.
TEST_F(RunLoop, EachLinkCountsItsOwnTimeouts) {
  Harness a(paramsFor(Transport::UsbDevice), silent());
  Harness b(paramsFor(Transport::Bluetooth), silent());
  attach(a);
  attach(b);
  detectTimeouts({&a, &b}, 6);
  EXPECT_EQ(a.state(), kiAP2LinkStateDetecting);
  EXPECT_EQ(b.state(), kiAP2LinkStateDetecting);
  detectTimeouts({&a, &b}, 4);
  ASSERT_TRUE(detectTimerRunning(a));
  ASSERT_TRUE(detectTimerRunning(b));
  clock.advance_ms(1000);
  EXPECT_TRUE(a.waitState(kiAP2LinkStateFailed));
  EXPECT_TRUE(b.waitState(kiAP2LinkStateFailed));
}

// A pause of more than 5 s between two time-outs of a link (it was detached
// meanwhile) starts its count again.
TEST_F(RunLoop, PauseOverFiveSecondsRestartsTheCount) {
  Harness h(paramsFor(Transport::UsbDevice), silent());
  attach(h);
  detectTimeouts({&h}, 6);
  iAP2LinkRunLoopSetEvent(h.rl, kiAP2LinkRunLoopEventDetach);
  iAP2LinkRunLoopRequestProcess(h.rl, nullptr);
  ASSERT_TRUE(h.waitState(kiAP2LinkStateDetached));
  // The detect timer still runs out (a seventh time-out), then a pause.
  // The timer is gone before its time-out's pass has run: only once the
  // link thread waits again with nothing due is the pass over. An attach
  // taken by that same pass would meet the time-out there and detect twice.
  ASSERT_TRUE(detectTimerRunning(h));
  clock.advance_ms(1000);
  ASSERT_TRUE(clock.wait_sleepers(1, 10000));
  EXPECT_TRUE(h.withLink([](iAP2Link* l) { return l->detectTimer == kiAP2TimerIdNone; }));
  EXPECT_EQ(h.detectsSent(), 7) << "none sent while detached";
  clock.advance_ms(5001);
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return h.detectsSent() == 8; }));
  detectTimeouts({&h}, 10);
  EXPECT_EQ(h.state(), kiAP2LinkStateDetecting) << "6 + 10 time-outs, but not in a row";
  ASSERT_TRUE(detectTimerRunning(h));
  clock.advance_ms(1000);
  EXPECT_TRUE(h.waitState(kiAP2LinkStateFailed));
}

// Counted on the link thread, read by the test.
std::atomic<int> g_calls{0};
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
  // Time moves until the queueing gives up (30 s of real time at most).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end)
    clock.advance_ms(2);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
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
  static void cb(iAP2Link*, void* c, int sent) { ((Done*)c)->calls += sent; }
};

TEST_F(RunLoop, RefusedSendReturnsZeroAndNeverCompletes) {
  hu::LogCapture log;
  Bytes msg(10, 1);
  Done done;
  EXPECT_EQ(iAP2LinkRunLoopSendMessage(nullptr, msg.data(), 10, 1, &done, &Done::cb), 0);
  EXPECT_TRUE(log.contains("NULL linkRunLoop!"));

  Harness h(paramsFor(Transport::UsbDevice), oneAtATime());
  EXPECT_EQ(h.sendMessage(msg, 1, &done, &Done::cb), 0) << "no session before the link is up";
  ASSERT_TRUE(h.connect());
  EXPECT_EQ(h.sendMessage(msg, 9, &done, &Done::cb), 0) << "unknown session";
  // More than may ever wait for room.
  Bytes huge(kiAP2LinkRunLoopOutboxBytes + 1, 0x33);
  EXPECT_EQ(h.sendMessage(huge, 1, &done, &Done::cb), 0);
  EXPECT_TRUE(log.contains("messages wait already"));
  EXPECT_EQ(done.calls.load(), 0);
}

// A message that finds its send queue full waits, in order, and leaves as
// the window drains: the sender never waits and nothing is lost.
TEST_F(RunLoop, FullSendQueueMakesMessagesWaitInOrder) {
  Harness h(paramsFor(Transport::UsbDevice), oneAtATime());
  ASSERT_TRUE(h.connect());
  // 200 packets queue (one goes out at once); a 60-packet message no longer
  // fits the queue of 255 and waits, and so does a small one behind it.
  Bytes first(118 * 200, 0x11), second(118 * 60, 0x22), third(5, 0x33);
  Done firstDone, secondDone, thirdDone;
  ASSERT_EQ(h.sendMessage(first, 1, &firstDone, &Done::cb), 1);
  ASSERT_EQ(h.sendMessage(second, 1, &secondDone, &Done::cb), 1);
  ASSERT_EQ(h.sendMessage(third, 1, &thirdDone, &Done::cb), 1);
  EXPECT_EQ(iAP2LinkRunLoopOutboxCount(h.rl), 2u);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] {
        h.dev->sendAck();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return h.dev->stream(1).size() >= all.size();
      },
      20000));
  EXPECT_EQ(h.dev->stream(1), all);
  EXPECT_TRUE(iap2sim::Device::waitFor([&] { return thirdDone.calls.load() == 1; }));
  EXPECT_EQ(firstDone.calls.load(), 1);
  EXPECT_EQ(secondDone.calls.load(), 1);
  EXPECT_EQ(iAP2LinkRunLoopOutboxCount(h.rl), 0u);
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
      EXPECT_EQ(rl->thread.threadStarted, 0) << "once the thread has stopped";
      g_stops++;
    });
    h.release();
    EXPECT_EQ(g_stops.load(), identified);
  }
}

// The device goes away while its identification is being accepted: its
// link thread is held inside the handler (which marks identification
// accepted and sets the stop hook, as the control session does) until the
// stop has begun. The stop waits for the thread, then finds both set and
// runs the hook once. Under ThreadSanitizer the stop's reads of both must
// come after the handler's writes.
TEST_F(RunLoop, StopWhileIdentificationIsAccepted) {
  g_stops = 0;
  Harness h(paramsFor(Transport::Bluetooth), iap2sim::Config{});
  std::atomic<bool> inside{false}, stopSeen{false};
  h.onDataHook = [&](iAP2Link* link, const uint8_t*, uint32_t, uint8_t) {
    auto* rl = (iAP2LinkRunLoop*)link->context;
    inside = true;
    // Relaxed: the handler takes nothing from the stop that would order
    // the stop's reads after its writes.
    stopSeen = iap2sim::Device::waitFor(
        [&] { return rl->thread.running.load(std::memory_order_relaxed) == 0; }, 20000);
    iAP2LinkRunLoopSetIdentificationAccepted(rl, [](void*) { return 1; });
    iAP2LinkRunLoopSetStopHook(rl, [](iAP2LinkRunLoop* r) {
      EXPECT_EQ(r->thread.threadStarted, 0) << "once the thread has stopped";
      g_stops++;
    });
  };
  ASSERT_TRUE(h.connect());
  h.dev->send(1, {0x40, 0x40, 0x00, 0x06, 0x1D, 0x02});
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return inside.load(); }, 20000));
  iAP2LinkRunLoopStopThread(h.rl);
  EXPECT_TRUE(stopSeen.load()) << "the stop waited for the handler before it began";
  EXPECT_EQ(g_stops.load(), 1);
  h.release();
  EXPECT_EQ(g_stops.load(), 1) << "the release of a stopped link runs no hook again";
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
  // Once the link thread waits again with nothing due, whatever fired has run.
  ASSERT_TRUE(clock.wait_sleepers(1, 10000));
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
  // Once the link thread waits again with nothing due, whatever fired has run.
  ASSERT_TRUE(clock.wait_sleepers(1, 10000));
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
  // The packet goes out before its retransmission timer starts.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] {
    return h.withLink([](iAP2Link* l) {
      iAP2SlotList* list = l->sentPckList;
      for (uint8_t i = iAP2SlotListHead(list); i != kiAP2ListIndexNone; i = iAP2SlotListNext(list, i))
        if ((*(iAP2Packet**)iAP2SlotListItem(list, i))->timer != kiAP2TimerIdNone) return true;
      return false;
    });
  }));
  clock.advance_ms(1400);
  // Once the link thread waits again with nothing due, whatever fired has run.
  ASSERT_TRUE(clock.wait_sleepers(1, 10000));
  EXPECT_EQ(dataCount(), 1u);
  clock.advance_ms(110);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dataCount() == 2; }));
}

}  // namespace
