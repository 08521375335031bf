// Video sink adapter: the receiver's video endpoint on one side, the
// platform video player on "THREAD_400" on the other.
#include <aap/aap_util.h>
#include <aap/cc_video_sink.h>
#include <semaphore.h>

#include <cstdlib>
#include <cstring>

#include "cc_thread_config.h"
#include "sdk_clock.h"
#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 0x20;
constexpr const char* kTag = "VIDEOSINK";
constexpr const char* kCbTag = "VIDEOSINKCB";
// Given to the endpoint in cc_videosink_init as its limit of unacknowledged frames. run()
// acknowledges one frame at a time, after the player has taken it, so the player's pace holds back
// the source.
constexpr int kMaxUnacked = 4;
// A frame that finds this many items stored is dropped (twice the window).
constexpr size_t kQueueBound = 2 * kMaxUnacked;
// Data and codec config items carry a payload for the player. Start and stop items carry none and
// are queued by handshake(), which waits for the worker's answer.
enum : int { kItemData = 1, kItemCodecConfig = 2, kItemStart = 3, kItemStop = 4 };

#define VLOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)
#define VCLOG(level, ...) SDK_LOG((level), kModule, kCbTag, __VA_ARGS__)
}  // namespace

// Receives the endpoint's callbacks and moves the player work that follows them onto the sink's
// work queue. Frames and codec data are queued and forgotten, while start and stop also wait
// briefly for the worker. Setup, focus and configuration callbacks are handled directly on the
// calling thread.
class VideoSinkCallbacks : public proj::IVideoSinkCallbacks {
 public:
  // Each semaphore has a flag that records whether it was created, so that the destructor destroys
  // just those that exist. A failed creation is logged and does not stop the construction.
  explicit VideoSinkCallbacks(CCVideoSink* sink) : mSink(sink) {
    if (omra_osal_semaphore_create(&mStopSem, 0, 0) != OMRA_SUCCESS)
      VCLOG(1, "Semaphore creation failed for stop CB sync\n");
    else
      mStopSemOk = true;
    if (omra_osal_semaphore_create(&mStartSem, 0, 0) != OMRA_SUCCESS)
      VCLOG(1, "Semaphore creation failed for start CB sync\n");
    else
      mStartSemOk = true;
  }
  ~VideoSinkCallbacks() override {
    if (mStopSemOk) omra_osal_semaphore_destroy(&mStopSem);
    if (mStartSemOk) omra_osal_semaphore_destroy(&mStartSem);
  }

  // Frames offered through this raw pointer overload are ignored. The overload that also passes
  // the shared IoBuffer is the one that queues them.
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {}
  void dataAvailableCallback(int sessionId, uint64_t timestamp,
                             const proj::shared_ptr<proj::IoBuffer>& buffer, uint8_t* data,
                             uint32_t length) override;
  void codecConfigCallback(uint8_t* data, uint32_t length) override;
  int setupCallback(int mediaCodecType) override;
  void playbackStartCallback(int sessionId) override;
  void playbackStopCallback(int sessionId) override;
  void sourceVideoConfigCallback(int index) override;
  void videoFocusCallback(int focusMode, int reason) override;

  // Not owned. The sink holds this object through mCallbacksRef and also reaches it through the
  // raw pointer mCallbacks.
  CCVideoSink* mSink;
  // Filled in by cc_videosink_init and applied to the queue's thread when
  // sourceVideoConfigCallback creates the player.
  AAP_ARThreadConfig mThreadConfig{};
  sem_t mStopSem;
  sem_t mStartSem;
  bool mStopSemOk = false;
  bool mStartSemOk = false;
  // Set to 1 while handshake() is waiting. The worker posts the matching semaphore only if it
  // finds the flag set, since a post without a waiter would stay counted and end a later wait
  // early.
  std::atomic<uint8_t> mStopWaiting{0};
  std::atomic<uint8_t> mStartWaiting{0};
  // Decide whether the client hears of a start or stop. The worker clears reportStartCb when play
  // fails, and handshake() then clears reportStopCb, so the client is not told of the stop of a
  // playback it never saw start.
  std::atomic<uint8_t> reportStartCb{1};
  std::atomic<uint8_t> reportStopCb{1};
  // Index of the configuration the player runs with, or -1 before a player has been created.
  std::atomic<int> mCurrentIndex{-1};

