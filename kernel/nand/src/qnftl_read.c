/* Page read, failing blocks, the sector layer and mount-time collection. */
#include "qnftl_int.h"

/* Nesting depth of QNFTL_MoveBlock, one counter for all dies. Two levels may run; a third request
   marks its block BROKEN and returns. Each way out after the increment has to decrement it again,
   or later moves would be refused. */
static u32 s_MoveDepth;
/* Set while QNFTL_Init_Collect_RW_Blocks scans the dies and allocates the current blocks. A nested
   call, such as one from a page read made meanwhile, then returns at once instead of starting a
   second scan. */
static int s_Collecting;
/* Cache pages the mount found near their correction limit, rewritten once
 * collection is done. */
#define MOUNT_RECLAIM_MAX 32
/* First index is the die. collect_cache resets the count and queues physical pages;
   QNFTL_Init_Collect_RW_Blocks moves those still live and resets the count again. Once 32 are
   queued for a die, further pages are not noted. */
static u32 s_MountReclaim[DIE_COUNT_MAX][MOUNT_RECLAIM_MAX], s_MountReclaimCount[DIE_COUNT_MAX];

/* ---- moving data out of a block ---- */
#define MOVE_UNREADABLE (-1)
#define MOVE_LATER (-2) /* not moved now (a write failed, no buffer): the block keeps it */

/* Rewrites the page when it is the newest copy of its logical page: 0 done
 * or nothing to do, MOVE_UNREADABLE, MOVE_LATER. */
static int move_data_page(QNFTL_OBJECT_T *obj, u32 page)
{
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3];
    int rc = 0;
    if (!pb)
        return MOVE_LATER;
    if (!QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
        QNFTL_FreePageBuffer(obj);
        return MOVE_UNREADABLE;
    }
    u32 L = tag[2], type = TAG_TYPE(tag);
    /* A logical number outside the device is treated as no number at all: nothing is rewritten and
       the result is 0, so the page does not hold up the erase of its block. */
    if (L != NONE && L >= TOTAL_PAGES(obj)) {
        ASRT(obj, 0);
        L = NONE;
    }
    if (L != NONE && (type == QNFTL_BT_HOT || type == QNFTL_BT_COLD || type == QNFTL_BT_FOREIGN)) {
        u32 die = obj->uiCurrentDieIndex;
        int lost = 0;
        /* Locating and writing work on the selected die, so the owner's die is chosen first and
           the caller's die is put back before leaving. */
        SET_DIE(obj, qnftl_die_of(obj, L));
        ASRT(obj, obj->uiCurrentDieIndex == die);
        /* Only the copy the tables name moves: an older one rewritten would
         * come back as current. */
        u32 cur = qnftl_locate(obj, L, &lost);
        if (cur == page) {
            /* The flag decides whether the write goes to the hot or the cold block. Data from a
               hot block stays hot, while cold and foreign data is written with the flag cleared.
               The caller's setting is saved here and restored after the write. */
            u32 saved = obj->uiFlags & QNFTL_F_USE_HOT_BLOCK;
            if (type == QNFTL_BT_HOT)
                obj->uiFlags |= QNFTL_F_USE_HOT_BLOCK;
            else
                obj->uiFlags &= ~QNFTL_F_USE_HOT_BLOCK;
            /* The loss mark of the tag travels with the copy. Without it a page recorded as lost
               would read as good data after its block was moved. */
            if (qnftl_write(obj, L, pb->puiDataBuffer, 1, TAG_LOST(tag)))
                rc = MOVE_LATER;
            obj->uiFlags = (obj->uiFlags & ~QNFTL_F_USE_HOT_BLOCK) | saved;
        } else if (lost && page_bit(obj, page)) {
            rc = MOVE_LATER; /* its map page is gone: whether it is current is unknown */
        }
        SET_DIE(obj, die);
    }
    QNFTL_FreePageBuffer(obj);
    return rc;
}

/* Drops the result on purpose of its callers: they have a readable page near its correction limit,
   and if it cannot be moved now it simply stays where it is. */
void QNFTL_MoveDataPage(QNFTL_OBJECT_T *obj, u32 page) { move_data_page(obj, page); }

/* Records the loss as a new, zero-filled copy of L whose tag carries the loss mark. read_one turns
   that mark into an error, so the zeros are not delivered as data. Without a page buffer nothing
   is written and the caller has to keep the old state. */
QNFTL_ERROR_T qnftl_record_loss(QNFTL_OBJECT_T *obj, u32 L)
{
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    QNFTL_printf("[QNFTL\t\t] Page %d: its newest copy cannot be read; it reads as an error until written again\n",
                 L);
    memset(pb->puiDataBuffer, 0, obj->uiBytesPerPage);
    u32 saved = obj->uiFlags & QNFTL_F_USE_HOT_BLOCK, die = obj->uiCurrentDieIndex;
    /* The record goes through the hot path whatever the caller was doing; the caller's flag and
       selected die are restored below, since the write may have changed the die. */
    obj->uiFlags |= QNFTL_F_USE_HOT_BLOCK;
    QNFTL_ERROR_T r = qnftl_write(obj, L, pb->puiDataBuffer, 1, 1);
    obj->uiFlags = (obj->uiFlags & ~QNFTL_F_USE_HOT_BLOCK) | saved;
    SET_DIE(obj, die);
    QNFTL_FreePageBuffer(obj);
    return r;
}

/* A live page that cannot be read: what names it answers an error from now
 * on. 0 recorded (or nothing named it), -1 not possible now. */
static int give_up_page(QNFTL_OBJECT_T *obj, u32 page)
{
    /* With an unknown owner the page is left valid and -1 goes back, so the block is kept. With
       NONE there is nobody to tell and the page is just invalidated. */
    u32 L = qnftl_owner_of(obj, page);
    if (L == QNFTL_OWNER_UNKNOWN)
        return -1;
    /* The loss must be on flash before the page is invalidated. In the other order a failed write
       would leave a page that is gone with no record that it ever held data. */
    if (L != NONE && qnftl_record_loss(obj, L) != QNFTL_SUCCESS)
        return -1;
    Invalidate_Page(obj, page);
    return 0;
}

/* Moves the listed pages of one block (live pages that cannot be read are
 * given up); 0 when the block holds nothing needed any more. */
static int move_pages_of(QNFTL_OBJECT_T *obj, u32 block)
{
    /* One slot for each distinct logical page of the block, so the block may have at most 256
       pages. Ls[i] is the logical page and pages[i] the offset in the block chosen for it. */
    u32 Ls[256];
    u16 pages[256];
    u32 n = 0, written = BF(obj, block)->usWrittenPages;
    u32 first = block << PSH(obj);
    int rc = 0;
    if (written > PPB(obj))
        written = PPB(obj);
    /* First pass, spare areas only: finds the offset to move for each logical page. If offsets 0
       to 3 carry pages 5, 7, 5, 9 and are equally live, the list ends as 5 at offset 2, 7 at
       offset 1 and 9 at offset 3. */
    for (u32 p = 0; p < written; p++) {
        u32 tag[3];
        /* Without a readable tag the page cannot be listed. A live one is given up, and if that
           cannot be recorded the block must be kept; a dead one is ignored. */
        if (!QNFTL_IO_ReadSpare(obj, first + p, tag, QNFTL_TAG_SIZE)) {
            if (page_bit(obj, first + p) && give_up_page(obj, first + p))
                rc = -1;
            continue;
        }
        /* A blank page, or one that belongs to no logical page, has nothing to move. */
        if (tag[2] == NONE || TAG_TYPE(tag) == 0xFF)
            continue;
        u32 i;
        for (i = 0; i < n && Ls[i] != tag[2]; i++)
            ;
        /* The live occurrence: a flush's copies of a page come after it. */
        if (i < n && page_bit(obj, first + pages[i]) && !page_bit(obj, first + p))
            continue;
        /* i equals n when the logical page was not found, which opens a new slot. Otherwise the
           later offset replaces the earlier one in the same slot. */
        if (i == n)
            n++;
        Ls[i] = tag[2];
        pages[i] = (u16)p;
    }
    /* Second pass: moves what was listed. One failure does not stop the loop, so as many pages as
       possible leave the block, but a single -1 is enough to keep it from being erased. */
    for (u32 i = 0; i < n; i++) {
        int r = move_data_page(obj, first + pages[i]);
        /* The live bit is looked at again after the failed read, because an unreadable page that
           is no longer current needs no loss record. */
        if (r == MOVE_UNREADABLE && page_bit(obj, first + pages[i]) && give_up_page(obj, first + pages[i]))
            rc = -1;
        if (r == MOVE_LATER)
            rc = -1;
    }
    return rc;
}

