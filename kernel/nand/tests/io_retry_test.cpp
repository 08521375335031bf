// Read-retry setters: the register bytes each step leaves in the chip.
#include <algorithm>
#include <cstring>

#include "io_fixture.h"

namespace nandio {
namespace {

// Checks the read-retry setters against a simulated chip. Apart from the last, the tests put a
// chip in place and identify it first, because identification fills sNAND_IO_DeviceInfo and picks
// the setter. They then call the setter step by step and compare its return value, fReadRetryNow
// and the bytes the chip holds. The Hynix setters keep a running index between calls, so the order
// of calls, closing calls included, decides which set a step loads.
const uint8_t kSamsung[15][4] = {
    {0x00, 0x00, 0x00, 0x00}, {0x05, 0x0A, 0x00, 0x00}, {0x28, 0x00, 0xEC, 0xD8}, {0xED, 0xF5, 0xED, 0xE6},
    {0x0A, 0x0F, 0x05, 0x00}, {0x0F, 0x0A, 0xFB, 0xEC}, {0xE8, 0xEF, 0xE8, 0xDC}, {0xF1, 0xFB, 0xFE, 0xF0},
    {0x0A, 0x00, 0xFB, 0xEC}, {0xD0, 0xE2, 0xD0, 0xC2}, {0x14, 0x0F, 0xFB, 0xEC}, {0xE8, 0xFB, 0xE8, 0xDC},
    {0x1E, 0x14, 0xFB, 0xEC}, {0xFB, 0xFF, 0xFB, 0xF8}, {0x07, 0x0C, 0x02, 0x00},
};

// Adds up the write flags of the whole log, so the log must be cleared just before the calls to be
// measured.
size_t Writes()
{
    size_t n = 0;
    for (size_t i = 0; i < nfcsim_log_count(); i++)
        n += nfcsim_log_at(i)->write;
    return n;
}

TEST_F(NandIoTest, SamsungStepsThroughItsTable)
{
    nfcsim_chip *chip = Put(0, "K9GBG08U0B");
    ASSERT_TRUE(Identify());
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    ASSERT_EQ(dev->fnSetReadRetry, &NAND_IO_Samsung_SetReadRetry);
    // Same order as the columns of kSamsung: step 3 must leave 0xED in 0xA7, 0xF5 in 0xA4, 0xED in
    // 0xA5 and 0xE6 in 0xA6.
    const uint8_t regs[4] = {0xA7, 0xA4, 0xA5, 0xA6};
    for (int step = 1; step <= 14; step++) {
        SCOPED_TRACE(step);
        ASSERT_EQ(NAND_IO_Samsung_SetReadRetry(dev, step), 1);
        EXPECT_EQ(dev->fReadRetryNow, 1);
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(chip->regs[regs[r]], kSamsung[step][r]);
    }
    EXPECT_EQ(NAND_IO_Samsung_SetReadRetry(dev, 15), 0);
    EXPECT_EQ(dev->fReadRetryNow, 0);
    EXPECT_EQ(chip->regs[0xA7], kSamsung[14][0]); // step 15 writes nothing
    // Step 0 ends the retry by putting row 0, all zeros, back. Its answer is 0 here, while the
    // Micron setter answers 1.
    EXPECT_EQ(NAND_IO_Samsung_SetReadRetry(dev, 0), 0);
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(chip->regs[regs[r]], 0);
    uint8_t cmds[64];
    size_t n = nfcsim_commands(0, cmds, sizeof(cmds));
    // With no command logged, n - 1 would wrap around and index far outside cmds.
    ASSERT_GT(n, 0u);
    EXPECT_EQ(cmds[n - 1], 0xA1);
}

TEST_F(NandIoTest, MicronSetFeature)
{
    nfcsim_chip *chip = Put(0, "MT29F32G08CBADA");
    ASSERT_TRUE(Identify());
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    ASSERT_EQ(dev->fnSetReadRetry, &NAND_IO_Micron_SetReadRetry);
    for (int step = 1; step <= 7; step++) {
        EXPECT_EQ(dev->fnSetReadRetry(dev, step), 1);
        // The step number itself is the first feature byte and the other three stay zero, so step
        // 3 gives {3, 0, 0, 0}.
        const uint8_t want[4] = {uint8_t(step), 0, 0, 0};
        EXPECT_EQ(memcmp(chip->feature, want, 4), 0) << step;
        EXPECT_EQ(dev->fReadRetryNow, 1);
    }
    nfcsim_log_clear();
    EXPECT_EQ(dev->fnSetReadRetry(dev, 8), 0);
    EXPECT_EQ(nfcsim_log_count(), 0u); // the chip is not touched
    EXPECT_EQ(dev->fnSetReadRetry(dev, 0), 1);
    EXPECT_EQ(chip->feature[0], 0);
    EXPECT_EQ(dev->fReadRetryNow, 0);
}

TEST_F(NandIoTest, Hynix26nmDerivesSetsAndContinuesAcrossReads)
{
    nfcsim_chip *chip = Put(0, "H27UBG8T2B");
    const uint8_t v[4] = {0x10, 0x20, 0x30, 0x40};
    const uint8_t regs[4] = {0xA7, 0xAD, 0xAE, 0xAF};
    // The registers must be seeded before Identify, which reads these defaults and derives the
    // retry tables from them.
    for (int r = 0; r < 4; r++)
        chip->regs[regs[r]] = v[r];
    ASSERT_TRUE(Identify());
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    ASSERT_EQ(dev->fnSetReadRetry, &NAND_IO_Hynix_SetReadRetry_For_26nm);
    // Row 0 is the default; the others are offsets from it or a plain zero. For 0xAE, 0x30 + 0x0A
    // gives 0x3A in row 1 and 0x30 - 0x07 gives 0x29 in row 2.
    const uint8_t want[7][4] = {
        {0x10, 0x20, 0x30, 0x40},
        {0x10, 0x26, 0x3A, 0x46},
        {0x00, 0x1D, 0x29, 0x38},
        {0x00, 0x1A, 0x23, 0x31},
        {0x00, 0x17, 0x1C, 0x29},
        {0x00, 0x00, 0x16, 0x22},
        {0x00, 0x00, 0x10, 0x1B},
    };
    const uint8_t *tables[4] = {sNAND_IO_ReadRetryReg_1, sNAND_IO_ReadRetryReg_2, sNAND_IO_ReadRetryReg_3,
                                sNAND_IO_ReadRetryReg_4};
    // The driver keeps one table per register, indexed by entry, so the indices are swapped
    // against want.
    for (int e = 0; e < 7; e++)
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(tables[r][e], want[e][r]) << "entry " << e << " register " << r;

    // Tells which entry is loaded from three registers, which differ in every row; 0xA7 is left
    // out. A mix of entries gives -1.
    auto entryInChip = [&]() {
        for (int e = 0; e < 7; e++)
            if (chip->regs[0xAD] == want[e][1] && chip->regs[0xAE] == want[e][2] && chip->regs[0xAF] == want[e][3])
                return e;
        return -1;
    };
    // A read failing at every step, then the next one: the index runs on
    // over the six retry entries (entry 0 is the default read).
    std::vector<int> used;
    for (int step = 1; step <= 6; step++) {
        ASSERT_EQ(dev->fnSetReadRetry(dev, step), 1);
        used.push_back(entryInChip());
    }
    EXPECT_EQ(dev->fnSetReadRetry(dev, 7), 0);
    EXPECT_EQ(dev->fnSetReadRetry(dev, 0), 0);
    EXPECT_EQ(entryInChip(), 0);
    EXPECT_EQ(dev->fReadRetryNow, 0);
    ASSERT_EQ(dev->fnSetReadRetry(dev, 1), 1);
    used.push_back(entryInChip());
    // The starting entry is left open; only the succession counts. Entry 3 is followed by 4, and 6
    // by 1, also across the closing call before the seventh value.
    for (size_t i = 1; i < used.size(); i++)
        EXPECT_EQ(used[i], used[i - 1] % 6 + 1) << i;
    std::vector<int> seen(used.begin(), used.begin() + 6);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(NandIoTest, Hynix20nmUsesTheFirstGoodOtpCopy)
{
    struct Case {
        const char *chip;
        uint8_t addr[8];
    } cases[] = {
        {"H27UCG8T2A", {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD, 0xAE, 0xAF}},  // A-die
        {"H27UBG8T2C", {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}},  // B/C-die
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        // Both chips run in one test body, so the fixture is rebuilt by hand to keep the first
        // chip's state out of the second case.
        TearDown();
        SetUp();
        nfcsim_chip *chip = Put(0, c.chip);
        HynixOtp(chip, 2, 64, 0x1); // copy 0 broken, copy 1 good
        ASSERT_TRUE(Identify());
        hu_klog_clear();
        // Identification is repeated into a separate structure with an empty log, so that the
        // counts below belong to exactly one pass.
        NAND_IO_DEVINFO once{};
        ASSERT_EQ(NAND_IO_GetDeviceInfo(0, &once), NAND_IO_SUCCESS);
        EXPECT_EQ(hu_klog_count("[NAND\t\t] Read-Retry Parameter Set 0 is Broken ! \n"), 1u);
        EXPECT_EQ(hu_klog_count("is Broken"), 1u);
        // The expected 32 carries copy number 1 above the low five bits, which shows that the
        // table was loaded from copy 1.
        EXPECT_EQ(sNAND_IO_ReadRetryRegOfOTP[0], (1 << 5) + 0);
        NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
        // Index restarts at the closing call: steps 1..8 use sets 1..7, then 0.
        ASSERT_EQ(dev->fnSetReadRetry(dev, 0), 0);
        for (int step = 1; step <= 8; step++) {
            ASSERT_EQ(dev->fnSetReadRetry(dev, step), 1);
            int set = step % 8;
            // Sets lie one after the other, eight bytes each: step 3, register 2 is compared with
            // byte 3 * 8 + 2 = 26.
            for (int r = 0; r < 8; r++)
                EXPECT_EQ(chip->regs[c.addr[r]], sNAND_IO_ReadRetryRegOfOTP[set * 8 + r]) << step;
        }
        EXPECT_EQ(dev->fnSetReadRetry(dev, 9), 0);
        for (int r = 0; r < 8; r++)
            EXPECT_EQ(chip->regs[c.addr[r]], sNAND_IO_ReadRetryRegOfOTP[r]);
        EXPECT_EQ(dev->fReadRetryNow, 0);
    }
}

TEST_F(NandIoTest, Hynix16nmNeedsAGoodCopy)
{
    nfcsim_chip *chip = Put(0, "H27UBG8T2D");
    // The last argument is a mask of broken copies: 0xFF spoils all eight, 0x0 further down none.
    HynixOtp(chip, 16, 32, 0xFF);
    EXPECT_FALSE(Identify());
    NAND_IO_DEVINFO dev{};
    hu_klog_clear();
    // Called directly because Identify only tells success from failure, not which error came back.
    EXPECT_EQ(NAND_IO_GetDeviceInfo(0, &dev), NAND_IO_ERROR_FAIL_TO_SET_RRT);
    EXPECT_EQ(hu_klog_count("is Broken"), 8u);

    HynixOtp(chip, 16, 32, 0x0);
    ASSERT_TRUE(Identify());
    NAND_IO_DEVINFO *d = &sNAND_IO_DeviceInfo;
    // Closing first restarts the index, so step 1 loads set 1. Sets have four bytes on this chip,
    // hence the offset 4 below.
    ASSERT_EQ(d->fnSetReadRetry(d, 0), 0);
    ASSERT_EQ(d->fnSetReadRetry(d, 1), 1);
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(chip->regs[0x38 + r], sNAND_IO_ReadRetryRegOfOTP[4 + r]);
}

TEST_F(NandIoTest, PowerFailureHoldsWriteProtection)
{
    nfcsim_chip *chip = Put(0, "H27UBG8T2B");
    ASSERT_TRUE(Identify());
    NAND_IO_DEVINFO *dev = &sNAND_IO_DeviceInfo;
    // Power is cut only after identification, so the failure meets the setter alone; the 16 nm
    // part below cuts it beforehand.
    SetPowerInput(false);
    nfcsim_log_clear();
    EXPECT_EQ(dev->fnSetReadRetry(dev, 1), 0); // the setter gives up
    EXPECT_EQ(Writes(), 0u);
    EXPECT_NE(Log().find("Power Failure Detected"), std::string::npos);

    // 16 nm: identification fails while the line cannot be released.
    TearDown();
    SetUp();
    chip = Put(0, "H27UBG8T2D");
    HynixOtp(chip, 16, 32, 0);
    SetPowerInput(false);
    NAND_IO_DEVINFO d{};
    NAND_IO_Init();
    EXPECT_EQ(NAND_IO_GetDeviceInfo(0, &d), NAND_IO_ERROR_WRITE_PROTECTED);
}

TEST(NandIoRetry, VerifyInverse)
{
    const uint8_t p[3] = {0x00, 0x5A, 0xFF};
    const uint8_t good[3] = {0xFF, 0xA5, 0x00};
    // One flipped bit is enough to fail: the inverse of 0x5A is 0xA5, not 0xA4.
    const uint8_t bad[3] = {0xFF, 0xA4, 0x00};
    EXPECT_TRUE(NAND_IO_Hynix_VerifyReadRetryParameter(p, good, 3));
    EXPECT_FALSE(NAND_IO_Hynix_VerifyReadRetryParameter(p, bad, 3));
}

} // namespace
} // namespace nandio
