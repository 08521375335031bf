/*
 * Creates a video encoder fed by a media source and adjusts it while it runs. configure_encoder
 * merges the caller's settings with the source's buffer layout, creates the codec and keeps its
 * OMX node id; the later requests go straight to that node, past the codec object. They are
 * refused until a configuration has succeeded. Starting, reading and stopping the codec are left
 * to the caller.
 */
#include "vcall_log.h"

#include <vcallif/EncoderCtrl.h>

#include <media/stagefright/MediaDefs.h>
#include <qvromxcodec.h>

#include <cinttypes>
#include <cstring>

namespace android {

namespace {
constexpr OMX_U32 kOutputPort = 1;
constexpr uint32_t kEncoderFlags = 0x30;

// OMX checks the size and version in each parameter record, so both must be filled before a call.
// Zeroing first keeps stack garbage out of fields not set afterwards.
template <class T>
void initRecord(T* p) {
  memset(p, 0, sizeof *p);
  p->nSize = sizeof *p;
  p->nVersion.nVersion = 1;
  p->nPortIndex = kOutputPort;
}
}  // namespace

// Shared with DecoderSource, so both directions accept the same codecs. An unknown one gives null,
// which callers must test.
const char* vcall_codec_mime(int codec) {
  switch (codec) {
    case VCALL_CODEC_H263:
      return MEDIA_MIMETYPE_VIDEO_H263;
    case VCALL_CODEC_MPEG4:
      return MEDIA_MIMETYPE_VIDEO_MPEG4;
    case VCALL_CODEC_AVC:
      return MEDIA_MIMETYPE_VIDEO_AVC;
    default:
      return nullptr;
  }
}

EncoderCtrl::~EncoderCtrl() {
  if (mConfigured) ALOGW(" ###### Have to call stop_encoder() before this.");
  mEncoder.clear();
  mOMX.clear();
}

int EncoderCtrl::configure_encoder(const sp<IOMX>& omx, const sp<MediaSource>& source, int codec, int width,
                                   int height, int kbps, int fps, int intervalSec) {
  mOMX = omx;
  if (!source) {
    ALOGE("source is NULL");
    return -1;
  }
  const char* mime = vcall_codec_mime(codec);
  if (!mime) {
    ALOGE("Unknown codec (%d)", codec);
    return -1;
  }
  if (!omx) {
    ALOGE("pIOMX is NULL");
    return -1;
  }
  // Multiplied unsigned because signed overflow would be undefined. A kilobit counts as 1024 here:
  // 384 gives 393216.
  const int32_t bitrate = static_cast<int32_t>(static_cast<uint32_t>(kbps) * 1024u);
  sp<MetaData> meta = new MetaData;
  meta->setCString(kKeyMIMEType, mime);
  meta->setInt32(kKeyVideoProfile, 1);
  meta->setInt32(kKeyVideoLevel, 1);
  meta->setInt32(kKeyWidth, width);
  meta->setInt32(kKeyHeight, height);
  meta->setInt32(kKeyBitRate, bitrate);
  meta->setInt32(kKeyFrameRate, fps);
  meta->setInt32(kKeyIFramesInterval, intervalSec);

  // The encoder reads the source's buffers directly by this layout, so a source that does not
  // state all three values is refused rather than guessed at.
  sp<MetaData> srcFormat = source->getFormat();
  int32_t stride = 0, slice = 0, color = 0;
  if (!srcFormat || !srcFormat->findInt32(kKeyStride, &stride) || !srcFormat->findInt32(kKeySliceHeight, &slice) ||
      !srcFormat->findInt32(kKeyColorFormat, &color)) {
    ALOGE("source format lacks stride, slice height or colour format");
    return -1;
  }
  meta->setInt32(kKeyStride, stride);
  meta->setInt32(kKeySliceHeight, slice);
  meta->setInt32(kKeyColorFormat, color);

  sp<MediaSource> encoder = QVROMXCodec::Create(omx, meta, true, source, nullptr, kEncoderFlags, nullptr, true);
  if (!encoder) {
    ALOGE("pEncoderMedia is NULL");
    return -1;
  }
  // The node id is needed for the direct OMX calls, so an encoder that does not report one is not
  // kept.
  int32_t node = 0;
  sp<MetaData> encFormat = encoder->getFormat();
  if (!encFormat || !encFormat->findInt32(kKeyOMXNodeId, &node)) {
    ALOGE("Failed to get Node ID");
    return -1;
  }
  mEncoder = encoder;
  mNodeId = static_cast<IOMX::node_id>(node);

  OMX_VIDEO_PARAM_PORTFORMATTYPE format;
  initRecord(&format);
  // The answer is only logged; a failure does not stop the configuration.
  status_t err = mOMX->getParameter(mNodeId, OMX_IndexParamVideoPortFormat, &format, sizeof format);
  if (err != OK) ALOGE("OMX_IndexParamVideoPortFormat ret: %d ( %x )", err, static_cast<unsigned>(err));
  ALOGI("portIndex: %ld, index: %ld, eCompressionFormat=%d eColorFormat=%d", static_cast<long>(format.nPortIndex),
        static_cast<long>(format.nIndex), static_cast<int>(format.eCompressionFormat),
        static_cast<int>(format.eColorFormat));

  OMX_VIDEO_PARAM_BITRATETYPE rate;
  initRecord(&rate);
  // Asks for a constant bitrate. If the node refuses, that is logged and the encoder is still
  // configured.
  rate.eControlRate = OMX_Video_ControlRateConstant;
  rate.nTargetBitrate = static_cast<OMX_U32>(bitrate);
  err = mOMX->setParameter(mNodeId, OMX_IndexParamVideoBitrate, &rate, sizeof rate);
  if (err != OK) ALOGE("OMX_IndexParamVideoBitrate ret: %d ( %x )", err, static_cast<unsigned>(err));
  mConfigured = true;
  return 0;
}

// Asks for the next picture to be coded as an intra frame. A refusal by the node is logged, and
// the result is still 0.
int EncoderCtrl::request_intraFrame() {
  if (!mConfigured) return -1;
  OMX_CONFIG_INTRAREFRESHVOPTYPE p;
  initRecord(&p);
  p.IntraRefreshVOP = OMX_TRUE;
  status_t err = mOMX->setConfig(mNodeId, OMX_IndexConfigVideoIntraVOPRefresh, &p, sizeof p);
  if (err != OK) ALOGE("request_intraFrame ret: %d ( %x )", err, static_cast<unsigned>(err));
  return 0;
}

// Uses the same 1024 factor as configure_encoder, so equal kbps values mean equal rates: 256 gives
// 262144. On failure -1 is returned.
int EncoderCtrl::set_bitrate(int kbps) {
  if (!mConfigured) return -1;
  OMX_VIDEO_CONFIG_BITRATETYPE p;
  initRecord(&p);
  p.nEncodeBitrate = static_cast<uint32_t>(kbps) * 1024u;
  status_t err = mOMX->setConfig(mNodeId, OMX_IndexConfigVideoBitrate, &p, sizeof p);
  if (err != OK) {
    ALOGE("set_bitrate ret: %d(%x) %d Kbps", err, static_cast<unsigned>(err), kbps);
    return -1;
  }
  return 0;
}

int EncoderCtrl::set_framerate(int fps) {
  if (!mConfigured) return -1;
  OMX_CONFIG_FRAMERATETYPE p;
  initRecord(&p);
  // The rate is 16.16 fixed point: 15 fps becomes 983040.
  p.xEncodeFramerate = static_cast<uint32_t>(fps) << 16;
  status_t err = mOMX->setConfig(mNodeId, OMX_IndexConfigVideoFramerate, &p, sizeof p);
  if (err != OK) {
    ALOGE("set_framerate ret: %d(%x) %d fps (%lu)", err, static_cast<unsigned>(err), fps,
          static_cast<unsigned long>(p.xEncodeFramerate));
    return -1;
  }
  return 0;
}

// Drops the reference only; a started codec has to be stopped by the caller beforehand. Returns 0
// when nothing is configured, so it can also be called after a failed configuration.
int EncoderCtrl::stop_encoder() {
  if (!mConfigured) return 0;
  if (!mEncoder) return -1;
  mEncoder.clear();
  mConfigured = false;
  return 0;
}

}  // namespace android
