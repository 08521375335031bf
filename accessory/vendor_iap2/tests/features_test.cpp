// Power, vehicle status, location and device notifications between the
// device's messages, the host's entry points and the host's events.
#include "control_fixture.h"

namespace {

using iap2sim::ControlMessage;
using iap2sim::Param;
using iap2test::EventItem;
using iap2test::IdentityConfig;
using iap2test::noticesOf;
using iap2test::readEvent;
namespace dm = iap2sim::devmsg;

class Features : public iap2test::ControlFixture {};

// ---- power ----

TEST_F(Features, PowerSourceUpdateCarriesCurrentAndChargeFlag) {
  up();
  identify();
  // The entry points return 1 once a message has gone out; the tests further down set this against
  // a plain 0 and the named kiAP2Send results for calls that send nothing.
  EXPECT_EQ(iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 2100), 1);
  auto m = sentWithId(dm::kPowerSourceUpdate);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].params.size(), 2u);
  // 2100 is 0x0834, and 16-bit values travel high byte first, giving 0x08 then 0x34. The charge
  // flag takes a single byte.
  EXPECT_EQ(m[0].find(0)->data, (std::vector<uint8_t>{0x08, 0x34}));
  EXPECT_EQ(m[0].find(1)->data, std::vector<uint8_t>{0x01});
  EXPECT_EQ(iAP2SessCtrlStartPowerUpdates(handle()), 1);
  auto start = sentWithId(dm::kPowerStartUpdates);
  ASSERT_EQ(start.size(), 1u);
  // Collects the ids in the order they appear, so a missing, extra or reordered parameter fails
  // the comparison.
  std::vector<uint16_t> ids;
  for (auto& p : start[0].params) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 4, 5, 6}));
}

TEST_F(Features, PowerNotSupportedSendsNothing) {
  IdentityConfig cfg;
  cfg.power = 0;
  up(cfg);
  identify();
  // Counted after identify(), because identification sends messages of its own that would
  // otherwise look like a power message.
  size_t before = host_.sent().size();
  EXPECT_EQ(iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 2100), 0);
  // Asks the lower-level function directly as well. It refuses with a null pointer, so the check
  // does not rest on the entry point alone.
  EXPECT_EQ(iAP2ControlPowerSourceUpdate(host_.link(), 1, nullptr, 0, 0xAE03), nullptr);
  EXPECT_EQ(host_.sent().size(), before);
}

TEST_F(Features, PowerUpdateReachesTheHostAndIgnoresWrongLengths) {
  up();
  identify();
  deliverMsg(dm::kPowerUpdate, {Param::u16(0, 2400), Param::u8(1, 1), Param::u8(2, 2),
                                Param::u8(4, 1), Param::u8(5, 3), Param::u16(6, 77)});
  // Ids arrive as 6, 0, 5. Id 6 has one byte and id 0 has three where two are needed, so only 5
  // changes, from 3 to 1. All three are still listed in the event, with 6 and 0 showing what the
  // first message left behind.
  deliverMsg(dm::kPowerUpdate, {Param::u8(6, 5), Param{0, {1, 2, 3}}, Param::u8(5, 1)});
  auto events = noticesOf(kiAP2EventPowerUpdate);
  ASSERT_EQ(events.size(), 2u);
  auto first = readEvent(events[0]);
  ASSERT_EQ(first.size(), 6u);
  // Items 1, 2, 4 and 5 all arrive as one byte, yet 1 and 4 are reported as Bool and 2 and 5 as
  // Enum. The type therefore depends on the id, not on the length received.
  struct { int32_t id, type; int64_t value; } want[] = {
      {0, kiAP2ParamTypeUint16, 2400}, {1, kiAP2ParamTypeBool, 1}, {2, kiAP2ParamTypeEnum, 2},
      {4, kiAP2ParamTypeBool, 1},      {5, kiAP2ParamTypeEnum, 3}, {6, kiAP2ParamTypeUint16, 77}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(first[i].id, want[i].id);
    EXPECT_EQ(first[i].type, want[i].type);
    EXPECT_EQ(first[i].present, 1);
    EXPECT_EQ(first[i].value, want[i].value) << want[i].id;
  }
  auto second = readEvent(events[1]);
  ASSERT_EQ(second.size(), 3u);  // 0, 5, 6 in table order
  EXPECT_EQ(second[0].id, 0);
  EXPECT_EQ(second[0].value, 2400);  // 3 bytes: ignored
  EXPECT_EQ(second[1].value, 1);
  EXPECT_EQ(second[2].id, 6);
  EXPECT_EQ(second[2].value, 77);  // 1 byte: ignored
}

