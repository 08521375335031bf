// Results of the iAP1 engine to the session they belong to: deferred client
// replies, session events and session state.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <iap1/iap1.h>
#include <iap1/iap1_host.h>
#include <log/log.h>
#include <string.h>

namespace {

// A null a compares as unequal, so a string read from a tree can be passed unchecked; b must not
// be null.
bool is(const char* a, const char* b) { return a && strcmp(a, b) == 0; }

// The value stays the caller's: it is either part of the tree being dispatched or a temporary that
// the caller frees after this call.
void session_event(ipod_session* s, const char* name, serialize_value* value) {
  ipod_broadcast_session_event(s, name, value, 0);
}

// One row of the reply table: the hash key that identifies a result, and the code under which the
// waiting client is answered.
struct ReplyKey {
  const char* key;
  int code;
  // True sends the client the whole hash, false only the value under key. A hash with
  // "current_track_info" goes out complete as code 24, while "volume_increased" sends just its own
  // value as code 11.
  bool whole;
};

// Searched from the top, and the first key present in the hash wins, so row order matters when a
// result carries several of these keys. With both "paused" and "stopped" the client gets code 6,
// because "paused" is listed first.
const ReplyKey kReplies[] = {
    {"played", 2, false}, {"play_selected", 3, false}, {"items_played", 13, false},
    {"collection_played", 14, false}, {"track_inc", 18, false}, {"track_dec", 17, false},
    {"track_normal", 19, false}, {"set_update_item", 15, false}, {"mlid_got", 16, false},
    {"playpaused", 4, false}, {"muted", 9, false}, {"all_buttons_up", 10, false},
    {"volume_increased", 11, false}, {"volume_decreased", 12, false}, {"paused", 6, false},
    {"stopped", 5, false}, {"went_prev", 8, false}, {"went_next", 7, false},
    {"ffw_started", 20, false}, {"rew_started", 21, false}, {"ffwrew_stopped", 22, false},
    {"current_track_info", 24, true}, {"indexed_track_info", 64, true},
    {"current_play_status", 28, true}, {"current_draw", 29, true}, {"if_charge", 30, true},
    {"current_track_index", 32, false}, {"power_source_update", 31, true},
    {"sample_rate", 89, true}, {"is_audiobook_explicitly", 90, true},
    {"contains_video_explicitly", 91, true}, {"is_shuffle", 34, false},
    {"color_size", 57, true}, {"chapter_index", 111, false}, {"chapter_count", 112, false},
    {"is_repeat", 36, false}, {"set_shuffle", 33, false}, {"set_repeat", 35, false},
    {"set_category", 37, false}, {"set_hierarchy", 38, false}, {"select_db", 39, false},
    {"set_position", 23, false}, {"set_current_playing_track", 104, false},
    {"set_preference", 42, false}, {"get_preference", 43, false}, {"write_tag", 44, false},
    {"launch_application", 58, false}, {"enter_videooutmode", 45, false},
    {"start_lib_update", 47, false}, {"stop_lib_update", 48, false},
    {"start_dev_audio_route", 49, false}, {"stop_dev_audio_route", 50, false},
    {"start_bt_connection_updates", 92, false}, {"stop_bt_connection_updates", 93, false},
    {"resume_lib_update", 51, false}, {"getmode", 56, false}, {"exit_videooutmode", 46, false},
    {"get_videomodeoptions", 52, false}, {"set_videomodeoptions", 53, false},
    {"set_navigate", 55, false}, {"set_videooutstatechange", 54, false},
    {"context_button", 59, false}, {"video_button", 60, false}, {"audio_button", 61, false},
    {"radio_button", 62, false}, {"camera_button", 63, false}, {"video_delay", 71, false},
    {"available_current", 72, false}, {"internal_battery_charging_state", 73, false},
    {"rotation_input", 74, false}, {"voiceover_event", 77, false},
    {"get_voiceover_parameter", 78, true}, {"set_voiceover_parameter", 79, false},
    {"get_current_voiceover_itemproperty", 80, true}, {"register_descriptor", 82, false},
    {"ipod_hid_report", 83, false}, {"unregister_descriptor", 84, false},
    {"set_voiceover_context", 81, false}, {"localization_info", 75, true},
    {"request_wifi_connection_info", 76, false}, {"get_db_itunes_info", 65, true},
    {"create_genius_playlist", 85, false}, {"refresh_genius_playlist", 86, false},
    {"is_genius_availablefortrack", 87, true}, {"playlist_info", 88, true},
    {"prepare_uid_list", 68, false}, {"play_uid_list", 69, false},
    {"get_current_eqprofile_index", 97, true}, {"set_current_eqprofile_index", 98, false},
    {"get_num_eqprofiles", 99, true}, {"get_indexed_eqprofile_name", 100, true},
    {"get_power_battery_state", 101, true}, {"get_sound_check_state", 102, true},
    {"set_sound_check_state", 103, false}, {"request_lingo_version", 70, true},
    {"image_track", 25, true}, {"image_pos", 26, true}, {"image_uid", 115, true},
    {"get_current_playing_track_chapter_info", 111, true},
    {"set_current_playing_track_chapter", 113, false},
    {"get_current_playing_track_chapter_play_status", 114, true},
    {"send_eap_datagram", 95, false},
};

// Handles hashes that carry an "event" name. Session fields are updated before the matching event
// goes out, and a name that no branch knows ends here with only the debug line.
void dispatch_event(ipod_session* s, serialize_value* h, const char* name) {
  ALOGD("session_dispatch : %s", name);
  if (is(name, "play_status_changed")) {
    struct {
      const char* key;
      const char* event;
    } const order[] = {{"play_state", "play_state_changed"},
                       {"chapter_index", "chapter_index_changed"},
                       {"is_audiobook", "track_is_audiobook"},
                       {"contains_video", "track_contains_video"},
                       {"track_changed", "media_changed"},
                       {"artwork_transfer", "artwork_transfer_done"},
                       {"track_index", "track_index_changed"},
                       {"track_uid", nullptr},
                       {"track_position", "track_position_changed"},
                       {"shuffle_mode_changed", "shuffle_mode_changed"},
                       {"repeat_mode_changed", "repeat_mode_changed"}};
    // At most one change is reported per message: the first key of the list found in the hash ends
    // the search. A hash with both "play_state" and "track_index" sends only play_state_changed.
    for (const auto& o : order) {
      serialize_value* v = serialize_hash_get(h, o.key);
      if (!v) continue;
      if (is(o.key, "play_state")) {
        // States 0 to 2 end a winding of 1; any other state leaves the field as it was.
        int st = serialize_get_int(v);
        if (st >= 0 && st <= 2 && s->winding == 1) s->winding = 0;
      } else if (is(o.key, "chapter_index")) {
        // The event carries the whole hash rather than the index alone, so fields next to the
        // index reach the listeners too.
        v = h;
      } else if (is(o.key, "is_audiobook")) {
        s->audiobook = serialize_get_int(v);
      } else if (is(o.key, "contains_video")) {
        s->video = serialize_get_int(v);
      } else if (is(o.key, "track_index")) {
        // A new track index also ends a winding of 1, whatever the index is.
        if (s->winding == 1) s->winding = 0;
      }
      // "track_uid" has no event: it is matched and ends the search silently, so keys listed after
      // it are not looked at either.
      if (o.event) session_event(s, o.event, v);
      return;
    }
    return;
  }
  if (is(name, "set_accessory_control")) {
    // Only the presence of the key counts, not its value; the event gets the whole hash. Other
    // accessory controls are ignored.
    if (serialize_hash_get(h, "location_information_state")) session_event(s, "location_information", h);
    return;
  }
  if (is(name, "digital_audio_lingo") || is(name, "device_audio_info")) {
    // Both event names share this path. Without a "sample_rate" the stored rate stays and nothing
    // is sent.
    if (serialize_value* v = serialize_hash_get(h, "sample_rate")) {
      s->sample_rate = serialize_get_int(v);
      session_event(s, "samplerate_retrived", v);
    }
    return;
  }
  // These events pass through under their own name with the complete hash, and no session field
  // changes.
  static const char* const kWhole[] = {
      "bluetooth_connection_update", "telephony_callstate_information",
      "telephony_vcard_information", "telephony_update", "location_information",
      "vehicle_status_updates", "data_session", "wifi_information", "wireless_carplay_update"};
  for (const char* w : kWhole)
    if (is(name, w)) session_event(s, w, h);
}

}  // namespace

