/* The flash array of the NAND simulators: pages, states, bad blocks, MLC
 * pairing, injections, power cut, counters and the board's GPIO window. */
#include <time.h>

#include "nandsim_int.h"

/* ---- supported-chip rows used by the simulator ---- */
static u8 s_TableA[64], s_TableB[128], s_TableC[128], s_TableD[128];

/* Each table lists a block's lower pages in ascending order, half of all its pages: 64 entries for
   128-page blocks, 128 for 256-page ones. array_create() derives the pairing from that order. */
static void build_tables(void)
{
    s_TableA[0] = 0;
    /* Gives 0, 1, 3, 5 and so on up to 125. */
    for (int i = 1; i < 64; i++)
        s_TableA[i] = (u8)(2 * i - 1);
    for (int i = 0; i < 4; i++)
        s_TableB[i] = (u8)i;
    /* Gives 0 to 3, then 6, 7, 10, 11 and so on up to 250, 251. */
    for (int k = 1, i = 4; k <= 62; k++) {
        s_TableB[i++] = (u8)(4 * k + 2);
        s_TableB[i++] = (u8)(4 * k + 3);
    }
    s_TableC[0] = 0;
    for (int i = 1; i < 128; i++)
        s_TableC[i] = (u8)(2 * i - 1);
    for (int i = 0; i < 6; i++)
        s_TableD[i] = (u8)i;
    /* Gives 0 to 5, then 8, 9, 12, 13 and so on up to 248, 249. */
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

/* nandsim_create() finds a row by its exact first name. The last column is the lower-page table,
   filled only by build_tables(); NULL means the pages have no pairs. */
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
struct nandsim_state nandsim_S;
u64 nandsim_trace_from;


/* An xorshift generator: a state of 0 would stay 0 for good, which is why array_create() never
   seeds it so. The array draws its random choices from this one stream, so an added or dropped
   draw changes everything after it for a given seed. */
u64 nsf_rnd(void)
{
    S.rng ^= S.rng << 13;
    S.rng ^= S.rng >> 7;
    S.rng ^= S.rng << 17;
    return S.rng;
}

/* Blocks of all dies lie in one array: with 2048 blocks per die, die 1 block 3 is entry 2051.
   Nothing is checked here; callers check the range. */
struct block *nsf_block(u32 die, u32 block) { return &S.blk[die * S.blocks + block]; }

/* Memory for a block is taken whole at the first touch and filled with 0xFF, the erased value, so
   untouched blocks cost none. `page` counts within the die: with 128 pages per block, page 130 is
   page 2 of block 1. */
u8 *nsf_page_mem(u32 die, u32 page)
{
    struct block *b = nsf_block(die, page / S.ppb);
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
    /* `off` is in bytes and registers are 4 bytes wide, so 252 is the last one kept; reads beyond
       it give 0 and writes are dropped. */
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

/* Lets the power input come back while the driver polls it between delays: with release_after at
   3, the third delay sets the bit and ends the countdown. */
static void delay_hook(void *ctx, unsigned long us)
{
    (void)ctx;
    (void)us;
    if (S.release_after && ++S.delays >= S.release_after) {
        S.gpio[GPADAT / 4] |= 1u << 22;
        S.release_after = 0;
    }
}

/* A low input with release_after 0 stays low until the next call. Call it after creating the
   array, which sets the input high again. */
void nandsim_set_power_input(int high, u32 release_after)
{
    if (high)
        S.gpio[GPADAT / 4] |= 1u << 22;
    else
        S.gpio[GPADAT / 4] &= ~(1u << 22);
    S.release_after = release_after;
    S.delays = 0;
}

/* The registers start at zero, so a new array is write-protected until the driver sets B8. */
int nsf_wp_released(void) { return (S.gpio[GPBDAT / 4] >> 8) & 1; }

/* ---- set-up ---- */
/* Sets up the array for a row; dies and blocks per die given. */
static int array_create(const NAND_IO_FEATURE *row, u32 dies, u32 blocks, u64 seed, const nandsim_config *cfg)
{
    /* Wipes the pointers without freeing them, so both callers run nandsim_destroy() first. */
    memset(&S, 0, sizeof S);
    S.dev.Feature = *row;
    S.dev.ChipNo = 255;
    S.dies = dies;
    S.blocks = blocks ? blocks : row->BpD;
    S.ppb = row->PpB;
    S.page = row->PageSize;
    S.spare = row->SpareSize;
    S.pagefull = S.page + S.spare;
    S.tag_offset = S.page + SPARE_TAG_OFFSET;
    S.lower = row->pucLSBPageTable;
    /* The number of lower pages: 64 of 128 for a chip with a table, or every page for one without. */
    S.safe = S.lower ? S.ppb / 2 : S.ppb;
    S.paired_damage = cfg ? cfg->paired_damage : 0;
    S.reclaim_bits = cfg && cfg->reclaim_bits ? cfg->reclaim_bits : 12;
    /* Without a given seed one comes from the time; the line printed below shows it, so a run can
       be repeated. */
    S.seed = seed ? seed : ((u64)time(NULL) * 2654435761u) ^ (u64)clock();
    if (!S.seed)
        S.seed = 1;
    S.rng = S.seed;
    fprintf(stderr, "nandsim: %s, %u die(s) x %u blocks, seed %llu\n", row->DeviceName[0], S.dies, S.blocks,
            (unsigned long long)S.seed);
    S.blk = calloc((size_t)S.dies * S.blocks, sizeof *S.blk);
    S.is_lower = calloc(S.ppb, 1);
    S.paired = calloc(S.ppb, 1);
    S.pend_buf = malloc(S.pagefull);
    S.prog_buf = malloc(S.pagefull);
    if (!S.blk || !S.is_lower || !S.paired || !S.pend_buf || !S.prog_buf)
        abort();
    for (u32 i = 0; i < (size_t)S.dies * S.blocks; i++) {
        S.blk[i].state = calloc(S.ppb, 1);
        S.blk[i].flips = calloc(S.ppb, 1);
        /* -1 lets page 0 pass the order check as the first page programmed. */
        S.blk[i].last_programmed = -1;
        if (!S.blk[i].state || !S.blk[i].flips)
            abort();
    }
    if (S.lower) {
        /* The i-th upper page (in page order) pairs with the i-th lower page. */
        for (u32 i = 0; i < S.safe; i++)
            S.is_lower[S.lower[i]] = 1;
        /* With lower pages 0, 1, 3, 5 the upper ones are 2, 4, 6: page 2 pairs with 0, page 4 with
           1 and page 6 with 3. */
        for (u32 p = 0, u = 0; p < S.ppb; p++)
            if (!S.is_lower[p])
                S.paired[p] = S.lower[u++];
    }
    /* Block 0 is never picked. The same block can be drawn twice, so a die may end up with fewer
       bad blocks than asked for. */
    for (u32 d = 0; d < S.dies && cfg; d++)
        for (u32 i = 0; i < cfg->factory_bad; i++)
            nandsim_set_factory_bad(d, 1 + (u32)(nsf_rnd() % (S.blocks - 1)));
    S.gpio[GPADAT / 4] = 1u << 22;
    hu_io_register(hu_io_base(HU_IO_GPIO), 4 * NAND_GPIO_BANK_SIZE, gpio_read, gpio_write, NULL);
    hu_kernel_set_delay_hook(delay_hook, NULL);
    const char *tr = getenv("NANDSIM_TRACE");
    nandsim_trace_from = tr ? strtoull(tr, NULL, 0) : 0;
    S.live = 1;
    return 0;
}

/* The old array is gone even when this fails for an unknown chip or more than two chip selects. A
   row with its DDP column set counts two dies per select, so two selects give four dies. */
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
    u32 cs = cfg->chip_selects ? cfg->chip_selects : 1;
    if (cs > 2)
        return -1;
    return array_create(row, cs * (row->ucDDPBit ? 2 : 1), cfg->blocks, cfg->seed, cfg);
}

int nandsim_array_create(const NAND_IO_FEATURE *row, u32 dies, u32 blocks, u32 tag_offset, u64 seed)
{
    nandsim_destroy();
    if (!row || !dies || !row->PpB || !row->PageSize)
        return -1;
    int r = array_create(row, dies, blocks, seed, NULL);
    /* Set only now because array_create() clears the state and puts in its own default offset. */
    S.tag_offset = tag_offset;
    return r;
}

void nandsim_array_configure(const nandsim_config *cfg)
{
    S.paired_damage = cfg->paired_damage;
    S.reclaim_bits = cfg->reclaim_bits ? cfg->reclaim_bits : 12;
}

u32 nandsim_array_page_bytes(void) { return S.pagefull; }
void nandsim_array_note_two_plane(void) { S.c.two_plane_programs++; }

/* `full` holds data and spare together, nandsim_array_page_bytes() long. -1 covers a refused call
   as well as a failed or cut program, and only the latter two touch the page. */
int nandsim_array_program(u32 die, u32 page, const u8 *full)
{
    if (!S.live || die >= S.dies || page >= S.blocks * S.ppb || S.dead)
        return -1;
    if (!nsf_wp_released()) {
        S.c.write_while_protected++;
        return -1;
    }
    /* Counted before the failure test, so a program that fails still moves the operation count
       towards a planned cut. */
    int cut = nsf_count_op();
    S.c.programs++;
    if (nsf_fails(NANDSIM_FAIL_PROGRAM, die, page)) {
        S.c.program_failures++;
        nsf_block(die, page / S.ppb)->state[page % S.ppb] = NANDSIM_UNREADABLE;
        return -1;
    }
    /* The whole page is stored first, since nsf_tear_page() then decides whether it stays
       complete, reads erased or becomes unreadable. */
    nsf_store_page(die, page, full);
    if (cut) {
        nsf_tear_page(die, page);
        return -1;
    }
    return 0;
}

int nandsim_array_erase(u32 die, u32 block)
{
    if (!S.live || die >= S.dies || block >= S.blocks || S.dead)
        return -1;
    if (!nsf_wp_released()) {
        S.c.write_while_protected++;
        return -1;
    }
    int cut = nsf_count_op();
    S.c.erases++;
    /* A failed erase leaves the block's contents and its erase count as they were. */
    if (nsf_fails(NANDSIM_FAIL_ERASE, die, block)) {
        S.c.erase_failures++;
        return -1;
    }
    nsf_erase(die, block, cut);
    return cut ? -1 : 0;
}

/* A call out of range leaves `full` untouched, while a read without power fills it with noise;
   both return -1. Write protection does not matter here. */
int nandsim_array_read(u32 die, u32 page, u8 *full)
{
    if (!S.live || die >= S.dies || page >= S.blocks * S.ppb)
        return -1;
    S.c.raw_reads++;
    struct block *b = nsf_block(die, page / S.ppb);
    u32 p = page % S.ppb;
    if (S.dead) {
        S.c.read_failures++;
        nsf_noise(full, S.pagefull);
        return -1;
    }
    u32 bits = 0;
    if (b->state[p] == NANDSIM_PROGRAMMED && b->mem)
        bits = nsf_read_bits(die, page);
    if (b->state[p] == NANDSIM_UNREADABLE || nsf_injected(NANDSIM_FAIL_READ, die, page) || bits == UINT32_MAX) {
        /* A cut program or erase, or a worn page: enough cells read wrong for
         * the ECC to give up, an erased page included. The bad-block marker
         * (first spare byte) is left as it is: a good block must not turn
         * bad, nor a bad one good, because its data cells failed. */
        S.c.read_failures++;
        const u8 *m = b->mem ? nsf_page_mem(die, page) : NULL;
        for (u32 i = 0; i < S.pagefull; i++) {
            u8 was = m ? m[i] : 0xFF;
            /* Three random values ANDed leave each bit set one time in eight, so about an eighth
               of the page's bits flip. */
            full[i] = i == S.page ? was : (u8)(was ^ (nsf_rnd() & nsf_rnd() & nsf_rnd()));
        }
        return -1;
    }
    if (b->state[p] == NANDSIM_ERASED || !b->mem) {
        memset(full, 0xFF, S.pagefull);
    } else {
        memcpy(full, nsf_page_mem(die, page), S.pagefull);
        /* Worn cells (nandsim_set_bitflips, the wear model): that many bits of
         * the first 512 data bytes read wrong, for the reader's ECC to correct. */
        for (u32 i = 0; i < bits; i++) {
            /* The multiplier is odd, so the first 4096 positions are all different and exactly
               `bits` bits go wrong up to there. They start at 13, 110 and 207, that is byte 1 bit
               5, byte 13 bit 6 and byte 25 bit 7, and are the same at each read. */
            u32 bit = (i * 97u + 13u) % 4096u;
            full[bit / 8] ^= (u8)(1u << (bit & 7));
        }
    }
    return 0;
}

/* Does nothing without a live array, so it can be called at any time. Injections, the wear model
   and a planned cut go with the state and have to be set again after the next create. */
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
    free(S.prog_buf);
    hu_io_unregister(hu_io_base(HU_IO_GPIO));
    hu_kernel_set_delay_hook(NULL, NULL);
    memset(&S, 0, sizeof S);
}

