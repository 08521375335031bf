// Hardware video codecs of the SoC, stood in for by libx264 and libavcodec
// over the simulated physical memory.
#define LOG_TAG "QVROMXCodec"
#include <qvromxcodec.h>

#include <gralloc_priv.h>
#include <hardware/gralloc.h>
#include <hu/allocspare.h>
#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <physmem.h>
#include <ui/GraphicBuffer.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <x264.h>
}

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace hu::qvrcodec {
namespace {
// Guards the knobs, counters and epoch below. It is taken while an encoder's or decoder's mLock is
// held, so code under it must not take either of those.
std::mutex g_lock;
Knobs g_knobs;
Stats g_stats;
int g_formatChangeEpoch = 0;
}  // namespace
void setKnobs(const Knobs& k) {
  std::lock_guard<std::mutex> l(g_lock);
  g_knobs = k;
}
Knobs knobs() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_knobs;
}
// Raises a number that each decoder compares with its own copy on read. A live decoder reports the
// change once, two raises between reads count as one, and a decoder created later starts at the
// new number.
void formatChangeOnce() {
  std::lock_guard<std::mutex> l(g_lock);
  g_formatChangeEpoch++;
}
Stats stats() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_stats;
}
void resetStats() {
  std::lock_guard<std::mutex> l(g_lock);
  g_stats = Stats{};
}
// Runs fn on the counters under g_lock. fn must not call knobs(), stats() or stat() again, since
// the mutex is not recursive and the thread would block on itself.
template <class Fn>
void stat(Fn fn) {
  std::lock_guard<std::mutex> l(g_lock);
  fn(g_stats);
}
int formatChangeEpoch() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_formatChangeEpoch;
}
}  // namespace hu::qvrcodec

namespace android {

namespace {

using hu::qvrcodec::stat;

constexpr OMX_U32 kOutputPort = 1;
constexpr int kCodingH263 = 3, kCodingMPEG4 = 4, kCodingAVC = OMX_VIDEO_CodingAVC;

int codingOf(const char* mime) {
  if (!mime) return 0;
  if (!strcasecmp(mime, MEDIA_MIMETYPE_VIDEO_AVC)) return kCodingAVC;
  if (!strcasecmp(mime, MEDIA_MIMETYPE_VIDEO_MPEG4)) return kCodingMPEG4;
  if (!strcasecmp(mime, MEDIA_MIMETYPE_VIDEO_H263)) return kCodingH263;
  return 0;
}

// The source formats H.263 defines (sub-QCIF to 16CIF); the hardware
// encoder takes no other size.
bool h263Size(int w, int h) {
  return (w == 128 && h == 96) || (w == 176 && h == 144) || (w == 352 && h == 288) || (w == 704 && h == 576) ||
         (w == 1408 && h == 1152);
}

// Both the caller's size and the record's own nSize must equal the expected struct, and size is
// tested before nSize is read, so the casts after this check stay inside the buffer.
template <class T>
bool validRecord(const void* params, size_t size) {
  return params && size == sizeof(T) && static_cast<const T*>(params)->nSize == sizeof(T);
}

// ---- Encoder

// The service's handle on an encoder node: calls reach the encoder only while
// it lives.
class NodeProxy : public OMXNode {
 public:
  // Keeps a plain pointer, so a registered node does not hold its encoder alive; the encoder must
  // call detach before it goes.
  explicit NodeProxy(OMXNode* target) : mTarget(target) {}
  // Waits for a forwarded call in progress, because each call holds mLock until the encoder
  // returns. Later calls get OMX_ErrorInvalidState.
  void detach() {
    std::lock_guard<std::mutex> l(mLock);
    mTarget = nullptr;
  }
  status_t getParameter(OMX_INDEXTYPE i, void* p, size_t n) override {
    std::lock_guard<std::mutex> l(mLock);
    return mTarget ? mTarget->getParameter(i, p, n) : static_cast<status_t>(OMX_ErrorInvalidState);
  }
  status_t setParameter(OMX_INDEXTYPE i, const void* p, size_t n) override {
    std::lock_guard<std::mutex> l(mLock);
    return mTarget ? mTarget->setParameter(i, p, n) : static_cast<status_t>(OMX_ErrorInvalidState);
  }
  status_t getConfig(OMX_INDEXTYPE i, void* p, size_t n) override {
    std::lock_guard<std::mutex> l(mLock);
    return mTarget ? mTarget->getConfig(i, p, n) : static_cast<status_t>(OMX_ErrorInvalidState);
  }
  status_t setConfig(OMX_INDEXTYPE i, const void* p, size_t n) override {
    std::lock_guard<std::mutex> l(mLock);
    return mTarget ? mTarget->setConfig(i, p, n) : static_cast<status_t>(OMX_ErrorInvalidState);
  }

