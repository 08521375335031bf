// Identification: the host's Parcel reaches readers and switches, and the
// IdentificationInformation exchange with the device.
#include <algorithm>

#include "control_fixture.h"

namespace {

using iap2sim::ControlMessage;
using iap2sim::Param;
using iap2test::IdentityConfig;
namespace dm = iap2sim::devmsg;

// Builds the result from the buffer up to its first NUL, so the caller gets its own copy and the
// local array may go.
std::string readString(iAP2ControlSession_t* s, int i) {
  char buf[256];
  iAP2ControlInfo_GetString(s, i, buf, sizeof(buf));
  return buf;
}

bool has(const std::vector<uint16_t>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Adds one helper to the shared fixture. The tests start a link from a Parcel, deliver device
// messages to it and look at what the accessory sent back.
class Identification : public iap2test::ControlFixture {
 protected:
  // Takes the latest IdentificationInformation, because a rejection or a second start makes the
  // accessory send another. With none sent it records a failure and returns an empty message,
  // since back() on an empty vector is undefined.
  ControlMessage information() {
    auto info = sentWithId(dm::kIdentificationInformation);
    EXPECT_FALSE(info.empty());
    return info.empty() ? ControlMessage{} : info.back();
  }
};

// Writes one Parcel and follows it to three places: the value getters and session fields, the
// support switches, and the message sent in reply to the start of identification.
TEST_F(Identification, EveryParcelFieldReachesItsReaderOrSwitch) {
  IdentityConfig cfg;
  cfg.carplay = 1;
  cfg.usb = {{"USB Host", 1, 1, 3, 9}};
  cfg.protocols = {{"com.example.a", 0, 4, 0, 0}, {"com.example.b", 2, 7, 1, 1}};
  cfg.bt = 1;
  cfg.bts = {{"BT", 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 1}};
  cfg.currentLanguage = 1;
  // Index 2 shows up below as location item 19, that is 17 + 2, and as the last member of
  // component 22.
  cfg.locationItems[2] = 1;
  cfg.devNotiMask = 0x5;  // information and time updates only
  cfg.telephony = 1;
  cfg.callControl = 1;
  cfg.dtmf = 1;
  cfg.listUpdates = 1;
  cfg.powerItems[1] = 0;
  cfg.powerMaxCurrent = 1500;
  // Any non-zero value counts as on: the 7 written here is expected as 1 in powerShouldCharge.
  cfg.powerCharging = 7;
  // This list wins over the feature switches. dtmf is 1 above, and 0x4161 is still expected as
  // unused in the table below.
  cfg.unusedCommands = {0x4161, 0x5003};
  up(cfg);
  iAP2ControlSession_t* s = control();

  for (int i = 0; i < 6; ++i) EXPECT_EQ(readString(s, i), cfg.strings[i]) << i;
  EXPECT_EQ(readString(s, 6), "Unknown");
  // Values 8 and 9 come back in the message as params 8 and 9. Value 12 is the language index set
  // above, and 13 is the number of languages, which the message shows as two params with id 13.
  EXPECT_EQ(iAP2ControlInfo_GetValue(s, 8), 2);
  EXPECT_EQ(iAP2ControlInfo_GetValue(s, 9), 500);
  EXPECT_EQ(iAP2ControlInfo_GetValue(s, 12), 1);
  EXPECT_EQ(iAP2ControlInfo_GetValue(s, 13), 2);
  // An index with no value behind it reads as 0 and is not an error.
  EXPECT_EQ(iAP2ControlInfo_GetValue(s, 99), 0);
  EXPECT_EQ(s->powerCurrentAvailable, 1500);
  EXPECT_EQ(s->powerShouldCharge, 1);
  // The test sets none of the four vehicle values itself, so these numbers depend on the defaults
  // of IdentityConfig and must change with them.
  EXPECT_EQ(s->vehicleRange, 400);
  EXPECT_EQ(s->vehicleOutsideTemp, 12);
  EXPECT_EQ(s->vehicleInsideTemp, 21);
  EXPECT_EQ(s->vehicleRangeWarning, 1);

  for (int type : {kiAP2FeaturePower, kiAP2FeatureLocation, kiAP2FeatureVehicleStatus,
                   kiAP2FeatureNowPlaying, kiAP2FeatureEA, kiAP2FeatureDevNotification,
                   kiAP2FeatureTelephony, kiAP2FeatureBtConnection, kiAP2FeatureAppLaunch})
    EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(type), 1) << type;
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureHid), 0);
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureMediaLibrary), 0);
  // Both ids flip in later tests: 11 becomes 0 when there are no EA protocols, and 20 becomes 0
  // when the Parcel ends after the current language.
  EXPECT_EQ(iAP2ControlIden_IsUsedById(11), 1);
  EXPECT_EQ(iAP2ControlIden_IsUsedById(20), 1);
  for (int item : {3, 4, 6}) EXPECT_EQ(iAP2ControlIden_GetSupportVehicleItem(item), 1) << item;
  EXPECT_EQ(iAP2ControlIden_GetSupportVehicleItem(5), 0);
  for (int item = 17; item <= 23; ++item)
    EXPECT_EQ(iAP2ControlIden_GetSupportLocationItem(item), item <= 19 ? 1 : 0) << item;

  // Each bit of devNotiMask switches one message, counted from 0x4E09. The mask 0x5 has bits 0 and
  // 2 set, so 0x4E09 and 0x4E0B are used, while the clear bits 1 and 3 leave 0x4E0A and 0x4E0C
  // unused.
  struct { uint16_t id; int8_t used; } msgs[] = {
      {0x4E09, 1}, {0x4E0A, 0}, {0x4E0B, 1}, {0x4E0C, 0},  // notification mask
      {0x415A, 1}, {0x4161, 0},                            // call control on, DTMF unused
      {0x4170, 1}, {0x5003, 0}, {0xEA03, 1}, {0x5000, 1}, {0xAE03, 1}};
  for (auto& m : msgs)
    EXPECT_EQ(iAP2ControlIden_GetSupportedCtlMsgCmdUsed(s, m.id), m.used) << std::hex << m.id;

  deliverMsg(dm::kStartIdentification);
  ControlMessage info = information();
  EXPECT_EQ(info.find(0)->asText(), "Head Unit");
  EXPECT_EQ(info.find(8)->data, std::vector<uint8_t>{2});
  EXPECT_EQ(info.find(9)->asU16(), 500);
  EXPECT_EQ(info.find(11)->asText(), "SEED123");
  // Param 12 carries the text of the current language, not its index: index 1 selects the second
  // entry, the same "de" that the list in param 13 holds at position 1.
  EXPECT_EQ(info.find(12)->asText(), "de");
  ASSERT_EQ(info.all(13).size(), 2u);
  EXPECT_EQ(info.all(13)[1]->asText(), "de");

  // EA protocols: the native one carries a component id, which the USB
  // host component repeats; the fifth value needs CarPlay.
  auto protocols = info.all(10);
  ASSERT_EQ(protocols.size(), 2u);
  auto a = protocols[0]->members();
  auto b = protocols[1]->members();
  // The last two numbers of a protocol entry decide about members 3 and 4. The first entry ends in
  // 0, 0 and has three members; the second ends in 1, 1 and has five.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].data, std::vector<uint8_t>{4});
  EXPECT_EQ(a[1].asText(), "com.example.a");
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[3].id, 3);
  EXPECT_EQ(b[4].id, 4);
  uint16_t nativeId = b[3].asU16();
  // Without this check the comparison with usb[0] below would also pass if both sides held an id
  // that was never assigned.
  EXPECT_NE(nativeId, 0);
  ASSERT_EQ(info.all(16).size(), 1u);
  auto usb = info.all(16)[0]->members();
  ASSERT_EQ(usb.size(), 5u);
  EXPECT_EQ(usb[0].asU16(), nativeId);
  EXPECT_EQ(usb[1].asText(), "USB Host");
  EXPECT_EQ(usb[3].data, std::vector<uint8_t>{3});

  auto bt = info.all(17);
  ASSERT_EQ(bt.size(), 1u);
  auto btm = bt[0]->members();
  ASSERT_EQ(btm.size(), 4u);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(btm[3].data, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));

  auto vinfo = info.find(20)->members();
  ASSERT_EQ(vinfo.size(), 4u);
  EXPECT_EQ(vinfo[1].asText(), "Car");
  // Position and id differ here: the fourth member has id 6, because members without a value are
  // skipped and do not leave an empty slot.
  EXPECT_EQ(vinfo[3].id, 6);
  EXPECT_EQ(vinfo[3].asText(), "My Car");
  auto vstatus = info.find(21)->members();
  // Two leading members plus one for each supported vehicle item. Items 3, 4 and 6 give five
  // members, and the unsupported item 5 leaves no trace between ids 4 and 6.
  ASSERT_EQ(vstatus.size(), 5u);
  EXPECT_EQ(vstatus[2].id, 3);
  EXPECT_EQ(vstatus[3].id, 4);
  EXPECT_EQ(vstatus[4].id, 6);
  auto loc = info.find(22)->members();
  // The same pattern as the vehicle status: two leading members and then location items 17, 18 and
  // 19.
  ASSERT_EQ(loc.size(), 5u);
  EXPECT_EQ(loc[1].asText(), "GNSS");
  EXPECT_EQ(loc[4].id, 19);
  EXPECT_EQ(info.find(18), nullptr);  // HID off
}

