/* Page operations over the controller: page and spare reads with read retry,
 * normal, cache and two-plane programs, erase, bad-block test and mark, raw
 * writes, power up and down. Data moves by the CPU through the data port. */
#include "nand_io_int.h"

/* write_page indexes its table of closing commands with these values, so their order must match
   that table: 0 to 4 give 0x10, 0x15, 0x10, 0x11, 0x10. A new or moved value needs the same change
   there. */
enum { NORMAL_PROGRAM = 0, CACHE_PROGRAM, CACHE_LAST_PROGRAM, MULTI_PLANE_PROGRAM, MULTI_PLANE_LAST_PROGRAM };

/* One value for the whole driver, not one per drive object. A successful call leaves the old value
   in place, so it has meaning only right after a failure that sets it. */
static NAND_IO_ERROR_T s_LastError;
/* Scratch page that keeps source and destination of the randomizer apart. There is a single copy,
   so page operations must not overlap. Reads and writes both test the page size against it, so
   pages above 16384 bytes bypass randomizing in both directions and stay consistent. */
static u8 s_Randomize[16384];

NAND_IO_ERROR_T NAND_IO_GetLastError(QNFTL_OBJECT_T *obj)
{
    (void)obj;
    return s_LastError;
}
void NAND_IO_SetLastError(NAND_IO_ERROR_T err) { s_LastError = err; }
void NAND_IO_SkipDataAreaRandomizing(int flag) { sNAND_IO_DeviceInfo.fSkipDataAreaRandomizing = flag ? 1 : 0; }

static int ready(const NAND_IO_DEVINFO *dev) { return dev->IoStatus & 1; }
/* Bits 8 to 11 of MediaType hold the correction setting: 0x0400 gives 4, so the controller
   computes the codes. With zero there, the read paths ask the chip for its own ECC status instead. */
static int has_ecc(const NAND_IO_DEVINFO *dev) { return ((dev->Feature.MediaType >> 8) & 0xF) != 0; }
static int randomized(const NAND_IO_DEVINFO *dev)
{
    return (dev->Feature.MediaType & 0x8000u) && !dev->fSkipDataAreaRandomizing;
}

/* Die and chip select of the drive object's current die; a DDP chip tells
 * its dies apart by a row bit behind one chip select. */
static void map_die(NAND_IO_DEVINFO *dev, const QNFTL_OBJECT_T *obj, u32 *page)
{
    /* Rewrites *page in place, so each operation must start from a die-relative row address and
       map it exactly once. */
    u32 die = obj->uiCurrentDieIndex;
    if (die >= 2) {
        NAND_IO_ASSERT_LINE("pQnftlObj->uiCurrentDieIndex<DIE_COUNT_MAX");
        die = 0;
    }
    dev->ucDieIndex = (u8)die;
    dev->ChipNo = (u16)die;
    /* With ucDDPBit = 18, die 1 becomes chip select 0 with 0x40000 added to the row; with ucDDPBit
       = 0 it is simply chip select 1. ucDieIndex keeps the logical die in both cases, because
       cache and interleave state is kept per die. */
    if (dev->Feature.ucDDPBit) {
        u32 bit = 1u << dev->Feature.ucDDPBit;
        if (*page & bit)
            NAND_IO_ASSERT_LINE("!( *puiPageAddress & ( 1 << pDevInfo->Feature.ucDDPBit ) )");
        if (die & 1)
            *page |= bit;
        dev->ChipNo = (u16)(die / 2);
    }
}

/* column is a byte offset into page plus spare, sent low byte first and followed by the row. On a
   16-bit bus the chip counts words, so byte 2048 goes out as 1024, that is 0x00 then 0x04 with two
   column cycles. */
static void send_address(const NAND_IO_DEVINFO *dev, u32 column, u32 row)
{
    if (column >= (u32)dev->Feature.PageSize + dev->Feature.SpareSize)
        NAND_IO_ASSERT_LINE("uiColumnAddr < (unsigned int)( nDevInfo->Feature.PageSize + nDevInfo->Feature.SpareSize )");
    if (dev->Feature.MediaType & 1)
        column >>= 1;
    for (u32 i = 0; i < dev->Feature.ucColCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(column >> (8 * i)));
    for (u32 i = 0; i < dev->Feature.ucRowCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(row >> (8 * i)));
}

/* Row cycles without a column, as the block erase command expects. */
static void send_row(const NAND_IO_DEVINFO *dev, u32 row)
{
    for (u32 i = 0; i < dev->Feature.ucRowCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(row >> (8 * i)));
}

/* The pending status of the current die under interleaving: F1 / F2 on
 * maker 0xEC, the plain status otherwise. */
static NAND_IO_ERROR_T settle_interleave(NAND_IO_DEVINFO *dev)
{
    /* Die 0 uses pending bit 0x10 and die 1 uses 0x20. With no pending bit the function returns
       success without touching the bus. */
    u32 die = dev->ucDieIndex & 1, bit = 0x10u << die;
    if (!(dev->ucInterleavingStatus & bit))
        return NAND_IO_SUCCESS;
    /* Cleared before the wait, so a timeout or failure is reported once and does not come back to
       hit the next operation on this die. */
    dev->ucInterleavingStatus &= (u8)~bit;
    NAND_IO_ERROR_T res = NAND_IO_WaitBusy();
    if (res != NAND_IO_SUCCESS)
        return res;
    if (dev->Feature.DeviceID.Code[0] == 0xEC)
        NAND_IO_WriteCMD(dev, die ? 0xF2 : 0xF1);
    /* The ready and fail bits are doubled into both byte lanes and cut down by CmdMask: 0xFFFF
       demands 0x4040 for ready, 0x00FF only 0x40. */
    u32 ready = (0x40u * 0x0101u) & dev->CmdMask, fail = (0x01u * 0x0101u) & dev->CmdMask;
    u32 st = 0;
    /* A guiNAND_IO_PollMax of zero means polling without limit; otherwise it is the number of
       tries, each followed by a microsecond of delay. The other polling loops here follow the same
       rule. */
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        st = nfc_rd(NFC_SDATA) & dev->CmdMask;
        if ((st & ready) == ready)
            break;
        udelay(1);
    }
    if ((st & ready) != ready)
        return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
    if (!(st & fail))
        return NAND_IO_SUCCESS;
    /* With UsableFunc bit 0 set, the failure is charged to two neighbouring entries, since the
       status does not tell them apart here: die 1 marks entries 2 and 3. Otherwise only the entry
       of the chip select is marked. */
    if (dev->Feature.UsableFunc & 1u) {
        dev->BadBlockInfo.BlockStatus[2 * die] = 1;
        dev->BadBlockInfo.BlockStatus[2 * die + 1] = 1;
    } else if (dev->ChipNo < 4) {
        dev->BadBlockInfo.BlockStatus[dev->ChipNo] = 1;
    }
    return NAND_IO_ERROR_FAIL_TO_INTERLEAVE;
}

