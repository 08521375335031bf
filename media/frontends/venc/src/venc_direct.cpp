/*
 * Drives venc_vpu frame by frame for one heap-allocated encoder instance, g_inst. ENCODER_INIT
 * translates the settings, opens the encoder and tries to map the "video" region; the first
 * ENCODER_ENC then asks for the stream header, and later calls encode pictures. A failed open,
 * header or encode sets restore, which makes a later ENCODER_ENC open the encoder again and hand
 * back a new header before pictures resume. Init and close swap or free the instance under Hold,
 * while encodes pass through the same gate. The QVR_VENC functions convert their records and call
 * the ENCODER functions.
 */
#include <venc_direct.h>
#include <venc_vpu.h>

#include <hu/callgate.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <physmem.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#undef LOG_TAG
#define LOG_TAG "DIRECT_ENC"

namespace {

constexpr uintptr_t kBitstreamSize = 0x200000;  // libvencvpu's bitstream buffer
// An encoder that cannot be opened again (memory or the device short) is
// rested on between tries, never tried per frame: 100 ms, doubling to 1 s.
constexpr int64_t kFirstRestNs = 100 * 1000000LL;
constexpr int64_t kLongestRestNs = 1000 * 1000000LL;

// Allocated zeroed, so header_done, restore and the retry counters start at 0. g_inst owns it
// until close_instance frees it.
struct Instance {
  venc_vpu_init_rec init;
  venc_vpu_header_req header;
  venc_vpu_enc_in enc_in;
  venc_vpu_enc_out enc_out;
  // 1 while no VPU encoder is open; the close paths test it so that one open gets one close.
  uint8_t closed;
  uint8_t header_done;
  uint8_t vpu_codec;
  // The rates last asked for; a request that repeats them is not a change.
  uintptr_t frame_rate;
  uintptr_t bit_rate;
  venc_vpu_init_opts opts;  // the start-code flag
  // Set when an open, a header or an encode fails; ENCODER_ENC then tries to open again instead of
  // encoding.
  uint8_t restore;
  pmap_t region;
  // -1 when the device is not open. A null region_map means that pictures are returned at
  // venc_vpu's own address.
  int tmem_fd;
  void* region_map;
  // Re-opens that failed since the last stream start, and the rest.
  uint32_t failed_reopens;
  int64_t rest_ns;
  int64_t rest_until_ns;
};

Instance* g_inst = nullptr;
uint32_t g_frames = 0;
uint32_t g_restores = 0;

// The one instance against callers on other threads: encodes stay in the
// gate; init and close (one at a time) end the VPU wait of an encode in
// progress and wait for it before the instance goes.
hu_call_gate g_gate = HU_CALL_GATE_INITIALIZER;
pthread_mutex_t g_life = PTHREAD_MUTEX_INITIALIZER;

// Stays in scope for the whole swap or teardown of the instance. The callback ends the driver
// wait, so an encode blocked on the VPU does not hold up the closer.
class Hold : public hu::GateHold {
 public:
  Hold() : hu::GateHold(&g_gate, &g_life, [](void*) { venc_vpu_wake(); }) {}
};

int32_t close_instance();

int32_t open_encoder(Instance* in) {
  ALOGI("ENC Info :: %dx%d, %d fps, %d interval, %d Kbps", (int)in->init.width, (int)in->init.height,
        (int)in->init.frame_rate, (int)in->init.key_interval, (int)in->init.bit_rate);
  int32_t r = venc_vpu(VENC_OP_INIT, 0, &in->init, &in->opts);
  if (r != 0) {
    ALOGE("[Err:%d] VENC_INIT failed", r);
    // VENC_ERR_DEVICE gets no close operation. After any other failure the close is sent here, and
    // closed is set so that no later path sends it again.
    if (r != VENC_ERR_DEVICE) {
      venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
      in->closed = 1;
    }
    return -1;
  }
  in->closed = 0;
  g_frames = 0;
  return 0;
}

void clear_region(Instance* in) {
  in->region.base = 0;
  in->region.size = 0;
}

// Hands code back unchanged, so a caller can return the result directly. The lengths go to zero
// because the encoder that produced the data is closed.
int32_t fail_exit(Instance* in, venc_direct_output* out, int32_t code) {
  if (!in->closed) {
    venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
    in->closed = 1;
    out->header_len = 0;
    out->pic_len = 0;
  }
  return code;
}

int32_t produce_header(Instance* in, venc_direct_output* out) {
  // A zero buf_size asks venc_vpu for its default header buffer size.
  memset(&in->header, 0, sizeof in->header);
  // H.263 matches neither branch: no request is made, and the call succeeds with both output
  // lengths 0.
  int32_t r = 0;
  if (in->vpu_codec == VENC_CODEC_MPEG4) {
    r = venc_vpu(VENC_OP_SEQ_HEADER, 0, &in->header, nullptr);
    if (r == 0) {
      out->addr = in->header.addr;
      out->phys = vpu_getSeqHeaderPhyAddr(in->header.addr, 1);
      out->passthrough = 0;
      out->header_len = in->header.len;
    }
  } else if (in->vpu_codec == VENC_CODEC_H264) {
    r = venc_vpu(VENC_OP_SEQ_HEADER, 0, &in->header, nullptr);
    if (r == 0) {
      out->addr = in->header.addr;
      out->phys = vpu_getSeqHeaderPhyAddr(in->header.addr, 1);
      out->passthrough = 0;
      uintptr_t sps = in->header.len;
      // H.264 needs two requests. out->addr stays at the first part and the lengths are added, so
      // parts of 20 and 8 bytes are reported as 28; this relies on the second part following the
      // first directly.
      r = venc_vpu(VENC_OP_SEQ_HEADER, 0, &in->header, nullptr);
      if (r == 0) out->header_len = sps + in->header.len;
    }
  }
  if (r != 0) {
    ALOGE("[Err:-0x%x] VENC_SEQ_HEADER failed\n", (unsigned)-r);
    in->restore = 1;
    return fail_exit(in, out, r);
  }
  in->header_done = 1;
  return 0;
}

}  // namespace

