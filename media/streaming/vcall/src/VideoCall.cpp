#include "vcall_log.h"

#include <vcallif/VideoCall.h>

#include <hu/clock.h>
#include <hu/statusname.h>

#include <new>

namespace android {

namespace {
constexpr int kNotReady = -61;  // configuration failures
constexpr int kBadState = -22;
// The record whose sender runs on this thread.
thread_local const void* t_sending = nullptr;
}  // namespace

// ---- Record

// Short of memory the record is built without a connection or camera: its
// configure answers -61.
RecordMain::RecordMain(EncodedFrameCallBack* callback) : mCallback(callback) {
  status_t err = NO_MEMORY;
  try {
    err = mClient.connect();
    mCamera = new CameraCtrl;
  } catch (const std::bad_alloc&) {
    mClient.disconnect();
    err = NO_MEMORY;
  }
  if (err != OK)
    ALOGE("OMX service connection failed (%d %s): record cannot be configured", err,
          hu::status_t_name(err));
  else
    mOMX = mClient.interface();
  if (!mCallback) ALOGW("Caution!! fCb_EncodeDone is NULL");
}

RecordMain::Hold::Hold(RecordMain* r) : r_(r) { r->closeGate(); }

RecordMain::Hold::~Hold() {
  if (r_->mCamera) r_->mCamera->cancelCapture(false);
  r_->mGate.reopen();
}

// Calls that start from now on are refused; a capture in progress gives up,
// and every call inside is waited for.
void RecordMain::closeGate() {
  mGate.close([this] {
    if (mCamera) mCamera->cancelCapture(true);
  });
}

RecordMain::~RecordMain() {
  closeGate();
  // A running sender thread would outlive the objects it uses, and a
  // configured camera stays connected until a stop.
  if (mStarted || mConfigured) stopRecord();
  mCamera.clear();
  mOMX.clear();
  mClient.disconnect();
}

int RecordMain::set_Surface(const sp<IGraphicBufferProducer>& cameraSurface) {
  if (!cameraSurface) {
    ALOGE("Surface pointer is NULL. please check it.");
    return kNotReady;
  }
  mCameraSurface = cameraSurface;
  return 0;
}

int RecordMain::configure_record(int codec, int width, int height, int kbps, int fps, int intervalSec,
                                 int noDisplay, const String16& clientName) {
  ALOGI("configure_record: codec(%d, %dx%d, %d kbps, %d fps, %d sec interval", codec, width, height, kbps, fps,
        intervalSec);
  Hold hold(this);
  if (!mOMX || !mCamera) {
    ALOGE("Not ready to start operation. the OMX service is not connected");
    return kNotReady;
  }
  if (!mCameraSurface) {
    ALOGE("Not ready to start operation. please check CameraSurface");
    return kNotReady;
  }
  if (mStarted) {
    // The running encoder and camera would be replaced under the sender.
    ALOGE("Record already was started.");
    return kBadState;
  }
  // Short of memory the configure fails as one that cannot make the camera
  // or encoder, and keeps neither.
  try {
    if (mCamera->configure_camera(mCameraSurface, width, height, fps, noDisplay, clientName) < 0) {
      ALOGE("Can't create Camera.");
      releaseRecord();
      return kNotReady;
    }
    if (mEncoder.configure_encoder(mOMX, mCamera, codec, width, height, kbps, fps, intervalSec) < 0) {
      ALOGE("Can't create Encoder.");
      releaseRecord();
      return kNotReady;
    }
  } catch (const std::bad_alloc&) {
    ALOGE("configure_record: out of memory");
    releaseRecord();
    return kNotReady;
  }
  mWidth = width;
  mHeight = height;
  mLastFramerate = fps;
  mConfigured = true;
  return 0;
}

int RecordMain::start_record() {
  ALOGI("start_record");
  Hold hold(this);
  if (mStarted) {
    ALOGE("Record already was started.");
    return kBadState;
  }
  if (!mConfigured) {
    ALOGE("configure_record() has to be called.");
    return kBadState;
  }
  // The encoder (and with it the camera) starts here, not in the sender, so
  // that a start that cannot start anything fails and leaves nothing on.
  // Short of memory the start fails as one that cannot start the encoder.
  sp<MediaSource> codec = mEncoder.codec();
  status_t err = NO_INIT;
  try {
    sp<MetaData> meta = new MetaData;
    meta->setInt64(kKeyTime, hu_clock_monotonic_ns() / 1000);
    if (codec) err = codec->start(meta.get());
  } catch (const std::bad_alloc&) {
    err = NO_MEMORY;
  }
  if (err != OK) {
    ALOGE("encoder could not be started (%d %s)", err, hu::status_t_name(err));
    releaseRecord();
    return kNotReady;
  }
  try {
    mRun = std::make_shared<SenderRun>();
    mThread = new SenderThread(this);
  } catch (const std::bad_alloc&) {
    ALOGE("no memory for the sender");
    mRun.reset();
    codec->stop();
    releaseRecord();
    return kNotReady;
  }
  mCodec = codec;
  mLoopRequested = true;
  mSignalledEOS = false;
  // Without its sender nothing recorded would reach the callback: the start
  // fails and leaves nothing on.
  if (mThread->run("RTPSender", PRIORITY_DEFAULT) != OK) {
    ALOGE("the sender thread could not be started");
    mLoopRequested = false;
    mThread.clear();
    mRun.reset();
    mCodec.clear();
    codec->stop();
    releaseRecord();
    return kNotReady;
  }
  mStarted = true;
  return 0;
}

bool RecordMain::SenderThread::threadLoop() {
  mOwner->senderThread();
  return false;
}

void RecordMain::senderThread() {
  ALOGI("--Entering SenderThread loop");
  mLoopRunning = true;
  const sp<MediaSource> codec = mCodec;
  const std::shared_ptr<SenderRun> run = mRun;
  t_sending = this;
  while (mLoopRequested && !mSignalledEOS) {
    MediaBuffer* buffer = nullptr;
    status_t err = codec->read(&buffer);
    if (err != OK || !buffer) {
      ALOGI("Read_Result: 0x%x", static_cast<unsigned>(err));
      mSignalledEOS = true;
      break;
    }
    if (mCallback) {
      mCallback->onEncodedFrame(static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset(),
                                static_cast<int>(buffer->range_length()), 0);
      if (run->detached.load()) {
        // Stopped or deleted from the callback: the record may be gone.
        buffer->release();
        t_sending = nullptr;
        ALOGI("--Exiting SenderThread loop, stopped from its callback");
        return;
      }
    }
    buffer->release();
  }
  t_sending = nullptr;
  ALOGI("--Exiting SenderThread loop, mSignalledEOS(%d)", mSignalledEOS.load() ? 1 : 0);
  mLoopRunning = false;
}

int RecordMain::stop_record() {
  ALOGI("stop_record");
  Hold hold(this);
  return stopRecord();
}

bool RecordMain::onSenderThread() const { return t_sending == this; }

int RecordMain::stopRecord() {
  if (mStarted && mThread) {
    mThread->requestExit();
    mLoopRequested = false;
    if (onSenderThread()) {
      // From the frame callback: the sender is this thread, which ends as
      // the callback returns without touching the record again.
      mRun->detached = true;
      mLoopRunning = false;
    } else {
      while (mThread->isRunning()) hu_msleep(10);
      mThread->join();
    }
    if (mCodec) mCodec->stop();
    ALOGI("--Stop Done component related with Encoder and Camera.");
    mThread.clear();
  }
  mCodec.clear();
  if (mStarted || mConfigured) releaseRecord();
  mStarted = false;
  return 0;
}

void RecordMain::releaseRecord() {
  // The encoder stops the camera only when it was started: the camera is
  // disconnected and its properties reset here in every case. A new start
  // needs a new configuration.
  mEncoder.stop_encoder();
  if (mCamera) mCamera->stop();
  mConfigured = false;
}

int RecordMain::request_intraFrame() {
  hu::GateCall call(mGate.get());
  if (!call || !mStarted) {
    ALOGE(" Record was not started.");
    return -1;
  }
  return mEncoder.request_intraFrame();
}

int RecordMain::set_bitrate(int kbps) {
  hu::GateCall call(mGate.get());
  if (!call || !mStarted) {
    ALOGE(" Record was not started.");
    return -1;
  }
  const int r = mEncoder.set_bitrate(kbps);
  if (r != 0) return r;
  mLastBitrate = kbps;
  ALOGI("%d Kbps", kbps);
  return 0;
}

int RecordMain::set_framerate(int fps) {
  hu::GateCall call(mGate.get());
  if (!call || !mCamera || mCamera->setFramerate_camera(fps) < 0) {
    ALOGE("set_framerate: no camera");
    return -1;
  }
  const int applied = mCamera->getFramerate_camera();
  // The encoder follows every change of the camera's rate.
  if (applied != mLastFramerate && mEncoder.configured()) {
    mEncoder.set_framerate(applied);
    mLastFramerate = applied;
  }
  ALOGI("%d fps", applied);
  return applied;
}

int RecordMain::get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height) {
  hu::GateCall call(mGate.get());
  if (!call || !mStarted) {
    ALOGE(" Record was not started.");
    return -1;
  }
  return mCamera->get_YUV420p_Frame(dst, length, width, height);
}

