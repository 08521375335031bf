/* Cache map tables, information pages, map lookup and its recovery. */
#include "qnftl_int.h"

/* Bounds the re-entry of information-page writes through compaction. */
u32 guiQNFTLInfoRewriteMax = 3;
static u32 s_InfoDepth;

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
        QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
        u32 rtag[3];
        int rok = QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, rtag, QNFTL_TAG_SIZE, 0);
        int same = rok && !memcmp(pb->puiDataBuffer, data, obj->uiBytesPerPage) && !memcmp(rtag, tag, 12);
        QNFTL_FreePageBuffer(obj);
        if (!rok) {
            QNFTL_printf("[QNFTL\t\t] It's failed to read written info_page.(type=%d, address=%d)\n", type, page);
            QNFTL_ReclaimInfoBlock(obj, *cur, type);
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
    while (D->uiMapBlockCount >= obj->uiMBCntMax && D->uiCurrentMapBlock < obj->uiBlocksPerDie &&
           BF(obj, D->uiCurrentMapBlock)->usWrittenPages >= obj->uiSafePagesPerBlock && guard--) {
        u32 victim;
        if (!QNFTL_ChooseVictimInfoBlock(obj, QNFTL_BT_MAP, &victim, BF(obj, D->uiCurrentMapBlock)->uiVersion))
            break;
        if (old != NONE && BLOCK_OF(obj, old) == victim)
            old = NONE;
        QNFTL_ReclaimInfoBlock(obj, victim, QNFTL_BT_MAP);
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
    if (QNFTL_AllocateInfoBlock(obj, &b, QNFTL_BT_MARK, 0))
        return NONE;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3];
    memset(pb->puiDataBuffer, 0xFF, obj->uiBytesPerPage);
    tag[0] = 0x0CFFFFFFu;
    if (kind == 1) {
        pb->puiDataBuffer[0] = D->uiMoveSourceBlock;
        pb->puiDataBuffer[1] = D->uiMoveDestBlock;
        memcpy(&tag[1], "UPDATE__", 8);
        D->uiUpdateMarkBlock = b;
    } else {
        memcpy(&tag[1], "PMTRCVRY", 8);
        D->uiPMTRecoveryBlock = b;
    }
    BF(obj, b)->usWrittenPages = 1;
    if (!QNFTL_IO_WritePage(obj, b << PSH(obj), pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
        obj->errLastError = QNFTL_ERROR_WRITE;
        QNFTL_printf("[QNFTL\t\t] Marking Write Error : %d(D:%d)", b, obj->uiCurrentDieIndex);
    }
    QNFTL_FreePageBuffer(obj);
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

void QNFTL_ReclaimInfoBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type)
{
    QNFTL_DIE_T *D = DIE(obj);
    if (block >= obj->uiBlocksPerDie)
        return;
    if (type == QNFTL_BT_MAP) {
        u32 ver = (D->uiCurrentMapBlock < obj->uiBlocksPerDie) ? BF(obj, D->uiCurrentMapBlock)->uiVersion + 1 : 0;
        u32 nb;
        if (QNFTL_AllocateInfoBlock(obj, &nb, QNFTL_BT_MAP, ver))
            return;
        D->uiCurrentMapBlock = nb;
        D->uiMapBlockCount++;
        if (D->uiMoveDestBlock != NONE)
            ASRT(obj, D->uiMoveDestBlock == nb);
        D->uiMoveDestBlock = nb;
    } else if (block == D->uiCurrentECBlock) {
        D->uiCurrentECBlock = NONE; /* never append to the block being emptied */
    }
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    u32 tag[3];
    u32 used = BF(obj, block)->usWrittenPages;
    if (used > obj->uiSafePagesPerBlock)
        used = obj->uiSafePagesPerBlock;
    for (u32 n = 0; n < used; n++) {
        u32 page = (block << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, n);
        if (!page_bit(obj, page))
            continue;
        if (!QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0))
            continue;
        u32 t = TAG_TYPE(tag), idx = tag[2];
        if (t == QNFTL_BT_MAP) {
            if (D->uiMoveSourceBlock == NONE)
                D->uiMoveSourceBlock = block;
            if (!obj->pucMLC_LowerPageTable && obj->usECCCodeSize && D->uiUpdateMarkBlock == NONE)
                QNFTL_MarkingBlock(obj, 1);
            if (idx < obj->uiPMDCntMax && D->puiPMD[idx] == page)
                QNFTL_WriteToInfoPage(obj, QNFTL_BT_MAP, idx, pb->puiDataBuffer, tag);
        } else if (t == QNFTL_BT_EC) {
            if (idx < obj->uiECDCntMax && D->puiECD[idx] == page)
                QNFTL_WriteToInfoPage(obj, QNFTL_BT_EC, idx, pb->puiDataBuffer, tag);
        }
    }
    QNFTL_FreePageBuffer(obj);
    if (QNFTL_EraseBlock(obj, block) == QNFTL_ERROR_WRITE)
        return;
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
}

