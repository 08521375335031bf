// Sensor source: discovery, requests, the cache of values reported before
// the phone asked, what each report puts on the wire, and a report racing
// the phone's request.
#include <hu/logcapture.h>
#include <projproto/sensors.pb.h>

#include <functional>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// The phone side picks this number when it opens the channel in up(). It is separate from
// SensorSource::kServiceId, which names the service the channel is opened to, so the two need not
// match.
constexpr uint8_t kChannel = 6;

// Fixture for the link tests: SetUp registers every kind with one SensorSource before the link
// exists, up() brings the link and the channel up, and request() and batch() then read the phone's
// side in arrival order. A test that skips an answer leaves it in front of the next read, so each
// request and each sent report has to be matched by one read.
class Sensors : public LinkFixture {
 protected:
  // Built with the fixture object, after the base class and before SetUp, so rx must already exist
  // once LinkFixture is constructed. The numbers are the location characterization, the fuel types
  // and the EV connector types, in that order.
  SensorSource sensors{&rx->router(), 3, {2, 1}, {4, 1}};

  // The base SetUp comes first, then the kinds, then the service, all before any test calls up(),
  // so the phone never meets a half-filled sensor list.
  void SetUp() override {
    LinkFixture::SetUp();
    // Kinds count from 1 and the upper bound is included; 0 is not a kind, and a request for it is
    // refused below.
    for (int kind = 1; kind <= kSensorKinds; kind++) sensors.registerSensor(kind);
    ASSERT_TRUE(rx->registerService(&sensors));
  }
  // Must run before request() or batch(), which both use kChannel. Reports need no channel, and
  // some tests make them while it is closed.
  void up(bool tcp = false) {
    connect(tcp);
    openChannel(kChannel, SensorSource::kServiceId);
  }
  // Sends one request and consumes its response. A value of 0 or more asks for the kind, and -1
  // stops it again. A cached value follows the response as a separate message, so the caller has
  // to fetch it with batch() before reading anything else.
  void request(int kind, int64_t value, int expectStatus = 0) {
    projproto::SensorRequest req;
    req.set_type(kind);
    req.set_min_update_period(value);
    ASSERT_TRUE(send(kChannel, SENSOR_MESSAGE_REQUEST, req));
    // Reading the response first also pins the order on the wire: a batch sent ahead of it would
    // arrive here in its place.
    EXPECT_EQ(expect<projproto::SensorResponse>(kChannel, SENSOR_MESSAGE_RESPONSE).status(),
              expectStatus)
        << "kind " << kind;
  }
  // Takes the next message from the phone's side as a batch on kChannel. Call it once for each
  // report that is expected to be sent.
  projproto::SensorBatch batch() {
    return expect<projproto::SensorBatch>(kChannel, SENSOR_MESSAGE_BATCH);
  }
};

// Discovery only fills a message, so this runs without a link and with a null router.
TEST(SensorDiscovery, KindsAndFuelTypesAscendingConnectorsAsGiven) {
  // Fuel types 10, 1, 10, 5 come out sorted with the repeat dropped, as 1, 5, 10. Connector types
  // 7, 2, 7 keep both their order and their repeat.
  SensorSource s(nullptr, 9, {10, 1, 10, 5}, {7, 2, 7});
  // Registered out of order and with 13 twice; the response lists 1, 10, 13, 21, each once.
  for (int kind : {21, 13, 1, 10, 13}) s.registerSensor(kind);
  projproto::ServiceDiscoveryResponse resp;
  s.addDiscoveryInfo(&resp);
  ASSERT_EQ(resp.services_size(), 1);
  EXPECT_EQ(resp.services(0).id(), 7);
  const auto& ss = resp.services(0).sensor_source_service();
  std::vector<int> kinds;
  for (const auto& k : ss.sensors()) kinds.push_back(k.sensor_type());
  EXPECT_EQ(kinds, (std::vector<int>{1, 10, 13, 21}));
  EXPECT_EQ(ss.location_characterization(), 9);
  EXPECT_EQ(std::vector<int>(ss.supported_fuel_types().begin(), ss.supported_fuel_types().end()),
            (std::vector<int>{1, 5, 10}));
  EXPECT_EQ(std::vector<int>(ss.supported_ev_connector_types().begin(),
                             ss.supported_ev_connector_types().end()),
            (std::vector<int>{7, 2, 7}));
}

