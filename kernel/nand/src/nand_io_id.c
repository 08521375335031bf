/* Controller start-up, chip identification, report to the FTL, bus timing. */
#include "nand_io_int.h"

/* Brings up the controller, identifies the chip on each chip select and hands its geometry to the
   FTL object. Identification resets the chip, reads its ID, looks it up in the support table and
   derives the codeword layout, then checks that page and codes fit the buffers. Chip select 0 ends
   up in the global device record; further chip selects are only counted. Bus timing is computed
   from the bus clock and the chip's table row into three cached register values, which the
   Set...CycleTime functions load when a phase needs them. NAND_IO_BusControl must therefore run
   after identification and before those functions. */
#define RANDOMIZE_BUFFER_BYTES 16384u
#define SHARE_ECC_BUFFER_BYTES (sizeof(gNAND_IO_ShareEccBuffer))
#define CODEWORDS_MAX 32u

NAND_IO_DEVINFO sNAND_IO_DeviceInfo;
struct dma_buf dma_t;
u32 guiNAND_IO_PortStatus;
u32 guiNAND_IO_PortStatusExtra;
u32 guiNAND_IO_BlocksPerDieMax;

static u32 s_LastClockMHz; /* 0: not computed yet */
static u32 s_WriteCycle, s_ReadCycle, s_CommCycle;

static void clear_dev(NAND_IO_DEVINFO *dev)
{
    u8 *p = (u8 *)dev;
    for (u32 i = 0; i < sizeof(*dev); i++)
        p[i] = 0;
}

/* ---- timing ---- */

static u32 cycles(u32 f, u32 ns) { return (f * ns + 999) / 1000; }
/* Each timing field in the cycle registers is four bits wide. */
static u32 lim(u32 v) { return v > 15 ? 15 : v; }
static u32 max2(u32 a, u32 b) { return a > b ? a : b; }

void NAND_IO_BusControl(NAND_IO_DEVINFO *dev)
{
    unsigned long clk = qvr_get_bus_clock(FBUS_IO); /* 100 Hz units */
    /* Rounds up to whole MHz, which makes the cycle counts err on the long side; a clock of 0 is
       taken as 166 MHz. */
    u32 f = clk ? (u32)((clk + 9999) / 10000) : 166;
    /* The cache is keyed by the clock alone, not by the chip. NAND_IO_Init zeroes it so that the
       values are computed anew for the chip just identified. */
    if (f == s_LastClockMHz)
        return;
    const NAND_IO_FEATURE *ft = &dev->Feature;
    u32 m = f <= 120 ? 15 : 5;

    u32 r = max2((u32)(ft->ucReadCycleTime - ft->ucReadHoldTime), ft->ucReadPulseWidthTime);
    u32 a = (ft->UsableFunc & 0x8) ? r + 10 : max2(r, ft->ucReadAccessTime + 5u);
    /* At 166 MHz with a 25 ns cycle, 10 ns hold, 12 ns pulse, 20 ns access and bit 3 of UsableFunc
       clear, r is 15 and a is 25. The pulse is then cycles(166, 30) = 5 clocks and the hold
       cycles(166, 15) = 3. */
    u32 rpulse = cycles(f, a + m), rhold = cycles(f, m + ft->ucReadHoldTime);
    u32 capture = (ft->UsableFunc & 0x8) ? rhold : cycles(f, 5);
    if (capture > 7) {
        printk("[NAND\t\t] Warning !!! ucCaptureDelay is %d", (int)capture);
        capture = 7;
    }
    /* The capture delay takes effect at once, unlike the cycle values below, which are only
       stored. */
    nfc_rmw(NFC_CTRL, 0x0F000000u, capture << 24);

    u32 w = (u32)(ft->ucWriteCycleTime - ft->ucWriteHoldTime);
    /* The longer of the two pulse demands plus 5 ns, and another 10 ns at 120 MHz or less. */
    u32 wpulse = cycles(f, (w < ft->ucWritePulseWidthTime ? ft->ucWritePulseWidthTime + 5u : w + 5u) +
                               (f <= 120 ? 10u : 0u));
    u32 whold = cycles(f, m + ft->ucWriteHoldTime);
    wpulse = max2(wpulse, 2);
    whold = max2(whold, 2);

    u32 csetup = cycles(f, 1), chold = max2(cycles(f, 5) + 1, whold);

    rpulse = lim(rpulse);
    rhold = lim(rhold);
    wpulse = lim(wpulse);
    whold = lim(whold);
    csetup = lim(csetup);
    chold = lim(chold);
    /* Hold sits in bits 0 to 3, pulse in bits 8 to 11 and setup in bits 16 to 19, matching the
       mask 0x000F0F0F. Read and write cycles leave the setup at 0. */
    s_WriteCycle = wpulse << 8 | whold;
    s_ReadCycle = rpulse << 8 | rhold;
    s_CommCycle = csetup << 16 | wpulse << 8 | chold;
    s_LastClockMHz = f;
}

