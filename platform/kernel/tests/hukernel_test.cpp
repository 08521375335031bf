// Host kernel services: log capture, locks, time, register routing, physical
// addresses.
#include <gtest/gtest.h>

#include <string>

#include "hukernel_test.h"

namespace {

class KernelServices : public ::testing::Test {
protected:
    // The services keep their state in process-wide statics, so each test starts from a reset and
    // leaves nothing behind for the next one.
    void SetUp() override { hu_kernel_reset(); }
    void TearDown() override { hu_kernel_reset(); }
};

TEST_F(KernelServices, PrintkGoesToTheCapture)
{
    printk("[NAND\t\t] V8.%d.%d\n", 124, 193);
    printk("%s", "second\n");
    EXPECT_EQ(std::string(hu_klog_text()), "[NAND\t\t] V8.124.193\nsecond\n");
    EXPECT_EQ(hu_klog_count("\n"), 2u);
    hu_klog_clear();
    EXPECT_EQ(hu_klog_size(), 0u);
}

DEFINE_SPINLOCK(test_lock);

// A plain function, because the recorded holder is the name of the function that takes the lock,
// and the test compares it with a fixed text.
void TakesTheLock(std::string *seen)
{
    unsigned long flags;
    spin_lock_irqsave(&test_lock, flags);
    *seen = hu_spin_holder(&test_lock);
    EXPECT_TRUE(irqs_disabled());
    spin_unlock_irqrestore(&test_lock, flags);
}

TEST_F(KernelServices, LocksRecordTheirHolder)
{
    std::string seen;
    TakesTheLock(&seen);
    EXPECT_EQ(seen, "TakesTheLock");
    EXPECT_EQ(hu_spin_holder(&test_lock), nullptr);
    EXPECT_FALSE(irqs_disabled());
    // Not an exact count: hu_kernel_reset does not touch test_lock, so acquisitions add up when
    // the test is repeated in one process.
    EXPECT_GE(hu_spin_acquisitions(&test_lock), 1u);
    // Nested interrupt state restores to what it was.
    unsigned long a, b;
    local_irq_save(a);
    local_irq_save(b);
    // b was saved while interrupts were already off, so restoring it keeps them off; only a holds
    // the enabled state.
    local_irq_restore(b);
    EXPECT_TRUE(irqs_disabled());
    local_irq_restore(a);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(KernelServices, DelaysCountWithoutSleeping)
{
    unsigned long calls = 0;
    hu_kernel_set_delay_hook([](void *ctx, unsigned long) { ++*static_cast<unsigned long *>(ctx); }, &calls);
    udelay(500);
    ndelay(600);
    mdelay(20);
    // The 600 ns are missing from the sum because they do not fill a microsecond; they wait in the
    // remainder.
    EXPECT_EQ(hu_kernel_delay_us(), 500u + 20000u);
    EXPECT_EQ(jiffies, 2ul); // 20.5 ms at 100 Hz
    // The ndelay call counts too, although it reports 0 microseconds to the hook.
    EXPECT_EQ(calls, 3u);
}

struct Waiter {
    wait_queue_head_t wq;
    int steps = 0;
};

TEST_F(KernelServices, WaitRunsTheWorldUntilTheConditionOrTheBudget)
{
    // Static because the hook is a plain function pointer: a lambda converts to one only without
    // captures, and a static needs none. The assignment below clears what an earlier run left.
    static Waiter w;
    w = Waiter{};
    init_waitqueue_head(&w.wq);
    hu_kernel_set_wait_step(
        [](void *, wait_queue_head_t *wq) {
            if (++w.steps == 3)
                wake_up(wq);
        },
        nullptr);
    long left = wait_event_timeout(w.wq, w.wq.woken != 0, 10);
    // Three steps of the budget of 10 were spent when the third one woke the queue, which leaves
    // 7.
    EXPECT_EQ(left, 7);
    EXPECT_EQ(w.steps, 3);
    w.wq.woken = 0;
    hu_kernel_set_wait_step(nullptr, nullptr);
    // With no step callback nothing can set woken, so the budget runs out and the result is 0.
    EXPECT_EQ(wait_event_timeout(w.wq, w.wq.woken != 0, 5), 0);
}

TEST_F(KernelServices, PendingSignalEndsAnInterruptibleWaitUnlessBlocked)
{
    static Waiter w;
    w = Waiter{};
    init_waitqueue_head(&w.wq);
    hu_kernel_set_wait_step(
        [](void *, wait_queue_head_t *) {
            // The signal is raised from inside the second step, so the wait has to notice it
            // between steps rather than just on entry.
            if (++w.steps == 2)
                hu_kernel_raise_signal(2);
        },
        nullptr);
    EXPECT_EQ(wait_event_interruptible_timeout(w.wq, w.wq.woken != 0, 10), -ERESTARTSYS);
    EXPECT_EQ(w.steps, 2);
    EXPECT_TRUE(signal_pending(current));

    // Blocked, the signal stays pending but no longer ends the wait.
    hu_sigset_t all, old;
    hu_sigfillset(&all);
    EXPECT_EQ(hu_sigprocmask(HU_SIG_BLOCK, &all, &old), 0);
    // Nothing was blocked before, so old is the empty mask that the later SETMASK call puts back.
    EXPECT_EQ(old.sig[0] | old.sig[1], 0ul);
    EXPECT_FALSE(signal_pending(current));
    EXPECT_EQ(wait_event_interruptible_timeout(w.wq, w.wq.woken != 0, 3), 0);
    // Signal 2 is bit 1. Blocking hides it from signal_pending but does not remove it, so it
    // counts again once the mask is restored.
    EXPECT_EQ(hu_kernel_pending_signals(), 1ull << 1);
    EXPECT_EQ(hu_sigprocmask(HU_SIG_SETMASK, &old, nullptr), 0);
    EXPECT_EQ(hu_kernel_blocked_signals(), 0ull);
    EXPECT_TRUE(signal_pending(current));
    // The condition wins over a pending signal.
    wake_up(&w.wq);
    // The signal is pending and unblocked here, so a positive result shows that the condition is
    // checked first.
    EXPECT_GT(wait_event_interruptible_timeout(w.wq, w.wq.woken != 0, 3), 0);
    hu_kernel_reset();
    EXPECT_FALSE(signal_pending(current));
}

struct Window {
    uint32_t last_off = 0, last_val = 0, reads = 0;
};

TEST_F(KernelServices, RegistersGoToTheWindowOrPlainMemory)
{
    static Window win;
    win = Window{};
    hu_ioaddr_t nfc = hu_io_base(HU_IO_NFC);
    EXPECT_EQ(nfc, 0xF7600000u);
    EXPECT_EQ(hu_io_base(HU_IO_GPIO), 0xF5200000u);
    ASSERT_EQ(hu_io_register(
                  nfc, 0x100, [](void *, uint32_t off) { return ++win.reads + off; },
                  [](void *, uint32_t off, uint32_t v) {
                      win.last_off = off;
                      win.last_val = v;
                  },
                  nullptr),
              0);
    EXPECT_NE(hu_io_register(nfc + 0x80, 0x10, nullptr, nullptr, nullptr), 0); // overlaps
    hu_writel(0xF004D800u, nfc + 0x10);
    EXPECT_EQ(win.last_off, 0x10u);
    EXPECT_EQ(win.last_val, 0xF004D800u);
    // The read callback returns its call count plus the offset: 1 + 0x20 is 0x21, which proves
    // that it got an offset and ran once.
    EXPECT_EQ(hu_readl(nfc + 0x20), 0x21u);
    // Outside any window: plain memory that keeps what was written.
    writel(0x12345678u, reinterpret_cast<volatile void *>(uintptr_t(0xF0000004u)));
    EXPECT_EQ(readl(reinterpret_cast<volatile void *>(uintptr_t(0xF0000004u))), 0x12345678u);
    // The neighbouring word lies on the page made by the write above and reads 0, as new pages are
    // zeroed.
    EXPECT_EQ(hu_readl(0xF0000008u), 0u);
    hu_io_unregister(nfc);
    // With the window gone, the same address now reaches plain memory.
    hu_writel(7, nfc + 0x10);
    EXPECT_EQ(hu_readl(nfc + 0x10), 7u);
    hu_io_set_base(HU_IO_NFC, 0x10000000u);
    EXPECT_EQ(hu_io_base(HU_IO_NFC), 0x10000000u);
}

TEST_F(KernelServices, PhysicalAddressesMapToHostMemory)
{
    static uint8_t region[4096];
    ASSERT_EQ(hu_phys_register(0x40000000u, region, sizeof region), 0);
    EXPECT_EQ(hu_phys_to_virt(0x40000010u), region + 16);
    // The region covers 0x1000 bytes, so this is the first address past its end.
    EXPECT_EQ(hu_phys_to_virt(0x40001000u), nullptr);
    // Offset 100 is 0x64.
    EXPECT_EQ(hu_virt_to_phys(region + 100), 0x40000064u);
    hu_phys_unregister(0x40000000u);
    EXPECT_EQ(hu_phys_to_virt(0x40000010u), nullptr);
    qvr_chip_rev = 2;
    hu_kernel_set_bus_clock(FBUS_IO, 1660000);
    EXPECT_EQ(qvr_get_bus_clock(FBUS_IO), 1660000ul);
    void *p = vmalloc(100);
    ASSERT_NE(p, nullptr);
    vfree(p);
}

}  // namespace
