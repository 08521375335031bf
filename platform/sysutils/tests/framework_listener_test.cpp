#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <hu/clock.h>
#include <hu/cmdclients.h>
#include <hu/forkserver.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/shortage.h>
#include <hu/testroot.h>
#include <sysutils/FrameworkListener.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Forked before main, while the program has one thread: a listener that
// runs out of descriptors runs in a process of its own.
hu::test::ForkServer g_forks;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string z(const char* s) { return std::string(s) + '\0'; }
std::string z(const std::string& s) { return s + '\0'; }

using Replies = hu::test::ZeroMessages;

// Replies 200 with its arguments joined by '|', so grouping is visible, and
// keeps what it ran.
struct EchoCmd : FrameworkCommand {
  EchoCmd() : FrameworkCommand("echo") {}
  int runCommand(SocketClient* c, int argc, char** argv) override {
    std::string s;
    for (int i = 1; i < argc; i++) s += (i > 1 ? "|" : "") + std::string(argv[i]);
    {
      std::lock_guard<std::mutex> lk(mu);
      ran.push_back(s);
    }
    c->sendMsg(200, s.c_str(), false);
    return 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::move(ran);
  }
  std::mutex mu;
  std::vector<std::string> ran;
};

class Listener;

// "push N": N events of 4 KB to every client, broadcast from the listener's
// own thread as a daemon does when a command changes what it reports, then
// "200 pushed".
struct PushCmd : FrameworkCommand {
  explicit PushCmd(Listener* t) : FrameworkCommand("push"), test(t) {}
  int runCommand(SocketClient* c, int argc, char** argv) override;
  Listener* test;
};

class Listener : public ::testing::Test {
  friend struct PushCmd;

 protected:
  void start(bool withSeq) {
    ASSERT_GE(hu_init_reserve_socket("testd", SOCK_STREAM, 0660), 0);
    listener_ = std::make_unique<FrameworkListener>("testd", withSeq);
    listener_->registerCmd(&echo_);
    listener_->registerCmd(&push_);
    ASSERT_EQ(listener_->startListener(), 0);
  }
  void TearDown() override {
    if (listener_) listener_->stopListener();
    SocketClient::setStallTimeoutMs(2000);
    SocketClient::setOutputBound(SocketClient::kDefaultOutputBound);
  }
  // A client that never reads is dropped after a few replies.
  static void quick_drops() {
    SocketClient::setStallTimeoutMs(50);
    SocketClient::setOutputBound(16384);
  }
  int client() {
    int fd = socket_local_client("testd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    return fd;
  }
  static void send_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
  }
  // One zero-terminated reply, or what came before a time-out or the end.
  static std::string reply(int fd) {
    std::string out;
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return "<timeout:" + out + ">";
      char c;
      if (recv(fd, &c, 1, 0) != 1) return "<closed:" + out + ">";
      if (c == 0) return out;
      out.push_back(c);
    }
  }
  size_t wait_clients(size_t n) {
    hu::test::wait_for([&] { return listener_->clientCount() == n; }, 10000);
    return listener_->clientCount();
  }

  // The ways a client leaves, each with the size of the unterminated line
  // the log must report dropped (0: not checked).
  struct Leaving {
    const char* name;
    std::function<bool()> leave;
    size_t dropped;
  };
  std::vector<Leaving> leavings(hu::test::LeavingClients& l, unsigned seed) {
    return {
        {"unterminated line then close", [&l] { return l.cut_by_close(z("garbage"), "7 echo 8192 9"); }, 13},
        {"hang-up", [&l] { return l.cut_by_hangup(z("garbage"), "7 echo 8192 9"); }, 13},
        {"dropped non-reader", [&l] { return l.dropped_non_reader("5 x", "518 echo 42"); }, 11},
        {"random bytes", [&l, seed] { return l.random_bytes(seed, 40); }, 0},
    };
  }
  // A client after one that left: starts from an empty line, gets its own
  // sequence numbers and runs only its own commands.
  void expect_next_client_clean(hu::test::LeavingClients& l) {
    echo_.take();
    int before = l.connections();
    int fd = client();
    send_raw(fd, z(" 3") + z("42 echo mine"));
    EXPECT_EQ(reply(fd), "500 3 Command not recognized");
    EXPECT_EQ(reply(fd), "200 42 mine");
    EXPECT_EQ(echo_.take(), std::vector<std::string>{"mine"});
    close(fd);
    EXPECT_TRUE(l.gone(before));
  }

  hu::test::TempRoot root_;
  EchoCmd echo_;
  PushCmd push_{this};
  std::unique_ptr<FrameworkListener> listener_;
};

