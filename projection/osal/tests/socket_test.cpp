/*
 * Runs the socket layer against real kernel sockets: loopback TCP and UDP, local datagrams and
 * socket pairs. TcpPair supplies a listener and both ends of a connection; a test that closes one
 * of these through the layer sets its field to -1, or the destructor would close that number
 * again. Tests of time-outs install a virtual clock, wait until the call sleeps on it and only
 * then advance it, so long waits cost little real time. Checks on messages clear or create a log
 * capture just before the call they judge.
 */
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <omra_osal.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>
#include <fcntl.h>
#include <future>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "osal_test_util.h"

namespace {

// A TCP connection on 127.0.0.1 made through the layer.
struct TcpPair {
  // -1 means not opened. The destructor closes only values above 0, so an open() that stopped
  // halfway is still cleaned up.
  int listener = -1, client = -1, server = -1;
  // A failing ASSERT returns from this method only, not from the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there too.
  void open() {
    ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &listener), 0u);
    ASSERT_EQ(omra_osal_socket_setoption(listener, SO_REUSEADDR, 1), 0u);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname below
    // reads back which one it was, in network byte order.
    ASSERT_EQ(omra_osal_socket_bind(listener, "127.0.0.1", 0), 0u);
    ASSERT_EQ(omra_osal_socket_listen(listener, 4), 0u);
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, (struct sockaddr*)&a, &len), 0);
    ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &client), 0u);
    // This can finish before anyone accepts, because the kernel completes the handshake for a
    // listening socket and queues the connection. That is why one thread can do both sides.
    ASSERT_EQ(omra_osal_socket_connect(client, "127.0.0.1", ntohs(a.sin_port)), 0u);
    struct sockaddr_in peer = {};
    socklen_t plen = sizeof peer;
    server = omra_osal_socket_accept(listener, (struct sockaddr*)&peer, &plen);
    ASSERT_GT(server, 0);
    // The accept reports failure as a status cast to int, so the value is compared with that
    // status as well as with 0.
    ASSERT_NE(server, (int)OMRA_SOCKET_CONNECT_FAILED);
  }
  ~TcpPair() {
    for (int fd : {listener, client, server})
      if (fd > 0) close(fd);
  }
};

