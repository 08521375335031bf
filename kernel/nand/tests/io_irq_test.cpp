// Interrupt-driven transfers: the block driver double delivers the
// simulator's interrupt line from the wait step; stray, late and wrong-state
// interrupts, signals during waits, bounded waits.
#include <cstring>
#include <random>

#include "bd_double.h"
#include "io_fixture.h"
#include "nandsim.h"

namespace nandio {
namespace {

constexpr uint32_t kRb = 1u << 31, kWdma = 1u << 30, kRdma = 1u << 29;

u32 NfcRead(u32 off) { return hu_readl(hu_io_base(HU_IO_NFC) + off); }

class IrqTest : public NandIoTest {
protected:
    NAND_IO_DEVINFO *dev_ = &sNAND_IO_DeviceInfo;
    nand_bd_double *bd_ = nullptr;

    void Chip(const char *name, uint32_t mode, bool irq = true)
    {
        ASSERT_EQ(nand_bd_double_attach(32768, irq ? 1 : 0), 0);
        bd_ = nand_bd_double_state();
        Put(0, name);
        ASSERT_EQ(nfcsim_flash_setup(Row(name), 4), 0);
        ASSERT_TRUE(Identify()) << Log();
        // The FTL sets the shift from the reported geometry.
        while ((1u << obj_.uiPagesPerBlockShift) < obj_.uiPagesPerBlock)
            obj_.uiPagesPerBlockShift++;
        obj_.uiCurrentDieIndex = 0;
        sNAND_IO_uiTransperMode = mode;
    }
    void TearDown() override
    {
        guiNAND_IO_IrqWaitMax = 20;
        sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;
        nand_bd_double_detach();
        NandIoTest::TearDown();
    }
    std::vector<uint32_t> Random(size_t bytes, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint32_t> v(bytes / 4);
        for (auto &w : v)
            w = rng();
        return v;
    }
    void ExpectIdle()
    {
        NAND_ISR_INFO_T *r = NAND_IO_GetISRStructure();
        EXPECT_EQ(r->ubIsRun, 0);
        EXPECT_EQ(r->uiState, 0u);
    }
};

TEST_F(IrqTest, RoundTripsCarriedByTheInterruptPerModeAndChip)
{
    struct Case {
        const char *chip;
        uint32_t mode;
    } cases[] = {
        {"K9F1G08U0D", NAND_IO_TRANSPER_GDMA_MODE}, {"K9GBG08U0A", NAND_IO_TRANSPER_GDMA_MODE},
        {"K9F1G08U0D", NAND_IO_TRANSPER_NDMA_MODE}, {"K9GBG08U0A", NAND_IO_TRANSPER_NDMA_MODE},
        {"MT29F16G08CBACA", NAND_IO_TRANSPER_NDMA_MODE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " mode " + std::to_string(c.mode));
        TearDown();
        SetUp();
        Chip(c.chip, c.mode);
        const uint32_t ps = dev_->Feature.PageSize, page = 5;
        std::vector<uint32_t> data = Random(ps, 3), back(ps / 4);
        const uint32_t tag[3] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
        uint32_t tagBack[3] = {};
        ASSERT_EQ(NAND_IO_WritePage(&obj_, page, data.data(), tag, 12, 0), 1) << Log();
        unsigned afterWrite = bd_->delivered;
        // GDMA: one interrupt per codeword and the closing ready/busy one;
        // page DMA: the run and the ready/busy one.
        const unsigned cw = dev_->usCodewordsPerPage;
        EXPECT_EQ(afterWrite, c.mode == NAND_IO_TRANSPER_GDMA_MODE ? cw + 1 : 2u);
        ExpectIdle();
        // Two bit errors in a codeword are corrected and reported.
        auto *raw = const_cast<uint8_t *>(nandsim_raw(0, page));
        raw[10] ^= 0x01;
        raw[20] ^= 0x80;
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, page, back.data(), tagBack, 12, 0), 1) << Log();
        EXPECT_EQ(back, data);
        EXPECT_EQ(0, memcmp(tag, tagBack, 12));
        EXPECT_EQ(_NAND_IO_GetEccErrorBitCount(), 2u);
        EXPECT_EQ(bd_->delivered - afterWrite, c.mode == NAND_IO_TRANSPER_GDMA_MODE ? cw : 1u);
        ExpectIdle();
        ASSERT_EQ(NAND_IO_EraseBlock(&obj_, 0), 1);
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, page, back.data(), tagBack, 12, 0), 1) << Log();
        EXPECT_EQ(back, std::vector<uint32_t>(ps / 4, 0xFFFFFFFFu));
        EXPECT_EQ(Log().find("Unexpected"), std::string::npos) << Log();
        EXPECT_EQ(NfcRead(0x064) & (kRb | kWdma | kRdma), 0u); // no enable left behind
    }
}

