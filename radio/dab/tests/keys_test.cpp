// The key and command task against a real station database, with the
// simulated chip over the real link for the commands it sends.
#include <dab/engine.h>
#include <dab/keys.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using hu::sim::Bytes;
using hu::sim::DabChip;
using hu::sim::DabHostMessage;

namespace {

// Guards g_events: the fixture runs the link on a second thread, so an event can arrive while the
// test reads the list. events() hands out a copy for that reason, and a caller can search it
// without holding the lock.
std::mutex g_mu;
std::vector<int> g_events;
int sink(int id, const void*) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_events.push_back(id);
  return 1;
}
std::vector<int> events() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_events;
}
void clear_events() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_events.clear();
}

// Builds a full record that the database can store and find again. Subchid is taken from the low
// six bits of the service id, so 0xC221 gets 33, and services with neighbouring ids get different
// subchannels.
dab::StationRecord station(int freq, int eid, int sid, const char* label, int pty = 0, int sq = 70) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = freq;
  r.Eid = uint16_t(eid);
  r.Ecc = 0xE1;
  r.Sid = sid;
  r.Intrcompid = 1;
  r.Primaryflag = 1;
  r.Subchid = uint8_t(sid & 0x3F);
  r.Sq = uint8_t(sq);
  r.Tbd1 = uint32_t(pty);
  dab::SetLabel(r.Complabel, label);
  dab::SetLabel(r.Svclabel, label);
  dab::SetLabel(r.Esblabel, "Ens");
  return r;
}

// The three stations are chosen to work together. Alpha and Beta share one ensemble and frequency,
// Gamma has its own, so seeking by service and by frequency gives different results. Alpha and
// Gamma share PTY 5, while Beta alone has 7. Changing one of these values affects several tests
// below.
const dab::StationRecord kAlpha = station(174928, 0x1001, 0xC221, "Alpha", 5);
const dab::StationRecord kBeta = station(174928, 0x1001, 0xC222, "Beta", 7);
const dab::StationRecord kGamma = station(176640, 0x1002, 0xC301, "Gamma", 5);

// The station-list request the command socket stores beside the queue.
void CommandState_set(const dab::StationRecord& s) {
  // Opcode 3 has no room for the choice in its two-byte queue entry. The fields must therefore be
  // filled before key(3), and they keep their values, so a second key(3) repeats the same choice.
  dab::CommandState& c = dab::Commands();
  c.slFreq = s.Freq;
  c.slEid = s.Eid;
  c.slSid = s.Sid;
  c.slCompId = s.Intrcompid;
}