void NAND_IO_SetBasicCycleTime(void)
{
    /* 14 clocks in every field: slow timing for identification, when the chip's own figures are
       not known yet. */
    nfc_rmw(NFC_CACYC, 0x000F0F0Fu, 0x0E0E0E);
    nfc_rmw(NFC_RECYC, 0x000F0F0Fu, 0x0E0E0E);
}
void NAND_IO_SetWriteCycleTime(void) { nfc_rmw(NFC_WRCYC, 0x000F0F0Fu, s_WriteCycle); }
void NAND_IO_SetReadCycleTime(void) { nfc_rmw(NFC_RECYC, 0x000F0F0Fu, s_ReadCycle); }
void NAND_IO_SetCommCycleTime(void) { nfc_rmw(NFC_CACYC, 0x000F0F0Fu, s_CommCycle); }

void NAND_IO_SetDataWidth(int width)
{
    if (width == 0)
        nfc_rmw(NFC_CTRL, 0x300, 0);
    else if (width == 1)
        nfc_rmw(NFC_CTRL, 0x300, 0x100);
    else
        NAND_IO_ASSERT_LINE("0");
    /* Bit 10 selects the 16-bit port, as in identification: kept while the
     * port has its 16-bit path (a 16-bit chip or a side-by-side pair),
     * otherwise a 16-bit chip would float on the 8-bit port. */
    if (guiNAND_IO_PortStatus & 0x20)
        nfc_rmw(NFC_CTRL, 0, 0x400);
    else
        nfc_rmw(NFC_CTRL, 0x400, 0);
}

/* ---- identification ---- */

NAND_IO_ERROR_T NAND_IO_ResetForReadID(u16 cs, int mode)
{
    NAND_IO_SetBasicCycleTime();
    NAND_IO_EnableChipSelect(cs);
    /* Drops an older ready/busy edge before the command, so it cannot be taken for the end of this
       reset. */
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    /* In 16-bit mode the command is repeated on both byte lanes, so that each chip of a
       side-by-side pair receives it. */
    nfc_wr(NFC_CMD, mode ? 0xFFFFu : 0xFFu);
    /* Gives the chip time to go busy; without the pause it could still look ready to the wait
       below. */
    for (int i = 0; i < 256; i++)
        NAND_Util_Delay();
    NAND_IO_ERROR_T res = NAND_IO_WaitBusy();
    NAND_IO_DisableChipSelect();
    return res;
}

void NAND_IO_ReadID(u16 cs, NAND_IO_DEVID *id, int mode)
{
    NAND_IO_SetBasicCycleTime();
    NAND_IO_EnableChipSelect(cs);
    nfc_wr(NFC_CMD, mode ? 0x9090u : 0x90u);
    nfc_wr(NFC_SADDR, 0);
    NAND_Util_Delay();
    for (int i = 0; i < 6; i++) {
        u32 v = nfc_rd(NFC_SDATA);
        /* In 16-bit mode the upper byte is kept, since the pair test compares it with the lower
           one. */
        id->Code[i] = (u16)(mode ? (v & 0xFFFF) : (v & 0xFF));
    }
    NAND_IO_DisableChipSelect();
}

