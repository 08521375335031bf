// Blending on the simulated chip through the real link and a station
// database: parameters from the delay memories, the preparation states,
// the linking control and the blends themselves.
#include <dab/blending.h>
#include <dab/following.h>
#include <dab/records.h>

#include "subtuner.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace dabtest;

// kEid and kSid are the playing service on kFreq. The names with a T are the target, another
// service in another ensemble on kTFreq.
constexpr int kEid = 0x1001, kSid = 0xC221, kTEid = 0x1002, kTSid = 0xC222;
constexpr int kFreq = 225648, kTFreq = 227360;

struct Event {
  int id;
  int link;  // fmLink when the event was raised
};
std::mutex g_ev_mu;
std::vector<Event> g_events;
int sink(int id, const void*) {
  std::lock_guard<std::mutex> lk(g_ev_mu);
  // fmLink is read while the event is being raised, so a test can tell whether the flag was
  // changed before the application heard of it.
  g_events.push_back({id, int(dab::Ddf().fmLink.load())});
  return 1;
}

// The fixture plays kSid and saves it as the last station, then collects events and binds the
// blending. The tests set the tuner qualities, the target and the delay memories they need.
class BlendingTest : public SubTunerTest {
 protected:
  void SetUp() override {
    SubTunerTest::SetUp();
    dab::CurrentStation().set(station(kFreq, kEid, kSid, "Play"));
    ASSERT_EQ(1, dab::SaveLastInfo(dab::CurrentStation().get()));
    {
      std::lock_guard<std::mutex> lk(g_ev_mu);
      g_events.clear();
    }
    dab::SetEventSink(sink);
    dab::BindBlending();
  }
  void TearDown() override {
    dab::SetEventSink(nullptr);
    SubTunerTest::TearDown();
  }
  // The next reply to a plain command (or grouped with group != 0) carries st.
  void reply_status(uint8_t group, uint8_t id, uint8_t st) {
    chip.on(group, id, [st](const DabHostMessage& m) {
      // The reply repeats the header of the command, three bytes when it is grouped and two when
      // it is plain, and puts the status behind it.
      Bytes r(m.msg.begin(), m.msg.begin() + (m.grouped() ? 3 : 2));
      r.push_back(st);
      return std::vector<Bytes>{r};
    });
  }
  static std::vector<Event> events(int id) {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    std::vector<Event> out;
    for (const Event& e : g_events)
      if (e.id == id) out.push_back(e);
    return out;
  }
  static void target(int freq, int eid, int sid, int priority = 1) {
    dab::DdfState& d = dab::Ddf();
    // These fields only describe the target. linkControl and followStatus are left alone, so a
    // test decides itself when the target takes effect.
    d.targetFreq = uint32_t(freq);
    d.targetEid = uint16_t(eid);
    d.targetSid = uint32_t(sid);
    d.targetPriority = uint8_t(priority);
  }
  static void quality(int tuner, int sq, int aq) {
    dab::Receiver(tuner)->sq = uint8_t(sq);
    // The smoothed value is set together with the raw one, so a decision sees the new quality at
    // once whichever of the two it reads.
    dab::Receiver(tuner)->sqSmoothed = uint8_t(sq);
    dab::Receiver(tuner)->aq = uint8_t(aq);
  }
  // The chip's blending preparation report: found, confidence state 2,
  // level state 1.
  void prep_report(int32_t delay, uint16_t level, uint8_t confidence = 100, uint8_t confState = 2) {
    // The delay travels as a 24-bit two's complement number: -120 becomes FF FF 88, and 200
    // becomes 00 00 C8.
    uint32_t d = uint32_t(delay) & 0xFFFFFF;
    // The low bit of the fourth byte says that a delay was found, with the confidence above it:
    // 100 gives 201. In the eighth byte, confidence state 2 and level state 1 give 0x90.
    chip.notify({0, 0x74, 0, uint8_t(confidence << 1 | 1), uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d),
                 uint8_t(confState << 6 | 1 << 4), 0, 0, uint8_t(level >> 8), uint8_t(level)});
  }
  bool wait_for(const std::function<bool()>& done) {
    // The chip's reports are handled apart from the test's own calls, so the state has to be
    // waited for. The ten seconds only keep a failing test from hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// ---- blend parameters ----

TEST_F(BlendingTest, BlendParameterTable) {
  // Level 4096 means no change of level, and a negative level means that no row is stored for the
  // case.
  struct Mem {
    int delay, level;
  };
  struct Case {
    const char* name;
    dab::BlendKind kind;
    bool seamless;
    // With dabTime 0 the stored delay of 300 is used as it is, while a dabTime of 100 turns it
    // into -(100 + 300) = -400. Towards FM the stored delay is added to fmTime: 500 + 50 = 550,
    // and dabTime does not enter.
    int dabTime, fmTime, alignLevel;
    // The stored level scales alignLevel: 4096 * 2048 / 4096 gives 2048. With 8192 and 40000 the
    // result would be 80000, so it is held at 65535.
    Mem dabMem;  // playing (or level-start) -> target; level < 0: none
    // On the way back from FM the level ratio is turned round: 4096 * 4096 / 2048 gives 8192. A
    // stored level of 100 would give more than 65535 and is clamped. A stored level of 0 cannot be
    // a divisor, so 4096 is used.
    Mem fmMem;   // playing -> fmPi; level < 0: none
    // When the target is the service from which the timing is counted, its align is 0 in place of
    // 300. When it is the service from which the level is counted, its level stays 4096 in place
    // of 2048.
    bool timeStart, levelStart;
    // This is the outcome, not the request. A seamless request without a delay memory ends as 0,
    // and a non-seamless request to FM ends as 1 when fmTime already equals the stored delay, 500
    // in both.
    int align, level, seamlessOut;
    const char* log;
  } cases[] = {
      {"dd memory", dab::eBlend_DABtoDAB, true, 0, 0, 4096, {300, 2048}, {0, -1}, false, false, 300, 2048, 1, nullptr},
      {"dd dab time positive", dab::eBlend_DABtoDAB, true, 100, 0, 4096, {300, 2048}, {0, -1}, false, false, -400,
       2048, 1, nullptr},
      {"dd no memory", dab::eBlend_DABtoDAB, true, 0, 0, 4096, {0, -1}, {0, -1}, false, false, 0, 4096, 0, nullptr},
      {"dd time start", dab::eBlend_DABtoDAB, true, 0, 0, 4096, {300, 2048}, {0, -1}, true, false, 0, 2048, 1,
       "Taget is the Time Start ID"},
      {"dd level start", dab::eBlend_DABtoDAB, true, 0, 0, 4096, {300, 2048}, {0, -1}, false, true, 300, 4096, 1,
       "Taget is the LevelStart ID"},
      {"dd non-seamless", dab::eBlend_DABtoDAB, false, 0, 0, 4096, {300, 2048}, {0, -1}, false, false, 0, 2048, 0,
       nullptr},
      {"dd level clamped", dab::eBlend_DABtoDAB, true, 0, 0, 8192, {300, 40000}, {0, -1}, false, false, 300, 65535, 1,
       "clamped to 65535"},
      {"df memory", dab::eBlend_DABtoFM, true, 100, 50, 4096, {0, -1}, {500, 4096}, false, false, 550, 4096, 1,
       "[eBlend_DABtoFM] Get Delay"},
      {"df non-seamless aligned", dab::eBlend_DABtoFM, false, 0, 500, 4096, {0, -1}, {500, 2048}, false, false, 0,
       2048, 1, nullptr},
      {"df non-seamless apart", dab::eBlend_DABtoFM, false, 0, 100, 4096, {0, -1}, {500, 2048}, false, false, 0, 2048,
       0, nullptr},
      {"df no memory", dab::eBlend_DABtoFM, true, 0, 0, 4096, {0, -1}, {0, -1}, false, false, 0, 4096, 0, nullptr},
      {"fm->main memory", dab::eBlend_FMtoMainDAB, true, 0, 0, 4096, {0, -1}, {500, 2048}, false, false, 0, 8192, 1,
       nullptr},
      {"fm->main level 0", dab::eBlend_FMtoMainDAB, true, 0, 0, 4096, {0, -1}, {500, 0}, false, false, 0, 4096, 1,
       "Level 0: level data 4096"},
      {"fm->main clamped", dab::eBlend_FMtoMainDAB, true, 0, 0, 4096, {0, -1}, {500, 100}, false, false, 0, 65535, 1,
       "clamped to 65535"},
      {"fm->main no memory", dab::eBlend_FMtoMainDAB, true, 0, 0, 4096, {0, -1}, {0, -1}, false, false, 0, 4096, 0,
       nullptr},
      {"fm->sub dab row", dab::eBlend_FMtoSubDAB, true, 0, 0, 4096, {300, 2048}, {0, -1}, false, false, 0, 2048, 0,
       nullptr},
      {"fm->sub fm row", dab::eBlend_FMtoSubDAB, true, 0, 0, 4096, {0, -1}, {500, 2048}, false, false, 0, 8192, 0,
       nullptr},
      {"fm->sub level 0", dab::eBlend_FMtoSubDAB, true, 0, 0, 4096, {0, -1}, {500, 0}, false, false, 0, 4096, 0,
       "Level 0: level data 4096"},
      {"fm->sub nothing", dab::eBlend_FMtoSubDAB, true, 0, 0, 4096, {0, -1}, {0, -1}, false, false, 0, 4096, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an earlier case would be found again under the same ids, so both delay tables are
    // emptied first.
    ASSERT_EQ(1, dab::DirectStatement("DELETE FROM DelayDABTable ;"));
    ASSERT_EQ(1, dab::DirectStatement("DELETE FROM DelayFMTable ;"));
    dab::initTunerTasks();
    // The slots get their tuners again after initTunerTasks(), the main slot tuner 1 and the sub
    // slot kSub.
    dab::MainTask().tunerId = 1;
    dab::SubTask().tunerId = kSub;
    dab::CurrentStation().set(station(kFreq, kEid, kSid, "Play"));
    target(kTFreq, kTEid, kTSid);
    dab::Ddf().fmPi = uint16_t(kSid);
    dab::AlignState& a = dab::Align();
    a.dabTime = c.dabTime;
    a.fmTime = c.fmTime;
    a.level = c.alignLevel;
    // The reference is the playing service, or the target itself in the two start cases. Both the
    // ensemble id and the service id are set to match.
    a.timeEid = uint16_t(c.timeStart ? kTEid : kEid);
    a.timeSid = uint32_t(c.timeStart ? kTSid : kSid);
    a.levelEid = uint16_t(c.levelStart ? kTEid : kEid);
    a.levelSid = uint32_t(c.levelStart ? kTSid : kSid);
    if (c.dabMem.level >= 0) {
      ASSERT_EQ(1, dab::StoreDelayDab({kEid, kSid, kTEid, kTSid, c.dabMem.delay, c.dabMem.level, 90}));
    }
    if (c.fmMem.level >= 0) {
      // The playing service's row and the target's (the sub link back looks there).
      ASSERT_EQ(1, dab::InsertRecord_DelayMemoryFM({kEid, kSid, kSid, c.fmMem.delay, c.fmMem.level, 90}));
      // The link back to the sub tuner looks up the row of the target service, so the same values
      // are stored under the target's ids as well.
      if (c.kind == dab::eBlend_FMtoSubDAB) {
        ASSERT_EQ(1, dab::InsertRecord_DelayMemoryFM({kTEid, kTSid, kSid, c.fmMem.delay, c.fmMem.level, 90}));
      }
    }
    hu::LogCapture log;
    bool fm = c.kind == dab::eBlend_DABtoFM;
    // Source 1 is FM and source 3 the DAB signal of the sub tuner. The direction also decides
    // which pair of result fields is checked below, the FM ones or the DAB ones.
    dab::blendParams(c.kind, fm ? 1 : 3, c.seamless);
    EXPECT_EQ(c.align, fm ? a.fmTimeAlign.load() : a.dabTimeAlign.load());
    EXPECT_EQ(c.level, fm ? a.fmLevelData.load() : a.dabLevelData.load());
    EXPECT_EQ(c.seamlessOut, a.seamless.load());
    EXPECT_EQ(fm ? 1 : 0, a.dToA.load());
    EXPECT_EQ(fm ? 1 : 3, a.targetSource.load());
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    // Only the aligned non-seamless case gets here. The preparation is moved to state 12 because
    // nothing is left to align.
    if (fm && !c.seamless && c.seamlessOut) {
      EXPECT_EQ(12, dab::Ddf().prepState.load());  // already aligned
      EXPECT_EQ(12, dab::Ddf().fmStatus.load());
    }
  }
}

// ---- service linking control ----

TEST_F(BlendingTest, LinkControlTable) {
  struct Case {
    // lc is the request, bg the state of the paused scan, prep the preparation state and kind the
    // last prepared target, 1 for DAB and 2 for FM. A tune request clears the state of a DAB
    // preparation but keeps that of FM, so prep 6 becomes 0 for kind 1 and stays 6 for kind 2.
    int lc, bg, prep, kind;
    // A request handed to the blending task leaves linkControl at 5; a restart of the scans leaves
    // it at 0. For the restart, bgStatus 2 resumes the sweep and 3 the living band at step 4,
    // while 4 and 1 begin a new sweep at step 1. Only 4 is kept in bgStatus.
    int task, step, lcAfter, bgAfter, prepAfter;
    const char* log;
  } cases[] = {
      {1, 0, 6, 1, dab::eTask_Blending, 1, 5, 0, 0, "ServiceLinking_Control: TargetTune"},
      {1, 0, 6, 2, dab::eTask_Blending, 1, 5, 0, 6, "ServiceLinking_Control: TargetTune"},
      {2, 0, 0, 1, dab::eTask_Blending, 14, 5, 0, 0, "ServiceLinking_Control: TimeAlignment"},
      {2, 0, 8, 2, dab::eTask_LivingBandScan, 2, 2, 0, 8, nullptr},  // waits for the FM alignment
      {3, 0, 0, 0, dab::eTask_Blending, 15, 5, 0, 0, "ServiceLinking_Control: StartBlendig"},
      {4, 2, 0, 0, dab::eTask_AllFreqScan, 4, 0, 0, 0, "ServiceLinking_Control: All wait Restart"},
      {4, 3, 0, 0, dab::eTask_LivingBandScan, 4, 0, 0, 0, "ServiceLinking_Control: Living wait Restart"},
      {4, 4, 0, 0, dab::eTask_AllFreqScan, 1, 0, 4, 0, "ServiceLinking_Control: Get All SQ start"},
      {4, 1, 0, 0, dab::eTask_AllFreqScan, 1, 0, 0, 0, "ServiceLinking_Control: BgScan Restart"},
      {0, 1, 0, 0, dab::eTask_LivingBandScan, 2, 0, 1, 0, nullptr},
      {5, 1, 0, 0, dab::eTask_LivingBandScan, 2, 5, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lc * 100 + c.bg * 10 + c.prep);
    dab::DdfState& d = dab::Ddf();
    // The sub slot starts in a known place, living band step 2. The rows that expect exactly this
    // task and step are those in which the control must not touch the slot.
    dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 2);
    d.bgStatus = uint8_t(c.bg);
    d.prepState = uint8_t(c.prep);
    d.followStatus = 3;
    dab::Blend().targetKind = uint8_t(c.kind);
    dab::Timers().scan = 0;
    dab::postLinkControl(uint8_t(c.lc));
    hu::LogCapture log;
    dab::ServiceLinking_Control();
    EXPECT_EQ(c.task, task());
    EXPECT_EQ(c.step, step());
    EXPECT_EQ(c.lcAfter, d.linkControl.load());
    EXPECT_EQ(c.bgAfter, d.bgStatus.load());
    EXPECT_EQ(c.prepAfter, d.prepState.load());
    if (c.lc == 4) {
      EXPECT_EQ(0, d.followStatus.load());
      // Only a sweep that begins at step 1 gets a new timer of 15. A scan that resumes its wait
      // leaves the timer at 0.
      EXPECT_EQ(c.step == 1 ? 15 : 0, dab::Timers().scan.load());
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// The idle task's entry and a failed tune of task 5 both run the linking
// control.
TEST_F(BlendingTest, IdleEntryAndTuneFailRunTheLinkingControl) {
  struct Case {
    const char* where;
    int task, step, entryDone;
  } cases[] = {{"idle entry", dab::eTask_Idle, 2 | 0x80, 0}, {"sTune_Fail", dab::eTask_ServiceSelect, 14, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    dab::setTunerTask(&dab::MainTask(), uint8_t(c.task), uint8_t(c.step), uint8_t(c.entryDone));
    // The main tuner has neither a signal nor its multiplex information, which is what sends the
    // service selection into its failure path.
    dab::Receiver(1)->signalPresent = 0;
    dab::Receiver(1)->mciAvailable = 0;
    dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4 | 0x80);
    // With 5 the scan is neither paused in the sweep (2) nor in the living band (3), so the
    // restart request begins a new sweep.
    dab::Ddf().bgStatus = 5;
    dab::postLinkControl(4);
    hu::LogCapture log;
    dab::runTunerTasks();
    EXPECT_TRUE(log.contains("ServiceLinking_Control: BgScan Restart"));
    EXPECT_EQ(0, dab::Ddf().linkControl.load());
    EXPECT_EQ(dab::eTask_AllFreqScan, task());
  }
}

// The following thread hands a whole target over with `linkControl`.
TEST_F(BlendingTest, LinkControlHandsOverAWholeTarget) {
  constexpr int kRounds = 2000;
  std::atomic<int> bad{0};
  // linkControl passes the turn between the two threads: at 0 the following thread may write the
  // target, at 1 this thread may read it. The target is written before the request is posted. In
  // the opposite order a reader could find fields of two different targets.
  std::thread following([&] {
    for (int k = 1; k <= kRounds; k++) {
      while (dab::takeLinkControl() != 0) std::this_thread::yield();
      // One number goes into all the fields, so a mixture of two rounds shows up as a mismatch.
      // The rounds stay within the 16 bits of the ensemble id. The priority wraps at 256 and is
      // not compared.
      target(k, k, k, uint8_t(k));
      dab::postLinkControl(1);
    }
  });
  for (int k = 1; k <= kRounds; k++) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dab::takeLinkControl() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    dab::DdfState& d = dab::Ddf();
    if (d.targetFreq.load() != uint32_t(k) || d.targetEid.load() != k || d.targetSid.load() != uint32_t(k)) bad++;
    // Posting 0 only after the comparison keeps the other thread from overwriting the target while
    // it is being read.
    dab::postLinkControl(0);
  }
  following.join();
  EXPECT_EQ(0, bad.load());
}

// ---- blends ----

TEST_F(BlendingTest, DabBlendSwapsTunersAndTheNextSelectionDrivesTheOther) {
  // The blend makes this record the current station, while the target fields set next serve the
  // search for the delay row. Both have to name the same service.
  dab::TargetStation().set(station(kTFreq, kTEid, kTSid, "Other"));
  target(kTFreq, kTEid, kTSid);
  // A stored delay of 0 makes the blend seamless without an alignment step before it.
  ASSERT_EQ(1, dab::StoreDelayDab({kEid, kSid, kTEid, kTSid, 0, 4096, 90}));
  dab::blendParams(dab::eBlend_DABtoDAB, dab::sourceOf(kSub), true);
  // 3 marks a living band scan that was paused for the blend. The sub slot has to go back to that
  // scan at step 4, and the mark has to be cleared.
  dab::Ddf().bgStatus = 3;
  dab::Ddf().fmLink = 0;
  dab::setTunerTask(&dab::SubTask(), dab::eTask_Blending, 15);
  hu::LogCapture log;
  ASSERT_TRUE(run_until([] { return dab::MainTask().tunerId.load() == kSub; }, 3));
  EXPECT_TRUE(log.contains("DAB Source A -> DAB Source B"));
  EXPECT_TRUE(log.contains("Seamless DAB Blend Complete"));
  // The two slots exchange their tuners. The main slot now drives kSub, and the sub slot scans on
  // with tuner 1.
  EXPECT_EQ(1, dab::SubTask().tunerId.load());
  EXPECT_EQ(dab::eTask_LivingBandScan, task());  // the scan it paused
  EXPECT_EQ(4, step());
  EXPECT_EQ(0, dab::Ddf().bgStatus.load());
  EXPECT_EQ(kTSid, dab::CurrentStation().get().Sid);
  EXPECT_EQ(kTSid, dab::Align().timeSid.load());  // no alignment: timed from the target now
  auto blends = sent(0x78);
  ASSERT_EQ(1u, blends.size());
  EXPECT_EQ(0x40 | 0x10 | 3, blends[0].msg[2]);  // to DAB, seamless, level flag, tuner 2
  EXPECT_EQ(1u, events(dab::APP_OPCODE_FM_LINK).size());
  // The main slot now selects the data components on tuner 2.
  chip.clear();
  // The top bit of the task value is not part of the task number, so it is masked off before the
  // comparison.
  ASSERT_TRUE(run_until([] { return (dab::MainTask().task.load() & 0x7F) == dab::eTask_Idle; }, 3));
  auto selects = sent(0x46);
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(kSub, selects[0].handle());
}

TEST_F(BlendingTest, FailedBlendStartStopsTheSlot) {
  dab::TargetStation().set(station(kTFreq, kTEid, kTSid, "Other"));
  target(kTFreq, kTEid, kTSid);
  dab::blendParams(dab::eBlend_DABtoDAB, dab::sourceOf(kSub), true);
  // A non-zero status is a refusal by the chip. The blend must then leave the tuners and the
  // current station as they were and stop at step 15.
  reply_status(0, 0x78, 5);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_Blending, 15);
  hu::LogCapture log;
  dab::runTunerTasks();
  EXPECT_TRUE(log.contains("[Error] Blending"));
  EXPECT_TRUE(stopped());
  EXPECT_EQ(15, step());
  EXPECT_EQ(1, dab::MainTask().tunerId.load());
  EXPECT_EQ(kSid, dab::CurrentStation().get().Sid);
}

TEST_F(BlendingTest, FmBlendThenLinkBack) {
  dab::DdfState& d = dab::Ddf();
  d.fmPi = uint16_t(kSid);
  d.fmFreq = 98500;
  d.fmPriority = 2;
  // State 12 says that the FM signal is already aligned and tracked, so the blend can be asked for
  // at once and be seamless.
  d.fmStatus = 12;
  ASSERT_EQ(1, dab::InsertRecord_DelayMemoryFM({kEid, kSid, kSid, 500, 4096, 90}));
  dab::Commands().avMode = 7;
  d.followProcess = 1;
  dab::fmBlend("DDF4 FM Start Seamless Blending");
  // fmBlend() only posts the request. The linking control takes it and moves the sub slot, and the
  // next pass of the task table does the blend.
  EXPECT_EQ(3, d.linkControl.load());
  EXPECT_EQ(3, d.linkStatus.load());
  dab::ServiceLinking_Control();  // sub slot to task 10 step 15
  hu::LogCapture log;
  dab::runTunerTasks();
  EXPECT_TRUE(log.contains("DAB Source A -> FM"));
  EXPECT_TRUE(log.contains("Seamless FM Blend Complete"));
  EXPECT_EQ(1, d.fmLink.load());
  EXPECT_EQ(0, d.followProcess.load());
  // No scan was paused here, so the sub slot begins a new sweep after the blend to FM.
  EXPECT_EQ(dab::eTask_AllFreqScan, task());
  EXPECT_EQ(1, step());
  auto link = events(dab::APP_OPCODE_FM_LINK);
  ASSERT_FALSE(link.empty());
  // fmLink was already 1 when the event was raised, so the application finds the new state when it
  // reacts. The same holds for the 0 after the link back.
  EXPECT_EQ(1, link.back().link);
  // DAB recovers: after FMLinkBackTimer seconds in mode 0 the link back runs.
  quality(1, 80, 95);
  d.ddfMode = 0;
  dab::Timers().linkBackHold = 4;
  dab::Following_Process();
  EXPECT_EQ(1, d.fmLink.load());  // not yet
  dab::Timers().linkBackHold = 5;
  dab::Following_Process();
  EXPECT_EQ(6, d.linkControl.load());
  EXPECT_EQ('e', d.linkBackMarker.load());
  // The linking control itself runs the link back, without a pass of the task table in between.
  dab::ServiceLinking_Control();
  EXPECT_TRUE(log.contains("FM -> DAB Source A"));
  EXPECT_TRUE(log.contains("LinkBack Complete"));
  EXPECT_EQ(0, d.fmLink.load());
  EXPECT_EQ(0, d.linkControl.load());
  EXPECT_EQ(dab::eTask_Idle, dab::MainTask().task.load() & 0x7F);
  link = events(dab::APP_OPCODE_FM_LINK);
  EXPECT_EQ(0, link.back().link);
}

// ---- preparation ----

class PreparationTest : public BlendingTest {
 protected:
  void SetUp() override {
    BlendingTest::SetUp();
    // Both tuners are good enough for a measurement. The FM target has the playing service's id as
    // its PI code and starts in state 3, in which it can be prepared.
    quality(1, 60, 80);
    quality(kSub, 60, 80);
    dab::Ddf().fmPi = uint16_t(kSid);
    dab::Ddf().fmFreq = 98500;
    dab::Ddf().fmPriority = 2;
    dab::Ddf().fmStatus = 3;
  }
  static int prep() { return dab::Ddf().prepState.load(); }
  static int fm() { return dab::Ddf().fmStatus.load(); }
  bool wait_prep(int st) { return wait_for([st] { return prep() == st; }); }
};

TEST_F(PreparationTest, FmIsMeasuredAlignedAndTrackedToState12) {
  // The queue entry gives the kind of target to prepare, 2 for FM and 1 for a DAB service.
  ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 2));
  dab::Blending_Prepare_Process();
  // The preparation goes through 4 (measuring), 6 (measured), 7 (stored), 8 (aligning), 10
  // (aligned) and 12 (tracked). The chip's reports cause the changes to 6 and 10, and calls of
  // Blending_Prepare_Process() the others.
  EXPECT_EQ(4, prep());
  EXPECT_EQ(4, fm());
  auto prepares = sent(0x73);
  ASSERT_EQ(1u, prepares.size());
  // 01 86 A0 is 100000 with the high byte first. In the byte after it, the 1 above the lowest
  // three bits is FM as the source to compare and the 2 below is the main DAB signal.
  EXPECT_EQ((Bytes{0, 0x73, 40, 0x01, 0x86, 0xA0, uint8_t(2 << 6 | 1 << 3 | 2), 120, 0}), prepares[0].msg);
  EXPECT_EQ(1u, sent(0x75).size());  // cancelled first
  prep_report(200, 4096);
  ASSERT_TRUE(wait_prep(6));
  hu::LogCapture log;
  dab::Blending_Prepare_Process();  // stored, parameters computed
  EXPECT_EQ(7, prep());
  EXPECT_TRUE(log.contains("Write FM_DelayMem Eid 1001 Sid c221 Picode c221 Cq 100 Delay 200 Level 4096"));
  EXPECT_EQ(1, dab::CountDelayFm(kEid, kSid, kSid));
  EXPECT_EQ(200, dab::Align().fmTimeAlign.load());
  dab::Blending_Prepare_Process();  // alignment started
  EXPECT_EQ(8, prep());
  auto aligns = sent(0x76);
  ASSERT_EQ(1u, aligns.size());
  // The measured delay of 200 is sent in three bytes.
  EXPECT_EQ((Bytes{0, 0x76, 0, 0, 200, 1}), aligns[0].msg);
  // This is the chip's report that the alignment is done. Without it the preparation would stay in
  // state 8.
  chip.notify({0, 0x77, 0x81});
  ASSERT_TRUE(wait_prep(10));
  dab::Blending_Prepare_Process();  // drift tracking
  EXPECT_EQ(12, prep());
  EXPECT_EQ(12, fm());
  // The delay now in force is remembered in fmTime, and later blend parameters are counted from
  // it.
  EXPECT_EQ(200, dab::Align().fmTime.load());
  EXPECT_EQ(1u, sent(0x7B).size());
  // The blending events followed the states: 4, 6, 7, 10.
  EXPECT_EQ(4u, events(dab::APP_OPCODE_BLENDING).size());
}

