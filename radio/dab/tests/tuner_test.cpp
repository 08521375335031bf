// The tuner's chip initialisation, wake-up and idle release, run through the
// task table against the simulated chip over the real link.
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using hu::sim::Bytes;
using hu::sim::DabChip;
using hu::sim::DabHostMessage;

namespace {

// Shared by all tests of the program, so SetUp puts it back to 0.
std::atomic<int> g_current_events{0};
int sink(int id, const void*) {
  if (id == dab::APP_OPCODE_CURRENT_SERVICE) g_current_events++;
  return 1;
}

// Starts each test with the main task at the first step of the initialisation, which no pass has
// run yet. A test that wants another starting point just sets another task. Passes run on the
// test's thread, while the pump thread handles the link, so a reply may arrive between any two
// passes.
class TunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    // The task table, the command gate and the event sink are global and outlive a test. They are
    // therefore reset here as well as in TearDown.
    dab::initTunerTasks();
    dab::UnbindAllTasks();
    dab::BindTuningPath();
    dab::Commands().gate = 0;
    g_current_events = 0;
    dab::SetEventSink(sink);
    ASSERT_EQ(1, dab::OpenStationDatabase());
    chip.auto_ack(true);
    chip.answer_startup(true);
    ASSERT_EQ(0, dab::SYS_Open(dab::DAB_MessageHandler));
    // The link's passes, as the engine's link thread makes them: between
    // them it sleeps on the clock seam, so that under a virtual clock time
    // moves only once it waits.
    pump = std::thread([this] {
      while (run.load()) {
        dab::SYS_Process();
        hu_usleep(100);
      }
    });
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Initialize, 1);
  }
  void TearDown() override {
    run = false;
    // The pump has to be gone before the link closes under it, and a thread still joinable at its
    // destruction would end the program.
    pump.join();
    dab::SYS_Close();
    dab::SetEventSink(nullptr);
    dab::UnbindAllTasks();
    dab::CloseDatabase();
    dab::initTunerTasks();
    dab::Commands().gate = 0;
  }
  // Runs passes until done() holds (real time, bounded).
  bool run_until(const std::function<bool()>& done, int max_passes = 200) {
    // The condition is checked before each pass, so one that already holds costs no pass. After
    // the last pass it is checked once more, so that pass counts too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < max_passes && std::chrono::steady_clock::now() < deadline; i++) {
      if (done()) return true;
      dab::runTunerTasks();
    }
    return done();
  }
  // Bit 7 is masked off here and in step(), which leaves the plain number whether or not the step
  // is marked done.
  static int task(const dab::TunerTask& t) { return t.task.load() & 0x7F; }
  static int step(const dab::TunerTask& t) { return t.step.load() & 0x7F; }
  // Host messages as "handle id" pairs (grouped ones as "handle group/id").
  std::vector<std::string> sent() {
    // The handle is decimal, group and id are hexadecimal: handle 0, group 14, id 0xA8 gives "0
    // E/A8", and an ungrouped 0xB6 to handle 1 gives "1 B6".
    std::vector<std::string> out;
    char b[32];
    for (const DabHostMessage& m : chip.messages()) {
      if (m.grouped())
        snprintf(b, sizeof b, "%d %X/%02X", m.handle(), m.group(), m.id());
      else
        snprintf(b, sizeof b, "%d %02X", m.handle(), m.id());
      out.push_back(b);
    }
    return out;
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

// Holds once both tuners have left the initialisation, each for its own next task. Only the tasks
// are compared, as their steps may have moved on already.
bool initialised() {
  return (dab::MainTask().task.load() & 0x7F) == dab::eTask_WakeUp &&
         (dab::SubTask().task.load() & 0x7F) == dab::eTask_AllFreqScan;
}

TEST_F(TunerTest, InitialisesTheChipAndBothReceiversInOrder) {
  hu::LogCapture log;
  ASSERT_TRUE(run_until(initialised));
  // One low and one high level, which is a single reset of the chip.
  EXPECT_EQ((std::vector<int>{0, 1}), chip.reset_levels());
  const std::vector<std::string> system = {
      "0 EF", "0 F4", "0 F4", "0 F4", "0 E0", "0 E0", "1 E6", "2 E6",                   // version .. contexts
      "1 B6", "2 B6", "2 B6", "2 B6", "2 B6", "2 B6",                                   // unregister
      "1 B5", "1 B5", "1 B5", "1 B5", "2 B5", "2 B5", "2 B5", "2 B5", "2 B5", "2 B5", "2 B5", "2 B5",
      "0 E/A8", "0 E/A4"};
  // Both receivers get the same eleven commands, told apart by the handle. All those of receiver 1
  // come before the first of receiver 2.
  auto receiver = [](int t) {
    std::string h = std::to_string(t);
    return std::vector<std::string>{h + " 15", h + " 19", h + " 8/25", h + " 8A", h + " E/42", h + " C3",
                                    h + " B7", h + " BC", h + " BC", h + " C2", h + " 9/34"};
  };
  std::vector<std::string> want = system;
  for (int t : {1, 2})
    for (const std::string& s : receiver(t)) want.push_back(s);
  std::vector<std::string> got = sent();
  // Anything after the second receiver belongs to the next tasks.
  ASSERT_GE(got.size(), want.size());
  // Cuts the list to the initialisation's length, so the comparison does not depend on how far the
  // next tasks have got.
  got.resize(want.size());
  EXPECT_EQ(want, got);

  // Arguments that differ between the commands of one kind.
  auto sc = with_id(0xF4);
  ASSERT_EQ(3u, sc.size());
  EXPECT_EQ((Bytes{0, 0xF4, 0, 2, 0, 0}), sc[0].msg);
  EXPECT_EQ((Bytes{0, 0xF4, 0, 35, 0, 1}), sc[1].msg);
  EXPECT_EQ((Bytes{0, 0xF4, 0, 32, 0, 1}), sc[2].msg);
  for (const auto& m : with_id(0xE0)) EXPECT_EQ((Bytes{0, 0xE0, 3}), m.msg);
  std::vector<int> sinks;
  for (const auto& m : with_id(0xB5)) sinks.push_back(m.msg[7]);
  // The first four values belong to receiver 1 and the other eight to receiver 2, in the order of
  // the 0xB5 commands listed above.
  EXPECT_EQ((std::vector<int>{80, 96, 112, 226, 18, 35, 52, 69, 81, 96, 113, 242}), sinks);
  std::vector<int> fig_last;
  for (const auto& m : with_id(0xBC)) fig_last.push_back(m.msg[10]);
  EXPECT_EQ((std::vector<int>{0xFB, 0xED, 0xFC, 0xFD}), fig_last);  // -5, -19 main; -4, -3 sub
  for (const auto& m : with_id(0x15)) {
    // Four bytes of header, then 41 frequencies of four bytes each, high byte first, make 168
    // bytes. The first, 00 02 AB 50, is 131072 + 43856 = 174928, and the last is the upper end of
    // the grid.
    ASSERT_EQ(4u + 4 * 41, m.msg.size());
    EXPECT_EQ(7 << 5, m.msg[2]);
    EXPECT_EQ(41, m.msg[3]);
    EXPECT_EQ((Bytes{0x00, 0x02, 0xAB, 0x50}), Bytes(m.msg.begin() + 4, m.msg.begin() + 8));   // 174928
    EXPECT_EQ((Bytes{0x00, 0x03, 0xA6, 0x60}), Bytes(m.msg.end() - 4, m.msg.end()));           // 239200
  }
  // Receiver handles come from the chip's replies.
  EXPECT_EQ(1u, dab::Receiver(1)->handle.load());
  EXPECT_EQ(2u, dab::Receiver(2)->handle.load());
  EXPECT_STREQ("SIM-SW 1.0", dab::Replies().version.sw);
  EXPECT_TRUE(log.contains("Receiver[1] initialize OK"));
  EXPECT_TRUE(log.contains("Receiver[2] initialize OK"));
  EXPECT_EQ(15, dab::Timers().scan.load());
}

// A failed reply anywhere in the system initialisation ends it at once and
// the next pass resets the chip again.
TEST_F(TunerTest, FailedSystemCommandStartsFromTheReset) {
  struct Case {
    uint8_t group, id;
    size_t sent_before;  // host messages up to and including the failing one
  };
  // The counts follow from the order of the system commands. 0xF4 fails at its first use, right
  // after 0xEF, so 2; before the first 0xE6 come one 0xEF, three 0xF4 and two 0xE0, so 7; 0xA4 is
  // the last of all, 8 + 6 + 12 + 2 = 28.
  const Case cases[] = {{0, 0xEF, 1}, {0, 0xF4, 2}, {0, 0xE6, 7}, {14, 0xA4, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    chip.on(c.group, c.id, [](const DabHostMessage& m) {
      // The reply repeats the header of the command, three bytes when it is grouped and two when
      // not, and the status follows it.
      Bytes r(m.msg.begin(), m.msg.begin() + (m.grouped() ? 3 : 2));
      r.push_back(0x01);  // invalid parameter
      return std::vector<Bytes>{r};
    });
    // Puts the tasks back to the start, so that a case does not depend on where the one before it
    // stopped.
    dab::initTunerTasks();
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Initialize, 1);
    // Clears the recorded reset levels along with the messages: the check below expects only the
    // two resets of this case.
    chip.clear();
    hu::LogCapture log;
    dab::runTunerTasks();  // reset
    ASSERT_EQ(2, step(dab::MainTask()));
    dab::runTunerTasks();  // system initialisation
    // Back at step 1 within the same pass. The message count below shows that nothing was sent
    // after the refused command.
    EXPECT_EQ(1, step(dab::MainTask()));
    EXPECT_EQ(c.sent_before, chip.messages().size());
    EXPECT_TRUE(log.contains("Saturn initialize fail"));
    dab::runTunerTasks();
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), chip.reset_levels());
    // Lets the command succeed again before the next case. If 0xEF still failed, the 0xF4 case
    // would stop after one message and never reach its own command.
    chip.on(c.group, c.id, [](const DabHostMessage& m) {
      Bytes r(m.msg.begin(), m.msg.begin() + (m.grouped() ? 3 : 2));
      r.push_back(0x00);
      return std::vector<Bytes>{r};
    });
  }
}

