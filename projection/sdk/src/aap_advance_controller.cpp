// Creates, initialises, shuts down and destroys the advance adapters in a
// fixed order and forwards the session's requests to them.
#include <aap/aap_advance_controller.h>
#include <aap/aap_bluetooth_endpoint.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_phone_status.h>
#include <aap/aap_sensor_source.h>

#include <new>

#include "sdk_log.h"

namespace {
constexpr const char* kTag = "ADV_CNT_IFACE";
constexpr uint32_t kModule = 8;
#define ALOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)
constexpr int kNotInitialised = 0x10B;
constexpr int kInvalidParams = 0x101;
constexpr uint32_t kMaxAuthLength = 256;
}  // namespace

AAPAdvanceController::AAPAdvanceController(AAPConfigurations* configuration,
                                           const proj::shared_ptr<proj::ProjReceiver>& receiver) {
  if (configuration == nullptr) {
    ALOG(1, "Configuration obj is NULL\n");
    return;
  }
  mSensor = new (std::nothrow) AAPSensorSource(receiver, configuration);
  if (mSensor == nullptr) ALOG(1, "Failed to instantiate Sensor Source Endpoint\n");
  mBluetooth = new (std::nothrow) AAPBluetoothEndpoint(receiver, configuration);
  if (mBluetooth == nullptr) ALOG(1, "Failed to instantiate Bluetooth Endpoint\n");
  if (configuration->is_feature_subscribed(AAP_SUBSCRIBE_MEDIA_PLAYBACK)) {
    mPlayback = new (std::nothrow) AAPMediaPlayback(receiver);
    if (mPlayback == nullptr) ALOG(1, "Failed to instantiate Media playback class\n");
  } else {
    ALOG(2, "Media playback feature is not subscribed by application\n");
  }
  if (configuration->is_feature_subscribed(AAP_SUBSCRIBE_MEDIA_BROWSING)) {
    mBrowsing = new (std::nothrow) AAPMediaBrowsing(receiver);
    if (mBrowsing == nullptr) ALOG(1, "Failed to instantiate Media browsing class\n");
  } else {
    ALOG(2, "Media browsing feature is not subscribed by application\n");
  }
  if (configuration->is_feature_subscribed(AAP_SUBSCRIBE_PHONE))
    mPhone = new (std::nothrow) AAPPhoneStatus(receiver);
  else
    ALOG(2, "Phone feature is not subscribed by application\n");
}

AAPAdvanceController::~AAPAdvanceController() {
  if (mSensor) {
    ALOG(3, "Destroying SensorSource\n");
    delete mSensor;
    mSensor = nullptr;
  }
  if (mBluetooth) {
    ALOG(3, "Destroying Bluetoothendpoint\n");
    delete mBluetooth;
    mBluetooth = nullptr;
  }
  if (mPlayback) {
    ALOG(3, "Destroying MediaPlaybackEndpoint\n");
    delete mPlayback;
    mPlayback = nullptr;
  }
  if (mBrowsing) {
    ALOG(3, "Destroying MediaBrowsingEndpoint\n");
    delete mBrowsing;
    mBrowsing = nullptr;
  }
  if (mPhone) {
    ALOG(3, "Destroying PhoneStatus Endpoint\n");
    delete mPhone;
    mPhone = nullptr;
  }
}

int AAPAdvanceController::init(AAPAdvanceControllerCb* callbacks) {
  if (mSensor && !mSensor->init()) ALOG(1, "Failed to initialize sensor source\n");
  if (mBluetooth && !mBluetooth->init(callbacks)) ALOG(1, "Failed to initialize Bluetooth\n");
  if (mPlayback && mPlayback->media_playback_init(callbacks) != 0)
    ALOG(1, "Media playback init failed\n");
  if (mBrowsing && mBrowsing->media_browser_init(callbacks) != 0)
    ALOG(1, "Media browsing init failed\n");
  if (mPhone && mPhone->phone_status_init(callbacks) != 0) ALOG(1, "Phone status init failed\n");
  return 0;
}

