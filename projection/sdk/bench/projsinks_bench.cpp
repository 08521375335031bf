// Figures of the media adapters: phone frame to rendered picture through the
// video sink adapter on the real video player at 60 frames per second, and
// audio frames per second through the audio sink adapter's worker.
#include <aap/aap_plat_player.h>
#include <aap/cc_audio_sink.h>
#include <aap/cc_video_sink.h>
#include <android/native_window.h>
#include <benchmark/benchmark.h>
#include <hu/clock.h>
#include <hu/h264clip.h>
#include <omra_osal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

// The audio player of the bench: counts what reaches it (the executable's
// definitions take the place of libprojaudio's).
namespace {
// Raised by the player's process_data below and read by BM_AudioFrames. It is atomic because the
// adapter's worker pushes while the benchmark thread polls.
std::atomic<uint64_t> g_audioPushed{0};
}
extern "C" {
// The status callback is dropped, so this player never reports a status. The handle it gives out
// is always 1.
int32_t aap_plat_aplayer_init(uint32_t* h, AAPAudioConfig*, AAPPlayerStatusCb, void*) {
  *h = 1;
  return 0;
}
int32_t aap_plat_aplayer_process_data(uint32_t, uint8_t*, uint32_t, uint64_t) {
  // Counts calls, not bytes: BM_AudioFrames waits for one call per frame it handed over.
  g_audioPushed.fetch_add(1);
  return 0;
}
int32_t aap_plat_aplayer_play(uint32_t) { return 0; }
int32_t aap_plat_aplayer_pause(uint32_t) { return 0; }
int32_t aap_plat_aplayer_stop(uint32_t) { return 0; }
int32_t aap_plat_aplayer_deinit(uint32_t* h) {
  *h = 0;
  return 0;
}
}

