// Sensor adapter: the configured sensor kinds go to the sensor endpoint, the
// application's vehicle-data records are checked and reported to the phone.
#include <aap/aap_sensor_source.h>

#include <cstring>
#include <new>
#include <vector>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 8;
#define SLOG(level, ...) SDK_LOG((level), kModule, "SENSOR_SRC", __VA_ARGS__)
#define HLOG(level, ...) SDK_LOG((level), kModule, "SENSOR_HELPER", __VA_ARGS__)

// These codes come back from send_sensor_data() beside 0 for success and -1, which stands for a
// missing helper, a wrong record size, a rejected light or tire record, or a report the endpoint
// did not take.
constexpr int kInvalidParams = 0x101;
constexpr int kNoMemory = 0x103;
constexpr int kNotInitialised = 0x10B;
// Highest kind that can be registered, and so the highest index used in mRegistered. In kRules, 22
// is the toll card record; entry 23, the sensor error record, is a report about another kind and
// is never registered itself.
constexpr int kMaxKind = 22;

// Records carry their flags as whole bytes, so any nonzero byte counts as true: 0 gives false, 1
// and 255 both give true.
inline bool b(uint8_t v) { return v != 0; }

// Record size and the line for a record of the wrong size, by type.
struct RecordRule {
  // Exact byte count the record must have. 0 marks an entry without a fixed size.
  uint32_t size;
  // Used directly as the log format, so each line needs two %u: first the size received, then the
  // size expected.
  const char* line;
};
// Indexed by the numeric sensor type, so the position of each entry is its meaning: entry 3 is
// speed, entry 23 the sensor errors. A new type must be added at its own number, and the range
// check in send_sensor_data() must stay inside these 24 entries.
const RecordRule kRules[24] = {
    {0, nullptr},
    {sizeof(AAP_LocationData), "Invalid location sensor data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_CompassData), "Invalid compass sensor data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_SpeedData), "Invalid speed data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_RpmData), "Invalid RPM data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_OdometerData), "Invalid odometer data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_FuelData), "Invalid fuel data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_ParkingBrakeData), "Invalid parking break data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_GearData), "Invalid gear data. Got=%u, Exp=%u\n"},
    {0, nullptr},  // diagnostics: any length
    {sizeof(AAP_NightModeData), "Invalid night mode data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_EnvData), "Invalid env data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_HVACData), "Invalid HVAC data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_DrivingStatusData), "Invalid DrivingStatus data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_DeadReckData), "Invalid DeadReckoning data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_PassengerData), "Invalid passenger data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_DoorData), "Invalid door data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_LightData), "Invalid light data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_TirePressureData), "Invalid tire pressure data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_AcceleroMeterData), "Invalid accelero meter data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_GyroData), "Invalid gyroscope data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_GpsSateliteData), "Invalid GPS satelite data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_TollCardData), "Invalid Toll Card data. Got=%u, Exp=%u\n"},
    {sizeof(AAP_SensorErrorData), "Invalid sensor error data. Got=%u, Exp=%u\n"},
};

// The record as a properly aligned copy: the caller's bytes need not be.
template <typename R>
R record(const uint8_t* data) {
  // Reading through a cast pointer would need the alignment of R, which a byte buffer does not
  // promise; memcpy has no such need. R must be a plain copyable struct, and data must hold at
  // least sizeof(R) bytes, which the size check in send_sensor_data() has settled before this is
  // called.
  R r;
  memcpy(&r, data, sizeof r);
  return r;
}

}  // namespace

// ------------------------------------------------------------------ source

