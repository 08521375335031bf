/*
 * NAND core bench (32-bit; its own timing, no benchmark library): on a filled
 * device, flash operations per host sector for random 4 KB and sequential
 * writes, reads, the time to mount a full device, and the FTL's CPU time per
 * page with the simulator's share taken out, and the register-level
 * simulator's ECC cost per page (encode, decode with t/2 errors) for the
 * 24- and 60-bit types.  Never pass/fail.
 *   nand_bench [--quick]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hukernel_test.h"
#include "nand_drv.h"
#include "nanddrive.h"
#include "nandsim.h"
#include "nfcsim_bch.h"

/* Seconds on the monotonic clock, which setting the system time does not move. Its zero point is
   arbitrary, so a single value means nothing; callers subtract two of them. */
static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Xorshift state, shared by the access patterns and the ECC page fill. It must never be zero,
   because the shifts and XORs would then return zero forever. The fixed seed repeats the same
   sequence in each process, but an extra draw anywhere shifts the numbers all later steps get. */
static u32 rnd_state = 12345;
static u32 rnd(void)
{
    rnd_state ^= rnd_state << 13;
    rnd_state ^= rnd_state >> 17;
    rnd_state ^= rnd_state << 5;
    return rnd_state;
}

/* One measured phase. The flash counts are differences between start() and stop(), not totals;
   pages is sectors divided by the device's page size, rounded down, so it is 0 for less than a
   page. */
struct sample {
    double seconds, sim_seconds;
    u64 programs, erases, reads, spare_reads, sectors, pages;
};

/* Baseline of the phase being measured. There is one slot, so start()/stop() pairs cannot nest. */
static nandsim_counters s_before;
static double s_t0;

/* The clock is read last, so taking the counters and switching the simulator's timing on stay
   outside the phase. */
static void start(void)
{
    nandsim_get_counters(&s_before);
    nandsim_set_timing(1);
    s_t0 = now_s();
}

/* Ends the phase begun by the latest start(). The clock is read first to keep this bookkeeping out
   of the result, and the simulator's time is fetched before its timing is switched off. Device 0
   must still exist, as its page size converts sectors to pages. */
static struct sample stop(u64 sectors)
{
    struct sample s;
    nandsim_counters c;
    s.seconds = now_s() - s_t0;
    s.sim_seconds = nandsim_time_ns() / 1e9;
    nandsim_set_timing(0);
    nandsim_get_counters(&c);
    s.programs = c.programs - s_before.programs;
    s.erases = c.erases - s_before.erases;
    s.reads = c.reads - s_before.reads;
    s.spare_reads = c.spare_reads - s_before.spare_reads;
    s.sectors = sectors;
    s.pages = sectors / NAND_GetObject(0)->uiSectorsPerPage;
    return s;
}

static void report(const char *what, struct sample s)
{
    /* What is left once the simulator's share is removed. With 0.5 s in total, 0.2 s of it
       simulator, over 1000 pages, the line shows 300 us/page for the FTL and 40%. */
    double ftl = s.seconds - s.sim_seconds;
    printf("%-26s %8.3f programs/sector %7.4f erases/sector %7.3f reads/sector | %8.1f us/op-page total, "
           "FTL %6.1f us/page (simulator %4.1f%%)\n",
           what, (double)s.programs / s.sectors, (double)s.erases / s.sectors,
           (double)(s.reads + s.spare_reads) / s.sectors, s.seconds * 1e6 / (s.pages ? s.pages : 1),
           ftl * 1e6 / (s.pages ? s.pages : 1), s.seconds > 0 ? 100.0 * s.sim_seconds / s.seconds : 0.0);
}

