// libscopcm: the hands-free PCM device; the echo canceller comes in whole
// from the qvaec archive beside it.
#define LOG_TAG "BTHardwareStub"
#include "bt_hardware_stub.h"

#include <hu/clock.h>
#include <log/log.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace android {

namespace {

constexpr int kOpenAttempts = 11;
constexpr int kRetryMs = 100;

// Transfer results that mean the stream's device went away. -EIO may be a
// passing fault: a stream is reopened once before it counts as gone.
bool deviceGone(int r) { return r == -ENODEV || r == -EBADFD || r == -EIO; }

status_t urgentAudio(const char* name) {
  const pid_t tid = (pid_t)syscall(SYS_gettid);
  if (setpriority(PRIO_PROCESS, (id_t)tid, PRIORITY_URGENT_AUDIO) != 0)
    ALOGW("%s: priority %d refused (%s), running at the default", name, PRIORITY_URGENT_AUDIO, strerror(errno));
  return OK;
}

}  // namespace

BTHardwareInterface* BTHardwareStub::create() { return new BTHardwareStub(); }

BTHardwareStub::BTHardwareStub()
    : mBufferSize(0),
      mBuf0(nullptr),
      mBuf2(nullptr),
      mPlayRunning(false),
      mAecOut(nullptr),
      mFarRing(nullptr),
      mNearRing(nullptr),
      mOutRing(nullptr),
      mAec(nullptr),
      mAecRunning(false),
      mDevicesLost(false) {
  for (auto& p : mPcm) p = nullptr;
  memset(&mConfig, 0, sizeof mConfig);
  mConfig.channels = 2;
  mConfig.rate = 16000;
  mConfig.period_size = 512;
  mConfig.period_count = 4;
  mConfig.format = PCM_FORMAT_S16_LE;
  mConfig.start_threshold = 512;
  mConfig.stop_threshold = 0;
  mConfig.silence_threshold = 0;
  mConfig.avail_min = 0;
  mOpened = mConfig;
}

BTHardwareStub::~BTHardwareStub() {
  bool any = false;
  for (auto& p : mPcm) any = any || p.load() != nullptr;
  if (any || mPlayThread != nullptr || mAecThread != nullptr) close();
}

unsigned BTHardwareStub::slotFlags(int slot) {
  const unsigned base = PCM_MMAP | PCM_NOIRQ;
  return (slot == kIn0 || slot == kIn2) ? (PCM_IN | base) : base;
}

int BTHardwareStub::frameBytes() const { return 640 / (16000 / (int)mOpened.rate); }

// One period of the open call's device frames, in bytes: S / 4 frames of
// its channels and sample size.
unsigned BTHardwareStub::deviceBytes() const {
  const unsigned sample = mOpened.format == PCM_FORMAT_S32_LE ? 4 : 2;
  return (unsigned)mBufferSize / 4 * mOpened.channels * sample;
}

bool BTHardwareStub::retryPause(int ms) {
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * 1000000;
  pthread_mutex_lock(&mWakeLock);
  while (!mGate.closing() && hu_cond_wait_until(&mWake, &mWakeLock, deadline) != ETIMEDOUT) {
  }
  const bool open = !mGate.closing();
  pthread_mutex_unlock(&mWakeLock);
  return open;
}

void BTHardwareStub::setSlot(int slot, pcm* p) {
  std::lock_guard<std::mutex> lk(mStopLock);
  mPcm[slot] = p;
}

pcm* BTHardwareStub::openSlot(int slot) {
  for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
    if (attempt && !retryPause(kRetryMs)) return nullptr;
    pcm* p = pcm_open(0, slotDevice(slot), slotFlags(slot), &mOpened);
    if (p && pcm_is_ready(p)) return p;
    ALOGE("pcm %u %s not ready (attempt %d): %s", slotDevice(slot), (slotFlags(slot) & PCM_IN) ? "in" : "out",
          attempt + 1, p ? pcm_get_error(p) : "no pcm");
    if (p) pcm_close(p);
  }
  return nullptr;
}

