// A power cut at every moment of a save, for the stores the daemons,
// libraries and tools keep. Each save runs as the program really makes it, under
// hu-fsrecord; every state a POSIX file system may leave after a cut is
// built from the record (hu/crashstates.h) and the store is opened on it as
// its program opens it at the next start. Each state must read as before the
// save or after it, and after it once the save was acknowledged (an answer,
// a notice, a log line that says saved).
#include <btservice/bootstrap.h>
#include <btservice/secdb.h>
#include <dab/records.h>
#include <dab/stationdb.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/crashstates.h>
#include <husim/miscctrl.h>
#include <sqlite3.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <utiltest/run.h>
#include <vlinksim/peers.h>

#include "storewriters.h"
#include "ipc_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& cond, int timeout_ms = 30000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string whole_file(const std::string& path, bool* there = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (there) *there = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path root switched to a state's folder while a store is read there.
class InRoot {
 public:
  explicit InRoot(const std::string& dir) : was_(hu_root()) { hu_set_root(dir.c_str()); }
  ~InRoot() { hu_set_root(was_.empty() ? "/" : was_.c_str()); }

 private:
  std::string was_;
};

// ---- the Bluetooth security database and address file ----

constexpr const char* kLocalName = "/bluetooth/ads/localname";

SecurityDbEntry phone() {
  SecurityDbEntry e;
  memset(&e, 0, sizeof e);
  e.addr = {0x123456, 0x5B, 0x0002};
  e.linkkeyValid = 1;
  e.linkkeyLen = 16;
  for (int i = 0; i < 16; i++) e.linkkey[i] = uint8_t(0xC0 + i);
  snprintf(e.remoteName, sizeof e.remoteName, "Paired Phone");
  return e;
}

const OvkBdAddr kAddress = {0x00A1B2, 0x5B, 0x0002};

void prepare_secdb() {
  ASSERT_EQ(0, hu_mkdirs("/data/meridal", 0775));
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  ASSERT_EQ(1, SecDbWriteStorageString(kLocalName, "Old Name"));
  SecDbClose();
}

// A new unit: the service's folder, nothing in it.
void prepare_address() { ASSERT_EQ(0, hu_mkdirs("/data/meridal", 0775)); }

// What the database holds as the service finds it at its next start.
std::string read_secdb(const std::string& root) {
  InRoot in(root);
  if (SecDbOpen(SECDB_PATH) != 1) {
    SecDbClose();
    return "does not open";
  }
  SecurityDbEntry want = phone(), got;
  bool paired = SecDbReadDevice(&want.addr, &got) == 1 && got.linkkeyLen == 16 &&
                memcmp(got.linkkey, want.linkkey, 16) == 0;
  char* name = nullptr;
  std::string n = SecDbReadStorageString(kLocalName, &name) == 1 && name ? name : "no name";
  free(name);
  SecDbClose();
  return std::string(paired ? "paired" : "not paired") + ", " + n;
}

std::string read_address(const std::string& root) {
  bool there = false;
  std::string text = whole_file(root + "/data/meridal/bt_addr.txt", &there);
  if (!there) return "none";
  OvkBdAddr a{};
  InRoot in(root);
  // The start reads the stored address before anything else.
  unsigned lap = 0, uap = 0, nap = 0;
  if (sscanf(text.c_str(), "PSKEY_BDADDR = { 0x%06x, 0x%02x, 0x%04x }", &lap, &uap, &nap) != 3) return "unreadable";
  a = {lap, uint8_t(uap), uint16_t(nap)};
  return a.lap == kAddress.lap && a.uap == kAddress.uap && a.nap == kAddress.nap ? "stored" : "another address";
}

// The saves of the library stores, made by this program itself under the
// recorder (the Drive case below): "acked NAME" on standard output each
// time the store has answered one.
void drive_secdb(const std::function<void(const char*)>& acked) {
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  SecurityDbEntry e = phone();
  ASSERT_EQ(1, SecDbWriteDevice(&e));
  acked("paired");
  ASSERT_EQ(1, SecDbWriteStorageString(kLocalName, "New Name"));
  acked("named");
  SecDbClose();
}

void drive_first_pairing(const std::function<void(const char*)>& acked) {
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));  // makes the file and its tables
  SecurityDbEntry e = phone();
  ASSERT_EQ(1, SecDbWriteDevice(&e));
  acked("paired");
  SecDbClose();
}