TEST_F(TunerTest, FailedMainReceiverStartsFromTheReset) {
  // Refuses a command that only the receiver setup sends, so the system initialisation before it
  // passes.
  chip.on(0, 0xB7, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.handle(), 0xB7, 0x01}}; });
  hu::LogCapture log;
  // run_until stops as soon as step 3 is set and before it has run, so the single pass after it is
  // the one that meets the refusal.
  ASSERT_TRUE(run_until([] { return (dab::MainTask().step.load() & 0x7F) == 3; }));
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_Initialize, task(dab::MainTask()));
  EXPECT_EQ(1, step(dab::MainTask()));
  // The sub tuner has not been given a task, as the main receiver never came up.
  EXPECT_EQ(dab::eTask_None, task(dab::SubTask()));
  EXPECT_TRUE(log.contains("Saturn initialize fail"));
}

TEST_F(TunerTest, FailedSubReceiverRetriesOnlyItself) {
  // Counts down only for handle 2. The main receiver is accepted at once, the sub receiver at its
  // fourth try, which gives the five 0x15 commands counted at the end.
  std::atomic<int> refuse{3};
  chip.on(0, 0x15, [&](const DabHostMessage& m) {
    uint8_t st = m.handle() == 2 && refuse.load() > 0 ? (refuse--, 0x01) : 0x00;
    return std::vector<Bytes>{{m.handle(), 0x15, st}};
  });
  hu::LogCapture log;
  ASSERT_TRUE(run_until([] { return (dab::MainTask().task.load() & 0x7F) == dab::eTask_WakeUp; }));
  for (int i = 0; i < 2; i++) {
    dab::runTunerTasks();
    EXPECT_EQ(dab::eTask_Initialize, task(dab::SubTask()));
    // The sub task stays at its receiver step instead of going back to step 1, where the chip
    // would be reset under the main tuner.
    EXPECT_EQ(3, step(dab::SubTask()));
  }
  EXPECT_TRUE(log.contains("Saturn initialize fail"));
  ASSERT_TRUE(run_until(initialised));
  EXPECT_EQ((std::vector<int>{0, 1}), chip.reset_levels());  // never reset under the main tuner
  EXPECT_NE(dab::eTask_Initialize, task(dab::MainTask()));
  EXPECT_EQ(5u, with_id(0x15).size());  // main once, sub four times
}

