// The daemon on its socket against the simulated board: commands in, chip
// writes, mixer sets, control calls and store requests out.
#include "DiranaControlDaemon.h"

#include <husim/dsp.h>
#include <husim/dspboard.h>
#include <husim/miscctrl.h>

#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/binderpeers.h>
#include <hu/clock.h>
#include <hu/cmdclients.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/secondcopy.h>
#include <hu/shortage.h>
#include <hu/startwalk.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// As under init: no terminal on standard input.
const int kNoTerminal = [] {
  int fd = open("/dev/null", O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
  return 0;
}();

constexpr uint32_t kSixMute = 0xF4409C;

// Forked before main, while this program has one thread: it forks the
// clients that run as processes of their own.
hu::test::ForkServer g_forks;

void send_line(int fd, const std::string& line) {
  std::string data = line + std::string(1, '\0');
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
}

// One reply up to its zero byte (60 s of real time at most); the virtual
// clock moves while the daemon waits.
std::string read_reply(int fd) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      char c;
      if (::read(fd, &c, 1) != 1) return out + "<closed>";
      if (c == 0) return out;
      out += c;
      continue;
    }
    if (hu_clock_wait_sleepers(1, 0) == 0) hu_clock_advance_ns(10 * 1000000LL);
  }
  return out + "<timeout>";
}

// Sends each line, then a marker whose answer (100, or 500 to a refused
// peer) shows that all are done; returns the replies before the marker's.
std::vector<std::string> run_lines(int fd, const std::vector<std::string>& lines) {
  for (const auto& l : lines) send_line(fd, l);
  send_line(fd, "999 mode");
  std::vector<std::string> got;
  for (;;) {
    std::string r = read_reply(fd);
    if (r == "100 999 Missing argument" || r == "500 999 Unknown operation") return got;
    got.push_back(r);
    if (r.find('<') != std::string::npos) return got;
  }
}

// The transfers of the commands, without the daemon's probe of the chip
// (a read of the run-check request word, about once a second).
std::vector<std::string> chip_lines(const hu::sim::I2cAdapter& bus) {
  std::vector<std::string> out;
  for (const auto& l : bus.lines())
    if (l.rfind("1C W F4 47 24 ; 1C R ", 0) != 0) out.push_back(l);
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds_) close(fd);
    delete daemon;
    hu::test::stop(sm_);
  }

  void start() {
    ASSERT_GE(hu_init_reserve_socket("dspd", SOCK_STREAM, 0600), 0);
    daemon = new dspd::DiranaControlDaemon("dspd");
    ASSERT_EQ(daemon->service()->initHw(false), 0);
    ASSERT_EQ(daemon->startListener(), 0);
    daemon->service()->publish();  // as the program does; without a registry it is not published
    client = connectClient();
  }
  int connectClient() {
    int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  static void send(int fd, const std::string& line) { send_line(fd, line); }
  static std::string reply(int fd) { return read_reply(fd); }
  std::vector<std::string> run(const std::vector<std::string>& lines, int fd = -1) {
    return run_lines(fd < 0 ? client : fd, lines);
  }
  std::vector<uint32_t> words(uint32_t a, int n) const {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) v.push_back(board.dsp.word(a + (uint32_t)i));
    return v;
  }
  krv500_d3_dev* dev() const { return daemon->service()->board(); }

  hu::test::TempRoot root;
  hu::sim::Board board;
  hu::sim::SettingsStore store;
  hu::sim::QuickRadio qradio;
  hu::sim::BoardCard card{0};
  hu::sim::MiscCtrl misc;
  hu::LogCapture log;
  hu::VirtualClock clock;
  dspd::DiranaControlDaemon* daemon = nullptr;
  int client = -1;
  pid_t sm_ = -1;

 private:
  std::vector<int> fds_;
};

TEST_F(DaemonTest, DabMuteAndUnmuteOfTheSixOutputs) {
  start();
  EXPECT_TRUE(run({"0 mode 4103 33 0 0"}).empty());
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  EXPECT_TRUE(run({"1 mode 4103 32 0 0 (Success)"}).empty());  // trailing words ignored
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 2047));

  // A second reason (the phone mixed in) keeps them muted.
  EXPECT_TRUE(run({"2 mode 4099 2", "3 mode 4097 7 10 1", "0 mode 4103 33 0 0", "4 mode 4097 7 0 0"}).empty());
  EXPECT_EQ(dev()->six_channel_mute, 0x100);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  EXPECT_TRUE(run({"0 mode 4103 32 0 0 (Operation not permitted)"}).empty());
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 2047));
}

TEST_F(DaemonTest, RepliesToMissingAndUnknownOperations) {
  start();
  board.dsp_bus.clear();
  board.preamp_bus.clear();
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"5 mode", "100 5 Missing argument"},
      {"6 mode 4200 1", "500 6 Unknown operation"},
      {"7 setting 12300 1", "500 7 Unknown operation"},
      {"8 mode 4096 1", "100 8 Missing argument"},
      {"9 diranac", "100 9 Missing argument"},
      {"10 volume", "100 10 Missing argument"},
      {"11 volume 8194 1", "500 11 Unknown operation"},
      {"12 setting", "100 12 Missing argument"},
      {"13 setting 12294 1 1000", "100 13 Missing argument"},
      {"14 setting 12287 1", "500 14 Unknown operation"},
      {"15 setting 12305 1", "500 15 Unknown operation"},
      {"16 volume 8192 3", "100 16 Missing argument"},
      {"17 mode 4095 1", "500 17 Unknown operation"},
      {"18 mode 4105 1 2", "100 18 Missing argument"},
      {"19 setting 12296 1 2 3 4 5", "100 19 Missing argument"},
      {"20 mode 4097", "100 20 Missing argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(run({c.line}), std::vector<std::string>{c.reply}) << c.line;
  // None of them reached the board.
  EXPECT_TRUE(chip_lines(board.dsp_bus).empty());
  EXPECT_TRUE(board.preamp_bus.lines().empty());
  EXPECT_TRUE(misc.calls().empty());
  EXPECT_EQ(dev()->mixing_mode, 0);
  // Successes send nothing.
  EXPECT_TRUE(run({"21 volume 8193 5", "22 mode 4098 1", "23 setting 12304 2", "24 diranac hello"}).empty());
  EXPECT_EQ(dev()->main_mute, 0x100);  // any non-zero value counts as 1
  EXPECT_TRUE(log.contains("DiranaClientCommand: Unknown diranac cmd=hello", "dspd"));
  EXPECT_TRUE(log.contains("AudioPathCommand: Missing argument", "dspd"));
}

