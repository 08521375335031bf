// Multidelay block frequency-domain adaptive filter (alternately updated) with
// learning-rate control from the residual-to-error ratio and the echo leakage.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "aec_internal.h"

namespace {

// Removes the echo of a far signal from a near signal in frames of N samples, using M blocks of
// spectral weights. aec_init builds the state, aec_process then runs once per frame, and
// aec_finish frees everything. Each frame first corrects the weights with the error spectrum and
// step sizes left by the frame before, then subtracts the new echo estimate and derives the step
// sizes for the next frame. get_residual reads the leak, activity results and last_y of the latest
// frame, so it belongs after aec_process. A diverging filter is reset from inside aec_process.
void set_rate(aec_state *st, int rate) {
    st->rate = rate;
    // A rate of zero or less would divide by zero below. With N = 160 at 16000 the three factors
    // become 0.01, 0.02 and 0.005.
    const float r = rate > 0 ? static_cast<float>(rate) : 1.0f;
    st->avg_factor = static_cast<float>(st->N) / r;
    st->corr_base = 2.0f * st->N / r;
    st->corr_cap = 0.5f * st->N / r;
    // At 16 kHz a radius of 0.95 puts the notch's corner near 130 Hz, into a
    // low voice's fundamental (-8 dB at 110 Hz); 0.982 keeps it near 50 Hz.
    if (rate < 12000)
        st->notch_radius = 0.9f;
    else if (rate < 24000)
        st->notch_radius = 0.982f;
    else
        st->notch_radius = 0.992f;
}

// Serves both aec_finish and a failed aec_init, where some entries can be null. It leaves st
// itself to the caller; a buffer added to the state has to be listed here too.
void release_buffers(aec_state *st) {
    const qv_mem &m = st->mem;
    void *bufs[] = {st->near_buf, st->e,  st->x,    st->X,    st->input, st->y,     st->last_y,
                    st->Y,        st->E,  st->grad, st->W,    st->power, st->step,  st->wtmp,
                    st->Rf,       st->Yf, st->Xf,   st->Eh,   st->Yh,    st->window, st->prop};
    for (void *b : bufs) qv_delete(m, b);
    qvr_dft_finish(st->dft);
}

}  // namespace

