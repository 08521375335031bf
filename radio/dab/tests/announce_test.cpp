// Announcement switching on the main tuner against the simulated chip.
#include "subtuner.h"

#include <dab/announce.h>
#include <dab/daemon.h>

#include <nlohmann/json.hpp>

namespace {

using namespace dabtest;

// The sink is a free function without access to the fixture, so the events are kept at file level.
// g_mu is held wherever g_events is touched: in the sink, in SetUp and in events().
std::mutex g_mu;
std::vector<nlohmann::json> g_events;
int sink(int id, const void* data) {
  std::string text = dab::EventText(id, data);
  std::lock_guard<std::mutex> lk(g_mu);
  // An event without text is dropped here, because parsing an empty string as JSON would throw.
  if (!text.empty()) g_events.push_back(nlohmann::json::parse(text));
  return 1;
}

// The playing service sits on sub-channel 3 and Traffic on sub-channel 9 of the same ensemble.
// Signalling 9 therefore needs a switch, and signalling 3 does not.
class AnnouncementTest : public SubTunerTest {
 protected:
  void SetUp() override {
    SubTunerTest::SetUp();
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_events.clear();
    }
    dab::SetEventSink(sink);
    dab::CurrentStation().set(station(176640, 1, 0xC221, "playing"));
    dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Subchid = 3; });
    dab::Commands().avMode = 7;
    dab::StationRecord traffic = station(176640, 1, 0xC400, "Traffic");
    traffic.Subchid = 9;
    dab::StoreStation(traffic);
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2, 0, 0x80);
  }
  void TearDown() override {
    // The sink is taken out before the base class shuts down, so an event raised during the
    // shutdown does not reach this test's list.
    dab::SetEventSink(nullptr);
    SubTunerTest::TearDown();
  }
  void signal(int type, int subch) {
    dab::Announcement().signalledType = uint8_t(type);
    dab::Announcement().subchId = uint8_t(subch);
    // A running timer keeps the announcement alive. A test sets it to 0 to force the time-out.
    dab::Timers().annTimer = 10;
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_events;
  }
  std::vector<DabHostMessage> switching() { return sent(0x50); }
};

TEST_F(AnnouncementTest, SwitchesToAnotherSubChannelAndBack) {
  hu::LogCapture log;
  // A non-zero dabTime stands for audio that is already shifted. It must be 0 after the switch,
  // and the timing reference must move to the target station, ensemble 7 and service 0xD000.
  dab::Align().dabTime = 120;
  dab::TargetStation().set(station(178352, 7, 0xD000, "target"));
  signal(2, 9);
  dab::runTunerTasks();
  auto sw = switching();
  ASSERT_EQ(1u, sw.size());
  EXPECT_EQ(1, sw[0].handle());
  // The top bit goes with the start, giving 0x89 for sub-channel 9. The command that ends the
  // announcement carries the plain 9.
  EXPECT_EQ(0x80 | 9, sw[0].msg[2]);
  EXPECT_EQ(1, dab::Announcement().switched.load());
  EXPECT_EQ(2, dab::Announcement().typePlayed.load());
  // A time-shifted audio is reset and the sub tuner's target starts it again.
  EXPECT_EQ(0, dab::Align().dabTime.load());
  EXPECT_EQ(7, dab::Align().timeEid.load());
  EXPECT_EQ(0xD000u, dab::Align().timeSid.load());
  EXPECT_TRUE(log.contains("Announcement START(2) SubCH_ID(9)(3) CID(0)"));
  auto ev = events();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("8", ev[0]["msg_id"]);
  EXPECT_EQ("2", ev[0]["type"]);
  EXPECT_EQ("1", ev[0]["audio"]);
  EXPECT_EQ("Traffic", ev[0]["label"]);

  // Nothing more while it plays.
  dab::runTunerTasks();
  EXPECT_EQ(1u, switching().size());

  // Type 0 on the same sub-channel ends the announcement although its timer is still running.
  signal(0, 9);
  dab::runTunerTasks();
  sw = switching();
  ASSERT_EQ(2u, sw.size());
  EXPECT_EQ(9, sw[1].msg[2]);
  EXPECT_EQ(0, dab::Announcement().switched.load());
  ev = events();
  // The start raised one event. The end adds two, the announcement with type 0 and then message 5.
  ASSERT_EQ(3u, ev.size());
  EXPECT_EQ("0", ev[1]["type"]);
  EXPECT_EQ("5", ev[2]["msg_id"]);
}