TEST_F(DaemonTest, VolumesByStreamAndInBandRinging) {
  start();
  EXPECT_TRUE(run({"1 mode 4096 3 2 10"}).empty());  // media, ends the first mode
  ASSERT_EQ(dev()->is_first_mode, 0);
  EXPECT_EQ(dev()->main_vol, 10);
  board.preamp_bus.clear();
  EXPECT_TRUE(run({"8 volume 8192 9 15"}).empty());
  EXPECT_EQ(dev()->n_vol, 15);
  EXPECT_EQ(board.preamp.reg(0x34), std::vector<uint8_t>{148});  // navigation step 15, second pre-amplifier
  EXPECT_TRUE(log.contains("set sub volume(N Channel) - vol(15)"));

  log.clear();
  board.preamp_bus.clear();
  board.dsp_bus.clear();
  EXPECT_TRUE(run({"9 volume 8192 0 15", "9 volume 8192 23 15", "9 volume 8192 -2 15"}).empty());
  EXPECT_TRUE(log.contains("stream 0 doesn't support", "DiranaService"));
  EXPECT_TRUE(log.contains("stream 23 doesn't support", "DiranaService"));
  EXPECT_TRUE(log.contains("stream -2 doesn't support", "DiranaService"));
  EXPECT_TRUE(board.preamp_bus.lines().empty());
  EXPECT_TRUE(chip_lines(board.dsp_bus).empty());

  EXPECT_TRUE(run({"10 mode 4097 9 0 1", "11 volume 8192 17 20"}).empty());
  EXPECT_TRUE(daemon->service()->inbandRinging());
  EXPECT_EQ(dev()->main_vol, 20);
  EXPECT_EQ(dev()->t_vol, 0);
  EXPECT_TRUE(log.contains("setVolume stream=17, ch=3 idx=20 mCurrentAVMode=3, mCurrentChannel=2 inband=1"));
  EXPECT_TRUE(run({"12 mode 4097 9 0 0", "13 volume 8192 17 12"}).empty());
  EXPECT_EQ(dev()->t_vol, 12);
  EXPECT_EQ(dev()->main_vol, 20);
  // Main streams follow only while a main channel is set.
  EXPECT_TRUE(run({"14 volume 8192 3 25"}).empty());
  EXPECT_EQ(dev()->main_vol, 25);
  EXPECT_TRUE(run({"15 mode 4096 0 0 25", "16 volume 8192 3 5"}).empty());
  EXPECT_EQ(dev()->main_vol, 25);
}

TEST_F(DaemonTest, QuickRadioDecidesTheFirstRoute) {
  qradio.set_state(1);
  store.set_byte(95, 8);
  store.set_byte(15, 2);  // HD Radio setting, region 8
  start();
  board.dsp_bus.clear();
  EXPECT_TRUE(run({"1 mode 4096 1 1 12"}).empty());
  EXPECT_EQ(qradio.requests(), 1);
  EXPECT_TRUE(log.contains("DiranaService::Quick Radio Running -> Mute for HDRadio"));
  EXPECT_EQ(dev()->is_first_mode, 0);
  EXPECT_EQ(dev()->amp_status, 1);
  EXPECT_TRUE(log.contains("Amp Control - Main : Already On"));
  EXPECT_EQ(dev()->main_mute, KRV500_MAIN_MUTE_HDRADIO);
  // Not applied: the stream was never muted for the change.
  for (const auto& l : board.dsp_bus.lines()) EXPECT_EQ(l.find("F4 40 9B 00 00"), std::string::npos) << l;
  EXPECT_TRUE(run({"2 mode 4103 16 0 0"}).empty());
  EXPECT_EQ(dev()->main_mute, 0);
  // Only the first change after each start or reset asks.
  EXPECT_TRUE(run({"3 mode 4096 1 1 12"}).empty());
  EXPECT_EQ(qradio.requests(), 1);
  EXPECT_TRUE(run({"4 diranac reset", "5 mode 4096 1 1 12"}).empty());
  EXPECT_EQ(qradio.requests(), 2);
  // A device that cannot answer counts as running.
  qradio.unplug();
  EXPECT_TRUE(run({"6 diranac reset", "7 mode 4096 1 2 12"}).empty());
  EXPECT_TRUE(log.contains("qradio device open failed !!", "DiranaService"));
  EXPECT_EQ(dev()->amp_status, 1);
}

TEST_F(DaemonTest, UnknownChannelIsRefusedAfterTheAmplifierSteps) {
  start();
  const size_t regs = board.dsp.registers().size();
  EXPECT_TRUE(run({"12 mode 4096 0 9 20"}).empty());
  EXPECT_TRUE(log.contains("Amp Control - Main : Off -> On"));
  EXPECT_TRUE(log.contains("Change Radio -> AM or NONE"));
  EXPECT_TRUE(log.contains("set route main change source major(0xffff), minor(0xffff)"));
  EXPECT_EQ(board.dsp.registers().size(), regs);  // no source selected
  // Unknown sub-channels change nothing.
  EXPECT_TRUE(run({"13 mode 4097 99 10 1", "14 mode 4097 1 10 1", "15 mode 4097 42 0 0"}).empty());
  EXPECT_EQ(dev()->subch_mask, 0);
  EXPECT_EQ(board.dsp.registers().size(), regs);
}

TEST_F(DaemonTest, NumbersOutsideTheirRangesWriteNothing) {
  start();
  EXPECT_TRUE(run({"1 mode 4096 3 2 10"}).empty());
  board.dsp_bus.clear();
  misc.clear();
  EXPECT_TRUE(run({"2 setting 12294 -1 1000 0 14 0", "3 setting 12294 9 1000 0 14 0", "4 setting 12294 0 1000 -1 14 0",
                   "5 setting 12294 0 1000 0 -1 0", "6 setting 12294 0 1000 0 14 -1", "7 setting 12294 0 19.9 0 14 0"})
                  .empty());
  EXPECT_TRUE(chip_lines(board.dsp_bus).empty());
  EXPECT_TRUE(run({"8 setting 12296 -1 0 0 0 0 0"}).empty());
  for (const auto& l : board.dsp_bus.lines()) EXPECT_EQ(l.find("F4 07 2"), std::string::npos) << l;
  EXPECT_TRUE(log.contains("krv500_d3_delay_line -> Fail!!!"));
  EXPECT_TRUE(run({"9 setting 12304 -3"}).empty());
  EXPECT_EQ(dev()->chime_level, 3);
  EXPECT_EQ(board.preamp.reg(0x33), std::vector<uint8_t>{0xA4});
  EXPECT_TRUE(run({"10 mode 4102 -5 1"}).empty());
  EXPECT_TRUE(misc.calls().empty());
  EXPECT_TRUE(run({"11 mode 4105 1 -4 0"}).empty());
  EXPECT_EQ(dev()->subwoofer_level, 0);
  EXPECT_TRUE(run({"12 setting 12293 -1", "13 setting 12297 9 0"}).empty());
  EXPECT_EQ(dev()->peq_preset, 0);
  EXPECT_EQ(dev()->mx_hd, 0);
  // A real band is written with its frequency as a real number.
  board.dsp_bus.clear();
  EXPECT_TRUE(run({"14 setting 12294 2 1250.5 1 20 1"}).empty());
  EXPECT_TRUE(log.contains("krv500_d3_peq_band - band(2), fc(1250.500000), Q(4.000000)"));
  EXPECT_FALSE(board.dsp_bus.lines().empty());
}

TEST_F(DaemonTest, SettingsReachTheBoard) {
  start();
  EXPECT_TRUE(run({"1 mode 4096 3 2 27"}).empty());
  EXPECT_TRUE(run({"2 setting 12291 3", "3 setting 12292 -2", "4 setting 12293 3", "5 setting 12288 2",
                   "6 setting 12295 677 451 951", "7 setting 12297 2 1", "8 mode 4101 1", "9 mode 4104 0",
                   "10 mode 4099 3", "11 mode 4100 2", "12 setting 12289 -1", "13 setting 12290 1"})
                  .empty());
  EXPECT_EQ(dev()->balance_index, 18);
  EXPECT_EQ(dev()->fader_index, 13);
  EXPECT_EQ(dev()->peq_preset, 3);
  EXPECT_EQ(dev()->bass, 16);
  EXPECT_EQ(dev()->mid, 13);
  EXPECT_EQ(dev()->treble, 15);
  EXPECT_EQ(dev()->xover_front_level, 10);
  EXPECT_EQ(dev()->mx_hd, 2);
  EXPECT_EQ(dev()->cur_output_mode, 1);
  EXPECT_EQ(dev()->rear_speaker_mode, 0);
  EXPECT_EQ(dev()->mixing_mode, 3);
  EXPECT_EQ(dev()->rear_gear_mixing_mode, 2);
  EXPECT_EQ(store.writes(), 3);  // three tone blocks saved
}

