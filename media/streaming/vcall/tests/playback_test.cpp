// Receiving side: packets through the decoder onto the surface, capture of
// decoded pictures, and the packet queue's edges.
#include "vcall_fixture.h"

#include <vcallif/VideoCall.h>

#include <hu/logcapture.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace android;
using vcalltest::Collector;
using vcalltest::waitFor;

namespace {


// Records n encoded camera frames (frame i is camera picture i).
std::vector<std::vector<uint8_t>> record(int w, int h, size_t n) {
  Collector cb;
  RecordMain rec(&cb);
  sp<IGraphicBufferProducer> surface = new IGraphicBufferProducer("camera");
  EXPECT_EQ(0, rec.set_Surface(surface));
  EXPECT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, w, h, 2048, 15, 1, 0, String16("t")));
  EXPECT_EQ(0, rec.start_record());
  EXPECT_TRUE(cb.waitFrames(n));
  rec.stop_record();
  std::lock_guard<std::mutex> l(cb.m);
  cb.frames.resize(n);
  return cb.frames;
}

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::camsim::Config c;
    c.frameFormat = "yuv420p";
    c.slots = 32;  // no frame is dropped while the encoder starts
    hu::camsim::configure(c);
  }
  vcalltest::Env env_;
  sp<IGraphicBufferProducer> video_ = new IGraphicBufferProducer("video");
};

TEST_F(PlaybackTest, RecordedStreamShowsTheCameraPicturesWithTheirTimes) {
  const size_t n = 12;
  auto frames = record(640, 480, n);
  PlaybackMain play;
  ASSERT_EQ(0, play.set_Surface(video_, 1));
  ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 640, 480));
  ASSERT_EQ(0, play.start_playback());
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(0, play.receivedPacket(frames[i].data(), static_cast<int>(frames[i].size()), 1000 + 40 * static_cast<int64_t>(i)));
  sp<ANativeWindow> win = video_->window();
  ASSERT_TRUE(win->waitForPictures(n - 1, 30000));
  // The picture shown last is the camera's picture of the same number.
  RenderedPicture info;
  std::vector<uint8_t> shown;
  ASSERT_TRUE(win->lastPicture(&info, &shown));
  EXPECT_EQ(640, info.width);
  EXPECT_EQ(480, info.height);
  // (A frame arriving while the source starts may be given back, so the
  // numbers can be off by one.)
  const int k = static_cast<int>(win->pictureCount()) - 1;
  std::vector<uint8_t> ref(640 * 480 * 3 / 2);
  double best = 0;
  for (int n = k - 1; n <= k + 2; n++) {
    hu::camsim::picture(n, 640, 480, ref.data());
    best = std::max(best, vcalltest::psnr(ref.data(), shown.data(), 640 * 480));
  }
  EXPECT_GT(best, 30.0);
  EXPECT_GT(vcalltest::psnr(ref.data() + 640 * 480, shown.data() + 640 * 480, 640 * 480 / 2), 30.0);
  // Times: packet time minus the first one, in µs on the buffer and ns on
  // the surface.
  auto queued = video_->queued();
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ(0, queued[0].timestampNs);
  EXPECT_EQ(40000000, queued[1].timestampNs);
  EXPECT_EQ(40000, win->pictures()[1].ptsUs);
  EXPECT_EQ(0, play.stop_playback());
  EXPECT_FALSE(play.started());
}

