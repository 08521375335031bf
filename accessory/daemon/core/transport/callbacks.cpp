// The device callback table: state changes the device reports, each under
// the device mutex, most of them announced to every client.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <hu/utf8.h>
#include <iap2control/control.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Stores what the device reports in its session state and tells clients through broadcast events.
// Most setters hold a Locked for their whole body, so the stored value and its event change as one
// step; those built on set_changed leave the locking to it. The setters are not called by name but
// through a table that ipod_device_install_callbacks copies into the device, where the position is
// the contract. Each ignores its first argument.
class Locked {
 public:
  explicit Locked(ipod_device_session* d) : d_(d) { pthread_mutex_lock(&d_->mutex); }
  ~Locked() { pthread_mutex_unlock(&d_->mutex); }

 private:
  ipod_device_session* d_;
};

ipod_device_state& st(ipod_device_session* d) { return d->io->state; }

// A null text is stored as an empty string. The text must not be the field's own old value, which
// is freed before the copy is made.
void replace(char** field, const char* text) {
  free(*field);
  *field = strdup(text ? text : "");
}

void announce(ipod_device_session* d, const char* name, serialize_value* data) {
  ipod_broadcast_event(d, name, data);
}

// An integer field that announces only a change.
void set_changed(ipod_device_session* d, int32_t* field, int32_t value, const char* name) {
  // Callers pass the field's address without the lock; its value is read and written only from
  // here on.
  Locked l(d);
  // A repeated value stays silent. The state starts zeroed, so a first report of 0 sends no event
  // either.
  if (*field == value) return;
  *field = value;
  announce(d, name, serialize_int(value));
}

}  // namespace