int PushCmd::runCommand(SocketClient* c, int argc, char** argv) {
  static const std::string event(4096, 'e');
  for (int i = 0, n = argc > 1 ? atoi(argv[1]) : 1; i < n; i++) test->listener_->sendBroadcast(600, event.c_str(), false);
  c->sendMsg(200, "pushed", false);
  return 0;
}


TEST_F(Listener, RepliesAndErrorsWithSequenceNumbers) {
  start(true);
  int fd = client();
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {z("1 echo a b"), "200 1 a|b"},
      {z("5 echo \"a b\" c"), "200 5 a b|c"},
      {z("6 echo \"say \\\"hi\\\"\" \\\\"), "200 6 say \"hi\"|\\"},
      {z("7   echo   spaced   "), "200 7 spaced"},
      {z("x echo"), "500 0 Invalid sequence number"},
      {z("8 nope"), "500 8 Command not recognized"},
      {z("9 echo \"open"), "500 9 Invalid command syntax"},
      {z("10 echo bad\\q"), "500 10 Invalid command syntax"},
  };
  for (auto& c : cases) {
    send_raw(fd, c.in);
    EXPECT_EQ(reply(fd), c.want) << c.in;
  }
  std::string many = "11 echo";
  for (int i = 0; i < 32; i++) many += " w";
  send_raw(fd, z(many.c_str()));
  EXPECT_EQ(reply(fd), "500 11 Command too long");
  close(fd);
}

TEST_F(Listener, SplitJoinedAndOverlongLines) {
  start(true);
  int fd = client();
  send_raw(fd, "2 ec");
  usleep(20000);
  send_raw(fd, z("ho x"));
  EXPECT_EQ(reply(fd), "200 2 x");
  send_raw(fd, z("3 echo p") + z("4 echo q"));
  EXPECT_EQ(reply(fd), "200 3 p");
  EXPECT_EQ(reply(fd), "200 4 q");
  std::string big = "12 echo " + std::string(1100, 'y');
  send_raw(fd, z(big.c_str()) + z("13 echo after"));
  EXPECT_EQ(reply(fd), "500 12 Command too long");
  EXPECT_EQ(reply(fd), "200 13 after");  // the rest was skipped, the next line served
  close(fd);
}

TEST_F(Listener, WithoutSequenceNumbers) {
  start(false);
  int fd = client();
  send_raw(fd, z("echo a"));
  EXPECT_EQ(reply(fd), "200 a");
  send_raw(fd, z("zzz"));
  EXPECT_EQ(reply(fd), "500 Command not recognized");
  close(fd);
}

TEST_F(Listener, BroadcastReachesEveryClientAndSurvivesAVanishedOne) {
  start(true);
  int a = client(), b = client(), gone = client();
  ASSERT_EQ(wait_clients(3), 3u);
  close(gone);
  listener_->sendBroadcast(600, "hello", false);
  EXPECT_EQ(reply(a), "600 hello");
  EXPECT_EQ(reply(b), "600 hello");
  EXPECT_EQ(wait_clients(2), 2u);
  send_raw(a, z("1 echo still"));
  EXPECT_EQ(reply(a), "200 1 still");
  close(a);
  close(b);
}

TEST_F(Listener, StalledClientIsDropped) {
  quick_drops();
  start(false);
  int stalled = client(), reader = client();
  ASSERT_EQ(wait_clients(2), 2u);
  std::string big(16384, 'm');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 400 && listener_->clientCount() == 2; i++) {
    listener_->sendBroadcast(601, big.c_str(), false);
    std::string r = reply(reader);  // the reader keeps up
    ASSERT_EQ(r.size(), big.size() + 4);
  }
  EXPECT_EQ(wait_clients(1), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  listener_->sendBroadcast(602, "after", false);
  EXPECT_EQ(reply(reader), "602 after");
  close(stalled);
  close(reader);
}