TEST_F(TunerTest, SilentChipIsResetAgain) {
  chip.answer_startup(false);
  hu::LogCapture log;
  {
    // The pass sleeps on the clock seam while it waits for the chip, so it runs on a thread of its
    // own and the test moves the time. The clock lives only in this block; the later pass runs on
    // real time again.
    hu::VirtualClock clock;
    std::atomic<bool> done{false};
    std::thread t([&] {
      dab::runTunerTasks();
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Time moves in steps of 50 ms, and only when some thread is asleep on the clock. The limit of
    // 20 seconds is real time and holds even if the virtual time gets nowhere.
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
      if (clock.wait_sleepers(1, 100)) clock.advance_ms(50);
    // Taken before the loop that lets the thread finish in any case, since done is true after that
    // loop however long it took.
    bool in_time = done.load();
    while (!done.load()) clock.advance_ms(1000);  // never leave the thread asleep
    // Joined before the assertions, because a failed ASSERT leaves the function and would destroy
    // a running thread.
    t.join();
    ASSERT_TRUE(in_time);
    ASSERT_TRUE(done.load());
  }
  EXPECT_EQ(1, step(dab::MainTask()));
  EXPECT_TRUE(log.contains("reset_error wait"));
  // The line end matters: without it the text would also match the "reset_error wait" line.
  EXPECT_TRUE(log.contains("reset_error\n"));
  EXPECT_TRUE(chip.messages().empty());
  chip.answer_startup(true);
  dab::runTunerTasks();
  EXPECT_EQ(2, step(dab::MainTask()));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), chip.reset_levels());
}

// ---- wake-up ----

