// Looper, messages and buffers of the media stand-in.
#include <android/log.h>
#include <media/stagefright/foundation/ABuffer.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace android {

namespace {
constexpr const char* kTag = "MediaStandIn";
}

// ---------------------------------------------------------------- AMessage

void AMessage::clear() {
  std::lock_guard<std::mutex> l(mLock);
  mItems.clear();
}

void AMessage::setInt32(const char* name, int32_t value) {
  std::lock_guard<std::mutex> l(mLock);
  // A name holds a single value: setting it again replaces the old one, even one of another type.
  mItems[name] = value;
}

void AMessage::setInt64(const char* name, int64_t value) {
  std::lock_guard<std::mutex> l(mLock);
  mItems[name] = value;
}

void AMessage::setString(const char* name, const char* s, ssize_t len) {
  std::lock_guard<std::mutex> l(mLock);
  // A negative len means s ends at its NUL, with null taken as empty text; otherwise exactly len
  // bytes are copied, so the text may contain NULs.
  mItems[name] = len < 0 ? std::string(s ? s : "") : std::string(s, (size_t)len);
}

bool AMessage::findInt32(const char* name, int32_t* value) const {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mItems.find(name);
  // The stored type must match exactly: a value set with setInt64 is not found here, however
  // small. On a miss *value is left untouched.
  if (it == mItems.end() || !std::holds_alternative<int32_t>(it->second)) return false;
  *value = std::get<int32_t>(it->second);
  return true;
}

bool AMessage::findInt64(const char* name, int64_t* value) const {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mItems.find(name);
  if (it == mItems.end() || !std::holds_alternative<int64_t>(it->second)) return false;
  *value = std::get<int64_t>(it->second);
  return true;
}

bool AMessage::findString(const char* name, AString* value) const {
  std::lock_guard<std::mutex> l(mLock);
  auto it = mItems.find(name);
  if (it == mItems.end() || !std::holds_alternative<std::string>(it->second)) return false;
  *value = AString(std::get<std::string>(it->second));
  return true;
}

bool AMessage::contains(const char* name) const {
  std::lock_guard<std::mutex> l(mLock);
  return mItems.count(name) != 0;
}

AString AMessage::debugString(int32_t indent) const {
  std::lock_guard<std::mutex> l(mLock);
  // The indent goes before the items and the closing brace but not the first line, which continues
  // whatever the caller has already printed.
  std::string pad((size_t)(indent > 0 ? indent : 0), ' ');
  char what[16];
  snprintf(what, sizeof what, "%08x", mWhat);
  std::string out = "AMessage(what = 0x" + std::string(what) + ") = {\n";
  for (const auto& [k, v] : mItems) {
    out += pad + "  ";
    if (std::holds_alternative<int32_t>(v)) {
      out += "int32_t " + k + " = " + std::to_string(std::get<int32_t>(v));
    } else if (std::holds_alternative<int64_t>(v)) {
      out += "int64_t " + k + " = " + std::to_string(std::get<int64_t>(v));
    } else {
      out += "string " + k + " = \"" + std::get<std::string>(v) + "\"";
    }
    out += "\n";
  }
  out += pad + "}";
  return AString(std::move(out));
}

// ----------------------------------------------------------------- ABuffer

ABuffer::ABuffer(size_t capacity)
    : mData(static_cast<uint8_t*>(calloc(capacity ? capacity : 1, 1))), mCapacity(capacity) {}

ABuffer::~ABuffer() { free(mData); }

bool ABuffer::setRange(size_t offset, size_t size) {
  // Subtracting from the capacity cannot wrap, while offset + size could. With capacity 100,
  // offset 60 and size 50 fail because only 40 bytes remain; offset 100 with size 0 passes. A
  // refused range leaves the old one in place.
  if (offset > mCapacity || size > mCapacity - offset) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "setRange(%zu, %zu) outside capacity %zu",
                        offset, size, mCapacity);
    return false;
  }
  mOffset = offset;
  mSize = size;
  return true;
}

// ----------------------------------------------------------------- ALooper

ALooper::~ALooper() { stop(); }

void ALooper::setName(const char* name) {
  std::lock_guard<std::mutex> l(mLock);
  mName = name ? name : "";
}

status_t ALooper::start() {
  std::lock_guard<std::mutex> l(mLock);
  // A set mLoop means running. It is assigned only once the thread exists, so a failed start can
  // be tried again.
  if (mLoop) return INVALID_OPERATION;
  try {
    auto lp = std::make_shared<Loop>();
    // The thread gets its own reference to the Loop and none to the ALooper, so it can finish its
    // work even after the looper is gone.
    mThread = std::thread(&ALooper::loop, lp);
    mLoop = std::move(lp);
  } catch (const std::system_error& e) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "looper '%s' not started: %s", mName.c_str(), e.what());
    // Turns a positive error code into a negative status, for example 11 into -11.
    return e.code().value() > 0 ? -e.code().value() : UNKNOWN_ERROR;
  } catch (const std::bad_alloc&) {
    return NO_MEMORY;
  }
  // Linux thread names hold 15 characters plus the NUL; a longer one would be refused as a whole.
  // A name set after the start does not reach the running thread.
  std::string n = mName.substr(0, 15);
  pthread_setname_np(mThread.native_handle(), n.c_str());
  return OK;
}

status_t ALooper::stop() {
  std::shared_ptr<Loop> lp;
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (!mLoop) return INVALID_OPERATION;
    // Taking loop and thread out under the lock lets just one of several concurrent stops join;
    // the others get INVALID_OPERATION. A later start builds a fresh Loop.
    lp = std::move(mLoop);
    t = std::move(mThread);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(lp->lock);
    lp->stopping = true;
    dropped.swap(lp->queue);
  }
  lp->cond.notify_all();
  // Stopped from its own work (last reference dropped there): it ends by itself.
  if (t.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Its reference to the Loop keeps the queue and lock alive until
    // it sees stopping.
    t.detach();
  } else {
    t.join();
  }
  return OK;  // dropped work, and what it holds, goes outside every lock
}

status_t ALooper::post(std::function<void()> fn) {
  std::shared_ptr<Loop> lp;
  {
    std::lock_guard<std::mutex> l(mLock);
    lp = mLoop;
  }
  if (!lp) return INVALID_OPERATION;
  {
    std::lock_guard<std::mutex> l(lp->lock);
    // A stop may have come in since mLoop was copied; without this second check the work would
    // land in a queue that nobody empties.
    if (lp->stopping) return INVALID_OPERATION;
    lp->queue.push_back(std::move(fn));
  }
  lp->cond.notify_one();
  return OK;
}

void ALooper::loop(std::shared_ptr<Loop> lp) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(lp->lock);
      lp->cond.wait(l, [&] { return lp->stopping || !lp->queue.empty(); });
      // Tested before the queue, so no further work begins after a stop, though an item already
      // running is finished.
      if (lp->stopping) return;
      fn = std::move(lp->queue.front());
      lp->queue.pop_front();
    }
    // Runs with no lock held, so the work itself may post to this looper or stop it.
    fn();
    fn = nullptr;  // what the work held is released before the next wait
  }
}

}  // namespace android
