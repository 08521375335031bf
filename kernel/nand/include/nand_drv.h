/*
 * The NAND core's exported interface for the outside block driver: one
 * drive, ten areas, sector access, requests, firmware and serial number.
 */
#ifndef NAND_DRV_H
#define NAND_DRV_H

#include "nand_io.h"
#include "qnftl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives a block driver in C or C++ the calls to mount the drive, move sectors and MTD pages, and
   reach the firmware, serial number and ioctl services. NAND_Init comes first and its type selects
   the kind of mount; the transfer calls then name a drive and, in the area variants, an area.
   Mount and last-error calls speak NAND_ERROR_T, transfers return int and NAND_Ioctl returns u32,
   so results are not tested alike. Structures with a fixed layout have their sizes asserted at
   compile time. */
typedef enum {
    NAND_SUCCESS = 0,
    /* The cast brings the value into int range: 0xF1000000 becomes -251658240. All the error codes
       here are negative, so a caller should test against zero and not for a positive value. */
    NAND_ERROR = (int)0xF1000000,
    NAND_ERROR_WRONG_PARAMETER = (int)0xF1000001,
    NAND_ERROR_INIT_FAILURE = (int)0xF1000002,
    NAND_ERROR_INIT_AREA_CHANGE = (int)0xF1000003,
    NAND_ERROR_MEMORY_ALLOCATION = (int)0xF1000004,
    NAND_ERROR_BL1MAINWRITE = (int)0xF2000000,
    NAND_ERROR_BL1MIRRORWRITE = (int)0xF2000001,
    NAND_ERROR_MEMINITCODEMAINWRITE = (int)0xF2000002,
    NAND_ERROR_MEMINITCODEMIRRORWRITE = (int)0xF2000003,
    NAND_ERROR_BL1VERIFY = (int)0xF2000004,
    NAND_ERROR_MEMINITCODEVERIFY = (int)0xF2000005,
    NAND_ERROR_BOOTCODEMAINWRITE = (int)0xF2000006,
    NAND_ERROR_BOOTCODEMIRRORWRITE = (int)0xF2000007,
    NAND_ERROR_BOOTCODEVERIFY = (int)0xF2000008,
    NAND_ERROR_WRITE_GOLDENBLOCK = (int)0xF2000009,
} NAND_ERROR_T;

/* The values run from 0 to 5 without a gap, and drv_calls_fuzz picks one with % 6; a new type
   needs that modulus raised too. */
typedef enum {
    NAND_INIT_TYPE_NORMAL = 0,
    NAND_INIT_TYPE_FAST = 1,
    NAND_INIT_TYPE_LOWFORMAT = 2,
    NAND_INIT_TYPE_LOWFORMAT_DEBUG_CHECKANDERASE = 3,
    NAND_INIT_TYPE_LOWFORMAT_DEBUG_ERASE_ONLY = 4,
    NAND_INIT_TYPE_SKIP_BLOCK_INIT = 5,
} NAND_INIT_TYPE_T;

typedef void (*NAND_ProgressHandler)(int percent);

typedef struct {
    /* A 32-character serial number fills the field and leaves no room for a terminator, so a
       caller that prints it needs a 33rd zero byte of its own, as nand_demo has. */
    u8 ucSerialNumber[32];
    u32 uiSerialNumberCRC;
} NAND_USER_INFO_TABLE;

typedef struct {
    u16 head;
    u16 cylinder;
    u16 sector;
    u16 sector_size;
    /* The four u16 fields before it take 8 bytes, so this one is aligned without padding and the
       structure stays at 12. */
    u32 Total_sectors;
} ioctl_diskinfo_t;

typedef struct {
    u32 uiDieCount;
    u32 uiBlockNumberOfDevice;
    u32 uiPageNumberOfBlock;
    u32 uiShiftPpB;
    u32 uiPageSize;
    u32 uiSpareSize;
} ioctl_diskphysical_t;

/* NAND_Ioctl takes its parameter as void *, so the compiler cannot check a structure's size at the
   call; a changed layout stops the build here instead. */
QNFTL_STATIC_ASSERT(sizeof(NAND_USER_INFO_TABLE) == 36, "user info table is 36 bytes");
QNFTL_STATIC_ASSERT(sizeof(ioctl_diskinfo_t) == 12, "disk info is 12 bytes");
QNFTL_STATIC_ASSERT(sizeof(ioctl_diskphysical_t) == 24, "physical info is 24 bytes");

enum {
    /* Only the first code has a written value and the rest count up to 39, so a code inserted in
       the middle would renumber those after it. */
    DEV_INITIALIZE = 0, DEV_MOUNT, DEV_GET_DISKINFO, DEV_FORMAT_DISK, DEV_ERASE_INIT, DEV_ERASE_BLOCK,
    DEV_ERASE_CLOSE, DEV_WRITEBACK_ON_IDLE, DEV_HIDDEN_READ_PAGE_4, DEV_GET_MAXMULTISECTOR, DEV_SET_POWER,
    DEV_GET_POWER, DEV_GET_MAX_SECTOR_PER_BLOCK, DEV_GET_INSERTED, DEV_GET_INITED, DEV_GET_WRITE_PROTECT,
    DEV_GET_PLAYABLE_STATUS, DEV_TELL_DATASTARTSECTOR, DEV_CHECK_CRC_NANDBOOT_IMAGE_ROM, DEV_GET_DISK_SIZE,
    DEV_GET_HIDDEN_SIZE, DEV_GET_HIDDEN_COUNT, DEV_GET_SUPPORT_FAT_FORMAT, DEV_FORCE_FLUSH_CACHE_DATA,
    DEV_SET_ALIGEN_CACHE, DEV_RECOVERY_QVBOOT, DEV_SET_MULTISECTOR, DEV_GET_BOOTCODE_SIZE, DEV_BOOTCODE_READ_PAGE,
    DEV_BOOTCODE_WRITE_PAGE, DEV_HIDDEN_READ_PAGE, DEV_HIDDEN_WRITE_PAGE, DEV_SERIAL_PROCESS, DEV_SET_REMOVED,
    DEV_GET_PREV_STATUS, DEV_STOP_TRANSFER, DEV_END_OF_FUNCTION, DEV_POWER_ON_RESET, DEV_DEVICE_FAST_INIT,
    DEV_GET_PHYSICAL_INFO,
};
#define NAND_IOCTL_NOT_HANDLED 0x80000010u
#define NAND_IOCTL_INIT_FAILED 0x80000011u
#define ERR_FWUG_FAIL 4118
#define NAND_DRIVER_REVISION 193

