// Scheduler of the kit stand-in: order, delivery, timers, stop.
#include <ovk/bt.h>
#include <ovk/kittest.h>
#include <ovk/sched.h>
#include <ovk/types.h>

#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/clock.h>
#include <hu/forkserver.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mu;
std::vector<std::string> g_events;
uint16_t qA = 0xFFFF, qB = 0xFFFF, qC = 0xFFFF, qOther = 0xFFFF;

void Event(const std::string& e) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(e);
}
std::vector<std::string> Events() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_events;
}

struct TestMsg {
  uint16_t type;
  int value;
};
TestMsg* NewMsg(int value) {
  auto* m = static_cast<TestMsg*>(OvkMemAlloc(sizeof(TestMsg)));
  m->type = 1;
  m->value = value;
  return m;
}

std::string Hex(uint16_t v) {
  char b[8];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

template <char N>
void Init(void** inst) {
  *inst = OvkMemAlloc(1);
  Event(std::string("init ") + N + " " + Hex(OvkSchedCurrentQueue()));
}
template <char N>
void Deinit(void** inst) {
  uint16_t c;
  void* m;
  while (OvkSchedMessageGet(&c, &m)) OvkMemFree(m);
  OvkMemFree(*inst);
  Event(std::string("deinit ") + N);
}
template <char N>
void Handler(void**) {
  uint16_t c;
  void* m;
  ASSERT_EQ(1, OvkSchedMessageGet(&c, &m));
  int v = static_cast<TestMsg*>(m)->value;
  Event(std::string(1, N) + std::to_string(v) + " " + Hex(OvkSchedCurrentQueue()));
  OvkMemFree(m);
}

void Table(OvkSched* s) {
  OvkSchedTaskRegister(&qA, Init<'A'>, Deinit<'A'>, Handler<'A'>, "A", s, 0);
  OvkSchedTaskRegister(&qOther, Init<'X'>, Deinit<'X'>, Handler<'X'>, "X", s, 1);
  OvkSchedTaskRegister(&qB, Init<'B'>, Deinit<'B'>, Handler<'B'>, "B", s, 0);
  OvkSchedTaskRegister(&qC, nullptr, Deinit<'C'>, Handler<'C'>, "C", s, 0);
}

std::atomic<int> g_hookCalls{0};
uint16_t g_hookQueue, g_hookClass;
void* g_hookMsg;
void Hook(uint16_t queue, uint16_t primClass, void* message) {
  g_hookQueue = queue;
  g_hookClass = primClass;
  g_hookMsg = message;
  g_hookCalls++;
}

std::vector<std::string> g_panics;
void PanicHook(uint8_t, uint16_t, const char* text) { g_panics.push_back(text); }

class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovk::test::KitReset();
    ovk::test::KitTableSet(Table);
    qA = qB = qC = qOther = 0xFFFF;
    g_events.clear();
    g_panics.clear();
    g_hookCalls = 0;
    OvkPanicHookSet(PanicHook);
  }
  void TearDown() override {
    runner_.reset();
    OvkSchedDeinit();
    OvkSchedExternalSendSet(nullptr);
    OvkPanicHookSet(nullptr);
    ovk::test::KitReset();
  }
  void Start() {
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
  }
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

TEST_F(SchedTest, QueueIdsInitOrderAndRoundRobin) {
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  EXPECT_EQ(0x0000, qA);
  EXPECT_EQ(0x0001, qB);
  EXPECT_EQ(0x0002, qC);
  EXPECT_EQ(0xFFFF, qOther);  // other segment: ignored in both passes
  // Queued before the thread runs: delivered after every init, one message
  // per handler call, alternating between the tasks.
  for (int i = 1; i <= 3; i++) OvkSchedMessagePut(qA, 7, NewMsg(i));
  for (int i = 1; i <= 2; i++) OvkSchedMessagePut(qB, 7, NewMsg(i));
  runner_ = std::make_unique<ovk::test::SchedRunner>();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  runner_->stop();
  std::vector<std::string> want = {"init A 0000", "init B 0001", "A1 0000", "B1 0001", "A2 0000",
                                   "B2 0001",     "A3 0000",     "deinit A", "deinit B",
                                   "deinit C"};
  EXPECT_EQ(want, Events());
}

