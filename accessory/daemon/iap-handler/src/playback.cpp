// Playback requests: play, pause, stop, track skips, fast forward and rewind
// with their repeat threads, button presses, shuffle and repeat, position,
// track, chapter and play-status queries.
#define LOG_TAG "appledevd"
#include <errno.h>
#include <hu/clock.h>
#include <log/log.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <iap1/iap1_host.h>

#include "exec.h"

// A fast-forward or rewind repeat thread. It builds its presses in a context
// of its own (its own frame buffer) and sends them under the session's
// mutex, so the event loop's buffer is never touched.
struct iap1_repeat {
  iap1_context* owner;
  iap1_context* scratch;
  uint32_t bits;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool stop;
  pthread_t thread;
};

namespace {

constexpr int64_t kRepeatPeriodNs = 35 * 1000000LL;
constexpr uint32_t kVolumeUp = 0x00000002, kVolumeDown = 0x00000004,
                   kNext = 0x00000008, kPrevious = 0x00000010, kPlay = 0x00000100, kPause = 0x00000200,
                   kMute = 0x00000400, kFastForward = 0x00100000, kRewind = 0x00200000;

const char* const kControlError = "Could not control iPod";
const char* const kPlaybackError = "Could not control iPod playback";

bool extended_mode(const iap1_context* c) { return c->device && c->device->mode == 1; }
bool ipod_out_mode(const iap1_context* c) { return c->device && c->device->mode == 2; }
bool old_product(const iap1_context* c) { return c->product_id <= 0x1260; }

void* repeat_main(void* arg) {
  auto* r = static_cast<iap1_repeat*>(arg);
  pthread_mutex_lock(&r->mutex);
  int64_t next = hu_clock_monotonic_ns() + kRepeatPeriodNs;
  while (!r->stop) {
    if (hu_cond_wait_until(&r->cond, &r->mutex, next) != ETIMEDOUT) continue;
    if (r->stop) break;
    next += kRepeatPeriodNs;
    pthread_mutex_unlock(&r->mutex);
    iap1_send_buttons(r->scratch, r->bits);
    pthread_mutex_lock(&r->mutex);
  }
  pthread_mutex_unlock(&r->mutex);
  return nullptr;
}

int start_repeat(iap1_context* c, uint32_t bits) {
  iap1_repeat_stop(c);
  // Its context is large (a frame buffer of its own): short of memory the
  // seek is refused like one without a thread.
  auto* r = new (std::nothrow) iap1_repeat();
  if (r) r->scratch = new (std::nothrow) iap1_context();
  if (!r || !r->scratch) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: no memory for a repeat thread\n");
    delete r;
    return IAP1_FAIL;
  }
  r->owner = c;
  r->scratch->free = 0;
  r->scratch->handle = c->handle;
  r->scratch->device = c->device;
  r->scratch->session = c->session;
  r->bits = bits;
  pthread_mutex_init(&r->mutex, nullptr);
  pthread_cond_init(&r->cond, nullptr);
  if (pthread_create(&r->thread, nullptr, repeat_main, r) != 0) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: repeat thread not started\n");
    pthread_mutex_destroy(&r->mutex);
    pthread_cond_destroy(&r->cond);
    delete r->scratch;
    delete r;
    return IAP1_FAIL;
  }
  c->repeat = r;
  return IAP1_OK;
}

// Button presses that no answer follows.
int press(iap1_context* c, const char* key, uint32_t bits, bool release) {
  iap1_send_buttons(c, bits);
  if (release) iap1_send_buttons(c, 0);
  return iap1_done(c, key, 1);
}

int play_control(iap1_context* c, const char* key, uint8_t code) {
  if (c->step == 0) {
    if (iap1_send(c, IAP1_LINGO_EXTENDED, 0x0029, &code, 1) != 0)
      return iap1_done(c, key, 0, "Could not send control message");
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x0029);
  if (r == IAP1_PENDING) return IAP1_OK;
  return r == IAP1_OK ? iap1_done(c, key, 1) : iap1_done(c, key, 0, kPlaybackError);
}

