// Request conventions: the ready gate, the `_sync` decoding, the error text,
// preference values, the plain requests and the reply callback's decoding.
#define LOG_TAG "appledevd"
#include <log/log.h>

#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

// Request functions return the id as an int, while packets carry 16 bits. The result may be null,
// which jxq_wait_tree allows for.
_IPodClientPacket* wait_packet(jxq_ipod_client* c, int tid) {
  return jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(tid));
}

// Common end of the `_sync` forms whose answer is a plain integer. The tree is freed here; a
// missing or different answer gives -1.
int sync_common(jxq_ipod_client* c, int tid) {
  serialize_value* tree = jxq_wait_tree(c, tid);
  int r = jxq_common_decode(c, tree);
  serialize_free(tree);
  return r;
}

// The array goes to jxq_request, which frees it, so callers never release it themselves.
serialize_value* ints(std::initializer_list<int> values) {
  serialize_value* a = serialize_array();
  for (int v : values) serialize_array_add(a, serialize_int(v));
  return a;
}

// Application value <-> raw value of a preference key; -1 where the key has no row.
struct PrefRow {
  int key;
  int first;  // first application value of the row
  int raw0;   // raw value of `first`
  int n;
};
// Application values run on from row to row: key 0 has 0 and 1, key 1 has 2 and 3, key 8 has 8 to
// 10. The ranges must not overlap, because pref_to_raw finds the row by the value alone.
const PrefRow kPrefRows[] = {
    {0, 0, 0, 2},   {1, 2, 0, 2},   {2, 4, 0, 2},   {3, 6, 0, 2},   {8, 8, 1, 3},
    {9, 11, 0, 2},  {10, 13, 0, 2}, {12, 15, 0, 2}, {13, 17, 0, 2},
};

// The pointer leads into the static table and is never freed. Null means that the key has no row.
const PrefRow* pref_row(int key) {
  for (const PrefRow& r : kPrefRows)
    if (r.key == key) return &r;
  return nullptr;
}

// A key without a row is replaced by key 0, which has a row of its own.
int pref_key(int key) { return pref_row(key) ? key : 0; }

// The key takes no part in the search. Value 10 falls in the row that begins at 8 with raw value
// 1, so it becomes 1 + 10 - 8 = 3. A value outside all rows gives 0.
int pref_to_raw(int value) {
  for (const PrefRow& r : kPrefRows)
    if (value >= r.first && value < r.first + r.n) return value == 0 ? 0 : r.raw0 + value - r.first;
  return 0;
}

}  // namespace

// Sends one request and returns its transfer id, or 0 when nothing was sent. The payload is taken
// over on every path, so a caller must not touch it afterwards. With `gated` false the request
// goes out even before the handle is ready.
int jxq_request(jxq_ipod_client* c, int code, serialize_value* payload, const char* name,
                bool gated) {
  if (!c) {
    serialize_free(payload);
    return 0;
  }
  if (gated && !c->ready.load()) {
    // Requests without a payload are dropped silently; the warning appears only for those that
    // carry one.
    if (payload) ALOGW("not ready2 %s\n", name);
    serialize_free(payload);
    return 0;
  }
  _IPodClientPacket* p = jxq_ipod_packet_new();
  if (!p) {
    serialize_free(payload);
    return 0;
  }
  p->opcode = static_cast<uint16_t>(code);
  // The packet only borrows the payload. That is why the two are released separately below, the
  // packet with a plain free.
  p->data = payload;
  jxq_ipod_send_packet(c, p);
  // Has to be read before the packet is freed. It is the key by which the waiting forms and
  // jxq_decode_reply recognise the answer.
  int tid = p->transfer_id;
  serialize_free(payload);
  free(p);
  return tid;
}

// Waits for the answer to a request and returns its decoded payload, which the caller frees. Null
// stands for no packet as well as for an empty one, so callers test the type before they use it.
serialize_value* jxq_wait_tree(jxq_ipod_client* c, int tid) {
  _IPodClientPacket* p = wait_packet(c, tid);
  serialize_value* tree = p && p->length && p->data ? unserialize(p->data, p->length) : nullptr;
  // The packet can go now because the decoded tree is separate from its bytes.
  jxq_ipod_packet_free(p);
  return tree;
}

