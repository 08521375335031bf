// Recorder stand-in: every recorder makes a sawtooth whose value is its
// running sample counter, so a lost or repeated buffer shows in the data.
// Reads are paced on the clock seam as a real capture would be.
#include <aap/aap_plat_arecorder.h>
#include <android/log.h>
#include <errno.h>
#include <hu/callgate.h>
#include <hu/clock.h>
#include <hu/projmichooks.h>
#include <pthread.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Serves a C recording interface from a process-wide table of simulated recorders. Init checks the
// record and enters a recorder under a new handle; a read looks it up, fills the buffer at once
// from the stream position, then sleeps until a real capture would have reached that point; uninit
// removes the entry and closes the gate. gLock guards the table, counters and failure hooks, each
// recorder's own lock its stream position, and the two are not held together. Shared ownership
// keeps a removed recorder alive while a read still uses it.
constexpr const char* kTag = "projmic";

// Uninit closes the recorder's gate: a read waiting for its data, or for
// another read, wakes and answers -1, and uninit returns once it has left.
struct Recorder {
  Recorder() {
    pthread_mutex_init(&lock, nullptr);
    pthread_cond_init(&cond, nullptr);
  }
  ~Recorder() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&lock);
  }
  // These four are written before init puts the recorder in the table and do not change
  // afterwards.
  uint32_t format = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  int64_t startNs = 0;
  hu::CallGate gate;
  pthread_mutex_t lock;  // guards what follows; the reads' waits use it
  pthread_cond_t cond;   // a read ended, or the recorder closes
  uint64_t byteCount = 0;  // bytes delivered so far
  bool reading = false;    // one read at a time per recorder
};

std::mutex gLock;
std::map<uint32_t, std::shared_ptr<Recorder>> gRecorders;
uint32_t gNextHandle = 0x4D00;
int32_t gInitFailure = 0;
int gReadFailAt = 0;  // counts down; the read that makes it 0 fails
uint64_t gInits = 0, gReads = 0;
AAPRecorderConfig gLast{};

uint32_t bytesPerSample(uint32_t format) { return format == 4 ? 1 : 2; }

}  // namespace

namespace hu::projmic {

int16_t sample16(uint64_t index, uint32_t channel) {
  // The sum is cut to 16 bits, so the wave repeats every 65536 frames: on channel 1, index 0 gives
  // 0x4000 and index 0xC000 wraps to 0.
  return static_cast<int16_t>(static_cast<uint16_t>(index + (channel ? 0x4000u : 0u)));
}
uint8_t sample8(uint64_t index, uint32_t channel) {
  // 256 consecutive frames share a value: indexes 0x1200 to 0x12FF on channel 0 all give 0x12.
  return static_cast<uint8_t>(static_cast<uint16_t>(sample16(index, channel)) >> 8);
}
void fail_next_init(int32_t result) {
  std::lock_guard<std::mutex> l(gLock);
  gInitFailure = result;
}
void fail_read(int nth) {
  std::lock_guard<std::mutex> l(gLock);
  // Zero or a negative number disarms the hook, since the read counts down only from above 0.
  gReadFailAt = nth;
}
int open_recorders() {
  std::lock_guard<std::mutex> l(gLock);
  return static_cast<int>(gRecorders.size());
}
uint64_t inits() {
  std::lock_guard<std::mutex> l(gLock);
  return gInits;
}
uint64_t reads() {
  std::lock_guard<std::mutex> l(gLock);
  return gReads;
}
AAPRecorderConfig last_config() {
  std::lock_guard<std::mutex> l(gLock);
  return gLast;
}
// gNextHandle keeps its value, so handles go on rising across resets.
void reset() {
  std::lock_guard<std::mutex> l(gLock);
  gInitFailure = 0;
  gReadFailAt = 0;
  gInits = gReads = 0;
  gLast = AAPRecorderConfig{};
}

}  // namespace hu::projmic

extern "C" int32_t aap_plat_arecorder_init(AAPRecorderConfig* psConfig, uint32_t* puiHandle) {
  if (!psConfig || !puiHandle) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "init: null record or handle");
    return -1;
  }
  const AAPRecorderConfig c = *psConfig;
  // These ranges also keep the divisors of the read, bytes per frame and per second, above zero.
  if (c.format < 1 || c.format > 4 || c.channels < 1 || c.channels > 2 || c.sample_rate < 8000 ||
      c.sample_rate > 192000) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "init: unsupported format %u, %u channels, %u Hz",
                        c.format, c.channels, c.sample_rate);
    return -1;
  }
  auto r = std::make_shared<Recorder>();
  r->format = c.format;
  r->channels = c.channels;
  r->rate = c.sample_rate;
  r->startNs = hu_clock_monotonic_ns();
  std::lock_guard<std::mutex> l(gLock);
  // Checked after the record's validation, so a refused record does not use up the armed failure.
  if (gInitFailure != 0) {
    const int32_t result = gInitFailure;
    gInitFailure = 0;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "init: failing as asked (%d)", result);
    return result;
  }
  uint32_t handle;
  // Skips 0 and handles still open when the counter wraps; the first handle is 0x4D01.
  do {
    handle = ++gNextHandle;
  } while (handle == 0 || gRecorders.count(handle));
  gRecorders[handle] = r;
  gLast = c;
  gLast.name[sizeof(gLast.name) - 1] = '\0';
  gInits++;
  *puiHandle = handle;
  __android_log_print(ANDROID_LOG_INFO, kTag, "recorder %#x: format %u, %u channels, %u Hz", handle,
                      c.format, c.channels, c.sample_rate);
  return 0;
}

