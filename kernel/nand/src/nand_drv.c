/* The block driver's interface: drive 0, its static tables, areas, the
 * read-only write cache, requests, firmware and serial number. */
#include "nand_drv.h"

#include "qnftl_int.h"

/* Bytes per page buffer slot: the data comes first and the tags start at PAGE_BYTESIZE_MAX. It is
   a multiple of 4, so each slot starts on a word boundary of the u32 array. */
#define PB_STRIDE 17036
#define ASSERT_LINE "[NAND\t\t] [ASSERT] %s:%d: %s\n"

/* The single object behind the whole interface. The drive number does not select another one, so
   all calls share its state. */
static QNFTL_OBJECT_T s_NAND_QnftlObj;
/* RAM copy of the user table that goes into the golden block. Reading the serial number or
   updating firmware replaces it with the stored one, so a change made only here can be lost. */
static NAND_USER_INFO_TABLE s_NandUserInfoTable;
static NAND_ERROR_T s_NAND_DRV_errorDrive;
static u32 s_NAND_uiPageBuffer[4 * PB_STRIDE / 4];
static u32 s_NAND_uiROTempPageBuffer[PAGE_BYTESIZE_MAX / 4];
static u32 s_NAND_uiRWTempPageBuffer[PAGE_BYTESIZE_MAX / 4];
static u32 s_RO_Area_uiPageBuffer[PAGE_BYTESIZE_MAX / 4];
/* 0xFF means the write cache is empty. It is set and cleared together with the sector address
   below. */
static u8 s_RO_Area_ucCurrentAreaIndex = 0xFF;
/* Points one past the last cached sector, not at the first. With 16 sectors per page, sectors 50
   to 54 leave 55 here, and 55 / 16 still gives page 3. */
static u32 s_RO_Area_uiCurrentSectorAddress = 0xFFFFFFFFu;
static QNFTL_DIE_T s_NAND_Die[DIE_COUNT_MAX];
static QNFTL_BLOCK_FEATURE_T s_NAND_BlockFeature[DIE_COUNT_MAX][BLOCK_COUNT_MAX];
static u32 s_NAND_uiPMD[DIE_COUNT_MAX][2048];
static u32 s_NAND_uiMTB[DIE_COUNT_MAX][4096];
static QNFTL_CMT_T s_NAND_CMT[DIE_COUNT_MAX][6];
static QNFTL_CMT_ENTRY_T s_NAND_Entry[DIE_COUNT_MAX][6 * 256];
static u32 s_NAND_uiECD[DIE_COUNT_MAX][16];
static u8 s_NAND_ucPageStatus[DIE_COUNT_MAX][262144];
static int s_ImageBaseOffset;

static QNFTL_OBJECT_T *OBJ(void) { return &s_NAND_QnftlObj; }

/* ---- initialisation ---- */
static void print_areas(QNFTL_OBJECT_T *o)
{
    printk("[NAND\t\t] Die=%d, B/D=%d, P/B=%d, Pg=%d CW=%d Pln/D=%d\n", (int)o->uiDieCount, (int)o->uiBlocksPerDie,
           (int)o->uiPagesPerBlock, (int)o->uiBytesPerPage, (int)o->uiCodeWordSize, (int)o->ucPlaneCount);
    printk("[NAND\t\t] [RO]");
    for (u32 a = 0; a < 4; a++) {
        u32 n = QNFTL_Area_GetTotalSectorCount(o, a);
        if (n)
            printk(" %d:%d", (int)a, (int)n);
    }
    printk(" sectors\n");
    /* The rewritable areas are listed only once their blocks are collected, a step NAND_Init
       leaves out for its two short types. */
    if (!COLLECTED(o))
        return;
    printk("[NAND\t\t] [RW]");
    for (u32 a = 4; a < 10; a++) {
        u32 n = QNFTL_Area_GetTotalSectorCount(o, a);
        /* Area 9 is printed as the data area; it is the one NAND_ReadSector reaches as index 5,
           since rewritable areas are numbered from 4 here. */
        if (n && a < 9)
            printk(" %d:%d", (int)a, (int)n);
        else if (n)
            printk(" Data:%d", (int)n);
    }
    printk(" sectors\n");
}

/* Builds the drive in a fixed order: buffers, chip geometry, block scan, golden block, then the
   rewritable areas. Each step uses what the earlier ones put in the object. An error return leaves
   the object partly filled, so no other call should follow until an initialisation succeeds. */
