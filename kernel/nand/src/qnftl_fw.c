/* Boot firmware areas on die 0: BL1, memory-init code and boot code, two
 * copies each, their verification and rebuilding, and the BL1 check. */
#include "qnftl_int.h"

/* Each BL1 page carries 256 image bytes. The writer puts a four-byte header at bytes 256 to 259,
   so a larger chunk would be overwritten by it, and the readers must cut the image with the same
   size. */
#define BL1_CHUNK 256
/* The marker sits in the low half of tag word 1. All three images live in golden blocks, so the
   block type alone cannot tell them apart. */
#define MARK_BL1 0xFFFEu
#define MARK_MEMINIT 0xFFFDu
#define MARK_BOOT 0xFFFCu
/* Length of the block lists used by the BL1 check. A copy that takes more than three blocks is
   treated there as not found. */
#define BL1_LIST 3

/* The argument is an offset into the golden information. Offsets 24 to 44 describe BL1, 80 to 100
   the memory-init code and its two block ranges, and 124 to 136 the two boot code ranges. A
   range's end is the block after its last one. */
#define G32(o, off) QNFTL_GI_Get32((o), (off))
#define G16(o, off) QNFTL_GI_Get16((o), (off))

/* May be NULL; the boot code writer tests it before each call. */
static void (*s_FWProgressCB)(int);
void QNFTL_FW_SetProgressCB(void (*cb)(int)) { s_FWProgressCB = cb; }

/* Position of the boot code writer, set afresh by every write. */
static u32 s_BootBlock, s_BootPageIndex, s_BootSequence;

/* Rounds up: 1000 bytes in chunks of 256 give (1000 + 255) / 256 = 4. A zero divisor gives 0
   instead of a division fault. */
