#include "helpers.h"

#include <fakebus.h>
#include <hu/logcapture.h>
#include <nbus/NodePort.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

using namespace bustest;

namespace {

std::string packet(const std::string& xml, const std::string& payload = "") {
  std::string p = NBUS_PACKET_MAGIC;
  uint32_t len = (uint32_t)xml.size();
  p.append(reinterpret_cast<const char*>(&len), 4);
  return p + xml + payload;
}

std::string logEvent(const std::string& payload) {
  return packet("<event type=\"LOG\" format=\"TXT\" length=\"" + std::to_string(payload.size()) +
                    "\"/>",
                payload);
}

TEST(Packet, BuildingToSend) {
  NBUSPacket p;
  char none[] = "x";
  EXPECT_EQ(-1, p.copyData(none, 1)) << "no packet built yet";
  std::string ev = "<event type=\"LOG\" format=\"TXT\" length=\"5\"/>";
  ASSERT_EQ(0, p.copyHeader(ev.data(), ev.size()));
  EXPECT_EQ(5u, p.getPayloadLength());
  EXPECT_FALSE(p.isCompleted());
  EXPECT_EQ(0, p.copyData((void*)"hel", 3));
  EXPECT_EQ(0, p.copyData((void*)"lo", 2));
  EXPECT_TRUE(p.isCompleted());
  EXPECT_EQ(-1, p.copyData((void*)"!", 1)) << "no room past the payload";
  EXPECT_EQ(logEvent("hello"), std::string(reinterpret_cast<char*>(p.getBuffer()), p.getSize()));

  std::string empty = "<event type=\"LOG\" format=\"TXT\" length=\"0\"/>";
  ASSERT_EQ(0, p.copyHeader(empty.data(), empty.size()));
  EXPECT_EQ(15u + empty.size(), p.getSize());
  EXPECT_TRUE(p.isCompleted());
  std::string cmd = "<command type=\"STOP\"/>";
  ASSERT_EQ(0, p.copyHeader(cmd.data(), cmd.size()));
  EXPECT_EQ(0u, p.getPayloadLength());
  EXPECT_EQ(XML_COMMAND, p.getHeader()->kind);

  std::string bad = "<event type=";
  EXPECT_EQ(-1, p.copyHeader(bad.data(), bad.size()));
  std::string huge = "<event type=\"LOG\" format=\"BIN\" length=\"2000000\"/>";
  EXPECT_EQ(-1, p.copyHeader(huge.data(), huge.size())) << "payload above 1 MiB";
  std::string longHeader = "<command type=\"STOP\">" + std::string(5000, ' ') + "</command>";
  EXPECT_EQ(-1, p.copyHeader(longHeader.data(), longHeader.size())) << "header above 4096";
}

TEST(Packet, ParsingAWholePacket) {
  std::string good = logEvent("abcde");
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "trailing", true},
      {good.substr(0, 14), false},                        // shorter than the header
      {"AsTaLaViStB" + good.substr(11), false},            // bad magic
      {good.substr(0, 20), false},                        // text cut
      {good.substr(0, good.size() - 1), false},           // payload cut
      {packet("<nothing"), false},                        // text does not parse
      {packet("<command type=\"EXIT\"/>"), true},
  };
  for (const Case& c : cases) {
    NBUSPacket p;
    EXPECT_EQ(c.ok ? 0 : -1, p.parserPacket((void*)c.bytes.data(), c.bytes.size())) << c.bytes;
  }
  NBUSPacket p;
  ASSERT_EQ(0, p.parserPacket((void*)good.data(), good.size()));
  EXPECT_EQ(good, std::string(reinterpret_cast<char*>(p.getBuffer()), p.getSize()));
  EXPECT_EQ("abcde", std::string(reinterpret_cast<char*>(p.getPayload()), p.getPayloadLength()));
  EXPECT_EQ(XML_EVENT, p.getHeader()->kind);
}

