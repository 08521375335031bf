// Exported entry points: instance set-up, the frame pipeline, controls and release.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "aec_internal.h"

extern "C" {
// Builds one instance from caller-supplied hooks, runs audio through it a frame at a time and
// tears it down. A frame takes the near signal through the input gain, then echo cancelling and
// noise suppression as the mode bits select, then gain adaptation and a soft-limited output gain.
// Init and finish share a mutex, while processing and control take no lock, so the caller must
// keep calls on one instance apart. The hook pointers and dither positions are process-wide, and
// each init overwrites the hooks.
void *(*gfpCalloc)(size_t count, size_t size) = nullptr;
void (*gfpFree)(void *ptr) = nullptr;
void *(*gfpMemset)(void *ptr, int value, size_t n) = nullptr;
void *(*gfpMemcpy)(void *dst, const void *src, size_t n) = nullptr;
}


namespace {

std::mutex g_lifecycle_lock;
// Table positions, index 0 for the far signal and 1 for the output, shared by all instances.
std::atomic<uint32_t> g_dither_pos[2];

// Also handles half-built instances: init zeroes the block first, so a part not yet built is a
// null pointer here. The block itself goes last because it holds the pointers to the parts.
void release_instance(QV_AEC_Instance *h) {
    aec_finish(h->aec);
    noise_suppress_finish(h->ns);
    wind_block_finish(h->ltsd[0]);
    wind_block_finish(h->ltsd[1]);
    cng_finish(h->cng);
    h->release(h);
}

// Gain in percent, with 82/8192 standing in for 1/100. At g = 200 a sample of 1000 becomes
// 16400000 >> 13 = 2001.
void gain_frame(const int16_t *in, int16_t *out, int n, int64_t g) {
    for (int i = 0; i < n; ++i) {
        const int64_t v = (static_cast<int64_t>(in[i]) * (82 * g)) >> 13;
        out[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
}

}  // namespace

extern "C" void *gfpMalloc(size_t size) { return gfpCalloc ? gfpCalloc(size, 1) : nullptr; }

extern "C" int maximize_range(void) { return 0; }

extern "C" int get_vad_size(const void *aec) { return aec ? get_frame_size(static_cast<const aec_state *>(aec)) : 0; }

// Claims a stretch of n table entries first and adds them afterwards, so concurrent callers get
// consecutive stretches. From position 1500 with n = 160, the samples use entries 1500 to 1599,
// then 0 to 59, and the next caller starts at 60.
void qv_add_dither(int16_t *x, int n, int which) {
    std::atomic<uint32_t> &pos = g_dither_pos[which ? 1 : 0];
    uint32_t p = pos.load(std::memory_order_relaxed), next;
    do {
        if (p >= 1600) p = 0;
        // A failed exchange reloads p, so next has to be worked out again on each pass.
        next = static_cast<uint32_t>((p + static_cast<uint64_t>(n)) % 1600);
    } while (!pos.compare_exchange_weak(p, next, std::memory_order_relaxed));
    if (p >= 1600) p = 0;
    for (int i = 0; i < n; ++i) {
        const int v = x[i] + qv_dither_table[(p + static_cast<uint64_t>(i)) % 1600];
        x[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

// Values up to 26214 in magnitude pass unchanged; above that the slope drops to about 0.44, so
// 30000 becomes 27897. The curve meets the straight part at the knee and reaches 29127 at 32767,
// which is why larger values can return that constant without a step.
int16_t qv_soft_limit(int64_t v) {
    if (v > 32767) return 29127;
    v = std::max<int64_t>(v, -32768);
    const int64_t mag = v < 0 ? -v : v;
    if (mag > 26214) {
        const int64_t c = (466049 * mag + 15270887066LL) >> 20;
        v = v < 0 ? -c : c;
    }
    return static_cast<int16_t>(v);
}

// The handle is written only on success; on a later failure it stays null and whatever was built
// is released.
extern "C" int32_t QV_AEC_Init(QV_AEC_Instance **handle, QV_AEC_Params params, QV_AEC_Hooks hooks) {
    if (!handle) return QV_AEC_ERR_NOMEM_INSTANCE;
    *handle = nullptr;
    if (!hooks.alloc) return QV_AEC_ERR_NOMEM_INSTANCE;
    // Every hook an instance keeps must be present before anything is built.
    if (!hooks.alloc_zeroed || !hooks.release || !hooks.fill || !hooks.copy) return QV_AEC_ERR_NO_CALLOC;

    std::lock_guard<std::mutex> lock(g_lifecycle_lock);
    auto *h = static_cast<QV_AEC_Instance *>(hooks.alloc(sizeof(QV_AEC_Instance)));
    if (!h) return QV_AEC_ERR_NOMEM_INSTANCE;
    // release_instance depends on this zero fill when a later step fails.
    hooks.fill(h, 0, sizeof(*h));
    h->release = hooks.release;
    h->copy = hooks.copy;
    h->fill = hooks.fill;
    h->alloc_zeroed = hooks.alloc_zeroed;
    gfpFree = hooks.release;
    gfpCalloc = hooks.alloc_zeroed;
    gfpMemset = hooks.fill;
    gfpMemcpy = hooks.copy;
    gfpDFTMalloc = gfpMalloc;
    gfpDFTFree = hooks.release;
    h->params = params;
    const qv_mem mem{hooks.alloc_zeroed, hooks.release};
    const int N = params.frame_len, rate = params.sample_rate;

    int rc = 0;
    // The product is 64-bit so a huge frame length cannot wrap. Each following step runs only
    // while rc is 0, which keeps the first error.
    if (N <= 0 || rate < 2 * static_cast<int64_t>(N)) rc = QV_AEC_ERR_SHELF;
    if (rc == 0) rc = aec_init(&h->aec, N, params.tail_len, mem, params.nes_gain, rate);
    if (rc == 0) rc = noise_suppress_init(&h->ns, N, rate, &params, mem);
    if (rc == 0) {
        h->ltsd[0] = wind_block_init(N, &params, mem);
        h->ltsd[1] = wind_block_init(N, &params, mem);
        if (!h->ltsd[0] || !h->ltsd[1]) rc = QV_AEC_ERR_NOMEM;
    }
    if (rc == 0 && cng_init(&h->cng, 2 * N, params.cng_level, mem) != 0) rc = QV_AEC_ERR_NOMEM_INSTANCE;
    if (rc != 0) {
        release_instance(h);
        return rc;
    }
    int r = rate;
    aec_control(h->aec, 24, &r);
    // These calls hand over the finished aec and cng, so they must follow all the init steps.
    preprocess_control(h->ns, 24, h->aec);
    preprocess_control(h->ns, 25, h->cng);
    *handle = h;
    return 0;
}

// Dithering changes the caller's far buffer in place; near is only read.
extern "C" void QV_AEC_Process(QV_AEC_Instance *h, const int16_t *near, int16_t *far, int16_t *out) {
    if (!h) return;
    QV_AEC_Params &p = h->params;
    const int flags = p.flags;
    const int N = h->aec->N;  // the instance is built for one frame length
    const int64_t word10 = p.out_gain;

    const int g = p.nes_gain;
    set_nes_gain(h->aec, g);
    int16_t *gained = get_gained_nes_buffer(h->aec);
    // The fixed-point gain is not exact at 100 percent (8200/8192 turns 10000 into 10009), so
    // unity is a plain copy.
    if (g == 100)
        std::memcpy(gained, near, sizeof(int16_t) * N);
    else
        gain_frame(near, gained, N, g);

    const int64_t amp = set_amp_gain(h->ns, word10, g);

    if (flags & QV_AEC_F_FAR_DITHER) qv_add_dither(far, N, 0);

    int far_res = 0, out_res = 0;
    switch (flags & QV_AEC_MODE_MASK) {
    case QV_AEC_MODE_BYPASS:
        // Bypass takes the untouched near signal, so the input gain is not heard, though output
        // dither and output gain still apply.
        h->copy(out, near, sizeof(int16_t) * N);
        break;
    case QV_AEC_MODE_NS:
        std::memcpy(out, gained, sizeof(int16_t) * N);
        out_res = noise_suppress_process(h->ns, out);
        break;
    case QV_AEC_MODE_AEC:
        far_res = aec_process(h->aec, gained, far, out);
        break;
    default:
        far_res = aec_process(h->aec, gained, far, out);
        out_res = noise_suppress_process(h->ns, out);
        break;
    }

    if (flags & QV_AEC_F_OUT_DITHER) qv_add_dither(out, N, 1);

    if (!(flags & QV_AEC_F_NO_NES_ADAPT)) {
        prev_agc_process(h->aec, far, gained, far_res, out_res);
        // The adapted gain is stored for the next frame and replaces a value set through control
        // id 3.
        p.nes_gain = get_nes_gain(h->aec);
    }

    if (amp == 100 || get_dap_mode(h->ns) != 0 || N <= 0) return;
    // Adding 4096, half of 8192, rounds to nearest: 1000 at amp 200 gives 2002. The 64-bit result
    // goes to the limiter before it is narrowed.
    for (int i = 0; i < N; ++i) out[i] = qv_soft_limit((out[i] * amp * 82 + 4096) >> 13);
}

// Settings kept only in the parameters (ids 3, 6 and 9) take effect at the next frame, because
// processing reads them afresh; the others are also copied into the suppressor.
extern "C" int32_t QV_AEC_Control(QV_AEC_Instance *h, int32_t id, int32_t value) {
    if (!h) return -1;
    QV_AEC_Params &p = h->params;
    ns_state *ns = h->ns;
    switch (id) {
    case 0: p.ns_level = value; ns->noise_suppress = value; return 0;
    case 1: p.echo_level = value; ns->echo_suppress = value; return 0;
    case 2: p.active_echo_level = value; ns->echo_suppress_active = value; return 0;
    case 3: p.nes_gain = value; return 0;
    case 4: return p.nes_gain;
    case 6: p.flags = value; return 0;
    case 7:
        p.shelf_hz = value;
        return ns_set_shelf_corner(ns, static_cast<uint32_t>(value), p.sample_rate, p.frame_len);
    case 8: ns->shelf_gain = value; return 0;
    case 9: p.out_gain = value; return 0;
    case 11:
        // This range keeps the shift below between 1 and 32768; a rejected value changes nothing.
        if (value < 0 || value > 15) return -2;
        p.cap_exp = value;
        ns->cap_exp = value;
        ns->gain_cap = 1 << value;
        return 0;
    default:
        return -1;
    }
}

extern "C" void QV_AEC_Finish(QV_AEC_Instance *h) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(g_lifecycle_lock);
    release_instance(h);
}
