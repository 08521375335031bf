// Track information and the device's music database: current and indexed
// tracks, categories and records, item listings, track-information lists,
// library information, UID lists and Genius playlists. Lists are collected
// per context.
#define LOG_TAG "appledevd"
#include <hu/clock.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>

#include <iap1/iap1_host.h>

#include "exec.h"

namespace {

// ---- trees collected over several answers

serialize_value* partial(iap1_context* c) {
  // Created on first use, so the helpers below work on a context without a tree. An executor that
  // collects entries frees the old tree in its step 0, or keys of an abandoned request would
  // appear in its reply.
  if (!c->work.tree) c->work.tree = serialize_hash();
  return c->work.tree;
}

void put_int(iap1_context* c, const char* key, int32_t v) { serialize_hash_add(partial(c), key, serialize_int(v)); }

void put_text(iap1_context* c, const char* key, const uint8_t* p, uint32_t n) {
  char text[256];
  iap1_text(p, n, text, sizeof text);
  serialize_hash_add(partial(c), key, serialize_string(text));
}

// Presence of a key is how current_next knows that a part is done. Asking also creates the tree if
// there is none.
bool has(iap1_context* c, const char* key) { return serialize_hash_get(partial(c), key) != nullptr; }

// Delivers {key: value, the collected entries..., "error"?} and ends.
int deliver(iap1_context* c, const char* key, int value, const char* error = nullptr, int result = IAP1_OK) {
  // The reply is a new hash so that `key` is its first entry. Collected values are duplicated into
  // it because the partial tree is freed below.
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(value));
  serialize_value* t = partial(c);
  for (uint32_t i = 0; i < serialize_hash_count(t); i++) {
    const char* k = serialize_hash_get_key(t, i);
    serialize_hash_add(h, k, serialize_dup(serialize_hash_get(t, k)));
  }
  if (error) {
    iap1_set_error(error);
    serialize_hash_add(h, "error", serialize_string(iap1_last_error()));
  }
  serialize_free(c->work.tree);
  c->work.tree = nullptr;
  return iap1_done_tree(c, h, result);
}

void put_time_of_day(iap1_context* c) {
  int64_t ns = hu_clock_realtime_ns();
  // 1700000000123456789 ns becomes timestamp 1700000000 and timestamp_usec 123456: dividing by
  // 1000 first gives microseconds, and the remainder drops the whole seconds.
  put_int(c, "timestamp", static_cast<int32_t>(ns / 1000000000));
  put_int(c, "timestamp_usec", static_cast<int32_t>(ns / 1000 % 1000000));
}

// Seven bytes: the type, the index and the chapter, most significant byte first. The answer is
// read by track_answer, which must be given the same type.
void ask_track_text(iap1_context* c, uint8_t type, uint32_t index, uint16_t chapter = 0) {
  uint8_t p[7];
  p[0] = type;
  iap1_put32(p + 1, index);
  iap1_put16(p + 5, chapter);
  iap1_send(c, IAP1_LINGO_DISPLAY, 0x12, p, sizeof p);
}

// The 0x13 answer of `type`; none when unreadable.
const uint8_t* track_answer(iap1_context* c, iap1_frame* f, uint8_t type, uint32_t* n) {
  // The answer repeats the type asked for, and another type is refused so that a stray answer is
  // not stored under the wrong key. The type byte is then stripped, and `n` counts only what
  // follows it.
  const uint8_t* p = iap1_answer(c, f, IAP1_LINGO_DISPLAY, 0x13, n);
  if (!p || *n < 1 || p[0] != type) return nullptr;
  *n -= 1;
  return p + 1;
}

// ---- current track information

enum current_step {
  CUR_INDEX = 1,
  CUR_POSITION,
  CUR_STATE,
  CUR_CAPS,
  CUR_CHAPTER_INFO,
  CUR_CHAPTER_NAME,
  CUR_COUNT,
  // These three must stay consecutive and in this order: ex_current_track subtracts CUR_TITLE from
  // the step to index its type and key tables.
  CUR_TITLE,
  CUR_ARTIST,
  CUR_ALBUM,
};

const char* const kCurrentKey = "current_track_info";
const char* const kCurrentError = "Could not get the current track information";

