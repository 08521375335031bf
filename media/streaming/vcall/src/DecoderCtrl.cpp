/*
 * Queues compressed packets for a video decoder, shows the decoded pictures on a Surface from a
 * render thread, and can copy one picture out as planar YUV 4:2:0. SubmitPacket fills the queue,
 * the decoder drains it through read, and renderThread pulls pictures from the decoder. A capture
 * is a handshake over shared flags: get_YUV420p_Frame publishes a destination and waits, while
 * captureStep on the render thread finds the picture by physical address and fills it. The
 * expected order is setSurfaceTexture, configure_decoder, start_RenderThread, stop_RenderThread,
 * stop_decoder.
 */
#include "vcall_log.h"

#include <vcallif/DecoderCtrl.h>
#include <vcallif/EncoderCtrl.h>

#include <hardware/hardware.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <physmem.h>
#include <qvromxcodec.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>

namespace android {

namespace {
// Rounds up to a multiple of 16: 176 stays 176, 88 becomes 96.
uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }
constexpr uint32_t kPage = 4096;
}  // namespace

// ---- Packet queue

DecoderSource::DecoderSource(int codec, int width, int height) : mFormat(new MetaData) {
  const char* mime = vcall_codec_mime(codec);
  if (!mime) {
    ALOGE("Unknown codec (%d)", codec);
    return;
  }
  mFormat->setCString(kKeyMIMEType, mime);
  mFormat->setInt32(kKeyWidth, width);
  mFormat->setInt32(kKeyHeight, height);
  // Lines and planes are declared without padding. configure_decoder reads both values back, and
  // the capture arithmetic rests on them.
  mFormat->setInt32(kKeyStride, width);
  mFormat->setInt32(kKeySliceHeight, height);
}

// Packets nobody read still belong to the queue; those handed out by read are the reader's to
// release.
DecoderSource::~DecoderSource() {
  for (MediaBuffer* b : mQueue) b->release();
}

// Clears the end and pre-stop marks, so a stopped source can run again. The queue is left alone:
// packets submitted before the start are still delivered.
status_t DecoderSource::start(MetaData*) {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) {
    ALOGE("Decoder_src already was started.");
    return -22;
  }
  mEOS = false;
  mPreStopped = false;
  mStarted = true;
  return OK;
}

status_t DecoderSource::stop() {
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) {
    mStarted = false;
    mEOS = true;
    mCond.notify_all();
  }
  return OK;
}

// Blocks until a packet is queued or the stream ends. The end wins over queued packets, so a stop
// takes effect at once and leftovers wait for a restart or the destructor. On OK the caller owns
// the buffer.
status_t DecoderSource::read(MediaBuffer** buffer, const ReadOptions*) {
  if (!buffer) return BAD_VALUE;
  *buffer = nullptr;
  std::unique_lock<std::mutex> l(mLock);
  mCond.wait(l, [&] { return !mQueue.empty() || mEOS; });
  if (mEOS) return ERROR_END_OF_STREAM;
  *buffer = mQueue.front();
  mQueue.pop_front();
  return OK;
}

// Copies the bytes, so the caller may reuse its memory on return. Null or empty input is dropped
// without a message.
void DecoderSource::SubmitPacket(const uint8_t* data, int length, int64_t timestamp) {
  std::lock_guard<std::mutex> l(mLock);
  if (mPreStopped) {
    ALOGW("addNAL :: NALMediaSource is preStopped.");
  } else if (data && length > 0) {
    auto* b = new MediaBuffer(static_cast<size_t>(length));
    memcpy(b->data(), data, static_cast<size_t>(length));
    // A seen-flag, not 0 as "none yet": a first packet at time 0 is common.
    if (!mFirstSeen) {
      mFirstSeen = true;
      mFirstTimestamp = timestamp;
    }
    // kKeyTime counts microseconds from the first packet, so timestamps are taken as milliseconds:
    // a first packet at 5000 gets 0, one at 5040 gets 40000.
    b->meta_data()->setInt64(kKeyTime, (timestamp - mFirstTimestamp) * 1000);
    mQueue.push_back(b);
  }
  mCond.notify_all();
}

