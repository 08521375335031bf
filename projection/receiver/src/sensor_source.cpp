/*
 * Reports vehicle sensor values to the phone, which chooses the kinds it wants. Each report method
 * hands a fill function to report, which either sends the value at once, if its kind has been
 * requested, or keeps it in a cache holding one value per kind. When a request arrives,
 * handleSensorRequest answers it, sends the cached value if there is one, and only then opens the
 * direct path. The lock covers the cache, its mask and the changes to the request values.
 * Discovery tells the phone which kinds exist.
 */
#include <proj/router.h>
#include <proj/sensor_source.h>

#include <projproto/control.pb.h>
#include <projproto/sensors.pb.h>
#include <projproto/services.pb.h>

#include "rxlog.h"

namespace proj {

namespace {

// Every kind with its list in SensorBatch, in kind order.
#define SENSOR_LISTS(X)                         \
  X(SENSOR_LOCATION, location_data)             \
  X(SENSOR_COMPASS, compass_data)               \
  X(SENSOR_SPEED, speed_data)                   \
  X(SENSOR_RPM, rpm_data)                       \
  X(SENSOR_ODOMETER, odometer_data)             \
  X(SENSOR_FUEL, fuel_data)                     \
  X(SENSOR_PARKING_BRAKE, parking_brake_data)   \
  X(SENSOR_GEAR, gear_data)                     \
  X(SENSOR_DIAGNOSTICS, diagnostics_data)       \
  X(SENSOR_NIGHT_MODE, night_mode_data)         \
  X(SENSOR_ENVIRONMENT, environment_data)       \
  X(SENSOR_HVAC, hvac_data)                     \
  X(SENSOR_DRIVING_STATUS, driving_status_data) \
  X(SENSOR_DEAD_RECKONING, dead_reckoning_data) \
  X(SENSOR_PASSENGER, passenger_data)           \
  X(SENSOR_DOOR, door_data)                     \
  X(SENSOR_LIGHT, light_data)                   \
  X(SENSOR_TIRE_PRESSURE, tire_pressure_data)   \
  X(SENSOR_ACCELEROMETER, accelerometer_data)   \
  X(SENSOR_GYROSCOPE, gyroscope_data)           \
  X(SENSOR_GPS_SATELLITE, gps_satellite_data)   \
  X(SENSOR_TOLL_CARD, toll_card_data)

// Moves the first cached element of kind into a new element of to; the
// cached list keeps an empty element in its place.
bool moveFirst(projproto::SensorBatch* from, projproto::SensorBatch* to, int kind) {
  switch (kind) {
// Each entry of the list becomes one case. Swap exchanges the cached contents with those of a
// newly added element, which is empty, so nothing is copied and the cache slot is left empty for
// reuse.
#define MOVE_CASE(KIND, field)                         \
  case KIND:                                           \
    if (from->field##_size() == 0) return false;       \
    to->add_##field()->Swap(from->mutable_##field(0)); \
    return true;
    SENSOR_LISTS(MOVE_CASE)
#undef MOVE_CASE
    default:
      // A kind without a list has nothing cached, which the caller treats like an empty cache.
      return false;
  }
}

// The element to fill: a new one for a batch to send; for the cache the
// first element of the kind, cleared, or a new one. Either way it is filled
// the same, so a cached report is the whole report and replaces the last.
template <typename T>
T* element(google::protobuf::RepeatedPtrField<T>* list, bool cached) {
  // The cached lists never grow past one element: the first report adds it and later ones reuse
  // it. A batch about to be sent starts empty and simply gets a new element.
  if (!cached || list->empty()) return list->Add();
  T* e = list->Mutable(0);
  // Without the clearing, an optional field set by an earlier report would survive into a later
  // one that leaves it out.
  e->Clear();
  return e;
}

}  // namespace

SensorSource::SensorSource(MessageRouter* router, int sensorServiceValue,
                           const std::vector<int>& fuelTypes,
                           const std::vector<int>& connectorTypes)
    : ProtocolEndpointBase(router, kServiceId, false),
      mSensorServiceValue(sensorServiceValue),
      mFuelTypes(fuelTypes.begin(), fuelTypes.end()),
      mConnectorTypes(connectorTypes),
      mPending(new projproto::SensorBatch) {
  // Nothing is requested at first, so values reported before the phone asks go to the cache.
  for (auto& v : mRequestValues) v.store(kSensorNotRequested);
}

SensorSource::~SensorSource() = default;

// Common path of the report methods. The fill function runs exactly once, either on the cache or
// on a batch to send. The result is 0 in both cases, so callers cannot tell from it whether the
// value went out.
template <typename Fill>
int SensorSource::report(int kind, Fill fill) {
  // Once a kind is requested, its reports skip the lock altogether. Otherwise the second look,
  // under the lock, waits for any request being handled, whose response and cached value then go
  // out first.
  if (!isRequested(kind)) {
    Autolock l(mLock);
    // A request may have arrived since the first look: the value then goes
    // out, so it is never left in the cache behind the phone's request.
    if (!isRequested(kind)) {
      fill(mPending.get(), true);
      // Each kind has the bit of its own number, so kind 3 sets 1 << 3 = 8. Kinds start at 1,
      // which leaves bit 0 unused.
      mPendingMask |= 1u << kind;
      return 0;
    }
  }
  // The lock has been released by now, so sending does not hold up other reports or requests.
  projproto::SensorBatch batch;
  fill(&batch, false);
  sendSensorBatch(batch);
  return 0;
}

int SensorSource::reportLocationData(uint64_t /*timestamp*/, int32_t latitudeE7,
                                     int32_t longitudeE7, bool hasAccuracy, int32_t accuracyE3,
                                     bool hasAltitude, int32_t altitudeE2, bool hasSpeed,
                                     int32_t speedE3, bool hasBearing, int32_t bearingE6) {
  // Capturing by reference is sound because report runs the function before it returns and does
  // not keep it.
  return report(SENSOR_LOCATION, [&](projproto::SensorBatch* b, bool cached) {
    projproto::LocationData* d = element(b->mutable_location_data(), cached);
    // The time stamp sent is 0, whatever the caller passed.
    d->set_timestamp(0);
    d->set_latitude_e7(latitudeE7);
    d->set_longitude_e7(longitudeE7);
    // Optional values are set only when their flag is given. A missing accuracy is thus absent
    // from the message, which differs from an accuracy of 0. The other reports with such flags
    // follow the same rule.
    if (hasAccuracy) d->set_accuracy_e3(accuracyE3);
    if (hasAltitude) d->set_altitude_e2(altitudeE2);
    if (hasSpeed) d->set_speed_e3(speedE3);
    if (hasBearing) d->set_bearing_e6(bearingE6);
  });
}

int SensorSource::reportCompassData(int32_t bearingE6) {
  // A plain compass report is a 3D one without pitch and roll, so both share one cache slot. If
  // nothing is requested, a plain report also discards the pitch and roll cached earlier.
  return reportCompassData3D(bearingE6, false, 0, false, 0);
}

int SensorSource::reportCompassData3D(int32_t bearingE6, bool hasPitch, int32_t pitchE6,
                                      bool hasRoll, int32_t rollE6) {
  return report(SENSOR_COMPASS, [&](projproto::SensorBatch* b, bool cached) {
    projproto::CompassData* d = element(b->mutable_compass_data(), cached);
    d->set_bearing_e6(bearingE6);
    if (hasPitch) d->set_pitch_e6(pitchE6);
    if (hasRoll) d->set_roll_e6(rollE6);
  });
}

int SensorSource::reportSpeedData(int32_t speedE3, bool hasCruiseEngaged, bool cruiseEngaged,
                                  bool hasCruiseSetSpeed, int32_t cruiseSetSpeed) {
  // Only the speed itself is mandatory. The cruise fields are independent of each other, so a set
  // speed can be reported without saying whether cruise control is engaged.
  return report(SENSOR_SPEED, [&](projproto::SensorBatch* b, bool cached) {
    projproto::SpeedData* d = element(b->mutable_speed_data(), cached);
    d->set_speed_e3(speedE3);
    if (hasCruiseEngaged) d->set_cruise_engaged(cruiseEngaged);
    if (hasCruiseSetSpeed) d->set_cruise_set_speed(cruiseSetSpeed);
  });
}

int SensorSource::reportRpmData(int32_t rpmE3) {
  return report(SENSOR_RPM, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_rpm_data(), cached)->set_rpm_e3(rpmE3);
  });
}