// ---- vehicle status ----

android::Parcel* vehicleParcel(android::Parcel& p, std::vector<std::pair<int32_t, int32_t>> items) {
  // Writes the layout the entry point reads: a count, then one id word and one value word per
  // item. The Parcel passed in is returned so that the call can stand inside an argument list; it
  // stays owned by the caller.
  p.writeInt32(int32_t(items.size()));
  for (auto& [id, v] : items) {
    p.writeInt32(id);
    p.writeInt32(v);
  }
  return &p;
}

TEST_F(Features, VehicleSubscriptionIsAnsweredWithTheSubscribedItems) {
  up();
  identify();
  deliver(dm::startVehicleStatus({3, 6}));
  auto events = noticesOf(kiAP2EventVehicleStatusStart);
  ASSERT_EQ(events.size(), 1u);
  auto items = readEvent(events[0]);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, 3);
  // A subscription names items without giving values, so the event lists bare ids with no type and
  // nothing present.
  EXPECT_EQ(items[0].type, kiAP2ParamTypeNone);
  EXPECT_EQ(items[0].present, 0);
  EXPECT_EQ(items[1].id, 6);
  // The answer goes out on the subscription itself, before the host calls for any update, and
  // carries values already held by the control session.
  auto answers = sentWithId(dm::kVehicleStatusUpdate);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].params.size(), 2u);
  EXPECT_EQ(answers[0].find(3)->asU16(), 400);
  EXPECT_EQ(answers[0].find(6)->data, std::vector<uint8_t>{1});

  // Items not asked for are stored, not sent; the low 16 bits of a range go out.
  android::Parcel a, b;
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(handle(), vehicleParcel(a, {{4, -5}})),
            kiAP2SendNothingToSend);
  EXPECT_EQ(sentWithId(dm::kVehicleStatusUpdate).size(), 1u);
  EXPECT_EQ(control()->vehicleOutsideTemp, -5);
  // 70000 is 0x11170, so 0x1170 is left after the cut to 16 bits. Id 9 is not subscribed and adds
  // no parameter, but the call still returns 1 because 3 goes out.
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(handle(), vehicleParcel(b, {{3, 70000}, {9, 1}})), 1);
  answers = sentWithId(dm::kVehicleStatusUpdate);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[1].params.size(), 1u);
  EXPECT_EQ(answers[1].find(3)->data, (std::vector<uint8_t>{0x11, 0x70}));

  // No Parcel: no message built, and the caller learns nothing was sent.
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(handle(), nullptr), kiAP2SendRefused);
  EXPECT_EQ(sentWithId(dm::kVehicleStatusUpdate).size(), 2u);

  // A new subscription gets the stored outside temperature.
  deliver(dm::startVehicleStatus({4}));
  answers = sentWithId(dm::kVehicleStatusUpdate);
  ASSERT_EQ(answers.size(), 3u);
  // -5 is 0xFFFB in 16-bit two's complement, sent high byte first.
  EXPECT_EQ(answers[2].find(4)->data, (std::vector<uint8_t>{0xFF, 0xFB}));

  deliverMsg(dm::kStopVehicleStatus);
  EXPECT_EQ(noticesOf(kiAP2EventVehicleStatusStop).size(), 1u);
  // Id 4 was in the latest subscription, so the refusal below can only come from the stop message
  // having ended it.
  android::Parcel c;
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(handle(), vehicleParcel(c, {{4, 1}})),
            kiAP2SendNothingToSend);
  EXPECT_EQ(sentWithId(dm::kVehicleStatusUpdate).size(), 3u);
}

TEST_F(Features, VehicleCountBeyondTheParcelIsBounded) {
  up();
  identify();
  deliver(dm::startVehicleStatus({3}));
  android::Parcel p;
  // The count claims 0x7FFFFFFF items while a single pair follows. The call has to end with the
  // data, and still apply and send the one pair that is there.
  p.writeInt32(0x7FFFFFFF);
  p.writeInt32(3);
  p.writeInt32(5);
  EXPECT_EQ(iAP2SessCtrlUpdateVehicleStatus(handle(), &p), 1);
  EXPECT_EQ(control()->vehicleRange, 5);
}