TEST_F(Listener, NothingOfALeavingClientReachesTheNext) {
  quick_drops();
  start(true);
  hu::LogCapture log;
  hu::test::LeavingClients clients([this] { return client(); }, hu::path("/dev/socket/testd"));
  for (const Leaving& l : leavings(clients, 96)) {
    SCOPED_TRACE(l.name);
    log.clear();
    ASSERT_TRUE(l.leave());
    EXPECT_EQ(wait_clients(0), 0u);
    if (l.dropped) {
      auto got = log.find("unterminated command", "FrameworkListener");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].text.find(" of " + std::to_string(l.dropped) + " bytes dropped"), std::string::npos)
          << got[0].text;
      EXPECT_EQ(got[0].text.find("echo"), std::string::npos);  // what it said stays out of the log
    }
    expect_next_client_clean(clients);
  }
}

TEST_F(Listener, EveryWayOfLeavingAHundredTimesInARow) {
  quick_drops();
  start(true);
  hu::test::LeavingClients clients([this] { return client(); }, hu::path("/dev/socket/testd"));
  for (unsigned round = 0; round < 100; round++) {
    for (const Leaving& l : leavings(clients, round)) {
      SCOPED_TRACE(std::string(l.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(l.leave());
      expect_next_client_clean(clients);
      if (HasFailure()) return;
    }
  }
}

TEST_F(Listener, ClientsGoingAtStopAndUnterminatedLinesDoNotRun) {
  start(true);
  hu::LogCapture log;
  int a = client(), b = client();
  send_raw(a, z("1 echo a") + "2 echo never");
  send_raw(b, z("3 echo b"));
  EXPECT_EQ(reply(a), "200 1 a");
  EXPECT_EQ(reply(b), "200 3 b");
  ASSERT_TRUE(hu::test::wait_for([&] { return hu::test::unread_by_peer(a) == 0; }));
  listener_->stopListener();
  EXPECT_EQ(listener_->clientCount(), 0u);
  EXPECT_EQ(echo_.take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.find("unterminated command of 12 bytes dropped", "FrameworkListener").size(), 1u);
  close(a);
  close(b);
}

// A command that runs its function, for a test that holds the listener.
struct FnCmd : FrameworkCommand {
  FnCmd(const char* name, std::function<void()> fn) : FrameworkCommand(name), fn(std::move(fn)) {}
  int runCommand(SocketClient* c, int, char**) override {
    fn();
    c->sendMsg(200, "done", false);
    return 0;
  }
  std::function<void()> fn;
};

// A stop that begins while a command runs: the commands read with it (the
// rest of its client's read, and those of the clients the same poll found
// ready) do not run, and the line says how many of its client's were left.
TEST_F(Listener, CommandsReadWhenTheStopBeganDoNotRun) {
  std::atomic<bool> sent{false}, holding{false};
  std::atomic<pid_t> stopperTid{0};
  int a = -1, b = -1;
  // "gate" holds the listener until a's and b's commands wait on their
  // sockets, so that one poll finds both; "hold" runs until the stop has
  // begun (its thread sleeps in the join).
  FnCmd gate("gate", [&] {
    hu::test::wait_for([&] { return sent && hu::test::unread_by_peer(a) > 0 && hu::test::unread_by_peer(b) > 0; });
  });
  FnCmd hold("hold", [&] {
    holding = true;
    hu::test::wait_for([&] {
      char stat[256] = "";
      const pid_t tid = stopperTid.load();
      if (tid == 0) return false;
      FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
      if (!f) return false;
      const size_t n = fread(stat, 1, sizeof stat - 1, f);
      fclose(f);
      stat[n] = 0;
      const char* paren = strrchr(stat, ')');
      return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
    });
  });
  listener_ = nullptr;
  ASSERT_GE(hu_init_reserve_socket("testd", SOCK_STREAM, 0660), 0);
  listener_ = std::make_unique<FrameworkListener>("testd", true);
  listener_->registerCmd(&echo_);
  listener_->registerCmd(&gate);
  listener_->registerCmd(&hold);
  ASSERT_EQ(listener_->startListener(), 0);
  hu::LogCapture log;
  const int c = client();
  a = client();
  b = client();
  ASSERT_EQ(wait_clients(3), 3u);
  send_raw(c, z("1 gate"));
  send_raw(a, z("2 hold") + z("3 echo later-a") + z("4 echo later-a"));
  send_raw(b, z("5 echo later-b"));
  sent = true;
  EXPECT_EQ(reply(c), "200 1 done");
  ASSERT_TRUE(hu::test::wait_for([&] { return holding.load(); }));
  std::thread stopper([&] {
    stopperTid = (pid_t)syscall(SYS_gettid);
    listener_->stopListener();
  });
  stopper.join();
  EXPECT_EQ(reply(a), "200 2 done");
  EXPECT_TRUE(echo_.take().empty()) << "ran after the stop began";
  EXPECT_TRUE(log.contains("stopping; 2 commands not run", "FrameworkListener"));
  close(a);
  close(b);
  close(c);
}

// Whether thread tid sleeps in the kernel (a wait it has begun).
bool asleep(pid_t tid) {
  char stat[256] = "";
  FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (!f) return false;
  const size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = 0;
  const char* paren = strrchr(stat, ')');
  return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// A scenario whose fault aborts or hangs the process: run in a child (a
// death test, the program run again up to it), which ends with the
// scenario's result, or by a signal after 30 s.
#define EXPECT_SCENARIO_PASSES(...)                                        \
  do {                                                                     \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                        \
    EXPECT_EXIT(                                                           \
        {                                                                  \
          alarm(30);                                                       \
          const int result_ = (__VA_ARGS__)();                             \
          fflush(nullptr);                                                 \
          _exit(result_);                                                  \
        },                                                                 \
        testing::ExitedWithCode(0), "")                                    \
        << "(the child's exit code names the step that failed)";          \
  } while (0)

// A command that stops its own listener: the stop returns at once (the
// thread cannot join itself), the listener stops (the command's answer and
// what else waits still go out, then the clients go and no new one is
// served), its thread ends by itself, and the listener starts again. A
// stop or the end of the listener from another thread while that command
// still runs waits for the thread to finish the stop.
TEST_F(Listener, StopFromACommand) {
  struct Case {
    const char* what;
    int after;  // 0 nothing, 1 a stop from another thread, 2 the listener deleted, 3 a start again
  } cases[] = {
      {"stop from the command", 0},
      {"another stop while the command runs", 1},
      {"deleted while the command runs", 2},
      {"started again from the command", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_SCENARIO_PASSES([&]() -> int {
      std::atomic<bool> stopped{false}, go{false};
      std::atomic<int> restarted{-2};
      FrameworkListener* l = nullptr;
      FnCmd quit("quit", [&] {
        if (l->stopListener() != 0) return;
        stopped = true;
        if (k.after == 3) restarted = l->startListener();
        hu::test::wait_for([&] { return go.load(); }, 10000);
      });
      if (hu_init_reserve_socket("testd", SOCK_STREAM, 0660) < 0) return 10;
      l = new FrameworkListener("testd", true);
      l->registerCmd(&quit);
      l->registerCmd(&echo_);
      if (l->startListener() != 0) return 11;
      const int c = client();
      send_raw(c, z("1 quit") + z("2 echo late"));
      if (!hu::test::wait_for([&] { return stopped.load(); }, 10000)) return 12;
      std::atomic<bool> ended{false};
      std::atomic<pid_t> tid{0};
      std::thread other([&] {
        tid = (pid_t)syscall(SYS_gettid);
        if (k.after == 1) l->stopListener();
        if (k.after == 2) delete l;
        ended = true;
      });
      if (k.after == 1 || k.after == 2) {
        // It waits while the command runs.
        if (!hu::test::wait_for([&] { return tid.load() != 0 && asleep(tid.load()); }, 10000)) return 13;
        if (ended) return 14;
      }
      go = true;
      if (reply(c) != "200 1 done") return 15;
      if (k.after == 3) {
        if (restarted.load() != -1) return 16;  // refused while its stop runs
      } else if (reply(c).rfind("<closed:", 0) != 0) {
        return 17;  // the client went; the command read after the stop did not run
      }
      other.join();
      if (!echo_.take().empty()) return 18;
      if (k.after != 2) {
        if (l->stopListener() != 0 || l->clientCount() != 0) return 19;
        if (l->startListener() != 0) return 20;  // starts again
        const int d = client();
        send_raw(d, z("3 echo again"));
        if (reply(d) != "200 3 again") return 21;
        close(d);
        delete l;
      }
      close(c);
      return 0;
    });
  }
}

// Two stops at once, one from another thread while the first waits for a
// running command, and a start while a stop runs: the second stop returns
// once the first has finished, the start is refused (-1, EBUSY), and
// nothing is left running.
TEST_F(Listener, CallsDuringAStop) {
  EXPECT_SCENARIO_PASSES([&]() -> int {
    std::atomic<bool> holding{false}, go{false};
    FnCmd hold("hold", [&] {
      holding = true;
      hu::test::wait_for([&] { return go.load(); }, 10000);
    });
    if (hu_init_reserve_socket("testd", SOCK_STREAM, 0660) < 0) return 10;
    FrameworkListener l("testd", true);
    l.registerCmd(&hold);
    l.registerCmd(&echo_);
    if (l.startListener() != 0) return 11;
    const int c = client();
    send_raw(c, z("1 hold"));
    if (!hu::test::wait_for([&] { return holding.load(); }, 10000)) return 12;
    std::atomic<int> stops{0};
    std::atomic<pid_t> first{0}, second{0};
    std::thread a([&] {
      first = (pid_t)syscall(SYS_gettid);
      l.stopListener();
      stops++;
    });
    std::thread b([&] {
      second = (pid_t)syscall(SYS_gettid);
      l.stopListener();
      stops++;
    });
    if (!hu::test::wait_for([&] { return first && second && asleep(first) && asleep(second); }, 10000)) return 13;
    errno = 0;
    if (l.startListener() != -1 || errno != EBUSY) return 14;
    if (stops.load() != 0) return 15;
    go = true;
    a.join();
    b.join();
    if (reply(c) != "200 1 done") return 16;
    if (l.clientCount() != 0) return 17;
    close(c);
    return 0;
  });
}

// The constructor and startListener short of memory (each allocation they
// make failing in turn) or of descriptors: the constructor makes none
// beyond the object's own; startListener answers -1 and keeps nothing (no
// descriptor, no client), and starts once the shortage passed; one that
// started serves (its thread lives through a shortage of its own).
TEST_F(Listener, ConstructorAndStartShortOfMemoryOrDescriptors) {
  {
    alignas(FrameworkListener) unsigned char room[sizeof(FrameworkListener)];
    FrameworkListener* l = nullptr;
    const long made = hu::test::walk_failing_allocations(
        "the constructor", [&] { return l = new (room) FrameworkListener("testd", true); },
        [&](long, bool, FrameworkListener* made) {
          if (made) made->~FrameworkListener();
        });
    EXPECT_EQ(made, 0) << "the constructor allocates";
  }
  std::unique_ptr<FrameworkListener> l;
  int fds = 0;
  // A fresh listener (each closes its reserved socket as it goes).
  const auto prepare = [&] {
    l.reset();
    ASSERT_GE(hu_init_reserve_socket("testd", SOCK_STREAM, 0660), 0);
    l = std::make_unique<FrameworkListener>("testd", true);
    l->registerCmd(&echo_);
    fds = open_fds();
  };
  const auto check = [&](int rc, bool shortage) {
    if (rc != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(shortage);
      EXPECT_EQ(open_fds(), fds);
      EXPECT_EQ(l->clientCount(), 0u);
      EXPECT_EQ(l->startListener(), 0) << "did not start once the shortage passed";
    }
    const int c = client();
    send_raw(c, z("1 echo up"));
    EXPECT_EQ(reply(c), "200 1 up");
    close(c);
    EXPECT_EQ(l->stopListener(), 0);
    prepare();
  };
  prepare();
  const long made = hu::test::walk_failing_allocations(
      "startListener", [&] { return l->startListener(); }, [&](long, bool failed, int rc) { check(rc, failed); });
  EXPECT_GT(made, 0);
  bool started = false;
  hu::test::walk_descriptor_limits(
      "startListener", [&] { return l->startListener(); },
      [&](int, int rc) {
        started = started || rc == 0;
        check(rc, true);
      },
      4);
  EXPECT_TRUE(started);
  l.reset();
}

TEST(SocketClientLine, ErrnoTextAndPlainLines) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketClient c(sv[0], true, false);
  errno = 0;
  ASSERT_EQ(c.sendMsg(0, "mode 4103 33 0 0", true), 0);
  char buf[64] = {};
  ASSERT_EQ(recv(sv[1], buf, sizeof buf, 0), (ssize_t)strlen("0 mode 4103 33 0 0 (Success)") + 1);
  EXPECT_STREQ(buf, "0 mode 4103 33 0 0 (Success)");
  SocketClient s(sv[1], false, true);
  s.setCmdNum(42);
  errno = ENOENT;
  ASSERT_EQ(s.sendMsg(400, "failed", true), 0);
  memset(buf, 0, sizeof buf);
  recv(sv[0], buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "400 42 failed (No such file or directory)");
  EXPECT_EQ(c.getPid(), getpid());
  EXPECT_EQ(c.getUid(), getuid());
  close(sv[1]);
}

// Five clients that never read while events are pushed to every client:
// each is dropped at its output bound with a log line naming it and the
// bound. Meanwhile another client's commands are answered at once, the
// events keep coming, and no broadcast waits on the slow ones. Virtual time
// stands still: a sender that waited on a slow client (up to its stall
// time-out, on the clock seam) would wait for ever, so the answer or the
// broadcast behind it never comes and the wait for it fails, whatever the
// load. The times taken are only reported.
TEST_F(Listener, ClientsThatNeverReadHoldUpNobody) {
  hu::VirtualClock clock;
  SocketClient::setStallTimeoutMs(10000);
  start(true);
  hu::LogCapture log;
  std::vector<int> slow;
  for (int i = 0; i < 5; i++) slow.push_back(client());
  int pusher = client(), normal = client();
  ASSERT_EQ(wait_clients(7), 7u);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Pushes 16 events at a time, reading everything up to its answer. The
  // normal client reads its events only between its commands: the pusher
  // runs at most four pushes (256 KB) ahead of its last read, so it is never
  // the one dropped, however the threads are scheduled.
  int pushes = 0, pushes_allowed = 4;
  std::thread push([&] {
    Replies in{pusher, {}};
    for (int seq = 1;; seq++) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done || pushes < pushes_allowed; });
        if (done) return;
      }
      std::string line = z(std::to_string(seq) + " push 16");
      if (send(pusher, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return;
      if (!in.until("200 " + std::to_string(seq) + " pushed")) return;
      std::lock_guard<std::mutex> l(mu);
      pushes++;
      cv.notify_all();
    }
  });
  // Broadcasts from another thread, one each time the test asks: the test
  // waits for it with a deadline rather than inside it.
  int ticks_asked = 0, ticks_sent = 0;
  auto worst_broadcast = Clock::duration::zero();
  std::thread ticker([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return done || ticks_sent < ticks_asked; });
      if (ticks_sent == ticks_asked) return;
      l.unlock();
      const auto t0 = Clock::now();
      listener_->sendBroadcast(601, "tick", false);
      const auto took = Clock::now() - t0;
      l.lock();
      worst_broadcast = std::max(worst_broadcast, took);
      ticks_sent++;
      cv.notify_all();
    }
  });
  Replies in{normal, {}};
  auto worst_answer = Clock::duration::zero();
  int asked = 0;
  bool held = false;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!held && listener_->clientCount() > 2 && Clock::now() < give_up) {
    const std::string seq = std::to_string(++asked);
    auto t0 = Clock::now();
    send_raw(normal, z(seq + " echo x"));
    if (!in.until("200 " + seq + " x")) {
      ADD_FAILURE() << "command " << seq << " held up";
      held = true;
      break;
    }
    worst_answer = std::max(worst_answer, Clock::now() - t0);
    std::unique_lock<std::mutex> l(mu);
    pushes_allowed = pushes + 4;
    ticks_asked++;
    cv.notify_all();
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return ticks_sent == ticks_asked; })) {
      ADD_FAILURE() << "broadcast " << ticks_asked << " held up";
      held = true;
    }
  }
  {
    std::unique_lock<std::mutex> l(mu);
    const int pushed = pushes;
    pushes_allowed = pushes + 1;
    cv.notify_all();
    EXPECT_TRUE(held || cv.wait_for(l, std::chrono::seconds(20), [&] { return pushes > pushed; }))
        << "the pusher is no longer served";
    done = true;
    cv.notify_all();
  }
  if (held) {
    // A sender held on a slow client lets go once the client is gone.
    for (int& fd : slow) {
      close(fd);
      fd = -1;
    }
  }
  push.join();
  ticker.join();
  printf("%d commands beside the slow clients, the slowest answered in %lld ms; the slowest broadcast %lld ms\n",
         asked, (long long)std::chrono::duration_cast<milliseconds>(worst_answer).count(),
         (long long)std::chrono::duration_cast<milliseconds>(worst_broadcast).count());
  if (held) {
    close(pusher);
    close(normal);
    return;
  }
  EXPECT_EQ(listener_->clientCount(), 2u);
  auto drops = log.find("dropped: it does not read", "SocketClient");
  EXPECT_EQ(drops.size(), 5u);
  for (const auto& d : drops) {
    EXPECT_NE(d.text.find("pid " + std::to_string(getpid()) + ","), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("its 1048576-byte bound"), std::string::npos) << d.text;
  }
  // A slow client has the events its socket took, then the end.
  Replies first{slow[0], {}};
  size_t events = 0;
  std::string m;
  while ((m = first.next()).rfind("600 ", 0) == 0 || m.rfind("601 ", 0) == 0) events++;
  EXPECT_EQ(m, "<end>");
  EXPECT_GT(events, 0u);
  for (int fd : slow) close(fd);
  close(pusher);
  close(normal);
}

