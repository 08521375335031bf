/* Cache map tables, information pages, map lookup and its recovery. */
#include "qnftl_int.h"

/* Bounds the re-entry of information-page writes through compaction. */
u32 guiQNFTLInfoRewriteMax = 3;
static u32 s_InfoDepth;
/* Map indexes whose stored page may miss what a lost map page held (a mount
 * found one broken, or kept unreadable blocks): rebuilt from the pages' tags
 * before they are used, and answering an error until that is done. */
static u8 s_MapDoubt[DIE_COUNT_MAX][2048 / 8];
/* Doubts are settled once the mount has the tables and the size. */
static int s_DoubtReady;
static int doubtful(QNFTL_OBJECT_T *obj, u32 k)
{
    return k < 2048 && ((s_MapDoubt[obj->uiCurrentDieIndex][k >> 3] >> (k & 7)) & 1);
}
static void set_doubt(QNFTL_OBJECT_T *obj, u32 k, int on)
{
    u8 *b = &s_MapDoubt[obj->uiCurrentDieIndex][k >> 3];
    if (k < 2048)
        *b = (u8)(on ? *b | (1u << (k & 7)) : *b & ~(1u << (k & 7)));
}
/* Map indexes whose recovery failed, so that a dead chip is not searched
 * again for every lookup (until a map page is stored or the next mount). */
static u32 s_RecoveryFailed[DIE_COUNT_MAX] = {NONE, NONE};

/* ---- cache map tables ---- */
u32 qnftl_tables_in_use(QNFTL_OBJECT_T *obj) { return DIE(obj)->uiHotCMTCount + DIE(obj)->uiColdCMTCount; }

QNFTL_CMT_T *CMTs_Add(QNFTL_OBJECT_T *obj, u32 pba, u8 type)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (type != 1 && type != 2) {
        ASRT(obj, 0);
        return NULL;
    }
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        if (t->uiPBA != NONE)
            continue;
        t->uiCount = 0;
        t->uiPBA = pba;
        t->ucType = type;
        if (type == 1)
            D->uiHotCMTCount++;
        else
            D->uiColdCMTCount++;
        return t;
    }
    return NULL;
}

void Add_Entry(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *table, const QNFTL_CMT_ENTRY_T *entry)
{
    if (!table)
        return;
    ASRT(obj, table->uiCount < obj->uiEntryCountMax);
    if (table->uiCount < obj->uiEntryCountMax)
        table->pEntry[table->uiCount++] = *entry;
}

int QNFTL_FindCacheEntry(QNFTL_OBJECT_T *obj, u32 L, QNFTL_CMT_T **table, u32 *index)
{
    QNFTL_DIE_T *D = DIE(obj);
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        if (t->uiPBA == NONE)
            continue;
        for (u32 i = 0; i < t->uiCount; i++)
            if ((t->pEntry[i].uiFlags & 1) && t->pEntry[i].uiLogicalPage == L) {
                *table = t;
                *index = i;
                return 1;
            }
    }
    return 0;
}

QNFTL_CMT_T *QNFTL_FindCMT(QNFTL_OBJECT_T *obj, u32 block)
{
    QNFTL_DIE_T *D = DIE(obj);
    for (u32 j = 0; j < obj->uiCMTCntMax; j++)
        if (D->pCMT[j].uiPBA == block)
            return &D->pCMT[j];
    return NULL;
}

void Delete_CMT(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *table)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (!table || table->uiPBA == NONE)
        return;
    if (table->ucType == 1) {
        ASRT(obj, D->uiHotCMTCount > 0);
        if (D->uiHotCMTCount)
            D->uiHotCMTCount--;
    } else {
        ASRT(obj, D->uiColdCMTCount > 0);
        if (D->uiColdCMTCount)
            D->uiColdCMTCount--;
    }
    table->uiPBA = NONE;
    table->uiCount = 0;
}

/* ---- information pages ---- */
static int reclaim_info(QNFTL_OBJECT_T *obj, u32 block, u32 type, int test);
static u32 *dir_slot(QNFTL_OBJECT_T *obj, u32 type, u32 index)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (type == QNFTL_BT_MAP)
        return index < obj->uiPMDCntMax ? &D->puiPMD[index] : NULL;
    return index < obj->uiECDCntMax ? &D->puiECD[index] : NULL;
}

QNFTL_ERROR_T QNFTL_WriteToInfoPage(QNFTL_OBJECT_T *obj, u32 type, u32 index, const u32 *data, u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (s_InfoDepth > guiQNFTLInfoRewriteMax) {
        ASRT(obj, 0);
        return obj->errLastError = QNFTL_ERROR_WRITE;
    }
    s_InfoDepth++;
    QNFTL_ERROR_T result = QNFTL_ERROR_WRITE;
    for (u32 attempt = 0; attempt <= guiQNFTLInfoRewriteMax; attempt++) {
        obj->errLastError = QNFTL_SUCCESS;
        u32 *cur = (type == QNFTL_BT_MAP) ? &D->uiCurrentMapBlock : &D->uiCurrentECBlock;
        if (*cur >= obj->uiBlocksPerDie || BF(obj, *cur)->usWrittenPages >= obj->uiSafePagesPerBlock) {
            u32 ver = (*cur < obj->uiBlocksPerDie) ? BF(obj, *cur)->uiVersion + 1 : 0, nb;
            if (QNFTL_AllocateInfoBlock(obj, &nb, type, ver)) {
                result = obj->errLastError;
                break;
            }
            *cur = nb;
            if (type == QNFTL_BT_MAP)
                D->uiMapBlockCount++;
            else
                D->uiECBlockCount++;
        }
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, *cur);
        tag[0] = 0x00FFFFFFu | (type << 24);
        tag[1] = bf->uiVersion;
        tag[2] = index;
        u32 page = (*cur << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, bf->usWrittenPages);
        int ok = QNFTL_IO_WritePage(obj, page, data, tag, QNFTL_TAG_SIZE, 0);
        bf->usWrittenPages++;
        if (!ok && qnftl_wp_refused(obj)) {
            result = obj->errLastError = QNFTL_ERROR_WRITE;
            break;
        }
        ASRT(obj, ok);
        /* Read back into the map table buffer (no page buffer needed): it
         * then holds this page, a map page's copy for the cache. */
        u32 rtag[3];
        int own = data == D->puiMTB;
        D->uiMTBIndex = NONE;
        int rok = QNFTL_IO_ReadPage(obj, page, D->puiMTB, rtag, QNFTL_TAG_SIZE, 0);
        int same = rok && (own || !memcmp(D->puiMTB, data, obj->uiBytesPerPage)) && !memcmp(rtag, tag, 12);
        if (same && type == QNFTL_BT_MAP)
            D->uiMTBIndex = index;
        if (!rok) {
            QNFTL_printf("[QNFTL\t\t] It's failed to read written info_page.(type=%d, address=%d)\n", type, page);
            /* A failed page is never written over: the block is emptied and tested. */
            Invalidate_Page(obj, page);
            if (reclaim_info(obj, *cur, type, 1) && *cur < obj->uiBlocksPerDie)
                BF(obj, *cur)->usWrittenPages = (u16)obj->uiSafePagesPerBlock; /* full: the next page goes elsewhere */
            continue;
        }
        if (!same) {
            ASRT(obj, 0);
            QNFTL_printf("[QNFTL\t\t] memcmp failed : page addr=%d\n", page);
        }
        u32 *slot = dir_slot(obj, type, index);
        ASRT(obj, slot != NULL);
        if (slot)
            *slot = page;
        if (type == QNFTL_BT_MAP)
            s_RecoveryFailed[obj->uiCurrentDieIndex] = NONE;
        result = obj->errLastError;
        break;
    }
    s_InfoDepth--;
    return result;
}