// Copies nothing out of an answer that is not a hash or has no "error" entry, and returns false
// then. An error entry without a text still counts and sets an empty error text. The tree stays
// with the caller.
bool jxq_take_error(jxq_ipod_client* c, const serialize_value* tree) {
  if (serialize_type(tree) != SERIALIZE_TYPE_HASH) return false;
  serialize_value* e = serialize_hash_get(tree, "error");
  if (!e) return false;
  const char* text = serialize_get_string(e);
  jxq_set_error(c, text ? text : "");
  return true;
}

int jxq_common_decode(jxq_ipod_client* c, const serialize_value* tree) {
  // The integer is returned as it is, so a -1 sent by the daemon looks the same to the caller as a
  // failed request.
  if (serialize_type(tree) == SERIALIZE_TYPE_INT) return serialize_get_int(tree);
  jxq_take_error(c, tree);
  return -1;
}

namespace {
// A hash holding an integer under `key` (by default "result") and no
// "error": its value.
bool hash_result(const serialize_value* tree, int* out, const char* key = "result") {
  // An "error" entry wins even when the wanted key is there too. On false *out is untouched, which
  // lets jxq_decode_reply try one key after another.
  if (serialize_type(tree) != SERIALIZE_TYPE_HASH || serialize_hash_get(tree, "error")) return false;
  const serialize_value* result = serialize_hash_get(tree, key);
  if (serialize_type(result) != SERIALIZE_TYPE_INT) return false;
  *out = serialize_get_int(result);
  return true;
}
}  // namespace

int jxq_decode_keep_alive(jxq_ipod_client* c, const serialize_value* tree) {
  int r;
  // The hash form is tried first. Anything else goes through the common decoding, which also
  // accepts a bare integer and collects the error text.
  return hash_result(tree, &r) ? r : jxq_common_decode(c, tree);
}

// The reverse of pref_to_raw, but tied to one key. For key 8, raw 3 gives 8 + (3 - 1) = 10, while
// raw 0 and raw 4 lie outside the row and give the unknown value.
int jxq_preference_from_raw(int key, int raw) {
  const PrefRow* r = pref_row(key);
  if (!r) return JXQIPOD_PREFVAL_UNKNOWN;
  // In 64 bits: a raw value from the daemon may be any int.
  long long i = static_cast<long long>(raw) - r->raw0;
  if (i < 0 || i >= r->n) return JXQIPOD_PREFVAL_UNKNOWN;
  return r->first + static_cast<int>(i);
}