// One quiet attempt, for a stream the PlayThread lost mid-call.
bool BTHardwareStub::reopenSlot(int slot) {
  {
    std::lock_guard<std::mutex> lk(mSlotLock[slot]);
    if (mPcm[slot].load()) return true;  // the host's start() brought it back
  }
  pcm* p = pcm_open(0, slotDevice(slot), slotFlags(slot), &mOpened);
  if (!p || !pcm_is_ready(p)) {
    if (p) pcm_close(p);
    return false;
  }
  std::lock_guard<std::mutex> lk(mSlotLock[slot]);
  if (mPcm[slot].load())
    pcm_close(p);
  else
    setSlot(slot, p);
  return true;
}

void BTHardwareStub::closeSlot(int slot) {
  std::lock_guard<std::mutex> lk(mSlotLock[slot]);
  pcm* p;
  {
    std::lock_guard<std::mutex> sl(mStopLock);
    p = mPcm[slot].exchange(nullptr);
  }
  if (p) pcm_close(p);
}

int BTHardwareStub::transfer(int slot, void* data, unsigned size) {
  std::lock_guard<std::mutex> lk(mSlotLock[slot]);
  pcm* p = mPcm[slot].load();
  if (!p) return -1;
  if (slot == kIn0 || slot == kIn2) return pcm_mmap_read(p, data, size);
  return pcm_mmap_write(p, data, size);
}

void BTHardwareStub::undoOpen() {
  for (int s = 0; s < kSlots; s++) closeSlot(s);
  free(mBuf0);
  free(mBuf2);
  free(mAecOut);
  mBuf0 = mBuf2 = mAecOut = nullptr;
  if (mFarRing) RING_Close(mFarRing);
  if (mNearRing) RING_Close(mNearRing);
  if (mOutRing) RING_Close(mOutRing);
  mFarRing = mNearRing = mOutRing = nullptr;
  if (mAec) QV_AEC_Finish(mAec);
  mAec = nullptr;
  mBufferSize = 0;
}

// A call is open while any handle is set or its threads exist: the threads
// may have closed every handle of a call whose devices went away.
bool BTHardwareStub::callOpen() {
  for (auto& p : mPcm)
    if (p.load()) return true;
  Mutex::Autolock l(mLock);
  return mPlayThread != nullptr || mAecThread != nullptr;
}

int BTHardwareStub::open() {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  if (callOpen()) {
    ALOGE("open: already open");
    return -1;
  }
  // The frame formula divides by 16000 / rate.
  if (mConfig.rate != 16000 && mConfig.rate != 8000) {
    ALOGE("open: unsupported rate %u", mConfig.rate);
    return -1;
  }
  mOpened = mConfig;
  mDevicesLost = false;
  for (int s = 0; s < kSlots; s++) {
    pcm* p = openSlot(s);
    if (!p) {
      ALOGE("open: pcm %u not ready, giving up", slotDevice(s));
      undoOpen();
      return -1;
    }
    std::lock_guard<std::mutex> lk(mSlotLock[s]);
    setSlot(s, p);
  }
  const int S = getPcmBufferSize();
  // Each pass moves S / 2 mono bytes through a ring.
  if (S <= 0 || S % 4 != 0 || S / 2 > kRingSize) {
    ALOGE("open: unusable buffer size %d", S);
    undoOpen();
    return -1;
  }
  mBufferSize = S;
  // A period of device frames, whatever their channels and sample size.
  mBuf0 = static_cast<char*>(calloc(1, deviceBytes()));
  mBuf2 = static_cast<char*>(calloc(1, deviceBytes()));
  if (!mBuf0 || !mBuf2) {
    ALOGE("open: no memory for the read buffers");
    undoOpen();
    return -1;
  }
  const int r = init_qvr_aec();
  if (r < 0) {
    ALOGE("open: echo canceller set-up failed (%d %s)", r, qv_aec_init_result_name(r));
    mAec = nullptr;
    undoOpen();
    return r;
  }
  mAecOut = static_cast<char*>(calloc(1, (size_t)frameBytes()));
  mFarRing = RING_Create(kRingSize);
  mNearRing = RING_Create(kRingSize);
  mOutRing = RING_Create(kRingSize);
  if (!mAecOut || !mFarRing || !mNearRing || !mOutRing) {
    ALOGE("open: no memory for the frame buffer or rings");
    undoOpen();
    return -1;
  }
  createThread();
  if (mPlayThread == nullptr || mAecThread == nullptr) {
    ALOGE("open: threads not started");
    closeCall();
    return -1;
  }
  ALOGI("open: S=%d rate=%u channels=%u bits=%d frame=%d", S, mOpened.rate, mOpened.channels,
        mOpened.format == PCM_FORMAT_S32_LE ? 32 : 16, frameBytes());
  return 0;
}

