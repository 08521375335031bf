// Page operations of the chip layer over the controller simulator: page and
// spare round trips, cache sequences, erase, bad-block test and mark, raw
// reads and writes, refusals before identification.
#include <algorithm>
#include <cstring>
#include <random>

#include "io_fixture.h"
#include "nandsim.h"

namespace nandio {
namespace {

// Runs driver calls on a simulated chip and checks them from three sides: the data handed back,
// the state left in sNAND_IO_DeviceInfo, and the simulator's array and command log. A test
// normally starts with Chip(), which must succeed before a page call, because identification fills
// the geometry the test then reads through dev_. Tests that count commands clear the simulator log
// first and collect the bytes with Commands(). The transfer mode and the device info are globals,
// so loops over chips or modes run TearDown() and SetUp() by hand between rounds.
class OpsTest : public NandIoTest {
protected:
    NAND_IO_DEVINFO *dev_ = &sNAND_IO_DeviceInfo;

    // The DMA buffer is registered first so that the GDMA and NDMA modes can reach it, and the
    // flash is set up before Identify() runs on it. The mode is stored last, so it overrides
    // whatever identification left there. An ASSERT that fails in here returns from this helper
    // only; the test body goes on.
    void Chip(const char *name, uint32_t mode = NAND_IO_TRANSPER_MCU_MODE)
    {
        ASSERT_EQ(hu_phys_register(dma_t.dma_addr, dma_t.v_addr, dma_t.buf_size), 0);
        Put(0, name);
        ASSERT_EQ(nfcsim_flash_setup(Row(name), 4), 0);
        ASSERT_TRUE(Identify()) << Log();
        // Finds the smallest shift whose power of two reaches the pages per block: 64 pages give
        // 6, 128 give 7. A count that is no power of two would be rounded up.
        uint32_t shift = 0;
        while ((1u << shift) < obj_.uiPagesPerBlock)
            shift++;
        obj_.uiPagesPerBlockShift = shift;
        obj_.uiCurrentDieIndex = 0;
        sNAND_IO_uiTransperMode = mode;
    }
    // The mode is a global that outlives the fixture, so it goes back to CPU mode before the base
    // class tears down. Without this, a test after a DMA test would inherit its mode.
    void TearDown() override
    {
        sNAND_IO_uiTransperMode = NAND_IO_TRANSPER_MCU_MODE;
        NandIoTest::TearDown();
    }
    // The generator is seeded explicitly, so one seed gives the same words on each run and a
    // failure can be repeated. The size is in bytes and is cut to whole words, so callers pass a
    // multiple of 4.
    std::vector<uint32_t> Random(size_t bytes, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint32_t> v(bytes / 4);
        for (auto &w : v)
            w = rng();
        return v;
    }
    // The buffer starts at 4096 bytes and is then cut to the count the simulator returns. Call
    // nfcsim_log_clear() before the operation under test, or commands from identification are
    // counted too.
    std::vector<uint8_t> Commands()
    {
        std::vector<uint8_t> c(4096);
        c.resize(nfcsim_commands(0, c.data(), c.size()));
        return c;
    }
};

TEST_F(OpsTest, PageAndSpareRoundTripPerChipAndMode)
{
    const uint32_t modes[] = {NAND_IO_TRANSPER_MCU_MODE, NAND_IO_TRANSPER_GDMA_MODE, NAND_IO_TRANSPER_NDMA_MODE};
    for (uint32_t mode : modes)
    for (const char *name : {"K9F1G08U0D", "K9GBG08U0A", "MT29F16G08CBACA"}) {
        SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
        // Each combination needs a fresh simulator and device state, or page 3 would already be
        // programmed by the previous round. The framework's own SetUp and TearDown enclose the
        // first and the last round.
        TearDown();
        SetUp();
        Chip(name, mode);
        const uint32_t ps = dev_->Feature.PageSize, page = 3;
        std::vector<uint32_t> data = Random(ps, 7), back(ps / 4);
        const uint32_t tag[3] = {0x01020304u, 0xA0B0C0D0u, 0x55AA55AAu};
        uint32_t tagBack[3] = {};
        ASSERT_EQ(NAND_IO_WritePage(&obj_, page, data.data(), tag, 12, 0), 1) << Log();
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, page, back.data(), tagBack, 12, 0), 1) << Log();
        EXPECT_EQ(data, back);
        EXPECT_EQ(0, memcmp(tag, tagBack, 12));
        uint32_t spare[3] = {};
        ASSERT_EQ(NAND_IO_ReadSpare(&obj_, page, spare, 12), 1) << Log();
        EXPECT_EQ(0, memcmp(tag, spare, 12));
        // Randomizing chips keep the page scrambled on the flash.
        const uint8_t *raw = nandsim_raw(0, page);
        ASSERT_NE(raw, nullptr);
        // Both sides are booleans, so the check works in two directions: with bit 0x8000 of
        // MediaType set the stored bytes must differ from the data, and with it clear they must be
        // identical.
        EXPECT_EQ(memcmp(raw, data.data(), ps) != 0, (dev_->Feature.MediaType & 0x8000u) != 0);
        // An erased page reads back as all 0xFF.
        std::vector<uint32_t> erased(ps / 4);
        // Page 4 is never programmed in this round. Its content must come back as plain 0xFF even
        // on a randomizing chip, so the read path may not descramble an erased page.
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, page + 1, erased.data(), tagBack, 12, 0), 1) << Log();
        EXPECT_EQ(erased, std::vector<uint32_t>(ps / 4, 0xFFFFFFFFu));
        EXPECT_EQ(nfcsim_protocol_errors(), 0u) << nfcsim_last_protocol_error();
        // Only the GDMA mode wires the channel to the controller's request line.
        EXPECT_EQ(hu_readl(hu_io_base(HU_IO_GDMA) + 0x2C) == 0x40000u, mode == NAND_IO_TRANSPER_GDMA_MODE);
    }
}

