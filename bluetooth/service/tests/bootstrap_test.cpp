// Controller bootstrap: PS key lines and files, computed keys, the packets
// the start-up task sends, and the choice of the Bluetooth address.
#include <btservice/bootstrap.h>
#include <btservice/tasks.h>
#include <ovk/kittest.h>

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace {

using Words = std::vector<uint16_t>;

struct ParseCase {
  const char* line;
  bool ok;
  uint16_t key;
  Words values;
};

TEST(PsrParseText, Lines) {
  const ParseCase cases[] = {
      {"&01be = 01d8", true, 0x01BE, {0x01D8}},
      {"&01be = 1d8", false, 0, {}},
      {"# only a comment", false, 0, {}},
      {"// only a comment", false, 0, {}},
      {"&0001 = 0000 5b00 0002 0000 # x", true, 0x0001, {0x0000, 0x5B00, 0x0002, 0x0000}},
      {"01BE=01D801D9", true, 0x01BE, {0x01D8, 0x01D9}},
      {"\t&01be =\t01d8\r\n", true, 0x01BE, {0x01D8}},
      {"&0000 = 0001", false, 0, {}},                   // key 0000 stores nothing
      {"&01be = 01d8 = 0001", true, 0x01BE, {0x01D8}},  // a second '=' ends the text
      {"&01be = 01d8 & 0001", true, 0x01BE, {0x01D8}},
      {"01be1 = 0001", false, 0, {}},  // five digits before '='
      {"01b = 0001", false, 0, {}},
      {"&01be 0001", false, 0, {}},  // no '='
      {"&01be = ", false, 0, {}},
      {"&01be = 01d8 zz", true, 0x01BE, {0x01D8}},
      {"&01be = 01d8 0", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const ParseCase& c : cases) {
    uint16_t key = 0xDEAD, count = 0;
    uint16_t values[BOOTSTRAP_PSR_VALUES_MAX];
    int ok = PsrParseText(c.line, &key, values, &count);
    EXPECT_EQ(c.ok, ok == 1) << c.line;
    if (!c.ok || !ok) continue;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.values, Words(values, values + count)) << c.line;
  }
}

TEST(PsrParseText, LongestLineFits) {
  std::string line = "&01be =";
  while (line.size() + 5 <= BOOTSTRAP_PSR_LINE_MAX) line += " abcd";
  uint16_t key, count;
  uint16_t values[BOOTSTRAP_PSR_VALUES_MAX];
  ASSERT_EQ(1, PsrParseText(line.c_str(), &key, values, &count));
  EXPECT_EQ((line.size() - 7) / 5, count);
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { hu_mkdirs(BOOTSTRAP_FIRMWARE_DIR, 0755); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(hu::path(std::string(BOOTSTRAP_FIRMWARE_DIR) + name)) << text;
  }
  void WriteDefaults() {
    Write("ps-default.psr", "&0100 = 0001\n&01be = 01d8\n# comment\nbroken line\n");
    Write("ps-host_qlnk.psr", "&0200 = 0002\r&01f9 = 0007\r\n");
    Write("ps-host_usb.psr", "&0300 = 0003\n");
  }
  // (key, values) of every PS packet in order; the closing packet last as key 0xFFFF.
  static std::vector<std::pair<uint16_t, Words>> Keys(OvkQvctlPacket** packets, uint16_t n) {
    std::vector<std::pair<uint16_t, Words>> out;
    for (uint16_t i = 0; i < n; i++) {
      const uint16_t* w = packets[i]->words;
      if (w[3] == OVK_QVCTL_VAR_PS)
        out.push_back({w[5], Words(w + 8, w + 8 + w[6])});
      else
        out.push_back({0xFFFF, Words{w[3]}});
      OvkQvctlPacketFree(packets[i]);
    }
    OvkMemFree(packets);
    return out;
  }
  hu::test::TempRoot root_;
};

using KeyList = std::vector<std::pair<uint16_t, Words>>;

TEST_F(BootstrapTest, FilesInOrderThenComputedKeys) {
  WriteDefaults();
  Write("qs_b05_rom.psr", "&0212 = 0001 0002\n&01be = 0001\n");
  Write("qs_b05_rf.psr", "&0213 = 0003\n");
  BootstrapSetReconnectBaud(nullptr, 921600);
  BootstrapSetCrystalFrequency(nullptr, 0x12345678);
  OvkBdAddr addr{0x123456, 0x78, 0x9ABC};
  BootstrapSetBdAddr(nullptr, &addr);
  BootstrapSetHostTransport(nullptr, 1);
  uint16_t n = 0;
  OvkQvctlPacket** packets = BootstrapOnBuildId(9633, &n);
  KeyList keys = Keys(packets, n);
  const KeyList want = {
      {0x0212, {1, 2}},  // patch rows in table order
      {0x01BE, {1}},     // a new controller keeps the file's value; its baud key is 0x01EA
      {0x0213, {3}},
      {0x0100, {1}},
      {0x01BE, {0x01D8}},  // duplicates stay, in file order
      {0x0200, {2}},
      {0x01F9, {1}},  // the file's value is replaced by the transport in use
      {0x01EA, {0x000E, 0x1000}},
      {0x01FE, {0x5678}},
      {0x0001, {0x0012, 0x3456, 0x0078, 0x9ABC}},
      {0xFFFF, {0x4002}},
  };
  EXPECT_EQ(want, keys);
  EXPECT_EQ(11, n);
}

TEST_F(BootstrapTest, BaudKeyOfOldAndNewControllers) {
  struct Case {
    uint32_t buildId;
    uint32_t baud;
    uint16_t key;
    Words values;
  } cases[] = {
      {5000, 921600, 0x01BE, {3775}},
      {5000, 115200, 0x01BE, {472}},
      {6816, 115200, 0x01BE, {0x01D8}},  // no file of that row here: see below
      {7000, 921600, 0x01EA, {0x000E, 0x1000}},  // no row, above 6816: new
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buildId);
    WriteDefaults();
    // Row 6816 names a file and marks a new controller.
    Write("qs_a08_rom.psr", "");
    BootstrapSetReconnectBaud(nullptr, c.baud);
    BootstrapSetHostTransport(nullptr, 2);  // the USB host file
    uint16_t n = 0;
    OvkQvctlPacket** packets = BootstrapOnBuildId(c.buildId, &n);
    KeyList keys = Keys(packets, n);
    ASSERT_GE(keys.size(), 4u);
    ASSERT_EQ(0x0300, keys[2].first);  // default file, then the USB host file
    if (c.buildId == 6816) {
      // The row's flag wins over the build id: the new key, file value kept.
      EXPECT_EQ((Words{0x01D8}), keys[1].second);
      EXPECT_EQ(0x01EA, keys[3].first);
      continue;
    }
    bool found = false;
    for (auto& [key, values] : keys)
      if (key == c.key) {
        EXPECT_EQ(c.values, values);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(BootstrapTest, InvalidHostTransportFallsBackToUsbAfterAPanic) {
  static std::string panic;
  panic.clear();
  OvkPanicHookSet([](uint8_t, uint16_t, const char* text) { panic = text; });
  struct {
    uint16_t in, stored;
  } cases[] = {{1, 1}, {11, 1}, {2, 2}, {7, 7}, {8, 9}, {5, 2}};
  for (auto c : cases) {
    BootstrapSetHostTransport(nullptr, c.in);
    EXPECT_EQ(c.stored, BootstrapSettingsGet()->hostTransport) << c.in;
  }
  EXPECT_EQ("Invalid host transport type", panic);
  OvkPanicHookSet(nullptr);
}

TEST_F(BootstrapTest, MissingFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PsrReadFile(nullptr, BOOTSTRAP_FIRMWARE_DIR "ps-default.psr"),
              ::testing::ExitedWithCode(1), "");
}

// The kit's start-up task asks for the packets with the build id from its
// property and sends them.
TEST_F(BootstrapTest, StartUpTaskSendsThePackets) {
  WriteDefaults();
  property_set("ovk.btkit.build_id", "5000");
  ovk::test::KitReset();
  TaskTableTmQuasmiteInitSet(OvkTmQuasmiteQlnkInit);
  BootstrapSetHostTransport(nullptr, 1);
  ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
  {
    ovk::test::SchedRunner runner;
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  OvkSchedDeinit();
  TaskTableTmQuasmiteInitSet(nullptr);
  auto sent = ovk::test::SentPackets();
  ovk::test::KitReset();
  ASSERT_EQ(5u, sent.size());
  std::vector<uint16_t> keys;
  for (auto& w : sent) keys.push_back(w[3] == OVK_QVCTL_VAR_PS ? w[5] : w[3]);
  EXPECT_EQ((std::vector<uint16_t>{0x0100, 0x01BE, 0x0200, 0x01F9, 0x4002}), keys);
}

// ---- the Bluetooth address ---------------------------------------------------------

enum class FileState { Valid, Zero, Missing };
enum class PropState { Valid, Lower, Missing };

std::string FileText(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

std::string AddrLine(const OvkBdAddr& a) {
  char want[64];
  snprintf(want, sizeof want, "PSKEY_BDADDR = { 0x%06x, 0x%02x, 0x%04x }", a.lap, a.uap, a.nap);
  return want;
}

TEST_F(BootstrapTest, AddressDecision) {
  const OvkBdAddr fileAddr{0xA1B2C3, 0x44, 0x1122};
  const OvkBdAddr propAddr{0x456789, 0x23, 0x0001};  // "000123456789"
  for (FileState file : {FileState::Valid, FileState::Zero, FileState::Missing})
    for (PropState prop : {PropState::Valid, PropState::Lower, PropState::Missing}) {
      SCOPED_TRACE(testing::Message() << "file " << (int)file << " property " << (int)prop);
      hu_mkdirs("/data/meridal", 0775);
      std::string path = hu::path(BOOTSTRAP_ADDR_FILE);
      unlink(path.c_str());
      if (file == FileState::Valid)
        std::ofstream(path) << "PSKEY_BDADDR = { 0xa1b2c3, 0x44, 0x1122 }";
      if (file == FileState::Zero) std::ofstream(path) << "PSKEY_BDADDR = { 0x000000, 0x00, 0x0000 }";
      const char* text = prop == PropState::Valid ? "000123456789"
                         : prop == PropState::Lower ? "00012345678a"
                                                    : "";
      OvkBdAddr addr;
      EXPECT_EQ(1, BdAddrFromPropertyString(text, &addr));
      EXPECT_EQ(1, store_bt_addr(&addr));
      if (file == FileState::Valid) {
        EXPECT_TRUE(OvkBtBdAddrEqual(&fileAddr, &addr));
      } else if (prop == PropState::Valid) {
        EXPECT_TRUE(OvkBtBdAddrEqual(&propAddr, &addr));
      } else {
        EXPECT_EQ(0x0002, addr.nap);
        EXPECT_EQ(0x5B, addr.uap);
      }
      EXPECT_EQ(AddrLine(addr), FileText(path));
      // Replaced whole: nothing else is left beside it.
      EXPECT_EQ(std::set<std::string>{"bt_addr.txt"}, hu::test::names_in(hu::path("/data/meridal")));
      struct stat st {};
      ASSERT_EQ(0, stat(path.c_str(), &st));
      EXPECT_EQ(0644u, st.st_mode & 07777);
    }
}

// The service's folder is one the Android side writes too. Another user puts
// at the address file's name, before the call, a link to a file only root
// may read that holds an address of its own, or a file of their own with an
// address they chose: neither address is taken (the property's is), the
// link's target keeps its bytes, and the file written is the service's own.
TEST_F(BootstrapTest, LinksAtTheAddressFileAreNeverFollowed) {
  enum class There { kSymlink, kHardLink, kOthersFile };
  const OvkBdAddr propAddr{0x456789, 0x23, 0x0001};  // "000123456789"
  const std::string secretLine = "PSKEY_BDADDR = { 0xc3a95e, 0x17, 0x5e17 }";
  const std::string path = hu::path(BOOTSTRAP_ADDR_FILE);
  for (There t : {There::kSymlink, There::kHardLink, There::kOthersFile}) {
    SCOPED_TRACE(t == There::kSymlink ? "symbolic link" : t == There::kHardLink ? "hard link" : "another user's file");
    if (t == There::kOthersFile && geteuid() != 0) continue;  // a file of another user needs root to be made
    hu_mkdirs("/data/meridal", 0775);
    unlink(path.c_str());
    hu::test::Secret secret("bt_addr", secretLine, "0xc3a95e");
    ASSERT_TRUE(secret.ok());
    if (t == There::kOthersFile) {
      ASSERT_TRUE(hu::test::write_file(BOOTSTRAP_ADDR_FILE, secretLine));
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    } else {
      ASSERT_TRUE(hu::test::plant(t == There::kSymlink ? hu::test::Plant::kSymlink : hu::test::Plant::kHardLink, secret,
                                  path));
    }
    hu::LogCapture log;
    OvkBdAddr addr;
    BdAddrFromPropertyString("000123456789", &addr);
    EXPECT_EQ(1, store_bt_addr(&addr));
    EXPECT_TRUE(OvkBtBdAddrEqual(&propAddr, &addr));
    EXPECT_FALSE(log.contains("use stored addr"));
    EXPECT_EQ("", secret.changed());
    EXPECT_EQ("", hu::test::holders_under(root_.dir(), secret));
    EXPECT_EQ("file", hu::test::what_is(path));
    EXPECT_EQ(AddrLine(propAddr), FileText(path));
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
  }
}

// Two first boots without a factory address at one wall time (a flat clock
// battery starts every car at 1970-01-01 00:00:00, or at a build date such
// as 2000-01-01) make two addresses; the fixed part and the file's form stay.
TEST_F(BootstrapTest, FirstBootsAtOneWallTimeMakeDifferentAddresses) {
  const std::string path = hu::path(BOOTSTRAP_ADDR_FILE);
  for (int64_t wall_s : {int64_t{0}, int64_t{946684800}}) {
    SCOPED_TRACE(testing::Message() << "wall clock at " << wall_s);
    std::set<uint32_t> laps;
    for (int boot = 0; boot < 2; boot++) {
      hu::VirtualClock clock;
      clock.step_wall(std::chrono::nanoseconds(wall_s * 1000000000 - hu_clock_realtime_ns()));
      ASSERT_EQ(wall_s * 1000000000, hu_clock_realtime_ns());
      hu_mkdirs("/data/meridal", 0775);
      unlink(path.c_str());
      OvkBdAddr addr;
      BdAddrFromPropertyString("", &addr);
      EXPECT_EQ(1, store_bt_addr(&addr));
      EXPECT_EQ(0x0002, addr.nap);
      EXPECT_EQ(0x5B, addr.uap);
      EXPECT_EQ(AddrLine(addr), FileText(path));
      laps.insert(addr.lap);
    }
    EXPECT_EQ(2u, laps.size()) << "both boots took one address";
  }
}

// A step of the replacement that fails: 0, its log line, the file as it was
// (or none, when there was none) and nothing beside it; the address chosen
// is used all the same. The next start writes it.
TEST_F(BootstrapTest, FailedAddressWriteKeepsThePreviousFile) {
  struct Case {
    unsigned kind;
    const char* step;
  } cases[] = {{HU_DEV_OPEN, "open"},
               {HU_DEV_WRITE, "write"},
               {HU_DEV_FLUSH, "flush"},
               {HU_DEV_SYNC, "sync"},
               {HU_DEV_RENAME, "rename"}};
  const OvkBdAddr propAddr{0x456789, 0x23, 0x0001};
  const std::string path = hu::path(BOOTSTRAP_ADDR_FILE);
  // A file whose address is no address (so it is rewritten), and none at all.
  for (const char* previous : {"PSKEY_BDADDR = { 0xffffff, 0xff, 0xffff }", (const char*)nullptr})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.step) + (previous ? " over a file" : " without a file"));
      hu_mkdirs("/data/meridal", 0775);
      unlink(path.c_str());
      if (previous) std::ofstream(path) << previous;
      ASSERT_EQ(0, hu_dev_fail_next(BOOTSTRAP_ADDR_FILE, c.kind, EIO, 1));
      hu::LogCapture log;
      OvkBdAddr addr;
      BdAddrFromPropertyString("000123456789", &addr);
      EXPECT_EQ(0, store_bt_addr(&addr));
      EXPECT_TRUE(OvkBtBdAddrEqual(&propAddr, &addr));
      EXPECT_TRUE(log.contains(std::string(c.step) + " file '/data/meridal/bt_addr.txt' (w) fail, err 5 (")) << c.step;
      if (previous) {
        EXPECT_EQ(previous, FileText(path));
        EXPECT_EQ(std::set<std::string>{"bt_addr.txt"}, hu::test::names_in(hu::path("/data/meridal")));
      } else {
        EXPECT_EQ(std::set<std::string>{}, hu::test::names_in(hu::path("/data/meridal")));
      }
      EXPECT_EQ(1, store_bt_addr(&addr));
      EXPECT_EQ(AddrLine(propAddr), FileText(path));
      EXPECT_EQ(std::set<std::string>{"bt_addr.txt"}, hu::test::names_in(hu::path("/data/meridal")));
    }
}

// An address file that cannot be read (the medium's error) or that its
// owner made read-only, even one whose address is no address, is kept as it
// is: the property's address is used without being stored (0 and a line),
// and once the file reads again its address is the one used.
TEST_F(BootstrapTest, AddressFileThatCannotBeReadOrIsReadOnlyIsKept) {
  const OvkBdAddr fileAddr{0xA1B2C3, 0x44, 0x1122};
  const OvkBdAddr propAddr{0x456789, 0x23, 0x0001};
  const std::string path = hu::path(BOOTSTRAP_ADDR_FILE);
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    bool unreadable;
    const char* why;
  } cases[] = {
      {"unreadable", "PSKEY_BDADDR = { 0xa1b2c3, 0x44, 0x1122 }", 0644, true, "cannot be read"},
      {"read-only, no address in it", "PSKEY_BDADDR = { 0xffffff, 0xff, 0xffff }", 0444, false, "is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu_mkdirs("/data/meridal", 0775);
    unlink(path.c_str());
    ASSERT_TRUE(hu::test::write_whole(path, c.text, c.mode));
    if (c.unreadable) {
      ASSERT_EQ(0, hu_dev_fail_next(BOOTSTRAP_ADDR_FILE, HU_DEV_READ, EIO, 1));
    }
    hu::LogCapture log;
    OvkBdAddr addr;
    BdAddrFromPropertyString("000123456789", &addr);
    EXPECT_EQ(0, store_bt_addr(&addr));
    EXPECT_TRUE(OvkBtBdAddrEqual(&propAddr, &addr));
    EXPECT_TRUE(log.contains(std::string("file '/data/meridal/bt_addr.txt' ") + c.why + ": kept as it is"));
    EXPECT_EQ(c.text, FileText(path));
    EXPECT_EQ(std::set<std::string>{"bt_addr.txt"}, hu::test::names_in(hu::path("/data/meridal")));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    if (c.unreadable) {
      BdAddrFromPropertyString("000123456789", &addr);
      EXPECT_EQ(1, store_bt_addr(&addr));
      EXPECT_TRUE(OvkBtBdAddrEqual(&fileAddr, &addr));
    }
  }
}

// A folder that is full (a small tmpfs where namespaces are allowed) or a
// file that cannot grow (a file-size limit, everywhere): 0, the error line,
// no address file and no new file left. The address is used all the same.
TEST_F(BootstrapTest, FullFolderLeavesNoAddressFile) {
  const std::string dir = hu::path("/data/meridal");
  for (bool tmpfs : {true, false}) {
    SCOPED_TRACE(tmpfs ? "full tmpfs" : "file-size limit");
    hu_mkdirs("/data/meridal", 0775);
    unlink(hu::path(BOOTSTRAP_ADDR_FILE).c_str());
    std::string r = hu::test::in_child_text([&]() -> std::string {
      std::set<std::string> before;
      int err = ENOSPC;
      if (tmpfs) {
        // A 16 KiB tmpfs, filled up; none where the kernel or the container
        // allows no mount namespace.
        if (!hu::test::impose(hu::test::StorageFault::kFullDisk, dir).empty()) return "skip";
        before = {"filler"};
      } else {
        std::string why = hu::test::impose(hu::test::StorageFault::kSizeLimit, dir);
        if (!why.empty()) return why;
        err = EFBIG;
      }
      hu::LogCapture log;
      OvkBdAddr addr{0, 0, 0};  // no property: a random address
      std::string out;
      if (store_bt_addr(&addr) != 0) out += "store_bt_addr answered 1; ";
      if (addr.nap != 0x0002 || addr.uap != 0x5B) out += "no random address; ";
      std::string line = "file '/data/meridal/bt_addr.txt' (w) fail, err " + std::to_string(err) + " (";
      if (!log.contains(line)) out += "no line \"" + line + "\"; ";
      if (hu::test::names_in(dir) != before) out += "files left in the folder; ";
      return out;
    });
    if (r == "skip") {
      printf("no mount namespace with a tmpfs here; the file-size limit stands in\n");
      continue;
    }
    EXPECT_EQ("", r);
    EXPECT_EQ(std::set<std::string>{}, hu::test::names_in(dir));
  }
}

TEST(BdAddrText, Forms) {
  struct Case {
    const char* text;
    bool valid;
    OvkBdAddr addr;
  } cases[] = {
      {"0002AB123456", true, {0x123456, 0xAB, 0x0002}},
      {"FFFFFFFFFFFF", false, {0xFFFFFF, 0xFF, 0xFFFF}},
      {"000000000000", false, {0, 0, 0}},
      {"0002ab123456", false, {0, 0, 0}},
      {"0002AB12345", false, {0, 0, 0}},
      {"0002AB1234567", false, {0, 0, 0}},
      {"00:2A:B1:23", false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    OvkBdAddr a{1, 1, 1};
    BdAddrFromPropertyString(c.text, &a);
    EXPECT_TRUE(OvkBtBdAddrEqual(&c.addr, &a)) << c.text;
    EXPECT_EQ(c.valid, BdAddrValid(&a) == 1) << c.text;
  }
}

}  // namespace
