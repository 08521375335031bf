/*
 * Flash translation layer of the NAND flash core: drive object, per-die
 * tables, results and the operations the driver layer calls.
 */
#ifndef QNFTL_H
#define QNFTL_H

#include "hukernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes the pvDie and enumLastStatus arrays in QNFTL_OBJECT_T, so a die index has to stay below 2
   wherever it selects a die. */
#define DIE_COUNT_MAX 2
#define DRIVE_COUNT_MAX 1
#define PAGE_BYTESIZE_MAX 16384
#define BLOCK_COUNT_MAX 8192
/* A count of 256 does not fit a u8, which is why the per-block page counters in
   QNFTL_BLOCK_FEATURE_T are u16. With BLOCK_COUNT_MAX it gives 8192 * 256 = 2097152 pages, well
   inside a u32 page address. */
#define PAGES_PER_BLOCK_MAX 256
/* Stays below the 32-byte limit that the chip layer sets for a spare tag. */
#define QNFTL_TAG_SIZE 12
/* The two area counts size arrays both in QNFTL_OBJECT_T and in QNFTL_AREA_INFO_T. The latter has
   a fixed size of 8 + 4 * 4 + 6 * 4 = 48 bytes, so changing either count stops the build at the
   assertion on that structure. */
#define QNFTL_RW_AREA_COUNT 6
#define QNFTL_RO_AREA_COUNT 4
#define QNFTL_VERSION 124

/* Error codes are negative when held in an int: 0xFF000000 becomes -16777216. The casts keep each
   enumerator within int, as C requires of enumeration constants. The top byte separates these
   codes from the chip layer's own errors, which start with 0xFC, so a value from one layer must
   not be compared with the names of the other. */
typedef enum {
    QNFTL_SUCCESS = 0,
    QNFTL_ERROR = (int)0xFF000000,
    QNFTL_ERROR_WRONG_PARAMETER = (int)0xFF000001,
    QNFTL_ERROR_NAND_IO_ERROR = (int)0xFF000002,
    QNFTL_ERROR_MEMORY_ALLOCATION = (int)0xFF000003,
    QNFTL_ERROR_UMT_FAIL_TO_ADD = (int)0xFF000004,
    QNFTL_ERROR_BLOCK_ALLOC = (int)0xFF000005,
    QNFTL_ERROR_WRITE = (int)0xFF000006,
    QNFTL_ERROR_READ = (int)0xFF000007,
    QNFTL_ERROR_COMPARE = (int)0xFF000008,
    QNFTL_ERROR_GOLDEN_INFO = (int)0xFF000009,
    QNFTL_ERROR_GOLDEN_INFO_BOOT_CHANGE = (int)0xFF00000A,
    QNFTL_ERROR_GOLDEN_INFO_RO_CHANGE = (int)0xFF00000B,
    QNFTL_ERROR_GOLDEN_INFO_RW_CHANGE = (int)0xFF00000C,
    QNFTL_ERROR_WRONG_TAG = (int)0xFF00000D,
    QNFTL_ERROR_BOOTCODE_CRC_ERROR = (int)0xFF00000E,
    QNFTL_ERROR_BL1_CRC_ERROR = (int)0xFF00000F,
    QNFTL_ERROR_MEMINITCODE_CRC_ERROR = (int)0xFF000010,
    QNFTL_ERROR_DEBUG_FULL = (int)0xFF000011,
    QNFTL_ERROR_BLOCK_FULL = (int)0xFF000012,
    QNFTL_ERROR_BAD_BLOCK = (int)0xFF000013,
    QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO = (int)0xFF000014,
} QNFTL_ERROR_T;

/* Text of a result code, for log lines. */
const char *QNFTL_ErrorName(QNFTL_ERROR_T code);

/* Not a yes/no result: 1 is also a normal block. Test against QNFTL_BLOCK_BAD, because a plain
   non-zero test would throw away good blocks that report QNFTL_V5_BLOCK_NORMAL. */
typedef enum {
    QNFTL_BLOCK_NORMAL = 0,
    QNFTL_V5_BLOCK_NORMAL = 1,
    QNFTL_BLOCK_BAD = 2,
} QNFTL_BAD_BLOCK_STATUS_T;

/* One value is kept per die, in enumLastStatus. The two planes have write states of their own, so
   a check for DIE_LAST_STATUS_WRITE alone does not cover a plane write. */
