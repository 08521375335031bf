// Cost of one QV_AEC_Process call and of the 640-point transform pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aec_internal.h"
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

}  // namespace

BENCHMARK_MAIN();