/* Run before a block is erased or retired. In the tables of the other blocks it clears bit 1 of
   the entries whose map page still points into this block, so that no entry goes on referring to
   an old copy there. */
void qnftl_forget_old_copies_in(QNFTL_OBJECT_T *obj, u32 block)
{
    QNFTL_DIE_T *D = DIE(obj);
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        /* Unused tables are skipped, and so is the block's own table, which dispose deletes right
           afterwards. */
        if (t->uiPBA == NONE || t->uiPBA == block)
            continue;
        for (u32 i = 0; i < t->uiCount; i++) {
            QNFTL_CMT_ENTRY_T *e = &t->pEntry[i];
            if ((e->uiFlags & 3) != 3)
                continue;
            /* Not recovering a map page that does not read now: rebuilt when
             * its conversion loads it, it names no page in this block. */
            u32 m = qnftl_map_peek(obj, e->uiLogicalPage);
            /* The range test comes first because the map may answer NONE, from which no block
               number can be derived. */
            if (m < DIE_PAGES(obj) && BLOCK_OF(obj, m) == block)
                e->uiFlags &= ~2u;
        }
    }
}

/* Final step for a block whose needed pages have all left it. Reason 1 registers it as bad, reason
   2 tests and erases it, and other values erase it. References and the block's table go first, so
   that neither outlives the contents. */
static void dispose(QNFTL_OBJECT_T *obj, u32 block, u32 reason)
{
    qnftl_forget_old_copies_in(obj, block);
    Delete_CMT(obj, QNFTL_FindCMT(obj, block));
    if (reason == 1)
        QNFTL_RegisterBadBlock(obj, block);
    else if (reason == 2 && QNFTL_TestAndEraseBlock(obj, block) == QNFTL_ERROR_MEMORY_ALLOCATION)
        BF(obj, block)->ucType |= QNFTL_BT_BROKEN; /* tested by a later reclaim */
    else if (reason != 2)
        QNFTL_EraseBlock(obj, block);
}

/* Empties a block and then disposes of it according to reason. Role 0 brings in a new current hot
   block first, role 1 a new cold one or the block's cold partner, and role 2 moves the pages with
   the current blocks as they are. When some page cannot leave, the block is kept and marked
   BROKEN. */
void QNFTL_MoveBlock(QNFTL_OBJECT_T *obj, u32 block, u32 reason, u32 role)
{
    QNFTL_DIE_T *D = DIE(obj);
    /* The second slot is for the other half of a cold pair, which is emptied together with the
       block. */
    u32 blocks[2] = {block, NONE};
    if (block >= obj->uiBlocksPerDie) {
        ASRT(obj, 0);
        return;
    }
    if (BF(obj, block)->ucType == QNFTL_BT_BAD)
        return; /* never erased nor programmed again */
    /* Moving pages can lead to further moves, so the nesting is cut off here. */
    if (s_MoveDepth >= 2) {
        /* Too deep to move now: emptied and tested by a later reclaim. */
        BF(obj, block)->ucType |= QNFTL_BT_BROKEN;
        return;
    }
    s_MoveDepth++;
    /* A current block is always replaced before it is emptied. */
    if (block == D->uiCurrentHotBlock)
        role = 0;
    else if (in_current_cold_block(D, block))
        role = 1;
    switch (role) {
    case 0: {
        QNFTL_printf("[QNFTL\t\t] Entered QNFTL_MoveCurrentHotDataBlock\n");
        QNFTL_Print_CB(obj);
        /* The new block takes the present version and the die steps on, even if the allocation
           fails: with 41 stored, the block gets 41 and the die holds 42. */
        u32 nb, ver = D->uiVersion++;
        if (QNFTL_AllocateBlockFromCBA(obj, &nb, QNFTL_BT_HOT, ver) == QNFTL_SUCCESS) {
            QNFTL_printf("[QNFTL\t\t] New CHB = %d, ver=%d\n", nb, ver);
            D->uiCurrentHotBlock = nb;
            /* The new current block needs its table at once, since pages written to it are found
               through that table until the map names them. */
            ASRT(obj, CMTs_Add(obj, nb, 1) != NULL);
        } else if (block == D->uiCurrentHotBlock) {
            /* With no replacement the current hot block becomes NONE, so that moved pages are not
               written back into the block being emptied. A different block that was current stays
               current. */
            D->uiCurrentHotBlock = NONE;
        }
        break;
    }
    case 1: {
        QNFTL_printf("[QNFTL\t\t] Entered QNFTL_MoveCurrentColdDataBlock\n");
        if (in_current_cold_block(D, block)) {
            if (D->sColdBlock.uiFlags & 1) {
                QNFTL_printf("[QNFTL\t\t]  Current Cache Block is tied \n");
                /* The lower block of the pair is stored in uiBlock, so both are listed from there,
                   whichever of the two was passed in. */
                blocks[0] = D->sColdBlock.uiBlock;
                blocks[1] = D->sColdBlock.uiBlock + 1;
            } else {
                QNFTL_printf("[QNFTL\t\t]  Current Cold Block Flash to New Cold Block \n");
            }
            u32 ver = D->uiVersion++;
            /* Overwrites sColdBlock with the new block or pair, which is why the old block numbers
               were copied to blocks beforehand. */
            if (QNFTL_AllocateColdBlock(obj, &D->sColdBlock, ver) == QNFTL_SUCCESS) {
                QNFTL_printf("[QNFTL\t\t] New CCB = %d, ver=%d\n", D->sColdBlock.uiBlock, ver);
                ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock, 2) != NULL);
                if (D->sColdBlock.uiFlags & 1)
                    ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock + 1, 2) != NULL);
            } else {
                /* Zeroing also sets uiPageCountMax to 0, which in_current_cold_block takes to mean
                   that there is no current cold block. */
                memset(&D->sColdBlock, 0, sizeof D->sColdBlock);
            }
        } else {
            BF(obj, block)->ucType &= (u8)~QNFTL_BT_BROKEN;
            /* A cold block outside the current one may still have a partner; if so, both are
               emptied in this call. */
            u32 partner = QNFTL_GetColdBlockCouple(obj, block);
            if (partner == NONE) {
                QNFTL_printf("[QNFTL\t\t] This block is not Current Cold Block!!\n");
            } else {
                QNFTL_printf("[QNFTL\t\t]  Find Couple Cold Block in non-current cache area. \n");
                blocks[1] = partner;
            }
        }
        break;
    }
    case 2:
        QNFTL_printf("[QNFTL\t\t]  Enter MoveDataBlock from Data Area to Cache Area\n");
        QNFTL_Print_CB(obj);
        break;
    default:
        QNFTL_printf("[QNFTL\t\t]  Input wrong Block Type ! [%d] \n", role);
        /* An unknown role leaves before any block is pushed or moved, so the depth is all that has
           to be undone. */
        s_MoveDepth--;
        return;
    }
    /* Out of reclaim's reach while their pages move (reclaim would erase them). */
    for (u32 i = 0; i < 2; i++)
        if (blocks[i] != NONE)
            qnftl_moving_push(obj, blocks[i]);
    for (u32 i = 0; i < 2; i++) {
        if (blocks[i] == NONE)
            continue;
        /* The two blocks are judged separately: one may be kept as BROKEN while the other is
           emptied and disposed of. */
        int rc = move_pages_of(obj, blocks[i]);
        if (rc) {
            /* Something could not move now: a later reclaim empties and tests it. */
            BF(obj, blocks[i])->ucType |= QNFTL_BT_BROKEN;
            continue;
        }
        /* Cleared before dispose, not after, because dispose sets the mark again when a block
           could not be tested for lack of memory. */
        BF(obj, blocks[i])->ucType &= (u8)~QNFTL_BT_BROKEN;
        dispose(obj, blocks[i], reason);
    }
    /* Pops as many entries as were pushed above. The pop names no block, so pushes and pops have
       to balance, also across nested moves. */
    for (u32 i = 0; i < 2; i++)
        if (blocks[i] != NONE)
            qnftl_moving_pop();
    if (role != 1)
        QNFTL_Print_CB(obj);
    s_MoveDepth--;
}

