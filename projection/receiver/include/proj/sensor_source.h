#pragma once
// Vehicle sensors for the phone. A value of a sensor the phone has not
// requested is kept (the latest per kind) and sent once the phone asks for
// that sensor; after that every value goes out at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <proj/endpoint.h>
#include <proj/kit.h>
#include <proj/status.h>

namespace projproto {
class SensorBatch;
class SensorRequest;
class FuelData;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  SENSOR_MESSAGE_REQUEST = 0x8001,
  SENSOR_MESSAGE_RESPONSE = 0x8002,
  SENSOR_MESSAGE_BATCH = 0x8003,
  SENSOR_MESSAGE_ERROR = 0x8004,
};

// Sensor kinds as the phone numbers them.
enum SensorKind : int {
  SENSOR_LOCATION = 1,
  SENSOR_COMPASS = 2,
  SENSOR_SPEED = 3,
  SENSOR_RPM = 4,
  SENSOR_ODOMETER = 5,
  SENSOR_FUEL = 6,
  SENSOR_PARKING_BRAKE = 7,
  SENSOR_GEAR = 8,
  SENSOR_DIAGNOSTICS = 9,
  SENSOR_NIGHT_MODE = 10,
  SENSOR_ENVIRONMENT = 11,
  SENSOR_HVAC = 12,
  SENSOR_DRIVING_STATUS = 13,
  SENSOR_DEAD_RECKONING = 14,
  SENSOR_PASSENGER = 15,
  SENSOR_DOOR = 16,
  SENSOR_LIGHT = 17,
  SENSOR_TIRE_PRESSURE = 18,
  SENSOR_ACCELEROMETER = 19,
  SENSOR_GYROSCOPE = 20,
  SENSOR_GPS_SATELLITE = 21,
  SENSOR_TOLL_CARD = 22,
};
constexpr int kSensorKinds = 22;
// Request value of a sensor the phone has not asked for.
constexpr int64_t kSensorNotRequested = -1;

class SensorSource : public ProtocolEndpointBase {
 public:
  static constexpr uint8_t kServiceId = 7;

  SensorSource(MessageRouter* router, int sensorServiceValue, const std::vector<int>& fuelTypes,
               const std::vector<int>& connectorTypes);
  ~SensorSource() override;

  // Before the endpoint is registered.
  void registerSensor(int kind) { mSensors.insert(kind); }

  int reportLocationData(uint64_t timestamp, int32_t latitudeE7, int32_t longitudeE7,
                         bool hasAccuracy, int32_t accuracyE3, bool hasAltitude, int32_t altitudeE2,
                         bool hasSpeed, int32_t speedE3, bool hasBearing, int32_t bearingE6);
  int reportCompassData(int32_t bearingE6);
  int reportCompassData3D(int32_t bearingE6, bool hasPitch, int32_t pitchE6, bool hasRoll,
                          int32_t rollE6);
  int reportSpeedData(int32_t speedE3, bool hasCruiseEngaged, bool cruiseEngaged,
                      bool hasCruiseSetSpeed, int32_t cruiseSetSpeed);
  int reportRpmData(int32_t rpmE3);
  int reportOdometerData(int32_t kmsE1, bool hasTripKms, int32_t tripKmsE1);
  int reportFuelData(bool hasFuelLevel, int32_t fuelLevel, bool hasRange, int32_t range,
                     bool hasLowFuelWarning, bool lowFuelWarning);
  static void populateFuelData(projproto::FuelData* data, bool hasFuelLevel, int32_t fuelLevel,
                               bool hasRange, int32_t range, bool hasLowFuelWarning,
                               bool lowFuelWarning);
  int reportParkingBrakeData(bool engaged);
  int reportGearData(int32_t gear);
  int reportDiagnosticsData(const uint8_t* data, uint32_t length);
  int reportNightModeData(bool night);
  int reportEnvironmentData(bool hasTemperature, int32_t temperatureE3, bool hasPressure,
                            int32_t pressureE3, bool hasRain, int32_t rain);
  int reportHvacData(bool hasTarget, int32_t targetE3, bool hasCurrent, int32_t currentE3);
  int reportDrivingStatusData(int32_t status);
  int reportDeadReckoningData(bool hasSteeringAngle, int32_t steeringAngleE1,
                              const int32_t* wheelSpeedsE3, int32_t count);
  int reportPassengerData(bool present);
  int reportDoorData(bool hasHood, bool hoodOpen, bool hasTrunk, bool trunkOpen,
                     const bool* doorsOpen, int32_t count);
  int reportLightData(bool hasHeadLight, int32_t headLightState, bool hasTurnIndicator,
                      int32_t turnIndicatorState, bool hasHazard, bool hazardOn);
  int reportTirePressureData(const int32_t* pressuresE2, int32_t count);
  int reportAccelerometerData(bool hasX, int32_t xE3, bool hasY, int32_t yE3, bool hasZ,
                              int32_t zE3);
  int reportGyroscopeData(bool hasX, int32_t xE3, bool hasY, int32_t yE3, bool hasZ, int32_t zE3);
  int reportGpsSatelliteData(int32_t numberInUse, bool hasInView, int32_t count,
                             const int32_t* prns, const int32_t* snrsE3, const bool* usedInFix,
                             const int32_t* azimuthsE3, const int32_t* elevationsE3);
  int reportTollCardData(bool present);

  void reportSensorError(int sensorType, int errorType);
  void sendSensorBatch(const projproto::SensorBatch& batch);
  void sendSensorResponse(int status);
  MessageStatus handleSensorRequest(const projproto::SensorRequest& request);
  // Nothing sends sensor values on a timer.
  void tick(uint64_t /*now*/) {}

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

  // Test and diagnostics view.
  int64_t requestValue(int kind) const;
  uint32_t pendingMask();

 private:
  // fill(batch, cached) writes one element of kind into batch; cached tells
  // it to reuse the batch's first element of the kind.
  template <typename Fill>
  int report(int kind, Fill fill);
  bool isRequested(int kind) const {
    return mRequestValues[kind - 1].load(std::memory_order_acquire) != kSensorNotRequested;
  }

  std::set<int> mSensors;
  int mSensorServiceValue;
  std::set<int> mFuelTypes;
  std::vector<int> mConnectorTypes;
  // One per kind 1 to 22. Written under mLock so that a value that finds
  // its kind unrequested can re-check before it is cached.
  std::atomic<int64_t> mRequestValues[kSensorKinds];
  ProjMutex mLock;
  std::unique_ptr<projproto::SensorBatch> mPending;  // guarded by mLock
  uint32_t mPendingMask = 0;                         // guarded by mLock
};

}  // namespace proj
