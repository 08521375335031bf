// The LATM/LOAS parser as a player drives it: the reads a demuxer hands over
// are gathered in the player's buffer and access units taken out of it
// (a raw stream: one AudioMuxElement per read). Input: the kind (0 found
// from the bytes, 1 LOAS, 2 raw), the largest frame (0: the parser's own),
// then reads, each a 16-bit big-endian length and its bytes.
// Seeds: ffmpeg's LOAS output of a short AAC sine (-f latm), whole, in
// reads of several sizes and stripped to its raw elements.
#include <latmcore.h>
#include <mediahost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "latm fuzz: %s\n", what);
  abort();
}

void check_config(void* p) {
  uint32_t rate = 0, channels = 0, aot = 0;
  if (latm_parser_get_config(p, &rate, &channels, &aot) != LATM_OK) return;
  if (rate == 0 || channels == 0 || channels > 7 || aot == 0 || aot > 23) fail("config out of range");
}

// One answer of the parser checked against what it was given.
void check_frame(int32_t r, const uint8_t* frame, uint32_t size, uint32_t used, uint32_t given,
                 uint32_t max_frame) {
  if (used > given) fail("consumed more than it was given");
  if (r == LATM_OK) {
    if (!frame || size > max_frame) fail("frame larger than the bound");
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < size; i++) sum = sum + frame[i];  // the whole frame is readable
  } else if (r != LATM_NEED_DATA && r != LATM_BAD) {
    fail("unknown answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static mediahost::Host* host = new mediahost::Host;
  media_host_record h = host->common();
  uint32_t kind = data[0] % 3;
  uint32_t max_frame = data[1] ? (uint32_t)data[1] * 16 : 0;
  void* p = nullptr;
  if (latm_parser_init(&p, h.alloc, h.free, kind, max_frame, nullptr) != LATM_OK) fail("init");
  uint32_t bound = max_frame ? max_frame : 8192;
  std::vector<uint8_t> pending;  // the player's buffer
  // Found from the first three bytes when the kind is not given.
  bool known = kind != LATM_KIND_UNKNOWN, raw = kind == LATM_KIND_RAW;
  size_t at = 2;
  int calls = 0;
  while (at + 2 <= size && calls < 4000) {
    size_t n = (size_t)data[at] << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    pending.insert(pending.end(), data + at, data + at + n);
    at += n;
    // Frames out of what is buffered until the parser needs more.
    while (!pending.empty() && calls++ < 4000) {
      const uint8_t* frame = nullptr;
      uint32_t fsize = 0, used = 0;
      // An exact-size copy: any read past what was given is a report.
      std::vector<uint8_t> in(pending);
      int32_t r = latm_parser_get_frame(p, in.data(), (uint32_t)in.size(), &frame, &fsize, &used);
      check_frame(r, frame, fsize, used, (uint32_t)in.size(), bound);
      check_config(p);
      int32_t type = latm_parser_get_header_type(p);
      if (type != 1 && type != 2) fail("header type");
      if (!known && in.size() >= 3) {
        known = true;
        raw = type == 1;
      }
      pending.erase(pending.begin(), pending.begin() + used);
      if (raw) {
        pending.clear();  // a raw read is one element, taken or refused whole
        break;
      }
      if (r == LATM_NEED_DATA || used == 0) break;
    }
  }
  if (latm_parser_close(p) != LATM_OK) fail("close");
  if (host->live_blocks() != 0) fail("blocks left after close");
  return 0;
}
