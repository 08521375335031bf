#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <omra_osal.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "osal_test_util.h"

namespace {

constexpr uint32_t kTick = 10;
constexpr int32_t kProbeMs = 100000;

// A framework at a 10 ms tick on the virtual clock. A long probe timer in
// the last slot shows when the timer thread has finished a pass.
class OsalTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(omra_osal_timer_framework_init(kTick, &fmw), 0u);
    OMRA_TimerHandle fill[OMRA_MAX_TIMERS - 1];
    for (auto& f : fill) ASSERT_EQ(omra_osal_timer_create(fmw, 0, 0, 10, 0, noop, nullptr, &f), 0u);
    ASSERT_EQ(omra_osal_timer_create(fmw, 0, 0, kProbeMs, 0, noop, nullptr, &probe), 0u);
    ASSERT_EQ(probe, &fmw->asTimers[OMRA_MAX_TIMERS - 1]);
    for (auto& f : fill) ASSERT_EQ(omra_osal_timer_free(fmw, f), 0u);
    ASSERT_EQ(omra_osal_timer_start(fmw, probe, kProbeMs), 0u);
  }
  void TearDown() override {
    if (fmw) {
      EXPECT_EQ(omra_osal_timer_framework_uninit(fmw), 0u);
    }
  }

  static void* noop(void*) { return nullptr; }

  int32_t count_of(OMRA_TimerHandle t) {
    omra_osal_mutex_lock(fmw->hMutex);
    int32_t c = t->iCount;
    omra_osal_mutex_unlock(fmw->hMutex);
    return c;
  }

  // Moves the clock n ticks, waiting for the timer thread's pass each time.
  void ticks(int n) {
    for (int i = 0; i < n; i++) {
      tick_no++;
      clock.advance_ms(kTick);
      ASSERT_TRUE(osaltest::eventually([&] { return count_of(probe) == kProbeMs - tick_no * (int)kTick; }))
          << "pass " << tick_no << " did not run";
    }
  }

  // Records the ticks on which a callback ran.
  struct Fired {
    OsalTimer* self;
    std::vector<int> at;
  };
  static void* record(void* arg) {
    auto* f = static_cast<Fired*>(arg);
    f->at.push_back(f->self->tick_no.load());
    return nullptr;
  }

 public:

  hu::VirtualClock clock;
  OMRA_TimerFramework* fmw = nullptr;
  OMRA_TimerHandle probe = nullptr;
  std::atomic<int> tick_no{0};
};

TEST_F(OsalTimer, OneShotFiresOnTheTickAfterItsCountRanOut) {
  hu::LogCapture cap;
  g_uiMxEnabledLogLevel = 3;
  Fired f{this, {}};
  OMRA_TimerHandle t = nullptr;
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_ONE_SHOT, 25, 0, record, &f, &t), 0u);
  EXPECT_EQ(omra_osal_is_timer_running(fmw, t), 0);
  ASSERT_EQ(omra_osal_timer_start(fmw, t, 25), 0u);
  EXPECT_EQ(omra_osal_is_timer_running(fmw, t), 1);
  ticks(10);
  EXPECT_EQ(f.at, std::vector<int>({4}));
  EXPECT_EQ(omra_osal_is_timer_running(fmw, t), 0);
  EXPECT_TRUE(cap.contains("Timer[] expiry \n", "OSAL_TIMER"));
  g_uiMxEnabledLogLevel = 2;
}

TEST_F(OsalTimer, PeriodicFiresEveryThirdTick) {
  Fired f{this, {}};
  OMRA_TimerHandle t = nullptr;
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 20, 20, record, &f, &t), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, t, 20), 0u);
  ticks(10);
  EXPECT_EQ(f.at, std::vector<int>({3, 6, 9}));
  EXPECT_EQ(omra_osal_is_timer_running(fmw, t), 1);
  ASSERT_EQ(omra_osal_timer_stop(fmw, t), 0u);
  ticks(3);
  EXPECT_EQ(f.at.size(), 3u);
}

TEST_F(OsalTimer, StartKeepsARunningCountRestartReloads) {
  Fired f{this, {}};
  OMRA_TimerHandle t = nullptr;
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 30, 50, record, &f, &t), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, t, 30), 0u);
  ticks(2);
  EXPECT_EQ(count_of(t), 10);
  ASSERT_EQ(omra_osal_timer_start(fmw, t, 90), 0u);
  EXPECT_EQ(count_of(t), 10);
  ASSERT_EQ(omra_osal_timer_restart(fmw, t), 0u);
  EXPECT_EQ(count_of(t), 50);
  ticks(6);
  EXPECT_EQ(f.at, std::vector<int>({8}));
}