// The chip's report can be handled before the reply that precedes it: the
// measured delay is kept, not overwritten by "waiting".
TEST_F(PreparationTest, ReportBeforeTheReplyIsKept) {
  for (int kind : {2, 1}) {
    SCOPED_TRACE(kind);
    dab::BlendTarget() = station(kTFreq, kTEid, kTSid, "Other");
    dab::Ddf().prepState = 0;
    // State 3 would allow an FM preparation, so it is set only for the FM round. The DAB round
    // needs just BlendTarget().
    dab::Ddf().fmStatus = kind == 2 ? 3 : 0;
    chip.on(0, 0x73, [](const DabHostMessage& m) {
      // One command brings two messages, the report 0x74 with a delay of 90 and a level of 0x1000
      // (4096), and only then the plain reply 0x73. Writing state 4 on the late reply would lose
      // the 6 that the report had set.
      return std::vector<Bytes>{{m.handle(), 0x74, 0, 100 << 1 | 1, 0, 0, 90, 2 << 6 | 1 << 4, 0, 0, 0x10, 0},
                                {m.handle(), 0x73, 0}};
    });
    ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), uint8_t(kind)));
    dab::Blending_Prepare_Process();
    EXPECT_EQ(6, prep());
    dab::Blending_Prepare_Process();
    // An FM target goes on to its alignment, so it moves to 7. For a DAB target the preparation is
    // over once the row is stored.
    EXPECT_EQ(kind == 2 ? 7 : 0, prep());  // stored either way
    EXPECT_EQ(1, kind == 2 ? dab::CountDelayFmAll() : dab::CountDelayDabAll());
  }
}

