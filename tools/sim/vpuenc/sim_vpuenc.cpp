/*
 * Answers the calls made on two simulated device files and encodes the submitted pictures with
 * real codec libraries. A command ioctl copies the caller's block, runs a handler on the copy and
 * keeps the answer as pending; poll then reports it, and the matching fetch ioctl hands it back
 * once. An INIT has to succeed before frame buffers can be registered, and both must be done
 * before headers or pictures are asked for; a step sent too early gets 3 in word 0. Buffers come
 * from one physical region by a bump offset that starts over when the first handle opens or the
 * last one closes. One shared state under one mutex ties the callbacks together, and its knobs can
 * replace results, lengths and poll events.
 */
#include "sim_vpuenc.h"

#include <hu/allocspare.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <physmem.h>
#include <sim_tmem.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <x264.h>
}

#undef LOG_TAG
#define LOG_TAG "vpuenc_sim"

namespace simvpuenc {
namespace {

constexpr uintptr_t kKernelBase = 0xC0000000u;  // fake kernel addresses
// Smallest work buffer INIT accepts: check_init looks for an allocation that holds this many bytes
// from the given address.
constexpr uintptr_t kWorkSize = 0x135000;

// One page-rounded piece of the region. The caller gets both addresses and has to send them back
// as a matching pair in later blocks.
struct Alloc {
  uint32_t phys;
  uint32_t size;
  uintptr_t kaddr;
};

// Word numbers of the blocks, as the driver reads them.
namespace iw {  // INIT
// Where a name ends in a number, that is the word's index, and the part before it can tell the
// expected value: `eleven32` is word 32, which check_init wants to be 11.
[[maybe_unused]] constexpr int work_pa = 2, work_ka = 3, codec = 7, width = 8, height = 9, fps = 10, kbps = 11, keyint = 12,
              one14 = 14, passed19 = 19, minus21 = 21, two23 = 23, one26 = 26, no_restart29 = 29,
              eleven32 = 32, planes34 = 34, out_pa = 35, out_ka = 36, out_size = 37, memcpy39 = 39,
              memset40 = 40, fb_count = 77, fb_size = 78;
}
namespace ew {  // ENCODE
// Words 22 and 23 are answers written by do_encode; the lower ones come from the caller.
[[maybe_unused]] constexpr int luma = 1, cb = 2, cr = 3, force_i = 4, zero5 = 5, quant = 6, out_pa = 7, space = 9, flags = 10,
              kbps = 11, fps = 12, len = 22, type = 23;
}

// The single encoder. `codec` stays -1 until an INIT succeeds, and the later handlers use that as
// their test for an open encoder. H.264 uses `x264`, the other codecs use `av`.
struct Encoder {
  int codec = -1;
  int width = 0, height = 0, fps = 0, kbps = 0, keyint = 0;
  x264_t* x264 = nullptr;
  std::vector<uint8_t> sps, pps;
  AVCodecContext* av = nullptr;
  int64_t pts = 0;
  bool fb_registered = false;
  Alloc out{};
  uintptr_t no_restart = 0, planes = 0;
};

// What both devices share. The device callbacks take `mu` before they touch it, and the handlers
// below expect it to be held already.
struct State {
  std::mutex mu;
  Knobs knobs;
  hu::sim::Record<Call> calls;
  Stats stats;
  pmap_t video{};
  uint32_t next = 0;  // bump offset into "video"
  std::vector<Alloc> allocs;
  // Counts allocation attempts since install(), refused ones included. Opening the device again
  // does not reset it.
  int alloc_count = 0;
  int enc_opens = 0;
  // True from the moment a command is accepted until its answer is fetched; poll and the fetch
  // requests depend on it.
  bool pending = false;
  unsigned long pending_cmd = 0;
  std::vector<uintptr_t> pending_block;
  Encoder enc;
};

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialised.
State& st() {
  static State s;
  return s;
}

// Also works on an encoder that was never opened. Assigning a fresh Encoder sets `codec` to -1 and
// drops the frame-buffer registration, so a new INIT must be followed by a new registration.
void close_encoder(Encoder& e) {
  if (e.x264) x264_encoder_close(e.x264);
  if (e.av) avcodec_free_context(&e.av);
  e = Encoder{};
}

// Pieces are not freed one by one: the whole list goes and the offset returns to 0, so the next
// allocations get the same addresses again.
void free_memory(State& s) {
  s.allocs.clear();
  s.next = 0;
}

// The range must lie wholly inside one allocation: in a 0x2000-byte piece, offset 0x1000 with
// length 0x1000 fits and length 0x1001 does not. The result points into the vector, so a later
// allocation can make it stale.
const Alloc* find_alloc(State& s, uintptr_t phys, uintptr_t len) {
  for (const Alloc& a : s.allocs)
    if (phys >= a.phys && phys + len <= (uintptr_t)a.phys + a.size) return &a;
  return nullptr;
}

// Pure arithmetic with no memory behind it: the region's base becomes 0xC0000000, and a buffer
// 0x3000 bytes in becomes 0xC0003000.
uintptr_t kaddr_of(const State& s, uintptr_t phys) { return kKernelBase + (phys - s.video.base); }

// --- encoders ---------------------------------------------------------------

bool open_x264(Encoder& e, int quant) {
  x264_param_t p;
  // The zero-latency tuning makes each picture come out of the same call that takes it in;
  // encode_picture counts a call without output as a failure.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
  p.i_width = e.width;
  p.i_height = e.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = (uint32_t)e.fps;
  p.i_fps_den = 1;
  p.i_keyint_max = e.keyint > 0 ? e.keyint : X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;  // key frames only by interval or request
  // Keeps SPS and PPS out of the picture stream. They are collected once below and handed out by
  // do_put_header.
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.i_log_level = X264_LOG_NONE;
  // With a bit rate, the buffer size equals one second of it, and do_encode later changes the same
  // three fields together. Without one, the quantiser is constant.
  if (e.kbps > 0) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = e.kbps;
    p.rc.i_vbv_max_bitrate = e.kbps;
    p.rc.i_vbv_buffer_size = e.kbps;
  } else {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = quant;
  }
  // Applied after the other settings because it checks and limits what they chose. A failure here
  // or later may leave `e.x264` set; do_init closes it.
  if (x264_param_apply_profile(&p, "baseline") < 0) return false;
  e.x264 = x264_encoder_open(&p);
  if (!e.x264) return false;
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(e.x264, &nals, &n) < 0) return false;
  // The payloads belong to x264 and last only until the next call on the encoder, so they are
  // copied. Units other than SPS and PPS are dropped.
  for (int i = 0; i < n; i++) {
    std::vector<uint8_t> b(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) e.sps = b;
    if (nals[i].i_type == NAL_PPS) e.pps = b;
  }
  return !e.sps.empty() && !e.pps.empty();
}

