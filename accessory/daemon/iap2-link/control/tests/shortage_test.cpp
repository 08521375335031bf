// Each allocation of a phone's control session failing in turn, from its
// device record and link through identification and the feature start to a
// message each way: the phone is refused whole, or served once its own
// retries (identification started again, a message sent again) and the
// caller's (a refused send tried again) carry on; nothing crashes, the
// shortage is logged folded, and the next phone is served.
#include <chrono>
#include <set>

#include "alloc_walk.h"
#include "control_fixture.h"

namespace iap2ctltest {
namespace {

// What the accessory sends a Bluetooth phone without a MAC address, telephony
// or a media-library plug-in: its identification and the feature start.
const std::set<uint16_t> kSetup = {0x1D01, 0xAE00, 0xAE03, 0x5000, 0xDA00};

class ControlAllocWalk : public ControlFixture {
 protected:
  void SetUp() override { hu::log_set_stderr(false); }

  // Until pred holds, or `virtual_ms` of virtual time passed with it not
  // holding (the link's and the phone's time-outs have run by then), under
  // 20 s of real time. Virtual time moves on only while the link's thread
  // and the phone's wait, so time-outs come in order.
  bool settle(const std::function<bool()>& pred, int64_t virtual_ms) {
    hu::AllocSpare spare;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int64_t passed = 0; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      if (passed >= virtual_ms) return false;
      if (clock_.wait_sleepers(2, 20)) {
        clock_.advance_ms(50);
        passed += 50;
      }
    }
    return pred();
  }

  bool setup_seen() {
    std::set<uint16_t> got;
    for (const auto& m : phone->messages()) got.insert(m.id);
    for (uint16_t id : kSetup)
      if (!got.count(id)) return false;
    return init_state() == 1;
  }

  std::string title() {
    pthread_mutex_lock(&d->mutex);
    std::string t = d->io->state.title ? d->io->state.title : "";
    pthread_mutex_unlock(&d->mutex);
    return t;
  }

  // One phone: "refused" (no record or link kept, a line said why),
  // "served" (identified, its features started, a message each way), or
  // where it stopped.
  std::string onePhone() {
    if (!open(DeviceSetup{})) return "refused";
    iAP2LinkRunLoopOnAttach(rl());
    if (!settle([&] { return phone->device().connected(); }, 10000)) return "link not up";
    // The phone starts identification again when what it waits for does
    // not come: something of it was dropped for want of memory.
    bool identified = false;
    for (int tries = 0; tries < 3 && !identified; tries++) {
      {
        hu::AllocSpare spare;
        phone->peer().start();
      }
      identified = settle([&] { return setup_seen(); }, 3000);
    }
    if (!identified) return "not identified, init state " + std::to_string(init_state());
    // A message from the phone, sent again when it had no effect.
    bool taken = false;
    for (int tries = 0; tries < 3 && !taken; tries++) {
      const std::string want = "T" + std::to_string(tries);
      {
        hu::AllocSpare spare;
        iap2sim::devmsg::NowPlaying np;
        np.hasItem = true;
        np.title = want;
        phone->send(iap2sim::devmsg::nowPlaying(np));
      }
      taken = settle([&] { return title() == want; }, 3000);
    }
    if (!taken) return "now playing not taken";
    // A message to the phone: a refused send is its caller's to try again.
    int sent = 0;
    for (int tries = 0; tries < 2 && !sent; tries++) sent = iap2_send_request_app_launch(link(), "com.x");
    if (!sent) return "app launch refused twice";
    if (!settle([&] { return !phone->messagesWithId(0xEA02).empty(); }, 5000)) return "app launch not delivered";
    return "served";
  }

  hu::VirtualClock clock_;
};

TEST_F(ControlAllocWalk, EveryAllocationOfAPhonesSessionFailsInTurn) {
  hu::test::start_hang_guard();
  const long made = iap2test::walk_phone_allocations(
      "a phone's control session", [&] { return onePhone(); },
      [&](long n, bool failed, const std::string& outcome, hu::LogCapture& log) {
        if (outcome == "refused") {
          EXPECT_FALSE(log.entries().empty()) << "allocation " << n << ": refused without a line";
        }
        // Folded: at most the line as the shortage came.
        EXPECT_LE(log.find("iap2 link: no memory for").size(), failed ? 1u : 0u) << "allocation " << n;
        EXPECT_LE(log.find("not queued").size(), 1u) << "allocation " << n;
        stop();
      },
      20000, hu::test::WalkSteps{400, 3});
  EXPECT_GT(made, 0);
  printf("%ld allocations of a phone's control session\n", made);
  EXPECT_EQ(onePhone(), "served");
}

}  // namespace
}  // namespace iap2ctltest