TEST_F(PlaybackTest, SurfaceIsConnectedForMediaScaledAndSynchronousWhenAsked) {
  DecoderCtrl ctrl;
  EXPECT_EQ(-1, ctrl.setSurfaceTexture(nullptr, 1));
  EXPECT_EQ(0, ctrl.setSurfaceTexture(video_, 0));
  EXPECT_EQ(0, video_->connectedApi());  // connected and disconnected again
  EXPECT_EQ(1, video_->scalingMode());
  EXPECT_TRUE(video_->synchronousMode());
  sp<IGraphicBufferProducer> other = new IGraphicBufferProducer("async");
  EXPECT_EQ(0, ctrl.setSurfaceTexture(other, 1));
  EXPECT_FALSE(other->synchronousMode());

  hu::LogCapture log;
  other->failOperation(13, -22);
  other->failOperation(10, -19);
  EXPECT_EQ(-19, ctrl.setSurfaceTexture(other, 1));
  EXPECT_TRUE(log.contains("native_window_api_connect failed: -22"));
  EXPECT_TRUE(log.contains("native_window_set_scaling_mode failed: "));
  other->failOperation(10, 0);
  other->failOperation(17, -5);
  EXPECT_EQ(-5, ctrl.setSurfaceTexture(other, 0));
  EXPECT_TRUE(log.contains("native_window_set_synchronous_mode failed: "));
}

TEST_F(PlaybackTest, PacketQueueTimesAndPreStop) {
  struct Case {
    int64_t first, second, want;
  } cases[] = {{0, 40, 40000}, {1000, 1040, 40000}, {5, 5, 0}};
  for (const Case& k : cases) {
    sp<DecoderSource> src = new DecoderSource(VCALL_CODEC_AVC, 320, 240);
    ASSERT_EQ(0, src->start());
    const uint8_t pkt[4] = {0, 0, 1, 9};
    src->SubmitPacket(pkt, 4, k.first);
    src->SubmitPacket(pkt, 4, k.second);
    int64_t t0 = -1, t1 = -1;
    MediaBuffer* b = nullptr;
    ASSERT_EQ(OK, src->read(&b));
    b->meta_data()->findInt64(kKeyTime, &t0);
    EXPECT_EQ(4u, b->range_length());
    b->release();
    ASSERT_EQ(OK, src->read(&b));
    b->meta_data()->findInt64(kKeyTime, &t1);
    b->release();
    EXPECT_EQ(0, t0);
    EXPECT_EQ(k.want, t1);
    src->stop();
  }

  sp<DecoderSource> src = new DecoderSource(VCALL_CODEC_AVC, 320, 240);
  ASSERT_EQ(0, src->start());
  EXPECT_EQ(-22, src->start());
  hu::LogCapture log;
  EXPECT_EQ(0, src->pre_stop());
  EXPECT_EQ(-22, src->pre_stop());
  EXPECT_TRUE(log.contains("Decoder_src already was pre-stopped."));
  const uint8_t pkt[4] = {0, 0, 1, 9};
  src->SubmitPacket(pkt, 4, 0);
  EXPECT_TRUE(log.contains("addNAL :: NALMediaSource is preStopped."));
  MediaBuffer* b = nullptr;
  EXPECT_EQ(-1011, src->read(&b));
  EXPECT_EQ(nullptr, b);

  sp<DecoderSource> unknown = new DecoderSource(7, 320, 240);
  EXPECT_TRUE(log.contains("Unknown codec (7)"));
  EXPECT_FALSE(unknown->getFormat()->hasData(kKeyMIMEType));
}

