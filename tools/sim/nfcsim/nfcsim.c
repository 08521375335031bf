/* Register-level NAND controller simulator (see nfcsim.h). */
#include "nfcsim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hukernel_test.h"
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
    R_ECC = 0x200,
    E_CTRL = R_ECC + 0x00,
    E_ERRSTATUS = R_ECC + 0x04,
    E_BASE = R_ECC + 0x08,
    E_MASK = R_ECC + 0x0C,
    E_CLEAR = R_ECC + 0x10,
    E_RSTART = R_ECC + 0x14,
    E_CODE0 = R_ECC + 0x30,
    E_CODE26 = R_ECC + 0x98,
    E_EADDR0 = R_ECC + 0xA0,
    E_EADDR59 = R_ECC + 0xA0 + 59 * 4,
    R_MEMORY = R_ECC + 0x200,
    WINDOW = R_MEMORY + 1024 * 4,
};

#define CTRL_ECC_ON (1u << 17)
#define CTRL_WIDE_PORT (1u << 10)
#define IRQ_ECC_DONE (1u << 7)
#define LOG_MAX 65536
#define CMD_MAX 4096

static struct {
    int attached;
    uint32_t base;
    uint32_t regs[WINDOW / 4];
    nfcsim_chip chip[NFCSIM_CS_MAX];
    /* bus state of the selected chip */
    int cs;
    uint8_t last_cmd;
    int addr_count;
    int out_pos;
    uint8_t last_addr;
    int data_count;
    uint8_t prev_cmd[2];
    uint32_t busy_left;
    /* ECC engine */
    uint8_t ecc_buf[NFCSIM_BCH_DATA_MAX];
    uint32_t ecc_fill;
    int ecc_full;
    unsigned long ecc_runs;
    /* log and checks */
    nfcsim_access *log;
    size_t log_n;
    unsigned proto_errors;
    char proto_msg[160];
    uint8_t cmds[NFCSIM_CS_MAX][CMD_MAX];
    size_t ncmds[NFCSIM_CS_MAX];
} S;

static const uint8_t k_t_of_type[8] = {4, 6, 8, 12, 16, 24, 40, 60};

static void proto_error(const char *what, uint32_t off)
{
    S.proto_errors++;
    snprintf(S.proto_msg, sizeof(S.proto_msg), "%s (register 0x%03X)", what, (unsigned)off);
    fprintf(stderr, "nfcsim: protocol error: %s\n", S.proto_msg);
}

static void log_access(uint32_t off, uint32_t value, int write)
{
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
    uint32_t bits = (reg(R_CTRL) >> 28) & 0xF;
    for (int cs = 0; cs < NFCSIM_CS_MAX; cs++)
        if (bits == (0xFu & ~(1u << cs)))
            return cs;
    return -1;
}

static nfcsim_chip *cur_chip(void)
{
    int cs = selected();
    return cs >= 0 && S.chip[cs].present ? &S.chip[cs] : NULL;
}

/* ---- ECC engine ---- */

static int ecc_mode(void) { return (int)(reg(E_CTRL) & 0x1F); }
static uint32_t ecc_size(void) { return (reg(E_CTRL) >> 16) & 0x7FF; }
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
    uint32_t count = n < 0 ? (uint32_t)ecc_t() + 1 : (uint32_t)n;
    S.regs[E_ERRSTATUS / 4] = (S.regs[E_ERRSTATUS / 4] & ~0x3Fu) | (count & 0x3F);
    for (int i = 0; i < 60; i++)
        S.regs[E_EADDR0 / 4 + i] = i < n ? addr[i] : 0;
    S.regs[R_IRQ / 4] |= IRQ_ECC_DONE;
    S.ecc_runs++;
}

static void ecc_feed(uint32_t value, int bytes)
{
    if (!ecc_active() || S.ecc_full)
        return;
    uint32_t size = ecc_size();
    if (size == 0 || size > NFCSIM_BCH_DATA_MAX)
        return;
    for (int b = 0; b < bytes && S.ecc_fill < size; b++)
        S.ecc_buf[S.ecc_fill++] = (uint8_t)(value >> (8 * b));
    if (S.ecc_fill == size) {
        S.ecc_full = 1;
        if (ecc_encoding())
            ecc_encode_done();
    }
}

/* ---- chips ---- */