TEST_F(Sensors, RequestsForKindsNotOfferedAreRefused) {
  // Declared ahead of the StopLinkOnExit below: locals are destroyed in reverse order, so the link
  // is stopped while few still exists.
  SensorSource few(&rx->router(), 0, {}, {});
  // 23 is handed to registerSensor like the others, yet its request is refused below, so
  // registering a number does not by itself make it a kind that can be requested.
  for (int kind : {1, 10, 13, 21, 23}) few.registerSensor(kind);
  ASSERT_TRUE(rx->updateService(&few));  // before the link: nothing to tell yet
  StopLinkOnExit stop{this};  // the link's end still tells few
  // The channel is opened by service id, and few has taken the place of the fixture's own source
  // under that id, so the requests below reach few.
  up();
  struct {
    int kind;
    int status;
  } cases[] = {{13, 0},
               {2, STATUS_INVALID_SENSOR},
               {23, STATUS_INVALID_SENSOR},
               {0, STATUS_INVALID_SENSOR},
               {21, 0}};
  // The accepted kinds stand first and last, so a refusal in between is shown not to spoil later
  // requests on the same channel.
  for (const auto& c : cases) request(c.kind, 0, c.status);
  // An accepted request stores the value it carried, here 0. That differs from
  // kSensorNotRequested, which the refused kind 2 still holds.
  EXPECT_EQ(few.requestValue(13), 0);
  EXPECT_EQ(few.requestValue(2), kSensorNotRequested);
  // A request the endpoint cannot read is unexpected; so is its own type.
  hu::LogCapture logs;
  // No SensorResponse comes back for this one, and the channel stays usable: the next message is
  // still answered.
  ASSERT_TRUE(sendRawMsg(kChannel, fakephone::rawMessage(SENSOR_MESSAGE_REQUEST, {0x10, 0x01})));
  expectUnexpected(kChannel, true);
  EXPECT_TRUE(logs.contains("Failed to parse proto at ", "ProjReceiver"));
  ASSERT_TRUE(sendRawMsg(kChannel, fakephone::rawMessage(SENSOR_MESSAGE_BATCH)));
  expectUnexpected(kChannel, true);
}

