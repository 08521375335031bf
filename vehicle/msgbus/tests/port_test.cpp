#include "helpers.h"

#include <fakebus.h>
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
    srv = NodeNetwork::setupServerSocket("127.0.0.1", 0);
    ASSERT_GE(srv, 0);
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

TEST_F(RouterTest, ConnectionLossEndsThePort) {
  hello();
  close(peer);
  peer = -1;
  EXPECT_TRUE(eventually([&] { return host.port().send((void*)"x", 1) == -1; }))
      << "socket closed after the peer left";
}

}  // namespace
