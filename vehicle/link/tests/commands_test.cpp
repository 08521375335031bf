// Text commands from application nodes: frames to the controller, pin lines,
// board control, the peer check.
#include "daemon_helpers.h"

#include <hu/storagefault.h>

using vlinksim::Frame;
using vlinksim::makeFrame;
using namespace vlinktest;

namespace {

const std::string kPins = " > /sys/kernel/debug/iopin/output/";

class CommandTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    startDaemon();
    sync();
    hu::clear_recorded_commands();
    sim.clear();
  }
  bool waitCommands(size_t n) {
    return waitUntil([&] { return hu::recorded_commands().size() >= n; });
  }
};

Frame avm(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  Frame f = makeFrame(0xF8, 0x02, {}, 0xFF);
  for (auto [at, v] : bytes) f[at] = v;
  return vlinksim::withCrc(f);
}

}  // namespace

TEST_F(CommandTest, CommandsBecomeFrames) {
  struct Row {
    const char* command;
    Frame frame;
  } rows[] = {
      {"210-258", makeFrame(0xF9, 0x09, {2})},
      {"304-655370", avm({{2, 0x00}, {3, 0xA0}, {4, 0x00}, {5, 0xA0}})},
      {"304--65536", avm({{2, 0xFF}, {3, 0xF0}, {4, 0x00}, {5, 0x00}})},  // x = -1, y = 0
      {"300-5", avm({{8, 0x5F}})},
      {"301-5", avm({{9, 0xF5}})},
      {"302-5", avm({{9, 0x5F}})},
      {"303-261", avm({{8, 0xF5}})},  // low byte only
      {"305-7", avm({{6, 7}})},
      {"306-1", avm({{7, 1}})},
      {"206-1", makeFrame(0xFE, 0x01)},
      {"206", makeFrame(0xFE, 0x02)},
      {"209", makeFrame(0xF6, 0x02)},
      {"212-16909060", makeFrame(0xF9, 0xB0, {1, 2, 3, 4}, 0xFF)},
      {"213-300", makeFrame(0xF9, 0xB1, {44})},
      {"215-1", makeFrame(0xF9, 0xB4, {1})},
  };
  for (const Row& r : rows) {
    sim.clear();
    ASSERT_EQ(0, vlinksim::castCommand(r.command));
    ASSERT_TRUE(sim.waitCount(r.frame[0], r.frame[1], 1)) << r.command;
    EXPECT_EQ(vlinksim::hex(r.frame), vlinksim::hex(sim.framesOf(r.frame[0], r.frame[1])[0]))
        << r.command;
  }
}

TEST_F(CommandTest, AroundViewFrameIsTriedThreeTimesWithoutAnAnswer) {
  sim.setSilent(true);
  ASSERT_EQ(0, vlinksim::castCommand("305-1"));
  ASSERT_EQ(0, vlinksim::castCommand("210-1"));  // queued behind the waiting command
  ASSERT_TRUE(sim.waitCount(0xF9, 0x09, 1));
  EXPECT_EQ(3u, sim.count(0xF8, 0x02));
}

// The controller floods the line with frames that each want an
// acknowledgement and then reads nothing. A camera command waits for its
// answer while a client asks for the rear-view report: the reports are
// answered while the command is still in its tries (virtual time stands
// still meanwhile), the command gives up within its three tries, the
// acknowledgements the line did not take are dropped and counted, and once
// the controller reads again the line works as before.
TEST_F(CommandTest, AHeldLineDelaysOnlyTheLine) {
  MicomLinkDevice* dev = daemon->micomThread()->device();
  sim.holdLine(true);
  constexpr int kFrames = 2000;  // more acknowledgements than the terminal holds
  for (int v = 0; v < kFrames;) {
    std::vector<uint8_t> batch;
    for (int k = 0; k < 32 && v < kFrames; k++, v++) {
      Frame f = makeFrame(0xF9, 0xB2, {(uint8_t)(v >> 8), (uint8_t)v});
      batch.insert(batch.end(), f.begin(), f.end());
    }
    sim.sendRaw(batch);
  }
  ASSERT_TRUE(waitText("\"CPU_TEMP\":\"" + std::to_string(kFrames - 1) + "\""));
  // From here on a short log to wait on: virtual time steps only while this
  // thread sleeps.
  hu::LogCapture after;

  timeStill = true;
  const int64_t t0 = hu_clock_monotonic_ns();
  ASSERT_EQ(0, vlinksim::castCommand("305-17"));
  ASSERT_EQ(0, vlinksim::castCommand("210-1"));  // on the line after the camera command
  std::vector<int64_t> ms;
  for (size_t i = 1; i <= 3; i++) {
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(0, vlinksim::castCommand("211"));
    ASSERT_TRUE(waitText("\"RVM_VIEW\"", i)) << "report " << i;
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
  }
  EXPECT_FALSE(after.contains("MICOM_FAN_CONTROL : 1"));  // the camera command still waits
  printf("rear-view reports answered in %lld, %lld and %lld ms beside a waiting camera command\n", (long long)ms[0],
         (long long)ms[1], (long long)ms[2]);

  // Time moves again: the camera command ends after three tries of 250 ms
  // with 100 ms between them, and the fan command behind it runs.
  timeStill = false;
  ASSERT_TRUE(waitUntil([&] { return after.contains("MICOM_FAN_CONTROL : 1"); }));
  const int64_t took = (hu_clock_monotonic_ns() - t0) / 1000000;
  EXPECT_GE(took, 3 * MicomLinkDevice::kAckBudgetMs);
  EXPECT_LT(took, 2000);
  EXPECT_GT(dev->txDropped(), 0u);
  const size_t failLines = logs.find("Write to micom fail", "MicomLinkDevice").size();
  EXPECT_GE(failLines, 1u);
  EXPECT_LE(failLines, 10u) << dev->txDropped() << " dropped";

  // The controller reads again: what waited goes out, then the line works.
  sim.holdLine(false);
  ASSERT_TRUE(waitUntil([&] { return dev->txQueued() == 0 && sim.idle(); }));
  sim.clear();
  ASSERT_EQ(0, vlinksim::castCommand("305-3"));
  ASSERT_EQ(0, vlinksim::castCommand("210-2"));
  ASSERT_TRUE(sim.waitCount(0xF9, 0x09, 1));
  EXPECT_EQ(std::vector<Frame>{avm({{6, 3}})}, sim.framesOf(0xF8, 0x02));
  EXPECT_EQ(makeFrame(0xF9, 0x09, {2}), sim.framesOf(0xF9, 0x09)[0]);
  sendAndAck(makeFrame(0xF9, 0xB2, {0, 1}), 0xF9, 0xB2);
}

