#pragma once
// Display surfaces of the host. A window lives in a process-wide table and is
// named by a nonzero 32-bit id, the "native window handle" that applications
// pass around (never an address). It records every picture rendered on it.
#include <utils/RefBase.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace android {

struct RenderedPicture {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t checksum = 0;  // FNV-1a over the I420 planes
  uint8_t meanY = 0, meanU = 0, meanV = 0;
  int64_t ptsUs = 0;
  int64_t renderedNs = 0;  // monotonic time of the clock seam
  uint64_t sequence = 0;   // 1 for the first picture of the window
};

class ANativeWindow : public RefBase {
 public:
  uint32_t id() const { return mId; }
  const std::string& name() const { return mName; }

  // Puts a picture on the window: I420, width x height luma then both
  // chroma planes at half size.
  void render(const uint8_t* i420, int32_t width, int32_t height, int64_t ptsUs);

  uint64_t pictureCount() const;
  // The most recent pictures (at most kHistory), oldest first.
  std::vector<RenderedPicture> pictures() const;
  // The last picture and its bytes; false before the first one.
  bool lastPicture(RenderedPicture* info, std::vector<uint8_t>* i420 = nullptr) const;
  // Waits until at least n pictures were rendered; false on time-out.
  bool waitForPictures(uint64_t n, int timeoutMs) const;
  // Called on the rendering thread after each picture (benchmarks); a call
  // already under way may still finish after the listener was replaced.
  void setListener(std::function<void(const RenderedPicture&)> listener);

  static constexpr size_t kHistory = 4096;

 private:
  friend uint32_t hu_window_create(const char* name);
  ANativeWindow(uint32_t id, const char* name) : mId(id), mName(name ? name : "") {}

  const uint32_t mId;
  const std::string mName;
  mutable std::mutex mLock;
  mutable std::condition_variable mCond;
  std::deque<RenderedPicture> mHistory;
  std::vector<uint8_t> mLast;
  RenderedPicture mLastInfo;
  uint64_t mCount = 0;
  std::function<void(const RenderedPicture&)> mListener;
};

// A new window; its id (never 0).
uint32_t hu_window_create(const char* name);
// The window of an id, or null.
sp<ANativeWindow> hu_window_lookup(uint32_t id);
// Removes the window from the table; holders keep it until they let go.
bool hu_window_destroy(uint32_t id);

}  // namespace android

extern "C" {
// Drops a reference taken by ANativeWindow_fromSurface; null is ignored.
void ANativeWindow_release(android::ANativeWindow* window);
}