NAND_ERROR_T NAND_Init(u32 uiDrvNum, NAND_INIT_TYPE_T eType, NAND_ProgressHandler fnProgressHandler)
{
    (void)fnProgressHandler;
    const char *text;
    printk("[NAND\t\t] V8.%d.%d\n", (int)QNFTL_GetDriverVersion(&text), NAND_DRIVER_REVISION);
    if (uiDrvNum != 0)
        return NAND_ERROR_WRONG_PARAMETER;
    QNFTL_OBJECT_T *o = OBJ();
    memset(o, 0, sizeof *o);
    o->uiRelevantCS = 15;
    /* A repeated initialisation drops a page still waiting in the write cache. Call
       NAND_RO_Area_Flush_WriteCache first if its sectors matter. */
    s_RO_Area_ucCurrentAreaIndex = 0xFF;
    s_RO_Area_uiCurrentSectorAddress = 0xFFFFFFFFu;
    QNFTL_BUFFER_PER_DIE_T per[DIE_COUNT_MAX];
    for (int d = 0; d < DIE_COUNT_MAX; d++)
        per[d] = (QNFTL_BUFFER_PER_DIE_T){&s_NAND_Die[d], sizeof s_NAND_Die[d], s_NAND_BlockFeature[d],
                                          sizeof s_NAND_BlockFeature[d], s_NAND_uiPMD[d], s_NAND_uiMTB[d],
                                          s_NAND_CMT[d], sizeof s_NAND_CMT[d], s_NAND_Entry[d],
                                          sizeof s_NAND_Entry[d], s_NAND_uiECD[d], s_NAND_ucPageStatus[d]};
    /* The counts repeat the dimensions of the static arrays by hand, so resizing an array means
       changing its number here as well. The entry array holds 6 * 256 = 1536 entries per die. */
    QNFTL_BUFFER_TABLE_T table = {per, BLOCK_COUNT_MAX, 2048, 6, 256, 16, 262144};
    if (QNFTL_Init_Buffer(o, &table, DIE_COUNT_MAX)) {
        printk("[NAND\t\t] -NAND_Init: QNFTL_Init_Buffer() is failed.\n");
        return NAND_ERROR_MEMORY_ALLOCATION;
    }
    /* Slot 1, for instance, has its data at byte 17036 and its tags at 17036 + PAGE_BYTESIZE_MAX. */
    for (int k = 0; k < 4; k++) {
        o->sPageBuffer[k].puiDataBuffer = (u32 *)((u8 *)s_NAND_uiPageBuffer + k * PB_STRIDE);
        o->sPageBuffer[k].puiTagBuffer = (u32 *)((u8 *)s_NAND_uiPageBuffer + k * PB_STRIDE + PAGE_BYTESIZE_MAX);
    }
    o->puiROTempPageBuffer = s_NAND_uiROTempPageBuffer;
    /* The memset left 0 here, which is a real page address; all ones marks the buffer as holding
       no page. */
    o->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
    o->puiRWTempPageBuffer = s_NAND_uiRWTempPageBuffer;
    o->uiFlags &= ~QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
    if (QNFTL_Init_Query_NANDFeature(o)) {
        printk("[NAND\t\t] -NAND_Init: QNFTL_Init_Query_NANDFeature() is failed.\n");
        return NAND_ERROR_INIT_FAILURE;
    }
    /* The static arrays are sized by these four limits, so a chip beyond one of them needs that
       limit raised. The checks print and do not return. */
    if (!(o->uiBytesPerPage <= PAGE_BYTESIZE_MAX))
        printk(ASSERT_LINE, "NAND_Init", __LINE__, "pQnftlObj->uiBytesPerPage <= PAGE_BYTESIZE_MAX");
    if (!(o->uiBlocksPerDie <= BLOCK_COUNT_MAX))
        printk(ASSERT_LINE, "NAND_Init", __LINE__, "pQnftlObj->uiBlocksPerDie <= BLOCK_COUNT_MAX");
    if (!(o->uiPagesPerBlock <= PAGES_PER_BLOCK_MAX))
        printk(ASSERT_LINE, "NAND_Init", __LINE__, "pQnftlObj->uiPagesPerBlock <= PAGES_PER_BLOCK_MAX");
    if (!(o->uiDieCount <= DIE_COUNT_MAX))
        printk(ASSERT_LINE, "NAND_Init", __LINE__, "pQnftlObj->uiDieCount <= DIE_COUNT_MAX");
    NAND_IO_SuppressMessage(1);
    QNFTL_Init_Blocks(o, 0);
    /* A cut in a golden block rewrite leaves its backup: restore from it. */
    QNFTL_FW_Restore_GoldenBlock(o, sizeof s_NandUserInfoTable);
    /* Verified after the restore, so that a golden block just brought back from its backup is the
       one judged. The exact error stays in the object; the caller sees only the area-change code. */
    o->errLastError = QNFTL_FW_Verify_GoldenInfo(o, NULL);
    if (o->errLastError) {
        printk("[NAND\t\t] -NAND_Init: Area Info. is not verified.\n");
        return NAND_ERROR_INIT_AREA_CHANGE;
    }
    /* The two short types stop before the rewritable areas are collected, which leaves the
       read-only areas and the golden data set up. */
    if (eType != NAND_INIT_TYPE_FAST && eType != NAND_INIT_TYPE_SKIP_BLOCK_INIT) {
        QNFTL_Init_Collect_RW_Blocks(o);
        QNFTL_PMT_Check(o);
    }
    print_areas(o);
    return NAND_SUCCESS;
}

void NAND_Resume(void)
{
    QNFTL_OBJECT_T *o = OBJ();
    /* Power has to be back before the resets go out. The die count comes from NAND_Init, so
       without an earlier initialisation the loop resets nothing. */
    NAND_IO_PowerUp();
    for (u32 d = 0; d < o->uiDieCount; d++)
        NAND_IO_Reset((u16)d, (o->uiBL1_MediaType >> 1) & 1);
}

void NAND_Suspend(void) { NAND_IO_PowerDown(); }

/* ---- sectors ---- */
int NAND_ReadSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer)
{
    (void)uiDrvNum;
    /* Index 5 is area 9 of the NAND_Area_ calls (9 - 4). Every error code is reduced to -1. */
    return QNFTL_ReadSector(OBJ(), 5, uiSectorAddress, pvBuffer, uiSectorCount) ? -1 : 0;
}

int NAND_WriteSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, const void *pvBuffer)
{
    (void)uiDrvNum;
    return QNFTL_WriteSector(OBJ(), 5, uiSectorAddress, pvBuffer, uiSectorCount) ? -1 : 0;
}

/* Only the markers are reset. The old bytes stay in the buffer, which is why ro_cache_write fills
   it with 0xFF before reusing it. */
static void cache_empty(void)
{
    s_RO_Area_ucCurrentAreaIndex = 0xFF;
    s_RO_Area_uiCurrentSectorAddress = 0xFFFFFFFFu;
}

/* Writes the pending page as a whole, with 0xFF in the sectors nobody supplied. An empty cache
   counts as success. The cache is emptied even when the write fails, so the data is not retried
   and the -1 must not be ignored. */
int NAND_RO_Area_Flush_WriteCache(u32 uiDrvNum)
{
    (void)uiDrvNum;
    QNFTL_OBJECT_T *o = OBJ();
    int r = 0;
    if (s_RO_Area_ucCurrentAreaIndex != 0xFF && s_RO_Area_uiCurrentSectorAddress != 0xFFFFFFFFu &&
        QNFTL_RO_Area_WritePage(o, s_RO_Area_ucCurrentAreaIndex,
                                s_RO_Area_uiCurrentSectorAddress / o->uiSectorsPerPage, s_RO_Area_uiPageBuffer, 1))
        r = -1;
    cache_empty();
    return r;
}

/* The stored error stays until NAND_SetLastError changes it; neither a later success nor NAND_Init
   clears it. */
static void wrong_parameter(u32 drv)
{
    if (drv == 0)
        s_NAND_DRV_errorDrive = NAND_ERROR_WRONG_PARAMETER;
}

/* Areas 0 to 3 are read-only areas with their own page layer; 4 to 9 are rewritable and are passed
   down as 0 to 5. */