// The test thread runs the key task and the tuner steps directly, while the pump thread keeps
// calling SYS_Process(). A step that sends a command and waits for the reply needs this second
// thread, since nobody else would run the link meanwhile.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    dab::UnbindAllTasks();
    dab::BindTuningPath();
    dab::KeyQueue().reset();
    dab::KeyState() = 0;
    dab::EngineerMode().flag = 0;
    dab::AtmFollow() = 0;
    clear_events();
    dab::SetEventSink(sink);
    ASSERT_EQ(1, dab::OpenStationDatabase());
    // Alpha is saved as the last service before any station is stored, so it takes row 1. The
    // tests read the last service back with GetStationByUid(1).
    ASSERT_EQ(1, dab::SaveLastInfo(kAlpha));
    for (const auto& s : {kAlpha, kBeta, kGamma}) ASSERT_EQ(1, dab::StoreStation(s));
    dab::CurrentStation().set(kAlpha);
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
    chip.auto_ack(true);
    ASSERT_EQ(0, dab::SYS_Open(dab::DAB_MessageHandler));
    dab::SN_Reset();  // the link talks only to a chip it has reset
    chip.clear();
    // Started last, when the link is open and the chip has been reset and cleared.
    pump = std::thread([this] {
      while (run.load()) {
        dab::SYS_Process();
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    // The pump has to stop and be joined before SYS_Close(), or it could still be inside
    // SYS_Process() while the link is being closed. Joining is also required because destroying a
    // running std::thread ends the program.
    run = false;
    pump.join();
    dab::SYS_Close();
    dab::SetEventSink(nullptr);
    dab::UnbindAllTasks();
    dab::Hooks() = dab::EngineHooks();
    dab::CloseDatabase();
    dab::KeyQueue().reset();
    dab::initTunerTasks();
  }
  // Queues one two-byte entry and runs the key task once on this thread, so its effects can be
  // checked as soon as the call returns.
  static void key(uint8_t op, uint8_t arg = 0) {
    uint8_t e[2] = {op, arg};
    dab::KeyQueue().push(e, 2);
    dab::keyCommandTask();
  }
  // Bit 0x80 is masked out so that the plain task number can be compared. Tests that care about
  // kDoneBit read the slot directly.
  static int task() { return dab::MainTask().task.load() & 0x7F; }
  static int step() { return dab::MainTask().step.load() & 0x7F; }
  static void ticks100(int n) {
    for (int i = 0; i < n; i++) dab::DAB_Tick100ms();
  }
  std::vector<DabHostMessage> with_id(uint8_t id) {
    std::vector<DabHostMessage> out;
    for (const DabHostMessage& m : chip.messages())
      if (m.id() == id) out.push_back(m);
    return out;
  }

  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  DabChip chip;
  std::atomic<bool> run{true};
  std::thread pump;
};

// Seek keys: every seek mode with every press kind, from Alpha playing.
TEST_F(KeyTest, SeekKeysBySeekModeAndPressKind) {
  struct Case {
    int mode, op, kind;
    int task, step;      // main slot afterwards
    int keyState;        // 9: untouched
    int freq;            // CurrentStation afterwards
    const char* label;
    int repeat;          // seek repeat delay
    bool current_event;  // APP_OPCODE_CURRENT_SERVICE raised
  };
  // Op 1 is up and op 2 down; kinds 1, 2 and 3 are a short press, a hold and a release. keyState
  // is 0 for a short press, 1 and 2 for up held and released, 3 and 4 for down. A hold in modes 0
  // to 2 also starts the repeat delay of 5. From the lowest frequency 174928, one step down wraps
  // to 239200. Modes 3 to 5 leave keyState at 9.
  const Case cases[] = {
      {0, 1, 1, 5, 1, 0, 174928, "Beta", 0, true},
      {0, 1, 2, 5, 13, 1, 174928, "Beta", 5, true},
      {0, 1, 3, 2, 2, 2, 174928, "Alpha", 0, false},
      {0, 2, 1, 5, 1, 0, 176640, "Gamma", 0, true},  // down from the first wraps to the last
      {1, 1, 1, 6, 1, 0, 174928, "Alpha", 0, false},
      {1, 2, 2, 6, 11, 3, 174928, "Alpha", 5, false},
      {1, 2, 3, 2, 2, 4, 174928, "Alpha", 0, false},
      {2, 1, 1, 4, 1, 0, 176640, "Searching...", 0, true},
      {2, 2, 2, 4, 11, 3, 239200, "Searching...", 5, true},
      {2, 1, 3, 2, 2, 2, 174928, "Alpha", 0, false},
      {3, 1, 1, 5, 1, 9, 176640, "Gamma", 0, false},
      {3, 1, 2, 2, 2, 9, 174928, "Alpha", 0, false},
      {4, 1, 1, 2, 2, 9, 174928, "Alpha", 0, false},  // no presets stored
      {5, 1, 1, 2, 2, 9, 174928, "Alpha", 0, false},
      {5, 2, 2, 2, 2, 9, 174928, "Alpha", 0, false},
  };
  // All the state a key can change is set again for each row, because the rows share one fixture.
  // The odd start value 9 tells an untouched keyState from one that was set to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " op " << c.op << " kind " << c.kind);
    dab::Settings().set(dab::DabSetting::SeekMode, c.mode);
    dab::CurrentStation().set(kAlpha);
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
    dab::KeyState() = 9;
    dab::Timers().seekRepeat = 0;
    dab::Receiver(1)->seekStartFreq = 0;
    clear_events();
    key(uint8_t(c.op), uint8_t(c.kind));
    EXPECT_EQ(c.task, task());
    EXPECT_EQ(c.step, step());
    EXPECT_EQ(c.keyState, dab::KeyState().load());
    EXPECT_EQ(c.freq, dab::CurrentStation().get().Freq);
    EXPECT_STREQ(c.label, dab::CurrentStation().get().Complabel);
    EXPECT_EQ(c.repeat, dab::Timers().seekRepeat.load());
    std::vector<int> ev = events();
    EXPECT_EQ(c.current_event, std::find(ev.begin(), ev.end(), int(dab::APP_OPCODE_CURRENT_SERVICE)) != ev.end());
    // A frequency seek records where it began and in which direction, for the steps that follow. A
    // release starts nothing, so it is left out here.
    if (c.mode == 1 && c.kind != 3) {
      EXPECT_EQ(174928, dab::Receiver(1)->seekStartFreq.load());
      EXPECT_EQ(c.op == 1 ? 1 : 0, dab::Receiver(1)->seekUp.load());
    }
    // Choosing a service by key also writes it to row 1 as the last service, and the shown label
    // has to match the stored one. The PTY seek is not held to this.
    if (c.task == 5 && c.mode != 3) {
      EXPECT_EQ(4, dab::Timers().backupDelay.load());
      dab::StationRecord last;
      ASSERT_EQ(1, dab::GetStationByUid(1, &last));
      EXPECT_STREQ(c.label, last.Complabel);
    }
  }
}

