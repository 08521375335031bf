// The daemon in this process: real command socket clients, a stand-in "dspd"
// listener, the simulated chip and board device, SQLite files.
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/stationdb.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/sqlshell.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbquery.h"

using json = nlohmann::json;

namespace {

bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Reads one zero-terminated message; "" on time-out or close.
std::string read_msg(int fd, int timeout_ms = 10000) {
  std::string out;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    if (c == 0) return out;
    out += c;
  }
}

bool nothing_pending(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// The ids of this process's threads.
std::set<std::string> threads_now() {
  std::set<std::string> ids;
  DIR* d = opendir("/proc/self/task");
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  if (d) closedir(d);
  return ids;
}

class Client {
 public:
  Client() { fd_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM); }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    ASSERT_EQ(ssize_t(line.size() + 1), write(fd_, line.c_str(), line.size() + 1));
  }
  // The next event as JSON (broadcasts are "1 <text>").
  json event() {
    std::string m = read_msg(fd_);
    EXPECT_EQ(0u, m.rfind("1 ", 0)) << m;
    if (m.size() < 2) return json();
    return json::parse(m.substr(2));
  }

 private:
  int fd_ = -1;
  int seq_ = 0;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::log_set_stderr(getenv("DAB_TEST_LOG") != nullptr);
    dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    ASSERT_GE(dsp_, 0);
    ASSERT_EQ(0, listen(dsp_, 4));
    ctl_ = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    ASSERT_GE(ctl_, 0);
    hu_mkdirs("/dab", 0770);
    dab::DAB_RestoreDatabase();
    daemon_ = new dab::DabRadioDaemon();
    dab::DabService::initHw();
    ASSERT_EQ(0, daemon_->startListener());
  }
  void TearDown() override {
    dab::DAB_Stop();
    delete daemon_;
    dab::CloseDatabase();
    dab::Commands().gate = 0;
    dab::Commands().events = 0;
    dab::Commands().statusMode = 0;
    dab::KeyQueue().reset();
    if (peer_ >= 0) close(peer_);
    if (dsp_ >= 0) close(dsp_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
    unsetenv("ANDROID_SOCKET_dspd");
    dab::initTunerTasks();
  }
  // Accepts the daemon's connection to the stand-in "dspd".
  int dsp_peer() {
    if (peer_ < 0) {
      struct pollfd p = {dsp_, POLLIN, 0};
      if (poll(&p, 1, 10000) == 1) peer_ = accept(dsp_, nullptr, nullptr);
    }
    return peer_;
  }
  // Every command before this one has been handled once its events arrive.
  void sync(Client& c) {
    c.send("0");
    EXPECT_EQ("128", c.event()["msg_id"]);
    EXPECT_EQ("0", c.event()["msg_id"]);
  }

  // Commands open, the antenna switched on by a setting that was saved.
  void antenna_on_and_saved(Client& c) {
    dab::Commands().gate = 1;
    sync(c);  // events on: later syncs follow their commands
    c.send("64 3 1");
    sync(c);
    ASSERT_EQ(1, db_number("/data/data/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  }

  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  hu::sim::MiscCtrl misc;
  hu::LogCapture log;
  int dsp_ = -1;
  int ctl_ = -1;
  int peer_ = -1;
  dab::DabRadioDaemon* daemon_ = nullptr;
};

TEST_F(DaemonTest, StartsWithDatabaseAndTask) {
  struct stat st;
  ASSERT_EQ(0, stat(hu::path("/dab").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0007);
  EXPECT_TRUE(dab::DAB_Running());
  EXPECT_EQ(5, dab::DAB_ThreadCount());
  EXPECT_EQ(1, db_number("/dab/DABdata.db", "SELECT count(*) FROM SettingTable"));
  EXPECT_EQ(dab::eTask_Initialize, dab::getTask(&dab::MainTask()));
  EXPECT_EQ(1, dab::getStep(&dab::MainTask()));
  EXPECT_TRUE(log.contains("Start DabRadioDaemon"));
  EXPECT_TRUE(log.contains("DabService: initHw", "DabService"));
}

TEST_F(DaemonTest, ClosedGateOnlyLogsCommands) {
  Client c;
  c.send("13 7");
  ASSERT_TRUE(eventually([&] { return log.contains("DabClientCommand: received data=[7]"); }));
  EXPECT_TRUE(log.contains("DabClientCommand: received argc=[3], cmd=[d]"));
  EXPECT_EQ(0, dab::Commands().avMode.load());
  EXPECT_EQ(0, dab::Commands().events.load());
  // Once open, the first event is the version: nothing came before it.
  dab::Commands().gate = 1;
  sync(c);
}

TEST_F(DaemonTest, FirstAcceptedCommandGreetsEveryClient) {
  Client a, b;
  ASSERT_TRUE(eventually([&] { return daemon_->clientCount() == 2; }));
  strcpy(dab::Replies().version.sw, "sw-1");
  strcpy(dab::Replies().version.hw, "hw \"2\"");
  dab::Commands().gate = 1;
  a.send("14 50");  // not in a DAB mode: nothing else happens
  for (Client* c : {&a, &b}) {
    json v = c->event();
    EXPECT_EQ("128", v["msg_id"]);
    EXPECT_EQ("sw-1", v["sw_ver"]);
    EXPECT_EQ("hw \"2\"", v["hw_ver"]);
    EXPECT_EQ("0", c->event()["msg_id"]);
  }
  EXPECT_EQ(0, dab::Ddf().fmLowSq.load());
  // Later commands send no greeting; an opcode beyond 255 wraps (256 is hello).
  a.send("14 50");
  a.send("256");
  EXPECT_EQ("128", a.event()["msg_id"]);
  EXPECT_EQ("0", a.event()["msg_id"]);
  a.send("-3");
  a.send("99");
  sync(a);
  EXPECT_TRUE(log.contains("DabClientCommand: Unknown dabc cmd=-3"));
  EXPECT_TRUE(log.contains("DabClientCommand: Unknown dabc cmd=99"));
}

TEST_F(DaemonTest, AvModeSevenAndBack) {
  Client c;
  dab::Commands().gate = 1;
  sync(c);
  ASSERT_EQ(0, daemon_->muteAudio());
  int peer = dsp_peer();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(0u, read_msg(peer).rfind("0 mode 4103 33 0 0 (", 0));
  dab::Ddf().fmLink = 1;
  c.send("13 7");
  EXPECT_EQ(json::parse(R"({"msg_id":"14","Link":"1"})"), c.event());
  EXPECT_EQ(json::parse(R"({"msg_id":"12"})"), c.event());
  EXPECT_EQ(0u, read_msg(peer).rfind("0 mode 4103 32 0 0 (", 0));
  EXPECT_FALSE(daemon_->muted());
  // Again in mode 7: the events again, the unmute sends nothing.
  c.send("13 7");
  EXPECT_EQ("14", c.event()["msg_id"]);
  EXPECT_EQ("12", c.event()["msg_id"]);
  // Leaving the DAB modes releases them through the key task.
  dab::Timers().fmRetry = 3;
  c.send("13 1");
  sync(c);
  EXPECT_EQ(1, dab::Commands().avMode.load());
  EXPECT_EQ(0, dab::Timers().fmRetry.load());
  uint8_t e[dab::kCmdEntrySize];
  ASSERT_TRUE(dab::KeyQueue().pop(e));
  EXPECT_EQ(244, e[0]);
  EXPECT_TRUE(nothing_pending(peer));
}

TEST_F(DaemonTest, SettingCommand) {
  Client c;
  dab::Commands().gate = 1;
  sync(c);  // events on: later syncs follow their commands
  c.send("64 3 1");
  c.send("64 46 5");
  c.send("64 -1 5");
  c.send("64 255 5");
  c.send("64 12 40");
  c.send("64 4 1");
  sync(c);
  EXPECT_EQ(std::vector<uint32_t>({1}), misc.values(0x40107469));
  EXPECT_EQ(1, dab::Settings().get(dab::DabSetting::AntenaPwr));
  EXPECT_EQ(40, dab::Settings().get(dab::DabSetting::SeekStopLevel));
  EXPECT_EQ(1, db_number("/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(40, db_number("/dab/DABdata.db", "SELECT SeekStopLevel FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(1, db_number("/data/data/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  for (const char* idx : {"46", "255"})
    EXPECT_TRUE(log.contains(std::string("DabClientCommand: Unknown dabc cmd=64, setting=") + idx)) << idx;
  EXPECT_EQ(2u, log.find("Unknown dabc cmd=64, setting=255").size());  // -1 and 255
  uint8_t e[dab::kCmdEntrySize];
  ASSERT_TRUE(dab::KeyQueue().pop(e));
  EXPECT_EQ(64, e[0]);
  EXPECT_EQ(4, e[1]);
}

// Settings and link aging change stored data and save the databases: a peer
// the allowed uids leave out changes nothing, in memory or on file.
TEST_F(DaemonTest, RefusedPeerNeitherSetsNorSaves) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(antenna_on_and_saved(c));
  ASSERT_EQ(1, dab::DirectStatement("INSERT INTO LinkingTable (Sid, AvailCount, LA) VALUES (49697, 5, 1);"));
  ASSERT_EQ(0, unlink(hu::path("/data/data/dab/DABdata.db").c_str()));

  property_set("dabsvcd.allowed_uids", "54321");
  c.send("64 3 0");
  c.send("64 12 40");
  c.send("9");
  sync(c);
  property_set("dabsvcd.allowed_uids", "");
  EXPECT_EQ(3u, log.find("refused", "dabsvcd").size());
  EXPECT_EQ(1, dab::Settings().get(dab::DabSetting::AntenaPwr));
  EXPECT_EQ(28, dab::Settings().get(dab::DabSetting::SeekStopLevel));
  EXPECT_EQ(std::vector<uint32_t>({1}), misc.values(0x40107469));  // switched on once, never off
  EXPECT_EQ(1, db_number("/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(28, db_number("/dab/DABdata.db", "SELECT SeekStopLevel FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(5, db_number("/dab/DABdata.db", "SELECT AvailCount FROM LinkingTable WHERE Sid=49697"));
  EXPECT_NE(0, access(hu::path("/data/data/dab/DABdata.db").c_str(), F_OK));  // nothing saved

  // Allowed again: both act.
  c.send("64 12 40");
  c.send("9");
  sync(c);
  EXPECT_EQ(40, db_number("/data/data/dab/DABdata.db", "SELECT SeekStopLevel FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(4, db_number("/data/data/dab/DABdata.db", "SELECT AvailCount FROM LinkingTable WHERE Sid=49697"));
}

TEST_F(DaemonTest, KeyCommandsFillTheQueue) {
  Client c;
  dab::Commands().gate = 1;
  sync(c);  // events on: later syncs follow their commands
  c.send("1");  // no press kind: hold-off only
  for (int i = 0; i < 50; i++) c.send("2 " + std::to_string(i));
  c.send("3 174928 4337 49697 1");
  sync(c);
  EXPECT_EQ(49, dab::KeyQueue().count());
  EXPECT_EQ(174928, dab::Commands().slFreq.load());
  uint8_t e[dab::kCmdEntrySize];
  ASSERT_TRUE(dab::KeyQueue().pop(e));
  EXPECT_EQ(2, e[0]);
  EXPECT_EQ(0, e[1]);
}

TEST_F(DaemonTest, FollowingCommands) {
  Client c;
  dab::Commands().gate = 1;
  sync(c);  // events on: later syncs follow their commands
  c.send("13 24");
  c.send("10 4660 2 98500");
  sync(c);
  EXPECT_EQ(4660, dab::Ddf().fmPi.load());
  EXPECT_EQ(98500u, dab::Ddf().fmFreq.load());
  EXPECT_EQ(3, dab::Ddf().fmStatus.load());
  EXPECT_EQ(1, dab::FollowQueue().count());
  dab::FollowQueue().reset();
  c.send("10 4661 4 98600");  // priority 4: stored, not queued
  c.send("11 1");
  sync(c);
  EXPECT_EQ(0, dab::FollowQueue().count());
  EXPECT_EQ(0, dab::Ddf().fmPi.load());  // the PI lost cleared it
  EXPECT_TRUE(log.contains("FM Pi Lost"));
  dab::Ddf().fmLink = 1;
  c.send("10 4662 1 98700");  // on FM already: nothing stored
  sync(c);
  EXPECT_EQ(0, dab::Ddf().fmPi.load());
}

// The reset (12) and the start again (255) keep the engine's threads, the
// very same ones: neither needs a thread start, which a shortage of threads
// could refuse and leave the radio without its engine.
TEST_F(DaemonTest, ResetDatabaseKeepsOneEngine) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(antenna_on_and_saved(c));
  const std::set<std::string> before = threads_now();

  // A refused peer changes nothing.
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  property_set("dabsvcd.allowed_uids", "54321");
  hu_mkdirs("/storage/usb0", 0770);
  c.send("12");
  c.send("255");
  c.send("254 0");
  sync(c);
  EXPECT_EQ(1, db_number("/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  EXPECT_EQ(3u, log.find("refused", "dabsvcd").size());
  DIR* usb = opendir(hu::path("/storage/usb0").c_str());
  ASSERT_NE(nullptr, usb);
  int exported = 0;
  while (struct dirent* d = readdir(usb)) exported += d->d_name[0] != '.';
  closedir(usb);
  EXPECT_EQ(0, exported);
  EXPECT_EQ(dab::eTask_Idle, dab::getTask(&dab::MainTask()));

  property_set("dabsvcd.allowed_uids", "");
  c.send("254 0");
  sync(c);
  usb = opendir(hu::path("/storage/usb0").c_str());
  ASSERT_NE(nullptr, usb);
  while (struct dirent* d = readdir(usb)) exported += d->d_name[0] != '.';
  closedir(usb);
  EXPECT_GT(exported, 0);  // an allowed peer exports
  c.send("12");
  sync(c);
  EXPECT_EQ(0, db_number("/dab/DABdata.db", "SELECT AntenaPwr FROM SettingTable WHERE Uid=1"));
  EXPECT_NE(0, access(hu::path("/data/data/dab/DABdata.db").c_str(), F_OK));  // saved copies gone
  EXPECT_EQ(0, dab::Settings().get(dab::DabSetting::AntenaPwr));
  EXPECT_EQ(dab::eTask_Initialize, dab::getTask(&dab::MainTask()));
  EXPECT_EQ(5, dab::DAB_ThreadCount());
  EXPECT_EQ(before, threads_now());
  c.send("255");
  sync(c);
  EXPECT_EQ(before, threads_now());
  EXPECT_TRUE(dab::DAB_Running());
}

// The reset (opcode 12) removes the daemon's own files; the radio
// application's preset database is emptied as a whole through SQLite beside
// its open connection, which reads it empty, its file and log its own. Its
// pages are not SQLite's default size: a database on a log takes only pages
// of its own size.
TEST_F(DaemonTest, ResetEmptiesTheApplicationsPresetsBesideItsConnection) {
  Client c;
  dab::Commands().gate = 1;
  sync(c);
  const std::string preset = hu::path("/dab/DABpreset.db");
  hu::test::ShellSession app(preset, hu::test::ShellSession::OnError::kGoOn);
  ASSERT_EQ("wal\n0\n", app.output("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                "CREATE TABLE Presets(Label TEXT); INSERT INTO Presets VALUES ('a'), ('b');"));
  auto inode = [](const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t file = inode(preset), log_file = inode(preset + "-wal");
  ASSERT_NE(0u, log_file);
  c.send("12");
  sync(c);
  EXPECT_EQ("0\n", app.output("SELECT count(*) FROM sqlite_master;"));
  EXPECT_EQ("1024\n", app.output("PRAGMA page_size;"));
  EXPECT_EQ(file, inode(preset));
  EXPECT_EQ(log_file, inode(preset + "-wal"));
  EXPECT_TRUE(log.contains(" Success remove /dab/DABpreset.db: emptied"));
  EXPECT_NE(0, access(hu::path("/data/data/dab/DABpreset.db").c_str(), F_OK));
}

TEST_F(DaemonTest, MuteThroughDspd) {
  EXPECT_EQ(0, daemon_->unmuteAudio());  // not muted: nothing to send
  ASSERT_EQ(0, daemon_->muteAudio());
  ASSERT_EQ(0, daemon_->muteAudio());
  ASSERT_EQ(0, daemon_->unmuteAudio());
  int peer = dsp_peer();
  ASSERT_GE(peer, 0);
  std::string first = read_msg(peer), second = read_msg(peer);
  EXPECT_EQ(0u, first.rfind("0 mode 4103 33 0 0 (", 0)) << first;
  EXPECT_EQ(')', first.back());
  EXPECT_EQ(0u, second.rfind("0 mode 4103 32 0 0 (", 0)) << second;
  EXPECT_TRUE(nothing_pending(peer));

  // The peer goes away: the daemon stays, keeps its state, reconnects next time.
  ASSERT_EQ(0, daemon_->muteAudio());
  EXPECT_FALSE(read_msg(peer).empty());
  close(peer);
  peer_ = -1;
  EXPECT_EQ(-1, daemon_->unmuteAudio());
  EXPECT_TRUE(daemon_->muted());
  EXPECT_EQ(0, daemon_->unmuteAudio());
  peer = dsp_peer();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(0u, read_msg(peer).rfind("0 mode 4103 32 0 0 (", 0));
  EXPECT_FALSE(daemon_->muted());
  EXPECT_TRUE(log.contains("dspd link lost"));
}

TEST_F(DaemonTest, MuteWithoutDspd) {
  // "dspd" goes away before it took the connection the daemon made.
  close(dsp_);
  dsp_ = -1;
  unlink(hu::path("/dev/socket/dspd").c_str());
  EXPECT_EQ(-1, daemon_->muteAudio());  // the old link fails
  EXPECT_EQ(-1, daemon_->muteAudio());  // no "dspd" to connect to
  EXPECT_FALSE(daemon_->muted());
  EXPECT_TRUE(log.contains("cannot create socket for dabsvcd!"));
}

}  // namespace