int BTHardwareStub::init_qvr_aec() {
  QV_AEC_Params p;
  memset(&p, 0, sizeof p);
  const bool wide = mOpened.rate == 16000;
  p.ns_level = -15;
  p.echo_level = -40;
  p.active_echo_level = -25;
  p.nes_gain = 100;
  p.flags = 0;
  p.shelf_hz = 0;
  p.shelf_gain = 100;
  p.frame_len = wide ? 320 : 160;
  p.sample_rate = wide ? 16000 : 8000;
  p.tail_len = wide ? 1600 : 800;
  p.out_gain = 100;
  p.cap_exp = 12;
  p.cng_level = 100;
  QV_AEC_Hooks h;
  memset(&h, 0, sizeof h);
  h.alloc = malloc;
  h.release = free;
  h.copy = memcpy;
  h.fill = memset;
  h.alloc_zeroed = calloc;
  return QV_AEC_Init(&mAec, p, h);
}

void BTHardwareStub::createThread() {
  Mutex::Autolock l(mLock);
  if (mPlayThread != nullptr) return;
  mPlayRunning = true;
  mPlayThread = new PlayThread(this);
  if (mPlayThread->run("PlayThread", PRIORITY_URGENT_AUDIO) != OK) {
    ALOGE("PlayThread did not start");
    mPlayRunning = false;
    mPlayThread.clear();
    return;
  }
  if (mAecThread == nullptr) {
    mAecRunning = true;
    mAecThread = new AECThread(this);
    if (mAecThread->run("AecThread", PRIORITY_URGENT_AUDIO) != OK) {
      ALOGE("AecThread did not start");
      mAecRunning = false;
      mAecThread.clear();
    }
  }
}

int BTHardwareStub::close() {
  std::lock_guard<std::mutex> cl(mCloseLock);
  mGate.close([this] {
    // The call's threads stop at their next step; transfers waiting for
    // frames end; the open's retries stop.
    mPlayRunning = false;
    mAecRunning = false;
    {
      std::lock_guard<std::mutex> sl(mStopLock);
      for (auto& p : mPcm)
        if (pcm* q = p.load()) pcm_stop(q);
    }
    pthread_mutex_lock(&mWakeLock);
    pthread_cond_broadcast(&mWake);
    pthread_mutex_unlock(&mWakeLock);
  });
  const int r = closeCall();
  mGate.reopen();
  return r;
}

int BTHardwareStub::closeCall() {
  if (!callOpen()) {
    ALOGE("close: not open");
    return -1;
  }
  mPlayRunning = false;
  mAecRunning = false;
  sp<PlayThread> play;
  sp<AECThread> aec;
  {
    Mutex::Autolock l(mLock);
    play = mPlayThread;
    aec = mAecThread;
    mPlayThread.clear();
    mAecThread.clear();
  }
  if (play != nullptr) play->requestExitAndWait();
  if (aec != nullptr) aec->requestExitAndWait();
  undoOpen();
  ALOGI("close");
  return 0;
}

int BTHardwareStub::start() {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  bool all = true, none = true;
  for (auto& p : mPcm) {
    all = all && p.load() != nullptr;
    none = none && p.load() == nullptr;
  }
  if (all) return 0;
  if (none && !callOpen()) return open();
  // A playback device dropped after -77 comes back with the same set-up.
  for (int s = 0; s < kSlots; s++) {
    if (mPcm[s].load()) continue;
    pcm* p = openSlot(s);
    if (!p) {
      ALOGE("start: pcm %u not ready", slotDevice(s));
      return -1;
    }
    std::lock_guard<std::mutex> lk(mSlotLock[s]);
    if (mPcm[s].load())
      pcm_close(p);
    else
      setSlot(s, p);
  }
  return 0;
}

