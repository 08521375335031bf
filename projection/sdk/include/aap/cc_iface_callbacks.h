#pragma once
// What the core controller tells the session; the session implements it.
#include <aap/aap_types.h>

#include <cstdint>

typedef uint32_t AAP_ByeByeReason;

class CcIfaceControllerCb {
 public:
  virtual ~CcIfaceControllerCb() = default;
  // Three icons, the label and the device name, each bytes and length.
  virtual void cc_service_discovery_req_cb(const uint8_t* icon_small, uint32_t icon_small_len,
                                           const uint8_t* icon_medium, uint32_t icon_medium_len,
                                           const uint8_t* icon_large, uint32_t icon_large_len,
                                           const uint8_t* label, uint32_t label_len,
                                           const uint8_t* device_name, uint32_t device_name_len) = 0;
  virtual void cc_unrecoverable_error_cb(int code) = 0;
  virtual void cc_bugreport_req_cb(int64_t timestamp) = 0;
  virtual void cc_ping_res_cb(int64_t timestamp) = 0;
  virtual void cc_battery_status_noti_cb(int level, int remaining, bool critical) = 0;
  virtual void cc_car_connected_device_req_cb() = 0;
  virtual void cc_user_switch_req_cb(AAP_DeviceInfo* device) = 0;
  virtual void cc_byebye_req_cb(AAP_ByeByeReason reason) = 0;
  virtual void cc_byebye_res_cb() = 0;
  virtual void cc_resource_focus_cb(AAP_StreamRequest request) = 0;
  // A navigation record; valid for the call only.
  virtual void cc_nav_status_cb(const uint8_t* data, uint32_t length) = 0;
  virtual void cc_mic_state_cb(AAP_StreamType stream, AAP_AudioState state) = 0;
  virtual void cc_wifi_low_signal_strength_cb(int strength) = 0;
};
