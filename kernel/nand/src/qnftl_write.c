/* Page write, cache blocks, conversion, reclaim and erase-count saving.
 *
 * Power-cut design.  A cut may fall on any page program or block erase.
 * After the remount that follows, every sector whose write was acknowledged
 * reads back as its last acknowledged contents (the power-cut fuzz checks
 * exactly this against a reference model).  What keeps it true:
 *
 *  1. A page is acknowledged only once programmed with its tag (logical
 *     page, version); a program refused before it reached the chip leaves
 *     the block's next page where it was (write_pages).
 *  2. Versions only grow: a block's version follows its last page, also for
 *     filler pages (fill_block), and the die's version at mount is above
 *     every page version on the die (collect_cache in qnftl_read.c), so the
 *     newest copy of a logical page always wins at mount.
 *  3. A cache block's table is rebuilt from its tags at mount when it was
 *     the newest of its kind or torn by the cut (collect_cache); older
 *     tables are converted before a newer one, and a retired current block
 *     is converted when a newer block without a table exists on the die
 *     (convert_through, QNFTL_Convert_for_old_CurrentCacheBlock), so a mount
 *     never prefers an older copy that kept its table.
 *  4. Nothing is erased while it may hold the only copy: a block is out of
 *     reclaim's reach while its pages move (QNFTL_MoveBlock), a current
 *     block is replaced before it is emptied, a first-page tag that does not
 *     read never leads to an erase, and entries rewritten from a block about
 *     to be erased forget it (forget_old_copies_in), so its reuse never
 *     clears their live bit.
 *  5. A block is used as free only when erased: one whose first page reads
 *     erased is erased again first (QNFTL_EvaluateFreeBlock), since a cut
 *     erase leaves other pages programmed or half-erased; blocks found torn
 *     at mount are moved, then erased.
 *  6. Map pages survive a cut compaction: source and destination both hold
 *     valid pages and both are kept (QNFTL_Init_CollectMapBlocks_MakePMD).
 *  7. A read that returns another page's data counts as an error, never as
 *     data (qnftl_read.c), and a long write replaces full current blocks as
 *     it goes, so no page lands past a block's end.
 */
#include "qnftl_int.h"

u32 guiFTLBlockEraseCount = 8;
/* Bounds of the host build: restarts of one write, reclaim passes per call. */
u32 guiQNFTLWriteRestartMax = 3;
u32 guiQNFTLReclaimPassMax = 4;
static u32 s_WriteDepth;

#define CONV_MAX 384

static int use_hot(QNFTL_OBJECT_T *o) { return (o->uiFlags & QNFTL_F_USE_HOT_BLOCK) != 0; }

static int cold_has_block(QNFTL_DIE_T *D) { return D->sColdBlock.uiPageCountMax != 0; }

static int in_current_cold(QNFTL_DIE_T *D, u32 b)
{
    return cold_has_block(D) &&
           (b == D->sColdBlock.uiBlock || ((D->sColdBlock.uiFlags & 1) && b == D->sColdBlock.uiBlock + 1));
}

/* ---- conversion ---- */
static struct {
    QNFTL_CMT_ENTRY_T *e;
    u32 page;
    u32 old;
} s_ConvList[CONV_MAX];

static QNFTL_CMT_T *choose_victim_cache(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    QNFTL_CMT_T *best = NULL;
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        if (t->uiPBA == NONE || t->uiPBA == D->uiCurrentHotBlock || in_current_cold(D, t->uiPBA))
            continue;
        if (!best || QNFTL_IsNewer(BF(obj, best->uiPBA)->uiVersion, BF(obj, t->uiPBA)->uiVersion))
            best = t;
    }
    return best;
}

static int s_Converting;