// Decodes an answer that arrives through the callback. The request functions leave their transfer
// id in a slot of the handle, and the slot that matches decides the decoder; an answer that
// matches none is read as a plain number. The first match wins.
int jxq_decode_reply(jxq_ipod_client* c, const _IPodClientPacket* p, bool* with_error) {
  uint16_t id = p->transfer_id;
  serialize_value* tree =
      p->length && p->data ? unserialize(p->data, p->length) : nullptr;
  int r;
  *with_error = false;
  // 0 means that no such request was sent, so an empty slot must not match a packet whose id is 0.
  auto is = [&](uint16_t slot) { return slot != 0 && slot == id; };
  if (is(c->current_track_info_tid)) {
    r = jxq_decode_track_info(c, tree, "current_track_info");
    *with_error = true;
  } else if (is(c->indexed_track_info_tid)) {
    r = jxq_decode_track_info(c, tree, "indexed_track_info");
    *with_error = true;
  } else if (is(c->play_state_tid)) {
    r = jxq_decode_play_state(c, tree);
  } else if (is(c->chapter_index_tid)) {
    // The value itself is not returned here: a hash without an error gives 0, anything else -1.
    if (serialize_type(tree) == SERIALIZE_TYPE_HASH)
      r = jxq_take_error(c, tree) ? -1 : 0;
    else
      r = -1;
  } else if (is(c->artwork_by_uid_tid) || is(c->artwork_tid) || is(c->pos_artwork_tid)) {
    // The three artwork requests have their own slots but share one form of answer.
    r = jxq_decode_artwork(c, tree);
    *with_error = true;
  } else if (is(c->sample_rate_tid)) {
    r = jxq_decode_sample_rate(c, tree);
    *with_error = true;
  } else if (is(c->db_records_tid)) {
    r = p->length ? jxq_decode_records(c, tree) : -1;
    // The records decoder has taken over the tree, so it is set to null to keep the free at the
    // end from releasing it again.
    tree = nullptr;
  } else if (is(c->open_session_tid)) {
    // This decoder gets the packet itself and not the decoded tree.
    r = jxq_decode_session_reply(c, p, true);

  } else if (is(c->db_itunes_info_tid)) {
    r = jxq_decode_db_info(c, tree);
  } else if (is(c->db_track_info_tid) || is(c->pb_track_info_tid)) {
    // Track lists from both sources share a decoder; the last argument tells it that the answer
    // belongs to the `pb` request.
    r = jxq_decode_track_list(c, tree, is(c->pb_track_info_tid));
  } else if (is(c->prepare_uid_list_tid) || is(c->play_uid_list_tid) ||
             is(c->eap_datagram_tid)) {
    // The arrival of the answer counts as success; its content is not looked at.
    r = 1;
  } else if (is(c->lingo_version_tid)) {
    r = jxq_decode_lingo_version(c, tree);
  } else if (is(c->localization_tid)) {
    r = jxq_decode_localization(c, tree);
  } else if (is(c->voiceover_item_tid)) {
    r = jxq_decode_voiceover_item(c, tree);
  } else {
    *with_error = true;
    r = 0;
    // A bare integer is tried first, then a hash under each of the three known keys. If none fits,
    // the result stays 0 and the error text is kept if there is one.
    if (serialize_type(tree) == SERIALIZE_TYPE_INT)
      r = serialize_get_int(tree);
    else if (!hash_result(tree, &r) &&  // {"result": n}, KEEP_ALIVE's answer
             !hash_result(tree, &r, "items_played") &&  // the play answers
             !hash_result(tree, &r, "collection_played"))
      jxq_take_error(c, tree);
    // An empty answer must not reach the branches below, which would store its 0 as a track index
    // or a record count.
    if (!p->length) {
      // No payload: result 0, nothing more.
    } else if (is(c->current_track_index_tid)) {
      c->track_index = r;
    } else if (is(c->set_category_tid) || is(c->select_db_tid)) {
      // The size of the new list is kept for jxq_ipod_media_lib_get_items_count, while the
      // callback gets just 1 or 0. An empty list is a success here. The `_sync` forms return the
      // size itself.
      c->record_count = r;
      r = r >= 0 ? 1 : 0;
    } else if (is(c->get_preference_tid)) {
      // The answer holds only the raw value, so the key saved when the request was sent is needed
      // to translate it.
      r = jxq_preference_from_raw(c->preference_key, r);
    }
  }
  serialize_free(tree);
  return r;
}