int SensorSource::reportOdometerData(int32_t kmsE1, bool hasTripKms, int32_t tripKmsE1) {
  return report(SENSOR_ODOMETER, [&](projproto::SensorBatch* b, bool cached) {
    projproto::OdometerData* d = element(b->mutable_odometer_data(), cached);
    d->set_kms_e1(kmsE1);
    if (hasTripKms) d->set_trip_kms_e1(tripKmsE1);
  });
}

// Fills whichever fuel values the car knows. With all three flags false the element stays empty
// but is still reported.
void SensorSource::populateFuelData(projproto::FuelData* d, bool hasFuelLevel, int32_t fuelLevel,
                                    bool hasRange, int32_t range, bool hasLowFuelWarning,
                                    bool lowFuelWarning) {
  if (hasFuelLevel) d->set_fuel_level(fuelLevel);
  if (hasRange) d->set_range(range);
  if (hasLowFuelWarning) d->set_low_fuel_warning(lowFuelWarning);
}

int SensorSource::reportFuelData(bool hasFuelLevel, int32_t fuelLevel, bool hasRange, int32_t range,
                                 bool hasLowFuelWarning, bool lowFuelWarning) {
  return report(SENSOR_FUEL, [&](projproto::SensorBatch* b, bool cached) {
    populateFuelData(element(b->mutable_fuel_data(), cached), hasFuelLevel, fuelLevel, hasRange,
                     range, hasLowFuelWarning, lowFuelWarning);
  });
}

