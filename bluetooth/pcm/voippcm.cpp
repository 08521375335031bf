// libvoippcm: the VoIP PCM device on card 0, device 0.
#define LOG_TAG "VoipHardwareStub"
#include <fcntl.h>
#include <hu/callgate.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <media/AudioSystem.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "VoipHardwareInterface.h"

namespace android {

namespace {

// Opens and closes of every device of the process.
std::mutex VoipDeviceLock;
// Number of objects in this process whose open counted them in. The clock is raised when it goes
// from 0 to 1 and released when it returns to 0, so it is changed only with VoipDeviceLock held.
int VoipOpenCount = 0;
// Set by any device, from any thread.
std::atomic<float> VoipVolume{0.0f};

constexpr unsigned long kClockRaise = 107;
constexpr unsigned long kClockRelease = 106;

// Opens the clock device for just one request. A failed open is logged and dropped, as audio can
// run without the clock change.
void clockRequest(unsigned long req) {
  const int fd = hu_dev_open("/dev/clockctrl", O_WRONLY);
  if (fd < 0) {
    ALOGE("clockctrl open error!! %d\n", fd);
    return;
  }
  hu_dev_ioctl(fd, req, (void*)1);
  hu_dev_close(fd);
}

void VoipClockctrlMax() { clockRequest(kClockRaise); }
void VoipClockctrlSet(bool on) {
  if (on)
    VoipClockctrlMax();
  else
    clockRequest(kClockRelease);
}

}  // namespace

// One PCM stream, playback or capture, behind a call gate. Locks are taken in the order
// mCloseLock, VoipDeviceLock, mLock, mStopLock; a transfer holds mLock for its whole length. That
// is why close first stops the stream under mStopLock alone: waiting for mLock at that point would
// mean waiting for the very transfer it has to end.
class VoipHardwareStub : public VoipHardwareInterface {
 public:
  static VoipHardwareInterface* create(int mode) { return new VoipHardwareStub((unsigned)mode); }
  ~VoipHardwareStub() override {
    if (mPcm) close();
  }

  int open(int bufferFrames, int latency, int periodUs) override;
  int close() override;
  int start() override;
  int write(const void* data, unsigned bytes) override;
  int read(const void* data, unsigned bytes) override;
  // Stop and pause both close the device completely. A later start finds no stream and opens a new
  // one.
  int stop() override { return close(); }
  int flush() override {
    hu::GateCall call(mGate.get());
    return call ? 0 : -1;
  }
  int pause() override { return close(); }
  int setSampleRate(int rate) override {
    hu::GateCall call(mGate.get());
    if (!call) return -1;
    // Takes effect at the next open, which works out the period from it and hands mConfig to
    // pcm_open; a stream already running keeps its rate.
    mConfig.rate = (unsigned)rate;
    return 0;
  }
  int setChannelCount(int count) override {
    hu::GateCall call(mGate.get());
    if (!call) return -1;
    // Only selects the conversion in read and write. The device itself stays at the two channels
    // set in the constructor.
    mChannels = count;
    return 0;
  }
  int setFrameSize(int size) override {
    hu::GateCall call(mGate.get());
    if (!call) return -1;
    mFrameSize = size;
    return 0;
  }
  int setRoute(int) override {
    hu::GateCall call(mGate.get());
    return call ? 0 : -1;
  }
  int getDelay(long*) override {
    hu::GateCall call(mGate.get());
    return call ? 0 : -1;
  }
  int setMute(bool mute) override {
    hu::GateCall call(mGate.get());
    if (!call) return -1;
    ALOGI("setMute(%d)", mute ? 1 : 0);
    return 0;
  }
  int setVolume(float volume) override {
    hu::GateCall call(mGate.get());
    if (!call) return -1;
    ALOGI("setVolume(%f)", (double)volume);
    VoipVolume.store(volume);
    return 0;
  }

