// Failing pages and blocks: read and program failures, grown bad blocks,
// read reclaim, unreadable tags at mount and lost map pages.
#include <cstring>

#include "fixture.h"
#ifdef NAND_CHIP_LAYER
#include "nfcsim.h"
#endif

namespace nandtest {
namespace {

class Failures : public NandTest {
protected:
    void SetUp() override
    {
        NandTest::SetUp();
        CreateSim({"K9F1G08U0D", 64, 1});
        ASSERT_EQ(Mount(), 0);
        model_.assign(Sectors(), 0);
        spp_ = O()->uiSectorsPerPage;
    }
    void W(uint32_t sector, uint32_t count, uint32_t gen)
    {
        ASSERT_EQ(Write(sector, count, gen), 0);
        for (uint32_t i = 0; i < count; i++)
            model_[sector + i] = gen;
    }
    uint64_t Reads()
    {
        nandsim_counters c;
        nandsim_get_counters(&c);
        return c.reads + c.raw_reads; // page-level reads, or the chip layer's array reads
    }
    std::vector<uint32_t> model_;
    uint32_t spp_ = 0;
};

TEST_F(Failures, FailedReadMovesTheBlockAndReadsTheNewCopy)
{
    W(0, 8, 1);
    W(8, 4, 2);
    uint32_t before = Where(1);
    nandsim_inject(NANDSIM_FAIL_READ, 0, before, 1);
    hu_klog_clear();
    ExpectContent(0, 16, model_);
    EXPECT_EQ(hu_klog_count("Move valid data from read failure occurred block"), 1u);
    EXPECT_EQ(hu_klog_count("Page from new page"), 1u);
    EXPECT_NE(Where(1), before);
    ASSERT_EQ(Mount(), 0);
    ExpectContent(0, 16, model_);
}

TEST_F(Failures, UndeliverablePageIsAnErrorAndNeverCached)
{
    W(0, 12, 1);
    uint32_t bad = Where(1);
    nandsim_inject(NANDSIM_FAIL_READ, 0, bad, NANDSIM_LASTING);
    std::vector<uint8_t> buf;
    EXPECT_EQ(Read(4, 4, buf), QNFTL_ERROR_READ);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xFF); // nothing of what the failed read left behind
    uint64_t reads = Reads();
    EXPECT_EQ(Read(5, 2, buf), QNFTL_ERROR_READ);
    EXPECT_GT(Reads(), reads); // read again, not served from the temporary page
    // Its neighbours were moved out and still read.
    ExpectContent(0, 4, model_);
    ExpectContent(8, 4, model_);
    // The partial write over it stops before programming anything.
    nandsim_counters a, b;
    nandsim_get_counters(&a);
    EXPECT_EQ(Write(5, 1, 9), QNFTL_ERROR_READ);
    nandsim_get_counters(&b);
    EXPECT_EQ(b.programs, a.programs);
    // A full-page write replaces it.
    W(4, 4, 3);
    ExpectContent(0, 12, model_);
    allowed_asserts_ = 0;
}

TEST_F(Failures, ProgramFailureRetiresTheBlockWithoutLoss)
{
    W(0, 8, 1);
    W(100, 8, 1);
    QNFTL_DIE_T *D = O()->pvDie[0];
    uint32_t hot = D->uiCurrentHotBlock;
    uint32_t next = (hot << O()->uiPagesPerBlockShift) + D->pBlockFeature[hot].usWrittenPages;
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, next, NANDSIM_LASTING);
    hu_klog_clear();
    W(200, 4, 2);
    EXPECT_EQ(hu_klog_count("Move block because of write failure"), 1u);
    EXPECT_EQ(hu_klog_count("is registered"), 1u);
    EXPECT_EQ(D->pBlockFeature[hot].ucType, QNFTL_BT_BAD);
    EXPECT_NE(D->uiCurrentHotBlock, hot);
    ExpectContent(0, 256, model_);
    ASSERT_EQ(Mount(), 0);
    EXPECT_EQ(O()->pvDie[0]->pBlockFeature[hot].ucType, QNFTL_BT_BAD);
    ExpectContent(0, 256, model_);
}

