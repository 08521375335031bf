// Database browsing: categories, records, track lists, database identity,
// UID and collection playback, library updates and genius playlists.
#define LOG_TAG "appledevd"
#include <hu/utf8.h>
#include <log/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

// Ids and item lists must fit their 129-byte fields with room for the NUL.
constexpr size_t kMaxMlid = 128;
// An accepted id has at most 127 characters, so in its 129-byte field at least two zero bytes
// follow it.
constexpr size_t kFieldSize = 129;
// Fixed layout: start index in bytes 0 to 3, type in byte 4, id text from 5 to 133, two bytes of
// padding, then the 8-byte collection id from 136, which ends at 144.
constexpr uint32_t kPlayCollectionSize = 144;
// Three 129-byte fields start at 0, 129 and 258 and end at 387; one padding byte brings the 4-byte
// length to 388, and 388 + 4 = 392.
constexpr uint32_t kUpdateItemsSize = 392;

// The position in this table is the category number in both directions, so reordering or inserting
// an entry changes the numbers callers exchange.
const char* const kCategories[] = {"TOP",      "PLAYLIST",  "ARTIST",          "ALBUM",
                                   "GENRE",    "TRACK",     "COMPOSER",        "AUDIOBOOK",
                                   "PODCAST",  "NESTED_PLAYLIST", "GENIUS_MIXES", "ITUNES_U"};

// Id 0 is skipped when packets are numbered, so a zero means there is no request to remember and
// the slot keeps the id of the earlier one.
void set_slot(uint16_t* slot, int tid) {
  if (tid) *slot = static_cast<uint16_t>(tid);
}

serialize_value* ints(std::initializer_list<int> values) {
  serialize_value* a = serialize_array();
  for (int v : values) serialize_array_add(a, serialize_int(v));
  return a;
}

// Writes the low byte first whatever the host's byte order: v = 0x0102 with n = 4 gives 02 01 00
// 00. n must not exceed 8, or the shift would reach the width of v.
void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Full track lists hold 8 elements per track; a UID list one bytes value each.
bool is_uid_list(const serialize_value* list) {
  // The first element alone decides. An empty list counts as a UID list, which gives zero tracks
  // and makes the field getters find nothing.
  uint32_t n = serialize_array_count(list);
  return n == 0 || serialize_type(serialize_array_get(list, 0)) == SERIALIZE_TYPE_BYTES;
}

// Element `field` of track `index` of a full list, when of type `type`.
const serialize_value* track_field(const serialize_value* list, int index, int field,
                                   uint32_t type) {
  // The array check has to come before is_uid_list, which reads elements, and the negative check
  // before the index is cast to unsigned below.
  if (serialize_type(list) != SERIALIZE_TYPE_ARRAY || is_uid_list(list) || index < 0) return nullptr;
  // Whole tracks count, a trailing partial one does not: 17 elements give 2 tracks, so index 2 is
  // refused.
  uint32_t tracks = serialize_array_count(list) / 8;
  if (static_cast<uint32_t>(index) >= tracks) return nullptr;
  // Tracks lie end to end, so field 3 of track 2 is element 2 * 8 + 3 = 19.
  const serialize_value* v = serialize_array_get(list, static_cast<uint32_t>(index) * 8 + field);
  return serialize_type(v) == type ? v : nullptr;
}

// Returns 1 when found and 0 otherwise, leaving *out untouched on 0. No copy of the text is made
// here, so callers should treat the pointer as tied to the list.
int text_field(const serialize_value* list, int index, int field, const char** out) {
  const serialize_value* v = track_field(list, index, field, SERIALIZE_TYPE_STRING);
  if (!v || !out) return 0;
  *out = serialize_get_string(v);
  return 1;
}

