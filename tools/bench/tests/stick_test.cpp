// Files made on a stick whose file system holds no modes: every program
// that writes onto removable storage, and every create through the
// fixed-name and temporary-file helpers, on a FAT file system. Where the
// machine has FUSE, a real one: a FAT image made by mkfs.vfat, mounted by
// the FUSE FAT driver (which answers a mode change with ENOSYS); beside it
// on any machine, a plain folder behind the preload that refuses every mode
// change there as other such file systems do (ENOSYS, EPERM, EOPNOTSUPP).
// Each file is read back as another machine reads it: copied out of the
// image with mtools, an SQLite file by the sqlite3 shell read-only and
// immutable, as another user.
#include <gtest/gtest.h>
#include <hu/fixedfile.h>
#include <hu/fixedsqlite.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <hu/tmpfile.h>
#include <sqlite3.h>
#include <utiltest/run.h>
#include <vlinksim/peers.h>

#include "storewriters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the helpers' creates, run in a child of this program ----

// Each create of the helpers as their users make files on a stick: "" when
// the file was made, written and closed, else what failed.
struct HelperRow {
  const char* what;
  const char* file;  // what it leaves on the stick ("" for nothing)
  bool lands;        // on a file system that holds no modes
  std::string (*make)(const std::string& dir);
};

std::string failed(const char* call) { return std::string(call) + ": " + strerror(errno); }

std::string write_closed(int fd, const std::string& text) {
  if (fd < 0) return failed("create");
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  const int e = errno;
  if (close(fd) != 0 || !ok) return std::string("write: ") + strerror(ok ? errno : e);
  return "";
}