TEST_F(Failures, GrownBadBlockOnEraseIsRetiredWithoutLoss)
{
    NAND_LONG_RUN();
    // The chip layer marks a block it cannot erase by programming its
    // marker pages as they are.
    if (ChipLayerBackend())
        allowed_programs_not_erased_ = 3;
    // Fill the device several times over so that data blocks get reclaimed.
    uint32_t total = Sectors(), gen = 0;
    QNFTL_DIE_T *D = O()->pvDie[0];
    uint32_t target = 0xFFFFFFFFu;
    for (int round = 0; round < 6; round++) {
        for (uint32_t s = 0; s + 64 <= total; s += 64)
            W(s, 64, ++gen);
        if (target == 0xFFFFFFFFu) {
            for (uint32_t b = O()->uiRWAreaBaseBlockAddress; b < O()->uiBlocksPerDie; b++)
                if ((D->pBlockFeature[b].ucType == QNFTL_BT_COLD || D->pBlockFeature[b].ucType == QNFTL_BT_HOT) &&
                    !QNFTL_FindCMT(O(), b)) {
                    target = b;
                    break;
                }
            if (target != 0xFFFFFFFFu)
                nandsim_inject(NANDSIM_FAIL_ERASE, 0, target, NANDSIM_LASTING);
        }
    }
    ASSERT_NE(target, 0xFFFFFFFFu);
    EXPECT_EQ(D->pBlockFeature[target].ucType, QNFTL_BT_BAD);
    ExpectAllContent(model_);
    ASSERT_EQ(Mount(), 0);
    EXPECT_EQ(O()->pvDie[0]->pBlockFeature[target].ucType, QNFTL_BT_BAD);
    ExpectAllContent(model_);
}

TEST_F(Failures, PageNearItsCorrectionLimitIsRewritten)
{
    // Over the chip layer only read-retry chips report a page for reclaim
    // (their own tests cover it); this SLC row never does.
    NAND_PAGE_LEVEL_ONLY("corrected-bit counts injected as such");
    W(0, 8, 1);
    uint32_t page = Where(1);
    nandsim_set_bitflips(0, page, 20);
    ExpectContent(4, 4, model_);
    EXPECT_NE(Where(1), page);
    ExpectContent(0, 8, model_);
}

TEST_F(Failures, UnreadableFirstTagAtMount)
{
    // A cold block with several pages, its first page then unreadable.
    W(40, 64, 1);
    QNFTL_DIE_T *D = O()->pvDie[0];
    uint32_t cold = D->sColdBlock.uiBlock;
    // And a block that holds nothing, with an unreadable first page too.
    uint32_t empty = O()->uiBlocksPerDie - 1;
    ASSERT_EQ(D->pBlockFeature[empty].ucType, QNFTL_BT_UNCHECKED);
    nandsim_inject(NANDSIM_FAIL_READ, 0, cold << O()->uiPagesPerBlockShift, NANDSIM_LASTING);
    nandsim_inject(NANDSIM_FAIL_READ, 0, empty << O()->uiPagesPerBlockShift, NANDSIM_LASTING);
    hu_klog_clear();
    ASSERT_EQ(Mount(), 0);
    std::string log = hu_klog_text();
    EXPECT_NE(log.find("(erase-" + std::to_string(empty) + ")"), std::string::npos) << log;
    // The data block's type came from a later page; its readable data survives.
    EXPECT_NE(log.find("recover broken_block_" + std::to_string(cold)), std::string::npos) << log;
    std::vector<uint8_t> buf;
    for (uint32_t s = 44; s < 104; s += 4) {
        ASSERT_EQ(Read(s, 4, buf), 0) << s;
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(SectorGeneration(&buf[i * 512], s + i), 1u);
    }
    // The page whose only copy cannot be read (tag included) is gone: it reads
    // as never written or as an error, never as other data.
    int r = Read(40, 4, buf);
    if (r == 0) {
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_LE(SectorGeneration(&buf[i * 512], 40 + i), 1u);
    } else {
        EXPECT_EQ(r, QNFTL_ERROR_READ);
    }
    nandsim_clear_injections();
    allowed_asserts_ = 4;
}