bool index_trusted(const iap1_context* c) {
  const iap1_cached& s = c->cached;
  // An index of -2 is never used. Others are believed at any age while notifications are on, and
  // only while fresh when they are off. The value -1 passes, and current_next treats it as no
  // current track.
  if (s.track_index == -2) return false;
  return !s.notifications_off || iap1_fresh(s.track_index_ms);
}

// Sends what the tree still lacks, in order; delivers when complete.
int current_next(iap1_context* c) {
  int32_t* v = c->work.v;  // 0 index, 1 has chapters
  // Every block tests for its key, so each call passes over what is done and stops at the first
  // gap that needs the device. Values found in the cache let one call fill several gaps. v[0] has
  // to be set along with "track_index", since later calls skip this block but still use it.
  if (!has(c, "track_index")) {
    if (!index_trusted(c)) {
      iap1_ask_display_info(c, 1);
      c->step = CUR_INDEX;
      return IAP1_OK;
    }
    v[0] = c->cached.track_index;
    put_int(c, "track_index", v[0]);
  }
  // There is nothing to ask about without a track, so zeros and empty texts complete the reply,
  // which still reports 1.
  if (v[0] == -1) {
    for (const char* k : {"position", "length", "state", "artwork"}) put_int(c, k, 0);
    for (const char* k : {"title", "artist", "album"}) serialize_hash_add(partial(c), k, serialize_string(""));
    put_time_of_day(c);
    return deliver(c, kCurrentKey, 1);
  }
  if (!has(c, "position")) {
    // The same rule as for the index: -2 is unusable, and age matters only while notifications are
    // off.
    if (c->cached.position == -2 || (c->cached.notifications_off && !iap1_fresh(c->cached.position_ms))) {
      iap1_ask_display_info(c, 0);
      c->step = CUR_POSITION;
      return IAP1_OK;
    }
    put_int(c, "position", c->cached.position);
    put_time_of_day(c);
  }
  if (!has(c, "state")) {
    // A negative state is unknown. Unlike the position, a known one is used whatever its age.
    if (c->cached.play_state < 0) {
      iap1_ask_display_info(c, 3);
      c->step = CUR_STATE;
      return IAP1_OK;
    }
    put_int(c, "state", c->cached.play_state);
  }
  // "length" stands for the whole capabilities answer: CUR_CAPS also stores "artwork" and
  // "has_chapters", and sets v[1], which the chapter block below depends on.
  if (!has(c, "length")) {
    ask_track_text(c, 0, static_cast<uint32_t>(v[0]));
    c->step = CUR_CAPS;
    return IAP1_OK;
  }
  if (!has(c, "chapter")) {
    // A track without chapters gets an empty name, which marks the block as done without asking
    // the device.
    if (!v[1]) {
      serialize_hash_add(partial(c), "chapter", serialize_string(""));
    } else if (!has(c, "chapter_index")) {
      // Chapter data must be fresh here even while notifications are on; otherwise the device is
      // asked.
      if (!iap1_fresh(c->cached.chapter_ms) || c->cached.chapter_index < 0) {
        iap1_ask_display_info(c, 2);
        c->step = CUR_CHAPTER_INFO;
        return IAP1_OK;
      }
      put_int(c, "chapter_index", c->cached.chapter_index);
      put_int(c, "chapter_count", c->cached.chapter_count);
      // Recurses once at most: "chapter_index" is now present, so the second pass goes to the
      // branch that asks for the chapter's name.
      return current_next(c);
    } else {
      int32_t ch = serialize_get_int(serialize_hash_get(partial(c), "chapter_index"));
      ask_track_text(c, 1, static_cast<uint32_t>(v[0]), static_cast<uint16_t>(ch));
      c->step = CUR_CHAPTER_NAME;
      return IAP1_OK;
    }
  }
  if (!has(c, "number_of_tracks")) {
    iap1_send(c, IAP1_LINGO_DISPLAY, 0x14);
    c->step = CUR_COUNT;
    return IAP1_OK;
  }
  // The same types and keys are in the tables of ex_current_track, which reads the answers; the
  // two have to be changed together.
  static const struct {
    const char* key;
    uint8_t type;
    int step;
  } kTexts[] = {{"title", 5, CUR_TITLE}, {"artist", 2, CUR_ARTIST}, {"album", 3, CUR_ALBUM}};
  for (const auto& t : kTexts) {
    if (has(c, t.key)) continue;
    ask_track_text(c, t.type, static_cast<uint32_t>(v[0]));
    c->step = t.step;
    return IAP1_OK;
  }
  return deliver(c, kCurrentKey, 1);
}

