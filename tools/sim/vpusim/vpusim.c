/* Register-level VPU simulator (see vpusim.h). */
#include "vpusim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The simulator's own view of the register window. */
enum {
    /* Byte offsets; the stored value is at `regs[offset / 4]`. Several of them, such as R_PC and
       R_IRQ_STATUS, are answered from live state in sim_read instead. */
    R_RUN = 0x000,
    R_DOWNLOAD = 0x004,
    R_IRQ_CLEAR = 0x00C,
    R_IRQ_STATUS = 0x010,
    R_PC = 0x018,
    R_RESET = 0x024,
    R_RESET_STATUS = 0x034,
    R_CODE_BUF = 0x100,
    R_BUSY = 0x160,
    R_COMMAND = 0x164,
    R_INDEX = 0x168,
    R_STD = 0x16C,
    R_IRQ_ENABLE = 0x170,
    R_REASON = 0x174,
    R_AUX = 0x178,
    R_RET_VERSION = 0x1C0,
    R_PARA_BUF = 0x108,
    R_BS_PARAM = 0x114,
    R_RD = 0x120,
    R_WR = 0x124,
    R_DISP = 0x150,
    R_SETTLE = 0x0FFC,
    R_ID0 = 0x1050,
    R_ID1 = 0x1054,
    R_ID2 = 0x1058,
    R_BUS_CTRL = 0x10F0,
    R_BUS_STATUS = 0x10F4,
};

/* The boot succeeds only after exactly this many words came through R_DOWNLOAD, in order. */
#define BOOT_WORDS 2048u

extern const unsigned short bit_code_111[];
extern const unsigned short bit_code_319[];
extern const unsigned short bit_code_213[];

/* Indexed by `cfg.revision`. Sizes are written in bytes and halved to 16-bit words: 0x3E000 bytes
   are 126976 words. The last two rows share an image and differ only in their IDs. */
static const struct {
    u32 id0, id1, id2;
    const unsigned short *image;
    u32 words;
} s_revs[4] = {
    {0, 0, 0, bit_code_111, 0x3E000 / 2},
    {0x0000F0A1u, 0x13352ADu, 0x00020001u, bit_code_319, 0x39000 / 2},
    {0x0000F0A1u, 0x1332ADFu, 0x00010001u, bit_code_213, 0x3E000 / 2},
    {0x0000F0A1u, 0x1330363u, 0x00010003u, bit_code_213, 0x3E000 / 2},
};

/* At most one event is in flight. EV_NONE with the busy flag still set is how a waiting picture
   looks to sim_write. */
enum { EV_NONE, EV_COMMAND, EV_BOOT };

/* The one simulator instance. There is no lock, so register access and the vpusim_* calls must not
   overlap between threads. */
static struct sim {
    int active;
    vpusim_config cfg;
    hu_ioaddr_t base;
    u32 regs[VPUSIM_WINDOW_SIZE / 4];
    int running;
    u32 pc;
    u32 irq_status;
    /* work in flight */
    int event, event_cmd;
    /* Ticks until the event finishes. A tick is a register read or one step of vpusim_interrupt,
       so the simulated time does not follow the clock. */
    unsigned event_left;
    /* reset, drain, settle */
    int resetting;
    unsigned reset_left;
    int draining;
    unsigned drain_left;
    unsigned settle_left;
    /* download of the boot words */
    u32 next_word;
    int download_bad;
    int code_ok;
    /* command-issue order since the last command: 1 busy, 2 index, 3 std, 4 aux */
    int issue_stage;
    /* Grows as needed, is owned here and is freed by vpusim_destroy. */
    vpusim_write *log;
    size_t log_len, log_cap;
    char error[160];
    vpusim_stats stats;
    int timing;
    /* One decoder instance. `st` has to stay the last member, because command 2 clears everything
       in front of it and keeps the statistics. */
    struct dinst {
        u32 bs_start, bs_size;
        u32 width, height, delay;
        u32 luma[32];
        u32 fb_count;
        /* Buffers decoded but not yet displayed, with their picture orders. Only the first `nheld`
           entries count, and they are not sorted. */
        int held_idx[32];
        u32 held_order[32];
        u32 nheld;
        /* Why a picture is waiting: `stalled` ends when the write pointer moves, `stopped_early`
           when the reason register is cleared. */
        int stalled, stopped_early;
        vpusim_dec_stats st;
    } dec[8];
    /* One encoder instance, filled by command 1. `pics` counts pictures since then and decides
       where key pictures fall. */
    struct einst {
        u32 std, aux, bs_start, bs_size, width, height, rate, gop, fb_count, pics;
        vpusim_enc_stats st;
    } enc[8];
    struct {
        u32 tab_mode, tab_idx;
        /* `raw3` has two uses: the decoder's code minimums in its first 64 words, or the encoder's
           code tables, two of 256 entries and then two of 16. */
        u32 raw3[600], maxw[64], ptrw[64], valw[348];
        u32 qv[3][64];
        u32 qcomp, qidx;
        u32 r3224, block;
        unsigned runs, decoded, encoded;
    } jpu;
} S;

static unsigned long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static void set_error(const char *text)
{
    snprintf(S.error, sizeof S.error, "%s", text);
}

/* Clearing first leaves the fault switches off. The -1 in `stop_after_reads` is needed because 0
   would stop the processor at the first tick. */
void vpusim_default_config(vpusim_config *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    cfg->revision = VPUSIM_REV_30363;
    cfg->version = 0x00030513u;
    cfg->latency = 3;
    cfg->reset_reads = 2;
    cfg->drain_reads = 2;
    cfg->settle_reads = 1;
    cfg->irq_wait_steps = 1000;
    cfg->boot_end = VPUSIM_BOOT_DONE;
    cfg->stop_on_command = VPUSIM_STOP_NONE;
    cfg->stop_after_reads = -1;
    cfg->pc_running = 0x2400;
}

/* A revision outside the table falls back to row 0. `words` may be NULL when only the image is
   wanted. */
static const unsigned short *image_of(u32 *words)
{
    int r = S.cfg.revision >= 0 && S.cfg.revision < 4 ? S.cfg.revision : 0;
    if (words)
        *words = s_revs[r].words;
    return s_revs[r].image;
}

const u16 *vpusim_expected_image(u32 *words) { return image_of(words); }

/* Bits not enabled in R_IRQ_ENABLE are lost, and if none is left no interrupt appears. Raised bits
   add up in R_REASON until the caller writes that register. */
static void raise_reason(u32 bits)
{
    bits &= S.regs[R_IRQ_ENABLE / 4];
    if (!bits)
        return;
    S.regs[R_REASON / 4] |= bits;
    S.irq_status = 1;
}

/* Drops the work in flight without touching the busy flag, so a command cut off here looks like a
   hang to the caller. */
static void stop_processor(void)
{
    S.running = 0;
    S.event = EV_NONE;
}

/* The code buffer holds the image reversed in groups of four words. */
static int code_buffer_matches(void)
{
    u32 words;
    const unsigned short *img = image_of(&words);
    u32 phys = S.regs[R_CODE_BUF / 4];
    const unsigned short *code = hu_phys_to_virt(phys);
    const unsigned char *end = hu_phys_to_virt(phys + words * 2 - 1);
    /* Both ends must be mapped and lie the same distance apart in host memory as in physical
       memory; only then can the loop walk one pointer. */
    if (!code || !end || end != (const unsigned char *)code + words * 2 - 1) {
        set_error("boot: code buffer is not in registered memory");
        return 0;
    }
    for (u32 i = 0; i < words; i++) {
        /* Word 0 is compared with image word 3, word 1 with 2, and word 5 with 6. The bound skips
           partners that an incomplete last group does not have. */
        u32 src = (i & ~3u) + 3 - (i & 3u);
        if (src < words && code[i] != img[src]) {
            char msg[96];
            snprintf(msg, sizeof msg, "boot: code buffer word %u differs", (unsigned)i);
            set_error(msg);
            return 0;
        }
    }
    return 1;
}

/* ---- decoder commands on the synthetic stream ---- */
static struct dinst *cur_dec(void) { return &S.dec[S.regs[R_INDEX / 4] & 7]; }

/* Wraps once at the ring's end: with start 0x1000 and size 0x400, address 0x1402 becomes 0x1002. A
   size of 0 means no ring is set up. */
static u8 *bs_byte(struct dinst *d, u32 addr)
{
    if (d->bs_size && addr >= d->bs_start + d->bs_size)
        addr -= d->bs_size;
    return hu_phys_to_virt(addr);
}

/* Bytes between read and write pointer: in a 1024-byte ring with the reader at offset 1000 and the
   writer at 24, that is 48. Equal pointers count as empty, so a ring cannot be filled completely. */
