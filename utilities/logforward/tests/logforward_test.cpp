// The log forwarder: its worker in process under the virtual clock, and the
// program as a real process with fake "dmesg" and "logcat" on PATH, its
// packets going through the router host's port to a TCP reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <logforward/LogCatThread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utiltest/run.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakebus.h"
#include <vlinksim/peers.h>

namespace {

struct Packet {
  std::string xml;
  std::string payload;
};

// Splits router packets: magic, 32-bit XML length, XML, then the payload
// its length attribute gives.
std::vector<Packet> split(const std::string& stream, size_t* used = nullptr) {
  // Stops at the first packet that is not whole and reports in used how many bytes the complete
  // ones took, so a caller reading a live stream can keep the tail and try again when more has
  // come.
  std::vector<Packet> out;
  size_t off = 0;
  while (stream.size() - off >= NBUS_PACKET_HEADER) {
    EXPECT_EQ(NBUS_PACKET_MAGIC, stream.substr(off, NBUS_PACKET_MAGIC_LEN));
    uint32_t xmlLen;
    memcpy(&xmlLen, stream.data() + off + NBUS_PACKET_MAGIC_LEN, 4);
    if (stream.size() - off - NBUS_PACKET_HEADER < xmlLen) break;
    std::string xml = stream.substr(off + NBUS_PACKET_HEADER, xmlLen);
    size_t at = xml.find("length=\"");
    if (at == std::string::npos) break;
    size_t len = strtoul(xml.c_str() + at + 8, nullptr, 10);
    size_t start = off + NBUS_PACKET_HEADER + xmlLen;
    if (stream.size() - start < len) break;
    out.push_back({xml, stream.substr(start, len)});
    off = start + len;
  }
  if (used) *used = off;
  return out;
}

std::string header(size_t length) {
  return std::string(NBUS_XML_DECL) + "<event type=\"LOG\" format=\"TXT\" length=\"" + std::to_string(length) +
         "\"/>";
}

// The router node itself, for the worker in process: one message per
// connection. Its reader polls in real time, so the only thread waiting on
// the clock seam is the worker.
class RouterNode {
 public:
  RouterNode() : node_(NBUS_ROUTER_NODE) {}
  ~RouterNode() { node_.stop(); }
  int start() { return node_.start(); }
  bool wait(size_t n) { return node_.waitCount(n, 10000); }
  int count() { return (int)node_.received().size(); }
  std::vector<Packet> packets() {
    std::string stream;
    for (const auto& m : node_.received()) {
      EXPECT_EQ(1, m.type);
      stream += m.data;
    }
    return split(stream);
  }

 private:
  vlinksim::FakeNotifyNode node_;
};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, pipe(fds)); }
  void TearDown() override {
    // The write end goes first: while it is open the worker keeps polling and waitDone would not
    // return. The read end is closed by the worker itself.
    if (fds[1] >= 0) close(fds[1]);
    if (thread) {
      thread->waitDone();
      delete thread;
    }
  }
  void launch() {
    thread = new LogCatThread(fds[0]);
    ASSERT_EQ(0, thread->launch());
  }
  void endInput() {
    close(fds[1]);
    // Keeps TearDown from closing the same number again; its second waitDone returns at once
    // because the done flag stays set.
    fds[1] = -1;
    thread->waitDone();
  }
  hu::test::TempRoot root;
  int fds[2] = {-1, -1};
  LogCatThread* thread = nullptr;
};

// Ends one poll of the worker by its time-out: waits until it polls, moves
// virtual time by one poll and waits until it has seen the time-out.
bool step(hu::VirtualClock& clock, LogCatThread& t) {
  // Taken before the clock moves, or a quick time-out could already be counted and the loop below
  // would wait in vain. The worker counts a time-out before it sends, so true does not mean the
  // 20th poll's packet has been cast; tests wait on the router for that.
  int before = t.timeouts();
  // The worker must already be in its poll, because time moved earlier would not count towards a
  // poll that starts later.
  if (!clock.wait_sleepers(1)) return false;
  clock.advance_ms(LOGFORWARD_POLL_MS);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.timeouts() == before) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(Worker, AliveAfterTwentyIdlePolls) {
  RouterNode router;
  ASSERT_EQ(0, router.start());
  hu::VirtualClock clock;
  launch();
  for (int i = 1; i < LOGFORWARD_IDLE_POLLS; i++) ASSERT_TRUE(step(clock, *thread)) << i;
  EXPECT_EQ(0, router.count()) << "nothing after 19 idle polls";
  ASSERT_TRUE(step(clock, *thread));
  ASSERT_TRUE(router.wait(1));
  auto p = router.packets();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(header(5), p[0].xml);
  EXPECT_EQ("ALIVE", p[0].payload);
  // Twenty more quiet polls, another keep-alive.
  for (int i = 1; i <= LOGFORWARD_IDLE_POLLS; i++) ASSERT_TRUE(step(clock, *thread)) << i;
  ASSERT_TRUE(router.wait(2));
  endInput();
  EXPECT_EQ(2, router.count()) << "an ended input with nothing held sends nothing";
}