u64 nandsim_seed(void) { return S.seed; }
u32 nandsim_dies(void) { return S.dies; }
u32 nandsim_blocks(void) { return S.blocks; }
u32 nandsim_pages_per_block(void) { return S.ppb; }
u32 nandsim_page_size(void) { return S.page; }
/* On a chip without pairs each page counts as lower, as none can be damaged through another. */
int nandsim_is_lower_page(u32 p) { return S.lower ? S.is_lower[p % S.ppb] : 1; }

void nandsim_set_factory_bad(u32 die, u32 block)
{
    if (die >= S.dies || block >= S.blocks)
        return;
    u8 *m = nsf_page_mem(die, block * S.ppb);
    /* Zeroes the first spare byte of the block's first page, the bad-block marker, which
       nandsim_array_read() hands out intact although the read itself fails. */
    m[S.page] = 0;
    nsf_block(die, block)->state[0] = NANDSIM_UNREADABLE;
}

void nandsim_set_bitflips(u32 die, u32 page, u32 bits)
{
    /* The count is kept in a byte, so 300 becomes 255. Programming the erased page or erasing the
       block sets it back to 0. */
    if (die < S.dies && page < S.blocks * S.ppb)
        nsf_block(die, page / S.ppb)->flips[page % S.ppb] = (u8)(bits > 255 ? 255 : bits);
}

