// Events: wire names, effects on the handle, the event record and its accessors.
#define LOG_TAG "appledevd"
#include "client_internal.h"

#include <hu/utf8.h>
#include <log/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pairs the event name used by the daemon with the type number given to the application.
struct WireEvent {
  const char* name;
  uint32_t type;
};

// The names are compared byte for byte with those in the packets, so their spelling,
// "samplerate_retrived" included, is part of the protocol and must not be tidied. An event without
// a row here arrives as JXQIPOD_EVENT_UNKNOWN.
const WireEvent kWireEvents[] = {
    {"connected_ipod", JXQIPOD_EVENT_CONNECTED},
    {"disconnected_ipod", JXQIPOD_EVENT_DISCONNECTED},
    {"fail_to_detect", JXQIPOD_EVENT_DETECTION_FAILED},
    {"mode_changed", JXQIPOD_EVENT_MODE_CHANGED},
    {"play_state_changed", JXQIPOD_EVENT_PLAYSTATE_CHANGED},
    {"track_index_changed", JXQIPOD_EVENT_TRACK_CHANGED},
    {"samplerate_retrived", JXQIPOD_EVENT_SAMPLERATE_RETRIEVED},
    {"track_position_changed", JXQIPOD_EVENT_TRACK_POSITION_CHANGED},
    {"chapter_index_changed", JXQIPOD_EVENT_CHAPTER_CHANGED},
    {"init_state", JXQIPOD_EVENT_INITSTATE},
    {"protocolinuse", JXQIPOD_EVENT_IAP2_INUSE},
    {"medialibrary_update", JXQIPOD_EVENT_MEDIALIBRARYUPDATE},
    {"media_changed", JXQIPOD_EVENT_MEDIA_CHANGED},
    {"artwork_transfer_done", JXQIPOD_EVENT_ARTWORK_TRANSFER_DONE},
    {"bluetooth_connection_update", JXQIPOD_EVENT_BT_CONNECTION_UPDATE},
    {"data_session", JXQIPOD_EVENT_EAP_DATAGRAM},
    {"location_information", JXQIPOD_EVENT_LOCATION_INFORMATION},
    {"playing_app", JXQIPOD_EVENT_PLAYING_APP},
    {"telephony_callstate_information", JXQIPOD_EVENT_TELEPHONY_CALLSTATE_INFORMATION},
    {"vehicle_status_updates", JXQIPOD_EVENT_VEHICLE_STATUS_UPDATE},
    {"wifi_information", JXQIPOD_EVENT_WIFI_INFORMATION},
    {"telephony_update", JXQIPOD_EVENT_TELEPHONY_UPDATE},
    {"track_is_audiobook", JXQIPOD_EVENT_TRACK_IS_AUDIOBOOK},
    {"track_contains_video", JXQIPOD_EVENT_TRACK_CONTAINS_VIDEO},
    {"shuffle_mode_changed", JXQIPOD_EVENT_SHUFFLE_MODE_CHANGED},
    {"repeat_mode_changed", JXQIPOD_EVENT_REPEAT_MODE_CHANGED},
    {"disconnected_ipod_hostmode", JXQIPOD_EVENT_DISCONNECTED_HOSTMODE},
    {"role_switched", JXQIPOD_EVENT_ROLE_SWITCHED},
    {"telephony_vcard_information", JXQIPOD_EVENT_TELEPHONY_VCARD_INFORMATION},
    {"ipod_device_name", JXQIPOD_EVENT_DEVICE_NAME},
    {"wireless_carplay_update", JXQIPOD_EVENT_WIRELESS_CARPLAY_UPDATE},
};

// Walks the table from the top and takes the first equal name. A null name, from a packet without
// an "event" text, is unknown as well.
uint32_t map_name(const char* name) {
  if (!name) return JXQIPOD_EVENT_UNKNOWN;
  for (const WireEvent& e : kWireEvents)
    if (strcmp(e.name, name) == 0) return e.type;
  return JXQIPOD_EVENT_UNKNOWN;
}