int NAND_Area_ReadSector(u32 uiDrvNum, u32 uiAreaIndex, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer)
{
    if (uiAreaIndex > 9) {
        wrong_parameter(uiDrvNum);
        return -1;
    }
    if (uiAreaIndex <= 3) {
        /* Flushed first so that the read also sees sectors that were written but are still in the
           cache. */
        if (NAND_RO_Area_Flush_WriteCache(uiDrvNum))
            return -1;
        return QNFTL_RO_Area_ReadSector(OBJ(), uiAreaIndex, uiSectorAddress, pvBuffer, uiSectorCount) ? -1 : 0;
    }
    return QNFTL_ReadSector(OBJ(), uiAreaIndex - 4, uiSectorAddress, pvBuffer, uiSectorCount) ? -1 : 0;
}

/* Splits a write into a head that fills the open page, whole pages sent directly, and a tail kept
   in the cache. With 16 sectors per page, 40 sectors from 50 give a head of 14 (50 to 63, page 3),
   one whole page (64 to 79) and a tail of 10 on page 5, leaving 90 as the cached address. Tail
   sectors reach the flash only with a later write or flush. */
static int ro_cache_write(u32 drv, u32 area, u32 address, u32 count, const u8 *src)
{
    QNFTL_OBJECT_T *o = OBJ();
    u32 S = o->uiSectorsPerPage, page = address / S, off = address % S;
    u8 *cache = (u8 *)s_RO_Area_uiPageBuffer;
    /* The cache holds one page of one area, so moving to another page or area writes the old one
       out. An empty cache also takes this path, where the flush does nothing and the buffer is
       prepared. */
    if (s_RO_Area_ucCurrentAreaIndex != area ||
        (s_RO_Area_uiCurrentSectorAddress != 0xFFFFFFFFu && s_RO_Area_uiCurrentSectorAddress / S != page)) {
        if (NAND_RO_Area_Flush_WriteCache(drv))
            return -1;
        /* Sectors that are never supplied then go out as 0xFF, the erased state of NAND. */
        memset(cache, 0xFF, o->uiBytesPerPage);
    }
    if (off) {
        /* The head ends at the page boundary or with the data, whichever comes first. */
        u32 n = S - off < count ? S - off : count;
        memcpy(cache + off * 512, src, n * 512);
        s_RO_Area_ucCurrentAreaIndex = (u8)area;
        s_RO_Area_uiCurrentSectorAddress = page * S + off + n;
        src += n * 512;
        count -= n;
        /* A page filled to its end is written at once. Left in the cache, its address would
           already belong to the next page: 64 / 16 is 4, not 3. */
        if (n == S - off) {
            QNFTL_ERROR_T r = QNFTL_RO_Area_WritePage(o, area, page, cache, 1);
            /* Emptied before the result is tested, so a failed page is not written a second time
               by the next flush. */
            cache_empty();
            if (r)
                return -1;
            page++;
        }
    }
    /* If the cache still holds something here, it is this same first page, which the caller now
       replaces completely, so dropping it loses nothing. */
    if (count / S) {
        QNFTL_ERROR_T r = QNFTL_RO_Area_WritePage(o, area, page, src, count / S);
        cache_empty();
        if (r)
            return -1;
        /* page and src must move on before count is cut down to the remainder, as both are worked
           out from the old count. */
        page += count / S;
        src += (count / S) * S * 512;
        count %= S;
    }
    if (count) {
        if (!(count < S))
            printk(ASSERT_LINE, "NAND_RO_Area_WriteSector", __LINE__, "uiSectorCount < uiSectorsPerPage");
        /* After a head or whole-page step the buffer still has old bytes. A cache that is open on
           this page keeps its contents, and the tail overwrites just its first sectors. */
        if (s_RO_Area_ucCurrentAreaIndex == 0xFF)
            memset(cache, 0xFF, o->uiBytesPerPage);
        memcpy(cache, src, count * 512);
        s_RO_Area_ucCurrentAreaIndex = (u8)area;
        s_RO_Area_uiCurrentSectorAddress = page * S + count;
    }
    return 0;
}

int NAND_Area_WriteSector(u32 uiDrvNum, u32 uiAreaIndex, u32 uiSectorAddress, u32 uiSectorCount,
                          const void *pvBuffer)
{
    if (uiAreaIndex > 9) {
        wrong_parameter(uiDrvNum);
        return -1;
    }
    if (uiAreaIndex <= 3)
        return ro_cache_write(uiDrvNum, uiAreaIndex, uiSectorAddress, uiSectorCount, pvBuffer);
    /* The pending read-only page goes out before any rewritable data. If that fails, nothing is
       written to the requested area. */
    if (NAND_RO_Area_Flush_WriteCache(uiDrvNum))
        return -1;
    return QNFTL_WriteSector(OBJ(), uiAreaIndex - 4, uiSectorAddress, pvBuffer, uiSectorCount) ? -1 : 0;
}

u32 NAND_Area_GetTotalSectorCount(u32 uiDrvNum, u32 uiAreaIndex)
{
    (void)uiDrvNum;
    return QNFTL_Area_GetTotalSectorCount(OBJ(), uiAreaIndex);
}

int NAND_Area_GetCount(void) { return 10; }

/* This call and NAND_HDWriteSector always fail and leave the buffer untouched. */
int NAND_HDReadSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer)
{
    (void)uiDrvNum, (void)uiSectorAddress, (void)uiSectorCount, (void)pvBuffer;
    return -1;
}

int NAND_HDWriteSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, const void *pvBuffer)
{
    (void)uiDrvNum, (void)uiSectorAddress, (void)uiSectorCount, (void)pvBuffer;
    return -1;
}

/* ---- MTD ---- */
int NAND_MTD_Area_ReadPage(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddress, void *pvBuffer, void *pvTag,
                           int bUseYaffs)
{
    /* Page access exists only for the read-only areas. It goes around the sector write cache, so a
       caller mixing both has to flush the cache first. */
    if (uiAreaIndex > 3) {
        wrong_parameter(uiDrvNum);
        return -1;
    }
    return QNFTL_MTD_Area_ReadPage(OBJ(), uiAreaIndex, uiPageAddress, pvBuffer, pvTag, bUseYaffs) ? -1 : 0;
}

int NAND_MTD_Area_WritePage(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddress, const void *pvBuffer, void *pvTag,
                            int bUseYaffs)
{
    if (uiAreaIndex > 3) {
        wrong_parameter(uiDrvNum);
        return -1;
    }
    /* Unlike the read, this passes the lower layer's code through, so test for nonzero rather than
       for -1. */
    return QNFTL_MTD_Area_WritePage(OBJ(), uiAreaIndex, uiPageAddress, pvBuffer, pvTag, bUseYaffs);
}

