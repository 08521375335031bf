// Camera client over the simulated camera service.
#define LOG_TAG "CameraSim"
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <camera/Camera.h>
#include <camera/CameraParameters.h>
#include <hu/camerasim.h>
#include <hu/clock.h>
#include <log/log.h>
#include <physmem.h>
#include <ump.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace android {

// ---- CameraParameters

const char CameraParameters::KEY_PREVIEW_SIZE[] = "preview-size";
const char CameraParameters::KEY_PREVIEW_FRAME_RATE[] = "preview-frame-rate";
const char CameraParameters::KEY_SUPPORTED_PREVIEW_FRAME_RATES[] = "preview-frame-rate-values";
const char CameraParameters::KEY_VIDEO_FRAME_FORMAT[] = "video-frame-format";
const char CameraParameters::PIXEL_FORMAT_YUV420P[] = "yuv420p";
const char CameraParameters::PIXEL_FORMAT_YUV420SP[] = "yuv420sp";

String8 CameraParameters::flatten() const {
  std::string out;
  for (const auto& [k, v] : mMap) {
    if (!out.empty()) out += ';';
    out += k + "=" + v;
  }
  return String8(out.c_str());
}

void CameraParameters::unflatten(const String8& flattened) {
  mMap.clear();
  std::string s = flattened.c_str();
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos && eq > 0) mMap[item.substr(0, eq)] = item.substr(eq + 1);
    pos = end + 1;
  }
}

void CameraParameters::set(const char* key, const char* value) {
  // Separators inside a key or value would corrupt the flattened form.
  if (!key || !value || strpbrk(key, "=;") || strchr(value, ';')) return;
  mMap[key] = value;
}
void CameraParameters::set(const char* key, int value) { set(key, std::to_string(value).c_str()); }
const char* CameraParameters::get(const char* key) const {
  auto it = mMap.find(std::string_view(key ? key : ""));
  return it == mMap.end() ? nullptr : it->second.c_str();
}
int CameraParameters::getInt(const char* key) const {
  const char* v = get(key);
  return v ? atoi(v) : -1;
}
void CameraParameters::remove(const char* key) {
  auto it = mMap.find(std::string_view(key ? key : ""));
  if (it != mMap.end()) mMap.erase(it);
}
void CameraParameters::setPreviewSize(int width, int height) {
  set(KEY_PREVIEW_SIZE, (std::to_string(width) + "x" + std::to_string(height)).c_str());
}
void CameraParameters::getPreviewSize(int* width, int* height) const {
  int w = -1, h = -1;
  if (const char* v = get(KEY_PREVIEW_SIZE)) {
    char* e = nullptr;
    w = static_cast<int>(strtol(v, &e, 10));
    if (e && *e == 'x') h = static_cast<int>(strtol(e + 1, nullptr, 10));
  }
  if (width) *width = w;
  if (height) *height = h;
}
void CameraParameters::setPreviewFrameRate(int fps) { set(KEY_PREVIEW_FRAME_RATE, fps); }
int CameraParameters::getPreviewFrameRate() const { return getInt(KEY_PREVIEW_FRAME_RATE); }

// ---- Simulated camera service

namespace {

std::mutex g_simLock;
hu::camsim::Config g_config;
hu::camsim::Stats g_stats;
int g_connectAttempts = 0;
std::set<Camera*> g_cameras;

template <class Fn>
void stat(Fn fn) {
  std::lock_guard<std::mutex> l(g_simLock);
  fn(g_stats);
}

}  // namespace

// A delivery in progress (a listener call), linked into its device while it
// runs: a stop, a listener change or a disconnect waits for the ones that
// began before it, except the calling thread's own (it is inside one).
struct Delivery {
  uint64_t epoch;
  pthread_t thread;
  Delivery* next;
};

