// Bounded, seeded soak on the virtual clock: under loss, duplication,
// reordering and corruption every message arrives once, in order, intact.
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/logcapture.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "harness.h"

namespace {

using namespace iap2test;
using Bytes = std::vector<uint8_t>;

struct SoakCase {
  Transport transport;
  uint32_t seed;
};

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, EveryMessageOnceInOrderIntact) {
  hu::log_set_stderr(false);
  hu::VirtualClock clock;
  const SoakCase c = GetParam();
  iAP2LinkSynParams acc = paramsFor(c.transport, /*ea=*/true);
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = acc.maxOutstanding;
  cfg.params.maxPacketSize = acc.maxPacketSize;
  cfg.faults = {c.seed, 0.05, 0.05, 0.05, 0.05, 0.05};
  Harness h(acc, cfg);

  // Virtual time runs while the soak lasts, a step only once the link and
  // the device wait: a retransmission runs out no sooner under load.
  // The test thread looks seldom: one that runs every few hundred
  // microseconds would keep the clock from settling.
  auto seldom = [](const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  auto pump = std::make_unique<hu::test::ClockPump>(clock);
  iAP2LinkRunLoopOnAttach(h.rl);
  ASSERT_TRUE(seldom([&] { return h.state() == kiAP2LinkStateConnected && h.dev->connected(); }, 20000));

  std::mt19937 rng(c.seed);
  std::uniform_int_distribution<int> size(1, 600), session(1, 3);
  const int kMessages = 120;
  std::map<uint8_t, std::vector<Bytes>> toDevice, toAccessory;
  for (int i = 0; i < kMessages; i++) {
    Bytes m(size(rng));
    for (size_t k = 0; k < m.size(); k++) m[k] = (uint8_t)(rng() >> 3);
    m[0] = (uint8_t)i;
    uint8_t s = (uint8_t)session(rng);
    toAccessory[s].push_back(m);
    h.dev->send(s, m);
    Bytes back(m.rbegin(), m.rend());
    uint8_t s2 = (uint8_t)session(rng);
    toDevice[s2].push_back(back);
    ASSERT_EQ(iAP2LinkRunLoopSendMessage(h.rl, back.data(), (uint32_t)back.size(), s2, nullptr,
                                         nullptr),
              1);
  }
  auto complete = [&] {
    for (auto& [s, msgs] : toDevice)
      if (h.dev->payloads(s).size() < msgs.size()) return false;
    std::map<uint8_t, size_t> got;
    for (auto& r : h.received()) got[r.session]++;
    for (auto& [s, msgs] : toAccessory)
      if (got[s] < msgs.size()) return false;
    return true;
  };
  bool done = seldom(complete, 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pump.reset();
  ASSERT_TRUE(done);
  EXPECT_EQ(h.state(), kiAP2LinkStateConnected);
  EXPECT_GT(h.parseErrors(), 0) << "corruption reached the parser";
  // Each message fits one packet, so packets are messages: compare lists.
  for (auto& [s, msgs] : toDevice) EXPECT_EQ(h.dev->payloads(s), msgs) << "to device, session " << int(s);
  std::map<uint8_t, std::vector<Bytes>> got;
  for (auto& r : h.received()) got[r.session].push_back(r.data);
  for (auto& [s, msgs] : toAccessory) EXPECT_EQ(got[s], msgs) << "to accessory, session " << int(s);
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, Soak,
    ::testing::Values(SoakCase{Transport::UsbHost, 7}, SoakCase{Transport::UsbDevice, 11},
                      SoakCase{Transport::Bluetooth, 23}),
    [](const auto& info) {
      return std::string(transportName(info.param.transport)) + "_" + std::to_string(info.param.seed);
    });

}  // namespace
