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

// Where each party talks, how loud the microphone's own noise is, and the
// windows the figures are taken over (an empty window is not measured).
struct SceneSpec {
    double seconds = 14;
    Windows far_talk{{0.0, 6.0}, {8.0, 14.0}};
    Windows near_talk{{6.2, 7.9}, {9.1, 10.9}};
    double noise = 8;  // peak of the uniform microphone noise
    double near_f0 = 210;  // the near-end talker's pitch, Hz
    std::pair<double, double> near_alone{6.4, 7.9};   // the near end talks, the far end is silent
    std::pair<double, double> double_talk{9.3, 10.9};  // both talk
    double erle_from = 3.0;  // echo reduction counts far-end frames from here on
};

struct Scene {
    static constexpr double kRate = 16000;
    // The default: near-only 6..8 s, double talk 9..11 s; the far end talks
    // except in 6..8 s.
    Scene();
    explicit Scene(const SceneSpec &spec);
    SceneSpec spec;
    std::vector<int16_t> far, mic, near_clean;
    // The talker as the canceller's DC notch (radius 0.982 at 16 kHz) passes it;
    // the reference for how much of the talker the output keeps.
    std::vector<double> near_ref;
    std::vector<double> echo;
    std::vector<bool> far_active;  // per 20 ms frame
    size_t n;
};

// What an output (aligned with the microphone after dropping its first
// `delay` samples) keeps of the talker and leaves of the echo. Double talk is
// judged by a least-squares fit of the output onto the talker as the DC notch
// passes it: the fitted gain says how much of the talker stays, the energy
// left over (echo, noise, distortion) is compared with the echo's.
struct Figures {
    double erle_db = NAN;          // microphone over output energy, far-end frames outside near-end talk
    double near_only_db = NAN;     // output level minus the clean talker's, near-alone window
    double dt_gain = NAN;          // least-squares gain of the talker in the output, double talk
    double dt_residual_db = NAN;   // output energy not explained by the talker, relative to the echo there
};
Figures measure(const Scene &s, const std::vector<int16_t> &out, size_t delay);

// Echo reduction over the far-end frames that start in [from, to) seconds,
// outside near-end talk; NaN when there are none.
double erle_db(const Scene &s, const std::vector<int16_t> &out, size_t delay, double from, double to);

// The lag (0 .. max_lag samples) at which the output best matches the talker
// in the near-alone window; 0 when the scene has none.
size_t talker_delay(const Scene &s, const std::vector<int16_t> &out, size_t max_lag);

}  // namespace aectest
