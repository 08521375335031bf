// wfdsource_rss_bench: sessions in a row against one wfdsourced on the real
// pipeline and its simulated devices, and the source's resident memory after
// each. A session: the scripted sink negotiates and plays while a client
// sends a tone in 10 ms frames through the binder service, asks for a key
// frame, pauses, plays and tears down; the source then stops its graph.
// Figures: rss_first_kB (after the first session), rss_third_kB,
// rss_last_kB and growth_after_third_kB (last less third); every session's
// figure goes to stderr.
//
// Memory figures mean something only without the sanitizers, whose
// allocators keep freed memory on purpose:
//   cmake --build build/run --target wfdsource_rss_bench && build/run/bin/wfdsource_rss_bench
// HU_BENCH_SESSIONS (default 40) sessions of HU_BENCH_PLAY_MS (default 1000)
// of tone each. The source listens on its fixed ports, so the program runs
// itself in a network namespace of its own (tools/hu-netns).
#include <InterfaceClient.h>
#include <benchmark/benchmark.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/wfdsink.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace android;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

size_t threads(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

bool wait_for(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms; i++) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX] = {0};
  property_get(key, v, "");
  return v;
}

// One session of the sink and a client; false (with a line) when a step
// failed.
bool session(pid_t daemon, const std::string& capture, int play_ms) {
  const size_t idle = threads(daemon);
  hu::sim::WfdSink sink;
  if (!sink.connect() || !sink.negotiate() || !sink.start_capture(capture) || !sink.setup_and_play()) {
    fprintf(stderr, "wfdsource_rss_bench: the sink could not set up a session\n");
    return false;
  }
  {
    sp<InterfaceClient> client = new InterfaceClient();
    constexpr int kSamples = 480;  // 10 ms
    std::vector<int16_t> pcm(kSamples * 2);
    const int64_t start = hu_clock_monotonic_ns();
    for (int f = 0; f < play_ms / 10; f++) {
      for (int i = 0; i < kSamples; i++)
        pcm[2 * i] = pcm[2 * i + 1] =
            static_cast<int16_t>(12000 * sin(2 * M_PI * 1000.0 * (f * kSamples + i) / 48000.0));
      client->WriteAudioFrame(reinterpret_cast<const uint8_t*>(pcm.data()), kSamples * 4, (unsigned)(f * 10),
                              nullptr);
      hu_sleep_ns(start + (int64_t)(f + 1) * 10000000 - hu_clock_monotonic_ns());
    }
  }
  bool ok = sink.idr_request() && sink.pause() && sink.play() && sink.teardown();
  sink.stop_capture();
  // The source has closed the connection, then taken its graph down: its
  // session threads are gone.
  ok = ok && wait_for([] { return prop("qvr.wifi.display.command") == "disconnect_ok"; }, 10000) &&
       wait_for([&] { return threads(daemon) <= idle; }, 10000);
  if (!ok)
    fprintf(stderr, "wfdsource_rss_bench: the session did not end in order (%zu threads, %zu before)\n",
            threads(daemon), idle);
  return ok;
}

void BM_SessionsInARow(benchmark::State& state) {
  const int sessions = env_int("HU_BENCH_SESSIONS", 40);
  const int play_ms = env_int("HU_BENCH_PLAY_MS", 1000);
  hu::test::TempRoot root;
  pid_t sm = hu::test::spawn(SERVICEMANAGER_BIN);
  if (!wait_for([] { return access(hu::path("/dev/binder").c_str(), F_OK) == 0; }, 10000)) {
    state.SkipWithError("servicemanager did not come up");
    hu::test::stop(sm);
    return;
  }
  // The device simulations go in ahead of a sanitizer runtime.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  pid_t daemon = hu::test::spawn(WFDSOURCED_BIN, {}, -1, -1, -1,
                                 {"LD_PRELOAD=" WFD_SIM_PRELOAD, "ASAN_OPTIONS=" + options, "HU_LOG_QUIET=1"});
  ProcessState::self()->startThreadPool();
  // Up when it has published its service (its RTSP threads run by then).
  if (!wait_for([] { return defaultServiceManager()->checkService(String16("qvr.wfd.source")) != nullptr; }, 10000)) {
    state.SkipWithError("qvr.wfd.source was not published");
    hu::test::stop(daemon);
    hu::test::stop(sm);
    return;
  }
  std::vector<long> rss;
  std::string capture = root.dir() + "/capture.ts";
  for (auto _ : state) {
    for (int s = 0; s < sessions; s++) {
      if (!session(daemon, capture, play_ms)) {
        state.SkipWithError("a session failed");
        break;
      }
      rss.push_back(rss_kb(daemon));
      fprintf(stderr, "session %d: source RSS %ld kB, %zu threads\n", s + 1, rss.back(), threads(daemon));
    }
  }
  hu::test::stop(daemon);
  hu::test::stop(sm);
  if (rss.size() < 3) return;
  state.counters["rss_first_kB"] = (double)rss.front();
  state.counters["rss_third_kB"] = (double)rss[2];
  state.counters["rss_last_kB"] = (double)rss.back();
  state.counters["growth_after_third_kB"] = (double)(rss.back() - rss[2]);
}
BENCHMARK(BM_SessionsInARow)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // RTSP 7236 and RTP 2000 in a network of our own: the same program run
  // twice on one machine, or another source, never meets this one.
  if (!getenv("HU_RSS_BENCH_NETNS")) {
    setenv("HU_RSS_BENCH_NETNS", "1", 1);
    std::vector<char*> args{const_cast<char*>(HU_NETNS_BIN), const_cast<char*>("/proc/self/exe")};
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n > 0) {
      self.resize((size_t)n);
      args[1] = self.data();
    }
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(HU_NETNS_BIN, args.data());
    perror("wfdsource_rss_bench: tools/hu-netns");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