extern "C" {

// Sorts one result by its shape: arrays by their first element, hashes by the first known key in
// the order tested below. The tree is only borrowed; sendReturnValue frees it afterwards.
void session_dispatch(ipod_session* s, serialize_value* tree) {
  int type = serialize_type(tree);
  if (type == SERIALIZE_TYPE_ARRAY) {
    // The first element names the reply, and the client receives the whole array with that name
    // still in it. An unknown name gets no reply.
    const char* first = serialize_get_string(serialize_array_get(tree, 0));
    static const struct {
      const char* name;
      int code;
    } kArrays[] = {{"get_category_items", 40}, {"get_db_track_info", 66},
                   {"get_pb_track_info", 67}, {"get_artwork_times", 27}};
    for (const auto& a : kArrays)
      if (is(first, a.name)) reply_client(s, a.code, tree);
    return;
  }
  if (type != SERIALIZE_TYPE_HASH) return;
  // Tested before all other keys: a hash with an "event" string never reaches the client replies,
  // even if its event is unknown.
  if (const char* ev = serialize_get_string(serialize_hash_get(tree, "event"))) {
    dispatch_event(s, tree, ev);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "init_state")) {
    session_event(s, "init_state", v);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "playing_app")) {
    session_event(s, "playing_app", v);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "enter_extend_later")) {
    // Widened before the multiplication, so a large value does not overflow int: 3000000 becomes
    // 3000000000, beyond 32-bit signed range.
    ipod_session_arm_timer(s, static_cast<int64_t>(serialize_get_int(v)) * 1000);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "IDPS")) {
    s->idps = serialize_get_int(v);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "medialibrary_update")) {
    uint32_t n = 0;
    const void* bytes = serialize_get_bytes(v, &n);
    // The bytes still belong to the tree; the struct built from them is a separate value, freed
    // here once the event is sent.
    serialize_value* copy = serialize_struct(bytes, n);
    session_event(s, "medialibrary_update", copy);
    serialize_free(copy);
    return;
  }
  if (serialize_value* v = serialize_hash_get(tree, "mode_changed")) {
    // An error text is only logged; the mode that came with it is still handled below.
    if (const char* err = serialize_get_string(serialize_hash_get(tree, "error"))) {
      ALOGE("%s\n", err);
      ALOGE("  %s:%d", "session_dispatch", 1150);
    }
    int mode = serialize_get_int(v);
    // Mode 2 only arms the timer: no reply, no event, and extended keeps its value.
    if (mode == 2) {
      ipod_session_arm_timer(s, 10000);
      return;
    }
    serialize_value* r = serialize_hash();
    // Duplicated because the tree keeps v: r and the tree are freed separately, and sharing the
    // value would free it twice.
    serialize_hash_add(r, "result", serialize_dup(v));
    serialize_hash_add(r, "devices", get_current_devices(s->device->context));
    reply_client(s, 1, r);
    serialize_free(r);
    // Mode 1 sets extended to 1 and any other mode reaching this point sets it to 0; the event
    // below carries the same 0 or 1, while the reply above held the mode as received.
    s->extended = mode == 1 ? 1 : 0;
    serialize_value* m = serialize_int(mode == 1 ? 1 : 0);
    session_event(s, "mode_changed", m);
    serialize_free(m);
    return;
  }
  // Must stay ahead of the table search, or this result would fall through to the code 25 reply at
  // the end.
  if (serialize_hash_get(tree, "send_location_data")) {
    // Location data was answered when it was sent; no client waits on it.
    ALOGW("session_dispatch: send_location_data result dropped");
    return;
  }
  for (const ReplyKey& k : kReplies) {
    serialize_value* v = serialize_hash_get(tree, k.key);
    if (!v) continue;
    // For "ffwrew_stopped" the device's play state event goes out before the client's reply.
    if (k.code == 22) ipod_broadcast_event(s->device, "play_state_changed", serialize_int(5));
    reply_client(s, k.code, k.whole ? tree : v);
    return;
  }
  // A hash with no known key, even an empty one, is answered whole as code 25, the code
  // "image_track" also uses.
  reply_client(s, 25, tree);
}

// Takes over the tree and frees it on both paths, whether or not a session is found. A context
// without a session ends in the error branch.
void sendReturnValue(iap1_context* c, serialize_value* tree) {
  ipod_daemon_context* ctx = c->session ? c->session->context : nullptr;
  ipod_session* s = nullptr;
  if (ctx) {
    pthread_mutex_lock(&ctx->mutex);
    // The target is looked up by the handle, with the context's mutex held while the device list
    // is searched.
    s = ipod_session_find(ctx->devices, c->handle);
    pthread_mutex_unlock(&ctx->mutex);
  }
  if (!s) {
    ALOGE("Could not found dst: dst(%d) \n", static_cast<int>(c->handle));
    ALOGE("  %s:%d", "sendReturnValue", 117);
  } else {
    // Wi-Fi credentials never reach the log.
    if (iap1_log_level() > 2 && !serialize_hash_get(tree, "passphrase")) serialize_print(tree);
    session_dispatch(s, tree);
  }
  serialize_free(tree);
}

}  // extern "C"