static u32 bs_avail(struct dinst *d)
{
    u32 rd = S.regs[R_RD / 4], wr = S.regs[R_WR / 4];
    if (!d->bs_size)
        return 0;
    return wr >= rd ? wr - rd : wr + d->bs_size - rd;
}

/* Puts the word together byte by byte, lowest first, so it may straddle the ring's end. Unmapped
   bytes read as 0. */
static u32 bs_word(struct dinst *d, u32 at)
{
    u32 v = 0;
    for (int i = 0; i < 4; i++) {
        u8 *b = bs_byte(d, at + (u32)i);
        v |= (u32)(b ? *b : 0) << (8 * i);
    }
    return v;
}

static void bs_advance(struct dinst *d, u32 n)
{
    u32 rd = S.regs[R_RD / 4] + n;
    if (rd >= d->bs_start + d->bs_size)
        rd -= d->bs_size;
    S.regs[R_RD / 4] = rd;
}

static void put_u32(u32 phys, u32 v)
{
    u8 *p = hu_phys_to_virt(phys);
    if (p)
        memcpy(p, &v, 4);
}

/* Finishes in each case, even without enough data. R_RET_VERSION is 0 for a bad sequence, and the
   read pointer moves only on success. */
static int seq_init(struct dinst *d, u32 *bits)
{
    d->bs_start = S.regs[0x180 / 4];
    d->bs_size = S.regs[0x184 / 4] * 1024;
    d->st.seq_inits++;
    if (S.cfg.seq_error_flags) {
        S.regs[0x1E0 / 4] = S.cfg.seq_error_flags;
        S.regs[R_RET_VERSION / 4] = 0;
        return 1;
    }
    /* Too little data replaces the command's own reason bit with 0x4000. Unlike a picture, the
       command does not wait and has to be issued again. */
    if (bs_avail(d) < VPUSIM_SEQ_BYTES) {
        *bits = 0x4000;
        return 1;
    }
    u32 rd = S.regs[R_RD / 4], w[16];
    for (u32 i = 0; i < 16; i++)
        w[i] = bs_word(d, rd + 4 * i);
    if (w[0] != VPUSIM_SEQ_MAGIC) {
        S.regs[R_RET_VERSION / 4] = 0;
        return 1;
    }
    d->width = w[2];
    d->height = w[3];
    d->delay = w[7];
    /* Pictures held from an earlier sequence are forgotten. */
    d->nheld = 0;
    /* Width goes in the upper half and height in the lower: 1280x720 gives 0x050002D0. */
    S.regs[0x1C4 / 4] = w[2] << 16 | (w[3] & 0xFFFF);
    S.regs[0x1E4 / 4] = w[4];
    S.regs[0x1E8 / 4] = w[5];
    S.regs[0x1CC / 4] = w[6];
    S.regs[0x1D0 / 4] = w[7];
    /* Profile is in bits 0-7, level in 8-15, interlace in bit 16 and support in 23-24: profile 66
       with level 31 gives 0x1F42. */
    S.regs[0x1EC / 4] = (w[8] & 0xFF) | (w[9] & 0xFF) << 8 | (w[10] & 1) << 16 | (w[11] & 3) << 23;
    S.regs[0x1D8 / 4] = 0;
    S.regs[0x1DC / 4] = 0;
    S.regs[0x1E0 / 4] = 0;
    S.regs[R_RET_VERSION / 4] = S.cfg.seq_status_negative ? 0x80000000u : 1;
    bs_advance(d, VPUSIM_SEQ_BYTES);
    return 1;
}

/* Releases the held picture with the lowest order once more than `delay` are held. With a delay of
   2, the first two calls give -3 and the third gives a buffer. Draining ignores the delay and
   gives -1 when nothing is left. */
static int take_display(struct dinst *d, int drain)
{
    if (!d->nheld || (!drain && d->nheld <= d->delay))
        return drain ? -1 : -3;
    u32 best = 0;
    for (u32 i = 1; i < d->nheld; i++)
        if (d->held_order[i] < d->held_order[best])
            best = i;
    int idx = d->held_idx[best];
    d->nheld--;
    /* The last entry fills the gap, which is why the search above cannot rely on any sorting. */
    d->held_idx[best] = d->held_idx[d->nheld];
    d->held_order[best] = d->held_order[d->nheld];
    return idx;
}

/* Negative indexes are codes for "none" and are stored as unsigned words. The bad-index switch
   replaces only real indexes, with 40, which is beyond the 32 buffers. */
static void picture_done(struct dinst *d, int disp, int decoded, u32 type)
{
    if (S.cfg.bad_index) {
        disp = disp >= 0 ? 40 : disp;
        decoded = decoded >= 0 ? 40 : decoded;
    }
    S.regs[0x1C4 / 4] = (u32)disp;
    S.regs[0x1DC / 4] = (u32)decoded;
    S.regs[0x1CC / 4] = type;
    S.regs[0x1D8 / 4] = S.cfg.pic_status_negative ? 0x80000000u : 1;
    S.regs[0x1C8 / 4] = 0;
    S.regs[0x1BC / 4] = d->width << 16 | (d->height & 0xFFFF);
    S.regs[0x1E0 / 4] = 0xFFFFFFFFu;
    S.regs[0x1E4 / 4] = 0xFFFFFFFFu;
    /* Comes last so that the configured values win over the ones just written. */
    for (unsigned i = 0; i < S.cfg.pic_reg_count && i < 8; i++)
        if (S.cfg.pic_regs[i].offset < VPUSIM_WINDOW_SIZE)
            S.regs[S.cfg.pic_regs[i].offset / 4] = S.cfg.pic_regs[i].value;
}

/* User data: big-endian count and total, then 8-byte entry headers
 * (bytes 2-3 size, 4-5 a value), as far as the buffer reaches. */
static void write_user_data(u32 order)
{
    u32 addr = S.regs[0x1AC / 4], size = S.regs[0x1B0 / 4], n = S.cfg.user_entries;
    u8 *b = addr ? hu_phys_to_virt(addr) : NULL;
    /* Needs a buffer address, configured entries and room for the leading four bytes; otherwise
       nothing is written. */
    if (!b || !n || size < 4)
        return;
    u32 total = n * 16;
    b[0] = (u8)(n >> 8);
    b[1] = (u8)n;
    b[2] = (u8)(total >> 8);
    b[3] = (u8)total;
    /* Stops when the next header would not fit: 20 bytes hold the leading four and two headers.
       The count in front still names all entries. */
    for (u32 i = 0; i < n && 4 + 8 * i + 8 <= size; i++) {
        u8 *h = b + 4 + 8 * i;
        /* Lets a reader tell picture and entry apart: entry 1 of order 5 carries 81. */
        u32 v = order * 16 + i;
        h[0] = 0;
        h[1] = (u8)i;
        h[2] = 0;
        h[3] = 16;
        h[4] = (u8)(v >> 8);
        h[5] = (u8)v;
        h[6] = h[7] = 0;
    }
}

/* 1 when the command finished (with *bits to raise), 0 while it waits. */
static int pic_run(struct dinst *d, u32 *bits)
{
    /* Stops the picture once before any data is read. Clearing R_REASON issues it again, and the
       flag then lets it through. */
    if (S.cfg.stop_early && !d->stopped_early) {
        d->stopped_early = 1;
        *bits = 0x400;
        return 0;
    }
    d->stopped_early = 0;
    /* A picture starts only when all of it is in the ring; the size, header included, is in its
       fourth word. */
    u32 avail = bs_avail(d), rd = S.regs[R_RD / 4];
    u32 size = avail >= 16 ? bs_word(d, rd + 12) : 0;
    if (avail < 16 || avail < size || size < 16) {
        /* This bit tells that no more data will come, so each further command gives out one held
           picture, and then -1. */
        if (S.regs[R_BS_PARAM / 4] & 4) {
            d->st.drained++;
            int disp = take_display(d, 1);
            picture_done(d, disp, -1, 0);
            return 1;
        }
        /* The command stays busy; the next write to R_WR restarts it. */
        d->stalled = 1;
        d->st.stalls++;
        *bits = 0x4000;
        return 0;
    }
    d->stalled = 0;
    /* An unknown unit is stepped over by its stated size and ends with reason 0x2 only. */
    if (bs_word(d, rd) != VPUSIM_PIC_MAGIC) {
        *bits = 0x2;
        bs_advance(d, size);
        return 1;
    }
    u32 order = bs_word(d, rd + 8);
    /* One mask bit per order. The check against 32 comes first because a longer shift would be
       undefined. */
    if (order < 32 && (S.cfg.fail_orders >> order & 1)) {
        bs_advance(d, size);
        *bits = 0x4;
        return 1;
    }
    /* A set bit in R_DISP means the buffer is still in use; the caller clears it to give the
       buffer back. A buffer is free only if its bit is clear and it is not held for display. */
    u32 flags = S.regs[R_DISP / 4];
    int idx = -1;
    for (u32 i = 0; i < d->fb_count && i < 32; i++) {
        int held = 0;
        for (u32 k = 0; k < d->nheld; k++)
            held |= d->held_idx[k] == (int)i;
        if (!(flags & (1u << i)) && !held) {
            idx = (int)i;
            break;
        }
    }
    /* With no free buffer the read pointer stays put, so the same picture can be decoded once a
       buffer is returned. */
    if (idx < 0) {
        *bits = 0x8000;
        return 1;
    }
    u32 type = bs_word(d, rd + 4);
    /* The picture order becomes the first four luma bytes, so a reader can recognise which picture
       a buffer holds. */
    put_u32(d->luma[idx], order);
    S.regs[R_DISP / 4] = flags | 1u << idx;
    d->held_idx[d->nheld] = idx;
    d->held_order[d->nheld] = order;
    d->nheld++;
    d->st.pictures++;
    bs_advance(d, size);
    /* The new picture already counts as held here, so with a delay of 0 it can be shown by the
       same command. */
    picture_done(d, take_display(d, 0), idx, type);
    if (order < 32 && (S.cfg.repeat_orders >> order & 1) && !S.cfg.pic_status_negative)
        S.regs[0x1D8 / 4] |= 0x10000;
    write_user_data(order);
    return 1;
}