// Same contract as text_field. The separate return value is needed because any int, 0 and -1
// included, may be a real field value.
int int_field(const serialize_value* list, int index, int field, int* out) {
  const serialize_value* v = track_field(list, index, field, SERIALIZE_TYPE_INT);
  if (!v || !out) return 0;
  *out = serialize_get_int(v);
  return 1;
}

// Waits for the answer, hands it to jxq_take_error and drops it. The result is 0 whatever came, a
// time-out included, so it says nothing about success.
int wait_zero(jxq_ipod_client* c, int tid) {
  serialize_value* tree = jxq_wait_tree(c, tid);
  jxq_take_error(c, tree);
  serialize_free(tree);
  return 0;
}

// Answer of the play requests: the hash's `key`, -1 otherwise.
int played(jxq_ipod_client* c, int tid, const char* key) {
  serialize_value* tree = jxq_wait_tree(c, tid);
  int r = -1;
  // -1 stays the result for no reply, a reply that is not a hash, a reported error, and a missing
  // or non-integer key.
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH && !jxq_take_error(c, tree)) {
    serialize_value* v = serialize_hash_get(tree, key);
    if (serialize_type(v) == SERIALIZE_TYPE_INT) r = serialize_get_int(v);
  }
  serialize_free(tree);
  return r;
}

// No id at all is acceptable: the payload builders then leave the field zeroed. 127 characters
// pass, 128 do not.
bool mlid_fits(const char* mlid) { return !mlid || strlen(mlid) < kMaxMlid; }

// Does not check the length of mlid, so callers must have passed it through mlid_fits first; a
// longer text would run into the id at 136.
serialize_value* play_collection_payload(uint64_t id, int type, uint32_t start, const char* mlid) {
  // Zeroing the buffer supplies the NUL after the copied id, as the memcpy below leaves it out,
  // and keeps stray stack bytes out of the padding.
  uint8_t s[kPlayCollectionSize] = {};
  put_le(s, start, 4);
  // One byte is sent, so a type outside 0 to 255 is cut to its low byte: 256 goes out as 0.
  s[4] = static_cast<uint8_t>(type);
  if (mlid) memcpy(s + 5, mlid, strlen(mlid));
  put_le(s + 136, id, 8);
  return serialize_struct(s, sizeof s);
}

// Why the id or the list does not fit, or none.
const char* update_items_refusal(const char* mlid, const void* list, int length) {
  if (!mlid_fits(mlid)) return "strlen(mlid) < MAXIMUM_MLID_LENGTH";
  // The sign is tested before the cast to size_t. An empty list may come with a null pointer; a
  // list of 1 to 127 bytes needs a real one.
  if (length < 0 || static_cast<size_t>(length) >= kMaxMlid || (length > 0 && !list))
    return "listLength < MAXIMUM_MLID_LENGTH";
  return nullptr;
}

// Relies on update_items_refusal having accepted mlid, list and length, since the copies below go
// by those lengths unchecked.
serialize_value* update_items_payload(const char* second, const char* mlid, const void* list,
                                      int length) {
  uint8_t s[kUpdateItemsSize] = {};
  if (mlid) memcpy(s, mlid, strlen(mlid));
  // The list is raw bytes that may contain zeros, which is why its length travels separately at
  // the end of the struct.
  if (length > 0) memcpy(s + kFieldSize, list, static_cast<size_t>(length));
  // The refusal check does not cover this text; its limit is the field size passed here.
  if (second) hu_utf8_fix(second, strlen(second), reinterpret_cast<char*>(s + 2 * kFieldSize), kFieldSize);
  put_le(s + 388, static_cast<uint32_t>(length), 4);
  return serialize_struct(s, sizeof s);
}

}  // namespace

