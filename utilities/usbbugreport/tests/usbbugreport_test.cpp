// usbbugreport as a real process: fake "bugreport" scripts on PATH, the
// user interface's fake node on the bus, the stick a folder under the root.
#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <time.h>
#include <utiltest/run.h>
#include <vlinksim/peers.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kNotReady = R"({"id":"2","text":"USB Storage Not Ready"})";
const std::string kStarted = R"({"id":"6","text":"Making report in USB. Wait."})";
const std::string kSaved = R"({"id":"5","text":"Bugreport saved in USB Storage"})";
const std::string kFailure = R"({"id":"4","text":"Bugreport Failure"})";

std::string stamp() {
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  char b[32];
  strftime(b, sizeof b, "%y%m%d%H%M%S", &tmv);
  return b;
}

class UsbBugreport : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = root.dir() + "/fakebin";
    ASSERT_EQ(0, ui.start());
  }
  void TearDown() override { ui.stop(); }

  void stick() { ASSERT_EQ(0, hu_mkdirs("/storage/usb0", 0755)); }
  void fakeBugreport(const std::string& body) { utiltest::script(bin, "bugreport", body); }

  utiltest::Run run(long fileSizeLimit = -1) {
    utiltest::RunOptions opt;
    opt.env["PATH"] = bin + ":/usr/bin:/bin";
    opt.env["TZ"] = "UTC";
    opt.fileSizeLimit = fileSizeLimit;
    utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
    EXPECT_TRUE(utiltest::wait(r)) << "usbbugreport ended";
    return r;
  }

  std::vector<std::string> notices(size_t n) {
    EXPECT_TRUE(ui.waitCount(n)) << "notices arrive";
    std::vector<std::string> out;
    for (const auto& m : ui.received()) {
      EXPECT_EQ("node.fennor", m.node);
      EXPECT_EQ(10, m.type);
      out.push_back(m.data);
    }
    return out;
  }

  std::vector<std::string> reports() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(hu::path("/storage/usb0"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  hu::test::TempRoot root;
  vlinksim::FakeUiNode ui;
  std::string bin;
};

TEST_F(UsbBugreport, WithoutStickOnlyNotReady) {
  fakeBugreport("echo should not run > \"$HU_ROOT/ran\"");
  auto r = run();
  EXPECT_EQ(1, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ(std::vector<std::string>{kNotReady}, notices(1));
  EXPECT_FALSE(std::filesystem::exists(root.dir() + "/ran")) << "bugreport never started";
}

TEST_F(UsbBugreport, GoodRunSavesTheOutputUnderTheStartTime) {
  stick();
  // More than one read of the copy thread, with a pause in the middle.
  fakeBugreport(
      "i=0; while [ $i -lt 400 ]; do echo \"line $i of the dumpsys section ........................\"; i=$((i+1)); "
      "done; printf 'tail without newline'; exit 0");
  std::string before = stamp();
  auto r = run();
  std::string after = stamp();
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ((std::vector<std::string>{kStarted, kSaved}), notices(2));
  auto files = reports();
  ASSERT_EQ(1u, files.size()) << "the probe file is gone";
  const std::string& name = files[0];
  ASSERT_EQ(0u, name.find("bugreport_"));
  std::string when = name.substr(10, 12);
  EXPECT_EQ("bugreport_" + when + ".log", name);
  EXPECT_LE(before, when);
  EXPECT_GE(after, when);
  std::string want;
  for (int i = 0; i < 400; i++)
    want += "line " + std::to_string(i) + " of the dumpsys section ........................\n";
  want += "tail without newline";
  EXPECT_EQ(want, utiltest::readFile(hu::path("/storage/usb0/" + name)));
}

struct EndCase {
  const char* what;
  const char* script;
  int status;
  std::string last;
};

TEST_F(UsbBugreport, HowTheReportEndsDecidesTheLastNotice) {
  const EndCase cases[] = {
      {"exit status 1", "echo partial; exit 1", 0, kFailure},
      {"exit status 2", "echo done; exit 2", 0, kSaved},
      {"killed by a signal", "echo partial; kill -9 $$", 0, kFailure},
  };
  stick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(hu::path("/storage/usb0"));
    stick();
    ui.stop();
    vlinksim::FakeUiNode fresh;
    ASSERT_EQ(0, fresh.start());
    fakeBugreport(c.script);
    auto r = run();
    EXPECT_EQ(c.status, utiltest::exitCode(r)) << r.output;
    ASSERT_TRUE(fresh.waitCount(2));
    auto got = fresh.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kStarted, got[0].data);
    EXPECT_EQ(c.last, got[1].data);
    fresh.stop();
  }
}

TEST_F(UsbBugreport, MissingBugreportFailsWithStatusOne) {
  stick();
  auto r = run();
  EXPECT_EQ(1, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ((std::vector<std::string>{kStarted, kFailure}), notices(2));
}

TEST_F(UsbBugreport, UnwritableReportIsAFailure) {
  stick();
  fakeBugreport("head -c 20000 /dev/zero | tr '\\0' x; exit 0");
  auto r = run(1000);  // the report file cannot grow past 1000 bytes
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ((std::vector<std::string>{kStarted, kFailure}), notices(2));
  EXPECT_NE(std::string::npos, r.output.find("report file write failed")) << r.output;
}

TEST_F(UsbBugreport, MissingUserInterfaceIsNoCrash) {
  ui.stop();
  stick();
  fakeBugreport("echo fine");
  auto r = run();
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("not delivered")) << r.output;
  ASSERT_EQ(1u, reports().size());
}

}  // namespace