// A Parcel that ends early is valid input. Features whose fields are missing count as off, and the
// message must then drop both their components and their message ids.
TEST_F(Identification, ShortParcelTurnsTheRemainingFeaturesOff) {
  IdentityConfig cfg;
  cfg.fields = 13;  // up to the current language
  up(cfg);
  for (int type : {kiAP2FeatureLocation, kiAP2FeatureDevNotification, kiAP2FeatureTelephony,
                   kiAP2FeatureEA, kiAP2FeatureAppLaunch, kiAP2FeatureNowPlaying,
                   kiAP2FeatureBtConnection, kiAP2FeaturePower})
    EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(type), 0) << type;
  // Vehicle status has to survive the cut, and its component 21 must still be sent below, so a
  // short Parcel does not reset everything.
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureVehicleStatus), 1);
  EXPECT_EQ(iAP2ControlIden_IsUsedById(20), 0);
  deliverMsg(dm::kStartIdentification);
  ControlMessage info = information();
  EXPECT_EQ(info.find(10), nullptr);
  EXPECT_EQ(info.find(11), nullptr);
  EXPECT_EQ(info.find(22), nullptr);
  EXPECT_NE(info.find(21), nullptr);
  // Param 6 lists the messages the accessory sends. 0xFFFB is in that list with a full Parcel, as
  // a later test shows, and must be gone here, while 0xA101 stays because vehicle status is on.
  auto sentIds = info.find(6)->asIds();
  EXPECT_FALSE(has(sentIds, 0xFFFB));
  EXPECT_FALSE(has(sentIds, 0x5000));
  EXPECT_TRUE(has(sentIds, 0xA101));
}

