/* Platform glue of the FTL: log formatter, CRC, chip-layer wrappers. */
#include <stdarg.h>

#include "nand_io.h"
#include "qnftl.h"

/* Log messages are cut at 255 characters, as the last byte is needed for the terminating zero. */
#define PRINTF_BUF 256
/* QNFTL_sprintf is not told the size of its buffer, so this is merely an upper limit. The caller
   must supply room for the whole text and its zero. */
#define SPRINTF_LIMIT 32768

/* Reflected form of 0x8001801B. */
const u32 CRC32_TABLE[256] = {
    0x00000000, 0x90910101, 0x91210201, 0x01B00300, 0x92410401, 0x02D00500,
    0x03600600, 0x93F10701, 0x94810801, 0x04100900, 0x05A00A00, 0x95310B01,
    0x06C00C00, 0x96510D01, 0x97E10E01, 0x07700F00, 0x99011001, 0x09901100,
    0x08201200, 0x98B11301, 0x0B401400, 0x9BD11501, 0x9A611601, 0x0AF01700,
    0x0D801800, 0x9D111901, 0x9CA11A01, 0x0C301B00, 0x9FC11C01, 0x0F501D00,
    0x0EE01E00, 0x9E711F01, 0x82012001, 0x12902100, 0x13202200, 0x83B12301,
    0x10402400, 0x80D12501, 0x81612601, 0x11F02700, 0x16802800, 0x86112901,
    0x87A12A01, 0x17302B00, 0x84C12C01, 0x14502D00, 0x15E02E00, 0x85712F01,
    0x1B003000, 0x8B913101, 0x8A213201, 0x1AB03300, 0x89413401, 0x19D03500,
    0x18603600, 0x88F13701, 0x8F813801, 0x1F103900, 0x1EA03A00, 0x8E313B01,
    0x1DC03C00, 0x8D513D01, 0x8CE13E01, 0x1C703F00, 0xB4014001, 0x24904100,
    0x25204200, 0xB5B14301, 0x26404400, 0xB6D14501, 0xB7614601, 0x27F04700,
    0x20804800, 0xB0114901, 0xB1A14A01, 0x21304B00, 0xB2C14C01, 0x22504D00,
    0x23E04E00, 0xB3714F01, 0x2D005000, 0xBD915101, 0xBC215201, 0x2CB05300,
    0xBF415401, 0x2FD05500, 0x2E605600, 0xBEF15701, 0xB9815801, 0x29105900,
    0x28A05A00, 0xB8315B01, 0x2BC05C00, 0xBB515D01, 0xBAE15E01, 0x2A705F00,
    0x36006000, 0xA6916101, 0xA7216201, 0x37B06300, 0xA4416401, 0x34D06500,
    0x35606600, 0xA5F16701, 0xA2816801, 0x32106900, 0x33A06A00, 0xA3316B01,
    0x30C06C00, 0xA0516D01, 0xA1E16E01, 0x31706F00, 0xAF017001, 0x3F907100,
    0x3E207200, 0xAEB17301, 0x3D407400, 0xADD17501, 0xAC617601, 0x3CF07700,
    0x3B807800, 0xAB117901, 0xAAA17A01, 0x3A307B00, 0xA9C17C01, 0x39507D00,
    0x38E07E00, 0xA8717F01, 0xD8018001, 0x48908100, 0x49208200, 0xD9B18301,
    0x4A408400, 0xDAD18501, 0xDB618601, 0x4BF08700, 0x4C808800, 0xDC118901,
    0xDDA18A01, 0x4D308B00, 0xDEC18C01, 0x4E508D00, 0x4FE08E00, 0xDF718F01,
    0x41009000, 0xD1919101, 0xD0219201, 0x40B09300, 0xD3419401, 0x43D09500,
    0x42609600, 0xD2F19701, 0xD5819801, 0x45109900, 0x44A09A00, 0xD4319B01,
    0x47C09C00, 0xD7519D01, 0xD6E19E01, 0x46709F00, 0x5A00A000, 0xCA91A101,
    0xCB21A201, 0x5BB0A300, 0xC841A401, 0x58D0A500, 0x5960A600, 0xC9F1A701,
    0xCE81A801, 0x5E10A900, 0x5FA0AA00, 0xCF31AB01, 0x5CC0AC00, 0xCC51AD01,
    0xCDE1AE01, 0x5D70AF00, 0xC301B001, 0x5390B100, 0x5220B200, 0xC2B1B301,
    0x5140B400, 0xC1D1B501, 0xC061B601, 0x50F0B700, 0x5780B800, 0xC711B901,
    0xC6A1BA01, 0x5630BB00, 0xC5C1BC01, 0x5550BD00, 0x54E0BE00, 0xC471BF01,
    0x6C00C000, 0xFC91C101, 0xFD21C201, 0x6DB0C300, 0xFE41C401, 0x6ED0C500,
    0x6F60C600, 0xFFF1C701, 0xF881C801, 0x6810C900, 0x69A0CA00, 0xF931CB01,
    0x6AC0CC00, 0xFA51CD01, 0xFBE1CE01, 0x6B70CF00, 0xF501D001, 0x6590D100,
    0x6420D200, 0xF4B1D301, 0x6740D400, 0xF7D1D501, 0xF661D601, 0x66F0D700,
    0x6180D800, 0xF111D901, 0xF0A1DA01, 0x6030DB00, 0xF3C1DC01, 0x6350DD00,
    0x62E0DE00, 0xF271DF01, 0xEE01E001, 0x7E90E100, 0x7F20E200, 0xEFB1E301,
    0x7C40E400, 0xECD1E501, 0xED61E601, 0x7DF0E700, 0x7A80E800, 0xEA11E901,
    0xEBA1EA01, 0x7B30EB00, 0xE8C1EC01, 0x7850ED00, 0x79E0EE00, 0xE971EF01,
    0x7700F000, 0xE791F101, 0xE621F201, 0x76B0F300, 0xE541F401, 0x75D0F500,
    0x7460F600, 0xE4F1F701, 0xE381F801, 0x7310F900, 0x72A0FA00, 0xE231FB01,
    0x71C0FC00, 0xE151FD01, 0xE0E1FE01, 0x7070FF00,
};