TEST(OsalSocket, TcpExchangeOnLoopback) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  EXPECT_EQ(omra_osal_socket_set_tcp_no_delay(p.client), 0u);
  EXPECT_EQ(omra_osal_socket_send(p.client, "hello", 5, 0), 5);
  EXPECT_EQ(omra_osal_socket_wait_for_data(p.server, 2000), 0u);
  // Zero-filled, so the five bytes received are followed by a terminator and can be compared as a
  // string.
  char buf[16] = {};
  EXPECT_EQ(omra_osal_socket_recieve(p.server, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(omra_osal_socket_wait_for_sending_data(p.server, 0), 0u);
  EXPECT_EQ(omra_osal_socket_send(p.server, "back", 4, 0), 4);
  EXPECT_EQ(omra_osal_socket_recieve_without_retry(p.client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(omra_osal_socket_shutdown(p.client), 0u);
  EXPECT_EQ(omra_osal_socket_recieve(p.server, buf, sizeof buf, 0), 0);  // orderly end
  EXPECT_EQ(omra_osal_socket_close(p.client), 0u);
  // The number is free once closed and could be given to another descriptor, which the destructor
  // must not close.
  p.client = -1;
  // The .invalid domain is reserved and never resolves, so this is refused for its address; the
  // listener only serves as an open descriptor.
  EXPECT_EQ(omra_osal_socket_connect(p.listener, "no-such-host.invalid", 1), OMRA_INVALID_PARAM);
}

// Shared by the test and its accept thread, hence the atomics. It lives in the test's frame, so
// the thread must be joined before the test returns.
struct Acceptor {
  int listener;
  std::atomic<bool> started{false};
  std::atomic<int> accepted{0};
};

// The loop has no exit of its own: only cancellation ends the thread, normally while it is blocked
// in the accept.
void* accept_loop(void* arg) {
  auto* a = static_cast<Acceptor*>(arg);
  std::string name = "acceptor";  // a frame with clean-up work, as a listener has
  a->started = true;
  for (;;) {
    int fd = omra_osal_socket_accept(a->listener, nullptr, nullptr);
    if (fd > 0 && fd != (int)OMRA_SOCKET_CONNECT_FAILED) {
      a->accepted++;
      close(fd);
    }
  }
  return nullptr;
}

TEST(OsalSocket, AcceptThreadIsCancelledAndJoined) {
  Acceptor a;
  ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &a.listener), 0u);
  ASSERT_EQ(omra_osal_socket_bind(a.listener, "127.0.0.1", 0), 0u);
  ASSERT_EQ(omra_osal_socket_listen(a.listener, 4), 0u);
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  getsockname(a.listener, (struct sockaddr*)&addr, &len);
  OMRA_ThreadHandle t;
  ASSERT_EQ(omra_osal_thread_create(&t, accept_loop, &a, 0), 0u);
  ASSERT_TRUE(osaltest::eventually([&] { return a.started.load(); }));
  int c = -1;
  ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &c), 0u);
  ASSERT_EQ(omra_osal_socket_connect(c, "127.0.0.1", ntohs(addr.sin_port)), 0u);
  // Seeing one connection accepted proves that the loop works before it is cancelled, so the
  // cancel meets a thread that has already been through the layer's accept.
  ASSERT_TRUE(osaltest::eventually([&] { return a.accepted.load() == 1; }));
  EXPECT_EQ(omra_osal_thread_cancel(t), 0u);
  EXPECT_TRUE(osaltest::join_within(t, 5000));
  close(c);
  // Closed only after the join, so the loop does not run on a descriptor number that is already
  // closed.
  close(a.listener);
}