TEST_F(Features, TwoLinksKeepTheirOwnVehicleSubscriptions) {
  up();
  identify();
  iap2test::Host host2;
  android::Parcel ident;
  IdentityConfig{}.write(ident);
  iap2test::Link link2(host2, &ident);
  // The fixture's helpers drive only its own link, so the second one is taken through
  // identification by hand: the start request first, then the acceptance.
  link2.deliver(dm::message(dm::kStartIdentification));
  link2.deliver(dm::message(dm::kIdentificationAccepted));

  deliver(dm::startVehicleStatus({3}));
  link2.deliver(dm::startVehicleStatus({4, 5}));
  android::Parcel a, b;
  // Both links are given the same three ids, so only their subscriptions can make the messages
  // differ. If that state were shared, the later request for 4 and 5 would show up in the first
  // link's message too.
  iAP2SessCtrlUpdateVehicleStatus(handle(), vehicleParcel(a, {{3, 10}, {4, 11}, {5, 12}}));
  iAP2SessCtrlUpdateVehicleStatus(link2.handle(), vehicleParcel(b, {{3, 20}, {4, 21}, {5, 22}}));

  // Looks at the last datagram only, so the vehicle update must be the latest thing sent on each
  // link.
  auto params = [](const std::vector<iap2test::Datagram>& sent) {
    std::vector<uint16_t> ids;
    ControlMessage m;
    EXPECT_TRUE(ControlMessage::decode(sent.back().data, &m));
    EXPECT_EQ(m.id, dm::kVehicleStatusUpdate);
    for (auto& p : m.params) ids.push_back(p.id);
    return ids;
  };
  EXPECT_EQ(params(host_.sent()), (std::vector<uint16_t>{3}));
  EXPECT_EQ(params(host2.sent()), (std::vector<uint16_t>{4, 5}));
}

// ---- location ----

TEST_F(Features, LocationStartGivesMaskAndEvent) {
  up();
  identify();
  deliver(dm::startLocation({1, 2}, {{0x8001, 1000}}));
  // Bit n stands for requested id n, so ids 1 and 2 give 2 + 4 = 6. The interval under 0x8001 is
  // kept apart and sets no bit.
  EXPECT_EQ(control()->locationMask, (1u << 1) | (1u << 2));
  auto events = noticesOf(kiAP2EventLocationStart);
  ASSERT_EQ(events.size(), 1u);
  auto items = readEvent(events[0]);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[0].type, kiAP2ParamTypeNone);
  EXPECT_EQ(items[0].present, 0);
  EXPECT_EQ(items[1].id, 2);
  EXPECT_EQ(items[2].id, 0x8001);
  EXPECT_EQ(items[2].type, kiAP2ParamTypeUint32);
  EXPECT_EQ(items[2].present, 1);
  EXPECT_EQ(items[2].value, 1000);

  // A 2-byte interval is ignored but still listed with the value held.
  deliverMsg(dm::kStartLocation, {Param::none(1), Param::u16(0x8001, 5)});
  items = readEvent(noticesOf(kiAP2EventLocationStart).back());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].value, 1000);
  // Each start message builds the mask anew. Id 2 is absent this time, so its bit is gone instead
  // of carried over from the first request.
  EXPECT_EQ(control()->locationMask, 1u << 1);
}

TEST_F(Features, LocationBatchIsOneMessageUntilStopped) {
  up();
  identify();
  auto batch = [](android::Parcel& p, std::vector<std::string> sentences, int32_t count = -1) {
    // The default of -1 writes the true number of sentences. Any count from 0 up is written as
    // given, which lets a test make it disagree with the strings that follow.
    p.writeInt32(count >= 0 ? count : int32_t(sentences.size()));
    for (auto& s : sentences) p.writeString16(android::String16(s.c_str()));
    return &p;
  };
  android::Parcel early;
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(handle(), batch(early, {"$GPGGA,1"})),
            kiAP2SendNothingToSend);
  EXPECT_TRUE(sentWithId(dm::kLocationInformation).empty());  // nothing asked for yet

  deliver(dm::startLocation({1, 2}));
  android::Parcel p;
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(
                handle(), batch(p, {"$GPGGA,123519,4807.038,N*47", "$GPRMC,1*11", "$GPGSV,3*22"})),
            1);
  auto msgs = sentWithId(dm::kLocationInformation);
  ASSERT_EQ(msgs.size(), 1u);
  // Each sentence becomes a parameter of its own within the one message, in the order of the
  // Parcel.
  ASSERT_EQ(msgs[0].params.size(), 3u);
  EXPECT_EQ(msgs[0].params[0].id, 0);
  // The terminating zero byte is part of the parameter's data.
  EXPECT_EQ(msgs[0].params[0].data.back(), 0);
  EXPECT_EQ(msgs[0].params[0].asText(), "$GPGGA,123519,4807.038,N*47");
  EXPECT_EQ(msgs[0].params[2].asText(), "$GPGSV,3*22");

  // A count beyond the Parcel is bounded by it; an empty batch sends nothing.
  android::Parcel big, empty;
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(handle(), batch(big, {"$A", "$B"}, 0x7FFFFFFF)), 1);
  msgs = sentWithId(dm::kLocationInformation);
  ASSERT_EQ(msgs.size(), 2u);
  // Each string takes three words: its length, then "$A" and a terminator as 16-bit units, 6 bytes
  // padded to 8. Six words remain once the count is read, so a limit of one sentence per remaining
  // word still allows up to six parameters.
  EXPECT_GE(msgs[1].params.size(), 2u);
  EXPECT_LE(msgs[1].params.size(), 6u);  // 2 sentences = 6 Parcel words
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(handle(), batch(empty, {})),
            kiAP2SendNothingToSend);
  EXPECT_EQ(sentWithId(dm::kLocationInformation).size(), 2u);

  deliverMsg(dm::kStopLocation);
  EXPECT_EQ(noticesOf(kiAP2EventLocationStop).size(), 1u);
  android::Parcel after;
  EXPECT_EQ(iAP2SessCtrlSendLocationInformation(handle(), batch(after, {"$GPGGA,2"})),
            kiAP2SendNothingToSend);
  EXPECT_EQ(sentWithId(dm::kLocationInformation).size(), 2u);
}