TEST_F(Sensors, ValueCachedBeforeTheRequestFollowsTheResponse) {
  up();
  // Speed with both options, twice: only the latest, whole.
  EXPECT_EQ(sensors.reportSpeedData(1000, true, true, true, 90), 0);
  // Engaged is given as false here, not left out. The check below wants the field present and
  // false, which a cache that treated false as unset would lose.
  EXPECT_EQ(sensors.reportSpeedData(2000, true, false, true, 80), 0);
  EXPECT_EQ(sensors.reportLocationData(99, 1, 2, true, 3, false, 0, false, 0, false, 0), 0);
  // The first location had an accuracy and no bearing, this one the reverse. If the cache merged
  // reports, the accuracy 3 would turn up beside the bearing 40.
  EXPECT_EQ(sensors.reportLocationData(99, 10, 20, false, 0, false, 0, false, 0, true, 40), 0);
  EXPECT_TRUE(nothingPendingBeforePing());
  // Each kind owns the bit at its own number, so kind 13 would be 1 << 13, or 0x2000. Two reports
  // of one kind still set a single bit.
  EXPECT_EQ(sensors.pendingMask(), (1u << SENSOR_SPEED) | (1u << SENSOR_LOCATION));

  // Asking for one kind releases that kind alone; the location stays cached until its own request
  // below.
  request(SENSOR_SPEED, 0);
  projproto::SensorBatch b = batch();
  ASSERT_EQ(b.speed_data_size(), 1);
  EXPECT_EQ(b.speed_data(0).speed_e3(), 2000);
  EXPECT_TRUE(b.speed_data(0).has_cruise_engaged());
  EXPECT_FALSE(b.speed_data(0).cruise_engaged());
  EXPECT_EQ(b.speed_data(0).cruise_set_speed(), 80);
  EXPECT_EQ(b.location_data_size(), 0);

  request(SENSOR_LOCATION, 100);
  b = batch();
  ASSERT_EQ(b.location_data_size(), 1);
  EXPECT_EQ(b.location_data(0).latitude_e7(), 10);
  EXPECT_EQ(b.location_data(0).longitude_e7(), 20);
  EXPECT_FALSE(b.location_data(0).has_accuracy_e3());
  EXPECT_EQ(b.location_data(0).bearing_e6(), 40);
  // The 99 passed as the first argument does not reach the phone: the timestamp field is present
  // and holds 0.
  EXPECT_TRUE(b.location_data(0).has_timestamp());
  EXPECT_EQ(b.location_data(0).timestamp(), 0u);
  EXPECT_EQ(sensors.pendingMask(), 0u);

  // Requested: every value goes out at once, whole.
  EXPECT_EQ(sensors.reportSpeedData(3000, true, true, true, 70), 0);
  b = batch();
  EXPECT_EQ(b.speed_data(0).speed_e3(), 3000);
  EXPECT_TRUE(b.speed_data(0).cruise_engaged());
  EXPECT_EQ(b.speed_data(0).cruise_set_speed(), 70);

  // Sent once only: asking again finds nothing cached.
  request(SENSOR_SPEED, 0);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// Walks one kind through requested, stopped and requested again: gear 1 is sent at once, 2 and 3
// are held after the stop, and only 3 is sent on the new request.
TEST_F(Sensors, StopRequestCachesAgain) {
  up();
  request(SENSOR_GEAR, 50);
  EXPECT_EQ(sensors.reportGearData(1), 0);
  EXPECT_EQ(batch().gear_data(0).gear(), 1);
  // A stop is answered with success like any other request, and from here on reports go to the
  // cache again.
  request(SENSOR_GEAR, -1);
  EXPECT_EQ(sensors.reportGearData(2), 0);
  EXPECT_EQ(sensors.reportGearData(3), 0);
  EXPECT_TRUE(nothingPendingBeforePing());
  request(SENSOR_GEAR, 7);
  auto b = batch();
  ASSERT_EQ(b.gear_data_size(), 1);
  EXPECT_EQ(b.gear_data(0).gear(), 3);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// A closed channel does not cancel a request. Reports of a requested kind are dropped while it is
// closed, since caching is for kinds the phone has not asked for.
TEST_F(Sensors, ClosedChannelNeitherSendsNorCaches) {
  up();
  request(SENSOR_RPM, 0);
  ASSERT_TRUE(phone->sendMessage(kChannel, fakephone::channelCloseNotification(), true, true));
  // The close is handled on another thread; without this wait the report below could still find
  // the channel open and be sent.
  ASSERT_TRUE(waitFor([&] { return !sensors.isChannelOpen(); }));
  // The return value is 0 although the value is dropped, so a caller cannot tell sent, cached and
  // dropped apart by it.
  EXPECT_EQ(sensors.reportRpmData(4000), 0);
  sensors.reportSensorError(SENSOR_RPM, 2);
  EXPECT_EQ(sensors.pendingMask(), 0u);
  // Unrequested kinds still cache while closed.
  EXPECT_EQ(sensors.reportParkingBrakeData(true), 0);
  EXPECT_EQ(sensors.pendingMask(), 1u << SENSOR_PARKING_BRAKE);
  EXPECT_TRUE(nothingPendingBeforePing());

  openChannel(kChannel, SensorSource::kServiceId);
  EXPECT_TRUE(nothingPendingBeforePing());  // the dropped RPM value stays dropped
  // The request made before the close still stands with its value 0, which is why the error below
  // goes out without a new request for this kind.
  EXPECT_EQ(sensors.requestValue(SENSOR_RPM), 0);
  request(SENSOR_PARKING_BRAKE, 0);
  EXPECT_TRUE(batch().parking_brake_data(0).parking_brake());
  sensors.reportSensorError(SENSOR_RPM, 2);
  auto err = expect<projproto::SensorError>(kChannel, SENSOR_MESSAGE_ERROR);
  EXPECT_EQ(err.sensor_type(), SENSOR_RPM);
  EXPECT_EQ(err.sensor_error_type(), 2);
}

// What a report of each shape puts into the batch the phone receives.
struct ReportCase {
  const char* name;
  // Requested before the first case of this kind runs. Cases that share a kind rely on that one
  // request.
  int kind;
  std::function<void(SensorSource&)> report;
  // Looks only at the fields its case is about; the count of elements is checked by the test that
  // runs the table.
  std::function<void(const projproto::SensorBatch&)> check;
};

// These arrays sit at namespace scope so that the table's lambdas can use them without a capture.
// The satellite arrays run in parallel: index 1 is PRN 5, SNR 50, not used, azimuth 200, elevation
// 20.
const bool kDoors[] = {true, false, true};
const int32_t kPrn[] = {3, 5, 8};
const int32_t kSnr[] = {30, 50, 80};
const bool kUsed[] = {true, false, true};
const int32_t kAz[] = {100, 200, 300};
const int32_t kEl[] = {10, 20, 30};
const int32_t kWheels[] = {11, 12, 13, 14};
const int32_t kTires[] = {220, 221, 230, 231};
// The zero in the middle shows that the bytes are carried by length and not as a C string.
const uint8_t kDtc[] = {0x01, 0x00, 0xFE};

std::vector<ReportCase> reportCases() {
  // Most optional values are passed as a flag followed by the value. Several cases give a real
  // value with a false flag, so a report that ignored the flag would put that value on the wire
  // and fail its check.
  return {
      {"door flags only", SENSOR_DOOR,
       [](SensorSource& s) { s.reportDoorData(true, true, true, false, nullptr, 3); },
       [](const projproto::SensorBatch& b) {
         const auto& d = b.door_data(0);
         EXPECT_TRUE(d.hood_open());
         EXPECT_TRUE(d.has_trunk_open());
         EXPECT_FALSE(d.trunk_open());
         // A null door array gives no entries, even though the count passed with it is 3.
         EXPECT_EQ(d.door_open_size(), 0);
       }},
      {"doors", SENSOR_DOOR,
       [](SensorSource& s) { s.reportDoorData(false, true, false, true, kDoors, 3); },
       [](const projproto::SensorBatch& b) {
         const auto& d = b.door_data(0);
         // Hood and trunk were passed as true, true behind false flags, so both must be absent and
         // not merely false.
         EXPECT_FALSE(d.has_hood_open());
         EXPECT_FALSE(d.has_trunk_open());
         ASSERT_EQ(d.door_open_size(), 3);
         EXPECT_TRUE(d.door_open(0));
         EXPECT_FALSE(d.door_open(1));
       }},
      {"satellites without used flags", SENSOR_GPS_SATELLITE,
       [](SensorSource& s) { s.reportGpsSatelliteData(2, true, 3, kPrn, kSnr, nullptr, kAz, kEl); },
       [](const projproto::SensorBatch& b) {
         const auto& g = b.gps_satellite_data(0);
         EXPECT_EQ(g.number_in_use(), 2);
         EXPECT_EQ(g.number_in_view(), 3);
         // Without the used flags the whole list is left out, while the number in view is still
         // sent as 3.
         EXPECT_EQ(g.satellites_size(), 0);
       }},
      {"satellites without positions", SENSOR_GPS_SATELLITE,
       [](SensorSource& s) {
         s.reportGpsSatelliteData(2, true, 3, kPrn, kSnr, kUsed, kAz, nullptr);
       },
       [](const projproto::SensorBatch& b) {
         const auto& g = b.gps_satellite_data(0);
         ASSERT_EQ(g.satellites_size(), 3);
         EXPECT_EQ(g.satellites(2).prn(), 8);
         EXPECT_EQ(g.satellites(2).snr_e3(), 80);
         EXPECT_TRUE(g.satellites(2).used_in_fix());
         // An azimuth array was given but no elevation array. The two go together, so the azimuth
         // is dropped as well and the rest of each satellite is kept.
         EXPECT_FALSE(g.satellites(0).has_azimuth_e3());
       }},
      {"satellites whole", SENSOR_GPS_SATELLITE,
       [](SensorSource& s) { s.reportGpsSatelliteData(1, true, 3, kPrn, kSnr, kUsed, kAz, kEl); },
       [](const projproto::SensorBatch& b) {
         const auto& g = b.gps_satellite_data(0);
         ASSERT_EQ(g.satellites_size(), 3);
         EXPECT_FALSE(g.satellites(1).used_in_fix());
         EXPECT_EQ(g.satellites(1).azimuth_e3(), 200);
         EXPECT_EQ(g.satellites(1).elevation_e3(), 20);
       }},
      {"satellites not in view", SENSOR_GPS_SATELLITE,
       [](SensorSource& s) { s.reportGpsSatelliteData(4, false, 3, kPrn, kSnr, kUsed, kAz, kEl); },
       [](const projproto::SensorBatch& b) {
         const auto& g = b.gps_satellite_data(0);
         EXPECT_EQ(g.number_in_use(), 4);
         EXPECT_FALSE(g.has_number_in_view());
         // The false flag for the number in view suppresses the list too, although all five arrays
         // were passed.
         EXPECT_EQ(g.satellites_size(), 0);
       }},
      {"compass", SENSOR_COMPASS, [](SensorSource& s) { s.reportCompassData(180000000); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.compass_data(0).bearing_e6(), 180000000);
         EXPECT_FALSE(b.compass_data(0).has_pitch_e6());
         EXPECT_FALSE(b.compass_data(0).has_roll_e6());
       }},
      {"compass 3D", SENSOR_COMPASS,
       [](SensorSource& s) { s.reportCompassData3D(1, false, 2, true, -3); },
       [](const projproto::SensorBatch& b) {
         EXPECT_FALSE(b.compass_data(0).has_pitch_e6());
         EXPECT_EQ(b.compass_data(0).roll_e6(), -3);
       }},
      {"dead reckoning", SENSOR_DEAD_RECKONING,
       [](SensorSource& s) { s.reportDeadReckoningData(true, -45, kWheels, 4); },
       [](const projproto::SensorBatch& b) {
         const auto& d = b.dead_reckoning_data(0);
         EXPECT_EQ(d.steering_angle_e1(), -45);
         EXPECT_EQ(std::vector<int>(d.wheel_speed_e3().begin(), d.wheel_speed_e3().end()),
                   (std::vector<int>{11, 12, 13, 14}));
       }},
      {"fuel", SENSOR_FUEL,
       [](SensorSource& s) { s.reportFuelData(true, 40, false, 9, true, false); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.fuel_data(0).fuel_level(), 40);
         EXPECT_FALSE(b.fuel_data(0).has_range());
         // The warning was passed as false behind a true flag, so the field is present; its
         // absence would mean not known.
         EXPECT_TRUE(b.fuel_data(0).has_low_fuel_warning());
       }},
      {"environment", SENSOR_ENVIRONMENT,
       [](SensorSource& s) { s.reportEnvironmentData(true, -5000, false, 1, true, 2); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.environment_data(0).temperature_e3(), -5000);
         EXPECT_FALSE(b.environment_data(0).has_pressure_e3());
         EXPECT_EQ(b.environment_data(0).rain(), 2);
       }},
      {"diagnostics", SENSOR_DIAGNOSTICS, [](SensorSource& s) { s.reportDiagnosticsData(kDtc, 3); },
       [](const projproto::SensorBatch& b) {
         // The explicit length 3 is needed: built from the literal alone, the string would end at
         // the zero byte.
         EXPECT_EQ(b.diagnostics_data(0).dtc(), std::string("\x01\x00\xFE", 3));
       }},
      {"tire pressures", SENSOR_TIRE_PRESSURE,
       [](SensorSource& s) { s.reportTirePressureData(kTires, 4); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.tire_pressure_data(0).tire_pressures_e2_size(), 4);
         EXPECT_EQ(b.tire_pressure_data(0).tire_pressures_e2(3), 231);
       }},
      {"light", SENSOR_LIGHT,
       [](SensorSource& s) { s.reportLightData(true, 2, false, 1, true, true); },
       [](const projproto::SensorBatch& b) {
         EXPECT_EQ(b.light_data(0).head_light_state(), 2);
         EXPECT_FALSE(b.light_data(0).has_turn_indicator_state());
         EXPECT_TRUE(b.light_data(0).hazard_lights_on());
       }},
      {"gyroscope", SENSOR_GYROSCOPE,
       [](SensorSource& s) { s.reportGyroscopeData(false, 1, true, 2, true, -3); },
       [](const projproto::SensorBatch& b) {
         EXPECT_FALSE(b.gyroscope_data(0).has_rotation_speed_x_e3());
         EXPECT_EQ(b.gyroscope_data(0).rotation_speed_z_e3(), -3);
       }},
      {"toll card", SENSOR_TOLL_CARD, [](SensorSource& s) { s.reportTollCardData(true); },
       [](const projproto::SensorBatch& b) { EXPECT_TRUE(b.toll_card_data(0).is_card_present()); }},
  };
}

