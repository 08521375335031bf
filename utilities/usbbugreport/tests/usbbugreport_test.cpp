// usbbugreport as a real process: fake "bugreport" scripts on PATH, the
// user interface's fake node on the bus, the stick a folder under the root.
#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <time.h>
#include <utiltest/run.h>
#include <vlinksim/peers.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kNotReady = R"({"id":"2","text":"USB Storage Not Ready"})";
const std::string kStarted = R"({"id":"6","text":"Making report in USB. Wait."})";
const std::string kSaved = R"({"id":"5","text":"Bugreport saved in USB Storage"})";
const std::string kFailure = R"({"id":"4","text":"Bugreport Failure"})";

std::string stamp(time_t now = time(nullptr)) {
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

  utiltest::Run run(long fileSizeLimit = -1, std::vector<std::string> prefix = {}) {
    utiltest::RunOptions opt;
    opt.env["PATH"] = bin + ":/usr/bin:/bin";
    opt.env["TZ"] = "UTC";
    opt.fileSizeLimit = fileSizeLimit;
    opt.prefix = std::move(prefix);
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

// The report file cannot grow past 1000 bytes: with SIGXFSZ ignored by
// whoever started the tool, and as it is by default (the tool must not die
// of it before its last notice).
TEST_F(UsbBugreport, UnwritableReportIsAFailure) {
  stick();
  fakeBugreport("head -c 20000 /dev/zero | tr '\\0' x; exit 0");
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ as by default");
    std::filesystem::remove_all(hu::path("/storage/usb0"));
    stick();
    ui.stop();
    vlinksim::FakeUiNode fresh;
    ASSERT_EQ(0, fresh.start());
    utiltest::RunOptions opt;
    opt.env["PATH"] = bin + ":/usr/bin:/bin";
    opt.env["TZ"] = "UTC";
    opt.fileSizeLimit = 1000;
    opt.fileSizeSignalIgnored = ignored;
    utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
    ASSERT_TRUE(utiltest::wait(r)) << r.output;
    EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
    ASSERT_TRUE(fresh.waitCount(2));
    auto got = fresh.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kStarted, got[0].data);
    EXPECT_EQ(kFailure, got[1].data);
    EXPECT_NE(std::string::npos, r.output.find("report file write failed")) << r.output;
    fresh.stop();
  }
}

// The copy thread can be away when the report ends: its poll timed out
// before the report wrote anything, and it looks at the exit flag only once
// the main thread has set it. What the report wrote is still copied whole,
// and a report file that could not take it is still a failure. (A preload
// holds the thread's timed-out poll until the main thread's exit line; the
// fake report writes once a poll is held.)
TEST_F(UsbBugreport, LateCopyThreadStillCopiesTheWholeReport) {
  struct Case {
    const char* what;
    long limit;
    std::string last;
  } cases[] = {
      {"a stick with room", -1, kSaved},
      {"a report file that cannot grow past 1000 bytes", 1000, kFailure},
  };
  stick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(hu::path("/storage/usb0"));
    stick();
    ui.stop();
    vlinksim::FakeUiNode fresh;
    ASSERT_EQ(0, fresh.start());
    const std::string held = root.dir() + "/poll-held";
    unlink(held.c_str());
    fakeBugreport("while [ ! -e \"$HU_TEST_POLL_HELD\" ]; do sleep 0.01; done; "
                  "head -c 20000 /dev/zero | tr '\\0' x; exit 0");
    utiltest::RunOptions opt;
    opt.env["PATH"] = bin + ":/usr/bin:/bin";
    opt.env["TZ"] = "UTC";
    utiltest::preload(opt, LATE_THREAD_LIB);
    opt.env["HU_TEST_POLL_HELD"] = held;
    opt.fileSizeLimit = c.limit;
    utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
    ASSERT_TRUE(utiltest::wait(r)) << r.output;
    EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
    ASSERT_TRUE(fresh.waitCount(2));
    auto got = fresh.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kStarted, got[0].data);
    EXPECT_EQ(c.last, got[1].data) << r.output;
    EXPECT_EQ(0, access(held.c_str(), F_OK)) << "the thread's poll was held";
    auto files = reports();
    ASSERT_EQ(1u, files.size());
    std::string text = utiltest::readFile(hu::path("/storage/usb0/" + files[0]));
    EXPECT_EQ(c.limit < 0 ? 20000u : 1000u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_not_of('x'));
    if (c.limit >= 0) {
      EXPECT_NE(std::string::npos, r.output.find("report file write failed")) << r.output;
    }
    fresh.stop();
  }
}

