/*
 * Takes recording frames from the camera on its callback thread and hands them to the encoder,
 * which pulls them with read. A frame moves from the received list to the being-encoded list, and
 * goes back to the camera when the encoder releases its buffer; one mutex guards both lists, the
 * counters and the replacement image. The frame's payload carries a physical address, through
 * which still capture and picture replacement reach the pixels in the mapped reserved memory.
 * Calls go configure_camera, start, read, stop; stop disconnects the camera, so another start
 * needs a new configuration.
 */
#include "vcall_log.h"

#include <vcallif/CameraCtrl.h>

#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/statusname.h>
#include <physmem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <string>
#include <sys/mman.h>

namespace android {

namespace {
// The longest a read waits for a frame: three seconds in nanoseconds.
constexpr int64_t kReadTimeoutNs = 3000000000LL;
constexpr const char* kNoDisplay = "qvr.all.camera.no.display";
constexpr const char* kOutputSupport = "qvr.all.output.support.camera";
// The values put in kKeyColorFormat for the encoder, which also decide how a replacement picture
// is laid out. The unknown value is only kept while configuration is refused.
constexpr int kColorPlanar = 19, kColorSemiPlanar = 21, kColorUnknown = 255;

// The object's lock for a scope, let go on every way out (an allocation
// that fails inside included): no call leaves it held.
class Held {
 public:
  // The mutex is not recursive, so a Held scope must not call a method that locks again;
  // applyFramerateLocked and releaseOneRecordingFrame take no lock for that reason.
  explicit Held(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Held() { pthread_mutex_unlock(m_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pthread_mutex_t* m_;
};
}  // namespace

// ---- Listener

void CameraCtrlListener::notify(int32_t, int32_t, int32_t) {}
void CameraCtrlListener::postData(int32_t, const sp<IMemory>&, camera_frame_metadata_t*) {}
// Runs on the camera's thread. Nanoseconds become microseconds here, the unit of all later times:
// 33,000,000 ns becomes 33,000 us.
void CameraCtrlListener::postDataTimestamp(int64_t timestampNs, int32_t msgType, const sp<IMemory>& dataPtr) {
  if (msgType != CAMERA_MSG_VIDEO_FRAME) return;
  mCtrl->dataCallbackTimestamp(timestampNs / 1000, msgType, dataPtr);
}

// ---- Construction

CameraCtrl::CameraCtrl() {
  pthread_cond_init(&mFrameAvailable, nullptr);
  pthread_cond_init(&mFrameComplete, nullptr);
  // Short of memory the object stays, without a format: its configuration
  // is refused.
  try {
    mFormat = new MetaData;
    // The result is not needed: without the mapping recording still works, while captures fail and
    // replacement pictures are not written.
    mem_prepare();
    char value[PROPERTY_VALUE_MAX];
    property_get(kOutputSupport, value, "0");
    if (atoi(value) == 0) {
      ALOGI(" set output camera.");
      // Flags others read: written again until they hold.
      hu_property_set_state(kOutputSupport, "1");
      // Remembers that this object raised the flag, so that it lowers only a flag it set itself
      // and leaves one that was already on.
      mSetOutputSupport = true;
    }
  } catch (const std::bad_alloc&) {
    ALOGE("CameraCtrl: out of memory");
    mFormat.clear();
  }
}

CameraCtrl::~CameraCtrl() {
  ALOGI("~CameraCtrl");
  if (mStarted) ALOGW(" ###### Have to call stop() before this.");
  // The listener points at this object: no callback may run past here.
  if (mCamera) mCamera->setListener(nullptr);
  if (mFormat) mFormat->clear();
  mem_destroy();
  hu_property_set_state(kNoDisplay, "0");
  if (mSetOutputSupport) hu_property_set_state(kOutputSupport, "0");
  free(mReplaceImage);
  if (mCamera) {
    // Frames still queued were never read by the encoder and belong to the camera, so they are
    // returned while the camera reference is still held.
    for (auto& f : mFramesReceived) mCamera->releaseRecordingFrame(f);
  }
  mFramesReceived.clear();
  mFramesBeingEncoded.clear();
  mCamera.clear();
  pthread_cond_destroy(&mFrameAvailable);
  pthread_cond_destroy(&mFrameComplete);
  pthread_mutex_destroy(&mLock);
}

// ---- Reserved memory

int CameraCtrl::mem_prepare() {
  pmap_t region{};
  if (pmap_get_info("ump_reserved", &region) != 0 || region.size == 0) {
    ALOGE("ump_reserved region is unknown");
    return 0;
  }
  mTmemFd = hu_dev_open("/dev/tmem", O_RDWR | O_NONBLOCK);
  if (mTmemFd < 0) {
    ALOGE("/dev/tmem open is failed");
    return 0;
  }
  void* m = hu_dev_mmap(nullptr, region.size, PROT_READ | PROT_WRITE, MAP_SHARED, mTmemFd, region.base);
  if (m == MAP_FAILED) {
    ALOGE("mmap is failed");
    hu_dev_close(mTmemFd);
    mTmemFd = -1;
    return 0;
  }
  mMapping = static_cast<uint8_t*>(m);
  mRegionBase = region.base;
  mRegionSize = region.size;
  return 1;
}

void CameraCtrl::mem_destroy() {
  if (mMapping) hu_dev_munmap(mMapping, mRegionSize);
  mMapping = nullptr;
  if (mTmemFd >= 0) hu_dev_close(mTmemFd);
  mTmemFd = -1;
}

void* CameraCtrl::mem_get_virtAddr(uint32_t phys) {
  // The difference is compared rather than a sum, so a region near the top of the 32-bit range
  // cannot wrap. With base 0x1000 and size 0x100, 0x10ff is accepted and 0x1100 refused.
  if (!mMapping || phys < mRegionBase || phys - mRegionBase >= mRegionSize) {
    ALOGE("mem_get_virtAddr :: 0x%x => NULL", phys);
    return nullptr;
  }
  return mMapping + (phys - mRegionBase);
}

uint8_t* CameraCtrl::frameAddr(uint32_t phys, uint32_t len) {
  // The whole picture must lie in the mapped region, not only its start.
  if (mMapping && phys >= mRegionBase && static_cast<uint64_t>(phys) + len <= static_cast<uint64_t>(mRegionBase) + mRegionSize)
    return static_cast<uint8_t*>(mem_get_virtAddr(phys));
  ALOGE("mem_get_virtAddr :: 0x%x => NULL", phys);
  return nullptr;
}

// ---- Configuration

int CameraCtrl::configure_camera(const sp<IGraphicBufferProducer>& surface, int width, int height, int frameRate,
                                 int noDisplay, const String16& clientName) {
  // Short of memory: -1, the lock let go (a camera connected before stays
  // connected until stop, as after any failure here).
  try {
    return configure(surface, width, height, frameRate, noDisplay, clientName);
  } catch (const std::bad_alloc&) {
    ALOGE("configure_camera: out of memory");
    return -1;
  }
}

int CameraCtrl::configure(const sp<IGraphicBufferProducer>& surface, int width, int height, int frameRate,
                          int noDisplay, const String16& clientName) {
  if (!mFormat) {
    ALOGE("configure_camera: no format (out of memory at construction)");
    return -1;
  }
  ScopedIdentity identity;
  const int n = Camera::getNumberOfCameras();
  if (n <= 0) {
    ALOGE("There is no Camera that can use");
    return -1;
  }
  // Takes the first camera that connects with status OK. One already held from an earlier
  // configuration ends the loop at once and is reused.
  for (int i = 0; i < n && !mCamera; i++) {
    sp<Camera> camera = Camera::connect(i, clientName, Camera::USE_CALLING_UID);
    if (camera && camera->getStatus() == OK) {
      ALOGI("%d'th Camera is connected", i);
      mCamera = camera;
    } else {
      ALOGE("%d'th Camera is fail to connect", i);
      if (camera) camera->disconnect();
    }
  }
  hu_property_set_state(kNoDisplay, noDisplay ? "1" : "0");
  if (!mCamera) {
    ALOGE("All(%d) Camera are failed to connect.", n);
    return -1;
  }
  if (!surface) {
    ALOGE("Did you pass in a NULL Surface?");
    return -1;
  }
  // The upper bound also keeps the frame size arithmetic within 32 bits: 4096 x 4096 x 3 / 2 is
  // 25,165,824 bytes.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    ALOGE("configure_camera: bad picture size %dx%d", width, height);
    return -1;
  }

  const String8 params = mCamera->getParameters();
  if (params.isEmpty()) {
    ALOGE("configure_camera: the camera's parameters cannot be read");
    return -1;
  }
  // Locked only from here, after the camera has been connected and its parameters read, so those
  // calls do not hold up other users of the lock.
  Held held(&mLock);
  mParams.unflatten(params);
  // Cleared first so that rates of an earlier configuration do not linger. The index is the rate
  // itself: "15,30" sets entries 15 and 30, and items that are not numbers or exceed 30 are passed
  // over.
  memset(mSupportedRates, 0, sizeof mSupportedRates);
  if (const char* rates = mParams.get(CameraParameters::KEY_SUPPORTED_PREVIEW_FRAME_RATES)) {
    std::stringstream ss(rates);
    std::string item;
    while (std::getline(ss, item, ',')) {
      char* end = nullptr;
      long r = strtol(item.c_str(), &end, 10);
      if (end != item.c_str() && r >= 0 && r <= 30) mSupportedRates[r] = true;
    }
  }
  const char* fmt = mParams.get(CameraParameters::KEY_VIDEO_FRAME_FORMAT);
  if (fmt && !strcmp(fmt, CameraParameters::PIXEL_FORMAT_YUV420P)) {
    mColorFormat = kColorPlanar;
  } else if (fmt && !strcmp(fmt, CameraParameters::PIXEL_FORMAT_YUV420SP)) {
    mColorFormat = kColorSemiPlanar;
  } else {
    mColorFormat = kColorUnknown;
    ALOGE("Uknown color format (%s)", fmt ? fmt : "");
    return -22;
  }
  mWidth = width;
  mHeight = height;
  mFormat->setInt32(kKeyStride, width);
  mFormat->setInt32(kKeySliceHeight, height);
  mFormat->setInt32(kKeyColorFormat, mColorFormat);
  mParams.setPreviewSize(width, height);
  applyFramerateLocked(frameRate, false);
  return 0;
}

// ---- Frame rate

int CameraCtrl::applyFramerateLocked(int fps, bool force) {
  int applied = -1;
  if (fps > 0) {
    for (int r = fps > 30 ? 30 : fps; r >= 0; r--)
      if (mSupportedRates[r]) {
        applied = r;
        break;
      }
  }
  if (applied < 0) {
    for (int r = 0; r <= 30; r++)
      if (mSupportedRates[r]) {
        applied = r;
        break;
      }
  }
  if (applied < 0 || (applied == mCurrentRate && !force)) return 0;
  // While a picture is being replaced the camera keeps its reduced rate. The wanted rate is only
  // noted, and is sent when the replacement is switched off.
  if (mReplacing) {
    mCurrentRate = applied;
    mDeferredRate = applied;
    return 0;
  }
  // What may run short of memory comes before anything changes.
  CameraParameters next = mParams;
  next.setPreviewFrameRate(applied);
  const String8 flat = next.flatten();
  ScopedIdentity identity;
  mParams = std::move(next);
  mCurrentRate = applied;
  status_t err = mCamera->setParameters(flat);
  if (err != OK) ALOGE("setParameters(frame rate %d) failed: %d (%s)", applied, err, hu::status_t_name(err));
  return 0;
}

int CameraCtrl::setFramerate_camera(int fps) {
  try {
    Held held(&mLock);
    if (!mCamera) return -1;
    applyFramerateLocked(fps, false);
    return 0;
  } catch (const std::bad_alloc&) {
    ALOGE("setFramerate_camera: out of memory");
    return -1;
  }
}

int CameraCtrl::getFramerate_camera() {
  pthread_mutex_lock(&mLock);
  int r = mCurrentRate;
  pthread_mutex_unlock(&mLock);
  return r;
}

// ---- Media source

sp<MetaData> CameraCtrl::getFormat() { return mFormat; }

// Resets the counters, times and any replacement left from an earlier run, then starts the camera.
// An optional kKeyTime in params sets the time before which the first frames are turned away.
status_t CameraCtrl::start(MetaData* params) {
  if (!mCamera) {
    ALOGE("pCamera is NULL");
    return -1;
  }
  // Made before the lock is taken: short of memory, -1 and nothing held.
  sp<CameraCtrlListener> listener;
  try {
    listener = new CameraCtrlListener(this);
  } catch (const std::bad_alloc&) {
    ALOGE("start: out of memory");
    return -1;
  }
  pthread_mutex_lock(&mLock);
  mReplacing = false;
  free(mReplaceImage);
  mReplaceImage = nullptr;
  mNumFramesReceived = mNumFramesEncoded = mNumFramesDropped = 0;
  mFrameTimes.clear();
  mStartTimeUs = mFirstFrameTimeUs = mLastFrameTimeUs = 0;
  mStartTimeGiven = false;
  int64_t startTimeUs = 0;
  if (params && params->findInt64(kKeyTime, &startTimeUs)) {
    mStartTimeUs = startTimeUs;
    mStartTimeGiven = true;
  }
  mListener = listener;
  pthread_mutex_unlock(&mLock);

  status_t err = OK;
  try {
    ScopedIdentity identity;
    // The listener is in place before recording starts so that no frame arrives without a
    // receiver.
    mCamera->setListener(mListener);
    err = mCamera->startRecording();
  } catch (const std::bad_alloc&) {
    err = NO_MEMORY;
  }
  if (err != OK) {
    // Reported, not hidden: the encoder would wait for frames that never come.
    ALOGE("startRecording failed: %d (%s)", err, hu::status_t_name(err));
    mCamera->setListener(nullptr);
    return -1;
  }
  pthread_mutex_lock(&mLock);
  // Set only once the camera has accepted the start. A frame that arrives before this point finds
  // mStarted false and is given straight back.
  mStarted = true;
  pthread_mutex_unlock(&mLock);
  return 0;
}

// Wakes a waiting reader, silences the camera, returns the queued frames, then waits for those the
// encoder still holds. That last wait has no time limit, so every buffer obtained from read must
// be released for stop to return.
status_t CameraCtrl::stop() {
  pthread_mutex_lock(&mLock);
  mStarted = false;
  pthread_cond_broadcast(&mFrameAvailable);
  pthread_mutex_unlock(&mLock);

  ScopedIdentity identity;
  // Outside the lock: a frame callback under way needs it to finish.
  if (mCamera) {
    mCamera->setListener(nullptr);
    mCamera->stopRecording();
  }
  pthread_mutex_lock(&mLock);
  releaseQueuedFrames();
  while (!mFramesBeingEncoded.empty()) {
    ALOGI("Waiting for outstanding frames being encoded");
    pthread_cond_wait(&mFrameComplete, &mLock);
  }
  mListener.clear();
  mParams = CameraParameters();
  // The member is cleared under the lock but the camera is disconnected outside it through this
  // local reference. It happens after the wait above, because returning an encoded frame still
  // needs mCamera.
  sp<Camera> camera = mCamera;
  mCamera.clear();
  pthread_mutex_unlock(&mLock);
  if (camera) {
    camera->stopPreview();
    camera->disconnect();
  }
  hu_property_set_state(kNoDisplay, "0");
  if (mSetOutputSupport) hu_property_set_state(kOutputSupport, "0");
  return 0;
}

// Waits for the oldest queued frame and wraps it in a buffer. After a stop it answers OK with a
// null buffer, so callers must test the pointer as well as the status; a wait that runs out gives
// ERROR_IO.
status_t CameraCtrl::read(MediaBuffer** buffer, const ReadOptions*) {
  if (!buffer) return BAD_VALUE;
  *buffer = nullptr;
  Held held(&mLock);
  // One deadline for the whole call: a wakeup without a frame does not restart the three seconds.
  const int64_t deadline = hu_clock_monotonic_ns() + kReadTimeoutNs;
  while (mStarted && mFramesReceived.empty()) {
    // The state is tested again after a timeout, since a frame or a stop may have come just as the
    // wait ended.
    if (hu_cond_wait_until(&mFrameAvailable, &mLock, deadline) == ETIMEDOUT && mStarted && mFramesReceived.empty()) {
      ALOGE("Timed out :: There is no frame from camera for 3 seconds.");
      return ERROR_IO;
    }
  }
  if (!mStarted) return OK;
  const sp<IMemory>& frame = mFramesReceived.front();
  const int64_t timeUs = mFrameTimes.front();
  // Short of memory the frame stays queued for the next read.
  MediaBuffer* b = nullptr;
  try {
    b = new MediaBuffer(frame->pointer(), frame->size());
    b->meta_data()->setInt64(kKeyTime, timeUs);
  } catch (const std::bad_alloc&) {
    // No observer is set yet, so this release destroys the buffer without calling
    // signalBufferReturned.
    if (b) b->release();
    ALOGE("read: out of memory");
    return NO_MEMORY;
  }
  // With the observer set and one reference held, the reader's release comes back to
  // signalBufferReturned, which is what returns the frame to the camera.
  b->setObserver(this);
  b->add_ref();
  // Moved, not copied: nothing to allocate.
  mFramesBeingEncoded.splice(mFramesBeingEncoded.end(), mFramesReceived, mFramesReceived.begin());
  mFrameTimes.pop_front();
  *buffer = b;
  return OK;
}

// Runs when the encoder lets go of a buffer. The frame is found by its data address, since the
// buffer wraps the frame's own memory, and counts as encoded once it leaves the list.
void CameraCtrl::signalBufferReturned(MediaBuffer* buffer) {
  pthread_mutex_lock(&mLock);
  for (auto it = mFramesBeingEncoded.begin(); it != mFramesBeingEncoded.end(); ++it) {
    if ((*it)->pointer() == buffer->data()) {
      try {
        releaseOneRecordingFrame(*it);
      } catch (const std::bad_alloc&) {
        ALOGE("signalBufferReturned: out of memory; the frame is not given back");
      }
      mFramesBeingEncoded.erase(it);
      ++mNumFramesEncoded;
      break;
    }
  }
  // Without its observer the buffer is really freed by this release instead of being signalled
  // here again.
  buffer->setObserver(nullptr);
  buffer->release();
  // Lets stop look again at whether frames are still outstanding.
  pthread_cond_broadcast(&mFrameComplete);
  pthread_mutex_unlock(&mLock);
}

void CameraCtrl::releaseOneRecordingFrame(const sp<IMemory>& frame) {
  ScopedIdentity identity;
  if (mCamera) mCamera->releaseRecordingFrame(frame);
}

// Expects mLock held. The times are cleared along with the frames because the two lists run in
// step: the front of one belongs to the front of the other.
void CameraCtrl::releaseQueuedFrames() {
  for (auto& f : mFramesReceived) {
    releaseOneRecordingFrame(f);
    ++mNumFramesDropped;
  }
  mFramesReceived.clear();
  mFrameTimes.clear();
}

CameraCtrl::Counters CameraCtrl::counters() {
  pthread_mutex_lock(&mLock);
  Counters c{mNumFramesReceived, mNumFramesEncoded, mNumFramesDropped};
  pthread_mutex_unlock(&mLock);
  return c;
}

// ---- Frame arrival

void CameraCtrl::dataCallbackTimestamp(int64_t timestampUs, int32_t, const sp<IMemory>& data) {
  // On the camera's thread: nothing may leave here. Short of memory the
  // frame goes back to the camera.
  try {
    Held held(&mLock);
    // The start time is checked only until a first frame is accepted. Frames refused here are not
    // counted as received or dropped.
    if (!mStarted || (mNumFramesReceived == 0 && mStartTimeGiven && timestampUs < mStartTimeUs)) {
      releaseOneRecordingFrame(data);
      return;
    }
    // The list nodes are allocated before any counter or time changes, so running out of memory
    // here leaves the state as it was; the splices below then allocate nothing.
    std::list<sp<IMemory>> frame(1, data);
    std::list<int64_t> time(1, 0);
    mLastFrameTimeUs = timestampUs;
    if (mNumFramesReceived == 0) {
      mFirstFrameTimeUs = timestampUs;
      // From here mStartTimeUs holds the offset of the first frame from the requested start. With
      // a start of 1,000 and a first frame at 1,500 it becomes 500, so that frame is stamped 500
      // and one at 34,500 is stamped 33,500.
      if (mStartTimeGiven) mStartTimeUs = timestampUs - mStartTimeUs;
    }
    ++mNumFramesReceived;
    // The address is four bytes at offset 8 of the payload, hence the minimum of 12 bytes. It is
    // looked up only when a capture or replacement needs the pixels.
    if ((mReplacing || mCaptureRequested.load()) && data != nullptr && data->size() >= 12 && data->pointer()) {
      uint32_t phys;
      memcpy(&phys, static_cast<const uint8_t*>(data->pointer()) + 8, 4);
      const uint32_t len = static_cast<uint32_t>(mWidth) * mHeight * 3 / 2;
      if (phys != 0) {
        uint8_t* pic = frameAddr(phys, len);
        if (!pic) {
          // Tells the waiting capture to give up now instead of polling until its time runs out.
          if (mCaptureRequested.load()) mCaptureFailed = true;
        } else {
          // The replacement goes in before the capture copy, so a capture made meanwhile gets the
          // replacement picture. Both are done before the frame is queued, so the encoder reads
          // the finished pixels.
          if (mReplacing && mReplaceImage) memcpy(pic, mReplaceImage, len);
          if (mCaptureRequested.load() && !mCaptured.load() && mCaptureDst) {
            memcpy(mCaptureDst, pic, len);
            mCaptured = true;
            ALOGI("Captured :: camera-frame");
          }
        }
      }
    }
    time.front() = mStartTimeUs + timestampUs - mFirstFrameTimeUs;
    mFramesReceived.splice(mFramesReceived.end(), frame);
    mFrameTimes.splice(mFrameTimes.end(), time);
    pthread_cond_signal(&mFrameAvailable);
  } catch (const std::bad_alloc&) {
    ALOGE("frame dropped: out of memory");
    try {
      // The first Held was released as the exception left its scope, so the lock can be taken
      // again here.
      Held held(&mLock);
      releaseOneRecordingFrame(data);
    } catch (const std::bad_alloc&) {
    }
  }
}

// ---- Still capture and replacement

int CameraCtrl::get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height) {
  if (static_cast<int64_t>(length) != static_cast<int64_t>(mWidth) * mHeight * 3 / 2 || !dst) {
    ALOGE("get_YUV420p_Frame :: Frame length is different from original camera-frame.");
    return -1;
  }
  if (width) *width = static_cast<uint8_t>(mWidth);
  if (height) *height = static_cast<uint8_t>(mHeight);
  bool idle = false;
  // Admits one capture at a time, because the destination and the result flags are shared; a
  // second caller gets -1 without disturbing the first.
  if (!mCaptureBusy.compare_exchange_strong(idle, true)) {
    ALOGE("This function was already called.");
    return -1;
  }
  mCaptureDst = dst;
  mCaptured = false;
  mCaptureFailed = false;
  // Raised last, after the destination and flags are ready, as the camera thread acts on it at
  // once.
  mCaptureRequested = true;
  // Polls up to 200 times with 10 ms between, about two seconds, and ends early on success,
  // failure or cancellation.
  for (int i = 0; i < 200 && !mCaptured.load() && !mCaptureFailed.load() && !mCaptureCancel.load(); i++)
    hu_msleep(10);
  pthread_mutex_lock(&mLock);  // no frame copies into dst past here
  mCaptureRequested = false;
  // Read under the lock, so a copy that finished just after the polling ended still counts as a
  // success.
  const bool ok = mCaptured.load();
  mCaptureDst = nullptr;
  pthread_mutex_unlock(&mLock);
  mCaptureBusy = false;
  if (!ok) {
    ALOGE("Capture is failed.");
    return -1;
  }
  return 0;
}

int CameraCtrl::replace_YUV420p_Frame(const uint8_t* image, int length, bool on) {
  pthread_mutex_lock(&mLock);
  const bool started = mStarted;
  pthread_mutex_unlock(&mLock);
  if (!started) return -1;
  const int64_t len = static_cast<int64_t>(mWidth) * mHeight * 3 / 2;
  if (static_cast<int64_t>(length) != len) {
    ALOGE("replace_YUVframe :: Frame length is different from original camera-frame.");
    return -1;
  }
  if (!on) {
    Held held(&mLock);
    // Cleared before the rate is applied; otherwise applyFramerateLocked would only defer the rate
    // again.
    mReplacing = false;
    free(mReplaceImage);
    mReplaceImage = nullptr;
    // A rate asked for during the replacement wins over the one saved when it began: saved 30 with
    // 15 asked meanwhile gives 15.
    const int rate = mDeferredRate ? mDeferredRate : mSavedRate;
    mDeferredRate = 0;
    // Sent even when it is already the current rate: the camera still runs
    // at the replacement's rate. (Short of memory it is not sent; the
    // replacement still ends.)
    try {
      if (mCamera) applyFramerateLocked(rate, true);
    } catch (const std::bad_alloc&) {
      ALOGE("replace_YUV420p_Frame: out of memory for the frame rate");
    }
    return 0;
  }
  if (!image) return -1;
  // The copy is built without the lock, so frame callbacks are not held up by it and the caller's
  // image is not needed after the return.
  auto* copy = static_cast<uint8_t*>(calloc(static_cast<size_t>(len), 1));
  if (!copy) {
    ALOGE("calloc(%d) is failed.", static_cast<int>(len));
    return -1;
  }
  // The picture comes planar; it is written over frames in the camera's own
  // layout, so a semi-planar camera gets its U and V interleaved (U first, as
  // colour format 21 has them), not a chroma plane it would read as green.
  const size_t luma = static_cast<size_t>(mWidth) * mHeight, quarter = luma / 4;
  memcpy(copy, image, luma);
  if (mColorFormat == kColorSemiPlanar) {
    const uint8_t* u = image + luma;
    const uint8_t* v = u + quarter;
    for (size_t i = 0; i < quarter; i++) {
      copy[luma + 2 * i] = u[i];
      copy[luma + 2 * i + 1] = v[i];
    }
  } else {
    memcpy(copy + luma, image + luma, 2 * quarter);
  }
  Held held(&mLock);
  mSavedRate = mCurrentRate;
  try {
    // Asks for 1 fps, or the lowest supported rate when nothing that low exists. This comes before
    // mReplacing is set, since afterwards the change would be deferred and not sent.
    if (mCamera) applyFramerateLocked(1, false);
  } catch (const std::bad_alloc&) {
    // Nothing changed: the picture is not frozen.
    free(copy);
    ALOGE("replace_YUV420p_Frame: out of memory");
    return -1;
  }
  mReplacing = true;
  // The old picture is freed under the lock because the camera thread copies from it while holding
  // the same lock.
  free(mReplaceImage);
  mReplaceImage = copy;
  mDeferredRate = 0;
  ALOGI("Framerate is changed into %d because replacement for image is called.", mCurrentRate);
  return 0;
}

}  // namespace android
