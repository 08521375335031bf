// The session's entry points short of memory or descriptors: each answers
// its error and keeps nothing (no interface, no thread, no descriptor), or
// makes a whole session that is then destroyed; none lets an exception out.
#include <gtest/gtest.h>
#include <hu/allocspare.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>

#include "api_fixture.h"

namespace apitest {
namespace {

class ApiShortage : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    hu::test::start_hang_guard();
  }
  // After a create that answered r: nothing of a refused create is left;
  // a session made is destroyed whole.
  void afterCreate(const std::string& at, uint32_t r, uint32_t h) {
    if (r == 0) {
      EXPECT_NE(h, 0u) << at;
      ASSERT_NE(aap_iface_current(), nullptr) << at;
      EXPECT_EQ(aap_destroy_session(&h), 0u) << at;
    } else {
      EXPECT_EQ(h, 0u) << at;
    }
    EXPECT_EQ(aap_iface_current(), nullptr) << at;
  }
};

TEST_F(ApiShortage, CreateKeepsNothing) {
  AAP_CallbackList t = app.table();
  AAP_WifiInfo w = wifi();
  uint32_t h = 0;
  ClockPump pump(clock);
  // What the process sets up once (the log, the OS layer's tables) is not
  // the session's.
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(aap_create_session(xmlPath.c_str(), &w, &t, &h), 0u);
    ASSERT_EQ(aap_destroy_session(&h), 0u);
  }
  const int fds = hu::test::process_fds(getpid());
  const auto run = [&] {
    h = 0;
    return aap_create_session(xmlPath.c_str(), &w, &t, &h);
  };
  const auto fdsBack = [&](const std::string& at) {
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
        << at << ": " << hu::test::process_fd_targets(getpid());
  };
  const long made = hu::test::walk_failing_allocations("aap_create_session", run, [&](long n, bool, uint32_t r) {
    const std::string at = "allocation " + std::to_string(n);
    afterCreate(at, r, h);
    fdsBack(at);
  });
  ASSERT_GE(made, 0);
  hu::test::walk_descriptor_limits("aap_create_session", run, [&](int extra, uint32_t r) {
    const std::string at = std::to_string(extra) + " free";
    afterCreate(at, r, h);
    fdsBack(at);
  });
  // A thread it cannot start (the event thread, the session's work queue,
  // the TCP server's accept thread) fails the create: a session made has
  // every one of them, its TCP server accepting.
  const int tasks = hu::test::process_threads();
  const long started = hu::test::walk_failing_thread_starts("aap_create_session", run, [&](long n, bool failed, uint32_t r) {
    const std::string at = "thread start " + std::to_string(n);
    if (r == 0) {
      AAP_SessionHandle* s = serviceSession();
      ASSERT_NE(s, nullptr) << at;
      EXPECT_TRUE(s->transport_iface->tcp_listener() != nullptr && s->transport_iface->tcp_listener()->accepting())
          << at;
      EXPECT_FALSE(failed) << at << ": answered 0 without a thread it needs";
    }
    afterCreate(at, r, h);
    fdsBack(at);
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_threads() == tasks; }, 10000))
        << at << ": " << hu::test::process_threads();
  });
  EXPECT_GE(started, 3);
}

TEST_F(ApiShortage, StartKeepsNothing) {
  ClockPump pump(clock);
  // Each round starts a fresh session with the phone on its TCP link.
  const auto fresh = [&] {
    if (aap_iface_current() != nullptr) {
      EXPECT_EQ(aap_destroy_session(&handle), 0u);
    }
    phone.reset();
    create();
    phoneConnects();
  };
  fresh();
  fresh();
  const int fds = hu::test::process_fds(getpid());
  AAP_StartInfo st = startInfo();
  // The start is answered once queued; its outcome comes as a session
  // status (connecting, or the failure's code).
  Call status;
  const auto start = [&] {
    const uint32_t r = aap_start_session(&handle, &st);
    if (r != 0) return r;
    hu::AllocSpare spare;
    return app.slot(1, &status, 5000) ? 0u : 0xDEADu;
  };
  const auto check = [&](const std::string& at, uint32_t r) {
    EXPECT_NE(r, 0xDEADu) << at << ": no session status after the start";
    if (r == 0) {
      // Connecting, or a failed start with its reason.
      EXPECT_TRUE(status.a == AAP_SESSION_STATE_CONNECTING || status.b != 0)
          << at << ": status " << status.a << "/" << status.b;
    } else {
      EXPECT_EQ(iface()->session_started.load(), 0u) << at;
    }
    fresh();
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
        << at << ": " << hu::test::process_fd_targets(getpid());
  };
  // A start makes thousands of allocations and each case starts a fresh
  // session: every n of the first ones (the parts' set-up), then a sample
  // (HU_FAILALLOC_EVERY=1 walks them all).
  hu::test::WalkSteps steps;
  steps.every = 60;
  steps.step = 101;
  const long made = hu::test::walk_failing_allocations(
      "aap_start_session", start, [&](long n, bool, uint32_t r) { check("allocation " + std::to_string(n), r); },
      20000, steps);
  ASSERT_GE(made, 0);
  hu::test::walk_descriptor_limits(
      "aap_start_session", start,
      [&](int extra, uint32_t r) { check(std::to_string(extra) + " free", r); });
  // A thread it cannot start fails the start with its reason; a start
  // that says connecting has every thread a clean one has (its transport's
  // readers and writer, each audio sink's work queue, the timer).
  ASSERT_EQ(0u, start());
  ASSERT_EQ(AAP_SESSION_STATE_CONNECTING, status.a);
  const int running = hu::test::process_threads();
  fresh();
  const long started = hu::test::walk_failing_thread_starts("aap_start_session", start, [&](long n, bool failed, uint32_t r) {
    const std::string at = "thread start " + std::to_string(n);
    if (r == 0 && status.a == AAP_SESSION_STATE_CONNECTING) {
      EXPECT_FALSE(failed) << at << ": connecting without a thread it needs";
      EXPECT_EQ(running, hu::test::process_threads()) << at;
    }
    check(at, r);
  });
  EXPECT_GE(started, 3);
}

}  // namespace
}  // namespace apitest