TEST_F(KeyTest, HeldFrequencyStepRepeatsEveryHalfSecondAndReleaseTunesTheShownOne) {
  dab::Settings().set(dab::DabSetting::SeekMode, 2);
  key(1, 2);
  ASSERT_EQ(4, task());
  ASSERT_EQ(11, step());
  ASSERT_EQ(176640, dab::CurrentStation().get().Freq);
  dab::sTune_NextFrequency(&dab::MainTask());  // the delay runs
  EXPECT_EQ(176640, dab::CurrentStation().get().Freq);
  // Five ticks of 100 ms use up the repeat delay of 5; only then does the next call move on, and
  // it loads the delay again.
  ticks100(5);
  dab::sTune_NextFrequency(&dab::MainTask());
  EXPECT_EQ(178352, dab::CurrentStation().get().Freq);
  EXPECT_STREQ("Searching...", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(5, dab::Timers().seekRepeat.load());
  key(1, 3);
  EXPECT_EQ(2, dab::KeyState().load());
  // After the release the step function leaves the repeat step 11 for step 1 and keeps 178352, the
  // frequency on display. It does not move once more.
  dab::sTune_NextFrequency(&dab::MainTask());
  EXPECT_EQ(4, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(178352, dab::CurrentStation().get().Freq);
}

TEST_F(KeyTest, HeldServiceSeekWalksTheStationList) {
  dab::Settings().set(dab::DabSetting::SeekMode, 0);
  key(1, 2);
  ASSERT_STREQ("Beta", dab::CurrentStation().get().Complabel);
  ticks100(5);
  dab::sSeek_NextService(&dab::MainTask());
  EXPECT_STREQ("Gamma", dab::CurrentStation().get().Complabel);
  // Only the key state changes here. The next call of the step function sees it and hands Gamma,
  // the station last shown, to the selection at step 1.
  key(1, 3);
  dab::sSeek_NextService(&dab::MainTask());
  EXPECT_EQ(5, task());
  EXPECT_EQ(1, step());
  EXPECT_STREQ("Gamma", dab::CurrentStation().get().Complabel);
}

TEST_F(KeyTest, HeldFrequencySeekAndItsRelease) {
  dab::Settings().set(dab::DabSetting::SeekMode, 1);
  key(1, 2);
  ASSERT_EQ(6, task());
  ASSERT_EQ(11, step());
  ticks100(5);
  dab::sSeek_NextFrequency(&dab::MainTask());
  EXPECT_EQ(176640, dab::CurrentStation().get().Freq);
  // The shown frequency has moved to 176640, but the start stays where the key was pressed. Only
  // the release below sets a new start.
  EXPECT_EQ(174928, dab::Receiver(1)->seekStartFreq.load());
  // Release after an up hold: one step down, the seek starts from there.
  key(1, 3);
  EXPECT_EQ(6, task());  // a release does not stop the seek
  dab::sSeek_NextFrequency(&dab::MainTask());
  EXPECT_EQ(6, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(174928, dab::CurrentStation().get().Freq);
  EXPECT_EQ(174928, dab::Receiver(1)->seekStartFreq.load());

  // With no key state the step keeps going in the stored direction.
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqSeek, 11);
  dab::KeyState() = 0;
  // Down is now the stored direction, so the step from 174928 wraps to 239200. The start is left
  // alone, as no key was released.
  dab::Receiver(1)->seekUp = 0;
  dab::Timers().seekRepeat = 0;
  dab::sSeek_NextFrequency(&dab::MainTask());
  EXPECT_EQ(239200, dab::CurrentStation().get().Freq);
  EXPECT_EQ(174928, dab::Receiver(1)->seekStartFreq.load());
}

TEST_F(KeyTest, SeekKeyStopsARunningSeek) {
  dab::Settings().set(dab::DabSetting::SeekMode, 0);
  for (int kind : {1, 2}) {
    dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqSeek, 2);
    // Puts the seek at a frequency of its own, away from any stored station, so the check can tell
    // that it stops there: the key turns the seek into a tune of 185360 for a short press and for
    // a hold alike.
    dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 185360; });
    key(2, uint8_t(kind));
    EXPECT_EQ(4, task());
    EXPECT_EQ(1, step());
    EXPECT_EQ(185360, dab::CurrentStation().get().Freq);
  }
}

