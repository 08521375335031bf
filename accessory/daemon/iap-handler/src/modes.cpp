// Accessory modes: extended interface mode with play-status notifications,
// the mode query, iPod Out mode with its options and navigation, launching
// an application, colour display limits and the video delay.
#define LOG_TAG "appledevd"
#include <hu/clock.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>

#include <iap1/iap1_host.h>

#include "exec.h"

namespace {

const char* const kModeKey = "mode_changed";

int mode_failed(iap1_context* c, const char* error) { return iap1_done(c, kModeKey, -1, error, IAP1_FAIL); }

// Lingo versions asked before notifications on devices identified without IDPS.
int version_lingo(const iap1_context* c, int index) {
  // Lingo 0x0A stands last so that the count alone can leave it out: without digital audio,
  // indexes 0 to 2 give 0x00, 0x04 and 0x03, and index 3 gives -1, which ends the queries.
  static const uint8_t kLingoes[] = {0x00, 0x04, 0x03, 0x0A};
  int count = c->device->digital_audio ? 4 : 3;
  return index < count ? kLingoes[index] : -1;
}

// The device answers 0x001C no sooner than a second after its last answer.
int ask_play_status(iap1_context* c) {
  // With the last answer at 5000 ms and the clock at 5400 ms the wait is 600 ms, and it blocks the
  // calling thread. While last_status_ms is 0 the query goes out at once.
  if (c->work.last_status_ms > 0) {
    int64_t wait = c->work.last_status_ms + 1000 - iap1_now_ms();
    if (wait > 0) hu_msleep(static_cast<uint64_t>(wait));
  }
  iap1_send(c, IAP1_LINGO_EXTENDED, 0x001C);
  c->step = 17;
  return IAP1_OK;
}

// Each call handles the reply named by c->step and sends the next command: version queries (1),
// the 0x4F answer (10, 11), notifications (12), play state (13), application name (14), mode
// switch (15, 16) and play status (17). device->mode is set only in the last step, so a failure on
// the way leaves it as it was.
int ex_enter_extended(iap1_context* c) {
  iap1_work& w = c->work;
  switch (c->step) {
    case 0:
      w.initial_play_state = -1;
      w.playing_app[0] = 0;
      if (!c->idps_allowed) {
        w.v[0] = 0;
        const uint8_t lingo = static_cast<uint8_t>(version_lingo(c, 0));
        iap1_send(c, IAP1_LINGO_GENERAL, 0x0F, &lingo, 1);
        c->step = 1;
        return IAP1_OK;
      }
      iap1_send(c, IAP1_LINGO_GENERAL, 0x4F);
      c->step = 10;
      return IAP1_OK;
    case 1: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x10, &n);
      if (!p || n < 3 || p[0] != version_lingo(c, w.v[0]))
        return mode_failed(c, "Could not set mode: Can't check the lingo version");
      // The step stays at 1 until the list is used up: the answer for 0x00 brings the question for
      // 0x04, and so on. Then comes the 0x4F query with which devices identified through IDPS
      // start.
      int next = version_lingo(c, ++w.v[0]);
      if (next >= 0) {
        const uint8_t lingo = static_cast<uint8_t>(next);
        iap1_send(c, IAP1_LINGO_GENERAL, 0x0F, &lingo, 1);
        return IAP1_OK;
      }
      iap1_send(c, IAP1_LINGO_GENERAL, 0x4F);
      c->step = 10;
      return IAP1_OK;
    }
    case 10: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x51, &n);
      if (!p || n < 7) return mode_failed(c, "Could not set mode");
      // Bit 1 of the seventh byte: 0x02 gives 1, 0x05 gives 0. When set, 0x49 goes out and an
      // answer is awaited before the events are requested; otherwise control falls into case 11
      // and requests them now.
      int changed = p[6] >> 1 & 1;
      printf("status %d dbchange %d\n", p[0], changed);
      if (changed) {
        static const uint8_t kMask[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x04};
        iap1_send(c, IAP1_LINGO_GENERAL, 0x49, kMask, sizeof kMask);
        c->step = 11;
        return IAP1_OK;
      }
      [[fallthrough]];
    }
    case 11: {
      static const uint8_t kEvents[4] = {0x00, 0x02, 0xC1, 0x8F};
      iap1_send(c, IAP1_LINGO_DISPLAY, 0x08, kEvents, sizeof kEvents);
      c->step = 12;
      return IAP1_OK;
    }
    case 12: {
      iap1_frame f;
      if (iap1_read_frame(&f, c) != 0) return mode_failed(c, "Could not set mode");
      c->cached.notifications_off = 0;
      iap1_ask_display_info(c, 3);
      c->step = 13;
      return IAP1_OK;
    }
    case 13: {
      int32_t v[2] = {-1, 0};
      // When the display answer is not usable, the -1 from step 0 stays and is what init_state
      // reports at the end; the mode entry goes on.
      if (iap1_read_display_info(c, 3, v) == IAP1_OK) w.initial_play_state = v[0];
      iap1_send(c, IAP1_LINGO_GENERAL, 0x65);
      c->step = 14;
      return IAP1_OK;
    }
    case 14: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x66, &n);
      iap1_text(p, n, w.playing_app, IAP1_APP_NAME_MAX);
      const uint8_t mode = 1;
      iap1_send(c, IAP1_LINGO_GENERAL, 0x37, &mode, 1);
      c->step = 15;
      return IAP1_OK;
    }
    case 15:
    case 16: {
      // Both steps share this code and differ in the command acknowledged. A refused 0x37 is
      // followed by one try with 0x05, and a refusal of that ends the request. While the
      // acknowledgement is pending the step is kept, so the next call reads again.
      int r = iap1_check_ack(c, c->step == 15 ? 0x37 : 0x05);
      if (r == IAP1_PENDING) return IAP1_OK;
      if (r == IAP1_OK) return ask_play_status(c);
      if (c->step == 16) return mode_failed(c, "Could not enter extended interface mode");
      iap1_send(c, IAP1_LINGO_GENERAL, 0x05);
      c->step = 16;
      return IAP1_OK;
    }
    default: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x001D, &n);
      if (!p || n != 9) return mode_failed(c, "Could not set play status change notification");
      // ask_play_status measures its one-second gap from this time. The results then go out in
      // order: mode_changed, the playing application, and init_state last.
      w.last_status_ms = iap1_now_ms();
      c->device->mode = 1;
      iap1_report(c, kModeKey, 1, nullptr);
      serialize_value* h = serialize_hash();
      serialize_hash_add(h, "playing_app", serialize_string(w.playing_app));
      // The tree is handed over and freed there, so h must not be used after this call.
      sendReturnValue(c, h);
      return iap1_done(c, "init_state", w.initial_play_state);
    }
  }
}