TEST_F(OsalTimer, RefusesValuesBelowTheTickAndBadArguments) {
  hu::LogCapture cap;
  OMRA_TimerHandle t = reinterpret_cast<OMRA_TimerHandle>(1);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 0, 5, 0, noop, nullptr, &t), OMRA_INVALID_PARAM);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 1, 20, 5, noop, nullptr, &t), OMRA_INVALID_PARAM);
  EXPECT_EQ(cap.find("Duration/reload value is lesser than tick granularity \n", "OSAL_TIMER").size(), 2u);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 1, 20, 0, noop, nullptr, &t), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 2, 20, 20, noop, nullptr, &t), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 0, 20, 0, nullptr, nullptr, &t), OMRA_INVALID_PARAM);
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, 0, 20, 0, noop, nullptr, &t), 0u);
  EXPECT_EQ(omra_osal_timer_start(fmw, t, 5), OMRA_INVALID_PARAM);
  EXPECT_TRUE(cap.contains("Timer count value is lesser than tick granularity \n", "OSAL_TIMER"));
  EXPECT_EQ(omra_osal_timer_start(fmw, t, 0), OMRA_INVALID_PARAM);
  OMRA_Timer stranger = {};
  EXPECT_EQ(omra_osal_timer_start(fmw, &stranger, 20), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_is_timer_running(nullptr, t), 0);
  OMRA_TimerFramework* none = reinterpret_cast<OMRA_TimerFramework*>(1);
  EXPECT_EQ(omra_osal_timer_framework_init(0, &none), OMRA_INVALID_PARAM);
  EXPECT_EQ(none, nullptr);
}

TEST_F(OsalTimer, SixthTimerIsRefused) {
  OMRA_TimerHandle t[OMRA_MAX_TIMERS - 1];
  for (auto& h : t) ASSERT_EQ(omra_osal_timer_create(fmw, 0, 0, 20, 0, noop, nullptr, &h), 0u);
  OMRA_TimerHandle sixth = reinterpret_cast<OMRA_TimerHandle>(1);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 0, 20, 0, noop, nullptr, &sixth), OMRA_NO_MEMORY);
  EXPECT_EQ(sixth, nullptr);
  ASSERT_EQ(omra_osal_timer_free(fmw, t[2]), 0u);
  EXPECT_EQ(omra_osal_timer_create(fmw, 0, 0, 20, 0, noop, nullptr, &sixth), 0u);
  EXPECT_EQ(sixth, t[2]);
}

// Callbacks that change their own timer: the thread must not undo that.
struct Recorder {
  std::atomic<int>* tick_no;
  std::vector<int> fired;
};

void* record_tick(void* arg) {
  auto* r = static_cast<Recorder*>(arg);
  r->fired.push_back(r->tick_no->load());
  return nullptr;
}

struct SelfChange {
  OMRA_TimerFramework* fmw;
  int mode;  // 0 free, 1 free and create a new timer in the slot, 2 restart once
  Recorder own;
  Recorder created_rec;
  OMRA_TimerHandle self = nullptr;
  OMRA_TimerHandle created = nullptr;
};

void* self_change(void* arg) {
  auto* s = static_cast<SelfChange*>(arg);
  record_tick(&s->own);
  switch (s->mode) {
    case 0:
      omra_osal_timer_free(s->fmw, s->self);
      break;
    case 1:
      omra_osal_timer_free(s->fmw, s->self);
      omra_osal_timer_create(s->fmw, 0, OMRA_TIMER_PERIODIC, 20, 20, record_tick, &s->created_rec, &s->created);
      omra_osal_timer_start(s->fmw, s->created, 20);
      break;
    case 2:
      if (s->own.fired.size() == 1) omra_osal_timer_restart(s->fmw, s->self);
      break;
  }
  return nullptr;
}

