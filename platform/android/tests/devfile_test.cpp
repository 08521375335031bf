#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/devfile.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <hu/fixedfile.h>
#include <hu/plantedlink.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>

namespace {

// A tiny simulated register device: writes append, reads return what was
// written, ioctl 0x1234 reports the count, poll says readable when data waits.
struct EchoDev {
  std::mutex mu;
  std::string data;
  int fd = -1;
  int opens = 0;
};

hu_dev_ops echo_ops() {
  hu_dev_ops ops{};
  ops.open = [](void* ctx, const char*, int, int fd) -> void* {
    auto* d = static_cast<EchoDev*>(ctx);
    d->fd = fd;
    d->opens++;
    return d;
  };
  ops.close = [](void*) { return 0; };
  ops.read = [](void* h, void* buf, size_t n) -> ssize_t {
    auto* d = static_cast<EchoDev*>(h);
    std::lock_guard<std::mutex> lk(d->mu);
    size_t k = std::min(n, d->data.size());
    memcpy(buf, d->data.data(), k);
    d->data.erase(0, k);
    return (ssize_t)k;
  };
  ops.write = [](void* h, const void* buf, size_t n) -> ssize_t {
    auto* d = static_cast<EchoDev*>(h);
    {
      std::lock_guard<std::mutex> lk(d->mu);
      d->data.append(static_cast<const char*>(buf), n);
    }
    hu_dev_wake(d->fd);
    return (ssize_t)n;
  };
  ops.ioctl = [](void* h, unsigned long req, void* arg) -> int {
    auto* d = static_cast<EchoDev*>(h);
    if (req != 0x1234) {
      errno = ENOTTY;
      return -1;
    }
    std::lock_guard<std::mutex> lk(d->mu);
    *static_cast<int*>(arg) = (int)d->data.size();
    return 0;
  };
  ops.poll = [](void* h, short events) -> short {
    auto* d = static_cast<EchoDev*>(h);
    std::lock_guard<std::mutex> lk(d->mu);
    return (short)((d->data.empty() ? 0 : POLLIN) | POLLOUT) & events;
  };
  return ops;
}

}  // namespace

