// Start-up, notifications to "svc.micom", key injection before the sync and
// storage reports after it; the program beside a second copy of it.
#include "daemon_helpers.h"

#include <hu/failalloc.h>
#include <hu/plantedlink.h>
#include <hu/secondcopy.h>
#include <hu/storagefault.h>

using vlinksim::Frame;
using vlinksim::makeFrame;
using namespace vlinktest;

namespace {

class DaemonTest : public DaemonFixture {};

}  // namespace

TEST_F(DaemonTest, StartUpPublishesTheVersionAndJoinsTheBus) {
  startDaemon();
  ASSERT_TRUE(waitUntil([] {
    char v[PROPERTY_VALUE_MAX] = {0};
    property_get("micom.version.name", v, "");
    return std::string(v) == "ABCDE1AF123456_78";
  }));
  ASSERT_TRUE(bus.waitUntil([&] {
    for (const std::string& n : bus.joinedLocked())
      if (n == "node.micom") return true;
    return false;
  }));
  EXPECT_TRUE(logs.contains("Join to nodebus", "MicomLinkDaemon"));
  EXPECT_TRUE(logs.contains("Ready to run vehiclelinkd", "MicomLinkDaemon"));
  EXPECT_TRUE(logs.contains("Start Thread, Object: micom_dispatch_thread"));
}

// The controller's version, when the store cannot take it at once (a
// folder stands where its value goes), is written once it can.
TEST_F(DaemonTest, VersionTheStoreCannotTakeIsWrittenOnceItCan) {
  ASSERT_TRUE(hu::test::block_property("micom.version.name"));
  startDaemon();
  EXPECT_TRUE(waitUntil([&] { return logs.contains("cannot set micom.version.name to ABCDE1AF123456_78: "); }));
  hu::test::unblock_property("micom.version.name");
  EXPECT_TRUE(waitUntil([] {
    char v[PROPERTY_VALUE_MAX] = {0};
    property_get("micom.version.name", v, "");
    return std::string(v) == "ABCDE1AF123456_78";
  }));
}

// The version frame's bytes as the property's text: the name's bytes as
// characters (what is no character becomes U+FFFD, a character the field
// cuts off is left out), each number as digits, never as a byte.
TEST_F(DaemonTest, VersionTextHoldsOnlyCharacters) {
  startDaemon();
  struct Row {
    const char* what;
    std::array<uint8_t, 12> bytes;
    const char* text;
  } rows[] = {
      {"letters and numbers", {'A', 'B', 'C', 'D', 'E', 1, 10, 15, 12, 34, 56, 78}, "ABCDE1AF123456_78"},
      {"broken UTF-8 and a control byte",
       {'V', 0xE9, 0xFF, 0x01, 'Z', 1, 2, 3, 4, 5, 6, 7},
       "V\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDZ123040506_07"},
      {"a zero inside the name", {'A', 0, 'C', 'D', 'E', 0, 0, 0, 0, 0, 0, 0}, "A\xEF\xBF\xBD" "CDE000000000_00"},
      {"a two-byte character", {'M', 0xC3, 0xBC, 'X', 'Y', 9, 9, 9, 99, 99, 99, 99}, "M\xC3\xBCXY999999999_99"},
      {"a three-byte character cut by the field's end",
       {'Q', 'R', 'S', 0xE2, 0x82, 0, 0, 0, 0, 0, 0, 0},
       "QRS000000000_00"},
      {"digits past Z and numbers past 99",
       {'A', 'B', 'C', 'D', 'E', 35, 36, 200, 100, 255, 0, 200},
       "ABCDEZ36200A0P500_K0"},
  };
  for (const Row& r : rows) {
    Frame f = makeFrame(0xF9, 0x02);
    memcpy(f.data() + 2, r.bytes.data(), r.bytes.size());
    sim.send(vlinksim::withCrc(f));
    std::string got;
    EXPECT_TRUE(waitUntil([&] {
      char v[PROPERTY_VALUE_MAX] = {0};
      property_get("micom.version.name", v, "");
      got = v;
      return got == r.text;
    }))
        << r.what << ": " << got;
  }
}