TEST_F(TunerTest, EmptyDatabaseSearchesThenTracksTheFirstStation) {
  // Replaces the initialisation that SetUp has set, so the wake-up runs alone.
  dab::setTunerTask(&dab::MainTask(), dab::eTask_WakeUp, 1);
  dab::runTunerTasks();
  EXPECT_EQ(1, dab::Commands().gate.load());
  EXPECT_EQ(2, step(dab::MainTask()));
  EXPECT_STREQ("No Ensemble Name", dab::CurrentStation().get().Esblabel);
  EXPECT_STREQ("Searching...", dab::CurrentStation().get().Svclabel);
  EXPECT_STREQ("Searching...", dab::CurrentStation().get().Complabel);
  EXPECT_EQ(1, g_current_events.load());
  dab::StationRecord last;
  // The placeholder is stored as the last service too, not only shown.
  ASSERT_EQ(1, dab::GetStationByUid(1, &last));
  EXPECT_STREQ("Searching...", last.Svclabel);

  dab::runTunerTasks();  // nothing stored yet: look again in a second
  EXPECT_EQ(1, dab::Timers().tracking.load());
  EXPECT_EQ(dab::eTask_WakeUp, task(dab::MainTask()));
  // The tracking counter still stands at 1, so this pass does not look into the database and the
  // step stays.
  dab::runTunerTasks();
  EXPECT_EQ(2, step(dab::MainTask()));

  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = 178352;
  r.Eid = 0x10F1;
  r.Sid = 0xC221;
  r.Primaryflag = 1;
  r.Sq = 40;
  dab::SetLabel(r.Svclabel, "Alpha");
  dab::SetLabel(r.Complabel, "Alpha");
  ASSERT_EQ(0, dab::InsertRecord(r) < 0);
  // Takes the tracking counter from 1 to 0, which lets the next pass find the station just
  // inserted.
  dab::DAB_Tick1s();
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_ServiceSelect, task(dab::MainTask()));
  EXPECT_EQ(1, step(dab::MainTask()));
  EXPECT_EQ(178352, dab::CurrentStation().get().Freq);
  EXPECT_EQ(0xC221, dab::CurrentStation().get().Sid);
  // One event for the placeholder and one for the station found.
  EXPECT_EQ(2, g_current_events.load());
}

TEST_F(TunerTest, StoredLastServiceIsSelected) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = 225648;
  r.Eid = 0x1001;
  r.Sid = 0xC0DE;
  dab::SetLabel(r.Svclabel, "Kept");
  ASSERT_EQ(0, dab::SaveLastInfo(r) < 0);
  dab::setTunerTask(&dab::MainTask(), dab::eTask_WakeUp, 1);
  // A single pass is enough: with a last service stored, the wake-up neither shows the placeholder
  // nor searches, and no current-service event is sent.
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_ServiceSelect, task(dab::MainTask()));
  EXPECT_EQ(1, step(dab::MainTask()));
  EXPECT_EQ(225648, dab::CurrentStation().get().Freq);
  EXPECT_STREQ("Kept", dab::CurrentStation().get().Svclabel);
  EXPECT_EQ(1, dab::Commands().gate.load());
  EXPECT_EQ(0, g_current_events.load());
}

// ---- idle ----

TEST_F(TunerTest, IdleReleasesBusyOnlyWithoutANewRequest) {
  dab::ReconfigRequest* r = dab::Reconfig(1);
  // With no request waiting, busy falls to 0. With requested at 1 it stays up, as that request has
  // yet to be handled. The idle step ends as done in both cases.
  for (int requested : {0, 1}) {
    SCOPED_TRACE(requested);
    r->requested = uint8_t(requested);
    r->busy = 1;
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
    dab::runTunerTasks();
    EXPECT_EQ(requested ? 1 : 0, r->busy.load());
    EXPECT_EQ(2 | dab::kDoneBit, dab::MainTask().step.load());
  }
}


// ---- tuning ----

