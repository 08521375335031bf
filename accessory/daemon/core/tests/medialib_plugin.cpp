// A small media-library plug-in for tests: three tracks in one library
// "ML1"; it records the arguments of its last call. Built with
// APPLEDEVD_TEST_MEDIALIB_SYNC it also counts what a device sync writes.
#include <appledev/ipod_context.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {
// Stands in for the media-library plug-in with fixed answers, so a test can predict what a query
// returns. The query functions for items and tracks pass their arguments through record(), which
// keeps them in g_last and gives the library's size; test_ml_last() then hands them to the test.
// Both have to use the same loaded copy of the library, since g_last lives inside it. The optional
// sync part stores no media: it counts inserts and prints the totals.
struct LastCall {
  std::string uid, filters;
  int offset = -1, limit = -1, flag = -1, ids_only = -1;
} g_last;

// Static text for empty fields, unlike the strdup'd ones beside it, so it must not be passed to
// free().
const char kEmpty[] = "";
const char* const kNames[] = {"Alpha", "Beta", "Gamma"};

// Notes a query and returns the number of tracks in the library: 3 for "ML1", 0 for another uid.
// Filters are joined with "|", so GENRE, Rock, ALBUM is kept as "GENRE|Rock|ALBUM".
int record(const char* uid, char** filters, int n, int offset, int limit, int flag) {
  // Drops the whole previous call, which also puts ids_only back to -1.
  g_last = {};
  g_last.uid = uid ? uid : "";
  for (int i = 0; i < n; i++) g_last.filters += std::string(i ? "|" : "") + filters[i];
  g_last.offset = offset;
  g_last.limit = limit;
  g_last.flag = flag;
  return strcmp(uid, "ML1") == 0 ? 3 : 0;
}
}  // namespace

extern "C" {

// The returned uid and *filters point into g_last and hold only until the next recorded query;
// copy them to keep them longer.
__attribute__((visibility("default"))) const char* test_ml_last(int* offset, int* limit,
                                                                int* flag, int* ids_only,
                                                                const char** filters) {
  *offset = g_last.offset;
  *limit = g_last.limit;
  *flag = g_last.flag;
  *ids_only = g_last.ids_only;
  *filters = g_last.filters.c_str();
  return g_last.uid.c_str();
}

// With wanted 0 it only counts: *count gets the total, regardless of offset and limit, and the
// result is null. Otherwise it returns a page and its size: offset 1 and limit 5 give Beta and
// Gamma with *count 2.
__attribute__((visibility("default"))) char** ipod_media_library_get_items_current_category(
    ipod_media_library_context*, const char* uid, char** filters, int n, int offset, int limit,
    int* count, int wanted) {
  int total = record(uid, filters, n, offset, limit, wanted);
  if (!wanted) {
    *count = total;
    return nullptr;
  }
  // No page to build; *count keeps the value the caller gave it.
  if (limit <= 0) return nullptr;
  // Sized by limit and not by what is found; calloc leaves the unused entries null.
  char** items = static_cast<char**>(calloc(static_cast<size_t>(limit), sizeof(char*)));
  int k = 0;
  // offset indexes kNames directly and so must not be negative; one at or past the total gives an
  // empty page.
  for (int i = offset; i < total && k < limit; i++) items[k++] = strdup(kNames[i]);
  *count = k;
  return items;
}

// Counts or pages like the item query above, but fills track records. ids_only is merely recorded;
// the records are filled in full either way.
__attribute__((visibility("default"))) ipod_media_library_track_info*
ipod_media_library_get_tracks_info_current_filter(ipod_media_library_context*, const char* uid,
                                                  char** filters, int n, int offset, int limit,
                                                  int* count, int wanted, int ids_only) {
  int total = record(uid, filters, n, offset, limit, wanted);
  // Has to follow record(), which resets this field.
  g_last.ids_only = ids_only;
  if (!wanted) {
    *count = total;
    return nullptr;
  }
  if (limit <= 0) return nullptr;
  auto* t = static_cast<ipod_media_library_track_info*>(
      calloc(static_cast<size_t>(limit), sizeof(ipod_media_library_track_info)));
  int k = 0;
  for (int i = offset; i < total && k < limit; i++, k++) {
    // Counts down from the largest 64-bit value, so an id squeezed through a signed or narrower
    // type comes out wrong.
    t[k].id = 18446744073709551615ull - static_cast<unsigned>(i);
    t[k].duration = 1000 * (i + 1);
    t[k].name = strdup(kNames[i]);
    // Only Beta has an empty artist, so one page holds both heap and static text in the same
    // field.
    t[k].artist = i == 1 ? const_cast<char*>(kEmpty) : strdup("Artist");
    t[k].album = strdup("Album");
    t[k].genre = const_cast<char*>(kEmpty);
  }
  *count = k;
  return t;
}

__attribute__((visibility("default"))) char* ipod_media_library_get_collection_id(
    ipod_media_library_context*, const char* category, int index, const char* uid) {
  // Uid, category and index joined by colons, for example "ML1:PLAYLIST:4", so the answer itself
  // shows what was passed.
  std::string id = std::string(uid) + ":" + category + ":" + std::to_string(index);
  return strdup(id.c_str());
}

}  // extern "C"

