// Audio sink adapter: one audio endpoint, one platform audio player and one
// worker per stream. Frames wait (at most four) for the application's ready
// notification; once the player runs they go straight to the worker.
#include <aap/aap_util.h>
#include <aap/cc_audio_sink.h>

#include <cstring>

#include "cc_thread_config.h"
#include "sdk_clock.h"
#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 0x40;
constexpr const char* kTag = "AUDIO_SINK";
constexpr const char* kCbTag = "ADSINK_CB";

#define ALOG_(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)
#define ACLOG(level, ...) SDK_LOG((level), kModule, kCbTag, __VA_ARGS__)

// This table is also what lets the init's later switches end in a default: once it has passed, the
// default codec case can only be one of the two ADTS codecs and the default stream case only
// SYSTEM. Guidance with PCM_48KHZ_2, for example, is refused here. A codec added to this table
// needs its own look at those switches and at the rate and channel choice.
bool codecAccepted(AAP_StreamType stream, AAP_AudioCodecType codec) {
  switch (stream) {
    case AAP_AUDIO_STREAM_MEDIA:
      return codec == PCM_48KHZ_2 || codec == AAC_LC_48KHZ_2 || codec == AAC_LC_ADTS_48KHZ_2;
    case AAP_AUDIO_STREAM_GUIDANCE: return codec == PCM_16KHZ_1;
    case AAP_AUDIO_STREAM_SYSTEM:
      return codec == PCM_16KHZ_1 || codec == AAC_LC_ADTS_16KHZ_1 || codec == AAC_LC_16KHZ_1;
    default: return false;
  }
}
}  // namespace

// Receives the endpoint's events for one stream and turns them into queue items and application
// calls. Two locks divide the state: mLock guards the handshake between a stop and the start that
// follows it, and the sink's mStateLock guards the playing and ready flags and the choice between
// keeping and queuing. The methods here take them one after the other, never nested; keep it so,
// because the worker takes both as well.
class AudioSinkCallbacks : public proj::IAudioSinkCallbacks {
 public:
  // A bad sink or stream type leaves mSink null, since a constructor has no result to return. That
  // is why each callback that uses the sink tests it first.
  AudioSinkCallbacks(CCAudioSink* sink, AAP_StreamType stream) {
    if (!sink) {
      ACLOG(1, "Audio sink object is NULL\n");
      return;
    }
    if (stream < AAP_AUDIO_STREAM_GUIDANCE || stream > AAP_AUDIO_STREAM_SYSTEM) {
      ACLOG(1, "Audio stream type is wrong.eStreamType=%d\n", (int)stream);
      return;
    }
    ACLOG(3, "AudioSink cb for Stream Type=%s\n", get_stream_type(stream));
    mSink = sink;
    mStream = stream;
  }

  // This overload only logs: frames are taken from the one below, which also gets the shared
  // buffer.
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {
    ACLOG(4, "DATA AVAILABLE UNHANDLED\n");
  }
  void dataAvailableCallback(int sessionId, uint64_t timestamp,
                             const proj::shared_ptr<proj::IoBuffer>& buffer, uint8_t* data,
                             uint32_t length) override;
  void codecConfigCallback(uint8_t* data, uint32_t length) override;
  int setupCallback(int mediaCodecType) override;
  void playbackStartCallback(int sessionId) override;
  void playbackStopCallback(int sessionId) override;
  void channelClosedCallback() override;

  CCAudioSink* mSink = nullptr;
  AAP_StreamType mStream = 0;
  // Set while playbackStopCallback waits for the worker, so that the stop marker posts
  // mPlaybackSem only for a waiter. Atomic because the callback clears it without holding
  // mStateLock.
  std::atomic<uint8_t> mStopWaiting{0};
  // Set when a stop begins and cleared by the worker once it has run the stop marker; a start that
  // finds it set waits for that.
  uint8_t mStopPending = 0;      // guarded by mLock
  uint8_t mStartInProgress = 0;  // guarded by mLock
  proj::ProjMutex mLock;
};

