// Telephony between the simulated device's call-state and communications
// updates, the host's events and the call-control messages it sends.
#include "control_fixture.h"
#include "iap2sim/phone.h"

extern "C" void iAP2TelephonyListUpdateParamInit(void);

namespace {

using iap2sim::Param;
using iap2test::IdentityConfig;
using iap2test::Notice;
using iap2test::Recorder;
namespace dm = iap2sim::devmsg;
namespace dfile = iap2sim::devfile;
using Bytes = std::vector<uint8_t>;

// Each test brings the link up with its own property masks, delivers simulated device messages or
// calls a host entry point, then checks the recorded events or the sent messages. The link must be
// up and identified before either is done.
class Telephony : public iap2test::ControlFixture {
 protected:
  // The default masks turn on every property bit they span: 0xFFF covers bits 0 to 11 and 0x3FFFF
  // covers bits 0 to 17. Tests of subscriptions pass sparser masks.
  void upTelephony(int32_t dtmf = 1, int32_t callStateProps = 0xFFF, int32_t commProps = 0x3FFFF) {
    IdentityConfig cfg;
    cfg.telephony = 1;
    cfg.callControl = 1;
    cfg.dtmf = dtmf;
    cfg.callStateProps = callStateProps;
    cfg.commUpdateProps = commProps;
    link_.reset();  // one link at a time on this host
    up(cfg);
    identify();
    // Drops what identification sent, so tests can count messages from zero.
    host_.clearSent();
  }
  void deliverFile(const Bytes& bytes) {
    // The dispatcher is given a writable pointer, so it works on a copy and the caller's datagram
    // stays as it was.
    Bytes copy = bytes;
    iAP2SessCtrlDispatchMsg(host_.link(), copy.data(), uint32_t(copy.size()), 2);
  }
  std::vector<Notice> events(int event) { return iap2test::noticesOf(event); }
  void TearDown() override {
    // The subscription switches are process-wide: back to their defaults.
    for (int i = 0; i < 32; ++i) {
      // The two switch tables have opposite defaults: call-state items are on, communications
      // updates are off.
      iAP2ControlInfo_SetSupportTelephonyvCardItem(i, 1);
      iAP2ControlInfo_SetSupportTelephonyUpdates(i, 0);
    }
    iAP2TelephonyListUpdateParamInit();
    ControlFixture::TearDown();
  }
};

// Collects parameter ids in the order sent and also checks that each carries no data, because a
// subscription asks for a property just by naming its id.
std::vector<uint16_t> ids(const iap2sim::ControlMessage& m) {
  std::vector<uint16_t> out;
  for (auto& p : m.params) {
    EXPECT_TRUE(p.data.empty());
    out.push_back(p.id);
  }
  return out;
}

// Without DTMF, status 1 becomes 4 and 2 becomes 5, while 0, 3 and 6 stay; direction 0 becomes 1,
// 1 becomes 2, 2 becomes 0 and 3 stays. With DTMF both pass through unchanged, so {1, 2, 2} gives
// 2 and 2.
TEST_F(Telephony, StatusAndDirectionRenumberedUnlessDtmfIsUsed) {
  struct Case {
    int32_t dtmf;
    uint8_t status, direction;
    int32_t wantStatus, wantDirection;
  } cases[] = {
      {0, 1, 0, 4, 1}, {0, 2, 1, 5, 2}, {0, 3, 2, 3, 0}, {0, 0, 3, 0, 3}, {0, 6, 2, 6, 0},
      {1, 1, 0, 1, 0}, {1, 2, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dtmf << " " << int(c.status) << " " << int(c.direction));
    // Clears the notices of the previous case; otherwise the count of two events below would grow
    // with each round.
    Recorder::get().reset();
    upTelephony(c.dtmf);
    deliver(dm::callState({Param::text(0, "+491701234"), Param::u8(2, 0)}));
    deliver(dm::callState({Param::u8(2, c.status), Param::u8(3, c.direction)}));
    auto ev = events(kiAP2EventCallState);
    ASSERT_EQ(ev.size(), 2u);
    auto items = iap2test::readEvent(ev[1]);
    // Only what this update carried; the earlier number stays stored.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 2);
    EXPECT_EQ(items[0].value, c.wantStatus);
    EXPECT_EQ(items[1].id, 3);
    EXPECT_EQ(items[1].value, c.wantDirection);
    EXPECT_STREQ(control()->telPhoneNumber, "+491701234");
  }
}

TEST_F(Telephony, CallStateStringsAndCommunicationsUpdate) {
  upTelephony();
  std::string name(1500, 'n');
  deliver(dm::callState({Param::text(1, name), Param::text(4, "UUID-1"), Param::u8(9, 1), Param::u8(11, 2)}));
  auto items = iap2test::readEvent(events(kiAP2EventCallState).at(0));
  ASSERT_EQ(items.size(), 4u);
  // The 1500-character name is cut to its first 1023 characters, and the update is still delivered
  // with its other items intact.
  EXPECT_EQ(items[0].text, name.substr(0, 1023));
  EXPECT_EQ(items[1].text, "UUID-1");
  EXPECT_EQ(items[2].value, 1);
  EXPECT_EQ(items[3].value, 2);

  deliver(dm::communications({Param::u8(0, 4), Param::text(4, "Operator"), Param::u8(9, 1),
                              Param::u8(11, 3)}));
  items = iap2test::readEvent(events(kiAP2EventCommunicationsUpdate).at(0));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].value, 4);
  EXPECT_EQ(items[1].text, "Operator");
  EXPECT_EQ(items[2].id, 9);
  EXPECT_EQ(items[2].value, 1);
  EXPECT_EQ(items[3].type, kiAP2ParamTypeUint8);
  EXPECT_EQ(items[3].value, 3);
}