TEST_F(OsalTimer, CallbackThatFreesOrRestartsItsTimer) {
  // Freed by its own callback: stays free.
  SelfChange freed{fmw, 0, {&tick_no, {}}, {&tick_no, {}}};
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 20, 20, self_change, &freed, &freed.self), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, freed.self, 20), 0u);
  ticks(6);
  EXPECT_EQ(freed.own.fired, std::vector<int>({3}));
  EXPECT_EQ(freed.self->uiInUse, 0);

  // Freed, and the slot reused by a new periodic timer: the new one runs.
  SelfChange reused{fmw, 1, {&tick_no, {}}, {&tick_no, {}}};
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_ONE_SHOT, 20, 0, self_change, &reused, &reused.self), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, reused.self, 20), 0u);
  ticks(9);
  EXPECT_EQ(reused.own.fired, std::vector<int>({9}));
  EXPECT_EQ(reused.created, reused.self);
  EXPECT_EQ(reused.created_rec.fired, std::vector<int>({12, 15}));
  ASSERT_EQ(omra_osal_timer_stop(fmw, reused.created), 0u);

  // A one-shot timer restarted by its own callback runs once more.
  SelfChange restarted{fmw, 2, {&tick_no, {}}, {&tick_no, {}}};
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_ONE_SHOT, 20, 30, self_change, &restarted, &restarted.self),
            0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, restarted.self, 20), 0u);
  ticks(10);
  EXPECT_EQ(restarted.own.fired, std::vector<int>({18, 22}));
  EXPECT_EQ(omra_osal_is_timer_running(fmw, restarted.self), 0);
}

// A stop or a free from another thread while the timer's callback runs
// returns once the callback has returned: what the callback uses may go
// then. (A free from the timer's own callback does not wait: above.)
TEST_F(OsalTimer, StopOrFreeWaitsForTheCallbackInProgress) {
  struct Held {
    std::atomic<bool> inside{false}, go{false}, returned{false};
  };
  const struct {
    const char* what;
    bool stop, free;
  } cases[] = {
      {"free", false, true},
      {"stop", true, false},
      {"stop, then free", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Held held;
    const auto callback = [](void* arg) -> void* {
      auto* h = static_cast<Held*>(arg);
      h->inside = true;
      osaltest::eventually([&] { return h->go.load(); }, 10000);
      h->returned = true;
      return nullptr;
    };
    OMRA_TimerHandle t = nullptr;
    ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 10, 10, callback, &held, &t), 0u);
    ASSERT_EQ(omra_osal_timer_start(fmw, t, 10), 0u);
    ticks(1);
    // It fires on the next pass, which then waits in the callback.
    tick_no++;
    clock.advance_ms(kTick);
    ASSERT_TRUE(osaltest::eventually([&] { return held.inside.load(); }));
    std::atomic<pid_t> tid{0};
    std::atomic<OMRA_Status> stop{0xDEAD}, freed{0xDEAD};
    std::atomic<bool> returned_before{false};
    std::thread other([&] {
      tid = osaltest::self_tid();
      if (c.stop) stop = omra_osal_timer_stop(fmw, t);
      if (c.free) freed = omra_osal_timer_free(fmw, t);
      returned_before = held.returned.load();
    });
    const bool blocked = osaltest::blocked_in_call(tid);
    held.go = true;
    other.join();
    EXPECT_TRUE(blocked) << "returned at once";
    EXPECT_TRUE(returned_before) << "returned while its callback ran";
    if (c.stop) {
      EXPECT_EQ(stop.load(), 0u);
    }
    if (c.free) {
      EXPECT_EQ(freed.load(), 0u);
    }
    // The pass goes on; the timer neither runs nor reloads.
    ASSERT_TRUE(osaltest::eventually([&] { return count_of(probe) == kProbeMs - tick_no * (int)kTick; }));
    EXPECT_EQ(omra_osal_is_timer_running(fmw, t), 0);
    EXPECT_EQ(t->uiInUse, c.free ? 0 : 1);
    if (!c.free) {
      ASSERT_EQ(omra_osal_timer_free(fmw, t), 0u);
    }
  }
}