void drive_address(const std::function<void(const char*)>& acked) {
  OvkBdAddr a = kAddress;
  ASSERT_EQ(1, store_bt_addr(&a));
  acked("stored");
}

struct Driven {
  const char* name;
  void (*run)(const std::function<void(const char*)>&);
};
const Driven kDriven[] = {
    {"secdb", drive_secdb}, {"first-pairing", drive_first_pairing}, {"address", drive_address}};

TEST(Drive, DISABLED_Save) {
  const char* which = getenv("HU_POWERCUT_SAVE");
  ASSERT_TRUE(which);
  auto acked = [](const char* what) {
    std::string line = std::string("acked ") + what + "\n";
    ASSERT_EQ(ssize_t(line.size()), write(1, line.data(), line.size()));
  };
  for (const Driven& d : kDriven)
    if (!strcmp(d.name, which)) return d.run(acked);
  FAIL() << "no save " << which;
}

// Runs one of the saves above under the recorder; every "acked NAME" line
// sets the mark NAME.
void record_driven(const hu::test::SaveRecording& rec, const char* which) {
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
  std::vector<std::string> args = rec.args();
  args.insert(args.end(), {self_path(), "--gtest_filter=Drive.DISABLED_Save", "--gtest_also_run_disabled_tests"});
  pid_t pid = hu::test::spawn(rec.recorder().c_str(), args, -1, p[1], -1,
                              {std::string("HU_POWERCUT_SAVE=") + which});
  close(p[1]);
  std::string out, line;
  char c;
  while (read(p[0], &c, 1) == 1) {
    out += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("acked ", 0) == 0) {
      ASSERT_TRUE(rec.mark(line.substr(6)));
    }
    line.clear();
  }
  close(p[0]);
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// ---- the Bluetooth service's answers that report a store ----

constexpr const char* kNewName = "Car Day One";

void prepare_bt_service(bool paired) {
  ASSERT_NO_FATAL_FAILURE(prepare_secdb());
  if (paired) {
    ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
    SecurityDbEntry e = phone();
    ASSERT_EQ(1, SecDbWriteDevice(&e));
    SecDbClose();
  }
  for (const char* f : {"ps-default.psr", "ps-host_qlnk.psr", "qs_b05_rom.psr", "qs_b05_rf.psr"})
    ASSERT_TRUE(hu::test::write_file(std::string("/etc/firmware/bt/") + f, "&0100 = 0001\n"));
}

std::string read_authorised(const std::string& root) {
  InRoot in(root);
  if (SecDbOpen(SECDB_PATH) != 1) {
    SecDbClose();
    return "does not open";
  }
  SecurityDbEntry want = phone(), got;
  std::string out = SecDbReadDevice(&want.addr, &got) != 1 ? "not paired"
                    : got.authorised                      ? "authorised"
                                                          : "not authorised";
  SecDbClose();
  return out;
}