/* Interleaving: the status is recorded as pending and settled before the
 * operation returns, so a failed program or erase is never acknowledged. */
static NAND_IO_ERROR_T record_and_settle(NAND_IO_DEVINFO *dev, u32 page, u32 op)
{
    /* op is 1 for a program (write_page) and 2 for an erase (NAND_IO_EraseBlock). The pending bit
       has to be set before settle_interleave runs, or that call would return success without
       looking at the chip. */
    u32 die = dev->ucDieIndex & 1;
    dev->uiInterleavingPageAddr[die] = page;
    dev->InterleavingOperation[die] = op;
    dev->ucInterleavingStatus |= (u8)(0x10u << die);
    return settle_interleave(dev);
}

/* Opens a bus frame on dev->ChipNo, so the chip number must be settled first, normally by map_die.
   Each caller ends the frame with NAND_IO_DisableChipSelect, on its error paths too. */
static void frame_begin(NAND_IO_DEVINFO *dev)
{
    NAND_IO_BusControl(dev);
    NAND_IO_SetCommCycleTime();
    NAND_IO_EnableChipSelect(dev->ChipNo);
}

/* The ready/busy edge flag is cleared before the command goes out, so that an edge left by an
   earlier operation is not taken for the end of this read. The caller waits with NAND_IO_WaitBusy
   before it takes any data. */
static void read_command(NAND_IO_DEVINFO *dev, u32 column, u32 page)
{
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    NAND_IO_WriteCMD(dev, 0x00);
    send_address(dev, column, page);
    NAND_IO_WriteCMD(dev, 0x30);
}

/* Moves the output position inside the page the chip has already loaded, without a second array
   read. read_page_once uses it to return from the spare area to byte 0. */
static void change_column(NAND_IO_DEVINFO *dev, u32 column)
{
    if (dev->Feature.MediaType & 1)
        column >>= 1;
    NAND_IO_WriteCMD(dev, 0x05);
    for (u32 i = 0; i < dev->Feature.ucColCycle; i++)
        NAND_IO_WriteAddr(dev, (u8)(column >> (8 * i)));
    NAND_IO_WriteCMD(dev, 0xE0);
}

static void read_words(u32 *dst, u32 n)
{
    for (u32 i = 0; i < n; i++)
        dst[i] = nfc_rd(NFC_WDATA);
}


#define G_ST_SADR 0x00
#define G_SPARAM 0x04
#define G_ST_DADR 0x10
#define G_DPARAM 0x14
#define G_HCOUNT 0x20
#define G_CHCTRL 0x24
#define G_EXTREQ 0x2C

static void gdma_wr(u32 off, u32 v) { hu_writel(v, hu_io_base(HU_IO_GDMA) + off); }

/* One codeword between memory and the data port by the GDMA channel, polled
 * (mode 1 to the chip, 2 from it). */
NAND_IO_ERROR_T NAND_IO_SetupDMA(u32 src, u32 srcInc, u32 srcMask, u32 dst, u32 dstInc, u32 dstMask, int nMode,
                                 u32 nDSize)
{
    /* src and dst are physical addresses. The memory side passes an increment of 4 and the data
       port 0, so the port address stands still while memory advances. */
    int to_chip = nMode == 1;
    /* Keeps the compiler from moving buffer stores past the start of the transfer; the engine must
       find the page data already written. */
    if (to_chip)
        __asm__ volatile("" ::: "memory");
    nfc_rmw(NFC_CTRL, 0, 0xC8);
    gdma_wr(G_ST_SADR, src);
    gdma_wr(G_SPARAM, srcInc | srcMask << 4);
    gdma_wr(G_ST_DADR, dst);
    gdma_wr(G_DPARAM, dstInc | dstMask << 4);
    gdma_wr(G_EXTREQ, 0x40000u);
    /* The channel counts units of 32 bytes, rounded up: 1024 bytes give 32 and 1030 give 33.
       NFC_DSIZE below still receives the exact byte count. */
    gdma_wr(G_HCOUNT, (nDSize + 31) / 32);
    gdma_wr(G_CHCTRL, to_chip ? 0x17E9u : 0x07E9u);
    nfc_wr(NFC_DSIZE, nDSize);
    if (to_chip)
        nfc_rmw(NFC_CTRL, 0, 1u << 16);
    else
        nfc_rmw(NFC_CTRL, 1u << 16, 0);
    u32 flag = to_chip ? 0x4000u : 0x2000u;
    /* In interrupt mode success only means that the transfer was started. The caller learns the
       outcome from nand_io_wait_transfer and must have armed the ISR structure beforehand. */
    if (s_fIsNAND_IRQ_Enable) {
        /* the interrupt carries the transfer on */
        nfc_rmw(NFC_IRQCFG, 0, to_chip ? 1u << 30 : 1u << 29);
        nfc_wr(NFC_PRSTART, 0);
        return NAND_IO_SUCCESS;
    }
    /* The completion flag is cleared before the start, otherwise the loop could accept the flag of
       the previous codeword. */
    nfc_wr(NFC_IRQ, flag);
    nfc_wr(NFC_PRSTART, 0);
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        if (nfc_rd(NFC_IRQ) & flag)
            return NAND_IO_SUCCESS;
        udelay(1);
    }
    return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
}

/* One codeword by the CPU through the data port or by the GDMA channel. */
static NAND_IO_ERROR_T move_codeword(u8 *data, u32 offset, u32 cw, int write)
{
    /* In GDMA mode the data pointer is not used: the transfer goes to offset within the DMA
       buffer. Callers therefore pass data and offset that name the same place in that buffer. */
    if (sNAND_IO_uiTransperMode == NAND_IO_TRANSPER_GDMA_MODE) {
        u32 phys = dma_t.dma_addr + offset;
        return write ? NAND_IO_SetupDMA(phys, 4, 0, NFC_LDATA_PHYS, 0, 0, 1, cw)
                     : NAND_IO_SetupDMA(NFC_LDATA_PHYS, 0, 0, phys, 4, 0, 2, cw);
    }
    if (write) {
        const u32 *w = (const u32 *)data;
        /* Only whole words are moved, so the codeword size has to be a multiple of 4. */
        for (u32 k = 0; k < cw / 4; k++)
            nfc_wr(NFC_WDATA, w[k]);
    } else {
        read_words((u32 *)data, cw / 4);
    }
    return NAND_IO_SUCCESS;
}

/* GDMA transfers carried by the interrupt (chips with controller ECC). */
static int gdma_irq(void)
{
    return s_fIsNAND_IRQ_Enable && sNAND_IO_uiTransperMode == NAND_IO_TRANSPER_GDMA_MODE;
}

/* One attempt of a page read by the CPU: spare first (codes and tag), then
 * the codewords corrected one by one. */