u32 QNFTL_ChooseVictimInfoBlock(QNFTL_OBJECT_T *obj, u32 type, u32 *out, u32 reference)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 current = (type == QNFTL_BT_MAP) ? D->uiCurrentMapBlock : D->uiCurrentECBlock;
    u32 best = NONE;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        if (bf->ucType != type || b == current)
            continue;
        if (reference - bf->uiVersion > 0x6FDFFFFFu && QNFTL_IsNewer(reference, bf->uiVersion)) {
            best = b;
            break;
        }
        if (best == NONE || bf->usInvalidPages > BF(obj, best)->usInvalidPages ||
            (bf->usInvalidPages == BF(obj, best)->usInvalidPages &&
             QNFTL_IsNewer(BF(obj, best)->uiVersion, bf->uiVersion)))
            best = b;
    }
    *out = best;
    return best != NONE;
}

QNFTL_ERROR_T QNFTL_UpdateMappingTable(QNFTL_OBJECT_T *obj, u32 index, const u32 *data, u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (index >= obj->uiPMDCntMax) {
        ASRT(obj, 0);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    u32 old = D->puiPMD[index];
    u32 guard = obj->uiMBCntMax + 2;
    /* Past the limit (a compaction refused earlier) the surplus drains too. */
    while (D->uiCurrentMapBlock < obj->uiBlocksPerDie &&
           ((D->uiMapBlockCount >= obj->uiMBCntMax &&
             BF(obj, D->uiCurrentMapBlock)->usWrittenPages >= obj->uiSafePagesPerBlock) ||
            D->uiMapBlockCount > obj->uiMBCntMax) &&
           guard--) {
        u32 victim;
        if (!QNFTL_ChooseVictimInfoBlock(obj, QNFTL_BT_MAP, &victim, BF(obj, D->uiCurrentMapBlock)->uiVersion))
            break;
        if (old != NONE && BLOCK_OF(obj, old) == victim)
            old = NONE;
        if (reclaim_info(obj, victim, QNFTL_BT_MAP, 0)) {
            old = D->puiPMD[index]; /* the victim stays, and the copy in it */
            break;
        }
        if (D->puiPMD[index] != NONE && old == NONE && BLOCK_OF(obj, D->puiPMD[index]) != victim)
            old = D->puiPMD[index]; /* moved by the compaction: that copy is now the old one */
    }
    QNFTL_ERROR_T r = QNFTL_WriteToInfoPage(obj, QNFTL_BT_MAP, index, data, tag);
    if (r)
        return r;
    if (D->uiMTBIndex == index && D->puiMTB != data)
        memcpy(D->puiMTB, data, obj->uiBytesPerPage);
    if (old != NONE && old != D->puiPMD[index])
        Invalidate_Page(obj, old);
    return QNFTL_SUCCESS;
}

u32 QNFTL_MarkingBlock(QNFTL_OBJECT_T *obj, u32 kind)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 b;
    if (kind > 1) {
        ASRT(obj, 0);
        return NONE;
    }
    /* One recovery notice per die: a recovery that fails again (say, refused
     * a page buffer) must not take another block each time. */
    if (kind == 0 && D->uiPMTRecoveryBlock != NONE)
        return D->uiPMTRecoveryBlock;
    if (QNFTL_AllocateInfoBlock(obj, &b, QNFTL_BT_MARK, 0))
        return NONE;
    /* The map table buffer as the page (no page buffer needed). */
    u32 tag[3], *page = D->puiMTB;
    D->uiMTBIndex = NONE;
    memset(page, 0xFF, obj->uiBytesPerPage);
    tag[0] = 0x0CFFFFFFu;
    if (kind == 1) {
        page[0] = D->uiMoveSourceBlock;
        page[1] = D->uiMoveDestBlock;
        memcpy(&tag[1], "UPDATE__", 8);
        D->uiUpdateMarkBlock = b;
    } else {
        memcpy(&tag[1], "PMTRCVRY", 8);
        D->uiPMTRecoveryBlock = b;
    }
    BF(obj, b)->usWrittenPages = 1;
    if (!QNFTL_IO_WritePage(obj, b << PSH(obj), page, tag, QNFTL_TAG_SIZE, 0)) {
        obj->errLastError = QNFTL_ERROR_WRITE;
        QNFTL_printf("[QNFTL\t\t] Marking Write Error : %d(D:%d)", b, obj->uiCurrentDieIndex);
    }
    return b;
}

void QNFTL_UnmarkingBlock(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 b = D->uiUpdateMarkBlock;
    D->uiUpdateMarkBlock = D->uiMoveSourceBlock = D->uiMoveDestBlock = NONE;
    if (b != NONE) {
        ASRT(obj, BF(obj, b)->ucType == QNFTL_BT_MARK);
        QNFTL_EraseBlock(obj, b);
    }
}

/* A live map page that does not read in a block about to be compacted: 1
 * when the map table buffer holds it (copied into buf with its tag, to be
 * moved like a readable one); otherwise its index is put in doubt (rebuilt
 * from the pages' tags when next used), so that nothing points into the
 * erased block, and 0. -1 when neither can be done (the block stays). */