// ---- device notifications ----

TEST_F(Features, DeviceTimeParts) {
  up();
  identify();
  uint64_t secs = 700000000;
  // The two null arguments leave their parameters out, and the event lists only the one that
  // arrived.
  deliver(dm::deviceTime(&secs, nullptr, nullptr));
  auto items = readEvent(noticesOf(kiAP2EventDeviceTimeUpdate).back());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, kiAP2ParamTypeUint64);
  EXPECT_EQ(items[0].value, 700000000);

  // Id 1 is a signed 16-bit value and id 2 a signed byte: 0xFFC4 and 0xC4 both mean -60, while
  // 0x01E0 is 480 and 0x1E is 30. The order matters, as the last case for each id leaves the value
  // that the check after the loop expects to find.
  struct Case {
    std::vector<Param> params;
    int32_t id;
    int64_t want;
  } cases[] = {
      {{Param::u16(1, 0x01E0)}, 1, 480},
      {{Param::u16(1, 0xFFC4)}, 1, -60},
      {{Param::u8(2, 0xC4)}, 2, -60},
      {{Param::u8(2, 0x1E)}, 2, 30},
  };
  for (const Case& c : cases) {
    deliverMsg(dm::kDeviceTimeUpdate, c.params);
    items = readEvent(noticesOf(kiAP2EventDeviceTimeUpdate).back());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, c.id);
    EXPECT_EQ(items[0].value, c.want) << c.id;
  }
  // Too short: the value held before stays.
  deliverMsg(dm::kDeviceTimeUpdate, {Param{0, {1, 2, 3}}, Param::u8(1, 5), Param{2, {}}});
  items = readEvent(noticesOf(kiAP2EventDeviceTimeUpdate).back());
  ASSERT_EQ(items.size(), 3u);
  // The parameters held 3, 1 and 0 bytes where 8, 2 and 1 are needed. What is reported is the time
  // from the first message, then -60 and 30 from the last good case of each id.
  EXPECT_EQ(items[0].value, 700000000);
  EXPECT_EQ(items[1].value, -60);
  EXPECT_EQ(items[2].value, 30);
}

TEST_F(Features, DeviceTextsAreCutAndEmptyValuesKeepTheOldOne) {
  up();
  identify();
  std::string longName(2000, 'n');
  deliver(dm::deviceName(longName));
  auto items = readEvent(noticesOf(kiAP2EventDeviceInformationUpdate).back());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, kiAP2ParamTypeUtf8);
  // Only the first 1023 of the 2000 characters are reported; an overlong name is shortened, not
  // dropped.
  EXPECT_EQ(items[0].text, std::string(1023, 'n'));

  deliver(dm::deviceLanguage("en-GB"));
  EXPECT_EQ(readEvent(noticesOf(kiAP2EventDeviceLanguageUpdate).back())[0].text, "en-GB");

  deliver(dm::deviceUUID("UUID-1"));
  deliverMsg(dm::kDeviceUUIDUpdate, {Param{0, {}}});
  auto uuid = noticesOf(kiAP2EventDeviceUUIDUpdate);
  // The empty value still raises an event of its own, which repeats the text already held.
  ASSERT_EQ(uuid.size(), 2u);
  items = readEvent(uuid[1]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, 0);
  EXPECT_EQ(items[0].text, "UUID-1");
}

}  // namespace
