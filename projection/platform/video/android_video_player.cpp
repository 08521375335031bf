// Video player on the media codec: pushes on the caller's thread, a
// rendering thread puts every decoded picture on the surface at once.
#include "android_video_player.h"

#include <aap/aap_plat_vplayer_seam.h>
#include <android/native_window.h>

#include <cstring>

#include "vplayer_log.h"

namespace android {

namespace {
// Configuration is told by content: a buffer whose first NAL unit is a
// sequence or picture parameter set.
bool is_codec_config(const uint8_t* p, uint32_t n) {
  // Skips the zeros of the start code, which may be three or four bytes long. For 00 00 00 01 67,
  // i stops at 3, p[3] is 1 and 0x67 & 0x1F is 7, so it is configuration. For 00 00 01 65 the type
  // is 5, an ordinary picture. Empty or truncated input, with no byte after the 1, gives false.
  uint32_t i = 0;
  while (i < n && p[i] == 0) i++;
  if (i < 2 || i >= n || p[i] != 1 || i + 1 >= n) return false;
  const int type = p[i + 1] & 0x1F;
  return type == 7 || type == 8;
}

std::atomic<void (*)(void)> g_eosHook{nullptr};
}  // namespace

// The hook runs on the pushing thread, before the push mutex is taken, and again on each retry of
// an empty push until the end of stream is rendered. The flush made by stop does not call it; null
// turns it off.
extern "C" void aap_plat_vplayer_set_eos_hook(void (*hook)(void)) { g_eosHook.store(hook); }

AndroidVideoPlayer::AndroidVideoPlayer(const AAPVideoConfig& config) : mConfig(config) {
  // A failure leaves the handle null, which valid() reports; aap_plat_vplayer_init then drops the
  // player before giving out a handle.
  if (omra_osal_mutex_create(&mStartStopMutex) != OMRA_SUCCESS) mStartStopMutex = nullptr;
}

// Frees just the start/stop mutex. Thread, codec, push mutex and condition are taken down by stop,
// which close runs before the handle's reference is dropped.
AndroidVideoPlayer::~AndroidVideoPlayer() {
  if (mStartStopMutex) omra_osal_mutex_destroy(&mStartStopMutex);
}

void AndroidVideoPlayer::update_info(const void* info, uint32_t length) {
  // Shorter info is padded with zeros and longer info is cut: with length 4, the last four of the
  // eight bytes become 0. A running codec keeps its surface, because the window is read by
  // setupCodec at the next start.
  uint8_t value[8] = {0};
  memcpy(value, info, length < sizeof value ? length : sizeof value);
  omra_osal_mutex_lock(mStartStopMutex);
  memcpy(mConfig.window, value, sizeof value);
  omra_osal_mutex_unlock(mStartStopMutex);
}

// Runs under the start/stop mutex and the codec lock. On failure it may leave a looper or codec
// behind, which the next stop releases.
int32_t AndroidVideoPlayer::setupCodec() {
  VP_LOG(3, "Acquiring video surface \n");
  mNativeWindow = mConfig.window[0];
  sp<ANativeWindow> surface = mNativeWindow ? hu_window_lookup(mNativeWindow) : nullptr;
  if (surface == nullptr) {
    VP_LOG(1, "Video surface acquire failed \n");
    return -1;
  }
  mLooper = new ALooper();
  mLooper->setName("VideoPlayerLoop");
  if (status_t st = mLooper->start(); st != OK) {
    // No thread to decode on: a codec on it would take frames and show none.
    VP_LOG(1, "Looper start failed %d \n", (int)st);
    mLooper = nullptr;
    return -1;
  }
  sp<AMessage> format = new AMessage();
  format->clear();
  format->setString("mime", "video/avc");
  format->setInt32("width", (int32_t)mConfig.video_width);
  format->setInt32("height", (int32_t)mConfig.video_height);
  format->setInt32("max-input-size", 1);
  VP_LOG(5, "Format: %s\n", format->debugString().c_str());
  // The false asks for a decoder rather than an encoder.
  mCodec = MediaCodec::CreateByType(mLooper, "video/avc", false);
  if (mCodec == nullptr) {
    VP_LOG(1, "Media Codec Create failed \n");
    return -1;
  }
  VP_LOG(3, "Configuring Media Codec \n");
  if (mCodec->configure(format, surface, nullptr, 0) != OK) {
    VP_LOG(1, "Media Codec Configure failed  \n");
    return -1;
  }
  VP_LOG(3, "Media codec configured \n");
  return 0;
}

int32_t AndroidVideoPlayer::startCodec() {
  if (mCodec == nullptr) {
    VP_LOG(1, "Invalid call :media codec not initialized \n");
    return -1;
  }
  if (mCodec->start() != OK) {
    VP_LOG(1, "Media codec start failed \n");
    return -1;
  }
  // The codec has its buffers only once started, so this must follow start(). The indexes that
  // dequeueInputBuffer returns later are positions in this vector.
  if (mCodec->getInputBuffers(&mInputBuffers) != OK) {
    VP_LOG(1, "Media codec : getInputBuffers failed \n");
    return -1;
  }
  if (mCodec->getOutputBuffers(&mOutputBuffers) != OK) {
    VP_LOG(1, "Media codec : getOutputBuffers failed \n");
    return -1;
  }
  VP_LOG(3, "Media Codec Start Done, got %d input and %d output buffers\n",
         (int)mInputBuffers.size(), (int)mOutputBuffers.size());
  return 0;
}

// Accepted in the stopped state alone. A failed start leaves the state at STARTING or ERROR, so
// stop must be called to clean up before another start can succeed.
int32_t AndroidVideoPlayer::start() {
  omra_osal_mutex_lock(mStartStopMutex);
  if (mState.load() != STATE_STOPPED) {
    VP_LOG(1, "Invalid video player state\n");
    omra_osal_mutex_unlock(mStartStopMutex);
    return -1;
  }
  mState.store(STATE_STARTING);
  if (omra_osal_mutex_create(&mPushMutex) != OMRA_SUCCESS ||
      omra_osal_thread_condition_create(&mCond) != OMRA_SUCCESS) {
    omra_osal_mutex_unlock(mStartStopMutex);
    return 0x102;
  }
  int32_t ret = 0;
  {
    std::lock_guard<std::mutex> l(mCodecLock);
    if (setupCodec() != 0 || startCodec() != 0) ret = -1;
  }
  if (ret == 0) {
    // Must come before the thread is created: renderingLoop leaves at once in any state other than
    // started or flushing.
    mState.store(STATE_STARTED);
    OMRA_Status st = omra_osal_thread_create_with_name(&mThread, &renderingThread, this, 0,
                                                       "VideoRendering");
    if (st != OMRA_SUCCESS) {
      VP_LOG(1, "Thread creation failed. retval = %d\n", (int)st);
      // Pushes now fail on the state. mThreadRunning is still false, so stop will not join a
      // thread that never existed.
      mState.store(STATE_ERROR);
      ret = 0x102;
    } else {
      mThreadRunning = true;
      VP_LOG(3, "Player Rendering Thread started\n");
    }
  }
  if (ret != 0) VP_LOG(1, "Video player start failed %d \n", ret);
  omra_osal_mutex_unlock(mStartStopMutex);
  return ret;
}

void* AndroidVideoPlayer::renderingThread(void* self) {
  static_cast<AndroidVideoPlayer*>(self)->renderingLoop();
  return nullptr;
}

void AndroidVideoPlayer::renderingLoop() {
  VP_LOG(3, "Entered rendering thread \n");
  sp<MediaCodec> codec = mCodec;
  for (;;) {
    const int32_t s = mState.load();
    // Flushing keeps the loop alive, since the decoder still has to deliver its last pictures and
    // the end of stream that stop waits for. Other state changes are noticed after at most one
    // dequeue time-out, 10 ms.
    if (s != STATE_STARTED && s != STATE_FLUSHING) break;
    size_t index = 0, offset = 0, size = 0;
    int64_t timeUs = 0;
    uint32_t flags = 0;
    status_t r = codec->dequeueOutputBuffer(&index, &offset, &size, &timeUs, &flags,
                                            mlDequeOutputBufferTimeout);
    if (r == OK) {
      // Done before the flag is tested, so the buffer that carries the end of stream also goes
      // back to the codec.
      codec->renderOutputBufferAndRelease(index);
      if (flags & MediaCodec::BUFFER_FLAG_EOS) {
        VP_LOG(3, "Reached EOS on output.\n");
        // This is what an empty push loops for in pushBuffer.
        mRenderedEos.store(1);
        break;
      }
    } else if (r == INFO_OUTPUT_BUFFERS_CHANGED) {
      codec->getOutputBuffers(&mOutputBuffers);
      VP_LOG(3, "INFO_OUTPUT_BUFFERS_CHANGED, Got %d output buffers \n",
             (int)mOutputBuffers.size());
    } else if (r == INFO_FORMAT_CHANGED) {
      sp<AMessage> format;
      codec->getOutputFormat(&format);
      VP_LOG(3, "INFO_FORMAT_CHANGED: %s\n",
             format != nullptr ? format->debugString().c_str() : "(none)");
    } else if (r == INFO_TRY_AGAIN_LATER) {
      continue;
    } else {
      VP_LOG(1, "Media codec got error  = %d \n", (int)r);
      mState.store(STATE_ERROR);
      break;
    }
  }
  // Wakes a sendEos still in its timed wait, as no more output will come. The push mutex is still
  // valid here because stop joins this thread before destroying it.
  omra_osal_mutex_lock(mPushMutex);
  omra_osal_thread_condition_signal(mCond);
  omra_osal_mutex_unlock(mPushMutex);
  VP_LOG(3, "Exiting from rendering thread \n");
}

// One end of stream to the decoder, then a short wait for the rendering
// thread to see it. Push mutex held by the caller.
int32_t AndroidVideoPlayer::sendEos() {
  size_t index = 0;
  status_t r;
  {
    // The codec lock ends with this block, so it is not held during the wait below. The order is
    // push mutex first, then codec lock.
    std::lock_guard<std::mutex> l(mCodecLock);
    if (mCodec == nullptr) return -1;
    r = mCodec->dequeueInputBuffer(&index, mlDequeInputBufferTimeout);
    if (r == OK) {
      mInputBuffers.editItemAt(index)->setRange(0, 0);
      mCodec->queueInputBuffer(index, 0, 0, 0, MediaCodec::BUFFER_FLAG_EOS);
    }
  }
  if (r == OK) {
    VP_LOG(4, "push_buffer : Waiting for rendering thread to see EOS \n");
    // A stop that has begun wakes the waits under this mutex after setting
    // its state: one that comes later does not wait for a wake-up.
    if (mState.load() != STATE_STOPPING)
      omra_osal_thread_condition_timedwait(mCond, mPushMutex, mlRenderingLoopEosTimeout);
  } else if (r != INFO_TRY_AGAIN_LATER) {
    VP_LOG(1, "Media code : Error = %d \n", (int)r);
    // The caller still gets 0; its next round sees the error state and fails there.
    mState.store(STATE_ERROR);
  }
  return 0;
}

int32_t AndroidVideoPlayer::push_buffer(const uint8_t* data, uint32_t size, int64_t timeUs) {
  hu::GateCall in(mPushGate.get());
  if (!in) {
    // A stop is taking the player down.
    VP_LOG(1, "Invalid player state : can't push buffer other than started state \n");
    return -1;
  }
  return pushBuffer(data, size, timeUs, false);
}

void AndroidVideoPlayer::close() {
  // Setting mClosing makes a push that is retrying return kClosed, so the gate can empty. It is
  // not reset afterwards, so a closed player refuses pushes for good.
  mGate.close([this] { mClosing.store(true); });
  stop();
}

int32_t AndroidVideoPlayer::pushBuffer(const uint8_t* data, uint32_t size, int64_t timeUs, bool flush) {
  for (;;) {
    // The flush is exempt because stop runs it after close has already set mClosing.
    if (!flush && mClosing.load()) {
      VP_LOG(1, "Video player closed during the push \n");
      return kClosed;
    }
    // Once an end of stream has gone through, further pushes fail until stop resets the flag.
    if (mPushedEos.load()) return -1;
    const int32_t s = mState.load();
    if (s != STATE_STARTED && s != STATE_FLUSHING) {
      VP_LOG(1, "Invalid player state : can't push buffer other than started state \n");
      return -1;
    }
    if (size == 0) {
      if (mRenderedEos.load()) {
        mPushedEos.store(1);
        VP_LOG(3, "push_buffer : Rendering thread saw EOS , so exiting \n");
        return 0;
      }
      if (void (*hook)(void) = g_eosHook.load(); hook != nullptr && !flush) hook();
      omra_osal_mutex_lock(mPushMutex);
      VP_LOG(3, "push_buffer : Got Null Packet Sending EOS to Decoder\n");
      int32_t r = sendEos();
      omra_osal_mutex_unlock(mPushMutex);
      if (r != 0) return r;
      continue;
    }
    if (s == STATE_FLUSHING) {
      // Wait out the flush; the push then fails on the state.
      omra_osal_thread_yield();
      continue;
    }
    // Taken anew on each round and dropped by every continue, so a stop can get the codec between
    // two attempts of a push that finds no free input buffer.
    std::unique_lock<std::mutex> l(mCodecLock);
    if (mCodec == nullptr || mInputBuffers.isEmpty()) continue;  // stop is tearing down
    // A frame must fit one input buffer; nothing is written past it.
    const size_t capacity = mInputBuffers[0]->capacity();
    // Only this frame is refused; the state does not change and a later, smaller one can still go
    // in.
    if (size > capacity) {
      VP_LOG(1, "Frame of %u bytes exceeds the codec's input buffer of %zu bytes\n", size,
             capacity);
      return -1;
    }
    size_t index = 0;
    status_t r = mCodec->dequeueInputBuffer(&index, mlDequeInputBufferTimeout);
    // No free input buffer within 1 ms: the loop retries without a limit of its own, ending when
    // the state changes or the player closes.
    if (r == INFO_TRY_AGAIN_LATER) continue;
    if (r != OK) {
      VP_LOG(1, "Media code : Error = %d \n", (int)r);
      mState.store(STATE_ERROR);
      continue;
    }
    const sp<ABuffer>& buf = mInputBuffers[index];
    memcpy(buf->data(), data, size);
    buf->setRange(0, size);
    // Every buffer that is not configuration is marked as a sync frame, whatever its picture type.
    uint32_t flags = MediaCodec::BUFFER_FLAG_SYNCFRAME;
    if (is_codec_config(data, size)) {
      VP_LOG(4, "codec config buffer , size:%d \n", (int)size);
      flags = MediaCodec::BUFFER_FLAG_CODECCONFIG;
    }
    if (mCodec->queueInputBuffer(index, 0, size, timeUs, flags) != OK) {
      VP_LOG(1, "queueInputBuffer failed \n");
      return -1;
    }
    return 0;
  }
}

// Also runs after a failed start, so each part may be missing. The looper stops after the codec
// because the codec's messages are handled on it.
void AndroidVideoPlayer::releaseCodec() {
  std::lock_guard<std::mutex> l(mCodecLock);
  if (mCodec != nullptr) {
    VP_LOG(3, "Stopping media codec \n");
    if (mCodec->stop() == OK) {
      VP_LOG(3, "Media codec stopped \n");
    } else {
      VP_LOG(1, "Media codec stop failed \n");
    }
    VP_LOG(3, "Deinitializing media codec \n");
    if (mCodec->release() != OK) VP_LOG(1, "Media code release failed \n");
  }
  if (mLooper != nullptr && mLooper->stop() != OK) VP_LOG(1, "Looper stop failed \n");
  mInputBuffers.clear();
  mOutputBuffers.clear();
  mCodec = nullptr;
  mLooper = nullptr;
}

int32_t AndroidVideoPlayer::stop() {
  omra_osal_mutex_lock(mStartStopMutex);
  const int32_t s = mState.load();
  if (s == STATE_STOPPING || s == STATE_STOPPED || s == STATE_FLUSHING) {
    VP_LOG(3, "Player already stopped or stopping \n");
    omra_osal_mutex_unlock(mStartStopMutex);
    return 0;
  }
  // Only a started player has a decoder and thread to drain; after a failed start or an error,
  // teardown begins directly.
  if (s == STATE_STARTED) {
    VP_LOG(3, "Flushing video player \n");
    mState.store(STATE_FLUSHING);
    // Returns when the rendering thread has seen the end of stream or the state has turned to
    // error; the result is ignored since teardown follows either way.
    pushBuffer(nullptr, 0, 0, true);
  }
  mState.store(STATE_STOPPING);
  // The pushes inside fail on the state; one waiting for the rendering
  // thread is woken. Only then do the push mutex and condition go.
  mPushGate.close([this] {
    // Both can be null if start failed while creating them; then there is no wait to wake.
    if (mPushMutex == nullptr || mCond == nullptr) return;
    omra_osal_mutex_lock(mPushMutex);
    omra_osal_thread_condition_broadcast(mCond);
    omra_osal_mutex_unlock(mPushMutex);
  });
  // The join comes before releaseCodec and the destroys, because the loop uses the codec, the push
  // mutex and the condition up to its last lines.
  if (mThreadRunning) {
    omra_osal_thread_join(mThread);
    mThreadRunning = false;
    VP_LOG(3, "Rendering thread stopped \n");
  }
  releaseCodec();
  omra_osal_thread_condition_destroy(&mCond);
  omra_osal_mutex_destroy(&mPushMutex);
  // Cleared so that the same player can be started again; a leftover mPushedEos would make every
  // push fail.
  mPushedEos.store(0);
  mRenderedEos.store(0);
  mState.store(STATE_STOPPED);
  // Reopened after the state is STOPPED, so a push let in now fails on the state and never reaches
  // the destroyed mutex and condition.
  mPushGate.reopen();
  omra_osal_mutex_unlock(mStartStopMutex);
  return 0;
}

}  // namespace android