/* The demo and the fuzzer call it again after a power cycle to remount, with no closing call in
   between, and pass NULL when they want no progress reports. */
NAND_ERROR_T NAND_Init(u32 uiDrvNum, NAND_INIT_TYPE_T eType, NAND_ProgressHandler fnProgressHandler);
void NAND_Resume(void);
void NAND_Suspend(void);
/* Zero means success. Sectors are 512 bytes, so the buffer needs uiSectorCount * 512; these are
   the sectors that area 9 gives through NAND_Area_ReadSector. */
int NAND_ReadSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer);
int NAND_WriteSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, const void *pvBuffer);
int NAND_Area_ReadSector(u32 uiDrvNum, u32 uiAreaIndex, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer);
int NAND_Area_WriteSector(u32 uiDrvNum, u32 uiAreaIndex, u32 uiSectorAddress, u32 uiSectorCount,
                          const void *pvBuffer);
int NAND_RO_Area_Flush_WriteCache(u32 uiDrvNum);
u32 NAND_Area_GetTotalSectorCount(u32 uiDrvNum, u32 uiAreaIndex);
int NAND_Area_GetCount(void);
int NAND_HDReadSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, void *pvBuffer);
int NAND_HDWriteSector(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount, const void *pvBuffer);
int NAND_MTD_Area_ReadPage(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddress, void *pvBuffer, void *pvTag,
                           int bUseYaffs);
/* The tag pointer is not const even for a write, so pass a writable buffer. */
int NAND_MTD_Area_WritePage(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddress, const void *pvBuffer, void *pvTag,
                            int bUseYaffs);
int NAND_MTD_Area_Erase(u32 uiDrvNum, u32 uiAreaIndex, u32 uiPageAddr, int isWholeArea);
/* The offset counts pages, not bytes: nand_demo passes 0 to 3 for four pages and reads the last
   back as page 3 of area 0. */
int NAND_MTD_Update(u32 PageOffset, const void *DataBuffer, int partition_type);
int NAND_Padding_Cacheblock(u32 uiDrvNum);
int NAND_Flush_Cacheblock(u32 uiDrvNum);
u32 NAND_Ioctl(int function, void *param);
NAND_ERROR_T NAND_GetLastError(u32 uiDriveNumber);
void NAND_SetLastError(u32 uiDriveNumber, NAND_ERROR_T err);
int NAND_GetDriverCount(void);
QNFTL_OBJECT_T *NAND_GetObject(u32 uiDrvNum);
void NAND_EnterLock(u32 uiDrvNum);
void NAND_LeaveLock(u32 uiDrvNum);
int NAND_GetSerialNumber(u8 *pucSN, u32 uiSize);
int NAND_SetSerialNumber(const u8 *ucData, u32 uiSize);
int NAND_WriteSerialNumber(const u8 *ucData, u32 uiSize);
int NAND_WriteFirmware(u32 uiDrvNum, const u8 *pucRomBuffer, u32 uiFWSize);
u32 NAND_GetBootStatus(void);
void NAND_RecoveryBootArea(u32 uiBootStatus);
int NAND_ReadMediaUID(u8 *pucUID);
/* Diagnostics and service operations inside the module. */
u32 NAND_CheckBlockType(u32 uiDrvNum, u32 uiBlockAddress);
int NAND_CheckSectorBlockType(u32 uiDrvNum, u32 uiSectorAddress, u32 uiSectorCount);
int NAND_MakeGangImageHeader(u8 *buff, u32 uiTotalPhyBlockNum);
int NAND_ReadPhysicalBlock(u32 uiBlockAddress, u32 uiReadSize, void *pvBuffer);
/* The size applies to each page, so the buffer must hold it times the pages per block. */
int NAND_Physical_AreaRead(void *buff, u32 uiBlockAddress, u32 uiNANDPhyReadSize);
int NAND_ReadLBAPage(u32 uiDrvNum, u32 uiAreaIndex, u32 lba, u32 uiReadSize, void *pvBuffer);
void NAND_Test_BadBlock(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount);
void NAND_Test_WriteBlock(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount);
void NAND_Test_ReadBlock(u32 uiFrom, u32 uiTo, u32 uiCount);
void NAND_Test_CheckDisurbance(u8 ucPattern, u32 uiFrom, u32 uiTo, u32 uiCount);
void NAND_SetImageBaseOffset(int offset);
int NAND_DumpExtArea(u8 *buf);
u8 NAND_GetBCDValue(u8 tmp);

#ifdef __cplusplus
}
#endif
#endif