// Once the seek has found a station, shown it and selected it (only the step
// that unmutes and idles is left), a seek key is a seek key again: stopping
// there would tune the shown station once more and lose the key. Before that
// (still searching, or the found ensemble being read, stored and selected
// while "Searching..." is shown) the key stops the seek.
TEST_F(KeyTest, SeekKeyAfterTheSeekShowedItsStationSeeksOn) {
  struct Case {
    int mode, kind, seekStep;
    int task, step;
    const char* label;
  };
  const Case cases[] = {
      {1, 1, 10, 6, 1, "Gamma"},   // a new seek from the found frequency
      {1, 2, 10, 6, 11, "Gamma"},  // held: the repeat step
      {0, 1, 10, 5, 1, "Alpha"},   // service seek: the next station after Gamma
      {1, 1, 9, 4, 1, "Gamma"},    // not shown yet: the seek stops there
      {1, 1, 8, 4, 1, "Gamma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kind " << c.kind << " at step " << c.seekStep);
    dab::Settings().set(dab::DabSetting::SeekMode, c.mode);
    dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqSeek, uint8_t(c.seekStep));
    dab::CurrentStation().set(kGamma);
    // The old start differs from Gamma's frequency, so finding 176640 afterwards proves that a new
    // seek began. In the service row the walk goes past Gamma, the last station, and wraps to
    // Alpha.
    dab::Receiver(1)->seekStartFreq = 174928;
    key(1, uint8_t(c.kind));
    EXPECT_EQ(c.task, task());
    EXPECT_EQ(c.step, step());
    EXPECT_STREQ(c.label, dab::CurrentStation().get().Complabel);
    if (c.task == dab::eTask_FreqSeek) {
      EXPECT_EQ(176640, dab::Receiver(1)->seekStartFreq.load());
      EXPECT_EQ(1, dab::Receiver(1)->seekUp.load());
    }
  }
}