/* Finds the first table row that fits the ID, so the row order decides when several fit. Code 0 is
   compared through the maker list, codes 1 to 5 through the row, where 0xFFFE accepts any value. */
static const NAND_IO_FEATURE *match(const NAND_IO_DEVID *id)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++) {
        if (NAND_SupportMakerInfo.MakerID[m] != id->Code[0])
            continue;
        for (u16 r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *row = &NAND_SupportMakerInfo.DevInfo[m][r];
            int ok = 1;
            for (int b = 1; b < 6 && ok; b++)
                ok = row->DeviceID.Code[b] == 0xFFFE || row->DeviceID.Code[b] == id->Code[b];
            if (ok)
                return row;
        }
    }
    return 0;
}

/* Makes up to three attempts, and a failed reset uses one up. After a failure id still holds the
   last codes read, or the caller's zeros if no reset succeeded. */
static const NAND_IO_FEATURE *try_identify(u16 cs, int mode, NAND_IO_DEVID *id)
{
    for (int t = 0; t < 3; t++) {
        if (NAND_IO_ResetForReadID(cs, mode) != NAND_IO_SUCCESS)
            continue;
        NAND_IO_ReadID(cs, id, mode);
        NAND_IO_DEVID low;
        for (int i = 0; i < 6; i++)
            low.Code[i] = (u16)(id->Code[i] & 0xFF);
        /* The table is searched with low bytes only, while id keeps the full 16-bit codes. */
        const NAND_IO_FEATURE *row = match(mode ? &low : id);
        if (row)
            return row;
    }
    return 0;
}

/* Smallest shift whose power of two reaches v: 64 gives 6, 65 gives 7, and both 0 and 1 give 0. */
static u16 shift_of(u32 v)
{
    u16 s = 0;
    while (s < 31 && (1u << s) < v)
        s++;
    return s;
}