extern "C" int32_t aap_plat_arecorder_read_data(uint32_t uiHandle, uint8_t* pucBuffer,
                                                uint32_t uiLength) {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard<std::mutex> l(gLock);
    auto it = gRecorders.find(uiHandle);
    if (it != gRecorders.end()) r = it->second;
    // The order of the tests matters: a read with an unknown handle or null buffer is not counted.
    // The failing read leaves before the position moves, so the next one continues the samples
    // without a gap.
    if (r && pucBuffer && gReadFailAt > 0 && --gReadFailAt == 0) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "read: failing as asked");
      return -1;
    }
  }
  if (!r || !pucBuffer) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "read: unknown recorder %#x or null buffer",
                        uiHandle);
    return -1;
  }
  // Declared after r, so it leaves the gate before r's reference goes and the gate still exists
  // then.
  hu::GateCall call(r->gate.get());
  // Uninit can close the gate between the lookup above and this point.
  if (!call) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "read: recorder %#x closed", uiHandle);
    return -1;
  }
  pthread_mutex_lock(&r->lock);
  while (r->reading && !r->gate.closing()) pthread_cond_wait(&r->cond, &r->lock);
  if (r->gate.closing()) {
    pthread_mutex_unlock(&r->lock);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "read: recorder %#x closed", uiHandle);
    return -1;
  }
  // The wait below releases the lock, so this flag, not the mutex, keeps a second read out.
  r->reading = true;
  const uint32_t bps = bytesPerSample(r->format);
  const uint64_t frameBytes = static_cast<uint64_t>(bps) * r->channels;
  for (uint32_t i = 0; i < uiLength; i++) {
    // Counting from the stream's start lets a read begin inside a sample. For 16-bit stereo,
    // position 7 is frame 1, channel 1, high byte: 0x40 of 0x4001.
    const uint64_t pos = r->byteCount + i;
    const uint64_t frame = pos / frameBytes;
    const uint32_t channel = static_cast<uint32_t>((pos % frameBytes) / bps);
    if (bps == 1) {
      pucBuffer[i] = hu::projmic::sample8(frame, channel);
    } else {
      const uint16_t v = static_cast<uint16_t>(hu::projmic::sample16(frame, channel));
      pucBuffer[i] = (pos % 2 == 0) ? static_cast<uint8_t>(v) : static_cast<uint8_t>(v >> 8);
    }
  }
  // Advanced before the wait, so the due time is that of this read's last byte.
  r->byteCount += uiLength;
  // The data is there once the capture has reached it.
  const uint64_t bytesPerSecond = frameBytes * r->rate;
  // Measured from init, not from the previous read, so delays do not add up. Whole seconds and
  // remainder are scaled apart because byteCount times 10^9 would overflow 64 bits in a long
  // recording. At 32000 bytes per second, 2048 bytes give 0 s plus 64000000 ns.
  const int64_t due =
      r->startNs + static_cast<int64_t>(r->byteCount / bytesPerSecond * 1000000000ull +
                                        r->byteCount % bytesPerSecond * 1000000000ull /
                                            bytesPerSecond);
  // Any wake-up other than the timeout goes round again; only closing or the due time ends the
  // wait.
  while (!r->gate.closing() && hu_cond_wait_until(&r->cond, &r->lock, due) != ETIMEDOUT) {
  }
  // Sampled under the lock: a close that coincides with the due time still makes the read answer
  // -1, though the buffer is filled.
  const bool closed = r->gate.closing();
  r->reading = false;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->lock);
  if (closed) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "read: recorder %#x closed during the read",
                        uiHandle);
    return -1;
  }
  std::lock_guard<std::mutex> l(gLock);
  gReads++;
  return 0;
}

extern "C" int32_t aap_plat_arecorder_uninit(uint32_t uiHandle) {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard<std::mutex> l(gLock);
    auto it = gRecorders.find(uiHandle);
    if (it != gRecorders.end()) {
      r = it->second;
      // Removed before the gate closes, so new reads find nothing and of two concurrent uninits
      // only one gets the recorder.
      gRecorders.erase(it);
    }
  }
  if (!r) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "uninit: unknown recorder %#x", uiHandle);
    return -1;
  }
  // Reads in progress wake and answer -1; the recorder is closed once they left.
  r->gate.close([&] {
    // Without the lock the broadcast could fall between a read's closing() test and its wait, and
    // be lost.
    pthread_mutex_lock(&r->lock);
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
  });
  __android_log_print(ANDROID_LOG_INFO, kTag, "recorder %#x closed", uiHandle);
  return 0;
}