static int unreadable_map_page(QNFTL_OBJECT_T *obj, u32 page, u32 *buf, u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 k;
    for (k = 0; k < obj->uiPMDCntMax && D->puiPMD[k] != page; k++)
        ;
    if (k >= obj->uiPMDCntMax)
        return 0; /* not a current copy */
    if (D->uiMTBIndex == k) {
        memcpy(buf, D->puiMTB, obj->uiBytesPerPage);
        TAG_MAKE(tag, QNFTL_BT_MAP, BF(obj, BLOCK_OF(obj, page))->uiVersion, k);
        return 1;
    }
    if (k >= 2048)
        return -1;
    QNFTL_printf("[QNFTL\t\t] Map index %d does not read in the block being compacted: rebuilt when used\n", k);
    D->puiPMD[k] = NONE;
    set_doubt(obj, k, 1);
    if (s_RecoveryFailed[obj->uiCurrentDieIndex] == k)
        s_RecoveryFailed[obj->uiCurrentDieIndex] = NONE;
    return 0;
}

/* Compacts an information block: its live pages to the current block, then
 * the block erased (tested when a program in it failed). -1 when it could
 * not be done; the block then keeps what did not move. */
static int reclaim_info(QNFTL_OBJECT_T *obj, u32 block, u32 type, int test)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (block >= obj->uiBlocksPerDie)
        return -1;
    if (qnftl_page_buffers_free(obj) < 1)
        return -1;
    if (type == QNFTL_BT_MAP) {
        /* Into the current map block when its room takes the live pages (so
         * a surplus of map blocks drains), else into a new one. */
        u32 cur = D->uiCurrentMapBlock, live = 0, used = BF(obj, block)->usWrittenPages;
        for (u32 n = 0; n < used && n < obj->uiSafePagesPerBlock; n++)
            live += page_bit(obj, (block << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, n));
        if (cur >= obj->uiBlocksPerDie || cur == block ||
            BF(obj, cur)->usWrittenPages + live > obj->uiSafePagesPerBlock) {
            u32 ver = (cur < obj->uiBlocksPerDie) ? BF(obj, cur)->uiVersion + 1 : 0, nb;
            if (QNFTL_AllocateInfoBlock(obj, &nb, QNFTL_BT_MAP, ver))
                return -1;
            D->uiCurrentMapBlock = cur = nb;
            D->uiMapBlockCount++;
        }
        D->uiMoveDestBlock = cur;
    } else if (block == D->uiCurrentECBlock) {
        D->uiCurrentECBlock = NONE; /* never append to the block being emptied */
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3];
    u32 used = BF(obj, block)->usWrittenPages;
    int failed = 0;
    if (used > obj->uiSafePagesPerBlock)
        used = obj->uiSafePagesPerBlock;
    for (u32 n = 0; n < used && !failed; n++) {
        u32 page = (block << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, n);
        if (!page_bit(obj, page))
            continue;
        if (!QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
            int kept = type == QNFTL_BT_MAP ? unreadable_map_page(obj, page, pb->puiDataBuffer, tag) : 0;
            if (kept < 0)
                failed = 1;
            if (kept <= 0)
                continue;
        }
        u32 t = TAG_TYPE(tag), idx = tag[2];
        if (t == QNFTL_BT_MAP) {
            if (D->uiMoveSourceBlock == NONE)
                D->uiMoveSourceBlock = block;
            if (!obj->pucMLC_LowerPageTable && obj->usECCCodeSize && D->uiUpdateMarkBlock == NONE)
                QNFTL_MarkingBlock(obj, 1);
            if (idx < obj->uiPMDCntMax && D->puiPMD[idx] == page &&
                QNFTL_WriteToInfoPage(obj, QNFTL_BT_MAP, idx, pb->puiDataBuffer, tag) != QNFTL_SUCCESS)
                failed = 1;
        } else if (t == QNFTL_BT_EC) {
            if (idx < obj->uiECDCntMax && D->puiECD[idx] == page &&
                QNFTL_WriteToInfoPage(obj, QNFTL_BT_EC, idx, pb->puiDataBuffer, tag) != QNFTL_SUCCESS)
                failed = 1;
        }
    }
    QNFTL_FreePageBuffer(obj);
    if (failed) {
        /* A page that did not move keeps the block: a later compaction. */
        if (type == QNFTL_BT_MAP)
            QNFTL_UnmarkingBlock(obj);
        return -1;
    }
    QNFTL_ERROR_T r = test ? QNFTL_TestAndEraseBlock(obj, block) : QNFTL_EraseBlock(obj, block);
    if (r == QNFTL_ERROR_WRITE || r == QNFTL_ERROR_MEMORY_ALLOCATION)
        return -1;
    if (type == QNFTL_BT_MAP) {
        if (D->uiMapBlockCount)
            D->uiMapBlockCount--;
        if (D->uiCurrentMapBlock == block)
            D->uiCurrentMapBlock = NONE;
        QNFTL_UnmarkingBlock(obj);
    } else {
        if (D->uiECBlockCount)
            D->uiECBlockCount--;
        if (D->uiCurrentECBlock == block)
            D->uiCurrentECBlock = NONE;
    }
    return 0;
}

void QNFTL_ReclaimInfoBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type) { reclaim_info(obj, block, type, 0); }

/* ---- lookup ---- */
static u32 logical_of(QNFTL_OBJECT_T *obj, u32 k, u32 slot)
{
    u32 dp = (k << (obj->uiBytesPerPageShift - 2)) | slot, p = obj->ucPlaneCountShift;
    return ((dp >> p) << (p + obj->uiDieCountShift)) | (obj->uiCurrentDieIndex << p) | (dp & (obj->ucPlaneCount - 1u));
}

/* Bits per map slot for the rebuild of one map page. */
static u8 s_HaveVersion[PAGE_BYTESIZE_MAX / 4 / 8], s_LostSlot[PAGE_BYTESIZE_MAX / 4 / 8];
static int s_Rebuilding;
#define SLOT_BIT(a, i) (((a)[(i) >> 3] >> ((i) & 7)) & 1)
#define SLOT_SET(a, i) ((a)[(i) >> 3] |= (u8)(1u << ((i) & 7)))
#define REBUILD_CANDIDATES 64

static int cache_data_block(QNFTL_BLOCK_FEATURE_T *bf)
{
    u32 t = bf->ucType & ~QNFTL_BT_BROKEN;
    return bf->ucType != QNFTL_BT_UNCHECKED && (t == QNFTL_BT_HOT || t == QNFTL_BT_COLD || t == QNFTL_BT_FOREIGN);
}