int display_state(iap1_context* c, const char* key, uint8_t state, const char* error) {
  const uint8_t p[2] = {0x03, state};
  return iap1_run_acked(c, {key, IAP1_LINGO_DISPLAY, 0x0E, 0, error, true}, p, 2);
}

// ---- play, pause, stop

// Play on older devices: resume when something is loaded, else start the
// first track of category 5.
int play_extended(iap1_context* c) {
  const char* key = "played";
  auto fail = [&] { return iap1_done(c, key, 0, kPlaybackError); };
  switch (c->step) {
    case 0:
      if (c->cached.play_state > 0) {
        c->work.variant = 1;
        uint8_t code = c->device->play_control ? 10 : 1;
        if (iap1_send(c, IAP1_LINGO_EXTENDED, 0x0029, &code, 1) != 0)
          return iap1_done(c, key, 0, "Could not send control message");
        c->step = 1;
        return IAP1_OK;
      }
      c->work.variant = 2;
      iap1_send(c, IAP1_LINGO_EXTENDED, 0x0016);
      c->step = 2;
      return IAP1_OK;
    case 1: {
      int r = iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x0029);
      return r == IAP1_OK ? iap1_done(c, key, 1) : fail();
    }
    case 2: {
      if (iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x0016) != IAP1_OK) return fail();
      const uint8_t cat = 5;
      iap1_send(c, IAP1_LINGO_EXTENDED, 0x0018, &cat, 1);
      c->step = 3;
      return IAP1_OK;
    }
    case 3: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x0019, &n);
      if (!p || n != 4) return fail();
      c->work.category = 5;
      c->work.category_count = static_cast<int32_t>(iap1_be32(p));
      if (iap1_be32(p) == 0) return iap1_done(c, key, 1);
      uint8_t sel[5] = {5, 0, 0, 0, 0};
      iap1_send(c, IAP1_LINGO_EXTENDED, 0x0017, sel, sizeof sel);
      c->step = 4;
      return IAP1_OK;
    }
    default:
      return iap1_read_ack(c, IAP1_LINGO_EXTENDED, 0x0017) == IAP1_OK ? iap1_done(c, key, 1) : fail();
  }
}

int ex_play(iap1_context* c) {
  if (c->step == 0 && c->cached.play_state == 1) return iap1_done(c, "played", 1);
  if (old_product(c)) return play_extended(c);
  if (c->step == 0 && ipod_out_mode(c)) return press(c, "played", kPlay, true);
  return display_state(c, "played", 1, "Could not set playing");
}

int ex_pause(iap1_context* c) {
  if (c->step == 0 && c->cached.play_state == 2) return iap1_done(c, "paused", 1);
  if (old_product(c)) return play_control(c, "paused", c->device->play_control ? 11 : 1);
  if (c->step == 0 && ipod_out_mode(c)) return press(c, "paused", kPause, true);
  return display_state(c, "paused", 2, "Could not set paused");
}

int ex_stop(iap1_context* c) {
  if (old_product(c)) return play_control(c, "stopped", 2);
  return display_state(c, "stopped", 0, "Could not set stopped");
}

// ---- skips, fast forward and rewind

int ex_previous(iap1_context* c) {
  if (extended_mode(c)) return play_control(c, "went_prev", 9);
  return press(c, "went_prev", kPrevious, true);
}

int ex_next(iap1_context* c) {
  if (extended_mode(c)) return play_control(c, "went_next", 8);
  return press(c, "went_next", kNext, true);
}

int begin_seek(iap1_context* c, const char* key, uint8_t code, uint32_t bits) {
  if (extended_mode(c)) return play_control(c, key, code);
  iap1_repeat_stop(c);
  iap1_send_buttons(c, bits);
  if (start_repeat(c, bits) != IAP1_OK) {
    // A press left held would seek on for good: it is released.
    iap1_send_buttons(c, 0);
    return iap1_done(c, key, 0, kControlError);
  }
  return iap1_done(c, key, 1);
}

int ex_fast_forward(iap1_context* c) { return begin_seek(c, "ffw_started", 5, kFastForward); }
int ex_rewind(iap1_context* c) { return begin_seek(c, "rew_started", 6, kRewind); }

