// Device records, writes through the transports and the demultiplexer of
// received bytes, with real sockets as the device's end.
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/clock.h>
#include <iap1/iap1.h>
#include <iap1/iap1_host.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <iap2link/iAP2Packet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "iap2sim/device.h"

namespace appledevd::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> g_posted;  // iAP1 message types the handler got
int record_iap1(iap1_handler_msg* m, ipod_device_session*) {
  g_posted.push_back(m->type);
  return 0;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("/etc/dev.cfg", "[General]\nmax_number_of_connected_devices=0\n");
    ASSERT_EQ(daemon_config_read("/etc/dev.cfg"), 1);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&ctx.mutex, &a);
    pthread_mutexattr_destroy(&a);
    ctx.highest_protocol_mode = 2;
    g_posted.clear();
    appledevd_set_iap1_handler(record_iap1);
  }
  void TearDown() override {
    ipod_device_remove_all(&ctx);
    for (int fd : fds) close(fd);
    appledevd_set_iap1_handler(nullptr);
    pthread_mutex_destroy(&ctx.mutex);
  }
  // A connected socket pair: the device's end goes into the record.
  int peer_for(int* device_fd) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    fds.push_back(sv[1]);
    *device_fd = sv[0];
    return sv[1];
  }
  static Bytes drain(int fd) {
    Bytes out(65536);
    ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  hu::test::TempRoot root;
  ipod_daemon_context ctx{};
  std::vector<int> fds;
};

// A device's texts (a name from a USB descriptor or a phone) are kept as
// valid UTF-8 in the 255 bytes of the record, and copied out cut between
// characters into a smaller buffer.
TEST_F(DevicesTest, TextsAreKeptValidAndCutBetweenCharacters) {
  ipod_device_session* d = ipod_device_add(&ctx);
  ASSERT_NE(d, nullptr);
  const std::string R = "\xEF\xBF\xBD";
  const std::string n254(254, 'n');
  struct Case {
    std::string set, kept;
  } cases[] = {
      {"Bad \xC3\x28 \xED\xA0\x80 \xC0\xAF end", "Bad " + R + "( " + R + R + R + " " + R + R + " end"},
      {"Cut \xF0\x9F\x8E", "Cut "},
      {n254 + "\xC3\xA9", n254},
      {std::string(253, 'n') + "\xE2\x82\xAC", std::string(253, 'n')},
      {std::string(252, 'n') + "\xF0\x9F\x8E\xB5", std::string(252, 'n')},
      {n254 + "\xFF", n254},
  };
  for (const Case& c : cases) {
    ipod_device_text_set(d, d->name, c.set.c_str());
    char out[256];
    ipod_device_text_copy(d, d->name, out, sizeof out);
    EXPECT_EQ(std::string(out), c.kept) << c.set.size() << " bytes set";
  }
  // Copied into 6 bytes: "ab" and the whole U+20AC, never part of "é";
  // into 5: "ab", never part of U+20AC.
  ipod_device_text_set(d, d->name, "ab\xE2\x82\xAC\xC3\xA9");
  char small[6];
  ipod_device_text_copy(d, d->name, small, sizeof small);
  EXPECT_EQ(std::string(small), "ab\xE2\x82\xAC");
  ipod_device_text_copy(d, d->name, small, 5);
  EXPECT_EQ(std::string(small), "ab");
}

