/* Spare tag read and spare write, page-DMA codeword correction, raw reads,
 * the unique ID and the boot words. */
#include "nand_io_int.h"

/* Sizes the eight-word stack buffers below, so both tag functions check tagSize against it first. */
#define TAG_BYTES_MAX 32u
#define NFC_MEMORY 0x200 /* in the ECC block */
#define NFC_CTRL_CPU_WDATA (1u << 20)
#define NFC_CTRL_TO_CHIP (1u << 16)
#define NFC_IRQ_WRITE_DONE (1u << 14)
#define NFC_IRQ_READ_DONE (1u << 13)
#define NFC_STATUS_WFIFO (1u << 30)
#define ECC_CTRL_MEMORY (1u << 5)

u32 sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;

/* Keeps bits 24 to 27 in place, not shifted down. Both tag functions pass this to
   NAND_IO_CHANGE_SPARE_ECC_TYPE on entry and pass 0 on the way out. */
static u32 spare_field(const NAND_IO_DEVINFO *dev) { return dev->Feature.MediaType & 0x0F000000u; }

/* Succeeds only when all the given bits are set together. The limit works as in NAND_IO_WaitBusy:
   zero polls without end. */
static NAND_IO_ERROR_T wait_bits(u32 off, u32 bits)
{
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        if ((nfc_rd(off) & bits) == bits)
            return NAND_IO_SUCCESS;
        udelay(1);
    }
    return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
}

/* Reads the tag and then its code from the current read position, corrects the tag in place and
   undoes the randomising. The caller must already have the chip selected and the page read
   running. */
NAND_IO_ERROR_T _NAND_IO_ReadTag(NAND_IO_DEVINFO *dev, u32 page, u32 *tag, u32 tagSize)
{
    if (tagSize > TAG_BYTES_MAX || (tagSize & 3))
        return NAND_IO_ERROR_WRONG_PARAMETER;
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, spare_field(dev));
    int ecc = NAND_IO_GetECCInfo(dev->EccType) != 0;
    if (ecc) {
        /* The engine must be set up before the first tag word is read, because it works on the
           words as they pass. */
        NAND_IO_SetupECC(1, 0, dev->EccType);
        /* The tag length in bytes goes in from bit 16 up: 12 bytes become 0x000C0000. */
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((tagSize & 0x7FF) << 16));
    }
    for (u32 i = 0; i < tagSize / 4; i++)
        tag[i] = nfc_rd(NFC_WDATA);
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    u8 code[108];
    if (ecc) {
        /* The code is read in whole words, so 14 bytes take 4 words. The cap of 27 words matches
           the 108 bytes of code. */
        u32 words = ((u32)dev->EccCodeSize + 3) / 4;
        if (words > 27)
            words = 27;
        for (u32 i = 0; i < words; i++) {
            u32 w = nfc_rd(NFC_WDATA);
            for (u32 b = 0; b < 4; b++)
                code[4 * i + b] = (u8)(w >> (8 * b));
        }
        res = NAND_IO_CorrectionMLC(dev, (u8 *)tag, code, tagSize);
    }
    /* Only a clean or corrected tag is derandomised. An erased page was never randomised, and
       running it through would turn its blank tag into noise. */
    if (res == NAND_IO_SUCCESS && (dev->Feature.MediaType & 0x8000u)) {
        u32 plain[TAG_BYTES_MAX / 4];
        QNFTL_RAND_SetAddress(dev->Feature.PpB, page, dev->Feature.PageSize);
        QNFTL_RAND_Randomize(plain, tag, tagSize);
        for (u32 i = 0; i < tagSize / 4; i++)
            tag[i] = plain[i];
    }
    /* A tag code of zeros decodes as a valid codeword: never take it as one. */
    if (ecc && nand_io_all(code, 0, dev->EccCodeSize)) {
        if (!gNAND_IO_Suppress)
            printk("[NAND\t\t] ECC Error: Tag data is all zero\n");
        /* Overrides whatever the correction returned, success included. */
        res = NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
    }
    /* Callers see an erased page as a success and must recognise it from the tag itself. */
    if (res == NAND_IO_ERASED_PAGE)
        res = NAND_IO_SUCCESS;
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, 0);
    return res;
}

NAND_IO_ERROR_T NAND_IO_ReadTag(NAND_IO_DEVINFO *dev, u32 page, u32 *tag, u32 tagSize)
{
    NAND_IO_SetupECC(0, 0, 0);
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    /* Without data ECC, bits 8 to 11 being zero, a marker word stands before the tag and must be
       read off first. Its low byte has to be 0xFF, or the tag is not read at all. */
    if (!((dev->Feature.MediaType >> 8) & 0xF)) {
        u32 marker = nfc_rd(NFC_WDATA);
        if ((marker & 0xFF) != 0xFF)
            return NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
    }
    return _NAND_IO_ReadTag(dev, page, tag, tagSize);
}