TEST_F(CommandTest, PinCommandsRunTheirShellLines) {
  struct Row {
    const char* prefix;
    const char* command;
    std::vector<std::string> lines;
  } rows[] = {
      {"", "214-3", {"echo active" + kPins + "AUX_REM_SEL", "echo active" + kPins + "AUX_REM_SEL1"}},
      {"", "214-2", {"echo active" + kPins + "AUX_REM_SEL", "echo inactive" + kPins + "AUX_REM_SEL1"}},
      {"", "214-1", {"echo inactive" + kPins + "AUX_REM_SEL", "echo active" + kPins + "AUX_REM_SEL1"}},
      {"", "203", {"echo active" + kPins + "MCU_PWR_OFF"}},
      {"", "203-0", {"echo inactive" + kPins + "MCU_PWR_OFF"}},
      {"", "203-5", {"echo active" + kPins + "MCU_PWR_OFF"}},
      {VLINK_LTE_MODEL "0100.00001", "203",
       {"echo inactive" + kPins + "LTE_PWR_ON", "echo active" + kPins + "MCU_PWR_OFF"}},
  };
  for (const Row& r : rows) {
    property_set("ro.ruv.version.prefix", r.prefix);
    hu::clear_recorded_commands();
    ASSERT_EQ(0, vlinksim::castCommand(r.command));
    ASSERT_TRUE(waitCommands(r.lines.size())) << r.command;
    settle(20);
    EXPECT_EQ(r.lines, hu::recorded_commands()) << r.command;
  }
  EXPECT_TRUE(logs.contains("############# LTE POWER OFF ############"));
  EXPECT_TRUE(logs.contains("############# CANCEL POWER OFF ############"));
}

TEST_F(CommandTest, PinStateAndUsbControlGoThroughTheBoardDevice) {
  misc.set_pin(5, 1);
  ASSERT_EQ(0, vlinksim::castCommand("218-5"));
  EXPECT_TRUE(waitText("{\"mask\":\"131072\",\"IOCTL_PIN\":\"5\",\"IOCTL_STATUS\":\"1\"}"));
  // A pin that does not fit the request's low byte is never asked for.
  ASSERT_EQ(0, vlinksim::castCommand("218-300"));
  EXPECT_TRUE(waitText("{\"mask\":\"131072\",\"IOCTL_PIN\":\"300\",\"IOCTL_STATUS\":\"-1\"}"));
  EXPECT_EQ(std::vector<unsigned>{5}, misc.pins_read());

  ASSERT_EQ(0, vlinksim::castCommand("216-1"));
  ASSERT_TRUE(waitUntil([&] { return misc.usb_options().size() == 1; }));
  EXPECT_EQ(1u, misc.usb_options()[0]);
  // Opened and closed per call (the close may follow the request it served).
  EXPECT_TRUE(waitUntil([&] { return misc.open_count() == 0; }));

  misc.unplug();
  ASSERT_EQ(0, vlinksim::castCommand("218-5"));
  EXPECT_TRUE(waitText("{\"mask\":\"131072\",\"IOCTL_PIN\":\"5\",\"IOCTL_STATUS\":\"-1\"}"));
}