/* ---- page read ---- */
static int read_one(QNFTL_OBJECT_T *obj, u32 phys, u8 *dst, u32 L, int *reclaim)
{
    /* Result: 1 when dst holds the page, 0 when the flash read failed and the block is suspect, -1
       when this page is an error but the block is not to blame. QNFTL_ReadPage moves the block
       only for 0. */
    u32 tag[3];
    QNFTL_PAGE_BUFFER_T *pb = NULL;
    u32 *buf = (u32 *)dst;
    /* The flash read fills 32-bit words, so a destination not on a 4-byte boundary, say an address
       ending in 2, is served through a page buffer and copied. */
    if ((uintptr_t)dst & 3) {
        pb = QNFTL_AllocatePageBuffer(obj);
        if (!pb) {
            *reclaim = 0;
            return -1; /* an error for this read; the block is not to blame */
        }
        buf = pb->puiDataBuffer;
    }
    /* The reclaim question below names no page, so it has to follow this read directly, before
       another one takes place. */
    int ok = QNFTL_IO_ReadPage(obj, phys, buf, tag, QNFTL_TAG_SIZE, 0);
    *reclaim = ok && QNFTL_IO_IsReadReclaimRequired(obj) == 1;
    if (ok && tag[2] != L) {
        /* Another page's data: unreadable for this one, but the block is sound. */
        ASRT(obj, 0);
        ok = -1;
        *reclaim = 0;
    } else if (ok && TAG_LOST(tag)) {
        ok = -1; /* the record of a loss: an error, whatever the block does */
    }
    if (pb) {
        /* Copied only after a good read. In the aligned case dst may already hold what a failed
           read left, so the caller overwrites it with 0xFF for any result but 1. */
        if (ok == 1)
            memcpy(dst, buf, obj->uiBytesPerPage);
        QNFTL_FreePageBuffer(obj);
    }
    return ok;
}

/* Reads n logical pages from L on. A bad page does not end the loop: its part of the buffer
   becomes 0xFF, the other pages are still delivered, and the first error is returned. */
QNFTL_ERROR_T QNFTL_ReadPage(QNFTL_OBJECT_T *obj, u32 L, u32 *buffer, u32 n)
{
    if (!COLLECTED(obj))
        QNFTL_Init_Collect_RW_Blocks(obj);
    u32 total = TOTAL_PAGES(obj);
    /* Testing n first keeps total - n from wrapping, and L + n is never formed. With 1000 pages
       and n = 8, L = 992 is accepted and 993 refused. */
    if (n > total || L > total - n) {
        QNFTL_printf("[QNFTL\t\t] %s:ERROR: Access range is overflow. addr=%d, page_cnt=%d, total_page=%d\n",
                     "QNFTL_ReadPage", L, n, total);
        return obj->errLastError = QNFTL_ERROR_WRONG_PARAMETER;
    }
    QNFTL_ERROR_T result = QNFTL_SUCCESS;
    u8 *out = (u8 *)buffer;
    for (u32 i = 0; i < n; i++) {
        u32 Li = L + i;
        u8 *dst = out + (size_t)i * obj->uiBytesPerPage;
        SET_DIE(obj, qnftl_die_of(obj, Li));
        QNFTL_DIE_T *D = DIE(obj);
        int lost = 0, reclaim = 0;
        u32 phys = qnftl_locate(obj, Li, &lost);
        /* No physical page: one never written reads as 0xFF with success, but when the lookup
           reports that something was lost, the same fill comes with a read error. */
        if (phys == NONE) {
            memset(dst, 0xFF, obj->uiBytesPerPage);
            if (lost && !result)
                result = QNFTL_ERROR_READ;
            continue;
        }
        int got = read_one(obj, phys, dst, Li, &reclaim);
        /* The data is already in the buffer, so moving a weak page afterwards cannot change the
           outcome of this read. */
        if (got == 1) {
            if (reclaim)
                QNFTL_MoveDataPage(obj, phys);
            continue;
        }
        /* An error of this page alone: another page's data, a recorded loss or no buffer. Moving
           the block would not bring the page back, so it is left in peace. */
        if (got < 0) {
            memset(dst, 0xFF, obj->uiBytesPerPage);
            if (!result)
                result = QNFTL_ERROR_READ;
            continue;
        }
        u32 block = BLOCK_OF(obj, phys);
        /* Role 2, a plain move, is the default; the tests below raise it to 0 or 1 when the
           failing block is the current hot or cold one. */
        u32 type = BF(obj, block)->ucType, role = 2;
        if ((type & QNFTL_BT_BROKEN) && type != QNFTL_BT_UNCHECKED && !(type & QNFTL_BT_BAD)) {
            /* Its move was tried and waits for a reclaim: not again per read. */
            memset(dst, 0xFF, obj->uiBytesPerPage);
            if (!result)
                result = QNFTL_ERROR_READ;
            continue;
        }
        QNFTL_printf("[QNFTL\t\t] Move valid data from read failure occurred block %d\n", block);
        if (type == QNFTL_BT_HOT && block == D->uiCurrentHotBlock)
            role = 0;
        else if ((type & 2) && in_current_cold_block(D, block))
            role = 1;
        /* Reason 2 has the block tested once it is empty. The move reads the page again, so a copy
           in a new block may exist afterwards although the read above failed. */
        QNFTL_MoveBlock(obj, block, 2, role);
        QNFTL_CMT_T *t;
        u32 ti;
        /* The result only picks the message below; the page itself is found by the lookup that
           follows. */
        int cached = QNFTL_FindCacheEntry(obj, Li, &t, &ti);
        u32 again = qnftl_locate(obj, Li, &lost);
        QNFTL_printf(cached ? "[QNFTL\t\t]  Find New Page from Cache Block \n"
                            : "[QNFTL\t\t]  Find New Data From Data Block \n");
        /* A new place counts only in another block. If the page still lies in the same one, the
           move did not rescue it. If the move recorded it as lost, the new copy is found but
           read_one rejects it by its mark. */
        if (again != NONE && BLOCK_OF(obj, again) != block) {
            if (read_one(obj, again, dst, Li, &reclaim) == 1) {
                QNFTL_printf("[QNFTL\t\t]  Read [%d]-[%d] Page from new page [%d] \n", Li, phys, again);
                continue; /* delivered after all */
            }
            QNFTL_printf("[QNFTL\t\t] Read Fail New Data For [%d] Page \n", Li);
        } else {
            QNFTL_printf("[QNFTL\t\t]  Can't Find other page for [%d]  page \n", Li);
        }
        /* Never hand out what a failed read left in the buffer. */
        memset(dst, 0xFF, obj->uiBytesPerPage);
        if (!result)
            result = QNFTL_ERROR_READ;
    }
    return result;
}