static NAND_IO_ERROR_T read_page_once(NAND_IO_DEVINFO *dev, u32 page, u8 *work, u32 *tag, u32 tagSize)
{
    /* first keeps the outcome of the spare or status phase, acc that of the data phase; they are
       merged at the end. */
    NAND_IO_ERROR_T first = NAND_IO_SUCCESS, res = NAND_IO_SUCCESS;
    int ecc = has_ecc(dev);
    if (ecc) {
        /* Reading starts at the spare area because the codes must be in gNAND_IO_ShareEccBuffer
           before the first codeword can be corrected. The port delivers marker word, codes and tag
           in that order, so these reads cannot be rearranged. */
        read_command(dev, dev->Feature.PageSize, page);
        first = NAND_IO_WaitBusy();
        if (first != NAND_IO_SUCCESS)
            return first;
        NAND_IO_SetReadCycleTime();
        NAND_IO_SetupECC(0, 0, 0);
        NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
        (void)nfc_rd(NFC_WDATA); /* bad-block marker word */
        read_words(gNAND_IO_ShareEccBuffer, dev->EccCodeSizeTotalInDword);
        first = _NAND_IO_ReadTag(dev, page, tag, tagSize);
        if (first == NAND_IO_SUCCESS)
            change_column(dev, 0);
        else if (!gNAND_IO_Suppress)
            printk("[NAND\t\t] _NAND_IO_ReadPage(page_addr=%d) is failed.(spare) (res=%X)\n", (int)page, (unsigned)first);
    } else {
        read_command(dev, 0, page);
        first = NAND_IO_WaitBusy();
        if (first == NAND_IO_SUCCESS)
            first = NAND_IO_ReadStatusOfReadECC();
        /* Only a timeout ends the attempt here. Any other status error still lets the page data be
           transferred and is returned at the end. */
        if (first == NAND_IO_ERROR_READ_STATUS_TIMEOUT)
            return first;
    }
    NAND_IO_SetReadCycleTime();
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    NAND_IO_SetupECC(0, 0, 0);
    u32 cw = dev->CodewordSize, n = dev->usCodewordsPerPage;
    u32 acc = 0;
    if (gdma_irq()) {
        /* The structure must be complete before NAND_IO_SetupDMA starts the first codeword,
           because the interrupt can arrive at once. n is then set to 0 so that the codeword loop
           below is skipped. */
        NAND_ISR_INFO_T *r = NAND_IO_GetISRStructure();
        nand_io_isr_arm(dev, NAND_IO_ISR_READ);
        r->pbPageBuffer = work;
        r->pbPhyPageBuffer = dma_t.dma_addr;
        r->pbEccBuffer = (u8 *)gNAND_IO_ShareEccBuffer;
        r->usCurrentPPage = 0;
        r->usPPagesLeft = (u16)n;
        r->iEccOnOff = 1;
        NAND_IO_SetupECC(1, 0, dev->EccType);
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((cw & 0x7FF) << 16));
        (void)NAND_IO_SetupDMA(NFC_LDATA_PHYS, 0, 0, dma_t.dma_addr, 4, 0, 2, cw);
        NAND_IO_ERROR_T w = nand_io_wait_transfer(0, NULL);
        /* A failed wait takes precedence over the error gathered by the interrupt, and an error
           value of 1 counts as no error, as in the loop below. */
        acc = w != NAND_IO_SUCCESS ? (u32)w : (r->error == 1 ? 0 : r->error);
        nand_io_isr_idle();
        n = 0;
    }
    for (u32 i = 0; i < n; i++) {
        u8 *data = work + i * cw;
        if (ecc) {
            /* The engine is set up anew for each codeword, and its length then goes into ECC_CTRL
               from bit 16 up: 1024 becomes 0x04000000. */
            NAND_IO_SetupECC(1, 0, dev->EccType);
            ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((cw & 0x7FF) << 16));
        }
        NAND_IO_ERROR_T m = move_codeword(data, i * cw, cw, 0);
        if (m != NAND_IO_SUCCESS) {
            acc = (u32)m;
            break;
        }
        if (ecc) {
            /* The code of codeword i lies at i * EccCodeSize in the shared buffer: with 42-byte
               codes, codeword 3 uses the bytes from 126 on. */
            NAND_IO_ERROR_T r = NAND_IO_CorrectionMLC(dev, data, (const u8 *)gNAND_IO_ShareEccBuffer + i * dev->EccCodeSize, cw);
            /* Results 0 and 1 both pass. Higher ones are ORed together, so after several failures
               the value may be a mixture rather than a single error code. */
            if ((u32)r >= 2)
                acc |= (u32)r;
        }
    }
    NAND_IO_SetupECC(0, 0, 0);
    /* Here the tag decides: the page passes if the top byte of tag[0] is 0x10, as in 0x10000005,
       and is an ECC failure otherwise. The test is for equality, so a codeword that adds any other
       error bit rules this out. */
    if (acc == NAND_IO_CHECK_BOOTAREA_PAGE)
        res = ((tag[0] >> 24) & 0xFF) == 0x10 ? NAND_IO_SUCCESS : NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
    else
        res = (NAND_IO_ERROR_T)acc;
    /* A spare or status failure outranks whatever the data phase produced. */
    if (first != NAND_IO_SUCCESS)
        res = first;
    if (res != NAND_IO_SUCCESS && !gNAND_IO_Suppress)
        printk("[NAND\t\t] _NAND_IO_ReadPage(page_addr=%d) is failed. (res=%X)\n", (int)page, (unsigned)res);
    /* Without controller codes the tag is fetched last. It is read even after a data error, but
       its own error counts only if the data was good. */
    if (!ecc) {
        NAND_IO_SetReadCycleTime();
        NAND_IO_ERROR_T t = NAND_IO_ReadTag(dev, page, tag, tagSize);
        if (res == NAND_IO_SUCCESS)
            res = t;
    }
    return res;
}


#define NDMA_ADDR 0x100
#define NDMA_PARAM 0x104
#define NDMA_CTRL 0x10C
#define NDMA_SPCTRL 0x110
#define SP_CFG 0x120
#define ECC_MEMORY 0x200
#define CTRL_NDMA (1u << 19)
#define CTRL_NDMA_ECC (1u << 18)
#define CTRL_TO_CHIP (1u << 16)

/* Carries the caller's next-page hint to ndma_read_once, as the attempt_fn signature has no room
   for it. NAND_IO_ReadPage sets it just around with_retry, so other users of the retry loop see 0. */
static int s_PreReadWanted;

/* NFC_IRQ flags are cleared by writing ones. */
static NAND_IO_ERROR_T wait_irq(u32 bits)
{
    /* All requested bits must be set together; one of them alone keeps the loop waiting. */
    for (u32 i = 0; !guiNAND_IO_PollMax || i < guiNAND_IO_PollMax; i++) {
        if ((nfc_rd(NFC_IRQ) & bits) == bits)
            return NAND_IO_SUCCESS;
        udelay(1);
    }
    return NAND_IO_ERROR_READ_STATUS_TIMEOUT;
}

