/* FTL object set-up, geometry, block table, mount scan and block services. */
#include "qnftl_int.h"

/* Logs the failure and records it with Write_Assert_Info, but has no result to hand back. Code
   that follows an ASRT in these functions still handles the failed case itself, by a return, a
   clamp or a cleared flag. */
void qnftl_assert(QNFTL_OBJECT_T *obj, const char *func, int line)
{
    QNFTL_printf("[ASSERT] %s:%d\n", "qnftl_v8", line);
    Write_Assert_Info(obj, 0, func, line);
}

/* Shared by all out-of-range lookups in BF and refilled on each of them, so whatever a caller
   writes into it is lost at the next such lookup. */
static QNFTL_BLOCK_FEATURE_T s_OutOfTableBlock;

/* Looks the block up in the current die, so SET_DIE must have chosen the die first. The result is
   a pointer into the live table: a change made through it is seen at once by all later lookups of
   that block. */
QNFTL_BLOCK_FEATURE_T *BF(QNFTL_OBJECT_T *o, u32 block)
{
    if (block >= o->uiBlocksPerDie) {
        /* Never index past the table: hand out a scratch entry typed bad. */
        QNFTL_printf("[ASSERT] %s:%d\n", "qnftl_v8", 325);
        Write_Assert_Info(o, 0, "qnftl_v8.h", 325);
        memset(&s_OutOfTableBlock, 0, sizeof s_OutOfTableBlock);
        s_OutOfTableBlock.ucType = QNFTL_BT_BAD;
        s_OutOfTableBlock.usWrittenPages = (u16)o->uiPagesPerBlock;
        return &s_OutOfTableBlock;
    }
    return &DIE(o)->pBlockFeature[block];
}

/* A set bit means the page still holds valid data. Page 13 is bit 5 of byte 1 (13 >> 3 = 1, 13 & 7
   = 5). A page past the end of the die reads as not valid. */
int page_bit(QNFTL_OBJECT_T *o, u32 page)
{
    if (page >= DIE_PAGES(o))
        return 0;
    return (DIE(o)->pucPageStatus[page >> 3] >> (page & 7)) & 1;
}

void set_page_bit(QNFTL_OBJECT_T *o, u32 page)
{
    if (page < DIE_PAGES(o))
        DIE(o)->pucPageStatus[page >> 3] |= (u8)(1u << (page & 7));
}

/* From the lowest bit up, a logical page number holds the plane, then the die, then the rest. With
   2 planes and 2 dies, L = 6 (binary 110) gives (6 >> 1) & 1, which is die 1. The mask needs
   uiDieCount to be a power of two, which QNFTL_Init_Query_NANDFeature enforces. */
u32 qnftl_die_of(QNFTL_OBJECT_T *o, u32 L) { return (L >> o->ucPlaneCountShift) & (o->uiDieCount - 1); }

u32 qnftl_die_page(QNFTL_OBJECT_T *o, u32 L)
{
    /* Cuts the die bits out and closes the gap, keeping the plane bits at the bottom. With 2
       planes and 2 dies, L = 6 becomes ((6 >> 2) << 1) | 0, page 2 of its die. */
    u32 p = o->ucPlaneCountShift;
    return ((L >> (p + o->uiDieCountShift)) << p) | (L & (o->ucPlaneCount - 1u));
}

/* The plain shift by the die count differs from qnftl_die_page only in the low plane bits, which
   the second shift drops, so index and slot agree. With 2 planes, 2 dies and 512 words per page, L
   = 2055 is die page 1027: index 2, slot 3. */
u32 qnftl_map_index(QNFTL_OBJECT_T *o, u32 L) { return (L >> o->uiDieCountShift) >> (o->uiBytesPerPageShift - 2); }
u32 qnftl_map_slot(QNFTL_OBJECT_T *o, u32 L) { return qnftl_die_page(o, L) & (PAGE_WORDS(o) - 1); }
u32 QNFTL_DieOfPage(QNFTL_OBJECT_T *obj, u32 L) { return qnftl_die_of(obj, L); }

/* Compares versions across a wrap of the 32-bit counter: a = 2 against b = 0xFFFFFFFE gives a
   difference of 4, so a is newer. Equal versions are not newer. When the difference lies strictly
   between 0x70000000 and 0x90000000, neither side counts as newer, so a false result does not
   prove that b is newer. */
int QNFTL_IsNewer(u32 a, u32 b)
{
    u32 d = a - b;
    return d >= 1 && d <= 0x70000000u;
}

/* Tells a chip that refused the operation from a block that failed it. It reads the last NAND
   error, so call it right after the failed operation, before another one can replace that error. */
int qnftl_wp_refused(QNFTL_OBJECT_T *obj) { return NAND_IO_GetLastError(obj) == NAND_IO_ERROR_WRITE_PROTECTED; }

