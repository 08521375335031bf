// Identification: the start executor, the IDPS procedure with its FID token
// list, the older procedure with the full identify, and the accessory
// information answers.
#define LOG_TAG "appledevd"
#include <hu/utf8.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <iap1/iap1.h>

#include "internal.h"

namespace {

constexpr const char* kIdentifyFailed = "Identification of iPod device failed";
// Lingoes whose options the IDPS procedure asks for, in order.
constexpr uint8_t kOptionOrder[] = {0x00, 0x04, 0x0A, 0x03, 0x0C, 0x02, 0x0E, 0x0D};
// Products that never get line-out or video tokens.
constexpr int32_t kNoVideoProducts[] = {0x1267, 0x12A8, 0x12AA, 0x12AB};
// The longest text a token can carry: its length byte also counts the
// type, subtype, selector and NUL bytes.
constexpr size_t kTokenTextMax = 251;

// Gives the place of a lingo in the session's iap1_lingo_options array, whose order is not that of
// kOptionOrder. 0x0C is asked for but gets -1, so iap1_read_lingo_options keeps only the storage
// flag for it.
int option_slot(uint8_t lingo) {
  switch (lingo) {
    case 0x00: return 0;
    case 0x04: return 1;
    case 0x0D: return 2;
    case 0x0A: return 3;
    case 0x03: return 4;
    case 0x02: return 5;
    case 0x0E: return 6;
    default: return -1;
  }
}

bool no_video_product(int32_t product) {
  for (int32_t p : kNoVideoProducts)
    if (p == product) return true;
  return false;
}

void finish(iap1_context* c) {
  c->executor = nullptr;
  c->step = 0;
}

// Reports init_state with 0 when a step failed or went unanswered, or with IAP1_UNEXPECTED when
// the token acknowledgement did not match. The error text has to be set first, because the report
// picks it up through iap1_last_error().
int identification_failed(iap1_context* c, int value) {
  iap1_set_error(kIdentifyFailed);
  finish(c);
  iap1_report(c, "init_state", value, iap1_last_error());
  return IAP1_FAIL;
}

// An identified device is ready once it is in extended interface mode: the
// core's session timer asks for it (at once).
void enter_extended_next(iap1_context* c) { iap1_report(c, "enter_extend_later", 0, nullptr); }

int identification_done(iap1_context* c) {
  finish(c);
  iap1_report(c, "init_state", 1, nullptr);
  enter_extended_next(c);
  return IAP1_OK;
}

int send_general(iap1_context* c, uint8_t command, const uint8_t* p, uint32_t n,
                 iap1_tid_kind tid = IAP1_TID_COUNTER) {
  return iap1_transmit(c, IAP1_LINGO_GENERAL, command, p, n, tid);
}

// Sends three big-endian words: lingo mask, options, device identifier. Bit n of the mask stands
// for lingo n: 0x101D has bits 0, 2, 3, 4 and 12, and digital audio adds bit 10 (0x400) for lingo
// 0x0A, giving 0x141D. The short form names the General lingo alone and leaves the other words
// zero.
int send_identify(iap1_context* c, bool full) {
  uint8_t p[12];
  uint32_t mask = !full ? 0x00000001u : c->device->digital_audio ? 0x0000141Du : 0x0000101Du;
  iap1_put32(p, mask);
  iap1_put32(p + 4, full ? IAP1_IDENTIFY_OPTIONS : 0);
  iap1_put32(p + 8, full ? IAP1_DEVICE_IDENTIFIER : 0);
  return send_general(c, 0x13, p, sizeof p);
}

int send_oldest_identify(iap1_context* c) {
  const uint8_t lingo = IAP1_LINGO_EXTENDED;
  return send_general(c, 0x01, &lingo, 1);
}

int request_options(iap1_context* c, uint8_t lingo) { return send_general(c, 0x4B, &lingo, 1); }

// Reads a General-lingo command of the device into f; its payload after
// the transaction id, or none when the frame is another one.
const uint8_t* read_general(iap1_context* c, iap1_frame* f, uint8_t command, uint32_t* n) {
  if (iap1_read_frame(f, c) != 0) return nullptr;
  if (f->lingo != IAP1_LINGO_GENERAL || f->command != command) return nullptr;
  return iap1_body(f, c, n);
}

// Looks at the raw payload, where the id still stands in the first two bytes; iap1_body skips it.
// Without transaction ids in use the frame passes.
bool has_tid(const iap1_frame& f, const iap1_context* c, uint16_t want) {
  if (!c->device->uses_tid) return true;
  return f.payload_length >= 2 && iap1_be16(f.payload) == want;
}

// The FID token list's acknowledgement: identify, capabilities and five
// accessory-information tokens, each with status 0, in that order.
bool fid_tokens_accepted(const uint8_t* p, uint32_t n) {
  static const uint8_t kFixed[2][4] = {{3, 0x00, 0x00, 0x00}, {3, 0x00, 0x01, 0x00}};
  uint32_t k = 1;  // the count byte
  if (n < 1) return false;
  // The first two entries take 4 bytes each and the next five take 5, so with the count byte an
  // accepted answer has at least 1 + 8 + 25 = 34 bytes. The length is checked before each read.
  for (const auto& t : kFixed) {
    if (k + 4 > n || memcmp(p + k, t, 4) != 0) return false;
    k += 4;
  }
  for (int i = 0; i < 5; i++) {
    if (k + 5 > n) return false;
    if (p[k] != 4 || p[k + 1] != 0x00 || p[k + 2] != 0x02 || p[k + 3] != 0x00) return false;
    k += 5;
  }
  return true;
}

void print_bits(uint64_t v, const char* const* names, int count) {
  for (int b = 0; b < count; b++) printf("%s %d\n", names[b], static_cast<int>(v >> b & 1));
}

void log_status(int status, int line) {
  __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "status: %d\n", status);
  __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "  %s:%d", "iPodDoIdentification", line);
}

