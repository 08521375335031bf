#pragma once
// The control session of a device's iAP2 link (link session 1): dispatch of
// received messages, identification, feature start, senders and handlers.
// Results go to the device callback slots of the daemon core.
#include <appledevd/devices.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <stdint.h>

#include <string>

struct iAP2FileTransfer;

// Kinds of pending client requests (context and completion per kind).
enum iap2_request_kind {
  IAP2_REQ_APP_LAUNCH,
  IAP2_REQ_DEVICE_AUDIO,
  IAP2_REQ_BT_UPDATES,
  IAP2_REQ_CALL_STATE,
  IAP2_REQ_COMMUNICATIONS,
  IAP2_REQ_POWER_SOURCE,
  IAP2_REQ_MEDIA_LIBRARY_UPDATES,
  IAP2_REQ_PLAY_CURRENT_SELECTION,
  IAP2_REQ_PLAY_COLLECTION,
  IAP2_REQ_PLAY_ITEMS,
  IAP2_REQ_LOCATION,
  IAP2_REQ_VEHICLE_STATUS,
  IAP2_REQ_BT_COMPONENT,
  IAP2_REQ_WIFI_INFORMATION,
  IAP2_REQ_COUNT,
  IAP2_REQ_NONE = -1,  // frees only
};

// Completion of a client request: (context, 1 sent / 0 not / -1 queued but
// dropped unsent when the link gave up or reset mid-message, device, value).
typedef void (*iap2_request_done)(void* context, int result, ipod_device_session* device,
                                  int value);

// Call state (slot 23) and communications (slot 25) records.
struct iap2_call_state {
  char* remote_id;
  char* display_name;
  char* call_uuid;
  char* address_book_id;
  char* label;
  uint8_t status, direction, service, is_conferenced, conference_group, disconnect_reason;
};
struct iap2_communications {
  uint32_t signal_strength;
  uint32_t registration_status;
  uint8_t airplane_mode;
  char* carrier_name;
  uint8_t values[13];  // parameters 5..17 in id order
};

