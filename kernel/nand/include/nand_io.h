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
    u32 uiInterleavingPageAddr[2];
    u32 InterleavingOperation[2];
    u8 ucInterleavingStatus;
    u8 fInterleaveUsable;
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
NAND_IO_ERROR_T NAND_IO_SetupDMA(u32 src, u32 srcInc, u32 srcMask, u32 dst, u32 dstInc, u32 dstMask, int nMode,
                                 u32 nDSize);
NAND_IO_ERROR_T NAND_IO_WriteUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, const void *buffer);
NAND_IO_ERROR_T NAND_IO_GetUID(NAND_IO_DEVINFO *dev, u16 cmd1, u16 cmd2, u8 *out);
void NAND_IO_Reset(u16 chipSelect, int mode);
void NAND_IO_PowerUp(void);
void NAND_IO_PowerDown(void);
u32 NAND_IO_GetBootType(void);
u32 NAND_IO_GetBootStatus(void);

/* ---- chip layer (kernel/nand/src/nand_io_*.c) ---- */
#if UINTPTR_MAX == 0xFFFFFFFFu
QNFTL_STATIC_ASSERT(sizeof(NAND_IO_FEATURE) == 60, "feature row is 60 bytes");
#endif

typedef struct {
    u8 ucErrorNum;
    u8 ucReadReclaimThreshold;
    u8 ucEccCodeSize;
} NAND_IO_ECC_INFO;

#define MAX_SUPPORT_MAKER_NAND 10
enum SUPPORT_MAKER_NAND { SAMSUNG = 0, TOSHIBA, HYNIX, MICRON, SPANSION, FIDELIX, MACRONIX, EON, EMST, WINBOND };
typedef struct {
    u16 MaxSupportNAND[MAX_SUPPORT_MAKER_NAND];
    u16 MakerID[MAX_SUPPORT_MAKER_NAND];
    const NAND_IO_FEATURE *DevInfo[MAX_SUPPORT_MAKER_NAND];
} NAND_IO_MAKERINFO;
extern const NAND_IO_MAKERINFO NAND_SupportMakerInfo;

/* DMA-capable page buffer, filled by the block driver before start-up. */
struct dma_buf {
    void *v_addr;
    u32 dma_addr;
    u32 buf_size;
};
extern struct dma_buf dma_t;

extern NAND_IO_DEVINFO sNAND_IO_DeviceInfo;
/* Ready, status and ECC-done polls give up after this many 1 us delays. */
extern u32 guiNAND_IO_PollMax;
/* Bits ORed into the board's port status (test hook: bit 5, a 16-bit path). */
extern u32 guiNAND_IO_PortStatusExtra;
/* Blocks per die reported to the FTL at most (simulated devices smaller than
 * the part; 0: the part's count). */
extern u32 guiNAND_IO_BlocksPerDieMax;
extern u32 gNAND_IO_ShareEccBuffer[336];
/* Largest corrected bit count of the current read. */
extern u32 guiNAND_IO_EccErrorBits;

const NAND_IO_ECC_INFO *NAND_IO_GetECCInfo(u16 type);
void NAND_IO_SetupECC(int on, int encode, u16 type);
NAND_IO_ERROR_T NAND_IO_EncodeECC(u16 type, void *dst, u32 length);
NAND_IO_ERROR_T NAND_IO_CorrectionMLC(NAND_IO_DEVINFO *dev, u8 *data, const u8 *ecc, u32 size);
NAND_IO_ERROR_T NAND_IO_EncodeCodeword(NAND_IO_DEVINFO *dev, const u32 *data, u32 size, u8 *code);
void NAND_IO_CHANGE_SPARE_ECC_TYPE(NAND_IO_DEVINFO *dev, u32 spareField);

void NAND_IO_Init(void);
NAND_IO_ERROR_T NAND_IO_GetDeviceInfo(u16 cs, NAND_IO_DEVINFO *dev);
void NAND_IO_ReadID(u16 cs, NAND_IO_DEVID *id, int mode);
NAND_IO_ERROR_T NAND_IO_ResetForReadID(u16 cs, int mode);
void NAND_IO_BusControl(NAND_IO_DEVINFO *dev);
void NAND_IO_SetBasicCycleTime(void);
void NAND_IO_SetWriteCycleTime(void);
void NAND_IO_SetReadCycleTime(void);
void NAND_IO_SetCommCycleTime(void);
void NAND_IO_SetDataWidth(int width);

NAND_IO_ERROR_T NAND_IO_EncodeBootBinary(NAND_IO_DEVINFO *dev, u32 *buffer, int eccOn);

