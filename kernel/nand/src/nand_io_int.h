/* Chip layer internals: controller registers and shared helpers. */
#ifndef NAND_IO_INT_H
#define NAND_IO_INT_H

#include "nand_io.h"

/* Gives the chip layer its register map, thin accessors for the NAND controller and the ECC
   engine, and the declarations its source files share. Offsets are relative to the block's base,
   which the accessors look up on each access. */
#define NFC_CMD 0x000
#define NFC_SADDR 0x008
#define NFC_SDATA 0x00C
#define NFC_WDATA 0x010
#define NFC_LDATA 0x020
#define NFC_MDATA 0x040
#define NFC_CACYC 0x044
#define NFC_WRCYC 0x048
#define NFC_RECYC 0x04C
#define NFC_CTRL 0x050
#define NFC_DSIZE 0x054
#define NFC_SPARE 0x058
#define NFC_PRSTART 0x05C
#define NFC_RST 0x060
#define NFC_IRQCFG 0x064
#define NFC_IRQ 0x068
#define NFC_STATUS 0x06C

#define ECC_CTRL 0x00
#define ECC_ERRSTATUS 0x04
#define ECC_BASE 0x08
#define ECC_MASK 0x0C
#define ECC_CLEAR 0x10
#define ECC_RSTART 0x14
#define ECC_STLDCTL 0x18
#define ECC_CSTATE0 0x1C
#define ECC_CSTATE1 0x20
/* First of 27 code words, used both to read a new code and to feed a stored one; they end at 0x9C,
   just below the error addresses. */
#define ECC_CODE0 0x30
#define ECC_EADDR 0xA0

#define NFC_CTRL_ECC_ON (1u << 17)
#define NFC_IRQ_ECC_DONE (1u << 7)
#define NFC_IRQ_RB_EDGE 0x8000u
#define NFC_STATUS_READY (1u << 31)

static inline u32 nfc_rd(u32 off) { return hu_readl(hu_io_base(HU_IO_NFC) + off); }
static inline void nfc_wr(u32 off, u32 v) { hu_writel(v, hu_io_base(HU_IO_NFC) + off); }
/* Clears first and then sets, so a bit in both masks ends up set. The read and the write are
   separate accesses and nothing here locks them against an interrupt. */
static inline void nfc_rmw(u32 off, u32 clear, u32 set) { nfc_wr(off, (nfc_rd(off) & ~clear) | set); }
static inline u32 ecc_rd(u32 off) { return hu_readl(hu_io_base(HU_IO_ECC) + off); }
static inline void ecc_wr(u32 off, u32 v) { hu_writel(v, hu_io_base(HU_IO_ECC) + off); }

/* Bus address for the DMA engine; its low part matches NFC_LDATA. */
#define NFC_LDATA_PHYS 0x76600020u

/* Interrupt-driven transfers (nand_io_irq.c). */
extern int s_fIsNAND_IRQ_Enable;
extern int s_fIsNAND_RB_ISR_USED;
void nand_io_isr_arm(NAND_IO_DEVINFO *dev, u32 state);
void nand_io_isr_idle(void);
/* Sleeps until the interrupt completes the transfer, bounded. */
NAND_IO_ERROR_T nand_io_wait_transfer(int ndma, const char *msg);

/* Only prints; execution goes on, so the code after it must cope with the bad value. */
#define NAND_IO_ASSERT_LINE(expr) printk("[NAND\t\t] [ASSERT] %s:%d: %s\n", __func__, __LINE__, expr)

extern u8 gNAND_IO_Suppress;
extern u32 guiNAND_IO_EccErrorBits;
extern u32 guiNAND_IO_PortStatus;
/* Polls the ECC-done flag, bounded. */
NAND_IO_ERROR_T nand_io_wait_ecc_done(void);
int nand_io_all(const u8 *p, u8 v, u32 n);
NAND_IO_ERROR_T nand_io_install_read_retry(NAND_IO_DEVINFO *dev);
u32 nand_io_ecc_mode(u16 type);

#endif
