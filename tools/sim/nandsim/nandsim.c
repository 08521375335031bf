/* Page-level NAND simulator: the chip layer's page operations (see nandsim.h). */
#include <time.h>

#include "nandsim_int.h"

/* Carries out page programs, block erases and reads on the host against one simulated device held
   in S, whose storage is reached through the nsf_ helpers. A write releases write protection,
   builds data and spare in a buffer, counts one operation for the power cut, asks whether it
   should fail, then stores the pages and protects the chip again. A two-plane write spans two
   calls: the first parks its page in S.pend_buf, the second stores both. Reads share one path that
   applies unreadable pages, injected failures and bit errors before handing out data.
   NAND_IO_GetFeatureOfNAND fills the geometry fields of an object from the chip row. */
static int s_timing;
static u64 s_time_ns;

/* The cast comes before the multiplication so the product is 64 bits wide: 2 s and 5 ns give
   2000000005. The monotonic clock keeps differences valid when the wall clock is set. */
static u64 now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000u + (u64)ts.tv_nsec;
}

/* Either setting clears the total, so read nandsim_time_ns() before switching timing off. */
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
    /* A page number runs through the whole die: with 1024 blocks of 64 pages, 0 to 65535 pass.
       S.live is tested first, so the geometry is not consulted without a device. */
    return S.live && obj->uiCurrentDieIndex < S.dies && page < S.blocks * S.ppb;
}

/* Asked both when a page is built and when it is read, so the skip flag must be the same at both
   times or the data comes back scrambled. */
static int randomizing(void) { return (S.dev.Feature.MediaType & 0x8000u) && !S.skip_random; }

static void trace_tag(const char *what, u32 die, u32 page, const u32 *tag)
{
    /* A start of zero turns tracing off; otherwise output begins once the operation count reaches
       it. */
    if (nandsim_trace_from && S.ops >= nandsim_trace_from)
        fprintf(stderr, "nandsim: op %llu %s die %u block %u page %u tag %08x %u %u\n", (unsigned long long)S.ops,
                what, die, page / S.ppb, page % S.ppb, tag ? tag[0] : 0, tag ? tag[1] : 0, tag ? tag[2] : 0);
}
#define trace(w, d, p) trace_tag((w), (d), (p), NULL)

/* Builds the stored image (data, possibly randomized, and spare with tag). */
static void compose(u8 *full, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    if (randomizing()) {
        /* The page number sets the randomizer's start, so the read side must pass the same page to
           undo it. Only the data area goes through it; the spare is stored plain. */
        QNFTL_RAND_SetAddress(S.ppb, page, 0);
        QNFTL_RAND_Randomize(full, data, S.page);
    } else {
        memcpy(full, data, S.page);
    }
    /* Spare bytes outside the tag stay 0xFF, as on an erased page. At most 20 tag bytes are
       stored, and read_common has the same limit. */
    memset(full + S.page, 0xFF, S.spare);
    if (tag && tagSize)
        memcpy(full + S.page + SPARE_TAG_OFFSET, tag, tagSize > 20 ? 20 : tagSize);
}

/* On success the protection stays released, and the caller must enable it again when its operation
   ends. The second test looks at the protection itself: a port call that reports success while the
   chip is still protected counts as a protocol error. */