extern "C" {

void ipod_set_track_title(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).title, text);
  // The event carries the stored index, not the title, and goes out even when the index has not
  // moved. Artist, album and extra text are stored without an event of their own.
  announce(d, "track_index_changed", serialize_int(st(d).track_index));
}
void ipod_set_track_artist(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).artist, text);
}
void ipod_set_track_extra_text(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).extra_text, text);
}
void ipod_set_track_album(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).album, text);
}
void ipod_set_track_position(void*, ipod_device_session* d, int32_t v) {
  // No Locked here: set_changed takes the device mutex itself.
  set_changed(d, &st(d).position, v, "track_position_changed");
}
void ipod_set_medialibrary_update(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // Nothing is stored, so there is no old value to compare with and each report is passed on.
  announce(d, "medialibrary_update", serialize_int(v));
}
void ipod_set_shuffle_mode(void*, ipod_device_session* d, int32_t v) {
  set_changed(d, &st(d).shuffle_mode, v, "shuffle_mode_changed");
}
void ipod_set_repeat_mode(void*, ipod_device_session* d, int32_t v) {
  set_changed(d, &st(d).repeat_mode, v, "repeat_mode_changed");
}
void ipod_set_current_draw(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // Kept in 16 bits: 70000 would be stored as 4464.
  st(d).current_draw = static_cast<uint16_t>(v);
}
void ipod_set_if_charge(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // Only the low 8 bits are kept, so 256 would be stored as 0.
  st(d).charge = static_cast<uint8_t>(v);
}
void ipod_set_track_index(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  st(d).track_index = v;
  // Sent even for the same index, unlike the setters that use set_changed.
  announce(d, "track_index_changed", serialize_int(v));
}
void ipod_set_number_of_tracks(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  st(d).number_of_tracks = v;
}
void ipod_set_play_state(void*, ipod_device_session* d, int32_t v) {
  set_changed(d, &st(d).play_state, v, "play_state_changed");
}
void ipod_set_track_length(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  st(d).track_length = v;
  // A new length is announced as a track change with the stored index; the length itself is not in
  // the event.
  announce(d, "track_index_changed", serialize_int(st(d).track_index));
}
void ipod_set_current_track_artwork(void*, ipod_device_session* d, int flag, const char* name,
                                    const uint8_t* bytes, uint32_t size) {
  Locked l(d);
  st(d).has_artwork = flag;
  // The old picture goes first whatever the flag says. Pointer and size are reset together, so the
  // size is nonzero only while there are bytes to go with it.
  free(d->artwork);
  d->artwork = nullptr;
  d->artwork_size = 0;
  // Zero and negative flags both mean no artwork: the bytes are ignored and no event follows.
  if (flag <= 0) {
    replace(&st(d).artwork_name, "N/A");
  } else {
    replace(&st(d).artwork_name, name);
    // A positive flag without bytes still keeps the name and sends the event below.
    if (bytes && size) {
      d->artwork = malloc(size);
      if (d->artwork) {
        memcpy(d->artwork, bytes, size);
        d->artwork_size = size;
      } else {
        ALOGE("no memory for artwork of %u bytes: none kept", size);
      }
    }
  }
  ALOGD("%s: hasArtwork =%d", __func__, flag);
  // Clients get the name, not the picture; the bytes stay in the session.
  if (flag > 0) announce(d, "artwork_transfer_done", serialize_string(st(d).artwork_name));
}
void ipod_set_sample_rate(void*, ipod_device_session* d, int32_t index) {
  static const int32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  // Index 7 gives 44100; -1 or 9 gives 0. The rate is what gets compared, so two different bad
  // indexes in a row announce 0 at most once.
  int32_t rate = index >= 0 && index < 9 ? kRates[index] : 0;
  set_changed(d, &st(d).sample_rate, rate, "samplerate_retrived");
}
void ipod_set_protocol_in_use(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // ipod_device_recv chooses its parser by the device's protocol, so this also decides how the
  // next received bytes are read.
  ipod_device_set_protocol(d, v);
  announce(d, "protocolinuse", serialize_int(v));
}
void ipod_set_init_state(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  d->io->init_state = v;
  announce(d, "init_state", serialize_int(v));
}
void ipod_set_chapter_index(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // Returning here, before the hash is built, leaves nothing to release.
  if (st(d).chapter_index == v) return;
  st(d).chapter_index = v;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "track_index", serialize_int(st(d).track_index));
  serialize_hash_add(h, "chapter_index", serialize_int(v));
  serialize_hash_add(h, "chapter_count", serialize_int(st(d).number_of_tracks));
  announce(d, "chapter_index_changed", h);
}
void ipod_set_current_media_library_uid(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).media_library_uid, text);
  // The field above accepts null, but strlen does not.
  if (!text) text = "";
  // The id is kept twice: as received in the state, and here as repaired UTF-8 bounded by the
  // session's fixed buffer.
  hu_utf8_fix(text, strlen(text), d->media_library_uid, sizeof d->media_library_uid);
  ALOGI("ipod_set_current_media_library_uid: %s", st(d).media_library_uid);
}
void ipod_set_bluetooth_connection(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  replace(&st(d).bluetooth_connection, text);
  // Sent from the stored copy, so a null text reaches clients as an empty string.
  announce(d, "bluetooth_connection_update", serialize_string(st(d).bluetooth_connection));
}
void ipod_set_data_session(void*, ipod_device_session* d, uint8_t protocol_index,
                           uint16_t session_id, const uint8_t* bytes, uint16_t length) {
  Locked l(d);
  serialize_value* h = serialize_hash();
  // 255 and 0xFFFF stand for "not given", and the key is then left out. The link's data path
  // passes 255, so its events carry session_id and data but no protocol_index.
  if (protocol_index != 255) serialize_hash_add(h, "protocol_index", serialize_int(protocol_index));
  if (session_id != 0xFFFF) serialize_hash_add(h, "session_id", serialize_int(session_id));
  // A null pointer leaves the key out, while a valid pointer with length 0 still sends empty data.
  if (bytes) serialize_hash_add(h, "data", serialize_bytes(bytes, length));
  announce(d, "data_session", h);
}
void ipod_set_location_information(void*, ipod_device_session* d, int32_t state) {
  Locked l(d);
  st(d).location_state = state;
  // Cleared before the hash is built, so a stop is reported with types 0. Any other state repeats
  // the types already stored.
  if (state == 0) st(d).location_data_types = 0;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "location_information_state", serialize_int(state));
  serialize_hash_add(h, "location_data_types", serialize_int(st(d).location_data_types));
  announce(d, "location_information", h);
}
void ipod_set_vehicle_status_updates(void*, ipod_device_session* d, int started, uint32_t bits) {
  Locked l(d);
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "vehicle_status_is_started", serialize_int(started));
  // The bits are read for a value of exactly 1; otherwise clients get the started field alone.
  if (started == 1) {
    const char* keys[] = {"night_mode", "range", "outside_temperature", "inside_temperature",
                          "range_warning"};
    // The order of keys is the bit order: bits 0x05 give night_mode 1 and outside_temperature 1,
    // the other three 0.
    for (int i = 0; i < 5; i++) serialize_hash_add(h, keys[i], serialize_int((bits >> i) & 1));
  }
  announce(d, "vehicle_status_updates", h);
}
void ipod_set_wifi_information(void*, ipod_device_session* d, int32_t status, int32_t type,
                               const char* ssid, const char* passphrase) {
  Locked l(d);
  // Of the four values the state keeps just the status; the type, ssid and passphrase live only in
  // the event.
  st(d).wifi_status = status;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "wifi_status", serialize_int(status));
  serialize_hash_add(h, "wifi_type", serialize_int(type));
  serialize_hash_add(h, "ssid", serialize_string(ssid ? ssid : ""));
  // Only clients allowed to change state receive it (the broadcast sees to that).
  serialize_hash_add(h, "passphrase", serialize_string(passphrase ? passphrase : ""));
  announce(d, "wifi_information", h);
}
void wireless_carplay_update_status(void*, ipod_device_session* d, int32_t status) {
  Locked l(d);
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "wireless_carplay_update_status", serialize_int(status));
  announce(d, "wireless_carplay_update", h);
}
void ipod_set_media_library_flag(void*, ipod_device_session* d, int32_t v) {
  Locked l(d);
  // Each media type of the library is reported once per item: keep them all,
  // not only whether the last one was an audiobook.
  if (v >= 0 && v < 32) st(d).media_library_types |= 1u << v;
  // Bit 2 is the audiobook type. Reports of 2 and then 0 give the mask 5, so the flag stays 1. A
  // type outside 0 to 31 leaves the mask as it was.
  st(d).media_library_flag = (st(d).media_library_types >> 2) & 1;
}
void ipod_set_current_device_name(void*, ipod_device_session* d, const char* text) {
  Locked l(d);
  // A null name keeps the old one and sends no event; it is just logged as empty.
  if (text) ipod_device_text_set(d, d->name, text);
  ALOGD("%s: ipod device name=%s", __func__, text ? text : "");
  if (text) announce(d, "ipod_device_name", serialize_string(text));
}
// Runs on the link thread: the answer is sent without the device mutex (the
// run-loop lock comes before it), from a copy taken under the context mutex.
void ipod_get_accessory_wifi_information(void*, ipod_device_session* d) {
  iap2_answer_accessory_wifi_information(d);
}