  static void pcm_stereo_to_mono(void* from, void* to, int bytes);
  static void pcm_mono_to_stereo(void* from, void* to, int bytes);

 private:
  explicit VoipHardwareStub(unsigned mode) : mMode(mode) {
    // Rate, channels, format and start threshold stay as set here until a setter changes them,
    // while openLocked replaces the period size, period count, stop threshold and avail_min on
    // each open.
    memset(&mConfig, 0, sizeof mConfig);
    mConfig.channels = 2;
    mConfig.rate = 44100;
    mConfig.period_size = 512;
    mConfig.period_count = 4;
    mConfig.format = PCM_FORMAT_S16_LE;
    mConfig.start_threshold = 1;
    mConfig.stop_threshold = 2048;
    mConfig.silence_threshold = 0;
    mConfig.avail_min = 512;
  }
  // tinyalsa's pcm_open can hand back a handle that is not ready, so a non-null pointer alone does
  // not mean the stream works.
  bool usable() const { return mPcm && pcm_is_ready(mPcm); }
  // Lowers the process count for a device this object counted in.
  void countOut();
  int openLocked(int bufferFrames, int latency, int periodUs);
  int closeLocked();
  void setPcm(pcm* p);

  // A close from another thread than a read or write in progress: close
  // marks the gate (calls that start then answer -1), stops the stream so a
  // transfer waiting for frames ends, and waits for the calls to leave
  // before the stream is closed. Closes run one at a time.
  hu::CallGate mGate;
  std::mutex mCloseLock;
  // Held while mPcm changes and while a close stops it; never across a
  // transfer (mLock is).
  std::mutex mStopLock;
  pcm* mPcm = nullptr;
  pcm_config mConfig;
  std::mutex mLock;
  unsigned mMode;
  int mFrameSize = 4;
  int mChannels = 2;
  char mWriteBuf[4096];
  char mReadBuf[4096];
  // Tells whether this object is part of VoipOpenCount, so that a repeated close, or a close after
  // a failed open, cannot lower the count twice.
  bool mCounted = false;
};

// Keeps the left sample of each pair and drops the right one. For both converters bytes is the
// size of the mono side: 2048 here means 1024 samples written and 4096 bytes read.
void VoipHardwareStub::pcm_stereo_to_mono(void* from, void* to, int bytes) {
  const int16_t* s = static_cast<const int16_t*>(from);
  int16_t* m = static_cast<int16_t*>(to);
  for (int i = 0; i < bytes / 2; i++) m[i] = s[2 * i];
}

void VoipHardwareStub::pcm_mono_to_stereo(void* from, void* to, int bytes) {
  const int16_t* m = static_cast<const int16_t*>(from);
  int16_t* s = static_cast<int16_t*>(to);
  for (int i = 0; i < bytes / 2; i++) s[2 * i] = s[2 * i + 1] = m[i];
}

// Needs VoipDeviceLock. The last counted object to leave releases the clock and turns the VoIP
// mode off; with two objects open, the first close changes only the count.
void VoipHardwareStub::countOut() {
  if (!mCounted) return;
  mCounted = false;
  if (VoipOpenCount > 0 && --VoipOpenCount == 0) {
    VoipClockctrlSet(false);
    AudioSystem::setVoipMode(0);
  }
}

void VoipHardwareStub::setPcm(pcm* p) {
  std::lock_guard<std::mutex> sl(mStopLock);
  mPcm = p;
}

int VoipHardwareStub::open(int bufferFrames, int latency, int periodUs) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  return openLocked(bufferFrames, latency, periodUs);
}

