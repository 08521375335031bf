/* Golden information (block 0 of die 0): layout, verification, golden block. */
#include "qnftl_int.h"

/* Sits at offset 0 of the record. Both QNFTL_FW_Verify_GoldenInfo and golden_pages_sound test it,
   so changing it makes them reject golden blocks that are already on the flash. */
#define GI_MAGIC 0x51565342u
#define MB (1024u * 1024u)

/* Views the record as bytes: offsets in this file count bytes, not elements of uiGoldenInfo. */
static u8 *GI(QNFTL_OBJECT_T *o) { return (u8 *)o->uiGoldenInfo; }

/* Builds the value byte by byte, lowest byte first, so the stored layout depends neither on the
   CPU's byte order nor on the alignment of `off`. The offset is not range-checked. */
u32 QNFTL_GI_Get32(const QNFTL_OBJECT_T *o, u32 off)
{
    const u8 *p = (const u8 *)o->uiGoldenInfo + off;
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

u32 QNFTL_GI_Get16(const QNFTL_OBJECT_T *o, u32 off)
{
    const u8 *p = (const u8 *)o->uiGoldenInfo + off;
    return (u32)p[0] | (u32)p[1] << 8;
}

void QNFTL_GI_Set32(QNFTL_OBJECT_T *o, u32 off, u32 v)
{
    u8 *p = GI(o) + off;
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

/* Keeps only the low 16 bits of v, so a caller must make sure that larger values cannot occur, as
   QNFTL_FW_Reset_GoldenInfo does for the block sum. */
void QNFTL_GI_Set16(QNFTL_OBJECT_T *o, u32 off, u32 v)
{
    u8 *p = GI(o) + off;
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

/* Rounds up: 5 over 4 gives 2. A zero divisor gives 0 instead of a fault, and a + b - 1 must fit
   in 32 bits. */
static u32 ceil_div(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

/* The order matters: the CRC stored at 56 lies inside the range covered by the CRC at 204, so it
   has to be in place first. A field below 204 changed after this call leaves a CRC stale until the
   record is sealed again. */
static void seal(QNFTL_OBJECT_T *o)
{
    QNFTL_GI_Set32(o, 56, QNFTL_CalcCRC(GI(o), 56, 0));
    QNFTL_GI_Set32(o, 204, QNFTL_CalcCRC(GI(o), 204, 0));
}

/* Converts megabytes to blocks, counting only the safe pages of a block when read retry is on.
   With 4096-byte pages and 128 pages a block holds 512 KiB, so 4 MB take 4 * 2 = 8 blocks. With 2
   MB blocks, 5 MB take 5 / 2 rounded up, 3 blocks. */
u32 QNFTL_FW_BootSizeInBlocks(QNFTL_OBJECT_T *obj, u32 mb)
{
    u32 pages = (obj->uiFlags & QNFTL_F_READ_RETRY) ? obj->uiSafePagesPerBlock : obj->uiPagesPerBlock;
    u32 bytes = obj->uiBytesPerPage * pages;
    if (!bytes)
        return 0;
    if (bytes <= MB)
        return mb * (MB / bytes);
    return ceil_div(mb, bytes / MB);
}

void QNFTL_ExtractFromGoldenInfo(QNFTL_OBJECT_T *obj)
{
    /* Sectors in one block, used to turn the stored sector counts into whole blocks; a partly
       filled last block counts as a full one. */
    u32 S = obj->uiSectorsPerPage * obj->uiPagesPerBlock;
    for (u32 k = 0; k < QNFTL_RO_AREA_COUNT; k++) {
        obj->uiROAreaBaseBlockAddress[k] = QNFTL_GI_Get32(obj, 144 + 4 * k);
        obj->usROAreaBlockCount[k] = (u16)ceil_div(QNFTL_GI_Get32(obj, 160 + 4 * k), S);
    }
    obj->uiRWAreaBaseBlockAddress = QNFTL_GI_Get32(obj, 176);
    /* The record stores only the sizes of the RW areas; their logical start addresses are the
       running sum. Sizes 100 and 50 give starts 0 and 100, and the next area would start at 150. */
    u32 start = 0;
    for (u32 k = 0; k < QNFTL_RW_AREA_COUNT; k++) {
        obj->uiRWAreaLogicalSectorAddress[k] = start;
        start += QNFTL_GI_Get32(obj, 180 + 4 * k);
    }
    obj->uiBlockCountExceptRWArea = QNFTL_GI_Get16(obj, 142);
}

void QNFTL_Dump_GoldenInfo(QNFTL_OBJECT_T *obj) { (void)obj; }

static int good_block(QNFTL_OBJECT_T *obj, u32 b)
{
    /* Blocks are classified on first use, so the type must be settled before it is compared with
       bad. The callers choose the die beforehand. */
    if (BF(obj, b)->ucType == QNFTL_BT_UNCHECKED)
        QNFTL_EvaluateFreeBlock(obj, b);
    return BF(obj, b)->ucType != QNFTL_BT_BAD;
}

/* Returns the block number just past the n-th good block, counting from `start`. With start 1, n 3
   and block 2 bad, blocks 1, 3 and 4 are counted and the result is 5. With n 0 the result is
   `start`. It does not select a die itself: the caller must have made die 0 current. */
u32 QNFTL_FW_GetBlockBoundaryFromDie0(QNFTL_OBJECT_T *obj, u32 start, u32 n)
{
    u32 b = start;
    for (u32 k = 0; k < n; b++) {
        if (b >= obj->uiBlocksPerDie) {
            ASRT(obj, 0);
            return b;
        }
        if (good_block(obj, b))
            k++;
    }
    return b;
}

/* Counts good blocks across the dies, taking the same block number on each die before moving to
   the next number. With two dies, all blocks good, start 10 and n 3, block 10 gives two and block
   11 the third, so the result is 12. The boundary is one number shared by all dies, so the rest of
   the last row is left unused. */
u32 QNFTL_FW_GetBlockBoundary(QNFTL_OBJECT_T *obj, u32 start, u32 n)
{
    u32 saved = obj->uiCurrentDieIndex, b = start;
    for (u32 k = 0; k < n; b++) {
        if (b >= obj->uiBlocksPerDie) {
            ASRT(obj, 0);
            break;
        }
        for (u32 d = 0; d < obj->uiDieCount && k < n; d++) {
            SET_DIE(obj, d);
            if (good_block(obj, b))
                k++;
        }
    }
    /* The loop moves the current die, so the caller's choice is put back, also after running out
       of blocks. */
    SET_DIE(obj, saved);
    return b;
}

/* The first good block in [from, end), erased unless free. */
static u32 free_block(QNFTL_OBJECT_T *obj, u32 from, u32 end)
{
    for (u32 b = from; b < end && b < obj->uiBlocksPerDie; b++) {
        if (!good_block(obj, b))
            continue;
        /* A block that holds data is erased here and its content lost, so the range must cover
           only blocks the caller may give up. A block whose erase fails is passed over and the
           search goes on. */
        if (BF(obj, b)->ucType != QNFTL_BT_FREE && QNFTL_EraseBlock(obj, b) != QNFTL_SUCCESS)
            continue;
        /* Nothing here marks the block as taken; the caller has to claim it or continue from a
           later number. */
        return b;
    }
    return NONE;
}

u32 QNFTL_FW_GetNextFreeBlock(QNFTL_OBJECT_T *obj, u32 from) { return free_block(obj, from, obj->uiBlocksPerDie); }

/* A start of 0 is raised to 1, which keeps the golden block out of the search;
   QNFTL_FW_GetNextFreeBlock has no such guard. */
u32 qnftl_fw_free_block_in(QNFTL_OBJECT_T *obj, u32 from, u32 end) { return free_block(obj, from ? from : 1, end); }

QNFTL_ERROR_T QNFTL_FW_Read_GoldenInfo(QNFTL_OBJECT_T *obj)
{
    SET_DIE(obj, 0);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return obj->errLastError = QNFTL_ERROR_MEMORY_ALLOCATION;
    /* The read and write calls of the IO layer answer nonzero for success, the opposite of
       QNFTL_ERROR_T, where 0 is success. */
    int ok = QNFTL_IO_ReadChipBootPage(obj, 0, pb->puiDataBuffer, pb->puiTagBuffer, QNFTL_TAG_SIZE);
    /* The record in memory is replaced only after a good read; a failed one leaves the earlier
       content. */
    if (ok)
        memcpy(obj->uiGoldenInfo, pb->puiDataBuffer, QNFTL_GOLDEN_INFO_SIZE);
    /* The call names no buffer, so each successful allocation must be matched by exactly one free
       on every path out. */
    QNFTL_FreePageBuffer(obj);
    return ok ? QNFTL_SUCCESS : (obj->errLastError = QNFTL_ERROR_READ);
}

/* Accepts the record only if it is intact, fits this chip's geometry and, when `info` is given,
   matches the wanted layout. Separate error codes tell the caller whether the boot, RO or RW sizes
   differ; the first difference found, in that order, is the one reported. */
QNFTL_ERROR_T QNFTL_FW_Verify_GoldenInfo(QNFTL_OBJECT_T *obj, const QNFTL_AREA_INFO_T *info)
{
    obj->errLastError = QNFTL_SUCCESS;
    SET_DIE(obj, 0);
    /* After QNFTL_FW_Reset_GoldenInfo the valid record is the one in memory, and reading block 0
       would overwrite it with the old one. */
    if (!(obj->uiFlags & QNFTL_F_GOLDEN_INFO_RESETED)) {
        if (QNFTL_FW_Read_GoldenInfo(obj))
            return QNFTL_ERROR_READ;
        if (QNFTL_CalcCRC(GI(obj), 56, 0) != QNFTL_GI_Get32(obj, 56) ||
            QNFTL_CalcCRC(GI(obj), 204, 0) != QNFTL_GI_Get32(obj, 204))
            return QNFTL_ERROR_GOLDEN_INFO;
    }
    if (QNFTL_GI_Get32(obj, 0) != GI_MAGIC || QNFTL_GI_Get16(obj, 4) != obj->uiBytesPerPage ||
        QNFTL_GI_Get16(obj, 6) != obj->uiCodeWordSize || QNFTL_GI_Get16(obj, 8) != QNFTL_GI_Get16(obj, 4) ||
        QNFTL_GI_Get16(obj, 10) != obj->uiPagesPerBlock || QNFTL_GI_Get16(obj, 16) != obj->usBL1_ECCType ||
        QNFTL_GI_Get16(obj, 18) != obj->usECCCodeSize)
        return QNFTL_ERROR_GOLDEN_INFO;
    if (info) {
        if (QNFTL_GI_Get32(obj, 76) != info->uiStructureVersion)
            return QNFTL_ERROR_GOLDEN_INFO;
        /* The boot size is compared in blocks, not megabytes: with 2 MB blocks, a change from 3 MB
           to 4 MB still gives 2 blocks and passes. */
        if (QNFTL_GI_Get16(obj, 140) != QNFTL_FW_BootSizeInBlocks(obj, info->uiBootSizeInMB))
            return QNFTL_ERROR_GOLDEN_INFO_BOOT_CHANGE;
        for (u32 k = 0; k < QNFTL_RO_AREA_COUNT; k++)
            if (QNFTL_GI_Get32(obj, 160 + 4 * k) != info->sRO_Config.uiSectorCount[k])
                return QNFTL_ERROR_GOLDEN_INFO_RO_CHANGE;
        for (u32 k = 0; k < QNFTL_RW_AREA_COUNT; k++)
            if (QNFTL_GI_Get32(obj, 180 + 4 * k) != info->sRW_Config.uiSectorCount[k])
                return QNFTL_ERROR_GOLDEN_INFO_RW_CHANGE;
    }
    /* Done only after every check, so a rejected record does not change the area addresses in the
       object. */
    QNFTL_ExtractFromGoldenInfo(obj);
    if (obj->uiFlags & QNFTL_F_READ_RETRY)
        QNFTL_IO_CheckBL1ReadReclaim(obj);
    return QNFTL_SUCCESS;
}

/* Keeps the low four bits of each of the three lower bytes and drops the rest: 0x00030A05 is
   stored as 5, 0xA, 3. */
static void nibbles(u8 *dst, u32 v)
{
    dst[0] = (u8)(v & 0xF);
    dst[1] = (u8)((v >> 8) & 0xF);
    dst[2] = (u8)((v >> 16) & 0xF);
}

/* Builds a new record in memory from the chip's geometry and `info`, which must not be null.
   Nothing is written to flash here; that takes one of the golden block write functions. */
QNFTL_ERROR_T QNFTL_FW_Reset_GoldenInfo(QNFTL_OBJECT_T *obj, u32 uiMemInitCodeSize, const QNFTL_AREA_INFO_T *info)
{
    u8 *g = GI(obj);
    /* Clears the whole record, including what QNFTL_FW_SetBootCodeParameter stored, so that
       function has to be called after this one. */
    memset(obj->uiGoldenInfo, 0, sizeof obj->uiGoldenInfo);
    SET_DIE(obj, 0);
    QNFTL_GI_Set32(obj, 0, GI_MAGIC);
    QNFTL_GI_Set16(obj, 4, obj->uiBytesPerPage);
    QNFTL_GI_Set16(obj, 6, obj->uiCodeWordSize);
    QNFTL_GI_Set16(obj, 8, obj->uiBytesPerPage);
    QNFTL_GI_Set16(obj, 10, obj->uiPagesPerBlock);
    QNFTL_GI_Set32(obj, 12, obj->uiPagesPerBlock);
    QNFTL_GI_Set16(obj, 16, obj->usBL1_ECCType);
    QNFTL_GI_Set16(obj, 18, obj->usECCCodeSize);
    nibbles(g + 48, obj->uiCommCycleRegValue);
    g[51] = 1;
    nibbles(g + 52, obj->uiReadCycleRegValue);
    g[55] = 0;
    QNFTL_GI_Set16(obj, 104, obj->ucColumnCycle);
    QNFTL_GI_Set16(obj, 106, obj->ucRowCycle);
    QNFTL_GI_Set32(obj, 112, obj->uiBL1_MediaType);
    QNFTL_GI_Set32(obj, 76, info->uiStructureVersion);
    for (u32 k = 0; k < QNFTL_RO_AREA_COUNT; k++)
        QNFTL_GI_Set32(obj, 160 + 4 * k, info->sRO_Config.uiSectorCount[k]);
    for (u32 k = 0; k < QNFTL_RW_AREA_COUNT; k++)
        QNFTL_GI_Set32(obj, 180 + 4 * k, info->sRW_Config.uiSectorCount[k]);
    u32 boot = QNFTL_FW_BootSizeInBlocks(obj, info->uiBootSizeInMB);
    QNFTL_GI_Set16(obj, 140, boot);

    /* `next` is a block number and skips bad blocks, while `sum` counts only the blocks needed.
       Both start at 1 because block 0 holds the golden information. If w is 2 and block 1 is bad,
       `next` becomes 4 but `sum` becomes 3. */
    u32 S = obj->uiSectorsPerPage * obj->uiPagesPerBlock, sum = 1, next = 1;
    if (info->uiBootSizeInMB) {
        u32 P1 = (obj->uiFlags & QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1) ? obj->uiSafePagesPerBlock
                                                                      : obj->uiPagesPerBlock;
        u32 P2 = (obj->uiFlags & QNFTL_F_READ_RETRY) ? obj->uiSafePagesPerBlock : obj->uiPagesPerBlock;
        /* Twice the number of blocks needed for 9296 units at P1 * 256 units per block, rounded
           up. With P1 = 64 one block is enough and w is 2; with P1 = 32 a block holds 8192, so w
           is 4. P1 must not be 0. */
        u32 w = 2 * ((P1 * 256 + 9295) / (P1 * 256));
        u32 m = 2 * ceil_div(uiMemInitCodeSize, obj->uiBytesPerPage * P2);
        /* The three boot ranges follow each other on die 0 only, each starting where the previous
           one ended. The RO areas below are spread over all dies. */
        next = QNFTL_FW_GetBlockBoundaryFromDie0(obj, 1, w);
        next = QNFTL_FW_GetBlockBoundaryFromDie0(obj, next, m);
        next = QNFTL_FW_GetBlockBoundaryFromDie0(obj, next, 2 * boot);
        sum += w + m + 2 * boot;
    }
    int any_ro = 0;
    for (u32 k = 0; k < QNFTL_RO_AREA_COUNT; k++) {
        u32 n = ceil_div(info->sRO_Config.uiSectorCount[k], S);
        /* The base is stored before `next` moves on. An empty area gets the same base as the area
           after it, since a count of 0 does not move the boundary. */
        QNFTL_GI_Set32(obj, 144 + 4 * k, next);
        next = QNFTL_FW_GetBlockBoundary(obj, next, n);
        sum += n;
        any_ro |= n != 0;
    }
    if (any_ro) {
        next += 5;
        sum += 5;
    }
    QNFTL_GI_Set32(obj, 176, next);
    /* The sum goes into a 16-bit field, where higher bits would be dropped without notice. */
    ASRT(obj, sum < 0x10000);
    QNFTL_GI_Set16(obj, 142, sum);
    seal(obj);
    /* Loads the object's area fields back from the record just sealed, so both agree in the same
       way as after a mount. */
    QNFTL_ExtractFromGoldenInfo(obj);
    /* Makes QNFTL_FW_Verify_GoldenInfo trust the record in memory from now on instead of reading
       block 0. */
    obj->uiFlags |= QNFTL_F_GOLDEN_INFO_RESETED;
    return QNFTL_SUCCESS;
}

/* Changes bytes covered by the CRC at 204 without sealing; the golden block write functions seal
   the record before using it. */
QNFTL_ERROR_T QNFTL_FW_SetBootCodeParameter(QNFTL_OBJECT_T *obj, u32 base, u32 size, u32 size2)
{
    QNFTL_GI_Set32(obj, 116, base);
    QNFTL_GI_Set32(obj, 64, size);
    QNFTL_GI_Set32(obj, 68, size2);
    /* The page count follows size2 when it is nonzero, else size: 10000 bytes with 4096-byte pages
       give 3 pages. */
    QNFTL_GI_Set32(obj, 120, ceil_div(size2 ? size2 : size, obj->uiBytesPerPage));
    return QNFTL_SUCCESS;
}

/* One safe page goes to the record in page 0. With 4096-byte pages and 64 safe pages, 63 * 4096 =
   258048 bytes remain for user data. */
static u32 user_capacity(QNFTL_OBJECT_T *obj) { return obj->uiBytesPerPage * (obj->uiSafePagesPerBlock - 1); }

/* Writes, reads back and compares one page; QNFTL error or 0. */
static QNFTL_ERROR_T put_page(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, int boot)
{
    /* A buffer separate from the caller's is needed, because the caller's still holds the data
       that the read-back is compared with. Only the page data are compared, not the tag. */
    QNFTL_PAGE_BUFFER_T *rb = QNFTL_AllocatePageBuffer(obj);
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    if (!rb)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    int ok = boot ? QNFTL_IO_WriteChipBootPage(obj, page, data, tag)
                  : QNFTL_IO_WritePage(obj, page, data, tag, QNFTL_TAG_SIZE, 0);
    if (!ok)
        r = QNFTL_ERROR_WRITE;
    else if (!(boot ? QNFTL_IO_ReadChipBootPage(obj, page, rb->puiDataBuffer, rb->puiTagBuffer, QNFTL_TAG_SIZE)
                    : QNFTL_IO_ReadPage(obj, page, rb->puiDataBuffer, rb->puiTagBuffer, QNFTL_TAG_SIZE, 0)))
        r = QNFTL_ERROR_READ;
    else if (memcmp(rb->puiDataBuffer, data, obj->uiBytesPerPage))
        r = QNFTL_ERROR_COMPARE;
    QNFTL_FreePageBuffer(obj);
    return r;
}

/* Golden information in page 0 and the user data in the safe pages after it. */
static QNFTL_ERROR_T write_golden_pages(QNFTL_OBJECT_T *obj, u32 block, const void *data, u32 length)
{
    /* One buffer is held here and put_page takes a second. Checking for both up front avoids
       running out after part of the block is written, and is why the allocation below is not
       tested. */
    if (qnftl_page_buffers_free(obj) < 2)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3], first = block << PSH(obj);
    u8 *buf = (u8 *)pb->puiDataBuffer;
    /* The NONE in the version word is what golden_format and golden_pages_sound later use to
       recognise this format. */
    TAG_MAKE(tag, QNFTL_BT_GOLDEN, NONE, NONE);
    memset(buf, 0xFF, obj->uiBytesPerPage);
    memcpy(buf, obj->uiGoldenInfo, QNFTL_GOLDEN_INFO_SIZE);
    QNFTL_IO_MakeBootPage(obj, pb->puiDataBuffer);
    QNFTL_ERROR_T r = put_page(obj, first, pb->puiDataBuffer, tag, 1);
    if (!r && data && length) {
        if (length > user_capacity(obj)) {
            r = QNFTL_ERROR_WRONG_PARAMETER;
        } else {
            for (u32 i = 0, done = 0; !r && done < length; i++) {
                /* The last page may be partial: 10000 bytes with 4096-byte pages are written as
                   4096, 4096 and 1808, the remainder filled with 0xFF. */
                u32 n = length - done < obj->uiBytesPerPage ? length - done : obj->uiBytesPerPage;
                memset(buf, 0xFF, obj->uiBytesPerPage);
                memcpy(buf, (const u8 *)data + done, n);
                r = put_page(obj, first + GetPageOffsetOfSafeBlock(obj, 1 + i), pb->puiDataBuffer, tag, 0);
                done += n;
            }
        }
    }
    QNFTL_FreePageBuffer(obj);
    return r;
}

/* 1 when block 0 already holds this record and these user data.  The CRC
 * at 204 alone cannot tell: bytes 0-55 are followed by their own CRC, which
 * makes the CRC over 0-203 the same whatever bytes 0-55 hold. */
static int golden_unchanged(QNFTL_OBJECT_T *obj, const void *data, u32 length)
{
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    /* Without a buffer the answer is "changed", so the caller goes on to write rather than
       skipping a needed update. */
    if (!pb)
        return 0;
    u8 *buf = (u8 *)pb->puiDataBuffer;
    /* The record in memory must be sealed before this call, or its stale CRCs would make an
       identical block look different. */
    int same = QNFTL_IO_ReadChipBootPage(obj, 0, pb->puiDataBuffer, pb->puiTagBuffer, QNFTL_TAG_SIZE) &&
               QNFTL_CalcCRC(buf, 204, 0) == QNFTL_GI_Get32(obj, 204) &&
               !memcmp(buf, obj->uiGoldenInfo, QNFTL_GOLDEN_INFO_SIZE);
    if (same && data && length) {
        if (length > user_capacity(obj))
            same = 0;
        for (u32 i = 0, done = 0; same && done < length; i++) {
            u32 n = length - done < obj->uiBytesPerPage ? length - done : obj->uiBytesPerPage;
            /* Only the n bytes of user data are compared; the filling after them in the last page
               is ignored. */
            same = QNFTL_IO_ReadPage(obj, GetPageOffsetOfSafeBlock(obj, 1 + i), pb->puiDataBuffer,
                                     pb->puiTagBuffer, QNFTL_TAG_SIZE, 0) &&
                   !memcmp(buf, (const u8 *)data + done, n);
            done += n;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return same;
}

QNFTL_ERROR_T QNFTL_FW_Write_GoldenBlock(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType)
{
    /* The boot type is part of the record, so it is set before sealing, and sealing comes before
       the comparison with the flash. */
    QNFTL_GI_Set32(obj, 60, bootType);
    obj->errLastError = QNFTL_SUCCESS;
    SET_DIE(obj, 0);
    seal(obj);
    if (golden_unchanged(obj, data, length))
        return QNFTL_SUCCESS;
    /* From here until the pages are written, block 0 holds no valid record.
       QNFTL_FW_Write_GoldenBlockWithBackup covers this gap with a copy in another block. */
    QNFTL_ERROR_T r = QNFTL_EraseBlock(obj, 0);
    if (r)
        return obj->errLastError = r;
    BF(obj, 0)->ucType = QNFTL_BT_GOLDEN;
    r = write_golden_pages(obj, 0, data, length);
    /* The block counts as full even if fewer pages were used or the write failed. */
    BF(obj, 0)->usWrittenPages = (u16)PPB(obj);
    return obj->errLastError = r;
}

/* Reads back the user data from the safe pages after the record. A null pointer or zero length
   succeeds without reading. After an error, `data` may already hold the pages copied before it. */
QNFTL_ERROR_T QNFTL_FW_Read_GoldenBlock(QNFTL_OBJECT_T *obj, void *data, u32 length)
{
    if (!data || !length)
        return QNFTL_SUCCESS;
    if (length > user_capacity(obj))
        return QNFTL_ERROR_WRONG_PARAMETER;
    SET_DIE(obj, 0);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    for (u32 i = 0, done = 0; !r && done < length; i++) {
        u32 n = length - done < obj->uiBytesPerPage ? length - done : obj->uiBytesPerPage;
        if (!QNFTL_IO_ReadPage(obj, GetPageOffsetOfSafeBlock(obj, 1 + i), pb->puiDataBuffer, pb->puiTagBuffer,
                               QNFTL_TAG_SIZE, 0))
            r = QNFTL_ERROR_READ;
        else if (TAG_TYPE(pb->puiTagBuffer) != QNFTL_BT_GOLDEN || pb->puiTagBuffer[1] != NONE)
            r = QNFTL_ERROR_WRONG_TAG;
        else
            memcpy((u8 *)data + done, pb->puiDataBuffer, n);
        done += n;
    }
    QNFTL_FreePageBuffer(obj);
    return r;
}

QNFTL_ERROR_T QNFTL_FW_Backup_GoldenBlock(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType,
                                          u32 *puiBackupBlock)
{
    SET_DIE(obj, 0);
    *puiBackupBlock = NONE;
    QNFTL_GI_Set32(obj, 60, bootType);
    seal(obj);
    /* Only blocks that are already free are taken and nothing is erased, so the search cannot
       destroy data. Block 0 is left out, as it is the block being backed up. */
    for (u32 b = 1; b < obj->uiBlocksPerDie; b++) {
        if (!good_block(obj, b) || BF(obj, b)->ucType != QNFTL_BT_FREE)
            continue;
        /* Taken out of the free pool while it holds the backup. */
        if (COLLECTED(obj) && b >= obj->uiRWAreaBaseBlockAddress && DIE(obj)->uiFreeBlockCount)
            DIE(obj)->uiFreeBlockCount--;
        /* The block is claimed and reported before the write, so that after a failed write the
           caller knows which block to erase. If no block was free, the caller sees NONE instead. */
        BF(obj, b)->ucType = QNFTL_BT_GOLDEN;
        BF(obj, b)->usWrittenPages = (u16)PPB(obj);
        *puiBackupBlock = b;
        return obj->errLastError = write_golden_pages(obj, b, data, length);
    }
    return obj->errLastError = QNFTL_ERROR_BLOCK_ALLOC;
}

/* Copies a backup over block 0, page by page at the same offsets and with its tags. `block` must
   not be 0, because block 0 is erased before the first read. The copy is not compared here;
   QNFTL_FW_Restore_GoldenBlock checks it afterwards. */
QNFTL_ERROR_T QNFTL_FW_Recovery_BackupBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    SET_DIE(obj, 0);
    if (block >= obj->uiBlocksPerDie)
        return QNFTL_ERROR_WRONG_PARAMETER;
    /* Checked before the erase: without a buffer, block 0 would be lost with no means to refill
       it. */
    if (qnftl_page_buffers_free(obj) < 1)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_ERROR_T first = QNFTL_EraseBlock(obj, 0);
    BF(obj, 0)->ucType = QNFTL_BT_GOLDEN;
    BF(obj, 0)->usWrittenPages = (u16)PPB(obj);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    /* A failed erase skips the copy but still reaches the buffer's release below. */
    for (u32 p = 0; !first && p < PPB(obj); p++) {
        if (!QNFTL_IO_ReadChipBootPage(obj, (block << PSH(obj)) + p, pb->puiDataBuffer, pb->puiTagBuffer,
                                       QNFTL_TAG_SIZE)) {
            first = QNFTL_ERROR_READ;
            break;
        }
        if (TAG_ERASED(pb->puiTagBuffer))
            continue; /* never written in the backup: stays erased */
        if (!QNFTL_IO_WriteChipBootPage(obj, p, pb->puiDataBuffer, pb->puiTagBuffer))
            first = QNFTL_ERROR_WRITE;
    }
    QNFTL_FreePageBuffer(obj);
    return first;
}

/* 1 when `block` holds a whole golden block: a sound record in page 0 and
 * `length` bytes of user data readable after it. */
static int golden_pages_sound(QNFTL_OBJECT_T *obj, u32 block, u32 length)
{
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return 0;
    const u8 *buf = (const u8 *)pb->puiDataBuffer;
    u32 first = block << PSH(obj);
    int ok = QNFTL_IO_ReadChipBootPage(obj, first, pb->puiDataBuffer, pb->puiTagBuffer, QNFTL_TAG_SIZE);
    if (ok) {
        /* The fields are taken from the page buffer because QNFTL_GI_Get32 would read the record
           in memory. They must be fetched now, since the user pages are read into the same buffer
           next. */
        u32 magic = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
        u32 c56 = (u32)buf[56] | (u32)buf[57] << 8 | (u32)buf[58] << 16 | (u32)buf[59] << 24;
        u32 c204 = (u32)buf[204] | (u32)buf[205] << 8 | (u32)buf[206] << 16 | (u32)buf[207] << 24;
        ok = magic == GI_MAGIC && QNFTL_CalcCRC(buf, 56, 0) == c56 && QNFTL_CalcCRC(buf, 204, 0) == c204;
    }
    if (length > user_capacity(obj))
        ok = 0;
    for (u32 i = 0, done = 0; ok && done < length; i++, done += obj->uiBytesPerPage)
        ok = QNFTL_IO_ReadPage(obj, first + GetPageOffsetOfSafeBlock(obj, 1 + i), pb->puiDataBuffer,
                               pb->puiTagBuffer, QNFTL_TAG_SIZE, 0) &&
             TAG_TYPE(pb->puiTagBuffer) == QNFTL_BT_GOLDEN && pb->puiTagBuffer[1] == NONE;
    QNFTL_FreePageBuffer(obj);
    return ok;
}

/* A backup is a block of die 0 other than block 0 in the golden block's own
 * format (boot-image blocks carry their marker in tag bytes 4-7). */
static int golden_format(QNFTL_OBJECT_T *obj, u32 b)
{
    /* The spare area is read only for blocks already typed as golden, so other blocks cost no
       flash access here. */
    u32 tag[QNFTL_TAG_SIZE / 4];
    return BF(obj, b)->ucType == QNFTL_BT_GOLDEN &&
           QNFTL_IO_ReadSpare(obj, b << PSH(obj), tag, QNFTL_TAG_SIZE) && tag[1] == NONE;
}

/* Erases every backup, whole or torn, once block 0 is sound. */
static void erase_backups(QNFTL_OBJECT_T *obj)
{
    for (u32 b = 1; b < obj->uiBlocksPerDie; b++)
        if (golden_format(obj, b)) {
            printk("[NAND\t\t] Erasing the golden block backup left in block %d\n", (int)b);
            QNFTL_EraseBlock(obj, b);
        }
}

/* Finishes or undoes an update cut short by QNFTL_FW_Write_GoldenBlockWithBackup. A cut while the
   backup was being written leaves block 0 sound and the backup torn, so the backup is erased. A
   cut while block 0 was being rewritten leaves a sound backup, which is copied back. A cut before
   the final erase leaves both sound, and the backup is erased. */
QNFTL_ERROR_T QNFTL_FW_Restore_GoldenBlock(QNFTL_OBJECT_T *obj, u32 length)
{
    SET_DIE(obj, 0);
    u32 backup = NONE, any = 0;
    for (u32 b = 1; b < obj->uiBlocksPerDie && backup == NONE; b++) {
        if (!golden_format(obj, b))
            continue;
        /* Torn backups count too, so that they are cleaned up when block 0 proves sound. */
        any = 1;
        if (golden_pages_sound(obj, b, length))
            backup = b;
    }
    /* Success here says only that there is no backup to deal with; block 0 itself has not been
       checked. */
    if (!any)
        return QNFTL_SUCCESS;
    if (golden_pages_sound(obj, 0, length)) {
        /* The cut came before block 0 was touched, or after it was rewritten. */
        erase_backups(obj);
        return QNFTL_SUCCESS;
    }
    /* Neither block 0 nor a backup is usable, so nothing is erased, and the bad record is left for
       QNFTL_FW_Verify_GoldenInfo to report. */
    if (backup == NONE)
        return QNFTL_SUCCESS;
    printk("[NAND\t\t] Golden block torn; restoring it from the backup in block %d\n", (int)backup);
    QNFTL_ERROR_T r = QNFTL_FW_Recovery_BackupBlock(obj, backup);
    /* The copy reports only read and write errors, so block 0 is checked as a whole before the
       backup is given up. */
    if (!r && !golden_pages_sound(obj, 0, length))
        r = QNFTL_ERROR_COMPARE;
    if (r) {
        /* Kept: the next mount tries again from it. */
        printk("[NAND\t\t] Golden block restore failed (%s); backup kept in block %d\n", QNFTL_ErrorName(r),
               (int)backup);
        return r;
    }
    erase_backups(obj);
    return QNFTL_SUCCESS;
}

/* Replaces the golden block so that a sound copy exists at each moment: the new content goes to a
   free block first, then to block 0, and then the spare copy is erased. An unchanged block causes
   no erase or write. */
QNFTL_ERROR_T QNFTL_FW_Write_GoldenBlockWithBackup(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType)
{
    QNFTL_GI_Set32(obj, 60, bootType);
    SET_DIE(obj, 0);
    seal(obj);
    if (golden_unchanged(obj, data, length))
        return obj->errLastError = QNFTL_SUCCESS;
    u32 backup;
    QNFTL_ERROR_T r = QNFTL_FW_Backup_GoldenBlock(obj, data, length, bootType, &backup);
    if (r) {
        /* Block 0 has not been touched yet, so the old golden block stays valid and only the
           incomplete backup is removed. */
        if (backup != NONE)
            QNFTL_FW_Erase_BackupBlock(obj, backup);
        return obj->errLastError = r;
    }
    r = QNFTL_FW_Write_GoldenBlock(obj, data, length, bootType);
    /* The backup holds the new record and data, so a successful recovery completes the update in
       block 0. The error of the first write is still returned in that case. If recovery fails too,
       the backup is the last copy and must not be erased. */
    if (r && QNFTL_FW_Recovery_BackupBlock(obj, backup)) {
        printk("[NAND\t\t] Golden block restore failed; backup kept in block %d\n", (int)backup);
        return obj->errLastError = r;
    }
    QNFTL_FW_Erase_BackupBlock(obj, backup);
    return obj->errLastError = r;
}

/* Checks only the upper limit; block 0 is not refused, so the caller must pass the number it got
   for the backup. */
QNFTL_ERROR_T QNFTL_FW_Erase_BackupBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    SET_DIE(obj, 0);
    if (block >= obj->uiBlocksPerDie)
        return QNFTL_ERROR_WRONG_PARAMETER;
    return QNFTL_EraseBlock(obj, block);
}