extern "C" int32_t ENCODER_INIT(const venc_direct_settings* s) {
  if (!s) return -1;
  // Allocated before the old instance is touched, so running out of memory leaves a working
  // encoder in place.
  Instance* in = static_cast<Instance*>(calloc(1, sizeof(Instance)));
  if (!in) return -1;
  Hold hold;
  if (g_inst) close_instance();  // one instance per process
  // Stays installed even when the steps below fail, so it must still be closed or replaced by
  // another init.
  g_inst = in;
  in->tmem_fd = -1;
  in->region_map = nullptr;
  in->closed = 1;
  switch (s->codec) {
    case VENC_DIRECT_H263: in->vpu_codec = VENC_CODEC_H263; break;
    case VENC_DIRECT_MPEG4: in->vpu_codec = VENC_CODEC_MPEG4; break;
    case VENC_DIRECT_H264: in->vpu_codec = VENC_CODEC_H264; break;
    default: return -1;  // the caller follows with ENCODER_CLOSE
  }
  in->init.codec = in->vpu_codec;
  in->init.width = s->width;
  in->init.height = s->height;
  in->init.frame_rate = s->frame_rate;
  in->init.bit_rate = s->bit_rate;
  in->init.key_interval = s->key_interval;
  in->init.driver_value = 0;
  in->init.kept11 = s->kept6;
  in->init.kept12 = s->kept7;
  in->init.kept13 = s->kept8 * 8;
  in->init.wfd = s->wfd;
  in->frame_rate = s->frame_rate;
  in->bit_rate = s->bit_rate;
  in->opts.start_code = s->start_code;

  int32_t r = open_encoder(in);

  clear_region(in);
  pmap_get_info("video", &in->region);
  // The mapping is optional: a failure here does not change the result, which comes from
  // open_encoder alone.
  in->tmem_fd = hu_dev_open("/dev/tmem", O_RDWR | O_NONBLOCK);
  if (in->tmem_fd >= 0) {
    void* m = hu_dev_mmap(nullptr, in->region.size, PROT_READ | PROT_WRITE, MAP_SHARED, in->tmem_fd,
                          (off_t)in->region.base);
    if (m == MAP_FAILED || !m) {
      ALOGE("mmap failed. fd(%d), base addr(0x%x), size(%d)", in->tmem_fd, (unsigned)in->region.base,
            (int)in->region.size);
      clear_region(in);
      hu_dev_close(in->tmem_fd);
      in->tmem_fd = -1;
      in->region_map = nullptr;
    } else {
      in->region_map = m;
    }
  } else {
    clear_region(in);
  }
  g_restores = 0;
  // failed_reopens is still 0, so the next ENCODER_ENC tries again at once, without a rest.
  if (r != 0) in->restore = 1;
  return r;
}

