// The accessory stack end to end with an iAP1 device: clients (raw and the
// library) → appledevd → the host-mode TTY on a pseudo-terminal → a
// simulated device that only speaks iAP1, through the real iAP1 engine and
// its executors, and back.
#include <hu/logcapture.h>
#include <iap1/iap1.h>

#include "../core_internal.h"
#include "iap1_device.h"
#include "usb_fixture.h"

namespace appledevd::test {
namespace {

constexpr uint8_t kExtended = 0x04;

class Iap1TtyEndToEnd : public TtyTest {
 protected:
  void SetUp() override {
    TtyTest::SetUp();
    use_fresh_iap1_engine();
  }
  void TearDown() override {
    if (device_) device_->stop();
    device_.reset();
    TtyTest::TearDown();
  }
  static iap1sim::Config library() { return library_device(); }
  // The gadget configured with the device on the TTY: the daemon detects
  // iAP1, the engine identifies the device and takes it to extended mode.
  void plug(iap1sim::Config cfg = library()) {
    open_pty();
    start_with(true);
    property_set("sys.usb.config", "carplay_bkm");
    on_loop([&] { ctx_->carplay_active = 1; });
    device_ = std::make_unique<iap1sim::DeviceSim>(master_, std::move(cfg));
    device_->start();
    ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
    ASSERT_TRUE(wait_loop([&] {
      ipod_device_session* d = ctx_->devices;
      return d && d->session && d->session->extended == 1;
    })) << "the device did not reach extended mode";
    EXPECT_GE(device_->find(0x00, 0x3B), 0) << "identified without IDPS";
    on_loop([&] {
      ipod_device_session* d = ctx_->devices;
      EXPECT_EQ(d->protocol_in_use, 1);
      EXPECT_EQ(d->usb_host_mode, 1);
    });
  }
  // Frames of (lingo, command) the device received from index `from`.
  size_t received(uint8_t lingo, uint16_t command, size_t from = 0) {
    size_t n = 0;
    for (long at = device_->find(lingo, command, from); at >= 0;
         at = device_->find(lingo, command, static_cast<size_t>(at) + 1))
      n++;
    return n;
  }
  template <class F>
  auto media(F f) {
    return device_->with_media(f);
  }
  jxq_ipod_client* library_client() {
    jxq_ipod_client* c = jxq_ipod_connect(nullptr);
    EXPECT_NE(c, nullptr);
    if (c) {
      EXPECT_EQ(jxq_ipod_open_session_sync(c, 0), 1);
    }
    return c;
  }
  static void open(RawClient& c) { ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1); }

  std::unique_ptr<iap1sim::DeviceSim> device_;
};

// The library's requests reach the device through the engine's executors and
// come back decoded.
TEST_F(Iap1TtyEndToEnd, LibraryClientDrivesTheDevice) {
  plug();
  jxq_ipod_client* lib = library_client();
  ASSERT_NE(lib, nullptr);

  // PLAY from paused: a play command reaches the device.
  size_t plays = received(kExtended, 0x0029);
  EXPECT_EQ(jxq_ipod_play_sync(lib), 1);
  EXPECT_EQ(received(kExtended, 0x0029), plays + 1);
  EXPECT_EQ(media([](iap1sim::Media& m) { return m.play_state; }), 1);

  // Shuffle set on the device and read back from it.
  EXPECT_EQ(jxq_ipod_set_shuffle_sync(lib, 1), 1);
  EXPECT_EQ(media([](iap1sim::Media& m) { return m.shuffle; }), 1);
  EXPECT_EQ(jxq_ipod_get_shuffle_sync(lib), 1);

  // The current track.
  ASSERT_EQ(jxq_ipod_current_track_info_sync(lib), 1);
  EXPECT_STREQ(jxq_ipod_current_track_title(lib), "Harbour Lights");
  EXPECT_STREQ(jxq_ipod_current_track_artist(lib), "The Quays");
  EXPECT_STREQ(jxq_ipod_current_track_album(lib), "Low Tide");
  EXPECT_EQ(jxq_ipod_current_track_length(lib), 214000);
  EXPECT_EQ(jxq_ipod_current_number_of_tracks(lib), 3);

  // Database records of the artist category.
  EXPECT_EQ(jxq_ipod_set_category_sync(lib, JXQIPOD_CATEGORY_ARTIST), 2);
  ASSERT_GE(jxq_ipod_get_records_sync(lib, 0, 2), 0);
  EXPECT_STREQ(jxq_ipod_record(lib, 0), "Marram");
  EXPECT_STREQ(jxq_ipod_record(lib, 1), "The Quays");

  // The artwork of the current track, every byte as the device sent it.
  ASSERT_EQ(jxq_ipod_current_track_artwork_sync(lib, 0), 1);
  EXPECT_EQ(jxq_ipod_current_track_artwork_width(lib), 128);
  EXPECT_EQ(jxq_ipod_current_track_artwork_height(lib), 128);
  ASSERT_EQ(jxq_ipod_current_track_artwork_length(lib), 128u * 2 * 128);
  const auto* image = static_cast<const uint8_t*>(jxq_ipod_current_track_artwork_data(lib));
  ASSERT_NE(image, nullptr);
  size_t wrong = 0;
  for (size_t i = 0; i < 128u * 2 * 128; i++)
    if (image[i] != static_cast<uint8_t>(i * 7 + 2)) wrong++;
  EXPECT_EQ(wrong, 0u);

  // The options the device reported for the extended lingo: the eight bytes
  // on the wire, and as the library reads them.
  RawClient raw;
  open(raw);
  Tree options = raw.call(7, serialize_int(kExtended));
  uint32_t n = 0;
  const auto* b = static_cast<const uint8_t*>(serialize_get_bytes(options.v, &n));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(b, b + n), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0x40}));
  EXPECT_EQ(jxq_ipod_get_lingo_options_sync(lib, kExtended), 0x0000000100000040ull);
  jxq_ipod_close(lib);
}

