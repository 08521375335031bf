/* Read retry: the makers' read-level register sets and the Hynix OTP fetch. */
#include "nand_io_int.h"

/* Row 0 holds the default levels and rows 1 to 14 are the retry steps. Columns pair with
   s_SamsungRegs, so row 1 puts 0x05 in register 0xA7 and 0x0A in 0xA4. */
static const u8 ReadRetrySet_Samsung[15][4] = {
    {0x00, 0x00, 0x00, 0x00}, {0x05, 0x0A, 0x00, 0x00}, {0x28, 0x00, 0xEC, 0xD8}, {0xED, 0xF5, 0xED, 0xE6},
    {0x0A, 0x0F, 0x05, 0x00}, {0x0F, 0x0A, 0xFB, 0xEC}, {0xE8, 0xEF, 0xE8, 0xDC}, {0xF1, 0xFB, 0xFE, 0xF0},
    {0x0A, 0x00, 0xFB, 0xEC}, {0xD0, 0xE2, 0xD0, 0xC2}, {0x14, 0x0F, 0xFB, 0xEC}, {0xE8, 0xFB, 0xE8, 0xDC},
    {0x1E, 0x14, 0xFB, 0xEC}, {0xFB, 0xFF, 0xFB, 0xF8}, {0x07, 0x0C, 0x02, 0x00},
};
static const u8 s_SamsungRegs[4] = {0xA7, 0xA4, 0xA5, 0xA6};

static const u8 s_Hynix26Regs[4] = {0xA7, 0xAD, 0xAE, 0xAF};
/* One table per register of s_Hynix26Regs, indexed by entry 0 to 6. hynix26_defaults must fill
   them before the 26 nm setter runs. */
u8 sNAND_IO_ReadRetryReg_1[7], sNAND_IO_ReadRetryReg_2[7], sNAND_IO_ReadRetryReg_3[7], sNAND_IO_ReadRetryReg_4[7];

/* Holds up to eight copies of the sets as read, each followed by its inverse. After pick_copy
   succeeds, the good copy sits at the start, where hynix_set indexes it. */