// Used by INIT and again when do_encode changes the MPEG-4 frame rate. On failure `e.av` may be
// left allocated for close_encoder to free.
bool open_av(Encoder& e) {
  const AVCodec* c = avcodec_find_encoder(e.codec == kCodecMpeg4 ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_H263);
  if (!c) return false;
  e.av = avcodec_alloc_context3(c);
  if (!e.av) return false;
  e.av->width = e.width;
  e.av->height = e.height;
  e.av->time_base = AVRational{1, e.fps};
  e.av->framerate = AVRational{e.fps, 1};
  e.av->pix_fmt = AV_PIX_FMT_YUV420P;
  // An interval of 0 would mean key frames only to libavcodec, so "no interval" becomes a long one
  // instead.
  e.av->gop_size = e.keyint > 0 ? e.keyint : 600;
  // Without B-frames and with one thread no picture is held back, which lets encode_picture pair
  // one send with one receive.
  e.av->max_b_frames = 0;
  e.av->thread_count = 1;
  // With no bit rate the flag makes libavcodec take the quantiser from each frame's `quality`,
  // which encode_picture fills in.
  if (e.kbps > 0) {
    e.av->bit_rate = (int64_t)e.kbps * 1000;
  } else {
    e.av->flags |= AV_CODEC_FLAG_QSCALE;
  }
  // Moves the MPEG-4 headers out of the first packet into `extradata`, where mpeg4_header looks
  // for them.
  if (e.codec == kCodecMpeg4) e.av->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(e.av, c, nullptr) < 0) return false;
  return true;
}

