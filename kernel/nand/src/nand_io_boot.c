/* Boot-area page encodings and the chip's own ECC verdict. */
#include "nand_io_int.h"

/* Builds boot-area page images with ECC codes from the controller's engine, and checks the chip's
   status after a read. A boot page is one block of 65 words (260 bytes) with 108 code bytes stored
   behind it, so its buffer must hold 368 bytes. A BL2 page is a data page followed by its spare
   area: marker, page codes, tag, code of the tag. The engine is shared, so each encoding sets it
   up anew and switches it off afterwards. */
NAND_IO_ERROR_T NAND_IO_EncodeBootBinary(NAND_IO_DEVINFO *dev, u32 *buffer, int eccOn)
{
    (void)dev;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    if (eccOn) {
        NAND_IO_SetupECC(0, 0, 0);
        NAND_IO_SetDataWidth(0);
        NAND_IO_SetupECC(1, 1, 7);
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | 0x1040000u); /* 260 bytes */
    }
    for (u32 i = 0; i < 65; i++)
        nfc_wr(NFC_WDATA, buffer[i]);
    if (eccOn) {
        res = nand_io_wait_ecc_done();
        if (res == NAND_IO_SUCCESS)
            NAND_IO_EncodeECC(7, (u8 *)buffer + 260, 108);
        NAND_IO_SetupECC(0, 0, 0);
    }
    return res;
}

int NAND_IO_MakeBootPage(QNFTL_OBJECT_T *obj, u32 *buffer)
{
    NAND_IO_DEVINFO *dev = obj && obj->pvNandDevice ? (NAND_IO_DEVINFO *)obj->pvNandDevice : &sNAND_IO_DeviceInfo;
    NAND_IO_BusControl(dev);
    NAND_IO_SetCommCycleTime();
    return NAND_IO_EncodeBootBinary(dev, buffer, 1) == NAND_IO_SUCCESS;
}

int NAND_IO_MakeBL2Page(QNFTL_OBJECT_T *obj, u32 *buffer, u32 pageSize, const u32 *tag)
{
    NAND_IO_DEVINFO *dev = obj && obj->pvNandDevice ? (NAND_IO_DEVINFO *)obj->pvNandDevice : &sNAND_IO_DeviceInfo;
    u8 *share = (u8 *)gNAND_IO_ShareEccBuffer;
    /* Codewords that are not encoded keep 0xFF codes, and so does the padding up to the next word
       boundary. */
    for (u32 i = 0; i < sizeof(gNAND_IO_ShareEccBuffer); i++)
        share[i] = 0xFF;
    u32 cw = dev->CodewordSize ? dev->CodewordSize : pageSize;
    u32 n = pageSize / cw;
    u32 e = dev->EccCodeSize;
    int identified = dev->IoStatus == 1;
    /* The shared buffer holds at most 32 codewords' codes (checked at identification). */
    if (n * e > sizeof(gNAND_IO_ShareEccBuffer))
        n = sizeof(gNAND_IO_ShareEccBuffer) / (e ? e : 1);
    for (u32 i = 0; i < n; i++)
        if ((cw & 3) == 0 && identified)
            (void)NAND_IO_EncodeCodeword(dev, buffer + i * (cw / 4), cw, share + i * e);
    u8 *p = (u8 *)buffer + pageSize;
    u32 marker = 0xFFFFFFFFu;
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(marker >> (8 * i));
    p += 4;
    /* For an 8192-byte page with 1024-byte codewords and 42-byte codes, n * e is 336; the tag then
       starts at 8192 + 4 + 336 = 8532 and its code at 8544. */
    u32 codes = (n * e + 3) & ~3u;
    for (u32 i = 0; i < codes; i++)
        p[i] = share[i];
    p += codes;
    for (u32 i = 0; i < 12; i++)
        p[i] = (u8)(tag[i / 4] >> (8 * (i % 4)));
    if (identified) {
        u32 tagWords[3] = {tag[0], tag[1], tag[2]};
        (void)NAND_IO_EncodeCodeword(dev, tagWords, 12, p + 12);
    }
    return 1;
}

NAND_IO_ERROR_T NAND_IO_ReadStatusOfReadECC(void)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    NAND_IO_SetCommCycleTime();
    NAND_IO_WriteCMD(dev, 0x70);
    NAND_Util_Delay();
    NAND_IO_SetReadCycleTime();
    u32 st = nfc_rd(NFC_SDATA) & dev->CmdMask;
    /* Bit 0 is the fail bit. CmdMask keeps it for one chip (0x0001) or for both chips of a pair
       (0x0101), so a failure of either is seen. */
    if (st & ((0x01u * 0x0101u) & dev->CmdMask)) {
        res = NAND_IO_ERROR_READ_STATUS_FAILURE;
        if (!gNAND_IO_Suppress)
            printk("[NAND ERROR %s:%d] ReadStatus = %X\n", "NAND_IO_ReadStatusOfReadECC", 5366, (unsigned)st);
    }
    NAND_IO_SetCommCycleTime();
    /* Command 0x00 returns the chip from status output to data output, after a failure too. */
    NAND_IO_WriteCMD(dev, 0x00);
    return res;
}