int ex_current_track(iap1_context* c) {
  if (c->step == 0) {
    // Old entries must go before current_next runs, as it would take their keys for parts already
    // answered. v[1] returns to 0 as well, so chapters are assumed absent until the capabilities
    // are read.
    serialize_free(c->work.tree);
    c->work.tree = nullptr;
    memset(c->work.v, 0, sizeof c->work.v);
    return current_next(c);
  }
  int32_t got[2] = {0, 0};
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = nullptr;
  // Each step reads the answer to the one request current_next sent, stores it and lets
  // current_next choose what follows. An unreadable answer ends the request with value 0, an error
  // text and the entries gathered so far, while the executor's own result stays IAP1_OK.
  switch (c->step) {
    case CUR_INDEX:
      if (iap1_read_display_info(c, 1, got) != IAP1_OK) return deliver(c, kCurrentKey, 0, kCurrentError);
      c->work.v[0] = got[0];
      put_int(c, "track_index", got[0]);
      break;
    case CUR_POSITION:
      if (iap1_read_display_info(c, 0, got) != IAP1_OK) return deliver(c, kCurrentKey, 0, kCurrentError);
      put_int(c, "position", got[0]);
      put_time_of_day(c);
      break;
    case CUR_STATE:
      if (iap1_read_display_info(c, 3, got) != IAP1_OK) return deliver(c, kCurrentKey, 0, kCurrentError);
      put_int(c, "state", got[0]);
      break;
    case CUR_CAPS: {
      p = track_answer(c, &f, 0, &n);
      if (!p || n < 8) return deliver(c, kCurrentKey, 0, kCurrentError);
      uint32_t caps = iap1_be32(p);
      // Bit 1 tells of chapters and bit 2 of artwork: capabilities of 6 set both, 4 sets artwork
      // only. The length is in the next 4 bytes.
      c->work.v[1] = caps >> 1 & 1;
      put_int(c, "artwork", static_cast<int32_t>(caps >> 2 & 1));
      put_int(c, "has_chapters", c->work.v[1]);
      put_int(c, "length", static_cast<int32_t>(iap1_be32(p + 4)));
      break;
    }
    case CUR_CHAPTER_INFO:
      if (iap1_read_display_info(c, 2, got) != IAP1_OK) return deliver(c, kCurrentKey, 0, kCurrentError);
      // The answer has the count first and the index second.
      put_int(c, "chapter_index", got[1]);
      put_int(c, "chapter_count", got[0]);
      break;
    case CUR_CHAPTER_NAME:
      p = track_answer(c, &f, 1, &n);
      // Four bytes precede the name; an answer of exactly four gives an empty name.
      if (!p || n < 4) return deliver(c, kCurrentKey, 0, kCurrentError);
      put_text(c, "chapter", p + 4, n - 4);
      break;
    case CUR_COUNT:
      p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x15, &n);
      if (!p || n != 4) return deliver(c, kCurrentKey, 0, kCurrentError);
      put_int(c, "number_of_tracks", static_cast<int32_t>(iap1_be32(p)));
      break;
    default: {
      static const uint8_t kType[] = {5, 2, 3};
      static const char* const kKey[] = {"title", "artist", "album"};
      int i = c->step - CUR_TITLE;
      if (i < 0 || i > 2) return deliver(c, kCurrentKey, 0, kCurrentError);
      p = track_answer(c, &f, kType[i], &n);
      if (!p) return deliver(c, kCurrentKey, 0, kCurrentError);
      put_text(c, kKey[i], p, n);
      break;
    }
  }
  return current_next(c);
}

// ---- indexed track information

const char* const kIndexedKey = "indexed_track_info";