// One entry of the worker's queue: an audio frame, a codec config or a stop marker. All three
// share one queue, so a stop takes effect only after the frames queued before it.
class AudioDataWorkItem : public proj::WorkItem {
 public:
  AudioDataWorkItem(CCAudioSink* sink, int sessionId, uint64_t timestamp,
                    const proj::shared_ptr<proj::IoBuffer>& buffer, const uint8_t* data,
                    uint32_t length, bool ack, bool stopMarker)
      : mSink(sink),
        mSessionId(sessionId),
        mTimestamp(timestamp),
        mBuffer(buffer),
        mAck(ack),
        mStopMarker(stopMarker) {
    if (data && length > 0) {
      // The item owns its own copy of the bytes. If the allocation fails, mLength stays 0: run()
      // then pushes nothing but still acknowledges the frame.
      mCopy = static_cast<uint8_t*>(omra_osal_mem_malloc(length));
      if (mCopy) {
        memcpy(mCopy, data, length);
        mLength = length;
      }
    }
  }
  ~AudioDataWorkItem() override {
    if (mCopy) omra_osal_mem_free(mCopy);
    mBuffer.reset();
  }
  void run() override;
  // Released to a playing player: pushed even if a repeated start made the
  // sink keep frames again before the worker got here.
  bool mToPlayer = false;

 private:
  CCAudioSink* mSink;
  int mSessionId;
  uint64_t mTimestamp;
  proj::shared_ptr<proj::IoBuffer> mBuffer;
  uint8_t* mCopy = nullptr;
  uint32_t mLength = 0;
  // True for audio frames only. Config packets and stop markers are made with false and session 0,
  // so that session number is never used.
  bool mAck;
  bool mStopMarker;  // its own flag: an empty frame is not a stop
};

// ------------------------------------------------------------------ adapter

CCAudioSink::CCAudioSink(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                         CcIfaceAudioSinkCb* iface, AAP_StreamType eStream, void* user,
                         uint8_t serviceId)
    : mReceiver(receiver), mIface(iface), mUser(user), mServiceId(serviceId), mStream(eStream) {}

CCAudioSink::~CCAudioSink() {
  // The worker goes first because the items it runs use the player and the endpoint released
  // below.
  mQueue.shutdown();
  delete mPlayer;
  sdk_release_endpoint(mReceiver, mEndpoint);
  // The flags tell which semaphores exist: an init that failed early may have made none or one,
  // and cc_audiosink_destroy clears both flags after destroying them itself.
  if (mPlaybackSemCreated) omra_osal_semaphore_destroy(&mPlaybackSem);
  if (mStartSyncSemCreated) omra_osal_semaphore_destroy(&mStartSyncSem);
}

