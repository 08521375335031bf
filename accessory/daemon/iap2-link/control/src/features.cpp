// Telephony, Bluetooth and the smaller features of the control session.
#define LOG_TAG "appledevd"
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

using namespace iap2ctl;

namespace {

// Builds a message in which each parameter of the definition is present but carries no value. The
// start, stop and request messages that need no data go through here, so a parameter added to the
// definition's table is sent without a change in this function.
int flags_message(iAP2Link* link, const iap2_msg_def& def, int kind) {
  iap2_builder b(def);
  for (const auto& p : def.params) iap2_add_none(&b, p.id);
  return send(link, b, kind);
}

// Replaces the heap string in *field with the text of parameter id. When the parameter cannot be
// read the old string stays, which is how texts survive an update that does not mention them.
void keep_text(char** field, const iap2_record& r, uint16_t id) {
  std::string t;
  if (iap2_get_text(&r, id, &t) != 0) return;
  // The field owns its string, so the old one is freed before the pointer is overwritten. A field
  // that is still null is fine, since free accepts null.
  free(*field);
  *field = strdup(t.c_str());
}

}  // namespace

extern "C" {

int iap2_send_start_call_state_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StartCallStateUpdates, IAP2_REQ_CALL_STATE);
}
int iap2_send_stop_call_state_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StopCallStateUpdates, IAP2_REQ_CALL_STATE);
}
int iap2_send_start_telephony_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StartCommunicationsUpdates, IAP2_REQ_COMMUNICATIONS);
}
int iap2_send_stop_telephony_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StopCommunicationsUpdates, IAP2_REQ_COMMUNICATIONS);
}
int iap2_send_start_bluetooth_updates(iAP2Link* link) {
  iap2_builder b(iap2msg::StartBluetoothConnectionUpdates);
  // The value 23 is the identifier that onStartIdentification gives the Bluetooth transport
  // component and that the component information message repeats. The three must stay equal.
  // Because the parameter needs this value, flags_message cannot build the message.
  iap2_add_u16(&b, 0, 23);
  return send(link, b, IAP2_REQ_BT_UPDATES);
}
int iap2_send_stop_bluetooth_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StopBluetoothConnectionUpdates, IAP2_REQ_BT_UPDATES);
}
int iap2_send_start_power_updates(iAP2Link* link) {
  return flags_message(link, iap2msg::StartPowerUpdates, IAP2_REQ_NONE);
}
int iap2_send_power_source_update(iAP2Link* link, uint16_t current, uint8_t charge) {
  iap2_builder b(iap2msg::PowerSourceUpdate);
  iap2_add_u16(&b, 0, current);
  iap2_add_u8(&b, 1, charge);
  return send(link, b, IAP2_REQ_POWER_SOURCE);
}
int iap2_send_start_device_audio(iAP2Link* link) {
  return flags_message(link, iap2msg::StartUSBDeviceModeAudio, IAP2_REQ_DEVICE_AUDIO);
}
int iap2_send_stop_device_audio(iAP2Link* link) {
  return flags_message(link, iap2msg::StopUSBDeviceModeAudio, IAP2_REQ_DEVICE_AUDIO);
}
int iap2_send_request_wifi_information(iAP2Link* link) {
  // The client waits for this completion; the credentials follow as an event.
  return flags_message(link, iap2msg::RequestWiFiInformation, IAP2_REQ_WIFI_INFORMATION);
}
int iap2_send_accessory_wifi_configuration(iAP2Link* link, const char* ssid,
                                           const char* passphrase, uint8_t security, uint8_t channel) {
  iap2_builder b(iap2msg::AccessoryWiFiConfigurationInformation);
  iap2_add_text(&b, 1, ssid);
  iap2_add_text(&b, 2, passphrase);
  iap2_add_u8(&b, 3, security);
  iap2_add_u8(&b, 4, channel);
  return send(link, b, IAP2_REQ_NONE);
}
int iap2_send_request_app_launch(iAP2Link* link, const char* bundle_id) {
  iap2_builder b(iap2msg::RequestAppLaunch);
  iap2_add_text(&b, 0, bundle_id);
  return send(link, b, IAP2_REQ_APP_LAUNCH);
}
int iap2_send_location_information(iAP2Link* link, const char* sentence) {
  iap2_builder b(iap2msg::LocationInformation);
  iap2_add_text(&b, 0, sentence);
  return send(link, b, IAP2_REQ_LOCATION);
}
// Sends only the values that the caller supplies and the phone has asked for. Each argument has a
// value meaning "not supplied": 255 for the bytes, 0xFFFF for range and -32768 for the two signed
// ones.
int iap2_send_vehicle_status(iAP2Link* link, uint8_t night, uint16_t range, int16_t outside,
                             int16_t inside, uint8_t warning) {
  ipod_device_session* d = iap2_device_of(link);
  // Without a device or its control state the mask stays 0. Every parameter is then left out, but
  // the message itself is still sent.
  uint32_t bits = 0;
  if (d) {
    Locked l(d);
    if (iap2_control_state* st = state(d)) bits = st->vehicle_bits;
  }
  iap2_builder b(iap2msg::VehicleStatusUpdate);
  // Bit n of the mask stands for parameter n + 2, as onStartVehicleStatusUpdates sets it. With a
  // mask of 0x05 only night (parameter 2) and outside (parameter 4) can go out, whatever else the
  // caller passes.
  if (night != 255 && (bits & 0x01)) iap2_add_u8(&b, 2, night);
  if (range != 0xFFFF && (bits & 0x02)) iap2_add_u16(&b, 3, range);
  // The cast keeps the two's complement bits of a negative value, so -5 travels as 0xFFFB.
  if (outside != -32768 && (bits & 0x04)) iap2_add_u16(&b, 4, static_cast<uint16_t>(outside));
  if (inside != -32768 && (bits & 0x08)) iap2_add_u16(&b, 5, static_cast<uint16_t>(inside));
  if (warning != 255 && (bits & 0x10)) iap2_add_u8(&b, 6, warning);
  return send(link, b, IAP2_REQ_VEHICLE_STATUS);
}
// Puts the two-byte session id in front of the payload and passes the result to send_raw, without
// an iap2_builder. Returns 0 when the payload is too long or memory runs out, otherwise what
// send_raw returns.
int iap2_send_eap_datagram(iAP2Link* link, uint16_t session_id, const uint8_t* bytes,
                           uint32_t length) {
  // The bound also keeps length + 2 from wrapping around in the allocation and in the length given
  // to send_raw.
  if (length > 0xFFFFFF) return 0;
  auto* buf = static_cast<uint8_t*>(malloc(length + 2u));
  if (!buf) {
    ALOGE("no memory for an EA datagram of %u bytes: not sent", length);
    return 0;
  }
  hex_dump(bytes, length);
  // The session id goes high byte first: session 0x0102 becomes 01 02, and the payload starts at
  // offset 2.
  buf[0] = static_cast<uint8_t>(session_id >> 8);
  buf[1] = static_cast<uint8_t>(session_id);
  // An empty datagram is allowed and consists of the two id bytes alone. The test keeps memcpy
  // from being called with a null pointer in that case.
  if (length) memcpy(buf + 2, bytes, length);
  return send_raw(link, buf, length + 2u, 3);
}