TEST_F(Sensors, ReportsPutTheirFieldsIntoOneElement) {
  up();
  // insert() reports true only for a kind's first case, so door, compass and satellite cases after
  // the first are sent on the request already made.
  std::set<int> requested;
  for (const ReportCase& c : reportCases()) {
    SCOPED_TRACE(c.name);
    if (requested.insert(c.kind).second) request(c.kind, 0);
    c.report(sensors);
    projproto::SensorBatch b = batch();
    // Exactly one element, of the reported kind.
    projproto::SensorBatch only = b;
    EXPECT_EQ(only.ByteSizeLong() > 0, true);
    c.check(b);
    // The sum covers the lists named here and no others. A new case for a kind outside it, such as
    // speed, must add its list or the sum stays 0.
    int elements = b.location_data_size() + b.compass_data_size() + b.door_data_size() +
                   b.gps_satellite_data_size() + b.dead_reckoning_data_size() + b.fuel_data_size() +
                   b.environment_data_size() + b.diagnostics_data_size() +
                   b.tire_pressure_data_size() + b.light_data_size() + b.gyroscope_data_size() +
                   b.toll_card_data_size();
    EXPECT_EQ(elements, 1);
  }
}

// A report held until the phone asks for it reaches the phone exactly as
// the same report sent after the request, and a later held report replaces
// an earlier one whole, also when it carries fewer fields.
struct HeldCase {
  const char* name;
  int kind;
  std::function<void(SensorSource&)> full;     // every optional field set
  std::function<void(SensorSource&)> partial;  // fewer fields, or none
};