TEST_F(DevicesTest, AddHonoursTheLimitAndRemoveForgets) {
  struct Case {
    int limit, present;
    bool added;
  } cases[] = {{2, 2, false}, {2, 1, true}, {0, 5, true}, {1, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " present " << c.present);
    for (int i = 0; i < c.present; i++) ASSERT_NE(ipod_device_add(&ctx), nullptr);
    // Lowering the limit under the count present does not stop adds.
    daemon_config_set_int("max_number_of_connected_devices", c.limit);
    hu::LogCapture log;
    ipod_device_session* d = ipod_device_add(&ctx);
    EXPECT_EQ(d != nullptr, c.added);
    if (!c.added)
      EXPECT_TRUE(log.contains("ADD IPOD FAILED: max number of devices: " + std::to_string(c.limit)));
    else
      EXPECT_EQ(ipod_device_at(&ctx, 0), d);  // newest first
    daemon_config_set_int("max_number_of_connected_devices", 0);
    ipod_device_remove_all(&ctx);
    EXPECT_EQ(ipod_device_count(&ctx), 0);
  }
  ipod_device_session* a = ipod_device_add(&ctx);
  ipod_device_session* b = ipod_device_add(&ctx);
  b->usb_bus = 1;
  b->usb_address = 7;
  EXPECT_EQ(a->rfcomm_id, 255);
  EXPECT_EQ(ipod_device_find_usb(&ctx, 1, 7), b);
  EXPECT_EQ(ipod_device_find(ctx.devices, a->id), a);
  EXPECT_EQ(ipod_device_remove(&ctx, b), 1);
  EXPECT_EQ(ipod_device_remove(&ctx, b), 0);
  EXPECT_EQ(ipod_device_count(&ctx), 1);
}

