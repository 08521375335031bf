/* Page-level NAND simulator (see nandsim.h). */
#include "nandsim.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "hukernel_test.h"

/* ---- supported-chip rows used by the simulator ---- */
static u8 s_TableA[64], s_TableB[128], s_TableC[128], s_TableD[128];

static void build_tables(void)
{
    s_TableA[0] = 0;
    for (int i = 1; i < 64; i++)
        s_TableA[i] = (u8)(2 * i - 1);
    for (int i = 0; i < 4; i++)
        s_TableB[i] = (u8)i;
    for (int k = 1, i = 4; k <= 62; k++) {
        s_TableB[i++] = (u8)(4 * k + 2);
        s_TableB[i++] = (u8)(4 * k + 3);
    }
    s_TableC[0] = 0;
    for (int i = 1; i < 128; i++)
        s_TableC[i] = (u8)(2 * i - 1);
    for (int i = 0; i < 6; i++)
        s_TableD[i] = (u8)i;
    for (int k = 2, i = 6; k <= 62; k++) {
        s_TableD[i++] = (u8)(4 * k);
        s_TableD[i++] = (u8)(4 * k + 1);
    }
}

#define ROW(n1, n2, m, b2, b3, b4, b5, b6, bpd, ddp, bb, ppb, ps, ss, col, row, t1, t2, t3, t4, t5, t6, t7, media,   \
            func, tab)                                                                                               \
    {{n1, n2, ""}, {{m, b2, b3, b4, b5, b6}}, bpd, ddp, bb, ppb, ps, ss, col, row, t1, t2, t3, t4, t5, t6, t7, media, \
     func, tab}
#define ANY 0xFFFE

static NAND_IO_FEATURE s_Rows[] = {
    ROW("K9F1G08U0D", "", 0xEC, 0xF1, 0x00, 0x95, 0x40, ANY, 1024, 0, 20, 64, 2048, 64, 2, 2, 30, 15, 10, 30, 20, 15,
        10, 0x100, 0x0, NULL),
    ROW("K9F4G08U0D", "", 0xEC, 0xDC, 0x10, 0x95, 0x54, ANY, 4096, 0, 80, 64, 2048, 64, 2, 3, 25, 12, 10, 25, 20, 12,
        10, 0x100, 0x1, NULL),
    ROW("TC58NVG0S3HTAI0", "", 0x98, 0xF1, 0x80, 0x15, 0x72, 0x16, 1024, 0, 20, 64, 2048, 128, 2, 2, 25, 12, 10, 25,
        20, 12, 10, 0x200, 0x6, NULL),
    ROW("K9GAG08U0E", "", 0xEC, 0xD5, 0x84, 0x72, 0x50, 0x42, 2076, 0, 58, 128, 8192, 436, 2, 3, 30, 15, 10, 30, 25,
        15, 10, 0x1500, 0xE, s_TableA),
    ROW("K9GBG08U0A", "", 0xEC, 0xD7, 0x94, 0x7A, 0x54, 0x43, 4152, 0, 116, 128, 8192, 640, 2, 3, 25, 12, 10, 25, 20,
        12, 10, 0x9500, 0xF, s_TableA),
    ROW("K9LCG08U0A", "", 0xEC, 0xDE, 0xD5, 0x7A, 0x58, 0x43, 4152, 20, 116, 128, 8192, 640, 2, 3, 25, 12, 10, 25, 20,
        12, 10, 0x9500, 0x10F, s_TableA),
    ROW("MT29F16G08CBACA", "", 0x2C, 0x48, 0x04, 0x4A, 0xA5, 0x00, 2048, 0, 50, 256, 4096, 224, 2, 3, 25, 12, 10, 25,
        20, 12, 10, 0x1001500, 0xF, s_TableB),
    ROW("H27UBG8T2D", "", 0xAD, 0xD7, 0x14, 0x9E, 0x34, 0x4A, 2112, 0, 114, 256, 8192, 832, 2, 3, 16, 8, 6, 16, 16, 8,
        6, 0x109600, 0x7, s_TableC),
    ROW("MT29F32G08CBADA", "", 0x2C, 0x44, 0x44, 0x4B, 0xA9, 0x00, 2128, 0, 74, 256, 8192, 744, 2, 3, 25, 12, 10, 25,
        20, 12, 10, 0x11600, 0xF, s_TableD),
};

/* ---- device state ---- */
static u64 s_trace_from;
#define SPARE_TAG_OFFSET 16
#define MAX_INJECT 64