TEST_F(Telephony, SubscriptionsFollowThePropertyMasks) {
  // 0x1003 sets bits 0, 1 and 12; 0x20205 sets bits 0, 2, 9 and 17. The ids expected below are
  // these bit positions.
  upTelephony(1, 0x1003, 0x20205);
  ASSERT_EQ(iAP2SessCtrlTelephonyStartCallState(handle()), 1);
  ASSERT_EQ(iAP2SessCtrlTelephonyStartUpdates(handle()), 1);
  ASSERT_EQ(iAP2SessCtrlTelephonyStopCallState(handle()), 1);
  ASSERT_EQ(iAP2SessCtrlTelephonyStopUpdates(handle()), 1);
  // The local variable hides the fixture's method of the same name, even inside its own
  // initializer, so this-> is required.
  auto sent = this->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].id, 0x4154);
  EXPECT_EQ(ids(sent[0]), (std::vector<uint16_t>{0, 1}));  // bit 12 has no entry
  EXPECT_EQ(sent[1].id, 0x4157);
  EXPECT_EQ(ids(sent[1]), (std::vector<uint16_t>{0, 2, 9, 17}));
  EXPECT_EQ(sent[2].id, 0x4156);
  EXPECT_TRUE(sent[2].params.empty());
  EXPECT_EQ(sent[3].id, 0x4159);

  // The host's item switches change what the next subscription asks for.
  iAP2ControlInfo_SetSupportTelephonyvCardItem(5, 7);
  // Item 40 lies outside the list and must change nothing. Item 5 was switched on with 7, so a
  // value other than 1 counts as on too, and the next subscription names 0, 1 and 5.
  iAP2ControlInfo_SetSupportTelephonyvCardItem(40, 1);
  host_.clearSent();
  ASSERT_EQ(iAP2SessCtrlTelephonyStartCallState(handle()), 1);
  EXPECT_EQ(ids(sentWithId(0x4154).at(0)), (std::vector<uint16_t>{0, 1, 5}));
}