TEST_F(Identification, EaInUseWithoutProtocolsStillReadsTheStatusField) {
  IdentityConfig cfg;
  cfg.protocols.clear();
  cfg.eaSessionStatus = 1;
  cfg.nowPlaying = 1;  // the field after: read in place only if the status was read
  up(cfg);
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureEA), 0);
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureAppLaunch), 0);
  EXPECT_EQ(iAP2ControlIden_IsUsedById(11), 0);
  // The status message follows its own Parcel field, so it remains in use although the EA feature
  // itself is off for lack of protocols.
  EXPECT_EQ(iAP2ControlIden_GetSupportedCtlMsgCmdUsed(control(), 0xEA03), 1);
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeatureNowPlaying), 1);
  EXPECT_EQ(iAP2ControlIden_GetSupportFlagCtrlSessType(kiAP2FeaturePower), 1);
  deliverMsg(dm::kStartIdentification);
  EXPECT_EQ(information().find(10), nullptr);
}

TEST_F(Identification, CurrentLanguageOutOfRangeGivesTheFirstLanguage) {
  // One index lies past the end of a two-entry list and the other is negative, so a check of the
  // upper bound alone would not pass both rounds.
  for (int32_t index : {5, -1}) {
    IdentityConfig cfg;
    cfg.languages = {"fr", "it"};
    cfg.currentLanguage = index;
    up(cfg);
    deliverMsg(dm::kStartIdentification);
    EXPECT_EQ(information().find(12)->asText(), "fr") << index;
    // Ends this round's link before the next up() builds another one on the same host.
    link_.reset();
  }
}

