/* Register-level NAND controller simulator (see nfcsim.h). */
#include "nfcsim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hukernel_test.h"
#include "nandsim.h"
#include "nfcsim_bch.h"

/* Controller registers, offsets from the block base. */
enum {
    R_CMD = 0x000,
    R_SADDR = 0x008,
    R_SDATA = 0x00C,
    R_WDATA = 0x010,
    R_LDATA = 0x020,
    R_MDATA = 0x040,
    R_CACYC = 0x044,
    R_WRCYC = 0x048,
    R_RECYC = 0x04C,
    R_CTRL = 0x050,
    R_DSIZE = 0x054,
    R_SPARE = 0x058,
    R_PRSTART = 0x05C,
    R_RST = 0x060,
    R_IRQCFG = 0x064,
    R_IRQ = 0x068,
    R_STATUS = 0x06C,
    R_NDMA_ADDR = 0x100,
    R_NDMA_PARAM = 0x104,
    R_NDMA_CTRL = 0x10C,
    R_NDMA_SPCTRL = 0x110,
    R_SP_CFG = 0x120,
    R_ECC = 0x200,
    E_CTRL = R_ECC + 0x00,
    E_ERRSTATUS = R_ECC + 0x04,
    E_BASE = R_ECC + 0x08,
    E_MASK = R_ECC + 0x0C,
    E_CLEAR = R_ECC + 0x10,
    E_RSTART = R_ECC + 0x14,
    E_CSTATE1 = R_ECC + 0x20,
    E_CODE0 = R_ECC + 0x30,
    /* Last of the 27 code words that start at E_CODE0. While decoding, writing this word starts
       the decoder, so it has to be written after the other code words. */
    E_CODE26 = R_ECC + 0x98,
    E_EADDR0 = R_ECC + 0xA0,
    /* Last of the 60 error address words. Bus writes between E_EADDR0 and here are dropped; the
       decoder fills them. */
    E_EADDR59 = R_ECC + 0xA0 + 59 * 4,
    R_MEMORY = R_ECC + 0x200,
    /* Size of the register window in bytes: 0x400 + 0x1000 = 0x1400, which makes S.regs 1280
       words. Offsets at or beyond it read as 0 and ignore writes. */
    WINDOW = R_MEMORY + 1024 * 4,
};

#define CTRL_NDMA (1u << 19)
#define CTRL_NDMA_ECC (1u << 18)
#define CTRL_ECC_ON (1u << 17)
#define CTRL_TO_CHIP (1u << 16)
#define CTRL_WIDE_PORT (1u << 10)
#define IRQ_RB (1u << 31)
#define IRQ_WDMA (1u << 30)
#define IRQ_RDMA (1u << 29)
#define IRQ_RB_EDGE (1u << 15)
#define IRQ_WDONE (1u << 14)
#define IRQ_RDONE (1u << 13)
#define IRQ_ECC_DONE (1u << 7)
#define IRQ_NDMA_ECC (1u << 6)
#define LDATA_PHYS 0x76600020u

/* GDMA channel registers, from the channel block base. */
enum {
    G_ST_SADR = 0x00,
    G_SPARAM = 0x04,
    G_C_SADR = 0x0C,
    G_ST_DADR = 0x10,
    G_DPARAM = 0x14,
    G_C_DADR = 0x1C,
    G_HCOUNT = 0x20,
    G_CHCTRL = 0x24,
    G_RPTCTRL = 0x28,
    G_EXTREQ = 0x2C,
    G_WINDOW = 0x30,
};

enum { M_NONE, M_READ, M_PROG, M_UID };
/* Room for a doubled page, since two paired chips behave as one page of twice the size: 2 * 17664
   + 64 = 35392 bytes. flash_setup refuses geometries that do not fit. */
#define PAGE_MAX (2 * (16384 + 1280) + 64)
#define DRIFT_MAX 16
#define LOG_MAX 65536
#define CMD_MAX 4096

/* All simulator state lives in this one object, and nfcsim_attach zeroes it. Chips, drift entries
   and the interrupt handler therefore have to be set up after attaching. The bus state exists once
   and is not kept per chip select. */
static struct {
    int attached;
    uint32_t base;
    uint32_t seed;
    NAND_IO_FEATURE frow;
    uint32_t regs[WINDOW / 4];
    nfcsim_chip chip[NFCSIM_CS_MAX];
    /* bus state of the selected chip */
    int cs;
    uint8_t last_cmd;
    int addr_count;
    int out_pos;
    uint8_t last_addr;
    int data_count;
    /* Element 1 is the most recent command, element 0 the one before it. */
    uint8_t prev_cmd[2];
    /* R_STATUS reads left until the chip is ready. Only those reads count it down; reading status
       through R_SDATA reports it but leaves it unchanged. */
    uint32_t busy_left;
    /* ECC engine */
    uint8_t ecc_buf[NFCSIM_BCH_DATA_MAX];
    uint32_t ecc_fill;
    /* Set once ecc_fill reaches the codeword size. Further data is ignored until ecc_reset, so
       bytes that follow the codeword on the bus do not disturb it. */
    int ecc_full;
    unsigned long ecc_runs;
    /* log and checks */
    /* flash behind the chips: the shared array of nandsim */
    int flash;
    uint32_t col_cycles, row_cycles, dies_per_cs, ddp_bit, lane_mult, page_bytes, blocks_pages;
    uint8_t addr[8];
    int mode;       /* what the data ports carry */
    int cmd_naddr;  /* address cycles before the current command */
    uint32_t pos;   /* byte in the page register */
    uint8_t page[PAGE_MAX];
    uint8_t plane[PAGE_MAX]; /* first page of a two-plane program */
    /* Set by confirm 0x11, consumed by the next confirm that passes its address checks, and
       dropped by a chip reset (0xFF). */
    int plane_pending;
    uint32_t plane_die, plane_page;
    uint8_t uid_armed;
    uint8_t sr[NFCSIM_CS_MAX]; /* fail bits of the last program or erase */
    nfcsim_drift drift[DRIFT_MAX];
    int ndrift;
    /* bursts, page DMA and the GDMA channel */
    uint32_t burst_left;
    int burst_to_chip;
    uint32_t gdma[G_WINDOW / 4];
    /* Per codeword: the error count in element 0, then the error positions. While a page is being
       read, elements 1 to 3 hold the codeword's place, size and strength instead. */
    uint32_t ndma_res[32][1 + NFCSIM_BCH_TMAX];
    int ndma_n, ndma_at;
    /* Negative means the real codeword index is reported. */
    int32_t ndma_index_override;
    void (*irq_fn)(void *);
    void *irq_ctx;
    int in_irq;
    nfcsim_access *log;
    size_t log_n;
    unsigned proto_errors;
    char proto_msg[160];
    uint8_t cmds[NFCSIM_CS_MAX][CMD_MAX];
    size_t ncmds[NFCSIM_CS_MAX];
} S;