static int owned_elsewhere(QNFTL_OBJECT_T *obj, u32 page, u32 k);

/* Brings map page k of the current die (map: an older copy, or blank) up to
 * date from the pages' own tags: every readable copy of one of its logical
 * pages that is newer than the one named wins. A logical page whose newest
 * readable copy may not be its newest copy is marked lost (s_LostSlot, and
 * in the map page): with `live_only` (the live bits exact, at run time) one
 * whose newest readable copy is dead, its live copy unreadable; at mount one
 * an unreadable page, named by nothing else, may be newer than. Slots marked
 * lost before stay so. 0, or -1 when it could not be done. */
static int rebuild_from_tags(QNFTL_OBJECT_T *obj, u32 k, u32 *map, int live_only, int unknown)
{
    u32 E = PAGE_WORDS(obj), pages = DIE_PAGES(obj);
    QNFTL_PAGE_BUFFER_T *vb = QNFTL_AllocatePageBuffer(obj);
    if (!vb)
        return -1;
    u32 *ver = vb->puiDataBuffer, tag[3];
    struct {
        u32 page, hi;
    } cand[REBUILD_CANDIDATES];
    u32 ncand = 0, overflow = 0, found = 0, lost_erased = 0;
    memset(s_HaveVersion, 0, E / 8);
    memset(s_LostSlot, 0, E / 8);
    for (u32 s = 0; s < E; s++) {
        u32 L = logical_of(obj, k, s), m = map[s];
        if (m == NONE)
            continue;
        if (m == QNFTL_MAP_LOST) {
            SLOT_SET(s_LostSlot, s);
            continue;
        }
        if (m >= pages) {
            map[s] = NONE;
            continue;
        }
        if (!QNFTL_IO_ReadSpare(obj, m, tag, QNFTL_TAG_SIZE)) {
            /* It may be the newest: only a copy newer than its block wins. */
            ver[s] = BF(obj, BLOCK_OF(obj, m))->uiVersion;
            SLOT_SET(s_HaveVersion, s);
        } else if (tag[2] == L && (TAG_TYPE(tag) == QNFTL_BT_HOT || TAG_TYPE(tag) == QNFTL_BT_COLD)) {
            ver[s] = tag[1];
            SLOT_SET(s_HaveVersion, s);
        } else {
            /* Erased since: lost unless the tags show a newer copy. */
            map[s] = QNFTL_MAP_LOST;
        }
    }
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        if (!cache_data_block(bf))
            continue;
        u32 written = bf->usWrittenPages < PPB(obj) ? bf->usWrittenPages : PPB(obj), open = ncand;
        for (u32 p = 0; p < written; p++) {
            u32 page = (b << PSH(obj)) + p;
            if (!QNFTL_IO_ReadSpare(obj, page, tag, QNFTL_TAG_SIZE)) {
                if (live_only && !page_bit(obj, page))
                    continue;
                if (ncand < REBUILD_CANDIDATES) {
                    cand[ncand].page = page;
                    cand[ncand].hi = bf->uiVersion;
                    ncand++;
                } else {
                    overflow = 1;
                }
                continue;
            }
            /* Pages are written in version order: the next readable page
             * bounds the versions of the unreadable ones before it. */
            for (; open < ncand; open++)
                cand[open].hi = tag[1];
            u32 L = tag[2], t = TAG_TYPE(tag);
            if (L == NONE || L >= TOTAL_PAGES(obj) || (t != QNFTL_BT_HOT && t != QNFTL_BT_COLD) ||
                qnftl_die_of(obj, L) != obj->uiCurrentDieIndex || qnftl_map_index(obj, L) != k)
                continue;
            u32 s = qnftl_map_slot(obj, L);
            if (SLOT_BIT(s_LostSlot, s))
                continue;
            if (!SLOT_BIT(s_HaveVersion, s) || QNFTL_IsNewer(tag[1], ver[s])) {
                if (map[s] != page)
                    found++;
                map[s] = page;
                ver[s] = tag[1];
                SLOT_SET(s_HaveVersion, s);
            }
        }
    }
    for (u32 s = 0; s < E; s++)
        if (map[s] == QNFTL_MAP_LOST && !SLOT_BIT(s_HaveVersion, s) && !SLOT_BIT(s_LostSlot, s)) {
            SLOT_SET(s_LostSlot, s); /* its copy was erased, no other reads */
            lost_erased++;
        }
    /* The unreadable pages that may be copies of this index's pages. */
    u32 unexplained = overflow ? NONE : 0, lost = lost_erased;
    for (u32 c = 0; c < ncand && !overflow; c++)
        if (!owned_elsewhere(obj, cand[c].page, k))
            cand[unexplained++].hi = cand[c].hi;
    if (live_only) {
        /* Each logical page has one live copy: a dead newest readable copy
         * means the live one does not read. */
        u32 dead = 0;
        for (u32 s = 0; s < E; s++) {
            if (SLOT_BIT(s_HaveVersion, s) && !page_bit(obj, map[s]) && !SLOT_BIT(s_LostSlot, s)) {
                SLOT_SET(s_LostSlot, s);
                dead++;
            }
        }
        lost += dead;
        if (unexplained > dead) {
            /* More live pages that do not read than those: the rest belong to
             * pages never seen readable. */
            for (u32 s = 0; s < E; s++)
                if (!SLOT_BIT(s_HaveVersion, s) && !SLOT_BIT(s_LostSlot, s) &&
                    logical_of(obj, k, s) < TOTAL_PAGES(obj)) {
                    SLOT_SET(s_LostSlot, s);
                    lost++;
                }
        }
    } else {
        /* `unknown`: pages kept out of use, unreadable, may be anything. */
        for (u32 c = 0; c < unexplained || unexplained == NONE || unknown; c++) {
            int all = unexplained == NONE || unknown;
            for (u32 s = 0; s < E; s++) {
                if (SLOT_BIT(s_LostSlot, s) || logical_of(obj, k, s) >= TOTAL_PAGES(obj))
                    continue;
                if (SLOT_BIT(s_HaveVersion, s) && page_bit(obj, map[s]))
                    continue; /* named by the cache tables: current */
                if (all || !SLOT_BIT(s_HaveVersion, s) || QNFTL_IsNewer(cand[c].hi, ver[s])) {
                    SLOT_SET(s_LostSlot, s);
                    lost++;
                }
            }
            if (all)
                break;
        }
    }
    for (u32 s = 0; s < E; s++)
        if (SLOT_BIT(s_LostSlot, s))
            map[s] = QNFTL_MAP_LOST;
    if (!live_only) {
        /* The tables rebuilt at mount checked their entries against the
         * map as it was: an entry older than the copy found now, or of a
         * page marked lost, is no longer current. */
        QNFTL_DIE_T *D = DIE(obj);
        for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
            QNFTL_CMT_T *t = &D->pCMT[j];
            for (u32 i = 0; t->uiPBA != NONE && i < t->uiCount; i++) {
                QNFTL_CMT_ENTRY_T *e = &t->pEntry[i];
                u32 L = e->uiLogicalPage, here = (t->uiPBA << PSH(obj)) + i;
                if (!(e->uiFlags & 1) || L >= TOTAL_PAGES(obj) || qnftl_die_of(obj, L) != obj->uiCurrentDieIndex ||
                    qnftl_map_index(obj, L) != k)
                    continue;
                u32 s = qnftl_map_slot(obj, L);
                if (SLOT_BIT(s_LostSlot, s) ||
                    (SLOT_BIT(s_HaveVersion, s) && map[s] != here && QNFTL_IsNewer(ver[s], e->uiVersion))) {
                    e->uiFlags = 0;
                    Invalidate_Page(obj, here);
                }
            }
        }
    }
    QNFTL_FreePageBuffer(obj);
    QNFTL_printf("[QNFTL\t\t] Map index %d rebuilt from the pages' tags: %d newer, %d unreadable, %d lost\n", k, found,
                 ncand, lost);
    return 0;
}