struct block {
    u8 *mem;   /* pages x (page + spare), allocated on first program */
    u8 *state; /* per page */
    u8 *flips; /* corrected bits reported per page */
    int last_programmed;
    u32 erase_count;
};

struct inject {
    enum nandsim_fail kind;
    u32 die, addr, times;
};

static struct sim {
    int live;
    NAND_IO_DEVINFO dev;
    u8 uid[256];
    u32 boot_status;
    u64 resets, power_ups, power_downs;
    u32 dies, blocks, ppb, page, spare, pagefull, safe;
    const u8 *lower;
    u8 *is_lower;   /* per page in block */
    u8 *paired;     /* upper page -> its lower page */
    struct block *blk; /* dies x blocks */
    u64 seed, rng;
    int paired_damage;
    u32 reclaim_bits;
    nandsim_counters c;
    struct inject inj[MAX_INJECT];
    u32 ninj;
    u64 ops, cut_at;
    int dead;
    NAND_IO_ERROR_T last_error;
    u32 last_flips;
    int skip_random, suppress;
    /* pending first half of a two-plane program */
    int pending;
    u32 pend_die, pend_page;
    u8 *pend_buf;
    /* GPIO window */
    u32 gpio[64];
    u32 release_after, delays;
    u64 last_of_type[256];
} S;

static u64 rnd(void)
{
    S.rng ^= S.rng << 13;
    S.rng ^= S.rng >> 7;
    S.rng ^= S.rng << 17;
    return S.rng;
}

static struct block *B(u32 die, u32 block) { return &S.blk[die * S.blocks + block]; }

static u8 *page_mem(u32 die, u32 page)
{
    struct block *b = B(die, page / S.ppb);
    if (!b->mem) {
        b->mem = malloc((size_t)S.ppb * S.pagefull);
        if (!b->mem)
            abort();
        memset(b->mem, 0xFF, (size_t)S.ppb * S.pagefull);
    }
    return b->mem + (size_t)(page % S.ppb) * S.pagefull;
}

/* ---- GPIO window: A22 power input, B8 write-protect output ---- */
#define GPADAT (NAND_GPIO_PORT_A * NAND_GPIO_BANK_SIZE + NAND_GPIO_DAT)
#define GPBDAT (NAND_GPIO_PORT_B * NAND_GPIO_BANK_SIZE + NAND_GPIO_DAT)

static u32 gpio_read(void *ctx, u32 off)
{
    (void)ctx;
    return off / 4 < 64 ? S.gpio[off / 4] : 0;
}

static void gpio_write(void *ctx, u32 off, u32 v)
{
    (void)ctx;
    if (off / 4 >= 64)
        return;
    if (off == GPADAT) /* the power input is not driven by software */
        v = (v & ~(1u << 22)) | (S.gpio[GPADAT / 4] & (1u << 22));
    S.gpio[off / 4] = v;
}

static void delay_hook(void *ctx, unsigned long us)
{
    (void)ctx;
    (void)us;
    if (S.release_after && ++S.delays >= S.release_after) {
        S.gpio[GPADAT / 4] |= 1u << 22;
        S.release_after = 0;
    }
}

void nandsim_set_power_input(int high, u32 release_after)
{
    if (high)
        S.gpio[GPADAT / 4] |= 1u << 22;
    else
        S.gpio[GPADAT / 4] &= ~(1u << 22);
    S.release_after = release_after;
    S.delays = 0;
}

static int wp_released(void) { return (S.gpio[GPBDAT / 4] >> 8) & 1; }