TEST_F(KeyTest, StationListChoice) {
  // Alpha is already playing, so choosing it only reports the service information and leaves the
  // main task idle. Gamma, chosen next, changes the shown service first and is then tuned.
  CommandState_set(kAlpha);
  key(3);
  EXPECT_EQ((std::vector<int>{dab::APP_OPCODE_SERVICE_INFO}), events());
  EXPECT_EQ(2, task());

  clear_events();
  CommandState_set(kGamma);
  key(3);
  EXPECT_STREQ("Gamma", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(0x1002, dab::CurrentStation().get().Eid);
  EXPECT_EQ((std::vector<int>{dab::APP_OPCODE_CURRENT_SERVICE}), events());
  EXPECT_EQ(5, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(4, dab::Timers().backupDelay.load());
}

// A weak primary service: its best alternative frequency is taken first.
TEST_F(KeyTest, StationListChoiceOfAWeakServicePicksTheBestAlternative) {
  // Same service and ensemble as kAlpha on another frequency, with quality 10 against 70. The
  // request names 178352, yet the result must be 174928.
  dab::StationRecord weak = station(178352, 0x1001, 0xC221, "Alpha", 5, 10);
  ASSERT_EQ(1, dab::StoreStation(weak));
  // The alternative is the service already playing: no new tune.
  hu::LogCapture log;
  CommandState_set(weak);
  key(3);
  EXPECT_TRUE(log.contains("Check Best AF"));
  EXPECT_EQ(174928, dab::CurrentStation().get().Freq);
  EXPECT_EQ((std::vector<int>{dab::APP_OPCODE_SERVICE_INFO}), events());
  EXPECT_EQ(2, task());

  // From another service it is tuned.
  dab::CurrentStation().set(kBeta);
  // The request fields still hold the weak entry, so the second key(3) makes the same choice. What
  // differs is the service playing, and that alone turns an information event into a tune.
  clear_events();
  key(3);
  EXPECT_EQ(174928, dab::CurrentStation().get().Freq);
  EXPECT_EQ(0xC221, dab::CurrentStation().get().Sid);
  EXPECT_EQ(5, task());
  EXPECT_EQ((std::vector<int>{dab::APP_OPCODE_CURRENT_SERVICE}), events());
}

// The same service weak in another ensemble while it plays here, and no
// alternative good enough: the choice is tuned, never shown over the audio
// of the ensemble that plays.
TEST_F(KeyTest, StationListChoiceOfAWeakServiceWithoutAlternativeIsTuned) {
  dab::StationRecord weak = station(178352, 0x1003, 0xC221, "Alpha South", 5, 10);
  ASSERT_EQ(1, dab::StoreStation(weak));
  // Lowers the stored quality of Alpha's frequency to 5, so the better entry that won in the test
  // before is gone. The service id still equals the playing one, so the id alone must not decide
  // that nothing needs tuning.
  ASSERT_EQ(1, dab::DirectStatement("UPDATE EsbTable SET Sqcount = 5 WHERE Freq = 174928;"));  // not good enough
  hu::LogCapture log;
  CommandState_set(weak);
  key(3);
  EXPECT_TRUE(log.contains("Check Best AF"));
  EXPECT_EQ(178352, dab::CurrentStation().get().Freq);
  EXPECT_EQ(0x1003, dab::CurrentStation().get().Eid);
  EXPECT_STREQ("Alpha South", dab::CurrentStation().get().Complabel);
  EXPECT_EQ((std::vector<int>{dab::APP_OPCODE_CURRENT_SERVICE}), events());
  EXPECT_EQ(5, task());
  EXPECT_EQ(1, step());
}

TEST_F(KeyTest, PtySeekFindingOnlyTheCurrentServiceChangesNothing) {
  dab::Settings().set(dab::DabSetting::SeekMode, 3);
  dab::CurrentStation().set(kBeta);  // the only one of PTY 7
  hu::LogCapture log;
  // The search for PTY 7 comes back to Beta itself. That must count as no result, or the playing
  // service would be tuned again.
  key(1, 1);
  EXPECT_TRUE(log.contains("No Same PTY"));
  EXPECT_STREQ("Beta", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(2, task());
}

TEST_F(KeyTest, DrcGoesToBothTunersAndStopsAtAFailure) {
  dab::Settings().set(dab::DabSetting::Drc, 1);
  key(64, 4);
  auto sent = with_id(0xB7);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ((Bytes{1, 0xB7, 0x02}), sent[0].msg);
  EXPECT_EQ((Bytes{2, 0xB7, 0x02}), sent[1].msg);

  chip.clear();
  key(64, 3);  // other arguments do nothing
  EXPECT_TRUE(with_id(0xB7).empty());

  // From here on the chip answers this command with status 1 instead of acknowledging it. Only one
  // message is then sent, so the failure on the first tuner keeps the second from being asked.
  chip.on(0, 0xB7, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.handle(), 0xB7, 0x01}}; });
  hu::LogCapture log;
  key(64, 4);
  EXPECT_EQ(1u, with_id(0xB7).size());
  EXPECT_TRUE(log.contains("[Error] DRC Setting"));
}

