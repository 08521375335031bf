#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/initctl.h>
#include <hu/logcapture.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/tmpfile.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <hu/secondcopy.h>
#include <hu/storagefault.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

TEST(Properties, SetGetDefaultAndList) {
  hu::test::TempRoot root;
  char v[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("persist.x", v, "dflt"), 4);
  EXPECT_STREQ(v, "dflt");
  EXPECT_EQ(property_get("persist.x", v, nullptr), 0);
  EXPECT_STREQ(v, "");
  ASSERT_EQ(property_set("persist.x", "hello"), 0);
  ASSERT_EQ(property_set("a.b", ""), 0);
  EXPECT_EQ(property_get("persist.x", v, "dflt"), 5);
  EXPECT_STREQ(v, "hello");
  std::map<std::string, std::string> all;
  property_list([](const char* k, const char* val, void* c) {
    (*static_cast<std::map<std::string, std::string>*>(c))[k] = val;
  }, &all);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["persist.x"], "hello");
}

// The store on a file system that takes no writes (a read-only bind
// mount): every value reads and lists as stored, the serial reads, and a set
// is refused (-1, errno EROFS); no file is removed or changed.
TEST(Properties, AReadOnlyStoreReadsAndRefusesSets) {
  hu::test::TempRoot root;
  ASSERT_EQ(property_set("persist.sys.bt.mac", "00025B00C0DE"), 0);
  ASSERT_EQ(property_set("a.b", "two"), 0);
  const std::string dir = hu::path("/dev/__properties__");
  const auto before = hu::test::folder_files(dir);
  const auto names = hu::test::names_in(dir);
  std::string r = hu::test::in_child_text([&]() -> std::string {
    std::string why = hu::test::impose(hu::test::StorageFault::kReadOnly, dir);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    char v[PROPERTY_VALUE_MAX];
    if (property_get("persist.sys.bt.mac", v, "none") != 12 || std::string(v) != "00025B00C0DE")
      out += std::string("a value reads as \"") + v + "\"; ";
    std::map<std::string, std::string> all;
    property_list([](const char* k, const char* val, void* c) {
      (*static_cast<std::map<std::string, std::string>*>(c))[k] = val;
    }, &all);
    if (all.size() != 2 || all["a.b"] != "two") out += "the list is not the stored one; ";
    const unsigned long long serial = hu_property_serial();
    errno = 0;
    if (property_set("a.b", "three") != -1) out += "a set answered done; ";
    else if (errno != EROFS) out += std::string("a set refused with ") + strerror(errno) + "; ";
    if (property_set("new.key", "x") != -1) out += "a new key answered done; ";
    if (property_get("a.b", v, "none") != 3 || std::string(v) != "two") out += "a refused set changed a value; ";
    if (hu_property_serial() != serial) out += "the serial moved; ";
    return out;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ("", r);
  EXPECT_EQ(before, hu::test::folder_files(dir));
  EXPECT_EQ(names, hu::test::names_in(dir));
}

namespace {
// How a store fails a set: nothing (a fault of the device-file seam or a
// folder in the key's place) or a storage fault on a path of the store.
struct StoreFault {
  const char* what;
  unsigned seam_kinds;      // on seam_path, once
  const char* seam_path;    // the key's or the serial's system path
  bool storage;             // storage_fault on storage_path
  hu::test::StorageFault storage_fault;
  const char* storage_path;  // under the store: "" the store, ".serial"
  bool folder_at_key;       // a folder with a file in it where the value goes
  bool no_serial;           // a store whose serial is not made yet
  const char* value;        // what the failed set writes
  int err;                  // its errno
};
}  // namespace

// A set the store cannot carry out at any of its steps (the new file's
// open, its write, its close, the serial's open, reservation or mapping,
// the rename) answers -1 with the step's error and leaves the store as it
// was: the old value reads, the serial a reader keeps values by has not
// moved, the store's files (".serial" and ".tmp" included) hold what they
// held. Once the fault is gone the same set is done.
TEST(Properties, ASetThatFailsLeavesTheValueAndTheSerial) {
  using hu::test::StorageFault;
  constexpr const char* kKey = "sys.state.flag";
  constexpr const char* kAtKey = "/dev/__properties__/sys.state.flag";
  constexpr const char* kAtSerial = "/dev/__properties__/.serial";
  const StoreFault cases[] = {
      {"new file's open", HU_DEV_OPEN, kAtKey, false, {}, "", false, false, "1", EMFILE},
      {"write", HU_DEV_WRITE, kAtKey, false, {}, "", false, false, "1", EIO},
      {"close", HU_DEV_FLUSH, kAtKey, false, {}, "", false, false, "1", EIO},
      {"serial's open", HU_DEV_OPEN, kAtSerial, false, {}, "", false, false, "1", ENFILE},
      {"serial's mapping", HU_DEV_MMAP, kAtSerial, false, {}, "", false, false, "1", ENOMEM},
      {"rename", HU_DEV_RENAME, kAtKey, false, {}, "", false, false, "1", EIO},
      {"read-only store", 0, nullptr, true, StorageFault::kReadOnly, "", false, false, "1", EROFS},
      {"full disk", 0, nullptr, true, StorageFault::kFullDisk, "", false, false, "1", ENOSPC},
      {"file-size limit", 0, nullptr, true, StorageFault::kSizeLimit, "", false, false, "a value over sixteen bytes",
       EFBIG},
      {"read-only serial", 0, nullptr, true, StorageFault::kReadOnly, "/.serial", false, false, "1", EROFS},
      {"full disk, no serial yet", 0, nullptr, true, StorageFault::kFullDisk, "", false, true, "", ENOSPC},
      {"a folder at the key", 0, nullptr, false, {}, "", true, false, "1", EISDIR},
  };
  std::string skipped;  // the faults this machine cannot put on; the other cases still run
  for (const StoreFault& c : cases) {
    SCOPED_TRACE(c.what);
    hu::test::TempRoot root;
    // Empty where the disk is full: no page of it goes with the rename to
    // make room for the serial's.
    const std::string old_value = c.no_serial ? "" : "0";
    ASSERT_EQ(property_set(kKey, old_value.c_str()), 0);
    ASSERT_EQ(property_set("sys.other", "x"), 0);
    const std::string dir = hu::path("/dev/__properties__");
    if (c.no_serial) {
      ASSERT_EQ(0, unlink((dir + "/.serial").c_str()));
    }
    std::string r = hu::test::in_child_text([&]() -> std::string {
      if (c.seam_kinds) hu_dev_fail_next(c.seam_path, c.seam_kinds, c.err, 1);
      if (c.folder_at_key) {
        std::filesystem::remove(dir + "/" + kKey);
        std::filesystem::create_directories(dir + "/" + kKey + "/held");
      }
      const std::string fault_at = dir + c.storage_path;
      if (c.storage) {
        const std::string why = hu::test::impose(c.storage_fault, fault_at);
        if (!why.empty()) return "skip: " + why;
        // The full disk's copy of the store as it was, its folder of new
        // files included.
        mkdir((dir + "/.tmp").c_str(), 0755);
      }
      // Read here, under the fault: a serial mapped before a full disk's
      // copy of the store would be the one under it.
      const unsigned long long serial = hu_property_serial();
      auto files = hu::test::folder_files(dir);
      const auto names = hu::test::names_in(dir);
      const auto waiting = hu::test::names_in(dir + "/.tmp");
      std::string out;
      errno = 0;
      if (property_set(kKey, c.value) != -1) return "the set answered done";
      if (errno != c.err) out += std::string("the set failed with ") + strerror(errno) + "; ";
      char v[PROPERTY_VALUE_MAX];
      if (!c.folder_at_key && (property_get(kKey, v, "none") != (int)old_value.size() || v != old_value))
        out += std::string("the value reads \"") + v + "\"; ";
      if (hu_property_serial() != serial) out += "the serial moved; ";
      auto files_after = hu::test::folder_files(dir);
      auto names_after = hu::test::names_in(dir);
      // A serial the set made and could not reserve is left empty, as good
      // as none to a reader.
      if (c.no_serial && files_after.count(".serial") && files_after[".serial"].size() < sizeof(uint64_t)) {
        files_after.erase(".serial");
        names_after.erase(".serial");
      }
      if (files_after != files) out += "the store's files changed; ";
      if (names_after != names) out += "the store's names changed; ";
      if (hu::test::names_in(dir + "/.tmp") != waiting) out += "a new file was left; ";
      if (c.storage && !hu::test::lift(c.storage_fault, fault_at)) return out + "the fault stays";
      if (c.folder_at_key) std::filesystem::remove_all(dir + "/" + kKey);
      if (property_set(kKey, c.value) != 0) return out + std::string("the next set failed: ") + strerror(errno);
      if (property_get(kKey, v, "none") != (int)strlen(c.value) || std::string(v) != c.value)
        out += std::string("after the next set the value reads \"") + v + "\"; ";
      if (hu_property_serial() == serial) out += "the next set left the serial; ";
      return out;
    });
    if (r.rfind("skip: ", 0) == 0) {
      skipped += std::string(c.what) + ": " + r.substr(6) + "; ";
      continue;
    }
    EXPECT_EQ("", r);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Properties, LengthLimitsAndBadKeys) {
  hu::test::TempRoot root;
  std::string key31(31, 'k'), key32(32, 'k');
  std::string val91(91, 'v'), val92(92, 'v');
  EXPECT_EQ(property_set(key31.c_str(), "1"), 0);
  EXPECT_EQ(property_set(key32.c_str(), "1"), -1);
  EXPECT_EQ(property_set("ok.key", val91.c_str()), 0);
  EXPECT_EQ(property_set("ok.key", val92.c_str()), -1);
  char v[PROPERTY_VALUE_MAX];
  property_get("ok.key", v, "");
  EXPECT_EQ(std::string(v), val91);  // the refused write changed nothing
  for (const char* bad : {"", "../etc", "a/b", ".hidden", "sp ace"})
    EXPECT_EQ(property_set(bad, "1"), -1) << bad;
}

// A value longer than a caller's buffer (written into the store by another
// tool, or a default) is cut between characters, never inside one.
TEST(Properties, LongValuesAreCutBetweenCharacters) {
  hu::test::TempRoot root;
  ASSERT_EQ(property_set("seed", "1"), 0);  // the store exists
  std::string e50, e45;
  for (int i = 0; i < 50; i++) e50 += "\xC3\xA9";
  for (int i = 0; i < 45; i++) e45 += "\xC3\xA9";
  const std::string smile = "\xF0\x9F\x98\x80";
  struct {
    const char* key;
    std::string stored;
    std::string got;
  } cases[] = {
      {"long.e", e50, e45},
      {"long.smile", std::string(89, 'x') + smile + "y", std::string(89, 'x')},
      {"long.fits", std::string(87, 'x') + smile + "y", std::string(87, 'x') + smile},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::ofstream(hu::path(std::string("/dev/__properties__/") + c.key)) << c.stored;
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get(c.key, v, ""), (int)c.got.size());
    EXPECT_EQ(std::string(v), c.got);
    EXPECT_EQ(property_get("long.none", v, c.stored.c_str()), (int)c.got.size());
    EXPECT_EQ(std::string(v), c.got);
  }
  std::map<std::string, std::string> all;
  property_list([](const char* k, const char* val, void* m) {
    (*static_cast<std::map<std::string, std::string>*>(m))[k] = val;
  }, &all);
  EXPECT_EQ(all["long.e"], e45);
}

TEST(Properties, VisibleAcrossProcesses) {
  hu::test::TempRoot root;
  pid_t pid = fork();
  if (pid == 0) {
    _exit(property_set("sys.from.child", "42") == 0 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  char v[PROPERTY_VALUE_MAX];
  property_get("sys.from.child", v, "");
  EXPECT_STREQ(v, "42");
  // And back: the child sees what the parent set.
  property_set("sys.from.parent", "7");
  pid = fork();
  if (pid == 0) {
    char c[PROPERTY_VALUE_MAX];
    property_get("sys.from.parent", c, "");
    _exit(strcmp(c, "7") == 0 ? 0 : 1);
  }
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Readers that keep values compare the store's serial: it stays while
// nothing is set and changes with every set, this process's or another's,
// and with bytes written over it in place (the bench's shell setprop).
TEST(Properties, SerialChangesWithEverySet) {
  hu::test::TempRoot root;
  const unsigned long long none = hu_property_serial();
  EXPECT_EQ(none, hu_property_serial());
  struct stat st;
  EXPECT_NE(0, stat(hu::path("/dev/__properties__").c_str(), &st)) << "a reader makes no store";

  ASSERT_EQ(property_set("a.b", "1"), 0);
  const unsigned long long first = hu_property_serial();
  EXPECT_NE(none, first) << "the store this process made is seen at once";
  EXPECT_EQ(first, hu_property_serial());
  ASSERT_EQ(property_set("a.b", "1"), 0);
  const unsigned long long second = hu_property_serial();
  EXPECT_NE(first, second) << "the same value set again";
  EXPECT_EQ(property_set("bad key", "1"), -1);
  EXPECT_EQ(second, hu_property_serial()) << "a refused set changes nothing";

  pid_t pid = fork();
  if (pid == 0) _exit(property_set("sys.from.child", "1") == 0 ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const unsigned long long third = hu_property_serial();
  EXPECT_NE(second, third) << "another process's set";

  int fd = open(hu::path("/dev/__properties__/.serial").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, 0), (ssize_t)sizeof bytes);
  close(fd);
  const unsigned long long fourth = hu_property_serial();
  EXPECT_NE(third, fourth) << "new bytes written over it";

  hu::test::TempRoot other;
  EXPECT_NE(fourth, hu_property_serial()) << "another root";
}

// A store another process makes after this one looked is found within a
// short while.
TEST(Properties, SerialOfAStoreMadeElsewhereIsFound) {
  hu::test::TempRoot root;
  const unsigned long long none = hu_property_serial();
  pid_t pid = fork();
  if (pid == 0) _exit(property_set("sys.first", "1") == 0 ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hu_property_serial() == none && std::chrono::steady_clock::now() < deadline) usleep(5000);
  EXPECT_NE(none, hu_property_serial());
}

TEST(Properties, CtlRequestsAreRecordedAndHooked) {
  hu::test::TempRoot root;
  std::vector<hu::CtlRequest> seen;
  hu::set_ctl_hook([&](const hu::CtlRequest& r) { seen.push_back(r); });
  EXPECT_EQ(property_set("ctl.start", "mdnsd_carplay"), 0);
  EXPECT_EQ(property_set("ctl.stop", "adbd"), 0);
  hu::set_ctl_hook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  auto recorded = hu::ctl_requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].action, "start");
  EXPECT_EQ(recorded[0].service, "mdnsd_carplay");
  EXPECT_EQ(recorded[1].action, "stop");
  char v[PROPERTY_VALUE_MAX];
  property_get("ctl.start", v, "none");
  EXPECT_STREQ(v, "none");  // not stored as a property
}

// A request the store cannot take whole (a size limit cuts its line) fails
// with the store's error and leaves nothing of itself: init, reading the
// requests two words at a time, still pairs every later one rightly.
TEST(Properties, ACtlRequestCutShortLeavesNothing) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, property_set("ctl.start", "first"));
  const std::string ctl = hu::path("/dev/__properties__/.ctl");
  const std::string r = hu::test::in_child_text([&]() -> std::string {
    hu::test::StorageFaultSize size;
    size.size_limit = hu::test::file_text(ctl).size() + 4;  // "stop" fits, " svc\n" does not
    const std::string why = hu::test::impose(hu::test::StorageFault::kSizeLimit, ctl, size);
    if (!why.empty()) return "skip: " + why;
    errno = 0;
    std::string out;
    if (property_set("ctl.stop", "svc") != -1) out += "the cut request answered done; ";
    else if (errno != EFBIG) out += std::string("it failed with ") + strerror(errno) + "; ";
    if (!hu::test::lift(hu::test::StorageFault::kSizeLimit, ctl)) return out + "the limit stays";
    if (property_set("ctl.start", "last") != 0) out += std::string("the next request failed: ") + strerror(errno);
    return out;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ("", r);
  const auto requests = hu::ctl_requests();
  ASSERT_EQ(2u, requests.size()) << hu::test::file_text(ctl);
  EXPECT_EQ("start", requests[1].action);
  EXPECT_EQ("last", requests[1].service);
}

namespace {
bool wait_prop(const char* key, const char* want, int ms) {
  char v[PROPERTY_VALUE_MAX];
  return hu::test::eventually_true(
      [&] {
        property_get(key, v, "");
        return strcmp(v, want) == 0;
      },
      ms);
}
}  // namespace

// The bench's init starts and stops its services, sees one that ends by
// itself, and sleeps while nothing comes: over two idle seconds, with a
// service running, it wakes a handful of times at most (a pass every 20 ms
// would be a hundred).
TEST(Properties, BenchInitStartsAndStopsServices) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/etc", 0755), 0);
  FILE* f = fopen(hu::path("/etc/hu-init.services").c_str(), "w");
  ASSERT_TRUE(f);
  fprintf(f, "# name program args\nsleeper /bin/sleep 30\nbrief /bin/true\n");
  fclose(f);
  pid_t init = fork();
  if (init == 0) {
    execl(HU_INIT_BIN, "hu-init", (char*)nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_prop("init.ready", "1", hu::test::kStartMs));  // init took its starting point
  ASSERT_EQ(property_set("ctl.start", "sleeper"), 0);
  EXPECT_TRUE(wait_prop("init.svc.sleeper", "running", 20000));
  const long before = hu::test::process_wakeups(init);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the window
  EXPECT_LE(hu::test::process_wakeups(init) - before, 10) << "init woke while nothing came";
  ASSERT_EQ(property_set("ctl.start", "brief"), 0);
  EXPECT_TRUE(wait_prop("init.svc.brief", "stopped", 20000));  // it ended by itself
  ASSERT_EQ(property_set("ctl.stop", "sleeper"), 0);
  EXPECT_TRUE(wait_prop("init.svc.sleeper", "stopped", 20000));
  kill(init, SIGTERM);
  int st;
  ASSERT_EQ(waitpid(init, &st, 0), init);
  EXPECT_TRUE(WIFEXITED(st));
}

namespace {
// A service of the bench's init as a shell script under the root.
void write_script(const std::string& system_path, const std::string& body) {
  ASSERT_TRUE(hu::test::write_file(system_path, "#!/bin/sh\n" + body));
  ASSERT_EQ(0, chmod(hu::path(system_path).c_str(), 0755));
}
std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX];
  property_get(key, v, "");
  return v;
}
// The pid a service script wrote at its start (0 while there is none).
pid_t written_pid(const std::string& system_path) {
  return (pid_t)atoi(hu::test::file_text(hu::path(system_path)).c_str());
}
bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }
// Services a test left without their init are killed at its end.
struct Orphans {
  std::vector<std::string> pid_files;
  ~Orphans() {
    for (const auto& f : pid_files)
      if (pid_t p = written_pid(f); p > 0) kill(p, SIGKILL);
  }
};
}  // namespace