int SensorSource::reportParkingBrakeData(bool engaged) {
  return report(SENSOR_PARKING_BRAKE, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_parking_brake_data(), cached)->set_parking_brake(engaged);
  });
}

int SensorSource::reportGearData(int32_t gear) {
  return report(SENSOR_GEAR, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_gear_data(), cached)->set_gear(gear);
  });
}

int SensorSource::reportDiagnosticsData(const uint8_t* data, uint32_t length) {
  return report(SENSOR_DIAGNOSTICS, [&](projproto::SensorBatch* b, bool cached) {
    projproto::DiagnosticsData* d = element(b->mutable_diagnostics_data(), cached);
    // Null data gives a field that is present but empty, and length is ignored. Otherwise protobuf
    // copies the bytes, so the caller's buffer is not needed after the call.
    if (data != nullptr) {
      d->set_dtc(data, length);
    } else {
      d->set_dtc(std::string());
    }
  });
}

int SensorSource::reportNightModeData(bool night) {
  return report(SENSOR_NIGHT_MODE, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_night_mode_data(), cached)->set_night_mode(night);
  });
}

int SensorSource::reportEnvironmentData(bool hasTemperature, int32_t temperatureE3,
                                        bool hasPressure, int32_t pressureE3, bool hasRain,
                                        int32_t rain) {
  return report(SENSOR_ENVIRONMENT, [&](projproto::SensorBatch* b, bool cached) {
    projproto::EnvironmentData* d = element(b->mutable_environment_data(), cached);
    if (hasTemperature) d->set_temperature_e3(temperatureE3);
    if (hasPressure) d->set_pressure_e3(pressureE3);
    if (hasRain) d->set_rain(rain);
  });
}

int SensorSource::reportHvacData(bool hasTarget, int32_t targetE3, bool hasCurrent,
                                 int32_t currentE3) {
  return report(SENSOR_HVAC, [&](projproto::SensorBatch* b, bool cached) {
    projproto::HvacData* d = element(b->mutable_hvac_data(), cached);
    if (hasTarget) d->set_target_temperature_e3(targetE3);
    if (hasCurrent) d->set_current_temperature_e3(currentE3);
  });
}

int SensorSource::reportDrivingStatusData(int32_t status) {
  return report(SENSOR_DRIVING_STATUS, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_driving_status_data(), cached)->set_status(status);
  });
}

int SensorSource::reportDeadReckoningData(bool hasSteeringAngle, int32_t steeringAngleE1,
                                          const int32_t* wheelSpeedsE3, int32_t count) {
  return report(SENSOR_DEAD_RECKONING, [&](projproto::SensorBatch* b, bool cached) {
    projproto::DeadReckoningData* d = element(b->mutable_dead_reckoning_data(), cached);
    if (hasSteeringAngle) d->set_steering_angle_e1(steeringAngleE1);
    d->clear_wheel_speed_e3();
    // A null array or a count of 0 or less reports no wheel speeds, while the steering angle still
    // goes out. Otherwise the array must hold at least count values, which are sent in their given
    // order.
    if (wheelSpeedsE3 != nullptr && count > 0) {
      for (int32_t i = 0; i < count; i++) d->add_wheel_speed_e3(wheelSpeedsE3[i]);
    }
  });
}

int SensorSource::reportPassengerData(bool present) {
  return report(SENSOR_PASSENGER, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_passenger_data(), cached)->set_passenger_present(present);
  });
}