extern "C" {

// Makes a pair of functions: the first returns the transfer id or 0, the `_sync` one waits and
// returns the daemon's integer or -1. With no payload, a request made too early is dropped by
// jxq_request without a warning.
#define PLAIN0(fn, code, NAME)                                   \
  int jxq_ipod_##fn(jxq_ipod_client* c) {                        \
    JXQ_CALL(c, 0);                                              \
    return jxq_request(c, code, nullptr, #NAME);                 \
  }                                                              \
  int jxq_ipod_##fn##_sync(jxq_ipod_client* c) {                 \
    JXQ_CALL(c, -1);                                             \
    JXQ_SYNC(c);                                                 \
    return sync_common(c, jxq_ipod_##fn(c));                     \
  }
// The payload is the bare integer and not an array of one element; a request that needs the array
// form cannot be made with this macro.
#define PLAIN1(fn, code, NAME)                                   \
  int jxq_ipod_##fn(jxq_ipod_client* c, int v) {                 \
    JXQ_CALL(c, 0);                                              \
    return jxq_request(c, code, serialize_int(v), "jxq_ipod_" #fn); \
  }                                                              \
  int jxq_ipod_##fn##_sync(jxq_ipod_client* c, int v) {          \
    JXQ_CALL(c, -1);                                             \
    JXQ_SYNC(c);                                                 \
    return sync_common(c, jxq_ipod_##fn(c, v));                  \
  }
// The payload is an array that keeps the order of the arguments.
#define PLAIN2(fn, code, NAME)                                   \
  int jxq_ipod_##fn(jxq_ipod_client* c, int a, int b) {          \
    JXQ_CALL(c, 0);                                              \
    return jxq_request(c, code, ints({a, b}), "jxq_ipod_" #fn);  \
  }                                                              \
  int jxq_ipod_##fn##_sync(jxq_ipod_client* c, int a, int b) {   \
    JXQ_CALL(c, -1);                                             \
    JXQ_SYNC(c);                                                 \
    return sync_common(c, jxq_ipod_##fn(c, a, b));               \
  }

// The number in each row is the opcode sent to the daemon. Requests that save their transfer id or
// change their arguments are written out below, as the macros do neither.
PLAIN0(play, 8, PLAY)
PLAIN0(playpause, 10, PLAYPAUSE)
PLAIN0(stop, 11, STOP)
PLAIN0(pause, 12, PAUSE)
PLAIN0(next_track, 13, NEXT_TRACK)
PLAIN0(prev_track, 14, PREV_TRACK)
PLAIN0(mute, 15, MUTE)
PLAIN0(inc, 16, VOLUME_INC)
PLAIN0(dec, 17, VOLUME_DEC)
PLAIN0(start_device_audio_info, 24, START_DEV_AUDIO_ROUTE)
PLAIN0(stop_device_audio_info, 25, STOP_DEV_AUDIO_ROUTE)
PLAIN0(start_tracking_dec, 27, TRACKING_DEC)
PLAIN0(start_tracking_inc, 28, TRACKING_INC)
PLAIN0(start_tracking_normal, 29, TRACKING_NORMAL)
PLAIN0(start_ffw, 30, START_FFW)
PLAIN0(start_rew, 31, START_REW)
PLAIN0(stop_ffwrew, 32, STOP_FFWREW)
PLAIN0(voice_command, 33, VOICE_COMMAND)
PLAIN0(promote, 34, PROMOTE)
PLAIN0(demote, 35, DEMOTE)
PLAIN0(add_to_cart, 36, ADD_TO_CART)
PLAIN1(set_position, 37, SET_POSITION)
PLAIN1(set_track, 38, SET_TRACK)
PLAIN1(set_shuffle, 51, SET_SHUFFLE)
PLAIN1(set_repeat, 53, SET_REPEAT)
PLAIN1(set_hierarchy, 56, SET_HIERARCHY)
PLAIN2(set_ipod_preference, 60, SET_PREFERENCE)
PLAIN0(write_tag, 63, WRITE_TAG)
PLAIN1(set_statechange, 64, SET_STATECHANGE)
PLAIN0(enter_videooutmode, 65, ENTER_VIDEOOUTMODE)
PLAIN0(exit_videooutmode, 66, EXIT_VIDEOOUTMODE)
PLAIN1(set_videooutoptions, 68, SET_VIDEOOUTOPTIONS)
PLAIN1(navigate_videoout, 69, NAVIGATE_VIDEOOUT)
PLAIN0(get_mode, 70, GET_MODE)
PLAIN1(simple_contextbutton, 73, SIMPLE_CONTEXTBUTTON)
PLAIN1(simple_videobutton, 74, SIMPLE_VIDEOBUTTON)
PLAIN1(simple_audiobutton, 75, SIMPLE_AUDIOBUTTON)
PLAIN1(simple_radiobutton, 76, SIMPLE_RADIOBUTTON)
PLAIN1(simple_camerabutton, 77, SIMPLE_CAMERABUTTON)
PLAIN1(set_video_delay, 85, SET_VIDEO_DELAY)
PLAIN1(set_available_current, 86, SET_AVAILABLE_CURRENT)
PLAIN1(set_internal_battery_charging_state, 87, SET_INTERNAL_BATTERY_CHARGING_STATE)
PLAIN0(request_wifi_connection_info, 90, REQUEST_WIFI_CONNECTION_INFO)
PLAIN2(set_voiceover_parameter, 93, SET_VOICEOVER_PARAMETER)
PLAIN1(set_voiceover_context, 95, SET_VOICEOVER_CONTEXT)
PLAIN2(create_genius_playlist, 99, CREATE_GENIUS_PLAYLIST)
PLAIN1(refresh_genius_playlist, 100, REFRESH_GENIUS_PLAYLIST)
PLAIN1(send_bluetooth_component_information, 103, SET_BT_COMPONENT_STATE)
PLAIN0(start_bt_connection_updates, 104, START_BT_UPDATES)
PLAIN0(stop_bt_connection_updates, 105, STOP_BT_UPDATES)
PLAIN2(set_current_eqprofile_index, 114, SET_CURRENT_EQPROFILE_INDEX)
PLAIN2(set_sound_check_state, 119, SET_SOUND_CHECK_STATE)
PLAIN1(start_telephony_callstate_information, 120, START_TELEPHONY_CALLSTATE_INFORMATION)
PLAIN0(stop_telephony_callstate_information, 121, STOP_TELEPHONY_CALLSTATE_INFORMATION)
PLAIN0(start_telephony_update, 123, START_TELEPHONY_UPDATE)
PLAIN0(stop_telephony_update, 124, STOP_TELEPHONY_UPDATE)
PLAIN1(set_current_playing_track_chapter, 127, SET_CURRENT_PLAYING_TRACK_CHAPTER)

int jxq_ipod_get_current_track_index(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 50, nullptr, "jxq_ipod_get_current_track_index");
  // Stored only when the request went out, so a refused call does not wipe the slot of an earlier
  // request whose answer may still come.
  if (tid) c->current_track_index_tid = static_cast<uint16_t>(tid);
  return tid;
}
int jxq_ipod_get_current_track_index_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  int r = sync_common(c, jxq_ipod_get_current_track_index(c));
  // Stores what the callback path stores for the same answer, except that a failure is stored too,
  // as -1.
  c->track_index = r;
  return r;
}

