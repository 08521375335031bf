#pragma once
// The video call interface of the outside video-call application: recording
// from the car's camera to encoded frames (RecordMain) and showing the far
// end's encoded frames on a surface (PlaybackMain).
#include <vcallif/CameraCtrl.h>
#include <vcallif/DecoderCtrl.h>
#include <vcallif/EncoderCtrl.h>

#include <hu/callgate.h>
#include <media/stagefright/OMXClient.h>
#include <utils/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace android {

// The application's receiver of encoded frames; the third argument is
// always 0.
class EncodedFrameCallBack {
 public:
  virtual void onEncodedFrame(const uint8_t* data, int length, int64_t reserved) = 0;
  virtual ~EncodedFrameCallBack() = default;
};

// The controls and captures of a record (or the packets and captures of a
// playback) may come from threads other than the one that configures,
// starts, stops and deletes it: those wait for the calls in progress (a
// capture waiting for its frame gives up at once) and the calls that start
// meanwhile answer -1. A stop or delete made from the frame callback (on the
// sender thread) does not wait for that thread: the sender ends as the
// callback returns and touches the record no more.
class RecordMain {
 public:
  explicit RecordMain(EncodedFrameCallBack* callback = nullptr);
  ~RecordMain();
  RecordMain(const RecordMain&) = delete;
  RecordMain& operator=(const RecordMain&) = delete;

  int set_Surface(const sp<IGraphicBufferProducer>& cameraSurface);
  // -61 when it cannot be configured, short of memory too (also after a
  // constructor short of memory); nothing is kept.
  int configure_record(int codec, int width, int height, int kbps, int fps, int intervalSec, int noDisplay,
                       const String16& clientName);
  // -61 also when short of memory for the encoder's start or the sender
  // (nothing is left on).
  int start_record();
  int stop_record();
  int request_intraFrame();
  int set_bitrate(int kbps);
  int set_framerate(int fps);
  // Still capture and picture replacement of the camera (CameraCtrl: the
  // capture is the frame in the camera's own layout, the replacement a
  // planar picture). While started they answer what the camera answered:
  // 0 only when the copy or the replacement happened.
  int get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height);
  int replace_YUV420p_Frame(const uint8_t* image, int length, bool on);

  // Inspection (tests, bench).
  bool started() const { return mStarted; }
  bool senderRunning() const { return mLoopRunning.load(); }
  bool signalledEOS() const { return mSignalledEOS.load(); }
  sp<CameraCtrl> camera() const { return mCamera; }
  EncoderCtrl* encoder() { return &mEncoder; }

 private:
  class SenderThread : public Thread {
   public:
    explicit SenderThread(RecordMain* owner) : mOwner(owner) {}

   private:
    bool threadLoop() override;
    RecordMain* mOwner;
  };
  void senderThread();
  // Whether the calling thread is this record's sender (a frame callback).
  bool onSenderThread() const;
  // One start's sender: told, by a stop or delete from its own callback,
  // that the record is no longer its to touch.
  struct SenderRun {
    std::atomic<bool> detached{false};
  };
  // Drops the encoder and stops the camera (disconnected, properties reset).
  void releaseRecord();
  int stopRecord();
  // Calls of other threads out of the way: for configure, start and stop.
  class Hold {
   public:
    explicit Hold(RecordMain* r);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RecordMain* r_;
  };
  void closeGate();

  hu::CallGate mGate;

  OMXClient mClient;
  sp<IOMX> mOMX;
  sp<CameraCtrl> mCamera;
  EncoderCtrl mEncoder;
  sp<MediaSource> mCodec;  // the encoder started, while started
  sp<IGraphicBufferProducer> mCameraSurface;
  sp<SenderThread> mThread;
  std::shared_ptr<SenderRun> mRun;
  EncodedFrameCallBack* mCallback;
  bool mConfigured = false;
  bool mStarted = false;
  std::atomic<bool> mLoopRunning{false}, mLoopRequested{false}, mSignalledEOS{false};
  int mWidth = 0, mHeight = 0;
  int mLastBitrate = 0;
  int mLastFramerate = 0;
};

class PlaybackMain {
 public:
  PlaybackMain();
  ~PlaybackMain();
  PlaybackMain(const PlaybackMain&) = delete;
  PlaybackMain& operator=(const PlaybackMain&) = delete;

  int set_Surface(const sp<IGraphicBufferProducer>& videoSurface, int async = 1);
  // -61 when it cannot be configured, short of memory too (also after a
  // constructor short of memory); nothing is kept.
  int configure_playback(int codec, int width, int height);
  int receivedPacket(const uint8_t* data, int length, int64_t timestamp);
  // -61 also when short of memory for the decoder's start or the render
  // thread (nothing is left on).
  int start_playback();
  int stop_playback();
  // Planar YUV 4:2:0 of the next rendered picture: 0, or what the decoder
  // control answered.
  int get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height);

  bool started() const { return mStarted; }
  DecoderCtrl* decoder() { return &mDecoderCtrl; }
  sp<DecoderSource> source() const { return mDecoderSource; }

 private:
  // Drops the decoder and its source.
  void releasePlayback();
  int stopPlayback();
  // Calls of other threads out of the way: for configure, a failed start
  // and stop.
  class Hold {
   public:
    explicit Hold(PlaybackMain* p);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PlaybackMain* p_;
  };
  void closeGate();

  hu::CallGate mGate;

  OMXClient mClient;
  sp<IOMX> mOMX;
  sp<IGraphicBufferProducer> mVideoSurface;
  int mAsync = 1;
  DecoderCtrl mDecoderCtrl;
  sp<DecoderSource> mDecoderSource;
  std::atomic<bool> mStarted{false};  // set by a start that does not hold the calls
};

}  // namespace android
