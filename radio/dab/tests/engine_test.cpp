// Task framework, counters, queues, labels and event texts, without sockets.
#include <dab/daemon.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/labels.h>

#include <dab/stationdb.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// The engine's tasks, counters, queues and stations are globals shared by these tests, so the
// fixture puts them back before and after each one. Tests rely on it for starting values they do
// not set, such as seconds at 0. FollowQueue is not reset here; the test that uses it does so
// itself.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dab::initTunerTasks();
    dab::UnbindAllTasks();
    dab::KeyQueue().reset();
    dab::SqUpdateQueue().reset();
    dab::Commands().avMode = 0;
    dab::Commands().statusMode = 0;
  }
  void TearDown() override {
    dab::UnbindAllTasks();
    // Takes capture_sink out again, so that a later test does not add to g_events unasked.
    dab::SetEventSink(nullptr);
    dab::initTunerTasks();
  }
};

// ---- queues ----

TEST_F(EngineTest, QueueHoldsFortyNineEntries) {
  // Entry i holds {i, 7}, so the first pop shows that the refused push did not overwrite the
  // oldest entry. One pop and one push then bring the count back to 49.
  dab::CmdQueue q;
  for (int i = 0; i < 49; i++) {
    uint8_t e[2] = {uint8_t(i), 7};
    ASSERT_EQ(1, q.push(e, 2)) << i;
  }
  uint8_t e = 99;
  EXPECT_EQ(0, q.push(&e, 1));  // the 50th
  uint8_t out[dab::kCmdEntrySize];
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(7, out[1]);
  EXPECT_EQ(1, q.push(&e, 1));  // room again, across the wrap
  EXPECT_EQ(49, q.count());
}

TEST_F(EngineTest, QueueEntriesAreCutAndZeroed) {
  dab::CmdQueue q;
  // A push longer than an entry is accepted and cut, not refused.
  uint8_t big[30];
  memset(big, 0xAB, sizeof big);
  ASSERT_EQ(1, q.push(big, 30));
  uint8_t one = 5;
  ASSERT_EQ(1, q.push(&one, 1));
  uint8_t out[dab::kCmdEntrySize];
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(0xAB, out[19]);
  // out still holds 0xAB from the first pop, so the 0 in out[1] must come from the entry: a short
  // push clears the rest of its slot.
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(5, out[0]);
  EXPECT_EQ(0, out[1]);
  EXPECT_FALSE(q.pop(out));
}

TEST_F(EngineTest, UniquePushAndBackgroundEntries) {
  // push_unique returns 0 when the same value is already waiting and leaves the queue as it was,
  // so 2, 2, 1 leaves two entries.
  dab::CmdQueue q;
  EXPECT_EQ(1, q.push_unique(2));
  EXPECT_EQ(0, q.push_unique(2));
  EXPECT_EQ(1, q.push_unique(1));
  EXPECT_EQ(2, q.count());

  // A background entry carries two numbers, given back in the order they were pushed. 174928 does
  // not fit 16 bits, so a narrower field would show here.
  dab::CmdQueue bg;
  EXPECT_EQ(1, bg.bgpush(174928, 255));
  uint32_t f = 0, s = 0;
  ASSERT_TRUE(bg.bgpop(&f, &s));
  EXPECT_EQ(174928u, f);
  EXPECT_EQ(255u, s);
  EXPECT_FALSE(bg.bgpop(&f, &s));
}

// An empty background queue is the normal case of its 1 ms drain: logged once
// until an entry comes again, not on every pop.
TEST_F(EngineTest, EmptyBackgroundQueueIsLoggedOncePerEmptying) {
  dab::CmdQueue bg;
  hu::LogCapture log;
  uint32_t f = 0, s = 0;
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(bg.bgpop(&f, &s));
  EXPECT_EQ(1, int(log.find("bgpop failed. msg queue is empty!!").size()));
  // One entry pushed and popped arms the message again. The log is counted from the start of the
  // test, so the second thousand pops bring the total to 2.
  ASSERT_EQ(1, bg.bgpush(174928, 40));
  ASSERT_TRUE(bg.bgpop(&f, &s));
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(bg.bgpop(&f, &s));
  EXPECT_EQ(2, int(log.find("bgpop failed. msg queue is empty!!").size()));
}

// ---- counters ----