// A tool that cannot start the thread that copies the report: nothing
// would read the report, so it is ended at once, no empty report is left
// on the stick, the user is told it failed and the status is 1 (the tool
// used to wait for ever for a copy that never ran).
TEST_F(UsbBugreport, NoCopyThreadIsAFailureAndLeavesNoReport) {
  stick();
  fakeBugreport("head -c 200000 /dev/zero | tr '\\0' x; exit 0");
  utiltest::RunOptions opt;
  opt.env["PATH"] = bin + ":/usr/bin:/bin";
  utiltest::preload(opt, THREADFAIL_LIB);
  utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
  ASSERT_TRUE(utiltest::wait(r)) << "usbbugreport ended";
  EXPECT_EQ(1, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ(std::vector<std::string>{kFailure}, notices(1));
  EXPECT_NE(std::string::npos, r.output.find("report not copied: no thread")) << r.output;
  EXPECT_TRUE(reports().empty());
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

// What a folder holds, by relative path: file contents, link targets, "<dir>"
// for folders. Nothing is followed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (std::filesystem::is_symlink(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = utiltest::readFile(it->path().string());
  }
  return out;
}

const std::string kVictim = "precious settings\n";

// A stick anyone may have prepared: whatever it holds, nothing outside it
// changes, nothing planted on it changes, and the notices tell the truth.
class PlantedStick : public UsbBugreport {
 protected:
  void SetUp() override {
    UsbBugreport::SetUp();
    ASSERT_EQ(0, hu_mkdirs("/data/outside", 0755));
    std::ofstream(hu::path("/data/victim.txt")) << kVictim;
    std::ofstream(hu::path("/data/outside/keep.txt")) << "keep\n";
    fakeBugreport("head -c 300000 /dev/zero | tr '\\0' r; exit 0");
  }
  std::string usb(const std::string& name) { return hu::path("/storage/usb0/" + name); }
  // Report names for the seconds around now (the tool names its report on
  // the clock, so it meets one of these).
  std::vector<std::string> reportNamesAroundNow() {
    std::vector<std::string> v;
    time_t now = time(nullptr);
    for (time_t t = now - 2; t <= now + 40; t++) v.push_back("bugreport_" + stamp(t) + ".log");
    return v;
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
  }
};

enum class Plant { kProbeLink, kProbeFolder, kReportLinks, kReportFiles, kEveryProbeName, kStickLink, kStickFile };

struct PlantCase {
  const char* what;
  Plant plant;
  int status;
  std::vector<std::string> notices;
  const char* reportSuffix;  // the new report's name after its stamp; nullptr: no report
};

