// Device queries (voice-over, lingoes, localization, equaliser, power) and
// the daemon's configuration requests.
#define LOG_TAG "appledevd"
#include <hu/utf8.h>
#include <log/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

// A zero tid leaves the slot alone, so the id of an earlier request stays there. The id is cut to
// 16 bits: 65537 would be stored as 1.
void set_slot(uint16_t* slot, int tid) {
  if (tid) *slot = static_cast<uint16_t>(tid);
}

// The type of the value is not checked here. A caller that must tell a missing or non-integer
// value from a real 0 looks at the type itself, as the decoders below do for "type".
int hash_int(const serialize_value* h, const char* key) {
  return serialize_get_int(serialize_hash_get(h, key));
}

// Copies the text under `key` into a slot of `size` bytes, valid UTF-8 cut
// between characters and terminated.
void copy_text(char* slot, size_t size, const serialize_value* h, const char* key) {
  // A missing key or a value that is not text is treated as empty text, so the slot is overwritten
  // and does not keep its former content.
  const serialize_value* v = serialize_hash_get(h, key);
  const char* t = serialize_type(v) == SERIALIZE_TYPE_STRING ? serialize_get_string(v) : "";
  hu_utf8_fix(t, strlen(t), slot, size);
}

// `_sync` answer of the flagged queries: `value` when `flag` is non-zero, else -1.
int flagged(jxq_ipod_client* c, int tid, const char* flag, const char* value) {
  // The tree belongs to this function and is freed on every path, after jxq_take_error has looked
  // at it. A reply whose `value` is itself -1 cannot be told from a failure.
  serialize_value* tree = jxq_wait_tree(c, tid);
  int r = -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH && hash_int(tree, flag) != 0)
    r = hash_int(tree, value);
  else
    jxq_take_error(c, tree);
  serialize_free(tree);
  return r;
}

// Guards the indexes of the vo_* arrays. Type 3 is a known voice-over type too, but it carries a
// rectangle and has no slot in those arrays.
bool valid_type(int type) { return type >= 0 && type <= 2; }

}  // namespace

// Stores one voice-over reply in the handle and returns 1, or returns -1 with the stored values
// unchanged. The tree stays with the caller, who frees it.
int jxq_decode_voiceover_item(jxq_ipod_client* c, const serialize_value* tree) {
  if (serialize_type(tree) != SERIALIZE_TYPE_HASH) return -1;
  if (hash_int(tree, "get_current_voiceover_itemproperty") == 0) return -1;
  // The type must really be an integer. Read through hash_int, a missing type could pass for type
  // 0 and overwrite that slot.
  serialize_value* tv = serialize_hash_get(tree, "type");
  if (serialize_type(tv) != SERIALIZE_TYPE_INT) return -1;
  int type = serialize_get_int(tv);
  if (valid_type(type)) {
    // Both indexes are cut to 16 bits, so a -1 in the reply is stored as 65535.
    c->vo_current_index[type] = static_cast<uint16_t>(hash_int(tree, "current_index"));
    c->vo_last_index[type] = static_cast<uint16_t>(hash_int(tree, "last_index"));
    // The lock object lives until the return, so the name is written completely under the state
    // lock.
    jxq_state_lock lk(c);
    copy_text(c->vo_name[type], sizeof c->vo_name[type], tree, "name");
    return 1;
  }
  // The corners go in as left, top, right, bottom. The four rectangle accessors further down read
  // the same positions 0 to 3, so the order must change in both places or in neither.
  if (type == 3) {
    c->vo_rect[0] = static_cast<uint16_t>(hash_int(tree, "topleft_x"));
    c->vo_rect[1] = static_cast<uint16_t>(hash_int(tree, "topleft_y"));
    c->vo_rect[2] = static_cast<uint16_t>(hash_int(tree, "bottomright_x"));
    c->vo_rect[3] = static_cast<uint16_t>(hash_int(tree, "bottomright_y"));
    return 1;
  }
  return -1;
}

