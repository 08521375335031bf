// Media-library selection model: the path of category and item levels kept in
// the handle, and the requests each step needs on iAP1 and iAP2 devices.
#define LOG_TAG "appledevd"
#include <log/log.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

using Level = jxq_ipod_client::MlLevel;

// PlayMediaLibraryItems carries at most this many ids.
constexpr int kMaxPlayItems = 8000;
// Most names or tracks the daemon puts in one answer to a list request: the
// `_sync` forms ask for a longer list in windows of this size.
constexpr int kListWindow = 8192;
// The order here is the order in which the top level is offered. Count and list are both taken
// from this array by sizeof, so a new entry shows up in both without a further change.
constexpr int kTopCategories[] = {
    JXQIPOD_CATEGORY_PLAYLIST,  JXQIPOD_CATEGORY_ARTIST,          JXQIPOD_CATEGORY_ALBUM,
    JXQIPOD_CATEGORY_GENRE,     JXQIPOD_CATEGORY_TRACK,           JXQIPOD_CATEGORY_COMPOSER,
    JXQIPOD_CATEGORY_AUDIOBOOK, JXQIPOD_CATEGORY_PODCAST,         JXQIPOD_CATEGORY_NESTED_PLAYLIST,
    JXQIPOD_CATEGORY_GENIUS_MIXES, JXQIPOD_CATEGORY_ITUNES_U};

// A view that owns nothing: `cats` points at a static table and `n` is its length. A null `cats`
// with n 0 means that nothing is offered.
struct Row {
  const int* cats;
  int n;
};

// Sub-categories offered below an item of category `below`.
Row offered(int below) {
  // These tables are static because the returned Row keeps a pointer to them after the call has
  // ended.
  static const int playlist[] = {2, 3, 4, 5, 6, 7};
  static const int genre[] = {2, 3, 5, 6, 7};
  static const int artist[] = {3, 5};
  static const int nested[] = {5, 9};
  static const int track[] = {5};
  switch (below) {
    // The lengths are written by hand and must follow the arrays above: a number too large would
    // make jxq_ipod_media_lib_get_categories read past the table.
    case JXQIPOD_CATEGORY_PLAYLIST: return {playlist, 6};
    case JXQIPOD_CATEGORY_GENRE: return {genre, 5};
    case JXQIPOD_CATEGORY_ARTIST:
    case JXQIPOD_CATEGORY_COMPOSER: return {artist, 2};
    case JXQIPOD_CATEGORY_NESTED_PLAYLIST: return {nested, 2};
    case JXQIPOD_CATEGORY_ALBUM:
    case JXQIPOD_CATEGORY_PODCAST:
    case JXQIPOD_CATEGORY_ITUNES_U: return {track, 1};
    // Categories without a row, such as TRACK, end here. The callers then report a count of 0 and
    // an empty list, not a failure.
    default: return {nullptr, 0};
  }
}

// PLAYCOLLECTION type of a category, -1 when it has none.
int collection_type(int category) {
  // Genius mixes share type 0 with playlists. A category that gives -1, such as TRACK or
  // AUDIOBOOK, cannot be played as a collection, so jxq_ipod_media_lib_play_current_selection
  // plays it through its list of track identifiers instead.
  switch (category) {
    case JXQIPOD_CATEGORY_PLAYLIST: return 0;
    case JXQIPOD_CATEGORY_ARTIST: return 1;
    case JXQIPOD_CATEGORY_ALBUM: return 2;
    case JXQIPOD_CATEGORY_GENRE: return 4;
    case JXQIPOD_CATEGORY_COMPOSER: return 5;
    case JXQIPOD_CATEGORY_GENIUS_MIXES: return 0;
    default: return -1;
  }
}

// Lists and copies handed out: none without memory (logged); the caller
// drops what it cannot keep.
char** new_texts(size_t n) {
  // The extra zeroed element is the NULL that ends the list. It also makes a list of 0 texts a
  // real, empty list that differs from the null of a failed allocation.
  auto** a = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (!a) JXQ_LOGE("No memory for a list of %zu texts; dropped\n", n);
  return a;
}

// A null text becomes an empty one, so a null result can only mean that memory ran out. The caller
// owns the copy and releases it with free.
char* copy(const char* s) {
  char* d = strdup(s ? s : "");
  if (!d) JXQ_LOGE("No memory for a text; dropped\n");
  return d;
}

// A list of n copies made by `text(i)`: none when one cannot be made.
template <typename Text>
char** copy_texts(size_t n, Text text) {
  char** a = new_texts(n);
  if (!a) return nullptr;
  for (size_t i = 0; i < n; i++) {
    a[i] = copy(text(i));
    // A null element would read as the end of the list, so a failed copy gives up the whole list.
    // Only the i copies already made are freed.
    if (!a[i]) {
      for (size_t k = 0; k < i; k++) free(a[k]);
      free(a);
      return nullptr;
    }
  }
  return a;
}

// Run at the start of the steps that differ by protocol, because the current session may have
// changed since the last one. Any answer other than 2 is handled as iAP1.
void refresh_protocol(jxq_ipod_client* c) {
  c->ml_iap2 = jxq_ipod_device_protocol(c, c->current_session.load()) == 2;
}

// Levels in use are 1 to ml_depth. At depth 0 this gives ml[0], which is no part of the path, so
// callers look at the depth first.
Level& top(jxq_ipod_client* c) { return c->ml[c->ml_depth]; }