NAND_IO_ERROR_T NAND_IO_GetDeviceInfo(u16 cs, NAND_IO_DEVINFO *dev)
{
    /* The record counts as unidentified until the checks are through, so the early returns leave
       IoStatus 0 and ChipNo 255. */
    dev->IoStatus = 0;
    dev->ChipNo = 255;
    /* Bits 0 to 3 of the port status stand for the chip selects, bit 5 for the 16-bit path. */
    if (cs >= 4 || !(guiNAND_IO_PortStatus & (1u << cs)))
        return NAND_IO_ERROR_GET_DEVICE_INFO;

    NAND_IO_DEVID id = {{0}};
    /* The 8-bit port is tried first; the 16-bit path is only used when nothing answers there. */
    nfc_rmw(NFC_CTRL, 0x400, 0);
    const NAND_IO_FEATURE *row = try_identify(cs, 0, &id);
    int wideOnly = 0;
    if (!row && (guiNAND_IO_PortStatus & 0x20)) {
        nfc_rmw(NFC_CTRL, 0, 0x400);
        row = try_identify(cs, 1, &id);
        if (!row)
            nfc_rmw(NFC_CTRL, 0x400, 0);
        wideOnly = row != 0;
    }
    if (!row) {
        /* Forgets this chip select, so a later call returns without resetting and probing it
           again. */
        guiNAND_IO_PortStatus &= ~(1u << cs);
        if (cs == 0) {
            printk("[NAND\t\t] No NAND device found!!! ID:");
            for (int i = 0; i < 6; i++)
                printk("0x%x ", id.Code[i]);
            printk("\n");
        }
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }

    /* A copy, because the sizes and MediaType are changed below for a pair and the table must stay
       as it is. */
    dev->Feature = *row;
    dev->fnSetReadRetry = 0;
    dev->fReadRetryNow = 0;
    dev->EccType = (u16)((row->MediaType >> 8) & 0xF);
    if (dev->EccType) {
        const NAND_IO_ECC_INFO *info = NAND_IO_GetECCInfo(dev->EccType);
        if (!info) {
            printk("[NAND\t\t] Unsupported ECC_TYPE(%d) is queried.\n", dev->EccType);
            return NAND_IO_ERROR_GET_DEVICE_INFO;
        }
        dev->EccCodeSize = info->ucEccCodeSize;
        dev->CodewordSize = (row->MediaType & 0x3000) ? 1024 : 512;
    } else {
        dev->EccCodeSize = 0;
        /* Without ECC the whole page is one codeword. */
        dev->CodewordSize = row->PageSize;
    }

    dev->CmdMask = 0x00FF;
    /* A chip that answers only on the 16-bit path is a 16-bit chip: the
     * side-by-side test would take that path away and the chip would not
     * identify again. */
    if ((row->MediaType & 0x3) || wideOnly) {
        nfc_rmw(NFC_CTRL, 0, 0x400);
        dev->Feature.MediaType |= 1;
    } else if (guiNAND_IO_PortStatus & 0x20) {
        NAND_IO_DEVID wide = {{0}};
        nfc_rmw(NFC_CTRL, 0, 0x400);
        (void)NAND_IO_ResetForReadID(cs, 1);
        NAND_IO_ReadID(cs, &wide, 1);
        /* Two equal chips answer with the same byte on both lanes: 0xD3D3 fits a pair, 0x00D3 does
           not. The first five codes must all agree. */
        int pair = 1;
        for (int i = 0; i < 5; i++)
            pair = pair && (wide.Code[i] >> 8) == (wide.Code[i] & 0xFF);
        if (pair) {
            /* A pair is handled as one 16-bit chip with double page and spare. Bit 14 marks the
               pair, and the wide CmdMask lets the status of both chips through. */
            dev->Feature.MediaType |= 0x4001;
            dev->Feature.PageSize = (u16)(dev->Feature.PageSize * 2);
            dev->Feature.SpareSize = (u16)(dev->Feature.SpareSize * 2);
            dev->CmdMask = 0xFFFF;
            if (!dev->EccType)
                dev->CodewordSize = dev->Feature.PageSize;
        } else {
            /* With the bit gone, NAND_IO_SetDataWidth keeps the port at 8 bits from now on. */
            guiNAND_IO_PortStatus &= ~0x20u;
            nfc_rmw(NFC_CTRL, 0x400, 0);
        }
    }

    u32 page = dev->Feature.PageSize;
    /* An 8192-byte page with 1024-byte codewords gives 8 codewords and the shifts 3 and 10; with
       42-byte codes the total is (336 + 3) / 4 = 84 words. */
    dev->usCodewordsPerPage = (u16)(page / dev->CodewordSize);
    dev->ShiftPpB = shift_of(dev->Feature.PpB);
    dev->usShiftCodewordsPerPage = shift_of(dev->usCodewordsPerPage);
    dev->ShiftBytesPerSector = shift_of(dev->CodewordSize);
    dev->EccCodeSizeTotalInDword = (u16)(((u32)dev->EccCodeSize * dev->usCodewordsPerPage + 3) / 4);
    for (int i = 0; i < 4; i++) {
        dev->BadBlockInfo.BlockStatus[i] = 0;
        dev->BadBlockInfo.BadBlkPHYAddr[i] = 0xFFFFFFFFu;
    }

    /* The layer's buffers must hold a page of this chip. */
    if (page > RANDOMIZE_BUFFER_BYTES) {
        printk("[NAND\t\t] page size(=%dB) exceeds the randomize buffer (%dB)\n", (int)page,
               (int)RANDOMIZE_BUFFER_BYTES);
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }
    if (dev->usCodewordsPerPage > CODEWORDS_MAX) {
        printk("[NAND\t\t] %d codewords per page exceed the limit of %d\n", dev->usCodewordsPerPage,
               (int)CODEWORDS_MAX);
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }
    /* This can fail below the codeword limit: 16 codewords of 105 code bytes need 1680 bytes, more
       than the 1344 available. */
    if ((u32)dev->EccCodeSizeTotalInDword * 4 > SHARE_ECC_BUFFER_BYTES) {
        printk("[NAND\t\t] page ECC codes(=%dB) exceed the shared ECC buffer (%dB)\n",
               (int)dev->EccCodeSizeTotalInDword * 4, (int)SHARE_ECC_BUFFER_BYTES);
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }
    /* The DMA buffer must be set up before identification; with a size of 0 every chip is refused
       here. */
    if (dma_t.buf_size < page) {
        printk("[NAND\t\t] DMA buffer(=%dB) is smaller than a page (%dB)\n", (int)dma_t.buf_size, (int)page);
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }

    /* Selects the spare area's type just long enough to learn its code size. The page total was
       computed above with the main type and is not affected. */
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, dev->Feature.MediaType & 0x0F000000u);
    /* The 16 bytes are the 4-byte marker and the 12-byte tag. With 336 bytes of page codes and a
       28-byte tag code, 380 bytes are needed. */
    u32 need = 4u * dev->EccCodeSizeTotalInDword + dev->EccCodeSize + 16u;
    NAND_IO_CHANGE_SPARE_ECC_TYPE(dev, 0);
    if (dev->Feature.SpareSize < need) {
        printk("[NAND\t\t] spare space(=%dB) is not enough!!! %dB is required, at least.\n",
               dev->Feature.SpareSize, (int)need);
        return NAND_IO_ERROR_GET_DEVICE_INFO;
    }

    dev->ChipNo = cs;
    dev->IoStatus = 1;
    NAND_IO_ERROR_T res = nand_io_install_read_retry(dev);
    /* Comes after the read-retry installation, so the global copy includes what that set up. */
    if (cs == 0 && dev != &sNAND_IO_DeviceInfo)
        sNAND_IO_DeviceInfo = *dev;
    return res;
}

