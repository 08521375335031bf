#pragma once
// Client of the camera service. This host's service is a simulated camera
// (hu/camerasim.h) that records into frames of the reserved physical memory.
#include <binder/IMemory.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace android {

enum {
  CAMERA_MSG_ERROR = 0x0001,
  CAMERA_MSG_PREVIEW_FRAME = 0x0010,
  CAMERA_MSG_VIDEO_FRAME = 0x0020,
};

struct camera_frame_metadata_t;

class CameraListener : virtual public RefBase {
 public:
  virtual void notify(int32_t msgType, int32_t ext1, int32_t ext2) = 0;
  virtual void postData(int32_t msgType, const sp<IMemory>& dataPtr, camera_frame_metadata_t* metadata) = 0;
  virtual void postDataTimestamp(int64_t timestampNs, int32_t msgType, const sp<IMemory>& dataPtr) = 0;
};

class Camera : public RefBase {
 public:
  enum { USE_CALLING_UID = -1 };
  static int32_t getNumberOfCameras();
  // The camera of that index, or null; check getStatus() before use.
  static sp<Camera> connect(int cameraId, const String16& clientPackageName, int clientUid);

  status_t getStatus() const { return mStatus; }
  // Refuses every call that starts from now on (NO_INIT) and returns once
  // the listener calls in progress have returned; one from the listener
  // does not wait for itself.
  void disconnect();
  String8 getParameters() const;
  status_t setParameters(const String8& params);
  // Later callbacks go to the new listener; returns once the callbacks that
  // began on the old one have returned (not the caller's own).
  void setListener(const sp<CameraListener>& listener);
  // OK; NO_INIT once disconnected (or disconnecting); NO_MEMORY short of
  // memory or descriptors, with nothing kept.
  status_t startRecording();
  void stopRecording();
  bool recordingEnabled() const;
  void releaseRecordingFrame(const sp<IMemory>& mem);
  void stopPreview();

  ~Camera() override;

  struct Device;  // the simulated camera behind this client
  Device* device() const { return mDevice.get(); }
  // Kept by whoever delivers its frames: a listener call may outlive the
  // client (its last reference dropped from the listener).
  std::shared_ptr<Device> keepDevice() const { return mDevice; }

 private:
  Camera(int id, status_t status);
  [[maybe_unused]] int mId;  // the camera this client opened
  std::atomic<status_t> mStatus;
  std::shared_ptr<Device> mDevice;
};

}  // namespace android
