// Mixed-radix real FFT. The forward butterflies scale their inputs by 1/radix,
// so the forward result is the DFT divided by its length with no extra pass.
#include <cmath>
#include <cstring>

#include "aec_internal.h"

extern "C" {
// Transforms L real samples by treating them as L/2 complex values, running a complex FFT and then
// separating the bins. qvr_dft_init builds a forward and an inverse plan, each with its own
// factors, input order, twiddles and work buffers, and the process calls only fill those buffers.
// The packed spectrum holds bin 0 first, then real and imaginary pairs, and the real bin L/2 last.
// The inverse does not scale, so a forward pass followed by an inverse returns the input. Because
// the work buffers live in the plan, one qvr_dft must not run the same direction on two threads at
// once.
void *(*gfpDFTMalloc)(size_t size) = nullptr;
void (*gfpDFTFree)(void *ptr) = nullptr;
}

namespace {

inline qvr_cpx cmul(qvr_cpx a, qvr_cpx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
inline qvr_cpx cadd(qvr_cpx a, qvr_cpx b) { return {a.r + b.r, a.i + b.i}; }
inline qvr_cpx csub(qvr_cpx a, qvr_cpx b) { return {a.r - b.r, a.i - b.i}; }
inline qvr_cpx cscale(qvr_cpx a, float s) { return {a.r * s, a.i * s}; }

// Writes pairs of radix and remaining length, trying 4 first, then 2, 3 and the odd numbers. For n
// = 120 the pairs are (4,30), (2,15), (3,5), (5,1) and the result is 5, the largest radix, which
// sizes the scratch buffer. Returns -1 if 32 stages do not reduce n to 1, so fac needs room for 64
// ints.
int factorize(int n, int *fac) {
    int p = 4, count = 0, maxp = 1;
    do {
        while (n % p) {
            switch (p) {
            case 4: p = 2; break;
            case 2: p = 3; break;
            default: p += 2; break;
            }
            // Once p * p exceeds n no smaller factor is left, so the remainder is prime and
            // becomes a radix itself.
            if (p > 32000 || p * p > n) p = n;
        }
        n /= p;
        fac[2 * count] = p;
        fac[2 * count + 1] = n;
        if (p > maxp) maxp = p;
        ++count;
    } while (n > 1 && count < 32);
    return n == 1 ? maxp : -1;
}

// Input order the first-stage butterflies need.
void build_revtab(int *tab, int start, int stride, const int *fac) {
    // The recursion splits the index range the same way work() later joins it. For n = 6, factored
    // as 2 then 3, the table reads 0, 2, 4, 1, 3, 5.
    const int p = fac[0], m = fac[1];
    for (int j = 0; j < p; ++j) {
        if (m == 1)
            tab[j] = start + j * stride;
        else
            build_revtab(tab + j * m, start + j * stride, stride * p, fac + 2);
    }
}

// Joins two transforms of m points in place. The twiddle table covers the full length n, so a
// stage steps through it by fstride; the same holds in the other butterflies.
void bfly2(qvr_cpx *out, int fstride, const qvr_cfft *st, int m) {
    qvr_cpx *o2 = out + m;
    const qvr_cpx *tw = st->twiddles;
    const bool fwd = !st->inverse;
    for (int k = 0; k < m; ++k) {
        qvr_cpx a = out[k], b = o2[k];
        if (fwd) {
            a = cscale(a, 0.5f);
            b = cscale(b, 0.5f);
        }
        qvr_cpx t = cmul(b, tw[k * fstride]);
        o2[k] = csub(a, t);
        out[k] = cadd(a, t);
    }
}

void bfly3(qvr_cpx *out, int fstride, const qvr_cfft *st, int m) {
    const size_t m2 = 2 * m;
    const qvr_cpx *tw1 = st->twiddles, *tw2 = st->twiddles;
    // A third of a turn. Its real part, -1/2, is written out below as 0.5f, and the sign of its
    // imaginary part carries the direction.
    const qvr_cpx epi3 = st->twiddles[fstride * m];
    const bool fwd = !st->inverse;
    for (int k = 0; k < m; ++k, ++out) {
        if (fwd) {
            out[0] = {out[0].r / 3, out[0].i / 3};
            out[m] = {out[m].r / 3, out[m].i / 3};
            out[m2] = {out[m2].r / 3, out[m2].i / 3};
        }
        qvr_cpx s1 = cmul(out[m], *tw1), s2 = cmul(out[m2], *tw2);
        qvr_cpx s3 = cadd(s1, s2), s0 = csub(s1, s2);
        tw1 += fstride;
        tw2 += fstride * 2;
        // out[m] holds an intermediate value here. It needs out[0] before s3 is added, and out[m2]
        // must be derived from it before its own final update.
        out[m].r = out[0].r - s3.r * 0.5f;
        out[m].i = out[0].i - s3.i * 0.5f;
        s0 = cscale(s0, epi3.i);
        out[0] = cadd(out[0], s3);
        out[m2].r = out[m].r + s0.i;
        out[m2].i = out[m].i - s0.r;
        out[m].r -= s0.i;
        out[m].i += s0.r;
    }
}

void bfly4(qvr_cpx *out, int fstride, const qvr_cfft *st, int m) {
    const qvr_cpx *tw1 = st->twiddles, *tw2 = st->twiddles, *tw3 = st->twiddles;
    const size_t m2 = 2 * m, m3 = 3 * m;
    const bool fwd = !st->inverse;
    for (int k = 0; k < m; ++k, ++out) {
        if (fwd) {
            out[0] = cscale(out[0], 0.25f);
            out[m] = cscale(out[m], 0.25f);
            out[m2] = cscale(out[m2], 0.25f);
            out[m3] = cscale(out[m3], 0.25f);
        }
        qvr_cpx s0 = cmul(out[m], *tw1), s1 = cmul(out[m2], *tw2), s2 = cmul(out[m3], *tw3);
        qvr_cpx s5 = csub(out[0], s1);
        out[0] = cadd(out[0], s1);
        qvr_cpx s3 = cadd(s0, s2), s4 = csub(s0, s2);
        // Must come before s3 is added to out[0], which at this point holds only the sum of terms
        // 0 and 2.
        out[m2] = csub(out[0], s3);
        tw1 += fstride;
        tw2 += fstride * 2;
        tw3 += fstride * 3;
        out[0] = cadd(out[0], s3);
        // Multiplying by i or -i is just a swap of parts with one sign change, so the direction is
        // chosen here instead of through a twiddle.
        if (st->inverse) {
            out[m] = {s5.r - s4.i, s5.i + s4.r};
            out[m3] = {s5.r + s4.i, s5.i - s4.r};
        } else {
            out[m] = {s5.r + s4.i, s5.i - s4.r};
            out[m3] = {s5.r - s4.i, s5.i + s4.r};
        }
    }
}

void bfly5(qvr_cpx *out, int fstride, const qvr_cfft *st, int m) {
    const qvr_cpx *tw = st->twiddles;
    // One fifth and two fifths of a turn. Their imaginary signs come from the table, so the code
    // below needs no separate inverse branch.
    const qvr_cpx ya = tw[fstride * m], yb = tw[fstride * 2 * m];
    qvr_cpx *o0 = out, *o1 = out + m, *o2 = out + 2 * m, *o3 = out + 3 * m, *o4 = out + 4 * m;
    const bool fwd = !st->inverse;
    for (int u = 0; u < m; ++u) {
        if (fwd) {
            *o0 = {o0->r / 5, o0->i / 5};
            *o1 = {o1->r / 5, o1->i / 5};
            *o2 = {o2->r / 5, o2->i / 5};
            *o3 = {o3->r / 5, o3->i / 5};
            *o4 = {o4->r / 5, o4->i / 5};
        }
        // Saved because *o0 is overwritten before s5 and s11 use the original value.
        qvr_cpx s0 = *o0;
        qvr_cpx s1 = cmul(*o1, tw[u * fstride]);
        qvr_cpx s2 = cmul(*o2, tw[2 * u * fstride]);
        qvr_cpx s3 = cmul(*o3, tw[3 * u * fstride]);
        qvr_cpx s4 = cmul(*o4, tw[4 * u * fstride]);
        qvr_cpx s7 = cadd(s1, s4), s10 = csub(s1, s4), s8 = cadd(s2, s3), s9 = csub(s2, s3);
        o0->r += s7.r + s8.r;
        o0->i += s7.i + s8.i;
        qvr_cpx s5 = {s0.r + s7.r * ya.r + s8.r * yb.r, s0.i + s7.i * ya.r + s8.i * yb.r};
        qvr_cpx s6 = {s10.i * ya.i + s9.i * yb.i, -s10.r * ya.i - s9.r * yb.i};
        *o1 = csub(s5, s6);
        *o4 = cadd(s5, s6);
        qvr_cpx s11 = {s0.r + s7.r * yb.r + s8.r * ya.r, s0.i + s7.i * yb.r + s8.i * ya.r};
        qvr_cpx s12 = {-s10.i * yb.i + s9.i * ya.i, s10.r * yb.i - s9.r * ya.i};
        *o2 = cadd(s11, s12);
        *o3 = csub(s11, s12);
        ++o0, ++o1, ++o2, ++o3, ++o4;
    }
}

// Any other radix; scales by 1/p forward so every even length keeps the 1/L contract.
void bfly_generic(qvr_cpx *out, int fstride, const qvr_cfft *st, int m, int p) {
    const qvr_cpx *tw = st->twiddles;
    qvr_cpx *scratch = st->scratch;
    const int n = st->n;
    const float scale = st->inverse ? 1.0f : 1.0f / static_cast<float>(p);
    for (int u = 0; u < m; ++u) {
        int k = u;
        // All p inputs are copied out first because the outputs overwrite them. Scratch holds
        // max_radix entries, enough for the largest stage.
        for (int q1 = 0; q1 < p; ++q1, k += m) scratch[q1] = cscale(out[k], scale);
        k = u;
        for (int q1 = 0; q1 < p; ++q1, k += m) {
            int twidx = 0;
            out[k] = scratch[0];
            for (int q = 1; q < p; ++q) {
                // fstride * k stays below n, so one subtraction is enough to wrap. With n = 7 and
                // k = 3 the index runs 3, 6, 2, 5, 1, 4.
                twidx += fstride * k;
                if (twidx >= n) twidx -= n;
                out[k] = cadd(out[k], cmul(scratch[q], tw[twidx]));
            }
        }
    }
}

// Finishes the p smaller transforms before joining them, and expects out to be in revtab order
// already. fstride times p times m equals n at every level.
void work(qvr_cpx *out, int fstride, const int *fac, const qvr_cfft *st) {
    const int p = fac[0], m = fac[1];
    if (m > 1)
        for (int j = 0; j < p; ++j) work(out + j * m, fstride * p, fac + 2, st);
    switch (p) {
    case 2: bfly2(out, fstride, st, m); break;
    case 3: bfly3(out, fstride, st, m); break;
    case 4: bfly4(out, fstride, st, m); break;
    case 5: bfly5(out, fstride, st, m); break;
    default: bfly_generic(out, fstride, st, m, p); break;
    }
}

// Not in place: in and out must be different buffers, since the reordering would otherwise
// overwrite values still to be read.
void cfft(const qvr_cfft *st, const qvr_cpx *in, qvr_cpx *out) {
    for (int t = 0; t < st->n; ++t) out[t] = in[st->revtab[t]];
    work(out, 1, st->factors, st);
}

}  // namespace

// L must be positive and even. Any failure frees what was allocated and returns null.
qvr_rfft *qvr_dft_alloc(int L, int inverse, const qv_mem &mem) {
    if (L <= 0 || (L & 1)) return nullptr;
    const int n = L / 2;
    auto *c = qv_new<qvr_rfft>(mem, 1);
    if (!c) return nullptr;
    c->cfg.n = n;
    c->cfg.inverse = inverse;
    int maxp = factorize(n, c->cfg.factors);
    c->cfg.max_radix = maxp;
    c->cfg.twiddles = qv_new<qvr_cpx>(mem, n);
    c->cfg.revtab = qv_new<int>(mem, n);
    // A failed factorisation gives -1, which must not reach the allocator as a count; the check
    // below then rejects the plan.
    c->cfg.scratch = maxp > 0 ? qv_new<qvr_cpx>(mem, maxp) : nullptr;
    c->tmp = qv_new<qvr_cpx>(mem, n);
    c->super_tw = qv_new<qvr_cpx>(mem, n);
    if (maxp < 0 || !c->cfg.twiddles || !c->cfg.revtab || !c->cfg.scratch || !c->tmp || !c->super_tw) {
        qvr_dft_free(c, mem);
        return nullptr;
    }
    // The direction lives in the tables: negative angles for forward, positive for inverse.
    const double sign = inverse ? 1.0 : -1.0;
    for (int j = 0; j < n; ++j) {
        const double phi = sign * 2.0 * M_PI * j / n;
        c->cfg.twiddles[j] = {static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
        // The extra 0.5 adds the quarter turn needed to separate the odd samples, so one
        // multiplication does both rotations.
        const double ph = sign * M_PI * (static_cast<double>(j) / n + 0.5);
        c->super_tw[j] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    build_revtab(c->cfg.revtab, 0, 1, c->cfg.factors);
    return c;
}

void qvr_dft_free(qvr_rfft *c, const qv_mem &mem) {
    if (!c) return;
    qv_delete(mem, c->cfg.twiddles);
    qv_delete(mem, c->cfg.revtab);
    qv_delete(mem, c->cfg.scratch);
    qv_delete(mem, c->tmp);
    qv_delete(mem, c->super_tw);
    qv_delete(mem, c);
}

qvr_dft *qvr_dft_init(int L, const qv_mem &mem) {
    auto *d = qv_new<qvr_dft>(mem, 1);
    if (!d) return nullptr;
    d->len = L;
    d->mem = mem;
    d->fwd = qvr_dft_alloc(L, 0, mem);
    d->inv = qvr_dft_alloc(L, 1, mem);
    // qvr_dft_finish accepts a null plan, so it can clean up when only one direction was built.
    if (!d->fwd || !d->inv) {
        qvr_dft_finish(d);
        return nullptr;
    }
    return d;
}

void qvr_dft_finish(qvr_dft *d) {
    if (!d) return;
    // Copied out because the original sits inside the block freed last.
    const qv_mem mem = d->mem;
    qvr_dft_free(d->fwd, mem);
    qvr_dft_free(d->inv, mem);
    qv_delete(mem, d);
}

// Even samples act as real parts and odd samples as imaginary parts. The input is read completely
// into the plan's buffer before out is written, so both may be the same array.
void qvr_dft_process(qvr_dft *d, const float *in, float *out) {
    const qvr_rfft *c = d->fwd;
    const int n = c->cfg.n, L = 2 * n;
    qvr_cpx *Z = c->tmp;
    cfft(&c->cfg, reinterpret_cast<const qvr_cpx *>(in), Z);
    // Bins 0 and L/2 are both real and come from Z[0] alone. For L = 2 and input 3, 1 the output
    // is 2, 1.
    out[0] = 0.5f * (Z[0].r + Z[0].i);
    out[L - 1] = 0.5f * (Z[0].r - Z[0].i);
    // Each pass yields bins k and n - k. With L = 8, k = 1 fills bins 1 and 3, and k = 2 pairs
    // with itself.
    for (int k = 1; k <= n / 2; ++k) {
        const qvr_cpx A = Z[k], B = Z[n - k], s = c->super_tw[k];
        const float f1r = A.r + B.r, f1i = A.i - B.i, f2r = A.r - B.r, f2i = A.i + B.i;
        const float tr = s.r * f2r - s.i * f2i, ti = s.i * f2r + s.r * f2i;
        // The factor is 1/4: one half from separating even and odd samples, another because the
        // complex pass divided by L/2 and not by L.
        out[2 * k - 1] = 0.25f * (f1r + tr);
        out[2 * k] = 0.25f * (f1i + ti);
        out[2 * (n - k) - 1] = 0.25f * (f1r - tr);
        out[2 * (n - k)] = 0.25f * (ti - f1i);
    }
}

// Undoes the bin separation, then runs the inverse FFT. The whole spectrum is folded into Z first,
// so in and out may be the same array.
void qvr_idft_process(qvr_dft *d, const float *in, float *out) {
    const qvr_rfft *c = d->inv;
    const int n = c->cfg.n, L = 2 * n;
    qvr_cpx *Z = c->tmp;
    Z[0] = {in[0] + in[L - 1], in[0] - in[L - 1]};
    for (int k = 1; k <= n / 2; ++k) {
        const qvr_cpx F = {in[2 * k - 1], in[2 * k]};
        const qvr_cpx G = {in[2 * (n - k) - 1], -in[2 * (n - k)]};
        const qvr_cpx e = cadd(F, G), o = cmul(csub(F, G), c->super_tw[k]);
        Z[k] = cadd(e, o);
        const qvr_cpx t = csub(e, o);
        Z[n - k] = {t.r, -t.i};
    }
    cfft(&c->cfg, Z, reinterpret_cast<qvr_cpx *>(out));
}

// P needs L/2 + 1 entries. With L = 4 they are X[0] squared, X[1] and X[2] squared and summed, and
// X[3] squared.
void qvr_power(const float *X, int L, float *P) {
    const int h = L / 2;
    P[0] = X[0] * X[0];
    for (int k = 1; k < h; ++k) P[k] = X[2 * k - 1] * X[2 * k - 1] + X[2 * k] * X[2 * k];
    P[h] = X[L - 1] * X[L - 1];
}