/* `addr` is a block for erase failures and a page within the die for the others. Used-up entries
   keep their slot until nandsim_clear_injections(), and calls beyond MAX_INJECT are ignored. */
void nandsim_inject(enum nandsim_fail kind, u32 die, u32 addr, u32 times)
{
    if (S.ninj < MAX_INJECT)
        S.inj[S.ninj++] = (struct inject){kind, die, addr, times};
}

void nandsim_clear_injections(void) { S.ninj = 0; }

/* The model is copied, but its ctx pointer is handed to the callbacks as it is and must live as
   long as the model is set. NULL turns wear off. */
void nandsim_set_wear(const nandsim_wear *w)
{
    S.has_wear = w != NULL;
    memset(&S.wear, 0, sizeof S.wear);
    if (w)
        S.wear = *w;
}

/* Injections come before the wear model, so a planned failure hits whatever the model says. For a
   program `addr` is a page, hence the division to find its block. */
int nsf_fails(enum nandsim_fail kind, u32 die, u32 addr)
{
    if (nsf_injected(kind, die, addr))
        return 1;
    if (!S.has_wear)
        return 0;
    if (kind == NANDSIM_FAIL_PROGRAM && S.wear.program)
        return S.wear.program(S.wear.ctx, die, addr, nsf_block(die, addr / S.ppb)->erase_count) != 0;
    if (kind == NANDSIM_FAIL_ERASE && S.wear.erase)
        return S.wear.erase(S.wear.ctx, die, addr, nsf_block(die, addr)->erase_count) != 0;
    return 0;
}

