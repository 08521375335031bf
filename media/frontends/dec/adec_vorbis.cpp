// Vorbis decoder front end over Tremor: four library-wide slots, header
// reading, 16-bit output and the 5.1-to-stereo downmix.
#include <dec_records.h>
#include <hu/callgate.h>
#include <tremor/ivorbiscodec.h>

#include <cstring>

int16_t convbuffer[VORBIS_CONVBUFFER_SAMPLES];
media_free_fn zdr_ogg_free = nullptr;
media_fill_fn zdr_ogg_memset = nullptr;
const int32_t VORBIS_6CH_2[2][8] = {{25129, 17768, 0, 21425, 13130, 7744, 0, 0},
                                    {0, 17768, 25129, 13130, 21425, 7744, 0, 0}};

namespace {

constexpr int kSlots = 4;
// Tremor failed: on a header or the synthesis set-up at init, on an audio
// packet at decode.
constexpr int32_t kErrHeader = -11;
constexpr int32_t kErrSynthesis = -11;

struct Slot {
  int busy;
  void* scratch;
  int downmix;
  ogg_packet packet;
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  int dsp_ready;
  int lapped;  // an audio block went in: every later one overlaps it, yields samples
};
Slot g_slots[kSlots + 1];  // 1-4 used
// Decodes of other threads in progress per slot; its close waits for them.
hu_call_gate g_slot_gates[kSlots + 1] = {HU_CALL_GATE_INITIALIZER, HU_CALL_GATE_INITIALIZER,
                                         HU_CALL_GATE_INITIALIZER, HU_CALL_GATE_INITIALIZER,
                                         HU_CALL_GATE_INITIALIZER};
int32_t (*g_synthesis_hook)(int32_t) = nullptr;

void wrap(ogg_packet* p, const uint8_t* data, long size, int bos) {
  std::memset(p, 0, sizeof *p);
  p->packet = const_cast<unsigned char*>(data);
  p->bytes = size;
  p->b_o_s = bos;
}

bool is_vorbis(const uint8_t* p) { return std::memcmp(p, "vorbis", 6) == 0; }

// Bytes a header occupies: the identification header is fixed, the comment
// header is walked, the setup header takes the rest.
long header_length(const uint8_t* p, long size) {
  if (size < 7) return size;
  if (p[0] == 1) return size < 30 ? size : 30;
  if (p[0] != 3) return size;
  long at = 7;
  auto u32 = [&](long& v) {
    if (at + 4 > size) return false;
    v = (long)((uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 |
               (uint32_t)p[at + 3] << 24);
    at += 4;
    return v >= 0;
  };
  long n = 0;
  if (!u32(n) || n > size - at) return size;
  at += n;
  long count = 0;
  if (!u32(count)) return size;
  for (long i = 0; i < count; i++) {
    if (!u32(n) || n > size - at) return size;
    at += n;
  }
  return at + 1 <= size ? at + 1 : size;  // framing bit
}

void release(Slot& s) {
  if (s.dsp_ready) {
    vorbis_block_clear(&s.block);
    vorbis_dsp_clear(&s.dsp);
  }
  vorbis_comment_clear(&s.comment);
  vorbis_info_clear(&s.info);
  if (s.scratch && zdr_ogg_free) zdr_ogg_free(s.scratch);
  std::memset(&s, 0, sizeof s);
}

int32_t init(int32_t* slot_out, vorbis_init_record* rec) {
  if (!rec) return -1;
  if (!rec->free || !rec->fill || !rec->alloc) return -1;
  zdr_ogg_free = rec->free;
  zdr_ogg_memset = rec->fill;
  int n = 0;
  for (int i = 1; i <= kSlots; i++)
    if (!g_slots[i].busy) {
      n = i;
      break;
    }
  if (!n || !slot_out) return -1;
  *slot_out = n;
  Slot& s = g_slots[n];
  std::memset(&s, 0, sizeof s);
  s.scratch = rec->alloc(8);
  if (!s.scratch) return -1;
  rec->fill(s.scratch, 0, 8);
  vorbis_info_init(&s.info);
  vorbis_comment_init(&s.comment);
  s.busy = 1;  // held while the headers are read; released on failure
  const uint8_t* p = rec->headers;
  long size = (long)rec->length;
  // Identification, comment, setup in turn. Tremor reads a second comment
  // header over the first and loses its memory: any other order is refused
  // before it reaches the library.
  static const uint8_t kOrder[3] = {1, 3, 5};
  for (int h = 0; h < 3; h++) {
    if (!p || size < 7 || p[0] != kOrder[h] || !is_vorbis(p + 1)) {
      release(s);
      return kErrHeader;
    }
    wrap(&s.packet, p, size, h == 0);
    if (vorbis_synthesis_headerin(&s.info, &s.comment, &s.packet) != 0) {
      release(s);
      return kErrHeader;
    }
    long used = header_length(p, size);
    p += used;
    size -= used;
    // The next header starts at the type byte before the next signature.
    long at = 0;
    while (at + 7 <= size && !is_vorbis(p + at + 1)) at++;
    if (at + 7 > size) at = size;
    p += at;
    size -= at;
  }
  if (s.info.channels > 6) {
    release(s);
    return -3;
  }
  if (vorbis_synthesis_init(&s.dsp, &s.info) != 0 || vorbis_block_init(&s.dsp, &s.block) != 0) {
    release(s);
    return kErrHeader;
  }
  s.dsp_ready = 1;
  s.downmix = rec->downmix ? 1 : 0;
  if (media_pcm_record* pcm = rec->pcm) {
    pcm->channels = (uintptr_t)((s.downmix && s.info.channels > 2) ? 2 : s.info.channels);
    pcm->samples = 2048;
    pcm->bits = 16;
    pcm->sample_rate = (uintptr_t)s.info.rate;
  }
  *slot_out = n;
  return 0;
}

int16_t clip16(int64_t v) { return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

int32_t decode(int32_t n, media_packet_in* in, media_pcm_record* pcm) {
  if (!in || !pcm) return -1;
  if (n < 1 || n > kSlots || !g_slots[n].busy) return -1;
  Slot& s = g_slots[n];
  wrap(&s.packet, in->data, (long)in->length, 0);
  // Audio packets have the type bit clear; a header handed in again or an
  // empty packet has nothing to give.
  bool audio = in->data && in->length && !(in->data[0] & 1);
  bool accepted = false;
  if (in->data && in->length) {
    int32_t r = vorbis_synthesis(&s.block, &s.packet);
    if (g_synthesis_hook) r = g_synthesis_hook(r);
    accepted = r == 0 && vorbis_synthesis_blockin(&s.dsp, &s.block) == 0;
  }
  int ch = s.info.channels;
  ogg_int32_t** src = nullptr;
  int avail = vorbis_synthesis_pcmout(&s.dsp, &src);
  int limit = VORBIS_CONVBUFFER_SAMPLES / (unsigned)ch;
  int got = avail < 0 ? 0 : (avail > limit ? limit : avail);
  for (int i = 0; i < got; i++)
    for (int c = 0; c < ch; c++) convbuffer[i * ch + c] = clip16(src[c][i] >> 9);
  int reported = ch;
  auto* out = static_cast<int16_t*>(pcm->out);
  if (ch == 6 && s.downmix) {
    for (int i = 0; i < got; i++) {
      const int16_t* f = convbuffer + i * 6;
      int64_t l = 0, r = 0;
      for (int c = 0; c < 6; c++) {
        l += (int64_t)f[c] * VORBIS_6CH_2[0][c];
        r += (int64_t)f[c] * VORBIS_6CH_2[1][c];
      }
      out[2 * i] = clip16(l >> 15);
      out[2 * i + 1] = clip16(r >> 15);
    }
    reported = 2;
  } else if (got > 0) {
    std::memcpy(out, convbuffer, (size_t)got * ch * sizeof(int16_t));
  }
  if (got > 0) vorbis_synthesis_read(&s.dsp, got);
  in->data += in->length;
  in->length = 0;
  pcm->channels = (uintptr_t)reported;
  pcm->samples = (uintptr_t)got;
  pcm->bits = 16;
  // The first audio block only opens the overlap and gives nothing. An audio
  // packet Tremor refused, or a later one that gave nothing, is a failure,
  // never silence reported as decoded.
  bool silent = audio && got == 0 && (!accepted || s.lapped);
  if (accepted) s.lapped = 1;
  return silent ? kErrSynthesis : 0;
}

}  // namespace

// Test seam: sees and may replace what Tremor's synthesis returned.
extern "C" void vorbis_dec_set_synthesis_hook(int32_t (*hook)(int32_t)) { g_synthesis_hook = hook; }

extern "C" int32_t QVR_VORBIS_DEC(int32_t op, void* handle, void* in, void* out) {
  auto* slot = static_cast<int32_t*>(handle);
  switch (op) {
    case DEC_OP_INIT:
      return init(slot, static_cast<vorbis_init_record*>(in));
    case DEC_OP_DECODE: {
      int32_t n = slot ? *slot : 0;
      if (n < 1 || n > kSlots) return -1;
      // One that starts once the slot's close has begun finds it free.
      hu::GateCall call(&g_slot_gates[n]);
      if (!call) return -1;
      return decode(n, static_cast<media_packet_in*>(in), static_cast<media_pcm_record*>(out));
    }
    case DEC_OP_CLOSE: {
      int32_t n = slot ? *slot : 0;
      if (n < 1 || n > kSlots) return 0;
      // A decode in progress on another thread is waited for.
      if (!hu_call_gate_close(&g_slot_gates[n], nullptr, nullptr)) return 0;  // another close has it
      if (g_slots[n].busy) release(g_slots[n]);
      hu_call_gate_reopen(&g_slot_gates[n]);  // free for the next init
      return 0;
    }
    default:
      return -1;
  }
}

extern "C" int32_t Audio_Proc(int32_t op, void* handle, void* in, void* out) {
  return QVR_VORBIS_DEC(op, handle, in, out);
}