void replace_text(char** slot, const char* text) {
  // The old text is freed before the new one is copied, so `text` must not point into the slot
  // being replaced. A null `text` just clears the slot.
  free(*slot);
  *slot = text ? strdup(text) : nullptr;
}

// `out` is written only when true is returned. Callers can therefore tell a real 0 from a missing
// or differently typed value and leave their state alone.
bool int_value(const serialize_value* v, int* out) {
  if (!v || v->type != SERIALIZE_TYPE_INT) return false;
  *out = serialize_get_int(v);
  return true;
}

// Gives null for a missing value and for one of another type, so one null test covers both.
const char* text_value(const serialize_value* v) {
  return v && v->type == SERIALIZE_TYPE_STRING ? serialize_get_string(v) : nullptr;
}

// An entry without a text serial matches nothing, not even an empty serial.
bool has_serial(const serialize_value* dev, const char* serial) {
  const char* s = text_value(serialize_hash_get(dev, "serial"));
  return s && strcmp(s, serial) == 0;
}

// Sets `key` = value on every device-list entry carrying `serial`.
void mark_devices(jxq_ipod_client* c, const char* serial, const char* key, int value) {
  // The walk does not stop at the first match, so duplicate entries of one serial stay in step.
  // The caller holds the state lock, as the list is changed in place.
  uint32_t n = serialize_array_count(c->devices);
  for (uint32_t i = 0; i < n; i++) {
    serialize_value* d = serialize_array_get(c->devices, i);
    if (d->type == SERIALIZE_TYPE_HASH && has_serial(d, serial))
      serialize_hash_add(d, key, serialize_int(value));
  }
}

// current_session is an index into the device list, with -1 for no session. The result points into
// that list, so it is good only while the state lock is held.
serialize_value* session_device(jxq_ipod_client* c) {
  int idx = c->current_session.load();
  if (idx < 0) return nullptr;
  serialize_value* d = serialize_array_get(c->devices, static_cast<uint32_t>(idx));
  return d && d->type == SERIALIZE_TYPE_HASH ? d : nullptr;
}

// Removes the first entry with this serial and moves the session index along with the list. Runs
// under the state lock taken in jxq_process_event.
void device_disconnected(jxq_ipod_client* c, const char* serial) {
  if (!serial) return;
  uint32_t n = serialize_array_count(c->devices);
  for (uint32_t i = 0; i < n; i++) {
    serialize_value* d = serialize_array_get(c->devices, i);
    if (d->type != SERIALIZE_TYPE_HASH || !has_serial(d, serial)) continue;
    // The session index is read before the removal, because `i` and the index can only be compared
    // while both refer to the old list. With session 2, removing entry 0 makes it 1, and removing
    // entry 2 ends the session.
    int session = c->current_session.load();
    bool current = static_cast<int>(i) == session;
    serialize_array_del(c->devices, i);
    // Entries after the removed one move down: the session keeps its device.
    if (session > static_cast<int>(i)) c->current_session = session - 1;
    // The texts and playback values described the device that has gone, so they are cleared or set
    // to -1 and are not shown for the next one.
    if (current) {
      c->session_opened = 0;
      c->current_session = -1;
      replace_text(&c->title, nullptr);
      replace_text(&c->chapter, nullptr);
      replace_text(&c->artist, nullptr);
      replace_text(&c->album, nullptr);
      replace_text(&c->artwork_name, nullptr);
      c->track_length = -1;
      c->position = -1;
      c->play_state = -1;
      c->track_index = -1;
    }
    // The loop must end here: the removal has shifted the entries and `n` no longer matches the
    // list.
    return;
  }
}

