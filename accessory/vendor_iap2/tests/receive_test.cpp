// Receiving control messages: reassembly of pieces, the dispatch table and
// the debug properties.
#include "control_fixture.h"

namespace {

using iap2test::countLogs;
using iap2test::Recorder;
namespace dm = iap2sim::devmsg;

// Fixture for feeding raw control messages, whole or cut into pieces. Tests that loop over cases
// call up() and link_.reset() themselves, so no case inherits a half-collected message.
class Receive : public iap2test::ControlFixture {
 protected:
  // Dispatches are counted by their debug log line, so the count holds only while control
  // debugging is on.
  size_t nowPlayingDispatches() { return countLogs(Recorder::get().debugLogs(), "AC : Recv -> NowPlayingUpdate"); }
  // Takes the half-open range from..to; nothing checks that it lies within the message.
  std::vector<uint8_t> piece(const std::vector<uint8_t>& m, size_t from, size_t to) {
    return std::vector<uint8_t>(m.begin() + from, m.begin() + to);
  }
};

TEST_F(Receive, MessageInTwoPiecesIsDispatchedOnceAfterTheSecond) {
  up();
  auto m = dm::nowPlayingUpdate(300);
  // The cuts below rely on this exact size.
  ASSERT_EQ(m.size(), 300u);
  // A piece that completes nothing is still reported as handled.
  EXPECT_EQ(deliver(piece(m, 0, 200)), 1);
  EXPECT_EQ(nowPlayingDispatches(), 0u);
  EXPECT_EQ(deliver(piece(m, 200, 300)), 1);
  EXPECT_EQ(nowPlayingDispatches(), 1u);
  // The completed message does not linger as a partial one.
  deliver(dm::deviceName("n"));
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventDeviceInformationUpdate).size(), 1u);
}

TEST_F(Receive, PieceWithTheStartBytesContinuesUnlessItHoldsAHeader) {
  // A header takes six bytes: start bytes, length and id. Length 0x0005 is below that, and a total
  // of 204 leaves a second piece of only four bytes, so both continue the first message. With 100
  // bytes and length 0x5A5A (23130), the piece passes as a header and starts a new message.
  struct Case {
    const char* name;
    size_t total;                  // of the message in two pieces, the second from byte 200
    std::vector<uint8_t> second;   // its first bytes
    bool continues;
  } cases[] = {
      {"length field below the header", 300, {0x40, 0x40, 0x00, 0x05}, true},
      {"shorter than a header", 204, {0x40, 0x40, 0x5A, 0x5A}, true},
      // A header of its own: a new message, whose first piece this is.
      {"header announcing more", 300, {0x40, 0x40, 0x5A, 0x5A}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up();
    // Comes after up(), so that only logs from the pieces are counted.
    Recorder::get().reset();
    auto m = dm::nowPlayingUpdate(c.total);
    std::copy(c.second.begin(), c.second.end(), m.begin() + 200);
    deliver(piece(m, 0, 200));
    deliver(piece(m, 200, c.total));
    EXPECT_EQ(nowPlayingDispatches(), c.continues ? 1u : 0u);
    EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "unfinished message dropped"), c.continues ? 0u : 1u);
    if (c.continues) {
      EXPECT_TRUE(Recorder::get().errorLogs().empty());
    }
    // In the last case this also has to displace the partial message of 23130 announced bytes, so
    // it is the first one dispatched.
    deliver(dm::nowPlayingUpdate(40));
    EXPECT_EQ(nowPlayingDispatches(), c.continues ? 2u : 1u) << "the next whole message";
    link_.reset();
  }
}

