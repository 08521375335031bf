// Identification of the accessory and the start of the features.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <cutils/properties.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal.h"

using namespace iap2ctl;

namespace {

// The Bluetooth address this device is identified with: the one its own
// Bluetooth connection gave, else the daemon's configured one. Never another
// phone's.
std::string bt_address(ipod_device_session* d) {
  char a[256];
  ipod_device_bt_address(d, a, sizeof a);
  return a;
}
// An empty address stands for "no Bluetooth", here and in onStartIdentification.
bool bt_configured(ipod_device_session* d) { return !bt_address(d).empty(); }
// CarPlay transport counts as wireless along with Bluetooth. Identification leaves the USB audio
// and power messages out for both.
bool wireless(const ipod_device_session* d) {
  return d->transport == IPOD_TRANSPORT_BLUETOOTH || d->transport == IPOD_TRANSPORT_CARPLAY;
}
// An unset property counts as "true", so navigation is on by default. Only that exact text enables
// it; a value such as "1" turns it off.
bool navigation() {
  char v[PROPERTY_VALUE_MAX];
  property_get("persist.sys.navigation.support", v, "true");
  return strcmp(v, "true") == 0;
}

// Collects message ids in the form parameters 6 and 7 need: two bytes each, high byte first, with
// nothing between them. 0x4C02 is appended as 4C 02. The label serves the log only.
struct IdList {
  std::vector<uint8_t> bytes;
  void add(const char* label, std::initializer_list<uint16_t> ids) {
    for (uint16_t id : ids) {
      ALOGI("    %s : 0x%04x", label, id);
      bytes.push_back(static_cast<uint8_t>(id >> 8));
      bytes.push_back(static_cast<uint8_t>(id));
    }
  }
};

// Six bytes from "%x:%x:%x:%x:%x:%x"; false when the text does not give them.
bool parse_mac(const char* text, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  // The extra %c detects trailing text. "00:11:22:33:44:55" converts exactly six items, while the
  // same text followed by one more character converts seven and is refused, as is a shorter
  // address.
  if (sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; i++) {
    // %x accepts more than two digits, so a part such as 100 must be refused here instead of being
    // cut down to 00. On failure out may already be partly written.
    if (v[i] > 0xFF) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// Handed to the run loop as a callback, hence the void pointer. It answers 0 for as long as any
// link in the chain from the session to its control state is missing.
int identified(void* device_session) {
  auto* d = static_cast<ipod_device_session*>(device_session);
  return d && d->io && d->io->control && d->io->control->accepted;
}

// Completion of the Bluetooth component message. It reads the state at the time it runs: 1 starts
// the connection updates, and anything else, including -1 for a missing control state, stops them.
void bt_component_sent(iAP2Link* link) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  int st = -1;
  {
    Locked l(d);
    if (iap2_control_state* c = state(d)) st = c->bt_state;
  }
  if (st == 1)
    iap2_send_start_bluetooth_updates(link);
  else
    iap2_send_stop_bluetooth_updates(link);
}

// Tests hold the link thread inside the accepted handler with it.
std::atomic<void (*)(ipod_device_session*)> g_accepted_seam{nullptr};

}  // namespace

extern "C" {

// Builds and sends the identification message from the accessory identity, the daemon context and
// the transport. The payload is ignored, which lets onIdentificationRejected call this with null
// to send it again. What is included depends on four conditions: Bluetooth address, USB host mode,
// navigation and wireless transport.
void onStartIdentification(iAP2Link* link, const uint8_t*, uint32_t) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ipod_daemon_context* c = context_of(d);
  const accessory_identity& id = g_accessory_identity;
  const std::string mac_text = bt_address(d);
  bool bt = !mac_text.empty();
  bool host = d->usb_host_mode != 0;
  bool nav = navigation();
  ALOGI("onStartIdentification -----");
  ALOGI(" *Transport Layer : %d", d->transport);
  ALOGI("  Name : %s", id.name);
  ALOGI("  ModelIndentifier : %s", id.model);
  ALOGI("  Manufacture : %s", id.manufacturer);
  ALOGI("  SerialNumber : %s", id.serial_number);
  ALOGI("  FirmwareVersion : %s", id.firmware_version);
  ALOGI("  HardwareVersion : %s", id.hardware_version);
  if (bt) ALOGI("  Bluetooth MAC Address : %s", mac_text.c_str());

  IdList sent, recv;
  ALOGI("  MessagesSentByAccessory");
  // The lists have to follow the code: a message that is newly sent or handled belongs here under
  // the same condition as the component it serves. The phone can refuse single entries, which
  // onIdentificationRejected then dumps.
  sent.add("DEFAULT", {0x4C00, 0x4C02, 0x4C03, 0x4C05, 0x5000, 0x5002, 0x4157, 0x4159, 0x4154,
                       0x4156});
  if (nav) sent.add("LOCATION INFORMATION", {0xFFFB});
  if (bt) sent.add("BLUETOOTH", {0x4E01, 0x4E03, 0x4E05});
  if (!wireless(d) && !host) sent.add("USBAUDIO", {0xDA00, 0xDA02});
  if (!wireless(d)) sent.add("POWER", {0xAE00, 0xAE02, 0xAE03});
  ALOGI("  MessagesReceivedFromDevice");
  recv.add("DEFAULT", {0x4C01, 0x4C04, 0x5001, 0x4158, 0x4155, 0x4E09, 0x4E0A});
  if (nav) recv.add("LOCATION INFORMATION", {0xFFFA, 0xFFFC});
  if (bt) recv.add("BLUETOOTH", {0x4E04});
  if (!wireless(d) && !host) recv.add("USBAUDIO", {0xDA01});
  if (!wireless(d)) recv.add("POWER", {0xAE01});
  // True only with a context, so the later uses of c that depend on eap need no null test of their
  // own.
  bool eap = c && c->eap_protocol_count > 0;
  if (eap) recv.add("DEFAULT", {0xEA00, 0xEA01});

  iap2_builder b(iap2msg::IdentificationInformation);
  iap2_add_text(&b, 0, id.name);
  iap2_add_text(&b, 1, id.model);
  iap2_add_text(&b, 2, id.manufacturer);
  iap2_add_text(&b, 3, id.serial_number);
  iap2_add_text(&b, 4, id.firmware_version);
  iap2_add_text(&b, 5, id.hardware_version);
  iap2_add_bytes(&b, 6, sent.bytes.data(), sent.bytes.size());
  iap2_add_bytes(&b, 7, recv.bytes.data(), recv.bytes.size());
  iap2_add_u8(&b, 8, 2);
  iap2_add_u16(&b, 9, 0);
  for (int i = 0; eap && i < c->eap_protocol_count; i++) {
    const char* name = c->eap_protocols[i];
    if (!name || !name[0]) continue;  // keeps its position
    ALOGI("###################### EAP protocol index=%d name=|%s|\n", i + 1, name);
    iap2_builder g(iap2msg::EAProtocolGroup);
    // The identifier is the position counted from 1. With three entries of which the second is
    // empty, the phone sees identifiers 1 and 3, so a protocol keeps its number when another one
    // is blank.
    iap2_add_u8(&g, 0, static_cast<uint8_t>(i + 1));
    iap2_add_text(&g, 1, name);
    iap2_add_u8(&g, 2, 1);
    if (i == 0 && host) iap2_add_u16(&g, 3, 25);
    iap2_add_group(&b, 10, g);
  }
  if (eap && c->app_match_team_id && c->app_match_team_id[0])
    iap2_add_text(&b, 11, c->app_match_team_id);
  iap2_add_text(&b, 12, "en");
  iap2_add_text(&b, 13, "en");
  bool over_bt = d->transport == IPOD_TRANSPORT_BLUETOOTH;
  // Exactly one of the two USB components is declared, chosen by host mode, even when the link
  // itself runs over Bluetooth. In that case one parameter of the group is left out: 2 in the
  // first, 1 in the second.
  if (!host) {
    ALOGI("  USBTransportComponent");
    iap2_builder g(iap2msg::USBDeviceTransportGroup);
    iap2_add_u16(&g, 0, 21);
    iap2_add_text(&g, 1, "IAP");
    if (!over_bt) iap2_add_none(&g, 2);
    for (uint8_t rate : {7, 6, 8}) iap2_add_u8(&g, 3, rate);
    iap2_add_group(&b, 15, g);
  } else {
    ALOGI("  USBHostTransportComponent");
    iap2_builder g(iap2msg::USBHostTransportGroup);
    iap2_add_u16(&g, 0, 22);
    if (!over_bt) iap2_add_text(&g, 1, "iAP2");
    iap2_add_none(&g, 2);
    iap2_add_u8(&g, 3, 1);
    iap2_add_none(&g, 4);
    iap2_add_group(&b, 16, g);
  }
  if (bt) {
    uint8_t mac[6];
    // An address that cannot be parsed costs only this component; the rest of the identification
    // is still sent.
    if (!parse_mac(mac_text.c_str(), mac)) {
      ALOGE("  BluetoothTransportComponent left out: MAC address \"%s\" is not six bytes",
            mac_text.c_str());
    } else {
      ALOGI("  BluetoothTransportComponent");
      ALOGI("    TransportIdentifier : 0x%04x", 23);
      ALOGI("    TransportComponentName : %s", "IAP2 Bluetooth");
      ALOGI("    TransportSupportIAP2Connection : %s", over_bt ? "TRUE" : "FALSE");
      ALOGI("    BluetoothTransportMediaAccessControlAddress : %s", mac_text.c_str());
      iap2_builder g(iap2msg::BluetoothTransportGroup);
      iap2_add_u16(&g, 0, 23);
      iap2_add_text(&g, 1, c->bt_name);
      iap2_add_none(&g, 2);
      iap2_add_bytes(&g, 3, mac, 6);
      iap2_add_group(&b, 17, g);
    }
  }
  const char* vname = c ? c->vehicle_component_name : "";
  int engine = c ? c->vehicle_engine_type : 0;
  // The group is skipped only when there is neither a name nor an engine type in range. An empty
  // name with engine 2 still gives a group with the engine; a name with engine 7 gives a group
  // without it.
  if (!vname[0] && engine > 3) {
    ALOGI("    Vehicle Information has skipped - vehicleInformation_name = %s, "
          "vehicleInformation_engineType = %d",
          vname, engine);
  } else {
    const char* display = c ? c->vehicle_display_name : "";
    ALOGI("    vehicleInformation_displayName = %s", display);
    iap2_builder g(iap2msg::VehicleInformationGroup);
    iap2_add_u16(&g, 0, 119);
    if (vname[0]) iap2_add_text(&g, 1, vname);
    if (engine >= 0 && engine < 4) iap2_add_u8(&g, 2, static_cast<uint8_t>(engine));
    if (display[0]) iap2_add_text(&g, 6, display);
    iap2_add_group(&b, 20, g);
  }
  // The order matters: the entry at index i is declared as parameter 17 + i, so the second one,
  // gprmc, is 18 and the last, gphdt, is 23. Insert or move nothing without changing that mapping.
  static const char* const kLocation[] = {
      "locationInformation_gpgga", "locationInformation_gprmc", "locationInformation_gpgsv",
      "locationInformation_pascd", "locationInformation_pagcd", "locationInformation_paacd",
      "locationInformation_gphdt"};
  int bits = 0;
  // Only tells whether any sentence is configured with a non-zero number, so that an empty
  // location group is normally avoided. The loop below is stricter and takes just the exact text
  // "1".
  for (const char* k : kLocation) bits |= atoi(daemon_config_value(k));
  if (nav && bits) {
    ALOGI("locationInformationComponent = location_bit (0x%d", bits);
    iap2_builder g(iap2msg::LocationInformationGroup);
    iap2_add_u16(&g, 0, 137);
    iap2_add_text(&g, 1, "GPS");
    for (int i = 0; i < 7; i++)
      if (strcmp(daemon_config_value(kLocation[i]), "1") == 0)
        iap2_add_none(&g, static_cast<uint16_t>(17 + i));
    iap2_add_group(&b, 22, g);
  }
  if (debug_dumps()) {
    hex_dump(sent.bytes.data(), sent.bytes.size());
    hex_dump(recv.bytes.data(), recv.bytes.size());
    uint8_t* m = nullptr;
    uint32_t n = 0;
    // Encodes the message a second time, purely for the dump. The buffer belongs to this block and
    // is freed here, while the builder is still used for the real send.
    iap2_encode(b, &m, &n);
    hex_dump(m, n);
    free(m);
  }
  send(link, b, IAP2_REQ_NONE);
}

// Logs what the phone refused, resends the identification once and reports the rejection. A
// message that fails to decode is handled as a rejection too, just with less to log.
void onIdentificationRejected(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGI("onIdentificationRejected");
  iap2_record r;
  if (decodeIdentificationRejected(bytes, length, &r) != 0) ALOGE("DECODE ERROR");
  for (uint16_t id = 0; id <= 24; id++) {
    size_t n = r.count(id);
    if (!n) continue;
    ALOGE("-----> RejectedAttr ID=%d, count=%d%s\n", id, static_cast<int>(n),
          id == 6 || id == 7 ? "  <-- SEE " : "");
    const uint8_t* p;
    uint32_t len;
    // Parameters 6 and 7 hold lists of message ids, so their content is dumped to show which
    // entries were refused. For other parameters the number and count are enough.
    if ((id == 6 || id == 7) && iap2_get_bytes(&r, id, &p, &len) == 0) {
      const char* what = id == 6 ? "MessagesSentByAccessory" : "MessagesReceivedFromDevice";
      ALOGE("-------> BEGIN Unsupported %s:\n", what);
      hex_dump(p, len, true);
      ALOGE("-------> END Unsupported %s:\n", what);
    }
  }
  bool again = false;
  {
    Locked l(d);
    iap2_control_state* st = state(d);
    if (!st) return;
    iap2_control_state& s = *st;
    s.accepted = 0;
    // Allows a single retry. The first rejection sets the flag and resends; a second one only
    // logs, which prevents an endless exchange of the same message. onIdentificationAccepted
    // clears the flag.
    if (s.rejected_once) {
      ALOGE("IdentificationInformation has been rejected twice");
    } else {
      ALOGI("IdentificationRejected -> Resending IdentificationInformation");
      s.rejected_once = 1;
      again = true;
    }
  }
  // Done after the lock is released, since it builds and sends a complete message. The client gets
  // 0 on slot 18 for each rejection, including the one that is being retried.
  if (again) onStartIdentification(link, nullptr, 0);
  call_slot(d, 18, 2, int32_t{0});
}

// The order counts: the accepted flag is set before the run loop receives the function that reads
// it, the callbacks are installed before slots 17 and 18 are called, and the features start only
// after the client has been told.
void onIdentificationAccepted(iAP2Link* link) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ALOGI("enter %s", "onIdentificationAccepted");
  {
    Locked l(d);
    iap2_control_state* st = state(d);
    if (!st) return;
    st->accepted = 1;
  }
  if (auto seam = g_accepted_seam.load()) seam(d);
  if (iAP2LinkRunLoop* rl = static_cast<iAP2LinkRunLoop*>(link->context))
    iAP2LinkRunLoopSetIdentificationAccepted(rl, identified);
  ipod_device_install_callbacks(d);
  // iAP2 clients use the iAP2 operations from here on.
  call_slot(d, 17, 2, int32_t{2});
  call_slot(d, 18, 2, int32_t{1});
  iap2_start_features(link);
  Locked l(d);
  // Rearms the single retry for a later identification on the same control state.
  if (iap2_control_state* st = state(d)) st->rejected_once = 0;
}