// Keeps the version both as two numbers and as text. Returns 1 on success; without a tree or with
// a zero success flag it returns -1 and the earlier version stays.
int jxq_decode_lingo_version(jxq_ipod_client* c, const serialize_value* tree) {
  fprintf(stderr, "%s\n", "set_lingo_version");
  if (!tree) return -1;
  if (hash_int(tree, "request_lingo_version") == 0) {
    printf("Requesting lingo version failed!\n");
    return -1;
  }
  c->lingo_major = hash_int(tree, "major");
  c->lingo_minor = hash_int(tree, "minor");
  fprintf(stderr, "%s, major=%d, minor=%d\n", "set_lingo_version", c->lingo_major,
          c->lingo_minor);
  jxq_state_lock lk(c);
  // The text is built from the numbers just stored: major 1 and minor 9 give "1.9".
  snprintf(c->lingo_version, sizeof c->lingo_version, "%d.%d", c->lingo_major, c->lingo_minor);
  return 1;
}

// There is no success flag to test in this reply; a "type" of 0 or 1 alone decides whether the
// text is stored, and in which of the two slots.
int jxq_decode_localization(jxq_ipod_client* c, const serialize_value* tree) {
  if (!tree) return -1;
  serialize_value* tv = serialize_hash_get(tree, "type");
  // Anything but an integer becomes -1 and is refused below, so a reply without a type cannot land
  // in slot 0.
  int type = serialize_type(tv) == SERIALIZE_TYPE_INT ? serialize_get_int(tv) : -1;
  if (type != 0 && type != 1) {
    JXQ_LOGE("Unknown localization type %d\n", type);
    return -1;
  }
  jxq_state_lock lk(c);
  copy_text(c->localization[type], sizeof c->localization[type], tree, "data");
  return 1;
}

extern "C" {

// Only sends the request. The returned id is what the _sync form hands to jxq_wait_tree to get the
// matching reply; the other pairs below work the same way.
int jxq_ipod_get_voiceover_parameter(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 92, serialize_int(v), "jxq_ipod_get_voiceover_parameter");
}
// Gives "value" from the reply, or -1 when the reply is no hash or its flag is zero.
int jxq_ipod_get_voiceover_parameter_sync(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return flagged(c, jxq_ipod_get_voiceover_parameter(c, v), "get_voiceover_parameter", "value");
}

int jxq_ipod_get_current_voiceover_itemproperty(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 94, serialize_int(type), "jxq_ipod_get_current_voiceover_itemproperty");
  // The id is remembered in the handle as well as returned, and this also happens when the call
  // comes from the _sync form.
  set_slot(&c->voiceover_item_tid, tid);
  return tid;
}
// Returns only 1 or -1. The item itself is left in the handle, to be read with the
// jxq_ipod_voiceover_item_* accessors.
int jxq_ipod_get_current_voiceover_itemproperty_sync(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_current_voiceover_itemproperty(c, type));
  int r = jxq_decode_voiceover_item(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_request_lingo_version(jxq_ipod_client* c, int lingo) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 84, serialize_int(lingo), "jxq_ipod_request_lingo_version");
  set_slot(&c->lingo_version_tid, tid);
  return tid;
}
// On 1 the version can be read with the jxq_ipod_get_result_lingo_version* accessors; on -1 they
// still give the previous one.
int jxq_ipod_request_lingo_version_sync(jxq_ipod_client* c, int lingo) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_request_lingo_version(c, lingo));
  int r = jxq_decode_lingo_version(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_lingo_options(jxq_ipod_client* c, int lingo) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 7, serialize_int(lingo), "jxq_ipod_get_lingo_options");
}
// A result of 0 can mean a failed request, an unusable reply or an option set with no bit set; the
// caller cannot tell these apart.
uint64_t jxq_ipod_get_lingo_options_sync(jxq_ipod_client* c, int lingo) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_lingo_options(c, lingo));
  uint64_t r = 0;
  uint32_t n = 0;
  const auto* b = static_cast<const uint8_t*>(serialize_get_bytes(tree, &n));
  // The first eight bytes are joined with the most significant first: six zero bytes followed by
  // 01 02 give 0x0102, which is 258. A shorter reply gives 0 and bytes after the eighth are
  // ignored.
  if (serialize_type(tree) == SERIALIZE_TYPE_BYTES && b && n >= 8)
    for (int i = 0; i < 8; i++) r = r << 8 | b[i];
  serialize_free(tree);
  return r;
}

