// HID components and the media playback remote between the host's entry
// points and the messages that reach the simulated device.
#include "control_fixture.h"
#include "control_internal.h"

namespace {

using iap2sim::Param;
using iap2test::IdentityConfig;
namespace dm = iap2sim::devmsg;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHidStart = 0x6800, kHidReport = 0x6802, kHidStop = 0x6803;
// Functions are passed as mask bits, not as indexes into the component table.
constexpr int32_t kRemote = 1 << 1;

class Hid : public iap2test::ControlFixture {
 protected:
  // vendor, product, country, function mask, key mask
  void upWithRemote(int32_t keyMask, int32_t functions = kRemote, int32_t country = 0) {
    // One test calls this several times, so components from the previous link must not remain.
    components_.clear();
    IdentityConfig cfg;
    cfg.hid = 1;
    int32_t v[5] = {0x1234, 0x5678, country, functions, keyMask};
    for (int i = 0; i < 5; ++i) cfg.hidValues[i] = v[i];
    up(cfg);
    identify();
    auto info = sentWithId(dm::kIdentificationInformation);
    ASSERT_FALSE(info.empty());
    // Each parameter 18 of the latest identification message is one declared HID component.
    for (const Param* p : info.back().all(18)) components_.push_back(*p);
  }
  // The entry points share one signature, so one helper serves them all. Start and stop are handed
  // the pressed-key word too, left at 0.
  int8_t request(int8_t (*entry)(iAP2LinkRunLoop_st*, android::Parcel*), int32_t function,
                 int32_t pressed = 0) {
    android::Parcel p;
    p.writeInt32(function);
    p.writeInt32(pressed);
    return entry(handle(), &p);
  }
  std::vector<Param> components_;
};

TEST_F(Hid, RemoteDescriptorsFollowTheKeyMask) {
  // A report has one bit per enabled key, rounded up to whole bytes: 0x0402 enables two keys,
  // 0x01FE eight and 0x8000 one, so each needs one byte. 0x0001 enables none, which leaves both
  // descriptor and report empty.
  struct Case {
    int32_t keyMask;
    Bytes descriptor;
    size_t reportBytes;
  } cases[] = {
      {0x0402,
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x09,
        0xB0, 0x09, 0xCD, 0x81, 0x02, 0x75, 0x06, 0x95, 0x01, 0x81, 0x03, 0xC0},
       1},
      {0x01FE,
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
        0x09, 0xB0, 0x09, 0xB1, 0x09, 0xB5, 0x09, 0xB6, 0x09, 0xB9, 0x09, 0xBC, 0x09, 0xBE, 0x09,
        0xCA, 0x81, 0x02, 0xC0},
       1},
      {0x8000,
       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x0A,
        0x5B, 0x02, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01, 0x81, 0x03, 0xC0},
       1},
      {0x0001, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyMask);
    iap2test::Recorder::get().reset();
    // The checks below expect exactly one start and one report, so messages of the previous pass
    // must be gone.
    host_.clearSent();
    upWithRemote(c.keyMask);
    ASSERT_EQ(components_.size(), 1u);
    auto members = components_[0].members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].asText(), "MediaPlaybackRemote");
    EXPECT_EQ(members[2].data, Bytes{1});

    ASSERT_EQ(request(iAP2SessCtrlHidStart, kRemote), 1);
    auto start = sentWithId(kHidStart);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].find(0)->data, members[0].data);  // the identified component
    EXPECT_EQ(start[0].find(1)->data, (Bytes{0x12, 0x34}));
    EXPECT_EQ(start[0].find(2)->data, (Bytes{0x56, 0x78}));
    EXPECT_EQ(start[0].find(3), nullptr);  // no country code configured
    // The descriptor parameter has to be there even when no key is enabled; it is then present
    // with no data.
    ASSERT_NE(start[0].find(4), nullptr);
    EXPECT_EQ(start[0].find(4)->data, c.descriptor);

    ASSERT_EQ(request(iAP2SessCtrlHidAccessoryReport, kRemote, 0), 1);
    auto report = sentWithId(kHidReport);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].find(1)->data, Bytes(c.reportBytes, 0));  // key-up report
    // Ends this link so that the next pass brings up a new one with its own key mask.
    link_.reset();
  }
}