/* ---- sector layer ---- */
static int sector_range(QNFTL_OBJECT_T *obj, u32 area, u32 sector, u32 count, u32 *abs)
{
    /* Turns an area and a sector in it into an absolute sector. Area 0 to 4 ends where the next
       one begins, area 5 at the end of the region, and for a larger area number the sector is
       taken as absolute. */
    u32 end_of_region = TOTAL_PAGES(obj) << obj->uiSectorsPerPageShift;
    u32 start, end;
    if (area > 5) {
        ASRT(obj, 0);
        start = sector;
        end = end_of_region;
    } else {
        start = obj->uiRWAreaLogicalSectorAddress[area] + sector;
        /* A 32-bit sum smaller than one of its terms has overflowed. */
        if (start < sector)
            return 0; /* wrapped */
        end = area < 5 ? obj->uiRWAreaLogicalSectorAddress[area + 1] : end_of_region;
        /* The area table may reach beyond the logical size the mount worked out, so the end is cut
           back to it. */
        if (end > end_of_region)
            end = end_of_region;
    }
    /* start > end is tested first so that end - start cannot wrap. With an area from 0 to 1000,
       sector 990 and count 10 fit exactly, while count 11 is refused. */
    if (start > end || count > end - start)
        return 0;
    *abs = start;
    return 1;
}

/* A flag, not a waiting lock: if it is already set, the clash is logged and 0 returned. Callers go
   on in either case and use the result to decide whether clearing the flag is up to them. */
static int lock_temp(QNFTL_OBJECT_T *obj, const char *who)
{
    if (obj->uiFlags & QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK) {
        QNFTL_printf("[ASSERT] %s:%d\n", "qnftl_v8", __LINE__);
        Write_Assert_Info(obj, 0, who, __LINE__);
        return 0;
    }
    obj->uiFlags |= QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
    return 1;
}

static void unlock_temp(QNFTL_OBJECT_T *obj, const char *who)
{
    if (!(obj->uiFlags & QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK)) {
        QNFTL_printf("[ASSERT] %s:%d\n", "qnftl_v8", __LINE__);
        Write_Assert_Info(obj, 0, who, __LINE__);
    }
    obj->uiFlags &= ~QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
}

/* Brings logical page `page` into the temporary page. */
static QNFTL_ERROR_T temp_fetch(QNFTL_OBJECT_T *obj, u32 page)
{
    /* uiRWTempPageBufferPageAddress names the logical page whose good data the temporary page
       holds, or NONE. A match saves the flash read. */
    if (obj->uiRWTempPageBufferPageAddress == page)
        return QNFTL_SUCCESS;
    /* The name is dropped before the read and set again only on success, so a failed read cannot
       leave the old name on overwritten contents. */
    obj->uiRWTempPageBufferPageAddress = NONE;
    QNFTL_ERROR_T r = QNFTL_ReadPage(obj, page, obj->puiRWTempPageBuffer, 1);
    if (!r)
        obj->uiRWTempPageBufferPageAddress = page;
    return r;
}

/* Splits the range into a partial first page, whole pages and a partial last page. With 8 sectors
   per page, absolute sector 13 and count 20: 3 sectors from page 1, pages 2 and 3 whole, then 1
   sector from page 4. All parts are tried, and the first error is returned. */
QNFTL_ERROR_T QNFTL_ReadSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, void *buffer, u32 count)
{
    if (!COLLECTED(obj))
        QNFTL_Init_Collect_RW_Blocks(obj);
    u32 abs;
    if (!sector_range(obj, area, sector, count, &abs))
        return QNFTL_ERROR_WRONG_PARAMETER;
    if (count == 0)
        return QNFTL_SUCCESS;
    int locked = lock_temp(obj, "LockRWTempPageBuffer");
    u32 S = obj->uiSectorsPerPage, sh = obj->uiSectorsPerPageShift;
    u8 *out = buffer, *temp = (u8 *)obj->puiRWTempPageBuffer;
    u32 page = abs >> sh, off = abs & (S - 1);
    QNFTL_ERROR_T result = QNFTL_SUCCESS, r;
    if (off) {
        /* The rest of the first page, or less when the request ends inside it. */
        u32 m = S - off < count ? S - off : count;
        r = temp_fetch(obj, page);
        if (r && !result)
            result = r;
        /* Also done after a failed fetch: QNFTL_ReadPage has then filled the temporary page with
           0xFF, and that is what the caller gets along with the error. */
        memcpy(out, temp + off * 512, m * 512);
        out += m * 512;
        count -= m;
        page++;
    }
    u32 whole = count >> sh;
    if (whole) {
        u32 first = page, left = whole;
        /* The first whole page may still be in the temporary page from an earlier request; it is
           then copied and one page less is read. */
        if (obj->uiRWTempPageBufferPageAddress == first) {
            memcpy(out, temp, obj->uiBytesPerPage);
            out += obj->uiBytesPerPage;
            first++;
            left--;
        }
        if (left) {
            /* Whole pages go straight to the caller's buffer. It may be unaligned here, which
               read_one takes care of. */
            r = QNFTL_ReadPage(obj, first, (u32 *)out, left);
            if (r && !result)
                result = r;
            out += (size_t)left * obj->uiBytesPerPage;
            /* When the request ends on a page boundary, its last page is kept as the cached one.
               With a partial page still to come this would be wasted, since the fetch for that
               page replaces the contents. */
            if (!r && !(count & (S - 1))) {
                memcpy(temp, out - obj->uiBytesPerPage, obj->uiBytesPerPage);
                obj->uiRWTempPageBufferPageAddress = first + left - 1;
            }
        }
        page += whole;
        count &= S - 1;
    }
    if (count) {
        r = temp_fetch(obj, page);
        if (r && !result)
            result = r;
        memcpy(out, temp, count * 512);
    }
    if (result)
        obj->uiRWTempPageBufferPageAddress = NONE; /* a failed page never stays cached */
    if (locked)
        unlock_temp(obj, "UnlockRWTempPageBuffer");
    return result;
}

/* Uses the same three-way split as QNFTL_ReadSector, but the partial pages are read, patched and
   written back. The first error ends the work: parts after it are not written, and parts before it
   stay written. */