// Ends the stream like stop, but also makes SubmitPacket refuse packets until the next start. It
// works on a source that was not started, and a second call changes nothing and returns -22.
int DecoderSource::pre_stop() {
  std::lock_guard<std::mutex> l(mLock);
  if (mPreStopped) {
    ALOGW("Decoder_src already was pre-stopped.");
    return -22;
  }
  ALOGI("pre_stop");
  mEOS = true;
  mPreStopped = true;
  mCond.notify_all();
  return 0;
}

// ---- Decoder control

DecoderCtrl::DecoderCtrl() { mem_prepare(); }

DecoderCtrl::~DecoderCtrl() {
  if (mConfigured) ALOGW(" ###### Have to call stop_decoder() before this.");
  mem_destroy();
  mDecoder.clear();
  mSurface.clear();
  mOMX.clear();
}

// Maps the whole reserved region for reading capture records. The constructor ignores the result:
// without the mapping inRegion answers false, so playback still works and captures fail. A missing
// gralloc module likewise only disables captures.
int DecoderCtrl::mem_prepare() {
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
  const hw_module_t* mod = nullptr;
  int err = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod);
  if (err != 0 || !mod)
    ALOGE("ERROR: can't load gralloc using hw_get_module(%s) => err[0x%x]", GRALLOC_HARDWARE_MODULE_ID,
          static_cast<unsigned>(err));
  else
    mGralloc = reinterpret_cast<const gralloc_module_t*>(mod);
  void* m = hu_dev_mmap(nullptr, region.size, PROT_READ | PROT_WRITE, MAP_SHARED, mTmemFd, region.base);
  if (m == MAP_FAILED) {
    ALOGE("mmap is failed");
    hu_dev_close(mTmemFd);
    // Marks the descriptor as gone, so that mem_destroy does not close it a second time.
    mTmemFd = -1;
    return 0;
  }
  mMapping = static_cast<uint8_t*>(m);
  mRegionBase = region.base;
  mRegionSize = region.size;
  return 1;
}

void DecoderCtrl::mem_destroy() {
  mem_get_virtAddr(0, 0, true);
  if (mMapping) hu_dev_munmap(mMapping, mRegionSize);
  mMapping = nullptr;
  if (mTmemFd >= 0) hu_dev_close(mTmemFd);
  mTmemFd = -1;
}

// The end is computed in 64 bits, so an address near 4 GiB cannot wrap round and pass. False as
// long as nothing is mapped.
bool DecoderCtrl::inRegion(uint32_t phys, uint64_t size) const {
  return mMapping && phys >= mRegionBase && phys + size <= static_cast<uint64_t>(mRegionBase) + mRegionSize;
}

// Finds the record that follows the picture area of a buffer at phys. With stride 176 and slice
// height 144 the area is 144 * (176 + 96) = 39168 bytes, so the record starts at phys + 39168.
uint8_t* DecoderCtrl::mem_get_privateAddr(uint32_t phys) {
  const uint32_t s = align16(static_cast<uint32_t>(mStride));
  const uint64_t at = static_cast<uint64_t>(phys) + static_cast<uint64_t>(mSliceHeight) * (s + align16(s / 2));
  // The 20 bytes cover what captureStep reads, two words at offsets 12 and 16. An address beyond
  // 32 bits is replaced before the narrowing cast and then rejected by the second test.
  if (!inRegion(static_cast<uint32_t>(at > UINT32_MAX ? 0 : at), 20) || at > UINT32_MAX) {
    ALOGE("mem_get_privateAddr :: NULL");
    return nullptr;
  }
  return mMapping + (at - mRegionBase);
}

