// The following decisions on the engine's records.
#include <dab/engine.h>
#include <dab/following.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <atomic>

namespace {

// Counts the events that SetEventSink() routes to sink(). Other event ids are accepted with the
// same return of 1 but not counted, so a test that reads g_current sees only
// APP_OPCODE_CURRENT_SERVICE.
std::atomic<int> g_current{0};
int sink(int id, const void*) {
  if (id == dab::APP_OPCODE_CURRENT_SERVICE) g_current++;
  return 1;
}

// The decisions work on engine records that outlive a single test, so initTunerTasks() runs on
// both sides of every case. SetUp() then builds the state in which following may act: main task
// idle, a primary component playing. StepHoldsBack takes these conditions away one at a time.
class FollowingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dab::initTunerTasks();
    dab::MainTask().tunerId = 1;
    dab::SubTask().tunerId = 2;
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2, 0, 0x80);
    dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Primaryflag = 1; });
    g_current = 0;
    dab::SetEventSink(sink);
  }
  void TearDown() override {
    dab::SetEventSink(nullptr);
    dab::initTunerTasks();
  }
  // Leaving out smoothed makes the average equal to the instant value, so the effective SQ is then
  // sq whichever of the two the engine picks.
  static void quality(int tuner, int sq, int aq, int smoothed = -1) {
    dab::Receiver(tuner)->sq = uint8_t(sq);
    dab::Receiver(tuner)->sqSmoothed = uint8_t(smoothed < 0 ? sq : smoothed);
    dab::Receiver(tuner)->aq = uint8_t(aq);
  }
};

TEST_F(FollowingTest, ModeIsTheWorseClassOfTheEffectiveSq) {
  struct Case {
    int sq, smoothed, aq, mode;
  } cases[] = {
      {70, 70, 95, 0}, {70, 55, 95, 1},  // smoothed within 40 counts
      {90, 40, 95, 0},                   // a jump of 50: the instant value
      {70, 70, 60, 2}, {25, 25, 95, 3}, {10, 10, 95, 4}, {70, 70, 20, 4},
  };
  // SQ and AQ are classed separately and the higher mode wins: 70/95 is mode 0, but SQ 70 with AQ
  // 60 is mode 2 and with AQ 20 mode 4. For 70 smoothed to 55 the gap is 15, so 55 counts and
  // gives mode 1.
  for (const Case& c : cases) {
    quality(1, c.sq, c.aq, c.smoothed);
    EXPECT_EQ(c.mode, dab::ddfModeOf(1)) << c.sq << "/" << c.smoothed << "/" << c.aq;
  }
}

TEST_F(FollowingTest, CheckDdfSqTable) {
  // Defaults: hysteresis 10, foreground limit 90, SB 28, NSB 20, AQ 50 / 10.
  struct Case {
    int fmStatus, mode, fg, bg, bgAq;
    bool ok;
  } cases[] = {
      {0, 0, 50, 61, 60, true},   {0, 0, 50, 60, 60, false}, {0, 1, 90, 100, 60, false},
      {0, 2, 50, 56, 60, true},   {0, 2, 50, 55, 60, false}, {0, 2, 20, 27, 60, false},
      {0, 3, 15, 21, 50, true},   {0, 3, 10, 19, 60, false}, {0, 3, 20, 30, 49, false},
      {0, 4, 20, 30, 10, true},   {0, 4, 20, 20, 90, false}, {10, 2, 50, 60, 60, false},
      {10, 2, 50, 61, 60, true},  {10, 1, 90, 100, 60, false}, {10, 4, 10, 21, 10, false},
      {12, 4, 10, 30, 10, true},  {12, 3, 10, 30, 10, false},
  };
  // The background must beat the foreground by more than the hysteresis: in mode 0, 50 needs 61,
  // as 60 is only equal to 50 + 10. Modes 2 and 3 need half of it while fmStatus is 0 (50 against
  // 56), but the full 10 at fmStatus 10 (50 against 61). The absolute floors hold besides: 27
  // fails in mode 2 although it beats 20 by 7, and 19 fails in mode 3.
  for (const Case& c : cases) {
    dab::Ddf().fmStatus = uint8_t(c.fmStatus);
    dab::Ddf().ddfMode = uint8_t(c.mode);
    quality(1, c.fg, 90);
    quality(2, c.bg, c.bgAq);
    EXPECT_EQ(c.ok, dab::Check_DDF_SQ()) << c.fmStatus << " " << c.mode << " " << c.fg << " " << c.bg << " "
                                          << c.bgAq;
  }
}

TEST_F(FollowingTest, OnFmTheSubTunerQualifiesByItsMode) {
  dab::Ddf().fmLink = 1;
  struct Case {
    int sq;
    bool piLost, ok;
  } cases[] = {{30, false, true}, {25, false, false}, {25, true, true}, {10, true, false}};
  // With the FM signal's PI present the sub tuner has to reach the higher floor, so 30 passes and
  // 25 does not. Once PI is lost the lower floor applies: 25 passes, 10 still fails.
  for (const Case& c : cases) {
    quality(2, c.sq, 95);
    dab::Ddf().fmPiLost = c.piLost ? 1 : 0;
    EXPECT_EQ(c.ok, dab::Check_DDF_SQ()) << c.sq << " " << c.piLost;
  }
}