// An init whose request file cannot be made ends with the reason, not with
// the watch's on the file that is not there, nor ready without it.
TEST(Properties, InitWithoutItsRequestFileEndsSayingWhy) {
  hu::test::TempRoot root;
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services", ""));
  ASSERT_TRUE(hu::test::block_property(".ctl"));
  const std::string log = root.dir() + "/init.log";
  const pid_t init = hu::test::spawn_logged(HU_INIT_BIN, {}, log);
  EXPECT_EQ(1, hu::test::wait_exit(init, hu::test::kStartMs)) << hu::test::file_text(log);
  EXPECT_NE(std::string::npos, hu::test::file_text(log).find("cannot watch for requests and signals: Is a directory"))
      << hu::test::file_text(log);
  EXPECT_NE("1", prop("init.ready"));
}

// What the bench's init says is true after its stop: its services read
// "stopped" and "init.ready" "0", so a start asked of the next init as soon
// as that one reads "1" is carried out. An init that was killed leaves its
// word behind; the next one starts from true states.
TEST(Properties, BenchInitLeavesTrueStatesForTheNext) {
  hu::test::TempRoot root;
  Orphans orphans{{"/tick.pid"}};
  write_script("/tick.sh", "echo $$ > " + root.dir() + "/tick.pid\nexec sleep 1000\n");
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services", "tick " + root.dir() + "/tick.sh\n"));
  auto start_init = [&](const char* log) {
    return hu::test::spawn_logged(HU_INIT_BIN, {}, root.dir() + "/" + log);
  };
  pid_t init = start_init("init1.log");
  ASSERT_TRUE(wait_prop("init.ready", "1", hu::test::kStartMs));
  ASSERT_EQ(0, property_set("ctl.start", "tick"));
  ASSERT_TRUE(hu::test::wait_started([] { return written_pid("/tick.pid") > 0; }));
  EXPECT_TRUE(wait_prop("init.svc.tick", "running", hu::test::kStartMs));
  const pid_t tick = written_pid("/tick.pid");
  ASSERT_EQ(0, kill(init, SIGTERM));
  EXPECT_EQ(0, hu::test::wait_exit(init, hu::test::kStartMs));
  EXPECT_TRUE(gone(tick));
  EXPECT_EQ("stopped", prop("init.svc.tick"));
  EXPECT_EQ("0", prop("init.ready"));

  ASSERT_EQ(0, unlink(hu::path("/tick.pid").c_str()));
  init = start_init("init2.log");
  ASSERT_TRUE(wait_prop("init.ready", "1", hu::test::kStartMs));
  ASSERT_EQ(0, property_set("ctl.start", "tick"));
  EXPECT_TRUE(hu::test::wait_started([] { return written_pid("/tick.pid") > 0; }))
      << "the start was lost: " << hu::test::file_text(root.dir() + "/init2.log");
  EXPECT_TRUE(wait_prop("init.svc.tick", "running", hu::test::kStartMs));

  hu::test::stop(init);  // SIGKILL: its service outlives it, "running" and "1" stay
  init = start_init("init3.log");
  EXPECT_TRUE(hu::test::wait_started([&] {
    return hu::test::file_text(root.dir() + "/init3.log").find("bench init up") != std::string::npos;
  }));
  EXPECT_EQ("stopped", prop("init.svc.tick"));
  EXPECT_EQ("1", prop("init.ready"));
  ASSERT_EQ(0, kill(init, SIGTERM));
  EXPECT_EQ(0, hu::test::wait_exit(init, hu::test::kStartMs));
}