/* Correctable bits for each pair of engine modes, indexed by (mode - 6) / 2: modes 6 and 7 give 4,
   modes 20 and 21 give 60. */
static const uint8_t k_t_of_type[8] = {4, 6, 8, 12, 16, 24, 40, 60};

/* Counts the error and keeps only the latest message. Execution goes on, so a test has to check
   the counter itself. */
static void proto_error(const char *what, uint32_t off)
{
    S.proto_errors++;
    snprintf(S.proto_msg, sizeof(S.proto_msg), "%s (register 0x%03X)", what, (unsigned)off);
    fprintf(stderr, "nfcsim: protocol error: %s\n", S.proto_msg);
}

static void log_access(uint32_t off, uint32_t value, int write)
{
    /* A full log drops further accesses without notice until nfcsim_log_clear makes room. */
    if (!S.log || S.log_n >= LOG_MAX)
        return;
    S.log[S.log_n].off = off;
    S.log[S.log_n].value = value;
    S.log[S.log_n].write = (uint8_t)write;
    S.log_n++;
}

static uint32_t reg(uint32_t off) { return S.regs[off / 4]; }

static int selected(void)
{
    /* Chip selects are active low in the top four bits, and exactly one may be low: 0xE selects
       chip 0 and 0xD chip 1. With none or several low the result is -1. */
    uint32_t bits = (reg(R_CTRL) >> 28) & 0xF;
    for (int cs = 0; cs < NFCSIM_CS_MAX; cs++)
        if (bits == (0xFu & ~(1u << cs)))
            return cs;
    return -1;
}

static nfcsim_chip *cur_chip(void)
{
    int cs = selected();
    /* NULL covers both no valid selection and a selected position without a chip. Callers that
       must tell them apart ask selected() as well. */
    return cs >= 0 && S.chip[cs].present ? &S.chip[cs] : NULL;
}

static int bus_bytes(void) { return ((reg(R_CTRL) >> 8) & 3) == 1 ? 2 : 1; }

/* Flags an interrupt source; the line fires when its enable is set. */
static void raise_irq(uint32_t flags)
{
    S.regs[R_IRQ / 4] |= flags;
    /* Only these three sources can drive the line. The other flags are latched in R_IRQ for
       polling. */
    uint32_t line = S.regs[R_IRQ / 4] & S.regs[R_IRQCFG / 4] & (IRQ_RB | IRQ_WDMA | IRQ_RDMA);
    /* The handler runs synchronously inside the register access that raised the flag. If its own
       accesses raise more flags, those are latched but do not call it again. */
    if (line && S.irq_fn && !S.in_irq) {
        S.in_irq = 1;
        S.irq_fn(S.irq_ctx);
        S.in_irq = 0;
    }
}

/* A command that makes the chip busy: with the ready/busy interrupt enabled
 * the chip is ready at once and says so; otherwise NFC_STATUS polls see it
 * busy for a while. */
static void go_busy(nfcsim_chip *chip)
{
    if (S.regs[R_IRQCFG / 4] & IRQ_RB) {
        /* Cleared before the interrupt is raised, because the handler may poll the status at once
           and must find the chip ready. */
        S.busy_left = 0;
        raise_irq(IRQ_RB | IRQ_RB_EDGE);
    } else {
        S.busy_left = chip->busy_polls;
        /* With no busy polls configured, no status read would ever count down to the edge, so it
           is flagged here. */
        if (!S.busy_left)
            S.regs[R_IRQ / 4] |= IRQ_RB_EDGE;
    }
}

/* ---- ECC engine ---- */

static int ecc_mode(void) { return (int)(reg(E_CTRL) & 0x1F); }
static uint32_t ecc_size(void) { return (reg(E_CTRL) >> 16) & 0x7FF; }
/* Modes 6 to 21 are codes: even ones encode, odd ones decode. Mode 9, for example, decodes with (9
   - 6) / 2 = 1, which is 6 correctable bits. */
static int ecc_active(void) { return (reg(R_CTRL) & CTRL_ECC_ON) && ecc_mode() >= 6 && ecc_mode() <= 21; }
static unsigned ecc_t(void) { return k_t_of_type[(ecc_mode() - 6) / 2]; }
static int ecc_encoding(void) { return !(ecc_mode() & 1); }

static void ecc_reset(void)
{
    S.ecc_fill = 0;
    S.ecc_full = 0;
}

static void ecc_encode_done(void)
{
    uint8_t code[108];
    /* Codes shorter than 108 bytes leave 0xFF in the remaining code words. */
    memset(code, 0xFF, sizeof(code));
    nfcsim_bch_encode(ecc_t(), S.ecc_buf, S.ecc_fill, code);
    for (int w = 0; w < 27; w++)
        S.regs[E_CODE0 / 4 + w] = (uint32_t)code[4 * w] | (uint32_t)code[4 * w + 1] << 8 |
                                  (uint32_t)code[4 * w + 2] << 16 | (uint32_t)code[4 * w + 3] << 24;
    S.regs[R_IRQ / 4] |= IRQ_ECC_DONE;
    S.ecc_runs++;
}

static void ecc_decode_now(void)
{
    uint8_t code[108];
    for (int w = 0; w < 27; w++)
        for (int b = 0; b < 4; b++)
            code[4 * w + b] = (uint8_t)(S.regs[E_CODE0 / 4 + w] >> (8 * b));
    uint32_t addr[NFCSIM_BCH_TMAX];
    int n = nfcsim_bch_decode(ecc_t(), S.ecc_buf, S.ecc_fill, code, addr);
    /* An uncorrectable codeword is reported as one error more than the code can correct, for
       example 61 for t = 60, which still fits the six-bit field. */
    uint32_t count = n < 0 ? (uint32_t)ecc_t() + 1 : (uint32_t)n;
    S.regs[E_ERRSTATUS / 4] = (S.regs[E_ERRSTATUS / 4] & ~0x3Fu) | (count & 0x3F);
    /* On failure n is negative, so all 60 addresses become 0. */
    for (int i = 0; i < 60; i++)
        S.regs[E_EADDR0 / 4 + i] = i < n ? addr[i] : 0;
    S.regs[R_IRQ / 4] |= IRQ_ECC_DONE;
    S.ecc_runs++;
}

