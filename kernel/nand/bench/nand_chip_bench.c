/*
 * NAND core bench over the real chip layer on the register-level controller
 * simulator (32-bit; its own timing, no benchmark library), per transfer
 * mode and interrupt setting: register accesses and interrupts per page read
 * and program, CPU time per page (chip layer and simulator together: the
 * simulator's share is not taken apart here), and
 * the FTL's flash operations per host sector for sequential and random 4 KB
 * writes, the figures nand_bench gives for the page-level simulator; and
 * the controller simulator's ECC decode of an 8 KB page with t errors per
 * codeword, pages/s of the plain decoder and of the one the simulator uses.
 * Never pass/fail.
 *   nand_chip_bench [--quick]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bd_double.h"
#include "hukernel_test.h"
#include "nand_drv.h"
#include "nanddrive.h"
#include "nandsim.h"
#include "nfcsim.h"
#include "nfcsim_bch.h"

static const NAND_IO_FEATURE *row_of(const char *name)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++)
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++)
            if (!strcmp(NAND_SupportMakerInfo.DevInfo[m][r].DeviceName[0], name))
                return &NAND_SupportMakerInfo.DevInfo[m][r];
    return NULL;
}

static u32 rnd_state = 12345;
static u32 rnd(void)
{
    rnd_state ^= rnd_state << 13;
    rnd_state ^= rnd_state >> 17;
    rnd_state ^= rnd_state << 5;
    return rnd_state;
}

struct tally {
    u64 regs, irqs;
    nandsim_counters c0;
    unsigned irq0;
    clock_t t0;
};

static void begin(struct tally *t)
{
    memset(t, 0, sizeof(*t));
    nandsim_get_counters(&t->c0);
    t->irq0 = nand_bd_double_state()->delivered;
    nfcsim_log_clear();
    t->t0 = clock();
}

/* The register log holds 65,536 accesses: taken and cleared per request. */
static void step(struct tally *t)
{
    t->regs += nfcsim_log_count();
    nfcsim_log_clear();
}

static void end(struct tally *t, const char *what, u64 sectors)
{
    step(t);
    double cpu = (double)(clock() - t->t0) / CLOCKS_PER_SEC;
    nandsim_counters c;
    nandsim_get_counters(&c);
    u64 prog = c.programs - t->c0.programs, er = c.erases - t->c0.erases;
    u64 rd = c.raw_reads - t->c0.raw_reads; /* page loads: data, spare and raw reads */
    u64 pages = prog + rd;
    unsigned irqs = nand_bd_double_state()->delivered - t->irq0;
    printf("  %-22s %7.3f programs/sector %7.4f erases/sector %7.3f page loads/sector | %7.1f registers/page "
           "%5.2f interrupts/page %7.1f us CPU/page\n",
           what, (double)prog / sectors, (double)er / sectors, (double)rd / sectors,
           pages ? (double)t->regs / pages : 0.0, pages ? (double)irqs / pages : 0.0,
           pages ? cpu * 1e6 / pages : 0.0);
}

