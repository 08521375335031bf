#include "helpers.h"

#include "../src/internal.h"

#include <arpa/inet.h>
#include <cutils/sockets.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

using namespace bustest;

namespace {

// A listener that reads whole connections raw, without the frame.
class RawPeer {
 public:
  explicit RawPeer(const char* name) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = NodeNetwork::bindLocalSocketToName(fd, name) == 0 && NodeNetwork::listenOnSocket(fd, 4) == 0;
  }
  ~RawPeer() { hu_local_close(fd); }
  // Accepts one connection and reads it until the sender closes.
  std::string readConnection(int timeoutMs = 3000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "<no connection>";
    int c = accept(fd, nullptr, nullptr);
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) out.append(buf, n);
    close(c);
    return out;
  }
  int fd;
  bool ok;
};

std::string frame(uint32_t type, const std::string& data, bool withLength = true) {
  std::string f(reinterpret_cast<const char*>(&type), 4);
  if (withLength) {
    uint32_t len = (uint32_t)data.size();
    f.append(reinterpret_cast<const char*>(&len), 4);
    f += data;
  }
  return f;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads a sequenced-packet socket to its end: the bytes, and each record's size.
std::string readRecords(int fd, std::vector<size_t>* records) {
  std::string joined;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    records->push_back((size_t)n);
    joined.append(buf, n);
  }
  return joined;
}

using WireTest = BusTest;

TEST_F(WireTest, NameTable) {
  // 108 bytes, a file; named after this process so that runs side by side
  // never bind or unlink each other's.
  std::string path108 = "/tmp/hu-wire-" + std::to_string(getpid()) + "-";
  path108.resize(108, 'p');
  ASSERT_EQ(108u, path108.size());
  { std::ofstream(path108) << "stale"; }
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {path108, true},
      {path108 + "p", false},                    // 109 bytes
      {std::string(108, 'n'), false},            // abstract: 109 bytes with the marker
      {"node.micom", true},
  };
  for (const Case& c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(c.ok ? 0 : -1, NodeNetwork::bindLocalSocketToName(fd, c.name.c_str()))
        << c.name.size() << " bytes";
    close(fd);
    if (!c.ok) {
      EXPECT_EQ(-1, NodeNetwork::sendNodeMessage(c.name.c_str(), "x", 1, 1)) << c.name.size();
    }
  }
  unlink(path108.c_str());
  unlink((path108 + ".lock").c_str());  // the name's lock, beside it
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(-1, NodeNetwork::bindLocalSocketToName(fd, nullptr));
  close(fd);
}

TEST_F(WireTest, PathNodeReplacesOnlyAStaleFileAndAbstractNodeLeavesNoFile) {
  std::string path = root.dir() + "/node.sock";
  { std::ofstream(path) << "old"; }
  RawPeer file(path.c_str());
  ASSERT_TRUE(file.ok);
  std::thread t([&] { EXPECT_EQ(0, NodeNetwork::sendNodeMessage(path.c_str(), "hi", 2, 12)); });
  EXPECT_EQ(frame(12, "hi"), file.readConnection());
  t.join();
  // A second node on the path of a live one cannot take it over: the first
  // keeps its file and its messages. The name's lock refuses the second
  // before it so much as connects.
  {
    RawPeer second(path.c_str());
    EXPECT_FALSE(second.ok);
  }
  std::thread t1([&] { EXPECT_EQ(0, NodeNetwork::sendNodeMessage(path.c_str(), "on", 2, 12)); });
  EXPECT_EQ(frame(12, "on"), file.readConnection());
  t1.join();

  RawPeer abs("node.micom");
  ASSERT_TRUE(abs.ok);
  EXPECT_FALSE(access((root.dir() + "/node.micom").c_str(), F_OK) == 0);
  std::thread t2([&] { EXPECT_EQ(0, NodeNetwork::sendNodeMessage("node.micom", "x", 1, 14)); });
  EXPECT_EQ(frame(14, "x"), abs.readConnection());
  t2.join();
}

