#pragma once
// The client handle. Shared by the library's sources and its tests.
#include <appledev/jxq_ipod_client.h>

#include <pthread.h>

#include <atomic>
#include <vector>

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

  // Reassembly (read_lock).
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

  std::atomic<int> ready{0};
  std::atomic<int> session_opened{0};
  std::atomic<int> current_session{0};
  std::atomic<int> protocol{0};
  serialize_value* devices = nullptr;
  char* device_name = nullptr;
  char* error = nullptr;

  // Ids of requests whose replies the reply callback decodes specially.
  uint16_t open_session_tid = 0;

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

  pthread_t thread{};
  bool thread_running = false;
  std::atomic<bool> stop{false};

  pthread_mutex_t send_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t read_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t reconnect_lock = PTHREAD_MUTEX_INITIALIZER;

  int64_t* send_time = nullptr;  // seconds, indexed by transaction id
  std::atomic<int> timeout{5};
  int timeout2 = 0;
};

// Seconds of the clock seam's monotonic clock.
int64_t jxq_now_sec(void);
// Replaces the handle's error text (none drops it).
void jxq_set_error(jxq_ipod_client* c, const char* text);
void jxq_reset_track_cache(jxq_ipod_client* c);
// EVENT packet -> handle effect and callback; frees the packet.
void jxq_process_event(jxq_ipod_client* c, _IPodClientPacket* p);
