// Bluetooth connection and app launch between the host's entry points, the
// simulated device's messages and the host's events.
#include "control_fixture.h"

namespace {

using iap2sim::Param;
using iap2test::IdentityConfig;
using iap2test::noticesOf;
namespace dm = iap2sim::devmsg;

constexpr uint16_t kBtCompInfo = 0x4E01, kBtStart = 0x4E03, kBtUpdate = 0x4E04, kBtStop = 0x4E05,
                   kAppLaunch = 0xEA02;

// Each test opens the link itself, through upWithTwo() or up() plus identify(), because what the
// entry points send depends on the components configured at that point.
class BtAndAppLaunch : public iap2test::ControlFixture {
 protected:
  // The ASSERT lines leave only this helper, not the calling test. ids_ follows the order of
  // cfg.bts, so ids_[0] belongs to hu-bt-a and ids_[1] to hu-bt-b.
  void upWithTwo() {
    IdentityConfig cfg;
    cfg.bt = 1;
    cfg.bts = {{"hu-bt-a", 0, {1, 2, 3, 4, 5, 6}, 0}, {"hu-bt-b", 0, {6, 5, 4, 3, 2, 1}, 0}};
    up(cfg);
    identify();
    // The identifiers the components were given in identification.
    auto info = sentWithId(dm::kIdentificationInformation);
    ASSERT_FALSE(info.empty());
    for (const Param* p : info.back().all(17)) ids_.push_back(p->members().at(0).asU16());
    ASSERT_EQ(ids_.size(), 2u);
  }
  // The parcel is read by position: name first, then the flag. A result of 1 means a message went
  // out, 0 that the name was refused.
  int8_t status(const std::string& name, int32_t enabled) {
    android::Parcel p;
    p.writeString16(android::String16(name.c_str()));
    p.writeInt32(enabled);
    return iAP2SessCtrlSendBtCompInfoUpdate(handle(), &p);
  }
  static std::vector<uint8_t> be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
  std::vector<uint16_t> ids_;
};

TEST_F(BtAndAppLaunch, ComponentStatusAndStartCarryEveryComponent) {
  upWithTwo();
  ASSERT_EQ(status("hu-bt-a", 1), 1);
  auto m = sentWithId(kBtCompInfo);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].params.size(), 1u);  // one group holding both components
  auto members = m[0].params[0].members();
  // Two components with two members each, identifier then status. Only hu-bt-a was switched on, so
  // hu-bt-b still appears, with status 0: one changed component resends the whole list.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].id, 0);
  EXPECT_EQ(members[0].data, be16(ids_[0]));
  EXPECT_EQ(members[1].id, 1);
  EXPECT_EQ(members[1].data, std::vector<uint8_t>{1});
  EXPECT_EQ(members[2].data, be16(ids_[1]));
  EXPECT_EQ(members[3].data, std::vector<uint8_t>{0});

  ASSERT_EQ(iAP2SessCtrlStartBtConnectUpdate(handle()), 1);
  auto start = sentWithId(kBtStart);
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(start[0].params.size(), 1u);
  // Both identifiers sit back to back in a single parameter, 2 + 2 = 4 bytes, not in one parameter
  // per component.
  std::vector<uint8_t> want = be16(ids_[0]);
  auto second = be16(ids_[1]);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(start[0].params[0].data, want);
  ASSERT_EQ(iAP2SessCtrlStopBtConnectUpdate(handle()), 1);
  auto stop = sentWithId(kBtStop);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_TRUE(stop[0].params.empty());
}

TEST_F(BtAndAppLaunch, StatusUpdateNeedsAnExactName) {
  upWithTwo();
  // Identification has already sent messages, so the check compares against this count instead of
  // expecting zero.
  size_t before = host_.sent().size();
  EXPECT_EQ(status("HU-BT-A", 1), 0);
  EXPECT_EQ(status("", 1), 0);
  EXPECT_EQ(iAP2SessCtrlSendBtCompInfoUpdate(handle(), nullptr), 0);
  EXPECT_EQ(host_.sent().size(), before);
}

TEST_F(BtAndAppLaunch, WithoutComponentsNothingIsSent) {
  up();
  identify();
  size_t before = host_.sent().size();
  EXPECT_EQ(iAP2SessCtrlSendBtCompInfo(handle()), 0);
  EXPECT_EQ(iAP2SessCtrlStartBtConnectUpdate(handle()), 0);
  EXPECT_EQ(host_.sent().size(), before);
}

TEST_F(BtAndAppLaunch, ConnectionUpdateListsConnectedProfiles) {
  upWithTwo();
  deliverMsg(kBtUpdate, {Param::u16(0, ids_[1]),
                         Param::group(1, {Param::none(1), Param::none(12)})});
  // This second message has an identifier of the wrong size and an empty group. It must still
  // raise an event, with no profiles left over from the first message.
  deliverMsg(kBtUpdate, {Param{0, {1, 2, 3}}, Param::group(1, {})});
  auto events = noticesOf(kiAP2EventBtConnectionUpdate);
  ASSERT_EQ(events.size(), 2u);
  // The whole event is compared word by word, so an extra, missing or reordered word fails. In the
  // first row the last six words are the two profiles, 1 and 12, each as id, type and 0.
  struct Want { std::vector<int32_t> words; } want[] = {
      {{2, 0, kiAP2ParamTypeUint16, 1, ids_[1], 1, kiAP2ParamTypeGroup, 1, 9,
        1, kiAP2ParamTypeNone, 0, 12, kiAP2ParamTypeNone, 0}},
      // A 3-byte identifier is ignored: the one held before is reported.
      {{2, 0, kiAP2ParamTypeUint16, 1, ids_[1], 1, kiAP2ParamTypeGroup, 1, 0}}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto p = events[i].reparcel();
    std::vector<int32_t> got;
    while (p->dataAvail() >= 4) got.push_back(p->readInt32());
    EXPECT_EQ(got, want[i].words);
  }
}

TEST_F(BtAndAppLaunch, AppLaunchSendsBundleIdAndAlert) {
  up();
  identify();
  android::Parcel p;
  p.writeString16(android::String16("com.example.app"));  // 15 characters
  p.writeInt32(1);
  ASSERT_EQ(iAP2SessCtrlAppLaunch(handle(), &p), 1);
  auto m = sentWithId(kAppLaunch);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].params.size(), 2u);
  // 15 characters plus the terminating zero, which is part of the parameter on the wire.
  EXPECT_EQ(m[0].find(0)->data.size(), 16u);
  EXPECT_EQ(m[0].find(0)->asText(), "com.example.app");
  EXPECT_EQ(m[0].find(1)->data, std::vector<uint8_t>{0x01});
}

}  // namespace