TEST_F(WireTest, FramesOnTheWire) {
  RawPeer peer("wire.node");
  ASSERT_TRUE(peer.ok);
  struct Case {
    int type;
    size_t length;
  } cases[] = {{1, 4096}, {12, 5000}, {10, 0}, {3, 10}};
  for (const Case& c : cases) {
    std::string data = pattern(c.length);
    std::thread t([&] {
      EXPECT_EQ(0, NodeNetwork::sendNodeMessage("wire.node", data.data(), data.size(), c.type));
    });
    std::string got = peer.readConnection();
    t.join();
    if (c.type == 3) {
      EXPECT_EQ(frame(3, "", false), got) << "type 3 is the type word only";
    } else {
      EXPECT_EQ(frame(c.type, data), got) << c.length;
    }
  }
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("nobody.listens", "x", 1, 1));
}

TEST_F(WireTest, ChunkedWriterWritesWholeChunks) {
  struct Case {
    size_t length;
    std::vector<size_t> records;
  } cases[] = {{4096, {4096}}, {5000, {4096, 904}}, {8193, {4096, 4096, 1}}};
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));  // one record per write
    std::string data = pattern(c.length);
    EXPECT_EQ((int)c.length, NodeNetwork::sendToSocket(sv[0], data.data(), data.size()));
    close(sv[0]);
    std::vector<size_t> records;
    std::string joined = readRecords(sv[1], &records);
    close(sv[1]);
    EXPECT_EQ(c.records, records) << c.length;
    EXPECT_EQ(data, joined);
  }
}

// The chunk of `data` a thread is blocked sending on `fd`, or -1 while it is
// running or in another call.
long blockedChunk(pid_t tid, int fd, const std::string& data) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string a0, a1;
  if (!(f >> nr >> a0 >> a1) || nr != SYS_sendto) return -1;
  if (strtol(a0.c_str(), nullptr, 16) != fd) return -1;
  uintptr_t at = strtoull(a1.c_str(), nullptr, 16), base = (uintptr_t)data.data();
  if (at < base || at >= base + data.size()) return -1;
  return (long)((at - base) / 4096);
}

TEST_F(WireTest, ChunkedWriterStopsAtFirstFailedWrite) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  struct timeval tv = {0, 100 * 1000};
  setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string data = pattern(16 * 4096);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  int sent = -2;
  std::thread writer([&] {
    tid = gettid();
    sent = NodeNetwork::sendToSocket(sv[0], data.data(), data.size());
    close(sv[0]);
    done = true;
  });
  // Nothing drains until the writer has left the chunk it first blocked on:
  // it either gave up (right) or went on to a later chunk, which draining now
  // would put behind a gap.
  long first = -1;
  while (!done) {
    long now = tid ? blockedChunk(tid, sv[0], data) : -1;
    if (first < 0) first = now;
    else if (now > first) break;
    usleep(1000);
  }
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
  writer.join();
  close(sv[1]);
  EXPECT_LT(sent, (int)data.size());
  EXPECT_EQ(0, sent % 4096);
  ASSERT_GE(got.size(), (size_t)sent);
  EXPECT_EQ(data.substr(0, got.size()), got) << "the stream must stay a clean prefix";
}

void onSignal(int) {}

TEST_F(WireTest, ChunkedWriterRetriesInterruptedWrites) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: blocked writes see EINTR
  sigaction(SIGUSR1, &sa, &old);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  std::string data = pattern(1 << 20);
  std::atomic<bool> done{false};
  int sent = -2;
  std::thread writer([&] {
    sent = NodeNetwork::sendToSocket(sv[0], data.data(), data.size());
    done = true;
  });
  std::string got;
  char buf[1024];
  while (got.size() < data.size()) {
    if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ((int)data.size(), sent);
  EXPECT_TRUE(got == data);
}