TEST_F(IrqTest, InterruptWhileIdleClearsEveryFlagAndEnable)
{
    Chip("K9F1G08U0D", NAND_IO_TRANSPER_NDMA_MODE);
    hu_writel(kRb | kRdma, hu_io_base(HU_IO_NFC) + 0x064);
    nfcsim_raise_irq(kRdma | (1u << 13));
    ASSERT_NE(nfcsim_irq_line(), 0u);
    hu_klog_clear();
    NAND_IO_ISR();
    EXPECT_NE(Log().find("[NAND\t\t] \n Unexpected  Interrupt Routine \n"), std::string::npos);
    EXPECT_NE(Log().find("[NAND\t\t] [NFC_IRQCFG:0xA0000000] [NFC_IRQ:0x20002000] \n"), std::string::npos) << Log();
    EXPECT_EQ(NfcRead(0x064) & (kRb | kWdma | kRdma), 0u);
    EXPECT_EQ(NfcRead(0x068), 0u);
    EXPECT_EQ(nfcsim_irq_line(), 0u);
}

// A signal during a wait neither ends the transfer nor is lost: the wait
// goes on with all signals blocked and restores the mask when it ends.
TEST_F(IrqTest, SignalDuringAWait)
{
    struct Case {
        uint32_t mode;
        unsigned hold;
        const char *message;
        bool write;
    } cases[] = {
        {NAND_IO_TRANSPER_NDMA_MODE, 5, "[NAND\t\t]  Read Interrupt Wakeup \n", false},
        {NAND_IO_TRANSPER_NDMA_MODE, 5, "[NAND\t\t]  Write Interrupt Wakeup \n", true},
        // GDMA: a slice ending without completion also blocks and prints.
        {NAND_IO_TRANSPER_GDMA_MODE, 150, "[NAND\t\t]  Write Interrupt Wakeup - go sleep again\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        Chip("K9F1G08U0D", c.mode);
        const uint32_t ps = dev_->Feature.PageSize;
        std::vector<uint32_t> data = Random(ps, 9), back(ps / 4);
        const uint32_t tag[3] = {1, 2, 3};
        uint32_t tagBack[3];
        if (!c.write) {
            ASSERT_EQ(NAND_IO_WritePage(&obj_, 2, data.data(), tag, 12, 0), 1);
        }
        static unsigned s_signalAt;
        s_signalAt = bd_->steps + 2;
        bd_->on_step = [](void *, unsigned step) {
            if (step == s_signalAt)
                hu_kernel_raise_signal(2);
        };
        bd_->hold = c.hold;
        hu_klog_clear();
        if (c.write) {
            ASSERT_EQ(NAND_IO_WritePage(&obj_, 2, data.data(), tag, 12, 0), 1) << Log();
            bd_->on_step = nullptr;
            ASSERT_EQ(NAND_IO_ReadPage(&obj_, 2, back.data(), tagBack, 12, 0), 1);
        } else {
            ASSERT_EQ(NAND_IO_ReadPage(&obj_, 2, back.data(), tagBack, 12, 0), 1) << Log();
        }
        EXPECT_EQ(back, data);
        EXPECT_GE(hu_klog_count(c.message), 1u) << Log();
        EXPECT_EQ(hu_kernel_blocked_signals(), 0ull);      // unblocked at the end
        EXPECT_EQ(hu_kernel_pending_signals(), 1ull << 1); // still there for the caller
        hu_kernel_clear_signals();
        ExpectIdle();
    }
}

// A GDMA interrupt in the wrong state or with no codeword left is reported
// and ignored; the bounded wait then ends the transfer, and a late
// interrupt meets the idle record.
TEST_F(IrqTest, GdmaInterruptInTheWrongStateOrWithNothingLeftEndsByTheBound)
{
    enum Fault { kWrongState, kNothingLeft };
    for (Fault f : {kWrongState, kNothingLeft}) {
        SCOPED_TRACE(f);
        TearDown();
        SetUp();
        Chip("K9F1G08U0D", NAND_IO_TRANSPER_GDMA_MODE);
        const uint32_t ps = dev_->Feature.PageSize;
        std::vector<uint32_t> data = Random(ps, 4), back(ps / 4);
        const uint32_t tag[3] = {1, 2, 3};
        uint32_t tagBack[3];
        ASSERT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 1);
        guiNAND_IO_IrqWaitMax = 2;
        static Fault s_fault;
        s_fault = f;
        bd_->on_step = [](void *, unsigned) {
            NAND_ISR_INFO_T *r = NAND_IO_GetISRStructure();
            if (s_fault == kWrongState && r->uiState == NAND_IO_ISR_READ)
                r->uiState = NAND_IO_ISR_WRITE;
            if (s_fault == kNothingLeft && r->uiState == NAND_IO_ISR_READ)
                r->usPPagesLeft = 0;
        };
        hu_klog_clear();
        NAND_IO_SuppressMessage(1);
        EXPECT_EQ(NAND_IO_ReadPage(&obj_, 1, back.data(), tagBack, 12, 0), 0);
        NAND_IO_SuppressMessage(0);
        EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
        EXPECT_NE(Log().find(f == kWrongState ? "[NAND\t\t] wrong state with read irq. (state=1)\n"
                                              : "[NAND\t\t] no pages left to read\n"),
                  std::string::npos)
            << Log();
        ExpectIdle();
        EXPECT_EQ(NfcRead(0x050) & (1u << 17), 0u); // ECC engine off as after a normal run
        bd_->on_step = nullptr;
        // The late interrupt: the controller raises it after the waiter gave up.
        hu_writel(kRdma, hu_io_base(HU_IO_NFC) + 0x064);
        nfcsim_raise_irq(kRdma);
        hu_klog_clear();
        NAND_IO_ISR();
        EXPECT_NE(Log().find("Unexpected  Interrupt Routine"), std::string::npos);
        EXPECT_EQ(nfcsim_irq_line(), 0u);
        // The next transfer runs normally.
        guiNAND_IO_IrqWaitMax = 20;
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, 1, back.data(), tagBack, 12, 0), 1) << Log();
        EXPECT_EQ(back, data);
    }
}

