#pragma once
// The projection session: one connection with one phone. The service creates
// it, hands every later request to aap_service_session_process_request (the
// request gate) and destroys it. Requests and the lower layers' events run
// one at a time on the session work queue "THREAD_101" under the session
// mutex; results reach the application through event_cb, called on that
// thread with the mutex held (its arguments are valid only during the call).
//
// Session ids are nonzero 32-bit values unique among live sessions; every
// event carries the id of its session.
#include <aap/aap_advance_controller.h>
#include <aap/aap_configurations.h>
#include <aap/aap_hu_attributes.h>
#include <aap/aap_input_source.h>
#include <aap/aap_session_queue.h>
#include <aap/aap_transport.h>
#include <aap/aap_types.h>
#include <aap/aap_vec_interface.h>
#include <aap/cc_core_controller.h>
#include <hu/callgate.h>
#include <omra_osal.h>

#include <atomic>
#include <cstdint>

#include <proj/kit.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAP_CCIfaceCallbacks;
class AAP_CCVideoSinkCallbacks;
class AAP_CCAduioSinkCallbacks;
class AAP_AdvControllerCb;
class AAP_VECCb;

// Status codes of the session layer.
enum : uint32_t {
  AAP_STATUS_OK = 0,
  AAP_STATUS_INVALID_PARAM = 0x101,
  AAP_STATUS_MUTEX_FAILED = 0x102,
  // The same code for any resource of the OS (a socket, a port, a thread).
  AAP_STATUS_OS_RESOURCE = 0x102,
  AAP_STATUS_NO_MEMORY = 0x103,
  AAP_STATUS_WRONG_STATE = 0x108,
  AAP_STATUS_BUSY = 0x109,
  AAP_STATUS_WRONG_SESSION_STATE = 0x10B,
  AAP_STATUS_NO_COMPONENT = 0x10C,
  AAP_REASON_COMM_ERROR = 0x118,
  AAP_REASON_SWITCHED = 0x121,
  AAP_REASON_SWITCH_FAILED = 0x122,
};

// Error text fields of error events.
#define AAP_ERROR_TEXT_LEN 256u
// Thread timing out a phone that opened the link but never speaks.
#define AAP_UNSUPPORTED_DEVICE_TIMEOUT_MS 18000u

// Projection event kinds (E_AAP_EVENT_PROJECTION).
enum : uint32_t {
  AAP_PROJ_VIDEO_PLAYBACK_STARTED = 1025,
  AAP_PROJ_VIDEO_PLAYBACK_STOPPED = 1026,
  AAP_PROJ_VIDEO_SETUP = 1027,
  AAP_PROJ_VIDEO_RESOLUTION = 1028,
};

typedef int (*AAP_SessionEventCb)(uint32_t session_id, AAP_CommEvent* event, void* user_data);

// Owned by the service; fields the callback classes touch from the
// receiver's and the adapters' threads without the mutex are atomics.
struct AAP_SessionHandle {
  uint32_t session_id;
  AAP_HUAttributes* hu_attributes;
  std::atomic<uint32_t> state;
  OMRA_MutexHandle mutex;
  bool mutex_created;
  AAP_SessionEventCb event_cb;
  void* user_data;
  uint64_t native_window;
  SessionWorkQueue* work_queue;
  bool work_queue_closing;
  // The request gate's calls in progress: destroy closes it first, waits
  // for them, and only then takes the session down. Closed with
  // hu_call_gate_close: a second destroy never waits on the gate the first
  // frees.
  hu::CallGate gate;
  // Set by destroy: the last link teardown also releases the certificates.
  bool destroying;
  aap::AAPTransportIface* transport_iface;
  proj::shared_ptr<proj::ProjReceiver> receiver;
  uint8_t video_setup_option;
  uint8_t probe_only;
  AAP_DeviceInfo current_device;
  AAP_ConfigParams thread_configs;
  std::atomic<bool> device_alive;
  AAP_SessionInfo* session_info;
  CoreController* core_controller;
  AAPAdvanceController* advance_controller;
  AAPConfigurations* core_config;
  AAP_CCIfaceCallbacks* cc_iface_callbacks;
  AAP_CCVideoSinkCallbacks* cc_videosink_callbacks;
  AAP_CCAduioSinkCallbacks* cc_audiosink_callbacks;
  AAPInputSource* input_source;
  AAP_AdvControllerCb* adv_controller_cb;
  AAPVECInterface* vec_interface;
  AAP_VECCb* vec_cb;
  int32_t cert_verification_time;
  uint8_t cert_time_set;
  AAP_WifiInfo wifi_info;
  // Set by a switch until the new phone's discovery, a start or a
  // disconnect: a stop meanwhile is ignored, and a status that no link
  // queued waits it out.
  std::atomic<uint8_t> device_switched;
  // The number of the link now served, counted per link started (a start,
  // a switch's restart; 0: none yet). A link's callbacks tag the statuses
  // they queue with its number: one of a link that is no longer this one
  // (the one a switch replaced) is dropped, one of this link passes even
  // while device_switched is set, so its end always reaches the
  // application. Written on "THREAD_101" only.
  std::atomic<uint32_t> current_link;
};