static int run(const char *chip, u32 blocks, int rev, int irq, int quick)
{
    const NAND_IO_FEATURE *row = row_of(chip);
    if (!row)
        return 1;
    hu_kernel_reset();
    nfcsim_attach(2024);
    nfcsim_chip *c = nfcsim_chip_at(0);
    c->present = 1;
    c->busy_polls = 1;
    for (int i = 0; i < 6; i++)
        c->id[i] = row->DeviceID.Code[i] == 0xFFFE ? 0x5A : (u8)row->DeviceID.Code[i];
    if (nfcsim_flash_setup(row, blocks))
        return 1;
    guiNAND_IO_BlocksPerDieMax = blocks;
    qvr_chip_rev = rev;
    if (nand_bd_double_attach(32768, irq))
        return 1;
    const u32 rw[6] = {0, 0, 0, 0, 0, 0};
    QNFTL_AREA_INFO_T info = nanddrive_area_info(0, NULL, rw);
    if (nanddrive_provision(&info, 0))
        return 1;
    QNFTL_OBJECT_T *o = NAND_GetObject(0);
    u32 total = QNFTL_Area_GetTotalSectorCount(o, 9);
    u32 span = quick ? total / 4 : total;
    u8 *buf = malloc(8 * 512);
    if (!buf)
        return 1;
    memset(buf, 0x5A, 8 * 512);
    printf("%s, %s%s, %u sectors:\n", chip, rev == 10 ? "GDMA" : rev == 11 ? "page DMA" : "CPU",
           rev == 10 || rev == 11 ? (irq ? " with interrupts" : " polled") : "", span);
    struct tally t;
    begin(&t);
    for (u32 s = 0; s + 8 <= span; s += 8) {
        if (QNFTL_WriteSector(o, 5, s, buf, 8))
            return 1;
        step(&t);
    }
    end(&t, "sequential write", span);
    begin(&t);
    for (u32 s = 0; s + 8 <= span; s += 8) {
        if (QNFTL_ReadSector(o, 5, s, buf, 8))
            return 1;
        step(&t);
    }
    end(&t, "sequential read", span);
    u32 n = span / 8;
    begin(&t);
    for (u32 i = 0; i < n; i++) {
        u32 s = (rnd() % (span / 8)) * 8;
        if (QNFTL_WriteSector(o, 5, s, buf, 8))
            return 1;
        step(&t);
    }
    end(&t, "random 4 KB write", (u64)n * 8);
    free(buf);
    unsigned proto = nfcsim_protocol_errors();
    nand_bd_double_detach();
    nfcsim_detach();
    guiNAND_IO_BlocksPerDieMax = 0;
    sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;
    return proto ? 1 : 0;
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

typedef int (*bch_decoder)(unsigned, const uint8_t *, size_t, const uint8_t *, uint32_t *);

/* Pages/s of one decoder over an 8 KB page of cw-byte codewords holding
 * `errors` wrong bits in all, spread over the codewords (at most t in each);
 * at least two pages and about `seconds` of decoding. */
static double decode_rate(bch_decoder dec, unsigned t, unsigned cw, unsigned errors, double seconds, int *ok)
{
    enum { PAGE = 8192 };
    static u8 page[PAGE], code[PAGE / 512][105];
    static int want[PAGE / 512];
    uint32_t addr[NFCSIM_BCH_TMAX];
    unsigned n = PAGE / cw, bits = 8 * cw;
    for (u32 i = 0; i < PAGE; i++)
        page[i] = (u8)rnd();
    for (unsigned c = 0; c < n; c++) {
        nfcsim_bch_encode(t, page + c * cw, cw, code[c]);
        /* codeword c gets its share of the errors, in distinct bits */
        unsigned e = errors / n + (c < errors % n);
        want[c] = (int)e;
        for (unsigned k = 0; k < e; k++) {
            unsigned a = k * (bits / e) + rnd() % (bits / e);
            page[c * cw + a / 8] ^= (u8)(1u << (a % 8));
        }
    }
    unsigned pages = 0;
    double t0 = now_s(), el;
    do {
        for (unsigned c = 0; c < n; c++)
            if (dec(t, page + c * cw, cw, code[c], addr) != want[c])
                *ok = 0;
        pages++;
        el = now_s() - t0;
    } while (pages < 2 || el < seconds);
    return pages / el;
}

static void ecc_decode_rates(int quick)
{
    static const struct {
        unsigned t, cw;
    } types[] = {{4, 512}, {6, 512}, {8, 512}, {12, 512}, {16, 1024}, {24, 1024}, {40, 1024}, {60, 1024}};
    double s = quick ? 0.05 : 0.3;
    printf("simulator ECC decode of an 8 KB page (t-bit type; t wrong bits in the page, and t in every "
           "codeword), pages/s:\n");
    for (unsigned k = 0; k < sizeof types / sizeof types[0]; k++) {
        unsigned t = types[k].t, cw = types[k].cw, every = t * (8192 / cw);
        int ok = 1;
        double p1 = decode_rate(nfcsim_bch_decode_plain, t, cw, t, s, &ok);
        double f1 = decode_rate(nfcsim_bch_decode, t, cw, t, s, &ok);
        double p2 = decode_rate(nfcsim_bch_decode_plain, t, cw, every, s, &ok);
        double f2 = decode_rate(nfcsim_bch_decode, t, cw, every, s, &ok);
        printf("  t=%2u (%4u-byte codewords): %2u in the page: before %8.1f, now %9.1f (%5.1fx) | %3u in the page: "
               "before %7.1f, now %8.1f (%4.1fx)%s\n",
               t, cw, t, p1, f1, f1 / p1, every, p2, f2, f2 / p2, ok ? "" : " (a decode failed)");
    }
}

int main(int argc, char **argv)
{
    int quick = argc > 1 && !strcmp(argv[1], "--quick");
    static const struct {
        int rev, irq;
    } modes[] = {{0, 0}, {10, 0}, {10, 1}, {11, 0}, {11, 1}};
    int bad = 0;
    ecc_decode_rates(quick);
    for (unsigned m = 0; m < sizeof modes / sizeof modes[0]; m++)
        bad |= run("K9F1G08U0D", quick ? 32 : 64, modes[m].rev, modes[m].irq, quick);
    if (!quick)
        for (unsigned m = 0; m < sizeof modes / sizeof modes[0]; m++)
            bad |= run("K9GBG08U0A", 32, modes[m].rev, modes[m].irq, quick);
    return bad;
}