TEST_F(OpsTest, CorrectedBitsAreReported)
{
  for (uint32_t mode : {uint32_t(NAND_IO_TRANSPER_MCU_MODE), uint32_t(NAND_IO_TRANSPER_GDMA_MODE),
                        uint32_t(NAND_IO_TRANSPER_NDMA_MODE)}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    Chip("K9GBG08U0A", mode);
    const uint32_t ps = dev_->Feature.PageSize, page = 2;
    std::vector<uint32_t> data = Random(ps, 9), back(ps / 4);
    const uint32_t tag[3] = {1, 2, 3};
    uint32_t tagBack[3];
    ASSERT_EQ(NAND_IO_WritePage(&obj_, page, data.data(), tag, 12, 0), 1);
    // Three bits of the stored page flipped in the array itself.
    auto *raw = const_cast<uint8_t *>(nandsim_raw(0, page));
    ASSERT_NE(raw, nullptr);
    // The pointer leads into the simulator's own array, so these flips bypass programming and
    // leave the stored codes as they were. The read therefore sees a mismatch of exactly three
    // bits.
    raw[10] ^= 0x01;
    raw[700] ^= 0x80;
    raw[1500] ^= 0x10;
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, page, back.data(), tagBack, 12, 0), 1) << Log();
    EXPECT_EQ(data, back);
    // The bounds accept a count kept as a page total, which is 3 here, as well as one kept as the
    // worst codeword, which may be lower. Zero would mean that the correction went unreported.
    EXPECT_GE(_NAND_IO_GetEccErrorBitCount(), 1u);
    EXPECT_LE(_NAND_IO_GetEccErrorBitCount(), 3u);
  }
}

TEST_F(OpsTest, PreReadIssuedUsedAndNotIssuedAfterAFailure)
{
    Chip("K9F1G08U0D", NAND_IO_TRANSPER_NDMA_MODE);
    const uint32_t ps = dev_->Feature.PageSize;
    std::vector<uint32_t> a = Random(ps, 11), b = Random(ps, 12), back(ps / 4);
    const uint32_t tag[3] = {3, 2, 1};
    uint32_t tagBack[3];
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 4, a.data(), tag, 12, 0), 1);
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 5, b.data(), tag, 12, 0), 1);
    nfcsim_log_clear();
    // The last argument asks the driver to issue the read of page 5 once page 4 is in.
    // fReadCommandSent records that this read is pending, and the next ReadPage must use it up
    // instead of sending its own 30.
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 4, back.data(), tagBack, 12, 1), 1);
    EXPECT_EQ(back, a);
    EXPECT_EQ(dev_->fReadCommandSent, 1);
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 5, back.data(), tagBack, 12, 0), 1);
    EXPECT_EQ(back, b);
    EXPECT_EQ(dev_->fReadCommandSent, 0);
    size_t reads = 0;
    for (uint8_t c : Commands())
        reads += c == 0x30;
    EXPECT_EQ(reads, 2u); // one per page: the second came with the first read

    // A page that fails to read issues no read of the next one.
    auto *raw = const_cast<uint8_t *>(nandsim_raw(0, 4));
    // Flips two bits in each of 40 bytes, 80 bits in all, between offsets 0 and 117. That is far
    // more than the 4 bits this chip's code corrects in a codeword, so the read cannot succeed.
    for (int i = 0; i < 40; i++)
        raw[i * 3] ^= 0x11;
    NAND_IO_SuppressMessage(1);
    EXPECT_EQ(NAND_IO_ReadPage(&obj_, 4, back.data(), tagBack, 12, 1), 0);
    // The flag must stay 0 although a pre-read was requested. If it were set, the next ReadPage
    // would skip its own read command and take data that was never fetched.
    EXPECT_EQ(dev_->fReadCommandSent, 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_ECC_CORRECTION_FAILURE);
    NAND_IO_SuppressMessage(0);
}