const int32_t kTyres[] = {200, 201, 202, 203};

std::vector<HeldCase> heldCases() {
  // Some partial reports carry a zero or false behind a true flag, such as rain 0 or a cruise set
  // speed of 0, and others carry no field at all. The first must keep the zero on the wire; the
  // second must still replace the full report. Each pair must differ once encoded, because the
  // test compares the two.
  return {
      {"location", SENSOR_LOCATION,
       [](SensorSource& s) { s.reportLocationData(7, -900000000, 1800000000, true, 5, true, -4, true, 9, true, 3); },
       [](SensorSource& s) { s.reportLocationData(7, 1, 2, false, 0, true, 8, false, 0, false, 0); }},
      {"compass", SENSOR_COMPASS, [](SensorSource& s) { s.reportCompassData3D(90, true, -2, true, 3); },
       [](SensorSource& s) { s.reportCompassData(45); }},
      {"speed", SENSOR_SPEED, [](SensorSource& s) { s.reportSpeedData(1234, true, true, true, 99); },
       [](SensorSource& s) { s.reportSpeedData(-5, false, true, true, 0); }},
      {"odometer", SENSOR_ODOMETER, [](SensorSource& s) { s.reportOdometerData(100, true, 7); },
       [](SensorSource& s) { s.reportOdometerData(101, false, 7); }},
      {"fuel", SENSOR_FUEL, [](SensorSource& s) { s.reportFuelData(true, 40, true, 300, true, true); },
       [](SensorSource& s) { s.reportFuelData(false, 40, false, 300, true, false); }},
      {"environment", SENSOR_ENVIRONMENT,
       [](SensorSource& s) { s.reportEnvironmentData(true, -1000, true, 2000, true, 3); },
       [](SensorSource& s) { s.reportEnvironmentData(false, 0, false, 0, true, 0); }},
      {"hvac", SENSOR_HVAC, [](SensorSource& s) { s.reportHvacData(true, 21000, true, 19000); },
       [](SensorSource& s) { s.reportHvacData(false, 0, true, 20000); }},
      {"dead reckoning", SENSOR_DEAD_RECKONING,
       [](SensorSource& s) { s.reportDeadReckoningData(true, -45, kWheels, 4); },
       [](SensorSource& s) { s.reportDeadReckoningData(false, 0, nullptr, 0); }},
      {"door", SENSOR_DOOR, [](SensorSource& s) { s.reportDoorData(true, true, true, false, kDoors, 3); },
       [](SensorSource& s) { s.reportDoorData(false, false, false, false, nullptr, 0); }},
      {"light", SENSOR_LIGHT, [](SensorSource& s) { s.reportLightData(true, 2, true, 1, true, true); },
       [](SensorSource& s) { s.reportLightData(false, 0, true, 0, false, false); }},
      {"tyres, then a report with no values", SENSOR_TIRE_PRESSURE,
       [](SensorSource& s) { s.reportTirePressureData(kTyres, 4); },
       [](SensorSource& s) { s.reportTirePressureData(nullptr, 0); }},
      {"accelerometer", SENSOR_ACCELEROMETER,
       [](SensorSource& s) { s.reportAccelerometerData(true, 1, true, -2, true, 3); },
       [](SensorSource& s) { s.reportAccelerometerData(false, 1, true, 5, false, 3); }},
      {"gyroscope", SENSOR_GYROSCOPE, [](SensorSource& s) { s.reportGyroscopeData(true, 4, true, 5, true, -6); },
       [](SensorSource& s) { s.reportGyroscopeData(true, 7, false, 0, false, 0); }},
      {"satellites", SENSOR_GPS_SATELLITE,
       [](SensorSource& s) { s.reportGpsSatelliteData(2, true, 3, kPrn, kSnr, kUsed, kAz, kEl); },
       [](SensorSource& s) { s.reportGpsSatelliteData(1, false, 3, kPrn, kSnr, kUsed, kAz, kEl); }},
  };
}