int SensorSource::reportDoorData(bool hasHood, bool hoodOpen, bool hasTrunk, bool trunkOpen,
                                 const bool* doorsOpen, int32_t count) {
  return report(SENSOR_DOOR, [&](projproto::SensorBatch* b, bool cached) {
    projproto::DoorData* d = element(b->mutable_door_data(), cached);
    if (hasHood) d->set_hood_open(hoodOpen);
    if (hasTrunk) d->set_trunk_open(trunkOpen);
    d->clear_door_open();
    // Doors have no labels, only their order in the array, so a caller has to keep that order the
    // same from report to report.
    if (doorsOpen != nullptr && count > 0) {
      for (int32_t i = 0; i < count; i++) d->add_door_open(doorsOpen[i]);
    }
  });
}

int SensorSource::reportLightData(bool hasHeadLight, int32_t headLightState, bool hasTurnIndicator,
                                  int32_t turnIndicatorState, bool hasHazard, bool hazardOn) {
  return report(SENSOR_LIGHT, [&](projproto::SensorBatch* b, bool cached) {
    projproto::LightData* d = element(b->mutable_light_data(), cached);
    if (hasHeadLight) d->set_head_light_state(headLightState);
    if (hasTurnIndicator) d->set_turn_indicator_state(turnIndicatorState);
    if (hasHazard) d->set_hazard_lights_on(hazardOn);
  });
}

int SensorSource::reportTirePressureData(const int32_t* pressuresE2, int32_t count) {
  return report(SENSOR_TIRE_PRESSURE, [&](projproto::SensorBatch* b, bool cached) {
    projproto::TirePressureData* d = element(b->mutable_tire_pressure_data(), cached);
    d->clear_tire_pressures_e2();
    // The tire is likewise known only by its position. Without an array an empty list is reported,
    // and in the cache it replaces the earlier pressures.
    if (pressuresE2 != nullptr && count > 0) {
      for (int32_t i = 0; i < count; i++) d->add_tire_pressures_e2(pressuresE2[i]);
    }
  });
}

int SensorSource::reportAccelerometerData(bool hasX, int32_t xE3, bool hasY, int32_t yE3, bool hasZ,
                                          int32_t zE3) {
  return report(SENSOR_ACCELEROMETER, [&](projproto::SensorBatch* b, bool cached) {
    // The axes are independent: a sensor with only two of them leaves the third absent instead of
    // reporting it as 0.
    projproto::AccelerometerData* d = element(b->mutable_accelerometer_data(), cached);
    if (hasX) d->set_acceleration_x_e3(xE3);
    if (hasY) d->set_acceleration_y_e3(yE3);
    if (hasZ) d->set_acceleration_z_e3(zE3);
  });
}

int SensorSource::reportGyroscopeData(bool hasX, int32_t xE3, bool hasY, int32_t yE3, bool hasZ,
                                      int32_t zE3) {
  return report(SENSOR_GYROSCOPE, [&](projproto::SensorBatch* b, bool cached) {
    projproto::GyroscopeData* d = element(b->mutable_gyroscope_data(), cached);
    if (hasX) d->set_rotation_speed_x_e3(xE3);
    if (hasY) d->set_rotation_speed_y_e3(yE3);
    if (hasZ) d->set_rotation_speed_z_e3(zE3);
  });
}

int SensorSource::reportGpsSatelliteData(int32_t numberInUse, bool hasInView, int32_t count,
                                         const int32_t* prns, const int32_t* snrsE3,
                                         const bool* usedInFix, const int32_t* azimuthsE3,
                                         const int32_t* elevationsE3) {
  return report(SENSOR_GPS_SATELLITE, [&](projproto::SensorBatch* b, bool cached) {
    projproto::GpsSatelliteData* d = element(b->mutable_gps_satellite_data(), cached);
    d->set_number_in_use(numberInUse);
    // This return leaves only the fill function. The number in use is already set and is sent or
    // cached as usual.
    if (!hasInView) return;
    d->set_number_in_view(count);
    // All three arrays are needed for the list of satellites. If one is null, the report still
    // carries both counts but no single satellites.
    if (prns == nullptr || snrsE3 == nullptr || usedInFix == nullptr) return;
    // Azimuth and elevation are sent together or not at all, as one without the other gives no
    // position in the sky.
    const bool position = azimuthsE3 != nullptr && elevationsE3 != nullptr;
    // Each array passed must hold at least count entries. With a count of 0 or less the loop does
    // not run.
    for (int32_t i = 0; i < count; i++) {
      projproto::GpsSatellite* s = d->add_satellites();
      s->set_prn(prns[i]);
      s->set_snr_e3(snrsE3[i]);
      s->set_used_in_fix(usedInFix[i]);
      if (position) {
        s->set_azimuth_e3(azimuthsE3[i]);
        s->set_elevation_e3(elevationsE3[i]);
      }
    }
  });
}