// Maps a physical range, or with unmap set drops the current mapping. There is one slot for it, so
// each successful mapping must be dropped before the next is made, or its address is lost.
uint8_t* DecoderCtrl::mem_get_virtAddr(uint32_t phys, uint32_t size, bool unmap) {
  if (unmap) {
    if (mPicMapping) hu_dev_munmap(mPicMapping, mPicMappingLen);
    mPicMapping = nullptr;
    mPicMappingLen = 0;
    return nullptr;
  }
  // Only memory of the region: the picture's addresses come from a record
  // in memory, not from this library.
  if (mTmemFd < 0 || !inRegion(phys, size) || size == 0) {
    ALOGE("mmap error : 0x%x - %d", phys, EINVAL);
    return nullptr;
  }
  // mmap needs a page-aligned offset, so the range is widened to whole pages. For phys 0x80001234
  // and size 0x2000, start is 0x80001000, len is 0x3000 and the returned pointer lies 0x234 into
  // the mapping.
  const uint32_t start = phys & ~(kPage - 1);
  const size_t len = ((static_cast<uint64_t>(phys) + size - start) + kPage - 1) & ~static_cast<uint64_t>(kPage - 1);
  void* m = hu_dev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mTmemFd, start);
  if (m == MAP_FAILED) {
    ALOGE("mmap error : 0x%x - %d", phys, errno);
    return nullptr;
  }
  mPicMapping = static_cast<uint8_t*>(m);
  mPicMappingLen = len;
  return mPicMapping + (phys - start);
}

int DecoderCtrl::setSurfaceTexture(const sp<IGraphicBufferProducer>& producer, int async) {
  std::lock_guard<std::mutex> l(mLock);
  if (!producer) {
    ALOGE("bufferProducer is NULL");
    return -1;
  }
  mSurface = new Surface(producer);
  int err = native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
  if (err != 0) ALOGE("native_window_api_connect failed: %d", err);
  err = native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
  if (err != 0) ALOGE("native_window_api_disconnect returned an error: %s (%d)", strerror(-err), err);
  err = native_window_set_scaling_mode(mSurface.get(), NATIVE_WINDOW_SCALING_MODE_SCALE_TO_WINDOW);
  if (err != 0) {
    ALOGE("native_window_set_scaling_mode failed: %s (%d)", strerror(-err), err);
    return err;
  }
  if (!async) {
    err = native_window_set_synchronous_mode(mSurface.get(), true);
    if (err != 0) {
      ALOGE("native_window_set_synchronous_mode failed: %s (%d)", strerror(-err), err);
      return err;
    }
  }
  return 0;
}

// Needs the surface to be set first, since the decoder is created to output into it. mDecoder and
// mConfigured change only on success. The decoder is not started here.
int DecoderCtrl::configure_decoder(const sp<IOMX>& omx, const sp<MediaSource>& source) {
  std::lock_guard<std::mutex> l(mLock);
  mOMX = omx;
  if (!omx) {
    ALOGE("pIOMX is NULL");
    return -1;
  }
  if (!mSurface) {
    ALOGE("pNativeWindow is NULL");
    return -1;
  }
  if (!source) {
    ALOGE("trackSource is NULL");
    return -1;
  }
  sp<MetaData> format = source->getFormat();
  const char* mime = nullptr;
  format->findCString(kKeyMIMEType, &mime);
  ALOGI("Codec type : %s", mime ? mime : "");
  int32_t stride = 0, slice = 0;
  format->findInt32(kKeyStride, &stride);
  format->findInt32(kKeySliceHeight, &slice);
  mStride = stride;
  mSliceHeight = slice;
  sp<MediaSource> decoder = QVROMXCodec::Create(omx, format, false, source, nullptr, 0, mSurface, true);
  if (!decoder) {
    ALOGE("pDecoderMedia is NULL");
    return -1;
  }
  mDecoder = decoder;
  mConfigured = true;
  return 0;
}

// Returning false makes the thread run this once; the looping is done inside renderThread.
bool DecoderCtrl::RenderThread::threadLoop() {
  mCtrl->renderThread();
  return false;
}

int DecoderCtrl::start_RenderThread() {
  sp<MediaSource> decoder;
  {
    std::lock_guard<std::mutex> l(mLock);
    decoder = mDecoder;
  }
  // Started here, not on the render thread, so that a decoder that cannot
  // start fails the start and no thread runs.
  // Short of memory the start fails as one whose decoder cannot start.
  status_t err = NO_INIT;
  try {
    if (decoder) err = decoder->start();
  } catch (const std::bad_alloc&) {
    err = NO_MEMORY;
  }
  if (err != OK) {
    ALOGE("decoder could not be started (%d)", err);
    return -1;
  }
  try {
    mThread = new RenderThread(this);
  } catch (const std::bad_alloc&) {
    ALOGE("no memory for the render thread");
    decoder->stop();
    return -1;
  }
  // Must be set before the thread runs: renderThread tests both flags on entry and would leave at
  // once.
  mRenderRequested = true;
  mEOS = false;
  // Without it nothing decoded would be shown: the start fails, the decoder
  // stopped again.
  if (mThread->run("VideoRender", PRIORITY_DEFAULT) != OK) {
    ALOGE("the render thread could not be started");
    mRenderRequested = false;
    mThread.clear();
    decoder->stop();
    return -1;
  }
  return 0;
}

