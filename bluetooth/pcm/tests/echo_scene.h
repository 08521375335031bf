// Deterministic echo scenes at 16 kHz: a speech-like far end played through a
// synthetic room, a separate near-end talker in known windows and low noise.
// Built once per program, in an optimised library without sanitizers, since
// the room's convolution dominates the tests that use it otherwise.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace aectest {

struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 2862933555777941757ULL + 3037000493ULL) {}
    double uniform() {  // [0, 1)
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
    double centred() { return 2 * uniform() - 1; }
};

using Windows = std::vector<std::pair<double, double>>;  // seconds

// Speech-like signal: a pitch pulse train with breath noise through three moving
// formants, shaped into syllables inside the given windows (seconds).
std::vector<double> talker(size_t n, double rate, uint64_t seed, double f0, double rms, const Windows &windows);

// Exponentially decaying random room response inside the 100 ms tail.
std::vector<double> room(double rate, double loss_db);

inline int16_t to16(double v) { return static_cast<int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v)))); }

// Where each party talks and how loud the microphone's own noise is.
struct SceneSpec {
    double seconds = 14;
    Windows far_talk{{0.0, 6.0}, {8.0, 14.0}};
    Windows near_talk{{6.2, 7.9}, {9.1, 10.9}};
    double noise = 8;  // peak of the uniform microphone noise
};

struct Scene {
    static constexpr double kRate = 16000;
    // The default: near-only 6..8 s, double talk 9..11 s; the far end talks
    // except in 6..8 s.
    Scene();
    explicit Scene(const SceneSpec &spec);
    std::vector<int16_t> far, mic, near_clean;
    // The talker as the canceller's DC notch (radius 0.95 at 16 kHz) passes it;
    // the reference for how much of the talker the output keeps.
    std::vector<double> near_ref;
    std::vector<double> echo;
    std::vector<bool> far_active;  // per 20 ms frame
    size_t n;
};

}  // namespace aectest
