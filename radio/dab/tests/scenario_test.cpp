// The following scenario on the daemon in this process: its command socket,
// the simulated chip's air, SQLite files, all on virtual time. A service
// plays; the scans find its ensemble on a second frequency; the main tuner
// fades and the sub tuner takes over seamlessly; an FM target is prepared
// and aligned, taken when DAB is lost and left again when DAB recovers; a
// road traffic flash on another sub-channel is switched to and ends; a
// station-list choice is saved and played again after a restart.
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/quality.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <ostream>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// Engine threads sleeping on the clock between passes: link, task, data,
// following, ticker, and the air's runner.
constexpr int kSleepers = 6;

class FollowingScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::log_set_stderr(getenv("DAB_TEST_LOG") != nullptr);
    clock.wake_in_order();  // the engine's threads take their turns as they would under any load
    dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    ASSERT_GE(dsp_, 0);
    ASSERT_EQ(0, listen(dsp_, 4));
    ctl_ = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    ASSERT_GE(ctl_, 0);
    hu_mkdirs("/dab", 0770);
    chip.auto_ack(true);
    chip.answer_startup(true);
    std::string script = hu::path("/air.txt");
    std::ofstream(script) << air_script();
    std::string err;
    ASSERT_TRUE(air.load_script(script, &err)) << err;
    air.start(500, 200);  // slack for threads that lag behind virtual time
    dab::UnbindAllTasks();
    dab::BindTuningPath();  // as the program's main does
    dab::DAB_RestoreDatabase();
    daemon_ = new dab::DabRadioDaemon();
    dab::DabService::initHw();
    ASSERT_EQ(0, daemon_->startListener());
  }
  virtual std::string air_script() const {
    return "ensemble 174928 E1 1001 Home\nrssi -50\nservice C221 11 3 10 Play\n"
           "service C223 13 7 3 Traffic\n"
           // C221 takes traffic announcements of cluster 1
           "fig 07 12 C2 21 00 02 01 01\n"
           "also 178352\n"
           "ensemble 183648 E1 1002 Other\nrssi -50\nservice C222 21 5 1 Other\n"
           "prep 120 4096 100\n";
  }
  void TearDown() override {
    // The engine's threads sleep on virtual time: keep it moving while they stop.
    whileTimeMoves([this] {
      dab::DAB_Stop();
      air.stop();
    });
    delete daemon_;
    dab::CloseDatabase();
    dab::Commands().gate = 0;
    dab::Commands().events = 0;
    dab::KeyQueue().reset();
    if (client_ >= 0) close(client_);
    if (dsp_ >= 0) close(dsp_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
    unsetenv("ANDROID_SOCKET_dspd");
    dab::UnbindAllTasks();
    dab::initTunerTasks();
  }
  void send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    ASSERT_EQ(ssize_t(line.size() + 1), write(client_, line.c_str(), line.size() + 1));
  }
  // Events that have arrived, without waiting.
  void drain() {
    for (;;) {
      struct pollfd p = {client_, POLLIN, 0};
      if (client_ < 0 || poll(&p, 1, 0) != 1) return;
      char c;
      if (read(client_, &c, 1) != 1) return;
      if (c != 0) {
        partial_ += c;
        continue;
      }
      if (partial_.rfind("1 ", 0) == 0) {
        json j = json::parse(partial_.substr(2), nullptr, false);
        if (!j.is_discarded()) events_.push_back(j);
      }
      partial_.clear();
    }
  }
  // Virtual time runs in 10 ms steps until `done` or `max_ms` of virtual
  // time; `done` is asked, and each step taken, once every engine thread
  // sleeps and nothing else of the process runs.
  bool run_until(const std::function<bool()>& done, int max_ms) {
    for (int t = 0;; t += 10) {
      if (!clock.wait_sleepers(kSleepers, 30000)) {
        ADD_FAILURE() << "the clock did not settle (" << hu_clock_sleepers() << " threads asleep)";
        return false;
      }
      drain();
      if (done()) return true;
      if (t > max_ms) break;
      clock.advance_ms(10);
    }
    std::cerr << "  sleepers " << hu_clock_sleepers() << " main " << int(dab::MainTask().task.load()) << "/"
              << int(dab::MainTask().step.load()) << "\n";
    auto all = log.entries();
    std::vector<hu::LogEntry> kept;
    for (const auto& e : all)
      if (e.text.find("bgpop") == std::string::npos) kept.push_back(e);
    all = kept;
    for (size_t i = all.size() > 60 ? all.size() - 60 : 0; i < all.size(); i++)
      if (all[i].text.find("bgpop") == std::string::npos) std::cerr << "  log: " << all[i].text << "\n";
    return false;
  }
  bool seen(const std::function<bool(const json&)>& want, size_t since = 0) {
    for (size_t i = since; i < events_.size(); i++)
      if (want(events_[i])) return true;
    return false;
  }
  static std::function<bool(const json&)> link(int v) {
    return [v](const json& j) { return j.value("msg_id", "") == "14" && j.value("Link", "") == std::to_string(v); };
  }
  // The saved copy of the station database.
  static int saved_rows(const char* sql) {
    sqlite3* db = nullptr;
    int v = 0;
    if (sqlite3_open_v2(hu::path("/data/data/dab/DABdata.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
  }
  // The engine stops (its threads sleep on virtual time) and starts again.
  void restart() {
    whileTimeMoves([] { dab::DAB_Stop(); });
    dab::DAB_Start();
  }
  // Runs f while time moves on, 10 ms a step, each step once the clock has
  // settled: a stopping thread's time-out never runs out before it had its
  // turn, however loaded the machine.
  void whileTimeMoves(const std::function<void()>& f) {
    std::atomic<bool> stopped{false};
    std::thread mover([&] {
      while (!stopped.load())
        if (clock.wait_sleepers(1, 5)) clock.advance_ms(10);
    });
    f();
    stopped = true;
    mover.join();
  }
  // A received level giving SQ in [lo, hi) (the quality notification
  // carries the level only).
  static int8_t rssi_for(int lo, int hi) {
    for (int r = -40; r >= -120; r--) {
      int sq = dab::DAB_RssiToPercent(int8_t(r));
      if (sq >= lo && sq < hi) return int8_t(r);
    }
    return -120;
  }

  hu::VirtualClock clock;
  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  hu::sim::MiscCtrl misc;
  hu::sim::DabAir air{chip};
  hu::LogCapture log;
  dab::DabRadioDaemon* daemon_ = nullptr;
  int dsp_ = -1, ctl_ = -1, client_ = -1, seq_ = 0;
  std::string partial_;
  std::vector<json> events_;
};

TEST_F(FollowingScenarioTest, ScansFollowingBlendsAndLinkBack) {
  // Cold start with no last service: the first station the scans store plays.
  ASSERT_TRUE(run_until([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    return client_ >= 0 && dab::Commands().gate.load() == 1;
  }, 20000));
  send("0");
  send("13 7");  // DAB, AV mode 7
  ASSERT_TRUE(run_until([&] {
    return seen([](const json& j) {
      return j.value("msg_id", "") == "0" && j.value("sid", "") == "49697" && j.value("freq", "") != "0";
    });
  }, 60000)) << "nothing played";
  ASSERT_TRUE(run_until([] { return dab::getTask(&dab::MainTask()) == dab::eTask_Idle; }, 10000));
  const int playing = dab::CurrentStation().get().Freq;
  EXPECT_TRUE(playing == 174928 || playing == 178352) << playing;

  // The scans hear the same ensemble on the other frequency: a delay row.
  ASSERT_TRUE(run_until([] { return dab::CountDelayDabAll() >= 1; }, 90000));
  EXPECT_EQ(1, dab::CountDelayDab(0x1001, 0xC221, 0x1001, 0xC221));

  // The main tuner fades to mode 2: the sub tuner tunes the other frequency
  // and the tuners swap roles.
  air.ramp(1, 0, rssi_for(27, 53), 60, 1);
  ASSERT_TRUE(run_until([] { return dab::MainTask().tunerId.load() == 2; }, 60000))
      << "no blend; ddfMode " << int(dab::Ddf().ddfMode.load()) << " bg " << int(dab::Ddf().bgStatus.load());
  EXPECT_TRUE(log.contains("Seamless DAB Blend Complete"));
  EXPECT_EQ(1, dab::SubTask().tunerId.load());
  EXPECT_NE(playing, dab::CurrentStation().get().Freq);
  EXPECT_EQ(0xC221, dab::CurrentStation().get().Sid);

  // An FM target of the same programme is prepared and aligned.
  send("10 49697 2 98500");
  ASSERT_TRUE(run_until([] { return dab::Ddf().fmStatus.load() == 12; }, 30000))
      << "fmStatus " << int(dab::Ddf().fmStatus.load()) << " prepState " << int(dab::Ddf().prepState.load());
  EXPECT_EQ(1, dab::CountDelayFm(0x1001, 0xC221, 0xC221));
  EXPECT_TRUE(log.contains("StartTimeAlignment FM(PI-Code:C221)| Delay(120),TimeAlign(120),Source(1)"));

  // DAB lost on the playing tuner: the audio goes to FM.
  air.ramp(2, 0, -120, 5, 1);
  size_t mark = events_.size();
  ASSERT_TRUE(run_until([&] { return seen(link(1), mark); }, 30000)) << "ddfMode " << int(dab::Ddf().ddfMode.load());
  EXPECT_EQ(1, dab::Ddf().fmLink.load());
  EXPECT_TRUE(log.contains("Seamless FM Blend Complete"));

  // DAB recovers: the link back comes after FMLinkBackTimer seconds.
  air.ramp(2, 0, -50, 90, 1);
  int64_t recovered = hu_clock_monotonic_ns();
  mark = events_.size();
  ASSERT_TRUE(run_until([&] { return seen(link(0), mark); }, 30000));
  int64_t waited_ms = (hu_clock_monotonic_ns() - recovered) / 1000000;
  EXPECT_GE(waited_ms, 4000);
  EXPECT_LE(waited_ms, 12000);
  EXPECT_EQ(0, dab::Ddf().fmLink.load());
  EXPECT_TRUE(log.contains("LinkBack Complete"));

  // A road traffic flash on C223's sub-channel: the playing tuner switches
  // to it, and back when the ensemble stops signalling it.
  send("7 1");
  const uint8_t tuner = dab::MainTask().tunerId.load();
  auto switching = [&](uint8_t sub) {
    for (const auto& m : chip.messages())
      if (!m.grouped() && m.id() == 0x50 && m.handle() == tuner && m.msg.size() > 2 && m.msg[2] == sub) return true;
    return false;
  };
  auto announced = [](const char* type) {
    return [type](const json& j) { return j.value("msg_id", "") == "8" && j.value("type", "") == type; };
  };
  mark = events_.size();
  air.change_fig(0x1001, 0, {0x05, 0x13, 0x01, 0x00, 0x02, 0x07});
  ASSERT_TRUE(run_until([&] { return seen(announced("2"), mark) && switching(0x80 | 7); }, 10000))
      << "signalled " << int(dab::Announcement().signalledType.load()) << " switched "
      << int(dab::Announcement().switched.load());
  EXPECT_TRUE(log.contains("Announcement Road_Traffic_Flash START"));
  EXPECT_TRUE(log.contains("Announcement START(2) SubCH_ID(7)(3)"));
  // The chip's labels are 16 characters, padded.
  EXPECT_TRUE(seen([](const json& j) {
    return j.value("msg_id", "") == "8" && j.value("label", "").rfind("Traffic ", 0) == 0 && j.value("audio", "") == "1";
  }, mark));
  EXPECT_EQ(1, dab::Announcement().switched.load());
  mark = events_.size();
  air.change_fig(0x1001, 0, {0x05, 0x13, 0x01, 0x00, 0x00, 0x07});
  ASSERT_TRUE(run_until([&] { return seen(announced("0"), mark) && switching(7); }, 10000))
      << "signalled " << int(dab::Announcement().signalledType.load());
  EXPECT_TRUE(log.contains("Announcement Road_Traffic_Flash END"));
  EXPECT_TRUE(log.contains("Announcement STOP(0)(7)(3)"));
  EXPECT_EQ(0, dab::Announcement().switched.load());

  // A station-list choice plays at once and is saved 4 s later; a restart
  // plays it again.
  auto saved = [] { return saved_rows("SELECT count(*) FROM EsbTable WHERE Uid=1 AND Sid=49698"); };
  send("3 183648 4098 49698 33");
  mark = events_.size();
  auto other = [](const json& j) {
    return j.value("msg_id", "") == "0" && j.value("sid", "") == "49698" && j.value("freq", "") == "183648";
  };
  ASSERT_TRUE(run_until([&] { return seen(other, mark); }, 5000));
  int64_t chosen = hu_clock_monotonic_ns();
  EXPECT_EQ(0, saved());
  ASSERT_TRUE(run_until([&] { return saved() == 1; }, 10000));
  int64_t after_ms = (hu_clock_monotonic_ns() - chosen) / 1000000;
  EXPECT_GE(after_ms, 3000);
  EXPECT_LE(after_ms, 6000);
  restart();
  mark = events_.size();
  ASSERT_TRUE(run_until([&] { return seen(other, mark) && dab::getTask(&dab::MainTask()) == dab::eTask_Idle; }, 60000));
  EXPECT_EQ(183648u, air.tuned(1));
}

}  // namespace

// Three ensembles on three frequencies, one service carried by two of them
// (under a name of each). The sub tuner hears only the first: the background
// scans store Alpha and nothing else, so Bravo and Charlie are stored only by
// what the main tuner reads when it plays them.
class PlayingScenarioTest : public FollowingScenarioTest {
 protected:
  static constexpr int kAlpha = 174928, kBravo = 178352, kCharlie = 181936, kDelta = 185360;
  void SetUp() override {
    air.deafen(2, kBravo);
    air.deafen(2, kCharlie);
    FollowingScenarioTest::SetUp();
  }
  std::string air_script() const override {
    return "ensemble 174928 E1 A001 Alpha Mux\nrssi -50\n"
           "service A101 11 1 10 Alpha One\nservice A102 12 2 10 Alpha Two\nservice 5AAA 13 3 10 Shared\n"
           "ensemble 178352 E1 B002 Bravo Mux\nrssi -50\n"
           "service B201 21 4 10 Bravo One\nservice 5AAA 13 5 10 Shared South\n"
           "ensemble 181936 E1 C0C3 Charlie Mux\nrssi -50\n"
           "service D303 3 6 10 Charlie Three\nservice D301 1 7 10 Charlie One\n"
           "label Charlie Song\n";
  }
  // What the air calls things: the ensemble on a frequency, a service of it.
  static std::string ensemble_on(int freq) {
    return freq == kAlpha   ? "Alpha Mux"
           : freq == kBravo ? "Bravo Mux"
           : freq == kCharlie ? "Charlie Mux"
           : freq == kDelta   ? "Delta Mux"
                              : "?";
  }
  static std::string service_on(int freq, int sid) {
    struct S {
      int freq, sid;
      const char* label;
    } all[] = {{kAlpha, 0xA101, "Alpha One"},  {kAlpha, 0xA102, "Alpha Two"},       {kAlpha, 0x5AAA, "Shared"},
               {kBravo, 0xB201, "Bravo One"},  {kBravo, 0x5AAA, "Shared South"},    {kCharlie, 0xD303, "Charlie Three"},
               {kCharlie, 0xD301, "Charlie One"}, {kDelta, 0xD401, "Delta One"}};
    for (const S& s : all)
      if (s.freq == freq && s.sid == sid) return s.label;
    return "?";
  }
  // The chip's labels are 16 characters, padded.
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static int num(const json& j, const char* key) { return atoi(j.value(key, "0").c_str()); }
  static bool names(const json& j) {
    std::string id = j.value("msg_id", "");
    return id == "0" || id == "9" || id == "7";
  }
  static bool shows_nothing(const json& j) {
    return num(j, "sid") == 0 && num(j, "freq") == 0 && j.value("comp_label", "").empty() &&
           j.value("svc_label", "").empty() && j.value("esb_label", "").empty();
  }
  // An event that names a service names the one it shows by that service's
  // own names, or by the placeholder of one still being searched for.
  static std::string misnamed(const json& j) {
    int freq = num(j, "freq"), sid = num(j, "sid");
    bool status = j.value("msg_id", "") == "7";
    std::string label = trimmed(j.value(status ? "svc_label" : "comp_label", ""));
    if (label == "Searching...") {
      if (status && !j.value("esb_label", "").empty()) return "a searched-for station with an ensemble name";
      return "";
    }
    if (label != service_on(freq, sid)) return "service label \"" + label + "\"";
    if (status && trimmed(j.value("esb_label", "")) != ensemble_on(freq))
      return "ensemble label \"" + j.value("esb_label", "") + "\"";
    return "";
  }
  // A column of the last service (row 1) in the working database or the
  // saved copy, as text.
  static constexpr const char* kWorking = "/dab/DABdata.db";
  static constexpr const char* kSaved = "/data/data/dab/DABdata.db";
  static std::string last_service(const char* file, const char* column) {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hu::path(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      std::string sql = std::string("SELECT ") + column + " FROM EsbTable WHERE Uid=1";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // Connected, events on, status reports of the main tuner; then whatever
  // the scans store first plays.
  void start_playing() {
    ASSERT_TRUE(run_until([&] {
      if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      return client_ >= 0 && dab::Commands().gate.load() == 1;
    }, 20000));
    send("0");
    send("241 0");  // status reports of the main tuner every 300 ms
    ASSERT_TRUE(run_until([&] {
      return idle() && last_shown("freq") == kAlpha;
    }, 60000)) << "nothing played";
  }
  bool idle() const { return dab::getTask(&dab::MainTask()) == dab::eTask_Idle; }
  // A field of the service the last current-service event showed (the
  // engine's own records are the task thread's).
  int last_shown(const char* key) {
    for (size_t i = events_.size(); i-- > 0;)
      if (events_[i].value("msg_id", "") == "0") return num(events_[i], key);
    return 0;
  }
  // Host messages from `from` on that select the audio of `sid` on `handle`.
  size_t selects(size_t from, uint8_t handle, uint32_t sid) {
    std::vector<hu::sim::DabHostMessage> all = chip.messages();
    size_t n = 0;
    for (size_t i = from; i < all.size(); i++) {
      const auto& m = all[i];
      if (!m.grouped() || m.group() != 10 || m.id() != 0x46 || m.handle() != handle || m.msg.size() < 13) continue;
      uint32_t got = uint32_t(m.msg[4]) << 24 | uint32_t(m.msg[5]) << 16 | uint32_t(m.msg[6]) << 8 | m.msg[7];
      if (got == sid && m.msg[9] == 1) n++;  // kind 1: the audio component
    }
    return n;
  }
  // Host messages from `from` on with this id (of this group; 0: plain).
  size_t sent_since(size_t from, uint8_t id, int handle = -1, uint8_t group = 0) {
    std::vector<hu::sim::DabHostMessage> all = chip.messages();
    size_t n = 0;
    for (size_t i = from; i < all.size(); i++)
      if (all[i].group() == group && all[i].id() == id && (handle < 0 || all[i].handle() == handle)) n++;
    return n;
  }
};

// Whatever is chosen, every event from the first that shows the choice names
// it (or the placeholder while its names are read from the air), and the
// saved copy keeps its own names, also for a station that was not stored.
TEST_F(PlayingScenarioTest, ChoicesShowOnlyTheChosenService) {
  start_playing();
  struct Choice {
    const char* what;
    int freq, eid, sid, comp;
    bool stored;
    bool restart;       // the engine starts again once it is saved (not stored before)
    int seekStopLevel;  // set for the choice (0: as it is), then back to 28
  } choices[] = {
      {"not stored", kCharlie, 0xC0C3, 0xD303, 3, false, true, 0},
      {"stored, in another ensemble", kAlpha, 0xA001, 0xA102, 0x12, true, false, 0},
      {"stored, in the playing ensemble", kAlpha, 0xA001, 0xA101, 0x11, true, false, 0},
      {"not stored, the same service stored in another ensemble", kBravo, 0xB002, 0x5AAA, 0x13, false, false, 0},
      {"stored by the main tuner's own reading", kCharlie, 0xC0C3, 0xD301, 1, true, false, 0},
      {"stored, a service also in another ensemble", kAlpha, 0xA001, 0x5AAA, 0x13, true, false, 0},
      // Every stored station below the seek level (above any quality) while
      // the same service plays from the other ensemble, no alternative good
      // enough: the choice is tuned, not shown over the other one's audio.
      {"stored, weak, the same service playing in another ensemble", kBravo, 0xB002, 0x5AAA, 0x13, true, false, 101},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.what);
    const std::string label = service_on(c.freq, c.sid), mux = ensemble_on(c.freq);
    EXPECT_EQ(c.stored, dab::GetComponentUid(c.freq, c.eid, c.sid, c.comp) > 1);
    if (c.seekStopLevel) {
      send("64 12 " + std::to_string(c.seekStopLevel));
      ASSERT_TRUE(run_until([&] { return dab::Settings().get(dab::DabSetting::SeekStopLevel) == c.seekStopLevel; },
                            2000));
    }
    size_t mark = events_.size();
    send("3 " + std::to_string(c.freq) + " " + std::to_string(c.eid) + " " + std::to_string(c.sid) + " " +
         std::to_string(c.comp));
    auto chosen = [&](const json& j) { return names(j) && num(j, "sid") == c.sid && num(j, "freq") == c.freq; };
    auto plays = [&](const json& j) {
      std::string id = j.value("msg_id", "");
      return (id == "0" || id == "9") && num(j, "sid") == c.sid && trimmed(j.value("comp_label", "")) == label;
    };
    // (The periodic re-read names it within 10 s in any case.)
    ASSERT_TRUE(run_until([&] { return seen(plays, mark) && idle(); }, 15000));
    EXPECT_EQ(c.freq, last_shown("freq"));
    EXPECT_EQ(uint32_t(c.freq), air.tuned(dab::MainTask().tunerId.load()));
    size_t first = events_.size();
    for (size_t i = mark; i < events_.size() && first == events_.size(); i++)
      if (chosen(events_[i])) first = i;
    ASSERT_LT(first, events_.size());
    auto reports = [&] {
      int n = 0;
      for (size_t i = first; i < events_.size(); i++) n += events_[i].value("msg_id", "") == "7";
      return n;
    };
    ASSERT_TRUE(run_until([&] { return reports() >= 4; }, 5000));  // status reports of it playing
    // Kept as the last service under its own names; a station that was not
    // stored also in the saved copy, 4 s after the choice.
    std::vector<const char*> files{kWorking};
    if (!c.stored) {
      ASSERT_TRUE(run_until([&] { return last_service(kSaved, "Sid") == std::to_string(c.sid); }, 10000));
      files.push_back(kSaved);
    }
    for (const char* f : files) {
      SCOPED_TRACE(f);
      EXPECT_EQ(std::to_string(c.sid), last_service(f, "Sid"));
      EXPECT_EQ(std::to_string(c.freq), last_service(f, "Freq"));
      EXPECT_EQ(mux, trimmed(last_service(f, "Esblabel")));
      EXPECT_EQ(label, trimmed(last_service(f, "Svclabel")));
      EXPECT_EQ(label, trimmed(last_service(f, "Complabel")));
    }
    for (size_t i = first; i < events_.size(); i++) {
      const json& j = events_[i];
      if (!names(j)) continue;
      EXPECT_EQ(c.sid, num(j, "sid")) << j.dump();
      EXPECT_EQ(c.freq, num(j, "freq")) << j.dump();
      EXPECT_EQ("", misnamed(j)) << j.dump();
      if (c.stored) {
        EXPECT_EQ(label, trimmed(j.value(j.value("msg_id", "") == "7" ? "svc_label" : "comp_label", "")))
            << j.dump();
      }
    }
    if (c.seekStopLevel) {
      send("64 12 28");
      ASSERT_TRUE(run_until([] { return dab::Settings().get(dab::DabSetting::SeekStopLevel) == 28; }, 2000));
    }
    if (!c.restart) continue;
    restart();
    mark = events_.size();
    ASSERT_TRUE(run_until([&] { return seen(plays, mark) && idle(); }, 60000));
    ASSERT_TRUE(run_until([&] { return events_.size() > mark + 6; }, 10000));
    for (size_t i = mark; i < events_.size(); i++) {
      const json& j = events_[i];
      if (!names(j) || shows_nothing(j)) continue;  // the status before the last service is loaded
      EXPECT_EQ(c.sid, num(j, "sid")) << j.dump();
      EXPECT_EQ(label, trimmed(j.value(j.value("msg_id", "") == "7" ? "svc_label" : "comp_label", ""))) << j.dump();
    }
  }
}

// What the working database's files show of writes: the commits (a reader's
// data_version moves with every commit of another connection) and the size
// and modification time of the database and its write-ahead log.
struct DbWrites {
  long long commits = -1;
  off_t walSize = -1, dbSize = -1;
  timespec walTime{}, dbTime{};
  bool operator==(const DbWrites& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return commits == o.commits && walSize == o.walSize && dbSize == o.dbSize && same(walTime, o.walTime) &&
           same(dbTime, o.dbTime);
  }
};
std::ostream& operator<<(std::ostream& os, const DbWrites& w) {
  return os << "commits " << w.commits << ", log " << w.walSize << " bytes at " << w.walTime.tv_sec << "."
            << w.walTime.tv_nsec << ", database " << w.dbSize << " bytes at " << w.dbTime.tv_sec << "."
            << w.dbTime.tv_nsec;
}

// The working database's log and file as they stand, with the commit count
// a reader saw (-1 without one).
DbWrites db_writes(const char* working, long long commits = -1) {
  DbWrites w;
  w.commits = commits;
  struct stat st {};
  if (stat(hu::path(std::string(working) + "-wal").c_str(), &st) == 0) {
    w.walSize = st.st_size;
    w.walTime = st.st_mtim;
  }
  if (stat(hu::path(working).c_str(), &st) == 0) {
    w.dbSize = st.st_size;
    w.dbTime = st.st_mtim;
  }
  return w;
}

// While a service plays and the sub tuner scans, the scans and the main
// tuner's re-reads store what they hear again and again: once their rows
// hold it, nothing reaches the working database. A real change (a new
// service on the air, a service renamed) is written, then nothing again.
// The rows of an ensemble both tuners store read the same from each.
TEST_F(PlayingScenarioTest, PlayWithScansWritesOnlyWhatChanges) {
  ASSERT_EQ(0, property_set("dabsvcd.debug", "1"));  // the rounds are told by their lines: every one written
  start_playing();
  send("64 8 15");  // SqMaxCount = SqDefaultCount: stored rows are at their highest count
  ASSERT_TRUE(run_until([] { return dab::Settings().get(dab::DabSetting::SqMaxCount) == 15; }, 2000));
  sqlite3* reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(hu::path(kWorking).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_busy_timeout(reader, 2000);
  auto text = [&](const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(reader, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(st); i++) {
          const unsigned char* t = sqlite3_column_text(st, i);
          out += std::string(t ? reinterpret_cast<const char*>(t) : "NULL") + (i + 1 < sqlite3_column_count(st) ? "|" : "\n");
        }
    sqlite3_finalize(st);
    return out;
  };
  auto writes = [&] {
    std::string v = text("PRAGMA data_version;");
    return db_writes(kWorking, v.empty() ? -1 : atoll(v.c_str()));
  };
  // Alpha as the main tuner stores it (its periodic re-read while Alpha
  // plays); then Bravo plays (only the main tuner hears it) and the sub
  // tuner stores Alpha.
  const std::string alphaRows =
      "SELECT Sid, Intrcompid, Primaryflag, Sctype, Ptlevel, Subchid, Mech, Uatype, Svclabel FROM EsbTable WHERE "
      "Freq=" + std::to_string(kAlpha) + " AND Uid > 1 ORDER BY Sid, Intrcompid;";
  log.clear();
  ASSERT_TRUE(run_until([&] { return log.contains("Manual(Alpha Mux"); }, 20000));
  const std::string byMain = text(alphaRows);
  ASSERT_NE("", byMain);
  send("3 " + std::to_string(kBravo) + " " + std::to_string(0xB002) + " " + std::to_string(0xB201) + " " +
       std::to_string(0x21));
  ASSERT_TRUE(run_until([&] { return idle() && last_shown("freq") == kBravo && last_shown("sid") == 0xB201; }, 20000));
  // One round: the sub tuner stored what it heard and the main tuner read
  // its ensemble again.
  auto round = [&] {
    log.clear();
    return run_until([&] { return log.contains("BgScan(") && log.contains("Manual("); }, 60000);
  };
  ASSERT_TRUE(round());
  EXPECT_EQ(byMain, text(alphaRows)) << "the sub tuner stored Alpha otherwise than the main tuner";
  // Until the stores hold what the air says (a save asked for, the last
  // service), then a quiet round of each store.
  DbWrites before = writes();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(round());
    DbWrites now = writes();
    if (now == before) break;
    before = now;
  }
  ASSERT_TRUE(round());
  EXPECT_EQ(before, writes()) << "written while nothing changed";

  struct Change {
    const char* what;
    std::function<void()> make;
    std::string seen;  // a query that answers 1 once the change is stored
  } changes[] = {
      {"a new ensemble",
       [&] {
         hu::sim::DabAirEnsemble e;
         e.freq = kDelta;
         e.ecc = 0xE1;
         e.eid = 0xD004;
         e.label = "Delta Mux";
         e.services.push_back({0xD401, "Delta One", 0x41, 9, 10});
         air.add(e);
       },
       "SELECT count(*) FROM EsbTable WHERE Sid=" + std::to_string(0xD401) + " AND Freq=" + std::to_string(kDelta) +
           ";"},
      {"a service renamed", [&] { air.relabel(0xA101, "Alpha Uno"); },
       "SELECT count(*) FROM EsbTable WHERE Sid=" + std::to_string(0xA101) + " AND Svclabel LIKE 'Alpha Uno%';"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    DbWrites quiet = writes();
    c.make();
    ASSERT_TRUE(run_until([&] { return text(c.seen) == "1\n"; }, 90000));
    EXPECT_FALSE(quiet == writes()) << "stored without a write?";
    // The store that wrote it ends, then the next round of both stores
    // writes nothing.
    log.clear();
    ASSERT_TRUE(run_until([&] { return log.contains("BgScan("); }, 60000));
    DbWrites once = writes();
    ASSERT_TRUE(round());
    EXPECT_EQ(once, writes()) << "written again";
  }
  sqlite3_close(reader);
}

// The same play with the stations' quality counts at their highest (20, as
// a car that has driven a while has them; the count's default start is 15),
// and the sub tuner hearing the playing ensemble, weaker than the main tuner
// does: the sweeps leave the playing frequency's quality to the main tuner,
// whose re-reads would otherwise write back what each sweep wrote over, and
// nothing reaches the working database.
TEST_F(PlayingScenarioTest, PlayWithScansWritesNothingWhileCountsHoldTheirHighest) {
  ASSERT_EQ(0, property_set("dabsvcd.debug", "1"));  // the rounds are told by their lines: every one written
  air.deafen(2, kBravo, false);
  air.set_rssi(2, kBravo, -120);
  start_playing();
  ASSERT_EQ(20, dab::Settings().get(dab::DabSetting::SqMaxCount));
  auto writes = [&] { return db_writes(kWorking); };
  auto round = [&] {
    log.clear();
    return run_until([&] { return log.contains("BgScan(") && log.contains("Manual("); }, 60000);
  };
  // Bravo plays (only the main tuner hears it); the sub tuner stores Alpha.
  send("3 " + std::to_string(kBravo) + " " + std::to_string(0xB002) + " " + std::to_string(0xB201) + " " +
       std::to_string(0x21));
  ASSERT_TRUE(run_until([&] { return idle() && last_shown("freq") == kBravo && last_shown("sid") == 0xB201; }, 20000));
  ASSERT_TRUE(round());
  ASSERT_TRUE(dab::DirectStatement("UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1 ;"));
  DbWrites before = writes();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(round());
    DbWrites now = writes();
    if (now == before) break;
    before = now;
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(round());
    EXPECT_EQ(before, writes()) << "written while nothing changed, round " << i;
  }
}

// A radio that plays while the sub tuner scans repeats its rounds (the
// sweep, the living band scan of the other ensemble, the main tuner's
// re-read of its own, the saves they ask for) while nothing changes: each of
// their lines is written when it first comes and when it says something
// new, the repeats summed up once a minute. A level the sub tuner hears
// otherwise shows at its next sweep; with "dabsvcd.debug" set every line of
// every round is written.
TEST_F(PlayingScenarioTest, SteadyPlayWithScansLogsASummaryAMinute) {
  std::ofstream(hu::path("/dab/DABpreset.db")) << "presets";  // the radio application's, saved beside the stations
  air.deafen(2, kBravo, false);
  start_playing();
  auto run_for = [&](int ms) {
    const int64_t end = hu_clock_monotonic_ns() + int64_t(ms) * 1000000;
    return run_until([&] { return hu_clock_monotonic_ns() >= end; }, ms + 1000);
  };
  auto lines = [&] {
    std::string out;
    for (const hu::LogEntry& e : log.find("", "dabsvcd")) out += "  " + e.text + "\n";
    return out;
  };
  // Once the sub tuner stored Bravo, the stations' quality counts at their
  // highest, as a car that has driven a while has them.
  ASSERT_TRUE(run_until([] { return dab::GetComponentUid(kBravo, 0xB002, 0xB201, 0x21) > 1; }, 40000));
  ASSERT_TRUE(dab::DirectStatement("UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1 ;"));
  // Once a save has kept that and every kind of line has come, a summary.
  ASSERT_TRUE(run_for(15000));
  log.clear();
  ASSERT_TRUE(run_until([&] { return log.contains(" unchanged in the last ", "dabsvcd"); }, 65000)) << lines();
  log.clear();
  ASSERT_TRUE(run_for(65000));
  std::vector<hu::LogEntry> all = log.find("", "dabsvcd");
  EXPECT_LE(all.size(), 2u) << lines();
  std::vector<hu::LogEntry> sums = log.find(" unchanged in the last ", "dabsvcd");
  EXPECT_EQ(all.size(), sums.size()) << lines();
  ASSERT_GE(sums.size(), 1u) << lines();
  for (const char* kind : {"of kind BgScan 178352 ", "of kind Manual 174928 ", "of kind sweep 178352 ", "of kind living band 178352 ",
                           "of kind save with nothing new "})
    EXPECT_NE(std::string::npos, sums.back().text.find(kind)) << kind << "\n" << lines();

  // The sub tuner hears Bravo stronger: its sweep says so.
  log.clear();
  air.set_rssi(2, kBravo, -60);
  EXPECT_TRUE(run_until([&] { return log.contains(" Freq:178352, change:1, found:1, "); }, 20000)) << lines();
  EXPECT_TRUE(log.contains("RSSI(1):-60, ")) << lines();

  // Every line with the debug setting: two re-reads of the playing ensemble.
  log.clear();
  ASSERT_EQ(0, property_set("dabsvcd.debug", "1"));
  EXPECT_TRUE(run_until([&] { return log.find("Manual(Alpha Mux", "dabsvcd").size() >= 2; }, 25000)) << lines();
  EXPECT_TRUE(log.contains("sCheck_Service_Info", "dabsvcd"));
}

// The chip sends its start-up report unasked while a service plays: it has
// lost its receivers and what they played. Within 2 s the daemon resets and
// initialises it again, selects the playing service again and tells its
// clients meanwhile that nothing plays; a choice made while it does so waits
// for the receivers and is then carried out.
TEST_F(PlayingScenarioTest, AChipThatRestartsIsBroughtBack) {
  start_playing();
  struct Case {
    const char* what;
    bool midScan;   // the chip restarts in the sub tuner's next scan
    int chooseSid;  // 0: nothing chosen meanwhile
  } cases[] = {
      {"mid-play", false, 0},
      {"mid-scan, the sub tuner's sweep cut off", true, 0},
      {"a choice while the chip starts again", false, 0xA102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run_until([&] { return idle(); }, 60000));
    const int playingSid = last_shown("sid");
    const int freq = c.chooseSid ? kAlpha : last_shown("freq");
    const int sid = c.chooseSid ? c.chooseSid : playingSid;
    const uint8_t main = dab::MainTask().tunerId.load(), sub = dab::SubTask().tunerId.load();
    const size_t msgs = chip.messages().size(), resets = chip.reset_levels().size(), mark = events_.size();
    log.clear();
    int64_t restarted = hu_clock_monotonic_ns();
    if (c.midScan) {
      air.restart_mid_scan(sub);
      ASSERT_TRUE(run_until([&] { return air.tuned(main) == 0; }, 30000));  // the restart forgot it
      restarted = hu_clock_monotonic_ns();
      EXPECT_EQ(1u, sent_since(msgs, 0x48, sub, 3));  // the sweep the restart cut off
    } else {
      chip.restart();
      EXPECT_EQ(0u, air.tuned(main));  // the air forgot it
    }
    if (c.chooseSid) {
      ASSERT_TRUE(run_until([] { return dab::getTask(&dab::MainTask()) == dab::eTask_Initialize; }, 2000));
      send("3 174928 40961 " + std::to_string(c.chooseSid) + " 18");
    }
    int64_t selected = 0;
    ASSERT_TRUE(run_until([&] {
      if (!selected && selects(msgs, main, uint32_t(sid)) > 0) selected = hu_clock_monotonic_ns();
      return selected && idle();
    }, 10000)) << "main " << int(dab::MainTask().task.load()) << "/" << int(dab::MainTask().step.load());
    EXPECT_LE((selected - restarted) / 1000000, 2000);
    EXPECT_TRUE(log.contains("DAB chip restarted by itself"));
    // Reset, both receivers created and set up again, the service tuned and
    // selected on the main one.
    std::vector<int> levels = chip.reset_levels();
    ASSERT_GE(levels.size(), resets + 2);
    EXPECT_EQ((std::vector<int>{0, 1}), std::vector<int>(levels.begin() + long(resets), levels.begin() + long(resets) + 2));
    EXPECT_EQ(2u, sent_since(msgs, 0xE0));
    EXPECT_EQ(uint32_t(freq), air.tuned(main));
    EXPECT_EQ(sid, last_shown("sid"));
    if (c.chooseSid) {
      EXPECT_EQ(0u, selects(msgs, main, uint32_t(playingSid)));  // the choice, not the service before it
    }
    ASSERT_TRUE(run_until([&] {
      int t = dab::getTask(&dab::SubTask());
      return sent_since(msgs, 0x15, sub) >= 1 && (t == dab::eTask_AllFreqScan || t == dab::eTask_LivingBandScan);
    }, 20000)) << "sub " << int(dab::SubTask().task.load()) << "/" << int(dab::SubTask().step.load());
    // The clients heard that nothing played, then what plays again.
    size_t quiet = events_.size(), cleared = events_.size(), back = events_.size();
    for (size_t i = mark; i < events_.size(); i++) {
      const json& j = events_[i];
      std::string id = j.value("msg_id", "");
      if (id == "11" && j.value("sq", "") == "0" && j.value("aq", "") == "0" && quiet == events_.size()) quiet = i;
      if (id == "5" && cleared == events_.size()) cleared = i;
      if (id == "0" && num(j, "sid") == sid && back == events_.size()) back = i;
    }
    EXPECT_LT(quiet, back);
    EXPECT_LT(cleared, back);
    EXPECT_LT(back, events_.size());
  }
}
