// The shared test helpers where a fault of theirs would let a check pass
// that should fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <hu/startwalk.h>

#include <string>

namespace {

// A start that ends at every thread start failed, as a program would whose
// start makes more threads than a walk tries.
int g_row = 0;
const hu::test::StartWalkSides kEndsAtEveryRow{
    [](int n) {
      g_row = n;
      return hu::test::StartOutcome::kEnded;
    },
    [] {
      return "threadfail: thread start " + std::to_string(g_row) +
             " failed\nUnable to start a thread (Resource temporarily unavailable)\n";
    },
    [] { return false; },
    [](const std::string&) {},
};

}  // namespace

TEST(TestSupport, AThreadStartWalkThatNeverReachesTheStartsEndFails) {
  EXPECT_NONFATAL_FAILURE(hu::test::walk_thread_starts(kEndsAtEveryRow, 3), "the walk never reached its end");
  EXPECT_EQ(3, g_row) << "rows past the last one tried";
}