static unsigned t_of_mode(int mode) { return mode >= 6 && mode <= 21 ? k_t_of_type[(mode - 6) / 2] : 0; }

static void ecc_feed(uint32_t value, int bytes)
{
    if (!ecc_active() || S.ecc_full)
        return;
    uint32_t size = ecc_size();
    /* A codeword size the engine cannot hold disables collection, so neither an encode nor a
       decode follows. */
    if (size == 0 || size > NFCSIM_BCH_DATA_MAX)
        return;
    /* A bus word may reach past the end of the codeword; the bytes beyond the configured size are
       dropped. */
    for (int b = 0; b < bytes && S.ecc_fill < size; b++)
        S.ecc_buf[S.ecc_fill++] = (uint8_t)(value >> (8 * b));
    /* Encoding finishes by itself with the last data byte. Decoding still needs the stored code
       and waits for the write to E_CODE26. */
    if (S.ecc_fill == size) {
        S.ecc_full = 1;
        if (ecc_encoding())
            ecc_encode_done();
    }
}

/* ---- flash behind the chips ---- */

static uint32_t flash_column(uint32_t col) { return col * S.lane_mult; }

/* Assembles the row, lowest byte first, from the address cycle at index first. Reads and programs
   pass the number of column cycles; an erase sends no column and passes 0. Cycles 0x34, 0x12, 0x00
   give row 0x1234. */
static uint32_t row_of(int first)
{
    uint32_t row = 0;
    for (uint32_t i = 0; i < S.row_cycles; i++)
        row |= (uint32_t)S.addr[first + i] << (8 * i);
    return row;
}

/* Die and page of a row address on a chip select; -1 when outside. */
static int locate(int cs, uint32_t row, uint32_t *die, uint32_t *page)
{
    uint32_t d = 0;
    /* One row bit picks the second die of a chip select and is removed before the range check.
       With ddp_bit 18, row 0x40005 is page 5 of die 1; on chip select 1 with two dies each, that
       is array die 1 * 2 + 1 = 3. */
    if (S.ddp_bit && (row >> S.ddp_bit & 1)) {
        d = 1;
        row &= ~(1u << S.ddp_bit);
    }
    if (!S.flash || row >= S.blocks_pages) {
        proto_error("page address outside the array", R_SADDR);
        return -1;
    }
    *die = (uint32_t)cs * S.dies_per_cs + d;
    *page = row;
    return 0;
}

static uint8_t key_now(nfcsim_chip *chip, uint16_t key_reg)
{
    /* Register numbers from 0x100 up stand for the first feature byte, so one drift entry can be
       keyed to either kind of setting. */
    return key_reg < 0x100 ? chip->regs[key_reg] : chip->feature[0];
}

/* Loads the addressed page into the page register when 0x30 confirms a read, then adds the drift
   errors that the chip's current settings do not cancel. Later data port reads take their bytes
   from that register. */
static void flash_load(int cs)
{
    uint32_t die, page;
    S.mode = M_READ;
    S.sr[cs] = 0;
    S.pos = flash_column(S.addr[0] | (uint32_t)(S.col_cycles > 1 ? S.addr[1] : 0) << 8);
    /* M_NONE makes any later read of the data port a protocol error instead of returning an old
       page. */
    if (S.cmd_naddr < (int)(S.col_cycles + S.row_cycles)) { /* a maker's own short sequence */
        S.mode = M_NONE;
        return;
    }
    if (locate(cs, row_of((int)S.col_cycles), &die, &page) < 0)
        return;
    nandsim_array_read(die, page, S.page);
    nfcsim_chip *chip = &S.chip[cs];
    for (int i = 0; i < S.ndrift; i++) {
        nfcsim_drift *d = &S.drift[i];
        /* A drift entry names its die relative to the chip select, so the array die is converted
           back before comparing. */
        if (d->cs != cs || d->page != page || d->die != die - (uint32_t)cs * S.dies_per_cs)
            continue;
        /* The page reads without drift while the chip's setting equals the entry's key value,
           which is how a read retry succeeds. */
        if (key_now(chip, d->key_reg) == d->key_val)
            continue;
        /* Drifted cells: bits spread over the first 512 data bytes. */
        for (uint32_t b = 0; b < d->bits; b++) {
            /* The stride 97 is odd, so the first 4096 steps hit different bits and no flip cancels
               another within one entry. Step 0 gives bit 13 (byte 1, bit 5), step 1 bit 110 (byte
               13, bit 6). */
            uint32_t bit = (b * 97u + 13u) % 4096u;
            /* Only the copy in the page register is changed, so reloading the page with the right
               setting gives the data without these flips. */
            S.page[bit / 8] ^= (uint8_t)(1u << (bit & 7));
        }
    }
}

/* Carries out a program confirm: 0x11 only sets the first plane aside, while 0x10 and 0x15 write
   to the array and leave the result in S.sr for the status commands. */
static void flash_program(int cs, uint8_t c)
{
    /* Saved before the status is cleared, because a cache program (0x15) reports the previous
       result next to its own. */
    uint8_t prev = S.sr[cs] & 0x01;
    uint32_t die, page;
    S.sr[cs] = 0;
    if (S.cmd_naddr < (int)(S.col_cycles + S.row_cycles)) {
        proto_error("program with a short address", R_CMD);
        return;
    }
    if (locate(cs, row_of((int)S.col_cycles), &die, &page) < 0)
        return;
    if (c == 0x11) {
        /* The second plane's program command refills S.page with 0xFF, so the first plane needs
           its own copy. The array is written at the second confirm, and a failure of either plane
           shows up only then. */
        memcpy(S.plane, S.page, S.page_bytes);
        S.plane_pending = 1;
        S.plane_die = die;
        S.plane_page = page;
        return;
    }
    uint8_t fail = 0;
    int two = S.plane_pending;
    if (two) {
        S.plane_pending = 0;
        nandsim_array_note_two_plane();
        /* Bit 0 says that some plane failed, bit 1 names plane 0 and bit 2 plane 1. A failure of
           the first plane does not keep the second from being programmed. */
        if (nandsim_array_program(S.plane_die, S.plane_page, S.plane) < 0)
            fail |= 0x01 | 0x02; /* plane 0 */
    }
    /* A chip set to fail skips the array write, so the page keeps its former content. In a
       two-plane program the first plane has already been written by then. */
    if (S.chip[cs].status_fail || nandsim_array_program(die, page, S.page) < 0)
        fail |= (uint8_t)(0x01 | (two ? 0x04 : 0));
    /* The plane bits give way to the previous page's result: if that one failed and this one
       succeeded, the status is 0x02. */
    if (c == 0x15)
        fail = (uint8_t)((fail & 0x01) | prev << 1); /* bit 1: the previous page's result */
    S.sr[cs] = fail;
}