// A stop is SIGTERM, then SIGKILL once the grace period is over: a service
// that ends on SIGTERM runs its own end, one that ignores it is killed, by a
// ctl.stop as by the stop of init itself, which then ends (status 0) with
// every service "stopped". A start asked while its service is being stopped
// starts it again once it has ended.
TEST(Properties, BenchInitStopsWhatIgnoresSigtermAfterItsGrace) {
  hu::test::TempRoot root;
  const std::string dir = root.dir();
  Orphans orphans{{"/graceful.pid", "/stubborn.pid", "/stubborn2.pid"}};
  write_script("/graceful.sh", "sleep 1000 &\ntrap 'kill $!; echo ended > " + dir + "/graceful.end; exit 0' TERM\n"
                               "echo $$ > " + dir + "/graceful.pid\nwait\n");
  write_script("/stubborn.sh", "trap '' TERM\necho $$ > " + dir + "/$1.pid\nexec sleep 1000\n");
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services", "graceful " + dir + "/graceful.sh\nstubborn " + dir +
                                                                "/stubborn.sh stubborn\nstubborn2 " + dir +
                                                                "/stubborn.sh stubborn2\n"));
  const std::string log = dir + "/init.log";
  const pid_t init = hu::test::spawn_logged(HU_INIT_BIN, {}, log, {"HU_INIT_GRACE_MS=2000"});
  ASSERT_TRUE(wait_prop("init.ready", "1", hu::test::kStartMs));
  for (const char* s : {"graceful", "stubborn", "stubborn2"}) {
    ASSERT_EQ(0, property_set("ctl.start", s));
    const std::string pid_file = std::string("/") + s + ".pid";
    ASSERT_TRUE(hu::test::wait_started([&] { return written_pid(pid_file) > 0; })) << s;
    EXPECT_TRUE(wait_prop(("init.svc." + std::string(s)).c_str(), "running", hu::test::kStartMs)) << s;
  }

  const pid_t stubborn2 = written_pid("/stubborn2.pid");
  ASSERT_EQ(0, property_set("ctl.stop", "stubborn2"));
  EXPECT_TRUE(wait_prop("init.svc.stubborn2", "stopped", hu::test::kStartMs));
  EXPECT_TRUE(hu::test::wait_started([&] { return gone(stubborn2); }));

  // Stopped and started again in one go.
  const pid_t first = written_pid("/graceful.pid");
  ASSERT_EQ(0, property_set("ctl.stop", "graceful"));
  ASSERT_EQ(0, property_set("ctl.start", "graceful"));
  EXPECT_TRUE(hu::test::wait_started([&] { return written_pid("/graceful.pid") != first && gone(first); }))
      << hu::test::file_text(log);
  EXPECT_EQ("ended\n", hu::test::file_text(dir + "/graceful.end"));
  EXPECT_TRUE(wait_prop("init.svc.graceful", "running", hu::test::kStartMs));
  ASSERT_EQ(0, unlink((dir + "/graceful.end").c_str()));

  const pid_t graceful = written_pid("/graceful.pid"), stubborn = written_pid("/stubborn.pid");
  ASSERT_EQ(0, kill(init, SIGTERM));
  EXPECT_EQ(0, hu::test::wait_exit(init, hu::test::kStartMs)) << hu::test::file_text(log);
  EXPECT_EQ("ended\n", hu::test::file_text(dir + "/graceful.end")) << "not given its grace";
  EXPECT_TRUE(gone(graceful));
  EXPECT_TRUE(gone(stubborn));
  for (const char* s : {"graceful", "stubborn", "stubborn2"})
    EXPECT_EQ("stopped", prop(("init.svc." + std::string(s)).c_str())) << s;
  EXPECT_EQ("0", prop("init.ready"));
  EXPECT_NE(std::string::npos, hu::test::file_text(log).find("'stubborn' (pid " + std::to_string(stubborn) +
                                                             ") still there 2000 ms after SIGTERM: SIGKILL"));
}