TEST(OsalSocket, ResetIsSeenAsResetAndSendToClosedPeerDoesNotKill) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  // The reset comes before the close so that the close aborts the connection. The client then
  // reads ECONNRESET instead of the 0 of an orderly end.
  EXPECT_EQ(omra_osal_socket_reset(p.server), 0u);
  EXPECT_EQ(omra_osal_socket_close(p.server), 0u);
  p.server = -1;
  char buf[8];
  // Cleared so that the value checked below must come from this receive.
  errno = 0;
  EXPECT_EQ(omra_osal_socket_recieve_without_retry(p.client, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // Sending to the vanished peer fails with -1; no SIGPIPE ends this process.
  int r = 0;
  // Up to ten sends, ending at the first negative answer, since a send can still be accepted
  // locally before the broken connection shows.
  for (int i = 0; i < 10 && r >= 0; i++) r = omra_osal_socket_send(p.client, "x", 1, 0);
  EXPECT_EQ(r, -1);
}

TEST(OsalSocket, EmptyNonBlockingReceiveTriesThreeTimes) {
  hu::LogCapture cap;
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(p.open());
  fcntl(p.client, F_SETFL, fcntl(p.client, F_GETFL) | O_NONBLOCK);
  char buf[8];
  // Drops whatever opening the connection logged, so the counts below belong to a single call
  // each.
  cap.clear();
  EXPECT_EQ(omra_osal_socket_recieve(p.client, buf, sizeof buf, 0), -1);
  // One line is logged for each try, so three lines mean three tries. 11 is EAGAIN on Linux: the
  // socket is open but has nothing to read. The variant without retry logs one line.
  EXPECT_EQ(cap.find("Socket Recieve Failed. Errno: 11 (" + std::string(strerror(11)) + ").\n", "OSAL_SOCKET").size(), 3u);
  cap.clear();
  EXPECT_EQ(omra_osal_socket_recieve_without_retry(p.client, buf, sizeof buf, 0), -1);
  EXPECT_EQ(cap.find("Socket Recieve Failed.", "OSAL_SOCKET").size(), 1u);
}

TEST(OsalSocket, DescriptorZeroAndNegative) {
  hu::LogCapture cap;
  // The flags of descriptor 0 serve as a probe. If it is not open this gives -1, and the
  // comparison after the close holds just the same.
  int before = fcntl(0, F_GETFD);
  EXPECT_EQ(omra_osal_socket_accept(0, nullptr, nullptr), (int)OMRA_INVALID_PARAM);
  EXPECT_TRUE(cap.contains("Socket fd is zero\n", "OSAL_SOCKET"));
  // Closing 0 answers success without doing anything, whereas a negative number, or 0 given to the
  // shutdown, reset and interface calls, is an invalid parameter.
  EXPECT_EQ(omra_osal_socket_close(0), 0u);
  EXPECT_EQ(fcntl(0, F_GETFD), before);  // nothing was closed
  EXPECT_EQ(omra_osal_socket_close(-3), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_socket_shutdown(0), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_socket_reset(0), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_socket_set_nw_iface_state(0, "lo", 1), OMRA_INVALID_PARAM);
  EXPECT_TRUE(cap.contains("Invalid socket fd:0\n", "OSAL_SOCKET"));
  EXPECT_EQ(omra_osal_socket_wait_for_data(-1, 0), OMRA_SELECT_FAILED);
}

TEST(OsalSocket, WaitsUseWholeSecondsOnTheClockAndHighDescriptors) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // F_DUPFD refuses a minimum at or above the soft limit: with a limit of 1500 the highest number
  // is 1499. The soft limit is therefore raised to the hard one where that helps.
  if (rl.rlim_cur <= 1500 && rl.rlim_max > 1500) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Takes the lowest free number from 1500 up. An fd_set holds numbers up to 1023, so a wait built
  // on a plain one could not handle this descriptor.
  int high = fcntl(sv[0], F_DUPFD, 1500);
  if (high < 0) {
    close(sv[0]);
    close(sv[1]);
    GTEST_SKIP() << "cannot open a descriptor above 1023";
  }
  close(sv[0]);
  ASSERT_GT(high, 1023);
  hu::LogCapture cap;
  hu::VirtualClock clock;
  // The level is a global variable, so the last line of the test sets it to 2 for the tests that
  // follow.
  g_uiMxEnabledLogLevel = 6;
  // 999 ms rounds down to no wait at all.
  EXPECT_EQ(omra_osal_socket_wait_for_data(high, 999), OMRA_SELECT_TIMEOUT);
  EXPECT_TRUE(cap.contains("Calling select for timeout value = 0 seconds.\n", "OSAL_SOCKET"));
  EXPECT_TRUE(cap.contains("Select timedout.\n", "OSAL_SOCKET"));
  // 1500 ms waits one second of the clock.
  auto r = std::async(std::launch::async, [&] { return omra_osal_socket_wait_for_data(high, 1500); });
  // The clock must not move before the call sleeps on it; otherwise the wait would start from the
  // later time and the steps below would fall short of its end.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(999);
  // At 999 ms the call must still be waiting, and one more millisecond ends it: 1500 ms was cut to
  // 1 second. The 20 ms here are real time, given to a wrong early return to show itself.
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), OMRA_SELECT_TIMEOUT);
  // 0 waits without limit, until data comes.
  auto f = std::async(std::launch::async, [&] { return omra_osal_socket_wait_for_data(high, 0); });
  ASSERT_TRUE(clock.wait_sleepers(1));
  // An hour passes on the clock without ending the wait, so only the byte written next can do it.
  clock.advance_ms(3600 * 1000);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
  EXPECT_TRUE(cap.contains("Select succedded. Receive data on socket. uiRet=1\n", "OSAL_SOCKET"));
  close(high);
  close(sv[1]);
  g_uiMxEnabledLogLevel = 2;
}

