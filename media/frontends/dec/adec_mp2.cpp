// MPEG audio Layer II decoder front end: finds and measures frames from their
// headers, has the core (libavcodec's fixed-point decoder) decode them and
// shapes the output (planar or interleaved, 16 or 24 bits).
#include <dec_records.h>
#include <hu/callgate.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace {

// QVR_MP2_DEC drives an instance through init, decode and close. A decode call handles at most one
// frame: it searches for a header, lends the frame's bytes to libavcodec, moves the caller's
// stream record past them and writes PCM. The instance carries a call gate, which decodes enter
// and close shuts, so the memory is not freed under a running decode. Interleaved stereo passes
// through scratch buffers that only init allocates, so the caller must ask for interleaved output
// at init already.
constexpr int kSamples = 1152;
constexpr uint32_t kMaxSkip = 4096;  // longer than any Layer II frame
constexpr int32_t kStatusScaleFactor = 12;
// Three rows of four, indexed by row * 4 + the header's two-bit rate field. The zero entries
// belong to field value 3, which parse_header() rejects before it divides by the rate.
constexpr int32_t kSampleRates[12] = {11025, 12000, 8000, 0, 22050, 24000, 16000, 0, 44100, 48000, 32000, 0};
// In kbit/s, indexed by the header's four-bit field. Indexes 0 and 15 are rejected before use.
constexpr int16_t kRateV1[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr int16_t kRateV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

// Position and header data of the current frame. Init hands its address out as the stream record's
// context, so that pointer is valid only until close.
struct InputContext {
  const uint8_t* data;
  uint32_t bit_offset;
  uint32_t skipped;
  uint32_t available;
  uint32_t frame_length;
  int32_t rate_index;
  int32_t channels;
};

struct CoreState {
  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* pkt;
};

struct Mp2Instance {
  // Decodes of other threads in progress; close waits for them.
  hu_call_gate gate;
  CoreState* core;
  uint32_t status_option;
  InputContext input;
  uint32_t bits;
  // Left and right of one frame, allocated only for interleaved output and null otherwise.
  void* scratch[2];
  media_alloc_fn alloc;
  media_free_fn free;
  void* further;
  media_fill_fn fill;
};

int32_t (*g_status_hook)(int32_t) = nullptr;

// The libavcodec free functions accept null, so this also cleans up a core that core_init() built
// only in part.
void core_release(CoreState* c) {
  av_packet_free(&c->pkt);
  av_frame_free(&c->frame);
  avcodec_free_context(&c->ctx);
}

bool core_init(CoreState* c) {
  // The name matters: this decoder delivers 16-bit integer samples, which put_channel() relies on,
  // whereas libavcodec's float variant would not.
  const AVCodec* codec = avcodec_find_decoder_by_name("mp2");
  c->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  c->frame = av_frame_alloc();
  c->pkt = av_packet_alloc();
  if (!c->ctx || !c->frame || !c->pkt || avcodec_open2(c->ctx, codec, nullptr) < 0) {
    core_release(c);
    return false;
  }
  return true;
}

struct Header {
  int32_t rate_index;  // into kSampleRates
  int32_t channels;
  uint32_t length;
};

// 1 Layer II header, 0 no header here.
int parse_header(const uint8_t* p, Header* h) {
  // The sync pattern is eleven set bits: the whole first byte and the top three of the second.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  int version = (p[1] >> 3) & 3;  // 0 2.5, 2 v2, 3 v1
  int layer = (p[1] >> 1) & 3;    // 2 Layer II
  int br = p[2] >> 4, sr = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  if (version == 1 || layer == 0 || br == 15 || sr == 3) return 0;
  if (layer != 2 || br == 0) return 0;  // other layers and free format are not ours
  int row = version == 3 ? 2 : (version == 2 ? 1 : 0);
  int kbps = version == 3 ? kRateV1[br] : kRateV2[br];
  int rate = kSampleRates[row * 4 + sr];
  h->rate_index = row * 4 + sr;
  h->channels = ((p[3] >> 6) == 3) ? 1 : 2;
  // At 192 kbit/s and 44100 Hz, 144000 * 192 / 44100 rounds down to 626, or 627 with the padding
  // byte. The longest case, 160 kbit/s at 8000 Hz, gives 2881, which is below kMaxSkip.
  h->length = (uint32_t)(144000 * kbps / rate + pad);
  return 1;
}

// Returns -2 for missing arguments and -1 when memory or the core cannot be had. The handle is
// cleared first and set only at the very end, so a failed init leaves it null.
int32_t init(Mp2Instance** hp, mp2_init_record* rec) {
  if (!hp) return -2;
  if (!rec || !rec->alloc || !rec->free || !rec->further || !rec->fill) return -2;
  *hp = nullptr;
  auto* m = static_cast<Mp2Instance*>(rec->alloc(sizeof(Mp2Instance)));
  if (!m) return -1;
  rec->fill(m, 0, sizeof *m);
  m->alloc = rec->alloc;
  m->free = rec->free;
  m->further = rec->further;
  m->fill = rec->fill;
  m->core = static_cast<CoreState*>(rec->alloc(sizeof(CoreState)));
  if (!m->core) {
    m->free(m);
    return -1;
  }
  rec->fill(m->core, 0, sizeof *m->core);
  m->status_option = (uint32_t)rec->status_option;
  if (!core_init(m->core)) {
    m->free(m->core);
    m->free(m);
    return -1;
  }
  media_pcm_record* pcm = rec->pcm;
  mp2_stream_record* st = rec->stream;
  // Any width other than 16 or 24 falls back to 16, and the choice is written back so that the
  // caller can size its buffers.
  m->bits = pcm && (pcm->bits == 16 || pcm->bits == 24) ? (uint32_t)pcm->bits : 16;
  if (pcm) pcm->bits = m->bits;
  if (st) {
    m->input.data = st->data;
    if (pcm) {
      pcm->channels = st->channels;
      pcm->sample_rate = st->sample_rate;
    }
    st->context = &m->input;
  }
  if (pcm) pcm->samples = kSamples;
  if (pcm && pcm->interleaved) {
    // 24-bit samples travel in 32-bit integers, so a channel takes 1152 * 4 = 4608 bytes.
    size_t size = (size_t)kSamples * (m->bits == 24 ? 4 : 2);
    for (auto& s : m->scratch) {
      s = m->alloc(size);
      if (!s) {
        for (auto& t : m->scratch)
          if (t) m->free(t);
        core_release(m->core);
        m->free(m->core);
        m->free(m);
        return -1;
      }
    }
  }
  // Set up after the last step that can fail, so none of the error paths above has a gate to
  // destroy.
  hu_call_gate_init(&m->gate);
  *hp = m;
  return 0;
}

void consume(mp2_stream_record* st, uint32_t n) {
  uint32_t take = n > st->available ? (uint32_t)st->available : n;
  st->data += take;
  st->available -= take;
}

// Writes channel c of the decoded frame at the output width.
void put_channel(const AVFrame* f, int c, void* dst, uint32_t bits) {
  bool planar = av_sample_fmt_is_planar((AVSampleFormat)f->format);
  int ch = f->ch_layout.nb_channels;
  const int16_t* src = reinterpret_cast<const int16_t*>(planar ? f->extended_data[c] : f->extended_data[0]);
  // In packed stereo, channel 1 starts at index 1 and steps by 2, reading 1, 3, 5; a planar
  // channel is read straight through.
  int step = planar ? 1 : ch, at = planar ? 0 : c;
  int n = f->nb_samples < kSamples ? f->nb_samples : kSamples;
  if (bits == 24) {
    auto* d = static_cast<int32_t*>(dst);
    // Scales the 16-bit sample to 24-bit range: 1000 becomes 256000.
    for (int i = 0; i < n; i++) d[i] = (int32_t)src[at + i * step] * 256;
  } else {
    auto* d = static_cast<int16_t*>(dst);
    for (int i = 0; i < n; i++) d[i] = src[at + i * step];
  }
}

void silence(Mp2Instance* m, media_pcm_record* pcm, int channels) {
  size_t width = m->bits == 24 ? 4 : 2;
  if (pcm->interleaved) {
    if (pcm->out) m->fill(pcm->out, 0, (size_t)kSamples * channels * width);
    return;
  }
  if (pcm->out) m->fill(pcm->out, 0, (size_t)kSamples * width);
  if (channels == 2 && pcm->right) m->fill(pcm->right, 0, (size_t)kSamples * width);
}

int32_t decode(Mp2Instance* m, mp2_stream_record* st, media_pcm_record* pcm) {
  if (!m || !m->core || !st || !pcm) return -1;
  InputContext& in = m->input;
  // The position is taken from the caller's record on every call, so the caller may move or refill
  // its buffer between calls.
  in.data = st->data;
  in.bit_offset = 0;
  in.available = (uint32_t)st->available;
  in.skipped = 0;
  // Find the next frame header.
  Header h{};
  uint32_t k = 0;
  int found = 0;
  while (k < kMaxSkip && k + 4 <= in.available && (found = parse_header(in.data + k, &h)) == 0) k++;
  if (!found && k >= kMaxSkip) {  // no header where one must be
    // Drops the 4096 bytes searched, so the next call goes on behind them instead of failing at
    // the same place.
    consume(st, k);
    return -5;
  }
  // Nothing is consumed here: the caller can append data and call again with the same record.
  if (!found || k + h.length > in.available) return -4;  // more data needed
  in.skipped = k;
  in.frame_length = h.length;
  in.rate_index = h.rate_index;
  in.channels = h.channels;
  CoreState* c = m->core;
  int32_t status = 0;
  c->pkt->data = const_cast<uint8_t*>(in.data + k);
  c->pkt->size = (int)h.length;
  if (avcodec_send_packet(c->ctx, c->pkt) < 0 || avcodec_receive_frame(c->ctx, c->frame) < 0 ||
      c->frame->ch_layout.nb_channels != h.channels)
    status = 1;
  // The packet only borrowed the caller's bytes, so it must not keep pointing at them after the
  // call.
  c->pkt->data = nullptr;
  c->pkt->size = 0;
  if (g_status_hook) status = g_status_hook(status);
  // Done before the status is looked at, so a damaged frame is passed over and the next call
  // starts behind it.
  consume(st, k + h.length);
  if (status != 0 && status != kStatusScaleFactor) {
    avcodec_flush_buffers(c->ctx);
    silence(m, pcm, h.channels);
    av_frame_unref(c->frame);
    return -7;
  }
  // The core yields 0 or 1 above, so kStatusScaleFactor can come only from the hook. The sample
  // count then keeps an empty frame from being written out.
  if (status == 0 || c->frame->nb_samples > 0) {
    if (!pcm->interleaved) {
      put_channel(c->frame, 0, pcm->out, m->bits);
      if (h.channels == 2 && pcm->right) put_channel(c->frame, 1, pcm->right, m->bits);
    } else if (h.channels == 1) {
      put_channel(c->frame, 0, pcm->out, m->bits);
    } else {
      // put_channel() writes its samples back to back, so both channels are decoded to scratch
      // first and then woven together, left at even indexes and right at odd ones.
      put_channel(c->frame, 0, m->scratch[0], m->bits);
      put_channel(c->frame, 1, m->scratch[1], m->bits);
      if (m->bits == 24) {
        auto* d = static_cast<int32_t*>(pcm->out);
        auto* l = static_cast<int32_t*>(m->scratch[0]);
        auto* r = static_cast<int32_t*>(m->scratch[1]);
        for (int i = 0; i < kSamples; i++) d[2 * i] = l[i], d[2 * i + 1] = r[i];
      } else {
        auto* d = static_cast<int16_t*>(pcm->out);
        auto* l = static_cast<int16_t*>(m->scratch[0]);
        auto* r = static_cast<int16_t*>(m->scratch[1]);
        for (int i = 0; i < kSamples; i++) d[2 * i] = l[i], d[2 * i + 1] = r[i];
      }
    }
  }
  av_frame_unref(c->frame);
  pcm->samples = kSamples;
  pcm->sample_rate = (uintptr_t)kSampleRates[h.rate_index];
  pcm->bits = m->bits;
  pcm->channels = (uintptr_t)h.channels;
  // The samples have been written by now, so -15 is a notice to callers who set status_option to 1
  // and not a lost frame.
  if (status == kStatusScaleFactor) return m->status_option == 1 ? -15 : 0;
  return 0;
}

// A decode in progress on another thread is waited for; decodes that start
// once the close has begun find no instance.
int32_t close(Mp2Instance** hp) {
  Mp2Instance* m = hp ? *hp : nullptr;
  if (!m || !m->core) return -1;
  // A close that does not obtain the gate returns here without touching the instance.
  if (!hu_call_gate_close(&m->gate, nullptr, nullptr)) return -1;
  *hp = nullptr;
  for (auto& s : m->scratch)
    if (s) m->free(s);
  core_release(m->core);
  m->free(m->core);
  // The gate lies inside the instance, so it has to go before the memory that holds it.
  hu_call_gate_destroy(&m->gate);
  m->free(m);
  return 0;
}

int32_t decode_call(Mp2Instance* m, mp2_stream_record* st, media_pcm_record* pcm) {
  if (!m) return -1;
  // Held until the function returns, which covers the whole decode.
  hu::GateCall call(&m->gate);
  if (!call) return -1;
  return decode(m, st, pcm);
}

}  // namespace

// Test seam: rewrites the core's status of each frame.
extern "C" void mp2_dec_set_status_hook(int32_t (*hook)(int32_t)) { g_status_hook = hook; }

// The handle is the address of the caller's instance pointer, which lets init fill it in and close
// reset it to null.
extern "C" int32_t QVR_MP2_DEC(int32_t op, void* handle, void* in, void* out) {
  auto** hp = static_cast<Mp2Instance**>(handle);
  switch (op) {
    case DEC_OP_INIT:
      return init(hp, static_cast<mp2_init_record*>(in));
    case DEC_OP_DECODE:
      return decode_call(hp ? *hp : nullptr, static_cast<mp2_stream_record*>(in),
                         static_cast<media_pcm_record*>(out));
    case DEC_OP_CLOSE:
      return close(hp);
    default:
      return -2;
  }
}

extern "C" int32_t Audio_Proc(int32_t op, void* handle, void* in, void* out) {
  return QVR_MP2_DEC(op, handle, in, out);
}