QNFTL_ERROR_T QNFTL_WriteSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, const void *buffer, u32 count)
{
    if (!COLLECTED(obj))
        QNFTL_Init_Collect_RW_Blocks(obj);
    u32 abs;
    if (!sector_range(obj, area, sector, count, &abs))
        return QNFTL_ERROR_WRONG_PARAMETER;
    if (count == 0)
        return QNFTL_SUCCESS;
    /* Refused before the lock, the flags or the temporary page are touched, so nothing has to be
       undone. */
    if (WORN_OUT(obj)) {
        QNFTL_printf("[QNFTL\t\t] Write of %d sector(s) at %d refused: the device is worn out\n", count, abs);
        return obj->errLastError = QNFTL_ERROR_BAD_BLOCK;
    }
    int locked = lock_temp(obj, "LockRWTempPageBuffer");
    u32 saved_hot = obj->uiFlags & QNFTL_F_USE_HOT_BLOCK;
    /* Up to 8 sectors, 4096 bytes, count as a small write and go to the hot block; 9 or more go to
       the cold one. The choice holds for all pages of the request, and the caller's flag is
       restored at the end. */
    if (count <= 8)
        obj->uiFlags |= QNFTL_F_USE_HOT_BLOCK;
    else
        obj->uiFlags &= ~QNFTL_F_USE_HOT_BLOCK;
    /* The temporary page serves as scratch space from here on, and the page it cached may be among
       those rewritten, so it must not be found by name any more. */
    obj->uiRWTempPageBufferPageAddress = NONE;
    u32 S = obj->uiSectorsPerPage, sh = obj->uiSectorsPerPageShift;
    const u8 *in = buffer;
    u8 *temp = (u8 *)obj->puiRWTempPageBuffer;
    u32 page = abs >> sh, off = abs & (S - 1);
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    if (off) {
        u32 m = S - off < count ? S - off : count;
        /* If the old contents cannot be read the page is not written. Otherwise the 0xFF fill of
           the failed read would be stored as good data around the new sectors. */
        r = QNFTL_ReadPage(obj, page, obj->puiRWTempPageBuffer, 1);
        if (!r) {
            memcpy(temp + off * 512, in, m * 512);
            r = QNFTL_WritePage(obj, page, obj->puiRWTempPageBuffer, 1);
        }
        in += m * 512;
        count -= m;
        page++;
    }
    u32 whole = count >> sh;
    if (!r && whole) {
        r = QNFTL_WritePage(obj, page, (const u32 *)in, whole);
        in += (size_t)whole * obj->uiBytesPerPage;
        page += whole;
        count &= S - 1;
    }
    if (!r && count) {
        /* The last partial page keeps its sectors behind the new ones, so the old page is read
           first here too. */
        r = QNFTL_ReadPage(obj, page, obj->puiRWTempPageBuffer, 1);
        if (!r) {
            memcpy(temp, in, count * 512);
            r = QNFTL_WritePage(obj, page, obj->puiRWTempPageBuffer, 1);
        }
    }
    obj->uiRWTempPageBufferPageAddress = NONE;
    obj->uiFlags = (obj->uiFlags & ~QNFTL_F_USE_HOT_BLOCK) | saved_hot;
    if (locked)
        unlock_temp(obj, "UnlockRWTempPageBuffer");
    return r;
}

/* The numbering differs from sector_range: 0 to 3 are the read-only areas counted in blocks, 4 to
   9 are the read-write areas 0 to 5. Area 4 is therefore entry 1 minus entry 0 of the address
   table. Other numbers give 0. */
u32 QNFTL_Area_GetTotalSectorCount(QNFTL_OBJECT_T *obj, u32 area)
{
    u32 spb = obj->uiSectorsPerPage * obj->uiPagesPerBlock;
    if (area <= 3)
        return spb * obj->usROAreaBlockCount[area];
    if (area <= 8)
        return obj->uiRWAreaLogicalSectorAddress[area - 3] - obj->uiRWAreaLogicalSectorAddress[area - 4];
    if (area == 9) {
        /* The last area ends with the logical size, which the collection sets, so that has to run
           first. */
        if (!COLLECTED(obj))
            QNFTL_Init_Collect_RW_Blocks(obj);
        u32 end = TOTAL_PAGES(obj) << obj->uiSectorsPerPageShift;
        u32 start = obj->uiRWAreaLogicalSectorAddress[5];
        return end > start ? end - start : 0;
    }
    return 0;
}

u32 QNFTL_LBAtoPageAddress(QNFTL_OBJECT_T *obj, u32 area, u32 sector)
{
    int locked = lock_temp(obj, "LockRWTempPageBuffer");
    /* As in sector_range, a larger area number leaves the sector as an absolute one. */
    if (area > 5)
        ASRT(obj, 0);
    else
        sector += obj->uiRWAreaLogicalSectorAddress[area];
    u32 page = sector >> obj->uiSectorsPerPageShift, result = page;
    if (sector & (obj->uiSectorsPerPage - 1)) {
        if (page == obj->uiRWTempPageBufferPageAddress)
            result = NONE;
        else
            obj->uiRWTempPageBufferPageAddress = page;
    }
    if (locked)
        unlock_temp(obj, "UnlockRWTempPageBuffer");
    return result;
}

/* Gives the block type stored in the tag of the page that holds the first sector, or 0xFF when it
   has no physical page or its spare area cannot be read. count serves the range check only. tag
   must have room for QNFTL_TAG_SIZE bytes. */
int QNFTL_ReadSectorBlockType(QNFTL_OBJECT_T *obj, u32 area, u32 sector, u32 *tag, u32 count)
{
    u32 abs;
    if (!sector_range(obj, area, sector, count, &abs))
        return QNFTL_ERROR_WRONG_PARAMETER;
    u32 L = abs >> obj->uiSectorsPerPageShift;
    SET_DIE(obj, qnftl_die_of(obj, L));
    u32 phys = qnftl_locate(obj, L, NULL);
    if (phys == NONE || !QNFTL_IO_ReadSpare(obj, phys, tag, QNFTL_TAG_SIZE))
        return 0xFF;
    return (int)TAG_TYPE(tag);
}

/* ---- mount-time collection ---- */
#define MAX_INFO 40

/* Rebuilds the erase counts of the selected die from its EC blocks. They are read from oldest to
   newest, so a later copy of a record overwrites an earlier one, and the last block read becomes
   the current one. */