typedef enum {
    DIE_LAST_STATUS_NONE = 0,
    DIE_LAST_STATUS_READ = 1,
    DIE_LAST_STATUS_WRITE = 2,
    DIE_LAST_STATUS_ERASE = 3,
    DIE_LAST_STATUS_WRITE_PLANE0 = 4,
    DIE_LAST_STATUS_WRITE_PLANE1 = 5,
} DIE_LAST_STATUS_T;

/* Block types: byte 3 of the first page's tag, plus the states kept in RAM. */
#define QNFTL_BT_FREE 0x00
/* Compare the whole byte with these values instead of testing bits, since several of them overlap.
   On a little-endian CPU byte 3 is the top byte of the first tag word, so a hot block's tag word
   has the form 0x01xxxxxx. */
#define QNFTL_BT_HOT 0x01
#define QNFTL_BT_COLD 0x02
#define QNFTL_BT_MAP 0x04
#define QNFTL_BT_EC 0x08
/* Equal to QNFTL_BT_MAP | QNFTL_BT_EC (0x04 | 0x08), so a mask test for either of those types
   would also match a mark block. */
#define QNFTL_BT_MARK 0x0C
#define QNFTL_BT_GOLDEN 0x10
#define QNFTL_BT_RO 0x20
/* Shares bit 7 with QNFTL_BT_BAD and bit 4 with QNFTL_BT_GOLDEN (0x80 | 0x10), yet it is a
   separate type. */
#define QNFTL_BT_FOREIGN 0x90
#define QNFTL_BT_BROKEN 0x40
#define QNFTL_BT_BAD 0x80
/* Also contains the QNFTL_BT_BAD bit (0x80 | 0x20). Testing only that bit would count unchecked
   blocks as bad ones. */
#define QNFTL_BT_UNCHECKED 0xA0

/* The three reserved bytes put uiVersion at offset 4; the two u16 counters then fill offsets 8 to
   11 and uiEraseCount ends the entry at 16 bytes. For BLOCK_COUNT_MAX blocks a table of these
   takes 8192 * 16 = 131072 bytes. */
typedef struct {
    u8 ucType;
    u8 aucReserved[3];
    u32 uiVersion;
    u16 usWrittenPages;
    u16 usInvalidPages;
    u32 uiEraseCount;
} QNFTL_BLOCK_FEATURE_T;

typedef struct {
    u32 uiLogicalPage;
    u32 uiVersion;
    /* A live entry therefore reads 1, or 3 when an older copy may also exist. Test bit 0 by mask;
       comparing the word with 1 would miss the second case. */
    u32 uiFlags; /* bit 0 live, bit 1 an older copy may sit outside the cache */
} QNFTL_CMT_ENTRY_T;

/* Takes 16 bytes with 32-bit pointers, including three bytes of padding after ucType, and more
   with 64-bit pointers. Buffers for these tables must be sized with sizeof, not with the constant
   16. */
typedef struct {
    u32 uiPBA;
    QNFTL_CMT_ENTRY_T *pEntry;
    u32 uiCount;
    u8 ucType;
} QNFTL_CMT_T;

/* Stored by value inside QNFTL_DIE_T, so each die record has room for one open cold block or
   couple. When bit 0 of uiFlags is set, code that handles uiBlock must account for the following
   block as well. */
typedef struct {
    u32 uiBlock;
    u32 uiFlags; /* bit 0: the block and the next one form a two-plane couple */
    u32 uiPageCount;
    u32 uiPageCountMax;
} QNFTL_COLD_BLOCK_T;

/* With 32-bit pointers the record is 23 single words plus the four words of sColdBlock, 27 in all.
   The tables it points to lie outside it, so copying the record duplicates the pointers and both
   copies then share the same tables. */
typedef struct {
    QNFTL_BLOCK_FEATURE_T *pBlockFeature;
    u32 uiEraseCountSinceSave;
    u32 *puiPMD;
    u32 uiMapBlockCount;
    u32 uiCurrentMapBlock;
    u32 *puiMTB;
    u32 uiMTBIndex;
    u32 *puiECD;
    u32 uiECBlockCount;
    u32 uiCurrentECBlock;
    QNFTL_CMT_T *pCMT;
    u32 uiVersion;
    u32 uiHotCMTCount;
    u32 uiCurrentHotBlock;
    u32 uiColdCMTCount;
    QNFTL_COLD_BLOCK_T sColdBlock;
    u8 *pucPageStatus;
    u32 uiCacheAllocCursor;
    u32 uiInfoAllocCursor;
    u32 uiFreeBlockCount;
    u32 uiPMTRecoveryBlock;
    u32 uiUpdateMarkBlock;
    u32 uiMoveSourceBlock;
    u32 uiMoveDestBlock;
} QNFTL_DIE_T;

