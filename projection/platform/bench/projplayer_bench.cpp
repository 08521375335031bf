// Figures of the media path: push-to-render latency and frame rate through
// libprojvideo, the media work queue's item rate, and the cost of one audio
// push through JNI from attached and unattached threads.
#include "bench_jvm.h"
#include <aap/aap_plat_player.h>
#include <aap/aap_workqueue.h>
#include <android/native_window.h>
#include <benchmark/benchmark.h>
#include <hu/clock.h>
#include <hu/h264clip.h>
#include <jni.h>
#include <omra_osal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// ------------------------------------------------------------------ video

struct Clip {
  std::vector<hu::test::AccessUnit> units;
  double frameKB = 0;
};

// 120 noisy frames per size: 50 to 200 KB each.
const Clip& clip(int w, int h) {
  // The key is the width alone, so sizes given to this function have to differ in width; 800 and
  // 1280 do. The map keeps each clip for the life of the process, so a size is encoded once and
  // shared by the benchmarks.
  static std::map<int, Clip> clips;
  Clip& c = clips[w];
  // A failed attempt leaves the units empty, so the next call tries again; callers skip when there
  // are fewer than two units.
  if (c.units.empty()) {
    char dir[] = "/tmp/projplayer-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return c;
    hu::test::ClipParams s;
    s.width = w;
    s.height = h;
    s.colours = {0x336699, 0x993366};
    s.framesPerColour = 60;
    s.noise = 12;
    s.qp = w >= 1280 ? 25 : 22;
    auto bytes = hu::test::make_h264_clip(dir, s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    c.units = hu::test::split_access_units(bytes);
    // The first unit is not counted as a picture: 2 colours of 60 frames make 120, and the
    // benchmarks likewise wait for one picture fewer than there are units.
    if (c.units.size() > 1) c.frameKB = (double)bytes.size() / 1024.0 / (double)(c.units.size() - 1);
  }
  return c;
}

// Owns one window and one video player fed into it. The window id travels to the player as 64-bit
// player info, between init and play; the destructor ends the player before it destroys the
// window.
struct Player {
  uint32_t window = android::hu_window_create("bench");
  uint32_t handle = 0;
  Player(int w, int h) {
    AAPVideoConfig cfg{};
    cfg.video_width = (uint32_t)w;
    cfg.video_height = (uint32_t)h;
    cfg.codec = 4;
    uint64_t info = window;
    aap_plat_vplayer_init(&handle, nullptr, nullptr, &cfg);
    aap_plat_vplayer_update_info(handle, &info, sizeof info);
    aap_plat_vplayer_play(handle);
  }
  ~Player() {
    aap_plat_vplayer_stop(handle);
    aap_plat_vplayer_deinit(handle);
    android::hu_window_destroy(window);
  }
  int32_t push(const std::vector<uint8_t>& b, uint64_t t) {
    return aap_plat_vplayer_process_data(handle, const_cast<uint8_t*>(b.data()),
                                         (uint32_t)b.size(), t);
  }
};

// Nearest rank on a sorted copy. With 120 values, p 0.99 gives 0.99 * 119 + 0.5 = 118.31, so index
// 118, the second largest; an empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

// Frames pushed at 60 per second; latency from the push to the picture on
// the window.
void BM_PushToRender(benchmark::State& state) {
  const int w = (int)state.range(0), h = (int)state.range(1);
  const Clip& c = clip(w, h);
  if (c.units.size() < 2) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  std::vector<double> latencies;
  double fps = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::map<int64_t, int64_t> pushed;  // pts -> push time
    // Destroyed first: its rendering thread, which calls the listener, ends
    // before what the listener uses.
    Player p(w, h);
    auto win = android::hu_window_lookup(p.window);
    win->setListener([&](const android::RenderedPicture& pic) {
      std::lock_guard<std::mutex> l(mu);
      auto it = pushed.find(pic.ptsUs);
      if (it != pushed.end()) latencies.push_back((double)(pic.renderedNs - it->second) / 1e6);
    });
    const int64_t start = hu_clock_monotonic_ns();
    const int64_t period = 1000000000LL / 60;
    // Not entered in the map, so no latency is taken for time stamp 0.
    p.push(c.units[0].bytes, 0);
    for (size_t i = 1; i < c.units.size(); i++) {
      // Due times count from the start, not from the previous push, so a late push does not shift
      // the later ones: unit 1 is due at once, unit 61 about one second in. A push already overdue
      // goes out without sleeping.
      const int64_t due = start + (int64_t)(i - 1) * period;
      const int64_t now = hu_clock_monotonic_ns();
      if (due > now) hu_sleep_ns(due - now);
      {
        std::lock_guard<std::mutex> l(mu);
        // Stored before the push, because the picture may be rendered before the push returns. The
        // lock is released first, so the listener can run meanwhile. The key equals the time stamp
        // pushed below, which the listener looks up.
        pushed[(int64_t)i * 1000] = hu_clock_monotonic_ns();
      }
      p.push(c.units[i].bytes, (uint64_t)i * 1000);
    }
    win->waitForPictures(c.units.size() - 1, 30000);
    // Pacing bounds this figure: the last of 120 frames is due 119 periods, about 1.98 s, after
    // the start, so it cannot go much above 60.
    fps = (double)win->pictureCount() * 1e9 / (double)(hu_clock_monotonic_ns() - start);
    win->setListener(nullptr);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["frames_per_s"] = fps;
  state.counters["frame_KB"] = c.frameKB;
}
BENCHMARK(BM_PushToRender)->Args({800, 480})->Args({1280, 720})->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Frames pushed as fast as the decoder takes them.
void BM_DecodeThroughput(benchmark::State& state) {
  const int w = (int)state.range(0), h = (int)state.range(1);
  const Clip& c = clip(w, h);
  if (c.units.size() < 2) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    Player p(w, h);
    for (size_t i = 0; i < c.units.size(); i++) p.push(c.units[i].bytes, (uint64_t)i * 1000);
    auto win = android::hu_window_lookup(p.window);
    win->waitForPictures(c.units.size() - 1, 30000);
    frames += win->pictureCount();
  }
  // Divided by wall time because of UseRealTime; that time includes creating and tearing down a
  // player in each iteration.
  state.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeThroughput)->Args({800, 480})->Args({1280, 720})->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------- work queue