// What an event changes in the handle before the application hears of it.
// Values of an unexpected type change nothing.
void apply_effect(jxq_ipod_client* c, const jxq_ipod_event* ev) {
  // The data may be null, when the packet had none. int_value and text_value refuse null, so the
  // cases below need no test of their own. The caller holds the state lock.
  const serialize_value* data = ev->data;
  int v;
  switch (ev->type) {
    case JXQIPOD_EVENT_CONNECTED:
      if (data && data->type == SERIALIZE_TYPE_HASH) {
        // The list is created with the first device. The entry is a duplicate because the event
        // frees its own data after the callback.
        if (!c->devices) c->devices = serialize_array();
        serialize_array_add(c->devices, serialize_dup(data));
      }
      break;
    case JXQIPOD_EVENT_DISCONNECTED:
      // For this event the data is the serial itself and not a hash.
      device_disconnected(c, text_value(data));
      break;
    case JXQIPOD_EVENT_MODE_CHANGED:
      // The entries of the reporting device are marked first, then the entry of the session's
      // device is read back. If another device reports mode 1, `ready` is set only when the
      // session's own entry also says 1.
      if (int_value(data, &v)) {
        mark_devices(c, ev->serial, "extended", v);
        int ext;
        if (int_value(serialize_hash_get(session_device(c), "extended"), &ext) && ext == 1)
          c->ready = 1;
      }
      break;
    case JXQIPOD_EVENT_PLAYSTATE_CHANGED:
      if (int_value(data, &v)) c->play_state = v;
      break;
    case JXQIPOD_EVENT_TRACK_CHANGED:
      if (int_value(data, &v)) c->track_index = v;
      break;
    case JXQIPOD_EVENT_SAMPLERATE_RETRIEVED:
      if (int_value(data, &v)) c->sample_rate = v;
      break;
    case JXQIPOD_EVENT_TRACK_POSITION_CHANGED:
      if (int_value(data, &v)) c->position = v;
      break;
    case JXQIPOD_EVENT_CHAPTER_CHANGED:
      // The three values are taken one by one, so an event that carries only "chapter_index"
      // leaves the track index and the chapter count as they were.
      if (int_value(serialize_hash_get(data, "track_index"), &v)) c->track_index = v;
      if (int_value(serialize_hash_get(data, "chapter_index"), &v)) c->chapter_index = v;
      if (int_value(serialize_hash_get(data, "chapter_count"), &v)) c->chapter_count = v;
      break;
    case JXQIPOD_EVENT_INITSTATE:
      if (int_value(data, &v)) c->init_state = v;
      break;
    case JXQIPOD_EVENT_IAP2_INUSE:
      // The value is kept on the device entry, where jxq_ipod_device_protocol reads it. `ready`
      // does not depend here on which device the session uses.
      if (int_value(data, &v)) mark_devices(c, ev->serial, "protocolinuse", v);
      c->ready = 1;
      break;
    case JXQIPOD_EVENT_ARTWORK_TRANSFER_DONE:
      if (text_value(data)) replace_text(&c->artwork_name, text_value(data));
      break;
    case JXQIPOD_EVENT_BT_CONNECTION_UPDATE:
      if (text_value(data)) replace_text(&c->bt_status, text_value(data));
      break;
    case JXQIPOD_EVENT_PLAYING_APP:
      // playing_app is a fixed array in the handle, unlike the allocated texts beside it, so the
      // text is fitted to its size instead of being duplicated.
      if (const char* t = text_value(data)) hu_utf8_fix(t, strlen(t), c->playing_app, sizeof c->playing_app);
      break;
    case JXQIPOD_EVENT_SHUFFLE_MODE_CHANGED:
      if (int_value(data, &v)) c->shuffle_state = v;
      break;
    case JXQIPOD_EVENT_REPEAT_MODE_CHANGED:
      if (int_value(data, &v)) c->repeat_state = v;
      break;
    case JXQIPOD_EVENT_DEVICE_NAME:
      if (text_value(data)) replace_text(&c->device_name, text_value(data));
      break;
    // The other events leave the handle as it is and only reach the application through the
    // callback.
    default:
      break;
  }
}

// Base of the typed accessors below. It gives null unless the event is of the wanted type, so an
// accessor used on the wrong event yields its fallback. A null `key` means that the data itself is
// the value.
const serialize_value* field(const jxq_ipod_event* ev, uint32_t type, const char* key) {
  if (!ev || ev->type != type) return nullptr;
  return key ? serialize_hash_get(ev->data, key) : ev->data;
}