/* The logical pages of map index k that the rebuild could not vouch for
 * answer an error from now on (unless the cache holds a newer copy). */
static void record_lost_slots(QNFTL_OBJECT_T *obj, u32 k)
{
    u32 E = PAGE_WORDS(obj), die = obj->uiCurrentDieIndex;
    for (u32 s = 0; s < E; s++) {
        if (!SLOT_BIT(s_LostSlot, s))
            continue;
        QNFTL_CMT_T *t;
        u32 i, L = logical_of(obj, k, s);
        SET_DIE(obj, die);
        if (L < TOTAL_PAGES(obj) && !QNFTL_FindCacheEntry(obj, L, &t, &i))
            qnftl_record_loss(obj, L);
    }
    SET_DIE(obj, die);
}

/* Rebuilds map page k from `copy` (an older copy of it, or null) and the
 * pages' tags, stores it and records what it cannot vouch for; 1 done. */
static int rebuild_map_page(QNFTL_OBJECT_T *obj, u32 k, const u32 *copy, int live_only, int unknown)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (s_Rebuilding)
        return 0;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return 0;
    s_Rebuilding = 1;
    int done = 0;
    if (copy)
        memcpy(pb->puiDataBuffer, copy, obj->uiBytesPerPage);
    else
        memset(pb->puiDataBuffer, 0xFF, obj->uiBytesPerPage);
    if (rebuild_from_tags(obj, k, pb->puiDataBuffer, live_only, unknown) == 0) {
        u32 tag[3], old = D->puiPMD[k];
        TAG_MAKE(tag, QNFTL_BT_MAP, 0, k);
        if (QNFTL_UpdateMappingTable(obj, k, pb->puiDataBuffer, tag) == QNFTL_SUCCESS) {
            QNFTL_printf("[QNFTL\t\t] Broken MappingTablePageAddr is replaced. (0x%x -> 0x%x)\n", old, D->puiPMD[k]);
            set_doubt(obj, k, 0);
            done = 1;
        }
    }
    QNFTL_FreePageBuffer(obj);
    if (done)
        record_lost_slots(obj, k);
    s_Rebuilding = 0;
    return done;
}

/* A doubtful map index rebuilt from its stored page and the pages' tags;
 * 1 when it is not (or no longer) in doubt. */
static int resolve_doubt(QNFTL_OBJECT_T *obj, u32 k)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (!doubtful(obj, k))
        return 1;
    QNFTL_PAGE_BUFFER_T *pb = s_DoubtReady ? QNFTL_AllocatePageBuffer(obj) : NULL;
    if (!pb)
        return 0;
    u32 tag[3];
    int have = D->puiPMD[k] != NONE &&
               QNFTL_IO_ReadPage(obj, D->puiPMD[k], pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0) &&
               TAG_TYPE(tag) == QNFTL_BT_MAP && tag[2] == k;
    /* Blocks kept unreadable may hold newer copies of any of its pages. */
    int unknown = qnftl_scan_kept_unreadable(obj);
    int done = rebuild_map_page(obj, k, have ? pb->puiDataBuffer : NULL, 0, unknown);
    QNFTL_FreePageBuffer(obj);
    return done || !doubtful(obj, k);
}

static int map_recovery(QNFTL_OBJECT_T *obj, u32 k, u32 broken)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 blocks[32], n = 0;
    obj->errLastError = QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO;
    QNFTL_printf("[QNFTL\t\t] Entered QNFTL_Recovery_MapBlocks!!\n");
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie && n < 32; b++)
        if (BF(obj, b)->ucType == QNFTL_BT_MAP)
            blocks[n++] = b;
    /* Oldest first, so the search below walks newest to oldest. */
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && QNFTL_IsNewer(BF(obj, blocks[j - 1])->uiVersion, BF(obj, blocks[j])->uiVersion);
             j--) {
            u32 t = blocks[j];
            blocks[j] = blocks[j - 1];
            blocks[j - 1] = t;
        }
    D->uiMapBlockCount = n;
    if (!n)
        QNFTL_printf("[QNFTL\t\t] %d index doesn't exist in MAP Blocks!!!\n", k);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return 0;
    /* One summary line per scan: a dead device would otherwise log a line
     * per page read and per block searched. */
    u32 searched = 0, reads = 0;
    int found = 0;
    for (u32 i = n; i-- > 0 && !found;) {
        u32 b = blocks[i];
        searched++;
        for (u32 s = obj->uiSafePagesPerBlock; s-- > 0 && !found;) {
            u32 page = (b << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, s);
            u32 tag[3];
            reads++;
            if (!QNFTL_IO_ReadSpare(obj, page, tag, QNFTL_TAG_SIZE))
                continue;
            if (tag[2] != k || page == broken)
                continue;
            if (TAG_TYPE(tag) != QNFTL_BT_MAP) {
                QNFTL_printf("[QNFTL\t\t] Found %d DirecIndex (PPA:0x%x) but It's not a map block!!\n", k, page);
                continue;
            }
            QNFTL_printf("[QNFTL\t\t] Die(%d) MappingTablePageAddress = %d in %d block\n", obj->uiCurrentDieIndex,
                         page, b);
            QNFTL_printf("[QNFTL\t\t] PageCount=%d\n", BF(obj, b)->usWrittenPages);
            if (QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0))
                found = 1;
            else
                QNFTL_printf("[QNFTL\t\t] Previous Block is not found!!\n");
        }
    }
    QNFTL_printf("[QNFTL\t\t] Map index %d: %d block(s) searched, %d page(s) read\n", k, searched, reads);
    /* An older copy misses what was converted after it: the pages' own tags
     * say which copies are newer, or that a sector cannot be vouched for. */
    int done = rebuild_map_page(obj, k, found ? pb->puiDataBuffer : NULL, 1, 0);
    QNFTL_FreePageBuffer(obj);
    if (done) {
        obj->errLastError = QNFTL_SUCCESS;
        return 1;
    }
    QNFTL_MarkingBlock(obj, 0);
    obj->errLastError = QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO;
    s_RecoveryFailed[obj->uiCurrentDieIndex] = k;
    return 0;
}