/* Returns 0 only for a picture that has to wait; finish_event then leaves the busy flag set. */
static int dec_command(int cmd, u32 *bits)
{
    struct dinst *d = cur_dec();
    switch (cmd) {
    case 1:
        return seq_init(d, bits);
    case 2:
        memset(d, 0, sizeof *d - sizeof d->st);
        return 1;
    case 3: {
        int done = pic_run(d, bits);
        /* The reason of a waiting picture has to be raised here, as finish_event returns early in
           that case. */
        if (!done) {
            raise_reason(*bits);
            *bits = 0;
        }
        d->st.held = d->nheld;
        return done;
    }
    case 4: {
        u32 n = S.regs[0x180 / 4];
        const u32 *para = hu_phys_to_virt(S.regs[R_PARA_BUF / 4]);
        d->fb_count = n > 32 ? 32 : n;
        /* The table has three words per buffer, with the two words of each 64-bit pair swapped:
           buffers 0, 1, 2 and 3 have luma at words 1, 2, 7 and 8. */
        for (u32 i = 0; i < d->fb_count && para; i++)
            d->luma[i] = para[(3 * i) ^ 1];
        d->st.registrations++;
        d->st.registered = d->fb_count;
        memcpy(d->st.luma, d->luma, sizeof d->luma);
        S.regs[R_RET_VERSION / 4] = S.cfg.seq_status_negative ? 0x80000000u : d->fb_count;
        return 1;
    }
    case 7:
        d->st.param_sets++;
        S.regs[R_RET_VERSION / 4] = 0;
        return 1;
    case 8:
        /* the read pointer is taken as written; held pictures stay */
        d->stalled = 0;
        d->st.flushes++;
        S.regs[R_RET_VERSION / 4] = S.cfg.seq_status_negative ? 0x80000000u : 0;
        return 1;
    default:
        return 1;
    }
}

/* ---- encoder commands ---- */
typedef struct bitw {
    u8 *p;
    u32 bits; /* bits written */
    u32 cap;  /* bytes */
} bitw;

/* Writes the top bit first and clears each byte when it enters it, so the buffer needs no
   preparation. Bits beyond `cap` are dropped. */
static void bw_put(bitw *w, u32 v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        u32 byte = w->bits >> 3;
        if (byte >= w->cap)
            return;
        if (!(w->bits & 7))
            w->p[byte] = 0;
        if ((v >> i) & 1)
            w->p[byte] |= (u8)(0x80 >> (w->bits & 7));
        w->bits++;
    }
}

/* Exp-Golomb: as many zeros as x has bits after its first, then x itself. For 3, x is 4 and the
   output is 00100. */
static void bw_ue(bitw *w, u32 v)
{
    u32 x = v + 1;
    int n = 0;
    while ((x >> n) > 1)
        n++;
    bw_put(w, 0, n);
    bw_put(w, x, n + 1);
}

