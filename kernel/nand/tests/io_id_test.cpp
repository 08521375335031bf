// Chip identification, the report to the FTL and bus timing.
#include <algorithm>
#include <cstring>

#include "io_fixture.h"

namespace nandio {
namespace {

// Expected BL1 ECC value for the ECC type in bits 8 to 11 of MediaType: type 3 gives 16, type 7
// gives 512, and types from 8 up give 0.
uint16_t Bl1EccOf(uint32_t type)
{
    static const uint16_t map[8] = {0, 2, 4, 16, 64, 128, 256, 512};
    return type < 8 ? map[type] : 0;
}

TEST_F(NandIoTest, EveryTableRowIdentifies)
{
    for (int m = 0; m < MAX_SUPPORT_MAKER_NAND; m++) {
        for (int r = 0; r < NAND_SupportMakerInfo.MaxSupportNAND[m]; r++) {
            const NAND_IO_FEATURE *row = &NAND_SupportMakerInfo.DevInfo[m][r];
            SCOPED_TRACE(testing::Message() << "maker 0x" << std::hex << NAND_SupportMakerInfo.MakerID[m]
                                            << " row " << std::dec << r << " " << row->DeviceName[0]
                                            << row->DeviceName[1]);
            // One test body covers the whole table, so the fixture is cycled by hand. Each row
            // starts from a reset simulator, and TearDown checks the previous row for protocol
            // errors.
            TearDown();
            SetUp();
            nfcsim_chip *chip = nfcsim_chip_at(0);
            chip->present = 1;
            chip->busy_polls = 1;
            // The wildcard filler changes with the row, 0x11 for row 0 and 0x22 for row 1, so a
            // match cannot depend on one fixed value in those bytes.
            IdOf(row, chip->id, uint8_t(0x11 * (r + 1)));
            // Bits 16 to 23 select the read-retry kind. Kinds 0x08 and 0x10 get an OTP image here,
            // each with its own layout: 2 count bytes with 64-byte sets, or 16 count bytes with
            // 32-byte sets.
            uint32_t retry = (row->MediaType >> 16) & 0xFF;
            if (retry == 0x08)
                HynixOtp(chip, 2, 64, 0);
            if (retry == 0x10)
                HynixOtp(chip, 16, 32, 0);
            hu_klog_clear();
            ASSERT_TRUE(Identify());
            // The newline belongs to the pattern: without it a longer part name that begins with
            // this one would also match.
            EXPECT_NE(Log().find(std::string("[NAND\t\t] ") + row->DeviceName[0] + "\n"), std::string::npos);
            uint32_t type = (row->MediaType >> 8) & 0xF;
            EXPECT_EQ(obj_.uiBytesPerPage, row->PageSize);
            EXPECT_EQ(obj_.uiPagesPerBlock, row->PpB);
            EXPECT_EQ(obj_.uiBlocksPerDie, row->BpD);
            EXPECT_EQ(obj_.uiBadBlockCountMax, row->BBpD);
            EXPECT_EQ(obj_.uiDieCount, row->ucDDPBit ? 2u : 1u);
            // Type 0 has no ECC split, so the codeword is the whole page. Otherwise either of bits
            // 12 and 13 selects 1024 bytes, and neither selects 512.
            EXPECT_EQ(obj_.uiCodeWordSize, type ? ((row->MediaType & 0x3000) ? 1024u : 512u) : row->PageSize);
            EXPECT_EQ(obj_.usBL1_ECCType, Bl1EccOf(type));
            // Rebuilds the expected media type from the row: bit 0 for a single 8-bit chip, 0x10
            // from bit 15, and 0x100000 or 0x200000 when bits 24 to 27 hold 1 or 2.
            uint32_t mt = 1 | ((row->MediaType & 0x8000) ? 0x10 : 0);
            if (((row->MediaType >> 24) & 0xF) == 1)
                mt |= 0x100000;
            if (((row->MediaType >> 24) & 0xF) == 2)
                mt |= 0x200000;
            EXPECT_EQ(obj_.uiBL1_MediaType, mt);
            EXPECT_EQ(obj_.pucMLC_LowerPageTable, row->pucLSBPageTable);
            // A lower-page table lists half the pages of a block, so a 256-page block has 128 safe
            // pages. Rows without a table count every page as safe.
            EXPECT_EQ(obj_.uiSafePagesPerBlock, row->pucLSBPageTable ? row->PpB / 2u : row->PpB);
            EXPECT_EQ(obj_.ucPlaneCount, (row->UsableFunc & 1) ? 2 : 1);
            EXPECT_EQ(!!(obj_.uiFlags & QNFTL_F_READ_RETRY), retry != 0);
            EXPECT_EQ(!!(obj_.uiFlags & QNFTL_F_USE_LOWER_PAGE_ONLY_FOR_BL1), retry != 0);
            EXPECT_EQ(sNAND_IO_DeviceInfo.fnSetReadRetry != nullptr, retry != 0);
            EXPECT_EQ(obj_.ucRowCycle, row->ucRowCycle);
            EXPECT_EQ(sNAND_IO_DeviceInfo.CmdMask, 0x00FF);
            EXPECT_EQ(sNAND_IO_DeviceInfo.ChipNo, 0);
        }
    }
}

TEST_F(NandIoTest, LowerPageTables)
{
    const uint8_t *a = Row("K9GAG08U0E")->pucLSBPageTable;   // 128 pages
    const uint8_t *b = Row("TC58NVG6D2G")->pucLSBPageTable;  // 256 pages
    const uint8_t *c = Row("H27UBG8T2D")->pucLSBPageTable;
    const uint8_t *d = Row("MT29F32G08CBADA")->pucLSBPageTable;
    // The table maps a lower-page index to its page number. Early entries check where the pairing
    // pattern starts and the last entry checks its end; index 127 gives 251, 253 and 249 for the
    // three larger tables, so a swapped table shows up there.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[63], 125);
    EXPECT_EQ(b[4], 6);
    EXPECT_EQ(b[5], 7);
    EXPECT_EQ(b[127], 251);
    EXPECT_EQ(c[127], 253);
    EXPECT_EQ(d[6], 8);
    EXPECT_EQ(d[7], 9);
    EXPECT_EQ(d[127], 249);
}

TEST_F(NandIoTest, SixthIdByteIsAWildcard)
{
    for (uint8_t sixth : {0x00, 0x42, 0xFF}) {
        nfcsim_chip *chip = Put(0, "K9F1G08U0D");
        chip->id[5] = sixth;
        // Cleared on each pass, or the name logged for the previous sixth byte would satisfy the
        // search.
        hu_klog_clear();
        ASSERT_TRUE(Identify());
        EXPECT_NE(Log().find("[NAND\t\t] K9F1G08U0D\n"), std::string::npos);
    }
}

TEST_F(NandIoTest, DdpPartOnTwoChipSelectsReportsFourDies)
{
    Put(0, "K9LCG08U0A");
    Put(1, "K9LCG08U0A");
    ASSERT_TRUE(Identify());
    // Two dies in each package times two chip selects.
    EXPECT_EQ(obj_.uiDieCount, 4u);
    EXPECT_NE(Log().find("[NAND\t\t] IL(Interleaving) Enabled.\n"), std::string::npos);
}

TEST_F(NandIoTest, SideBySideChipsFormOneDevice)
{
    // Gives the port its 16-bit path, which a side-by-side pair needs; TearDown clears it again.
    guiNAND_IO_PortStatusExtra = 0x20;
    Put(0, "K9GBG08U0A", true);
    ASSERT_TRUE(Identify());
    // Page and spare are the sums of both chips: 2 * 8192 and 2 * 640 bytes. The command mask
    // widens to 0xFFFF so that a command reaches both byte lanes.
    EXPECT_EQ(obj_.uiBytesPerPage, 16384u);
    EXPECT_EQ(sNAND_IO_DeviceInfo.Feature.SpareSize, 1280);
    EXPECT_EQ(sNAND_IO_DeviceInfo.CmdMask, 0xFFFF);
    EXPECT_EQ(sNAND_IO_DeviceInfo.Feature.MediaType & 0x4001u, 0x4001u);
    EXPECT_EQ(obj_.uiBL1_MediaType & 0xF, 2u);
}

TEST_F(NandIoTest, SingleChipOnAWidePortDropsThe16BitPath)
{
    guiNAND_IO_PortStatusExtra = 0x20;
    Put(0, "K9F2G08U0C");
    ASSERT_TRUE(Identify());
    EXPECT_EQ(sNAND_IO_DeviceInfo.CmdMask, 0x00FF);
    EXPECT_EQ(obj_.uiBytesPerPage, 2048u);
    // The port's 16-bit path is gone: the data width keeps the 8-bit port.
    NAND_IO_SetDataWidth(0);
    // Checked after the width call, because setting the width must not bring bit 0x400 back once
    // identification has dropped the path.
    EXPECT_EQ(hu_readl(hu_io_base(HU_IO_NFC) + 0x50) & 0x400u, 0u);
}

TEST_F(NandIoTest, WideChipIdentifiesOnlyThroughThe16BitPath)
{
    nfcsim_chip *chip = Put(0, "MT29F2G08ABAEA");
    // The simulated chip now answers on the 16-bit path alone, so the 8-bit tries read 0xff.
    chip->wide = 1;
    EXPECT_FALSE(Identify());
    EXPECT_NE(Log().find("No NAND device found!!! ID:0xff 0xff"), std::string::npos);

    // With the 16-bit path the chip identifies there, and keeps it: the
    // report identifies chip select 0 a second time, which once failed
    // because the side-by-side test had dropped the path.
    guiNAND_IO_PortStatusExtra = 0x20;
    hu_klog_clear();
    ASSERT_TRUE(Identify()) << Log();
    EXPECT_EQ(sNAND_IO_DeviceInfo.IoStatus, 1);
    EXPECT_EQ(sNAND_IO_DeviceInfo.Feature.PageSize, 2048);
    EXPECT_EQ(sNAND_IO_DeviceInfo.Feature.MediaType & 0x4001u, 0x1u); // 16-bit, not a pair
    EXPECT_EQ(sNAND_IO_DeviceInfo.CmdMask, 0x00FF);
    EXPECT_EQ(obj_.uiBL1_MediaType & 0xF, 2u);
    NAND_IO_DEVINFO again{};
    EXPECT_EQ(NAND_IO_GetDeviceInfo(0, &again), NAND_IO_SUCCESS);
    EXPECT_EQ(again.Feature.MediaType & 1u, 1u);
    // Identification leaves the port-width bit set for the 16-bit chip, and
    // the data-width setting keeps it, the port having a 16-bit path.
    EXPECT_NE(hu_readl(hu_io_base(HU_IO_NFC) + 0x50) & 0x400u, 0u);
    NAND_IO_SetDataWidth(1);
    EXPECT_EQ(hu_readl(hu_io_base(HU_IO_NFC) + 0x50) & 0x300u, 0x100u);
    EXPECT_NE(hu_readl(hu_io_base(HU_IO_NFC) + 0x50) & 0x400u, 0u);
}

// Counts how often a command byte was sent to a chip select since the last log clear. The buffer
// is cut to the number of commands returned, so its unused zero bytes are not counted.
size_t CommandCount(int cs, uint8_t cmd)
{
    std::vector<uint8_t> c(1 << 16);
    c.resize(nfcsim_commands(cs, c.data(), c.size()));
    return size_t(std::count(c.begin(), c.end(), cmd));
}

// The report identifies chip select 0 once: a second identification would
// read a read-retry chip's parameter sets from its OTP area a second time.
TEST_F(NandIoTest, ReportIdentifiesChipSelectZeroOnce)
{
    nfcsim_chip *chip = Put(0, "H27UBG8T2C");
    HynixOtp(chip, 2, 64, 0);
    ASSERT_TRUE(Identify()) << Log();
    // Baseline: the commands of one direct identification. The log is cleared before it and again
    // before the full report, so the two counts can be compared.
    NAND_IO_DEVINFO one{};
    nfcsim_log_clear();
    ASSERT_EQ(NAND_IO_GetDeviceInfo(0, &one), NAND_IO_SUCCESS);
    const size_t ids = CommandCount(0, 0x90), otp = CommandCount(0, 0x17);
    // Without this, a chip that never read its OTP area would pass the comparison below as 0 equal
    // to 0.
    ASSERT_GT(otp, 0u);
    nfcsim_log_clear();
    ASSERT_TRUE(Identify()) << Log();
    EXPECT_EQ(CommandCount(0, 0x90), ids);
    EXPECT_EQ(CommandCount(0, 0x17), otp);
    EXPECT_EQ(obj_.uiBytesPerPage, one.Feature.PageSize);
    EXPECT_TRUE(obj_.uiFlags & QNFTL_F_READ_RETRY);
}

// A 16-bit chip with a second chip select wired but empty: counting chip
// selects must not take the 16-bit path away from chip select 0, whose pages
// then still program and read.
TEST_F(NandIoTest, WideChipKeepsItsPathPastAnEmptyChipSelect)
{
    guiNAND_IO_PortStatusExtra = 0x20;
    nfcsim_chip *chip = Put(0, "MT29F2G08ABAEA");
    chip->wide = 1;
    ASSERT_EQ(nfcsim_flash_setup(Row("MT29F2G08ABAEA"), 4), 0);
    // Page transfers use the bus address in dma_t, so the simulator needs its mapping to the
    // fixture's buffer.
    ASSERT_EQ(hu_phys_register(dma_t.dma_addr, dma_t.v_addr, dma_t.buf_size), 0);
    ASSERT_TRUE(Identify()) << Log();
    EXPECT_EQ(obj_.uiDieCount, 1u);
    EXPECT_EQ(sNAND_IO_DeviceInfo.Feature.MediaType & 1u, 1u);
    // Normally the FTL's job after the report: 1 << 6 is 64 pages per block, which puts page 5 in
    // the first block.
    obj_.uiPagesPerBlockShift = 6;
    obj_.uiCurrentDieIndex = 0;
    std::vector<uint32_t> data(2048 / 4), back(2048 / 4);
    // The odd multiplier gives every word a different value, so a shifted or repeated word shows
    // in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint32_t(i * 2654435761u);
    const uint32_t tag[3] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
    uint32_t tagBack[3] = {};
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 5, data.data(), tag, 12, 0), 1) << Log();
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 5, back.data(), tagBack, 12, 0), 1) << Log();
    EXPECT_EQ(data, back);
    EXPECT_EQ(0, memcmp(tag, tagBack, 12));
}

