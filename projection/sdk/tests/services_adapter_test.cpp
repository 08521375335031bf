// The advance controller's service adapters over a real receiver and the
// fake phone: what each vehicle-data record puts on the wire, the pairing
// hand-shake's timing on the virtual clock, the phone status packet and the
// action codes.
#include <aap/aap_advance_controller.h>
#include <aap/aap_api.h>
#include <aap/aap_bluetooth_endpoint.h>
#include <aap/aap_configurations.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_shared_buffers.h>
#include <aap/aap_sensor_source.h>
#include <hu/clock.h>
#include <projproto/sensors.pb.h>

#include <algorithm>
#include <cstring>

#include "adapter_fixture.h"
#include "sdk_test_util.h"

namespace {

using projtest::Bytes;
using projtest::ev;

// Channel numbers the fake phone picks for itself; they are not service ids. A test pairs one of
// them with a service when it opens the channel: kPhoneCh (8) goes with service 12, kBrowserCh (5)
// with 11 and kPlaybackCh (4) with 10.
enum : uint8_t { kSensorCh = 2, kBtCh = 3, kPlaybackCh = 4, kBrowserCh = 5, kPhoneCh = 8 };

// What the adapters hand the session, as text lines and packet copies.
class AdvEvents : public AAPAdvanceControllerCb {
 public:
  explicit AdvEvents(projtest::EventLog* log) : log(log) {}
  // Gives a line such as pair:11:22:33:44:55:66:5, the address followed by the SDK's pairing type.
  // The tests wait for that exact text.
  void adv_bt_pairing_req_cb(AAP_BtPairReqEvent* e) override {
    log->add(ev("pair", e->phone_address, e->pairing_type));
  }
  void adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent* e) override { log->add(ev("auth", e->status)); }
  void ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo* i) override {
    log->add(ev("playback", i->state, i->source, i->duration, int(i->shuffle), int(i->repeat),
                int(i->repeat_one)));
  }
  // The packet copy goes into the log before the line that announces it. A test waits for the line
  // and then takes the last data block, so the reverse order could hand it the previous packet.
  void ac_get_media_playback_metadata_cb(void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    log->addData(Bytes(p, p + length));
    log->add(ev("metadata", length));
  }
  void ac_get_media_browsing_cb(AAP_MediaDataComm* n) override { log->add(ev("node", n->node_type)); }
  // Same order as for the metadata: bytes first, then the line with the length.
  void ac_phone_status_cb(void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    log->addData(Bytes(p, p + length));
    log->add(ev("phone", length));
  }
  projtest::EventLog* log;
};