/* Page data moves by the CPU, by the GDMA channel or by the controller's page
 * DMA; chosen at start-up from the SoC revision. */
enum { NAND_IO_TRANSPER_MCU_MODE = 0, NAND_IO_TRANSPER_GDMA_MODE = 1, NAND_IO_TRANSPER_NDMA_MODE = 2 };
extern u32 sNAND_IO_uiTransperMode;
/* Spare tag (after the data's codes) with its own ECC; tag sizes up to 32 bytes. */
NAND_IO_ERROR_T _NAND_IO_ReadTag(NAND_IO_DEVINFO *dev, u32 page, u32 *tag, u32 tagSize);
NAND_IO_ERROR_T NAND_IO_ReadTag(NAND_IO_DEVINFO *dev, u32 page, u32 *tag, u32 tagSize);
NAND_IO_ERROR_T NAND_IO_WriteSpareArea(NAND_IO_DEVINFO *dev, u32 page, const u32 *tag, u32 tagSize);
/* Corrects the codewords a page-DMA read reports, in the page buffer. */
NAND_IO_ERROR_T NAND_IO_NDMA_CorrectCodewords(NAND_IO_DEVINFO *dev, u8 *page);
NAND_IO_ERROR_T NAND_IO_ReadStatusOfReadECC(void);

/* Interrupt transfer record, shared by the waiting caller and NAND_IO_ISR. */
typedef struct {
    NAND_IO_DEVINFO *pNandIoDevInfo;
    u8 *pbPageBuffer;
    u32 pbPhyPageBuffer;
    u8 *pbEccBuffer;
    u16 usStartPPage, usEndPPage, usCurrentPPage, usPPagesLeft;
    int iEccOnOff;
    u32 error;
    u8 ubIsRun;
    u32 uiState;
    wait_queue_head_t wait_q;
    volatile int wait_complete;
} NAND_ISR_INFO_T;
enum { NAND_IO_ISR_IDLE = 0, NAND_IO_ISR_WRITE = 1, NAND_IO_ISR_READ = 2, NAND_IO_ISR_RB_WAIT = 5 };

/* Exported to the block driver, which owns the interrupt line. */
void NAND_IO_IRQ_Init(int mode);
void NAND_IO_IRQ_Enable(int fEnable);
void NAND_IO_ISR(void);
NAND_ISR_INFO_T *NAND_IO_GetISRStructure(void);
/* Command with the ready/busy interrupt (mode 0: 10, 1: 15, 4: D0, else 00). */
NAND_IO_ERROR_T NAND_IO_RB_ISR(NAND_IO_DEVINFO *dev, int mode);
void NAND_IO_ISR_Control(int on);
/* Transfer and ready/busy interrupt waits give up after this many slices of
 * 100 ticks (0: never). */
extern u32 guiNAND_IO_IrqWaitMax;

/* Register primitives. */
void NAND_IO_EnableChipSelect(u16 cs);
void NAND_IO_DisableChipSelect(void);
void NAND_IO_WriteCMD(const NAND_IO_DEVINFO *dev, u8 cmd);
void NAND_IO_WriteAddr(const NAND_IO_DEVINFO *dev, u8 addr);
void NAND_IO_WriteData(const NAND_IO_DEVINFO *dev, u8 data);
NAND_IO_ERROR_T NAND_IO_WaitBusy(void);
NAND_IO_ERROR_T NAND_IO_ReadStatus(NAND_IO_DEVINFO *dev);

/* Read-retry setters: step 1, 2, ... after failed reads, 0 to restore. */
int NAND_IO_Samsung_SetReadRetry(NAND_IO_DEVINFO *dev, int step);
int NAND_IO_Micron_SetReadRetry(NAND_IO_DEVINFO *dev, int step);
int NAND_IO_Hynix_SetReadRetry_For_26nm(NAND_IO_DEVINFO *dev, int step);
int NAND_IO_Hynix_SetReadRetry_For_20nm(NAND_IO_DEVINFO *dev, int step);
int NAND_IO_Hynix_SetReadRetry_For_16nm(NAND_IO_DEVINFO *dev, int step);
int NAND_IO_Hynix_VerifyReadRetryParameter(const u8 *param, const u8 *inverse, u32 len);
extern u8 sNAND_IO_ReadRetryReg_1[7], sNAND_IO_ReadRetryReg_2[7], sNAND_IO_ReadRetryReg_3[7],
    sNAND_IO_ReadRetryReg_4[7];
extern u8 sNAND_IO_ReadRetryRegOfOTP[1024];
extern u8 sNAND_IO_ReadRetryCount[16];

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