int NAND_MTD_Area_Erase(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddr, int isWholeArea)
{
    /* The area index is checked by the erase itself; only its wrong-parameter result becomes -1
       and is recorded, while other codes are returned as they are. */
    QNFTL_ERROR_T r = QNFTL_RO_Area_Erase(OBJ(), uiAreaIndex, uiPageAddr, isWholeArea);
    if (r == QNFTL_ERROR_WRONG_PARAMETER) {
        wrong_parameter(uiDrvNum);
        return -1;
    }
    return r;
}

/* Writes one page per call. Partitions 1, 3 and 4 map to areas 0, 1 and 3, and only 4 carries
   YAFFS tags. */
int NAND_MTD_Update(u32 PageOffset, const void *DataBuffer, int partition_type)
{
    QNFTL_OBJECT_T *o = OBJ();
    u32 area;
    int yaffs = 0;
    switch (partition_type) {
    case 1:
        area = 0;
        break;
    case 3:
        area = 1;
        break;
    case 4:
        area = 3;
        yaffs = 1;
        break;
    default:
        /* Writing area 0 for an unknown partition would overwrite a kernel image. */
        printk("[NAND\t\t]  Write Unknowed Partition : %d  \n", partition_type);
        return -1;
    }
    /* Page 0 starts a new image by erasing the whole area. It has to be sent first, and sending it
       again wipes the pages written since. */
    if (PageOffset == 0) {
        printk("[NAND\t\t]  Erase MTD Area : %d\n", (int)area);
        QNFTL_RO_Area_Erase(o, area, 0, 1);
    }
    printk("[NAND\t\t] [MTD-Update] [Part:%d] [PageOffset:%d] ", (int)area, (int)PageOffset);
    u8 tag[20];
    /* For a YAFFS partition the caller's buffer must hold 20 tag bytes right after the page data;
       the other partitions get a blank tag of 0xFF. */
    if (yaffs)
        memcpy(tag, (const u8 *)DataBuffer + o->uiBytesPerPage, sizeof tag);
    else
        memset(tag, 0xFF, sizeof tag);
    if (NAND_MTD_Area_WritePage(0, area, PageOffset, DataBuffer, tag, yaffs)) {
        printk("[NAND\t\t]  Write MTD Data Fail ! \n");
        return -1;
    }
    return 0;
}

int NAND_Padding_Cacheblock(u32 uiDrvNum)
{
    (void)uiDrvNum;
    return QNFTL_Padding_CacheBlocks(OBJ());
}

int NAND_Flush_Cacheblock(u32 uiDrvNum)
{
    (void)uiDrvNum;
    return QNFTL_Convert_CacheBlocks(OBJ());
}

/* ---- control ---- */
u32 NAND_Ioctl(int function, void *param)
{
    QNFTL_OBJECT_T *o = OBJ();
    switch (function) {
    /* Any initialisation error is folded into one ioctl code; the detail is not passed on. */
    case DEV_INITIALIZE:
        return NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL) ? NAND_IOCTL_INIT_FAILED : 0;
    case DEV_DEVICE_FAST_INIT:
        return NAND_Init(0, NAND_INIT_TYPE_SKIP_BLOCK_INIT, NULL) ? NAND_IOCTL_INIT_FAILED : 0;
    /* The geometry fields are reported as 0, so users have to work from the total, which counts
       512-byte sectors of area 9. */
    case DEV_GET_DISKINFO: {
        ioctl_diskinfo_t *di = param;
        di->head = di->cylinder = di->sector = 0;
        di->sector_size = 512;
        di->Total_sectors = QNFTL_Area_GetTotalSectorCount(o, 9);
        return 0;
    }
    /* These requests are accepted and do nothing, and param is not touched. */
    case DEV_FORMAT_DISK:
    case DEV_ERASE_INIT:
    case DEV_ERASE_BLOCK:
    case DEV_ERASE_CLOSE:
    case DEV_WRITEBACK_ON_IDLE:
    case DEV_HIDDEN_READ_PAGE_4:
    case DEV_SET_POWER:
    case DEV_TELL_DATASTARTSECTOR:
    case DEV_CHECK_CRC_NANDBOOT_IMAGE_ROM:
    case DEV_RECOVERY_QVBOOT:
        return 0;
    case DEV_GET_MAX_SECTOR_PER_BLOCK: {
        u16 v = (u16)o->uiSectorsPerPage;
        /* Copied as bytes, so param needs two writable bytes but no particular alignment. */
        memcpy(param, &v, sizeof v);
        return 0;
    }
    /* Here the return value is the answer: 1 means yes, not an error. */
    case DEV_GET_INSERTED:
    case DEV_GET_INITED:
    case DEV_GET_PLAYABLE_STATUS:
        return 1;
    case DEV_GET_WRITE_PROTECT:
        return 0;
    case DEV_GET_DISK_SIZE: {
        u32 v = QNFTL_Area_GetTotalSectorCount(o, 9);
        memcpy(param, &v, sizeof v);
        return 0;
    }
    case DEV_GET_HIDDEN_COUNT: {
        u32 v = 0;
        memcpy(param, &v, sizeof v);
        return 0;
    }
    case DEV_GET_PHYSICAL_INFO: {
        ioctl_diskphysical_t *pi = param;
        const NAND_IO_DEVINFO *dev = o->pvNandDevice;
        pi->uiDieCount = o->uiDieCount;
        pi->uiBlockNumberOfDevice = o->uiBlocksPerDie;
        pi->uiPageNumberOfBlock = o->uiPagesPerBlock;
        pi->uiShiftPpB = o->uiPagesPerBlockShift;
        /* The chip's own sizes are preferred. With no device attached, the page size comes from
           the object and the spare size is 0. */
        pi->uiPageSize = dev ? dev->Feature.PageSize : o->uiBytesPerPage;
        pi->uiSpareSize = dev ? dev->Feature.SpareSize : 0;
        return 0;
    }
    default:
        return NAND_IOCTL_NOT_HANDLED;
    }
}

NAND_ERROR_T NAND_GetLastError(u32 uiDriveNumber)
{
    return uiDriveNumber == 0 ? s_NAND_DRV_errorDrive : NAND_ERROR_WRONG_PARAMETER;
}

void NAND_SetLastError(u32 uiDriveNumber, NAND_ERROR_T err)
{
    if (uiDriveNumber == 0)
        s_NAND_DRV_errorDrive = err;
}