/* ---- buffers ---- */
QNFTL_ERROR_T QNFTL_Init_Buffer(QNFTL_OBJECT_T *obj, const QNFTL_BUFFER_TABLE_T *table, u32 uiDieCount)
{
    /* The dies are checked and set up one after another, so a failure at die 2 leaves dies 0 and 1
       already attached to the object. The size limits are stored only after all dies have passed. */
    if (!table || !table->pBufferTablePerDie || uiDieCount == 0 || uiDieCount > DIE_COUNT_MAX)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    for (u32 d = 0; d < uiDieCount; d++) {
        const QNFTL_BUFFER_PER_DIE_T *b = &table->pBufferTablePerDie[d];
        u32 need;
        if (b->uiDieBufSize < sizeof(QNFTL_DIE_T) || !b->pvDie) {
            QNFTL_printf("[QNFTL\t\t] DIE%d:Die Buffer is not enough. (%d/%d)\n", d, b->uiDieBufSize,
                         (u32)sizeof(QNFTL_DIE_T));
            return QNFTL_ERROR_MEMORY_ALLOCATION;
        }
        need = sizeof(QNFTL_BLOCK_FEATURE_T) * table->uiBlockFeatureCnt;
        if (b->uiBlockFeatureBufSize < need || !b->pvBlockFeature) {
            QNFTL_printf("[QNFTL\t\t] DIE%d:BlockFeature Buffer is not enough. (%d/%d)\n", d,
                         b->uiBlockFeatureBufSize, need);
            return QNFTL_ERROR_MEMORY_ALLOCATION;
        }
        need = sizeof(QNFTL_CMT_T) * table->uiCMTCnt;
        if (b->uiCMTBufSize < need || !b->pvCMT) {
            QNFTL_printf("[QNFTL\t\t] DIE%d:CMT Buffer is not enough. (%d/%d)\n", d, b->uiCMTBufSize, need);
            return QNFTL_ERROR_MEMORY_ALLOCATION;
        }
        need = sizeof(QNFTL_CMT_ENTRY_T) * table->uiCMTCnt * table->uiEntryCount;
        if (b->uiEntryBufSize < need || !b->pvEntry) {
            QNFTL_printf("[QNFTL\t\t] DIE%d:Entry Buffer is not enough. (%d/%d)\n", d, b->uiEntryBufSize, need);
            return QNFTL_ERROR_MEMORY_ALLOCATION;
        }
        QNFTL_DIE_T *die = b->pvDie;
        memset(die, 0, sizeof *die);
        die->pBlockFeature = b->pvBlockFeature;
        die->puiPMD = b->puiPMD;
        die->puiMTB = b->puiMTB;
        die->pCMT = b->pvCMT;
        /* All tables of a die share one flat entry array. Table j starts at j * uiEntryCount, so
           with 256 entries per table, table 2 starts at entry 512. NONE in uiPBA marks a table
           with no block. */
        for (u32 j = 0; j < table->uiCMTCnt; j++) {
            die->pCMT[j].uiPBA = NONE;
            die->pCMT[j].uiCount = 0;
            die->pCMT[j].ucType = 0;
            die->pCMT[j].pEntry = (QNFTL_CMT_ENTRY_T *)b->pvEntry + j * table->uiEntryCount;
        }
        die->puiECD = b->puiECD;
        die->pucPageStatus = b->pucPageStatus;
        /* The memset left these at 0, but 0 is a real block number, so "no block" has to be
           written explicitly. */
        die->uiPMTRecoveryBlock = die->uiUpdateMarkBlock = die->uiMoveSourceBlock = die->uiMoveDestBlock = NONE;
        die->uiCurrentHotBlock = die->uiCurrentMapBlock = die->uiCurrentECBlock = NONE;
        die->uiMTBIndex = NONE;
        obj->pvDie[d] = die;
    }
    /* QNFTL_Init_Query_NANDFeature compares the chip's geometry with these limits, so the buffers
       must be set up before it runs. */
    obj->uiBFCntMax = table->uiBlockFeatureCnt;
    obj->uiPMDCntMax = table->uiPMDCnt;
    obj->uiECDCntMax = table->uiECDCnt;
    obj->uiCMTCntMax = table->uiCMTCnt;
    obj->uiEntryCountMax = table->uiEntryCount;
    obj->uiPageStatus_SizeInByte = table->uiPageStatusSizeInByte;
    return QNFTL_SUCCESS;
}

/* ---- geometry ---- */
static u32 shift_of(QNFTL_OBJECT_T *obj, u32 v, int *ok)
{
    /* Finds the smallest power of two not below v and accepts only an exact match: 2048 gives 11,
       while 3072 stops at 12 and fails because 4096 differs from it. The flag is cleared but never
       set here, so one flag can gather the outcome of several calls. */
    u32 s = 0;
    while (s < 31 && (1u << s) < v)
        s++;
    if (v == 0 || (1u << s) != v) {
        ASRT(obj, 0);
        *ok = 0;
    }
    return s;
}

/* Rounds up, so a partly filled last page still counts: 1025 entries at 512 per page need 3 pages. */
static u32 div_up(u32 a, u32 b) { return (a + b - 1) / b; }

QNFTL_ERROR_T QNFTL_Init_Query_NANDFeature(QNFTL_OBJECT_T *obj)
{
    int ok = 1;
    obj->errLastError = QNFTL_SUCCESS;
    if (!QNFTL_IO_GetFeatureOfNAND(obj))
        return obj->errLastError = QNFTL_ERROR_NAND_IO_ERROR;

    /* Geometry beyond the static tables is refused outright. */
    if (obj->uiDieCount == 0 || obj->uiDieCount > DIE_COUNT_MAX || obj->uiBytesPerPage < 512 ||
        obj->uiBytesPerPage > PAGE_BYTESIZE_MAX || obj->uiPagesPerBlock < 8 ||
        obj->uiPagesPerBlock > PAGES_PER_BLOCK_MAX || obj->uiBlocksPerDie == 0 ||
        obj->uiBlocksPerDie > BLOCK_COUNT_MAX || obj->uiBlocksPerDie > obj->uiBFCntMax ||
        (obj->ucPlaneCount != 1 && obj->ucPlaneCount != 2))
        return obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;

    obj->uiBytesPerPageShift = shift_of(obj, obj->uiBytesPerPage, &ok);
    obj->uiPagesPerBlockShift = shift_of(obj, obj->uiPagesPerBlock, &ok);
    obj->uiDieCountShift = shift_of(obj, obj->uiDieCount, &ok);
    obj->ucPlaneCountShift = (u8)shift_of(obj, obj->ucPlaneCount, &ok);
    obj->uiSectorsPerPage = obj->uiBytesPerPage / 512;
    /* A sector is 512 bytes, 2 to the power 9. A 2048-byte page has shift 11, hence sector shift 2
       and 4 sectors. */
    obj->uiSectorsPerPageShift = obj->uiBytesPerPageShift - 9;
    obj->uiRWAreaReservedBlockCount = obj->uiBlocksPerDie / 64;
    /* The safe page count is a divisor in the block estimates further down, so zero has to be
       refused before they are reached. */
    if (obj->uiSafePagesPerBlock == 0 || obj->uiSafePagesPerBlock > obj->uiPagesPerBlock)
        ok = 0;
    if (!ok)
        return obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;

    /* A page holds E four-byte entries and P is the number of pages in a die. Only S pages of a
       block are counted as usable for map and erase-count data. */
    u32 E = obj->uiBytesPerPage / 4;
    u32 P = obj->uiBlocksPerDie * obj->uiPagesPerBlock;
    u32 S = obj->uiSafePagesPerBlock;
    /* This is the number of blocks for the map pages plus two more pages, rounded up; half as many
       again are then added. With 1024 blocks of 128 pages, E = 1024 and S = 128, there are 128 map
       pages, x = 257 / 128 = 2 and the limit is 2 + 1 = 3. */
    u32 x = (div_up(P, E) + S + 1) / S;
    obj->uiMBCntMax = x + (x + 1) / 2;
    u32 y = (div_up(obj->uiBlocksPerDie, E) + S + 1) / S;
    obj->uiECBCntMax = y + (y + 1) / 2;

    /* The checks from here on do not stop at the first failure, so one run reports each limit that
       the geometry exceeds before the error is returned. */
    int fits = 1;
    if (obj->uiMBCntMax > 20) {
        ASRT(obj, 0);
        fits = 0;
    }
    if (obj->uiECBCntMax > 10) {
        ASRT(obj, 0);
        fits = 0;
    }
    if (obj->uiPMDCntMax < ((P >> obj->uiDieCountShift) >> (obj->uiBytesPerPageShift - 2)) ||
        obj->uiPMDCntMax < div_up(P, E)) {
        ASRT(obj, 0);
        fits = 0;
    }
    if (obj->uiECDCntMax < div_up(obj->uiBlocksPerDie, E) ||
        obj->uiECDCntMax < (obj->uiBlocksPerDie >> (obj->uiBytesPerPageShift - 2))) {
        ASRT(obj, 0);
        fits = 0;
    }
    /* The valid-page bitmap takes one bit per page: 131072 pages need 16384 bytes. */
    if (obj->uiPageStatus_SizeInByte < P / 8) {
        ASRT(obj, 0);
        fits = 0;
    }
    if (P > 0x200000u || obj->uiPagesPerBlock > 256) {
        ASRT(obj, 0);
        fits = 0;
    }
    /* A table must have room for an entry for each page of a block. The cold allocation keeps two
       tables in hand and may take two at once, which needs a minimum of tables to work with. */
    if (obj->uiCMTCntMax < 4 || obj->uiEntryCountMax < obj->uiPagesPerBlock) {
        ASRT(obj, 0);
        fits = 0;
    }
    if (!fits)
        obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
    return obj->errLastError;
}