TEST_F(OpsTest, CacheSequenceClosesAtLastPageOrWithoutNextPage)
{
    Chip("K9GBG08U0A");
    // Cache programming depends on this feature bit. Without it the driver would have no reason to
    // send 15, and the sequence checked below would not apply.
    ASSERT_TRUE(dev_->Feature.UsableFunc & 2u);
    const uint32_t ps = dev_->Feature.PageSize, ppb = dev_->Feature.PpB;
    std::vector<uint32_t> data = Random(ps, 1);
    const uint32_t tag[3] = {4, 5, 6};
    nfcsim_log_clear();
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 0, data.data(), tag, 12, 1), 1);
    EXPECT_EQ(dev_->fCacheProgramed[0], 1);
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 1);
    EXPECT_EQ(dev_->fCacheProgramed[0], 0);
    // The last page of a block never starts a cache program.
    ASSERT_EQ(NAND_IO_WritePage(&obj_, ppb - 1, data.data(), tag, 12, 1), 1);
    EXPECT_EQ(dev_->fCacheProgramed[0], 0);
    std::vector<uint8_t> c = Commands(), closing;
    for (uint8_t b : c)
        if (b == 0x10 || b == 0x15)
            closing.push_back(b);
    // Trace of the three writes: page 0 announces a successor and closes with 15, page 1 has none
    // and closes with 10, and page ppb - 1 announces one but still closes with 10 because the
    // block ends there.
    EXPECT_EQ(closing, (std::vector<uint8_t>{0x15, 0x10, 0x10}));
    std::vector<uint32_t> back(ps / 4);
    uint32_t tagBack[3];
    for (uint32_t p : {0u, 1u, ppb - 1}) {
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, p, back.data(), tagBack, 12, 0), 1) << p;
        EXPECT_EQ(back, data);
    }
}

TEST_F(OpsTest, EraseBadBlockTestAndMark)
{
    Chip("K9F1G08U0D");
    const uint32_t ps = dev_->Feature.PageSize, ppb = dev_->Feature.PpB;
    std::vector<uint32_t> data = Random(ps, 2), back(ps / 4);
    const uint32_t tag[3] = {7, 8, 9};
    uint32_t tagBack[3];
    // Page ppb + 4 lies in block 1, the block erased next. Programming it first makes the 0xFF
    // read below proof of the erase rather than of a page that was never written.
    ASSERT_EQ(NAND_IO_WritePage(&obj_, ppb + 4, data.data(), tag, 12, 0), 1);
    ASSERT_EQ(NAND_IO_EraseBlock(&obj_, 1), 1);
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, ppb + 4, back.data(), tagBack, 12, 0), 1);
    EXPECT_EQ(back, std::vector<uint32_t>(ps / 4, 0xFFFFFFFFu));

    // Only the last page of block 2 carries a marker.
    EXPECT_EQ(NAND_IO_IsBad(&obj_, 2), QNFTL_BLOCK_NORMAL);
    const uint8_t zero[1] = {0};
    // Block 2 spans pages 2 * ppb to 3 * ppb - 1; with 64 pages per block that is 128 to 191.
    // Column ps is the first spare byte, where a single zero byte is enough to make the block
    // count as bad.
    ASSERT_EQ(NAND_IO_WriteUserSizePage(dev_, 3 * ppb - 1, uint16_t(ps), 1, zero), NAND_IO_SUCCESS);
    EXPECT_EQ(NAND_IO_IsBad(&obj_, 2), QNFTL_BLOCK_BAD);

    // Checking the block as normal first ties the later bad result to MarkBad itself. The missing
    // retry text in the log shows that the mark was made without repeats.
    EXPECT_EQ(NAND_IO_IsBad(&obj_, 3), QNFTL_BLOCK_NORMAL);
    NAND_IO_MarkBad(&obj_, 3);
    EXPECT_EQ(NAND_IO_IsBad(&obj_, 3), QNFTL_BLOCK_BAD);
    EXPECT_EQ(Log().find("uiMarkRetryCount"), std::string::npos);
}