/* Emulation prevention over a NAL payload (after the header byte). */
static size_t nal_escape(const u8 *in, size_t n, u8 *out)
{
    size_t o = 0;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        /* 00 00 01 becomes 00 00 03 01, so the payload cannot look like a start code. The output
           can grow to one and a half times the input. */
        if (zeros >= 2 && in[i] <= 3) {
            out[o++] = 3;
            zeros = 0;
        }
        out[o++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return o;
}

/* Picks the level from the macroblock count: 1280x720 has 80 x 45 = 3600 and gets 31. */
static u32 avc_level(u32 mbs)
{
    return mbs <= 396 ? 20 : mbs <= 1620 ? 30 : mbs <= 3600 ? 31 : 40;
}

/* Builds a baseline SPS with its start code in `out` and returns the length. Sizes round up to
   whole macroblocks, so 1920x1080 becomes 120 x 68, and the cropping fields have to remove the
   extra rows. */
size_t vpusim_avc_sps(u32 width, u32 height, u32 crop_lr, u32 crop_tb, int crop, unsigned char *out)
{
    u32 wmb = (width + 15) / 16, hmb = (height + 15) / 16;
    u8 raw[64];
    bitw w = {raw, 0, sizeof raw};
    bw_put(&w, 66, 8);               /* baseline */
    bw_put(&w, 0x40, 8);             /* constraint_set1 */
    bw_put(&w, avc_level(wmb * hmb), 8);
    bw_ue(&w, 0);                    /* seq_parameter_set_id */
    bw_ue(&w, 1);                    /* log2_max_frame_num_minus4 */
    bw_ue(&w, 2);                    /* pic_order_cnt_type */
    bw_ue(&w, 1);                    /* max_num_ref_frames */
    bw_put(&w, 0, 1);                /* gaps */
    bw_ue(&w, wmb - 1);
    bw_ue(&w, hmb - 1);
    bw_put(&w, 1, 1);                /* frame_mbs_only */
    bw_put(&w, 1, 1);                /* direct_8x8_inference */
    bw_put(&w, crop ? 1 : 0, 1);
    if (crop) {
        /* The upper half holds the left or top amount and the lower half the right or bottom one.
           The stream counts cropping in pairs of luma samples, so 8 rows are written as 4. */
        bw_ue(&w, (crop_lr >> 16) / 2);
        bw_ue(&w, (crop_lr & 0xFFFF) / 2);
        bw_ue(&w, (crop_tb >> 16) / 2);
        bw_ue(&w, (crop_tb & 0xFFFF) / 2);
    }
    bw_put(&w, 0, 1);                /* vui_parameters_present */
    bw_put(&w, 1, 1);                /* stop bit */
    while (w.bits & 7)
        bw_put(&w, 0, 1);
    out[0] = 0;
    out[1] = 0;
    out[2] = 1;
    out[3] = 0x67;
    /* The start code and the unit's header byte are written above without escaping; only the
       payload goes through nal_escape. */
    return 4 + nal_escape(raw, w.bits / 8, out + 4);
}

/* Returns the header's length, or 0 for an unknown type. For standard 8 the low three bits of the
   type choose SPS, and bit 3 adds cropping from the two crop registers. */
static size_t enc_header(struct einst *c, u32 type, u8 *out)
{
    static const u8 pps[] = {0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    static const u8 vos[] = {0, 0, 1, 0xB0, 0x08};
    static const u8 vo[] = {0, 0, 1, 0xB5, 0x09};
    if (c->std == 8) {
        if ((type & 7) == 0)
            return vpusim_avc_sps(c->width, c->height, S.regs[0x18C / 4], S.regs[0x190 / 4], (type & 8) != 0, out);
        if (type == 1) {
            memcpy(out, pps, sizeof pps);
            return sizeof pps;
        }
        return 0;
    }
    if (type == 0) {
        /* VOL: start code, then the sizes and the frame-rate word. */
        u8 v[13] = {0, 0, 1, 0x20, 0x00, (u8)(c->width >> 8), (u8)c->width, (u8)(c->height >> 8), (u8)c->height,
                    (u8)(c->rate >> 24), (u8)(c->rate >> 16), (u8)(c->rate >> 8), (u8)c->rate};
        memcpy(out, v, sizeof v);
        return sizeof v;
    }
    if (type == 1) {
        memcpy(out, vos, sizeof vos);
        return sizeof vos;
    }
    if (type == 2) {
        memcpy(out, vo, sizeof vo);
        return sizeof vo;
    }
    return 0;
}

/* Each byte is mapped on its own, so the range need not be contiguous in host memory; unmapped
   bytes are skipped. */
static void write_phys(u32 addr, const u8 *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        u8 *b = hu_phys_to_virt(addr + (u32)i);
        if (b)
            *b = data[i];
    }
}

static u32 enc_reason_override(u32 bits)
{
    return S.cfg.enc_reason ? S.cfg.enc_reason : bits;
}

/* Each command finishes at once, so the return value is 1 throughout; only `*bits` varies. */
static int enc_command(int cmd, u32 *bits)
{
    struct einst *c = &S.enc[S.regs[R_INDEX / 4] & 7];
    switch (cmd) {
    case 1:
        c->std = S.regs[R_STD / 4];
        c->aux = S.regs[R_AUX / 4];
        c->bs_start = S.regs[0x180 / 4];
        c->bs_size = S.regs[0x184 / 4] * 1024;
        c->width = S.regs[0x190 / 4] >> 16;
        c->height = S.regs[0x190 / 4] & 0xFFFF;
        c->rate = S.regs[0x194 / 4];
        c->gop = S.regs[0x1A8 / 4];
        c->pics = 0;
        c->st.seq_inits++;
        S.regs[R_RET_VERSION / 4] = S.cfg.seq_status_negative ? 0x80000000u : S.cfg.enc_seq_zero ? 0 : 1;
        *bits = enc_reason_override(*bits);
        return 1;
    case 2:
        c->st.seq_ends++;
        return 1;
    case 4: {
        u32 n = S.regs[0x180 / 4];
        c->fb_count = n > 32 ? 32 : n;
        c->st.registrations++;
        c->st.registered = c->fb_count;
        c->st.stride = S.regs[0x184 / 4];
        const u32 *para = hu_phys_to_virt(S.regs[R_PARA_BUF / 4]);
        for (u32 i = 0; i < c->fb_count && para; i++)
            c->st.luma[i] = para[(3 * i) ^ 1];
        S.regs[R_RET_VERSION / 4] = S.cfg.seq_status_negative ? 0x80000000u : c->fb_count;
        return 1;
    }
    case 5: {
        u8 h[64];
        size_t n = enc_header(c, S.regs[0x180 / 4], h);
        u32 wr = S.regs[R_WR / 4];
        write_phys(wr, h, n);
        S.regs[R_WR / 4] = wr + (u32)n;
        c->st.headers++;
        /* Reason 0x2 takes the place of the command's own bit, while the write pointer stays where
           it was. */
        if (!n)
            *bits = 0x2; /* an unknown type: no header bit */
        return 1;
    }
    case 3: {
        u32 opt = S.regs[0x194 / 4];
        /* In ring mode output goes to the write pointer. Otherwise it goes to the address in
           0x198, and the read pointer is set there too, so the difference of the two is the
           picture's length. */
        int ring = (S.regs[0x10C / 4] & 8) != 0;
        u32 out = ring ? S.regs[R_WR / 4] : S.regs[0x198 / 4];
        /* Key pictures are the first, any requested by option bit 1, and each multiple of the
           interval: 0, 30 and 60 for 30. An interval of 0 leaves only the first and the requested
           ones. */
        int intra = (c->pics == 0) || (opt & 2) || (c->gop && c->pics % c->gop == 0);
        u8 pic[12];
        size_t n = 0;
        if (c->std == 8) {
            u8 p[] = {0, 0, 0, 1, (u8)(intra ? 0x65 : 0x41), 0x88, (u8)(c->pics >> 8), (u8)c->pics};
            memcpy(pic, p, sizeof p);
            n = sizeof p;
        } else {
            u8 p[] = {0, 0, 1, 0xB6, (u8)(intra ? 0x00 : 0x40), (u8)c->pics};
            memcpy(pic, p, sizeof p);
            n = sizeof p;
        }
        if (opt & 1)
            n = 4; /* a skipped picture: a few bytes */
        write_phys(out, pic, n);
        if (!ring)
            S.regs[R_RD / 4] = out;
        S.regs[R_WR / 4] = out + (u32)n;
        u32 slices = S.cfg.enc_slices ? S.cfg.enc_slices : 1;
        S.regs[0x1C4 / 4] = intra ? 0 : 1;
        S.regs[0x1CC / 4] = slices;
        S.regs[0x1D0 / 4] = S.cfg.enc_eop ? 1 : 0;
        S.regs[0x1D8 / 4] = S.cfg.pic_status_negative ? 0x80000000u : 1;
        S.regs[0x14C / 4] = (u32)n;
        S.regs[0x1C8 / 4] = 0;
        u32 area = S.regs[0x1A0 / 4];
        u8 *a = (opt & 8) && area ? hu_phys_to_virt(area) : NULL;
        if (a) {
            /* The report's address as the library gave it (big-endian), then the count. */
            u32 rep = (u32)a[20] << 24 | (u32)a[21] << 16 | (u32)a[22] << 8 | a[23];
            /* The address must be read first, as it occupies bytes 20-23, which the count then
               overwrites. */
            memcpy(a + 16, &rep, 4);
            memcpy(a + 20, &slices, 4);
        }
        c->pics++;
        c->st.pictures++;
        c->st.bytes += (u32)n;
        *bits = enc_reason_override(*bits);
        return 1;
    }
    case 9: {
        /* Bit k takes its new value from register 0x184 + 4k: mask 0x9 reads 0x184 as the key
           interval and 0x190 as the frame rate. */
        u32 mask = S.regs[0x180 / 4];
        for (int k = 0; k < 7; k++)
            if (mask & (1u << k)) {
                u32 v = S.regs[(0x184 + 4 * (u32)k) / 4];
                /* Only the first 16 changes are kept in detail, while the counter goes on. */
                if (c->st.changes < 16) {
                    c->st.change_mask[c->st.changes] = 1u << k;
                    c->st.change_value[c->st.changes] = v;
                }
                c->st.changes++;
                if (k == 0)
                    c->gop = v;
                if (k == 3)
                    c->rate = v;
            }
        return 1;
    }
    default:
        return 1;
    }
}

/* ---- JPEG unit ---- */
static const u8 k_bits[4][16] = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
};
/* The standard JPEG Huffman values in the order DC0, AC0, DC1, AC1. Each row of `k_bits` adds up
   to the values used here: 12 for DC and 162 for AC. */
static const u8 k_val[4][162] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
     0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
     0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
     0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
     0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
};
/* Turns a scan position into a row-by-row index: position 2 is index 8, the first coefficient of
   the second row. */
static const u8 k_zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/* Decoding tables per table index (0 DC0, 1 AC0, 2 DC1, 3 AC1).  The unit
 * keeps the words as loaded: a maximum is compared with the code as an
 * unsigned number, JPEG_NO_CODE marking a length without codes (no code is
 * all ones); only the low 16 bits of a minimum count, so a sign-extended
 * minimum works. */
#define JPEG_NO_CODE 0xFFFFu
typedef struct jdtab {
    u32 min[16], max[16], ptr[16];
    u8 val[162];
} jdtab;

/* Gives codes of one length consecutive numbers and doubles for the next. For DC0 the single 2-bit
   code is 0, and the five 3-bit codes run from 2 to 6 with their values starting at `ptr` 1. */
static void std_table(int t, jdtab *d)
{
    u32 code = 0, k = 0;
    for (int l = 0; l < 16; l++) {
        u32 n = k_bits[t][l];
        d->ptr[l] = k;
        d->min[l] = code;
        d->max[l] = n ? code + n - 1 : JPEG_NO_CODE;
        code = (code + n) << 1;
        k += n;
    }
    memcpy(d->val, k_val[t], 162);
}

/* The tables the library loaded: mins, maxes and pointers DC0, DC1, AC0, AC1. */
static void loaded_table(int t, jdtab *d)
{
    static const int slot[4] = {0, 2, 1, 3}; /* table index -> load order */
    int o = slot[t];
    for (int l = 0; l < 16; l++) {
        d->min[l] = S.jpu.raw3[o * 16 + l];
        d->max[l] = S.jpu.maxw[o * 16 + l];
        d->ptr[l] = S.jpu.ptrw[o * 16 + l];
    }
    /* Values were loaded as two DC sets of 12 and then two AC sets of 162, so they start at 0, 12,
       24 and 186, 348 in all. */
    u32 base = o == 0 ? 0 : o == 1 ? 12 : o == 2 ? 24 : 186;
    u32 n = (t & 1) ? 162 : 12;
    for (u32 i = 0; i < n; i++)
        d->val[i] = (u8)S.jpu.valw[base + i];
}

/* Reader over the scan: `acc` collects bytes and `n` is how many of its low bits are still unread. */
typedef struct jbits {
    u32 pos, end; /* byte positions (physical) */
    u32 acc;
    int n;
    int marker, bad;
} jbits;