/* ---- bitmap and block states ---- */
void Validate_Block(QNFTL_OBJECT_T *obj, u32 block)
{
    if (block >= obj->uiBlocksPerDie)
        return;
    /* The bitmap is filled in whole bytes, so a block has to start on a multiple of 8 pages. The
       geometry check ensures it, as the pages per block are a power of two and at least 8. With
       128 pages per block, block 3 starts at page 384 and covers 16 bytes from byte 48. */
    u32 first = block << PSH(obj);
    ASRT(obj, (first & 7) == 0);
    BF(obj, block)->usInvalidPages = 0;
    memset(DIE(obj)->pucPageStatus + (first >> 3), 0xFF, PPB(obj) >> 3);
}

void Invalidate_Block(QNFTL_OBJECT_T *obj, u32 block)
{
    if (block >= obj->uiBlocksPerDie)
        return;
    /* The reverse of Validate_Block: bits and counter change together, so that usInvalidPages
       matches the cleared bits. The mount scan uses it to start cache blocks with no page taken as
       valid. */
    u32 first = block << PSH(obj);
    ASRT(obj, (first & 7) == 0);
    BF(obj, block)->usInvalidPages = (u16)PPB(obj);
    memset(DIE(obj)->pucPageStatus + (first >> 3), 0, PPB(obj) >> 3);
}

void Invalidate_Page(QNFTL_OBJECT_T *obj, u32 page)
{
    if (page >= DIE_PAGES(obj)) {
        ASRT(obj, 0);
        return;
    }
    /* A page already invalid is left alone. Without this test, a second call for the same page
       would raise usInvalidPages twice while only one bit was cleared. */
    if (!page_bit(obj, page))
        return;
    DIE(obj)->pucPageStatus[page >> 3] &= (u8) ~(1u << (page & 7));
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, BLOCK_OF(obj, page));
    bf->usInvalidPages++;
    ASRT(obj, bf->usInvalidPages <= bf->usWrittenPages || bf->usInvalidPages <= PPB(obj));
}

/* ---- page buffers ---- */
/* Never a buffer still in use: with all four lent, none. Each borrower then
 * fails its operation before it writes anything. */
QNFTL_PAGE_BUFFER_T *QNFTL_AllocatePageBuffer(QNFTL_OBJECT_T *obj)
{
    if (obj->uiCurrentPageBufferIndex >= 4) {
        ASRT(obj, 0);
        QNFTL_printf("[QNFTL\t\t] No page buffer left: the operation is refused\n");
        return NULL;
    }
    /* The buffers are lent as a stack, and the index is both the number in use and the next one to
       lend. */
    return &obj->sPageBuffer[obj->uiCurrentPageBufferIndex++];
}

/* Lets a function that needs several buffers find out before it touches the chip, as
   QNFTL_TestAndEraseBlock does. */
u32 qnftl_page_buffers_free(QNFTL_OBJECT_T *obj)
{
    return obj->uiCurrentPageBufferIndex < 4 ? 4 - obj->uiCurrentPageBufferIndex : 0;
}

/* Takes back the buffer lent last, whichever one the caller had in mind. Borrowers must therefore
   release in reverse order, once per successful allocation, and must not use the buffer
   afterwards. */
void QNFTL_FreePageBuffer(QNFTL_OBJECT_T *obj)
{
    ASRT(obj, obj->uiCurrentPageBufferIndex > 0);
    if (obj->uiCurrentPageBufferIndex > 0)
        obj->uiCurrentPageBufferIndex--;
}

/* Turns the n-th usable page into its real offset in the block. With a lower-page table the
   offsets come from the table, otherwise the n-th page is simply page n. An n past the end is held
   at the last usable page. */
u32 GetPageOffsetOfSafeBlock(QNFTL_OBJECT_T *obj, u32 n)
{
    ASRT(obj, n < obj->uiSafePagesPerBlock);
    if (n >= obj->uiSafePagesPerBlock)
        n = obj->uiSafePagesPerBlock - 1;
    return obj->pucMLC_LowerPageTable ? obj->pucMLC_LowerPageTable[n] : n;
}

/* ---- erase, bad blocks, block test ---- */
void qnftl_check_worn_out(QNFTL_OBJECT_T *obj)
{
    /* Recounts the current die on each call instead of keeping a running total. The allowance is
       inclusive: with 20 allowed, the 20th bad block changes nothing and the 21st sets the flag.
       Once the flag is set, the message is not printed again. */
    u32 bad = 0;
    for (u32 b = 0; b < obj->uiBlocksPerDie; b++)
        bad += BF(obj, b)->ucType == QNFTL_BT_BAD;
    if (bad > obj->uiBadBlockCountMax && !WORN_OUT(obj)) {
        obj->uiFlags |= QNFTL_F_WORN_OUT;
        QNFTL_printf("[QNFTL\t\t] Die%d: %d bad blocks, %d allowed: no more writes, what is stored stays readable\n",
                     obj->uiCurrentDieIndex, bad, obj->uiBadBlockCountMax);
    }
}

/* Marks the chip as well as the table. The written count is set to a full block so that no room
   appears to be left in it. The free count is not touched here; QNFTL_EvaluateFreeBlock lowers it
   itself. */
void QNFTL_RegisterBadBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    QNFTL_IO_MarkBad(obj, block);
    QNFTL_printf("[QNFTL\t\t] Invalid block(%d) in Die %d is registered.\n", block, obj->uiCurrentDieIndex);
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, block);
    bf->ucType = QNFTL_BT_BAD;
    bf->usWrittenPages = (u16)PPB(obj);
    if (COLLECTED(obj))
        qnftl_check_worn_out(obj);
}