extern "C" {

// The link's device record (none when the link has no device).
ipod_device_session* iap2_device_of(iAP2Link* link);

// Records the pending client request of a kind (the daemon core calls this
// right before a sender). The completion runs once, for the next send.
void iap2_set_pending_request(ipod_device_session* device, int kind, void* context,
                              iap2_request_done done);
// Clears the pending request of a kind when it is still this context's
// (its sender queued nothing); 1 when it was.
int iap2_take_pending_request(ipod_device_session* device, int kind, void* context);
// Makes a device's control-session state (the core calls it before it opens
// the device's link); 0 when memory is short (logged): the phone is refused.
int iap2_control_new(ipod_device_session* device);
// Frees a device's control-session state (the core calls it with the record).
void iap2_control_free(ipod_device_session* device);

// A whole message to its handler. A message whose handling runs short of
// memory is dropped (logged, folded with the link's shortage lines); the
// handlers below are reached through it and let std::bad_alloc out to it.
void iap2_dispatch_message(iAP2Link* link, const uint8_t* bytes, uint32_t length);
// Bytes of the control session as packets bring them: whole messages (a
// message may span packets) go to iap2_dispatch_message. Bytes it has no
// memory for are dropped with the message they belong to.
void iap2_control_receive(iAP2Link* link, const uint8_t* bytes, uint32_t length);

// Identification and features.
void onStartIdentification(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onIdentificationRejected(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onIdentificationAccepted(iAP2Link* link);
void iap2_start_features(iAP2Link* link);

// Senders: the send result (1 queued, 0 not), unless said otherwise.
int iap2_send_start_call_state_updates(iAP2Link* link);
int iap2_send_stop_call_state_updates(iAP2Link* link);
int iap2_send_start_telephony_updates(iAP2Link* link);
int iap2_send_stop_telephony_updates(iAP2Link* link);
// -1 without sending when `enabled` is the last announced state.
int iap2_send_bluetooth_component_information(iAP2Link* link, int enabled);
// The last announced Bluetooth component state, -1 before the first.
int iap2_bluetooth_component_state(ipod_device_session* device);
int iap2_send_start_bluetooth_updates(iAP2Link* link);
int iap2_send_stop_bluetooth_updates(iAP2Link* link);
int iap2_send_vehicle_status(iAP2Link* link, uint8_t night_mode, uint16_t range,
                             int16_t outside_temperature, int16_t inside_temperature,
                             uint8_t range_warning);
int iap2_send_location_information(iAP2Link* link, const char* sentence);
int iap2_send_start_power_updates(iAP2Link* link);
int iap2_send_power_source_update(iAP2Link* link, uint16_t available_current, uint8_t charge);
int iap2_send_start_device_audio(iAP2Link* link);
int iap2_send_stop_device_audio(iAP2Link* link);
int iap2_send_request_wifi_information(iAP2Link* link);
int iap2_send_accessory_wifi_configuration(iAP2Link* link, const char* ssid,
                                           const char* passphrase, uint8_t security_type,
                                           uint8_t channel);
int iap2_send_request_app_launch(iAP2Link* link, const char* bundle_id);
int iap2_send_eap_datagram(iAP2Link* link, uint16_t session_id, const uint8_t* bytes,
                           uint32_t length);
// Media buttons have no control message here: nothing is sent, 1.
int iap2_send_media_buttons(iAP2Link* link, int buttons);
int iap2_send_start_now_playing_updates(iAP2Link* link);
int iap2_send_start_media_library_information(iAP2Link* link);
int iap2_send_start_media_library_updates(iAP2Link* link, const char* uid);
int iap2_send_stop_media_library_updates(iAP2Link* link, const char* uid);
int iap2_send_play_current_selection(iAP2Link* link, const char* uid);
int iap2_send_play_items(iAP2Link* link, const char* uid, const uint64_t* ids, int count,
                         uint32_t start);
int iap2_send_play_collection(iAP2Link* link, const char* uid, uint8_t type, uint64_t id,
                              uint32_t start);

// Handlers (message bytes as received).
void onCallStateUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onCommunicationsUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onBluetoothConnectionUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onStartVehicleStatusUpdates(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onStopVehicleStatusUpdates(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onStartLocationInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onStopLocationInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onPowerUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onDeviceAudioInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onWiFiInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onRequestAccessoryWifiConfigurationInformation(iAP2Link* link, const uint8_t* bytes,
                                                     uint32_t length);
void onWirelessCarPlayUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onDeviceInformationUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onStartExternalAccessoryProtocolSession(iAP2Link* link, const uint8_t* bytes,
                                             uint32_t length);
void onStopExternalAccessoryProtocolSession(iAP2Link* link, const uint8_t* bytes,
                                            uint32_t length);
void onMessage6801(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onNowPlayingUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onMediaLibraryInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length);
void onMediaLibraryUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length);

int iap2_playlist_content_done(iAP2FileTransfer* transfer, void* link);
int doneMediaItemArtworkFileTransfer(iAP2FileTransfer* transfer, void* link);
void iap2_end_media_library_session(iAP2LinkRunLoop* run_loop);
// Ends and finishes a plug-in context the device still holds (its record goes).
void iap2_end_media_library_context(ipod_device_session* device);
void iap2_make_artwork_path(ipod_device_session* device);
int iap2_slash_to_space(char* text);
int updateTrackInfo(ipod_device_session* device);

// The accessory Wi-Fi configuration a client stored, to the device (slot 33).
void iap2_answer_accessory_wifi_information(ipod_device_session* device);

}  // extern "C"

// Test views of a device's control state.
int iap2_control_accepted(ipod_device_session* device);
int iap2_control_rejected_once(ipod_device_session* device);
std::string iap2_control_artwork_name(ipod_device_session* device);
// Called on the link's thread inside the identification-accepted handler,
// once the device is marked accepted and before the link is told (tests
// hold the thread there); none by default.
void iap2_set_identification_accepted_seam(void (*seam)(ipod_device_session* device));