/* What the start-up's identification of chip select 0 gave. */
static NAND_IO_ERROR_T s_Cs0Result = NAND_IO_ERROR_GET_DEVICE_INFO;

void NAND_IO_Init(void)
{
    NAND_IO_DEVINFO local;
    clear_dev(&local);
    for (int i = 0; i < 5000; i++)
        NAND_Util_Delay();
    NAND_BD_Init(&guiNAND_IO_PortStatus);
    /* Adds port bits configured elsewhere; it has to come before identification, which goes by
       these bits. */
    guiNAND_IO_PortStatus |= guiNAND_IO_PortStatusExtra;
    nfc_wr(NFC_RST, 0);
    nfc_wr(NFC_CTRL, 0xF004D800u);
    gNAND_IO_Suppress = 0;
    nfc_rmw(NFC_WRCYC, 0x000F0F0Fu, 0x402);
    nfc_rmw(NFC_RECYC, 0x000F0F0Fu, 0x402);
    nfc_rmw(NFC_CTRL, (1u << 19) | (1u << 20), 0);
    nfc_rmw(NFC_WRCYC, 0x000F0F0Fu, 0x402);
    nfc_rmw(NFC_RECYC, 0x000F0F0Fu, 0x402);
    s_Cs0Result = NAND_IO_GetDeviceInfo(0, &local);
    /* Copied after a failure too, so the global record then shows an unidentified chip. */
    sNAND_IO_DeviceInfo = local;
    s_LastClockMHz = 0;
    /* Other chip revisions leave the transfer mode as it was. */
    if (qvr_chip_rev == 10) {
        sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_GDMA_MODE;
        printk("[NAND\t\t] Use GDMA Mode \n");
    } else if (qvr_chip_rev == 11) {
        sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_NDMA_MODE;
        printk("[NAND\t\t] Use NDMA Mode \n");
    }
}

/* Translates the ECC type into the value reported for BL1. Type 8 has no counterpart and ends in
   the default case with 0. */
static u16 bl1_ecc_type(u16 type)
{
    switch (type) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 4;
    case 3: return 16;
    case 4: return 64;
    case 5: return 128;
    case 6: return 256;
    case 7: return 512;
    default: NAND_IO_ASSERT_LINE("0"); return 0;
    }
}