static int run(const char *chip, u32 blocks, int quick)
{
    nandsim_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.chip = chip;
    cfg.blocks = blocks;
    cfg.seed = 42;
    hu_kernel_reset();
    if (nandsim_create(&cfg))
        return 1;
    QNFTL_AREA_INFO_T info = nanddrive_area_info(0, NULL, NULL);
    if (nanddrive_provision(&info, 0))
        return 1;
    QNFTL_OBJECT_T *o = NAND_GetObject(0);
    u32 total = QNFTL_Area_GetTotalSectorCount(o, 9);
    u8 *buf = malloc(256 * 512);
    if (!buf)
        return 1;
    memset(buf, 0x5A, 256 * 512);
    printf("\n%s, %u blocks, %u data sectors (%u KB)\n", chip, blocks, total, total / 2);

    start();
    /* Only whole 256-sector requests are made, so a tail shorter than that stays unwritten and
       stop() gets the rounded count: for 1000 sectors, starts 0, 256 and 512, 768 sectors counted. */
    for (u32 s = 0; s + 256 <= total; s += 256)
        QNFTL_WriteSector(o, 5, s, buf, 256);
    report("fill, 128 KB sequential", stop(total - total % 256));

    u32 n = quick ? 500 : 5000;
    start();
    /* Picks an aligned 8-sector slot, so a request cannot run past the end: 1000 sectors give 125
       slots, the last covering 992 to 999. The area needs at least 8 sectors, or the modulo
       divides by zero. */
    for (u32 i = 0; i < n; i++)
        QNFTL_WriteSector(o, 5, (rnd() % (total / 8)) * 8, buf, 8);
    report("random 4 KB writes", stop((u64)n * 8));

    start();
    u32 seq = quick ? total / 2 : total * 2, done = 0;
    /* Goes back to sector 0 when another whole request would not fit: with 1000 sectors the starts
       run 0, 256, 512, 0. The loop may overshoot seq by part of a request, so done, not seq, goes
       to stop(). */
    for (u32 s = 0; done < seq; s = (s + 256 + 256 <= total) ? s + 256 : 0, done += 256)
        QNFTL_WriteSector(o, 5, s, buf, 256);
    report("sequential 128 KB writes", stop(done));

    start();
    for (u32 i = 0; i < n; i++)
        QNFTL_ReadSector(o, 5, (rnd() % (total / 8)) * 8, buf, 8);
    report("random 4 KB reads", stop((u64)n * 8));

    start();
    for (u32 s = 0; s + 256 <= total; s += 256)
        QNFTL_ReadSector(o, 5, s, buf, 256);
    report("sequential 128 KB reads", stop(total - total % 256));

    hu_klog_clear();
    nandsim_counters c0, c1;
    nandsim_get_counters(&c0);
    nandsim_set_timing(1);
    /* The clock starts before the power cycle, so both it and NAND_Init are in the figure. The
       result is printed, not checked. */
    double t0 = now_s();
    nandsim_power_cycle();
    int r = NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL);
    double t = now_s() - t0;
    double sim = nandsim_time_ns() / 1e9;
    nandsim_set_timing(0);
    nandsim_get_counters(&c1);
    printf("%-26s %8.2f ms (FTL %.2f ms), %llu page reads, %llu spare reads, result %d\n", "NAND_Init, full device",
           t * 1e3, (t - sim) * 1e3, (unsigned long long)(c1.reads - c0.reads),
           (unsigned long long)(c1.spare_reads - c0.spare_reads), r);
    free(buf);
    nandsim_destroy();
    return 0;
}

/* Through the driver interface on a provisioned device: NAND_Init of a full
 * device, reads, and flash pages per sector through the read-only write cache. */