 private:
  void handshake(int type, int sessionId);
};

// One unit of work for the queue's thread. It owns a copy of its payload, so it does not depend on
// the callback's data pointer after the callback returns.
class VideoDataWorkItem : public proj::WorkItem {
 public:
  VideoDataWorkItem(int type, CCVideoSink* sink, int sessionId, uint64_t timestamp,
                    const proj::shared_ptr<proj::IoBuffer>& buffer, const uint8_t* data,
                    uint32_t length)
      : mType(type), mSink(sink), mSessionId(sessionId), mTimestamp(timestamp), mBuffer(buffer) {
    // mLength is set only once the copy exists. If the allocation fails it stays 0, and run() then
    // treats a data item like an empty frame: it acknowledges it and pushes nothing.
    if (data && length > 0) {
      mCopy = static_cast<uint8_t*>(omra_osal_mem_malloc(length));
      if (mCopy) {
        memcpy(mCopy, data, length);
        mLength = length;
      }
    }
  }
  ~VideoDataWorkItem() override {
    if (mCopy) omra_osal_mem_free(mCopy);
    mBuffer.reset();
  }
  void run() override;

 private:
  int mType;
  CCVideoSink* mSink;
  int mSessionId;
  // Holds the callback's timestamp only until run() starts, which overwrites it with the local
  // clock before the push.
  uint64_t mTimestamp;
  // Keeps a reference to the source buffer for the life of the item. The player is fed from mCopy,
  // not from this buffer.
  proj::shared_ptr<proj::IoBuffer> mBuffer;
  uint8_t* mCopy = nullptr;
  uint32_t mLength = 0;
};

// ------------------------------------------------------------------ adapter

CCVideoSink::CCVideoSink(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                         CcIfaceVideoSinkCb* iface, void* user, uint8_t serviceId,
                         bool focusOnSetup)
    : mReceiver(receiver),
      mIface(iface),
      mUser(user),
      mServiceId(serviceId),
      mFocusOnSetup(focusOnSetup) {}

// The queue is shut down first because its items use the player and the endpoint. After a
// completed cc_videosink_destroy the player, queue and pending info pointers are null, so those
// steps do nothing here.
CCVideoSink::~CCVideoSink() {
  // Destroy normally ran; what it left (or everything, when it did not) goes here.
  if (mQueue) mQueue->shutdown();
  delete mPlayer;
  sdk_release_endpoint(mReceiver, mEndpoint);
  delete mQueue;
  if (mPendingInfo) omra_osal_mem_free(mPendingInfo);
}