// The send time-out is the socket's own (real time, kept by the kernel). A
// send that ignored the setting would wait the 2 s default and cannot end
// sooner; the setting is 20 ms, a hundredth of that, so only a machine that
// held one blocked call back for seconds could fail the bound.
TEST_F(WireTest, SendsGiveUpAfterTheSendTimeout) {
  setProp(NBUS_PROP_SEND_TIMEOUT, "20");
  RawPeer stuck("wire.stuck");  // listens, never accepts, never reads
  ASSERT_TRUE(stuck.ok);
  std::string big(4 << 20, 'b');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("wire.stuck", big.data(), big.size(), 12))
      << "a peer that never reads";
  auto worst = std::chrono::steady_clock::now() - t0;
  // Once the backlog is full, the connect itself times out.
  bool refused = false;
  for (int i = 0; i < 16 && !refused; i++) {
    t0 = std::chrono::steady_clock::now();
    refused = NodeNetwork::sendNodeMessage("wire.stuck", "x", 1, 12) == -1;
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(worst, std::chrono::seconds(2)) << "waited the default, not the setting";
  printf("the slowest send gave up after %lld ms\n",
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
}

// The bus keeps its settings from message to message and reads them again
// once the property store says one changed, whichever process changed it.
TEST_F(WireTest, ASettingChangedInAnotherProcessIsUsedFromTheNextSend) {
  setProp("wire.other", "1");  // the store exists, as on a device
  EXPECT_EQ(2000, nbus::sendTimeoutMs()) << "the default, now kept";
  pid_t child = fork();
  if (child == 0) _exit(property_set(NBUS_PROP_SEND_TIMEOUT, "20") == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(20, nbus::sendTimeoutMs());
  RawPeer stuck("wire.stuck.later");  // listens, never accepts, never reads
  ASSERT_TRUE(stuck.ok);
  std::string big(4 << 20, 'b');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("wire.stuck.later", big.data(), big.size(), 12));
  // Real time (the socket's time-out): the 2 s read before cannot end
  // sooner, the new 20 ms is a hundredth of it.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(2)) << "given up after the new time-out, not the 2 s read before";
  printf("the send gave up after %lld ms\n",
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  setProp(NBUS_PROP_SEND_TIMEOUT, "");  // not a number: the default again
  EXPECT_EQ(2000, nbus::sendTimeoutMs());
}

TEST_F(WireTest, ListenerDropsEmptyMessagesAndClosesOnType3) {
  Recorder rec;
  int result = -2;
  std::thread listener([&] { result = NodeNetwork::setupLocalNode("wire.listener", &rec); });
  ASSERT_TRUE(rec.waitCount(1));
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage("wire.listener", "", 0, 12));
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage("wire.listener", "abc", 3, 12));
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage("wire.listener", nullptr, 0, 3));
  listener.join();
  EXPECT_EQ(0, result);
  auto got = rec.all();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(4, got[0].type);
  EXPECT_EQ(12, got[1].type);
  EXPECT_EQ("abc", got[1].data);
  EXPECT_EQ(3, got[2].type);
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage("wire.listener", "x", 1, 1)) << "socket gone";
}

TEST_F(WireTest, CachedSenderKeepsOneConnectionAndReconnectsAfterPeerClosed) {
  // A peer reading several messages per connection.
  RawPeer multi("wire.multi");
  ASSERT_TRUE(multi.ok);
  int cached = -1;
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "wire.multi", "one", 3, 12));
  int first = cached;
  EXPECT_GE(first, 0);
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "wire.multi", "two", 3, 12));
  EXPECT_EQ(first, cached);
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "wire.multi", nullptr, 0, 3));
  EXPECT_EQ(-1, cached);
  EXPECT_EQ(frame(12, "one") + frame(12, "two") + frame(3, "", false), multi.readConnection());

  // A node listener closes each connection after one message.
  signal(SIGPIPE, SIG_DFL);  // a write to a closed peer must not kill us
  Recorder rec;
  std::thread listener([&] { NodeNetwork::setupLocalNode("wire.single", &rec); });
  ASSERT_TRUE(rec.waitCount(1));
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "wire.single", "a", 1, 12));
  ASSERT_TRUE(rec.waitCount(2));
  struct pollfd p = {cached, POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&p, 1, 3000)) << "listener closed the connection";
  EXPECT_EQ(-1, NodeNetwork::sendNodeMessage(&cached, "wire.single", "b", 1, 12));
  EXPECT_EQ(-1, cached);
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "wire.single", "c", 1, 12));
  ASSERT_TRUE(rec.waitCount(3));
  EXPECT_EQ("c", rec.all()[2].data);
  if (cached >= 0) close(cached);
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage("wire.single", nullptr, 0, 3));
  listener.join();
}