 private:
  std::mutex mLock;
  OMXNode* mTarget;
};

// Pulls pictures from mSource and returns one compressed buffer per read. Source buffers carry the
// physical address of a picture, not its pixels, and encode() reads it there under mLock. The OMX
// calls may come from other threads: they change settings and set flags, which the next encode()
// applies before it compresses. The engine is x264 for AVC and libavcodec for the other two
// codings, so either mX264 or mAv is set while open.
class VideoEncoder : public MediaSource, public OMXNode {
 public:
  VideoEncoder(const sp<MediaSource>& source, int coding, int w, int h, int stride, int slice, int color, int bps,
               int fps, int interval)
      : mSource(source),
        mCoding(coding),
        mWidth(w),
        mHeight(h),
        mStride(stride),
        mSlice(slice),
        mColor(color),
        mBitrate(static_cast<uint32_t>(bps)),
        mFps(fps > 0 ? fps : 15),
        mInterval(interval),
        mFormat(new MetaData) {
    mFormat->setCString(kKeyMIMEType, coding == kCodingAVC     ? MEDIA_MIMETYPE_VIDEO_AVC
                                      : coding == kCodingMPEG4 ? MEDIA_MIMETYPE_VIDEO_MPEG4
                                                               : MEDIA_MIMETYPE_VIDEO_H263);
    mFormat->setInt32(kKeyWidth, w);
    mFormat->setInt32(kKeyHeight, h);
    stat([&](auto& s) {
      s.encodersCreated++;
      s.bitrate = mBitrate;
      s.framerateQ16 = static_cast<uint32_t>(mFps) << 16;
    });
  }

  // Registers the proxy and stores its id in the format, so a holder of getFormat() can find the
  // node and change settings while encoding. mNode stays 0 without this call, which tells the
  // destructor there is nothing to unregister.
  void publishNode() {
    mProxy = new NodeProxy(this);
    IOMX::node_id id = hu_omx_register_node(mProxy);
    mNode = id;
    mFormat->setInt32(kKeyOMXNodeId, static_cast<int32_t>(id));
  }

  status_t start(MetaData* params) override {
    std::lock_guard<std::mutex> l(mLock);
    if (mStarted) return OK;
    if (!openEncoder()) return UNKNOWN_ERROR;
    status_t err = mSource->start(params);
    if (err != OK) {
      closeEncoder();
      return err;
    }
    mStarted = true;
    return OK;
  }

  // Works in three steps. Clearing mStarted makes encode() refuse new pictures; the source is
  // stopped without mLock, since a thread inside read() may need that lock to finish; then the
  // engine is closed under mLock, so no encode() is still using it.
  status_t stop() override {
    {
      std::lock_guard<std::mutex> l(mLock);
      if (!mStarted) return OK;
      mStarted = false;
    }
    status_t err = mSource->stop();
    std::lock_guard<std::mutex> l(mLock);
    closeEncoder();
    return err;
  }

  sp<MetaData> getFormat() override { return mFormat; }

  status_t read(MediaBuffer** out, const ReadOptions*) override {
    if (!out) return BAD_VALUE;
    *out = nullptr;
    for (;;) {
      MediaBuffer* in = nullptr;
      status_t err = mSource->read(&in);
      if (err != OK) return err;
      if (!in) return ERROR_END_OF_STREAM;  // a stopped source hands out nothing
      int64_t timeUs = 0;
      in->meta_data()->findInt64(kKeyTime, &timeUs);
      const uint8_t* pic = nullptr;
      // A full luma plane plus half as much chroma, padding included: stride 176 and slice height
      // 144 give 25344 * 3 / 2 = 38016 bytes.
      const uint32_t picSize = static_cast<uint32_t>(mStride) * mSlice * 3 / 2;
      // The address sits in bytes 8 to 11 of the buffer, so 12 bytes are needed. pmap_phys gives
      // null unless the whole picture lies in one region, and such a frame is skipped.
      if (in->data() && in->range_length() >= 12) {
        uint32_t phys;
        memcpy(&phys, static_cast<const uint8_t*>(in->data()) + in->range_offset() + 8, 4);
        pic = static_cast<const uint8_t*>(pmap_phys(phys, picSize));
      }
      MediaBuffer* encoded = nullptr;
      if (pic) encoded = encode(pic, timeUs);
      // Given back after encode() has read the picture, since the source may fill that memory
      // again once it has the buffer.
      in->release();
      if (!pic) ALOGE("source frame outside physical memory, skipped");
      if (encoded) {
        *out = encoded;
        return OK;
      }
      std::lock_guard<std::mutex> l(mLock);
      if (!mStarted) return ERROR_END_OF_STREAM;
    }
  }

