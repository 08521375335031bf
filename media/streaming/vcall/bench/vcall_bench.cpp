// Video call paths on the host's stand-ins: camera frame to encoded frame at
// 640x480, and encoded packets to pictures on the surface.
#include "vcall_fixture.h"

#include <vcallif/VideoCall.h>

#include <hu/clock.h>
#include <log/log.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

using namespace android;

namespace {

// Record path: each iteration puts one camera frame into the source and
// reads its encoded frame, as the sender thread does.
void BM_RecordPath640x480(benchmark::State& state) {
  vcalltest::Env env;
  hu::camsim::Config c;
  // The capture surface and codec arguments aside, this is the one camera setting changed from its
  // defaults, so inject below is the sole frame source the loop counts on.
  c.silent = true;  // frames come from the benchmark, as fast as it can take them
  hu::camsim::configure(c);
  OMXClient client;
  client.connect();
  sp<CameraCtrl> cam = new CameraCtrl;
  sp<IGraphicBufferProducer> surface = new IGraphicBufferProducer("camera");
  EncoderCtrl enc;
  if (cam->configure_camera(surface, 640, 480, 30, 0, String16("bench")) != 0 ||
      enc.configure_encoder(client.interface(), cam, VCALL_CODEC_AVC, 640, 480, 512, 30, 1) != 0) {
    state.SkipWithError("configuration failed");
    return;
  }
  sp<MediaSource> codec = enc.codec();
  codec->start();
  double latencyNs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // t0 serves twice: it is the timestamp given to the injected frame and the start of the
    // latency measurement.
    int64_t t0 = hu_clock_monotonic_ns();
    if (!hu::camsim::inject(t0)) {
      state.SkipWithError("camera frame not taken");
      break;
    }
    MediaBuffer* b = nullptr;
    if (codec->read(&b) != OK || !b) {
      state.SkipWithError("no encoded frame");
      break;
    }
    latencyNs += static_cast<double>(hu_clock_monotonic_ns() - t0);
    // The length is taken before release, because the buffer must not be touched once it is handed
    // back.
    bytes += static_cast<int64_t>(b->range_length());
    b->release();
  }
  codec->stop();
  enc.stop_encoder();
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Nanoseconds over 1e6 give milliseconds: 50,000,000 ns over 10 iterations is 5 ms a frame. The
  // test for zero iterations avoids a division by zero.
  state.counters["latency_ms"] = state.iterations() ? latencyNs / 1e6 / static_cast<double>(state.iterations()) : 0;
  state.counters["bytes/frame"] = state.iterations() ? static_cast<double>(bytes) / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_RecordPath640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

// Called on the record's sender thread while the benchmark thread waits, hence the mutex. Each
// frame is copied, so the stream outlives the recorder that made it.
struct Frames : EncodedFrameCallBack {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  void onEncodedFrame(const uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> l(m);
    frames.emplace_back(data, data + length);
    cv.notify_all();
  }
};

// Playback path: each iteration decodes and queues one recorded stream of
// 30 frames (key frame every 15).
void BM_PlaybackPath640x480(benchmark::State& state) {
  vcalltest::Env env;
  const size_t n = 30;
  Frames cb;
  {
    // The recorder lives in an inner scope and is gone before playback starts; cb is declared
    // outside it and so outlives the callbacks.
    RecordMain rec(&cb);
    rec.set_Surface(new IGraphicBufferProducer("camera"));
    if (rec.configure_record(VCALL_CODEC_AVC, 640, 480, 1024, 30, 1, 0, String16("bench")) != 0 ||
        rec.start_record() != 0) {
      state.SkipWithError("record failed");
      return;
    }
    std::unique_lock<std::mutex> l(cb.m);
    cb.cv.wait_for(l, std::chrono::seconds(60), [&] { return cb.frames.size() >= n; });
    // Unlocked before stop_record, which waits for the sender thread: a sender blocked on this
    // mutex in onEncodedFrame would otherwise never end.
    l.unlock();
    rec.stop_record();
  }
  if (cb.frames.size() < n) {
    state.SkipWithError("too few frames recorded");
    return;
  }
  sp<IGraphicBufferProducer> video = new IGraphicBufferProducer("video");
  PlaybackMain play;
  play.set_Surface(video, 1);
  play.configure_playback(VCALL_CODEC_AVC, 640, 480);
  play.start_playback();
  uint64_t shown = 0;
  // Timestamps run on across iterations instead of restarting with the stream: 33 a frame makes
  // 990 per pass, so the second pass begins at 990.
  int64_t ts = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; i++, ts += 33)
      play.receivedPacket(cb.frames[i].data(), static_cast<int>(cb.frames[i].size()), ts);
    // A running total over all iterations, like the window's own count: the wait gets 29 after the
    // first pass and 59 after the second.
    shown += n;
    if (!video->window()->waitForPictures(shown - 1, 60000)) {
      state.SkipWithError("pictures missing");
      break;
    }
  }
  play.stop_playback();
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(video->window()->pictureCount()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlaybackPath640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
