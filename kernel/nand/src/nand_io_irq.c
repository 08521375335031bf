/* Controller interrupt: the transfer record, the service routine the block
 * driver's handler calls, the ready/busy interrupt wait and the completion
 * wait of interrupt-driven transfers. */
#include "nand_io_int.h"

/* Lets transfers finish by interrupt instead of polling, with a single shared record between the
   waiting thread and the service routine. A transfer arms the record and sleeps on its queue; the
   routine either ends it or, in GDMA mode, starts the next codeword, and sets wait_complete when
   everything is done. There is just one record, so only one operation can be under way at a time.
   Waits are bounded, and after a timeout the record goes idle so that a late interrupt is merely
   cleared. */
static NAND_ISR_INFO_T gsNAND_IO_NandIsrInfo;
static int s_fIsNAND_ISR_USED;
int s_fIsNAND_IRQ_Enable;
int s_fIsNAND_RB_ISR_USED;
/* About 20 s at 100 ticks a slice. */
u32 guiNAND_IO_IrqWaitMax = 20;

/* These three bits have the same position in NFC_IRQCFG, where they enable a source, and in
   NFC_IRQ, where they report it. */
#define IRQ_RB (1u << 31)
#define IRQ_WDMA (1u << 30)
#define IRQ_RDMA (1u << 29)
#define IRQ_WDONE (1u << 14)
#define IRQ_RDONE (1u << 13)

/* Interrupt controller registers touched by the bracket (own offsets). */
#define PIC_IEN 0x00
#define PIC_CLR 0x08
#define PIC_MASK 0x10

static u32 pic_rd(u32 off) { return hu_readl(hu_io_base(HU_IO_PIC) + off); }
static void pic_wr(u32 off, u32 v) { hu_writel(v, hu_io_base(HU_IO_PIC) + off); }

NAND_ISR_INFO_T *NAND_IO_GetISRStructure(void) { return &gsNAND_IO_NandIsrInfo; }

void NAND_IO_IRQ_Init(int mode)
{
    printk("[NAND\t\t] ! IRQ_Init ! \n");
    memset(&gsNAND_IO_NandIsrInfo, 0, sizeof(gsNAND_IO_NandIsrInfo));
    /* Has to follow the memset, which would wipe the queue head; for the same reason nobody may be
       sleeping on the queue during this call. */
    init_waitqueue_head(&gsNAND_IO_NandIsrInfo.wait_q);
    s_fIsNAND_ISR_USED = mode;
}

/* Takes effect only after NAND_IO_IRQ_Init(1). Any value other than 1 turns both flags off. */
void NAND_IO_IRQ_Enable(int fEnable)
{
    if (s_fIsNAND_ISR_USED != 1)
        return;
    s_fIsNAND_IRQ_Enable = fEnable == 1;
    s_fIsNAND_RB_ISR_USED = fEnable == 1;
}

void NAND_IO_ISR_Control(int on)
{
    unsigned long flags;
    if (on != 0 && on != 1) {
        printk("[NAND\t\t] [%s] Wrong Input Value \n", __func__);
        return;
    }
    /* Keeps this CPU from taking an interrupt between the register accesses of the sequence. */
    local_irq_save(flags);
    if (on) {
        pic_wr(PIC_MASK, pic_rd(PIC_MASK));
        pic_wr(PIC_CLR, pic_rd(PIC_CLR));
        pic_wr(PIC_IEN, pic_rd(PIC_IEN));
    } else {
        pic_wr(PIC_IEN, pic_rd(PIC_IEN));
        pic_wr(PIC_MASK, pic_rd(PIC_MASK));
    }
    local_irq_restore(flags);
}

static void complete(NAND_ISR_INFO_T *r)
{
    /* Set before the wake-up, because the sleeper checks this flag again and would otherwise go
       back to sleep. */
    r->wait_complete = 1;
    NAND_IO_ISR_Control(0);
    wake_up(&r->wait_q);
}

