/* BCH codec: systematic LFSR encoder; syndromes from the code remainder,
 * Berlekamp-Massey, roots by trace splitting (the plain decoder, kept as the
 * reference: syndromes over every bit and a Chien search). */
#include "nfcsim_bch.h"

#include <stdlib.h>
#include <string.h>

#define M 14
#define NFIELD ((1u << M) - 1u)
#define PRIM 0x4443u /* x^14 + x^10 + x^6 + x + 1 */
#define GWORDS ((M * NFCSIM_BCH_TMAX + 31) / 32 + 1)

static uint16_t s_exp[2 * (1u << M)];
static uint16_t s_log[1u << M];
static int s_field_ready;

/* Generator per t, as bits: bit i = coefficient of x^i (degree 14 t, monic). */
static uint32_t s_gen[NFCSIM_BCH_TMAX + 1][GWORDS];
static unsigned s_gen_deg[NFCSIM_BCH_TMAX + 1];

static void field_init(void)
{
    if (s_field_ready)
        return;
    unsigned x = 1;
    for (unsigned i = 0; i < NFIELD; i++) {
        s_exp[i] = (uint16_t)x;
        s_log[x] = (uint16_t)i;
        x <<= 1;
        if (x & (1u << M))
            x ^= PRIM;
    }
    for (unsigned i = NFIELD; i < 2 * (1u << M); i++)
        s_exp[i] = s_exp[i - NFIELD];
    s_field_ready = 1;
}

static uint16_t gmul(uint16_t a, uint16_t b)
{
    if (!a || !b)
        return 0;
    return s_exp[s_log[a] + s_log[b]];
}

static uint16_t gpow(unsigned i) { return s_exp[i % NFIELD]; }

static void gen_init(unsigned t)
{
    field_init();
    if (s_gen_deg[t])
        return;
    /* Product of the minimal polynomials of alpha^1, alpha^3, ..., alpha^(2t-1),
     * each cyclotomic coset taken once; coefficients stay in GF(2). */
    static uint8_t used[NFIELD];
    memset(used, 0, sizeof(used));
    uint8_t g[M * NFCSIM_BCH_TMAX + 1];
    memset(g, 0, sizeof(g));
    g[0] = 1;
    unsigned deg = 0;
    for (unsigned i = 1; i < 2 * t; i += 2) {
        if (used[i])
            continue;
        /* minimal polynomial over GF(2^14) of the coset of i */
        uint16_t mp[M + 1];
        memset(mp, 0, sizeof(mp));
        mp[0] = 1;
        unsigned mdeg = 0;
        unsigned c = i;
        do {
            used[c] = 1;
            uint16_t root = gpow(c);
            /* mp *= (x + root) */
            for (unsigned k = mdeg + 1; k > 0; k--)
                mp[k] = (uint16_t)(mp[k - 1] ^ gmul(mp[k], root));
            mp[0] = gmul(mp[0], root);
            mdeg++;
            c = (c * 2) % NFIELD;
        } while (c != i);
        /* g *= mp (binary coefficients) */
        uint8_t ng[M * NFCSIM_BCH_TMAX + 1];
        memset(ng, 0, sizeof(ng));
        for (unsigned a = 0; a <= deg; a++)
            if (g[a])
                for (unsigned b = 0; b <= mdeg; b++)
                    if (mp[b])
                        ng[a + b] ^= 1;
        deg += mdeg;
        memcpy(g, ng, sizeof(g));
    }
    memset(s_gen[t], 0, sizeof(s_gen[t]));
    for (unsigned k = 0; k <= deg; k++)
        if (g[k])
            s_gen[t][k / 32] |= 1u << (k % 32);
    s_gen_deg[t] = deg;
}

unsigned nfcsim_bch_code_bytes(unsigned t) { return (M * t + 7) / 8; }

static int stream_bit(const uint8_t *data, size_t len, const uint8_t *code, size_t k)
{
    if (k < 8 * len)
        return (data[k / 8] >> (k % 8)) & 1;
    k -= 8 * len;
    return (code[k / 8] >> (k % 8)) & 1;
}

