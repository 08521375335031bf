// LATM/LOAS parser: sync layer, StreamMuxConfig (audioMuxVersion 0, one
// program and layer), PayloadLengthInfo and the payload bits.
#include "latmcore.h"

#include <hu/callgate.h>

#include <cstring>

namespace {

// Indexed by the 4-bit frequency index. Indexes 13 and 14 have no entry: read_asc turns them into
// rate 0, which it refuses, while 15 means the rate follows as 24 explicit bits.
constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000, 7350};

// Reads bits from the top of each byte down. A read past the end touches no memory: it sets over,
// which stays set, and returns 0, so callers can parse on and test over once at the end.
struct Bits {
  const uint8_t* p;
  uint32_t size;  // bytes
  uint64_t at = 0;  // bit position
  bool over = false;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (at >= (uint64_t)size * 8) {
        over = true;
        return 0;
      }
      v = (v << 1) | ((p[at >> 3] >> (7 - (at & 7))) & 1);
      at++;
    }
    return v;
  }
};

void (*g_frame_hook)(void) = nullptr;  // test seam

// Lives in memory from the caller's allocator and starts as zero bytes, so no constructor runs and
// a new parser is unconfigured. frame holds max_frame bytes and is overwritten by the next
// element, so a pointer from latm_parser_get_frame lasts until the next such call or close.
struct Parser {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  latm_alloc_fn alloc;
  latm_free_fn free;
  uint32_t kind;
  uint32_t max_frame;
  bool configured;
  uint32_t rate, channels, aot;
  uint8_t* frame;
};

bool read_asc(Bits& b, Parser* p) {
  uint32_t aot = b.get(5);
  if (aot == 31) aot = 32 + b.get(6);
  uint32_t fi = b.get(4);
  uint32_t rate = fi == 15 ? b.get(24) : (fi < 13 ? kRates[fi] : 0);
  uint32_t ch = b.get(4);
  // These two types wrap another one: the extension rate is skipped and the inner object type is
  // read, while rate keeps the first value.
  if (aot == 5 || aot == 29) {
    uint32_t ei = b.get(4);
    if (ei == 15) b.get(24);
    aot = b.get(5);
  }
  if (aot == 0 || aot > 23 || ch == 0 || ch > 7 || rate == 0) return false;  // no PCE support
  b.get(1);                // frameLengthFlag
  if (b.get(1)) b.get(14);  // dependsOnCoreCoder
  uint32_t ext = b.get(1);
  if (aot == 6 || aot == 20) b.get(3);
  if (ext) {
    if (aot == 22) b.get(16);
    if (aot == 17 || aot == 19 || aot == 20 || aot == 23) b.get(3);
    b.get(1);
  }
  p->aot = aot;
  p->rate = rate;
  p->channels = ch;
  return !b.over;
}

bool stream_mux_config(Bits& b, Parser* p) {
  if (b.get(1) != 0) return false;  // audioMuxVersion 1 not handled
  if (b.get(1) != 1) return false;  // allStreamsSameTimeFraming
  b.get(6);                          // numSubFrames
  if (b.get(4) != 0 || b.get(3) != 0) return false;  // one program, one layer
  if (!read_asc(b, p)) return false;
  if (b.get(3) != 0) return false;  // frameLengthType 0 only
  b.get(8);                          // latmBufferFullness
  if (b.get(1)) {                    // otherDataPresent
    uint32_t esc;
    do {
      esc = b.get(1);
      b.get(8);
    } while (esc && !b.over);
  }
  if (b.get(1)) b.get(8);  // crcCheckPresent
  // A config cut short by the end of the data also clears an earlier one, so elements that rely on
  // it are refused until a full config arrives.
  p->configured = !b.over;
  return p->configured;
}

// Parses one AudioMuxElement of n bytes.
int32_t mux_element(Parser* p, const uint8_t* d, uint32_t n, uint32_t* out_size) {
  Bits b{d, n};
  if (b.get(1) == 0) {
    if (!stream_mux_config(b, p)) return LATM_BAD;
  } else if (!p->configured) {
    return LATM_BAD;
  }
  // The length is a sum of bytes that ends at the first one below 255: 255, 255, 10 gives 520, and
  // exactly 255 is sent as 255, 0.
  uint32_t len = 0, tmp;
  do {
    tmp = b.get(8);
    len += tmp;
  } while (tmp == 255 && !b.over);
  // Checked before the copy: len must fit both the frame buffer and the bits left, computed in 64
  // bits so that a large len cannot wrap.
  if (b.over || len > p->max_frame || b.at + (uint64_t)len * 8 > (uint64_t)n * 8) return LATM_BAD;
  for (uint32_t i = 0; i < len; i++) p->frame[i] = (uint8_t)b.get(8);
  *out_size = len;
  return LATM_OK;
}

}  // namespace

