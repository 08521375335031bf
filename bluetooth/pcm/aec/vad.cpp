// Time-domain speech detector and the long-term spectral divergence detector.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "aec_internal.h"

// Detects speech in two independent ways. The first follows a smoothed level and a peak over time
// samples and compares the level with a slowly tracked floor; this function sets its starting
// state. The second learns a noise spectrum from its first 20 frames, then compares the recent
// spectral maximum with it against a threshold that adapts to the signal-to-noise ratio. Both
// carry history from call to call, so each stream needs its own state and its frames in order.
void vad_init(vad_state *s) {
    s->counter = -1;
    s->floor = INT32_MAX;
    s->win_min = INT32_MAX;
    s->peak = 0;
    s->smooth = 0;
    s->y1 = s->y2 = 0;
    s->x1 = s->x2 = 0;
}

namespace {

// Intermediates are 64-bit so loud input cannot overflow; results match 32-bit
// arithmetic wherever that did not overflow.
inline int32_t hp_step(vad_state *s, int32_t x) {
    // Second-order recursive filter with 14 fractional bits. The input weights add up to almost
    // zero, so a constant offset dies away.
    const int64_t acc = 11726LL * (x + static_cast<int64_t>(s->x2)) - 23453LL * s->x1 + 22101LL * s->y1 -
                        8421LL * s->y2;
    // The lower bound is one above INT32_MIN so that the caller's std::abs has a valid result.
    const int32_t y = static_cast<int32_t>(std::clamp<int64_t>(acc >> 14, INT32_MIN + 1, INT32_MAX));
    s->x2 = s->x1;
    s->x1 = x;
    s->y2 = s->y1;
    s->y1 = y;
    return y;
}

// Weighted average whose two weights add up to 32768. A level of 1000 with input 2000 and weights
// 32440 and 328 moves to 1010.
inline int32_t q15(int64_t a, int64_t b, int64_t c, int64_t d) { return static_cast<int32_t>((a * b + c * d) >> 15); }

// Reports speech when the smoothed level exceeds 2.5 times the floor on at least two samples.
int run_detector(vad_state *s, const int16_t *x, int n, int32_t *level, bool filtered) {
    if (n <= 0) return 0;
    // On the first frame the levels start from the first sample instead of climbing from zero.
    if (s->counter == -1) {
        int32_t m = filtered ? std::abs(hp_step(s, x[0])) : std::abs(static_cast<int32_t>(x[0]));
        s->peak = s->smooth = m;
    }
    int32_t lvl = 0;
    int counted = 0;
    // Uses the floor left by earlier calls. Before the first update that is INT32_MAX, so the
    // first frame never reports speech; 64 bits keep the product from overflowing.
    const int64_t thr = (static_cast<int64_t>(s->floor) * 5) >> 1;
    for (int i = 0; i < n; ++i) {
        const int32_t m = filtered ? std::abs(hp_step(s, x[i])) : std::abs(static_cast<int32_t>(x[i]));
        // Both trackers rise faster than they fall: about 1 against 0.5 percent of the gap per
        // sample here, 10 against 1 percent for the peak.
        if (m > s->smooth)
            s->smooth = q15(s->smooth, 32440, m, 328);
        else
            s->smooth = q15(s->smooth, 32604, m, 164);
        if (m > s->peak)
            s->peak = q15(s->peak, 29491, m, 3277);
        else
            s->peak = q15(s->peak, 32440, m, 328);
        if (s->smooth > thr) ++counted;
        lvl = std::max(lvl, s->peak);
    }
    if (level) *level = lvl;
    s->counter += 1;
    if (s->counter <= 100) {
        // The minimum of 40 keeps the threshold at 100 or more, so near silence does not count as
        // speech.
        s->floor = std::max<int32_t>(40, std::min(s->floor, s->peak));
        s->win_min = std::min(s->win_min, s->peak);
    } else {
        // Within a window the floor cannot rise above that minimum. Restarting from the window's
        // own lowest peak lets it follow a background that has become louder.
        s->floor = std::max<int32_t>(40, std::min(s->win_min, s->peak));
        s->win_min = s->peak;
        s->counter = 0;
    }
    return counted >= 2 ? 1 : 0;
}

}  // namespace

