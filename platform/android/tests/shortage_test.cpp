// The platform's C entry points when memory or descriptors run short: each
// answers its error and keeps nothing (no descriptor, lock, temporary file
// or half-made entry); none lets an exception out.
#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/devfile.h>
#include <hu/failalloc.h>
#include <hu/fixedfile.h>
#include <hu/instance.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/storagefault.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <hu/tmpfile.h>
#include <hu/utf8.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace {

// Lists names only, one level deep, so a file whose content changes or that appears in a subfolder
// goes unnoticed. The error code keeps a folder that cannot be opened from throwing: the result is
// then an empty set.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A simulated device whose open and close are counted.
struct Dev {
  // Both only count up, so opens minus closes is the number of handles still open.
  int opens = 0, closes = 0;
};
// The callbacks are plain function pointers and cannot capture, so the counters travel as the
// context: open returns its ctx as the handle, and close gets that same Dev back.
hu_dev_ops devOps() {
  hu_dev_ops ops{};
  ops.open = [](void* ctx, const char*, int, int) -> void* {
    static_cast<Dev*>(ctx)->opens++;
    return ctx;
  };
  ops.close = [](void* h) {
    static_cast<Dev*>(h)->closes++;
    return 0;
  };
  ops.read = [](void*, void* buf, size_t n) -> ssize_t {
    memset(buf, 'r', n);
    return (ssize_t)n;
  };
  ops.write = [](void*, const void*, size_t n) -> ssize_t { return (ssize_t)n; };
  // Any result of 0 or more counts as done in a Case, so 7 passes as a success.
  ops.ioctl = [](void*, unsigned long, void*) { return 7; };
  ops.mmap = [](void*, void*, size_t len, int, int, off_t) -> void* {
    // Real anonymous memory, whatever address or protection was asked for, so that the mapping can
    // be unmapped like any other.
    return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  };
  return ops;
}

// One entry point to walk. The call runs many times over, so undo and more together must bring
// back the state it started from; a null undo or more is skipped.
struct Case {
  const char* what;
  std::function<long()> call;            // the result: >= 0 done, < 0 refused
  std::function<void(long)> undo;        // frees what a call that was done made
  std::function<void(long, bool)> more;  // further checks once undone (result, refused)
};

class PlatformShortage : public ::testing::Test {
 protected:
  void SetUp() override { hu::test::start_hang_guard(); }
  hu::test::TempRoot root;

  // Each case with each allocation failing, then with 0 to 5 descriptors
  // free: done, or refused with nothing kept (descriptors, files in
  // `folder`); never an exception.
  void walk(const Case& c, const std::string& folder, bool limits) {
    // Both baselines are taken before the first call, so whatever a case leaves for good must
    // exist by now or each later comparison fails.
    const int fds = hu::test::process_fds(getpid());
    const auto files = entries(folder);
    const auto check = [&](const std::string& at, long r) {
      // Undo runs only for a result that was done, while more runs either way. The comparisons
      // come last, so more has to clean up what it makes itself.
      if (r >= 0 && c.undo) c.undo(r);
      if (c.more) c.more(r, r < 0);
      EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
      EXPECT_EQ(files, entries(folder)) << at;
    };
    hu::test::walk_failing_allocations(c.what, c.call, [&](long n, bool, long r) {
      check(std::string(c.what) + ", allocation " + std::to_string(n), r);
    });
    if (!limits) return;
    hu::test::walk_descriptor_limits(c.what, c.call, [&](int extra, long r) {
      check(std::string(c.what) + ", " + std::to_string(extra) + " descriptors free", r);
    });
  }
};

