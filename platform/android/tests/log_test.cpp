#include <android/log.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/repeatlog.h>

#define LOG_TAG "logtest"
#include <log/log.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

TEST(Log, CaptureKeepsPriorityTagAndText) {
  hu::LogCapture cap;
  ALOGE("failed %d", 42);
  __android_log_write(ANDROID_LOG_INFO, "other", "plain");
  __android_log_print(99, nullptr, "bad priority");
  auto e = cap.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(e[0].tag, "logtest");
  EXPECT_EQ(e[0].text, "failed 42");
  EXPECT_EQ(e[1].tag, "other");
  EXPECT_EQ(e[2].priority, 0);
  EXPECT_TRUE(cap.contains("plain", "other"));
  EXPECT_FALSE(cap.contains("plain", "logtest"));
}

TEST(Log, NestedCapturesAndThreads) {
  hu::LogCapture outer;
  ALOGI("before");
  {
    hu::LogCapture inner;
    std::thread t([] {
      for (int i = 0; i < 100; i++) ALOGD("thread %d", i);
    });
    t.join();
    EXPECT_EQ(inner.entries().size(), 100u);
    EXPECT_FALSE(inner.contains("before"));
  }
  EXPECT_EQ(outer.entries().size(), 101u);
}

TEST(Log, LongMessagesAreCutNotOverrun) {
  hu::LogCapture cap;
  std::string big(10000, 'x');
  __android_log_print(ANDROID_LOG_WARN, "t", "%s", big.c_str());
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_LT(cap.entries()[0].text.size(), 4096u);
}

// ---- repeated failures

namespace {

std::vector<std::string> texts(const hu::LogCapture& cap, const char* tag) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries())
    if (e.tag == tag) out.push_back(e.text);
  return out;
}

__attribute__((format(printf, 4, 5))) void hookLine(hu::RepeatLog& limit, int prio, const char* tag, const char* fmt,
                                                    ...) {
  va_list ap;
  va_start(ap, fmt);
  limit.vfail(prio, tag, fmt, ap);
  va_end(ap);
}

}  // namespace

// A chip that fails every millisecond for 3.5 s, then works again: the first
// failure, one count a second with the latest text, and the end.
TEST(RepeatLog, ARunLogsItsStartACountASecondAndItsEnd) {
  hu::VirtualClock clock;
  hu::LogCapture cap;
  hu::RepeatLog limit(ANDROID_LOG_ERROR, "rl1");
  EXPECT_TRUE(limit.fail("read error (%d)\n", -1));
  for (int i = 1; i < 3500; i++) {
    clock.advance_ms(1);
    EXPECT_FALSE(limit.fail("read error (%d)\n", i == 3499 ? -5 : -1));
  }
  EXPECT_EQ(3500u, limit.pending());
  limit.ok();
  limit.ok();
  EXPECT_EQ(0u, limit.pending());
  EXPECT_EQ(texts(cap, "rl1"), (std::vector<std::string>{
                                   "read error (-1)\n",
                                   "read error (-1) [repeated 1000 times, 1001 in all]\n",
                                   "read error (-1) [repeated 1000 times, 2001 in all]\n",
                                   "read error (-1) [repeated 1000 times, 3001 in all]\n",
                                   "read error (-5) [ended after 3500 times]\n",
                               }));
  for (const auto& e : cap.entries()) EXPECT_EQ(ANDROID_LOG_ERROR, e.priority);
}

TEST(RepeatLog, FormatsAreRunsOfTheirOwnAndAQuietSpellEndsOne) {
  hu::VirtualClock clock;
  hu::LogCapture cap;
  hu::RepeatLog limit(ANDROID_LOG_WARN, "rl2", nullptr, 100);
  // Two places' lines interleaved: each begins once.
  for (int i = 0; i < 50; i++) {
    limit.fail("header short (%d)", 3);
    limit.fail("checksum %x", i);
    clock.advance_ms(1);
  }
  EXPECT_EQ(texts(cap, "rl2"), (std::vector<std::string>{"header short (3)", "checksum 0"}));
  // A failure after a quiet spell longer than the interval is a new start;
  // the old run's end comes first. A lone failure ends without a line.
  cap.clear();
  clock.advance_ms(500);
  EXPECT_TRUE(limit.fail("header short (%d)", 4));
  limit.ok();
  EXPECT_EQ(texts(cap, "rl2"), (std::vector<std::string>{"header short (3) [ended after 50 times]", "header short (4)",
                                                         "checksum 31 [ended after 50 times]"}));
}