/* ---- lookup ---- */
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
    /* One summary line per scan: a dead device would otherwise log a line
     * per page read and per block searched. */
    u32 searched = 0, reads = 0;
    for (u32 i = n; i-- > 0;) {
        u32 b = blocks[i];
        int found = 0;
        searched++;
        for (u32 s = obj->uiSafePagesPerBlock; s-- > 0;) {
            u32 page = (b << PSH(obj)) + GetPageOffsetOfSafeBlock(obj, s);
            u32 tag[3];
            reads++;
            if (!QNFTL_IO_ReadSpare(obj, page, tag, QNFTL_TAG_SIZE)) {
                continue;
            }
            if (tag[2] != k || page == broken)
                continue;
            if (TAG_TYPE(tag) != QNFTL_BT_MAP) {
                QNFTL_printf("[QNFTL\t\t] Found %d DirecIndex (PPA:0x%x) but It's not a map block!!\n", k, page);
                continue;
            }
            QNFTL_printf("[QNFTL\t\t] Die(%d) MappingTablePageAddress = %d in %d block\n", obj->uiCurrentDieIndex,
                         page, b);
            QNFTL_printf("[QNFTL\t\t] PageCount=%d\n", BF(obj, b)->usWrittenPages);
            QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
            if (QNFTL_IO_ReadPage(obj, page, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
                u32 old = D->puiPMD[k];
                obj->errLastError = QNFTL_SUCCESS;
                if (QNFTL_WriteToInfoPage(obj, QNFTL_BT_MAP, k, pb->puiDataBuffer, tag) == QNFTL_SUCCESS) {
                    if (old != NONE && old != D->puiPMD[k])
                        Invalidate_Page(obj, old);
                    QNFTL_printf("[QNFTL\t\t] Broken MappingTablePageAddr is replaced. (0x%x -> 0x%x)\n", broken,
                                 D->puiPMD[k]);
                    found = 1;
                }
            } else {
                QNFTL_printf("[QNFTL\t\t] Previous Block is not found!!\n");
            }
            QNFTL_FreePageBuffer(obj);
            if (found) {
                QNFTL_printf("[QNFTL\t\t] Map index %d: %d block(s) searched, %d page(s) read\n", k, searched,
                             reads);
                return 1;
            }
        }
    }
    QNFTL_printf("[QNFTL\t\t] Map index %d: %d block(s) searched, %d page(s) read\n", k, searched, reads);
    QNFTL_MarkingBlock(obj, 0);
    obj->errLastError = QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO;
    return 0;
}

/* Reads map page k into the map table buffer; 1 when it holds k afterwards. */
static int load_mtb(QNFTL_OBJECT_T *obj, u32 k)
{
    QNFTL_DIE_T *D = DIE(obj);
    for (int round = 0; round < 2; round++) {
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
            if (QNFTL_IO_IsReadReclaimRequired(obj) == 1)
                QNFTL_UpdateMappingTable(obj, k, D->puiMTB, tag);
            return 1;
        }
        if (!map_recovery(obj, k, page))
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
    if (D->puiPMD[k] == NONE)
        return NONE;
    int r = load_mtb(obj, k);
    if (r <= 0) {
        if (r < 0 && lost)
            *lost = 1;
        return NONE;
    }
    u32 v = D->puiMTB[qnftl_map_slot(obj, L)];
    if (v != NONE && v >= DIE_PAGES(obj)) {
        ASRT(obj, 0);
        if (lost)
            *lost = 1;
        return NONE;
    }
    return v;
}

u32 QNFTL_GetPhysicalPageAddressFromMBA(QNFTL_OBJECT_T *obj, u32 L) { return qnftl_map_lookup(obj, L, NULL); }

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

int qnftl_load_map_page(QNFTL_OBJECT_T *obj, u32 k, u32 *buf, u32 *tag)
{
    QNFTL_DIE_T *D = DIE(obj);
    int r = (D->puiPMD[k] == NONE) ? 0 : load_mtb(obj, k);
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

void QNFTL_Init_CollectMapBlocks_MakePMD(QNFTL_OBJECT_T *obj)
{
    QNFTL_DIE_T *D = DIE(obj);
    u32 blocks[MAX_INFO_BLOCKS], n;
    u32 broken[MAX_INFO_BLOCKS], nbroken = 0;
    struct {
        u32 index, page;
    } reclaim[30];
    u32 nreclaim = 0;

    for (u32 i = 0; i < obj->uiPMDCntMax; i++)
        D->puiPMD[i] = NONE;
    D->uiCurrentMapBlock = D->uiMTBIndex = D->uiCacheAllocCursor = D->uiInfoAllocCursor = NONE;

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
                if (!obj->pucMLC_LowerPageTable && obj->usECCCodeSize && nbroken < MAX_INFO_BLOCKS)
                    broken[nbroken++] = b;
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

    for (u32 i = 0; i < nbroken; i++)
        if (BF(obj, broken[i])->ucType == QNFTL_BT_MAP)
            QNFTL_ReclaimInfoBlock(obj, broken[i], QNFTL_BT_MAP);

    for (u32 r = 0; r < nreclaim; r++) {
        u32 k = reclaim[r].index, tag[3];
        if (D->puiPMD[k] != reclaim[r].page)
            continue;
        QNFTL_PAGE_BUFFER_T *b2 = QNFTL_AllocatePageBuffer(obj);
        if (QNFTL_IO_ReadPage(obj, reclaim[r].page, b2->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0)) {
            if (tag[2] != k)
                QNFTL_printf("[QNFTL\t\t] [InfoBlock] Find Directory Index Error [List:%d] [Tag:%d] \n", k, tag[2]);
            else
                QNFTL_UpdateMappingTable(obj, k, b2->puiDataBuffer, tag);
        }
        QNFTL_FreePageBuffer(obj);
    }
}