int BTHardwareStub::writePlayback(int slot, const void* buffer, unsigned size) {
  const int r = transfer(slot, const_cast<void*>(buffer), size);
  if (r == -77) {
    ALOGE("write to pcm %u: %d (%s), reopening", slotDevice(slot), r, strerror(-r));
    closeSlot(slot);
    start();
    return -77;
  }
  if (r == -EPIPE) return 0;
  return r;
}

int BTHardwareStub::write_audio0(const void* buffer, unsigned size) {
  hu::GateCall call(mGate.get());
  return call ? writePlayback(kOut0, buffer, size) : -1;
}
int BTHardwareStub::write_audio1(const void* buffer, unsigned size) {
  hu::GateCall call(mGate.get());
  return call ? writePlayback(kOut2, buffer, size) : -1;
}
int BTHardwareStub::read_audio0(const void* buffer, unsigned size) {
  hu::GateCall call(mGate.get());
  return call ? transfer(kIn0, const_cast<void*>(buffer), size) : -1;
}
int BTHardwareStub::read_audio1(const void* buffer, unsigned size) {
  hu::GateCall call(mGate.get());
  return call ? transfer(kIn2, const_cast<void*>(buffer), size) : -1;
}

int BTHardwareStub::stop() { return close(); }
int BTHardwareStub::pause() { return close(); }
int BTHardwareStub::flush() {
  hu::GateCall call(mGate.get());
  return call ? 0 : -1;
}
int BTHardwareStub::setFrameSize(int) {
  hu::GateCall call(mGate.get());
  return call ? 0 : -1;
}

int BTHardwareStub::setSampleRate(int rate) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  mConfig.rate = (unsigned)rate;
  mConfig.period_size = rate == 8000 ? 256 : 512;
  return 0;
}

int BTHardwareStub::setAudioType(int type) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  mConfig.format = type == 1 ? PCM_FORMAT_S32_LE : PCM_FORMAT_S16_LE;
  return 0;
}

int BTHardwareStub::setChannelCount(int count) {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  // The passes convert between the rings' mono and one or two channels.
  if (count != 1 && count != 2) {
    ALOGE("setChannelCount: %d channels not carried (1 or 2)", count);
    return -1;
  }
  mConfig.channels = (unsigned)count;
  return 0;
}

int BTHardwareStub::getPcmBufferSize() {
  hu::GateCall call(mGate.get());
  if (!call) return -1;
  std::lock_guard<std::mutex> lk(mSlotLock[kIn0]);
  pcm* p = mPcm[kIn0].load();
  return p ? (int)pcm_get_buffer_size(p) : -1;
}

void BTHardwareStub::pcm_stereo_to_mono(void* stereo, void* mono, int bytes) {
  const int16_t* s = static_cast<const int16_t*>(stereo);
  int16_t* m = static_cast<int16_t*>(mono);
  for (int i = 0; i < bytes / 2; i++) m[i] = s[2 * i];
}

void BTHardwareStub::pcm_mono_to_stereo(void* mono, void* stereo, int bytes) {
  const int16_t* m = static_cast<const int16_t*>(mono);
  int16_t* s = static_cast<int16_t*>(stereo);
  for (int i = bytes / 2 - 1; i >= 0; i--) s[2 * i] = s[2 * i + 1] = m[i];
}

void BTHardwareStub::pcm_words_to_mono(const void* words, void* mono, int bytes, unsigned channels) {
  const int32_t* w = static_cast<const int32_t*>(words);
  int16_t* m = static_cast<int16_t*>(mono);
  for (int i = 0; i < bytes / 2; i++) {
    const int64_t r = ((int64_t)w[(size_t)i * channels] + 0x8000) >> 16;
    m[i] = (int16_t)(r > INT16_MAX ? INT16_MAX : r);
  }
}

void BTHardwareStub::pcm_mono_to_words(const void* mono, void* words, int bytes, unsigned channels) {
  const int16_t* m = static_cast<const int16_t*>(mono);
  int32_t* w = static_cast<int32_t*>(words);
  for (int i = 0; i < bytes / 2; i++)
    for (unsigned c = 0; c < channels; c++) w[(size_t)i * channels + c] = (int32_t)((uint32_t)(uint16_t)m[i] << 16);
}