TEST_F(KeyTest, EngineerModeMeasuresOnBothTunersAndRestoresTheTasks) {
  // Leaving without entering does nothing.
  key(240, 0);
  EXPECT_EQ(2, task());

  // Both slots get a state that is easy to recognise, a scan at step 4 for the sub tuner. The
  // measurement borrows the slots, and afterwards task, step and kDoneBit must be as before.
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4, dab::kDoneBit);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2, dab::kDoneBit);
  // Each tuner measures its own subchannel: receiver 1 takes it from the current station, receiver
  // 2 from the target station. The different numbers 5 and 9 would show a mix-up in the messages.
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Subchid = 5; });
  dab::TargetStation().edit([&](dab::StationRecord& s) { s.Subchid = 9; });
  key(240, 1);
  EXPECT_EQ(1, dab::EngineerMode().flag.load());
  EXPECT_EQ(7, task());
  EXPECT_EQ(1, step());
  dab::sTestMode_Enable(&dab::MainTask());
  auto vb = with_id(0xB0);
  ASSERT_EQ(2u, vb.size());
  EXPECT_EQ((Bytes{1, 0xB0, 5, 0, 10, 0}), vb[0].msg);
  EXPECT_EQ((Bytes{2, 0xB0, 9, 0, 10, 0}), vb[1].msg);
  EXPECT_EQ(dab::eTask_Idle | dab::kDoneBit, dab::MainTask().task.load());
  EXPECT_EQ(dab::eTask_LivingBandScan | dab::kDoneBit, dab::SubTask().task.load());
  EXPECT_EQ(4, dab::SubTask().step.load());

  chip.clear();
  dab::Commands().statusMode = 1;
  key(240, 0);
  EXPECT_EQ(0, dab::EngineerMode().flag.load());
  EXPECT_EQ(0, dab::Commands().statusMode.load());
  EXPECT_EQ(7, task());
  EXPECT_EQ(2, step());
  // Refusing the stop command must not hold up the way out. Unlike the DRC command, it is still
  // sent to the second tuner, and the main task is restored all the same. Byte 4, which was 10 at
  // the start, is 0 for a stop.
  chip.on(0, 0xB0, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.handle(), 0xB0, 0x01}}; });
  hu::LogCapture log;
  dab::sTestMode_Disable(&dab::MainTask());
  EXPECT_TRUE(log.contains("[Error] Stop VBER"));
  vb = with_id(0xB0);
  ASSERT_EQ(2u, vb.size());
  EXPECT_EQ(0, vb[0].msg[4]);
  EXPECT_EQ(dab::eTask_Idle | dab::kDoneBit, dab::MainTask().task.load());
}