// The name is a raw pointer owned by the level, so it has to be freed before the level is
// overwritten. Assigning one Level to another copies only the pointer.
void clear_level(Level& l) {
  free(l.name);
  l = Level{};
}

// Adds a level on top of the path: kind 0 is a category with its number in `value`, kind 1 an item
// with its index in the list. Returns false, with the error text set and the path unchanged, when
// the path is full.
bool push(jxq_ipod_client* c, int kind, int value, const char* name, int window_start) {
  if (c->ml_depth >= JXQIPOD_MEDIA_LIB_MAX_DEPTH) {
    jxq_set_error(c, "Selection depth limit reached");
    return false;
  }
  Level& l = c->ml[++c->ml_depth];
  free(l.name);
  l.kind = kind;
  l.value = value;
  // When the copy fails the name stays null and the level is still added; path_payload then sends
  // an empty text in its place.
  l.name = copy(name);
  // -1 means not counted yet. It makes jxq_ipod_media_lib_get_items and
  // jxq_ipod_media_lib_select_item refuse any index until jxq_ipod_media_lib_get_items_count has
  // run for this level.
  l.count = -1;
  l.window_start = window_start;
  return true;
}

// [depth, extra..., names of levels 1..depth]
serialize_value* path_payload(jxq_ipod_client* c, std::initializer_list<int> extra) {
  // With depth 2, names "A" and "B" and extra {0, 50} the array is [2, 0, 50, "A", "B"]. The
  // extras stand before the names, so their places do not move with the depth.
  serialize_value* a = serialize_array();
  serialize_array_add(a, serialize_int(c->ml_depth));
  for (int v : extra) serialize_array_add(a, serialize_int(v));
  // A missing name is sent as an empty text, since the number of names has to match the depth
  // given in the first element.
  for (int k = 1; k <= c->ml_depth; k++) serialize_array_add(a, serialize_string(c->ml[k].name ? c->ml[k].name : ""));
  return a;
}

// Takes over the tree and frees it on both paths, so the integer is read out first. An answer
// without an integer under `key` gives -1, and its error text, if there is one, is kept in the
// handle.
int hash_int(jxq_ipod_client* c, serialize_value* tree, const char* key) {
  int r = -1;
  serialize_value* v = serialize_hash_get(tree, key);
  if (serialize_type(v) == SERIALIZE_TYPE_INT)
    r = serialize_get_int(v);
  else
    jxq_take_error(c, tree);
  serialize_free(tree);
  return r;
}

// Raises the reply time-out to count / 25 + 1 s for a long list; the old value.
int raise_timeout(jxq_ipod_client* c, int count) {
  // The division drops the remainder: 100 items need 5 s, 8000 need 321 s. The time-out is never
  // lowered here, and the caller has to write the returned value back once its requests are done.
  int old = c->timeout.load();
  int need = count / 25 + 1;
  if (old < need) c->timeout = need;
  return old;
}

// Fetches items start.. of the current category: iAP2 window or iAP1 records.
// The answer of the request (below 1: nothing fetched).
int fetch(jxq_ipod_client* c, int start, int count) {
  // On iAP2 the returned copies are thrown away at once: the call is made for the records cache it
  // fills, from which jxq_ipod_media_lib_select_item then takes the name. An empty list still
  // counts as fetched and gives 1. On iAP1 the result of the records request is passed on, and it
  // may be negative.
  if (c->ml_iap2) {
    char** a = jxq_ipod_get_items_current_category_sync(c, start, count);
    if (!a) return 0;
    for (char** p = a; *p; p++) free(*p);
    free(a);
    return 1;
  }
  return jxq_ipod_get_records_sync(c, start, count);
}

// Base 0 lets the text choose its own base: "0x10" gives 16, "10" gives 10 and "010" gives 8. Null
// or a text without digits gives 0.
uint64_t parse_u64(const char* s) { return s ? strtoull(s, nullptr, 0) : 0; }

