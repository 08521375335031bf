// The Bluetooth and CarPlay iAP sockets of the running daemon, with real
// socket peers standing for the Bluetooth stack and the CarPlay receiver.
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <gtest/gtest.h>
#include <hu/storagefault.h>
#include <hu/logcapture.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "iap2sim/device.h"

namespace appledevd::test {
namespace {

class SocketTransportTest : public DaemonTest {
 protected:
  void start_with(const std::string& extra = "") {
    config("[General]\nmax_iap_version=2\n[Connectivity]\n" + extra);
    ASSERT_TRUE(start());
  }
  static int connect_to(const char* name) {
    return socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  }
  // Bytes from the daemon until n have come or 5 s passed.
  static std::vector<uint8_t> read_n(int fd, size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      uint8_t b[256];
      ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), b, b + r);
    }
    return out;
  }
  static bool wait_log(const hu::LogCapture& log, const std::string& text) {
    return hu::test::eventually_true([&] { return log.contains(text); });
  }
  const std::vector<uint8_t> detect = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
};

// The address read from the connection is the phone's own (its serial and
// the address its identification carries); the daemon's configured address
// stays as it was.
TEST_F(SocketTransportTest, BluetoothDeviceLivesAsLongAsItsSocket) {
  start_with("bt_mac_address=02:00:00:00:00:FF\n");
  int fd = connect_to("bluetooth_iap");
  ASSERT_GE(fd, 0);
  const char address[] = "00:11:22:33:44:55";
  ASSERT_EQ(send(fd, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
  // The attached link starts with the detection bytes on the socket.
  EXPECT_EQ(read_n(fd, detect.size()), detect);
  ASSERT_TRUE(wait_loop([&] { return ctx_->devices != nullptr; }));
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    EXPECT_STREQ(d->serial, address);
    EXPECT_STREQ(d->name, "IPod-bt");
    EXPECT_EQ(d->transport, IPOD_TRANSPORT_BLUETOOTH);
    EXPECT_EQ(d->rfcomm_id, d->io->bt_fd);
    EXPECT_STREQ(d->bt_address, address);
    EXPECT_STREQ(ctx_->bt_address, "02:00:00:00:00:FF");
  });
  close(fd);
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
}

// A simulated phone on the Bluetooth socket: an iAP2 phone brings the link
// up; a phone that only speaks iAP1 answers the detection and the device
// switches to iAP1 with the engine started.
TEST_F(SocketTransportTest, SimulatedPhoneOverBluetooth) {
  start_with();
  struct Case {
    iap2sim::Behaviour behaviour;
    int protocol;
  } cases[] = {{iap2sim::Behaviour::Iap2, 0}, {iap2sim::Behaviour::Iap1Only, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Recorder::get().reset();
    int fd = connect_to("bluetooth_iap");
    ASSERT_GE(fd, 0);
    const char address[] = "AA:00:00:00:00:01";
    ASSERT_EQ(send(fd, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
    iap2sim::Config cfg;
    cfg.behaviour = c.behaviour;
    {
      iap2sim::Device phone(fd, cfg);
      phone.start();
      if (c.protocol == 0) {
        EXPECT_TRUE(iap2sim::Device::waitFor([&] { return phone.connected(); }));
      } else {
        EXPECT_TRUE(wait_loop([&] { return ctx_->devices && ctx_->devices->protocol_in_use == 1; }));
        EXPECT_TRUE(wait_loop([] { return !Recorder::get().iap1_of_type(5).empty(); }));
      }
      phone.stop();
    }
    close(fd);
    EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  }
}

TEST_F(SocketTransportTest, BluetoothAddressCases) {
  start_with();
  struct Case {
    std::string sent;
    std::string logged;
  } cases[] = {
      {std::string("AA:BB\0rest", 10), "AA:BB"},
      {"", "N/A"},                                   // closed before any byte
      {std::string(70, 'x'), std::string(64, 'x')},  // no zero byte: 64 bytes
      {"CC:DD", "CC:DD"},                            // closed after a partial text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    hu::LogCapture log;
    int fd = connect_to("bluetooth_iap");
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_GT(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), 0);
    }
    if (c.sent.find('\0') == std::string::npos) shutdown(fd, SHUT_WR);
    EXPECT_TRUE(wait_log(log, "BT Mac Address : " + c.logged));
    EXPECT_FALSE(log.contains("BT Mac Address : " + c.logged + "x"));
    close(fd);
    EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  }
  // A start of the Bonjour service init cannot be asked for is said.
  ASSERT_TRUE(hu::test::block_property(".ctl"));
  hu::LogCapture log;
  int fd = connect_to("bluetooth_iap");
  ASSERT_GE(fd, 0);
  ASSERT_GT(send(fd, "EE:FF", 6, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(wait_log(log, "cannot ask for mdnsd_carplay's start: "));
  close(fd);
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  hu::test::unblock_property(".ctl");
}

TEST_F(SocketTransportTest, RefusedPeerIsClosed) {
  start_with("transport_allowed_uids=4242\n");
  hu::LogCapture log;
  for (const char* name : {"bluetooth_iap", "carplay_iap"}) {
    SCOPED_TRACE(name);
    int fd = connect_to(name);
    ASSERT_GE(fd, 0);
    uint8_t b;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);  // closed by the daemon
    EXPECT_TRUE(wait_log(log, std::string(name) + ": peer uid"));
    close(fd);
  }
  on_loop([&] { EXPECT_EQ(ctx_->devices, nullptr); });
}

TEST_F(SocketTransportTest, CarPlayDeviceAndTheDeviceLimit) {
  start_with();
  on_loop([&] { daemon_config_set_int("max_number_of_connected_devices", 1); });
  int fd = connect_to("carplay_iap");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_n(fd, detect.size()), detect);
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->serial, "N/A");
    EXPECT_STREQ(d->name, "IPod-carplay");
    EXPECT_EQ(d->transport, IPOD_TRANSPORT_CARPLAY);
    EXPECT_EQ(d->rfcomm_id, 255);
  });
  // Over the limit: the second connection gets no device and is closed.
  hu::LogCapture log;
  int second = connect_to("carplay_iap");
  ASSERT_GE(second, 0);
  uint8_t b;
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(second, &b, 1, 0), 0);
  EXPECT_TRUE(log.contains("Can not add ipod."));
  close(second);
  close(fd);
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  on_loop([&] { daemon_config_set_int("max_number_of_connected_devices", 0); });
}

}  // namespace
}  // namespace appledevd::test