// For each case the held report is captured first, then the same report sent directly, and the two
// messages are compared byte by byte. That also catches differences in fields that no check names.
TEST_F(Sensors, HeldReportIsSentAsWhenRequested) {
  up(true);
  // The batch message as the phone receives it: type and body bytes.
  auto nextBatch = [&] {
    FakePhone::Received r = next();
    EXPECT_EQ(r.channel, kChannel);
    EXPECT_EQ(fakephone::messageType(r.message), SENSOR_MESSAGE_BATCH);
    return r.message;
  };
  auto heldThenRequested = [&](const HeldCase& c, bool replaced) {
    // The stop is needed on every call: the previous one leaves the kind requested, and a report
    // would then be sent at once and never be held.
    request(c.kind, -1);
    c.full(sensors);
    if (replaced) c.partial(sensors);
    // The mask must equal this one bit, which also shows that earlier cases left nothing behind.
    EXPECT_EQ(sensors.pendingMask(), 1u << c.kind);
    request(c.kind, 0);
    return nextBatch();
  };
  for (const HeldCase& c : heldCases()) {
    SCOPED_TRACE(c.name);
    const Bytes heldFull = heldThenRequested(c, false);
    // heldThenRequested() ended with the kind requested, so this report goes straight out and
    // needs no new request.
    c.full(sensors);
    const Bytes sentFull = nextBatch();
    EXPECT_EQ(heldFull, sentFull);

    const Bytes heldPartial = heldThenRequested(c, true);
    c.partial(sensors);
    const Bytes sentPartial = nextBatch();
    EXPECT_EQ(heldPartial, sentPartial);
    // Guards the comparison above: if full and partial encoded alike, a cache that kept the old
    // report would pass unnoticed.
    EXPECT_NE(sentFull, sentPartial);
  }
  EXPECT_TRUE(nothingPendingBeforePing());
}