/* The register after bits of `in` (each byte from its low bit) from reg. */
static void lfsr_bits(unsigned t, uint32_t *reg, const uint8_t *in, size_t nbits, int msb_first)
{
    unsigned deg = s_gen_deg[t];
    unsigned words = (deg + 31) / 32;
    for (size_t k = 0; k < nbits; k++) {
        unsigned bit = msb_first ? (in[k / 8] >> (7 - k % 8)) & 1 : (in[k / 8] >> (k % 8)) & 1;
        unsigned fb = bit ^ ((reg[(deg - 1) / 32] >> ((deg - 1) % 32)) & 1);
        /* reg = (reg << 1) mod x^deg */
        for (unsigned w = words; w-- > 0;)
            reg[w] = (reg[w] << 1) | (w ? reg[w - 1] >> 31 : 0);
        if (deg % 32)
            reg[words - 1] &= (1u << (deg % 32)) - 1;
        if (fb)
            for (unsigned w = 0; w < words; w++)
                reg[w] ^= s_gen[t][w];
    }
    /* generator's x^deg bit may have landed in the top word: drop it */
    if (deg % 32)
        reg[words - 1] &= (1u << (deg % 32)) - 1;
}

static uint8_t s_bitrev[256];

static void bitrev_init(void)
{
    for (unsigned v = 0; v < 256; v++) {
        uint8_t b = (uint8_t)v;
        b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
        s_bitrev[v] = (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
    }
}

/* Byte-at-a-time form of the same register in 64-bit words: the effect of 8
 * feedback bits from a zero register, per value (linearity does the rest). */
#define QWORDS ((M * NFCSIM_BCH_TMAX + 63) / 64)
static uint64_t *s_tab[NFCSIM_BCH_TMAX + 1];

static const uint64_t *table_of(unsigned t)
{
    if (s_tab[t])
        return s_tab[t];
    unsigned words = (s_gen_deg[t] + 63) / 64;
    /* [0, 256): 8 feedback bits; [256, 512): 8 feedback bits then 8 more
     * shifts, so that two bytes are one step (the register is linear in its
     * feedback: 16 bits hi:lo act as hi then 8 zero bits, XOR lo). */
    uint64_t *tab = (uint64_t *)calloc(512u * words, sizeof(uint64_t));
    if (!tab)
        abort();
    for (unsigned v = 0; v < 256; v++) {
        uint32_t reg[GWORDS];
        uint8_t in = (uint8_t)v;
        memset(reg, 0, sizeof(reg));
        lfsr_bits(t, reg, &in, 8, 1);
        for (unsigned w = 0; w < words; w++)
            tab[v * words + w] = (uint64_t)reg[2 * w] | (uint64_t)reg[2 * w + 1] << 32;
        uint8_t zero = 0;
        lfsr_bits(t, reg, &zero, 8, 1);
        for (unsigned w = 0; w < words; w++)
            tab[(256 + v) * words + w] = (uint64_t)reg[2 * w] | (uint64_t)reg[2 * w + 1] << 32;
    }
    s_tab[t] = tab;
    bitrev_init();
    return tab;
}

/* The register over the data a byte at a time; `words` is a constant at each
 * call, so the register stays in machine registers. */
static inline __attribute__((always_inline)) void encode_words(const uint64_t *tab, unsigned words, unsigned deg,
                                                               const uint8_t *data, size_t len, uint64_t *out)
{
    uint64_t r[QWORDS + 1] = {0};
    unsigned pos = deg - 16, w0 = pos / 64, off = pos % 64;
    uint64_t mask = deg % 64 ? ((uint64_t)1 << (deg % 64)) - 1 : ~(uint64_t)0;
    const uint64_t *hi_tab = tab + 256 * words;
    size_t k = 0;
    for (; k + 2 <= len; k += 2) {
        uint64_t v = r[w0] >> off;
        if (off > 48)
            v |= r[w0 + 1] << (64 - off);
        unsigned top = (unsigned)v & 0xFFFF;
        const uint64_t *e = hi_tab + ((top >> 8) ^ s_bitrev[data[k]]) * words;
        const uint64_t *f = tab + ((top & 0xFF) ^ s_bitrev[data[k + 1]]) * words;
        for (unsigned w = words - 1; w > 0; w--)
            r[w] = ((r[w] << 16) | (r[w - 1] >> 48)) ^ e[w] ^ f[w];
        r[0] = (r[0] << 16) ^ e[0] ^ f[0];
        r[words - 1] &= mask;
    }
    for (; k < len; k++) {
        unsigned p8 = deg - 8, x0 = p8 / 64, o8 = p8 % 64;
        uint64_t v = r[x0] >> o8;
        if (o8 > 56)
            v |= r[x0 + 1] << (64 - o8);
        const uint64_t *e = tab + (((unsigned)v & 0xFF) ^ s_bitrev[data[k]]) * words;
        for (unsigned w = words - 1; w > 0; w--)
            r[w] = ((r[w] << 8) | (r[w - 1] >> 56)) ^ e[w];
        r[0] = (r[0] << 8) ^ e[0];
        r[words - 1] &= mask;
    }
    memcpy(out, r, words * sizeof(uint64_t));
}

void nfcsim_bch_encode(unsigned t, const uint8_t *data, size_t len, uint8_t *code)
{
    gen_init(t);
    unsigned deg = s_gen_deg[t];
    uint32_t reg[GWORDS];
    memset(reg, 0, sizeof(reg));
    if (deg >= 16) {
        const uint64_t *tab = table_of(t);
        unsigned words = (deg + 63) / 64;
        uint64_t r[QWORDS + 1];
        memset(r, 0, sizeof(r));
        switch (words) {
#define WORDS_CASE(n)                                                                                             \
    case n:                                                                                                       \
        encode_words(tab, n, deg, data, len, r);                                                                  \
        break;
            WORDS_CASE(1) WORDS_CASE(2) WORDS_CASE(3) WORDS_CASE(4) WORDS_CASE(5) WORDS_CASE(6) WORDS_CASE(7)
            WORDS_CASE(8) WORDS_CASE(9) WORDS_CASE(10) WORDS_CASE(11) WORDS_CASE(12) WORDS_CASE(13) WORDS_CASE(14)
#undef WORDS_CASE
        default:
            abort();
        }
        for (unsigned w = 0; w < words; w++) {
            reg[2 * w] = (uint32_t)r[w];
            if (2 * w + 1 < GWORDS)
                reg[2 * w + 1] = (uint32_t)(r[w] >> 32);
        }
    } else {
        lfsr_bits(t, reg, data, 8 * len, 0);
    }
    unsigned nbytes = nfcsim_bch_code_bytes(t);
    memset(code, 0xFF, nbytes);
    for (unsigned j = 0; j < deg; j++) {
        unsigned d = deg - 1 - j;
        unsigned bit = (reg[d / 32] >> (d % 32)) & 1;
        if (!bit)
            code[j / 8] &= (uint8_t)~(1u << (j % 8));
    }
}

/* Syndromes S_1..S_2t of the received word, straight from its bits: every
 * set bit at degree d adds alpha^(i d).  Kept as the plain form the fast one
 * is checked against. */
static void syndromes_of_word(unsigned t, const uint8_t *data, size_t len, const uint8_t *code, size_t n,
                              uint16_t *syn)
{
    for (size_t k = 0; k < n; k++) {
        if (!stream_bit(data, len, code, k))
            continue;
        unsigned d = (unsigned)(n - 1 - k);
        for (unsigned i = 1; i < 2 * t; i += 2)
            syn[i] ^= gpow(i * d % NFIELD);
    }
}

/* The same syndromes from the remainder r(x) = received mod g(x): g vanishes
 * at every alpha^i sought, so S_i = r(alpha^i), and r has only 14 t terms.
 * The remainder is the data's own code XOR the received code; its bytes go
 * through Horner's rule with a table per i of each byte's value. */
static uint16_t s_byte_val[NFCSIM_BCH_TMAX][256]; /* [i / 2]: bits b of v at alpha^(i (7 - b)) */
static int s_byte_val_ready;

static void byte_val_init(void)
{
    if (s_byte_val_ready)
        return;
    for (unsigned k = 0; k < NFCSIM_BCH_TMAX; k++) {
        unsigned i = 2 * k + 1;
        for (unsigned v = 0; v < 256; v++) {
            uint16_t x = 0;
            for (unsigned b = 0; b < 8; b++)
                if (v >> b & 1)
                    x ^= gpow(i * (7 - b));
            s_byte_val[k][v] = x;
        }
    }
    s_byte_val_ready = 1;
}

static void syndromes_of_remainder(unsigned t, const uint8_t *own, const uint8_t *code, uint16_t *syn)
{
    unsigned deg = s_gen_deg[t], nbytes = (deg + 7) / 8, pad = 8 * nbytes - deg;
    uint8_t rem[(M * NFCSIM_BCH_TMAX + 7) / 8];
    byte_val_init();
    for (unsigned q = 0; q < nbytes; q++)
        rem[q] = own[q] ^ code[q];
    if (pad && nbytes)
        rem[nbytes - 1] &= (uint8_t)((1u << (8 - pad)) - 1);
    /* Every i at once per byte: t independent chains instead of one long one. */
    uint16_t acc[NFCSIM_BCH_TMAX];
    unsigned step[NFCSIM_BCH_TMAX];
    for (unsigned k = 0; k < t; k++) {
        acc[k] = 0;
        step[k] = 8 * (2 * k + 1) % NFIELD;
    }
    for (unsigned q = 0; q < nbytes; q++) {
        unsigned v = rem[q];
        for (unsigned k = 0; k < t; k++) {
            uint16_t a = acc[k];
            /* s_exp covers two periods: no reduction of the sum */
            acc[k] = (uint16_t)((a ? s_exp[s_log[a] + step[k]] : 0) ^ s_byte_val[k][v]);
        }
    }
    for (unsigned k = 0; k < t; k++) {
        unsigned i = 2 * k + 1;
        /* P(x) = r(x) x^pad: take the padding back out */
        syn[i] = acc[k] ? s_exp[s_log[acc[k]] + NFIELD - i * pad % NFIELD] : 0;
    }
}

/* Even syndromes by squaring; 1 when all are zero. */
static int complete_syndromes(unsigned t, uint16_t *syn)
{
    int zero = 1;
    for (unsigned i = 1; i <= 2 * t; i++) {
        if (!(i & 1))
            syn[i] = gmul(syn[i / 2], syn[i / 2]);
        if (syn[i])
            zero = 0;
    }
    return zero;
}

/* Berlekamp-Massey: the error locator into lam; its degree, or -1 when it
 * cannot be one of at most t errors. */
static int locator(unsigned t, const uint16_t *syn, uint16_t *lam)
{
    uint16_t b[2 * NFCSIM_BCH_TMAX + 2], tmp[2 * NFCSIM_BCH_TMAX + 2];
    memset(lam, 0, (2 * NFCSIM_BCH_TMAX + 2) * sizeof(uint16_t));
    memset(b, 0, sizeof(b));
    lam[0] = b[0] = 1;
    /* degb: b's degree, lamdeg: lam's (at most), so the updates stay short */
    unsigned L = 0, mshift = 1, degb = 0, lamdeg = 0;
    uint16_t bd = 1;
    for (unsigned r = 0; r < 2 * t; r++) {
        uint16_t delta = syn[r + 1];
        for (unsigned i = 1; i <= L; i++)
            delta ^= gmul(lam[i], syn[r + 1 - i]);
        if (!delta) {
            mshift++;
            continue;
        }
        uint16_t coef = s_exp[(s_log[delta] + NFIELD - s_log[bd]) % NFIELD];
        memcpy(tmp, lam, sizeof(tmp));
        unsigned olddeg = lamdeg;
        for (unsigned i = 0; i <= degb && i + mshift <= 2 * t; i++)
            lam[i + mshift] ^= gmul(coef, b[i]);
        if (degb + mshift > lamdeg)
            lamdeg = degb + mshift > 2 * t ? 2 * t : degb + mshift;
        if (2 * L <= r) {
            L = r + 1 - L;
            memcpy(b, tmp, sizeof(b));
            degb = olddeg;
            bd = delta;
            mshift = 1;
        } else {
            mshift++;
        }
    }
    if (L > t)
        return -1;
    for (unsigned i = L + 1; i <= 2 * t; i++)
        if (lam[i])
            return -1;
    return (int)L;
}

/* Chien search over the codeword's degrees: root alpha^-d means degree d. */
static int roots_plain(const uint16_t *lam, unsigned L, size_t n, uint32_t *addr)
{
    unsigned found = 0;
    for (size_t d = 0; d < n; d++) {
        uint16_t v = lam[0];
        for (unsigned i = 1; i <= L; i++)
            if (lam[i])
                v ^= s_exp[(s_log[lam[i]] + (NFIELD - (unsigned)(d * i % NFIELD))) % NFIELD];
        if (!v) {
            if (found == L)
                return -1;
            addr[found++] = (uint32_t)(n - 1 - d);
        }
    }
    return found == L ? (int)L : -1;
}

/* ---- roots by trace splitting (Berlekamp's trace algorithm) ----
 * Polynomials over GF(2^14), coefficient k at index k. A locator of L
 * distinct roots in the field divides x^(2^14) - x; then for some basis
 * element b, gcd(f, Tr(b x)) splits f, Tr(y) = y + y^2 + ... + y^(2^13)
 * being 0 for half of the field. Cost about 14 L^2 products per level,
 * against n L for the search over every position (n near 9,000 bits): at
 * L = 60 still about half. */
#define PMAX (2 * NFCSIM_BCH_TMAX + 2)

/* a (degree da, may have leading zeros) mod f (degree df, monic); the
 * remainder stays in a; its degree (-1 for zero). */
static int pmod(uint16_t *a, int da, const uint16_t *f, int df)
{
    for (int i = da; i >= df; i--) {
        uint16_t c = a[i];
        if (!c)
            continue;
        unsigned lc = s_log[c];
        for (int j = 0; j < df; j++)
            if (f[j])
                a[i - df + j] ^= s_exp[lc + s_log[f[j]]];
        a[i] = 0;
    }
    int d = df - 1;
    while (d >= 0 && !a[d])
        d--;
    return d;
}

static void make_monic(uint16_t *a, int d)
{
    if (d < 0 || a[d] == 1)
        return;
    unsigned li = NFIELD - s_log[a[d]];
    for (int j = 0; j <= d; j++)
        if (a[j])
            a[j] = s_exp[s_log[a[j]] + li];
}

/* x^(2^k) mod f for k = 0 .. M (f monic, degree df >= 2) into X[k]. */
static void frobenius_powers(const uint16_t *f, int df, uint16_t X[M + 1][PMAX])
{
    memset(X, 0, (M + 1) * sizeof X[0]);
    X[0][1] = 1;
    for (int k = 1; k <= M; k++) {
        uint16_t sq[PMAX];
        memset(sq, 0, sizeof sq);
        for (int j = 0; j < df; j++)
            if (X[k - 1][j])
                sq[2 * j] = gmul(X[k - 1][j], X[k - 1][j]);
        pmod(sq, 2 * df - 2, f, df);
        memcpy(X[k], sq, (size_t)df * sizeof(uint16_t));
    }
}

/* gcd of f (degree df) and a (degree da < df), monic, into g; its degree. */
static int pgcd(const uint16_t *f, int df, const uint16_t *a, int da, uint16_t *g)
{
    uint16_t u[PMAX], v[PMAX];
    memcpy(u, f, (size_t)(df + 1) * sizeof(uint16_t));
    memcpy(v, a, (size_t)(da + 1) * sizeof(uint16_t));
    int du = df, dv = da;
    while (dv >= 0) {
        make_monic(v, dv);
        du = pmod(u, du, v, dv);
        uint16_t tmp[PMAX];
        memcpy(tmp, u, sizeof tmp);
        memcpy(u, v, sizeof u);
        memcpy(v, tmp, sizeof v);
        int td = du;
        du = dv;
        dv = td;
    }
    make_monic(u, du);
    memcpy(g, u, (size_t)(du + 1) * sizeof(uint16_t));
    return du;
}

/* f / h, both monic, h dividing f; the quotient into q. */
static void pdiv(const uint16_t *f, int df, const uint16_t *h, int dh, uint16_t *q)
{
    uint16_t r[PMAX];
    memcpy(r, f, (size_t)(df + 1) * sizeof(uint16_t));
    for (int i = df; i >= dh; i--) {
        uint16_t c = r[i];
        q[i - dh] = c;
        if (!c)
            continue;
        for (int j = 0; j <= dh; j++)
            if (h[j])
                r[i - dh + j] ^= gmul(c, h[j]);
    }
}

/* The L roots of lam as degrees d (root alpha^-d), or -1 when lam does not
 * split into L distinct factors in the field. */
static int roots_by_trace(const uint16_t *lam, unsigned L, uint32_t *deg_out)
{
    struct {
        uint16_t c[NFCSIM_BCH_TMAX + 1];
        int d;
    } stack[NFCSIM_BCH_TMAX];
    uint16_t X[M + 1][PMAX];
    int top = 0;
    unsigned found = 0;
    memset(stack[0].c, 0, sizeof stack[0].c);
    memcpy(stack[0].c, lam, (L + 1) * sizeof(uint16_t));
    stack[0].d = (int)L;
    make_monic(stack[0].c, (int)L);
    top = 1;
    int first = 1;
    while (top) {
        top--;
        uint16_t f[PMAX];
        int df = stack[top].d;
        memset(f, 0, sizeof f);
        memcpy(f, stack[top].c, (size_t)(df + 1) * sizeof(uint16_t));
        if (df == 1) {
            /* x + c: root c = alpha^-d */
            if (!f[0])
                return -1;
            deg_out[found++] = (NFIELD - s_log[f[0]]) % NFIELD;
            continue;
        }
        frobenius_powers(f, df, X);
        if (first) {
            /* x^(2^14) = x mod f, or some root lies outside the field (or repeats) */
            for (int j = 0; j < df; j++)
                if (X[M][j] != (j == 1))
                    return -1;
            first = 0;
        }
        int split = 0;
        for (unsigned b = 0; b < M && !split; b++) {
            uint16_t tr[PMAX], g[PMAX];
            memset(tr, 0, sizeof tr);
            for (unsigned k = 0; k < M; k++) {
                uint16_t beta = s_exp[(b << k) % NFIELD]; /* (alpha^b)^(2^k) */
                for (int j = 0; j < df; j++)
                    if (X[k][j])
                        tr[j] ^= gmul(beta, X[k][j]);
            }
            int dt = df - 1;
            while (dt >= 0 && !tr[dt])
                dt--;
            if (dt < 1)
                continue; /* a constant: every root has the same trace */
            int dg = pgcd(f, df, tr, dt, g);
            if (dg <= 0 || dg >= df)
                continue;
            uint16_t q[PMAX];
            memset(q, 0, sizeof q);
            pdiv(f, df, g, dg, q);
            if (top + 2 > NFCSIM_BCH_TMAX)
                return -1;
            memset(stack[top].c, 0, sizeof stack[top].c);
            memcpy(stack[top].c, g, (size_t)(dg + 1) * sizeof(uint16_t));
            stack[top++].d = dg;
            memset(stack[top].c, 0, sizeof stack[top].c);
            memcpy(stack[top].c, q, (size_t)(df - dg + 1) * sizeof(uint16_t));
            stack[top++].d = df - dg;
            split = 1;
        }
        if (!split)
            return -1;
    }
    return found == L ? (int)L : -1;
}

/* Roots by trace splitting turned into bit addresses, in the order of the
 * search over every position (highest address first). */
static int roots_split(const uint16_t *lam, unsigned L, size_t n, uint32_t *addr)
{
    uint32_t d[NFCSIM_BCH_TMAX];
    if (roots_by_trace(lam, L, d) != (int)L)
        return -1;
    for (unsigned i = 0; i < L; i++) {
        if (d[i] >= n)
            return -1; /* a position past the shortened codeword */
        /* insertion sort, smallest degree first */
        unsigned j = i;
        uint32_t v = d[i];
        for (; j > 0 && d[j - 1] > v; j--)
            d[j] = d[j - 1];
        d[j] = v;
    }
    for (unsigned i = 0; i < L; i++)
        addr[i] = (uint32_t)(n - 1 - d[i]);
    return (int)L;
}

static int decode(unsigned t, const uint8_t *data, size_t len, const uint8_t *code, uint32_t addr[NFCSIM_BCH_TMAX],
                  int fast)
{
    gen_init(t);
    unsigned deg = s_gen_deg[t];
    size_t n = 8 * len + deg;
    /* A clean codeword is the common case: its code is the data's own. */
    uint8_t own[(M * NFCSIM_BCH_TMAX + 7) / 8];
    nfcsim_bch_encode(t, data, len, own);
    if (!memcmp(own, code, deg / 8) &&
        (!(deg % 8) || !((own[deg / 8] ^ code[deg / 8]) & ((1u << (deg % 8)) - 1))))
        return 0;
    uint16_t syn[2 * NFCSIM_BCH_TMAX + 1];
    memset(syn, 0, sizeof(syn));
    if (fast)
        syndromes_of_remainder(t, own, code, syn);
    else
        syndromes_of_word(t, data, len, code, n, syn);
    if (complete_syndromes(t, syn))
        return 0;
    uint16_t lam[2 * NFCSIM_BCH_TMAX + 2];
    int L = locator(t, syn, lam);
    if (L < 0)
        return -1;
    return fast ? roots_split(lam, (unsigned)L, n, addr) : roots_plain(lam, (unsigned)L, n, addr);
}

int nfcsim_bch_decode(unsigned t, const uint8_t *data, size_t len, const uint8_t *code,
                      uint32_t addr[NFCSIM_BCH_TMAX])
{
    return decode(t, data, len, code, addr, 1);
}

int nfcsim_bch_decode_plain(unsigned t, const uint8_t *data, size_t len, const uint8_t *code,
                            uint32_t addr[NFCSIM_BCH_TMAX])
{
    return decode(t, data, len, code, addr, 0);
}