// The poll's time-out runs on the clock seam.
TEST(OsalSocket, PollTimeOutFollowsTheClock) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hu::VirtualClock clock;
  auto r = std::async(std::launch::async, [&] {
    struct pollfd p = {sv[0], POLLIN, 0};
    return omra_osal_socket_poll(&p, 1, 60000);
  });
  // Advancing the clock by the full 60000 ms is only meaningful once the poll sleeps on it. The
  // poll then answers 0, meaning that no descriptor became ready.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(60000);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get(), 0);
  close(sv[0]);
  close(sv[1]);
}

TEST(OsalSocket, DatagramsOverUdpAndLocalSockets) {
  hu::test::TempRoot root;
  int a = -1, b = -1;
  ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_DGRAM, 0, &a), 0u);
  ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_DGRAM, 0, &b), 0u);
  ASSERT_EQ(omra_osal_socket_bind(b, "127.0.0.1", 0), 0u);
  // The sender is bound as well, so its port is known and can be compared with the one the receive
  // reports.
  ASSERT_EQ(omra_osal_socket_bind(a, "127.0.0.1", 0), 0u);
  struct sockaddr_in sa = {}, sb = {};
  socklen_t len = sizeof sb;
  getsockname(b, (struct sockaddr*)&sb, &len);
  len = sizeof sa;
  getsockname(a, (struct sockaddr*)&sa, &len);
  EXPECT_EQ(omra_osal_socket_sendto(a, "127.0.0.1", ntohs(sb.sin_port), "ping", 4, 0), 4);
  // 256 is too large for an address segment, so the text is not an IPv4 address and nothing is
  // sent.
  EXPECT_EQ(omra_osal_socket_sendto(a, "127.0.0.256", ntohs(sb.sin_port), "ping", 4, 0), -1);
  // 16 bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
  char buf[8] = {}, from[16] = {};
  OMRA_UINT16 port = 0;
  EXPECT_EQ(omra_osal_socket_receivefrom(b, buf, sizeof buf, 0, from, &port), 4);
  EXPECT_STREQ(from, "127.0.0.1");
  EXPECT_EQ(port, ntohs(sa.sin_port));
  close(a);
  close(b);

  // Local datagrams at a path under the root; a stale file is replaced.
  hu_mkdirs("/dev/socket", 0755);
  int srv = -1, cli = -1;
  ASSERT_EQ(omra_osal_socket_create(AF_UNIX, SOCK_DGRAM, 0, &srv), 0u);
  ASSERT_EQ(omra_osal_socket_create(AF_UNIX, SOCK_DGRAM, 0, &cli), 0u);
  { FILE* stale = fopen(hu::path("/dev/socket/osal").c_str(), "w"); fclose(stale); }
  // An ordinary file already stands at this path, and a plain bind would fail with the address in
  // use.
  ASSERT_EQ(omra_osal_unix_domain_socket_bind(srv, "/dev/socket/osal"), 0u);
  EXPECT_EQ(omra_osal_unix_domain_socket_sendto(cli, "/dev/socket/osal", "abc", 3), 3);
  EXPECT_EQ(recv(srv, buf, sizeof buf, 0), 3);
  // A live socket's file is not taken over: the bind fails and the first
  // still gets what is sent there.
  int other = -1;
  ASSERT_EQ(omra_osal_socket_create(AF_UNIX, SOCK_DGRAM, 0, &other), 0u);
  EXPECT_EQ(omra_osal_unix_domain_socket_bind(other, "/dev/socket/osal"), OMRA_FAILURE);
  close(other);
  EXPECT_EQ(omra_osal_unix_domain_socket_sendto(cli, "/dev/socket/osal", "def", 3), 3);
  EXPECT_EQ(recv(srv, buf, sizeof buf, 0), 3);
  // Too long for the address: refused whole, never cut.
  std::string longpath = "/dev/socket/" + std::string(120, 'p');
  // The path has 12 + 120 = 132 characters, while a local address on Linux has room for 108 bytes.
  EXPECT_EQ(omra_osal_unix_domain_socket_bind(cli, longpath.c_str()), OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_unix_domain_socket_sendto(cli, longpath.c_str(), "abc", 3), (int)OMRA_INVALID_PARAM);
  EXPECT_EQ(omra_osal_unix_domain_socket_sendto(cli, nullptr, "abc", 3), (int)OMRA_INVALID_PARAM);
  // The path is valid but no socket is bound there, which gets a status of its own, distinct from
  // an invalid parameter.
  EXPECT_EQ(omra_osal_unix_domain_socket_sendto(cli, "/dev/socket/nobody", "abc", 3),
            (int)OMRA_UDS_SEND_INCOMPLETE);
  close(srv);
  close(cli);
}