// Holds a thread in a signal handler (a read of a pipe) while it sleeps
// in a call: whatever wakes the call meanwhile, the thread goes on only once
// released, so it meets what happened in between.
class ThreadHold {
 public:
  ThreadHold() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
  }
  ~ThreadHold() {
    release();
    sigaction(SIGUSR2, &old_, nullptr);
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // True once the thread sits in the handler.
  bool hold(pthread_t t) {
    s_in = false;
    s_fd = fds_[0];
    return fds_[0] >= 0 && pthread_kill(t, SIGUSR2) == 0 && osaltest::eventually([] { return s_in.load(); });
  }
  void release() {
    if (fds_[1] >= 0 && s_in.exchange(false)) (void)!write(fds_[1], "x", 1);
  }

 private:
  static void handler(int) {
    s_in = true;
    char c;
    while (read(s_fd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  static inline std::atomic<bool> s_in{false};
  static inline std::atomic<int> s_fd{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_ = {};
};

// A stop or free waits for the callback in progress when it began, not for
// a moment with none: a restart from a third thread during the wait makes
// the periodic timer fire again before the waiting thread goes on, and the
// stop or free still returns while that later callback runs.
TEST_F(OsalTimer, RestartDuringAStopOrFreeDoesNotExtendItsWait) {
  struct Held {
    std::atomic<int> calls{0};
    std::atomic<int> go{0};  // the callbacks up to this one may return
  };
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "free" : "stop");
    Held held;
    const auto callback = [](void* arg) -> void* {
      auto* h = static_cast<Held*>(arg);
      const int n = ++h->calls;
      osaltest::eventually([&] { return h->go.load() >= n; }, 20000);
      return nullptr;
    };
    OMRA_TimerHandle t = nullptr;
    ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 10, 10, callback, &held, &t), 0u);
    ASSERT_EQ(omra_osal_timer_start(fmw, t, 10), 0u);
    ticks(1);
    tick_no++;
    clock.advance_ms(kTick);
    ASSERT_TRUE(osaltest::eventually([&] { return held.calls.load() == 1; }));

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<OMRA_Status> st{0xDEAD};
    std::thread other([&] {
      tid = osaltest::self_tid();
      st = free ? omra_osal_timer_free(fmw, t) : omra_osal_timer_stop(fmw, t);
      returned = true;
    });
    ThreadHold hold;
    const bool waiting = osaltest::blocked_in_call(tid) && hold.hold(other.native_handle());
    EXPECT_TRUE(waiting) << "did not wait for the callback";
    EXPECT_EQ(omra_osal_timer_restart(fmw, t), 0u);
    held.go = 1;
    // Two ticks: the restarted timer counts down, then fires again (where
    // the restart still has an effect).
    for (int i = 0; i < 2; i++) {
      tick_no++;
      clock.advance_ms(kTick);
      ASSERT_TRUE(osaltest::eventually([&] {
        return held.calls.load() == 2 || count_of(probe) == kProbeMs - tick_no * (int)kTick;
      }));
    }
    EXPECT_EQ(held.calls.load(), free ? 1 : 2);
    hold.release();
    EXPECT_TRUE(osaltest::eventually([&] { return returned.load(); }, 5000)) << "waited past its callback";
    held.go = 1000;
    other.join();
    EXPECT_EQ(st.load(), 0u);
    ASSERT_TRUE(osaltest::eventually([&] { return count_of(probe) == kProbeMs - tick_no * (int)kTick; }));
    ASSERT_EQ(omra_osal_timer_free(fmw, t), 0u);
  }
}

// Uninit from a callback while another thread's stop waits for that
// callback: the uninit waits for the stop's call to leave, so the stop gives
// up its wait instead of holding both for good.
TEST_F(OsalTimer, UninitFromACallbackThatAStopWaitsFor) {
  struct Closer {
    OMRA_TimerFramework* fmw;
    std::atomic<bool> inside{false}, go{false}, done{false};
    std::atomic<OMRA_Status> uninit{0xDEAD};
  } closer{fmw};
  const auto callback = [](void* arg) -> void* {
    auto* c = static_cast<Closer*>(arg);
    c->inside = true;
    osaltest::eventually([&] { return c->go.load(); }, 20000);
    c->uninit = omra_osal_timer_framework_uninit(c->fmw);
    c->done = true;
    return nullptr;
  };
  OMRA_TimerHandle t = nullptr;
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 10, 10, callback, &closer, &t), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, t, 10), 0u);
  ticks(1);
  clock.advance_ms(kTick);
  ASSERT_TRUE(osaltest::eventually([&] { return closer.inside.load(); }));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::atomic<OMRA_Status> stop{0xDEAD};
  std::thread stopper([&] {
    tid = osaltest::self_tid();
    stop = omra_osal_timer_stop(closer.fmw, t);
    returned = true;
  });
  EXPECT_TRUE(osaltest::blocked_in_call(tid));
  fmw = nullptr;  // the callback's uninit takes it
  closer.go = true;
  const bool ended = osaltest::eventually([&] { return closer.done.load() && returned.load(); }, 5000);
  EXPECT_TRUE(ended) << "uninit and stop wait for each other";
  if (!ended) {
    // Nothing can end them: leave the process rather than hang.
    std::fflush(nullptr);
    _exit(1);
  }
  stopper.join();
  EXPECT_EQ(closer.uninit.load(), 0u);
  EXPECT_EQ(stop.load(), 0u);
}

