/* Register primitives: chip select, command/address/data cycles, ready poll, status, reset. */
#include "nand_io_int.h"

/* The select bits are active low, so each pattern clears one of bits 28 to 31: chip 2 writes 0xB,
   leaving bit 30 at zero. A number above 3 changes nothing. */
void NAND_IO_EnableChipSelect(u16 cs)
{
    static const u32 bits[4] = {0xE, 0xD, 0xB, 0x7};
    if (cs < 4)
        nfc_rmw(NFC_CTRL, 0xF0000000u, bits[cs] << 28);
}

void NAND_IO_DisableChipSelect(void) { nfc_rmw(NFC_CTRL, 0, 0xF0000000u); }

/* Multiplying by 0x0101 copies the byte to both lanes, 0x70 becoming 0x7070, and CmdMask drops the
   lane a lone chip lacks. */
void NAND_IO_WriteCMD(const NAND_IO_DEVINFO *dev, u8 cmd) { nfc_wr(NFC_CMD, (cmd * 0x0101u) & dev->CmdMask); }
void NAND_IO_WriteAddr(const NAND_IO_DEVINFO *dev, u8 addr) { nfc_wr(NFC_SADDR, (addr * 0x0101u) & dev->CmdMask); }
void NAND_IO_WriteData(const NAND_IO_DEVINFO *dev, u8 data) { nfc_wr(NFC_SDATA, (data * 0x0101u) & dev->CmdMask); }

NAND_IO_ERROR_T NAND_IO_WaitBusy(void)
{
    /* A guiNAND_IO_PollMax of zero means no limit, so the loop then ends only when the chip turns
       ready. */
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        if (nfc_rd(NFC_STATUS) & NFC_STATUS_READY)
            return NAND_IO_SUCCESS;
        udelay(1);
    }
    return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
}

/* Lanes of one chip or of two side-by-side chips. */
static u32 lanes(const NAND_IO_DEVINFO *dev, u32 bits) { return (bits * 0x0101u) & dev->CmdMask; }

NAND_IO_ERROR_T NAND_IO_ReadStatus(NAND_IO_DEVINFO *dev)
{
    u32 ready = lanes(dev, 0x40), fail = lanes(dev, 0x01);
    NAND_IO_WriteCMD(dev, 0x70);
    NAND_Util_Delay();
    u32 st = nfc_rd(NFC_SDATA) & dev->CmdMask;
    /* Both lanes must be ready before the fail bits count; after that a failure in either chip
       fails the pair. */
    if ((st & ready) != ready)
        return NAND_IO_ERROR_READ_STATUS_BUSY;
    return (st & fail) ? NAND_IO_ERROR_READ_STATUS_FAILURE : NAND_IO_SUCCESS;
}

void NAND_IO_Reset(u16 chipSelect, int mode)
{
    NAND_IO_SetBasicCycleTime();
    NAND_IO_EnableChipSelect(chipSelect);
    NAND_IO_SetDataWidth(mode ? 1 : 0);
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    nfc_wr(NFC_CMD, mode ? 0xFFFFu : 0xFFu);
    NAND_Util_Delay();
    (void)NAND_IO_WaitBusy();
    NAND_IO_DisableChipSelect();
}