// How many names the records cache holds from `start` on: what the last
// reply brought, never more.
int records_from(jxq_ipod_client* c, int start) {
  // The lock is held for the whole look-up because jxq_store_window frees and replaces the cache
  // under the same lock.
  jxq_state_lock lk(c);
  const serialize_value* r = c->records;
  // Four elements come before the names: the second is a flag that must not be 0, the third the
  // index of the first name, the fourth the number of names.
  if (serialize_type(r) != SERIALIZE_TYPE_ARRAY || serialize_array_count(r) < 4 ||
      serialize_get_int(serialize_array_get(r, 1)) == 0)
    return 0;
  int64_t offset = serialize_get_int(serialize_array_get(r, 2));
  int64_t count = serialize_get_int(serialize_array_get(r, 3));
  int64_t present = static_cast<int64_t>(serialize_array_count(r)) - 4;
  // With offset 100, 50 names and start 120 this is 50 - 20 = 30. The smaller of the stated and
  // the present number is used, and 64 bits keep the subtraction from overflowing.
  int64_t n = std::min(count, present) - (static_cast<int64_t>(start) - offset);
  // A start before the window or past its end gives 0. Without this check a start before the
  // window would give a number that is too large.
  if (start < offset || n < 0) return 0;
  return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

// Copies of the names start.. of the records cache: at most `count`, and
// only those the reply brought (a shorter list is not padded).
char** copy_records(jxq_ipod_client* c, int start, int count) {
  // The records are addressed by their index in the whole list, not in the window. When the cache
  // holds nothing from `start` on, the result is an empty list and not null.
  int n = std::min(count, records_from(c, start));
  return copy_texts(static_cast<size_t>(n), [&](size_t i) { return jxq_ipod_record(c, start + static_cast<int>(i)); });
}

// A path list (GET_ITEMS_CURRENT_CATEGORY or GET_ITEMS_IDENTIFIER_CURRENT_FILTER)
// of `count` entries from `start`, `per_entry` elements each, asked for in
// windows the daemon answers whole and joined into one reply [entries,
// elements...]. Whole or none: a window that fails drops what came before
// (its error text kept); a window shorter than asked ends the list.
serialize_value* fetch_list(jxq_ipod_client* c, int start, int count, int per_entry,
                            int (*send)(jxq_ipod_client*, int start, int count, int mask),
                            int mask) {
  // A list that fits one window is passed on as the daemon sent it, including a null tree or an
  // error answer; the store functions that receive it do the checking.
  if (count <= kListWindow) return jxq_wait_tree(c, send(c, start, count, mask));
  // Keeps start + got below from overflowing an int.
  if (static_cast<int64_t>(start) + count > INT32_MAX) return nullptr;
  serialize_value* all = serialize_array();
  // Holds the place of the entry count, which is known only after the last window and is set at
  // the end.
  serialize_array_add(all, serialize_int(0));
  int got = 0;
  while (got < count) {
    // For a count of 20000 the windows are 8192, 8192 and 3616 entries.
    int want = std::min(count - got, kListWindow);
    serialize_value* t = jxq_wait_tree(c, send(c, start + got, want, mask));
    if (serialize_type(t) != SERIALIZE_TYPE_ARRAY || serialize_array_count(t) == 0) {
      // The error text is taken before the tree is freed. The windows joined so far go too, so the
      // caller never gets a list with its end missing because of a failure.
      jxq_take_error(c, t);
      serialize_free(t);
      serialize_free(all);
      return nullptr;
    }
    uint32_t n = serialize_array_count(t);
    // Starts at 1 because each window brings its own leading element, which must not end up among
    // the entries. The elements are duplicated since the window is freed right after.
    for (uint32_t i = 1; i < n; i++)
      serialize_array_add(all, serialize_dup(serialize_array_get(t, i)));
    serialize_free(t);
    // `got` counts entries, not elements, because the next start is an entry index. With six
    // elements per entry, a reply of 49 elements holds 48 / 6 = 8 entries.
    int entries = static_cast<int>((n - 1) / static_cast<uint32_t>(per_entry));
    got += entries;
    // This also ends the loop when a window brings no entries at all, where `got` would otherwise
    // stand still.
    if (entries < want) break;
  }
  serialize_array_set(all, 0, serialize_int(got));
  return all;
}

// Gives the items request the signature that fetch_list expects. The mask has no meaning for this
// request and is ignored.
int send_items(jxq_ipod_client* c, int start, int count, int) {
  return jxq_ipod_get_items_current_category(c, start, count);
}

// Of a list of `total`, the `size` entries sent for the chosen one at `at`:
// the first of them, centred on the choice as far as the list allows.
int window_around(int at, int total, int size) {
  // This return is also what keeps the clamp below valid, as its upper bound would be negative for
  // a list shorter than the window.
  if (total <= size) return 0;
  // For total 10000 and size 8000, a choice at 5000 starts at 1000. A choice at 100 is held at 0
  // and one at 9500 at 2000, so the window stays full at both ends of the list.
  return std::clamp(at - size / 2, 0, total - size);
}

// The texts of an iAP2 tracks-info list, bounded by its NULL end.
const char* list_text(void* list, int index) {
  auto** a = static_cast<char**>(list);
  if (!a || index < 0) return nullptr;
  // The list carries no length, so every element up to the wanted one is tested. Indexing directly
  // could read beyond the NULL end.
  for (int i = 0; i <= index; i++)
    if (!a[i]) return nullptr;
  return a[index];
}

// iAP2 field of a tracks-info list: mask 0 holds six texts per track.
const char* iap2_field(jxq_ipod_client* c, void* list, int index, int field) {
  // Depends on the mask saved by the last jxq_ipod_media_lib_get_tracks_info call, so a list has
  // to be read before a list with another mask is asked for.
  if (index < 0) return nullptr;
  if (c->ml_mask != 0) return field == 0 ? list_text(list, index) : nullptr;
  // Field 3 of track 2 is text 2 * 6 + 3 = 15. The getters below use field 0 for the identifier, 1
  // name, 2 duration, 3 artist, 4 album and 5 genre.
  return list_text(list, index * 6 + field);
}

// Shared body of the four text getters. Returns 1 with a copy in *out that the caller frees, or 0
// for a missing argument, a track that is not in the list, or no memory. `list` is a NULL-ended
// array of texts on iAP2 and a serialize_value on iAP1.
int text_out(jxq_ipod_client* c, void* list, int index, int iap2_field_no,
             int (*iap1)(const serialize_value*, int, const char**), char** out) {
  if (!out || !list) return 0;
  refresh_protocol(c);
  if (c->ml_iap2) {
    // Tests whether the track exists, apart from whether it has this field. A track without the
    // field passes and gets an empty text; a track past the end gives 0 and leaves *out as it was.
    if (index < 0 || (c->ml_mask == 0 ? !list_text(list, index * 6) : !list_text(list, index)))
      return 0;
    *out = copy(iap2_field(c, list, index, iap2_field_no));
    return *out ? 1 : 0;
  }
  const char* t = nullptr;
  if (!iap1(static_cast<const serialize_value*>(list), index, &t)) return 0;
  *out = copy(t);
  return *out ? 1 : 0;
}

// Turns the code of a failed replay step into the result of the undo: zero or below stops the
// replay, a positive code is logged and lets it go on. `fmt` must hold exactly one %d.
int replay_failure(const char* fmt, int r) {
  ALOGE(fmt, r);
  return r > 0 ? 1 : 0;
}

}  // namespace