// The scenario as it meets a device: a periodic 1 ms timer on the real
// clock with a 20 ms callback; one thread stops it (and every third round
// frees it) while the callback runs, a third restarts it meanwhile. Each
// stop or free returns within a bound. (A long repeated run of this case
// is a stress check; one run is a smoke test.)
TEST(OsalTimerFramework, StopAndFreeBesideRestartsAndASlowCallback) {
  OMRA_TimerFramework* fmw = nullptr;
  ASSERT_EQ(omra_osal_timer_framework_init(1, &fmw), 0u);
  struct Slow {
    OMRA_TimerFramework* fmw;
    OMRA_TimerHandle self = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> give_up{false};
  } slow{fmw};
  const auto callback = [](void* arg) -> void* {
    auto* s = static_cast<Slow*>(arg);
    s->calls++;
    if (s->give_up) {
      omra_osal_timer_stop(s->fmw, s->self);  // lets a hung stop go
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return nullptr;
  };
  for (int round = 0; round < 12 && !HasFailure(); round++) {
    ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 1, 1, callback, &slow, &slow.self), 0u);
    ASSERT_EQ(omra_osal_timer_start(fmw, slow.self, 1), 0u);
    const int before = slow.calls.load();
    ASSERT_TRUE(osaltest::eventually([&] { return slow.calls.load() > before; }));
    std::atomic<bool> done{false}, restarting{true};
    const bool free = round % 3 == 2;
    std::thread closer([&] {
      EXPECT_EQ(omra_osal_timer_stop(fmw, slow.self), 0u);
      if (free) {
        EXPECT_EQ(omra_osal_timer_free(fmw, slow.self), 0u);
      }
      done = true;
    });
    std::thread restarter([&] {
      while (restarting) {
        omra_osal_timer_restart(fmw, slow.self);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (!osaltest::eventually([&] { return done.load(); }, 10000)) {
      ADD_FAILURE() << "round " << round << ": the stop or free did not return";
      restarting = false;
      restarter.join();
      slow.give_up = true;
    }
    restarting = false;
    closer.join();
    if (restarter.joinable()) restarter.join();
    if (!free) {
      ASSERT_EQ(omra_osal_timer_free(fmw, slow.self), 0u);
    }
  }
  EXPECT_EQ(omra_osal_timer_framework_uninit(fmw), 0u);
}

TEST(OsalTimerFramework, UninitEndsTheThreadAndNullIsRefused) {
  OMRA_TimerFramework* fmw = nullptr;
  ASSERT_EQ(omra_osal_timer_framework_init(5, &fmw), 0u);
  hu::LogCapture cap;
  EXPECT_EQ(omra_osal_timer_framework_uninit(fmw), 0u);
  EXPECT_EQ(omra_osal_timer_framework_uninit(nullptr), OMRA_INVALID_PARAM);
}

// Uninit while a timer's callback is running: the callback's own call on
// the framework, made after uninit began, is refused (0x9002) instead of
// reaching a framework on its way out, and uninit ends once the callback
// has returned.
TEST_F(OsalTimer, UninitWhileACallbackRunsRefusesItsCalls) {
  struct Held {
    OMRA_TimerFramework* fmw;
    OMRA_TimerHandle timer = nullptr;
    std::atomic<bool> inside{false}, go{false};
    std::atomic<OMRA_Status> stop{0xDEAD};
    std::atomic<int> running{-1};
  } held{fmw};
  const auto callback = [](void* arg) -> void* {
    auto* h = static_cast<Held*>(arg);
    h->inside = true;
    osaltest::eventually([&] { return h->go.load(); }, 10000);
    h->stop = omra_osal_timer_stop(h->fmw, h->timer);
    h->running = omra_osal_is_timer_running(h->fmw, h->timer);
    return nullptr;
  };
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_PERIODIC, 10, 10, callback, &held, &held.timer), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, held.timer, 10), 0u);
  ticks(1);
  // It fires on the next pass (which then waits in the callback).
  clock.advance_ms(kTick);
  ASSERT_TRUE(osaltest::eventually([&] { return held.inside.load(); }));
  hu::LogCapture cap;
  ASSERT_EQ(omra_osal_is_timer_running(fmw, probe), 1);
  std::atomic<OMRA_Status> uninit{0xDEAD};
  std::thread closer([&] { uninit = omra_osal_timer_framework_uninit(fmw); });
  // Uninit waits for the timer thread, which is in the callback, so the
  // framework is still there: once uninit began, the running probe reads as
  // not running (the call is refused).
  const bool refused = osaltest::eventually([&] { return omra_osal_is_timer_running(fmw, probe) == 0; });
  held.go = true;
  closer.join();
  fmw = nullptr;
  ASSERT_TRUE(refused);
  EXPECT_TRUE(cap.contains("Invalid parameters \n", "OSAL_TIMER"));
  EXPECT_EQ(uninit.load(), 0u);
  EXPECT_EQ(held.stop.load(), OMRA_INVALID_PARAM);
  EXPECT_EQ(held.running.load(), 0);
}