static void flash_erase(int cs)
{
    uint32_t die, page;
    S.sr[cs] = 0;
    if (S.cmd_naddr < (int)S.row_cycles) {
        proto_error("erase with a short address", R_CMD);
        return;
    }
    if (locate(cs, row_of(0), &die, &page) < 0)
        return;
    /* The row names a page, and the division gives its block, so any page of a block erases the
       whole block. */
    if (S.chip[cs].status_fail || nandsim_array_erase(die, page / S.frow.PpB) < 0)
        S.sr[cs] = 0x01;
}

/* The UID area repeats a 32-byte record eight times: 16 ID bytes, then their complements. A bit in
   uid_broken spoils the first complement byte of that copy. Byte 48, for example, is j = 16 of
   copy 1 and is flipped when bit 1 is set. */
static uint8_t uid_byte(nfcsim_chip *chip, uint32_t i)
{
    uint32_t j = i % 32, copy = (i / 32) % 8;
    if (j < 16)
        return chip->uid[j];
    uint8_t x = (uint8_t)~chip->uid[j - 16];
    return j == 16 && (chip->uid_broken >> copy) & 1 ? (uint8_t)(x ^ 0x01) : x;
}

/* One bus cycle of page data out of the chip (two bytes on a 16-bit bus). */
static uint32_t data_out(int bytes)
{
    nfcsim_chip *chip = cur_chip();
    uint32_t v = 0;
    for (int b = 0; b < bytes; b++) {
        uint8_t x = 0xFF;
        /* With two lanes the position advances twice per UID byte, so halving it puts the same
           byte on both lanes. */
        if (S.mode == M_UID && chip)
            x = uid_byte(chip, S.lane_mult == 2 ? S.pos / 2 : S.pos);
        else if (S.pos < S.page_bytes)
            x = S.page[S.pos];
        /* The position moves on even past the end of the page, where reads give 0xFF. */
        S.pos++;
        v |= (uint32_t)x << (8 * b);
    }
    return v;
}

static void data_in(uint32_t value, int bytes)
{
    for (int b = 0; b < bytes; b++, S.pos++)
        if (S.pos < S.page_bytes)
            S.page[S.pos] = (uint8_t)(value >> (8 * b));
}

/* A data port access while a chip is selected must follow a command that
 * moves data that way. */
static int data_ok(int write, uint32_t off)
{
    /* Without a present, selected chip this refuses quietly. Only a chip in the wrong mode is a
       protocol error. */
    if (selected() < 0 || !cur_chip())
        return 0;
    if (write ? S.mode == M_PROG : (S.mode == M_READ || S.mode == M_UID))
        return 1;
    proto_error(write ? "data without a command that takes data" : "data read without a command that outputs data",
                off);
    return 0;
}

/* ---- chips ---- */

static void chip_command(uint8_t c)
{
    int cs = selected();
    if (cs < 0) {
        proto_error("command without chip select", R_CMD);
        return;
    }
    /* Logged before the presence check, so commands sent to an empty chip select can be inspected
       too. */
    if (S.ncmds[cs] < CMD_MAX)
        S.cmds[cs][S.ncmds[cs]++] = c;
    nfcsim_chip *chip = cur_chip();
    /* The history is read before it is shifted: p1 is the command just before this one and p0 the
       one before that. */
    uint8_t p1 = S.prev_cmd[1], p0 = S.prev_cmd[0];
    S.prev_cmd[0] = p1;
    S.prev_cmd[1] = c;
    S.last_cmd = c;
    /* The address count is kept for the confirm commands before it restarts. In a read of 0x00,
       five address cycles and 0x30, the 0x30 sees 5 here. */
    S.cmd_naddr = S.addr_count;
    S.addr_count = 0;
    S.data_count = 0;
    S.out_pos = 0;
    if (!chip)
        return;
    /* One of these command pairs announces a UID read. The state survives 0x00, 0x30 and 0xED,
       which belong to the read itself, and any other command cancels it. */
    int uid_pair = (p1 == 0x30 && c == 0x65) || (p1 == 0x5A && c == 0xB5) || (p1 == 0x02 && c == 0x19);
    if (uid_pair)
        S.uid_armed = 1;
    else if (c != 0x00 && c != 0x30 && c != 0xED)
        S.uid_armed = 0;
    switch (c) {
    case 0xFF:
        /* A reset stays busy for the configured polls even with the ready interrupt enabled,
           because it does not go through go_busy. */
        S.busy_left = chip->busy_polls;
        chip->otp_armed = 0;
        S.mode = M_NONE;
        S.plane_pending = 0;
        S.uid_armed = 0;
        break;
    case 0x00:
        /* A 0x00 right after a status command returns to data output, so the loaded page and
           position are kept. Otherwise it begins a new read and the old page must no longer be
           readable. */
        if (S.mode != M_READ || p1 != 0x70)
            S.mode = M_NONE;
        break;
    case 0x05:
    case 0xED:
        break;
    case 0xE0:
        if (p1 != 0x05 || S.mode != M_READ)
            proto_error("column change without a loaded page", R_CMD);
        else
            S.pos = flash_column(S.addr[0] | (uint32_t)(S.col_cycles > 1 ? S.addr[1] : 0) << 8);
        break;
    case 0x80:
    case 0x81:
        S.mode = M_PROG;
        /* Bytes the host does not send are programmed as 0xFF. */
        memset(S.page, 0xFF, sizeof(S.page));
        S.pos = 0;
        break;
    case 0x10:
    case 0x15:
    case 0x11:
        /* The confirm must directly follow the 0x80 or 0x81 that took the data. With another
           command in between, nothing is programmed. */
        if (S.mode != M_PROG || p1 == 0x11 || (p1 != 0x80 && p1 != 0x81))
            proto_error("program confirm without a program", R_CMD);
        else
            flash_program(cs, c);
        /* Called after the program, so that the fail bits are in S.sr before a ready interrupt
           lets the handler read the status. */
        go_busy(chip);
        S.mode = M_NONE;
        break;
    case 0x60:
        S.mode = M_NONE;
        break;
    case 0xD0:
        if (p1 != 0x60)
            proto_error("erase confirm without an erase", R_CMD);
        else
            flash_erase(cs);
        go_busy(chip);
        break;
    case 0x19:
        /* The sequence 0x17, 0x04, 0x19 switches reads to the OTP data, and this lasts until a
           0xFF reset. */
        if (p0 == 0x17 && p1 == 0x04)
            chip->otp_armed = 1;
        break;
    case 0x30:
        go_busy(chip);
        /* OTP bytes come straight from the chip description through out_pos, so no array page is
           loaded. */
        if (chip->otp_armed)
            break;
        if (S.uid_armed) {
            S.mode = M_UID;
            S.pos = 0;
            S.uid_armed = 0;
        } else if (p1 == 0x00 && S.cmd_naddr > 0) {
            flash_load(cs);
        }
        break;
    default:
        break;
    }
}