TEST_F(PreparationTest, KnownFmDelayNeedsNoMeasurement) {
  // The stored delay of 0 answers both questions at once: nothing has to be measured and nothing
  // aligned. One call therefore goes from the request to state 12, without a 0x73 command.
  ASSERT_EQ(1, dab::InsertRecord_DelayMemoryFM({kEid, kSid, kSid, 0, 4096, 90}));
  ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 2));
  hu::LogCapture log;
  dab::Blending_Prepare_Process();
  EXPECT_TRUE(log.contains("Delay memory done"));
  EXPECT_EQ(12, prep());  // delay 0: aligned already
  EXPECT_TRUE(sent(0x73).empty());
}

TEST_F(PreparationTest, LowConfidenceIsRetriedByTheFmRetryTimer) {
  ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 2));
  dab::Blending_Prepare_Process();
  ASSERT_EQ(4, prep());
  // A confidence of 10 is too low to trust the delay, so the state becomes 5 and no row is stored.
  prep_report(200, 4096, 10);  // below DFFPrepForBlendCQ
  ASSERT_TRUE(wait_prep(5));
  EXPECT_EQ(3, dab::Timers().fmRetry.load());
  dab::Blending_Prepare_Process();
  EXPECT_EQ(0, prep());
  EXPECT_EQ(5, fm());
  EXPECT_EQ(0, dab::CountDelayFmAll());
  // The retry timer starts at 3, so three one-second ticks return the FM target from state 5 to 3.
  for (int i = 0; i < 3; i++) dab::DAB_Tick1s();
  EXPECT_EQ(3, fm());
  chip.clear();
  // No new entry was pushed into the queue: an FM target back in state 3 is enough to start the
  // measurement once more.
  dab::Blending_Prepare_Process();  // prepared again
  EXPECT_EQ(4, prep());
  EXPECT_EQ(1u, sent(0x73).size());
}