static int owned_elsewhere(QNFTL_OBJECT_T *obj, u32 page, u32 k)
{
    u32 L = qnftl_owner_of_except(obj, page, k);
    return L != NONE && L != QNFTL_OWNER_UNKNOWN;
}

/* Reads map page k into the map table buffer; 1 when it holds k afterwards. */
static int load_mtb(QNFTL_OBJECT_T *obj, u32 k)
{
    QNFTL_DIE_T *D = DIE(obj);
    int reclaimed = 0;
    if (!resolve_doubt(obj, k))
        return -1;
    for (int round = 0; round < 3; round++) {
        u32 page = D->puiPMD[k], tag[3];
        if (page == NONE)
            return 0;
        if (D->uiMTBIndex == k)
            return 1;
        D->uiMTBIndex = NONE;
        int ok = QNFTL_IO_ReadPage(obj, page, D->puiMTB, tag, QNFTL_TAG_SIZE, 0);
        if (ok && (TAG_TYPE(tag) != QNFTL_BT_MAP || tag[2] != k)) {
            ASRT(obj, 0);
            QNFTL_printf("[QNFTL\t\t] Page addr=%d\n", page);
            ok = 0; /* a page that is not this map page counts as unreadable */
        }
        if (ok) {
            D->uiMTBIndex = k;
            if (!reclaimed && QNFTL_IO_IsReadReclaimRequired(obj) == 1) {
                /* Stored from a page buffer: storing reads back into the map
                 * table buffer. Without one, the next read asks again. */
                QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
                reclaimed = 1;
                if (pb) {
                    memcpy(pb->puiDataBuffer, D->puiMTB, obj->uiBytesPerPage);
                    QNFTL_UpdateMappingTable(obj, k, pb->puiDataBuffer, tag);
                    QNFTL_FreePageBuffer(obj);
                }
            }
            if (D->uiMTBIndex == k)
                return 1;
            continue; /* the buffer served another page meanwhile: read again */
        }
        if (s_RecoveryFailed[obj->uiCurrentDieIndex] == k || !map_recovery(obj, k, page))
            return -1;
    }
    return -1;
}

u32 qnftl_map_lookup(QNFTL_OBJECT_T *obj, u32 L, int *lost)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 k = qnftl_map_index(obj, L);
    if (lost)
        *lost = 0;
    if (k >= obj->uiPMDCntMax) {
        ASRT(obj, 0);
        return NONE;
    }
    if (D->puiPMD[k] == NONE && !doubtful(obj, k))
        return NONE;
    int r = load_mtb(obj, k);
    if (r <= 0) {
        if (r < 0 && lost)
            *lost = 1;
        return NONE;
    }
    u32 v = D->puiMTB[qnftl_map_slot(obj, L)];
    if (v != NONE && v >= DIE_PAGES(obj)) {
        ASRT(obj, v == QNFTL_MAP_LOST);
        if (lost)
            *lost = 1;
        return NONE;
    }
    return v;
}

u32 QNFTL_GetPhysicalPageAddressFromMBA(QNFTL_OBJECT_T *obj, u32 L) { return qnftl_map_lookup(obj, L, NULL); }

u32 qnftl_map_peek(QNFTL_OBJECT_T *obj, u32 L)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 k = qnftl_map_index(obj, L), tag[3];
    if (doubtful(obj, k))
        return QNFTL_MAP_LOST;
    if (k >= obj->uiPMDCntMax || D->puiPMD[k] == NONE)
        return NONE;
    if (D->uiMTBIndex != k) {
        D->uiMTBIndex = NONE;
        if (!QNFTL_IO_ReadPage(obj, D->puiPMD[k], D->puiMTB, tag, QNFTL_TAG_SIZE, 0) ||
            TAG_TYPE(tag) != QNFTL_BT_MAP || tag[2] != k)
            return QNFTL_MAP_LOST;
        D->uiMTBIndex = k;
    }
    return D->puiMTB[qnftl_map_slot(obj, L)];
}

u32 qnftl_locate(QNFTL_OBJECT_T *obj, u32 L, int *lost)
{
    QNFTL_CMT_T *t;
    u32 i;
    if (lost)
        *lost = 0;
    if (QNFTL_FindCacheEntry(obj, L, &t, &i))
        return (t->uiPBA << PSH(obj)) + i;
    return qnftl_map_lookup(obj, L, lost);
}

u32 qnftl_owner_of(QNFTL_OBJECT_T *obj, u32 page) { return qnftl_owner_of_except(obj, page, NONE); }

