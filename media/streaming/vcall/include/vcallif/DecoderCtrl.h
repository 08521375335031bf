#pragma once
// Receiving side of the video call: the packet queue feeding the hardware
// decoder, and the decoder control with its render thread and still capture.
#include <gui/Surface.h>
#include <hardware/gralloc.h>
#include <media/IOMX.h>
#include <media/stagefright/MediaSource.h>
#include <utils/Thread.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace android {

class DecoderSource : public MediaSource, public MediaBufferObserver {
 public:
  DecoderSource(int codec, int width, int height);

  status_t start(MetaData* params = nullptr) override;
  status_t stop() override;
  sp<MetaData> getFormat() override { return mFormat; }
  status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;
  void signalBufferReturned(MediaBuffer*) override {}

  void SubmitPacket(const uint8_t* data, int length, int64_t timestamp);
  int pre_stop();

 protected:
  ~DecoderSource() override;

 private:
  sp<MetaData> mFormat;
  std::mutex mLock;
  std::condition_variable mCond;
  std::list<MediaBuffer*> mQueue;
  bool mStarted = false;
  bool mPreStopped = false;
  bool mEOS = false;
  bool mFirstSeen = false;
  int64_t mFirstTimestamp = 0;
};

class DecoderCtrl {
 public:
  DecoderCtrl();
  ~DecoderCtrl();
  DecoderCtrl(const DecoderCtrl&) = delete;
  DecoderCtrl& operator=(const DecoderCtrl&) = delete;

  int setSurfaceTexture(const sp<IGraphicBufferProducer>& producer, int async);
  int configure_decoder(const sp<IOMX>& omx, const sp<MediaSource>& source);
  // Starts the decoder, then the render thread: -1 (and no thread) when the
  // decoder cannot start or no memory is left for the thread.
  int start_RenderThread();
  int stop_RenderThread(const sp<DecoderSource>& source);
  int stop_decoder();
  int get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height);
  // While on, a capture waiting for its picture gives up at once (-1) and
  // new ones fail: the playback is being stopped on another thread.
  void cancelCapture(bool on) { mCaptureCancel = on; }
  // A capture is waiting for its picture (tests).
  bool capturePending() const { return mCapturePending.load(); }
  void render(MediaBuffer* buffer);

  int mem_prepare();
  void mem_destroy();
  uint8_t* mem_get_privateAddr(uint32_t phys);
  uint8_t* mem_get_virtAddr(uint32_t phys, uint32_t size, bool unmap);

  bool configured() const { return mConfigured.load(); }
  bool renderRunning() const { return mRunning.load(); }
  bool signalledEOS() const { return mEOS.load(); }

 private:
  class RenderThread : public Thread {
   public:
    explicit RenderThread(DecoderCtrl* ctrl) : mCtrl(ctrl) {}

   private:
    bool threadLoop() override;
    DecoderCtrl* mCtrl;
  };

  void renderThread();
  void captureStep(MediaBuffer* buffer);
  bool inRegion(uint32_t phys, uint64_t size) const;

  sp<MediaSource> mDecoder;
  sp<Surface> mSurface;
  sp<RenderThread> mThread;
  sp<IOMX> mOMX;
  std::mutex mLock;
  std::atomic<bool> mConfigured{false}, mRunning{false}, mRenderRequested{false}, mEOS{false};
  int mStride = 0, mSliceHeight = 0;
  std::atomic<bool> mCapturePending{false}, mCaptured{false}, mCaptureFailed{false}, mCaptureCancel{false};
  std::atomic<uint8_t*> mCaptureDst{nullptr};
  std::mutex mCaptureLock;

  int mTmemFd = -1;
  uint8_t* mMapping = nullptr;
  uint32_t mRegionBase = 0, mRegionSize = 0;
  const gralloc_module_t* mGralloc = nullptr;
  uint8_t* mPicMapping = nullptr;
  size_t mPicMappingLen = 0;
};

}  // namespace android
