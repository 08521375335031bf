/*
 * Runs the omra_osal thread, mutex, event, condition and sleep calls on real threads and checks
 * their answers, the log lines they leave and what happens to the handles. Most tests follow one
 * pattern: start a thread, wait for proof that it has reached the call under test, act on it from
 * the test's thread, then collect its result within a time limit. That proof comes from atomic
 * flags polled through eventually, from the virtual clock's count of sleepers, or from taking the
 * mutex that a wait gave up. Where a virtual clock exists, time passes only when the test advances
 * it, so deadlines can be checked to the millisecond. State shared with a thread usually lives on
 * the test's stack, so the thread must have ended before that state goes out of scope.
 */
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <omra_osal.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <vector>
#include <sched.h>

#include "osal_test_util.h"

using osaltest::eventually;
using osaltest::join_within;

namespace {

// ------------------------------------------------------------- cancellation

enum class WaitKind { Sleep, CondWait, CondTimedWait, EventForever, EventTimed };

// Shared by a test and the thread running wait_body. started is set just before the blocking call,
// so it shows that the wait is near, not that it has begun. returned is set only after a wait came
// back normally, so false after the join means the thread was ended inside its wait.
struct Waiter {
  WaitKind kind;
  OMRA_MutexHandle mutex = nullptr;
  OMRA_CondHandle cond = nullptr;
  OMRA_EventHandle event = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
};

void* wait_body(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  switch (w->kind) {
    case WaitKind::Sleep:
      w->started = true;
      // One hour, far beyond the 5000 ms allowed for the join, so a wait that simply runs out
      // cannot pass for a cancelled one.
      omra_osal_thread_msleep(3600ULL * 1000);
      break;
    case WaitKind::CondWait:
    case WaitKind::CondTimedWait:
      omra_osal_mutex_lock(w->mutex);
      // Set with the mutex held. A test that sees it and then gets the mutex knows that the
      // condition wait has released it.
      w->started = true;
      // The loop has no exit: a wake-up of any kind goes back to waiting, and only ending the
      // thread stops it. That is why this case needs no break and never reaches the store to
      // returned.
      for (;;) {  // nobody signals
        if (w->kind == WaitKind::CondWait)
          omra_osal_thread_condition_wait(w->cond, w->mutex);
        else
          omra_osal_thread_condition_timedwait(w->cond, w->mutex, 3600ULL * 1000);
      }
    case WaitKind::EventForever:
      w->started = true;
      omra_osal_event_waitset(w->event, OMRA_WAIT_FOREVER);
      break;
    case WaitKind::EventTimed:
      w->started = true;
      omra_osal_event_waitset(w->event, 3600u * 1000);
      break;
  }
  w->returned = true;
  return nullptr;
}

struct CancelCase {
  const char* name;
  WaitKind kind;
  bool virtual_clock;
};

// Each case gets fresh objects, a thread blocked for an hour or for ever, and one cancel. The
// checks after the join show that the thread ended inside its wait and left the mutex and event
// usable.
TEST(OsalThreadCancel, BlockedThreadEndsAndReleasesItsMutex) {
  const CancelCase cases[] = {
      {"msleep real clock", WaitKind::Sleep, false},
      {"msleep virtual clock", WaitKind::Sleep, true},
      {"condition wait", WaitKind::CondWait, false},
      {"condition timed wait real clock", WaitKind::CondTimedWait, false},
      {"condition timed wait virtual clock", WaitKind::CondTimedWait, true},
      {"event wait forever", WaitKind::EventForever, false},
      {"event timed wait real clock", WaitKind::EventTimed, false},
      {"event timed wait virtual clock", WaitKind::EventTimed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<hu::VirtualClock> clock;
    // Created before the thread, so that its wait starts under virtual time. Nothing advances this
    // clock, so the timed waits cannot expire.
    if (c.virtual_clock) clock = std::make_unique<hu::VirtualClock>();
    Waiter w;
    w.kind = c.kind;
    ASSERT_EQ(omra_osal_mutex_create(&w.mutex), 0u);
    ASSERT_EQ(omra_osal_thread_condition_create(&w.cond), 0u);
    ASSERT_EQ(omra_osal_event_create(&w.event), 0u);
    OMRA_ThreadHandle t;
    ASSERT_EQ(omra_osal_thread_create(&t, wait_body, &w, 0), 0u);
    ASSERT_TRUE(eventually([&] { return w.started.load(); }));
    if (c.virtual_clock) {
      // The wait counts as a sleeper once it has begun, which is stronger proof than started
      // alone.
      EXPECT_TRUE(clock->wait_sleepers(1));
    } else if (c.kind == WaitKind::CondWait || c.kind == WaitKind::CondTimedWait) {
      // The waiter gave its mutex up: it is inside the wait.
      ASSERT_EQ(omra_osal_mutex_lock(w.mutex), 0u);
      ASSERT_EQ(omra_osal_mutex_unlock(w.mutex), 0u);
    }
    // For the real-clock sleep and event cases only started is known here, so the cancel may
    // arrive just before the wait is entered. The expected result is the same.
    EXPECT_EQ(omra_osal_thread_cancel(t), 0u);
    ASSERT_TRUE(join_within(t, 5000)) << "cancelled thread did not end";
    EXPECT_FALSE(w.returned.load());
    // A cancelled condition wait takes its mutex back before the thread ends, and wait_body has no
    // clean-up of its own. A 0 here therefore shows that the wait call itself released the mutex
    // on the way out.
    EXPECT_EQ(omra_osal_mutex_try_lock(w.mutex), 0u);
    EXPECT_EQ(omra_osal_mutex_unlock(w.mutex), 0u);
    // The event still works after its waiter was cancelled.
    EXPECT_EQ(omra_osal_event_set(w.event), 0u);
    // The set above left one signal pending, so this endless wait returns at once. It would hang
    // if the cancelled waiter had left the event locked or had taken the signal.
    EXPECT_EQ(omra_osal_event_waitset(w.event, OMRA_WAIT_FOREVER), 0u);
    EXPECT_EQ(omra_osal_event_destroy(&w.event), 0u);
    EXPECT_EQ(omra_osal_thread_condition_destroy(&w.cond), 0u);
    EXPECT_EQ(omra_osal_mutex_destroy(&w.mutex), 0u);
  }
}

void* quick(void*) { return nullptr; }

TEST(OsalThreadCancel, CancelOfEndedThreadIsZeroAndKillEndsOnlyTheTarget) {
  OMRA_ThreadHandle t;
  ASSERT_EQ(omra_osal_thread_create(&t, quick, nullptr, 0), 0u);
  // Gives the thread time to end but does not guarantee it. The handle stays valid either way,
  // because the thread has not been joined yet.
  usleep(2000);
  EXPECT_EQ(omra_osal_thread_cancel(t), 0u);  // may have ended already
  EXPECT_EQ(omra_osal_thread_join(t), 0u);

  Waiter w;
  w.kind = WaitKind::Sleep;
  ASSERT_EQ(omra_osal_thread_create(&t, wait_body, &w, 0), 0u);
  ASSERT_TRUE(eventually([&] { return w.started.load(); }));
  EXPECT_EQ(omra_osal_thread_kill(t), 0u);
  ASSERT_TRUE(join_within(t, 5000));
  EXPECT_FALSE(w.returned.load());  // and this process is still here
}

// arg must point to at least 16 bytes, the Linux limit for a thread name with its terminator.
void* read_name(void* arg) {
  pthread_getname_np(pthread_self(), static_cast<char*>(arg), 16);
  return nullptr;
}

TEST(OsalThread, NameIsNotAppliedAndUnsupportedCallsSaySo) {
  char name[16] = "";
  OMRA_ThreadHandle t;
  ASSERT_EQ(omra_osal_thread_create_with_name(&t, read_name, name, 0, "THREAD_TEST"), 0u);
  ASSERT_EQ(omra_osal_thread_join(t), 0u);
  // The name has 11 characters and would fit in the 15 available, so a difference cannot come from
  // the name being too long or cut short.
  EXPECT_STRNE(name, "THREAD_TEST");
  EXPECT_EQ(omra_osal_thread_set_affinity(pthread_self(), 1), OMRA_NOT_SUPPORTED);
  EXPECT_EQ(omra_osal_thread_setcancelstate(0, nullptr), OMRA_NOT_SUPPORTED);
  EXPECT_EQ(omra_osal_thread_setcanceltype(0, nullptr), OMRA_NOT_SUPPORTED);
}

// Keeps a thread alive until the flag is set, so that its scheduling can be changed and read back
// meanwhile. The flag must outlive the thread.
void* park(void* arg) {
  auto* go = static_cast<std::atomic<bool>*>(arg);
  while (!go->load()) usleep(500);
  return nullptr;
}

TEST(OsalThread, RealTimePriority) {
  hu::LogCapture cap;
  EXPECT_EQ(omra_osal_thread_set_real_time_priority(pthread_self(), 0, 2), OMRA_INVALID_PARAM);
  EXPECT_TRUE(cap.contains("Invalid thread priority 0", "OSAL_THREAD"));
  // 0 and 3 lie just outside the policies 1 and 2 that the call takes, and -1 checks a negative
  // number. The priority 10 is valid, so the policy alone causes the refusal.
  for (int policy : {0, 3, -1}) {
    EXPECT_EQ(omra_osal_thread_set_real_time_priority(pthread_self(), 10, policy), OMRA_INVALID_PARAM);
    EXPECT_TRUE(cap.contains("Invalid thread policy " + std::to_string(policy), "OSAL_THREAD"));
  }
  std::atomic<bool> go{false};
  OMRA_ThreadHandle t;
  ASSERT_EQ(omra_osal_thread_create(&t, park, &go, 0), 0u);
  OMRA_Status st = omra_osal_thread_set_real_time_priority(t, 10, 2);
  // Starts at a value that is no policy, so a failed read cannot look like SCHED_FIFO. The read
  // must come before go is set, while the thread still exists.
  int policy = -1;
  struct sched_param sp = {};
  pthread_getschedparam(t, &policy, &sp);
  // The thread is released and joined before any check that can leave the test, since it polls go
  // on this stack.
  go = true;
  omra_osal_thread_join(t);
  // Real-time scheduling needs a privilege that the test process may lack. The refusal must then
  // be OMRA_FAILURE with a log line, and the rest is skipped because no policy was applied.
  if (st != 0) {
    EXPECT_EQ(st, OMRA_FAILURE);
    EXPECT_TRUE(cap.contains("Set sched_param failed. errno", "OSAL_THREAD"));
    GTEST_SKIP() << "no right to real-time scheduling here";
  }
  // Policy numbers here are the interface's own: the 2 passed above arrives as SCHED_FIFO, which
  // is 1 on Linux.
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(sp.sched_priority, 10);
}

// ------------------------------------------------------------------ mutexes

TEST(OsalMutex, TryLockHeldElsewhereAndDestroy) {
  hu::LogCapture cap;
  OMRA_MutexHandle m = nullptr;
  ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
  std::atomic<bool> locked{false}, release{false};
  // A second thread holds the mutex, so the try-lock below meets a lock owned by someone else and
  // not by the caller.
  std::thread holder([&] {
    omra_osal_mutex_lock(m);
    locked = true;
    while (!release) usleep(200);
    omra_osal_mutex_unlock(m);
  });
  ASSERT_TRUE(eventually([&] { return locked.load(); }));
  EXPECT_EQ(omra_osal_mutex_try_lock(m), OMRA_MUTEX_ALREADY_LOCKED);
  // Error 16 is EBUSY on Linux.
  EXPECT_TRUE(cap.contains("Mutex already locked! Error=16", "OSAL_THREAD"));
  release = true;
  holder.join();
  EXPECT_EQ(omra_osal_mutex_try_lock(m), 0u);
  EXPECT_EQ(omra_osal_mutex_unlock(m), 0u);

  EXPECT_EQ(omra_osal_mutex_lock(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_mutex_unlock(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_mutex_try_lock(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);
  EXPECT_EQ(m, nullptr);                      // the handle is cleared
  EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);  // so a second destroy is harmless
}

// ------------------------------------------------------------------- events

class OsalEvent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(omra_osal_event_create(&ev), 0u); }
  // Runs after each event test, so each also checks that the event can still be destroyed after
  // what was done to it, and that its handle is cleared.
  void TearDown() override {
    EXPECT_EQ(omra_osal_event_destroy(&ev), 0u);
    EXPECT_EQ(ev, nullptr);
  }
  OMRA_EventHandle ev = nullptr;
};

TEST_F(OsalEvent, PendingSignalsAreCountedOrFlagged) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(omra_osal_event_set(ev), 0u);
  // Each plain wait takes one signal, so three sets allow three waits without blocking. A fourth
  // would block for ever, which is why the count is read directly instead.
  for (int i = 0; i < 3; i++) EXPECT_EQ(omra_osal_event_waitset(ev, OMRA_WAIT_FOREVER), 0u);
  EXPECT_EQ(ev->uiCount, 0u);

  for (int i = 0; i < 3; i++) ASSERT_EQ(omra_osal_event_set(ev), 0u);
  EXPECT_EQ(omra_osal_event_waitset_with_flag(ev, OMRA_WAIT_FOREVER, 1), 0u);
  EXPECT_EQ(ev->uiCount, 0u);  // one flagged wait takes all three

  // With flag 1 a set marks the event as signalled instead of adding to it: three sets leave a
  // count of 1. The set with flag 0 that follows adds one, giving 2.
  for (int i = 0; i < 3; i++) ASSERT_EQ(omra_osal_event_set_with_flag(ev, 1), 0u);
  EXPECT_EQ(ev->uiCount, 1u);
  ASSERT_EQ(omra_osal_event_set_with_flag(ev, 0), 0u);
  EXPECT_EQ(ev->uiCount, 2u);
  EXPECT_EQ(omra_osal_event_clear(ev), 0u);
  EXPECT_EQ(ev->uiCount, 0u);

  EXPECT_EQ(omra_osal_event_set(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_event_waitset_with_flag(nullptr, 1000, 0), OMRA_INVALID_PARAM);
  OMRA_EventHandle none = nullptr;
  // Destroying a null event handle is refused, whereas mutex destroy answers 0 for a handle that
  // is already cleared.
  EXPECT_EQ(omra_osal_event_destroy(&none), OMRA_INVALID_PARAM);
}

// 500 and 999 ms both contain zero whole seconds. Such a time-out is refused without waiting, with
// or without the flag, and each refusal logs one line, hence the two matches.
TEST_F(OsalEvent, SubSecondTimeoutIsRefusedAtOnce) {
  hu::LogCapture cap;
  hu::VirtualClock clock;  // nothing advances it: a wait would hang the test
  EXPECT_EQ(omra_osal_event_waitset(ev, 500), OMRA_FAILURE);
  EXPECT_EQ(omra_osal_event_waitset_with_flag(ev, 999, 1), OMRA_FAILURE);
  EXPECT_EQ(cap.find("Inside timed wait - NOT HANDLED!!!!!!! \n", "OSAL_THREAD").size(), 2u);
}

// A time-out of 1500 ms counts as 1 second: the wait is still running at 999 ms and has timed out
// at 1000 ms.
TEST_F(OsalEvent, TimedWaitUsesWholeSecondsOfTheClock) {
  hu::LogCapture cap;
  // Raised for the time-out message checked below and set to 2 afterwards, because this global
  // would otherwise carry over into later tests.
  g_uiMxEnabledLogLevel = 3;
  hu::VirtualClock clock;
  auto r = std::async(std::launch::async, [&] { return omra_osal_event_waitset(ev, 1500); });
  // The clock may be advanced only once the wait has fixed its deadline. Advancing earlier would
  // put the deadline 1000 ms after the new time, and the steps below would not reach it.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(999);
  // The 30 ms are real time: long enough for a wait that ended too early to show itself, and a
  // small cost when it is rightly still blocked.
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  clock.advance_ms(1);  // the half second is dropped
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), OMRA_EVENT_TIMEOUT);
  EXPECT_TRUE(cap.contains("Time out happened.\n", "OSAL_THREAD"));
  g_uiMxEnabledLogLevel = 2;