int RecordMain::replace_YUV420p_Frame(const uint8_t* image, int length, bool on) {
  hu::GateCall call(mGate.get());
  if (!call || !mStarted) {
    ALOGE(" Record was not started.");
    return -1;
  }
  return mCamera->replace_YUV420p_Frame(image, length, on);
}

// ---- Playback

// Short of memory the playback is built without a connection: its configure
// answers -61.
PlaybackMain::PlaybackMain() {
  status_t err = NO_MEMORY;
  try {
    err = mClient.connect();
  } catch (const std::bad_alloc&) {
    err = NO_MEMORY;
  }
  if (err != OK)
    ALOGE("OMX service connection failed (%d %s): playback cannot be configured", err,
          hu::status_t_name(err));
  else
    mOMX = mClient.interface();
}

PlaybackMain::Hold::Hold(PlaybackMain* p) : p_(p) { p->closeGate(); }

PlaybackMain::Hold::~Hold() {
  p_->mDecoderCtrl.cancelCapture(false);
  p_->mGate.reopen();
}

// Packets and captures that start from now on are refused; a capture in
// progress gives up, and every call inside is waited for.
void PlaybackMain::closeGate() {
  mGate.close([this] { mDecoderCtrl.cancelCapture(true); });
}

PlaybackMain::~PlaybackMain() {
  closeGate();
  // A running render thread would outlive the objects it uses.
  if (mStarted) stopPlayback();
  mDecoderSource.clear();
  mOMX.clear();
  mClient.disconnect();
}