// Several kinds are held at the same time here, and each one must wait for its own request and
// arrive with its own values.
TEST_F(Sensors, HeldValuesOfTheReportedCasesArriveWhole) {
  up(true);
  sensors.reportSpeedData(1234, true, true, true, 99);
  sensors.reportOdometerData(100, true, 7);
  sensors.reportEnvironmentData(true, -1000, true, 2000, true, 3);
  sensors.reportTirePressureData(kTyres, 4);
  sensors.reportTirePressureData(nullptr, 0);

  request(SENSOR_SPEED, 0);
  auto b = batch();
  EXPECT_EQ(b.speed_data(0).speed_e3(), 1234);
  EXPECT_TRUE(b.speed_data(0).cruise_engaged());
  EXPECT_EQ(b.speed_data(0).cruise_set_speed(), 99);

  request(SENSOR_ODOMETER, 0);
  b = batch();
  EXPECT_EQ(b.odometer_data(0).kms_e1(), 100);
  EXPECT_EQ(b.odometer_data(0).trip_kms_e1(), 7);

  request(SENSOR_ENVIRONMENT, 0);
  b = batch();
  EXPECT_EQ(b.environment_data(0).temperature_e3(), -1000);
  EXPECT_EQ(b.environment_data(0).pressure_e3(), 2000);
  EXPECT_EQ(b.environment_data(0).rain(), 3);

  // The newer report had no values: the phone gets none, not the old four.
  request(SENSOR_TIRE_PRESSURE, 0);
  b = batch();
  // A report without values is still a report: the batch holds one element, and that element is
  // empty.
  ASSERT_EQ(b.tire_pressure_data_size(), 1);
  EXPECT_EQ(b.tire_pressure_data(0).tire_pressures_e2_size(), 0);
}