// The call state first announces a transfer identifier in parameter 5, then the file arrives under
// that same identifier. The finished card comes out as one event that carries both the bytes and
// the identifier, even when the card is empty.
TEST_F(Telephony, VCardTransferGivesEvent32) {
  struct Case {
    uint8_t buffer;
    std::string card;
  } cases[] = {{0x84, ""}, {0x85, "BEGIN:VCARD\nFN:Ann\nEND:VCARD\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card.size());
    Recorder::get().reset();
    upTelephony();
    deliver(dm::callState({Param::u8(5, c.buffer)}));
    auto state = iap2test::readEvent(events(kiAP2EventCallState).at(0));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].value, c.buffer);
    for (auto& d : dfile::file(c.buffer, Bytes(c.card.begin(), c.card.end()), 10)) deliverFile(d);
    auto ev = events(kiAP2EventCallVCard);
    ASSERT_EQ(ev.size(), 1u);
    auto p = ev[0].reparcel();
    // The event is read by hand, since its blob is a byte length followed by raw bytes: item count
    // 2, then id 6, type, length and data, then id 5, type, count 1 and value.
    EXPECT_EQ(p->readInt32(), 2);
    EXPECT_EQ(p->readInt32(), 6);
    EXPECT_EQ(p->readInt32(), kiAP2ParamTypeBlob);
    ASSERT_EQ(p->readInt32(), int32_t(c.card.size()));
    // An empty card has length 0 and no bytes after it, so the next value in the parcel is already
    // id 5.
    if (!c.card.empty()) {
      std::string got(c.card.size(), 0);
      ASSERT_EQ(p->read(got.data(), got.size()), android::OK);
      EXPECT_EQ(got, c.card);
    }
    EXPECT_EQ(p->readInt32(), 5);
    EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint8);
    EXPECT_EQ(p->readInt32(), 1);
    EXPECT_EQ(p->readInt32(), c.buffer);
    EXPECT_EQ(p->dataAvail(), 0u);
  }
}

// Writes a Parcel for a call-control entry point.
struct Arg {
  // Chooses which of the other two fields is written: s as a UTF-16 string, or value as a 32-bit
  // integer.
  bool text;
  int32_t value;
  std::string s;
};
Arg num(int32_t v) { return {false, v, {}}; }
Arg str(std::string s) { return {true, 0, std::move(s)}; }

TEST_F(Telephony, CallControlMessages) {
  using Entry = int8_t (*)(iAP2LinkRunLoop_st*, android::Parcel*);
  struct Case {
    const char* name;
    Entry entry;
    std::vector<Arg> args;
    uint16_t msg;
    // The position in this list is the expected parameter id, which can differ from the parcel
    // order. For dial the parcel holds 1, 2, "+4930" and "", but the number is sent as parameter 1
    // and the 2 as parameter 2. Strings end in a zero byte, so an empty one is sent as {0}.
    // Integers shrink to their low byte: 0x102 in the end case is sent as 2.
    std::vector<Bytes> params;  // data of params 0, 1, ...
  } cases[] = {
      {"dial", iAP2SessCtrlCommunicationInitialCall, {num(1), num(2), str("+4930"), str("")},
       0x415A, {{1}, {'+', '4', '9', '3', '0', 0}, {2}, {0}}},
      {"accept", iAP2SessCtrlCommunicationAcceptCall, {num(1), str("C1")}, 0x415B,
       {{1}, {'C', '1', 0}}},
      {"end", iAP2SessCtrlCommunicationEndCall, {num(0x102), str("C2")}, 0x415C,
       {{2}, {'C', '2', 0}}},
      {"hold", iAP2SessCtrlCommunicationHoldStatusUpdate, {num(1), str("")}, 0x415F, {{1}, {0}}},
      {"mute", iAP2SessCtrlCommunicationMuteStatusUpdate, {num(1)}, 0x4160, {{1}}},
      {"dtmf", iAP2SessCtrlCommunicationSendDTMF, {num(11), str("C3")}, 0x4161,
       {{11}, {'C', '3', 0}}},
  };
  upTelephony();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clearSent();
    android::Parcel p;
    for (const Arg& a : c.args) {
      if (a.text)
        p.writeString16(android::String16(a.s.c_str()));
      else
        p.writeInt32(a.value);
    }
    ASSERT_EQ(c.entry(handle(), &p), 1);
    auto sent = this->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, c.msg);
    ASSERT_EQ(sent[0].params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(sent[0].params[i].id, i);
      EXPECT_EQ(sent[0].params[i].data, c.params[i]);
    }
    // A null parcel is refused with 0, and the count of sent messages stays at one.
    EXPECT_EQ(c.entry(handle(), nullptr), 0);
    EXPECT_EQ(this->sent().size(), 1u);
  }
  host_.clearSent();
  // Swap and merge take no parcel, so they do not fit the table above.
  EXPECT_EQ(iAP2SessCtrlCommunicationSwapCalls(handle()), 1);
  EXPECT_EQ(iAP2SessCtrlCommunicationMergeCalls(handle()), 1);
  auto sent = this->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 0x415D);
  EXPECT_EQ(sent[1].id, 0x415E);
}