TEST_F(CommandTest, BootCompletedRunsOnceAndClimateOffResyncs) {
  size_t handshakes = sim.count(0xF9, 0x01);  // cleared in SetUp: 0
  ASSERT_EQ(0, vlinksim::castCommand("205"));
  ASSERT_EQ(0, vlinksim::castCommand("210-1"));
  ASSERT_TRUE(sim.waitCount(0xF9, 0x09, 1));
  settle(100);
  EXPECT_EQ(handshakes, sim.count(0xF9, 0x01));
  EXPECT_TRUE(logs.contains("MICOM_BOOT_COMPLETED"));

  property_set("persist.sys.support.climate", "1");
  ASSERT_EQ(0, vlinksim::castCommand("204"));
  ASSERT_TRUE(sim.waitCount(0xF9, 0x01, handshakes + 1));
  char v[PROPERTY_VALUE_MAX];
  property_get("persist.sys.support.climate", v, "");
  EXPECT_STREQ("0", v);
}

TEST_F(CommandTest, AmplifierOffStopsTheLoopAndSendsPower) {
  ASSERT_EQ(0, vlinksim::castCommand("217-0"));
  ASSERT_TRUE(sim.waitCount(0xF9, 0xB5, 1));
  EXPECT_EQ(makeFrame(0xF9, 0xB5, {1}), sim.framesOf(0xF9, 0xB5)[0]);
  EXPECT_EQ(std::vector<std::string>{"echo inactive" + kPins + "AMP_MUTE"}, hu::recorded_commands());
  char v[PROPERTY_VALUE_MAX];
  property_get("persist.sys.amp.off", v, "");
  EXPECT_STREQ("true", v);
  EXPECT_FALSE(daemon->micomThread()->device()->isListening());
}

// Settings the store cannot take at once (a folder stands where their
// values go) are logged and written again until they hold.
TEST_F(CommandTest, SettingsTheStoreCannotTakeAreWrittenOnceItCan) {
  const char* keys[] = {"persist.sys.amp.off", "persist.sys.support.climate"};
  for (const char* k : keys) ASSERT_TRUE(hu::test::block_property(k));
  ASSERT_EQ(0, vlinksim::castCommand("217-0"));
  ASSERT_EQ(0, vlinksim::castCommand("204"));
  EXPECT_TRUE(waitUntil([&] {
    return logs.contains("cannot set persist.sys.amp.off to true: ") &&
           logs.contains("cannot set persist.sys.support.climate to 0: ");
  }));
  for (const char* k : keys) hu::test::unblock_property(k);
  auto holds = [](const char* key, const char* want) {
    char v[PROPERTY_VALUE_MAX];
    property_get(key, v, "");
    return !strcmp(v, want);
  };
  EXPECT_TRUE(waitUntil([&] { return holds("persist.sys.amp.off", "true"); }));
  EXPECT_TRUE(waitUntil([&] { return holds("persist.sys.support.climate", "0"); }));
}

TEST_F(CommandTest, GuardedCommandsNeedAnAllowedSender) {
  property_set("vehiclelinkd.allowed_uids", "4242");
  property_set("ro.ruv.version.prefix", "FW0100000");
  writeFile("/storage/usb0/FW01_MICOM.bin", 5000);
  for (const char* c : {"202", "203", "216-1", "217-0", "210-1"}) {
    ASSERT_EQ(0, vlinksim::castCommand(c));
  }
  // A read-only command is answered, after every one before it was handled.
  ASSERT_EQ(0, vlinksim::castCommand("218-5"));
  ASSERT_TRUE(waitText("\"IOCTL_PIN\":\"5\""));
  std::string uid = std::to_string(getuid());
  for (const char* code : {"202 (MICOM_CMD_UPDATE_FIRMWARE)", "203 (MICOM_CMD_POWER)", "216 (MICOM_CMD_USB_CONTROL)",
                           "217 (MICOM_CMD_AMP_POWER_OFF)", "210 (MICOM_CMD_FAN_CONTROL)"}) {
    EXPECT_TRUE(logs.contains(std::string("Command ") + code + " from uid " + uid + " refused")) << code;
  }
  EXPECT_STREQ("unknown", micomCommandName(207));
  EXPECT_EQ(0u, sim.count(0xFB, 0x01));
  EXPECT_EQ(0u, sim.count(0xF9, 0xB5));
  EXPECT_EQ(0u, sim.count(0xF9, 0x09));
  EXPECT_TRUE(hu::recorded_commands().empty());
  EXPECT_TRUE(misc.usb_options().empty());
  EXPECT_TRUE(ui.received().empty());

  // With the uid listed they run.
  property_set("vehiclelinkd.allowed_uids", ("4242," + uid).c_str());
  ASSERT_EQ(0, vlinksim::castCommand("216-2"));
  ASSERT_TRUE(waitUntil([&] { return misc.usb_options().size() == 1; }));
}