int jxq_ipod_localization_info(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 89, serialize_int(type), "jxq_ipod_localization_info");
  set_slot(&c->localization_tid, tid);
  return tid;
}
// On 1 the text is in the slot named by the type in the reply, which is not compared with the type
// asked for.
int jxq_ipod_localization_info_sync(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_localization_info(c, type));
  int r = jxq_decode_localization(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_bt_connection_status(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 106, nullptr, "jxq_ipod_bt_connection_status");
}
// The result is a strdup copy that the caller must free, or null when the reply holds no status
// text.
char* jxq_ipod_bt_connection_status_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_bt_connection_status(c));
  serialize_value* v = serialize_hash_get(tree, "current_bt_status");
  // The copy has to be made before serialize_free below releases the tree that holds the status.
  char* r = serialize_type(v) == SERIALIZE_TYPE_STRING ? strdup(serialize_get_string(v)) : nullptr;
  if (!r) jxq_take_error(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_current_eqprofile_index(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 113, nullptr, "jxq_ipod_get_current_eqprofile_index");
}
// An index of 0 is a valid answer; only -1 stands for failure.
int jxq_ipod_get_current_eqprofile_index_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return flagged(c, jxq_ipod_get_current_eqprofile_index(c), "get_current_eqprofile_index",
                 "index");
}
int jxq_ipod_get_num_eqprofiles(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 115, nullptr, "jxq_ipod_get_num_eqprofiles");
}
int jxq_ipod_get_num_eqprofiles_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return flagged(c, jxq_ipod_get_num_eqprofiles(c), "get_num_eqprofiles", "number");
}
int jxq_ipod_get_indexed_eqprofile_name(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 116, serialize_int(index), "jxq_ipod_get_indexed_eqprofile_name");
}
// The caller's `name` must have room for 64 bytes, terminator included, as no size is passed. It
// may be null when only the result matters, and it is left untouched on failure.
int jxq_ipod_get_indexed_eqprofile_name_sync(jxq_ipod_client* c, int index, char* name) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_indexed_eqprofile_name(c, index));
  int r = -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH &&
      hash_int(tree, "get_indexed_eqprofile_name") != 0) {
    if (name) copy_text(name, 64, tree, "name");
    r = 1;
  }
  serialize_free(tree);
  return r;
}
int jxq_ipod_get_power_battery_state(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 117, nullptr, "jxq_ipod_get_power_battery_state");
}
// Either output pointer may be null. Both outputs keep their values when -1 is returned, so check
// the result before using them.
int jxq_ipod_get_power_battery_state_sync(jxq_ipod_client* c, int* state, int* level) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_power_battery_state(c));
  int r = -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH && hash_int(tree, "get_power_battery_state") != 0) {
    if (state) *state = hash_int(tree, "state");
    if (level) *level = hash_int(tree, "level");
    r = 1;
  }
  serialize_free(tree);
  return r;
}
int jxq_ipod_get_sound_check_state(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 118, nullptr, "jxq_ipod_get_sound_check_state");
}
int jxq_ipod_get_sound_check_state_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return flagged(c, jxq_ipod_get_sound_check_state(c), "get_sound_check_state", "state");
}
int jxq_ipod_device_power_source_update(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  // The two numbers travel as an array in argument order. The array is not freed here once it has
  // been handed to jxq_request.
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_int(a));
  serialize_array_add(v, serialize_int(b));
  return jxq_request(c, 49, v, "jxq_ipod_device_power_source_update");
}
// Returns 0 whatever the reply says. The reply is only passed to jxq_take_error, so the result
// says nothing about success.
int jxq_ipod_device_power_source_update_sync(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_device_power_source_update(c, a, b));
  jxq_take_error(c, tree);
  serialize_free(tree);
  return 0;
}

// An out-of-range type, 3 included, gives 0, which looks the same as a stored index of 0.
int jxq_ipod_voiceover_item_current_index(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, -1);
  return valid_type(type) ? c->vo_current_index[type] : 0;
}
int jxq_ipod_voiceover_item_last_index(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, -1);
  return valid_type(type) ? c->vo_last_index[type] : 0;
}
const char* jxq_ipod_voiceover_item_name(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, nullptr);
  if (!valid_type(type)) return "";
  // The three types share one snapshot id; the lambda picks the slot that belongs to `type`.
  return jxq_snapshot(c, JXQ_TEXT_VOICEOVER_NAME, [&] { return c->vo_name[type]; });
}
// The rectangle accessors give the corners of the last type 3 reply that was decoded and send no
// request themselves.
int jxq_ipod_voiceover_item_topleft_x(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->vo_rect[0];
}
int jxq_ipod_voiceover_item_topleft_y(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->vo_rect[1];
}
int jxq_ipod_voiceover_item_bottomright_x(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->vo_rect[2];
}
int jxq_ipod_voiceover_item_bottomright_y(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->vo_rect[3];
}
int jxq_ipod_get_result_lingo_version_major(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->lingo_major;
}
int jxq_ipod_get_result_lingo_version_minor(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->lingo_minor;
}
const char* jxq_ipod_get_result_lingo_version(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_LINGO_VERSION, [&] { return c->lingo_version; });
}
const char* jxq_ipod_current_localization_info(jxq_ipod_client* c, int type) {
  JXQ_CALL(c, nullptr);
  // The check keeps `type` inside the two localization slots; other types give empty text.
  if (type != 0 && type != 1) return "";
  return jxq_snapshot(c, JXQ_TEXT_LOCALIZATION, [&] { return c->localization[type]; });
}