// ---- lifecycle (results: the status codes above)

uint32_t aap_service_create_session(AAP_SessionHandle** out, const AAP_CreateSessionReq* request,
                                    AAP_SessionEventCb event_cb, void* user_data);
// Run by the work item only.
uint32_t aap_service_start_session(AAP_SessionHandle* session, const AAP_StartInfo* start);
// A given info record gets status word 0 on success.
uint32_t aap_service_stop_session(AAP_SessionHandle* session, AAP_SessionInfo* info);
// Stops when started, frees everything and nulls *session. 0x109 at once
// while another destroy of the session runs (that one frees it). From the
// session's own event_cb it nulls *session and returns 0 at once: requests
// are refused from then on, and the session is taken down on "THREAD_101"
// once the callback's work has returned.
uint32_t aap_service_destroy_session(AAP_SessionHandle** session);
// The application's answer to the phone's switch request (1: ready).
uint32_t aap_service_device_ready_to_switch(AAP_SessionHandle* session, AAP_DevSwitchStatus status);
uint32_t aap_service_set_session_state(AAP_SessionHandle* session, AAP_SessionStatus state);
// The request gate: accepts by state, queues a copy of the request and
// returns 0 at once (both outputs then 0); 0x108 when refused by the state
// or because the session is being destroyed, 0x109 (nothing copied) when
// the session's requests fill its queue, 0x103 when the copy could not be
// made. A stop goes ahead of the queued requests and is never refused for
// the bound.
uint32_t aap_service_session_process_request(AAP_SessionHandle* session,
                                             const AAP_CommRequest* request,
                                             AAP_CommResponse** response, uint32_t* response_size);

// ---- operations, run on "THREAD_101" under the session mutex

uint32_t aap_service_set_attributes(AAP_SessionHandle* session, const AAP_Attributes* attributes);
uint32_t aap_service_set_extended_attributes(AAP_SessionHandle* session,
                                             const AAP_ExtAttributes* attributes);
uint32_t aap_service_session_handle_touch_event(AAP_SessionHandle* session, AAP_TouchEvent* event);
uint32_t aap_service_session_handle_touchpad_event(AAP_SessionHandle* session,
                                                   const AAP_TouchPadSensitivity* sensitivity);
uint32_t aap_service_session_key_event(AAP_SessionHandle* session, const AAP_KeyEvent* key);
uint32_t aap_service_session_send_action(AAP_SessionHandle* session, AAP_ActionComm* action);
uint32_t aap_service_session_get_media_info(AAP_SessionHandle* session, AAP_GetMediaInfo* info);
uint32_t aap_service_session_send_bt_auth_data(AAP_SessionHandle* session, AAP_BtAuthDataReq* data);
uint32_t aap_service_session_send_bt_ready_to_pair(AAP_SessionHandle* session,
                                                   const AAP_BtReadyToPairDataReq* ready);
// The payload of SEND_VEHICLE_DATA.
uint32_t aap_service_session_send_vehicle_data(AAP_SessionHandle* session, AAP_VehicleDataMsg* data);
uint32_t aap_service_session_audio_start_noti(AAP_SessionHandle* session, AAP_StreamType stream,
                                              uint8_t ready);
uint32_t aap_service_session_send_stream_focus(AAP_SessionHandle* session, AAP_StreamType stream,
                                               AAP_StreamState state, uint8_t unsolicited);
uint32_t aap_service_session_send_call_availability_status(AAP_SessionHandle* session,
                                                           const AAP_CallAvailability* call);
uint32_t aap_service_supported_device_list(AAP_SessionHandle* session, AAP_SupportedDevList* list);
uint32_t aap_service_session_update_player_info(AAP_SessionHandle* session, AAP_PlayerInfo* info);
uint32_t aap_service_session_send_vec_data(AAP_SessionHandle* session);

// Input device rules shared by create and the extended attributes: 0 when
// the combination is valid; has_* tell which kinds are present.
uint32_t aap_session_check_input_combination(uint32_t num_devices, const AAP_InputDevType* kinds,
                                             const AAP_KeyInfo* keys,
                                             const AAP_TouchPadInfo* touch_pad, bool* has_ts,
                                             bool* has_tp, bool* has_keys);
