// Graphic buffers from the allocator module, and surfaces whose producer
// shows queued pictures on a native window.
#define LOG_TAG "Surface"
#include <gui/Surface.h>
#include <hardware/hardware.h>
#include <log/log.h>
#include <ui/GraphicBuffer.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace android {

namespace {
// Both pointers are set together or stay null, so a non-null device implies a usable module.
struct Allocator {
  const gralloc_module_t* module = nullptr;
  alloc_device_t* device = nullptr;
};

// Loaded once per process and kept: buffers may outlive every user.
Allocator& allocator() {
  static Allocator a;
  static std::once_flag once;
  // Returning early still counts as done for call_once: a failed load is not tried again, and
  // later callers keep getting the null pointers.
  std::call_once(once, [] {
    const hw_module_t* mod = nullptr;
    int err = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod);
    if (err != 0 || !mod) {
      ALOGE("gralloc module not available: %d (%s)", err, strerror(-err));
      return;
    }
    hw_device_t* dev = nullptr;
    if (mod->methods->open(mod, GRALLOC_HARDWARE_GPU0, &dev) != 0 || !dev) {
      ALOGE("gralloc device not available");
      return;
    }
    // The casts rely on the gralloc structures beginning with the common module and device
    // structures, as the HAL convention demands.
    a.module = reinterpret_cast<const gralloc_module_t*>(mod);
    a.device = reinterpret_cast<alloc_device_t*>(dev);
  });
  return a;
}
}  // namespace

const gralloc_module_t* GraphicBuffer::module() { return allocator().module; }

GraphicBuffer::GraphicBuffer(uint32_t width, uint32_t height, int format, int usage, uint32_t allocHeight)
    : mWidth(width), mHeight(height), mFormat(format) {
  Allocator& a = allocator();
  // Leaves mInitCheck at NO_INIT and the handle null, which is what callers see when the allocator
  // could not be loaded.
  if (!a.device) return;
  int stride = 0;
  // Only the allocation grows: height 480 with allocHeight 720 allocates 720 rows while
  // getHeight() still says 480. A smaller value, or the default 0, falls back to height.
  uint32_t h = allocHeight > height ? allocHeight : height;
  int err = a.device->alloc(a.device, static_cast<int>(width), static_cast<int>(h), format, usage, &mHandle, &stride);
  if (err != 0) {
    mHandle = nullptr;
    mInitCheck = err;
    return;
  }
  mStride = static_cast<uint32_t>(stride);
  mInitCheck = OK;
}

GraphicBuffer::~GraphicBuffer() {
  // A handle exists only if the device was there to allocate it, so the device needs no check of
  // its own. The same holds for the module in lock() and unlock().
  if (mHandle) allocator().device->free(allocator().device, mHandle);
}

status_t GraphicBuffer::lock(int usage, void** vaddr) {
  if (!mHandle) return NO_INIT;
  // Locks the picture's own rectangle, without the extra rows asked for through allocHeight.
  return allocator().module->lock(allocator().module, mHandle, usage, 0, 0, static_cast<int>(mWidth),
                                  static_cast<int>(mHeight), vaddr);
}

status_t GraphicBuffer::unlock() {
  if (!mHandle) return NO_INIT;
  return allocator().module->unlock(allocator().module, mHandle);
}

// ---- Producer

IGraphicBufferProducer::IGraphicBufferProducer(const char* name) : mWindowId(hu_window_create(name)) {}

IGraphicBufferProducer::~IGraphicBufferProducer() { hu_window_destroy(mWindowId); }

sp<ANativeWindow> IGraphicBufferProducer::window() const { return hu_window_lookup(mWindowId); }

// Called with mLock held. Looking a fault up does not use it up: the operation keeps failing until
// failOperation() clears it with OK.
status_t IGraphicBufferProducer::fault(int op) const {
  auto it = mFaults.find(op);
  return it == mFaults.end() ? OK : it->second;
}

void IGraphicBufferProducer::failOperation(int op, status_t err) {
  std::lock_guard<std::mutex> l(mLock);
  if (err == OK)
    mFaults.erase(op);
  else
    mFaults[op] = err;
}

status_t IGraphicBufferProducer::connect(int api) {
  std::lock_guard<std::mutex> l(mLock);
  if (status_t e = fault(13)) return e;
  // Zero stands for nobody connected. A second connect is refused even for the same api, until a
  // disconnect naming the connected api sets mApi back to 0.
  if (mApi != 0) return BAD_VALUE;
  mApi = api;
  return OK;
}

status_t IGraphicBufferProducer::disconnect(int api) {
  std::lock_guard<std::mutex> l(mLock);
  if (status_t e = fault(14)) return e;
  if (mApi != api) return BAD_VALUE;
  mApi = 0;
  return OK;
}

status_t IGraphicBufferProducer::setScalingMode(int mode) {
  std::lock_guard<std::mutex> l(mLock);
  if (status_t e = fault(10)) return e;
  if (mode < 0 || mode > 2) return BAD_VALUE;
  mScaling = mode;
  return OK;
}

status_t IGraphicBufferProducer::setSynchronousMode(bool enabled) {
  std::lock_guard<std::mutex> l(mLock);
  if (status_t e = fault(17)) return e;
  mSync = enabled;
  return OK;
}