TEST(RepeatLog, AHookGivesEachLineItsPriorityAndTagAndASinkTakesThem) {
  static std::vector<std::string> sunk;
  sunk.clear();
  hu::VirtualClock clock;
  hu::RepeatLog limit(ANDROID_LOG_ERROR, "unused", [](int prio, const char* tag, const char* line) {
    sunk.push_back(std::to_string(prio) + " " + tag + " " + line);
  });
  hookLine(limit, ANDROID_LOG_WARN, "lib", "send to %s failed", "10.0.0.2");
  clock.advance_ms(600);
  hookLine(limit, ANDROID_LOG_WARN, "lib", "send to %s failed", "10.0.0.2");
  limit.ok();
  EXPECT_EQ(sunk, (std::vector<std::string>{"5 lib send to 10.0.0.2 failed",
                                            "5 lib send to 10.0.0.2 failed [ended after 2 times]"}));
}

// A retry's lines are its thread's alone to keep back: another thread's
// lines meanwhile are written, and so are the thread's own after it.
TEST(QuietRetry, KeepsBackTheLinesOfItsThreadOnlyWhileItLasts) {
  hu::LogCapture cap;
  {
    hu::QuietRetry outer;
    ALOGE("retry %d", 1);
    {
      hu::QuietRetry inner;
      __android_log_print(ANDROID_LOG_INFO, "lib", "open %s", "again");
      EXPECT_EQ(1u, inner.held());
    }
    std::thread([] { ALOGW("meanwhile"); }).join();
    EXPECT_EQ(2u, outer.held());
  }
  ALOGE("given up");
  std::vector<std::string> seen;
  for (const auto& e : cap.entries()) seen.push_back(e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"meanwhile", "given up"}));
}

// ---- lines of a steady state

#include <cutils/properties.h>
#include <hu/testroot.h>

namespace {

struct Frame {
  const char* kind;
  std::vector<uint8_t> bytes;
  const char* line;
};

bool noteFrame(hu::RepeatSummary& s, const Frame& f) {
  return s.note(ANDROID_LOG_DEBUG, "frames", f.kind, f.bytes.data(), f.bytes.size(), "%s", f.line);
}

}  // namespace

// A car's periodic status: two kinds of frame alternating every 100 ms, each
// unchanged. Each kind is written once, then one summary a minute counts
// both; a frame that carries something new is written at once, and the
// same text of another kind is still a kind of its own.
TEST(RepeatSummary, AlternatingKindsFoldIntoOneSummaryAMinute) {
  hu::VirtualClock clock;
  hu::LogCapture cap;
  hu::RepeatSummary s(ANDROID_LOG_INFO, "sum", {});
  const Frame temp{"F9 B2", {0xF9, 0xB2, 0x01, 0x2C}, "Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK"};
  const Frame climate{"FA", {0xFA, 0x23, 0x00, 0x2C, 0x2C, 0x00, 0x00, 0x6C, 0x12, 0xE4, 0x64, 0x34, 0x03, 0x00},
                      "SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE"};
  for (int i = 0; i < 1800; i++) {  // three minutes
    noteFrame(s, temp);
    noteFrame(s, climate);
    clock.advance_ms(100);
  }
  std::vector<std::string> lines = texts(cap, "frames");
  EXPECT_EQ(lines, (std::vector<std::string>{temp.line, climate.line}));
  std::vector<std::string> sums = texts(cap, "sum");
  ASSERT_EQ(2u, sums.size()) << "a summary a minute";
  EXPECT_EQ(sums[0],
            "601 more frames of kind F9 B2 unchanged in the last 60 s (Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK); "
            "600 more frames of kind FA unchanged in the last 60 s (SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE)");
  EXPECT_EQ(sums[1],
            "600 more frames of kind F9 B2 unchanged in the last 60 s (Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK); "
            "600 more frames of kind FA unchanged in the last 60 s (SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE)");
  EXPECT_EQ(598u + 599u, s.counted());

  // The temperature changes: its line at once; the other kind still folds.
  cap.clear();
  Frame warmer = temp;
  warmer.bytes[3] = 0x2D;
  EXPECT_TRUE(noteFrame(s, warmer));
  EXPECT_FALSE(noteFrame(s, climate));
  EXPECT_FALSE(noteFrame(s, warmer));
  EXPECT_EQ(texts(cap, "frames"), std::vector<std::string>{temp.line});
  // What is still counted goes out with the last summary.
  s.flush();
  ASSERT_EQ(1u, texts(cap, "sum").size());
  EXPECT_NE(std::string::npos, texts(cap, "sum")[0].find("599 more frames of kind F9 B2"));
  EXPECT_EQ(0u, s.counted());
}