// Takes over the tree: it is either freed here or kept as the records cache, so the caller must
// not free it. Element 1 is the returned number, 2 the offset, 3 the count held, and the records
// follow from 4.
int jxq_decode_records(jxq_ipod_client* c, serialize_value* tree) {
  if (!tree) return -1;
  // An answer that is not an array leaves the earlier cache in place.
  if (serialize_type(tree) != SERIALIZE_TYPE_ARRAY) {
    jxq_take_error(c, tree);
    serialize_free(tree);
    return 1;
  }
  int n = serialize_get_int(serialize_array_get(tree, 1));
  // Readers look at the cache under the same lock, so the old tree must be freed and replaced as
  // one step within it.
  jxq_state_lock lk(c);
  serialize_free(c->records);
  c->records = tree;
  return n;
}

// Unlike jxq_decode_records this borrows the tree and stores a copy, so the caller still frees its
// own. `playback` picks which of the two cached lists is replaced.
int jxq_decode_track_list(jxq_ipod_client* c, const serialize_value* tree, bool playback) {
  if (!tree) return -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH) {
    jxq_take_error(c, tree);
    return -1;
  }
  if (serialize_type(tree) != SERIALIZE_TYPE_ARRAY) return -1;
  serialize_value* copy = serialize_dup(tree);
  // The leading element is not part of a track. Without it track 0 starts at element 0, as the
  // index * 8 arithmetic of the getters expects: a reply of 17 elements leaves 16, or 2 tracks.
  if (serialize_array_count(copy) > 0) serialize_array_del(copy, 0);
  serialize_value** slot = playback ? &c->pb_track_info : &c->db_track_info;
  // This ends the life of the list handed out earlier by the matching jxq_ipod_get_result_ getter,
  // and of whatever points into it.
  serialize_free(*slot);
  *slot = copy;
  return 1;
}

// One kind of reply fills one of three results, chosen by its "type": 0 the device uid, 1 the last
// sync time, anything else the count. The other two keep their earlier values.
int jxq_decode_db_info(jxq_ipod_client* c, const serialize_value* tree) {
  if (!tree) return -1;
  serialize_print(tree);
  if (serialize_type(tree) != SERIALIZE_TYPE_HASH) return -1;
  if (jxq_take_error(c, tree)) return -1;
  int type = serialize_get_int(serialize_hash_get(tree, "type"));
  uint32_t n = 0;
  if (type == 0) {
    const void* b = serialize_get_bytes(serialize_hash_get(tree, "uid"), &n);
    // Clearing first leaves zeros behind a short uid instead of the tail of the previous one; the
    // copy below stops at 8 bytes.
    memset(c->db_device_uid, 0, sizeof c->db_device_uid);
    if (b) memcpy(c->db_device_uid, b, n < 8 ? n : 8);
  } else if (type == 1) {
    const void* b = serialize_get_bytes(serialize_hash_get(tree, "last_sync"), &n);
    memset(c->db_last_sync, 0, sizeof c->db_last_sync);
    // Same scheme with a limit of 7 bytes: a 5-byte value fills the first five and leaves two
    // zeros.
    if (b) memcpy(c->db_last_sync, b, n < 7 ? n : 7);
  } else {
    c->db_itunes_info_count = serialize_get_int(serialize_hash_get(tree, "count"));
  }
  return 1;
}

extern "C" {

const char* jxq_ipod_category_to_string(int category) {
  if (category < 0 || category >= static_cast<int>(sizeof kCategories / sizeof kCategories[0]))
    return "UNKNOWN";
  return kCategories[category];
}

// Exact, case-sensitive match. A null or unknown name gives 0, which is also the number of "TOP",
// so the result cannot tell the two apart.
int jxq_ipod_string_to_category(const char* name) {
  if (!name) return 0;
  for (size_t i = 0; i < sizeof kCategories / sizeof kCategories[0]; i++)
    if (strcmp(kCategories[i], name) == 0) return static_cast<int>(i);
  return 0;
}

int jxq_ipod_get_category(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->category;
}
int jxq_ipod_record_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->record_count;
}