// Takes VoipDeviceLock and mLock itself, so the caller must hold neither, and must already have
// entered the gate. latency is only logged.
int VoipHardwareStub::openLocked(int bufferFrames, int latency, int periodUs) {
  std::lock_guard<std::mutex> dl(VoipDeviceLock);
  std::lock_guard<std::mutex> ol(mLock);
  ALOGI("mode(%d): b(%d), l(%d), p(%d)", (int)mMode, bufferFrames, latency, periodUs);
  if (mPcm) {
    ALOGE("Error: Already opened");
    return -1;
  }
  if (periodUs < 10000) {
    ALOGE("Error: period %d us is below 10000", periodUs);
    return -1;
  }
  // Frames in one period, with periodUs cut to whole milliseconds: 44100 Hz and 10000 us give
  // 44100 * 10 / 1000 = 441. Rates below 100 Hz give 0 at 10 ms, and the check below must catch
  // that because neither __builtin_clz nor the division by size can take 0.
  unsigned size = mConfig.rate * (unsigned)(periodUs / 1000) / 1000;
  if (size == 0) {
    ALOGE("mConfig.period_size %d", (int)size);
    return -1;
  }
  // p is the highest power of two not above size, and the next line rounds to the nearer power,
  // upwards on a tie. 441 has p = 256 and a rest of 185, at least 128, so it becomes 512; 80 has p
  // = 64 and a rest of 16, below 32, so it becomes 64.
  unsigned p = 1u << (31 - __builtin_clz(size));
  if (size != p) size = (size - p >= p / 2) ? 2 * p : p;
  mConfig.period_size = size;
  // Whole periods that fit the buffer: 4096 frames with a period of 512 give 8, and a stop
  // threshold of 4096. A negative bufferFrames counts as 0.
  mConfig.period_count = (unsigned)(bufferFrames > 0 ? bufferFrames : 0) / size;
  if (mConfig.period_count < 2) ALOGE("Error: too small mConfig.period_count, it must be over 2");
  mConfig.avail_min = size;
  mConfig.stop_threshold = mConfig.period_count * size;
  ALOGI("mConfig.period_size %d", (int)mConfig.period_size);
  ALOGI("mConfig.period_count %d", (int)mConfig.period_count);

  if (AudioSystem::setVoipPid(1, getpid()) < 0) ALOGE("fail to register pid to audioflinger");
  const status_t mode = AudioSystem::setVoipMode(1);
  ALOGI("AudioSystem::setVoipMode(1), reuslt(%d)", (int)mode);

  // Counted before pcm_open so the clock is already raised when the device opens; the failure path
  // below undoes it through countOut.
  if (VoipOpenCount++ == 0) VoipClockctrlMax();
  mCounted = true;

  setPcm(pcm_open(0, 0, mMode ? PCM_IN : PCM_OUT, &mConfig));
  if (!usable()) {
    AudioSystem::setVoipPid(0, getpid());
    countOut();
    ALOGE("pcm not open!!!!!! : %s", mPcm ? pcm_get_error(mPcm) : "no pcm");
    // The error text above is read from the handle, so it is closed only after that. mPcm is
    // cleared before pcm_close so that a concurrent close cannot call pcm_stop on a freed handle.
    pcm* p = mPcm;
    setPcm(nullptr);
    if (p) pcm_close(p);
    return -1;
  }
  return mode;
}

int VoipHardwareStub::close() {
  std::lock_guard<std::mutex> cl(mCloseLock);
  mGate.close([this] {
    std::lock_guard<std::mutex> sl(mStopLock);
    if (mPcm) pcm_stop(mPcm);
  });
  // By now the gate has turned new calls away and the running ones have left, so the handle can be
  // freed. The gate is reopened afterwards so that the object can be opened again.
  const int r = closeLocked();
  mGate.reopen();
  return r;
}

int VoipHardwareStub::closeLocked() {
  std::lock_guard<std::mutex> dl(VoipDeviceLock);
  std::lock_guard<std::mutex> ol(mLock);
  if (mPcm && pcm_is_ready(mPcm)) {
    pcm* p = mPcm;
    setPcm(nullptr);
    pcm_close(p);
  }
  countOut();
  if (AudioSystem::setVoipPid(0, getpid()) < 0) ALOGE("fail to unregister pid at audioflinger");
  ALOGI("mode(%d): close", (int)mMode);
  return 0;
}