// Token writer that never runs past the buffer.
struct token_writer {
  uint8_t* out;
  uint32_t size;
  uint32_t at = 1;  // after the count byte
  int count = 0;
  bool overflow = false;

  // Reserves a token of `length` bytes plus its length byte and returns where the content goes. On
  // a fresh writer, begin(5) puts 5 in out[1], returns out + 2 and moves `at` to 7. The caller
  // must fill exactly `length` bytes, since the next token starts right behind.
  uint8_t* begin(uint8_t length) {
    // A token that does not fit leaves `at` and `count` alone, and a shorter one after it could
    // still fit. The flag therefore stays set and makes iap1_build_fid_tokens give up the list.
    if (at + 1u + length > size) {
      overflow = true;
      return nullptr;
    }
    out[at] = length;
    uint8_t* p = out + at + 1;
    at += 1u + length;
    count++;
    return p;
  }
  void preference(uint8_t cls, uint8_t setting) {
    if (uint8_t* p = begin(5)) {
      p[0] = 0x00;
      p[1] = 0x03;
      p[2] = cls;
      p[3] = setting;
      p[4] = 1;
    }
  }
  // type, subtype, optional selector byte, text and its NUL
  void text(uint8_t subtype, int selector, const char* text) {
    // Valid UTF-8, as the device reads it, cut between characters.
    const std::string t = hu::utf8_fix(text, kTokenTextMax);
    const char* s = t.c_str();
    size_t len = t.size();
    // Bytes before the text: type and subtype, plus the selector unless it is negative. A 251-byte
    // text with a selector makes 251 + 3 + 1 = 255, the most the length byte can hold.
    uint8_t head = selector >= 0 ? 3 : 2;
    if (uint8_t* p = begin(static_cast<uint8_t>(len + head + 1))) {
      p[0] = 0x00;
      p[1] = subtype;
      if (selector >= 0) p[2] = static_cast<uint8_t>(selector);
      memcpy(p + head, s, len);
      p[head + len] = 0;
    }
  }
};

}  // namespace