// Takes over the tree in every case. On failure the old cache stays as it was and the error text,
// if any, is kept.
bool jxq_store_window(jxq_ipod_client* c, serialize_value* tree, int start) {
  if (serialize_type(tree) != SERIALIZE_TYPE_ARRAY || serialize_array_count(tree) == 0) {
    jxq_take_error(c, tree);
    serialize_free(tree);
    return false;
  }
  // The records cache answers the names by absolute index.
  uint32_t n = serialize_array_count(tree);
  // Builds the layout that records_from reads. A reply with three names for start 100 becomes [1,
  // 1, 100, 3, name, name, name].
  serialize_value* r = serialize_array();
  serialize_array_add(r, serialize_int(1));
  serialize_array_add(r, serialize_int(1));
  serialize_array_add(r, serialize_int(start));
  serialize_array_add(r, serialize_int(static_cast<int>(n - 1)));
  for (uint32_t i = 1; i < n; i++) {
    const serialize_value* v = serialize_array_get(tree, i);
    // An element that is not a text is replaced by an empty one rather than left out, because
    // leaving it out would shift the index of all names after it.
    serialize_array_add(r, serialize_type(v) == SERIALIZE_TYPE_STRING ? serialize_dup(v)
                                                                      : serialize_string(""));
  }
  serialize_free(tree);
  // The new cache is built before the lock is taken, so the lock covers just the exchange. The old
  // one is freed inside it, as records_from may be reading it on another thread.
  jxq_state_lock lk(c);
  serialize_free(c->records);
  c->records = r;
  return true;
}

// The returned array belongs to the caller, but its texts do not: they point into the tree kept in
// ml_identifiers. Free the array alone, and do not use the texts after the next call of this
// function or after jxq_free_media_lib.
char** jxq_store_identifiers(jxq_ipod_client* c, serialize_value* tree) {
  if (serialize_type(tree) != SERIALIZE_TYPE_ARRAY || serialize_array_count(tree) == 0) {
    jxq_take_error(c, tree);
    serialize_free(tree);
    return nullptr;
  }
  serialize_free(c->ml_identifiers);
  c->ml_identifiers = tree;
  uint32_t n = serialize_array_count(tree);
  char** a = new_texts(n - 1);
  if (!a) return nullptr;
  size_t k = 0;
  // Element 0 is not an entry. Elements that are not texts are passed over with `k` standing
  // still, since a gap would be a NULL and end the list early.
  for (uint32_t i = 1; i < n; i++) {
    const serialize_value* v = serialize_array_get(tree, i);
    if (serialize_type(v) == SERIALIZE_TYPE_STRING)
      a[k++] = const_cast<char*>(serialize_get_string(v));
  }
  return a;
}

// Clears all slots and not just those up to ml_depth. Pointers are reset as well, so a second call
// finds nothing to free. Identifier texts handed out earlier become invalid here.
void jxq_free_media_lib(jxq_ipod_client* c) {
  for (Level& l : c->ml) clear_level(l);
  c->ml_depth = 0;
  serialize_free(c->ml_identifiers);
  c->ml_identifiers = nullptr;
}

extern "C" {

// The reply is found again by the returned transfer id, which is 0 when nothing was sent. The path
// goes out in full with the request.
int jxq_ipod_count_items_current_category(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 110, path_payload(c, {}), "jxq_ipod_count_items_current_category");
}
int jxq_ipod_count_items_current_category_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  // The count comes in a hash under this key, not as a bare integer, which is why the common
  // decoding is not used here.
  return hash_int(c, jxq_wait_tree(c, jxq_ipod_count_items_current_category(c)),
                  "count_items_category");
}

int jxq_ipod_get_items_current_category(jxq_ipod_client* c, int start, int count) {
  JXQ_CALL(c, 0);
  // The payload is [depth, start, count, names...].
  return jxq_request(c, 109, path_payload(c, {start, count}),
                     "jxq_ipod_get_items_current_category");
}
char** jxq_ipod_get_items_current_category_sync(jxq_ipod_client* c, int start, int count) {
  JXQ_CALL(c, nullptr);
  JXQ_SYNC(c);
  if (start < 0 || count < 0) return nullptr;
  // Storing comes first because the names are read back from the cache. The cache also stays
  // behind for jxq_ipod_media_lib_select_item, which looks up the chosen name in it.
  if (!jxq_store_window(c, fetch_list(c, start, count, 1, send_items, 0), start)) return nullptr;
  return copy_records(c, start, count);
}

int jxq_ipod_count_item_identifiers_current_filter(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 112, path_payload(c, {}),
                     "jxq_ipod_count_item_identifiers_current_filter");
}
int jxq_ipod_count_item_identifiers_current_filter_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return hash_int(c, jxq_wait_tree(c, jxq_ipod_count_item_identifiers_current_filter(c)),
                  "count_item_identifiers");
}