TEST_F(Telephony, OverlongCallControlStringSendsNothing) {
  upTelephony();
  // The limit is 1024 bytes including the closing zero: 1023 characters just fit and are sent as
  // 1024 bytes, while 1024 characters are one too many. A string that is too long is not cut; the
  // whole call is refused and nothing is sent.
  for (size_t n : {1023u, 1024u, 1100u}) {
    SCOPED_TRACE(n);
    host_.clearSent();
    android::Parcel p;
    p.writeInt32(0);
    p.writeInt32(0);
    p.writeString16(android::String16(std::string(n, '5').c_str()));
    p.writeString16(android::String16(""));
    int8_t r = iAP2SessCtrlCommunicationInitialCall(handle(), &p);
    if (n <= 1023) {
      EXPECT_EQ(r, 1);
      ASSERT_EQ(sentWithId(0x415A).size(), 1u);
      EXPECT_EQ(sentWithId(0x415A)[0].find(1)->data.size(), n + 1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(sent().empty());
    }
  }
}

TEST_F(Telephony, ListUpdateSubscription) {
  IdentityConfig cfg;
  cfg.telephony = 1;
  cfg.listUpdates = 1;
  cfg.carplay = 1;  // list updates come with it
  // Sets bits 1, 2, 3, 4, 6 and 8. Parameter 2 is still missing from the message below, as the
  // recents mask leaves no valid property to ask for.
  cfg.listProps = (1 << 1) | (1 << 3) | (1 << 4) | (1 << 6) | (1 << 8) | (1 << 2);
  cfg.recentsProps = 1 << 7;  // the recents list has no property 7
  cfg.favouritesProps = 0x3;
  link_.reset();
  up(cfg);
  identify();
  host_.clearSent();
  android::Parcel p;
  // The parcel order is not the message order. The first value, 300, is sent as parameter 3 in
  // big-endian form, 0x01 0x2C; the second, 20, as parameter 8, 0x00 0x14; the third, 5, as
  // parameter 4, where any nonzero value would be expected as a plain 1.
  p.writeInt32(300);
  p.writeInt32(20);
  p.writeInt32(5);
  ASSERT_EQ(iAP2SessCtrlCommunicationStartUpdateList(handle(), &p), 1);
  EXPECT_EQ(iAP2SessCtrlCommunicationStartUpdateList(handle(), nullptr), 0);
  ASSERT_EQ(iAP2SessCtrlCommunicationStopUpdateList(handle()), 1);
  auto sent = this->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 0x4170);
  std::vector<uint16_t> got;
  for (auto& prm : sent[0].params) got.push_back(prm.id);
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 3, 4, 6, 8}));
  EXPECT_TRUE(sent[0].find(1)->data.empty());
  EXPECT_EQ(sent[0].find(3)->data, (Bytes{0x01, 0x2C}));
  EXPECT_EQ(sent[0].find(4)->data, Bytes{0x01});
  EXPECT_EQ(sent[0].find(8)->data, (Bytes{0x00, 0x14}));
  std::vector<uint16_t> favourites;
  // Parameter 6 is a group whose members name the wanted favourites properties; mask 0x3 gives
  // members 0 and 1.
  for (auto& m : sent[0].find(6)->members()) favourites.push_back(m.id);
  EXPECT_EQ(favourites, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(sent[1].id, 0x4172);
  EXPECT_TRUE(sent[1].params.empty());
}