static QNFTL_ERROR_T convert_table(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *t)
{
    u32 n = 0;
    /* Its own buffer and the map page write's; one conversion at a time (the
     * work list is shared). Refused before anything is written. */
    if (s_Converting || qnftl_page_buffers_free(obj) < 2)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    for (u32 i = 0; i < t->uiCount; i++) {
        if (!(t->pEntry[i].uiFlags & 1))
            continue;
        if (n >= CONV_MAX) {
            ASRT(obj, 0);
            break;
        }
        s_ConvList[n].e = &t->pEntry[i];
        s_ConvList[n].page = (t->uiPBA << PSH(obj)) + i;
        n++;
    }
    for (u32 i = 0; i + 1 < n; i++) {
        u32 m = i;
        for (u32 j = i + 1; j < n; j++)
            if (s_ConvList[j].e->uiLogicalPage < s_ConvList[m].e->uiLogicalPage)
                m = j;
        if (m != i) {
            __typeof__(s_ConvList[0]) tmp = s_ConvList[i];
            s_ConvList[i] = s_ConvList[m];
            s_ConvList[m] = tmp;
        }
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 *map = pb->puiDataBuffer, tag[3];
    QNFTL_ERROR_T result = QNFTL_SUCCESS;
    s_Converting = 1;
    for (u32 g = 0; g < n;) {
        u32 k = qnftl_map_index(obj, s_ConvList[g].e->uiLogicalPage), end = g;
        if (k >= obj->uiPMDCntMax) {
            ASRT(obj, 0);
            g++;
            continue;
        }
        if (!qnftl_load_map_page(obj, k, map, tag)) {
            /* Its map page is lost and not rebuilt now: stored from a blank
             * page it would forget every other page of the index. */
            result = QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO;
            break;
        }
        while (end < n && qnftl_map_index(obj, s_ConvList[end].e->uiLogicalPage) == k) {
            u32 slot = qnftl_map_slot(obj, s_ConvList[end].e->uiLogicalPage);
            s_ConvList[end].old = map[slot];
            map[slot] = s_ConvList[end].page;
            end++;
        }
        result = QNFTL_UpdateMappingTable(obj, k, map, tag);
        if (result) {
            /* The map page is not stored: the entries stay where they are. */
            break;
        }
        for (; g < end; g++) {
            QNFTL_CMT_ENTRY_T *e = s_ConvList[g].e;
            u32 old = s_ConvList[g].old;
            if ((e->uiFlags & 2) && old != NONE && old != s_ConvList[g].page && old < DIE_PAGES(obj))
                Invalidate_Page(obj, old);
            obj->uiLast_convert_version = e->uiVersion;
            e->uiFlags = 0;
        }
    }
    QNFTL_FreePageBuffer(obj);
    s_Converting = 0;
    if (!result)
        Delete_CMT(obj, t);
    return result;
}

QNFTL_ERROR_T QNFTL_Convert(QNFTL_OBJECT_T *obj)
{
    QNFTL_CMT_T *t = choose_victim_cache(obj);
    if (!t) {
        ASRT(obj, 0);
        return obj->errLastError;
    }
    QNFTL_ERROR_T r = convert_table(obj, t);
    if (r)
        obj->errLastError = r;
    return obj->errLastError;
}

/* A mount gives tables to the newest cache blocks only, so a block still
 * holding a table must never be older than a block already converted. */
static int newer_block_converted(QNFTL_OBJECT_T *obj, u32 block)
{
    u32 ver = BF(obj, block)->uiVersion;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        u32 type = bf->ucType & ~QNFTL_BT_BROKEN;
        if ((type == QNFTL_BT_HOT || type == QNFTL_BT_COLD) && bf->usWrittenPages &&
            QNFTL_IsNewer(bf->uiVersion, ver) && !QNFTL_FindCMT(obj, b))
            return 1;
    }
    return 0;
}

/* Converts the older tables first, then the block's own. */
static void convert_through(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *t)
{
    for (u32 guard = obj->uiCMTCntMax; guard--;) {
        QNFTL_CMT_T *v = choose_victim_cache(obj);
        if (!v || !QNFTL_IsNewer(BF(obj, t->uiPBA)->uiVersion, BF(obj, v->uiPBA)->uiVersion))
            v = t;
        if (convert_table(obj, v) || v == t)
            return;
    }
}

void QNFTL_Convert_for_old_CurrentCacheBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type)
{
    QNFTL_CMT_T *t = QNFTL_FindCMT(obj, block);
    if (!t)
        return;
    if (type == 1) {
        QNFTL_CMT_T *v = choose_victim_cache(obj);
        if ((v && (v == t || QNFTL_IsNewer(BF(obj, v->uiPBA)->uiVersion, BF(obj, block)->uiVersion))) ||
            newer_block_converted(obj, block))
            convert_through(obj, t);
    } else if (type == 2) {
        if (QNFTL_IsNewer(obj->uiLast_convert_version, BF(obj, block)->uiVersion) ||
            newer_block_converted(obj, block))
            convert_through(obj, t);
    } else {
        Delete_CMT(obj, t);
    }
}

/* ---- current blocks ---- */
static QNFTL_ERROR_T new_hot_block(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 old = D->uiCurrentHotBlock, nb;
    QNFTL_ERROR_T r = QNFTL_AllocateBlockFromCBA(obj, &nb, QNFTL_BT_HOT, D->uiVersion);
    if (r)
        return r;
    D->uiCurrentHotBlock = nb;
    ASRT(obj, CMTs_Add(obj, nb, 1) != NULL);
    if (old < obj->uiBlocksPerDie)
        QNFTL_Convert_for_old_CurrentCacheBlock(obj, old, 1);
    return QNFTL_SUCCESS;
}