int jxq_ipod_get_items_identifier_current_filter(jxq_ipod_client* c, int start, int count,
                                                 int mask) {
  JXQ_CALL(c, 0);
  // The mask follows start and count, so the payload is [depth, start, count, mask, names...].
  return jxq_request(c, 111, path_payload(c, {start, count, mask}),
                     "jxq_ipod_get_items_identifier_current_filter");
}
char** jxq_ipod_get_item_identifiers_current_filter_sync(jxq_ipod_client* c, int start,
                                                         int count, int mask) {
  JXQ_CALL(c, nullptr);
  JXQ_SYNC(c);
  // mask 0: six texts per track, else the identifier alone.
  return jxq_store_identifiers(c, fetch_list(c, start, count, mask == 0 ? 6 : 1,
                                             jxq_ipod_get_items_identifier_current_filter, mask));
}

// Returns to the top level. On iAP2 nothing is sent: the path lives in this handle, and just the
// hierarchy is remembered. On iAP1 the device is set to the top category and then to the
// hierarchy.
int jxq_ipod_media_lib_reset_selection(jxq_ipod_client* c, int hierarchy) {
  JXQ_CALL(c, -1);
  for (Level& l : c->ml) clear_level(l);
  refresh_protocol(c);
  int r = 1;
  if (c->ml_iap2) {
    c->ml_hierarchy = hierarchy;
  } else {
    int a = jxq_ipod_set_category_sync(c, JXQIPOD_CATEGORY_TOP);
    // The hierarchy is sent only after the top category was accepted with a positive answer;
    // otherwise the result is 0.
    int b = a > 0 ? jxq_ipod_set_hierarchy_sync(c, hierarchy) : -1;
    r = a > 0 && b > 0 ? 1 : 0;
  }
  // The path is empty from here on even when the result is 0.
  c->ml_depth = 0;
  return r;
}

int jxq_ipod_media_lib_get_current_selection_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  // Categories and items both count as levels: one category with one chosen item gives 2.
  return c->ml_depth;
}

char** jxq_ipod_media_lib_get_current_selection(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  // Level k + 1, because ml[0] is not part of the path. The caller frees each text and the array.
  return copy_texts(static_cast<size_t>(c->ml_depth), [&](size_t k) { return c->ml[k + 1].name; });
}

int jxq_ipod_media_lib_get_current_selection_start_index(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  // Categories and items alternate, starting with a category, so an odd depth means a category is
  // on top and an even one an item. Only an item has an index to report.
  if (c->ml_depth % 2 == 1 || c->ml_depth == 0) return 0;
  return top(c).value;
}

int jxq_ipod_media_lib_get_categories_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  if (c->ml_depth % 2 == 1) {
    jxq_set_error(c, "Can't count the categories without selecting an item first");
    return -1;
  }
  if (c->ml_depth == 0) return static_cast<int>(sizeof kTopCategories / sizeof kTopCategories[0]);
  if (top(c).kind != 1) return -1;
  // The category one level below the chosen item decides what is offered: an item picked from
  // ARTIST gives 2.
  return offered(c->ml[c->ml_depth - 1].value).n;
}

char** jxq_ipod_media_lib_get_categories(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  if (c->ml_depth % 2 == 1) {
    jxq_set_error(c, "Can't get the categories without selecting an item first");
    return nullptr;
  }
  Row row{kTopCategories, static_cast<int>(sizeof kTopCategories / sizeof kTopCategories[0])};
  if (c->ml_depth > 0) {
    if (top(c).kind != 1) return nullptr;
    row = offered(c->ml[c->ml_depth - 1].value);
  }
  // An item with no sub-categories gives an empty list, while null stands for a wrong state or no
  // memory.
  return copy_texts(static_cast<size_t>(row.n), [&](size_t i) { return jxq_ipod_category_to_string(row.cats[i]); });
}

int jxq_ipod_media_lib_select_category(jxq_ipod_client* c, int category) {
  JXQ_CALL(c, -1);
  if (c->ml_depth % 2 == 1) {
    jxq_set_error(c, "Can't select a category without selecting an item first");
    return -1;
  }
  refresh_protocol(c);
  bool ok = true;
  // Only iAP1 devices follow each step. At the top the category is set; deeper down the chosen
  // item's index is sent together with the new category. Both calls leave the size of the new list
  // in record_count.
  if (!c->ml_iap2) {
    int r = c->ml_depth == 0 ? jxq_ipod_set_category_sync(c, category)
                             : jxq_ipod_select_db_sync(c, top(c).value, category);
    ok = r >= 0;
  }
  // The level is added even when the device refused the request, which the result 0 then reports.
  // -1 means the path was not extended.
  if (!push(c, 0, category, jxq_ipod_category_to_string(category), 0)) return -1;
  return ok ? 1 : 0;
}

int jxq_ipod_media_lib_get_items_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  if (c->ml_depth == 0 || top(c).kind == 1) {
    jxq_set_error(c, "Can't count items if a category is not selected");
    return -1;
  }
  refresh_protocol(c);
  // On iAP1 the size is already known from the answer to the category request. On iAP2 it has to
  // be asked for.
  int n = c->ml_iap2 ? jxq_ipod_count_items_current_category_sync(c) : c->record_count;
  // Later calls check their indexes against this value, so this function has to run before items
  // are fetched or selected.
  top(c).count = n;
  return n;
}

