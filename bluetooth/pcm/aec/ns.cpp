// Noise suppressor with residual-echo suppression, output-gain placement and comfort noise.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "aec_internal.h"

namespace {

// Suppresses noise and residual echo in one block of samples in place, with half-overlapped
// frames, and can fill quiet bins with shaped random noise. Each spectral array holds N linear
// bins followed by 24 band values, so most formulas run over both parts. noise_suppress_process
// estimates noise, derives gains per band and per bin, then hands gain2 to nlp_process,
// apply_amp_gain and overlap_add_output in that order. The echo and comfort-noise states are
// borrowed pointers set through preprocess_control. Input and output tails carry over between
// calls, so the output lags the input by one block.
constexpr int kBands = 24;

const float kHypergeom[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
                              1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
                              2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

inline float qcurve(float z) { return z > 0 ? z / (z + 0.15f) : 0.0f; }  // 1 / (1 + 0.15 / z)

// Shared by a failed init and by finish. The echo and cng pointers are left out because they are
// not owned; the struct itself stays with the caller.
void release_arrays(ns_state *st) {
    const qv_mem &m = st->mem;
    void *bufs[] = {st->frame,  st->ft,       st->ps,        st->gain2,      st->gain_floor, st->window,
                    st->noise,  st->old_ps,   st->gain,      st->prior,      st->post,       st->S,
                    st->Smin,   st->Stmp,     st->update_prob, st->zeta,     st->echo_noise, st->residual,
                    st->in_tail, st->out_tail, st->marks,    st->gained_ps,  st->group_avg};
    for (void *b : bufs) qv_delete(m, b);
    qvr_dft_finish(st->dft);
    filterbank_destroy(st->bank);
}

inline double win_c(double u) { return 0.5 - 0.5 * std::cos(1.271903 * u * M_PI / 2); }

// Bin width is truncated to whole Hz: rate 16000 and N = 128 give 62, so 300 Hz covers 4 bins. A
// width below 1 Hz yields -1.
int shelf_bins_for(uint32_t hz, int rate, int N) {
    const int per_bin = (N > 0) ? rate / (2 * N) : 0;
    if (per_bin <= 0) return -1;
    return static_cast<int>(hz / static_cast<uint32_t>(per_bin));
}

}  // namespace

// Entries are spaced 0.5 apart in theta and interpolated linearly. Theta 1.25 gives i = 2 and f =
// 0.5, so 1.290 / sqrt(1.2501) = 1.154. From theta 10 on, the closed form takes over, since i + 1
// would leave the table.
float hypergeom_gain(float theta) {
    const int i = static_cast<int>(2 * theta);
    if (i < 20 && i >= 0) {
        const float f = 2 * theta - i;
        return ((1 - f) * kHypergeom[i] + f * kHypergeom[i + 1]) / std::sqrt(theta + 0.0001f);
    }
    return 1.0f + 0.1296f / theta;
}

// The two slopes meet at -15 dB, where both give 6000. Results reach 0 at -27 and 20000 at -1, on
// a scale where 32768 is unity.
int ns_output_level(int ns_db) {
    const int64_t v = ns_db >= -15 ? 1000LL * ns_db + 21000 : 500LL * ns_db + 13500;
    return static_cast<int>(std::clamp<int64_t>(v, 0, 20000));
}

int noise_suppress_init(ns_state **out, int N, int rate, const QV_AEC_Params *p, const qv_mem &mem) {
    *out = nullptr;
    // The unsigned cast turns negative values into huge ones, so one comparison checks both ends
    // of the range.
    if (static_cast<uint32_t>(p->shelf_hz) > 300) return QV_AEC_ERR_SHELF;
    if (static_cast<uint32_t>(p->cap_exp) > 15) return QV_AEC_ERR_CAP_EXP;
    // Requiring rate >= 2N keeps the bin width at 1 Hz or more, so shelf_bins_for cannot return -1
    // below.
    if (N <= 0 || rate < 2 * static_cast<int64_t>(N)) return QV_AEC_ERR_SHELF;
    auto *st = qv_new<ns_state>(mem, 1);
    if (!st) return QV_AEC_ERR_NOMEM;
    st->mem = mem;
    st->N = st->ps_size = N;
    st->rate = rate;
    st->nbands = kBands;
    const size_t nb = N + kBands, l = 2 * static_cast<size_t>(N);
    st->bank = filterbank_new(kBands, rate, N, mem);
    st->frame = qv_new<float>(mem, l);
    st->ft = qv_new<float>(mem, l);
    st->ps = qv_new<float>(mem, nb);
    st->gain2 = qv_new<float>(mem, nb);
    st->gain_floor = qv_new<float>(mem, nb);
    st->window = qv_new<float>(mem, l);
    st->noise = qv_new<float>(mem, nb);
    st->old_ps = qv_new<float>(mem, nb);
    st->gain = qv_new<float>(mem, nb);
    st->prior = qv_new<float>(mem, nb);
    st->post = qv_new<float>(mem, nb);
    st->S = qv_new<float>(mem, N);
    st->Smin = qv_new<float>(mem, N);
    st->Stmp = qv_new<float>(mem, N);
    st->update_prob = qv_new<int>(mem, N);
    st->zeta = qv_new<float>(mem, nb);
    st->echo_noise = qv_new<float>(mem, nb);
    st->residual = qv_new<float>(mem, nb);
    st->in_tail = qv_new<float>(mem, N);
    st->out_tail = qv_new<float>(mem, N);
    st->marks = qv_new<int>(mem, N);
    st->gained_ps = qv_new<float>(mem, N);
    st->group_avg = qv_new<float>(mem, (N + 15) / 16);
    st->dft = qvr_dft_init(2 * N, mem);
    if (!st->bank || !st->frame || !st->ft || !st->ps || !st->gain2 || !st->gain_floor || !st->window ||
        !st->noise || !st->old_ps || !st->gain || !st->prior || !st->post || !st->S || !st->Smin || !st->Stmp ||
        !st->update_prob || !st->zeta || !st->echo_noise || !st->residual || !st->in_tail || !st->out_tail ||
        !st->marks || !st->gained_ps || !st->group_avg || !st->dft) {
        release_arrays(st);
        qv_delete(mem, st);
        return QV_AEC_ERR_NOMEM;
    }
    st->noise_suppress = p->ns_level;
    st->echo_suppress = p->echo_level;
    st->echo_suppress_active = p->active_echo_level;
    // The window is applied before the forward and after the inverse transform, so its squares
    // must add to 1 half a frame apart. Each quarter is paired with its complement for this; the
    // pieces join near 0.707.
    for (size_t i = 0; i < l; ++i) {
        const double x = 4.0 * i / static_cast<double>(l);
        double w;
        if (x < 1)
            w = win_c(x);
        else if (x < 2)
            w = std::sqrt(1 - win_c(2 - x) * win_c(2 - x));
        else if (x < 3)
            w = std::sqrt(1 - win_c(x - 2) * win_c(x - 2));
        else
            w = win_c(4 - x);
        st->window[i] = static_cast<float>(w);
    }
    // Starting at 1 rather than zero gives the first block's recursive estimates a nonzero
    // history.
    for (size_t i = 0; i < nb; ++i) {
        st->noise[i] = 1;
        st->old_ps[i] = 1;
        st->gain[i] = 1;
        st->prior[i] = 1;
        st->post[i] = 1;
    }
    for (int i = 0; i < N; ++i) st->update_prob[i] = 1;
    st->shelf_bins = shelf_bins_for(static_cast<uint32_t>(p->shelf_hz), rate, N);
    st->shelf_gain = p->shelf_gain;
    st->out_gain = 100;
    st->flags = p->flags;
    st->cap_exp = p->cap_exp;
    st->gain_cap = 1 << p->cap_exp;
    st->out_level = ns_output_level(p->ns_level);
    *out = st;
    return 0;
}

void noise_suppress_finish(ns_state *st) {
    if (!st) return;
    const qv_mem mem = st->mem;
    release_arrays(st);
    qv_delete(mem, st);
}

int preprocess_control(ns_state *st, int id, void *ptr) {
    int *v = static_cast<int *>(ptr);
    // Levels are stored as non-positive dB, so 15 and -15 both become -15. INT_MIN is handled
    // apart because its absolute value does not fit an int.
    auto neg_abs = [](int x) { return x == INT_MIN ? INT_MIN + 1 : -std::abs(x); };
    switch (id) {
    case 18: st->noise_suppress = neg_abs(*v); return 0;
    case 19: *v = st->noise_suppress; return 0;
    case 20: st->echo_suppress = neg_abs(*v); return 0;
    case 21: *v = st->echo_suppress; return 0;
    case 22: st->echo_suppress_active = neg_abs(*v); return 0;
    case 23: *v = st->echo_suppress_active; return 0;
    // For ids 24 and 25 ptr is the object itself, not the address of a value.
    case 24: st->echo = static_cast<aec_state *>(ptr); return 0;
    case 25: st->cng = static_cast<cng_state *>(ptr); return 0;
    default: return -1;
    }
}

int64_t set_amp_gain(ns_state *st, int64_t word10, int64_t nes_gain) {
    // The result is a percentage relative to the near-end gain: word 100 with nes_gain 50 gives
    // 200. The divisor is held at 1 or more.
    st->out_gain = (word10 * 100) / std::max<int64_t>(nes_gain, 1);
    return st->out_gain;
}

int ns_set_shelf_corner(ns_state *st, uint32_t hz, int rate, int N) {
    if (hz > 300) return -2;
    const int bins = shelf_bins_for(hz, rate, N);
    if (bins < 0) return -2;
    st->shelf_bins = bins;
    return 0;
}

namespace {

// In modes 1 and 2 only bins above the output level are scaled, so suppressed bins are not lifted
// again. With comfort noise enabled, other modes are switched to 1 and every bin is scaled, which
// overlap_add_output then takes as gain already applied.
void apply_amp_gain(ns_state *st, int N) {
    float *g = st->gain2;
    const int64_t a = st->out_gain;
    const float lvl = st->out_level / 32768.0f;
    if (st->dap_mode == 1 || st->dap_mode == 2) {
        if (a != 100) {
            const float f = static_cast<float>(a) / 100.0f;
            for (int k = 0; k < N; ++k)
                if (g[k] > lvl) g[k] *= f;
        }
    } else if (st->flags & QV_AEC_F_CNG) {
        st->dap_mode = 1;
        const int64_t nes = st->echo ? st->echo->nes_gain : 100;
        if (!(a == 100 && nes == 100)) {
            const float f = static_cast<float>(a) / static_cast<float>(std::max<int64_t>(nes, 1));
            for (int k = 0; k < N; ++k) g[k] *= f;
        }
    }
}

inline int16_t sat16(float v) {
    // Truncation toward zero, then saturation.
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    if (v >= 32767.0f) return 32767;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

void overlap_add_output(ns_state *st, int16_t *x, int N) {
    float *g = st->gain2;
    float *X = st->ft;
    if (st->shelf_gain != 100) {
        const float f = st->shelf_gain / 100.0f;
        for (int k = 0; k < std::min(st->shelf_bins, N); ++k) g[k] *= f;
    }
    // The packed spectrum holds bin 0 at X[0], pairs at 2k - 1 and 2k, and the Nyquist value last.
    // Nyquist borrows the gain of bin N - 1, as no gain N exists.
    for (int k = 1; k < N; ++k) {
        X[2 * k - 1] *= g[k];
        X[2 * k] *= g[k];
    }
    X[0] *= g[0];
    X[2 * N - 1] *= g[N - 1];
    // Runs after the gains, so the inserted noise is not attenuated by them.
    if ((st->flags & QV_AEC_F_CNG) && st->cng) cng_process_flt(st->cng, X);
    qvr_idft_process(st->dft, X, st->frame);
    for (int i = 0; i < 2 * N; ++i) st->frame[i] *= st->window[i];
    const float o = static_cast<float>(st->out_gain) / 100.0f;
    for (int i = 0; i < N; ++i) {
        float v;
        // Mode 2 follows a block whose tail was stored unscaled, so the tail gets the gain here;
        // mode 3 is the reverse, with a scaled tail and an unscaled new frame. The other modes add
        // both halves as they are.
        if (st->dap_mode == 2)
            v = st->frame[i] + o * st->out_tail[i];
        else if (st->dap_mode == 3)
            v = st->out_tail[i] + o * st->frame[i];
        else
            v = st->out_tail[i] + st->frame[i];
        x[i] = sat16(v);
    }
    for (int i = 0; i < N; ++i) st->out_tail[i] = st->frame[N + i];
}

}  // namespace

int noise_suppress_process(ns_state *st, int16_t *x) {
    const int N = st->N, NB = N + kBands;
    st->nb_adapt = std::min(st->nb_adapt + 1, 20000);
    st->min_count += 1;
    // A plain running average for the first 33 blocks, then a fixed rate of 0.03.
    const float beta = std::max(1.0f / st->nb_adapt, 0.03f);
    float *P = st->ps;

    if (st->echo) {
        get_residual(st->echo, st->residual);
        // Echo estimates rise at once but fall by at most 40 percent per block, which covers
        // decaying echo.
        for (int k = 0; k < N; ++k) st->echo_noise[k] = std::max(0.6f * st->echo_noise[k], st->residual[k]);
        filterbank_compute_bank32(st->bank, st->echo_noise, st->echo_noise + N);
    } else {
        std::fill_n(st->echo_noise, NB, 0.0f);
    }

    for (int i = 0; i < N; ++i) {
        st->frame[i] = st->in_tail[i];
        st->frame[N + i] = x[i];
        st->in_tail[i] = x[i];
    }
    for (int i = 0; i < 2 * N; ++i) st->frame[i] *= st->window[i];
    qvr_dft_process(st->dft, st->frame, st->ft);
    P[0] = st->ft[0] * st->ft[0];
    for (int k = 1; k < N; ++k) P[k] = st->ft[2 * k - 1] * st->ft[2 * k - 1] + st->ft[2 * k] * st->ft[2 * k];
    filterbank_compute_bank32(st->bank, P, P + N);

    // Minimum statistics.
    float *S = st->S;
    if (N >= 2) {
        for (int k = 1; k < N - 1; ++k) S[k] = 0.8f * S[k] + 0.05f * P[k - 1] + 0.1f * P[k] + 0.05f * P[k + 1];
        S[0] = 0.8f * S[0] + 0.2f * P[0];
        S[N - 1] = 0.8f * S[N - 1] + 0.2f * P[N - 1];
    } else {
        S[0] = 0.8f * S[0] + 0.2f * P[0];
    }
    if (st->nb_adapt == 1)
        for (int k = 0; k < N; ++k) st->Smin[k] = st->Stmp[k] = 0;
    const int range = st->nb_adapt < 100 ? 15 : 50;
    // Smin takes over the minimum gathered in Stmp, so it can rise again after noise gets louder.
    // Rollover comes every 16 blocks early on and every 51 later.
    if (st->min_count > range) {
        st->min_count = 0;
        for (int k = 0; k < N; ++k) {
            st->Smin[k] = std::min(st->Stmp[k], S[k]);
            st->Stmp[k] = S[k];
        }
    } else {
        for (int k = 0; k < N; ++k) {
            st->Smin[k] = std::min(st->Smin[k], S[k]);
            st->Stmp[k] = std::min(st->Stmp[k], S[k]);
        }
    }
    // Despite the name, 1 means speech is likely and holds the noise estimate back: S must exceed
    // 2.5 times its minimum. Such bins still follow P downward.
    for (int k = 0; k < N; ++k) st->update_prob[k] = 0.4f * S[k] > st->Smin[k] ? 1 : 0;
    // Smin is still zero in these blocks and would mark bins with energy as speech, so the inner
    // bins are forced to learn noise.
    if (st->nb_adapt < 10)
        for (int k = 1; k < N - 1; ++k) st->update_prob[k] = 0;

    for (int k = 0; k < N; ++k)
        if (!st->update_prob[k] || P[k] < st->noise[k])
            st->noise[k] = std::max(0.0f, beta * P[k] + (1 - beta) * st->noise[k]);
    filterbank_compute_bank32(st->bank, st->noise, st->noise + N);

    if (st->nb_adapt == 1) std::copy(P, P + NB, st->old_ps);

    // Combines the last cleaned power with the present one. With old_ps 300, t = 100 and P = 400,
    // post is 4, z is 1 and gamma is 0.60, so prior is 0.40 * 3 + 0.60 * 1 = 1.80.
    for (int k = 0; k < NB; ++k) {
        float t = st->noise[k] + st->echo_noise[k];
        if (t == 0) t = 0.01f;
        const float post = std::min(P[k] / t, 100.0f);
        const float ratio = st->old_ps[k] / (t + st->old_ps[k]);
        const float gamma = 0.1f + 0.89f * ratio * ratio;
        float z;
        if (t > 0.2f) {
            const float r = std::sqrt(post) - 1;
            z = r * r;
        } else {
            z = post;
        }
        st->post[k] = post;
        st->prior[k] = std::min((1 - gamma) * st->old_ps[k] / t + gamma * z, 100.0f);
    }

    float *zeta = st->zeta, *prior = st->prior;
    zeta[0] = 0.7f * zeta[0] + 0.3f * prior[0];
    for (int k = 1; k < N - 1; ++k)
        zeta[k] = 0.7f * zeta[k] + 0.15f * prior[k] + 0.075f * prior[k - 1] + 0.075f * prior[k + 1];
    // The last bin and the bands are smoothed in time only, since neighbours across the bin and
    // band boundary are unrelated.
    for (int k = std::max(1, N - 1); k < NB; ++k) zeta[k] = 0.7f * zeta[k] + 0.3f * prior[k];

    float zframe = 0;
    for (int b = N; b < NB; ++b) zframe += zeta[b];
    const float Pframe = 0.1f + 0.899f * qcurve(zframe / kBands);
    // Slides between the two echo levels with speech likelihood. A band mean of 0.15 gives Pframe
    // 0.55; levels -40 and -15 then yield -26 dB.
    const int eff = static_cast<int>(Pframe * st->echo_suppress_active + (1 - Pframe) * st->echo_suppress);
    // The constant is ln(10) / 10, turning dB into a power ratio: -20 becomes 0.01.
    const float nf = std::exp(0.2302585f * st->noise_suppress);
    const float ef = std::exp(0.2302585f * eff);
    for (int k = 0; k < NB; ++k)
        st->gain_floor[k] = std::sqrt(ef * st->echo_noise[k] + nf * st->noise[k]) /
                            std::sqrt(1 + st->noise[k] + st->echo_noise[k]);

    // Band gains and speech presence.
    for (int k = N; k < NB; ++k) {
        const float r = prior[k] / (prior[k] + 1);
        const float theta = r * (1 + st->post[k]);
        st->gain[k] = std::min(1.0f, r * hypergeom_gain(theta));
        st->old_ps[k] = 0.2f * st->old_ps[k] + 0.8f * st->gain[k] * st->gain[k] * P[k];
        const float P1 = 0.199f + 0.8f * qcurve(zeta[k]);
        // Pframe and P1 both stay below 1 and above 0, so neither qq nor 1 - qq reaches zero.
        const float qq = 1 - Pframe * P1;
        st->gain2[k] = 1 / (1 + qq / (1 - qq) * (1 + prior[k]) * std::exp(-theta));
    }
    // The per-bin loop below reads these band-derived values, so interpolation must come first.
    // Source and target share an array but not elements.
    filterbank_compute_psd16(st->bank, st->gain2 + N, st->gain2);
    filterbank_compute_psd16(st->bank, st->gain + N, st->gain);
    filterbank_compute_psd16(st->bank, st->gain_floor + N, st->gain_floor);

    for (int k = 0; k < N; ++k) {
        const float r = prior[k] / (prior[k] + 1);
        const float theta = r * (1 + st->post[k]);
        float G = std::min(1.0f, r * hypergeom_gain(theta));
        // Limits a bin to about three times its band's gain, which damps isolated peaks.
        if (st->gain[k] < 0.333f * G) G = 3 * st->gain[k];
        st->gain[k] = G;
        // Stored before the floor is applied, so residual noise let through on purpose does not
        // feed the next prior.
        st->old_ps[k] = 0.2f * st->old_ps[k] + 0.8f * G * G * P[k];
        st->gain[k] = std::max(st->gain[k], st->gain_floor[k]);
        const float p = st->gain2[k];
        // Blends in the square-root domain: p = 0.5, gain 0.64 and floor 0.04 give 0.5, squared to
        // 0.25.
        const float s = p * std::sqrt(st->gain[k]) + (1 - p) * std::sqrt(st->gain_floor[k]);
        st->gain2[k] = s * s;
    }

    nlp_process(st->echo, st, N);
    apply_amp_gain(st, N);
    overlap_add_output(st, x, N);
    if (!st->echo) return 0;
    return detect_speech_activity_v2(&st->echo->out_vad, x, N);
}

// ---- Comfort noise ----

namespace {
// Shared by all generator calls, hence atomic; relaxed order is enough as no other data depends on
// them.
std::atomic<int32_t> g_seed1{1}, g_seed2{10000}, g_seed3{3000};
}

void cng_reset_seeds() {
    g_seed1.store(1, std::memory_order_relaxed);
    g_seed2.store(10000, std::memory_order_relaxed);
    g_seed3.store(3000, std::memory_order_relaxed);
}

// Three small congruential generators are multiplied, and bits 16 to 31 of the product become a
// signed sample. From the start seeds the first states are 171, 22808 and 24832, giving 3238 and
// an output of 3.16. Results lie between -32 and 32.
void cng_generate(float *out, int n) {
    int64_t s1 = g_seed1.load(std::memory_order_relaxed);
    int64_t s2 = g_seed2.load(std::memory_order_relaxed);
    int64_t s3 = g_seed3.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        s1 = 171 * s1 % 30269;
        s2 = 172 * s2 % 30307;
        s3 = 170 * s3 % 30323;
        const auto w = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s1 * s2 * s3)));
        const auto v = static_cast<int16_t>(static_cast<uint16_t>((w >> 16) - 32768));
        out[i] = v / 1024.0f;
    }
    g_seed1.store(static_cast<int32_t>(s1), std::memory_order_relaxed);
    g_seed2.store(static_cast<int32_t>(s2), std::memory_order_relaxed);
    g_seed3.store(static_cast<int32_t>(s3), std::memory_order_relaxed);
}

