// WMV7/8 decoder front end. The core (libavcodec's wmv1/wmv2 decoders) keeps
// its current picture in a buffer allocated through the host's functions;
// the front end hands out its plane pointers.
#include <dec_records.h>
#include <hu/callgate.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

// One entry point creates, runs and deletes a decoder held in the caller's handle slot. Creation
// first installs the host's memory functions in these process-wide pointers, so it has to come
// before any decode or free. A decode checks the frame's type, passes the packet to libavcodec and
// copies the result into a packed picture owned by the decoder, whose plane addresses go back to
// the caller. That picture is reused, so its contents last only until the next successful decode.
media_alloc_fn WMV78_malloc = nullptr;
media_free_fn WMV78_free = nullptr;
media_copy_fn WMV78_memcpy = nullptr;
media_fill_fn WMV78_memset = nullptr;
media_realloc_fn WMV78_realloc = nullptr;
media_copy_fn WMV78_memmove = nullptr;

namespace {

constexpr int32_t kErrArgs = -1;
constexpr int32_t kErrNoCodec = -2;
constexpr int32_t kErrNoReference = -3;
constexpr int32_t kErrDecode = -4;
constexpr int32_t kErrNoMem = -5;

struct WmvDecoder {
  // Decodes of other threads in progress; delete waits for them.
  hu_call_gate gate;
  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* pkt;
  int wmv2;
  int seen_intra;
  uint8_t* picture;  // Y, then U, then V, packed
  // Size of the kept picture, not the size asked for at init; both stay 0 until a frame has been
  // copied.
  int32_t width, height;
  intptr_t type;
};

void WMV78_io_func_init(const media_wmv_mem_table* t) {
  WMV78_malloc = t->alloc;
  WMV78_free = t->free;
  WMV78_memcpy = t->copy;
  WMV78_memset = t->fill;
  WMV78_realloc = t->realloc;
  WMV78_memmove = t->move;
}

// Also takes a half-built decoder: init zeroes the record, and the libavcodec free functions
// accept null members. The record goes last because it holds the gate and the other pointers.
void destroy(WmvDecoder* d) {
  av_packet_free(&d->pkt);
  av_frame_free(&d->frame);
  avcodec_free_context(&d->ctx);
  if (d->picture) WMV78_free(d->picture);
  hu_call_gate_destroy(&d->gate);
  WMV78_free(d);
}

int32_t init(WmvDecoder** hp, wmv_init_record* rec) {
  if (!hp || !rec || !rec->mem.alloc || !rec->mem.free || !rec->mem.copy || !rec->mem.fill)
    return kErrArgs;
  // Must precede the first WMV78_malloc below. The table stays installed even if a later check
  // fails.
  WMV78_io_func_init(&rec->mem);
  *hp = nullptr;
  const char* name = nullptr;
  uint32_t tag = (uint32_t)rec->fourcc;
  if (tag == MKTAG('W', 'M', 'V', '1') || tag == MKTAG('w', 'm', 'v', '1')) name = "wmv1";
  if (tag == MKTAG('W', 'M', 'V', '2') || tag == MKTAG('w', 'm', 'v', '2')) name = "wmv2";
  const AVCodec* codec = name ? avcodec_find_decoder_by_name(name) : nullptr;
  if (!codec) return kErrNoCodec;
  if (rec->width == 0 || rec->height == 0 || rec->width > 4096 || rec->height > 4096 ||
      rec->extra_size > 4096)
    return kErrArgs;
  auto* d = static_cast<WmvDecoder*>(WMV78_malloc(sizeof(WmvDecoder)));
  if (!d) return kErrNoMem;
  WMV78_memset(d, 0, sizeof *d);
  hu_call_gate_init(&d->gate);
  d->wmv2 = name[3] == '2';
  d->ctx = avcodec_alloc_context3(codec);
  d->frame = av_frame_alloc();
  d->pkt = av_packet_alloc();
  if (!d->ctx || !d->frame || !d->pkt) {
    destroy(d);
    return kErrNoMem;
  }
  d->ctx->width = (int)rec->width;
  d->ctx->height = (int)rec->height;
  if (rec->extra && rec->extra_size) {
    // Allocated with libavcodec's allocator, not the host's, because avcodec_free_context releases
    // it. The zeroed padding is there for bit readers that run past the end.
    d->ctx->extradata = static_cast<uint8_t*>(av_mallocz(rec->extra_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d->ctx->extradata) {
      destroy(d);
      return kErrNoMem;
    }
    std::memcpy(d->ctx->extradata, rec->extra, rec->extra_size);
    d->ctx->extradata_size = (int)rec->extra_size;
  }
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    destroy(d);
    return kErrNoCodec;
  }
  *hp = d;
  return 0;
}

// Picture type from the frame's first bits: 0 intra, 1 predicted.
intptr_t frame_type(const WmvDecoder* d, const uint8_t* p) {
  // WMV2 uses one bit, WMV1 two: a first byte of 0x40 is intra (0) for WMV2 but predicted (1) for
  // WMV1.
  return d->wmv2 ? (p[0] >> 7) : ((p[0] >> 6) != 0);
}

// Copies the decoded frame into the decoder's own buffer. False means another pixel format or a
// failed allocation; decode reports both as kErrNoMem.
bool keep_picture(WmvDecoder* d) {
  const AVFrame* f = d->frame;
  if (f->format != AV_PIX_FMT_YUV420P) return false;
  size_t luma = (size_t)f->width * f->height, chroma = (size_t)(f->width / 2) * (f->height / 2);
  if (f->width != d->width || f->height != d->height || !d->picture) {
    if (d->picture) WMV78_free(d->picture);
    // 320x240 takes 76800 bytes of luma and twice 19200 of chroma, 115200 in all.
    d->picture = static_cast<uint8_t*>(WMV78_malloc(luma + 2 * chroma));
    if (!d->picture) return false;
    d->width = f->width;
    d->height = f->height;
  }
  // Rows are copied one at a time because linesize may exceed the visible width; the packed copy
  // has no gaps.
  uint8_t* dst[3] = {d->picture, d->picture + luma, d->picture + luma + chroma};
  int w[3] = {f->width, f->width / 2, f->width / 2}, h[3] = {f->height, f->height / 2, f->height / 2};
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < h[p]; y++) WMV78_memcpy(dst[p] + (size_t)y * w[p], f->data[p] + (size_t)y * f->linesize[p], (size_t)w[p]);
  return true;
}