u32 qnftl_owner_of_except(QNFTL_OBJECT_T *obj, u32 page, u32 skip)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 block = BLOCK_OF(obj, page), E = PAGE_WORDS(obj);
    QNFTL_CMT_T *t = QNFTL_FindCMT(obj, block);
    if (t) {
        u32 i = page - (block << PSH(obj));
        if (i < t->uiCount && (t->pEntry[i].uiFlags & 1))
            return t->pEntry[i].uiLogicalPage;
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return QNFTL_OWNER_UNKNOWN;
    u32 owner = NONE;
    int unread = 0;
    for (u32 k = 0; k < obj->uiPMDCntMax && owner == NONE; k++) {
        const u32 *map = D->puiMTB;
        u32 tag[3];
        if (k == skip)
            continue;
        if (doubtful(obj, k)) {
            unread = 1; /* its stored page may miss the owner */
            continue;
        }
        if (D->puiPMD[k] == NONE)
            continue;
        if (D->uiMTBIndex != k) {
            /* The owner may be named there: nothing can be said. */
            if (!QNFTL_IO_ReadPage(obj, D->puiPMD[k], pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0) ||
                TAG_TYPE(tag) != QNFTL_BT_MAP || tag[2] != k) {
                unread = 1;
                continue;
            }
            map = pb->puiDataBuffer;
        }
        for (u32 s = 0; s < E; s++) {
            if (map[s] != page)
                continue;
            u32 L = logical_of(obj, k, s);
            QNFTL_CMT_T *ct;
            u32 ci;
            /* A newer copy in the cache: the map's is an old one. */
            if (L < TOTAL_PAGES(obj) && !QNFTL_FindCacheEntry(obj, L, &ct, &ci))
                owner = L;
            break;
        }
    }
    QNFTL_FreePageBuffer(obj);
    return (owner == NONE && unread) ? QNFTL_OWNER_UNKNOWN : owner;
}

int qnftl_load_map_page(QNFTL_OBJECT_T *obj, u32 k, u32 *buf, u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    int r = (D->puiPMD[k] == NONE && !doubtful(obj, k)) ? 0 : load_mtb(obj, k);
    if (r > 0) {
        memcpy(buf, D->puiMTB, obj->uiBytesPerPage);
        TAG_MAKE(tag, QNFTL_BT_MAP, 0, k);
        return 1;
    }
    /* Never built on a failed read's buffer: start from a blank page. */
    memset(buf, 0xFF, obj->uiBytesPerPage);
    TAG_MAKE(tag, QNFTL_BT_MAP, 0, k);
    return r == 0;
}

/* ---- mount rebuild of the page map directory ---- */
#define MAX_INFO_BLOCKS 40
static u32 collect_oldest_first(QNFTL_OBJECT_T *obj, u32 type, u32 *out, u32 max)
{
    u32 n = 0;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie && n < max; b++)
        if (BF(obj, b)->ucType == type)
            out[n++] = b;
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && QNFTL_IsNewer(BF(obj, out[j - 1])->uiVersion, BF(obj, out[j])->uiVersion); j--) {
            u32 t = out[j];
            out[j] = out[j - 1];
            out[j - 1] = t;
        }
    return n;
}

/* What the mount found broken in the map blocks of each die: the blocks to
 * compact once collection is done, and whether a map page that was not the
 * last one written (so not one torn by a cut) could not be read. */
static struct {
    u32 blocks[MAX_INFO_BLOCKS], nblocks;
    u32 lost_block, lost_pos; /* position of the newest such page; NONE none */
} s_MountBroken[DIE_COUNT_MAX];

static u32 safe_index_of(QNFTL_OBJECT_T *obj, u32 page)
{
    u32 off = page & (PPB(obj) - 1);
    for (u32 s = 0; s < obj->uiSafePagesPerBlock; s++)
        if (GetPageOffsetOfSafeBlock(obj, s) == off)
            return s;
    return 0;
}