int SensorSource::reportTollCardData(bool present) {
  return report(SENSOR_TOLL_CARD, [&](projproto::SensorBatch* b, bool cached) {
    element(b->mutable_toll_card_data(), cached)->set_is_card_present(present);
  });
}

// Errors skip the cache and the request check, and are passed to sendMessage whether or not the
// phone asked for this sensor.
void SensorSource::reportSensorError(int sensorType, int errorType) {
  projproto::SensorError err;
  err.set_sensor_type(sensorType);
  err.set_sensor_error_type(errorType);
  sendMessage(SENSOR_MESSAGE_ERROR, err);
}

void SensorSource::sendSensorBatch(const projproto::SensorBatch& batch) {
  sendMessage(SENSOR_MESSAGE_BATCH, batch);
}

void SensorSource::sendSensorResponse(int status) {
  projproto::SensorResponse resp;
  resp.set_status(status);
  sendMessage(SENSOR_MESSAGE_RESPONSE, resp);
}

// Handles a request to start or stop the updates of one kind. The period is stored as the request
// value, and nothing here paces the reports by it.
MessageStatus SensorSource::handleSensorRequest(const projproto::SensorRequest& request) {
  const int kind = request.type();
  // Both tests are needed. The set says what is offered, while the range keeps kind - 1 within
  // mRequestValues and the shift within the mask.
  if (mSensors.count(kind) == 0 || kind < 1 || kind > kSensorKinds) {
    ALOGW("Request for sensor %d, which is not offered", kind);
    // The phone gets its answer here. The status returned differs from STATUS_UNEXPECTED_MESSAGE,
    // so the router does not send a second one.
    sendSensorResponse(STATUS_INVALID_SENSOR);
    return STATUS_INVALID_SENSOR;
  }
  const int64_t value = request.min_update_period();
  // Held until the request value is stored. A report that found its kind not requested waits here
  // and then, on its second look, sees the new state.
  Autolock l(mLock);
  // This value ends the updates. Later reports of the kind fill the cache again, ready for the
  // next request.
  if (value == kSensorNotRequested) {
    mRequestValues[kind - 1].store(value, std::memory_order_release);
    sendSensorResponse(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  projproto::SensorBatch cached;
  bool moved = false;
  if (mPendingMask & (1u << kind)) {
    moved = moveFirst(mPending.get(), &cached, kind);
    // The bit is cleared along with the move, so a cached value goes out once at most. For kind 3
    // a mask of 0x0A becomes 0x02, and the other pending kind stays.
    mPendingMask &= ~(1u << kind);
  }
  sendSensorResponse(STATUS_SUCCESS);
  // The response goes first, so the phone knows its request was accepted before a value arrives.
  if (moved) sendSensorBatch(cached);
  // Only now may reports skip the lock and go out: none overtakes the
  // response or the cached value.
  mRequestValues[kind - 1].store(value, std::memory_order_release);
  return STATUS_SUCCESS;
}

MessageStatus SensorSource::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                         const shared_ptr<IoBuffer>& message) {
  // A request is the only message the phone may send to this service; the router reports others
  // back as unexpected.
  if (type != SENSOR_MESSAGE_REQUEST) return STATUS_UNEXPECTED_MESSAGE;
  projproto::SensorRequest req;
  PARSE_OR_UNEXPECTED(req, message->raw() + 2, message->length() - 2);
  return handleSensorRequest(req);
}

void SensorSource::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::SensorSourceService* ss = s->mutable_sensor_source_service();
  // handleSensorRequest checks against the same set, so a kind not announced here is also refused
  // when requested.
  for (int kind : mSensors) ss->add_sensors()->set_sensor_type(kind);
  ss->set_location_characterization(mSensorServiceValue);
  for (int f : mFuelTypes) ss->add_supported_fuel_types(f);
  for (int c : mConnectorTypes) ss->add_supported_ev_connector_types(c);
}

int64_t SensorSource::requestValue(int kind) const {
  // A kind out of range reads as not requested, which also keeps the index below within the array.
  if (kind < 1 || kind > kSensorKinds) return kSensorNotRequested;
  return mRequestValues[kind - 1].load();
}

// Takes the lock because the mask is a plain integer that reports and requests change under it.
// The result is a snapshot and may be out of date once the lock is released.
uint32_t SensorSource::pendingMask() {
  Autolock l(mLock);
  return mPendingMask;
}

}  // namespace proj
