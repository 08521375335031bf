// Near-end gain adaptation, Bark filterbank and the nonlinear residual-echo processor.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "aec_internal.h"

// Adapts the near-end gain from loud far-end blocks, maps spectra between linear bins and Bark
// bands, and reshapes the suppressor's per-bin gains against leftover echo. prev_agc_process
// compares block loudness and may change nes_gain in the canceller state. The filterbank is built
// once, then folds bins into bands and interpolates bands back to bins. nlp_process needs ps,
// gain2 and Smin filled for the current block; it edits gain2 in place and picks the dap_mode that
// later decides how the output gain is placed.
void prev_agc_process(aec_state *st, const int16_t *far, const int16_t *near, int far_res, int out_res) {
    const int N = st->N;
    // The sums run over N samples, so this asks for a mean absolute value of 600: with N = 160 a
    // block must exceed 96000.
    const float T = 600.0f * N;
    auto sum_abs = [N](const int16_t *v) {
        float s = 0;
        for (int i = 0; i < N; ++i) s += static_cast<float>(std::abs(static_cast<int>(v[i])));
        return s;
    };
    if (out_res == 0 && far_res == 1) {
        const float sf = sum_abs(far), sn = sum_abs(near);
        // Keeps the loudest far block since the last verdict, with the near block of the same
        // call, until the far end falls silent.
        if (sf > T && sn > T && sf > st->rec_far_sum) {
            st->rec_far_sum = sf;
            st->rec_near_sum = sn;
        }
        return;
    }
    if (far_res != 0) return;
    if (out_res == 0) st->near_bg = 0.98f * st->near_bg + 0.02f * sum_abs(near);
    if (st->rec_far_sum > 0 && st->rec_near_sum > 0) {
        // Near level with its background removed. With near 130000 and background 10000, d is
        // 120000: a far sum of 300000 exceeds 2d and steps the counter up, 100000 is below d and
        // steps it down, 200000 leaves it alone.
        const float d = st->rec_near_sum - st->near_bg;
        if (st->rec_far_sum < d && st->rec_near_sum > T) st->agc_counter = std::max(st->agc_counter - 1, -5);
        if (2 * d < st->rec_far_sum && st->rec_near_sum > T) st->agc_counter = std::min(st->agc_counter + 1, 5);
        st->rec_far_sum = st->rec_near_sum = 0;
    }
    if (out_res == 0) {
        if (st->agc_counter == 5) {
            st->agc_counter = 0;
        } else if (st->agc_counter == -5) {
            st->agc_counter = 0;
            st->nes_gain = 50;
        }
    }
}

// ---- Bark filterbank ----

namespace {
inline float to_bark(float f) {
    return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(1.85e-8f * f * f) + 1e-4f * f;
}
}  // namespace

filterbank *filterbank_new(int banks, int rate, int len, const qv_mem &mem) {
    if (banks < 2 || len <= 0) return nullptr;
    auto *b = qv_new<filterbank>(mem, 1);
    if (!b) return nullptr;
    b->mem = mem;
    b->nb_banks = banks;
    b->len = len;
    b->bank_left = qv_new<int>(mem, len);
    b->bank_right = qv_new<int>(mem, len);
    b->filter_left = qv_new<float>(mem, len);
    b->filter_right = qv_new<float>(mem, len);
    b->scaling = qv_new<float>(mem, banks);
    if (!b->bank_left || !b->bank_right || !b->filter_left || !b->filter_right || !b->scaling) {
        filterbank_destroy(b);
        return nullptr;
    }
    const float top = to_bark(static_cast<float>(rate / 2));
    const float interval = top / static_cast<float>(banks - 1);
    const float spacing = static_cast<float>(rate) / (2.0f * len);
    for (int i = 0; i < len; ++i) {
        const float bark = to_bark(i * spacing);
        // Bins past this point keep their zero-filled entries, so they name band 0 with weight 0
        // and add nothing.
        if (bark > top) break;
        int j = static_cast<int>(std::floor(bark / interval));
        float v;
        // The right neighbour j + 1 must stay a valid band. With 24 banks, j = 23 becomes 22 and
        // the full weight goes to band 23.
        if (j > banks - 2) {
            j = banks - 2;
            v = 1.0f;
        } else {
            v = (bark - j * interval) / interval;
        }
        b->bank_left[i] = j;
        b->bank_right[i] = j + 1;
        b->filter_left[i] = 1.0f - v;
        b->filter_right[i] = v;
    }
    for (int i = 0; i < len; ++i) {
        b->scaling[b->bank_left[i]] += b->filter_left[i];
        b->scaling[b->bank_right[i]] += b->filter_right[i];
    }
    for (int i = 0; i < banks; ++i) b->scaling[i] = b->scaling[i] > 0 ? 1.0f / b->scaling[i] : 0.0f;
    return b;
}