/* Writes the spare area in stream order: marker, data codes, tag, tag code. The order must match
   what the tag read expects, and page must be the same number there, since it seeds the
   randomiser. */
NAND_IO_ERROR_T NAND_IO_WriteSpareArea(NAND_IO_DEVINFO *dev, u32 page, const u32 *tag, u32 tagSize)
{
    if (tagSize > TAG_BYTES_MAX || (tagSize & 3))
        return NAND_IO_ERROR_WRONG_PARAMETER;
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    /* The engine is off while the marker and data codes go out, so they do not enter the tag's own
       code. */
    NAND_IO_SetupECC(0, 0, 0);
    int dataEcc = ((dev->Feature.MediaType >> 8) & 0xF) != 0;
    /* Outside NDMA mode the marker and the page's data codes are written here. In NDMA mode only
       the marker is, and only when there is no data ECC. */
    if (sNAND_IO_uiTransperMode != NAND_IO_TRANSPER_NDMA_MODE) {
        nfc_wr(NFC_WDATA, 0xFFFFFFFFu);
        for (u32 i = 0; i < dev->EccCodeSizeTotalInDword && i < 336; i++)
            nfc_wr(NFC_WDATA, gNAND_IO_ShareEccBuffer[i]);
    } else if (!dataEcc) {
        nfc_wr(NFC_WDATA, 0xFFFFFFFFu);
    }
    u32 out[TAG_BYTES_MAX / 4];
    /* Randomises into out, so the caller's tag stays unchanged. */
    if (dev->Feature.MediaType & 0x8000u) {
        QNFTL_RAND_SetAddress(dev->Feature.PpB, page, dev->Feature.PageSize);
        QNFTL_RAND_Randomize(out, tag, tagSize);
    } else {
        for (u32 i = 0; i < tagSize / 4; i++)
            out[i] = tag[i];
    }
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, spare_field(dev));
    int ecc = NAND_IO_GetECCInfo(dev->EccType) != 0;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    if (ecc) {
        /* The second argument is 1 for encoding, where the tag read passes 0. */
        NAND_IO_SetupECC(1, 1, dev->EccType);
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((tagSize & 0x7FF) << 16));
    }
    if (nfc_rd(NFC_CTRL) & NFC_CTRL_CPU_WDATA) {
        for (u32 i = 0; i < tagSize / 4; i++)
            nfc_wr(NFC_WDATA, out[i]);
    } else {
        /* A CPU burst through NFC_LDATA. */
        nfc_rmw(NFC_CTRL, 0xC0, 0);
        /* The size and direction must be set before the write to NFC_PRSTART starts the burst. */
        nfc_wr(NFC_DSIZE, tagSize);
        nfc_rmw(NFC_CTRL, 0, NFC_CTRL_TO_CHIP);
        nfc_wr(NFC_IRQ, 0x4800);
        nfc_wr(NFC_PRSTART, 0);
        /* Each word waits for room in the FIFO. A timeout ends the loop but not the function: the
           steps below still shut the engine down and put the ECC type back, and the timeout is
           returned at the end. */
        for (u32 i = 0; i < tagSize / 4 && res == NAND_IO_SUCCESS; i++) {
            res = wait_bits(NFC_STATUS, NFC_STATUS_WFIFO);
            if (res == NAND_IO_SUCCESS)
                nfc_wr(NFC_LDATA, out[i]);
        }
        if (res == NAND_IO_SUCCESS)
            res = wait_bits(NFC_IRQ, NFC_IRQ_WRITE_DONE);
    }
    if (ecc) {
        /* Filled with 0xFF so that padding after the code leaves the cells unprogrammed: a 14-byte
           code goes out as 16 bytes, the last two 0xFF. */
        u32 block[27];
        for (u32 i = 0; i < 27; i++)
            block[i] = 0xFFFFFFFFu;
        NAND_IO_EncodeECC(dev->EccType, block, dev->EccCodeSize);
        /* The engine is turned off before the code is written, or the code itself would be fed
           through it. */
        NAND_IO_SetupECC(0, 0, 0);
        for (u32 i = 0; i < ((u32)dev->EccCodeSize + 3) / 4; i++)
            nfc_wr(NFC_WDATA, block[i]);
    }
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, 0);
    return res;
}

/* Works through a page as DMA delivers it, one codeword per pass. done only counts passes; the
   engine's own index k says which part of the page to correct. Errors are fixed directly in page. */