TEST_F(WireTest, TcpServerClientAndPeerAddress) {
  EXPECT_EQ(-1, NodeNetwork::setupServerSocket("localhost", 0));
  EXPECT_EQ(-1, NodeNetwork::setupServerSocket("255.255.255.255", 0));
  int any = NodeNetwork::setupServerSocket("*", 0);
  EXPECT_GE(any, 0);
  close(any);
  int srv = NodeNetwork::setupServerSocket("127.0.0.1", 0);
  ASSERT_GE(srv, 0);
  struct sockaddr_in a;
  socklen_t alen = sizeof a;
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
  int cli = NodeNetwork::connectGlobal("127.0.0.1", ntohs(a.sin_port));
  ASSERT_GE(cli, 0);
  ClientAddress peer;
  int c = NodeNetwork::acceptOnSocket(srv, &peer);
  ASSERT_GE(c, 0);
  struct sockaddr_in local;
  alen = sizeof local;
  getsockname(cli, reinterpret_cast<sockaddr*>(&local), &alen);
  EXPECT_STREQ("127.0.0.1", peer.address);
  EXPECT_EQ(ntohs(local.sin_port), peer.port);
  EXPECT_EQ(3, NodeNetwork::sendToSocket(cli, "abc", 3));
  char buf[8] = {0};
  EXPECT_EQ(3, NodeNetwork::receiveFromSocket(c, buf, sizeof buf));
  EXPECT_STREQ("abc", buf);
  close(c);
  close(cli);
  close(srv);
  EXPECT_EQ(-1, NodeNetwork::connectGlobal("not.an.address", 1));
}

// A frame leaves in one send: the type, the length and up to 4096 data bytes
// together, the data beyond in chunks of 4096 (a sequenced-packet pair keeps
// one record per send). The bytes are the frame as before.
TEST_F(WireTest, AFrameLeavesInOneSend) {
  struct Case {
    int type;
    size_t length;
    std::vector<size_t> records;
  } cases[] = {
      {12, 64, {72}}, {1, 1, {9}}, {10, 0, {8}}, {12, 4096, {4104}},
      {12, 5000, {4104, 904}}, {1, 8193, {4104, 4096, 1}}, {3, 10, {4}},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
    std::string data = pattern(c.length);
    int cached = sv[0];
    EXPECT_EQ(0, NodeNetwork::sendNodeMessage(&cached, "unused", data.data(), data.size(), c.type));
    if (cached >= 0) close(cached);  // type 3 closed it already
    std::vector<size_t> records;
    std::string joined = readRecords(sv[1], &records);
    close(sv[1]);
    EXPECT_EQ(c.records, records) << c.length;
    EXPECT_EQ(c.type == 3 ? frame(3, "", false) : frame(c.type, data), joined) << c.length;
  }
}

// Feeds a reader the bytes of a stream in pieces: each read returns at most
// the next piece (or the rest of it), then the end.
struct Pieces {
  const std::string& bytes;
  std::vector<size_t> cuts;  // piece ends, ascending; the last is the end of the stream
  size_t at = 0, piece = 0;
  static ssize_t read(void* ctx, void* buf, size_t n) {
    auto* p = static_cast<Pieces*>(ctx);
    while (p->piece < p->cuts.size() && p->cuts[p->piece] <= p->at) p->piece++;
    if (p->piece == p->cuts.size()) return 0;
    size_t k = std::min(n, p->cuts[p->piece] - p->at);
    memcpy(buf, p->bytes.data() + p->at, k);
    p->at += k;
    return (ssize_t)k;
  }
};