int indexed_failed(iap1_context* c) {
  // Fills in what was not received, so that a failed reply has the same keys as a successful one.
  // Entries already collected keep their values.
  for (const char* k : {"artwork", "has_chapters", "length"})
    if (!has(c, k)) put_int(c, k, 0);
  for (const char* k : {"title", "artist", "album"})
    if (!has(c, k)) serialize_hash_add(partial(c), k, serialize_string(""));
  return deliver(c, kIndexedKey, 0, nullptr, IAP1_FAIL);
}

int ex_indexed_track(iap1_context* c) {
  static const uint8_t kType[] = {0, 5, 2, 3};
  static const char* const kKey[] = {nullptr, "title", "artist", "album"};
  uint32_t index = iap1_param_u32(c, "track_index");
  if (c->step == 0) {
    serialize_free(c->work.tree);
    c->work.tree = nullptr;
    put_int(c, "track_index", static_cast<int32_t>(index));
    // These keys exist for the current track only in a meaningful way; for an indexed track they
    // stay 0 in every reply.
    for (const char* k : {"position", "state", "timestamp", "timestamp_usec"}) put_int(c, k, 0);
    ask_track_text(c, 0, index);
    c->step = 1;
    return IAP1_OK;
  }
  // Step k waits for the answer to kType[k - 1]. In step 2, i is 1: the title (type 5) is read,
  // type 2 is asked for and step 3 waits for the artist.
  int i = c->step - 1;
  if (i > 3) return indexed_failed(c);
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = track_answer(c, &f, kType[i], &n);
  if (!p) return indexed_failed(c);
  if (i == 0) {
    if (n < 8) return indexed_failed(c);
    uint32_t caps = iap1_be32(p);
    put_int(c, "artwork", static_cast<int32_t>(caps >> 2 & 1));
    put_int(c, "has_chapters", static_cast<int32_t>(caps >> 1 & 1));
    put_int(c, "length", static_cast<int32_t>(iap1_be32(p + 4)));
  } else {
    put_text(c, kKey[i], p, n);
  }
  // The last answer must leave here, because kType[i + 1] below would read past the table.
  if (i == 3) return deliver(c, kIndexedKey, 1);
  ask_track_text(c, kType[i + 1], index);
  c->step++;
  return IAP1_OK;
}

// ---- categories and records

int read_record_count(iap1_context* c, int32_t* count) {
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x0019, &n);
  if (!p || n != 4) return IAP1_FAIL;
  *count = static_cast<int32_t>(iap1_be32(p));
  // Kept for ex_category_items, which limits its listing to this many records. An unreadable
  // answer leaves the earlier count in place.
  c->work.category_count = *count;
  return IAP1_OK;
}

int count_category(iap1_context* c, uint8_t category) {
  // The category outlives this request: ex_select sends it with the index, and ex_category_items
  // lists from it. Its count follows only when read_record_count has read the answer.
  c->work.category = category;
  return iap1_send(c, IAP1_LINGO_EXTENDED, 0x0018, &category, 1);
}

int ex_set_category(iap1_context* c) {
  const char* key = "set_category";
  if (c->step == 0) {
    // The reply's value is the number of records, so 0 is an empty category and -1 a failure.
    count_category(c, static_cast<uint8_t>(iap1_param_u32(c, "type")));
    c->step = 1;
    return IAP1_OK;
  }
  int32_t count = 0;
  if (read_record_count(c, &count) != IAP1_OK) return iap1_done(c, key, -1, "Could not traverse iPod menu");
  return iap1_done(c, key, count);
}

int ex_set_hierarchy(iap1_context* c) {
  const uint8_t p[1] = {static_cast<uint8_t>(iap1_param_u32(c, "type"))};
  return iap1_run_acked(
      c, {"set_hierarchy", IAP1_LINGO_EXTENDED, 0x003B, 0, "Could not switch db selection hierarchy", true}, p, 1);
}