struct Camera::Device {
  struct Slot {
    ump_handle ump = UMP_INVALID_MEMORY_HANDLE;
    uint32_t phys = 0;
    sp<IMemory> mem;
    bool busy = false;
  };
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  hu::camsim::Config cfg;
  CameraParameters params;
  sp<CameraListener> listener;
  Delivery* deliveries = nullptr;
  uint64_t epoch = 0;      // moves on at each stop, listener change and disconnect
  bool recording = false;
  bool closing = false;    // disconnected: nothing more is delivered or started
  bool freeWhenIdle = false;  // disconnected from a delivery: its last one frees
  bool counted = false;       // counted as connected (connect completed)
  uint64_t run = 0;        // the recording thread's turn; a stop ends it
  std::thread thread;
  std::vector<Slot> slots;
  int slotW = 0, slotH = 0;
  int frameNo = 0;

  ~Device() { freeSlots(); }

  void freeSlots() {
    // The frames' descriptors go first, so a release short of them can open
    // what it needs.
    for (Slot& s : slots) s.mem.clear();
    for (Slot& s : slots)
      if (s.ump != UMP_INVALID_MEMORY_HANDLE) ump_reference_release(s.ump);
    slots.clear();
  }

  // Frames sized for the preview size; called with m held, nothing busy.
  // NO_MEMORY short of memory or descriptors (nothing kept), BAD_VALUE for a
  // size it cannot record.
  status_t allocSlots(int w, int h) {
    freeSlots();
    const uint32_t size = static_cast<uint32_t>(w) * h * 3 / 2;
    pmap_t video{};
    try {
      if (cfg.outsideRegion && pmap_get_info("video", &video) != 0) return BAD_VALUE;
      slots.reserve(static_cast<size_t>(cfg.slots));
      for (int i = 0; i < cfg.slots; i++) {
        // In the list first, so whatever it took goes with a failure.
        slots.emplace_back();
        Slot& s = slots.back();
        if (cfg.outsideRegion) {
          // The upper half of the encoder's region: real memory, but not the
          // camera's.
          s.phys = video.base + video.size / 2 + static_cast<uint32_t>(i) * ((size + 4095) & ~4095u);
        } else {
          s.ump = ump_ref_drv_allocate(size, 0);
          if (s.ump == UMP_INVALID_MEMORY_HANDLE) {
            freeSlots();
            return NO_MEMORY;
          }
          s.phys = static_cast<uint32_t>(ump_phys_addr_get(s.ump));
        }
        sp<MemoryHeapBase> heap = new MemoryHeapBase(16, 0, "camera-frame");
        auto* words = static_cast<uint32_t*>(heap->getBase());
        if (!words) {
          freeSlots();
          return NO_MEMORY;
        }
        words[0] = 0;
        words[1] = static_cast<uint32_t>(i);
        words[2] = s.phys;
        words[3] = size;
        s.mem = new MemoryBase(heap, 0, 16);
      }
    } catch (const std::bad_alloc&) {
      freeSlots();
      return NO_MEMORY;
    }
    slotW = w;
    slotH = h;
    return OK;
  }

  // With m held: returns once the deliveries that began before now have
  // ended, the calling thread's own (a call from the listener) aside. Those
  // that begin meanwhile do not extend the wait.
  void waitDeliveries() {
    const uint64_t mine = ++epoch;
    for (;;) {
      bool older = false;
      for (Delivery* d = deliveries; d != nullptr && !older; d = d->next)
        older = d->epoch < mine && !pthread_equal(d->thread, pthread_self());
      if (!older) return;
      pthread_cond_wait(&cv, &m);
    }
  }

  bool ownDelivery() const {
    for (Delivery* d = deliveries; d != nullptr; d = d->next)
      if (pthread_equal(d->thread, pthread_self())) return true;
    return false;
  }

  // With m held: the recording thread is told to end; the caller joins it,
  // or, called on it (from the listener), lets it end by itself.
  std::thread endRun() {
    run++;
    pthread_cond_broadcast(&cv);
    return std::move(thread);
  }
  static void finishRun(std::thread t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // ends as the listener's call returns
    else
      t.join();
  }