// Uninit from a timer's own callback, on the timer thread: it waits for
// none of it (the thread cannot join itself), a call from a third thread
// meanwhile is refused, and the thread ends as the callback returns,
// taking the framework with it.
TEST_F(OsalTimer, UninitFromATimersCallback) {
  struct Closer {
    OMRA_TimerFramework* fmw;
    OMRA_TimerHandle probe;
    std::atomic<OMRA_Status> uninit{0xDEAD};
    std::atomic<int> third{-1};
    std::atomic<bool> done{false};
  } closer{fmw, probe};
  const auto callback = [](void* arg) -> void* {
    auto* c = static_cast<Closer*>(arg);
    c->uninit = omra_osal_timer_framework_uninit(c->fmw);
    std::thread third([c] { c->third = omra_osal_is_timer_running(c->fmw, c->probe); });
    third.join();
    c->done = true;
    return nullptr;
  };
  OMRA_TimerHandle timer = nullptr;
  ASSERT_EQ(omra_osal_timer_create(fmw, 0, OMRA_TIMER_ONE_SHOT, 10, 0, callback, &closer, &timer), 0u);
  ASSERT_EQ(omra_osal_timer_start(fmw, timer, 10), 0u);
  hu::LogCapture cap;
  const uint32_t level = __atomic_load_n(&g_uiMxEnabledLogLevel, __ATOMIC_RELAXED);
  __atomic_store_n(&g_uiMxEnabledLogLevel, 3u, __ATOMIC_RELAXED);  // the thread's last line
  ticks(1);
  clock.advance_ms(kTick);
  fmw = nullptr;  // the callback's uninit takes it
  ASSERT_TRUE(osaltest::eventually([&] { return closer.done.load(); }));
  EXPECT_EQ(closer.uninit.load(), 0u);
  EXPECT_EQ(closer.third.load(), 0) << "refused once uninit began";
  EXPECT_TRUE(osaltest::eventually([&] { return cap.contains("Timer thread exiting", "OSAL_TIMER"); }));
  __atomic_store_n(&g_uiMxEnabledLogLevel, level, __ATOMIC_RELAXED);
}

TEST(OsalClock, ClocksFollowTheSeam) {
  hu::VirtualClock clock;
  OMRA_UINT64 us1 = 0, us2 = 0, ns1 = 0, ns2 = 0;
  struct timeval tv;
  ASSERT_EQ(omra_osal_get_current_time_us(&us1), 0u);
  ASSERT_EQ(omra_osal_get_current_time_ns(&ns1), 0u);
  ASSERT_EQ(omra_osal_get_current_time(&tv), 0u);
  EXPECT_EQ((uint64_t)tv.tv_sec * 1000000 + tv.tv_usec, us1);
  clock.advance_ms(1500);
  ASSERT_EQ(omra_osal_get_current_time_us(&us2), 0u);
  ASSERT_EQ(omra_osal_get_current_time_ns(&ns2), 0u);
  EXPECT_EQ(us2 - us1, 1500000u);
  EXPECT_EQ(ns2 - ns1, 1500000000u);
  EXPECT_EQ(omra_osal_get_current_time_us(nullptr), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_get_current_time_ns(nullptr), OMRA_INVALID_PARAM);
}

}  // namespace