int ex_select(iap1_context* c) {
  const char* key = "select_db";
  // Selects record `index` of the current category, then counts `view`, which becomes the current
  // category. The view is read again from the request text at each step.
  uint8_t view = static_cast<uint8_t>(iap1_param_u32(c, "view"));
  switch (c->step) {
    case 0: {
      uint32_t index = iap1_param_u32(c, "index");
      if (c->product_id <= 0x1260 && c->work.category == 5) {
        // Older devices play the track with 0x0028; no answer follows it,
        // so the view is counted straight away.
        uint8_t p[4];
        iap1_put32(p, index);
        iap1_send(c, IAP1_LINGO_EXTENDED, 0x0028, p, sizeof p);
        count_category(c, view);
        // Step 1 would wait for an acknowledgement that does not come, so this path goes directly
        // to the count.
        c->step = 2;
        return IAP1_OK;
      }
      uint8_t p[5];
      // Has to be read before count_category replaces the category with the view.
      p[0] = c->work.category;
      iap1_put32(p + 1, index);
      iap1_send(c, IAP1_LINGO_EXTENDED, 0x0017, p, sizeof p);
      c->step = 1;
      return IAP1_OK;
    }
    case 1:
      if (iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x0017) != IAP1_OK) return iap1_done(c, key, -1, "Could not select db");
      count_category(c, view);
      c->step = 2;
      return IAP1_OK;
    default: {
      int32_t count = 0;
      if (read_record_count(c, &count) != IAP1_OK)
        return iap1_done(c, key, -1, "Could not count number of categorized db records");
      return iap1_done(c, key, count);
    }
  }
}

// ---- item listing

const char* const kItemsKey = "get_category_items";

int deliver_items(iap1_context* c, int complete) {
  iap1_work& w = c->work;
  // The array holds the key, the complete flag, the offset, the count asked for and then the
  // names. With complete 0 fewer names than that count may follow. They are duplicated since the
  // collected array is freed here.
  serialize_value* list = serialize_array();
  serialize_array_add(list, serialize_string(kItemsKey));
  serialize_array_add(list, serialize_int(complete));
  serialize_array_add(list, serialize_int(static_cast<int32_t>(w.list_offset)));
  serialize_array_add(list, serialize_int(static_cast<int32_t>(w.list_count)));
  serialize_value* names = w.tree;
  for (uint32_t i = 0; names && i < serialize_array_count(names); i++)
    serialize_array_add(list, serialize_dup(serialize_array_get(names, i)));
  serialize_free(w.tree);
  w.tree = nullptr;
  w.list_last = -1;
  return iap1_done_tree(c, list);
}

int ex_category_items(iap1_context* c) {
  iap1_work& w = c->work;
  if (c->step == 0) {
    serialize_free(w.tree);
    w.tree = serialize_array();
    uint32_t offset = iap1_param_u32(c, "offset");
    uint32_t count = iap1_param_u32(c, "count");
    // The range is cut to the records last counted: with 100 records, offset 95 and count 10 give
    // 5. An offset of 100 or a negative record count gives 0, which is answered at once as
    // complete, since there is nothing to request.
    uint32_t records = w.category_count > 0 ? static_cast<uint32_t>(w.category_count) : 0;
    uint32_t left = offset < records ? records - offset : 0;
    w.list_offset = offset;
    w.list_count = count < left ? count : left;
    w.list_last = -1;
    if (w.list_count == 0) return deliver_items(c, 1);
    uint8_t p[9];
    p[0] = w.category;
    iap1_put32(p + 1, offset);
    iap1_put32(p + 5, w.list_count);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x001A, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x001B, &n);
  if (!p || n < 4) return deliver_items(c, 0);
  // Signed 64-bit values leave room for -1 as "none received" and keep offset plus count from
  // wrapping at 32 bits.
  int64_t index = iap1_be32(p);
  int64_t first = w.list_offset;
  int64_t end = first + w.list_count;
  int64_t next = w.list_last < 0 ? first : w.list_last + 1;
  // A listing of 5 from offset 10 accepts 10 to 14. After record 11, a repeated 11 or a record 15
  // is ignored and the executor goes on waiting in the same step.
  if (index < first || index >= end || index < next) {
    ALOGW("iap1: record %lld outside the listing %lld-%lld (next %lld) ignored", static_cast<long long>(index),
          static_cast<long long>(first), static_cast<long long>(end - 1), static_cast<long long>(next));
    return IAP1_OK;
  }
  for (int64_t k = next; k < index; k++) {
    IPOD_LOGE_TAG(LOG_TAG, "Unknown track name\n");
    IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "iPodCategoryGetItems", __LINE__);
    serialize_array_add(w.tree, serialize_string("Unknown track name"));
  }
  char name[256];
  iap1_text(p + 4, n - 4, name, sizeof name);
  serialize_array_add(w.tree, serialize_string(name));
  w.list_last = index;
  // The last index ends the listing; by then the gaps before it are filled, so the array has
  // list_count names.
  if (index == end - 1) return deliver_items(c, 1);
  return IAP1_OK;
}