int VoipHardwareStub::start() {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  ALOGI("mMode(%d), Voip device start in", (int)mMode);
  {
    // The lock ends with this block because openLocked takes mLock again, and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> ol(mLock);
    if (usable()) return 0;
  }
  return openLocked(4096, 80000, 10000);
}

int VoipHardwareStub::write(const void* data, unsigned bytes) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  std::lock_guard<std::mutex> ol(mLock);
  if (!usable()) {
    ALOGE("Voip handler write is NULL");
    return -1;
  }
  auto one = [&](const void* buf, unsigned n) {
    const int r = pcm_write(mPcm, buf, n);
    if (const int u = pcm_check_underrun(mPcm)) ALOGE("VoipHardwareStub::write pipe error %d", u);
    // A stream the close stopped is no failure to report.
    if (r < 0 && !mGate.closing()) ALOGE("Voip alsa write fail!!!.. %s\n", pcm_get_error(mPcm));
    return r;
  };
  if (mChannels == 1) {
    if (bytes == 0) return 0;
    const char* in = static_cast<const char*>(data);
    unsigned left = bytes;
    // Each 2048 mono bytes fill the 4096-byte buffer once doubled. The test is > and not >=, so
    // the tail after the loop is never empty: 5000 bytes go out as 2048, 2048 and 904, the last as
    // 1808 stereo bytes.
    while (left > 2048) {
      pcm_mono_to_stereo(const_cast<char*>(in), mWriteBuf, 2048);
      if (const int r = one(mWriteBuf, 4096); r < 0) return r;
      in += 2048;
      left -= 2048;
    }
    pcm_mono_to_stereo(const_cast<char*>(in), mWriteBuf, (int)left);
    if (const int r = one(mWriteBuf, 2 * left); r < 0) return r;
    return (int)bytes;
  }
  if (const int r = one(data, bytes); r < 0) return r;
  return (int)bytes;
}

int VoipHardwareStub::read(const void* data, unsigned bytes) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  std::lock_guard<std::mutex> ol(mLock);
  if (!usable()) {
    ALOGE("Voip handler read is NULL");
    return -1;
  }
  auto one = [&](void* buf, unsigned n) {
    const int r = pcm_read(mPcm, buf, n);
    if (const int u = pcm_check_underrun(mPcm)) ALOGE("VoipHardwareStub::read pipe error %d", u);
    if (r < 0 && !mGate.closing()) ALOGE("Voip alsa read fail!!!.. %s\n", pcm_get_error(mPcm));
    return r;
  };
  char* out = static_cast<char*>(const_cast<void*>(data));
  if (mChannels == 1) {
    if (bytes == 0) return 0;
    unsigned left = bytes;
    // The mirror of write: twice the wanted bytes are read from the stereo device and every second
    // sample is kept. An error ends the call with the driver's result, even if earlier chunks have
    // already reached the caller's buffer.
    while (left > 2048) {
      if (const int r = one(mReadBuf, 4096); r < 0) return r;
      pcm_stereo_to_mono(mReadBuf, out, 2048);
      out += 2048;
      left -= 2048;
    }
    if (const int r = one(mReadBuf, 2 * left); r < 0) return r;
    pcm_stereo_to_mono(mReadBuf, out, (int)(left / 2) * 2);
    return (int)bytes;
  }
  if (const int r = one(out, bytes); r < 0) return r;
  return (int)bytes;
}

}  // namespace android

// The caller owns the returned object. Mode 0 makes a playback stream and any other value a
// capture stream; the device is not opened until open or start.
extern "C" android::VoipHardwareInterface* createVoipHardware(int mode) {
  ALOGI("VoipHardwareStub creator %d", mode);
  return android::VoipHardwareStub::create(mode);
}