char** jxq_ipod_media_lib_get_items(jxq_ipod_client* c, int start, int count) {
  JXQ_CALL(c, nullptr);
  if (c->ml_depth == 0 || top(c).kind == 1 || start < 0 || count < 0 ||
      static_cast<int64_t>(start) + count > top(c).count)
    return nullptr;
  refresh_protocol(c);
  // The window is remembered because jxq_ipod_media_lib_select_item stores it in the new level,
  // where undo and playback find it again.
  c->ml_window_start = start;
  c->ml_window_size = count;
  char** a = nullptr;
  if (c->ml_iap2)
    a = jxq_ipod_get_items_current_category_sync(c, start, count);
  else if (jxq_ipod_get_records_sync(c, start, count) != 0)
    a = copy_records(c, start, count);
  // A shorter answer is the window the next level's item comes from.
  if (a) {
    // If 50 items were asked for and 30 came, the window size becomes 30.
    int n = 0;
    while (a[n]) n++;
    c->ml_window_size = n;
  }
  return a;
}

int jxq_ipod_media_lib_select_item(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, -1);
  if (c->ml_depth == 0 || top(c).kind == 1) {
    jxq_set_error(c, "Can't select an item without selecting a category first");
    return -1;
  }
  // The bound is the count of the whole list and is -1 until the items were counted, so every
  // index is refused before that.
  if (index < 0 || index >= top(c).count) {
    jxq_set_error(c, "Index out of bounds");
    return -1;
  }
  int size = c->ml_window_size;
  // The name is read from the records cache, so the window with this index has to be fetched
  // first. In an item level, `count` is the size of that window and not the length of the list, as
  // it is in a category level.
  if (!push(c, 1, index, jxq_ipod_record(c, index), c->ml_window_start)) return -1;
  // iAP1 too: the undo replay fetches the same window again.
  top(c).count = size;
  return 1;
}

// Shortens the path to its first `keep` levels by going back to the top and selecting them again,
// which also brings an iAP1 device to the matching place. With depth 4 and keep 2, one category
// and one item are replayed.
int jxq_ipod_media_lib_undo_selection(jxq_ipod_client* c, int keep) {
  JXQ_CALL(c, -1);
  if (c->ml_depth == 0 || keep >= c->ml_depth || keep < 0) {
    jxq_set_error(c, "Can't undo selected item or category without selecting something first");
    return -1;
  }
  if (keep == 0) return jxq_ipod_media_lib_reset_selection(c, c->ml_hierarchy);
  refresh_protocol(c);
  int old_depth = c->ml_depth;
  Level old[JXQIPOD_MEDIA_LIB_MAX_DEPTH + 1];
  for (int k = 1; k <= old_depth; k++) {
    // The name pointer moves to `old`. It is set to null in the handle, so that clear_level does
    // not free a text the replay may still need.
    old[k] = c->ml[k];
    c->ml[k].name = nullptr;
    clear_level(c->ml[k]);
  }
  // The replay has to start from depth 0: the first select_category call then sets a top category
  // instead of opening a sub-list.
  c->ml_depth = 0;
  int result = 1;
  for (int k = 1; k <= keep && result == 1; k++) {
    const Level& l = old[k];
    if (l.kind == 0) {
      int r = jxq_ipod_media_lib_select_category(c, l.value);
      if (r != 1) result = replay_failure("Can not select category! (%d)\n", r);
      continue;
    }
    // Not just a check: this stores the count that jxq_ipod_media_lib_select_item tests the index
    // against.
    int n = jxq_ipod_media_lib_get_items_count(c);
    if (n < 0) {
      ALOGE("Can not get items count! (%d)\n", n);
      result = 0;
      break;
    }
    // The old window is put back so that the rebuilt level records it again, and fetched so that
    // the cache holds the item's name.
    c->ml_window_start = l.window_start;
    c->ml_window_size = l.count;
    int f = fetch(c, l.window_start, l.count);
    if (f < 1) {
      if (f < 0 && !c->ml_iap2) ALOGE("Can not get record datas on iAP1 (%d)\n", f);
      result = 0;
      break;
    }
    int r = jxq_ipod_media_lib_select_item(c, l.value);
    if (r != 1) result = replay_failure("Can not select item (%d)\n", r);
  }
  // Covers the levels that were dropped as well as the replayed ones, and is also reached after a
  // failed step. The replay made its own copies of the names.
  for (int k = 1; k <= old_depth; k++) free(old[k].name);
  return result;
}

// Plays a list of ids beginning at `start_index`. iAP2 takes the list in one request; iAP1 is
// first given the list and then the id to begin with.
int jxq_ipod_media_lib_play_items(jxq_ipod_client* c, const uint64_t* uids, int count,
                                  int start_index) {
  JXQ_CALL(c, -1);
  // A start index equal to the count is let through; the iAP1 branch below begins with the first
  // id in that case.
  if (count < 0 || (count > 0 && !uids) || start_index > count || start_index < 0) return 0;
  // A longer list than one message carries: the ids around the chosen one.
  int first = window_around(start_index, count, kMaxPlayItems);
  if (count > kMaxPlayItems) count = kMaxPlayItems;
  uids += first;
  start_index -= first;
  refresh_protocol(c);
  if (c->ml_iap2) return jxq_play_items_sync(c, uids, count, start_index);
  // The extra byte keeps the size above 0 for an empty list, so that null means no memory.
  auto* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(count) * 8 + 1));
  if (!bytes) {
    JXQ_LOGE("No memory for a list of %d items to play\n", count);
    return -1;
  }
  int old = raise_timeout(c, count);
  // Each id is written with its highest byte first: 0x0102 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < count; i++)
    for (int k = 0; k < 8; k++) bytes[i * 8 + k] = static_cast<uint8_t>(uids[i] >> (56 - 8 * k));
  // The length is in bytes, 8 for each id. Playback is asked for only when this returns 1 and
  // there is something to play.
  int r = jxq_ipod_prepare_uid_list_sync(c, 0, 0, count * 8, bytes);
  if (r == 1 && count > 0) {
    int at = start_index == count ? 0 : start_index;
    r = jxq_ipod_play_uid_list_sync(c, bytes + at * 8);
  }
  // Freed only after the play request, which points into the same buffer. The raised time-out is
  // put back for later calls.
  free(bytes);
  c->timeout = old;
  return r;
}