/* Page DMA set-up shared by reads and writes: buffer, spare bytes and the
 * per-codeword layout with the engine mode. */
static void ndma_setup(NAND_IO_DEVINFO *dev, int write)
{
    int ecc = has_ecc(dev);
    u32 n = dev->usCodewordsPerPage, e = dev->EccCodeSize, cw = dev->CodewordSize;
    /* The read mode is one above the write mode of the same ECC type. Chips without controller ECC
       use type 1, which must match the type later given to NAND_IO_SetupECC. */
    u32 mode = nand_io_ecc_mode(ecc ? dev->EccType : 1) + (write ? 0 : 1);
    nfc_rmw(NFC_CTRL, write && !ecc ? CTRL_NDMA_ECC : 0, CTRL_NDMA | (write && !ecc ? 0 : CTRL_NDMA_ECC));
    nfc_wr(NDMA_CTRL, 0x4E3);
    nfc_rmw(NFC_CTRL, 0xF8, 0xC8);
    nfc_wr(NDMA_ADDR, dma_t.dma_addr);
    nfc_wr(NDMA_PARAM, 4);
    /* With controller ECC the spare part is the 4-byte marker plus the codes: 42 dwords give 172
       bytes. Without it, a read takes 16 bytes, the marker and up to three tag words, and a write
       sends none. */
    nfc_wr(NFC_SPARE, ecc ? 4u * dev->EccCodeSizeTotalInDword + 4u : (write ? 0u : 16u));
    nfc_wr(NDMA_SPCTRL, n - 1);
    /* Each word packs the codeword size, the position of its code from bit 14 and the mode from
       bit 27. Codes start after the marker, so codeword 2 with 42-byte codes gets 4 + 84 = 88.
       There are 32 slots at most. */
    for (u32 i = 0; i < n && i < 32; i++)
        nfc_wr(SP_CFG + 4 * i, cw | ((4 + i * e) & 0x1FFF) << 14 | mode << 27);
}

static void ndma_end(void)
{
    /* Both users call this before they go on to the tag or the spare area, which are handled
       outside the page DMA. */
    nfc_rmw(NFC_CTRL, CTRL_NDMA, 0);
    nfc_wr(NDMA_CTRL, nfc_rd(NDMA_CTRL) & ~0x801u);
}

/* One attempt of a page read by the page DMA; a read command for the next
 * page may already have been issued by the previous read. */
static NAND_IO_ERROR_T ndma_read_once(NAND_IO_DEVINFO *dev, u32 page, u8 *work, u32 *tag, u32 tagSize)
{
    int ecc = has_ecc(dev);
    NAND_IO_ERROR_T st = NAND_IO_SUCCESS;
    /* The flag is used up here, so a retry of the same page issues its own command. Page numbers
       are not compared: a caller that passed fNextPageForNextTurn has promised that the next read
       is the following page of the same die. */
    if (dev->fReadCommandSent) {
        dev->fReadCommandSent = 0;
    } else {
        read_command(dev, 0, page);
    }
    st = NAND_IO_WaitBusy();
    if (st != NAND_IO_SUCCESS)
        return st;
    /* A chip-reported error is kept in st and replaces the result later; the data is still
       transferred. */
    if (!ecc)
        st = NAND_IO_ReadStatusOfReadECC();
    NAND_IO_SetReadCycleTime();
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    NAND_IO_SetupECC(0, 0, 0);
    ndma_setup(dev, 0);
    NAND_IO_SetupECC(1, 0, ecc ? dev->EccType : 1);
    ecc_wr(ECC_CLEAR, 0);
    nfc_rmw(NFC_CTRL, CTRL_TO_CHIP, 0);
    /* Armed before NFC_PRSTART, so that a quick completion finds the ISR prepared. Stale flags are
       cleared in between for the same reason. */
    if (s_fIsNAND_IRQ_Enable) {
        nand_io_isr_arm(dev, NAND_IO_ISR_READ);
        nfc_rmw(NFC_IRQCFG, 0, 1u << 29);
    }
    nfc_wr(NFC_IRQ, 0x20002408u);
    nfc_wr(NFC_PRSTART, 0);
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    if (s_fIsNAND_IRQ_Enable)
        res = nand_io_wait_transfer(1, "[NAND\t\t]  Read Interrupt Wakeup \n");
    if (res == NAND_IO_SUCCESS)
        res = NAND_IO_NDMA_CorrectCodewords(dev, work);
    /* The engine is switched off and the flags are cleared on success and failure alike, so the
       tag read and the next operation start from a known controller state. */
    NAND_IO_SetupECC(0, 0, 0);
    nfc_wr(NFC_IRQ, nfc_rd(NFC_IRQ) | 0x20002400u);
    ndma_end();
    if (st != NAND_IO_SUCCESS)
        res = st;
    if (((u32)res & ~2u) && !gNAND_IO_Suppress)
        printk("[NAND\t\t] _NAND_IO_NDMA_ReadPage(page_addr=%d) is failed. (res=%X)\n", (int)page, (unsigned)res);
    /* The DMA run covered only marker and codes in the spare area, so the chip's output already
       stands at the tag and no new column address is needed. */
    if (ecc) {
        NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
        NAND_IO_ERROR_T t = _NAND_IO_ReadTag(dev, page, tag, tagSize);
        if (res == NAND_IO_CHECK_BOOTAREA_PAGE)
            res = ((tag[0] >> 24) & 0xFF) == 0x10 ? NAND_IO_SUCCESS : NAND_IO_ERROR_ECC_CORRECTION_FAILURE;
        if (t != NAND_IO_SUCCESS) {
            if (!gNAND_IO_Suppress)
                printk("[NAND\t\t] _NAND_IO_NDMA_ReadPage(page_addr=%d) is failed.(spare)\n", (int)page);
            if (res == NAND_IO_SUCCESS)
                res = t;
        }
    } else {
        /* Bit 5 of ECC_CTRL is set only around accesses to ECC_MEMORY. Word 0 there is the marker,
           so the tag begins one word later; a tagSize of 8 copies two words, and three is the
           most. */
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | (1u << 5));
        for (u32 i = 0; i < tagSize / 4 && i < 3; i++)
            tag[i] = ecc_rd(ECC_MEMORY + 4 + 4 * i);
        ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) & ~(1u << 5));
    }
    /* Issued last, because the command replaces the page the chip holds, and only after a success,
       so that no retry can meet a read already under way. */
    if (res == NAND_IO_SUCCESS && !(dev->Feature.UsableFunc & 4u) && s_PreReadWanted) {
        read_command(dev, 0, page + 1);
        dev->fReadCommandSent = 1;
    }
    return res;
}