int jxq_ipod_get_shuffle(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  // No slot is kept, so an answer that comes through the callback is read by the plain number
  // branch of jxq_decode_reply.
  return jxq_request(c, 52, nullptr, "jxq_ipod_get_shuffle");
}
int _jxq_ipod_get_shuffle_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c); return sync_common(c, jxq_ipod_get_shuffle(c));
}
int jxq_ipod_get_shuffle_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  // The inner function enters JXQ_SYNC again on the same thread, so that macro has to allow
  // nesting. The same holds for the repeat and chapter pairs below.
  JXQ_SYNC(c); return _jxq_ipod_get_shuffle_sync(c);
}
int jxq_ipod_get_repeat(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 54, nullptr, "jxq_ipod_get_repeat");
}
int _jxq_ipod_get_repeat_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c); return sync_common(c, jxq_ipod_get_repeat(c));
}
int jxq_ipod_get_repeat_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c); return _jxq_ipod_get_repeat_sync(c);
}
int jxq_ipod_get_chapter_index(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 125, nullptr, "jxq_ipod_get_chapter_index");
  // Gives the callback its own branch for this answer; the chapter count below has none and is
  // read as a plain number.
  if (tid) c->chapter_index_tid = static_cast<uint16_t>(tid);
  return tid;
}
int _jxq_ipod_get_chapter_index_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_get_chapter_index(c));
}
int jxq_ipod_get_chapter_index_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c); return _jxq_ipod_get_chapter_index_sync(c);
}
int jxq_ipod_get_chapter_count(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 126, nullptr, "jxq_ipod_get_chapter_count");
}
int _jxq_ipod_get_chapter_count_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_get_chapter_count(c));
}
int jxq_ipod_get_chapter_count_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c); return _jxq_ipod_get_chapter_count_sync(c);
}