// Sends the opening requests after acceptance. The results are ignored, so a refused request does
// not keep the following ones from being tried. The call and communication updates need the
// configuration value "1" exactly.
void iap2_start_features(iAP2Link* link) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ipod_daemon_context* c = context_of(d);
  if (bt_configured(d)) {
    int wanted = d->transport == IPOD_TRANSPORT_BLUETOOTH ? 1 : 0;
    {
      Locked l(d);
      // Sets the opposite of the wanted state on purpose.
      // iap2_send_bluetooth_component_information sends nothing when the state already matches, so
      // a leftover 1 from before would suppress the message on a Bluetooth link.
      if (iap2_control_state* st = state(d)) st->bt_state = !wanted;
    }
    iap2_send_bluetooth_component_information(link, wanted);
  }
  iap2_send_start_power_updates(link);
  iap2_send_power_source_update(link, 2400, 1);
  if (strcmp(daemon_config_value("callStateUpdates"), "1") == 0)
    iap2_send_start_call_state_updates(link);
  if (strcmp(daemon_config_value("communicationsUpdates"), "1") == 0)
    iap2_send_start_telephony_updates(link);
  iap2_send_start_now_playing_updates(link);
  if (!d->usb_host_mode) iap2_send_start_device_audio(link);
  // Media library information is requested only if the client supplied an init callback for it.
  if (c && c->media_library.init) iap2_send_start_media_library_information(link);
}