/* Data phase by the page DMA: marker, codewords and their codes in one run. */
static NAND_IO_ERROR_T ndma_write_data(NAND_IO_DEVINFO *dev, u32 page, const u32 *tag, u32 tagSize)
{
    int ecc = has_ecc(dev);
    NAND_IO_SetupECC(0, 0, 0);
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    ndma_setup(dev, 1);
    /* The marker word is preset to all ones, so a normal page keeps an intact bad-block marker;
       NAND_IO_IsBad takes any other first spare byte as bad. */
    ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | (1u << 5));
    ecc_wr(ECC_MEMORY, 0xFFFFFFFFu);
    ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) & ~(1u << 5));
    NAND_IO_SetupECC(1, 1, ecc ? dev->EccType : 1);
    ecc_wr(ECC_CLEAR, 0);
    nfc_rmw(NFC_CTRL, 0, CTRL_TO_CHIP);
    if (s_fIsNAND_IRQ_Enable) {
        nand_io_isr_arm(dev, NAND_IO_ISR_WRITE);
        nfc_rmw(NFC_IRQCFG, 0, 1u << 30);
    }
    nfc_wr(NFC_IRQ, 0x40004840u);
    nfc_wr(NFC_PRSTART, 0);
    /* With controller ECC the polled wait needs both 0x4000 and 0x0040, without it just 0x4000.
       The result is tested only after the DMA and engine have been shut down, so a failure leaves
       nothing running. */
    NAND_IO_ERROR_T res = s_fIsNAND_IRQ_Enable ? nand_io_wait_transfer(1, "[NAND\t\t]  Write Interrupt Wakeup \n")
                                               : wait_irq(ecc ? 0x4040u : 0x4000u);
    nfc_wr(NDMA_CTRL, nfc_rd(NDMA_CTRL) | 8u);
    ndma_end();
    NAND_IO_SetupECC(0, 0, 0);
    nfc_wr(NFC_IRQ, nfc_rd(NFC_IRQ) | 0x40004800u);
    NAND_IO_SetWriteCycleTime();
    if (res != NAND_IO_SUCCESS)
        return res;
    return NAND_IO_WriteSpareArea(dev, page, tag, tagSize);
}

/* Attempts under the read-retry steps; the default set is restored after. */
typedef NAND_IO_ERROR_T (*attempt_fn)(NAND_IO_DEVINFO *dev, u32 page, u8 *work, u32 *tag, u32 tagSize);
static NAND_IO_ERROR_T with_retry(NAND_IO_DEVINFO *dev, attempt_fn fn, u32 page, u8 *work, u32 *tag, u32 tagSize)
{
    /* Step 0 is the default set, and retries count from 1. If attempt one fails and step 1 then
       succeeds, the success is returned and step 0 is restored. Without a setter there is exactly
       one attempt. */
    int step = 0;
    NAND_IO_ERROR_T res;
    for (;;) {
        res = fn(dev, page, work, tag, tagSize);
        if (res == NAND_IO_SUCCESS || !dev->fnSetReadRetry)
            break;
        step++;
        /* A return other than 1 means that there is no further step; the result of the last
           attempt stands. */
        if (dev->fnSetReadRetry(dev, step) != 1)
            break;
        /* The setter releases the chip select when it is done; the next
         * attempt runs inside the caller's frame again. */
        NAND_IO_EnableChipSelect(dev->ChipNo);
    }
    if (step && dev->fnSetReadRetry)
        (void)dev->fnSetReadRetry(dev, 0);
    return res;
}

/* Returns 1 on success, else 0 with the last error set. data is filled in both cases, so after a 0
   it holds whatever the last attempt delivered. */
int NAND_IO_ReadPage(QNFTL_OBJECT_T *obj, u32 page, u32 *data, u32 *tag, u32 tagSize, int fNextPageForNextTurn)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    __asm__ volatile("" ::: "memory");
    guiNAND_IO_EccErrorBits = 0;
    if (!ready(dev)) {
        s_LastError = NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
        return 0;
    }
    map_die(dev, obj, &page);
    frame_begin(dev);
    /* Reads run with write protect on. This also closes the window that a cache or first-plane
       write leaves open on success. */
    NAND_BD_Enable_WP_Port();
    u8 *work = (u8 *)dma_t.v_addr;
    u32 ps = dev->Feature.PageSize;
    /* CPU and GDMA modes share read_page_once, which picks between them per codeword; only the
       page DMA has its own routine. */
    int ndma = sNAND_IO_uiTransperMode == NAND_IO_TRANSPER_NDMA_MODE;
    s_PreReadWanted = fNextPageForNextTurn;
    NAND_IO_ERROR_T res = with_retry(dev, ndma ? ndma_read_once : read_page_once, page, work, tag, tagSize);
    s_PreReadWanted = 0;
    NAND_IO_DisableChipSelect();
    /* An erased page is handed over as it is, since undoing a randomization that never took place
       would turn its 0xFF bytes into noise. The address given to QNFTL_RAND_SetAddress has to
       match the one write_page used, including the DDP bit. */
    if (randomized(dev) && !nand_io_all(work, 0xFF, ps) && ps <= sizeof(s_Randomize)) {
        memcpy(s_Randomize, work, ps);
        QNFTL_RAND_SetAddress(dev->Feature.PpB, page, 0);
        QNFTL_RAND_Randomize(data, s_Randomize, ps);
    } else {
        memcpy(data, work, ps);
    }
    if (res == NAND_IO_SUCCESS)
        return 1;
    /* The bit-error count is dropped on failure, so a non-zero guiNAND_IO_EccErrorBits belongs to
       a successful read. */
    s_LastError = res;
    guiNAND_IO_EccErrorBits = 0;
    return 0;
}

static NAND_IO_ERROR_T read_spare_once(NAND_IO_DEVINFO *dev, u32 page, u8 *work, u32 *tag, u32 tagSize)
{
    (void)work;
    /* The tag lies behind marker and codes: page size 4096 with 42 code dwords gives column 4096 +
       168 + 4 = 4268. Without controller ECC the read starts at the spare area itself. */
    u32 column = has_ecc(dev) ? dev->Feature.PageSize + 4u * dev->EccCodeSizeTotalInDword + 4u : dev->Feature.PageSize;
    read_command(dev, column, page);
    NAND_IO_ERROR_T st = NAND_IO_WaitBusy();
    if (st != NAND_IO_SUCCESS)
        return st;
    if (!has_ecc(dev))
        st = NAND_IO_ReadStatusOfReadECC();
    NAND_IO_SetReadCycleTime();
    NAND_IO_ERROR_T t = has_ecc(dev) ? (NAND_IO_SetupECC(0, 0, 0),
                                        NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1)),
                                        _NAND_IO_ReadTag(dev, page, tag, tagSize))
                                     : NAND_IO_ReadTag(dev, page, tag, tagSize);
    /* The tag is read even after a bad chip status, but the status error is the one returned. */
    return st != NAND_IO_SUCCESS ? st : t;
}

/* Follows the course of NAND_IO_ReadPage, retries included, but transfers no page data; hence the
   null work pointer, which read_spare_once ignores. */