  // ---- OMX node
  status_t getParameter(OMX_INDEXTYPE index, void* params, size_t size) override {
    if (index != OMX_IndexParamVideoPortFormat) return OMX_ErrorUnsupportedIndex;
    if (!validRecord<OMX_VIDEO_PARAM_PORTFORMATTYPE>(params, size)) return OMX_ErrorBadParameter;
    auto* p = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(params);
    if (p->nPortIndex > 1) return OMX_ErrorBadParameter;
    std::lock_guard<std::mutex> l(mLock);
    // The record describes one port: the output carries the coding and no colour format, the input
    // the reverse. The rate has 16 fraction bits, so 15 frames per second reads as 983040.
    p->nIndex = 0;
    p->eCompressionFormat = p->nPortIndex == kOutputPort ? static_cast<OMX_VIDEO_CODINGTYPE>(mCoding)
                                                         : OMX_VIDEO_CodingUnused;
    p->eColorFormat = p->nPortIndex == kOutputPort ? OMX_COLOR_FormatUnused : static_cast<OMX_COLOR_FORMATTYPE>(mColor);
    p->xFramerate = static_cast<OMX_U32>(mFps) << 16;
    return OMX_ErrorNone;
  }

  status_t setParameter(OMX_INDEXTYPE index, const void* params, size_t size) override {
    if (index != OMX_IndexParamVideoBitrate) return OMX_ErrorUnsupportedIndex;
    if (!validRecord<OMX_VIDEO_PARAM_BITRATETYPE>(params, size)) return OMX_ErrorBadParameter;
    auto* p = static_cast<const OMX_VIDEO_PARAM_BITRATETYPE*>(params);
    if (p->nPortIndex != kOutputPort || p->nTargetBitrate == 0) return OMX_ErrorBadParameter;
    setBitrate(p->nTargetBitrate);
    return OMX_ErrorNone;
  }

  status_t getConfig(OMX_INDEXTYPE, void*, size_t) override { return OMX_ErrorUnsupportedIndex; }

  status_t setConfig(OMX_INDEXTYPE index, const void* params, size_t size) override {
    if (hu::qvrcodec::knobs().refuseConfigIndex == static_cast<uint32_t>(index)) return OMX_ErrorBadParameter;
    if (index == OMX_IndexConfigVideoBitrate) {
      if (!validRecord<OMX_VIDEO_CONFIG_BITRATETYPE>(params, size)) return OMX_ErrorBadParameter;
      auto* p = static_cast<const OMX_VIDEO_CONFIG_BITRATETYPE*>(params);
      if (p->nPortIndex != kOutputPort || p->nEncodeBitrate == 0) return OMX_ErrorBadParameter;
      setBitrate(p->nEncodeBitrate);
      return OMX_ErrorNone;
    }
    if (index == OMX_IndexConfigVideoFramerate) {
      if (!validRecord<OMX_CONFIG_FRAMERATETYPE>(params, size)) return OMX_ErrorBadParameter;
      auto* p = static_cast<const OMX_CONFIG_FRAMERATETYPE*>(params);
      // Drops the 16 fraction bits: 0x1E8000 (30.5) encodes at 30, and 0x8000 (0.5) becomes 0 and
      // is refused.
      int fps = static_cast<int>(p->xEncodeFramerate >> 16);
      if (p->nPortIndex != kOutputPort || fps <= 0 || fps > 120) return OMX_ErrorBadParameter;
      std::lock_guard<std::mutex> l(mLock);
      mFps = fps;
      mReconfigure = true;
      stat([&](auto& s) { s.framerateQ16 = p->xEncodeFramerate; });
      return OMX_ErrorNone;
    }
    if (index == OMX_IndexConfigVideoIntraVOPRefresh) {
      if (!validRecord<OMX_CONFIG_INTRAREFRESHVOPTYPE>(params, size)) return OMX_ErrorBadParameter;
      auto* p = static_cast<const OMX_CONFIG_INTRAREFRESHVOPTYPE*>(params);
      if (p->nPortIndex != kOutputPort) return OMX_ErrorBadParameter;
      std::lock_guard<std::mutex> l(mLock);
      // Just leaves a mark for the next encode(), so several requests before one picture give a
      // single intra picture.
      if (p->IntraRefreshVOP) mIntraRequested = true;
      return OMX_ErrorNone;
    }
    return OMX_ErrorUnsupportedIndex;
  }