// Reads four bytes in the machine's own order. It copies instead of casting because a word that
// follows a text of odd length is not aligned. The caller must make sure that at + 4 lies within
// the packet.
uint32_t word(const Bytes& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// Base of the adapter tests. SetUp only fills in the attributes, so a test can still change them
// before build() turns them into a configuration and a controller. A test that needs the phone
// calls up() and then opens the channels it uses.
class Services : public adaptertest::AdapterLink {
 protected:
  hu::VirtualClock clock;
  // The order of these members matters: the record, the configuration made from it and the event
  // sink are declared before the controller that is given pointers to them, so they are destroyed
  // after it.
  sdktest::Attributes attrs;
  std::unique_ptr<AAPConfigurations> config;
  AdvEvents events{&log};
  std::unique_ptr<AAPAdvanceController> ac;

  void SetUp() override {
    AdapterLink::SetUp();
    AAP_HUAttributes* a = attrs.a;
    const AAP_SensorType kinds[] = {AAP_SENSOR_SPEED_DATA,        AAP_SENSOR_RPM_DATA,
                                    AAP_SENSOR_GEAR_DATA,         AAP_SENSOR_DIAGNOSTICS_DATA,
                                    AAP_SENSOR_DEAD_RECKONING_DATA, AAP_SENSOR_DOOR_DATA,
                                    AAP_SENSOR_LIGHT_DATA,        AAP_SENSOR_TIRE_PRESSURE_DATA,
                                    AAP_SENSOR_GPS_SATELLITE_DATA, AAP_SENSOR_DRIVING_STATUS_DATA};
    // The count comes from the table, so a sensor added there is counted by itself. The discovery
    // test expects the present number, 10.
    a->num_sensors = sizeof kinds / sizeof kinds[0];
    memcpy(a->sensors, kinds, sizeof kinds);
    snprintf(a->bt_mac_addr, sizeof a->bt_mac_addr, "AA:BB:CC:DD:EE:FF");
    // A duplicate and an unsupported method are in the list on purpose: out of three entries one
    // ends up registered, which the discovery test checks.
    a->num_pairing_methods = 3;
    a->pairing_methods[0] = AAP_BT_PAIRING_NUMERIC;
    a->pairing_methods[1] = AAP_BT_PAIRING_NUMERIC;
    a->pairing_methods[2] = AAP_BT_PAIRING_PASSKEY;
    // These subscriptions are what bring in the media and phone services that the tests find under
    // the ids 10, 11 and 12.
    a->num_subscriptions = 3;
    a->subscriptions[0] = AAP_SUBSCRIBE_MEDIA_PLAYBACK;
    a->subscriptions[1] = AAP_SUBSCRIBE_PHONE;
    a->subscriptions[2] = AAP_SUBSCRIBE_MEDIA_BROWSING;
  }
  void TearDown() override {
    // The link goes first, then the controller, and the base fixture last, because the controller
    // was built on the base's receiver.
    transport.reset();
    ac.reset();
    AdapterLink::TearDown();
  }
  // Takes the attributes as they stand at this moment; later changes to them are not part of what
  // the tests rely on. The assertion requires init to succeed even when single services are not
  // offered. When it fails it leaves this helper only, not the calling test.
  void build() {
    config = std::make_unique<AAPConfigurations>(attrs.a);
    ac = std::make_unique<AAPAdvanceController>(config.get(), rx);
    ASSERT_EQ(ac->init(&events), 0);
  }
  // The services are registered by build() before the phone connects, so they are in place when it
  // asks for them.
  void up() {
    build();
    connect();
  }
  // Plays the phone asking for one sensor, with kind as the wire number (speed is 3). It also
  // takes the response off the channel, so that the next message a test expects there is the data
  // itself.
  void request(int kind) {
    projproto::SensorRequest req;
    req.set_type(kind);
    req.set_min_update_period(0);
    ASSERT_TRUE(send(kSensorCh, proj::SENSOR_MESSAGE_REQUEST, req));
    EXPECT_EQ(expect<projproto::SensorResponse>(kSensorCh, proj::SENSOR_MESSAGE_RESPONSE).status(), 0);
  }
  // Passes the record as raw bytes, with its own size unless a test gives a wrong one to have it
  // refused. The reference is not const because the adapter may write into the record: it clears
  // counts that are out of range.
  template <typename R>
  int sendRecord(AAP_SensorType type, R& r, uint32_t size = sizeof(R)) {
    return ac->ac_send_sensor_data(type, size, reinterpret_cast<uint8_t*>(&r));
  }
};

// Needs no phone: the router is asked directly which services exist and what it would answer to a
// discovery request.
TEST_F(Services, DiscoveryListsTheConfiguredServices) {
  build();
  EXPECT_NE(rx->router().service(proj::SensorSource::kServiceId), nullptr);
  EXPECT_NE(rx->router().service(proj::BluetoothEndpoint::kServiceId), nullptr);
  EXPECT_NE(rx->router().service(10), nullptr);
  EXPECT_NE(rx->router().service(11), nullptr);
  EXPECT_NE(rx->router().service(12), nullptr);
  // 5, 5, 6: numeric comparison once, the second 5 warned, 6 refused.
  EXPECT_EQ(logs.find("Registering HU's pairing method: AAP_BT_PAIRING_NUMERIC").size(), 1u);
  EXPECT_TRUE(logs.contains("AAP_BT_PAIRING_NUMERIC was previously registered", "BT_ENDPT"));
  EXPECT_TRUE(logs.contains("AAP_BT_PAIRING_PASSKEY Currently this is not supported"));
  EXPECT_TRUE(logs.contains("Successfully registered BT end point"));
  projproto::ServiceDiscoveryResponse resp;
  rx->router().populateServiceDiscoveryResponse(&resp);
  // Both services looked at here were found in the router above, so one that was not registered
  // has already failed the test before its branch could be passed over.
  for (const auto& s : resp.services()) {
    if (s.id() == proj::BluetoothEndpoint::kServiceId) {
      const auto& bt = s.bluetooth_service();
      EXPECT_EQ(bt.car_address(), "AA:BB:CC:DD:EE:FF");
      // The SDK's numeric method, 5, is 2 on the wire. The duplicate did not add a second entry
      // and the refused passkey left none.
      EXPECT_EQ(std::vector<int>(bt.supported_pairing_methods().begin(), bt.supported_pairing_methods().end()),
                std::vector<int>{2});
    }
    if (s.id() == proj::SensorSource::kServiceId) {
      EXPECT_EQ(s.sensor_source_service().sensors_size(), 10);
    }
  }
}

// The two empty cases differ. No sensors is a valid configuration and logs no failure, while a
// list of methods of which none is usable is logged as a failed Bluetooth set-up. Neither makes
// the controller's init fail, which build() asserts.
TEST_F(Services, WithoutSensorsOrMethodsTheServicesAreNotOffered) {
  attrs->num_sensors = 0;
  attrs->num_pairing_methods = 2;
  attrs->pairing_methods[0] = AAP_BT_PAIRING_OOB;
  attrs->pairing_methods[1] = AAP_BT_PAIRING_PASSKEY;
  build();
  EXPECT_EQ(rx->router().service(proj::SensorSource::kServiceId), nullptr);
  EXPECT_EQ(rx->router().service(proj::BluetoothEndpoint::kServiceId), nullptr);
  EXPECT_FALSE(logs.contains("Failed to initialize sensor source"));
  EXPECT_TRUE(logs.contains("None of the pairing type got registered"));
  EXPECT_TRUE(logs.contains("Failed to initialize Bluetooth"));
}

// One session runs through refused records, then accepted ones, then a sensor error, and last a
// record sent after shutdown. The return values tell the refusals apart: -1 for a record whose
// content or size is wrong, 0x101 for a bad argument and 0x10B for a sensor that was not
// configured.
TEST_F(Services, VehicleDataRecordsOnTheWire) {
  up();
  openChannel(kSensorCh, proj::SensorSource::kServiceId);
  // The phone asks for nine of the ten configured sensors, so that the records sent below have
  // been requested first.
  for (int kind : {3, 4, 8, 9, 14, 16, 17, 18, 21}) request(kind);

  // Refused records: nothing reaches the phone.
  AAP_RpmData rpm{3000};
  // The record is 4 bytes long and is announced as 8. The size has to match exactly; a longer one
  // is not cut down.
  EXPECT_EQ(sendRecord(AAP_SENSOR_RPM_DATA, rpm, 8), -1);
  EXPECT_TRUE(logs.contains("Invalid RPM data. Got=8, Exp=4"));
  EXPECT_EQ(sendRecord(24, rpm), 0x101);
  EXPECT_TRUE(logs.contains("Invalid type argument"));
  AAP_LocationData loc{};
  // A known type with a record of the right size, yet location is missing from the sensors set up
  // in SetUp, hence a different code from the unknown type 24.
  EXPECT_EQ(sendRecord(AAP_SENSOR_LOCATION_DATA, loc), 0x10B);
  AAP_LightData badLight{};
  // Presence flag, padding, value. With the flag set the value 4 is out of range and the whole
  // record is refused; the light case further down sends the same 4 with the flag cleared and gets
  // through.
  badLight.head_light_state = {1, {}, 4};
  EXPECT_EQ(sendRecord(AAP_SENSOR_LIGHT_DATA, badLight), -1);
  EXPECT_TRUE(logs.contains("Invalid head light state:4 or turn indicator state: 0"));
  // Five tires do not fit the four slots, and the record is refused. Doors and wheels are treated
  // differently: a count that is too large there is cleared and the rest of the record is still
  // sent.
  AAP_TirePressureData tires{{1, 2, 3, 4}, 5};
  EXPECT_EQ(sendRecord(AAP_SENSOR_TIRE_PRESSURE_DATA, tires), -1);
  EXPECT_TRUE(logs.contains("Invalid number of tires: 5"));
  AAP_SensorErrorData err{AAP_SENSOR_SPEED_DATA, 0};
  EXPECT_EQ(sendRecord(AAP_SENSOR_ERROR_DATA, err), 0x101);
  EXPECT_TRUE(logs.contains("Got wrong sensor error type 0"));
  // The error type 1 is not what is refused here: the compass is not among the configured sensors.
  // An error report for such a sensor gives 0x101, not the 0x10B of a data record.
  AAP_SensorErrorData unregistered{AAP_SENSOR_COMPASS_DATA, 1};
  EXPECT_EQ(sendRecord(AAP_SENSOR_ERROR_DATA, unregistered), 0x101);
  EXPECT_TRUE(nothingPendingBeforePing());

  // Reported records, each checked in the batch the phone receives.
  struct Case {
    const char* name;
    // Sends the record and returns the adapter's result. Some of these lambdas capture the records
    // below by reference, because the test looks at them again after the loop.
    std::function<int()> send;
    std::function<void(const projproto::SensorBatch&)> check;
  };
  // The first four values are two pairs of flag and value: hood present and open, trunk present
  // and closed. The count of 5 exceeds the four door slots.
  AAP_DoorData door{1, 1, 1, 0, {1, 0, 1, 1}, 5};
  AAP_GpsSateliteData gps{};
  // With 51 satellites in view, one above the limit of 50, the number is still reported but the
  // list of satellites stays empty.
  gps.number_in_use = 3;
  gps.has_number_in_view = 1;
  gps.number_in_view = 51;
  // A steering angle of -20 with its flag set, four wheel speeds and a count of 9. The angle must
  // survive although the count is cleared and the speeds are dropped.
  AAP_DeadReckData dead{{1, {}, -20}, {5, 6, 7, 8}, 9};
  const Case cases[] = {
      {"speed",
       [&] {
         // The flags before the cruise fields are 1, so both fields are sent. The engaged value is
         // 7 to show that a value other than 0 and 1 arrives as true.
         AAP_SpeedData s{27000, 1, 7, 1, {}, 90};
         return sendRecord(AAP_SENSOR_SPEED_DATA, s);
       },
       [](const projproto::SensorBatch& b) {
         ASSERT_EQ(b.speed_data_size(), 1);
         EXPECT_EQ(b.speed_data(0).speed_e3(), 27000);
         EXPECT_TRUE(b.speed_data(0).cruise_engaged());
         EXPECT_EQ(b.speed_data(0).cruise_set_speed(), 90);
       }},
      {"gear park",
       [&] {
         // The SDK's gear codes are translated: 0xF0C becomes 101 on the wire, 0xF03 becomes 3,
         // and 0xF10, which has no counterpart, becomes 0 with a log line.
         AAP_GearData g{0xF0C};
         return sendRecord(AAP_SENSOR_GEAR_DATA, g);
       },
       [](const projproto::SensorBatch& b) { EXPECT_EQ(b.gear_data(0).gear(), 101); }},
      {"gear 3",
       [&] {
         AAP_GearData g{0xF03};
         return sendRecord(AAP_SENSOR_GEAR_DATA, g);
       },
       [](const projproto::SensorBatch& b) { EXPECT_EQ(b.gear_data(0).gear(), 3); }},
      {"gear unknown",
       [&] {
         AAP_GearData g{0xF10};
         return sendRecord(AAP_SENSOR_GEAR_DATA, g);
       },
       [](const projproto::SensorBatch& b) {
         // An unset field would read as 0 too, so the presence check is what proves that the
         // unknown gear was really sent as 0.
         ASSERT_TRUE(b.gear_data(0).has_gear());
         EXPECT_EQ(b.gear_data(0).gear(), 0);
       }},
      {"light without head light flag",
       [&] {
         AAP_LightData l{};
         // The value 4 is out of range, but with the flag at 0 it is not examined; the field is
         // left out and the rest of the record goes out.
         l.head_light_state = {0, {}, 4};
         l.turn_indicator_state = {1, {}, 2};
         l.has_hazard = 1;
         l.hazard_on = 9;
         return sendRecord(AAP_SENSOR_LIGHT_DATA, l);
       },
       [](const projproto::SensorBatch& b) {
         EXPECT_FALSE(b.light_data(0).has_head_light_state());
         EXPECT_EQ(b.light_data(0).turn_indicator_state(), 2);
         EXPECT_TRUE(b.light_data(0).hazard_lights_on());
       }},
      {"door count 5", [&] { return sendRecord(AAP_SENSOR_DOOR_DATA, door); },
       [](const projproto::SensorBatch& b) {
         EXPECT_TRUE(b.door_data(0).hood_open());
         EXPECT_FALSE(b.door_data(0).trunk_open());
         EXPECT_EQ(b.door_data(0).door_open_size(), 0);
       }},
      {"dead reckoning count 9", [&] { return sendRecord(AAP_SENSOR_DEAD_RECKONING_DATA, dead); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.dead_reckoning_data(0).steering_angle_e1(), -20);
         EXPECT_EQ(b.dead_reckoning_data(0).wheel_speed_e3_size(), 0);
       }},
      {"satellites above 50", [&] { return sendRecord(AAP_SENSOR_GPS_SATELLITE_DATA, gps); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.gps_satellite_data(0).number_in_view(), 51);
         EXPECT_EQ(b.gps_satellite_data(0).satellites_size(), 0);
       }},
      {"tires 2",
       [&] {
         // The count decides how much is sent: two pressures, not the four slots.
         AAP_TirePressureData t{{220, 230, 0, 0}, 2};
         return sendRecord(AAP_SENSOR_TIRE_PRESSURE_DATA, t);
       },
       [](const projproto::SensorBatch& b) { EXPECT_EQ(b.tire_pressure_data(0).tire_pressures_e2_size(), 2); }},
      {"diagnostics empty",
       [&] {
         // The byte only provides an address to pass; with length 0 it is not part of the text.
         // Empty diagnostics still count as a report and reach the phone as an empty string.
         uint8_t none = 0;
         return ac->ac_send_sensor_data(AAP_SENSOR_DIAGNOSTICS_DATA, 0, &none);
       },
       [](const projproto::SensorBatch& b) { EXPECT_EQ(b.diagnostics_data(0).dtc(), ""); }},
      {"diagnostics 5 bytes",
       [&] {
         // There is no terminator, so the length of 5 alone marks the end of the text.
         uint8_t dtc[] = {'P', '0', '3', '0', '1'};
         return ac->ac_send_sensor_data(AAP_SENSOR_DIAGNOSTICS_DATA, 5, dtc);
       },
       [](const projproto::SensorBatch& b) { EXPECT_EQ(b.diagnostics_data(0).dtc(), "P0301"); }},
  };
  // Each batch is taken off the channel before the next record is sent, so a check cannot see the
  // batch of another case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), 0);
    c.check(expect<projproto::SensorBatch>(kSensorCh, proj::SENSOR_MESSAGE_BATCH));
  }
  EXPECT_TRUE(logs.contains("Invalid gear", "SENSOR_HELPER"));
  EXPECT_TRUE(logs.contains("Invalid number of door: 5. Setting it to 0"));
  EXPECT_TRUE(logs.contains("Invalid number in view: 51."));
  // The caller's records hold the cleared counts.
  EXPECT_EQ(door.door_count, 0);
  EXPECT_EQ(dead.wheel_count, 0u);

  // Error type 2 on a configured sensor passes, in contrast to the two refusals above. The sensor
  // appears under its wire number, 3.
  AAP_SensorErrorData good{AAP_SENSOR_SPEED_DATA, 2};
  EXPECT_EQ(sendRecord(AAP_SENSOR_ERROR_DATA, good), 0);
  auto e = expect<projproto::SensorError>(kSensorCh, proj::SENSOR_MESSAGE_ERROR);
  EXPECT_EQ(e.sensor_type(), 3);
  EXPECT_EQ(e.sensor_error_type(), 2);

  // After shutdown the helper is gone.
  ac->shutdown();
  AAP_SpeedData s{};
  EXPECT_EQ(sendRecord(AAP_SENSOR_SPEED_DATA, s), -1);
  EXPECT_TRUE(logs.contains("Sensor helper obj is NULL"));
}