static int jb_byte(jbits *b)
{
    if (b->marker || b->pos >= b->end) {
        /* Running out of data is an error, but reading on after a marker is not: that just
           supplies zero bits. */
        b->bad |= !b->marker;
        return 0;
    }
    u8 *p = hu_phys_to_virt(b->pos);
    u8 *q = hu_phys_to_virt(b->pos + 1);
    if (!p) {
        b->bad = 1;
        return 0;
    }
    if (*p == 0xFF) {
        /* FF 00 stands for a data byte FF. FF followed by anything else is a marker, and the
           position stays on it. */
        if (q && *q == 0) {
            b->pos += 2;
            return 0xFF;
        }
        b->marker = 1;
        return 0;
    }
    b->pos++;
    return *p;
}

static u32 jb_get(jbits *b, int n)
{
    /* Fetches a byte only when bits are missing, so `pos` always stands right behind the last byte
       used. The restart and end-of-image checks depend on that. */
    while (b->n < n) {
        b->acc = b->acc << 8 | (u32)jb_byte(b);
        b->n += 8;
    }
    u32 v = (b->acc >> (b->n - n)) & ((1u << n) - 1);
    b->n -= n;
    return v;
}

/* Lengthens the code bit by bit until it is not above the maximum for its length, then indexes
   from that length's first value. Returns -1 when no code fits or the index is outside the table. */
static int jb_huff(jbits *b, const jdtab *t)
{
    u32 code = jb_get(b, 1);
    for (int l = 0; l < 16; l++) {
        if (t->max[l] != JPEG_NO_CODE && code <= t->max[l]) {
            u32 i = t->ptr[l] + ((code - t->min[l]) & 0xFFFF);
            return i < 162 ? t->val[i] : -1;
        }
        code = code << 1 | jb_get(b, 1);
    }
    return -1;
}

/* Turns the JPEG magnitude bits into a signed number: with 3 bits, 5 stays 5 and 2 becomes 2 - 8 +
   1 = -5. */
static s32 extend(u32 v, int s) { return s && v < (1u << (s - 1)) ? (s32)v - (s32)(1u << s) + 1 : (s32)v; }

/* Restart marker: byte-align and step over FF Dn. */
static void jb_restart(jbits *b)
{
    /* Bits left in the last byte are padding. Clearing `marker` at the end lets jb_byte read on
       after the restart. */
    b->n = 0;
    b->acc = 0;
    u8 *p = hu_phys_to_virt(b->pos);
    u8 *q = hu_phys_to_virt(b->pos + 1);
    if (p && q && *p == 0xFF && (*q & 0xF8) == 0xD0)
        b->pos += 2;
    b->marker = 0;
}

/* Luma blocks per unit across and down, and the number of components. Format 4 has luma only, and
   larger numbers are treated like it. */
static void format_geometry(u32 f, int *hs, int *vs, int *ncomp)
{
    static const int H[5] = {2, 2, 1, 1, 1}, V[5] = {2, 1, 2, 1, 1};
    f = f > 4 ? 4 : f;
    *hs = H[f];
    *vs = V[f];
    *ncomp = f == 4 ? 1 : 3;
}

/* Stores the coefficient itself, without any inverse transform, clamped to a signed byte. Scaling
   by `sh` or `sv` shrinks the block and keeps its low-frequency corner: a shift of 1 leaves 4
   columns or rows. */
static void put_coef(u32 plane, u32 stride, u32 bx, u32 by, u32 k, s32 v, u32 sh, u32 sv)
{
    u32 u = k % 8, w = k / 8, bw = 8u >> sh, bh = 8u >> sv;
    if (u >= bw || w >= bh)
        return;
    u8 *p = hu_phys_to_virt(plane + (by * bh + w) * stride + bx * bw + u);
    if (p)
        *p = (u8)(s8)(v > 127 ? 127 : v < -128 ? -128 : v);
}

/* Decodes the scan into coefficient planes and reports the outcome in 0x3004. Bit 6 of the control
   register chooses the loaded tables over the standard ones. */
static void jpeg_decode(void)
{
    u32 r = S.regs[0x3010 / 4];
    jdtab tabs[4];
    for (int t = 0; t < 4; t++) {
        if (r & 0x40)
            loaded_table(t, &tabs[t]);
        else
            std_table(t, &tabs[t]);
    }
    u32 dcsel = (r >> 7) & 7, acsel = (r >> 10) & 7;
    u32 start = S.regs[0x3230 / 4], N = S.jpu.block, word = S.regs[0x3114 / 4], bit = S.regs[0x3160 / 4];
    /* Finds the first byte from window block, word and bit: block 1, word 66 and bit 16 give 256 +
       2 x 4 + 2 = 266 bytes after the start. In odd blocks the word number counts from 64. */
    u32 first = start + N * 256 + (word - ((N & 1) ? 64 : 0)) * 4 + bit / 8;
    /* Uses the stream's write position as the end, or the buffer's end if that position is not
       past the first byte. */
    u32 end = S.regs[0x320C / 4] > first ? S.regs[0x320C / 4] : S.regs[0x3208 / 4];
    u32 size = S.regs[0x3014 / 4], W = size >> 16, Hh = size & 0xFFFF;
    u32 fm = S.regs[0x1400 / 4], stride = fm & 0xFFFF, f = (fm >> 17) & 7;
    u32 planes[3] = {S.regs[0x1408 / 4], S.regs[0x140C / 4], S.regs[0x1410 / 4]};
    u32 sc = S.regs[0x3020 / 4], sh = sc ? (sc >> 2) & 3 : 0, sv = sc ? sc & 3 : 0;
    int hs, vs, nc;
    format_geometry(f, &hs, &vs, &nc);
    u32 mcuW = 8u * (u32)hs, mcuH = 8u * (u32)vs;
    /* Whole coding units only: 640x480 with 2x2 luma blocks has 40 x 30 = 1200 of them. */
    u32 mx = W / mcuW, my = Hh / mcuH, ri = S.regs[0x30B0 / 4];
    jbits b = {first, end, 0, 0, 0, 0};
    s32 pred[3] = {0, 0, 0};
    for (u32 m = 0; m < mx * my && !b.bad; m++) {
        /* Each restart interval stands alone, so the DC predictions start again from 0. */
        if (ri && m && m % ri == 0) {
            jb_restart(&b);
            pred[0] = pred[1] = pred[2] = 0;
        }
        u32 ux = m % mx, uy = m / mx;
        for (int c = 0; c < nc; c++) {
            int bh = c ? 1 : hs, bv = c ? 1 : vs;
            u32 cstride = c ? stride / (u32)hs : stride;
            /* Each select field has one bit per component, the first component's on top: bit 2 is
               for luma, bits 1 and 0 for chroma. */
            int dt = ((dcsel >> (2 - c)) & 1) ? 2 : 0, at = ((acsel >> (2 - c)) & 1) ? 3 : 1;
            for (int y = 0; y < bv; y++)
                for (int x = 0; x < bh; x++) {
                    s32 coef[64] = {0};
                    int s = jb_huff(&b, &tabs[dt]);
                    if (s < 0 || s > 11) {
                        b.bad = 1;
                        break;
                    }
                    /* DC values are coded as differences from the previous block of the same
                       component, so the sum runs on across units. */
                    pred[c] += extend(jb_get(&b, s), s);
                    coef[0] = pred[c];
                    for (int k = 1; k < 64;) {
                        int rs = jb_huff(&b, &tabs[at]);
                        if (rs < 0) {
                            b.bad = 1;
                            break;
                        }
                        int run = rs >> 4, sz = rs & 15;
                        if (!sz) {
                            /* Size 0 with run 15 skips sixteen zeros; size 0 with another run ends
                               the block. */
                            if (run != 15)
                                break;
                            k += 16;
                            continue;
                        }
                        k += run;
                        if (k > 63) {
                            b.bad = 1;
                            break;
                        }
                        coef[k_zigzag[k]] = extend(jb_get(&b, sz), sz);
                        k++;
                    }
                    u32 bx = ux * (u32)bh + (u32)x, by = uy * (u32)bv + (u32)y;
                    for (u32 k = 0; k < 64; k++)
                        put_coef(planes[c], cstride, bx, by, k, coef[k], sh, sv);
                }
        }
    }
    /* The end of image follows the scan. */
    u8 *p = hu_phys_to_virt(b.pos), *q = hu_phys_to_virt(b.pos + 1);
    u32 stop = b.pos;
    /* Success requires the end marker FF D9 right behind the last byte used; it is then included
       in the consumed length. */
    if (!b.bad && p && q && *p == 0xFF && *q == 0xD9)
        stop += 2;
    else
        b.bad = 1;
    /* The length is reported in bits, so 100 bytes consumed read as 800. */
    S.regs[0x3118 / 4] = (stop - first) * 8;
    S.regs[0x3210 / 4] = stop;
    S.jpu.decoded++;
    if (b.bad) {
        S.regs[0x3004 / 4] = 2;
        S.regs[0x3008 / 4] = 1;
    } else {
        S.regs[0x3004 / 4] = 1;
    }
}