AAPSensorSource::AAPSensorSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                 AAPConfigurations* configuration) {
  // A constructor cannot return an error, so a failure is logged and ends the set-up early. The
  // caller learns of it from init(), which returns false when there is no endpoint.
  if (configuration == nullptr) {
    SLOG(1, "Configuration obj is NULL\n");
    return;
  }
  if (!receiver) {
    SLOG(1, "Projection Receiver obj is NULL\n");
    return;
  }
  mReceiver = receiver;
  mConfiguration = configuration;
  // Fills the sensor list with its count, the service value and both type arrays in one call;
  // anything but 0 is a failure and leaves the object without an endpoint. The endpoint below is
  // built from these values, so this must come first.
  if (configuration->aap_config_get_sensors_details(&mSensorCount, &mSensors, &mSensorServiceValue,
                                                    &mFuelTypeCount, mFuelTypes,
                                                    &mConnectorTypeCount, mConnectorTypes) != 0) {
    SLOG(1, "Failed to get the supported sensors\n");
    return;
  }
  std::vector<int> fuel, connectors;
  // The counts come from the configuration, so the loops are also capped, at 12 fuel types and 11
  // connector types. A count of 14 fuel types would pass on the first 12 and drop the rest.
  for (uint32_t i = 0; i < mFuelTypeCount && i < 12; i++) fuel.push_back(static_cast<int>(mFuelTypes[i]));
  for (uint32_t i = 0; i < mConnectorTypeCount && i < 11; i++)
    connectors.push_back(static_cast<int>(mConnectorTypes[i]));
  // The nothrow form gives null instead of throwing, which is what makes the check below
  // meaningful. The endpoint is tied to the receiver's router here but is offered to the phone
  // only when init() registers it.
  mEndpoint = new (std::nothrow)
      proj::SensorSource(&receiver->router(), static_cast<int>(mSensorServiceValue), fuel, connectors);
  if (mEndpoint == nullptr) SLOG(1, "Failed to instantiate Sensor Source class\n");
}

AAPSensorSource::~AAPSensorSource() {
  // The helper goes first because it reaches the endpoint through this object. The endpoint is
  // released next, while mReceiver still holds the receiver that the release call is given, and
  // the reference to the receiver is dropped last.
  delete mHelper;
  mHelper = nullptr;
  sdk_release_endpoint(mReceiver, mEndpoint);
  mReceiver.reset();
}

bool AAPSensorSource::init() {
  // init() may be called again, also after shutdown(): an earlier helper is deleted and replaced,
  // and deleting null does nothing.
  delete mHelper;
  mHelper = new (std::nothrow) AAPSensorSourceHelper(this);
  if (mHelper == nullptr) {
    SLOG(1, "Failed to instantiate Sensor helper class\n");
    return false;
  }
  if (mEndpoint == nullptr) {
    SLOG(1, "Sensor source obj is NULL\n");
    return false;
  }
  // Forget the kinds of an earlier init(), so that only those in the present list can be sent.
  memset(mRegistered, 0, sizeof mRegistered);
  // A null list registers no kind, whatever the count says.
  for (uint32_t i = 0; i < mSensorCount && mSensors != nullptr; i++) {
    const uint32_t kind = mSensors[i];
    // The check also protects the index into mRegistered below. A bad entry is skipped without
    // failing the rest: a list of 3, 40, 10 registers 3 and 10 and logs once.
    if (kind < 1 || kind > kMaxKind) {
      SLOG(1, "Tried to register invalid sensor\n");
      continue;
    }
    // The kinds are added before registerService() below, so the endpoint already knows its
    // sensors when it is handed to the receiver. The flag in mRegistered is the adapter's own note
    // of this, which the helper consults before each report.
    mEndpoint->registerSensor(static_cast<int>(kind));
    mRegistered[kind] = 1;
  }
  // Without sensors the phone is offered no sensor service.
  if (mSensorCount == 0) return true;
  if (mReceiver->registerService(mEndpoint)) {
    SLOG(3, "Successfully registered %d sensors end point\n", static_cast<int>(mSensorCount));
    return true;
  }
  SLOG(1, "Failed to register sensor endpoint\n");
  return false;
}

void AAPSensorSource::shutdown() {
  // Only the helper goes; the endpoint and its registration stay until the destructor. From here
  // send_sensor_data() returns -1, until init() makes a new helper.
  delete mHelper;
  mHelper = nullptr;
}