int NAND_GetDriverCount(void) { return 1; }

/* Any number below DRIVE_COUNT_MAX yields the same object; others yield NULL, which the caller has
   to check. */
QNFTL_OBJECT_T *NAND_GetObject(u32 uiDrvNum)
{
    if (uiDrvNum >= DRIVE_COUNT_MAX) {
        printk(ASSERT_LINE, "NAND_GetObject", __LINE__, "uiDrvNum < DRIVE_COUNT_MAX");
        return NULL;
    }
    return OBJ();
}

/* Both lock calls are empty, so code that needs exclusion has to bring its own lock. */
void NAND_EnterLock(u32 uiDrvNum) { (void)uiDrvNum; }
void NAND_LeaveLock(u32 uiDrvNum) { (void)uiDrvNum; }

/* ---- serial number ---- */
int NAND_GetSerialNumber(u8 *pucSN, u32 uiSize)
{
    /* The read replaces the RAM table, so a number given to NAND_SetSerialNumber but not yet
       written is lost here. */
    if (QNFTL_FW_Read_GoldenBlock(OBJ(), &s_NandUserInfoTable, sizeof s_NandUserInfoTable))
        return 0;
    u32 crc = QNFTL_CalcCRC(s_NandUserInfoTable.ucSerialNumber, 32, 0);
    /* A CRC of 0 counts as no serial number, even when the stored one matches. The caller's buffer
       must take all 32 bytes, since shorter ones are refused. */
    if (crc == 0 || crc != s_NandUserInfoTable.uiSerialNumberCRC || uiSize < 32)
        return 0;
    memcpy(pucSN, s_NandUserInfoTable.ucSerialNumber, 32);
    return 32;
}

/* Changes the RAM table only. With fewer than 32 bytes the rest keeps its old contents, so 10
   bytes leave 10 to 31 as they were, and the CRC covers all 32. */
int NAND_SetSerialNumber(const u8 *ucData, u32 uiSize)
{
    u32 n = uiSize < 32 ? uiSize : 32;
    memcpy(s_NandUserInfoTable.ucSerialNumber, ucData, n);
    s_NandUserInfoTable.uiSerialNumberCRC = QNFTL_CalcCRC(s_NandUserInfoTable.ucSerialNumber, 32, 0);
    return (int)n;
}

/* Replaces the number in the golden block under cover of a backup. Returns 1 on success and an
   error code otherwise. */
int NAND_WriteSerialNumber(const u8 *ucData, u32 uiSize)
{
    QNFTL_OBJECT_T *o = OBJ();
    u32 backup, boot = NAND_IO_GetBootType();
    /* Both parts are read first because the block is rewritten as a whole: what is not loaded now
       could not be written back. */
    int r = QNFTL_FW_Read_GoldenInfo(o);
    if (!r)
        r = QNFTL_FW_Read_GoldenBlock(o, &s_NandUserInfoTable, sizeof s_NandUserInfoTable);
    if (r)
        return r;
    r = QNFTL_FW_Backup_GoldenBlock(o, &s_NandUserInfoTable, sizeof s_NandUserInfoTable, boot, &backup);
    if (r) {
        /* All ones means that no backup block was taken, so there is nothing to erase. */
        if (backup != 0xFFFFFFFFu)
            QNFTL_FW_Erase_BackupBlock(o, backup);
        return r;
    }
    NAND_SetSerialNumber(ucData, uiSize);
    int w = QNFTL_FW_Write_GoldenBlock(o, &s_NandUserInfoTable, sizeof s_NandUserInfoTable, boot);
    int v = 0;
    if (!w) {
        v = o->errLastError = QNFTL_FW_Verify_GoldenInfo(o, NULL);
        if (!v) {
            /* The backup goes only after the new block has been written and verified; until then
               it is the copy to fall back on. */
            QNFTL_FW_Erase_BackupBlock(o, backup);
            return 1;
        }
    }
    /* Reached after a failed write or a failed verify alike. */
    if (QNFTL_FW_Recovery_BackupBlock(o, backup)) {
        /* Block 0 may be unusable now: the backup is the one good copy left. */
        printk("[NAND\t\t] Golden block restore failed; backup kept in block %d\n", (int)backup);
    } else {
        QNFTL_FW_Erase_BackupBlock(o, backup);
    }
    /* v is nonzero whenever w is 0 here, so a failure never returns 0. */
    return w ? w : v;
}

/* ---- firmware ---- */
static u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* The image's own header, before anything is erased. */
static int header_ok(QNFTL_OBJECT_T *o, const u8 *img, u32 size)
{
    /* The last field read below starts at 124 and takes 4 bytes, hence 128. */
    if (!img || size < 128)
        return 0;
    /* These fields are addresses, not offsets; subtracting base gives the place in the image. A
       start of 0x1400 with a base of 0x1000 lies at byte 0x400. */
    u32 base = le32(img + 96), ms = le32(img + 112), me = le32(img + 116), bl1 = le32(img + 124);
    /* An empty memory-init code would leave the boot code ranges unset. */
    if (base > ms || ms >= me || me - base > size || me - ms > 65535)
        return 0;
    /* The order matters: each subtraction is made only after the test before it has ruled out
       wrapping. The 12 bytes cover the size field at offset 8. */
    if (bl1 < base || bl1 - base > size || size - (bl1 - base) < 12)
        return 0;
    u32 bl1size = le32(img + (bl1 - base) + 8);
    u32 p1 = (o->uiFlags & QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1) ? o->uiSafePagesPerBlock : o->uiPagesPerBlock;
    u32 p2 = (o->uiFlags & QNFTL_F_READ_RETRY) ? o->uiSafePagesPerBlock : o->uiPagesPerBlock;
    /* A BL1 copy must fit the blocks the layout keeps for it (room for
     * 9,296 bytes, block by block): a larger one would overwrite the
     * memory-init code before the update fails. */
    u32 bl1_blocks = (p1 * 256 + 9295) / (p1 * 256);
    /* With p1 = 32 a block takes 32 * 256 = 8192 bytes, (8192 + 9295) / 8192 gives 2 blocks, and
       the limit is 16384. With p1 = 12 the rounding gives 4 blocks, so the cap of three decides. */
    if (bl1size == 0 || bl1size > 3 * p1 * 256 || bl1size > bl1_blocks * p1 * 256 ||
        bl1size > size - (bl1 - base))
        return 0;
    /* Computed in 64 bits because blocks times pages times page size can exceed 32 bits. */
    u64 room = (u64)QNFTL_GI_Get16(o, 140) * p2 * o->uiBytesPerPage;
    return size <= room;
}