int NAND_IO_ReadSpare(QNFTL_OBJECT_T *obj, u32 page, u32 *tag, u32 tagSize)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    guiNAND_IO_EccErrorBits = 0;
    if (!ready(dev)) {
        s_LastError = NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
        return 0;
    }
    map_die(dev, obj, &page);
    frame_begin(dev);
    NAND_BD_Enable_WP_Port();
    NAND_IO_ERROR_T res = with_retry(dev, read_spare_once, page, 0, tag, tagSize);
    NAND_IO_DisableChipSelect();
    if (res == NAND_IO_SUCCESS)
        return 1;
    if (!gNAND_IO_Suppress)
        printk("[NAND\t\t] NAND_IO_ReadSpare(page_addr=%d) is failed.\n", (int)page);
    s_LastError = res;
    guiNAND_IO_EccErrorBits = 0;
    return 0;
}

/* True only if every active byte lane shows the bits, as readiness requires. With CmdMask 0xFFFF
   and bits 0x40, a status of 0x0040 is not enough. */
static int lanes_set(const NAND_IO_DEVINFO *dev, u32 st, u32 bits)
{
    u32 m = (bits * 0x0101u) & dev->CmdMask;
    return (st & m) == m;
}
/* Counterpart for fail bits: one failing lane is enough. */
static int lanes_any(const NAND_IO_DEVINFO *dev, u32 st, u32 bits) { return (st & (bits * 0x0101u) & dev->CmdMask) != 0; }

static NAND_IO_ERROR_T program_status(NAND_IO_DEVINFO *dev, int type)
{
    /* The first plane is only loaded at this point; its outcome appears in the status read after
       the last plane. */
    if (type == MULTI_PLANE_PROGRAM)
        return NAND_IO_SUCCESS;
    NAND_IO_ERROR_T w = NAND_IO_WaitBusy();
    if (w != NAND_IO_SUCCESS)
        return w;
    int toshiba = dev->Feature.DeviceID.Code[0] == 0x98;
    NAND_IO_WriteCMD(dev, (type == MULTI_PLANE_LAST_PROGRAM && toshiba) ? 0x71 : 0x70);
    NAND_Util_Delay();
    u32 st = nfc_rd(NFC_SDATA) & dev->CmdMask;
    switch (type) {
    /* Ready here means that the chip can take the next page. Fail bit 0x02 concerns the page
       programmed before this one, so an error may belong to the previous call. */
    case CACHE_PROGRAM:
        if (!lanes_set(dev, st, 0x40))
            return NAND_IO_ERROR_READ_STATUS_BUSY;
        return lanes_any(dev, st, 0x02) ? NAND_IO_ERROR_READ_STATUS_FAILURE : NAND_IO_SUCCESS;
    /* The end of a cache sequence needs both ready bits, as no later status read will cover these
       pages, and checks the fail bits of the last page and the one before: 0xE0 passes, 0xE2
       fails. */
    case CACHE_LAST_PROGRAM:
        if (!lanes_set(dev, st, 0x60) || lanes_any(dev, st, 0x03))
            return NAND_IO_ERROR_READ_STATUS_FAILURE;
        return NAND_IO_SUCCESS;
    case MULTI_PLANE_LAST_PROGRAM:
        if (!lanes_set(dev, st, 0x40))
            return NAND_IO_ERROR_READ_STATUS_FAILURE;
        if (toshiba)
            return (lanes_any(dev, st, 0x01) && lanes_any(dev, st, 0x06)) ? NAND_IO_ERROR_READ_STATUS_FAILURE
                                                                           : NAND_IO_SUCCESS;
        return lanes_any(dev, st, 0x01) ? NAND_IO_ERROR_READ_STATUS_FAILURE : NAND_IO_SUCCESS;
    default:
        if (!lanes_set(dev, st, 0x40))
            return NAND_IO_ERROR_READ_STATUS_BUSY;
        return lanes_any(dev, st, 0x01) ? NAND_IO_ERROR_READ_STATUS_FAILURE : NAND_IO_SUCCESS;
    }
}

/* Data phase by the CPU: codewords through the engine, codes gathered in the
 * shared buffer, then the spare area. */
static NAND_IO_ERROR_T write_data(NAND_IO_DEVINFO *dev, u32 page, const u8 *work, const u32 *tag, u32 tagSize)
{
    int ecc = has_ecc(dev);
    u32 cw = dev->CodewordSize, e = dev->EccCodeSize;
    u8 *share = (u8 *)gNAND_IO_ShareEccBuffer;
    NAND_IO_SetupECC(0, 0, 0);
    /* Positions that receive no code stay at 0xFF, the erased state, instead of holding codes of
       an earlier page. */
    memset(share, 0xFF, sizeof(gNAND_IO_ShareEccBuffer));
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    /* The test for a non-zero count matters because n - 1 is stored below. */
    if (gdma_irq() && dev->usCodewordsPerPage) {
        NAND_ISR_INFO_T *r = NAND_IO_GetISRStructure();
        u32 n = dev->usCodewordsPerPage;
        nand_io_isr_arm(dev, NAND_IO_ISR_WRITE);
        r->pbPageBuffer = (u8 *)work;
        r->pbPhyPageBuffer = dma_t.dma_addr;
        r->pbEccBuffer = share;
        r->usStartPPage = 0;
        r->usEndPPage = (u16)n;
        /* The first codeword is started right here, so the interrupt continues at index 1: with 8
           codewords, 7 are left. */
        r->usCurrentPPage = 1;
        r->usPPagesLeft = (u16)(n - 1);
        r->iEccOnOff = ecc;
        if (ecc) {
            NAND_IO_SetupECC(1, 1, dev->EccType);
            ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((cw & 0x7FF) << 16));
        }
        (void)NAND_IO_SetupDMA(dma_t.dma_addr, 4, 0, NFC_LDATA_PHYS, 0, 0, 1, cw);
        NAND_IO_ERROR_T w = nand_io_wait_transfer(0, "[NAND\t\t]  Write Interrupt Wakeup - go sleep again\n");
        nand_io_isr_idle();
        NAND_IO_SetupECC(0, 0, 0);
        if (w != NAND_IO_SUCCESS)
            return w;
        NAND_IO_SetWriteCycleTime();
        return NAND_IO_WriteSpareArea(dev, page, tag, tagSize);
    }
    for (u32 i = 0; i < dev->usCodewordsPerPage; i++) {
        if (ecc) {
            NAND_IO_SetupECC(1, 1, dev->EccType);
            ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((cw & 0x7FF) << 16));
        }
        NAND_IO_ERROR_T m = move_codeword((u8 *)work + i * cw, i * cw, cw, 1);
        if (m != NAND_IO_SUCCESS) {
            NAND_IO_SetupECC(0, 0, 0);
            return m;
        }
        /* The code can be fetched only after its codeword has gone through the engine. The size
           test keeps codes from being written past the shared buffer. */
        if (ecc && (i + 1) * e <= sizeof(gNAND_IO_ShareEccBuffer))
            NAND_IO_EncodeECC(dev->EccType, share + i * e, e);
    }
    NAND_IO_SetupECC(0, 0, 0);
    NAND_IO_SetWriteCycleTime();
    return NAND_IO_WriteSpareArea(dev, page, tag, tagSize);
}