// One init per root: a second one ends at the instance lock and leaves the
// first one's states as they are (it would start every service twice and
// call the first one's services stopped); after a kill the next starts.
TEST(Properties, SecondBenchInitLeavesTheFirstItsServices) {
  hu::test::TempRoot root;
  const std::string dir = root.dir();
  Orphans orphans{{"/held.pid"}};
  write_script("/probe.sh", "echo $PPID >> " + dir + "/probe.parents\n");
  write_script("/held.sh", "echo $$ > " + dir + "/held.pid\nexec sleep 1000\n");
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services",
                                   "probe " + dir + "/probe.sh\nheld " + dir + "/held.sh\n"));
  std::map<pid_t, std::string> logs;
  hu::test::SecondCopy c;
  c.daemon = "hu-init";
  c.start = [&](const std::string& log) {
    pid_t pid = hu::test::spawn_logged(HU_INIT_BIN, {}, log);
    logs[pid] = log;
    return pid;
  };
  // A copy serves once a start asked after its "up" line runs its service.
  c.serves = [&](pid_t pid) {
    if (!hu::test::wait_started([&] {
          return hu::test::file_text(logs[pid]).find("bench init up") != std::string::npos;
        }))
      return false;
    if (property_set("ctl.start", "probe") != 0) return false;
    const std::string me = std::to_string(pid) + "\n";
    if (!hu::test::wait_started([&] {
          const std::string parents = hu::test::file_text(dir + "/probe.parents");
          return parents.find("\n" + me) != std::string::npos || parents.rfind(me, 0) == 0;
        }))
      return false;
    if (written_pid("/held.pid") > 0) return true;
    return property_set("ctl.start", "held") == 0 &&
           hu::test::wait_started([] { return written_pid("/held.pid") > 0; }) &&
           wait_prop("init.svc.held", "running", hu::test::kStartMs);
  };
  c.files = {"/dev/__properties__/init.ready", "/dev/__properties__/init.svc.held"};
  EXPECT_EQ("", hu::test::second_copy_check(c, dir));
}