/* Two paired chips answer together on the wide port, each on its own lane: 0x5A reads as 0x5A5A. */
static uint32_t lanes(nfcsim_chip *chip, uint8_t byte)
{
    if (chip->pair && (reg(R_CTRL) & CTRL_WIDE_PORT))
        return (uint32_t)byte | (uint32_t)byte << 8;
    return byte;
}

/* The last command decides what the port delivers: ID bytes, a chip register, OTP, page or UID
   data, or the status. */
static uint32_t chip_sdata_read(void)
{
    nfcsim_chip *chip = cur_chip();
    if (!chip || (chip->wide && !(reg(R_CTRL) & CTRL_WIDE_PORT)))
        return (reg(R_CTRL) & CTRL_WIDE_PORT) ? 0xFFFFu : 0xFFu; /* floating bus */
    switch (S.last_cmd) {
    case 0x90: {
        if (S.addr_count < 1) {
            proto_error("ID read before its address", R_SDATA);
            return 0xFF;
        }
        /* The ID is six bytes long; reading on gives zeros. */
        uint8_t b = S.out_pos < 6 ? chip->id[S.out_pos] : 0;
        S.out_pos++;
        return lanes(chip, b);
    }
    case 0x37:
        if (S.addr_count < 1)
            proto_error("register read before its address", R_SDATA);
        return lanes(chip, chip->regs[S.last_addr]);
    case 0x00:
    case 0x30:
    case 0xE0:
        /* Once the OTP bytes are used up, reads fall through to the ordinary page data check. */
        if (chip->otp_armed && (uint32_t)S.out_pos < chip->otp_len)
            return lanes(chip, chip->otp[S.out_pos++]);
        if (S.mode == M_READ || S.mode == M_UID)
            return data_out(bus_bytes());
        proto_error("read of data the simulator does not hold", R_SDATA);
        return 0xFF;
    case 0xED:
        if (S.mode == M_UID)
            return data_out(bus_bytes());
        proto_error("UID read before its address", R_SDATA);
        return 0xFF;
    case 0x70:
    case 0x71:
    case 0xF1:
    case 0xF2: {
        int cs = selected();
        /* Only 0x71 shows the bit for plane 1; the other status commands show the two lowest bits. */
        uint8_t fail = S.sr[cs];
        if (S.last_cmd != 0x71)
            fail = (uint8_t)(fail & 0x03);
        else
            fail = (uint8_t)(fail & 0x07);
        /* A ready chip without failures returns 0xE0 and a busy one 0x80. stuck_busy holds the
           busy value for as long as it is set. */
        uint8_t st = (uint8_t)((S.busy_left || chip->stuck_busy ? 0x00 : 0x60) | 0x80 | fail |
                               (chip->status_fail ? 0x01 : 0));
        return lanes(chip, st);
    }
    default:
        proto_error("data read without a command that outputs data", R_SDATA);
        return 0xFF;
    }
}

/* ---- bursts, page DMA, GDMA ---- */

static void burst_step(uint32_t bytes)
{
    /* Port accesses outside a started burst are not counted, so the completion interrupt comes
       once per burst. */
    if (!S.burst_left)
        return;
    S.burst_left = S.burst_left > bytes ? S.burst_left - bytes : 0;
    if (!S.burst_left)
        raise_irq(S.burst_to_chip ? IRQ_WDONE | IRQ_WDMA : IRQ_RDONE | IRQ_RDMA);
}

static uint8_t *dma_mem(uint32_t phys, uint32_t len, uint32_t off)
{
    uint8_t *p = (uint8_t *)hu_phys_to_virt(phys);
    uint8_t *end = len ? (uint8_t *)hu_phys_to_virt(phys + len - 1) : p;
    /* The whole range must be contiguous in host memory. Checking the last byte as well catches a
       buffer that runs past its registered region. */
    if (!p || !end || end != p + len - 1) {
        proto_error("DMA to unregistered memory", off);
        return NULL;
    }
    return p;
}

/* Bytes of the controller memory (NFC_MEMORY), little-endian words. */
static uint8_t mem_byte(uint32_t i) { return (uint8_t)(S.regs[R_MEMORY / 4 + i / 4] >> (8 * (i & 3))); }
/* Replaces one byte and keeps the other three of its word: byte 5 is bits 8 to 15 of word 1. */
static void mem_set(uint32_t i, uint8_t v)
{
    uint32_t *w = &S.regs[R_MEMORY / 4 + i / 4];
    *w = (*w & ~(0xFFu << (8 * (i & 3)))) | (uint32_t)v << (8 * (i & 3));
}

/* Shows the result of the current codeword in the ECC registers. Bit 0x10 of E_CSTATE1 tells the
   host that a result is waiting and is cleared after the last one. */
static void ndma_present(void)
{
    if (S.ndma_at >= S.ndma_n) {
        S.regs[E_CSTATE1 / 4] &= ~0x10u;
        return;
    }
    uint32_t *r = S.ndma_res[S.ndma_at];
    uint32_t k = S.ndma_index_override >= 0 ? (uint32_t)S.ndma_index_override : (uint32_t)S.ndma_at;
    /* The count sits in the low six bits and the codeword index from bit 16 up: two errors in
       codeword 3 read as 0x30002. */
    S.regs[E_ERRSTATUS / 4] = (r[0] & 0x3F) | k << 16;
    for (int i = 0; i < 60; i++)
        S.regs[E_EADDR0 / 4 + i] = i < (int)(r[0] & 0x3F) && r[0] <= NFCSIM_BCH_TMAX ? r[1 + i] : 0;
    S.regs[E_CSTATE1 / 4] |= 0x10u;
    raise_irq(IRQ_RDONE | IRQ_ECC_DONE);
}

/* A write to E_RSTART ends here: it releases the current result and presents the next. */
static void ndma_next(void)
{
    if (S.ndma_at < S.ndma_n) {
        S.ndma_at++;
        ndma_present();
    }
}

/* One page DMA run between the buffer at NDMA_ADDR and the selected chip:
 * codewords as SP_CFG describes them, their ECC codes and the spare bytes
 * in the controller memory. */
