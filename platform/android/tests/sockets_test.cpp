#include <cutils/sockets.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <hu/forkserver.h>
#include <hu/namerace.h>
#include <hu/pathroot.h>
#include <hu/plantedlink.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/testroot.h>

namespace {
hu::test::ForkServer g_forks;

// Accepts one client, reads a word and answers it upper-cased.
void serve_one(int srv) {
  int c = accept(srv, nullptr, nullptr);
  ASSERT_GE(c, 0);
  char buf[16] = {};
  ssize_t n = read(c, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  for (ssize_t i = 0; i < n; i++) buf[i] = toupper(buf[i]);
  ASSERT_EQ(write(c, buf, n), n);
  close(c);
}

std::string ask(int c, const char* word) {
  EXPECT_EQ(write(c, word, strlen(word)), (ssize_t)strlen(word));
  char buf[16] = {};
  EXPECT_GT(read(c, buf, sizeof buf - 1), 0);
  close(c);
  return buf;
}
}  // namespace

TEST(Sockets, AbstractNamesCarryThePrefix) {
  hu::test::TempRoot root;
  int srv = socket_local_server("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(srv, 0);
  // The bound name is prefix + name in the abstract namespace.
  struct sockaddr_un a;
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(srv, (struct sockaddr*)&a, &len), 0);
  EXPECT_EQ(a.sun_path[0], '\0');
  EXPECT_EQ(std::string(a.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1),
            root.prefix() + "svc.test");
  int c = socket_local_client("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(c, 0);
  std::thread t([&] { serve_one(srv); });
  EXPECT_EQ(ask(c, "ping"), "PING");
  t.join();
  // Another prefix does not see this server.
  setenv("HU_ABSTRACT_PREFIX", "someone.else.", 1);
  EXPECT_EQ(socket_local_client("svc.test", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  close(srv);
}

TEST(Sockets, AbstractNameTooLongIsRefusedNotCut) {
  hu::test::TempRoot root;
  std::string name(200, 'n');
  EXPECT_EQ(socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Sockets, FilesystemNamespaceUnderRoot) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/data/meridal", 0755), 0);
  int srv = socket_local_server("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM,
                                SOCK_STREAM);
  ASSERT_GE(srv, 0);
  struct stat st;
  EXPECT_EQ(stat((root.dir() + "/data/meridal/sock").c_str(), &st), 0);
  int c = socket_local_client("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM,
                              SOCK_STREAM);
  ASSERT_GE(c, 0);
  std::thread t([&] { serve_one(srv); });
  EXPECT_EQ(ask(c, "fs"), "FS");
  t.join();
  close(srv);
}

// The lock beside a socket in a folder others write: a link put at its
// name is replaced, so the name's lock never lands on the link's target,
// and the socket is taken and answers.
TEST(Sockets, ALinkAtTheLocksNameIsReplaced) {
  using hu::test::Plant;
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::TempRoot root;
    ASSERT_EQ(hu_mkdirs("/data/meridal", 0777), 0);
    hu::test::Secret secret;
    ASSERT_TRUE(secret.ok());
    const std::string lock = hu::path("/data/meridal/sock.lock");
    ASSERT_TRUE(hu::test::plant(p, secret, lock));
    int srv = socket_local_server("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
    ASSERT_GE(srv, 0) << strerror(errno);
    EXPECT_EQ("file", hu::test::what_is(lock));
    EXPECT_EQ("", secret.changed());
    int other = open(secret.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB)) << "the name's lock landed on the link's target";
    close(other);
    int c = socket_local_client("/data/meridal/sock", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
    ASSERT_GE(c, 0);
    std::thread t([&] { serve_one(srv); });
    EXPECT_EQ(ask(c, "lock"), "LOCK");
    t.join();
    hu_local_close(srv);
  }
}

TEST(Sockets, ReservedSocketHandedToAChildAsInitDoes) {
  hu::test::TempRoot root;
  int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  struct stat st;
  ASSERT_EQ(stat((root.dir() + "/dev/socket/dspd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  pid_t pid = fork();
  if (pid == 0) {
    // The child finds it by name, listens and serves one client.
    int fd = android_get_control_socket("dspd");
    if (fd < 0 || listen(fd, 4) != 0) _exit(2);
    int c = accept(fd, nullptr, nullptr);
    char buf[8] = {};
    if (read(c, buf, sizeof buf) <= 0) _exit(3);
    if (write(c, "ok", 2) != 2) _exit(4);
    _exit(0);
  }
  close(s);
  unsetenv("ANDROID_SOCKET_dspd");
  int c = -1;
  EXPECT_TRUE(hu::test::eventually_true(
      [&] { return (c = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM)) >= 0; }));
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(c, "hi", 2), 2);
  char buf[4] = {};
  EXPECT_EQ(read(c, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ok");
  close(c);
  int stt;
  ASSERT_EQ(waitpid(pid, &stt, 0), pid);
  EXPECT_EQ(WEXITSTATUS(stt), 0);
}

TEST(Sockets, ControlSocketLookupRejectsGarbage) {
  setenv("ANDROID_SOCKET_x1", "abc", 1);
  EXPECT_EQ(android_get_control_socket("x1"), -1);
  setenv("ANDROID_SOCKET_x1", "9999", 1);  // not an open descriptor
  EXPECT_EQ(android_get_control_socket("x1"), -1);
  unsetenv("ANDROID_SOCKET_x1");
  EXPECT_EQ(android_get_control_socket("x1"), -1);
}

// Out of descriptors, whether anybody listens at a path cannot be asked:
// the file stays and the caller gets that error, not "in use".
TEST(Sockets, AProbeThatCannotBeMadeLeavesTheFileAndSaysWhy) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/dev/socket", 0755), 0);
  const char* name = "/dev/socket/svc.sock";
  int old = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(socket_local_server_bind(old, name, ANDROID_SOCKET_NAMESPACE_FILESYSTEM), old);
  close(old);  // a stale file
  struct sockaddr_un addr;
  socklen_t alen;
  ASSERT_EQ(socket_make_sockaddr_un(name, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, &addr, &alen), 0);
  int s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  few.rlim_cur = (rlim_t)s + 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;  // every descriptor below the limit
  for (int fd; (fd = dup(s)) >= 0;) held.push_back(fd);
  errno = 0;
  const int r = hu_local_bind(s, &addr, alen);
  const int e = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  for (int fd : held) close(fd);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, EMFILE);
  struct stat st;
  EXPECT_EQ(stat(hu::path(name).c_str(), &st), 0) << "the file stays";
  EXPECT_EQ(hu_local_bind(s, &addr, alen), 0);  // with descriptors, the stale file goes
  hu_local_close(s);
}

// What is at a server's path before it binds: only a file no live listener
// answers on is replaced; a live listener keeps its socket file, even one
// too busy to take another connection, and the bind fails with EADDRINUSE.
TEST(Sockets, OnlyAStaleSocketFileIsReplaced) {
  struct Case {
    const char* name;
    int ns;
    bool live;
    // Leaves something at the path; the descriptors to close at the end.
    std::function<std::vector<int>(const char* name, int ns)> leave;
  };
  auto listener = [](const char* name, int ns, int backlog) {
    int s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(socket_local_server_bind(s, name, ns), s);
    EXPECT_EQ(listen(s, backlog), 0);
    return s;
  };
  const Case cases[] = {
      {"nothing there", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, false, [](const char*, int) { return std::vector<int>{}; }},
      {"a file its listener left", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, false,
       [&](const char* name, int ns) {
         close(listener(name, ns, 4));
         return std::vector<int>{};
       }},
      {"a live listener", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, true,
       [&](const char* name, int ns) { return std::vector<int>{listener(name, ns, 4)}; }},
      {"a live listener with a full backlog", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, true,
       [&](const char* name, int ns) {
         std::vector<int> fds{listener(name, ns, 0)};
         for (int i = 0; i < 64; i++) {
           int c = socket(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
           fds.push_back(c);
           if (socket_local_client_connect(c, name, ns, SOCK_STREAM) < 0) break;  // the backlog is full
         }
         return fds;
       }},
      {"init's socket its daemon listens on", ANDROID_SOCKET_NAMESPACE_RESERVED, true,
       [&](const char* name, int ns) { return std::vector<int>{listener(name, ns, 4)}; }},
      {"init's socket of a daemon gone", ANDROID_SOCKET_NAMESPACE_RESERVED, false,
       [&](const char* name, int ns) {
         close(listener(name, ns, 4));
         return std::vector<int>{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::test::TempRoot root;
    ASSERT_EQ(hu_mkdirs("/dev/socket", 0755), 0);
    const char* name = c.ns == ANDROID_SOCKET_NAMESPACE_RESERVED ? "svcd" : "/dev/socket/svc.sock";
    std::vector<int> fds = c.leave(name, c.ns);
    std::string host = root.dir() + "/dev/socket/" + (c.ns == ANDROID_SOCKET_NAMESPACE_RESERVED ? "svcd" : "svc.sock");
    struct stat before {};
    stat(host.c_str(), &before);
    // A listener too busy to answer is alive all the same, its pid unknown.
    const pid_t who = !c.live ? 0 : fds.size() > 1 ? -1 : getpid();
    EXPECT_EQ(hu_local_listener_pid(name, c.ns, SOCK_STREAM), who);
    int s = socket_local_server(name, c.ns, SOCK_STREAM);
    struct stat after {};
    ASSERT_EQ(stat(host.c_str(), &after), 0);
    if (c.live) {
      EXPECT_EQ(s, -1);
      EXPECT_EQ(errno, EADDRINUSE);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the live listener's socket file was replaced";
      EXPECT_EQ(hu_local_listener_pid(name, c.ns, SOCK_STREAM), who);
    } else {
      EXPECT_GE(s, 0);
      EXPECT_EQ(hu_local_listener_pid(name, c.ns, SOCK_STREAM), getpid());
      if (s >= 0) close(s);
    }
    for (int fd : fds) close(fd);
  }
}

namespace {
int take_path(const char* name) {
  return socket_local_server(name, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM) >= 0 ? 0 : errno;
}
}  // namespace

// Processes released together on one path: exactly one gets it, every
// round, whether the path is free or holds a dead holder's socket file; a
// live holder's name is never taken and its file never replaced.
TEST(Sockets, OneOfTheProcessesRacingForAPathGetsIt) {
  enum Before { kNothing, kDeadHoldersFile, kLiveHolder };
  const struct {
    const char* what;
    Before before;
  } cases[] = {
      {"nothing there", kNothing},
      {"a dead holder's socket file", kDeadHoldersFile},
      {"a live holder", kLiveHolder},
  };
  constexpr int kRounds = 4, kRacers = 6;
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/data/storm", 0755), 0);
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string name = "/data/storm/n" + std::to_string((int)c.before) + "." + std::to_string(round);
      const std::string host = hu::path(name);
      hu::test::NameRace race(g_forks, take_path);
      pid_t live = 0;
      if (c.before != kNothing) {
        const pid_t first = race.holder(name);
        ASSERT_GT(first, 0);
        if (c.before == kDeadHoldersFile) {
          race.kill_client(first);
          ASSERT_EQ(access(host.c_str(), F_OK), 0) << "the killed holder's file stays";
        } else {
          live = first;
        }
      }
      struct stat before {};
      stat(host.c_str(), &before);
      const std::vector<hu::test::RaceReport> got = race.race(name, kRacers);
      ASSERT_EQ(got.size(), (size_t)kRacers);
      std::vector<pid_t> winners;
      for (const auto& r : got) {
        if (r.result == 0)
          winners.push_back(r.pid);
        else
          EXPECT_EQ(r.result, EADDRINUSE) << "pid " << r.pid << ": " << strerror(r.result);
      }
      if (live) {
        EXPECT_TRUE(winners.empty()) << winners.size() << " took a live holder's name";
        struct stat after {};
        ASSERT_EQ(stat(host.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the live holder's socket file was replaced";
        EXPECT_EQ(hu_local_listener_pid(name.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM), live);
      } else {
        ASSERT_EQ(winners.size(), 1u) << "the name went to " << winners.size() << " live processes";
        EXPECT_EQ(hu_local_listener_pid(name.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM), winners[0]);
      }
    }
  }
  // Each name leaves its socket file and its lock beside it, both taken
  // over by the name's next holder: nothing else stays.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(hu::path("/data/storm"))) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind('n', 0) == 0) << n;
    files++;
  }
  EXPECT_EQ(files, 2u * 3 * kRounds);
}

// A name this process let go of is free for another at once; one it still
// holds is not, though nothing listens on it yet.
TEST(Sockets, ANameIsHeldWhileItsSocketIsOpen) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/data", 0755), 0);
  const char* name = "/data/held";
  int s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(socket_local_server_bind(s, name, ANDROID_SOCKET_NAMESPACE_FILESYSTEM), s);
  hu::test::NameRace race(g_forks, take_path);
  auto got = race.race(name, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, EADDRINUSE) << "bound, not yet listening: still this process's";
  race.end();
  ASSERT_EQ(hu_local_close(s), 0);
  got = race.race(name, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0) << strerror(got[0].result);
  race.end();
  race.end();
  // Closed plainly, the name goes when this process next binds or forks.
  s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(socket_local_server_bind(s, name, ANDROID_SOCKET_NAMESPACE_FILESYSTEM), s);
  close(s);
  const int other = socket_local_server("/data/other", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  ASSERT_GE(other, 0);
  hu_local_close(other);
  got = race.race(name, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0) << strerror(got[0].result);
}
