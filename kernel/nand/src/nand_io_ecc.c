/* ECC engine use: set-up, code read-out, codeword correction, read reclaim. */
#include "nand_io_int.h"

/* Drives the ECC engine for one codeword at a time and keeps the strength table behind it.
   Encoding sets the engine up, pushes the data through it, waits for the done flag and reads the
   code registers. Correction expects the data to have passed through the engine in decode mode
   already; it then feeds the stored code, waits, and flips the bits the engine reports. The
   highest corrected error count is kept in a global, which the read-reclaim test compares with the
   threshold of the chip's ECC type. */
static const NAND_IO_ECC_INFO s_MLC_ECC_4Bit = {4, 4, 7};
static const NAND_IO_ECC_INFO s_MLC_ECC_6Bit = {6, 6, 11};
static const NAND_IO_ECC_INFO s_MLC_ECC_8Bit = {8, 8, 14};
static const NAND_IO_ECC_INFO s_MLC_ECC_12Bit = {12, 12, 21};
static const NAND_IO_ECC_INFO s_MLC_ECC_16Bit = {16, 16, 28};
static const NAND_IO_ECC_INFO s_MLC_ECC_24Bit = {24, 18, 42};
static const NAND_IO_ECC_INFO s_MLC_ECC_40Bit = {40, 30, 70};
static const NAND_IO_ECC_INFO s_MLC_ECC_60Bit = {60, 45, 105};

u8 gNAND_IO_Suppress;
u32 guiNAND_IO_EccErrorBits;
/* Polls of at least 1 us each, so about 100 ms at the least before giving up; 0 removes the bound. */
u32 guiNAND_IO_PollMax = 100000;
/* 336 words are 1344 bytes, which is 32 codewords of 42 code bytes. */
u32 gNAND_IO_ShareEccBuffer[336];

/* The type numbers do not follow the strength: 8 is the 6-bit code, between 1 (4 bits) and 2 (8
   bits). Type 0 and unknown types give a null pointer, which callers must test. */
const NAND_IO_ECC_INFO *NAND_IO_GetECCInfo(u16 type)
{
    switch (type) {
    case 1: return &s_MLC_ECC_4Bit;
    case 8: return &s_MLC_ECC_6Bit;
    case 2: return &s_MLC_ECC_8Bit;
    case 3: return &s_MLC_ECC_12Bit;
    case 4: return &s_MLC_ECC_16Bit;
    case 5: return &s_MLC_ECC_24Bit;
    case 6: return &s_MLC_ECC_40Bit;
    case 7: return &s_MLC_ECC_60Bit;
    default: return 0;
    }
}

/* Engine mode of a type (encode; decode is one more), 0 when none. */
u32 nand_io_ecc_mode(u16 type)
{
    switch (type) {
    case 1: return 6;
    case 8: return 8;
    case 2: return 10;
    case 3: return 12;
    case 4: return 14;
    case 5: return 16;
    case 6: return 18;
    case 7: return 20;
    default: return 0;
    }
}

int nand_io_all(const u8 *p, u8 v, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (p[i] != v)
            return 0;
    return 1;
}

/* Returns as soon as the flag is seen and does not clear it; the next NAND_IO_SetupECC with on set
   does that. */
NAND_IO_ERROR_T nand_io_wait_ecc_done(void)
{
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        if (nfc_rd(NFC_IRQ) & NFC_IRQ_ECC_DONE)
            return NAND_IO_SUCCESS;
        udelay(1);
    }
    return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
}

void NAND_IO_SetupECC(int on, int encode, u16 type)
{
    if (!on) {
        nfc_rmw(NFC_CTRL, NFC_CTRL_ECC_ON, 0);
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) & ~0x5Fu);
    } else {
        nfc_rmw(NFC_CTRL, 0, NFC_CTRL_ECC_ON);
        /* Clears the mode bits and the size field in bits 16 to 26. Callers therefore have to OR
           in the codeword size after this call, not before. */
        u32 ctrl = ecc_rd(ECC_CTRL) & 0xF800FF80u;
        u32 mode = nand_io_ecc_mode(type);
        if (!mode)
            NAND_IO_ASSERT_LINE("0");
        else
            ctrl |= encode ? mode : mode + 1;
        ecc_wr(ECC_CTRL, ctrl);
        if (encode)
            ecc_wr(ECC_MASK, 0);
        /* Acknowledges a done flag left by the previous codeword; otherwise the next wait would
           return at once with old results. */
        nfc_wr(NFC_IRQ, NFC_IRQ_ECC_DONE);
    }
    ecc_wr(ECC_CLEAR, 0);
}

NAND_IO_ERROR_T NAND_IO_EncodeECC(u16 type, void *dst, u32 length)
{
    (void)type;
    u8 *out = (u8 *)dst;
    if (length > 108)
        length = 108;
    /* The registers hold the code low byte first. A length of 42 takes ten full words and two
       bytes of the eleventh; the cap of 108 is the 27 code words, which end before ECC_EADDR. */
    for (u32 i = 0; i < length; i += 4) {
        u32 w = ecc_rd(ECC_CODE0 + i);
        for (u32 b = 0; b < 4 && i + b < length; b++)
            out[i + b] = (u8)(w >> (8 * b));
    }
    return NAND_IO_SUCCESS;
}

/* Switches EccType and EccCodeSize between the main data and the spare area. Any field value other
   than the two below, such as 0, brings back the main type from MediaType bits 8 to 11. */