// The 5000 bytes are in the pipe before the worker starts, so its first reads are full: 2048 bytes
// are held, as the limit must be exceeded, the next 2048 make 4096 and go out, and the last 904
// stay held.
TEST_F(Worker, BurstGoesInPacketsAboveHalfTheBufferRestWhenInputEnds) {
  RouterNode router;
  ASSERT_EQ(0, router.start());
  std::string burst;
  for (int i = 0; i < 5000; i++) burst += (char)('a' + i % 26);
  ASSERT_EQ(5000, write(fds[1], burst.data(), burst.size()));
  hu::VirtualClock clock;
  launch();
  ASSERT_TRUE(router.wait(1));
  // Once the worker sleeps in a poll it has read everything, so a single packet here shows that
  // the 904 bytes are held and not merely late.
  ASSERT_TRUE(clock.wait_sleepers(1)) << "the rest waits";
  auto p = router.packets();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(header(4096), p[0].xml);
  EXPECT_EQ(burst.substr(0, 4096), p[0].payload);
  endInput();
  ASSERT_TRUE(router.wait(2));
  p = router.packets();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(header(904), p[1].xml);
  EXPECT_EQ(burst.substr(4096), p[1].payload);
}

// Held bytes take the place of ALIVE at the 20th time-out, and the packet carries 6 bytes, the
// newline included.
TEST_F(Worker, HeldBytesGoOutAtTheIdleCount) {
  RouterNode router;
  ASSERT_EQ(0, router.start());
  ASSERT_EQ(6, write(fds[1], "hello\n", 6));
  hu::VirtualClock clock;
  launch();
  // Taken in first, so that every step below ends an idle poll.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unread = 6;
  while (ioctl(fds[0], FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_EQ(0, unread);
  for (int i = 1; i < LOGFORWARD_IDLE_POLLS; i++) ASSERT_TRUE(step(clock, *thread)) << i;
  EXPECT_EQ(0, router.count()) << "held until the 20th idle poll";
  ASSERT_TRUE(step(clock, *thread));
  ASSERT_TRUE(router.wait(1));
  auto p = router.packets();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(header(6), p[0].xml);
  EXPECT_EQ("hello\n", p[0].payload);
}

// No router node is started, so the cast fails, yet the worker still reaches the end of its input.
// Because endInput waits for that, both log lines are written before they are looked for.
TEST_F(Worker, MissingRouterIsLoggedAndTheWorkerGoesOn) {
  hu::LogCapture logs;
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  launch();
  endInput();
  EXPECT_TRUE(logs.contains("LogcatThread Sending failure", "logcat_thread"));
  EXPECT_TRUE(logs.contains("LogCatThread sendLog: " + header(3) + ", 3 bytes", "logcat_thread"));
}

// The program with the router host's port connected to a TCP reader here.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = root.dir() + "/fakebin";
    srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed address lets the kernel pick a free one, which getsockname reads back
    // for the host to connect to.
    ASSERT_EQ(0, bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(srv, 1));
    socklen_t alen = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
    ASSERT_GE(host.connect("127.0.0.1", ntohs(a.sin_port)), 0);
    peer = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, host.start());
    ASSERT_EQ(2, write(peer, "hi", 2));
    // The 64 answer bytes are taken off here so that later reads begin at a packet's first byte.
    ASSERT_EQ(64u, readPeer(64).size()) << "the port's hello answer";
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    host.stop();
    if (srv >= 0) close(srv);
  }
  // Returns n bytes, or fewer when the connection ends, fails or stays silent for 10 seconds. It
  // takes no more than asked, so any surplus stays in the socket for the next call.
  std::string readPeer(size_t n) {
    std::string out;
    while (out.size() < n) {
      struct pollfd p = {peer, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t r = read(peer, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, (size_t)r);
    }
    return out;
  }
  // Packets from the reader until their payloads add up to `total`.
  std::vector<Packet> packetsOf(size_t total) {
    std::string stream;
    std::vector<Packet> got;
    size_t sum = 0;
    while (sum < total) {
      // One byte at a time, because the number still to come is unknown: asking for more would
      // block after the last packet until the time-out.
      std::string more = readPeer(1);
      if (more.empty()) break;
      stream += more;
      size_t used = 0;
      auto ps = split(stream, &used);
      stream.erase(0, used);
      for (auto& p : ps) {
        sum += p.payload.size();
        got.push_back(std::move(p));
      }
    }
    return got;
  }
  utiltest::Run run() {
    utiltest::RunOptions opt;
    // The fake commands come first on PATH, while the system folders still provide head, tr and
    // sleep to the scripts.
    opt.env["PATH"] = bin + ":/usr/bin:/bin";
    utiltest::Run r = utiltest::start(LOGFORWARD_BIN, opt);
    EXPECT_TRUE(utiltest::wait(r)) << "logforward ended";
    return r;
  }

  hu::test::TempRoot root;
  nbussim::FakeRouterHost host;
  std::string bin;
  int srv = -1, peer = -1;
};