TEST_F(Identification, UpdateParcelChangesTheNextUpdateMessage) {
  up();
  identify();
  // Makes sure identification alone sends no update, so the one counted further down can come from
  // nothing but the call under test.
  ASSERT_TRUE(sentWithId(dm::kIdentificationInformationUpdate).empty());
  android::Parcel update;
  iap2test::writeIdentityUpdate(update, {"New Name", "M2", "Maker2", "SN2", "3.0", "4.0"}, 1);
  EXPECT_EQ(iAP2SessCtrlIndentificationUpdate(handle(), &update), 1);
  auto updates = sentWithId(dm::kIdentificationInformationUpdate);
  ASSERT_EQ(updates.size(), 1u);
  const ControlMessage& u = updates[0];
  std::vector<uint16_t> ids;
  for (auto& p : u.params) ids.push_back(p.id);
  // The six strings take ids 0 to 5 in the order of the Parcel, and the language index is sent as
  // text under id 12.
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 12}));
  EXPECT_EQ(u.find(0)->asText(), "New Name");
  EXPECT_EQ(u.find(5)->asText(), "4.0");
  EXPECT_EQ(u.find(12)->asText(), "de");
  EXPECT_EQ(control()->currentLanguage, 1);
  // The same values again: nothing changed, nothing sent, and the caller
  // can tell.
  EXPECT_EQ(iAP2SessCtrlIndentificationUpdate(handle(), &update), kiAP2SendNothingToSend);
  EXPECT_EQ(sentWithId(dm::kIdentificationInformationUpdate).size(), 1u);
}