TEST_F(DaemonTest, DaemonControlCommands) {
  start();
  property_set("dspd.debug.verbose", "true");
  EXPECT_TRUE(run({"13 diranac verbose", "14 mode 4098 1"}).empty());
  EXPECT_TRUE(log.contains("AudioPathCommand: CMD_MODE_MIC_ON on=1", "dspd"));
  EXPECT_TRUE(log.contains("AudioPathCommand: argc=3 mode 4098 ...", "dspd"));
  EXPECT_TRUE(run({"14 diranac beep"}).empty());
  EXPECT_TRUE(log.contains("PLAY_BEEP", "dspd"));
  EXPECT_EQ(board.dsp.commands().back(), 138u);
  EXPECT_EQ(dev()->amp_status, 1);
  property_set("dspd.debug.verbose", "0");
  log.clear();
  EXPECT_TRUE(run({"15 diranac verbose", "16 mode 4098 1"}).empty());
  EXPECT_FALSE(log.contains("CMD_MODE_MIC_ON"));

  // Reset reads the settings again and starts over in the first mode.
  EXPECT_TRUE(run({"17 mode 4096 3 2 10"}).empty());
  ASSERT_EQ(dev()->is_first_mode, 0);
  EXPECT_TRUE(run({"18 diranac reset"}).empty());
  EXPECT_TRUE(log.contains("DiranaService - initHw(force = 1)", "DiranaService"));
  EXPECT_EQ(dev()->is_first_mode, 1);
  EXPECT_EQ(daemon->service()->currentChannel(), 0);

  // The logged text is cut at 511 characters.
  log.clear();
  EXPECT_TRUE(run({"19 diranac " + std::string(700, 'x')}).empty());
  auto got = log.find("DiranaClientCommand: received msg=[", "dspd");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "DiranaClientCommand: received msg=[diranac " + std::string(511 - 8, 'x') + "]\n");
}

TEST_F(DaemonTest, RefusedPeerGetsUnknownOperationAndChangesNothing) {
  start();
  property_set("dspd.allowed_uids", "4242");
  board.dsp_bus.clear();
  EXPECT_EQ(run({"1 mode 4103 33 0 0", "2 diranac reset", "3 volume 8193 1", "4 setting 12304 1"}),
            (std::vector<std::string>{"500 1 Unknown operation", "500 2 Unknown operation", "500 3 Unknown operation",
                                      "500 4 Unknown operation"}));
  EXPECT_TRUE(chip_lines(board.dsp_bus).empty());
  EXPECT_EQ(dev()->six_channel_mute, 0);
  EXPECT_TRUE(log.contains("peer check: uid " + std::to_string(getuid()), "dspd"));
  EXPECT_FALSE(log.contains("DiranaService - initHw(force = 1)"));
  property_set("dspd.allowed_uids", std::to_string(getuid()).c_str());
  EXPECT_TRUE(run({"5 mode 4103 33 0 0"}).empty());
  EXPECT_EQ(dev()->six_channel_mute, 0x100);
}

TEST_F(DaemonTest, VanishingClientLeavesTheDaemonServing) {
  start();
  signal(SIGPIPE, SIG_DFL);  // a write to the gone client must not raise it
  const std::string sock = hu::path("/dev/socket/dspd");
  const int before = hu::test::socket_connections(sock);
  int gone = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  ASSERT_GE(gone, 0);
  for (int i = 0; i < 50; i++) send(gone, std::to_string(i) + " mode");
  send(gone, "60 mode 4103 33 0 0");
  close(gone);
  // A half-sent line from a client that leaves.
  int half = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "61 mode 41", 10, MSG_NOSIGNAL), 10);
  close(half);
  // Clients are read side by side: the next one asks once the listener is
  // done with these two (what they sent run or dropped with them).
  ASSERT_TRUE(hu::test::wait_for([&] { return hu::test::socket_connections(sock) <= before; }));
  EXPECT_EQ(run({"62 mode"}), std::vector<std::string>{"100 62 Missing argument"});
  EXPECT_EQ(run({"63 mode 4103 32 0 0"}), std::vector<std::string>{});
  EXPECT_EQ(dev()->six_channel_mute, 0);
}

// Clients that leave mid-line in every way, each followed by one that sets
// the navigation volume: only that client's command runs, and its replies
// carry its own numbers.
class LeavingClientsTest : public DaemonTest {
 protected:
  void SetUp() override {
    // A client that never reads is dropped once its replies pass its output
    // bound: a small one here, so that a hundred of them take little time.
    SocketClient::setOutputBound(16384);
    start();
    // Moves the clock while the tests wait, for the daemon's own timers.
    clients = std::make_unique<hu::test::LeavingClients>(
        [] { return socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM); },
        hu::path("/dev/socket/dspd"), [] { hu_clock_advance_ns(100 * 1000000LL); });
  }
  struct Leaving {
    const char* name;
    std::function<bool()> leave;
    size_t dropped;  // the unterminated line the log reports (0: not checked)
  };
  std::vector<Leaving> leavings(unsigned seed) {
    hu::test::LeavingClients* l = clients.get();
    return {
        {"unterminated line then close", [l] { return l->cut_by_close(hu::test::zline("garbage"), "7 volume 8192 9"); }, 15},
        {"hang-up", [l] { return l->cut_by_hangup(hu::test::zline("garbage"), "7 volume 8192 9"); }, 15},
        {"dropped non-reader", [l] { return l->dropped_non_reader("5 mode", "518 mode 42"); }, 11},
        {"random bytes", [l, seed] { return l->random_bytes(seed, 40); }, 0},
    };
  }
  void expect_next_client_clean(int step) {
    log.clear();
    int before = clients->connections();
    int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run({" 3", "42 volume 8192 9 " + std::to_string(step)}, fd),
              std::vector<std::string>{"500 3 Command not recognized"});
    close(fd);
    EXPECT_TRUE(clients->gone(before));
    auto volumes = log.find("setVolume stream=", "DiranaService");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].text.rfind("setVolume stream=9, ch=5 idx=" + std::to_string(step) + " ", 0), 0u)
        << volumes[0].text;
    EXPECT_EQ(dev()->n_vol, step);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    SocketClient::setOutputBound(SocketClient::kDefaultOutputBound);
  }
  std::unique_ptr<hu::test::LeavingClients> clients;
};

TEST_F(LeavingClientsTest, NothingOfALeavingClientReachesTheNext) {
  int step = 10;
  for (const Leaving& l : leavings(96)) {
    SCOPED_TRACE(l.name);
    log.clear();
    ASSERT_TRUE(l.leave());
    if (l.dropped) {
      auto got = log.find("unterminated command", "FrameworkListener");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].text.find(" of " + std::to_string(l.dropped) + " bytes dropped"), std::string::npos)
          << got[0].text;
    }
    expect_next_client_clean(step++);
  }
}