// Merges the update into the call record of the control state and then reports the whole record,
// not just the changed part. A text missing from this message therefore shows up with its earlier
// value. A message that does not decode changes nothing and is not reported.
void onCallStateUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  iap2_record r;
  if (!d || decodeCallStateUpdate(bytes, length, &r) != 0) return;
  iap2_call_state copy;
  {
    Locked l(d);
    iap2_control_state* st = state(d);
    if (!st) return;
    iap2_call_state& c = st->call;
    keep_text(&c.remote_id, r, 0);
    keep_text(&c.display_name, r, 1);
    iap2_get_u8(&r, 2, &c.status);
    iap2_get_u8(&r, 3, &c.direction);
    keep_text(&c.call_uuid, r, 4);
    keep_text(&c.address_book_id, r, 6);
    keep_text(&c.label, r, 7);
    iap2_get_u8(&r, 8, &c.service);
    iap2_get_u8(&r, 9, &c.is_conferenced);
    iap2_get_u8(&r, 10, &c.conference_group);
    iap2_get_u8(&r, 11, &c.disconnect_reason);
    copy = c;
  }
  call_slot(d, 23, 2, static_cast<const iap2_call_state*>(&copy));
}

// Works like onCallStateUpdate: the message is merged into st->comm under the lock, and the client
// is called with the merged record once the lock is released.
void onCommunicationsUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  iap2_record r;
  if (!d || decodeCommunicationsUpdate(bytes, length, &r) != 0) return;
  iap2_communications copy;
  {
    Locked l(d);
    iap2_control_state* st = state(d);
    if (!st) return;
    iap2_communications& c = st->comm;
    uint8_t v;
    // These two values pass through a local byte and are stored only when the parameter was read,
    // so an update without them keeps the last known value.
    if (iap2_get_u8(&r, 0, &v) == 0) c.signal_strength = v;
    if (iap2_get_u8(&r, 1, &v) == 0) c.registration_status = v;
    iap2_get_u8(&r, 2, &c.airplane_mode);
    keep_text(&c.carrier_name, r, 4);
    // Parameters 5 to 17 map to values[0] to values[12]; parameter 9, for example, lands in
    // values[4]. The array needs at least 13 entries, and a change to either bound must be matched
    // there.
    for (uint16_t id = 5; id <= 17; id++) iap2_get_u8(&r, id, &c.values[id - 5]);
    copy = c;
  }
  call_slot(d, 25, 2, static_cast<const iap2_communications*>(&copy));
}

