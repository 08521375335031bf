#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <hu/cmdclients.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <sysutils/FrameworkListener.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string z(const char* s) { return std::string(s) + '\0'; }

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

class Listener : public ::testing::Test {
 protected:
  void start(bool withSeq) {
    ASSERT_GE(hu_init_reserve_socket("testd", SOCK_STREAM, 0660), 0);
    listener_ = std::make_unique<FrameworkListener>("testd", withSeq);
    listener_->registerCmd(&echo_);
    ASSERT_EQ(listener_->startListener(), 0);
  }
  void TearDown() override {
    if (listener_) listener_->stopListener();
    SocketClient::setStallTimeoutMs(2000);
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
  std::unique_ptr<FrameworkListener> listener_;
};

}  // namespace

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
  SocketClient::setStallTimeoutMs(50);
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
  SocketClient::setStallTimeoutMs(50);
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
  SocketClient::setStallTimeoutMs(50);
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