TEST_F(PreparationTest, NullPiDropsTheFmTarget) {
  ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 2));
  dab::Blending_Prepare_Process();
  ASSERT_EQ(4, prep());
  // The PI code disappears between the start of the measurement and its report. The delay can then
  // no longer be given to a station, so it is not stored, the FM target is cleared and the
  // application is told.
  dab::DelayFm().Picode = 0;  // the application's PI went away
  prep_report(200, 4096);
  ASSERT_TRUE(wait_prep(6));
  hu::LogCapture log;
  dab::Blending_Prepare_Process();
  EXPECT_TRUE(log.contains("Null PI detect"));
  EXPECT_EQ(0, prep());
  EXPECT_EQ(0, fm());
  EXPECT_EQ(0, dab::Ddf().fmPi.load());
  EXPECT_EQ(0, dab::CountDelayFmAll());
  EXPECT_EQ(1u, events(dab::APP_OPCODE_FMLINKUPDATE).size());
}

TEST_F(PreparationTest, DabDelayIsStored) {
  dab::BlendTarget() = station(kTFreq, kTEid, kTSid, "Other");
  dab::Ddf().fmStatus = 0;
  ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 1));
  dab::Blending_Prepare_Process();
  ASSERT_EQ(4, prep());
  auto prepares = sent(0x73);
  ASSERT_EQ(1u, prepares.size());
  // The 3 in the middle bits names the sub tuner as the source to compare, where the FM
  // measurement has a 1.
  EXPECT_EQ(uint8_t(2 << 6 | 3 << 3 | 2), prepares[0].msg[6]);  // sub tuner against main
  prep_report(-120, 3000);
  ASSERT_TRUE(wait_prep(6));
  dab::Blending_Prepare_Process();
  EXPECT_EQ(0, prep());
  dab::DelayMemDab row{};
  ASSERT_EQ(1, dab::GetDelayDab(kEid, kSid, kTEid, kTSid, &row));
  // The negative delay has to come back from its 24 bits with the sign intact; without the sign it
  // would be 16777096.
  EXPECT_EQ(-120, row.Delay);
  EXPECT_EQ(3000, row.Level);
}