/* ---- set-up ---- */
int nandsim_create(const nandsim_config *cfg)
{
    nandsim_destroy();
    build_tables();
    const NAND_IO_FEATURE *row = NULL;
    for (size_t i = 0; i < sizeof s_Rows / sizeof s_Rows[0]; i++)
        if (!strcmp(s_Rows[i].DeviceName[0], cfg->chip))
            row = &s_Rows[i];
    if (!row)
        return -1;
    memset(&S, 0, sizeof S);
    S.dev.Feature = *row;
    S.dev.ChipNo = 255;
    u32 cs = cfg->chip_selects ? cfg->chip_selects : 1;
    if (cs > 2)
        return -1;
    S.dies = cs * (row->ucDDPBit ? 2 : 1);
    S.blocks = cfg->blocks ? cfg->blocks : row->BpD;
    S.ppb = row->PpB;
    S.page = row->PageSize;
    S.spare = row->SpareSize;
    S.pagefull = S.page + S.spare;
    S.lower = row->pucLSBPageTable;
    S.safe = S.lower ? S.ppb / 2 : S.ppb;
    S.paired_damage = cfg->paired_damage;
    S.reclaim_bits = cfg->reclaim_bits ? cfg->reclaim_bits : 12;
    S.seed = cfg->seed ? cfg->seed : ((u64)time(NULL) * 2654435761u) ^ (u64)clock();
    if (!S.seed)
        S.seed = 1;
    S.rng = S.seed;
    fprintf(stderr, "nandsim: %s, %u die(s) x %u blocks, seed %llu\n", row->DeviceName[0], S.dies, S.blocks,
            (unsigned long long)S.seed);
    S.blk = calloc((size_t)S.dies * S.blocks, sizeof *S.blk);
    S.is_lower = calloc(S.ppb, 1);
    S.paired = calloc(S.ppb, 1);
    S.pend_buf = malloc(S.pagefull);
    if (!S.blk || !S.is_lower || !S.paired || !S.pend_buf)
        abort();
    for (u32 i = 0; i < (size_t)S.dies * S.blocks; i++) {
        S.blk[i].state = calloc(S.ppb, 1);
        S.blk[i].flips = calloc(S.ppb, 1);
        S.blk[i].last_programmed = -1;
        if (!S.blk[i].state || !S.blk[i].flips)
            abort();
    }
    if (S.lower) {
        /* The i-th upper page (in page order) pairs with the i-th lower page. */
        for (u32 i = 0; i < S.safe; i++)
            S.is_lower[S.lower[i]] = 1;
        for (u32 p = 0, u = 0; p < S.ppb; p++)
            if (!S.is_lower[p])
                S.paired[p] = S.lower[u++];
    }
    for (u32 d = 0; d < S.dies; d++)
        for (u32 i = 0; i < cfg->factory_bad; i++)
            nandsim_set_factory_bad(d, 1 + (u32)(rnd() % (S.blocks - 1)));
    S.gpio[GPADAT / 4] = 1u << 22;
    hu_io_register(hu_io_base(HU_IO_GPIO), 4 * NAND_GPIO_BANK_SIZE, gpio_read, gpio_write, NULL);
    hu_kernel_set_delay_hook(delay_hook, NULL);
    const char *tr = getenv("NANDSIM_TRACE");
    s_trace_from = tr ? strtoull(tr, NULL, 0) : 0;
    S.live = 1;
    return 0;
}

void nandsim_destroy(void)
{
    if (!S.live)
        return;
    for (u32 i = 0; i < (size_t)S.dies * S.blocks; i++) {
        free(S.blk[i].mem);
        free(S.blk[i].state);
        free(S.blk[i].flips);
    }
    free(S.blk);
    free(S.is_lower);
    free(S.paired);
    free(S.pend_buf);
    hu_io_unregister(hu_io_base(HU_IO_GPIO));
    hu_kernel_set_delay_hook(NULL, NULL);
    memset(&S, 0, sizeof S);
}

u64 nandsim_seed(void) { return S.seed; }
u32 nandsim_dies(void) { return S.dies; }
u32 nandsim_blocks(void) { return S.blocks; }
u32 nandsim_pages_per_block(void) { return S.ppb; }
u32 nandsim_page_size(void) { return S.page; }
int nandsim_is_lower_page(u32 p) { return S.lower ? S.is_lower[p % S.ppb] : 1; }

void nandsim_set_factory_bad(u32 die, u32 block)
{
    if (die >= S.dies || block >= S.blocks)
        return;
    u8 *m = page_mem(die, block * S.ppb);
    m[S.page] = 0;
    B(die, block)->state[0] = NANDSIM_UNREADABLE;
}

void nandsim_set_bitflips(u32 die, u32 page, u32 bits)
{
    if (die < S.dies && page < S.blocks * S.ppb)
        B(die, page / S.ppb)->flips[page % S.ppb] = (u8)(bits > 255 ? 255 : bits);
}

void nandsim_inject(enum nandsim_fail kind, u32 die, u32 addr, u32 times)
{
    if (S.ninj < MAX_INJECT)
        S.inj[S.ninj++] = (struct inject){kind, die, addr, times};
}

void nandsim_clear_injections(void) { S.ninj = 0; }