// Checks run from the cheapest to the most specific: helper, type range, null data, exact size.
// Only then are the bytes read as a record and given to the matching helper method, which checks
// that the kind was registered. The result is 0, -1 or one of the codes above.
int AAPSensorSource::send_sensor_data(AAP_SensorType type, uint32_t size, uint8_t* data) {
  if (mHelper == nullptr) {
    SLOG(1, "Sensor helper obj is NULL\n");
    return -1;
  }
  // This must come before the kRules lookup, since the type is used as an index there.
  if (type < AAP_SENSOR_LOCATION_DATA || type > AAP_SENSOR_ERROR_DATA) {
    SLOG(1, "Invalid type argument\n");
    return kInvalidParams;
  }
  // Null with size 0 gets past this check, but only diagnostics survives the next one, since the
  // other records have a nonzero size. So record() never sees a null pointer, while the
  // diagnostics method can receive null with length 0.
  if (data == nullptr && size > 0) {
    SLOG(1, "Invalid input parameter\n");
    return kInvalidParams;
  }
  const RecordRule& rule = kRules[type];
  // Diagnostics is raw bytes of any length and has no rule to match. For the others the size must
  // be equal, not merely large enough: a speed record one byte too long is refused with -1 just
  // like one too short.
  if (type != AAP_SENSOR_DIAGNOSTICS_DATA && size != rule.size) {
    SLOG(1, rule.line, size, rule.size);
    return -1;
  }
  AAPSensorSourceHelper& h = *mHelper;
  switch (type) {
    case AAP_SENSOR_LOCATION_DATA: return h.send_location_data(record<AAP_LocationData>(data));
    case AAP_SENSOR_COMPASS_DATA: return h.send_compass_data(record<AAP_CompassData>(data));
    case AAP_SENSOR_SPEED_DATA: return h.send_speed_data(record<AAP_SpeedData>(data));
    case AAP_SENSOR_RPM_DATA: return h.send_rpm_data(record<AAP_RpmData>(data));
    case AAP_SENSOR_ODOMETER_DATA: return h.send_odometer_data(record<AAP_OdometerData>(data));
    case AAP_SENSOR_FUEL_DATA: return h.send_fuel_data(record<AAP_FuelData>(data));
    case AAP_SENSOR_PARKING_BRAKE_DATA:
      return h.send_parking_break_data(record<AAP_ParkingBrakeData>(data));
    case AAP_SENSOR_GEAR_DATA: return h.send_gear_data(record<AAP_GearData>(data));
    case AAP_SENSOR_DIAGNOSTICS_DATA: return h.send_diagnostics_data(data, size);
    case AAP_SENSOR_NIGHT_MODE_DATA: return h.send_night_mode_data(record<AAP_NightModeData>(data));
    case AAP_SENSOR_ENVIRONMENT_DATA: return h.send_environment_data(record<AAP_EnvData>(data));
    case AAP_SENSOR_HVAC_DATA: return h.send_hvac_data(record<AAP_HVACData>(data));
    case AAP_SENSOR_DRIVING_STATUS_DATA:
      return h.send_driving_status_data(record<AAP_DrivingStatusData>(data));
    case AAP_SENSOR_DEAD_RECKONING_DATA: {
      // The helper may correct the wheel count, and it works on this aligned copy. The count is
      // therefore written back into the caller's bytes, so data must be writable. A caller that
      // passed 6 wheels finds 0 there afterwards; a valid count is written back unchanged.
      AAP_DeadReckData r = record<AAP_DeadReckData>(data);
      const int res = h.send_dead_reckoning_data(r);
      memcpy(data + offsetof(AAP_DeadReckData, wheel_count), &r.wheel_count, sizeof r.wheel_count);
      return res;
    }
    case AAP_SENSOR_PASSENGER_DATA: return h.send_passenger_data(record<AAP_PassengerData>(data));
    case AAP_SENSOR_DOOR_DATA: {
      // Same write-back as for dead reckoning: the helper sets a door count outside 1 to 4 to 0 in
      // the copy, and the caller's record then shows the count that was really reported.
      AAP_DoorData r = record<AAP_DoorData>(data);
      const int res = h.send_door_data(r);
      memcpy(data + offsetof(AAP_DoorData, door_count), &r.door_count, sizeof r.door_count);
      return res;
    }
    case AAP_SENSOR_LIGHT_DATA: return h.send_light_data(record<AAP_LightData>(data));
    case AAP_SENSOR_TIRE_PRESSURE_DATA:
      return h.send_tire_pressure_data(record<AAP_TirePressureData>(data));
    case AAP_SENSOR_ACCELEROMETER_DATA:
      return h.send_accelerometer_data(record<AAP_AcceleroMeterData>(data));
    case AAP_SENSOR_GYROSCOPE_DATA: return h.send_gyroscope_data(record<AAP_GyroData>(data));
    case AAP_SENSOR_GPS_SATELLITE_DATA:
      return h.send_gps_satellite_data(record<AAP_GpsSateliteData>(data));
    case AAP_SENSOR_TOLL_CARD_DATA: return h.send_toll_card_data(record<AAP_TollCardData>(data));
    // The range check and the cases above leave only the sensor error type for this branch.
    default: return h.send_sensor_errors(record<AAP_SensorErrorData>(data));
  }
}