TEST_F(OpsTest, RawSevenBytesAndBoundaries)
{
    Chip("K9F1G08U0D");
    const uint32_t ps = dev_->Feature.PageSize, spare = dev_->Feature.SpareSize;
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(NAND_IO_WriteUserSizePage(dev_, 9, 16, 7, seven), NAND_IO_SUCCESS);
    // The eighth byte is a guard. Seven is no multiple of a word, so a read rounded up to 8 bytes
    // would overwrite 0xEE.
    uint8_t back[8] = {0, 0, 0, 0, 0, 0, 0, 0xEE};
    ASSERT_EQ(NAND_IO_ReadUserSizePage(dev_, 9, 16, 7, back), NAND_IO_SUCCESS);
    EXPECT_EQ(0, memcmp(back, seven, 7));
    EXPECT_EQ(back[7], 0xEE);
    // The range ends one byte past the page: with 2048 data and 64 spare bytes it starts at 2109,
    // and four bytes reach 2113 of 2112. Both directions must refuse it instead of shortening the
    // transfer.
    EXPECT_EQ(NAND_IO_WriteUserSizePage(dev_, 9, uint16_t(ps + spare - 3), 4, seven), NAND_IO_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(NAND_IO_ReadUserSizePage(dev_, 9, uint16_t(ps + spare - 3), 4, back), NAND_IO_ERROR_WRONG_PARAMETER);
}

TEST_F(OpsTest, RefusalsBeforeIdentification)
{
    std::vector<uint32_t> buf(1024);
    uint32_t tag[3];
    // Chip() is not called here, so the shift it would derive has to be set by hand for the page
    // calls to have a block geometry.
    obj_.uiPagesPerBlockShift = 6;
    NAND_IO_SetLastError(NAND_IO_SUCCESS);
    EXPECT_EQ(NAND_IO_ReadPage(&obj_, 0, buf.data(), tag, 12, 0), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
    // The last error is global and sticky between calls. Resetting it before the next call makes
    // sure that the code read afterwards was set by that call and not left from the one before.
    NAND_IO_SetLastError(NAND_IO_SUCCESS);
    EXPECT_EQ(NAND_IO_ReadSpare(&obj_, 0, tag, 12), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
    NAND_IO_SetLastError(NAND_IO_SUCCESS);
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 0), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
    EXPECT_EQ(NAND_IO_WritePage(&obj_, 0, buf.data(), tag, 12, 0), 0);
    EXPECT_EQ(NAND_IO_WriteUserSizePage(dev_, 0, 0, 4, buf.data()), NAND_IO_ERROR_DEVICE_IO_IS_NOT_READY);
}

TEST_F(OpsTest, DdpMapsOddDieToRowBitOnChipSelectZero)
{
    Chip("K9LCG08U0A");
    ASSERT_NE(dev_->Feature.ucDDPBit, 0);
    const uint32_t ps = dev_->Feature.PageSize;
    std::vector<uint32_t> data = Random(ps, 4), back(ps / 4);
    const uint32_t tag[3] = {1, 1, 1};
    uint32_t tagBack[3];
    obj_.uiCurrentDieIndex = 1;
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 6, data.data(), tag, 12, 0), 1) << Log();
    // The two dies share one chip select, so die 1 must still address chip 0. The die is told
    // apart by a row address bit, which the driver adds to the caller's page number.
    EXPECT_EQ(dev_->ChipNo, 0);
    EXPECT_EQ(dev_->ucDieIndex, 1);
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 6, back.data(), tagBack, 12, 0), 1);
    EXPECT_EQ(back, data);
    // Page 6 was written on die 1 alone. Equal states would mean that the die bit was lost and the
    // program went to die 0, which the read back through the same path could not reveal.
    EXPECT_NE(nandsim_page_state(1, 6), nandsim_page_state(0, 6));
    // A page that already carries the die bit is a caller fault.
    (void)NAND_IO_ReadPage(&obj_, 6u | (1u << dev_->Feature.ucDDPBit), back.data(), tagBack, 12, 0);
    EXPECT_NE(Log().find("!( *puiPageAddress & ( 1 << pDevInfo->Feature.ucDDPBit ) )"), std::string::npos);
}

