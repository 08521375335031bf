#pragma once
// The client handle. Shared by the library's sources and its tests.
#include <appledev/jxq_ipod_client.h>
#include <hu/callgate.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "client_call.h"

#define JXQ_LOGE(...)                          \
  do {                                         \
    ALOGE(__VA_ARGS__);                        \
    ALOGE("  %s:%d", __func__, __LINE__);      \
  } while (0)

struct jxq_ipod_client {
  // Connection. The descriptor changes only under send_lock.
  std::atomic<int> fd{-1};
  char* address = nullptr;
  std::atomic<int> remote{0};
  uint16_t last_tid = 0;  // send_lock
  int wake_fd = -1;       // wakes a receive pass when the event thread stops

  // Reassembly: used by the one thread that holds the reading role
  // (`reading`, under read_lock; read_cv tells the end of each pass).
  bool reading = false;
  uint64_t read_pass = 0;
  pthread_cond_t read_cv = PTHREAD_COND_INITIALIZER;
  std::vector<uint8_t> rbuf;
  std::vector<uint8_t> chunk;

  jxq_ipod_event_callback event_cb = nullptr;
  void* event_user = nullptr;
  jxq_ipod_reply_callback reply_cb = nullptr;
  void* reply_user = nullptr;

  // Received list (send_lock): head.next is the oldest packet.
  _IPodClientPacket head{};
  _IPodClientPacket* tail = &head;
  std::atomic<int> count{0};
  // Ids a `_sync` form waits for (send_lock): the pending-packet pass leaves
  // their replies to the waiter even when a reply callback is set.
  std::vector<uint16_t> claimed;

  std::atomic<int> ready{0};
  std::atomic<int> session_opened{0};
  std::atomic<int> current_session{0};
  std::atomic<int> protocol{0};
  serialize_value* devices = nullptr;
  char* device_name = nullptr;
  char* error = nullptr;

  // Ids of requests whose replies the reply callback decodes specially.
  uint16_t open_session_tid = 0;
  uint16_t current_track_info_tid = 0;
  uint16_t indexed_track_info_tid = 0;
  uint16_t play_state_tid = 0;
  uint16_t chapter_index_tid = 0;
  uint16_t artwork_by_uid_tid = 0;
  uint16_t artwork_tid = 0;
  uint16_t pos_artwork_tid = 0;
  uint16_t sample_rate_tid = 0;
  uint16_t db_records_tid = 0;
  uint16_t db_itunes_info_tid = 0;
  uint16_t db_track_info_tid = 0;
  uint16_t pb_track_info_tid = 0;
  uint16_t prepare_uid_list_tid = 0;
  uint16_t play_uid_list_tid = 0;
  uint16_t eap_datagram_tid = 0;
  uint16_t lingo_version_tid = 0;
  uint16_t localization_tid = 0;
  uint16_t voiceover_item_tid = 0;
  uint16_t current_track_index_tid = 0;
  uint16_t set_category_tid = 0;
  uint16_t select_db_tid = 0;
  uint16_t get_preference_tid = 0;
  int preference_key = 0;  // key of the last GET_PREFERENCE

  // Track and playback cache.
  char* title = nullptr;
  char* chapter = nullptr;
  char* artist = nullptr;
  char* album = nullptr;
  char* artwork_name = nullptr;
  char* bt_status = nullptr;
  char playing_app[256] = {};
  int track_length = -1;
  int position = -1;
  int play_state = -1;
  int track_index = -1;
  int sample_rate = -1;
  int chapter_index = -1;
  int chapter_count = 0;
  int chapter_length = -1;
  int chapter_position = -1;
  int number_of_tracks = -1;
  int has_artwork = -1;
  int init_state = 0;
  int shuffle_state = 0;
  int repeat_state = 0;
  int timestamp = 0;
  int timestamp_usec = 0;
  int has_chapters = 0;
  char* librevision = nullptr;
  int max_image_width = 0;
  int max_image_height = 0;
  int image_pixel_format = 0;

  // Artwork: `artwork` is either an owned copy or the shared mapping.
  uint16_t artwork_width = 0;
  uint16_t artwork_height = 0;
  uint16_t artwork_rowstride = 0;
  uint8_t artwork_pixel_format = 0;
  uint32_t artwork_length = 0;
  void* artwork = nullptr;
  void* artwork_map = nullptr;
  size_t artwork_map_size = 0;