typedef struct jout {
    u32 pos, end;
    u32 acc;
    int n;
    int full;
} jout;

/* `full` stays set once a byte finds no room, and jpeg_encode turns it into status 4. */
static void jo_byte(jout *o, u32 v)
{
    if (o->pos >= o->end) {
        o->full = 1;
        return;
    }
    u8 *p = hu_phys_to_virt(o->pos);
    if (p)
        *p = (u8)v;
    o->pos++;
}
static void jo_bits(jout *o, u32 v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        o->acc = o->acc << 1 | ((v >> i) & 1);
        if (++o->n == 8) {
            jo_byte(o, o->acc & 0xFF);
            /* A data byte FF is followed by 00 so that it cannot be taken for a marker. Real
               markers go through jo_byte directly. */
            if ((o->acc & 0xFF) == 0xFF)
                jo_byte(o, 0);
            o->acc = 0;
            o->n = 0;
        }
    }
}
/* Fills the last byte with 1 bits, as JPEG wants before a marker; it does nothing when already
   aligned. */
static void jo_flush(jout *o)
{
    while (o->n)
        jo_bits(o, 1, 1);
}

/* The upper half holds the code's length less one: 0x00020005 writes the three bits 101. */
static void jo_code(jout *o, u32 entry)
{
    jo_bits(o, entry & 0xFFFF, (int)(entry >> 16) + 1);
}

/* Codes only each block's average brightness and ends the block at once, so the result is a valid
   scan without detail. The loaded tables and quantiser words must be in place before the run. */
static void jpeg_encode(void)
{
    u32 size = S.regs[0x3014 / 4], W = size >> 16, Hh = size & 0xFFFF;
    u32 fm = S.regs[0x1400 / 4], stride = fm & 0xFFFF, f = (fm >> 17) & 7;
    u32 planes[3] = {S.regs[0x1408 / 4], S.regs[0x140C / 4], S.regs[0x1410 / 4]};
    int hs, vs, nc;
    format_geometry(f, &hs, &vs, &nc);
    /* AC0, AC1, DC0, DC1 as loaded */
    const u32 *ac[2] = {&S.jpu.raw3[0], &S.jpu.raw3[256]}, *dc[2] = {&S.jpu.raw3[512], &S.jpu.raw3[528]};
    jout o = {S.regs[0x320C / 4], S.regs[0x3208 / 4], 0, 0, 0};
    u32 comps = (u32)nc;
    u32 sos[] = {0xFF, 0xDA, 0, 6 + 2 * comps, comps, 1, 0x00, 2, 0x11, 3, 0x11};
    /* Writes 11 entries for three components and 7 for one, so the unused chroma entries at the
       end are left out; the stated length is 12 or 8. */
    for (u32 i = 0; i < 5 + 2 * comps; i++)
        jo_byte(&o, sos[i]);
    jo_byte(&o, 0);
    jo_byte(&o, 63);
    jo_byte(&o, 0);
    u32 mcuW = 8u * (u32)hs, mcuH = 8u * (u32)vs, mx = W / mcuW, my = Hh / mcuH, ri = S.regs[0x30B0 / 4];
    s32 pred[3] = {0, 0, 0};
    for (u32 m = 0; m < mx * my; m++) {
        if (ri && m && m % ri == 0) {
            jo_flush(&o);
            jo_byte(&o, 0xFF);
            /* Restart markers cycle through D0 to D7, the first one being D0. */
            jo_byte(&o, 0xD0 + ((m / ri - 1) & 7));
            pred[0] = pred[1] = pred[2] = 0;
        }
        u32 ux = m % mx, uy = m / mx;
        for (u32 c = 0; c < comps; c++) {
            int bh = c ? 1 : hs, bv = c ? 1 : vs;
            u32 cstride = c ? stride / (u32)hs : stride;
            u32 qv = S.jpu.qv[c][0];
            /* Recovers the quantiser from its loaded reciprocal, rounded: 0x8000 gives 16. A word
               of 0 counts as 1. */
            s32 q = qv ? (s32)((0x80000u + qv / 2) / qv) : 1;
            int t = c ? 1 : 0;
            for (int y = 0; y < bv; y++)
                for (int x = 0; x < bh; x++) {
                    u32 bx = ux * (u32)bh + (u32)x, by = uy * (u32)bv + (u32)y;
                    s32 sum = 0;
                    for (u32 yy = 0; yy < 8; yy++)
                        for (u32 xx = 0; xx < 8; xx++) {
                            u8 *p = hu_phys_to_virt(planes[c] + (by * 8 + yy) * cstride + bx * 8 + xx);
                            sum += p ? *p : 0;
                        }
                    /* DC = 8 x (mean - 128), quantised with rounding */
                    s32 dcv = sum / 8 - 1024;
                    /* Rounds to nearest in the same way for both signs: with q 16, 40 gives 3 and
                       -40 gives -3. */
                    s32 dq = dcv >= 0 ? (dcv + q / 2) / q : -((-dcv + q / 2) / q);
                    s32 diff = dq - pred[c];
                    pred[c] = dq;
                    u32 mag = (u32)(diff < 0 ? -diff : diff);
                    int s = 0;
                    while (mag >> s)
                        s++;
                    jo_code(&o, dc[t][s]);
                    /* A negative difference is sent as its value less one, cut to s bits: -5 goes
                       out as 010, which extend turns back into -5. A difference of 0 has no extra
                       bits. */
                    if (s)
                        jo_bits(&o, diff < 0 ? (u32)(diff - 1) : (u32)diff, s);
                    jo_code(&o, ac[t][0x00]); /* end of block */
                }
        }
    }
    jo_flush(&o);
    jo_byte(&o, 0xFF);
    jo_byte(&o, 0xD9);
    /* Moves the stream's write position behind the end marker, so the caller can work out the
       length. */
    S.regs[0x320C / 4] = o.pos;
    S.jpu.encoded++;
    S.regs[0x3004 / 4] = o.full ? 4 : 1;
}

/* The whole job runs inside the register write that starts it. With `jpeg_never_done` it is
   counted but the status does not change, so a waiting caller times out. */
static void jpeg_run(void)
{
    S.jpu.runs++;
    if (S.cfg.jpeg_never_done)
        return;
    if (S.cfg.jpeg_error) {
        S.regs[0x3004 / 4] = 2;
        S.regs[0x3008 / 4] = S.cfg.jpeg_error;
        return;
    }
    if ((S.regs[0x3010 / 4] & 0x18) == 0x18)
        jpeg_encode();
    else
        jpeg_decode();
}

/* 1 when the write belonged to the JPEG unit. */
static int jpeg_write(u32 off, u32 value)
{
    switch (off) {
    case 0x3000:
        S.regs[off / 4] = value;
        if (value & 1)
            jpeg_run();
        return 1;
    /* Writing a 1 clears that status bit: a value of 3 clears bits 0 and 1 and leaves the rest. */
    case 0x3004:
        S.regs[off / 4] &= ~value;
        return 1;
    /* Selecting a table mode starts again at its first word, so the mode must be written before
       the table data. */
    case 0x3080:
        S.regs[off / 4] = value;
        S.jpu.tab_mode = value;
        S.jpu.tab_idx = 0;
        return 1;
    case 0x3088: {
        /* The index moves on for each word, but words beyond a table's end or in an unknown mode
           are dropped. */
        u32 i = S.jpu.tab_idx++;
        if (S.jpu.tab_mode == 3 && i < 600)
            S.jpu.raw3[i] = value;
        else if (S.jpu.tab_mode == 0x403 && i < 64)
            S.jpu.maxw[i] = value;
        else if (S.jpu.tab_mode == 0x803 && i < 64)
            S.jpu.ptrw[i] = value;
        else if (S.jpu.tab_mode == 0xC03 && i < 348)
            S.jpu.valw[i] = value;
        return 1;
    }
    case 0x3090:
        S.regs[off / 4] = value;
        /* Picks the component from bits 6-7 and starts again at its first quantiser word. */
        if ((value & 3) == 3) {
            S.jpu.qcomp = (value >> 6) & 3;
            S.jpu.qidx = 0;
        }
        return 1;
    case 0x3098:
        if (S.jpu.qcomp < 3 && S.jpu.qidx < 64)
            S.jpu.qv[S.jpu.qcomp][S.jpu.qidx++] = value;
        return 1;
    /* Arms a one-time answer: the next read of 0x3224 gives 1, and the ones after it give 0. */
    case 0x3220:
        S.regs[off / 4] = value;
        S.jpu.r3224 = 1;
        return 1;
    case 0x322C:
        S.regs[off / 4] = value;
        /* The window setup ends at block N + 2. */
        S.jpu.block = value >= 2 ? value - 2 : 0;
        return 1;
    case 0x1034:
        S.regs[off / 4] = value;
        S.regs[0x1080 / 4] = (value && !S.cfg.jpeg_1080_never) ? 1 : 0;
        return 1;
    default:
        return 0;
    }
}