// Every copy of a map page lost: the map page is rebuilt from the data
// pages' own tags, so the page converted into it is found again.
TEST_F(Failures, LostMapPageWithoutCopyIsRebuiltFromTheTags)
{
    W(0, 4, 1);
    ASSERT_EQ(QNFTL_Convert_CacheBlocks(O()), 0);
    // Convert everything: the page now lives only through the map.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(QNFTL_Padding_CacheBlocks(O()), 0);
    QNFTL_DIE_T *D = O()->pvDie[0];
    O()->uiCurrentDieIndex = 0;
    QNFTL_CMT_T *t;
    uint32_t i;
    ASSERT_FALSE(QNFTL_FindCacheEntry(O(), 0, &t, &i));
    uint32_t mp = D->puiPMD[0];
    ASSERT_NE(mp, 0xFFFFFFFFu);
    // Every copy of map page 0 unreadable.
    for (uint32_t p = 0; p < O()->uiBlocksPerDie * O()->uiPagesPerBlock; p++) {
        uint32_t tag[3];
        if (nandsim_page_state(0, p) != NANDSIM_PROGRAMMED || NAND_IO_ReadSpare(O(), p, tag, sizeof tag) != 1)
            continue;
        if ((tag[0] >> 24) == QNFTL_BT_MAP && tag[2] == 0)
            nandsim_inject(NANDSIM_FAIL_READ, 0, p, NANDSIM_LASTING);
    }
    D->uiMTBIndex = 0xFFFFFFFFu;
    O()->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
    hu_klog_clear();
    ExpectContent(0, 16, model_);
    EXPECT_EQ(hu_klog_count("Entered QNFTL_Recovery_MapBlocks!!"), 1u);
    EXPECT_EQ(hu_klog_count("rebuilt from the pages' tags"), 1u);
    EXPECT_NE(D->puiPMD[0], mp);
    EXPECT_EQ(D->uiPMTRecoveryBlock, 0xFFFFFFFFu);
    ASSERT_EQ(Mount(), 0);
    ExpectContent(0, 16, model_);
    nandsim_clear_injections();
    allowed_asserts_ = 10;
}

TEST_F(Failures, ConversionOverALostMapPageStartsFromBlank)
{
    W(0, 8, 1);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(QNFTL_Padding_CacheBlocks(O()), 0);
    // Every copy of map page 0 unreadable from now on.
    for (uint32_t p = 0; p < O()->uiBlocksPerDie * O()->uiPagesPerBlock; p++) {
        uint32_t tag[3];
        if (nandsim_page_state(0, p) != NANDSIM_PROGRAMMED || NAND_IO_ReadSpare(O(), p, tag, sizeof tag) != 1)
            continue;
        if ((tag[0] >> 24) == QNFTL_BT_MAP && tag[2] == 0)
            nandsim_inject(NANDSIM_FAIL_READ, 0, p, NANDSIM_LASTING);
    }
    O()->pvDie[0]->uiMTBIndex = 0xFFFFFFFFu;
    hu_klog_clear();
    W(8, 4, 2);
    for (int i = 0; i < 8; i++)
        QNFTL_Padding_CacheBlocks(O());
    EXPECT_GE(hu_klog_count("Entered QNFTL_Recovery_MapBlocks!!"), 1u);
    // The page converted afterwards is found; the older ones are gone, never replaced by junk.
    ExpectContent(8, 4, model_);
    std::vector<uint8_t> buf;
    int r = Read(0, 8, buf);
    if (r == 0) {
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_LE(SectorGeneration(&buf[i * 512], i), 1u);
    }
    nandsim_clear_injections();
    allowed_asserts_ = 20;
}

// Read retry of a 26 nm Hynix part (seven register sets, the first the
// default) through the driver: a page clean only under one retry set reads
// on every read, the next ones after a read that ended on that set too.
class ReadRetry : public NandTest {};

TEST_F(ReadRetry, PageCleanOnlyUnderOneSetReadsEveryTime)
{
#ifndef NAND_CHIP_LAYER
    GTEST_SKIP() << "the chip layer's read retry";
#else
    CreateSim({"H27UBG8T2B", 24, 1});
    ASSERT_EQ(Mount(), 0);
    std::vector<uint32_t> model(Sectors(), 0);
    const uint32_t spp = O()->uiSectorsPerPage;
    ASSERT_EQ(Write(0, 4 * spp, 1), 0);
    for (uint32_t s = 0; s < 4 * spp; s++)
        model[s] = 1;
    // Far beyond the ECC unless register AF holds entry 3's value.
    nfcsim_drift drift{};
    drift.page = Where(2);
    ASSERT_NE(drift.page, 0xFFFFFFFFu);
    drift.bits = 200;
    drift.key_reg = 0xAF;
    drift.key_val = sNAND_IO_ReadRetryReg_4[3];
    nfcsim_drift_page(&drift);
    for (int read = 0; read < 4; read++) {
        SCOPED_TRACE(read);
        O()->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
        ExpectContent(0, 4 * spp, model);
    }
    EXPECT_EQ(hu_klog_count("Move valid data from read failure"), 0u);
#endif
}

}  // namespace
}  // namespace nandtest