static void collect_ec(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 list[MAX_INFO], n;
    for (u32 i = 0; i < obj->uiECDCntMax; i++)
        D->puiECD[i] = NONE;
    D->uiCurrentECBlock = NONE;
    /* Repeats the scan until no more EC blocks are left than allowed, giving up the oldest in each
       round. One that cannot be erased is marked bad, so that the next scan does not list it
       again. */
    for (;;) {
        n = 0;
        for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie && n < MAX_INFO; b++)
            if (BF(obj, b)->ucType == QNFTL_BT_EC)
                list[n++] = b;
        /* Insertion sort by version, oldest first: versions 7, 5, 6 become 5, 6, 7. Both the
           removal of list[0] and the replay below depend on this order. */
        for (u32 i = 1; i < n; i++)
            for (u32 j = i; j > 0 && QNFTL_IsNewer(BF(obj, list[j - 1])->uiVersion, BF(obj, list[j])->uiVersion);
                 j--) {
                u32 t = list[j];
                list[j] = list[j - 1];
                list[j - 1] = t;
            }
        if (n <= obj->uiECBCntMax)
            break;
        if (QNFTL_EraseBlock(obj, list[0]) != QNFTL_SUCCESS)
            BF(obj, list[0])->ucType = QNFTL_BT_BAD;
    }
    D->uiECBlockCount = n;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return;
    u32 E = PAGE_WORDS(obj);
    for (u32 i = 0; i < n; i++) {
        u32 b = list[i];
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        D->uiCurrentECBlock = b;
        bf->usWrittenPages = 0;
        /* EC blocks use just their safe pages, so s counts those and GetPageOffsetOfSafeBlock
           gives the real offset. usWrittenPages is in the same unit here: the number of safe pages
           used, not a page offset. */
        for (u32 s = 0; s < obj->uiSafePagesPerBlock; s++) {
            u32 page = (b << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, s), tag[3];
            /* An unreadable page counts as written, so it is not programmed again, and the records
               after it are still read. */
            if (!QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
                bf->usWrittenPages = (u16)(s + 1);
                Invalidate_Page(obj, page);
                continue;
            }
            /* Safe pages are filled in order, so the first blank one ends the block. */
            if (TAG_ERASED(tag))
                break;
            bf->usWrittenPages = (u16)(s + 1);
            if (TAG_TYPE(tag) != QNFTL_BT_EC) {
                Invalidate_Page(obj, page);
                continue;
            }
            u32 k = tag[2];
            if (k >= obj->uiECDCntMax) {
                ASRT(obj, 0);
                Invalidate_Page(obj, page);
                continue;
            }
            /* An earlier copy of the same record is superseded by this one, and its page no longer
               counts as live. */
            if (D->puiECD[k] != NONE && D->puiECD[k] != page)
                Invalidate_Page(obj, D->puiECD[k]);
            D->puiECD[k] = page;
            for (u32 j = 0; j < E; j++) {
                /* Record k holds one page of 32-bit counts. With 4096-byte pages the shift is 12 -
                   2 = 10, so word 5 of record 2 belongs to block 2053. The last record may reach
                   past the die, hence the check. */
                u32 blk = (k << (obj->uiBytesPerPageShift - 2)) + j;
                if (blk < obj->uiBlocksPerDie)
                    BF(obj, blk)->uiEraseCount = pb->puiDataBuffer[j];
            }
        }
    }
    QNFTL_FreePageBuffer(obj);
}

/* Marks as live the data pages that the map names. It needs puiPMD, so it runs after the map
   blocks are collected, and it comes before collect_cache, which corrects the bits of the blocks
   that get a table. */
static void validate_page_flexible(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return;
    for (u32 k = 0; k < obj->uiPMDCntMax; k++) {
        u32 tag[3];
        if (D->puiPMD[k] == NONE)
            continue;
        /* A map page that cannot be read, or whose tag names another index, proves nothing about
           its data pages and is passed over. */
        if (!QNFTL_IO_ReadPage(obj, D->puiPMD[k], pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0) || tag[2] != k)
            continue;
        for (u32 s = 0; s < PAGE_WORDS(obj); s++) {
            u32 p = pb->puiDataBuffer[s];
            if (p == NONE || p >= DIE_PAGES(obj))
                continue;
            QNFTL_BLOCK_FEATURE_T *bf = BF(obj, BLOCK_OF(obj, p));
            /* A torn block still holds needed data, so the BROKEN mark is left out of the
               comparison. */
            u32 t = bf->ucType & ~QNFTL_BT_BROKEN;
            /* The bit is tested first so that two map entries naming the same page lower the
               invalid count just once. Bit and count have to change together. */
            if ((t == QNFTL_BT_HOT || t == QNFTL_BT_COLD) && !page_bit(obj, p)) {
                set_page_bit(obj, p);
                ASRT(obj, bf->usInvalidPages > 0);
                if (bf->usInvalidPages)
                    bf->usInvalidPages--;
            }
        }
    }
    QNFTL_FreePageBuffer(obj);
}

/* Gives NONE when the die has no block of that type. Torn blocks take part as well. */
static u32 newest_cache_block(QNFTL_OBJECT_T *obj, u32 type)
{
    u32 best = NONE;
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        if ((bf->ucType & ~QNFTL_BT_BROKEN) != type)
            continue;
        if (best == NONE || QNFTL_IsNewer(bf->uiVersion, BF(obj, best)->uiVersion))
            best = b;
    }
    return best;
}

/* Rebuilds the cache tables of the selected die: finds the version to go on from, picks up to 8
   blocks, reads the tags of their pages, settles duplicates by version, drops entries the map
   makes needless, and finds the cold block still open for writing. */