// A put from the scheduler thread itself lands directly; the task does not
// run again before the others had their turn.
void SelfPutHandler(void**) {
  uint16_t c;
  void* m;
  ASSERT_EQ(1, OvkSchedMessageGet(&c, &m));
  int v = static_cast<TestMsg*>(m)->value;
  Event("S" + std::to_string(v));
  if (v < 3) OvkSchedMessagePut(OvkSchedCurrentQueue(), 7, NewMsg(v + 1));
  OvkMemFree(m);
}

TEST_F(SchedTest, DirectPutOnSchedulerThreadStillRoundRobin) {
  ovk::test::KitBindTask("A", nullptr, Deinit<'A'>, SelfPutHandler);
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  OvkSchedMessagePut(qA, 7, NewMsg(1));
  OvkSchedMessagePut(qB, 7, NewMsg(1));
  OvkSchedMessagePut(qB, 7, NewMsg(2));
  runner_ = std::make_unique<ovk::test::SchedRunner>();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  std::vector<std::string> want = {"init B 0001", "S1", "B1 0001", "S2", "B2 0001", "S3"};
  EXPECT_EQ(want, Events());
}

TEST_F(SchedTest, CrossThreadPutWakesSleepingScheduler) {
  Start();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  std::thread other([] { OvkSchedMessagePut(qC, 9, NewMsg(42)); });
  other.join();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ("C42 0002", ev.back());
}

TEST_F(SchedTest, OutsideQueuesGoToTheExternalHook) {
  OvkSchedExternalSendSet(Hook);
  Start();
  int calls = 0;
  for (uint16_t q : {0xFFFF, 0x4000, 0xB600, 0x2000}) {  // 0x2000: segment 4
    TestMsg* m = NewMsg(q);
    OvkSchedMessagePut(q, 0x0520, m);
    ASSERT_EQ(++calls, g_hookCalls.load());  // synchronously, on the caller's thread
    EXPECT_EQ(q, g_hookQueue);
    EXPECT_EQ(0x0520, g_hookClass);
    EXPECT_EQ(m, g_hookMsg);
    OvkMemFree(m);
  }
  // Segments 1..3 belong to this process: nothing runs there, so dropped.
  OvkSchedMessagePut(0x0800, 7, NewMsg(1));
  EXPECT_EQ(calls, g_hookCalls.load());
}

// ---- timers on the virtual clock ------------------------------------------------
std::atomic<uint32_t> g_timerId{0};
std::atomic<int> g_cancelResult{-1};
uint16_t g_cancelValue;
void* g_cancelPtr;

void TimerCb(uint16_t value, void* pointer) {
  Event("timer " + std::to_string(value) + " " + Hex(OvkSchedCurrentQueue()) +
        (pointer == &g_timerId ? " ptr" : ""));
}

struct TimerCmd {
  uint16_t type;
  int op;  // 0 set 30 s, 1 cancel g_timerId, 2 set 1 s and 5 s, 3 set 101
};

void TimerHandler(void**) {
  uint16_t c;
  void* m;
  ASSERT_EQ(1, OvkSchedMessageGet(&c, &m));
  int op = static_cast<TimerCmd*>(m)->op;
  OvkMemFree(m);
  if (op == 0) g_timerId = OvkSchedTimerSet(30000000, TimerCb, 7, &g_timerId);
  if (op == 1) g_cancelResult = OvkSchedTimerCancel(g_timerId, &g_cancelValue, &g_cancelPtr);
  if (op == 2) {
    OvkSchedTimerSet(5000000, TimerCb, 5, nullptr);
    OvkSchedTimerSet(1000000, TimerCb, 1, nullptr);
  }
  if (op == 3) {
    for (int i = 0; i < 101; i++) {
      uint32_t id = OvkSchedTimerSet(1000, TimerCb, (uint16_t)i, nullptr);
      if (i == 100) g_timerId = id;
    }
  }
}

void Cmd(int op) {
  auto* m = static_cast<TimerCmd*>(OvkMemAlloc(sizeof(TimerCmd)));
  m->type = 0;
  m->op = op;
  OvkSchedMessagePut(qB, 3, m);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
}

class TimerTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    ovk::test::KitBindTask("B", nullptr, Deinit<'B'>, TimerHandler);
    Start();
    ASSERT_TRUE(ovk::test::KitWaitIdle());
    g_events.clear();
  }
  hu::VirtualClock clock_;
};