TEST_F(OpsTest, ProgramsAndErasesRefusedWhileThePowerInputIsLow)
{
    Chip("K9F1G08U0D");
    std::vector<uint32_t> data = Random(dev_->Feature.PageSize, 5);
    const uint32_t tag[3] = {1, 2, 3};
    SetPowerInput(false);
    NAND_IO_SetLastError(NAND_IO_SUCCESS);
    EXPECT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 0);
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 0), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_WRITE_PROTECTED);
    // Page 2 is never written in this test and serves as the reference for an untouched page. The
    // same program succeeds once the input is high again, so a refusal leaves no lasting block.
    EXPECT_EQ(nandsim_page_state(0, 1), nandsim_page_state(0, 2)); // nothing programmed
    SetPowerInput(true);
    EXPECT_EQ(NAND_IO_WritePage(&obj_, 1, data.data(), tag, 12, 0), 1);
}

TEST_F(OpsTest, InterleavedProgramsAndErasesReportTheirOwnStatus)
{
    // Chip() is bypassed because the test needs the simulator's chip object to force status
    // failures later. The page shift is therefore set directly: 7 stands for 128 pages per block.
    nfcsim_chip *chip = Put(0, "K9LCG08U0A");
    ASSERT_EQ(nfcsim_flash_setup(Row("K9LCG08U0A"), 4), 0);
    ASSERT_TRUE(Identify()) << Log();
    obj_.uiPagesPerBlockShift = 7;
    ASSERT_EQ(dev_->fInterleaveUsable, 1);
    const uint32_t ps = dev_->Feature.PageSize;
    std::vector<uint32_t> data = Random(ps, 8), back(ps / 4);
    const uint32_t tag[3] = {9, 9, 9};
    uint32_t tagBack[3];
    nfcsim_log_clear();
    for (uint32_t die : {0u, 1u}) {
        obj_.uiCurrentDieIndex = die;
        // The last argument announces a following page, which would otherwise allow a cache
        // program. With interleaving in use the write has to close normally and settle its status
        // before the read that follows.
        ASSERT_EQ(NAND_IO_WritePage(&obj_, 2, data.data(), tag, 12, 1), 1) << Log();
        EXPECT_EQ(dev_->fCacheProgramed[die], 0); // no cache program under interleaving
        EXPECT_EQ(dev_->ucInterleavingStatus, 0);  // settled before returning
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, 2, back.data(), tagBack, 12, 0), 1);
        EXPECT_EQ(back, data);
    }
    std::vector<uint8_t> c = Commands();
    EXPECT_NE(std::find(c.begin(), c.end(), 0xF1), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), 0xF2), c.end());

    // A failing program is reported by that program and marked for its die.
    chip->status_fail = 1;
    obj_.uiCurrentDieIndex = 1;
    // The write goes to die 1, and entries 2 and 3 of BlockStatus must then be set. The failure
    // has to come from this call rather than surface at the next one.
    EXPECT_EQ(NAND_IO_WritePage(&obj_, 3, data.data(), tag, 12, 0), 0);
    EXPECT_EQ(dev_->BadBlockInfo.BlockStatus[2], 1);
    EXPECT_EQ(dev_->BadBlockInfo.BlockStatus[3], 1);
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 1), 0);
    EXPECT_EQ(NAND_IO_GetLastError(&obj_), NAND_IO_ERROR_FAIL_TO_INTERLEAVE);
    // With the simulated fault gone, the following program and erase must both pass, which shows
    // that the recorded failure is not carried over into later operations.
    chip->status_fail = 0;
    // The next operation is not blamed for it.
    EXPECT_EQ(NAND_IO_WritePage(&obj_, 4, data.data(), tag, 12, 0), 1);
    EXPECT_EQ(NAND_IO_EraseBlock(&obj_, 1), 1);
}

TEST_F(OpsTest, PowerDownAndUp)
{
    Chip("K9F1G08U0D");
    NAND_IO_PowerDown();
    NAND_IO_PowerUp();
    EXPECT_NE(Log().find("[NAND\t\t] +PowerDown\n"), std::string::npos);
    EXPECT_NE(Log().find("[NAND\t\t] -PowerUp\n"), std::string::npos);
    // Bit 0 of IoStatus must survive the cycle, so the device needs no new identification after
    // PowerUp.
    EXPECT_TRUE(sNAND_IO_DeviceInfo.IoStatus & 1);
}

} // namespace
} // namespace nandio