static int is_enc_std(u32 std) { return std == 8 || std == 11 || std == 13; }

static void finish_event(void)
{
    int ev = S.event;
    /* Cleared before the work is done, so a picture that has to wait leaves no event behind;
       sim_write checks for that before restarting it. */
    S.event = EV_NONE;
    if (ev == EV_BOOT) {
        /* `preloaded` skips the code-buffer comparison, but the boot words must still have come
           through the download port. */
        S.code_ok = S.cfg.preloaded ? 1 : code_buffer_matches();
        if (S.next_word != BOOT_WORDS || S.download_bad || !S.code_ok) {
            /* The processor runs garbage: it never signals. */
            S.stats.boot_failures++;
            if (S.next_word != BOOT_WORDS || S.download_bad)
                set_error("boot: download port did not get the boot words");
            return;
        }
        S.stats.boots_done++;
        /* The busy flag drops before the reason is raised, so a caller woken by the interrupt
           finds the processor idle. */
        S.regs[R_BUSY / 4] = 0;
        switch (S.cfg.boot_end) {
        case VPUSIM_BOOT_BIT14: raise_reason(0x4000); break;
        case VPUSIM_BOOT_BIT15: raise_reason(0x8000); break;
        case VPUSIM_BOOT_NO_BOOT_BIT: raise_reason(0x0002); break;
        default: raise_reason(0x0001); break;
        }
        return;
    }
    if (ev == EV_COMMAND) {
        /* Command n reports with reason bit n, so command 3 raises 0x8. Handlers may replace it. */
        u32 bits = S.event_cmd >= 1 && S.event_cmd <= 13 ? 1u << S.event_cmd : 0;
        /* The standard register decides whether the command goes to an encoder or a decoder
           instance. */
        if (is_enc_std(S.regs[R_STD / 4])) {
            if (S.event_cmd >= 1 && S.event_cmd <= 9)
                enc_command(S.event_cmd, &bits);
        } else if (S.event_cmd >= 1 && S.event_cmd <= 8 && !dec_command(S.event_cmd, &bits)) {
            return; /* still busy: waits for more data */
        }
        S.regs[R_BUSY / 4] = 0;
        /* The version query only fills the register and clears busy, without an interrupt. */
        if (S.event_cmd == 15)
            S.regs[R_RET_VERSION / 4] = S.cfg.version;
        else if (bits)
            raise_reason(bits);
    }
}

/* One step of simulated time. A latency of 3 finishes on the third tick, and 0 behaves like 1. */
static void tick(void)
{
    if (S.cfg.stop_after_reads >= 0) {
        /* A value of 2 lets two ticks pass and stops the processor on the third. The -1 then turns
           the switch off. */
        if (S.cfg.stop_after_reads == 0) {
            stop_processor();
            S.cfg.stop_after_reads = -1;
        } else {
            S.cfg.stop_after_reads--;
        }
    }
    if (S.event != EV_NONE && S.running && !(S.event == EV_COMMAND && S.cfg.busy_stuck)) {
        if (S.event_left)
            S.event_left--;
        if (!S.event_left)
            finish_event();
    }
}

/* Drops any work and clears the busy flag. A running processor goes on, at the configured address
   if there is one. */
static void finish_reset(void)
{
    S.resetting = 0;
    S.event = EV_NONE;
    S.regs[R_BUSY / 4] = 0;
    S.stats.resets++;
    if (S.running)
        S.pc = S.cfg.pc_after_reset ? S.cfg.pc_after_reset : S.cfg.pc_running;
}

static u32 sim_read(void *ctx, u32 off)
{
    (void)ctx;
    unsigned long long t0 = S.timing ? now_ns() : 0;
    S.stats.reads++;
    /* Time moves before the value is worked out, so a loop that polls any register makes progress,
       and the read that completes an event already shows its result. */
    tick();
    u32 v;
    switch (off) {
    case R_PC:
        v = S.running ? S.pc : 0;
        break;
    case R_IRQ_STATUS:
        v = S.irq_status;
        break;
    /* With `reset_reads` 2 the register gives 1, 1 and then 0; the reset takes effect in the read
       that gives 0. */
    case R_RESET_STATUS:
        if (!S.resetting) {
            v = 0;
        } else if (S.cfg.reset_never) {
            v = 1;
        } else if (S.reset_left) {
            S.reset_left--;
            v = 1;
        } else {
            finish_reset();
            v = 0;
        }
        break;
    case R_SETTLE:
        if (S.settle_left) {
            S.settle_left--;
            v = 1;
        } else {
            v = 0;
        }
        break;
    case R_BUS_STATUS:
        /* 0x07 means that the bus is still draining. `drain_never` keeps that answer for as long
           as the drain is requested. */
        if (S.draining && (S.cfg.drain_never || S.drain_left)) {
            if (S.drain_left)
                S.drain_left--;
            v = 0x07;
        } else {
            v = 0x77;
        }
        break;
    case 0x3224:
        v = S.cfg.jpeg_3224_stuck ? 1 : S.jpu.r3224;
        S.jpu.r3224 = 0;
        break;
    case R_ID0:
    case R_ID1:
    case R_ID2: {
        int r = S.cfg.revision >= 0 && S.cfg.revision < 4 ? S.cfg.revision : 0;
        v = off == R_ID0 ? s_revs[r].id0 : off == R_ID1 ? s_revs[r].id1 : s_revs[r].id2;
        break;
    }
    default:
        v = off < VPUSIM_WINDOW_SIZE ? S.regs[off / 4] : 0;
        break;
    }
    if (S.timing)
        S.stats.sim_ns += now_ns() - t0;
    return v;
}

/* Records each register write, those outside the window included. The array doubles when full, and
   the program ends if memory runs out, so the log has no gaps. */
static void log_write(u32 off, u32 value)
{
    if (S.log_len == S.log_cap) {
        size_t cap = S.log_cap ? S.log_cap * 2 : 4096;
        vpusim_write *p = realloc(S.log, cap * sizeof *p);
        if (!p)
            abort();
        S.log = p;
        S.log_cap = cap;
    }
    S.log[S.log_len].offset = off;
    S.log[S.log_len].value = value;
    S.log_len++;
}

static void issue_command(u32 cmd)
{
    /* A wrong order is counted and described, but the command still runs. */
    if (S.issue_stage != 4) {
        S.stats.protocol_errors++;
        set_error("command written before busy, index, standard and auxiliary");
    }
    S.issue_stage = 0;
    S.stats.commands++;
    if (!S.running)
        return; /* nobody takes it: busy stays set */
    if (S.cfg.stop_on_command == (int)cmd) {
        stop_processor();
        return;
    }
    /* The work itself happens later, in finish_event, so parameter registers must stay unchanged
       until the command is done. */
    S.event = EV_COMMAND;
    S.event_cmd = (int)cmd;
    S.event_left = S.cfg.latency;
}

