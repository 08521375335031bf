/* Read-only areas: unmapped pages counted over good blocks, MTD pages, format. */
#include "qnftl_int.h"

#define YAFFS_TAG_SIZE 20

static u32 area_pages(QNFTL_OBJECT_T *obj, u32 area) { return (u32)obj->usROAreaBlockCount[area] << PSH(obj); }

/* Area index and page range; out-of-range requests never wrap. */
static int range_ok(QNFTL_OBJECT_T *obj, u32 area, u32 page, u32 count)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return 0;
    }
    u32 n = area_pages(obj, area);
    return page < n && count <= n - page;
}

static int usable(QNFTL_OBJECT_T *obj, u32 b)
{
    if (BF(obj, b)->ucType == QNFTL_BT_UNCHECKED)
        QNFTL_EvaluateFreeBlock(obj, b);
    return BF(obj, b)->ucType != QNFTL_BT_BAD;
}

u32 QNFTL_RO_Area_SearchPhysicalPageAddress(QNFTL_OBJECT_T *obj, u32 area, u32 page)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return NONE;
    }
    ASRT(obj, page < area_pages(obj, area));
    u32 n = (page >> PSH(obj)) + 1;
    for (u32 b = obj->uiROAreaBaseBlockAddress[area]; b < obj->uiBlocksPerDie; b++)
        for (u32 d = 0; d < obj->uiDieCount; d++) {
            SET_DIE(obj, d);
            if (usable(obj, b) && --n == 0)
                return (b << PSH(obj)) + (page & (PPB(obj) - 1));
        }
    SET_DIE(obj, 0);
    return NONE;
}

static void ro_tag(u32 *tag, u32 page) { TAG_MAKE(tag, QNFTL_BT_RO, NONE, page); }

/* Brings block B of the current die to the point where index i may be
 * programmed next: an earlier or equal page written means erase, skipped
 * pages get filler. */
static QNFTL_ERROR_T prepare(QNFTL_OBJECT_T *obj, u32 B, u32 i)
{
    QNFTL_BLOCK_FEATURE_T *bf = BF(obj, B);
    if (bf->ucType != QNFTL_BT_RO || bf->usWrittenPages > i) {
        if (bf->ucType != QNFTL_BT_FREE || bf->usWrittenPages) {
            QNFTL_ERROR_T r = QNFTL_EraseBlock(obj, B);
            if (r)
                return r;
        }
        bf->ucType = QNFTL_BT_RO;
        bf->usWrittenPages = 0;
    }
    if (bf->usWrittenPages < i) {
        QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
        if (!pb)
            return QNFTL_ERROR_MEMORY_ALLOCATION;
        u32 tag[3];
        ro_tag(tag, NONE);
        memset(pb->puiDataBuffer, 0xFF, obj->uiBytesPerPage);
        for (u32 p = bf->usWrittenPages; p < i; p++)
            QNFTL_IO_WritePage(obj, (B << PSH(obj)) + p, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0);
        QNFTL_FreePageBuffer(obj);
    }
    bf->usWrittenPages = (u16)(i + 1);
    return QNFTL_SUCCESS;
}

static int aligned(const void *p) { return ((uintptr_t)p & 3) == 0; }

/* Programs one page from buf (copied through a page buffer when unaligned). */
static int program(QNFTL_OBJECT_T *obj, u32 phys, const void *buf, const u32 *tag, u32 tagSize)
{
    if (aligned(buf))
        return QNFTL_IO_WritePage(obj, phys, buf, tag, tagSize, 0);
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return 0;
    memcpy(pb->puiDataBuffer, buf, obj->uiBytesPerPage);
    int ok = QNFTL_IO_WritePage(obj, phys, pb->puiDataBuffer, tag, tagSize, 0);
    QNFTL_FreePageBuffer(obj);
    return ok;
}

QNFTL_ERROR_T QNFTL_RO_Area_WritePage(QNFTL_OBJECT_T *obj, u32 area, u32 page, const void *buffer, u32 count)
{
    if (!range_ok(obj, area, page, count))
        return QNFTL_ERROR_WRONG_PARAMETER;
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    const u8 *src = buffer;
    for (u32 k = 0; k < count; k++, src += obj->uiBytesPerPage) {
        u32 phys = QNFTL_RO_Area_SearchPhysicalPageAddress(obj, area, page + k);
        if (phys == NONE) {
            r = QNFTL_ERROR;
            break;
        }
        r = prepare(obj, BLOCK_OF(obj, phys), phys & (PPB(obj) - 1));
        if (r)
            break;
        u32 tag[3];
        ro_tag(tag, page + k);
        if (!program(obj, phys, src, tag, QNFTL_TAG_SIZE)) {
            /* Reported, not retired: later pages of the area would shift. */
            ASRT(obj, 0);
            r = QNFTL_ERROR_WRITE;
            break;
        }
    }
    SET_DIE(obj, 0);
    return r;
}