  bool deliver(int64_t tsNs) {
    pthread_mutex_lock(&m);
    if (!recording || !listener || closing) {  // nobody to give the frame to: not recorded
      pthread_mutex_unlock(&m);
      return false;
    }
    Slot* free = nullptr;
    for (Slot& s : slots)
      if (!s.busy) {
        free = &s;
        break;
      }
    if (!free) {
      pthread_mutex_unlock(&m);
      stat([](auto& s) { s.dropped++; });
      return false;
    }
    free->busy = true;
    const int n = frameNo++;
    const int w = slotW, h = slotH;
    const bool semi = cfg.frameFormat == CameraParameters::PIXEL_FORMAT_YUV420SP;
    const uint32_t phys = free->phys;
    sp<IMemory> mem = free->mem;
    sp<CameraListener> l = listener;
    Delivery self{epoch, pthread_self(), deliveries};
    deliveries = &self;
    pthread_mutex_unlock(&m);

    const size_t ys = static_cast<size_t>(w) * h, cs = ys / 4;
    std::vector<uint8_t> pic;
    uint8_t* dst = nullptr;
    try {
      pic.resize(ys + 2 * cs);
      dst = static_cast<uint8_t*>(pmap_phys(phys, static_cast<uint32_t>(w) * h * 3 / 2));
    } catch (const std::bad_alloc&) {
      dst = nullptr;  // short of memory: the frame keeps its last picture
    }
    if (dst) {
      hu::camsim::picture(n, w, h, pic.data());
      memcpy(dst, pic.data(), ys);
      if (semi) {
        for (size_t i = 0; i < cs; i++) {
          dst[ys + 2 * i] = pic[ys + i];
          dst[ys + 2 * i + 1] = pic[ys + cs + i];
        }
      } else {
        memcpy(dst + ys, pic.data() + ys, 2 * cs);
      }
    }
    stat([](auto& s) {
      s.delivered++;
      s.outstanding++;
    });
    if (l) l->postDataTimestamp(tsNs, CAMERA_MSG_VIDEO_FRAME, mem);
    l.clear();
    pthread_mutex_lock(&m);
    for (Delivery** p = &deliveries; *p != nullptr; p = &(*p)->next)
      if (*p == &self) {
        *p = self.next;
        break;
      }
    if (freeWhenIdle && deliveries == nullptr) {
      mem.clear();
      freeSlots();
      freeWhenIdle = false;
    }
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&m);
    return true;
  }

  // The recording thread of turn `mine`; it holds the device, so a
  // disconnect or the camera's end from the listener leaves it whole.
  void runLoop(uint64_t mine) {
    int64_t next = hu_clock_monotonic_ns();
    pthread_mutex_lock(&m);
    while (run == mine && !closing) {
      int rate = params.getPreviewFrameRate();
      if (rate <= 0) rate = 15;
      next += 1000000000LL / rate;
      while (run == mine && !closing && hu_cond_wait_until(&cv, &m, next) == 0) {
      }
      if (run != mine || closing) break;
      pthread_mutex_unlock(&m);
      deliver(hu_clock_monotonic_ns());
      pthread_mutex_lock(&m);
      // A consumer far behind does not make the camera catch up in a burst.
      int64_t now = hu_clock_monotonic_ns();
      if (next < now - 1000000000LL) next = now;
    }
    pthread_mutex_unlock(&m);
  }
};

int32_t Camera::getNumberOfCameras() {
  std::lock_guard<std::mutex> l(g_simLock);
  return g_config.cameras;
}

