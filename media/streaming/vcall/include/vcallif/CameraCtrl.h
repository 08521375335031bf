#pragma once
// Camera source of the video call: recording frames of the camera service
// offered to the hardware encoder, with still capture and picture
// replacement through the reserved physical memory.
#include <camera/Camera.h>
#include <camera/CameraParameters.h>
#include <gui/IGraphicBufferProducer.h>
#include <media/stagefright/MediaSource.h>
#include <utils/String16.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>

namespace android {

class CameraCtrl;

class CameraCtrlListener : public CameraListener {
 public:
  explicit CameraCtrlListener(CameraCtrl* ctrl) : mCtrl(ctrl) {}
  void notify(int32_t msgType, int32_t ext1, int32_t ext2) override;
  void postData(int32_t msgType, const sp<IMemory>& dataPtr, camera_frame_metadata_t* metadata) override;
  void postDataTimestamp(int64_t timestampNs, int32_t msgType, const sp<IMemory>& dataPtr) override;

 private:
  CameraCtrl* mCtrl;
};

class CameraCtrl : public MediaSource, public MediaBufferObserver {
 public:
  CameraCtrl();

  int configure_camera(const sp<IGraphicBufferProducer>& surface, int width, int height, int frameRate,
                       int noDisplay, const String16& clientName);
  status_t start(MetaData* params = nullptr) override;
  status_t stop() override;
  sp<MetaData> getFormat() override;
  status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;
  void signalBufferReturned(MediaBuffer* buffer) override;

  int setFramerate_camera(int fps);
  int getFramerate_camera();
  // Still capture: copies the next frame (width x height x 3 / 2 bytes) as
  // the camera gives it, whatever the name says: planar YUV 4:2:0 on a
  // planar camera (colour format 19), luma then interleaved U, V on a
  // semi-planar one (21). 0, or -1 for a null buffer, a length that is not
  // the frame's, a capture already pending or no frame captured.
  int get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height);
  // While on, a capture waiting for its frame gives up at once (-1) and
  // new ones fail: the record is being stopped on another thread.
  void cancelCapture(bool on) { mCaptureCancel = on; }
  // A capture is waiting for its frame (tests).
  bool captureWaiting() const { return mCaptureRequested.load(); }
  // Picture replacement: image is planar YUV 4:2:0 (width x height x 3 / 2
  // bytes); it is written over every frame in the camera's layout (planar,
  // or semi-planar with U, V interleaved). 0 when the replacement is on (or
  // off), -1 when not started, for a null image or a length that is not the
  // frame's.
  int replace_YUV420p_Frame(const uint8_t* image, int length, bool on);
  void releaseOneRecordingFrame(const sp<IMemory>& frame);
  void releaseQueuedFrames();

  int mem_prepare();
  void mem_destroy();
  void* mem_get_virtAddr(uint32_t phys);

  // From the listener, on the camera's thread.
  void dataCallbackTimestamp(int64_t timestampUs, int32_t msgType, const sp<IMemory>& data);

  struct Counters {
    int received, encoded, dropped;
  };
  Counters counters();

 protected:
  ~CameraCtrl() override;

 private:
  int configure(const sp<IGraphicBufferProducer>& surface, int width, int height, int frameRate, int noDisplay,
                const String16& clientName);
  // force: send the rate even when it is the current one.
  int applyFramerateLocked(int fps, bool force);
  // CPU address of [phys, phys + len) when all of it lies in the region.
  uint8_t* frameAddr(uint32_t phys, uint32_t len);

  sp<Camera> mCamera;
  sp<MetaData> mFormat;
  sp<CameraCtrlListener> mListener;
  CameraParameters mParams;
  bool mSetOutputSupport = false;

  pthread_mutex_t mLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t mFrameAvailable;
  pthread_cond_t mFrameComplete;
  std::list<sp<IMemory>> mFramesReceived;
  std::list<sp<IMemory>> mFramesBeingEncoded;
  std::list<int64_t> mFrameTimes;
  int mNumFramesReceived = 0, mNumFramesEncoded = 0, mNumFramesDropped = 0;
  int64_t mStartTimeUs = 0, mFirstFrameTimeUs = 0, mLastFrameTimeUs = 0;
  bool mStarted = false;
  bool mStartTimeGiven = false;

  bool mSupportedRates[31] = {};
  int mColorFormat = 255;
  int mWidth = 0, mHeight = 0;
  int mCurrentRate = 0, mSavedRate = 0, mDeferredRate = 0;

  bool mReplacing = false;
  uint8_t* mReplaceImage = nullptr;

  std::atomic<bool> mCaptureBusy{false};
  std::atomic<bool> mCaptureRequested{false}, mCaptured{false}, mCaptureFailed{false}, mCaptureCancel{false};
  uint8_t* mCaptureDst = nullptr;

  int mTmemFd = -1;
  uint8_t* mMapping = nullptr;
  uint32_t mRegionBase = 0, mRegionSize = 0;
};

}  // namespace android