 protected:
  ~VideoEncoder() override {
    // detach comes first and waits out a running service call, so none can reach the encoder while
    // its engine is closed.
    if (mProxy) mProxy->detach();
    if (mNode) hu_omx_unregister_node(mNode);
    closeEncoder();
  }

 private:
  void setBitrate(uint32_t bps) {
    std::lock_guard<std::mutex> l(mLock);
    mBitrate = bps;
    mReconfigure = true;
    stat([&](auto& s) { s.bitrate = bps; });
  }

  // Largest distance between key frames, from an interval in seconds: 15 fps and 2 give 30. An
  // interval of 0 makes each picture a key frame, and a negative one allows up to 100000 pictures
  // between them.
  int keyint() const { return mInterval > 0 ? mFps * mInterval : (mInterval == 0 ? 1 : 100000); }

  // Needs mLock. On failure everything opened so far is freed again, so a later start() begins
  // afresh.
  bool openEncoder() {
    if (mCoding == kCodingAVC) {
      // The encoding engine stands in for the chip's: its memory is not the
      // process's (and the library loses blocks when an allocation fails).
      hu::AllocSpare spare;
      // zerolatency turns off lookahead and B-frames, so a picture comes out of the call it went
      // into. encode() relies on this when it stamps the output with the time of the current
      // input.
      x264_param_default_preset(&mParam, "ultrafast", "zerolatency");
      mParam.i_threads = 1;
      mParam.i_width = mWidth;
      mParam.i_height = mHeight;
      mParam.i_csp = mColor == OMX_COLOR_FormatYUV420SemiPlanar ? X264_CSP_NV12 : X264_CSP_I420;
      mParam.i_log_level = X264_LOG_NONE;
      applyRate();
      mParam.i_keyint_max = keyint();
      // Parameter sets are repeated before each key frame and units carry start codes, so a reader
      // can begin at a key frame without separate setup data.
      mParam.b_repeat_headers = 1;
      mParam.b_annexb = 1;
      x264_param_apply_profile(&mParam, "baseline");
      mX264 = x264_encoder_open(&mParam);
      if (!mX264) ALOGE("x264 encoder could not be opened (%dx%d)", mWidth, mHeight);
      return mX264 != nullptr;
    }
    const AVCodec* codec = avcodec_find_encoder(mCoding == kCodingMPEG4 ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_H263);
    if (!codec) return false;
    mAv = avcodec_alloc_context3(codec);
    mAv->width = mWidth;
    mAv->height = mHeight;
    mAv->pix_fmt = AV_PIX_FMT_YUV420P;
    mAv->time_base = AVRational{1, mFps};
    mAv->framerate = AVRational{mFps, 1};
    mAv->bit_rate = mBitrate;
    mAv->gop_size = keyint();
    // B-frames would delay and reorder the output, and encode() pairs it with the current input's
    // time.
    mAv->max_b_frames = 0;
    mAv->thread_count = 1;
    if (avcodec_open2(mAv, codec, nullptr) < 0) {
      ALOGE("encoder could not be opened (%dx%d)", mWidth, mHeight);
      avcodec_free_context(&mAv);
      return false;
    }
    mFrame = av_frame_alloc();
    mFrame->format = AV_PIX_FMT_YUV420P;
    mFrame->width = mWidth;
    mFrame->height = mHeight;
    if (av_frame_get_buffer(mFrame, 0) < 0) {
      closeEncoder();
      return false;
    }
    mPacket = av_packet_alloc();
    return true;
  }

  void applyRate() {
    mParam.i_fps_num = static_cast<uint32_t>(mFps);
    mParam.i_fps_den = 1;
    mParam.rc.i_rc_method = X264_RC_ABR;
    // x264 counts in kbit/s: 524288 becomes 524, and rates below 1000 are raised to 1 so that the
    // bitrate is not 0. The buffer size set below equals one second at this rate.
    mParam.rc.i_bitrate = static_cast<int>(mBitrate / 1000 ? mBitrate / 1000 : 1);
    mParam.rc.i_vbv_max_bitrate = mParam.rc.i_bitrate;
    mParam.rc.i_vbv_buffer_size = mParam.rc.i_bitrate;
  }

  // Can be called again or on a half-opened engine, as each handle is tested and left null.
  // start() and stop() hold mLock for it; the destructor runs with no users left.
  void closeEncoder() {
    if (mX264) x264_encoder_close(mX264);
    mX264 = nullptr;
    if (mFrame) av_frame_free(&mFrame);
    if (mPacket) av_packet_free(&mPacket);
    if (mAv) avcodec_free_context(&mAv);
  }

