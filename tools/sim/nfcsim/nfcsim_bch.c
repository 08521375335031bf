/* BCH codec: systematic LFSR encoder; syndromes from the remainder,
 * Berlekamp-Massey, Chien search with stepped logarithms. */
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

/* Byte-at-a-time form of the same register: the effect of 8 feedback bits
 * from a zero register, per value (linearity does the rest). */
static uint32_t *s_tab[NFCSIM_BCH_TMAX + 1];

static const uint32_t *table_of(unsigned t)
{
    if (s_tab[t])
        return s_tab[t];
    unsigned words = (s_gen_deg[t] + 31) / 32;
    uint32_t *tab = (uint32_t *)calloc(256u * words, sizeof(uint32_t));
    if (!tab)
        abort();
    for (unsigned v = 0; v < 256; v++) {
        uint32_t reg[GWORDS];
        uint8_t in = (uint8_t)v;
        memset(reg, 0, sizeof(reg));
        lfsr_bits(t, reg, &in, 8, 1);
        memcpy(tab + v * words, reg, words * sizeof(uint32_t));
    }
    s_tab[t] = tab;
    return tab;
}

static uint8_t bitrev8(uint8_t b)
{
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void nfcsim_bch_encode(unsigned t, const uint8_t *data, size_t len, uint8_t *code)
{
    gen_init(t);
    unsigned deg = s_gen_deg[t];
    unsigned words = (deg + 31) / 32;
    uint32_t reg[GWORDS];
    memset(reg, 0, sizeof(reg));
    if (deg >= 8) {
        const uint32_t *tab = table_of(t);
        unsigned pos = deg - 8, w0 = pos / 32, off = pos % 32;
        uint32_t mask = deg % 32 ? (1u << (deg % 32)) - 1 : 0xFFFFFFFFu;
        for (size_t k = 0; k < len; k++) {
            uint64_t v = reg[w0] | (w0 + 1 < words ? (uint64_t)reg[w0 + 1] << 32 : 0);
            unsigned idx = (unsigned)((v >> off) & 0xFF) ^ bitrev8(data[k]);
            for (unsigned w = words; w-- > 0;)
                reg[w] = (reg[w] << 8) | (w ? reg[w - 1] >> 24 : 0);
            reg[words - 1] &= mask;
            const uint32_t *e = tab + idx * words;
            for (unsigned w = 0; w < words; w++)
                reg[w] ^= e[w];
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
 * The remainder is the data's own code XOR the received code. */
static void syndromes_of_remainder(unsigned t, const uint8_t *own, const uint8_t *code, uint16_t *syn)
{
    unsigned deg = s_gen_deg[t];
    for (unsigned j = 0; j < deg; j++) {
        if (!(((own[j / 8] ^ code[j / 8]) >> (j % 8)) & 1))
            continue;
        unsigned d = deg - 1 - j, d2 = 2 * d % NFIELD;
        for (unsigned i = 1, e = d; i < 2 * t; i += 2) {
            syn[i] ^= s_exp[e];
            e += d2;
            if (e >= NFIELD)
                e -= NFIELD;
        }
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
    unsigned L = 0, mshift = 1;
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
        for (unsigned i = 0; i + mshift <= 2 * t; i++)
            lam[i + mshift] ^= gmul(coef, b[i]);
        if (2 * L <= r) {
            L = r + 1 - L;
            memcpy(b, tmp, sizeof(b));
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

/* The same search with each term's logarithm stepped by -i per degree (no
 * division in the loop), ending once all L roots are found. */
static int roots_fast(const uint16_t *lam, unsigned L, size_t n, uint32_t *addr)
{
    unsigned lg[NFCSIM_BCH_TMAX], step[NFCSIM_BCH_TMAX], terms = 0, found = 0;
    for (unsigned i = 1; i <= L; i++) {
        if (!lam[i])
            continue;
        lg[terms] = s_log[lam[i]];
        step[terms++] = NFIELD - i;
    }
    for (size_t d = 0; d < n && found < L; d++) {
        uint16_t v = lam[0];
        for (unsigned k = 0; k < terms; k++) {
            v ^= s_exp[lg[k]];
            lg[k] += step[k];
            if (lg[k] >= NFIELD)
                lg[k] -= NFIELD;
        }
        if (!v)
            addr[found++] = (uint32_t)(n - 1 - d);
    }
    return found == L ? (int)L : -1;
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
    return fast ? roots_fast(lam, (unsigned)L, n, addr) : roots_plain(lam, (unsigned)L, n, addr);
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
