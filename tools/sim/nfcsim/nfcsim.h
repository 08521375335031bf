/*
 * Register-level NAND controller simulator: the controller's register window
 * (command/address/data ports, status and interrupt flags, the ECC engine)
 * and chips on chip selects 0-3 answering reset, ID and status.  Its register
 * offsets are its own, written from the controller's register tables, so a
 * wrong offset in the chip layer shows up as a protocol error or a wrong
 * answer.  Every register access is kept in an ordered log.
 */
#ifndef NFCSIM_H
#define NFCSIM_H

#include <stddef.h>
#include <stdint.h>

#include "nand_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NFCSIM_CS_MAX 4

typedef struct {
    uint32_t off;   /* from the controller block base */
    uint32_t value;
    uint8_t write;
} nfcsim_access;

typedef struct {
    uint8_t present;
    uint8_t id[6];
    uint8_t pair;      /* two identical 8-bit chips side by side on the 16-bit bus */
    uint8_t wide;      /* one 16-bit chip */
    uint32_t busy_polls; /* NFC_STATUS reads that see the chip busy after a busy command */
    uint8_t stuck_busy;  /* never becomes ready */
    uint8_t status_fail; /* status fail bit (0x01) set */
    uint8_t regs[256];   /* maker register space (read levels) */
    uint8_t feature[4];  /* parameters of the last set-feature */
    uint8_t otp[16 + 1024]; /* count bytes, then the OTP copies */
    uint32_t otp_len;
    uint8_t otp_armed;   /* 17 04 19 seen since the last reset */
    uint8_t uid[16];     /* unique ID: eight copies of these and their complements */
    uint8_t uid_broken;  /* copies (bit per copy) whose first complement byte reads wrong */
} nfcsim_chip;

/* A page drifted beyond what its ECC corrects: `bits` bits of its first 512
 * data bytes read wrong unless the chip's read level register key_reg (0x100:
 * the first set-feature parameter) holds key_val. */
typedef struct {
    int cs;
    uint32_t die; /* of the chip select (DDP parts) */
    uint32_t page;
    uint32_t bits;
    uint16_t key_reg;
    uint8_t key_val;
} nfcsim_drift;

/* Registers the windows at the kernel's NFC base; seed drives every random
 * choice (printed to stderr). */
void nfcsim_attach(uint32_t seed);
void nfcsim_detach(void);
nfcsim_chip *nfcsim_chip_at(int cs);

/* The flash behind the chips: nandsim's array (tools/sim/nandsim), one die
 * per chip select (two for DDP parts), with the row's geometry as the bus sees
 * it (doubled for side-by-side chips on chip select 0). Pages are stored in
 * the chip layer's layout; nandsim's queries, injections, power cut, counters
 * and GPIO window (B8 write protect, A22 power input) apply. Until it is set
 * up a small array stands in. */
int nfcsim_flash_setup(const NAND_IO_FEATURE *row, uint32_t blocks);
void nfcsim_drift_page(const nfcsim_drift *d);

/* Interrupt line: called when a flag of NFC_IRQ bits 29-31 is set while its
 * NFC_IRQCFG enable is. */
void nfcsim_set_irq_handler(void (*fn)(void *), void *ctx);
/* Level of that line now (NFC_IRQ & NFC_IRQCFG, bits 29-31), unlogged. */
uint32_t nfcsim_irq_line(void);
/* Sets NFC_IRQ flags as the hardware would (an early, late or stray
 * interrupt); the line fires if enabled. */
void nfcsim_raise_irq(uint32_t flags);
/* The ECC block's boot status word (ECC_BASE). */
void nfcsim_set_boot_status(uint32_t v);
/* Page DMA reads report this codeword index instead of the true one (-1: off). */
void nfcsim_ndma_report_index(int32_t k);

/* Ordered register log and protocol checks. */
size_t nfcsim_log_count(void);
const nfcsim_access *nfcsim_log_at(size_t i);
void nfcsim_log_clear(void);
unsigned nfcsim_protocol_errors(void);
const char *nfcsim_last_protocol_error(void);
/* Commands (low byte) a chip select received, in order, since the last clear. */
size_t nfcsim_commands(int cs, uint8_t *out, size_t max);

/* ECC engine counters (for the bench). */
unsigned long nfcsim_ecc_runs(void);

#ifdef __cplusplus
}
#endif
#endif