// Sends the request and returns its transfer id without waiting; the id is also kept in the handle
// as the latest records request.
int jxq_ipod_get_records(jxq_ipod_client* c, int start, int count) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 58, ints({start, count}), "jxq_ipod_get_records");
  set_slot(&c->db_records_tid, tid);
  return tid;
}
int jxq_ipod_get_records_sync(jxq_ipod_client* c, int start, int count) {
  JXQ_CALL(c, -1);
  // The sync scope must be open before the request is sent: ids sent within it are claimed, which
  // keeps their replies from the reply callback while this thread waits.
  JXQ_SYNC(c);
  _IPodClientPacket* p =
      jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(jxq_ipod_get_records(c, start, count)));
  int r = -1;
  // The decoded tree passes to jxq_decode_records, so it is not freed here, while the packet is. A
  // missing or empty reply leaves r at -1.
  if (p && p->length && p->data) r = jxq_decode_records(c, unserialize(p->data, p->length));
  jxq_ipod_packet_free(p);
  return r;
}

namespace {
// Entry `index` of the records cache (state_lock held). An index outside
// the records fetched is logged (the application's standard output is its own).
const char* record_at(jxq_ipod_client* c, int index) {
  const serialize_value* r = c->records;
  // No cache, or one that reports zero records, gives an empty text without a log line.
  if (!r || serialize_get_int(serialize_array_get(r, 1)) == 0) return "";
  int offset = serialize_get_int(serialize_array_get(r, 2));
  int count = serialize_get_int(serialize_array_get(r, 3));
  if (index < offset) {
    ALOGE("Err: offset[%d]<_offset[%d]\n", index, offset);
    return "";
  }
  // The sum is taken in 64 bits because offset and count come from the reply and could overflow an
  // int.
  if (static_cast<int64_t>(index) >= static_cast<int64_t>(offset) + count) {
    ALOGE("Err: offset[%d] >= (_offset[%d]+_count[%d]): \n", index, offset, count);
    return "";
  }
  // Records start at element 4: with offset 20, index 22 is element 22 - 20 + 4 = 6.
  const serialize_value* v =
      serialize_array_get(r, static_cast<uint32_t>(static_cast<int64_t>(index) - offset + 4));
  return serialize_type(v) == SERIALIZE_TYPE_STRING ? serialize_get_string(v) : "";
}
}  // namespace

const char* jxq_ipod_record(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, nullptr);
  // The lookup is passed as a lambda because record_at needs state_lock held while it reads the
  // cache.
  return jxq_snapshot(c, JXQ_TEXT_RECORD, [&] { return record_at(c, index); });
}

int jxq_ipod_indexed_track_info(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 78, serialize_int(index), "jxq_ipod_indexed_track_info");
  set_slot(&c->indexed_track_info_tid, tid);
  return tid;
}
int jxq_ipod_indexed_track_info_sync(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_indexed_track_info(c, index));
  int r = jxq_decode_track_info(c, tree, "indexed_track_info");
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_db_itunes_info(jxq_ipod_client* c, int kind) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 79, serialize_int(kind), "jxq_ipod_get_db_itunes_info");
  set_slot(&c->db_itunes_info_tid, tid);
  return tid;
}
int jxq_ipod_get_db_itunes_info_sync(jxq_ipod_client* c, int kind) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_db_itunes_info(c, kind));
  // The decoder goes by the type in the reply, not by `kind`, when it chooses the result to
  // update.
  int r = jxq_decode_db_info(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_db_track_info(jxq_ipod_client* c, int start, int count, int mask) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 80, ints({start, count, mask}), "jxq_ipod_get_db_track_info");
  set_slot(&c->db_track_info_tid, tid);
  return tid;
}
int jxq_ipod_get_db_track_info_sync(jxq_ipod_client* c, int start, int count, int mask) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_db_track_info(c, start, count, mask));
  // false stores the list as the database one; the playback form below passes true. The decoder
  // keeps a copy, so the tree is freed here.
  int r = jxq_decode_track_list(c, tree, false);
  serialize_free(tree);
  return r;
}
int jxq_ipod_get_pb_track_info(jxq_ipod_client* c, int start, int count, int mask) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 81, ints({start, count, mask}), "jxq_ipod_get_pb_track_info");
  set_slot(&c->pb_track_info_tid, tid);
  return tid;
}
int jxq_ipod_get_pb_track_info_sync(jxq_ipod_client* c, int start, int count, int mask) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_pb_track_info(c, start, count, mask));
  int r = jxq_decode_track_list(c, tree, true);
  serialize_free(tree);
  return r;
}