int detect_speech_activity(vad_state *s, const int16_t *x, int n, int32_t *level) {
    return run_detector(s, x, n, level, true);
}

// Works on raw sample magnitudes and leaves the filter history untouched.
int detect_speech_activity_v2(vad_state *s, const int16_t *x, int n) { return run_detector(s, x, n, nullptr, false); }

// ---- Long-term spectral divergence ----

ltsd_state *wind_block_init(int K, const QV_AEC_Params *, const qv_mem &mem) {
    auto *s = qv_new<ltsd_state>(mem, 1);
    if (!s) return nullptr;
    s->mem = mem;
    s->K = K;
    s->hangover_enabled = 1;
    s->hangover_counter = -1;
    s->hangover_len = 0;
    s->order = 6;
    s->ltse = qv_new<float>(mem, K);
    s->amp_hist = qv_new<float>(mem, 3 * static_cast<size_t>(K));
    s->noise = qv_new<float>(mem, K);
    s->env_hist = qv_new<float>(mem, static_cast<size_t>(s->order) * K);
    s->power = qv_new<float>(mem, K);
    if (!s->ltse || !s->amp_hist || !s->noise || !s->env_hist || !s->power) {
        wind_block_finish(s);
        return nullptr;
    }
    return s;
}

void wind_block_finish(ltsd_state *s) {
    if (!s) return;
    const qv_mem mem = s->mem;
    qv_delete(mem, s->ltse);
    qv_delete(mem, s->amp_hist);
    qv_delete(mem, s->noise);
    qv_delete(mem, s->env_hist);
    qv_delete(mem, s->power);
    qv_delete(mem, s);
}

