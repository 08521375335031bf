/* Host implementation of the kernel services (see hukernel.h). */
#include "hukernel_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* ---- log capture ---- */
static char *s_klog;
/* The length leaves out the terminating zero while the capacity counts it, so an append needs
   length + n + 1 bytes. */
static size_t s_klog_len, s_klog_cap;
/* Negative means undecided: the first printk then settles it from the environment, unless
   hu_klog_echo has set it before. */
static int s_klog_echo = -1;

/* Grows the capture by doubling from 4096 bytes. With 4000 bytes held, appending 200 needs 4201
   and moves the capacity to 8192. */
static void klog_append(const char *text, size_t n)
{
    if (s_klog_len + n + 1 > s_klog_cap) {
        size_t cap = s_klog_cap ? s_klog_cap : 4096;
        while (cap < s_klog_len + n + 1)
            cap *= 2;
        char *p = realloc(s_klog, cap);
        /* A failed realloc leaves the old block valid and s_klog untouched, so just this text is
           lost and the earlier capture survives. */
        if (!p)
            return;
        s_klog = p;
        s_klog_cap = cap;
    }
    memcpy(s_klog + s_klog_len, text, n);
    s_klog_len += n;
    s_klog[s_klog_len] = 0;
}

int printk(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    /* vsnprintf reports the length the full text would have had. Longer output is cut to the 1023
       characters that buf really holds, and that cut length is also what printk returns. */
    if ((size_t)n >= sizeof buf)
        n = sizeof buf - 1;
    klog_append(buf, (size_t)n);
    if (s_klog_echo < 0) {
        const char *e = getenv("HU_KLOG_ECHO");
        s_klog_echo = e && *e == '1';
    }
    if (s_klog_echo)
        fwrite(buf, 1, (size_t)n, stderr);
    return n;
}

const char *hu_klog_text(void) { return s_klog ? s_klog : ""; }
size_t hu_klog_size(void) { return s_klog_len; }
/* Keeps the buffer and its capacity for the next printk; a pointer from hu_klog_text stays usable
   until a later append has to grow the buffer. */
void hu_klog_clear(void)
{
    s_klog_len = 0;
    if (s_klog)
        s_klog[0] = 0;
}
void hu_klog_echo(int on) { s_klog_echo = on; }
unsigned hu_klog_count(const char *needle)
{
    unsigned n = 0;
    size_t len = strlen(needle);
    if (!s_klog || !len)
        return 0;
    /* Steps over the whole match, so overlapping occurrences count once: "aa" is found twice in
       "aaaa", not three times. */
    for (const char *p = s_klog; (p = strstr(p, needle)) != NULL; p += len)
        n++;
    return n;
}

/* ---- memory ---- */
void *vmalloc(unsigned long size) { return malloc(size ? size : 1); }
void vfree(const void *addr) { free((void *)addr); }

/* ---- locks ---- */
DEFINE_SPINLOCK(gpio_lock);
static int s_irq_disabled;

void hu_spin_lock_irqsave(spinlock_t *lock, unsigned long *flags, const char *who)
{
    /* Interrupts go off before the lock is taken and come back after it is released, so the lock
       is not held with interrupts enabled in between. */
    hu_local_irq_save(flags);
    hu_spin_lock(lock, who);
}
void hu_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    hu_spin_unlock(lock);
    hu_local_irq_restore(flags);
}
void hu_spin_lock(spinlock_t *lock, const char *who)
{
    if (lock->locked) {
        /* One CPU, no sleeping: taking a held lock would hang a real kernel. */
        fprintf(stderr, "hukernel: spin lock %s taken by %s while held by %s\n",
                lock->name ? lock->name : "?", who, lock->holder ? lock->holder : "?");
        abort();
    }
    lock->locked = 1;
    lock->holder = who;
    lock->acquisitions++;
}
void hu_spin_unlock(spinlock_t *lock)
{
    if (!lock->locked) {
        fprintf(stderr, "hukernel: spin lock %s released while free\n", lock->name ? lock->name : "?");
        abort();
    }
    lock->locked = 0;
    lock->holder = NULL;
}
void hu_local_irq_save(unsigned long *flags)
{
    *flags = (unsigned long)s_irq_disabled;
    /* The previous state went to the caller first. That is what lets saves nest: an inner restore
       puts back "disabled", and the outermost one decides whether interrupts come on again. */
    s_irq_disabled = 1;
}
void hu_local_irq_restore(unsigned long flags) { s_irq_disabled = flags ? 1 : 0; }
int irqs_disabled(void) { return s_irq_disabled; }
const char *hu_spin_holder(const spinlock_t *lock) { return lock->holder; }
unsigned hu_spin_acquisitions(const spinlock_t *lock) { return lock->acquisitions; }