TEST_F(LeavingClientsTest, EveryWayOfLeavingAHundredTimesInARow) {
  // Each next client asks for another volume than the one before: the
  // daemon logs a volume that is asked again unchanged only in a summary.
  int next = 0;
  for (unsigned round = 0; round < 100; round++) {
    for (const Leaving& l : leavings(round)) {
      SCOPED_TRACE(std::string(l.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(l.leave());
      expect_next_client_clean(10 + next++ % 20);
      if (HasFailure()) return;
    }
  }
}

TEST_F(DaemonTest, BinderDumpShowsTheServiceFields) {
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN, {});
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  start();
  EXPECT_TRUE(run({"1 mode 4096 3 2 10", "2 mode 4097 9 0 1"}).empty());
  android::sp<android::IBinder> b = android::defaultServiceManager()->checkService(android::String16("dirana_daemon"));
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(android::String8(b->getInterfaceDescriptor()).string(), "com.brackmoor.DiranaService");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(b->dump(p[1], {}), android::NO_ERROR);
  close(p[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
  close(p[0]);
  EXPECT_EQ(text, "\nDiranaService dump\nCurrent avmode : 3\nCurrent channel : 2\nInband Ringing: 1\n");
}

// Without its board every command would be answered as taken and set
// nothing: the start fails (init starts the daemon again), with a line.
TEST_F(DaemonTest, StartFailsWithoutABoard) {
  board.dsp_bus.unplug();
  ASSERT_GE(hu_init_reserve_socket("dspd", SOCK_STREAM, 0600), 0);
  daemon = new dspd::DiranaControlDaemon("dspd");
  EXPECT_EQ(dev(), nullptr);
  EXPECT_TRUE(log.contains("krv500_d3_open failed", "DiranaService"));
  errno = 0;
  EXPECT_EQ(daemon->service()->initHw(false), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(daemon->service()->initHw(true), -1) << "nor does a reset make one";
  EXPECT_TRUE(log.contains("initHw: no board", "DiranaService"));
  EXPECT_TRUE(misc.calls().empty());
  EXPECT_TRUE(board.preamp_bus.lines().empty());
}

// The program on a root with no DSP device: it ends non-zero with a line
// saying why, and never takes a client.
TEST(DspdProgram, EndsWithoutABoard) {
  hu::test::TempRoot root;
  const std::string log = root.dir() + "/dspd.log";
  int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  // No simulated board preloaded: "/dev/i2c-0" is missing under the root.
  pid_t pid = hu::test::spawn_logged(DSPD_BIN, {}, log,
                                     {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  close(s);
  unsetenv("ANDROID_SOCKET_dspd");
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t ended = 0;
  EXPECT_TRUE(hu::test::wait_started([&] {
    ended = waitpid(pid, &status, WNOHANG);
    return ended == pid;
  })) << hu::test::file_text(log);
  if (ended != pid) {
    hu::test::stop(pid);
    return;
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string text = hu::test::file_text(log);
  EXPECT_NE(text.find("krv500_d3_open failed"), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to init dirana3 (No such device)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

// ---- starts that cannot have what they need ----

// dspd started again and again on the simulated board as init would, each
// run with its own log and socket; the registry's log kept, so what was ever
// added to it shows.
class DspdNeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = hu::test::spawn_logged(SERVICEMANAGER_BIN, {}, smlog_);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    hu::test::stop(dspd_);
    hu::test::stop(sm_);
  }
  using Outcome = hu::test::StartOutcome;
  static constexpr Outcome kServed = Outcome::kServed, kEnded = Outcome::kEnded, kNeither = Outcome::kNeither;
  // Starts it; waits until a client is answered or it ended (its status in
  // status_).
  Outcome run(const std::string& name, std::vector<std::string> env, const std::string& preload = "") {
    hu::test::stop(dspd_);
    dspd_ = -1;
    log_ = hu::path("/" + name + ".log");
    const int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    if (s < 0) return kNeither;
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    env.push_back(std::string("LD_PRELOAD=") + HUSIMDSP_AUTO_LIB + (preload.empty() ? "" : ":" + preload));
    env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    dspd_ = hu::test::spawn_logged(DSPD_BIN, {}, log_, env);
    close(s);
    unsetenv("ANDROID_SOCKET_dspd");
    Outcome o = kNeither;
    hu::test::wait_started([&] {
      if (waitpid(dspd_, &status_, WNOHANG) == dspd_) {
        dspd_ = -1;
        o = kEnded;
        return true;
      }
      const int fd = hu::test::connect_nowait("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED);
      if (fd < 0) return false;
      const std::string line = hu::test::zline("1 mode");
      const bool answered = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size() &&
                            hu::test::zero_answer(fd, 200) == "100 1 Missing argument";
      close(fd);
      if (answered) o = kServed;
      return answered;
    });
    return o;
  }
  std::string log() const { return hu::test::file_text(log_); }
  size_t added() const {
    const std::string text = hu::test::file_text(smlog_);
    size_t n = 0;
    for (size_t at = text.find("add service 'dirana_daemon'"); at != std::string::npos;
         at = text.find("add service 'dirana_daemon'", at + 1))
      n++;
    return n;
  }
  // Ended non-zero (never by a signal) with the line, publishing nothing.
  void expectFailedStart(size_t added_before, const std::string& line) {
    const std::string text = log();
    ASSERT_TRUE(WIFEXITED(status_)) << "status " << status_ << "\n" << text;
    EXPECT_NE(0, WEXITSTATUS(status_)) << text;
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
    EXPECT_EQ(added_before, added()) << "published by a start that failed";
  }

  hu::test::TempRoot root;
  std::string smlog_ = hu::path("/servicemanager.log");
  std::string log_;
  pid_t sm_ = -1;
  pid_t dspd_ = -1;
  int status_ = 0;
};

// Each thread start of its start failing in turn (EAGAIN, a shortage of
// threads): it serves (a client answered, the dump service published) or
// ends with a non-zero status and a line saying what could not start,
// having published nothing; never aborted. The walk ends at the first row
// that serves with its start unfailed.
TEST_F(DspdNeedsTest, ThreadThatCannotStartEndsTheStartOrItServes) {
  size_t before = 0;  // services published before the row's start
  const hu::test::StartWalk w = hu::test::walk_thread_starts({
      [&](int n) {
        before = added();
        return run("start" + std::to_string(n), {"HU_TEST_THREAD_FAIL_AT=" + std::to_string(n)}, THREADFAIL_LIB);
      },
      [&] { return log(); },
      [] { return android::defaultServiceManager()->checkService(android::String16("dirana_daemon")) != nullptr; },
      [&](const std::string&) { expectFailedStart(before, "(Resource temporarily unavailable)"); },
  });
  EXPECT_GE(w.ended, 2);  // the probe's and the listener's
  EXPECT_GE(w.served, 1);
}

// A board device that cannot be opened (too many open files), the DSP's or
// the pre-amplifier's: no board to serve, the start fails with a line naming
// it (init starts it again), publishing nothing. A board without a
// pre-amplifier node opens without it (MissingCardOrPreAmplifier).
TEST_F(DspdNeedsTest, ABoardDeviceThatCannotBeOpenedFailsTheStart) {
  const struct {
    const char* path;
    const char* line;
  } kCases[] = {{"/dev/i2c-0", "/dev/i2c-0: Too many open files"},
                {"/dev/i2c-1", "could not open the pre-amplifier: Too many open files"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const size_t before = added();
    const std::string fault = std::string(c.path) + ":open:" + std::to_string(EMFILE) + ":1";
    ASSERT_EQ(kEnded, run(std::string("open") + (c.path + 5), {"HU_SIM_DEV_FAULTS=" + fault})) << log();
    expectFailedStart(before, c.line);
    EXPECT_NE(std::string::npos, log().find("Unable to init dirana3 (No such device)")) << log();
  }
}

// ---- a DSP that browns out ----

// The daemon on a board of its own (the one of a test, or a healthy one to
// compare with): settings store with the given hardware version.
struct Rig {
  explicit Rig(int hw) {
    store.set_hw_version(hw);
    EXPECT_GE(hu_init_reserve_socket("dspd", SOCK_STREAM, 0600), 0);
    daemon = new dspd::DiranaControlDaemon("dspd");
    EXPECT_EQ(daemon->service()->initHw(false), 0);
    EXPECT_EQ(daemon->startListener(), 0);
    client = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    EXPECT_GE(client, 0);
  }
  ~Rig() {
    close(client);
    delete daemon;  // null when a test deleted it
  }
  // Each line numbered; true when all were taken without a reply.
  bool run(const std::vector<std::string>& lines) {
    std::vector<std::string> numbered;
    for (const auto& l : lines) numbered.push_back(std::to_string(++seq) + " " + l);
    const std::vector<std::string> replies = run_lines(client, numbered);
    for (const auto& r : replies) ADD_FAILURE() << "reply: " << r;
    return replies.empty();
  }
  hu::sim::Board board;
  hu::sim::SettingsStore store;
  hu::sim::QuickRadio qradio;
  hu::sim::BoardCard card{0};
  hu::sim::MiscCtrl misc;
  dspd::DiranaControlDaemon* daemon = nullptr;
  int client = -1;
  int seq = 0;
};

// A car's set-up (route, mixing, preset, effect, a band, subwoofer, chime,
// mute ramps), then a batch of settings in two halves.
const std::vector<std::string> kSetUp = {
    "mode 4099 3",       "mode 4096 1 1 20",  "setting 12293 2",      "setting 12297 1 1",   "mode 4097 5 10 1",
    "setting 12294 3 1000 1 20 0", "mode 4105 1 10 1", "setting 12304 4", "mode 4103 34 50 100",
};
const std::vector<std::string> kFirstHalf = {"volume 8192 10 26", "setting 12288 -4", "setting 12289 3",
                                             "setting 12291 -5"};
const std::vector<std::string> kSecondHalf = {"setting 12290 6",           "setting 12292 4",
                                              "setting 12295 439 969 166", "setting 12296 5 6 7 8 0 0",
                                              "volume 8192 9 14",          "mode 4096 2 2 22",
                                              "volume 8192 10 24"};

bool upload_command(const std::vector<hu::sim::I2cMessage>& m) {
  return !m.empty() && m[0].data.size() >= 3 && m[0].data[0] == 0xF4 && m[0].data[1] == 0x00 && m[0].data[2] == 0x93;
}

// The chip browns out at a volume, a tone or a coefficient upload, before,
// during or after a batch of settings; once it answers again, dspd writes
// what its clients asked for, and within a bound the chip holds what a
// healthy board given the same commands holds.
TEST(DspBrownOut, TheChipHoldsWhatAHealthyBoardHoldsOnceItAnswersAgain) {
  // How long after the chip answers again its state may still differ: the
  // probe's second and the writing of the whole state, with room.
  constexpr int64_t kBoundMs = 4000;
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  enum Where { kBeforeBatch, kInBatch, kAfterBatch };
  struct Row {
    const char* name;
    int hw;              // 0xC3: second pre-amplifier; 0x80: none, the DSP takes the volumes
    Where where;
    size_t at;           // the line of the second half before which it is set off (in the batch)
    int refused;         // 0: a fresh start between two transfers, none refused
    bool mid_upload;     // strikes at the copy command of a coefficient upload
  } rows[] = {
      {"healthy", 0xC3, kAfterBatch, 0, -1, false},
      {"before the batch, refusing its first writes", 0xC3, kBeforeBatch, 0, 8, false},
      {"in the batch, at a tone", 0xC3, kInBatch, 0, 8, false},
      {"in the batch, in a coefficient upload", 0xC3, kInBatch, 2, 3, true},
      {"in the batch, at a volume the DSP takes", 0x80, kInBatch, 6, 8, false},
      {"in the batch, at a route change", 0xC3, kInBatch, 5, 8, false},
      {"after the batch, refusing the probes", 0xC3, kAfterBatch, 0, 4, false},
      {"after the batch, a fresh start refusing nothing", 0xC3, kAfterBatch, 0, 0, false},
  };
  std::map<int, hu::sim::Board::State> healthy;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!healthy.count(row.hw)) {
      Rig rig(row.hw);
      ASSERT_TRUE(rig.run(kSetUp) && rig.run(kFirstHalf) && rig.run(kSecondHalf));
      healthy[row.hw] = rig.board.state();
    }
    log.clear();
    Rig rig(row.hw);
    ASSERT_TRUE(rig.run(kSetUp));
    auto strike = [&] {
      if (row.refused < 0) return;
      std::function<bool(const std::vector<hu::sim::I2cMessage>&)> match;
      if (row.mid_upload) match = upload_command;
      if (row.refused == 0 && !match) rig.board.brown_out(0);
      else rig.board.brown_out(row.refused, match);
    };
    if (row.where == kBeforeBatch) strike();
    ASSERT_TRUE(rig.run(kFirstHalf));
    for (size_t i = 0; i < kSecondHalf.size(); i++) {
      if (row.where == kInBatch && i == row.at) strike();
      ASSERT_TRUE(rig.run({kSecondHalf[i]}));
    }
    if (row.where == kAfterBatch) strike();
    // The clock moves only once every thread waits (the probe, a pause).
    int64_t answered = -1;
    bool same = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (answered < 0 && rig.board.dsp_bus.failing() == 0) answered = hu_clock_monotonic_ns();
      if (answered >= 0 && rig.daemon->service()->stateOnChip() && rig.board.state() == healthy[row.hw]) {
        same = true;
        break;
      }
      if (answered >= 0 && hu_clock_monotonic_ns() - answered > kBoundMs * 1000000) break;
      if (hu_clock_wait_sleepers(1, 20) == 0) hu_clock_advance_ns(10 * 1000000LL);
    }
    ASSERT_GE(answered, 0) << "the chip never answered again";
    size_t refused = 0;
    for (const auto& t : rig.board.dsp_bus.transcript()) refused += t.error == EREMOTEIO;
    EXPECT_EQ(refused, (size_t)std::max(row.refused, 0)) << "transfers the chip refused";
    EXPECT_TRUE(same) << "after " << (hu_clock_monotonic_ns() - answered) / 1000000 << " ms:\n"
                      << ::testing::PrintToString(hu::sim::differences(rig.board.state(), healthy[row.hw]));
    const auto lines = log.find("writing the whole state again", "DiranaService");
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    using V = std::vector<std::string>;
    if (row.refused > 0) {
      EXPECT_EQ(texts, V{"The chips did not answer (" + std::to_string(row.refused) +
                         " transfers refused): writing the whole state again"})
          << "once per episode";
      EXPECT_EQ(log.find("A chip refused a transfer", "DiranaService").size(), 1u);
    } else if (row.refused == 0) {
      EXPECT_EQ(texts, V{"DSP started afresh: writing the whole state again"});
    } else {
      EXPECT_EQ(texts, V{});
    }
    if (HasFailure()) return;
  }
}

// A pre-amplifier that takes no writes while the DSP answers: each probe
// tries the whole state again, but stops at the first refused write, so the
// seconds of the stall cost the DSP fewer writes than the one whole state
// written once the pre-amplifier takes writes again.
TEST(DspBrownOut, AStalledPreAmplifierCostsTheDspNoWholeStateEachSecond) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  Rig rig(0xC3);
  ASSERT_TRUE(rig.run(kSetUp) && rig.run(kFirstHalf) && rig.run(kSecondHalf));
  // Virtual time passes until `done` or `ms` (the clock moves only once
  // every thread waits: the probe, a pause).
  auto pass = [](int64_t ms, const std::function<bool()>& done) {
    const int64_t from = hu_clock_monotonic_ns();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && !done() && hu_clock_monotonic_ns() - from < ms * 1000000)
      if (hu_clock_wait_sleepers(1, 20) == 0) hu_clock_advance_ns(10 * 1000000LL);
    return hu_clock_monotonic_ns() - from;
  };
  rig.board.preamp_bus.fail_next(ETIMEDOUT, 100000);
  ASSERT_TRUE(rig.run({"volume 8192 10 25"}));
  EXPECT_FALSE(rig.daemon->service()->stateOnChip());
  const size_t before = chip_lines(rig.board.dsp_bus).size();
  const size_t tried = rig.board.preamp_bus.transcript().size();
  ASSERT_GE(pass(6500, [] { return false; }), 6500 * 1000000LL);  // six probes, or three whole states
  const size_t stalled = chip_lines(rig.board.dsp_bus).size() - before;
  EXPECT_GE(rig.board.preamp_bus.transcript().size() - tried, 3u) << "a probe that did not try";
  EXPECT_FALSE(rig.daemon->service()->stateOnChip());
  rig.board.preamp_bus.fail_next(ETIMEDOUT, 0);
  const size_t answered = chip_lines(rig.board.dsp_bus).size();
  pass(4000, [&] { return rig.daemon->service()->stateOnChip(); });
  ASSERT_TRUE(rig.daemon->service()->stateOnChip());
  const size_t whole = chip_lines(rig.board.dsp_bus).size() - answered;
  EXPECT_LT(stalled, whole) << "the whole state written to the DSP at each probe of the stall";
}

// ---- settings asked again ----

// Writes the chip and the pre-amplifier saw, the daemon's probe left out.
size_t board_writes(const Rig& rig) { return chip_lines(rig.board.dsp_bus).size() + rig.board.preamp_bus.lines().size(); }

// A client that applies, again and again, what the chip already holds sends
// nothing to it; a setting that something written since touched (a preset
// over a band, a phone volume over the main volume words, a chime, the
// first route) is written again. Either way the chip ends holding what a
// board given each setting once, in the order last asked, holds.
TEST(DspUnchanged, SettingsAskedAgainSendNothingUnlessSomethingTouchedThem) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  using V = std::vector<std::string>;
  const V route = {"mode 4099 3", "mode 4096 1 1 20"};
  auto cat = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const V held = {"volume 8192 10 22", "setting 12288 3", "setting 12290 -2", "setting 12291 4"};
  struct Row {
    const char* name;
    V lines;      // first
    V again;      // then these, whose writes are counted
    bool sends;   // whether they write anything
    V reference;  // each setting once, in the order last asked
  } rows[] = {
      {"volume, bass, treble and balance, interleaved", cat(route, held), cat(cat(held, held), held), false,
       cat(route, held)},
      {"main and navigation volumes", cat(route, {"volume 8192 10 22", "volume 8192 9 12"}),
       {"volume 8192 9 12", "volume 8192 10 22", "volume 8192 9 12"}, false,
       cat(route, {"volume 8192 10 22", "volume 8192 9 12"})},
      {"a tone after an equaliser preset", cat(route, {"setting 12288 3", "setting 12293 2"}), {"setting 12288 3"},
       true, cat(route, {"setting 12293 2", "setting 12288 3"})},
      {"the main volume after a phone volume", cat(route, {"volume 8192 10 22", "volume 8192 17 10"}),
       {"volume 8192 10 22"}, true, cat(route, {"volume 8192 17 10", "volume 8192 10 22"})},
      {"the balance after the rear speakers", cat(route, {"setting 12291 4", "mode 4104 0"}), {"setting 12291 4"},
       true, cat(route, {"mode 4104 0", "setting 12291 4"})},
      {"a tone after a chime", cat(route, {"setting 12290 -2", "diranac beep"}), {"setting 12290 -2"}, true,
       cat(route, {"diranac beep", "setting 12290 -2"})},
      {"a volume asked before the first route", {"mode 4099 3", "volume 8192 10 22", "mode 4096 1 1 20"},
       {"volume 8192 10 22"}, true, cat(route, {"volume 8192 10 22"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hu::sim::Board::State want;
    {
      Rig ref(0xC3);
      ASSERT_TRUE(ref.run(row.reference));
      want = ref.board.state();
    }
    log.clear();
    Rig rig(0xC3);
    ASSERT_TRUE(rig.run(row.lines));
    const size_t before = board_writes(rig);
    ASSERT_TRUE(rig.run(row.again));
    if (row.sends)
      EXPECT_GT(board_writes(rig), before) << "nothing written";
    else
      EXPECT_EQ(board_writes(rig), before) << "written though the chip held it";
    EXPECT_TRUE(rig.daemon->service()->stateOnChip());
    EXPECT_TRUE(rig.board.state() == want) << ::testing::PrintToString(hu::sim::differences(rig.board.state(), want));
    if (!row.sends) {
      // Nothing dumped, and the volume's line once.
      EXPECT_TRUE(log.find(" : W : ", "LIBDSPCHIP").empty());
      EXPECT_EQ(1u, log.find("setVolume stream=10,", "DiranaService").size());
    }
  }
}

// A command whose transfers the chips did not take (no acknowledge, a bus
// that times out, a transfer cut short, a control request refused) leaves
// its value unknown: once the bus works again the same command is written
// whole; left unasked, a value the chips refused is written by the probe
// within its bound. Either way the chips hold what a healthy board given
// the command holds, and the command asked once more sends nothing.
TEST(DspUnchanged, ACommandLostOnTheChipsIsWrittenWhenAskedAgain) {
  // The probe's second and the writing of the whole state, with room.
  constexpr int64_t kBoundMs = 4000;
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  using V = std::vector<std::string>;
  const V route = {"mode 4099 3", "mode 4096 1 1 20"};
  auto cat = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  enum Fault { kNoAck, kTimeOut, kCutShort, kRefusedRequest };
  enum Bus { kDsp = 1, kPreamp = 2, kBoth = 3, kControl = 4 };
  struct Row {
    const char* name;
    int hw;            // 0xC3: the pre-amplifiers take the volumes; 0x80: the DSP does
    int bus;           // which bus stalls
    Fault fault;
    V before;          // asked while healthy
    std::string line;  // asked during the stall
  } rows[] = {
      {"main volume on the pre-amplifier, no bus acknowledging", 0xC3, kBoth, kNoAck, {"volume 8192 10 22"},
       "volume 8192 10 25"},
      {"main volume on the pre-amplifier, its bus timing out", 0xC3, kPreamp, kTimeOut, {"volume 8192 10 22"},
       "volume 8192 10 25"},
      {"main volume on the pre-amplifier, cut short", 0xC3, kPreamp, kCutShort, {"volume 8192 10 22"},
       "volume 8192 10 25"},
      {"phone volume on the pre-amplifier, timing out", 0xC3, kPreamp, kTimeOut, {"volume 8192 17 10"},
       "volume 8192 17 14"},
      {"chime level on the pre-amplifier, no acknowledge", 0xC3, kPreamp, kNoAck, {"setting 12304 2"},
       "setting 12304 5"},
      {"main volume on the DSP, its bus timing out", 0x80, kDsp, kTimeOut, {"volume 8192 10 22"},
       "volume 8192 10 25"},
      {"a tone, no DSP acknowledging", 0xC3, kDsp, kNoAck, {"setting 12288 3"}, "setting 12288 5"},
      {"an audio control line the board's control device refuses", 0xC3, kControl, kRefusedRequest,
       {"mode 4102 2 0"}, "mode 4102 2 1"},
  };
  // The audio control line 2 as the board's control device took it last.
  auto line_taken = [](const hu::sim::MiscCtrl& misc) {
    int64_t value = -1;
    for (const auto& c : misc.calls())
      if (c.request == 0x4010745A + 2 && c.result >= 0) value = c.value();
    return value;
  };
  for (const Row& row : rows) {
    hu::sim::Board::State want;
    int64_t want_line = -1;
    {
      Rig ref(row.hw);
      ASSERT_TRUE(ref.run(cat(cat(route, row.before), {row.line})));
      want = ref.board.state();
      want_line = line_taken(ref.misc);
    }
    // Asked again once the stall ended, or left to the probe (which only
    // looks at the chips, not at the control device; the DSP's refusals it
    // writes again are the brown-out test's).
    for (bool asked : {true, false}) {
      if (!asked && !(row.bus & kPreamp)) continue;
      SCOPED_TRACE(std::string(row.name) + (asked ? ", asked again" : ", left to the probe"));
      Rig rig(row.hw);
      ASSERT_TRUE(rig.run(cat(route, row.before)));
      auto stall = [&](int count) {
        const int err = row.fault == kTimeOut ? ETIMEDOUT : row.fault == kNoAck ? EREMOTEIO : EIO;
        for (hu::sim::I2cAdapter* bus : {&rig.board.dsp_bus, &rig.board.preamp_bus}) {
          if (!(row.bus & (bus == &rig.board.dsp_bus ? kDsp : kPreamp))) continue;
          if (row.fault == kCutShort) bus->short_next(count);
          else bus->fail_next(err, count);
        }
        if (row.bus & kControl) rig.misc.fail_next(err, count);
      };
      stall(100000);
      // Taken as the protocol takes every command: no reply.
      ASSERT_TRUE(rig.run({row.line}));
      stall(0);
      if (asked) {
        ASSERT_TRUE(rig.run({row.line}));
      } else {
        // The clock moves only once every thread waits (the probe, a pause).
        const int64_t ended = hu_clock_monotonic_ns();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until &&
               !(rig.daemon->service()->stateOnChip() && rig.board.state() == want) &&
               hu_clock_monotonic_ns() - ended <= kBoundMs * 1000000)
          if (hu_clock_wait_sleepers(1, 20) == 0) hu_clock_advance_ns(10 * 1000000LL);
      }
      EXPECT_TRUE(rig.daemon->service()->stateOnChip());
      EXPECT_TRUE(rig.board.state() == want) << ::testing::PrintToString(hu::sim::differences(rig.board.state(), want));
      EXPECT_EQ(line_taken(rig.misc), want_line) << "the control line's value";
      // Taken now: asked again, nothing.
      const size_t after = board_writes(rig) + rig.misc.calls().size();
      ASSERT_TRUE(rig.run({row.line}));
      EXPECT_EQ(board_writes(rig) + rig.misc.calls().size(), after) << "written though the chips hold it";
      if (HasFailure()) return;
    }
  }
}

// The debug setting ("dspd.debug"): off, no transfer is dumped; on (read
// again while the daemon runs), every transfer is, as the board's debug
// level 10 does.
TEST(DspUnchanged, TransfersAreDumpedOnlyWithTheDebugSetting) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  Rig rig(0xC3);
  ASSERT_TRUE(rig.run({"mode 4099 3", "mode 4096 1 1 20", "setting 12288 3"}));
  EXPECT_TRUE(log.find(" : W : ", "LIBDSPCHIP").empty());
  ASSERT_EQ(0, property_set("dspd.debug", "1"));
  ASSERT_TRUE(rig.run({"setting 12288 4"}));
  EXPECT_FALSE(log.find(" : W : ", "LIBDSPCHIP").empty());
  ASSERT_EQ(0, property_set("dspd.debug", "0"));
  log.clear();
  ASSERT_TRUE(rig.run({"setting 12288 5"}));
  EXPECT_TRUE(log.find(" : W : ", "LIBDSPCHIP").empty());
}

// ---- the service closed while a call is inside ----

// The service's close (releaseBoard, or the daemon's teardown) with a
// command inside on the listener thread, held in a transfer or in one of the
// board's pauses: the close ends the pause (the virtual clock does not move),
// waits for the command, refuses a call made meanwhile at once, writes
// nothing more to the chip and closes the board after the last call.
TEST(DspdClose, WaitsForTheCommandInsideEndsItsPauseAndRefusesCallsMeanwhile) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  hu::VirtualClock clock;
  struct Row {
    const char* name;
    const char* line;  // the command inside
    bool held;         // held in its transfer while the close waits, else in the pause after it
    bool teardown;     // the daemon deleted, else the service's close
  } rows[] = {
      {"mute held in its transfer, service closed", "volume 8193 1", true, false},
      {"mute held in its transfer, daemon deleted", "volume 8193 1", true, true},
      {"route change in a pause, service closed", "mode 4096 2 2 22", false, false},
      {"route change in a pause, daemon deleted", "mode 4096 2 2 22", false, true},
      {"preset in its effect mute, daemon deleted", "setting 12293 3", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(0xC3);
    ASSERT_TRUE(rig.run({"mode 4096 1 1 20"}));
    android::sp<dspd::DiranaService> svc = rig.daemon->service();
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    std::atomic<bool> refused_at_once{false};
    size_t at_close = 0;  // transfers when the close began
    // A call from a third thread while the close waits.
    auto third = [&] {
      std::atomic<bool> done{false};
      std::thread t([&] {
        svc->setBass(5);
        svc->setMute(1);
        done = true;
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      refused_at_once = done.load();
      t.join();
    };
    rig.board.dsp_bus.hold_next([&] {
      {
        std::lock_guard<std::mutex> lk(mu);
        inside = true;
      }
      cv.notify_all();
      if (!row.held) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!svc->closing() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      at_close = rig.board.dsp_bus.transcript().size();
      third();
    });
    const int sleepers = hu_clock_sleepers();
    send_line(rig.client, "77 " + std::string(row.line));
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; }));
    }
    // In its pause: one sleeper more than before, and settled.
    if (!row.held) {
      ASSERT_EQ(hu_clock_wait_sleepers(sleepers + 1, 20000), 0);
    }
    const int64_t now = hu_clock_monotonic_ns();
    if (!row.held) at_close = rig.board.dsp_bus.transcript().size();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      if (row.teardown) {
        delete rig.daemon;
        rig.daemon = nullptr;
      } else {
        svc->releaseBoard();
      }
      closed = true;
    });
    // Without moving the clock: the close ends the pause itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(closed.load()) << "the close waited for a pause it should have ended";
    while (!closed) {  // a failed row still ends
      if (hu_clock_wait_sleepers(1, 20) == 0) hu_clock_advance_ns(10 * 1000000LL);
    }
    closer.join();
    EXPECT_EQ(hu_clock_monotonic_ns(), now);
    if (!row.held) third();
    EXPECT_TRUE(refused_at_once.load()) << "a call made during or after the close";
    // The held transfer itself went out; nothing after it.
    EXPECT_EQ(rig.board.dsp_bus.transcript().size(), at_close + (row.held ? 1 : 0));
    EXPECT_EQ(rig.board.dsp_bus.open_count(), 0) << "the board is closed";
    EXPECT_EQ(rig.card.open_mixers(), 0);
    if (HasFailure()) return;
  }
}