static int begin_write(void)
{
    if (!NAND_BD_Disable_WP_Port()) {
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    if (!nsf_wp_released()) {
        S.c.write_while_protected++;
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    return 1;
}

static int do_program(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    u32 die = obj->uiCurrentDieIndex;
    /* A loaded first plane must be followed at once by its partner. Another program in between
       drops the loaded page and counts a bad pair. */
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
    u8 *full = S.prog_buf;
    compose(full, page, data, tag, tagSize);
    /* Counted before the failure check, so a failing program also uses up one step towards an
       armed power cut. */
    int cut = nsf_count_op();
    trace_tag("program", die, page, tag);
    S.c.programs++;
    int fail = nsf_fails(NANDSIM_FAIL_PROGRAM, die, page);
    if (fail) {
        S.c.program_failures++;
        struct block *b = nsf_block(die, page / S.ppb);
        /* A failed program leaves the page unreadable until its state changes again; the new data
           is not stored. */
        b->state[page % S.ppb] = NANDSIM_UNREADABLE;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        nsf_store_page(die, page, full);
        if (cut)
            nsf_tear_page(die, page);
    }
    NAND_BD_Enable_WP_Port();
    /* The cut outranks an injected failure: the caller sees a timeout, as from a device that lost
       power, even if the status failure was set just before. */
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
    /* A second load without a last page replaces the first in S.pend_buf, so the earlier page is
       lost and counted. */
    if (S.pending)
        S.c.bad_two_plane_pair++;
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    if (!begin_write())
        return 0;
    /* Needs a buffer of its own, because the second plane is built in S.prog_buf while this page
       still waits. Nothing is stored or counted as a program yet, and write protection stays
       released for the second call. */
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
    /* The pages must lie on one die, at the same offset, in an even block and the odd block after
       it. With 64 pages per block, page 130 (block 2, offset 2) pairs with 194 (block 3, offset
       2); blocks 3 and 4 do not pair. */
    int pair_ok = S.pending && S.pend_die == die && (S.pend_page / S.ppb) % 2 == 0 &&
                  page / S.ppb == S.pend_page / S.ppb + 1 && page % S.ppb == S.pend_page % S.ppb;
    if (!pair_ok) {
        S.c.bad_two_plane_pair++;
        S.pending = 0;
        /* Without a matching first plane this page is programmed alone, and the loaded one is
           dropped. */
        return do_program(obj, page, data, tag, tagSize);
    }
    S.pending = 0;
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        return 0;
    }
    /* Only checks the protection, since the first call released it; if it came back in between,
       the pair is refused. */
    if (!nsf_wp_released()) {
        S.c.write_while_protected++;
        S.last_error = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    u8 *full = S.prog_buf;
    compose(full, page, data, tag, tagSize);
    /* The pair is one operation for the power cut, so a cut tears both pages, though it counts as
       two programs. */
    int cut = nsf_count_op();
    trace("two-plane program", die, page);
    S.c.programs += 2;
    S.c.two_plane_programs++;
    /* The bitwise OR makes sure both pages are asked; a logical OR would skip the second once the
       first fails. */
    int fail = nsf_fails(NANDSIM_FAIL_PROGRAM, die, S.pend_page) | nsf_fails(NANDSIM_FAIL_PROGRAM, die, page);
    if (fail) {
        /* One status covers both planes, so a failure in either makes both pages unreadable and
           counts once. */
        S.c.program_failures++;
        nsf_block(die, S.pend_page / S.ppb)->state[S.pend_page % S.ppb] = NANDSIM_UNREADABLE;
        nsf_block(die, page / S.ppb)->state[page % S.ppb] = NANDSIM_UNREADABLE;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        nsf_store_page(die, S.pend_page, S.pend_buf);
        nsf_store_page(die, page, full);
        if (cut) {
            nsf_tear_page(die, S.pend_page);
            nsf_tear_page(die, page);
        }
    }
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
    int cut = nsf_count_op();
    /* The trace takes a page number, so the block's first page stands for it. */
    trace("erase", die, block * S.ppb);
    S.c.erases++;
    int fail = nsf_fails(NANDSIM_FAIL_ERASE, die, block);
    /* On failure nsf_erase is not called. On a cut it is called with the flag set, and the caller
       then gets a timeout. */
    if (fail) {
        S.c.erase_failures++;
        S.last_error = NAND_IO_ERROR_READ_STATUS_FAILURE;
    } else {
        nsf_erase(die, block, cut);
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


/* 1 when the page delivers: fills data (optional) and tag. */
static int read_common(QNFTL_OBJECT_T *obj, u32 page, u32 *data, u32 *tag, u32 tagSize)
{
    u32 die = obj->uiCurrentDieIndex;
    /* Cleared first, so a failed read or an erased page leaves zero for the read-reclaim check. */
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
    /* Reading puts write protection back, so a later program has to release it again. */
    NAND_BD_Enable_WP_Port();
    if (S.dead) {
        S.last_error = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
        if (data)
            nsf_noise(data, S.page);
        return 0;
    }
    struct block *b = nsf_block(die, page / S.ppb);
    u32 p = page % S.ppb;
    u32 bits = 0;
    /* Bit errors are asked for only on programmed pages with storage; UINT32_MAX is the answer
       that makes the read fail below. */
    if (b->state[p] == NANDSIM_PROGRAMMED && b->mem)
        bits = nsf_read_bits(die, page);
    /* The state is tested first, so a page already unreadable does not ask for an injected read
       failure. The buffers get noise, so a caller that ignores the result does not see plausible
       old data. */
    if (b->state[p] == NANDSIM_UNREADABLE || nsf_injected(NANDSIM_FAIL_READ, die, page) || bits == UINT32_MAX) {
        S.c.read_failures++;
        S.last_error = NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
        if (data)
            nsf_noise(data, S.page);
        if (tag)
            nsf_noise(tag, tagSize);
        return 0;
    }
    /* Erased pages bypass the randomizer: they must read as 0xFF, and undoing a pattern never
       applied would turn them into noise. */
    if (b->state[p] == NANDSIM_ERASED || !b->mem) {
        if (data)
            memset(data, 0xFF, S.page);
        if (tag)
            memset(tag, 0xFF, tagSize);
        return 1;
    }
    const u8 *m = nsf_page_mem(die, page);
    if (data) {
        if (randomizing()) {
            QNFTL_RAND_SetAddress(S.ppb, page, 0);
            /* Running the randomizer again from the same address restores the data. */
            QNFTL_RAND_Randomize(data, m, S.page);
        } else {
            memcpy(data, m, S.page);
        }
    }
    if (tag)
        memcpy(tag, m + S.page + SPARE_TAG_OFFSET, tagSize);
    S.last_flips = bits;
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

/* Takes the same path as a full page read, so injected failures and bit errors apply here too.
   Suppressing messages hides only the print; the result and last error stay. */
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
    /* Counts three raw reads even when the first page already settles the answer. */
    S.c.raw_reads += 3;
    u32 pages[3] = {0, 1, S.ppb - 1};
    for (int i = 0; i < 3; i++) {
        struct block *b = nsf_block(die, block);
        /* Looks at the first spare byte of the block's first, second and last page; anything but
           0xFF means bad. A block without storage passes as normal, as does an address out of
           range or a dead device. */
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
    u8 *m = nsf_page_mem(die, block * S.ppb);
    /* Clears the first spare byte that NAND_IO_IsBad tests, so the block reports bad from now on. */
    memset(m + S.page, 0, 4);
    /* Raw bytes over an ECC-protected page: it no longer reads through ECC. */
    nsf_block(die, block)->state[0] = NANDSIM_UNREADABLE;
}

/* Successful operations here do not clear the value, so it tells something only right after a
   failed call. */
NAND_IO_ERROR_T NAND_IO_GetLastError(QNFTL_OBJECT_T *obj)
{
    (void)obj;
    return S.last_error;
}
void NAND_IO_SetLastError(NAND_IO_ERROR_T err) { S.last_error = err; }
void NAND_IO_SkipDataAreaRandomizing(int flag) { S.skip_random = flag ? 1 : 0; }
void NAND_IO_SuppressMessage(int flag) { S.suppress = flag ? 1 : 0; }
u32 _NAND_IO_GetEccErrorBitCount(void) { return S.last_flips; }
/* Judges the latest read alone, so ask before reading another page. Reaching the limit is enough:
   with 12, a read with 12 corrected bits already asks for reclaim. */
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
    /* Here the count must exceed the limit: type 4 allows 16, so 16 bits pass and 17 ask for
       reclaim. Type 0 never asks. */
    return ecc && uiErrorBits > ecc_threshold(ecc);
}

/* Stand-in boot-ROM encoding: the ROM's ECC over the first 260 bytes is not
 * computed here; bytes 260-367 get a fixed pattern so that layouts and
 * compares see the bytes the ROM's encoder would own. */
int NAND_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer)
{
    (void)obj;
    u8 *b = (u8 *)buffer;
    /* The buffer must hold at least 368 bytes. The cast keeps the low byte: index 260 (0x104)
       gives 0xB1. */
    for (u32 i = 260; i < 368; i++)
        b[i] = (u8)(0xB5 ^ i);
    return 1;
}

/* Reports success and leaves the buffer as it is. */
int NAND_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag)
{
    (void)obj;
    (void)buffer;
    (void)pageSize;
    (void)tag;
    return 1;
}

/* Copies stored bytes as they are, with no ECC result and no undoing of the randomizer, so
   randomized pages come out scrambled. Errors are returned directly and do not change the last
   error. */
NAND_IO_ERROR_T NAND_IO_ReadUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, void *buffer)
{
    if (!S.live || !(dev->IoStatus & 1))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    /* The range may run from data into spare but not past the page: with 2112 bytes in all, column
       2048 takes 64 bytes and refuses 65. */
    if ((u32)column + count > S.pagefull)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    u32 die = dev->ucDieIndex < S.dies ? dev->ucDieIndex : 0;
    if (page >= S.blocks * S.ppb)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    if (S.dead)
        return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
    S.c.raw_reads++;
    struct block *b = nsf_block(die, page / S.ppb);
    if (!b->mem)
        memset(buffer, 0xFF, count);
    else
        memcpy(buffer, nsf_page_mem(die, page) + column, count);
    return NAND_IO_SUCCESS;
}

void nandsim_set_uid(const u8 *uid16)
{
    /* Copy c starts at c * 32, with the ID in its first half and the complements in the second;
       eight copies fill the 256 bytes that NAND_IO_GetUID hands out. */
    for (u32 c = 0; c < 8; c++)
        for (u32 i = 0; i < 16; i++) {
            S.uid[c * 32 + i] = uid16[i];
            S.uid[c * 32 + 16 + i] = (u8)~uid16[i];
        }
}

/* Flips one bit of the copy's first complement byte, so a second call repairs it. Copy numbers
   from 8 up are ignored. */
void nandsim_break_uid_copy(u32 copy)
{
    if (copy < 8)
        S.uid[copy * 32 + 16] ^= 0x01;
}

/* The output buffer must hold 256 bytes. A successful read ends with a chip reset, which shows in
   the reset count. */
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
    /* Sets the ready bit that raw page and ID reads require. The next line also silences failed
       spare reads until NAND_IO_SuppressMessage(0). */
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
/* The two lowest bits are masked off: a stored 0x17 reads as 0x14. */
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
    /* With the DDP bit set, two dies share a chip select, so four dies make two selects. From two
       selects on the second device name is printed, or the first if that is empty. */
    u32 cs = f->ucDDPBit ? S.dies / 2 : S.dies;
    printk("[NAND\t\t] %s\n", f->DeviceName[cs / 2 >= 1 ? 1 : 0][0] ? f->DeviceName[cs / 2 >= 1 ? 1 : 0]
                                                                      : f->DeviceName[0]);
    /* The object points at the shared device record and holds no copy, so it must not be used
       after the device is gone. */
    obj->pvNandDevice = &S.dev;
    u32 ecc = (f->MediaType >> 8) & 0xF;
    obj->uiCodeWordSize = ecc ? ((f->MediaType & 0x3000) ? 1024 : 512) : f->PageSize;
    obj->uiBytesPerPage = f->PageSize;
    obj->uiPagesPerBlock = f->PpB;
    obj->uiBlocksPerDie = S.blocks;
    obj->uiDieCount = S.dies;
    obj->pucMLC_LowerPageTable = f->pucLSBPageTable;
    /* A part with a lower-page table counts half its pages as safe, 64 of 128; without one all
       pages count. */
    obj->uiSafePagesPerBlock = f->pucLSBPageTable ? f->PpB / 2u : f->PpB;
    /* Fewer blocks than the part: the allowance shrinks with them. */
    u32 bb = (u32)((u64)f->BBpD * S.blocks / f->BpD);
    obj->uiBadBlockCountMax = bb ? bb : 1;
    obj->ucPlaneCount = (f->UsableFunc & 1) ? 2 : 1;
    static const u16 bl1[16] = {0, 2, 4, 16, 64, 128, 256, 512};
    obj->usBL1_ECCType = bl1[ecc & 7];
    obj->usECCCodeSize = ecc_code_size(ecc);
    u32 width = f->MediaType & 3;
    /* Width codes 0, 1 and 2 become 1, 2 and 3, while 3 becomes 0. This assignment must come
       before the flag bits are added below. */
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