  // A set during the wait ends it with 0.
  auto s = std::async(std::launch::async, [&] { return omra_osal_event_waitset_with_flag(ev, 2000, 0); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  // The clock stands still from here on, so the 2000 ms cannot run out and the answer 0 must come
  // from this set.
  ASSERT_EQ(omra_osal_event_set(ev), 0u);
  ASSERT_EQ(s.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(s.get(), 0u);
}

TEST_F(OsalEvent, OnlyAConsumedSignalEndsAWait) {
  // A wake-up without a pending signal waits on.
  auto r = std::async(std::launch::async, [&] { return omra_osal_event_waitset(ev, OMRA_WAIT_FOREVER); });
  // Lets the waiter get inside, most likely. If it is late, the broadcast reaches nobody and the
  // wait must still be running at the next check.
  usleep(5000);
  // Uses the event's own mutex and condition to wake the waiter without raising uiCount, as a
  // spurious wake-up would.
  pthread_mutex_lock(&ev->sMutex);
  pthread_cond_broadcast(&ev->sCond);
  pthread_mutex_unlock(&ev->sMutex);
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  ASSERT_EQ(omra_osal_event_set(ev), 0u);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), 0u);

  // A signal that is pending when the deadline passes is taken, not lost.
  hu::VirtualClock clock;
  auto t = std::async(std::launch::async, [&] { return omra_osal_event_waitset(ev, 1000); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  // Holding the event's mutex stops the waiter from looking at the count between the two steps.
  // The deadline passes and the signal appears as one change, so the waiter finds both when it
  // gets the mutex back.
  pthread_mutex_lock(&ev->sMutex);
  clock.advance_ms(1000);
  ev->uiCount = 1;
  pthread_mutex_unlock(&ev->sMutex);
  ASSERT_EQ(t.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(t.get(), 0u);
  // The count went from 1 to 0, so the wait took the signal and did not just report success.
  EXPECT_EQ(ev->uiCount, 0u);
}

// --------------------------------------------------------------- conditions

TEST(OsalCondition, TimedWaitTimesOutOnTheClockAndWakesOnSignal) {
  OMRA_MutexHandle m = nullptr;
  OMRA_CondHandle c = nullptr;
  ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
  ASSERT_EQ(omra_osal_thread_condition_create(&c), 0u);
  hu::VirtualClock clock;
  // Starts a timed wait on its own thread, which locks, waits and unlocks by itself because the
  // mutex belongs to the thread that locked it. ms is captured by value since the parameter is
  // gone once this lambda returns, while m and c outlive the futures.
  auto timed_wait = [&](uint64_t ms) {
    return std::async(std::launch::async, [&, ms] {
      omra_osal_mutex_lock(m);
      OMRA_Status st = omra_osal_thread_condition_timedwait(c, m, ms);
      omra_osal_mutex_unlock(m);
      return st;
    });
  };
  // Condition waits keep the milliseconds that event waits drop: still blocked after 1998 ms,
  // timed out after one more.
  auto r = timed_wait(1999);
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(1998);
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), OMRA_COND_TIMEOUT);

  for (bool broadcast : {false, true}) {
    auto s = timed_wait(5000);
    ASSERT_TRUE(clock.wait_sleepers(1));
    // Getting the mutex shows that the wait has released it, so the signal cannot be sent too
    // early and be lost. The clock does not move, so the 5000 ms deadline cannot end the wait.
    omra_osal_mutex_lock(m);
    EXPECT_EQ(broadcast ? omra_osal_thread_condition_broadcast(c) : omra_osal_thread_condition_signal(c), 0u);
    omra_osal_mutex_unlock(m);
    ASSERT_EQ(s.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(s.get(), 0u);
  }

  EXPECT_EQ(omra_osal_thread_condition_wait(nullptr, m), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_thread_condition_timedwait(c, nullptr, 1), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_thread_condition_signal(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_thread_condition_broadcast(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_thread_condition_create(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_thread_condition_destroy(&c), 0u);
  EXPECT_EQ(c, nullptr);
  // A cleared condition handle is refused, like an event's and unlike a mutex's.
  EXPECT_EQ(omra_osal_thread_condition_destroy(&c), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);
}

// ------------------------------------------- destroy against waits in progress

// Destroying an event or a condition while threads wait on it: each wait
// wakes and answers 0x9001, and the memory goes only once the last has
// left (the sanitizer sees no use after the free).
TEST(OsalDestroyWhileWaiting, WaitsWakeWithTheErrorAnswer) {
  enum class Kind { EventForever, EventTimed, EventFlag, CondWait, CondTimedWait };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"event, no time-out", Kind::EventForever},
      {"event, timed", Kind::EventTimed},
      {"event with flag", Kind::EventFlag},
      {"condition", Kind::CondWait},
      {"condition, timed", Kind::CondTimedWait},
  };
  // More than one waiter, so that a destroy which wakes a single thread would leave the others
  // blocked and fail the test.
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool event = c.kind == Kind::EventForever || c.kind == Kind::EventTimed || c.kind == Kind::EventFlag;
    OMRA_EventHandle ev = nullptr;
    OMRA_MutexHandle m = nullptr;
    OMRA_CondHandle cond = nullptr;
    if (event) {
      ASSERT_EQ(omra_osal_event_create(&ev), 0u);
    } else {
      ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
      ASSERT_EQ(omra_osal_thread_condition_create(&cond), 0u);
    }
    // Raised by the condition waiters only. The event waiters are counted through the event's own
    // uiCalls.
    std::atomic<int> started{0};
    std::vector<std::future<OMRA_Status>> waits;
    for (int i = 0; i < kWaiters; i++) {
      waits.push_back(std::async(std::launch::async, [&] {
        switch (c.kind) {
          case Kind::EventForever:
            return omra_osal_event_waitset(ev, OMRA_WAIT_FOREVER);
          case Kind::EventTimed:
            return omra_osal_event_waitset(ev, 3600u * 1000);
          case Kind::EventFlag:
            return omra_osal_event_waitset_with_flag(ev, OMRA_WAIT_FOREVER, 1);
          default: {
            omra_osal_mutex_lock(m);
            started++;
            const OMRA_Status st = c.kind == Kind::CondWait ? omra_osal_thread_condition_wait(cond, m)
                                                            : omra_osal_thread_condition_timedwait(cond, m, 3600u * 1000);
            omra_osal_mutex_unlock(m);
            return st;
          }
        }
      }));
    }
    if (event) {
      // All inside: they sleep in the event (its mutex is free).
      ASSERT_TRUE(eventually([&] {
        pthread_mutex_lock(&ev->sMutex);
        const bool all = ev->uiCalls == kWaiters;
        pthread_mutex_unlock(&ev->sMutex);
        return all;
      }));
      EXPECT_EQ(omra_osal_event_destroy(&ev), 0u);
      EXPECT_EQ(ev, nullptr);
    } else {
      // Once they have all taken the mutex, holding it means they sleep.
      ASSERT_TRUE(eventually([&] { return started.load() == kWaiters; }));
      omra_osal_mutex_lock(m);
      // This must return while m is held. The woken waits need m to get out, so a destroy that
      // waited for them to leave would never finish here.
      EXPECT_EQ(omra_osal_thread_condition_destroy(&cond), 0u);
      EXPECT_EQ(cond, nullptr);
      omra_osal_mutex_unlock(m);
    }
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(w.get(), OMRA_FAILURE);
    }
    // m is created for the condition cases only. It may go only after all the waits are collected,
    // since each of them still unlocks it on the way out.
    if (m != nullptr) {
      EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);
    }
  }
}

// A mutex destroyed while in use (held, waited for, held across a
// condition wait): destroy answers 0x9001 and keeps it whole; the holder's
// unlock works, the waiter gets it, and a destroy once it is free succeeds.
// A third thread try-locking during the destroy gets a normal answer or the
// refusal.
TEST(OsalMutex, DestroyWhileInUseAnswersTheErrorAndKeepsTheMutex) {
  enum class Use { Held, HeldAndWaitedFor, HeldAcrossConditionWait };
  struct Case {
    const char* name;
    Use use;
  } cases[] = {
      {"held", Use::Held},
      {"held and waited for", Use::HeldAndWaitedFor},
      {"held across a condition wait", Use::HeldAcrossConditionWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture cap;
    OMRA_MutexHandle m = nullptr;
    OMRA_CondHandle cond = nullptr;
    ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
    ASSERT_EQ(omra_osal_thread_condition_create(&cond), 0u);
    std::atomic<bool> locked{false}, release{false};
    std::atomic<pid_t> waiter_tid{0};
    // Answers -1 if the lock fails, otherwise the status of the call that failed or of the final
    // unlock, so 0 means that the whole sequence worked.
    auto holder = std::async(std::launch::async, [&] {
      if (omra_osal_mutex_lock(m) != 0) return -1;
      locked = true;
      if (c.use == Use::HeldAcrossConditionWait) {
        // The wait gives the mutex up while it sleeps, so in this case the mutex is in use without
        // being locked.
        const OMRA_Status st = omra_osal_thread_condition_wait(cond, m);
        if (st != 0) return (int)st;
      } else {
        while (!release) usleep(200);
      }
      return (int)omra_osal_mutex_unlock(m);
    });
    ASSERT_TRUE(eventually([&] { return locked.load(); }));
    std::future<int> waiter;
    if (c.use == Use::HeldAndWaitedFor) {
      waiter = std::async(std::launch::async, [&] {
        waiter_tid = osaltest::self_tid();
        if (omra_osal_mutex_lock(m) != 0) return -1;
        return (int)omra_osal_mutex_unlock(m);
      });
      // Without a second thread really blocked in its lock, this case would test the same as the
      // plain held one.
      ASSERT_TRUE(osaltest::blocked_in_call(waiter_tid));
    }
    if (c.use == Use::HeldAcrossConditionWait) {
      // It sleeps once the mutex is free to take.
      ASSERT_TRUE(eventually([&] {
        if (omra_osal_mutex_try_lock(m) != 0) return false;
        omra_osal_mutex_unlock(m);
        return true;
      }));
    }
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    auto third = std::async(std::launch::async, [&] {
      while (!done) {
        const OMRA_Status st = omra_osal_mutex_try_lock(m);
        if (st == 0) {
          omra_osal_mutex_unlock(m);
        } else if (st != OMRA_MUTEX_ALREADY_LOCKED && st != OMRA_FAILURE) {
          odd++;
        }
      }
    });
    // A copy is passed so that the destroy works on this variable, while the other threads go on
    // reading m.
    OMRA_MutexHandle handle = m;
    EXPECT_EQ(omra_osal_mutex_destroy(&handle), OMRA_FAILURE);
    EXPECT_EQ(handle, m);  // kept
    EXPECT_TRUE(cap.contains("Mutex destroy failed. Error=16", "OSAL_THREAD"));
    done = true;
    // The try-locking thread must be gone before the mutex is really destroyed at the end of the
    // case.
    third.get();
    EXPECT_EQ(odd.load(), 0);
    release = true;
    // This holder does not look at release; a signal is what gets it out of its wait, after which
    // it unlocks the mutex.
    if (c.use == Use::HeldAcrossConditionWait) {
      omra_osal_mutex_lock(m);
      EXPECT_EQ(omra_osal_thread_condition_signal(cond), 0u);
      omra_osal_mutex_unlock(m);
    }
    ASSERT_EQ(holder.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(holder.get(), 0);
    if (waiter.valid()) {
      ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(waiter.get(), 0);
    }
    EXPECT_EQ(omra_osal_thread_condition_destroy(&cond), 0u);
    EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);
    EXPECT_EQ(m, nullptr);
  }
}

// The destroy at varied moments around a holder's unlock: it answers 0x9001
// while the mutex is still in use and 0 once it is free, never freeing it
// under the unlock.
TEST(OsalMutex, DestroyAtVariedMomentsAroundTheUnlock) {
  for (int round = 0; round < 200; round++) {
    OMRA_MutexHandle m = nullptr;
    ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
    std::atomic<bool> locked{false}, go{false};
    // The holder keeps its own copy of the handle, because a successful destroy clears m while the
    // holder may still be returning from its unlock.
    auto holder = std::async(std::launch::async, [&, h = m] {
      omra_osal_mutex_lock(h);
      locked = true;
      // Spins without sleeping, so the unlock follows go closely and the delay below decides which
      // side comes first.
      while (!go) {
      }
      return omra_osal_mutex_unlock(h);
    });
    ASSERT_TRUE(eventually([&] { return locked.load(); }));
    go = true;
    // The delay argument runs from 0 to 950 in steps of 50, and the 200 rounds use each value ten
    // times.
    osaltest::spin((round % 20) * 50);
    OMRA_Status st = omra_osal_mutex_destroy(&m);
    ASSERT_EQ(holder.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(holder.get(), 0u);
    // A refused destroy leaves the handle in place. The holder has finished by now, so the second
    // attempt has to succeed.
    if (st != 0) {
      EXPECT_EQ(st, OMRA_FAILURE);
      ASSERT_NE(m, nullptr);
      st = omra_osal_mutex_destroy(&m);
    }
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(m, nullptr);
  }
}

// A mutex is free for its destroy once it is unlocked, also while the
// thread that let it go is still returning from its unlock: the waiter it
// handed the mutex to takes it, lets go and destroys it, and that destroy
// succeeds every time (a session's take-down relies on it: the last caller
// of the session may still be inside its unlock).
TEST(OsalMutex, DestroyRightAfterAHandOverSucceeds) {
  int failed = 0;
  for (int round = 0; round < 2000; round++) {
    OMRA_MutexHandle m = nullptr;
    ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
    ASSERT_EQ(omra_osal_mutex_lock(m), 0u);
    std::atomic<bool> waiting{false};
    // Locks through a copy but destroys through m itself, so the test sees the handle cleared.
    // That is in order because the test's thread has already read m for its unlock before this
    // thread can get the mutex.
    auto last = std::async(std::launch::async, [&, h = m] {
      waiting = true;
      if (omra_osal_mutex_lock(h) != 0) return OMRA_FAILURE;
      omra_osal_mutex_unlock(h);
      return omra_osal_mutex_destroy(&m);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // waiting is set before the lock call, so the waiter may not be blocked yet. Delay arguments
    // from 0 to 180 vary how far it has come when the mutex is let go.
    osaltest::spin((round % 10) * 20);
    EXPECT_EQ(omra_osal_mutex_unlock(m), 0u);
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (last.get() != 0) failed++;
    // A refused destroy keeps the handle, so the mutex is freed here before the next round.
    if (m != nullptr) {
      omra_osal_mutex_destroy(&m);
    }
  }
  EXPECT_EQ(failed, 0);
}

// A thread's handle is gone once it is joined: a second join, a join
// beside one in progress or of a detached thread, and calls after the join
// are refused instead of reaching a thread that is no more.
TEST(OsalThread, HandleOfAJoinedOrDetachedThreadIsRefused) {
  hu::LogCapture cap;
  struct Body {
    std::atomic<bool> release{false};
  };
  // Captures nothing, so it converts to the plain function pointer that a thread body needs. Its
  // state comes in through arg.
  auto body = [](void* arg) -> void* {
    auto* b = static_cast<Body*>(arg);
    while (!b->release) usleep(200);
    return nullptr;
  };
  {
    SCOPED_TRACE("joined twice, then cancelled, killed and given a priority");
    Body b;
    OMRA_ThreadHandle t;
    ASSERT_EQ(omra_osal_thread_create(&t, body, &b, 0), 0u);
    b.release = true;
    EXPECT_EQ(omra_osal_thread_join(t), 0u);
    // Drops earlier log lines, so that the checks below match only what the later calls write.
    cap.clear();
    EXPECT_EQ(omra_osal_thread_join(t), OMRA_FAILURE);
    // 3 is ESRCH on Linux: there is no such thread any more.
    EXPECT_TRUE(cap.contains("Thread join failed. iRet=3", "OSAL_THREAD"));
    EXPECT_EQ(omra_osal_thread_cancel(t), 0u);  // always 0; nothing is sent
    EXPECT_FALSE(cap.contains(" thread canceled", "OSAL_THREAD"));
    EXPECT_EQ(omra_osal_thread_kill(t), OMRA_FAILURE);
    EXPECT_EQ(omra_osal_thread_set_real_time_priority(t, 10, 2), OMRA_FAILURE);
    EXPECT_EQ(omra_osal_thread_detach(t), OMRA_FAILURE);
  }
  {
    SCOPED_TRACE("two joins at once");
    Body b;
    OMRA_ThreadHandle t;
    ASSERT_EQ(omra_osal_thread_create(&t, body, &b, 0), 0u);
    std::atomic<pid_t> tid{0};
    auto first = std::async(std::launch::async, [&] {
      tid = osaltest::self_tid();
      return omra_osal_thread_join(t);
    });
    // The first join has to be blocked before the second starts, or either of the two could be the
    // one refused. The 22 logged for the second is EINVAL on Linux.
    ASSERT_TRUE(osaltest::blocked_in_call(tid));
    cap.clear();
    EXPECT_EQ(omra_osal_thread_join(t), OMRA_FAILURE);
    EXPECT_TRUE(cap.contains("Thread join failed. iRet=22", "OSAL_THREAD"));
    b.release = true;
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0u);
  }
  {
    SCOPED_TRACE("detached, then joined");
    static Body b;  // the detached thread may outlive this block
    // Being static, b keeps its value if the test is run again in the same process, so the flag is
    // reset before the thread starts.
    b.release = false;
    OMRA_ThreadHandle t;
    ASSERT_EQ(omra_osal_thread_create(&t, body, &b, 0), 0u);
    EXPECT_EQ(omra_osal_thread_detach(t), 0u);
    EXPECT_EQ(omra_osal_thread_detach(t), OMRA_FAILURE);
    cap.clear();
    // Still running (an ended detached thread's handle is gone: ESRCH).
    EXPECT_EQ(omra_osal_thread_join(t), OMRA_FAILURE);
    EXPECT_TRUE(cap.contains("Thread join failed. iRet=22", "OSAL_THREAD"));
    b.release = true;
  }
  {
    SCOPED_TRACE("a call beside the join");
    Body b;
    OMRA_ThreadHandle t;
    ASSERT_EQ(omra_osal_thread_create(&t, body, &b, 0), 0u);
    std::atomic<bool> joined{false};
    std::atomic<int> odd{0};
    // Keeps calling before, during and after the join. Success is possible while the thread
    // exists, and OMRA_FAILURE covers both a missing privilege and a handle that is gone; other
    // answers count as odd.
    auto third = std::async(std::launch::async, [&] {
      while (!joined) {
        const OMRA_Status st = omra_osal_thread_set_real_time_priority(t, 1, 1);
        if (st != 0 && st != OMRA_FAILURE) odd++;
      }
    });
    b.release = true;
    EXPECT_EQ(omra_osal_thread_join(t), 0u);
    joined = true;
    third.get();
    EXPECT_EQ(odd.load(), 0);
  }
}

// A condition destroyed by a thread that does not hold the waiters' mutex,
// just as the waits begin: every wait wakes and answers 0x9001, also one
// that had not yet slept when destroy woke the others.
TEST(OsalCondition, DestroyAsTheWaitsBeginWakesEveryOne) {
  constexpr int kWaiters = 3;
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    OMRA_MutexHandle m = nullptr;
    OMRA_CondHandle cond = nullptr;
    ASSERT_EQ(omra_osal_mutex_create(&m), 0u);
    ASSERT_EQ(omra_osal_thread_condition_create(&cond), 0u);
    std::atomic<int> entering{0};
    std::vector<std::future<OMRA_Status>> waits;
    for (int i = 0; i < kWaiters; i++) {
      waits.push_back(std::async(std::launch::async, [&] {
        omra_osal_mutex_lock(m);
        // Raised with the mutex held. A count of 3 therefore means that the first two threads have
        // already given the mutex up by waiting.
        entering++;
        // Odd rounds use the plain wait and even ones the timed wait.
        const OMRA_Status st = round % 2 ? omra_osal_thread_condition_wait(cond, m)
                                         : omra_osal_thread_condition_timedwait(cond, m, 3600u * 1000);
        omra_osal_mutex_unlock(m);
        return st;
      }));
    }
    // The destroy as soon as the last wait begins, at a varied point. (The
    // last to begin holds the mutex until its wait has started, so the
    // waits woken before cannot leave and free the condition under it.)
    ASSERT_TRUE(eventually([&] { return entering.load() == kWaiters; }));
    // Delay arguments run from 0 to 120. Since 7 is odd, each of them meets both kinds of wait
    // over the rounds.
    osaltest::spin((round % 7) * 20);
    // The waiters read cond by reference, and the last may not have done so yet. Destroying
    // through a copy keeps cond from being cleared before that wait has picked it up.
    OMRA_CondHandle handle = cond;
    EXPECT_EQ(omra_osal_thread_condition_destroy(&handle), 0u);
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a wait was not woken";
      EXPECT_EQ(w.get(), OMRA_FAILURE);
    }
    EXPECT_EQ(omra_osal_mutex_destroy(&m), 0u);
  }
}

// A 1500 ms sleep is still running after 1499 ms of virtual time and ends with the next one. The
// call in seconds ends at 2000 ms for an argument of 2.
TEST(OsalSleep, SleepsFollowTheVirtualClock) {
  hu::VirtualClock clock;
  auto r = std::async(std::launch::async, [] { return omra_osal_thread_msleep(1500); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(1499);
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), 0u);

  auto s = std::async(std::launch::async, [] { return omra_osal_thread_sleep(2); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(2000);
  ASSERT_EQ(s.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(s.get(), 0u);
}

}  // namespace