// Builds the stream in dependency order: semaphores, callbacks, endpoint, player, worker, and
// registration last. A failure returns at once and leaves what was already made to the destructor
// or to cc_audiosink_destroy. Success is 0; failures are -1 or an AAP error code, so callers
// should test for non-zero.
int CCAudioSink::cc_audiosink_init(AAP_AudioCodecType eCodec, unsigned uiBits, const char*,
                                   AAP_ASThreadConfig* psThreads) {
  if (!codecAccepted(mStream, eCodec)) {
    ALOG_(1, "Selected codec type %d is wrong for stream type %d\n", (int)eCodec, (int)mStream);
    return -1;
  }
  mCodec = eCodec;
  if (uiBits == 0) {
    ALOG_(1, "Audio depth is zero\n");
    return -1;
  }
  mBits = uiBits;
  if (omra_osal_semaphore_create(&mPlaybackSem, 0, 0) != OMRA_SUCCESS) {
    ALOG_(1, "Couldn't create the semaphore for playback\n");
    return -1;
  }
  mPlaybackSemCreated = true;
  if (omra_osal_semaphore_create(&mStartSyncSem, 0, 0) != OMRA_SUCCESS) {
    ALOG_(1, "Semaphore creation failed for start CB sync\n");
    return -1;
  }
  mStartSyncSemCreated = true;
  // Held by the shared pointer, which deletes them when it cannot be made.
  auto* callbacks = new AudioSinkCallbacks(this, mStream);
  // The shared pointer owns the object; mCallbacks is a plain pointer to the same one, used by the
  // worker and the player for members the interface does not have.
  mCallbacksRef = proj::shared_ptr<proj::IAudioSinkCallbacks>(callbacks);
  mCallbacks = callbacks;
  mEndpoint = new proj::AudioSink(&mReceiver->router(), mServiceId);
  mEndpoint->registerCallbacks(mCallbacksRef);
  ALOG_(4, "Setting audio unack frame to %d \n", kMaxUnacked);
  mEndpoint->setMaxUnackedFrames(kMaxUnacked);

  // Two separate numberings are set here. The endpoint's codec type (1 PCM, 2 AAC LC, 4 ADTS) is
  // the one setupCallback later compares with the phone's request, while audio_type (3, 1, 2) goes
  // to the player only.
  switch (eCodec) {
    case PCM_16KHZ_1:
    case PCM_48KHZ_2:
      ALOG_(3, "Setting audio codec PCM\n");
      mEndpoint->setMediaCodecType(1);
      mConfig.audio_type = 3;
      break;
    case AAC_LC_16KHZ_1:
    case AAC_LC_48KHZ_2:
      ALOG_(3, "Setting audio AAC_LC\n");
      mEndpoint->setMediaCodecType(2);
      mConfig.audio_type = 1;
      break;
    default:
      ALOG_(3, "Setting audio AAC LC ADTS\n");
      mEndpoint->setMediaCodecType(4);
      mConfig.audio_type = 2;
      break;
  }
  // The accepted codecs come in two shapes only, 48000 Hz with two channels or 16000 Hz with one,
  // so a single flag decides both values. AAC_LC_16KHZ_1, for example, gives 16000 and 1.
  const bool wide = eCodec == PCM_48KHZ_2 || eCodec == AAC_LC_48KHZ_2 ||
                    eCodec == AAC_LC_ADTS_48KHZ_2;
  mConfig.channels = wide ? 2 : 1;
  mConfig.sample_rate = wide ? 48000 : 16000;
  mConfig.bits_per_sample = uiBits;
  ALOG_(3, "Setting sample info %d, %d, %d\n", (int)mConfig.sample_rate,
        (int)mConfig.bits_per_sample, (int)mConfig.channels);
  mEndpoint->addSupportedConfiguration(mConfig.sample_rate, mConfig.bits_per_sample,
                                       mConfig.channels);
  const char* worker = "THREAD_302";
  // Index into the caller's thread settings. It stays -1 for the SYSTEM stream, whose worker gets
  // a name but no priority or affinity from the configuration.
  int entry = -1;
  switch (mStream) {
    case AAP_AUDIO_STREAM_MEDIA:
      ALOG_(3, "Setting stream type MEDIA\n");
      mEndpoint->setAudioStreamType(3);
      worker = "THREAD_300";
      entry = 0;
      break;
    case AAP_AUDIO_STREAM_GUIDANCE:
      ALOG_(3, "Setting stream type GUIDANCE\n");
      mEndpoint->setAudioStreamType(1);
      worker = "THREAD_301";
      entry = 1;
      break;
    default:
      ALOG_(3, "Setting stream type SYSTEM\n");
      mEndpoint->setAudioStreamType(2);
      break;
  }
  mConfig.stream_type = mStream;
  uint32_t handle = 0;
  // mCallbacks comes back as pvUser in audioplayer_status_cb, which casts it to
  // AudioSinkCallbacks; the pointer passed here must keep that exact type.
  mPlayer = new AAPAudioPlayer(&handle, &mConfig, CCAudioSink::audioplayer_status_cb, mCallbacks);
  mHandle = handle;
  if (!psThreads) {
    ALOG_(1, "Invalid Thread configuration.\n ");
    return AAP_ERR_INVALID_PARAMS;
  }
  mThreads = *psThreads;
  // A sink whose queue has no thread would take the phone's audio and
  // play none of it: its init fails.
  if (!mQueue.start()) {
    ALOG_(1, "Failed to start the WorkQueue for AudioPlayer of stream %s\n", get_stream_type(mStream));
    mQueue.shutdown();
    return AAP_ERR_OS_RESOURCE;
  }
  ALOG_(4, "Starting the WorkQueue for AudioPlayer\n");
  mQueue.setName(worker);
  if (entry >= 0) {
    static const CcThreadConfigTexts kTexts = {
        kModule, kTag, 3,
        "Setting thread priority to %d, Policy %d\n",
        "Wrong scheduling policy is set %d for thread :\n",
        "Failed to set thread priority.uiStatus=%u\n",
        "Setting thread affinity to %d\n",
        "Failed to set thread priority.uiStatus=%u\n"};
    // Needs the thread id, so it has to follow mQueue.start().
    cc_apply_thread_config(mQueue.getWorkqueueThreadId(), mThreads.entries[entry], kTexts);
  }
  // Done last, so that the callbacks find the player, the semaphores and the worker in place.
  if (!mReceiver->registerService(mEndpoint)) {
    ALOG_(3, "Audio sink registration with projection receiver failed for stream %s\n",
          get_stream_type(mStream));
    return -1;
  }
  ALOG_(3, "Successfully registered Audio sink end point for stream %s\n",
        get_stream_type(mStream));
  return 0;
}

