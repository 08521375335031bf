// Track and playback cache, its requests and decoders, and the artwork.
#define LOG_TAG "appledevd"
#include <hu/pathroot.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

// A floor in seconds, not a fixed wait: a client time-out of 5 is raised to 20 for one artwork
// wait, while one of 60 stays at 60.
constexpr int kArtworkTimeout = 20;

// Tells a missing or non-integer value apart from a real 0. On false, *out is left unwritten, so
// callers must test the result before reading it.
bool int_of(const serialize_value* h, const char* key, int* out) {
  serialize_value* v = serialize_hash_get(h, key);
  if (serialize_type(v) != SERIALIZE_TYPE_INT) return false;
  *out = serialize_get_int(v);
  return true;
}

// The fallback also covers a key of the wrong type: a "length" sent as text gives -1 in the
// decoders, just as a missing one does.
int int_or(const serialize_value* h, const char* key, int fallback) {
  int v;
  return int_of(h, key, &v) ? v : fallback;
}

// Replaces an owned string in the cache. A missing or non-string key keeps the earlier text,
// unlike the integers, which fall back to a default. The slot must hold null or heap memory, and
// the caller must hold the state lock because the old string is freed here.
void take_text(char** slot, const serialize_value* h, const char* key) {
  serialize_value* v = serialize_hash_get(h, key);
  if (serialize_type(v) != SERIALIZE_TYPE_STRING) return;
  free(*slot);
  *slot = strdup(serialize_get_string(v));
}

// The common error handling of the hash decoders: -1 when the caller is done.
bool hash_ok(jxq_ipod_client* c, const serialize_value* tree) {
  // False covers both a reply that is no hash and a hash that carries an error; only the second is
  // passed to jxq_take_error. The decoders then leave their cached values untouched.
  if (serialize_type(tree) != SERIALIZE_TYPE_HASH) return false;
  return !jxq_take_error(c, tree);
}

// Releases the mapping, and also clears the artwork pointer when it refers to that mapping, so
// that no reader is handed an unmapped address.
void unmap_artwork(jxq_ipod_client* c) {
  if (!c->artwork_map) return;
  // This must come before artwork_map is reset. Otherwise the pointer would no longer equal
  // artwork_map, and free_artwork_copy would pass mapped memory to free().
  if (c->artwork == c->artwork_map) c->artwork = nullptr;
  munmap(c->artwork_map, c->artwork_map_size);
  c->artwork_map = nullptr;
  c->artwork_map_size = 0;
}

// The artwork pointer has two kinds of owner: equal to artwork_map it belongs to the mapping,
// otherwise it is a malloc copy. Only the copy is freed here; a mapped image stays in place.
void free_artwork_copy(jxq_ipod_client* c) {
  if (c->artwork && c->artwork != c->artwork_map) free(c->artwork);
  if (c->artwork != c->artwork_map) c->artwork = nullptr;
}

// Maps the shared image file read-only; the client never writes the image.
// A file shorter than the image would make reads fault, so it gives nothing.
int map_artwork(jxq_ipod_client* c, const char* system_path, size_t need) {
  // A mapping that is large enough is used again without opening the file: with 115200 bytes
  // mapped, an image of 76800 bytes fits. Any heap copy from an earlier inline answer is dropped
  // first, or it would leak when the pointer is overwritten.
  if (c->artwork_map && c->artwork_map_size >= need && need > 0) {
    free_artwork_copy(c);
    c->artwork = c->artwork_map;
    return 1;
  }
  // From here on the old image is gone whatever happens next, so each failure below leaves a null
  // artwork pointer rather than the previous picture.
  unmap_artwork(c);
  free_artwork_copy(c);
  c->artwork = nullptr;
  // A zero height or rowstride gives no size to map, and mmap refuses a length of 0.
  if (need == 0) return -1;
  char path[PATH_MAX];
  // The path from the reply goes through hu_path before it is opened; the log messages below still
  // show the path as it was received.
  if (hu_path(system_path, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    JXQ_LOGE("Cannot open artwork %s\n", system_path);
    return -1;
  }
  struct stat st;
  // The sign is tested before the cast, since a negative size would turn into a huge size_t and
  // pass the length check.
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) < need) {
    JXQ_LOGE("Artwork file %s is shorter than the image (%zu bytes)\n", system_path, need);
    close(fd);
    return -1;
  }
  void* m = mmap(nullptr, need, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping outlives its descriptor, so the descriptor is closed at once, on success and
  // failure alike.
  close(fd);
  if (m == MAP_FAILED) {
    JXQ_LOGE("Cannot map artwork %s\n", system_path);
    return -1;
  }
  // Storing the same address in artwork_map and artwork is what marks the image as mapped. The
  // size must be kept too, as munmap and the reuse test above both need it.
  c->artwork_map = m;
  c->artwork_map_size = need;
  c->artwork = m;
  return 1;
}