  // Browsing caches.
  int category = 0;
  int record_count = -1;
  serialize_value* records = nullptr;
  serialize_value* db_track_info = nullptr;
  serialize_value* pb_track_info = nullptr;
  uint8_t db_device_uid[8] = {};
  uint8_t db_last_sync[7] = {};
  int db_itunes_info_count = 0;
  char* collection_id = nullptr;

  // Media-library selection: levels 1..depth (index 0 unused).
  struct MlLevel {
    int kind = 0;  // 0 category, 1 item
    int value = -1;
    char* name = nullptr;
    int count = -1;
    int window_start = 0;
  };
  MlLevel ml[128];
  int ml_depth = 0;
  int ml_hierarchy = 1;
  int ml_mask = 0;
  int ml_window_start = 0;  // of the last get items, for the next item level
  int ml_window_size = 0;
  bool ml_iap2 = false;
  serialize_value* ml_identifiers = nullptr;  // last identifiers reply

  // Device query caches.
  uint16_t vo_current_index[3] = {};
  uint16_t vo_last_index[3] = {};
  char vo_name[3][128] = {};
  uint16_t vo_rect[4] = {};
  int lingo_major = 0;
  int lingo_minor = 0;
  char lingo_version[8] = {};
  char localization[2][64] = {};

  // Reconnect back-off (reconnect_lock guards the schedule; the event thread
  // waits on backoff_cv and is woken by a stop).
  int64_t next_try_ns = 0;
  int64_t backoff_ns = 0;
  pthread_mutex_t backoff_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t backoff_cv = PTHREAD_COND_INITIALIZER;

  pthread_t thread{};
  bool thread_running = false;
  std::atomic<bool> stop{false};

  pthread_mutex_t send_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t read_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t reconnect_lock = PTHREAD_MUTEX_INITIALIZER;
  // Events and replies are handled on whichever thread passes by: their
  // effects on the device list and the error text go one at a time.
  pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

  int64_t* send_time = nullptr;  // seconds, indexed by transaction id
  std::atomic<int> timeout{5};
  int timeout2 = 0;

  // Every public call stays inside the gate; close frees the handle only
  // once the last call has left. A close made from inside a call on this
  // handle (a callback, the event thread) waits for none: the last call out
  // frees it (hu::close_owned).
  hu_call_gate gate = HU_CALL_GATE_INITIALIZER;
};

// First statement of every public call on a handle: a closing handle (or
// none) answers `...` at once, the call's error answer (nothing for void).
#define JXQ_CALL(c, ...)         \
  jxq_call jxq_call_(c);         \
  if (!jxq_call_) return __VA_ARGS__
// Whether close has begun on the handle: a wait inside a call gives up.
inline bool jxq_closing(const jxq_ipod_client* c) { return hu_call_gate_closing(&c->gate) != 0; }

// Marks the calling thread as inside a `_sync` form of `c` for the scope:
// every request it sends meanwhile is claimed for its waiter, so the reply
// callback on another thread never takes the reply.
class jxq_sync_scope {
 public:
  explicit jxq_sync_scope(jxq_ipod_client* c);
  ~jxq_sync_scope();
  jxq_sync_scope(const jxq_sync_scope&) = delete;
  jxq_sync_scope& operator=(const jxq_sync_scope&) = delete;
};
#define JXQ_SYNC(c) jxq_sync_scope jxq_sync_scope_(c)