int cng_init(cng_state **out, int n, int level, const qv_mem &mem) {
    *out = nullptr;
    if (n <= 0 || (n & 1)) return -1;
    auto *st = qv_new<cng_state>(mem, 1);
    if (!st) return -1;
    st->mem = mem;
    st->n = n;
    const size_t h = n / 2 + 1;
    st->noise = qv_new<float>(mem, n);
    st->noise_spec = qv_new<float>(mem, n);
    st->noise_power = qv_new<float>(mem, h);
    st->work1 = qv_new<float>(mem, n);
    st->work2 = qv_new<float>(mem, n);
    st->in_power = qv_new<float>(mem, h);
    st->shape = qv_new<float>(mem, h);
    st->dft = qvr_dft_init(n, mem);
    if (!st->noise || !st->noise_spec || !st->noise_power || !st->work1 || !st->work2 || !st->in_power ||
        !st->shape || !st->dft) {
        cng_finish(st);
        return -1;
    }
    // The noise level falls with frequency: for n = 256 and level 50, bin 1 gets 0.496 and bin 128
    // gets 0.004.
    for (size_t k = 1; k < h; ++k)
        st->shape[k] = (1.0f - static_cast<float>(k) / static_cast<float>(h)) * level / 100.0f;
    *out = st;
    return 0;
}