// ---- library information

int ex_itunes_info(iap1_context* c) {
  const char* key = "get_db_itunes_info";
  uint8_t type = static_cast<uint8_t>(iap1_param_u32(c, "type"));
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x003C, &type, 1);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x003D, &n);
  // Minimum lengths include the repeated type byte: 1 + 8 for the UID, 1 + 7 for the last sync and
  // 1 + 4 for a count. The type must also match the one requested.
  uint32_t need = type == 0 ? 9 : type == 1 ? 8 : 5;
  if (!p || n < need || p[0] != type) return iap1_done(c, key, 0, "Could not get db iTunes info");
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(1));
  serialize_hash_add(h, "type", serialize_int(type));
  if (type == 0)
    serialize_hash_add(h, "uid", serialize_bytes(p + 1, 8));
  else if (type == 1)
    serialize_hash_add(h, "last_sync", serialize_bytes(p + 1, 7));
  else
    serialize_hash_add(h, "count", serialize_int(static_cast<int32_t>(iap1_be32(p + 1))));
  return iap1_done_tree(c, h);
}

// ---- track-information lists

uint32_t request_u32(const iap1_context* c, uint32_t at) {
  uint32_t v = 0;
  // Reads a host-order number of a binary request. memcpy avoids an unaligned access, and an
  // offset beyond the request gives 0.
  if (at + 4 <= c->request_length) memcpy(&v, c->request + at, 4);
  return v;
}

void add_placeholder(serialize_value* list, uint8_t type) {
  static const uint8_t kZero[8] = {};
  // Adds exactly one entry for one missing answer, which track_list relies on when it counts
  // placeholders as answers.
  if (type == 6)
    serialize_array_add(list, serialize_int(0));
  else if (type == 7)
    serialize_array_add(list, serialize_bytes(kZero, 8));
  else
    serialize_array_add(list, serialize_string(""));
}

// Appends one answer's value by the width of its type; false when short.
bool add_value(serialize_value* list, uint8_t type, const uint8_t* p, uint32_t n) {
  switch (type) {
    // Bytes beyond the needed width are ignored. When the answer is too short nothing is appended,
    // and the caller adds a placeholder instead.
    case 0: case 6: case 25: case 26:
      if (n < 4) return false;
      serialize_array_add(list, serialize_int(static_cast<int32_t>(iap1_be32(p))));
      return true;
    case 7:
      if (n < 8) return false;
      serialize_array_add(list, serialize_bytes(p, 8));
      return true;
    case 8: case 13: case 14:
      if (n < 2) return false;
      serialize_array_add(list, serialize_int(iap1_be16(p)));
      return true;
    case 17:
      if (n < 7) return false;
      serialize_array_add(list, serialize_bytes(p, 7));
      return true;
    default: {
      char text[512];
      iap1_text(p, n, text, sizeof text);
      serialize_array_add(list, serialize_string(text));
      return true;
    }
  }
}

int deliver_track_list(iap1_context* c, const char* key, const char* error) {
  serialize_value* list = serialize_array();
  serialize_array_add(list, serialize_string(key));
  // An error replaces the collected values: the reply is then just the key and the error text.
  if (error) {
    iap1_set_error(error);
    serialize_array_add(list, serialize_string(iap1_last_error()));
  } else {
    for (uint32_t i = 0; c->work.tree && i < serialize_array_count(c->work.tree); i++)
      serialize_array_add(list, serialize_dup(serialize_array_get(c->work.tree, i)));
  }
  serialize_free(c->work.tree);
  c->work.tree = nullptr;
  return iap1_done_tree(c, list, error ? IAP1_FAIL : IAP1_OK);
}