namespace {
using hu::test::unblock_property;
void block_property(const std::string& key) { ASSERT_TRUE(hu::test::block_property(key)); }
}  // namespace

// An init that cannot say it is up ends at once (status 1) and says why,
// rather than serve while whoever waits for "init.ready" waits on.
TEST(Properties, BenchInitThatCannotSayItIsUpEnds) {
  hu::test::TempRoot root;
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services", "tick /bin/sleep 1000\n"));
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  block_property("init.ready");
  const std::string log = root.dir() + "/init.log";
  const pid_t init = hu::test::spawn_logged(HU_INIT_BIN, {}, log);
  EXPECT_EQ(1, hu::test::wait_exit(init, hu::test::kStartMs)) << hu::test::file_text(log);
  EXPECT_NE(std::string::npos, hu::test::file_text(log).find("cannot set init.ready to 0: ")) << hu::test::file_text(log);
}

// A service's state init cannot write is logged and written again until it
// holds, never taken as written; one still unwritten at init's end makes
// that end status 1, with the state named.
TEST(Properties, BenchInitWritesAStateAgainUntilItHolds) {
  hu::test::TempRoot root;
  Orphans orphans{{"/tick.pid"}};
  write_script("/tick.sh", "echo $$ > " + root.dir() + "/tick.pid\nexec sleep 1000\n");
  ASSERT_TRUE(hu::test::write_file("/etc/hu-init.services", "tick " + root.dir() + "/tick.sh\n"));
  const std::string log = root.dir() + "/init.log";
  const pid_t init = hu::test::spawn_logged(HU_INIT_BIN, {}, log);
  ASSERT_TRUE(wait_prop("init.ready", "1", hu::test::kStartMs));
  block_property("init.svc.tick");
  ASSERT_EQ(0, property_set("ctl.start", "tick"));
  EXPECT_TRUE(hu::test::wait_started([&] {
    return hu::test::file_text(log).find("cannot set init.svc.tick to running: ") != std::string::npos;
  })) << hu::test::file_text(log);
  unblock_property("init.svc.tick");
  EXPECT_TRUE(wait_prop("init.svc.tick", "running", hu::test::kStartMs)) << hu::test::file_text(log);
  ASSERT_TRUE(hu::test::wait_started([] { return written_pid("/tick.pid") > 0; }));

  // Its end cannot be told: init ends all the same, and says so.
  block_property("init.svc.tick");
  ASSERT_EQ(0, kill(init, SIGTERM));
  EXPECT_EQ(1, hu::test::wait_exit(init, hu::test::kStartMs)) << hu::test::file_text(log);
  EXPECT_NE(std::string::npos, hu::test::file_text(log).find("init.svc.tick left unset (should be stopped)"))
      << hu::test::file_text(log);
  EXPECT_TRUE(gone(written_pid("/tick.pid")));
  EXPECT_EQ("0", prop("init.ready"));
}