// ------------------------------------------------------------------ helper

proj::SensorSource* AAPSensorSourceHelper::registered(int kind) {
  // Gate for the report methods: null means the kind was not registered by init() or there is no
  // endpoint, and the callers turn it into kNotInitialised. The kind is not range-checked here, so
  // pass only the fixed sensor constants; send_sensor_errors(), whose kind comes from the record,
  // does its own check.
  const int flag = mOwner->mRegistered[kind];
  if (flag == 0 || mOwner->mEndpoint == nullptr) {
    HLOG(1, "Sensor not registered %d or sensor source is NULL\n", flag);
    return nullptr;
  }
  return mOwner->mEndpoint;
}

// Folds each nonzero endpoint result into -1. The endpoint's own code is neither logged nor
// returned, only the name of the report that failed.
int AAPSensorSourceHelper::result(int r, const char* what) {
  if (r != 0) {
    HLOG(1, "Failed to report %s to MD\n", what);
    return -1;
  }
  return 0;
}

int AAPSensorSourceHelper::send_location_data(const AAP_LocationData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_LOCATION_DATA);
  if (e == nullptr) return kNotInitialised;
  // Optional values travel as a flag and a value. The value is handed over even when its flag is
  // 0, so the flag alone decides whether it counts. The other records with optional fields follow
  // the same pattern, and the numbers are passed on without rescaling.
  return result(e->reportLocationData(d.timestamp, d.latitude_e7, d.longitude_e7, b(d.accuracy_e3.present),
                                      d.accuracy_e3.value, b(d.altitude_e2.present), d.altitude_e2.value,
                                      b(d.speed_e3.present), d.speed_e3.value, b(d.bearing_e6.present),
                                      d.bearing_e6.value),
                "location data");
}

int AAPSensorSourceHelper::send_compass_data(const AAP_CompassData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_COMPASS_DATA);
  if (e == nullptr) return kNotInitialised;
  // With three_axis at 0 only the bearing is reported, and pitch and roll are ignored even if
  // their flags are set. Otherwise the 3D report is used, where either of them may still be marked
  // absent.
  const int r = d.three_axis == 0
                    ? e->reportCompassData(d.bearing_e6)
                    : e->reportCompassData3D(d.bearing_e6, b(d.pitch_e6.present), d.pitch_e6.value,
                                             b(d.roll_e6.present), d.roll_e6.value);
  return result(r, "compass data");
}

int AAPSensorSourceHelper::send_speed_data(const AAP_SpeedData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_SPEED_DATA);
  if (e == nullptr) return kNotInitialised;
  // Each cruise value has its own flag, so a record can say that cruise control is engaged without
  // giving a set speed.
  return result(e->reportSpeedData(d.speed_e3, b(d.has_cruise_engaged), b(d.cruise_engaged),
                                   b(d.has_cruise_set_speed), d.cruise_set_speed),
                "speed sensor data");
}