/* Memory for one die, handed over by the caller. Four of the buffers carry their size in bytes
   here; the PMD, ECD and page status buffers have their lengths in QNFTL_BUFFER_TABLE_T, where one
   value serves every die. */
typedef struct {
    void *pvDie;
    u32 uiDieBufSize;
    void *pvBlockFeature;
    u32 uiBlockFeatureBufSize;
    u32 *puiPMD;
    u32 *puiMTB;
    void *pvCMT;
    u32 uiCMTBufSize;
    void *pvEntry;
    u32 uiEntryBufSize;
    u32 *puiECD;
    u8 *pucPageStatus;
} QNFTL_BUFFER_PER_DIE_T;

/* pBufferTablePerDie points to an array whose length is not stored here. It comes with the
   uiDieCount argument of QNFTL_Init_Buffer, so the array needs at least that many records. */
typedef struct {
    QNFTL_BUFFER_PER_DIE_T *pBufferTablePerDie;
    u32 uiBlockFeatureCnt;
    u32 uiPMDCnt;
    u32 uiCMTCnt;
    u32 uiEntryCount;
    u32 uiECDCnt;
    /* Given in bytes, unlike the other fields of this record, which count entries. */
    u32 uiPageStatusSizeInByte;
} QNFTL_BUFFER_TABLE_T;

typedef struct {
    u32 *puiDataBuffer;
    u32 *puiTagBuffer;
} QNFTL_PAGE_BUFFER_T;

/* Masks for uiFlags of QNFTL_OBJECT_T. Bits 0 to 6 are in use, so a new flag starts at 1u << 7.
   Set and clear them with | and & ~ so that the neighbouring flags survive. */
#define QNFTL_F_GOLDEN_INFO_RESETED (1u << 0)
#define QNFTL_F_RW_BLOCK_COLLECTED (1u << 1)
#define QNFTL_F_USE_HOT_BLOCK (1u << 2)
#define QNFTL_F_READ_RETRY (1u << 3)
#define QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK (1u << 4)
#define QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1 (1u << 5)
/* A die has more bad blocks than its allowance: the read-write areas take
 * no more writes (what they hold stays readable, read reclaim goes on). */
#define QNFTL_F_WORN_OUT (1u << 6)

/* State of one drive, passed to nearly every FTL call. Counts such as uiPagesPerBlock are stored
   next to a shift that stands for the same quantity, so both must change together: 256 pages per
   block goes with a shift of 8. */