// On failure *out stays null and nothing is kept. An N outside 1 to 2^20 gives the same error code
// as a failed allocation.
int aec_init(aec_state **out, int N, int tail, const qv_mem &mem, int nes_gain, int rate) {
    *out = nullptr;
    if (N <= 0 || N > (1 << 20)) return QV_AEC_ERR_NOMEM;
    auto *st = qv_new<aec_state>(mem, 1);
    if (!st) return QV_AEC_ERR_NOMEM;
    st->mem = mem;
    const int L = 2 * N;
    // Rounds the tail up to whole blocks, at least one: tail 1000 with N = 160 gives 7 blocks, or
    // 1120 samples. The 64-bit sum keeps a large tail from overflowing.
    const int M = std::max(1, static_cast<int>((static_cast<int64_t>(tail) + N - 1) / N));
    st->N = N;
    st->L = L;
    st->M = M;
    const size_t l = L, n1 = N + 1;
    st->near_buf = qv_new<int16_t>(mem, N);
    st->e = qv_new<float>(mem, l);
    st->x = qv_new<float>(mem, l);
    // One block more than W has, because the weight update pairs weight block j with the input
    // block j + 1.
    st->X = qv_new<float>(mem, (M + 1) * l);
    st->input = qv_new<float>(mem, N);
    st->y = qv_new<float>(mem, l);
    st->last_y = qv_new<float>(mem, l);
    st->Y = qv_new<float>(mem, l);
    st->E = qv_new<float>(mem, l);
    st->grad = qv_new<float>(mem, l);
    st->W = qv_new<float>(mem, M * l);
    st->power = qv_new<float>(mem, n1);
    st->step = qv_new<float>(mem, n1);
    st->wtmp = qv_new<float>(mem, l);
    st->Rf = qv_new<float>(mem, n1);
    st->Yf = qv_new<float>(mem, n1);
    st->Xf = qv_new<float>(mem, n1);
    st->Eh = qv_new<float>(mem, n1);
    st->Yh = qv_new<float>(mem, n1);
    st->window = qv_new<float>(mem, l);
    st->prop = qv_new<float>(mem, M);
    st->dft = qvr_dft_init(L, mem);
    // All allocations are attempted before this single check, so every pointer is assigned by the
    // time release_buffers reads it.
    if (!st->near_buf || !st->e || !st->x || !st->X || !st->input || !st->y || !st->last_y || !st->Y || !st->E ||
        !st->grad || !st->W || !st->power || !st->step || !st->wtmp || !st->Rf || !st->Yf || !st->Xf || !st->Eh ||
        !st->Yh || !st->window || !st->prop || !st->dft) {
        release_buffers(st);
        qv_delete(mem, st);
        return QV_AEC_ERR_NOMEM;
    }
    // A raised cosine over L samples, 0 at i = 0 and 1 at i = N, used by get_residual.
    for (int i = 0; i < L; ++i) st->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / L));
    for (int k = 0; k <= N; ++k) st->step[k] = 1.0f;
    // Until the filter has adapted, later blocks get smaller steps, falling by a factor of
    // exp(-2.4 / M) per block. The shares are scaled to add up to 0.8.
    const float decay = std::exp(-2.4f / M);
    float sum = 0;
    st->prop[0] = 0.7f;
    for (int j = 1; j < M; ++j) st->prop[j] = st->prop[j - 1] * decay;
    for (int j = 0; j < M; ++j) sum += st->prop[j];
    for (int j = 0; j < M; ++j) st->prop[j] = 0.8f * st->prop[j] / sum;
    st->Pey = st->Pyy = 1.0f;
    st->preemph = 0.9f;
    st->erl = 1.0f;
    st->nes_gain = nes_gain;
    vad_init(&st->far_vad);
    vad_init(&st->near_vad);
    vad_init(&st->out_vad);
    st->imp_len = M * N;
    set_rate(st, rate);
    *out = st;
    return 0;
}

void aec_finish(aec_state *st) {
    if (!st) return;
    // Copied out because st->mem disappears together with st.
    const qv_mem mem = st->mem;
    release_buffers(st);
    qv_delete(mem, st);
}

// Id 24 reads *value; the other known ids write it. An unknown id returns -1 and leaves *value
// alone.
int aec_control(aec_state *st, int id, int *value) {
    switch (id) {
    case 3: *value = st->N; return 0;
    case 24: set_rate(st, *value); return 0;
    case 25: *value = st->rate; return 0;
    case 27: *value = st->M * st->N; return 0;
    default: return -1;
    }
}

// Forgets the learned echo path and filter memories but keeps the rate settings, speech detectors,
// peak levels, erl and prop. With E cleared, the next weight update adds nothing, whatever the
// step sizes are.
void aec_reset(aec_state *st) {
    const int N = st->N, L = st->L, M = st->M;
    std::fill_n(st->W, static_cast<size_t>(M) * L, 0.0f);
    std::fill_n(st->X, static_cast<size_t>(M + 1) * L, 0.0f);
    std::fill_n(st->x, L, 0.0f);
    std::fill_n(st->E, L, 0.0f);
    std::fill_n(st->power, N + 1, 0.0f);
    std::fill_n(st->Eh, N + 1, 0.0f);
    std::fill_n(st->Yh, N + 1, 0.0f);
    std::fill_n(st->last_y, N, 0.0f);
    st->notch_mem[0] = st->notch_mem[1] = 0;
    st->far_mem = st->near_mem = st->de_mem = 0;
    std::fill_n(st->step, N + 1, 1.0f);
    st->Pey = st->Pyy = 1.0f;
    st->sum_adapt = 0;
    st->adapted = 0;
    st->sat_hold = 0;
    st->fail_score = 0;
    st->frame_counter = 0;
}