// A piece whose rest never comes (a link reset, a lost datagram) is dropped
// as soon as another message starts: every later message is handled once.
TEST_F(Receive, LostPieceNeverSwallowsTheMessagesAfterIt) {
  // Power updates carry a charge level; the level of each one handled, in order.
  auto power = [](uint16_t level, size_t pad = 0) {
    std::vector<iap2sim::Param> p = {iap2sim::Param::u16(6, level)};
    // Padding makes the message long enough to cut. Its fill never looks like the start bytes 40
    // 40, so a piece beginning inside it is a plain continuation.
    if (pad) p.push_back(iap2sim::Param{99, std::vector<uint8_t>(pad, 0x5A)});
    return dm::message(dm::kPowerUpdate, p);
  };
  auto levels = [] {
    std::vector<int64_t> out;
    // Events come in the order they were raised, so the result shows order, losses and duplicates
    // at once.
    for (const auto& n : iap2test::noticesOf(kiAP2EventPowerUpdate))
      for (const auto& e : iap2test::readEvent(n))
        if (e.id == 6 && e.present) out.push_back(e.value);
    return out;
  };
  using Bytes = std::vector<uint8_t>;
  // 216 bytes: a 12-byte message with the level, plus a padding parameter of 4 + 200.
  const Bytes big = power(12, 200);
  // Length FB 02 is 64258, but only ten bytes ever arrive.
  const Bytes announcesMost = {0x40, 0x40, 0xFB, 0x02, 0x13, 0x37, 0xC4, 0x11, 0x00, 0x00};
  // In the first case a 12-byte piece announces 0x64 = 100 bytes and is dropped when the message
  // with level 9 starts. Two lost pieces count twice: the second displaces the first, and the
  // whole message displaces the second. A piece that overruns the announced length discards the
  // collected message by another path, so that case expects 0 here.
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::vector<int64_t> levels;
    size_t dropped;  // unfinished messages dropped for a new one
  } cases[] = {
      {"lost piece, then whole messages",
       {{0x40, 0x40, 0x00, 0x64, 0xAE, 0x01, 0x00, 0x06, 0x00, 0x06, 0x00, 0x08},
        {0x40, 0x40, 0x00, 0x0C, 0xAE, 0x01, 0x00, 0x06, 0x00, 0x06, 0x00, 0x09},
        power(10),
        power(11)},
       {9, 10, 11},
       1},
      {"lost piece, then a message in pieces",
       {piece(power(8, 200), 0, 60), piece(big, 0, 100), piece(big, 100, 180), piece(big, 180, big.size()),
        power(13)},
       {12, 13},
       1},
      {"two lost pieces in a row",
       {piece(power(8, 200), 0, 60), piece(power(7, 200), 0, 30), power(14)},
       {14},
       2},
      {"random bytes that announce 64,258", {announcesMost, power(15), power(16)}, {15, 16}, 1},
      {"piece past the announced length",
       {piece(big, 0, 100), Bytes(big.size(), 0x5A), power(17), piece(big, 0, 100), piece(big, 100, big.size())},
       {17, 12},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up();
    Recorder::get().reset();
    for (const Bytes& b : c.payloads) EXPECT_EQ(deliver(b), 1);
    EXPECT_EQ(levels(), c.levels);
    EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "unfinished message dropped"), c.dropped);
    // A buffer holding fewer bytes than its capacity means a message is still being collected.
    // After the last payload of each case that must not be so.
    iAP2SessionPool* pool = &host_.session()->pool;
    EXPECT_FALSE(pool->buffer != nullptr && pool->count < pool->capacity) << "nothing left half-collected";
    link_.reset();
  }
}

TEST_F(Receive, MalformedPiecesAreDroppedAndNothingSticks) {
  const auto whole = dm::nowPlayingUpdate(300);
  // The length cases carry id 0x5001, so a wrong dispatch would show in the count. The overrun
  // collects 200 of 300 bytes and then gets 150 more, 50 too many.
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
    // Dropped pieces also return 1; only the error log tells them apart.
    for (auto& p : c.pieces) EXPECT_EQ(deliver(p), 1);
    EXPECT_EQ(nowPlayingDispatches(), 0u);
    EXPECT_EQ(countLogs(Recorder::get().errorLogs(), c.log), 1u);
    // The next whole message is handled.
    deliver(dm::nowPlayingUpdate(40));
    // Exactly one dispatch shows that the bad input left nothing behind that could absorb this
    // message.
    EXPECT_EQ(nowPlayingDispatches(), 1u);
    link_.reset();
  }
}

