/*
 * Test double of the outside block driver: owns the page buffer (dma_t, in
 * memory registered as physical), sets the chip layer's interrupt mode and
 * delivers the controller simulator's interrupt line to NAND_IO_ISR from the
 * kernel-services wait step, as the driver's handler would.
 */
#ifndef NAND_BD_DOUBLE_H
#define NAND_BD_DOUBLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned raised;    /* line raisings the simulator reported */
    unsigned delivered; /* NAND_IO_ISR calls */
    unsigned steps;     /* wait steps seen */
    unsigned hold;      /* wait steps to keep the line back (late interrupt); ~0u: never deliver */
    /* Called on every wait step before delivery (signals, stray interrupts). */
    void (*on_step)(void *ctx, unsigned step);
    void *ctx;
} nand_bd_double;

/* Buffer of `bytes` at bus address 0x40000000, NAND_IO_IRQ_Init(1) and
 * NAND_IO_IRQ_Enable(irq_on). After nfcsim_attach, before identification. */
int nand_bd_double_attach(uint32_t bytes, int irq_on);
void nand_bd_double_detach(void);
nand_bd_double *nand_bd_double_state(void);

#ifdef __cplusplus
}
#endif
#endif
