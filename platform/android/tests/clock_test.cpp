#include <gtest/gtest.h>
#include <hu/clock.h>
#include <utils/Condition.h>

#include <atomic>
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
    do {
      r = cond.waitRelative(lock, 18000000000LL - (hu_clock_monotonic_ns() - start));
    } while (r == android::OK && hu_clock_monotonic_ns() - start < 18000000000LL);
    result = r;
  });
  ASSERT_TRUE(vc.wait_sleepers(1));
  vc.advance_ms(17999);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result.load(), 1);  // not yet
  vc.advance_ms(1);
  waiter.join();
  EXPECT_EQ(result.load(), android::TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(5));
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

TEST(Clock, RealtimeFollowsVirtualMonotonic) {
  hu::VirtualClock vc;
  int64_t r0 = hu_clock_realtime_ns(), m0 = hu_clock_monotonic_ns();
  vc.advance_ms(3600 * 1000);
  EXPECT_EQ(hu_clock_realtime_ns() - r0, 3600LL * 1000000000);
  EXPECT_EQ(hu_clock_monotonic_ns() - m0, 3600LL * 1000000000);
}
