// Who may change state: a process of another uid (a forked child that became
// nobody) sends the whole command table to the running daemon; only the two
// reports are carried out.
#include "daemon_helpers.h"

using namespace vlinktest;

namespace {

constexpr uid_t kNobody = 65534;

class AccessTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  }
  static std::string refusal(int code) {
    return "Command " + std::to_string(code) + " (" + micomCommandName(code) + ") from uid " +
           std::to_string(kNobody) + " refused";
  }
  static std::string property(const char* key) {
    char v[PROPERTY_VALUE_MAX] = {0};
    property_get(key, v, "");
    return v;
  }
};

}  // namespace

TEST_F(AccessTest, AnotherUidChangesNothingAndGetsTheReports) {
  property_set("persist.sys.support.climate", "1");
  property_set("ro.ruv.version.prefix", "FW0100000");
  writeFile("/storage/usb0/FW01_MICOM.bin", 5000);  // a download would start
  misc.set_pin(5, 1);
  startDaemon();
  sim.clear();

  // Before the sync: neither the sync nor boot-completed (a re-handshake)
  // from nobody; the pin report is answered all the same.
  ASSERT_EQ(0, castAsUid(kNobody, {command("200"), command("205"), command("218-5")}));
  ASSERT_TRUE(waitText("{\"mask\":\"131072\",\"IOCTL_PIN\":\"5\",\"IOCTL_STATUS\":\"1\"}"));
  EXPECT_FALSE(daemon->ready());
  EXPECT_TRUE(logs.contains(refusal(200)));
  EXPECT_TRUE(logs.contains(refusal(205)));
  EXPECT_EQ(0u, sim.count(0xF9, 0x01));

  sync();  // as root
  ASSERT_TRUE(waitText("{\"mask\":\"32768\", \"status\":\"0\"}"));  // the sync's last report
  sim.clear();
  notify.clear();
  hu::clear_recorded_commands();

  // Every other command of the table, an unknown code and a storage code,
  // then the two reports.
  const std::vector<std::string> changing = {
      "202",   "203",   "203-0", "204",   "205",   "206-1", "209",        "210-3",
      "212-5", "213-5", "214-3", "215-1", "216-1", "217-0", "300-1",      "301-1",
      "302-1", "303-1", "304-655370",    "305-1", "306-1", "207"};
  std::vector<BusMessage> messages;
  for (const std::string& c : changing) messages.push_back(command(c));
  messages.push_back(storageCode(102));  // "an SD card is in"
  messages.push_back(command("211"));
  messages.push_back(command("218-5"));
  ASSERT_EQ(0, castAsUid(kNobody, messages));
  ASSERT_TRUE(waitText("{\"mask\":\"131072\",\"IOCTL_PIN\":\"5\",\"IOCTL_STATUS\":\"1\"}"));
  ASSERT_TRUE(waitText("{\"mask\":\"4096\",\"RVM_VIEW\":\"0\",\"RVM_TYPE\":\"0\"}"));

  for (const std::string& c : changing) {
    EXPECT_TRUE(logs.contains(refusal(atoi(c.c_str())))) << c;
  }
  EXPECT_TRUE(logs.contains("Storage code 102 from uid 65534 refused"));
  EXPECT_FALSE(logs.contains("Command 211 "));
  EXPECT_FALSE(logs.contains("Command 218 "));
  // Nothing reached the controller, the pins, the board or the stores.
  EXPECT_TRUE(sim.received().empty()) << vlinksim::hex(sim.received().front());
  EXPECT_TRUE(hu::recorded_commands().empty());
  EXPECT_TRUE(misc.usb_options().empty());
  EXPECT_EQ("1", property("persist.sys.support.climate"));
  EXPECT_EQ("", property("persist.sys.amp.off"));
  EXPECT_TRUE(ui.received().empty());  // no download notice
  EXPECT_FALSE(logs.contains("Update Micom Firmware"));
  EXPECT_TRUE(daemon->micomThread()->device()->isListening());
  EXPECT_TRUE(textsWith(maskKey(32768)).empty());  // no card reported
  EXPECT_EQ(2u, notify.received().size());          // the two reports, nothing else

  // Root still may.
  ASSERT_EQ(0, vlinksim::castCommand("210-3"));
  EXPECT_TRUE(sim.waitCount(0xF9, 0x09, 1));
}