  MediaBuffer* encode(const uint8_t* pic, int64_t timeUs) {
    std::lock_guard<std::mutex> l(mLock);
    // stop() may have closed the engine between the source read and this lock.
    if (!mStarted) return nullptr;
    const bool idr = mIntraRequested;
    mIntraRequested = false;
    const uint8_t* y = pic;
    // Chroma starts after the full luma plane with its padding, stride by slice height, not width
    // by height.
    const uint8_t* c = pic + static_cast<size_t>(mStride) * mSlice;
    const bool semi = mColor == OMX_COLOR_FormatYUV420SemiPlanar;
    std::vector<uint8_t> bytes;
    bool key = false;
    if (mX264) {
      if (mReconfigure) {
        applyRate();
        x264_encoder_reconfig(mX264, &mParam);
        mReconfigure = false;
      }
      x264_picture_t in, outPic;
      x264_picture_init(&in);
      in.img.i_csp = mParam.i_csp;
      in.img.i_plane = semi ? 2 : 3;
      in.img.plane[0] = const_cast<uint8_t*>(y);
      in.img.i_stride[0] = mStride;
      in.img.plane[1] = const_cast<uint8_t*>(c);
      in.img.i_stride[1] = semi ? mStride : mStride / 2;
      if (!semi) {
        // For stride 176 and slice height 144, U starts at 25344 and V at 25344 + 88 * 72 = 31680,
        // which ends at the 38016 bytes read() asked for.
        in.img.plane[2] = const_cast<uint8_t*>(c + static_cast<size_t>(mStride / 2) * (mSlice / 2));
        in.img.i_stride[2] = mStride / 2;
      }
      in.i_pts = mPts++;
      in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
      x264_nal_t* nals = nullptr;
      int n = 0;
      int size = x264_encoder_encode(mX264, &nals, &n, &in, &outPic);
      if (size <= 0) return nullptr;
      // x264 lays the payloads of one call back to back, so size bytes from the first unit cover
      // the whole picture. They are copied because the next encode call reuses that memory.
      bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
      key = outPic.b_keyframe;
    } else if (mAv) {
      if (mReconfigure) {
        mAv->bit_rate = mBitrate;
        mReconfigure = false;
      }
      // libavcodec may still hold the buffer of an earlier picture; this gives mFrame its own copy
      // before it is overwritten.
      if (av_frame_make_writable(mFrame) < 0) return nullptr;
      for (int r = 0; r < mHeight; r++)
        memcpy(mFrame->data[0] + static_cast<size_t>(r) * mFrame->linesize[0], y + static_cast<size_t>(r) * mStride,
               mWidth);
      for (int r = 0; r < mHeight / 2; r++) {
        uint8_t* u = mFrame->data[1] + static_cast<size_t>(r) * mFrame->linesize[1];
        uint8_t* v = mFrame->data[2] + static_cast<size_t>(r) * mFrame->linesize[2];
        if (semi) {
          const uint8_t* row = c + static_cast<size_t>(r) * mStride;
          for (int x = 0; x < mWidth / 2; x++) {
            u[x] = row[2 * x];
            v[x] = row[2 * x + 1];
          }
        } else {
          memcpy(u, c + static_cast<size_t>(r) * (mStride / 2), mWidth / 2);
          memcpy(v, c + static_cast<size_t>(mStride / 2) * (mSlice / 2) + static_cast<size_t>(r) * (mStride / 2),
                 mWidth / 2);
        }
      }
      mFrame->pts = mPts++;
      mFrame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      if (avcodec_send_frame(mAv, mFrame) < 0) return nullptr;
      while (avcodec_receive_packet(mAv, mPacket) == 0) {
        bytes.insert(bytes.end(), mPacket->data, mPacket->data + mPacket->size);
        key = key || (mPacket->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(mPacket);
      }
      if (bytes.empty()) return nullptr;
    } else {
      return nullptr;
    }
    auto* out = new MediaBuffer(bytes.size());
    memcpy(out->data(), bytes.data(), bytes.size());
    out->meta_data()->setInt64(kKeyTime, timeUs);
    if (key) out->meta_data()->setInt32(kKeyIsSyncFrame, 1);
    stat([&](auto& s) {
      s.framesEncoded++;
      if (key) s.idrFrames++;
    });
    return out;
  }

  const sp<MediaSource> mSource;
  const int mCoding, mWidth, mHeight, mStride, mSlice, mColor;
  std::mutex mLock;
  uint32_t mBitrate;
  int mFps;
  const int mInterval;
  bool mReconfigure = false;
  bool mIntraRequested = false;
  bool mStarted = false;
  int64_t mPts = 0;
  sp<MetaData> mFormat;
  IOMX::node_id mNode = 0;
  sp<NodeProxy> mProxy;
  x264_param_t mParam{};
  x264_t* mX264 = nullptr;
  AVCodecContext* mAv = nullptr;
  AVFrame* mFrame = nullptr;
  AVPacket* mPacket = nullptr;
};

// ---- Decoder

uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }

// Feeds packets from mSource to libavcodec and copies each picture into one of four graphic
// buffers in physical memory. A buffer is busy from output() until its reader releases it and
// signalBufferReturned() runs, so a slow reader holds read() back. mLock guards the engine, the
// slots and the flags, and is dropped around the source's read and stop; a null mAv means closed.
class VideoDecoder : public MediaSource, public MediaBufferObserver {
 public:
  VideoDecoder(const sp<MediaSource>& source, int coding, int w, int h)
      : mSource(source), mCoding(coding), mFormat(new MetaData) {
    mFormat->setCString(kKeyMIMEType, MEDIA_MIMETYPE_VIDEO_RAW);
    mFormat->setInt32(kKeyWidth, w);
    mFormat->setInt32(kKeyHeight, h);
    mFormat->setInt32(kKeyColorFormat, OMX_COLOR_FormatYUV420SemiPlanar);
    mEpoch = hu::qvrcodec::formatChangeEpoch();
    stat([](auto& s) { s.decodersCreated++; });
  }