// Asks the device instead of answering from c->device->mode, and leaves that field alone. Without
// a usable answer the result is -1.
int ex_get_mode(iap1_context* c) {
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_GENERAL, 0x35);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x36, &n);
  return iap1_done(c, "getmode", p && n >= 1 ? p[0] : -1);
}

// ---- iPod Out

bool ipod_out_capable(iap1_context* c, const char* key) {
  // On false the request has already been answered under `key`, so the caller must return without
  // sending. The flag comes from the low byte of the lingo 0x0D options.
  if (c->device->ipod_out) return true;
  iap1_done(c, key, -1, "iPod Out Mode is not supported");
  return false;
}

// Step 0 sends the mode, later calls read the acknowledgement. device->mode changes only once the
// device accepts, because ex_navigate and ex_exit_video_out decide by it.
int switch_video_mode(iap1_context* c, const char* key, uint8_t mode, const char* error) {
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_GENERAL, 0x37, &mode, 1);
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_check_ack(c, 0x37);
  if (r == IAP1_PENDING) {
    fprintf(stderr, "\033[31mFIXME - ACK_PENDING\033[0m\n");
    return IAP1_OK;
  }
  // A refusal leaves the device where it was.
  if (r != IAP1_OK) return iap1_done(c, key, -1, error);
  c->device->mode = mode;
  return iap1_done(c, key, 1);
}