// Shared tail of the blocking artwork calls. The request has already been sent when this runs, so
// the longer time-out affects only the wait for its reply. The result is that of
// jxq_decode_artwork: 1 with an image, -1 without.
int send_artwork_sync(jxq_ipod_client* c, int tid) {
  // The artwork may take long: wait at least 20 s, then put the time-out back.
  int old = c->timeout.load();
  if (old < kArtworkTimeout) c->timeout = kArtworkTimeout;
  serialize_value* tree = jxq_wait_tree(c, tid);
  c->timeout = old;
  int r = jxq_decode_artwork(c, tree);
  serialize_free(tree);
  return r;
}

// Waits for the reply to tid and picks one integer from it. A reply of another type, an error and
// a missing key all give -1, so the caller cannot tell them apart.
int hash_int_sync(jxq_ipod_client* c, int tid, const char* key) {
  serialize_value* tree = jxq_wait_tree(c, tid);
  int r = -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH) {
    if (!jxq_take_error(c, tree)) r = int_or(tree, key, -1);
  }
  serialize_free(tree);
  return r;
}

// A tid of 0 stands for no request, and the slot then keeps the id of the previous one instead of
// being wiped.
void set_slot(uint16_t* slot, int tid) {
  if (tid) *slot = static_cast<uint16_t>(tid);
}

}  // namespace

// Drops the image in either form, heap copy or mapping, together with the stored length. Width,
// height and rowstride are not reset, so the length getter can still report a size afterwards.
void jxq_free_artwork(jxq_ipod_client* c) {
  free_artwork_copy(c);
  unmap_artwork(c);
  c->artwork = nullptr;
  c->artwork_length = 0;
}

// Fills the track cache from one reply. The key names the field whose value becomes the return
// value, so the same decoder can serve replies that differ only in that field; -1 means an error
// or that the field is missing.
int jxq_decode_track_info(jxq_ipod_client* c, const serialize_value* tree, const char* key) {
  if (!hash_ok(c, tree)) return -1;
  int answer = int_or(tree, key, -1);
  {
    // The lock covers just the strings, because take_text frees the old ones. The librevision
    // setter takes the same lock for its swap.
    jxq_state_lock lk(c);
    take_text(&c->title, tree, "title");
    take_text(&c->chapter, tree, "chapter");
    take_text(&c->artist, tree, "artist");
    take_text(&c->album, tree, "album");
    take_text(&c->artwork_name, tree, "artworkName");
  }
  c->has_artwork = int_or(tree, "artwork", -1);
  c->has_chapters = int_or(tree, "has_chapters", -1);
  c->track_length = int_or(tree, "length", -1);
  c->position = int_or(tree, "position", -1);
  c->play_state = int_or(tree, "state", -1);
  c->track_index = int_or(tree, "track_index", -1);
  c->number_of_tracks = int_or(tree, "number_of_tracks", -1);
  // Both time fields fall back to 0, whereas the other integers use -1 for unknown.
  c->timestamp = int_or(tree, "timestamp", 0);
  c->timestamp_usec = int_or(tree, "timestamp_usec", 0);
  // A track of length 0 has no valid index, whatever the reply says: length 0 with track_index 3
  // is cached as -1. A missing length is -1, not 0, and leaves the index alone.
  if (c->track_length == 0) c->track_index = -1;
  return answer;
}

