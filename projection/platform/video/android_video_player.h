#pragma once
// The player behind each video handle: H.264 through the media codec onto
// the native window named by the player info.
#include <aap/aap_plat_player.h>
#include <hu/callgate.h>
#include <media/stagefright/MediaCodec.h>
#include <omra_osal.h>
#include <utils/RefBase.h>

#include <atomic>
#include <mutex>

namespace android {

class AndroidVideoPlayer : public RefBase {
 public:
  enum State : int32_t {
    STATE_STARTING = 0,
    STATE_STARTED = 1,
    STATE_STOPPING = 2,
    STATE_STOPPED = 3,
    STATE_ERROR = 4,
    STATE_FLUSHING = 5,
  };
  static constexpr int64_t mlDequeInputBufferTimeout = 1000;     // microseconds
  static constexpr int64_t mlDequeOutputBufferTimeout = 10000;   // microseconds
  static constexpr uint64_t mlRenderingLoopEosTimeout = 10;      // milliseconds

  explicit AndroidVideoPlayer(const AAPVideoConfig& config);
  bool valid() const { return mStartStopMutex != nullptr; }

  int32_t start();
  int32_t stop();
  // 0x101 when the player closes under it (kClosed).
  int32_t push_buffer(const uint8_t* data, uint32_t size, int64_t timeUs);
  void update_info(const void* info, uint32_t length);
  int32_t state() const { return mState.load(); }

  // Every exported call on the player is a call on this gate.
  hu_call_gate* gate() { return mGate.get(); }
  // The handle's close: later calls are refused, a push waiting for the
  // codec gives up (kClosed), and once the last call has left the player
  // is stopped.
  void close();
  static constexpr int32_t kClosed = 0x101;

 protected:
  ~AndroidVideoPlayer() override;

 private:
  static void* renderingThread(void* self);
  void renderingLoop();
  int32_t setupCodec();
  int32_t startCodec();
  void releaseCodec();
  int32_t sendEos();
  // The stop's own flush runs while the player closes; the callers' pushes
  // give up then.
  int32_t pushBuffer(const uint8_t* data, uint32_t size, int64_t timeUs, bool flush);

  uint32_t mNativeWindow = 0;
  AAPVideoConfig mConfig;  // guarded by the start/stop mutex
  sp<MediaCodec> mCodec;
  Vector<sp<ABuffer>> mInputBuffers;
  Vector<sp<ABuffer>> mOutputBuffers;  // the rendering thread's
  std::atomic<uint8_t> mPushedEos{0};
  std::atomic<uint8_t> mRenderedEos{0};
  sp<ALooper> mLooper;
  OMRA_MutexHandle mPushMutex = nullptr;
  OMRA_CondHandle mCond = nullptr;
  OMRA_ThreadHandle mThread{};
  bool mThreadRunning = false;
  std::atomic<int32_t> mState{STATE_STOPPED};
  OMRA_MutexHandle mStartStopMutex = nullptr;
  // Held for each codec step of a push and while stop takes the codec down,
  // so a push from another thread never meets a half-released codec.
  std::mutex mCodecLock;
  hu::CallGate mGate;
  std::atomic<bool> mClosing{false};
  // The callers' pushes stay inside while they may use the push mutex and
  // condition: stop takes those down only once the last push has left (one
  // waiting for the rendering thread in sendEos is woken first).
  hu::CallGate mPushGate;
};

}  // namespace android
