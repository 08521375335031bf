#pragma once
// The aap_* calls libprojjni makes, as one table. The library calls the SDK
// through it; tests put a recording table in its place to see the records
// the natives build, and to deliver events through the callback table the
// natives registered.
#include <aap/aap_api.h>

extern "C" {

struct ProjJniApi {
  uint32_t (*get_sdk_version)(AAP_Version*);
  uint32_t (*create_session)(const char*, const AAP_WifiInfo*, const AAP_CallbackList*, uint32_t*);
  uint32_t (*destroy_session)(uint32_t*);
  uint32_t (*start_session)(uint32_t*, const AAP_StartInfo*);
  uint32_t (*stop_session)(uint32_t*);
  uint32_t (*supported_device_list)(uint32_t*, uint32_t, const AAP_DeviceInfo*, uint8_t, uint8_t);
  uint32_t (*ready_to_switch)(uint32_t*, AAP_DevSwitchStatus);
  uint32_t (*set_attributes)(uint32_t*, const AAP_Attributes*);
  uint32_t (*set_extended_attributes)(uint32_t*, const AAP_ExtAttributes*);
  uint32_t (*set_cert_verification_time)(uint32_t*, int32_t);
  uint32_t (*send_touch_input)(uint32_t*, const AAP_TouchEvent*);
  uint32_t (*update_touchpad_sensitivity)(uint32_t*, const AAP_TouchPadSensitivity*);
  uint32_t (*send_key_input)(uint32_t*, const AAP_KeyEvent*);
  uint32_t (*send_stream_focus_state)(uint32_t*, AAP_StreamType, AAP_StreamState, uint8_t);
  uint32_t (*audio_setup)(uint32_t*, AAP_StreamType, uint8_t);
  uint32_t (*send_vehicle_data)(uint32_t*, const AAP_VehicleDataReq*);
  uint32_t (*send_action)(uint32_t*, const AAP_ActionComm*);
  uint32_t (*send_vec_data)(uint32_t*, const uint8_t*, uint32_t);
  uint32_t (*send_bt_auth_data)(uint32_t*, const char*, uint32_t, int32_t);
  uint32_t (*bt_ready_to_pair)(uint32_t*, uint8_t);
  uint32_t (*send_call_availability_status)(uint32_t*, uint8_t);
  uint32_t (*update_player_info)(uint32_t*, AAP_StreamType, const void*, uint32_t);
};

// Replaces the table (null: the SDK's own functions again). Test use only.
void projjni_test_set_api(const ProjJniApi* api);
// The SDK's own table.
const ProjJniApi* projjni_sdk_api(void);
// Global references the library holds at this moment.
long projjni_test_global_refs(void);
// The last session status the callbacks kept.
uint32_t projjni_test_session_event(void);
// Session contexts alive.
long projjni_test_contexts(void);

// Callbacks that are exported but not placed in the table.
int aap_native_app_cb(void* user_data);
int aap_on_notification_recv_cb(void* user_data, const char* text);
}