typedef struct {
    u32 uiRelevantCS;
    QNFTL_ERROR_T errLastError;
    /* Four slots, each pairing a data buffer with a tag buffer, so no more than four can be held
       at the same time. */
    QNFTL_PAGE_BUFFER_T sPageBuffer[4];
    u32 uiCurrentPageBufferIndex;
    u32 *puiROTempPageBuffer;
    u32 uiRWTempPageBufferPageAddress;
    u32 *puiRWTempPageBuffer;
    u32 uiSectorsPerPage;
    u32 uiSectorsPerPageShift;
    u32 uiTotalDataBlockCount;
    u32 uiCurrentDieIndex;
    QNFTL_DIE_T *pvDie[DIE_COUNT_MAX];
    DIE_LAST_STATUS_T enumLastStatus[DIE_COUNT_MAX];
    u32 uiBFCntMax;
    u32 uiPMDCntMax;
    u32 uiECDCntMax;
    u32 uiCMTCntMax;
    u32 uiMBCntMax;
    u32 uiECBCntMax;
    u32 uiEntryCountMax;
    u32 uiPageStatus_SizeInByte;
    /* 64 words are 256 bytes, of which the golden information uses the first 208 (52 words). */
    u32 uiGoldenInfo[64];
    /* A pointer, despite the prefix of its name. */
    void *uiClusterInfo;
    /* Runs parallel to usROAreaBlockCount: the same area index selects the base and the block
       count, and it must be below QNFTL_RO_AREA_COUNT. */
    u32 uiROAreaBaseBlockAddress[QNFTL_RO_AREA_COUNT];
    u16 usROAreaBlockCount[QNFTL_RO_AREA_COUNT];
    u32 uiBlockCountExceptRWArea;
    u32 uiRWAreaBaseBlockAddress;
    u32 uiRWAreaLogicalSectorAddress[QNFTL_RW_AREA_COUNT];
    u32 uiRWAreaReservedBlockCount;
    /* Untyped because the chip layer's header includes this one; naming its device type here would
       need an include in the opposite direction. */
    void *pvNandDevice;
    u32 uiCodeWordSize;
    u32 uiBytesPerPage;
    u32 uiBytesPerPageShift;
    u32 uiPagesPerBlock;
    u32 uiPagesPerBlockShift;
    u32 uiBlocksPerDie;
    u32 uiDieCount;
    u32 uiDieCountShift;
    const u8 *pucMLC_LowerPageTable;
    u32 uiSafePagesPerBlock;
    u32 uiBadBlockCountMax;
    u8 ucPlaneCount;
    u8 ucPlaneCountShift;
    u16 usBL1_ECCType;
    u16 usECCCodeSize;
    u32 uiBL1_MediaType;
    u8 ucColumnCycle;
    u8 ucRowCycle;
    u32 uiReadCycleRegValue;
    u32 uiCommCycleRegValue;
    u32 uiFlags;
    u32 uiLast_convert_version;
    u32 uiLastAllocatedDebugBlock;
    u32 uiCurrentDebuginfoBlockAddress;
    u32 uiPage_append_index;
    u32 uiDebuginfoBlockCount;
} QNFTL_OBJECT_T;

#ifdef __cplusplus
/* C++ and C11 spell the keyword differently, and this macro lets the same checks build in both.
   Always give a message, since C11 requires one. The chip layer's header uses the macro too. */
#define QNFTL_STATIC_ASSERT static_assert
#else
#define QNFTL_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
/* This group contains pointers, so the fixed sizes hold only for 32-bit builds and are checked
   only there. */
QNFTL_STATIC_ASSERT(sizeof(QNFTL_DIE_T) == 108, "die record is 27 words");
QNFTL_STATIC_ASSERT(sizeof(QNFTL_CMT_T) == 16, "cache map table is 16 bytes");
QNFTL_STATIC_ASSERT(sizeof(QNFTL_BUFFER_PER_DIE_T) == 48, "buffer record per die is 48 bytes");
#endif
/* Holds no pointers, so the size is the same on 32-bit and 64-bit hosts and is checked on both. */
QNFTL_STATIC_ASSERT(sizeof(QNFTL_BLOCK_FEATURE_T) == 16, "block feature entry is 16 bytes");
QNFTL_STATIC_ASSERT(sizeof(QNFTL_CMT_ENTRY_T) == 12, "cache map entry is 12 bytes");
/* One pointer and six u32 counts. With 4-byte pointers the sum is 4 + 24 + 0 = 28; with 8-byte
   pointers it is 4 + 24 + 4 = 32. */
QNFTL_STATIC_ASSERT(sizeof(QNFTL_BUFFER_TABLE_T) == 4 + 6 * 4 + (sizeof(void *) - 4), "buffer table");

/* ---- platform glue ---- */
extern const u32 CRC32_TABLE[256];
int QNFTL_printf(const char *fmt, ...);
/* Takes no buffer length, so the caller must provide room for the longest possible text and its
   terminator. The helpers below do receive the remaining space. */
int QNFTL_sprintf(char *buf, const char *fmt, ...);
int _PrintHex(char *dst, u32 remaining, u32 value);
int _PrintDecimal(char *dst, u32 remaining, u32 value, int fSigned);
int _PrintString(char *dst, u32 remaining, const char *s);
void *QNFTL_malloc(u32 uiLength);
void QNFTL_free(void *ptr);
u32 QNFTL_CalcCRC(const void *pvBase, u32 uiLength, u32 uiCRCIN);
/* The start value comes first here and in FWUG_CalcCrcI, but last in QNFTL_CalcCRC. */
u32 FWUG_CalcCrc8I(u32 uCRCIN, const void *base, u32 length);
u32 FWUG_CalcCrc8(const void *base, u32 length);
u32 FWUG_CalcCrcI(u32 uCRCIN, const u32 *base, u32 length);
u32 FWUG_CalcCrc(const u32 *base, u32 length);
u32 CalCRC_ROMFile(const u32 *pBuffer, u32 size, u32 crcout, u32 mode);
u32 *FWUG_GetTempBuffer(u32 uiBufSize);
int FWUG_CheckBattery(void);
/* The variable arguments have neither a format string nor a count, so callers must pass exactly
   what the implementation expects for the given level. */