int ex_enter_video_out(iap1_context* c) {
  if (c->step == 0 && !ipod_out_capable(c, "enter_videooutmode")) return IAP1_OK;
  return switch_video_mode(c, "enter_videooutmode", 2, "Could not enter iPod Out mode");
}

int ex_exit_video_out(iap1_context* c) {
  if (c->step == 0 && c->device->mode != 2) return iap1_done(c, "exit_videooutmode", -1, "Not in Out Mode");
  return switch_video_mode(c, "exit_videooutmode", 1, "Could not exit iPod Out mode");
}

int ex_get_video_options(iap1_context* c) {
  const char* key = "get_videomodeoptions";
  if (c->step == 0) {
    if (!ipod_out_capable(c, key)) return IAP1_OK;
    const uint8_t option = static_cast<uint8_t>(iap1_param_u32(c, "option"));
    iap1_send(c, IAP1_LINGO_IPODOUT, 0x01, &option, 1);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return iap1_done(c, key, -1);
  uint32_t n = 0;
  const uint8_t* p = iap1_body(&f, c, &n);
  if (f.command != 0x02) {
    iap1_check_ipodout_ack(c, 0x01);
    IPOD_LOGE_TAG(LOG_TAG, "ERROR CmdRetVideoOptions CMD_GET_IPOD_OUT_OPTIONS this packet id = %d 0x%02x\n",
                  f.command, f.command);
    IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "CmdRetVideoOptions", __LINE__);
    IPOD_LOGE_TAG(LOG_TAG, "ERROR CmdRetVideoOptions length returned = %d 0x%02xn", n, n);
    IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "CmdRetVideoOptions", __LINE__);
    return iap1_done(c, key, -1);
  }
  if (f.lingo != IAP1_LINGO_IPODOUT) {
    IPOD_LOGE_TAG(LOG_TAG, "wrong lingo\n");
    return iap1_done(c, key, -1);
  }
  if (n <= 5) return iap1_done(c, key, -1);
  // The value lies in the fourth and fifth bytes; the mask keeps the low three bits of each of its
  // last three hex digits, so 0x8F9A becomes 0x0712.
  return iap1_done(c, key, iap1_be16(p + 3) & 0x0777);
}

int ex_set_video_options(iap1_context* c) {
  if (c->step == 0 && !ipod_out_capable(c, "set_videomodeoptions")) return IAP1_OK;
  uint8_t p[4];
  iap1_put32(p, iap1_param_u32(c, "option"));
  return iap1_run_acked(c, {"set_videomodeoptions", IAP1_LINGO_IPODOUT, 0x03, 0, nullptr, false}, p, 4);
}

int ex_set_video_state(iap1_context* c) {
  if (c->step == 0 && !ipod_out_capable(c, "set_videooutstatechange")) return IAP1_OK;
  const uint8_t p[1] = {static_cast<uint8_t>(iap1_param_u32(c, "state"))};
  return iap1_run_acked(c, {"set_videooutstatechange", IAP1_LINGO_IPODOUT, 0x04, 0, nullptr, false}, p, 1);
}

// The bit goes in the second byte, and the length depends on transaction ids: `select` is 00 01 00
// 00 00 with them and 00 01 without. A bit of 0 releases the button.
int send_navigation(iap1_context* c, uint8_t bit) {
  uint8_t p[5] = {0, bit, 0, 0, 0};
  return iap1_send(c, IAP1_LINGO_BUTTON, 0x0B, p, c->device->uses_tid ? 5 : 2);
}