extern "C" int32_t latm_parser_init(void** out, latm_alloc_fn alloc, latm_free_fn free, uint32_t flags,
                                    uint32_t max_frame, void*) {
  if (!out || !alloc || !free) return LATM_BAD;
  *out = nullptr;
  auto* p = static_cast<Parser*>(alloc(sizeof(Parser)));
  if (!p) return LATM_NOMEM;
  std::memset(p, 0, sizeof *p);
  hu_call_gate_init(&p->gate);
  p->alloc = alloc;
  p->free = free;
  p->kind = flags & 3;
  p->max_frame = max_frame ? (max_frame > 8192 ? 8192 : max_frame) : 8192;
  p->frame = static_cast<uint8_t*>(alloc(p->max_frame));
  if (!p->frame) {
    free(p);
    return LATM_NOMEM;
  }
  *out = p;
  return LATM_OK;
}

extern "C" void latm_parser_set_frame_hook(void (*hook)(void)) {
  __atomic_store_n(&g_frame_hook, hook, __ATOMIC_RELEASE);
}

extern "C" int32_t latm_parser_close(void* parser) {
  auto* p = static_cast<Parser*>(parser);
  if (!p) return LATM_BAD;
  // A frame in progress on another thread is waited for; calls that start
  // from now on are refused as without a parser.
  if (!hu_call_gate_close(&p->gate, nullptr, nullptr)) return LATM_BAD;
  hu_call_gate_destroy(&p->gate);
  // The gate has let the last call out, so nothing uses the buffer now. p goes last because it
  // holds the free function and the frame pointer.
  p->free(p->frame);
  p->free(p);
  return LATM_OK;
}

extern "C" int32_t latm_parser_get_frame(void* parser, const uint8_t* in, uint32_t in_size,
                                         const uint8_t** frame, uint32_t* frame_size, uint32_t* consumed) {
  auto* p = static_cast<Parser*>(parser);
  if (!p || !frame || !frame_size || !consumed) return LATM_BAD;
  hu::GateCall call(&p->gate);
  if (!call) return LATM_BAD;
  if (void (*hook)(void) = __atomic_load_n(&g_frame_hook, __ATOMIC_ACQUIRE)) hook();
  *consumed = 0;
  *frame = nullptr;
  *frame_size = 0;
  if (!in) return LATM_NEED_DATA;
  // The kind is settled once and kept for later calls. With fewer than 3 bytes it stays unknown,
  // and the LOAS scan below asks for more data with nothing consumed.
  if (p->kind == LATM_KIND_UNKNOWN && in_size >= 3) {
    // A sync word near the start makes it a LOAS stream.
    p->kind = LATM_KIND_RAW;
    for (uint32_t k = 0; k + 3 <= in_size && k < 4096; k++)
      if (in[k] == 0x56 && (in[k + 1] & 0xE0) == 0xE0) {
        p->kind = LATM_KIND_LOAS;
        break;
      }
  }
  if (p->kind == LATM_KIND_RAW) {
    int32_t r = mux_element(p, in, in_size, frame_size);
    if (r != LATM_OK) return r;
    *consumed = in_size;
    *frame = p->frame;
    return LATM_OK;
  }
  // LOAS: find the sync word, then one element of the given length.
  uint32_t k = 0;
  while (k + 3 <= in_size && !(in[k] == 0x56 && (in[k + 1] & 0xE0) == 0xE0)) k++;
  // Up to two trailing bytes are left unconsumed, so a sync word split between two calls is still
  // found.
  if (k + 3 > in_size) {
    *consumed = k;  // bytes without a sync word are dropped
    return LATM_NEED_DATA;
  }
  // 13 bits of length: 0x56 0xE1 0x20 gives 0x120, an element of 288 bytes.
  uint32_t len = ((uint32_t)(in[k + 1] & 0x1F) << 8) | in[k + 2];
  // The element is incomplete: just the bytes before the sync word are consumed, and the caller
  // must hand in the rest again with more behind it.
  if (k + 3 + len > in_size) {
    *consumed = k;
    return LATM_NEED_DATA;
  }
  int32_t r = mux_element(p, in + k + 3, len, frame_size);
  *consumed = k + 3 + len;  // a bad element is skipped whole
  if (r != LATM_OK) return r;
  *frame = p->frame;
  return LATM_OK;
}

extern "C" int32_t latm_parser_get_header_type(void* parser) {
  auto* p = static_cast<Parser*>(parser);
  if (!p) return 1;
  hu::GateCall call(&p->gate);
  return call && p->kind == LATM_KIND_LOAS ? 2 : 1;
}

extern "C" int32_t latm_parser_get_config(void* parser, uint32_t* rate, uint32_t* channels, uint32_t* aot) {
  auto* p = static_cast<Parser*>(parser);
  if (!p) return LATM_BAD;
  hu::GateCall call(&p->gate);
  if (!call || !p->configured) return LATM_BAD;
  if (rate) *rate = p->rate;
  if (channels) *channels = p->channels;
  if (aot) *aot = p->aot;
  return LATM_OK;
}