static int injected(enum nandsim_fail kind, u32 die, u32 addr)
{
    for (u32 i = 0; i < S.ninj; i++) {
        struct inject *j = &S.inj[i];
        if (j->kind != kind || j->die != die || j->addr != addr || j->times == 0)
            continue;
        if (j->times != NANDSIM_LASTING)
            j->times--;
        return 1;
    }
    return 0;
}

void nandsim_cut_after(u64 n) { S.cut_at = n ? S.ops + n : 0; }
int nandsim_powered(void) { return !S.dead; }
u64 nandsim_ops(void) { return S.ops; }
u64 nandsim_last_program_of_type(u8 type) { return S.last_of_type[type]; }

void nandsim_power_cycle(void)
{
    S.dead = 0;
    S.cut_at = 0;
    S.pending = 0;
    S.skip_random = 0;
    S.last_error = NAND_IO_SUCCESS;
}

void nandsim_get_counters(nandsim_counters *out) { *out = S.c; }
u64 nandsim_protocol_errors(void)
{
    return S.c.program_not_erased + S.c.program_out_of_order + S.c.bad_two_plane_pair + S.c.write_while_protected;
}

int nandsim_page_state(u32 die, u32 page)
{
    if (die >= S.dies || page >= S.blocks * S.ppb)
        return -1;
    return B(die, page / S.ppb)->state[page % S.ppb];
}

u32 nandsim_erase_count(u32 die, u32 block) { return (die < S.dies && block < S.blocks) ? B(die, block)->erase_count : 0; }

const u8 *nandsim_raw(u32 die, u32 page)
{
    if (die >= S.dies || page >= S.blocks * S.ppb || !B(die, page / S.ppb)->mem)
        return NULL;
    return page_mem(die, page);
}

/* ---- timing of the simulator's own work ---- */
static int s_timing;
static u64 s_time_ns;

static u64 now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000u + (u64)ts.tv_nsec;
}

void nandsim_set_timing(int on)
{
    s_timing = on;
    s_time_ns = 0;
}
u64 nandsim_time_ns(void) { return s_time_ns; }

#define TIMED(expr)                                                                                               \
    do {                                                                                                          \
        u64 t0_ = s_timing ? now_ns() : 0;                                                                        \
        expr;                                                                                                     \
        if (s_timing)                                                                                             \
            s_time_ns += now_ns() - t0_;                                                                          \
    } while (0)

/* ---- operations ---- */
static int addr_ok(QNFTL_OBJECT_T *obj, u32 page)
{
    return S.live && obj->uiCurrentDieIndex < S.dies && page < S.blocks * S.ppb;
}

static int randomizing(void) { return (S.dev.Feature.MediaType & 0x8000u) && !S.skip_random; }

static void trace_tag(const char *what, u32 die, u32 page, const u32 *tag)
{
    if (s_trace_from && S.ops >= s_trace_from)
        fprintf(stderr, "nandsim: op %llu %s die %u block %u page %u tag %08x %u %u\n", (unsigned long long)S.ops,
                what, die, page / S.ppb, page % S.ppb, tag ? tag[0] : 0, tag ? tag[1] : 0, tag ? tag[2] : 0);
}
#define trace(w, d, p) trace_tag((w), (d), (p), NULL)

/* Counts a program or erase; 1 when this one is the one cut. */
static int count_op(void)
{
    S.ops++;
    if (S.cut_at && S.ops >= S.cut_at) {
        printk("nandsim: power cut at operation %llu\n", (unsigned long long)S.ops);
        S.dead = 1;
        S.cut_at = 0;
        return 1;
    }
    return 0;
}

static void tear_page(u32 die, u32 page)
{
    struct block *b = B(die, page / S.ppb);
    u32 p = page % S.ppb;
    switch (rnd() % 3) {
    case 0: /* complete */
        break;
    case 1:
        memset(page_mem(die, page), 0xFF, S.pagefull);
        b->state[p] = NANDSIM_ERASED;
        break;
    default:
        b->state[p] = NANDSIM_UNREADABLE;
        break;
    }
    if (S.lower && S.paired_damage && !S.is_lower[p] && (rnd() & 1))
        b->state[S.paired[p]] = NANDSIM_UNREADABLE;
}