TEST_F(PreparationTest, GatesAndFailures) {
  struct Case {
    const char* why;
    std::function<void()> setup;
    // 0 means that no reply fails, so the row tests a gate that setup closes.
    uint8_t failing;  // command whose reply fails
    int prepAfter;
    // A weak main tuner and a failed cancel use up the request. The blend timer, a requested
    // blend, the FM link and an announcement are passing obstacles, so they leave it in the queue
    // for a later call.
    bool queued;  // the request is still queued
  } cases[] = {
      {"weak main tuner", [] { quality(1, 20, 80); }, 0, 0, false},
      {"blend timer", [] { dab::Timers().blend = 5; }, 0, 0, true},
      {"blending requested", [] { dab::Ddf().linkStatus = 3; }, 0, 0, true},
      {"on FM", [] { dab::Ddf().fmLink = 1; }, 0, 0, true},
      {"announcement", [] { dab::Announcement().switched = 1; }, 0, 0, true},
      {"prepare fails", [] {}, 0x73, 3, true},  // FM asked for again
      {"cancel fails", [] {}, 0x75, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A setup changes shared state that outlives its case. The queue, the states, the timer and
    // the scripted replies are therefore put back before the next setup runs.
    dab::FollowQueue().reset();
    dab::Ddf().prepState = 0;
    dab::Ddf().linkStatus = 0;
    dab::Ddf().fmLink = 0;
    dab::Ddf().fmStatus = 3;
    dab::Announcement().switched = 0;
    dab::Timers().blend = 0;
    quality(1, 60, 80);
    // A null handler takes out the reply scripted by an earlier case.
    chip.on(0, 0x73, nullptr);
    chip.on(0, 0x75, nullptr);
    c.setup();
    if (c.failing) reply_status(0, c.failing, 1);
    ASSERT_EQ(1, dab::cmdq_push_unique(&dab::FollowQueue(), 2));
    dab::Blending_Prepare_Process();
    EXPECT_EQ(c.prepAfter, prep());
    EXPECT_EQ(c.queued, !dab::FollowQueue().empty());
  }
}

// ---- following decisions on the database ----

class DecisionTest : public BlendingTest {
 protected:
  void SetUp() override {
    BlendingTest::SetUp();
    dab::Commands().avMode = 7;
    // The sub tuner is clearly better than the main tuner, 80 against 40, so following pays off
    // unless a test lowers the sub tuner's quality.
    quality(1, 40, 80);  // mode 2
    quality(kSub, 80, 80);
    // The table of following targets starts empty, and a test adds the rows it wants to have
    // chosen.
    ASSERT_EQ(1, dab::RebuildFTP());
  }
  static void ftp_row(int freq, int eid, int sid, int priority) {
    ASSERT_EQ(1, dab::InsertRecord_FTP({freq, eid, sid, 0xE1, 50, priority, 0}));
  }
  static void state(int mode, int linkStatus, int followStatus = 0) {
    dab::DdfState& d = dab::Ddf();
    d.ddfMode = uint8_t(mode);
    d.linkStatus = uint8_t(linkStatus);
    d.followStatus = uint8_t(followStatus);
    // The following is put in the middle of its run with no request pending. A value in
    // linkControl afterwards was set by the decision itself.
    d.followProcess = 1;
    d.linkControl = 0;
  }
};

TEST_F(DecisionTest, ChoosingATarget) {
  struct Case {
    const char* why;
    // Priorities 2 and 4 are FM rows, seamless and non-seamless; 1, 3 and 5 are DAB rows. A
    // priority 3 row is refused in mode 2 for want of a delay memory, while mode 4 accepts even
    // priority 5 with another service id.
    int mode, priority, sid, fmStatus;  // priority 0: no row
    // lc is the request that is posted: 1 tunes the sub tuner, 3 starts a blend, 4 restarts the
    // scans and 0 asks for nothing. fp stays 1 while the following goes on and drops to 0 when it
    // ends.
    int lc, ls, fp;
    const char* log;
  } cases[] = {
      {"delay memory target", 2, 1, kSid, 0, 1, 1, 1, nullptr},
      {"no delay memory", 2, 3, kSid, 0, 0, 0, 1, "No delay Memory"},
      {"recovered", 0, 1, kSid, 0, 4, 0, 0, "DDF_Process:(1) DDF_MODE_0 Recover"},
      {"nothing left in mode 4", 4, 0, kSid, 0, 4, 0, 0, "DDF_Process: DDF_MODE_4 Target Done BGScan Restart"},
      {"seamless FM row", 3, 2, kSid, 12, 3, 3, 1, nullptr},
      {"FM row with a foreign PI", 3, 2, 0x5555, 12, 0, 0, 1, "Invalid PI Code (1)"},
      {"any DAB target in mode 4", 4, 5, kTSid, 0, 1, 1, 1, nullptr},
      {"non-seamless FM in mode 4", 4, 4, kSid, 3, 3, 3, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(1, dab::RebuildFTP());
    if (c.priority) ftp_row(c.priority == 2 || c.priority == 4 ? 98500 : kTFreq, kTEid, c.sid, c.priority);
    // The PI code follows the row, so for 0x5555 the row and the receiver agree. The refusal comes
    // from the comparison with the playing service 0xC221.
    dab::Ddf().fmPi = uint16_t(c.sid);
    dab::Ddf().fmStatus = uint8_t(c.fmStatus);
    dab::Ddf().bgStatus = 0;
    state(c.mode, 0);
    hu::LogCapture log;
    dab::DDF_Process();
    EXPECT_EQ(c.lc, dab::Ddf().linkControl.load());
    EXPECT_EQ(c.ls, dab::Ddf().linkStatus.load());
    EXPECT_EQ(c.fp, dab::Ddf().followProcess.load());
    if (c.lc == 1) {
      EXPECT_EQ(1, dab::Ddf().followStatus.load());
      EXPECT_EQ(uint32_t(kTFreq), dab::Ddf().targetFreq.load());
    }
    if (c.lc == 3) {
      EXPECT_EQ(1, dab::Align().targetSource.load());  // to FM
    }
    if (c.mode == 4 && c.priority == 0) {
      // 4 makes the restart a new sweep that refreshes the signal qualities first, because no
      // target was left to try.
      EXPECT_EQ(4, dab::Ddf().bgStatus.load());
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST_F(DecisionTest, TunedTargetAgainstTheMainTuner) {
  struct Case {
    const char* why;
    // followStatus is the outcome of the tune: 1 still running, 2 failed, 3 tuned. hold is the
    // time for which a poor sub tuner is still tolerated: with SQ 30 against 40 the target is kept
    // at 5 and given up at 0.
    int mode, followStatus, subSq, hold, delay;
    // A tuned and better target leads to an alignment (2) when its delay differs from the current
    // one, as 300 does from 0. With equal delays the blend starts directly (3).
    int lc, ls;
    const char* log;
  } cases[] = {
      {"tune failed", 2, 2, 80, 0, 0, 0, 0, "DDF_Process: Tune Fail"},
      {"still tuning", 2, 1, 80, 0, 0, 0, 1, nullptr},
      {"better, delay to align", 2, 3, 80, 0, 300, 2, 2, "DDF_Process: DAB Seamless Start"},
      {"better, aligned", 2, 3, 80, 0, 0, 3, 3, "DDF_Process: DAB Seamless Start"},
      {"worse during the hold-off", 2, 3, 30, 5, 0, 0, 1, nullptr},
      {"worse", 2, 3, 30, 0, 0, 0, 0, "DDF_Process: SQ Fail"},
      {"mode 4 non-seamless", 4, 3, 80, 0, 0, 3, 3, "DDF_Process: DAB Nonseamless Start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(1, dab::DirectStatement("DELETE FROM DelayDABTable ;"));
    // The row is stored anew for the case, since its delay alone separates the alignment from the
    // direct blend.
    ASSERT_EQ(1, dab::StoreDelayDab({kEid, kSid, kTEid, kTSid, c.delay, 4096, 90}));
    dab::Align().timeEid = kEid;
    dab::Align().timeSid = kSid;
    // The current shift is 0 and counted from the playing service, so dabTimeAlign must come out
    // as exactly the stored delay.
    dab::Align().dabTime = 0;
    target(kTFreq, kTEid, kTSid, 1);
    quality(kSub, c.subSq, 80);
    dab::Timers().sqFailHold = uint16_t(c.hold);
    dab::Ddf().fmStatus = 0;
    state(c.mode, 1, c.followStatus);
    hu::LogCapture log;
    dab::DDF_Process();
    EXPECT_EQ(c.lc, dab::Ddf().linkControl.load());
    EXPECT_EQ(c.ls, dab::Ddf().linkStatus.load());
    if (c.lc == 2) {
      EXPECT_EQ(c.delay, dab::Align().dabTimeAlign.load());
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST_F(DecisionTest, AlignmentOutcome) {
  struct Case {
    const char* why;
    // followStatus is the state of the alignment: 7 still running, 9 failed, 10 done. A failure
    // does not stop the blend but makes it non-seamless, and mode 4 does the same with an
    // alignment that is still running.
    int mode, followStatus, subSq;
    int lc, ls, seamless;
    const char* log;
  } cases[] = {
      {"alignment failed", 2, 9, 80, 3, 3, 0, "eLinkStatus_TimeAlignment_Error: Forced StartBlending"},
      {"aligned and still better", 2, 10, 80, 3, 3, 1, "TimeAlignment_Done SQ[1] ddf_mode[2] delay [300] B"},
      {"aligned, no longer better, no target", 2, 10, 30, 4, 0, 1, "TimeAlignment_Done SQ[0] ddf_mode[2] delay [300] B"},
      {"mode 4 does not wait", 4, 7, 80, 3, 3, 0, "DDF_Process: DAB Forced Nonseamless Start"},
      {"still aligning", 2, 7, 80, 0, 2, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    dab::Align().dabTimeAlign = 300;
    // The flag is set to 1 again for the case, so a 0 afterwards shows that the decision gave up
    // the seamless blend.
    dab::Align().seamless = 1;
    // The main tuner stays at 40. With 80 the aligned target is still worth the change; with 30 it
    // is dropped, and as the target table is empty the scans are restarted.
    quality(kSub, c.subSq, 80);
    state(c.mode, 2, c.followStatus);
    hu::LogCapture log;
    dab::DDF_Process();
    EXPECT_EQ(c.lc, dab::Ddf().linkControl.load());
    EXPECT_EQ(c.ls, dab::Ddf().linkStatus.load());
    EXPECT_EQ(c.seamless, dab::Align().seamless.load());
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST_F(DecisionTest, StartingTheFollowingByMode) {
  dab::StoreStation(station(kTFreq, kEid, kSid, "Play"));  // the playing service elsewhere
  struct Case {
    const char* why;
    // bg walks through the handshake with the scans: 1 asks for a pause, and 2 or 3 confirms it.
    // In mode 2 the following starts only when a scan is paused and a delay memory exists; without
    // the memory the scans are released again with 0.
    int mode, bg, avMode;
    bool delayMemory;
    int bgAfter, fp, lc;
    const char* log;
  } cases[] = {
      {"good signal resumes the scans", 0, 3, 7, false, 0, 0, 0, nullptr},
      {"fading: scans asked to pause", 1, 0, 7, false, 1, 0, 0, "eBGStatus_BGWait"},
      {"paused, no delay memory", 2, 2, 7, false, 0, 0, 0, nullptr},
      {"paused, delay memory", 2, 2, 7, true, 2, 1, 0, "Following_Process: DDF Start(Seamless DAB)"},
      {"mode 3 with a delay memory", 3, 0, 7, true, 0, 1, 0, "Following_Process: DDF Start(Seamless DAB)"},
      {"mode 4 restart done", 4, 4, 7, true, 4, 0, 0, nullptr},
      {"mode 4 any target", 4, 2, 7, false, 2, 1, 0, "Following_Process: DDF Start(DAB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(1, dab::DirectStatement("DELETE FROM DelayDABTable ;"));
    if (c.delayMemory) {
      // The row leads from the playing service to itself. Together with the station stored on
      // kTFreq it makes the same programme on another frequency a seamless target.
      ASSERT_EQ(1, dab::StoreDelayDab({kEid, kSid, kEid, kSid, 0, 4096, 100}));
    }
    dab::Commands().avMode = uint8_t(c.avMode);
    dab::DdfState& d = dab::Ddf();
    d.ddfMode = uint8_t(c.mode);
    // Previous and present mode are equal, so no row is taken for a change of mode.
    d.ddfModePrev = uint8_t(c.mode);
    d.bgStatus = uint8_t(c.bg);
    d.followProcess = 0;
    d.linkStatus = 0;
    d.linkControl = 0;
    d.fmLink = 0;
    d.fmStatus = 0;
    hu::LogCapture log;
    dab::Following_Process();
    EXPECT_EQ(c.bgAfter, d.bgStatus.load());
    if (c.fp == 1) {
      // The following ran on at once: a target was chosen and its tune asked for.
      EXPECT_EQ(1, d.followProcess.load());
      EXPECT_EQ(1, d.linkControl.load());
      EXPECT_EQ(uint32_t(kTFreq), d.targetFreq.load());
    } else {
      EXPECT_EQ(0, d.followProcess.load());
      EXPECT_EQ(c.lc, d.linkControl.load());
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// Outside AV mode 7 the slow modes act on every 7th call only.
TEST_F(DecisionTest, SlowModesOutsideAvModeSevenActEverySeventhCall) {
  dab::StoreStation(station(kTFreq, kEid, kSid, "Play"));
  // This gives mode 3 a usable target, so only the call counter can hold the following back.
  ASSERT_EQ(1, dab::StoreDelayDab({kEid, kSid, kEid, kSid, 0, 4096, 100}));
  dab::Commands().avMode = 0;
  dab::DdfState& d = dab::Ddf();
  d.ddfMode = 3;
  int calls = 0;
  while (d.followProcess.load() == 0 && calls < 20) {
    dab::Following_Process();
    calls++;
  }
  // The counter may already stand anywhere when the test begins, so up to 7 calls are allowed
  // here. The second round starts straight after an action and must take exactly 7. The limit of
  // 20 ends the loop if the following never starts.
  EXPECT_LE(calls, 7);
  EXPECT_EQ(1, d.followProcess.load());
  d.followProcess = 0;
  d.linkStatus = 0;
  d.linkControl = 0;
  calls = 0;
  while (d.followProcess.load() == 0 && calls < 20) {
    dab::Following_Process();
    calls++;
  }
  EXPECT_EQ(7, calls);
}

// ---- the scans on the simulated air ----

class AirScanTest : public BlendingTest {
 protected:
  hu::sim::DabAir air{chip};
};

// The sweep finds the air's frequencies, the living band visits one that is
// not playing, hears the playing ensemble there and stores a delay row.
TEST_F(AirScanTest, SweepAndLivingBandOnTheAir) {
  std::string err;
  std::string script = hu::path("/air.txt");
  // The ensemble 1001 is on 174928 and, through the line that starts with "also", on 178352.
  // Together with 183648 this makes the three frequencies that the sweep has to find.
  std::ofstream(script) << "ensemble 174928 E1 1001 Home\nservice C221 11 3 10 Play\n"
                           "also 178352\n"
                           "ensemble 183648 E1 1002 Other\nservice C222 21 5 1 Other\n";
  ASSERT_TRUE(air.load_script(script, &err)) << err;
  dab::CurrentStation().set(station(174928, kEid, kSid, "Play"));
  ASSERT_EQ(1, dab::SaveLastInfo(dab::CurrentStation().get()));
  quality(1, 70, 90);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 1);
  dab::Timers().scan = 15;
  hu::LogCapture log;
  // One delay row is the sign that the living band has visited 178352 and recognised the playing
  // ensemble. The wait covers a whole sweep and a visit or more, hence the high limit.
  ASSERT_TRUE(run_until([] { return dab::CountDelayDabAll() == 1; }, 5000));
  auto scans = sent(0x48);
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(0, scans[0].msg[17] >> 5);  // the sweep
  EXPECT_EQ(3, scans[1].msg[17] >> 5);  // then one frequency
  // Bytes 12 to 15 hold the start frequency with the high byte first, as in the sweep's command.
  // For a single-frequency scan this is the one being visited.
  uint32_t f = uint32_t(scans[1].msg[12]) << 24 | uint32_t(scans[1].msg[13]) << 16 | uint32_t(scans[1].msg[14]) << 8 |
               scans[1].msg[15];
  EXPECT_NE(174928u, f);  // never the playing one
  EXPECT_EQ(3, dab::Receiver(kSub)->scanFoundCount.load());
  dab::DelayMemDab row{};
  ASSERT_EQ(1, dab::GetDelayDab(kEid, kSid, kEid, kSid, &row));
  EXPECT_EQ(0, row.Delay);
  EXPECT_EQ(4096, row.Level);
  EXPECT_TRUE(log.contains("Write DAB_DelayMem Eid 1001 Sid c221 TEid 1001 TSid c221 Cq 100 Delay 0 Level 4096"));
  EXPECT_EQ(1, q("SELECT count(*) FROM EsbTable WHERE Freq=178352 AND Sid=49697 ;"));
}

// The car has left a region: the stations stored there (counts at their
// highest, 20) are on a frequency where the air now has nothing. Each sweep
// reports that frequency empty and lowers their count by one: after ten
// sweeps they are no longer in the station list, then they rest at the
// lowest count, still stored. The playing ensemble stays listed.
TEST_F(AirScanTest, StationsOfARegionLeftBehindAgeOutOfTheList) {
  std::string err;
  std::string script = hu::path("/air.txt");
  std::ofstream(script) << "ensemble 174928 E1 1001 Home\nservice C221 11 3 10 Play\n";
  ASSERT_TRUE(air.load_script(script, &err)) << err;
  dab::CurrentStation().set(station(174928, kEid, kSid, "Play"));
  ASSERT_EQ(1, dab::SaveLastInfo(dab::CurrentStation().get()));
  ASSERT_EQ(1, dab::StoreStation(station(174928, kEid, kSid, "Play")));
  dab::StationRecord left = station(178352, kTEid, kTSid, "Left Behind");
  left.Intrcompid = 5;
  ASSERT_EQ(1, dab::StoreStation(left));
  // Both stations start at the highest count, so their different fate comes only from what the
  // sweeps hear.
  ASSERT_TRUE(dab::DirectStatement("UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1 ;"));
  auto listed = [this](int freq) { return q("SELECT count(*) FROM View_Stationlist WHERE Freq=" + std::to_string(freq) + " ;"); };
  auto count = [this] { return q("SELECT Sqcount FROM EsbTable WHERE Freq=178352 AND Uid > 1 ;"); };
  ASSERT_EQ(1, listed(178352));
  quality(1, 70, 90);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 1);
  dab::Timers().scan = 15;
  auto sweeps = [this] {
    int n = 0;
    // Only scan commands with mode 0 are sweeps. The visits to single frequencies use mode 3 and
    // must not be counted.
    for (const DabHostMessage& m : sent(0x48)) n += (m.msg[17] >> 5) == 0;
    return n;
  };
  // Each pass drains the quality updates, as the data thread does.
  auto after = [&](const std::function<bool()>& done) {
    return run_until([&] {
      // The sweep only queues its quality updates. They have to be written to the database before
      // the condition reads it, or the counts would not change.
      dab::drainSqUpdates();
      return done();
    }, 5000);
  };
  // The station leaves the list when its count falls from 11 to 10, which takes ten sweeps from
  // 20.
  ASSERT_TRUE(after([&] { return listed(178352) == 0; })) << "count " << count() << " after " << sweeps() << " sweeps";
  EXPECT_EQ(10, count());
  EXPECT_GE(sweeps(), 10);
  ASSERT_TRUE(after([&] { return count() == 0; }));
  const int rested = sweeps();
  // Three more sweeps report the frequency empty after the count has reached 0, which shows that
  // it stops there and does not go below.
  ASSERT_TRUE(after([&] { return sweeps() >= rested + 3; }));
  EXPECT_EQ(0, count());  // never below the lowest count
  EXPECT_EQ(0, q("SELECT Sq FROM EsbTable WHERE Freq=178352 AND Uid > 1 ;"));
  EXPECT_EQ(1, listed(174928));
}

}  // namespace