TEST_F(PlatformShortage, SocketsPropertiesPathsAndFiles) {
  ASSERT_EQ(0, hu_mkdirs("/data/short", 0755));
  ASSERT_EQ(0, property_set("hu.short.kept", "old"));
  // With these two keys blocked, a state set for them has to wait instead of being written at
  // once.
  ASSERT_TRUE(hu::test::block_property("hu.short.state"));
  ASSERT_TRUE(hu::test::block_property("hu.short.fresh"));
  const std::string data = hu::path("/data/short");
  const std::string props = hu::path("/dev/__properties__");
  const std::string fixed = data + "/fixed";
  hu::LogCapture cap;  // its lines are kept in memory
  // Shared by the cases below: a call fills it and the same case's more reads it afterwards.
  char buf[PROPERTY_VALUE_MAX];
  // A path name's lock file, which stays once made.
  const int first = socket_local_server("/data/short/s", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  ASSERT_GE(first, 0);
  hu_local_close(first);
  // The socket file goes but its lock file stays, so the baseline of the path case already lists
  // the lock. Without this first server, the first call that succeeds would add a name and look
  // like a leak.
  unlink(hu::path("/data/short/s").c_str());
  const struct {
    Case c;
    std::string folder;
    bool limits;
  } cases[] = {
      {{"socket_local_server (abstract)",
        [] { return (long)socket_local_server("short.abstract", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM); },
        [](long fd) { close((int)fd); }, nullptr},
       data, true},
      // The name's lock file stays (it is never removed); its descriptor does not.
      {{"socket_local_server (path)",
        [] { return (long)socket_local_server("/data/short/s", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM); },
        [](long fd) {
          hu_local_close((int)fd);
          unlink(hu::path("/data/short/s").c_str());
        },
        [](long, bool) {
          // Refused or closed, the name is free for the next server.
          const int again = socket_local_server("/data/short/s", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
          // Expected to succeed whether the walked call was done or refused; a lock still held
          // after a refusal would show here.
          EXPECT_GE(again, 0) << "the name was kept";
          if (again >= 0) hu_local_close(again);
          unlink(hu::path("/data/short/s").c_str());
        }},
       data, true},
      {{"property_set",
        [] { return (long)property_set("hu.short.kept", "new"); }, nullptr,
        [&](long r, bool refused) {
          property_get("hu.short.kept", buf, "");
          EXPECT_STREQ(refused ? "old" : "new", buf) << r;
          // Puts the start value back. Otherwise a refused round after a done one would read "new"
          // and fail the check for "old".
          property_set("hu.short.kept", "old");
        }},
       props, true},
      {{"property_get",
        [&] { return (long)property_get("hu.short.kept", buf, "dflt"); }, nullptr,
        [&](long r, bool) {
          // The result is the length of what was stored: 3 for "old", 4 for "dflt". A read that
          // runs short may fall back to the default, but may not give a cut or empty value.
          EXPECT_EQ((long)strlen(buf), r);
          EXPECT_TRUE(!strcmp(buf, "old") || !strcmp(buf, "dflt")) << buf;
        }},
       props, true},
      {{"property_list", [] { return (long)property_list([](const char*, const char*, void*) {}, nullptr); }, nullptr,
        nullptr},
       props, true},
      {{"hu_mkdirs", [] { return (long)hu_mkdirs("/data/short/a/b", 0755); },
        [](long) {
          // Deepest first, since rmdir takes only an empty directory.
          rmdir(hu::path("/data/short/a/b").c_str());
          rmdir(hu::path("/data/short/a").c_str());
        },
        [](long, bool refused) {
          // A refusal may come after "a" was made and before "a/b", so a partly made path is
          // accepted here and removed before the folder is compared. A done call was already
          // cleaned by its undo.
          if (refused) {
            rmdir(hu::path("/data/short/a/b").c_str());
            rmdir(hu::path("/data/short/a").c_str());
          }
        }},
       data, false},
      {{"hu_instance_lock", [] { return (long)hu_instance_lock("short"); }, [](long fd) { close((int)fd); }, nullptr},
       data, true},
      {{"hu_file_replace",
        [] { return (long)hu_file_replace("/data/short/file", "abc", 3, 0644, nullptr); },
        [](long) { unlink(hu::path("/data/short/file").c_str()); }, nullptr},
       data, true},
      {{"hu_tmpfile_open",
        [&] {
          char path[PATH_MAX];
          const int fd = hu_tmpfile_open(data.c_str(), "t.", 0644, path, sizeof path);
          // Unlinked inside the call because undo receives only the descriptor and the path is
          // known nowhere else.
          if (fd >= 0) unlink(path);
          return (long)fd;
        },
        [](long fd) { close((int)fd); }, nullptr},
       data, true},
      {{"hu_fixed_open",
        [&] { return (long)hu_fixed_open(fixed.c_str(), O_RDWR | O_CREAT, 0644, 0); },
        [&](long fd) {
          close((int)fd);
          // Removed each time, so the next call has to create the file again.
          unlink(fixed.c_str());
        },
        nullptr},
       data, true},
      // A state that waits for a store that refuses it, set again: the
      // newest value waits and is written once the store takes it; a new
      // key's state is kept the same way or refused with a line.
      {{"hu_property_set_state (a state waiting)",
        [] {
          // Both sets run under the same shortage, but only the second one's result is reported.
          hu_property_set_state("hu.short.state", "old");
          return (long)hu_property_set_state("hu.short.state", "new");
        },
        nullptr,
        [&](long, bool) {
          // The store must accept the key before settling can write it. "new" is expected whatever
          // the call returned.
          hu::test::unblock_property("hu.short.state");
          EXPECT_EQ(0, hu_property_states_settle(hu::test::kStartMs));
          property_get("hu.short.state", buf, "");
          EXPECT_STREQ("new", buf) << "the state that waited was lost";
          cap.clear();
          // Blocked again so the next round starts with a state that has to wait. A failed
          // assertion leaves only this lambda; the walk goes on.
          ASSERT_TRUE(hu::test::block_property("hu.short.state"));
        }},
       props, false},
      {{"hu_property_set_state (a new state)",
        [] { return (long)hu_property_set_state("hu.short.fresh", "new"); }, nullptr,
        [&](long, bool) {
          // Refusal is read from the log, not from the result, and needs both texts. It has to be
          // read before the log is cleared.
          const bool refused = cap.contains("hu.short.fresh to new: ") && cap.contains("no memory to try again");
          hu::test::unblock_property("hu.short.fresh");
          EXPECT_EQ(0, hu_property_states_settle(hu::test::kStartMs));
          property_get("hu.short.fresh", buf, "");
          EXPECT_STREQ(refused ? "" : "new", buf);
          // A refusal line left from this round would make the next one look refused too.
          cap.clear();
          // Emptied while the key is still unblocked, so a refused next round reads "" and not
          // this round's "new".
          property_set("hu.short.fresh", "");
          ASSERT_TRUE(hu::test::block_property("hu.short.fresh"));
        }},
       props, false},
      {{"__android_log_write (captured)",
        [] { return (long)__android_log_write(ANDROID_LOG_INFO, "short", "a line long enough for a block of its own"); },
        nullptr, nullptr},
       data, false},
      {{"hu_utf8_fix",
        [&] { return (long)hu_utf8_fix("ab\xff", 3, buf, sizeof buf); }, nullptr,
        [&](long r, bool) { EXPECT_TRUE(r == 0 || !strcmp(buf, "ab\xef\xbf\xbd")) << r; }},
       data, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c.what);
    walk(k.c, k.folder, k.limits);
  }
}

// The device-file seam: an open of a simulated device or of a file, and
// every operation on an open device, with each allocation failing and with
// descriptors short: done, or refused with nothing open (the simulation's
// opens and closes match, no descriptor left).
TEST_F(PlatformShortage, DeviceFileSeam) {
  Dev dev;
  const hu_dev_ops ops = devOps();
  ASSERT_EQ(0, hu_dev_register("/dev/short0", &ops, &dev));
  ASSERT_EQ(0, hu_mkdirs("/data/short", 0755));
  const std::string data = hu::path("/data/short");
  // Stays open through the whole walk as the target of the read, write, ioctl, poll and mmap
  // cases. It is also why the simulated open expects a difference of 1: a done open makes 2 opens,
  // its undo 1 close.
  const int open = hu_dev_open("/dev/short0", O_RDWR);
  ASSERT_GE(open, 0);
  char buf[8];
  const Case cases[] = {
      {"hu_dev_open (simulated)", [] { return (long)hu_dev_open("/dev/short0", O_RDWR); },
       [](long fd) { hu_dev_close((int)fd); },
       [&](long, bool) { EXPECT_EQ(1, dev.opens - dev.closes) << "a simulated open kept"; }},
      {"hu_dev_open (a file)", [] { return (long)hu_dev_open("/data/short/plain", O_RDWR | O_CREAT, 0644); },
       [](long fd) {
         // Undo is skipped on a refusal, so a file created by an open that then fails shows up as
         // an extra name in the folder.
         hu_dev_close((int)fd);
         unlink(hu::path("/data/short/plain").c_str());
       },
       nullptr},
      {"hu_dev_read", [&] { return (long)hu_dev_read(open, buf, sizeof buf); }, nullptr, nullptr},
      {"hu_dev_write", [&] { return (long)hu_dev_write(open, "w", 1); }, nullptr, nullptr},
      {"hu_dev_ioctl", [&] { return (long)hu_dev_ioctl(open, 1ul, nullptr); }, nullptr, nullptr},
      {"hu_dev_poll", [&] {
         // The timeout of 0 makes the poll return at once; no descriptor being ready gives 0,
         // which still counts as done.
         struct pollfd p = {open, POLLIN, 0};
         return (long)hu_dev_poll(&p, 1, 0);
       },
       nullptr, nullptr},
      {"hu_dev_mmap", [&] {
         void* m = hu_dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, open, 0);
         // A pointer does not fit the result's sign rule, so failure becomes -1 and success 0. The
         // mapping is released here because undo would not get its address.
         if (m == MAP_FAILED) return -1L;
         hu_dev_munmap(m, 4096);
         return 0L;
       },
       nullptr, nullptr},
      {"hu_dev_fail_next", [] { return (long)hu_dev_fail_next("/dev/short1", HU_DEV_OPEN, EIO, 1); },
       [](long) { hu_dev_fail_next("/dev/short1", HU_DEV_OPEN, EIO, 0); }, nullptr},
      {"hu_dev_unplug", [] { return (long)hu_dev_unplug("/dev/short1"); }, [](long) { hu_dev_plug("/dev/short1"); },
       nullptr},
      {"hu_dev_register", [&] { return (long)hu_dev_register("/dev/short2", &ops, &dev); },
       [](long) { hu_dev_unregister("/dev/short2"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    walk(c, data, true);
  }
  // With the long-lived handle closed, the two counts must be equal over all rounds.
  hu_dev_close(open);
  EXPECT_EQ(dev.opens, dev.closes);
  // The registration was given the address of the local dev, so it ends before dev goes out of
  // scope.
  hu_dev_unregister("/dev/short0");
}

}  // namespace
