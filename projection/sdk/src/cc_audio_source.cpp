// Microphone source: the recorder opens and closes on the phone's requests;
// "THREAD_500" reads fixed buffers and sends them, held back by a flow
// semaphore that the phone's acknowledgements refill.
#include <aap/aap_plat_arecorder.h>
#include <aap/aap_util.h>
#include <aap/cc_audio_source.h>

#include <cstring>
#include <memory>

#include "cc_thread_config.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 0x80;
constexpr uint32_t kRecModule = 0x400;
constexpr const char* kIfaceTag = "AUD_SRC_IFACE";
constexpr const char* kMgrTag = "AUD_SRC_MGR";
constexpr const char* kCbTag = "AUD_SRC_CB";
constexpr const char* kRecTag = "AUDIO_REC_IFACE";

#define ILOG(level, ...) SDK_LOG((level), kModule, kIfaceTag, __VA_ARGS__)
#define MLOG(level, ...) SDK_LOG((level), kModule, kMgrTag, __VA_ARGS__)
#define CLOG(level, ...) SDK_LOG((level), kModule, kCbTag, __VA_ARGS__)
#define RLOG(level, ...) SDK_LOG((level), kRecModule, kRecTag, __VA_ARGS__)

// Fills a zeroed configuration and hands it to the platform recorder, which writes the handle. A
// format outside 1 to 4 goes down as 0. The name is cut to 127 characters, and the byte after them
// is set to zero because strncpy() adds no terminator when the text fills the space.
int audio_recorder_init(uint32_t format, uint32_t channels, uint32_t rate, uint8_t interleave,
                        const char* name, uint32_t* handle) {
  AAPRecorderConfig c;
  memset(&c, 0, sizeof(c));
  c.format = (format >= 1 && format <= 4) ? format : 0;
  c.channels = channels;
  c.sample_rate = rate;
  c.interleave = interleave;
  if (name) {
    strncpy(c.name, name, 127);
    c.name[127] = '\0';
  }
  const int r = aap_plat_arecorder_init(&c, handle);
  if (r == 0)
    RLOG(3, "aap_plat_arecorder_init() succeeded\n");
  else
    RLOG(1, "aap_plat_arecorder_init() failed\n");
  return r;
}

int audio_recorder_read_data(uint32_t handle, uint8_t* buffer, uint32_t length) {
  return aap_plat_arecorder_read_data(handle, buffer, length);
}

int audio_recorder_uninit(uint32_t handle) {
  const int r = aap_plat_arecorder_uninit(handle);
  if (r >= 0)
    RLOG(4, "aap_plat_arecorder_uninit() succeeded\n");
  else
    RLOG(1, "aap_plat_arecorder_uninit() failed\n");
  return r;
}
}  // namespace

// Sits between the endpoint and the manager and holds the manager as a plain pointer. That works
// because the manager's shutdown() takes the endpoint out of the router and deletes it, and the
// callbacks with it, before the manager itself goes.
class AudioSourceCallbacks : public proj::IAudioSourceCallbacks {
 public:
  AudioSourceCallbacks(CCAudioSourceMgr* mgr, const AAP_ARThreadConfig* config) : mMgr(mgr) {
    if (config) {
      // A copy, so the caller's structure may go once init() returns; request() applies it when it
      // has started a reader. Without a configuration it stays zeroed.
      mThreadConfig = *config;
    } else {
      CLOG(1, "Invalid Thread configuration parameter set for Audiosource thread.\n");
    }
  }
  void ackCallback(int sessionId, uint32_t count) override {
    if (mMgr) mMgr->ack(sessionId, count);
  }
  // nc and ec are only logged; the manager receives open and maxUnacked. request() returns 0 on
  // its failure paths too, so a failed open shows in the log and not in the result.
  int microphoneRequestCallback(bool open, bool nc, bool ec, int maxUnacked) override {
    CLOG(3, "Mic open=%d, NC=%d, EC=%d, MaxUnacked=%d\n", open, nc, ec, maxUnacked);
    if (!mMgr) {
      CLOG(1, "Audio source mgr object is NULL\n");
      return 0;
    }
    return mMgr->request(open, maxUnacked);
  }
  void channelClosedCallback() override {
    if (mMgr) mMgr->channelClosed();
  }

  CCAudioSourceMgr* mMgr;
  AAP_ARThreadConfig mThreadConfig{};
};

// --------------------------------------------------------------- microphone

Microphone::~Microphone() { deinit(); }