// A successful call yields either the header or a picture. When it yields the header, the frame
// passed in is not encoded.
extern "C" int32_t ENCODER_ENC(const venc_direct_input* ein, venc_direct_output* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  // One that starts once an init or a close has begun finds no instance.
  hu::GateCall call(&g_gate);
  if (!call) return -1;
  Instance* in = g_inst;
  if (!in || !ein) return -1;  // no instance (closed before) or no input

  if (in->restore) {
    // The first try after a failure is logged; the tries after it, each
    // after its rest, are quiet until one gives the header again.
    const int64_t now = hu_clock_monotonic_ns();
    // Within the rest the call fails without touching the driver. The first try after a failure
    // never waits, since the counter is 0.
    if (in->failed_reopens && now < in->rest_until_ns) return -1;
    std::optional<hu::QuietRetry> quiet;
    if (in->failed_reopens) quiet.emplace();
    ALOGE("%d'th Restore Encode-Error", (int)++g_restores);
    int32_t r = open_encoder(in);
    if (r == 0) {
      // Cleared before the header request because produce_header sets it again on failure.
      in->restore = 0;
      in->header_done = 0;
      r = produce_header(in, out);
    } else if (!in->closed) {
      venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
      in->closed = 1;
      out->header_len = 0;
      out->pic_len = 0;
    }
    // Ended here so that the success message below is logged normally.
    quiet.reset();
    if (r != 0) {
      // Repeated failures rest for 100, 200, 400, 800 and then 1000 ms, as 1600 is capped. The
      // rest counts from the start of the try, not its end.
      in->rest_ns = in->failed_reopens++ ? std::min(in->rest_ns * 2, kLongestRestNs) : kFirstRestNs;
      in->rest_until_ns = now + in->rest_ns;
      return r;
    }
    if (in->failed_reopens)
      ALOGI("encoder open again after %u failed re-opens (%d restores in all)", (unsigned)in->failed_reopens,
            (int)g_restores);
    in->failed_reopens = 0;
    return 0;
  }
  // Reached when init refused the codec: closed is 1 but restore is 0, so no open is tried.
  if (in->closed) {
    ALOGE("Vpu already is closed because of Error!!");
    return -1;
  }
  if (!in->header_done) return produce_header(in, out);

  uintptr_t w = in->init.width, h = in->init.height;
  uintptr_t luma;
  if (ein->copy) {
    // Three bytes for every two pixels: 1280 x 720 takes 1,382,400 bytes and fits, while 1920 x
    // 1080 takes 3,110,400 and is refused.
    uintptr_t size = w * h * 3 / 2;
    if (size > kBitstreamSize) {  // would run past the bitstream buffer
      ALOGE("frame of %lu bytes does not fit the %lu-byte buffer", (unsigned long)size,
            (unsigned long)kBitstreamSize);
      return -1;
    }
    // The raw picture goes into the bitstream buffer through its process address; the encoder is
    // then given the physical address of the same buffer.
    uintptr_t dst = vpu_get_BitstreamBufAddr(1);
    if (!dst || !ein->frame) return -1;
    memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(ein->frame), size);
    luma = vpu_get_BitstreamBufAddr(0);
  } else {
    if (!ein->frame) return -1;
    luma = *reinterpret_cast<const uintptr_t*>(ein->frame);
  }
  venc_vpu_enc_in& e = in->enc_in;
  memset(&e, 0, sizeof e);
  e.luma = luma;
  // The planes must lie back to back. At 1280 x 720, cb starts 921,600 bytes after luma and cr
  // another 230,400 after that.
  e.cb = luma + w * h;
  e.cr = e.cb + w * h / 4;
  g_frames++;
  e.change_flags = VENC_CHANGE_NONE;
  // One change fits in a call, and bit rate wins. A frame rate passed along with a new bit rate is
  // not recorded, so it takes effect when a later call passes it again.
  if (ein->new_bit_rate && ein->new_bit_rate != in->bit_rate) {
    in->bit_rate = ein->new_bit_rate;
    e.change_flags = VENC_CHANGE_BITRATE;
    e.new_bit_rate = in->bit_rate;
    ALOGI("Bitrate- Change(%d)", (int)in->bit_rate);
  } else if (ein->new_frame_rate && ein->new_frame_rate != in->frame_rate) {
    in->frame_rate = ein->new_frame_rate;
    e.change_flags = VENC_CHANGE_FRAMERATE;
    e.new_frame_rate = in->frame_rate;
    ALOGI("FrameRate- Change(%d)", (int)in->frame_rate);
  }
  if (ein->key_request) {
    e.key_request = 1;
    ALOGI("IntraRefreshVOP");
  }
  memset(&in->enc_out, 0, sizeof in->enc_out);
  int32_t r = venc_vpu(VENC_OP_ENCODE, 0, &e, &in->enc_out);
  if (r != 0) {
    in->restore = 1;
    ALOGE("[Err:-0x%x] VENC_ENCODE failed\n", (unsigned)-r);
    return fail_exit(in, out, r);
  }
  uintptr_t phys = vpu_getStreamOutPhyAddr(in->enc_out.addr, 1);
  out->pic_len = in->enc_out.len;
  out->phys = phys;
  out->passthrough = ein->passthrough;
  out->type = in->enc_out.type;
  out->zero6 = in->enc_out.untouched2;
  out->zero7 = in->enc_out.untouched3;
  // In place: through the region's mapping when the picture lies inside it.
  bool inside = in->region_map && phys >= in->region.base && phys - in->region.base < in->region.size &&
                in->enc_out.len <= in->region.size - (phys - in->region.base);
  // With the region at 0x40000000, a picture at 0x40000100 is returned as region_map + 0x100. The
  // length is compared with the room left rather than added to the address, so the test cannot
  // overflow.
  out->addr = inside ? reinterpret_cast<uintptr_t>(in->region_map) + (phys - in->region.base) : in->enc_out.addr;
  return 0;
}