TEST_F(Telephony, ListUpdateGivesEveryEntry) {
  IdentityConfig cfg;
  cfg.telephony = 1;
  cfg.listUpdates = 1;
  cfg.carplay = 1;  // list updates come with it
  link_.reset();
  up(cfg);
  identify();
  // Parameter 2 is placed ahead of the repeated parameter 1 groups on purpose of the check below:
  // the event lists ids in ascending order, whatever order they arrived in.
  std::vector<Param> ps = {Param::u8(0, 1), Param::u16(2, 3)};
  for (int i = 0; i < 3; ++i) {
    std::vector<Param> entry = {Param::u16(0, uint16_t(i)), Param::text(2, "Name" + std::to_string(i)),
                                Param::u32(8, 60u * uint32_t(i))};
    if (i == 1) entry.push_back(Param{7, Bytes{0, 0, 0, 9}});  // too short: stays 0
    if (i == 2) entry.push_back(Param::u64(7, 1700000000));
    ps.push_back(Param::group(1, entry));
  }
  deliver(dm::message(0x4171, ps));
  auto ev = events(kiAP2EventListUpdate);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  // The message holds five parameters but only three distinct ids, because the three groups with
  // id 1 are gathered into one item.
  ASSERT_EQ(p->readInt32(), 3);  // ids 0, 1, 2
  EXPECT_EQ(p->readInt32(), 0);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeBool);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeGroup);
  // For the gathered item this is the number of entries, where a single value has 1.
  ASSERT_EQ(p->readInt32(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Entry 0 has no property 7 and so holds three items. Entry 1 holds four although its property
    // 7 was too short: the item is kept with value 0.
    ASSERT_EQ(p->readInt32(), i == 0 ? 3 : 4);
    EXPECT_EQ(p->readInt32(), 0);
    p->readInt32();
    EXPECT_EQ(p->readInt32(), 1);
    EXPECT_EQ(p->readInt32(), i);
    EXPECT_EQ(p->readInt32(), 2);
    p->readInt32();
    EXPECT_EQ(p->readInt32(), 1);
    EXPECT_EQ(std::string(android::String8(p->readString16()).c_str()), "Name" + std::to_string(i));
    // Property 7 was added after 8 in the message but is read before it, since items inside an
    // entry are sorted by id as well.
    if (i > 0) {
      EXPECT_EQ(p->readInt32(), 7);
      EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint64);
      EXPECT_EQ(p->readInt32(), 1);
      EXPECT_EQ(p->readInt64(), i == 1 ? 0 : 1700000000);
    }
    EXPECT_EQ(p->readInt32(), 8);
    EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint32);
    EXPECT_EQ(p->readInt32(), 1);
    EXPECT_EQ(p->readInt32(), 60 * i);
  }
  EXPECT_EQ(p->readInt32(), 2);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint16);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 3);
  // Nothing may follow the last item; leftover data would mean that the counts above do not match
  // what was written.
  EXPECT_EQ(p->dataAvail(), 0u);
}

}  // namespace