TEST_F(PlaybackTest, StateAndPacketErrors) {
  hu::LogCapture log;
  PlaybackMain play;
  const uint8_t pkt[4] = {0, 0, 1, 9};
  EXPECT_EQ(-1, play.receivedPacket(pkt, 4, 0));  // no source yet
  EXPECT_TRUE(log.contains("mDecoderSource is NULL"));
  EXPECT_EQ(-61, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
  EXPECT_TRUE(log.contains("Not ready to start operation. please check VideoSurface"));
  // Start without a decoder would run the render thread on nothing.
  EXPECT_EQ(-22, play.start_playback());
  EXPECT_TRUE(log.contains("configure_playback() has to be called."));
  uint8_t buf[320 * 240 * 3 / 2], w, h;
  EXPECT_EQ(-1, play.get_YUV420p_Frame(buf, sizeof buf, &w, &h));
  EXPECT_TRUE(log.contains("Playback was not started."));

  ASSERT_EQ(0, play.set_Surface(video_, 1));
  // A decoder that cannot be created, and a codec number that names none,
  // fail the configuration and leave no source to take packets.
  hu::qvrcodec::Knobs kn;
  kn.failCreate = true;
  hu::qvrcodec::setKnobs(kn);
  EXPECT_EQ(-61, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
  EXPECT_TRUE(log.contains("pDecoderMedia is NULL"));
  EXPECT_EQ(nullptr, play.source());
  EXPECT_EQ(-1, play.receivedPacket(pkt, 4, 0));
  EXPECT_EQ(-22, play.start_playback());
  hu::qvrcodec::setKnobs({});
  for (int codec : {3, -1}) {
    EXPECT_EQ(-61, play.configure_playback(codec, 320, 240));
    EXPECT_TRUE(log.contains("Unknown codec (" + std::to_string(codec) + ")"));
    EXPECT_EQ(nullptr, play.source());
    EXPECT_EQ(-22, play.start_playback());
  }
  EXPECT_EQ(0, hu::qvrcodec::stats().decodersCreated);

  // A decoder that cannot start (its source is already started) fails the
  // start, runs no render thread and needs a new configuration.
  ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
  ASSERT_EQ(0, play.source()->start());
  EXPECT_EQ(-61, play.start_playback());
  EXPECT_TRUE(log.contains("decoder could not be started"));
  EXPECT_FALSE(play.started());
  EXPECT_FALSE(play.decoder()->renderRunning());
  EXPECT_FALSE(play.decoder()->configured());
  EXPECT_EQ(nullptr, play.source());
  EXPECT_EQ(-22, play.start_playback());

  ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
  EXPECT_EQ(-1, play.receivedPacket(pkt, 0, 0));
  EXPECT_EQ(-1, play.receivedPacket(nullptr, 4, 0));
  EXPECT_EQ(0, play.receivedPacket(pkt, 4, 0));
  ASSERT_EQ(0, play.start_playback());
  EXPECT_EQ(-22, play.start_playback());
  EXPECT_TRUE(log.contains("Playback already was started."));
  // No new configuration under the running render thread.
  sp<DecoderSource> running = play.source();
  EXPECT_EQ(-22, play.configure_playback(VCALL_CODEC_H263, 176, 144));
  EXPECT_EQ(running, play.source());
  // A capture into a missing buffer or one of the wrong length fails at
  // once and writes nothing.
  const int full = 320 * 240 * 3 / 2;
  std::vector<uint8_t> big(full + 64, 0xEE);
  for (int len : {full - 1, full + 64, 0, -full}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(-1, play.get_YUV420p_Frame(big.data(), len, &w, &h));
  }
  EXPECT_EQ(-1, play.get_YUV420p_Frame(nullptr, full, &w, &h));
  EXPECT_EQ(std::vector<uint8_t>(big.size(), 0xEE), big);
  EXPECT_EQ(0, play.stop_playback());
  EXPECT_TRUE(log.contains("stop_playback Done"));
  EXPECT_TRUE(log.contains("--Stop Done component related with Decoder."));
}

TEST_F(PlaybackTest, FormatChangeDoesNotEndTheRenderLoop) {
  auto frames = record(320, 240, 4);
  PlaybackMain play;
  ASSERT_EQ(0, play.set_Surface(video_, 1));
  ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
  hu::qvrcodec::formatChangeOnce();
  hu::LogCapture log;
  ASSERT_EQ(0, play.start_playback());
  for (size_t i = 0; i < frames.size(); i++)
    play.receivedPacket(frames[i].data(), static_cast<int>(frames[i].size()), 40 * static_cast<int64_t>(i));
  ASSERT_TRUE(video_->window()->waitForPictures(3, 30000));
  EXPECT_TRUE(log.contains("VideoSource signalled format change."));
  EXPECT_TRUE(play.decoder()->renderRunning());
  EXPECT_FALSE(play.decoder()->signalledEOS());
  play.stop_playback();
  EXPECT_TRUE(log.contains("--Exiting RenderThread loop, mSignalledEOS("));
}

// Captures while packets keep arriving; the capture is taken from the next
// rendered picture.
int captureWhilePlaying(PlaybackMain& play, DecoderCtrl* ctrl, const std::vector<std::vector<uint8_t>>& frames,
                        std::vector<uint8_t>& dst, uint8_t* w, uint8_t* h, bool direct) {
  int r = 99;
  std::atomic<bool> done{false};
  std::thread t([&] {
    r = direct ? ctrl->get_YUV420p_Frame(dst.data(), static_cast<int>(dst.size()), w, h)
               : play.get_YUV420p_Frame(dst.data(), static_cast<int>(dst.size()), w, h);
    done = true;
  });
  size_t i = 0;
  while (!done) {
    if (i < frames.size()) {
      play.receivedPacket(frames[i].data(), static_cast<int>(frames[i].size()), 40 * static_cast<int64_t>(i));
      i++;
    }
    std::this_thread::yield();
  }
  t.join();
  return r;
}

TEST_F(PlaybackTest, CaptureSplitsInterleavedChromaUFromEvenAndVFromOddBytes) {
  auto frames = record(1280, 720, 8);
  PlaybackMain play;
  ASSERT_EQ(0, play.set_Surface(video_, 1));
  ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 1280, 720));
  ASSERT_EQ(0, play.start_playback());
  std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
  uint8_t w = 0, h = 0;
  hu::LogCapture log;
  ASSERT_EQ(0, captureWhilePlaying(play, play.decoder(), frames, dst, &w, &h, true));
  EXPECT_EQ(0, w);    // 1280 & 0xff
  EXPECT_EQ(208, h);  // 720 & 0xff
  EXPECT_TRUE(log.contains("Captured :: render-frame"));
  // Compare with the camera's planes: U runs left to right, V top to bottom,
  // so swapped planes would not match.
  std::vector<uint8_t> ref(dst.size());
  double best = 0;
  for (int n = 0; n < 8; n++) {
    hu::camsim::picture(n, 1280, 720, ref.data());
    best = std::max(best, vcalltest::psnr(ref.data(), dst.data(), 1280 * 720));
  }
  EXPECT_GT(best, 30.0);
  const size_t luma = 1280 * 720, q = luma / 4;
  EXPECT_GT(vcalltest::psnr(ref.data() + luma, dst.data() + luma, q), 30.0);
  EXPECT_GT(vcalltest::psnr(ref.data() + luma + q, dst.data() + luma + q, q), 30.0);
  EXPECT_LT(vcalltest::psnr(ref.data() + luma, dst.data() + luma + q, q), 20.0);
  play.stop_playback();
}