// The application's answer to the start event. It acts only between a start callback (bisPlaying
// 1) and the first successful answer (bisPlayerReady 0), so a repeated or early ready changes
// nothing. The result is 0 on every path and does not tell whether the player started. mStateLock
// is held throughout, so no new frame can slip in between starting the player and releasing the
// kept ones.
int CCAudioSink::cc_audiosink_start_noti(uint8_t ucReady) {
  proj::Autolock l(mStateLock);
  ALOG_(3, "bReady=%u, bisPlaying=%u, bisPlayerReady=%u, bDoneFinishWorkItem=%d\n", ucReady,
        bisPlaying, bisPlayerReady, bDoneFinishWorkItem);
  if (!ucReady || bisPlaying != 1 || bisPlayerReady != 0) {
    ALOG_(2, "Didn't call audio player play\n");
    return 0;
  }
  ALOG_(3, "Application responded after %zu Audio Frames\n", mQueue.keptCount());
  if (mDelayedConfig) {
    ALOG_(3, "Adding delayed audio config packet\n");
    // The config goes ahead of the kept frames because the player needs it before the audio it
    // describes. The reset below keeps it from being queued twice.
    mQueue.bufferWorkItemAtFront(mDelayedConfig);
    mDelayedConfig.reset();
  }
  if (!mPlayer) {
    ALOG_(1, "Audio Player instance not created\n");
    return 0;
  }
  // On failure bisPlayerReady stays 0, so frames go on being kept and a later ready answer tries
  // again.
  if (mPlayer->aap_audioplayer_play(mHandle) != 0) {
    ALOG_(1, "Audio player play failed!\n");
    return 0;
  }
  // Set before the release below. The worker needs mStateLock to handle an item, so by the time it
  // sees the released frames this flag is visible and they are pushed, not dropped.
  bisPlayerReady = 1;
  mPlayerPlaying = 1;
  // Every ready answer releases what its stream kept, also after a start
  // that no stop preceded (the release touches kept items only).
  mQueue.finishAllWorkItems();
  // Tells playbackStopCallback that the kept items are already out.
  bDoneFinishWorkItem = 1;
  return 0;
}

int CCAudioSink::cc_audiosink_stop() {
  if (!mPlayer) {
    ALOG_(1, "Audio player class obj is not valid\n");
    return -1;
  }
  if (mHandle == 0) {
    ALOG_(1, "Audio player handle is not valid\n");
    return -1;
  }
  const int r = mPlayer->aap_audioplayer_stop(mHandle);
  if (r != 0) ALOG_(1, "Audio player stop failed\n");
  proj::Autolock l(mStateLock);
  // Cleared whatever the player answered, so a stop marker that runs later does not stop the
  // player a second time.
  mPlayerPlaying = 0;
  return r;
}