int NAND_IO_GetFeatureOfNAND(QNFTL_OBJECT_T *obj)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    clear_dev(dev);
    /* The start-up identifies chip select 0 into dev; a second
     * identification would only fetch a read-retry chip's OTP sets again. */
    NAND_IO_Init();
    if (s_Cs0Result != NAND_IO_SUCCESS)
        return 0;

    u32 count = 1;
    /* Stops at the first chip select that fails, so only consecutive ones are counted. The scratch
       record is thrown away, because the global record of chip select 0 describes them all. */
    while (count < (u32)NAND_BD_Get_CSCountMax()) {
        NAND_IO_DEVINFO scratch;
        clear_dev(&scratch);
        if (NAND_IO_GetDeviceInfo((u16)count, &scratch) != NAND_IO_SUCCESS)
            break;
        count++;
    }
    if (count != 1 && count != 2 && count != 4)
        NAND_IO_ASSERT_LINE("uiCS_Count == 1 || uiCS_Count == 2 || uiCS_Count == 4");
    const NAND_IO_FEATURE *ft = &dev->Feature;
    /* One, two and four chip selects pick names 0, 1 and 2. */
    printk("[NAND\t\t] %s\n", ft->DeviceName[count / 2 > 2 ? 2 : count / 2]);

    obj->pvNandDevice = dev;
    obj->uiCodeWordSize = dev->CodewordSize;
    obj->uiBytesPerPage = ft->PageSize;
    obj->uiPagesPerBlock = ft->PpB;
    obj->uiBlocksPerDie = ft->BpD;
    obj->uiBadBlockCountMax = ft->BBpD;
    if (guiNAND_IO_BlocksPerDieMax && guiNAND_IO_BlocksPerDieMax < ft->BpD) {
        /* A smaller device than the part (simulation): the bad-block
         * allowance shrinks with it. */
        u32 bb = (u32)ft->BBpD * guiNAND_IO_BlocksPerDieMax / ft->BpD;
        obj->uiBlocksPerDie = guiNAND_IO_BlocksPerDieMax;
        obj->uiBadBlockCountMax = bb ? bb : 1;
    }
    /* With ucDDPBit set, each chip select holds two dies. */
    obj->uiDieCount = ft->ucDDPBit ? count * 2 : count;
    obj->pucMLC_LowerPageTable = ft->pucLSBPageTable;
    /* Where a lower-page table exists, only half of a block's pages count as safe. */
    obj->uiSafePagesPerBlock = ft->pucLSBPageTable ? ft->PpB / 2u : ft->PpB;
    obj->ucPlaneCount = (ft->UsableFunc & 1) ? 2 : 1;
    /* The object keeps no interleaving state; the chip layer's die mapping does. */
    dev->fInterleaveUsable = (ft->UsableFunc & 0x100) ? 1 : 0;
    if (ft->UsableFunc & 0x100)
        printk("[NAND\t\t] IL(Interleaving) Enabled.\n");
    obj->usBL1_ECCType = bl1_ecc_type((u16)((ft->MediaType >> 8) & 0xF));
    obj->usECCCodeSize = dev->EccCodeSize;
    u32 mt = 0;
    switch (ft->MediaType & 3) {
    case 0: mt = 1; break;
    case 1: mt = 2; break;
    case 2: mt = 3; break;
    default: NAND_IO_ASSERT_LINE("0"); break;
    }
    if (ft->MediaType & 0x8000)
        mt |= 0x10;
    /* The same two field values make NAND_IO_CHANGE_SPARE_ECC_TYPE choose type 4 or 5 for the
       spare area. */
    if ((ft->MediaType & 0x0F000000u) == 0x1000000u)
        mt |= 0x100000;
    if ((ft->MediaType & 0x0F000000u) == 0x2000000u)
        mt |= 0x200000;
    obj->uiBL1_MediaType = mt;
    if (ft->MediaType & 0x00FF0000u) {
        obj->uiFlags |= QNFTL_F_READ_RETRY | QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1;
    }
    obj->ucColumnCycle = ft->ucColCycle;
    obj->ucRowCycle = ft->ucRowCycle;
    /* Must precede the two copies below; NAND_IO_Init has reset the clock cache, so the values are
       computed for this chip. */
    NAND_IO_BusControl(dev);
    obj->uiReadCycleRegValue = s_ReadCycle;
    obj->uiCommCycleRegValue = s_CommCycle;
    return 1;
}