/* A page's tag: its own number, or none at all (erased or filler). */
static void check_tag(QNFTL_OBJECT_T *obj, const u32 *tag, u32 page)
{
    if (tag[2] != NONE)
        ASRT(obj, tag[2] == page);
    else
        ASRT(obj, TAG_ERASED(tag) || TAG_TYPE(tag) == QNFTL_BT_RO);
}

QNFTL_ERROR_T QNFTL_RO_Area_ReadPage(QNFTL_OBJECT_T *obj, u32 area, u32 page, void *buffer, u32 count)
{
    if (!range_ok(obj, area, page, count))
        return QNFTL_ERROR_WRONG_PARAMETER;
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    u8 *dst = buffer;
    u32 tag[3];
    for (u32 k = 0; k < count; k++, dst += obj->uiBytesPerPage) {
        u32 phys = QNFTL_RO_Area_SearchPhysicalPageAddress(obj, area, page + k);
        if (phys == NONE) {
            r = QNFTL_ERROR_READ;
            continue;
        }
        if (aligned(dst)) {
            if (!QNFTL_IO_ReadPage(obj, phys, (u32 *)dst, tag, QNFTL_TAG_SIZE, 0)) {
                QNFTL_printf("[QNFTL\t\t] [RO_1]page(%d) read failure.\n", page + k);
                r = QNFTL_ERROR_READ;
                continue;
            }
        } else {
            QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
            int ok = pb && QNFTL_IO_ReadPage(obj, phys, pb->puiDataBuffer, tag, QNFTL_TAG_SIZE, 0);
            if (ok)
                memcpy(dst, pb->puiDataBuffer, obj->uiBytesPerPage);
            if (pb)
                QNFTL_FreePageBuffer(obj);
            if (!ok) {
                QNFTL_printf("[QNFTL\t\t] [RO_2]page(%d) read failure.\n", page + k);
                r = QNFTL_ERROR_READ;
                continue;
            }
        }
        check_tag(obj, tag, page + k);
    }
    SET_DIE(obj, 0);
    return r;
}

QNFTL_ERROR_T QNFTL_RO_Area_ReadSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, void *buffer, u32 count)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    u32 S = obj->uiSectorsPerPage, total = area_pages(obj, area) * S;
    if (sector >= total || count > total - sector)
        return QNFTL_ERROR_WRONG_PARAMETER;
    if (obj->uiFlags & QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK)
        ASRT(obj, 0);
    obj->uiFlags |= QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    u8 *out = buffer, *temp = (u8 *)obj->puiROTempPageBuffer;
    u32 page = sector / S, off = sector % S;
    while (count) {
        if (off || count < S) {
            u32 n = S - off < count ? S - off : count;
            if (QNFTL_RO_Area_ReadPage(obj, area, page, temp, 1))
                r = QNFTL_ERROR_READ;
            memcpy(out, temp + off * 512, n * 512);
            out += n * 512;
            count -= n;
            off = 0;
            page++;
            continue;
        }
        u32 whole = count / S;
        if (QNFTL_RO_Area_ReadPage(obj, area, page, out, whole))
            r = QNFTL_ERROR_READ;
        out += whole * S * 512;
        count -= whole * S;
        page += whole;
    }
    obj->uiFlags &= ~QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
    return r;
}

QNFTL_ERROR_T QNFTL_MTD_Area_WritePage(QNFTL_OBJECT_T *obj, u32 area, u32 page, const void *buffer, void *tag,
                                       int bUseYaffs)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    if (page >= area_pages(obj, area)) {
        QNFTL_printf("[QNFTL\t\t]  Input Wrong Page Address [uiROAreaPageCount:%d][uiPageAddr:%d] \n",
                     area_pages(obj, area), page);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    u32 phys = QNFTL_RO_Area_SearchPhysicalPageAddress(obj, area, page);
    if (phys == NONE)
        return QNFTL_ERROR;
    u32 rotag[3], tagSize = QNFTL_TAG_SIZE;
    const u32 *t = rotag;
    if (bUseYaffs) {
        t = tag;
        tagSize = YAFFS_TAG_SIZE;
    } else {
        ro_tag(rotag, page);
        memcpy(tag, rotag, sizeof rotag);
    }
    u32 yt[YAFFS_TAG_SIZE / 4];
    if (bUseYaffs && !aligned(tag)) {
        memcpy(yt, tag, sizeof yt);
        t = yt;
    }
    QNFTL_ERROR_T r = prepare(obj, BLOCK_OF(obj, phys), phys & (PPB(obj) - 1));
    if (!r && !program(obj, phys, buffer, t, tagSize)) {
        ASRT(obj, 0);
        r = QNFTL_ERROR_WRITE;
    }
    SET_DIE(obj, 0);
    return r;
}