int jxq_ipod_set_config(jxq_ipod_client* c, const char* key, const char* value) {
  JXQ_CALL(c, 0);
  serialize_value* v = serialize_array();
  // Null arguments are sent as empty text, so the array has its two entries, key first, in every
  // case.
  serialize_array_add(v, serialize_string(key ? key : ""));
  serialize_array_add(v, serialize_string(value ? value : ""));
  return jxq_request(c, 131, v, "jxq_ipod_set_config", false);
}

// Returns 1 when the configuration or the context was updated, 0 when neither was, and -1 when no
// reply came.
int jxq_ipod_set_config_sync(jxq_ipod_client* c, const char* key, const char* value) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_set_config(c, key, value));
  if (!tree) return -1;
  // A reply without one of the two results counts that result as 0.
  int cfg = hash_int(tree, "config_updated_cfg");
  int ctx = hash_int(tree, "config_updated_ctx");
  serialize_free(tree);
  // The log lines print these with %s, which must not be given a null pointer.
  const char* k = key ? key : "";
  const char* v = value ? value : "";
  // Only 0, -1 and -10 are reported for the configuration; other codes pass without a log line.
  // The context result is judged separately below, so one call can log both.
  if (cfg == 0) {
    ALOGE("config could not be updated for key '%s' and value '%s'!\n", k, v);
    ALOGE("  %s:%d", "jxq_ipod_set_config_sync", __LINE__);
  } else if (cfg == -1) {
    ALOGE("the config does not support key '%s'!\n", k);
    ALOGE("  %s:%d", "jxq_ipod_set_config_sync", __LINE__);
  } else if (cfg == -10) {
    ALOGE("Error: key '%s' is read-only!\n", k);
    ALOGE("  %s:%d", "jxq_ipod_set_config_sync", __LINE__);
  }
  if (ctx == 0) {
    ALOGE("the context could not be updated for key '%s' and value '%s'!\n", k, v);
    ALOGE("  %s:%d", "jxq_ipod_set_config_sync", __LINE__);
  }
  // One success is enough: cfg -10 with ctx 1 logs the key as read-only and still returns 1.
  return cfg == 1 || ctx == 1 ? 1 : 0;
}

int jxq_ipod_get_config(jxq_ipod_client* c, const char* key) {
  JXQ_CALL(c, 0);
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(key ? key : ""));
  return jxq_request(c, 132, v, "jxq_ipod_get_config", false);
}

// Returns 1 with the value in `buffer`, the error code from the reply, or -2 when the reply has
// neither. `buffer` must hold JXQIPOD_CONFIG_VALUE_SIZE bytes, or be null to learn only the
// result.
int jxq_ipod_get_config_sync(jxq_ipod_client* c, const char* key, char* buffer) {
  JXQ_CALL(c, -2);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_config(c, key));
  int r = -2;
  serialize_value* val = serialize_hash_get(tree, "config_val");
  serialize_value* code = serialize_hash_get(tree, "config_val_errorcode");
  // A text value wins over an error code when a reply carries both. A longer value is cut to the
  // buffer size and still terminated.
  if (serialize_type(val) == SERIALIZE_TYPE_STRING) {
    if (buffer) snprintf(buffer, JXQIPOD_CONFIG_VALUE_SIZE, "%s", serialize_get_string(val));
    r = 1;
  } else if (serialize_type(code) == SERIALIZE_TYPE_INT) {
    r = serialize_get_int(code);
  }
  serialize_free(tree);
  return r;
}

}  // extern "C"