TEST_F(TimerTest, FiresOnTheSchedulerThreadOnlyWhenDue) {
  Cmd(0);
  clock_.advance_ms(29999);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_TRUE(Events().empty());
  clock_.advance_ms(1);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_EQ(std::vector<std::string>{"timer 7 0001 ptr"}, Events());
  // Cancelling after expiry is harmless and reports nothing pending.
  Cmd(1);
  EXPECT_EQ(0, g_cancelResult.load());
}

TEST_F(TimerTest, FireInDeadlineOrder) {
  Cmd(2);
  clock_.advance_ms(6000);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_EQ((std::vector<std::string>{"timer 1 0001", "timer 5 0001"}), Events());
}

TEST_F(TimerTest, CancelPendingGivesBackItsArguments) {
  Cmd(0);
  Cmd(1);
  EXPECT_EQ(1, g_cancelResult.load());
  EXPECT_EQ(7, g_cancelValue);
  EXPECT_EQ(&g_timerId, g_cancelPtr);
  clock_.advance_ms(40000);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_TRUE(Events().empty());
}

TEST_F(TimerTest, HundredAndFirstTimerIsRefused) {
  Cmd(3);
  EXPECT_EQ(OVK_SCHED_TIMER_INVALID, g_timerId.load());
  EXPECT_EQ(std::vector<std::string>{"too many timers"}, g_panics);
  clock_.advance_ms(1);
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_EQ(100u, Events().size());
}

// ---- stop and background interrupts ---------------------------------------------
void OnSignal(int) { OvkSchedStop(); }

TEST_F(SchedTest, StopFromARealSignalRunsEveryDeinit) {
  struct sigaction sa {}, old{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    OvkSchedStart();
    returned = true;
  });
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(hu::test::eventually_true([&] { return returned.load(); }));
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  auto ev = Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{"deinit A", "deinit B", "deinit C"}),
            std::vector<std::string>(ev.end() - 3, ev.end()));
}

