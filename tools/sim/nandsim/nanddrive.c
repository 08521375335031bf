/* Provisioning helper (see nanddrive.h). */
#include "nanddrive.h"

#include "nand_drv.h"
#include "nand_io.h"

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