TEST_F(FollowingTest, LinkBackRules) {
  // FMLinkBackTimer 5.
  struct Case {
    int piLost, lowSq, mode, hold;
    bool back;
    int holdAfter;
  } cases[] = {
      {1, 0, 3, 0, true, 0},  {0, 1, 2, 0, true, 0},  {0, 1, 3, 3, false, 0}, {0, 0, 1, 4, false, 4},
      {0, 0, 1, 5, true, 5},  {0, 0, 0, 10, true, 10}, {0, 0, 1, 11, false, 0}, {0, 0, 2, 7, false, 0},
  };
  // Without a PI loss or low FM quality, the hold time decides in modes 0 and 1: 4 is too short, 5
  // to 10 link back, and 11 counts as an overflow that restarts at 0. Mode 2 or worse clears the
  // hold. Low FM quality links back in mode 2 but not in mode 3, while a PI loss does so even in
  // mode 3.
  for (const Case& c : cases) {
    hu::LogCapture log;
    dab::Ddf().fmLink = 1;
    dab::Ddf().followProcess = 0;
    dab::Ddf().linkBackMarker = 0;
    dab::Ddf().linkControl = 0;
    dab::Ddf().fmPiLost = uint8_t(c.piLost);
    dab::Ddf().fmLowSq = uint8_t(c.lowSq);
    dab::Ddf().ddfMode = uint8_t(c.mode);
    dab::Timers().linkBackHold = uint32_t(c.hold);
    dab::Following_Process();
    SCOPED_TRACE(testing::Message() << c.piLost << c.lowSq << " mode " << c.mode << " hold " << c.hold);
    EXPECT_EQ(c.back ? 2 : 0, dab::Ddf().followProcess.load());
    // A requested link back starts at once: parameters, then linkControl 6.
    EXPECT_EQ(c.back ? 'e' : 0, dab::Ddf().linkBackMarker.load());
    EXPECT_EQ(c.back ? 6 : 0, dab::Ddf().linkControl.load());
    EXPECT_EQ(uint32_t(c.holdAfter), dab::Timers().linkBackHold.load());
    EXPECT_EQ(c.hold == 11, log.contains("OverFlow LinkBackHoldTime"));
  }
  // A requested link back is not requested twice.
  dab::Ddf().linkBackMarker = 'd';
  dab::Ddf().followProcess = 0;
  // A PI loss alone was enough in the first case above, so the marker is what keeps followProcess
  // at 0 here.
  dab::Ddf().fmPiLost = 1;
  dab::Following_Process();
  EXPECT_EQ(0, dab::Ddf().followProcess.load());
}

TEST_F(FollowingTest, StepTracksTheModeAndRaisesTheWeakSignalEvent) {
  hu::LogCapture log;
  quality(1, 10, 95);  // mode 4
  // With time left on the timer, the step may change the mode but must not raise the event. The
  // event comes when the timer is at 0, and both that and the return to a good mode load it with
  // 90 again.
  dab::Timers().weakSignal = 2;
  dab::ddfStep();
  EXPECT_EQ(4, dab::Ddf().ddfMode.load());
  EXPECT_TRUE(log.contains("DDF_MODE Change[4]:(0)| SQ:(10)AQ:(95)| InsSQ:(10)"));
  EXPECT_EQ(0, g_current.load());
  dab::Timers().weakSignal = 0;  // AnnLostTimer seconds in mode 4
  dab::ddfStep();
  EXPECT_EQ(1, g_current.load());
  EXPECT_EQ(90, dab::Timers().weakSignal.load());
  quality(1, 70, 95);
  dab::Timers().weakSignal = 3;
  dab::ddfStep();
  EXPECT_EQ(90, dab::Timers().weakSignal.load());
  EXPECT_EQ(0, dab::Ddf().ddfMode.load());
  EXPECT_EQ(4, dab::Ddf().ddfModePrev.load());
}

TEST_F(FollowingTest, StepHoldsBack) {
  // SQ 10 makes mode 4 the due result and the PI loss on FM makes a link back due, so a value that
  // stays 0 shows that the step was held back. The start hold-off and a running tune stop both; an
  // announcement or a secondary component stops only the following.
  quality(1, 10, 95);
  dab::Ddf().fmLink = 1;
  dab::Ddf().fmPiLost = 1;
  struct Case {
    const char* why;
    int hold, switched, primary, task;
    bool modeMoves, follows;
  } cases[] = {
      {"start hold-off", 5, 0, 1, dab::eTask_Idle, false, false},
      {"announcement", 0, 1, 1, dab::eTask_Idle, true, false},
      {"secondary component", 0, 0, 0, dab::eTask_Idle, true, false},
      {"tuning", 0, 0, 1, dab::eTask_FreqTune, false, false},
      {"idle", 0, 0, 1, dab::eTask_Idle, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    dab::Ddf().ddfMode = 0;
    dab::Ddf().followProcess = 0;
    dab::Ddf().linkBackMarker = 0;
    dab::Timers().ddfStartHold = uint16_t(c.hold);
    dab::Announcement().switched = uint8_t(c.switched);
    dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Primaryflag = uint8_t(c.primary); });
    dab::setTunerTask(&dab::MainTask(), uint8_t(c.task), 2);
    dab::ddfStep();
    EXPECT_EQ(c.modeMoves ? 4 : 0, dab::Ddf().ddfMode.load());
    EXPECT_EQ(c.follows ? 2 : 0, dab::Ddf().followProcess.load());
  }
}

}  // namespace