// Checks the parameters before it changes any member, then builds the queue, the callbacks and the
// endpoint, and registers the endpoint last. The player is not created here: its size depends on
// the configuration chosen later, which arrives in sourceVideoConfigCallback. Returns 0 on
// success, -1 or an AAP_ERR code on failure.
int CCVideoSink::cc_videosink_init(AAP_CcVSInitParams* p) {
  if (!p) {
    VLOG(1, "Invalid video sink init parameters\n");
    return -1;
  }
  if (p->fps != 30 && p->fps != 60) {
    VLOG(1, "Wrong FPS value, uiVideoFps = %d\n", (int)p->fps);
    return -1;
  }
  // The limit of 3 matches the slots 0 to 2 of mConfigTable that are filled below.
  if (p->num_resolutions < 1 || p->num_resolutions > 3 || !p->resolutions) {
    VLOG(1, "Wrong no of resolutions, uiNoVideoResolution = %d\n", (int)p->num_resolutions);
    return -1;
  }
  if (p->codec < 1 || p->codec > 3) {
    VLOG(1, "Wrong codec type %d\n", (int)p->codec);
    return -1;
  }
  if (p->display_width == 0) {
    VLOG(1, "Wrong display width, uiDisplayWidth = %d\n", (int)p->display_width);
    return -1;
  }
  if (p->display_height == 0) {
    VLOG(1, "Wrong display height, uiDisplayHeight = %d\n", (int)p->display_height);
    return -1;
  }
  mFps = p->fps;
  mNumResolutions = p->num_resolutions;
  // The list is copied, so the caller's array need not outlive this call.
  memcpy(mResolutions, p->resolutions, sizeof(AAP_CcVSResolution) * mNumResolutions);
  mCodec = p->codec;
  mDisplayWidth = p->display_width;
  mDisplayHeight = p->display_height;
  mDecoderAddDepth = p->decoder_additional_depth;
  mPixelAspectRatio = p->pixel_aspect_ratio;
  mWindow = p->window;
  mViewingDistance = p->viewing_distance_mm;

  mQueue = new AapWorkQueue(1);
  // Held by the shared pointer, which deletes them when it cannot be made.
  auto* callbacks = new VideoSinkCallbacks(this);
  mCallbacksRef = proj::shared_ptr<proj::IVideoSinkCallbacks>(callbacks);
  // A second pointer to the same object, typed as the derived class. It gives access to the
  // semaphores, flags and thread configuration, which the interface behind mCallbacksRef does not
  // expose. It must not be deleted.
  mCallbacks = callbacks;
  // From here on, a failure leaves the objects already made in the members. cc_videosink_destroy
  // returns -1 without releasing them because there is no player yet, so the destructor does the
  // cleanup.
  if (!p->thread_config) {
    VLOG(3, "Invalid thread configurationfor video sink workqueue thread.\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  mCallbacks->mThreadConfig = *p->thread_config;
  // Started here, with the session: a queue without its thread would take
  // the phone's frames once it chose a configuration and show none.
  if (!mQueue->start()) {
    VLOG(1, "Failed to start the video work queue\n");
    mQueue->shutdown();
    return AAP_ERR_OS_RESOURCE;
  }
  mQueue->setName("THREAD_400");

  // Callbacks, frame window, codec and configurations are all set before registerService, so the
  // endpoint is complete when the receiver gets it.
  mEndpoint = new proj::VideoSink(&mReceiver->router(), mServiceId, mFocusOnSetup);
  VLOG(3, "View Distance is set to %u mm\n", mViewingDistance);
  mEndpoint->setViewingDistance((int)mViewingDistance);
  mEndpoint->registerCallbacks(mCallbacksRef);
  mEndpoint->setMaxUnackedFrames(kMaxUnacked);
  // The same value that setupCallback accepts. The codec from the parameters is not used here; it
  // only enters the player configuration.
  mEndpoint->setMediaCodecType(3);

  // Indexed by the resolution code 1 to 3, with an unused entry at 0. The range check in the loop
  // must stay ahead of the lookup.
  static const char* const kNames[] = {"", "480p", "720p", "1080p"};
  for (uint32_t i = 0; i < mNumResolutions; i++) {
    const AAP_CcVSResolution& r = mResolutions[i];
    // A bad entry is skipped and the remaining ones are still offered.
    if (r.resolution < 1 || r.resolution > 3) {
      VLOG(1, "WRONG : Resolution: %d\n", (int)r.resolution);
      continue;
    }
    VLOG(3, "ADDING Resolution:%s RealDensity:%d, Density:%d, WM=%d, HM=%d\n",
         kNames[r.resolution], (int)r.real_density, (int)r.density, (int)r.width_margin,
         (int)r.height_margin);
    // The endpoint chooses the index, and the source later names its choice by that index. The
    // entry is therefore filed under the returned value and not under i: if the third entry is
    // given index 1 because the second was skipped, it goes into slot 1.
    const int index = mEndpoint->addSupportedConfiguration(
        (int)r.resolution, (int)mFps, (int)r.width_margin, (int)r.height_margin, (int)r.density,
        (int)r.real_density, (int)mDecoderAddDepth, (int)mPixelAspectRatio);
    if (index >= 0 && index <= 2) {
      mConfigTable[index] = r;
      VLOG(3, "Supported configuration. Index=%d,Res=%#x\n", index, (unsigned)r.resolution);
    }
  }
  if (!mReceiver->registerService(mEndpoint)) {
    VLOG(1, "Video sink registered with projection receiver is failed\n");
    return -1;
  }
  VLOG(3, "Successfully registered Video sink end point\n");
  return 0;
}

// Translates the state into the endpoint's focus modes 1, 2 and 3. Any other state is logged and
// returns -1 without a call to the endpoint.
int CCVideoSink::cc_videosink_setfocus(AAP_StreamState eState, bool bUnsolicited) {
  if (!mEndpoint) {
    VLOG(1, "Video sink end point is not yet initialized\n");
    return -1;
  }
  int result = 0;
  switch (eState) {
    case AAP_VIDEO_STATE_PROJECTION:
      mEndpoint->setVideoFocus(1, bUnsolicited);
      VLOG(3, "Successfully set video focus to projection state. bIsSolicited:%d\n", bUnsolicited);
      break;
    case AAP_VIDEO_STATE_NATIVE:
      mEndpoint->setVideoFocus(2, bUnsolicited);
      VLOG(3, "Successfully set video focus to native state. bIsSolicited:%d\n", bUnsolicited);
      break;
    case AAP_VIDEO_STATE_NATIVE_TRANSIENT:
      mEndpoint->setVideoFocus(3, bUnsolicited);
      VLOG(3, "Successfully set video focus to native transient state. bIsSolicited:%d\n",
           bUnsolicited);
      break;
    default:
      VLOG(1, "Couldn't set video focus notification %#X\n", eState);
      result = -1;
      break;
  }
  VLOG(3, "SET VIDEO FOCUS. State:%s bIsSolicited:%d\n", get_stream_state(eState), bUnsolicited);
  return result;
}

// Before a player exists the info is copied and kept, and sourceVideoConfigCallback hands it over
// once there is a player with a valid handle. Afterwards it goes straight to the player.
int CCVideoSink::cc_videosink_update_playerinfo(void* pvInfo, unsigned uiLength) {
  if (!pvInfo || uiLength == 0) {
    VLOG(1, "Player info %p is NULL or data length %u is 0\n", pvInfo, uiLength);
    return -1;
  }
  if (!mPlayer) {
    uint8_t* copy = static_cast<uint8_t*>(omra_osal_mem_malloc(uiLength));
    if (!copy) {
      VLOG(1, "Couldn't allocate mem for player info\n");
      return -1;
    }
    memcpy(copy, pvInfo, uiLength);
    // The older pending copy is freed only after the new one has been made, so a failed allocation
    // leaves the earlier info in place. Only the latest info is kept.
    if (mPendingInfo) omra_osal_mem_free(mPendingInfo);
    mPendingInfo = copy;
    mPendingInfoLength = uiLength;
    return 0;
  }
  const uint32_t handle = mHandle.load();
  if (handle == 0) return 0;
  if (mPlayer->aap_videoplayer_update_info(handle, pvInfo, uiLength) != 0) {
    VLOG(1, "Failed to update the player info\n");
    return -1;
  }
  return 0;
}

// Stops the player directly on the caller's thread, without passing through the work queue, and
// returns the player's own result. The player and its handle stay in place.
int CCVideoSink::cc_videosink_stop() {
  if (!mPlayer) {
    VLOG(1, "Video player class obj is not valid\n");
    return -1;
  }
  const uint32_t handle = mHandle.load();
  if (handle == 0) {
    VLOG(1, "Video player handle is not valid\n");
    return -1;
  }
  const int r = mPlayer->aap_videoplayer_stop(handle);
  if (r != 0) VLOG(1, "Video player stop failed\n");
  return r;
}

// Takes the sink down after a player has been created. Without a player it returns -1 and releases
// nothing, leaving that to the destructor. A failed deinit is reported in the result but does not
// stop the rest of the cleanup.
int CCVideoSink::cc_videosink_destroy() {
  if (!mPlayer) {
    VLOG(1, "Video player class obj is not valid\n");
    return -1;
  }
  // Comes before the player is touched, because queued items call the player through mPlayer and
  // mHandle.
  if (mQueue) mQueue->shutdown();
  int result = 0;
  const uint32_t handle = mHandle.load();
  if (handle != 0) {
    result = mPlayer->aap_videoplayer_deinit(handle);
    if (result != 0) VLOG(1, "Video player deinit failed\n");
    mHandle.store(0);
  } else {
    VLOG(1, "Video player handle is not valid\n");
  }
  if (mPendingInfo) omra_osal_mem_free(mPendingInfo);
  mPendingInfo = nullptr;
  mPendingInfoLength = 0;
  mPlayerInitialised.store(false);
  delete mPlayer;
  mPlayer = nullptr;
  // Released before the queue object is deleted, because the endpoint's callbacks dereference
  // mQueue.
  sdk_release_endpoint(mReceiver, mEndpoint);
  delete mQueue;
  mQueue = nullptr;
  return result;
}

// Static so that it can serve as the player's callback. pvUser is the VideoSinkCallbacks object
// passed to the AAPVideoPlayer constructor, not the sink, and the cast relies on that. The event
// is translated into the client's status code; an unknown event is still forwarded, as 0. The
// value and data pass through unchanged.
void CCVideoSink::videoplayer_status_cb(AAPPlayer_Events eEvent, uint32_t uiValue, void* pvData,
                                        void* pvUser) {
  auto* cb = static_cast<VideoSinkCallbacks*>(pvUser);
  if (!cb || !cb->mSink || !cb->mSink->mIface) {
    VCLOG(1, "Video sink CB ref is %p\n", pvUser);
    return;
  }
  uint32_t code = 0;
  switch (eEvent) {
    case AAP_PLAYER_EVENT_ERROR: VCLOG(1, "Video player encountered some problem\n"); code = 1; break;
    case AAP_PLAYER_EVENT_READY: VCLOG(3, "Video player is ready\n"); code = 2; break;
    case AAP_PLAYER_EVENT_PAUSED: VCLOG(3, "Video player is paused\n"); code = 3; break;
    case AAP_PLAYER_EVENT_PLAYING: VCLOG(3, "Video player is playing\n"); code = 4; break;
    case AAP_PLAYER_EVENT_IDLE: VCLOG(3, "Video player is idle\n"); code = 6; break;
    default: code = 0; break;
  }
  cb->mSink->mIface->cc_videoplayer_status_cb(code, uiValue, pvData, cb->mSink->mUser);
}

// ---------------------------------------------------------------- callbacks

void VideoSinkCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                               const proj::shared_ptr<proj::IoBuffer>& buffer,
                                               uint8_t* data, uint32_t length) {
  if (!mSink || !mSink->mQueue) {
    VCLOG(1, "Video sink obj is NULL\n");
    return;
  }
  // With 7 items stored the frame is still queued; with 8 it is dropped, before any copy is made.
  // This limits memory and delay when the player falls behind. Codec config, start and stop items
  // skip this check, so a full queue does not discard them.
  if (mSink->mQueue->currentBufferSize() >= kQueueBound) {
    VCLOG(2, "Video queue holds %zu frames: dropping this one\n", kQueueBound);
    return;
  }
  proj::shared_ptr<proj::WorkItem> item(
      new VideoDataWorkItem(kItemData, mSink, sessionId, timestamp, buffer, data, length));
  VCLOG(0, "VDA Len=%zu\n", (size_t)length);
  mSink->mQueue->queueWork(item);
}

// The work item copies the bytes. Going through the same queue as the frames keeps the codec data
// from being pushed on a different thread than theirs.
void VideoSinkCallbacks::codecConfigCallback(uint8_t* data, uint32_t length) {
  VCLOG(4, "codec data len %d\n", (int)length);
  if (!mSink || !mSink->mQueue) {
    VCLOG(1, "Video sink obj is NULL\n");
    return;
  }
  proj::shared_ptr<proj::WorkItem> item(new VideoDataWorkItem(
      kItemCodecConfig, mSink, 0, 0, proj::shared_ptr<proj::IoBuffer>(), data, length));
  mSink->mQueue->queueWork(item);
}

// Accepts only the codec type that cc_videosink_init announced. Any other type is reported to the
// client through the error callback and refused with -20.
int VideoSinkCallbacks::setupCallback(int mediaCodecType) {
  if (!mSink || !mSink->mIface) {
    VCLOG(1, "Video sink %p instance was not created\n", (void*)mSink);
    return 0;
  }
  VCLOG(3, "Got video setup cb %d\n", mediaCodecType);
  if (mediaCodecType == 3) {
    mSink->mIface->cc_video_setup_cb();
    return 0;
  }
  VCLOG(1, "Source has sent wrong video codec type. %d\n", mediaCodecType);
  mSink->mIface->cc_video_setup_error_cb();
  return -20;
}

// Queues a start or stop item and blocks the calling thread for up to about 100 ms until the
// worker has tried it, then tells the client. A timeout is only logged: if the worker has not
// cleared reportStartCb by then, the start is reported as usual.
void VideoSinkCallbacks::handshake(int type, int sessionId) {
  const bool start = type == kItemStart;
  if (!mSink || !mSink->mQueue) {
    VCLOG(1, "Video sink class is not initialized yet\n");
    return;
  }
  // A new start forgets what an earlier failed start left behind, so both of its events are
  // reportable again.
  if (start) {
    reportStartCb.store(1);
    reportStopCb.store(1);
  }
  std::atomic<uint8_t>& waiting = start ? mStartWaiting : mStopWaiting;
  sem_t* sem = start ? &mStartSem : &mStopSem;
  // Must be set before the item is queued. Otherwise a fast worker could finish, see 0 and skip
  // the post, and this thread would wait the full 100 ms for nothing.
  waiting.store(1);
  mSink->mQueue->queueWork(proj::shared_ptr<proj::WorkItem>(new VideoDataWorkItem(
      type, mSink, sessionId, 0, proj::shared_ptr<proj::IoBuffer>(), nullptr, 0)));
  // The wait takes a point in time, not a duration, hence the current time plus 100.
  if (sdk_sem_wait_until_ms(sem, sdk_now_ms() + 100) == OMRA_SUCCESS)
    VCLOG(4, "Got response from run thread within the timeout\n");
  else if (start)
    VCLOG(2, "Failed to get response from run thread for video player start\n");
  else
    VCLOG(2, "Failed to get response from run thread for video player stop\n");
  waiting.store(0);
  if (start) {
    if (mSink->mIface && reportStartCb.load() == 1) {
      mSink->mIface->cc_video_playback_start_cb(sessionId);
    } else {
      VCLOG(1, "IfaceVideoSink CB reference is NULL or reportStartCb=%d\n", reportStartCb.load());
      // The start failed, so the client is not told. For example, play fails and reportStartCb is
      // 0: it goes back to 1 and reportStopCb becomes 0. The next stop then takes its own else
      // branch, stays silent and sets reportStopCb back to 1.
      reportStartCb.store(1);
      reportStopCb.store(0);
    }
  } else {
    if (mSink->mIface && reportStopCb.load() == 1) {
      mSink->mIface->cc_video_playback_stop_cb(sessionId);
    } else {
      VCLOG(1, "IfaceVideoSink CB reference is NULL or reportStopCb=%d\n", reportStopCb.load());
      reportStopCb.store(1);
    }
  }
}

void VideoSinkCallbacks::playbackStartCallback(int sessionId) {
  VCLOG(3, "Video playback start callback\n");
  handshake(kItemStart, sessionId);
}

void VideoSinkCallbacks::playbackStopCallback(int sessionId) {
  VCLOG(3, "Video playback stop callback\n");
  VCLOG(3, "Going to stop the video player\n");
  handshake(kItemStop, sessionId);
}

// Called with the index of the chosen configuration. The first valid call creates the player, a
// call with a different index reconfigures it, and a repeated index leaves it as it is. Pending
// player info is then delivered and the client is told the resolution.
void VideoSinkCallbacks::sourceVideoConfigCallback(int index) {
  VCLOG(3, "Source video config callback. Index %d\n", index);
  CCVideoSink* s = mSink;
  if (!s) {
    VCLOG(1, "Video sink %p instance was not created\n", (void*)s);
    return;
  }
  if (index >= (int)s->mNumResolutions) {
    VCLOG(1, "Source video config has selected out of bound index %d\n", index);
    return;
  }
  // cc_videosink_init stores only entries with resolution 1 to 3, so a 0 here means that nothing
  // was stored under this index. The check also keeps the size lookups below within their tables.
  if (index < 0 || index > 2 || s->mConfigTable[index].resolution == 0) {
    VCLOG(2, "Index %d is wrong\n", index);
    return;
  }
  const AAP_CcVSResolution& e = s->mConfigTable[index];
  AAPVideoPlayerConfig c;
  memset(&c, 0, sizeof(c));
  c.frame_rate = s->mFps;
  // Indexed by the resolution code: code 2 gives 1280 by 720. These are the sizes of the coded
  // video, while the display size comes from the init parameters.
  static const uint32_t kW[] = {0, 800, 1280, 1920}, kH[] = {0, 480, 720, 1080};
  c.video_width = kW[e.resolution];
  c.video_height = kH[e.resolution];
  c.display_width = s->mDisplayWidth;
  c.display_height = s->mDisplayHeight;
  c.width_margin = e.width_margin;
  c.height_margin = e.height_margin;
  c.density = e.density;
  c.real_density = e.real_density;
  c.decoder_additional_depth = s->mDecoderAddDepth;
  // The codecs 1, 2 and 3 all become the player's value 4. Since cc_videosink_init admits no
  // others, 0 is only a fallback.
  c.codec = (s->mCodec >= 1 && s->mCodec <= 3) ? 4 : 0;
  c.reserved = 0;
  // Copies the bytes of the window value itself, so mWindow must be at least as large as c.window.
  memcpy(c.window, &s->mWindow, sizeof(c.window));
  VCLOG(3, "FPS=%u, VideoWidth=%u, VideoHeight=%u, DisplayWidth=%u, DisplayHeight=%u\n",
        c.frame_rate, c.video_width, c.video_height, c.display_width, c.display_height);
  VCLOG(3, "DisplayDensity=%u, DisplayRealDensity=%u, VideoCodec=%d, WinID=%lu, DecoderAddDepth=%d\n",
        c.density, c.real_density, (int)c.codec, (unsigned long)s->mWindow,
        (int)c.decoder_additional_depth);
  VCLOG(3, "Initializing video player with res %d\n", (int)e.resolution);

  if (!s->mPlayerInitialised.load()) {
    uint32_t handle = 0;
    // The constructor returns the handle through its first argument. The callbacks object goes
    // along as user data and comes back as pvUser in videoplayer_status_cb.
    s->mPlayer = new AAPVideoPlayer(&handle, CCVideoSink::videoplayer_status_cb, this, &c);
    s->mHandle.store(handle);
    mCurrentIndex.store(index);
    VCLOG(3, "Video player init done with index %d\n", index);
    s->mPlayerInitialised.store(true);
    static const CcThreadConfigTexts kTexts = {
        kModule, kCbTag, 3,
        "Setting Video Sink thread priority to %d, Policy %d\n",
        "Wrong scheduling policy is set %d for Video sink thread.\n",
        "Failed to set Video sink thread priority.uiStatus=%u\n",
        "Setting Video sink thread affinity: %d\n",
        "Failed to set Video sink thread affinity.uiStatus=%u\n"};
    // The thread already exists, since cc_videosink_init started the queue. Only the call that
    // creates the player reaches this, so later configuration changes leave priority and affinity
    // alone.
    cc_apply_thread_config(s->mQueue->getWorkqueueThreadId(), mThreadConfig, kTexts);
  } else if (index == mCurrentIndex.load() || mCurrentIndex.load() == -1) {
    VCLOG(3, "Video player is already initialized\n");
  } else {
    uint32_t handle = s->mHandle.load();
    // The handle is passed by address and stored again because the update may change it.
    // mCurrentIndex moves only on success: if a change from 0 to 1 fails it stays 0, and a further
    // callback with 1 tries again.
    if (s->mPlayer->aap_videoplayer_update_config(&handle, &c) == 0) {
      s->mHandle.store(handle);
      VCLOG(3, "Video configuration updated successfully\n");
      mCurrentIndex.store(index);
    } else {
      VCLOG(1, "Video config updation failed\n");
    }
  }
  // The pending copy is released only after the player has accepted it. On failure it is kept and
  // offered again at the next configuration callback.
  if (s->mPendingInfo && s->mHandle.load() != 0) {
    if (s->mPlayer->aap_videoplayer_update_info(s->mHandle.load(), s->mPendingInfo,
                                                s->mPendingInfoLength) == 0) {
      omra_osal_mem_free(s->mPendingInfo);
      s->mPendingInfo = nullptr;
      s->mPendingInfoLength = 0;
    } else {
      VCLOG(1, "Failed to update the player info\n");
    }
  }
  if (s->mIface)
    s->mIface->cc_source_video_config_cb(e.resolution);
  else
    VCLOG(1, "IfaceVideoSink CB reference is NULL\n");
}

// Only translates the source's request and forwards it to the client. The focus itself is changed
// by cc_videosink_setfocus. An unknown mode is dropped with a log line.
void VideoSinkCallbacks::videoFocusCallback(int focusMode, int reason) {
  AAP_StreamRequest req;
  switch (focusMode) {
    case 1:
      VCLOG(0, "VIDEO FOCUS REQUEST\n");
      req = AAP_VIDEO_STREAM_FOCUS_REQ_GAIN;
      break;
    case 2: req = AAP_VIDEO_STREAM_FOCUS_REQ_LOSS; break;
    case 3: req = AAP_VIDEO_STREAM_FOCUS_REQ_LOSS_TRANSIENT; break;
    default: VCLOG(1, "Invalid video focus mode\n"); return;
  }
  VCLOG(3, "Video focus type %s and reason %d\n", get_stream_req(req), reason);
  if (!mSink || !mSink->mIface) {
    VCLOG(1, "Video sink object is NULL\n");
    return;
  }
  mSink->mIface->cc_video_focus_req_cb(req, reason);
}

// ---------------------------------------------------------------- work item

void VideoDataWorkItem::run() {
  // Monotonic: a step of the wall clock does not move the player's stamps.
  mTimestamp = sdk_now_us();
  CCVideoSink* s = mSink;
  if (!s) {
    VCLOG(1, "VideoSink obj is NULL\n");
    return;
  }
  // Read once, so that the check and the player calls below use the same handle.
  const uint32_t handle = s->mHandle.load();
  // Items that arrive before the player is ready are discarded here without an acknowledgement or
  // a post, so a start or stop waiting in handshake() runs into its timeout.
  if (!s->mEndpoint || !s->mCallbacks || !s->mPlayer || handle == 0) {
    VCLOG(1, "VideoSinkEP=%p, VideoSinkCB=%p, VP=%p, VPH=%#x\n", (void*)s->mEndpoint,
          (void*)s->mCallbacks, (void*)s->mPlayer, handle);
    return;
  }
  VideoSinkCallbacks* cb = s->mCallbacks;
  switch (mType) {
    case kItemData:
      // An empty frame would end the decoder's stream: acknowledge it only.
      if (mLength == 0) {
        s->mEndpoint->ackFrames(mSessionId, 1);
        break;
      }
      [[fallthrough]];
    case kItemCodecConfig:
      // Shared by non-empty frames and codec data. The acknowledgement follows a successful push,
      // so data the player refused is not reported as consumed.
      if (s->mPlayer->aap_videoplayer_push_buffer(handle, mCopy, mLength, mTimestamp) == 0)
        s->mEndpoint->ackFrames(mSessionId, 1);
      else
        VCLOG(1, "Video data push failed\n");
      break;
    case kItemStop:
      if (s->mPlayer->aap_videoplayer_stop(handle) == 0)
        VCLOG(3, "Video player state changed to NULL\n");
      else
        VCLOG(1, "Couldn't stop the video player\n");
      // Posted whether or not the stop succeeded, because the waiting thread needs to know that
      // the attempt is over, not how it ended.
      if (cb->mStopWaiting.load() && omra_osal_semaphore_post(&cb->mStopSem) != OMRA_SUCCESS)
        VCLOG(1, "Semaphore post failed for stop player\n");
      break;
    case kItemStart:
      VCLOG(3, "Going to start the video player\n");
      if (s->mPlayer->aap_videoplayer_play(handle) == 0) {
        VCLOG(3, "Successfully started the video player\n");
      } else {
        VCLOG(1, "Couldn't start the video player\n");
        // Cleared before the post below, so that handshake() sees the failure when it wakes.
        cb->reportStartCb.store(0);
      }
      if (cb->mStartWaiting.load() && omra_osal_semaphore_post(&cb->mStartSem) != OMRA_SUCCESS)
        VCLOG(1, "Semaphore post failed for start player\n");
      break;
    default:
      VCLOG(1, "Invalid Video WorkItem type %#X\n", mType);
      break;
  }
}
