// The source's init and start short of memory, descriptors or threads: each
// answers its error and leaves no graph, thread or descriptor behind (a
// failed start leaves the idle graph it began with), or builds what a stop
// then takes down whole; none lets an exception out or waits for ever. (The RTP set-up is left out: the system's RTP library writes through
// an allocation that failed and loses its address lookup when it cannot
// make its socket.)
#include <hu/failalloc.h>
#include <hu/testproc.h>

#include "graph_fixture.h"

using namespace wfdtest;

namespace {

class WfdShortage : public ::testing::Test {
 protected:
  Devices dev;
  Receiver rx;
  WfdSourceConfig cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  void SetUp() override { hu::test::start_hang_guard(); }
  void TearDown() override { QVR_WFD_SOURCE_Stop(&cfg); }
  // After a stop: no graph, session, thread or descriptor is left.
  void nothingLeft(const std::string& at, int fds, int tasks) {
    EXPECT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg)) << at;
    EXPECT_EQ(WFD_GRAPH_NONE, qvr_omx_wfd_source_get_state()) << at;
    EXPECT_EQ(nullptr, cfg.rtp_session) << at;
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
        << at << ": " << hu::test::process_fd_targets(getpid());
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_threads() == tasks; }, 10000)) << at;
  }
};

TEST_F(WfdShortage, InitAndStartShortOfMemoryOrDescriptorsKeepNothing) {
  // What the process sets up once (the RTP library, the log) is not the
  // session's.
  start_session(cfg, rx.port());
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  const int fds = hu::test::process_fds(getpid());
  const int tasks = hu::test::process_threads();
  struct Case {
    const char* what;
    std::function<void()> before;  // with allocations working
    std::function<int32_t()> call;
    int32_t made;  // the graph's state after a call that answered 0
  };
  const Case cases[] = {
      {"QVR_WFD_SOURCE_Init", [] {}, [&] { return QVR_WFD_SOURCE_Init(&cfg); }, WFD_GRAPH_IDLE},
      {"QVR_WFD_SOURCE_Start",
       [&] {
         ASSERT_EQ(0, QVR_WFD_SOURCE_Init(&cfg));
         ASSERT_EQ(0, QVR_WFD_SOURCE_Setup_RTP_Session(&cfg, 2000, "127.0.0.1", rx.port()));
       },
       // A start that answers 0 plays; one that fails leaves the graph
       // idle (never half started).
       [&] { return QVR_WFD_SOURCE_Start(); }, WFD_GRAPH_EXECUTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto state = [&](const std::string& at, int32_t r) {
      const int32_t s = qvr_omx_wfd_source_get_state();
      if (r == 0 && c.made >= 0) {
        EXPECT_EQ(c.made, s) << at;
      }
      if (r != 0) {
        // A failed init keeps no graph; a failed start the idle one.
        EXPECT_EQ(c.made == WFD_GRAPH_IDLE ? WFD_GRAPH_NONE : WFD_GRAPH_IDLE, s) << at;
      }
    };
    const long made = hu::test::walk_failing_allocations(c.what, c.call, [&](long n, bool, int32_t r) {
      state("allocation " + std::to_string(n), r);
      nothingLeft("allocation " + std::to_string(n), fds, tasks);
      c.before();
    });
    ASSERT_GE(made, 0);
    hu::test::walk_descriptor_limits(c.what, c.call, [&](int extra, int32_t r) {
      state(std::to_string(extra) + " free", r);
      nothingLeft(std::to_string(extra) + " free", fds, tasks);
      c.before();
    });
    // A thread that cannot start fails the call: no component is left
    // running on its own (the graph's threads are those it had before).
    const int before = hu::test::process_threads();
    const long started = hu::test::walk_failing_thread_starts(c.what, c.call, [&](long n, bool failed, int32_t r) {
      const std::string at = "thread start " + std::to_string(n);
      if (failed) {
        EXPECT_NE(0, r) << at;
        EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_threads() == before; }, 10000))
            << at << ": " << hu::test::process_threads();
      }
      state(at, r);
      nothingLeft(at, fds, tasks);
      c.before();
    });
    EXPECT_GT(started, 0);
    ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  }
}

}  // namespace