// Texts of the handle's state as the readers hand them out: a copy taken
// under state_lock, valid on the calling thread until that thread reads the
// same kind of text again. Writers of these fields hold state_lock.
enum jxq_text_kind {
  JXQ_TEXT_ERROR,
  JXQ_TEXT_DEVICE_NAME,
  JXQ_TEXT_DEVICE_SERIAL,
  JXQ_TEXT_TITLE,
  JXQ_TEXT_CHAPTER,
  JXQ_TEXT_ARTIST,
  JXQ_TEXT_ALBUM,
  JXQ_TEXT_ARTWORK_NAME,
  JXQ_TEXT_LIBREVISION,
  JXQ_TEXT_PLAYING_APP,
  JXQ_TEXT_RECORD,
  JXQ_TEXT_COLLECTION_ID,
  JXQ_TEXT_VOICEOVER_NAME,
  JXQ_TEXT_LINGO_VERSION,
  JXQ_TEXT_LOCALIZATION,
  JXQ_TEXT_KINDS
};
// Copies text (none stays none) into the calling thread's slot for `kind`.
const char* jxq_keep_text(jxq_text_kind kind, const char* text);
template <class Get>
const char* jxq_snapshot(jxq_ipod_client* c, jxq_text_kind kind, Get get) {
  if (!c) return nullptr;
  pthread_mutex_lock(&c->state_lock);
  const char* r = jxq_keep_text(kind, get());
  pthread_mutex_unlock(&c->state_lock);
  return r;
}
// Holds state_lock for a scope (writers of the texts above).
class jxq_state_lock {
 public:
  explicit jxq_state_lock(jxq_ipod_client* c) : m_(&c->state_lock) { pthread_mutex_lock(m_); }
  ~jxq_state_lock() { pthread_mutex_unlock(m_); }
  jxq_state_lock(const jxq_state_lock&) = delete;
  jxq_state_lock& operator=(const jxq_state_lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Tests only (none by default): runs on the calling thread as a receive pass
// begins, before it looks for what it waits for: `want` is the reply id a
// wait looks for, -1 for an event loop turn (whatever the dispatch takes),
// -2 for a bare `jxq_ipod_receive`.
using jxq_receive_hook = void (*)(jxq_ipod_client* c, int want);
extern std::atomic<jxq_receive_hook> jxq_test_receive_hook;

// Seconds of the clock seam's monotonic clock.
int64_t jxq_now_sec(void);
// Replaces the handle's error text (none drops it).
void jxq_set_error(jxq_ipod_client* c, const char* text);
void jxq_reset_track_cache(jxq_ipod_client* c);
// EVENT packet -> handle effect and callback; frees the packet.
void jxq_process_event(jxq_ipod_client* c, _IPodClientPacket* p);

// Sends a request: the ready gate (gated requests only), the payload (taken
// and freed) and the id. `name` is logged when a request with payload is refused.
int jxq_request(jxq_ipod_client* c, int code, serialize_value* payload, const char* name,
                bool gated = true);
// Waits for the reply to `tid` and decodes its payload (none without one).
serialize_value* jxq_wait_tree(jxq_ipod_client* c, int tid);
// Common decoding of a `_sync` reply tree (the tree stays the caller's).
int jxq_common_decode(jxq_ipod_client* c, const serialize_value* tree);
// KEEP_ALIVE's reply: the daemon answers {"result": n}; a plain integer
// reads as the common decoding does.
int jxq_decode_keep_alive(jxq_ipod_client* c, const serialize_value* tree);
// Error text of a hash holding "error" (kept in the handle); true when found.
bool jxq_take_error(jxq_ipod_client* c, const serialize_value* tree);
void jxq_free_artwork(jxq_ipod_client* c);
void jxq_free_request_caches(jxq_ipod_client* c);
void jxq_free_media_lib(jxq_ipod_client* c);
// Path-request replies (trees taken): a GET_ITEMS_CURRENT_CATEGORY window into
// the records cache (false when empty), and the identifiers list kept in the
// handle with a new array of its texts (none when empty).
bool jxq_store_window(jxq_ipod_client* c, serialize_value* tree, int start);
char** jxq_store_identifiers(jxq_ipod_client* c, serialize_value* tree);

// Reply decoders shared by the `_sync` forms and the reply callback.
int jxq_decode_track_info(jxq_ipod_client* c, const serialize_value* tree, const char* key);
int jxq_decode_play_state(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_chapter(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_sample_rate(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_artwork(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_records(jxq_ipod_client* c, serialize_value* tree);  // takes the tree
int jxq_decode_db_info(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_track_list(jxq_ipod_client* c, const serialize_value* tree, bool playback);
int jxq_decode_lingo_version(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_localization(jxq_ipod_client* c, const serialize_value* tree);
int jxq_decode_voiceover_item(jxq_ipod_client* c, const serialize_value* tree);
int jxq_preference_from_raw(int key, int raw);
// The reply callback's decoding of one reply packet; frees nothing.
int jxq_decode_reply(jxq_ipod_client* c, const _IPodClientPacket* p, bool* with_error);
int jxq_decode_session_reply(jxq_ipod_client* c, const _IPodClientPacket* p, bool open);