/* Writes BL1, the memory-init code and the full image, each as a main copy, a mirror and then a
   check of the flash, and finishes with the golden block. The first failure skips the writes that
   follow. */
int NAND_WriteFirmware(u32 uiDrvNum, const u8 *pucRomBuffer, u32 uiFWSize)
{
    QNFTL_OBJECT_T *o = OBJ();
    NAND_ERROR_T err = NAND_SUCCESS;
    if (uiDrvNum >= DRIVE_COUNT_MAX)
        printk(ASSERT_LINE, "NAND_WriteFirmware", __LINE__, "uiDrvNum < DRIVE_COUNT_MAX");
    if (!header_ok(o, pucRomBuffer, uiFWSize)) {
        err = NAND_ERROR_WRONG_PARAMETER;
    } else {
        u32 base = le32(pucRomBuffer + 96), ms = le32(pucRomBuffer + 112), me = le32(pucRomBuffer + 116);
        /* Both pointers lead into the caller's image. header_ok has already shown that these
           ranges lie inside it. */
        const u8 *bl1 = pucRomBuffer + (le32(pucRomBuffer + 124) - base), *mic = pucRomBuffer + (ms - base);
        u32 bl1size = le32(bl1 + 8), miclen = me - ms;
        /* Taken from the image in memory before writing, so the later checks compare the flash
           with the source. */
        u32 crc1 = QNFTL_CalcCRC(bl1, bl1size, 0), crc2 = QNFTL_CalcCRC(mic, miclen, 0);
        /* The golden block is rewritten with the user table: take the stored
         * one, or a firmware update would wipe the serial number. */
        NAND_USER_INFO_TABLE stored;
        /* Read into a local copy, so that a failed read leaves the table in RAM as it was. */
        if (!QNFTL_FW_Read_GoldenBlock(o, &stored, sizeof stored))
            s_NandUserInfoTable = stored;
        QNFTL_FW_Set_BL1TargetAddress(o, le32(bl1 + 4));
        /* The last argument selects the copy: 1 for main, 2 for mirror. The checks pass 3, both
           bits together. */
        if (QNFTL_FW_Write_BL1(o, bl1, bl1size, crc1, 1))
            err = NAND_ERROR_BL1MAINWRITE;
        else if (QNFTL_FW_Write_BL1(o, bl1, bl1size, crc1, 2))
            err = NAND_ERROR_BL1MIRRORWRITE;
        else if (QNFTL_FW_Verify_BL1(o, bl1size, crc1, 3))
            err = NAND_ERROR_BL1VERIFY;
        else if (QNFTL_FW_Write_MemInitCode(o, mic, miclen, crc2, 1))
            err = NAND_ERROR_MEMINITCODEMAINWRITE;
        else if (QNFTL_FW_Write_MemInitCode(o, mic, miclen, crc2, 2))
            err = NAND_ERROR_MEMINITCODEMIRRORWRITE;
        else if (QNFTL_FW_Verify_MemInitCode(o, miclen, crc2, 3))
            err = NAND_ERROR_MEMINITCODEVERIFY;
        printk("[NAND\t\t] Non-compressed Bootloader!!\n");
        QNFTL_FW_SetBootCodeParameter(o, base, uiFWSize, 0);
        if (!err) {
            /* This CRC covers the whole image, including the BL1 and memory-init parts already
               written separately. */
            u32 crc3 = QNFTL_CalcCRC(pucRomBuffer, uiFWSize, 0);
            if (QNFTL_FW_Write_BootCode(o, pucRomBuffer, uiFWSize, crc3, 1))
                err = NAND_ERROR_BOOTCODEMAINWRITE;
            else if (QNFTL_FW_Write_BootCode(o, pucRomBuffer, uiFWSize, crc3, 2))
                err = NAND_ERROR_BOOTCODEMIRRORWRITE;
            else if (QNFTL_FW_Verify_BootCode(o, uiFWSize, crc3, 3))
                err = NAND_ERROR_BOOTCODEVERIFY;
            /* With a backup: a cut there must not leave block 0 erased. */
            else if (QNFTL_FW_Write_GoldenBlockWithBackup(o, &s_NandUserInfoTable, sizeof s_NandUserInfoTable,
                                                          NAND_IO_GetBootType()))
                err = NAND_ERROR_WRITE_GOLDENBLOCK;
        }
    }
    /* The specific code appears only in the log; callers get one general failure value. */
    if (err) {
        printk("[NAND\t\t] Error(0x%x) occurred in NAND_WriteFirmware()\n", (u32)err);
        return ERR_FWUG_FAIL;
    }
    return 0;
}

u32 NAND_GetBootStatus(void)
{
    u32 v = NAND_IO_GetBootStatus();
    /* The status counts only with 0x0C in its top byte. 0x0C000008 is returned whole and asks
       NAND_RecoveryBootArea for the memory-init code; 0 asks for nothing. */
    return (v >> 24) == 0x0C ? v : 0;
}

/* The two bits are handled independently, so a failed first restoration does not stop the second.
   Results are only printed. */
void NAND_RecoveryBootArea(u32 uiBootStatus)
{
    QNFTL_OBJECT_T *o = OBJ();
    if (uiBootStatus & (1u << 3)) {
        printk("[NAND\t\t] 'MemoryInitCode' Restoration ... ");
        u32 r = (u32)QNFTL_FW_RecoveryMemInitCode(o);
        if (r)
            printk("Failed.(error code: 0x%x)\n", r);
        else
            printk("OK!\n");
    }
    if (uiBootStatus & (1u << 2)) {
        printk("[NAND\t\t] 'BootLoader' Restoration ... ");
        u32 r = (u32)QNFTL_FW_RecoveryBootCode(o);
        if (r)
            printk("Failed.(error code: 0x%x)\n", r);
        else
            printk("OK!\n");
    }
}

/* ---- unique ID ---- */
u8 NAND_GetBCDValue(u8 tmp)
{
    /* Only the low four bits count, so 0x1B gives 'B' just as 11 does. */
    if (tmp > 15)
        tmp &= 0xF;
    return (u8)(tmp < 10 ? '0' + tmp : 'A' + tmp - 10);
}