class TuneTest : public TunerTest {
 protected:
  void SetUp() override {
    TunerTest::SetUp();
    dab::setTunerTask(&dab::MainTask(), dab::eTask_None, 0);
    dab::Receiver(1)->handle = 1;
    // Good enough for the stations to be stored. Tests that want a weak signal set 5 instead.
    dab::Receiver(1)->sq = 40;
    dab::SN_Reset();  // the link sends only to a chip it has reset
    dab::StationRecord none;
    dab::ClearStation(&none);
    ASSERT_EQ(1, dab::SaveLastInfo(none));  // row 1 is the last service, as after the wake-up
    // Alpha One has Sid 0xC221, component 0x11 and sub-channel 3, which the tests look for in the
    // current station after a tune.
    air.add({178352, 0xE1, 0x10F1, "Alpha Mux", {{0xC221, "Alpha One", 0x11, 3, 10}, {0xC222, "Alpha Two", 0x12, 4, 4}}, -50, {}});
    air.add({183648, 0xE1, 0x10F2, "Beta Mux", {{0xC301, "Beta", 0x21, 5, 1}}, -50, {}});
  }
  // Runs passes; the chip finds the signal once the task waits for it.
  bool in_task(int t, int st = -1) {
    return run_until(
        [&] {
          // The step that waits for the signal is 3 in a service select and 2 in the other tasks.
          // The tune is answered only there, and wait_flags then holds the next pass back until
          // the link thread has set the flag.
          if (step(dab::MainTask()) == (task(dab::MainTask()) == dab::eTask_ServiceSelect ? 3 : 2)) {
            if (air.release_tune(1)) wait_flags();
          }
          // A wanted step with the done bit is compared with the raw value, so 8 | kDoneBit needs
          // step 8 finished. A plain 12 matches with or without the bit, and -1 accepts any step.
          int now = st & dab::kDoneBit ? dab::MainTask().step.load() : step(dab::MainTask());
          return task(dab::MainTask()) == t && (st < 0 || now == st);
        },
        // Passes that find the chip's answer not there yet cost nothing;
        // the time limit of run_until is what bounds a loaded machine.
        4000);
  }
  void wait_flags() {
    // After five seconds it returns without an error; the caller's own limit then decides.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dab::Receiver(1)->signalPresent.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  // The last service in row 1 is not counted: it is saved in SetUp, and the count is still 0.
  int rows() { return dab::CountStations(); }
  // As a member of the derived class it is destroyed before the chip it refers to.
  hu::sim::DabAir air{chip};
};

TEST_F(TuneTest, FrequencyTuneStoresAndPlaysTheFirstService) {
  hu::LogCapture log;
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 178352; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  ASSERT_TRUE(in_task(dab::eTask_Idle));
  EXPECT_EQ(178352u, air.tuned(1));
  // Both services of the ensemble are stored, though only the first is played.
  EXPECT_EQ(2, rows());
  const dab::StationRecord cur = dab::CurrentStation().get();
  EXPECT_EQ(0x10F1, cur.Eid);
  EXPECT_EQ(0xC221, cur.Sid);
  EXPECT_EQ(0x11, cur.Intrcompid);
  EXPECT_EQ(3, cur.Subchid);
  EXPECT_EQ(std::string("Alpha One"), std::string(cur.Complabel).substr(0, 9));  // service label as component label
  EXPECT_EQ(std::string("Alpha Mux"), std::string(cur.Esblabel).substr(0, 9));
  dab::StationRecord last;
  ASSERT_EQ(1, dab::GetStationByUid(1, &last));
  EXPECT_EQ(0xC221, last.Sid);
  auto sel = with_id(0x46);
  ASSERT_EQ(2u, sel.size());  // audio component, then the data components
  EXPECT_EQ((Bytes{1, 10, 0x46}), Bytes(sel[0].msg.begin(), sel[0].msg.begin() + 3));
  EXPECT_GE(g_current_events.load(), 1);
  EXPECT_TRUE(log.contains("Update LSM[Select]"));
  EXPECT_TRUE(log.contains("Manual("));
}

TEST_F(TuneTest, EmptyFrequencyShowsStationAndALateSignalResumes) {
  hu::LogCapture log;
  // Neither of the two ensembles is on this frequency, so the tune gets no signal.
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 174928; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  ASSERT_TRUE(in_task(dab::eTask_FreqTune, 2));
  // Twenty ticks of 100 ms are two seconds, enough for the wait for the signal to run out.
  for (int i = 0; i < 20; i++) dab::DAB_Tick100ms();
  dab::runTunerTasks();
  EXPECT_EQ(12, step(dab::MainTask()));
  EXPECT_STREQ("DAB - Station", dab::CurrentStation().get().Complabel);
  EXPECT_TRUE(log.contains("sWait_DabSignal Time Out: tune fail"));
  for (int i = 0; i < 3; i++) dab::runTunerTasks();
  EXPECT_EQ(12, step(dab::MainTask()));  // waits for the chip
  EXPECT_EQ(0, rows());
  dab::Receiver(1)->signalPresent = 1;  // as a late tune notification sets it
  dab::runTunerTasks();
  EXPECT_EQ(3, step(dab::MainTask()));
  // The resumed tune starts a new time limit, as the old one has run out.
  EXPECT_EQ(80, dab::Timers().tune.load());
}

TEST_F(TuneTest, SeekFindsTheNextEnsembleAndAFullCircleTunesTheStart) {
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 174928; });
  dab::Receiver(1)->seekUp = 1;
  // The seek ends here if it comes round without finding an ensemble.
  dab::Receiver(1)->seekStartFreq = 174928;
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqSeek, 1);
  // Steps 2 and 3 of the seek wait on timers, so ticks are given only there. An empty frequency
  // thus times out and the seek moves on, while one with an ensemble is answered before the pass.
  auto tick_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); i++) {
      if (step(dab::MainTask()) == 2 && air.release_tune(1)) wait_flags();
      dab::runTunerTasks();
      if (step(dab::MainTask()) == 2 || step(dab::MainTask()) == 3) dab::DAB_Tick100ms();
    }
    return done();
  };
  ASSERT_TRUE(tick_until([&] { return task(dab::MainTask()) == dab::eTask_Idle; }));
  EXPECT_EQ(178352, dab::CurrentStation().get().Freq);  // 5B is empty, 5C has the first ensemble
  EXPECT_EQ(0xC221, dab::CurrentStation().get().Sid);

  // Down from 5A with nothing on the way: round the grid back to the start.
  air.set_silent(true);
  // This seek also has seekUp at 1: from 181936 it climbs to 239200, goes on at 174928 and comes
  // back to its start.
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 181936; });
  dab::Receiver(1)->seekUp = 1;
  dab::Receiver(1)->seekStartFreq = 181936;
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqSeek, 1);
  // No pass has run since the task was set, so the messages counted below are those of this seek
  // alone.
  chip.clear();
  // Stops when the task changes, before the tune of the start frequency sends anything. The 41
  // commands are therefore the seek's own, one for each grid value.
  ASSERT_TRUE(tick_until([&] { return task(dab::MainTask()) == dab::eTask_FreqTune; }));
  EXPECT_EQ(181936, dab::CurrentStation().get().Freq);
  EXPECT_EQ(41u, with_id(0xEA).size());  // every grid frequency once
}