// Answers waiting for a client when it hangs up its sending side: they still
// reach it (after the listener has let it go), or, when it does not read
// them either, its connection is closed at the stall time-out with a log
// line. A stop sends what waits too.
TEST_F(Listener, AnswersWaitingAtTheEndStillGoOut) {
  enum Way { kHangUpThenRead, kHangUpNeverRead, kStop };
  const struct {
    const char* name;
    Way way;
  } cases[] = {{"hang-up, then reads", kHangUpThenRead},
               {"hang-up, never reads", kHangUpNeverRead},
               {"listener stops", kStop}};
  const std::string text(900, 'a');
  const int kLines = 400;  // far more than the socket holds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketClient::setStallTimeoutMs(c.way == kHangUpNeverRead ? 50 : 30000);
    start(true);
    hu::LogCapture log;
    int fd = client();
    std::string lines;
    for (int i = 1; i <= kLines; i++) lines += z(std::to_string(i) + " echo " + text);
    send_raw(fd, lines);
    ASSERT_TRUE(hu::test::wait_for([&] {
      std::lock_guard<std::mutex> lk(echo_.mu);
      return echo_.ran.size() >= (size_t)kLines;
    }));
    std::thread stopper;
    if (c.way == kStop) {
      stopper = std::thread([this] { listener_->stopListener(); });
    } else {
      ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
      EXPECT_EQ(wait_clients(0), 0u);  // its input ended: it left
    }
    if (c.way == kHangUpNeverRead) {
      EXPECT_TRUE(hu::test::wait_for([&] { return log.contains("its last answers not taken within 50 ms", "SocketListener"); }));
      struct pollfd p = {fd, POLLRDHUP, 0};
      EXPECT_EQ(poll(&p, 1, 30000), 1);  // closed
    } else {
      Replies in{fd, {}};
      for (int i = 1; i <= kLines; i++) ASSERT_EQ(in.next(), "200 " + std::to_string(i) + " " + text);
      EXPECT_EQ(in.next(), "<end>");
    }
    if (stopper.joinable()) stopper.join();
    close(fd);
    listener_->stopListener();
    listener_.reset();
    echo_.take();
  }
}