// Refreshes state, length and position only; texts and track index keep their values. The result
// is -1 both for a failed reply and for a hash without "current_play_status".
int jxq_decode_play_state(jxq_ipod_client* c, const serialize_value* tree) {
  if (!hash_ok(c, tree)) return -1;
  c->play_state = int_or(tree, "current_play_status", -1);
  c->track_length = int_or(tree, "length", -1);
  c->position = int_or(tree, "position", -1);
  return c->play_state;
}

// Returns 0 for any accepted hash, even when a field is missing and cached as -1, so callers must
// read the values through the getters.
int jxq_decode_chapter(jxq_ipod_client* c, const serialize_value* tree) {
  if (!hash_ok(c, tree)) return -1;
  c->chapter_length = int_or(tree, "chapter_length", -1);
  c->chapter_position = int_or(tree, "chapter_position", -1);
  return 0;
}

int jxq_decode_sample_rate(jxq_ipod_client* c, const serialize_value* tree) {
  if (!hash_ok(c, tree)) return -1;
  c->sample_rate = int_or(tree, "sample_rate", -1);
  return c->sample_rate;
}

// Accepts an image in two forms: a path to a shared file, which is mapped, or bytes inside the
// reply, which are copied. Returns 1 when artwork points to an image and -1 otherwise. An error
// reply is turned away before anything changes, so the previous image survives it.
int jxq_decode_artwork(jxq_ipod_client* c, const serialize_value* tree) {
  if (!hash_ok(c, tree)) return -1;
  c->artwork_width = static_cast<uint16_t>(int_or(tree, "width", 0));
  c->artwork_height = static_cast<uint16_t>(int_or(tree, "height", 0));
  c->artwork_rowstride = static_cast<uint16_t>(int_or(tree, "rowstride", 0));
  // Widened before multiplying: two uint16_t values are promoted to int, and 65535 x 65535 =
  // 4294836225 would overflow a 32-bit one.
  size_t image = static_cast<size_t>(c->artwork_height) * c->artwork_rowstride;
  serialize_value* path = serialize_hash_get(tree, "image_path");
  if (serialize_type(path) == SERIALIZE_TYPE_STRING)
    return map_artwork(c, serialize_get_string(path), image);

  // The old copy goes before the new bytes are checked, so a rejected inline image leaves no
  // artwork at all.
  free_artwork_copy(c);
  c->artwork = nullptr;  // the mapping stays for a later path answer
  uint32_t n = 0;
  const void* bytes = serialize_get_bytes(serialize_hash_get(tree, "image"), &n);
  int pf;
  bool has_pf = int_of(tree, "pixel_format", &pf);
  // Without the key the earlier pixel format stays cached, but the test below then ignores it
  // because has_pf is false.
  if (has_pf) c->artwork_pixel_format = static_cast<uint8_t>(pf);
  uint32_t length = static_cast<uint32_t>(image);
  // For format 255 the length comes from "data_length" instead of the dimensions. With height 0
  // and data_length 5000, image is 0 and announced becomes 5000; a negative data_length counts as
  // 0.
  if (has_pf && c->artwork_pixel_format == 255) {
    int dl = int_or(tree, "data_length", 0);
    length = dl > 0 ? static_cast<uint32_t>(dl) : 0;
  }
  c->artwork_length = length;
  // Readers go by the announced size (height x rowstride, else the length):
  // an image shorter than that would be read past its end, so it gives nothing.
  size_t announced = image ? image : length;
  if (!bytes || n < announced) {
    JXQ_LOGE("Artwork image of %u bytes is shorter than announced (%zu bytes)\n", n, announced);
    return -1;
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty image gets one
  // byte.
  void* copy = malloc(n ? n : 1);
  if (!copy) {
    JXQ_LOGE("No memory for an artwork image of %u bytes; dropped\n", n);
    return -1;
  }
  // The bytes belong to the reply tree, which the callers free right after decoding, hence the
  // private copy.
  if (n) memcpy(copy, bytes, n);
  c->artwork = copy;
  return 1;
}

extern "C" {

// Sends the request without waiting and returns its tid, or 0 when none was sent. The tid is also
// kept in the client, so a newer request replaces the older id there. The other calls that use
// set_slot work the same way.
int jxq_ipod_current_track_info(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 39, nullptr, "jxq_ipod_current_track_info");
  set_slot(&c->current_track_info_tid, tid);
  return tid;
}
int jxq_ipod_current_track_info_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  // The inner call sends the request and its tid goes straight to the wait. The tree may be freed
  // after decoding because the decoder duplicates the strings it keeps.
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_current_track_info(c));
  int r = jxq_decode_track_info(c, tree, "current_track_info");
  serialize_free(tree);
  return r;
}

