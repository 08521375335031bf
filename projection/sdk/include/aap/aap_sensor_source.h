#pragma once
// Vehicle sensor adapter of the advance controller.
#include <aap/aap_configurations.h>

#include <cstdint>

#include <proj/receiver.h>
#include <proj/sensor_source.h>
#include <proj/shared_ptr.h>

class AAPSensorSourceHelper;

class AAPSensorSource {
 public:
  AAPSensorSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                  AAPConfigurations* configuration);
  ~AAPSensorSource();
  AAPSensorSource(const AAPSensorSource&) = delete;
  AAPSensorSource& operator=(const AAPSensorSource&) = delete;

  // Registers the sensor kinds and the endpoint.
  bool init();
  void shutdown();
  int send_sensor_data(AAP_SensorType type, uint32_t size, uint8_t* data);

 private:
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  AAPConfigurations* mConfiguration;
  proj::SensorSource* mEndpoint = nullptr;
  AAPSensorSourceHelper* mHelper = nullptr;
};