namespace {

// Tracks peaks over a running window: the cur fields collect since the last rollover, and the max
// fields also cover the window before. Past 100 frames, the near peak rolls over on a frame with
// far_res 0 and the far peak on one with far_res 1; both share win_count, so either rollover
// restarts the count.
void peak_windows(aec_state *st, int far_res, int32_t far_level, int32_t near_level) {
    const int c = ++st->win_count;
    if (far_res == 0 && c > 100) {
        st->win_count = 0;
        st->near_max = std::max(st->near_cur, near_level);
        st->near_cur = near_level;
        return;
    }
    if (far_res == 1 && c <= 100) {
        st->far_max = std::max(st->far_max, far_level);
        st->far_cur = std::max(st->far_cur, far_level);
    } else if (far_res == 1) {
        st->far_max = std::max(st->far_cur, far_level);
        st->far_cur = far_level;
        st->win_count = 0;
    }
    st->near_max = std::max(st->near_max, near_level);
    st->near_cur = std::max(st->near_cur, near_level);
    // Only a near peak below half the far peak, with both above 200, updates the ratio. Peaks of
    // 4000 and 1000 give r * r = 16, moving erl from 1 to 1.75.
    if (far_res == 1 && st->near_max < st->far_max / 2 && st->far_max > 200 && st->near_max > 200) {
        const float r = static_cast<float>(st->far_max) / static_cast<float>(st->near_max);
        st->erl = 0.95f * st->erl + 0.050000012f * r * r;
    }
}

// Spectra are packed: index 0 and L - 1 hold the purely real first and last bins, and the entries
// between are real and imaginary pairs. Hence the ends are multiplied as plain numbers and the
// rest as complex ones.
void spectral_mul_accum(const float *X, const float *W, float *acc, int L, int M) {
    std::fill_n(acc, L, 0.0f);
    for (int j = 0; j < M; ++j) {
        const float *x = X + static_cast<size_t>(j) * L, *w = W + static_cast<size_t>(j) * L;
        acc[0] += x[0] * w[0];
        for (int i = 1; i < L - 1; i += 2) {
            acc[i] += x[i] * w[i] - x[i + 1] * w[i + 1];
            acc[i + 1] += x[i + 1] * w[i] + x[i] * w[i + 1];
        }
        acc[L - 1] += x[L - 1] * w[L - 1];
    }
}

// Correlates how error and echo power move around their running means, so a steady near-end sound
// adds little. The deviations must be taken before Eh and Yh are updated. Pf and Qf start at 1,
// which keeps the division by Qf away from zero; See must be positive, which the caller's floor
// ensures.
void calc_pey_pyy(aec_state *st, float Syy, float See) {
    const int N = st->N;
    const float a = st->avg_factor;
    float Pf = 1, Qf = 1;
    for (int k = N; k >= 0; --k) {
        const float de = st->Rf[k] - st->Eh[k], dy = st->Yf[k] - st->Yh[k];
        Pf += de * dy;
        Qf += dy * dy;
        st->Eh[k] = a * st->Rf[k] + (1 - a) * st->Eh[k];
        st->Yh[k] = a * st->Yf[k] + (1 - a) * st->Yh[k];
    }
    Qf = std::sqrt(Qf);
    Pf = Pf / Qf;
    const float alpha = std::min(st->corr_base * Syy, st->corr_cap * See) / See;
    st->Pyy = alpha * Qf + (1 - alpha) * st->Pyy;
    st->Pey = alpha * Pf + (1 - alpha) * st->Pey;
}

// The clamps keep leak between 0.005 and 1. The residual-to-error ratio is raised to at least the
// squared correlation of error and echo, then capped at 0.5.
float calc_rer_leakest(aec_state *st, float Syy, float Sxx, float See, float Sey) {
    st->Pyy = std::max(st->Pyy, 1.0f);
    st->Pey = std::max(st->Pey, 0.005f * st->Pyy);
    st->Pey = std::min(st->Pey, st->Pyy);
    st->leak = st->Pey / st->Pyy;
    float rer = (3.0f * st->leak * Syy + 0.0001f * Sxx) / See;
    rer = std::max(rer, Sey * Sey / (1 + See * Syy));
    return std::min(rer, 0.5f);
}

// Gives each bin its own step from its estimated residual echo, limited to half the error power.
// With leak 0.1, Yf 1000, e 500 and rer 0.2, r is 0.7 * 100 + 0.3 * 0.2 * 500 = 100, so the step
// is 0.2 / (power + 10). The added constants cover silent bins.
void calc_adapted_power_1(aec_state *st, float rer) {
    for (int k = 0; k <= st->N; ++k) {
        const float e = st->Rf[k] + 1;
        float r = std::min(st->leak * st->Yf[k], 0.5f * e);
        r = 0.7f * r + 0.3f * rer * e;
        st->step[k] = r / ((st->power[k] + 10) * e);
    }
}

// Start-up steps: no learning unless the far energy exceeds 2000 per sample, and a rate of at most
// 0.25. The rates add up in sum_adapt, which has to pass M: with M = 8 at full rate that takes 33
// frames.
void calc_unadapted_power_1(aec_state *st, float Sxx, float See) {
    float rate = 0;
    if (Sxx > 2.0f * st->N * 1000) rate = std::min(0.25f * Sxx, 0.25f * See) / See;
    for (int k = 0; k <= st->N; ++k) st->step[k] = rate / (st->power[k] + 10);
    st->sum_adapt += rate;
}

void power_spectrum_accum(const float *X, float *P, int L) { qvr_power(X, L, P); }

}  // namespace