/* Fills 16 bytes. They are set to 0xFF first, so every failure leaves that pattern behind. */
int NAND_ReadMediaUID(u8 *pucUID)
{
    QNFTL_OBJECT_T *o = OBJ();
    NAND_IO_DEVINFO *dev = o->pvNandDevice;
    /* Static to keep 256 bytes off the kernel stack, which means that two calls must not run at
       the same time. */
    static u8 raw[256];
    memset(pucUID, 0xFF, 16);
    if (!dev)
        return -1;
    u8 maker = (u8)dev->Feature.DeviceID.Code[0];
    u16 c1, c2;
    switch (maker) {
    case 0xEC:
        c1 = 0x30, c2 = 0x65;
        break;
    case 0x98:
        c1 = 0x5A, c2 = 0xB5;
        break;
    case 0xAD:
        c1 = 0x02, c2 = 0x19;
        break;
    case 0x2C:
        c1 = 0xED, c2 = 0;
        break;
    default:
        return -1; /* no unique-ID command known for this maker */
    }
    if (NAND_IO_GetUID(dev, c1, c2, raw) != NAND_IO_SUCCESS)
        return -1;
    const u8 *c = NULL;
    /* The chip's answer is taken as eight copies of 32 bytes: 16 ID bytes and then their
       complements. A byte 0x3A must be paired with 0xC5. The first copy that matches throughout is
       used. */
    for (u32 k = 0; k < 8 && !c; k++) {
        const u8 *p = raw + 32 * k;
        u32 i = 0;
        while (i < 16 && (u8)(p[i] ^ p[16 + i]) == 0xFF)
            i++;
        /* For maker 0xAD the complement test is not enough; one of two byte values must match as
           well. */
        if (i == 16 && (maker != 0xAD || p[0] == 0xAD || p[1] == 9))
            c = p;
    }
    if (!c)
        return -1;
    /* For these makers the result is rearranged: c[11] down to c[6] as raw bytes, then c[2] to
       c[5] and c[12] as hex digits. A c[2] of 0x4F becomes '4' and 'F' in bytes 6 and 7. */
    if (maker == 0xEC || maker == 0x98) {
        for (u32 i = 0; i < 6; i++)
            pucUID[i] = c[11 - i];
        for (u32 i = 0; i < 4; i++) {
            pucUID[6 + 2 * i] = NAND_GetBCDValue(c[2 + i] >> 4);
            pucUID[7 + 2 * i] = NAND_GetBCDValue(c[2 + i] & 0xF);
        }
        pucUID[14] = NAND_GetBCDValue(c[12] >> 4);
        pucUID[15] = NAND_GetBCDValue(c[12] & 0xF);
        /* Must come after the loop, as it replaces the c[11] byte with a letter for the maker. */
        pucUID[0] = maker == 0xEC ? 'A' : 'B';
    } else {
        memcpy(pucUID, c, 16);
    }
    return 0;
}

/* ---- diagnostics ---- */
u32 NAND_CheckBlockType(u32 uiDrvNum, u32 uiBlockAddress)
{
    (void)uiDrvNum;
    return QNFTL_ReadBlockType(OBJ(), uiBlockAddress, NULL);
}

int NAND_CheckSectorBlockType(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount)
{
    (void)uiDrvNum;
    u32 tag[3];
    return QNFTL_ReadSectorBlockType(OBJ(), 5, uiSectorAddress, tag, uiSectorCount);
}

/* buff must hold 17 bytes per block. For 1024 blocks, 17408 bytes are cleared and the first 1024
   receive one code each. */
int NAND_MakeGangImageHeader(u8 *buff, u32 uiTotalPhyBlockNum)
{
    memset(buff, 0, 17 * uiTotalPhyBlockNum);
    for (u32 b = 0; b < uiTotalPhyBlockNum; b++) {
        u32 t = QNFTL_ReadBlockType(OBJ(), b, NULL);
        switch (t) {
        case 0x20:
            buff[b] = 2;
            break;
        case 0x10:
            buff[b] = 1;
            break;
        case 0x80:
            buff[b] = 0x80;
            break;
        case 0x04:
        case 0xFF:
            buff[b] = 0;
            break;
        /* Already 0 from the memset; listed so that they do not fall into the default code 4. */
        case 0x00:
        case 0x40:
            break;
        default:
            buff[b] = 4;
            break;
        }
    }
    return 0;
}

/* The buffer needs uiReadSize bytes for every page: 128 pages of 4096 take 524288. A read error
   stops the dump and leaves the rest unfilled. */
int NAND_ReadPhysicalBlock(u32 uiBlockAddress, u32 uiReadSize, void *pvBuffer)
{
    QNFTL_OBJECT_T *o = OBJ();
    u8 *out = pvBuffer;
    for (u32 p = 0; p < o->uiPagesPerBlock; p++, out += uiReadSize) {
        NAND_IO_ERROR_T r =
            NAND_IO_ReadUserSizePage(o->pvNandDevice, (uiBlockAddress << o->uiPagesPerBlockShift) + p, 0, uiReadSize, out);
        if (r != NAND_IO_SUCCESS) {
            printk("[NAND\t\t] Physical Dump Error ! 0x%08X\n", (u32)r);
            return r;
        }
    }
    return 0;
}

int NAND_Physical_AreaRead(void *buff, u32 uiBlockAddress, u32 uiNANDPhyReadSize)
{
    u32 t = QNFTL_ReadBlockType(OBJ(), uiBlockAddress, NULL);
    /* Refuses the block types that NAND_MakeGangImageHeader codes as 0 or 0x80. */
    if (t == 0x00 || t == 0x40 || t == 0x04 || t == 0x80 || t == 0xFF)
        return -1;
    return NAND_ReadPhysicalBlock(uiBlockAddress, uiNANDPhyReadSize, buff);
}

int NAND_ReadLBAPage(u32 uiDrvNum, u32 uiAreaIndex, u32 lba, u32 uiReadSize, void *pvBuffer)
{
    (void)uiDrvNum;
    QNFTL_OBJECT_T *o = OBJ();
    u32 page = QNFTL_LBAtoPageAddress(o, uiAreaIndex, lba);
    /* An address with no page returns 0 and leaves the buffer alone, so preset the buffer if the
       difference matters. */
    if (page == 0xFFFFFFFFu)
        return 0;
    NAND_IO_ERROR_T r = NAND_IO_ReadUserSizePage(o->pvNandDevice, page, 0, uiReadSize, pvBuffer);
    if (r != NAND_IO_SUCCESS) {
        printk("[NAND\t\t] Physical Dump Error ! 0x%08X\n", (u32)r);
        return r;
    }
    return 0;
}