// bt_host_service as init starts it, its kit tasks answering by the bench's
// rules, under the recorder; the test is the Android side on its socket.
class BtService {
 public:
  ~BtService() { hu::test::stop(pid_); }
  bool start(const hu::test::SaveRecording& rec, const std::string& root) {
    log_ = root + "/bt_host_service.log";
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    std::vector<std::string> args = rec.args();
    // The rules reach the service alone, not the recorder.
    args.insert(args.end(), {"/usr/bin/env", std::string("LD_PRELOAD=") + BTKITRULES_LIB, BT_HOST_SERVICE_BIN});
    pid_ = hu::test::spawn_logged(rec.recorder().c_str(), args, log_,
                                  {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
    return pid_ > 0 && client_.connect(IPC_SOCKET_PATH, hu::test::kStartMs) && client_.registerFor(0, 0, 0x0520);
  }
  // Sends a device-service request and waits for the answer of that type;
  // its first byte after the type (-1 when none came).
  int ask(const btipc::Bytes& payload, uint16_t answer) {
    if (!client_.sendPayload(0, 0x0520, payload)) return -1;
    return await(answer);
  }
  int await(uint16_t type) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      auto f = client_.receive(100);
      if (f && f->type() == type) return f->payload.size() > 2 ? f->payload[2] : 0;
    }
    return -1;
  }
  // An orderly stop through the recorder, which passes the signal on.
  bool stop() {
    if (kill(pid_, SIGTERM) != 0) return false;
    int status = -1;
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (ended) pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string log() const { return hu::test::file_text(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
  btipc::Client client_;
};

// Switched on, then the unit named: 0x8006 with 1 is the acknowledgement.
void record_bt_name(const hu::test::SaveRecording& rec, const std::string& root) {
  BtService bt;
  ASSERT_TRUE(bt.start(rec, root)) << bt.log();
  ASSERT_EQ(0, bt.ask({0x00, 0x00, 0x00, 0x40}, 0x8000)) << bt.log();
  const std::string text = std::string("\x06\x00\x00\x40\x00\x00\x00\x00", 8) + kNewName + '\0';
  const btipc::Bytes name(text.begin(), text.end());
  ASSERT_EQ(1, bt.ask(name, 0x8006)) << bt.log();
  ASSERT_TRUE(rec.mark("named"));
  ASSERT_GE(bt.await(0x802C), 0) << bt.log();
  EXPECT_TRUE(bt.stop()) << bt.log();
}

// The paired phone authorised: 0x8047 with 1 is the acknowledgement.
void record_bt_authorisation(const hu::test::SaveRecording& rec, const std::string& root) {
  BtService bt;
  ASSERT_TRUE(bt.start(rec, root)) << bt.log();
  const OvkBdAddr a = phone().addr;
  btipc::Bytes set = {0x33, 0x00, 0x00, 0x40, 0x01, uint8_t(a.lap), uint8_t(a.lap >> 8), uint8_t(a.lap >> 16),
                      uint8_t(a.lap >> 24), a.uap, uint8_t(a.nap), uint8_t(a.nap >> 8)};
  ASSERT_EQ(1, bt.ask(set, 0x8047)) << bt.log();
  ASSERT_TRUE(rec.mark("authorised"));
  EXPECT_TRUE(bt.stop()) << bt.log();
}

// ---- the bug report on the stick ----

void prepare_report() { ASSERT_EQ(0, hu_mkdirs("/storage/usb0", 0755)); }

std::string read_report(const std::string& root) {
  std::string found = "none";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/storage/usb0", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("bugreport_", 0) != 0) continue;
    if (found != "none") return "two reports";
    found = whole_file(e.path().string()) == benchreport::text() ? "saved" : "part of it";
  }
  return found;
}

void record_report(const hu::test::SaveRecording& rec, const std::string& root) {
  vlinksim::FakeUiNode ui;
  ui.setReporter([&](const vlinksim::NodeMessage& m) {
    if (m.data.find("Bugreport saved in USB Storage") != std::string::npos) rec.mark("saved");
  });
  ASSERT_EQ(0, ui.start());
  utiltest::script(root + "/fakebin", "bugreport", benchreport::kScript);
  utiltest::RunOptions opt;
  opt.env["PATH"] = root + "/fakebin:/usr/bin:/bin";
  opt.prefix = {rec.recorder()};
  for (const std::string& a : rec.args()) opt.prefix.push_back(a);
  utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
  ASSERT_TRUE(utiltest::wait(r)) << "usbbugreport ended";
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_TRUE(ui.waitCount(2)) << r.output;
  ui.stop();
}

// ---- the DAB station database ----

using benchdab::DabDaemon;
using benchdab::kServices;
using benchdab::prepare_dab;

// What the daemon's next start finds: it brings the saved copy back, then
// opens the database and reads its settings.
std::string read_dab(const std::string& root) {
  InRoot in(root);
  hu::sim::MiscCtrl board;  // the antenna's power is set at the start
  dab::Settings().set_defaults();
  dab::DAB_RestoreDatabase();
  if (dab::OpenStationDatabase() != 1) {
    dab::CloseDatabase();
    return "does not open";
  }
  std::string out = std::to_string(dab::CountStations()) + " stations, level " +
                    std::to_string(dab::Settings().get(dab::DabSetting::SeekStopLevel));
  dab::CloseDatabase();
  dab::Settings().set_defaults();
  return out;
}


// The daemon under the recorder, its log beside the root.
bool start_recorded(DabDaemon& d, const hu::test::SaveRecording& rec, const std::string& root) {
  return d.start(root + "/dabsvcd.log", rec.recorder(), rec.args());
}

// The saved copy's SeekStopLevel, read-only (-1 when it does not read).
int saved_level() {
  sqlite3* db = nullptr;
  int level = -1;
  if (sqlite3_open_v2(hu::path("/data/data/dab/DABdata.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT SeekStopLevel FROM SettingTable WHERE Uid = 1;", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      level = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return level;
}

// Its start, then a setting changed by the radio application, saved. The
// background scans save too: the setting counts as saved once no save runs
// (every "Start backup database" has its "End backup database") and the
// saved copy holds it.
void record_dab(const hu::test::SaveRecording& rec, const std::string& root) {
  DabDaemon d;
  ASSERT_TRUE(start_recorded(d, rec, root)) << d.log();
  ASSERT_TRUE(d.send("64 12 40"));
  ASSERT_TRUE(eventually([&] {
    size_t starts = d.logged("Start backup database");
    return d.logged("End backup database") == starts && saved_level() == 40 &&
           d.logged("Start backup database") == starts;
  })) << d.log();
  ASSERT_TRUE(rec.mark("saved"));
}

// ---- the DAB export on the stick ----

void prepare_export() { benchdab::prepare_export("/storage/usb0"); }

// Rows of a table in a database file, read-only (-1 when it does not read).
int rows_in(const std::string& file, const char* table) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT count(*) FROM ") + table + ";";
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok") {
      sqlite3_finalize(st);
      st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::string read_export(const std::string& root) {
  int copies = 0, whole = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/storage/usb0", ec)) {
    std::string name = e.path().filename().string();
    copies++;
    if (name.rfind("DABdata_", 0) == 0) whole += rows_in(e.path().string(), "EsbTable") == kServices + 1;
    if (name.rfind("Analog_", 0) == 0) whole += rows_in(e.path().string(), "station") == 1;
  }
  return copies == 0 ? "none" : copies == 2 && whole == 2 ? "both copies" : "part of it";
}

// The radio application asks for an export to the first stick.
void record_export(const hu::test::SaveRecording& rec, const std::string& root) {
  DabDaemon d;
  ASSERT_TRUE(start_recorded(d, rec, root)) << d.log();
  ASSERT_TRUE(d.send("254 0"));
  ASSERT_TRUE(eventually([&] { return d.logged("Success copy file : /storage/usb0/") == 2; })) << d.log();
  ASSERT_TRUE(rec.mark("exported"));
  // Its files are made durable by their own and their folders' syncs: no
  // sync of every file system, which would force out every other process's
  // writes too.
  ASSERT_TRUE(eventually([&] { return d.logged(" Success remove /dab/Analog_bak.db") == 1; })) << d.log();
  size_t all = 0;
  for (const hu::test::FsEvent& e : rec.events()) all += e.kind == hu::test::FsKind::kSyncAll;
  EXPECT_EQ(0u, all);
}

// ---- a picture converted by bmp2fb ----

constexpr int kPictureWidth = 64, kPictureHeight = 48;

// An 8-bit picture, bottom row first as BMP keeps it: row r's pixels are r.
std::string picture_bmp() {
  auto le = [](uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; i++) b += char(v >> (8 * i));
    return b;
  };
  const uint32_t off = 54 + 1024, size = off + kPictureWidth * kPictureHeight;
  std::string b = "BM" + le(size, 4) + le(0, 4) + le(off, 4) + le(40, 4) + le(kPictureWidth, 4) +
                  le(kPictureHeight, 4) + le(1, 2) + le(8, 2) + le(0, 4) + le(0, 4) + le(2835, 4) + le(2835, 4) +
                  le(0, 4) + le(0, 4) + std::string(1024, '\0');
  for (int r = 0; r < kPictureHeight; r++) b += std::string(kPictureWidth, char(r));
  return b;
}

// The raw picture the tool makes of it: top row first.
std::string picture_raw() {
  std::string raw;
  for (int r = kPictureHeight - 1; r >= 0; r--) raw += std::string(kPictureWidth, char(r));
  return raw;
}

// The picture converted before is there; a new one is made of the BMP.
void prepare_picture() {
  ASSERT_TRUE(hu::test::write_file("/pictures/logo.bmp", picture_bmp()));
  ASSERT_TRUE(hu::test::write_file("/pictures/logo.raw", "old picture"));
}

std::string read_picture(const std::string& root) {
  bool there = false;
  std::string raw = whole_file(root + "/pictures/logo.raw", &there);
  return !there ? "none" : raw == picture_raw() ? "new" : raw == "old picture" ? "old" : "part of it";
}

// The tool's "successfully" line is the acknowledgement.
void record_picture(const hu::test::SaveRecording& rec, const std::string&) {
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
  std::vector<std::string> args = rec.args();
  args.insert(args.end(), {BMP2FB_BIN, hu::path("/pictures/logo.bmp")});
  pid_t pid = hu::test::spawn(rec.recorder().c_str(), args, -1, p[1], -1);
  close(p[1]);
  std::string out;
  char c;
  while (read(p[0], &c, 1) == 1) {
    out += c;
    if (c == '\n' && out.size() >= 14 && out.compare(out.size() - 14, 14, "successfully.\n") == 0) {
      ASSERT_TRUE(rec.mark("converted"));
    }
  }
  close(p[0]);
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// ---- the table ----

struct Store {
  const char* what;
  std::vector<const char*> folders;  // system paths recorded
  void (*prepare)();
  // Runs the save under the recorder, marking each acknowledgement.
  std::function<void(const hu::test::SaveRecording&, const std::string& root)> save;
  std::string (*read)(const std::string& root);
  hu::test::CrashExpect expect;
};

// Syncs cost nothing in memory, and the record shows them all the same: the
// root lives there when the machine has a memory file system.
std::string memory_dir() {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

class PowerCut : public ::testing::Test {
 protected:
  PowerCut() : root(memory_dir()) {}
  void SetUp() override {
    std::string why = hu::test::SaveRecording::unavailable(HU_FSRECORD_BIN, root.dir());
    if (!why.empty()) GTEST_SKIP() << "no recording here: " << why;
  }
  void run(const Store& s) {
    SCOPED_TRACE(s.what);
    ASSERT_NO_FATAL_FAILURE(s.prepare());
    std::vector<std::string> folders;
    for (const char* f : s.folders) folders.push_back(hu::path(f));
    hu::test::SaveRecording rec(HU_FSRECORD_BIN, root.dir() + "/record", folders);
    ASSERT_NO_FATAL_FAILURE(s.save(rec, root.dir()));
    hu::test::CrashRecord states = rec.record();
    for (const auto& [mark, labels] : s.expect.after_mark) ASSERT_TRUE(states.has_mark(mark)) << mark;
    size_t distinct = 0;
    std::string scratch = root.dir() + "/states";
    ASSERT_EQ(0, mkdir(scratch.c_str(), 0700));
    std::string failures = hu::test::check_crash_states(states, root.dir(), scratch, s.expect, s.read, &distinct);
    printf("[ states   ] %s: %zu calls, %zu states, %zu distinct\n", s.what, states.calls(), states.looked_at(),
           distinct);
    EXPECT_EQ("", failures);
  }
  hu::test::TempRoot root;
};

const Store kStores[] = {
    {"Bluetooth security database: a phone paired, then the local name set",
     {"/data/meridal"},
     prepare_secdb,
     [](const hu::test::SaveRecording& rec, const std::string&) { record_driven(rec, "secdb"); },
     read_secdb,
     {{"not paired, Old Name", "paired, Old Name", "paired, New Name"},
      {{"paired", {"paired, Old Name", "paired, New Name"}}, {"named", {"paired, New Name"}}}}},
    {"Bluetooth security database on a new unit: made, then a phone paired",
     {"/data/meridal"},
     prepare_address,
     [](const hu::test::SaveRecording& rec, const std::string&) { record_driven(rec, "first-pairing"); },
     read_secdb,
     {{"not paired, no name", "paired, no name"}, {{"paired", {"paired, no name"}}}}},
    {"Bluetooth address file: the first start stores the address",
     {"/data/meridal"},
     prepare_address,
     [](const hu::test::SaveRecording& rec, const std::string&) { record_driven(rec, "address"); },
     read_address,
     {{"none", "stored"}, {{"stored", {"stored"}}}}},
    {"Bluetooth service: a new local name answered as set",
     {"/data/meridal"},
     [] { prepare_bt_service(false); },
     record_bt_name,
     read_secdb,
     {{"not paired, Old Name", "not paired, Car Day One"}, {{"named", {"not paired, Car Day One"}}}}},
    {"Bluetooth service: a paired phone's authorisation answered as set",
     {"/data/meridal"},
     [] { prepare_bt_service(true); },
     record_bt_authorisation,
     read_authorised,
     {{"not authorised", "authorised"}, {{"authorised", {"authorised"}}}}},
    {"bug report on the stick",
     {"/storage/usb0"},
     prepare_report,
     record_report,
     read_report,
     {{"none", "part of it", "saved"}, {{"saved", {"saved"}}}}},
    {"DAB station database: the daemon's start, then a setting saved",
     {"/dab", "/data"},
     prepare_dab,
     record_dab,
     read_dab,
     {{"32 stations, level 33", "32 stations, level 40"}, {{"saved", {"32 stations, level 40"}}}}},
    {"DAB export: both databases copied to the stick",
     {"/storage/usb0"},
     prepare_export,
     record_export,
     read_export,
     {{"none", "part of it", "both copies"}, {{"exported", {"both copies"}}}}},
    {"bmp2fb: a picture converted over the one before",
     {"/pictures"},
     prepare_picture,
     record_picture,
     read_picture,
     {{"old", "new"}, {{"converted", {"new"}}}}},
};

// The helper sees what a power cut takes: a file replaced by a shell under
// the recorder, each way but the last one short of what makes it durable.
struct Replace {
  const char* what;
  const char* script;  // $1: the folder
  bool holds;
};
const Replace kReplaces[] = {
    {"written in place and synced", "printf new > \"$1/f\"; sync \"$1/f\"", false},
    {"renamed over it, nothing synced", "printf new > \"$1/f.tmp\"; mv \"$1/f.tmp\" \"$1/f\"", false},
    {"synced and renamed, its folder not synced",
     "printf new > \"$1/f.tmp\"; sync \"$1/f.tmp\"; mv \"$1/f.tmp\" \"$1/f\"", false},
    {"synced, renamed, its folder synced",
     "printf new > \"$1/f.tmp\"; sync \"$1/f.tmp\"; mv \"$1/f.tmp\" \"$1/f\"; sync \"$1\"", true},
};

TEST_F(PowerCut, TheHelperSeesWhatACutTakes) {
  int n = 0;
  for (const Replace& r : kReplaces) {
    SCOPED_TRACE(r.what);
    std::string base = root.dir() + "/" + std::to_string(++n);
    std::string dir = base + "/d";
    ASSERT_EQ(0, hu_mkdirs(dir.c_str(), 0700));
    std::ofstream(dir + "/f") << "old";
    hu::test::SaveRecording rec(HU_FSRECORD_BIN, base + "/record", {dir});
    std::vector<std::string> args = rec.args();
    args.insert(args.end(), {"/bin/sh", "-c", r.script, "sh", dir});
    pid_t pid = hu::test::spawn(HU_FSRECORD_BIN, args);
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(rec.mark("done"));
    hu::test::CrashRecord states = rec.record();
    std::string scratch = base + "/states";
    ASSERT_EQ(0, mkdir(scratch.c_str(), 0700));
    auto read = [](const std::string& root) {
      bool there = false;
      std::string t = whole_file(root + "/d/f", &there);
      return there ? t : std::string("no file");
    };
    std::string failures = hu::test::check_crash_states(states, base, scratch, {{"old", "new"}, {{"done", {"new"}}}}, read);
    if (r.holds) {
      EXPECT_EQ("", failures);
    } else {
      EXPECT_NE("", failures);
    }
  }
}

// The bench's figures are rates over the summary's own time: that time goes
// on while the program writes nothing at all (a daemon that only plays).
TEST_F(PowerCut, SummaryTimeRunsWhileNothingIsWritten) {
  std::string dir = root.dir() + "/quiet", summary = root.dir() + "/summary";
  ASSERT_EQ(0, hu_mkdirs(dir.c_str(), 0700));
  pid_t pid = hu::test::spawn(HU_FSRECORD_BIN, {"--summary", summary, "--under", dir, "--", "/bin/sleep", "60"});
  ASSERT_GT(pid, 0);
  auto seconds = [&] {
    std::ifstream in(summary);
    std::string key;
    double v = 0;
    while (in >> key)
      if (key == "seconds" && in >> v) return v;
    return 0.0;
  };
  bool ran = eventually([&] { return seconds() >= 2.0; });
  double seen = seconds();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(ran) << "the summary's time stood at " << seen << " s while the program ran";
}

TEST_F(PowerCut, SecurityDatabase) { run(kStores[0]); }
TEST_F(PowerCut, SecurityDatabaseOfANewUnit) { run(kStores[1]); }
TEST_F(PowerCut, AddressFile) { run(kStores[2]); }
TEST_F(PowerCut, LocalNameSetThroughTheService) { run(kStores[3]); }
TEST_F(PowerCut, AuthorisationSetThroughTheService) { run(kStores[4]); }
TEST_F(PowerCut, BugReport) { run(kStores[5]); }
TEST_F(PowerCut, StationDatabase) { run(kStores[6]); }
TEST_F(PowerCut, StationExport) { run(kStores[7]); }
TEST_F(PowerCut, PictureConversion) { run(kStores[8]); }

}  // namespace