  status_t start(MetaData* params) override {
    std::lock_guard<std::mutex> l(mLock);
    if (mAv) return OK;
    const AVCodec* codec = avcodec_find_decoder(mCoding == kCodingAVC     ? AV_CODEC_ID_H264
                                                : mCoding == kCodingMPEG4 ? AV_CODEC_ID_MPEG4
                                                                          : AV_CODEC_ID_H263);
    if (!codec) return UNKNOWN_ERROR;
    mAv = avcodec_alloc_context3(codec);
    mAv->thread_count = 1;
    mAv->flags |= AV_CODEC_FLAG_LOW_DELAY;  // a picture out per packet, as the hardware does
    if (avcodec_open2(mAv, codec, nullptr) < 0) {
      avcodec_free_context(&mAv);
      return UNKNOWN_ERROR;
    }
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    mEos = false;
    mStopping = false;
    status_t err = mSource->start(params);
    if (err != OK) close();
    return err;
  }

  // mStopping wakes an output() waiting for a buffer, and the source is stopped without mLock so
  // that a read() blocked in it can return and take the lock. Only then is the engine closed.
  status_t stop() override {
    {
      std::lock_guard<std::mutex> l(mLock);
      mStopping = true;
      mCond.notify_all();
    }
    mSource->stop();
    std::lock_guard<std::mutex> l(mLock);
    close();
    return OK;
  }

  sp<MetaData> getFormat() override { return mFormat; }

  status_t read(MediaBuffer** out, const ReadOptions*) override {
    if (!out) return BAD_VALUE;
    *out = nullptr;
    {
      int epoch = hu::qvrcodec::formatChangeEpoch();
      std::lock_guard<std::mutex> l(mLock);
      if (epoch != mEpoch) {
        mEpoch = epoch;
        return INFO_FORMAT_CHANGED;
      }
      if (!mAv) return NO_INIT;
    }
    for (;;) {
      int r;
      {
        std::lock_guard<std::mutex> l(mLock);
        if (!mAv) return ERROR_END_OF_STREAM;
        // Finished pictures are taken first, and the source is asked for a packet when there is
        // none to take.
        r = avcodec_receive_frame(mAv, mFrame);
        if (r == AVERROR_EOF) return ERROR_END_OF_STREAM;
      }
      if (r == 0) {
        MediaBuffer* b = output();
        std::lock_guard<std::mutex> l(mLock);
        if (mAv) av_frame_unref(mFrame);
        if (!b) return ERROR_END_OF_STREAM;
        *out = b;
        return OK;
      }
      MediaBuffer* in = nullptr;
      status_t err = mSource->read(&in);
      std::lock_guard<std::mutex> l(mLock);
      // The lock was free during the source read, so stop() may have closed the engine; the packet
      // then still has to be released.
      if (!mAv) {
        if (in) in->release();
        return ERROR_END_OF_STREAM;
      }
      if (err == ERROR_END_OF_STREAM) {
        avcodec_send_packet(mAv, nullptr);  // drain what is left
        continue;
      }
      if (err != OK) return err;
      if (!in) continue;
      int64_t timeUs = 0;
      in->meta_data()->findInt64(kKeyTime, &timeUs);
      // mPacket borrows the source's bytes. avcodec_send_packet copies data that has no
      // reference-counted buffer, so the input can be released right after, and the pointer is
      // cleared so that nothing is left pointing at it.
      mPacket->data = static_cast<uint8_t*>(in->data()) + in->range_offset();
      mPacket->size = static_cast<int>(in->range_length());
      // Microseconds pass through the decoder as the pts and come back on the picture that belongs
      // to them, where output() reads them.
      mPacket->pts = timeUs;
      int s = avcodec_send_packet(mAv, mPacket);
      mPacket->data = nullptr;
      mPacket->size = 0;
      in->release();
      if (s < 0 && s != AVERROR(EAGAIN)) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_make_error_string(text, sizeof text, s);
        ALOGW("packet not decodable (%d %s), skipped", s, text);
      }
    }
  }