TEST_F(EngineTest, CountersStopAtZero) {
  // Each counter gets fewer steps than the five rounds of ticks, or none: tune goes 2, 1, 0 and
  // has to stay there, where a plain decrement would end at -3. seconds is the exception, as it
  // counts up.
  dab::Counters& c = dab::Timers();
  c.tune = 2;
  c.labelHold = 1;
  c.scan = 1;
  c.annWait = 0;
  for (int i = 0; i < 5; i++) {
    dab::DAB_Tick100ms();
    dab::DAB_Tick1s();
  }
  EXPECT_EQ(0, c.tune.load());
  EXPECT_EQ(0, c.labelHold.load());
  EXPECT_EQ(0, c.scan.load());
  EXPECT_EQ(0, c.annWait.load());
  EXPECT_EQ(5, c.seconds.load());
}

TEST_F(EngineTest, BackupDelaySetsTheBackupFlagOnce) {
  dab::Counters& c = dab::Timers();
  // The flag is raised by the step from 1 to 0, not by the delay being 0. Once the flag has been
  // cleared, a further tick at 0 must leave it alone, or the backup would be asked for every
  // second.
  c.backupDelay = 2;
  dab::DAB_Tick1s();
  EXPECT_EQ(0, c.backupFlag.load());
  dab::DAB_Tick1s();
  EXPECT_EQ(1, c.backupFlag.load());
  c.backupFlag = 0;
  dab::DAB_Tick1s();
  EXPECT_EQ(0, c.backupFlag.load());
}

// When fmRetry runs out, the tick sets fmStatus to 3 and puts a 2 in the follow queue. If a 2 is
// waiting already no second one is added, so both cases end with one entry.
TEST_F(EngineTest, FmRetryExpiryQueuesOneFmTarget) {
  struct Case {
    bool queued;
  } cases[] = {{false}, {true}};
  for (const Case& k : cases) {
    dab::FollowQueue().reset();
    if (k.queued) dab::FollowQueue().push_unique(2);
    dab::Ddf().fmStatus = 0;
    dab::Timers().fmRetry = 1;
    dab::DAB_Tick1s();
    EXPECT_EQ(1, dab::FollowQueue().count()) << k.queued;
    EXPECT_EQ(3, dab::Ddf().fmStatus.load());
    uint8_t out[dab::kCmdEntrySize];
    ASSERT_TRUE(dab::FollowQueue().pop(out));
    EXPECT_EQ(2, out[0]);
    // Stays quiet once at zero.
    dab::Ddf().fmStatus = 0;
    dab::DAB_Tick1s();
    EXPECT_TRUE(dab::FollowQueue().empty());
    EXPECT_EQ(0, dab::Ddf().fmStatus.load());
  }
}

// This counter goes up, by one each second, and only while fmLink is set: one tick without the
// link leaves 0, two with it give 2.
TEST_F(EngineTest, LinkBackHoldCountsOnlyOnFm) {
  dab::Ddf().fmLink = 0;
  dab::DAB_Tick1s();
  EXPECT_EQ(0u, dab::Timers().linkBackHold.load());
  dab::Ddf().fmLink = 1;
  dab::DAB_Tick1s();
  dab::DAB_Tick1s();
  EXPECT_EQ(2u, dab::Timers().linkBackHold.load());
}

TEST_F(EngineTest, PeriodicRefreshOnlyWhenIdle) {
  // Ten one-second ticks are enough for the refresh to come due. It is made as a request of kind 4
  // with requested and busy both set.
  dab::ReconfigRequest* r = dab::Reconfig(1);
  for (int i = 0; i < 10; i++) dab::DAB_Tick1s();
  EXPECT_EQ(1, r->requested.load());
  EXPECT_EQ(1, r->busy.load());
  EXPECT_EQ(4, r->kind.load());

  // A request already made keeps its kind.
  r->requested = 1;
  // The refresh must not overwrite a request that is under way: the kind stays 2 through another
  // ten seconds.
  r->busy = 1;
  r->kind = 2;
  for (int i = 0; i < 10; i++) dab::DAB_Tick1s();
  EXPECT_EQ(2, r->kind.load());
  // Requested but no longer busy: still no refresh.
  r->busy = 0;
  for (int i = 0; i < 10; i++) dab::DAB_Tick1s();
  EXPECT_EQ(0, r->busy.load());
  EXPECT_EQ(2, r->kind.load());
  // Only the main tuner's request is touched.
  EXPECT_EQ(0, dab::Reconfig(2)->busy.load());
}

// ---- runner ----

std::vector<std::string> g_calls;