// The fallback covers a null event, another event type, a missing key and a value that is no
// integer. A value equal to the fallback cannot be told from these.
int int_field(const jxq_ipod_event* ev, uint32_t type, const char* key, int fallback) {
  int v;
  return int_value(field(ev, type, key), &v) ? v : fallback;
}

const char* text_field(const jxq_ipod_event* ev, uint32_t type, const char* key) {
  return text_value(field(ev, type, key));
}

// Takes no lock itself; device_int holds the state lock around the call and around its use of the
// result.
serialize_value* device_at(jxq_ipod_client* c, int index) {
  if (!c || index < 0) return nullptr;
  serialize_value* d = serialize_array_get(c->devices, static_cast<uint32_t>(index));
  return d && d->type == SERIALIZE_TYPE_HASH ? d : nullptr;
}

// `invalid` is returned for a missing handle or device only. When the device exists but lacks
// `key`, the result is whatever serialize_get_int makes of the missing value.
int device_int(jxq_ipod_client* c, int index, const char* key, int invalid) {
  if (!c) return invalid;
  jxq_state_lock lk(c);
  serialize_value* d = device_at(c, index);
  if (!d) return invalid;
  return serialize_get_int(serialize_hash_get(d, key));
}

}  // namespace

// Turns one packet into an event, applies it to the handle and then calls the application. The
// packet is owned here and freed on every path, so the caller must not touch it afterwards.
void jxq_process_event(jxq_ipod_client* c, _IPodClientPacket* p) {
  // An empty packet gives no tree. It still goes through as an unknown event and reaches the
  // callback.
  serialize_value* tree = p->length ? unserialize(p->data, p->length) : nullptr;
  const char* name = text_value(serialize_hash_get(tree, "event"));
  // Library updates are left out of the log; a packet without a name is logged with an empty one.
  if (!name || strcmp(name, "medialibrary_update") != 0)
    ALOGI("process event type=[%s]\n", name ? name : "");

  // The zeroed record means an empty serial and null data when the packet lacks those keys.
  auto* ev = static_cast<jxq_ipod_event*>(calloc(1, sizeof(jxq_ipod_event)));
  if (!ev) {
    // The message uses `name`, which comes from the tree, so it has to be written before the tree
    // is freed.
    JXQ_LOGE("No memory for event %s; dropped\n", name ? name : "");
    jxq_ipod_packet_free(p);
    serialize_free(tree);
    return;
  }
  // The session is cut to 16 bits: -1 in the packet becomes 65535.
  ev->session = static_cast<uint16_t>(serialize_get_int(serialize_hash_get(tree, "session")));
  if (const char* serial = text_value(serialize_hash_get(tree, "serial")))
    snprintf(ev->serial, sizeof ev->serial, "%s", serial);
  // The duplicate makes the event independent of the tree, which is freed before the callback
  // runs.
  if (serialize_value* data = serialize_hash_get(tree, "data")) ev->data = serialize_dup(data);

  jxq_set_error(c, nullptr);
  ev->type = map_name(name);
  // The lock covers only the change to the handle. It is released before the callback, so the
  // application can call accessors such as jxq_ipod_device_count, which take it themselves.
  pthread_mutex_lock(&c->state_lock);
  apply_effect(c, ev);
  pthread_mutex_unlock(&c->state_lock);

  jxq_ipod_packet_free(p);
  serialize_free(tree);
  // The handle already shows the new state at this point. The event is freed right after the
  // callback, so an application that wants to keep it must use jxq_ipod_event_clone_data.
  if (c->event_cb) c->event_cb(c, ev, c->event_user);
  jxq_ipod_event_free(ev);
}