static QNFTL_ERROR_T new_cold_block(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    QNFTL_COLD_BLOCK_T old = D->sColdBlock;
    QNFTL_ERROR_T r = QNFTL_AllocateColdBlock(obj, &D->sColdBlock, D->uiVersion);
    if (r)
        return r;
    ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock, 2) != NULL);
    if (D->sColdBlock.uiFlags & 1)
        ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock + 1, 2) != NULL);
    if (old.uiPageCountMax) {
        QNFTL_Convert_for_old_CurrentCacheBlock(obj, old.uiBlock, 2);
        if (old.uiFlags & 1)
            QNFTL_Convert_for_old_CurrentCacheBlock(obj, old.uiBlock + 1, 2);
    }
    return QNFTL_SUCCESS;
}

static QNFTL_ERROR_T check_current_block(QNFTL_OBJECT_T *obj, int hot)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (hot) {
        if (D->uiCurrentHotBlock >= obj->uiBlocksPerDie ||
            BF(obj, D->uiCurrentHotBlock)->usWrittenPages >= PPB(obj))
            return new_hot_block(obj);
    } else if (!cold_has_block(D) || D->sColdBlock.uiPageCount >= D->sColdBlock.uiPageCountMax) {
        return new_cold_block(obj);
    }
    return QNFTL_SUCCESS;
}

/* A page just programmed whose tag does not read back counts as failed: a
 * copy nobody can read would leave the older one current after a mount. */
static int programmed_readable(QNFTL_OBJECT_T *obj, u32 page)
{
    u32 t[3];
    return QNFTL_IO_ReadSpare(obj, page, t, QNFTL_TAG_SIZE);
}

/* ---- reclaim ---- */
#define MOVING_MAX 8
static struct {
    u32 die, block;
} s_Moving[MOVING_MAX];
static u32 s_MovingCount;

int qnftl_moving(QNFTL_OBJECT_T *obj, u32 block)
{
    for (u32 i = 0; i < s_MovingCount && i < MOVING_MAX; i++)
        if (s_Moving[i].die == obj->uiCurrentDieIndex && s_Moving[i].block == block)
            return 1;
    return 0;
}

void qnftl_moving_push(QNFTL_OBJECT_T *obj, u32 block)
{
    ASRT(obj, s_MovingCount < MOVING_MAX);
    if (s_MovingCount < MOVING_MAX) {
        s_Moving[s_MovingCount].die = obj->uiCurrentDieIndex;
        s_Moving[s_MovingCount].block = block;
    }
    s_MovingCount++;
}

void qnftl_moving_pop(void)
{
    if (s_MovingCount)
        s_MovingCount--;
}

/* A block marked broken (a move left it, or a program in it failed) is
 * emptied and tested first; otherwise the most invalid pages win. */
static u32 choose_reclaim_victim(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 best = NONE;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        u32 type = bf->ucType & ~QNFTL_BT_BROKEN;
        if ((type != QNFTL_BT_HOT && type != QNFTL_BT_COLD) || bf->ucType == QNFTL_BT_UNCHECKED ||
            QNFTL_FindCMT(obj, b) || qnftl_moving(obj, b))
            continue;
        if (bf->ucType & QNFTL_BT_BROKEN)
            return b;
        if (D->uiVersion - bf->uiVersion > 0x6FDFFFFFu && QNFTL_IsNewer(D->uiVersion, bf->uiVersion))
            return b;
        if (bf->usInvalidPages == 0)
            continue; /* nothing to gain */
        if (best == NONE || bf->usInvalidPages > BF(obj, best)->usInvalidPages ||
            (bf->usInvalidPages == BF(obj, best)->usInvalidPages &&
             QNFTL_IsNewer(BF(obj, best)->uiVersion, bf->uiVersion)))
            best = b;
    }
    return best;
}

#define RECLAIM_STOP (-1)
#define RECLAIM_COLD_FAILED (-2)

/* Copies the live pages of the victim into the cold block and erases it (a
 * broken one is tested first). A live page that cannot be read is recorded
 * lost. A failed copy leaves its cold block in *failed for the caller to move. */