TEST(DevFile, SimulatedDeviceByPath) {
  hu::test::TempRoot root;
  static EchoDev dev;
  static hu_dev_ops ops = echo_ops();
  ASSERT_EQ(hu_dev_register("/dev/i2c-9", &ops, &dev), 0);
  int fd = hu_dev_open("/dev/i2c-9", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(hu_dev_is_simulated(fd));
  ASSERT_EQ(hu_dev_write(fd, "abc", 3), 3);
  int count = 0;
  ASSERT_EQ(hu_dev_ioctl(fd, 0x1234, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(hu_dev_ioctl(fd, 0x9999, &count), -1);
  EXPECT_EQ(errno, ENOTTY);
  char buf[8] = {};
  EXPECT_EQ(hu_dev_read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(hu_dev_close(fd), 0);
  hu_dev_unregister("/dev/i2c-9");
  // Unregistered: the real call on the path under the root (absent here).
  EXPECT_EQ(hu_dev_open("/dev/i2c-9", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(DevFile, PollWakesWhenTheSimulationHasData) {
  hu::test::TempRoot root;
  static EchoDev dev;
  static hu_dev_ops ops = echo_ops();
  ASSERT_EQ(hu_dev_register("/dev/pinctl", &ops, &dev), 0);
  int fd = hu_dev_open("/dev/pinctl", O_RDWR);
  ASSERT_GE(fd, 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  struct pollfd p[2] = {{fd, POLLIN, 0}, {pipefd[0], POLLIN, 0}};
  EXPECT_EQ(hu_dev_poll(p, 2, 20), 0);  // nothing yet: time-out
  std::thread writer([&] {
    usleep(20000);
    hu_dev_write(fd, "x", 1);
  });
  EXPECT_EQ(hu_dev_poll(p, 2, 5000), 1);
  EXPECT_TRUE(p[0].revents & POLLIN);
  EXPECT_FALSE(p[1].revents);
  writer.join();
  // A real descriptor in the same set is served too.
  char b;
  hu_dev_read(fd, &b, 1);
  ASSERT_EQ(write(pipefd[1], "y", 1), 1);
  EXPECT_EQ(hu_dev_poll(p, 2, 5000), 1);
  EXPECT_TRUE(p[1].revents & POLLIN);
  close(pipefd[0]);
  close(pipefd[1]);
  hu_dev_close(fd);
  hu_dev_unregister("/dev/pinctl");
}

TEST(DevFile, PollTimeOutFollowsTheVirtualClock) {
  hu::test::TempRoot root;
  hu::VirtualClock vc;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  struct pollfd p = {pipefd[0], POLLIN, 0};
  int r = -1;
  std::thread t([&] { r = hu_dev_poll(&p, 1, 60000); });
  // Once it waits: a step before its deadline is set would not count.
  EXPECT_TRUE(vc.wait_sleepers(1));
  EXPECT_EQ(r, -1);  // still waiting: virtual time has not moved
  vc.advance_ms(60000);
  t.join();
  EXPECT_EQ(r, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

// A read that waits without limit: a pipe under the real clock, the same
// under the virtual clock (where the wait counts as a sleeper), and a
// simulated device, read once its simulation has data.
TEST(DevFile, ReadWaitingTakesWhatArrives) {
  hu::test::TempRoot root;
  for (bool virt : {false, true}) {
    SCOPED_TRACE(virt ? "virtual clock" : "real clock");
    std::unique_ptr<hu::VirtualClock> vc;
    if (virt) vc = std::make_unique<hu::VirtualClock>();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    char buf[8] = {};
    ssize_t got = -2;
    std::thread reader([&] { got = hu_dev_read_waiting(pipefd[0], buf, sizeof buf); });
    if (vc) {
      EXPECT_TRUE(vc->wait_sleepers(1)) << "the wait is a sleeper";
    }
    ASSERT_EQ(write(pipefd[1], "wake", 4), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(buf, "wake");
    close(pipefd[0]);
    close(pipefd[1]);
  }
  static EchoDev dev;
  static hu_dev_ops ops = echo_ops();
  ASSERT_EQ(hu_dev_register("/dev/waitread", &ops, &dev), 0);
  int fd = hu_dev_open("/dev/waitread", O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  ssize_t got = -2;
  std::thread reader([&] { got = hu_dev_read_waiting(fd, buf, sizeof buf); });
  ASSERT_EQ(hu_dev_write(fd, "dev", 3), 3);
  reader.join();
  EXPECT_EQ(got, 3);
  EXPECT_STREQ(buf, "dev");
  hu_dev_close(fd);
  hu_dev_unregister("/dev/waitread");
}

TEST(DevFile, RealFileUnderRootByDefault) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/dev", 0755), 0);
  int fd = hu_dev_open("/dev/external-input", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(hu_dev_is_simulated(fd));
  EXPECT_EQ(hu_dev_write(fd, "k", 1), 1);
  hu_dev_close(fd);
  EXPECT_EQ(access((root.dir() + "/dev/external-input").c_str(), F_OK), 0);
}

TEST(DevFile, InjectedFaultsAndUnplugOnASimulatedPath) {
  hu::test::TempRoot root;
  static EchoDev dev;
  static hu_dev_ops ops = echo_ops();
  ASSERT_EQ(0, hu_dev_register("/dev/faulty", &ops, &dev));
  // Each kind fails only its own operations, `count` times, then passes.
  ASSERT_EQ(0, hu_dev_fail_next("/dev/faulty", HU_DEV_OPEN, EBUSY, 1));
  EXPECT_EQ(-1, hu_dev_open("/dev/faulty", O_RDWR));
  EXPECT_EQ(EBUSY, errno);
  int fd = hu_dev_open("/dev/faulty", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, hu_dev_fail_next("/dev/faulty", HU_DEV_WRITE | HU_DEV_READ, EIO, 2));
  EXPECT_EQ(-1, hu_dev_write(fd, "ab", 2));
  EXPECT_EQ(EIO, errno);
  char buf[4];
  EXPECT_EQ(-1, hu_dev_read(fd, buf, sizeof buf));
  EXPECT_EQ(-1, hu_dev_write(fd, "ab", 2));
  EXPECT_EQ(2, hu_dev_write(fd, "ab", 2));
  EXPECT_EQ(-1, hu_dev_read(fd, buf, sizeof buf));
  EXPECT_EQ(2, hu_dev_read(fd, buf, sizeof buf));
  // A request-coded ioctl fault hits only that request.
  ASSERT_EQ(0, hu_dev_fail_request("/dev/faulty", 0x1234, EAGAIN, 1));
  int n = -1;
  EXPECT_EQ(-1, hu_dev_ioctl(fd, 0x9999, &n));
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_EQ(-1, hu_dev_ioctl(fd, 0x1234, &n));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(0, hu_dev_ioctl(fd, 0x1234, &n));
  // Unplugged: new opens ENOENT, the open descriptor ENODEV and a hang-up.
  ASSERT_EQ(0, hu_dev_unplug("/dev/faulty"));
  EXPECT_EQ(-1, hu_dev_open("/dev/faulty", O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, hu_dev_write(fd, "x", 1));
  EXPECT_EQ(ENODEV, errno);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(1, hu_dev_poll(&p, 1, 1000));
  EXPECT_TRUE(p.revents & POLLHUP);
  ASSERT_EQ(0, hu_dev_plug("/dev/faulty"));
  EXPECT_EQ(1, hu_dev_write(fd, "x", 1));
  // Bad arguments are refused, and a new registration starts clean.
  EXPECT_EQ(-1, hu_dev_fail_next("/dev/faulty", 0x100, EIO, 1));
  EXPECT_EQ(-1, hu_dev_fail_next("/dev/faulty", HU_DEV_READ, 0, 1));
  ASSERT_EQ(0, hu_dev_fail_next("/dev/faulty", HU_DEV_ANY, EIO, 5));
  hu_dev_unplug("/dev/faulty");
  hu_dev_close(fd);
  hu_dev_unregister("/dev/faulty");
  ASSERT_EQ(0, hu_dev_register("/dev/faulty", &ops, &dev));
  fd = hu_dev_open("/dev/faulty", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, hu_dev_write(fd, "y", 1));
  hu_dev_close(fd);
  hu_dev_unregister("/dev/faulty");
}

namespace {

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
  }
  return n;
}

}  // namespace

// A stored file replaced whole: the new contents and mode, nothing beside
// it; a failed step is named, leaves the old file and removes the new one.
TEST(DevFile, FileReplaceIsWholeOrNothing) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, hu_mkdirs("/data/keep", 0755));
  const std::string host = root.dir() + "/data/keep/value";
  const char* step = "unset";
  ASSERT_EQ(0, hu_file_replace("/data/keep/value", "a much longer first value", 25, 0600, &step));
  EXPECT_EQ(nullptr, step);
  ASSERT_EQ(0, hu_file_replace("/data/keep/value", "short", 5, 0644, &step));
  EXPECT_EQ("short", ReadAll(host));
  struct stat st {};
  ASSERT_EQ(0, stat(host.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(1u, Entries(root.dir() + "/data/keep"));

  struct Case {
    unsigned kind;
    const char* step;
  } cases[] = {{HU_DEV_OPEN, "open"}, {HU_DEV_WRITE, "write"}, {HU_DEV_FLUSH, "flush"},
               {HU_DEV_SYNC, "sync"}, {HU_DEV_RENAME, "rename"}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, hu_dev_fail_next("/data/keep/value", c.kind, ENOSPC, 1));
    EXPECT_EQ(-1, hu_file_replace("/data/keep/value", "other", 5, 0644, &step));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_STREQ(c.step, step);
    EXPECT_EQ("short", ReadAll(host));
    EXPECT_EQ(1u, Entries(root.dir() + "/data/keep"));
  }
  // Real failures: no folder, and a folder in the file's place.
  EXPECT_EQ(-1, hu_file_replace("/data/none/value", "x", 1, 0644, &step));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_STREQ("open", step);
  ASSERT_EQ(0, hu_mkdirs("/data/keep/dir/inner", 0755));
  EXPECT_EQ(-1, hu_file_replace("/data/keep/dir", "x", 1, 0644, &step));
  EXPECT_STREQ("rename", step);
  EXPECT_EQ(2u, Entries(root.dir() + "/data/keep"));
  EXPECT_EQ(-1, hu_file_replace(nullptr, "x", 1, 0644, &step));
  EXPECT_EQ(EINVAL, errno);
}

// What another user can leave at a fixed name in a folder they can write,
// met by each way of opening it: a link is never opened through (its target
// keeps its bytes and mode, and nothing read comes from it), it is removed
// (or refused where the name is someone else's), and only a regular file of
// this user (of anyone, where asked) is opened.
TEST(FixedFile, APlantedLinkIsNeverFollowed) {
  using hu::test::Plant;
  enum Thing { kNothing, kOwnFile, kSymlink, kDangling, kHardLink, kFolder, kFifo, kOthersFile };
  static const char* const kThing[] = {"nothing", "own file", "symbolic link", "dangling link",
                                       "hard link", "folder",   "fifo",          "another user's file"};
  constexpr int kRead = O_RDONLY, kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  struct Case {
    Thing there;
    int flags;
    unsigned opts;
    int err;            // 0: opened
    const char* after;  // what is at the name afterwards
    const char* read;   // what a read open reads
  } cases[] = {
      {kNothing, kRead, 0, ENOENT, "missing", ""},
      {kNothing, kWrite, 0, 0, "file", ""},
      {kOwnFile, kRead, 0, 0, "file", "old"},
      {kOwnFile, kWrite, 0, 0, "file", ""},
      {kOwnFile, O_RDWR | O_CREAT | O_EXCL, 0, EEXIST, "file", ""},
      {kSymlink, kRead, 0, ENOENT, "missing", ""},
      {kSymlink, kWrite, 0, 0, "file", ""},
      {kSymlink, O_PATH, 0, ENOENT, "missing", ""},
      {kSymlink, kRead, HU_FIXED_KEEP_LINK, ELOOP, "symbolic link", ""},
      {kSymlink, kWrite, HU_FIXED_KEEP_LINK, ELOOP, "symbolic link", ""},
      {kDangling, kWrite, 0, 0, "file", ""},
      {kHardLink, kRead, 0, ENOENT, "missing", ""},
      {kHardLink, kWrite, 0, 0, "file", ""},
      {kHardLink, kRead, HU_FIXED_KEEP_LINK | HU_FIXED_ANY_OWNER, EMLINK, "hard link", ""},
      {kFolder, kRead, 0, EISDIR, "folder", ""},
      {kFolder, kWrite, 0, EISDIR, "folder", ""},
      {kFifo, kRead, 0, ENXIO, "other", ""},
      {kFifo, kWrite, 0, ENXIO, "other", ""},
      {kOthersFile, kRead, 0, EPERM, "file", ""},
      {kOthersFile, kWrite, 0, EPERM, "file", ""},
      {kOthersFile, kRead, HU_FIXED_ANY_OWNER, 0, "file", "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kThing[c.there]) + ", flags " + std::to_string(c.flags) + ", opts " +
                 std::to_string(c.opts));
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/sdcard", 0777));
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string name = hu::path("/sdcard/key.txt");
    switch (c.there) {
      case kNothing: break;
      case kOwnFile: ASSERT_TRUE(hu::test::write_file("/sdcard/key.txt", "old")); break;
      case kSymlink: ASSERT_TRUE(hu::test::plant(Plant::kSymlink, secret, name)); break;
      case kDangling: ASSERT_EQ(0, symlink((root.dir() + "/nowhere").c_str(), name.c_str())); break;
      case kHardLink: ASSERT_TRUE(hu::test::plant(Plant::kHardLink, secret, name)); break;
      case kFolder: ASSERT_EQ(0, mkdir(name.c_str(), 0755)); break;
      case kFifo: ASSERT_EQ(0, mkfifo(name.c_str(), 0666)); break;
      case kOthersFile:
        if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
        ASSERT_TRUE(hu::test::write_file("/sdcard/key.txt", "theirs"));
        ASSERT_EQ(0, chown(name.c_str(), 65534, 65534));
        break;
    }
    const mode_t mask = umask(077);
    errno = 0;
    int fd = hu_fixed_open(name.c_str(), c.flags, 0640, c.opts);
    const int err = fd < 0 ? errno : 0;
    umask(mask);
    EXPECT_EQ(c.err, err) << strerror(err);
    std::string read;
    if (fd >= 0) {
      if ((c.flags & O_ACCMODE) != O_WRONLY && !(c.flags & O_PATH)) {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) read.assign(buf, (size_t)n);
      }
      struct stat st;
      ASSERT_EQ(0, fstat(fd, &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(1u, st.st_nlink);
      if ((c.flags & O_CREAT) && c.there != kOwnFile) {
        EXPECT_EQ(0640u, st.st_mode & 07777);
      }
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
      close(fd);
    }
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.after, hu::test::what_is(name));
    EXPECT_EQ("", secret.changed());
  }
}

// A folder at a fixed name: a link there is replaced by a new folder, and
// nothing is made in the link's target.
TEST(FixedFile, AFolderInPlaceOfALinkIsMadeNew) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, hu_mkdirs("/sdcard", 0777));
  ASSERT_EQ(0, hu_mkdirs("/data/secret", 0700));
  const std::string name = hu::path("/sdcard/app");
  ASSERT_EQ(0, symlink(hu::path("/data/secret").c_str(), name.c_str()));
  int dir = hu_fixed_open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CREAT, 0755, 0);
  ASSERT_GE(dir, 0) << strerror(errno);
  int fd = hu_fixed_openat(dir, "marker", O_RDWR | O_CREAT, 0644, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(dir);
  EXPECT_EQ("folder", hu::test::what_is(name));
  EXPECT_EQ("file", hu::test::what_is(name + "/marker"));
  EXPECT_EQ(0u, Entries(hu::path("/data/secret")));
  // A file in the folder's place is refused.
  ASSERT_TRUE(hu::test::write_file("/sdcard/file", "x"));
  EXPECT_EQ(-1, hu_fixed_open(hu::path("/sdcard/file").c_str(), O_RDONLY | O_DIRECTORY | O_CREAT, 0755, 0));
  EXPECT_EQ(ENOTDIR, errno);
}

// A mode set on a fixed name reaches only a file of this user: a link's
// target keeps its mode.
TEST(FixedFile, ChmodNeverReachesALinksTarget) {
  using hu::test::Plant;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/dab", 0777));
    hu::test::Secret secret;
    const std::string name = hu::path("/dab/data.db");
    ASSERT_TRUE(hu::test::plant(p, secret, name));
    EXPECT_EQ(-1, hu_fixed_chmod(name.c_str(), 0666, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("missing", hu::test::what_is(name));
    EXPECT_EQ("", secret.changed());
    ASSERT_TRUE(hu::test::write_file("/dab/data.db", "x"));
    ASSERT_EQ(0, hu_fixed_chmod(name.c_str(), 0660, 0));
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
  }
}

// A stored file replaced whole over a planted link replaces the link: its
// target keeps its bytes.
TEST(FixedFile, FileReplaceReplacesALinkNotItsTarget) {
  using hu::test::Plant;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/sdcard", 0777));
    hu::test::Secret secret;
    ASSERT_TRUE(hu::test::plant(p, secret, hu::path("/sdcard/index")));
    const char* step = nullptr;
    ASSERT_EQ(0, hu_file_replace("/sdcard/index", "new", 3, 0644, &step));
    EXPECT_EQ("file", hu::test::what_is(hu::path("/sdcard/index")));
    EXPECT_EQ("new", ReadAll(hu::path("/sdcard/index")));
    EXPECT_EQ("", secret.changed());
  }
}

// A mode set on a socket's name after its bind (the socket's folder is one
// others write): it reaches the socket bound there, never a link's target,
// a file, or another user's socket put in its place.
TEST(FixedFile, ChmodOfASocketReachesOnlyThisUsersSocket) {
  using hu::test::Plant;
  enum Thing { kOwnSocket, kSymlink, kHardLink, kOwnFile, kOthersSocket };
  static const char* const kThing[] = {"own socket", "symbolic link", "hard link", "own file", "another user's socket"};
  struct Case {
    Thing there;
    int err;            // 0: the mode set
    const char* after;  // what is at the name afterwards
  } cases[] = {
      {kOwnSocket, 0, "other"},   {kSymlink, ENOENT, "missing"}, {kHardLink, ENOENT, "missing"},
      {kOwnFile, ENOTSOCK, "file"}, {kOthersSocket, EPERM, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kThing[c.there]);
    if (c.there == kOthersSocket && geteuid() != 0) continue;  // a socket of another user needs root to be made
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/data/meridal", 0777));
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string name = hu::path("/data/meridal/sock");
    int s = -1;
    switch (c.there) {
      case kOwnSocket:
      case kOthersSocket: {
        s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(name.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, name.c_str(), name.size() + 1);
        const mode_t mask = umask(077);
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        umask(mask);
        if (c.there == kOthersSocket) {
          ASSERT_EQ(0, lchown(name.c_str(), 65534, 65534));
        }
        break;
      }
      case kSymlink: ASSERT_TRUE(hu::test::plant(Plant::kSymlink, secret, name)); break;
      case kHardLink: ASSERT_TRUE(hu::test::plant(Plant::kHardLink, secret, name)); break;
      case kOwnFile: ASSERT_TRUE(hu::test::write_file("/data/meridal/sock", "x")); break;
    }
    struct stat before {};
    lstat(name.c_str(), &before);
    errno = 0;
    const int r = hu_fixed_chmod(name.c_str(), 0666, HU_FIXED_SOCKET);
    EXPECT_EQ(c.err ? -1 : 0, r);
    if (r != 0) {
      EXPECT_EQ(c.err, errno) << strerror(errno);
    }
    EXPECT_EQ(c.after, hu::test::what_is(name));
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0) {
      EXPECT_EQ(c.err ? (before.st_mode & 07777) : 0666u, st.st_mode & 07777);
    }
    EXPECT_EQ("", secret.changed());
    if (s >= 0) close(s);
  }
}

// A lock file on a file system that takes no writes (a read-only bind
// mount): the file there is opened read-only and locks all the same; a link
// there, which cannot be replaced now, is refused and its target not locked.
TEST(FixedFile, ALockFileOnAReadOnlyFolderLocksReadOnly) {
  hu::test::TempRoot root;
  ASSERT_EQ(0, hu_mkdirs("/data/meridal", 0777));
  const std::string dir = hu::path("/data/meridal");
  const std::string name = dir + "/sock.lock";
  const std::string linked = dir + "/linked.lock";
  ASSERT_TRUE(hu::test::write_file("/data/meridal/sock.lock", "12\n"));
  hu::test::Secret secret;
  ASSERT_TRUE(secret.ok());
  ASSERT_TRUE(hu::test::plant(hu::test::Plant::kSymlink, secret, linked));
  std::string r = hu::test::in_child_text([&]() -> std::string {
    std::string why = hu::test::impose(hu::test::StorageFault::kReadOnly, dir);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    int writable = -1;
    int fd = hu_fixed_open_lock(name.c_str(), 0644, &writable);
    if (fd < 0) return std::string("no lock: ") + strerror(errno);
    if (writable != 0) out += "taken as writable; ";
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) out += "not locked; ";
    close(fd);
    fd = hu_fixed_open_lock(linked.c_str(), 0644, &writable);
    if (fd >= 0) {
      out += "the link was opened; ";
      close(fd);
    }
    const int other = open(secret.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (other < 0 || flock(other, LOCK_EX | LOCK_NB) != 0) out += "the link's target is locked; ";
    if (other >= 0) close(other);
    return out;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ("", r);
  EXPECT_EQ("12\n", hu::test::bytes_of(name));
  EXPECT_EQ("", secret.changed());
}

// A lock file at a fixed name: a link there is replaced by a file of the
// lock's own, so neither the lock nor a pid written to it reaches the
// link's target; another user's lock file is taken as it is.
TEST(FixedFile, ALockFileIsNeverALinksTarget) {
  using hu::test::Plant;
  enum Thing { kNothing, kSymlink, kHardLink, kOthersFile };
  static const char* const kThing[] = {"nothing", "symbolic link", "hard link", "another user's file"};
  for (Thing t : {kNothing, kSymlink, kHardLink, kOthersFile}) {
    SCOPED_TRACE(kThing[t]);
    if (t == kOthersFile && geteuid() != 0) continue;  // a file of another user needs root to be made
    hu::test::TempRoot root;
    ASSERT_EQ(0, hu_mkdirs("/data/meridal", 0777));
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string name = hu::path("/data/meridal/sock.lock");
    if (t == kSymlink || t == kHardLink) {
      ASSERT_TRUE(hu::test::plant(t == kSymlink ? Plant::kSymlink : Plant::kHardLink, secret, name));
    }
    if (t == kOthersFile) {
      ASSERT_TRUE(hu::test::write_file("/data/meridal/sock.lock", ""));
      ASSERT_EQ(0, chown(name.c_str(), 65534, 65534));
    }
    int writable = -1;
    const int fd = hu_fixed_open_lock(name.c_str(), 0644, &writable);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(1, writable);  // root writes another user's file too
    EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    // The target is not locked: another open of it takes the lock at once.
    const int other = open(secret.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB)) << "the lock landed on the link's target";
    close(other);
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(t == kOthersFile ? 65534u : geteuid(), st.st_uid);
    EXPECT_EQ("file", hu::test::what_is(name));
    EXPECT_EQ("", secret.changed());
    close(fd);
  }
}