// With its debug setting on every line is written as it comes; turned off,
// the lines fold again. Without content the text is what a line carries.
TEST(RepeatSummary, ADebugSettingWritesEveryLine) {
  hu::test::TempRoot root;
  hu::VirtualClock clock;
  hu::LogCapture cap;
  hu::RepeatSummary::Options o;
  o.noun = "commands";
  o.interval_ms = 1000;
  o.debug_property = "sumtest.debug";
  hu::RepeatSummary s(ANDROID_LOG_INFO, "sum", o);
  auto volume = [&](int v) { return s.note(ANDROID_LOG_INFO, "cmd", "volume", nullptr, 0, "setVolume idx=%d", v); };
  EXPECT_TRUE(volume(5));
  EXPECT_FALSE(volume(5));
  ASSERT_EQ(0, property_set("sumtest.debug", "1"));
  EXPECT_TRUE(s.debug());
  EXPECT_TRUE(volume(5));
  EXPECT_TRUE(volume(5));
  ASSERT_EQ(0, property_set("sumtest.debug", "0"));
  EXPECT_FALSE(volume(5));
  EXPECT_TRUE(volume(6));
  clock.advance_ms(1500);
  EXPECT_FALSE(volume(6));
  EXPECT_EQ(texts(cap, "cmd"), (std::vector<std::string>{"setVolume idx=5", "setVolume idx=5", "setVolume idx=5",
                                                          "setVolume idx=6"}));
  EXPECT_EQ(texts(cap, "sum"),
            std::vector<std::string>{"3 more commands of kind volume unchanged in the last 2 s (setVolume idx=6)"});
}

// A daemon whose rounds have more kinds of line than a frame link keeps them
// all with its bound raised: the second round is counted whole, and one
// summary follows. A line that says no more than its kind's name is not
// quoted after it.
TEST(RepeatSummary, KindsUpToTheirBoundAreKeptAndANameIsNotQuotedTwice) {
  hu::VirtualClock clock;
  hu::LogCapture cap;
  hu::RepeatSummary::Options o;
  o.noun = "lines";
  o.max_kinds = 24;
  hu::RepeatSummary s(ANDROID_LOG_INFO, "sum", o);
  auto round = [&] {
    int written = 0;
    for (int k = 0; k < 20; k++) {
      const std::string kind = "step " + std::to_string(k);
      written += s.note(ANDROID_LOG_INFO, "steps", kind.c_str(), nullptr, 0, "%s\n", kind.c_str());
    }
    written += s.note(ANDROID_LOG_INFO, "steps", "level", nullptr, 0, "level %d", 3);
    return written;
  };
  EXPECT_EQ(21, round());
  clock.advance_ms(1000);
  EXPECT_EQ(0, round());
  EXPECT_TRUE(texts(cap, "sum").empty());
  s.flush();
  std::vector<std::string> sums = texts(cap, "sum");
  ASSERT_EQ(1u, sums.size());
  EXPECT_EQ(0u, sums[0].find("1 more lines of kind step 0 unchanged in the last 1 s; 1 more lines of kind step 1 "))
      << sums[0];
  EXPECT_NE(std::string::npos, sums[0].find("; 1 more lines of kind step 19 unchanged in the last 1 s; "
                                            "1 more lines of kind level unchanged in the last 1 s (level 3)"))
      << sums[0];
  EXPECT_EQ(std::string::npos, sums[0].find("(step")) << sums[0];
}
