// FTL read-write scenarios on the simulated chips.
#include <map>
#include <random>

#include "fixture.h"

namespace nandtest {
namespace {

struct Geo {
    const char *name;
    SimChip sim;
    // Host sectors written by the random-write scenario, in percent of the
    // capacity (several times it: conversion, reclaim, erase-count saves).
    uint32_t volume_pct = 300;
};

#ifdef NAND_CHIP_LAYER
// Over the real chip layer: the rows whose paths differ there (randomizing,
// 24-bit ECC, read retry, DDP interleaving, two chip selects), on few blocks.
const Geo kGeos[] = {
    {"Slc", {"K9F1G08U0D", 32, 1}},
    {"SlcTwoPlane", {"K9F4G08U0D", 32, 1}},
    {"SlcTwoChipSelects", {"K9F1G08U0D", 24, 2}},
    // MLC pages cost the simulator's ECC most: a share of the capacity.
    {"MlcRandomized", {"K9GBG08U0A", 32, 1}, 10},
    {"Hynix20nmReadRetry", {"H27UCG8T2A", 32, 1}, 5},
    {"MicronReadRetry", {"MT29F32G08CBADA", 32, 1}, 5},
    {"MlcDdpInterleaved", {"K9LCG08U0A", 32, 1}, 5},
};
#else
const Geo kGeos[] = {
    {"Slc", {"K9F1G08U0D", 64, 1}},
    {"SlcTwoPlane", {"K9F4G08U0D", 64, 1}},
    {"SlcTwoDie", {"K9F1G08U0D", 48, 2}},
    {"Mlc", {"K9GAG08U0E", 32, 1}},
    {"MlcTwoPlaneTwoDie", {"K9LCG08U0A", 32, 1}},
};
#endif

class FtlGeometry : public NandTest, public ::testing::WithParamInterface<Geo> {};

uint32_t CountType(QNFTL_OBJECT_T *o, uint32_t die, uint8_t type)
{
    uint32_t n = 0;
    for (uint32_t b = 0; b < o->uiBlocksPerDie; b++)
        n += o->pvDie[die]->pBlockFeature[b].ucType == type;
    return n;
}

TEST_P(FtlGeometry, FreshDeviceMountsWithOneBlockOfEachKind)
{
    CreateSim(GetParam().sim);
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    EXPECT_GT(Sectors(), 0u);
    for (uint32_t d = 0; d < o->uiDieCount; d++) {
        QNFTL_DIE_T *D = o->pvDie[d];
        EXPECT_EQ(CountType(o, d, QNFTL_BT_EC), 1u);
        EXPECT_EQ(CountType(o, d, QNFTL_BT_MAP), 1u);
        EXPECT_EQ(CountType(o, d, QNFTL_BT_HOT), 1u);
        EXPECT_EQ(CountType(o, d, QNFTL_BT_COLD), o->ucPlaneCount == 2 ? 2u : 1u);
        EXPECT_EQ(D->sColdBlock.uiFlags & 1, o->ucPlaneCount == 2 ? 1u : 0u);
        EXPECT_EQ(D->uiHotCMTCount, 1u);
        for (uint32_t j = 0; j < o->uiCMTCntMax; j++)
            EXPECT_EQ(D->pCMT[j].uiCount, 0u);
    }
    std::vector<uint8_t> buf;
    ASSERT_EQ(Read(0, 8, buf), 0);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xFF);
}

TEST_P(FtlGeometry, RandomWritesSurviveConversionReclaimAndRemount)
{
    CreateSim(GetParam().sim, 7);
    ASSERT_EQ(Mount(), 0);
    uint32_t total = Sectors();
    std::vector<uint32_t> model(total, 0);
    std::mt19937 rng(1234);
    uint32_t gen = 0;
    uint64_t written = 0;
    while (written < uint64_t(total) * GetParam().volume_pct / 100) {
        uint32_t count = (rng() % 4) ? 1 + rng() % 8 : 9 + rng() % 200;
        uint32_t sector = rng() % total;
        if (sector + count > total)
            count = total - sector;
        gen++;
        ASSERT_EQ(Write(sector, count, gen), 0) << "write " << sector << "+" << count;
        for (uint32_t i = 0; i < count; i++)
            model[sector + i] = gen;
        written += count;
        if (gen % 97 == 0) {
            uint32_t s = rng() % total;
            ExpectContent(s, std::min<uint32_t>(16, total - s), model);
        }
    }
    ExpectAllContent(model);
    nandsim_counters c;
    nandsim_get_counters(&c);
    EXPECT_GT(c.erases, 0u);
    if (O()->ucPlaneCount == 2) {
        EXPECT_GT(c.two_plane_programs, 0u);
    }
    ASSERT_EQ(Mount(), 0);
    ExpectAllContent(model);
    // Erase counts come back from the erase-count pages.
    uint32_t restored = 0;
    for (uint32_t d = 0; d < O()->uiDieCount; d++)
        for (uint32_t b = 0; b < O()->uiBlocksPerDie; b++)
            restored += O()->pvDie[d]->pBlockFeature[b].uiEraseCount;
    if (c.erases > 130u * O()->uiDieCount) {
        EXPECT_GT(restored, 0u);
    }
}

TEST_P(FtlGeometry, OverwriteLeavesOneLiveEntry)
{
    CreateSim(GetParam().sim);
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    uint32_t spp = o->uiSectorsPerPage;
    QNFTL_CMT_T *t;
    uint32_t i;
    ASSERT_EQ(Write(0, spp, 1), 0);
    o->uiCurrentDieIndex = 0;
    ASSERT_EQ(QNFTL_FindCacheEntry(o, 0, &t, &i), 1);
    uint32_t first_block = t->uiPBA, first = (t->uiPBA << o->uiPagesPerBlockShift) + i;
    ASSERT_EQ(Write(0, spp, 2), 0);
    o->uiCurrentDieIndex = 0;
    ASSERT_EQ(QNFTL_FindCacheEntry(o, 0, &t, &i), 1);
    EXPECT_NE((t->uiPBA << o->uiPagesPerBlockShift) + i, first);
    uint32_t live = 0;
    for (uint32_t j = 0; j < o->uiCMTCntMax; j++)
        for (uint32_t k = 0; k < o->pvDie[0]->pCMT[j].uiCount; k++)
            if (o->pvDie[0]->pCMT[j].uiPBA != 0xFFFFFFFFu && (o->pvDie[0]->pCMT[j].pEntry[k].uiFlags & 1) &&
                o->pvDie[0]->pCMT[j].pEntry[k].uiLogicalPage == 0)
                live++;
    EXPECT_EQ(live, 1u);
    // The first copy is dead: bit cleared and counted invalid.
    EXPECT_EQ(o->pvDie[0]->pucPageStatus[first >> 3] & (1u << (first & 7)), 0u);
    EXPECT_EQ(o->pvDie[0]->pBlockFeature[first_block].usInvalidPages, 1u);
    std::vector<uint32_t> model(spp, 2);
    model.resize(Sectors(), 0);
    ExpectContent(0, spp, model);
    ASSERT_EQ(Mount(), 0);
    ExpectContent(0, spp, model);
}

INSTANTIATE_TEST_SUITE_P(Geometries, FtlGeometry, ::testing::ValuesIn(kGeos),
                         [](const ::testing::TestParamInfo<Geo> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nandtest

namespace nandtest {
namespace {

class InfoBlocks : public NandTest {};

TEST_F(InfoBlocks, EraseCountsAreSavedAfter128ErasesAndComeBack)
{
    NAND_LONG_RUN();
    CreateSim({"K9F1G08U0D", 64, 1});
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    QNFTL_DIE_T *D = o->pvDie[0];
    uint32_t total = Sectors(), gen = 0;
    std::vector<uint32_t> model(total, 0);
    uint32_t ec_page_before = D->puiECD[0];
    // Write until the die has seen more than 128 erases since the last save.
    while (D->puiECD[0] == ec_page_before) {
        for (uint32_t s = 0; s + 32 <= total && D->puiECD[0] == ec_page_before; s += 32) {
            ASSERT_EQ(Write(s, 32, ++gen), 0);
            for (uint32_t i = 0; i < 32; i++)
                model[s + i] = gen;
        }
        ASSERT_LT(gen, 100000u);
    }
    EXPECT_LE(D->uiEraseCountSinceSave, 1u);
    std::vector<uint32_t> counts(o->uiBlocksPerDie);
    for (uint32_t b = 0; b < o->uiBlocksPerDie; b++)
        counts[b] = D->pBlockFeature[b].uiEraseCount;
    ASSERT_EQ(Mount(), 0);
    // The saved counts come back (the erase after the save is not in them).
    uint32_t nonzero = 0;
    for (uint32_t b = o->uiRWAreaBaseBlockAddress; b < o->uiBlocksPerDie; b++) {
        uint32_t restored = o->pvDie[0]->pBlockFeature[b].uiEraseCount;
        EXPECT_LE(restored, counts[b] + 2) << b; // the mount may erase a block or two itself
        EXPECT_GE(restored + 2, counts[b]) << b;
        nonzero += restored != 0;
    }
    EXPECT_GT(nonzero, o->uiBlocksPerDie / 2);
    ExpectAllContent(model);
}

// Map-block compaction is bracketed by an "UPDATE__" mark (SLC with ECC):
// a cut at the mark or at any page moved under it mounts with every
// acknowledged sector intact and no mark left behind.
TEST_F(InfoBlocks, CutDuringMapCompactionLosesNothing)
{
    NAND_LONG_RUN();
    // Returns the operation (counted from the first write that may compact) at
    // which the mark was programmed; with cut > 0 cuts there instead and checks.
    auto run = [&](uint64_t cut) -> uint64_t {
        hu_kernel_reset();
        CreateSim({"K9F1G08U0D", 256, 1}, 77);
        EXPECT_EQ(Mount(), 0);
        QNFTL_OBJECT_T *o = O();
        uint32_t total = Sectors(), gen = 0;
        std::vector<uint32_t> model(total, 0), newgen(total, 0);
        std::vector<uint8_t> inflight(total, 0);
        std::mt19937 rng{5};
        auto next = [&] {
            uint32_t s = rng() % (total - 8), n = 1 + rng() % 8;
            int r = Write(s, n, ++gen);
            if (!nandsim_powered()) {
                for (uint32_t i = 0; i < n; i++) {
                    inflight[s + i] = 1;
                    newgen[s + i] = gen;
                }
                return false;
            }
            EXPECT_EQ(r, 0);
            for (uint32_t i = 0; i < n; i++)
                model[s + i] = gen;
            return true;
        };
        QNFTL_DIE_T *D = o->pvDie[0];
        while (D->uiMapBlockCount < o->uiMBCntMax && gen < 100000)
            next();
        uint64_t base = nandsim_ops();
        if (cut)
            nandsim_cut_after(cut);
        while (nandsim_powered() && nandsim_last_program_of_type(QNFTL_BT_MARK) <= base && gen < 200000)
            next();
        if (!cut) {
            uint64_t at = nandsim_last_program_of_type(QNFTL_BT_MARK);
            DestroyBackend();
            return at > base ? at - base : 0;
        }
        while (nandsim_powered())
            next();
        EXPECT_EQ(Mount(), 0);
        std::vector<uint8_t> buf;
        for (uint32_t s = 0; s < total; s += 64) {
            uint32_t n = std::min<uint32_t>(64, total - s);
            EXPECT_EQ(Read(s, n, buf), 0);
            for (uint32_t i = 0; i < n; i++) {
                uint32_t got = SectorGeneration(&buf[i * 512], s + i);
                EXPECT_TRUE(got == model[s + i] || (inflight[s + i] && got == newgen[s + i]))
                    << "cut at " << cut << ", sector " << s + i;
            }
        }
        for (uint32_t b = 0; b < o->uiBlocksPerDie; b++)
            EXPECT_NE(o->pvDie[0]->pBlockFeature[b].ucType, QNFTL_BT_MARK);
        DestroyBackend();
        return 0;
    };
    uint64_t mark = run(0);
    ASSERT_GT(mark, 0u) << "no compaction under a mark happened";
    for (uint64_t k : {0u, 1u, 2u, 3u, 5u, 8u, 20u})
        run(mark + k);
    allowed_asserts_ = 1000;
}

}  // namespace
}  // namespace nandtest