static int reclaim_block(QNFTL_OBJECT_T *obj, u32 victim, u32 *failed)
{
    QNFTL_DIE_T *D = DIE(obj);
    QNFTL_BLOCK_FEATURE_T *vbf = BF(obj, victim);
    u32 written = vbf->usWrittenPages;
    for (u32 p = 0; p < written && p < PPB(obj); p++) {
        u32 phys = (victim << PSH(obj)) + p, tag[3];
        if (!page_bit(obj, phys))
            continue;
        if (!cold_has_block(D) || D->sColdBlock.uiPageCount >= D->sColdBlock.uiPageCountMax)
            if (new_cold_block(obj))
                return RECLAIM_STOP;
        QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
        if (!pb)
            return RECLAIM_STOP;
        if (!QNFTL_IO_ReadPage(obj, phys, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
            QNFTL_FreePageBuffer(obj);
            /* Its data is gone: whatever names it answers an error from now on. */
            u32 L = qnftl_owner_of(obj, phys);
            if (L == QNFTL_OWNER_UNKNOWN || (L != NONE && qnftl_record_loss(obj, L) != QNFTL_SUCCESS)) {
                vbf->ucType |= QNFTL_BT_BROKEN; /* emptied later */
                return RECLAIM_STOP;
            }
            Invalidate_Page(obj, phys);
            continue;
        }
        u32 L = tag[2], type = TAG_TYPE(tag);
        if (L == NONE || (type != QNFTL_BT_HOT && type != QNFTL_BT_COLD) || L >= TOTAL_PAGES(obj) ||
            qnftl_die_of(obj, L) != obj->uiCurrentDieIndex) {
            QNFTL_FreePageBuffer(obj);
            continue;
        }
        int lost = 0;
        if (qnftl_map_lookup(obj, L, &lost) != phys) {
            QNFTL_FreePageBuffer(obj);
            if (lost)
                return RECLAIM_STOP;
            continue;
        }
        QNFTL_CMT_T *et;
        u32 ei;
        if (QNFTL_FindCacheEntry(obj, L, &et, &ei)) {
            et->pEntry[ei].uiFlags &= ~2u;
            QNFTL_FreePageBuffer(obj);
            continue;
        }
        QNFTL_COLD_BLOCK_T *c = &D->sColdBlock;
        u32 target = c->uiBlock + (((c->uiFlags & 1) && (c->uiPageCount & 1)) ? 1 : 0);
        QNFTL_BLOCK_FEATURE_T *tbf = BF(obj, target);
        u32 pg = tbf->usWrittenPages;
        if (pg >= PPB(obj)) {
            ASRT(obj, 0);
            QNFTL_FreePageBuffer(obj);
            return RECLAIM_STOP;
        }
        tbf->usWrittenPages++;
        u32 ver = D->uiVersion++;
        tbf->uiVersion = ver;
        int was_lost = TAG_LOST(tag);
        TAG_MAKE(tag, QNFTL_BT_COLD, ver, L);
        if (was_lost)
            TAG_SET_LOST(tag);
        int ok = QNFTL_IO_WritePage(obj, (target << PSH(obj)) + pg, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0) &&
                 programmed_readable(obj, (target << PSH(obj)) + pg);
        c->uiPageCount++;
        QNFTL_FreePageBuffer(obj);
        QNFTL_CMT_T *t = QNFTL_FindCMT(obj, target);
        ASRT(obj, t != NULL);
        if (!ok) {
            /* The victim still holds the data; the failed page holds nothing. */
            Invalidate_Page(obj, (target << PSH(obj)) + pg);
            if (t) {
                QNFTL_CMT_ENTRY_T dead = {NONE, 0, 0};
                while (t->uiCount <= pg && t->uiCount < obj->uiEntryCountMax)
                    Add_Entry(obj, t, &dead);
            }
            if (qnftl_wp_refused(obj))
                return RECLAIM_STOP;
            *failed = target;
            return RECLAIM_COLD_FAILED;
        }
        QNFTL_CMT_ENTRY_T e = {L, ver, 1};
        if (t) {
            while (t->uiCount < pg) {
                QNFTL_CMT_ENTRY_T dead = {NONE, 0, 0};
                Add_Entry(obj, t, &dead);
            }
            if (t->uiCount == pg)
                Add_Entry(obj, t, &e);
            else
                t->pEntry[pg] = e;
        }
    }
    qnftl_forget_old_copies_in(obj, victim);
    QNFTL_ERROR_T r = (vbf->ucType & QNFTL_BT_BROKEN) ? QNFTL_TestAndEraseBlock(obj, victim)
                                                       : QNFTL_EraseBlock(obj, victim);
    /* A block the test or the erase retired is gone all the same. */
    return (r == QNFTL_SUCCESS || r == QNFTL_ERROR_BAD_BLOCK) ? 0 : RECLAIM_STOP;
}

static u32 s_ReclaimDepth;

static void reclaim(QNFTL_OBJECT_T *obj, int hot)
{
    QNFTL_DIE_T *D = DIE(obj);
    /* The writes a reclaim makes itself (a loss recorded, a failed block
     * moved) take free blocks without reclaiming in turn. */
    if (s_ReclaimDepth)
        return;
    s_ReclaimDepth++;
    for (u32 pass = 0; D->uiFreeBlockCount <= 6 && pass < guiQNFTLReclaimPassMax; pass++) {
        u32 moved = 0, cold_failures = 0;
        int stop = 0;
        for (u32 v = 0; v < guiFTLBlockEraseCount; v++) {
            u32 victim = choose_reclaim_victim(obj), failed = NONE;
            if (victim == NONE)
                break;
            qnftl_moving_push(obj, victim);
            int r = reclaim_block(obj, victim, &failed);
            qnftl_moving_pop();
            if (r == RECLAIM_COLD_FAILED && cold_failures++ < 2) {
                /* The cold block failed a program: moved and tested, then the
                 * same victim again. */
                QNFTL_MoveBlock(obj, failed, 2, 1);
                v--;
                continue;
            }
            if (r < 0) {
                stop = 1;
                break;
            }
            moved++;
        }
        check_current_block(obj, hot);
        if (!moved || stop)
            break;
    }
    s_ReclaimDepth--;
}

void QNFTL_Reclaim(QNFTL_OBJECT_T *obj) { reclaim(obj, use_hot(obj)); }

/* ---- writing ---- */
#define WRITE_REFUSED 1
#define WRITE_FAILED 2

static void add_write_entry(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *table, u32 pg, u32 L, u32 ver)
{
    QNFTL_CMT_T *ot;
    u32 oi, flags = 1;
    if (QNFTL_FindCacheEntry(obj, L, &ot, &oi)) {
        flags |= ot->pEntry[oi].uiFlags & 2;
        Invalidate_Page(obj, (ot->uiPBA << PSH(obj)) + oi);
        ot->pEntry[oi].uiFlags = 0;
    } else {
        flags |= 2;
    }
    QNFTL_CMT_ENTRY_T e = {L, ver, flags};
    if (!table)
        return;
    while (table->uiCount < pg) {
        QNFTL_CMT_ENTRY_T dead = {NONE, 0, 0};
        Add_Entry(obj, table, &dead);
    }
    if (table->uiCount == pg)
        Add_Entry(obj, table, &e);
    else
        table->pEntry[pg] = e;
}

static int write_pages(QNFTL_OBJECT_T *obj, u32 L, const u32 *data, u32 n, int hot, int lost, QNFTL_ERROR_T *err)
{
    const u8 *src8 = (const u8 *)data;
    /* An unaligned source goes through a page buffer, page by page. */
    if (((uintptr_t)data & 3) && !qnftl_page_buffers_free(obj)) {
        *err = QNFTL_ERROR_MEMORY_ALLOCATION;
        return WRITE_REFUSED;
    }
    for (u32 i = 0; i < n; i++) {
        u32 Li = L + i, die = qnftl_die_of(obj, Li);
        SET_DIE(obj, die);
        QNFTL_DIE_T *D = DIE(obj);
        /* A long write fills blocks on the way: replace them as it goes. */
        if (obj->enumLastStatus[die] != DIE_LAST_STATUS_WRITE_PLANE0) {
            QNFTL_ERROR_T r = check_current_block(obj, hot);
            if (r) {
                *err = r;
                return WRITE_FAILED;
            }
        }
        u32 target;
        if (hot)
            target = D->uiCurrentHotBlock;
        else
            target = D->sColdBlock.uiBlock +
                     (((D->sColdBlock.uiFlags & 1) && (D->sColdBlock.uiPageCount & 1)) ? 1 : 0);
        QNFTL_CMT_T *table = QNFTL_FindCMT(obj, target);
        if (!table) {
            /* A page no table names would be out of reach: not written. */
            ASRT(obj, 0);
            *err = QNFTL_ERROR_UMT_FAIL_TO_ADD;
            return WRITE_REFUSED;
        }
        QNFTL_BLOCK_FEATURE_T *tbf = BF(obj, target);
        u32 pg = tbf->usWrittenPages;
        ASRT(obj, pg < PPB(obj));
        if (pg >= PPB(obj)) {
            *err = QNFTL_ERROR_WRITE;
            return WRITE_FAILED;
        }
        tbf->usWrittenPages++;
        tbf->uiVersion = D->uiVersion;
        const u32 *src = (const u32 *)(src8 + (size_t)i * obj->uiBytesPerPage);
        QNFTL_PAGE_BUFFER_T *pb = NULL;
        if ((uintptr_t)src & 3) {
            pb = QNFTL_AllocatePageBuffer(obj);
            memcpy(pb->puiDataBuffer, src, obj->uiBytesPerPage);
            src = pb->puiDataBuffer;
        }
        u32 tag[3], ver = D->uiVersion++;
        TAG_MAKE(tag, hot ? QNFTL_BT_HOT : QNFTL_BT_COLD, ver, Li);
        if (lost)
            TAG_SET_LOST(tag);
        u32 page = (target << PSH(obj)) + pg;
        int next = (i + 1 < n) && qnftl_die_of(obj, Li + 1) == die;
        int ok;
        if (hot) {
            ok = QNFTL_IO_WritePage(obj, page, src, tag, QNFTL_TAG_SIZE, next);
        } else {
            QNFTL_COLD_BLOCK_T *c = &D->sColdBlock;
            if ((c->uiFlags & 1) && n - i >= 2 && !(c->uiPageCount & 1) && next)
                ok = QNFTL_IO_MultiPlane_WritePage(obj, page, src, tag, QNFTL_TAG_SIZE);
            else if (obj->enumLastStatus[die] == DIE_LAST_STATUS_WRITE_PLANE0) {
                ok = QNFTL_IO_MultiPlane_WriteLastPage(obj, page, src, tag, QNFTL_TAG_SIZE);
                /* The first plane's page was programmed with it. */
                if (ok && !programmed_readable(obj, page - PPB(obj)))
                    ok = 0;
            } else {
                ok = QNFTL_IO_WritePage(obj, page, src, tag, QNFTL_TAG_SIZE, next);
            }
            c->uiPageCount++;
        }
        if (ok && obj->enumLastStatus[die] != DIE_LAST_STATUS_WRITE_PLANE0 && !programmed_readable(obj, page))
            ok = 0;
        if (pb)
            QNFTL_FreePageBuffer(obj);
        if (!ok) {
            *err = QNFTL_ERROR_WRITE;
            if (obj->enumLastStatus[die] == DIE_LAST_STATUS_WRITE_PLANE0)
                obj->enumLastStatus[die] = DIE_LAST_STATUS_NONE;
            if (qnftl_wp_refused(obj)) {
                /* Nothing reached the chip: the page stays the block's next one. */
                tbf->usWrittenPages--;
                if (!hot)
                    D->sColdBlock.uiPageCount--;
                *err = QNFTL_ERROR_WRITE;
                return WRITE_REFUSED;
            }
            Invalidate_Page(obj, page); /* it never held data: nothing to move */
            return WRITE_FAILED;
        }
        add_write_entry(obj, table, pg, Li, ver);
    }
    return 0;
}

QNFTL_ERROR_T QNFTL_WritePage(QNFTL_OBJECT_T *obj, u32 L, const u32 *data, u32 n)
{
    return qnftl_write(obj, L, data, n, 0);
}

QNFTL_ERROR_T qnftl_write(QNFTL_OBJECT_T *obj, u32 L, const u32 *data, u32 n, int lost)
{
    if (!COLLECTED(obj))
        QNFTL_Init_Collect_RW_Blocks(obj);
    u32 total = TOTAL_PAGES(obj);
    if (n > total || L > total - n) {
        QNFTL_printf("[QNFTL\t\t] %s:ERROR: Access range is overflow. addr=%d, page_cnt=%d, total_page=%d\n",
                     "QNFTL_WritePage", L, n, total);
        return obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
    }
    if (n == 0)
        return QNFTL_SUCCESS;
    int hot = use_hot(obj);
    QNFTL_ERROR_T result = QNFTL_SUCCESS;
    s_WriteDepth++;
    for (u32 restart = 0;; restart++) {
        obj->errLastError = QNFTL_SUCCESS;
        for (u32 d = 0; d < obj->uiDieCount; d++) {
            SET_DIE(obj, d);
            check_current_block(obj, hot);
            reclaim(obj, hot);
        }
        QNFTL_ERROR_T err = QNFTL_SUCCESS;
        int r = write_pages(obj, L, data, n, hot, lost, &err);
        if (r == 0)
            break;
        if (r == WRITE_REFUSED) {
            /* Write protection held, or no room to write from: no block is to blame. */
            result = err ? err : QNFTL_ERROR_WRITE;
            goto out;
        }
        if (err == QNFTL_ERROR_BLOCK_ALLOC || restart >= guiQNFTLWriteRestartMax || s_WriteDepth > 2) {
            result = err ? err : QNFTL_ERROR_WRITE;
            goto out;
        }
        for (u32 d = 0; d < obj->uiDieCount; d++) {
            SET_DIE(obj, d);
            QNFTL_DIE_T *D = DIE(obj);
            u32 blk = hot ? D->uiCurrentHotBlock : (cold_has_block(D) ? D->sColdBlock.uiBlock : NONE);
            if (blk >= obj->uiBlocksPerDie)
                continue;
            QNFTL_MoveBlock(obj, blk, 2, hot ? 0 : 1);
            QNFTL_printf("[QNFTL\t\t] Move block because of write failure. (PBA=%d)(fHot=%d)\n", blk, hot);
        }
    }
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        if (DIE(obj)->uiEraseCountSinceSave > 128)
            QNFTL_UpdateErasecount(obj);
    }
    result = obj->errLastError;
out:
    s_WriteDepth--;
    obj->errLastError = result;
    return result;
}