void NAND_IO_CHANGE_SPARE_ECC_TYPE(NAND_IO_DEVINFO *dev, u32 spareField)
{
    u16 type;
    if (spareField == 0x1000000u)
        type = 4;
    else if (spareField == 0x2000000u)
        type = 5;
    else
        type = (u16)((dev->Feature.MediaType >> 8) & 0xF);
    dev->EccType = type;
    const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo(type);
    if (!info) {
        if (type)
            printk("[NAND\t\t] Unsupported ECC_TYPE(%x)\n", type);
        else
            dev->EccCodeSize = 0;
        return;
    }
    dev->EccCodeSize = info->ucEccCodeSize;
}

NAND_IO_ERROR_T NAND_IO_CorrectionMLC(NAND_IO_DEVINFO *dev, u8 *data, const u8 *ecc, u32 size)
{
    const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo(dev->EccType);
    if (!info)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    u32 code = dev->EccCodeSize;
    u32 block[27];
    u8 *bb = (u8 *)block;
    /* All 27 code words are written whatever the type, so the bytes past the real code are padded
       with 0xFF. */
    for (u32 i = 0; i < sizeof(block); i++)
        bb[i] = i < code ? ecc[i] : 0xFF;
    for (u32 w = 0; w < 27; w++)
        ecc_wr(ECC_CODE0 + 4 * w, block[w]);
    NAND_IO_ERROR_T res = nand_io_wait_ecc_done();
    /* The engine goes off before the result is examined, so the timeout path leaves it off as
       well. */
    nfc_rmw(NFC_CTRL, NFC_CTRL_ECC_ON, 0);
    if (res != NAND_IO_SUCCESS)
        return res;

    if (!dev->fReadRetryNow && nand_io_all(ecc, 0xFF, code))
        return nand_io_all(data, 0xFF, size) ? NAND_IO_ERASED_PAGE : NAND_IO_CHECK_BOOTAREA_PAGE;

    /* The code is not all 0xFF here, or a read retry is running, so the engine's error count
       decides. */
    u32 n = ecc_rd(ECC_ERRSTATUS) & 0x3F;
    if (n == 0)
        return NAND_IO_SUCCESS;
    if (n <= info->ucErrorNum) {
        if (n > guiNAND_IO_EccErrorBits)
            guiNAND_IO_EccErrorBits = n;
        for (u32 i = 0; i < n; i++) {
            /* Each entry is a bit address: 1029 means byte 128, bit 5. Addresses at or past size
               lie outside the data and need no repair there, but still count as errors. */
            u32 a = ecc_rd(ECC_EADDR + 4 * i);
            if (a / 8 < size)
                data[a / 8] ^= (u8)(1u << (a & 7));
        }
        return NAND_IO_SUCCESS;
    }
    if (!gNAND_IO_Suppress) {
        printk("[NAND\t\t] ErrorNum[%d],DataSize[%d] - Correction Fail\n", (int)n, (int)size);
        printk("[NAND\t\t] Data:\n");
        for (u32 i = 0; i < size; i++)
            printk("%02X", data[i]);
        printk("\n");
        printk("[NAND\t\t] ECC: ");
        for (u32 i = 0; i < code; i++)
            printk("%02X", ecc[i]);
        printk("\n");
    }
    return NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
}

/* Size must be a multiple of 4, since only whole words are pushed. On a timeout the code buffer
   stays untouched and the error is returned. */
NAND_IO_ERROR_T NAND_IO_EncodeCodeword(NAND_IO_DEVINFO *dev, const u32 *data, u32 size, u8 *code)
{
    NAND_IO_SetupECC(0, 0, 0);
    NAND_IO_SetDataWidth(0);
    NAND_IO_SetupECC(1, 1, dev->EccType);
    ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((size & 0x7FF) << 16));
    for (u32 i = 0; i < size / 4; i++)
        nfc_wr(NFC_WDATA, data[i]);
    NAND_IO_ERROR_T res = nand_io_wait_ecc_done();
    if (res == NAND_IO_SUCCESS)
        NAND_IO_EncodeECC(dev->EccType, code, dev->EccCodeSize);
    NAND_IO_SetupECC(0, 0, 0);
    return res;
}

u32 _NAND_IO_GetEccErrorBitCount(void) { return guiNAND_IO_EccErrorBits; }
void NAND_IO_SuppressMessage(int flag) { gNAND_IO_Suppress = flag ? 1 : 0; }

int NAND_IO_IsReadReclaimRequired(QNFTL_OBJECT_T *obj)
{
    NAND_IO_DEVINFO *dev = (NAND_IO_DEVINFO *)obj->pvNandDevice;
    if (!dev)
        return 0;
    /* The type comes from MediaType because EccType may be switched to the spare area's. For
       24-bit ECC the threshold is 18, so 19 corrected bits ask for reclaim. Up to 16-bit ECC the
       threshold equals the strength, which a corrected count of the same type cannot exceed. A
       chip without a read-retry function is not reclaimed. */
    const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo((u16)((dev->Feature.MediaType >> 8) & 0xF));
    return info && guiNAND_IO_EccErrorBits > info->ucReadReclaimThreshold && dev->fnSetReadRetry;
}

int NAND_IO_IsBL1ReadReclaimRequired(u32 uiErrorBits)
{
    const NAND_IO_ECC_INFO *info =
        NAND_IO_GetECCInfo((u16)((sNAND_IO_DeviceInfo.Feature.MediaType >> 8) & 0xF));
    return info && uiErrorBits > info->ucReadReclaimThreshold;
}
