// Receiving control messages: reassembly of pieces, the dispatch table and
// the debug properties.
#include "control_fixture.h"

namespace {

using iap2test::countLogs;
using iap2test::Recorder;
namespace dm = iap2sim::devmsg;

class Receive : public iap2test::ControlFixture {
 protected:
  size_t nowPlayingDispatches() { return countLogs(Recorder::get().debugLogs(), "AC : Recv -> NowPlayingUpdate"); }
  std::vector<uint8_t> piece(const std::vector<uint8_t>& m, size_t from, size_t to) {
    return std::vector<uint8_t>(m.begin() + from, m.begin() + to);
  }
};

TEST_F(Receive, MessageInTwoPiecesIsDispatchedOnceAfterTheSecond) {
  up();
  auto m = dm::nowPlayingUpdate(300);
  ASSERT_EQ(m.size(), 300u);
  EXPECT_EQ(deliver(piece(m, 0, 200)), 1);
  EXPECT_EQ(nowPlayingDispatches(), 0u);
  EXPECT_EQ(deliver(piece(m, 200, 300)), 1);
  EXPECT_EQ(nowPlayingDispatches(), 1u);
  // The completed message does not linger as a partial one.
  deliver(dm::deviceName("n"));
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventDeviceInformationUpdate).size(), 1u);
}

TEST_F(Receive, ContinuationThatLooksLikeAHeaderContinuesTheMessage) {
  up();
  auto m = dm::nowPlayingUpdate(300);
  m[200] = 0x40;
  m[201] = 0x40;
  deliver(piece(m, 0, 200));
  deliver(piece(m, 200, 300));
  EXPECT_EQ(nowPlayingDispatches(), 1u);
  EXPECT_TRUE(Recorder::get().errorLogs().empty());
}

TEST_F(Receive, MalformedPiecesAreDroppedAndNothingSticks) {
  const auto whole = dm::nowPlayingUpdate(300);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    const char* log;
  } cases[] = {
      {"length field 5", {{0x40, 0x40, 0x00, 0x05, 0x50, 0x01}}, "below the header"},
      {"length field 0", {{0x40, 0x40, 0x00, 0x00, 0x50, 0x01, 0, 0}}, "below the header"},
      {"short header", {{0x40, 0x40, 0x01}}, "has no header"},
      {"stray continuation", {{0x01, 0x02, 0x03}}, "without a message"},
      {"overrun",
       {std::vector<uint8_t>(whole.begin(), whole.begin() + 200),
        std::vector<uint8_t>(150, 0x5A)},
       "runs past the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up();
    Recorder::get().reset();
    for (auto& p : c.pieces) EXPECT_EQ(deliver(p), 1);
    EXPECT_EQ(nowPlayingDispatches(), 0u);
    EXPECT_EQ(countLogs(Recorder::get().errorLogs(), c.log), 1u);
    // The next whole message is handled.
    deliver(dm::nowPlayingUpdate(40));
    EXPECT_EQ(nowPlayingDispatches(), 1u);
    link_.reset();
  }
}

TEST_F(Receive, UnknownMessageIsLoggedAndAnsweredWithNothing) {
  up();
  EXPECT_EQ(deliver(dm::message(0x9999, {iap2sim::Param::u8(1, 1)})), 1);
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "msgType=0x9999"), 1u);
  EXPECT_TRUE(host_.sent().empty());
}

TEST_F(Receive, DebugPropertiesSwitchTheLogs) {
  up();
  EXPECT_EQ(control()->debug, 1);
  EXPECT_EQ(control()->dataDebug, 0);
  deliver(dm::deviceName("x"));
  EXPECT_GT(countLogs(Recorder::get().debugLogs(), "AC : Recv -> DeviceInformationUpdate"), 0u);
  EXPECT_TRUE(Recorder::get().dumps().empty());

  property_set("persist.iap2.debug.control.data", "True");
  property_set("persist.iap2.debug.control", "false");
  iAP2SessCtrl_DebugTrigger(control(), host_.session()->eaSession, host_.session()->fileSession);
  Recorder::get().reset();
  deliver(dm::deviceName("y"));
  EXPECT_EQ(countLogs(Recorder::get().debugLogs(), "AC : Recv"), 0u);
  EXPECT_EQ(Recorder::get().dumps().size(), 1u);
}

TEST_F(Receive, SendFailureIsLoggedAndReported) {
  up();
  identify();
  host_.failSends(true);
  EXPECT_EQ(iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 500), 0);
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "iAP2LinkQueueSendData is failed"), 1u);
  deliver(dm::startVehicleStatus({3}));
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "iAP2ControlSessionSendPacket is failed"), 1u);
}

TEST_F(Receive, EntryPointsWithoutAControlSessionSendNothing) {
  android::Parcel p;
  p.writeInt32(0);
  EXPECT_EQ(iAP2SessCtrlStartPowerUpdates(host_.runLoop()), 0);
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(host_.runLoop(), &p), 0);
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(host_.runLoop(), &p), 0);
  EXPECT_TRUE(host_.sent().empty());
  // A link without a control session id refuses the message.
  iap2test::Host noControl({{2, kiAP2SessionTypeFileTransfer, 1}});
  android::Parcel ident;
  iap2test::IdentityConfig{}.write(ident);
  iap2test::Link link(noControl, &ident);
  EXPECT_EQ(iAP2SessCtrlStartPowerUpdates(link.handle()), 0);
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "sessionType 0 cmd 0xae00"), 1u);
}

TEST(SessionInfo, ParcelHeadFieldsAndVersion) {
  android::Parcel p;
  iap2test::IdentityConfig cfg;
  cfg.eapCount = 3;
  cfg.fileSession = 1;
  cfg.carplay = 1;
  cfg.write(p);
  p.setDataPosition(40);
  EXPECT_EQ(iAP2SessCtrlGetSupportedEAPCnt(&p), 3);
  EXPECT_EQ(iAP2SessCtrlGetSupportedFileSession(&p), 1);
  EXPECT_EQ(iAP2SessCtrlGetSupportedCarplay(&p), 1);
  EXPECT_EQ(p.dataPosition(), 0u);
  char version[32];
  uint32_t len = 0;
  iAP2SessionCtrlGetVersion(version, sizeof(version), &len);
  EXPECT_EQ(std::string(version, len), "V161026.1");
}

}  // namespace
