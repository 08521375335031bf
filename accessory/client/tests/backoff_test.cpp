// Reconnecting while the daemon is gone (virtual clock), and the session
// index when devices before it disconnect.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/timestill.h>

#include <chrono>
#include <memory>
#include <thread>

#include "client_fixture.h"

namespace appledev::test {
namespace {

using Steady = std::chrono::steady_clock;

class BackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon->listen_abstract());
    client = jxq_ipod_connect(nullptr);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client) jxq_ipod_close(client);
  }
  // The event thread waits for its next try: a step never runs ahead of it.
  bool settled() { return clock.wait_sleepers(1, 20000); }
  size_t tries() const { return log.find("Could not connect appledevd.").size(); }
  // Waits (real time, bounded) until at least n tries were logged.
  bool wait_tries(size_t n) {
    auto end = Steady::now() + std::chrono::seconds(5);
    while (tries() < n) {
      if (Steady::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Moves virtual time to `ms` after the start, checking each due try on the way.
  void run_until(int64_t ms) {
    while (now_ms < ms) {
      ASSERT_TRUE(settled()) << "at " << now_ms << " ms";
      clock.advance_ms(100);
      now_ms += 100;
      if (next < std::size(kDue) && now_ms == kDue[next]) {
        ASSERT_TRUE(wait_tries(next + 2)) << "try due at " << now_ms << " ms";
        next++;
      }
      EXPECT_EQ(tries(), next + 1) << "at " << now_ms << " ms";
    }
  }

  static constexpr int64_t kDue[] = {100, 300, 700, 1500, 3100, 6300};
  hu::test::TempRoot root;
  std::unique_ptr<FakeDaemon> daemon = std::make_unique<FakeDaemon>();
  jxq_ipod_client* client = nullptr;
  hu::LogCapture log;
  hu::VirtualClock clock;
  int64_t now_ms = 0;
  size_t next = 0;
};

TEST_F(BackoffTest, EventThreadTriesSevenTimesInTenSecondsAndStopsAtOnce) {
  jxq_ipod_set_loopthread(client, 1);
  daemon.reset();
  ASSERT_TRUE(wait_tries(1));  // at once when the connection closes
  run_until(10000);
  EXPECT_EQ(tries(), 7u);
  // The thread now waits 5 s for the next try; stopping it does not wait.
  // Virtual time stands still meanwhile: a stop that waited for the try
  // would never return, whatever the load. The real times are only
  // reported.
  int64_t ms[2] = {};
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }, &ms[0]));
  EXPECT_EQ(tries(), 7u);
  // Closing while the thread waits returns at once too.
  jxq_ipod_set_loopthread(client, 1);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_close(client); }, &ms[1]));
  client = nullptr;
  printf("stops in %lld and %lld ms\n", (long long)ms[0], (long long)ms[1]);
}

TEST_F(BackoffTest, ReturningDaemonIsReachedAtTheNextDueTry) {
  jxq_ipod_set_loopthread(client, 1);
  daemon.reset();
  ASSERT_TRUE(wait_tries(1));
  run_until(1500);
  daemon = std::make_unique<FakeDaemon>();
  ASSERT_TRUE(daemon->listen_abstract());
  run_until(3000);
  EXPECT_EQ(daemon->connections(), 0);
  ASSERT_TRUE(settled());
  clock.advance_ms(100);
  ASSERT_TRUE(daemon->wait_connections(1));
  ASSERT_TRUE(daemon->wait_requests(1));
  EXPECT_EQ(daemon->requests()[0].code, JXQIPOD_FN_HELLO);
  EXPECT_EQ(tries(), 5u);
  jxq_ipod_set_loopthread(client, 0);
  EXPECT_GE(jxq_ipod_fd(client), 0);
  // Back to the first step after a success: a new loss retries at once.
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 1);
}

TEST_F(BackoffTest, ApplicationPassBeforeTheDueTimeDoesNotTry) {
  daemon.reset();
  EXPECT_EQ(jxq_ipod_read(client), -1);  // sees the close and tries at once
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(jxq_ipod_read(client), -1);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), -1);
  EXPECT_EQ(tries(), 1u);
  clock.advance_ms(99);
  EXPECT_EQ(jxq_ipod_read(client), -1);
  EXPECT_EQ(tries(), 1u);
  clock.advance_ms(1);
  EXPECT_EQ(jxq_ipod_read(client), -1);
  EXPECT_EQ(tries(), 2u);
  // The next step is 200 ms.
  clock.advance_ms(199);
  EXPECT_EQ(jxq_ipod_read(client), -1);
  EXPECT_EQ(tries(), 2u);
  clock.advance_ms(1);
  EXPECT_EQ(jxq_ipod_read(client), -1);
  EXPECT_EQ(tries(), 3u);
}

struct Events {
  std::mutex mu;
  size_t n = 0;
  static void cb(jxq_ipod_client*, jxq_ipod_event*, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->n++;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return n;
  }
};

TEST_F(ClientTest, SessionIndexFollowsItsDeviceWhenEarlierOnesLeave) {
  serialize_value* list = serialize_array();
  for (const char* s : {"A", "B", "C"}) serialize_array_add(list, make_device(s));
  daemon.set_devices(list);
  connect();
  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  ASSERT_EQ(jxq_ipod_open_session_sync(client, 2), 1);
  daemon.push_event("disconnected_ipod", "A", serialize_string("A"));
  ASSERT_TRUE(pump_until([&] { return events.size() == 1; }));
  EXPECT_EQ(jxq_ipod_current_session(client), 1);
  EXPECT_STREQ(jxq_ipod_device_serial(client, jxq_ipod_current_session(client)), "C");
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 1);
  // A device after the session's leaves the index alone.
  serialize_value* d = make_device("D");
  daemon.push_event("connected_ipod", "D", d);
  daemon.push_event("disconnected_ipod", "D", serialize_string("D"));
  ASSERT_TRUE(pump_until([&] { return events.size() == 3; }));
  EXPECT_EQ(jxq_ipod_current_session(client), 1);
  daemon.push_event("disconnected_ipod", "C", serialize_string("C"));
  ASSERT_TRUE(pump_until([&] { return events.size() == 4; }));
  EXPECT_EQ(jxq_ipod_current_session(client), -1);
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 0);
  EXPECT_EQ(jxq_ipod_device_count(client), 1);
}

}  // namespace
}  // namespace appledev::test