static void collect_cache(QNFTL_OBJECT_T *obj)
{
    s_MountReclaimCount[obj->uiCurrentDieIndex] = 0;
    QNFTL_DIE_T *D = DIE(obj);
    u32 chosen[8], nch = 0, maxv = 0;
    int anyv = 0;
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        D->pCMT[j].uiPBA = NONE;
        D->pCMT[j].uiCount = 0;
    }
    D->uiHotCMTCount = D->uiColdCMTCount = 0;
    D->uiCurrentHotBlock = NONE;
    memset(&D->sColdBlock, 0, sizeof D->sColdBlock);
    D->uiVersion = 0;
    /* The die's version must stay above every page version on the die. */
    for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
        u32 t = BF(obj, b)->ucType & ~QNFTL_BT_BROKEN;
        if (t == QNFTL_BT_HOT || t == QNFTL_BT_COLD || t == QNFTL_BT_FOREIGN) {
            if (!anyv || QNFTL_IsNewer(BF(obj, b)->uiVersion, maxv))
                maxv = BF(obj, b)->uiVersion;
            anyv = 1;
        }
    }
    /* If 57 is the newest block version, the die goes on with 58. The page tags read below can
       raise this further. */
    if (anyv)
        D->uiVersion = maxv + 1;

    /* A block torn at the cut is the newest of its kind: it gets its table
     * like the others, so its pages stay visible until it is moved. */
    u32 h = newest_cache_block(obj, QNFTL_BT_HOT);
    u32 c = newest_cache_block(obj, QNFTL_BT_COLD);
    u32 cc = (c != NONE) ? QNFTL_GetColdBlockCouple(obj, c) : NONE;
    /* These come first because the number of tables is limited, and the blocks that were being
       written last must not be crowded out by others. */
    u32 cand[3] = {h, c, cc};
    u32 cmax = obj->uiCMTCntMax < 8 ? obj->uiCMTCntMax : 8;
    for (u32 i = 0; i < 3 && nch < cmax; i++) {
        if (cand[i] == NONE)
            continue;
        int dup = 0;
        for (u32 j = 0; j < nch; j++)
            dup |= chosen[j] == cand[i];
        if (!dup)
            chosen[nch++] = cand[i];
    }
    /* The tables left over go to the remaining hot and cold blocks, newest version first. */
    while (nch < cmax) {
        u32 best = NONE;
        for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
            u32 t = BF(obj, b)->ucType & ~QNFTL_BT_BROKEN;
            if (t != QNFTL_BT_HOT && t != QNFTL_BT_COLD)
                continue;
            int dup = 0;
            for (u32 j = 0; j < nch; j++)
                dup |= chosen[j] == b;
            if (dup)
                continue;
            if (best == NONE || QNFTL_IsNewer(BF(obj, b)->uiVersion, BF(obj, best)->uiVersion))
                best = b;
        }
        if (best == NONE)
            break;
        chosen[nch++] = best;
    }

    u32 pmd_limit = obj->uiPMDCntMax;
    for (u32 i = 0; i < nch; i++) {
        u32 b = chosen[i], first = b << PSH(obj);
        QNFTL_BLOCK_FEATURE_T *bf = BF(obj, b);
        /* The written count known so far is kept as a lower limit. The loop below finds the last
           page with a tag, and the larger of the two is stored, so a page already counted as used
           does not become free again. */
        u32 floor = bf->usWrittenPages, written = 0;
        Validate_Block(obj, b);
        QNFTL_CMT_T *t = CMTs_Add(obj, b, bf->ucType & 3);
        ASRT(obj, t != NULL);
        if (!t)
            continue;
        /* The newest hot block heads the list of chosen blocks, so the first hot one met here is
           the one to go on with. */
        if ((bf->ucType & 3) == QNFTL_BT_HOT && D->uiCurrentHotBlock == NONE)
            D->uiCurrentHotBlock = b;
        for (u32 p = 0; p < PPB(obj); p++) {
            u32 tag[3];
            if (!QNFTL_IO_ReadSpare(obj, first + p, tag, QNFTL_TAG_SIZE)) {
                /* The pages after it still count, a torn first page included:
                 * only the table names them for the move of the block. */
                Invalidate_Page(obj, first + p);
                written = p + 1;
                continue;
            }
            if (TAG_ERASED(tag))
                continue; /* a page left blank: later pages still count */
            written = p + 1;
            u32 *nr = &s_MountReclaimCount[obj->uiCurrentDieIndex];
            if (QNFTL_IO_IsReadReclaimRequired(obj) == 1 && *nr < MOUNT_RECLAIM_MAX)
                s_MountReclaim[obj->uiCurrentDieIndex][(*nr)++] = first + p;
            u32 type = TAG_TYPE(tag), L = tag[2];
            QNFTL_CMT_ENTRY_T dead = {NONE, 0, 0};
            if (type != QNFTL_BT_HOT && type != QNFTL_BT_COLD) {
                Invalidate_Page(obj, first + p);
                continue;
            }
            /* Pages can carry a later version than their block, so each tag may push the die's
               version up. */
            if (QNFTL_IsNewer(tag[1] + 1, D->uiVersion))
                D->uiVersion = tag[1] + 1;
            /* A logical page of another die or outside the map cannot be looked up here. Its page
               is invalidated and the table gets an empty entry in its place. */
            if (L == NONE || qnftl_die_of(obj, L) != obj->uiCurrentDieIndex ||
                qnftl_map_index(obj, L) >= pmd_limit) {
                if (L != NONE)
                    ASRT(obj, 0);
                Invalidate_Page(obj, first + p);
                while (t->uiCount <= p)
                    Add_Entry(obj, t, &dead);
                continue;
            }
            QNFTL_CMT_T *ot;
            u32 oi;
            QNFTL_CMT_ENTRY_T e = {L, tag[1], 1};
            /* The logical page already has an entry. If this copy is newer, the old entry and page
               are dropped; if not, this page is invalidated and an empty entry takes its slot. */
            if (QNFTL_FindCacheEntry(obj, L, &ot, &oi)) {
                if (QNFTL_IsNewer(tag[1], ot->pEntry[oi].uiVersion)) {
                    Invalidate_Page(obj, (ot->uiPBA << PSH(obj)) + oi);
                    ot->pEntry[oi].uiFlags = 0;
                } else {
                    Invalidate_Page(obj, first + p);
                    e = dead;
                }
            }
            /* The entry index must equal the page offset in the block, since physical pages are
               computed from it. With 3 entries present and p = 5, entries 3 and 4 are filled in as
               empty before page 5 gets its own. */
            while (t->uiCount < p)
                Add_Entry(obj, t, &dead);
            if (t->uiCount == p)
                Add_Entry(obj, t, &e);
            else
                t->pEntry[p] = e;
        }
        bf->usWrittenPages = (u16)(written > floor ? written : floor);
    }

    /* Entries the map already reflects, or that the map has superseded. */
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        if (t->uiPBA == NONE)
            continue;
        for (u32 i = 0; i < t->uiCount; i++) {
            QNFTL_CMT_ENTRY_T *e = &t->pEntry[i];
            if (!(e->uiFlags & 1))
                continue;
            u32 here = (t->uiPBA << PSH(obj)) + i, tag[3];
            u32 m = qnftl_map_lookup(obj, e->uiLogicalPage, NULL);
            /* The map already points at this very page, so the cache entry is not needed. The page
               stays live. */
            if (m == here) {
                e->uiFlags = 0;
            } else if (m != NONE && QNFTL_IO_ReadSpare(obj, m, tag, QNFTL_TAG_SIZE) &&
                       tag[2] == e->uiLogicalPage && QNFTL_IsNewer(tag[1], e->uiVersion)) {
                e->uiFlags = 0;
                Invalidate_Page(obj, here);
            }
        }
    }

    /* The current cold block: tables of cold blocks that are not full. */
    u32 open[3], nopen = 0;
    /* A cold block with room left was still being written when the device stopped; at most one
       block or one pair is expected. */
    for (u32 j = 0; j < obj->uiCMTCntMax; j++) {
        QNFTL_CMT_T *t = &D->pCMT[j];
        if (t->uiPBA == NONE || t->ucType != 2 || BF(obj, t->uiPBA)->usWrittenPages >= PPB(obj))
            continue;
        if (nopen < 3)
            open[nopen] = t->uiPBA;
        nopen++;
    }
    if (nopen > 2) {
        ASRT(obj, 0);
        nopen = 2;
    }
    if (nopen == 2) {
        /* A pair is an even block and the odd one after it: 12 and 13 match, 13 and 14 do not. The
           double xor yields the other of the two blocks, 12 ^ 13 ^ 12 = 13. */
        u32 a = open[0] < open[1] ? open[0] : open[1], b2 = a ^ 1u;
        u32 wa = BF(obj, a)->usWrittenPages, wb = BF(obj, open[0] ^ open[1] ^ a)->usWrittenPages;
        if (!(a % 2 == 0 && (open[0] ^ open[1] ^ a) == b2)) {
            ASRT(obj, 0);
            /* Two open blocks that do not fit together cannot be continued as a pair; only the
               newer one goes on, as a single block. */
            nopen = 1;
            open[0] = QNFTL_IsNewer(BF(obj, open[1])->uiVersion, BF(obj, open[0])->uiVersion) ? open[1] : open[0];
        } else if (wa != wb && wa != wb + 1) {
            QNFTL_printf("[QNFTL\t\t] CurrentCacheBlock's page_count is Wrong! CCB0(%d) page=%d, CCB1(%d) page=%d\n",
                         a, wa, b2, wb);
            ASRT(obj, 0);
            nopen = 1;
            open[0] = QNFTL_IsNewer(BF(obj, b2)->uiVersion, BF(obj, a)->uiVersion) ? b2 : a;
        } else {
            D->sColdBlock.uiBlock = a;
            D->sColdBlock.uiFlags = 1;
            /* The pair fills page by page in turn, even block first, so counts of 5 and 5 or 5 and
               4 are in step. For the second case 9 pages are in use out of twice the block size. */
            D->sColdBlock.uiPageCount = wa + wb;
            D->sColdBlock.uiPageCountMax = 2 * PPB(obj);
            /* Alternate writes: the even block leads, so a larger odd count cannot be continued. */
            if (wb > wa)
                D->sColdBlock.uiPageCount = D->sColdBlock.uiPageCountMax;
        }
    }
    /* Also reached by the mismatched pairs above. With no open block sColdBlock stays zeroed, and
       a new one is allocated later in the mount. */
    if (nopen == 1) {
        D->sColdBlock.uiBlock = open[0];
        D->sColdBlock.uiFlags = 0;
        D->sColdBlock.uiPageCount = BF(obj, open[0])->usWrittenPages;
        D->sColdBlock.uiPageCountMax = PPB(obj);
    }
}

/* The page limit is tested first: in a zeroed structure uiBlock is 0, and block 0 would otherwise
   count as current. A tied pair covers the following block too. */
