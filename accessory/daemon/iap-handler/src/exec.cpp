// Shared pieces of the request executors and the table of message types.
#define LOG_TAG "appledevd"
#include "exec.h"

#include <hu/utf8.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iap1/iap1_host.h>

// Carries a request executor through its cycle: send a command, read the device's reply from the
// context's buffer, deliver one result and end. While an executor waits, it leaves c->executor set
// and keeps its place in c->step; the iap1_done family reports the outcome and clears both.
// iap1_answer matches a reply by lingo and command and returns a pointer into the caller's frame
// copy, so that frame must outlive the pointer. Display answers also refresh the context's cache
// with a time stamp that iap1_fresh judges.
const uint8_t* iap1_answer(iap1_context* c, iap1_frame* f, uint8_t lingo, uint16_t command,
                           uint32_t* n) {
  *n = 0;
  if (iap1_read_frame(f, c) != 0) return nullptr;
  if (f->lingo != lingo || f->command != command) return nullptr;
  return iap1_body(f, c, n);
}

int iap1_read_ack(iap1_context* c, uint8_t lingo, uint16_t command) {
  switch (lingo) {
    case IAP1_LINGO_GENERAL: return iap1_check_ack(c, command);
    case IAP1_LINGO_EXTENDED: return iap1_check_ext_ack(c, command);
    case IAP1_LINGO_IPODOUT: return iap1_check_ipodout_ack(c, command);
    case IAP1_LINGO_STORAGE: return CmdiPodAck(c, command);
    default: break;
  }
  // Lingoes 0x02, 0x03, 0x0A, 0x0E: (status, command) in the lingo's ACK.
  iap1_frame f;
  uint32_t n = 0;
  uint16_t ack = lingo == IAP1_LINGO_BUTTON ? 0x01 : 0x00;
  // Reading here does not consume the buffer, so iap1_check_lingo_ack can parse the same frame
  // again below. The pending case has to be caught first, because that reader has no pending
  // result.
  const uint8_t* p = iap1_answer(c, &f, lingo, ack, &n);
  if (!p || n < 2 || p[1] != (command & 0xFF)) return IAP1_UNEXPECTED;
  if (p[0] == 6 && n == 6) return IAP1_PENDING;
  return iap1_check_lingo_ack(c, lingo, command);
}

int iap1_done(iap1_context* c, const char* key, int value, const char* error, int result) {
  // The error must be stored before the report, which reads it back through iap1_last_error. A
  // null error leaves the previously stored text alone.
  if (error) iap1_set_error(error);
  iap1_report(c, key, value, error ? iap1_last_error() : nullptr);
  return iap1_end(c, result);
}

int iap1_done_quiet(iap1_context* c, const char* key, int value, const char* error, int result) {
  if (error) iap1_set_error(error);
  iap1_report(c, key, value, nullptr);
  return iap1_end(c, result);
}

int iap1_done_tree(iap1_context* c, serialize_value* tree, int result) {
  sendReturnValue(c, tree);
  return iap1_end(c, result);
}

int iap1_send_buttons(iap1_context* c, uint32_t bits) {
  uint8_t p[4];
  // Bits 0x00000201 go out as 01 02 00 00.
  for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(bits >> (8 * k));
  return iap1_send(c, IAP1_LINGO_BUTTON, 0x00, p, 4);
}

size_t iap1_text(const uint8_t* p, uint32_t n, char* out, size_t cap) {
  const void* z = p ? memchr(p, 0, n) : nullptr;
  // Without a NUL among the n bytes the whole n is taken; a null p counts as length 0.
  size_t len = !p ? 0 : z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : n;
  return hu_utf8_fix(reinterpret_cast<const char*>(p), len, out, cap);
}

uint32_t iap1_param_u32(const iap1_context* c, const char* key) {
  char v[32];
  if (iap1_param(key, c->request, v, sizeof v) <= 0) return 0;
  // strtoul rather than atoi keeps values above 2147483647 intact. Text that does not start with a
  // number gives 0.
  return static_cast<uint32_t>(strtoul(v, nullptr, 10));
}

