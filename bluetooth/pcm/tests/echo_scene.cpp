/*
 * Builds a synthetic echo scene from fixed seeds and scores a canceller's output against it. The
 * far-end talker passes through a random room response to become the echo, and the microphone is
 * that echo plus the near-end talker and noise. The Scene constructor also precomputes the talker
 * behind a DC notch and a per-frame activity flag. The scoring functions read these together with
 * the output shifted by d samples, so they need a finished scene and the right delay.
 */
#include "echo_scene.h"

#include <cmath>

namespace aectest {

namespace {

// Two-pole filter whose last two outputs carry over between calls, so each formant needs its own
// instance. The pole radius r stays below 1 for a positive bandwidth, which keeps it stable while
// f moves from sample to sample.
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
    // One generator serves syllables, phases and breath noise in turn, so an added or reordered
    // draw changes the whole signal after it.
    Lcg rng(seed);
    std::vector<double> env(n, 0.0);
    for (auto [t0, t1] : windows) {
        double t = t0;
        while (t < t1) {
            const double syl = 0.12 + 0.18 * rng.uniform(), gap = 0.04 + 0.16 * rng.uniform();
            const double amp = 0.5 + 0.5 * rng.uniform();
            // The last syllable is cut at the window's end, so its hump still falls to zero there.
            // When a equals b the loop below does not run, which avoids dividing by zero.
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
        // Phase counts pitch periods. At 130 Hz and 16 kHz a pulse comes about every 123 samples,
        // and keeping the remainder after a pulse stops rounding from shifting the pitch.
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
    // The level is measured only where the envelope is above 0.05, so pauses do not make the
    // speech louder. Without windows cnt stays 0 and the result is silence rather than a division
    // by zero.
    double e = 0, cnt = 0;
    for (size_t i = 0; i < n; ++i)
        if (env[i] > 0.05) e += out[i] * out[i], cnt += 1;
    const double scale = cnt > 0 ? rms / std::sqrt(e / cnt) : 0;
    for (auto &v : out) v *= scale;
    return out;
}

std::vector<double> room(double rate, double loss_db) {
    Lcg rng(77);
    // At 16 kHz this gives 1440 taps, the first 64 of them zero as the travel time.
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
    // Scales the summed squares of h to 10^(-loss_db/10), so 6 dB leaves about a quarter of the
    // energy for a white input.
    const double g = std::pow(10.0, -loss_db / 20) / std::sqrt(e);
    for (auto &v : h) v *= g;
    return h;
}

Scene::Scene() : Scene(SceneSpec{}) {}

Scene::Scene(const SceneSpec &sp) : spec(sp), n(static_cast<size_t>(sp.seconds * kRate)) {
    const auto f = talker(n, kRate, 1, 130, 4000, spec.far_talk);
    const auto t = talker(n, kRate, 2, spec.near_f0, 3000, spec.near_talk);
    const auto h = room(kRate, 6.0);
    Lcg noise(9);
    far.resize(n);
    mic.resize(n);
    near_clean.resize(n);
    echo.assign(n, 0.0);
    // The far end is rounded before the convolution, so the echo comes from the very samples a
    // canceller is given.
    for (size_t i = 0; i < n; ++i) far[i] = to16(f[i]);
    for (size_t i = 0; i < n; ++i) {
        double acc = 0;
        // Stopping at k = i treats everything before the scene as silence. The cost is n times the
        // room length, about 320 million steps for 14 s.
        for (size_t k = 0; k < h.size() && k <= i; ++k) acc += h[k] * far[i - k];
        echo[i] = acc;
        near_clean[i] = to16(t[i]);
        mic[i] = to16(acc + t[i] + spec.noise * noise.centred());
    }
    near_ref.resize(n);
    // Second-order DC notch. For a constant v it settles at u = 0 with m0 = -v and m1 = v, so the
    // output is zero. m0 has to be updated first because it uses the previous m1.
    const double r = 0.982, den = r * r + 0.7 * (1 - r) * (1 - r);
    double m0 = 0, m1 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = near_clean[i], u = v + m0, o = r * u;
        m0 = m1 + 2 * (o - v);
        m1 = v - den * u;
        near_ref[i] = o;
    }
    const size_t N = 320;
    // A partial last frame gets an entry too, so far_active covers every whole frame that erle_db
    // looks up.
    for (size_t fr = 0; fr * N < n; ++fr) {
        double e = 0;
        for (size_t i = fr * N; i < (fr + 1) * N && i < n; ++i) e += static_cast<double>(far[i]) * far[i];
        far_active.push_back(e / N > 1e4);  // above about -30 dB of the talker's level
    }
}

namespace {

bool inside(double t, const std::pair<double, double> &w) { return t >= w.first && t < w.second; }
size_t at(double t) { return static_cast<size_t>(t * Scene::kRate); }

}  // namespace

double erle_db(const Scene &s, const std::vector<int16_t> &out, size_t d, double from, double to) {
    const size_t N = 320;
    double mic_e = 0, out_e = 0;
    // Counts whole frames only, and only those whose delayed counterpart lies fully inside the
    // output.
    for (size_t fr = 0; (fr + 1) * N <= s.n && (fr + 1) * N + d <= out.size(); ++fr) {
        const double t = fr * N / Scene::kRate;
        if (t < from || t >= to || !s.far_active[fr]) continue;
        bool talk = false;
        // Widens each talk window, so 6.2 to 7.9 s excludes frames starting from 5.9 up to 8.1 s.
        // Frames are judged by their start alone, and the margin keeps out one that runs into
        // speech.
        for (const auto &w : s.spec.near_talk) talk = talk || inside(t, {w.first - 0.3, w.second + 0.2});
        if (talk) continue;
        for (size_t i = fr * N; i < (fr + 1) * N; ++i) {
            mic_e += static_cast<double>(s.mic[i]) * s.mic[i];
            out_e += static_cast<double>(out[i + d]) * out[i + d];
        }
    }
    // The added 1 keeps the ratio finite for an all-zero output.
    return mic_e > 0 ? 10 * std::log10(mic_e / (out_e + 1)) : NAN;
}

Figures measure(const Scene &s, const std::vector<int16_t> &out, size_t d) {
    Figures f;
    // Samples past the end of the output stay zero and so count as lost speech.
    std::vector<double> shifted(s.n, 0.0);
    for (size_t i = 0; i < s.n && i + d < out.size(); ++i) shifted[i] = out[i + d];
    f.erle_db = erle_db(s, out, d, s.spec.erle_from, s.spec.seconds);
    if (s.spec.near_alone.second > s.spec.near_alone.first) {
        double eo = 0, ec = 0;
        // The window must end within the scene, since near_clean is indexed up to there.
        for (size_t i = at(s.spec.near_alone.first); i < at(s.spec.near_alone.second); ++i) {
            eo += shifted[i] * shifted[i];
            ec += static_cast<double>(s.near_clean[i]) * s.near_clean[i];
        }
        f.near_only_db = 10 * std::log10(eo / ec);
    }
    if (s.spec.double_talk.second > s.spec.double_talk.first) {
        const size_t c = at(s.spec.double_talk.first), e = at(s.spec.double_talk.second);
        double xy = 0, xx = 0, echo_e = 0;
        for (size_t i = c; i < e; ++i) {
            xy += shifted[i] * s.near_ref[i];
            xx += s.near_ref[i] * s.near_ref[i];
            echo_e += s.echo[i] * s.echo[i];
        }
        // Projection onto the talker: an output of exactly half near_ref gives 0.5 and leaves no
        // residual.
        f.dt_gain = xy / xx;
        double res = 0;
        for (size_t i = c; i < e; ++i) {
            const double v = shifted[i] - f.dt_gain * s.near_ref[i];
            res += v * v;
        }
        f.dt_residual_db = 10 * std::log10(res / echo_e);
    }
    return f;
}

size_t talker_delay(const Scene &s, const std::vector<int16_t> &out, size_t max_lag) {
    if (!(s.spec.near_alone.second > s.spec.near_alone.first)) return 0;
    const size_t a = at(s.spec.near_alone.first), b = at(s.spec.near_alone.second);
    size_t best = 0;
    double best_c = -1;
    for (size_t lag = 0; lag <= max_lag; ++lag) {
        double c = 0;
        for (size_t i = a; i < b && i + lag < out.size(); ++i) c += out[i + lag] * s.near_ref[i];
        // The strict comparison keeps the smallest lag on a tie, so a silent output gives 0.
        if (c > best_c) best_c = c, best = lag;
    }
    return best;
}

}  // namespace aectest
