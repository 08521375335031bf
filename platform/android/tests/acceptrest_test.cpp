// What a listener does with a failed accept: skip, rest or end; the rest's
// length while a shortage lasts; its two log lines; the wait that a stop cuts
// short. On the virtual clock.
#include <hu/acceptrest.h>

#include <android/log.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(AcceptRest, EachFailureIsSkippedRestedOnOrEnds) {
  struct Case {
    int err;
    hu::AcceptRest::Outcome want;
  } cases[] = {
      {EAGAIN, hu::AcceptRest::kSkip},      {EINTR, hu::AcceptRest::kSkip},
      {ECONNABORTED, hu::AcceptRest::kSkip}, {EPROTO, hu::AcceptRest::kSkip},
      {ENETUNREACH, hu::AcceptRest::kSkip}, {EMFILE, hu::AcceptRest::kRest},
      {ENFILE, hu::AcceptRest::kRest},      {ENOMEM, hu::AcceptRest::kRest},
      {ENOBUFS, hu::AcceptRest::kRest},     {EBADF, hu::AcceptRest::kEnd},
      {EINVAL, hu::AcceptRest::kEnd},       {ENOTSOCK, hu::AcceptRest::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.err));
    EXPECT_EQ(hu::AcceptRest::classify(c.err), c.want);
    hu::VirtualClock clock;
    std::vector<std::string> lines;
    hu::AcceptRest rest("t", "x", [&](int, const char* l) { lines.push_back(l); });
    EXPECT_EQ(rest.failed(c.err), c.want);
    // Only a shortage rests, and says so.
    EXPECT_EQ(rest.resting(), c.want == hu::AcceptRest::kRest);
    EXPECT_EQ(rest.pollFd(7), c.want == hu::AcceptRest::kRest ? -1 : 7);
    EXPECT_EQ(lines.size(), c.want == hu::AcceptRest::kRest ? 1u : 0u);
  }
}

// 100 ms, doubling while the shortage lasts, at most 1 s; one line as it
// begins and one as a connection is taken again, then 100 ms afresh.
TEST(AcceptRest, RestsDoubleToOneSecondWithALineAtEachEnd) {
  hu::VirtualClock clock;
  hu::LogCapture log;
  hu::AcceptRest rest("resttest", "socket 'x'");
  const int64_t want_ms[] = {100, 200, 400, 800, 1000, 1000};
  for (int64_t ms : want_ms) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(rest.failed(EMFILE), hu::AcceptRest::kRest);
    const int64_t begun = hu_clock_monotonic_ns();
    EXPECT_EQ(rest.restUntilNs(), begun + ms * 1000000);
    EXPECT_EQ(rest.deadline(-1), begun + ms * 1000000);
    EXPECT_EQ(rest.deadline(begun + 5), begun + 5);
    clock.advance_ms(ms - 1);
    EXPECT_TRUE(rest.resting());
    EXPECT_EQ(rest.failed(EAGAIN), hu::AcceptRest::kSkip);  // nothing waits: still short
    clock.advance_ms(1);
    EXPECT_FALSE(rest.resting());
    EXPECT_EQ(rest.restUntilNs(), -1);
  }
  rest.accepted();
  rest.accepted();  // no shortage: nothing to say
  EXPECT_EQ(rest.failed(ENOMEM), hu::AcceptRest::kRest);
  EXPECT_EQ(rest.restNs(), hu::AcceptRest::kFirstRestNs);
  auto began = log.find("socket 'x': cannot accept a connection: ", "resttest");
  ASSERT_EQ(began.size(), 2u);
  EXPECT_NE(began[0].text.find("Too many open files; not accepting for 100 ms"), std::string::npos)
      << began[0].text;
  EXPECT_EQ(began[0].priority, ANDROID_LOG_WARN);
  auto ended = log.find("socket 'x': accepting again after 3500 ms (6 tries failed meanwhile)", "resttest");
  ASSERT_EQ(ended.size(), 1u);
}

// A listener that accepts until accept fails meets a full descriptor table
// whether or not a connection waits: with nobody waiting nobody was
// refused, so there is no rest and no line.
TEST(AcceptRest, AShortageWithNobodyWaitingRefusedNobody) {
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Abstract, named after this process: no other run meets it.
  const std::string name = std::string(1, '\0') + "acceptrest-test." + std::to_string(getpid());
  memcpy(addr.sun_path, name.data(), name.size());
  const socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  std::vector<std::string> lines;
  hu::AcceptRest rest("t", "x", [&](int, const char* l) { lines.push_back(l); });
  EXPECT_EQ(rest.failed(EMFILE, lfd), hu::AcceptRest::kSkip);
  EXPECT_FALSE(rest.resting());
  EXPECT_TRUE(lines.empty());
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&addr), len), 0);
  EXPECT_EQ(rest.failed(EMFILE, lfd), hu::AcceptRest::kRest);
  EXPECT_TRUE(rest.resting());
  EXPECT_EQ(lines.size(), 1u);
  close(c);
  close(lfd);
}

// A shortage found after the accept (a thread, a client's state) rests the
// same way, with its own words.
TEST(AcceptRest, AShortageAfterTheAcceptRestsToo) {
  hu::VirtualClock clock;
  std::vector<std::string> lines;
  hu::AcceptRest rest("t", "endpoint e", [&](int, const char* l) { lines.push_back(l); });
  rest.shortOf("start a thread", EAGAIN);
  EXPECT_TRUE(rest.resting());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "endpoint e: cannot start a thread: Resource temporarily unavailable; not accepting "
                      "for 100 ms at a time until it passes");
}

// The wait of a listener with nothing else to do: to the rest's end, or
// until its stop descriptor wakes it.
TEST(AcceptRest, WaitOutEndsWithTheRestOrAtAStop) {
  hu::VirtualClock clock;
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  hu::AcceptRest rest("t", "x", [](int, const char*) {});
  rest.failed(EMFILE);
  auto waited = std::async(std::launch::async, [&] { return rest.waitOut(stop[0]); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(100);
  EXPECT_TRUE(waited.get());  // the rest passed
  rest.failed(EMFILE);
  waited = std::async(std::launch::async, [&] { return rest.waitOut(stop[0]); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  EXPECT_FALSE(waited.get());  // woken
  EXPECT_TRUE(rest.resting());
  close(stop[0]);
  close(stop[1]);
}

}  // namespace