u8 sNAND_IO_ReadRetryRegOfOTP[1024];
u8 sNAND_IO_ReadRetryCount[16];
static const u8 sNAND_IO_ReadRetryAddr_For_Adie[8] = {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD, 0xAE, 0xAF};
static const u8 sNAND_IO_ReadRetryAddr_For_BCdie[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
static const u8 s_Hynix16Regs[4] = {0x38, 0x39, 0x3A, 0x3B};

static u32 s_HynixIndex; /* circular set index shared by the Hynix setters */

static void cmd_timing(NAND_IO_DEVINFO *dev)
{
    NAND_IO_BusControl(dev);
    NAND_IO_SetCommCycleTime();
}

/* ---- Samsung ---- */

static void samsung_write_row(NAND_IO_DEVINFO *dev, int row)
{
    cmd_timing(dev);
    NAND_IO_EnableChipSelect(dev->ChipNo);
    NAND_IO_WriteCMD(dev, 0xA1);
    /* Each register takes two address cycles, 0x00 and then its number, before its single data
       byte. */
    for (int r = 0; r < 4; r++) {
        NAND_IO_WriteAddr(dev, 0x00);
        NAND_IO_WriteAddr(dev, s_SamsungRegs[r]);
        NAND_IO_WriteData(dev, ReadRetrySet_Samsung[row][r]);
    }
    /* A fixed triple delay ends the write here, where the other makers' paths mostly poll for
       ready. */
    for (int i = 0; i < 3; i++)
        NAND_Util_Delay();
    NAND_IO_DisableChipSelect();
}

/* Returns 1 only when a retry row was loaded. Step 0 puts the default row back and returns 0; a
   step outside 0 to 14 clears the flag without writing to the chip. */
int NAND_IO_Samsung_SetReadRetry(NAND_IO_DEVINFO *dev, int step)
{
    if (step >= 1 && step <= 14) {
        dev->fReadRetryNow = 1;
        samsung_write_row(dev, step);
        return 1;
    }
    if (step == 0)
        samsung_write_row(dev, 0);
    dev->fReadRetryNow = 0;
    return 0;
}

/* ---- Micron ---- */

int NAND_IO_Micron_SetReadRetry(NAND_IO_DEVINFO *dev, int step)
{
    /* A step out of range returns before the retry flag or the chip is touched. */
    if (step < 0 || step > 7)
        return 0;
    /* Step 0 clears the flag but still goes through the write below, since level 0 must be sent to
       end the retry. It returns 1 like the other steps. */
    dev->fReadRetryNow = step ? 1 : 0;
    cmd_timing(dev);
    NAND_IO_EnableChipSelect(dev->ChipNo);
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    /* A Set Features sequence: command 0xEF, feature address 0x89, then four parameter bytes. Only
       the first carries the level, but all four must be sent. */
    NAND_IO_WriteCMD(dev, 0xEF);
    NAND_IO_WriteAddr(dev, 0x89);
    NAND_Util_Delay();
    NAND_IO_SetWriteCycleTime();
    NAND_IO_WriteData(dev, (u8)step);
    NAND_IO_WriteData(dev, 0);
    NAND_IO_WriteData(dev, 0);
    NAND_IO_WriteData(dev, 0);
    (void)NAND_IO_WaitBusy();
    NAND_IO_DisableChipSelect();
    return 1;
}

/* ---- Hynix 26 nm ---- */

static u8 *hynix26_table(int r)
{
    switch (r) {
    case 0: return sNAND_IO_ReadRetryReg_1;
    case 1: return sNAND_IO_ReadRetryReg_2;
    case 2: return sNAND_IO_ReadRetryReg_3;
    default: return sNAND_IO_ReadRetryReg_4;
    }
}

/* Reads the four registers' present values from the chip and derives every retry entry from them
   by fixed offsets. It must run while the chip still holds its defaults, or the offsets would
   build on a retry level. */
static void hynix26_defaults(NAND_IO_DEVINFO *dev)
{
    u8 v[4];
    NAND_IO_BusControl(dev);
    NAND_IO_EnableChipSelect(dev->ChipNo);
    NAND_BD_Enable_WP_Port();
    NAND_IO_SetCommCycleTime();
    NAND_IO_SetReadCycleTime();
    NAND_IO_WriteCMD(dev, 0x37);
    for (int r = 0; r < 4; r++) {
        NAND_IO_WriteAddr(dev, s_Hynix26Regs[r]);
        v[r] = (u8)(nfc_rd(NFC_SDATA) & 0xFF);
    }
    /* Offset 0 in the first column makes entry 0 the value just read. Sums wrap to a byte: a read
       value of 2 with offset -3 gives 0xFF. */
    static const s8 d2[7] = {0, 6, -3, -6, -9, 0, 0};
    static const s8 d3[7] = {0, 10, -7, -13, -20, -26, -32};
    static const s8 d4[7] = {0, 6, -8, -15, -23, -30, -37};
    for (int e = 0; e < 7; e++) {
        /* The first register keeps its default in entries 0 and 1 and is zero from entry 2 on. */
        sNAND_IO_ReadRetryReg_1[e] = e <= 1 ? v[0] : 0;
        /* Entries 5 and 6 are written as plain zero, so the last two offsets of d2 are not
           applied. */
        sNAND_IO_ReadRetryReg_2[e] = e <= 4 ? (u8)(v[1] + d2[e]) : 0;
        sNAND_IO_ReadRetryReg_3[e] = (u8)(v[2] + d3[e]);
        sNAND_IO_ReadRetryReg_4[e] = (u8)(v[3] + d4[e]);
    }
    NAND_IO_DisableChipSelect();
}

int NAND_IO_Hynix_SetReadRetry_For_26nm(NAND_IO_DEVINFO *dev, int step)
{
    /* Nothing is selected or written unless the write protect port reports 1; the caller then sees
       0, as for no retry. */
    if (NAND_BD_Disable_WP_Port() != 1)
        return 0;
    int result;
    NAND_IO_EnableChipSelect(dev->ChipNo);
    if (step >= 0 && step <= 6) {
        u32 entry;
        if (step) {
            /* Entries 1-6 in turn from the one after the last used: six
             * steps try each of them (entry 0, the default, was the read
             * itself), also when the last good one comes round last. */
            dev->fReadRetryNow = 1;
            /* With 4 as the last index, six steps use entries 5, 6, 1, 2, 3 and 4. */
            s_HynixIndex = s_HynixIndex >= 6 ? 1 : s_HynixIndex + 1;
            entry = s_HynixIndex;
            result = 1;
        } else {
            entry = 0;
            /* Step 0 leaves s_HynixIndex alone, so the next retry goes on from the entry that last
               worked. */
            dev->fReadRetryNow = 0;
            result = 0;
        }
        cmd_timing(dev);
        NAND_IO_SetWriteCycleTime();
        NAND_IO_WriteCMD(dev, 0x36);
        for (int r = 0; r < 4; r++) {
            NAND_IO_WriteAddr(dev, s_Hynix26Regs[r]);
            NAND_IO_WriteData(dev, hynix26_table(r)[entry]);
        }
    } else {
        dev->fReadRetryNow = 0;
        result = 0;
    }
    /* Command 0x16 closes the register writes opened by 0x36. */
    NAND_IO_WriteCMD(dev, 0x16);
    NAND_Util_Delay();
    NAND_IO_DisableChipSelect();
    NAND_BD_Enable_WP_Port();
    return result;
}

/* ---- Hynix 20 nm and 16 nm ---- */

int NAND_IO_Hynix_VerifyReadRetryParameter(const u8 *param, const u8 *inverse, u32 len)
{
    /* Each byte must be the exact complement of its partner, as 0x4D is of 0xB2. A buffer of all
       zeros or all 0xFF therefore fails, since equal bytes XOR to zero. */
    for (u32 i = 0; i < len; i++)
        if ((u32)(param[i] ^ inverse[i]) != 0xFFu)
            return 0;
    return 1;
}

/* The fourth ID byte tells the dies apart, and each die has its own eight register addresses. Null
   means an unknown die, which callers must check for. */
static const u8 *hynix20_addr(NAND_IO_DEVINFO *dev)
{
    u16 b4 = (u16)(dev->Feature.DeviceID.Code[3] & 0xFF);
    if (b4 == 0xDA)
        return sNAND_IO_ReadRetryAddr_For_Adie;
    if (b4 == 0xEB || b4 == 0x91)
        return sNAND_IO_ReadRetryAddr_For_BCdie;
    return 0;
}

static void otp_read_sequence(NAND_IO_DEVINFO *dev, u32 count, u32 bytes)
{
    static const u8 cmds[5] = {0x16, 0x17, 0x04, 0x19, 0x00};
    static const u8 addrs[5] = {0x00, 0x00, 0x00, 0x02, 0x00};
    for (int i = 0; i < 5; i++)
        NAND_IO_WriteCMD(dev, cmds[i]);
    for (int i = 0; i < 5; i++)
        NAND_IO_WriteAddr(dev, addrs[i]);
    NAND_IO_WriteCMD(dev, 0x30);
    (void)NAND_IO_WaitBusy();
    /* The count bytes come first in the stream, so they must be read off before the sets or the
       copies would be shifted. Callers keep count within 16 and bytes within 1024. */
    for (u32 i = 0; i < count; i++)
        sNAND_IO_ReadRetryCount[i] = (u8)nfc_rd(NFC_SDATA);
    for (u32 i = 0; i < bytes; i++)
        sNAND_IO_ReadRetryRegOfOTP[i] = (u8)nfc_rd(NFC_SDATA);
}

/* Expects the chip to be selected already and leaves it so. NAND_IO_Reset would not do here,
   because it releases the chip select in the middle of the sequence. */
static void reset_and_wait(NAND_IO_DEVINFO *dev)
{
    NAND_IO_WriteCMD(dev, 0xFF);
    (void)NAND_IO_WaitBusy();
}

/* First good copy of the parameter sets to the start of the OTP buffer; -1 when none. */
static int pick_copy(u32 copies, u32 setBytes)
{
    for (u32 c = 0; c < copies; c++) {
        /* A copy and its inverse take twice setBytes, so with 64-byte sets copy 3 starts at 384
           and its inverse at 448. */
        const u8 *p = &sNAND_IO_ReadRetryRegOfOTP[c * 2 * setBytes];
        if (NAND_IO_Hynix_VerifyReadRetryParameter(p, p + setBytes, setBytes)) {
            /* Copy 0 is already in place, so the test on c skips the move. Later copies start at
               least two set lengths in and cannot overlap the target. */
            for (u32 i = 0; c && i < setBytes; i++)
                sNAND_IO_ReadRetryRegOfOTP[i] = p[i];
            return (int)c;
        }
        printk("[NAND\t\t] Read-Retry Parameter Set %d is Broken ! \n", (int)c);
    }
    return -1;
}

static void hynix20_fetch(NAND_IO_DEVINFO *dev)
{
    NAND_IO_BusControl(dev);
    NAND_IO_EnableChipSelect(dev->ChipNo);
    (void)NAND_BD_Disable_WP_Port();
    NAND_IO_SetCommCycleTime();
    NAND_IO_SetReadCycleTime();
    NAND_IO_SetWriteCycleTime();
    reset_and_wait(dev);
    NAND_IO_WriteCMD(dev, 0x36);
    u16 b4 = (u16)(dev->Feature.DeviceID.Code[3] & 0xFF);
    if (b4 == 0xDA) {
        NAND_IO_WriteAddr(dev, 0xFF);
        NAND_IO_WriteData(dev, 0x40);
        NAND_IO_WriteAddr(dev, 0xCC);
        NAND_IO_WriteData(dev, 0x4D);
    } else if (b4 == 0xEB || b4 == 0x91) {
        NAND_IO_WriteAddr(dev, 0xAE);
        NAND_IO_WriteData(dev, 0x00);
        NAND_IO_WriteAddr(dev, 0xB0);
        NAND_IO_WriteData(dev, 0x4D);
    } else {
        /* An unknown die is only logged here and the sequence goes on; the 20 nm setter later
           turns it away through hynix20_addr. */
        printk("[NAND\t\t]  Get Read-Retry Paramaeter Error! Wrong NAND Die Identifier\n");
    }
    /* 1024 bytes are eight copies of 64 bytes plus their inverses, and 64 bytes are eight sets of
       eight registers. */
    otp_read_sequence(dev, 2, 1024);
    reset_and_wait(dev);
    NAND_IO_WriteCMD(dev, 0x38);
    (void)NAND_IO_WaitBusy();
    (void)pick_copy(8, 64);
    NAND_BD_Enable_WP_Port();
    NAND_IO_DisableChipSelect();
}

static NAND_IO_ERROR_T hynix16_fetch(NAND_IO_DEVINFO *dev)
{
    NAND_IO_BusControl(dev);
    NAND_IO_EnableChipSelect(dev->ChipNo);
    if (NAND_BD_Disable_WP_Port() != 1) {
        NAND_IO_DisableChipSelect();
        return NAND_IO_ERROR_WRITE_PROTECTED;
    }
    NAND_IO_SetCommCycleTime();
    NAND_IO_SetReadCycleTime();
    NAND_IO_SetWriteCycleTime();
    reset_and_wait(dev);
    NAND_IO_WriteCMD(dev, 0x36);
    NAND_IO_WriteAddr(dev, 0x38);
    NAND_IO_WriteData(dev, 0x52);
    /* Here 512 bytes are eight copies of 32 bytes plus inverses, each copy being eight sets of
       four registers. */
    otp_read_sequence(dev, 16, 512);
    reset_and_wait(dev);
    /* Puts register 0x38, set to 0x52 for the fetch, back to zero, then issues a page read to
       return to normal reading. */
    NAND_IO_WriteCMD(dev, 0x36);
    NAND_IO_WriteAddr(dev, 0x38);
    NAND_IO_WriteData(dev, 0x00);
    NAND_IO_WriteCMD(dev, 0x16);
    NAND_IO_WriteCMD(dev, 0x00);
    NAND_IO_WriteAddr(dev, 0x38);
    NAND_IO_WriteCMD(dev, 0x30);
    (void)NAND_IO_WaitBusy();
    /* The verdict is kept until the port and the chip select are restored, so a failed fetch
       leaves the bus as a good one does. */
    int good = pick_copy(8, 32);
    NAND_BD_Enable_WP_Port();
    NAND_IO_DisableChipSelect();
    return good < 0 ? NAND_IO_ERROR_FAIL_TO_SET_RRT : NAND_IO_SUCCESS;
}

static int hynix_set(NAND_IO_DEVINFO *dev, int step, const u8 *addr, u32 regs, u32 maxStep)
{
    if (NAND_BD_Disable_WP_Port() != 1)
        return 0;
    int result;
    u32 set;
    if (step >= 1 && (u32)step <= maxStep) {
        dev->fReadRetryNow = 1;
        /* The index wraps from 7 to 0. Starting from 0, steps 1 to 8 use sets 1 to 7 and then 0,
           so all eight sets are tried once. */
        s_HynixIndex = s_HynixIndex >= 7 ? 0 : s_HynixIndex + 1;
        set = s_HynixIndex;
        result = 1;
    } else {
        /* Step 0 or a step past maxStep writes set 0 back to the chip. Unlike the 26 nm setter it
           also restarts the rotation. */
        set = 0;
        s_HynixIndex = 0;
        dev->fReadRetryNow = 0;
        result = 0;
    }
    NAND_IO_EnableChipSelect(dev->ChipNo);
    cmd_timing(dev);
    NAND_IO_WriteCMD(dev, 0x36);
    for (u32 r = 0; r < regs; r++) {
        NAND_IO_WriteAddr(dev, addr[r]);
        NAND_Util_Delay();
        /* Sets lie one after another with regs bytes each: set 2, register 3 is byte 19 on a 20 nm
           part and byte 11 on a 16 nm one. */
        NAND_IO_WriteData(dev, sNAND_IO_ReadRetryRegOfOTP[set * regs + r]);
        NAND_Util_Delay();
    }
    NAND_IO_WriteCMD(dev, 0x16);
    (void)NAND_IO_WaitBusy();
    NAND_IO_DisableChipSelect();
    NAND_BD_Enable_WP_Port();
    return result;
}

int NAND_IO_Hynix_SetReadRetry_For_20nm(NAND_IO_DEVINFO *dev, int step)
{
    const u8 *addr = hynix20_addr(dev);
    if (!addr) {
        printk("[NAND\t\t]  Set Read-Retry Paramaeter Error! Wrong NAND Die Identifier\n");
        return 0;
    }
    return hynix_set(dev, step, addr, 8, 8);
}

int NAND_IO_Hynix_SetReadRetry_For_16nm(NAND_IO_DEVINFO *dev, int step)
{
    return hynix_set(dev, step, s_Hynix16Regs, 4, 8);
}

/* Bits 16 to 23 of MediaType choose the setter, so 0x00100000 selects 16 nm. The Hynix cases also
   fill the tables their setters read. An unlisted value leaves fnSetReadRetry as it was and still
   succeeds. */
NAND_IO_ERROR_T nand_io_install_read_retry(NAND_IO_DEVINFO *dev)
{
    switch ((dev->Feature.MediaType >> 16) & 0xFF) {
    case 0x01:
        dev->fnSetReadRetry = NAND_IO_Micron_SetReadRetry;
        break;
    case 0x02:
        dev->fnSetReadRetry = NAND_IO_Hynix_SetReadRetry_For_26nm;
        hynix26_defaults(dev);
        break;
    case 0x08:
        dev->fnSetReadRetry = NAND_IO_Hynix_SetReadRetry_For_20nm;
        hynix20_fetch(dev);
        break;
    case 0x10:
        dev->fnSetReadRetry = NAND_IO_Hynix_SetReadRetry_For_16nm;
        /* The only case that can report an error; the setter is already installed by then. */
        return hynix16_fetch(dev);
    case 0x04:
        dev->fnSetReadRetry = NAND_IO_Samsung_SetReadRetry;
        break;
    default:
        break;
    }
    return NAND_IO_SUCCESS;
}