int32_t decode(WmvDecoder* d, media_packet_in* in, wmv_decode_out* out) {
  if (!d || !in || !out) return kErrArgs;
  int32_t r = 0;
  // The 64 MiB cap also keeps the cast of length to int in range.
  if (!in->data || in->length == 0 || in->length > (64u << 20)) {
    r = kErrArgs;
  } else {
    intptr_t type = frame_type(d, in->data);
    if (type != 0 && !d->seen_intra) {
      r = kErrNoReference;
    } else {
      d->pkt->data = const_cast<uint8_t*>(in->data);
      d->pkt->size = (int)in->length;
      if (avcodec_send_packet(d->ctx, d->pkt) < 0 || avcodec_receive_frame(d->ctx, d->frame) < 0)
        r = kErrDecode;
      else if (!keep_picture(d))
        r = kErrNoMem;
      // The packet only borrows the caller's bytes, so the pointer is dropped before returning.
      d->pkt->data = nullptr;
      d->pkt->size = 0;
      av_frame_unref(d->frame);
      // A failed intra frame does not set seen_intra, so predicted frames stay refused until one
      // decodes.
      if (r == 0) {
        d->type = type;
        if (type == 0) d->seen_intra = 1;
      }
    }
  }
  // Runs after failures too: the planes and type then describe the last kept picture, or the
  // planes are null if there is none.
  size_t luma = (size_t)d->width * d->height, chroma = (size_t)(d->width / 2) * (d->height / 2);
  if (out->planes) {
    out->planes[0] = (uintptr_t)d->picture;
    out->planes[1] = (uintptr_t)(d->picture ? d->picture + luma : nullptr);
    out->planes[2] = (uintptr_t)(d->picture ? d->picture + luma + chroma : nullptr);
  }
  out->type = d->type;
  out->status = r == 0 ? 1 : -1;
  return r;
}

}  // namespace

// Does nothing for null or before an init has installed the host's functions.
extern "C" void freeFrame(void* p) {
  if (p && WMV78_free) WMV78_free(p);
}

extern "C" int32_t QVR_WMV78_DEC(int32_t op, void* handle, void* in, void* out) {
  auto** hp = static_cast<WmvDecoder**>(handle);
  switch (op) {
    case 0:
      return init(hp, static_cast<wmv_init_record*>(in));
    case 2: {
      WmvDecoder* d = hp ? *hp : nullptr;
      if (!d) return decode(nullptr, nullptr, nullptr);
      // One that starts once a delete has begun finds no decoder.
      hu::GateCall call(&d->gate);
      if (!call) return decode(nullptr, nullptr, nullptr);
      return decode(d, static_cast<media_packet_in*>(in), static_cast<wmv_decode_out*>(out));
    }
    case 4:
      // A decode in progress on another thread is waited for.
      if (hp && *hp && hu_call_gate_close(&(*hp)->gate, nullptr, nullptr)) {
        // The slot is cleared before the teardown, so a repeated delete finds null and returns 0.
        WmvDecoder* d = *hp;
        *hp = nullptr;
        destroy(d);
      }
      return 0;
    default:
      return 0;
  }
}

extern "C" int32_t Video_Proc(int32_t op, void* handle, void* in, void* out) {
  return QVR_WMV78_DEC(op, handle, in, out);
}