TEST_F(NandIoTest, RefusedChips)
{
    // Expected lines follow the driver's format, which does not pad: a zero byte prints as 0x0.
    // The empty select reads 0xff in all six bytes although its id array here is zero.
    struct Case {
        const char *what;
        bool present;
        uint8_t id[6];
        const char *line;
    } cases[] = {
        {"no chip", false, {}, "[NAND\t\t] No NAND device found!!! ID:0xff 0xff 0xff 0xff 0xff 0xff \n"},
        {"unknown maker", true, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
         "[NAND\t\t] No NAND device found!!! ID:0x12 0x34 0x56 0x78 0x9a 0xbc \n"},
        {"known maker, unknown part", true, {0xEC, 0xF1, 0x00, 0x95, 0x41, 0x00},
         "[NAND\t\t] No NAND device found!!! ID:0xec 0xf1 0x0 0x95 0x41 0x0 \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nfcsim_chip *chip = nfcsim_chip_at(0);
        chip->present = c.present;
        memcpy(chip->id, c.id, 6);
        hu_klog_clear();
        EXPECT_FALSE(Identify());
        EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    }
}

TEST_F(NandIoTest, ChipsTheBuffersCannotHoldAreRefused)
{
    // Two side-by-side 16 KB-page chips: a 32 KB page.
    guiNAND_IO_PortStatusExtra = 0x20;
    Put(0, "TC58TEG5DCJ", true);
    NAND_IO_DEVINFO dev{};
    // This path calls the driver's identification directly to see its error code, which Identify
    // reduces to a bool, so the init call is made here.
    NAND_IO_Init();
    EXPECT_EQ(NAND_IO_GetDeviceInfo(0, &dev), NAND_IO_ERROR_GET_DEVICE_INFO);
    EXPECT_NE(Log().find("[NAND\t\t] page size(=32768B) exceeds the randomize buffer (16384B)\n"),
              std::string::npos)
        << Log();

    // A DMA buffer smaller than a page.
    nfcsim_chip_at(0)->pair = 0;
    // Back to one chip with a 16384-byte page, which just fits the randomize buffer, so the
    // refusal comes from the DMA buffer check.
    guiNAND_IO_PortStatusExtra = 0;
    dma_t.buf_size = 8192;
    hu_klog_clear();
    EXPECT_FALSE(Identify());
    EXPECT_NE(Log().find("[NAND\t\t] DMA buffer(=8192B) is smaller than a page (16384B)\n"), std::string::npos);
}

TEST_F(NandIoTest, StuckBusyChipFailsItsTriesWithinTheLimit)
{
    nfcsim_chip *chip = Put(0, "K9F1G08U0D");
    chip->stuck_busy = 1;
    guiNAND_IO_PollMax = 50;
    unsigned long long before = hu_kernel_delay_us();
    EXPECT_FALSE(Identify());
    // Put back here because TearDown does not restore this limit; a failed EXPECT above still
    // reaches this line.
    guiNAND_IO_PollMax = 100000;
    // Three tries (no 16-bit path), each giving up after its polls.
    EXPECT_LE(hu_kernel_delay_us() - before, 3u * 50u + 10u);
    EXPECT_NE(Log().find("No NAND device found!!!"), std::string::npos);
}

// Timing registers: low fields of the three cycle registers.
struct Timing {
    uint32_t wr, rd, cmd;
};
// Loads the three cycle registers through the driver's setters and reads them back. The mask keeps
// the 4-bit fields at bits 0, 8 and 16, so 0x10503 holds 3, 5 and 1. Call it after identification,
// which computes the timing.
Timing LoadedTiming()
{
    NAND_IO_SetWriteCycleTime();
    NAND_IO_SetReadCycleTime();
    NAND_IO_SetCommCycleTime();
    hu_ioaddr_t nfc = hu_io_base(HU_IO_NFC);
    return {hu_readl(nfc + 0x48) & 0xF0F0Fu, hu_readl(nfc + 0x4C) & 0xF0F0Fu, hu_readl(nfc + 0x44) & 0xF0F0Fu};
}

TEST_F(NandIoTest, BusTiming)
{
    struct Case {
        const char *chip;
        unsigned long mhz;
        uint32_t wr, rd, cmd, capture;
        // Null means that no capture-delay warning may appear. The last case warns about a delay
        // of 8 while the register field holds 7.
        const char *warning;
    } cases[] = {
        {"K9F1G08U0D", 166, 0x0503, 0x0503, 0x10503, 1, nullptr},
        {"K9F1G08U0D", 0, 0x0503, 0x0503, 0x10503, 1, nullptr}, // platform reports 0: 166
        {"K9F1G08U0D", 100, 0x0403, 0x0403, 0x10403, 1, nullptr}, // 15 ns margin, +10 ns write
        {"K9F1G08U0D", 1000, 0x0F0F, 0x0F0F, 0x10F0F, 5, nullptr}, // every field held at 15
        {"K9GAG08U0E", 500, 0x0D08, 0x0F08, 0x10D08, 7, "[NAND\t\t] Warning !!! ucCaptureDelay is 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << " at " << c.mhz << " MHz");
        TearDown();
        SetUp();
        Put(0, c.chip);
        // The clock is given in units of 100 Hz, so 166 MHz is 1660000. It has to be set before
        // Identify, which derives the timing from it.
        hu_kernel_set_bus_clock(FBUS_IO, c.mhz * 10000);
        ASSERT_TRUE(Identify());
        Timing t = LoadedTiming();
        EXPECT_EQ(t.wr, c.wr);
        EXPECT_EQ(t.rd, c.rd);
        EXPECT_EQ(t.cmd, c.cmd);
        EXPECT_EQ(obj_.uiReadCycleRegValue, c.rd);
        EXPECT_EQ(obj_.uiCommCycleRegValue, c.cmd);
        EXPECT_EQ((hu_readl(hu_io_base(HU_IO_NFC) + 0x50) >> 24) & 0xF, c.capture);
        EXPECT_EQ(Log().find("ucCaptureDelay") != std::string::npos, c.warning != nullptr);
        if (c.warning) {
            EXPECT_NE(Log().find(c.warning), std::string::npos);
        }
    }
}

TEST_F(NandIoTest, TimingIsRecomputedOnlyWhenTheClockChanges)
{
    Put(0, "K9F1G08U0D");
    hu_kernel_set_bus_clock(FBUS_IO, 1660000);
    ASSERT_TRUE(Identify());
    // Counts writes to the control register at 0x50, which carries the capture delay; a write
    // there shows that the timing was computed again.
    auto ctrlWrites = [] {
        size_t n = 0;
        for (size_t i = 0; i < nfcsim_log_count(); i++)
            n += nfcsim_log_at(i)->write && nfcsim_log_at(i)->off == 0x50;
        return n;
    };
    // Drops the writes made by identification itself, so the count starts at zero.
    nfcsim_log_clear();
    NAND_IO_BusControl(&sNAND_IO_DeviceInfo);
    NAND_IO_BusControl(&sNAND_IO_DeviceInfo);
    EXPECT_EQ(ctrlWrites(), 0u);
    // 100 MHz: one recomputation, and the read timing becomes 0x0403 as in the 100 MHz case of
    // BusTiming.
    hu_kernel_set_bus_clock(FBUS_IO, 1000000);
    NAND_IO_BusControl(&sNAND_IO_DeviceInfo);
    EXPECT_EQ(ctrlWrites(), 1u);
    EXPECT_EQ(LoadedTiming().rd, 0x0403u);
}

} // namespace
} // namespace nandio