void filterbank_destroy(filterbank *b) {
    if (!b) return;
    // The allocator is copied out first because the struct holding it is released last.
    const qv_mem mem = b->mem;
    qv_delete(mem, b->bank_left);
    qv_delete(mem, b->bank_right);
    qv_delete(mem, b->filter_left);
    qv_delete(mem, b->filter_right);
    qv_delete(mem, b->scaling);
    qv_delete(mem, b);
}

// Produces weighted sums, not averages, so wide bands come out larger. The output is cleared first
// and must not overlap ps.
void filterbank_compute_bank32(const filterbank *b, const float *ps, float *mel) {
    std::fill_n(mel, b->nb_banks, 0.0f);
    for (int i = 0; i < b->len; ++i) {
        mel[b->bank_left[i]] += b->filter_left[i] * ps[i];
        mel[b->bank_right[i]] += b->filter_right[i] * ps[i];
    }
}

// Interpolates linearly between two bands; the weights of a mapped bin add to 1, so equal bands
// give a flat curve.
void filterbank_compute_psd16(const filterbank *b, const float *mel, float *ps) {
    for (int i = 0; i < b->len; ++i)
        ps[i] = mel[b->bank_left[i]] * b->filter_left[i] + mel[b->bank_right[i]] * b->filter_right[i];
}

// ---- Nonlinear processor ----

namespace {
constexpr float kHighGain = 0.91552734f;  // 30000 / 32768
constexpr float kQuietGain = 0.61035156f; // 20000 / 32768

inline int leave_mode(int mode) { return (mode == 1 || mode == 2) ? 3 : 0; }
}  // namespace