int AAPSensorSourceHelper::send_rpm_data(const AAP_RpmData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_RPM_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportRpmData(d.rpm_e3), "rpm data");
}

int AAPSensorSourceHelper::send_odometer_data(const AAP_OdometerData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_ODOMETER_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportOdometerData(d.kms_e1, b(d.trip_kms_e1.present), d.trip_kms_e1.value),
                "odometer data");
}

int AAPSensorSourceHelper::send_fuel_data(const AAP_FuelData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_FUEL_DATA);
  if (e == nullptr) return kNotInitialised;
  // The low fuel warning needs two flags: the first says whether the warning state is known, the
  // second what it is. Known and off is thus different from not known.
  return result(e->reportFuelData(b(d.fuel_level.present), d.fuel_level.value, b(d.range.present),
                                  d.range.value, b(d.has_low_fuel_warning), b(d.low_fuel_warning)),
                "Fuel data");
}

int AAPSensorSourceHelper::send_parking_break_data(const AAP_ParkingBrakeData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_PARKING_BRAKE_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportParkingBrakeData(b(d.engaged)), "Parking Break data");
}

int AAPSensorSourceHelper::send_gear_data(const AAP_GearData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_GEAR_DATA);
  if (e == nullptr) return kNotInitialised;
  int32_t gear = 0;
  // Two runs of application gears map to two ranges of reported numbers. Neutral and the ten
  // values after it become 0 to 10, so AAP_GEAR_NEUTRAL + 3 is reported as 3. Drive up to reverse
  // start at 100, so AAP_GEAR_DRIVE is reported as 100 and the value after it as 101.
  if (d.gear >= AAP_GEAR_NEUTRAL && d.gear <= AAP_GEAR_NEUTRAL + 10) {
    gear = static_cast<int32_t>(d.gear - AAP_GEAR_NEUTRAL);
  } else if (d.gear >= AAP_GEAR_DRIVE && d.gear <= AAP_GEAR_REVERSE) {
    gear = static_cast<int32_t>(d.gear - AAP_GEAR_DRIVE) + 100;
  } else {
    // Not an early return: the report still goes out, with gear left at its starting value 0,
    // which is also the number for neutral.
    HLOG(1, "Invalid gear\n");
  }
  return result(e->reportGearData(gear), "Gear data");
}

int AAPSensorSourceHelper::send_diagnostics_data(const uint8_t* data, uint32_t length) {
  proj::SensorSource* e = registered(AAP_SENSOR_DIAGNOSTICS_DATA);
  if (e == nullptr) return kNotInitialised;
  // The caller's bytes go on directly, without the copy the other records get, because they have
  // no layout that would need alignment.
  return result(e->reportDiagnosticsData(data, length), "Diagnostics data");
}

int AAPSensorSourceHelper::send_night_mode_data(const AAP_NightModeData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_NIGHT_MODE_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportNightModeData(b(d.night)), "NightMode data");
}

int AAPSensorSourceHelper::send_environment_data(const AAP_EnvData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_ENVIRONMENT_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportEnvironmentData(b(d.first.present), d.first.value, b(d.second.present),
                                         d.second.value, b(d.third.present), d.third.value),
                "Environment data");
}

int AAPSensorSourceHelper::send_hvac_data(const AAP_HVACData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_HVAC_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportHvacData(b(d.target_temperature_e3.present), d.target_temperature_e3.value,
                                  b(d.current_temperature_e3.present), d.current_temperature_e3.value),
                "HVAC data");
}

int AAPSensorSourceHelper::send_driving_status_data(const AAP_DrivingStatusData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_DRIVING_STATUS_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportDrivingStatusData(d.status), "Driving Status data");
}

