#pragma once
// The producer side of a display surface. This host's producer puts every
// queued picture on a native window (android/native_window.h) and records the
// window operations it was given and the time of every queued picture.
#include <android/native_window.h>
#include <ui/GraphicBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace android {

class IGraphicBufferProducer : public virtual RefBase {
 public:
  // A producer over a new native window of that name.
  explicit IGraphicBufferProducer(const char* name = "surface");
  ~IGraphicBufferProducer() override;

  // Window operations (see gui/Surface.h); results as the window gives them.
  status_t connect(int api);
  status_t disconnect(int api);
  status_t setScalingMode(int mode);
  status_t setSynchronousMode(bool enabled);
  // Shows the picture (NV12 or planar YUV 4:2:0 of the buffer) at timestampNs.
  status_t queueBuffer(const sp<GraphicBuffer>& buffer, int64_t timestampNs, int fenceFd);

  struct Queued {
    int64_t timestampNs;
    uint32_t width, height;
  };
  std::vector<Queued> queued() const;
  uint32_t windowId() const { return mWindowId; }
  sp<ANativeWindow> window() const;
  int connectedApi() const;
  int scalingMode() const;
  bool synchronousMode() const;
  // Test control: the window operation op (7, 10, 13, 14, 17 or 1000 for
  // queue) fails with err from now on (0 = succeeds again).
  void failOperation(int op, status_t err);

 private:
  status_t fault(int op) const;
  mutable std::mutex mLock;
  uint32_t mWindowId;
  int mApi = 0;
  int mScaling = 0;
  bool mSync = false;
  std::vector<Queued> mQueued;
  std::map<int, status_t> mFaults;
};

}  // namespace android