// Setting kDoneBit keeps the step number but tells the runner not to call the step again. The slot
// then rests until a new step is written.
void step_stop(dab::TunerTask* s) {
  g_calls.push_back("stop");
  s->step = uint8_t(s->step.load() | dab::kDoneBit);
}
// Moves the slot to the following step, which the runner calls on a later pass. The tuner id in
// the recorded name shows which slot was run.
void step_next(dab::TunerTask* s) {
  g_calls.push_back("next" + std::to_string(s->tunerId.load()));
  s->step = uint8_t(s->step.load() + 1);
}
// An entry function marks itself done in task, not in step, so the step number is still there for
// the steps that follow.
void entry_once(dab::TunerTask* s) {
  g_calls.push_back("entry");
  s->task = uint8_t(s->task.load() | dab::kDoneBit);
}

TEST_F(EngineTest, StoppedStepIsNotCalledAgain) {
  g_calls.clear();
  dab::BindTaskStep(dab::eTask_FreqTune, 1, step_stop);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  for (int i = 0; i < 3; i++) dab::runTunerTasks();
  EXPECT_EQ(std::vector<std::string>({"stop"}), g_calls);
  // A new step written from outside runs again.
  dab::MainTask().step = 1;
  dab::runTunerTasks();
  EXPECT_EQ(2u, g_calls.size());
}

TEST_F(EngineTest, EntryRunsOnceThenStepsFollow) {
  g_calls.clear();
  dab::BindTaskEntry(dab::eTask_Idle, entry_once);
  dab::BindTaskStep(dab::eTask_Idle, 1, step_next);
  dab::BindTaskStep(dab::eTask_Idle, 2, step_stop);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 1);
  // Four passes leave room for the three calls and would also show a call made after the stop.
  for (int i = 0; i < 4; i++) dab::runTunerTasks();
  EXPECT_EQ(std::vector<std::string>({"entry", "next1", "stop"}), g_calls);
  // Tasks without an entry function cannot be given one.
  dab::BindTaskEntry(dab::eTask_FreqTune, entry_once);
  EXPECT_FALSE(dab::TaskHasEntry(dab::eTask_FreqTune));
  g_calls.clear();
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 0);
  dab::runTunerTasks();
  EXPECT_TRUE(g_calls.empty());
}

// The sub slot is held while prepState is 4 and the target is of kind 1. The step stays bound and
// due, so it runs on the next pass after the kind changes; next2 shows that it ran for the sub
// tuner.
TEST_F(EngineTest, SubSlotHoldsWhileDabPreparationWaits) {
  g_calls.clear();
  dab::BindTaskStep(dab::eTask_Blending, 1, step_next);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_Blending, 1);
  dab::Ddf().prepState = 4;
  dab::Blend().targetKind = 1;
  dab::runTunerTasks();
  EXPECT_TRUE(g_calls.empty());
  dab::Blend().targetKind = 2;  // an FM target does not hold it
  dab::runTunerTasks();
  EXPECT_EQ(std::vector<std::string>({"next2"}), g_calls);
}

TEST_F(EngineTest, TaskTableNamesTheSteps) {
  EXPECT_EQ(3, dab::TaskStepCount(dab::eTask_Initialize));
  EXPECT_EQ(15, dab::TaskStepCount(dab::eTask_ServiceSelect));
  EXPECT_EQ(15, dab::TaskStepCount(dab::eTask_Blending));
  // Steps are numbered from 1, so a task's last step has the number of its step count. A number
  // past the end gives an empty string, not a null pointer.
  EXPECT_STREQ("sLoad_LSM", dab::TaskStepName(dab::eTask_WakeUp, 1));
  EXPECT_STREQ("sBlending_StartBlending", dab::TaskStepName(dab::eTask_Blending, 15));
  EXPECT_STREQ("", dab::TaskStepName(dab::eTask_WakeUp, 3));
  for (int t : {4, 6, 7, 10}) EXPECT_FALSE(dab::TaskHasEntry(t)) << t;
  // A step number beyond the task's list is never called.
  g_calls.clear();
  // The binding alone does not make step 3 callable: the runner goes by the task's own step count.
  dab::BindTaskStep(dab::eTask_WakeUp, 3, step_next);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_WakeUp, 3);
  dab::runTunerTasks();
  EXPECT_TRUE(g_calls.empty());
}

// ---- status report ----