static void unknown_flag(void)
{
    printk("[NAND\t\t]  Unknowed Interrupt Flag ! \n");
    printk("[NAND\t\t]  [NFC_IRQ:0x%08X] [NFC_IRQCFG:0x%08X] \n", (unsigned)nfc_rd(NFC_IRQ),
           (unsigned)nfc_rd(NFC_IRQCFG));
}

static void arm_ecc(const NAND_IO_DEVINFO *dev, int encode)
{
    NAND_IO_SetupECC(1, encode, dev->EccType);
    /* The size goes in after NAND_IO_SetupECC, which clears that field. */
    ecc_wr(ECC_CTRL, ecc_rd(ECC_CTRL) | ((dev->CodewordSize & 0x7FF) << 16));
}

/* GDMA: a codeword arrived; correct it and fetch the next one. */
static int gdma_read_done(NAND_ISR_INFO_T *r)
{
    /* Acknowledges and disables the source first, so that what follows starts from a clean flag.
       Returns 1 after the last codeword and 0 while the transfer goes on or the interrupt did not
       fit the state. */
    nfc_wr(NFC_IRQ, IRQ_RDMA | IRQ_RDONE);
    nfc_rmw(NFC_IRQCFG, IRQ_RDMA, 0);
    if (r->uiState != NAND_IO_ISR_READ) {
        printk("[NAND\t\t] wrong state with read irq. (state=%u)\n", (unsigned)r->uiState);
        return 0;
    }
    if (!r->usPPagesLeft) {
        printk("[NAND\t\t] no pages left to read\n");
        return 0;
    }
    NAND_IO_DEVINFO *dev = r->pNandIoDevInfo;
    u32 cw = dev->CodewordSize;
    /* Must run before the engine is armed again, as the result registers belong to the codeword
       that just arrived. Results are ORed together, so error stays nonzero once one codeword gave
       a nonzero result. */
    if (r->iEccOnOff)
        r->error |= (u32)NAND_IO_CorrectionMLC(dev, r->pbPageBuffer, r->pbEccBuffer, cw);
    r->pbEccBuffer += dev->EccCodeSize;
    r->pbPageBuffer += cw;
    /* The CPU corrects through one pointer and the DMA writes through the other; both must advance
       together. */
    r->pbPhyPageBuffer += cw;
    /* The count includes the codeword in progress, so a read of 8 codewords starts with 8. */
    r->usPPagesLeft--;
    r->usCurrentPPage++;
    if (!r->usPPagesLeft)
        return 1;
    /* The engine has to be ready before the DMA moves the first data through it. */
    arm_ecc(dev, 0);
    (void)NAND_IO_SetupDMA(NFC_LDATA_PHYS, 0, 0, r->pbPhyPageBuffer, 4, 0, 2, cw);
    return 0;
}

/* GDMA: a codeword went out; keep its code and send the next one. */
static int gdma_write_done(NAND_ISR_INFO_T *r)
{
    nfc_wr(NFC_IRQ, IRQ_WDMA | IRQ_WDONE);
    nfc_rmw(NFC_IRQCFG, IRQ_WDMA, 0);
    if (r->uiState != NAND_IO_ISR_WRITE) {
        printk("[NAND\t\t] wrong state with write irq. (state=%u)\n", (unsigned)r->uiState);
        return 0;
    }
    NAND_IO_DEVINFO *dev = r->pNandIoDevInfo;
    /* The code must be fetched before the next codeword is armed, which clears the engine. */
    if (r->iEccOnOff)
        NAND_IO_EncodeECC(dev->EccType, r->pbEccBuffer, dev->EccCodeSize);
    /* Here the count leaves out the codeword in progress: a write of 8 codewords starts with 7,
       and the eighth interrupt finds 0. */
    if (!r->usPPagesLeft)
        return 1;
    r->usPPagesLeft--;
    r->usCurrentPPage++;
    r->pbEccBuffer += dev->EccCodeSize;
    r->pbPhyPageBuffer += dev->CodewordSize;
    if (r->iEccOnOff)
        arm_ecc(dev, 1);
    (void)NAND_IO_SetupDMA(r->pbPhyPageBuffer, 4, 0, NFC_LDATA_PHYS, 0, 0, 1, dev->CodewordSize);
    return 0;
}

