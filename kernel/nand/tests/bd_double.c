/*
 * Feeds the simulated controller's interrupts to NAND_IO_ISR one wait at a time. Attaching
 * registers a zeroed page buffer, publishes it in dma_t and installs two hooks: one counts line
 * raisings, the other runs at each wait step and calls the ISR while the line is up. Both share
 * s_bd, which attaching clears, so set on_step and hold afterwards.
 */
#include "bd_double.h"

#include <stdlib.h>
#include <string.h>

#include "hukernel_test.h"
#include "nand_io.h"
#include "nfcsim.h"

#define BD_PHYS 0x40000000u

static nand_bd_double s_bd;
static void *s_buf;

static void line_raised(void *ctx)
{
    (void)ctx;
    s_bd.raised++;
}

static void wait_step(void *ctx, wait_queue_head_t *wq)
{
    (void)ctx;
    (void)wq;
    unsigned step = ++s_bd.steps;
    if (s_bd.on_step)
        s_bd.on_step(s_bd.ctx, step);
    if (s_bd.hold) {
        /* ~0u is not counted down, so it holds for good. */
        if (s_bd.hold != ~0u)
            s_bd.hold--;
        return;
    }
    if (nfcsim_irq_line()) {
        s_bd.delivered++;
        NAND_IO_ISR();
    }
}

int nand_bd_double_attach(uint32_t bytes, int irq_on)
{
    nand_bd_double_detach();
    memset(&s_bd, 0, sizeof(s_bd));
    s_buf = calloc(1, bytes);
    if (!s_buf || hu_phys_register(BD_PHYS, s_buf, bytes) != 0)
        return -1;
    dma_t.v_addr = s_buf;
    dma_t.dma_addr = BD_PHYS;
    dma_t.buf_size = bytes;
    NAND_IO_IRQ_Init(1);
    NAND_IO_IRQ_Enable(irq_on ? 1 : 0);
    nfcsim_set_irq_handler(line_raised, NULL);
    hu_kernel_set_wait_step(wait_step, NULL);
    return 0;
}

void nand_bd_double_detach(void)
{
    if (!s_buf)
        return;
    NAND_IO_IRQ_Enable(0);
    nfcsim_set_irq_handler(NULL, NULL);
    hu_kernel_set_wait_step(NULL, NULL);
    hu_phys_unregister(BD_PHYS);
    memset(&dma_t, 0, sizeof(dma_t));
    free(s_buf);
    s_buf = NULL;
}

nand_bd_double *nand_bd_double_state(void) { return &s_bd; }
