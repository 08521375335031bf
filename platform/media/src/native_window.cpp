// Native windows: a table of ids and what each window was shown.
#include <android/native_window.h>
#include <hu/clock.h>

#include <atomic>
#include <map>

namespace android {

namespace {
// Keeps native windows in a table under numeric ids and records what is drawn on them instead of
// showing it. A codec or other caller passes packed planar 4:2:0 pictures to render, which stores
// a summary with checksum and mean values, keeps the latest bytes, wakes waiters and calls the
// listener. g_tableLock guards the table and the next id, and each window has its own lock for its
// pictures. A Java surface carries its window's id in an int field, and the JNI functions turn
// that into a counted pointer.
std::mutex g_tableLock;
// The map is never deleted, so it still exists while static objects are destroyed at exit. Callers
// hold g_tableLock.
std::map<uint32_t, sp<ANativeWindow>>& table() {
  static auto* t = new std::map<uint32_t, sp<ANativeWindow>>();
  return *t;
}
uint32_t g_nextId = 0x100;

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    // The product wraps modulo 2 to the 32nd, which the hash relies on.
    h *= 16777619u;
  }
  return h;
}

uint8_t mean(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += p[i];
  // Adding half of n rounds to nearest: bytes 1 and 2 give (3 + 1) / 2 = 2.
  return static_cast<uint8_t>((sum + n / 2) / n);
}
}  // namespace

uint32_t hu_window_create(const char* name) {
  std::lock_guard<std::mutex> l(g_tableLock);
  uint32_t id;
  // Id 0 stands for no window, and after the counter wraps an id may still be in use, so both are
  // skipped.
  do {
    id = g_nextId++;
  } while (id == 0 || table().count(id) != 0);
  table()[id] = sp<ANativeWindow>(new ANativeWindow(id, name));
  return id;
}

sp<ANativeWindow> hu_window_lookup(uint32_t id) {
  std::lock_guard<std::mutex> l(g_tableLock);
  auto it = table().find(id);
  return it == table().end() ? sp<ANativeWindow>() : it->second;
}

bool hu_window_destroy(uint32_t id) {
  // Declared before the lock guard and so destroyed after it: if this was the last reference, the
  // window dies with the table unlocked.
  sp<ANativeWindow> gone;
  std::lock_guard<std::mutex> l(g_tableLock);
  auto it = table().find(id);
  if (it == table().end()) return false;
  gone = it->second;
  table().erase(it);
  return true;
}

// Expects packed planes, Y then U then V, with chroma sizes rounded up. The hashing and averaging
// run before the lock is taken, so readers are not held up by them.
void ANativeWindow::render(const uint8_t* i420, int32_t width, int32_t height, int64_t ptsUs) {
  const size_t luma = (size_t)width * (size_t)height;
  const size_t chroma = (size_t)((width + 1) / 2) * (size_t)((height + 1) / 2);
  const size_t total = luma + 2 * chroma;
  RenderedPicture pic;
  pic.width = width;
  pic.height = height;
  pic.checksum = fnv1a(i420, total);
  pic.meanY = mean(i420, luma);
  pic.meanU = mean(i420 + luma, chroma);
  pic.meanV = mean(i420 + luma + chroma, chroma);
  pic.ptsUs = ptsUs;
  pic.renderedNs = hu_clock_monotonic_ns();
  std::function<void(const RenderedPicture&)> listener;
  {
    std::lock_guard<std::mutex> l(mLock);
    // Numbers start at 1 and go on counting after old entries leave the bounded history.
    pic.sequence = ++mCount;
    mHistory.push_back(pic);
    if (mHistory.size() > kHistory) mHistory.pop_front();
    mLast.assign(i420, i420 + total);
    mLastInfo = pic;
    listener = mListener;
  }
  mCond.notify_all();
  // Called on a copy and outside the lock, so the listener may use this window or replace itself.
  // A render already past the copy still calls the old one.
  if (listener) listener(pic);
}

uint64_t ANativeWindow::pictureCount() const {
  std::lock_guard<std::mutex> l(mLock);
  return mCount;
}

std::vector<RenderedPicture> ANativeWindow::pictures() const {
  std::lock_guard<std::mutex> l(mLock);
  return {mHistory.begin(), mHistory.end()};
}

bool ANativeWindow::lastPicture(RenderedPicture* info, std::vector<uint8_t>* i420) const {
  std::lock_guard<std::mutex> l(mLock);
  // Before the first picture the outputs are left untouched.
  if (mCount == 0) return false;
  if (info) *info = mLastInfo;
  if (i420) *i420 = mLast;
  return true;
}

bool ANativeWindow::waitForPictures(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> l(mLock);
  // Fixed once, so early wakes do not lengthen the wait.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)timeoutMs * 1000000;
  while (mCount < n) {
    // A picture that arrives just as the time runs out still counts.
    if (hu_cond_wait_until(mCond.native_handle(), mLock.native_handle(), deadline) != 0 &&
        mCount < n)
      return false;
  }
  return true;
}

void ANativeWindow::setListener(std::function<void(const RenderedPicture&)> listener) {
  std::lock_guard<std::mutex> l(mLock);
  mListener = std::move(listener);
}

}  // namespace android

// ---- windows of Java surfaces

#include <android/native_window_jni.h>

extern "C" android::ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface) {
  if (env == nullptr || surface == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(surface);
  if (cls == nullptr) return nullptr;
  jfieldID fid = env->GetFieldID(cls, "mNativeObject", "I");
  env->DeleteLocalRef(cls);
  if (fid == nullptr) {
    // A failed GetFieldID leaves a Java exception pending; it is cleared so that the caller just
    // gets null.
    env->ExceptionClear();
    return nullptr;
  }
  uint32_t id = static_cast<uint32_t>(env->GetIntField(surface, fid));
  // The first call for a surface creates its window and stores the id; later calls find the same
  // window through it.
  if (id == 0) {
    id = android::hu_window_create("surface");
    env->SetIntField(surface, fid, static_cast<jint>(id));
  }
  android::sp<android::ANativeWindow> w = android::hu_window_lookup(id);
  if (w == nullptr) return nullptr;
  // The local reference ends on return, so the caller gets one of its own and has to give it back
  // through ANativeWindow_release.
  w->incStrong(reinterpret_cast<const void*>(&ANativeWindow_fromSurface));
  return w.get();
}

extern "C" void ANativeWindow_release(android::ANativeWindow* window) {
  if (window != nullptr) window->decStrong(reinterpret_cast<const void*>(&ANativeWindow_fromSurface));
}
