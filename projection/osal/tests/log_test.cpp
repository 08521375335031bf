/*
 * Feeds preference strings and log calls to the OS layer's logger and checks the global settings a
 * string leaves behind and the lines that reach the platform log, read back through a LogCapture.
 * The settings are process-wide, so the fixture restores one initial state before and after each
 * test, and the two preference tables do so again for each row. The environment's preference,
 * taken only once, is tested in a forked child.
 */
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <omra_osal.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "osal_test_util.h"

namespace {

// The state the tables start from: levels 1 and 2 shown for every module. LOG_PREF and its read
// mark are cleared too, otherwise a value from the environment could take the place of the strings
// the tests pass.
void reset_logger() {
  g_uiMxEnabledLogLevel = 2;
  g_uiEnabledModuleMask = 0xFFFFFFFFu;
  g_uiPerformance = 0;
  g_uiOutputStreamId = 1;
  g_uiEnvValueRead = 0;
  strcpy(g_acFilePath, "/tmp/QUELM_LOG.txt");
  unsetenv("LOG_PREF");
}

class LogFilter : public ::testing::Test {
 protected:
  void SetUp() override { reset_logger(); }
  void TearDown() override { reset_logger(); }

  // Clears first, so that a line from an earlier probe cannot answer for this one.
  bool shown(uint32_t level, uint32_t module) {
    cap.clear();
    omra_print_log(level, module, 12, "PROBE", "probe %d\n", 7);
    return cap.contains("probe 7", "PROBE");
  }

  hu::LogCapture cap;
};

struct Expect {
  uint32_t module;
  uint32_t level;
  bool shown;
};

struct FilterCase {
  const char* name;
  const char* pref;  // null: the initial state
  std::vector<Expect> expects;
};

TEST_F(LogFilter, LevelAndModuleTable) {
  const std::vector<FilterCase> cases = {
      {"initial", nullptr, {{0, 3, false}, {0, 2, true}, {0, 1, true}, {8, 2, true}, {8, 3, false}}},
      {"all modules level 3",
       "AAP_IFACE -s -a -l3",
       {{0, 3, true}, {0, 4, false}, {1, 1, true}, {0x80, 3, true}, {0x80, 4, false}}},
      // Bits 1 and 4 enabled: their modules up to 4, others and the OS layer 1 and 2 only.
      {"module list",
       "-m2,5 -l4",
       {{0x2, 4, true}, {0x10, 4, true}, {0x12, 4, true}, {0x2, 5, false}, {0x1, 2, true},
        {0x1, 3, false}, {0x4, 1, true}, {0, 2, true}, {0, 3, false}, {0, 4, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logger();
    if (c.pref) omra_set_log_preference(c.pref, nullptr, nullptr);
    // A row names the module first, while shown() takes the level first. Under "-m2,5 -l4", {0x1,
    // 3, false} probes level 3 of module 0x1, which is not in the mask 0x12 and so stays at levels
    // 1 and 2.
    for (const auto& e : c.expects)
      EXPECT_EQ(shown(e.level, e.module), e.shown) << "module " << e.module << " level " << e.level;
  }
}

struct PrefCase {
  const char* pref;
  uint32_t level;
  uint32_t mask;
  bool invalid_logged;
};

// Module numbers count from 1: number n sets bit n - 1. So "-m1,3x,4" gives 0x1 | 0x8 = 0x9, and
// "-m1 -m3" gives 0x1 | 0x4 = 0x5.
TEST_F(LogFilter, PreferenceOptions) {
  const PrefCase cases[] = {
      {"-m0,33", 2, 0xFFFFFFFFu, false},   // out of range: mask untouched
      {"-mabc", 2, 0xFFFFFFFFu, true},     // not a number
      {"-m1,3x,4", 2, 0x9u, true},         // a bad entry counts as 0
      {"-m1 -m3", 2, 0x5u, false},         // the first number clears, later ones add
      {"-l9", 2, 0xFFFFFFFFu, false},      // 7 to 9 change nothing
      {"-lx", 0, 0xFFFFFFFFu, true},       // a non-digit sets 0
      {"-l6", 6, 0xFFFFFFFFu, false},
      {"-l -l45 -m", 2, 0xFFFFFFFFu, false},  // ignored shapes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pref);
    reset_logger();
    cap.clear();
    omra_set_log_preference(c.pref, nullptr, nullptr);
    EXPECT_EQ(g_uiMxEnabledLogLevel, c.level);
    EXPECT_EQ(g_uiEnabledModuleMask, c.mask);
    EXPECT_EQ(cap.contains("Invalid string is passed. string = ", "OMRA_LOG"), c.invalid_logged);
  }
}

TEST_F(LogFilter, OutputChoiceAndFileNameAreRecorded) {
  int param = 0;
  auto cb = [](const char*, void*) {};
  omra_set_log_preference("-c", cb, &param);
  EXPECT_EQ(g_uiOutputStreamId, 3u);
  EXPECT_EQ(g_fpLogCallback, (OMRA_LogCallback)cb);
  EXPECT_EQ(g_pvCallbackParam, &param);
  omra_set_log_preference("first -f second", nullptr, nullptr);
  EXPECT_EQ(g_uiOutputStreamId, 2u);
  EXPECT_STREQ(g_acFilePath, "/tmp/second.txt");
  // The name has 32 characters and would make 37 with "/tmp/" in front; the path is cut to 31.
  omra_set_log_preference("averyveryverylongloggingfilename", nullptr, nullptr);
  EXPECT_EQ(g_uiOutputStreamId, 1u);  // every argument parse starts from the platform log
  EXPECT_EQ(strlen(g_acFilePath), 31u);
  EXPECT_EQ(std::string(g_acFilePath, 5), "/tmp/");
  // Still written to the platform log whatever the choice.
  EXPECT_TRUE(shown(1, 0));
}

TEST_F(LogFilter, LevelZeroNeedsTraceOptionAndCarriesMicroseconds) {
  EXPECT_FALSE(shown(0, 0));
  omra_set_log_preference("-t", nullptr, nullptr);
  int64_t before = hu_clock_realtime_ns() / 1000;
  cap.clear();
  omra_print_log(0, 0, 42, "PROBE", "trace %s\n", "here");
  int64_t after = hu_clock_realtime_ns() / 1000;
  auto e = cap.find("trace here", "PROBE");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].priority, 2);
  std::smatch m;
  // The match results point into e[0].text, so e must live until m[1] has been read.
  ASSERT_TRUE(std::regex_match(e[0].text, m, std::regex(R"((\d+) ::42::trace here\n)"))) << e[0].text;
  int64_t us = std::stoll(m[1]);
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);
}

TEST_F(LogFilter, CompositionPriorityAndLength) {
  cap.clear();
  omra_print_log(1, 0, 797, "OSAL_THREAD", "Mutex lock failed. Error=%d\n", 22);
  auto e = cap.find("Mutex lock failed", "OSAL_THREAD");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "797::Mutex lock failed. Error=22\n");
  EXPECT_EQ(e[0].priority, 6);