int PlaybackMain::set_Surface(const sp<IGraphicBufferProducer>& videoSurface, int async) {
  mVideoSurface = videoSurface;
  mAsync = async;
  return 0;
}

int PlaybackMain::configure_playback(int codec, int width, int height) {
  ALOGI("configure_playback: codec(%d, %dx%d)", codec, width, height);
  Hold hold(this);
  if (!mOMX) {
    ALOGE("Not ready to start operation. the OMX service is not connected");
    return kNotReady;
  }
  if (!mVideoSurface) {
    ALOGE("Not ready to start operation. please check VideoSurface");
    return kNotReady;
  }
  if (mStarted) {
    // The render thread reads the source and decoder in use.
    ALOGE("Playback already was started.");
    return kBadState;
  }
  if (!vcall_codec_mime(codec)) {
    ALOGE("Unknown codec (%d)", codec);
    releasePlayback();
    return kNotReady;
  }
  // Short of memory the configure fails as one that cannot make the
  // decoder, and keeps nothing.
  try {
    mDecoderSource = new DecoderSource(codec, width, height);
    if (mDecoderCtrl.setSurfaceTexture(mVideoSurface, mAsync) != 0 ||
        mDecoderCtrl.configure_decoder(mOMX, mDecoderSource) != 0) {
      ALOGE("Can't create Decoder.");
      releasePlayback();
      return kNotReady;
    }
  } catch (const std::bad_alloc&) {
    ALOGE("configure_playback: out of memory");
    releasePlayback();
    return kNotReady;
  }
  return 0;
}

void PlaybackMain::releasePlayback() {
  mDecoderCtrl.stop_decoder();
  mDecoderSource.clear();
}

int PlaybackMain::receivedPacket(const uint8_t* data, int length, int64_t timestamp) {
  hu::GateCall call(mGate.get());
  if (!call || !mDecoderSource || !data || length <= 0) {
    ALOGE("mDecoderSource is NULL");
    return -1;
  }
  mDecoderSource->SubmitPacket(data, length, timestamp);
  return 0;
}

int PlaybackMain::start_playback() {
  ALOGI("start_playback");
  if (mStarted) {
    ALOGE("Playback already was started.");
    return kBadState;
  }
  if (!mDecoderCtrl.configured()) {
    ALOGE("configure_playback() has to be called.");
    return kBadState;
  }
  if (mDecoderCtrl.start_RenderThread() != 0) {
    // Nothing runs: the decoder and its source are dropped, a new start
    // needs a new configuration. Packets arriving meanwhile are refused.
    Hold hold(this);
    releasePlayback();
    return kNotReady;
  }
  mStarted = true;
  return 0;
}

int PlaybackMain::stop_playback() {
  ALOGI("stop_playback");
  Hold hold(this);
  return stopPlayback();
}

int PlaybackMain::stopPlayback() {
  if (mStarted) {
    mDecoderCtrl.stop_RenderThread(mDecoderSource);
    mDecoderCtrl.stop_decoder();
    mDecoderSource.clear();
    mStarted = false;
  }
  ALOGI("stop_playback Done");
  return 0;
}

int PlaybackMain::get_YUV420p_Frame(uint8_t* dst, int length, uint8_t* width, uint8_t* height) {
  hu::GateCall call(mGate.get());
  if (!call || !mStarted) {
    ALOGE("Playback was not started.");
    return -1;
  }
  return mDecoderCtrl.get_YUV420p_Frame(dst, length, width, height);
}

}  // namespace android
