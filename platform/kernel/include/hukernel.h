/*
 * Kernel services as the two kernel-module cores use them, on the host.
 *
 * The cores (NAND flash core, VPU library) are written against the small set
 * of kernel services below.  On the host these are plain functions in
 * libhukernel: printk goes into a capture buffer that tests read back, locks
 * record who holds them, delays only count, and register accessors are routed
 * either to a simulator that registered the address window or to plain memory.
 */
#ifndef HU_KERNEL_H
#define HU_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;

#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

/* ---- log ---- */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- memory (the NAND core's diagnostics only) ---- */
void *vmalloc(unsigned long size);
void vfree(const void *addr);

/* ---- spin locks and interrupt state ---- */
typedef struct spinlock {
    volatile int locked;
    const char *holder; /* function that holds it, null when free */
    const char *name;
    unsigned acquisitions;
} spinlock_t;

#define DEFINE_SPINLOCK(x) spinlock_t x = {0, 0, #x, 0}

void hu_spin_lock_irqsave(spinlock_t *lock, unsigned long *flags, const char *who);
void hu_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void hu_spin_lock(spinlock_t *lock, const char *who);
void hu_spin_unlock(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags) hu_spin_lock_irqsave((lock), &(flags), __func__)
#define spin_unlock_irqrestore(lock, flags) hu_spin_unlock_irqrestore((lock), (flags))
#define spin_lock(lock) hu_spin_lock((lock), __func__)
#define spin_unlock(lock) hu_spin_unlock((lock))

void hu_local_irq_save(unsigned long *flags);
void hu_local_irq_restore(unsigned long flags);
#define local_irq_save(flags) hu_local_irq_save(&(flags))
#define local_irq_restore(flags) hu_local_irq_restore((flags))
int irqs_disabled(void);

/* The kernel's GPIO register lock, shared by every driver touching the GPIO banks. */
extern spinlock_t gpio_lock;

/* ---- time: counters only, nothing ever sleeps ---- */
extern volatile unsigned long jiffies;
#define HZ 100
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);

/* ---- wait queues ---- */
typedef struct wait_queue_head {
    int woken;
} wait_queue_head_t;
void init_waitqueue_head(wait_queue_head_t *wq);
void wake_up(wait_queue_head_t *wq);
void wake_up_interruptible(wait_queue_head_t *wq);
/* One step of the world while a caller waits: simulator events and the
 * interrupt handler run here.  Advances jiffies by one. */
void hu_kernel_wait_step(wait_queue_head_t *wq);
/* Waits until cond or the tick budget is spent: 0 on time-out, else the
 * remaining ticks (at least 1), as the kernel's wait_event_timeout. */
#define wait_event_timeout(wq, cond, timeout)                                     \
    ({                                                                            \
        long __left = (long)(timeout);                                            \
        while (!(cond) && __left > 0) {                                           \
            hu_kernel_wait_step(&(wq));                                           \
            __left--;                                                             \
        }                                                                         \
        (cond) ? (__left > 0 ? __left : 1) : 0;                                   \
    })
/* As above, but a pending signal that is not blocked ends the wait with
 * -ERESTARTSYS (the condition is checked first). */
#define ERESTARTSYS 512
#define wait_event_interruptible_timeout(wq, cond, timeout)                       \
    ({                                                                            \
        long __left = (long)(timeout), __ret;                                     \
        while (!(cond) && __left > 0 && !signal_pending(current)) {               \
            hu_kernel_wait_step(&(wq));                                           \
            __left--;                                                             \
        }                                                                         \
        if (cond)                                                                 \
            __ret = __left > 0 ? __left : 1;                                      \
        else if (signal_pending(current))                                         \
            __ret = -ERESTARTSYS;                                                 \
        else                                                                      \
            __ret = 0;                                                            \
        __ret;                                                                    \
    })

/* ---- signals of the one calling thread ---- */
struct task_struct;
extern struct task_struct *current;
typedef struct {
    unsigned long sig[2];
} hu_sigset_t;
/* A signal is pending and not blocked. */
int signal_pending(struct task_struct *task);
void hu_sigfillset(hu_sigset_t *set);
#define HU_SIG_BLOCK 0
#define HU_SIG_UNBLOCK 1
#define HU_SIG_SETMASK 2
/* Changes the blocked set of the calling thread; the old set into *old. */
int hu_sigprocmask(int how, const hu_sigset_t *set, hu_sigset_t *old);

/* ---- 32-bit register access ---- */
typedef uintptr_t hu_ioaddr_t;
u32 readl(const volatile void *addr);
void writel(u32 value, volatile void *addr);
u32 hu_readl(hu_ioaddr_t addr);
void hu_writel(u32 value, hu_ioaddr_t addr);

/* SoC register blocks; the base defaults to the SoC's fixed I/O mapping. */
enum hu_io_block {
    HU_IO_GPIO = 0, /* 0xF5200000 */
    HU_IO_NFC,      /* 0xF7600000 */
    HU_IO_ECC,      /* 0xF7600200 */
    HU_IO_GDMA,     /* 0xF7030000 */
    HU_IO_PIC,      /* 0xF5100000 */
    HU_IO_VPU,      /* 0xF0700000 */
    HU_IO_BLOCK_COUNT
};
hu_ioaddr_t hu_io_base(enum hu_io_block block);

/* ---- physical memory ---- */
void *hu_phys_to_virt(u32 phys);
u32 hu_virt_to_phys(const void *virt);

/* ---- platform facts ---- */
extern int qvr_chip_rev;
#define FBUS_IO 4
/* Bus clock in units of 100 Hz, as the platform clock service reports it. */
unsigned long qvr_get_bus_clock(int bus);

#ifdef __cplusplus
}
#endif
#endif
