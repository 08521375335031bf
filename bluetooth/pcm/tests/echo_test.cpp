// Echo path at 16 kHz: echo return loss enhancement, near-end level and double talk.
#include <gtest/gtest.h>

#include <cstdio>

#include "aec_test_util.h"
#include "echo_scene.h"

namespace {

using aectest::Scene;

const Scene &scene() {
    static const Scene s;
    return s;
}

struct Run {
    std::vector<int16_t> out;
};

Run run_scene(int mode) {
    const Scene &s = scene();
    QV_AEC_Params p = aectest::device_params(16000);
    p.flags = mode;
    QV_AEC_Instance *h = nullptr;
    EXPECT_EQ(QV_AEC_Init(&h, p, aectest::libc_hooks()), 0);
    Run r;
    r.out.assign(s.n, 0);
    const size_t N = 320;
    std::vector<int16_t> far(N);
    for (size_t i = 0; i + N <= s.n; i += N) {
        std::copy(s.far.begin() + i, s.far.begin() + i + N, far.begin());
        QV_AEC_Process(h, s.mic.data() + i, far.data(), r.out.data() + i);
    }
    QV_AEC_Finish(h);
    return r;
}

// The noise suppressor's overlap-add delays its output by one frame.
size_t delay_for(int mode) { return mode == QV_AEC_MODE_AEC ? 0 : 320; }

bool in(double t, double a, double b) { return t >= a && t < b; }

// Double talk is judged by a least-squares fit of the output onto the talker as
// the DC notch passes it: the fitted gain says how much of the talker stays, the
// energy left over (echo, noise, distortion) is compared with the echo's.
struct Figures {
    double erle_db;
    double near_only_db;  // output level minus the clean talker's level, near-only window
    double dt_gain;       // least-squares gain of the clean talker in the output, double talk
    double dt_residual_db;  // output energy not explained by the talker, relative to the echo there
};

Figures measure(const Run &r, int mode) {
    const Scene &s = scene();
    const size_t N = 320, d = delay_for(mode);
    double mic_e = 0, out_e = 0;
    for (size_t fr = 0; (fr + 1) * N + d <= s.n; ++fr) {
        const double t = fr * N / Scene::kRate;
        if (t < 3.0 || !s.far_active[fr] || in(t, 5.9, 8.1) || in(t, 8.9, 11.1)) continue;
        for (size_t i = fr * N; i < (fr + 1) * N; ++i) {
            mic_e += static_cast<double>(s.mic[i]) * s.mic[i];
            out_e += static_cast<double>(r.out[i + d]) * r.out[i + d];
        }
    }
    Figures f{};
    f.erle_db = 10 * std::log10(mic_e / (out_e + 1));
    auto level = [&](const std::vector<int16_t> &x, size_t a, size_t b) {
        double e = 0;
        for (size_t i = a; i < b; ++i) e += static_cast<double>(x[i]) * x[i];
        return e;
    };
    const size_t a = static_cast<size_t>(6.4 * Scene::kRate), b = static_cast<size_t>(7.9 * Scene::kRate);
    std::vector<int16_t> shifted(r.out.begin() + d, r.out.end());
    shifted.resize(s.n, 0);
    f.near_only_db = 10 * std::log10(level(shifted, a, b) / level(s.near_clean, a, b));
    const size_t c = static_cast<size_t>(9.3 * Scene::kRate), e = static_cast<size_t>(10.9 * Scene::kRate);
    double xy = 0, xx = 0, echo_e = 0;
    for (size_t i = c; i < e; ++i) {
        xy += shifted[i] * s.near_ref[i];
        xx += s.near_ref[i] * s.near_ref[i];
        echo_e += s.echo[i] * s.echo[i];
    }
    f.dt_gain = xy / xx;
    double res = 0;
    for (size_t i = c; i < e; ++i) {
        const double v = shifted[i] - f.dt_gain * s.near_ref[i];
        res += v * v;
    }
    f.dt_residual_db = 10 * std::log10(res / echo_e);
    std::printf("mode %d: ERLE %.1f dB, near-only level %+.2f dB, double-talk gain %.2f, residual %.1f dB\n", mode,
                f.erle_db, f.near_only_db, f.dt_gain, f.dt_residual_db);
    return f;
}

TEST(EchoPath, CancellerWithSuppressor) {
    const Figures f = measure(run_scene(QV_AEC_MODE_AEC_NS), QV_AEC_MODE_AEC_NS);
    EXPECT_GE(f.erle_db, 20.0);
    EXPECT_LE(std::fabs(f.near_only_db), 3.0);
    EXPECT_GE(f.dt_gain, 0.7);
    EXPECT_LE(f.dt_residual_db, -10.0);
}

TEST(EchoPath, CancellerOnly) {
    const Figures f = measure(run_scene(QV_AEC_MODE_AEC), QV_AEC_MODE_AEC);
    EXPECT_GE(f.erle_db, 15.0);
    EXPECT_LE(std::fabs(f.near_only_db), 1.0);
    EXPECT_GE(f.dt_gain, 0.9);
    EXPECT_LE(f.dt_residual_db, -15.0);
}

}  // namespace