// A thread the scheduler cannot start: without its waker nothing runs (no
// stop could reach a segment); without one segment's thread the segments
// already running stop, their deinits run, and the start returns. It never
// runs a stack with a segment missing, nor waits for ever.
TEST_F(SchedTest, ThreadThatCannotStartEndsTheStart) {
  struct Case {
    const char* what;
    long failAt;  // the waker is the first thread, then the segments in order
    const char* line;
    std::vector<std::string> events;
  } cases[] = {
      {"the waker", 1, "OvkSchedStart: cannot start the waker (Resource temporarily unavailable)", {}},
      {"segment 1", 3, "OvkSchedStart: cannot start segment 1 (Resource temporarily unavailable)",
       {"init A 0000", "init B 0001", "deinit A", "deinit B", "deinit C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    ASSERT_NE(nullptr, OvkSchedInit(1, 2, 8192));
    g_events.clear();
    hu::LogCapture log;
    hu::test::arm_hang_guard(std::string("OvkSchedStart without ") + c.what);
    hu::test::fail_thread_start_at(c.failAt);
    OvkSchedStart();
    const bool failed = hu::test::thread_start_failed();
    hu::test::fail_thread_start_at(0);
    hu::test::disarm_hang_guard();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    std::vector<std::string> ev = Events();
    ev.erase(std::remove_if(ev.begin(), ev.end(), [](const std::string& e) { return e.find(" X") != std::string::npos || e == "deinit X"; }),
             ev.end());
    EXPECT_EQ(c.events, ev);
    OvkSchedDeinit();
  }
}

TEST_F(SchedTest, StopBeforeStartStillRunsInitsAndDeinits) {
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  OvkSchedStop();
  OvkSchedStart();
  std::vector<std::string> want = {"init A 0000", "init B 0001", "deinit A", "deinit B",
                                   "deinit C"};
  EXPECT_EQ(want, Events());
}

std::atomic<int> g_bgRuns{0};
std::atomic<bool> g_bgOnSched{false};
void Bg(void* arg) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_bgOnSched = std::string(name) == "sched-0" && arg == &g_bgRuns;
  g_bgRuns++;
}

TEST_F(SchedTest, BackgroundInterruptRunsOnTheSchedulerThread) {
  uint16_t id = OvkSchedBgintReg(0, Bg, &g_bgRuns);
  Start();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  std::thread([id] { OvkSchedBgintSet(id); }).join();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_EQ(1, g_bgRuns.load());
  EXPECT_TRUE(g_bgOnSched.load());
}

// A handler that sleeps on the virtual clock: the scheduler waits for the
// clock, and says so, instead of looking busy until the wait times out.
void SleepyHandler(void**) {
  uint16_t c;
  void* m;
  ASSERT_EQ(1, OvkSchedMessageGet(&c, &m));
  Event("before");
  OvkThreadSleep(5);
  Event("after");
  OvkMemFree(m);
}

TEST_F(SchedTest, SleepOnTheVirtualClockCountsAsWaitingForTheClock) {
  hu::VirtualClock clock;
  ovk::test::KitBindTask("A", nullptr, Deinit<'A'>, SleepyHandler);
  Start();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  g_events.clear();
  OvkSchedMessagePut(qA, 7, NewMsg(1));
  ASSERT_TRUE(ovk::test::KitWaitIdle(2000));
  OvkSchedMessagePut(qB, 7, NewMsg(2));  // waits behind the sleep
  ASSERT_TRUE(ovk::test::KitWaitIdle(2000));
  EXPECT_EQ(std::vector<std::string>{"before"}, Events());
  clock.advance_ms(4);
  ASSERT_TRUE(ovk::test::KitWaitIdle(2000));
  EXPECT_EQ(std::vector<std::string>{"before"}, Events());
  clock.advance_ms(1);
  ASSERT_TRUE(ovk::test::KitWaitIdle(2000));
  EXPECT_EQ((std::vector<std::string>{"before", "after", "B2 0001"}), Events());
}

// ---- messages that nobody takes ----------------------------------------------------
// A record that owns a text: the kit's own free knows nothing of it, so only
// the installed free releases the text.
struct TextMsg {
  uint16_t type;
  char* text;
};
std::atomic<int> g_wholeFrees{0};
void FreeWhole(uint16_t primClass, void* message) {
  if (primClass == 0x0520) {
    OvkMemFree(static_cast<TextMsg*>(message)->text);
    g_wholeFrees++;
  }
  OvkKitMessageFree(primClass, message);
}
void* NewTextMsg() {
  auto* m = static_cast<TextMsg*>(OvkMemAlloc(sizeof(TextMsg)));
  m->type = 0x801A;
  m->text = OvkStrDup("a maker name long enough to be seen");
  return m;
}

void KitTable(OvkSched* s) {
  OvkSchedTaskRegister(&qA, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler, "A", s, 0);
  OvkSchedTaskRegister(&qB, nullptr, nullptr, nullptr, "B", s, 0);  // no handler
}

class DropTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    ovk::test::KitTableSet(KitTable);
    g_wholeFrees = 0;
    OvkSchedMessageFreeSet(FreeWhole);
  }
  void TearDown() override {
    SchedTest::TearDown();
    OvkSchedMessageFreeSet(nullptr);
  }
};

// Every way a message can end without its addressee freeing it: unknown task
// slots and segments, a task without handler, a kit task, and what is left
// queued (directly or across threads) when the scheduler is torn down.
TEST_F(DropTest, DroppedAndForeignMessagesAreFreedWhole) {
  Start();
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  int sent = 0;
  for (uint16_t q : {uint16_t(0x0100), uint16_t(0x07FF), uint16_t(0x0800), uint16_t(0x1FFF)}) {
    OvkSchedMessagePut(q, 0x0520, NewTextMsg());
    sent++;
  }
  EXPECT_EQ(sent, g_wholeFrees.load());  // dropped on the caller's thread
  OvkSchedMessagePut(qA, 0x0520, NewTextMsg());
  OvkSchedMessagePut(qB, 0x0520, NewTextMsg());
  sent += 2;
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  EXPECT_EQ(sent, g_wholeFrees.load());
  runner_->stop();
  // After the stop: one left in a task's queue, one in the cross queue.
  OvkSchedMessagePut(qA, 0x0520, NewTextMsg());
  OvkSchedMessagePut(qB, 0x0520, NewTextMsg());
  sent += 2;
  OvkSchedDeinit();
  EXPECT_EQ(sent, g_wholeFrees.load());
}

TEST_F(DropTest, WithoutAnInstalledFreeTheKitFreesItsOwnLayouts) {
  OvkSchedMessageFreeSet(nullptr);
  auto* m = static_cast<TestMsg*>(OvkMemAlloc(sizeof(TestMsg)));
  m->type = 1;
  OvkSchedMessagePut(0x0100, 7, m);  // freed as a bare record, no leak
  EXPECT_EQ(0, g_wholeFrees.load());
}

}  // namespace