int ex_navigate(iap1_context* c) {
  const char* key = "set_navigate";
  // Step 1 belongs to a move already sent, so it is handled before the mode and parameter checks,
  // which apply to new requests.
  if (c->step == 1) {
    int r = iap1_read_ack(c, IAP1_LINGO_BUTTON, 0x0B);
    if (r == IAP1_PENDING) return IAP1_OK;
    return r == IAP1_OK ? iap1_done(c, key, 1) : iap1_done(c, key, 0, "Could not control iPod playback");
  }
  if (c->device->mode != 2) return iap1_done(c, key, 0, "Invalid mode for iPodOutNavigate");
  char button[32];
  if (iap1_param("button", c->request, button, sizeof button) <= 0)
    return iap1_done(c, key, 0, "Could not find 'button' parameter when calling iPodOutNavigate");
  static const struct {
    const char* name;
    uint32_t bits;
  } kPresses[] = {{"playpause", 0x00000001},       {"nexttrack", 0x00000008}, {"previoustrack", 0x00000010},
                  {"playresume", 0x00000100},      {"pause", 0x00000200},     {"beginfastfoward", 0x00100000},
                  {"beginreverse", 0x00200000}};
  for (const auto& b : kPresses) {
    if (strcmp(button, b.name) != 0) continue;
    // Playback buttons finish at once, with no acknowledgement awaited, unlike the moves below.
    iap1_send_buttons(c, b.bits);
    return iap1_done(c, key, 1);
  }
  static const struct {
    const char* name;
    uint8_t bit;
  } kMoves[] = {{"select", 0x01}, {"left", 0x02}, {"right", 0x04}, {"up", 0x08}, {"down", 0x10}, {"menu", 0x20}};
  for (const auto& m : kMoves) {
    if (strcmp(button, m.name) != 0) continue;
    send_navigation(c, m.bit);
    // Holds the press for 30 ms, blocking the thread, before the release that ends it.
    hu_msleep(30);
    send_navigation(c, 0);
    c->step = 1;
    return IAP1_OK;
  }
  return iap1_done(c, key, 0, "Specified iPod Out control unrecognized");
}

// ---- the rest

int ex_color_size(iap1_context* c) {
  const char* key = "color_size";
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x0039);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x003A, &n);
  // Five bytes are needed, two each for width and height and one for the format: 01 40 00 F0 02
  // gives 320, 240 and 2.
  if (!p || n < 5) return iap1_done(c, key, -1, "Could not get the colour display limits");
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_string("color_size"));
  serialize_hash_add(h, "maxImageWidth", serialize_int(iap1_be16(p)));
  serialize_hash_add(h, "maxImageHeigh", serialize_int(iap1_be16(p + 2)));
  serialize_hash_add(h, "pixelFormat", serialize_int(p[4]));
  return iap1_done_tree(c, h);
}

int ex_launch(iap1_context* c) {
  const char* key = "launch_application";
  if (c->step == 0) {
    char app[1024];
    iap1_param("application", c->request, app, sizeof app);
    // Three fixed bytes, then the name and its NUL: a 5-character name makes 3 + 5 + 1 = 9 bytes.
    // The array has room for the longest string app can hold, 1023 characters and the NUL.
    uint8_t p[3 + sizeof app] = {0, 2, 0};
    size_t len = strlen(app);
    memcpy(p + 3, app, len + 1);
    iap1_send(c, IAP1_LINGO_GENERAL, 0x64, p, static_cast<uint32_t>(3 + len + 1));
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_check_ack(c, 0x64);
  if (r == IAP1_PENDING) return IAP1_OK;
  return r == IAP1_OK ? iap1_done(c, key, 1) : iap1_done(c, key, -1, "Could not launch application");
}

int ex_video_delay(iap1_context* c) {
  uint8_t p[4];
  // Sent as four bytes, most significant first: a delay of 250 becomes 00 00 00 FA.
  iap1_put32(p, iap1_param_u32(c, "delay"));
  return iap1_run_acked(c, {"video_delay", IAP1_LINGO_AUDIO, 0x05, 0, nullptr, false}, p, 4);
}

}  // namespace

// Request types not listed here give nullptr, so the caller has to test the result. The executors
// send their first command at step 0 and must be started there.
iap1_executor iap1_modes_executor(uint32_t type) {
  switch (type) {
    case 48: return ex_enter_extended;
    case 49: return ex_get_mode;
    case 64: return ex_enter_video_out;
    case 65: return ex_exit_video_out;
    case 66: return ex_get_video_options;
    case 67: return ex_set_video_options;
    case 68: return ex_navigate;
    case 69: return ex_set_video_state;
    case 70: return ex_color_size;
    case 71: return ex_launch;
    case 84: return ex_video_delay;
    default: return nullptr;
  }
}