// Returns the handle's own list, not a copy: the caller must not free it, and the next decoded
// database track list replaces it.
serialize_value* jxq_ipod_get_result_db_track_info(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return c->db_track_info;
}
serialize_value* jxq_ipod_get_result_pb_track_info(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return c->pb_track_info;
}
// Points at the 8 bytes inside the handle, so it lasts as long as the handle and its content
// changes with the next uid reply.
const uint8_t* jxq_ipod_get_result_db_device_uid(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return c->db_device_uid;
}
const uint8_t* jxq_ipod_get_result_db_last_sync_time(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return c->db_last_sync;
}
int jxq_ipod_get_result_db_itunes_info_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->db_itunes_info_count;
}

int jxq_ipod_get_result_db_track_info_count(const serialize_value* list) {
  if (serialize_type(list) != SERIALIZE_TYPE_ARRAY) return 0;
  uint32_t n = serialize_array_count(list);
  // 16 elements mean 16 tracks in a UID list but 2 in a full one.
  return static_cast<int>(is_uid_list(list) ? n : n / 8);
}
// The getters from here on fix the order of a track's 8 elements: capability 0, name 1, artist 2,
// album 3, genre 4, composer 5, duration 6, uid 7. The text and integer ones return 0 on a UID
// list.
int jxq_ipod_get_result_db_track_info_capability(const serialize_value* l, int i, int* out) {
  return int_field(l, i, 0, out);
}
int jxq_ipod_get_result_db_track_info_name(const serialize_value* l, int i, const char** out) {
  return text_field(l, i, 1, out);
}
int jxq_ipod_get_result_db_track_info_artist(const serialize_value* l, int i, const char** out) {
  return text_field(l, i, 2, out);
}
int jxq_ipod_get_result_db_track_info_album(const serialize_value* l, int i, const char** out) {
  return text_field(l, i, 3, out);
}
int jxq_ipod_get_result_db_track_info_genre(const serialize_value* l, int i, const char** out) {
  return text_field(l, i, 4, out);
}
int jxq_ipod_get_result_db_track_info_composer(const serialize_value* l, int i,
                                               const char** out) {
  return text_field(l, i, 5, out);
}
int jxq_ipod_get_result_db_track_info_duration(const serialize_value* l, int i, int* out) {
  return int_field(l, i, 6, out);
}
// Works on both kinds of list, which is why it does its own bounds checks instead of using
// track_field, which refuses UID lists.
int jxq_ipod_get_result_db_track_info_uid(const serialize_value* l, int i, const uint8_t** out) {
  if (serialize_type(l) != SERIALIZE_TYPE_ARRAY || i < 0) return 0;
  uint32_t n = serialize_array_count(l);
  const serialize_value* v;
  if (is_uid_list(l)) {
    if (static_cast<uint32_t>(i) >= n) return 0;
    v = serialize_array_get(l, static_cast<uint32_t>(i));
  } else {
    if (static_cast<uint32_t>(i) >= n / 8) return 0;
    // The uid is the last of the 8 elements: for track 1 that is element 15.
    v = serialize_array_get(l, static_cast<uint32_t>(i) * 8 + 7);
  }
  uint32_t len = 0;
  const void* b = serialize_get_bytes(v, &len);
  // A value of another type or longer than 8 bytes is refused, and *out stays as it was.
  if (serialize_type(v) != SERIALIZE_TYPE_BYTES || len > 8 || !out) return 0;
  *out = static_cast<const uint8_t*>(b);
  return 1;
}