// A record pointing outside the region, or whose chroma plane starts inside
// the luma plane (the mapping would end before the luma copy does).
TEST_F(PlaybackTest, PicturesWhoseRecordPointsOutsideTheRegionAreNotCaptured) {
  auto frames = record(320, 240, 16);
  for (bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "chroma at luma" : "outside the region");
    PlaybackMain play;
    ASSERT_EQ(0, play.set_Surface(video_, 1));
    ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
    ASSERT_EQ(0, play.start_playback());
    hu::qvrcodec::Knobs kn;
    kn.recordOutsideRegion = !overlap;
    kn.chromaAtLuma = overlap;
    hu::qvrcodec::setKnobs(kn);
    std::vector<uint8_t> dst(320 * 240 * 3 / 2, 0xEE);
    uint8_t w, h;
    hu::LogCapture log;
    EXPECT_EQ(-1, captureWhilePlaying(play, play.decoder(), frames, dst, &w, &h, true));
    EXPECT_TRUE(log.contains("Capture is failed."));
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xEE), dst);
    // The entry point answers what the capture answered.
    EXPECT_EQ(-1, captureWhilePlaying(play, play.decoder(), frames, dst, &w, &h, false));
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xEE), dst);
    play.stop_playback();
    hu::qvrcodec::setKnobs({});
  }
}

}  // namespace