// ---- the program among clients that never read ----

// A client of "dspd" that never reads: it writes lines the daemon answers
// ("Command not recognized") until the daemon shuts its connection (0).
int never_reads(intptr_t, const std::vector<int>&) {
  int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) return 10;
  std::string chunk;
  while (chunk.size() < 4000) chunk += hu::test::zline("5 x");
  for (int i = 0; i < 100000; i++) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 11;
  }
  return 12;
}

// dspd as init starts it, on the simulated board, its log in a file.
class DspdProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    ASSERT_GE(s, 0);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    dspd_ = hu::test::spawn_logged(DSPD_BIN, {}, log_,
                                   {std::string("LD_PRELOAD=") + HUSIMDSP_AUTO_LIB, "HU_SIM_DSP_LOG=" + root.dir() + "/board.log",
                                    "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0",
                                    "HU_SOCKET_STALL_MS=" + std::to_string(stall_ms_)});
    close(s);
    unsetenv("ANDROID_SOCKET_dspd");
    ASSERT_GT(dspd_, 0);
    ASSERT_TRUE(hu::test::wait_started([&] {
      fd_ = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      return fd_ >= 0;
    }));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    hu::test::stop(dspd_);
  }
  // The answer to "N mode" (a missing argument), skipping nothing else: the
  // daemon sends this client only its answers.
  bool ask(int n) {
    std::string line = hu::test::zline(std::to_string(n) + " mode");
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return false;
    const std::string want = "100 " + std::to_string(n) + " Missing argument";
    in_.fd = fd_;
    std::string m = in_.next();
    if (m == want) return true;
    if (m != "<end>" && m != "<timeout>") ADD_FAILURE() << "unexpected answer: " << m;
    return false;
  }
  std::vector<std::string> log_lines(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(hu::test::file_text(log_));
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  hu::test::TempRoot root;
  std::string log_ = root.dir() + "/dspd.log";
  // The daemon's stall time-out (SocketClient's, for a client's last answers).
  int stall_ms_ = 10000;
  pid_t dspd_ = -1;
  int fd_ = -1;
  hu::test::ZeroMessages in_{-1, {}};
};