TEST_F(DevicesTest, WriteAddsTheSyncByteWhereTheTransportNeedsIt) {
  const Bytes frame = {0x55, 0x02, 0x00, 0x00, 0xFE};
  const Bytes other = {0x10, 0x20};
  struct Case {
    const char* name;
    int transport, host_mode;
    Bytes in, out;
  } cases[] = {
      {"bluetooth", IPOD_TRANSPORT_BLUETOOTH, 0, frame, {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE}},
      {"carplay", IPOD_TRANSPORT_CARPLAY, 0, frame, {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE}},
      {"host-mode tty", IPOD_TRANSPORT_USB, 1, frame, {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE}},
      {"usb device mode", IPOD_TRANSPORT_USB, 0, frame, {}},
      {"not a frame", IPOD_TRANSPORT_BLUETOOTH, 0, other, other},
      {"no transport", 0, 0, frame, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = c.transport;
    d->usb_host_mode = c.host_mode;
    int fd;
    int peer = peer_for(&fd);
    if (c.transport == IPOD_TRANSPORT_BLUETOOTH) d->io->bt_fd = fd;
    else if (c.transport == IPOD_TRANSPORT_CARPLAY) d->io->carplay_fd = fd;
    else if (c.host_mode == 1) d->io->tty_fd = fd;
    else fds.push_back(fd);
    ipod_transport_write(d, c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(drain(peer), c.out);
    if (c.host_mode == 1) fds.push_back(fd);
    if (d->io->bt_fd >= 0) fds.push_back(d->io->bt_fd), d->io->bt_fd = -1;
    if (d->io->carplay_fd >= 0) fds.push_back(d->io->carplay_fd), d->io->carplay_fd = -1;
    d->io->tty_fd = -1;
  }
}

// A socket whose writes fail is closed at the first failure, however
// recently it took bytes, and only once: a failed write is no full
// transport, its link is gone.
TEST_F(DevicesTest, FailingSocketClosesAtOnceAndOnce) {
  const uint8_t b[] = {1, 2, 3};
  hu::VirtualClock clock;
  const int64_t window = IPOD_WRITE_WINDOW_MS;
  for (int64_t quiet_ms : {int64_t{0}, window - 1, window}) {
    SCOPED_TRACE(quiet_ms);
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = IPOD_TRANSPORT_BLUETOOTH;
    int fd;
    int peer = peer_for(&fd);
    d->io->bt_fd = fd;
    ASSERT_EQ(ipod_bt_write(d, b, sizeof b), static_cast<int>(sizeof b));
    EXPECT_EQ(drain(peer), Bytes(b, b + sizeof b));
    shutdown(peer, SHUT_RD);  // the device's end stops reading: sends fail
    shutdown(fd, SHUT_WR);
    clock.advance_ms(quiet_ms);
    hu::LogCapture log;
    EXPECT_EQ(ipod_bt_write(d, b, sizeof b), -1);
    EXPECT_EQ(d->io->bt_fd, -1);
    EXPECT_TRUE(log.contains("Too many error while write to rfcomm"));
    EXPECT_TRUE(log.contains("a write failed (Broken pipe)"));
    clock.advance_ms(IPOD_WRITE_WINDOW_MS);
    EXPECT_EQ(ipod_bt_write(d, b, sizeof b), -1);
    EXPECT_EQ(log.find("Too many error while write to rfcomm").size(), 1u);
    fds.push_back(fd);
  }
}

// The write window runs from the last time the transport took bytes, not
// from when bytes began to wait: a peer that reads now and then stays, one
// that stops for the window goes (here without a loop: the writes check).
TEST_F(DevicesTest, WindowRunsFromTheLastTake) {
  hu::VirtualClock clock;
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_CARPLAY;
  int fd;
  int peer = peer_for(&fd);
  int small = 16 * 1024;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  d->io->carplay_fd = fd;
  fds.push_back(fd);
  const Bytes chunk(1024, 0x11);
  auto write = [&] {
    return ipod_carplay_write(d, chunk.data(), static_cast<uint32_t>(chunk.size()));
  };
  // Writes until one has to wait, then a long tail behind it.
  for (int i = 0; i < 1000 && ipod_device_unsent(d) == 0; i++) ASSERT_EQ(write(), 1024);
  for (int i = 0; i < 192; i++) ASSERT_EQ(write(), 1024);
  ASSERT_GT(ipod_device_unsent(d), 128u * 1024);
  hu::LogCapture log;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    clock.advance_ms(IPOD_WRITE_WINDOW_MS - 1);
    // The peer takes what it has; the next write moves some of what waits.
    ASSERT_FALSE(drain(peer).empty());
    size_t before = ipod_device_unsent(d);
    ASSERT_EQ(write(), 1024);
    ASSERT_LT(ipod_device_unsent(d), before + 1024) << "nothing was taken";
    ASSERT_GT(ipod_device_unsent(d), 0u);
  }
  clock.advance_ms(IPOD_WRITE_WINDOW_MS - 1);
  EXPECT_EQ(write(), 1024);
  clock.advance_ms(1);
  EXPECT_EQ(write(), -1);
  EXPECT_EQ(d->io->carplay_fd, -1);
  EXPECT_TRUE(log.contains("its transport took nothing for 3000 ms"));
  EXPECT_FALSE(log.contains("Too many error while write to rfcomm"));  // not Bluetooth
  EXPECT_EQ(ipod_device_unsent(d), 0u);
}

// A connection that ends takes along what waits for it as far as its
// transport takes it then, in order.
TEST_F(DevicesTest, EndingConnectionSendsWhatWaits) {
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_BLUETOOTH;
  int fd;
  int peer = peer_for(&fd);
  d->io->bt_fd = fd;
  fds.push_back(fd);
  Bytes sent;
  for (int i = 0; i < 4000 && ipod_device_unsent(d) == 0; i++) {
    Bytes b(100, static_cast<uint8_t>(i));
    ASSERT_EQ(ipod_bt_write(d, b.data(), 100), 100);
    sent.insert(sent.end(), b.begin(), b.end());
  }
  ASSERT_GT(ipod_device_unsent(d), 0u);
  Bytes got;
  for (Bytes part = drain(peer); !part.empty(); part = drain(peer))
    got.insert(got.end(), part.begin(), part.end());
  ASSERT_LT(got.size(), sent.size());
  ipod_device_writer_detach(d);
  EXPECT_EQ(d->io->bt_fd, -1);
  EXPECT_EQ(ipod_device_unsent(d), 0u);
  for (Bytes part = drain(peer); !part.empty(); part = drain(peer))
    got.insert(got.end(), part.begin(), part.end());
  EXPECT_EQ(got, sent);
}

// The daemon's loop on a thread of the test: what a transport does not take
// at once is written from there.
class LoopedDevicesTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    static std::once_flag once;  // as the daemon sets libevent up
    std::call_once(once, [] {
      evthread_use_pthreads();
      evthread_enable_lock_debugging();
    });
    ctx.base = event_base_new();
    ASSERT_NE(ctx.base, nullptr);
    loop_ = std::thread([this] { event_base_loop(ctx.base, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  void TearDown() override {
    event_base_loopbreak(ctx.base);
    loop_.join();
    DevicesTest::TearDown();
    event_base_free(ctx.base);
  }
  // A Bluetooth device on a socket pair, its writes attached to the loop;
  // its drops are counted.
  ipod_device_session* attached(int* peer) {
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = IPOD_TRANSPORT_BLUETOOTH;
    int fd;
    *peer = peer_for(&fd);
    fds.push_back(fd);
    ipod_device_writer_attach(
        d, fd, [](ipod_device_session*, void* arg) { ++*static_cast<std::atomic<int>*>(arg); },
        &drops);
    return d;
  }
  std::atomic<int> drops{0};
  std::thread loop_;
};

// A peer that reads late loses nothing: every write is taken at once, what
// the socket cannot hold waits and goes out in order as the peer reads.
TEST_F(LoopedDevicesTest, LateReaderLosesNothingAndNoWriteWaits) {
  int peer;
  ipod_device_session* d = attached(&peer);
  Bytes big(768 * 1024);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + 1);
  const size_t chunk = 16 * 1024;
  for (size_t off = 0; off < big.size(); off += chunk)
    ASSERT_EQ(ipod_bt_write(d, big.data() + off, chunk), static_cast<int>(chunk));
  EXPECT_GT(ipod_device_unsent(d), 0u) << "the socket took it all: nothing was tried";
  Bytes got;
  while (got.size() < big.size()) {
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    Bytes part = drain(peer);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(ipod_device_unsent(d), 0u);
  EXPECT_EQ(drops.load(), 0);
}

// What waits for a device is bounded: the write that would pass the bound
// is refused whole, the device is dropped once (on the loop, with a line
// naming it, its bound and the time), and nothing is written after.
TEST_F(LoopedDevicesTest, QueuePastItsBoundDropsTheDevice) {
  struct Case {
    int setting;  // 0: none (the default)
    size_t bound;
  } cases[] = {{0, IPOD_WRITE_QUEUE_DEFAULT}, {4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    if (c.setting) daemon_config_set_int("device_write_queue_bytes", c.setting);
    drops = 0;
    int peer;
    ipod_device_session* d = attached(&peer);
    ipod_device_text_set(d, d->serial, "AA:BB:CC:00:11:22");
    ipod_device_text_set(d, d->name, "IPod-bt");
    hu::LogCapture log;
    const Bytes write(1000, 0x5A);
    int refused_at = -1;
    for (int i = 0; i < 4000 && refused_at < 0; i++) {
      int r = ipod_bt_write(d, write.data(), static_cast<uint32_t>(write.size()));
      if (r < 0) refused_at = i;
      else ASSERT_EQ(r, static_cast<int>(write.size()));
      EXPECT_LE(ipod_device_unsent(d), c.bound);
    }
    ASSERT_GE(refused_at, 0) << "never bounded";
    auto dropped = [](void* a) { return int(static_cast<std::atomic<int>*>(a)->load() == 1); };
    EXPECT_EQ(hu_clock_wait_real(dropped, &drops, 5000), 0) << "not dropped on the loop";
    const std::string named =
        "device " + std::to_string(d->id) + " \"AA:BB:CC:00:11:22\" (IPod-bt)";
    EXPECT_TRUE(log.contains(named)) << named;
    EXPECT_TRUE(log.contains("past its bound of " + std::to_string(c.bound) + " bytes"));
    EXPECT_TRUE(log.contains("Too many error while write to rfcomm"));
    EXPECT_EQ(ipod_device_unsent(d), 0u);
    EXPECT_EQ(ipod_bt_write(d, write.data(), static_cast<uint32_t>(write.size())), -1);
    EXPECT_EQ(drops.load(), 1);
    ipod_device_writer_detach(d);
    ipod_device_remove(&ctx, d);
    ASSERT_EQ(daemon_config_read("/etc/dev.cfg"), 1);
  }
}

TEST_F(DevicesTest, LinkOrIap1ByVersionAndProduct) {
  struct Case {
    int max_version, vendor, product, transport;
    bool link;
  } cases[] = {
      {2, 0, 0, IPOD_TRANSPORT_BLUETOOTH, true},   {1, 0, 0, IPOD_TRANSPORT_BLUETOOTH, false},
      {2, 1452, 0x1266, IPOD_TRANSPORT_USB, false}, {2, 1452, 0x1267, IPOD_TRANSPORT_USB, false},
      {2, 1452, 0x1299, IPOD_TRANSPORT_USB, false}, {2, 1452, 0x12A8, IPOD_TRANSPORT_USB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_version << " " << c.product);
    ctx.highest_protocol_mode = c.max_version;
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = c.transport;
    d->usb_vendor_id = c.vendor;
    d->usb_product_id = c.product;
    ipod_device_create_link(d);
    EXPECT_EQ(d->link_run_loop != nullptr, c.link);
    EXPECT_EQ(d->protocol_in_use, c.link ? 0 : 1);
  }
}

// The device answers the detection with an iAP1 frame: whatever the split of
// the answer over chunks, and with junk ahead of it, the device switches to
// iAP1 once, the engine is started and what follows goes to the iAP1 parser.
TEST_F(DevicesTest, Iap1AnswerToDetectionSwitchesAtEverySplit) {
  const Bytes answer(kiAP2DetectBadAckSeq, kiAP2DetectBadAckSeq + 8);
  const Bytes next_frame = {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE};
  Bytes with_frame = answer;
  with_frame.insert(with_frame.end(), next_frame.begin(), next_frame.end());
  Bytes junk_then = {0x01, 0x02, 0x00};
  junk_then.insert(junk_then.end(), with_frame.begin(), with_frame.end());
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<uint32_t> posted;  // engine start, then the frame that followed
  } cases[] = {{"answer alone", answer, {5}},
               {"answer and a frame", with_frame, {5, 1}},
               {"junk, answer and a frame", junk_then, {5, 1}}};
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.stream.size(); split++) {
      SCOPED_TRACE(testing::Message() << c.name << ", split " << split);
      g_posted.clear();
      ipod_device_session* d = ipod_device_add(&ctx);
      d->transport = IPOD_TRANSPORT_BLUETOOTH;
      ipod_device_create_link(d);
      ASSERT_NE(d->link_run_loop, nullptr);
      ipod_device_recv(d, c.stream.data(), static_cast<uint32_t>(split));
      ipod_device_recv(d, c.stream.data() + split, static_cast<uint32_t>(c.stream.size() - split));
      EXPECT_EQ(d->protocol_in_use, 1);
      EXPECT_EQ(d->link_run_loop, nullptr);
      EXPECT_EQ(g_posted, c.posted);
      EXPECT_EQ(d->io->partial_packet, nullptr);
      ipod_device_remove(&ctx, d);
    }
  }
}

// A whole iAP2 packet split anywhere: held while incomplete, handed on once
// complete; trailing zeros after it leave nothing held either way.
TEST_F(DevicesTest, Iap2PacketAtEverySplit) {
  const uint8_t payload[] = {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00};
  iAP2Packet* p = iAP2PacketCreateData(nullptr, 1, 0, payload, sizeof payload, 1);
  ASSERT_NE(p, nullptr);
  uint8_t* raw = iAP2PacketSealHeader(p);
  const Bytes packet(raw, raw + p->packetLen);
  iAP2PacketDelete(p);
  for (size_t split = 1; split < packet.size(); split++) {
    SCOPED_TRACE(split);
    ipod_device_session* d = ipod_device_add(&ctx);
    d->transport = IPOD_TRANSPORT_BLUETOOTH;
    ipod_device_create_link(d);
    ipod_device_recv(d, packet.data(), static_cast<uint32_t>(split));
    EXPECT_NE(d->io->partial_packet, nullptr);
    Bytes rest(packet.begin() + static_cast<long>(split), packet.end());
    rest.insert(rest.end(), split % 2 ? 15 : 16, 0);
    ipod_device_recv(d, rest.data(), static_cast<uint32_t>(rest.size()));
    EXPECT_EQ(d->io->partial_packet, nullptr);
    EXPECT_EQ(d->protocol_in_use, 0);
    ipod_device_remove(&ctx, d);
  }
}

TEST_F(DevicesTest, EngineFramesGoOutWithTheirSyncByte) {
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_CARPLAY;
  int fd;
  int peer = peer_for(&fd);
  d->io->carplay_fd = fd;
  auto owned = std::make_unique<iap1_context>();
  iap1_context& c = *owned;
  c.session = d;
  const uint8_t frame[] = {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE};
  memcpy(c.buffer, frame, sizeof frame);
  c.count = sizeof frame;
  EXPECT_EQ(sendIapMsg(&c), 0);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(drain(peer), Bytes(frame, frame + sizeof frame));
  fds.push_back(fd);
  d->io->carplay_fd = -1;
}

TEST_F(DevicesTest, AccessoryDataBeforeIdentificationIsDropped) {
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_BLUETOOTH;
  ipod_device_create_link(d);
  auto* rl = static_cast<iAP2LinkRunLoop*>(d->link_run_loop);
  uint8_t data[] = {0x00, 0x01, 'h', 'i'};
  hu::LogCapture log;
  EXPECT_EQ(ipod_iap_transport_iap2link_data_ready_callback(rl->link, data, sizeof data, 3), 1);
  EXPECT_TRUE(log.contains("Cannot find ipod_set_eap_datagram !"));
}

}  // namespace
}  // namespace appledevd::test