int ex_end_seek(iap1_context* c) {
  if (extended_mode(c)) return play_control(c, "ffwrew_stopped", 7);
  iap1_repeat_stop(c);
  iap1_send_buttons(c, 0);
  return iap1_done(c, "ffwrew_stopped", 1);
}

// ---- buttons

int ex_mute(iap1_context* c) { return press(c, "muted", kMute, false); }
int ex_volume_up(iap1_context* c) { return press(c, "volume_increased", kVolumeUp, false); }
int ex_volume_down(iap1_context* c) { return press(c, "volume_decreased", kVolumeDown, false); }
int ex_buttons_up(iap1_context* c) { return press(c, "all_buttons_up", 0, false); }

int ex_context_button(iap1_context* c) {
  char v[32];
  if (iap1_param("button", c->request, v, sizeof v) <= 0)
    return iap1_done(c, "context_button", 0, kControlError);
  return press(c, "context_button", static_cast<uint32_t>(strtoul(v, nullptr, 10)), false);
}

int button_acked(iap1_context* c, const char* key, uint8_t command, bool wide) {
  uint8_t p[4];
  uint32_t bits = iap1_param_u32(c, "button");
  for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(bits >> (8 * k));
  return iap1_run_acked(c, {key, IAP1_LINGO_BUTTON, command, 0, kControlError, false}, p, wide ? 4 : 1);
}

int ex_video_button(iap1_context* c) { return button_acked(c, "video_button", 0x03, true); }
int ex_audio_button(iap1_context* c) { return button_acked(c, "audio_button", 0x04, true); }
int ex_radio_button(iap1_context* c) { return button_acked(c, "radio_button", 0x0D, false); }
int ex_camera_button(iap1_context* c) { return button_acked(c, "camera_button", 0x0E, false); }

