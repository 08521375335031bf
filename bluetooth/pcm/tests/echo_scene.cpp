#include "echo_scene.h"

namespace aectest {

namespace {

struct Resonator {
    double y1 = 0, y2 = 0;
    double step(double x, double f, double bw, double rate) {
        const double r = std::exp(-M_PI * bw / rate);
        const double a1 = 2 * r * std::cos(2 * M_PI * f / rate), a2 = -r * r;
        const double y = (1 - r) * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

}  // namespace

std::vector<double> talker(size_t n, double rate, uint64_t seed, double f0, double rms, const Windows &windows) {
    Lcg rng(seed);
    std::vector<double> env(n, 0.0);
    for (auto [t0, t1] : windows) {
        double t = t0;
        while (t < t1) {
            const double syl = 0.12 + 0.18 * rng.uniform(), gap = 0.04 + 0.16 * rng.uniform();
            const double amp = 0.5 + 0.5 * rng.uniform();
            const size_t a = static_cast<size_t>(t * rate), b = static_cast<size_t>(std::min(t + syl, t1) * rate);
            for (size_t i = a; i < b && i < n; ++i) {
                const double s = std::sin(M_PI * (i - a) / static_cast<double>(b - a));
                env[i] = amp * s * s;
            }
            t += syl + gap;
        }
    }
    std::vector<double> out(n);
    Resonator r1, r2, r3;
    double phase = 0;
    const double p1 = rng.uniform() * 6, p2 = rng.uniform() * 6;
    for (size_t i = 0; i < n; ++i) {
        const double t = i / rate;
        const double f = f0 * (1 + 0.15 * std::sin(2 * M_PI * 0.9 * t + p1));
        phase += f / rate;
        double ex = 0.1 * rng.centred();
        if (phase >= 1) {
            phase -= 1;
            ex += 1.0;
        }
        const double F1 = 600 + 200 * std::sin(2 * M_PI * 2.1 * t + p2);
        const double F2 = 1700 + 500 * std::sin(2 * M_PI * 1.3 * t + p1);
        const double v = r1.step(ex, F1, 90, rate) + 0.6 * r2.step(ex, F2, 120, rate) + 0.3 * r3.step(ex, 2600, 200, rate);
        out[i] = v * env[i];
    }
    double e = 0, cnt = 0;
    for (size_t i = 0; i < n; ++i)
        if (env[i] > 0.05) e += out[i] * out[i], cnt += 1;
    const double scale = cnt > 0 ? rms / std::sqrt(e / cnt) : 0;
    for (auto &v : out) v *= scale;
    return out;
}

std::vector<double> room(double rate, double loss_db) {
    Lcg rng(77);
    const size_t len = static_cast<size_t>(0.09 * rate), delay = static_cast<size_t>(0.004 * rate);
    std::vector<double> h(len, 0.0);
    double e = 0;
    for (size_t i = delay; i < len; ++i) {
        h[i] = rng.centred() * std::exp(-static_cast<double>(i - delay) / (0.012 * rate));
        e += h[i] * h[i];
    }
    h[delay] += 2.0;  // direct path
    e = 0;
    for (double v : h) e += v * v;
    const double g = std::pow(10.0, -loss_db / 20) / std::sqrt(e);
    for (auto &v : h) v *= g;
    return h;
}

Scene::Scene() : Scene(SceneSpec{}) {}

Scene::Scene(const SceneSpec &spec) : n(static_cast<size_t>(spec.seconds * kRate)) {
    const auto f = talker(n, kRate, 1, 130, 4000, spec.far_talk);
    const auto t = talker(n, kRate, 2, 210, 3000, spec.near_talk);
    const auto h = room(kRate, 6.0);
    Lcg noise(9);
    far.resize(n);
    mic.resize(n);
    near_clean.resize(n);
    echo.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) far[i] = to16(f[i]);
    for (size_t i = 0; i < n; ++i) {
        double acc = 0;
        for (size_t k = 0; k < h.size() && k <= i; ++k) acc += h[k] * far[i - k];
        echo[i] = acc;
        near_clean[i] = to16(t[i]);
        mic[i] = to16(acc + t[i] + spec.noise * noise.centred());
    }
    near_ref.resize(n);
    const double r = 0.95, den = r * r + 0.7 * (1 - r) * (1 - r);
    double m0 = 0, m1 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = near_clean[i], u = v + m0, o = r * u;
        m0 = m1 + 2 * (o - v);
        m1 = v - den * u;
        near_ref[i] = o;
    }
    const size_t N = 320;
    for (size_t fr = 0; fr * N < n; ++fr) {
        double e = 0;
        for (size_t i = fr * N; i < (fr + 1) * N && i < n; ++i) e += static_cast<double>(far[i]) * far[i];
        far_active.push_back(e / N > 1e4);  // above about -30 dB of the talker's level
    }
}

}  // namespace aectest