namespace {

class NullVideoIface : public CcIfaceVideoSinkCb {
  void cc_video_setup_error_cb() override {}
  void cc_video_setup_cb() override {}
  void cc_video_playback_start_cb(int) override {}
  void cc_video_playback_stop_cb(int) override {}
  void cc_source_video_config_cb(AAP_VideoResType) override {}
  void cc_video_focus_req_cb(AAP_StreamRequest, int) override {}
  void cc_videoplayer_status_cb(uint32_t, uint32_t, void*, void*) override {}
};

class NullAudioIface : public CcIfaceAudioSinkCb {
  void cc_audio_setup_cb(AAP_AudioCodecType, AAP_StreamType) override {}
  void cc_audio_state_cb(AAP_StreamType, uint32_t) override {}
  void cc_audioplayer_status_cb(uint32_t, uint32_t, void*, void*, AAP_StreamType) override {}
};

// 1280x720 noisy frames of 50 to 200 KB.
const std::vector<hu::test::AccessUnit>& clip() {
  // Encoded once, on the first call, and kept for the process. If no directory can be made the
  // list is empty, which the caller checks. Two colours of 30 frames give 60 pictures, one second
  // at 60 per second.
  static std::vector<hu::test::AccessUnit> units = [] {
    char dir[] = "/tmp/projsinks-bench-XXXXXX";
    std::vector<hu::test::AccessUnit> u;
    if (mkdtemp(dir) == nullptr) return u;
    hu::test::ClipParams s;
    s.width = 1280;
    s.height = 720;
    s.colours = {0x336699, 0x993366};
    s.framesPerColour = 30;
    s.noise = 12;
    s.qp = 25;
    auto bytes = hu::test::make_h264_clip(dir, s);
    std::error_code ec;
    // The clip is already in memory, so the directory can go. The error_code form does not throw
    // if removal fails.
    std::filesystem::remove_all(dir, ec);
    return hu::test::split_access_units(bytes);
  }();
  return units;
}

// Nearest rank on a sorted copy; 0 for no values. With 60 values, p 0.5 gives 0.5 * 59 + 0.5 = 30,
// so index 30, and p 0.99 gives 58.91, cut to index 58.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

void BM_VideoFrameToPicture(benchmark::State& state) {
  const auto& units = clip();
  // Unit 0 goes in as codec configuration, so at least one more is needed as a frame. This also
  // keeps the divisor of frame_KB above zero.
  if (units.size() < 2) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  std::vector<double> latencies;
  double kb = 0;
  for (size_t i = 1; i < units.size(); i++) kb += (double)units[i].bytes.size() / 1024.0;
  for (auto _ : state) {
    const uint32_t window = android::hu_window_create("projsinks");
    NullVideoIface iface;
    proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
    AAP_CcVSResolution res[1] = {{2, 0, 0, 160, 160}};
    AAP_ARThreadConfig thread{};
    AAP_CcVSInitParams p{60, 1, res, 1, 1280, 720, 0, 0, window, 0, &thread};
    // The mutex and both lists are declared outside the sink's scope because the listener refers
    // to them; they must outlive the sink and its threads.
    std::mutex mu;
    std::vector<int64_t> handed;  // per frame, when the phone's frame arrived
    std::vector<int64_t> rendered;
    {
      CCVideoSink sink(rx, &iface, nullptr, 1, false);
      if (sink.cc_videosink_init(&p) != 0) {
        state.SkipWithError("init failed");
        break;
      }
      uint64_t info = window;
      sink.cc_videosink_update_playerinfo(&info, sizeof info);
      proj::IVideoSinkCallbacks* cb = sink.callbacks();
      cb->sourceVideoConfigCallback(0);
      cb->playbackStartCallback(1);
      auto win = android::hu_window_lookup(window);
      // Set before the first frame goes in, so that no picture is missed and rendered[0] belongs
      // to handed[0].
      win->setListener([&](const android::RenderedPicture& pic) {
        std::lock_guard<std::mutex> l(mu);
        rendered.push_back(pic.renderedNs);
      });
      // Not timed: handed[0] is the time of units[1].
      cb->codecConfigCallback(const_cast<uint8_t*>(units[0].bytes.data()),
                              (uint32_t)units[0].bytes.size());
      const int64_t start = hu_clock_monotonic_ns();
      const int64_t period = 1000000000LL / 60;
      for (size_t i = 1; i < units.size(); i++) {
        // Due times count from the start, not from the previous frame, so sleep overruns do not
        // add up. The period is 16,666,666 ns, so unit 4 is due 49,999,998 ns after the start; a
        // late frame goes at once.
        const int64_t due = start + (int64_t)(i - 1) * period;
        const int64_t now = hu_clock_monotonic_ns();
        if (due > now) hu_sleep_ns(due - now);
        {
          std::lock_guard<std::mutex> l(mu);
          // Stamped before the callback, so time spent inside it counts as latency. The lock is
          // released first, leaving the listener free to record meanwhile.
          handed.push_back(hu_clock_monotonic_ns());
        }
        auto& b = units[i].bytes;
        cb->dataAvailableCallback(1, i, proj::shared_ptr<proj::IoBuffer>(),
                                  const_cast<uint8_t*>(b.data()), (uint32_t)b.size());
      }
      win->waitForPictures(units.size() - 1, 20000);
      // The listener captures locals by reference, so it is removed before playback stops and the
      // sink is destroyed.
      win->setListener(nullptr);
      cb->playbackStopCallback(1);
      sink.cc_videosink_destroy();
    }
    // The sink's scope has ended, so the adapter is gone before the window it was given.
    android::hu_window_destroy(window);
    std::lock_guard<std::mutex> l(mu);
    // Pictures come out in frame order.
    for (size_t i = 0; i < std::min(handed.size(), rendered.size()); i++)
      latencies.push_back((double)(rendered[i] - handed[i]) / 1e6);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["frame_KB"] = kb / (double)(units.size() - 1);
}
// One pass already yields a latency per frame and lasts as long as the clip plays. Real time is
// used because the thread mostly sleeps.
BENCHMARK(BM_VideoFrameToPicture)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AudioFrames(benchmark::State& state) {
  NullAudioIface iface;
  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  AAP_ASThreadConfig threads{};
  CCAudioSink sink(rx, &iface, AAP_AUDIO_STREAM_MEDIA, nullptr, 4);
  if (sink.cc_audiosink_init(PCM_48KHZ_2, 16, "media", &threads) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  proj::IAudioSinkCallbacks* cb = sink.callbacks();
  cb->playbackStartCallback(1);
  sink.cc_audiosink_start_noti(1);
  // 48,000 * 0.02 = 960 samples, times 2 channels, times 2 bytes, is 3840. The same zeroed buffer
  // is handed over for every frame.
  std::vector<uint8_t> frame(3840);  // 20 ms of 48 kHz stereo
  // The library may run this function several times while it settles the iteration count, and the
  // counter is never reset, so each run measures from its own base.
  const uint64_t before = g_audioPushed.load();
  uint64_t sent = 0;
  const int batch = 256;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++)
      cb->dataAvailableCallback(1, 0, proj::shared_ptr<proj::IoBuffer>(), frame.data(),
                                (uint32_t)frame.size());
    // Raised before the wait: the second pass waits until 512 frames have arrived since the base.
    // No frame is left over between passes.
    sent += batch;
    // Waits for the worker (a spin: reports only).
    while (g_audioPushed.load() - before < sent) sched_yield();
  }
  cb->playbackStopCallback(1);
  sink.cc_audiosink_destroy();
  state.counters["frames_per_s"] =
      benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
}
// The worker does its share on another thread, so the rate is taken over wall-clock time.
BENCHMARK(BM_AudioFrames)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