// Plays from the current path. With TRACK on top, `index` is the track to start with. With another
// category on top, `index` picks an item whose tracks are played from the first. With an item on
// top, `index` replaces it if it came from a directly playable list and is not used otherwise. The
// path is left extended by the levels selected on the way.
int jxq_ipod_media_lib_play_current_selection(jxq_ipod_client* c, int index) {
  JXQ_CALL(c, -1);
  refresh_protocol(c);
  if (c->ml_depth == 0) return -1;
  int last = 0;
  bool start_set = false;
  int start = 0;
  bool via_track = false;
  if (c->ml_depth % 2 == 1) {
    via_track = top(c).value != JXQIPOD_CATEGORY_TRACK;
    if (!via_track) {
      last = jxq_ipod_media_lib_select_item(c, index);
      if (last != 1) return last;
      // On iAP1 selecting the record with category 5 is the play request, so no identifiers are
      // needed.
      if (!c->ml_iap2) return jxq_ipod_select_db_sync(c, top(c).value, 5) > 0 ? 1 : -1;
    } else {
      last = jxq_ipod_media_lib_select_item(c, index);
      if (last != 1) return last;
    }
  } else {
    int below = c->ml[c->ml_depth - 1].value;
    // The item on top is itself an entry of a list that can be played, so the level is changed to
    // the new index instead of adding one. Its window stays as it was.
    if (below == JXQIPOD_CATEGORY_TRACK || below == JXQIPOD_CATEGORY_AUDIOBOOK ||
        below == JXQIPOD_CATEGORY_GENIUS_MIXES) {
      Level& t = top(c);
      free(t.name);
      t.name = copy(jxq_ipod_record(c, index));
      t.value = index;
      if (!c->ml_iap2) return jxq_ipod_select_db_sync(c, index, 5) > 0 ? 1 : -1;
      // The place inside the window, not in the whole list: index 130 in a window starting at 100
      // gives 30.
      start = index - t.window_start;
      start_set = true;
    } else if (!(c->ml_iap2 && c->ml_depth == 2 && collection_type(c->ml[1].value) >= 0 &&
                 c->ml[1].value != JXQIPOD_CATEGORY_GENIUS_MIXES)) {
      // Reached on iAP1, on deeper paths and for categories without a collection type. An iAP2
      // item at depth 2 that has such a type skips this and is played as a collection below.
      via_track = true;
    }
  }
  if (via_track) {
    // Play the item's whole track list from its first track.
    last = jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_TRACK);
    if (last != 1) return last;
    int n = jxq_ipod_media_lib_get_items_count(c);
    if (n < 0) return n;
    // Makes the whole track list the window, so that the level added next records start 0 and size
    // n, which the filter playback below works from.
    c->ml_window_start = 0;
    c->ml_window_size = n;
    int f = fetch(c, 0, n);
    if (f == 0) return 0;
    if (f < 0) {
      JXQ_LOGE("Can not get record datas. (%d)\n", f);
      return f;
    }
    // From here on `index` means the track in the new list and no longer the item the caller
    // named.
    index = 0;
    last = jxq_ipod_media_lib_select_item(c, index);
    if (last != 1) return last;
    if (!c->ml_iap2) return jxq_ipod_select_db_sync(c, top(c).value, 5) > 0 ? 1 : -1;
  }
  if (c->ml_iap2 && c->ml_depth == 2 && collection_type(c->ml[1].value) >= 0) {
    // The identifier is looked up by the category's name and the item's index in that category.
    const char* id = jxq_ipod_get_collection_identifier_sync(c, c->ml[1].name, c->ml[2].value);
    if (!id) return -1;
    uint64_t cid = parse_u64(id);
    // Filled with zeros so that it is an ended text even if the next call writes nothing; that
    // call's result is not looked at.
    char mlid[128] = {};
    jxq_ipod_get_media_library_unique_id_sync(c, mlid, sizeof mlid);
    last = jxq_play_collection_sync(c, cid, collection_type(c->ml[1].value), 0, mlid);
    return last > 0 ? 1 : -1;
  }
  // Filter playback: the identifiers of the list the top item was chosen
  // from, started at the chosen track's place among the ids sent. A list
  // longer than one message carries sends the ids around the chosen track.
  Level& t = top(c);
  int wstart = t.window_start;
  int wsize = t.count;
  int at = start_set ? start : index - wstart;
  // Only ids of the window are sent, so a track outside it could not be the starting point.
  if (at < 0 || at >= wsize) {
    jxq_set_error(c, "Index out of bounds");
    return -1;
  }
  // For a window of 10000 and a track at 5000, ids 1000 to 8999 of the window are sent and the
  // track is number 4000 among them.
  int first = window_around(at, wsize, kMaxPlayItems);
  int size = std::min(wsize, kMaxPlayItems);
  at -= first;
  // The filter has to name the list the item was chosen from, not the item itself, and
  // path_payload sends ml_depth levels. The depth is put back before any return.
  c->ml_depth--;
  char** ids = jxq_ipod_get_item_identifiers_current_filter_sync(c, wstart + first, size, 1);
  c->ml_depth++;
  if (!ids) return -1;
  size_t n = 0;
  while (ids[n]) n++;
  auto* uids = static_cast<uint64_t*>(calloc(n + 1, sizeof(uint64_t)));
  if (!uids) {
    JXQ_LOGE("No memory for a list of %zu items to play\n", n);
    // Only the array is freed here and below: the texts belong to ml_identifiers.
    free(ids);
    return -1;
  }
  for (size_t i = 0; i < n; i++) uids[i] = parse_u64(ids[i]);
  free(ids);
  ALOGD("TRACK INDEX: %d\n", at);
  // Fewer ids may have come than were asked for. If the starting place lies beyond them, the call
  // returns 0 and the result is -1.
  last = jxq_ipod_media_lib_play_items(c, uids, static_cast<int>(n), at);
  free(uids);
  return last > 0 ? 1 : -1;
}