void cng_finish(cng_state *st) {
    if (!st) return;
    const qv_mem mem = st->mem;
    void *bufs[] = {st->noise, st->noise_spec, st->noise_power, st->work1, st->work2, st->in_power, st->shape};
    for (void *b : bufs) qv_delete(mem, b);
    qvr_dft_finish(st->dft);
    qv_delete(mem, st);
}

// X must hold n packed values, so for the suppressor n has to equal 2N.
void cng_process_flt(cng_state *st, float *X) {
    const int n = st->n, h = n / 2;
    cng_generate(st->noise, n);
    float *Q = st->noise_spec;
    qvr_dft_process(st->dft, st->noise, Q);
    for (int k = 1; k < h; ++k) {
        Q[2 * k - 1] *= st->shape[k];
        Q[2 * k] *= st->shape[k];
    }
    Q[n - 1] *= st->shape[h];
    qvr_power(X, n, st->in_power);
    qvr_power(Q, n, st->noise_power);
    for (int k = 1; k < h; ++k) {
        // Weak bins are replaced, not added to, so louder signal bins pass unchanged; X[0] and X[n
        // - 1] are never touched.
        if (st->in_power[k] <= st->noise_power[k]) {
            X[2 * k - 1] = Q[2 * k - 1];
            X[2 * k] = Q[2 * k];
        }
    }
}
