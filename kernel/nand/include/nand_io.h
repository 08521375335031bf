/*
 * The chip layer's interface as the FTL and the board layer see it.  On the
 * host the page-level NAND simulator (tools/sim/nandsim) implements it.
 */
#ifndef NAND_IO_H
#define NAND_IO_H

#include "qnftl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NAND_IO_SUCCESS = 0,
    NAND_IO_ERASED_PAGE = 1,
    NAND_IO_CHECK_BOOTAREA_PAGE = 2,
    NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY = (int)0xFC000000,
    NAND_IO_ERROR_WRONG_PARAMETER = (int)0xFC000001,
    NAND_IO_ERROR_ECC_CORRECTION_FAILURE = (int)0xFC000002,
    NAND_IO_ERROR_READ_STATUS_BUSY = (int)0xFC000003,
    NAND_IO_ERROR_READ_STATUS_FAILURE = (int)0xFC000004,
    NAND_IO_ERROR_READ_STATUS_TIMEOUT = (int)0xFC000005,
    NAND_IO_ERROR_READ_FAILURE = (int)0xFC000006,
    NAND_IO_ERROR_WRITE_FAILURE = (int)0xFC000007,
    NAND_IO_ERROR_GET_DEVICE_INFO = (int)0xFC000008,
    NAND_IO_ERROR_INVALID_DEPLOYMENT = (int)0xFC000009,
    NAND_IO_ERROR_WRITE_PROTECTED = (int)0xFC00000A,
    NAND_IO_ERROR_READ_STATUS_FOR_INTERLEAVING = (int)0xFC00000B,
    NAND_IO_ERROR_FAIL_TO_INTERLEAVE = (int)0xFC00000C,
    NAND_IO_ERROR_FAIL_TO_SET_RRT = (int)0xFC00000D,
} NAND_IO_ERROR_T;

typedef struct {
    u16 Code[6];
} NAND_IO_DEVID;

typedef struct {
    const char *DeviceName[3];
    NAND_IO_DEVID DeviceID;
    u16 BpD;
    u8 ucDDPBit;
    u16 BBpD;
    u16 PpB;
    u16 PageSize;
    u16 SpareSize;
    u8 ucColCycle;
    u8 ucRowCycle;
    u8 ucWriteCycleTime, ucWritePulseWidthTime, ucWriteHoldTime, ucReadCycleTime, ucReadAccessTime,
        ucReadPulseWidthTime, ucReadHoldTime;
    u32 MediaType;
    u32 UsableFunc;
    const u8 *pucLSBPageTable;
} NAND_IO_FEATURE;

typedef struct {
    u8 ChipNo;
    u8 BlockStatus;
    u32 ErrorPHYPageAddr;
} NAND_IO_WRITESTATUS;

typedef struct {
    u8 BlockStatus[4];
    u32 BadBlkPHYAddr[4];
} NAND_IO_BADBLOCK;

struct NAND_IO_DEVINFO_S;
typedef struct NAND_IO_DEVINFO_S {
    NAND_IO_FEATURE Feature;
    u16 IoStatus;
    u16 ChipNo;
    u16 CmdMask;
    u16 EccType;
    u16 CodewordSize;
    u16 EccCodeSize;
    u16 EccCodeSizeTotalInDword;
    u16 usCodewordsPerPage;
    u16 ExtInterleaveUsable;
    u16 ShiftPpB;
    u16 ShiftBytesPerSector;
    u16 usShiftCodewordsPerPage;
    u8 fCacheProgramed[2];
    NAND_IO_WRITESTATUS WriteStatus;
    NAND_IO_BADBLOCK BadBlockInfo;
    int (*fnSetReadRetry)(struct NAND_IO_DEVINFO_S *dev, int step);
    u8 ucDieIndex;
    u8 fSkipDataAreaRandomizing;
    u8 fReadCommandSent;
    u8 fReadRetryNow;
} NAND_IO_DEVINFO;

