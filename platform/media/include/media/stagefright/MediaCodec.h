#pragma once
// H.264 media codec of the host (libavcodec underneath): input and output
// buffer queues as the platform's codec has them, decoding on the looper's
// thread, pictures rendered onto a native window.
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/foundation/ABuffer.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace android {

class ANativeWindow;

// Content protection; the host has none.
class ICrypto : public RefBase {};

class MediaCodec : public RefBase {
 public:
  enum BufferFlags {
    BUFFER_FLAG_SYNCFRAME = 1,
    BUFFER_FLAG_CODECCONFIG = 2,
    BUFFER_FLAG_EOS = 4,
  };

  // Only the "video/avc" decoder exists; anything else gives null.
  static sp<MediaCodec> CreateByType(const sp<ALooper>& looper, const char* mime, bool encoder);

  status_t configure(const sp<AMessage>& format, const sp<ANativeWindow>& surface,
                     const sp<ICrypto>& crypto, uint32_t flags);
  status_t start();
  status_t stop();
  status_t release();

  status_t getInputBuffers(Vector<sp<ABuffer>>* buffers) const;
  status_t getOutputBuffers(Vector<sp<ABuffer>>* buffers) const;
  // Timeouts in microseconds: negative waits without limit, 0 does not wait.
  status_t dequeueInputBuffer(size_t* index, int64_t timeoutUs = 0);
  status_t queueInputBuffer(size_t index, size_t offset, size_t size, int64_t presentationTimeUs,
                            uint32_t flags, AString* errorDetailMsg = nullptr);
  status_t dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                               int64_t* presentationTimeUs, uint32_t* flags,
                               int64_t timeoutUs = 0);
  status_t renderOutputBufferAndRelease(size_t index);
  status_t releaseOutputBuffer(size_t index);
  status_t getOutputFormat(sp<AMessage>* format) const;

  static constexpr size_t kInputBuffers = 4;
  static constexpr size_t kOutputBuffers = 8;

 protected:
  ~MediaCodec() override;

 private:
  enum State { UNINITIALIZED, CONFIGURED, STARTED, RELEASED };
  enum class OutKind { Picture, FormatChanged, Eos };
  struct Ready {
    OutKind kind;
    size_t index;  // pictures only
    int64_t ptsUs;
    int32_t width, height;
  };

  explicit MediaCodec(const sp<ALooper>& looper);
  void decode(size_t index, uint64_t generation);
  void publishFrame(AVFrame* frame);
  void drainDecoder();
  void fail(status_t err);
  void assignPending();
  void freeCodec();

  sp<ALooper> mLooper;
  sp<ANativeWindow> mSurface;
  int32_t mWidth = 0, mHeight = 0;
  size_t mInputCapacity = 0;

  mutable std::mutex mLock;  // queues, state, error
  std::condition_variable mCond;
  State mState = UNINITIALIZED;
  uint64_t mGeneration = 0;  // changes at start and stop: stale decode work is ignored
  status_t mError = OK;
  Vector<sp<ABuffer>> mInput;
  Vector<sp<ABuffer>> mOutput;
  std::deque<size_t> mFreeInput;
  std::vector<bool> mInputOwned;   // dequeued by the client
  struct InputMeta { int64_t ptsUs; uint32_t flags; };
  std::vector<InputMeta> mInputMeta;
  std::deque<size_t> mFreeOutput;
  std::vector<AVFrame*> mOutFrames;  // one per output slot
  std::vector<bool> mOutputOwned;    // dequeued by the client
  struct Pending {
    OutKind kind;
    AVFrame* frame;  // pictures only
    int32_t width, height;
  };
  std::deque<Pending> mPending;  // decoder output in order, waiting for a free slot
  std::deque<Ready> mReady;
  bool mBuffersChangedDue = false;
  int32_t mAnnouncedW = 0, mAnnouncedH = 0;
  sp<AMessage> mOutputFormat;

  std::mutex mDecodeLock;  // the decoder context; held for each decode step
  AVCodecContext* mCtx = nullptr;
  AVPacket* mPacket = nullptr;
  AVFrame* mFrame = nullptr;
};

}  // namespace android