extern "C" {

uint32_t jxq_ipod_event_type(const jxq_ipod_event* ev) {
  return ev ? ev->type : static_cast<uint32_t>(JXQIPOD_EVENT_UNKNOWN);
}

// The serial sits in a different place for each kind of event: inside the data hash on connection,
// as the data itself on disconnection, and otherwise in the record. In the last case a packet
// without a serial gives empty text, not null.
const char* jxq_ipod_event_get_serial(const jxq_ipod_event* ev) {
  if (!ev) return nullptr;
  if (ev->type == JXQIPOD_EVENT_CONNECTED) return text_value(serialize_hash_get(ev->data, "serial"));
  if (ev->type == JXQIPOD_EVENT_DISCONNECTED) return text_value(ev->data);
  return ev->serial;
}

const char* jxq_ipod_event_connected_serial(const jxq_ipod_event* ev) {
  return text_field(ev, JXQIPOD_EVENT_CONNECTED, "serial");
}

// The null key asks for the whole data, which is the serial for this event.
const char* jxq_ipod_event_disconnected_serial(const jxq_ipod_event* ev) {
  return text_field(ev, JXQIPOD_EVENT_DISCONNECTED, nullptr);
}

// Gives the mode carried by the event, which need not be that of the session's device.
int jxq_ipod_event_mode_changed(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_MODE_CHANGED, nullptr, -1);
}

int jxq_ipod_event_time_position(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_TRACK_POSITION_CHANGED, nullptr, -1);
}

// The fallback is -2 here, not the -1 of the other integer accessors, so a caller must not test
// for -1 to detect a wrong event.
int jxq_ipod_event_get_media_lib_update_progress(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_MEDIALIBRARYUPDATE, nullptr, -2);
}

const char* jxq_ipod_event_bluetooth_status(const jxq_ipod_event* ev) {
  return text_field(ev, JXQIPOD_EVENT_BT_CONNECTION_UPDATE, nullptr);
}

int jxq_ipod_event_eap_datagram_session_id(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_EAP_DATAGRAM, "session_id", -1);
}

int jxq_ipod_event_eap_datagram_protocol_index(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_EAP_DATAGRAM, "protocol_index", -1);
}

// Returns null and a length of 0 for another event type or data that is not bytes. `length` may be
// null in that case.
const void* jxq_ipod_event_eap_datagram_data(const jxq_ipod_event* ev, uint32_t* length) {
  const serialize_value* d = field(ev, JXQIPOD_EVENT_EAP_DATAGRAM, "data");
  if (!d || d->type != SERIALIZE_TYPE_BYTES) {
    if (length) *length = 0;
    return nullptr;
  }
  return serialize_get_bytes(d, length);
}

int jxq_ipod_event_location_information_state(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_LOCATION_INFORMATION, "location_information_state", -1);
}

int jxq_ipod_event_location_supported_NMEA(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_LOCATION_INFORMATION, "location_data_types", -1);
}

// Reads the text from the event as sent; the copy in the handle may have been shortened to fit.
const char* jxq_ipod_event_get_playing_app(const jxq_ipod_event* ev) {
  return text_field(ev, JXQIPOD_EVENT_PLAYING_APP, nullptr);
}

// Defines one accessor per use: `fn` becomes the end of the function name and `key` is looked up
// in the event data. A missing text gives null.
#define CALLSTATE_TEXT(fn, key)                                                \
  const char* jxq_ipod_event_telephony_callstate_##fn(const jxq_ipod_event* ev) { \
    return text_field(ev, JXQIPOD_EVENT_TELEPHONY_CALLSTATE_INFORMATION, key);  \
  }
// The integer form gives -1 for a missing key or another event type.
#define CALLSTATE_INT(fn, key)                                                      \
  int jxq_ipod_event_telephony_callstate_##fn(const jxq_ipod_event* ev) {           \
    return int_field(ev, JXQIPOD_EVENT_TELEPHONY_CALLSTATE_INFORMATION, key, -1);   \
  }