/* ---- time ---- */
volatile unsigned long jiffies;
static unsigned long long s_delay_us, s_delay_ns_part;
static hu_delay_hook_fn s_delay_hook;
static void *s_delay_ctx;
static hu_wait_step_fn s_wait_step;
static void *s_wait_ctx;

/* Every delay function ends here; nothing sleeps, the counters just advance. Nanoseconds below a
   full microsecond are carried over, so two calls of 600 ns add 0 and then 1 microsecond and leave
   200 ns. */
static void spend_ns(unsigned long long ns)
{
    s_delay_ns_part += ns;
    unsigned long long us = s_delay_ns_part / 1000;
    s_delay_ns_part %= 1000;
    s_delay_us += us;
    /* Derived from the total rather than incremented, so short delays add up to ticks without
       rounding loss. At 100 Hz a tick is 10000 microseconds, and 20500 give 2. */
    jiffies = (unsigned long)(s_delay_us / (1000000 / HZ));
    /* Runs on each delay, even one that completes no microsecond and reports 0. The counters are
       already updated, so the hook sees the new time. */
    if (s_delay_hook)
        s_delay_hook(s_delay_ctx, (unsigned long)us);
}
void udelay(unsigned long usecs) { spend_ns((unsigned long long)usecs * 1000); }
void ndelay(unsigned long nsecs) { spend_ns(nsecs); }
void mdelay(unsigned long msecs) { spend_ns((unsigned long long)msecs * 1000000); }
void msleep(unsigned int msecs) { mdelay(msecs); }
void hu_kernel_set_delay_hook(hu_delay_hook_fn fn, void *ctx)
{
    s_delay_hook = fn;
    s_delay_ctx = ctx;
}
unsigned long long hu_kernel_delay_us(void) { return s_delay_us; }

void init_waitqueue_head(wait_queue_head_t *wq) { wq->woken = 0; }
void wake_up(wait_queue_head_t *wq) { wq->woken = 1; }
void wake_up_interruptible(wait_queue_head_t *wq) { wq->woken = 1; }
void hu_kernel_wait_step(wait_queue_head_t *wq)
{
    /* The callback runs before the tick is charged, so it still sees the old jiffies. The tick
       then goes through spend_ns and reaches the delay hook as well. */
    if (s_wait_step)
        s_wait_step(s_wait_ctx, wq);
    spend_ns(1000000000ull / HZ);
}
void hu_kernel_set_wait_step(hu_wait_step_fn fn, void *ctx)
{
    s_wait_step = fn;
    s_wait_ctx = ctx;
}

/* ---- signals ---- */
static unsigned long long s_sig_pending, s_sig_blocked;
struct task_struct *current;
static unsigned long long set_bits(const hu_sigset_t *set)
{
    /* Each word supplies 32 signals: sig[0] holds 1 to 32 in its low bits, sig[1] holds 33 to 64.
       The cast before the shift keeps it valid where unsigned long has 32 bits. */
    return (unsigned long long)set->sig[0] | (unsigned long long)set->sig[1] << 32;
}
int signal_pending(struct task_struct *task)
{
    (void)task;
    return (s_sig_pending & ~s_sig_blocked) != 0;
}
void hu_sigfillset(hu_sigset_t *set)
{
    set->sig[0] = 0xFFFFFFFFul;
    set->sig[1] = 0xFFFFFFFFul;
}
int hu_sigprocmask(int how, const hu_sigset_t *set, hu_sigset_t *old)
{
    /* The old mask is reported before anything changes. With a null set the call is a pure query,
       and how is not even looked at. */
    if (old) {
        old->sig[0] = (unsigned long)(s_sig_blocked & 0xFFFFFFFFull);
        old->sig[1] = (unsigned long)(s_sig_blocked >> 32);
    }
    if (!set)
        return 0;
    unsigned long long bits = set_bits(set);
    switch (how) {
    case HU_SIG_BLOCK:
        s_sig_blocked |= bits;
        return 0;
    case HU_SIG_UNBLOCK:
        s_sig_blocked &= ~bits;
        return 0;
    case HU_SIG_SETMASK:
        s_sig_blocked = bits;
        return 0;
    default:
        return -22;
    }
}
void hu_kernel_raise_signal(int sig)
{
    /* Signal numbers start at 1 and bits at 0, so signal 2 sets bit 1. Numbers outside 1 to 64 are
       ignored, since the shift would be undefined. */
    if (sig >= 1 && sig <= 64)
        s_sig_pending |= 1ull << (sig - 1);
}
void hu_kernel_clear_signals(void) { s_sig_pending = 0; }
unsigned long long hu_kernel_pending_signals(void) { return s_sig_pending; }
unsigned long long hu_kernel_blocked_signals(void) { return s_sig_blocked; }