// Turns the profiles present in group 1 into one string of names, each ending in a comma.
// Parameters 0 and 7 give "BLUETOOTH_HANDS_FREE,BLUETOOTH_IAP2_LINK,". With no group or no known
// profile the client is still called, with an empty string.
void onBluetoothConnectionUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  decodeBluetoothConnectionUpdate(bytes, length, &r);
  static const struct {
    uint16_t id;
    const char* text;
  } kProfiles[] = {{0, "BLUETOOTH_HANDS_FREE,"},
                   {1, "BLUETOOTH_PHONE_BOOK_ACCESS,"},
                   {3, "BLUETOOTH_AUDIO_VIDEO_REMOTE_CONTROL,"},
                   {4, "BLUETOOTH_ADVANCED_AUDIO_DISTRIBUTION,"},
                   {5, "BLUETOOTH_HUMAN_INTERFACE_DEVICE,"},
                   {7, "BLUETOOTH_IAP2_LINK,"},
                   {8, "BLUETOOTH_PERSONAL_AREA_NETWORK_ACCESSPOINT,"},
                   {9, "BLUETOOTH_MESSAGE_ACCESS,"},
                   {12, "BLUETOOTH_PERSONAL_AREA_NETWORKCLIENT,"}};
  std::string text;
  const iap2_record* g = nullptr;
  // A name is added whole or not at all, and the text never grows beyond 511 characters, so with
  // its terminator it fits in 512 bytes.
  if (iap2_get_group(&r, 1, &g) == 0)
    for (const auto& p : kProfiles)
      if (iap2_get_present(g, p.id) == 0 && text.size() + strlen(p.text) < 512) text += p.text;
  call_slot(d, 22, 1, text.c_str());
}

// Records which vehicle values the phone wants, for iap2_send_vehicle_status to filter by, and
// passes the same mask to the client.
void onStartVehicleStatusUpdates(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  {
    Locked l(d);
    // The old request is dropped before decoding. If the new message is malformed the mask stays
    // 0, and later status messages carry none of the values asked for earlier.
    if (iap2_control_state* st = state(d)) st->vehicle_bits = 0;
  }
  iap2_record r;
  if (decodeStartVehicleStatusUpdates(bytes, length, &r) != 0) {
    log_decode_error("onStartVehicleStatusUpdates");
    return;
  }
  uint32_t bits = 0;
  // Parameter id sets bit id - 2, so a request for parameters 2, 3 and 6 gives 0x01 | 0x02 | 0x10
  // = 0x13. The tests in iap2_send_vehicle_status rely on this mapping.
  for (uint16_t id = 2; id <= 6; id++)
    if (iap2_get_present(&r, id) == 0) bits |= 1u << (id - 2);
  {
    Locked l(d);
    if (iap2_control_state* st = state(d)) st->vehicle_bits = bits;
  }
  call_slot(d, 28, 1, 1, bits);
}

// Uses the same client slot as the start message, with 0 in place of 1 and an empty mask. A
// message that does not decode is logged and the client hears nothing.
void onStopVehicleStatusUpdates(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  iap2_record r;
  if (!d) return;
  if (decodeStopVehicleStatusUpdates(bytes, length, &r) != 0) {
    log_decode_error("onStopVehicleStatusUpdates");
    return;
  }
  call_slot(d, 28, 1, 0, uint32_t{0});
}