struct Cut {
  int result;
  uint32_t type;
  std::string data;
  bool operator==(const Cut& o) const { return result == o.result && type == o.type && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Cut& c) {
  return os << "{" << c.result << ", type " << c.type << ", " << c.data.size() << " bytes}";
}

// Every frame the reader hands out until the end, checking the zero behind
// each one's data. The data of a frame as long as `big` is compared with it
// and kept as "big" (or "not big").
std::vector<Cut> cutAll(nbus::FrameReader& reader, const std::string& big = std::string()) {
  std::vector<Cut> out;
  for (int guard = 0; guard < 100; guard++) {
    nbus::FrameReader::Result r = reader.next();
    Cut c{r, r == nbus::FrameReader::kEnd ? 0u : reader.type(), ""};
    if (r == nbus::FrameReader::kFrame && reader.length()) {
      if (!big.empty() && reader.length() == big.size())
        c.data = memcmp(reader.data(), big.data(), big.size()) == 0 ? "big" : "not big";
      else
        c.data.assign(reinterpret_cast<const char*>(reader.data()), reader.length());
      EXPECT_EQ(0, reader.data()[reader.length()]) << "zero behind the data";
    }
    if (r == nbus::FrameReader::kTooLong) c.data = std::to_string(reader.length());
    out.push_back(c);
    if (r == nbus::FrameReader::kEnd || r == nbus::FrameReader::kTooLong) break;
  }
  return out;
}

class FrameReaderTest : public ::testing::Test {
 protected:
  // A small frame, an empty one, one larger than the reader's buffer, a
  // close: each path of the reader once. The reader's room is cut down to
  // 32 bytes, so that every split is tried in little time.
  static constexpr unsigned kRoom = 32;
  const std::string big = pattern(kRoom + 9);
  const std::string stream = frame(12, "hello") + frame(10, "") + frame(1, big) + frame(3, "", false);
  const std::vector<Cut> whole = {{nbus::FrameReader::kFrame, 12, "hello"},
                                  {nbus::FrameReader::kEmpty, 10, ""},
                                  {nbus::FrameReader::kFrame, 1, "big"},
                                  {nbus::FrameReader::kFrame, 3, ""},
                                  {nbus::FrameReader::kEnd, 0, ""}};
  // Where each frame of the stream ends.
  const std::vector<size_t> ends = {13, 21, 21 + 8 + big.size(), stream.size()};