static int in_current_cold_block_impl(QNFTL_DIE_T *D, u32 b)
{
    return D->sColdBlock.uiPageCountMax &&
           (b == D->sColdBlock.uiBlock || ((D->sColdBlock.uiFlags & 1) && b == D->sColdBlock.uiBlock + 1));
}

/* Run on first use by the read and write paths. It scans each die, fixes the logical size,
   allocates the current blocks the scan did not find, settles the map, and at last moves weak
   pages and torn blocks. The order matters: the later steps write, and for that the size and the
   current blocks must exist. */
QNFTL_ERROR_T QNFTL_Init_Collect_RW_Blocks(QNFTL_OBJECT_T *obj)
{
    if (s_Collecting)
        return obj->errLastError;
    s_Collecting = 1;
    obj->errLastError = QNFTL_SUCCESS;
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        /* Counted before the flag below is set, so that blocks erased during the collection are
           added to this number and not counted twice. */
        u32 nfree = 0;
        for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++)
            if (BF(obj, b)->ucType == QNFTL_BT_UNCHECKED || BF(obj, b)->ucType == QNFTL_BT_FREE)
                nfree++;
        D->uiFreeBlockCount = nfree;
        /* Erases during collection count as freed blocks too. */
        obj->uiFlags |= QNFTL_F_RW_BLOCK_COLLECTED;
        collect_ec(obj);
        QNFTL_Init_CollectMapBlocks_MakePMD(obj);
        validate_page_flexible(obj);
        collect_cache(obj);
        /* Cleared again because the logical size is still unknown; it is set for good once that is
           fixed. */
        obj->uiFlags &= ~QNFTL_F_RW_BLOCK_COLLECTED;
    }
    /* Logical size before anything is written. */
    u32 base = obj->uiBlocksPerDie - obj->uiECBCntMax - obj->uiMBCntMax - obj->uiRWAreaReservedBlockCount -
               obj->uiCMTCntMax - 4;
    /* More bad blocks than allowed: the size stays (it would shrink over
     * written sectors), and the device takes no more writes. */
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        /* Bad blocks are counted over the whole die, not just the read-write area. */
        u32 bad = 0;
        for (u32 b = 0; b < obj->uiBlocksPerDie; b++)
            bad += BF(obj, b)->ucType == QNFTL_BT_BAD;
        if (bad > obj->uiBadBlockCountMax) {
            QNFTL_printf("[QNFTL\t\t] Warning : Die%d Bad Block Count Overflow. %d/%d\n", d, bad,
                         obj->uiBadBlockCountMax);
            qnftl_check_worn_out(obj);
        }
    }
    u32 reserve = obj->uiBlockCountExceptRWArea + obj->uiBadBlockCountMax;
    /* The smaller of two estimates is used. With base 1000, reserve 100, a read-write area from
       block 150 and 2 dies, total is 1800 and alt 1700, so 1700 blocks remain. Each subtraction is
       guarded, giving 0 instead of wrapping. */
    u32 total = base > reserve ? (base - reserve) * obj->uiDieCount : 0;
    u32 alt = base > obj->uiRWAreaBaseBlockAddress ? (base - obj->uiRWAreaBaseBlockAddress) * obj->uiDieCount : 0;
    if (alt < total) {
        QNFTL_printf("[QNFTL\t\t] Warning : Total Data Block Count Overflow. %d/%d\n", total, alt);
        total = alt;
    }
    obj->uiTotalDataBlockCount = total;
    /* From here on reads and writes regard the collection as done. It has to be set before
       s_Collecting is cleared, or a read in the steps below would start the whole scan again. */
    obj->uiFlags |= QNFTL_F_RW_BLOCK_COLLECTED;

    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        u32 nb;
        /* Allocates only what the scan did not find, as on an empty die. If it fails, the current
           block stays NONE. */
        if (D->uiCurrentECBlock == NONE && QNFTL_AllocateInfoBlock(obj, &nb, QNFTL_BT_EC, 0) == QNFTL_SUCCESS) {
            D->uiCurrentECBlock = nb;
            D->uiECBlockCount++;
        }
        if (D->uiCurrentMapBlock == NONE && QNFTL_AllocateInfoBlock(obj, &nb, QNFTL_BT_MAP, 0) == QNFTL_SUCCESS) {
            D->uiCurrentMapBlock = nb;
            D->uiMapBlockCount++;
        }
        if (D->uiCurrentHotBlock == NONE) {
            if (QNFTL_AllocateBlockFromCBA(obj, &nb, QNFTL_BT_HOT, D->uiVersion) == QNFTL_SUCCESS) {
                D->uiCurrentHotBlock = nb;
                ASRT(obj, CMTs_Add(obj, nb, 1) != NULL);
            } else {
                ASRT(obj, 0);
            }
        }
        /* A page limit of 0 means that collect_cache found no cold block to continue. */
        if (!D->sColdBlock.uiPageCountMax) {
            if (QNFTL_AllocateColdBlock(obj, &D->sColdBlock, D->uiVersion) == QNFTL_SUCCESS) {
                ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock, 2) != NULL);
                if (D->sColdBlock.uiFlags & 1)
                    ASRT(obj, CMTs_Add(obj, D->sColdBlock.uiBlock + 1, 2) != NULL);
            } else {
                ASRT(obj, 0);
            }
        }
    }
    s_Collecting = 0;

    /* Every die's doubts first: settling one die can store another's map pages. */
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        qnftl_map_doubts_at_mount(obj);
    }
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        qnftl_map_after_collection(obj);
        /* A queued page may have been replaced or moved since the scan, so its live bit is checked
           before it is rewritten. */
        for (u32 i = 0; i < s_MountReclaimCount[d]; i++)
            if (page_bit(obj, s_MountReclaim[d][i]))
                QNFTL_MoveDataPage(obj, s_MountReclaim[d][i]);
        s_MountReclaimCount[d] = 0;
    }

    /* Blocks the scan found torn: move what they hold, then erase them. */
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        QNFTL_DIE_T *D = DIE(obj);
        for (u32 b = obj->uiRWAreaBaseBlockAddress; b < obj->uiBlocksPerDie; b++) {
            u32 t = BF(obj, b)->ucType;
            if (!(t & QNFTL_BT_BROKEN) || !(t & 3) || t == QNFTL_BT_UNCHECKED || (t & QNFTL_BT_BAD))
                continue;
            QNFTL_printf("[QNFTL\t\t] recover broken_block_%d\n", b);
            t &= ~QNFTL_BT_BROKEN;
            /* The mark is removed before the move, which sets it again if the block cannot be
               emptied completely. */
            BF(obj, b)->ucType = (u8)t;
            /* A torn hot block can be moved into the current hot block while that has room, role
               2; if it is full or absent, role 0 gets a new one first. Other blocks use role 1,
               which takes a cold partner along. QNFTL_MoveBlock overrides the role if the block is
               itself current. */
            u32 role;
            if (t == QNFTL_BT_HOT)
                role = (D->uiCurrentHotBlock < obj->uiBlocksPerDie &&
                        BF(obj, D->uiCurrentHotBlock)->usWrittenPages < PPB(obj))
                           ? 2
                           : 0;
            else
                role = 1;
            /* Reason 0 erases the block without testing it: a write cut short is no sign that the
               block is worn. */
            QNFTL_MoveBlock(obj, b, 0, role);
        }
    }
    /* The loops leave the last die selected, so the first one is chosen again for the caller. */
    SET_DIE(obj, 0);
    return obj->errLastError;
}

int in_current_cold_block(QNFTL_DIE_T *D, u32 b) { return in_current_cold_block_impl(D, b); }