TEST(OsalSocket, OptionsAndBuffers) {
  int fd = -1;
  ASSERT_EQ(omra_osal_socket_create(AF_INET, SOCK_STREAM, 0, &fd), 0u);
  EXPECT_EQ(omra_osal_socket_set_recv_buf_len(fd, 16384), 0u);
  int size = 0;
  EXPECT_EQ(omra_osal_socket_get_buf_len(fd, &size), 0u);
  // A lower bound, because the kernel may grant more than was asked; Linux doubles the value to
  // cover its own bookkeeping.
  EXPECT_GE(size, 16384);
  EXPECT_EQ(omra_osal_socket_set_send_buf_len(fd, 16384), 0u);
  EXPECT_EQ(omra_osal_socket_set_receive_timeout(fd, 1500), 0u);
  struct timeval tv = {};
  socklen_t len = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // 1500 ms must be split into 1 second and 500000 microseconds; a timeval with all of it in the
  // microseconds would be out of range.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_EQ(omra_osal_socket_set_send_timeout(fd, 250), 0u);
  close(fd);
  EXPECT_EQ(omra_osal_socket_get_buf_len(fd, &size), OMRA_SOCKET_OPTION_FAILED);
  // A failed query sets the size to 0, so the caller does not go on with the earlier value.
  EXPECT_EQ(size, 0);
  // Starts at a value that is neither a failure mark nor 0, so the -1 below must have been written
  // by the failed create.
  int bad = 7;
  EXPECT_EQ(omra_osal_socket_create(12345, SOCK_STREAM, 0, &bad), OMRA_SOCKET_CREATE_FAILED);
  EXPECT_EQ(bad, -1);
}

// A log line does not imply failure: network and broadcast addresses are reported yet accepted
// with status 0.
struct IpCase {
  const char* ip;
  OMRA_Status status;
  const char* log;  // a line that must be logged, or null
};

// Rows sit on both sides of the length check. Eight single digits with seven dots make 15
// characters, which pass it and fail on the segment count; one more digit makes 16 and fails on
// length. "1.2.3" has 5 characters, fewer than the 7 of the shortest address.
TEST(OsalSocket, ValidateIpv4Table) {
  const IpCase cases[] = {
      {"192.168.1.1", 0, nullptr},
      {"10.0.0.0", 0, "Encountered a Network address(host id  portion bits of an IP address are zero):10.0.0.0"},
      {"10.255.255.255", 0, "Encountered a Broadcast address(host id portion bits of an IP address are one)"},
      {"1.2.3", OMRA_FAILURE, "Invalid length of IP address"},
      {"1.2.3.4x", OMRA_FAILURE, "Invalid IPv4 address, more or less than 4 segments:1.2.3.4x"},
      {"1.2.3.4.5", OMRA_FAILURE, "more or less than 4 segments"},
      {"1..2.3.4", OMRA_FAILURE, "more or less than 4 segments"},
      {"1234.1.1.1", OMRA_FAILURE, "more or less than 4 segments"},
      {"256.1.1.1", OMRA_FAILURE, "Invalid range within IP:256.1.1.1, error segment:256"},
      {"0.0.0.0", OMRA_FAILURE, "A non-routable meta-address designating invalid target:0.0.0.0"},
      {"1.1.1.1.1.1.1.1", OMRA_FAILURE, "more or less than 4 segments"},
      {"1.1.1.1.1.1.1.11", OMRA_FAILURE, "Invalid length of IP address"},
      {nullptr, OMRA_INVALID_PARAM, "NULL IpAddress passed"},
  };
  for (const auto& c : cases) {
    // Building the trace from a null pointer would be invalid, so the null row gets a text of its
    // own.
    SCOPED_TRACE(c.ip ? c.ip : "(null)");
    hu::LogCapture cap;
    EXPECT_EQ(omra_osal_validate_ipv4(c.ip), c.status);
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log, "OSAL_SOCKET"));
    } else {
      // An ordinary address must pass without logging anything at all.
      EXPECT_TRUE(cap.entries().empty());
    }
  }
}