QNFTL_ERROR_T QNFTL_EraseBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, block);
    /* The copy serves twice: it restores the entry when write protection refuses the erase, and
       its old type later decides whether the block is newly free. */
    QNFTL_BLOCK_FEATURE_T before = *bf;
    bf->ucType = QNFTL_BT_FREE;
    bf->uiVersion = 0;
    bf->usWrittenPages = 0;
    bf->usInvalidPages = 0;
    bf->uiEraseCount++;
    if (!QNFTL_IO_EraseBlock(obj, block)) {
        if (qnftl_wp_refused(obj)) {
            /* Nothing happened on the chip: the block keeps what it had. */
            *bf = before;
            return obj->errLastError = QNFTL_ERROR_WRITE;
        }
        QNFTL_RegisterBadBlock(obj, block);
        return QNFTL_ERROR_BAD_BLOCK;
    }
    /* The free count covers only blocks from uiRWAreaBaseBlockAddress up, and it is left alone
       until COLLECTED holds. The page bits are not changed by an erase; take_block sets them
       afresh when the block is next handed out. */
    DIE(obj)->uiEraseCountSinceSave++;
    /* A block counted free already is not counted twice. */
    if (COLLECTED(obj) && block >= obj->uiRWAreaBaseBlockAddress && block < obj->uiBlocksPerDie &&
        before.ucType != QNFTL_BT_FREE && before.ucType != QNFTL_BT_UNCHECKED)
        DIE(obj)->uiFreeBlockCount++;
    return QNFTL_SUCCESS;
}

/* Erases the block, fills it with a pattern, reads it all back and erases it again. Whatever the
   block held is lost, even when the test passes. */
QNFTL_ERROR_T QNFTL_TestAndEraseBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    if (block >= obj->uiBlocksPerDie)
        return QNFTL_ERROR_WRONG_PARAMETER;
    /* Both buffers are assured before the first erase, so the two allocations further down cannot
       fail with the block already wiped. */
    if (qnftl_page_buffers_free(obj) < 2)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    if (!QNFTL_IO_EraseBlock(obj, block)) {
        if (qnftl_wp_refused(obj))
            return obj->errLastError = QNFTL_ERROR_WRITE;
        QNFTL_RegisterBadBlock(obj, block);
        return QNFTL_ERROR_BAD_BLOCK;
    }
    QNFTL_PAGE_BUFFER_T *wb = QNFTL_AllocatePageBuffer(obj);
    QNFTL_PAGE_BUFFER_T *rb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3], rtag[3];
    int bad = 0;
    memset(wb->puiDataBuffer, 0x01, obj->uiBytesPerPage);
    /* The tag becomes three words of 0x80808080. If power is cut before the last erase, scan_block
       knows this pattern and returns the block to the unchecked ones. */
    memset(tag, 0x80, sizeof tag);
    u32 first = block << PSH(obj), written = 0;
    for (; written < PPB(obj); written++) {
        if (!QNFTL_IO_WritePage(obj, first + written, wb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
            /* Refused by write protection says nothing about the cells, so the block is not
               registered as bad. Both buffers still have to go back before this return. */
            if (qnftl_wp_refused(obj)) {
                QNFTL_FreePageBuffer(obj);
                QNFTL_FreePageBuffer(obj);
                return obj->errLastError = QNFTL_ERROR_WRITE;
            }
            bad = 1;
            break;
        }
    }
    /* Reading starts only when the whole block is written, so a page disturbed by the writing of a
       later one is caught too. Data and tag must both match. */
    for (u32 p = 0; !bad && p < written; p++) {
        if (!QNFTL_IO_ReadPage(obj, first + p, rb->puiDataBuffer, rtag, QNFTL_TAG_SIZE, 0) ||
            memcmp(rb->puiDataBuffer, wb->puiDataBuffer, obj->uiBytesPerPage) || memcmp(rtag, tag, sizeof tag))
            bad = 1;
    }
    QNFTL_FreePageBuffer(obj);
    QNFTL_FreePageBuffer(obj);
    if (bad) {
        QNFTL_RegisterBadBlock(obj, block);
        return QNFTL_ERROR_BAD_BLOCK;
    }
    /* The last erase goes through QNFTL_EraseBlock, which removes the pattern and brings the table
       entry and the free count up to date. */
    return QNFTL_EraseBlock(obj, block);
}

/* Settles a block whose state is not known for certain, just before it may be handed out. Such a
   block is already in the free count: the count goes down if it turns out bad and stays as it is
   if it becomes free. */
void QNFTL_EvaluateFreeBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, block);
    if (QNFTL_IO_IsBad(obj, block) == QNFTL_BLOCK_BAD) {
        bf->ucType = QNFTL_BT_BAD;
        bf->usWrittenPages = (u16)PPB(obj);
        /* The counter is unsigned, so lowering it at zero would wrap to a huge number of free
           blocks. */
        if (DIE(obj)->uiFreeBlockCount)
            DIE(obj)->uiFreeBlockCount--;
        if (COLLECTED(obj))
            qnftl_check_worn_out(obj);
        return;
    }
    /* A first page read as erased does not prove the block is: an erase cut
     * short leaves other pages programmed or half-erased.  Erase it again. */
    bf->uiEraseCount++;
    if (!QNFTL_IO_EraseBlock(obj, block)) {
        if (qnftl_wp_refused(obj)) {
            bf->ucType = QNFTL_BT_UNCHECKED; /* try again later */
            return;
        }
        QNFTL_RegisterBadBlock(obj, block);
        if (DIE(obj)->uiFreeBlockCount)
            DIE(obj)->uiFreeBlockCount--;
        return;
    }
    DIE(obj)->uiEraseCountSinceSave++;
    bf->ucType = QNFTL_BT_FREE;
}

/* ---- allocation ---- */
static void take_block(QNFTL_OBJECT_T *obj, u32 b)
{
    /* Leaves the type as free. The caller must set a new type before the next allocation, or the
       same block could be handed out twice. All pages are marked valid in advance, and later
       writes replace them one by one through Invalidate_Page. */
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
    bf->uiVersion = 0;
    bf->usWrittenPages = 0;
    Validate_Block(obj, b);
    ASRT(obj, DIE(obj)->uiFreeBlockCount > 0);
    if (DIE(obj)->uiFreeBlockCount)
        DIE(obj)->uiFreeBlockCount--;
}

/* Searches in a circle, starting after the block given, so that erases spread over the area
   instead of falling on the first free blocks. Returns NONE when nothing is free; callers detect
   that by comparing the result with uiBlocksPerDie. */
u32 QNFTL_AllocateBlock(QNFTL_OBJECT_T *obj, u32 after)
{
    u32 base = obj->uiRWAreaBaseBlockAddress, n = obj->uiBlocksPerDie - base;
    u32 start = after + 1;
    if (after == NONE || start < base || start >= obj->uiBlocksPerDie)
        start = base;
    for (u32 i = 0; i < n; i++) {
        /* Past the end, the search goes on at the base. With base 100 and 1024 blocks, n is 924,
           so candidate 1024 becomes block 100. */
        u32 b = start + i;
        if (b >= obj->uiBlocksPerDie)
            b -= n;
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        /* Unchecked blocks are erased here, one at a time as they are needed, and not all at
           mount. The evaluation changes the entry bf points to, so the test that follows sees the
           outcome. */
        if (bf->ucType == QNFTL_BT_UNCHECKED)
            QNFTL_EvaluateFreeBlock(obj, b);
        if (bf->ucType == QNFTL_BT_FREE) {
            take_block(obj, b);
            return b;
        }
    }
    ASRT(obj, 0);
    return NONE;
}