#ifdef APPLEDEVD_TEST_MEDIALIB_SYNC
// The entry points a device's sync writes through: counted, and the totals
// printed at the end of each transaction.
namespace {
// Zeroed by init and not when a transaction starts, so a second transaction after one init prints
// running totals.
int g_tracks = 0, g_playlists = 0, g_playlist_tracks = 0;
}

extern "C" {

__attribute__((visibility("default"))) void ipod_media_library_init(ipod_media_library_context*,
                                                                    const char*) {
  g_tracks = g_playlists = g_playlist_tracks = 0;
}
__attribute__((visibility("default"))) void ipod_media_library_finish(ipod_media_library_context*) {}
__attribute__((visibility("default"))) int ipod_media_library_insert_media_library_if_not_exists(
    ipod_media_library_context*, const char*, const char*) {
  return 1;
}
__attribute__((visibility("default"))) char* ipod_media_library_get_media_library_last_known_revision(
    ipod_media_library_context*, const char*) {
  // Null means that no earlier revision is known for the library.
  return nullptr;
}
__attribute__((visibility("default"))) int ipod_media_library_update_media_library_last_known_revision(
    ipod_media_library_context*, const char*, const char*) {
  return 1;
}
__attribute__((visibility("default"))) void ipod_media_library_reset_database_for_mlid(
    ipod_media_library_context*, const char*) {}
__attribute__((visibility("default"))) int ipod_media_library_start_transaction(
    ipod_media_library_context*) {
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_end_transaction(
    ipod_media_library_context*) {
  fprintf(stderr, "test medialib: %d tracks, %d playlists, %d playlist entries stored\n", g_tracks,
          g_playlists, g_playlist_tracks);
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_insert_track(
    ipod_media_library_context*, uint64_t, const char*, const char*, int32_t, int32_t, uint64_t,
    const char*, uint64_t, const char*, uint64_t, const char*, uint64_t, const char*, uint64_t,
    const char*, const char*) {
  // Counts calls, not different tracks: the same id inserted twice adds two.
  g_tracks++;
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_insert_playlist(
    ipod_media_library_context*, uint64_t, const char*, int32_t, int32_t, uint64_t, const char*) {
  g_playlists++;
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_insert_track_playlist(
    ipod_media_library_context*, uint64_t, uint64_t) {
  g_playlist_tracks++;
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_delete_media_item(
    ipod_media_library_context*, uint64_t) {
  // Deletes report success and leave the counters alone, so the printed totals are inserts and not
  // what would remain.
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_delete_media_playlist(
    ipod_media_library_context*, uint64_t) {
  return 1;
}
__attribute__((visibility("default"))) int ipod_media_library_delete_media_tracks_playlist(
    ipod_media_library_context*, uint64_t) {
  return 1;
}

}  // extern "C"
#endif  // APPLEDEVD_TEST_MEDIALIB_SYNC
