// Identification, feature start, device messages to slots and senders, over
// the daemon's device record, transport and link with a simulated device.
#include <cutils/properties.h>
#include <hu/logcapture.h>

#include <algorithm>
#include <set>

#include "control_fixture.h"

namespace iap2ctltest {
namespace {

using iap2sim::ControlMessage;
using iap2sim::Param;
using Bytes = std::vector<uint8_t>;

bool has(const std::vector<uint16_t>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Has no SetUp of its own, because each test starts the link with its own settings.
class Identification : public ControlFixture {};

TEST_F(Identification, MessageForEachConfiguration) {
  struct Case {
    const char* name;
    DeviceSetup setup;
    // Value of the navigation property for the case; empty stands for "true".
    std::string navigation;
    std::function<void(const ControlMessage&)> check;
  };
  DeviceSetup bt;
  bt.bt_address = "00:11:22:33:44:5f";
  DeviceSetup host;
  host.transport = IPOD_TRANSPORT_USB;
  host.host_mode = 1;
  DeviceSetup eap;
  // The gap in the middle is deliberate: it shows whether an empty entry shifts the numbers of
  // those after it.
  eap.eap = {"a", "", "c"};
  eap.team_id = "TEAM1";
  DeviceSetup no_vehicle;
  // The same engine type is used with and without a name, so the name alone decides whether
  // parameter 20 appears.
  no_vehicle.engine_type = 5;
  DeviceSetup vehicle;
  vehicle.engine_type = 5;
  vehicle.vehicle_name = "Car";
  vehicle.display_name = "My Car";
  DeviceSetup location;
  location.config =
      "[Location Information]\nlocationInformation_gpgga=1\nlocationInformation_gphdt=1\n";
  DeviceSetup bad_mac;
  // Four parts, one of them not hexadecimal, so no six-byte address can come out of it.
  bad_mac.bt_address = "00:11:22:zz";
  const Case cases[] = {
      {"bluetooth with MAC", bt, "",
       [](const ControlMessage& m) {
         auto* usb = m.find(15);
         ASSERT_NE(usb, nullptr);
         std::set<uint16_t> members;
         for (auto& p : usb->members()) members.insert(p.id);
         EXPECT_EQ(members.count(2), 0u);  // no iAP2 over USB on Bluetooth
         auto* btg = m.find(17);
         ASSERT_NE(btg, nullptr);
         auto mem = btg->members();
         // Component id, name, a member 2 and the address. The text is read as hexadecimal, so its
         // last part "5f" arrives as the byte 0x5f.
         ASSERT_EQ(mem.size(), 4u);
         EXPECT_EQ(mem[0].asU16(), 23);
         EXPECT_EQ(mem[1].asText(), "HU-BT");
         EXPECT_EQ(mem[2].id, 2);
         EXPECT_EQ(mem[3].data, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x5f}));
         auto sent = m.find(6)->asIds(), recv = m.find(7)->asIds();
         for (uint16_t id : {0x4E01, 0x4E03, 0x4E05}) EXPECT_TRUE(has(sent, id));
         EXPECT_TRUE(has(recv, 0x4E04));
         // These ids are left out on Bluetooth; the USB host case below does list 0xAE00 and
         // 0xAE01.
         for (uint16_t id : {0xDA00, 0xDA02, 0xAE00, 0xAE02, 0xAE03}) EXPECT_FALSE(has(sent, id));
         for (uint16_t id : {0xDA01, 0xAE01}) EXPECT_FALSE(has(recv, id));
       }},
      {"USB host mode", host, "",
       [](const ControlMessage& m) {
         // Host mode describes its USB transport in parameter 16 and device mode in 15, so the two
         // must not appear together.
         EXPECT_EQ(m.find(15), nullptr);
         ASSERT_NE(m.find(16), nullptr);
         auto mem = m.find(16)->members();
         ASSERT_EQ(mem.size(), 5u);
         EXPECT_EQ(mem[0].asU16(), 22);
         EXPECT_EQ(mem[1].asText(), "iAP2");
         EXPECT_EQ(mem[3].data, Bytes{1});
         auto sent = m.find(6)->asIds(), recv = m.find(7)->asIds();
         EXPECT_FALSE(has(sent, 0xDA00));
         EXPECT_FALSE(has(recv, 0xDA01));
         EXPECT_TRUE(has(sent, 0xAE00));
         EXPECT_TRUE(has(recv, 0xAE01));
         EXPECT_EQ(m.find(17), nullptr);
       }},
      {"protocols a, empty, c", eap, "",
       [](const ControlMessage& m) {
         auto groups = m.all(10);
         ASSERT_EQ(groups.size(), 2u);
         // The number is the position in the list counted from 1: "a" gets 1, the empty second
         // entry is skipped, and "c" keeps 3 instead of moving up to 2.
         EXPECT_EQ(groups[0]->members()[0].data, Bytes{1});
         EXPECT_EQ(groups[0]->members()[1].asText(), "a");
         EXPECT_EQ(groups[1]->members()[0].data, Bytes{3});
         EXPECT_EQ(groups[1]->members()[1].asText(), "c");
         EXPECT_EQ(groups[1]->members()[2].data, Bytes{1});
         ASSERT_NE(m.find(11), nullptr);
         EXPECT_EQ(m.find(11)->asText(), "TEAM1");
         EXPECT_TRUE(has(m.find(7)->asIds(), 0xEA00));
       }},
      {"engine type 5 without name", no_vehicle, "",
       [](const ControlMessage& m) { EXPECT_EQ(m.find(20), nullptr); }},
      {"engine type 5 with name", vehicle, "",
       [](const ControlMessage& m) {
         ASSERT_NE(m.find(20), nullptr);
         auto mem = m.find(20)->members();
         ASSERT_EQ(mem.size(), 3u);
         EXPECT_EQ(mem[0].asU16(), 119);
         EXPECT_EQ(mem[1].asText(), "Car");
         EXPECT_EQ(mem[2].id, 6);
         EXPECT_EQ(mem[2].asText(), "My Car");
       }},
      {"location keys", location, "",
       [](const ControlMessage& m) {
         ASSERT_NE(m.find(22), nullptr);
         auto mem = m.find(22)->members();
         // Id and name come first, then one member for each of the two location keys that are
         // switched on, here 17 and 23.
         ASSERT_EQ(mem.size(), 4u);
         EXPECT_EQ(mem[0].asU16(), 137);
         EXPECT_EQ(mem[1].asText(), "GPS");
         EXPECT_EQ(mem[2].id, 17);
         EXPECT_EQ(mem[3].id, 23);
         EXPECT_TRUE(has(m.find(6)->asIds(), 0xFFFB));
         EXPECT_TRUE(has(m.find(7)->asIds(), 0xFFFA));
       }},
      {"navigation false", location, "false",
       [](const ControlMessage& m) {
         // The configuration still has both location keys on, so this shows that the property
         // alone takes out the component and its message ids.
         EXPECT_EQ(m.find(22), nullptr);
         for (uint16_t id : {0xFFFB}) EXPECT_FALSE(has(m.find(6)->asIds(), id));
         for (uint16_t id : {0xFFFA, 0xFFFC}) EXPECT_FALSE(has(m.find(7)->asIds(), id));
       }},
      {"MAC that is not six bytes", bad_mac, "",
       [](const ControlMessage& m) {
         // A bad address drops the whole component rather than sending a short one, while the
         // message id 0x4E01 stays in the list of sent messages.
         EXPECT_EQ(m.find(17), nullptr);
         EXPECT_TRUE(has(m.find(6)->asIds(), 0x4E01));
       }},
  };
  // Parameter ids that may appear in any configuration; 14, 18, 19 and 21 are missing, so a
  // message carrying one of them fails with its number.
  const std::set<uint16_t> allowed = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 20, 22};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before start, because the identification message is built while the link comes up.
    // Writing "true" for an empty value also undoes the "false" of an earlier case.
    property_set("persist.sys.navigation.support", c.navigation.empty() ? "true" : c.navigation.c_str());
    start(c.setup);
    auto msgs = sent(0x1D01);
    ASSERT_EQ(msgs.size(), 1u);
    const ControlMessage& m = msgs[0];
    for (const auto& p : m.params) EXPECT_TRUE(allowed.count(p.id)) << "parameter " << p.id;
    EXPECT_EQ(m.find(12)->asText(), "en");
    EXPECT_EQ(m.find(13)->asText(), "en");
    EXPECT_EQ(m.find(8)->data, Bytes{2});
    // No HID component, no HID message ids.
    for (uint16_t id : m.find(6)->asIds()) EXPECT_NE(id >> 8, 0x68);
    // The high byte names the group: 0x6801 >> 8 is 0x68, so one comparison covers the whole range
    // 0x6800 to 0x68FF.
    for (uint16_t id : m.find(7)->asIds()) EXPECT_NE(id >> 8, 0x68);
    // An ASSERT that fails inside check leaves only the lambda, so stop() below still runs and the
    // next case starts with a new session.
    c.check(m);
    stop();
  }
}