// These keys are written with capitals, unlike those of the other events, and must match the
// daemon's spelling exactly.
CALLSTATE_TEXT(remote_id, "RemoteID")
CALLSTATE_TEXT(display_name, "DisplayName")
CALLSTATE_TEXT(call_uuid, "CallUUID")
CALLSTATE_TEXT(address_book_id, "AddressBookID")
CALLSTATE_TEXT(label, "Label")
CALLSTATE_INT(status, "Status")
CALLSTATE_INT(direction, "Direction")
CALLSTATE_INT(service, "Service")
CALLSTATE_INT(is_conferenced, "IsConferenced")
CALLSTATE_INT(conference_group, "ConferenceGroup")
CALLSTATE_INT(disconnect_reason, "DisconnectReason")

#define VEHICLE_INT(fn, key)                                                  \
  int jxq_ipod_event_vehicle_status_update_##fn(const jxq_ipod_event* ev) {   \
    return int_field(ev, JXQIPOD_EVENT_VEHICLE_STATUS_UPDATE, key, -1);       \
  }
VEHICLE_INT(is_started, "vehicle_status_is_started")
VEHICLE_INT(night_mode, "night_mode")
VEHICLE_INT(range, "range")
VEHICLE_INT(outside_temperature, "outside_temperature")
VEHICLE_INT(inside_temperature, "inside_temperature")
VEHICLE_INT(range_warning, "range_warning")

int jxq_ipod_event_wifi_information_status(const jxq_ipod_event* ev) {
  // Like the type below, it gives -1 both for another event type and for an event that lacks the
  // key.
  return int_field(ev, JXQIPOD_EVENT_WIFI_INFORMATION, "wifi_status", -1);
}

int jxq_ipod_event_wifi_information_type(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_WIFI_INFORMATION, "wifi_type", -1);
}

// Returns 1 and sets `ssid`, or returns -1 and leaves it unchanged. `ssid` may be null to test
// only whether the event has one. The text is not duplicated here, so do not free it or use it
// after the event is freed.
int jxq_ipod_event_wifi_information_ssid(const jxq_ipod_event* ev, const char** ssid) {
  const char* t = text_field(ev, JXQIPOD_EVENT_WIFI_INFORMATION, "ssid");
  if (!t) return -1;
  if (ssid) *ssid = t;
  return 1;
}

// Follows the same rules as the ssid accessor: the output is set only when 1 is returned, and the
// text goes with the event.
int jxq_ipod_event_wifi_information_passphrase(const jxq_ipod_event* ev, const char** passphrase) {
  const char* t = text_field(ev, JXQIPOD_EVENT_WIFI_INFORMATION, "passphrase");
  if (!t) return -1;
  if (passphrase) *passphrase = t;
  return 1;
}

// Null means that this update did not carry the name, not that the carrier has none.
const char* jxq_ipod_event_telephony_update_carrier_name(const jxq_ipod_event* ev) {
  return text_field(ev, JXQIPOD_EVENT_TELEPHONY_UPDATE, "carrier_name");
}

// Same pattern as the call-state macros, for the telephony update event. A key that an update does
// not carry reads as -1, so -1 means not reported and not zero or off.
#define TELEPHONY_INT(fn, key)                                               \
  int jxq_ipod_event_telephony_update_##fn(const jxq_ipod_event* ev) {       \
    return int_field(ev, JXQIPOD_EVENT_TELEPHONY_UPDATE, key, -1);           \
  }
TELEPHONY_INT(strength, "signal_strength")
TELEPHONY_INT(registration_status, "registration_status")
TELEPHONY_INT(airplane_mode, "airplane_mode_status")
TELEPHONY_INT(cellular_supported, "cellular_supported")
TELEPHONY_INT(telephony_enabled, "telephony_enabled")
TELEPHONY_INT(facetime_audio_enabled, "facetime_audio_enabled")
TELEPHONY_INT(facetime_video_enabled, "facetime_video_enabled")
TELEPHONY_INT(mute_status, "mute_status")
TELEPHONY_INT(current_call_count, "current_call_count")
TELEPHONY_INT(new_voicemail_count, "new_voicemail_count")
TELEPHONY_INT(initiate_call_available, "initiate_call_available")
TELEPHONY_INT(end_and_accept_available, "end_and_accept_available")
TELEPHONY_INT(hold_and_accept_available, "hold_and_accept_available")
TELEPHONY_INT(swap_available, "swap_available")
TELEPHONY_INT(merge_available, "merge_available")
TELEPHONY_INT(hold_available, "hold_available")