int BTHardwareStub::pushPaired(R_Obj* ring, char* data, int n, int* dropped) {
  std::lock_guard<std::mutex> lk(mPairLock);
  if (RING_GetFreeSize(ring) < n) {
    // The canceller is behind. The rings' heads hold matching samples (the
    // start-up offset apart); the newest far-end period's microphone is not
    // even captured yet. So the oldest period of both goes, and every later
    // frame pair stays aligned.
    for (R_Obj* r : {mFarRing, mNearRing}) {
      const int held = RING_GetValidSize(r);
      if (held > 0) RING_Pop(r, held < n ? held : n);
    }
    if ((*dropped)++ == 0)
      ALOGW("canceller behind: dropping the oldest %d ms of far end and microphone together",
            n / 2 * 1000 / (int)mOpened.rate);
  }
  return RING_PushBuffer(ring, data, n);
}

void BTHardwareStub::playThread() {
  const int S = mBufferSize, half = S / 2;
  const unsigned ch = mOpened.channels;
  const bool words = mOpened.format == PCM_FORMAT_S32_LE;
  // One period of the devices' frames: half / 2 frames of ch samples; the
  // rings take it as half bytes of mono 16-bit samples.
  const unsigned devBytes = deviceBytes();
  const int64_t periodNs = (int64_t)(half / 2) * 1000000000 / mOpened.rate;
  char* mono = static_cast<char*>(malloc((size_t)half));
  char* out = static_cast<char*>(malloc((size_t)devBytes));
  if (!mono || !out) {
    ALOGE("PlayThread: no memory");
    free(mono);
    free(out);
    return;
  }
  auto toMono = [&](char* dev) {
    if (words)
      pcm_words_to_mono(dev, mono, half, ch);
    else if (ch == 1)
      memcpy(mono, dev, (size_t)half);
    else
      pcm_stereo_to_mono(dev, mono, half);
  };
  // Streams whose device went away (closed, retried once a period from
  // nextTry) and streams reopened that have not moved audio yet.
  unsigned lost = 0, fresh = 0;
  int64_t nextTry = 0;
  bool lossLogged = false;
  bool moved = false;
  int dropped = 0;
  auto xfer = [&](int slot, void* data, unsigned size) {
    const unsigned bit = 1u << slot;
    if (lost & bit) return false;
    const int r = transfer(slot, data, size);
    if (r >= 0) {
      moved = true;
      if (fresh & bit) {
        fresh &= ~bit;
        if (!lost && !fresh && lossLogged) {
          lossLogged = false;
          ALOGI("pcm devices back, the call goes on");
        }
      }
      return true;
    }
    // A stream the close stopped is not gone: the call ends.
    if (!deviceGone(r) || !mPlayRunning) return false;
    closeSlot(slot);
    if (!(fresh & bit) && reopenSlot(slot)) {
      fresh |= bit;
      return false;
    }
    fresh &= ~bit;
    if (!lost) nextTry = hu_clock_monotonic_ns() + periodNs;
    lost |= bit;
    mDevicesLost = true;
    if (!lossLogged) {
      lossLogged = true;
      ALOGE("pcm %u %s gone: %d (%s); reopening every %lld ms until it is back or the call closes",
            slotDevice(slot), (slotFlags(slot) & PCM_IN) ? "in" : "out", r, strerror(-r),
            (long long)(periodNs / 1000000));
    }
    return false;
  };
  while (mPlayRunning) {
    const int64_t passStart = hu_clock_monotonic_ns();
    if (lost && passStart >= nextTry) {
      for (int s = 0; s < kSlots; s++)
        if ((lost & (1u << s)) && reopenSlot(s)) {
          lost &= ~(1u << s);
          fresh |= 1u << s;
        }
      nextTry = passStart + periodNs;
      mDevicesLost = lost != 0;
    }
    moved = false;
    // Far end: the phone's voice to the loudspeaker and the canceller. Not
    // into the ring while the microphone is gone: it would pile up there
    // without a partner.
    if (xfer(kIn2, mBuf2, devBytes) && xfer(kOut0, mBuf2, devBytes)) {
      toMono(mBuf2);
      // Whatever the push does, the microphone is read: skipping it would
      // starve the canceller of near-end frames.
      if (!(lost & (1u << kIn0))) pushPaired(mFarRing, mono, half, &dropped);
      // Near end: the microphone.
      if (xfer(kIn0, mBuf0, devBytes)) {
        toMono(mBuf0);
        if (pushPaired(mNearRing, mono, half, &dropped) != 0) {
          // Cleaned microphone towards the phone, or silence until there is some.
          bool send = true;
          if (RING_GetValidSize(mOutRing) < half) {
            memset(out, 0, devBytes);
          } else if (RING_PopBuffer(mOutRing, mono, half) == 0) {
            send = false;
          } else if (words) {
            pcm_mono_to_words(mono, out, half, ch);
          } else if (ch == 1) {
            memcpy(out, mono, (size_t)half);
          } else {
            pcm_mono_to_stereo(mono, out, half);
          }
          if (send) xfer(kOut2, out, devBytes);
        }
      }
    }
    // A pass that moved nothing may have waited on no device (a gone one
    // answers at once): it takes at least a period rather than spin.
    if (!moved && mPlayRunning) {
      const int64_t now = hu_clock_monotonic_ns();
      if (passStart + periodNs > now) hu_sleep_ns(passStart + periodNs - now);
    }
  }
  if (dropped)
    ALOGI("PlayThread: %d periods of far end and microphone dropped while the canceller was behind", dropped);
  free(mono);
  free(out);
}

