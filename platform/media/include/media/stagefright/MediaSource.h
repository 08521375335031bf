#pragma once
// A pull source of media buffers (camera frames, packets, a codec's output).
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class MediaSource : public virtual RefBase {
 public:
  struct ReadOptions {
    int64_t seekTimeUs = -1;
  };

  MediaSource() = default;
  virtual status_t start(MetaData* params = nullptr) = 0;
  virtual status_t stop() = 0;
  virtual sp<MetaData> getFormat() = 0;
  // 0 and a buffer the caller releases, or an error (end of stream -1011).
  virtual status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) = 0;
  virtual status_t pause() { return ERROR_UNSUPPORTED; }

 protected:
  ~MediaSource() override = default;
};

}  // namespace android