namespace nandio {
namespace {

// Adds nothing to OpsTest; it gives the tests below their own suite name while they keep using
// Chip(), Random() and Commands().
class OpsMoreTest : public OpsTest {};

// Two-plane programs read their status with 71 on maker 0x98 (fail bit and
// plane bits), 70 on others; a failing plane fails the pair either way.
TEST_F(OpsMoreTest, TwoPlaneStatusByMaker)
{
    struct Case {
        const char *chip;
        uint8_t status;
    } cases[] = {{"TC58NVG1S3ETAI0", 0x71}, {"K9F4G08U0D", 0x70}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        TearDown();
        SetUp();
        Chip(c.chip);
        // The two-plane calls need this feature bit, so a table row without it fails here with a
        // clear cause instead of later in the command counts.
        ASSERT_TRUE(dev_->Feature.UsableFunc & 1u);
        const uint32_t ps = dev_->Feature.PageSize, ppb = dev_->Feature.PpB;
        std::vector<uint32_t> a = Random(ps, 21), b = Random(ps, 22), back(ps / 4);
        const uint32_t tag[3] = {1, 2, 3};
        uint32_t tagBack[3];
        nfcsim_log_clear();
        // Pages 2 and ppb + 2 are the same page of blocks 0 and 1, one per plane. The first call
        // loads its plane and ends with 11; the second opens with 81, starts the program of both
        // and reads the status, so the two must follow each other directly.
        ASSERT_EQ(NAND_IO_MultiPlane_WritePage(&obj_, 2, a.data(), tag, 12), 1) << Log();
        ASSERT_EQ(NAND_IO_MultiPlane_WriteLastPage(&obj_, ppb + 2, b.data(), tag, 12), 1) << Log();
        std::vector<uint8_t> cmds = Commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x11), 1);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x81), 1);
        EXPECT_EQ(cmds.back(), c.status);
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, 2, back.data(), tagBack, 12, 0), 1);
        EXPECT_EQ(back, a);
        ASSERT_EQ(NAND_IO_ReadPage(&obj_, ppb + 2, back.data(), tagBack, 12, 0), 1);
        EXPECT_EQ(back, b);
        // A plane that fails: fail bit and its plane bit.
        nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, ppb + 3, 1);
        ASSERT_EQ(NAND_IO_MultiPlane_WritePage(&obj_, 3, a.data(), tag, 12), 1);
        EXPECT_EQ(NAND_IO_MultiPlane_WriteLastPage(&obj_, ppb + 3, b.data(), tag, 12), 0);
    }
}

// A chip without controller ECC: the page DMA moves 16 spare bytes on reads
// and none on writes, with the engine set up for type 1.
TEST_F(OpsMoreTest, PageDmaSpareOfAChipWithoutControllerEcc)
{
    Chip("THGVR1G5D1H", NAND_IO_TRANSPER_NDMA_MODE);
    ASSERT_EQ((dev_->Feature.MediaType >> 8) & 0xF, 0u);
    const uint32_t ps = dev_->Feature.PageSize;
    std::vector<uint32_t> data = Random(ps, 31), back(ps / 4);
    const uint32_t tag[3] = {0x0A0B0C0Du, 0x01020304u, 0x11223344u};
    uint32_t tagBack[3] = {};
    // Collects the values written to register 0x058, the spare byte count of the page DMA, since
    // the log was last cleared. Comparing the whole vector also proves that the register was
    // written exactly once per operation.
    auto spareWrites = [] {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < nfcsim_log_count(); i++) {
            const nfcsim_access *a = nfcsim_log_at(i);
            if (a->write && a->off == 0x058)
                v.push_back(a->value);
        }
        return v;
    };
    nfcsim_log_clear();
    ASSERT_EQ(NAND_IO_WritePage(&obj_, 6, data.data(), tag, 12, 0), 1) << Log();
    EXPECT_EQ(spareWrites(), std::vector<uint32_t>{0u});
    nfcsim_log_clear();
    ASSERT_EQ(NAND_IO_ReadPage(&obj_, 6, back.data(), tagBack, 12, 0), 1) << Log();
    // The read takes 16 bytes, the 4 marker bytes and the 12 bytes of tag. The program set the
    // count to 0, yet the tag reads back, so on writes it reaches the flash outside the page DMA.
    EXPECT_EQ(spareWrites(), std::vector<uint32_t>{16u});
    EXPECT_EQ(back, data);
    EXPECT_EQ(0, memcmp(tag, tagBack, 12));
}

} // namespace
} // namespace nandio