namespace appledevd::test {
namespace {

// The transport's reader is the test: the phone's first packet arrives in
// one chunk behind a header with a bad checksum. The packet still reaches
// the link, which answers it at once: the phone sees a single SYN.
TEST_F(DevicesTest, JunkThenAWholePacketInOneChunk) {
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_BLUETOOTH;
  int fd;
  int peer = peer_for(&fd);
  d->io->bt_fd = fd;
  ipod_device_create_link(d);
  ASSERT_NE(d->link_run_loop, nullptr);
  iap2sim::Device phone(peer, iap2sim::Config{});
  phone.start();
  iAP2LinkRunLoopOnAttach(static_cast<iAP2LinkRunLoop*>(d->link_run_loop));
  const Bytes junk = {0xFF, 0x5A, 0x00, 0x0A, 0x40, 0x00, 0x00, 0x00, 0x13};
  bool junk_sent = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!phone.connected() && std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) continue;
    Bytes chunk = drain(fd);
    if (!junk_sent && chunk.size() > 1 && chunk[0] == 0xFF && chunk[1] == 0x5A) {
      chunk.insert(chunk.begin(), junk.begin(), junk.end());
      junk_sent = true;
    }
    ipod_device_recv(d, chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  EXPECT_TRUE(junk_sent);
  EXPECT_TRUE(phone.connected());
  int syns = 0;
  for (const auto& f : phone.received()) syns += f.isSyn() ? 1 : 0;
  EXPECT_EQ(syns, 1);
  phone.stop();
  fds.push_back(fd);
  pthread_mutex_lock(&d->mutex);
  d->io->bt_fd = -1;
  pthread_mutex_unlock(&d->mutex);
}

}  // namespace
}  // namespace appledevd::test