// A state or ready flag the store cannot take is logged and written again
// by a thread of the process until it holds; a failure that lasts is one
// line, then a count; a later state of the key replaces the one waiting, a
// dropped one is never written; a settle (a stop's last states) says within
// its time what is left unset.
TEST(Properties, AStateIsWrittenAgainUntilItHolds) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  block_property("svc.ready");
  errno = 0;
  EXPECT_EQ(-1, hu_property_set_state("svc.ready", "yes"));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_TRUE(log.contains("cannot set svc.ready to yes: "));
  EXPECT_EQ(-1, hu_property_states_settle(0));
  EXPECT_TRUE(log.contains("svc.ready left unset (should be yes)"));
  unblock_property("svc.ready");
  EXPECT_TRUE(wait_prop("svc.ready", "yes", hu::test::kStartMs)) << "not written again";
  EXPECT_TRUE(hu::test::eventually_true([&] { return log.contains("svc.ready set to yes at last"); }));
  EXPECT_EQ(0, hu_property_states_settle(0));

  block_property("svc.ready");
  block_property("svc.other");
  log.clear();
  EXPECT_EQ(-1, hu_property_set_state("svc.ready", "starting"));
  EXPECT_EQ(-1, hu_property_set_state("svc.ready", "no"));
  EXPECT_EQ(1u, log.find("cannot set svc.ready to ").size()) << "a line for each new value";
  EXPECT_EQ(-1, hu_property_set_state("svc.other", "1"));
  hu_property_state_drop("svc.other");
  unblock_property("svc.ready");
  unblock_property("svc.other");
  EXPECT_EQ(0, hu_property_states_settle(hu::test::kStartMs));
  EXPECT_EQ("no", prop("svc.ready"));
  EXPECT_FALSE(std::filesystem::exists(hu::path("/dev/__properties__/svc.other"))) << "a dropped state was written";
  EXPECT_FALSE(log.contains("svc.ready set to starting"));

  errno = 0;
  EXPECT_EQ(-1, hu_property_set_state("bad key", "1"));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, hu_property_states_settle(0)) << "a state the store never takes waits";

  // Tries every 200 ms of the clock: over two minutes, the first failure's
  // line and a count a minute.
  log.clear();
  {
    hu::VirtualClock clock;
    block_property("svc.ready");
    EXPECT_EQ(-1, hu_property_set_state("svc.ready", "yes"));
    for (int i = 0; i < 600; i++) {
      ASSERT_TRUE(clock.wait_sleepers(1)) << i;
      clock.advance_ms(200);
    }
    ASSERT_TRUE(clock.wait_sleepers(1));
    unblock_property("svc.ready");
    clock.advance_ms(200);
    EXPECT_EQ(0, hu_property_states_settle(hu::test::kStartMs));
  }
  EXPECT_EQ("yes", prop("svc.ready"));
  EXPECT_EQ(3u, log.find("cannot set svc.ready to yes: ").size());
  EXPECT_TRUE(log.contains("svc.ready set to yes at last, after 601 failed tries"));
}

