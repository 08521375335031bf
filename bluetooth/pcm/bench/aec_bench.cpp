// Cost of one QV_AEC_Process call and of the 640-point transform pair; and
// echo scenes played through this canceller and through WebRTC's audio
// processing side by side (the same signals in the same run), with the
// figures that compare them: echo reduction, what stays of the near-end
// talker alone and in double talk, and the real-time factor. WebRTC is only
// the measuring peer here; the product never links it.
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aec_internal.h"
#include "aec_test_util.h"
#include "echo_scene.h"
#include "qv_aec.h"

namespace {

std::atomic<long> g_allocs{0};
void *count_alloc(size_t n) {
    ++g_allocs;
    return std::malloc(n);
}
void *count_calloc(size_t c, size_t s) {
    ++g_allocs;
    return std::calloc(c, s);
}

QV_AEC_Hooks hooks() {
    QV_AEC_Hooks h{};
    h.alloc = count_alloc;
    h.release = std::free;
    h.copy = std::memcpy;
    h.fill = std::memset;
    h.alloc_zeroed = count_calloc;
    return h;
}

// args: sample rate, mode
void BM_Process(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0)), mode = static_cast<int>(state.range(1));
    const int N = rate == 16000 ? 320 : 160;
    QV_AEC_Params p{};
    p.ns_level = -15;
    p.echo_level = -40;
    p.active_echo_level = -25;
    p.nes_gain = 100;
    p.flags = mode;
    p.shelf_gain = 100;
    p.frame_len = N;
    p.sample_rate = rate;
    p.tail_len = 5 * N;
    p.out_gain = 100;
    p.cap_exp = 12;
    p.cng_level = 100;
    QV_AEC_Instance *h = nullptr;
    if (QV_AEC_Init(&h, p, hooks()) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    // Two seconds of a far end with its echo and some near-end noise, looped.
    const int frames = 100;
    std::vector<int16_t> far(frames * N), near(frames * N), out(N), fbuf(N);
    uint32_t seed = 1;
    double echo = 0;
    for (int i = 0; i < frames * N; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        far[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
        echo = 0.9 * echo + 0.05 * far[i];
        near[i] = static_cast<int16_t>(echo + static_cast<int>(seed >> 24) - 128);
    }
    const long before = g_allocs.load();
    long calls = 0;
    for (auto _ : state) {
        const int f = static_cast<int>(calls % frames);
        std::memcpy(fbuf.data(), far.data() + f * N, sizeof(int16_t) * N);
        QV_AEC_Process(h, near.data() + f * N, fbuf.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        ++calls;
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / std::max<long>(calls, 1));
    // A frame is 20 ms of audio: frames per second of processing over 50 gives the real-time factor.
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(calls) / 50.0, benchmark::Counter::kIsRate);
    QV_AEC_Finish(h);
}
BENCHMARK(BM_Process)
    ->ArgNames({"rate", "mode"})
    ->Args({16000, 0})
    ->Args({16000, 2})
    ->Args({8000, 0})
    ->Args({8000, 2})
    ->Unit(benchmark::kMicrosecond);

void BM_Fft640(benchmark::State &state) {
    const qv_mem mem{std::calloc, std::free};
    qvr_dft *d = qvr_dft_init(640, mem);
    std::vector<float> x(640), X(640), y(640);
    for (int i = 0; i < 640; ++i) x[i] = static_cast<float>(std::sin(i * 0.37) * 1000);
    for (auto _ : state) {
        qvr_dft_process(d, x.data(), X.data());
        qvr_idft_process(d, X.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    qvr_dft_finish(d);
}
BENCHMARK(BM_Fft640)->Unit(benchmark::kMicrosecond);

// ---- Echo scenes against the peer ----

enum Scenario { kSteady, kPauses, kPausesQuiet, kNearAlone, kNearAloneLow };
enum Path { kCanceller, kFull };
enum Impl { kOurs, kWebrtc };

const char *const kScenarioName[] = {"far end steady, near end and double talk", "far end with pauses",
                                     "far end with pauses, quiet microphone", "near-end talker alone",
                                     "near-end talker alone, low voice"};
// The canceller: ours with its residual-echo suppression and no noise
// suppression (level 0 dB), the peer's echo canceller with its suppressor.
// The full pipeline: ours as the device runs it, the peer's canceller, noise
// suppression and high-pass filter.
const char *const kPathName[] = {"canceller", "full pipeline"};

aectest::SceneSpec pauses_spec(double noise) {
    // Bursts of far-end speech with pauses of one to two seconds, no near end.
    aectest::SceneSpec p;
    p.seconds = 16;
    p.far_talk = {{0.0, 3.0}, {4.5, 6.0}, {8.0, 9.0}, {10.0, 12.0}, {13.5, 14.5}, {15.0, 16.0}};
    p.near_talk = {};
    p.near_alone = p.double_talk = {0, 0};
    p.noise = noise;
    return p;
}

aectest::SceneSpec near_alone_spec(double f0) {
    // A silent far end: only the near-end talker, from the first half second.
    aectest::SceneSpec p;
    p.seconds = 10;
    p.far_talk = {};
    p.near_talk = {{0.5, 4.0}, {5.0, 9.5}};
    p.near_alone = {0.5, 9.5};
    p.double_talk = {0, 0};
    p.near_f0 = f0;
    return p;
}

const aectest::Scene &scene(Scenario which) {
    static const aectest::Scene steady;
    static const aectest::Scene pauses(pauses_spec(8));
    static const aectest::Scene pauses_quiet(pauses_spec(1));
    static const aectest::Scene near_alone(near_alone_spec(210));
    static const aectest::Scene near_alone_low(near_alone_spec(105));
    switch (which) {
    case kSteady: return steady;
    case kPauses: return pauses;
    case kPausesQuiet: return pauses_quiet;
    case kNearAlone: return near_alone;
    case kNearAloneLow: return near_alone_low;
    }
    return steady;
}

std::vector<int16_t> run_webrtc(const aectest::Scene &s, Path path) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    if (path == kFull) {
        apm->high_pass_filter()->Enable(true);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
    }
    const size_t n = 160;  // 10 ms
    webrtc::AudioFrame far, near;
    for (auto *f : {&far, &near}) {
        f->sample_rate_hz_ = 16000;
        f->num_channels_ = 1;
        f->samples_per_channel_ = n;
    }
    std::vector<int16_t> out(s.n, 0);
    for (size_t i = 0; i + n <= s.n; i += n) {
        std::memcpy(far.data_, s.far.data() + i, n * sizeof(int16_t));
        apm->ProcessReverseStream(&far);
        apm->set_stream_delay_ms(0);
        std::memcpy(near.data_, s.mic.data() + i, n * sizeof(int16_t));
        apm->ProcessStream(&near);
        std::memcpy(out.data() + i, near.data_, n * sizeof(int16_t));
    }
    return out;
}

struct Reading {
    aectest::Figures f;
    double rtf = 0;
};
std::map<std::tuple<int, int, int>, Reading> g_readings;

// args: scenario, path, implementation
void BM_Scene(benchmark::State &state) {
    const auto which = static_cast<Scenario>(state.range(0));
    const auto path = static_cast<Path>(state.range(1));
    const auto impl = static_cast<Impl>(state.range(2));
    const aectest::Scene &s = scene(which);
    const int flags = QV_AEC_MODE_AEC_NS;
    std::vector<int16_t> out;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        out = impl == kOurs ? aectest::run_pipeline(s, flags, path == kFull ? -15 : 0) : run_webrtc(s, path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Our suppressor's delay is known; the peer's is found on the talker.
    const size_t d = impl == kOurs ? aectest::pipeline_delay(flags) : aectest::talker_delay(s, out, 640);
    Reading r;
    r.f = aectest::measure(s, out, d);
    r.rtf = seconds / static_cast<double>(state.iterations()) / (static_cast<double>(s.n) / aectest::Scene::kRate);
    g_readings[{which, path, impl}] = r;
    auto put = [&](const char *name, double v) {
        if (!std::isnan(v)) state.counters[name] = v;
    };
    put("erle_db", r.f.erle_db);
    put("talker_db", r.f.near_only_db);
    put("dt_talker_db", 20 * std::log10(std::fabs(r.f.dt_gain)));
    put("dt_residual_db", r.f.dt_residual_db);
    state.counters["rtf"] = r.rtf;
    state.SetLabel(std::string(kScenarioName[which]) + ", " + kPathName[path] + (impl == kOurs ? ", ours" : ", WebRTC"));
}
BENCHMARK(BM_Scene)
    ->ArgNames({"scene", "path", "impl"})
    ->ArgsProduct({{kSteady}, {kCanceller, kFull}, {kOurs, kWebrtc}})
    ->ArgsProduct({{kPauses, kPausesQuiet}, {kCanceller}, {kOurs, kWebrtc}})
    ->ArgsProduct({{kNearAlone, kNearAloneLow}, {kFull}, {kOurs, kWebrtc}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

std::string cell(double v, const char *fmt) {
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// One table of the scenes, ours beside the peer.
void print_comparison() {
    if (g_readings.empty()) return;
    std::printf("\n%-42s %-14s %-7s %9s %10s %13s %13s %8s\n", "scene", "path", "by", "ERLE dB", "talker dB",
                "DT talker dB", "DT resid. dB", "RTF");
    for (const auto &[key, r] : g_readings) {
        const auto [which, path, impl] = key;
        std::printf("%-42s %-14s %-7s %9s %10s %13s %13s %8.4f\n", kScenarioName[which], kPathName[path],
                    impl == kOurs ? "ours" : "WebRTC", cell(r.f.erle_db, "%.1f").c_str(),
                    cell(r.f.near_only_db, "%+.1f").c_str(),
                    cell(20 * std::log10(std::fabs(r.f.dt_gain)), "%+.1f").c_str(),
                    cell(r.f.dt_residual_db, "%.1f").c_str(), r.rtf);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_comparison();
    return 0;
}