int jxq_ipod_set_category(jxq_ipod_client* c, int category) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 55, serialize_int(category), "jxq_ipod_set_category");
  // Category and slot change together and only after a successful send, so they always describe
  // the same request.
  if (tid) {
    c->category = category;
    c->set_category_tid = static_cast<uint16_t>(tid);
  }
  return tid;
}
int jxq_ipod_set_category_sync(jxq_ipod_client* c, int category) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  int r = sync_common(c, jxq_ipod_set_category(c, category));
  // On iAP1 this is the list size that jxq_ipod_media_lib_get_items_count reports. A failure is
  // stored as well, so the count is then -1.
  c->record_count = r;
  return r;
}

int jxq_ipod_select_db(jxq_ipod_client* c, int record_index, int category) {
  JXQ_CALL(c, 0);
  // The index comes before the category in the payload. It refers to the list that is open now,
  // and the answer is the size of the list opened by it.
  int tid = jxq_request(c, 57, ints({record_index, category}), "jxq_ipod_select_db");
  if (tid) c->select_db_tid = static_cast<uint16_t>(tid);
  return tid;
}
int jxq_ipod_select_db_sync(jxq_ipod_client* c, int record_index, int category) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  int r = sync_common(c, jxq_ipod_select_db(c, record_index, category));
  c->record_count = r;
  return r;
}

int jxq_ipod_set_preference(jxq_ipod_client* c, int key, int value) {
  JXQ_CALL(c, 0);
  // Uses the same opcode as jxq_ipod_set_ipod_preference but translates first: key 8 with
  // application value 9 is sent as [8, 2].
  return jxq_request(c, 60, ints({pref_key(key), pref_to_raw(value)}), "jxq_ipod_set_preference");
}
int jxq_ipod_set_preference_sync(jxq_ipod_client* c, int key, int value) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_set_preference(c, key, value));
}
int jxq_ipod_get_preference(jxq_ipod_client* c, int key) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 61, serialize_int(pref_key(key)), "jxq_ipod_get_preference");
  if (tid) {
    // The key is saved as it was sent, after the replacement by pref_key, so that the raw answer
    // is translated with the row it belongs to.
    c->preference_key = pref_key(key);
    c->get_preference_tid = static_cast<uint16_t>(tid);
  }
  return tid;
}
int jxq_ipod_get_preference_sync(jxq_ipod_client* c, int key) {
  JXQ_CALL(c, JXQIPOD_PREFVAL_UNKNOWN);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_preference(c, key));
  int r = JXQIPOD_PREFVAL_UNKNOWN;
  if (serialize_type(tree) == SERIALIZE_TYPE_INT)
    r = jxq_preference_from_raw(pref_key(key), serialize_get_int(tree));
  else
    jxq_take_error(c, tree);
  serialize_free(tree);
  return r;
}
int jxq_ipod_get_ipod_preference(jxq_ipod_client* c, int key) {
  JXQ_CALL(c, 0);
  // The untranslated form: the key goes out as given, and no slot is set, so the callback reports
  // the raw number.
  return jxq_request(c, 61, serialize_int(key), "jxq_ipod_get_ipod_preference");
}
int jxq_ipod_get_ipod_preference_sync(jxq_ipod_client* c, int key) {
  JXQ_CALL(c, JXQIPOD_PREFVAL_UNKNOWN);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_ipod_preference(c, key));
  int r = JXQIPOD_PREFVAL_UNKNOWN;
  // Three outcomes: an integer is returned raw, no answer gives the unknown value, and any other
  // answer gives -1 with its error text kept.
  if (serialize_type(tree) == SERIALIZE_TYPE_INT)
    r = serialize_get_int(tree);
  else if (tree)
    r = jxq_common_decode(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_videooutoptions(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, 0);
  // Any value other than 0 is sent as 1.
  return jxq_request(c, 67, serialize_int(v ? 1 : 0), "jxq_ipod_get_videooutoptions");
}
int jxq_ipod_get_videooutoptions_sync(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_get_videooutoptions(c, v));
}

int jxq_ipod_launchapplication(jxq_ipod_client* c, const char* app) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 72, serialize_string(app ? app : ""), "jxq_ipod_launchapplication");
}
int jxq_ipod_launchapplication_sync(jxq_ipod_client* c, const char* app) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_launchapplication(c, app));
}