std::vector<json> g_events;
// Stands in for the event socket. The record is turned into text and parsed during the call, so
// nothing keeps the data pointer. An event with no text is reported as not sent, with 0.
int capture_sink(int id, const void* data) {
  std::string t = dab::EventText(id, data);
  if (t.empty()) return 0;
  g_events.push_back(json::parse(t));
  return 1;
}

// Mode 1 reports the current station, mode 2 the target station with the second receiver's sq, and
// mode 3 nothing. The two stations and receivers get different values so that a mix-up shows;
// vber_val is the one taken from receiver 1 in mode 2.
TEST_F(EngineTest, StatusEveryThreeTicksInModesOneAndTwo) {
  g_events.clear();
  dab::SetEventSink(capture_sink);
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 174928; });
  dab::CurrentStation().edit([&](dab::StationRecord& s) { dab::SetLabel(s.Complabel, "Main \"One\""); });
  dab::TargetStation().edit([&](dab::StationRecord& s) { s.Freq = 227360; });
  dab::Receiver(1)->vberVal = 11;
  dab::Receiver(2)->vberVal = 22;
  dab::Receiver(2)->sq = 66;
  dab::Commands().statusMode = 1;
  dab::reportTunerStatus();
  // The first report goes out at once and starts the period; this one falls inside it and is
  // dropped. Three 100 ms ticks end the period.
  dab::reportTunerStatus();  // within the period
  ASSERT_EQ(1u, g_events.size());
  EXPECT_EQ("7", g_events[0]["msg_id"]);
  EXPECT_EQ("174928", g_events[0]["freq"]);
  EXPECT_EQ("Main \"One\"", g_events[0]["svc_label"]);
  EXPECT_EQ("TBD", g_events[0]["rs_error"]);
  for (int i = 0; i < 3; i++) dab::DAB_Tick100ms();
  dab::Commands().statusMode = 2;
  dab::reportTunerStatus();
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ("227360", g_events[1]["freq"]);
  EXPECT_EQ("11", g_events[1]["vber_val"]);  // from the main tuner
  EXPECT_EQ("66", g_events[1]["sq"]);
  EXPECT_EQ("2", g_events[1]["dab_sts"]);
  for (int i = 0; i < 3; i++) dab::DAB_Tick100ms();
  dab::Commands().statusMode = 3;
  dab::reportTunerStatus();
  EXPECT_EQ(2u, g_events.size());
}

// The text depends on the sub slot's task and step, and a task that is no background work gives an
// empty text. The 7 in Living Scan(7) is the livingScan counter.
TEST_F(EngineTest, StatusNamesTheBackgroundScan) {
  g_events.clear();
  dab::SetEventSink(capture_sink);
  dab::Commands().statusMode = 1;
  struct Case {
    int task, step;
    const char* text;
  } cases[] = {{8, 1, "All Scan"},          {9, 2, "Living Scan(7)"},  {9, 5, "PrepareBlending"},
               {10, 13, "Alternative Tune"}, {10, 14, "TimeAlignment"}, {10, 15, "Blendig..."},
               {2, 1, ""}};
  dab::Timers().livingScan = 7;
  for (const Case& k : cases) {
    dab::setTunerTask(&dab::SubTask(), uint8_t(k.task), uint8_t(k.step));
    // Ends the report period by hand; otherwise the reports after the first would be held back and
    // back() would still be the earlier event.
    dab::Timers().statusPeriod = 0;
    dab::reportTunerStatus();
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(k.text, g_events.back()["bg_scan_sts"]) << k.task << "/" << k.step;
  }
}

// ---- labels ----

std::string ebu(const std::vector<uint8_t>& in, int cap = 64, int escape = 0) {
  // The buffer is filled with x so that the terminator has to be written to be found. The capacity
  // counts the terminator: with 4, the text a, b, 0x80 gives ab, as the two bytes of the last
  // character would leave no room for the 0.
  std::vector<char> out(size_t(cap) + 1, 'x');
  int ol = cap, il = int(in.size());
  int r = dab::DAB_EbuLatinToUtf8(out.data(), &ol, in.data(), &il, escape);
  EXPECT_EQ(r, ol);
  EXPECT_EQ(0, out[size_t(ol)]);
  return std::string(out.data(), size_t(ol));
}