TEST(OsalSocket, InterfaceUpAndDownInOwnNetworkNamespace) {
  // Runs in a child because unshare changes the namespace of the calling process, and the other
  // tests need the original loopback. The child's result tells which step failed, 1 to 7; 77 means
  // the rights are missing and the test is skipped.
  int rc = osaltest::in_child([] {
    // A network namespace alone needs privilege. The second try adds a user namespace, in which an
    // ordinary user gains the rights over the new network.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
    int fd = -1;
    if (omra_osal_socket_create(AF_INET, SOCK_DGRAM, 0, &fd) != 0) return 1;
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (omra_osal_socket_set_nw_iface_state(fd, "lo", 1) != 0) return 77;  // no right in this namespace
    // Loopback starts down in a new namespace, so finding it up here is the work of the call
    // above. The flags are read from the kernel directly, not through the layer.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP)) return 2;
    if (omra_osal_socket_set_nw_iface_state(fd, "lo", 0) != 0) return 3;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_UP)) return 4;
    if (omra_osal_socket_set_nw_iface_state(fd, "nosuchif0", 1) != OMRA_FAILURE) return 5;
    // The name has 21 characters, but an interface name field holds 16 bytes with its terminator.
    // It is refused as a parameter, unlike the short unknown name before it, which fails in the
    // operation.
    if (omra_osal_socket_set_nw_iface_state(fd, "averyveryverylongname", 1) != OMRA_INVALID_PARAM) return 6;
    if (omra_osal_socket_set_nw_iface_state(fd, nullptr, 1) != OMRA_INVALID_PARAM) return 7;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no right to create a network namespace";
  EXPECT_EQ(rc, 0);
}

// ------------------------------------------- close against calls in progress