/* Digits come out lowest first and are then copied in reverse: 0x1A3 is collected as 3, A, 1.
   Returns the characters stored, without a terminating zero. If space is short, the leading digits
   are kept. */
int _PrintHex(char *dst, u32 remaining, u32 value)
{
    char tmp[8];
    int n = 0;
    /* The test is at the end so that a value of 0 still gives one digit. */
    do {
        u32 d = value & 0xF;
        tmp[n++] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
        value >>= 4;
    } while (value);
    int w = 0;
    while (n > 0 && (u32)w < remaining)
        dst[w++] = tmp[--n];
    return w;
}

int _PrintDecimal(char *dst, u32 remaining, u32 value, int fSigned)
{
    char tmp[11];
    int n = 0, w = 0;
    if (fSigned && (s32)value < 0) {
        if (remaining == 0)
            return 0;
        dst[w++] = '-';
        /* Negated as unsigned, which also works for the smallest value: 0x80000000 stays as it is
           and prints as 2147483648 after the minus sign. */
        value = 0u - value;
    }
    do {
        tmp[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0 && (u32)w < remaining)
        dst[w++] = tmp[--n];
    return w;
}

/* Copies s and turns each lone newline into CR LF. A NULL string is printed as a placeholder text.
   No terminating zero is written. */
int _PrintString(char *dst, u32 remaining, const char *s)
{
    int w = 0;
    if (!s)
        s = "(null)";
    for (; *s && (u32)w < remaining; s++) {
        /* A newline that already follows a CR is left alone, so CR LF in the input is not turned
           into CR CR LF. */
        if (*s == '\n' && (w == 0 || dst[w - 1] != '\r')) {
            /* CR and LF go in together or not at all, so the text cannot end between them. */
            if ((u32)w + 2 > remaining)
                break;
            dst[w++] = '\r';
        }
        dst[w++] = *s;
    }
    return w;
}

/* Formats into buf (limit bytes including the terminating zero). */
static int qnftl_vformat(char *buf, u32 limit, const char *fmt, va_list ap)
{
    u32 len = 0;
    /* Keeps one byte back for the terminating zero. len never passes room, so the write of the
       zero at the end stays within limit. */
    u32 room = limit - 1;
    for (const char *p = fmt; *p && len < room; p++) {
        if (*p == '%') {
            p++;
            switch (*p) {
            case '%':
                buf[len++] = '%';
                break;
            case 'c':
                buf[len++] = (char)va_arg(ap, int);
                break;
            case 'd':
                /* The loop condition makes room - len at least 1 here, and the helper stores no
                   more than that, so len can reach room but not exceed it. */
                len += (u32)_PrintDecimal(buf + len, room - len, (u32)va_arg(ap, int), 1);
                break;
            case 'u':
                len += (u32)_PrintDecimal(buf + len, room - len, va_arg(ap, u32), 0);
                break;
            case 'x':
            case 'X':
                len += (u32)_PrintHex(buf + len, room - len, va_arg(ap, u32));
                break;
            case 's':
                len += (u32)_PrintString(buf + len, room - len, va_arg(ap, const char *));
                break;
            case 0:
                /* A percent sign at the very end: stepping back lets the loop's own increment land
                   on the zero. Without it, p would move beyond the end of the format string. */
                p--;
                buf[len++] = ' ';
                break;
            default:
                /* Widths and flags are not supported, and an unknown letter takes no argument.
                   "%08X" gives a space for "%0" and then the plain text "8X", so later conversions
                   would read the wrong arguments. */
                buf[len++] = ' ';
                break;
            }
        } else if (*p == '\r' && p[1] == '\n') {
            /* The pair is taken as one unit, so the newline is not expanded a second time by the
               branch below. */
            if (len + 2 > room)
                break;
            buf[len++] = '\r';
            buf[len++] = '\n';
            p++;
        } else if (*p == '\n') {
            if (len + 2 > room)
                break;
            buf[len++] = '\r';
            buf[len++] = '\n';
        } else {
            buf[len++] = *p;
        }
    }
    buf[len] = 0;
    return (int)len;
}

int QNFTL_printf(const char *fmt, ...)
{
    char buf[PRINTF_BUF];
    va_list ap;
    va_start(ap, fmt);
    int n = qnftl_vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    /* The finished text is passed as an argument, not as the format, so percent signs in it are
       not interpreted again. */
    printk("%s", buf);
    return n;
}

int QNFTL_sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qnftl_vformat(buf, SPRINTF_LIMIT, fmt, ap);
    va_end(ap);
    return n;
}