const HelperRow kHelperRows[] = {
    {"hu_fixed_open O_CREAT (a file of its own, 0640)", "fixed.txt", true,
     [](const std::string& dir) {
       return write_closed(hu_fixed_open((dir + "/fixed.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640, 0),
                           "fixed.txt");
     }},
    {"hu_fixed_open O_DIRECTORY|O_CREAT, then hu_fixed_openat O_CREAT in it", "folder/inner.txt", true,
     [](const std::string& dir) {
       const int folder = hu_fixed_open((dir + "/folder").c_str(), O_RDONLY | O_DIRECTORY | O_CREAT, 0750, 0);
       if (folder < 0) return failed("folder");
       const int fd = hu_fixed_openat(folder, "inner.txt", O_RDWR | O_CREAT, 0640, 0);
       close(folder);
       return write_closed(fd, "folder/inner.txt");
     }},
    {"hu_fixed_open_lock (a lock file, 0644)", "lock", true,
     [](const std::string& dir) {
       int writable = 0;
       const int fd = hu_fixed_open_lock((dir + "/lock").c_str(), 0644, &writable);
       if (fd >= 0 && !writable) {
         close(fd);
         return std::string("opened read-only");
       }
       return write_closed(fd, "lock");
     }},
    {"hu_tmpfile_open (0644), renamed into place", "renamed.txt", true,
     [](const std::string& dir) {
       char path[512];
       const int fd = hu_tmpfile_open(dir.c_str(), "t.", 0644, path, sizeof path);
       std::string why = write_closed(fd, "renamed.txt");
       if (why.empty() && rename(path, (dir + "/renamed.txt").c_str()) != 0) why = failed("rename");
       return why;
     }},
    // Made as 0600: wider than asked, so refused where no mode can be set.
    {"hu_tmpfile_open (0400, narrower than it is made with)", "", false,
     [](const std::string& dir) {
       char path[512];
       return write_closed(hu_tmpfile_open(dir.c_str(), "r.", 0400, path, sizeof path), "never");
     }},
    {"SQLite through the fixed-name VFS (database and journal)", "fixed.db", true,
     [](const std::string& dir) {
       sqlite3* db = nullptr;
       int rc = sqlite3_open_v2((dir + "/fixed.db").c_str(), &db,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                hu_fixed_sqlite_vfs());
       if (rc == SQLITE_OK)
         rc = sqlite3_exec(db,
                           "PRAGMA synchronous=EXTRA; CREATE TABLE t(v TEXT); BEGIN; INSERT INTO t VALUES ('a'); "
                           "INSERT INTO t VALUES ('b'); INSERT INTO t VALUES ('c'); COMMIT;",
                           nullptr, nullptr, nullptr);
       std::string why = rc == SQLITE_OK ? "" : std::string("sqlite: ") + sqlite3_errmsg(db);
       if (sqlite3_close(db) != SQLITE_OK && why.empty()) why = "sqlite: close failed";
       return why;
     }},
};

// Run again as a child (the preload in front of it where asked): each row
// into the folder HU_STICK_HELPERS_DIR names, one line "<row>|<result>" each.
[[maybe_unused]] const int kHelperChild = [] {
  const char* dir = getenv("HU_STICK_HELPERS_DIR");
  if (!dir) return 0;
  for (size_t i = 0; i < sizeof kHelperRows / sizeof kHelperRows[0]; i++) {
    const std::string line = std::to_string(i) + "|" + kHelperRows[i].make(dir) + "\n";
    if (write(1, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  }
  _exit(0);
}();

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- programs run for a result ----

struct Answer {
  int status = -1;
  std::string out;  // standard output and error
};

// bin with args, its output gathered; ended at a deadline far past its need.
Answer run(const char* bin, std::vector<std::string> args, std::vector<std::string> env = {}) {
  Answer a;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return a;
  const pid_t pid = hu::test::spawn(bin, std::move(args), -1, p[1], p[1], std::move(env));
  close(p[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct pollfd pf = {p[0], POLLIN, 0};
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    const int ready = poll(&pf, 1, 500);
    if (ready <= 0) continue;
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    a.out.append(buf, size_t(n));
  }
  close(p[0]);
  a.status = hu::test::wait_exit(pid, 1000);
  return a;
}

// ---- a FAT stick through the FUSE FAT driver ----

constexpr long kFuseMagic = 0x65735546;

class FatStick {
 public:
  FatStick(std::string image, std::string dir) : image_(std::move(image)), dir_(std::move(dir)) {}
  ~FatStick() { unmount(); }
  FatStick(const FatStick&) = delete;
  FatStick& operator=(const FatStick&) = delete;

  // Where the machine cannot mount one: why ("" when it can).
  static std::string unavailable() {
    for (const char* tool : {"/usr/bin/fusefat", "/usr/bin/fusermount", "/usr/sbin/mkfs.vfat", "/usr/bin/mcopy",
                             "/usr/bin/mdir"})
      if (access(tool, X_OK) != 0) return std::string("no ") + tool + " (tools/setup installs it)";
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no FUSE: /dev/fuse: ") + strerror(errno);
    close(fd);
    return "";
  }

  // A new FAT32 image mounted at the folder: "" once it is, else why not.
  std::string mount() {
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, 40 << 20) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return failed("image");
    Answer mkfs = run("/usr/sbin/mkfs.vfat", {"-F", "32", image_});
    if (mkfs.status != 0) return "mkfs.vfat: " + mkfs.out;
    const std::string log = image_ + ".log";
    // Gone with this process: the driver dies with it and the mount with the driver.
    driver_ = hu::test::spawn_logged("/usr/bin/fusefat", {"-f", "-o", "rw+,auto_unmount", image_, dir_}, log);
    const bool up = hu::test::wait_started([&] {
      struct statfs fs {};
      return (statfs(dir_.c_str(), &fs) == 0 && fs.f_type == kFuseMagic) || waitpid(driver_, nullptr, WNOHANG) != 0;
    });
    struct statfs fs {};
    if (!up || statfs(dir_.c_str(), &fs) != 0 || fs.f_type != kFuseMagic) {
      hu::test::stop(driver_);
      driver_ = -1;
      return "the FUSE FAT driver did not mount it: " + hu::test::file_text(log);
    }
    return "";
  }

  // Unmounted and its driver ended, everything written in the image; false
  // when the mount was still busy (then taken away lazily).
  bool unmount() {
    if (driver_ < 0) return true;
    bool clean = run("/usr/bin/fusermount", {"-u", dir_}).status == 0;
    if (!clean) run("/usr/bin/fusermount", {"-u", "-z", dir_});
    if (hu::test::wait_exit(driver_, 30000) != 0) clean = false;
    driver_ = -1;
    return clean;
  }

  // Every file on the image ("name" or "folder/name"), as mtools lists it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    Answer a = run("/usr/bin/mdir", {"-i", image_, "-/", "-b", "::/"});
    std::istringstream lines(a.out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("::/", 0) == 0 && l.back() != '/') out.insert(l.substr(3));
    return out;
  }
  // A file copied out of the image with mtools to `to`.
  bool copy_out(const std::string& name, const std::string& to) const {
    return run("/usr/bin/mcopy", {"-i", image_, "-n", "::/" + name, to}).status == 0;
  }

 private:
  std::string image_, dir_;
  pid_t driver_ = -1;
};

// ---- reading back as another machine ----

// Files of a plain folder, as "name" or "folder/name".
std::set<std::string> files_under(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out.insert(std::filesystem::relative(it->path(), dir, ec).string());
  return out;
}

// A folder any user can read, for the copies read back; gone with it.
class ReadBack {
 public:
  ReadBack() {
    char tmpl[] = "/tmp/hu-stick-read-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    if (!dir_.empty()) chmod(dir_.c_str(), 0755);
  }
  ~ReadBack() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The sqlite3 shell's answer on the file, opened read-only and immutable,
// as the user nobody where this runs as root.
std::string shell_as_nobody(const std::string& file, const std::string& sql) {
  std::vector<std::string> args = {"-batch", "-bail", "-readonly", "-init", "/dev/null", "file:" + file + "?immutable=1",
                                   sql};
  Answer a;
  if (geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/sqlite3"});
    a = run("/usr/bin/setpriv", args);
  } else {
    a = run("/usr/bin/sqlite3", args);
  }
  return a.status == 0 ? a.out : "status " + std::to_string(a.status) + ": " + a.out;
}

// ---- the sweep ----

// What a file on the stick must hold, read back from `copy`; "" when it does.
std::string check_file(const std::string& name, const std::string& copy) {
  const std::string base = name.substr(name.rfind('/') + 1);
  if (base.rfind("DABdata_", 0) == 0)
    return shell_as_nobody(copy, "PRAGMA quick_check; SELECT count(*) FROM EsbTable;") == "ok\n33\n"
               ? ""
               : shell_as_nobody(copy, "PRAGMA quick_check; SELECT count(*) FROM EsbTable;");
  if (base.rfind("Analog_", 0) == 0)
    return shell_as_nobody(copy, "PRAGMA quick_check; SELECT count(*) FROM station;") == "ok\n1\n"
               ? ""
               : shell_as_nobody(copy, "PRAGMA quick_check; SELECT count(*) FROM station;");
  if (base == "fixed.db") {
    const std::string got = shell_as_nobody(copy, "PRAGMA quick_check; SELECT group_concat(v) FROM t;");
    return got == "ok\na,b,c\n" ? "" : got;
  }
  const std::string bytes = hu::test::file_text(copy);
  if (base.rfind("bugreport_", 0) == 0) return bytes == benchreport::text() ? "" : "the report differs";
  const std::string written = name.substr(name.find('/') + 1);  // what its row wrote: its name on the stick
  return bytes == written ? "" : "holds \"" + bytes + "\"";
}

struct Medium {
  const char* what;
  int refusal;  // the preload's answer to a mode change; 0: a FAT image through FUSE
};

void PrintTo(const Medium& m, std::ostream* os) { *os << m.what; }

const Medium kMedia[] = {
    {"a FAT image through the FUSE FAT driver", 0},
    {"a folder whose mode changes fail with ENOSYS", ENOSYS},
    {"a folder whose mode changes fail with EPERM", EPERM},
    {"a folder whose mode changes fail with EOPNOTSUPP", EOPNOTSUPP},
};

class StickTest : public ::testing::TestWithParam<Medium> {
 protected:
  StickTest() : root("/tmp") {}
  void TearDown() override {
    for (auto& s : sticks_) EXPECT_TRUE(s->unmount()) << "a mount still busy at the end";
  }
  // The sticks at "/storage/usb0" and "/storage/usb1": FAT images mounted
  // there, or plain folders with the preload's words for the programs. ""
  // once in, else why the medium cannot be had here.
  std::string plug(const Medium& m) {
    for (const char* s : {"/storage/usb0", "/storage/usb1"}) EXPECT_EQ(0, hu_mkdirs(s, 0770));
    if (m.refusal) {
      preload_env_ = {"HU_TEST_NOMODE_DIR=" + hu::path("/storage"), "HU_TEST_NOMODE_ERRNO=" + std::to_string(m.refusal)};
      return "";
    }
    if (std::string why = FatStick::unavailable(); !why.empty())
      return why + "; the folders whose mode changes fail stand in";
    for (const char* s : {"usb0", "usb1"}) {
      sticks_.push_back(
          std::make_unique<FatStick>(root.dir() + "/" + s + ".img", hu::path(std::string("/storage/") + s)));
      if (std::string why = sticks_.back()->mount(); !why.empty()) return why;
    }
    return "";
  }
  bool fat() const { return !sticks_.empty(); }
  // The preload where the mode refusal is the preload's, with more words.
  std::string preload() const { return preload_env_.empty() ? "" : CALLFAIL_LIB; }
  std::vector<std::string> daemon_env(std::vector<std::string> more = {}) const {
    more.insert(more.end(), preload_env_.begin(), preload_env_.end());
    return more;
  }

  // Each file left on the sticks (usb0/..., usb1/...) copied to `to`:
  // after the unmount, with mtools, from a FAT image.
  std::map<std::string, std::string> take_out(const std::string& to) {
    std::map<std::string, std::string> out;
    const char* names[] = {"usb0", "usb1"};
    for (int k = 0; k < 2; k++) {
      std::set<std::string> files;
      if (fat()) {
        EXPECT_TRUE(sticks_[size_t(k)]->unmount()) << names[k] << " still busy";
        files = sticks_[size_t(k)]->files();
      } else {
        files = files_under(hu::path(std::string("/storage/") + names[k]));
      }
      for (const std::string& f : files) {
        std::string flat = std::string(names[k]) + "_" + f;
        for (char& c : flat)
          if (c == '/') c = '_';
        const std::string copy = to + "/" + flat;
        const bool copied = fat() ? sticks_[size_t(k)]->copy_out(f, copy)
                                  : std::filesystem::copy_file(hu::path(std::string("/storage/") + names[k] + "/" + f),
                                                               copy);
        EXPECT_TRUE(copied) << f;
        chmod(copy.c_str(), 0644);
        out[std::string(names[k]) + "/" + f] = copy;
      }
    }
    return out;
  }

  hu::test::TempRoot root;
  std::vector<std::unique_ptr<FatStick>> sticks_;
  std::vector<std::string> preload_env_;
};

// Every writer onto the sticks, then every file read back as another
// machine reads it: each lands whole, nothing else is left there, and the
// refusal is logged once for the daemon's many files.
TEST_P(StickTest, EveryFileMadeOnTheStickLandsWholeAndReads) {
  const Medium& m = GetParam();
  ASSERT_NO_FATAL_FAILURE(benchdab::prepare_export("/storage/usb1"));
  if (const std::string why = plug(m); !why.empty()) GTEST_SKIP() << m.what << ": " << why;
  SCOPED_TRACE(m.what);

  // The helpers' creates, from a child this program starts again.
  std::vector<std::string> env = {"HU_STICK_HELPERS_DIR=" + hu::path("/storage/usb1")};
  if (!preload().empty()) {
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back("LD_PRELOAD=" + preload());
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    env.insert(env.end(), preload_env_.begin(), preload_env_.end());
  }
  const Answer helpers = run(self_path().c_str(), {}, env);
  ASSERT_EQ(0, helpers.status) << helpers.out;
  for (size_t i = 0; i < sizeof kHelperRows / sizeof kHelperRows[0]; i++) {
    const HelperRow& r = kHelperRows[i];
    const std::string tag = std::to_string(i) + "|";
    const size_t at = helpers.out.find("\n" + tag) != std::string::npos ? helpers.out.find("\n" + tag) + 1
                      : helpers.out.rfind(tag, 0) == 0                   ? 0
                                                                         : std::string::npos;
    ASSERT_NE(std::string::npos, at) << r.what << "\n" << helpers.out;
    const std::string result = helpers.out.substr(at + tag.size(), helpers.out.find('\n', at) - at - tag.size());
    if (r.lands) EXPECT_EQ("", result) << r.what;
    else EXPECT_NE("", result) << r.what << ": made all the same";
  }

  // The DAB export to the stick in port 1 and a bug report to port 0.
  {
    benchdab::DabDaemon d;
    ASSERT_TRUE(d.start(root.dir() + "/dabsvcd.log", "/usr/bin/env", {}, preload(), daemon_env())) << d.log();
    ASSERT_TRUE(benchdab::export_to(d, 1, 1)) << d.log();
    EXPECT_EQ(2u, d.logged("Success copy file : /storage/usb1/")) << d.log();
    EXPECT_EQ(0u, d.logged("Write funcion Error")) << d.log();
    EXPECT_EQ(1u, d.logged("its file system takes no mode")) << d.log();

    vlinksim::FakeUiNode ui;
    ASSERT_EQ(0, ui.start());
    utiltest::script(root.dir() + "/fakebin", "bugreport", benchreport::kScript);
    utiltest::RunOptions opt;
    opt.env["PATH"] = root.dir() + "/fakebin:/usr/bin:/bin";
    if (!preload().empty()) {
      utiltest::preload(opt, preload());
      for (const std::string& e : preload_env_) opt.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    utiltest::Run r = utiltest::start(USBBUGREPORT_BIN, opt);
    ASSERT_TRUE(utiltest::wait(r)) << "usbbugreport did not end";
    EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
    EXPECT_TRUE(ui.waitCount(2)) << r.output;
    bool saved = false;
    for (const vlinksim::NodeMessage& n : ui.received())
      saved = saved || n.data.find("Bugreport saved in USB Storage") != std::string::npos;
    EXPECT_TRUE(saved) << r.output;
    ui.stop();
  }

  ReadBack back;
  ASSERT_FALSE(back.dir().empty());
  const std::map<std::string, std::string> copies = take_out(back.dir());
  std::set<std::string> want = {"usb0/bugreport_", "usb1/DABdata_", "usb1/Analog_"};
  for (const HelperRow& r : kHelperRows)
    if (*r.file) want.insert(std::string("usb1/") + r.file);
  std::string found;
  for (const auto& [name, copy] : copies) {
    found += name + " ";
    std::string matched;
    for (const std::string& w : want)
      if (name == w || (w.back() == '_' && name.rfind(w, 0) == 0)) matched = w;
    EXPECT_FALSE(matched.empty()) << name << ": left on the stick";
    if (matched.empty()) continue;
    want.erase(matched);
    EXPECT_EQ("", check_file(name, copy)) << name;
  }
  for (const std::string& w : want) ADD_FAILURE() << w << "... not on the stick; found: " << found;
  printf("[ stick    ] %s: %zu files read back%s\n", m.what, copies.size(),
         geteuid() == 0 ? ", the databases as nobody" : "");
}

INSTANTIATE_TEST_SUITE_P(Media, StickTest, ::testing::ValuesIn(kMedia), [](const auto& info) {
  switch (info.param.refusal) {
    case 0: return std::string("FatThroughFuse");
    case ENOSYS: return std::string("RefusedWithENOSYS");
    case EPERM: return std::string("RefusedWithEPERM");
    default: return std::string("RefusedWithEOPNOTSUPP");
  }
});

// The stick pulled out in the middle of the export's first copy: both copies
// are reported failed and nothing of them is left on it; put back, the next
// export lands whole. On a FAT image where FUSE works, else on a folder.
TEST(PulledStick, ExportReportedFailedNothingLeftAndTheNextOneWhole) {
  hu::test::TempRoot root("/tmp");
  ASSERT_NO_FATAL_FAILURE(benchdab::prepare_export("/storage/usb1"));
  std::unique_ptr<FatStick> stick;
  if (FatStick::unavailable().empty()) {
    stick = std::make_unique<FatStick>(root.dir() + "/usb1.img", hu::path("/storage/usb1"));
    const std::string why = stick->mount();
    if (!why.empty()) {
      printf("[ plain    ] no FAT image here (%s): a plain folder\n", why.c_str());
      stick.reset();
    }
  }
  const std::string pulled = root.dir() + "/pulled";
  const int flag = open(pulled.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(flag, 0);
  close(flag);
  auto on_stick = [&] {
    std::set<std::string> names = files_under(hu::path("/storage/usb1"));
    std::string all;
    for (const std::string& n : names) all += n + " ";
    return all;
  };
  ReadBack back;
  {
    benchdab::DabDaemon d;
    ASSERT_TRUE(d.start(root.dir() + "/dabsvcd.log", "/usr/bin/env", {}, CALLFAIL_LIB,
                        {"HU_TEST_PULL_DIR=" + hu::path("/storage/usb1"), "HU_TEST_PULL_AFTER=8192",
                         "HU_TEST_PULL_WHILE=" + pulled}))
        << d.log();
    ASSERT_TRUE(benchdab::export_to(d, 1, 1)) << d.log();
    EXPECT_EQ(1u, d.logged("Write funcion Error!!! /storage/usb1/DABdata_")) << d.log();
    EXPECT_EQ(1u, d.logged("Write funcion Error!!! /storage/usb1/Analog_")) << d.log();
    EXPECT_EQ(0u, d.logged("Success copy file : /storage/usb1/")) << d.log();
    EXPECT_EQ("", on_stick()) << d.log();

    ASSERT_EQ(0, unlink(pulled.c_str()));  // put back
    ASSERT_TRUE(benchdab::export_to(d, 1, 2)) << d.log();
    EXPECT_EQ(2u, d.logged("Success copy file : /storage/usb1/")) << d.log();
    EXPECT_EQ(2u, d.logged("Write funcion Error")) << d.log();
  }
  ASSERT_FALSE(back.dir().empty());
  std::set<std::string> names;
  if (stick) {
    ASSERT_TRUE(stick->unmount());
    names = stick->files();
  } else {
    names = files_under(hu::path("/storage/usb1"));
  }
  ASSERT_EQ(2u, names.size()) << on_stick();
  for (const std::string& n : names) {
    const std::string copy = back.dir() + "/" + n;
    ASSERT_TRUE(stick ? stick->copy_out(n, copy)
                      : std::filesystem::copy_file(hu::path("/storage/usb1/" + n), copy));
    chmod(copy.c_str(), 0644);
    EXPECT_EQ("", check_file(n, copy)) << n;
  }
}

}  // namespace