int NAND_IO_ReadPage(QNFTL_OBJECT_T *obj, u32 page, u32 *data, u32 *tag, u32 tagSize, int fNextPageForNextTurn);
int NAND_IO_ReadSpare(QNFTL_OBJECT_T *obj, u32 page, u32 *tag, u32 tagSize);
int NAND_IO_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize, int fNextPage);
int NAND_IO_MultiPlane_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize);
int NAND_IO_MultiPlane_WriteLastPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag,
                                     u32 tagSize);
int NAND_IO_EraseBlock(QNFTL_OBJECT_T *obj, u32 block);
QNFTL_BAD_BLOCK_STATUS_T NAND_IO_IsBad(QNFTL_OBJECT_T *obj, u32 block);
void NAND_IO_MarkBad(QNFTL_OBJECT_T *obj, u32 block);
NAND_IO_ERROR_T NAND_IO_GetLastError(QNFTL_OBJECT_T *obj);
void NAND_IO_SetLastError(NAND_IO_ERROR_T err);
void NAND_IO_SkipDataAreaRandomizing(int flag);
void NAND_IO_SuppressMessage(int flag);
u32 _NAND_IO_GetEccErrorBitCount(void);
int NAND_IO_IsReadReclaimRequired(QNFTL_OBJECT_T *obj);
int NAND_IO_GetFeatureOfNAND(QNFTL_OBJECT_T *obj);
int NAND_IO_IsBL1ReadReclaimRequired(u32 uiErrorBits);
int NAND_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer);
int NAND_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag);
NAND_IO_ERROR_T NAND_IO_ReadUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, void *buffer);
NAND_IO_ERROR_T NAND_IO_GetUID(NAND_IO_DEVINFO *dev, u16 cmd1, u16 cmd2, u8 *out);
void NAND_IO_Reset(u16 chipSelect, int mode);
void NAND_IO_PowerUp(void);
void NAND_IO_PowerDown(void);
u32 NAND_IO_GetBootType(void);
u32 NAND_IO_GetBootStatus(void);

/* Board layer (kernel/nand/src/nand_bd.c). */
int NAND_BD_Get_CSCountMax(void);
void NAND_BD_Init(u32 *puiPortStatus);
void NAND_BD_Enable_WP_Port(void);
int NAND_BD_Disable_WP_Port(void);
/* Longest power-failure hold, in polls of 1 ms; 0 waits for ever. */
extern u32 guiNAND_BD_PowerFailPollMax;

/* Small utilities of the chip layer. */
void NAND_Util_Delay(void);
void NAND_Util_PrintOneSector(const u8 *pucBuffer);
u32 NAND_Util_GetShiftValueForFastMultiPly(u32 uiNumber, u32 uiMaxFactor);
void QvrUIDebug_Print(const char *pStr);
void QV_ComAPI_LOGPrintf(int level, const char *format, ...);

/* GPIO bank layout of the SoC (offsets from the GPIO block base). */
#define NAND_GPIO_BANK_SIZE 64
#define NAND_GPIO_DAT 0x00
#define NAND_GPIO_EN 0x04
#define NAND_GPIO_SET 0x08
#define NAND_GPIO_CLR 0x0C
#define NAND_GPIO_XOR 0x10
#define NAND_GPIO_CD0 0x14
#define NAND_GPIO_CD1 0x18
#define NAND_GPIO_PE 0x1C
#define NAND_GPIO_PS 0x20
#define NAND_GPIO_IEN 0x24
#define NAND_GPIO_IS 0x28
#define NAND_GPIO_SR 0x2C
#define NAND_GPIO_FN0 0x30
#define NAND_GPIO_FN1 0x34
#define NAND_GPIO_FN2 0x38
#define NAND_GPIO_FN3 0x3C
#define NAND_GPIO_PORT_A 0
#define NAND_GPIO_PORT_B 1

#ifdef __cplusplus
}
#endif
#endif