int jxq_ipod_event_shuffle_status(const jxq_ipod_event* ev) {
  // The event carries the bare number; the same value has been put in shuffle_state by the time
  // the callback runs.
  return int_field(ev, JXQIPOD_EVENT_SHUFFLE_MODE_CHANGED, nullptr, -1);
}

int jxq_ipod_event_role_switched(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_ROLE_SWITCHED, nullptr, -1);
}

// The data is a hash here, so the status is looked up by key, unlike the role and shuffle events
// whose data is the number itself.
int jxq_ipod_event_wireless_carplay_update_status(const jxq_ipod_event* ev) {
  return int_field(ev, JXQIPOD_EVENT_WIRELESS_CARPLAY_UPDATE, "wireless_carplay_update_status",
                   -1);
}

// Makes a separate record with its own data, so the copy and the original can be freed in either
// order. The caller frees the copy with jxq_ipod_event_free; null is returned when memory runs
// out.
jxq_ipod_event* jxq_ipod_event_clone_data(const jxq_ipod_event* ev) {
  if (!ev) return nullptr;
  auto* copy = static_cast<jxq_ipod_event*>(calloc(1, sizeof(jxq_ipod_event)));
  if (!copy) {
    JXQ_LOGE("No memory for a copy of an event\n");
    return nullptr;
  }
  copy->type = ev->type;
  copy->session = ev->session;
  memcpy(copy->serial, ev->serial, sizeof copy->serial);
  // The last byte is set to zero so that the copied serial is terminated whatever the source array
  // held.
  copy->serial[sizeof copy->serial - 1] = 0;
  copy->data = serialize_dup(ev->data);
  return copy;
}

// For copies made by jxq_ipod_event_clone_data. The event passed to the callback must not be given
// to it, as jxq_process_event frees that one itself.
void jxq_ipod_event_free(jxq_ipod_event* ev) {
  if (!ev) return;
  serialize_free(ev->data);
  free(ev);
}

// Frees the whole record and not just its data, so `ev` must not be used afterwards.
void jxq_ipod_event_free_data(jxq_ipod_event* ev) { jxq_ipod_event_free(ev); }

// The count holds only for the moment of the call. A later disconnection shortens the list and
// moves the following devices down, so an index kept by the application may then mean another
// device.
int jxq_ipod_device_count(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  if (!c) return 0;
  jxq_state_lock lk(c);
  return static_cast<int>(serialize_array_count(c->devices));
}

const char* jxq_ipod_device_name(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_DEVICE_NAME, [&] { return c->device_name; });
}

const char* jxq_ipod_device_serial(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_DEVICE_SERIAL,
                      [&] { return text_value(serialize_hash_get(device_at(c, index), "serial")); });
}

// A 0 can also mean that there is no device at `index`; compare with jxq_ipod_device_count first
// where that matters. The accessors below share this.
int jxq_ipod_device_transport_mode(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "transport", 0);
}
int jxq_ipod_device_usb_bus(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "bus", 0);
}
int jxq_ipod_device_usb_address(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "address", 0);
}
int jxq_ipod_device_rfcomm_id(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "rfcommId", 0);
}
int jxq_ipod_device_used(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "used", 0);
}
// Starts with what the connection event carried and follows the mode changes that mark_devices
// writes to the entry.
int jxq_ipod_device_is_extended(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return device_int(c, index, "extended", 0);
}
int jxq_ipod_device_protocol(jxq_ipod_client* c, int index) {
  // Unlike the other device numbers, a missing device gives -1 here and not 0.
  JXQ_CALL(c, -1);
  return device_int(c, index, "protocolinuse", -1);
}

}  // extern "C"