/* There is no heap behind this: each request fails with NULL, and QNFTL_free accordingly does
   nothing. */
void *QNFTL_malloc(u32 uiLength)
{
    (void)uiLength;
    return NULL;
}

void QNFTL_free(void *ptr) { (void)ptr; }

/* ---- CRC ---- */
static u32 crc_bytes(u32 crc, const u8 *p, u32 n)
{
    /* No inversion at the start or end, so a result can be passed back in as the seed and a buffer
       can be done in pieces. The firmware readers rely on this page by page. A length of 0 returns
       the seed unchanged. */
    while (n--)
        crc = CRC32_TABLE[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

/* Takes the low byte of the word first, which gives the same result as crc_bytes over the word
   stored in little-endian order. */
static u32 crc_word(u32 crc, u32 w)
{
    for (int i = 0; i < 4; i++) {
        crc = CRC32_TABLE[(crc ^ w) & 0xFF] ^ (crc >> 8);
        w >>= 8;
    }
    return crc;
}

/* Same calculation as FWUG_CalcCrc8I, but the seed comes last here and first there. */
u32 QNFTL_CalcCRC(const void *pvBase, u32 uiLength, u32 uiCRCIN) { return crc_bytes(uiCRCIN, pvBase, uiLength); }
u32 FWUG_CalcCrc8I(u32 uCRCIN, const void *base, u32 length) { return crc_bytes(uCRCIN, base, length); }
u32 FWUG_CalcCrc8(const void *base, u32 length) { return crc_bytes(0, base, length); }

/* length counts 32-bit words, not bytes: a length of 4 covers 16 bytes. */
u32 FWUG_CalcCrcI(u32 uCRCIN, const u32 *base, u32 length)
{
    for (u32 i = 0; i < length; i++)
        uCRCIN = crc_word(uCRCIN, base[i]);
    return uCRCIN;
}

u32 FWUG_CalcCrc(const u32 *base, u32 length) { return FWUG_CalcCrcI(0, base, length); }

/* size is in bytes, and a remainder below four bytes is ignored. Modes 0 and 1 leave out words 4
   and 5, which are bytes 16 to 23. Mode 1 also counts word 6 as zero. From mode 2 on, the whole
   buffer is covered as it stands. */
u32 CalCRC_ROMFile(const u32 *pBuffer, u32 size, u32 crcout, u32 mode)
{
    for (u32 i = 0; i < size / 4; i++) {
        if (mode < 2 && (i == 4 || i == 5))
            continue;
        /* Word 6 is still fed in as four zero bytes, which gives a different CRC from skipping it. */
        crcout = crc_word(crcout, (mode == 1 && i == 6) ? 0 : pBuffer[i]);
    }
    return crcout;
}

static u32 s_FWUG_TempBuffer[16384];

/* Hands out one static buffer, so a second user overwrites the first one's contents. A request
   above 16384 gets NULL. */
u32 *FWUG_GetTempBuffer(u32 uiBufSize) { return uiBufSize <= 16384 ? s_FWUG_TempBuffer : NULL; }
/* Measures nothing and answers 1 in every case. */
int FWUG_CheckBattery(void) { return 1; }

/* Records nothing; the variable arguments are not read. */
void Write_Assert_Info(QNFTL_OBJECT_T *obj, int level, const char *func, int line, ...)
{
    (void)obj;
    (void)level;
    (void)func;
    (void)line;
}

/* ---- chip-layer wrappers ---- */
#define PLANE0_PENDING(o) ((o)->enumLastStatus[(o)->uiCurrentDieIndex] == DIE_LAST_STATUS_WRITE_PLANE0)
/* Text for the log messages below. These checks print and then let the operation go on. */
#define NOT_PLANE0_TEXT "pQnftlObj->enumLastStatus[pQnftlObj->uiCurrentDieIndex] != DIE_LAST_STATUS_WRITE_PLANE0"
#define IS_PLANE0_TEXT "pQnftlObj->enumLastStatus[pQnftlObj->uiCurrentDieIndex] == DIE_LAST_STATUS_WRITE_PLANE0"

/* Must run before enumLastStatus is indexed with the current die. An index out of range is logged
   and replaced by 0, so the access stays within the array. */
static void die_index_check(QNFTL_OBJECT_T *obj)
{
    if (obj->uiCurrentDieIndex >= DIE_COUNT_MAX) {
        printk("[NAND\t\t] [ASSERT] %s:%d: %s\n", "QNFTL_IO", __LINE__, "pQnftlObj->uiCurrentDieIndex<DIE_COUNT_MAX");
        obj->uiCurrentDieIndex = 0;
    }
}

/* After the first half of a two-plane write, the die expects the second half next. Any other
   operation started in between is logged here. */
static void assert_not_plane0(QNFTL_OBJECT_T *obj, const char *func, int line)
{
    die_index_check(obj);
    if (PLANE0_PENDING(obj))
        printk("[NAND\t\t] [ASSERT] %s:%d: %s\n", func, line, NOT_PLANE0_TEXT);
}

/* The status is set before the chip call, so it shows the last operation started, even if that
   operation fails. */
int QNFTL_IO_WritePage(QNFTL_OBJECT_T *obj, u32 uiPageAddress, const u32 *puiBuffer, const u32 *puiTag,
                       u32 uiTagSize, int fNextPage)
{
    assert_not_plane0(obj, __func__, __LINE__);
    obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_WRITE;
    return NAND_IO_WritePage(obj, uiPageAddress, puiBuffer, puiTag, uiTagSize, fNextPage);
}

int QNFTL_IO_MultiPlane_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag, u32 tagSize)
{
    assert_not_plane0(obj, __func__, __LINE__);
    int r = NAND_IO_MultiPlane_WritePage(obj, page, buffer, tag, tagSize);
    /* Set only on success: after a failed first half no second half is due, and the die keeps its
       earlier status. */
    if (r)
        obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_WRITE_PLANE0;
    return r;
}

/* Second half of a two-plane write. It expects the pending status left by
   QNFTL_IO_MultiPlane_WritePage and clears it by setting its own. */
int QNFTL_IO_MultiPlane_WriteLastPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag,
                                      u32 tagSize)
{
    die_index_check(obj);
    if (!PLANE0_PENDING(obj))
        printk("[NAND\t\t] [ASSERT] %s:%d: %s\n", __func__, __LINE__, IS_PLANE0_TEXT);
    obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_WRITE_PLANE1;
    return NAND_IO_MultiPlane_WriteLastPage(obj, page, buffer, tag, tagSize);
}