class RouterTest : public BusTest {
 protected:
  void SetUp() override {
    if (sendTimeoutMs) setProp(NBUS_PROP_SEND_TIMEOUT, sendTimeoutMs);
    if (recvTimeoutMs) setProp(NBUS_PROP_RECV_TIMEOUT, recvTimeoutMs);
    srv = NodeNetwork::setupServerSocket("127.0.0.1", 0);
    ASSERT_GE(srv, 0);
    if (peerReceiveBuffer) {
      // Taken over by the accepted socket: the peer's window stays small.
      setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
    }
    struct sockaddr_in a;
    socklen_t alen = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
    ASSERT_GE(host.connect("127.0.0.1", ntohs(a.sin_port)), 0);
    peer = accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval tv = {3, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(0, host.start());
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    host.stop();
    close(srv);
  }
  std::string readPeer(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer, out.data() + got, n - got);
      if (r <= 0) break;
      got += (size_t)r;
    }
    out.resize(got);
    return out;
  }
  void hello() {
    ASSERT_EQ(2, write(peer, "hi", 2));
    answer = readPeer(64);
  }
  void writeAll(const std::string& bytes) {
    ASSERT_EQ((ssize_t)bytes.size(), write(peer, bytes.data(), bytes.size()));
  }
  nbussim::FakeRouterHost host;
  int srv = -1, peer = -1;
  std::string answer;
  // Set by a fixture before the host connects.
  const char* sendTimeoutMs = nullptr;
  const char* recvTimeoutMs = nullptr;
  int peerReceiveBuffer = 0;
};

TEST_F(RouterTest, HelloAnswerIsSixtyFourBytes) {
  hello();
  std::string expect = "AsTaLaViStA127.0.0.1_hi";
  ASSERT_EQ(64u, answer.size());
  EXPECT_EQ(expect, answer.substr(0, expect.size()));
  EXPECT_EQ(std::string(64 - expect.size(), '\0'), answer.substr(expect.size()));
  EXPECT_EQ(NBUS_ROUTER_NODE, host.routerName());
}

TEST_F(RouterTest, PacketSplitOverManySegmentsIsQueuedWhole) {
  hello();
  std::string p = logEvent(std::string(3000, 'z'));
  for (size_t off = 0; off < p.size(); off += 7) {
    writeAll(p.substr(off, 7));
    if (off % 700 == 0) usleep(500);
  }
  ASSERT_TRUE(host.waitPackets(1));
  EXPECT_EQ(p, host.packets()[0]);
}

TEST_F(RouterTest, StrayBytesCostOnlyThemselves) {
  hello();
  std::string a = logEvent("first"), b = packet("<command type=\"STOP\"/>"),
              c = logEvent(""), d = logEvent("last one");
  writeAll(std::string(5, 'x') + a + b + std::string(17, '\x01') + c + d);
  ASSERT_TRUE(host.waitPackets(4));
  EXPECT_EQ((std::vector<std::string>{a, b, c, d}), host.packets());
}

TEST_F(RouterTest, BadHeadersAreSkipped) {
  hello();
  std::string tooLong = NBUS_PACKET_MAGIC;
  uint32_t len = 5000;
  tooLong.append(reinterpret_cast<const char*>(&len), 4);
  std::string good = logEvent("ok");
  writeAll(packet("<bogus") + tooLong + packet("<nodebus type=\"1\" id=\"0\"/>") + good);
  ASSERT_TRUE(host.waitPackets(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(std::vector<std::string>{good}, host.packets());
}

TEST_F(RouterTest, MessagesToTheRouterNodeGoToThePeer) {
  hello();
  std::string out = logEvent("to the peer");
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, out.data(), out.size(), 1));
  EXPECT_EQ(out, readPeer(out.size()));
  std::string big(10000, 'q');
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, big.data(), big.size(), 12));
  EXPECT_EQ(big, readPeer(big.size())) << "written unchanged, whatever the type";
}

// Packets cast before the peer's hello wait for its answer.
TEST_F(RouterTest, PacketsCastBeforeTheHelloFollowItsAnswer) {
  const std::string early = logEvent("early");
  ASSERT_EQ(0, NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, early.data(), early.size(), 1));
  hello();
  EXPECT_EQ("AsTaLaViStA127.0.0.1_hi", answer.substr(0, 23));
  EXPECT_EQ(early, readPeer(early.size()));
}

TEST_F(RouterTest, ConnectionLossEndsThePort) {
  hello();
  close(peer);
  peer = -1;
  EXPECT_TRUE(eventually([&] { return host.port().send((void*)"x", 1) == -1; }))
      << "socket closed after the peer left";
}

class RouterHelloTest : public RouterTest {
 protected:
  RouterHelloTest() { recvTimeoutMs = "500"; }
};

