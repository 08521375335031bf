// Link callbacks, client traffic and device removal at the same time (the
// ThreadSanitizer run of tools/test.d/ uses this test).
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <gtest/gtest.h>
#include <iap2control/control.h>
#include <iap2link/iAP2LinkRunLoop.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "iap2sim/device.h"
#include "iap2sim/phone.h"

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

// Holds the link thread inside the identification-accepted handler until
// the device's link has begun to stop (20 s at most).
struct AcceptedSeam {
  std::atomic<int> entered{0};
  std::atomic<bool> stop_seen{false};
  std::atomic<bool> left{false};
};
AcceptedSeam g_accepted;

void hold_until_the_link_stops(ipod_device_session* d) {
  auto* rl = static_cast<iAP2LinkRunLoop*>(std::atomic_ref<void*>(d->link_run_loop).load());
  g_accepted.entered++;
  // Relaxed: the handler takes nothing from the closing thread that would
  // order the stop's reads after what it writes next.
  g_accepted.stop_seen = rl && iap2sim::Device::waitFor(
                                   [&] {
                                     return rl->thread.running.load(std::memory_order_relaxed) == 0;
                                   },
                                   20000);
  g_accepted.left = true;
}

// The phone goes away at the moment its identification is accepted: the
// loop ends its connection and stops its link while the link thread is
// inside the accepted handler (ThreadSanitizer watches the stop's reads of
// what the handler sets). The stop begins without waiting for the handler,
// waits for the thread, and the device goes.
TEST_F(ConcurrencyTest, PhoneLeavesAsItsIdentificationIsAccepted) {
  config("[General]\nmax_iap_version=2\n");
  ASSERT_TRUE(start());
  g_accepted.entered = 0;
  g_accepted.stop_seen = false;
  g_accepted.left = false;
  iap2_set_identification_accepted_seam(hold_until_the_link_stops);
  struct Unset {
    ~Unset() { iap2_set_identification_accepted_seam(nullptr); }
  } unset;
  int fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  const char address[] = "AA:00:00:00:00:03";
  ASSERT_EQ(send(fd, address, sizeof address, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof address));
  // Nothing more from the phone once it accepted: the loop would wait on
  // the held link to hand a packet over.
  iap2sim::Config cfg;
  cfg.autoRetransmit = false;
  iap2sim::Phone phone(fd, cfg);
  phone.start();
  ASSERT_TRUE(phone.identify(20000));
  ASSERT_TRUE(iap2sim::Device::waitFor([] { return g_accepted.entered.load() == 1; }, 20000));
  phone.stop();
  shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(iap2sim::Device::waitFor([] { return g_accepted.left.load(); }, 30000));
  EXPECT_TRUE(g_accepted.stop_seen.load()) << "the stop waited for the handler before it began";
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }, 30000));
  close(fd);
}

}  // namespace
}  // namespace appledevd::test