TEST_F(AnnouncementTest, OnThePlayingSubChannelNoCommandIsSent) {
  // Sub-channel 3 is the one already playing, so the announcement counts as switched while audio
  // stays 0 and no 0x50 command goes out, neither at the start nor at the end.
  signal(1, 3);
  dab::runTunerTasks();
  EXPECT_EQ(1, dab::Announcement().switched.load());
  EXPECT_EQ(0, dab::Announcement().audio.load());
  // Outlasting the timer ends it and clears the signalled type.
  dab::Timers().annTimer = 0;
  hu::LogCapture log;
  dab::runTunerTasks();
  EXPECT_TRUE(log.contains("Announcement TimeOut STOP(1)(3)(3)"));
  EXPECT_EQ(0, dab::Announcement().signalledType.load());
  EXPECT_EQ(0, dab::Announcement().switched.load());
  EXPECT_TRUE(switching().empty());
}

TEST_F(AnnouncementTest, AvModesAndFailures) {
  // AV modes 0 and 24 and an active FM link stop the switch before a command is sent. The failing
  // case does send one command, but its bad reply leaves switched at 0.
  struct Case {
    int av;
    bool fmLink;
    bool failing;
    int switched;
    size_t commands;
  } cases[] = {
      {0, false, false, 0, 0},  {24, false, false, 0, 0}, {7, true, false, 0, 0},
      {7, false, true, 0, 1},   {9, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    // The recorded messages are dropped so that the command count belongs to this case alone.
    chip.clear();
    dab::Announcement().switched = 0;
    dab::Commands().avMode = uint8_t(c.av);
    dab::Ddf().fmLink = c.fmLink ? 1 : 0;
    // The third byte of the reply is the status: 0x50 makes the command fail and 0 lets it
    // succeed.
    if (c.failing)
      chip.on(0, 0x50, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.msg[0], m.msg[1], 0x50}}; });
    else
      chip.on(0, 0x50, [](const DabHostMessage& m) { return std::vector<Bytes>{{m.msg[0], m.msg[1], 0}}; });
    signal(2, 9);
    dab::runTunerTasks();
    EXPECT_EQ(c.switched, dab::Announcement().switched.load()) << c.av;
    EXPECT_EQ(c.commands, switching().size()) << c.av;
  }
  // An alarm waiting behind a switched announcement ends it only in AV mode 24.
  dab::Ddf().fmLink = 0;
  // This part starts from switched at 1, which the last row of the table left behind. A case that
  // switches has to stay last.
  dab::Announcement().signalledType = 8;
  dab::Commands().avMode = 7;
  dab::runTunerTasks();
  EXPECT_EQ(1, dab::Announcement().switched.load());
  dab::Commands().avMode = 24;
  dab::runTunerTasks();
  EXPECT_EQ(0, dab::Announcement().switched.load());
}

TEST_F(AnnouncementTest, PendingDelayMeasurementIsCancelledFirst) {
  // With a delay measurement pending, the cancel command 0x75 must go out ahead of the switch
  // command 0x50.
  dab::Blend().delayState = 1;
  signal(2, 9);
  dab::runTunerTasks();
  auto msgs = chip.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(0x75, msgs[0].id());
  EXPECT_EQ(0x50, msgs[1].id());
}

}  // namespace