static void chip_command(uint8_t c)
{
    int cs = selected();
    if (cs < 0) {
        proto_error("command without chip select", R_CMD);
        return;
    }
    if (S.ncmds[cs] < CMD_MAX)
        S.cmds[cs][S.ncmds[cs]++] = c;
    nfcsim_chip *chip = cur_chip();
    uint8_t p1 = S.prev_cmd[1], p0 = S.prev_cmd[0];
    S.prev_cmd[0] = p1;
    S.prev_cmd[1] = c;
    S.last_cmd = c;
    S.addr_count = 0;
    S.data_count = 0;
    S.out_pos = 0;
    if (!chip)
        return;
    switch (c) {
    case 0xFF:
        S.busy_left = chip->busy_polls;
        chip->otp_armed = 0;
        break;
    case 0x19:
        if (p0 == 0x17 && p1 == 0x04)
            chip->otp_armed = 1;
        break;
    case 0x30:
        S.busy_left = chip->busy_polls;
        break;
    default:
        break;
    }
}

static uint32_t lanes(nfcsim_chip *chip, uint8_t byte)
{
    if (chip->pair && (reg(R_CTRL) & CTRL_WIDE_PORT))
        return (uint32_t)byte | (uint32_t)byte << 8;
    return byte;
}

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
        uint8_t b = S.out_pos < 6 ? chip->id[S.out_pos] : 0;
        S.out_pos++;
        return lanes(chip, b);
    }
    case 0x37:
        if (S.addr_count < 1)
            proto_error("register read before its address", R_SDATA);
        return lanes(chip, chip->regs[S.last_addr]);
    case 0x30:
        if (chip->otp_armed && (uint32_t)S.out_pos < chip->otp_len)
            return lanes(chip, chip->otp[S.out_pos++]);
        proto_error("read of data the simulator does not hold", R_SDATA);
        return 0xFF;
    case 0x70: {
        uint8_t st = (uint8_t)((S.busy_left || chip->stuck_busy ? 0x00 : 0x60) | 0x80 | (chip->status_fail ? 0x01 : 0));
        return lanes(chip, st);
    }
    default:
        proto_error("data read without a command that outputs data", R_SDATA);
        return 0xFF;
    }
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
        int busy = chip && (chip->stuck_busy || S.busy_left);
        if (chip && S.busy_left)
            S.busy_left--;
        v = (busy ? 0 : 0x80000000u) | 0x40000000u;
        break;
    }
    case R_WDATA:
    case R_LDATA:
        v = 0xFFFFFFFFu;
        ecc_feed(v, 4);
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
        S.addr_count++;
        S.last_addr = (uint8_t)value;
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
            if (S.data_count < 4)
                chip->feature[S.data_count] = (uint8_t)value;
        } else {
            proto_error("data without a command that takes data", off);
        }
        S.data_count++;
        return;
    }
    case R_WDATA:
    case R_LDATA:
        ecc_feed(value, 4);
        return;
    case R_IRQ:
        S.regs[R_IRQ / 4] &= ~value;
        return;
    case R_CTRL: {
        uint32_t old = reg(R_CTRL);
        S.regs[off / 4] = value;
        if (!(old & CTRL_ECC_ON) && (value & CTRL_ECC_ON))
            ecc_reset();
        return;
    }
    case E_CLEAR:
        ecc_reset();
        return;
    case E_CODE26:
        S.regs[off / 4] = value;
        if (ecc_active() && !ecc_encoding()) {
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
    S.regs[R_CTRL / 4] = 0xF0000000u;
    srand(seed);
    hu_io_register(S.base, WINDOW, rd, wr, NULL);
}

void nfcsim_detach(void)
{
    if (!S.attached)
        return;
    hu_io_unregister(S.base);
    free(S.log);
    S.log = NULL;
    S.attached = 0;
}

nfcsim_chip *nfcsim_chip_at(int cs) { return cs >= 0 && cs < NFCSIM_CS_MAX ? &S.chip[cs] : NULL; }
size_t nfcsim_log_count(void) { return S.log_n; }
const nfcsim_access *nfcsim_log_at(size_t i) { return i < S.log_n ? &S.log[i] : NULL; }
void nfcsim_log_clear(void)
{
    S.log_n = 0;
    memset(S.ncmds, 0, sizeof(S.ncmds));
}
unsigned nfcsim_protocol_errors(void) { return S.proto_errors; }
const char *nfcsim_last_protocol_error(void) { return S.proto_msg; }
size_t nfcsim_commands(int cs, uint8_t *out, size_t max)
{
    if (cs < 0 || cs >= NFCSIM_CS_MAX)
        return 0;
    size_t n = S.ncmds[cs] < max ? S.ncmds[cs] : max;
    memcpy(out, S.cmds[cs], n);
    return n;
}
unsigned long nfcsim_ecc_runs(void) { return S.ecc_runs; }