void DecoderCtrl::renderThread() {
  ALOGI("--Entering RenderThread loop");
  mRunning = true;
  sp<MediaSource> decoder;
  {
    // A reference of its own keeps the decoder alive for the loop, and the lock is not held across
    // the blocking read.
    std::lock_guard<std::mutex> l(mLock);
    decoder = mDecoder;
  }
  while (decoder && mRenderRequested && !mEOS) {
    MediaBuffer* buffer = nullptr;
    status_t err = decoder->read(&buffer);
    if (err == INFO_FORMAT_CHANGED) {
      ALOGI("VideoSource signalled format change.");
      // A format change carries no picture. Other errors, end of stream included, end the loop.
      continue;
    }
    if (err != OK || !buffer) {
      ALOGI("Read_Result: 0x%x", static_cast<unsigned>(err));
      mEOS = true;
      break;
    }
    // Captured before rendering, while the buffer has not yet been queued to the window.
    if (mCapturePending) captureStep(buffer);
    render(buffer);
    buffer->release();
  }
  ALOGI("--Exiting RenderThread loop, mSignalledEOS(%d)", mEOS.load() ? 1 : 0);
  mRunning = false;
}

void DecoderCtrl::render(MediaBuffer* buffer) {
  sp<Surface> surface;
  {
    std::lock_guard<std::mutex> l(mLock);
    surface = mSurface;
  }
  if (!surface || !buffer) return;
  int64_t timeUs = 0;
  buffer->meta_data()->findInt64(kKeyTime, &timeUs);
  // The window takes nanoseconds: 40000 us becomes 40000000.
  native_window_set_buffers_timestamp(surface.get(), timeUs * 1000);
  int err = surface->queueBuffer(buffer->graphicBuffer(), -1);
  if (err != 0) {
    ALOGE("queueBuffer failed with error %s (%d)", strerror(-err), -err);
    return;
  }
  buffer->meta_data()->setInt32(kKeyRendered, 1);
}

// Runs on the render thread for a pending capture. Each failure sets mCaptureFailed, so that the
// waiting caller gives up early instead of sitting out its timeout.
void DecoderCtrl::captureStep(MediaBuffer* buffer) {
  sp<GraphicBuffer> gb = buffer->graphicBuffer();
  if (!gb || !mGralloc) {
    mCaptureFailed = true;
    return;
  }
  void* vaddr = nullptr;
  if (mGralloc->lock(mGralloc, gb->handle(), GRALLOC_USAGE_HW_RENDER, 0, 0, static_cast<int>(gb->getWidth()),
                     static_cast<int>(gb->getHeight()), &vaddr) != 0 ||
      !vaddr) {
    mCaptureFailed = true;
    return;
  }
  // The first word of the locked buffer is a physical address, not pixels. It leads to the record
  // holding the luma and chroma addresses.
  const uint32_t phys = *static_cast<const uint32_t*>(vaddr);
  const uint8_t* record = mem_get_privateAddr(phys);
  uint32_t luma = 0, chroma = 0;
  if (record) {
    memcpy(&luma, record + 12, 4);
    memcpy(&chroma, record + 16, 4);
  }
  // For 176x144, luma is 25344 bytes and the interleaved chroma 12672. In dst, U starts at 25344
  // and V at 31680, and the end is 38016, the length get_YUV420p_Frame insists on.
  const uint64_t lumaSize = static_cast<uint64_t>(mStride) * mSliceHeight;
  const uint64_t end = static_cast<uint64_t>(chroma) + lumaSize / 2;
  const uint8_t* pic = nullptr;
  // The luma plane lies wholly before the chroma plane: the mapping covers
  // [luma, chroma + luma size / 2) and the copy reads luma size bytes at luma.
  if (record && static_cast<uint64_t>(chroma) >= luma + lumaSize && end - luma <= UINT32_MAX)
    pic = mem_get_virtAddr(luma, static_cast<uint32_t>(end - luma), false);
  if (!pic) {
    mCaptureFailed = true;
  } else {
    std::lock_guard<std::mutex> cl(mCaptureLock);
    uint8_t* dst = mCaptureDst.load();
    // The destination is null once the caller has given up, and mCaptured stops a later frame from
    // overwriting a finished copy.
    if (dst && !mCaptured) {
      memcpy(dst, pic, lumaSize);
      const uint8_t* c = pic + (chroma - luma);
      uint8_t* u = dst + lumaSize;
      uint8_t* v = u + lumaSize / 4;
      for (uint64_t i = 0; i < lumaSize / 4; i++) {
        u[i] = c[2 * i];
        v[i] = c[2 * i + 1];
      }
      mCaptured = true;
      ALOGI("Captured :: render-frame");
    }
    mem_get_virtAddr(0, 0, true);
  }
  mGralloc->unlock(mGralloc, gb->handle());
}