TEST_F(Identification, FirstRejectionResendsTheSameBytesSecondOnlyLogs) {
  hu::LogCapture log;
  DeviceSetup s;
  s.bt_address = "00:11:22:33:44:55";
  // With false the test calls identify() itself, which leaves time to script the rejections before
  // the phone asks for the identification.
  start(s, false);
  // One entry for each answer in turn: the first names message id 0x4C02 in parameter 6, the
  // second names parameter 0.
  phone->peer().scriptRejections({{Param::ids(6, {0x4C02})}, {Param::none(0)}});
  ASSERT_TRUE(phone->identify());
  auto msgs = sent(0x1D01, 2);
  ASSERT_EQ(msgs.size(), 2u);
  // The rejected id is not taken out for the second attempt; the encoded messages are equal byte
  // for byte.
  EXPECT_EQ(msgs[0].encode(), msgs[1].encode());
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return log.contains("IdentificationInformation has been rejected twice"); }));
  EXPECT_TRUE(log.contains("-------> BEGIN Unsupported MessagesSentByAccessory:\n"));
  // Counted after the log line for the second rejection was seen, so a third attempt sent before
  // that line would show up here.
  EXPECT_EQ(phone->messagesWithId(0x1D01).size(), 2u);
  EXPECT_EQ(iap2_control_accepted(d), 0);
  EXPECT_EQ(init_state(), 0);
  // A later StartIdentification is answered again and accepted.
  phone->peer().start();
  // Both scripted rejections are used up by now, so this identification is accepted without
  // further preparation.
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return init_state() == 1; }));
  // Waited for separately, so the test does not depend on whether the rejection mark is cleared
  // before or after init_state changes.
  EXPECT_TRUE(iap2sim::Device::waitFor([&] { return iap2_control_rejected_once(d) == 0; }));
}

