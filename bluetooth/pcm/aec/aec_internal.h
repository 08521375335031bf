// Internal stages of the echo canceller. Not exported from libscopcm.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv_aec.h"

// The allocator an instance keeps: zero-filled allocation and release.
struct qv_mem {
    void *(*zalloc)(size_t count, size_t size);
    void (*release)(void *ptr);
};

template <class T>
T *qv_new(const qv_mem &m, size_t count) {
    if (count == 0 || count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(m.zalloc(count * sizeof(T), 1));
}
inline void qv_delete(const qv_mem &m, void *p) {
    if (p) m.release(p);
}

// ---- Real FFT ----
struct qvr_cpx {
    float r, i;
};

struct qvr_cfft {
    int n;
    int inverse;
    int factors[64];  // pairs (radix, remaining length)
    int max_radix;
    qvr_cpx *twiddles;  // n
    int *revtab;        // n
    qvr_cpx *scratch;   // max_radix, for the generic butterfly
};

struct qvr_rfft {
    qvr_cfft cfg;
    qvr_cpx *tmp;        // n complex values
    qvr_cpx *super_tw;   // n
};

struct qvr_dft {
    qvr_rfft *fwd;
    qvr_rfft *inv;
    int len;
    qv_mem mem;
};

// Builds a real configuration for even length L; null when L is odd or memory runs out.
qvr_rfft *qvr_dft_alloc(int L, int inverse, const qv_mem &mem);
void qvr_dft_free(qvr_rfft *cfg, const qv_mem &mem);
// Null on failure.
qvr_dft *qvr_dft_init(int L, const qv_mem &mem);
void qvr_dft_process(qvr_dft *d, const float *in, float *out);
void qvr_idft_process(qvr_dft *d, const float *in, float *out);
void qvr_dft_finish(qvr_dft *d);
// Power spectrum of a packed spectrum of length L: L/2 + 1 values.
void qvr_power(const float *X, int L, float *P);

// ---- Detectors ----
struct vad_state {
    int32_t counter;
    int32_t floor;
    int32_t win_min;
    int32_t peak;
    int32_t smooth;
    int32_t y1, y2;
    int32_t x1, x2;
};
void vad_init(vad_state *s);
int detect_speech_activity(vad_state *s, const int16_t *x, int n, int32_t *level);
int detect_speech_activity_v2(vad_state *s, const int16_t *x, int n);

struct ltsd_state {
    int counter;
    int last_decision;
    int hangover_enabled;
    int hangover_counter;
    int hangover_len;
    int order;
    float noise_avg;
    float speech_avg;
    int initialised;
    float min_win_sum;
    int K;
    float *ltse;     // K
    float *amp_hist; // 3K
    float *noise;    // K
    float *env_hist; // order x K
    float *power;    // K
    qv_mem mem;
};
ltsd_state *wind_block_init(int K, const QV_AEC_Params *params, const qv_mem &mem);
void vad_output(ltsd_state *s, const float *spectrum, int K);
void wind_block_finish(ltsd_state *s);

// ---- Echo canceller ----
struct aec_state {
    int N;
    int L;  // 2N
    int M;
    int frame_counter;
    int adapted;
    int sat_hold;
    int fail_score;
    int rate;
    int16_t *near_buf;  // N
    float avg_factor;
    float corr_base;
    float corr_cap;
    float sum_adapt;
    float leak;
    float *e;      // 2N
    float *x;      // 2N
    float *X;      // (M+1) x 2N
    float *input;  // N
    float *y;      // 2N
    float *last_y; // 2N
    float *Y;      // 2N
    float *E;      // 2N
    float *grad;   // 2N
    float *W;      // M x 2N
    float *power;  // N+1
    float *step;   // N+1
    float *wtmp;   // 2N
    float *Rf;     // N+1
    float *Yf;     // N+1
    float *Xf;     // N+1
    float *Eh;     // N+1
    float *Yh;     // N+1
    float Pey;
    float Pyy;
    float *window; // 2N
    float *prop;   // M
    qvr_dft *dft;
    float far_mem, near_mem, de_mem;
    float preemph;
    float notch_radius;
    float notch_mem[2];
    float rec_far_sum, rec_near_sum;
    float near_bg;
    float erl;
    int nes_gain;
    vad_state far_vad, near_vad, out_vad;
    int win_count;
    int32_t far_max, far_cur;
    int32_t near_max, near_cur;
    int agc_counter;
    int far_result, near_result;
    int imp_len;
    qv_mem mem;
};

int aec_init(aec_state **out, int N, int tail, const qv_mem &mem, int nes_gain, int rate);
int aec_process(aec_state *st, const int16_t *near, const int16_t *far, int16_t *out);
int aec_control(aec_state *st, int id, int *value);
void aec_reset(aec_state *st);
void aec_finish(aec_state *st);
void get_residual(aec_state *st, float *res);
inline void set_nes_gain(aec_state *st, int g) { st->nes_gain = g; }
inline int get_nes_gain(const aec_state *st) { return st->nes_gain; }
inline int16_t *get_gained_nes_buffer(aec_state *st) { return st->near_buf; }
inline float *get_fes_dftout(aec_state *st) { return st->X; }
inline int get_frame_size(const aec_state *st) { return st->N; }

// ---- Gain adaptation, filterbank, nonlinear processor ----
void prev_agc_process(aec_state *st, const int16_t *far, const int16_t *near, int far_res, int out_res);

struct filterbank {
    int *bank_left;
    int *bank_right;
    float *filter_left;
    float *filter_right;
    float *scaling;
    int nb_banks;
    int len;
    qv_mem mem;
};
filterbank *filterbank_new(int banks, int rate, int len, const qv_mem &mem);
void filterbank_compute_bank32(const filterbank *bank, const float *ps, float *mel);
void filterbank_compute_psd16(const filterbank *bank, const float *mel, float *ps);
void filterbank_destroy(filterbank *bank);

struct cng_state;

struct ns_state {
    int N;
    int ps_size;
    int rate;
    int nbands;
    filterbank *bank;
    int noise_suppress;
    int echo_suppress;
    int echo_suppress_active;
    int nb_adapt;
    aec_state *echo;
    float *frame;      // 2N
    float *ft;         // 2N
    float *ps;         // N+24
    float *gain2;      // N+24
    float *gain_floor; // N+24
    float *window;     // 2N
    float *noise;      // N+24
    float *old_ps;     // N+24
    float *gain;       // N+24
    float *prior;      // N+24
    float *post;       // N+24
    float *S;          // N
    float *Smin;       // N
    float *Stmp;       // N
    int *update_prob;  // N
    float *zeta;       // N+24
    float *echo_noise; // N+24
    float *residual;   // N+24
    float *in_tail;    // N
    float *out_tail;   // N
    int min_count;
    qvr_dft *dft;
    // nonlinear processor
    float far_floor;
    float far_win_min;
    int far_win_count;
    int *marks;          // N
    float *gained_ps;    // N
    float *group_avg;    // (N + 15) / 16
    float smoothed_energy;
    cng_state *cng;
    int shelf_bins;
    int shelf_gain;
    int64_t out_gain;
    int flags;
    int gain_cap;
    int cap_exp;
    int out_level;
    int dap_mode;
    int dap_hold;
    int talk_count;
    qv_mem mem;
};

int noise_suppress_init(ns_state **out, int N, int rate, const QV_AEC_Params *params, const qv_mem &mem);
int noise_suppress_process(ns_state *st, int16_t *x);
void noise_suppress_finish(ns_state *st);
int preprocess_control(ns_state *st, int id, void *ptr);
int64_t set_amp_gain(ns_state *st, int64_t out_gain_word, int64_t nes_gain);
// Low-shelf corner in Hz to a bin count; -2 when the corner or the rate does not allow it.
int ns_set_shelf_corner(ns_state *st, uint32_t hz, int rate, int N);
int nlp_process(aec_state *echo, ns_state *st, int N);
inline int get_dap_mode(const ns_state *st) { return st->dap_mode; }
float hypergeom_gain(float theta);
int ns_output_level(int ns_db);

// ---- Comfort noise ----
struct cng_state {
    int n;
    float *noise;
    float *noise_spec;
    float *noise_power;
    float *work1;
    float *work2;
    float *in_power;
    float *shape;
    qvr_dft *dft;
    qv_mem mem;
};
int cng_init(cng_state **out, int n, int level, const qv_mem &mem);
void cng_process_flt(cng_state *st, float *spectrum);
void cng_finish(cng_state *st);
// One block of generator output (n samples, before shaping).
void cng_generate(float *out, int n);
// Puts the shared generator seeds back to their start values.
void cng_reset_seeds();

// ---- Pipeline ----
struct QV_AEC_Instance {
    aec_state *aec;
    ns_state *ns;
    ltsd_state *ltsd[2];
    cng_state *cng;
    void (*release)(void *);
    void *(*copy)(void *, const void *, size_t);
    void *(*fill)(void *, int, size_t);
    void *(*alloc_zeroed)(size_t, size_t);
    QV_AEC_Params params;
};


extern const int16_t qv_dither_table[1600];
// Adds the dither table with saturation; which selects the far (0) or output (1) position.
void qv_add_dither(int16_t *x, int n, int which);
int16_t qv_soft_limit(int64_t v);