TEST_F(TuneTest, ServiceSelectOnTheStoredEnsembleSkipsTheServiceScan) {
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 178352; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  ASSERT_TRUE(in_task(dab::eTask_Idle));
  dab::StationRecord two;
  // The first tune stored this service along with the one it played, so the record is complete
  // with its names.
  ASSERT_EQ(1, dab::GetPrimaryStation(178352, 0x10F1, 0xC222, &two));
  dab::CurrentStation().set(two);
  chip.clear();
  dab::setTunerTask(&dab::MainTask(), dab::eTask_ServiceSelect, 1);
  ASSERT_TRUE(in_task(dab::eTask_Idle));
  EXPECT_EQ(0xC222, dab::CurrentStation().get().Sid);
  // The service information is not read again, but the ensemble information is, once.
  EXPECT_TRUE(with_id(0xA7).empty());
  EXPECT_EQ(1u, with_id(0xA5).size());
  EXPECT_EQ(2u, with_id(0x46).size());
  EXPECT_EQ(10, dab::Timers().ddfStartHold.load());
}

// A station chosen by its keys alone (not stored) carries no names: the tune
// reads its ensemble before it selects, also on the ensemble it finds
// there, and the station plays and is kept as the last service under the
// names read. What the weak signal does not let it store is selected as read;
// a service the ensemble does not carry is not selected.
TEST_F(TuneTest, AStationNotStoredIsReadBeforeItIsSelected) {
  struct Case {
    const char* what;
    uint8_t sq;
    int32_t sid;
    uint16_t comp;
    int rows;            // stored afterwards
    const char* label;   // shown and kept as the last service
    const char* mux;
    size_t selects;      // SelectService2_cmd sent
  } cases[] = {
      {"good signal", 40, 0xC222, 0x12, 2, "Alpha Two", "Alpha Mux", 2},
      {"weak signal", 5, 0xC222, 0x12, 0, "Alpha Two", "Alpha Mux", 2},
      {"not carried", 40, 0xC2FF, 0x1F, 2, "Searching...", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes all rows but the last service, so the services stored by one case do not make the
    // next one find its station.
    dab::DirectStatement("DELETE FROM EsbTable WHERE Uid > 1 ;");
    dab::Receiver(1)->sq = c.sq;
    dab::StationRecord cur;
    dab::ClearStation(&cur);
    cur.Freq = 178352;
    cur.Eid = 0x10F1;
    cur.Sid = c.sid;
    cur.Intrcompid = c.comp;
    dab::SetLabel(cur.Complabel, "Searching...");
    dab::CurrentStation().set(cur);
    chip.clear();
    hu::LogCapture log;
    dab::setTunerTask(&dab::MainTask(), dab::eTask_ServiceSelect, 1);
    ASSERT_TRUE(in_task(dab::eTask_Idle));
    EXPECT_TRUE(log.contains("Same Ensemble, Station Not Stored: Go Service Info"));
    // Read even with the weak signal, where nothing is stored, and for the service that turns out
    // to be missing.
    EXPECT_EQ(1u, with_id(0xA7).size());  // the service information was read
    EXPECT_EQ(c.rows, rows());
    // Two commands are the audio component and the data components. For 0xC2FF there is none, yet
    // the two services the ensemble does carry are stored.
    EXPECT_EQ(c.selects, with_id(0x46).size());
    cur = dab::CurrentStation().get();
    EXPECT_EQ(std::string(c.label), std::string(cur.Complabel).substr(0, strlen(c.label)));
    EXPECT_EQ(std::string(c.mux), std::string(cur.Esblabel).substr(0, strlen(c.mux)));
    // Without a selection the station was not confirmed, so the checks of the last service do not
    // apply.
    if (c.selects == 0) continue;
    EXPECT_EQ(c.sid, cur.Sid);
    // The record set above did not fill this in; it comes from the ensemble as read.
    EXPECT_EQ(1, cur.Primaryflag);
    dab::StationRecord last;
    ASSERT_EQ(1, dab::GetStationByUid(1, &last));
    EXPECT_EQ(c.sid, last.Sid);
    EXPECT_EQ(std::string(c.label), std::string(last.Svclabel).substr(0, strlen(c.label)));
    EXPECT_EQ(std::string(c.mux), std::string(last.Esblabel).substr(0, strlen(c.mux)));
  }
}

TEST_F(TuneTest, SelectStatusThreeOrEightFailsAServiceSelect) {
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 178352; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  // Done with the default select status, so the ensemble is stored and only the selects in the
  // loop fail.
  ASSERT_TRUE(in_task(dab::eTask_Idle));
  for (uint8_t st : {3, 8}) {
    SCOPED_TRACE(st);
    air.set_select_status(st);
    chip.clear();
    hu::LogCapture log;
    dab::setTunerTask(&dab::MainTask(), dab::eTask_ServiceSelect, 1);
    // A refused selection still ends in idle; the log line and the missing second command tell it
    // from a good one.
    ASSERT_TRUE(in_task(dab::eTask_Idle));
    EXPECT_TRUE(log.contains("sService_Select Select Fail"));
    EXPECT_EQ(1u, with_id(0x46).size());  // no data components selected
  }
}

TEST_F(TuneTest, LowQualityOrAnInformationErrorStoresNothing) {
  dab::Receiver(1)->sq = 5;
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 178352; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  // A weak signal ends at the same step 12 as no signal at all, with nothing stored.
  ASSERT_TRUE(in_task(dab::eTask_FreqTune, 12));
  EXPECT_EQ(0, rows());

  dab::Receiver(1)->sq = 40;
  chip.on(0, 0xA9, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.handle(), 0xA9, 0x03}}; });
  hu::LogCapture log;
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  // The done bit is part of the wanted value: the task has to stop at step 8, not just pass
  // through it.
  ASSERT_TRUE(in_task(dab::eTask_FreqTune, 8 | dab::kDoneBit));
  EXPECT_TRUE(log.contains("[error] subchannel info not found"));
  EXPECT_EQ(0, rows());
}