// Raw clients on one device: requests run one at a time in arrival order;
// a client leaving mid-request lets the next one run.
TEST_F(Iap1TtyEndToEnd, ClientsAreServedInArrivalOrder) {
  plug();
  RawClient a, b;
  open(a);
  open(b);
  device_->fault(kExtended, 0x002E, iap1sim::Fault::Hold, 1);
  ASSERT_TRUE(a.send(10, 51, serialize_int(1)));
  ASSERT_TRUE(wait_loop([&] { return device_->held_count() == 1; }));
  ASSERT_TRUE(b.send(20, 53, serialize_int(2)));
  on_loop([] {});
  size_t before = device_->received_count();
  EXPECT_EQ(received(kExtended, 0x0031), 0u) << "b ran before a was answered";
  ASSERT_EQ(device_->release_held(), 1u);
  RawClient::Packet p;
  ASSERT_TRUE(a.reply(&p));
  EXPECT_EQ(p.tid, 10);
  EXPECT_EQ(serialize_get_int(p.tree.v), 1);
  ASSERT_TRUE(b.reply(&p));
  EXPECT_EQ(p.tid, 20);
  EXPECT_EQ(serialize_get_int(p.tree.v), 1);
  EXPECT_GE(device_->find(kExtended, 0x0031, before), static_cast<long>(before));
  EXPECT_EQ(media([](iap1sim::Media& m) { return std::pair(m.shuffle, m.repeat); }),
            std::pair(uint8_t{1}, uint8_t{2}));

  // a leaves while its request waits for the device: b's runs at once.
  device_->fault(kExtended, 0x002E, iap1sim::Fault::Hold, 1);
  ASSERT_TRUE(a.send(11, 51, serialize_int(2)));
  ASSERT_TRUE(wait_loop([&] { return device_->held_count() == 1; }));
  a.close_now();
  Tree info = b.call(39);
  EXPECT_EQ(info.s("title"), "Harbour Lights");
  // The late answer to a's request reaches the engine before the answer to
  // b's next one: it is not taken for it.
  device_->fault(kExtended, 0x002C, iap1sim::Fault::Hold, 1);
  ASSERT_TRUE(b.send(21, 52));
  ASSERT_TRUE(wait_loop([&] { return device_->held_count() == 2; }));
  hu::LogCapture log;
  ASSERT_EQ(device_->release_held(), 2u);
  ASSERT_TRUE(b.reply(&p));
  EXPECT_EQ(p.tid, 21);
  EXPECT_EQ(serialize_get_int(p.tree.v), 2);
  EXPECT_TRUE(log.contains("late answer"));
  EXPECT_EQ(serialize_get_int(b.call(54).v), 2);
}

// The device goes while a client waits for it: the client is answered.
TEST_F(Iap1TtyEndToEnd, UnpluggingDuringARequestAnswersTheClient) {
  plug();
  RawClient a;
  open(a);
  device_->fault(kExtended, 0x002E, iap1sim::Fault::Hold, 1);
  ASSERT_TRUE(a.send(7, 51, serialize_int(1)));
  ASSERT_TRUE(wait_loop([&] { return device_->held_count() == 1; }));
  hu::LogCapture log;
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
  RawClient::Packet p;
  ASSERT_TRUE(a.reply(&p, 10000));
  EXPECT_EQ(p.tid, 7);
  EXPECT_EQ(p.tree.i("errorno"), -1);
  EXPECT_EQ(p.tree.s("error"), "session is not opened");
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  EXPECT_TRUE(log.contains("End TTY layer"));
  // The daemon goes on: a new client hears of no device.
  RawClient c;
  EXPECT_EQ(c.call(46).s("error"), "session is not opened");
}

// An iAP1 device simulator on one of the daemon's sockets, with the real
// engine.
class Iap1SocketTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    use_fresh_iap1_engine();
  }
  void TearDown() override {
    if (device_) device_->stop();
    device_.reset();
    if (fd_ >= 0) close(fd_);
    DaemonTest::TearDown();
  }
  std::unique_ptr<iap1sim::DeviceSim> device_;
  int fd_ = -1;
};