TEST_F(Identification, AcceptanceReportsProtocolAndStartsTheFeaturesInOrder) {
  static ipod_media_library_plugin with_init{};
  // An init that does nothing is enough: its mere presence makes 0x4C00 part of the expected
  // start, and the cases without a plug-in do not have it.
  with_init.init = reinterpret_cast<void*>(+[](ipod_media_library_context*, const char*) {});
  struct Case {
    const char* name;
    DeviceSetup setup;
    // Every expected message in sending order, except the identification and the Bluetooth
    // follow-up, which are filtered out below.
    std::vector<uint16_t> order;
    uint16_t bt_follow_up;  // 0: none
  };
  DeviceSetup bt;
  bt.bt_address = "00:11:22:33:44:55";
  // Each key adds one message: callStateUpdates gives 0x4154 and communicationsUpdates gives
  // 0x4157.
  bt.config = "[Communications Information]\ncallStateUpdates=1\ncommunicationsUpdates=1\n";
  bt.plugin = with_init;
  DeviceSetup host;
  host.transport = IPOD_TRANSPORT_USB;
  host.host_mode = 1;
  DeviceSetup carplay;
  carplay.transport = IPOD_TRANSPORT_CARPLAY;
  carplay.bt_address = "00:11:22:33:44:55";
  // With communicationsUpdates at 0 the expected order has 0x4154 but no 0x4157.
  carplay.config = "[Communications Information]\ncallStateUpdates=1\ncommunicationsUpdates=0\n";
  const Case cases[] = {
      {"bluetooth, telephony, plug-in", bt,
       {0x4E01, 0xAE00, 0xAE03, 0x4154, 0x4157, 0x5000, 0xDA00, 0x4C00}, 0x4E03},
      {"USB host mode", host, {0xAE00, 0xAE03, 0x5000}, 0},
      {"CarPlay with a MAC", carplay, {0x4E01, 0xAE00, 0xAE03, 0x4154, 0x5000, 0xDA00}, 0x4E05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.setup);
    // Waits for the last id of the list, so that the earlier ones have arrived when the order is
    // compared.
    ASSERT_TRUE(phone->waitFor(c.order.back()));
    if (c.bt_follow_up) {
      ASSERT_TRUE(phone->waitFor(c.bt_follow_up));
    }
    // The follow-up is left out because only its arrival is checked, not its place among the other
    // messages.
    std::vector<uint16_t> got;
    for (const auto& m : phone->messages())
      if (m.id != 0x1D01 && m.id != 0x4E03 && m.id != 0x4E05) got.push_back(m.id);
    // Equality of the whole list also catches a message that is sent twice or that the
    // configuration should not start.
    EXPECT_EQ(got, c.order);
    EXPECT_EQ(d->protocol_in_use, 2);
    EXPECT_EQ(init_state(), 1);
    auto power = phone->messagesWithId(0xAE03);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].find(0)->asU16(), 2400);
    EXPECT_EQ(power[0].find(1)->data, Bytes{1});
    if (c.setup.bt_address.size()) {
      auto comp = phone->messagesWithId(0x4E01)[0].find(0)->members();
      EXPECT_EQ(comp[0].asU16(), 23);
      // The state agrees with the follow-up: on Bluetooth it is 1 and 0x4E03 follows, on CarPlay
      // it is 0 and 0x4E05 follows.
      EXPECT_EQ(comp[1].data, Bytes{static_cast<uint8_t>(c.bt_follow_up == 0x4E03)});
    }
    stop();
  }
}