static void store_page(u32 die, u32 page, const u8 *src_full)
{
    struct block *b = B(die, page / S.ppb);
    u32 p = page % S.ppb;
    if (b->state[p] != NANDSIM_ERASED) {
        if (!S.c.program_not_erased)
            fprintf(stderr, "nandsim: program of a non-erased page: die %u block %u page %u (after %llu ops)\n", die,
                    page / S.ppb, p, (unsigned long long)S.ops);
        S.c.program_not_erased++;
        b->state[p] = NANDSIM_UNREADABLE;
        return;
    }
    if ((int)p < b->last_programmed) {
        if (!S.c.program_out_of_order)
            fprintf(stderr, "nandsim: page out of order: die %u block %u page %u after %d\n", die, page / S.ppb, p,
                    b->last_programmed);
        S.c.program_out_of_order++;
    }
    b->last_programmed = (int)p;
    memcpy(page_mem(die, page), src_full, S.pagefull);
    S.last_of_type[src_full[S.page + SPARE_TAG_OFFSET + 3]] = S.ops;
    b->state[p] = NANDSIM_PROGRAMMED;
    b->flips[p] = 0;
}

/* Builds the stored image (data, possibly randomized, and spare with tag). */
static void compose(u8 *full, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    if (randomizing()) {
        QNFTL_RAND_SetAddress(S.ppb, page, 0);
        QNFTL_RAND_Randomize(full, data, S.page);
    } else {
        memcpy(full, data, S.page);
    }
    memset(full + S.page, 0xFF, S.spare);
    if (tag && tagSize)
        memcpy(full + S.page + SPARE_TAG_OFFSET, tag, tagSize > 20 ? 20 : tagSize);
}

static int begin_write(void)
{
    if (!NAND_BD_Disable_WP_Port()) {
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    if (!wp_released()) {
        S.c.write_while_protected++;
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    return 1;
}

static int do_program(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    u32 die = obj->uiCurrentDieIndex;
    if (S.pending) {
        S.c.bad_two_plane_pair++;
        S.pending = 0;
    }
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    if (!begin_write())
        return 0;
    u8 *full = malloc(S.pagefull);
    if (!full)
        abort();
    compose(full, page, data, tag, tagSize);
    int cut = count_op();
    trace_tag("program", die, page, tag);
    S.c.programs++;
    int fail = injected(NANDSIM_FAIL_PROGRAM, die, page);
    if (fail) {
        S.c.program_failures++;
        struct block *b = B(die, page / S.ppb);
        b->state[page % S.ppb] = NANDSIM_UNREADABLE;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        store_page(die, page, full);
        if (cut)
            tear_page(die, page);
    }
    free(full);
    NAND_BD_Enable_WP_Port();
    if (cut) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    return !fail;
}

int NAND_IO_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize, int fNextPage)
{
    (void)fNextPage;
    int r = 0;
    if (!addr_ok(obj, page))
        return 0;
    TIMED(r = do_program(obj, page, data, tag, tagSize));
    return r;
}

int NAND_IO_MultiPlane_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    if (!addr_ok(obj, page))
        return 0;
    if (S.pending)
        S.c.bad_two_plane_pair++;
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    if (!begin_write())
        return 0;
    compose(S.pend_buf, page, data, tag, tagSize);
    S.pending = 1;
    S.pend_die = obj->uiCurrentDieIndex;
    S.pend_page = page;
    return 1; /* the first plane only loads its register */
}