// An iAP1 device in the CarPlay tunnel: the daemon falls back to iAP1 and
// the engine identifies the device over the tunnel's transport.
class Iap1CarPlayEndToEnd : public Iap1SocketTest {};

TEST_F(Iap1CarPlayEndToEnd, DeviceInTheTunnelIsIdentified) {
  config("[General]\nmax_iap_version=2\n");
  ASSERT_TRUE(start());
  fd_ = socket_local_client("carplay_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd_, 0);
  iap1sim::Config cfg;
  cfg.lead = 0xFF;
  device_ = std::make_unique<iap1sim::DeviceSim>(fd_, cfg);
  device_->start();
  ASSERT_TRUE(wait_loop([&] {
    ipod_device_session* d = ctx_->devices;
    return d && d->session && d->session->extended == 1;
  })) << "the device in the tunnel was not identified";
  EXPECT_GE(device_->find(0x00, 0x38), 0) << "identification began";
  on_loop([&] {
    EXPECT_EQ(ctx_->devices->transport, IPOD_TRANSPORT_CARPLAY);
    EXPECT_EQ(ctx_->devices->protocol_in_use, 1);
  });
}

// An iAP1 phone on the Bluetooth socket leaves while one client's PLAY
// waits for it and a PLAY and a KEEP_ALIVE of two more clients wait behind
// it; with the parameter, the first client leaves before (the second PLAY
// then goes to the phone). Every request still there is answered.
class Iap1BluetoothEndToEnd : public Iap1SocketTest, public ::testing::WithParamInterface<bool> {
 protected:
  size_t queued() {
    size_t n = 0;
    on_loop([&] {
      ipod_device_session* d = ctx_->devices;
      n = d && d->queue ? d->queue->entries.size() : 0;
    });
    return n;
  }
};

TEST_P(Iap1BluetoothEndToEnd, PhoneLeavingAnswersEveryWaitingRequest) {
  const bool first_leaves = GetParam();
  config("[General]\nmax_iap_version=2\n");
  ASSERT_TRUE(start());
  fd_ = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd_, 0);
  const char address[] = "00:11:22:33:44:55";
  ASSERT_EQ(send(fd_, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
  device_ = std::make_unique<iap1sim::DeviceSim>(fd_, library_device());
  device_->start();
  ASSERT_TRUE(wait_loop([&] {
    ipod_device_session* d = ctx_->devices;
    return d && d->session && d->session->extended == 1;
  })) << "the phone was not identified";
  RawClient a, b, c;
  for (RawClient* r : {&a, &b, &c})
    ASSERT_EQ(r->call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  // The phone takes the commands a PLAY starts with and never answers them
  // (play control when something is loaded, else the database reset).
  for (uint16_t command : {0x0029, 0x0016})
    device_->fault(kExtended, command, iap1sim::Fault::Hold, 2);
  // PLAY commands the phone took (and holds) from here on.
  const size_t from = device_->received_count();
  auto plays = [&] {
    size_t n = 0;
    for (uint16_t command : {0x0029, 0x0016})
      for (long at = device_->find(kExtended, command, from); at >= 0;
           at = device_->find(kExtended, command, static_cast<size_t>(at) + 1))
        n++;
    return n;
  };
  ASSERT_TRUE(a.send(21, 8));
  ASSERT_TRUE(wait_loop([&] { return plays() == 1; }));
  ASSERT_TRUE(b.send(22, 8));
  ASSERT_TRUE(wait_loop([&] { return ctx_->devices->queue && ctx_->devices->queue->entries.size() == 1; }));
  ASSERT_TRUE(c.send(23, IPOD_FN_KEEP_ALIVE));
  ASSERT_TRUE(wait_loop([&] { return ctx_->devices->queue->entries.size() == 2; }));
  std::vector<std::pair<RawClient*, uint16_t>> waiting = {{&a, 21}, {&b, 22}, {&c, 23}};
  if (first_leaves) {
    a.close_now();
    waiting.erase(waiting.begin());
    ASSERT_TRUE(wait_loop([&] { return plays() == 2; }))
        << "the second PLAY did not reach the phone";
    EXPECT_EQ(queued(), 1u);
  }
  // The phone leaves.
  device_->stop();
  close(fd_);
  fd_ = -1;
  for (auto [client, tid] : waiting) {
    RawClient::Packet p;
    ASSERT_TRUE(client->reply(&p, 10000)) << "request " << tid << " never answered";
    EXPECT_EQ(p.tid, tid);
    EXPECT_EQ(p.tree.i("errorno"), -1) << tid;
    EXPECT_EQ(p.tree.s("error"), "session is not opened") << tid;
  }
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  RawClient fresh;
  EXPECT_EQ(fresh.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
}

INSTANTIATE_TEST_SUITE_P(WhoLeavesFirst, Iap1BluetoothEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("ClientThenPhone")
                                          : std::string("PhoneAlone");
                         });

}  // namespace
}  // namespace appledevd::test