/* ---- register access ---- */
#define MAX_WINDOWS 16
struct window {
    hu_ioaddr_t base;
    u32 size;
    hu_io_read_fn rd;
    hu_io_write_fn wr;
    void *ctx;
};
static struct window s_windows[MAX_WINDOWS];
static unsigned s_window_count;

/* Plain register memory: 4 KB pages keyed by address, made on first touch. */
struct regpage {
    hu_ioaddr_t base;
    u32 words[1024];
    struct regpage *next;
};
static struct regpage *s_regpages;

static const hu_ioaddr_t s_default_base[HU_IO_BLOCK_COUNT] = {
    0xF5200000u, 0xF7600000u, 0xF7600200u, 0xF7030000u, 0xF5100000u, 0xF0700000u,
};
static hu_ioaddr_t s_base[HU_IO_BLOCK_COUNT];
static int s_base_set;

/* Loads the default bases on first use after start or reset. An out-of-range block yields 0; the
   unsigned cast catches negative values too. */
hu_ioaddr_t hu_io_base(enum hu_io_block block)
{
    if (!s_base_set) {
        memcpy(s_base, s_default_base, sizeof s_base);
        s_base_set = 1;
    }
    return (unsigned)block < HU_IO_BLOCK_COUNT ? s_base[block] : 0;
}
void hu_io_set_base(enum hu_io_block block, hu_ioaddr_t base)
{
    /* Called for its side effect: without the defaults loaded first, the next hu_io_base would
       copy them over the base stored here. */
    hu_io_base(block);
    if ((unsigned)block < HU_IO_BLOCK_COUNT)
        s_base[block] = base;
}

static struct window *find_window(hu_ioaddr_t a)
{
    /* The lower bound is tested first, so the subtraction cannot wrap. Comparing the offset with
       the size also avoids computing an end address that could overflow. */
    for (unsigned i = 0; i < s_window_count; i++)
        if (a >= s_windows[i].base && a - s_windows[i].base < s_windows[i].size)
            return &s_windows[i];
    return NULL;
}
/* Finds or creates the zeroed page of an address, newest page first. For 0xF0000004 the page base
   is 0xF0000000 and the index 1; the two lowest address bits are dropped, so unaligned addresses
   share the word. Running out of memory aborts. */
static u32 *plain_word(hu_ioaddr_t a)
{
    hu_ioaddr_t base = a & ~(hu_ioaddr_t)0xFFF;
    struct regpage *p;
    for (p = s_regpages; p; p = p->next)
        if (p->base == base)
            break;
    if (!p) {
        p = calloc(1, sizeof *p);
        if (!p)
            abort();
        p->base = base;
        p->next = s_regpages;
        s_regpages = p;
    }
    return &p->words[(a & 0xFFF) >> 2];
}

u32 hu_readl(hu_ioaddr_t a)
{
    struct window *w = find_window(a);
    /* A window without a read callback reads as 0, and one without a write callback swallows
       writes. Neither falls through to plain memory. */
    if (w)
        return w->rd ? w->rd(w->ctx, (u32)(a - w->base)) : 0;
    return *plain_word(a);
}
void hu_writel(u32 value, hu_ioaddr_t a)
{
    struct window *w = find_window(a);
    if (w) {
        if (w->wr)
            w->wr(w->ctx, (u32)(a - w->base), value);
        return;
    }
    *plain_word(a) = value;
}
u32 readl(const volatile void *addr) { return hu_readl((hu_ioaddr_t)addr); }
void writel(u32 value, volatile void *addr) { hu_writel(value, (hu_ioaddr_t)addr); }