// Each case claims far more entries than the Parcel holds. Reading must stop at the end of the
// data, and the link must still come up and answer.
TEST_F(Identification, OversizedCountsAreBoundedByTheParcel) {
  // The setters have no captures, so they convert to plain function pointers. The large counts
  // also probe size arithmetic: 1 << 30 entries of 4 bytes make 2^32 bytes, which is 0 in 32 bits.
  struct Case {
    const char* name;
    void (*set)(IdentityConfig&);
  } cases[] = {
      {"usb", [](IdentityConfig& c) { c.usbCountOverride = 1 << 30; }},
      {"languages", [](IdentityConfig& c) { c.languageCountOverride = 0x7FFFFFFF; }},
      {"protocols", [](IdentityConfig& c) { c.protocolCountOverride = 1 << 29; }},
      {"bt", [](IdentityConfig& c) { c.bt = 1; c.btCountOverride = 1 << 30; }},
      {"mac", [](IdentityConfig& c) {
         c.bt = 1;
         c.bts = {{"BT", 0, {}, 0}};
         c.fields = 18;  // so the MAC count below is the Parcel's last word
       }},
      {"unused", [](IdentityConfig& c) { c.unusedCountOverride = 0x7FFFFFFF; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityConfig cfg;
    c.set(cfg);
    android::Parcel p;
    cfg.write(p);
    // The writer stopped after 18 fields, so the Bluetooth part is written by hand in the order
    // the reader expects. The name goes through std::string because comparing two char pointers
    // would compare addresses.
    if (std::string(c.name) == "mac") {
      p.writeInt32(1);           // bt in use
      p.writeInt32(1);           // one component
      p.writeString16(android::String16("BT"));
      p.writeInt32(0);
      p.writeInt32(0x7FFFFFFF);  // MAC byte count
    }
    link_ = std::make_unique<iap2test::Link>(host_, &p);
    ASSERT_NE(control(), nullptr);
    // A string in a Parcel takes at least the 4 bytes of its length, so a quarter of the data size
    // is an upper limit for any believable language count.
    EXPECT_LE(iAP2ControlInfo_GetSupportedLanguageCnt(control()), int32_t(p.dataSize() / 4));
    // Building the reply walks the lists that were just read, so a count that stayed too large
    // would show here even if reading had gone well.
    deliverMsg(dm::kStartIdentification);
    link_.reset();
  }
}

// ---- the exchange ----

TEST_F(Identification, MessageListsFollowTheFeatureSwitches) {
  // Power switches off 0xAE03 alone. The messages 0xAE00, 0xAE01 and 0xAE02 are expected in both
  // rounds.
  struct Case {
    int32_t power;
    bool ae03;
  } cases[] = {{1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    IdentityConfig cfg;
    cfg.power = c.power;
    up(cfg);
    deliverMsg(dm::kStartIdentification);
    ControlMessage info = information();
    auto out = info.find(6)->asIds();
    auto in = info.find(7)->asIds();
    EXPECT_TRUE(has(out, 0xAE00));
    EXPECT_TRUE(has(out, 0xAE02));
    EXPECT_EQ(has(out, 0xAE03), c.ae03);
    EXPECT_TRUE(has(in, 0xAE01));
    // Masking the low byte tests a whole family at once: 0x4C03 & 0xFF00 is 0x4C00, so any id from
    // 0x4C00 to 0x4CFF fails the check.
    for (uint16_t id : out) EXPECT_NE(id & 0xFF00, 0x4C00) << std::hex << id;  // media library off
    for (uint16_t id : in) EXPECT_NE(id & 0xFF00, 0x4C00) << std::hex << id;
    for (uint16_t id : out) EXPECT_NE(id & 0xFF00, 0x6800) << std::hex << id;  // HID off
    EXPECT_TRUE(has(in, 0xA100));
    EXPECT_TRUE(has(out, 0xFFFB));
    EXPECT_TRUE(has(in, 0x4E0C));
    link_.reset();
  }
}

TEST_F(Identification, RejectedParameterAndMessagesAreLeftOutNextTime) {
  up();
  deliverMsg(dm::kStartIdentification);
  ASSERT_NE(information().find(11), nullptr);
  // The two params reject different things. Param 11 without data refuses that whole parameter,
  // while param 6 with an id list refuses just the listed message, so the next list keeps its
  // other ids.
  deliverMsg(dm::kIdentificationRejected, {Param::none(11), Param::ids(6, {0xAE03})});
  auto infos = sentWithId(dm::kIdentificationInformation);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].find(11), nullptr);
  EXPECT_FALSE(has(infos[1].find(6)->asIds(), 0xAE03));
  EXPECT_EQ(iap2test::countLogs(iap2test::Recorder::get().debugLogs(),
                                "Cmd [0xae03] is rejected by iOS"), 1u);

  // The rejected message is refused before its builder runs.
  static int builderCalls = 0;
  // The counter is static because a lambda used as a plain function pointer cannot capture a
  // local. It is set again here since a static keeps its value when the test is repeated in one
  // process.
  builderCalls = 0;
  auto builder = [](iAP2Link_st*, uint8_t, uint8_t*, uint32_t, uint16_t) -> iAP2SessionPacket* {
    ++builderCalls;
    return nullptr;
  };
  EXPECT_EQ(iAP2ControlSessionSendCmd(host_.link(), 0, 0xAE03, builder), 0);
  EXPECT_EQ(builderCalls, 0);
  EXPECT_EQ(iap2test::countLogs(iap2test::Recorder::get().errorLogs(), "not supported cmd 0xae03"), 1u);
  // The public call for this message meets the same refusal and reports 0, so the rejection also
  // holds for hosts that never name a message id.
  EXPECT_EQ(iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 1000), 0);
}