sp<Camera> Camera::connect(int cameraId, const String16&, int) {
  try {
    hu::camsim::Config cfg;
    status_t status = OK;
    {
      std::lock_guard<std::mutex> l(g_simLock);
      cfg = g_config;
      if (cameraId < 0 || cameraId >= cfg.cameras) return nullptr;
      if (cfg.connectNull) return nullptr;
      if (g_connectAttempts++ < cfg.failConnects) status = NO_INIT;
    }
    sp<Camera> c = new Camera(cameraId, status);
    c->mDevice->cfg = cfg;
    CameraParameters& p = c->mDevice->params;
    p.setPreviewSize(640, 480);
    p.setPreviewFrameRate(15);
    p.set(CameraParameters::KEY_SUPPORTED_PREVIEW_FRAME_RATES, cfg.frameRates.c_str());
    p.set(CameraParameters::KEY_VIDEO_FRAME_FORMAT, cfg.frameFormat.c_str());
    std::lock_guard<std::mutex> l(g_simLock);
    g_cameras.insert(c.get());
    if (status == OK) g_stats.connects++;
    c->mDevice->counted = true;
    return c;
  } catch (const std::bad_alloc&) {
    // Whatever was built went with the exception; no camera counts as connected.
    ALOGE("connect: out of memory");
    return nullptr;
  }
}

Camera::Camera(int id, status_t status) : mId(id), mStatus(status), mDevice(std::make_shared<Device>()) {}

Camera::~Camera() {
  {
    std::lock_guard<std::mutex> l(g_simLock);
    g_cameras.erase(this);
  }
  disconnect();
}

// Refuses what starts from now on, waits for the listener calls in progress
// (not for the caller's own, from the listener), and lets the camera go. Its
// frames go with the last listener call out when one still runs.
void Camera::disconnect() {
  Device* d = mDevice.get();
  pthread_mutex_lock(&d->m);
  const bool had = mStatus == OK && d->counted;
  mStatus = NO_INIT;
  d->closing = true;
  sp<CameraListener> old = std::move(d->listener);
  const bool was = d->recording;
  d->recording = false;
  std::thread t = d->endRun();
  d->waitDeliveries();
  if (d->ownDelivery())
    d->freeWhenIdle = true;
  else
    d->freeSlots();
  pthread_mutex_unlock(&d->m);
  Device::finishRun(std::move(t));
  old.clear();
  if (was) stat([](auto& s) { s.recording = false; });
  if (had) stat([](auto& s) { s.disconnects++; });
}

// Empty short of memory.
String8 Camera::getParameters() const {
  CameraParameters copy;
  pthread_mutex_lock(&mDevice->m);
  try {
    copy = mDevice->params;
  } catch (const std::bad_alloc&) {
    pthread_mutex_unlock(&mDevice->m);
    ALOGE("getParameters: out of memory");
    return String8();
  }
  pthread_mutex_unlock(&mDevice->m);
  try {
    return copy.flatten();
  } catch (const std::bad_alloc&) {
    ALOGE("getParameters: out of memory");
    return String8();
  }
}

status_t Camera::setParameters(const String8& params) {
  if (mStatus != OK) return NO_INIT;
  CameraParameters p;
  try {
    p.unflatten(params);
  } catch (const std::bad_alloc&) {
    ALOGE("setParameters: out of memory");
    return NO_MEMORY;
  }
  int rate = p.getPreviewFrameRate();
  pthread_mutex_lock(&mDevice->m);
  if (mDevice->closing) {
    pthread_mutex_unlock(&mDevice->m);
    return NO_INIT;
  }
  int old = mDevice->params.getPreviewFrameRate();
  mDevice->params = std::move(p);  // nothing to allocate under the lock
  pthread_cond_broadcast(&mDevice->cv);
  pthread_mutex_unlock(&mDevice->m);
  stat([&](auto& s) {
    if (rate != old) s.rateChanges++;
    s.lastRate = rate;
  });
  return OK;
}

void Camera::setListener(const sp<CameraListener>& listener) {
  pthread_mutex_lock(&mDevice->m);
  sp<CameraListener> old = std::move(mDevice->listener);
  if (!mDevice->closing) mDevice->listener = listener;
  mDevice->waitDeliveries();
  pthread_mutex_unlock(&mDevice->m);
}