u32 QNFTL_AllocateBlock_Ref(QNFTL_OBJECT_T *obj, u32 after) { return QNFTL_AllocateBlock(obj, after); }

QNFTL_ERROR_T QNFTL_AllocateInfoBlock(QNFTL_OBJECT_T *obj, u32 *out, u32 type, u32 version)
{
    /* Information blocks have their own cursor, apart from the one for cache blocks, and it moves
       only on success. On failure the caller's output still receives the invalid block number. */
    u32 b = QNFTL_AllocateBlock(obj, DIE(obj)->uiInfoAllocCursor);
    *out = b;
    if (b >= obj->uiBlocksPerDie)
        return obj->errLastError = QNFTL_ERROR_BLOCK_ALLOC;
    DIE(obj)->uiInfoAllocCursor = b;
    BF(obj, b)->ucType = (u8)type;
    BF(obj, b)->uiVersion = version;
    return QNFTL_SUCCESS;
}

/* Converts while at least `limit` tables are in use; stops when nothing more converts. */
static void convert_down_to(QNFTL_OBJECT_T *obj, u32 limit)
{
    /* Each pass that counts frees at least one table, so this many passes are enough. The result
       is not assured, as conversion may make no progress, which is why both callers check the
       number of tables again. */
    u32 guard = obj->uiCMTCntMax + 1;
    while (qnftl_tables_in_use(obj) >= limit && guard--) {
        u32 before = qnftl_tables_in_use(obj);
        QNFTL_Convert(obj);
        if (qnftl_tables_in_use(obj) >= before)
            break;
    }
}

QNFTL_ERROR_T QNFTL_AllocateBlockFromCBA(QNFTL_OBJECT_T *obj, u32 *out, u32 type, u32 version)
{
    /* With 4 tables, conversion starts once 3 are in use and aims for 2, so the new block normally
       finds a table free. The check that follows refuses only when all are still taken. */
    convert_down_to(obj, obj->uiCMTCntMax - 1);
    /* A cache block without its table would hold pages no table names. */
    if (qnftl_tables_in_use(obj) >= obj->uiCMTCntMax)
        return obj->errLastError = QNFTL_ERROR_UMT_FAIL_TO_ADD;
    u32 b = QNFTL_AllocateBlock(obj, DIE(obj)->uiCacheAllocCursor);
    *out = b;
    if (b >= obj->uiBlocksPerDie)
        return obj->errLastError = QNFTL_ERROR_BLOCK_ALLOC;
    DIE(obj)->uiCacheAllocCursor = b;
    BF(obj, b)->ucType = (u8)type;
    BF(obj, b)->uiVersion = version;
    return QNFTL_SUCCESS;
}

QNFTL_ERROR_T QNFTL_AllocateColdBlock(QNFTL_OBJECT_T *obj, QNFTL_COLD_BLOCK_T *cold, u32 version)
{
    QNFTL_DIE_T *D = DIE(obj);
    /* A cold block on two planes takes two neighbouring blocks and so two tables, which is why one
       more table is cleared here than for a single cache block. */
    convert_down_to(obj, obj->uiCMTCntMax - 2);
    if (qnftl_tables_in_use(obj) + obj->ucPlaneCount > obj->uiCMTCntMax)
        return obj->errLastError = QNFTL_ERROR_UMT_FAIL_TO_ADD;
    u32 base = obj->uiRWAreaBaseBlockAddress, blocks = obj->uiBlocksPerDie;
    u32 b = NONE, couple = 0;
    if (obj->ucPlaneCount == 2) {
        u32 cur = D->uiCacheAllocCursor;
        /* Moves to the next even block after the cursor: cursor 6 or 7 both give 8. Pairs are
           always an even block and the odd one after it, so the partner can be found by flipping
           the lowest bit. */
        u32 start = (cur == NONE) ? 0 : ((cur + 2) & ~1u);
        u32 first_even = (base + 1) & ~1u;
        /* Counts the whole pairs in the area: base 101 and 1024 blocks give first_even 102 and 461
           pairs. The comparison comes first because the subtraction is unsigned. With no pairs the
           loop does not run, so the modulo never divides by zero. */
        u32 pairs = (blocks > first_even + 1) ? (blocks - first_even) / 2 : 0;
        u32 idx0 = (start >= first_even && start + 1 < blocks) ? (start - first_even) / 2 : 0;
        for (u32 i = 0; i < pairs; i++) {
            u32 e = first_even + 2 * ((idx0 + i) % pairs);
            for (u32 k = 0; k < 2; k++)
                if (BF(obj, e + k)->ucType == QNFTL_BT_UNCHECKED)
                    QNFTL_EvaluateFreeBlock(obj, e + k);
            /* Both halves must be free before either is taken. A pair with one free half is passed
               over and that half stays available to single allocations. */
            if (BF(obj, e)->ucType == QNFTL_BT_FREE && BF(obj, e + 1)->ucType == QNFTL_BT_FREE) {
                ASRT(obj, D->uiFreeBlockCount >= 2);
                take_block(obj, e);
                take_block(obj, e + 1);
                b = e;
                couple = 1;
                D->uiCacheAllocCursor = e;
                break;
            }
        }
    }
    /* With one plane, or with no free pair left, a single block does the job; couple stays 0 and
       the page limit is then that of one block. */
    if (b == NONE) {
        b = QNFTL_AllocateBlock(obj, D->uiCacheAllocCursor);
        if (b >= blocks)
            return obj->errLastError = QNFTL_ERROR_BLOCK_ALLOC;
        D->uiCacheAllocCursor = b;
    }
    cold->uiBlock = b;
    /* Bit 0 tells that the next block belongs to this one as well. The page limit doubles with it:
       128 pages become 256. */
    cold->uiFlags = couple;
    cold->uiPageCount = 0;
    cold->uiPageCountMax = PPB(obj) << couple;
    BF(obj, b)->ucType = QNFTL_BT_COLD;
    BF(obj, b)->uiVersion = version;
    /* The odd half starts one version later, so a pair uses up both version and version + 1. */
    if (couple) {
        BF(obj, b + 1)->ucType = QNFTL_BT_COLD;
        BF(obj, b + 1)->uiVersion = version + 1;
    }
    return QNFTL_SUCCESS;
}

/* Finds out from the stored state whether a cold block was written as half of a pair, and returns
   the other half. Any doubt, including a tag that does not read, gives NONE, so the caller treats
   the block as single. */