int jxq_ipod_current_track_sample_rate(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 40, nullptr, "jxq_ipod_current_track_sample_rate");
  set_slot(&c->sample_rate_tid, tid);
  return tid;
}
int jxq_ipod_current_track_sample_rate_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_current_track_sample_rate(c));
  int r = jxq_decode_sample_rate(c, tree);
  serialize_free(tree);
  return r;
}

// No slot is kept for this request, so the returned tid is the only handle on its reply.
int jxq_ipod_current_track_is_audiobook(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 41, nullptr, "jxq_ipod_current_track_is_audiobook");
}
int jxq_ipod_current_track_is_audiobook_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  // Returned directly and not cached; there is no getter that reads it later.
  return hash_int_sync(c, jxq_ipod_current_track_is_audiobook(c), "is_audiobook_explicitly");
}
int jxq_ipod_current_track_contains_video(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 42, nullptr, "jxq_ipod_current_track_contains_video");
}
int jxq_ipod_current_track_contains_video_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return hash_int_sync(c, jxq_ipod_current_track_contains_video(c), "contains_video_explicitly");
}

int jxq_ipod_current_track_artwork(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 43, serialize_int(v), "jxq_ipod_current_track_artwork");
  set_slot(&c->artwork_tid, tid);
  return tid;
}
int jxq_ipod_current_track_artwork_sync(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return send_artwork_sync(c, jxq_ipod_current_track_artwork(c, v));
}
int jxq_ipod_current_track_pos_artwork(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, 0);
  // The order in the array is part of the request: a first, then b.
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_int(a));
  serialize_array_add(v, serialize_int(b));
  int tid = jxq_request(c, 44, v, "jxq_ipod_current_track_pos_artwork");
  set_slot(&c->pos_artwork_tid, tid);
  return tid;
}
int jxq_ipod_current_track_pos_artwork_sync(jxq_ipod_client* c, int a, int b) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return send_artwork_sync(c, jxq_ipod_current_track_pos_artwork(c, a, b));
}
int jxq_ipod_track_artwork_by_uid(jxq_ipod_client* c, uint64_t uid) {
  JXQ_CALL(c, 0);
  uint8_t be[8];
  // Writes the uid most significant byte first, independent of the host's byte order:
  // 0x0102030405060708 gives 01 in be[0] (shift 56) and 08 in be[7] (shift 0).
  for (int i = 0; i < 8; i++) be[i] = static_cast<uint8_t>(uid >> (56 - 8 * i));
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_bytes(be, 8));
  int tid = jxq_request(c, 129, v, "jxq_ipod_track_artwork_by_uid");
  set_slot(&c->artwork_by_uid_tid, tid);
  return tid;
}
int jxq_ipod_track_artwork_by_uid_sync(jxq_ipod_client* c, uint64_t uid) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return send_artwork_sync(c, jxq_ipod_track_artwork_by_uid(c, uid));
}