static int run_driver(const char *chip, u32 blocks, int quick)
{
    nandsim_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.chip = chip;
    cfg.blocks = blocks;
    cfg.seed = 43;
    hu_kernel_reset();
    if (nandsim_create(&cfg))
        return 1;
    const u32 ro[4] = {2048, 0, 0, 0};
    QNFTL_AREA_INFO_T info = nanddrive_area_info(0, ro, NULL);
    if (nanddrive_provision(&info, 0))
        return 1;
    u32 total = NAND_Area_GetTotalSectorCount(0, 9);
    u8 *buf = malloc(256 * 512);
    if (!buf)
        return 1;
    memset(buf, 0xA5, 256 * 512);
    printf("\n%s, %u blocks, driver interface: %u data sectors, %u read-only sectors\n", chip, blocks, total,
           NAND_Area_GetTotalSectorCount(0, 0));
    /* Not timed; it only fills the device for the mount below. */
    for (u32 s = 0; s + 256 <= total; s += 256)
        NAND_WriteSector(0, s, 256, buf);

    nandsim_counters c0, c1;
    /* Unlike in run(), the power cycle comes before the counters and clock are read, so this
       figure covers NAND_Init alone. */
    nandsim_power_cycle();
    hu_klog_clear();
    nandsim_get_counters(&c0);
    nandsim_set_timing(1);
    double t0 = now_s();
    int r = NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL);
    double t = now_s() - t0, sim = nandsim_time_ns() / 1e9;
    nandsim_set_timing(0);
    nandsim_get_counters(&c1);
    printf("%-26s %8.2f ms (core %.2f ms), %llu page reads, %llu spare reads, result 0x%X\n",
           "NAND_Init, full device", t * 1e3, (t - sim) * 1e3, (unsigned long long)(c1.reads - c0.reads),
           (unsigned long long)(c1.spare_reads - c0.spare_reads), (unsigned)r);

    start();
    for (u32 s = 0; s + 256 <= total; s += 256)
        NAND_ReadSector(0, s, 256, buf);
    report("NAND_ReadSector 128 KB", stop(total - total % 256));
    u32 n = quick ? 500 : 5000;
    start();
    for (u32 i = 0; i < n; i++)
        NAND_ReadSector(0, (rnd() % (total / 8)) * 8, 8, buf);
    report("NAND_ReadSector 4 KB random", stop((u64)n * 8));

    /* Read-only area: whole sector runs, then odd-sized pieces that the cache
     * gathers into pages. */
    u32 ro_total = NAND_Area_GetTotalSectorCount(0, 0);
    static const u32 pieces[] = {1, 3, 5, 8, 13};
    for (u32 k = 0; k < sizeof pieces / sizeof pieces[0]; k++) {
        u32 piece = pieces[k], done = 0;
        start();
        for (u32 s = 0; s + piece <= ro_total; s += piece, done += piece)
            NAND_Area_WriteSector(0, 0, s, piece, buf);
        /* Flushed inside the measured phase, so pages still held in the cache count towards this
           piece size and not the next. At 4 sectors a page, perfect gathering would show 0.250. */
        NAND_RO_Area_Flush_WriteCache(0);
        struct sample smp = stop(done);
        printf("read-only area, %2u-sector writes: %6.3f flash pages per sector (%llu pages for %u sectors)\n", piece,
               (double)smp.programs / done, (unsigned long long)smp.programs, done);
    }
    free(buf);
    nandsim_destroy();
    return 0;
}

/* ECC engine cost of the controller simulator for one 8 KB page (1 KB codewords). */
static void ecc_cost(unsigned t, int quick)
{
    enum { CW = 1024, PAGE = 8192 };
    static u8 page[PAGE];
    u8 code[PAGE / CW][105];
    uint32_t addr[NFCSIM_BCH_TMAX];
    int reps = quick ? 2 : 20;
    for (u32 i = 0; i < PAGE; i++)
        page[i] = (u8)rnd();
    double t0 = now_s();
    for (int r = 0; r < reps; r++)
        for (int c = 0; c < PAGE / CW; c++)
            nfcsim_bch_encode(t, page + c * CW, CW, code[c]);
    double enc = (now_s() - t0) / reps;
    /* Flips exactly t/2 different bits per codeword, after encoding so that the check bytes belong
       to the undamaged data. As 37 and 1024 share no factor, no byte is hit twice, which could
       undo a flip: for t = 60 the last error, e = 29, lands in byte 1073 % 1024 = 49, bit 5. */
    for (int c = 0; c < PAGE / CW; c++)
        for (unsigned e = 0; e < t / 2; e++)
            page[c * CW + (e * 37) % CW] ^= (u8)(1u << (e & 7));
    t0 = now_s();
    int found = 0;
    for (int r = 0; r < reps; r++)
        for (int c = 0; c < PAGE / CW; c++)
            found += nfcsim_bch_decode(t, page + c * CW, CW, code[c], addr);
    double dec = (now_s() - t0) / reps;
    printf("simulator ECC %2u-bit        encode %8.1f us/page, decode (%u errors/codeword) %8.1f us/page%s\n", t,
           enc * 1e6, t / 2, dec * 1e6, found > 0 ? "" : " (decode failed)");
}

int main(int argc, char **argv)
{
    /* Recognised only as the first argument. */
    int quick = argc > 1 && !strcmp(argv[1], "--quick");
    printf("NAND core bench (%u-bit)%s\n", (unsigned)(sizeof(void *) * 8), quick ? ", quick" : "");
    if (run("K9F1G08U0D", quick ? 128 : 512, quick))
        return 1;
    if (run("K9F4G08U0D", quick ? 128 : 512, quick))
        return 1;
    if (run("K9GAG08U0E", quick ? 48 : 128, quick))
        return 1;
    if (run_driver("K9F1G08U0D", quick ? 128 : 512, quick))
        return 1;
    ecc_cost(24, quick);
    ecc_cost(60, quick);
    return 0;
}