int nlp_process(aec_state *echo, ns_state *st, int N) {
    if (!echo) return 0;
    float *g = st->gain2;
    const float *P = st->ps;
    if (st->talk_count != 0) st->talk_count += 1;
    bool talk = false;
    float E = 0;
    const bool capping = !(st->flags & QV_AEC_F_NO_ECHO_CAP);
    if (capping) {
        float F = 0;
        for (int k = 0; k < N; ++k) F += echo->Xf[k];
        const bool far_active = F > 100;
        // Two-stage minimum tracker: the floor only falls within a window, and at rollover it may
        // rise to the minimum of the window just ended. This lets it follow a louder background.
        if (st->far_win_count <= 50) {
            st->far_floor = std::min(st->far_floor, F);
            st->far_win_min = std::min(st->far_win_min, F);
        } else {
            st->far_floor = std::min(F, st->far_win_min);
            st->far_win_min = F;
            st->far_win_count = 0;
        }
        talk = far_active && F > 2 * st->far_floor;
        int high = 0;
        bool any_loud = false;
        for (int k = 0; k < N; ++k) {
            st->gained_ps[k] = g[k] * P[k];
            if (g[k] > kHighGain) ++high;
            if (g[k] > kQuietGain) any_loud = true;
        }
        if (talk) {
            float t = echo->erl;
            // A smaller t marks more bins as echo. With erl 2, G = 100 and Xf = 150, the bin is
            // kept (150 < 200); with six high gains t is 1.4 and it is marked (150 >= 140).
            if (high > 5) t *= 0.7f;
            if (st->talk_count == 0) st->talk_count = 1;
            for (int k = 0; k < N; ++k) {
                const float G = st->gained_ps[k];
                if (G <= 2 * st->Smin[k])
                    st->marks[k] = -1;
                else if (echo->Xf[k] < G * t)
                    st->marks[k] = -2;
                else
                    st->marks[k] = k;
            }
        } else if (!any_loud) {
            // Learns the usual output power per 16 bins while the far end is quiet and no gain is
            // high; these averages are the reference for the cap below. The last group may be
            // short, hence the division by its real size.
            for (int k0 = 0, grp = 0; k0 < N; k0 += 16, ++grp) {
                const int k1 = std::min(N, k0 + 16);
                float a = 0;
                for (int k = k0; k < k1; ++k) a += st->gained_ps[k];
                a /= static_cast<float>(k1 - k0);
                st->group_avg[grp] = st->group_avg[grp] == 0 ? a : 0.19999999f * a + 0.8f * st->group_avg[grp];
            }
            for (int k = 11; k < N; ++k) E += st->gained_ps[k];
        }
    }
    if (st->flags & QV_AEC_F_EXPANSION) {
        // Pulls gains strictly between cap and lvl down to cap. With gain_cap 1024 and out_level
        // 11000 the limits are 0.031 and 0.336, so 0.2 becomes 0.031 and 0.5 stays.
        const float cap = st->gain_cap / 32768.0f, lvl = st->out_level / 32768.0f;
        g[0] = 0;
        for (int k = 1; k < N; ++k)
            if (g[k] > cap && g[k] < lvl) g[k] = cap;
    }
    // The marks are rewritten only on talk blocks, so they are stale and must not be read
    // otherwise.
    if (capping && talk) {
        for (int k = 1; k < N; ++k) {
            if (st->marks[k] <= 0) continue;
            float v = st->group_avg[k / 16];
            // With average 10, P = 199 and output 100, the limit 40 is exceeded, v becomes 20 and
            // the gain drops to 0.1. The top 8 percent of bins are held to the average itself.
            if (st->gained_ps[k] > 4 * v) {
                if (k < 0.92f * N) v = std::max(2 * v, 2.0f);
                g[k] = std::min(g[k], v / (P[k] + 1));
            }
        }
        g[0] = 0;
        if (st->talk_count <= 49)
            for (int k = 0; k < std::min(10, N); ++k) g[k] *= 0.25f;
    }
    if (st->flags & QV_AEC_F_NO_PLACEMENT) {
        st->dap_mode = 0;
    } else if (st->nb_adapt <= 200 || st->smoothed_energy < 300) {
        bool loud = false;
        for (int k = 0; k < N; ++k)
            if (g[k] > kQuietGain) loud = true;
        if (loud) {
            // After a loud block, three quiet ones pass in mode 0 before mode 2 is entered; the
            // next quiet one moves on to mode 1. Leaving 1 or 2 passes through 3, so both edges
            // get one transition block.
            st->dap_hold = 3;
            st->dap_mode = leave_mode(st->dap_mode);
        } else {
            float e2;
            if (E == 0) {
                e2 = st->smoothed_energy;
            } else {
                e2 = st->smoothed_energy == 0 ? E : 0.8f * st->smoothed_energy + 0.2f * E;
                st->smoothed_energy = e2;
            }
            if (e2 >= 300) {
                st->dap_mode = leave_mode(st->dap_mode);
            } else if (st->dap_hold < 1) {
                st->dap_mode = (st->dap_mode == 0 || st->dap_mode == 3) ? 2 : 1;
            } else {
                st->dap_hold -= 1;
                st->dap_mode = 0;
            }
        }
    } else {
        st->dap_mode = leave_mode(st->dap_mode);
    }
    g[0] = 0;
    if (N > 1) g[1] = 0;
    st->far_win_count += 1;
    return 0;
}