TEST_F(PlantedStick, NothingOutsideTheStickChanges) {
  const PlantCase cases[] = {
      {"link at the probe name", Plant::kProbeLink, 0, {kStarted, kSaved}, ".log"},
      {"folder at the probe name", Plant::kProbeFolder, 0, {kStarted, kSaved}, ".log"},
      {"links at the report names", Plant::kReportLinks, 0, {kStarted, kSaved}, "_1.log"},
      {"files at the report names", Plant::kReportFiles, 0, {kStarted, kSaved}, "_1.log"},
      {"every probe name taken", Plant::kEveryProbeName, 1, {kNotReady}, nullptr},
      {"the stick folder is a link out", Plant::kStickLink, 1, {kNotReady}, nullptr},
      {"a file where the stick folder should be", Plant::kStickFile, 1, {kNotReady}, nullptr},
  };
  ui.stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(hu::path("/storage"));
    ASSERT_EQ(0, hu_mkdirs("/storage", 0755));
    std::string victim = hu::path("/data/victim.txt");
    switch (c.plant) {
      case Plant::kProbeLink: stick(); link(victim, usb("_b.log")); break;
      case Plant::kProbeFolder: stick(); ASSERT_EQ(0, mkdir(usb("_b.log").c_str(), 0755)); break;
      case Plant::kReportLinks:
        stick();
        for (const auto& n : reportNamesAroundNow()) link(victim, usb(n));
        break;
      case Plant::kReportFiles:
        stick();
        for (const auto& n : reportNamesAroundNow()) std::ofstream(usb(n)) << "an older report\n";
        break;
      case Plant::kEveryProbeName:
        stick();
        link(victim, usb("_b.log"));
        for (int i = 1; i < 100; i++) link(victim, usb("_b_" + std::to_string(i) + ".log"));
        break;
      case Plant::kStickLink: link(hu::path("/data/outside"), hu::path("/storage/usb0")); break;
      case Plant::kStickFile: std::ofstream(hu::path("/storage/usb0")) << "not a folder\n"; break;
    }
    auto outside = snapshot(hu::path("/data"));
    auto planted = snapshot(hu::path("/storage/usb0"));
    vlinksim::FakeUiNode fresh;
    ASSERT_EQ(0, fresh.start());
    std::string before = stamp();
    auto r = run();
    EXPECT_EQ(c.status, utiltest::exitCode(r)) << r.output;
    ASSERT_TRUE(fresh.waitCount(c.notices.size()));
    std::vector<std::string> got;
    for (const auto& m : fresh.received()) got.push_back(m.data);
    EXPECT_EQ(c.notices, got);
    fresh.stop();

    EXPECT_EQ(outside, snapshot(hu::path("/data"))) << "nothing outside the stick changes";
    EXPECT_EQ(kVictim, utiltest::readFile(victim));
    auto after = snapshot(hu::path("/storage/usb0"));
    for (const auto& [name, was] : planted) EXPECT_EQ(was, after[name]) << name << " stays as planted";
    std::vector<std::string> added;
    for (const auto& [name, now] : after)
      if (!planted.count(name)) added.push_back(name);
    if (!c.reportSuffix) {
      EXPECT_TRUE(added.empty()) << added.size() << " new, first " << (added.empty() ? "" : added[0]);
      continue;
    }
    ASSERT_EQ(1u, added.size()) << "the report and nothing else (the probe is gone)";
    const std::string& name = added[0];
    std::string when = name.substr(10, 12);
    EXPECT_EQ("bugreport_" + when + c.reportSuffix, name);
    EXPECT_LE(before, when);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(usb(name))));
    EXPECT_EQ(std::string(300000, 'r'), after[name]);
  }
}

// A stick that fills up: a small tmpfs over the stick's folder in a mount
// namespace of the tool's own (skipped where namespaces or mounts are not
// allowed; UnwritableReportIsAFailure covers the write failure everywhere).
TEST_F(PlantedStick, FullStickIsAFailure) {
  stick();
  std::string unshare = std::filesystem::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";
  std::vector<std::string> prefix;
  for (const char* flags : {"-rm", "-m"}) {
    std::vector<std::string> p = {unshare, flags, "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=16k tmpfs \"$0\" && exec \"$1\"",
                                  hu::path("/storage/usb0")};
    utiltest::RunOptions opt;
    opt.prefix = p;
    opt.logs = false;
    utiltest::Run probe = utiltest::start("/bin/true", opt);
    if (utiltest::wait(probe) && utiltest::exitCode(probe) == 0) {
      prefix = p;
      break;
    }
  }
  if (prefix.empty()) GTEST_SKIP() << "no mount namespace with a tmpfs on this machine";
  auto outside = snapshot(hu::path("/data"));
  auto r = run(-1, prefix);
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_EQ((std::vector<std::string>{kStarted, kFailure}), notices(2));
  EXPECT_NE(std::string::npos, r.output.find("report file write failed")) << r.output;
  EXPECT_EQ(outside, snapshot(hu::path("/data")));
  EXPECT_TRUE(reports().empty()) << "the tmpfs went with the namespace";
}

}  // namespace