int Microphone::init(uint32_t format, uint32_t channels, uint32_t rate, uint8_t interleave,
                     const char* name) {
  uint32_t handle = 0;
  const int r = audio_recorder_init(format, channels, rate, interleave, name, &handle);
  // mHandle is taken over only on success, so after a failed init deinit() finds no new handle to
  // close.
  if (r == 0) {
    mHandle = handle;
    MLOG(3, "Audio recorder init succeeded.\n");
  } else {
    MLOG(1, "Audio recorder init failed.\n");
  }
  return r;
}

int Microphone::getData(uint8_t* buffer, uint32_t length) {
  const int r = audio_recorder_read_data(mHandle, buffer, length);
  return r < 0 ? -1 : r;
}

// 0 in mHandle stands for nothing open, which makes a second call, such as the destructor's after
// closeLocked(), do nothing. When the platform refuses, the handle is kept so that a later call
// can try again.
void Microphone::deinit() {
  if (mHandle == 0) return;
  if (audio_recorder_uninit(mHandle) >= 0) {
    mHandle = 0;
    MLOG(4, "audio_recorder_uninit() succeeded.\n");
  } else {
    MLOG(1, "audio_recorder_uninit() failed.\n");
  }
}

// ------------------------------------------------------------------ reader

void MicrophoneReaderThread::run() {
  CCAudioSourceMgr* m = mMgr;
  proj::shared_ptr<proj::IoBuffer> buffer(new proj::IoBuffer(m->mFragmentSize));
  if (!buffer->data()) {
    MLOG(1, "Failed to allocate mem for audio recording\n");
    return;
  }
  MLOG(4, "Microphone reader thread started.\n");
  for (;;) {
    if (!m->mOpen.load()) {
      MLOG(3, "Microphone reader thread exit.\n");
      return;
    }
    if (omra_osal_semaphore_wait(&m->mFlowSem) != OMRA_SUCCESS) MLOG(1, "Semaphore wait failed\n");
    // Closing wakes the wait with a post that is no credit, so mOpen is looked at again before the
    // recorder is touched. Without this check one more fragment would be read and sent after the
    // close began.
    if (!m->mOpen.load()) {
      MLOG(3, "Mic reader thread terminating due to close.\n");
      return;
    }
    // Only 0 lets the fragment go out. On another result the thread ends by itself, while mOpen
    // stays set until a close or shutdown joins the thread.
    if (m->mMic->getData(buffer->data(), m->mFragmentSize) != 0) {
      MLOG(1, "Failed to read from microphone. Exiting reader thread.\n");
      return;
    }
    OMRA_UINT64 ns = 0;
    omra_osal_get_current_time_ns(&ns);
    // Counted before it can reach the phone, so its acknowledgement finds it.
    m->mOutstanding.fetch_add(1);
    m->mEndpoint->send(ns, buffer);
  }
}

// ------------------------------------------------------------------ manager

CCAudioSourceMgr::CCAudioSourceMgr(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                   uint8_t serviceId, int mediaCodecType)
    : mReceiver(receiver), mServiceId(serviceId), mMediaCodecType(mediaCodecType) {}

CCAudioSourceMgr::~CCAudioSourceMgr() { shutdown(); }

// Builds the endpoint, the recorder object and the callbacks, stores the audio settings for later
// opens and registers the service. The recorder itself is not opened here; request() does that
// when the phone asks. After a failed registration the objects stay until shutdown() frees them.
int CCAudioSourceMgr::init(uint32_t format, uint32_t channels, uint32_t rate, uint8_t interleave,
                           const char* name, AAP_ARThreadConfig* psThread) {
  MLOG(3, "Creating new Audio source...\n");
  // The endpoint holds the callbacks once they are registered; until then
  // (short of memory on the way) they are this call's.
  std::unique_ptr<AudioSourceCallbacks> callbacks(new AudioSourceCallbacks(this, psThread));
  mEndpoint = new proj::AudioSource(&mReceiver->router(), mServiceId, mMediaCodecType);
  mMic = new Microphone();
  AudioSourceCallbacks* cb = callbacks.release();
  proj::shared_ptr<proj::IAudioSourceCallbacks> held(cb);  // deletes them when it cannot be made
  // A plain pointer beside the owning one, kept so that request() can reach the thread settings.
  // It is good only as long as the endpoint holds the callbacks, hence shutdown() clears both
  // together.
  mCallbacks = cb;
  mEndpoint->registerCallbacks(held);
  mFormat = format;
  mChannels = channels;
  mRate = rate;
  mInterleave = interleave;
  if (name) aap_util_buffer_copy(mName, name, (uint32_t)strlen(name), sizeof(mName), 1);
  // Formats 3 and 4 are announced as 8 bits, the rest as 16. The facade's 8-bit request arrives
  // here as format 4 and gives 8; its format 2 gives 16.
  const int bits = (format == 3 || format == 4) ? 8 : 16;
  mEndpoint->setConfig((int)rate, bits, (int)channels);
  MLOG(3, "FragmentSize=%d, Format=%d, SamplingRate=%d, NumBits=%d, NoChannels=%d, InterleaveFlag=%d\n",
       (int)mFragmentSize, (int)format, (int)rate, bits, (int)channels, (int)interleave);
  if (!mReceiver->registerService(mEndpoint)) {
    MLOG(1, "Audio source service registration failed\n");
    return -1;
  }
  return 0;
}