TEST(TunerStore, LabelsOfComponentsWithoutTheirOwn) {
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  hu_mkdirs("/dab", 0770);
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::StationRecord none;
  dab::ClearStation(&none);
  ASSERT_EQ(1, dab::SaveLastInfo(none));  // row 1 is the last service, as after the wake-up
  static dab::EnsembleInfo e;
  memset(&e, 0, sizeof e);
  e.hdr.Freq = 190640;
  e.hdr.Eid = 0x2001;
  e.hdr.Sq = 50;
  dab::SetLabel(e.hdr.Esblabel, "Mux");
  // Clears the record first, so an entry filled a second time keeps nothing of its earlier
  // contents.
  auto entry = [&](int i, int32_t sid, uint16_t comp, int primary, const char* svc, const char* cl) {
    dab::StationRecord& r = e.entries[i];
    dab::ClearStation(&r);
    r.Sid = sid;
    r.Intrcompid = comp;
    r.Primaryflag = uint8_t(primary);
    dab::SetLabel(r.Svclabel, svc);
    dab::SetLabel(r.Complabel, cl);
  };
  entry(0, 0xA1, 1, 1, "", "");            // nothing known: skipped
  entry(1, 0xA2, 2, 1, "", "Comp");        // component label becomes the service label
  entry(2, 0xA3, 3, 0, "Svc3", "");        // secondary: service label as component label
  entry(3, 0, 4, 1, "Zero", "Zero");       // no Sid: skipped
  e.hdr.Numcomp = 4;
  // Entries 1 and 2 are stored. Entry 0 has no label at all and entry 3 no Sid, and neither keeps
  // the others from being stored.
  EXPECT_EQ(2, dab::storeEnsemble(e));
  dab::StationRecord r;
  ASSERT_EQ(1, dab::GetStationByUid(dab::GetComponentUid(190640, 0x2001, 0xA2, 2), &r));
  EXPECT_STREQ("Comp", r.Svclabel);
  ASSERT_EQ(1, dab::GetStationByUid(dab::GetComponentUid(190640, 0x2001, 0xA3, 3), &r));
  EXPECT_STREQ("Svc3", r.Complabel);
  // A Uid of 0 or less means that there is no such row.
  EXPECT_LE(dab::GetComponentUid(190640, 0x2001, 0xA1, 1), 0);

  // Known now: a later ensemble without labels keeps them from the stored rows.
  entry(0, 0xA2, 2, 1, "", "");
  // Entries 1 to 3 still hold their old contents but lie beyond the count, so 0xA3 is no longer
  // part of the ensemble and its row goes.
  e.hdr.Numcomp = 1;
  EXPECT_EQ(1, dab::storeEnsemble(e));
  ASSERT_EQ(1, dab::GetStationByUid(dab::GetComponentUid(190640, 0x2001, 0xA2, 2), &r));
  EXPECT_STREQ("Comp", r.Svclabel);
  EXPECT_LE(dab::GetComponentUid(190640, 0x2001, 0xA3, 3), 0);  // not refreshed: deleted
  dab::CloseDatabase();
}