/* ---- erase counts ---- */
void QNFTL_UpdateErasecount(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 E = PAGE_WORDS(obj);
    u32 npages = (obj->uiBlocksPerDie + E - 1) / E;
    if (npages > obj->uiECDCntMax)
        npages = obj->uiECDCntMax;
    /* Its own buffer and the page write's; tried again after the next write. */
    if (qnftl_page_buffers_free(obj) < 2)
        return;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 *data = pb->puiDataBuffer, tag[3];
    for (u32 k = 0; k < npages; k++) {
        int have = 0;
        if (D->puiECD[k] != NONE)
            have = QNFTL_IO_ReadPage(obj, D->puiECD[k], data, tag, QNFTL_TAG_SIZE, 0) &&
                   TAG_TYPE(tag) == QNFTL_BT_EC && tag[2] == k;
        if (!have)
            memset(data, 0, obj->uiBytesPerPage);
        int diff = 0;
        for (u32 j = 0; j < E; j++) {
            u32 blk = k * E + j;
            u32 expect = blk < obj->uiBlocksPerDie ? BF(obj, blk)->uiEraseCount : 0;
            if (data[j] != expect) {
                diff = 1;
                data[j] = expect;
            }
        }
        if (!diff && have)
            continue;
        u32 guard = obj->uiECBCntMax + 2;
        while (D->uiCurrentECBlock < obj->uiBlocksPerDie &&
               ((D->uiECBlockCount >= obj->uiECBCntMax &&
                 BF(obj, D->uiCurrentECBlock)->usWrittenPages >= obj->uiSafePagesPerBlock) ||
                D->uiECBlockCount > obj->uiECBCntMax) &&
               guard--) {
            u32 victim;
            if (!QNFTL_ChooseVictimInfoBlock(obj, QNFTL_BT_EC, &victim,
                                             BF(obj, D->uiCurrentECBlock)->uiVersion))
                break;
            QNFTL_ReclaimInfoBlock(obj, victim, QNFTL_BT_EC);
        }
        u32 old = D->puiECD[k];
        TAG_MAKE(tag, QNFTL_BT_EC, 0, k);
        if (QNFTL_WriteToInfoPage(obj, QNFTL_BT_EC, k, data, tag) == QNFTL_SUCCESS && old != NONE &&
            old != D->puiECD[k])
            Invalidate_Page(obj, old);
    }
    QNFTL_FreePageBuffer(obj);
    D->uiEraseCountSinceSave = 0;
}