static int write_last_page(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    if (!addr_ok(obj, page))
        return 0;
    u32 die = obj->uiCurrentDieIndex;
    int pair_ok = S.pending && S.pend_die == die && (S.pend_page / S.ppb) % 2 == 0 &&
                  page / S.ppb == S.pend_page / S.ppb + 1 && page % S.ppb == S.pend_page % S.ppb;
    if (!pair_ok) {
        S.c.bad_two_plane_pair++;
        S.pending = 0;
        return do_program(obj, page, data, tag, tagSize);
    }
    S.pending = 0;
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    if (!wp_released()) {
        S.c.write_while_protected++;
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    u8 *full = malloc(S.pagefull);
    if (!full)
        abort();
    compose(full, page, data, tag, tagSize);
    int cut = count_op();
    trace("two-plane program", die, page);
    S.c.programs += 2;
    S.c.two_plane_programs++;
    int fail = injected(NANDSIM_FAIL_PROGRAM, die, S.pend_page) | injected(NANDSIM_FAIL_PROGRAM, die, page);
    if (fail) {
        S.c.program_failures++;
        B(die, S.pend_page / S.ppb)->state[S.pend_page % S.ppb] = NANDSIM_UNREADABLE;
        B(die, page / S.ppb)->state[page % S.ppb] = NANDSIM_UNREADABLE;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        store_page(die, S.pend_page, S.pend_buf);
        store_page(die, page, full);
        if (cut) {
            tear_page(die, S.pend_page);
            tear_page(die, page);
        }
    }
    free(full);
    NAND_BD_Enable_WP_Port();
    if (cut) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    return !fail;
}

static int erase_block(QNFTL_OBJECT_T *obj, u32 block)
{
    u32 die = obj->uiCurrentDieIndex;
    if (!S.live || die >= S.dies || block >= S.blocks) {
        S.last_error = NAND_IO_ERROR_WRONG_PARAMETER;
        return 0;
    }
    if (S.pending) {
        S.c.bad_two_plane_pair++;
        S.pending = 0;
    }
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    if (!begin_write())
        return 0;
    int cut = count_op();
    trace("erase", die, block * S.ppb);
    S.c.erases++;
    struct block *b = B(die, block);
    int fail = injected(NANDSIM_FAIL_ERASE, die, block);
    if (fail) {
        S.c.erase_failures++;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        b->erase_count++;
        b->last_programmed = -1;
        if (b->mem)
            memset(b->mem, 0xFF, (size_t)S.ppb * S.pagefull);
        memset(b->state, NANDSIM_ERASED, S.ppb);
        memset(b->flips, 0, S.ppb);
        if (cut) /* part-erased: some pages cleared, others left unreadable */
            for (u32 p = 0; p < S.ppb; p++)
                if (rnd() & 1)
                    b->state[p] = NANDSIM_UNREADABLE;
    }
    NAND_BD_Enable_WP_Port();
    if (cut) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    return !fail;
}

int NAND_IO_EraseBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    int r;
    TIMED(r = erase_block(obj, block));
    return r;
}

int NAND_IO_MultiPlane_WriteLastPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    int r;
    TIMED(r = write_last_page(obj, page, data, tag, tagSize));
    return r;
}

static void noise(void *dst, u32 n)
{
    u8 *d = dst;
    for (u32 i = 0; i < n; i++)
        d[i] = (u8)(rnd() | 0x01);
}

/* 1 when the page delivers: fills data (optional) and tag. */
static int read_common(QNFTL_OBJECT_T *obj, u32 page, u32 *data, u32 *tag, u32 tagSize)
{
    u32 die = obj->uiCurrentDieIndex;
    S.last_flips = 0;
    if (tagSize > 20)
        tagSize = 20;
    if (!addr_ok(obj, page)) {
        S.last_error = NAND_IO_ERROR_WRONG_PARAMETER;
        return 0;
    }
    if (S.pending) {
        S.c.bad_two_plane_pair++;
        S.pending = 0;
    }
    NAND_BD_Enable_WP_Port();
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        if (data)
            noise(data, S.page);
        return 0;
    }
    struct block *b = B(die, page / S.ppb);
    u32 p = page % S.ppb;
    if (b->state[p] == NANDSIM_UNREADABLE || injected(NANDSIM_FAIL_READ, die, page)) {
        S.c.read_failures++;
        S.last_error = NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
        if (data)
            noise(data, S.page);
        if (tag)
            noise(tag, tagSize);
        return 0;
    }
    if (b->state[p] == NANDSIM_ERASED || !b->mem) {
        if (data)
            memset(data, 0xFF, S.page);
        if (tag)
            memset(tag, 0xFF, tagSize);
        return 1;
    }
    const u8 *m = page_mem(die, page);
    if (data) {
        if (randomizing()) {
            QNFTL_RAND_SetAddress(S.ppb, page, 0);
            QNFTL_RAND_Randomize(data, m, S.page);
        } else {
            memcpy(data, m, S.page);
        }
    }
    if (tag)
        memcpy(tag, m + S.page + SPARE_TAG_OFFSET, tagSize);
    S.last_flips = b->flips[p];
    return 1;
}

int NAND_IO_ReadPage(QNFTL_OBJECT_T *obj, u32 page, u32 *data, u32 *tag, u32 tagSize, int fNextPageForNextTurn)
{
    (void)fNextPageForNextTurn;
    int r;
    S.c.reads++;
    TIMED(r = read_common(obj, page, data, tag, tagSize));
    return r;
}

int NAND_IO_ReadSpare(QNFTL_OBJECT_T *obj, u32 page, u32 *tag, u32 tagSize)
{
    S.c.spare_reads++;
    int ok;
    TIMED(ok = read_common(obj, page, NULL, tag, tagSize));
    if (!ok && !S.suppress)
        printk("[NAND\t\t] NAND_IO_ReadSpare(page_addr=%d) is failed.\n", page);
    return ok;
}