// Interrupts that never come: the page-DMA wait and the ready/busy wait end
// after the bound with the time-out result.
TEST_F(IrqTest, LostInterruptsEndAfterTheBound)
{
    Chip("K9F1G08U0D", NAND_IO_TRANSPER_NDMA_MODE);
    const uint32_t ps = dev_->Feature.PageSize;
    std::vector<uint32_t> data = Random(ps, 5), back(ps / 4);
    const uint32_t tag[3] = {1, 2, 3};
    uint32_t tagBack[3];
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 1);
    guiNAND_IO_IrqWaitMax = 3;
    bd_->hold = ~0u;
    NAND_IO_SuppressMessage(1);
    EXPECT_EQ(NAND_IO_ReadPage(&obj_, 1, back.data(), tagBack, 12, 0), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
    ExpectIdle();
    EXPECT_EQ(NfcRead(0x050) & (1u << 19), 0u); // page DMA off
    // No ready/busy interrupt and a chip that stays busy: the erase gives up.
    nfcsim_chip_at(0)->stuck_busy = 1;
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 0), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_READ_STATUS_TIMEOUT);
    EXPECT_NE(Log().find("ready/busy interrupt wait timed out"), std::string::npos);
    ExpectIdle();
    EXPECT_EQ(NfcRead(0x064) & kRb, 0u);
    // Ready without its interrupt: found by the status poll after one slice.
    nfcsim_chip_at(0)->stuck_busy = 0;
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 0), 1) << Log();
    NAND_IO_SuppressMessage(0);
    bd_->hold = 0;
    guiNAND_IO_IrqWaitMax = 20;
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 1, back.data(), tagBack, 12, 0), 1) << Log();
    EXPECT_EQ(back, std::vector<uint32_t>(ps / 4, 0xFFFFFFFFu));
}

TEST_F(IrqTest, InitAndEnableFollowTheDriversMode)
{
    ASSERT_EQ(nand_bd_double_attach(32768, 0), 0);
    EXPECT_NE(Log().find("[NAND\t\t] ! IRQ_Init ! \n"), std::string::npos);
    NAND_IO_IRQ_Init(0); // polled driver: enabling does nothing
    NAND_IO_IRQ_Enable(1);
    Put(0, "K9F1G08U0D");
    ASSERT_EQ(nfcsim_flash_setup(Row("K9F1G08U0D"), 4), 0);
    ASSERT_TRUE(Identify());
    sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_NDMA_MODE;
    const uint32_t ps = sNAND_IO_DeviceInfo.Feature.PageSize;
    std::vector<uint32_t> data = Random(ps, 6);
    const uint32_t tag[3] = {1, 2, 3};
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 0, data.data(), tag, 12, 0), 1);
    EXPECT_EQ(nand_bd_double_state()->delivered, 0u);
    NAND_IO_IRQ_Init(1);
    NAND_IO_IRQ_Enable(1);
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 1);
    EXPECT_EQ(nand_bd_double_state()->delivered, 2u);
    EXPECT_EQ(NAND_IO_GetISRStructure()->wait_complete, 1);
    hu_klog_clear();
    NAND_IO_ISR_Control(2);
    EXPECT_NE(Log().find("[NAND\t\t] [NAND_IO_ISR_Control] Wrong Input Value \n"), std::string::npos);
}

} // namespace
} // namespace nandio