NAND_IO_ERROR_T NAND_IO_NDMA_CorrectCodewords(NAND_IO_DEVINFO *dev, u8 *page)
{
    if (!dev->EccType) {
        ecc_wr(ECC_RSTART, 0);
        return NAND_IO_SUCCESS;
    }
    const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo(dev->EccType);
    u32 e = dev->EccCodeSize, cw = dev->CodewordSize, n = dev->usCodewordsPerPage;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    for (u32 done = 0; done < n; done++) {
        NAND_IO_ERROR_T w = wait_bits(NFC_IRQ, NFC_IRQ_READ_DONE);
        if (w != NAND_IO_SUCCESS)
            return w;
        if (!(ecc_rd(ECC_CSTATE1) & 0x10))
            break;
        /* The ECC memory can be read only while this bit is set, so it is cleared again before any
           path leaves the pass. */
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ECC_CTRL_MEMORY);
        u32 k = ecc_rd(ECC_ERRSTATUS) >> 16;
        int erased = 1;
        /* Codes start at byte 4 of the ECC memory, e bytes each. With e of 14, byte 1 of codeword
           2 is at 33: the word at 32, shifted by 8. A code of all 0xFF marks the codeword as
           erased. */
        for (u32 b = 0; k < n && b < e && erased; b++) {
            u32 at = 4 + k * e + b;
            erased = ((ecc_rd(NFC_MEMORY + (at & ~3u)) >> (8 * (at & 3))) & 0xFF) == 0xFF;
        }
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) & ~ECC_CTRL_MEMORY);
        /* The engine's codeword index names the data to correct: one past the
         * page would correct memory behind it. */
        if (!info || k >= n) {
            if (!gNAND_IO_Suppress) {
                if (info)
                    printk("[NAND\t\t] NDMA codeword index %d out of %d codewords\n", (int)k, (int)n);
                printk("[NAND\t\t]  NDMA Read Fail !!!\n");
            }
            return NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
        }
        u8 *data = page + ((k * cw) & ~3u);
        /* During a read retry the codeword is corrected even if its code looks erased. */
        if (dev->fReadRetryNow || !erased) {
            u32 bits = ecc_rd(ECC_ERRSTATUS) & 0x3F;
            if (bits > info->ucErrorNum) {
                if (!gNAND_IO_Suppress) {
                    printk("[NAND\t\t] \n[NDMA] ErrorNum[%d],DataSize[%d] - Correction Fail \n", (int)bits, (int)cw);
                    printk("[NAND\t\t]  NDMA Read Fail !!!\n");
                }
                return NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
            }
            /* Only ever raised here, so it holds the worst count since it was last cleared
               elsewhere. */
            if (bits > guiNAND_IO_EccErrorBits)
                guiNAND_IO_EccErrorBits = bits;
            for (u32 i = 0; i < bits; i++) {
                u32 a = ecc_rd(ECC_EADDR + 4 * i);
                /* Error addresses count bits: 1003 is bit 3 of byte 125. With 512-byte codewords,
                   4099 gives byte 512, which lies in the code and not the data, so it is skipped. */
                if (a / 8 < cw)
                    data[a / 8] ^= (u8)(1u << (a & 7));
            }
        } else if (!nand_io_all(data, 0xFF, cw)) {
            /* An erased code over data that is not blank is flagged but not fatal; the remaining
               codewords are still handled. */
            res = (NAND_IO_ERROR_T)(res | NAND_IO_CHECK_BOOTAREA_PAGE);
        }
        if (done + 1 == n) {
            ecc_wr(ECC_RSTART, 0);
            break;
        }
        /* The value includes NFC_IRQ_READ_DONE, which the next pass waits for, so it is written
           before the engine restarts. */
        nfc_wr(NFC_IRQ, 0x2408);
        ecc_wr(ECC_RSTART, 0);
    }
    return res;
}

/* Column (halved on a 16-bit bus) then row bytes, least significant first. */
static void send_address(const NAND_IO_DEVINFO *dev, u32 column, u32 row)
{
    if (column >= (u32)dev->Feature.PageSize + dev->Feature.SpareSize)
        NAND_IO_ASSERT_LINE("uiColumnAddr < (unsigned int)( nDevInfo->Feature.PageSize + nDevInfo->Feature.SpareSize )");
    /* Callers always give the column in bytes. On a 16-bit bus byte 8192 becomes column 4096, sent
       as 0x00 and then 0x10. */
    if (dev->Feature.MediaType & 1)
        column >>= 1;
    for (u32 i = 0; i < dev->Feature.ucColCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(column >> (8 * i)));
    for (u32 i = 0; i < dev->Feature.ucRowCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(row >> (8 * i)));
}

