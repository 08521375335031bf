/*
 * Hooks of the host kernel-services layer for tests, simulators and the bench.
 * Kernel-module code never includes this header.
 */
#ifndef HU_KERNEL_TEST_H
#define HU_KERNEL_TEST_H

#include "hukernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel log capture: everything printk wrote since the last clear. */
const char *hu_klog_text(void);
size_t hu_klog_size(void);
void hu_klog_clear(void);
/* Echo every printk to stderr as well (also on with HU_KLOG_ECHO=1). */
void hu_klog_echo(int on);
/* Occurrences of a text in the capture. */
unsigned hu_klog_count(const char *needle);

/* Register window of a simulator: reads and writes inside [base, base+size)
 * go to these callbacks; everything else is plain memory. */
typedef u32 (*hu_io_read_fn)(void *ctx, u32 offset);
typedef void (*hu_io_write_fn)(void *ctx, u32 offset, u32 value);
int hu_io_register(hu_ioaddr_t base, u32 size, hu_io_read_fn rd, hu_io_write_fn wr, void *ctx);
void hu_io_unregister(hu_ioaddr_t base);
void hu_io_set_base(enum hu_io_block block, hu_ioaddr_t base);
/* Forgets every window and all plain register memory. */
void hu_io_reset(void);

/* Physical-to-host registry: [phys, phys+size) lives at host. */
int hu_phys_register(u32 phys, void *host, u32 size);
void hu_phys_unregister(u32 phys);

/* Time: called on every delay (with the microseconds spent) and every wait step. */
typedef void (*hu_delay_hook_fn)(void *ctx, unsigned long usecs);
void hu_kernel_set_delay_hook(hu_delay_hook_fn fn, void *ctx);
unsigned long long hu_kernel_delay_us(void); /* total delay spent */
typedef void (*hu_wait_step_fn)(void *ctx, wait_queue_head_t *wq);
void hu_kernel_set_wait_step(hu_wait_step_fn fn, void *ctx);

/* Signals: raise one at the calling thread (1-64); what is pending and
 * blocked now. */
void hu_kernel_raise_signal(int sig);
void hu_kernel_clear_signals(void);
unsigned long long hu_kernel_pending_signals(void);
unsigned long long hu_kernel_blocked_signals(void);

/* Lock observation. */
const char *hu_spin_holder(const spinlock_t *lock);
unsigned hu_spin_acquisitions(const spinlock_t *lock);

void hu_kernel_set_bus_clock(int bus, unsigned long clock);

/* Everything back to the start state (log, windows, hooks, counters). */
void hu_kernel_reset(void);

#ifdef __cplusplus
}
#endif
#endif