bool open_encoder(Encoder& e) {
  // The 23 is only the opening quantiser; with a constant quantiser each picture brings its own.
  if (e.codec == kCodecH264) return open_x264(e, 23);
  return open_av(e);
}

// MPEG-4 extra data split into VOS, VIS and VO+VOL.
std::vector<uint8_t> mpeg4_header(const Encoder& e, int type) {
  std::vector<uint8_t> out;
  if (!e.av || !e.av->extradata) return out;
  const uint8_t* d = e.av->extradata;
  size_t n = (size_t)e.av->extradata_size;
  std::vector<size_t> starts;
  // Collects the positions of the 00 00 01 prefixes. The bound keeps the code byte after each
  // prefix inside the data.
  for (size_t i = 0; i + 3 < n; i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
  // With the codes B0, B5, 00, 20 in that order, VOS is the bytes up to B5, VIS those from B5 up
  // to 00, and VOL the last two units together. If nothing matches, the result is empty and
  // do_put_header answers 4.
  for (size_t k = 0; k < starts.size(); k++) {
    uint8_t code = d[starts[k] + 3];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    bool want = (type == kHdrVos && code == 0xB0) || (type == kHdrVis && code == 0xB5);
    if (type == kHdrVol && code <= 0x1F) {  // video object, then its layer: to the end
      out.assign(d + starts[k], d + n);
      return out;
    }
    if (want) {
      out.assign(d + starts[k], d + end);
      return out;
    }
  }
  return out;
}

// Planes are tightly packed: luma rows are `width` bytes and chroma rows half that, which is why
// check_init insists on even sizes. On success `*type` is 0 for a key picture and 1 for others;
// false means there is no usable output.
bool encode_picture(Encoder& e, const uint8_t* y, const uint8_t* u, const uint8_t* v, bool force_i, int quant,
                    std::vector<uint8_t>* out, int* type) {
  out->clear();
  if (e.x264) {
    x264_picture_t in, pic;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(y);
    in.img.plane[1] = const_cast<uint8_t*>(u);
    in.img.plane[2] = const_cast<uint8_t*>(v);
    in.img.i_stride[0] = e.width;
    in.img.i_stride[1] = in.img.i_stride[2] = e.width / 2;
    in.i_pts = e.pts++;
    in.i_type = force_i ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 reads 0 here as "choose yourself", so the wanted quantiser is passed plus one.
    if (e.kbps == 0) in.i_qpplus1 = quant + 1;
    x264_nal_t* nals = nullptr;
    int n = 0;
    if (x264_encoder_encode(e.x264, &nals, &n, &in, &pic) < 0 || n <= 0) return false;
    for (int i = 0; i < n; i++) {
      // Only slices go out; SEI and similar units are skipped so that the output starts with
      // picture data.
      if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
      // A 1 in the third byte marks the short prefix 00 00 01; one leading zero turns it into 00
      // 00 00 01. Only the first slice needs this.
      if (out->empty() && nals[i].i_payload > 3 && nals[i].p_payload[2] == 1) out->push_back(0);  // 4-byte start
      out->insert(out->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    *type = IS_X264_TYPE_I(pic.i_type) ? 0 : 1;
    return !out->empty();
  }
  if (!e.av) return false;
  // The frame merely points at the caller's planes and owns no buffer, so freeing it leaves the
  // planes alone.
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  bool ok = false;
  if (f && pkt) {
    f->format = AV_PIX_FMT_YUV420P;
    f->width = e.width;
    f->height = e.height;
    f->data[0] = const_cast<uint8_t*>(y);
    f->data[1] = const_cast<uint8_t*>(u);
    f->data[2] = const_cast<uint8_t*>(v);
    f->linesize[0] = e.width;
    f->linesize[1] = f->linesize[2] = e.width / 2;
    f->pts = e.pts++;
    f->pict_type = force_i ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // The quantiser is held to 2..31 before scaling: 0 becomes 2 and 40 becomes 31.
    if (e.kbps == 0) f->quality = FF_QP2LAMBDA * (quant < 2 ? 2 : quant > 31 ? 31 : quant);
    if (avcodec_send_frame(e.av, f) == 0 && avcodec_receive_packet(e.av, pkt) == 0) {
      out->assign(pkt->data, pkt->data + pkt->size);
      *type = (pkt->flags & AV_PKT_FLAG_KEY) ? 0 : 1;
      ok = true;
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  return ok;
}

// --- commands -------------------------------------------------------------

intptr_t check_init(State& s, const std::vector<uintptr_t>& w) {
  struct Need {
    int word;
    uintptr_t value;
  };
  // Words that must carry exactly these values. A block with its fields shifted by one is refused
  // here with 2, and the log names the word.
  static const Need fixed[] = {{iw::one14, 1},       {iw::minus21, (uintptr_t)-1}, {iw::two23, 2},
                               {iw::one26, 1},       {iw::eleven32, 11}};
  for (const Need& n : fixed) {
    if (w[n.word] != n.value) {
      ALOGE("INIT word %d is 0x%lx, not 0x%lx", n.word, (unsigned long)w[n.word], (unsigned long)n.value);
      return 2;
    }
  }
  uintptr_t c = w[iw::codec];
  if (c != kCodecH264 && c != kCodecMpeg4 && c != kCodecH263) return 2;
  // Odd sizes would not split into half-size chroma planes, and a frame rate of 0 would give an
  // unusable time base.
  if (w[iw::width] < 16 || w[iw::width] > 4096 || w[iw::height] < 16 || w[iw::height] > 4096 ||
      (w[iw::width] & 1) || (w[iw::height] & 1) || w[iw::fps] == 0 || w[iw::fps] > 240) {
    ALOGE("INIT size %lux%lu at %lu fps refused", (unsigned long)w[iw::width], (unsigned long)w[iw::height],
          (unsigned long)w[iw::fps]);
    return 2;
  }
  const Alloc* work = find_alloc(s, w[iw::work_pa], kWorkSize);
  // The address must be the very start of an allocation and come with its own kernel address; a
  // pointer into the middle is refused.
  if (!work || work->phys != w[iw::work_pa] || work->kaddr != w[iw::work_ka]) {
    ALOGE("INIT work buffer 0x%lx is not one of ours", (unsigned long)w[iw::work_pa]);
    return 2;
  }
  const Alloc* out = find_alloc(s, w[iw::out_pa], w[iw::out_size]);
  if (!out || out->phys != w[iw::out_pa] || out->kaddr != w[iw::out_ka] || w[iw::out_size] == 0) {
    ALOGE("INIT stream buffer 0x%lx+0x%lx is not one of ours", (unsigned long)w[iw::out_pa],
          (unsigned long)w[iw::out_size]);
    return 2;
  }
  // These words only have to be nonzero; the simulation does not call through them.
  if (w[iw::memcpy39] == 0 || w[iw::memset40] == 0) return 2;
  return 0;
}

// The previous encoder is closed even if the new block is then refused. Word 0 answers 2 for a bad
// block and 6 when the codec library declines it; allocations survive either way.
void do_init(State& s, std::vector<uintptr_t>& w) {
  close_encoder(s.enc);
  if ((w[0] = (uintptr_t)check_init(s, w)) != 0) return;
  Encoder& e = s.enc;
  e.codec = (int)w[iw::codec];
  e.width = (int)w[iw::width];
  e.height = (int)w[iw::height];
  e.fps = (int)w[iw::fps];
  e.kbps = (int)w[iw::kbps];
  e.keyint = (int)w[iw::keyint];
  // Copied, because the pointer would go stale with the next allocation. do_encode checks its
  // output range against this copy.
  e.out = *find_alloc(s, w[iw::out_pa], w[iw::out_size]);
  if (!open_encoder(e)) {
    ALOGE("INIT: the %d encoder refused %dx%d", e.codec, e.width, e.height);
    close_encoder(e);
    w[0] = 6;
    return;
  }
  uintptr_t fb = s.knobs.fb_size;
  // Rounds both sides up to 16 and takes 4:2:0 size: 1920x1080 becomes 1920 x 1088 x 3 / 2 =
  // 3133440 bytes.
  if (!fb) fb = (uintptr_t)((e.width + 15) & ~15) * ((e.height + 15) & ~15) * 3 / 2;
  w[iw::fb_count] = s.knobs.fb_count;
  w[iw::fb_size] = fb;
  w[iw::no_restart29] = e.no_restart = s.knobs.word29;
  // A nonzero value makes do_encode work out the chroma addresses from luma and ignore the two
  // sent in the block.
  w[iw::planes34] = e.planes = s.knobs.word34;
}

// Word 1 must be the start of an allocation and word 2 its kernel address. Success opens the way
// for headers and pictures.
void do_reg_fb(State& s, std::vector<uintptr_t>& w) {
  Encoder& e = s.enc;
  if (e.codec < 0) {
    w[0] = 3;
    return;
  }
  const Alloc* a = find_alloc(s, w[1], 1);
  if (!a || a->phys != w[1] || a->kaddr != w[2]) {
    ALOGE("frame buffers at 0x%lx are not ours", (unsigned long)w[1]);
    w[0] = 2;
    return;
  }
  e.fb_registered = true;
}

// Word 2 is the caller's space on the way in and the header's length on the way out; words 3 and 4
// are the target's physical and kernel addresses. Too early gives 3, other refusals 4. H.263 has
// no header here, so each type gets 4.
void do_put_header(State& s, std::vector<uintptr_t>& w) {
  Encoder& e = s.enc;
  if (e.codec < 0 || !e.fb_registered) {
    w[0] = 3;
    return;
  }
  int type = (int)w[1];
  std::vector<uint8_t> h;
  if (e.codec == kCodecH264 && type == kHdrSps) h = e.sps;
  if (e.codec == kCodecH264 && type == kHdrPps) h = e.pps;
  if (e.codec == kCodecMpeg4 && (type == kHdrVos || type == kHdrVis || type == kHdrVol)) h = mpeg4_header(e, type);
  if (h.empty()) {
    ALOGE("no header of type %d for codec %d", type, e.codec);
    w[0] = 4;
    return;
  }
  if (h.size() > w[2] || w[4] != kaddr_of(s, w[3])) {
    w[0] = 4;
    return;
  }
  uint8_t* dst = static_cast<uint8_t*>(pmap_phys((uint32_t)w[3], (uint32_t)h.size()));
  if (!dst || !find_alloc(s, w[3], h.size())) {
    w[0] = 4;
    return;
  }
  memcpy(dst, h.data(), h.size());
  // The knob changes only the reported length; the bytes written are the real header.
  w[2] = s.knobs.header_len ? s.knobs.header_len : h.size();
  s.stats.headers++;
}

void do_encode(State& s, std::vector<uintptr_t>& w) {
  Encoder& e = s.enc;
  if (e.codec < 0 || !e.fb_registered) {
    w[0] = 3;
    return;
  }
  uintptr_t flags = w[ew::flags];
  // 0x23 takes a new bit rate from word 11, 0x25 a new frame rate from word 12, and 0x21 changes
  // neither.
  if (flags != 0x21 && flags != 0x23 && flags != 0x25) {
    ALOGE("ENCODE change flags 0x%lx", (unsigned long)flags);
    w[0] = 2;
    return;
  }
  if (flags == 0x23 && w[ew::kbps] > 0) {
    e.kbps = (int)w[ew::kbps];
    s.stats.reconfigs++;
    if (e.x264) {
      // Starts from the encoder's current settings so that only the three rate fields differ.
      x264_param_t p;
      x264_encoder_parameters(e.x264, &p);
      p.rc.i_bitrate = e.kbps;
      p.rc.i_vbv_max_bitrate = e.kbps;
      p.rc.i_vbv_buffer_size = e.kbps;
      x264_encoder_reconfig(e.x264, &p);
    } else if (e.av) {
      e.av->bit_rate = (int64_t)e.kbps * 1000;
    }
  }
  if (flags == 0x25 && w[ew::fps] > 0 && w[ew::fps] <= 240) {
    e.fps = (int)w[ew::fps];
    s.stats.reconfigs++;
    if (e.av && e.codec == kCodecMpeg4) {  // a new time base: a new VOL
      // The time base is fixed once the context is open, so a new context replaces it. Its extra
      // data is new too, and do_put_header serves that from here on.
      avcodec_free_context(&e.av);
      if (!open_av(e)) {
        w[0] = 6;
        return;
      }
    }
  }
  size_t ysz = (size_t)e.width * e.height;
  uintptr_t luma = w[ew::luma];
  // With packed planes at 640x480, Cb starts 307200 bytes after luma and Cr 76800 bytes after Cb.
  uintptr_t cb = e.planes ? luma + ysz : w[ew::cb];
  uintptr_t cr = e.planes ? cb + ysz / 4 : w[ew::cr];
  auto* y = static_cast<const uint8_t*>(pmap_phys((uint32_t)luma, (uint32_t)ysz));
  auto* u = static_cast<const uint8_t*>(pmap_phys((uint32_t)cb, (uint32_t)(ysz / 4)));
  auto* v = static_cast<const uint8_t*>(pmap_phys((uint32_t)cr, (uint32_t)(ysz / 4)));
  // The lookups above cut the addresses to 32 bits, so a wider value is refused here even if its
  // low half happens to be mapped.
  if (!y || !u || !v || luma > UINT32_MAX || cb > UINT32_MAX || cr > UINT32_MAX) {
    ALOGE("ENCODE planes 0x%lx 0x%lx 0x%lx outside physical memory", (unsigned long)luma, (unsigned long)cb,
          (unsigned long)cr);
    w[0] = 2;
    return;
  }
  uintptr_t out_pa = w[ew::out_pa], space = w[ew::space];
  // The whole announced space, not just the bytes later used, must lie in the stream buffer given
  // at INIT.
  if (out_pa < e.out.phys || out_pa + space > (uintptr_t)e.out.phys + e.out.size) {
    ALOGE("ENCODE output 0x%lx+0x%lx outside the stream buffer", (unsigned long)out_pa, (unsigned long)space);
    w[0] = 2;
    return;
  }
  std::vector<uint8_t> pic;
  int type = 1;
  int64_t t0 = hu_clock_monotonic_ns();
  bool ok = encode_picture(e, y, u, v, w[ew::force_i] != 0, (int)w[ew::quant], &pic, &type);
  // Covers the encoder call alone, failed calls included, and not the checks or the copy.
  s.stats.encode_ns += hu_clock_monotonic_ns() - t0;
  if (!ok) {
    w[0] = 7;
    return;
  }
  // By now the picture has been encoded, so the encoder has moved on even though nothing is
  // written out.
  if (pic.size() > space) {
    w[0] = (uintptr_t)-10;  // does not fit: the library is told the buffer wrapped
    return;
  }
  memcpy(pmap_phys((uint32_t)out_pa, (uint32_t)pic.size()), pic.data(), pic.size());
  w[ew::len] = s.knobs.encoded_len ? s.knobs.encoded_len : pic.size();
  w[ew::type] = (uintptr_t)type;
  s.stats.pictures++;
}

// Number of words copied in from the caller and, for fetches of a whole block, copied back. The
// caller's array must be at least this long.
size_t block_words(unsigned long cmd) {
  switch (cmd) {
    case kInit: return kInitWords;
    case kRegFrameBuffer: return kFbWords;
    case kPutHeader: return kHeaderWords;
    case kEncode: return kEncodeWords;
    default: return 1;  // close: the result word only
  }
}

// Allocations are answered at once in the caller's own block, while commands only become pending.
// Failures return -1 with `errno` set.
int enc_ioctl(unsigned long req, void* arg) {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  auto* words = static_cast<uintptr_t*>(arg);
  if (req == kAlloc) {
    std::vector<uintptr_t> sent(words, words + kAllocWords);
    Call c{0, req, sent, {}};
    // Counted before any check: with `alloc_fail_at` 2 the attempts 0 and 1 can succeed and each
    // one after them fails.
    int nth = s.alloc_count++;
    // Rounds up to whole 4096-byte pages, so 5000 becomes 8192. A request of 0 stays 0 and is
    // refused.
    uint64_t size = ((uint64_t)words[0] + 4095) & ~4095ull;
    if ((s.knobs.alloc_fail_at >= 0 && nth >= s.knobs.alloc_fail_at) || size == 0 ||
        (uint64_t)s.next + size > s.video.size) {
      s.calls.add(c);
      errno = ENOMEM;
      return -1;
    }
    Alloc a{s.video.base + s.next, (uint32_t)size, 0};
    a.kaddr = kaddr_of(s, a.phys);
    s.next += (uint32_t)size;
    s.allocs.push_back(a);
    words[0] = size;
    words[1] = a.phys;
    words[2] = a.kaddr;
    c.answered.assign(words, words + kAllocWords);
    s.calls.add(c);
    return 0;
  }
  if (req >= kInit && req <= kClose) {
    std::vector<uintptr_t> w(words, words + block_words(req));
    Call c{0, req, w, {}};
    // A forced result skips the handler, so the encoder stays as it was: a forced CLOSE result,
    // for instance, leaves it open.
    if (s.knobs.result[req]) {
      w[0] = (uintptr_t)s.knobs.result[req];
    } else {
      w[0] = 0;
      switch (req) {
        case kInit: do_init(s, w); break;
        case kRegFrameBuffer: do_reg_fb(s, w); break;
        case kPutHeader: do_put_header(s, w); break;
        case kEncode: do_encode(s, w); break;
        case kClose: close_encoder(s.enc); break;
      }
    }
    c.answered = w;
    s.calls.add(c);
    // The ioctl itself succeeds even when the command failed; the outcome is in word 0 of the
    // stored block. A new command replaces an answer nobody fetched.
    s.pending = true;
    s.pending_cmd = req;
    s.pending_block = w;
    return 0;
  }
  if (req >= kFetchWord && req <= kFetchEncode) {
    // Indexed by command number: 10, 12 and 13 have fetches of their own, while 11 and 14 share
    // the one that returns a single word.
    static const unsigned long fetch_of[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             kFetchInit, kFetchWord, kFetchHeader, kFetchEncode, kFetchWord};
    // A fetch that does not fit the pending command is refused, and the answer stays available for
    // the right one.
    if (!s.pending || fetch_of[s.pending_cmd] != req) {
      errno = EINVAL;
      return -1;
    }
    if (req == kFetchWord)
      words[0] = s.pending_block[0];
    else
      memcpy(words, s.pending_block.data(), s.pending_block.size() * sizeof(uintptr_t));
    s.pending = false;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int mgr_ioctl(unsigned long req, void* arg) {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  auto* words = static_cast<uintptr_t*>(arg);
  if (!words) {
    errno = EFAULT;
    return -1;
  }
  switch (req) {
    case kMgrOpen:
      s.calls.add({1, req, std::vector<uintptr_t>(words, words + kMgrOpenWords), {}});
      return 0;
    case kMgrWaitList:
      s.calls.add({1, req, {words[0]}, {}});
      return 0;
    case kMgrFreeMem:
      // Unless the knob is set, the answer is what the bump offset has left in the region.
      words[0] = s.knobs.free_mem != UINT64_MAX ? (uintptr_t)s.knobs.free_mem : (uintptr_t)(s.video.size - s.next);
      s.calls.add({1, req, {}, {words[0]}});
      return 0;
  }
  errno = ENOTTY;
  return -1;
}

// The address of one of these serves as the open handle. The callbacks ignore it and go through
// st(), so all opens of a device share one state.
struct Open {
  int device;
};
Open g_enc_open{0}, g_mgr_open{1};

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// `hu_dev_ops`.
hu_dev_ops make_ops(int device) {
  hu_dev_ops ops{};
  if (device == 0) {
    ops.open = [](void*, const char*, int, int) -> void* {
      hu::AllocSpare hardware;
      State& s = st();
      std::lock_guard<std::mutex> lk(s.mu);
      // Only the first of several overlapping opens clears the region; the later ones share its
      // buffers.
      if (s.enc_opens++ == 0) {
        free_memory(s);
        s.pending = false;
      }
      return &g_enc_open;
    };
    ops.close = [](void*) -> int {
      hu::AllocSpare hardware;
      State& s = st();
      std::lock_guard<std::mutex> lk(s.mu);
      if (--s.enc_opens == 0) {  // the driver frees what the process held
        close_encoder(s.enc);
        free_memory(s);
        s.pending = false;
      }
      return 0;
    };
    // The simulated hardware never runs short of memory itself.
    ops.ioctl = [](void*, unsigned long req, void* arg) {
      hu::AllocSpare hardware;
      return enc_ioctl(req, arg);
    };
    ops.poll = [](void*, short) -> short {
      State& s = st();
      std::lock_guard<std::mutex> lk(s.mu);
      // Nothing is reported without a pending command. With `never_done` set for that command
      // POLLIN is held back, but extra events from the knobs still show.
      if (!s.pending) return 0;
      short ev = s.knobs.poll_events;
      if (!s.knobs.never_done[s.pending_cmd] && !s.knobs.only_extra) ev |= POLLIN;
      return ev;
    };
    ops.mmap = [](void*, void* addr, size_t len, int prot, int flags, off_t off) -> void* {
      State& s = st();
      {
        std::lock_guard<std::mutex> lk(s.mu);
        // The offset is a physical address, and the whole mapping must fit in one allocation. The
        // lock is released before the mapping is made.
        if (off < 0 || !find_alloc(s, (uintptr_t)off, len)) {
          errno = EINVAL;  // only what this driver handed out
          return MAP_FAILED;
        }
      }
      return pmap_mmap(addr, len, prot, flags, (uint32_t)off);
    };
    ops.munmap = [](void*, void* addr, size_t len) { return munmap(addr, len); };
  } else {
    ops.open = [](void*, const char*, int, int) -> void* { return &g_mgr_open; };
    ops.close = [](void*) { return 0; };
    ops.ioctl = [](void*, unsigned long req, void* arg) {
      hu::AllocSpare hardware;
      return mgr_ioctl(req, arg);
    };
  }
  return ops;
}

hu_dev_ops g_enc_ops = make_ops(0);
hu_dev_ops g_mgr_ops = make_ops(1);

}  // namespace

// Resets everything, knobs included, so knobs have to be set afterwards. It stops at the first
// step that fails and does not undo the earlier ones.
int install(const char* region) {
  State& s = st();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    close_encoder(s.enc);
    s.knobs = Knobs{};
    s.calls.set_limit(hu::sim::Record<Call>::kDefaultLimit);
    s.calls.clear();
    s.stats = Stats{};
    free_memory(s);
    s.alloc_count = 0;
    s.enc_opens = 0;
    s.pending = false;
    if (pmap_get_info(region ? region : "video", &s.video) != 0) return -1;
  }
  if (sim_tmem_install() != 0) return -1;
  if (hu_dev_register("/dev/vpu_enc", &g_enc_ops, nullptr) != 0) return -1;
  return hu_dev_register("/dev/vpu_mgr", &g_mgr_ops, nullptr);
}

// Unregisters both devices before closing the encoder. Recorded calls, statistics and knobs stay
// readable until the next install().
void uninstall() {
  hu_dev_unregister("/dev/vpu_enc");
  hu_dev_unregister("/dev/vpu_mgr");
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  close_encoder(s.enc);
}

// Hands out a reference without taking the lock, so change knobs while no other thread is inside a
// device call.
Knobs& knobs() { return st().knobs; }

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().calls.list();
}

std::vector<Call> commands() {
  std::vector<Call> out;
  // calls() returns a copy, so moving entries out of it leaves the record itself untouched.
  for (Call& c : calls())
    if (c.device == 0 && c.req >= kInit && c.req <= kClose) out.push_back(std::move(c));
  return out;
}

void clear_calls() {
  std::lock_guard<std::mutex> lk(st().mu);
  st().calls.clear();
}

void set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().calls.set_limit(n);
}

Stats stats() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().stats;
}

// Counts whole pages as handed out, and drops to 0 when the last handle closes.
uint64_t used_bytes() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().next;
}

}  // namespace simvpuenc