// In engineer mode every service selection starts a longer measurement.
TEST_F(KeyTest, EngineerModeMeasuresAfterEachSelection) {
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Subchid = 6; });
  for (int flag : {0, 1}) {
    chip.clear();
    dab::EngineerMode().flag = uint8_t(flag);
    // Step 12 is set and its function called directly, so no real selection has to run first. With
    // the flag set, one message goes to receiver 1 with 50 where entering engineer mode sent 10;
    // without it, none is sent.
    dab::setTunerTask(&dab::MainTask(), dab::eTask_ServiceSelect, 12);
    dab::sData_Service_Selcet(&dab::MainTask());
    EXPECT_EQ(2, task());
    auto vb = with_id(0xB0);
    if (flag == 0) {
      EXPECT_TRUE(vb.empty());
    } else {
      ASSERT_EQ(1u, vb.size());
      EXPECT_EQ((Bytes{1, 0xB0, 6, 0, 50, 0}), vb[0].msg);
    }
  }
}

TEST_F(KeyTest, AtmTuneOfAKnownAndAnUnknownService) {
  dab::CommandState& c = dab::Commands();
  // The argument of opcode 242 decides whether the tune below turns statusMode on: 1 here, 0 in
  // the second half. For a service in the database the stored record is shown and selected as task
  // 5.
  key(242, 1);
  c.atmFreq = kGamma.Freq;
  c.atmEid = kGamma.Eid;
  c.atmSid = kGamma.Sid;
  c.atmCompId = kGamma.Intrcompid;
  key(243);
  EXPECT_STREQ("Gamma", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(5, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(1, c.statusMode.load());

  key(242, 0);
  // Cleared by hand, as the first half left it at 1. The unknown service is then tuned by
  // frequency alone: its ensemble and service ids are dropped to 0 and task 4 is used, but the
  // frequency is still saved as the last one.
  c.statusMode = 0;
  c.atmFreq = 185360;
  c.atmEid = 0x1999;
  c.atmSid = 0xC999;
  key(243);
  EXPECT_EQ(185360, dab::CurrentStation().get().Freq);
  EXPECT_EQ(0, dab::CurrentStation().get().Eid);
  EXPECT_EQ(0, dab::CurrentStation().get().Sid);
  EXPECT_STREQ("Searching...", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(4, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(0, c.statusMode.load());
  dab::StationRecord last;
  ASSERT_EQ(1, dab::GetStationByUid(1, &last));
  EXPECT_EQ(185360, last.Freq);
}

TEST_F(KeyTest, LeavingDabModeResetsBlendingAndIdles) {
  dab::Ddf().fmLink = 1;
  // The key only places step 15 in the main slot; nothing is sent or reset yet. runTunerTasks()
  // below does the work: it resets blending, ends the FM link, reports that and idles.
  key(244);
  EXPECT_EQ(dab::eTask_ServiceSelect | dab::kDoneBit, dab::MainTask().task.load());
  EXPECT_EQ(15, step());
  clear_events();
  hu::LogCapture log;
  dab::runTunerTasks();
  EXPECT_EQ(2, task());
  EXPECT_EQ(2, step());
  EXPECT_TRUE(log.contains("[Mode Change] Reset Blending"));
  EXPECT_EQ(0, dab::Ddf().fmLink.load());
  std::vector<int> ev = events();
  EXPECT_NE(ev.end(), std::find(ev.begin(), ev.end(), int(dab::APP_OPCODE_FM_LINK)));
  auto audio = with_id(0xF0);
  ASSERT_EQ(1u, audio.size());
  EXPECT_EQ((Bytes{0, 14, 0xF0, 1, 0}), audio[0].msg);  // the main tuner's source
}

TEST_F(KeyTest, UnknownOpcodeIsLoggedAndConsumed) {
  hu::LogCapture log;
  key(99);
  EXPECT_TRUE(log.contains("Invalid Key"));
  // The entry has to leave the queue although no handler takes it, or the same bad opcode would
  // block the keys behind it.
  EXPECT_TRUE(dab::KeyQueue().empty());
  dab::keyCommandTask();  // empty queue: nothing
  EXPECT_EQ(2, task());
}

}  // namespace