/* Common path of all program kinds. page must already be mapped by map_die. The data is copied
   into the DMA buffer first, so the caller's buffer is never changed, even when randomizing. */
static NAND_IO_ERROR_T write_page(NAND_IO_DEVINFO *dev, u32 page, const u32 *data, const u32 *tag, u32 tagSize,
                                  int type)
{
    __asm__ volatile("" ::: "memory");
    if (NAND_BD_Disable_WP_Port() != 1)
        return NAND_IO_ERROR_WRITE_PROTECTED;
    frame_begin(dev);
    u8 *work = (u8 *)dma_t.v_addr;
    u32 ps = dev->Feature.PageSize;
    if (randomized(dev) && ps <= sizeof(s_Randomize)) {
        QNFTL_RAND_SetAddress(dev->Feature.PpB, page, 0);
        QNFTL_RAND_Randomize(s_Randomize, data, ps);
        memcpy(work, s_Randomize, ps);
    } else {
        memcpy(work, data, ps);
    }
    int second = type == MULTI_PLANE_LAST_PROGRAM;
    u32 m = dev->Feature.DeviceID.Code[0];
    /* The listed makers open the second plane with 0x81; the others get 0x80 for both planes. */
    NAND_IO_WriteCMD(dev, (second && (m == 0xEC || m == 0x98 || m == 0xAD || m == 0x01 || m == 0xC8)) ? 0x81 : 0x80);
    send_address(dev, 0, page);
    NAND_IO_SetWriteCycleTime();
    /* record_and_settle clears its own pending bit, so this normally returns at once. On an error,
       chip select and write protect are put back before leaving. */
    NAND_IO_ERROR_T res = settle_interleave(dev);
    if (res != NAND_IO_SUCCESS) {
        NAND_IO_DisableChipSelect();
        NAND_BD_Enable_WP_Port();
        return res;
    }
    res = sNAND_IO_uiTransperMode == NAND_IO_TRANSPER_NDMA_MODE
                              ? ndma_write_data(dev, page, tag, tagSize)
                              : write_data(dev, page, work, tag, tagSize);
    NAND_IO_SetCommCycleTime();
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    static const u8 closing[] = {0x10, 0x15, 0x10, 0x11, 0x10};
    /* NAND_IO_RB_ISR stands in for the closing command and is told 1 for a cache program, 0
       otherwise. A first plane always takes the direct command. An earlier data-phase error is not
       overwritten. */
    if (s_fIsNAND_RB_ISR_USED && type != MULTI_PLANE_PROGRAM) {
        NAND_IO_ERROR_T rb = NAND_IO_RB_ISR(dev, type == CACHE_PROGRAM ? 1 : 0);
        if (res == NAND_IO_SUCCESS)
            res = rb;
    } else {
        NAND_IO_WriteCMD(dev, closing[type]);
    }
    if (res == NAND_IO_SUCCESS) {
        /* Only kinds that finish a program are tracked as interleaved; cache steps and first
           planes go to program_status. */
        if (dev->fInterleaveUsable && (type == NORMAL_PROGRAM || type == MULTI_PLANE_LAST_PROGRAM))
            res = record_and_settle(dev, page, 1);
        else
            res = program_status(dev, type);
    }
    NAND_IO_DisableChipSelect();
    if (res == NAND_IO_SUCCESS) {
        /* After a cache step or a first plane another page must follow, so write protect stays off
           until the closing call. Any failure turns it on again. */
        if (type != CACHE_PROGRAM && type != MULTI_PLANE_PROGRAM)
            NAND_BD_Enable_WP_Port();
        return NAND_IO_SUCCESS;
    }
    printk("[NAND ERROR %s:%d] WritePage Failure!!! (PPA=%d,res=%x)\n", "_NAND_IO_WritePage", 4652, (int)page,
           (unsigned)res);
    NAND_BD_Enable_WP_Port();
    return res;
}

/* Picks the program kind from the hint and from whether this die has a cache sequence open.
   fNextPage promises that another page of the same block follows, which is needed to close the
   sequence. */
int NAND_IO_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize, int fNextPage)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    if (!ready(dev))
        return 0;
    map_die(dev, obj, &page);
    int type = NORMAL_PROGRAM;
    u8 *open = &dev->fCacheProgramed[dev->ucDieIndex];
    if ((dev->Feature.UsableFunc & 2u) && !dev->fInterleaveUsable) {
        u32 ppb = dev->Feature.PpB;
        /* The last page of a block cannot leave a sequence open: with 128 pages, page 127 gives
           127 + 1 = 128 and falls through to the closing kind, while page 5 may be a cache step.
           The mask needs a power of two. */
        if (fNextPage && ((page & (ppb - 1)) + 1) != ppb)
            type = CACHE_PROGRAM;
        else if (*open)
            type = CACHE_LAST_PROGRAM;
    }
    NAND_IO_ERROR_T res = write_page(dev, page, data, tag, tagSize, type);
    /* A sequence counts as open only after a successful cache step, and a closing attempt ends it
       whether or not it worked. */
    if (type == CACHE_PROGRAM && res == NAND_IO_SUCCESS)
        *open = 1;
    else if (type == CACHE_LAST_PROGRAM)
        *open = 0;
    return res == NAND_IO_SUCCESS;
}

/* Success means only that the first plane was accepted. NAND_IO_MultiPlane_WriteLastPage has to
   follow for the program to run and for its status to be known. */
int NAND_IO_MultiPlane_WritePage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    if (!ready(dev))
        return 0;
    map_die(dev, obj, &page);
    return write_page(dev, page, data, tag, tagSize, MULTI_PLANE_PROGRAM) == NAND_IO_SUCCESS;
}

int NAND_IO_MultiPlane_WriteLastPage(QNFTL_OBJECT_T *obj, u32 page, const u32 *data, const u32 *tag, u32 tagSize)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    if (!ready(dev))
        return 0;
    map_die(dev, obj, &page);
    return write_page(dev, page, data, tag, tagSize, MULTI_PLANE_LAST_PROGRAM) == NAND_IO_SUCCESS;
}