int jxq_ipod_current_track_artwork_times(jxq_ipod_client* c, int kind) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 45, serialize_int(kind), "jxq_ipod_current_track_artwork_times");
}
// Returns 1 and hands over a calloc array that the caller must free. In other cases it returns -1
// and leaves *times alone, though *count is still set for any array reply, even an empty one. Both
// output pointers may be null.
int jxq_ipod_current_track_artwork_times_sync(jxq_ipod_client* c, int kind, int** times,
                                              int* count) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_current_track_artwork_times(c, kind));
  int r = -1;
  if (serialize_type(tree) == SERIALIZE_TYPE_ARRAY) {
    uint32_t n = serialize_array_count(tree);
    // Element 0 is not one of the times, so an array of 4 gives a count of 3. The test for 0 keeps
    // an empty array from wrapping around to a huge unsigned number.
    int k = n > 0 ? static_cast<int>(n - 1) : 0;
    if (count) *count = k;
    if (n >= 2 && times) {
      int* out = static_cast<int*>(calloc(n - 1, sizeof(int)));
      if (out) {
        // Shifts by one: elements 1, 2 and 3 of the reply land in out[0], out[1] and out[2].
        for (uint32_t i = 1; i < n; i++) out[i - 1] = serialize_get_int(serialize_array_get(tree, i));
        *times = out;
        r = 1;
      } else {
        JXQ_LOGE("No memory for %u artwork times; dropped\n", n - 1);
      }
    }
  } else {
    // A reply that is no array may be an error hash; it is handed on so that the client can record
    // it.
    jxq_take_error(c, tree);
  }
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_play_state(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  int tid = jxq_request(c, 46, nullptr, "jxq_ipod_get_play_state");
  set_slot(&c->play_state_tid, tid);
  return tid;
}
// The return value is the play state itself; length and position from the same reply are read
// through their getters.
int jxq_ipod_get_play_state_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_play_state(c));
  int r = jxq_decode_play_state(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_device_current_draw(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 47, nullptr, "jxq_ipod_device_current_draw");
}
int jxq_ipod_device_current_draw_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return hash_int_sync(c, jxq_ipod_device_current_draw(c), "current_draw");
}
int jxq_ipod_device_charge_if_power(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 48, nullptr, "jxq_ipod_device_charge_if_power");
}
int jxq_ipod_device_charge_if_power_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  return hash_int_sync(c, jxq_ipod_device_charge_if_power(c), "if_charge");
}

int jxq_ipod_get_color_display_image_limits(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 71, nullptr, "jxq_ipod_get_color_display_image_limits");
}
// Success is 1 and failure 0 here, not -1 as in most calls around it. On failure the cached limits
// keep their earlier values.
int jxq_ipod_get_color_display_image_limits_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_color_display_image_limits(c));
  int r = 0;
  if (serialize_type(tree) == SERIALIZE_TYPE_HASH) {
    c->max_image_width = int_or(tree, "maxImageWidth", 0);
    c->max_image_height = int_or(tree, "maxImageHeigh", 0);
    c->image_pixel_format = int_or(tree, "pixelFormat", 0);
    r = 1;
  }
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_current_playing_track_chapter_play_status(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 128, serialize_int(v),
                     "jxq_ipod_get_current_playing_track_chapter_play_status");
}
// The result only says whether the reply was accepted. The chapter length and position have to be
// fetched from the cache afterwards.
int jxq_ipod_get_current_playing_track_chapter_play_status_sync(jxq_ipod_client* c, int v) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree =
      jxq_wait_tree(c, jxq_ipod_get_current_playing_track_chapter_play_status(c, v));
  int r = jxq_decode_chapter(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_get_media_library_unique_id(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return jxq_request(c, 21, nullptr, "jxq_ipod_get_media_library_unique_id");
}
// Returns 1 once the id is written to the buffer, else 0 with the buffer untouched. A null buffer
// or a size of 0 or less also ends in 0, but only after the request has been made.
int jxq_ipod_get_media_library_unique_id_sync(jxq_ipod_client* c, char* buffer, int size) {
  JXQ_CALL(c, 0);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_get_media_library_unique_id(c));
  int r = 0;
  if (serialize_type(tree) == SERIALIZE_TYPE_STRING && buffer && size > 0) {
    const char* t = serialize_get_string(tree);
    // The text is passed through the UTF-8 repair with the buffer size as its limit, instead of
    // being copied as it came.
    hu_utf8_fix(t, strlen(t), buffer, static_cast<size_t>(size));
    r = 1;
  } else {
    jxq_take_error(c, tree);
  }
  serialize_free(tree);
  return r;
}