QNFTL_ERROR_T QNFTL_MTD_Area_ReadPage(QNFTL_OBJECT_T *obj, u32 area, u32 page, void *buffer, void *tag,
                                      int bUseYaffs)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    if (page >= area_pages(obj, area)) {
        QNFTL_printf("[QNFTL\t\t]  Input Wrong Page Address [uiROAreaPageCount:%d][uiPageAddr:%d] \n",
                     area_pages(obj, area), page);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    u32 phys = QNFTL_RO_Area_SearchPhysicalPageAddress(obj, area, page);
    if (phys == NONE)
        return QNFTL_ERROR_READ;
    QNFTL_PAGE_BUFFER_T *pb = QNFTL_AllocatePageBuffer(obj);
    if (!pb)
        return QNFTL_ERROR_MEMORY_ALLOCATION;
    u32 t[YAFFS_TAG_SIZE / 4];
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    int ok = QNFTL_IO_ReadPage(obj, phys, pb->puiDataBuffer, t, bUseYaffs ? YAFFS_TAG_SIZE : QNFTL_TAG_SIZE, 0);
    memcpy(buffer, pb->puiDataBuffer, obj->uiBytesPerPage);
    if (bUseYaffs) {
        memcpy(tag, t, YAFFS_TAG_SIZE);
    } else if (!ok) {
        QNFTL_printf("[QNFTL\t\t] page(%d) read failure.\n", page);
        r = QNFTL_ERROR_READ;
    } else {
        check_tag(obj, t, page);
        memcpy(tag, t, QNFTL_TAG_SIZE);
    }
    QNFTL_FreePageBuffer(obj);
    SET_DIE(obj, 0);
    return r;
}

QNFTL_ERROR_T QNFTL_RO_Area_Erase(QNFTL_OBJECT_T *obj, u32 area, u32 page, int isWholeArea)
{
    if (area >= QNFTL_RO_AREA_COUNT) {
        ASRT(obj, 0);
        return QNFTL_ERROR_WRONG_PARAMETER;
    }
    QNFTL_ERROR_T r = QNFTL_SUCCESS;
    if (isWholeArea) {
        u32 left = obj->usROAreaBlockCount[area];
        for (u32 b = obj->uiROAreaBaseBlockAddress[area]; left && b < obj->uiBlocksPerDie; b++)
            for (u32 d = 0; left && d < obj->uiDieCount; d++) {
                SET_DIE(obj, d);
                if (usable(obj, b) && QNFTL_EraseBlock(obj, b) == QNFTL_SUCCESS)
                    left--;
            }
        if (left)
            r = QNFTL_ERROR;
    } else if (page >= area_pages(obj, area)) {
        ASRT(obj, 0);
        r = QNFTL_ERROR_WRONG_PARAMETER;
    } else {
        u32 phys = QNFTL_RO_Area_SearchPhysicalPageAddress(obj, area, page);
        r = phys == NONE ? QNFTL_ERROR : QNFTL_EraseBlock(obj, BLOCK_OF(obj, phys));
    }
    SET_DIE(obj, 0);
    return r;
}

int QNFTL_Format(QNFTL_OBJECT_T *obj, u32 type, void (*progress)(u32 done, u32 total))
{
    u32 total = obj->uiDieCount * obj->uiBlocksPerDie, done = 0;
    for (u32 d = 0; d < obj->uiDieCount; d++) {
        SET_DIE(obj, d);
        for (u32 b = 0; b < obj->uiBlocksPerDie; b++) {
            if (type == 0) {
                if (usable(obj, b))
                    QNFTL_EraseBlock(obj, b);
            } else if (type == 1) {
                QNFTL_TestAndEraseBlock(obj, b);
            } else if (type == 2) {
                QNFTL_EraseBlock(obj, b);
            } else {
                ASRT(obj, 0);
            }
            if (progress)
                progress(++done, total);
        }
    }
    SET_DIE(obj, 0);
    return (int)obj->uiDieCount;
}
