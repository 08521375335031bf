#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <utils/Condition.h>

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

TEST(Clock, RealClockSleepsAndTimesOut) {
  int64_t t0 = hu_clock_monotonic_ns();
  hu_msleep(5);
  EXPECT_GE(hu_clock_monotonic_ns() - t0, 5000000);
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;  // realtime attribute: still fine
  pthread_mutex_lock(&m);
  EXPECT_EQ(hu_cond_wait_for(&c, &m, 3000000), ETIMEDOUT);
  pthread_mutex_unlock(&m);
}

TEST(Clock, VirtualClockDrivesAnEighteenSecondTimedWait) {
  hu::VirtualClock vc;
  android::Mutex lock;
  android::Condition cond;
  std::atomic<int> result{1};
  auto real0 = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    android::Mutex::Autolock l(lock);
    int64_t start = hu_clock_monotonic_ns();
    android::status_t r;
    // OK is a wake-up without a signal (the seam's short real slices): wait on
    // until the wait itself says it timed out.
    do {
      r = cond.waitRelative(lock, 18000000000LL - (hu_clock_monotonic_ns() - start));
    } while (r == android::OK);
    result = r;
  });
  ASSERT_TRUE(vc.wait_sleepers(1));
  vc.advance_ms(17999);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result.load(), 1);  // not yet
  ASSERT_TRUE(vc.wait_sleepers(1));
  vc.advance_ms(1);
  waiter.join();
  EXPECT_EQ(result.load(), android::TIMED_OUT);
  // A wait on the real clock could not have ended before its 18 s; the rest
  // takes milliseconds, so only that wait can reach the bound, not load.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(18));
}

TEST(Clock, VirtualSleepWakesExactlyAtDeadline) {
  hu::VirtualClock vc;
  std::atomic<bool> done{false};
  std::thread t([&] {
    hu_msleep(1000);
    done = true;
  });
  ASSERT_TRUE(vc.wait_sleepers(1));
  vc.advance_ms(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done);
  vc.advance_ms(1);
  t.join();
  EXPECT_TRUE(done);
}

TEST(Clock, SignalBeatsVirtualDeadline) {
  hu::VirtualClock vc;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool flag = false;
  int r = -1;
  std::thread t([&] {
    pthread_mutex_lock(&m);
    int64_t deadline = hu_clock_monotonic_ns() + 60LL * 1000000000;
    while (!flag && (r = hu_cond_wait_until(&c, &m, deadline)) != ETIMEDOUT) {
    }
    if (flag) r = 0;
    pthread_mutex_unlock(&m);
  });
  ASSERT_TRUE(vc.wait_sleepers(1));
  pthread_mutex_lock(&m);
  flag = true;
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&m);
  t.join();
  EXPECT_EQ(r, 0);
}