QNFTL_BAD_BLOCK_STATUS_T NAND_IO_IsBad(QNFTL_OBJECT_T *obj, u32 block)
{
    u32 die = obj->uiCurrentDieIndex;
    if (!S.live || S.dead || die >= S.dies || block >= S.blocks)
        return QNFTL_BLOCK_NORMAL;
    S.c.raw_reads += 3;
    u32 pages[3] = {0, 1, S.ppb - 1};
    for (int i = 0; i < 3; i++) {
        struct block *b = B(die, block);
        if (b->mem && b->mem[(size_t)pages[i] * S.pagefull + S.page] != 0xFF)
            return QNFTL_BLOCK_BAD;
    }
    return QNFTL_BLOCK_NORMAL;
}

void NAND_IO_MarkBad(QNFTL_OBJECT_T *obj, u32 block)
{
    u32 die = obj->uiCurrentDieIndex;
    if (!S.live || S.dead || die >= S.dies || block >= S.blocks)
        return;
    /* Raw spare write of the first page; not counted as a program for cuts. */
    S.c.raw_writes++;
    u8 *m = page_mem(die, block * S.ppb);
    memset(m + S.page, 0, 4);
    /* Raw bytes over an ECC-protected page: it no longer reads through ECC. */
    B(die, block)->state[0] = NANDSIM_UNREADABLE;
}

NAND_IO_ERROR_T NAND_IO_GetLastError(QNFTL_OBJECT_T *obj)
{
    (void)obj;
    return S.last_error;
}
void NAND_IO_SetLastError(NAND_IO_ERROR_T err) { S.last_error = err; }
void NAND_IO_SkipDataAreaRandomizing(int flag) { S.skip_random = flag ? 1 : 0; }
void NAND_IO_SuppressMessage(int flag) { S.suppress = flag ? 1 : 0; }
u32 _NAND_IO_GetEccErrorBitCount(void) { return S.last_flips; }
int NAND_IO_IsReadReclaimRequired(QNFTL_OBJECT_T *obj)
{
    (void)obj;
    return S.last_flips >= S.reclaim_bits;
}

/* ECC bytes per codeword and read-reclaim threshold per ECC type code. */
static u16 ecc_code_size(u32 type)
{
    static const u16 size[9] = {0, 7, 14, 21, 28, 42, 70, 105, 11};
    return type < 9 ? size[type] : 0;
}

static u32 ecc_threshold(u32 type)
{
    static const u8 th[9] = {0, 4, 8, 12, 16, 18, 30, 45, 6};
    return type < 9 ? th[type] : 0;
}

int NAND_IO_IsBL1ReadReclaimRequired(u32 uiErrorBits)
{
    u32 ecc = (S.dev.Feature.MediaType >> 8) & 0xF;
    return ecc && uiErrorBits > ecc_threshold(ecc);
}

/* Stand-in boot-ROM encoding: the ROM's ECC over the first 260 bytes is not
 * computed here; bytes 260-367 get a fixed pattern so that layouts and
 * compares see the bytes the ROM's encoder would own. */
int NAND_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer)
{
    (void)obj;
    u8 *b = (u8 *)buffer;
    for (u32 i = 260; i < 368; i++)
        b[i] = (u8)(0xB5 ^ i);
    return 1;
}

int NAND_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag)
{
    (void)obj;
    (void)buffer;
    (void)pageSize;
    (void)tag;
    return 1;
}

NAND_IO_ERROR_T NAND_IO_ReadUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, void *buffer)
{
    if (!S.live || !(dev->IoStatus & 1))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    if ((u32)column + count > S.pagefull)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    u32 die = dev->ucDieIndex < S.dies ? dev->ucDieIndex : 0;
    if (page >= S.blocks * S.ppb)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    if (S.dead)
        return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
    S.c.raw_reads++;
    struct block *b = B(die, page / S.ppb);
    if (!b->mem)
        memset(buffer, 0xFF, count);
    else
        memcpy(buffer, page_mem(die, page) + column, count);
    return NAND_IO_SUCCESS;
}

void nandsim_set_uid(const u8 *uid16)
{
    for (u32 c = 0; c < 8; c++)
        for (u32 i = 0; i < 16; i++) {
            S.uid[c * 32 + i] = uid16[i];
            S.uid[c * 32 + 16 + i] = (u8)~uid16[i];
        }
}