// dspd whose stall time-out is ten minutes: for ever to a test whose waits
// give up after 30 s. A loop held by a client that never reads waits it out.
class DspdNeverReadersTest : public DspdProgramTest {
 protected:
  DspdNeverReadersTest() { stall_ms_ = 600000; }
};

// Five clients (processes) that never read their answers while they send
// more: each is dropped at its 1 MB output bound with a log line naming it,
// and meanwhile another client's requests are answered at once. (Far less
// than a minute of such clients passes the bound: once past it, nothing
// more of theirs is kept.)
TEST_F(DspdNeverReadersTest, ClientsThatNeverReadHoldUpNoOther) {
  ASSERT_TRUE(ask(1));
  std::vector<pid_t> slow;
  for (int i = 0; i < 5; i++) slow.push_back(g_forks.start(never_reads));
  auto worst = std::chrono::steady_clock::duration::zero();
  int asked = 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_lines("dropped: it does not read").size() < 5 && std::chrono::steady_clock::now() < give_up) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask(++asked));
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
  }
  for (pid_t pid : slow) {
    EXPECT_EQ(g_forks.wait(pid), 0) << "pid " << pid;  // its connection was shut
    auto lines = log_lines("Client (pid " + std::to_string(pid) + ", uid ");
    ASSERT_EQ(lines.size(), 1u) << hu::test::file_text(log_);
    EXPECT_NE(lines[0].find("dropped: it does not read"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("its 1048576-byte bound"), std::string::npos) << lines[0];
  }
  // A request held behind a client that never reads would wait out the
  // stall time-out (ten minutes): its answer's 30 s wait fails first,
  // whatever the load. The time is for people.
  printf("%d requests beside the slow clients, the slowest answered in %lld ms\n", asked,
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
  EXPECT_TRUE(ask(++asked));
  EXPECT_TRUE(hu::test::client_running(dspd_));
}

// A second copy while the first serves, started as init would (its socket
// reserved, or, while the first still listens there, without one): it ends
// at the instance lock before it opens the board, so the board's record of
// transfers and the first's socket stay as they were.
TEST(DspdCopies, SecondCopyLeavesTheBoardAlone) {
  hu::test::TempRoot root;
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  hu::test::SecondCopy c;
  c.daemon = "dspd";
  c.start = [&](const std::string& log) {
    int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    pid_t pid = hu::test::spawn_logged(
        DSPD_BIN, {}, log,
        {std::string("LD_PRELOAD=") + HUSIMDSP_AUTO_LIB, "HU_SIM_DSP_LOG=" + hu::path("/board.log"),
         "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
    if (s >= 0) close(s);
    unsetenv("ANDROID_SOCKET_dspd");
    return pid;
  };
  c.serves = [](pid_t) {
    int fd = -1;
    if (!hu::test::wait_started([&] {
          fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
          return fd >= 0;
        }))
      return false;
    std::string line = hu::test::zline("1 mode");
    hu::test::ZeroMessages in{fd, {}};
    bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size() &&
              in.next() == "100 1 Missing argument";
    close(fd);
    return ok;
  };
  c.files = {"/board.log"};
  c.sockets = {{"dspd", ANDROID_SOCKET_NAMESPACE_RESERVED}};
  c.hold_first = true;  // its once-a-second look at the chip is a transfer
  EXPECT_EQ("", hu::test::second_copy_check(c, root.dir()));
}

// Out of descriptors with clients waiting in its backlog, dspd rests
// instead of spinning, answers the client it has, and takes new clients
// once descriptors are back.
TEST_F(DspdProgramTest, ShortOfDescriptorsRestsAndServesAgain) {
  hu::test::ShortageCheck check;
  check.pid = dspd_;
  check.connect = [] { return hu::test::connect_nowait("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED); };
  check.answered = [](int fd) {
    const std::string line = hu::test::zline("7 mode");
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size() &&
           hu::test::zero_answer(fd) == "100 7 Missing argument";
  };
  check.log = [this] { return hu::test::file_text(log_); };
  EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << check.log();
  EXPECT_TRUE(hu::test::client_running(dspd_));
}

}  // namespace
