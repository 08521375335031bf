/* Mounting helper (see nanddrive.h). */
#include "nanddrive.h"

#include <stdlib.h>

#include "nand_drv.h"
#include "nand_io.h"

#define PB_STRIDE 17036

static QNFTL_OBJECT_T s_obj;
static struct {
    QNFTL_DIE_T die[2];
    QNFTL_BLOCK_FEATURE_T *bf[2];
    u32 *pmd[2], *mtb[2], *ecd[2];
    QNFTL_CMT_T cmt[2][6];
    QNFTL_CMT_ENTRY_T *entry[2];
    u8 *status[2];
    u32 *pages;   /* 4 page buffers */
    u32 *ro_temp, *rw_temp;
} T;

static void *must(size_t n)
{
    void *p = aligned_alloc(64, (n + 63) & ~(size_t)63);
    if (!p)
        abort();
    return p;
}

static void alloc_tables(void)
{
    if (T.pages)
        return;
    for (int d = 0; d < 2; d++) {
        T.bf[d] = must(sizeof(QNFTL_BLOCK_FEATURE_T) * 8192);
        T.pmd[d] = must(4 * 2048);
        T.mtb[d] = must(4 * 4096);
        T.ecd[d] = must(4 * 16);
        T.entry[d] = must(sizeof(QNFTL_CMT_ENTRY_T) * 6 * 256);
        T.status[d] = must(262144);
    }
    T.pages = must(4 * PB_STRIDE);
    T.ro_temp = must(16384);
    T.rw_temp = must(16384);
}

void nanddrive_release(void)
{
    if (!T.pages)
        return;
    for (int d = 0; d < 2; d++) {
        free(T.bf[d]);
        free(T.pmd[d]);
        free(T.mtb[d]);
        free(T.ecd[d]);
        free(T.entry[d]);
        free(T.status[d]);
    }
    free(T.pages);
    free(T.ro_temp);
    free(T.rw_temp);
    memset(&T, 0, sizeof T);
}

QNFTL_OBJECT_T *nanddrive_obj(void) { return &s_obj; }

static int mount(const nanddrive_layout *layout, int collect)
{
    alloc_tables();
    for (int d = 0; d < 2; d++) {
        memset(&T.die[d], 0xA5, sizeof T.die[d]);
        memset(T.bf[d], 0xA5, sizeof(QNFTL_BLOCK_FEATURE_T) * 8192);
        memset(T.pmd[d], 0xA5, 4 * 2048);
        memset(T.mtb[d], 0xA5, 4 * 4096);
        memset(T.ecd[d], 0xA5, 4 * 16);
        memset(T.cmt[d], 0xA5, sizeof T.cmt[d]);
        memset(T.entry[d], 0xA5, sizeof(QNFTL_CMT_ENTRY_T) * 6 * 256);
        memset(T.status[d], 0xA5, 262144);
    }
    memset(T.pages, 0xA5, 4 * PB_STRIDE);
    memset(&s_obj, 0, sizeof s_obj);
    QNFTL_OBJECT_T *o = &s_obj;
    o->uiRelevantCS = 15;
    QNFTL_BUFFER_PER_DIE_T per[2];
    for (int d = 0; d < 2; d++) {
        per[d] = (QNFTL_BUFFER_PER_DIE_T){
            &T.die[d], sizeof(QNFTL_DIE_T), T.bf[d], sizeof(QNFTL_BLOCK_FEATURE_T) * 8192, T.pmd[d], T.mtb[d],
            T.cmt[d], sizeof T.cmt[d], T.entry[d], sizeof(QNFTL_CMT_ENTRY_T) * 6 * 256, T.ecd[d], T.status[d]};
    }
    QNFTL_BUFFER_TABLE_T table = {per, 8192, 2048, 6, 256, 16, 262144};
    int r = QNFTL_Init_Buffer(o, &table, 2);
    if (r)
        return r;
    for (int k = 0; k < 4; k++) {
        o->sPageBuffer[k].puiDataBuffer = (u32 *)((u8 *)T.pages + k * PB_STRIDE);
        o->sPageBuffer[k].puiTagBuffer = (u32 *)((u8 *)T.pages + k * PB_STRIDE + 16384);
    }
    o->puiROTempPageBuffer = T.ro_temp;
    o->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
    o->puiRWTempPageBuffer = T.rw_temp;
    o->uiFlags &= ~QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK;
    r = QNFTL_Init_Query_NANDFeature(o);
    if (r)
        return r;
    o->uiRWAreaBaseBlockAddress = layout->rw_base;
    o->uiBlockCountExceptRWArea = layout->rw_base;
    memcpy(o->uiRWAreaLogicalSectorAddress, layout->rw_area_start, sizeof layout->rw_area_start);
    NAND_IO_SuppressMessage(1);
    r = QNFTL_Init_Blocks(o, 0);
    if (r)
        return r;
    if (collect)
        r = QNFTL_Init_Collect_RW_Blocks(o);
    return r;
}

int nanddrive_mount(const nanddrive_layout *layout) { return mount(layout, 1); }
int nanddrive_mount_fast(const nanddrive_layout *layout) { return mount(layout, 0); }

QNFTL_AREA_INFO_T nanddrive_area_info(u32 boot_mb, const u32 ro[4], const u32 rw[6])
{
    QNFTL_AREA_INFO_T info;
    memset(&info, 0, sizeof info);
    info.uiStructureVersion = QNFTL_STRUCTURE_VERSION;
    info.uiBootSizeInMB = boot_mb;
    if (ro)
        memcpy(info.sRO_Config.uiSectorCount, ro, sizeof info.sRO_Config.uiSectorCount);
    if (rw)
        memcpy(info.sRW_Config.uiSectorCount, rw, sizeof info.sRW_Config.uiSectorCount);
    return info;
}

int nanddrive_provision(const QNFTL_AREA_INFO_T *info, u32 meminit_size)
{
    /* On a blank device the driver's init stops at the golden information,
     * with the object, the chip and the block table set up. */
    int r = NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL);
    if (r != NAND_ERROR_INIT_AREA_CHANGE && r != NAND_SUCCESS)
        return r;
    QNFTL_OBJECT_T *o = NAND_GetObject(0);
    QNFTL_Format(o, 0, NULL);
    QNFTL_FW_Reset_GoldenInfo(o, meminit_size, info);
    NAND_USER_INFO_TABLE table;
    memset(&table, 0, sizeof table);
    r = QNFTL_FW_Write_GoldenBlock(o, &table, sizeof table, NAND_IO_GetBootType());
    if (r)
        return r;
    return NAND_Init(0, NAND_INIT_TYPE_NORMAL, NULL);
}