TEST_F(Receive, UnknownMessageIsLoggedAndAnsweredWithNothing) {
  up();
  // An id without a handler still counts as handled for the caller.
  EXPECT_EQ(deliver(dm::message(0x9999, {iap2sim::Param::u8(1, 1)})), 1);
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "msgType=0x9999"), 1u);
  EXPECT_TRUE(host_.sent().empty());
}

TEST_F(Receive, DebugPropertiesSwitchTheLogs) {
  up();
  // Before any property is changed, message logging is on and data dumps are off.
  EXPECT_EQ(control()->debug, 1);
  EXPECT_EQ(control()->dataDebug, 0);
  deliver(dm::deviceName("x"));
  EXPECT_GT(countLogs(Recorder::get().debugLogs(), "AC : Recv -> DeviceInformationUpdate"), 0u);
  EXPECT_TRUE(Recorder::get().dumps().empty());

  // The capital letter matters here: "True" has to be accepted as well.
  property_set("persist.iap2.debug.control.data", "True");
  property_set("persist.iap2.debug.control", "false");
  // Applies the changed properties to the running sessions. The recorder is reset afterwards, so
  // only the next message is measured.
  iAP2SessCtrl_DebugTrigger(control(), host_.session()->eaSession, host_.session()->fileSession);
  Recorder::get().reset();
  deliver(dm::deviceName("y"));
  EXPECT_EQ(countLogs(Recorder::get().debugLogs(), "AC : Recv"), 0u);
  // The two switches are independent: the data is dumped although the message log is off.
  EXPECT_EQ(Recorder::get().dumps().size(), 1u);
}

TEST_F(Receive, SendFailureIsLoggedAndReported) {
  up();
  identify();
  host_.failSends(true);
  // The entry point passes the failed send on to its caller as 0.
  EXPECT_EQ(iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 500), 0);
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "iAP2LinkQueueSendData is failed"), 1u);
  // Here the device's request triggers the send, so no caller gets a result and the log is the
  // only sign. The recorder was not reset, so this count covers both sends.
  deliver(dm::startVehicleStatus({3}));
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "iAP2ControlSessionSendPacket is failed"), 1u);
}

// up() is deliberately not called: the entry points must cope with a run loop that has no control
// session yet.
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
  // This link does have a run loop, but its only session is file transfer, so the failure comes
  // from the lookup of the session id.
  iap2test::Link link(noControl, &ident);
  EXPECT_EQ(iAP2SessCtrlStartPowerUpdates(link.handle()), 0);
  // The log names the session type that was not found and the refused message, 0xAE00.
  EXPECT_EQ(countLogs(Recorder::get().errorLogs(), "sessionType 0 cmd 0xae00"), 1u);
}

TEST(SessionInfo, ParcelHeadFieldsAndVersion) {
  android::Parcel p;
  iap2test::IdentityConfig cfg;
  cfg.eapCount = 3;
  cfg.fileSession = 1;
  cfg.carplay = 1;
  cfg.write(p);
  // Moves the read position away from the start, so the getters work only if they find their
  // fields by themselves. They must also leave the parcel rewound.
  p.setDataPosition(40);
  EXPECT_EQ(iAP2SessCtrlGetSupportedEAPCnt(&p), 3);
  EXPECT_EQ(iAP2SessCtrlGetSupportedFileSession(&p), 1);
  EXPECT_EQ(iAP2SessCtrlGetSupportedCarplay(&p), 1);
  EXPECT_EQ(p.dataPosition(), 0u);
  char version[32];
  uint32_t len = 0;
  iAP2SessionCtrlGetVersion(version, sizeof(version), &len);
  // The string is built from the reported length, so the check covers that as well as the text.
  EXPECT_EQ(std::string(version, len), "V161026.1");
}

}  // namespace