TEST_F(EngineTest, EbuLatinTable) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  } cases[] = {
      {{'A', 'b', '1'}, "Ab1"},
      {{0xA9}, "\xE2\x82\xAC"},         // euro
      {{0x24}, "\xC5\x82"},             // U+0142
      {{0x5C}, "\xC5\xAE"},             // U+016E, no backslash
      {{0x80, 0xFF}, "\xC3\xA1\xC4\xA7"},
      {{'a', 0x00, 'b'}, "a"},          // 0 ends the text
      {{0x0A}, "\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.out, ebu(k.in)) << k.out;
  // With escape set, a quote comes out with a backslash in front of it, ready for JSON text.
  EXPECT_EQ("a\\\"b", ebu({'a', 0x22, 'b'}, 64, 1));
  // A two-byte character that does not fit is left out whole.
  EXPECT_EQ("ab", ebu({'a', 'b', 0x80}, 4));
}

// The result is the number of bytes written, -2 for a broken surrogate pair and -1 for unusable
// arguments. With -2 the text before the fault is kept and terminated. The pair D83D DE00 is
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
TEST_F(EngineTest, Ucs2Conversion) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
    int result;
  } cases[] = {
      {{0x00, 'H', 0x00, 'i'}, "Hi", 2},
      {{0x20, 0xAC, 0x00}, "\xE2\x82\xAC", 3},                             // odd length rounded down
      {{0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80", 4},                   // a pair
      {{0x00, 'A', 0xD8, 0x3D}, "A", -2},                                  // lone high surrogate at the end
      {{0x00, 'A', 0xD8, 0x3D, 0x00, 'B'}, "A", -2},                       // high without low
      {{0x00, 'A', 0xDE, 0x00, 0x00, 'B'}, "A", -2},                       // low without high
  };
  for (const Case& k : cases) {
    char out[64];
    int ol = sizeof out, il = int(k.in.size());
    int r = dab::DAB_Ucs2ToUtf8(out, &ol, k.in.data(), &il, 0);
    EXPECT_EQ(k.result, r) << k.out;
    EXPECT_EQ(k.out, std::string(out));
  }
  char out[8];
  int ol = 8, il = -1;
  uint8_t in[2] = {0, 'a'};
  EXPECT_EQ(-1, dab::DAB_Ucs2ToUtf8(out, &ol, in, &il, 0));
  // The length is made good again so that the null output is the one fault in the next call.
  il = 2;
  EXPECT_EQ(-1, dab::DAB_CopyLabel(nullptr, &ol, in, &il, 0));
}

TEST_F(EngineTest, LabelFieldsByCharset) {
  uint8_t ebuLabel[16] = {'R', 'a', 'd', 'i', 'o', ' ', 0xA9, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char out[36];
  // Only the low nibble of the first argument picks the charset. The return value is the charset
  // of the result, 15 for UTF-8, and not that of the input. Padding spaces stay, while the zeros
  // in the UCS-2 label below end it.
  EXPECT_EQ(15, dab::DAB_ConvertLabelField(0x30, ebuLabel, out));  // low nibble 0
  EXPECT_EQ(std::string("Radio \xE2\x82\xAC         "), out);
  uint8_t ucs[16] = {0x00, 'U', 0x00, 'C', 0x00, 'S', 0x20, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(15, dab::DAB_ConvertLabelField(6, ucs, out));
  EXPECT_EQ(std::string("UCS\xE2\x82\xAC"), out);
}

// The 16 bytes of a label from the air as characters in the 36-byte field:
// what is no character becomes U+FFFD, a character the field's end cuts
// off is left out, and what widens past 35 bytes is cut between characters.
TEST_F(EngineTest, LabelFieldsHoldOnlyCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  auto pad = [](std::string s, char c = ' ') {
    s.resize(16, c);
    return s;
  };
  std::string euros, bad;
  // Both strings have 48 bytes. The field takes 35 and a terminator, so eleven characters of 3
  // bytes fit, 33 bytes, and a twelfth would need 36.
  for (int i = 0; i < 16; i++) euros += "\xE2\x82\xAC", bad += R;
  struct Case {
    const char* what;
    uint8_t charset;
    std::string in;  // 16 bytes
    std::string out;
    uint8_t reported;
  } cases[] = {
      {"EBU Latin widening past the field", 0, std::string(16, '\xA9'), euros.substr(0, 33), 15},
      {"UTF-8 as it is", 15, pad("Caf\xC3\xA9 \xF0\x9F\x8E\xB5"), pad("Caf\xC3\xA9 \xF0\x9F\x8E\xB5"), 15},
      {"UTF-8 cut inside a two-byte character", 15, pad("", 'a').substr(0, 15) + "\xC3", std::string(15, 'a'), 15},
      {"UTF-8 cut inside a three-byte character", 15, std::string(14, 'a') + "\xE2\x82", std::string(14, 'a'), 15},
      {"UTF-8 cut inside a four-byte character", 15, std::string(13, 'a') + "\xF0\x9F\x8E", std::string(13, 'a'), 15},
      // Each byte that cannot go on to a character is one U+FFFD.
      {"encoded surrogates", 15, pad("a\xED\xA0\x80" "b\xED\xBF\xBF"),
       "a" + R + R + R + "b" + R + R + R + std::string(8, ' '), 15},
      {"overlong forms", 15, pad("\xC0\xAF" "\xE0\x80\xAF" "\xF0\x80\x80\xAF"),
       R + R + R + R + R + R + R + R + R + std::string(7, ' '), 15},
      {"past U+10FFFF", 15, pad("x\xF4\x90\x80\x80y"), "x" + R + R + R + R + "y" + std::string(10, ' '), 15},
      {"no character at all, widening past the field", 15, std::string(16, '\xFF'), bad.substr(0, 33), 15},
      {"another charset: its characters", 4, pad("Comp\xE9"), "Comp" + R + std::string(11, ' '), 4},
  };
  for (const Case& k : cases) {
    // The converter is given no length and the field is 16 bytes, so a shorter case would have it
    // read past the string. The assertion stops the test first.
    ASSERT_EQ(16u, k.in.size()) << k.what;
    char out[36];
    // With the buffer full of x, a missing terminator makes strnlen return 36 and the check below
    // fails, without a read past the array.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(k.reported, dab::DAB_ConvertLabelField(k.charset, reinterpret_cast<const uint8_t*>(k.in.data()), out))
        << k.what;
    EXPECT_EQ(k.out, std::string(out, strnlen(out, sizeof out))) << k.what;
    EXPECT_LT(strnlen(out, sizeof out), sizeof out) << k.what;
  }
}

// ---- events ----

json parse(const std::string& t) {
  EXPECT_LE(t.size(), dab::kEventMax) << t;
  return json::parse(t);  // throws on invalid JSON
}

// Parsing undoes one level of escaping. A label escaped twice would come back with backslashes in
// it, and one not escaped would fail to parse or change. The charset reported is 15 whatever the
// record holds, as the text has been converted.
TEST_F(EngineTest, LabelsAreEscapedOnceInEvents) {
  struct Case {
    std::vector<uint8_t> dls;  // charset byte first
    std::string text;
  } cases[] = {
      {{0, 'a', 0x22, 'b', 0}, "a\"b"},
      {{0, 'a', 0x0A, 'b', 0}, "a\nb"},
      {{15, 'c', '\\', 'd', 0}, "c\\d"},
      {{15, 'e', 0x01, 0}, "e\x01"},
      {{0, 0xA9, 0x24, 0}, "\xE2\x82\xAC\xC5\x82"},
      {{6, 0x00, 'A', 0xD8, 0x3D, 0, 0}, "A"},
  };
  for (const Case& k : cases) {
    // The record is as large as a whole label and zero after the text, so each case is terminated.
    std::vector<uint8_t> rec(512, 0);
    memcpy(rec.data(), k.dls.data(), k.dls.size());
    json j = parse(dab::EventText(dab::APP_OPCODE_DLS, rec.data()));
    EXPECT_EQ("1", j["msg_id"]);
    EXPECT_EQ("15", j["charset"]);
    EXPECT_EQ(k.text, j["dls"]);
  }
  // A DL Plus tag: charset at its third byte, text from its fourth.
  uint8_t tag[256] = {0, 0, 0, 'S', 'o', 'n', 'g', 0};
  json j = parse(dab::EventText(dab::APP_OPCODE_DLS_TITLE, tag));
  EXPECT_EQ("Song", j["dls_title"]);
}

// The records the engine raises: a text that fills its field has no
// terminator, and its event ends with the field (the DL Plus item's own
// object is exactly its size, so a read past it is caught).
TEST_F(EngineTest, LabelThatFillsItsFieldEndsWithIt) {
  for (uint8_t charset : {0, 6, 15}) {
    auto item = std::make_unique<dab::DlPlusItem>();
    item->charset = charset;
    memset(item->text, charset == 6 ? 0x41 : 'x', sizeof item->text);
    json t = parse(dab::EventText(dab::APP_OPCODE_DLS_ARTIST, item.get()));
    // Filled with 0x41, UCS-2 text is a run of U+4141: every 2 bytes in the field become 3 in the
    // event.
    size_t want = charset == 6 ? sizeof item->text / 2 * 3 : sizeof item->text;  // U+4141 is 3 bytes
    EXPECT_EQ(want, t["dls_artist"].get<std::string>().size()) << int(charset);

    auto label = std::make_unique<dab::DlsLabel>();
    label->charset = charset;
    memset(label->text, 'y', sizeof label->text);
    // A different fill in prev shows whether the reader went on past the end of text.
    memset(label->prev, 'z', sizeof label->prev);
    json d = parse(dab::EventText(dab::APP_OPCODE_DLS, label.get()));
    EXPECT_EQ(std::string::npos, d["dls"].get<std::string>().find('z')) << int(charset);
  }
}

TEST_F(EngineTest, LongLabelIsCutIntoAValidEvent) {
  // 600 characters, each needing an escape or two bytes.
  std::string s;
  // Each round is 4 bytes of text but 6 in the event, since the quote and the line break each take
  // a backslash. The 800 bytes become 1200, so the cut has to fall between whole escapes and
  // characters for the event to parse.
  for (int i = 0; i < 200; i++) s += "\"\xC3\xA9\n";
  for (int id : {dab::APP_OPCODE_LINKING, dab::APP_OPCODE_SLS}) {
    std::string t = dab::EventText(id, s.c_str());
    json j = parse(t);
    std::string v = j[id == dab::APP_OPCODE_LINKING ? "Linking" : "sls"];
    // A cut that threw away far more than needed would also parse, hence the lower bound.
    EXPECT_GT(v.size(), 300u);
    EXPECT_EQ(0u, s.rfind(v, 0));  // a prefix of the text
  }
  // Several texts: the longest gives way.
  std::string big(600, 'x');
  // Needing no escapes, the long text can be cut to the byte, so the event is exactly kEventMax
  // long while the short text and the number stay whole.
  std::string t = dab::FormatEvent("{\"a\":\"%s\",\"b\":\"%s\",\"n\":\"%d\"}", {"short", big, 42});
  json j = parse(t);
  EXPECT_EQ("short", j["a"]);
  EXPECT_EQ("42", j["n"]);
  EXPECT_EQ(dab::kEventMax, t.size());
}

TEST_F(EngineTest, EventsThatSendNothing) {
  dab::DdfState& d = dab::Ddf();
  dab::Commands().avMode = 7;
  struct Case {
    int state;
    const char* process;
    const char* action;
  } cases[] = {{4, "0", "0"}, {5, "0", "1"}, {6, "0", "1"}, {7, "1", "0"}, {9, "1", "1"}, {10, "1", "1"},
               {8, nullptr, nullptr}, {0, nullptr, nullptr}};
  // The state picks both fields, as in 4 for process 0 and action 0, or 9 for 1 and 1. States 8
  // and 0 have no event and give an empty text, which the sink takes as nothing to send.
  for (const Case& k : cases) {
    d.prepState = uint8_t(k.state);
    std::string t = dab::EventText(dab::APP_OPCODE_BLENDING, &d);
    if (!k.process) {
      EXPECT_EQ("", t) << k.state;
      continue;
    }
    json j = parse(t);
    EXPECT_EQ(k.process, j["process"]);
    EXPECT_EQ(k.action, j["action"]);
  }
  EXPECT_NE("", dab::EventText(dab::APP_OPCODE_FMLINKUPDATE, nullptr));
  // In mode 24 these events are silent whatever their record holds: state 4 gave an event in mode
  // 7 above and gives none here.
  dab::Commands().avMode = 24;
  EXPECT_EQ("", dab::EventText(dab::APP_OPCODE_FMLINKUPDATE, nullptr));
  d.prepState = 4;
  EXPECT_EQ("", dab::EventText(dab::APP_OPCODE_BLENDING, &d));
  uint8_t dls[512] = {0, 'x', 0};
  EXPECT_EQ("", dab::EventText(dab::APP_OPCODE_DLS, dls));
  EXPECT_EQ("", dab::EventText(10, nullptr));
  EXPECT_EQ("", dab::EventText(129, nullptr));
}

TEST_F(EngineTest, EventTextsCarryTheirRecords) {
  dab::StationRecord s = dab::CurrentStation().get();
  s.Freq = 225648;
  s.Eid = 0x10F1;
  s.Sid = 0xC221;
  s.Intrcompid = 3;
  dab::SetLabel(s.Complabel, "Back\\slash");
  s.Primaryflag = 1;
  s.Asu = 2;
  dab::CurrentStation().set(s);
  json j = parse(dab::EventText(dab::APP_OPCODE_SERVICE_INFO, nullptr));
  // The whole object is compared, so a missing or extra key fails too. Numbers are sent as decimal
  // strings: 0x10F1 is 4337 and 0xC221 is 49697.
  EXPECT_EQ(json::parse(R"({"msg_id":"9","freq":"225648","eid":"4337","sid":"49697","intrcompid":"3",
                            "comp_label":"Back\\slash","primary_flag":"1","asu":"2"})"),
            j);
  uint8_t sq[2] = {70, 80};
  j = parse(dab::EventText(dab::APP_OPCODE_SIGNAL_QUALITY, sq));
  EXPECT_EQ("70", j["sq"]);
  EXPECT_EQ("80", j["aq"]);
  // Delay and level are signed and keep their minus sign in the text.
  dab::DelayEventData dd{180064, 0xC221, -1200, -5};
  j = parse(dab::EventText(dab::APP_OPCODE_FM_DELAY, &dd));
  EXPECT_EQ("-1200", j["Delay"]);
  EXPECT_EQ("-5", j["Level"]);
  EXPECT_EQ("49697", j["Pi"]);
  strcpy(dab::Replies().version.sw, "SW \"1\"");
  j = parse(dab::EventText(dab::APP_OPCODE_VERSION, nullptr));
  EXPECT_EQ("0.6", j["dab"]);
  EXPECT_EQ("SW \"1\"", j["sw_ver"]);
  // Whatever a record holds, the event carries characters: each piece of a
  // record that is none (an encoded surrogate, an overlong form, a value
  // past U+10FFFF, a stray byte) is U+FFFD.
  strcpy(dab::Replies().version.sw, "a\xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80|\xFF|\xEF\xBF\xBD");
  j = parse(dab::EventText(dab::APP_OPCODE_VERSION, nullptr));
  const std::string R = "\xEF\xBF\xBD";
  // The bad pieces give 3, 2, 4 and 1 replacement characters, one for each byte. The last piece is
  // a real U+FFFD and passes through as a single one.
  EXPECT_EQ("a" + R + R + R + "|" + R + R + "|" + R + R + R + R + "|" + R + "|" + R, j["sw_ver"]);
  // The exact text of a fixed-form event.
  EXPECT_EQ("{\"msg_id\":\"5\", \"clearbuff\":\"0\"}", dab::EventText(dab::APP_OPCODE_DL_CLR, nullptr));
}

// The counters tick on a thread of the clock seam, at the timers' periods.
TEST(EngineTicker, CountsDownOnTheClockSeam) {
  hu::test::TempRoot root;
  hu_mkdirs("/dab", 0770);
  // The virtual clock is in place before DAB_Start, so that the threads it starts sleep on this
  // clock.
  hu::VirtualClock clock;
  dab::DAB_Start();
  dab::Timers().tune = 20;
  dab::Timers().scan = 5;
  // Time may move only when the five threads are asleep; one that went to sleep later would count
  // its period from the new time and miss ticks.
  ASSERT_TRUE(clock.wait_sleepers(5));
  // One second is ten ticks of 100 ms and one of 1 s: tune goes from 20 to 10, scan from 5 to 4
  // and seconds to 1.
  clock.advance_ms(1000);
  // The advance wakes the threads but does not wait for their work, so the values are polled. The
  // limit is in real time, as virtual time now stands still.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(dab::Timers().tune.load() == 10 && dab::Timers().scan.load() == 4) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  EXPECT_EQ(10, dab::Timers().tune.load());
  EXPECT_EQ(4, dab::Timers().scan.load());
  EXPECT_EQ(1, dab::Timers().seconds.load());
  // The workers sleep on the same clock: keep it moving until they are joined.
  std::atomic<bool> stopped{false};
  // DAB_Stop waits for threads that sleep on the virtual clock, so it runs on a thread of its own
  // while this one moves time on. Called from here it would wait for time that nobody advances.
  std::thread stopper([&] {
    dab::DAB_Stop();
    stopped = true;
  });
  while (!stopped && std::chrono::steady_clock::now() < end + std::chrono::seconds(10))
    if (clock.wait_sleepers(1, 5)) clock.advance_ms(1);
  // The join comes before clock and stopped leave scope, and the database is closed once the
  // workers are gone.
  stopper.join();
  EXPECT_FALSE(dab::DAB_Running());
  dab::CloseDatabase();
}

}  // namespace