int track_list(iap1_context* c, const char* key, uint16_t command) {
  iap1_work& w = c->work;
  bool playback = command == 0x0042;
  if (c->step == 0) {
    serialize_free(w.tree);
    w.tree = serialize_array();
    // The last field read is at 108 and 4 bytes wide, hence 112.
    if (c->request_length < 112) return deliver_track_list(c, key, "invalid request");
    uint32_t first = request_u32(c, 92);
    uint32_t count = request_u32(c, 96);
    w.variant = request_u32(c, 108) != 0;  // UIDs only
    // One answer per track for UIDs only, otherwise eight: a count of 3 means 24 answers. The
    // product is 64 bits wide because 536870912 tracks times 8 would wrap to 0 and look like an
    // empty list.
    uint64_t expected = w.variant ? count : 8ull * count;
    if (expected > 0x7FFFFFFF) return deliver_track_list(c, key, "invalid request");
    w.answers_expected = static_cast<uint32_t>(expected);
    w.answers_got = 0;
    w.expected_type = 0;
    if (w.answers_expected == 0) return deliver_track_list(c, key, nullptr);
    uint8_t p[12] = {};
    iap1_put32(p, first);
    iap1_put32(p + 4, count);
    // This byte must agree with answers_expected: 0xFF goes with eight answers per track, 0x80
    // with one. Command 0x0042 is sent with 3 more bytes, left at zero.
    p[8] = w.variant ? 0x80 : 0xFF;
    iap1_send(c, IAP1_LINGO_EXTENDED, command, p, playback ? 12 : 9);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, static_cast<uint16_t>(command + 1), &n);
  if (!p || n < 5) {
    iap1_check_ext_ack(c, 0x0043);
    return deliver_track_list(c, key, "invalid response");
  }
  uint8_t type = p[4];
  if (!w.variant) {
    // Each track's answers come as types 0 to 7; a missing one gets a
    // placeholder so the list keeps its shape.
    while (type != w.expected_type && w.answers_got < w.answers_expected) {
      if (playback) printf("%s, didn't get suppose_type=%d\n", "iPodGetPBTrackInfo", w.expected_type);
      add_placeholder(w.tree, w.expected_type);
      w.answers_got++;
      w.expected_type = static_cast<uint8_t>((w.expected_type + 1) % 8);
    }
    // The placeholders have used up all entries, so the value that just arrived has no place and
    // is dropped.
    if (w.answers_got >= w.answers_expected) return deliver_track_list(c, key, nullptr);
    w.expected_type = static_cast<uint8_t>((type + 1) % 8);
  }
  // A short value still takes its entry, keeping the count and the positions of later values
  // right.
  if (!add_value(w.tree, type, p + 5, n - 5)) add_placeholder(w.tree, type);
  if (++w.answers_got >= w.answers_expected) return deliver_track_list(c, key, nullptr);
  return IAP1_OK;
}

int ex_db_track_info(iap1_context* c) { return track_list(c, "get_db_track_info", 0x0040); }
int ex_pb_track_info(iap1_context* c) { return track_list(c, "get_pb_track_info", 0x0042); }

// ---- UID lists

int ex_prepare_uid_list(iap1_context* c) {
  const char* key = "prepare_uid_list";
  switch (c->step) {
    // Two exchanges: the device first tells how much data it accepts, and only then is the segment
    // sent.
    case 0:
      iap1_send(c, IAP1_LINGO_GENERAL, 0x11);
      c->step = 1;
      return IAP1_OK;
    case 1: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x12, &n);
      // An unreadable answer counts as a limit of 0, so any request with data ends as too large.
      uint32_t max = p && n >= 2 ? iap1_be16(p) : 0;
      uint32_t want = iap1_param_u32(c, "data_len");
      if (want > max) return iap1_done(c, key, 0, "Data segment too large");
      uint32_t avail = 0;
      const uint8_t* data = iap1_request_value(c, "data", &avail);
      // The length claimed by the request is checked against the bytes really there before the
      // copy below. Being at most the 16-bit limit as well, it keeps the buffer within 65539
      // bytes.
      if (!data || want > avail) return iap1_done(c, key, 0, "Invalid data length");
      uint8_t* out = new uint8_t[4 + want];
      iap1_put16(out, static_cast<uint16_t>(iap1_param_u32(c, "cur")));
      iap1_put16(out + 2, static_cast<uint16_t>(iap1_param_u32(c, "max")));
      memcpy(out + 4, data, want);
      iap1_send(c, IAP1_LINGO_EXTENDED, 0x004A, out, 4 + want);
      delete[] out;
      c->step = 2;
      return IAP1_OK;
    }
    default:
      return iap1_done(c, key, 1);
  }
}