int CCAudioSink::cc_audiosink_update_playerinfo(void* pvInfo, unsigned uiLength) {
  if (!mPlayer || !pvInfo) {
    ALOG_(1, "Invalid Audio player class obj %p or player info %p\n", (void*)mPlayer, pvInfo);
    return -1;
  }
  // Without a handle there is no player to update, and the call counts as done.
  if (mHandle == 0) return 0;
  return mPlayer->aap_audioplayer_update_info(mHandle, pvInfo, uiLength);
}

// Takes the stream down while callbacks may still be waiting: worker first, then player, then the
// waiters are woken, then the semaphores go. A zero handle is only logged and the rest still runs.
// A second call finds mPlayer null and returns -1.
int CCAudioSink::cc_audiosink_destroy() {
  if (!mPlayer) {
    ALOG_(1, "Audio player class obj is not valid\n");
    return -1;
  }
  if (mHandle == 0) ALOG_(1, "Audio player handle is not valid\n");
  {
    proj::Autolock l(mStateLock);
    // From here channelClosedCallback returns at once. Otherwise it could queue a stop marker for
    // a worker that is shutting down and wait a full second for it.
    mDestroying = 1;
  }
  // Must precede the deinit and delete below, since run() uses mPlayer and mHandle.
  mQueue.shutdown();
  const int result = mPlayer->aap_audioplayer_deinit(&mHandle);
  if (result != 0) ALOG_(1, "Audio player destroy failed\n");
  delete mPlayer;
  mPlayer = nullptr;
  // A start callback may be waiting for a stop marker that the shut-down worker will no longer
  // run; the post ends that wait early.
  if (mStartSyncSemCreated && omra_osal_semaphore_post(&mStartSyncSem) != OMRA_SUCCESS)
    ALOG_(1, "Start & Stop callback sync semaphore post failed\n");
  sdk_release_endpoint(mReceiver, mEndpoint);
  {
    proj::Autolock l(mStateLock);
    // bisPlaying still set means no stop marker has finished, so a stop callback may be waiting
    // here in the same way.
    if (bisPlaying && mPlaybackSemCreated && omra_osal_semaphore_post(&mPlaybackSem) != OMRA_SUCCESS)
      ALOG_(1, "Semaphore post failed for Audio Playback\n");
  }
  if (mPlaybackSemCreated) omra_osal_semaphore_destroy(&mPlaybackSem);
  if (mStartSyncSemCreated) omra_osal_semaphore_destroy(&mStartSyncSem);
  mPlaybackSemCreated = mStartSyncSemCreated = false;
  return result;
}

// Translates player events to the application's codes 1 to 6, with 0 for an event it does not
// know, and adds the stream and the user pointer given to the constructor.
void CCAudioSink::audioplayer_status_cb(AAPPlayer_Events eEvent, uint32_t uiValue, void* pvData,
                                        void* pvUser) {
  auto* cb = static_cast<AudioSinkCallbacks*>(pvUser);
  if (!cb || !cb->mSink || !cb->mSink->mIface) {
    ACLOG(1, "Audio sink callback is not registered\n");
    return;
  }
  uint32_t code = 0;
  switch (eEvent) {
    case AAP_PLAYER_EVENT_ERROR: ACLOG(1, "Audio player encountered some problem\n"); code = 1; break;
    case AAP_PLAYER_EVENT_READY: ACLOG(3, "Audio player is ready\n"); code = 2; break;
    case AAP_PLAYER_EVENT_PAUSED: ACLOG(3, "Audio player is paused\n"); code = 3; break;
    case AAP_PLAYER_EVENT_PLAYING: ACLOG(3, "Audio player is playing\n"); code = 4; break;
    case AAP_PLAYER_EVENT_INPUT_BUFFER: ACLOG(3, "Audio player input buffer\n"); code = 5; break;
    case AAP_PLAYER_EVENT_IDLE: ACLOG(3, "Audio player is idle\n"); code = 6; break;
    default: code = 0; break;
  }
  cb->mSink->mIface->cc_audioplayer_status_cb(code, uiValue, pvData, cb->mSink->mUser,
                                              cb->mSink->mStream);
}

// ---------------------------------------------------------------- callbacks