static u32 ceil_div(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

/* Returns 0 when the bit is set, so a non-zero result means "this copy is not selected". With mask
   2, bit 0 gives QNFTL_ERROR and bit 1 gives 0. */
int QNFTL_FW_CheckBootRomWriteType(u32 bit, u32 mask) { return (mask >> bit) & 1 ? 0 : QNFTL_ERROR; }
/* The result is the bit in its place, not 0 or 1: bit 1 of mask 3 gives 2. */
u32 QNFTL_FW_GetBootRomWriteType(u32 bit, u32 mask) { return mask & (1u << bit); }

/* BL1 and the other two images choose lower-page use by different flags. P1 therefore belongs with
   off1, and P2 with off2; mixing them would look for pages at offsets that were not written. */
static int bl1_lower(QNFTL_OBJECT_T *o) { return (o->uiFlags & QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1) != 0; }
static int img_lower(QNFTL_OBJECT_T *o) { return (o->uiFlags & QNFTL_F_READ_RETRY) != 0; }
static u32 P1(QNFTL_OBJECT_T *o) { return bl1_lower(o) ? o->uiSafePagesPerBlock : o->uiPagesPerBlock; }
static u32 P2(QNFTL_OBJECT_T *o) { return img_lower(o) ? o->uiSafePagesPerBlock : o->uiPagesPerBlock; }
/* Turns the j-th page used in a block into its real offset. The index wraps at the block's end, so
   callers may pass j + 1 for the last page and get the offset of the first. */
static u32 off_by(QNFTL_OBJECT_T *o, int lower, u32 j)
{
    return lower ? GetPageOffsetOfSafeBlock(o, j % o->uiSafePagesPerBlock) : j % o->uiPagesPerBlock;
}
static u32 off1(QNFTL_OBJECT_T *o, u32 j) { return off_by(o, bl1_lower(o), j); }
static u32 off2(QNFTL_OBJECT_T *o, u32 j) { return off_by(o, img_lower(o), j); }
static u32 PAGE(QNFTL_OBJECT_T *o, u32 b, u32 off) { return (b << PSH(o)) + off; }

/* Word 0 has the golden type in its top byte and ones below. Word 1 joins the marker with the
   offset of the next page: marker 0xFFFD and next 5 give 0x0005FFFD. */
static void fw_tag(u32 *t, u32 marker, u32 next, u32 index)
{
    t[0] = 0x00FFFFFFu | ((u32)QNFTL_BT_GOLDEN << 24);
    t[1] = (marker & 0xFFFF) | (next << 16);
    t[2] = index;
}
static int tag_marks(const u32 *t, u32 marker) { return TAG_TYPE(t) == QNFTL_BT_GOLDEN && (t[1] & 0xFFFF) == marker; }

/* Marks the whole block as written even if the image ends partway through it. The writers call
   this before the first page goes out, so the block counts as golden even when a write then fails. */
static void take(QNFTL_OBJECT_T *o, u32 b)
{
    BF(o, b)->ucType = QNFTL_BT_GOLDEN;
    BF(o, b)->usWrittenPages = (u16)PPB(o);
}

static QNFTL_ERROR_T fail(QNFTL_OBJECT_T *o, QNFTL_ERROR_T e) { return o->errLastError = e; }

/* ---- BL1 ---- */
/* The block after copy 1: from offset 40, `want` blocks that are not bad
 * (the writer) or that hold BL1 (the readers). Copy 2 starts right there:
 * a gap per bad block would push every later range one block further, the
 * boot code's into read-only area 0. */
static u32 bl1_copy1_end(QNFTL_OBJECT_T *o, int written)
{
    /* Example with two blocks per copy, offset 40 at 1 and block 2 bad: for the writer blocks 1
       and 3 count, so the result is 4. If the die ends before enough blocks are found, the result
       is uiBlocksPerDie. */
    u32 want = G16(o, 34), found = 0, b = G32(o, 40);
    for (; found < want && b < o->uiBlocksPerDie; b++) {
        u8 t = BF(o, b)->ucType;
        if (written ? t == QNFTL_BT_GOLDEN : t != QNFTL_BT_BAD)
            found++;
    }
    return b;
}

/* The golden-information fields that describe a BL1 image. */
static void describe_bl1(QNFTL_OBJECT_T *obj, const void *image, u32 size)
{
    u32 n = ceil_div(size, BL1_CHUNK), p1 = P1(obj);
    /* Offset of the first unused page in the copy's last block. With all pages in use and 128 per
       block, 300 pages leave 300 % 128 = 44; 256 pages leave 0, which means a full block and is
       stored as 128. */
    u32 last = off1(obj, n % p1);
    QNFTL_GI_Set32(obj, 24, size);
    QNFTL_GI_Set32(obj, 28, last ? last : obj->uiPagesPerBlock);
    QNFTL_GI_Set16(obj, 32, 2);
    /* The writer loops over this block count and bl1_copy1_end uses it to find copy 2, so it must
       be set before either runs. */
    QNFTL_GI_Set16(obj, 34, ceil_div(n, p1));
    QNFTL_GI_Set32(obj, 36, QNFTL_CalcCRC(image, size, 0));
    /* Must agree with the start block of copy 1 in QNFTL_FW_Write_BL1. Offset 44, the end of the
       BL1 range, is not known yet; writing copy 2 sets it. */
    QNFTL_GI_Set32(obj, 40, 1);
}

/* Writes one copy, unless that copy already verifies. Copy 1 has to come before copy 2, because
   the start of copy 2 is counted from the blocks of copy 1, and the memory-init code starts where
   copy 2 ends. */
QNFTL_ERROR_T QNFTL_FW_Write_BL1(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy)
{
    SET_DIE(obj, 0);
    /* The record names the image the copies hold, also when they already do
     * (an update retried after one that stopped before the golden block). */
    if (copy == 1 || copy == 2)
        describe_bl1(obj, image, size);
    /* The verifier takes copy as a bit mask, so 1 and 2 select just that copy. Mask 0 selects
       nothing and succeeds, and 3 checks both, so a wrong value can get in here and is turned into
       an error. */
    if (!QNFTL_FW_Verify_BL1(obj, size, crc, copy)) {
        if (copy != 1 && copy != 2) {
            obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
            QNFTL_printf("[QNFTL\t\t] [%s] ERROR: BL1 BOOT_ROM_WRITE_TYPE is wrong!\n", __func__);
        }
        return obj->errLastError;
    }
    /* A failed verification is the normal case before a write. Its error must be cleared, or it
       would be returned as the result of the write. */
    obj->errLastError = QNFTL_SUCCESS;
    u32 n = ceil_div(size, BL1_CHUNK), p1 = P1(obj);
    u32 start;
    if (copy == 1) {
        start = 1;
    } else if (copy == 2) {
        start = bl1_copy1_end(obj, 0);
    } else {
        QNFTL_printf("[QNFTL\t\t] [%s] ERROR: BL1 BOOT_ROM_WRITE_TYPE is wrong!\n", __func__);
        return fail(obj, QNFTL_ERROR_WRONG_PARAMETER);
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
    u8 *buf = (u8 *)pb->puiDataBuffer;
    const u8 *src = image;
    u32 done = 0, page = 0, b = NONE;
    /* Once a block cannot be found, b stays NONE, which also keeps offset 44 from being updated
       below. */
    for (u32 k = 0; k < G16(obj, 34); k++) {
        b = QNFTL_FW_GetNextFreeBlock(obj, start);
        if (b == NONE) {
            fail(obj, QNFTL_ERROR_BLOCK_ALLOC);
            break;
        }
        take(obj, b);
        /* The page count runs on across blocks while j restarts: 300 pages at 128 per block fill
           128, 128 and 44 pages. */
        for (u32 j = 0; j < p1 && page < n; j++, page++) {
            u32 len = size - done < BL1_CHUNK ? size - done : BL1_CHUNK, tag[3];
            /* The buffer is reused for each page, so without the refill a short last chunk would
               be followed by bytes of the page before. */
            memset(buf, 0xFF, obj->uiBytesPerPage);
            memcpy(buf, src + done, len);
            /* Header read back by QNFTL_FW_VerifyBL1ErrorBit: two fixed letters, the copy counted
               from 0, and the block's position within the copy. It lets the check assign blocks to
               copies without the golden record saying which is which. */
            buf[256] = 'N';
            buf[257] = 'B';
            buf[258] = (u8)(copy - 1);
            buf[259] = (u8)k;
            QNFTL_IO_MakeBootPage(obj, pb->puiDataBuffer);
            fw_tag(tag, MARK_BL1, off1(obj, j + 1), NONE);
            /* A failed page sets the error but does not stop the loop. The later pages still land
               at their proper places, and the error is returned at the end. */
            if (!QNFTL_IO_WriteChipBootPage(obj, PAGE(obj, b, off1(obj, j)), pb->puiDataBuffer, tag)) {
                obj->errLastError = QNFTL_ERROR_WRITE;
                QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Write FAIL!\n", __func__);
            }
            done += len;
        }
        start = b + 1;
    }
    QNFTL_FreePageBuffer(obj);
    /* One past the last block of copy 2. The search for the first memory-init copy begins here. */
    if (copy == 2 && b != NONE)
        QNFTL_GI_Set32(obj, 44, b + 1);
    return obj->errLastError;
}

/* Returns the CRC of what was read and copies the data too if dst is not NULL. Failures show up in
   errLastError, and an error already set on entry makes the call refuse, so callers must clear it
   first. */
u32 QNFTL_FW_Read_BL1(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy)
{
    SET_DIE(obj, 0);
    u32 mid = bl1_copy1_end(obj, 1), from, to;
    if (copy == 1) {
        from = G32(obj, 40);
        to = mid;
    } else {
        from = mid;
        to = G32(obj, 44);
    }
    /* A zero end for copy 2 is let through: the loop below then reads no block and the CRC stays
       0. A non-zero end at or before the start is a parameter error. */
    if ((copy != 1 && copy != 2) || obj->errLastError || (copy == 2 && to && from >= to)) {
        obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
        QNFTL_printf("[QNFTL\t\t] [%s] Input Wrong Parameter - BOOT_ROM_WRITE_TYPE \n", __func__);
        return 0;
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb) {
        fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
        return 0;
    }
    u32 crc = 0, left = size, p1 = P1(obj);
    for (u32 b = from; b < to && b < obj->uiBlocksPerDie && left; b++) {
        /* A bad block, or the empty block an older layout left between the
         * copies, holds nothing: not read, no failure. */
        if (BF(obj, b)->ucType != QNFTL_BT_GOLDEN)
            continue;
        for (u32 j = 0; j < p1 && left; j++) {
            u32 len = left < BL1_CHUNK ? left : BL1_CHUNK;
            if (!QNFTL_IO_ReadChipBootPage(obj, PAGE(obj, b, off1(obj, j)), pb->puiDataBuffer, pb->puiTagBuffer,
                                           QNFTL_TAG_SIZE)) {
                obj->errLastError = QNFTL_ERROR_READ;
                QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Read FAIL!\n", __func__);
                /* The missing chunk still counts as consumed, so later chunks keep their right
                   place in dst. The CRC leaves it out. */
                left -= len;
                continue;
            }
            /* A golden block of another image is passed over without reducing left, so the next
               block continues at the same image position. */
            if (j == 0 && !tag_marks(pb->puiTagBuffer, MARK_BL1))
                break;
            /* Passing the previous result as the seed makes the chunk-wise CRC equal to one taken
               over the whole image in one call. */
            crc = QNFTL_CalcCRC(pb->puiDataBuffer, len, crc);
            if (dst)
                memcpy((u8 *)dst + (size - left), pb->puiDataBuffer, len);
            left -= len;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return crc;
}

/* The three readers share this shape (object, size, destination, copy), which lets verify serve
   all images. */
typedef u32 (*fw_reader)(QNFTL_OBJECT_T *, u32, void *, u32);

/* Checks each copy selected in mask and stops at the first that fails. Mask 3 reads copy 1 and
   then copy 2. A CRC mismatch is reported as the image's own error code, even if a read error
   caused it. */
static QNFTL_ERROR_T verify(QNFTL_OBJECT_T *obj, fw_reader rd, u32 size, u32 crc, u32 mask, QNFTL_ERROR_T bad)
{
    /* Needed before the first read, since QNFTL_FW_Read_BL1 refuses to run while an error is set. */
    obj->errLastError = QNFTL_SUCCESS;
    for (u32 bit = 0; bit < 2; bit++) {
        if (QNFTL_FW_CheckBootRomWriteType(bit, mask))
            continue;
        if (rd(obj, size, NULL, bit + 1) != crc)
            return obj->errLastError = bad;
        /* A reader that gets no buffer returns 0, which would match an expected CRC of 0. This
           test catches that case. */
        if (obj->errLastError)
            return obj->errLastError;
    }
    return obj->errLastError;
}

QNFTL_ERROR_T QNFTL_FW_Verify_BL1(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask)
{
    return verify(obj, QNFTL_FW_Read_BL1, size, crc, mask, QNFTL_ERROR_BL1_CRC_ERROR);
}

QNFTL_ERROR_T QNFTL_FW_Set_BL1TargetAddress(QNFTL_OBJECT_T *obj, u32 address)
{
    QNFTL_GI_Set32(obj, 20, address);
    return QNFTL_SUCCESS;
}

/* ---- memory-init code ---- */
QNFTL_ERROR_T QNFTL_FW_Write_MemInitCode(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy)
{
    SET_DIE(obj, 0);
    /* As for BL1: the record names the code the copies hold. */
    if (copy == 1 || copy == 2) {
        /* The size has a 16-bit field, and QNFTL_FW_RecoveryMemInitCode takes the length from it,
           so the code must be shorter than 65536 bytes. */
        QNFTL_GI_Set16(obj, 80, size);
        QNFTL_GI_Set16(obj, 82, ceil_div(size, obj->uiBytesPerPage));
        QNFTL_GI_Set32(obj, 84, crc);
    }
    if (!QNFTL_FW_Verify_MemInitCode(obj, size, crc, copy)) {
        if (copy != 1 && copy != 2) {
            obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
            QNFTL_printf("[QNFTL\t\t] [%s] ERROR: MemInitCode BOOT_ROM_WRITE_TYPE is wrong!\n", __func__);
        }
        return obj->errLastError;
    }
    if (copy != 1 && copy != 2)
        return fail(obj, QNFTL_ERROR_WRONG_PARAMETER);
    obj->errLastError = QNFTL_SUCCESS;
    /* Copy 1 is searched from the end of BL1, copy 2 from the end of copy 1. BL1 copy 2 and
       memory-init copy 1 must therefore be written first. Failing here or at the buffer leaves the
       recorded start block as it was. */
    u32 next = qnftl_fw_free_block_in(obj, G32(obj, copy == 1 ? 44 : 92), obj->uiBlocksPerDie);
    if (next == NONE)
        return fail(obj, QNFTL_ERROR_BLOCK_ALLOC);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
    QNFTL_GI_Set32(obj, copy == 1 ? 88 : 96, next);
    u8 *buf = (u8 *)pb->puiDataBuffer;
    /* The bytes per page come from the golden information here, not from uiBytesPerPage. The
       reader takes the same field, so both cut the image alike. The chunk must fit in the page
       buffer. */
    u32 done = 0, chunk = G16(obj, 8), p2 = P2(obj);
    /* Unlike the BL1 writer, this one stops at the first error. */
    while (done < size && !obj->errLastError) {
        u32 b = qnftl_fw_free_block_in(obj, next, obj->uiBlocksPerDie);
        if (b == NONE) {
            fail(obj, QNFTL_ERROR_BLOCK_ALLOC);
            break;
        }
        take(obj, b);
        for (u32 j = 0; j < p2 && done < size && !obj->errLastError; j++) {
            u32 len = size - done < chunk ? size - done : chunk, tag[3];
            memset(buf, 0xFF, obj->uiBytesPerPage);
            memcpy(buf, (const u8 *)image + done, len);
            fw_tag(tag, MARK_MEMINIT, off2(obj, j + 1), NONE);
            if (!QNFTL_IO_WritePage(obj, PAGE(obj, b, off2(obj, j)), pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
                obj->errLastError = QNFTL_ERROR_WRITE;
                QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Write FAIL!\n", __func__);
            }
            done += len;
        }
        /* One past the block just filled. After the last round it is the end of this copy's range,
           stored below. */
        next = b + 1;
    }
    QNFTL_FreePageBuffer(obj);
    if (copy == 1) {
        QNFTL_GI_Set32(obj, 92, next);
    } else {
        /* Copy 2 fixes where the boot code goes: copy 1 from here to the first boundary, copy 2
           from there to the second. With next at 10 and boundaries at 18 and 26, the ranges are
           blocks 10 to 17 and 18 to 25. */
        u32 blocks = G16(obj, 140);
        QNFTL_GI_Set32(obj, 100, next);
        QNFTL_GI_Set32(obj, 124, next);
        QNFTL_GI_Set32(obj, 128, QNFTL_FW_GetBlockBoundaryFromDie0(obj, next, blocks));
        QNFTL_GI_Set32(obj, 132, G32(obj, 128));
        QNFTL_GI_Set32(obj, 136, QNFTL_FW_GetBlockBoundaryFromDie0(obj, G32(obj, 128), blocks));
        /* Equality is allowed because offset 136 is an exclusive end: with both at 26, the last
           boot code block is 25. */
        if (G32(obj, 136) > G32(obj, 144)) {
            /* The boot code would run into read-only area 0. */
            ASRT(obj, 0);
            /* An error from the write itself is kept, as it came first. */
            if (!obj->errLastError)
                fail(obj, QNFTL_ERROR_BLOCK_ALLOC);
        }
    }
    return obj->errLastError;
}

/* Returns the CRC like the BL1 reader, but gives up at the first failed page. Non-bad blocks are
   all looked at here, and the marker on the first page decides whether they belong. */
u32 QNFTL_FW_Read_MemInitCode(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy)
{
    SET_DIE(obj, 0);
    if (copy != 1 && copy != 2) {
        obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
        QNFTL_printf("[QNFTL\t\t] [%s] Input Wrong Parameter - BOOT_ROM_WRITE_TYPE \n", __func__);
        return 0;
    }
    u32 from = G32(obj, copy == 1 ? 88 : 96), to = G32(obj, copy == 1 ? 92 : 100);
    u32 crc = 0, left = size, chunk = G16(obj, 8), p2 = P2(obj);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb) {
        fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
        return 0;
    }
    for (u32 b = from; b < to && b < obj->uiBlocksPerDie && left && !obj->errLastError; b++) {
        if (BF(obj, b)->ucType == QNFTL_BT_BAD)
            continue;
        for (u32 j = 0; j < p2 && left && !obj->errLastError; j++) {
            u32 len = left < chunk ? left : chunk;
            if (!QNFTL_IO_ReadPage(obj, PAGE(obj, b, off2(obj, j)), pb->puiDataBuffer, pb->puiTagBuffer,
                                   QNFTL_TAG_SIZE, 0)) {
                obj->errLastError = QNFTL_ERROR_READ;
                QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Read FAIL!\n", __func__);
                break;
            }
            /* Leaves this block but not the search: left is unchanged, and the outer loop tries
               the next block. */
            if (j == 0 && !tag_marks(pb->puiTagBuffer, MARK_MEMINIT))
                break;
            crc = QNFTL_CalcCRC(pb->puiDataBuffer, len, crc);
            if (dst)
                memcpy((u8 *)dst + (size - left), pb->puiDataBuffer, len);
            left -= len;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return crc;
}

QNFTL_ERROR_T QNFTL_FW_Verify_MemInitCode(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask)
{
    return verify(obj, QNFTL_FW_Read_MemInitCode, size, crc, mask, QNFTL_ERROR_MEMINITCODE_CRC_ERROR);
}

/* ---- boot code ---- */
QNFTL_ERROR_T QNFTL_FW_Write_BootCode(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy)
{
    SET_DIE(obj, 0);
    if (!QNFTL_FW_Verify_BootCode(obj, size, crc, copy)) {
        if (copy != 1 && copy != 2) {
            obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
            QNFTL_printf("[QNFTL\t\t] Error Bootloader BOOT_ROM_WRITE_TYPE!\n");
        }
        return obj->errLastError;
    }
    if (copy != 1 && copy != 2)
        return fail(obj, QNFTL_ERROR_WRONG_PARAMETER);
    obj->errLastError = QNFTL_SUCCESS;
    /* Both ranges are laid out when memory-init copy 2 is written, so that must have happened
       before any boot code is written. */
    s_BootBlock = G32(obj, copy == 1 ? 124 : 132);
    s_BootPageIndex = 0;
    s_BootSequence = 0;
    u32 end = G32(obj, copy == 1 ? 128 : 136), done = 0, p2 = P2(obj), last_progress = 0;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
    u8 *buf = (u8 *)pb->puiDataBuffer;
    while (done < size) {
        if (s_BootPageIndex == 0) {
            /* Never past the copy's own range (the other copy, a read-only
             * area lie there), nor the golden block of a range never set. */
            s_BootBlock = qnftl_fw_free_block_in(obj, s_BootBlock, end);
            if (s_BootBlock == NONE) {
                fail(obj, QNFTL_ERROR_BLOCK_ALLOC);
                break;
            }
            take(obj, s_BootBlock);
        }
        u32 len = size - done < obj->uiBytesPerPage ? size - done : obj->uiBytesPerPage, tag[3];
        memset(buf, 0xFF, obj->uiBytesPerPage);
        memcpy(buf, (const u8 *)image + done, len);
        /* The index counts pages through the whole copy, not per block: with 128 pages used per
           block, the second block starts at 128. */
        fw_tag(tag, MARK_BOOT, off2(obj, s_BootPageIndex + 1), s_BootSequence++);
        if (!QNFTL_IO_WritePage(obj, PAGE(obj, s_BootBlock, off2(obj, s_BootPageIndex)), pb->puiDataBuffer, tag,
                                QNFTL_TAG_SIZE, 0)) {
            /* The loop goes on after a failed page, so the rest of the image is still written; the
               caller sees the error at the end. */
            obj->errLastError = QNFTL_ERROR_WRITE;
            QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Write FAIL!\n", __func__);
        }
        done += len;
        if (s_FWProgressCB) {
            /* No 64-bit division in the kernel: steps of 1/45 of the image. */
            u32 step = size / 45, part = step ? done / step : 45;
            /* Copy 1 reports 45 to 90 and copy 2 reports 90 to 135. A size of 450000 gives steps
               of 10000, so 20480 bytes done in copy 1 report 47. The cap matters for small images:
               size 100 gives step 2 and would end at 50. */
            u32 v = 45 * copy + (part > 45 ? 45 : part);
            /* Many pages can fall in one step, so the callback is called just when the value
               changes. */
            if (v != last_progress)
                s_FWProgressCB((int)v);
            last_progress = v;
        }
        if (++s_BootPageIndex == p2) {
            /* Merely where the next search starts; the block itself is chosen at the top of the
               loop, and only if data remains. */
            s_BootBlock++;
            s_BootPageIndex = 0;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return obj->errLastError;
}

u32 QNFTL_FW_Read_BootCode(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy)
{
    SET_DIE(obj, 0);
    if (copy != 1 && copy != 2) {
        obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
        return 0;
    }
    u32 from = G32(obj, copy == 1 ? 124 : 132), to = G32(obj, copy == 1 ? 128 : 136);
    u32 crc = 0, left = size, p2 = P2(obj);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb) {
        fail(obj, QNFTL_ERROR_MEMORY_ALLOCATION);
        return 0;
    }
    for (u32 b = from; b < to && b < obj->uiBlocksPerDie && left; b++) {
        /* Only the block type is tested, not the marker, so the range itself must hold nothing but
           boot code in its golden blocks. */
        if (BF(obj, b)->ucType != QNFTL_BT_GOLDEN)
            continue;
        for (u32 j = 0; j < p2 && left; j++) {
            u32 len = left < obj->uiBytesPerPage ? left : obj->uiBytesPerPage;
            if (!QNFTL_IO_ReadPage(obj, PAGE(obj, b, off2(obj, j)), pb->puiDataBuffer, pb->puiTagBuffer,
                                   QNFTL_TAG_SIZE, 0)) {
                obj->errLastError = QNFTL_ERROR_READ;
                QNFTL_printf("[QNFTL\t\t] [%s] ERROR: Read FAIL!\n", __func__);
            } else {
                crc = QNFTL_CalcCRC(pb->puiDataBuffer, len, crc);
                if (dst)
                    memcpy((u8 *)dst + (size - left), pb->puiDataBuffer, len);
            }
            /* Done for failed pages too, so what follows keeps its place in dst. The skipped page
               is absent from the CRC. */
            left -= len;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return crc;
}

QNFTL_ERROR_T QNFTL_FW_Verify_BootCode(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask)
{
    return verify(obj, QNFTL_FW_Read_BootCode, size, crc, mask, QNFTL_ERROR_BOOTCODE_CRC_ERROR);
}

/* ---- rebuilding a copy from its mirror ---- */
static QNFTL_ERROR_T QNFTL_FW_locRecoveryMirrorImage(QNFTL_OBJECT_T *obj, u32 s0, u32 s1, u32 d0, u32 d1, u32 size,
                                                     u8 type, u32 marker, u32 *pcrc)
{
    /* Copies source blocks s0 up to s1 into free blocks from d0 up to d1, both ends exclusive. The
       CRC is built from the pages read at the source and handed back for a later check. */
    u32 crc = 0, left = size, next = d0;
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    SET_DIE(obj, 0);
    *pcrc = 0;
    /* Checked ahead of both allocations, so neither result needs a test and no single buffer can
       remain allocated on failure. */
    if (qnftl_page_buffers_free(obj) < 2)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    QNFTL_PAGE_BUFFER_T *rb = QNFTL_AllocatePageBuffer(obj);
    for (u32 s = s0; left && s < s1 && s < obj->uiBlocksPerDie && !r; s++) {
        if (BF(obj, s)->ucType != type)
            continue;
        /* One destination block is taken per source block, and the search stops at d1 so that the
           rebuilt copy stays within its own range. */
        u32 d = qnftl_fw_free_block_in(obj, next, d1);
        if (d == NONE) {
            r = QNFTL_ERROR_BLOCK_ALLOC;
            break;
        }
        BF(obj, d)->ucType = type;
        BF(obj, d)->usWrittenPages = (u16)PPB(obj);
        /* The pages the image was written to: on chips read with retry the
         * lower pages only, so every position would end at the first upper
         * page, which holds nothing. */
        for (u32 k = 0; k < P2(obj) && left && !r; k++) {
            /* The same offset is used on both sides. The tag is copied unchanged and holds the
               offset of the next page, which would be wrong if the pages moved within the block. */
            u32 tag[3], j = off2(obj, k);
            if (!QNFTL_IO_ReadPage(obj, PAGE(obj, s, j), pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
                r = QNFTL_ERROR_READ;
                break;
            }
            /* A page without the marker ends this block but is not an error; the next source block
               is tried. */
            if ((tag[1] & 0xFFFF) != marker)
                break;
            u32 len = left < obj->uiBytesPerPage ? left : obj->uiBytesPerPage;
            crc = QNFTL_CalcCRC(pb->puiDataBuffer, len, crc);
            left -= len;
            /* Each page is written, read into the second buffer and compared in full. The first
               failure sets r, which ends both loops. */
            if (!QNFTL_IO_WritePage(obj, PAGE(obj, d, j), pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0))
                r = QNFTL_ERROR_WRITE;
            else if (!QNFTL_IO_ReadPage(obj, PAGE(obj, d, j), rb->puiDataBuffer, rb->puiTagBuffer, QNFTL_TAG_SIZE, 0))
                r = QNFTL_ERROR_READ;
            else if (memcmp(rb->puiDataBuffer, pb->puiDataBuffer, obj->uiBytesPerPage))
                r = QNFTL_ERROR_COMPARE;
        }
        next = d + 1;
    }
    /* The call names no buffer, so it is made once for each allocation above. */
    QNFTL_FreePageBuffer(obj);
    QNFTL_FreePageBuffer(obj);
    *pcrc = crc;
    return r;
}

/* Finds the first block of boot code copy 2 whose first page is readable and golden. The image
   size comes from offset 68 if that is positive as a signed number; 0 or 0xFFFFFFFF (-1) makes it
   come from word 7 of that page. */
static QNFTL_ERROR_T QNFTL_FW_locGetMirrorImageInfo(QNFTL_OBJECT_T *obj, u32 *block, u32 *size)
{
    SET_DIE(obj, 0);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_ERROR_T r = QNFTL_ERROR_WRONG_PARAMETER;
    for (u32 b = G32(obj, 132); b < G32(obj, 136) && b < obj->uiBlocksPerDie; b++) {
        if (!QNFTL_IO_ReadPage(obj, PAGE(obj, b, 0), pb->puiDataBuffer, pb->puiTagBuffer, QNFTL_TAG_SIZE, 0) ||
            TAG_TYPE(pb->puiTagBuffer) != QNFTL_BT_GOLDEN)
            continue;
        *block = b;
        *size = (s32)G32(obj, 68) > 0 ? G32(obj, 68) : pb->puiDataBuffer[7];
        r = QNFTL_SUCCESS;
        break;
    }
    QNFTL_FreePageBuffer(obj);
    return r;
}

/* Rebuilds copy 1 from copy 2, never the other way round. */
QNFTL_ERROR_T QNFTL_FW_RecoveryBootCode(QNFTL_OBJECT_T *obj)
{
    u32 block, size, crc;
    QNFTL_ERROR_T r = QNFTL_FW_locGetMirrorImageInfo(obj, &block, &size);
    if (r)
        return r;
    r = QNFTL_FW_locRecoveryMirrorImage(obj, block, G32(obj, 136), G32(obj, 124), G32(obj, 128), size,
                                        QNFTL_BT_GOLDEN, MARK_BOOT, &crc);
    if (r)
        return r;
    /* Mask 3 checks both copies against the CRC gathered while copying, so the source is read a
       second time as well. */
    return QNFTL_FW_Verify_BootCode(obj, size, crc, 3);
}

/* Copy 2 is the source and copy 1 the target. The CRC is not used here; the page-by-page
   comparison during the copy is the check. */
QNFTL_ERROR_T QNFTL_FW_RecoveryMemInitCode(QNFTL_OBJECT_T *obj)
{
    u32 crc;
    return QNFTL_FW_locRecoveryMirrorImage(obj, G32(obj, 96), G32(obj, 100), G32(obj, 88), G32(obj, 92),
                                           G16(obj, 80), QNFTL_BT_GOLDEN, MARK_MEMINIT, &crc);
}

/* ---- BL1 check ---- */
static u8 ucFirstBootBlock[BL1_LIST], ucSecondBootBlock[BL1_LIST];
/* Highest ECC bit count seen on any page of each copy. It stays 0 for a copy that is not found
   complete. */
static u32 uiFirstBL1ErrorBit, uiSecondBL1ErrorBit;

/* Pages of a BL1 copy's last block: those placed before offset 28. */
static u32 bl1_last_pages(QNFTL_OBJECT_T *obj)
{
    /* With all pages in use and offset 28 at 44, m stops at 44. For a full last block the offset
       equals uiPagesPerBlock, and m runs to P1. */
    u32 m = 0, end = G32(obj, 28);
    while (m < P1(obj) && off1(obj, m) < end)
        m++;
    return m;
}

/* Scans the BL1 range once per copy and lists its blocks in image order. A block joins the list
   only if every expected page reads well and carries the right copy and block numbers in its
   header. */
static void QNFTL_FW_VerifyBL1ErrorBit(QNFTL_OBJECT_T *obj)
{
    obj->errLastError = QNFTL_SUCCESS;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb) {
        obj->errLastError = QNFTL_ERROR_MEMORY_ALLOCATION;
        return;
    }
    u32 blocks = G16(obj, 34);
    for (u32 i = 0; i < G16(obj, 32) && i < 2; i++) {
        u8 *list = i ? ucSecondBootBlock : ucFirstBootBlock;
        u32 k = 0, largest = 0;
        if (blocks > BL1_LIST)
            continue; /* more than the record holds: no copy found */
        /* Block numbers are kept in a u8, hence the limit of 256. */
        for (u32 b = G32(obj, 40); b < G32(obj, 44) && b < 256 && k < blocks; b++) {
            /* Only the last block of a copy may be partly filled; the others must show all their
               pages. */
            u32 m = k + 1 == blocks ? bl1_last_pages(obj) : P1(obj), j = 0;
            for (; j < m; j++) {
                const u8 *d = (const u8 *)pb->puiDataBuffer;
                if (!QNFTL_IO_ReadChipBootPage(obj, PAGE(obj, b, off1(obj, j)), pb->puiDataBuffer,
                                               pb->puiTagBuffer, QNFTL_TAG_SIZE) ||
                    d[256] != 'N' || d[257] != 'B' || d[258] != i || d[259] != k)
                    break;
                /* Must follow the page read directly, because the count is not tied to a page
                   address. */
                u32 bits = QNFTL_IO_GetEccErrorBitCount();
                if (bits > largest)
                    largest = bits;
            }
            /* j reaches m only if no page broke off the loop. The test on m keeps a block with no
               expected pages from being accepted. */
            if (j == m && m)
                list[k++] = (u8)b;
        }
        if (k == blocks && !obj->errLastError) {
            if (i)
                uiSecondBL1ErrorBit = largest;
            else
                uiFirstBL1ErrorBit = largest;
        }
    }
    QNFTL_FreePageBuffer(obj);
}

/* Rewrites the copy listed in dst from the one in src; idx is 0 for the first copy and 1 for the
   second. Blocks already in dst are reused in place, and newly found ones are entered there, so
   the list can serve as a source afterwards. */
static QNFTL_ERROR_T QNFTL_FW_RecoveryBL1(QNFTL_OBJECT_T *obj, u8 *src, u8 *dst, u32 idx)
{
    if (qnftl_page_buffers_free(obj) < 2)
        return obj->errLastError = QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    QNFTL_PAGE_BUFFER_T *rb = QNFTL_AllocatePageBuffer(obj);
    u32 blocks = G16(obj, 34);
    obj->errLastError = QNFTL_SUCCESS;
    for (u32 k = 0; k < blocks && k < BL1_LIST; k++) {
        /* Zero means "not found". It cannot be a real entry, since BL1 starts at block 1. */
        if (!src[k]) {
            obj->errLastError = QNFTL_ERROR_READ;
            continue;
        }
        if (!dst[k]) {
            /* Keeps blocks in ascending order. For the second copy with src holding 1 and 2 in a
               two-block image, the search starts at 3, and the next block is searched after the
               one chosen. */
            u32 from = k ? dst[k - 1] + 1u : (idx == 0 ? 1u : src[blocks - 1] + 1u);
            u32 b = qnftl_fw_free_block_in(obj, from, 256);
            if (b == NONE) {
                obj->errLastError = QNFTL_ERROR_BLOCK_ALLOC;
                continue;
            }
            dst[k] = (u8)b;
        }
        u32 d = dst[k];
        /* NAND pages can be programmed only after their block is erased, and a reused block still
           holds the old copy. */
        QNFTL_IO_EraseBlock(obj, d);
        take(obj, d);
        for (u32 j = 0; j < P1(obj); j++) {
            u32 off = off1(obj, j), tag[3];
            if (!QNFTL_IO_ReadChipBootPage(obj, PAGE(obj, src[k], off), pb->puiDataBuffer, tag, QNFTL_TAG_SIZE)) {
                obj->errLastError = QNFTL_ERROR_READ;
                break;
            }
            ((u8 *)pb->puiDataBuffer)[258] = (u8)idx;
            /* The page goes out as read except for byte 258, which now names the target copy.
               Otherwise the next check would count this block for the source copy. */
            if (!QNFTL_IO_WriteChipBootPage(obj, PAGE(obj, d, off), pb->puiDataBuffer, tag)) {
                obj->errLastError = QNFTL_ERROR_WRITE;
                break;
            }
            if (QNFTL_IO_ReadChipBootPage(obj, PAGE(obj, d, off), rb->puiDataBuffer, rb->puiTagBuffer,
                                          QNFTL_TAG_SIZE) &&
                memcmp(rb->puiDataBuffer, pb->puiDataBuffer, obj->uiBytesPerPage)) {
                obj->errLastError = QNFTL_ERROR_COMPARE;
                break;
            }
        }
    }
    QNFTL_FreePageBuffer(obj);
    QNFTL_FreePageBuffer(obj);
    return obj->errLastError;
}

/* First rebuilds a copy that is missing, then rewrites copies whose ECC bit count has grown too
   high. If neither copy is found there is no source to work from, and the call returns success
   without writing. */
QNFTL_ERROR_T QNFTL_IO_CheckBL1ReadReclaim(QNFTL_OBJECT_T *obj)
{
    memset(ucFirstBootBlock, 0, sizeof ucFirstBootBlock);
    memset(ucSecondBootBlock, 0, sizeof ucSecondBootBlock);
    uiFirstBL1ErrorBit = uiSecondBL1ErrorBit = 0;
    SET_DIE(obj, 0);
    QNFTL_FW_VerifyBL1ErrorBit(obj);
    if (!ucFirstBootBlock[0] && !ucSecondBootBlock[0])
        return QNFTL_SUCCESS;
    NAND_IO_SkipDataAreaRandomizing(1);
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    if (!ucFirstBootBlock[0]) {
        QNFTL_printf("[NAND\t\t]  First BL1 is broken. Enter Recovery BL1\n");
        r = QNFTL_FW_RecoveryBL1(obj, ucSecondBootBlock, ucFirstBootBlock, 0);
    }
    if (!ucSecondBootBlock[0]) {
        QNFTL_printf("[NAND\t\t]  Second BL1 is broken. Enter Recovery BL1 \n");
        r = QNFTL_FW_RecoveryBL1(obj, ucFirstBootBlock, ucSecondBootBlock, 1);
    }
    /* The counts are those of the scan above; a copy rebuilt since then still has 0. */
    int first = NAND_IO_IsBL1ReadReclaimRequired(uiFirstBL1ErrorBit);
    int second = NAND_IO_IsBL1ReadReclaimRequired(uiSecondBL1ErrorBit);
    /* The worse copy is rewritten first, from the better one. With 30 bits in the first and 20 in
       the second, the first is renewed from the second, then the second from the new first. The
       second step runs only if the first succeeded, so a good copy is not erased after a failure. */
    if (first && second) {
        if (uiFirstBL1ErrorBit > uiSecondBL1ErrorBit) {
            r = QNFTL_FW_RecoveryBL1(obj, ucSecondBootBlock, ucFirstBootBlock, 0);
            if (!r)
                r = QNFTL_FW_RecoveryBL1(obj, ucFirstBootBlock, ucSecondBootBlock, 1);
        } else {
            r = QNFTL_FW_RecoveryBL1(obj, ucFirstBootBlock, ucSecondBootBlock, 1);
            if (!r)
                r = QNFTL_FW_RecoveryBL1(obj, ucSecondBootBlock, ucFirstBootBlock, 0);
        }
    } else if (first) {
        r = QNFTL_FW_RecoveryBL1(obj, ucSecondBootBlock, ucFirstBootBlock, 0);
    } else if (second) {
        r = QNFTL_FW_RecoveryBL1(obj, ucFirstBootBlock, ucSecondBootBlock, 1);
    }
    NAND_IO_SkipDataAreaRandomizing(0);
    if (r)
        printk("[NAND\t\t]  NAND_BL1 Recovery Fail [0x%08X]\n", (u32)r);
    return r;
}

int QNFTL_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer) { return NAND_IO_MakeBootPage(obj, buffer); }
int QNFTL_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag)
{
    return NAND_IO_MakeBL2Page(obj, buffer, pageSize, tag);
}