int QNFTL_IO_ReadPage(QNFTL_OBJECT_T *obj, u32 page, u32 *buffer, u32 *tag, u32 tagSize, int fNextPageForNextTurn)
{
    assert_not_plane0(obj, __func__, __LINE__);
    obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_READ;
    return NAND_IO_ReadPage(obj, page, buffer, tag, tagSize, fNextPageForNextTurn);
}

int QNFTL_IO_ReadSpare(QNFTL_OBJECT_T *obj, u32 page, u32 *tag, u32 tagSize)
{
    assert_not_plane0(obj, __func__, __LINE__);
    obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_READ;
    return NAND_IO_ReadSpare(obj, page, tag, tagSize);
}

int QNFTL_IO_EraseBlock(QNFTL_OBJECT_T *obj, u32 uiBlockAddress)
{
    assert_not_plane0(obj, __func__, __LINE__);
    obj->enumLastStatus[obj->uiCurrentDieIndex] = DIE_LAST_STATUS_ERASE;
    return NAND_IO_EraseBlock(obj, uiBlockAddress);
}

/* Boot pages are written with data randomizing switched off, and must be read through
   QNFTL_IO_ReadChipBootPage, which does the same. The switch is global to the chip layer, so it is
   set back straight after the write, whether that worked or not. */