// A listener in a process of its own, its log in `fds[0]`: "echo" on the
// reserved socket "testd" until it is killed.
int serve_echo(intptr_t, const std::vector<int>& fds) {
  dup2(fds[0], 2);
  hu::log_set_stderr(true);
  if (hu_init_reserve_socket("testd", SOCK_STREAM, 0660) < 0) return 10;
  EchoCmd echo;
  FrameworkListener listener("testd", false);
  listener.registerCmd(&echo);
  if (listener.startListener() != 0) return 11;
  for (;;) pause();
}

// Out of descriptors with clients waiting in its backlog, the listener
// rests instead of polling them again at once, answers the clients it has,
// says once that it is short and once that it is not, and serves new
// clients once descriptors are back.
TEST(ListenerShortOfDescriptors, RestsServesAndRecovers) {
  hu::test::TempRoot root;
  const std::string logPath = root.dir() + "/testd.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  pid_t pid = g_forks.start(serve_echo, 0, {logFd});
  close(logFd);
  ASSERT_GT(pid, 0);
  auto connect = [] { return hu::test::connect_nowait("testd", ANDROID_SOCKET_NAMESPACE_RESERVED); };
  ASSERT_TRUE(hu::test::wait_for([&] {
    int fd = connect();
    if (fd >= 0) close(fd);
    return fd >= 0;
  }));
  hu::test::ShortageCheck check;
  check.pid = pid;
  check.connect = connect;
  check.answered = [](int fd) {
    const std::string line = z("echo short");
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size() &&
           hu::test::zero_answer(fd) == "200 short";
  };
  check.log = [&] { return hu::test::file_text(logPath); };
  EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << check.log();
  g_forks.stop(pid);
}

}  // namespace
