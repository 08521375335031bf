#pragma once
// A daemon's start with each of its thread starts failing in turn (EAGAIN, a
// shortage of threads, through the thread-start preload): every row either
// serves (its client answered, its service published) or ends with a
// non-zero status and a line saying what could not start ("Unable to ...
// (Resource temporarily unavailable)"), never aborted. Past the start nothing
// fails, so the walk ends at the first row that serves with its start
// unfailed.
#include <gtest/gtest.h>
#include <hu/testproc.h>

#include <functional>
#include <string>

namespace hu::test {

enum class StartOutcome { kServed, kEnded, kNeither };

struct StartWalkSides {
  // Starts the program with its n-th thread start failing; waits until its
  // client is answered or it ended.
  std::function<StartOutcome(int n)> start;
  // What the last start logged.
  std::function<std::string()> log;
  // Its service published (looked at until it is, after a row that served).
  std::function<bool()> published;
  // The checks of a row that ended, beyond its line (its status, nothing
  // published by it); `text` is its log.
  std::function<void(const std::string& text)> ended;
};

struct StartWalk {
  int ended = 0;
  int served = 0;
  int rows = 0;
};

// A walk still failing the start at its row `most` fails: what lies past
// it was never tried.
inline StartWalk walk_thread_starts(const StartWalkSides& s, int most = 20) {
  StartWalk w;
  auto done = [&w] {
    printf("thread starts 1 to %d failed in turn: %d starts ended, %d served\n", w.rows, w.ended, w.served);
    return w;
  };
  for (int n = 1; n <= most; n++) {
    SCOPED_TRACE("thread start " + std::to_string(n));
    w.rows = n;
    const StartOutcome o = s.start(n);
    const std::string text = s.log();
    const bool failed = text.find("threadfail: thread start " + std::to_string(n) + " failed") != std::string::npos;
    if (o == StartOutcome::kNeither) {
      ADD_FAILURE() << "neither served nor ended\n" << text;
      return done();
    }
    if (o == StartOutcome::kServed) {
      w.served++;
      EXPECT_TRUE(wait_started(s.published)) << text;
      if (!failed) return done();  // the start is over
      continue;
    }
    w.ended++;
    EXPECT_TRUE(failed) << text;
    EXPECT_NE(std::string::npos, text.find("Unable to ")) << text;
    EXPECT_NE(std::string::npos, text.find("(Resource temporarily unavailable)")) << text;
    s.ended(text);
  }
  ADD_FAILURE() << "the start still failed its thread start " << most << ": the walk never reached its end";
  return done();
}

}  // namespace hu::test