class Features : public ControlFixture {
 protected:
  void SetUp() override {
    DeviceSetup s;
    s.bt_address = "00:11:22:33:44:55";
    // The only protocol, so it has number 1, the one the EA start case refers to.
    s.eap = {"com.example.one"};
    start_accepted(s);
    // Drops what the start of the session reported, so each test sees only the lines it causes.
    SlotLog::get().clear();
  }
};

TEST_F(Features, DeviceMessagesReachTheirSlots) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> lines;  // in this order
  };
  using namespace iap2sim::devmsg;
  // All cases run on one session in this order, and the "keeps old fields" ones need the case
  // before them: after the full call state, a message with only parameter 2 set to 4 still gives
  // 555, Ann and uuid-1. In the communications line the thirteen flags stand for parameters 5 to
  // 17, so 9 and 17 set the fifth and the last. A failed wifi answer reports empty credentials
  // although the message carried "x" and "y".
  const Case cases[] = {
      {"call state",
       callState({Param::text(0, "555"), Param::text(1, "Ann"), Param::u8(2, 1), Param::u8(3, 1),
                  Param::text(4, "uuid-1")}),
       {"23 555|Ann|1|1|uuid-1"}},
      {"call state keeps old fields", callState({Param::u8(2, 4)}), {"23 555|Ann|4|1|uuid-1"}},
      {"communications",
       communications({Param::u8(0, 3), Param::u8(1, 2), Param::text(4, "Carrier"), Param::u8(9, 1),
                       Param::u8(17, 1)}),
       {"25 3|2|Carrier|0,0,0,0,1,0,0,0,0,0,0,0,1,"}},
      {"communications keeps old fields", communications({Param::u8(0, 5)}),
       {"25 5|2|Carrier|0,0,0,0,1,0,0,0,0,0,0,0,1,"}},
      {"bluetooth profiles in fixed order", bluetoothConnection({4, 0}),
       {"22 BLUETOOTH_HANDS_FREE,BLUETOOTH_ADVANCED_AUDIO_DISTRIBUTION,"}},
      {"bluetooth no profile", bluetoothConnection({}), {"22 "}},
      {"vehicle fields asked for", startVehicleStatus({3, 5}), {"28 1 10"}},
      {"vehicle stop", message(kStopVehicleStatus), {"28 0 0"}},
      {"location start", message(kStartLocation), {"27 1"}},
      {"location stop", message(kStopLocation), {"27 0"}},
      {"power", powerUpdate(500, 1), {"8 500", "9 1"}},
      {"device audio", deviceAudio(7), {"15 7"}},
      {"wifi failed", wifiInformation(3, 1, "x", "y"), {"29 3 0  "}},
      {"wifi credentials", wifiInformation(0, 1, "Net", "secret"), {"29 0 1 Net secret"}},
      {"carplay unhandled status", carplayUpdate(2), {"30 2"}},
      {"device name", deviceName("Phone"), {"32 Phone"}},
      {"EA start", iap2sim::devea::start(1, 0x0102), {"26 1 258 -"}},
      {"EA stop", iap2sim::devea::stop(0x0102), {"26 255 258 -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotLog::get().clear();
    phone->send(c.message);
    // Waits for the last expected line, so a case with several lines is compared only when all of
    // them are there.
    ASSERT_TRUE(SlotLog::get().wait(c.lines.back())) << SlotLog::get().take().size();
    auto got = SlotLog::get().take();
    EXPECT_EQ(got, c.lines);
  }
  // EA data on its session, and a message nothing reads.
  SlotLog::get().clear();
  // Goes out ahead of the EA data; the single line counted at the end shows that it reached no
  // slot and did not stop the session.
  phone->send(message(0x6801, {Param::u16(0, 1), Param::ids(1, {2})}));
  // The session id 0x0102 appears in the slot line as decimal 258.
  phone->sendEA(0x0102, {'h', 'i'});
  EXPECT_TRUE(SlotLog::get().wait("26 255 258 hi"));
  EXPECT_EQ(SlotLog::get().take().size(), 1u);
}

TEST_F(Features, AccessoryWifiConfigurationAnswersTheRequest) {
  // Written after the session was accepted, so the answer has to take the values at the time of
  // the request and not at the start.
  snprintf(ctx.accessory_wifi_ssid, sizeof ctx.accessory_wifi_ssid, "%s", "HU-AP");
  snprintf(ctx.accessory_wifi_passphrase, sizeof ctx.accessory_wifi_passphrase, "%s", "pw123456");
  ctx.accessory_wifi_security_type = 2;
  ctx.accessory_wifi_channel = 6;
  phone->send(iap2sim::devmsg::message(0x5702));
  auto m = sent(0x5703);
  ASSERT_EQ(m.size(), 1u);
  // Comparing the encoded form fixes the order and the numbering as well: the parameters begin at
  // 1, and there is no parameter 0.
  EXPECT_EQ(m[0].encode(), iap2sim::devmsg::message(0x5703, {Param::text(1, "HU-AP"),
                                                             Param::text(2, "pw123456"),
                                                             Param::u8(3, 2), Param::u8(4, 6)}));
  // The request is reported to a slot in addition to being answered.
  EXPECT_TRUE(SlotLog::get().wait("33"));
}

// Collects the completions of one pending request. Its address is handed over as the context
// pointer, so it must stay alive until that request has completed.
struct Done {
  std::mutex mu;
  std::vector<std::pair<int, int>> calls;  // result, value
  static void fn(void* ctx, int result, ipod_device_session*, int value) {
    auto* self = static_cast<Done*>(ctx);
    // The lock lets a test poll count() while the completion arrives on another thread.
    std::lock_guard<std::mutex> lk(self->mu);
    self->calls.push_back({result, value});
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
};

TEST_F(Features, SendersGiveExactBytesAndCompleteOnce) {
  using iap2sim::devmsg::message;
  struct Case {
    const char* name;
    // The kind the request is registered under; it has to match the sender, or the completion
    // would not find it.
    int kind;
    std::function<int(iAP2Link*)> call;
    Bytes expected;
  };
  // The device asks for range and inside temperature only.
  phone->send(iap2sim::devmsg::startVehicleStatus({3, 5}));
  // The cases rely on this having been handled, because only requested fields are sent: of the
  // values 300, 20 and 21 in the second case, just 300 as parameter 3 and 21 as parameter 5 go
  // out.
  ASSERT_TRUE(SlotLog::get().wait("28 1 10"));
  // The second id has eight different bytes, so the expected data shows that ids are written with
  // the highest byte first, 8 bytes each.
  const uint64_t ids[] = {1, 0x0102030405060708ull};
  // The edge cases still send a message: markers such as 0xFFFF and -32768 leave out even the
  // requested fields, giving an empty 0xA101, and a count of -1 gives an empty id list although
  // the array is valid.
  const Case cases[] = {
      {"app launch", IAP2_REQ_APP_LAUNCH,
       [](iAP2Link* l) { return iap2_send_request_app_launch(l, "com.x"); },
       message(0xEA02, {Param::text(0, "com.x")})},
      {"vehicle status asked fields only", IAP2_REQ_VEHICLE_STATUS,
       [](iAP2Link* l) { return iap2_send_vehicle_status(l, 1, 300, 20, 21, 1); },
       message(0xA101, {Param::u16(3, 300), Param::u16(5, 21)})},
      {"vehicle status absent markers", IAP2_REQ_VEHICLE_STATUS,
       [](iAP2Link* l) { return iap2_send_vehicle_status(l, 255, 0xFFFF, -32768, -32768, 255); },
       message(0xA101)},
      {"location", IAP2_REQ_LOCATION,
       [](iAP2Link* l) { return iap2_send_location_information(l, "$GPGGA,1"); },
       message(0xFFFB, {Param::text(0, "$GPGGA,1")})},
      {"play items", IAP2_REQ_PLAY_ITEMS,
       [&](iAP2Link* l) { return iap2_send_play_items(l, "ML1", ids, 2, 1); },
       message(0x4C07, {Param{0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}}, Param::u32(1, 1),
                        Param::text(2, "ML1")})},
      {"play items negative count", IAP2_REQ_PLAY_ITEMS,
       [&](iAP2Link* l) { return iap2_send_play_items(l, "ML1", ids, -1, 0); },
       message(0x4C07, {Param{0, {}}, Param::u32(1, 0), Param::text(2, "ML1")})},
      {"play collection", IAP2_REQ_PLAY_COLLECTION,
       [](iAP2Link* l) { return iap2_send_play_collection(l, "ML1", 2, 77, 3); },
       message(0x4C08, {Param::u64(0, 77), Param::u8(1, 2), Param::u32(2, 3), Param::text(3, "ML1")})},
      {"play current selection", IAP2_REQ_PLAY_CURRENT_SELECTION,
       [](iAP2Link* l) { return iap2_send_play_current_selection(l, "ML1"); },
       message(0x4C06, {Param::text(0, "ML1")})},
      {"stop library updates", IAP2_REQ_MEDIA_LIBRARY_UPDATES,
       [](iAP2Link* l) { return iap2_send_stop_media_library_updates(l, "ML1"); },
       message(0x4C05, {Param::text(0, "ML1")})},
      {"stop device audio", IAP2_REQ_DEVICE_AUDIO, [](iAP2Link* l) { return iap2_send_stop_device_audio(l); },
       message(0xDA02)},
      {"stop call state", IAP2_REQ_CALL_STATE,
       [](iAP2Link* l) { return iap2_send_stop_call_state_updates(l); }, message(0x4156)},
      {"stop telephony", IAP2_REQ_COMMUNICATIONS,
       [](iAP2Link* l) { return iap2_send_stop_telephony_updates(l); }, message(0x4159)},
      {"start bluetooth updates", IAP2_REQ_BT_UPDATES,
       [](iAP2Link* l) { return iap2_send_start_bluetooth_updates(l); },
       message(0x4E03, {Param::u16(0, 23)})},
      {"power source", IAP2_REQ_POWER_SOURCE,
       [](iAP2Link* l) { return iap2_send_power_source_update(l, 1000, 0); },
       message(0xAE03, {Param::u16(0, 1000), Param::u8(1, 0)})},
      {"wifi request completes its client", IAP2_REQ_WIFI_INFORMATION,
       [](iAP2Link* l) { return iap2_send_request_wifi_information(l); }, message(0x5700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the message id from bytes 4 and 5 of the encoded form, high byte first: 0xEA and 0x02
    // give 0xEA02.
    uint16_t id = static_cast<uint16_t>(c.expected[4] << 8 | c.expected[5]);
    // Some ids were already sent, 0x4E03 and 0xAE03 by the start of the session and others by an
    // earlier case, so only the increase counts.
    size_t before = phone->messagesWithId(id).size();
    Done done;
    // Registered before the send; otherwise the completion could come before there is anyone to
    // receive it.
    iap2_set_pending_request(d, c.kind, &done, Done::fn);
    EXPECT_EQ(c.call(link()), 1);
    auto got = sent(id, before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().encode(), c.expected);
    // The phone may have the message before the completion has run, so this is waited for and not
    // read at once.
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return done.count() >= 1; }));
    // One completion; a later send of the same kind does not call it again.
    c.call(link());
    // Only when the second message has arrived does the single entry below show that the request
    // was used up by the first.
    ASSERT_TRUE(phone->waitFor(id, before + 2));
    EXPECT_EQ(done.calls, (std::vector<std::pair<int, int>>{{1, 0}}));
  }
  // Media buttons send nothing.
  size_t n = phone->messages().size();
  // Returns 1 like a real send, so only the message count at the end shows that nothing went out.
  EXPECT_EQ(iap2_send_media_buttons(link(), 1), 1);
  // EA datagram: session id, then the bytes, on the EA session.
  EXPECT_EQ(iap2_send_eap_datagram(link(), 0x0102, reinterpret_cast<const uint8_t*>("abc"), 3), 1);
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return !phone->eaPayloads().empty(); }));
  // The session id 0x0102 is put in front of the data with its high byte first, giving five bytes
  // for a payload of three.
  EXPECT_EQ(phone->eaPayloads().back(), (Bytes{0x01, 0x02, 'a', 'b', 'c'}));
  EXPECT_EQ(phone->messages().size(), n);
}