void Write_Assert_Info(QNFTL_OBJECT_T *obj, int level, const char *func, int line, ...);

int QNFTL_IO_WritePage(QNFTL_OBJECT_T *obj, u32 uiPageAddress, const u32 *puiBuffer, const u32 *puiTag,
                       u32 uiTagSize, int fNextPage);
int QNFTL_IO_MultiPlane_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag, u32 tagSize);
int QNFTL_IO_MultiPlane_WriteLastPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag,
                                      u32 tagSize);
int QNFTL_IO_ReadPage(QNFTL_OBJECT_T *obj, u32 page, u32 *buffer, u32 *tag, u32 tagSize, int fNextPageForNextTurn);
int QNFTL_IO_ReadSpare(QNFTL_OBJECT_T *obj, u32 page, u32 *tag, u32 tagSize);
int QNFTL_IO_EraseBlock(QNFTL_OBJECT_T *obj, u32 uiBlockAddress);
int QNFTL_IO_WriteChipBootPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag);
int QNFTL_IO_ReadChipBootPage(QNFTL_OBJECT_T *obj, u32 page, u32 *buffer, u32 *tag, u32 tagSize);
void QNFTL_IO_MarkBad(QNFTL_OBJECT_T *obj, u32 block);
QNFTL_BAD_BLOCK_STATUS_T QNFTL_IO_IsBad(QNFTL_OBJECT_T *obj, u32 block);
int QNFTL_IO_GetFeatureOfNAND(QNFTL_OBJECT_T *obj);
int QNFTL_IO_IsReadReclaimRequired(QNFTL_OBJECT_T *obj);
u32 QNFTL_IO_GetEccErrorBitCount(void);

/* ---- randomizer ---- */
void QNFTL_RAND_SetAddress(u32 uiPagesPerBlock, u32 uiPageAddress, u32 uiColumn);
/* Receives no page address, so the position has to be set with QNFTL_RAND_SetAddress beforehand.
   That position is shared state outside the drive object, and two interleaved streams would
   disturb each other. */
void QNFTL_RAND_Randomize(void *pvDst, const void *pvSrc, u32 uiLength);
u32 QNFTL_RAND_GetOffset(void);