namespace {

// Callers hold the gate. With no instance it returns 0, so closing twice succeeds; a failed VPU
// close is reported, but the rest is still released.
int32_t close_instance() {
  Instance* in = g_inst;
  if (!in) return 0;
  int32_t r = 0;
  if (!in->closed) {
    r = venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
    if (r != 0) ALOGE("[Err:%d] VENC_CLOSE failed", r);
    in->closed = 1;
  }
  // Must come before clear_region, which zeroes the size needed here.
  if (in->region_map) hu_dev_munmap(in->region_map, in->region.size);
  if (in->tmem_fd >= 0) hu_dev_close(in->tmem_fd);
  clear_region(in);
  free(in);
  g_inst = nullptr;
  return r;
}

}  // namespace

// An encode in progress on another thread ends its wait for the VPU and is
// waited for before the instance goes.
extern "C" int32_t ENCODER_CLOSE(void) {
  Hold hold;
  return close_instance();
}

extern "C" int32_t QVR_VENC_Init_H264(const VencH264InitParams* p) {
  if (!p) return -1;
  venc_direct_settings s{};
  s.codec = VENC_DIRECT_H264;
  s.width = p->width;
  s.height = p->height;
  s.frame_rate = p->frame_rate;
  // 8,388,608 becomes 8192; anything below 1024 becomes 0.
  s.bit_rate = p->bit_rate >> 10;  // bit/s to the encoder's kbit/s
  s.key_interval = p->key_interval;
  s.start_code = 1;
  s.wfd = p->wfd;
  return ENCODER_INIT(&s) < 0 ? -1 : 0;
}

extern "C" int32_t QVR_VENC_Enc(const VencH264EncodeInput* p, VencH264EncodeOutput* out) {
  if (!p || !out) return -1;
  venc_direct_input in{};
  in.frame = p->frame;
  in.copy = p->copy;
  in.unused2 = p->unused1;
  in.new_bit_rate = p->new_bit_rate;
  in.key_request = p->key_request;
  in.new_frame_rate = p->new_frame_rate;
  venc_direct_output o{};
  int32_t r = ENCODER_ENC(&in, &o);
  *out = o;
  // A driver's negative result comes back positive (-10 wraps to 10): any
  // failure is -1, never an empty picture reported as encoded.
  return r != 0 ? -1 : 0;
}

extern "C" int32_t QVR_VENC_Close(void) { return ENCODER_CLOSE(); }

extern "C" void Display_Stream(const uint8_t* b, int32_t length) {
  if (!b) return;
  // Prints at most 9 rows of 10 bytes, and a row needs at least one byte after it: length 25
  // prints two rows, length 20 one and length 10 none.
  for (int32_t k = 0; k < 9 && 10 * k + 10 < length; k++) {
    const uint8_t* p = b + 10 * k;
    ALOGE("[VENC - Stream] 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", p[0], p[1], p[2], p[3], p[4], p[5],
          p[6], p[7], p[8], p[9]);
  }
}