// A thread that a step woke counts as a sleeper until it has run: waiting
// for sleepers then waits for it, so the next step cannot run time ahead of
// it. Here the woken thread cannot run while the test holds its lock.
TEST(Clock, WaitForSleepersWaitsUntilTheWokenThreadRan) {
  hu::VirtualClock vc;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> ranAfterDeadline{false};
  std::thread t([&] {
    pthread_mutex_lock(&m);
    const int64_t deadline = hu_clock_monotonic_ns() + 1000000000;
    while (hu_cond_wait_until(&c, &m, deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&m);
    ranAfterDeadline = true;
    hu_msleep(1000);
  });
  ASSERT_TRUE(vc.wait_sleepers(1));
  pthread_mutex_lock(&m);  // the thread is inside its wait, which gave the lock up
  vc.advance_ms(1000);
  EXPECT_EQ(hu_clock_sleepers(), 1);
  EXPECT_LE(hu_clock_next_deadline_ns(nullptr), hu_clock_monotonic_ns());
  EXPECT_NE(hu_clock_wait_sleepers(1, 0), 0) << "settled while the woken thread is due";
  pthread_mutex_unlock(&m);
  ASSERT_TRUE(vc.wait_sleepers(1));  // now asleep in its second wait
  EXPECT_TRUE(ranAfterDeadline.load());
  EXPECT_GT(hu_clock_next_deadline_ns(nullptr), hu_clock_monotonic_ns());
  vc.advance_ms(1000);
  t.join();
  EXPECT_EQ(hu_clock_sleepers(), 0);
}

TEST(Clock, RealtimeFollowsVirtualMonotonic) {
  hu::VirtualClock vc;
  int64_t r0 = hu_clock_realtime_ns(), m0 = hu_clock_monotonic_ns();
  vc.advance_ms(3600 * 1000);
  EXPECT_EQ(hu_clock_realtime_ns() - r0, 3600LL * 1000000000);
  EXPECT_EQ(hu_clock_monotonic_ns() - m0, 3600LL * 1000000000);
}

// The seam's waits outside its own locks, under the virtual clock: each
// ends at its virtual deadline, not before, and counts as a sleeper while
// it waits; a real event ends it at once.
TEST(Clock, VirtualWaitsEndAtTheirDeadline) {
  struct Case {
    const char* name;
    std::function<int(int fd, sem_t* sem)> wait;  // 0 on time-out
  } cases[] = {
      {"device poll",
       [](int fd, sem_t*) {
         struct pollfd p = {fd, POLLIN, 0};
         return hu_dev_poll(&p, 1, 1000);
       }},
      {"semaphore",
       [](int, sem_t* sem) {
         struct timespec ts;
         hu_clock_gettime(CLOCK_REALTIME, &ts);
         ts.tv_sec += 1;
         return hu_sem_timedwait_cancellable(sem, CLOCK_REALTIME, &ts) == ETIMEDOUT ? 0 : 1;
       }},
      {"sleep",
       [](int, sem_t*) { return hu_sleep_until_cancellable(hu_clock_monotonic_ns() + 1000000000, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sem_t sem;
    sem_init(&sem, 0, 0);
    {
      hu::VirtualClock vc;
      const int64_t start = hu_clock_monotonic_ns();
      uint64_t before = 0, after = 0;
      hu_clock_next_deadline_ns(&before);
      std::atomic<int> result{-1};
      std::thread t([&] { result = c.wait(fds[0], &sem); });
      // Its deadline is known while it waits (a condition wait leaves the
      // seam between its short real slices: look while it is inside).
      int64_t next = -1;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (next < 0 && std::chrono::steady_clock::now() < end)
        if (vc.wait_sleepers(1)) next = hu_clock_next_deadline_ns(nullptr);
      EXPECT_EQ(next, start + 1000000000);
      vc.advance_ms(999);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(result.load(), -1) << "ended before its deadline";
      vc.advance_ms(1);
      t.join();
      EXPECT_EQ(result.load(), 0);
      EXPECT_EQ(hu_clock_sleepers(), 0);
      EXPECT_EQ(hu_clock_next_deadline_ns(&after), -1);
      EXPECT_GE(after, before + 2);  // it came and went
    }
    close(fds[0]);
    close(fds[1]);
    sem_destroy(&sem);
  }
}

// A wait given a deadline waits for that deadline, not for a span measured
// from when it began: time that moved before it began is not added on top.
TEST(Clock, WaitsToADeadlineEndThereHoweverLateTheyBegin) {
  struct Case {
    const char* name;
    std::function<int(int fd, int64_t deadline)> wait;  // 0 on time-out
  } cases[] = {
      {"sleep", [](int, int64_t d) { return hu_sleep_until(d); }},
      {"device poll",
       [](int fd, int64_t d) {
         struct pollfd p = {fd, POLLIN, 0};
         return hu_dev_poll_until(&p, 1, d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      hu::VirtualClock vc;
      const int64_t deadline = hu_clock_monotonic_ns() + 1000000000;
      vc.advance_ms(999);  // before the wait begins
      std::atomic<int> result{-1};
      std::thread t([&] { result = c.wait(fds[0], deadline); });
      // (On a stalled machine the steps below still end the wait.)
      EXPECT_TRUE(vc.wait_sleepers(1, 30000));
      EXPECT_EQ(hu_clock_next_deadline_ns(nullptr), deadline);
      EXPECT_EQ(result.load(), -1) << "ended before its deadline";
      vc.advance_ms(1);
      t.join();
      EXPECT_EQ(result.load(), 0);
      // A deadline already passed: no wait at all.
      EXPECT_EQ(c.wait(fds[0], deadline - 1), 0);
      EXPECT_EQ(hu_clock_sleepers(), 0);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

void onAlarm(int) {}

// In real time a signal does not cut a sleep to a deadline short.
TEST(Clock, RealSleepToADeadlineOutlastsSignals) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, &old);
  const int64_t deadline = hu_clock_monotonic_ns() + 60000000;
  std::atomic<bool> done{false};
  std::thread t([&] {
    hu_sleep_until(deadline);
    done = true;
  });
  for (int i = 0; i < 20 && !done; i++) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(hu_clock_monotonic_ns(), deadline);
  const int64_t t0 = hu_clock_monotonic_ns();
  hu_sleep_ns(5000000);
  EXPECT_GE(hu_clock_monotonic_ns() - t0, 5000000);
}

TEST(Clock, VirtualWaitsEndOnTheirEvent) {
  hu::VirtualClock vc;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> polled{-1};
  std::thread poller([&] {
    struct pollfd p = {fds[0], POLLIN, 0};
    polled = hu_dev_poll(&p, 1, 60000);
  });
  sem_t sem;
  sem_init(&sem, 0, 0);
  std::atomic<int> waited{-1};
  std::thread sem_waiter([&] {
    struct timespec ts;
    hu_clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 60;
    waited = hu_sem_timedwait_cancellable(&sem, CLOCK_REALTIME, &ts);
  });
  uint8_t stop = 0;
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    hu_sleep_until_cancellable(hu_clock_monotonic_ns() + 60LL * 1000000000, &stop);
    slept = true;
  });
  ASSERT_TRUE(vc.wait_sleepers(3));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  sem_post(&sem);
  __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
  poller.join();
  sem_waiter.join();
  sleeper.join();
  EXPECT_EQ(polled.load(), 1);
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(slept.load());
  close(fds[0]);
  close(fds[1]);
  sem_destroy(&sem);
}

namespace {
// Cancelled inside the poll: its frame carries no sanitizer stack marks.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
void* pollForever(void* arg) {
  struct pollfd p = {*static_cast<int*>(arg), POLLIN, 0};
  hu_dev_poll(&p, 1, -1);
  return nullptr;
}
}  // namespace

TEST(Clock, CancelledVirtualPollLeavesNoSleeper) {
  hu::VirtualClock vc;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, pollForever, &fds[0]), 0);
  ASSERT_TRUE(vc.wait_sleepers(1));
  EXPECT_EQ(hu_clock_next_deadline_ns(nullptr), -1);  // no deadline to step to
  pthread_cancel(t);
  void* ret = nullptr;
  pthread_join(t, &ret);
  EXPECT_EQ(ret, PTHREAD_CANCELED);
  EXPECT_EQ(hu_clock_sleepers(), 0);
  close(fds[0]);
  close(fds[1]);
}

// A step of the wall clock while monotonic time runs on (+1 h, -1 h, +10
// years, half-way through a 1 s wait): a wait to a deadline of the wall
// clock moves with it, as under a real step, so a test can show the fault;
// a wait to a deadline of the monotonic clock ends when it did before.
TEST(Clock, WallClockStepMovesWallDeadlinesOnly) {
  constexpr int64_t kS = 1000000000LL, kHour = 3600 * kS, kTenYears = 3653LL * 86400 * kS;
  struct Wait {
    const char* name;
    bool wall;
    // Waits on sem/cond until 1 s after start of its clock; 0 on time-out.
    std::function<int(sem_t*, pthread_cond_t*, pthread_mutex_t*, int64_t start)> wait;
  } waits[] = {
      {"semaphore to a wall deadline", true,
       [](sem_t* s, pthread_cond_t*, pthread_mutex_t*, int64_t start) {
         struct timespec ts = {(time_t)((start + kS) / kS), (long)((start + kS) % kS)};
         return hu_sem_timedwait_cancellable(s, CLOCK_REALTIME, &ts) == ETIMEDOUT ? 0 : 1;
       }},
      {"condition to a wall deadline", true,
       [](sem_t*, pthread_cond_t* c, pthread_mutex_t* m, int64_t start) {
         struct timespec ts = {(time_t)((start + kS) / kS), (long)((start + kS) % kS)};
         pthread_mutex_lock(m);
         while (hu_cond_timedwait(c, m, CLOCK_REALTIME, &ts) != ETIMEDOUT) {
         }
         pthread_mutex_unlock(m);
         return 0;
       }},
      {"semaphore to a monotonic deadline", false,
       [](sem_t* s, pthread_cond_t*, pthread_mutex_t*, int64_t start) {
         struct timespec ts = {(time_t)((start + kS) / kS), (long)((start + kS) % kS)};
         return hu_sem_timedwait_cancellable(s, CLOCK_MONOTONIC, &ts) == ETIMEDOUT ? 0 : 1;
       }},
      {"condition to a monotonic deadline", false,
       [](sem_t*, pthread_cond_t* c, pthread_mutex_t* m, int64_t start) {
         pthread_mutex_lock(m);
         while (hu_cond_wait_until(c, m, start + kS) != ETIMEDOUT) {
         }
         pthread_mutex_unlock(m);
         return 0;
       }},
      {"sleep", false,
       [](sem_t*, pthread_cond_t*, pthread_mutex_t*, int64_t start) { return hu_sleep_until(start + kS); }},
  };
  for (const Wait& w : waits)
    for (int64_t step : {kHour, -kHour, kTenYears}) {
      SCOPED_TRACE(testing::Message() << w.name << ", step " << step / kS << " s");
      sem_t sem;
      sem_init(&sem, 0, 0);
      pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
      pthread_cond_t c = PTHREAD_COND_INITIALIZER;
      {
        hu::VirtualClock vc;
        const int64_t mono0 = hu_clock_monotonic_ns(), wall0 = hu_clock_realtime_ns();
        std::atomic<int> result{-1};
        std::thread t([&] { result = w.wait(&sem, &c, &m, w.wall ? wall0 : mono0); });
        ASSERT_TRUE(vc.wait_sleepers(1));
        vc.advance_ms(500);
        ASSERT_TRUE(vc.wait_sleepers(1));
        vc.step_wall(std::chrono::nanoseconds(step));
        EXPECT_EQ(hu_clock_realtime_ns() - wall0, step + kS / 2);
        EXPECT_EQ(hu_clock_monotonic_ns() - mono0, kS / 2);
        // Where the wait ends now, on the monotonic clock.
        const int64_t end = !w.wall ? mono0 + kS : step > 0 ? mono0 + kS / 2 : mono0 + kS - step;
        if (end > hu_clock_monotonic_ns()) {
          ASSERT_TRUE(vc.wait_sleepers(1));
          EXPECT_EQ(hu_clock_next_deadline_ns(nullptr), end);
          EXPECT_EQ(result.load(), -1) << "ended before its deadline";
          vc.advance(std::chrono::nanoseconds(end - hu_clock_monotonic_ns()));
        }
        t.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(hu_clock_sleepers(), 0);
      }
      sem_destroy(&sem);
    }
}

namespace {
// Real time spent running, as work that keeps a thread busy.
void busy_ms(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
  }
}
}  // namespace

// The clock has not settled while a thread that something other than time
// woke still runs, whether it waits outside the seam (a pipe), in a
// condition wait (a signal) or on a semaphore (a post): a step then would
// run time ahead of it however late the machine gives it a processor.
TEST(Clock, SettledWaitsForEveryThreadSomethingElseWoke) {
  struct Row {
    const char* what;
    // Blocks until woken(), then returns (the thread then works a while).
    std::function<void()> wait;
    std::function<void()> wake;
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool flag = false;
  sem_t sem;
  sem_init(&sem, 0, 0);
  Row rows[] = {
      {"a read outside the seam",
       [&] {
         char b;
         ASSERT_EQ(read(fds[0], &b, 1), 1);
       },
       [&] { ASSERT_EQ(write(fds[1], "x", 1), 1); }},
      {"a condition wait, signalled",
       [&] {
         pthread_mutex_lock(&m);
         const int64_t deadline = hu_clock_monotonic_ns() + 60LL * 1000000000;
         while (!flag && hu_cond_wait_until(&c, &m, deadline) != ETIMEDOUT) {
         }
         pthread_mutex_unlock(&m);
       },
       [&] {
         pthread_mutex_lock(&m);
         flag = true;
         pthread_cond_signal(&c);
         pthread_mutex_unlock(&m);
       }},
      {"a semaphore wait, posted",
       [&] {
         struct timespec ts;
         hu_clock_gettime(CLOCK_MONOTONIC, &ts);
         ts.tv_sec += 60;
         ASSERT_EQ(hu_sem_timedwait_cancellable(&sem, CLOCK_MONOTONIC, &ts), 0);
       },
       [&] { sem_post(&sem); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    hu::VirtualClock vc;
    std::atomic<bool> worked{false};
    std::thread other([] { hu_msleep(60000); });  // a sleeper that stays
    std::thread t([&] {
      r.wait();
      busy_ms(50);
      worked = true;
      hu_msleep(60000);
    });
    ASSERT_TRUE(vc.wait_sleepers(1));
    r.wake();
    ASSERT_TRUE(vc.wait_sleepers(1));
    EXPECT_TRUE(worked.load()) << "settled while the woken thread was still at work";
    ASSERT_TRUE(vc.wait_sleepers(2));  // both asleep to the end
    vc.advance_ms(60000);
    other.join();
    t.join();
  }
  close(fds[0]);
  close(fds[1]);
  sem_destroy(&sem);
}

// In order, the threads one step makes due run one at a time, earliest
// deadline first and then the oldest thread, whatever the machine does; a
// thread whose turn it is and that blocks outside the seam hands the turn on
// once every thread is blocked.
TEST(Clock, ThreadsWokenInOrderRunOneAtATime) {
  hu::VirtualClock vc;
  vc.wake_in_order();
  std::mutex mu;
  std::vector<std::string> log;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(s);
  };
  std::mutex held;
  held.lock();  // the first thread blocks on it in its turn
  struct Sleeper {
    const char* name;
    int sleep_ms;
    bool blocks;
  } sleepers[] = {{"a", 5, false}, {"b", 3, false}, {"c", 3, false}, {"d", 1, true}};
  std::vector<std::thread> threads;
  for (const Sleeper& s : sleepers) {
    threads.emplace_back([&, s] {
      hu_msleep((uint64_t)s.sleep_ms);
      note(std::string(s.name) + "+");
      if (s.blocks) {
        held.lock();
        held.unlock();
      } else {
        busy_ms(20);
      }
      note(std::string(s.name) + "-");
      hu_msleep(60000);
    });
    // Each is asleep before the next starts: the later thread is the younger.
    ASSERT_TRUE(vc.wait_sleepers((int)threads.size()));
  }
  vc.advance_ms(10);
  ASSERT_TRUE(vc.wait_sleepers(3));
  EXPECT_EQ((std::vector<std::string>{"d+", "b+", "b-", "c+", "c-", "a+", "a-"}), log);
  held.unlock();
  ASSERT_TRUE(vc.wait_sleepers(4));
  EXPECT_EQ("d-", log.back());
  vc.advance_ms(60000);
  for (auto& t : threads) t.join();
}