/* ---- closing the current cache blocks ---- */
#define FILL_NO_BUFFER (-2)

static int fill_block(QNFTL_OBJECT_T *obj, u32 block, int copies, QNFTL_COLD_BLOCK_T *cold)
{
    QNFTL_DIE_T *D = DIE(obj);
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, block);
    if (bf->usWrittenPages == 0 || bf->usWrittenPages >= PPB(obj))
        return 0;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return FILL_NO_BUFFER;
    u32 tag[3];
    int ok = 1;
    if (copies) {
        u32 last = (block << PSH(obj)) + bf->usWrittenPages - 1;
        ok = QNFTL_IO_ReadPage(obj, last, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0);
    } else {
        memset(pb->puiDataBuffer, 0, obj->uiBytesPerPage);
    }
    QNFTL_CMT_T *t = QNFTL_FindCMT(obj, block);
    while (ok && bf->usWrittenPages < PPB(obj)) {
        if (!copies) {
            /* The block's version follows its last page, as a mount will read it. */
            bf->uiVersion = D->uiVersion;
            TAG_MAKE(tag, QNFTL_BT_COLD, D->uiVersion++, NONE);
        }
        u32 pg = bf->usWrittenPages++;
        ok = QNFTL_IO_WritePage(obj, (block << PSH(obj)) + pg, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0);
        /* A filler or a copy holds nothing live: reclaim counts it as gain. */
        Invalidate_Page(obj, (block << PSH(obj)) + pg);
        if (cold)
            cold->uiPageCount++;
        if (t) {
            QNFTL_CMT_ENTRY_T dead = {NONE, 0, 0};
            while (t->uiCount <= pg && t->uiCount < obj->uiEntryCountMax)
                Add_Entry(obj, t, &dead);
        }
    }
    QNFTL_FreePageBuffer(obj);
    return ok ? 0 : -1;
}