void NAND_IO_ISR(void)
{
    NAND_ISR_INFO_T *r = &gsNAND_IO_NandIsrInfo;
    /* Also taken by a late interrupt after a timeout. Disabling the sources and clearing all flags
       keeps it from firing again. */
    if (r->ubIsRun != 1) {
        printk("[NAND\t\t] \n Unexpected  Interrupt Routine \n");
        printk("[NAND\t\t] [NFC_IRQCFG:0x%08X] [NFC_IRQ:0x%08X] \n", (unsigned)nfc_rd(NFC_IRQCFG),
               (unsigned)nfc_rd(NFC_IRQ));
        nfc_rmw(NFC_IRQCFG, IRQ_RB | IRQ_WDMA | IRQ_RDMA, 0);
        nfc_wr(NFC_IRQ, 0xFFFFFFFFu);
        return;
    }
    /* Only enabled sources: CPU bursts (the spare area) leave bit 30 set. */
    u32 irq = nfc_rd(NFC_IRQ) & (nfc_rd(NFC_IRQCFG) | ~(IRQ_RB | IRQ_WDMA | IRQ_RDMA));
    /* In NDMA mode one interrupt ends the whole operation, so the record goes idle before the
       waiter is woken. */
    if (sNAND_IO_uiTransperMode == NAND_IO_TRANSPER_NDMA_MODE) {
        if (irq & IRQ_RDMA) {
            nfc_rmw(NFC_IRQCFG, IRQ_RDMA, 0);
        } else if (irq & IRQ_WDMA) {
            nfc_wr(NFC_IRQ, IRQ_WDMA | IRQ_WDONE);
            nfc_rmw(NFC_IRQCFG, IRQ_WDMA, 0);
        } else if (irq & IRQ_RB) {
            nfc_wr(NFC_IRQ, IRQ_RB);
            nfc_rmw(NFC_IRQCFG, IRQ_RB, 0);
        } else {
            unknown_flag();
        }
        r->uiState = NAND_IO_ISR_IDLE;
        r->ubIsRun = 0;
        complete(r);
        return;
    }
    if (sNAND_IO_uiTransperMode != NAND_IO_TRANSPER_GDMA_MODE)
        return;
    /* In GDMA mode a read or write interrupt ends one codeword, and the handlers return 0 while
       more are to come. After the last one the record still counts as running until
       nand_io_isr_idle is called. */
    if (irq & IRQ_RDMA) {
        if (!gdma_read_done(r))
            return;
    } else if (irq & IRQ_WDMA) {
        if (!gdma_write_done(r))
            return;
    } else if (irq & IRQ_RB) {
        r->uiState = NAND_IO_ISR_IDLE;
        nfc_wr(NFC_IRQ, IRQ_RB);
        r->ubIsRun = 0;
        nfc_rmw(NFC_IRQCFG, IRQ_RB, 0);
    } else {
        unknown_flag();
        return;
    }
    complete(r);
}

static void block_all(hu_sigset_t *old, int *blocked)
{
    /* Only the first call may save the mask; a second one would overwrite old with the fully
       blocked set. */
    if (*blocked)
        return;
    hu_sigset_t all;
    hu_sigfillset(&all);
    (void)hu_sigprocmask(HU_SIG_BLOCK, &all, old);
    *blocked = 1;
}