int AAPSensorSourceHelper::send_dead_reckoning_data(AAP_DeadReckData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_DEAD_RECKONING_DATA);
  if (e == nullptr) return kNotInitialised;
  // A count above 4 does not stop the report: it becomes 0, so the steering angle still gets
  // through without wheel speeds. A count of 4 is kept, 5 becomes 0. The change is made in the
  // referenced record, from where send_sensor_data() copies it back to the caller.
  if (d.wheel_count > 4) {
    HLOG(2, "Invalid number of tires: %d. Setting it to 0\n", static_cast<int>(d.wheel_count));
    d.wheel_count = 0;
  }
  return result(e->reportDeadReckoningData(b(d.steering_angle_e1.present), d.steering_angle_e1.value,
                                           d.wheel_speed_e3, static_cast<int32_t>(d.wheel_count)),
                "Dead Reckoning data");
}

int AAPSensorSourceHelper::send_passenger_data(const AAP_PassengerData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_PASSENGER_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportPassengerData(b(d.present)), "Passenger data");
}

int AAPSensorSourceHelper::send_door_data(AAP_DoorData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_DOOR_DATA);
  if (e == nullptr) return kNotInitialised;
  // The endpoint takes an array of bool while the record holds flag bytes, so the flags are
  // converted into a temporary array. It stays null when there are no doors to report.
  bool* doors = nullptr;
  if (d.door_count >= 1 && d.door_count <= 4) {
    // One byte per door, which relies on bool being one byte wide. If the allocation fails nothing
    // is reported, not even hood and trunk.
    doors = static_cast<bool*>(omra_osal_mem_malloc(static_cast<size_t>(d.door_count)));
    if (doors == nullptr) {
      HLOG(1, "Failed to allocate memory\n");
      return kNoMemory;
    }
    for (int32_t i = 0; i < d.door_count; i++) doors[i] = b(d.door_open[i]);
  } else {
    // A count of 0 also lands here and is logged, as do negative counts and those above 4. Hood
    // and trunk are still reported, with no doors beside them.
    HLOG(2, "Invalid number of door: %d. Setting it to 0\n", static_cast<int>(d.door_count));
    d.door_count = 0;
  }
  // The result is held in r so that the array can be freed before returning. The array must live
  // until the call is over.
  const int r = e->reportDoorData(b(d.has_hood), b(d.hood_open), b(d.has_trunk), b(d.trunk_open), doors,
                                  d.door_count);
  omra_osal_mem_free(doors);
  return result(r, "Door data");
}

int AAPSensorSourceHelper::send_light_data(const AAP_LightData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_LIGHT_DATA);
  if (e == nullptr) return kNotInitialised;
  // Valid states are 1 to 3; any other number becomes 0, which marks it as unusable for the check
  // below.
  auto state = [](int32_t v) { return v >= 1 && v <= 3 ? v : 0; };
  const int32_t head = state(d.head_light_state.value);
  const int32_t turn = state(d.turn_indicator_state.value);
  // A bad state matters only if its present flag is 1. Head light state 5 with present 1 refuses
  // the whole record with -1, even if the turn indicator is good. The same 5 with present 0 is let
  // through as an absent value of 0.
  if ((head == 0 && d.head_light_state.present == 1) || (turn == 0 && d.turn_indicator_state.present == 1)) {
    HLOG(1, "Invalid head light state:%d or turn indicator state: %d\n",
         static_cast<int>(d.head_light_state.value), static_cast<int>(d.turn_indicator_state.value));
    return -1;
  }
  return result(e->reportLightData(b(d.head_light_state.present), head, b(d.turn_indicator_state.present),
                                   turn, b(d.has_hazard), b(d.hazard_on)),
                "Light data");
}

int AAPSensorSourceHelper::send_tire_pressure_data(const AAP_TirePressureData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_TIRE_PRESSURE_DATA);
  if (e == nullptr) return kNotInitialised;
  // Unlike the wheel count of dead reckoning, a count above 4 is refused rather than set to 0,
  // since the pressures are all this record has. The caller's record is not changed, and a count
  // of 0 is passed on.
  if (d.tire_count > 4) {
    HLOG(1, "Invalid number of tires: %d\n", static_cast<int>(d.tire_count));
    return -1;
  }
  return result(e->reportTirePressureData(d.pressure_e2, static_cast<int32_t>(d.tire_count)),
                "Tire Pressure data");
}