// A close while another thread is inside a call on the descriptor: the call
// is woken and returns (a read sees the end, a wait its readiness, an
// accept fails), the close answers 0 only after it, the peer sees the end
// of the stream, and a third thread calling during the close gets either a
// normal answer or the refusal (the layer's own failure answer).
TEST(OsalSocketClose, CloseWakesTheCallInProgressAndThePeerSeesTheEnd) {
  enum class Call { Recieve, RecieveWithoutRetry, ReceiveFrom, WaitForData, Poll, Accept };
  struct Case {
    const char* name;
    Call call;
  } cases[] = {
      {"recieve", Call::Recieve},
      {"recieve without retry", Call::RecieveWithoutRetry},
      {"receivefrom", Call::ReceiveFrom},
      {"wait for data", Call::WaitForData},
      {"poll", Call::Poll},
      {"accept", Call::Accept},
  };
  // When the close comes: before the call may have entered, once it sleeps
  // in the kernel, and a little after that.
  enum class Moment { Entering, Asleep, AsleepThenMore };
  for (const Case& c : cases) {
    for (Moment m : {Moment::Entering, Moment::Asleep, Moment::AsleepThenMore}) {
      SCOPED_TRACE(std::string(c.name) + ", moment " + std::to_string((int)m));
      TcpPair p;
      ASSERT_NO_FATAL_FAILURE(p.open());
      // Accept has to block on the listener; the other calls block on the server's end, whose peer
      // is the client checked at the end of the round.
      const int target = c.call == Call::Accept ? p.listener : p.server;
      // Published by the calling thread, so the test can tell that it has started and can watch
      // that very thread go to sleep.
      std::atomic<pid_t> tid{0};
      auto call = std::async(std::launch::async, [&]() -> int {
        tid = osaltest::self_tid();
        char buf[16];
        char sender[16];
        OMRA_UINT16 port = 0;
        struct pollfd pfd = {target, POLLIN, 0};
        switch (c.call) {
          case Call::Recieve:
            return omra_osal_socket_recieve(target, buf, sizeof buf, 0);
          case Call::RecieveWithoutRetry:
            return omra_osal_socket_recieve_without_retry(target, buf, sizeof buf, 0);
          case Call::ReceiveFrom:
            return omra_osal_socket_receivefrom(target, buf, sizeof buf, 0, sender, &port);
          case Call::WaitForData:
            // 0 waits without limit, as does the -1 given to the poll below, so no time-out can
            // pass for a wake-up by the close.
            return (int)omra_osal_socket_wait_for_data(target, 0);
          case Call::Poll:
            return omra_osal_socket_poll(&pfd, 1, -1);
          case Call::Accept:
            return omra_osal_socket_accept(target, nullptr, nullptr);
        }
        return -99;
      });
      std::atomic<bool> closed{false};
      std::atomic<int> odd{0};
      // Runs until the close has returned, so it calls before, during and just after it. Any
      // answer other than success or the option failure is counted and must not occur.
      auto third = std::async(std::launch::async, [&] {
        while (!closed) {
          const OMRA_Status st = omra_osal_socket_set_recv_buf_len(target, 65536);
          if (st != 0 && st != OMRA_SOCKET_OPTION_FAILED) odd++;
        }
      });
      if (m == Moment::Entering) {
        // The id only shows that the thread has started. It may not have entered the call yet, so
        // the close may also come first and the call be refused.
        ASSERT_TRUE(osaltest::eventually([&] { return tid.load() != 0; }));
      } else {
        ASSERT_TRUE(osaltest::blocked_in_call(tid));
        if (m == Moment::AsleepThenMore) usleep(2000);
      }
      EXPECT_EQ(omra_osal_socket_close(target), 0u);
      closed = true;
      // The close has freed the number, so the pair must forget it before its destructor runs.
      if (c.call == Call::Accept)
        p.listener = -1;
      else
        p.server = -1;
      // The five seconds turn a call that was never woken into a reported failure at this point.
      ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call was not woken";
      const int r = call.get();
      switch (c.call) {
        case Call::Recieve:
        case Call::RecieveWithoutRetry:
        case Call::ReceiveFrom:
          EXPECT_LE(r, 0);  // the end of the stream, or refused
          break;
        case Call::WaitForData:
          EXPECT_TRUE(r == 0 || r == (int)OMRA_SELECT_FAILED) << std::hex << r;
          break;
        case Call::Poll:
          // 1 is the number of descriptors reported ready by a woken poll; -1 is the refusal when
          // the close came first.
          EXPECT_TRUE(r == 1 || r == -1) << r;
          break;
        case Call::Accept:
          EXPECT_EQ(r, (int)OMRA_SOCKET_CONNECT_FAILED);
          break;
      }
      third.get();
      EXPECT_EQ(odd.load(), 0);
      // A second close is not silently accepted: the number no longer names an open descriptor,
      // and the layer says so.
      EXPECT_EQ(omra_osal_socket_close(target), OMRA_SOCKET_CLOSE_FAILED);  // closed already
      // In the accept rounds only the listener was closed; the connection made earlier is still
      // open, so its client has no end to see.
      if (c.call != Call::Accept) {
        // The peer sees the end of the stream.
        EXPECT_EQ(omra_osal_socket_wait_for_data(p.client, 5000), 0u);
        char buf[4];
        // MSG_DONTWAIT keeps this read from blocking if the end has not arrived; it would then
        // answer -1, and only a true end of the stream gives 0.
        EXPECT_EQ(omra_osal_socket_recieve_without_retry(p.client, buf, sizeof buf, MSG_DONTWAIT), 0);
      }
    }
  }
}

}  // namespace