void AAPAdvanceController::shutdown() {
  if (mSensor) mSensor->shutdown();
  if (mBluetooth) mBluetooth->shutdown();
  if (mPlayback) mPlayback->media_playback_shutdown();
  if (mBrowsing) mBrowsing->media_browser_shutdown();
  if (mPhone) mPhone->phone_status_shutdown();
  ALOG(3, "AdvanceController shutdown done\n");
}

int AAPAdvanceController::ac_send_sensor_data(AAP_SensorType type, uint32_t size, uint8_t* data) {
  if (data == nullptr) {
    ALOG(1, "Invalid input parameter\n");
    return kInvalidParams;
  }
  if (mSensor == nullptr) {
    ALOG(1, "Sensor source object not yet created\n");
    return kNotInitialised;
  }
  return mSensor->send_sensor_data(type, size, data);
}

void AAPAdvanceController::ac_send_bt_ready_to_pair(uint8_t already_paired) {
  if (mBluetooth == nullptr) {
    ALOG(1, "BT end point object not yet created\n");
    return;
  }
  mBluetooth->send_bt_ready_to_pair(already_paired);
  ALOG(4, "Sent BT ready to pair info to phone\n");
}

int AAPAdvanceController::ac_send_bt_auth_data(char* auth_data, uint32_t length, int pairing_type) {
  if (auth_data == nullptr || length >= kMaxAuthLength || mBluetooth == nullptr) {
    ALOG(1, "Invalid param. pcBTdata=%p, uiLen=%u, BT=%p\n", static_cast<void*>(auth_data), length,
         static_cast<void*>(mBluetooth));
    return kInvalidParams;
  }
  mBluetooth->send_bt_auth_data(auth_data, pairing_type);
  ALOG(4, "Sent BT authentication data to phone\n");
  return 0;
}

int AAPAdvanceController::ac_get_media_info(uint32_t start_index, char* path,
                                            uint8_t need_album_art) {
  if (path == nullptr) {
    ALOG(1, "Invalid input parameter\n");
    return kInvalidParams;
  }
  if (mBrowsing == nullptr) {
    ALOG(1, "Media browser object not yet created\n");
    return kNotInitialised;
  }
  ALOG(3, "Requesting to get media info.uiStartIndex=%u, pcPath=%s, bNeedAlbumArt=%d\n",
       start_index, path, need_album_art);
  if (mBrowsing->get_media_info(start_index, path, need_album_art) != 0) {
    ALOG(1, "get_media_info failed\n");
    return -1;
  }
  ALOG(3, "Requested to get media info\n");
  return 0;
}

int AAPAdvanceController::ac_send_media_action(char* path, AAP_ActionType action) {
  if (path == nullptr) {
    ALOG(1, "Invalid input parameter\n");
    return kInvalidParams;
  }
  if (mBrowsing == nullptr) {
    ALOG(1, "Media browser object not yet created\n");
    return kNotInitialised;
  }
  ALOG(3, "Sending action=%d for media\n", static_cast<int>(action));
  if (mBrowsing->send_media_action(path, action) != 0) {
    ALOG(1, "send_action for media failed\n");
    return -1;
  }
  ALOG(3, "send_action for media sent\n");
  return 0;
}

int AAPAdvanceController::ac_send_ph_action(char* caller_number, char* caller_id,
                                            AAP_ActionType action) {
  if (mPhone == nullptr) {
    ALOG(1, "Phone status object not yet created\n");
    return kNotInitialised;
  }
  ALOG(3, "Reporting action=%d\n", static_cast<int>(action));
  if (mPhone->send_ph_action(caller_number, caller_id, action) != 0) {
    ALOG(1, "send_report_action failed\n");
    return -1;
  }
  ALOG(3, "send_report_action sent\n");
  return 0;
}