// ------------------------------------------------------------ Bluetooth

class Pairing : public Services {
 protected:
  // Leaves each test with an open Bluetooth channel, ready for the phone's pairing request.
  void SetUp() override {
    Services::SetUp();
    up();
    openChannel(kBtCh, proj::BluetoothEndpoint::kServiceId);
  }
  void pairingRequest(int method) {
    // Taken before the request goes out, so that a thread the request sets waiting shows up as one
    // sleeper more than this.
    baseline = hu_clock_sleepers();
    projproto::BluetoothPairingRequest r;
    r.set_phone_address("11:22:33:44:55:66");
    r.set_pairing_method(method);
    ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_REQUEST, r));
  }
  // Takes one response off the channel. Tests that expect two messages call it twice, and a
  // response nobody asked for is found by the pending check.
  projproto::BluetoothPairingResponse response() {
    return expect<projproto::BluetoothPairingResponse>(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_RESPONSE);
  }
  // The pairing thread waits on the virtual clock.
  int baseline = 0;
  // Polls in real time, since the virtual clock moves only when a test moves it. The result is
  // false if no further sleeper appears.
  bool threadWaiting() {
    return adaptertest::eventually([&] { return hu_clock_sleepers() > baseline; });
  }
};

// The wait lasts 800 ms. At 700 ms it is still running, so the ready call ends it and the phone
// gets a single answer.
TEST_F(Pairing, ReadyWithinTheWaitSendsOneResponse) {
  pairingRequest(2);
  ASSERT_TRUE(log.waitFor("pair:11:22:33:44:55:66:5"));
  // The thread took its deadline before the event went out.
  clock.advance_ms(700);
  ac->ac_send_bt_ready_to_pair(0);
  auto r = response();
  EXPECT_EQ(r.status(), 0);
  EXPECT_FALSE(r.already_paired());
  // The pairing thread writes this line after it wakes, possibly later than the response arrives,
  // so the test has to poll for it.
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("HU BT got ready before the timeout"); }));
  // Moves far past the original deadline. If the wait were still running, the request for delayed
  // pairing would go out now.
  clock.advance_ms(2000);
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_FALSE(logs.contains("Got ready to pair after timeout"));
  EXPECT_FALSE(logs.contains("Requesting the phone for delayed pairing"));
}