// The 109 bytes stay below the 2049 that force a packet, so they go out together when logcat ends
// and the pipe closes. This needs the commands to finish before 20 polls of 100 ms have timed out.
TEST_F(Program, KernelLogFirstThenLogcatWithItsArguments) {
  utiltest::script(bin, "dmesg", "printf '<6>[    0.000000] Booting Linux\\n<6>[    0.100000] second\\n'");
  utiltest::script(bin, "logcat", "echo \"logcat $*\"; echo '01-01 00:00:01.000 I/tag( 42): hello'");
  auto r = run();
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  std::string want =
      "<6>[    0.000000] Booting Linux\n<6>[    0.100000] second\n"
      "logcat -v time\n01-01 00:00:01.000 I/tag( 42): hello\n";
  auto ps = packetsOf(want.size());
  ASSERT_EQ(1u, ps.size()) << "sent when logcat ended";
  EXPECT_EQ(header(want.size()), ps[0].xml);
  EXPECT_EQ(want, ps[0].payload);
}

TEST_F(Program, BurstInPacketsOfHalfToWholeBufferRemainderAtTheEnd) {
  utiltest::script(bin, "dmesg", "echo kernel");
  utiltest::script(bin, "logcat", "head -c 5000 /dev/zero | tr '\\0' L");
  auto r = run();
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  auto ps = packetsOf(5007);
  ASSERT_GE(ps.size(), 2u);
  std::string all;
  for (size_t i = 0; i < ps.size(); i++) {
    EXPECT_EQ(header(ps[i].payload.size()), ps[i].xml);
    if (i + 1 < ps.size()) {
      // How the commands' writes fall into reads varies, so only the limits are fixed: a packet is
      // forced at 2049 bytes at the earliest, and at most 2048 held plus 2048 read make 4096.
      EXPECT_GE(ps[i].payload.size(), 2049u) << i;
      EXPECT_LE(ps[i].payload.size(), 4096u) << i;
    } else {
      EXPECT_LE(ps[i].payload.size(), 4096u) << "the last: a full packet or the remainder";
    }
    all += ps[i].payload;
  }
  EXPECT_EQ("kernel\n" + std::string(5000, 'L'), all);
}

// A tool that cannot start the thread that forwards: it says so, ends the
// commands it started and itself (status 255) instead of waiting for ever
// beside commands nobody reads.
TEST_F(Program, NoForwardingThreadEndsTheToolAndItsCommands) {
  utiltest::script(bin, "dmesg", "echo kernel");
  // Loops until ended from outside, so the tool's waitpid returns only because it has closed the
  // pipe and sent SIGTERM.
  utiltest::script(bin, "logcat", "while :; do echo log; sleep 0.01; done");
  utiltest::RunOptions opt;
  opt.env["PATH"] = bin + ":/usr/bin:/bin";
  utiltest::preload(opt, THREADFAIL_LIB);
  utiltest::Run r = utiltest::start(LOGFORWARD_BIN, opt);
  ASSERT_TRUE(utiltest::wait(r)) << "logforward ended";
  // The tool's main returns -1, of which the exit status keeps the low 8 bits: 255.
  EXPECT_EQ(255, utiltest::exitCode(r)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("LogCatThread not started")) << r.output;
}

TEST_F(Program, MissingCommandsAndRouterAreLoggedNotFatal) {
  host.stop();
  // No dmesg or logcat on PATH: both exec failures are logged, the program ends.
  utiltest::RunOptions opt;
  // Without the system folders a real dmesg or logcat is not found either; the placeholder script
  // only makes the folder exist.
  opt.env["PATH"] = bin;
  utiltest::script(bin, "placeholder", "true");
  utiltest::Run r = utiltest::start(LOGFORWARD_BIN, opt);
  ASSERT_TRUE(utiltest::wait(r));
  // A child that cannot exec leaves with status 0 and the pipe ends empty, so the worker has
  // nothing to send.
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("dmesg exec failed")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("logcat exec failed")) << r.output;

  utiltest::script(bin, "dmesg", "echo kernel");
  utiltest::script(bin, "logcat", "echo log");
  // Now 11 bytes are read but the stopped host cannot take them: the send failure is logged and
  // the status stays 0.
  r = run();
  EXPECT_EQ(0, utiltest::exitCode(r)) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("LogcatThread Sending failure")) << r.output;
}

}  // namespace