NAND_IO_ERROR_T NAND_IO_ReadUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, void *buffer)
{
    if (!(dev->IoStatus & 1))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    /* The range may end exactly at the end of the spare area but not beyond it. */
    if ((u32)column + count > (u32)dev->Feature.PageSize + dev->Feature.SpareSize)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    NAND_IO_BusControl(dev);
    NAND_IO_SetCommCycleTime();
    NAND_IO_EnableChipSelect(dev->ChipNo);
    NAND_BD_Enable_WP_Port();
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    NAND_IO_WriteCMD(dev, 0x00);
    send_address(dev, column, page);
    NAND_IO_WriteCMD(dev, 0x30);
    NAND_IO_ERROR_T res = NAND_IO_WaitBusy();
    if (res == NAND_IO_SUCCESS) {
        NAND_IO_SetReadCycleTime();
        /* With ECC off the bytes are returned as stored, neither corrected nor derandomised. */
        NAND_IO_SetupECC(0, 0, 0);
        NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
        u8 *out = (u8 *)buffer;
        u32 i = 0;
        /* Reads words, then a half word, then a byte, so exactly count bytes leave the chip: 7 is
           read as 4, 2 and 1. */
        for (; i + 4 <= count; i += 4) {
            u32 w = nfc_rd(NFC_WDATA);
            for (u32 b = 0; b < 4; b++)
                out[i + b] = (u8)(w >> (8 * b));
        }
        if (i + 2 <= count) {
            u32 w = nfc_rd(NFC_MDATA);
            out[i] = (u8)w;
            out[i + 1] = (u8)(w >> 8);
            i += 2;
        }
        if (i < count)
            out[i] = (u8)nfc_rd(NFC_SDATA);
    }
    NAND_IO_DisableChipSelect();
    return res;
}

NAND_IO_ERROR_T NAND_IO_GetUID(NAND_IO_DEVINFO *dev, u16 cmd1, u16 cmd2, u8 *out)
{
    if (!(dev->IoStatus & 1))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    NAND_IO_BusControl(dev);
    NAND_IO_SetCommCycleTime();
    NAND_IO_EnableChipSelect(dev->ChipNo);
    NAND_BD_Enable_WP_Port();
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    NAND_IO_WriteCMD(dev, (u8)cmd1);
    /* Maker code 0x2C takes one command and one address byte, and cmd2 is ignored. The others take
       both commands and then a page read at address 0. */
    if (dev->Feature.DeviceID.Code[0] != 0x2C) {
        NAND_IO_WriteCMD(dev, (u8)cmd2);
        NAND_IO_WriteCMD(dev, 0x00);
        send_address(dev, 0, 0);
        NAND_IO_WriteCMD(dev, 0x30);
    } else {
        NAND_IO_WriteAddr(dev, 0x00);
    }
    NAND_IO_ERROR_T res = NAND_IO_WaitBusy();
    if (res == NAND_IO_SUCCESS) {
        NAND_IO_SetReadCycleTime();
        NAND_IO_SetupECC(0, 0, 0);
        NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
        /* The raw 512 bytes stay here; the caller gets the 256-byte result. */
        static u8 s_UidRaw[512];
        /* With bit 14 set, two chips share the bus and their bytes alternate, so every second one
           is kept: out[5] comes from raw byte 10. out needs room for 256 bytes and stays untouched
           on a timeout. */
        int pair = (dev->Feature.MediaType & 0x4000u) != 0;
        for (u32 i = 0; i < sizeof(s_UidRaw); i += 4) {
            u32 w = nfc_rd(NFC_WDATA);
            for (u32 b = 0; b < 4; b++)
                s_UidRaw[i + b] = (u8)(w >> (8 * b));
        }
        for (u32 i = 0; i < 256; i++)
            out[i] = pair ? s_UidRaw[2 * i] : s_UidRaw[i];
    }
    NAND_IO_DisableChipSelect();
    /* The reset brings the chip back from ID reading to normal commands, also after a timeout. It
       selects the chip itself, so it follows the release. */
    NAND_IO_Reset(dev->ChipNo, (int)(dev->Feature.MediaType & 1));
    return res;
}

u32 NAND_IO_GetBootType(void) { return ((sNAND_IO_DeviceInfo.Feature.MediaType >> 16) & 0xFF) == 0x01 ? 2 : 0; }
/* Clears the two lowest bits, so 0x1237 is returned as 0x1234. */
u32 NAND_IO_GetBootStatus(void) { return ecc_rd(ECC_BASE) & ~3u; }