namespace {

float row_sum(const float *r, int n) {
    float s = 0;
    for (int i = 0; i < n; ++i) s += r[i];
    return s;
}

// Takes the largest of three frames in each bin, so the estimate is an upper envelope of the
// noise.
void noise_from_rows(ltsd_state *s) {
    const int K = s->K;
    for (int k = 0; k < K; ++k)
        s->noise[k] = std::max({s->amp_hist[k], s->amp_hist[K + k], s->amp_hist[2 * K + k]});
}

// Slides a three-frame window over the learning period and keeps the noise estimate from the
// quietest one. The counter is already incremented, so frames 1 to 3 fill rows 0 to 2.
void initial_noise(ltsd_state *s) {
    const int K = s->K;
    float *h = s->amp_hist;
    if (s->counter <= 3) {
        for (int k = 0; k < K; ++k) h[(s->counter - 1) * K + k] = std::sqrt(s->power[k]);
        if (s->counter == 3) {
            s->min_win_sum = row_sum(h, 3 * K);
            noise_from_rows(s);
        }
        return;
    }
    // Overlap is allowed here because the destination starts before the source.
    std::copy(h + K, h + 3 * K, h);
    for (int k = 0; k < K; ++k) h[2 * K + k] = std::sqrt(s->power[k]);
    const float sum = row_sum(h, 3 * K);
    if (sum < s->min_win_sum) {
        noise_from_rows(s);
        s->min_win_sum = sum;
    }
}

float mean(const float *p, int K) { return K > 0 ? row_sum(p, K) / static_cast<float>(K) : 0.0f; }

// Keeps the last six amplitude spectra in a ring and takes the maximum per bin. Frame 7 overwrites
// row 0; before frame 6 only the rows already written are read.
void calc_ltse(ltsd_state *s) {
    const int K = s->K;
    const int row = (s->counter - 1) % s->order;
    for (int k = 0; k < K; ++k) s->env_hist[row * K + k] = std::sqrt(s->power[k]);
    const int rows = std::min(s->counter, s->order);
    for (int k = 0; k < K; ++k) {
        float m = 0;
        for (int r = 0; r < rows; ++r) m = std::max(m, s->env_hist[r * K + k]);
        s->ltse[k] = m;
    }
}

// Updates the averages from the previous frame's decision, then maps their ratio to a threshold: 7
// up to 5 dB, 12 from 20 dB, and 9 at 11 dB.
float calc_threshold(ltsd_state *s) {
    const int K = s->K;
    if (s->last_decision) {
        s->speech_avg = 0.95f * s->speech_avg + 0.05f * mean(s->power, K);
    } else {
        // The noise spectrum moves only after a non-speech frame, which keeps speech out of it.
        for (int k = 0; k < K; ++k)
            s->noise[k] = static_cast<float>(0.95 * s->noise[k] + 0.05 * std::sqrt(static_cast<double>(s->power[k])));
        s->noise_avg = 0.95f * s->noise_avg + 0.05f * mean(s->power, K);
    }
    if (s->speech_avg <= 0) return 7.0f;
    float e = 10.0f * std::log10(s->speech_avg);
    if (s->noise_avg > 0) e -= 10.0f * std::log10(s->noise_avg);
    if (e <= 5) return 7.0f;
    if (e < 20) return 7.0f + (e - 5.0f) / 3.0f;
    return 12.0f;
}

float calc_ltsd(const ltsd_state *s) {
    double sum = 0;
    for (int k = 0; k < s->K; ++k) {
        const double e2 = static_cast<double>(s->ltse[k]) * s->ltse[k];
        const double n2 = static_cast<double>(s->noise[k]) * s->noise[k];
        // A bin with zero noise contributes its own power, which avoids a division by zero.
        sum += n2 > 0 ? e2 / n2 : e2;
    }
    const double m = s->K > 0 ? sum / s->K : 0;
    // Minus infinity is below any threshold, so an all-zero envelope counts as no speech.
    return m > 0 ? static_cast<float>(10.0 * std::log10(m)) : -INFINITY;
}

// Runs only when the divergence is below the threshold. A length of 2 would hold the decision for
// two more frames; the length of 0 set at init adds none.
int hangover_scheme(ltsd_state *s) {
    int decision = 0;
    if (s->hangover_enabled && s->counter != 1 && s->last_decision == 1 && s->hangover_counter < 0)
        s->hangover_counter = s->hangover_len;
    if (s->hangover_counter > 0) {
        s->hangover_counter -= 1;
        // The lower bound on the branch below stops the countdown before it can overflow.
        decision = 1;
    } else if (s->hangover_counter > INT_MIN + 1) {
        s->hangover_counter -= 1;
    }
    return decision;
}

}  // namespace

void vad_output(ltsd_state *s, const float *X, int K) {
    if (K != s->K) K = std::min(K, s->K);
    s->power[0] = X[0] * X[0];
    for (int k = 1; k < K; ++k) s->power[k] = X[2 * k - 1] * X[2 * k - 1] + X[2 * k] * X[2 * k];
    s->counter += 1;
    if (!s->initialised && s->counter <= 20) {
        initial_noise(s);
        // Learning frames are reported as speech. The counter restarts after frame 20 so the
        // envelope ring begins at row 0.
        s->last_decision = 1;
        if (s->counter == 20) {
            s->counter = 0;
            s->initialised = 1;
        }
        return;
    }
    calc_ltse(s);
    // Must run before calc_ltsd, which uses the noise spectrum updated here.
    const float thr = calc_threshold(s);
    const float ltsd = calc_ltsd(s);
    s->last_decision = ltsd >= thr ? 1 : hangover_scheme(s);
    // Avoids overflow while still marking all six rows as filled.
    if (s->counter >= INT_MAX - 1) s->counter = s->order;
}