static QNFTL_ERROR_T close_cache_blocks(QNFTL_OBJECT_T *obj, int copies)
{
    static const char *const pad_msg[3] = {"[QNFTL\t\t] Padding(CHB) is failed!!!\n",
                                           "[QNFTL\t\t] Padding(CCB) is failed!!!\n",
                                           "[QNFTL\t\t] Padding(CCB2) is failed!!!\n"};
    static const char *const copy_msg[3] = {"[QNFTL\t\t] Writting dummy data(CHB) is failed!!!\n",
                                            "[QNFTL\t\t] Writting dummy data(CCB) is failed!!!\n",
                                            "[QNFTL\t\t] Writting dummy data(CCB2) is failed!!!\n"};
    const char *const *msg = copies ? copy_msg : pad_msg;
    if (!COLLECTED(obj))
        QNFTL_Init_Collect_RW_Blocks(obj);
    if (WORN_OUT(obj)) {
        /* Its blocks are kept for what read reclaim still has to move. */
        QNFTL_printf("[QNFTL\t\t] Closing the cache blocks refused: the device is worn out\n");
        return obj->errLastError = QNFTL_ERROR_BAD_BLOCK;
    }
    obj->errLastError = QNFTL_SUCCESS;
    for (u32 d = obj->uiDieCount; d-- > 0;) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        int hot_used = 0, cold_used = 0;
        if (D->uiCurrentHotBlock < obj->uiBlocksPerDie) {
            u32 hb = D->uiCurrentHotBlock;
            hot_used = BF(obj, hb)->usWrittenPages != 0;
            int r = fill_block(obj, hb, copies, NULL);
            if (r == FILL_NO_BUFFER) {
                obj->errLastError = QNFTL_ERROR_MEMORY_ALLOCATION; /* left open */
                hot_used = 0;
            } else if (r) {
                QNFTL_printf("%s", msg[0]);
                /* Replaced by the move: the new hot block holds only what moved. */
                if (!qnftl_wp_refused(obj))
                    QNFTL_MoveBlock(obj, hb, 2, 0);
                hot_used = 0;
            }
        }
        if (cold_has_block(D)) {
            QNFTL_COLD_BLOCK_T *c = &D->sColdBlock;
            u32 cb = c->uiBlock;
            int failed = 0;
            cold_used = c->uiPageCount != 0;
            int r = fill_block(obj, cb, copies, c);
            if (r == 0 && (c->uiFlags & 1)) {
                r = fill_block(obj, cb + 1, copies, c);
                if (r && r != FILL_NO_BUFFER) {
                    QNFTL_printf("%s", msg[2]);
                    failed = 2;
                }
            } else if (r && r != FILL_NO_BUFFER) {
                QNFTL_printf("%s", msg[1]);
                failed = 1;
            }
            if (r == FILL_NO_BUFFER) {
                obj->errLastError = QNFTL_ERROR_MEMORY_ALLOCATION;
                cold_used = 0;
            } else if (failed) {
                if (!qnftl_wp_refused(obj))
                    QNFTL_MoveBlock(obj, cb + (u32)(failed - 1), 2, 1);
                cold_used = 0;
            }
        }
        if (hot_used) {
            D->uiVersion++;
            new_hot_block(obj);
        }
        if (cold_used) {
            D->uiVersion++;
            new_cold_block(obj);
        }
        u32 guard = obj->uiCMTCntMax;
        while (qnftl_tables_in_use(obj) >= obj->uiCMTCntMax - 2 && guard--) {
            u32 before = qnftl_tables_in_use(obj);
            QNFTL_Convert(obj);
            if (qnftl_tables_in_use(obj) >= before)
                break;
        }
    }
    return obj->errLastError;
}

QNFTL_ERROR_T QNFTL_Padding_CacheBlocks(QNFTL_OBJECT_T *obj) { return close_cache_blocks(obj, 0); }
QNFTL_ERROR_T QNFTL_Convert_CacheBlocks(QNFTL_OBJECT_T *obj) { return close_cache_blocks(obj, 1); }