struct Count : proj::WorkItem {
  std::atomic<int64_t>* n;
  std::mutex* mu;
  std::condition_variable* cv;
  void run() override {
    // The count starts at minus the batch size, so of 1000 items only the last, which raises -1 to
    // 0, notifies. Taking the mutex first keeps the wake-up from falling between the waiter's
    // check and its sleep.
    if (n->fetch_add(1) + 1 >= 0) {
      std::lock_guard<std::mutex> l(*mu);
      cv->notify_all();
    }
  }
};

void BM_WorkQueueItems(benchmark::State& state) {
  const int64_t batch = 1000;
  AapWorkQueue q(1);
  q.start();
  std::atomic<int64_t> n{0};
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    n.store(-batch);
    for (int64_t i = 0; i < batch; i++) {
      auto* item = new Count();
      item->n = &n;
      item->mu = &mu;
      item->cv = &cv;
      q.queueWork(proj::shared_ptr<proj::WorkItem>(item));
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return n.load() >= 0; });
  }
  // Called while the counter, mutex and condition variable that the items point to still exist;
  // the queue is declared before them and so is destroyed after them.
  q.shutdown();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_WorkQueueItems)->UseRealTime();

// ------------------------------------------------------------------ audio

JavaVM* g_vm = nullptr;

// A JVM with the test doubles of the player classes, libprojaudio loaded
// into it (so its JNI_OnLoad ran) and a media player initialised.
bool jvm() {
  // The static runs this once, so a failed start is remembered and not retried.
  static bool ok = (g_vm = projbench::start_jvm(PROJPLAYER_CLASSES, PROJPLAYER_LIBDIR, "projaudio")) != nullptr;
  return ok;
}

// An unattached thread is attached and detached by the adapter within every push; an attached one
// skips both, so the two runs differ by that cost.
void BM_AudioPush4K(benchmark::State& state) {
  const bool attached = state.range(0) != 0;
  if (!jvm()) {
    state.SkipWithError("no JVM");
    return;
  }
  JNIEnv* env = nullptr;
  if (attached) g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  AAPAudioConfig cfg{2, 48000, 16, 3, 0xA03};
  uint32_t handle = 0;
  // If this fails the handle stays 0, which the first push refuses with -1, ending the run as
  // "push failed".
  aap_plat_aplayer_init(&handle, &cfg, nullptr, nullptr);
  std::vector<uint8_t> frame(4096, 0x5A);
  for (auto _ : state) {
    if (aap_plat_aplayer_process_data(handle, frame.data(), (uint32_t)frame.size(), 0) != 0) {
      state.SkipWithError("push failed");
      break;
    }
  }
  aap_plat_aplayer_deinit(&handle);
  // Both runs share one thread and the attached one comes first, so without this the second would
  // not measure an unattached thread.
  if (attached) g_vm->DetachCurrentThread();
  state.SetBytesProcessed(state.iterations() * (int64_t)frame.size());
}
BENCHMARK(BM_AudioPush4K)->ArgName("attached")->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on their own thread: the JVM takes the process's
  // signals and expects to be created off the primordial thread.
  int rc = 0;
  std::thread t([&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      // Read by main only after the join, so it needs no lock.
      rc = 1;
      return;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  });
  t.join();
  return rc;
}