// Pins the deadline to the millisecond: nothing at 799, and at 800 the status -10 that asks the
// phone to pair later. A ready call after that is still answered, so the phone gets two responses
// for one request.
TEST_F(Pairing, WithoutReadyThePhoneIsAskedToPairLater) {
  pairingRequest(4);
  ASSERT_TRUE(log.waitFor("pair:11:22:33:44:55:66:7"));
  clock.advance_ms(799);
  EXPECT_TRUE(nothingPendingBeforePing());
  clock.advance_ms(1);
  auto delayed = response();
  EXPECT_EQ(delayed.status(), -10);
  EXPECT_TRUE(logs.contains("Timeout occurred while waiting for HU's BT to get ready."));
  clock.advance_ms(2000);
  // The argument 1 says that the phone is already paired; it comes out as already_paired in the
  // response, with the status still 0.
  ac->ac_send_bt_ready_to_pair(1);
  auto later = response();
  EXPECT_EQ(later.status(), 0);
  EXPECT_TRUE(later.already_paired());
  EXPECT_TRUE(logs.contains("Got ready to pair after timeout"));
  EXPECT_TRUE(logs.contains("Phone is already paired"));
}

TEST_F(Pairing, MethodsResultsAndAuthenticationData) {
  // 5 is not a method the adapter knows on the wire. The request is dropped with a log line,
  // without a callback and without an answer to the phone.
  pairingRequest(5);
  ASSERT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("Invalid pairing type sent from phone"));
  EXPECT_FALSE(log.any("pair:"));

  // The results map as -15 to 1, 0 to 2 and -14 to 0. The unknown 7 also gives 0, so only the log
  // line tells it from -14.
  for (int status : {-15, 0, -14, 7}) {
    projproto::BluetoothAuthenticationResult r;
    r.set_status(status);
    ASSERT_TRUE(send(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, r));
  }
  ASSERT_TRUE(log.waitCount(4));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"auth:1", "auth:2", "auth:0", "auth:0"}));
  EXPECT_TRUE(logs.contains("Unknown authentication status:7"));

  char pin[] = "482913";
  EXPECT_EQ(ac->ac_send_bt_auth_data(pin, 6, AAP_BT_PAIRING_PASSKEY), 0);
  auto data = expect<projproto::BluetoothAuthenticationData>(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_DATA);
  EXPECT_EQ(data.auth_data(), "482913");
  // The way back from the SDK's numbers to the wire's: passkey is 6 in the SDK and 3 on the wire,
  // just as 2 came in as 5 and 4 as 7.
  EXPECT_EQ(data.pairing_method(), 3);
  EXPECT_EQ(ac->ac_send_bt_auth_data(pin, 6, 8), 0);  // logged and dropped
  EXPECT_TRUE(logs.contains("Invalid pairing type sent from HU 8"));
  EXPECT_TRUE(nothingPendingBeforePing());
  // The code the user enters must not show up in the log, neither when it is sent nor when the
  // call is dropped for its method.
  EXPECT_FALSE(logs.contains("482913"));
}