int AudioSinkCallbacks::setupCallback(int type) {
  if (type != 1 && type != 2 && type != 4) {
    ACLOG(1, "Source has sent wrong audio codec type. %d\n", type);
    return -20;
  }
  ACLOG(3, "Setup callback for StreamType=%s. CodecType=%d\n", get_stream_type(mStream), type);
  AAP_AudioCodecType codec = 0;
  switch (mStream) {
    case AAP_AUDIO_STREAM_MEDIA: codec = type == 1 ? PCM_48KHZ_2 : AAC_LC_48KHZ_2; break;
    case AAP_AUDIO_STREAM_GUIDANCE: codec = type == 1 ? PCM_16KHZ_1 : 0; break;
    case AAP_AUDIO_STREAM_SYSTEM: codec = type == 1 ? PCM_16KHZ_1 : AAC_LC_16KHZ_1; break;
    default: break;
  }
  // The sink announced one codec and its player plays that one: another type
  // is refused, and the announced codec (rate, channels, ADTS framing) is the
  // one reported.
  if (codec != 0 && mSink && mSink->mEndpoint) {
    if (type != mSink->mEndpoint->mediaCodecType()) {
      ACLOG(1, "Source has sent an audio codec type %d that was not offered (%d)\n", type,
            mSink->mEndpoint->mediaCodecType());
      codec = 0;
    } else {
      codec = mSink->mCodec;
    }
  }
  if (codec == 0) {
    ACLOG(1, "Sending error msg to projection receiver\n");
    return -20;
  }
  if (mSink && mSink->mIface)
    mSink->mIface->cc_audio_setup_cb(codec, mStream);
  else
    ACLOG(1, "Audio sink %p is not yet initialized\n", (void*)mSink);
  ACLOG(4, "Audio set up success\n");
  return 0;
}

// Opens a stream: waits for an unfinished stop, resets the flags so that frames are kept, then
// tells the application, whose ready answer arrives through cc_audiosink_start_noti.
void AudioSinkCallbacks::playbackStartCallback(int) {
  CCAudioSink* s = mSink;
  if (!s) {
    ACLOG(1, "Audio sink class is not initialized yet\n");
    return;
  }
  if (!s->mPlayer || s->mHandle == 0) {
    ACLOG(1, "Audio player %p, APH %#x\n", (void*)s->mPlayer, s->mHandle);
    return;
  }
  mLock.lock();
  // Set before mStopPending is tested, under the same lock the worker takes. So either the worker
  // has already cleared mStopPending and no wait is needed, or it will see this flag and post.
  mStartInProgress = 1;
  if (mStopPending) {
    const uint64_t deadline = sdk_now_ms() + 1000;
    // The lock must be free during the wait, because the worker takes it before it posts. After a
    // second without a post the start goes ahead anyway.
    mLock.unlock();
    if (sdk_sem_wait_until_ms(&s->mStartSyncSem, deadline) == OMRA_SUCCESS)
      ACLOG(4, "Got signal to notify start event\n");
    else
      ACLOG(2, "Failed to get response to Start audio player\n");
  } else {
    mLock.unlock();
  }
  {
    // The flags change before the application is told, and the lock is dropped by then: the
    // application may answer ready from inside the callback, and cc_audiosink_start_noti takes
    // this lock and requires bisPlaying to be 1.
    proj::Autolock l(s->mStateLock);
    s->bisPlayerReady = 0;
    s->bisPlaying = 1;
    // A start without a stop before it keeps afresh, as after a stop.
    s->bDoneFinishWorkItem = 0;
  }
  ACLOG(3, "Going to start the audio player for stream type=%s\n", get_stream_type(mStream));
  if (s->mIface)
    s->mIface->cc_audio_state_cb(mStream, 1);
  else
    ACLOG(1, "IfaceAudioSink CB reference is NULL\n");
  proj::Autolock l(mLock);
  mStartInProgress = 0;
}

void AudioSinkCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                               const proj::shared_ptr<proj::IoBuffer>& buffer,
                                               uint8_t* data, uint32_t length) {
  CCAudioSink* s = mSink;
  ACLOG(0, "ADA\n");
  if (!s) {
    ACLOG(1, "Either Audio sink obj %p or WorkItem is NULL\n", (void*)s);
    return;
  }
  // The bytes are copied before mStateLock is taken, so the copying does not hold up the worker.
  auto* frame = new AudioDataWorkItem(s, sessionId, timestamp, buffer, data, length, true, false);
  proj::shared_ptr<proj::WorkItem> item(frame);
  // Covers both the ready test and the queuing, so a frame cannot overtake the kept ones that
  // cc_audiosink_start_noti is releasing.
  proj::Autolock l(s->mStateLock);
  if (s->bisPlayerReady) {
    if (s->mQueue.currentBufferSize() >= CCAudioSink::kQueueBound) {
      ACLOG(2, "Audio queue holds %zu frames: dropping this one\n", CCAudioSink::kQueueBound);
      return;
    }
    frame->mToPlayer = true;
    s->mQueue.queueWork(item);
    return;
  }
  // Frames released earlier may still wait for the worker: only the kept
  // ones count, and only they are dropped.
  if (s->mQueue.keptCount() > 3) {
    ACLOG(2, "Dropping the oldest Audioframe\n");
    s->mQueue.deQueueOldestFrame();
    // The removed frame never reaches run(), where frames are normally acknowledged, so its
    // acknowledgement is sent here; without it the phone would count the frame against its
    // unacknowledged limit.
    if (s->mEndpoint) s->mEndpoint->ackFrames(sessionId, 1);
  }
  s->mQueue.bufferWorkItem(item);
}

void AudioSinkCallbacks::codecConfigCallback(uint8_t* data, uint32_t length) {
  CCAudioSink* s = mSink;
  if (!s) {
    ACLOG(1, "Either Audio sink obj %p or WorkItem is NULL\n", (void*)s);
    return;
  }
  auto* config = new AudioDataWorkItem(s, 0, 0, proj::shared_ptr<proj::IoBuffer>(), data, length,
                                      false, false);
  proj::shared_ptr<proj::WorkItem> item(config);
  proj::Autolock l(s->mStateLock);
  if (s->bisPlayerReady) {
    config->mToPlayer = true;
    s->mQueue.queueWork(item);
  } else {
    // Kept apart from the frames, so it neither counts towards the four nor gets dropped as the
    // oldest. A newer config replaces one still waiting.
    s->mDelayedConfig = item;
  }
}

// Ends a stream by sending a marker through the queue and waiting up to a second for the worker to
// reach it, so audio queued earlier is handled first. The application is told of the stop (state
// 2) even when the wait runs out.
void AudioSinkCallbacks::playbackStopCallback(int) {
  CCAudioSink* s = mSink;
  if (!s || !s->mIface) {
    ACLOG(1, "Audio sink %p instance was not created\n", (void*)s);
    return;
  }
  {
    proj::Autolock l(mLock);
    mStopPending = 1;
  }
  {
    proj::Autolock l(s->mStateLock);
    proj::shared_ptr<proj::WorkItem> marker(new AudioDataWorkItem(
        s, 0, 0, proj::shared_ptr<proj::IoBuffer>(), nullptr, 0, false, true));
    if (s->bisPlayerReady) {
      s->mQueue.queueWork(marker);
    } else {
      // The application has not answered ready since the last start, so the marker joins the kept
      // frames and all are released together. The worker acknowledges those frames without playing
      // them, then reaches the marker and wakes this callback.
      s->mQueue.bufferWorkItem(marker);
      if (!s->bDoneFinishWorkItem) {
        s->mQueue.finishAllWorkItems();
        s->bDoneFinishWorkItem = 1;
      }
    }
    // Set before mStateLock is released. The worker may already have picked up the marker, but it
    // takes that lock before it reads the flag and so cannot miss it.
    mStopWaiting.store(1);
  }
  ACLOG(3, "Waiting for the buffer to be empty\n");
  if (sdk_sem_wait_until_ms(&s->mPlaybackSem, sdk_now_ms() + 1000) == OMRA_SUCCESS)
    ACLOG(4, "Got signal to notify stop event\n");
  else
    ACLOG(2, "Failed to get response to Stop audio player\n");
  // A marker that runs after a timed-out wait then posts nothing. A leftover post would make the
  // next stop return before its audio was handled.
  mStopWaiting.store(0);
  {
    proj::Autolock l(s->mStateLock);
    s->bDoneFinishWorkItem = 0;
  }
  s->mIface->cc_audio_state_cb(mStream, 2);
}