TEST_F(Hid, ReportsSetTheBitsOfPressedEnabledKeys) {
  upWithRemote(0x0402, kRemote, 44);
  auto reportFor = [&](int32_t pressed) {
    // Comparing the count before and after makes sure that the last report is the one this request
    // produced.
    size_t before = sentWithId(kHidReport).size();
    EXPECT_EQ(request(iAP2SessCtrlHidAccessoryReport, kRemote, pressed), 1);
    auto all = sentWithId(kHidReport);
    EXPECT_EQ(all.size(), before + 1);
    return all.back().find(1)->data;
  };
  // Report bits follow the order of the enabled keys, not their mask positions. With 0x0402
  // enabled, mask bit 1 becomes report bit 0 and mask bit 10 becomes report bit 1, so 0x0400
  // yields 0x02 and both keys yield 0x03.
  EXPECT_EQ(reportFor(0x0400), Bytes{0x02});
  EXPECT_EQ(reportFor(0x0402), Bytes{0x03});
  EXPECT_EQ(reportFor(0x0004 | 0x0001), Bytes{0x00});  // Pause is not enabled; Release is nothing
  EXPECT_EQ(reportFor(int32_t(0x80000002)), Bytes{0x01});  // beyond the table: left out
  ASSERT_EQ(request(iAP2SessCtrlHidStart, kRemote), 1);
  EXPECT_EQ(sentWithId(kHidStart).back().find(3)->data, Bytes{44});
}

TEST_F(Hid, RequestsForAnUnselectedFunctionSendNothing) {
  upWithRemote(0x0402);
  size_t before = host_.sent().size();
  request(iAP2SessCtrlHidAccessoryReport, 1 << 4, 0x0400);  // no message in the size pass
  request(iAP2SessCtrlHidStart, 1 << 4);
  request(iAP2SessCtrlHidStop, 1 << 4);  // fails in the write pass
  EXPECT_EQ(host_.sent().size(), before);
  // The logged 16 is 1 << 4, the function mask as requested.
  EXPECT_GE(iap2test::countLogs(iap2test::Recorder::get().errorLogs(), "can not find ( wantedType 16)"), 1u);
  ASSERT_EQ(request(iAP2SessCtrlHidStop, kRemote), 1);
  auto stop = sentWithId(kHidStop);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].params.size(), 1u);
}

// The table's helpers: a selection made or taken back decides whether a
// request finds its component; with no function asked, the request type is
// the first selected table index.
TEST_F(Hid, SelectionHelpersDecideWhatARequestFinds) {
  upWithRemote(0x0402, kRemote | 1 << 8);  // the playback remote and the headphone
  size_t before = sentWithId(kHidStart).size();
  // Index 1 is the playback remote. It was declared during identification, yet without its
  // selection the start request finds nothing to send.
  iAP2ControlHidSetUsed(control(), 1, 0);
  request(iAP2SessCtrlHidStart, kRemote);
  EXPECT_EQ(sentWithId(kHidStart).size(), before);
  iAP2ControlHidSetUsed(control(), 1, 1);
  // A country code of 0 normally leaves parameter 3 out. Marking the parameter as used sends it
  // anyway, as a single zero byte.
  iAP2ControlHidSetStartParamUsed(control(), 3, 1);
  ASSERT_EQ(request(iAP2SessCtrlHidStart, kRemote), 1);
  ASSERT_EQ(sentWithId(kHidStart).size(), before + 1);
  ASSERT_NE(sentWithId(kHidStart).back().find(3), nullptr);  // country code 0, sent as asked
  EXPECT_EQ(sentWithId(kHidStart).back().find(3)->data, Bytes{0});
  iAP2ControlHidSetStartParamUsed(control(), 3, 0);

  control()->hidReqFunc = 0;
  EXPECT_EQ(iAP2ControlHidGetReqType(control()), 1);
  EXPECT_STREQ(iAP2ControlHitGetComponentName(1), "MediaPlaybackRemote");
  iAP2ControlHidSetUsed(control(), 1, 0);
  // With the remote deselected, the headphone is the first selected entry. Its mask bit is 8 but
  // its table index is 7, so the two numberings must not be mixed, even though both are 1 for the
  // remote.
  EXPECT_EQ(iAP2ControlHidGetReqType(control()), 7);
  EXPECT_STREQ(iAP2ControlHitGetComponentName(7), "Headphone");
  // An index past the named entries gives an empty string, not a null pointer.
  EXPECT_STREQ(iAP2ControlHitGetComponentName(8), "");
  control()->hidReqFunc = kRemote;
  // Once a function is asked for, only that one counts: the remote is deselected, so the result is
  // -1 although the headphone is still selected.
  EXPECT_EQ(iAP2ControlHidGetReqType(control()), -1);
}

TEST_F(Hid, NoSelectedFunctionDeclaresNoComponent) {
  // HID is switched on in the identity, but the function mask is 0, so identification lists no
  // component and a later start has nothing to refer to.
  upWithRemote(0x0402, 0);
  EXPECT_TRUE(components_.empty());
  size_t before = host_.sent().size();
  request(iAP2SessCtrlHidStart, kRemote);
  EXPECT_EQ(host_.sent().size(), before);
}

}  // namespace