int IGraphicBufferProducer::connectedApi() const {
  std::lock_guard<std::mutex> l(mLock);
  return mApi;
}
int IGraphicBufferProducer::scalingMode() const {
  std::lock_guard<std::mutex> l(mLock);
  return mScaling;
}
bool IGraphicBufferProducer::synchronousMode() const {
  std::lock_guard<std::mutex> l(mLock);
  return mSync;
}

std::vector<IGraphicBufferProducer::Queued> IGraphicBufferProducer::queued() const {
  std::lock_guard<std::mutex> l(mLock);
  return mQueued;
}

// Copies the picture into tightly packed I420, notes its time and size, then shows it on the
// window. mLock is held only for the fault check and the note, so copying and drawing do not block
// the other calls.
status_t IGraphicBufferProducer::queueBuffer(const sp<GraphicBuffer>& buffer, int64_t timestampNs, int) {
  {
    std::lock_guard<std::mutex> l(mLock);
    if (status_t e = fault(1000)) return e;
  }
  if (!buffer || buffer->initCheck() != OK) return BAD_VALUE;
  void* base = nullptr;
  if (buffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &base) != 0 || !base) return BAD_VALUE;
  const uint32_t w = buffer->getWidth(), h = buffer->getHeight(), s = buffer->getStride();
  // Y, then U, then V without row padding: 640x480 takes 460800 bytes, with U at 307200 and V at
  // 384000.
  std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2);
  const auto* src = static_cast<const uint8_t*>(base);
  // Source rows are s bytes apart, packed ones w. With w 640 and s 672, row 1 is read from offset
  // 672 and written at 640.
  for (uint32_t y = 0; y < h; y++) memcpy(&i420[static_cast<size_t>(y) * w], src + static_cast<size_t>(y) * s, w);
  uint8_t* u = i420.data() + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  // Chroma is read right after h rows of luma, h being the picture height and not the allocated
  // one.
  const uint8_t* c = src + static_cast<size_t>(s) * h;
  if (buffer->getPixelFormat() == HAL_PIXEL_FORMAT_YCbCr_420_P) {
    // Planar chroma rows are half a stride apart, and V follows the h / 2 rows of U.
    const uint8_t* cv = c + static_cast<size_t>(s / 2) * (h / 2);
    for (uint32_t y = 0; y < h / 2; y++) {
      memcpy(u + static_cast<size_t>(y) * (w / 2), c + static_cast<size_t>(y) * (s / 2), w / 2);
      memcpy(v + static_cast<size_t>(y) * (w / 2), cv + static_cast<size_t>(y) * (s / 2), w / 2);
    }
  } else {  // interleaved chroma, U first
    for (uint32_t y = 0; y < h / 2; y++)
      for (uint32_t x = 0; x < w / 2; x++) {
        // Each chroma row is a full stride long and holds U, V pairs: x = 1 reads bytes 2 and 3.
        u[static_cast<size_t>(y) * (w / 2) + x] = c[static_cast<size_t>(y) * s + 2 * x];
        v[static_cast<size_t>(y) * (w / 2) + x] = c[static_cast<size_t>(y) * s + 2 * x + 1];
      }
  }
  // The packed copy is complete, so the buffer can be let go before the slower drawing.
  buffer->unlock();
  {
    std::lock_guard<std::mutex> l(mLock);
    mQueued.push_back({timestampNs, w, h});
  }
  // The window is looked up by id for each picture; if it is gone, the picture still counts as
  // queued. Nanoseconds are divided by 1000 for render, so 1500000 becomes 1500.
  if (sp<ANativeWindow> win = window())
    win->render(i420.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), timestampNs / 1000);
  return OK;
}

// ---- Surface

Surface::Surface(const sp<IGraphicBufferProducer>& producer) : mProducer(producer) {}

int Surface::perform(int operation, ...) {
  va_list args;
  va_start(args, operation);
  int r = performV(operation, args);
  va_end(args);
  return r;
}

// Each operation takes one argument, and the type given to va_arg must match what the caller
// passed: int64_t for the timestamp, int for the rest.
int Surface::performV(int operation, va_list args) {
  if (!mProducer) return NO_INIT;
  switch (operation) {
    case NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP: {
      int64_t ns = va_arg(args, int64_t);
      std::lock_guard<std::mutex> l(mLock);
      // Stays in force until set again, so it must be set before each queueBuffer() that needs its
      // own time.
      mTimestampNs = ns;
      return OK;
    }
    case NATIVE_WINDOW_SET_SCALING_MODE:
      return mProducer->setScalingMode(va_arg(args, int));
    case NATIVE_WINDOW_API_CONNECT:
      return mProducer->connect(va_arg(args, int));
    case NATIVE_WINDOW_API_DISCONNECT:
      return mProducer->disconnect(va_arg(args, int));
    case NATIVE_WINDOW_SET_SYNCHRONOUS_MODE:
      return mProducer->setSynchronousMode(va_arg(args, int) != 0);
    default:
      return INVALID_OPERATION;
  }
}

int Surface::queueBuffer(const sp<GraphicBuffer>& buffer, int fenceFd) {
  int64_t ns;
  {
    std::lock_guard<std::mutex> l(mLock);
    // Copied out so that mLock is free while the producer copies and draws.
    ns = mTimestampNs;
  }
  return mProducer ? mProducer->queueBuffer(buffer, ns, fenceFd) : NO_INIT;
}

}  // namespace android