// Takes N samples of each input, writes N to out and returns the far signal's activity result.
int aec_process(aec_state *st, const int16_t *near, const int16_t *far, int16_t *out) {
    const int N = st->N, L = st->L, M = st->M;
    st->frame_counter = st->frame_counter >= 2147483646 ? 0 : st->frame_counter + 1;

    int32_t far_level = 0, near_level = 0;
    const int far_res = detect_speech_activity(&st->far_vad, far, N, &far_level);
    const int near_res = detect_speech_activity(&st->near_vad, near, N, &near_level);
    st->far_result = far_res;
    st->near_result = near_res;
    peak_windows(st, far_res, far_level, near_level);

    // DC notch.
    {
        // The filter has a double zero at zero frequency, so a constant offset fades out; a radius
        // nearer 1 narrows the notch.
        const float r = st->notch_radius;
        const float den = static_cast<float>(static_cast<double>(r) * r + 0.7 * (1.0 - r) * (1.0 - r));
        float *m = st->notch_mem;
        for (int i = 0; i < N; ++i) {
            const float v = near[i];
            const float u = v + m[0];
            const float o = r * u;
            m[0] = m[1] + 2 * (o - v);
            m[1] = v - den * u;
            st->input[i] = o;
        }
    }
    // x holds the previous and the current far frame, the overlap that block filtering in the
    // frequency domain needs.
    std::memmove(st->x, st->x + N, sizeof(float) * N);
    for (int i = 0; i < N; ++i) {
        float t = st->input[i] - st->preemph * st->near_mem;
        st->near_mem = st->input[i];
        // A clipped sample no longer follows the echo path, so sat_hold makes this frame skip its
        // weight update.
        if (t > 32767) {
            t = 32767;
            st->sat_hold = 1;
        }
        if (t < -32767) {
            t = -32768;
            st->sat_hold = 1;
        }
        st->input[i] = t;
    }
    for (int i = 0; i < N; ++i) {
        st->x[N + i] = far[i] - st->preemph * st->far_mem;
        st->far_mem = far[i];
    }
    // Block 0 is the newest spectrum; the oldest drops off the end.
    std::memmove(st->X + L, st->X, sizeof(float) * static_cast<size_t>(M) * L);
    qvr_dft_process(st->dft, st->x, st->X);

    float Sxx = 0;
    for (int i = 0; i < N; ++i) Sxx += st->x[N + i] * st->x[N + i];

    // Once adapted, each block's share of the step follows the size of its weights, plus a tenth
    // of the largest so that small blocks can still grow. The shares add up to just under 0.99.
    if (st->adapted) {
        float max_sum = 1, prop_sum = 1;
        for (int j = 0; j < M; ++j) {
            float t = 1;
            const float *w = st->W + static_cast<size_t>(j) * L;
            for (int i = 0; i < L; ++i) t += w[i] * w[i];
            st->prop[j] = std::sqrt(t);
            max_sum = std::max(max_sum, st->prop[j]);
        }
        for (int j = 0; j < M; ++j) {
            st->prop[j] += 0.1f * max_sum;
            prop_sum += st->prop[j];
        }
        for (int j = 0; j < M; ++j) st->prop[j] = 0.99f * st->prop[j] / prop_sum;
    }

    if (st->sat_hold > 0) {
        st->sat_hold -= 1;
    } else {
        for (int j = M - 1; j >= 0; --j) {
            const float p = st->prop[j];
            const float *S = st->step, *E = st->E;
            // E belongs to the previous frame, but X has already been shifted, so the input that
            // produced that error now sits one block further on. The products below use the
            // conjugate of X.
            const float *Xj = st->X + static_cast<size_t>(j + 1) * L;
            float *g = st->grad;
            g[0] = p * S[0] * Xj[0] * E[0];
            for (int k = 1; k < N; ++k) {
                const int a = 2 * k - 1, b = 2 * k;
                g[a] = p * S[k] * (Xj[a] * E[a] + Xj[b] * E[b]);
                g[b] = p * S[k] * (Xj[a] * E[b] - Xj[b] * E[a]);
            }
            g[L - 1] = p * S[N] * Xj[L - 1] * E[L - 1];
            float *w = st->W + static_cast<size_t>(j) * L;
            for (int i = 0; i < L; ++i) w[i] += g[i];
        }
    }

    // Time-domain constraint: block 0 and one rotating block per frame.
    for (int j = 0; j < M; ++j) {
        // Block 0 is handled in every frame and the others take turns to save transforms: with M =
        // 5, counter 6 gives 6 % 4 = 2 and so block 3.
        if (j != 0 && (M == 1 || st->frame_counter % (M - 1) != j - 1)) continue;
        float *w = st->W + static_cast<size_t>(j) * L;
        qvr_idft_process(st->dft, w, st->wtmp);
        // A block may span only N taps; anything in the second half would wrap around into the
        // output samples.
        std::fill_n(st->wtmp + N, N, 0.0f);
        qvr_dft_process(st->dft, st->wtmp, w);
    }

    spectral_mul_accum(st->X, st->W, st->Y, L, M);
    qvr_idft_process(st->dft, st->Y, st->y);

    float See = 0;
    for (int i = 0; i < N; ++i) {
        // Only the second half of y is free of wrap-around, so the first is not used.
        st->e[i] = st->input[i] - st->y[N + i];
        See += st->e[i] * st->e[i];
    }
    for (int i = 0; i < N; ++i) {
        // Adding back the weighted previous output undoes the pre-emphasis. de_mem keeps the value
        // before clipping, so the recursion is not disturbed by the limit.
        const float t = st->input[i] - st->y[N + i] + st->preemph * st->de_mem;
        // Near samples close to full scale make the next frame skip its update, since that is when
        // this frame's error would be applied.
        if ((near[i] <= -32000 || near[i] >= 32000) && st->sat_hold == 0) st->sat_hold = 1;
        if (t < -32767.5f)
            out[i] = -32768;
        else if (t > 32766.5f)
            out[i] = 32767;
        else
            out[i] = static_cast<int16_t>(std::floor(t + 0.5f));
        st->de_mem = t;
    }
    float Sey = 0, Syy = 0, Sdd = 0;
    for (int i = 0; i < N; ++i) {
        // The error moves to the second half behind N zeros, the alignment the next weight update
        // expects.
        st->e[N + i] = st->e[i];
        st->e[i] = 0;
        Sey += st->e[N + i] * st->y[N + i];
        Syy += st->y[N + i] * st->y[N + i];
        Sdd += st->input[i] * st->input[i];
    }
    qvr_dft_process(st->dft, st->e, st->E);
    std::fill_n(st->y, N, 0.0f);
    qvr_dft_process(st->dft, st->y, st->Y);
    power_spectrum_accum(st->E, st->Rf, L);
    power_spectrum_accum(st->Y, st->Yf, L);

    const double lim = 2.0 * N * 1e9;
    // Comparisons with NaN are false, so NaN energies also count as not sane.
    const bool sane = Syy >= 0 && Sxx >= 0 && See >= 0 && Syy < lim && Sxx < lim && See < lim;
    if (sane) {
        // Fifty frames in a row with error energy over the input's by more than 20000 per sample
        // cause a reset, and one good frame clears the score. A frame that is not sane reaches 50
        // at once and is output as silence.
        if (static_cast<double>(See) > static_cast<double>(Sdd) + 2.0 * N * 10000)
            st->fail_score += 1;
        else
            st->fail_score = 0;
    } else {
        st->fail_score += 50;
        std::fill_n(out, N, static_cast<int16_t>(0));
    }
    if (st->fail_score >= 50) {
        aec_reset(st);
        return far_res;
    }
    // See is a divisor in the estimates below; the floor is 200 per sample.
    See = std::max(See, 2.0f * N * 100);

    power_spectrum_accum(st->X, st->Xf, L);
    const float ss = 0.35f / M;
    for (int k = 0; k <= N; ++k) st->power[k] = (1 - ss) * st->power[k] + 1 + ss * st->Xf[k];

    calc_pey_pyy(st, Syy, See);
    const float rer = calc_rer_leakest(st, Syy, Sxx, See, Sey);
    // Switches to per-bin steps once enough has been learned and leak is above 0.02; it stays set
    // until aec_reset.
    if (!st->adapted && st->sum_adapt > M && st->leak * Syy > 0.02f * Syy) st->adapted = 1;
    if (st->adapted)
        calc_adapted_power_1(st, rer);
    else
        calc_unadapted_power_1(st, Sxx, See);

    std::memmove(st->last_y, st->last_y + N, sizeof(float) * N);
    // After adaptation this is the echo actually removed; before it, the far signal stands in for
    // get_residual.
    for (int i = 0; i < N; ++i)
        st->last_y[N + i] = st->adapted ? static_cast<float>(near[i] - out[i]) : static_cast<float>(far[i]);
    return far_res;
}

// Writes N + 1 power values to res, estimating the echo still left in the latest output. Y and
// wtmp serve as scratch space; aec_process fills both anew before reading them.
void get_residual(aec_state *st, float *res) {
    const int N = st->N, L = st->L;
    for (int i = 0; i < L; ++i) st->wtmp[i] = st->window[i] * st->last_y[i];
    qvr_dft_process(st->dft, st->wtmp, st->Y);
    qvr_power(st->Y, L, res);
    // Doubles the leak up to a limit of 1: 0.3 scales the echo power by 0.6, and anything above
    // 0.5 by 1.
    const float l2 = st->leak > 0.5f ? 1.0f : 2.0f * st->leak;
    for (int k = 0; k <= N; ++k) res[k] *= l2;
    // With only near speech active, peaks in the lowest 32 bins are dropped from the estimate.
    // When all 32 exist, m / 32 is their mean, so just the bins above average go to zero.
    if (st->far_result == 0 && st->near_result == 1) {
        const int top = std::min(32, N + 1);
        float m = 0;
        for (int k = 0; k < top; ++k) m += res[k];
        for (int k = 0; k < top; ++k)
            if (res[k] > m / 32) res[k] = 0;
    }
}