TEST_F(Identification, ThreeRejectionsGiveTwoResendsThenFailure) {
  up();
  deliverMsg(dm::kStartIdentification);
  // The first two rejections each cause a resend and the third ends the attempt, which makes 1 + 2
  // messages and a single failure event.
  for (int i = 0; i < 3; ++i) deliverMsg(dm::kIdentificationRejected, {Param::none(20)});
  auto infos = sentWithId(dm::kIdentificationInformation);
  ASSERT_EQ(infos.size(), 3u);  // the answer to the start and two resends
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationFailed).size(), 1u);
  EXPECT_EQ(control()->idenFailed, 1);
  // Component ids are never reused: every resend numbers its components anew.
  uint16_t last = 0;
  // Starting from 0 also requires the first id to be non-zero. Member 0 of component 22 is its
  // component id, and it must grow strictly from one message to the next.
  for (auto& info : infos) {
    uint16_t id = info.find(22)->members()[0].asU16();
    EXPECT_GT(id, last);
    last = id;
  }
  // A failed identification takes no update.
  android::Parcel update;
  iap2test::writeIdentityUpdate(update, {"X", "M", "Ma", "S", "F", "H"}, 0);
  EXPECT_EQ(iAP2SessCtrlIndentificationUpdate(handle(), &update), kiAP2SendRefused);
  EXPECT_TRUE(sentWithId(dm::kIdentificationInformationUpdate).empty());
  // A refused update must not stay pending, or a later acceptance would send it, as the next test
  // shows for an update that was held.
  EXPECT_EQ(control()->idenUpdatePending, 0u);
}

TEST_F(Identification, UpdateBeforeAcceptanceIsTheReplyToAcceptance) {
  up();
  deliverMsg(dm::kStartIdentification);
  android::Parcel update;
  iap2test::writeIdentityUpdate(update, {"Later", "M", "Ma", "S", "F", "H"}, 0);
  // The return code covers a held update as well as an unchanged one. Here the new name is kept
  // and goes out once the device accepts.
  EXPECT_EQ(iAP2SessCtrlIndentificationUpdate(handle(), &update), kiAP2SendNothingToSend);
  EXPECT_TRUE(sentWithId(dm::kIdentificationInformationUpdate).empty());
  deliverMsg(dm::kIdentificationAccepted);
  auto updates = sentWithId(dm::kIdentificationInformationUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].find(0)->asText(), "Later");
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationAccepted).size(), 1u);
  EXPECT_EQ(sent().back().id, dm::kIdentificationInformationUpdate);
}

TEST_F(Identification, CancellationRaisesItsEventAndClearsAcceptance) {
  up();
  identify();
  deliverMsg(dm::kCancelIdentification);
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationCancelled).size(), 1u);
  EXPECT_EQ(control()->idenAccepted, 0);
  EXPECT_EQ(control()->idenInProgress, 0);
  // A new start begins again.
  deliverMsg(dm::kStartIdentification);
  // One message comes from identify() and the other from this start, so the cancellation must have
  // cleared the state that marks identification as done.
  EXPECT_EQ(sentWithId(dm::kIdentificationInformation).size(), 2u);
  EXPECT_EQ(control()->idenInProgress, 1);
}

TEST_F(Identification, TheDevicePeerCompletesIdentification) {
  up();
  iap2sim::ControlPeer peer([&](const std::vector<uint8_t>& m) { deliver(m); });
  peer.scriptRejections({{Param::none(11)}});
  size_t seen = 0;
  // Hands the peer whatever was sent since the last call. The loop works on a snapshot, so replies
  // caused during a pass wait for the next pass, and seen remembers where to go on.
  auto pump = [&] {
    for (auto d = host_.sent(); seen < d.size(); ++seen) ASSERT_TRUE(peer.onAccessoryMessage(d[seen].data));
  };
  peer.start();
  pump();
  // The first pass brings the rejection and with it a second information message. This pass
  // delivers that message, which the peer accepts because its script holds one rejection.
  pump();
  EXPECT_TRUE(peer.accepted());
  EXPECT_EQ(peer.receivedWithId(dm::kIdentificationInformation).size(), 2u);
  EXPECT_EQ(iap2test::noticesOf(kiAP2EventIdentificationAccepted).size(), 1u);
}

}  // namespace