TEST_F(TuneTest, ReconfigurationReReadsAndAFailedReplyReleasesBusy) {
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Freq = 178352; });
  dab::setTunerTask(&dab::MainTask(), dab::eTask_FreqTune, 1);
  ASSERT_TRUE(in_task(dab::eTask_Idle));
  // in_task returns as soon as the task is idle. The request below needs the idle step finished,
  // so that its own changes can be told apart.
  ASSERT_TRUE(run_until([] { return (dab::MainTask().step.load() & dab::kDoneBit) != 0; }));
  dab::ReconfigRequest* r = dab::Reconfig(1);
  // Low SQ keeps it pending.
  dab::Receiver(1)->sq = 5;
  ASSERT_TRUE(r->request(1, false));
  dab::runTunerTasks();
  // The pass saw the request and left it, since the quality of 5 is too low to read the ensemble
  // again.
  EXPECT_EQ(1, r->requested.load());
  dab::Receiver(1)->sq = 40;
  chip.clear();
  // Step 2 with the done bit already holds before the first pass, so busy has to be 0 as well for
  // the reconfiguration to be over.
  ASSERT_TRUE(run_until([] { return dab::MainTask().step.load() == (2 | dab::kDoneBit) && dab::Reconfig(1)->busy.load() == 0; }));
  EXPECT_EQ(1u, with_id(0xA5).size());
  EXPECT_EQ(1u, with_id(0xA7).size());
  // The same service stays current after the reading.
  EXPECT_EQ(0xC221, dab::CurrentStation().get().Sid);

  // Status 8 of the last selection: selected again.
  dab::Receiver(1)->selectService = 8;
  ASSERT_TRUE(r->request(1, false));
  chip.clear();
  ASSERT_TRUE(run_until([] { return dab::Reconfig(1)->busy.load() == 0 && (dab::MainTask().step.load() & 0x80); }));
  // The audio and the data components, as in a first selection.
  EXPECT_EQ(2u, with_id(0x46).size());

  // A failed ensemble reply goes back to idle, which releases busy.
  chip.on(0, 0xA5, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.handle(), 0xA5, 0x03}}; });
  ASSERT_TRUE(r->request(1, false));
  ASSERT_TRUE(run_until([] { return dab::Reconfig(1)->busy.load() == 0; }));
  // Idle releases busy in its step 2, so a reply that fails cannot leave the receiver busy for
  // good.
  EXPECT_EQ(2 | dab::kDoneBit, dab::MainTask().step.load());
}

// ---- grid ----

TEST(TunerGrid, NeighboursWrapAndOffGridValues) {
  EXPECT_EQ(174928u, dab::kGrid[0]);
  EXPECT_EQ(239200u, dab::kGrid[40]);
  // Strictly rising, so no frequency occurs twice and a neighbour is just the next entry.
  for (int i = 1; i < dab::kGridCount; i++) EXPECT_LT(dab::kGrid[i - 1], dab::kGrid[i]) << i;
  struct Case {
    uint32_t freq;
    int up;
    uint32_t want;
  };
  // Past either end the grid wraps. A value that is not on it has no neighbours: upwards gives the
  // first entry, downwards the last, even for 210000, which lies between 209936 and 210096.
  const Case cases[] = {
      {239200, 1, 174928}, {174928, 0, 239200}, {174928, 1, 176640}, {209936, 1, 210096},
      {210096, 1, 211648}, {217088, 0, 216928}, {224096, 1, 225648}, {100000, 1, 174928},
      {100000, 0, 239200}, {0, 1, 174928},      {210000, 0, 239200},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, dab::gridNeighbour(c.freq, c.up)) << c.freq << " " << c.up;
}

}  // namespace

// Stored stations ask for one save: later ensembles of the same seek or scan
// do not put it off, and an ensemble that stores nothing asks for none.
TEST(TunerStore, StoredStationsAskForOneSave) {
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  hu_mkdirs("/dab", 0770);
  // There is no fixture here, so the test itself clears the counters it is going to check.
  dab::initTunerTasks();
  ASSERT_EQ(1, dab::OpenStationDatabase());
  static dab::EnsembleInfo e;
  memset(&e, 0, sizeof e);
  e.hdr.Freq = 190640;
  e.hdr.Eid = 0x2001;
  e.hdr.Numcomp = 1;
  dab::StationRecord& r = e.entries[0];
  dab::ClearStation(&r);
  r.Sid = 0xA1;
  r.Primaryflag = 1;
  dab::SetLabel(r.Svclabel, "One");
  dab::Counters& c = dab::Timers();
  ASSERT_EQ(1, dab::storeEnsemble(e));
  EXPECT_EQ(dab::kSaveDelaySeconds, c.backupDelay.load());
  // Stands for a delay that has almost run out. Storing again must leave it at 1; starting it anew
  // each time would put the save off as long as ensembles keep coming.
  c.backupDelay = 1;  // counting down
  ASSERT_EQ(1, dab::storeEnsemble(e));
  EXPECT_EQ(1, c.backupDelay.load());
  // Takes the delay from 1 to 0, and the flag then says that the save is due.
  dab::DAB_Tick1s();
  EXPECT_EQ(1, c.backupFlag.load());
  ASSERT_EQ(1, dab::storeEnsemble(e));
  EXPECT_EQ(0, c.backupDelay.load());  // the save is due already
  // Cleared so that the delay of 0 below comes from storing nothing and not from a save already
  // due.
  c.backupFlag = 0;
  // r refers to the entry inside e, so this changes the ensemble itself; an entry without a Sid is
  // skipped.
  r.Sid = 0;  // nothing stored
  EXPECT_EQ(0, dab::storeEnsemble(e));
  EXPECT_EQ(0, c.backupDelay.load());
  dab::CloseDatabase();
  dab::initTunerTasks();
}