void nandsim_break_uid_copy(u32 copy)
{
    if (copy < 8)
        S.uid[copy * 32 + 16] ^= 0x01;
}

NAND_IO_ERROR_T NAND_IO_GetUID(NAND_IO_DEVINFO *dev, u16 cmd1, u16 cmd2, u8 *out)
{
    (void)cmd1;
    (void)cmd2;
    if (!S.live || !(dev->IoStatus & 1))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    if (S.dead)
        return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
    memcpy(out, S.uid, 256);
    NAND_IO_Reset(dev->ChipNo, S.dev.Feature.MediaType & 1);
    return NAND_IO_SUCCESS;
}

void NAND_IO_Reset(u16 chipSelect, int mode)
{
    (void)chipSelect;
    (void)mode;
    S.resets++;
}

void NAND_IO_PowerUp(void)
{
    printk("[NAND\t\t] +PowerUp\n");
    S.power_ups++;
    S.dev.IoStatus |= 1;
    S.suppress = 1;
    printk("[NAND\t\t] -PowerUp\n");
}

void NAND_IO_PowerDown(void)
{
    printk("[NAND\t\t] +PowerDown\n");
    S.power_downs++;
    NAND_BD_Enable_WP_Port();
    printk("[NAND\t\t] -PowerDown\n");
}

u32 NAND_IO_GetBootType(void) { return ((S.dev.Feature.MediaType >> 16) & 0xFF) == 1 ? 2 : 0; }
u32 NAND_IO_GetBootStatus(void) { return S.boot_status & ~3u; }
void nandsim_set_boot_status(u32 v) { S.boot_status = v; }
void nandsim_power_calls(u64 *resets, u64 *ups, u64 *downs)
{
    *resets = S.resets;
    *ups = S.power_ups;
    *downs = S.power_downs;
}

int NAND_IO_GetFeatureOfNAND(QNFTL_OBJECT_T *obj)
{
    if (!S.live)
        return 0;
    const NAND_IO_FEATURE *f = &S.dev.Feature;
    S.dev.IoStatus = 1;
    S.dev.ChipNo = 0;
    u32 cs = f->ucDDPBit ? S.dies / 2 : S.dies;
    printk("[NAND\t\t] %s\n", f->DeviceName[cs / 2 >= 1 ? 1 : 0][0] ? f->DeviceName[cs / 2 >= 1 ? 1 : 0]
                                                                      : f->DeviceName[0]);
    obj->pvNandDevice = &S.dev;
    u32 ecc = (f->MediaType >> 8) & 0xF;
    obj->uiCodeWordSize = ecc ? ((f->MediaType & 0x3000) ? 1024 : 512) : f->PageSize;
    obj->uiBytesPerPage = f->PageSize;
    obj->uiPagesPerBlock = f->PpB;
    obj->uiBlocksPerDie = S.blocks;
    obj->uiDieCount = S.dies;
    obj->pucMLC_LowerPageTable = f->pucLSBPageTable;
    obj->uiSafePagesPerBlock = f->pucLSBPageTable ? f->PpB / 2u : f->PpB;
    /* Fewer blocks than the part: the allowance shrinks with them. */
    u32 bb = (u32)((u64)f->BBpD * S.blocks / f->BpD);
    obj->uiBadBlockCountMax = bb ? bb : 1;
    obj->ucPlaneCount = (f->UsableFunc & 1) ? 2 : 1;
    static const u16 bl1[16] = {0, 2, 4, 16, 64, 128, 256, 512};
    obj->usBL1_ECCType = bl1[ecc & 7];
    obj->usECCCodeSize = ecc_code_size(ecc);
    u32 width = f->MediaType & 3;
    obj->uiBL1_MediaType = (width == 3) ? 0 : width + 1;
    if (f->MediaType & 0x8000)
        obj->uiBL1_MediaType |= 0x10;
    if (((f->MediaType >> 24) & 0xF) == 1)
        obj->uiBL1_MediaType |= 0x100000;
    if (((f->MediaType >> 24) & 0xF) == 2)
        obj->uiBL1_MediaType |= 0x200000;
    if ((f->MediaType >> 16) & 0xFF)
        obj->uiFlags |= QNFTL_F_READ_RETRY | QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1;
    obj->ucColumnCycle = f->ucColCycle;
    obj->ucRowCycle = f->ucRowCycle;
    obj->uiReadCycleRegValue = 0x10503;
    obj->uiCommCycleRegValue = 0x10503;
    return 1;
}
