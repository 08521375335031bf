#pragma once
// The hardware video encoder of the sending side, created through the
// vendor's codec factory on the camera source, and its run-time controls.
#include <media/IOMX.h>
#include <media/stagefright/MediaSource.h>

namespace android {

// Codec numbers of the video call interface.
enum { VCALL_CODEC_H263 = 0, VCALL_CODEC_MPEG4 = 1, VCALL_CODEC_AVC = 2 };
// MIME type of a codec number, or null.
const char* vcall_codec_mime(int codec);

class EncoderCtrl {
 public:
  EncoderCtrl() = default;
  ~EncoderCtrl();
  EncoderCtrl(const EncoderCtrl&) = delete;
  EncoderCtrl& operator=(const EncoderCtrl&) = delete;

  int configure_encoder(const sp<IOMX>& omx, const sp<MediaSource>& source, int codec, int width, int height,
                        int kbps, int fps, int intervalSec);
  int set_bitrate(int kbps);
  int set_framerate(int fps);
  int request_intraFrame();
  int stop_encoder();

  sp<MediaSource> codec() const { return mEncoder; }
  IOMX::node_id nodeId() const { return mNodeId; }
  bool configured() const { return mConfigured; }

 private:
  sp<MediaSource> mEncoder;
  sp<IOMX> mOMX;
  IOMX::node_id mNodeId = 0;
  bool mConfigured = false;
};

}  // namespace android