// The field is read inside the lambda, at the moment jxq_snapshot calls it, and not before the
// call. Each text getter uses its own JXQ_TEXT_ slot, so fetching the artist does not use the
// title's slot.
const char* jxq_ipod_current_track_title(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_TITLE, [&] { return c->title; });
}
const char* jxq_ipod_current_track_chapter(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_CHAPTER, [&] { return c->chapter; });
}
const char* jxq_ipod_current_track_artist(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_ARTIST, [&] { return c->artist; });
}
const char* jxq_ipod_current_track_album(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_ALBUM, [&] { return c->album; });
}
const char* jxq_ipod_current_track_artwork_name(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_ARTWORK_NAME, [&] { return c->artwork_name; });
}
const char* jxq_ipod_last_known_librevision(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_LIBREVISION, [&] { return c->librevision; });
}
void jxq_ipod_set_last_known_librevision(jxq_ipod_client* c, const char* revision) {
  JXQ_CALL(c);
  // The copy is made before the lock and before the old string is freed, so the lock is held only
  // for the swap. A null revision clears the stored value.
  char* copy = revision ? strdup(revision) : nullptr;
  jxq_state_lock lk(c);
  free(c->librevision);
  c->librevision = copy;
}
void jxq_ipod_free_last_known_librevision(jxq_ipod_client* c) {
  JXQ_CALL(c);
  jxq_state_lock lk(c);
  free(c->librevision);
  // Resetting to null makes a second call harmless and lets the setter free the field again.
  c->librevision = nullptr;
}
// This and the plain getters below answer from the cache and send nothing, so a value is as old as
// the last decoded reply. Here -1 also means that the reply had no length.
int jxq_ipod_current_track_length(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->track_length;
}
int jxq_ipod_current_track_position(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->position;
}
int jxq_ipod_current_track_state(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->play_state;
}
int jxq_ipod_current_track_timestamp(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->timestamp;
}
int jxq_ipod_current_track_timestamp_usec(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->timestamp_usec;
}
int jxq_ipod_current_track_has_artwork(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->has_artwork;
}
int jxq_ipod_current_track_has_chapters(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->has_chapters;
}
int jxq_ipod_current_number_of_tracks(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->number_of_tracks;
}
// Is -1 as well when the last track info had length 0, even if that reply carried an index.
int jxq_ipod_current_track_index(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->track_index;
}
int jxq_ipod_current_chapter_index(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->chapter_index;
}
int jxq_ipod_current_chapter_count(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->chapter_count;
}
int jxq_ipod_current_chapter_length(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->chapter_length;
}
int jxq_ipod_current_chapter_position(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->chapter_position;
}
int jxq_ipod_current_sample_rate(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->sample_rate;
}
int jxq_ipod_init_state(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->init_state;
}
int jxq_ipod_current_shuffle_state(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->shuffle_state;
}
int jxq_ipod_current_repeat_state(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->repeat_state;
}
const char* jxq_ipod_playing_app(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_PLAYING_APP, [&] { return c->playing_app; });
}
int jxq_ipod_get_color_display_image_limits_maxImageWidth(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->max_image_width;
}
int jxq_ipod_get_color_display_image_limits_maxImageHeigh(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->max_image_height;
}
int jxq_ipod_get_color_display_image_limits_pixelFormat(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->image_pixel_format;
}
uint16_t jxq_ipod_current_track_artwork_width(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->artwork_width;
}
uint16_t jxq_ipod_current_track_artwork_height(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->artwork_height;
}
uint16_t jxq_ipod_current_track_artwork_rowstride(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->artwork_rowstride;
}
uint8_t jxq_ipod_current_track_artwork_pixel_format(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->artwork_pixel_format;
}
// Uses the same rule as the decoder's size check: 240 rows of 480 bytes give 115200, and the
// stored length counts only when that product is 0. The cast keeps the multiplication unsigned.
uint32_t jxq_ipod_current_track_artwork_length(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  uint32_t image = static_cast<uint32_t>(c->artwork_height) * c->artwork_rowstride;
  return image ? image : c->artwork_length;
}
// Hands out the client's own pointer, not a copy. It stops being valid when the next artwork is
// decoded or the artwork is freed, and callers must not free it. Test it for null before using the
// size getters, which can be non-zero without an image.
const void* jxq_ipod_current_track_artwork_data(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return c->artwork;
}

}  // extern "C"