int AAPSensorSourceHelper::send_accelerometer_data(const AAP_AcceleroMeterData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_ACCELEROMETER_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportAccelerometerData(b(d.first.present), d.first.value, b(d.second.present),
                                           d.second.value, b(d.third.present), d.third.value),
                "Accelerometer data");
}

int AAPSensorSourceHelper::send_gyroscope_data(const AAP_GyroData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_GYROSCOPE_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportGyroscopeData(b(d.first.present), d.first.value, b(d.second.present),
                                       d.second.value, b(d.third.present), d.third.value),
                "Gyroscope data");
}

int AAPSensorSourceHelper::send_gps_satellite_data(const AAP_GpsSateliteData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_GPS_SATELLITE_DATA);
  if (e == nullptr) return kNotInitialised;
  bool* used = nullptr;
  // The used flags are converted from bytes to bool, as for the doors. The upper limit keeps the
  // loop within what the record can hold. A count of 0 leaves the array null without a log line,
  // and a count above AAP_MAX_SATELLITES leaves it null with one.
  if (d.number_in_view >= 1 && d.number_in_view <= AAP_MAX_SATELLITES) {
    used = static_cast<bool*>(omra_osal_mem_malloc(d.number_in_view));
    if (used == nullptr) {
      HLOG(1, "Failed to allocate memory\n");
      return kNoMemory;
    }
    for (uint32_t i = 0; i < d.number_in_view; i++) used[i] = b(d.used_in_fix[i]);
  } else if (d.number_in_view > AAP_MAX_SATELLITES) {
    HLOG(2, "Invalid number in view: %d.\n", static_cast<int>(d.number_in_view));
  }
  // Without the used flags the phone gets the count and no satellites.
  const int r = e->reportGpsSatelliteData(d.number_in_use, b(d.has_number_in_view),
                                          static_cast<int32_t>(d.number_in_view), d.prn, d.snr_e3, used,
                                          d.azimuth_e3, d.elevation_e3);
  // The flags were needed only during the report, so they are freed whatever its result was.
  omra_osal_mem_free(used);
  return result(r, "GPS Satellite data");
}

int AAPSensorSourceHelper::send_toll_card_data(const AAP_TollCardData& d) {
  proj::SensorSource* e = registered(AAP_SENSOR_TOLL_CARD_DATA);
  if (e == nullptr) return kNotInitialised;
  return result(e->reportTollCardData(b(d.present)), "TollCard data");
}

int AAPSensorSourceHelper::send_sensor_errors(const AAP_SensorErrorData& d) {
  // registered() is not used here, because the kind comes from the record and must be
  // range-checked before it can be an index.
  proj::SensorSource* e = mOwner->mEndpoint;
  if (e == nullptr) {
    HLOG(1, "Sensor source is NULL\n");
    return kNotInitialised;
  }
  // The order of the conditions matters: mRegistered is read only for a kind from 1 to 22. An
  // unregistered kind gives kInvalidParams here, not the kNotInitialised of the other methods,
  // since the fault lies in the record's content.
  if (d.sensor_type < 1 || d.sensor_type > kMaxKind || mOwner->mRegistered[d.sensor_type] == 0) {
    HLOG(1, "This sensor %#X is not registered or invalid\n", static_cast<unsigned>(d.sensor_type));
    return kInvalidParams;
  }
  if (d.error_type < 1 || d.error_type > 3) {
    HLOG(1, "Got wrong sensor error type %#X\n", static_cast<unsigned>(d.error_type));
    return kInvalidParams;
  }
  // No result is taken from this call, so 0 means only that the error passed the checks and was
  // handed over.
  e->reportSensorError(d.sensor_type, d.error_type);
  return 0;
}