extern "C" {

// Takes the answer to request_options: the lingo byte, then 64 option bits, most significant byte
// first. For lingoes such as 0x02 or 0x0C a valid answer alone sets the support flag, whatever the
// bits say; the IDPS executor clears it on failure.
int iap1_read_lingo_options(iap1_context* c, uint8_t lingo) {
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = read_general(c, &f, 0x4C, &n);
  if (!p || n < 9 || p[0] != lingo) return IAP1_FAIL;
  uint64_t bits = 0;
  // Bytes 00 00 00 00 00 00 20 01 give 0x2001. For lingo 0x00 the non-zero low byte then sets
  // line_out and video, and bit 13 sets app_communication.
  for (int k = 1; k <= 8; k++) bits = bits << 8 | p[k];
  iap1_device_record* r = c->device;
  uint8_t low = static_cast<uint8_t>(bits);
  switch (lingo) {
    case 0x00: {
      static const char* const kNames[] = {"Line Out", "Video output", "NTSC", "PAL", "Composite"};
      print_bits(bits, kNames, 5);
      r->line_out = r->video = low != 0;
      r->app_communication = static_cast<int>(bits >> 13 & 1);
      break;
    }
    case 0x02:
      r->button_lingo = 1;
      r->button_bits_2_3 = (bits & 0x0C) == 0x0C;
      r->button_bit_4 = static_cast<int>(bits >> 4 & 1);
      break;
    case 0x03:
      r->display_lingo = 1;
      break;
    case 0x04: {
      static const char* const kNames[] = {"video browsing",      "Get Info",
                                           "Nested Play list",    "Genius Play list",
                                           "set display image",   "can access list of cat",
                                           "play control"};
      print_bits(bits, kNames, 7);
      r->extended_lingo = 1;
      r->play_control = static_cast<int>(bits >> 6 & 1);
      r->get_info = static_cast<int>(bits >> 1 & 1);
      break;
    }
    case 0x0A: {
      static const char* const kNames[] = {"AV Synchronization"};
      print_bits(bits, kNames, 1);
      break;
    }
    case 0x0C:
      r->storage = 1;
      break;
    case 0x0D:
      r->ipod_out = low;
      break;
    case 0x0E:
      r->location = 1;
      break;
    default:
      break;
  }
  int slot = option_slot(lingo);
  if (slot >= 0 && c->session) c->session->iap1_lingo_options[slot] = bits;
  return IAP1_OK;
}

// Returns the length including the count byte, or 0 when the list does not fit. It works from the
// flags in the device record, so the lingo options must have been read before.
uint32_t iap1_build_fid_tokens(iap1_context* c, uint8_t* out, uint32_t size) {
  if (!out || size < 1) return 0;
  const iap1_device_record* r = c->device;
  bool video_ok = !no_video_product(c->product_id);
  ipod_daemon_context* dc = c->session ? c->session->context : nullptr;
  bool protocols = dc && dc->eap_protocols && dc->eap_protocol_count > 0;
  bool team = dc && dc->app_match_team_id;
  // Capability bit 9, the protocol tokens and the team id all hang on this one flag, so they
  // agree. An empty team id still counts here; just its token is left out.
  bool eap = r->app_communication && protocols && team;
  token_writer w{out, size};

  // 1: identify
  uint8_t lingoes[8];
  int nl = 0;
  lingoes[nl++] = 0x00;
  if (r->button_lingo) lingoes[nl++] = 0x02;
  if (r->display_lingo) lingoes[nl++] = 0x03;
  if (r->extended_lingo) lingoes[nl++] = 0x04;
  if (r->digital_audio) lingoes[nl++] = 0x0A;
  if (r->ipod_out) lingoes[nl++] = 0x0D;
  if (r->storage) lingoes[nl++] = 0x0C;
  if (r->location) lingoes[nl++] = 0x0E;
  // The content is three leading bytes, nl lingoes and two 4-byte words, or 11 + nl. Three lingoes
  // give 14, with the options at p + 6 and the identifier at p + 10.
  if (uint8_t* p = w.begin(static_cast<uint8_t>(12 + nl - 1))) {
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = static_cast<uint8_t>(nl);
    memcpy(p + 3, lingoes, nl);
    iap1_put32(p + 3 + nl, IAP1_IDENTIFY_OPTIONS);
    iap1_put32(p + 7 + nl, IAP1_DEVICE_IDENTIFIER);
  }
  // 2: capabilities
  uint64_t caps = 0;
  if (r->button_bits_2_3) caps |= 1ull << 17;
  if (r->button_bit_4) caps |= 1ull << 23;
  if (eap) caps |= 1ull << 9;
  if (r->transport == 1) {
    if (r->digital_audio) caps |= 1ull << 4;
    if (video_ok && r->line_out) caps |= 1ull << 0;
    if (video_ok && r->video) caps |= 1ull << 2;
  }
  if (uint8_t* p = w.begin(10)) {
    p[0] = 0x00;
    p[1] = 0x01;
    iap1_put64(p + 2, caps);
  }
  // 3-8: accessory information
  w.text(0x02, 0x01, c->name);
  for (int k = 0; k < 2; k++) {
    if (uint8_t* p = w.begin(6)) {
      p[0] = 0x00;
      p[1] = 0x02;
      p[2] = k == 0 ? 0x04 : 0x05;
      memcpy(p + 3, k == 0 ? c->firmware : c->hardware, 3);
    }
  }
  w.text(0x02, 0x06, c->manufacturer);
  w.text(0x02, 0x07, c->model);
  if (uint8_t* p = w.begin(7)) {
    p[0] = 0x00;
    p[1] = 0x02;
    p[2] = 0x0C;
    iap1_put32(p + 3, 0);
  }
  // 9-18: preferences
  bool video_tokens = video_ok && r->video;
  if (video_ok && r->line_out) w.preference(0x03, r->digital_audio ? 0 : 1);
  if (video_tokens) {
    w.preference(0x00, 1);
    w.preference(0x01, 1);
    w.preference(0x02, 0);
    w.preference(0x08, 1);
  } else if (r->ipod_out) {
    w.preference(0x02, 0);
    w.preference(0x08, 0);
    w.preference(0x00, 1);
  }
  if (r->button_bits_2_3) w.preference(0x14, 0);
  if (r->button_bit_4) w.preference(0x16, 0);
  // 19-21: external-accessory protocols and the team id
  if (eap) {
    int index = 0;
    for (int i = 0; i < dc->eap_protocol_count; i++) {
      const char* name = dc->eap_protocols[i];
      // Counted before the skip, so the index is the protocol's position in the configured array
      // plus one: with an empty second entry of three, indexes 1 and 3 are sent.
      index++;
      if (!name || !name[0]) continue;
      w.text(0x04, index, name);
      if (uint8_t* p = w.begin(4)) {
        p[0] = 0x00;
        p[1] = 0x08;
        p[2] = static_cast<uint8_t>(index);
        p[3] = 1;
      }
    }
    if (dc->app_match_team_id[0]) w.text(0x05, -1, dc->app_match_team_id);
  }
  // The count has to fit one byte and is known only now, so out[0] is filled last. A list that ran
  // out of room is dropped whole, not sent cut short.
  if (w.overflow || w.count > 255) return 0;
  out[0] = static_cast<uint8_t>(w.count);
  return w.at;
}

int iap1_send_accessory_info(iap1_context* c, uint8_t type) {
  uint8_t p[1 + 256];
  uint32_t n = 1;
  p[0] = type;
  auto text = [&](const char* s) {
    n = static_cast<uint32_t>(hu_utf8_fix(s, strlen(s), reinterpret_cast<char*>(p + 1), 256) + 2);
  };
  switch (type) {
    case 0x00:
      // One bit for each type this switch answers: types 0, 1, 4, 5, 6 and 7 give 0x01 + 0x02 +
      // 0x10 + 0x20 + 0x40 + 0x80 = 0xF3. Keep it in step with the cases.
      iap1_put32(p + 1, 0x000000F3u);
      n = 5;
      break;
    case 0x01: text(c->name); break;
    case 0x04:
      memcpy(p + 1, c->firmware, 3);
      n = 4;
      break;
    case 0x05:
      memcpy(p + 1, c->hardware, 3);
      n = 4;
      break;
    case 0x06: text(c->manufacturer); break;
    case 0x07: text(c->model); break;
    default:
      ALOGW("iap1: no accessory information of type %u; request left unanswered", type);
      return IAP1_FAIL;
  }
  int r = send_general(c, 0x28, p, n, IAP1_TID_NONE);
  if (type == 0x07 && c->legacy_stage) c->legacy_stage = 3;
  return r;
}

// Checks and stores the parameters at step 0 only. The IDPS executor moves c->step on, so later
// calls pass straight through to it.
int iap1_start_executor(iap1_context* c) {
  if (c->step == 0) {
    iap1_device_record* r = c->device;
    char type[8];
    int tl = iap1_param("type", c->request, type, sizeof type);
    c->product_id = iap1_param_int(c->request, "product");
    int dal = iap1_param_int(c->request, "dal");
    // 4 is the CarPlay tunnel: identified like Bluetooth (no digital audio).
    if (tl != 1 || (type[0] != '0' && type[0] != '1' && type[0] != '2' && type[0] != '4')) {
      IPOD_LOGE_TAG(LOG_TAG, "iap1: start refused for transport \"%s\"\n", type);
      finish(c);
      return IAP1_FAIL;
    }
    r->start_type = r->transport = type[0] - '0';
    // A dal value counts on transport 1 alone, so digital_audio ends up 0 on the others, and lingo
    // 0x0A stays out of the tokens and the identify mask.
    r->start_dal = r->transport == 1 ? dal : 0;
    r->digital_audio = r->start_dal != 0;
  }
  return iap1_idps_executor(c);
}

// Runs once per answer: a call handles the reply to the last command, sends the next one and
// returns IAP1_WAITING. Step 1 takes the reply to 0x38, steps 2 to 9 the options of one lingo
// each, 10 the payload size, 11 the token acknowledgement and 12 the final status.
int iap1_idps_executor(iap1_context* c) {
  iap1_device_record* r = c->device;
  int step = c->step;
  if (step == 0) {
    c->cached.play_state = -1;
    c->cached.play_state_ms = 0;
    c->cached.notifications_off = 1;
    if (!c->idps_allowed) {
      c->executor = iap1_legacy_executor;
      return iap1_legacy_executor(c);
    }
    r->uses_tid = 1;
    send_general(c, 0x38, nullptr, 0);
    c->step = 1;
    return IAP1_WAITING;
  }
  if (step == 1) {
    // Anything but IAP1_OK counts as no IDPS support. With idps_allowed cleared, ex_enter_extended
    // later asks for the lingo versions first. The step goes back to 0 because the legacy executor
    // sends its identify there.
    if (iap1_check_ack(c, 0x38) != IAP1_OK) {
      iap1_report(c, "IDPS", 0, nullptr);
      c->idps_allowed = 0;
      c->executor = iap1_legacy_executor;
      c->step = 0;
      return iap1_legacy_executor(c);
    }
    iap1_report(c, "IDPS", 1, nullptr);
    request_options(c, kOptionOrder[0]);
    c->step = 2;
    return IAP1_WAITING;
  }
  if (step >= 2 && step <= 9) {
    uint8_t lingo = kOptionOrder[step - 2];
    int res = iap1_read_lingo_options(c, lingo);
    // A lingo without a usable answer does not stop the sequence; clearing its flag keeps it out
    // of the token list.
    if (res != IAP1_OK) {
      switch (lingo) {
        case 0x02: r->button_lingo = 0; break;
        case 0x03: r->display_lingo = 0; break;
        case 0x04: r->extended_lingo = 0; break;
        case 0x0C: r->storage = 0; break;
        case 0x0D: r->ipod_out = 0; break;
        case 0x0E: r->location = 0; break;
        default: break;
      }
    }
    if (lingo == 0x0A) printf("audio lingo status=%d\n", res == IAP1_OK);
    if (lingo == 0x03) printf("display lingo status=%d\n", res == IAP1_OK);
    if (res != IAP1_OK && (lingo == 0x0C || lingo == 0x02 || lingo == 0x0D)) log_status(res, __LINE__);
    // The lingo just read is at step - 2, so step - 1 is the next: step 2 asks for 0x04, step 8
    // for 0x0D. At step 9 the table is used up and 0x11 follows.
    if (step < 9)
      request_options(c, kOptionOrder[step - 1]);
    else
      send_general(c, 0x11, nullptr, 0);
    c->step = step + 1;
    return IAP1_WAITING;
  }
  if (step == 10) {
    iap1_frame f;
    uint32_t n = 0;
    const uint8_t* p = read_general(c, &f, 0x12, &n);
    if (p && n >= 2) printf("transport max payload size=%d\n", iap1_be16(p));
    printf("\n>>>>>>>>>>>>>>>>>>> CmdSetFIDTokenValues\n\n");
    uint8_t tokens[IAP1_BUFFER_SIZE - 16];
    uint32_t len = iap1_build_fid_tokens(c, tokens, sizeof tokens);
    if (len == 0 || send_general(c, 0x39, tokens, len) != 0) return identification_failed(c, 0);
    c->step = 11;
    return IAP1_WAITING;
  }
  if (step == 11) {
    iap1_frame f;
    uint32_t n = 0;
    const uint8_t* p = read_general(c, &f, 0x3A, &n);
    if (!p) return identification_failed(c, 0);
    // tid_counter has already moved past the token command, hence the minus one. The cast keeps
    // the 16-bit wrap: a counter of 0 gives 0xFFFF.
    uint16_t sent = static_cast<uint16_t>(r->tid_counter - 1);
    if (!has_tid(f, c, sent) || !fid_tokens_accepted(p, n))
      return identification_failed(c, IAP1_UNEXPECTED);
    const uint8_t end = 0x00;
    send_general(c, 0x3B, &end, 1);
    c->step = 12;
    return IAP1_WAITING;
  }
  if (step == 12) {
    iap1_frame f;
    uint32_t n = 0;
    const uint8_t* p = read_general(c, &f, 0x3C, &n);
    uint16_t sent = static_cast<uint16_t>(r->tid_counter - 1);
    if (!p || n < 1 || !has_tid(f, c, sent)) return identification_failed(c, 0);
    // Status 0 completes the procedure. Another status switches to the full identify within this
    // same call, which needs step 0 to send its first command.
    if (p[0] == 0) return identification_done(c);
    c->executor = iap1_full_identify_executor;
    c->step = 0;
    return iap1_full_identify_executor(c);
  }
  return identification_failed(c, 0);
}

// Short identify without transaction ids. When accepted, it sets legacy_stage and reports no
// init_state here; an unexpected acknowledgement leads to the oldest identify, reported as success
// without waiting for an answer.
int iap1_legacy_executor(iap1_context* c) {
  if (c->step == 0) {
    c->device->uses_tid = 0;
    send_identify(c, false);
    c->step = 1;
    return IAP1_WAITING;
  }
  int res = iap1_check_ack(c, 0x13);
  finish(c);
  if (res == IAP1_OK) {
    c->legacy_stage = 1;  // the device asks for accessory information next
    return IAP1_OK;
  }
  if (res == IAP1_UNEXPECTED) {
    send_oldest_identify(c);
    iap1_report(c, "init_state", 1, nullptr);
    enter_extended_next(c);
    return IAP1_OK;
  }
  return identification_failed(c, 0);
}

// Takes over when IDPS ends with a non-zero status. The full identify and then one preference are
// sent, and the preference waits until the identify is acknowledged.
int iap1_full_identify_executor(iap1_context* c) {
  if (c->step == 0) {
    c->device->uses_tid = 0;
    send_identify(c, true);
    c->step = 1;
    return IAP1_WAITING;
  }
  if (c->step == 1) {
    int res = iap1_check_ack(c, 0x13);
    if (res == IAP1_UNEXPECTED) {
      send_oldest_identify(c);
      return identification_done(c);
    }
    if (res != IAP1_OK) return identification_failed(c, 0);
    const uint8_t pref[3] = {0x03, static_cast<uint8_t>(c->device->digital_audio ? 0 : 1), 1};
    send_general(c, 0x2B, pref, sizeof pref);
    c->step = 2;
    return IAP1_WAITING;
  }
  int res = iap1_check_ack(c, 0x2B);
  if (res != IAP1_OK) return identification_failed(c, 0);
  return identification_done(c);
}

}  // extern "C"
