// Helpers shared by the echo canceller tests.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aec_internal.h"
#include "echo_scene.h"
#include "qv_aec.h"

namespace aectest {

// Hooks over the C library that count calls and can fail the k-th allocation.
struct HookCounter {
    static inline std::atomic<long> allocs{0}, frees{0}, copies{0}, fills{0};
    static inline std::atomic<long> fail_at{-1};  // allocation index (0-based) that fails
    static void reset() {
        allocs = frees = copies = fills = 0;
        fail_at = -1;
    }
    static bool should_fail() { return allocs.fetch_add(1) == fail_at.load(); }
    static void *alloc(size_t n) { return should_fail() ? nullptr : std::malloc(n); }
    static void *zalloc(size_t c, size_t s) { return should_fail() ? nullptr : std::calloc(c, s); }
    static void release(void *p) {
        ++frees;
        std::free(p);
    }
    static void *copy(void *d, const void *s, size_t n) {
        ++copies;
        return std::memcpy(d, s, n);
    }
    static void *fill(void *p, int v, size_t n) {
        ++fills;
        return std::memset(p, v, n);
    }
};

inline QV_AEC_Hooks counting_hooks() {
    QV_AEC_Hooks h{};
    h.alloc = HookCounter::alloc;
    h.release = HookCounter::release;
    h.copy = HookCounter::copy;
    h.fill = HookCounter::fill;
    h.alloc_zeroed = HookCounter::zalloc;
    return h;
}

inline QV_AEC_Hooks libc_hooks() {
    QV_AEC_Hooks h{};
    h.alloc = std::malloc;
    h.release = std::free;
    h.copy = std::memcpy;
    h.fill = std::memset;
    h.alloc_zeroed = std::calloc;
    return h;
}

// The values the hands-free PCM device passes.
inline QV_AEC_Params device_params(int rate = 16000) {
    QV_AEC_Params p{};
    p.ns_level = -15;
    p.echo_level = -40;
    p.active_echo_level = -25;
    p.nes_gain = 100;
    p.flags = 0;
    p.shelf_hz = 0;
    p.shelf_gain = 100;
    p.frame_len = rate == 16000 ? 320 : 160;
    p.sample_rate = rate;
    p.tail_len = rate == 16000 ? 1600 : 800;
    p.out_gain = 100;
    p.cap_exp = 12;
    p.cng_level = 100;
    return p;
}

inline qv_mem libc_mem() { return qv_mem{std::calloc, std::free}; }

inline double energy(const int16_t *x, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

inline double rms_db(const std::vector<int16_t> &x, size_t from, size_t to) {
    double e = energy(x.data() + from, to - from) / static_cast<double>(to - from);
    return 10 * std::log10(e + 1e-9);
}

// A scene's microphone through one instance with the device's settings, the
// given flags word and noise suppression level (dB; 0 leaves the noise and
// keeps the residual-echo suppression), frame by frame as the device's AEC
// thread runs it.
inline std::vector<int16_t> run_pipeline(const Scene &s, int flags, int ns_level = -15) {
    QV_AEC_Params p = device_params(16000);
    p.flags = flags;
    p.ns_level = ns_level;
    QV_AEC_Instance *h = nullptr;
    std::vector<int16_t> out(s.n, 0);
    if (QV_AEC_Init(&h, p, libc_hooks()) != 0) return out;
    const size_t N = 320;
    std::vector<int16_t> far(N);
    for (size_t i = 0; i + N <= s.n; i += N) {
        std::copy(s.far.begin() + i, s.far.begin() + i + N, far.begin());
        QV_AEC_Process(h, s.mic.data() + i, far.data(), out.data() + i);
    }
    QV_AEC_Finish(h);
    return out;
}

// The noise suppressor's overlap-add delays its output by one frame.
inline size_t pipeline_delay(int flags) { return (flags & QV_AEC_MODE_MASK) == QV_AEC_MODE_AEC ? 0 : 320; }

}  // namespace aectest