// The bytes after the entry "<key>=" in the request, to its end; found by
// the whole key, so "location_data_len" never hides "location_data".
const uint8_t* iap1_request_value(const iap1_context* c, const char* key, uint32_t* avail) {
  *avail = 0;
  uint32_t len = c->request_length;
  if (len && c->request[len - 1] == 0) len--;  // the request's own terminator
  const char* r = c->request;
  size_t kl = strlen(key);
  for (uint32_t k = 0; k + kl + 1 <= len; k++) {
    if ((k == 0 || r[k - 1] == ';') && memcmp(r + k, key, kl) == 0 && r[k + kl] == '=') {
      *avail = static_cast<uint32_t>(len - k - kl - 1);
      return reinterpret_cast<const uint8_t*>(r + k + kl + 1);
    }
  }
  return nullptr;
}

bool iap1_fresh(int64_t learnt_ms) {
  // A stamp of 0 means the value was never learnt, as clear_cached leaves it.
  if (learnt_ms <= 0) return false;
  int64_t age = iap1_now_ms() - learnt_ms;
  return age >= 0 && age <= 1000;
}

int iap1_ask_display_info(iap1_context* c, uint8_t type) {
  return iap1_send(c, IAP1_LINGO_DISPLAY, 0x0C, &type, 1);
}

int iap1_read_display_info(iap1_context* c, uint8_t type, int32_t out[2]) {
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x0D, &n);
  if (!p || n < 1 || p[0] != type) return IAP1_FAIL;
  int64_t now = iap1_now_ms();
  iap1_cached& s = c->cached;
  switch (type) {
    case 0:
      if (n < 5) return IAP1_FAIL;
      out[0] = s.position = static_cast<int32_t>(iap1_be32(p + 1));
      s.position_ms = now;
      return IAP1_OK;
    case 1:
      if (n < 5) return IAP1_FAIL;
      out[0] = s.track_index = static_cast<int32_t>(iap1_be32(p + 1));
      s.track_index_ms = now;
      return IAP1_OK;
    case 2:
      // Type byte, four bytes skipped here, then two 16-bit numbers: 9 in all. Ending in 00 0C 00
      // 03, the answer gives count 12 and index 3. A short answer leaves out and the cache
      // untouched.
      if (n < 9) return IAP1_FAIL;
      out[0] = s.chapter_count = iap1_be16(p + 5);
      out[1] = s.chapter_index = iap1_be16(p + 7);
      s.chapter_ms = now;
      return IAP1_OK;
    case 3:
      if (n < 2) return IAP1_FAIL;
      out[0] = s.play_state = p[1];
      s.play_state_ms = now;
      return IAP1_OK;
    default:
      return IAP1_FAIL;
  }
}

int iap1_run_acked(iap1_context* c, const iap1_acked& a, const uint8_t* p, uint32_t n) {
  if (c->step == 0) {
    if (iap1_send(c, a.lingo, a.command, p, n) != 0) {
      return a.error_key ? iap1_done(c, a.key, a.fail_value, a.error)
                         : iap1_done_quiet(c, a.key, a.fail_value, a.error);
    }
    // Returning without iap1_end keeps the executor installed, so the device's next frame calls it
    // again at step 1. A pending ACK uses the same route and waits for another frame.
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_read_ack(c, a.lingo, a.command);
  if (r == IAP1_PENDING) return IAP1_OK;
  if (r == IAP1_OK) return iap1_done(c, a.key, 1);
  return a.error_key ? iap1_done(c, a.key, a.fail_value, a.error)
                     : iap1_done_quiet(c, a.key, a.fail_value, a.error);
}

extern "C" {

iap1_executor iap1_request_executor(uint32_t type) {
  iap1_executor (*const tables[])(uint32_t) = {iap1_playback_executor, iap1_database_executor,
                                               iap1_artwork_executor,  iap1_modes_executor,
                                               iap1_tag_executor,      iap1_settings_executor};
  // The first table that knows the type wins, so a type listed in two families would run the
  // earlier one.
  for (auto t : tables)
    if (iap1_executor e = t(type)) return e;
  return nullptr;
}

void iap1_work_clear(iap1_context* c) {
  iap1_work& w = c->work;
  // The trees must be freed before the memset wipes the only pointers held here.
  serialize_free(w.tree);
  serialize_free(w.art);
  memset(&w, 0, sizeof w);
  w.format_count = -1;
  w.list_last = -1;
  w.initial_play_state = -1;
}

}  // extern "C"
