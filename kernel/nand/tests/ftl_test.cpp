// FTL read-write scenarios on the simulated chips.
#include <map>
#include <random>

#include "fixture.h"

namespace nandtest {
namespace {

struct Geo {
    const char *name;
    SimSpec spec;
};

const Geo kGeos[] = {
    {"Slc", {"K9F1G08U0D", 64, 1}},
    {"SlcTwoPlane", {"K9F4G08U0D", 64, 1}},
    {"SlcTwoDie", {"K9F1G08U0D", 48, 2}},
    {"Mlc", {"K9GAG08U0E", 32, 1}},
    {"MlcTwoPlaneTwoDie", {"K9LCG08U0A", 32, 1}},
};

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
    CreateSim(GetParam().spec);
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
    CreateSim(GetParam().spec, 7);
    ASSERT_EQ(Mount(), 0);
    uint32_t total = Sectors();
    std::vector<uint32_t> model(total, 0);
    std::mt19937 rng(1234);
    uint32_t gen = 0;
    uint64_t written = 0;
    // Several times the capacity: conversion, reclaim and erase-count saving all run.
    while (written < uint64_t(total) * 3) {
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
    CreateSim(GetParam().spec);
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