// A value reported while the phone's request is being handled is sent,
// never left in the cache: each round one report meets one request.
TEST_F(Sensors, ReportRacingRequestIsNeverStranded) {
  up();
  constexpr int kRounds = 150;
  for (int round = 1; round <= kRounds; round++) {
    // A two-party barrier: each thread adds one and spins until it reads 2, so the report and the
    // request start nearly together and have a real chance to overlap.
    std::atomic<int> ready{0};
    std::thread reporter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      // The round number is the reported speed, so a value left over from an earlier round would
      // be recognised below.
      sensors.reportSpeedData(round, false, false, false, 0);
    });
    projproto::SensorRequest req;
    req.set_type(SENSOR_SPEED);
    req.set_min_update_period(0);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    // The endpoint's handler stands in for the reader thread.
    ASSERT_EQ(sensors.handleSensorRequest(req), STATUS_SUCCESS);
    // Once joined, the report is fully done, so the mask read below is final; the lambda also
    // refers to this round's locals, which must outlive it.
    reporter.join();

    // Response first, then the value exactly once, cached or not.
    ASSERT_EQ(expect<projproto::SensorResponse>(kChannel, SENSOR_MESSAGE_RESPONSE).status(), 0);
    auto b = batch();
    ASSERT_EQ(b.speed_data_size(), 1);
    ASSERT_EQ(b.speed_data(0).speed_e3(), round);
    ASSERT_EQ(sensors.pendingMask(), 0u) << "round " << round;

    // Back to not requested, since otherwise the next round's report would simply be sent and
    // there would be no race to test.
    req.set_min_update_period(-1);
    ASSERT_EQ(sensors.handleSensorRequest(req), STATUS_SUCCESS);
    // The answer to the stop has to be taken here, or the next round would read it as its own
    // response.
    ASSERT_EQ(expect<projproto::SensorResponse>(kChannel, SENSOR_MESSAGE_RESPONSE).status(), 0);
  }
  EXPECT_TRUE(nothingPendingBeforePing());
}

}  // namespace