u32 QNFTL_GetColdBlockCouple(QNFTL_OBJECT_T *obj, u32 block)
{
    if (obj->ucPlaneCount != 2 || block >= obj->uiBlocksPerDie)
        return NONE;
    u32 e = block & ~1u, o = e + 1;
    if (o >= obj->uiBlocksPerDie)
        return NONE;
    QNFTL_BLOCK_FEATURE_T *be = BF(obj, e), *bo = BF(obj, o);
    /* The broken mark is masked off, since a torn page does not stop a block from being half of a
       pair. */
    if ((be->ucType & ~QNFTL_BT_BROKEN) != QNFTL_BT_COLD || (bo->ucType & ~QNFTL_BT_BROKEN) != QNFTL_BT_COLD)
        return NONE;
    /* Pages go to the even block first, then to the odd one. The even half is therefore level or
       one page ahead: 5 and 5 or 6 and 5 fit, 5 and 6 do not. */
    if (!(be->usWrittenPages == bo->usWrittenPages || be->usWrittenPages == bo->usWrittenPages + 1))
        return NONE;
    if (be->usWrittenPages < PPB(obj))
        return block ^ 1u;
    /* Once the even block is full, the counts say little, as two unrelated full blocks look the
       same. The versions of the first pages decide: in a pair they run even 0, odd 0, even 1, such
       as 40, 41, 42. An unrelated odd block starting at 168 fails, because 41 is not newer than
       168. */
    u32 t0[3], t1[3], t2[3];
    u32 pe = e << PSH(obj), po = o << PSH(obj);
    if (!QNFTL_IO_ReadSpare(obj, pe, t0, QNFTL_TAG_SIZE) || !QNFTL_IO_ReadSpare(obj, pe + 1, t1, QNFTL_TAG_SIZE) ||
        !QNFTL_IO_ReadSpare(obj, po, t2, QNFTL_TAG_SIZE))
        return NONE;
    if (QNFTL_IsNewer(t2[1], t0[1]) && QNFTL_IsNewer(t1[1], t2[1]))
        return block ^ 1u;
    return NONE;
}

/* ---- queries ---- */
u32 QNFTL_Get_SectorsPerPage(QNFTL_OBJECT_T *obj) { return obj->uiSectorsPerPage; }
u32 QNFTL_Get_AreaUnitSizeInByte(QNFTL_OBJECT_T *obj) { return obj->uiBytesPerPage * obj->uiPagesPerBlock; }

u32 QNFTL_GetDriverVersion(const char **text)
{
    if (text)
        *text = "QNFTL_V8_VERSION:124";
    return QNFTL_VERSION;
}

u32 QNFTL_ReadBlockType(QNFTL_OBJECT_T *obj, u32 block, u32 *tag)
{
    u32 local[3];
    u32 *t = tag ? tag : local;
    if (block >= obj->uiBlocksPerDie)
        return 0xFF;
    /* After a failed read the tag is filled with ones, the bytes of an erased page, so the caller
       cannot tell the two cases apart. A tag passed in needs room for three words. */
    if (!QNFTL_IO_ReadSpare(obj, block << PSH(obj), t, QNFTL_TAG_SIZE))
        memset(t, 0xFF, QNFTL_TAG_SIZE);
    return TAG_TYPE(t);
}

u32 QNFTL_Get_NewestBlock(QNFTL_OBJECT_T *obj, u32 type, u32 reference, int fOlderOnly)
{
    u32 best = NONE;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        /* The types must match exactly, so a block that also carries the broken mark is not found
           under its plain type. */
        if (bf->ucType != type)
            continue;
        if (fOlderOnly && !QNFTL_IsNewer(reference, bf->uiVersion))
            continue;
        /* On equal versions the lower block number stays. The comparison survives a counter wrap:
           version 3 wins over 0xFFFFFFFF. Passing the version found as the next reference, with
           fOlderOnly set, walks from newer to older blocks. */
        if (best == NONE || QNFTL_IsNewer(bf->uiVersion, BF(obj, best)->uiVersion))
            best = b;
    }
    return best;
}

void QNFTL_Print_CB(QNFTL_OBJECT_T *obj)
{
    /* BF and DIE act on the current die, so the caller's die is saved before the loop and put back
       at the end. */
    u32 saved = obj->uiCurrentDieIndex;
    QNFTL_printf("[QNFTL\t\t] Print CB\n");
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        QNFTL_printf("[QNFTL\t\t] Die #%d Information\n", d);
        QNFTL_printf("[QNFTL\t\t]  CHB: %d (%d pages)\n", D->uiCurrentHotBlock,
                     D->uiCurrentHotBlock < obj->uiBlocksPerDie ? BF(obj, D->uiCurrentHotBlock)->usWrittenPages : 0);
        QNFTL_printf("[QNFTL\t\t]  CCB: %d (%d pages, %d BF_pages)\n", D->sColdBlock.uiBlock,
                     D->sColdBlock.uiPageCount,
                     D->sColdBlock.uiBlock < obj->uiBlocksPerDie ? BF(obj, D->sColdBlock.uiBlock)->usWrittenPages
                                                                  : 0);
        if ((D->sColdBlock.uiFlags & 1) && D->sColdBlock.uiBlock + 1 < obj->uiBlocksPerDie)
            QNFTL_printf("[QNFTL\t\t]   CCB_2: %d (%d BF_pages)\n", D->sColdBlock.uiBlock + 1,
                         BF(obj, D->sColdBlock.uiBlock + 1)->usWrittenPages);
        for (u32 j = 0; j < obj->uiCMTCntMax; j++)
            QNFTL_printf("[QNFTL\t\t]  CMT#%d: PBA=%d, count=%d, type=0x%X\n", j, D->pCMT[j].uiPBA,
                         D->pCMT[j].uiCount, D->pCMT[j].ucType);
    }
    QNFTL_printf("[QNFTL\t\t] Print CB End\n");
    SET_DIE(obj, saved);
}

void QNFTL_Print_EC(QNFTL_OBJECT_T *obj)
{
    u32 saved = obj->uiCurrentDieIndex;
    QNFTL_printf("[QNFTL\t\t] Print EC\n");
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_printf("[QNFTL\t\t] Die #%d\n", d);
        for (u32 b = 0; b < obj->uiBlocksPerDie; b++) {
            QNFTL_printf("%d ", BF(obj, b)->uiEraseCount);
            if ((b & 15) == 15)
                QNFTL_printf("\n");
        }
    }
    SET_DIE(obj, saved);
}

static int s_ShowPPA;
static void (*s_WriteProgressCB)(void);
void QNFTL_ShowPPA(int flag) { s_ShowPPA = flag; }
void QNFTL_SetWriteProgressCB(void (*fn)(void)) { s_WriteProgressCB = fn; }
void QNFTL_PMT_Check(QNFTL_OBJECT_T *obj) { (void)obj; }

/* ---- mount scan ---- */
static int is_cache_type(u32 t) { return t == QNFTL_BT_HOT || t == QNFTL_BT_COLD || t == QNFTL_BT_FOREIGN; }