// A peer that never says hello holds the port's thread and its connection
// only for the receive time-out; a hello within it is answered.
TEST_F(RouterHelloTest, SilentPeerIsClosedAtTheReceiveTimeOut) {
  hu::LogCapture log;
  char c;
  EXPECT_EQ(0, read(peer, &c, 1)) << "closed, not answered";
  EXPECT_TRUE(eventually([&] { return log.contains("router peer sent no hello within 500 ms; connection closed"); }));
  EXPECT_TRUE(eventually([&] { return host.port().send((void*)"x", 1) == -1; }));
}

TEST_F(RouterHelloTest, HelloWithinTheReceiveTimeOutIsAnswered) {
  hello();
  EXPECT_EQ("AsTaLaViStA127.0.0.1_hi", answer.substr(0, 23));
}

// Router packets with a number, as a caster sends them and a peer reads them.
constexpr size_t kPayload = 64 * 1024;

std::string numbered(uint64_t n) {
  std::string body(kPayload, '\0');
  memcpy(body.data(), &n, 8);
  for (size_t i = 8; i < body.size(); i++) body[i] = (char)((n * 31 + i) & 0xFF);
  return logEvent(body);
}

// What a peer reads, taken as it comes: the numbers of the whole packets in
// the order read, and whether one did not start where the last one ended.
class PeerStream {
 public:
  void feed(const char* bytes, size_t n) {
    pending_.append(bytes, n);
    const size_t size = model_.size(), front = size - kPayload;
    size_t at = 0;
    while (!misframed && pending_.size() - at >= size) {
      uint64_t k;
      memcpy(&k, pending_.data() + at + front, 8);
      if (pending_.compare(at, front, model_, 0, front) != 0) {
        misframed = true;
        why = "no packet header at byte " + std::to_string(whole + at);
      } else if (pending_.compare(at, size, numbered(k)) != 0) {
        misframed = true;
        why = "packet " + std::to_string(k) + " damaged at byte " + std::to_string(whole + at);
      } else {
        numbers.push_back(k);
        at += size;
      }
    }
    whole += at;
    pending_.erase(0, at);
  }
  // Bytes after the last whole packet.
  size_t rest() const { return pending_.size(); }

  std::vector<uint64_t> numbers;
  size_t whole = 0;
  bool misframed = false;
  std::string why;

 private:
  const std::string model_ = numbered(0);
  std::string pending_;
};

bool increasing(const std::vector<uint64_t>& v) {
  for (size_t i = 1; i < v.size(); i++)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

// Casts numbered packets to the router's node; the longest a cast took.
class Caster {
 public:
  bool cast(uint64_t n) {
    const std::string p = numbered(n);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = NodeNetwork::sendNodeMessage(NBUS_ROUTER_NODE, p.data(), p.size(), NBUS_MSG_XML);
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    return r == 0;
  }
  // Casts until the log shows TEXT (the bound only ends a run that never
  // gets there); false when a cast fails.
  bool castUntil(const hu::LogCapture& cap, const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cap.contains(text) && std::chrono::steady_clock::now() < giveUp)
      if (!cast(next++)) return false;
    return true;
  }
  uint64_t next = 0;
  std::chrono::steady_clock::duration worst{};
};