/* UINT32_MAX means too many bits to correct. With 3 set flips and 6 from the model, a fail_bits of
   8 gives that result. Without a read model the set flips alone never do. */
u32 nsf_read_bits(u32 die, u32 page)
{
    struct block *b = nsf_block(die, page / S.ppb);
    u32 bits = b->flips[page % S.ppb];
    if (S.has_wear && S.wear.read) {
        bits += S.wear.read(S.wear.ctx, die, page, b->erase_count);
        if (bits > S.wear.fail_bits)
            return UINT32_MAX;
    }
    return bits;
}

/* Asking uses up one of the entry's times, so call it once per operation. Of several matching
   entries the first with times left pays; a NANDSIM_LASTING one never runs out. */
int nsf_injected(enum nandsim_fail kind, u32 die, u32 addr)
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

/* Counts from now: at operation 40, n = 3 lets 41 and 42 finish and cuts 43. 0 calls off a planned
   cut. */
void nandsim_cut_after(u64 n) { S.cut_at = n ? S.ops + n : 0; }
int nandsim_powered(void) { return !S.dead; }
u64 nandsim_ops(void) { return S.ops; }
u64 nandsim_last_program_of_type(u8 type) { return S.last_of_type[type]; }

/* Drops what a chip loses without power and any planned cut. Page contents, counters, injections
   and the operation count stay. */
