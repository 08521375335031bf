/*
 * Runs one byte string through the iAP1 engine by three routes: as a device stream cut into
 * frames, as a ready frame in a private context, and as request text. Requests 50 and 5 are
 * processed first; the contexts then not marked free take their state from the first byte. The
 * bytes after it feed all three routes. The device session is static and shared by every call in
 * the process.
 */
#include "fuzz_one.h"

#include <appledev/ipod_context.h>
#include <iap1/iap1.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

ipod_device_session* device() {
  static ipod_daemon_context ctx;
  static ipod_device_session dev;
  static char proto[] = "com.fuzz.one";
  static char* protos[] = {proto};
  static char team[] = "TEAM";
  static bool ready = false;
  if (!ready) {
    ready = true;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&dev.mutex, &a);
    pthread_mutexattr_destroy(&a);
    dev.id = 3;
    dev.context = &ctx;
    ctx.eap_protocols = protos;
    ctx.eap_protocol_count = 1;
    ctx.app_match_team_id = team;
  }
  return &dev;
}

// The message points into a local string, so it is valid only during the call. "abc" goes out with
// length 4, its NUL counted; an empty text becomes a null pointer with length 0.
int post(uint32_t handle, uint32_t dev, uint32_t type, const char* text, ipod_device_session* s) {
  std::string data = text;
  iap1_handler_msg m{handle, dev, type, static_cast<uint32_t>(data.size() + 1), data.data()};
  if (data.empty()) {
    m.length = 0;
    m.data = nullptr;
  }
  return iap1_handler_process(&m, s);
}

}  // namespace

void iap1_fuzz_one(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return;
  ipod_device_session* d = device();
  post(0, 0, 50, "", nullptr);
  uint8_t mode = data[0];
  post(9, d->id, 5, "type=1;dal=1;product=4704", d);
  for (int i = 0; i < IAP1_CONTEXTS; i++) {
    iap1_context* c = iap1_context_at(i);
    if (c->free) continue;
    // Mode 0x1D, for example, gives started 1, no transaction ids, legacy stage 1 and step 3.
    c->started = mode & 1;
    c->device->uses_tid = (mode >> 1) & 1;
    if (mode & 4) c->legacy_stage = 1;
    c->step = (mode >> 3) % 14;
  }
  const uint8_t* p = data + 1;
  uint32_t n = static_cast<uint32_t>(size - 1);
  iap1_frame* rec = nullptr;
  while (n > 0) {
    // An unfinished frame is kept across rounds; only a complete or failed one is replaced.
    if (!rec) rec = iap1_frame_new();
    int start = 0;
    uint32_t used = iap1_parse_bytes(p, n, rec, &start);
    if (used > n) __builtin_trap();
    if (rec->parser_state == IAP1_PARSE_COMPLETE) iap1_post_received_frame(d, rec);
    if (rec->parser_state == IAP1_PARSE_COMPLETE || rec->parser_state == IAP1_PARSE_ERROR) {
      iap1_frame_free(rec);
      rec = nullptr;
    }
    // Without this a parser that consumes nothing would loop forever.
    if (used == 0) break;
    p += used;
    n -= used;
  }
  iap1_frame_free(rec);

  // The whole input as a received frame, for the readers.
  auto c = std::make_unique<iap1_context>();
  iap1_device_record r{};
  r.uses_tid = mode & 1;
  c->device = &r;
  // Inputs may be larger than the context's buffer, so the copy is cut to fit.
  size_t k = size - 1 < IAP1_BUFFER_SIZE ? size - 1 : IAP1_BUFFER_SIZE;
  memcpy(c->buffer, data + 1, k);
  c->count = static_cast<uint32_t>(k);
  iap1_frame f;
  iap1_read_frame(&f, c.get());
  iap1_check_ack(c.get(), 0x38);
  iap1_check_button_ack(c.get(), 0x00);
  iap1_check_lingo_ack(c.get(), 0x03, 0x0E);
  iap1_check_ext_ack(c.get(), 0x29);
  iap1_check_ipodout_ack(c.get(), 0x05);
  CmdiPodAck(c.get(), 0x08);

  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  char out[64];
  iap1_param("type", text.c_str(), out, sizeof out);
  iap1_param_int(text.c_str(), "product");
  post(d->id, d->id, 53, "", nullptr);
}