  std::vector<Cut> cut(const std::vector<size_t>& cuts, unsigned max = 1 << 20) {
    Pieces src{stream, cuts};
    nbus::FrameReader reader(Pieces::read, &src, max, kRoom);
    return cutAll(reader, big);
  }
};

TEST_F(FrameReaderTest, FramesSplitAtEveryByteBoundary) {
  for (size_t k = 1; k < stream.size(); k++) {
    ASSERT_EQ(whole, cut({k, stream.size()})) << "split at byte " << k;
  }
  std::vector<size_t> bytewise(stream.size());
  for (size_t i = 0; i < bytewise.size(); i++) bytewise[i] = i + 1;
  EXPECT_EQ(whole, cut(bytewise)) << "one byte per read";
}

TEST_F(FrameReaderTest, PeerThatVanishesMidFrameGetsOnlyItsWholeFrames) {
  for (size_t k = 0; k < stream.size(); k++) {
    std::vector<Cut> expect;
    for (size_t f = 0; f < ends.size() && ends[f] <= k; f++) expect.push_back(whole[f]);
    expect.push_back({nbus::FrameReader::kEnd, 0, ""});
    ASSERT_EQ(expect, cut({k})) << "ends after " << k << " bytes";
  }
}

TEST_F(FrameReaderTest, FramesSentTogetherCostOneRead) {
  const std::string three = frame(12, std::string(64, 'a')) + frame(14, "42") + frame(10, "{}");
  Pieces src{three, {three.size()}};
  nbus::FrameReader reader(Pieces::read, &src, 1 << 20);
  EXPECT_EQ((std::vector<Cut>{{nbus::FrameReader::kFrame, 12, std::string(64, 'a')},
                              {nbus::FrameReader::kFrame, 14, "42"},
                              {nbus::FrameReader::kFrame, 10, "{}"},
                              {nbus::FrameReader::kEnd, 0, ""}}),
            cutAll(reader));
  EXPECT_EQ(2ul, reader.reads()) << "one read for the three, one that saw the end";

  // And through a socket: frames written together, read once.
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ((ssize_t)three.size(), write(sv[0], three.data(), three.size()));
  close(sv[0]);
  nbus::FrameReader fromSocket(sv[1], 1 << 20);
  EXPECT_EQ(nbus::FrameReader::kFrame, fromSocket.next());
  EXPECT_EQ(nbus::FrameReader::kFrame, fromSocket.next());
  EXPECT_EQ(nbus::FrameReader::kFrame, fromSocket.next());
  EXPECT_EQ("{}", std::string(reinterpret_cast<char*>(fromSocket.data()), fromSocket.length()));
  EXPECT_EQ(1ul, fromSocket.reads());
  close(sv[1]);
}

TEST_F(FrameReaderTest, OverlongLengthIsRefusedUnread) {
  struct Case {
    unsigned max;
    std::vector<Cut> expect;
  } cases[] = {
      {5, {{nbus::FrameReader::kFrame, 12, "hello"},
           {nbus::FrameReader::kEmpty, 10, ""},
           {nbus::FrameReader::kTooLong, 1, std::to_string(big.size())}}},
      {4, {{nbus::FrameReader::kTooLong, 12, "5"}}},
      {(unsigned)big.size(), whole},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, cut({stream.size()}, c.max)) << "limit " << c.max;
  // A length word of 0xffffffff is refused before anything is allocated.
  std::string huge = frame(12, "");
  huge[4] = huge[5] = huge[6] = huge[7] = '\xff';
  huge += "tail";
  Pieces src{huge, {huge.size()}};
  nbus::FrameReader reader(Pieces::read, &src, 1 << 20);
  EXPECT_EQ(nbus::FrameReader::kTooLong, reader.next());
  EXPECT_EQ(0xffffffffu, reader.length());
}

std::mutex gBridgeMu;
std::vector<std::string> gBridgeGot;
void bridgeCallback(void* data, int length) {
  std::lock_guard<std::mutex> l(gBridgeMu);
  gBridgeGot.emplace_back(static_cast<const char*>(data), length);
}

TEST_F(WireTest, BridgeHandsOverRawBytesAndEndsOnExit) {
  gBridgeGot.clear();
  static char name[] = "wire.bridge";
  ASSERT_NE(0ul, bridge_create(name, bridgeCallback));
  auto count = [] {
    std::lock_guard<std::mutex> l(gBridgeMu);
    return gBridgeGot.size();
  };
  ASSERT_TRUE(eventually([&] { return bridge_cross("wire.bridge", (void*)"hello", 5) == 0; }));
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  std::string longText = pattern(1000);
  auto rawSend = [](const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    socklen_t len;
    hu_abstract_addr("wire.bridge", &addr, &len);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    shutdown(fd, SHUT_WR);
    // Wait for the bridge to finish with this connection.
    char c;
    if (ok) (void)read(fd, &c, 1);
    close(fd);
    return ok;
  };
  ASSERT_TRUE(rawSend(longText));
  ASSERT_TRUE(rawSend("EXIT"));
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));
  ASSERT_TRUE(eventually([] { return bridge_cross("wire.bridge", (void*)"x", 1) == -1; }))
      << "the bridge ended after EXIT";
  std::lock_guard<std::mutex> l(gBridgeMu);
  EXPECT_EQ(frame(1, "hello"), gBridgeGot[0]) << "type and length in front of the data";
  EXPECT_EQ(longText.substr(0, 510), gBridgeGot[1]);
  EXPECT_EQ("EXIT", gBridgeGot[2]);
}

}  // namespace