static void ndma_run(void)
{
    /* The register holds the number of codewords minus one. */
    uint32_t n = (reg(R_NDMA_SPCTRL) & 0x1F) + 1;
    uint32_t sizes = 0;
    /* The codewords lie back to back in the buffer, so their sizes add up to the length to check. */
    for (uint32_t i = 0; i < n; i++)
        sizes += reg(R_SP_CFG + 4 * i) & 0x3FFF;
    uint8_t *buf = dma_mem(reg(R_NDMA_ADDR), sizes, R_NDMA_ADDR);
    if (!buf || !(reg(R_NDMA_CTRL) & 1))
        return;
    int to_chip = (reg(R_CTRL) & CTRL_TO_CHIP) != 0;
    int with_ecc = (reg(R_CTRL) & CTRL_NDMA_ECC) != 0;
    uint32_t spare = reg(R_SPARE) & 0x7FF;
    if (to_chip ? !data_ok(1, R_PRSTART) : !data_ok(0, R_PRSTART))
        return;
    S.ndma_n = 0;
    S.ndma_at = 0;
    uint8_t code[108];
    for (uint32_t i = 0, at = 0; i < n; i++) {
        uint32_t cfg = reg(R_SP_CFG + 4 * i);
        /* Each descriptor holds the data size in bits 0-13, the code's place in controller memory
           in bits 14-26 and the engine mode above. 0xA8010400 means 1024 bytes, code at offset 4
           and mode 21, which corrects 60 bits. */
        uint32_t size = cfg & 0x3FFF, off = (cfg >> 14) & 0x1FFF;
        unsigned t = t_of_mode((int)(cfg >> 27));
        unsigned cb = t ? nfcsim_bch_code_bytes(t) : 0;
        /* Chips with their own ECC: one page-sized run the engine does not code. */
        if (size > NFCSIM_BCH_DATA_MAX && n == 1 && (to_chip ? !with_ecc : 1)) {
            t = 0;
            cb = 0;
        } else if (size > NFCSIM_BCH_DATA_MAX) {
            proto_error("codeword larger than the engine takes", R_SP_CFG + 4 * i);
            return;
        }
        if (to_chip) {
            for (uint32_t b = 0; b < size; b++)
                data_in(buf[at + b], 1);
            if (with_ecc && t) {
                nfcsim_bch_encode(t, buf + at, size, code);
                /* The codes are only placed in controller memory here. They reach the chip with
                   the spare bytes sent after all the data, so R_SPARE has to cover them. */
                for (unsigned b = 0; b < cb; b++)
                    mem_set(off + b, code[b]);
                S.ecc_runs++;
            }
        } else {
            for (uint32_t b = 0; b < size; b++)
                buf[at + b] = (uint8_t)data_out(1);
            if (with_ecc && t) {
                /* decoded below, once the spare bytes hold the codes */
                S.ndma_res[S.ndma_n][0] = 0;
                S.ndma_res[S.ndma_n][1] = at;
                S.ndma_res[S.ndma_n][2] = size | off << 16;
                S.ndma_res[S.ndma_n][3] = t;
                S.ndma_n++;
            }
        }
        at += size;
    }
    if (to_chip) {
        for (uint32_t b = 0; b < spare; b++)
            data_in(mem_byte(b), 1);
        raise_irq(IRQ_WDONE | IRQ_WDMA | (with_ecc ? IRQ_NDMA_ECC : 0));
        return;
    }
    for (uint32_t b = 0; b < spare; b++)
        mem_set(b, (uint8_t)data_out(1));
    /* decode now that the codes are in the controller memory */
    for (int k = 0; k < S.ndma_n; k++) {
        /* Taken into locals first, because the results written below overwrite these same
           elements. */
        uint32_t at = S.ndma_res[k][1], size = S.ndma_res[k][2] & 0xFFFF, off = S.ndma_res[k][2] >> 16;
        unsigned t = S.ndma_res[k][3];
        unsigned cb = nfcsim_bch_code_bytes(t);
        for (unsigned b = 0; b < cb; b++)
            code[b] = mem_byte(off + b);
        uint32_t addr[NFCSIM_BCH_TMAX];
        int e = nfcsim_bch_decode(t, buf + at, size, code, addr);
        S.ecc_runs++;
        /* As in the register-driven decode, an uncorrectable codeword counts as t + 1 errors. */
        S.ndma_res[k][0] = e < 0 ? t + 1 : (uint32_t)e;
        for (int i = 0; i < e; i++)
            S.ndma_res[k][1 + i] = addr[i];
    }
    ndma_present();
    /* Without coded data there are no results to step through, so completion is raised at once.
       Otherwise ndma_present has raised the interrupt flags and only the DMA flag is added. */
    if (!S.ndma_n)
        raise_irq(IRQ_RDONE | IRQ_RDMA);
    else
        S.regs[R_IRQ / 4] |= IRQ_RDMA;
}

/* The GDMA channel moves one burst between memory and NFC_LDATA. */
static int gdma_run(void)
{
    if (!(S.gdma[G_CHCTRL / 4] & 1) || S.gdma[G_EXTREQ / 4] != 0x40000u)
        return 0;
    /* The enable bit clears itself, so the channel must be armed again for each transfer. */
    S.gdma[G_CHCTRL / 4] &= ~1u;
    uint32_t len = reg(R_DSIZE);
    int to_chip = (reg(R_CTRL) & CTRL_TO_CHIP) != 0;
    uint32_t mem_addr = to_chip ? S.gdma[G_ST_SADR / 4] : S.gdma[G_ST_DADR / 4];
    uint32_t port = to_chip ? S.gdma[G_ST_DADR / 4] : S.gdma[G_ST_SADR / 4];
    if (port != LDATA_PHYS) {
        proto_error("GDMA not on the controller's data port", R_PRSTART);
        return 1;
    }
    /* The channel counts in units of 32 bytes, so 1024 bytes need a count of at least 32. */
    if (S.gdma[G_HCOUNT / 4] * 32u < len) {
        proto_error("GDMA count shorter than the transfer", R_PRSTART);
        return 1;
    }
    uint8_t *m = dma_mem(mem_addr, len, R_PRSTART);
    if (!m)
        return 1;
    /* Only whole words move: a length of 10 transfers 8 bytes. */
    for (uint32_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w;
        if (to_chip) {
            memcpy(&w, m + i, 4);
            if (data_ok(1, R_LDATA))
                data_in(w, 4);
        } else {
            w = data_ok(0, R_LDATA) ? data_out(4) : 0xFFFFFFFFu;
            memcpy(m + i, &w, 4);
        }
        ecc_feed(w, 4);
    }
    raise_irq(to_chip ? IRQ_WDONE | IRQ_WDMA : IRQ_RDONE | IRQ_RDMA);
    return 1;
}