int ex_play_uid_list(iap1_context* c) {
  const char* key = "play_uid_list";
  if (c->step == 0) {
    if (c->request_length < 8) return iap1_done(c, key, -1, "play uid list failed");
    uint8_t p[9] = {0};
    // The 8 bytes are passed on exactly as the client gave them, behind a leading 0; no byte order
    // is changed.
    memcpy(p + 1, c->request, 8);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x004B, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x004B);
  // Not an end yet: the step is kept and nothing is reported, so the next acknowledgement is read
  // here again.
  if (r == IAP1_PENDING) return IAP1_OK;
  return r == IAP1_OK ? iap1_done(c, key, 1) : iap1_done(c, key, -1, "play uid list failed");
}

// ---- Genius playlists

void type_index(const iap1_context* c, uint8_t p[5]) {
  // The payload shared by the create, availability and information requests: one byte of type,
  // then the index, most significant byte first. A larger type is cut to its low 8 bits.
  p[0] = static_cast<uint8_t>(iap1_param_u32(c, "type"));
  iap1_put32(p + 1, iap1_param_u32(c, "index"));
}

int ex_create_genius(iap1_context* c) {
  uint8_t p[5];
  type_index(c, p);
  return iap1_run_acked(c, {"create_genius_playlist", IAP1_LINGO_EXTENDED, 0x0044, 0, nullptr, false}, p, 5);
}

int ex_refresh_genius(iap1_context* c) {
  uint8_t p[4];
  iap1_put32(p, iap1_param_u32(c, "index"));
  return iap1_run_acked(c, {"refresh_genius_playlist", IAP1_LINGO_EXTENDED, 0x0045, 0, nullptr, false}, p, 4);
}

int ex_genius_available(iap1_context* c) {
  const char* key = "is_genius_availablefortrack";
  if (c->step == 0) {
    uint8_t p[5];
    type_index(c, p);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x0047, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_check_ext_ack(c, 0x0047);
  // The reply's main value is 1 in any case, and the outcome is in "result". A general failure is
  // reported there as -5 instead of -1; other codes pass unchanged.
  if (r == IAP1_FAIL) r = IAP1_UNEXPECTED;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(1));
  serialize_hash_add(h, "result", serialize_int(r));
  return iap1_done_tree(c, h);
}

int ex_playlist_info(iap1_context* c) {
  const char* key = "playlist_info";
  if (c->step == 0) {
    uint8_t p[5];
    type_index(c, p);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x0048, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x0049, &n);
  // Both bytes are needed. A missing or short answer still gets a full reply, with status -1 and
  // zeros, so clients have to look at "status" and not at the value of the key.
  bool ok = p && n >= 2;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(1));
  serialize_hash_add(h, "status", serialize_int(ok ? IAP1_OK : IAP1_FAIL));
  serialize_hash_add(h, "type", serialize_int(ok ? p[0] : 0));
  serialize_hash_add(h, "data", serialize_int(ok ? p[1] : 0));
  return iap1_done_tree(c, h);
}

}  // namespace

// Maps request types to the executors above; a new one becomes reachable through a case here. The
// executor is called again for each answer, with the context's step telling it where it stands.
iap1_executor iap1_database_executor(uint32_t type) {
  switch (type) {
    case 51: return ex_current_track;
    case 77: return ex_indexed_track;
    case 56: return ex_set_category;
    case 57: return ex_set_hierarchy;
    case 58: return ex_select;
    case 59: return ex_category_items;
    case 78: return ex_itunes_info;
    case 79: return ex_db_track_info;
    case 80: return ex_pb_track_info;
    case 81: return ex_prepare_uid_list;
    case 82: return ex_play_uid_list;
    case 98: return ex_create_genius;
    case 99: return ex_refresh_genius;
    case 100: return ex_genius_available;
    case 101: return ex_playlist_info;
    default: return nullptr;
  }
}