// A state that waits belongs to its store: a move of the root drops it, and
// the thread that writes it again has ended by then (nothing of this process
// reads the root while it changes), so it is written into neither store.
TEST(Properties, AStateWaitingForOneRootIsNeverWrittenIntoTheNext) {
  auto threads = [] { return hu::test::process_threads(0, "hu-propstate"); };
  hu::test::TempRoot first;
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  block_property("svc.moved");
  EXPECT_EQ(-1, hu_property_set_state("svc.moved", "1"));
  EXPECT_EQ(1, threads()) << "no thread writes it again";
  const std::string old_store = hu::path("/dev/__properties__");
  hu::test::TempRoot next;
  EXPECT_EQ(0, threads()) << "the writer of the old root's states still runs";
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  std::filesystem::remove_all(old_store + "/svc.moved");  // the old store could take it now
  EXPECT_EQ(0, hu_property_states_settle(0));
  EXPECT_FALSE(std::filesystem::exists(old_store + "/svc.moved"));
  EXPECT_FALSE(std::filesystem::exists(hu::path("/dev/__properties__/svc.moved")));
}

// A root's end drops what waits for it before its folder goes: a writer
// trying again all the while (its clock stepped on and on) never makes the
// removed root again to put its state there. (A few roots: the writer's try
// meets the removal now and then.)
TEST(Properties, AStateWaitingForARootIsNeverWrittenOnceTheRootIsGone) {
  hu::VirtualClock clock;
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) clock.advance_ms(200);
  });
  for (int i = 0; i < 8 && !HasFailure(); i++) {
    std::string dir;
    {
      hu::test::TempRoot root;
      dir = root.dir();
      EXPECT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
      EXPECT_TRUE(hu::test::block_property("svc.gone"));
      EXPECT_EQ(-1, hu_property_set_state("svc.gone", "1"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the removed root was made again";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ticking = false;
  ticker.join();
}

namespace {
hu::test::ForkServer g_writers;

// A writer held, or killed, with its new file named beside the store: the
// hook tells the test it is there and waits for the test to let it go.
int g_at_hook = -1, g_go_on = -1;
void hold_at_new_file(const char*) {
  char c = 'h';
  if (write(g_at_hook, &c, 1) != 1) _exit(80);
  while (read(g_go_on, &c, 1) > 0) {
  }
}

enum Store { kProperty, kReplacedFile };
constexpr const char* kKept = "persist.kept";
constexpr const char* kKeptFile = "/data/kept/value";

int write_store(Store store, const char* value) {
  if (store == kProperty) return property_set(kKept, value);
  return hu_file_replace(kKeptFile, value, strlen(value), 0644, nullptr);
}
std::string read_store(Store store) {
  if (store == kProperty) {
    char v[PROPERTY_VALUE_MAX];
    property_get(kKept, v, "(none)");
    return v;
  }
  return hu::test::file_text(hu::path(kKeptFile));
}

int held_writer(intptr_t store, const std::vector<int>& fds) {
  if (fds.size() != 2) return 90;
  g_at_hook = fds[0];
  g_go_on = fds[1];
  hu_tmpfile_set_hook(hold_at_new_file);
  return write_store(static_cast<Store>(store), "the held writer's value") == 0 ? 0 : 1;
}

size_t files_in(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    n++;
  return n;
}
}  // namespace

// A writer of the property store, or of a file replaced whole, stopped with
// its new file named beside the store: killed there, it leaves the file
// only until the next write, which removes it; alive, its file is left to
// it and its value lands whole. Values stay whole throughout.
TEST(DeadWriters, ANewFileOfAKilledWriterGoesWithTheNextWrite) {
  const struct {
    const char* what;
    Store store;
    bool killed;
  } cases[] = {
      {"property set, writer killed", kProperty, true},
      {"property set, writer alive", kProperty, false},
      {"file replaced, writer killed", kReplacedFile, true},
      {"file replaced, writer alive", kReplacedFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hu::test::TempRoot root;
    ASSERT_EQ(hu_mkdirs("/data/kept", 0755), 0);
    ASSERT_EQ(write_store(c.store, "the first value"), 0);
    const std::string folder = hu::path(c.store == kProperty ? "/dev/__properties__/.tmp" : "/data/kept");
    const size_t at_rest = files_in(folder);
    int at_hook[2], go_on[2];
    ASSERT_EQ(pipe2(at_hook, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go_on, O_CLOEXEC), 0);
    const pid_t writer = g_writers.start(held_writer, c.store, {at_hook[1], go_on[0]});
    ASSERT_GT(writer, 0);
    close(at_hook[1]);
    close(go_on[0]);
    struct pollfd p = {at_hook[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the writer did not reach its new file";
    EXPECT_EQ(files_in(folder), at_rest + 1) << "its new file is there";
    const unsigned long long serial = hu_property_serial();
    if (c.killed) g_writers.stop(writer);
    ASSERT_EQ(property_set("persist.other", "1"), 0);
    if (c.store == kReplacedFile) {
      ASSERT_EQ(write_store(c.store, "the next value"), 0);
    }
    EXPECT_NE(hu_property_serial(), serial);
    if (c.killed) {
      EXPECT_EQ(files_in(folder), at_rest) << "the killed writer's file is still there";
      EXPECT_EQ(read_store(c.store), c.store == kProperty ? "the first value" : "the next value");
    } else {
      EXPECT_EQ(files_in(folder), at_rest + 1) << "a live writer's file was taken";
      close(go_on[1]);
      go_on[1] = -1;
      EXPECT_EQ(g_writers.wait(writer, 20000), 0);
      EXPECT_EQ(read_store(c.store), "the held writer's value");
      EXPECT_EQ(files_in(folder), at_rest);
    }
    close(at_hook[0]);
    if (go_on[1] >= 0) close(go_on[1]);
  }
}