void QNFTL_Init_CollectMapBlocks_MakePMD(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 blocks[MAX_INFO_BLOCKS], n;
    u32 bpage[MAX_INFO_BLOCKS], bidx[MAX_INFO_BLOCKS], nb = 0;
    struct {
        u32 index, page;
    } reclaim[30];
    u32 nreclaim = 0;
    u32 die = obj->uiCurrentDieIndex;

    for (u32 i = 0; i < obj->uiPMDCntMax; i++)
        D->puiPMD[i] = NONE;
    D->uiCurrentMapBlock = D->uiMTBIndex = D->uiCacheAllocCursor = D->uiInfoAllocCursor = NONE;
    s_RecoveryFailed[die] = NONE;
    memset(s_MapDoubt[die], 0, sizeof s_MapDoubt[die]);
    s_DoubtReady = 0;
    s_MountBroken[die].nblocks = 0;
    s_MountBroken[die].lost_block = s_MountBroken[die].lost_pos = NONE;

    n = collect_oldest_first(obj, QNFTL_BT_MAP, blocks, MAX_INFO_BLOCKS);
    /* A compaction cut short leaves source and destination; both hold valid
     * copies and the directory below keeps the newest of each page, so the
     * mark is only dropped here and surplus blocks go once unreferenced. */
    if (D->uiUpdateMarkBlock != NONE)
        QNFTL_UnmarkingBlock(obj);
    D->uiMapBlockCount = n;

    for (u32 i = 0; i < n; i++) {
        u32 b = blocks[i];
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        bf->usWrittenPages = 0;
        for (u32 s = 0; s < obj->uiSafePagesPerBlock; s++) {
            u32 page = (b << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, s), tag[3];
            if (!QNFTL_IO_ReadSpare(obj, page, tag, QNFTL_TAG_SIZE)) {
                QNFTL_printf("[QNFTL\t\t] Broken page(%d) is found.\n", page);
                /* Nothing goes over it: the next page lies past it. */
                bf->usWrittenPages = (u16)(s + 1);
                Invalidate_Page(obj, page);
                if (nb < MAX_INFO_BLOCKS) {
                    bpage[nb] = s;
                    bidx[nb] = i;
                    nb++;
                }
                continue;
            }
            if (TAG_ERASED(tag))
                break;
            bf->usWrittenPages = (u16)(s + 1);
            if (TAG_TYPE(tag) != QNFTL_BT_MAP || tag[2] >= obj->uiPMDCntMax) {
                ASRT(obj, TAG_TYPE(tag) != QNFTL_BT_MAP);
                Invalidate_Page(obj, page);
                continue;
            }
            u32 k = tag[2];
            if (D->puiPMD[k] != NONE && D->puiPMD[k] != page)
                Invalidate_Page(obj, D->puiPMD[k]);
            D->puiPMD[k] = page;
            D->uiCurrentMapBlock = b;
            /* A later copy of the same index cancels a pending rewrite. */
            for (u32 r = 0; r < nreclaim; r++)
                if (reclaim[r].index == k)
                    reclaim[r] = reclaim[--nreclaim];
            if (QNFTL_IO_IsReadReclaimRequired(obj) == 1 && nreclaim < 30) {
                reclaim[nreclaim].index = k;
                reclaim[nreclaim].page = page;
                nreclaim++;
            }
        }
    }
    for (u32 j = 0; j < nb; j++) {
        u32 i = bidx[j], b = blocks[i];
        /* The last page written before a cut held nothing that is not also
         * elsewhere (the tables and old copies it replaced stay until it is
         * read back); any other broken page may have held the only copy. */
        int torn = i + 1 == n && BF(obj, b)->usWrittenPages == bpage[j] + 1;
        if (!torn) {
            s_MountBroken[die].lost_block = i;
            s_MountBroken[die].lost_pos = bpage[j];
        }
        if (!obj->pucMLC_LowerPageTable && obj->usECCCodeSize) {
            u32 c = s_MountBroken[die].nblocks, dup = 0;
            for (u32 x = 0; x < c; x++)
                dup |= s_MountBroken[die].blocks[x] == b;
            if (!dup && c < MAX_INFO_BLOCKS)
                s_MountBroken[die].blocks[s_MountBroken[die].nblocks++] = b;
        }
    }
    /* The map indexes whose newest readable copy is older than such a page. */
    if (s_MountBroken[die].lost_block != NONE) {
        u32 count = (DIE_PAGES(obj) + PAGE_WORDS(obj) - 1) / PAGE_WORDS(obj);
        for (u32 k = 0; k < count && k < obj->uiPMDCntMax && k < 2048; k++) {
            u32 pos_b = NONE, pos_s = 0;
            if (D->puiPMD[k] != NONE) {
                for (u32 i = 0; i < n; i++)
                    if (blocks[i] == BLOCK_OF(obj, D->puiPMD[k]))
                        pos_b = i;
                pos_s = safe_index_of(obj, D->puiPMD[k]);
            }
            int older = pos_b == NONE || pos_b < s_MountBroken[die].lost_block ||
                        (pos_b == s_MountBroken[die].lost_block && pos_s < s_MountBroken[die].lost_pos);
            set_doubt(obj, k, older);
        }
    }

    /* Over the limit: drop blocks that no directory entry references. */
    if (D->uiMapBlockCount > obj->uiMBCntMax) {
        QNFTL_printf("[QNFTL\t\t] MapBlockCount(%d) is over than MBCntMax(%d)!!\n", D->uiMapBlockCount,
                     obj->uiMBCntMax);
        for (u32 i = 0; i < n && D->uiMapBlockCount > obj->uiMBCntMax; i++) {
            u32 b = blocks[i], used = 0;
            if (b == D->uiCurrentMapBlock)
                continue;
            for (u32 k = 0; k < obj->uiPMDCntMax && !used; k++)
                used = D->puiPMD[k] != NONE && BLOCK_OF(obj, D->puiPMD[k]) == b;
            if (!used && QNFTL_EraseBlock(obj, b) == QNFTL_SUCCESS)
                D->uiMapBlockCount--;
        }
    }

    for (u32 r = 0; r < nreclaim; r++) {
        u32 k = reclaim[r].index, tag[3];
        if (D->puiPMD[k] != reclaim[r].page)
            continue;
        QNFTL_PAGE_BUFFER_T *b2 = QNFTL_AllocatePageBuffer(obj);
        if (!b2)
            break;
        if (QNFTL_IO_ReadPage(obj, reclaim[r].page, b2->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
            if (tag[2] != k)
                QNFTL_printf("[QNFTL\t\t] [InfoBlock] Find Directory Index Error [List:%d] [Tag:%d] \n", k, tag[2]);
            else
                QNFTL_UpdateMappingTable(obj, k, b2->puiDataBuffer, tag);
        }
        QNFTL_FreePageBuffer(obj);
    }
}

/* Pages the map names in blocks the scan erased (nothing in them read): each
 * such logical page without a newer cached copy is recorded lost. */
static void losses_in_erased_blocks(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    const u32 *blocks;
    u32 n = qnftl_scan_erased(obj, &blocks), E = PAGE_WORDS(obj), die = obj->uiCurrentDieIndex;
    if (!n)
        return;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return;
    for (u32 k = 0; k < obj->uiPMDCntMax; k++) {
        u32 tag[3];
        SET_DIE(obj, die);
        if (D->puiPMD[k] == NONE || !qnftl_load_map_page(obj, k, pb->puiDataBuffer, tag))
            continue;
        for (u32 s = 0; s < E; s++) {
            u32 v = pb->puiDataBuffer[s], L = logical_of(obj, k, s), i;
            QNFTL_CMT_T *t;
            if (v >= DIE_PAGES(obj) || L >= TOTAL_PAGES(obj))
                continue;
            for (i = 0; i < n && blocks[i] != BLOCK_OF(obj, v); i++)
                ;
            if (i < n && !QNFTL_FindCacheEntry(obj, L, &t, &i))
                qnftl_record_loss(obj, L);
        }
    }
    SET_DIE(obj, die);
    QNFTL_FreePageBuffer(obj);
}

void qnftl_map_doubts_at_mount(QNFTL_OBJECT_T *obj)
{
    u32 count = (DIE_PAGES(obj) + PAGE_WORDS(obj) - 1) / PAGE_WORDS(obj);
    /* Unreadable blocks kept out of use may have been a map block holding
     * the newest copy of any index: the copy found, if any, may be older.
     * Every index is rebuilt from it and the pages' tags, answering an error
     * until then, rather than read as never written or as an older version.
     * (A block erased as a cut erase is not: a doubt there would make the
     * torn page of a cut program cost sectors that read well.) */
    if (!qnftl_scan_kept_unreadable(obj))
        return;
    for (u32 k = 0; k < count && k < obj->uiPMDCntMax; k++)
        if (logical_of(obj, k, 0) < TOTAL_PAGES(obj))
            set_doubt(obj, k, 1);
}

void qnftl_map_after_collection(QNFTL_OBJECT_T *obj)
{
    u32 die = obj->uiCurrentDieIndex;
    u32 count = (DIE_PAGES(obj) + PAGE_WORDS(obj) - 1) / PAGE_WORDS(obj);
    s_DoubtReady = 1;
    losses_in_erased_blocks(obj);
    s_MountBroken[die].lost_block = NONE;
    for (u32 k = 0; k < count && k < obj->uiPMDCntMax; k++)
        resolve_doubt(obj, k);
    for (u32 i = 0; i < s_MountBroken[die].nblocks; i++)
        if (BF(obj, s_MountBroken[die].blocks[i])->ucType == QNFTL_BT_MAP)
            QNFTL_ReclaimInfoBlock(obj, s_MountBroken[die].blocks[i], QNFTL_BT_MAP);
    s_MountBroken[die].nblocks = 0;
}