// Start and stop share slot 27 and differ only in the 1 or 0 they pass. The payload is not looked
// at, so its content cannot hold the notification back.
void onStartLocationInformation(iAP2Link* link, const uint8_t*, uint32_t) {
  if (ipod_device_session* d = iap2_device_of(link)) call_slot(d, 27, 1, int32_t{1});
}
void onStopLocationInformation(iAP2Link* link, const uint8_t*, uint32_t) {
  if (ipod_device_session* d = iap2_device_of(link)) call_slot(d, 27, 1, int32_t{0});
}

// Each parameter has its own slot and is reported only if present, so one message can lead to two
// callbacks, one or none. The decode result is not tested; what can be read from the record
// decides.
void onPowerUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  decodePowerUpdate(bytes, length, &r);
  uint16_t draw;
  uint8_t charge;
  if (iap2_get_u16(&r, 0, &draw) == 0) call_slot(d, 8, 2, int32_t{draw});
  if (iap2_get_u8(&r, 1, &charge) == 0) call_slot(d, 9, 2, int32_t{charge});
}

void onDeviceAudioInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  decodeDeviceAudioInformation(bytes, length, &r);
  uint8_t index;
  if (iap2_get_u8(&r, 0, &index) == 0) call_slot(d, 15, 2, int32_t{index});
}

// Reports the answer to iap2_send_request_wifi_information. Without a status there is nothing to
// report and the client is not called.
void onWiFiInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  decodeWiFiInformation(bytes, length, &r);
  uint8_t status, type = 0;
  if (iap2_get_u8(&r, 0, &status) != 0) return;
  std::string ssid, pass;
  // The network details are read only for status 0. Any other status reaches the client with type
  // 0 and empty strings, so it must look at the status first.
  if (status == 0) {
    iap2_get_u8(&r, 1, &type);
    iap2_get_text(&r, 2, &ssid);
    iap2_get_text(&r, 3, &pass);
  }
  call_slot(d, 29, 2, int32_t{status}, int32_t{type}, ssid.c_str(), pass.c_str());
}

void onRequestAccessoryWifiConfigurationInformation(iAP2Link* link, const uint8_t* bytes,
                                                     uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGD("onRequestAccessoryWifiConfigurationInformation");
  iap2_record r;
  decodeRequestAccessoryWifiConfigurationInformation(bytes, length, &r);
  call_slot(d, 33, 2);
}

// Finds the parameters itself instead of using a decode function for the whole message, which
// makes it tolerant of a wrong length field. A decoding error is only logged; the client is called
// if a status can still be read.
void onWirelessCarPlayUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGD("onWirelessCarPlayUpdate");
  if (!bytes) {
    ALOGE("Buffer is null");
    return;
  }
  // Start and id are not checked here.
  iap2_record r;
  // Bytes 2 and 3 hold the message length, high byte first. Fewer than four bytes cannot contain
  // it, so 0 is used and the next line corrects it.
  uint32_t n = length >= 4 ? static_cast<uint32_t>(bytes[2] << 8 | bytes[3]) : 0;
  // Keeps n at 6 or more, so that n - 6 cannot wrap, and within the received bytes once there are
  // at least 6. A declared length of 64 in an 11-byte message becomes 11, leaving 5 bytes to
  // decode. Below 6 bytes decoding is skipped.
  if (n < 6 || n > length) n = length < 6 ? 6 : length;
  if (length < 6 ||
      iap2_decode_group(iap2msg::WirelessCarPlayUpdate, bytes + 6, n - 6, &r) != 0)
    ALOGE("decodeWirelessCarPlayUpdate : JXQ_IPOD_ERROR_DECODE");
  uint8_t status;
  if (iap2_get_u8(&r, 0, &status) != 0) return;
  ALOGV("s->WirelessCarPlayUpdateStatus = %d", status);
  if (status == 0)
    ALOGD("    - WirelessCarPlayUpdate: WirelessCarPlayUpdateStatus - Unavailable\n");
  else if (status == 1)
    ALOGD("    - WirelessCarPlayUpdate: WirelessCarPlayUpdateStatus - Available\n");
  else
    ALOGE("    - Unhandled Status Param : %d", status);
  // Statuses other than 0 and 1 are logged as unhandled above but still passed on, so the client
  // has to expect them.
  call_slot(d, 30, 2, int32_t{status});
}

void onDeviceInformationUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  if (decodeDeviceInformationUpdate(bytes, length, &r) != 0) return;
  // The client's slots are otherwise filled by onIdentificationAccepted. If slot 32 is still empty
  // they are installed now, so that this name is not lost.
  if (!slot(d, 32)) ipod_device_install_callbacks(d);
  std::string name;
  iap2_get_text(&r, 0, &name);
  call_slot(d, 32, 2, name.c_str());
}

// Announces the session on slot 26 with a null data pointer and 0xFFFF as the last argument. A
// missing protocol or session id is reported as 0.
void onStartExternalAccessoryProtocolSession(iAP2Link* link, const uint8_t* bytes,
                                             uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGD("onStartExternalAccessoryProtocolSession");
  iap2_record r;
  decodeStartExternalAccessoryProtocolSession(bytes, length, &r);
  uint8_t protocol = 0;
  uint16_t session = 0;
  if (iap2_get_u8(&r, 0, &protocol) == 0)
    ALOGD(" -- External Accessory Protocol Identifier: %u\n", protocol);
  if (iap2_get_u16(&r, 1, &session) == 0) {
    Locked l(d);
    // Stored only when the message really carried a session id, so a message without one leaves
    // the previous id in place.
    if (iap2_control_state* st = state(d)) st->ea_session = session;
    ALOGD(" -- External Accessory Protocol  Session Identifier: %u\n", session);
  }
  call_slot(d, 26, 2, protocol, session, static_cast<const uint8_t*>(nullptr), uint16_t{0xFFFF});
}

// Uses the same slot as the start of a session; the protocol value 255 tells the client that the
// session has ended.
void onStopExternalAccessoryProtocolSession(iAP2Link* link, const uint8_t* bytes,
                                            uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGD("onStopExternalAccessoryProtocolSession");
  iap2_record r;
  decodeStopExternalAccessoryProtocolSession(bytes, length, &r);
  uint16_t session = 0;
  iap2_get_u16(&r, 0, &session);
  ALOGD(" -- External Accessory Protocol  Session Identifier: %u\n", session);
  call_slot(d, 26, 2, uint8_t{255}, session, static_cast<const uint8_t*>(nullptr),
            uint16_t{0xFFFF});
}

// The message is decoded and the result dropped: no state changes and no client is called.
void onMessage6801(iAP2Link*, const uint8_t* bytes, uint32_t length) {
  iap2_record r;
  decodeMessage6801(bytes, length, &r);
}

// Sends the configured accessory Wi-Fi data to the phone. It is copied to the stack under the
// context mutex, so that logging and sending happen without holding it.
void iap2_answer_accessory_wifi_information(ipod_device_session* d) {
  ipod_daemon_context* c = d ? d->context : nullptr;
  // Read on the link's thread while a shutdown may be taking it away.
  auto* rl = d ? static_cast<iAP2LinkRunLoop*>(std::atomic_ref<void*>(d->link_run_loop).load()) : nullptr;
  if (!c) return;
  // Clients change the configuration on the loop thread, under the context mutex.
  char ssid[sizeof c->accessory_wifi_ssid], passphrase[sizeof c->accessory_wifi_passphrase];
  uint8_t type, channel;
  pthread_mutex_lock(&c->mutex);
  memcpy(ssid, c->accessory_wifi_ssid, sizeof ssid);
  memcpy(passphrase, c->accessory_wifi_passphrase, sizeof passphrase);
  type = c->accessory_wifi_security_type;
  channel = c->accessory_wifi_channel;
  pthread_mutex_unlock(&c->mutex);
  // Forces both copies to end in a zero byte, because the fixed-size fields are copied whole and
  // are used as C strings from here on.
  ssid[sizeof ssid - 1] = passphrase[sizeof passphrase - 1] = 0;
  // An empty network name means that nothing has been configured; the phone then gets no answer.
  if (!ssid[0]) {
    ALOGI("Accessory Wi-Fi information does not exist.");
    return;
  }
  // The passphrase is never logged.
  ALOGI("Accessory Wi-Fi information : ssid = %s, securitytye = %d, channel = %d", ssid, type,
        channel);
  // The run loop pointer was read once at the top and is null when the device has no link running.
  // In that case the data is logged but not sent.
  if (rl) iap2_send_accessory_wifi_configuration(rl->link, ssid, passphrase, type, channel);
  // The copy of the secret goes with this frame.
  explicit_bzero(passphrase, sizeof passphrase);
}

}  // extern "C"