int hu_io_register(hu_ioaddr_t base, u32 size, hu_io_read_fn rd, hu_io_write_fn wr, void *ctx)
{
    if (s_window_count >= MAX_WINDOWS || size == 0)
        return -1;
    for (unsigned i = 0; i < s_window_count; i++) {
        struct window *w = &s_windows[i];
        /* Both ranges exclude their end, so windows may touch but not overlap. At most one window
           therefore matches an address, and table order does not matter. */
        if (base < w->base + w->size && w->base < base + size)
            return -1;
    }
    s_windows[s_window_count++] = (struct window){base, size, rd, wr, ctx};
    return 0;
}
void hu_io_unregister(hu_ioaddr_t base)
{
    for (unsigned i = 0; i < s_window_count; i++)
        if (s_windows[i].base == base) {
            /* The last entry fills the gap, which keeps the table dense without shifting. */
            s_windows[i] = s_windows[--s_window_count];
            return;
        }
}
void hu_io_reset(void)
{
    s_window_count = 0;
    while (s_regpages) {
        struct regpage *n = s_regpages->next;
        free(s_regpages);
        s_regpages = n;
    }
    /* Makes the next hu_io_base reload the defaults, dropping bases set by hu_io_set_base. */
    s_base_set = 0;
}

/* ---- physical memory ---- */
#define MAX_PHYS 32
static struct {
    u32 phys, size;
    char *host;
} s_phys[MAX_PHYS];
static unsigned s_phys_count;

/* Overlaps are not rejected: both lookups take the first matching entry. The host memory stays the
   caller's and has to outlive the registration. */
int hu_phys_register(u32 phys, void *host, u32 size)
{
    if (s_phys_count >= MAX_PHYS || !host || !size)
        return -1;
    s_phys[s_phys_count].phys = phys;
    s_phys[s_phys_count].size = size;
    s_phys[s_phys_count].host = host;
    s_phys_count++;
    return 0;
}
void hu_phys_unregister(u32 phys)
{
    for (unsigned i = 0; i < s_phys_count; i++)
        if (s_phys[i].phys == phys) {
            s_phys[i] = s_phys[--s_phys_count];
            return;
        }
}
void *hu_phys_to_virt(u32 phys)
{
    for (unsigned i = 0; i < s_phys_count; i++)
        if (phys >= s_phys[i].phys && phys - s_phys[i].phys < s_phys[i].size)
            return s_phys[i].host + (phys - s_phys[i].phys);
    return NULL;
}
/* Returns 0 for an unregistered pointer, which a region registered at physical address 0 would
   also give for its first byte. */
u32 hu_virt_to_phys(const void *virt)
{
    const char *v = virt;
    for (unsigned i = 0; i < s_phys_count; i++)
        if (v >= s_phys[i].host && (size_t)(v - s_phys[i].host) < s_phys[i].size)
            return s_phys[i].phys + (u32)(v - s_phys[i].host);
    return 0;
}

/* ---- platform facts ---- */
int qvr_chip_rev;
static unsigned long s_bus_clock[8];
unsigned long qvr_get_bus_clock(int bus) { return (bus >= 0 && bus < 8) ? s_bus_clock[bus] : 0; }
void hu_kernel_set_bus_clock(int bus, unsigned long clock)
{
    if (bus >= 0 && bus < 8)
        s_bus_clock[bus] = clock;
}

/* The echo setting and the callback contexts survive; a context is used only along with its
   function, which is cleared or set anew together with it. */
void hu_kernel_reset(void)
{
    hu_klog_clear();
    hu_io_reset();
    s_phys_count = 0;
    s_delay_hook = NULL;
    s_wait_step = NULL;
    s_sig_pending = s_sig_blocked = 0;
    s_delay_us = s_delay_ns_part = 0;
    jiffies = 0;
    s_irq_disabled = 0;
    /* Cleared field by field so that the lock keeps its name. Locks defined elsewhere keep their
       counts. */
    gpio_lock.locked = 0;
    gpio_lock.holder = NULL;
    gpio_lock.acquisitions = 0;
    qvr_chip_rev = 0;
    memset(s_bus_clock, 0, sizeof s_bus_clock);
}
