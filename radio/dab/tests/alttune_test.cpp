// The alternative tune on the sub tuner against the simulated air.
#include "subtuner.h"

#include <dab/following.h>

namespace {

using namespace dabtest;

// The fixture puts one ensemble on the simulated air and stores a matching database row, so a test
// starts from a target that can be tuned. The tests then change one condition, such as the stored
// ensemble id, the database row or the chip's select status.
class AltTuneTest : public SubTunerTest {
 protected:
  void SetUp() override {
    SubTunerTest::SetUp();
    dab::Receiver(kSub)->sq = 40;
    air.add({178352, 0xE1, 0x10F1, "Alpha Mux", {{0xC221, "Alpha One", 0x11, 3, 10}, {0xC222, "Alpha Two", 0x12, 4, 4}},
             -50, {}});
    dab::StationRecord row = station(178352, 0x10F1, 0xC221, "Alpha One");
    // 0x11 is also the id given to Alpha One in the air above, so the stored row and the ensemble
    // on air agree.
    row.Intrcompid = 0x11;
    dab::StoreStation(row);
    target(178352, 0x10F1, 0xC221);
  }
  void target(int freq, int eid, int sid) {
    dab::Ddf().targetFreq = uint32_t(freq);
    dab::Ddf().targetEid = uint16_t(eid);
    dab::Ddf().targetSid = uint32_t(sid);
    // 1 is the value before any outcome; the task replaces it with 3 on success or 2 on failure.
    dab::Ddf().followStatus = 1;
  }
  // Runs task 10 until it stops; the chip finds the signal once it waits.
  bool finished() {
    dab::setTunerTask(&dab::SubTask(), dab::eTask_Blending, 1);
    return run_until(
        [&] {
          // The tune notification is released only when the task has reached its wait in step 3.
          // The loop then holds the task until signalPresent is set, so that the limit of 400 is
          // not used up before the signal is seen.
          if (step() == 3 && air.release_tune(kSub)) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (rx().signalPresent.load() == 0 && std::chrono::steady_clock::now() < deadline)
              std::this_thread::yield();
          }
          return stopped();
        },
        400);
  }
  hu::sim::DabAir air{chip};
};

TEST_F(AltTuneTest, TunesStoresAndSelectsTheTarget) {
  // The stored row carries an old ensemble id: the air's ensemble is read
  // whole, stored, and the target taken from it.
  dab::StationRecord old = station(178352, 0x10F0, 0xC221, "Alpha One");
  old.Intrcompid = 0x11;
  dab::StoreStation(old);
  target(178352, 0x10F0, 0xC221);
  hu::LogCapture log;
  ASSERT_TRUE(finished());
  // Step 12 with followStatus 3 is the successful end. The failing tests below stop at step 13
  // with followStatus 2.
  EXPECT_EQ(12, step());
  EXPECT_EQ(3, dab::Ddf().followStatus.load());
  EXPECT_EQ(10, dab::Timers().sqFailHold.load());
  EXPECT_EQ(178352u, air.tuned(kSub));
  EXPECT_EQ(0xC221, dab::TargetStation().get().Sid);
  EXPECT_EQ(0x11, dab::TargetStation().get().Intrcompid);
  EXPECT_TRUE(log.contains("Target Service: (178352)(10F0)(C221)"));
  // The first line names the ensemble id that was asked for, 10F0, and this one the id found on
  // air, 10F1.
  EXPECT_TRUE(log.contains("Target Service Change: (178352)(10F1)(C221)"));
  // The whole ensemble went into the database.
  EXPECT_EQ(1, q("SELECT count(*) FROM EsbTable WHERE Sid = 49698 AND Uid > 1;"));
  auto sel = sent(0x46);
  ASSERT_FALSE(sel.empty());
  EXPECT_EQ(kSub, sel.back().handle());
}

TEST_F(AltTuneTest, MissingRowFailsWithoutTuning) {
  // Neither the database nor the air knows this target, so the task has to give up before it sends
  // a 0xEA command.
  target(183648, 0x10F2, 0xC301);
  ASSERT_TRUE(finished());
  EXPECT_EQ(13, step());
  EXPECT_EQ(2, dab::Ddf().followStatus.load());
  EXPECT_TRUE(sent(0xEA).empty());
}

TEST_F(AltTuneTest, HeldEnsembleSkipsTheServiceScan) {
  // The tune notification already brought the target's ensemble.
  ASSERT_TRUE(finished());
  EXPECT_EQ(12, step());
  EXPECT_TRUE(sent(0xA7).empty());
}

TEST_F(AltTuneTest, SelectStatusThreeOrEightFails) {
  for (uint8_t st : {3, 8}) {
    SCOPED_TRACE(st);
    air.set_select_status(st);
    // finished() puts the task back to step 1, so the second status gets a full run on the same
    // fixture.
    ASSERT_TRUE(finished());
    EXPECT_EQ(13, step());
    EXPECT_EQ(2, dab::Ddf().followStatus.load());
  }
}

}  // namespace

namespace {

using namespace dabtest;
using DabTargetTest = SubTunerTest;

TEST_F(DabTargetTest, NeedsADelayMemoryBelowModeFour) {
  dab::CurrentStation().set(station(176640, 1, 0xC221, "playing"));
  dab::SaveLastInfo(dab::CurrentStation().get());
  // Only the playing row exists here. Storing the same service on 178352 is enough for mode 4,
  // while modes 0, 2 and 3 also need the delay row.
  EXPECT_FALSE(dab::hasDabTarget(2));
  EXPECT_FALSE(dab::hasDabTarget(4));
  dab::StoreStation(station(178352, 1, 0xC221, "playing"));
  EXPECT_FALSE(dab::hasDabTarget(2));
  EXPECT_TRUE(dab::hasDabTarget(4));
  ASSERT_EQ(1, dab::StoreDelayDab({1, 0xC221, 1, 0xC221, 0, 4096, 100}));
  EXPECT_TRUE(dab::hasDabTarget(0));
  EXPECT_TRUE(dab::hasDabTarget(3));
  // Stored again: updated, not doubled.
  ASSERT_EQ(1, dab::StoreDelayDab({1, 0xC221, 1, 0xC221, 30, 4000, 100}));
  // The two rows share their four ids and differ in delay (0, then 30) and level (4096, then
  // 4000), so new measurements alone do not add a row.
  EXPECT_EQ(1, dab::CountDelayDabAll());
}

}  // namespace
