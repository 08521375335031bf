#pragma once
// Owner of the adapters for the services beyond audio, video and input:
// sensors, Bluetooth pairing, phone status, media playback and browsing.
#include <aap/aap_configurations.h>
#include <aap/aap_types.h>

#include <cstdint>

#include <proj/receiver.h>
#include <proj/shared_ptr.h>

// Event records of the public API; defined in aap/aap_api.h.
struct AAP_BtPairReqEvent;
struct AAP_BtAuthStatusEvent;
struct AAP_MediaPlaybackInfo;
struct AAP_MediaDataComm;

class AAPSensorSource;
class AAPBluetoothEndpoint;
class AAPMediaPlayback;
class AAPMediaBrowsing;
class AAPPhoneStatus;

// Implemented by the session; slots in this order. What is passed is valid
// only during the call.
class AAPAdvanceControllerCb {
 public:
  virtual ~AAPAdvanceControllerCb() = default;
  virtual void adv_bt_pairing_req_cb(AAP_BtPairReqEvent* event) = 0;
  virtual void adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent* event) = 0;
  virtual void ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo* info) = 0;
  virtual void ac_get_media_playback_metadata_cb(void* data, uint32_t length) = 0;
  virtual void ac_get_media_browsing_cb(AAP_MediaDataComm* node) = 0;
  virtual void ac_phone_status_cb(void* data, uint32_t length) = 0;
};

class AAPAdvanceController {
 public:
  AAPAdvanceController(AAPConfigurations* configuration,
                       const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~AAPAdvanceController();
  AAPAdvanceController(const AAPAdvanceController&) = delete;
  AAPAdvanceController& operator=(const AAPAdvanceController&) = delete;

  // Initialises the adapters that exist; always 0.
  int init(AAPAdvanceControllerCb* callbacks);
  void shutdown();

  int ac_send_sensor_data(AAP_SensorType type, uint32_t size, uint8_t* data);
  void ac_send_bt_ready_to_pair(uint8_t already_paired);
  int ac_send_bt_auth_data(char* auth_data, uint32_t length, int pairing_type);
  int ac_get_media_info(uint32_t start_index, char* path, uint8_t need_album_art);
  int ac_send_media_action(char* path, AAP_ActionType action);
  int ac_send_ph_action(char* caller_number, char* caller_id, AAP_ActionType action);

  AAPSensorSource* sensorSource() const { return mSensor; }
  AAPBluetoothEndpoint* bluetooth() const { return mBluetooth; }
  AAPMediaPlayback* mediaPlayback() const { return mPlayback; }
  AAPMediaBrowsing* mediaBrowsing() const { return mBrowsing; }
  AAPPhoneStatus* phoneStatus() const { return mPhone; }

 private:
  AAPSensorSource* mSensor = nullptr;
  AAPBluetoothEndpoint* mBluetooth = nullptr;
  AAPMediaPlayback* mPlayback = nullptr;
  AAPMediaBrowsing* mBrowsing = nullptr;
  AAPPhoneStatus* mPhone = nullptr;
};