int QNFTL_IO_WriteChipBootPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *buffer, const u32 *tag)
{
    NAND_IO_SkipDataAreaRandomizing(1);
    int r = QNFTL_IO_WritePage(obj, page, buffer, tag, QNFTL_TAG_SIZE, 0);
    NAND_IO_SkipDataAreaRandomizing(0);
    return r;
}

int QNFTL_IO_ReadChipBootPage(QNFTL_OBJECT_T *obj, u32 page, u32 *buffer, u32 *tag, u32 tagSize)
{
    NAND_IO_SkipDataAreaRandomizing(1);
    /* The result is held until the switch is set back; returning directly would leave randomizing
       off for the pages that follow. */
    int r = QNFTL_IO_ReadPage(obj, page, buffer, tag, tagSize, 0);
    NAND_IO_SkipDataAreaRandomizing(0);
    return r;
}

void QNFTL_IO_MarkBad(QNFTL_OBJECT_T *obj, u32 block) { NAND_IO_MarkBad(obj, block); }
QNFTL_BAD_BLOCK_STATUS_T QNFTL_IO_IsBad(QNFTL_OBJECT_T *obj, u32 block) { return NAND_IO_IsBad(obj, block); }
int QNFTL_IO_GetFeatureOfNAND(QNFTL_OBJECT_T *obj) { return NAND_IO_GetFeatureOfNAND(obj); }
int QNFTL_IO_IsReadReclaimRequired(QNFTL_OBJECT_T *obj) { return NAND_IO_IsReadReclaimRequired(obj); }
/* Takes no object or page, so callers must ask right after the read they are interested in. */
u32 QNFTL_IO_GetEccErrorBitCount(void) { return _NAND_IO_GetEccErrorBitCount(); }

/* No default: a code added without its text fails the build (-Wswitch). */
const char *QNFTL_ErrorName(QNFTL_ERROR_T code)
{
    switch (code) {
    case QNFTL_SUCCESS: return "success";
    case QNFTL_ERROR: return "error";
    case QNFTL_ERROR_WRONG_PARAMETER: return "wrong parameter";
    case QNFTL_ERROR_NAND_IO_ERROR: return "chip layer error";
    case QNFTL_ERROR_MEMORY_ALLOCATION: return "memory allocation";
    case QNFTL_ERROR_UMT_FAIL_TO_ADD: return "update map table full";
    case QNFTL_ERROR_BLOCK_ALLOC: return "no free block";
    case QNFTL_ERROR_WRITE: return "write failed";
    case QNFTL_ERROR_READ: return "read failed";
    case QNFTL_ERROR_COMPARE: return "read-back differs";
    case QNFTL_ERROR_GOLDEN_INFO: return "golden information invalid";
    case QNFTL_ERROR_GOLDEN_INFO_BOOT_CHANGE: return "boot size changed";
    case QNFTL_ERROR_GOLDEN_INFO_RO_CHANGE: return "read-only areas changed";
    case QNFTL_ERROR_GOLDEN_INFO_RW_CHANGE: return "read-write areas changed";
    case QNFTL_ERROR_WRONG_TAG: return "wrong tag";
    case QNFTL_ERROR_BOOTCODE_CRC_ERROR: return "boot code CRC error";
    case QNFTL_ERROR_BL1_CRC_ERROR: return "BL1 CRC error";
    case QNFTL_ERROR_MEMINITCODE_CRC_ERROR: return "memory-init code CRC error";
    case QNFTL_ERROR_DEBUG_FULL: return "debug area full";
    case QNFTL_ERROR_BLOCK_FULL: return "block full";
    case QNFTL_ERROR_BAD_BLOCK: return "bad block";
    case QNFTL_ERROR_FAIL_TO_RECOVER_MAP_INFO: return "map information not recovered";
    }
    /* Reached when the value is none of the listed codes, for instance a number cast to the type. */
    return "unknown";
}