int ex_rotation(iap1_context* c) {
  if (c->step == 0) {
    uint8_t p[13];
    iap1_put32(p, iap1_param_u32(c, "duration"));
    p[4] = static_cast<uint8_t>(iap1_param_u32(c, "source"));
    p[5] = static_cast<uint8_t>(iap1_param_u32(c, "controllertype"));
    p[6] = static_cast<uint8_t>(iap1_param_u32(c, "direction"));
    p[7] = static_cast<uint8_t>(iap1_param_u32(c, "action"));
    p[8] = static_cast<uint8_t>(iap1_param_u32(c, "type"));
    iap1_put16(p + 9, static_cast<uint16_t>(iap1_param_u32(c, "moved")));
    iap1_put16(p + 11, static_cast<uint16_t>(iap1_param_u32(c, "total")));
    iap1_send(c, IAP1_LINGO_BUTTON, 0x0C, p, sizeof p);
    iap1_report(c, "rotation_input", 1, nullptr);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_read_ack(c, IAP1_LINGO_BUTTON, 0x0C);
  return iap1_done(c, "rotation_input", 1);
}

// ---- shuffle, repeat

int ex_set_shuffle(iap1_context* c) {
  const uint8_t p[2] = {static_cast<uint8_t>(iap1_param_u32(c, "option")), 0};
  return iap1_run_acked(c, {"set_shuffle", IAP1_LINGO_EXTENDED, 0x002E, 0, nullptr, false}, p, 2);
}

int ex_set_repeat(iap1_context* c) {
  const uint8_t p[2] = {static_cast<uint8_t>(iap1_param_u32(c, "option")), 0};
  return iap1_run_acked(c, {"set_repeat", IAP1_LINGO_EXTENDED, 0x0031, 0, nullptr, false}, p, 2);
}

int mode_query(iap1_context* c, const char* key, uint16_t ask, int32_t* value, int64_t* learnt,
               const char* error) {
  if (c->step == 0) {
    if (*value >= 0 && iap1_fresh(*learnt)) return iap1_done(c, key, *value);
    iap1_send(c, IAP1_LINGO_EXTENDED, ask);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, static_cast<uint16_t>(ask + 1), &n);
  if (!p || n < 1) return iap1_done(c, key, 0, error);
  *value = p[0];
  *learnt = iap1_now_ms();
  return iap1_done(c, key, *value);
}

int ex_is_shuffle(iap1_context* c) {
  return mode_query(c, "is_shuffle", 0x002C, &c->cached.shuffle, &c->cached.shuffle_ms,
                    "Could not get shuffle mode");
}

int ex_is_repeat(iap1_context* c) {
  return mode_query(c, "is_repeat", 0x002F, &c->cached.repeat, &c->cached.repeat_ms,
                    "Could not get repeat mode");
}

// ---- position, track

int ex_set_position(iap1_context* c) {
  uint8_t p[5] = {0x00};
  iap1_put32(p + 1, iap1_param_u32(c, "position"));
  return iap1_run_acked(c, {"set_position", IAP1_LINGO_DISPLAY, 0x0E, -1, "Could not set position", true}, p,
                        sizeof p);
}

int ex_set_track(iap1_context* c) {
  uint8_t p[4];
  iap1_put32(p, iap1_param_u32(c, "index"));
  return iap1_run_acked(c, {"set_current_playing_track", IAP1_LINGO_DISPLAY, 0x11, 0,
                            "Could not set the current playing track", false},
                        p, sizeof p);
}

bool track_index_usable(const iap1_context* c) {
  const iap1_cached& s = c->cached;
  if (s.track_index == -2) return false;
  return !s.notifications_off || iap1_fresh(s.track_index_ms);
}

int ex_track_index(iap1_context* c) {
  const char* key = "current_track_index";
  if (c->step == 0) {
    if (track_index_usable(c)) return iap1_done(c, key, c->cached.track_index);
    iap1_ask_display_info(c, 1);
    c->step = 1;
    return IAP1_OK;
  }
  int32_t v[2] = {0, 0};
  if (iap1_read_display_info(c, 1, v) != IAP1_OK)
    return iap1_done(c, key, -1, "Could not get current track index");
  return iap1_done(c, key, v[0]);
}

// Play status: track index, position, play state, then the track's length.
// work.v: 0 index, 1 position, 2 state, 3 length; step says what was asked.
int status_next(iap1_context* c) {
  int32_t* v = c->work.v;
  if (c->step < 1) {
    if (track_index_usable(c)) {
      v[0] = c->cached.track_index;
    } else {
      iap1_ask_display_info(c, 1);
      c->step = 1;
      return IAP1_OK;
    }
  }
  if (v[0] == -1) {
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "current_play_status", serialize_int(0));
    serialize_hash_add(h, "length", serialize_int(0));
    serialize_hash_add(h, "position", serialize_int(0));
    return iap1_done_tree(c, h);
  }
  if (c->step < 2) {
    if (c->cached.position != -2 && iap1_fresh(c->cached.position_ms)) {
      v[1] = c->cached.position;
    } else {
      iap1_ask_display_info(c, 0);
      c->step = 2;
      return IAP1_OK;
    }
  }
  if (c->step < 3) {
    if (c->cached.play_state >= 0) {
      v[2] = c->cached.play_state;
    } else {
      iap1_ask_display_info(c, 3);
      c->step = 3;
      return IAP1_OK;
    }
  }
  if (c->step < 4) {
    uint8_t p[7] = {0};
    iap1_put32(p + 1, static_cast<uint32_t>(v[0]));
    iap1_send(c, IAP1_LINGO_DISPLAY, 0x12, p, sizeof p);
    c->step = 4;
    return IAP1_OK;
  }
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "current_play_status", serialize_int(v[2]));
  serialize_hash_add(h, "length", serialize_int(v[3]));
  serialize_hash_add(h, "position", serialize_int(v[1]));
  return iap1_done_tree(c, h);
}

int ex_play_status(iap1_context* c) {
  const char* key = "current_play_status";
  const char* error = "Could not get the current play status";
  int32_t* v = c->work.v;
  int32_t got[2] = {0, 0};
  switch (c->step) {
    case 0:
      memset(c->work.v, 0, sizeof c->work.v);
      return status_next(c);
    case 1:
    case 2:
    case 3: {
      static const uint8_t kType[] = {0, 1, 0, 3};
      if (iap1_read_display_info(c, kType[c->step], got) != IAP1_OK) return iap1_done(c, key, 0, error);
      v[c->step == 1 ? 0 : c->step == 2 ? 1 : 2] = got[0];
      return status_next(c);
    }
    default: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x13, &n);
      if (!p || n < 9 || p[0] != 0) return iap1_done(c, key, 0, error);
      v[3] = static_cast<int32_t>(iap1_be32(p + 5));
      return status_next(c);
    }
  }
}