NAND_IO_ERROR_T nand_io_wait_transfer(int ndma, const char *msg)
{
    NAND_ISR_INFO_T *r = &gsNAND_IO_NandIsrInfo;
    hu_sigset_t old;
    int blocked = 0;
    u32 slices = 0;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    while (!r->wait_complete) {
        /* With the default of 20 slices of 100 ticks the wait ends after at most 2000 ticks.
           Slices cut short by a signal count too. */
        if (guiNAND_IO_IrqWaitMax && slices >= guiNAND_IO_IrqWaitMax) {
            res = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
            break;
        }
        long left = wait_event_interruptible_timeout(r->wait_q, r->wait_complete, 100);
        slices++;
        if (r->wait_complete)
            break;
        /* The page DMA sleeps on silently through plain time-outs. */
        if (!ndma || left == -ERESTARTSYS) {
            /* A pending signal would end each further sleep at once and use up the slices, so
               signals are blocked until the wait is over. */
            block_all(&old, &blocked);
            if (msg)
                printk("%s", msg);
        }
    }
    if (blocked)
        (void)hu_sigprocmask(HU_SIG_SETMASK, &old, NULL);
    if (res != NAND_IO_SUCCESS) {
        /* Given up: the record goes idle, so a late interrupt is only cleared. */
        printk("[NAND\t\t] transfer interrupt wait timed out (state=%u)\n", (unsigned)r->uiState);
        /* Clears the three sources and bits 13 to 15, which include the done flags and the
           ready/busy edge. */
        nfc_wr(NFC_IRQ, IRQ_RB | IRQ_WDMA | IRQ_RDMA | 0xE000u);
        r->uiState = NAND_IO_ISR_IDLE;
        r->ubIsRun = 0;
    }
    return res;
}

/* Arms the record for a transfer that the interrupt finishes. */
void nand_io_isr_arm(NAND_IO_DEVINFO *dev, u32 state)
{
    NAND_ISR_INFO_T *r = &gsNAND_IO_NandIsrInfo;
    r->pNandIoDevInfo = dev;
    r->wait_complete = 0;
    r->error = 0;
    r->uiState = state;
    /* Set last, because the service routine goes by this field and needs the others valid by then.
       Buffers, counts and the ECC switch are not touched here; the caller fills them in. */
    r->ubIsRun = 1;
}

void nand_io_isr_idle(void)
{
    gsNAND_IO_NandIsrInfo.uiState = NAND_IO_ISR_IDLE;
    /* From here on the service routine treats an interrupt as unexpected and only clears it. */
    gsNAND_IO_NandIsrInfo.ubIsRun = 0;
}

NAND_IO_ERROR_T NAND_IO_RB_ISR(NAND_IO_DEVINFO *dev, int mode)
{
    NAND_ISR_INFO_T *r = &gsNAND_IO_NandIsrInfo;
    /* The record and the interrupt source are prepared before the command goes out, so a chip that
       is ready quickly cannot signal too early. */
    r->uiState = NAND_IO_ISR_RB_WAIT;
    r->ubIsRun = 1;
    r->wait_complete = 0;
    nfc_rmw(NFC_IRQCFG, 0, IRQ_RB);
    /* Confirm commands: 0x10 programs a page, 0x15 programs through the cache, 0xD0 starts an
       erase. */
    u8 cmd = mode == 0 ? 0x10 : mode == 1 ? 0x15 : mode == 4 ? 0xD0 : 0x00;
    NAND_IO_WriteCMD(dev, cmd);
    NAND_IO_ISR_Control(1);
    (void)wait_event_interruptible_timeout(r->wait_q, r->wait_complete, 100);
    if (r->wait_complete)
        return NAND_IO_SUCCESS;
    NAND_IO_ERROR_T res = NAND_IO_SUCCESS;
    /* The first sleep brought no interrupt, so the status register is asked directly; a chip that
       is ready counts as success even then. Counting starts at 1 because that first sleep was
       already one slice. */
    for (u32 slices = 1; !(nfc_rd(NFC_STATUS) & NFC_STATUS_READY); slices++) {
        if (guiNAND_IO_IrqWaitMax && slices >= guiNAND_IO_IrqWaitMax) {
            printk("[NAND\t\t] ready/busy interrupt wait timed out\n");
            res = NAND_IO_ERROR_READ_STATUS_TIMEOUT;
            break;
        }
        (void)wait_event_interruptible_timeout(r->wait_q, r->wait_complete, 100);
    }
    /* No interrupt did the clean-up on this path, so the flags, the enable bit and the record are
       reset by hand. */
    nfc_wr(NFC_IRQ, IRQ_RB | NFC_IRQ_RB_EDGE);
    nfc_rmw(NFC_IRQCFG, IRQ_RB, 0);
    r->uiState = NAND_IO_ISR_IDLE;
    r->ubIsRun = 0;
    return res;
}