// Runs wholly under mLock, so an open, a close, the posting in ack() and a shutdown cannot
// overlap. A repeated open or close changes nothing. Opening goes recorder, semaphore, counters,
// mOpen, thread; a failure before mOpen is set leaves the microphone closed.
int CCAudioSourceMgr::request(bool open, int maxUnacked) {
  proj::Autolock l(mLock);
  if (open && mOpen.load()) {
    MLOG(2, "Tried to open when already open. Ignoring.\n");
    return 0;
  }
  if (!open && !mOpen.load()) {
    MLOG(2, "Tried to close when already closed. Ignoring.\n");
    return 0;
  }
  if (!mMic) {
    MLOG(1, "Microphone class is not initialized yet\n");
    return 0;
  }
  if (!open) {
    closeLocked();
    return 0;
  }
  if (mMic->init(mFormat, mChannels, mRate, mInterleave, mName) != 0) {
    MLOG(1, "Failed to initialize microphone.\n");
    return 0;
  }
  // The starting count is the phone's window: with maxUnacked 4 the reader can send four fragments
  // before it needs the first acknowledgement.
  if (omra_osal_semaphore_create(&mFlowSem, 0, (uint32_t)maxUnacked) != OMRA_SUCCESS) {
    // Without it the reader could not be held back: close again, read nothing.
    MLOG(1, "Couldn't create the semaphore\n");
    mMic->deinit();
    return 0;
  }
  mFlowSemCreated = true;
  // Starts anew together with the semaphore. Fragments left unacknowledged by the previous opening
  // must not let late acknowledgements add credit to this one.
  mOutstanding.store(0);
  mClampLogged = false;
  // Set before the thread starts, since run() leaves at once when it finds mOpen false.
  mOpen.store(true);
  mReader = new MicrophoneReaderThread(this);
  MLOG(3, "Starting Audio Recorder\n");
  if (!mReader->start()) {
    MLOG(2, "Starting audio recording failed\n");
    return 0;
  }
  mReader->setName("THREAD_500");
  static const CcThreadConfigTexts kTexts = {
      kModule, kMgrTag, 3,
      "Setting Audio Recoreder thread priority to %d, Policy %d\n",
      "Wrong scheduling policy is set %d for Audio Recoreder thread\n",
      "Failed to set Audio Recoreder thread priority.uiStatus=%u\n",
      "Setting audio recorder thread affinity to %d\n",
      "Failed to set Audio Recorder thread affinity.uiStatus=%u\n"};
  // Works on the id of the started thread, so it comes after start().
  cc_apply_thread_config(mReader->id(), mCallbacks->mThreadConfig, kTexts);
  return 0;
}

proj::IAudioSourceCallbacks* CCAudioSourceMgr::callbacks() const { return mCallbacks; }

// Never cancels the reader: a reader inside a read ends when the read returns.
void CCAudioSourceMgr::closeLocked() {
  // Call with mLock held. mOpen falls before the post, so the woken reader sees the close. The
  // join comes before the semaphore is destroyed and the recorder released, because the reader
  // uses both up to its last round.
  mOpen.store(false);
  if (mFlowSemCreated && omra_osal_semaphore_post(&mFlowSem) != OMRA_SUCCESS)
    MLOG(1, "Semaphore post failed\n");
  if (mReader) {
    mReader->join();
    MLOG(3, "Audio Recorder stopped\n");
    delete mReader;
    mReader = nullptr;
  }
  if (mFlowSemCreated) {
    omra_osal_semaphore_destroy(&mFlowSem);
    mFlowSemCreated = false;
  }
  if (mMic) mMic->deinit();
}