static void start_transfer(void)
{
    /* Page DMA takes precedence, then an armed GDMA channel. With neither, only the counter is set
       up, and the R_LDATA accesses that follow carry the data. */
    if (reg(R_CTRL) & CTRL_NDMA) {
        ndma_run();
        return;
    }
    if (gdma_run())
        return;
    S.burst_left = reg(R_DSIZE);
    S.burst_to_chip = (reg(R_CTRL) & CTRL_TO_CHIP) != 0;
}

/* The GDMA registers are plain storage. Arming the channel moves nothing until R_PRSTART is
   written. */
static uint32_t grd(void *ctx, uint32_t off)
{
    (void)ctx;
    return off < G_WINDOW ? S.gdma[off / 4] : 0;
}

static void gwr(void *ctx, uint32_t off, uint32_t value)
{
    (void)ctx;
    if (off < G_WINDOW)
        S.gdma[off / 4] = value;
}

/* ---- window callbacks ---- */

static uint32_t rd(void *ctx, uint32_t off)
{
    (void)ctx;
    uint32_t v;
    switch (off) {
    case R_SDATA:
        v = chip_sdata_read();
        break;
    case R_STATUS: {
        nfcsim_chip *chip = cur_chip();
        /* Taken before the countdown: with busy_polls = 2, two reads see busy, the second one sets
           the edge flag, and the third sees ready. */
        int busy = chip && (chip->stuck_busy || S.busy_left);
        if (chip && S.busy_left && --S.busy_left == 0)
            S.regs[R_IRQ / 4] |= IRQ_RB_EDGE;
        v = (busy ? 0 : 0x80000000u) | 0x40000000u;
        break;
    }
    case R_WDATA:
    case R_LDATA:
        v = data_ok(0, off) ? data_out(4) : 0xFFFFFFFFu;
        /* Only R_LDATA counts towards a burst; R_WDATA moves a word without touching the counter. */
        if (off == R_LDATA)
            burst_step(4);
        ecc_feed(v, 4);
        break;
    case R_MDATA:
        v = data_ok(0, off) ? data_out(2) : 0xFFFFu;
        ecc_feed(v, 2);
        break;
    default:
        v = off < WINDOW ? reg(off) : 0;
        break;
    }
    log_access(off, v, 0);
    return v;
}

static void wr(void *ctx, uint32_t off, uint32_t value)
{
    (void)ctx;
    /* Logged before the write takes effect, so accesses made by an interrupt handler it triggers
       appear after it. */
    log_access(off, value, 1);
    if (off >= WINDOW)
        return;
    switch (off) {
    case R_CMD:
        chip_command((uint8_t)value);
        return;
    case R_SADDR:
        if (selected() < 0)
            proto_error("address without chip select", off);
        else if (S.addr_count == 0 && S.ncmds[selected()] == 0)
            proto_error("address without command", off);
        /* Only eight cycles are stored, but all are counted, so a confirm command sees the real
           number. */
        if (S.addr_count < 8)
            S.addr[S.addr_count] = (uint8_t)value;
        S.addr_count++;
        S.last_addr = (uint8_t)value;
        /* For 0xED the address itself starts the UID output, with no confirm command following. */
        if (S.last_cmd == 0xED && cur_chip()) {
            S.mode = M_UID;
            S.pos = 0;
            go_busy(cur_chip());
        } else if ((S.last_cmd == 0x80 || S.last_cmd == 0x81) && S.addr_count == (int)S.col_cycles) {
            S.pos = flash_column(S.addr[0] | (uint32_t)(S.col_cycles > 1 ? S.addr[1] : 0) << 8);
        }
        return;
    case R_SDATA: {
        nfcsim_chip *chip = cur_chip();
        if (selected() < 0) {
            proto_error("data without chip select", off);
            return;
        }
        if (!chip)
            return;
        if (S.last_cmd == 0x36 || S.last_cmd == 0xA1) {
            if (S.addr_count < 1)
                proto_error("register write before its address", off);
            chip->regs[S.last_addr] = (uint8_t)value;
        } else if (S.last_cmd == 0xEF) {
            /* The feature value has four bytes; more are accepted and ignored. */
            if (S.data_count < 4)
                chip->feature[S.data_count] = (uint8_t)value;
        } else if (S.mode == M_PROG) {
            data_in(value, bus_bytes());
        } else {
            proto_error("data without a command that takes data", off);
        }
        S.data_count++;
        return;
    }
    case R_WDATA:
    case R_LDATA:
        if (data_ok(1, off))
            data_in(value, 4);
        if (off == R_LDATA)
            burst_step(4);
        ecc_feed(value, 4);
        return;
    case R_MDATA:
        if (data_ok(1, off))
            data_in(value, 2);
        ecc_feed(value, 2);
        return;
    case R_IRQ:
        /* Writing a 1 clears that flag, and zeros leave the others pending. */
        S.regs[R_IRQ / 4] &= ~value;
        return;
    case R_PRSTART:
        start_transfer();
        return;
    case E_RSTART:
        ndma_next();
        return;
    case R_CTRL: {
        uint32_t old = reg(R_CTRL);
        S.regs[off / 4] = value;
        /* Only switching the engine on restarts the codeword. Rewriting the register with the bit
           already set keeps the bytes collected so far. */
        if (!(old & CTRL_ECC_ON) && (value & CTRL_ECC_ON))
            ecc_reset();
        return;
    }
    case E_CLEAR:
        ecc_reset();
        /* The error count survives the clear, while the fields above it go to zero. */
        S.regs[E_ERRSTATUS / 4] &= 0x3Fu;
        return;
    case E_CODE26:
        S.regs[off / 4] = value;
        if (ecc_active() && !ecc_encoding()) {
            /* The decoder needs the complete data first, so the order is data, then code words,
               with E_CODE26 last. */
            if (!S.ecc_full)
                proto_error("ECC code loaded before the codeword's data", off);
            else
                ecc_decode_now();
        }
        return;
    default:
        if (off >= E_EADDR0 && off <= E_EADDR59)
            return; /* read-only */
        S.regs[off / 4] = value;
        return;
    }
}

/* ECC code bytes of a data ECC type (media-type bits 8-11). */
static uint32_t code_bytes_of_type(uint32_t type)
{
    static const uint8_t k_code[9] = {0, 7, 14, 21, 28, 42, 70, 105, 11};
    return type < 9 ? k_code[type] : 0;
}

/* Derives the bus geometry from a feature table row and creates the matching flash array for every
   chip select. Returns -1 if the page is too large or the array cannot be created. */