TEST_F(Features, BluetoothComponentStateAndRefusedSends) {
  // Announced enabled at start (the device is on Bluetooth): asking again
  // answers at once with the state and sends nothing.
  ASSERT_TRUE(phone->waitFor(0x4E03));
  Done same;
  iap2_set_pending_request(d, IAP2_REQ_BT_COMPONENT, &same, Done::fn);
  // Counted once the follow-up has arrived, so the component message from the start is already
  // included.
  size_t n = phone->messagesWithId(0x4E01).size();
  EXPECT_EQ(iap2_send_bluetooth_component_information(link(), 1), -1);
  // Read without waiting, because the completion runs inside the call above: result 0 for nothing
  // sent, value 1 for the present state.
  EXPECT_EQ(same.calls, (std::vector<std::pair<int, int>>{{0, 1}}));
  // Disabling sends it and then stops the connection updates.
  Done change;
  iap2_set_pending_request(d, IAP2_REQ_BT_COMPONENT, &change, Done::fn);
  EXPECT_EQ(iap2_send_bluetooth_component_information(link(), 0), 1);
  ASSERT_TRUE(phone->waitFor(0x4E05));
  // One more in total: the request for the unchanged state added none and the change to disabled
  // added one.
  EXPECT_EQ(phone->messagesWithId(0x4E01).size(), n + 1);
  EXPECT_EQ(change.calls, (std::vector<std::pair<int, int>>{{1, 0}}));

  // A device that stopped reading: the link's queue and then the messages
  // waiting for it fill, and a send is refused; its request is not completed.
  phone->stop();
  // 8000 ids of 8 bytes make 64,000 bytes a message, so the queues fill after comparatively few
  // sends.
  std::vector<uint64_t> many(8000, 7);
  int result = 1;
  // Stops at the first send that does not return 1; the limit of 400 keeps the test finite if none
  // is ever refused.
  for (int i = 0; i < 400 && result == 1; i++)
    result = iap2_send_play_items(link(), "ML1", many.data(), 8000, 0);
  // Must be 0, the answer for a refused send; -1 would mean there was nothing to send, and 1 that
  // the queues never filled.
  ASSERT_EQ(result, 0);
  Done refused;
  // Registered only after the first refusal, so none of the messages accepted in the loop can
  // complete it.
  iap2_set_pending_request(d, IAP2_REQ_PLAY_ITEMS, &refused, Done::fn);
  EXPECT_EQ(iap2_send_play_items(link(), "ML1", many.data(), 8000, 0), 0);
  // A refusal is told by the return value alone; the callback does not run, not even with a
  // failure result.
  EXPECT_EQ(refused.count(), 0u);
}

}  // namespace
}  // namespace iap2ctltest