std::string ms(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// A peer that stops reading for longer than the send time-out: the packet
// the router was writing when it gave up is cut, and the connection ends
// there, so whatever the peer reads when it comes back is whole packets in
// order, then perhaps the start of the cut one, then the end. The casters
// are answered at once throughout (the time-out is 300 ms here, the socket
// buffers are filled and the router's queue passed, rather than waiting
// 60 s).
class RouterStallTest : public RouterTest {
 protected:
  RouterStallTest() {
    peerReceiveBuffer = 16 * 1024;
  }
};

class RouterCutTest : public RouterStallTest {
 protected:
  RouterCutTest() { sendTimeoutMs = "300"; }
  void SetUp() override {
    RouterStallTest::SetUp();
    // The router's connection keeps the 300 ms it was made with; the casts
    // made from here on get a minute, so that a cast load delays is not
    // taken for a failed one.
    setProp(NBUS_PROP_SEND_TIMEOUT, "60000");
  }
};

TEST_F(RouterCutTest, PeerThatStopsReadingGetsWholePacketsThenTheEnd) {
  hu::LogCapture cap;
  hello();
  Caster caster;
  // Until the router gives up on the peer (the old queue's packets make way
  // meanwhile).
  ASSERT_TRUE(caster.castUntil(cap, "connection closed"));
  uint64_t& n = caster.next;
  EXPECT_TRUE(cap.contains("router peer: packet of " + std::to_string(numbered(0).size()) +
                           " bytes cut after"))
      << n << " packets cast";
  for (int i = 0; i < 10; i++) EXPECT_TRUE(caster.cast(n++)) << "the router's node still answers";
  // With a 300 ms time-out a cast held by the writer and one that load
  // delayed look alike: the queue tests show a held cast. The time is for
  // people.
  printf("%llu casts, the slowest answered in %s\n", (unsigned long long)n, ms(caster.worst).c_str());

  // The peer reads again: everything up to the end of the stream.
  PeerStream s;
  char buf[65536];
  ssize_t r;
  while ((r = read(peer, buf, sizeof buf)) > 0) s.feed(buf, (size_t)r);
  EXPECT_EQ(0, r) << "the router ended the connection";
  EXPECT_FALSE(s.misframed) << s.why;
  EXPECT_FALSE(s.numbers.empty());
  EXPECT_TRUE(increasing(s.numbers));
  EXPECT_LT(s.rest(), numbered(0).size()) << "at most one cut packet, at the end";
  EXPECT_TRUE(eventually([&] { return host.port().send((void*)"x", 1) == -1; }));
}

class RouterQueueTest : public RouterStallTest {
 protected:
  RouterQueueTest() { sendTimeoutMs = "60000"; }
};

// A peer that stops reading, for less than the send time-out but long
// enough to fill its socket buffers and pass the router's queue: the oldest
// waiting packets make way (counted in a log line), the casters are
// answered at once, and once the peer reads again it gets every packet
// still sent whole and in order, down to the last one cast, and is served
// as before.
TEST_F(RouterQueueTest, PeerThatPausesGetsWholePacketsInOrderAndIsServedAgain) {
  hu::LogCapture cap;
  hello();
  Caster caster;
  ASSERT_TRUE(caster.castUntil(cap, "the oldest packets are dropped"));
  uint64_t& n = caster.next;
  ASSERT_TRUE(cap.contains("the oldest packets are dropped")) << n << " packets cast";
  for (int i = 0; i < 20; i++) ASSERT_TRUE(caster.cast(n++));
  // The peer reads nothing until the casts are done: a cast that waited on
  // it could only end at the 60 s send time-out, which cuts the packet in
  // hand and ends the connection (both checked below), whatever the load.
  // The time is for people.
  printf("%llu casts, the slowest answered in %s\n", (unsigned long long)n, ms(caster.worst).c_str());
  const uint64_t last = n - 1;

  PeerStream s;
  char buf[65536];
  while (s.numbers.empty() || s.numbers.back() != last) {
    ssize_t r = read(peer, buf, sizeof buf);
    ASSERT_GT(r, 0) << "the stream ended or stalled after " << s.whole + s.rest() << " bytes";
    s.feed(buf, (size_t)r);
    ASSERT_FALSE(s.misframed) << s.why;
  }
  EXPECT_TRUE(increasing(s.numbers));
  EXPECT_LT(s.numbers.size(), (size_t)n) << "some were dropped";
  EXPECT_EQ(0u, s.numbers[0]);
  ASSERT_TRUE(eventually([&] { return cap.contains("packets dropped while it did not read"); }));
  EXPECT_FALSE(cap.contains("cut after"));

  // Served again.
  ASSERT_TRUE(caster.cast(n));
  const std::string next = numbered(n);
  EXPECT_EQ(next, readPeer(next.size()));
}

// A stop while the peer does not read and the router's writer is blocked
// in the middle of a packet: what is queued for the peer still goes out
// once it reads (within the send time-out), whole, then the end; nothing is
// cut.
TEST_F(RouterQueueTest, StopSendsWhatIsQueuedThenEnds) {
  hu::LogCapture cap;
  hello();
  Caster caster;
  ASSERT_TRUE(caster.castUntil(cap, "the oldest packets are dropped"));
  ASSERT_TRUE(cap.contains("the oldest packets are dropped"));
  std::thread stopper([&] { host.stop(); });
  PeerStream s;
  char buf[65536];
  ssize_t r;
  while ((r = read(peer, buf, sizeof buf)) > 0) s.feed(buf, (size_t)r);
  stopper.join();
  EXPECT_EQ(0, r) << "the end after the queue";
  EXPECT_FALSE(s.misframed) << s.why;
  EXPECT_EQ(0u, s.rest()) << "a packet was cut";
  EXPECT_FALSE(s.numbers.empty());
  EXPECT_TRUE(increasing(s.numbers));
  EXPECT_FALSE(cap.contains("cut after"));
}

}  // namespace