  // Called when a reader lets go of a picture. Once busy is cleared and the lock dropped, a
  // waiting destructor may finish, so the lines after it touch the buffer and no member. The
  // observer is removed before the final release so that it is not reported here again.
  void signalBufferReturned(MediaBuffer* buffer) override {
    {
      std::lock_guard<std::mutex> l(mLock);
      for (Slot& s : mSlots)
        if (s.buffer == buffer->graphicBuffer()) s.busy = false;
      mCond.notify_all();
    }
    buffer->setObserver(nullptr);
    buffer->release();
  }

 protected:
  ~VideoDecoder() override {
    std::unique_lock<std::mutex> l(mLock);
    close();
    // Buffers still out call back into this object.
    mCond.wait(l, [&] {
      for (const Slot& s : mSlots)
        if (s.busy) return false;
      return true;
    });
  }

 private:
  struct Slot {
    sp<GraphicBuffer> buffer;
    bool busy = false;
  };

  void close() {
    if (mFrame) av_frame_free(&mFrame);
    if (mPacket) av_packet_free(&mPacket);
    if (mAv) avcodec_free_context(&mAv);
  }

  // Copies the decoded frame into a free graphic buffer; null when stopping.
  MediaBuffer* output() {
    std::unique_lock<std::mutex> l(mLock);
    const uint32_t w = static_cast<uint32_t>(mFrame->width), h = static_cast<uint32_t>(mFrame->height);
    if (w == 0 || h == 0 || w > 4096 || h > 4096) return nullptr;
    // A new picture size needs a new pool, which has to wait until each slot is free: dropping a
    // busy slot would lose track of a buffer that still calls back into this object.
    if (w != mPoolW || h != mPoolH) {
      mCond.wait(l, [&] {
        if (mStopping) return true;
        for (const Slot& s : mSlots)
          if (s.busy) return false;
        return true;
      });
      if (mStopping) return nullptr;
      mSlots.clear();
      const uint32_t S = align16(w);
      // Luma rows, chroma rows padded to 16, and the 20-byte record. For 176x144 that is 144 *
      // (176 + 96) + 20 = 39188. The loop below grows the height until 264 bytes a row plus 120
      // cover it, which happens at 148.
      const uint64_t need = static_cast<uint64_t>(h) * (S + align16(S / 2)) + 20;
      uint32_t allocH = h;
      while (static_cast<uint64_t>(allocH) * (S + S / 2) + 120 < need) allocH++;
      for (int i = 0; i < 4; i++) {
        Slot s;
        s.buffer = new GraphicBuffer(w, h, HAL_PIXEL_FORMAT_NV12, GRALLOC_USAGE_HW_RENDER | GRALLOC_USAGE_SW_READ_OFTEN,
                                     allocH);
        if (s.buffer->initCheck() != OK) {
          ALOGE("no graphic buffer for %ux%u", w, h);
          mSlots.clear();
          return nullptr;
        }
        mSlots.push_back(s);
      }
      mPoolW = w;
      mPoolH = h;
    }
    Slot* slot = nullptr;
    mCond.wait(l, [&] {
      if (mStopping) return true;
      for (Slot& s : mSlots)
        if (!s.busy) {
          slot = &s;
          return true;
        }
      return false;
    });
    if (mStopping || !slot) return nullptr;
    sp<GraphicBuffer> gb = slot->buffer;
    void* vaddr = nullptr;
    if (gb->lock(GRALLOC_USAGE_HW_RENDER, &vaddr) != 0 || !vaddr) return nullptr;
    // The first word at the locked address holds the buffer's physical address; the pixels are
    // then written through pmap_phys, not through vaddr.
    uint32_t phys = *static_cast<const uint32_t*>(vaddr);
    gb->unlock();
    const uint32_t S = gb->getStride();
    const uint32_t lumaSize = S * h, recordAt = h * (S + align16(S / 2));
    auto* p = static_cast<uint8_t*>(pmap_phys(phys, recordAt + 20));
    if (!p) return nullptr;
    for (uint32_t r = 0; r < h; r++)
      memcpy(p + static_cast<size_t>(r) * S, mFrame->data[0] + static_cast<size_t>(r) * mFrame->linesize[0], w);
    for (uint32_t r = 0; r < h / 2; r++) {
      uint8_t* row = p + lumaSize + static_cast<size_t>(r) * S;
      const uint8_t* u = mFrame->data[1] + static_cast<size_t>(r) * mFrame->linesize[1];
      const uint8_t* v = mFrame->data[2] + static_cast<size_t>(r) * mFrame->linesize[2];
      for (uint32_t x = 0; x < w / 2; x++) {
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
    // Words 3 and 4 carry the physical addresses of luma and chroma and are stored behind the
    // picture; the knobs below replace them while the pixels stay put.
    uint32_t record[5] = {0, 0, 0, phys, phys + lumaSize};
    if (hu::qvrcodec::knobs().recordOutsideRegion) {
      pmap_t video{};
      pmap_get_info("video", &video);
      record[3] = video.base;
      record[4] = video.base + lumaSize;
    }
    if (hu::qvrcodec::knobs().chromaAtLuma) record[4] = record[3];
    memcpy(p + recordAt, record, sizeof record);
    // Set after the last check that can return null, so an early return leaves the slot free.
    slot->busy = true;
    auto* b = new MediaBuffer(gb);
    b->setObserver(this);
    b->add_ref();
    b->meta_data()->setInt64(kKeyTime, mFrame->pts == AV_NOPTS_VALUE ? 0 : mFrame->pts);
    stat([](auto& s) { s.picturesDecoded++; });
    return b;
  }

  const sp<MediaSource> mSource;
  const int mCoding;
  sp<MetaData> mFormat;
  std::mutex mLock;
  std::condition_variable mCond;
  AVCodecContext* mAv = nullptr;
  AVFrame* mFrame = nullptr;
  AVPacket* mPacket = nullptr;
  std::vector<Slot> mSlots;
  uint32_t mPoolW = 0, mPoolH = 0;
  bool mEos = false, mStopping = false;
  int mEpoch = 0;
};

}  // namespace

sp<MediaSource> QVROMXCodec::Create(const sp<IOMX>& omx, const sp<MetaData>& meta, bool createEncoder,
                                    const sp<MediaSource>& source, const char*, uint32_t, const sp<Surface>&, bool) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });  // the codec's own chatter is no fault
  if (!meta || !source || hu::qvrcodec::knobs().failCreate) return nullptr;
  const char* mime = nullptr;
  meta->findCString(kKeyMIMEType, &mime);
  int coding = codingOf(mime);
  if (!coding) {
    ALOGE("no codec for %s", mime ? mime : "(none)");
    return nullptr;
  }
  int32_t w = 0, h = 0;
  // Chroma is halved in both directions, so width and height must be even; (w | h) & 1 is set when
  // either is odd, as with 176x145.
  if (!meta->findInt32(kKeyWidth, &w) || !meta->findInt32(kKeyHeight, &h) || w <= 0 || h <= 0 || w > 4096 ||
      h > 4096 || (w | h) & 1)
    return nullptr;
  if (!createEncoder) return new VideoDecoder(source, coding, w, h);
  if (coding == kCodingH263 && !h263Size(w, h)) {
    ALOGE("H.263 defines no %dx%d picture", w, h);
    return nullptr;
  }

  if (!omx) return nullptr;
  // A missing interval key leaves 1, a key frame each second; a missing frame rate stays 0, which
  // the constructor turns into 15.
  int32_t stride = 0, slice = 0, color = 0, bps = 0, fps = 0, interval = 1;
  // The stride and slice height may exceed the picture for padding but not fall below it, or the
  // engine would read past the rows.
  if (!meta->findInt32(kKeyStride, &stride) || !meta->findInt32(kKeySliceHeight, &slice) ||
      !meta->findInt32(kKeyColorFormat, &color) || stride < w || slice < h ||
      (color != OMX_COLOR_FormatYUV420Planar && color != OMX_COLOR_FormatYUV420SemiPlanar))
    return nullptr;
  meta->findInt32(kKeyBitRate, &bps);
  meta->findInt32(kKeyFrameRate, &fps);
  meta->findInt32(kKeyIFramesInterval, &interval);
  if (bps <= 0) bps = 512 * 1024;
  sp<VideoEncoder> enc = new VideoEncoder(source, coding, w, h, stride, slice, color, bps, fps, interval);
  if (!hu::qvrcodec::knobs().noNodeId) enc->publishNode();
  return enc;
}

}  // namespace android