// The kind of list returned depends on the protocol: a NULL-ended array of texts on iAP2, the
// stored database reply on iAP1. The track getters accept it as an untyped pointer and choose the
// matching reading themselves.
void* jxq_ipod_media_lib_get_tracks_info(jxq_ipod_client* c, int mask, int start, int count) {
  JXQ_CALL(c, nullptr);
  if (c->ml_depth % 2 != 1 || (top(c).value != JXQIPOD_CATEGORY_TRACK &&
                               top(c).value != JXQIPOD_CATEGORY_AUDIOBOOK)) {
    jxq_set_error(c, "Media lib category should be TRACK or AUDIOBOOK to be able to get track info");
    return nullptr;
  }
  if (start < 0 || count < 0) return nullptr;
  // Kept for iap2_field, which cannot tell from the list whether a track has six texts or one.
  c->ml_mask = mask;
  refresh_protocol(c);
  if (c->ml_iap2) {
    // The whole range must exist. A failed count is -1 and is refused by the same test, and the
    // 64-bit sum cannot overflow.
    if (jxq_ipod_count_item_identifiers_current_filter_sync(c) < static_cast<int64_t>(start) + count)
      return nullptr;
    return jxq_ipod_get_item_identifiers_current_filter_sync(c, start, count, mask);
  }
  int old = raise_timeout(c, count);
  jxq_ipod_get_db_track_info_sync(c, start, count, mask);
  c->timeout = old;
  // The result is read from the handle and not from the call above, with the time-out already put
  // back.
  return jxq_ipod_get_result_db_track_info(c);
}

int jxq_ipod_media_lib_get_track_uid(jxq_ipod_client* c, void* list, int index, uint64_t* out) {
  JXQ_CALL(c, -1);
  if (!out || !list) return 0;
  refresh_protocol(c);
  if (c->ml_iap2) {
    const char* id = iap2_field(c, list, index, 0);
    if (!id) return 0;
    *out = parse_u64(id);
    return 1;
  }
  const uint8_t* b = nullptr;
  if (!jxq_ipod_get_result_db_track_info_uid(static_cast<const serialize_value*>(list), index, &b))
    return 0;
  uint64_t v = 0;
  // Joins eight bytes with the highest first, the reverse of the packing in
  // jxq_ipod_media_lib_play_items.
  for (int k = 0; k < 8; k++) v = v << 8 | b[k];
  *out = v;
  return 1;
}

int jxq_ipod_media_lib_get_track_duration(jxq_ipod_client* c, void* list, int index,
                                          int64_t* out) {
  JXQ_CALL(c, -1);
  if (!out || !list) return 0;
  refresh_protocol(c);
  if (c->ml_iap2) {
    // The identifier shows whether the track exists. An existing track without a duration text
    // gives 1 with a duration of 0, as happens with any mask other than 0.
    if (!iap2_field(c, list, index, 0)) return 0;
    const char* d = iap2_field(c, list, index, 2);
    *out = d ? strtoll(d, nullptr, 10) : 0;
    return 1;
  }
  // The iAP1 reader fills an int, which is widened to the 64-bit output only after success.
  int v = 0;
  if (!jxq_ipod_get_result_db_track_info_duration(static_cast<const serialize_value*>(list), index,
                                                   &v))
    return 0;
  *out = v;
  return 1;
}

int jxq_ipod_media_lib_get_track_name(jxq_ipod_client* c, void* list, int index, char** out) {
  JXQ_CALL(c, -1);
  // The number is the place of the name among the six iAP2 texts of a track; the function beside
  // it reads the same text from an iAP1 reply. Both have to be changed together.
  return text_out(c, list, index, 1, jxq_ipod_get_result_db_track_info_name, out);
}
int jxq_ipod_media_lib_get_track_artist(jxq_ipod_client* c, void* list, int index, char** out) {
  JXQ_CALL(c, -1);
  return text_out(c, list, index, 3, jxq_ipod_get_result_db_track_info_artist, out);
}
int jxq_ipod_media_lib_get_track_album(jxq_ipod_client* c, void* list, int index, char** out) {
  JXQ_CALL(c, -1);
  return text_out(c, list, index, 4, jxq_ipod_get_result_db_track_info_album, out);
}
int jxq_ipod_media_lib_get_track_genre(jxq_ipod_client* c, void* list, int index, char** out) {
  JXQ_CALL(c, -1);
  return text_out(c, list, index, 5, jxq_ipod_get_result_db_track_info_genre, out);
}

}  // extern "C"