// Returns the last announced state, or -1 when there is no device, control session or state to
// ask.
int iap2_bluetooth_component_state(ipod_device_session* d) {
  if (!d || !d->io) return -1;
  Locked l(d);
  iap2_control_state* st = state(d);
  return st ? st->bt_state : -1;
}

// Tells the phone whether the Bluetooth component is enabled. Returns -1 if that state is already
// announced and nothing was sent, 0 without a device or control state or when the send is refused,
// and otherwise the result of send.
int iap2_send_bluetooth_component_information(iAP2Link* link, int enabled) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return 0;
  // Reduced to 0 or 1 because it is compared with the stored state and sent as a byte; 5 would
  // otherwise never match a stored 1.
  enabled = enabled ? 1 : 0;
  int before;
  {
    Locked l(d);
    iap2_control_state* st = state(d);
    if (!st) return 0;
    iap2_control_state& s = *st;
    if (s.bt_state == enabled) {
      // No message goes out here, so no completion would follow. The waiting request is answered
      // at once instead, and its entry is cleared first so that it is answered only once.
      auto p = s.pending[IAP2_REQ_BT_COMPONENT];
      s.pending[IAP2_REQ_BT_COMPONENT] = {nullptr, nullptr};
      if (p.done) p.done(p.context, 0, d, s.bt_state);
      return -1;
    }
    before = s.bt_state;
    // Set before sending, because bt_component_sent reads it to choose between starting and
    // stopping the updates. The old value is kept for the case of a refusal.
    s.bt_state = enabled;
  }
  iap2_builder g(iap2msg::BluetoothComponentGroup);
  iap2_add_u16(&g, 0, 23);
  iap2_add_u8(&g, 1, static_cast<uint8_t>(enabled));
  iap2_builder b(iap2msg::BluetoothComponentInformation);
  iap2_add_group(&b, 0, g);
  int r = send(link, b, IAP2_REQ_BT_COMPONENT, bt_component_sent);
  if (!r) {
    // Refused: the phone was told nothing, so the last announced state stands.
    Locked l(d);
    if (iap2_control_state* st = state(d)) st->bt_state = before;
  }
  return r;
}

}  // extern "C"

// The function runs on each acceptance, after the accepted flag is set and before the run loop and
// the client learn of it. Passing null removes it.
void iap2_set_identification_accepted_seam(void (*seam)(ipod_device_session* device)) {
  g_accepted_seam.store(seam);
}