status_t Camera::startRecording() {
  Device* d = mDevice.get();
  pthread_mutex_lock(&d->m);
  if (d->closing || mStatus != OK) {
    pthread_mutex_unlock(&d->m);
    return NO_INIT;
  }
  if (d->recording) {
    pthread_mutex_unlock(&d->m);
    return OK;
  }
  int w = 0, h = 0;
  d->params.getPreviewSize(&w, &h);
  status_t err = BAD_VALUE;
  if (w > 0 && h > 0 && w <= 4096 && h <= 4096 && !((w | h) & 1)) err = d->allocSlots(w, h);
  if (err == OK && !d->cfg.silent) {
    const uint64_t mine = ++d->run;
    try {
      std::shared_ptr<Device> keep = mDevice;
      d->thread = std::thread([keep, mine] { keep->runLoop(mine); });
    } catch (const std::exception&) {  // no thread (or no memory for one)
      d->freeSlots();
      err = NO_MEMORY;
    }
  }
  if (err != OK) {
    pthread_mutex_unlock(&d->m);
    ALOGE("startRecording: cannot record at %dx%d (%d)", w, h, err);
    return err;
  }
  d->recording = true;
  pthread_mutex_unlock(&d->m);
  stat([](auto& s) { s.recording = true; });
  return OK;
}

// Returns once the recording thread has ended and the listener calls that
// began before it have returned (not the caller's own, from the listener).
void Camera::stopRecording() {
  Device* d = mDevice.get();
  pthread_mutex_lock(&d->m);
  bool was = d->recording;
  d->recording = false;
  std::thread t = d->endRun();
  d->waitDeliveries();
  pthread_mutex_unlock(&d->m);
  Device::finishRun(std::move(t));
  if (was) stat([](auto& s) { s.recording = false; });
}

bool Camera::recordingEnabled() const {
  pthread_mutex_lock(&mDevice->m);
  bool r = mDevice->recording;
  pthread_mutex_unlock(&mDevice->m);
  return r;
}

void Camera::releaseRecordingFrame(const sp<IMemory>& mem) {
  bool found = false;
  pthread_mutex_lock(&mDevice->m);
  for (auto& s : mDevice->slots)
    if (s.mem.get() == mem.get() && s.busy) {
      s.busy = false;
      found = true;
      break;
    }
  pthread_mutex_unlock(&mDevice->m);
  if (found)
    stat([](auto& s) {
      s.released++;
      s.outstanding--;
    });
}

void Camera::stopPreview() {}

}  // namespace android

namespace hu::camsim {

void configure(const Config& config) {
  std::lock_guard<std::mutex> l(android::g_simLock);
  android::g_config = config;
  android::g_connectAttempts = 0;
}

Config config() {
  std::lock_guard<std::mutex> l(android::g_simLock);
  return android::g_config;
}

Stats stats() {
  std::lock_guard<std::mutex> l(android::g_simLock);
  return android::g_stats;
}

void resetStats() {
  std::lock_guard<std::mutex> l(android::g_simLock);
  android::g_stats = Stats{};
}

void picture(int n, int width, int height, uint8_t* i420) {
  const int bx = (n * 8) % (width > 64 ? width - 64 : 1), by = height / 3;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      int v = 40 + (((x + y) / 2 + n * 3) % 160);
      if (x >= bx && x < bx + 64 && y >= by && y < by + 64) v = 230;
      i420[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
    }
  uint8_t* u = i420 + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int y = 0; y < height / 2; y++)
    for (int x = 0; x < width / 2; x++) {
      u[static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(96 + (x * 64) / (width / 2));
      v[static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(160 - (y * 64) / (height / 2));
    }
}

bool inject(int64_t timestampNs) {
  std::shared_ptr<android::Camera::Device> d;
  {
    std::lock_guard<std::mutex> l(android::g_simLock);
    for (android::Camera* c : android::g_cameras) {
      if (c->recordingEnabled()) {
        d = c->keepDevice();
        break;
      }
    }
  }
  return d && d->deliver(timestampNs);
}

}  // namespace hu::camsim