// Waits up to about two seconds (200 rounds of 10 ms) for the render thread to fill dst. length
// must be exactly stride * slice height * 3 / 2.
int DecoderCtrl::get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height) {
  if (!dst || static_cast<int64_t>(length) != static_cast<int64_t>(mStride) * mSliceHeight * 3 / 2) {
    ALOGE("get_YUV420p_Frame :: Frame length is different from original camera-frame.");
    return -1;
  }
  bool idle = false;
  // Admits one capture at a time; a concurrent caller is refused rather than queued.
  if (!mCapturePending.compare_exchange_strong(idle, true)) {
    ALOGE("This function was already called.");
    return -1;
  }
  mCaptured = false;
  mCaptureFailed = false;
  // Published after the flags are reset: while it is null captureStep copies nothing, so a result
  // cannot be set and then wiped here.
  mCaptureDst = dst;
  for (int i = 0; i < 200 && !mCaptured && !mCaptureFailed && !mCaptureCancel; i++) hu_msleep(10);
  {
    std::lock_guard<std::mutex> cl(mCaptureLock);  // no copy into dst past here
    mCaptureDst = nullptr;
  }
  mCapturePending = false;
  // Tested after taking the lock above, so a copy that finished just as the wait ran out still
  // counts.
  if (!mCaptured) {
    ALOGE("Capture is failed.");
    return -1;
  }
  if (width) *width = static_cast<uint8_t>(mStride);
  if (height) *height = static_cast<uint8_t>(mSliceHeight);
  return 0;
}

int DecoderCtrl::stop_RenderThread(const sp<DecoderSource>& source) {
  ALOGI("stop_RenderThread");
  if (mThread) {
    mThread->requestExit();
    mRenderRequested = false;
    while (mThread->isRunning()) {
      hu_msleep(10);
      // The render thread may be blocked in the decoder, which waits in the source's read. Ending
      // the stream wakes it; repeated calls change nothing.
      if (source) source->pre_stop();
    }
    mThread->join();
    sp<MediaSource> decoder;
    {
      std::lock_guard<std::mutex> l(mLock);
      decoder = mDecoder;
    }
    // Only after the join, so the decoder is not stopped while the render thread is still reading
    // from it.
    if (decoder) decoder->stop();
    ALOGI("--Stop Done component related with Decoder.");
    mThread.clear();
  }
  ALOGI("stop_RenderThread Done");
  return 0;
}

// Drops the references without stopping anything, so stop_RenderThread has to come first. Calling
// it unconfigured is harmless and returns 0.
int DecoderCtrl::stop_decoder() {
  ALOGI("stop_decoder");
  std::lock_guard<std::mutex> l(mLock);
  if (!mConfigured) return 0;
  if (!mDecoder) return -1;
  mSurface.clear();
  mDecoder.clear();
  mConfigured = false;
  return 0;
}

}  // namespace android