void nandsim_power_cycle(void)
{
    S.dead = 0;
    S.cut_at = 0;
    S.pending = 0;
    S.skip_random = 0;
    S.last_error = NAND_IO_SUCCESS;
}

void nandsim_get_counters(nandsim_counters *out) { *out = S.c; }
/* Sums only breaches of the programming rules; injected or worn failures are not among them. */
u64 nandsim_protocol_errors(void)
{
    return S.c.program_not_erased + S.c.program_out_of_order + S.c.bad_two_plane_pair + S.c.write_while_protected;
}

int nandsim_page_state(u32 die, u32 page)
{
    if (die >= S.dies || page >= S.blocks * S.ppb)
        return -1;
    return nsf_block(die, page / S.ppb)->state[page % S.ppb];
}

u32 nandsim_erase_count(u32 die, u32 block) { return (die < S.dies && block < S.blocks) ? nsf_block(die, block)->erase_count : 0; }

/* NULL also for a block never touched. The bytes are the stored ones, without bit flips, and the
   pointer holds until the array is destroyed. */
const u8 *nandsim_raw(u32 die, u32 page)
{
    if (die >= S.dies || page >= S.blocks * S.ppb || !nsf_block(die, page / S.ppb)->mem)
        return NULL;
    return nsf_page_mem(die, page);
}

/* ---- timing of the simulator's own work ---- */


/* Counts a program or erase; 1 when this one is the one cut. */
int nsf_count_op(void)
{
    S.ops++;
    if (S.cut_at && S.ops >= S.cut_at) {
        printk("nandsim: power cut at operation %llu\n", (unsigned long long)S.ops);
        S.dead = 1;
        /* Cleared so that one plan cuts one operation; the array then stays dead until
           nandsim_power_cycle(). */
        S.cut_at = 0;
        return 1;
    }
    return 0;
}