static int flash_setup(const NAND_IO_FEATURE *row, uint32_t blocks, int pair, int wide)
{
    NAND_IO_FEATURE f = *row;
    S.lane_mult = (pair || wide) ? 2 : 1;
    /* Two paired chips form one page of twice the size. A wide chip keeps the row's sizes, and
       only its column addresses count in two-byte units. */
    if (pair) {
        f.PageSize = (uint16_t)(f.PageSize * 2);
        f.SpareSize = (uint16_t)(f.SpareSize * 2);
    }
    if ((uint32_t)f.PageSize + f.SpareSize > PAGE_MAX)
        return -1;
    S.frow = f;
    S.col_cycles = row->ucColCycle;
    S.row_cycles = row->ucRowCycle;
    S.ddp_bit = row->ucDDPBit;
    S.dies_per_cs = row->ucDDPBit ? 2 : 1;
    S.page_bytes = (uint32_t)f.PageSize + f.SpareSize;
    /* Pages per die, the limit locate checks against. A block count of 0 takes the size from the
       row. */
    S.blocks_pages = (blocks ? blocks : row->BpD) * (uint32_t)row->PpB;
    /* tag position of the chip layer's page layout */
    uint32_t type = (f.MediaType >> 8) & 0xF;
    uint32_t cw = (f.MediaType & 0x3000) ? 1024 : 512;
    /* Total code size of a page, rounded up to whole words. Type 7 with an 8192-byte page and
       1024-byte codewords gives 105 * 8 = 840 bytes, or 210 words. */
    uint32_t words = type ? (code_bytes_of_type(type) * (f.PageSize / cw) + 3) / 4 : 0;
    if (nandsim_array_create(&f, NFCSIM_CS_MAX * S.dies_per_cs, blocks ? blocks : row->BpD,
                             f.PageSize + 4 + 4 * words, S.seed ? S.seed : 1) < 0)
        return -1;
    S.flash = 1;
    return 0;
}

/* Pairing and bus width are taken from chip 0 and apply to all chip selects, so chip 0 has to be
   described before this call. */
int nfcsim_flash_setup(const NAND_IO_FEATURE *row, uint32_t blocks)
{
    if (!row)
        return -1;
    return flash_setup(row, blocks, S.chip[0].pair, S.chip[0].wide);
}

void nfcsim_drift_page(const nfcsim_drift *d)
{
    /* The entry is copied. Entries beyond DRIFT_MAX are ignored, and the list is emptied only by
       attaching again. */
    if (S.ndrift < DRIFT_MAX)
        S.drift[S.ndrift++] = *d;
}

uint32_t nfcsim_irq_line(void) { return S.regs[R_IRQ / 4] & S.regs[R_IRQCFG / 4] & (IRQ_RB | IRQ_WDMA | IRQ_RDMA); }
void nfcsim_raise_irq(uint32_t flags) { raise_irq(flags); }

void nfcsim_set_irq_handler(void (*fn)(void *), void *ctx)
{
    S.irq_fn = fn;
    S.irq_ctx = ctx;
}

void nfcsim_set_boot_status(uint32_t v) { S.regs[E_BASE / 4] = v; }
/* A value of 0 or more is reported as the index of every codeword; a negative one restores the
   real index. */
void nfcsim_ndma_report_index(int32_t k) { S.ndma_index_override = k; }

/* Starts from a zeroed state and takes over the controller and GDMA windows. An earlier attachment
   is released first, because clearing the state would lose its log buffer and leave its windows
   registered. */
void nfcsim_attach(uint32_t seed)
{
    if (S.attached)
        nfcsim_detach();
    memset(&S, 0, sizeof(S));
    fprintf(stderr, "nfcsim: seed %u\n", (unsigned)seed);
    S.log = (nfcsim_access *)calloc(LOG_MAX, sizeof(nfcsim_access));
    S.base = (uint32_t)hu_io_base(HU_IO_NFC);
    S.attached = 1;
    S.cs = -1;
    /* All four select bits high: no chip is selected. */
    S.regs[R_CTRL / 4] = 0xF0000000u;
    S.regs[R_STATUS / 4] = 0;
    S.ndma_index_override = -1;
    srand(seed);
    S.seed = seed;
    hu_io_register(S.base, WINDOW, rd, wr, NULL);
    hu_io_register(hu_io_base(HU_IO_GDMA), G_WINDOW, grd, gwr, NULL);
    /* The board's GPIO window comes with the flash array; a small one until
     * a test sets the real geometry. */
    static const NAND_IO_FEATURE k_small = {{"nfcsim", "", ""}, {{0, 0, 0, 0, 0, 0}}, 4, 0, 0, 64, 2048, 64,
                                            2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL};
    flash_setup(&k_small, 4, 0, 0);
}

/* Does nothing when not attached, so calling it twice is harmless. Counters and the last error
   message stay readable until the next attach. */
void nfcsim_detach(void)
{
    if (!S.attached)
        return;
    hu_io_unregister(S.base);
    hu_io_unregister(hu_io_base(HU_IO_GDMA));
    nandsim_destroy();
    free(S.log);
    S.log = NULL;
    S.attached = 0;
}

/* Gives direct access to the chip description for tests to fill in; attaching again clears what
   was set. */
nfcsim_chip *nfcsim_chip_at(int cs) { return cs >= 0 && cs < NFCSIM_CS_MAX ? &S.chip[cs] : NULL; }
size_t nfcsim_log_count(void) { return S.log_n; }
/* The entry belongs to the log buffer, which nfcsim_detach frees. */
const nfcsim_access *nfcsim_log_at(size_t i) { return i < S.log_n ? &S.log[i] : NULL; }
void nfcsim_log_clear(void)
{
    S.log_n = 0;
    /* The command lists go too, so an address cycle sent before the next command is again reported
       as a protocol error. */
    memset(S.ncmds, 0, sizeof(S.ncmds));
}
unsigned nfcsim_protocol_errors(void) { return S.proto_errors; }
const char *nfcsim_last_protocol_error(void) { return S.proto_msg; }
size_t nfcsim_commands(int cs, uint8_t *out, size_t max)
{
    if (cs < 0 || cs >= NFCSIM_CS_MAX)
        return 0;
    /* Returns the number copied, limited by max and by the CMD_MAX commands recorded per chip
       select. */
    size_t n = S.ncmds[cs] < max ? S.ncmds[cs] : max;
    memcpy(out, S.cmds[cs], n);
    return n;
}
/* Counts encodes and decodes together, from both the register-driven engine and page DMA. */
unsigned long nfcsim_ecc_runs(void) { return S.ecc_runs; }
