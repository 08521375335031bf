// Bring-up and teardown through the public entry points in the host's
// order, with and without the event thread, and two links at once.
#include <thread>

#include "control_fixture.h"

namespace {

using iap2sim::ControlPeer;
using iap2test::Host;
using iap2test::Link;
namespace dm = iap2sim::devmsg;

// Plays the device for one link: forwards what the accessory sends to the
// peer, whose answers go back in through the entry point.
struct Device {
  Host& host;
  Link& link;
  ControlPeer peer;
  size_t seen = 0;
  Device(Host& h, Link& l) : host(h), link(l), peer([this](const std::vector<uint8_t>& m) {
    link.deliver(m);
  }) {}
  // Hands every message sent so far to the peer; false on a time-out.
  bool pumpUntil(size_t sentCount) {
    if (!link.waitSent(sentCount)) return false;
    auto d = host.sent();
    for (; seen < d.size(); ++seen) EXPECT_TRUE(peer.onAccessoryMessage(d[seen].data));
    return true;
  }
};

void runLink(Host& host, uint16_t vehicleItem, bool* ok) {
  android::Parcel ident;
  iap2test::IdentityConfig{}.write(ident);
  Link link(host, &ident);
  Device dev(host, link);
  dev.peer.start();
  *ok = dev.pumpUntil(1);  // IdentificationInformation; the peer accepts
  link.deliver(dm::startVehicleStatus({vehicleItem}));
  *ok = *ok && dev.pumpUntil(2);
  android::Parcel update;
  update.writeInt32(1);
  update.writeInt32(vehicleItem);
  update.writeInt32(vehicleItem * 10);
  *ok = *ok && iAP2SessCtrlUpdateVehicleStatus(link.handle(), &update) == 1;
  *ok = *ok && dev.pumpUntil(3);
  auto updates = dev.peer.receivedWithId(dm::kVehicleStatusUpdate);
  *ok = *ok && updates.size() == 2 && updates[1].params.size() == 1 &&
        updates[1].params[0].id == vehicleItem && updates[1].params[0].asU16() == vehicleItem * 10;
}

class BringUp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    iap2test::Recorder::get().reset();
    iAP2SessCtrlSetUsedSessionThread(GetParam() ? 1 : 0);
  }
  void TearDown() override { iAP2SessCtrlSetUsedSessionThread(1); }
  hu::test::TempRoot root_;
};

TEST_P(BringUp, OneLinkIdentifiesAndAnswersTheDevice) {
  iAP2InterfaceGetCbFunc()->SetCbFunc(iap2test::globalCallbacks());
  Host host;
  bool ok = false;
  runLink(host, 3, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(host.session()->controlSession, nullptr);
  EXPECT_EQ(host.session()->pool.buffer, nullptr);
  EXPECT_EQ(host.queuesCreated(), GetParam() ? 1 : 0);
  EXPECT_EQ(host.queuesDestroyed(), host.queuesCreated());
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationAccepted).size(), 1u);
}

TEST_P(BringUp, TwoLinksAtOnce) {
  Host a, b;
  bool okA = false, okB = false;
  std::thread ta(runLink, std::ref(a), 3, &okA);
  std::thread tb(runLink, std::ref(b), 5, &okB);
  ta.join();
  tb.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationAccepted).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(EventThread, BringUp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithThread" : "Inline"; });

}  // namespace