// The program started a second time beside a running one: the second ends
// at the instance lock before it opens the serial line (two writers would
// interleave their frames to the controller), and the first keeps its node
// and its answers; after a kill a new one takes over at once.
TEST_F(DaemonTest, SecondProgramCopyLeavesTheLineToTheFirst) {
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  hu::test::SecondCopy c;
  c.daemon = "vehiclelinkd";
  c.start = [&](const std::string& log) {
    return hu::test::spawn_logged(VEHICLELINKD_BIN, {}, log,
                                  {std::string("LD_PRELOAD=") + VLINKSIM_AUTO_LIB,
                                   "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  };
  // Up with the controller (its version published), and a command in
  // through the node goes out to the controller as its frame.
  c.serves = [&](pid_t) {
    size_t fans = sim.count(0xF9, 0x09);
    return waitUntil(
               [] {
                 char v[PROPERTY_VALUE_MAX] = {0};
                 property_get("micom.version.name", v, "");
                 return std::string(v) == "ABCDE1AF123456_78";
               },
               hu::test::kStartMs) &&
           waitUntil([] { return vlinksim::castCommand("210-1") == 0; }, 30000) && sim.waitCount(0xF9, 0x09, fans + 1);
  };
  c.files = {"/dev/__properties__/micom.version.name"};
  c.sockets = {{MicomLinkDaemon::kNodeName, ANDROID_SOCKET_NAMESPACE_ABSTRACT}};
  EXPECT_EQ("", hu::test::second_copy_check(c, root.dir()));
}

// Another listener on its node's name: the daemon cannot listen, so it
// ends (run gives -1; the program exits 1 for init to start it again)
// without opening the line to the controller.
TEST_F(DaemonTest, NodeThatCannotListenEndsTheDaemon) {
  int taken = socket_local_server(MicomLinkDaemon::kNodeName, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(taken, 0);
  daemon = new MicomLinkDaemon();
  std::atomic<int> ran{1};
  runner = std::thread([&] { ran = daemon->run(); });
  EXPECT_TRUE(waitUntil([&] { return ran.load() != 1; })) << "still running";
  stopDaemon();
  EXPECT_EQ(-1, ran.load());
  EXPECT_TRUE(logs.contains("node node.micom cannot listen", "MicomLinkDaemon"));
  EXPECT_EQ(0u, sim.count(0xF9, 0x01));
  close(taken);
}

// A thread the daemon cannot start. It does without its line-command
// thread (those commands run on the bus thread); without any other (the
// sender to "svc.micom", the node's, the link's, the storage monitor's) it
// could not do its work: it ends (run gives -1, the program exits 1 for
// init to start it again) with a line. Walked over every thread the start
// makes; a start that comes up serves the link and the storage reports.
TEST_F(DaemonTest, ThreadThatCannotStartIsDoneWithoutOrEndsTheDaemon) {
  ASSERT_EQ(0, hu_mkdirs("/dev/block", 0755));
  ASSERT_TRUE(hu::test::write_file("/dev/block/mmcblk1", ""));
  // The start makes the threads; run (the start again, which does nothing
  // more, and the main looper) follows on a thread of the test's own.
  auto start = [&] {
    daemon = new MicomLinkDaemon();
    return daemon->start();
  };
  const long made = hu::test::walk_failing_thread_starts("the daemon's start", start, [&](long n, bool failed, int r) {
    SCOPED_TRACE("thread start " + std::to_string(n) + (failed ? " failed" : ""));
    if (r == -1) {
      EXPECT_TRUE(failed);
      EXPECT_TRUE(logs.contains("vehiclelinkd ends") || logs.contains("node node.micom cannot listen"));
      daemon->shutdown();
      delete daemon;
      daemon = nullptr;
    } else {
      EXPECT_EQ(1, r) << "neither up nor ended";
      if (r == 1) {
        runner = std::thread([&] { daemon->run(); });
        EXPECT_TRUE(waitUntil([&] { return daemon->micomThread()->device()->loopActive(); }));
        sync();
        EXPECT_TRUE(waitText("{\"mask\":\"32768\", \"status\":\"1\"}"));
      }
    }
    stopDaemon();
    notify.clear();
    logs.clear();
  });
  EXPECT_GE(made, 4);
}

// Without its line to the controller the daemon has nothing to serve: it
// ends at once (run gives -1) with a line, its node never listening, rather
// than run with every write failing.
TEST_F(DaemonTest, LineThatCannotBeOpenedEndsTheDaemon) {
  unlink(hu::path("/dev/ttyQVR4").c_str());
  daemon = new MicomLinkDaemon();
  std::atomic<int> ran{1};
  runner = std::thread([&] { ran = daemon->run(); });
  EXPECT_TRUE(waitUntil([&] { return ran.load() != 1; })) << "still running";
  EXPECT_TRUE(bus.joined().empty());
  EXPECT_NE(0, vlinksim::castCommand("210-1"));  // nobody listens on node.micom
  stopDaemon();
  EXPECT_EQ(-1, ran.load());
  EXPECT_TRUE(logs.contains("Micom TTY Open Fail: /dev/ttyQVR4"));
  EXPECT_TRUE(logs.contains("Micom TTY not open: vehiclelinkd ends"));
}

TEST_F(DaemonTest, PendingUpdateCheckKeepsTheDaemonIdle) {
  std::string check = hu::path("/cache/recovery/update_check");
  hu_mkdirs("/cache/recovery", 0755);
  std::ofstream(check) << "1";
  daemon = new MicomLinkDaemon();
  runner = std::thread([this] { daemon->run(); });
  settle(200);
  EXPECT_TRUE(bus.joined().empty());
  EXPECT_EQ(0u, sim.count(0xF9, 0x01));
  EXPECT_NE(0, vlinksim::castCommand("210-1"));  // nobody listens on node.micom
}

// The updater's folder is not the daemon's: a link there at the update
// check's name is not taken for a pending check (nor read through), so the
// daemon starts.
TEST_F(DaemonTest, ALinkAtTheUpdateChecksNameIsNotTakenForOne) {
  using hu::test::Plant;
  const std::string check = hu::path("/cache/recovery/update_check");
  hu_mkdirs("/cache/recovery", 0777);
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::Secret secret("check", "1");
    ASSERT_TRUE(secret.ok());
    ASSERT_TRUE(hu::test::plant(p, secret, check));
    startDaemon();
    EXPECT_TRUE(waitUntil([&] { return !bus.joined().empty(); }));
    stopDaemon();
    EXPECT_EQ("", secret.changed());
  }
}

TEST_F(DaemonTest, FramesBecomeExactJsonOverOneConnection) {
  startDaemon();
  sync();
  struct Row {
    Frame frame;
    uint8_t ackGroup, ackId;
    const char* json;
  } rows[] = {
      // Direction 0 before any valid one: 1.
      {makeFrame(0xFA, 0x01), 0xFA, 0x00,
       "{\"mask\":\"1\",\"BDIRECTION\":\"1\",\"BFAN_SPEED\":\"0\",\"SELF_DIAG\":\"0\",\"D_TEMP\":\"0.0\","
       "\"P_TEMP\":\"0.0\",\"DIAG_MODE\":\"0\",\"AIRCON\":\"0\",\"AUTOMODE\":\"0\",\"AIRMODE\":\"0\","
       "\"SYNC\":\"0\",\"OFF\":\"0\",\"DEFROSTER\":\"0\",\"ADS\":\"0\",\"AUTODEFOG\":\"0\","
       "\"DUALMODE\":\"0\",\"IONCLEAN\":\"0\",\"TEMPMODE\":\"0\",\"TEMPUNIT\":\"0\","
       "\"REAR_D_TEMP\":\"0.0\",\"REAR_BFAN_SPEED\":\"0\",\"REAR_OFF\":\"0\",\"UPDATE\":\"1\"}"},
      // Temperature mode 2, half degrees from 14: byte 3 = 20 gives 24.0.
      {makeFrame(0xFA, 0x23, {0, 20, 30, 0, 0, 0x6C, 0x12, 0xE4, 0x64, 0x34, 10, 0}), 0xFA, 0x00,
       "{\"mask\":\"1\",\"BDIRECTION\":\"2\",\"BFAN_SPEED\":\"2\",\"SELF_DIAG\":\"0\",\"D_TEMP\":\"24.0\","
       "\"P_TEMP\":\"29.0\",\"DIAG_MODE\":\"1\",\"AIRCON\":\"2\",\"AUTOMODE\":\"3\",\"AIRMODE\":\"0\","
       "\"SYNC\":\"1\",\"OFF\":\"2\",\"DEFROSTER\":\"3\",\"ADS\":\"2\",\"AUTODEFOG\":\"1\","
       "\"DUALMODE\":\"0\",\"IONCLEAN\":\"1\",\"TEMPMODE\":\"2\",\"TEMPUNIT\":\"1\","
       "\"REAR_D_TEMP\":\"19.0\",\"REAR_BFAN_SPEED\":\"2\",\"REAR_OFF\":\"1\",\"UPDATE\":\"1\"}"},
      // Other mode, unit byte 1: tenths from 15, byte 3 = 215 gives 36.5; direction 11 keeps 2.
      {makeFrame(0xFA, 0xB1, {0, 215, 5, 0, 0, 0, 0, 0, 0, 1, 0, 0}), 0xFA, 0x00,
       "{\"mask\":\"1\",\"BDIRECTION\":\"2\",\"BFAN_SPEED\":\"0\",\"SELF_DIAG\":\"0\",\"D_TEMP\":\"36.5\","
       "\"P_TEMP\":\"15.5\",\"DIAG_MODE\":\"0\",\"AIRCON\":\"0\",\"AUTOMODE\":\"0\",\"AIRMODE\":\"0\","
       "\"SYNC\":\"0\",\"OFF\":\"0\",\"DEFROSTER\":\"0\",\"ADS\":\"0\",\"AUTODEFOG\":\"0\","
       "\"DUALMODE\":\"0\",\"IONCLEAN\":\"0\",\"TEMPMODE\":\"0\",\"TEMPUNIT\":\"1\","
       "\"REAR_D_TEMP\":\"0.0\",\"REAR_BFAN_SPEED\":\"0\",\"REAR_OFF\":\"0\",\"UPDATE\":\"1\"}"},
      // Mode 2, unit 2: whole degrees from 56.
      {makeFrame(0xFA, 0x05, {0, 0, 0, 16, 20, 0, 0, 0, 0x28, 0, 0, 0}), 0xFA, 0x00,
       "{\"mask\":\"1\",\"BDIRECTION\":\"2\",\"BFAN_SPEED\":\"4\",\"SELF_DIAG\":\"0\",\"D_TEMP\":\"72.0\","
       "\"P_TEMP\":\"76.0\",\"DIAG_MODE\":\"0\",\"AIRCON\":\"0\",\"AUTOMODE\":\"0\",\"AIRMODE\":\"0\","
       "\"SYNC\":\"0\",\"OFF\":\"0\",\"DEFROSTER\":\"0\",\"ADS\":\"0\",\"AUTODEFOG\":\"0\","
       "\"DUALMODE\":\"0\",\"IONCLEAN\":\"0\",\"TEMPMODE\":\"2\",\"TEMPUNIT\":\"2\","
       "\"REAR_D_TEMP\":\"56.0\",\"REAR_BFAN_SPEED\":\"-1\",\"REAR_OFF\":\"0\",\"UPDATE\":\"1\"}"},
      {makeFrame(0xF9, 0x03, {1}), 0xF9, 0x03, "{\"mask\":\"4\",\"CLIMATE_SHOW_OSD\":\"1\"}"},
      {makeFrame(0xF9, 0x06, {1, 0, 0x12, 0x34, 0x56, 1}), 0xF9, 0x06,
       "{\"mask\":\"64\",\"WHKEY_VOLUP\":\"1\",\"WHKEY_VOLDOWN\":\"0\",\"WHKEY_HFON\":\"1\","
       "\"WHKEY_HFOFF\":\"2\",\"WHKEY_MODE\":\"3\",\"WHKEY_MUTE\":\"4\",\"WHKEY_SEEKUP\":\"5\","
       "\"WHKEY_SEEKDOWN\":\"6\",\"WHKEY_VOICEREG\":\"1\"}"},
      {makeFrame(0xF9, 0x07, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0xF9, 0x07,
       "{\"mask\":\"128\",\"HWKEY_RADIO\":\"1\",\"HWKEY_MEDIA\":\"2\",\"HWKEY_PHONE\":\"3\","
       "\"HWKEY_SEEK\":\"4\",\"HWKEY_TRACK\":\"5\",\"HWKEY_MAP\":\"6\",\"HWKEY_INFO\":\"7\","
       "\"HWKEY_SETUP\":\"8\",\"HWKEY_CUSTOM\":\"9\",\"HWKEY_NAV\":\"10\"}"},
      {makeFrame(0xF9, 0x08, {0, 2}), 0xF9, 0x08,
       "{\"mask\":\"256\",\"HWKEY_POWER\":\"0\",\"HWKEY_KNOBRIGHT\":\"2\",\"HWKEY_KNOBLEFT\":\"0\","
       "\"HWKEY_ENTER\":\"0\",\"HWKEY_TUNEUP\":\"0\",\"HWKEY_TUNEDOWN\":\"0\"}"},
      {makeFrame(0xF8, 0x01, {23, 7, 0x31, 0x2A, 0x44, 0x10}), 0xF8, 0x01,
       "{\"mask\":\"512\",\"AVM_VIEW\":\"0\",\"AVM_DISP_MSG\":\"7\",\"AVM_H_DIR_OPTION\":\"1\","
       "\"AVM_BACKWARN_OPTION\":\"1\",\"AVM_BTN_SHOW\":\"1\",\"AVM_REARVIEW_OPTION\":\"2\","
       "\"AVM_FRONTVIEW_OPTION\":\"10\",\"DRIVER_DOOR_OPEN\":\"1\",\"ASSIST_DOOR_OPEN\":\"0\","
       "\"TRUNK_OPEN\":\"1\",\"MIRROR_STATUS\":\"1\"}"},
      {makeFrame(0xF6, 0x01, {3, 1}), 0xF6, 0x01, "{\"mask\":\"4096\",\"RVM_VIEW\":\"3\",\"RVM_TYPE\":\"1\"}"},
      {makeFrame(0xF9, 0xB2, {1, 44}), 0xF9, 0xB2, "{\"mask\":\"16384\",\"CPU_TEMP\":\"300\"}"},
      {makeFrame(0xF9, 0xB3, {0x12, 0x34}), 0xF9, 0xB3, "{\"mask\":\"65536\",\"IRDA_DATA\":\"4660\"}"},
  };
  for (const Row& r : rows) {
    sendAndAck(r.frame, r.ackGroup, r.ackId);
    EXPECT_TRUE(waitText(r.json)) << r.json;
  }
  // The first climate entry told the UI that climate is supported, and kept it.
  EXPECT_EQ(1u, textsWith("{\"mask\":\"32\",\"CLIMATE_SUPPORT\":\"1\"}").size());
  char v[PROPERTY_VALUE_MAX];
  property_get("persist.sys.support.climate", v, "");
  EXPECT_STREQ("1", v);
  // The last rear-view status answers command 211.
  ASSERT_EQ(0, vlinksim::castCommand("211"));
  EXPECT_TRUE(waitText("{\"mask\":\"4096\",\"RVM_VIEW\":\"3\",\"RVM_TYPE\":\"1\"}", 2));
  // Every text, sync report included, went over the one kept connection.
  for (const vlinksim::NodeMessage& m : notify.received()) {
    EXPECT_EQ(12, m.type);
    EXPECT_EQ(1, m.connection);
  }
}

TEST_F(DaemonTest, DriveModeIsReportedOnlyWhenItChanges) {
  startDaemon();
  sync();
  // One slot holds the latest entry: wait for each text before the next change.
  for (uint8_t mode : {0, 1, 1, 2}) {
    Frame f = makeFrame(0xF9, 0x04);
    f[12] = mode;
    sendAndAck(vlinksim::withCrc(f), 0xF9, 0x04);
    if (mode == 1) {
      ASSERT_TRUE(waitText("{\"mask\":\"8192\",\"DRIVE_MODE\":\"1\"}"));
    }
  }
  ASSERT_TRUE(waitText("{\"mask\":\"8192\",\"DRIVE_MODE\":\"2\"}"));
  settle(50);
  auto modes = textsWith(maskKey(8192));
  ASSERT_EQ(2u, modes.size());
  EXPECT_EQ("{\"mask\":\"8192\",\"DRIVE_MODE\":\"1\"}", modes[0]);
}

// A car's periodic status: temperature and climate frames that do not
// change, alternating. Each kind's dispatch and push-back line is written
// once and the rest counted, for the summary; a frame that changes is
// written again, and with "vehiclelinkd.debug" set every frame is.
TEST_F(DaemonTest, UnchangedStatusFramesFoldWhileKindsAlternate) {
  startDaemon();
  sync();
  const Frame temp = vlinksim::withCrc(makeFrame(0xF9, 0xB2, {0x01, 0x2C}));
  const Frame climate = vlinksim::withCrc(
      makeFrame(0xFA, 0x23, {0x00, 0x2C, 0x2C, 0x00, 0x00, 0x6C, 0x12, 0xE4, 0x64, 0x34, 0x03, 0x00}));
  auto count = [&](const char* text, const char* tag) { return logs.find(text, tag).size(); };
  const size_t pushes = count("Micom Buffer pushback ...", "MicomBuffer");
  for (int i = 0; i < 100; i++) {
    sendAndAck(temp, 0xF9, 0xB2);
    sendAndAck(climate, 0xFA, 0x00);
  }
  EXPECT_EQ(1u, count("Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK", "MicomThread"));
  EXPECT_EQ(1u, count("SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE", "MicomThread"));
  EXPECT_EQ(pushes + 2, count("Micom Buffer pushback ...", "MicomBuffer"));
  // A warmer controller: its line again, the climate still folds.
  Frame warmer = makeFrame(0xF9, 0xB2, {0x01, 0x2D});
  sendAndAck(vlinksim::withCrc(warmer), 0xF9, 0xB2);
  sendAndAck(climate, 0xFA, 0x00);
  EXPECT_EQ(2u, count("Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK", "MicomThread"));
  EXPECT_EQ(1u, count("SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE", "MicomThread"));
  // The repeats, summed up (a minute after the first of them, or here at
  // once): 99 and 100 frames, and the push-backs of 100 of each (the last
  // one's follows its acknowledgement).
  hu::RepeatSummary& lines = daemon->buffer()->frameLines();
  ASSERT_TRUE(waitUntil([&] { return lines.counted() >= 99 + 100 + 100 + 100; }));
  lines.flush();
  auto sums = logs.find("more frames of kind", "MicomThread");
  ASSERT_EQ(1u, sums.size());
  EXPECT_NE(std::string::npos, sums[0].text.find("99 more frames of kind F9 B2 unchanged")) << sums[0].text;
  EXPECT_NE(std::string::npos, sums[0].text.find("100 more frames of kind FA unchanged")) << sums[0].text;
  EXPECT_NE(std::string::npos, sums[0].text.find("of kind mask 16384 unchanged")) << sums[0].text;
  // The debug setting: every frame's line.
  const size_t climateLines = count("SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE", "MicomThread");
  ASSERT_EQ(0, property_set("vehiclelinkd.debug", "1"));
  for (int i = 0; i < 3; i++) sendAndAck(climate, 0xFA, 0x00);
  EXPECT_EQ(climateLines + 3, count("SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE", "MicomThread"));
}

TEST_F(DaemonTest, BrokenConnectionIsOpenedAgainForTheNextText) {
  startDaemon();
  sync();
  notify.dropConnections();
  settle(20);
  // The first send after the drop may be lost; a later one arrives on a new connection.
  ASSERT_TRUE(waitUntil([&] {
    sendAndAck(makeFrame(0xF9, 0xB2, {0, 1}), 0xF9, 0xB2);
    return waitText("\"CPU_TEMP\":\"1\"", 1, 100);
  }));
  EXPECT_GE(notify.connections(), 2);
}

TEST_F(DaemonTest, KeysAreInjectedUntilTheSync) {
  startDaemon();
  sendAndAck(makeFrame(0xF9, 0x08, {0, 2}), 0xF9, 0x08);
  ASSERT_TRUE(keys.waitKeys(1));
  sendAndAck(makeFrame(0xF9, 0x06, {0, 2}), 0xF9, 0x06);
  ASSERT_TRUE(keys.waitKeys(3));
  sendAndAck(makeFrame(0xF9, 0x08, {5}), 0xF9, 0x08);
  ASSERT_TRUE(keys.waitKeys(4));
  std::vector<std::pair<int, int>> want = {{0x20, 2}, {0x21, 1}, {0x21, 1}, {0x10, 5}};
  EXPECT_EQ(want, keys.keys());

  // A failing key device loses the key and is opened again next time.
  keys.failNext(1);
  sendAndAck(makeFrame(0xF9, 0x08, {0, 0, 1}), 0xF9, 0x08);
  ASSERT_TRUE(waitUntil([&] { return logs.contains("External input keyboard device ioctl error"); }));
  sendAndAck(makeFrame(0xF9, 0x08, {0, 0, 3}), 0xF9, 0x08);
  ASSERT_TRUE(keys.waitKeys(5));
  EXPECT_EQ(std::make_pair(0x21, 3), keys.keys().back());
  EXPECT_EQ(2, keys.opens());
  EXPECT_TRUE(notify.received().empty());  // no JSON before the sync

  sync();
  sendAndAck(makeFrame(0xF9, 0x08, {0, 2}), 0xF9, 0x08);
  EXPECT_TRUE(waitText("\"HWKEY_KNOBRIGHT\":\"2\""));
  EXPECT_EQ(5u, keys.keys().size());
}

TEST_F(DaemonTest, SyncResendsStoredClimateButNoKeys) {
  startDaemon();
  sendAndAck(makeFrame(0xFA, 0x23, {0, 20}), 0xFA, 0x00);
  sendAndAck(makeFrame(0xF9, 0x07, {1}), 0xF9, 0x07);
  sendAndAck(makeFrame(0xF9, 0x08, {0, 1}), 0xF9, 0x08);
  ASSERT_TRUE(keys.waitKeys(1));
  sync();
  ASSERT_TRUE(waitText("\"UPDATE\":\"0\""));
  std::vector<std::string> texts = notify.texts();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ("{\"mask\":\"32\",\"CLIMATE_SUPPORT\":\"0\"}", texts[0]);
  EXPECT_EQ("{\"mask\":\"8\", \"status\":\"0\", \"index\":\"0\"}", texts[1]);
  EXPECT_EQ("{\"mask\":\"8\", \"status\":\"0\", \"index\":\"1\"}", texts[2]);
  EXPECT_EQ("{\"mask\":\"32768\", \"status\":\"0\"}", texts[3]);
  EXPECT_TRUE(textsWith(maskKey(128)).empty());
  EXPECT_TRUE(textsWith(maskKey(256)).empty());
  // Climate sent before the sync was not supported yet: the re-send says so first.
  EXPECT_EQ(1u, textsWith("\"CLIMATE_SUPPORT\":\"1\"").size());
}

TEST_F(DaemonTest, StorageIsReportedOnlyAfterTheSyncAndOnlyOnChange) {
  startDaemon();
  hu_mkdirs("/dev/block/platform/qvr-dwc3.0", 0755);
  hu_mkdirs("/dev/block/platform/qvr-dwc3.0/.hidden-dir", 0755);
  std::ofstream(hu::path("/dev/block/platform/qvr-dwc3.0/sda")) << "";
  std::ofstream(hu::path("/dev/block/mmcblk1")) << "";
  settle(300);  // several monitor periods
  EXPECT_TRUE(notify.received().empty());

  sync();
  ASSERT_TRUE(waitText("{\"mask\":\"8\", \"status\":\"1\", \"index\":\"0\"}"));
  ASSERT_TRUE(waitText("{\"mask\":\"32768\", \"status\":\"1\"}"));
  settle(300);
  EXPECT_EQ(1u, textsWith("\"status\":\"1\", \"index\":\"0\"").size());
  EXPECT_TRUE(textsWith("\"status\":\"1\", \"index\":\"1\"").empty());
  EXPECT_TRUE(logs.contains("USB0 Device Status Notification: ATTACHED"));

  unlink(hu::path("/dev/block/platform/qvr-dwc3.0/sda").c_str());
  ASSERT_TRUE(waitText("{\"mask\":\"8\", \"status\":\"0\", \"index\":\"0\"}", 2));
  EXPECT_TRUE(logs.contains("USB0 Device Status Notification: DETACHED"));
}

TEST_F(DaemonTest, ControllerStatusIsAnsweredOnlyAfterSnapshotBootOrAmplifierOff) {
  startDaemon();
  sim.send(makeFrame(0xF9, 0xA0));
  settle(100);
  EXPECT_EQ(0u, sim.count(0xF9, 0xA0));
  EXPECT_EQ(0u, sim.count(0xF9, 0xB5));

  property_set("persist.sys.amp.off", "true");
  sim.send(makeFrame(0xF9, 0xA0));
  ASSERT_TRUE(sim.waitCount(0xF9, 0xB5, 1));
  EXPECT_EQ(makeFrame(0xF9, 0xB5, {0}), sim.framesOf(0xF9, 0xB5)[0]);
  EXPECT_EQ(1u, sim.count(0xF9, 0xA0));
  // The answer goes out before the flag is cleared: wait for the flag.
  EXPECT_TRUE(waitUntil([] {
    char v[PROPERTY_VALUE_MAX];
    property_get("persist.sys.amp.off", v, "");
    return strcmp(v, "false") == 0;
  }));

  property_set("qvr.QB.boot.with", "snapshot-fast");
  sim.send(makeFrame(0xF9, 0xA0));
  ASSERT_TRUE(sim.waitCount(0xF9, 0xB5, 2));
}