void BTHardwareStub::aecThread() {
  const bool wide = mOpened.rate == 16000;
  const int d = wide ? 42 : 87, b = wide ? 32 : 16, F = frameBytes();
  const uint64_t periodMs = (uint64_t)(mBufferSize / 4) * 1000 / mOpened.rate;
  // Align the microphone with the far end once: drop its first d ms.
  int held;
  while (mAecRunning && (held = RING_GetValidSize(mNearRing)) < d * b) hu_msleep((uint64_t)(d - held / b));
  if (!mAecRunning) return;
  {
    std::lock_guard<std::mutex> lk(mPairLock);
    RING_Pop(mNearRing, d * b);
  }
  char* nearF = static_cast<char*>(malloc((size_t)F));
  char* farF = static_cast<char*>(malloc((size_t)F));
  if (!nearF || !farF) {
    ALOGE("AecThread: no memory");
    free(nearF);
    free(farF);
    return;
  }
  while (mAecRunning) {
    const int nn = RING_GetValidSize(mNearRing) / F, nf = RING_GetValidSize(mFarRing) / F;
    const int n = nn < nf ? nn : nf;
    if (n == 0) {
      hu_msleep(mDevicesLost ? periodMs : 1);
      continue;
    }
    for (int i = 0; i < n; i++) {
      {
        // Both halves of a pair or neither: a drop between them would pair
        // the microphone with the wrong far end.
        std::lock_guard<std::mutex> lk(mPairLock);
        if (RING_GetValidSize(mNearRing) < F || RING_GetValidSize(mFarRing) < F) break;
        if (RING_PopBuffer(mNearRing, nearF, F) != F) break;
        if (RING_PopBuffer(mFarRing, farF, F) != F) break;
      }
      QV_AEC_Process(mAec, reinterpret_cast<const int16_t*>(nearF), reinterpret_cast<int16_t*>(farF),
                     reinterpret_cast<int16_t*>(mAecOut));
      if (RING_PushBuffer(mOutRing, mAecOut, F) == 0) break;
    }
  }
  free(nearF);
  free(farF);
}

status_t BTHardwareStub::PlayThread::readyToRun() { return urgentAudio("PlayThread"); }
status_t BTHardwareStub::AECThread::readyToRun() { return urgentAudio("AecThread"); }

bool BTHardwareStub::PlayThread::PlayThreadLoop() {
  mDev->playThread();
  return false;
}

bool BTHardwareStub::AECThread::AecThreadLoop() {
  mDev->aecThread();
  return false;
}

}  // namespace android

extern "C" android::BTHardwareInterface* createBTHardware() { return android::BTHardwareStub::create(); }
