// Board layer: pin set-up, the write-protect line under gpio_lock and the
// power-failure hold.
#include <cstring>

#include "fixture.h"

namespace nandtest {
namespace {

constexpr uint32_t kGpio = 0xF5200000u;
// Ports lie 64 bytes apart, so Reg(1, off) reads kGpio + 64 + off.
uint32_t Reg(uint32_t port, uint32_t off) { return hu_readl(kGpio + port * 64 + off); }

TEST(Board, InitSetsPinsAndPortStatus)
{
    hu_kernel_reset();
    uint32_t status = 0;
    NAND_BD_Init(&status);
    EXPECT_EQ(status, 0x13u);
    EXPECT_EQ(Reg(0, NAND_GPIO_FN0), 0x11111111u);
    EXPECT_EQ(Reg(0, NAND_GPIO_FN1), 0x00111111u);
    EXPECT_EQ(Reg(0, NAND_GPIO_FN2) & 0xF, 1u);
    // 0x004000FF is bits 0 to 7 plus bit 22, the supply input, whose bit in EN must stay clear.
    EXPECT_EQ(Reg(0, NAND_GPIO_PE), 0x004000FFu);
    EXPECT_EQ(Reg(0, NAND_GPIO_PS), 0x004000FFu);
    EXPECT_EQ(Reg(0, NAND_GPIO_EN) & (1u << 22), 0u);
    EXPECT_EQ(Reg(0, NAND_GPIO_CD0), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(0, NAND_GPIO_CD1) & 3u, 3u);
    EXPECT_EQ(Reg(1, NAND_GPIO_FN1) & 0xF, 0u);
    EXPECT_EQ(Reg(1, NAND_GPIO_EN) & (1u << 8), 1u << 8);
    EXPECT_EQ(NAND_BD_Get_CSCountMax(), 2);
    EXPECT_EQ(NAND_Util_GetShiftValueForFastMultiPly(64, 10), 6u);
}

// Records who held gpio_lock, and whether interrupts were off, at each port-B write.
struct Watch {
    std::vector<std::string> holders;
    std::vector<int> irq_off;
    uint32_t regs[64] = {};
} g_watch;

// Offsets are in bytes and regs holds words: the 256 registered bytes fill its 64 entries, and
// port B starts at byte 64, which is regs[16].
uint32_t WatchRead(void *, uint32_t off) { return g_watch.regs[off / 4]; }
void WatchWrite(void *, uint32_t off, uint32_t v)
{
    if (off >= 64 && off < 128) {
        // The holder is read during the write itself, while the lock is still taken. No holder
        // becomes an empty string, because a std::string cannot be built from null.
        const char *h = hu_spin_holder(&gpio_lock);
        g_watch.holders.push_back(h ? h : "");
        g_watch.irq_off.push_back(irqs_disabled());
    }
    g_watch.regs[off / 4] = v;
}

TEST(Board, PortBWritesHoldGpioLockWithInterruptsOff)
{
    hu_kernel_reset();
    g_watch = Watch{};
    g_watch.regs[0] = 1u << 22; // supply good
    ASSERT_EQ(hu_io_register(kGpio, 256, WatchRead, WatchWrite, nullptr), 0);
    uint32_t status;
    NAND_BD_Init(&status);
    EXPECT_EQ(NAND_BD_Disable_WP_Port(), 1);
    EXPECT_EQ(g_watch.regs[16] & (1u << 8), 1u << 8);
    NAND_BD_Enable_WP_Port();
    EXPECT_EQ(g_watch.regs[16] & (1u << 8), 0u);
    // Two writes come from NAND_BD_Init (entries 0 and 1), then one from each write-protect call.
    // Another port-B write in the board code would shift these indexes.
    ASSERT_EQ(g_watch.holders.size(), 4u);
    EXPECT_EQ(g_watch.holders[0], "NAND_BD_Init");
    EXPECT_EQ(g_watch.holders[2], "NAND_BD_Disable_WP_Port");
    EXPECT_EQ(g_watch.holders[3], "NAND_BD_Enable_WP_Port");
    for (int off : g_watch.irq_off)
        EXPECT_TRUE(off);
    EXPECT_EQ(hu_spin_holder(&gpio_lock), nullptr);
    EXPECT_FALSE(irqs_disabled());
    hu_kernel_reset();
}

class PowerFail : public NandTest {};

TEST_F(PowerFail, ProgramWaitsForTheSupply)
{
    CreateSim({"K9F1G08U0D", 48, 1});
    ASSERT_EQ(Mount(), 0);
    // The supply reads low for 5 polls and then good, which gives the five loop lines expected
    // below.
    nandsim_set_power_input(0, 5);
    hu_klog_clear();
    ASSERT_EQ(Write(0, 4, 1), 0);
    EXPECT_EQ(hu_klog_count("Power Failure Detected !!!!!"), 1u);
    EXPECT_EQ(hu_klog_count("Go to Wile Loop......."), 5u);
    EXPECT_EQ(hu_klog_count("Reset Key was Released."), 1u);
    // The model holds one generation per sector, 0 for never written, so checking 8 sectors also
    // covers the 4 behind the write.
    std::vector<uint32_t> model(Sectors(), 0);
    for (int i = 0; i < 4; i++)
        model[i] = 1;
    ExpectContent(0, 8, model);
}

TEST_F(PowerFail, HeldTooLongEndsTheWriteWithoutBlamingABlock)
{
    CreateSim({"K9F1G08U0D", 48, 1});
    ASSERT_EQ(Mount(), 0);
    ASSERT_EQ(Write(0, 4, 1), 0);
    uint32_t saved = guiNAND_BD_PowerFailPollMax;
    // Bounds the hold, since this supply stays low until it is set good again. The checks up to
    // the restore are EXPECT: a failing ASSERT would return and leave the limit changed for later
    // tests.
    guiNAND_BD_PowerFailPollMax = 20;
    nandsim_set_power_input(0, 0);
    hu_klog_clear();
    nandsim_counters before, after;
    nandsim_get_counters(&before);
    EXPECT_EQ(Write(0, 4, 2), QNFTL_ERROR_WRITE);
    EXPECT_EQ(Write(100, 40, 2), QNFTL_ERROR_WRITE);
    nandsim_get_counters(&after);
    guiNAND_BD_PowerFailPollMax = saved;
    // Neither refused write may touch the flash, nor be taken for a block failure, which would
    // retire or move a good block.
    EXPECT_EQ(after.programs, before.programs);
    EXPECT_EQ(after.erases, before.erases);
    EXPECT_EQ(hu_klog_count("is registered"), 0u);
    EXPECT_EQ(hu_klog_count("Move block because of write failure"), 0u);
    nandsim_set_power_input(1, 0);
    std::vector<uint32_t> model(Sectors(), 0);
    for (int i = 0; i < 4; i++)
        model[i] = 1;
    ExpectContent(0, 8, model);
    ASSERT_EQ(Write(0, 4, 3), 0);
    for (int i = 0; i < 4; i++)
        model[i] = 3;
    // Mounting again shows that generation 3 was stored and that the refused sectors 100 to 139
    // still read as unwritten.
    ASSERT_EQ(Mount(), 0);
    ExpectContent(0, 8, model);
    ExpectContent(100, 40, model);
}

}  // namespace
}  // namespace nandtest