  const std::pair<uint32_t, int> prio[] = {{1, 6}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {6, 2}, {7, 0}};
  // Lets all seven levels through, so that each one's Android priority can be seen.
  g_uiMxEnabledLogLevel = 7;
  for (auto [level, p] : prio) {
    cap.clear();
    omra_print_log(level, 0, 1, "PRIO", "x");
    auto got = cap.find("x", "PRIO");
    ASSERT_EQ(got.size(), 1u) << level;
    EXPECT_EQ(got[0].priority, p) << level;
  }

  // Cut to 299 characters; a conversion cut in half is dropped, not expanded.
  std::string longfmt(400, 'a');
  cap.clear();
  omra_print_log(1, 0, 1, "LONG", "%s", longfmt.c_str());  // the format is "%s"
  // The prefix "1::" counts towards the limit: 3 + 295 = 298, so of "%lu" only the percent sign
  // would fit as character 299, and it is dropped. The plain format further down keeps 299 - 3 =
  // 296 of its 400 letters.
  std::string fmt(295, 'b');
  fmt += "%lu";
  omra_print_log(1, 0, 1, "LONG", fmt.c_str(), 5UL);
  auto l = cap.find("b", "LONG");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].text.size(), 298u);
  EXPECT_EQ(l[0].text.back(), 'b');
  // The "%s" line above also consists of the letter a and would be found as a second match.
  cap.clear();
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
  omra_print_log(1, 0, 1, "LONG", longfmt.c_str());  // a format of 400 plain characters
#ifdef __clang__
#pragma clang diagnostic pop
#endif
  auto a = cap.find("a", "LONG");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text.size(), 299u);
}

TEST_F(LogFilter, EnvironmentPreferenceIsTakenOncePerProcess) {
  // A child keeps the changed environment and the read mark out of the other tests. It answers by
  // exit code, one per check, because a failed expectation there would not be counted in this
  // process.
  int rc = osaltest::in_child([] {
    setenv("LOG_PREF", "ENVLOG -m3 -l5", 1);
    omra_set_log_preference("ARG -a -l1", nullptr, nullptr);
    if (g_uiEnvValueRead != 1) return 1;
    if (g_uiMxEnabledLogLevel != 5 || g_uiEnabledModuleMask != 0x4u) return 2;
    if (strcmp(g_acFilePath, "/tmp/ENVLOG.txt") != 0) return 3;
    setenv("LOG_PREF", "OTHER -a -l2", 1);
    omra_set_log_preference("ARG2 -a -l1", nullptr, nullptr);
    if (g_uiMxEnabledLogLevel != 5 || g_uiEnabledModuleMask != 0x4u) return 4;
    if (strcmp(g_acFilePath, "/tmp/ENVLOG.txt") != 0) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(LogFilter, NullPreferenceChangesNothing) {
  // A level other than the initial 2, so that a reset would show.
  omra_set_log_preference("-l4", nullptr, nullptr);
  omra_set_log_preference(nullptr, nullptr, nullptr);
  EXPECT_EQ(g_uiMxEnabledLogLevel, 4u);
}

}  // namespace