static void sim_write(void *ctx, u32 off, u32 value)
{
    (void)ctx;
    unsigned long long t0 = S.timing ? now_ns() : 0;
    S.stats.writes++;
    log_write(off, value);
    if (off >= VPUSIM_WINDOW_SIZE)
        return;
    /* The JPEG unit sees the write first; offsets it does not handle fall through to the registers
       below. */
    if (jpeg_write(off, value)) {
        if (S.timing)
            S.stats.sim_ns += now_ns() - t0;
        return;
    }
    switch (off) {
    case R_RUN:
        S.regs[off / 4] = value;
        /* Writing 0 also restarts the download count, so the boot words must be sent between
           stopping and starting. Starting a processor that already runs has no effect beyond the
           stored value. */
        if (!value) {
            stop_processor();
            S.next_word = 0;
            S.download_bad = 0;
        } else if (!S.running) {
            S.stats.boots++;
            if (S.cfg.stop_on_command == VPUSIM_STOP_AT_BOOT)
                break;
            S.running = 1;
            S.pc = S.cfg.pc_running;
            S.event = EV_BOOT;
            S.event_left = S.cfg.latency;
        }
        break;
    case R_DOWNLOAD: {
        /* The word's index is in the upper half and its data in the lower. One mistake marks the
           whole download as bad until the processor is stopped again. */
        u32 idx = value >> 16, word = value & 0xFFFF;
        const unsigned short *img = image_of(NULL);
        if (idx != S.next_word || idx >= BOOT_WORDS || word != img[idx])
            S.download_bad = 1;
        S.next_word++;
        break;
    }
    case R_IRQ_CLEAR:
        if (value & 1)
            S.irq_status = 0;
        S.settle_left = S.cfg.settle_reads;
        break;
    case R_RESET:
        S.regs[off / 4] = value;
        if (value) {
            S.resetting = 1;
            S.reset_left = S.cfg.reset_reads;
        }
        S.settle_left = S.cfg.settle_reads;
        break;
    case R_BUS_CTRL:
        S.regs[off / 4] = value;
        /* Only 0x11 starts a drain; any other value ends it. */
        if (value == 0x11) {
            S.draining = 1;
            S.drain_left = S.cfg.drain_reads;
            S.stats.drains++;
        } else {
            S.draining = 0;
        }
        S.settle_left = S.cfg.settle_reads;
        break;
    case R_BUSY:
        S.regs[off / 4] = value;
        /* Setting the busy flag opens a new command sequence and clears an earlier ordering
           mistake. */
        S.issue_stage = value ? 1 : 0;
        break;
    case R_INDEX:
    case R_STD:
    case R_AUX:
        S.regs[off / 4] = value;
        /* Each register must follow its predecessor. A step out of order gives -1, which stays
           until busy is written again and makes issue_command report it. */
        if (S.issue_stage == 1 && off == R_INDEX)
            S.issue_stage = 2;
        else if (S.issue_stage == 2 && off == R_STD)
            S.issue_stage = 3;
        else if (S.issue_stage == 3 && off == R_AUX)
            S.issue_stage = 4;
        else if (S.issue_stage)
            S.issue_stage = -1;
        break;
    case R_COMMAND:
        S.regs[off / 4] = value;
        /* A write with the busy flag clear is the register being cleared. */
        if (S.regs[R_BUSY / 4])
            issue_command(value);
        break;
    case R_PC:
    case R_IRQ_STATUS:
    case R_RESET_STATUS:
    case R_ID0:
    case R_ID1:
    case R_ID2:
    case R_BUS_STATUS:
    case R_SETTLE:
        break; /* read-only */
    case R_WR:
        S.regs[off / 4] = value;
        /* A picture waiting for data goes on when the write pointer moves. */
        if (S.running && S.regs[R_BUSY / 4] && S.event == EV_NONE && cur_dec()->stalled) {
            S.event = EV_COMMAND;
            S.event_cmd = 3;
            S.event_left = S.cfg.latency;
        }
        break;
    case R_REASON:
        S.regs[off / 4] = value;
        /* A picture stopped early goes on once its reason is cleared. */
        if (!value && S.running && S.regs[R_BUSY / 4] && S.event == EV_NONE && cur_dec()->stopped_early) {
            S.event = EV_COMMAND;
            S.event_cmd = 3;
            S.event_left = S.cfg.latency;
        }
        break;
    default:
        S.regs[off / 4] = value;
        break;
    }
    if (S.timing)
        S.stats.sim_ns += now_ns() - t0;
}

/* Replaces an instance that is still active. The configuration is copied, with defaults for NULL.
   Returns -1 if the window cannot be registered; `start_running` begins with a running processor
   and no boot. */
int vpusim_create(const vpusim_config *cfg)
{
    if (S.active)
        vpusim_destroy();
    memset(&S, 0, sizeof S);
    if (cfg)
        S.cfg = *cfg;
    else
        vpusim_default_config(&S.cfg);
    S.base = S.cfg.base ? S.cfg.base : hu_io_base(HU_IO_VPU);
    if (hu_io_register(S.base, VPUSIM_WINDOW_SIZE, sim_read, sim_write, NULL))
        return -1;
    S.active = 1;
    if (S.cfg.start_running) {
        S.running = 1;
        S.pc = S.cfg.pc_running;
    }
    return 0;
}

/* Does nothing when inactive. Pointers from vpusim_writes() are invalid afterwards, and the
   statistics are cleared. */
void vpusim_destroy(void)
{
    if (!S.active)
        return;
    hu_io_unregister(S.base);
    free(S.log);
    memset(&S, 0, sizeof S);
}

/* Points at the live settings, so a change takes effect from the next access on. */
vpusim_config *vpusim_cfg(void) { return &S.cfg; }
hu_ioaddr_t vpusim_base(void) { return S.base; }

/* Stands in for waiting on the interrupt: it ticks until a reason bit is set and returns 0, or 16
   when the steps run out. A reason already present returns at once without a tick. */
int vpusim_interrupt(void)
{
    unsigned long long t0 = S.timing ? now_ns() : 0;
    int ret = 16;
    if (!S.cfg.irq_timeout) {
        for (unsigned i = 0; i <= S.cfg.irq_wait_steps; i++) {
            if (S.regs[R_REASON / 4]) {
                ret = 0;
                break;
            }
            tick();
        }
    }
    if (S.timing)
        S.stats.sim_ns += now_ns() - t0;
    return ret;
}

size_t vpusim_write_count(void) { return S.log_len; }
/* Points into the growing log, so a later register write may move it. */
const vpusim_write *vpusim_writes(void) { return S.log; }
void vpusim_clear_log(void) { S.log_len = 0; }

/* Returns the index of the first match at or after `from`, or -1. Passing the result plus one
   finds the next match. */
long vpusim_find_write(size_t from, u32 offset, u32 value, int any_value)
{
    for (size_t i = from; i < S.log_len; i++)
        if (S.log[i].offset == offset && (any_value || S.log[i].value == value))
            return (long)i;
    return -1;
}

/* Unlike a register read it neither ticks nor counts, so looking does not change the timing. */
u32 vpusim_peek(u32 offset)
{
    switch (offset) {
    case R_PC: return S.running ? S.pc : 0;
    case R_IRQ_STATUS: return S.irq_status;
    default: return offset < VPUSIM_WINDOW_SIZE ? S.regs[offset / 4] : 0;
    }
}

/* Only stores the value, with no log entry and no side effects: poking R_COMMAND does not start a
   command. */
void vpusim_poke(u32 offset, u32 value)
{
    if (offset == R_IRQ_STATUS)
        S.irq_status = value;
    else if (offset < VPUSIM_WINDOW_SIZE)
        S.regs[offset / 4] = value;
}

int vpusim_running(void) { return S.running; }
void vpusim_stop_processor(void) { stop_processor(); }
unsigned vpusim_download_count(void) { return S.next_word; }
int vpusim_download_ok(void) { return S.next_word == BOOT_WORDS && !S.download_bad; }
int vpusim_code_buffer_ok(void) { return S.code_ok; }
const char *vpusim_last_error(void) { return S.error; }
void vpusim_get_stats(vpusim_stats *s) { *s = S.stats; }
void vpusim_set_timing(int on) { S.timing = on; }

/* Writes a 64-byte header, so `buf` needs that much room. The word order has to match what
   seq_init reads. */
size_t vpusim_stream_seq(unsigned char *buf, const vpusim_seq *q)
{
    u32 w[16] = {VPUSIM_SEQ_MAGIC, q->standard, q->width, q->height, q->rate_num, q->rate_den, q->min_buffers,
                 q->delay, q->profile, q->level, q->interlace, q->support, 0, 0, 0, 0};
    memcpy(buf, w, sizeof w);
    return sizeof w;
}

/* Returns the size written, at least the 16 header bytes; the fourth word repeats it for pic_run.
   The filler is a fixed pattern, so equal arguments give equal bytes. */
size_t vpusim_stream_pic(unsigned char *buf, u32 type, u32 order, u32 bytes)
{
    if (bytes < 16)
        bytes = 16;
    u32 w[4] = {VPUSIM_PIC_MAGIC, type, order, bytes};
    memcpy(buf, w, sizeof w);
    for (u32 i = 16; i < bytes; i++)
        buf[i] = (unsigned char)(i * 7);
    return bytes;
}

void vpusim_enc_stats_get(int instance, vpusim_enc_stats *out) { *out = S.enc[instance & 7].st; }

void vpusim_jpeg_stats_get(unsigned *runs, unsigned *decoded, unsigned *encoded)
{
    *runs = S.jpu.runs;
    *decoded = S.jpu.decoded;
    *encoded = S.jpu.encoded;
}

void vpusim_dec_stats_get(int instance, vpusim_dec_stats *out)
{
    *out = S.dec[instance & 7].st;
    /* Taken from the live count, because commands such as 1 and 2 change `nheld` without updating
       the copy in the statistics. */
    out->held = S.dec[instance & 7].nheld;
}