void ipod_device_install_callbacks(ipod_device_session* d) {
  // Callers find a function by its index, so a null entry must stay to hold its place:
  // ipod_set_data_session has to remain at 26, where the link's data callback looks for it. The
  // casts drop the signatures, so a change to one must be matched where the entry is cast back.
  void* table[IPOD_DEVICE_CALLBACKS] = {
      reinterpret_cast<void*>(ipod_set_track_title),
      reinterpret_cast<void*>(ipod_set_track_artist),
      reinterpret_cast<void*>(ipod_set_track_extra_text),
      reinterpret_cast<void*>(ipod_set_track_album),
      reinterpret_cast<void*>(ipod_set_track_position),
      reinterpret_cast<void*>(ipod_set_medialibrary_update),
      reinterpret_cast<void*>(ipod_set_shuffle_mode),
      reinterpret_cast<void*>(ipod_set_repeat_mode),
      reinterpret_cast<void*>(ipod_set_current_draw),
      reinterpret_cast<void*>(ipod_set_if_charge),
      reinterpret_cast<void*>(ipod_set_track_index),
      reinterpret_cast<void*>(ipod_set_number_of_tracks),
      reinterpret_cast<void*>(ipod_set_play_state),
      reinterpret_cast<void*>(ipod_set_track_length),
      reinterpret_cast<void*>(ipod_set_current_track_artwork),
      reinterpret_cast<void*>(ipod_set_sample_rate),
      nullptr,
      reinterpret_cast<void*>(ipod_set_protocol_in_use),
      reinterpret_cast<void*>(ipod_set_init_state),
      nullptr,
      reinterpret_cast<void*>(ipod_set_chapter_index),
      reinterpret_cast<void*>(ipod_set_current_media_library_uid),
      reinterpret_cast<void*>(ipod_set_bluetooth_connection),
      nullptr,  // telephony records: the iAP2 control session brings them
      nullptr,
      nullptr,
      reinterpret_cast<void*>(ipod_set_data_session),
      reinterpret_cast<void*>(ipod_set_location_information),
      reinterpret_cast<void*>(ipod_set_vehicle_status_updates),
      reinterpret_cast<void*>(ipod_set_wifi_information),
      reinterpret_cast<void*>(wireless_carplay_update_status),
      reinterpret_cast<void*>(ipod_set_media_library_flag),
      reinterpret_cast<void*>(ipod_set_current_device_name),
      reinterpret_cast<void*>(ipod_get_accessory_wifi_information),
  };
  // The device must already have its io, as ipod_device_add gives it. The whole table is copied
  // under the lock.
  Locked l(d);
  memcpy(d->io->callbacks, table, sizeof table);
}

}  // extern "C"