/* The last written page: the block continues past every page that does not read as erased. */
static void find_last_written(QNFTL_OBJECT_T *obj, u32 b)
{
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
    u32 first = b << PSH(obj), tag[3];
    int have_written = 0;
    /* Works back from the last page. If pages 0 to 50 read and page 51 does not, the written count
       becomes 52, while the version comes from page 50, the newest one that can be trusted to name
       it. */
    for (u32 p = PPB(obj); p-- > 0;) {
        int ok = QNFTL_IO_ReadSpare(obj, first + p, tag, QNFTL_TAG_SIZE);
        if (ok && TAG_ERASED(tag))
            continue;
        if (ok && is_cache_type(TAG_TYPE(tag))) {
            if (!have_written)
                bf->usWrittenPages = (u16)(p + 1);
            /* Replaces the version of the first page, set by the caller, with that of the last
               readable page, so that blocks are compared by their newest content. */
            bf->uiVersion = tag[1];
            return;
        }
        if (!have_written) {
            bf->usWrittenPages = (u16)(p + 1);
            have_written = 1;
        }
        if (obj->pucMLC_LowerPageTable) {
            /* A torn MLC page: the block is moved once collection is done. */
            bf->ucType |= QNFTL_BT_BROKEN;
            return;
        }
    }
    if (!have_written)
        bf->usWrittenPages = 0;
}

static void register_mark_block(QNFTL_OBJECT_T *obj, u32 b, const u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    /* The marker text is stored as raw bytes in the tag, right after its first word. */
    if (memcmp(&tag[1], "PMTR", 4) == 0) {
        /* Notices beyond the first say nothing more (older versions left
         * one per failed recovery): their blocks come back. */
        if (D->uiPMTRecoveryBlock != NONE && D->uiPMTRecoveryBlock != b)
            QNFTL_EraseBlock(obj, D->uiPMTRecoveryBlock);
        /* The notice found earlier has a lower block number, so its scan is over and the entry
           left by its erase is not overwritten. */
        D->uiPMTRecoveryBlock = b;
    } else if (memcmp(&tag[1], "UPDATE__", 8) == 0) {
        QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
        u32 t[3];
        if (pb && QNFTL_IO_ReadPage(obj, b << PSH(obj), pb->puiDataBuffer, t, QNFTL_TAG_SIZE, 0)) {
            /* The page names a move by its source and destination blocks. They are taken over only
               when both lie within the die, so that nothing later works with half a move. */
            u32 src = pb->puiDataBuffer[0], dst = pb->puiDataBuffer[1];
            if (src < obj->uiBlocksPerDie && dst < obj->uiBlocksPerDie) {
                D->uiMoveSourceBlock = src;
                D->uiMoveDestBlock = dst;
            } else {
                ASRT(obj, 0);
            }
        } else {
            ASRT(obj, 0);
        }
        if (pb)
            QNFTL_FreePageBuffer(obj);
        /* Recorded even when its page does not read, so the mark block can still be found and
           erased. */
        D->uiUpdateMarkBlock = b;
    } else {
        char sig[9];
        /* The tag bytes may be anything, so they are copied, terminated and made printable before
           they go to a %s. */
        memcpy(sig, &tag[1], 8);
        sig[8] = 0;
        for (int i = 0; i < 8; i++)
            if (sig[i] < 0x20 || sig[i] > 0x7E)
                sig[i] = '?';
        ASRT(obj, 0);
        QNFTL_printf("[QNFTL\t\t] (ERR)QNFTL_RegisterMarkBlock : %d, %s\n", b, sig);
    }
}

/* Blocks of the mount scan in which nothing reads. Within the bad-block
 * allowance, and no more than a cut erase leaves, they are erased and what
 * the map still names there is lost (qnftl_scan_erased); otherwise (a die
 * worn out) they are kept out of use: what they held cannot even be named. */
#define SCAN_ERASED_MAX 64
/* The count goes on past the 64 blocks the list can hold. With 70 such blocks it says 70 while 64
   are stored, and that excess is what makes the die keep them all. */
static u32 s_ScanErased[DIE_COUNT_MAX][SCAN_ERASED_MAX], s_ScanErasedCount[DIE_COUNT_MAX];
static u8 s_ScanKept[DIE_COUNT_MAX];

/* Answers for the current die and lends the list itself, which the next scan of that die
   overwrites. When the blocks were kept, the count is 0 because none was erased. */
u32 qnftl_scan_erased(QNFTL_OBJECT_T *obj, const u32 **blocks)
{
    u32 d = obj->uiCurrentDieIndex;
    *blocks = s_ScanErased[d];
    if (s_ScanKept[d])
        return 0;
    return s_ScanErasedCount[d] < SCAN_ERASED_MAX ? s_ScanErasedCount[d] : SCAN_ERASED_MAX;
}

int qnftl_scan_kept_unreadable(QNFTL_OBJECT_T *obj) { return s_ScanKept[obj->uiCurrentDieIndex]; }

static void settle_unreadable_blocks(QNFTL_OBJECT_T *obj)
{
    /* The blocks counted in n are already typed bad, so bad - n is the number of other bad blocks
       and cannot go below zero. With 2 planes and 20 allowed, n = 2 and bad = 15 leads to an
       erase; n = 3 keeps all three. */
    u32 d = obj->uiCurrentDieIndex, n = s_ScanErasedCount[d], bad = 0;
    for (u32 b = 0; b < obj->uiBlocksPerDie; b++)
        bad += BF(obj, b)->ucType == QNFTL_BT_BAD;
    /* A cut erase leaves one block per plane: more unreadable blocks are
     * worn cells holding data, never erased as if nothing were there. */
    s_ScanKept[d] = n && (n > SCAN_ERASED_MAX || n > obj->ucPlaneCount || bad - n > obj->uiBadBlockCountMax);
    for (u32 i = 0; i < n && i < SCAN_ERASED_MAX && !s_ScanKept[d]; i++) {
        QNFTL_printf("(erase-%d) ", s_ScanErased[d][i]);
        QNFTL_EraseBlock(obj, s_ScanErased[d][i]);
    }
}