/* T_READ only reads. The other three erase every block they test, and whatever was stored there is
   lost. */
enum test_kind { T_WRITE, T_BAD, T_READ, T_DISTURB };

/* One written page read back and compared; 1 when it holds. */
static int test_check(QNFTL_OBJECT_T *o, u32 page, const u8 *wd, const u8 *ws, u8 *rd, u8 *rs)
{
    u32 d = o->uiCurrentDieIndex;
    if (NAND_IO_ReadPage(o, page, (u32 *)rd, (u32 *)rs, 12, 0) != 1) {
        printk("[NAND\t\t] Read fail at D%d:P%d", (int)d, (int)page);
        return 0;
    }
    /* The first 4 data bytes and all 12 spare bytes are compared; for the rest of the page the
       result of the read call has to do. */
    if (memcmp(rd, wd, 4)) {
        printk("[NAND\t\t] Compare[P] fail at D%d:P%d", (int)d, (int)page);
        return 0;
    }
    if (memcmp(rs, ws, 12)) {
        printk("[NAND\t\t] Compare[S] fail at D%d:P%d", (int)d, (int)page);
        return 0;
    }
    return 1;
}

/* Runs count passes over blocks from to to, both included, on each die. Problems are only printed,
   and bad blocks are marked as they are found. */
static void run_test(enum test_kind kind, u8 pattern, u32 from, u32 to, u32 count)
{
    QNFTL_OBJECT_T *o = OBJ();
    u32 ps = o->uiBytesPerPage;
    u8 *wd = vmalloc(ps), *rd = vmalloc(ps);
    u32 ws[3], rs[3];
    if (!wd || !rd) {
        vfree(wd);
        vfree(rd);
        return;
    }
    memset(wd, pattern, ps);
    /* The spare bytes get the complement of the pattern: 0x55 in the data gives 0xAA there. */
    memset(ws, (u8)~pattern, sizeof ws);
    /* Besides keeping to the die, this ends the loop for a limit of 0xFFFFFFFF, which b <= to
       could never pass. */
    if (to >= o->uiBlocksPerDie)
        to = o->uiBlocksPerDie - 1;
    for (u32 pass = 0; pass < count; pass++)
        for (u32 d = 0; d < o->uiDieCount; d++) {
            /* Page and block numbers below are relative to a die, so the die has to be selected
               before any access. */
            o->uiCurrentDieIndex = d;
            for (u32 b = from; b <= to; b++) {
                u32 first = b << o->uiPagesPerBlockShift;
                if (kind == T_READ) {
                    for (u32 p = 0; p < o->uiPagesPerBlock; p++)
                        if (NAND_IO_ReadPage(o, first + p, (u32 *)rd, rs, 12, 0) != 1)
                            printk("[NAND\t\t] Read fail at D%d:P%d", (int)d, (int)(first + p));
                    continue;
                }
                /* Tested before the erase, which could wipe the mark of a bad block. */
                if (NAND_IO_IsBad(o, b) == QNFTL_BLOCK_BAD) {
                    printk("[NAND\t\t] Bad block : %d(D%d)\n", (int)b, (int)d);
                    continue;
                }
                if (NAND_IO_EraseBlock(o, b) != 1) {
                    NAND_IO_MarkBad(o, b);
                    printk("[NAND\t\t] Erase fail at D%d:B%d", (int)d, (int)b);
                    continue;
                }
                if (kind == T_DISTURB) {
                    /* Each round reads the spares from page 0 up to the first empty page, writes
                       that page and checks it. With pattern 0x55 and 128 pages, the spare of page
                       0 is read up to 129 times. */
                    for (;;) {
                        u32 p = 0;
                        for (; p < o->uiPagesPerBlock; p++) {
                            /* An unreadable spare is reported and passed over, so that page is not
                               taken for an empty one. */
                            if (NAND_IO_ReadSpare(o, first + p, rs, 12) != 1) {
                                printk("[NAND\t\t] Read fail at D%d:P%d", (int)d, (int)(first + p));
                                continue;
                            }
                            if (rs[0] == 0xFFFFFFFFu && rs[1] == 0xFFFFFFFFu && rs[2] == 0xFFFFFFFFu)
                                break;
                        }
                        /* No empty page was found, so the block is done. */
                        if (p == o->uiPagesPerBlock)
                            break;
                        if (NAND_IO_WritePage(o, first + p, (u32 *)wd, ws, 12, 0) != 1) {
                            /* A failed page may still read empty: stop here, never loop on it. */
                            NAND_IO_MarkBad(o, b);
                            printk("[NAND\t\t] Write fail at D%d:P%d", (int)d, (int)(first + p));
                            break;
                        }
                        test_check(o, first + p, wd, (u8 *)ws, rd, (u8 *)rs);
                    }
                    continue;
                }
                for (u32 p = 0; p < o->uiPagesPerBlock; p++) {
                    /* A failed write marks the block bad and gives up its remaining pages. */
                    if (NAND_IO_WritePage(o, first + p, (u32 *)wd, ws, 12, 0) != 1) {
                        NAND_IO_MarkBad(o, b);
                        printk("[NAND\t\t] Write fail at D%d:P%d", (int)d, (int)(first + p));
                        break;
                    }
                    if (kind == T_BAD)
                        test_check(o, first + p, wd, (u8 *)ws, rd, (u8 *)rs);
                }
            }
        }
    /* The test moved the shared die index; it is put back to die 0 for later users of the object. */
    o->uiCurrentDieIndex = 0;
    vfree(wd);
    vfree(rd);
}

void NAND_Test_BadBlock(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount) { run_test(T_BAD, ucPattern, uiFrom, uiTo, uiCount); }
void NAND_Test_WriteBlock(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount)
{
    run_test(T_WRITE, ucPattern, uiFrom, uiTo, uiCount);
}
/* The pattern of 0 is a filler, since a read test never writes it. */
void NAND_Test_ReadBlock(u32 uiFrom, u32 uiTo, u32 uiCount) { run_test(T_READ, 0, uiFrom, uiTo, uiCount); }
void NAND_Test_CheckDisurbance(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount)
{
    run_test(T_DISTURB, ucPattern, uiFrom, uiTo, uiCount);
}
void NAND_SetImageBaseOffset(int offset) { s_ImageBaseOffset = offset; }
int NAND_DumpExtArea(u8 *buf)
{
    (void)buf;
    return 0;
}