TEST_F(Pairing, DestroyDuringThePendingWait) {
  pairingRequest(2);
  ASSERT_TRUE(log.waitFor("pair:11:22:33:44:55:66:5"));
  threadWaiting();  // most likely blocked by now; the teardown holds either way
  // The wait never times out on the virtual clock: only the teardown ends it.
  ac->shutdown();
  // The Bluetooth object can still be asked after shutdown, and its thread must have ended by
  // then, before the controller is destroyed.
  EXPECT_FALSE(ac->bluetooth()->isRunning());
  ac.reset();
  // Being woken by the teardown must not be taken for a timeout, which would send the phone a last
  // response.
  EXPECT_FALSE(logs.contains("Requesting the phone for delayed pairing"));
}

// ---------------------------------------------------------- phone status

TEST_F(Services, PhoneStatusPackets) {
  up();
  openChannel(kPhoneCh, 12);
  projproto::PhoneStatus st;
  st.set_signal_strength(4);
  // Seven calls against a limit of five. The second has a state out of range, the third no caller
  // id, and the thumbnails grow from 0 bytes, so that the first is empty.
  for (int i = 0; i < 7; i++) {
    auto* c = st.add_calls();
    c->set_state(i == 1 ? 9 : i + 1);
    c->set_call_duration_seconds(10 + i);
    c->set_caller_number("+4930" + std::to_string(i));
    if (i != 2) c->set_caller_id("Name" + std::to_string(i));
    c->set_caller_number_type("mobile");
    c->set_caller_thumbnail(std::string(i, 'T'));
  }
  ASSERT_TRUE(send(kPhoneCh, proj::PHONE_STATUS_MESSAGE_STATUS, st));
  // 12 + five records of 24 + number 6 + id 5 (none for the third) + type 6
  // + thumbnail i bytes.
  ASSERT_TRUE(log.waitFor("phone:222"));
  Bytes p = log.dataBlocks().back();
  // The header is three words: total size including the header, number of calls, signal strength.
  // The size adds up as 12 + 5 * 24 + 5 * 6 + 4 * 5 + 5 * 6 + (0 + 1 + 2 + 3 + 4) = 222.
  EXPECT_EQ(word(p, 0), p.size());
  EXPECT_EQ(word(p, 4), 5u);
  EXPECT_EQ(word(p, 8), 4u);
  EXPECT_TRUE(logs.contains("Got more calls 7 than expected 5"));
  // Walk the five records.
  size_t at = 12;
  // Reads a text stored as its length and then its bytes, with no terminator or padding, and moves
  // the position behind it.
  auto text = [&](std::string* out) {
    const uint32_t n = word(p, at);
    *out = std::string(reinterpret_cast<const char*>(p.data() + at + 4), n);
    at += 4 + n;
  };
  // A record is the state, four texts and the duration: six words, which are the 24 fixed bytes. A
  // missing id still has its length word, 0; without it the texts that follow would be read as the
  // wrong ones.
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(word(p, at), i == 1 ? 0u : static_cast<uint32_t>(i + 1));  // state 9 written as 0
    at += 4;
    std::string number, id, type, thumb;
    text(&number);
    text(&id);
    text(&type);
    text(&thumb);
    EXPECT_EQ(number, "+4930" + std::to_string(i));
    EXPECT_EQ(id, i == 2 ? "" : "Name" + std::to_string(i));
    EXPECT_EQ(type, "mobile");
    EXPECT_EQ(thumb, std::string(i, 'T'));
    EXPECT_EQ(word(p, at), static_cast<uint32_t>(10 + i));
    at += 4;
  }
  // The walk must end exactly at the end, so nothing of the sixth and seventh call is left behind
  // the records.
  EXPECT_EQ(at, p.size());

  // Without calls or a signal strength the packet is still delivered, as a bare header with its
  // own size of 12.
  projproto::PhoneStatus none;
  ASSERT_TRUE(send(kPhoneCh, proj::PHONE_STATUS_MESSAGE_STATUS, none));
  ASSERT_TRUE(log.waitFor("phone:12"));
  EXPECT_EQ(log.dataBlocks().back(), (Bytes{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The SDK's action codes become the wire's: 0xD03 is sent as 4 and 0xD06 as 7. 0xD07 is refused
// for phone and media alike.
TEST_F(Services, ActionCodes) {
  up();
  openChannel(kPhoneCh, 12);
  openChannel(kBrowserCh, 11);
  char number[] = "+49301234";
  char id[] = "Office";
  EXPECT_EQ(ac->ac_send_ph_action(number, id, 0xD03), 0);
  auto in = expect<projproto::PhoneStatusInput>(kPhoneCh, proj::PHONE_STATUS_MESSAGE_INPUT);
  EXPECT_EQ(in.input().action(), 4);
  EXPECT_EQ(in.caller_number(), "+49301234");
  EXPECT_EQ(in.caller_id(), "Office");
  // 0xD07 is the 3335 in the log. The caller gets -1, while the reason, 257 or 0x101, is found in
  // the log only.
  EXPECT_EQ(ac->ac_send_ph_action(number, id, 0xD07), -1);
  EXPECT_TRUE(logs.contains("Wrong action received 3335", "ADV_PH"));
  EXPECT_TRUE(logs.contains("Reporting ph action failed 257"));

  char path[] = "/music/album";
  EXPECT_EQ(ac->ac_send_media_action(path, 0xD06), 0);
  auto mi = expect<projproto::MediaBrowserInput>(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_INPUT);
  EXPECT_EQ(mi.input().action(), 7);
  EXPECT_EQ(mi.path(), "/music/album");
  EXPECT_EQ(ac->ac_send_media_action(path, 0xD07), -1);
  EXPECT_TRUE(logs.contains("Failed to send media action"));

  // Start index, path and a flag for the album art: 2 asks for the node without it and 1 with it.
  EXPECT_EQ(ac->ac_get_media_info(20, path, 2), 0);
  auto get = expect<projproto::MediaGetNode>(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_GET_NODE);
  EXPECT_EQ(get.path(), "/music/album");
  EXPECT_EQ(get.start(), 20u);
  EXPECT_FALSE(get.get_album_art());
  EXPECT_EQ(ac->ac_get_media_info(0, path, 1), 0);
  EXPECT_TRUE(expect<projproto::MediaGetNode>(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_GET_NODE).get_album_art());
  EXPECT_TRUE(nothingPendingBeforePing());
}

// The phone's texts longer than their 256-byte fields (song, artist and
// album names of a browsing node, the playback source) are cut on a whole
// character: 254 to 258 bytes ending in a 2-, 3- or 4-byte character.
TEST_F(Services, LongTextsAreCutOnAWholeCharacter) {
  up();
  openChannel(kPlaybackCh, 10);
  openChannel(kBrowserCh, 11);
  AAP_SharedBuffer browse;
  // Attaches to the same buffer the adapter writes the browsing node into, since the node callback
  // is logged here with its type only.
  ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_MEDIA_BROWSE, &browse), 0);
  // Copies the text while holding the semaphore, so that it is not read in the middle of a write.
  // The length is bounded by the field, in case no terminator is found in it.
  const auto field = [&](uint32_t at) {
    aap_shared_buffer_acquire(browse.sem);
    const char* f = reinterpret_cast<const char*>(browse.words) + at;
    std::string t(f, strnlen(f, aap_browse::kText));
    aap_shared_buffer_release(browse.sem);
    return t;
  };
  const std::string endings[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"};
  for (const std::string& end : endings) {
    for (size_t len = 254; len <= 258; len++) {
      SCOPED_TRACE(testing::Message() << len << " bytes ending in a " << end.size() << "-byte character");
      const std::string text = std::string(len - end.size(), 's') + end;
      // A field holds 255 bytes and a terminator. Up to 255 the text stays whole. At 256 bytes
      // with a 3-byte ending the character goes and 253 remain; at 258 with a 2-byte ending 256
      // filler bytes would remain, so the cut falls at 255.
      const std::string want = text.substr(0, len <= 255 ? len : std::min<size_t>(len - end.size(), 255));
      // The log grows through all rounds, so each round counts from here: its node line comes
      // first and its playback line second.
      const size_t before = log.all().size();
      projproto::MediaSongNode song;
      song.mutable_song()->set_path("/p");
      song.mutable_song()->set_name(text);
      song.mutable_song()->set_artist(text);
      song.mutable_song()->set_album(text);
      ASSERT_TRUE(send(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_SONG_NODE, song));
      projproto::MediaPlaybackStatus st;
      st.set_state(1);
      st.set_media_source(text);
      ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, st));
      ASSERT_TRUE(log.waitCount(before + 2, adaptertest::kWaitMs));
      EXPECT_EQ(log.all()[before], ev("node", aap_browse::kSong));
      // Read after the node line has arrived, when the adapter has finished writing this round's
      // record.
      EXPECT_EQ(field(aap_browse::kSongName), want);
      EXPECT_EQ(field(aap_browse::kSongArtist), want);
      EXPECT_EQ(field(aap_browse::kSongAlbum), want);
      EXPECT_EQ(log.all()[before + 1], ev("playback", 1, want, 0, 0, 0, 0));
    }
  }
  aap_shared_buffer_detach(AAP_SHARED_MEDIA_BROWSE);
}