/* A first-page tag that does not read: never erase what may still hold data. */
static int classify_unreadable(QNFTL_OBJECT_T *obj, u32 b, u32 *tag)
{
    /* Returns 1 when the tag could be read after all, so scan_block goes on as usual, and 0 when
       the table entry has been settled here. */
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
    u32 first = b << PSH(obj), t[5];
    if (QNFTL_IO_ReadSpare(obj, first, tag, QNFTL_TAG_SIZE))
        return 1; /* the retry read it */
    /* A spare area that reads only at the longer length is left as it is: the block becomes
       read-only, counts as full and has no valid page. */
    if (QNFTL_IO_ReadSpare(obj, first, t, 20)) {
        QNFTL_printf("(MTD-%d) ", b);
        bf->ucType = QNFTL_BT_RO;
        bf->usWrittenPages = (u16)PPB(obj);
        Invalidate_Block(obj, b);
        return 0;
    }
    /* Pages that do not read hold nothing recoverable either: only a readable
     * written page keeps the block from being erased. */
    int all_erased = 1;
    for (u32 p = 1; p < PPB(obj); p++) {
        if (!QNFTL_IO_ReadSpare(obj, first + p, t, QNFTL_TAG_SIZE))
            continue;
        if (TAG_ERASED(t))
            continue;
        /* A readable written page of some other type does not end the search. If no known type
           follows, the block goes out of use but not onto the list of blocks to erase. */
        all_erased = 0;
        u32 type = TAG_TYPE(t);
        if (is_cache_type(type)) {
            /* The type comes from the first page that reads, and the broken mark records that page
               0 did not. The counts start as a full block, then find_last_written narrows them
               down. */
            bf->ucType = (u8)(type | QNFTL_BT_BROKEN);
            bf->uiVersion = t[1];
            bf->usWrittenPages = (u16)PPB(obj);
            Invalidate_Block(obj, b);
            find_last_written(obj, b);
            bf->ucType |= QNFTL_BT_BROKEN;
            return 0;
        }
        if (type == QNFTL_BT_MAP || type == QNFTL_BT_EC) {
            /* Map and erase-count blocks start with nothing counted as written and all pages
               valid, the same state scan_block gives them when their first page reads. */
            bf->ucType = (u8)type;
            bf->uiVersion = t[1];
            bf->usWrittenPages = 0;
            Validate_Block(obj, b);
            return 0;
        }
    }
    if (all_erased) {
        /* Erased or kept once the die's scan is done; out of use meanwhile. */
        u32 *n = &s_ScanErasedCount[obj->uiCurrentDieIndex];
        if (*n < SCAN_ERASED_MAX)
            s_ScanErased[obj->uiCurrentDieIndex][*n] = b;
        (*n)++;
    }
    /* Out of use for this mount only; nothing is written to the chip. */
    bf->ucType = QNFTL_BT_BAD;
    bf->usWrittenPages = (u16)PPB(obj);
    Invalidate_Block(obj, b);
    return 0;
}

static void scan_block(QNFTL_OBJECT_T *obj, u32 b)
{
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
    u32 tag[5];
    bf->ucType = QNFTL_BT_FREE;
    bf->uiVersion = 0;
    bf->usWrittenPages = 0;
    bf->usInvalidPages = 0;
    bf->uiEraseCount = 0;
    if (!QNFTL_IO_ReadSpare(obj, b << PSH(obj), tag, QNFTL_TAG_SIZE)) {
        /* The bad-block mark is looked up only when the first tag does not read, which spares that
           access for the other blocks. */
        QNFTL_BAD_BLOCK_STATUS_T st = QNFTL_IO_IsBad(obj, b);
        if (st == QNFTL_BLOCK_BAD) {
            QNFTL_printf("%d ", b);
            bf->ucType = QNFTL_BT_BAD;
            bf->usWrittenPages = (u16)PPB(obj);
            Invalidate_Block(obj, b);
            return;
        }
        if (st == QNFTL_V5_BLOCK_NORMAL) {
            QNFTL_printf("(V5-%d) ", b);
            bf->ucType = QNFTL_BT_BAD;
            Invalidate_Block(obj, b);
            return;
        }
        /* An unclear answer keeps the block out of use, and its content is left alone. */
        if (st != QNFTL_BLOCK_NORMAL) {
            QNFTL_printf("[QNFTL\t\t] (Error-%d) ", b);
            bf->ucType = QNFTL_BT_BAD;
            Invalidate_Block(obj, b);
            return;
        }
        if (!classify_unreadable(obj, b, tag))
            return;
    }
    if (TAG_ERASED(tag)) {
        /* One erased page does not prove that the block is empty, so it is not called free yet.
           QNFTL_EvaluateFreeBlock erases it before it is handed out. */
        bf->ucType = QNFTL_BT_UNCHECKED;
        return;
    }
    /* The block test's pattern (a cut came before its erase): nothing is
     * stored there, and a block that failed the test reads as bad instead. */
    if (tag[0] == 0x80808080u && tag[1] == 0x80808080u && tag[2] == 0x80808080u) {
        bf->ucType = QNFTL_BT_UNCHECKED;
        return;
    }
    u32 type = TAG_TYPE(tag);
    bf->ucType = (u8)type;
    bf->uiVersion = (type == QNFTL_BT_GOLDEN) ? 0 : tag[1];
    switch (type) {
    case QNFTL_BT_HOT:
    case QNFTL_BT_COLD:
    case QNFTL_BT_GOLDEN:
    case QNFTL_BT_RO:
    case QNFTL_BT_FOREIGN:
        /* Assumes a full block with no valid page. For cache types the written count is corrected
           after the switch; the other types keep it. */
        bf->usWrittenPages = (u16)PPB(obj);
        Invalidate_Block(obj, b);
        break;
    case QNFTL_BT_MARK:
        register_mark_block(obj, b, tag);
        bf->usWrittenPages = 1;
        Invalidate_Block(obj, b);
        break;
    default:
        bf->usWrittenPages = 0;
        Validate_Block(obj, b);
        break;
    }
    /* Has to come after the switch, which would otherwise overwrite the written count found here
       with a full block. */
    if (is_cache_type(type))
        find_last_written(obj, b);
}

QNFTL_ERROR_T QNFTL_Init_Blocks(QNFTL_OBJECT_T *obj, int fBootAreaOnly)
{
    /* A block that turns bad during the scan is not an error of the mount: QNFTL_EraseBlock stores
       an error here only when write protection refuses the erase. */
    obj->errLastError = QNFTL_SUCCESS;
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        D->uiPMTRecoveryBlock = D->uiUpdateMarkBlock = D->uiMoveSourceBlock = D->uiMoveDestBlock = NONE;
        QNFTL_printf("[QNFTL\t\t]  Die_%d:", d);
        s_ScanErasedCount[d] = 0;
        u32 end = fBootAreaOnly ? obj->uiRWAreaBaseBlockAddress : obj->uiBlocksPerDie;
        for (u32 b = 0; b < end && b < obj->uiBlocksPerDie; b++)
            scan_block(obj, b);
        /* Runs once the die's blocks are all scanned, because the decision needs the number of bad
           blocks in the whole range, not just those met so far. */
        settle_unreadable_blocks(obj);
        QNFTL_printf(".\n");
        if (D->uiPMTRecoveryBlock != NONE) {
            /* A recovery notice overrides a move that was under way: source and destination are
               forgotten and the mark block is erased, so the move is not taken up again. */
            D->uiMoveSourceBlock = D->uiMoveDestBlock = NONE;
            if (D->uiUpdateMarkBlock != NONE) {
                ASRT(obj, BF(obj, D->uiUpdateMarkBlock)->ucType == QNFTL_BT_MARK);
                QNFTL_EraseBlock(obj, D->uiUpdateMarkBlock);
                D->uiUpdateMarkBlock = NONE;
            }
            /* The notice has served its purpose once this mount saw it. */
            QNFTL_EraseBlock(obj, D->uiPMTRecoveryBlock);
            D->uiPMTRecoveryBlock = NONE;
        }
    }
    /* Leaves die 0 as the current one, whatever was selected before the call. */
    SET_DIE(obj, 0);
    return obj->errLastError;
}