// ---- chapters

int chapter_query(iap1_context* c, const char* key, int which, const char* error) {
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x0002);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x0003, &n);
  if (!p || n < 8) return iap1_done_quiet(c, key, -1, error);
  return iap1_done(c, key, static_cast<int32_t>(iap1_be32(p + 4 * which)));
}

int ex_chapter_index(iap1_context* c) {
  return chapter_query(c, "chapter_index", 0, "Could not get the current chapter index");
}
int ex_chapter_count(iap1_context* c) {
  return chapter_query(c, "chapter_count", 1, "Could not get the current chapter count");
}

int ex_set_chapter(iap1_context* c) {
  uint8_t p[4];
  iap1_put32(p, iap1_param_u32(c, "index"));
  return iap1_run_acked(c, {"set_current_playing_track_chapter", IAP1_LINGO_EXTENDED, 0x0004, 0,
                            "Could not set the current playing track chapter", false},
                        p, sizeof p);
}

int ex_chapter_status(iap1_context* c) {
  const char* key = "get_current_playing_track_chapter_play_status";
  if (c->step == 0) {
    uint8_t p[4];
    iap1_put32(p, iap1_param_u32(c, "index"));
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x0005, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x0006, &n);
  if (!p || n < 8)
    return iap1_done_quiet(c, key, 0, "Could not get the current playing track chapter play status");
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(1));
  serialize_hash_add(h, "chapter_length", serialize_int(static_cast<int32_t>(iap1_be32(p))));
  serialize_hash_add(h, "chapter_position", serialize_int(static_cast<int32_t>(iap1_be32(p + 4))));
  return iap1_done_tree(c, h);
}

int ex_audiobook(iap1_context* c) { return iap1_done(c, "is_audiobook_explicitly", c->cached.audiobook); }
int ex_contains_video(iap1_context* c) {
  return iap1_done(c, "contains_video_explicitly", c->cached.contains_video);
}

}  // namespace

iap1_executor iap1_playback_executor(uint32_t type) {
  switch (type) {
    case 7: return ex_play;
    case 8: return ex_pause;
    case 9: return ex_stop;
    case 11: return ex_fast_forward;
    case 12: return ex_rewind;
    case 13: return ex_end_seek;
    case 15: return ex_previous;
    case 16: return ex_next;
    case 17: return ex_mute;
    case 18: return ex_buttons_up;
    case 104: return ex_volume_up;
    case 105: return ex_volume_down;
    case 72: return ex_context_button;
    case 73: return ex_video_button;
    case 74: return ex_audio_button;
    case 75: return ex_radio_button;
    case 76: return ex_camera_button;
    case 87: return ex_rotation;
    case 30: return ex_set_shuffle;
    case 33: return ex_set_repeat;
    case 26: return ex_is_shuffle;
    case 35: return ex_is_repeat;
    case 60: return ex_set_position;
    case 130: return ex_set_track;
    case 55: return ex_track_index;
    case 54: return ex_play_status;
    case 135: return ex_chapter_index;
    case 136: return ex_chapter_count;
    case 137: return ex_set_chapter;
    case 138: return ex_chapter_status;
    case 24: return ex_audiobook;
    case 25: return ex_contains_video;
    default: return nullptr;
  }
}

extern "C" void iap1_repeat_stop(iap1_context* c) {
  iap1_repeat* r = c->repeat;
  if (!r) return;
  pthread_mutex_lock(&r->mutex);
  r->stop = true;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
  pthread_join(r->thread, nullptr);
  pthread_mutex_destroy(&r->mutex);
  pthread_cond_destroy(&r->cond);
  delete r->scratch;
  delete r;
  c->repeat = nullptr;
}
