#pragma once
// Vehicle sensor adapter of the advance controller: registers the
// configured sensor kinds and turns the application's vehicle-data records
// (aap/aap_vehicle_data.h) into reports of the sensor endpoint.
#include <aap/aap_configurations.h>
#include <aap/aap_vehicle_data.h>

#include <cstdint>

#include <proj/receiver.h>
#include <proj/sensor_source.h>
#include <proj/shared_ptr.h>

class AAPSensorSource;

// Checks one record of each kind and reports it; results as
// AAPSensorSource::send_sensor_data.
class AAPSensorSourceHelper {
 public:
  explicit AAPSensorSourceHelper(AAPSensorSource* owner) : mOwner(owner) {}

  int send_location_data(const AAP_LocationData& d);
  int send_compass_data(const AAP_CompassData& d);
  int send_speed_data(const AAP_SpeedData& d);
  int send_rpm_data(const AAP_RpmData& d);
  int send_odometer_data(const AAP_OdometerData& d);
  int send_fuel_data(const AAP_FuelData& d);
  int send_parking_break_data(const AAP_ParkingBrakeData& d);
  int send_gear_data(const AAP_GearData& d);
  int send_diagnostics_data(const uint8_t* data, uint32_t length);
  int send_night_mode_data(const AAP_NightModeData& d);
  int send_environment_data(const AAP_EnvData& d);
  int send_hvac_data(const AAP_HVACData& d);
  int send_driving_status_data(const AAP_DrivingStatusData& d);
  // An invalid wheel count is cleared in d.
  int send_dead_reckoning_data(AAP_DeadReckData& d);
  int send_passenger_data(const AAP_PassengerData& d);
  // An invalid door count is cleared in d.
  int send_door_data(AAP_DoorData& d);
  int send_light_data(const AAP_LightData& d);
  int send_tire_pressure_data(const AAP_TirePressureData& d);
  int send_accelerometer_data(const AAP_AcceleroMeterData& d);
  int send_gyroscope_data(const AAP_GyroData& d);
  int send_gps_satellite_data(const AAP_GpsSateliteData& d);
  int send_toll_card_data(const AAP_TollCardData& d);
  int send_sensor_errors(const AAP_SensorErrorData& d);

 private:
  // The endpoint when the kind is registered, else null (logged).
  proj::SensorSource* registered(int kind);
  static int result(int r, const char* what);
  AAPSensorSource* mOwner;
};

class AAPSensorSource {
 public:
  AAPSensorSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                  AAPConfigurations* configuration);
  ~AAPSensorSource();
  AAPSensorSource(const AAPSensorSource&) = delete;
  AAPSensorSource& operator=(const AAPSensorSource&) = delete;

  // Registers the sensor kinds and the endpoint.
  bool init();
  // Releases the helper: later records fail.
  void shutdown();
  // 0 reported; -1 wrong size, no helper, report failure or invalid light
  // or tire values; 0x101 unknown type or invalid sensor error; 0x10B kind
  // not registered or no endpoint; 0x103 no memory. A dead-reckoning or
  // door record with an invalid count is reported with the count cleared
  // in data.
  int send_sensor_data(AAP_SensorType type, uint32_t size, uint8_t* data);

  proj::SensorSource* endpoint() const { return mEndpoint; }
  bool isRegistered(int kind) const { return kind >= 1 && kind <= 22 && mRegistered[kind] != 0; }

 private:
  friend class AAPSensorSourceHelper;
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::SensorSource* mEndpoint = nullptr;
  AAPSensorSourceHelper* mHelper = nullptr;
  AAPConfigurations* mConfiguration = nullptr;
  uint32_t mSensorCount = 0;
  uint32_t mSensorServiceValue = 0;
  AAP_SensorType* mSensors = nullptr;
  uint32_t mFuelTypeCount = 0;
  AAP_FuelType mFuelTypes[12] = {};
  uint32_t mConnectorTypeCount = 0;
  AAP_EvConnectorType mConnectorTypes[11] = {};
  uint8_t mRegistered[23] = {};
};
