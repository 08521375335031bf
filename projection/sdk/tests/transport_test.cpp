// Transports to the phone: the TCP listener, the accessories and their ring,
// and the transport front, with real sockets, the USB stand-in and the fake
// phone.
#include <aap/aap_transport.h>
#include <aap/usb_double.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/logcapture.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "link_fixture.h"
#include "sdk_test_util.h"

using namespace aap;
using namespace projtest;

namespace {

// Every level is logged: the tests look for information lines.
sdktest::AllLogLevels g_levels;

// A phone's end of a TCP connection to the listener.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed fd within the time-out.
bool closedWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// True when the peer closed or reset fd within the time-out (a socket closed
// with bytes unread resets its connection).
bool endedWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// Both ends of a descriptor pair talk to each other.
bool connected(int a, int b) {
  const char m = 'x';
  if (::send(a, &m, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{b, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 2000) == 1 && ::recv(b, &c, 1, 0) == 1 && c == m;
}

struct Counter {
  std::atomic<int> n{0};
  static void cb(void* self) { static_cast<Counter*>(self)->n++; }
};

// ------------------------------------------------------------------ listener

class Listener : public ::testing::Test {
 protected:
  Counter conns;
  std::unique_ptr<TcpListener> l{new TcpListener("127.0.0.1", 0, Counter::cb, &conns)};
  std::vector<int> fds;
  void TearDown() override {
    l.reset();
    for (int fd : fds) ::close(fd);
  }
  int phone() {
    int fd = dial(l->bound_port());
    fds.push_back(fd);
    return fd;
  }
  bool accepted(int n) { return waitFor([&] { return conns.n.load() >= n; }, 3000); }
};

TEST_F(Listener, NewcomerIsRefusedWhileTheWaitingPhoneLives) {
  hu::LogCapture logs;
  ASSERT_GT(l->bound_port(), 0);
  int first = phone();
  ASSERT_TRUE(accepted(1));
  int second = phone();
  ASSERT_TRUE(accepted(2));
  EXPECT_TRUE(closedWithin(second, 3000));
  EXPECT_TRUE(logs.contains("A connection is already waiting"));
  int fd = l->get_socket_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(connected(first, fd));
  ::close(fd);
  EXPECT_EQ(l->get_socket_fd(), -1);
}

TEST_F(Listener, DeadWaitingConnectionIsReplaced) {
  int first = phone();
  ASSERT_TRUE(accepted(1));
  ::close(first);
  fds.clear();
  int second = phone();
  ASSERT_TRUE(accepted(2));
  int fd = l->get_socket_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(connected(second, fd));
  ::close(fd);
}

// A waiting connection whose phone has left is gone, whatever it left
// unread (its version bytes, say, before a Wi-Fi hand-over): the next phone
// takes its place. A phone still there keeps it, and what it sent stays for
// the session to read.
TEST_F(Listener, WaitingConnectionThatLeftGivesWayToTheNextPhone) {
  enum How { kStays, kCloses, kShutsItsSending, kResets };
  const Bytes version = {0x00, 0x03, 0x00, 0x40};
  struct Case {
    const char* name;
    Bytes sent;
    How how;
  } cases[] = {
      {"closes with nothing unread", {}, kCloses},
      {"closes with its version bytes unread", version, kCloses},
      {"shuts its sending side with its version bytes unread", version, kShutsItsSending},
      {"resets with its version bytes unread", version, kResets},
      {"stays with its version bytes unread", version, kStays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture logs;
    l.reset(new TcpListener("127.0.0.1", 0, Counter::cb, &conns));
    conns.n = 0;
    int first = phone();
    ASSERT_TRUE(accepted(1));
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(first, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), 4);
    }
    if (c.how == kResets) {
      linger hard{1, 0};
      ASSERT_EQ(setsockopt(first, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    if (c.how == kShutsItsSending) {
      ASSERT_EQ(::shutdown(first, SHUT_WR), 0);
    }
    if (c.how == kCloses || c.how == kResets) {
      ::close(first);
      fds.erase(std::find(fds.begin(), fds.end(), first));
    }
    int second = phone();
    ASSERT_TRUE(accepted(2));
    int fd = l->get_socket_fd();
    ASSERT_GE(fd, 0);
    if (c.how == kStays) {
      EXPECT_TRUE(closedWithin(second, 3000));
      EXPECT_TRUE(logs.contains("A connection is already waiting. Closing new client"));
      uint8_t got[4] = {};
      ASSERT_EQ(::recv(fd, got, sizeof got, MSG_DONTWAIT), 4);
      EXPECT_EQ(Bytes(got, got + 4), version);
      EXPECT_TRUE(connected(first, fd));
    } else {
      EXPECT_FALSE(logs.contains("A connection is already waiting"));
      EXPECT_TRUE(connected(second, fd));
      // The one that left was let go, not kept.
      if (c.how == kShutsItsSending) {
        EXPECT_TRUE(endedWithin(first, 3000));
      }
    }
    ::close(fd);
  }
}

// Neither slot hands out a connection whose phone has left: a session start
// takes the live switch connection over a waiting one that closed, and a
// switch connection that closed is no switch phone.
TEST_F(Listener, ALeftConnectionIsNeverTakenForALiveOne) {
  const uint8_t version[4] = {0x00, 0x03, 0x00, 0x40};
  int first = phone();
  ASSERT_TRUE(accepted(1));
  l->accept_user_switch_connection();
  int second = phone();
  ASSERT_TRUE(accepted(2));
  ASSERT_EQ(::send(first, version, sizeof version, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::shutdown(first, SHUT_WR), 0);
  EXPECT_TRUE(l->is_switch_device_connected());
  int fd = l->get_socket_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(connected(second, fd));
  EXPECT_TRUE(endedWithin(first, 3000));
  EXPECT_EQ(l->get_socket_fd(), -1);
  ::close(fd);

  l->accept_user_switch_connection();
  int third = phone();
  ASSERT_TRUE(accepted(3));
  EXPECT_TRUE(l->is_switch_device_connected());
  ASSERT_EQ(::send(third, version, sizeof version, MSG_NOSIGNAL), 4);
  ::close(third);
  fds.erase(std::find(fds.begin(), fds.end(), third));
  EXPECT_TRUE(waitFor([&] { return !l->is_switch_device_connected(); }, 3000));
  EXPECT_EQ(l->get_socket_fd(), -1);
}

TEST_F(Listener, PendingSwitchFillsTheSwitchSlot) {
  int first = phone();
  ASSERT_TRUE(accepted(1));
  EXPECT_FALSE(l->is_switch_device_connected());
  l->accept_user_switch_connection();
  int second = phone();
  ASSERT_TRUE(accepted(2));
  EXPECT_TRUE(l->is_switch_device_connected());
  // Both held: the waiting one is handed out and the switch one closed.
  int fd = l->get_socket_fd();
  EXPECT_TRUE(connected(first, fd));
  EXPECT_TRUE(closedWithin(second, 3000));
  EXPECT_FALSE(l->is_switch_device_connected());
  EXPECT_EQ(l->get_socket_fd(), -1);
  ::close(fd);

  // Only a switch connection: it is the one handed out.
  l->accept_user_switch_connection();
  int third = phone();
  ASSERT_TRUE(accepted(3));
  fd = l->get_socket_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(connected(third, fd));
  EXPECT_EQ(l->get_socket_fd(), -1);
  ::close(fd);
}

// Runs in a child process of its own (the test body re-executed alone): the
// lowered descriptor limit holds for the whole process, and there no thread of
// another case and no helper can open a descriptor while it is in force.
// Returns what went wrong, empty when nothing did.
std::string acceptFailuresRestAndThePhoneIsTakenAfter(TcpListener& l, Counter& conns) {
  hu::LogCapture logs;
  int port = l.bound_port();
  if (port <= 0) return "the listener is not bound";
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return "getrlimit failed";
  // The client socket exists first; then no new descriptor can be made.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return "no client socket";
  // The lowest free descriptor becomes the limit.
  int probe = ::dup(client);
  if (probe < 0) return "dup failed";
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lowered before the phone dials: the accept thread gets no descriptor
  // for it while the limit holds.
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    setrlimit(RLIMIT_NOFILE, &old);
    return "connect failed";
  }
  std::string err;
  const std::string began = "TCP server: cannot accept a connection: Too many open files";
  if (!waitFor([&] { return logs.contains(began); }, 20000)) err += "no line says the shortage began; ";
  // It rests meanwhile: it never spins, and never ends.
  timespec t0{}, t1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  const int64_t cpu_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  if (cpu_ms > 225) err += "it used " + std::to_string(cpu_ms) + " ms of CPU in 1500 ms; ";
  if (!l.accepting()) err += "the server ended; ";
  setrlimit(RLIMIT_NOFILE, &old);
  // Descriptors are back: the waiting phone is taken.
  if (!waitFor([&] { return conns.n.load() == 1; }, 20000)) err += "the waiting phone was not taken; ";
  ::close(client);
  if (logs.find(began).size() != 1) err += std::to_string(logs.find(began).size()) + " lines say it began; ";
  if (logs.find("TCP server: accepting again after").size() != 1) err += "no single line says it ended; ";
  if (logs.contains("TCP server is closed")) err += "the server closed; ";
  return err;
}

TEST_F(Listener, AShortageOfDescriptorsRestsAndThePhoneIsTakenAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string err = acceptFailuresRestAndThePhoneIsTakenAfter(*l, conns);
        l.reset();  // joins the accept thread, which a thread checker counts at exit
        if (!err.empty()) fprintf(stderr, "%s\n", err.c_str());
        ::_exit(err.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Listener, DeinitReturnsAtOnceWhileTheAcceptWaitIsIdle) {
  ASSERT_TRUE(l->accepting());
  auto f = std::async(std::launch::async, [&] { l->deinit(); });
  // The accept wait is 15 s; deinit must not sit it out.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  f.get();
  EXPECT_FALSE(l->accepting());
  EXPECT_EQ(l->bound_port(), -1);
}

TEST(ListenerSetUp, UnboundAddressEndsSetUp) {
  hu::LogCapture logs;
  Counter c;
  // An address this host does not have: bind fails, nothing listens.
  TcpListener l("192.0.2.1", 0, Counter::cb, &c);
  EXPECT_FALSE(l.accepting());
  EXPECT_EQ(l.bound_port(), -1);
  EXPECT_TRUE(logs.contains("Binding to server socket is failed"));
  EXPECT_TRUE(logs.contains("TCP server creation is failed : -1"));
}

// ----------------------------------------------------------------- accessory

struct StatusLog {
  std::mutex mu;
  std::vector<uint32_t> statuses;
  static void cb(AAP_TransDeviceInfo*, AAP_TransDevStatusType s, void* self) {
    auto* me = static_cast<StatusLog*>(self);
    std::lock_guard<std::mutex> l(me->mu);
    me->statuses.push_back(s);
  }
  std::vector<uint32_t> all() {
    std::lock_guard<std::mutex> l(mu);
    return statuses;
  }
};

AAP_TransConfig wifiConfig() {
  AAP_TransConfig c{};
  c.device.device_type = AAP_TRANS_DEV_WIFI;
  snprintf(c.device.serial, sizeof c.device.serial, "wifi-phone");
  return c;
}

AAP_TransConfig usbConfig(const char* serial = "usb-1") {
  AAP_TransConfig c{};
  c.device.device_type = AAP_TRANS_DEV_USB;
  c.device.vendor_id = 0x18D1;
  c.device.product_id = 0x2D00;
  snprintf(c.device.serial, sizeof c.device.serial, "%s", serial);
  return c;
}

class WifiAcc : public ::testing::Test {
 protected:
  StatusLog status;
  int phoneFd = -1, huFd = -1;
  std::unique_ptr<WiFiAccessory> acc;
  void SetUp() override {
    // A real TCP connection: the accessory sets TCP options on it.
    uint16_t port = 0;
    int lfd = fakephone::listenLoopback(&port);
    ASSERT_GE(lfd, 0);
    phoneFd = dial(port);
    huFd = fakephone::acceptWithin(lfd, 2000);
    ::close(lfd);
    ASSERT_GE(phoneFd, 0);
    ASSERT_GE(huFd, 0);
    AAP_TransConfig c = wifiConfig();
    acc.reset(new WiFiAccessory(StatusLog::cb, &status, &c, huFd));
  }
  void TearDown() override {
    acc.reset();
    if (phoneFd >= 0) ::close(phoneFd);
    WiFiAccessory::set_receive_timeout_ms(5000);
  }
};

TEST_F(WifiAcc, StalledConsumerFillsTheRingExactlyAndLosesNothing) {
  hu::LogCapture logs;
  hu::VirtualClock clock;
  const Bytes sent = pattern(kRingSize + 3 * kReadChunk + 123, 5);
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t n = ::send(phoneFd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(acc->start_transport_reader_thread());
  ASSERT_TRUE(waitFor([&] { return acc->ring_count() == kRingSize; }, 5000));
  ASSERT_TRUE(clock.wait_sleepers(1));
  EXPECT_EQ(acc->ring_count(), kRingSize);
  const char* warn = "Timeout occurred. GR thread is not consuming data";
  EXPECT_FALSE(logs.contains(warn));
  clock.advance_ms(1000);
  ASSERT_TRUE(waitFor([&] { return logs.find(warn).size() == 1; }, 3000));
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(999);
  ASSERT_TRUE(clock.wait_sleepers(1));
  EXPECT_EQ(logs.find(warn).size(), 1u);
  clock.advance_ms(1);
  ASSERT_TRUE(waitFor([&] { return logs.find(warn).size() == 2; }, 3000));
  EXPECT_EQ(acc->ring_count(), kRingSize);

  Bytes got(sent.size());
  size_t off = 0;
  while (off < got.size()) {
    uint32_t n = std::min<uint32_t>(5000, static_cast<uint32_t>(got.size() - off));
    ASSERT_EQ(acc->read_from_circ_buf(got.data() + off, n), static_cast<int32_t>(n));
    off += n;
  }
  writer.join();
  EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0u), std::accumulate(sent.begin(), sent.end(), 0u));
  EXPECT_EQ(got, sent);
}

TEST_F(WifiAcc, StopWithoutAbortEndsAFullRingWait) {
  const Bytes sent = pattern(kRingSize + 2 * kReadChunk, 9);
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t n = ::send(phoneFd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(acc->start_transport_reader_thread());
  ASSERT_TRUE(waitFor([&] { return acc->ring_count() == kRingSize; }, 5000));
  auto f = std::async(std::launch::async, [&] { acc->aap_stop(); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  f.get();
  ::shutdown(phoneFd, SHUT_RDWR);
  writer.join();
}

TEST_F(WifiAcc, ConsumerWaitsForTheWholeLength) {
  ASSERT_TRUE(acc->start_transport_reader_thread());
  ASSERT_EQ(::send(phoneFd, "abcd", 4, 0), 4);
  ASSERT_TRUE(waitFor([&] { return acc->ring_count() == 4; }));
  uint8_t buf[10] = {};
  auto f = std::async(std::launch::async, [&] { return acc->read_from_circ_buf(buf, 10); });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(::send(phoneFd, "efghij", 6, 0), 6);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(f.get(), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "abcdefghij");
}

TEST_F(WifiAcc, AbortWakesAWaitingConsumerWithMinusOne) {
  ASSERT_TRUE(acc->start_transport_reader_thread());
  uint8_t buf[8];
  auto f = std::async(std::launch::async, [&] { return acc->read_from_circ_buf(buf, 8); });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  acc->abort_reads();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
}

TEST_F(WifiAcc, SilentOrClosedPhoneReportsOnceAndTheReaderEnds) {
  for (bool closePhone : {false, true}) {
    SCOPED_TRACE(closePhone ? "closed" : "silent");
    if (closePhone) SetUp();
    hu::LogCapture logs;
    WiFiAccessory::set_receive_timeout_ms(200);
    ASSERT_EQ(acc->prepare_device(), AAP_TRANS_DEVICE_READY);
    ASSERT_TRUE(acc->start_transport_reader_thread());
    if (closePhone) {
      ::close(phoneFd);
      phoneFd = -1;
    }
    ASSERT_TRUE(waitFor([&] { return !acc->isRunning() || logs.contains("Transport Reader thread is stopped"); }, 5000));
    ASSERT_TRUE(waitFor([&] { return logs.contains("Transport Reader thread is stopped"); }, 3000));
    EXPECT_EQ(status.all(), std::vector<uint32_t>{AAP_TRANS_WIFI_SOCKET_ERROR});
    EXPECT_EQ(logs.find("ERROR reading from socket").size(), 1u);
    TearDown();
    status.statuses.clear();
  }
}

// ----------------------------------------------------------------------- USB

class Usb : public ::testing::Test {
 protected:
  StatusLog status;
  int phoneFd = -1;
  void SetUp() override {
    usbdouble::reset();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    phoneFd = sv[0];
    usbdouble::add_device("usb-1", true, sv[1]);
  }
  void TearDown() override {
    usbdouble::reset();
    if (phoneFd >= 0) ::close(phoneFd);
  }
};

TEST(UsbAccMode, VendorAndProductTable) {
  struct Case {
    uint16_t vendor, product;
    bool acc;
  } cases[] = {{0x18D1, 0x2D00, true},  {0x18D1, 0x2D01, true},  {0x18D1, 0x2D04, true},
               {0x18D1, 0x2D05, true},  {0x18D1, 0x2D02, false}, {0x18D1, 0x2D03, false},
               {0x18D2, 0x2D00, false}, {0x0000, 0x0000, false}};
  for (const Case& c : cases) {
    AAP_TransDeviceInfo d{};
    d.vendor_id = c.vendor;
    d.product_id = c.product;
    EXPECT_EQ(USBAccessory::is_device_in_acc_mode(&d), c.acc) << std::hex << c.vendor << ":" << c.product;
  }
  EXPECT_FALSE(USBAccessory::is_device_in_acc_mode(nullptr));
}

TEST_F(Usb, ReadTimeoutsKeepTheLinkOtherErrorsReportOnce) {
  hu::LogCapture logs;
  AAP_TransConfig c = usbConfig();
  USBAccessory acc(StatusLog::cb, &status, &c);
  ASSERT_EQ(acc.prepare_device(), AAP_TRANS_DEVICE_READY);
  for (int i = 0; i < 3; i++) usbdouble::inject_read(-1, ETIMEDOUT);
  ASSERT_TRUE(acc.start_transport_reader_thread());
  ASSERT_EQ(::send(phoneFd, "hello", 5, 0), 5);
  uint8_t buf[5];
  ASSERT_EQ(acc.read_from_circ_buf(buf, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  EXPECT_TRUE(status.all().empty());

  // A write time-out is retried, not reported.
  uint32_t n = 7;
  usbdouble::inject_write(-110, ETIMEDOUT);
  EXPECT_TRUE(acc.write_to_transport(buf, 5, &n));
  EXPECT_TRUE(logs.contains("Timeout on usb write"));
  EXPECT_TRUE(status.all().empty());

  usbdouble::inject_read(-1, EIO);
  ASSERT_TRUE(waitFor([&] { return logs.contains("Transport Reader thread is stopped"); }, 5000));
  EXPECT_EQ(status.all(), std::vector<uint32_t>{AAP_TRANS_USB_RW_ERROR});
  EXPECT_EQ(logs.find("Sending USB error callback for read error").size(), 1u);

  usbdouble::inject_write(-1, EIO);
  EXPECT_FALSE(acc.write_to_transport(buf, 5, &n));
  EXPECT_EQ(status.all().size(), 2u);
}

TEST_F(Usb, ReleasedAndClosedWhenDestroyed) {
  AAP_TransConfig c = usbConfig();
  {
    USBAccessory acc(StatusLog::cb, &status, &c);
    ASSERT_EQ(acc.prepare_device(), AAP_TRANS_DEVICE_READY);
    // A second configuration while the reader runs is refused.
    ASSERT_TRUE(acc.start_transport_reader_thread());
    EXPECT_FALSE(acc.configure_aoa_device(&c.device));
  }
  EXPECT_EQ(usbdouble::calls("release"), 1);
  EXPECT_EQ(usbdouble::calls("close"), 1);
}

// ---------------------------------------------------------- transport front

// What the session gets from the front: both callbacks share its context.
struct Session {
  StatusLog status;
  Counter conns;
};

class Front : public LinkFixture {
 protected:
  Session session;
  StatusLog& status = session.status;
  Counter& conns = session.conns;
  static void statusCb(AAP_TransDeviceInfo* d, AAP_TransDevStatusType s, void* self) {
    StatusLog::cb(d, s, &static_cast<Session*>(self)->status);
  }
  static void connCb(void* self) { Counter::cb(&static_cast<Session*>(self)->conns); }
  void TearDown() override {
    usbdouble::reset();
    LinkFixture::TearDown();
  }
  // The phone side of a link up to service discovery.
  void discover() {
    ASSERT_EQ(phone->connect(5000), 0);
    ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));
    projproto::ServiceDiscoveryRequest req;
    req.set_device_name("Pixel");
    req.set_label("label");
    ASSERT_TRUE(send(0, proj::MSG_SERVICE_DISCOVERY_REQUEST, req));
    auto resp = expect<projproto::ServiceDiscoveryResponse>(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE);
    EXPECT_EQ(resp.head_unit_make(), "HuMake");
  }
  // A phone on the front's TCP listener, started as a Wi-Fi link. A receive
  // buffer > 0 is the phone's own (small: it stalls once it stops reading).
  void startWifiPhone(AAPTransportIface& front, int receiveBuffer = 0) {
    const int before = conns.n.load();
    auto link = fakephone::FdTransport::connectTcp(
        "127.0.0.1", static_cast<uint16_t>(front.tcp_listener()->bound_port()), 2000, receiveBuffer);
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitFor([&] { return conns.n.load() > before; }, 3000));
    phone = std::make_unique<FakePhone>(std::move(link), pki.rootCertPem(), pki.issue(phoneCert));
    AAP_TransConfig c = wifiConfig();
    ASSERT_EQ(front.start(rx, &c), 0);
    ASSERT_EQ(rx->start(), 0);
  }
  // Stopping joins every thread promptly.
  void stopPromptly(AAPTransportIface& front) {
    auto f = std::async(std::launch::async, [&] { return front.stop(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(front.transport(), nullptr);
  }
};

TEST_F(Front, WifiStartNeedsAListenerAndAConnection) {
  AAP_TransConfig c = wifiConfig();
  AAPTransportIface noServer("", 0, statusCb, connCb, &session);
  EXPECT_EQ(noServer.tcp_listener(), nullptr);
  EXPECT_EQ(noServer.start(rx, &c), -1);
  EXPECT_FALSE(noServer.is_switch_possible(&c.device));

  AAPTransportIface front("127.0.0.1", 0, statusCb, connCb, &session);
  EXPECT_EQ(front.start(rx, &c), AAP_TRANS_NO_TCP_CONNECTION);
  EXPECT_EQ(front.start(rx, nullptr), AAP_TRANS_INVALID);
  EXPECT_EQ(front.transport(), nullptr);
  AAP_TransConfig bad = c;
  bad.device.device_type = 3;
  EXPECT_EQ(front.start(rx, &bad), -1);
  EXPECT_EQ(front.user_switch_request(3), -1);
  EXPECT_FALSE(front.is_switch_possible(nullptr));
}

TEST_F(Front, PhoneOverTcpReachesServiceDiscovery) {
  hu::LogCapture logs;
  AAPTransportIface front("127.0.0.1", 0, statusCb, connCb, &session);
  ASSERT_NE(front.tcp_listener(), nullptr);
  ASSERT_NO_FATAL_FAILURE(startWifiPhone(front));
  discover();
  EXPECT_TRUE(logs.contains("Created WiFi Accessory "));
  EXPECT_TRUE(logs.contains("Start_transport is successful."));
  stopPromptly(front);
}

// A stop right after the head unit queued its bye-bye, or its answer to the
// phone's: the message reaches the phone, then the link closes. Every round
// is a new link with a new receiver, as a session makes them.
TEST_F(Front, StopSendsTheQueuedByeByeBeforeClosing) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"request", proj::MSG_BYEBYE_REQUEST}, {"answer", proj::MSG_BYEBYE_RESPONSE}};
  AAPTransportIface front("127.0.0.1", 0, statusCb, connCb, &session);
  for (const Case& c : cases) {
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      rx->shutdown();
      rx = proj::shared_ptr<proj::ProjReceiver>(new proj::ProjReceiver);
      initReceiver();
      ASSERT_NO_FATAL_FAILURE(startWifiPhone(front));
      ASSERT_EQ(phone->connect(5000), 0);
      ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));
      if (c.type == proj::MSG_BYEBYE_REQUEST) {
        rx->controller().sendByeByeRequest(1);
      } else {
        rx->controller().sendByeByeResponse();
      }
      ASSERT_EQ(front.stop(), 0);
      FakePhone::Received r;
      ASSERT_TRUE(phone->receive(&r, 5000)) << "closed without the bye-bye";
      EXPECT_EQ(r.channel, 0);
      EXPECT_EQ(fakephone::messageType(r.message), c.type);
      EXPECT_TRUE(phone->link().waitClosed(5000));
    }
  }
}

// A phone that stopped reading, with far more queued for it than the socket
// buffers hold: the stop gives the last frames their bound, then closes.
TEST_F(Front, StopOnAPhoneThatStoppedReadingEndsWithinTheBound) {
  hu::LogCapture logs;
  AAPTransportIface front("127.0.0.1", 0, statusCb, connCb, &session);
  ASSERT_NO_FATAL_FAILURE(startWifiPhone(front, 4096));
  ASSERT_EQ(phone->connect(5000), 0);
  ASSERT_TRUE(waitFor([&] { return rx->channelManager().sslWrapper() != nullptr; }));
  // The phone reads no more. 16 MB on the control channel, the answer last:
  // twice the default queue bound, so this link gets a larger one.
  rx->channelManager().setOutgoingQueueLimit(32 * 1024 * 1024);
  const Bytes block(64 * 1024, 0x5A);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(rx->channelManager().queueOutgoing(0, false, block.data(), block.size()),
              proj::STATUS_SUCCESS);
  rx->controller().sendByeByeResponse();

  // The bound is on the clock seam: measured on the virtual clock, which
  // moves only while every thread waits, load cannot stretch it.
  hu::VirtualClock clock;
  int64_t ms = 0;
  {
    hu::test::ClockPump pump(clock);
    const int64_t t0 = hu_clock_monotonic_ns();
    const auto real0 = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { return front.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ms = (hu_clock_monotonic_ns() - t0) / 1000000;
    EXPECT_EQ(stopped.get(), 0);
    printf("the stop took %lld ms of virtual time, %lld ms of real time\n", (long long)ms,
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real0)
               .count());
  }
  EXPECT_LT(ms, 2 * proj::Transport::kStopSendMs);
  EXPECT_TRUE(logs.contains("closing anyway"));
  EXPECT_TRUE(phone->link().waitClosed(10000));
}

TEST_F(Front, UsbStartNeedsAccessoryMode) {
  usbdouble::reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  usbdouble::add_device("usb-1", false, sv[1]);
  AAPTransportIface front("", 0, statusCb, connCb, &session);
  AAP_TransConfig c = usbConfig();
  EXPECT_EQ(front.start(rx, &c), AAP_TRANS_NOT_AOA);
  EXPECT_EQ(front.transport(), nullptr);
  EXPECT_EQ(usbdouble::calls("configure"), 0);
  EXPECT_EQ(usbdouble::calls("read"), 0);
  EXPECT_FALSE(front.is_switch_possible(&c.device));
  ::close(sv[0]);
}

TEST_F(Front, PhoneOverUsbReachesServiceDiscovery) {
  usbdouble::reset();
  int phoneFd = -1, huFd = -1;
  ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
  usbdouble::add_device("usb-1", true, huFd);
  phone = std::make_unique<FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                      pki.rootCertPem(), pki.issue(phoneCert));
  {
    AAPTransportIface front("", 0, statusCb, connCb, &session);
    EXPECT_EQ(usbdouble::calls("init"), 1);
    AAP_TransConfig c = usbConfig();
    EXPECT_TRUE(front.is_switch_possible(&c.device));
    ASSERT_EQ(front.start(rx, &c), 0);
    ASSERT_EQ(rx->start(), 0);
    discover();
    stopPromptly(front);
    EXPECT_EQ(usbdouble::calls("release"), 1);
    EXPECT_EQ(usbdouble::calls("close"), 1);
  }
  EXPECT_EQ(usbdouble::calls("exit"), 1);
}

TEST_F(Front, WifiSwitchNeedsASecondConnection) {
  AAPTransportIface front("127.0.0.1", 0, statusCb, connCb, &session);
  AAP_TransConfig c = wifiConfig();
  EXPECT_FALSE(front.is_switch_possible(&c.device));
  EXPECT_EQ(front.user_switch_request(AAP_TRANS_DEV_WIFI), 0);
  int fd = dial(front.tcp_listener()->bound_port());
  ASSERT_TRUE(waitFor([&] { return conns.n.load() == 1; }, 3000));
  EXPECT_TRUE(front.is_switch_possible(&c.device));
  ::close(fd);
}

TEST(TransDeviceInfo, FromSessionRecord) {
  struct Case {
    uint32_t type;
    uint32_t want_type;
    uint16_t want_vendor;
  } cases[] = {{1, 1, 0x18D1}, {2, 2, 0}, {7, 0, 0}};
  for (const Case& c : cases) {
    AAP_DeviceInfo in{};
    in.device_type = c.type;
    in.vendor_id = 0x18D1;
    in.product_id = 0x2D01;
    snprintf(in.serial, sizeof in.serial, "SER");
    snprintf(in.device_name, sizeof in.device_name, "Phone");
    AAP_TransDeviceInfo out;
    aap_trans_device_info_from(&in, &out);
    EXPECT_EQ(out.device_type, c.want_type);
    EXPECT_EQ(out.vendor_id, c.want_vendor);
    EXPECT_STREQ(out.serial, "SER");
    EXPECT_STREQ(out.device_name, "Phone");
  }
}

}  // namespace