void CCAudioSourceMgr::ack(int sessionId, uint32_t count) {
  // Looked at first without the lock: an acknowledgement that arrives while a close holds mLock
  // and waits for the reader returns here instead of waiting too. The test below, made under the
  // lock, is the one that decides.
  if (sessionId != mSessionId || !mOpen.load()) return;
  // The semaphore lives while the microphone is open; close waits for us.
  proj::Autolock l(mLock);
  if (!mOpen.load() || !mFlowSemCreated) return;
  // Only this path lowers the count (the reader only raises it), so what
  // was read stays outstanding while it is given back. The credit thus
  // never passes the phone's window, whatever number the phone sends.
  const uint32_t outstanding = mOutstanding.load();
  const uint32_t n = count < outstanding ? count : outstanding;
  if (n < count && !mClampLogged) {
    CLOG(2, "Acknowledgement of %u buffers with %u outstanding: counted as %u\n", count,
         outstanding, n);
    mClampLogged = true;
  }
  // Worked through with a window of 4, all sent: 4 are outstanding and the credit is 0. An
  // acknowledgement of 3 leaves 1 outstanding and posts 3. If the reader sends nothing meanwhile,
  // a following one of 5 is cut to 1, and the credit ends at 4 again.
  mOutstanding.fetch_sub(n);
  for (uint32_t i = 0; i < n; i++)
    if (omra_osal_semaphore_post(&mFlowSem) != OMRA_SUCCESS) CLOG(1, "Semaphore post failed\n");
}

void CCAudioSourceMgr::channelClosed() {
  proj::Autolock l(mLock);
  if (!mOpen.load()) return;
  // Closed as by the phone's close: the next open starts afresh.
  MLOG(3, "Microphone channel closed: closing the microphone\n");
  closeLocked();
}

// Can be called again: the pointers are cleared as the objects go, so the second pass, from the
// manager's destructor after the facade's own call, finds nothing left. The reader is joined
// before the recorder and the endpoint are deleted, since run() uses both.
void CCAudioSourceMgr::shutdown() {
  // Closes the microphone channel and waits out a routing still inside the
  // endpoint; its callbacks take mLock, so this comes first.
  if (mEndpoint && mReceiver) mReceiver->router().unregisterService(mEndpoint);
  proj::Autolock l(mLock);
  mOpen.store(false);
  if (mReader) {
    if (mFlowSemCreated && omra_osal_semaphore_post(&mFlowSem) != OMRA_SUCCESS)
      MLOG(1, "Semaphore post failed\n");
    mReader->join();
    if (mFlowSemCreated) {
      omra_osal_semaphore_destroy(&mFlowSem);
      mFlowSemCreated = false;
    }
    MLOG(3, "Mic reader thread joined\n");
    delete mReader;
    mReader = nullptr;
  }
  if (mMic) {
    mMic->deinit();
    delete mMic;
    // With mMic null, a later request() to open returns without opening anything.
    mMic = nullptr;
  }
  if (mEndpoint) {
    // Out of the router already; deleting it releases the callbacks.
    delete mEndpoint;
    mEndpoint = nullptr;
    mCallbacks = nullptr;
  }
  MLOG(3, "Audio source shutted down\n");
}

// ------------------------------------------------------------------ facade

CCAudioSource::CCAudioSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                             uint8_t serviceId, int mediaCodecType)
    : mMgr(new CCAudioSourceMgr(receiver, serviceId, mediaCodecType)) {}

CCAudioSource::~CCAudioSource() {
  ILOG(4, "Shutting down the audio source in destructor\n");
  if (mMgr) {
    mMgr->shutdown();
    delete mMgr;
  }
}

// Turns the codec constant into a rate and a channel count, and the sample size into the
// recorder's format. PCM_16KHZ_1 with 16 bits becomes rate 16000, 1 channel, format 2. A size
// other than 8 also gives format 2; an unlisted codec is refused before the manager is touched.
int CCAudioSource::init(AAP_AudioCodecType eCodec, unsigned uiBits, const char* pcName,
                        AAP_ARThreadConfig* psThread) {
  if (!mMgr) {
    ILOG(1, "Audio source mgr object is NULL\n");
    return -1;
  }
  uint32_t rate, channels;
  switch (eCodec) {
    case PCM_16KHZ_1: rate = 16000; channels = 1; break;
    case PCM_16KHZ_2: rate = 16000; channels = 2; break;
    case PCM_44KHZ_1: rate = 44100; channels = 1; break;
    case PCM_44KHZ_2: rate = 44100; channels = 2; break;
    case PCM_48KHZ_1: rate = 48000; channels = 1; break;
    case PCM_48KHZ_2: rate = 48000; channels = 2; break;
    default:
      ILOG(1, "Unsupported Codec configuration\n");
      return -1;
  }
  const uint32_t format = uiBits == 8 ? 4 : 2;
  return mMgr->init(format, channels, rate, 1, pcName, psThread);
}

int CCAudioSource::shutdown() {
  if (!mMgr) {
    ILOG(1, "Audio source mgr object is NULL\n");
    return -1;
  }
  mMgr->shutdown();
  return 0;
}