/* ---- object, geometry, blocks ---- */
QNFTL_ERROR_T QNFTL_Init_Buffer(QNFTL_OBJECT_T *obj, const QNFTL_BUFFER_TABLE_T *table, u32 uiDieCount);
QNFTL_ERROR_T QNFTL_Init_Query_NANDFeature(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_Init_Blocks(QNFTL_OBJECT_T *obj, int fBootAreaOnly);
QNFTL_ERROR_T QNFTL_Init_Collect_RW_Blocks(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_EraseBlock(QNFTL_OBJECT_T *obj, u32 block);
void QNFTL_EvaluateFreeBlock(QNFTL_OBJECT_T *obj, u32 block);
u32 QNFTL_AllocateBlock(QNFTL_OBJECT_T *obj, u32 after);
u32 QNFTL_AllocateBlock_Ref(QNFTL_OBJECT_T *obj, u32 after);
u32 QNFTL_GetColdBlockCouple(QNFTL_OBJECT_T *obj, u32 block);
void Validate_Block(QNFTL_OBJECT_T *obj, u32 block);
void Invalidate_Block(QNFTL_OBJECT_T *obj, u32 block);
void Invalidate_Page(QNFTL_OBJECT_T *obj, u32 page);
QNFTL_PAGE_BUFFER_T *QNFTL_AllocatePageBuffer(QNFTL_OBJECT_T *obj);
/* Is not told which buffer to release, so that follows from the state in the object. Pair each
   call with one QNFTL_AllocatePageBuffer and nest the pairs. */
void QNFTL_FreePageBuffer(QNFTL_OBJECT_T *obj);
u32 GetPageOffsetOfSafeBlock(QNFTL_OBJECT_T *obj, u32 n);
u32 QNFTL_Get_SectorsPerPage(QNFTL_OBJECT_T *obj);
u32 QNFTL_Get_AreaUnitSizeInByte(QNFTL_OBJECT_T *obj);
u32 QNFTL_GetDriverVersion(const char **text);
u32 QNFTL_ReadBlockType(QNFTL_OBJECT_T *obj, u32 block, u32 *tag);
int QNFTL_ReadSectorBlockType(QNFTL_OBJECT_T *obj, u32 area, u32 sector, u32 *tag, u32 count);
u32 QNFTL_Get_NewestBlock(QNFTL_OBJECT_T *obj, u32 type, u32 reference, int fOlderOnly);
int QNFTL_IsNewer(u32 a, u32 b);
void QNFTL_Print_CB(QNFTL_OBJECT_T *obj);
void QNFTL_Print_EC(QNFTL_OBJECT_T *obj);
void QNFTL_ShowPPA(int flag);
void QNFTL_SetWriteProgressCB(void (*fn)(void));
void QNFTL_PMT_Check(QNFTL_OBJECT_T *obj);

/* ---- map tables, information pages ---- */
QNFTL_CMT_T *CMTs_Add(QNFTL_OBJECT_T *obj, u32 pba, u8 type);
void Add_Entry(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *table, const QNFTL_CMT_ENTRY_T *entry);
/* The result comes back in two parts, the table and the index of the entry within it. Use them
   only when the return value reports a hit. */
int QNFTL_FindCacheEntry(QNFTL_OBJECT_T *obj, u32 L, QNFTL_CMT_T **table, u32 *index);
void Delete_CMT(QNFTL_OBJECT_T *obj, QNFTL_CMT_T *table);
QNFTL_CMT_T *QNFTL_FindCMT(QNFTL_OBJECT_T *obj, u32 block);
QNFTL_ERROR_T QNFTL_WriteToInfoPage(QNFTL_OBJECT_T *obj, u32 type, u32 index, const u32 *data, u32 *tag);
QNFTL_ERROR_T QNFTL_UpdateMappingTable(QNFTL_OBJECT_T *obj, u32 index, const u32 *data, u32 *tag);
void QNFTL_ReclaimInfoBlock(QNFTL_OBJECT_T *obj, u32 block, u32 type);
u32 QNFTL_MarkingBlock(QNFTL_OBJECT_T *obj, u32 kind);
/* Takes no block number, so the mark to remove has to be found from the state that
   QNFTL_MarkingBlock left behind. */
void QNFTL_UnmarkingBlock(QNFTL_OBJECT_T *obj);
u32 QNFTL_GetPhysicalPageAddressFromMBA(QNFTL_OBJECT_T *obj, u32 L);
void QNFTL_Init_CollectMapBlocks_MakePMD(QNFTL_OBJECT_T *obj);
u32 QNFTL_DieOfPage(QNFTL_OBJECT_T *obj, u32 L);

/* ---- write, conversion, reclaim ---- */
extern u32 guiFTLBlockEraseCount;
QNFTL_ERROR_T QNFTL_WritePage(QNFTL_OBJECT_T *obj, u32 L, const u32 *data, u32 n);
QNFTL_ERROR_T QNFTL_Convert(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_Padding_CacheBlocks(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_Convert_CacheBlocks(QNFTL_OBJECT_T *obj);
void QNFTL_MoveDataPage(QNFTL_OBJECT_T *obj, u32 page);
void QNFTL_UpdateErasecount(QNFTL_OBJECT_T *obj);
void QNFTL_Reclaim(QNFTL_OBJECT_T *obj);

/* ---- read and sector layer ---- */
QNFTL_ERROR_T QNFTL_ReadPage(QNFTL_OBJECT_T *obj, u32 L, u32 *buffer, u32 n);
QNFTL_ERROR_T QNFTL_ReadSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, void *buffer, u32 count);
QNFTL_ERROR_T QNFTL_WriteSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, const void *buffer, u32 count);
u32 QNFTL_Area_GetTotalSectorCount(QNFTL_OBJECT_T *obj, u32 area);
u32 QNFTL_LBAtoPageAddress(QNFTL_OBJECT_T *obj, u32 area, u32 sector);
void QNFTL_MoveBlock(QNFTL_OBJECT_T *obj, u32 block, u32 reason, u32 role);

/* ---- read-only areas, golden information, boot firmware ---- */
#define QNFTL_STRUCTURE_VERSION 1
/* Size in bytes. An assertion below checks that uiGoldenInfo in the drive object can hold it. */
#define QNFTL_GOLDEN_INFO_SIZE 208

typedef struct {
    u32 uiSectorCount[QNFTL_RO_AREA_COUNT];
} RO_CONFIG_T;

typedef struct {
    u32 uiSectorCount[QNFTL_RW_AREA_COUNT];
} RW_CONFIG_T;

/* Layout in bytes: version at 0, boot size at 4, read-only sector counts from 8, read-write sector
   counts from 24, end at 48. Reordering members keeps the size, so the assertion would not notice
   a changed layout. */
typedef struct {
    u32 uiStructureVersion;
    /* In megabytes, while the rest of the layout works in blocks; QNFTL_FW_BootSizeInBlocks
       converts it. With 256 pages of 8192 bytes, one block covers 2 MB. */
    u32 uiBootSizeInMB;
    RO_CONFIG_T sRO_Config;
    RW_CONFIG_T sRW_Config;
} QNFTL_AREA_INFO_T;
QNFTL_STATIC_ASSERT(sizeof(QNFTL_AREA_INFO_T) == 48, "area info is 48 bytes");
QNFTL_STATIC_ASSERT(sizeof(((QNFTL_OBJECT_T *)0)->uiGoldenInfo) >= QNFTL_GOLDEN_INFO_SIZE,
                    "the object holds the whole golden information");

u32 QNFTL_RO_Area_SearchPhysicalPageAddress(QNFTL_OBJECT_T *obj, u32 area, u32 page);
QNFTL_ERROR_T QNFTL_RO_Area_WritePage(QNFTL_OBJECT_T *obj, u32 area, u32 page, const void *buffer, u32 count);
QNFTL_ERROR_T QNFTL_RO_Area_ReadPage(QNFTL_OBJECT_T *obj, u32 area, u32 page, void *buffer, u32 count);
QNFTL_ERROR_T QNFTL_RO_Area_ReadSector(QNFTL_OBJECT_T *obj, u32 area, u32 sector, void *buffer, u32 count);
QNFTL_ERROR_T QNFTL_MTD_Area_WritePage(QNFTL_OBJECT_T *obj, u32 area, u32 page, const void *buffer, void *tag,
                                       int bUseYaffs);
QNFTL_ERROR_T QNFTL_MTD_Area_ReadPage(QNFTL_OBJECT_T *obj, u32 area, u32 page, void *buffer, void *tag,
                                      int bUseYaffs);
QNFTL_ERROR_T QNFTL_RO_Area_Erase(QNFTL_OBJECT_T *obj, u32 area, u32 page, int isWholeArea);
int QNFTL_Format(QNFTL_OBJECT_T *obj, u32 type, void (*progress)(u32 done, u32 total));

QNFTL_ERROR_T QNFTL_FW_Verify_GoldenInfo(QNFTL_OBJECT_T *obj, const QNFTL_AREA_INFO_T *info);
void QNFTL_ExtractFromGoldenInfo(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_FW_Read_GoldenInfo(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_FW_Reset_GoldenInfo(QNFTL_OBJECT_T *obj, u32 uiMemInitCodeSize, const QNFTL_AREA_INFO_T *info);
QNFTL_ERROR_T QNFTL_FW_SetBootCodeParameter(QNFTL_OBJECT_T *obj, u32 base, u32 size, u32 size2);
QNFTL_ERROR_T QNFTL_FW_Write_GoldenBlock(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType);
QNFTL_ERROR_T QNFTL_FW_Read_GoldenBlock(QNFTL_OBJECT_T *obj, void *data, u32 length);
/* The block chosen for the backup is returned through puiBackupBlock. Keep it, because
   QNFTL_FW_Recovery_BackupBlock and QNFTL_FW_Erase_BackupBlock need that number to act on the
   copy. */
QNFTL_ERROR_T QNFTL_FW_Backup_GoldenBlock(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType,
                                          u32 *puiBackupBlock);
QNFTL_ERROR_T QNFTL_FW_Recovery_BackupBlock(QNFTL_OBJECT_T *obj, u32 block);
QNFTL_ERROR_T QNFTL_FW_Erase_BackupBlock(QNFTL_OBJECT_T *obj, u32 block);
/* At mount: a golden block torn by a cut (record or `length` bytes of user
 * data unreadable) is restored from a backup block when one is found, and a
 * backup left beside a sound golden block is erased. */
QNFTL_ERROR_T QNFTL_FW_Restore_GoldenBlock(QNFTL_OBJECT_T *obj, u32 length);
/* QNFTL_FW_Write_GoldenBlock with a backup of the new record and data
 * written first (the copy a cut leaves for the next mount) and erased after;
 * a failed rewrite is restored from it. Nothing is written when unchanged. */
QNFTL_ERROR_T QNFTL_FW_Write_GoldenBlockWithBackup(QNFTL_OBJECT_T *obj, const void *data, u32 length, u32 bootType);
u32 QNFTL_FW_GetBlockBoundaryFromDie0(QNFTL_OBJECT_T *obj, u32 start, u32 n);
u32 QNFTL_FW_GetBlockBoundary(QNFTL_OBJECT_T *obj, u32 start, u32 n);
u32 QNFTL_FW_GetNextFreeBlock(QNFTL_OBJECT_T *obj, u32 from);
u32 QNFTL_FW_BootSizeInBlocks(QNFTL_OBJECT_T *obj, u32 uiBootSizeInMB);
void QNFTL_Dump_GoldenInfo(QNFTL_OBJECT_T *obj);
/* Little-endian fields of the golden information. */
u32 QNFTL_GI_Get32(const QNFTL_OBJECT_T *obj, u32 off);
/* Golden information is stored as an array of u32 but also has 16-bit fields. Going through these
   accessors keeps the stored byte order little-endian whatever the CPU's own order is. */
u32 QNFTL_GI_Get16(const QNFTL_OBJECT_T *obj, u32 off);
void QNFTL_GI_Set32(QNFTL_OBJECT_T *obj, u32 off, u32 v);
void QNFTL_GI_Set16(QNFTL_OBJECT_T *obj, u32 off, u32 v);

int QNFTL_FW_CheckBootRomWriteType(u32 bit, u32 mask);
u32 QNFTL_FW_GetBootRomWriteType(u32 bit, u32 mask);
QNFTL_ERROR_T QNFTL_FW_Write_BL1(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy);
QNFTL_ERROR_T QNFTL_FW_Write_MemInitCode(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy);
QNFTL_ERROR_T QNFTL_FW_Write_BootCode(QNFTL_OBJECT_T *obj, const void *image, u32 size, u32 crc, u32 copy);
/* Size comes before the buffer here, the reverse of the write call, and the result is a plain u32
   instead of a QNFTL_ERROR_T. The same holds for the two read calls that follow. */
u32 QNFTL_FW_Read_BL1(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy);
u32 QNFTL_FW_Read_MemInitCode(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy);
u32 QNFTL_FW_Read_BootCode(QNFTL_OBJECT_T *obj, u32 size, void *dst, u32 copy);
/* The last argument is a mask, where the write and read calls take a copy number in that place.
   Both are u32, so the compiler will not report a mix-up. */
QNFTL_ERROR_T QNFTL_FW_Verify_BL1(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask);
QNFTL_ERROR_T QNFTL_FW_Verify_MemInitCode(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask);
QNFTL_ERROR_T QNFTL_FW_Verify_BootCode(QNFTL_OBJECT_T *obj, u32 size, u32 crc, u32 mask);
QNFTL_ERROR_T QNFTL_FW_Set_BL1TargetAddress(QNFTL_OBJECT_T *obj, u32 address);
void QNFTL_FW_SetProgressCB(void (*cb)(int));
QNFTL_ERROR_T QNFTL_FW_RecoveryMemInitCode(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_FW_RecoveryBootCode(QNFTL_OBJECT_T *obj);
QNFTL_ERROR_T QNFTL_IO_CheckBL1ReadReclaim(QNFTL_OBJECT_T *obj);
int QNFTL_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer);
int QNFTL_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag);

/* Limits of the host build: bounded waits and retries (see the board layer). */
extern u32 guiQNFTLWriteRestartMax;
extern u32 guiQNFTLInfoRewriteMax;
extern u32 guiQNFTLReclaimPassMax;

#ifdef __cplusplus
}
#endif
#endif