int jxq_ipod_prepare_uid_list(jxq_ipod_client* c, int a, int b, int length, const void* bytes) {
  JXQ_CALL(c, 0);
  serialize_value* v = ints({a, b, length});
  // The bytes are left empty when the pointer is null or the length is not positive, while the
  // length element before them keeps the caller's number.
  serialize_array_add(v, serialize_bytes(bytes, length > 0 && bytes ? static_cast<uint32_t>(length) : 0));
  int tid = jxq_request(c, 82, v, "jxq_ipod_prepare_uid_list");
  // With this slot set, the callback reports 1 for whatever answer comes; only the `_sync` form
  // returns the daemon's number.
  if (tid) c->prepare_uid_list_tid = static_cast<uint16_t>(tid);
  return tid;
}
int jxq_ipod_prepare_uid_list_sync(jxq_ipod_client* c, int a, int b, int length,
                                   const void* bytes) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_prepare_uid_list(c, a, b, length, bytes));
}
// Starts playback at one id of the list sent before with jxq_ipod_prepare_uid_list. `uid` must
// point at 8 readable bytes, highest byte first as jxq_ipod_media_lib_play_items writes them; null
// sends eight zero bytes.
int jxq_ipod_play_uid_list(jxq_ipod_client* c, const uint8_t uid[8]) {
  JXQ_CALL(c, 0);
  static const uint8_t kZero[8] = {};
  int tid = jxq_request(c, 83, serialize_bytes(uid ? uid : kZero, 8), "jxq_ipod_play_uid_list");
  if (tid) c->play_uid_list_tid = static_cast<uint16_t>(tid);
  return tid;
}
int jxq_ipod_play_uid_list_sync(jxq_ipod_client* c, const uint8_t uid[8]) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_play_uid_list(c, uid));
}

int jxq_ipod_rotation_input(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc, uint8_t d,
                            uint8_t e, uint8_t f, uint16_t g, uint16_t h) {
  JXQ_CALL(c, 0);
  // The payload has only signed integers, so the 32-bit values are cast: 0xFFFFFFFF goes out as
  // -1. The narrower ones fit as they are.
  serialize_value* v = ints({static_cast<int>(a), static_cast<int>(b), static_cast<int>(cc), d, e,
                             f, g, h});
  return jxq_request(c, 88, v, "jxq_ipod_rotation_input");
}
int jxq_ipod_rotation_input_sync(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc,
                                 uint8_t d, uint8_t e, uint8_t f, uint16_t g, uint16_t h) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_rotation_input(c, a, b, cc, d, e, f, g, h));
}

int jxq_ipod_voiceover_event(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc, uint8_t d,
                             uint8_t e, uint8_t f, const char* text) {
  JXQ_CALL(c, 0);
  serialize_value* v =
      ints({static_cast<int>(a), static_cast<int>(b), static_cast<int>(cc), d, e, f});
  // The text follows the six numbers as the seventh element and is sent as an empty one when null,
  // so the array keeps its length.
  serialize_array_add(v, serialize_string(text ? text : ""));
  return jxq_request(c, 91, v, "jxq_ipod_voiceover_event");
}
int jxq_ipod_voiceover_event_sync(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc,
                                  uint8_t d, uint8_t e, uint8_t f, const char* text) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_voiceover_event(c, a, b, cc, d, e, f, text));
}

int jxq_ipod_register_descriptor(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc,
                                 uint8_t d, uint8_t e) {
  JXQ_CALL(c, 0);
  serialize_value* v = ints({static_cast<int>(a), static_cast<int>(b), static_cast<int>(cc), d, e});
  return jxq_request(c, 96, v, "jxq_ipod_register_descriptor");
}
int jxq_ipod_register_descriptor_sync(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc,
                                      uint8_t d, uint8_t e) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_register_descriptor(c, a, b, cc, d, e));
}

int jxq_ipod_ipod_hid_report(jxq_ipod_client* c, int a, int b, int cc) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 97, ints({a, b, cc}), "jxq_ipod_ipod_hid_report");
}
int jxq_ipod_ipod_hid_report_sync(jxq_ipod_client* c, int a, int b, int cc) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_ipod_hid_report(c, a, b, cc));
}