int jxq_play_items(jxq_ipod_client* c, const uint64_t* uids, int count, int start_index) {
  JXQ_CALL(c, 0);
  // A negative count, or a null array with a positive one, turns into an empty list, so the loop
  // below cannot read through a null pointer.
  if (count < 0 || (count > 0 && !uids)) count = 0;
  // The payload is one flat array: count, start index, then one 8-byte value per uid.
  serialize_value* v = ints({count, start_index});
  for (int i = 0; i < count; i++) {
    uint8_t be[8];
    // Highest byte first, the opposite of put_le: the shift runs from 56 down to 0, so
    // 0x0102030405060708 is sent as 01 02 up to 08.
    for (int k = 0; k < 8; k++) be[k] = static_cast<uint8_t>(uids[i] >> (56 - 8 * k));
    serialize_array_add(v, serialize_bytes(be, 8));
  }
  return jxq_request(c, 18, v, "jxq_play_items");
}
int jxq_play_items_sync(jxq_ipod_client* c, const uint64_t* uids, int count, int start_index) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return played(c, jxq_play_items(c, uids, count, start_index), "items_played");
}

int jxq_play_collection(jxq_ipod_client* c, uint64_t collection_id, int collection_type,
                        uint32_t start_index, const char* media_library_id) {
  JXQ_CALL(c, 0);
  // Guards the unchecked copy in play_collection_payload. The 0 returned is the id no sent packet
  // gets.
  if (!mlid_fits(media_library_id)) {
    JXQ_LOGE("%s\n", "strlen(mlid) < MAXIMUM_MLID_LENGTH");
    return 0;
  }
  return jxq_request(c, 19,
                     play_collection_payload(collection_id, collection_type, start_index,
                                             media_library_id),
                     "jxq_play_collection");
}
int jxq_play_collection_sync(jxq_ipod_client* c, uint64_t collection_id, int collection_type,
                             uint32_t start_index, const char* media_library_id) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  // Checked again ahead of the plain form, which would just log and return 0; here the reason is
  // stored in the handle and the caller gets -1 without a wait.
  if (!mlid_fits(media_library_id)) {
    jxq_set_error(c, "strlen(mlid) < MAXIMUM_MLID_LENGTH");
    return -1;
  }
  return played(c,
                jxq_play_collection(c, collection_id, collection_type, start_index,
                                    media_library_id),
                "collection_played");
}

int jxq_ipod_set_update_items(jxq_ipod_client* c, const char* second_id,
                              const char* media_library_id, const void* list, int length) {
  JXQ_CALL(c, 0);
  // Must precede update_items_payload, whose copies depend on these limits.
  if (const char* why = update_items_refusal(media_library_id, list, length)) {
    JXQ_LOGE("%s\n", why);
    return 0;
  }
  return jxq_request(c, 20, update_items_payload(second_id, media_library_id, list, length),
                     "jxq_ipod_set_update_items");
}
int jxq_ipod_set_update_items_sync(jxq_ipod_client* c, const char* second_id,
                                   const char* media_library_id, const void* list, int length) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  if (const char* why = update_items_refusal(media_library_id, list, length)) {
    jxq_set_error(c, why);
    return -1;
  }
  // -1 means the arguments were refused before sending; once past that check the result is 0
  // whatever the answer.
  return wait_zero(c, jxq_ipod_set_update_items(c, second_id, media_library_id, list, length));
}