/* Expects the page already stored and picks one of three outcomes with equal chance, as a cut can
   come at any moment of the program. */
void nsf_tear_page(u32 die, u32 page)
{
    struct block *b = nsf_block(die, page / S.ppb);
    u32 p = page % S.ppb;
    switch (nsf_rnd() % 3) {
    case 0: /* complete */
        break;
    case 1:
        memset(nsf_page_mem(die, page), 0xFF, S.pagefull);
        b->state[p] = NANDSIM_ERASED;
        break;
    default:
        b->state[p] = NANDSIM_UNREADABLE;
        break;
    }
    /* An upper page shares its cells with an earlier lower one, so cutting it can ruin data
       already written: with the first table, a cut at page 6 loses page 3 half the time. */
    if (S.lower && S.paired_damage && !S.is_lower[p] && (nsf_rnd() & 1))
        b->state[S.paired[p]] = NANDSIM_UNREADABLE;
}

void nsf_store_page(u32 die, u32 page, const u8 *src_full)
{
    struct block *b = nsf_block(die, page / S.ppb);
    u32 p = page % S.ppb;
    if (b->state[p] != NANDSIM_ERASED) {
        /* Only the first such error is printed, but each one is counted; the order check below
           does the same. */
        if (!S.c.program_not_erased)
            fprintf(stderr, "nandsim: program of a non-erased page: die %u block %u page %u (after %llu ops)\n", die,
                    page / S.ppb, p, (unsigned long long)S.ops);
        S.c.program_not_erased++;
        /* Programming only takes cells from 1 to 0: what was there and the
         * new bytes mix, and the page no longer passes its ECC. */
        u8 *m = nsf_page_mem(die, page);
        for (u32 i = 0; i < S.pagefull; i++)
            m[i] &= src_full[i];
        b->state[p] = NANDSIM_UNREADABLE;
        return;
    }
    /* A page behind the last one programmed is counted as an error but still stored. */
    if ((int)p < b->last_programmed) {
        if (!S.c.program_out_of_order)
            fprintf(stderr, "nandsim: page out of order: die %u block %u page %u after %d\n", die, page / S.ppb, p,
                    b->last_programmed);
        S.c.program_out_of_order++;
    }
    b->last_programmed = (int)p;
    memcpy(nsf_page_mem(die, page), src_full, S.pagefull);
    /* The tag's fourth byte is its type; the operation number is kept per type for
       nandsim_last_program_of_type(). The check is needed because nandsim_array_create() takes any
       offset. */
    if (S.tag_offset + 3 < S.pagefull)
        S.last_of_type[src_full[S.tag_offset + 3]] = S.ops;
    b->state[p] = NANDSIM_PROGRAMMED;
    b->flips[p] = 0;
}

void nsf_noise(void *dst, u32 n)
{
    u8 *d = dst;
    /* Bit 0 is always set, so no noise byte is 0. */
    for (u32 i = 0; i < n; i++)
        d[i] = (u8)(nsf_rnd() | 0x01);
}
void nsf_erase(u32 die, u32 block, int cut)
{
    struct block *b = nsf_block(die, block);
    /* A cut erase counts as wear too. */
    b->erase_count++;
    b->last_programmed = -1;
    memset(b->state, NANDSIM_ERASED, S.ppb);
    memset(b->flips, 0, S.ppb);
    /* Part-erased: some pages cleared, others left unreadable with what
     * they held. */
    for (u32 p = 0; p < S.ppb; p++) {
        /* A random number is drawn only for a cut erase, so normal erases leave the random stream
           where it was. Blocks without memory need no filling, as nsf_page_mem() starts them at
           0xFF. */
        if (cut && (nsf_rnd() & 1))
            b->state[p] = NANDSIM_UNREADABLE;
        else if (b->mem)
            memset(b->mem + (size_t)p * S.pagefull, 0xFF, S.pagefull);
    }
}
