// Each allocation of the link failing in turn while a phone brings it up,
// sends and takes session data and has it acknowledged: the link is refused
// whole at its open, or carries on (what could not be built or taken is
// sent again by the link's or the phone's time-outs); the failure is logged
// once; the next link is served whole.
#include <errno.h>
#include <gtest/gtest.h>
#include <hu/allocspare.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "alloc_walk.h"
#include "harness.h"

namespace {

using namespace iap2test;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 13);
  return b;
}

class LinkAllocWalk : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { hu::log_set_stderr(false); }

  // Until pred holds (20 s of real time at most): virtual time moves on only
  // once the link's thread and the phone's wait, so time-outs come in order.
  bool runUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      if (clock_.wait_sleepers(2, 20)) clock_.advance_ms(50);
    }
    return pred();
  }

  // One phone on a new link: "served" (up, the messages both ways whole and
  // acknowledged), "refused" (no link, errno ENOMEM), or what it came to.
  std::string onePhone() {
    const iAP2LinkSynParams acc = paramsFor(GetParam());
    std::optional<Harness> h;
    std::optional<iap2sim::Config> cfg;
    {
      hu::AllocSpare spare;
      cfg.emplace();
      cfg->params.maxOutstanding = acc.maxOutstanding;
      cfg->params.maxPacketSize = acc.maxPacketSize;
    }
    errno = 0;
    h.emplace(acc, *cfg);  // the harness spares the phone's and its own allocations
    if (!h->rl) return errno == ENOMEM ? "refused" : "no link, errno " + std::to_string(errno);
    iAP2LinkRunLoopOnAttach(h->rl);
    std::optional<hu::AllocSpare> spare(std::in_place);  // the test's own, not the link's
    if (!runUntil([&] { return h->state() == kiAP2LinkStateConnected && h->dev->connected(); }))
      return "not up (state " + std::to_string(h->state()) + ")";
    const Bytes out = pattern(700, 1), in = pattern(500, 2);
    spare.reset();
    // A message the link could not take is refused to its sender, who tries again.
    int taken = 0;
    for (int tries = 0; tries < 2 && !taken; tries++) taken = h->sendMessage(out, 1);
    spare.emplace();
    if (!taken) return "message refused twice";
    h->dev->send(2, in);
    if (!runUntil([&] {
          return h->dev->stream(1) == out && h->stream(2) == in && h->dev->allAcknowledged() &&
                 h->state() == kiAP2LinkStateConnected;
        }))
      return "exchange incomplete: phone took " + std::to_string(h->dev->stream(1).size()) +
             " bytes, link took " + std::to_string(h->stream(2).size()) + ", state " +
             std::to_string(h->state());
    return "served";
  }

  hu::VirtualClock clock_;
};

TEST_P(LinkAllocWalk, EveryAllocationOfALinkFailsInTurn) {
  hu::test::start_hang_guard();
  const long made = walk_phone_allocations(
      "a phone on the link", [&] { return onePhone(); },
      [&](long n, bool failed, const std::string&, hu::LogCapture& log) {
        // One line as the failure came (a run of one ends silently).
        EXPECT_EQ(log.find("iap2 link: no memory for").size(), failed ? 1u : 0u) << "allocation " << n;
      });
  EXPECT_GT(made, 0);
  printf("%s: %ld allocations of the link, each failed in turn\n", transportName(GetParam()), made);
  EXPECT_EQ(onePhone(), "served");
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkAllocWalk,
                         ::testing::Values(Transport::Bluetooth, Transport::UsbHost),
                         [](const auto& info) { return std::string(transportName(info.param)); });

}  // namespace