int jxq_ipod_unregister_descriptor(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, 0);
  // Sends an array with one element where PLAIN1 would send a bare integer, so it cannot be folded
  // into that macro.
  return jxq_request(c, 98, ints({v}), "jxq_ipod_unregister_descriptor");
}
int jxq_ipod_unregister_descriptor_sync(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_unregister_descriptor(c, v));
}

int jxq_ipod_send_eap_datagram(jxq_ipod_client* c, int session_id, const void* bytes,
                               uint32_t length) {
  JXQ_CALL(c, 0);
  serialize_value* v = ints({session_id, static_cast<int>(length)});
  // With a null pointer the bytes are empty, but the length element still holds the number the
  // caller gave.
  serialize_array_add(v, serialize_bytes(bytes, bytes ? length : 0));
  int tid = jxq_request(c, 107, v, "jxq_ipod_send_eap_datagram");
  // The callback turns the answer to this request into 1 without reading it.
  if (tid) c->eap_datagram_tid = static_cast<uint16_t>(tid);
  return tid;
}
int jxq_ipod_send_eap_datagram_sync(jxq_ipod_client* c, int session_id, const void* bytes,
                                    uint32_t length) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_send_eap_datagram(c, session_id, bytes, length));
}

int jxq_ipod_send_location_information(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 108, serialize_string(text ? text : ""),
                     "jxq_ipod_send_location_information");
}
int jxq_ipod_send_location_information_sync(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_send_location_information(c, text));
}

int jxq_ipod_send_vehicle_status_update(jxq_ipod_client* c, uint32_t a, uint32_t b, uint32_t cc,
                                        int16_t d, uint8_t e) {
  JXQ_CALL(c, 0);
  // `d` is signed and keeps its sign, so -5 is sent as -5. The three 32-bit values are cast and
  // appear negative from 0x80000000 upwards.
  serialize_value* v = ints({static_cast<int>(a), static_cast<int>(b), static_cast<int>(cc), d, e});
  return jxq_request(c, 122, v, "jxq_ipod_send_vehicle_status_update");
}
int jxq_ipod_send_vehicle_status_update_sync(jxq_ipod_client* c, uint32_t a, uint32_t b,
                                             uint32_t cc, int16_t d, uint8_t e) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return sync_common(c, jxq_ipod_send_vehicle_status_update(c, a, b, cc, d, e));
}

// Waits like a `_sync` form but returns the decoded answer itself, which the caller has to free
// and which may be null. An error answer is returned as it came, without setting the error text.
serialize_value* jxq_ipod_health_examine(jxq_ipod_client* c, const char* text,
                                         serialize_value* extra) {
  JXQ_CALL(c, nullptr);
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(text ? text : ""));
  // `extra` becomes part of the array and is freed with it by jxq_request, so the caller must not
  // free it after the request.
  if (extra) serialize_array_add(v, extra);
  JXQ_SYNC(c);
  // The last argument skips the ready gate, so this request can go out before the handle is ready.
  return jxq_wait_tree(c, jxq_request(c, 62, v, "jxq_ipod_health_examine", false));
}

int jxq_ipod_send_accessory_wifi_configuration_information(jxq_ipod_client* c, const char* ssid,
                                                           const char* passphrase,
                                                           int security_type, int channel) {
  JXQ_CALL(c, 0);
  // Only the function name is logged, not the network name or the passphrase.
  ALOGV("%s\n", "jxq_ipod_send_accessory_wifi_configuration_information");
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(ssid ? ssid : ""));
  serialize_array_add(v, serialize_string(passphrase ? passphrase : ""));
  // Type and channel are cut to their low 16 bits: -1 is sent as 65535 and 65537 as 1.
  serialize_array_add(v, serialize_int(security_type & 0xFFFF));
  serialize_array_add(v, serialize_int(channel & 0xFFFF));
  // Skips the ready gate like jxq_ipod_health_examine, but returns at once with the transfer id.
  return jxq_request(c, JXQIPOD_FN_ACCESSORY_WIFI_CONFIGURATION, v,
                     "jxq_ipod_send_accessory_wifi_configuration_information", false);
}

}  // extern "C"
