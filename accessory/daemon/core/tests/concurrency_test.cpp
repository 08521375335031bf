// Link callbacks, client traffic and device removal at the same time (the
// ThreadSanitizer run of tools/test.d/ uses this test).
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "iap2sim/device.h"

namespace appledevd::test {
namespace {

class ConcurrencyTest : public DaemonTest {};

TEST_F(ConcurrencyTest, LinkCallbacksClientsAndRemovalAtOnce) {
  config("[General]\nmax_iap_version=2\n[Connectivity]\neap_protocol=com.example.one\n");
  ASSERT_TRUE(start());
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    int fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    const char address[] = "AA:00:00:00:00:02";
    ASSERT_EQ(send(fd, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
    iap2sim::Device phone(fd, iap2sim::Config{});
    phone.start();
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return phone.connected(); }));
    // Identification accepted: the callbacks are in place.
    on_loop([&] {
      ASSERT_NE(ctx_->devices, nullptr);
      ipod_device_install_callbacks(ctx_->devices);
    });
    std::atomic<bool> run{true};
    std::atomic<int> sent{0};
    // Accessory data through the link thread into slot 26 and out to clients.
    std::thread data([&] {
      for (int i = 0; run && i < 200; i++, sent++)
        phone.send(3, {0x00, 0x01, static_cast<uint8_t>(i)});
    });
    std::vector<std::thread> clients;
    for (int k = 0; k < 3; k++) {
      clients.emplace_back([&] {
        for (int i = 0; run && i < 20; i++) {
          RawClient c;
          c.call(IPOD_FN_HELLO);
          c.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
        }
      });
    }
    // The phone leaves while all that goes on.
    EXPECT_TRUE(iap2sim::Device::waitFor([&] { return sent >= 50; }));
    phone.stop();
    shutdown(fd, SHUT_RDWR);
    wait_loop([&] { return ctx_->devices == nullptr; });
    run = false;
    data.join();
    for (auto& t : clients) t.join();
    close(fd);
    on_loop([&] { EXPECT_EQ(ctx_->devices, nullptr); });
  }
}

}  // namespace
}  // namespace appledevd::test