int NAND_IO_EraseBlock(QNFTL_OBJECT_T *obj, u32 block)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    if (!ready(dev)) {
        s_LastError = NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
        return 0;
    }
    if (NAND_BD_Disable_WP_Port() != 1) {
        s_LastError = NAND_IO_ERROR_WRITE_PROTECTED;
        return 0;
    }
    /* Row address of the first page in the block: block 10 with a shift of 7 is row 1280. map_die
       then adds the DDP bit if needed. */
    u32 page = block << obj->uiPagesPerBlockShift;
    map_die(dev, obj, &page);
    frame_begin(dev);
    NAND_IO_ERROR_T res = settle_interleave(dev);
    if (res == NAND_IO_SUCCESS) {
        NAND_IO_WriteCMD(dev, 0x60);
        send_row(dev, page);
        /* As in write_page, NAND_IO_RB_ISR takes the place of the confirm command, here with 4 for
           an erase. */
        if (s_fIsNAND_RB_ISR_USED) {
            res = NAND_IO_RB_ISR(dev, 4);
        } else {
            nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
            NAND_IO_WriteCMD(dev, 0xD0);
        }
        if (res == NAND_IO_SUCCESS && dev->fInterleaveUsable) {
            res = record_and_settle(dev, page, 2);
        } else if (res == NAND_IO_SUCCESS) {
            res = NAND_IO_WaitBusy();
            if (res == NAND_IO_SUCCESS)
                res = NAND_IO_ReadStatus(dev);
        }
    }
    NAND_IO_DisableChipSelect();
    NAND_BD_Enable_WP_Port();
    if (res == NAND_IO_SUCCESS)
        return 1;
    /* With interleaving, settle_interleave has already marked the block status. The address stored
       here is the mapped row of the first page, not a block number. */
    if (!dev->fInterleaveUsable && dev->ChipNo < 4) {
        dev->BadBlockInfo.BlockStatus[dev->ChipNo] = 1;
        dev->BadBlockInfo.BadBlkPHYAddr[dev->ChipNo] = page;
    }
    s_LastError = res;
    return 0;
}

/* Writes bytes exactly as given, without codes or randomizing. It does no die mapping: page and
   dev->ChipNo are used as they stand, so callers run map_die first. */
NAND_IO_ERROR_T NAND_IO_WriteUserSizePage(NAND_IO_DEVINFO *dev, u32 page, u16 column, u32 count, const void *buffer)
{
    if (!ready(dev))
        return NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY;
    if ((u32)column + count > (u32)dev->Feature.PageSize + dev->Feature.SpareSize)
        return NAND_IO_ERROR_WRONG_PARAMETER;
    if (NAND_BD_Disable_WP_Port() != 1)
        return NAND_IO_ERROR_WRITE_PROTECTED;
    frame_begin(dev);
    NAND_IO_WriteCMD(dev, 0x80);
    send_address(dev, column, page);
    NAND_IO_SetWriteCycleTime();
    NAND_IO_SetupECC(0, 0, 0);
    NAND_IO_SetDataWidth((int)(dev->Feature.MediaType & 1));
    const u8 *in = (const u8 *)buffer;
    u32 i = 0;
    /* Words are put together byte by byte, low byte first, so the buffer needs no alignment. The
       tail uses narrower ports: 7 bytes go out as one word, one half-word and one byte. */
    for (; i + 4 <= count; i += 4)
        nfc_wr(NFC_WDATA, (u32)in[i] | (u32)in[i + 1] << 8 | (u32)in[i + 2] << 16 | (u32)in[i + 3] << 24);
    if (i + 2 <= count) {
        nfc_wr(NFC_MDATA, (u32)in[i] | (u32)in[i + 1] << 8);
        i += 2;
    }
    if (i < count)
        nfc_wr(NFC_SDATA, in[i]);
    NAND_IO_SetCommCycleTime();
    nfc_wr(NFC_IRQ, NFC_IRQ_RB_EDGE);
    NAND_IO_WriteCMD(dev, 0x10);
    NAND_IO_ERROR_T res = NAND_IO_WaitBusy();
    /* A bad program status is reported as a write failure, while an error from the wait itself is
       passed on unchanged. */
    if (res == NAND_IO_SUCCESS && NAND_IO_ReadStatus(dev) != NAND_IO_SUCCESS)
        res = NAND_IO_ERROR_WRITE_FAILURE;
    NAND_IO_DisableChipSelect();
    NAND_BD_Enable_WP_Port();
    return res;
}

QNFTL_BAD_BLOCK_STATUS_T NAND_IO_IsBad(QNFTL_OBJECT_T *obj, u32 block)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    u32 first = block << obj->uiPagesPerBlockShift;
    map_die(dev, obj, &first);
    /* Tests the first, second and last page: block 10 with 128 pages gives 1280, 1281 and 1407.
       NAND_IO_MarkBad uses the same three, so keep them in step. */
    const u32 pages[3] = {first, first + 1, first + obj->uiPagesPerBlock - 1};
    for (u32 i = 0; i < 3; i++) {
        u8 b[8];
        /* Preset to 0xFF, so a block is called bad only when a read actually delivers another
           value in the first spare byte. */
        memset(b, 0xFF, sizeof(b));
        (void)NAND_IO_ReadUserSizePage(dev, pages[i], (u16)obj->uiBytesPerPage, 8, b);
        if (b[0] != 0xFF)
            return QNFTL_BLOCK_BAD;
    }
    return QNFTL_BLOCK_NORMAL;
}

/* Erases the block, then writes zeros at the start of the spare area and reads them back. One page
   that no longer reads 0xFF is enough, since NAND_IO_IsBad also needs just one. The erase result
   is ignored because a worn block may refuse it. */
void NAND_IO_MarkBad(QNFTL_OBJECT_T *obj, u32 block)
{
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    for (u32 attempt = 0; attempt < 100; attempt++) {
        (void)NAND_IO_EraseBlock(obj, block);
        /* Computed afresh for each attempt, because map_die sets the DDP bit in it and asserts if
           that bit is already there. */
        u32 first = block << obj->uiPagesPerBlockShift;
        map_die(dev, obj, &first);
        const u32 pages[3] = {first, first + 1, first + obj->uiPagesPerBlock - 1};
        for (u32 i = 0; i < 3; i++) {
            const u8 zero[4] = {0, 0, 0, 0};
            u8 back[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            (void)NAND_IO_WriteUserSizePage(dev, pages[i], (u16)obj->uiBytesPerPage, 4, zero);
            (void)NAND_IO_ReadUserSizePage(dev, pages[i], (u16)obj->uiBytesPerPage, 4, back);
            if (back[0] != 0xFF)
                return;
        }
    }
    /* Reached only after 100 rounds in which all three pages still read 0xFF. */
    NAND_IO_ASSERT_LINE("uiMarkRetryCount");
}

void NAND_IO_PowerUp(void)
{
    printk("[NAND\t\t] +PowerUp\n");
    NAND_IO_Init();
    /* From here on the read paths keep quiet about failed pages; the message for a failed page
       write in write_page does not depend on this flag. */
    gNAND_IO_Suppress = 1;
    printk("[NAND\t\t] -PowerUp\n");
}

/* Does not close an open cache or two-plane sequence, so callers have to finish those first. */
void NAND_IO_PowerDown(void)
{
    printk("[NAND\t\t] +PowerDown\n");
    NAND_Util_Delay();
    NAND_BD_Enable_WP_Port();
    NAND_IO_DisableChipSelect();
    printk("[NAND\t\t] -PowerDown\n");
}