int jxq_ipod_start_library_update(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, 0);
  // A null text is sent as an empty string, so the payload is a string in either case.
  return jxq_request(c, 22, serialize_string(text ? text : ""), "jxq_ipod_start_library_update");
}
int jxq_ipod_start_library_update_sync(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  return wait_zero(c, jxq_ipod_start_library_update(c, text));
}
int jxq_ipod_stop_library_update(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 23, serialize_string(text ? text : ""), "jxq_ipod_stop_library_update");
}
int jxq_ipod_stop_library_update_sync(jxq_ipod_client* c, const char* text) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  return wait_zero(c, jxq_ipod_stop_library_update(c, text));
}
int jxq_ipod_resume_library_update(jxq_ipod_client* c, const char* a, const char* b) {
  JXQ_CALL(c, 0);
  // The payload is an array of exactly two strings, a then b; a null one becomes empty so the
  // second keeps its place.
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(a ? a : ""));
  serialize_array_add(v, serialize_string(b ? b : ""));
  return jxq_request(c, 26, v, "jxq_ipod_resume_library_update");
}
int jxq_ipod_resume_library_update_sync(jxq_ipod_client* c, const char* a, const char* b) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  return wait_zero(c, jxq_ipod_resume_library_update(c, a, b));
}

int jxq_ipod_is_genius_availablefortrack(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 101, ints({a, b}), "jxq_ipod_is_genius_availablefortrack");
}
int jxq_ipod_is_genius_availablefortrack_sync(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_is_genius_availablefortrack(c, a, b));
  int r = 0;
  // Without a hash whose flag is non-zero the result stays 0.
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH &&
      serialize_get_int(serialize_hash_get(tree, "is_genius_availablefortrack")) != 0) {
    r = serialize_get_int(serialize_hash_get(tree, "result"));
    // Keeps 0 for the case above: a flagged answer with result 0 returns 1, one with result 5
    // returns 5.
    if (r == 0) r = 1;
  }
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_playlist_info(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 102, ints({a, b}), "jxq_ipod_get_playlist_info");
}
int jxq_ipod_get_playlist_info_sync(jxq_ipod_client* c, int a, int b, uint8_t* data) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_playlist_info(c, a, b));
  int r = -1;
  // The -1 stands, and *data is not written, unless the reply is a hash with a non-zero
  // "playlist_info".
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH &&
      serialize_get_int(serialize_hash_get(tree, "playlist_info")) != 0) {
    r = serialize_get_int(serialize_hash_get(tree, "status"));
    // `data` may be null when just the status is wanted. The value is cut to its low byte: 300
    // arrives as 44.
    if (data) *data = static_cast<uint8_t>(serialize_get_int(serialize_hash_get(tree, "data")));
  }
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_collection_identifier(jxq_ipod_client* c, const char* category, int index) {
  JXQ_CALL(c, 0);
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(category ? category : ""));
  serialize_array_add(v, serialize_int(index));
  return jxq_request(c, 130, v, "jxq_ipod_get_collection_identifier");
}
const char* jxq_ipod_get_collection_identifier_sync(jxq_ipod_client* c, const char* category,
                                                    int index) {
  JXQ_CALL(c, nullptr);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_collection_identifier(c, category, index));
  if (!tree) return nullptr;
  serialize_value* id = serialize_hash_get(tree, "collection_id");
  if (serialize_type(id) == SERIALIZE_TYPE_STRING) {
    // Copied because the tree that holds the text is freed before the return.
    char* copy = strdup(serialize_get_string(id));
    {
      // The old text is freed and replaced under the lock, as other threads may be reading it. The
      // block ends the lock before jxq_snapshot is called.
      jxq_state_lock lk(c);
      free(c->collection_id);
      c->collection_id = copy;
    }
    serialize_free(tree);
    return jxq_snapshot(c, JXQ_TEXT_COLLECTION_ID, [&] { return c->collection_id; });
  }
  // Reached when the reply has no string id: the stored collection id keeps its earlier value, but
  // the caller gets null rather than that old text.
  jxq_take_error(c, tree);
  serialize_free(tree);
  return nullptr;
}

}  // extern "C"