// Applies the stop sequence when the channel goes away under a playing stream. Both locks are
// released again before the call at the end, because playbackStopCallback takes each of them
// itself.
void AudioSinkCallbacks::channelClosedCallback() {
  CCAudioSink* s = mSink;
  if (!s) return;
  {
    proj::Autolock l(s->mStateLock);
    if (!s->bisPlaying || s->mDestroying) return;
  }
  {
    proj::Autolock l(mLock);
    if (mStopPending) return;  // a stop of the phone's is under way
  }
  // The phone can no longer stop a stream on a closed channel: it ends as
  // the phone's stop would end it.
  ACLOG(3, "Channel of stream %s closed while playing: stopping it\n", get_stream_type(mStream));
  playbackStopCallback(s->mEndpoint ? s->mEndpoint->sessionId() : 0);
}

// ---------------------------------------------------------------- work item

void AudioDataWorkItem::run() {
  CCAudioSink* s = mSink;
  if (!s) {
    ACLOG(1, "AudioSink obj is NULL\n");
    return;
  }
  if (!s->mEndpoint || !s->mIface || !s->mCallbacks || !s->mPlayer || s->mHandle == 0) {
    ACLOG(1, "AudioSinkEP=%p, IAudioSinkCb=%p, AudioSinkCb=%p, AP=%p, APH=%#x\n",
          (void*)s->mEndpoint, (void*)s->mIface, (void*)s->mCallbacks, (void*)s->mPlayer,
          s->mHandle);
    return;
  }
  AudioSinkCallbacks* cb = s->mCallbacks;
  if (mStopMarker) {
    ACLOG(3, "Going to stop the audio player\n");
    {
      proj::Autolock l(s->mStateLock);
      // A player that plays is stopped, also when a repeated start made the
      // sink wait for a new ready answer before this stop.
      if (s->mPlayerPlaying) {
        if (s->mPlayer->aap_audioplayer_stop(s->mHandle) == -1)
          ACLOG(1, "Failed to stop the player\n");
        s->mPlayerPlaying = 0;
      } else {
        ACLOG(2, "Didn't call audio player stop since player is not ready\n");
      }
      // Cleared even if the player was not running or failed to stop. bisPlayerReady is left alone
      // here; the next start callback resets it.
      s->bisPlaying = 0;
    }
    {
      proj::Autolock l(cb->mLock);
      // Posted only when a start has announced itself, and together with clearing mStopPending
      // under mLock, which is the other half of the check in playbackStartCallback.
      if (cb->mStartInProgress) omra_osal_semaphore_post(&s->mStartSyncSem);
      cb->mStopPending = 0;
    }
    // Taken once more so the stop callback's flag, set under it, is seen.
    proj::Autolock l(s->mStateLock);
    if (cb->mStopWaiting.load() && omra_osal_semaphore_post(&s->mPlaybackSem) != OMRA_SUCCESS)
      ACLOG(1, "Semaphore post failed for Audio Playback\n");
    return;
  }
  proj::Autolock l(s->mStateLock);
  // mToPlayer is fixed when the item is queued, bisPlayerReady is read now. Kept frames released
  // by a ready answer rely on the second, since nothing sets mToPlayer on them.
  if (s->bisPlayerReady || mToPlayer) {
    if (mLength > 0) {
      // Monotonic: a step of the wall clock does not move the player's stamps.
      mTimestamp = sdk_now_us();
      s->mPlayer->aap_audioplayer_push_buffer(s->mHandle, mCopy, mLength, mTimestamp);
    }
  } else {
    ACLOG(2, "Dropped AudioFrame,Player Not ready\n");
  }
  // Sent for dropped and empty frames too, so the phone's count of unacknowledged frames goes down
  // whether or not the audio was played.
  if (mAck) s->mEndpoint->ackFrames(mSessionId, 1);
}