TEST_F(Services, PlaybackStatusAndMetadata) {
  up();
  openChannel(kPlaybackCh, 10);
  projproto::MediaPlaybackStatus st;
  // 7 is not a known playback state and is reported as 0. The last three numbers in the line are
  // shuffle, repeat and repeat one.
  st.set_state(7);
  st.set_media_source("Radio");
  st.set_playback_seconds(93);
  st.set_shuffle(true);
  st.set_repeat_one(true);
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, st));
  ASSERT_TRUE(log.waitFor("playback:0:Radio:93:1:0:1"));

  projproto::MediaPlaybackMetadata md;
  md.set_song("Song");
  md.set_artist("Artist");
  md.set_album_art("ART");
  md.set_duration_seconds(200);
  md.set_rating(3);
  ASSERT_TRUE(send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_METADATA, md));
  ASSERT_TRUE(log.waitFor("metadata:45"));
  const Bytes p = log.dataBlocks().back();
  Bytes expected;
  // Builds the expected packet by hand, words in the machine's order and texts with their length
  // in front, instead of reading the adapter's packet back with its own rules.
  auto w = [&](uint32_t v) { expected.insert(expected.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  auto t = [&](const std::string& s) {
    w(static_cast<uint32_t>(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  };
  // The total includes this word: 4 + five lengths of 4 + two closing words of 4 makes 32, and the
  // texts add 4 + 6 + 3 = 13.
  w(45);
  t("Song");
  t("");  // empty album: its length, then the artist's
  t("Artist");
  t("ART");
  t("");
  w(200);
  w(3);
  EXPECT_EQ(p, expected);
}

}  // namespace
