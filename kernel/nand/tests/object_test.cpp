// Drive object, buffers, geometry, block services and the sector layer's
// arithmetic.
#include <cstring>

#include "fixture.h"

namespace nandtest {
namespace {

// The structure sizes are part of the device layout, so a change to a field's type or order that
// alters them fails here first.
TEST(Records, SizesOfTheDeviceLayout)
{
    EXPECT_EQ(sizeof(QNFTL_BLOCK_FEATURE_T), 16u);
    EXPECT_EQ(sizeof(QNFTL_CMT_ENTRY_T), 12u);
    // These structures hold pointers, so their sizes are fixed only for 4-byte pointers; a 64-bit
    // host skips the block.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(sizeof(QNFTL_DIE_T), 108u);
        EXPECT_EQ(sizeof(QNFTL_CMT_T), 16u);
        EXPECT_EQ(sizeof(QNFTL_BUFFER_PER_DIE_T), 48u);
        EXPECT_EQ(sizeof(QNFTL_BUFFER_TABLE_T), 28u);
    }
    // Sequence numbers are compared across the 32-bit wrap: 0x10 - 0xFFFFFFF0 is 0x20, a short
    // step forward, so 0x10 is the newer one although it is the smaller number. Equal numbers are
    // not newer in either direction.
    EXPECT_TRUE(QNFTL_IsNewer(0x00000010u, 0xFFFFFFF0u));
    EXPECT_FALSE(QNFTL_IsNewer(0xFFFFFFF0u, 0x00000010u));
    EXPECT_FALSE(QNFTL_IsNewer(5, 5));
    const char *text = nullptr;
    EXPECT_EQ(QNFTL_GetDriverVersion(&text), 124u);
    EXPECT_STREQ(text, "QNFTL_V8_VERSION:124");
}

TEST(InitBuffer, ShortBuffersAreNamed)
{
    hu_kernel_reset();
    static QNFTL_OBJECT_T obj;
    static QNFTL_DIE_T die;
    static QNFTL_BLOCK_FEATURE_T bf[64];
    static QNFTL_CMT_T cmt[6];
    static QNFTL_CMT_ENTRY_T entry[6 * 256];
    static uint32_t pmd[16], mtb[512], ecd[16];
    static uint8_t status[512];
    // Each case makes exactly one buffer too small for 64 block features and 6 CMTs of 256
    // entries, so the message must name that buffer. The features need 64 * 16 = 1024 bytes and
    // get 16 * 63 = 1008; the entries need 12 * 6 * 256 = 18432 and get 12 * 6 * 255 = 18360. The
    // die message is matched only up to the slash because the size it needs depends on the pointer
    // width.
    struct Case {
        uint32_t die, bf, cmt, entry;
        const char *msg;
    } cases[] = {
        {100, sizeof bf, sizeof cmt, sizeof entry, "DIE0:Die Buffer is not enough. (100/" },
        {sizeof die, 16 * 63, sizeof cmt, sizeof entry, "DIE0:BlockFeature Buffer is not enough. (1008/1024)"},
        {sizeof die, sizeof bf, sizeof(QNFTL_CMT_T) * 5, sizeof entry, "DIE0:CMT Buffer is not enough."},
        {sizeof die, sizeof bf, sizeof cmt, 12 * 6 * 255, "DIE0:Entry Buffer is not enough. (18360/18432)"},
    };
    for (const Case &c : cases) {
        QNFTL_BUFFER_PER_DIE_T per = {&die, c.die, bf, c.bf, pmd, mtb, cmt, c.cmt, entry, c.entry, ecd, status};
        QNFTL_BUFFER_TABLE_T table = {&per, 64, 16, 6, 256, 16, 512};
        // Without clearing, a message left by the previous case could satisfy the search.
        hu_klog_clear();
        EXPECT_EQ(QNFTL_Init_Buffer(&obj, &table, 1), QNFTL_ERROR_MEMORY_ALLOCATION);
        EXPECT_NE(std::string(hu_klog_text()).find(c.msg), std::string::npos) << hu_klog_text();
    }
    QNFTL_BUFFER_PER_DIE_T per = {&die, sizeof die, bf, sizeof bf, pmd, mtb, cmt, sizeof cmt, entry, sizeof entry, ecd,
                                  status};
    QNFTL_BUFFER_TABLE_T table = {&per, 64, 16, 6, 256, 16, 512};
    // The same object that was refused four times must still initialise once every buffer is large
    // enough.
    EXPECT_EQ(QNFTL_Init_Buffer(&obj, &table, 1), QNFTL_SUCCESS);
    EXPECT_EQ(obj.pvDie[0], &die);
    // The one entry array is shared out in runs of 256, so CMT 3 starts at entry 768.
    EXPECT_EQ(die.pCMT[3].pEntry, entry + 3 * 256);
    EXPECT_EQ(obj.uiCMTCntMax, 6u);
}

class Geometry : public NandTest {};

TEST_F(Geometry, DerivedLimitsPerChip)
{
    // The columns follow from the chip's page size, planes and dies: 4 sectors per page, for
    // instance, means 2048-byte pages. A new chip needs its own row of expected values.
    struct Case {
        SimChip sim;
        uint32_t sectors_per_page, mb_max, ecb_max, safe, planes, dies;
    } cases[] = {
        {{"K9F1G08U0D", 0, 1}, 4, 5, 2, 64, 1, 1},
        {{"K9F4G08U0D", 0, 1}, 4, 14, 2, 64, 2, 1},
        {{"K9GAG08U0E", 0, 1}, 16, 5, 2, 64, 1, 1},
        {{"K9LCG08U0A", 0, 1}, 16, 8, 2, 64, 2, 2},
        {{"MT29F16G08CBACA", 0, 1}, 8, 8, 2, 128, 2, 1},
    };
    for (const Case &c : cases) {
        CreateSim(c.sim);
        ASSERT_EQ(MountFast(), 0) << c.sim.chip;
        QNFTL_OBJECT_T *o = O();
        EXPECT_EQ(o->uiSectorsPerPage, c.sectors_per_page) << c.sim.chip;
        EXPECT_EQ(o->uiMBCntMax, c.mb_max) << c.sim.chip;
        EXPECT_EQ(o->uiECBCntMax, c.ecb_max) << c.sim.chip;
        EXPECT_EQ(o->uiSafePagesPerBlock, c.safe) << c.sim.chip;
        EXPECT_EQ(o->ucPlaneCount, c.planes) << c.sim.chip;
        EXPECT_EQ(o->uiDieCount, c.dies) << c.sim.chip;
        // The reserve is one block in 64 of a die, rounded down by the integer division.
        EXPECT_EQ(o->uiRWAreaReservedBlockCount, o->uiBlocksPerDie / 64);
        // Each chip needs its own simulator, so the backend is torn down before the next
        // CreateSim.
        DestroyBackend();
    }
}

TEST_F(Geometry, BeyondTheTablesIsRefused)
{
    CreateSim({"K9F1G08U0D", 64, 1});
    ASSERT_EQ(MountFast(), 0);
    QNFTL_OBJECT_T *o = O();
    // The limits are lowered on an object that is already mounted and the feature query is run
    // again, so only the table checks can differ from the mount that has just succeeded.
    o->uiBFCntMax = 32; // fewer entries than blocks
    EXPECT_EQ(QNFTL_Init_Query_NANDFeature(o), QNFTL_ERROR_WRONG_PARAMETER);
    // The block limit is raised again; otherwise the first check would still refuse and the page
    // map directory would not be what is tested.
    o->uiBFCntMax = 8192;
    o->uiPMDCntMax = 1; // too small a page map directory for 64 x 64 pages
    EXPECT_EQ(QNFTL_Init_Query_NANDFeature(o), QNFTL_ERROR_WRONG_PARAMETER);
    allowed_asserts_ = 2;
}

class Blocks : public NandTest {};

TEST_F(Blocks, AllocatorWrapsAndEvaluatesUncheckedBlocks)
{
    CreateSim({"K9F1G08U0D", 48, 1});
    ASSERT_EQ(MountFast(), 0);
    QNFTL_OBJECT_T *o = O();
    // The allocator takes no die argument and works on the die selected here.
    o->uiCurrentDieIndex = 0;
    // A fresh device: every RW block reads erased first and is typed 0xA0.
    EXPECT_EQ(o->pvDie[0]->pBlockFeature[47].ucType, QNFTL_BT_UNCHECKED);
    // The bad mark is set before the collection pass, yet block 40 is still unchecked afterwards:
    // collection does not evaluate it, and its state is settled on allocation.
    nandsim_set_factory_bad(0, 40);
    ASSERT_EQ(QNFTL_Init_Collect_RW_Blocks(o), 0);
    QNFTL_DIE_T *D = o->pvDie[0];
    uint32_t free_before = D->uiFreeBlockCount;
    // The search starts behind the cursor. Block 47 is the last of 48, so it continues at the base
    // of the read-write area and must find a block before reaching the bad block 40.
    uint32_t b = QNFTL_AllocateBlock(o, 47); // the cursor on the last block wraps
    EXPECT_GE(b, o->uiRWAreaBaseBlockAddress);
    EXPECT_LT(b, 40u);
    EXPECT_EQ(D->uiFreeBlockCount, free_before - 1);
    // A block gone bad after the scan turns 0x80 only when the allocator reaches it.
    EXPECT_EQ(D->pBlockFeature[40].ucType, QNFTL_BT_UNCHECKED);
    // From cursor 39 the allocator tries block 40 first, types it bad and moves on to 41. Block 41
    // has been evaluated too, but keeps the free type after being handed out.
    uint32_t c = QNFTL_AllocateBlock(o, 39);
    EXPECT_EQ(c, 41u);
    EXPECT_EQ(D->pBlockFeature[40].ucType, QNFTL_BT_BAD);
    EXPECT_EQ(D->pBlockFeature[41].ucType, QNFTL_BT_FREE);
    // A fifth page buffer on loan is asserted.
    for (int i = 0; i < 4; i++)
        QNFTL_AllocatePageBuffer(o);
    hu_klog_clear();
    QNFTL_AllocatePageBuffer(o);
    EXPECT_EQ(Asserts(), 1u);
    for (int i = 0; i < 4; i++)
        QNFTL_FreePageBuffer(o);
    allowed_asserts_ = 1;
}

class SectorLayer : public NandTest {};

TEST_F(SectorLayer, AreaSizesAndRanges)
{
    CreateSim({"K9F1G08U0D", 64, 1});
    // Entry i is the first sector of area 4 + i, and an area ends where the next begins. Area 4
    // gets 100 - 0 = 100 sectors, areas 5 to 7 get none, area 8 gets 150 - 100 = 50, and area 9
    // takes the rest of the region.
    uint32_t starts[6] = {0, 100, 100, 100, 100, 150};
    // The layout has to be in place before Mount, which sets up the areas from it.
    memcpy(layout_.rw_area_start, starts, sizeof starts);
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    uint32_t region = o->uiTotalDataBlockCount * o->uiPagesPerBlock * o->uiSectorsPerPage;
    EXPECT_EQ(QNFTL_Area_GetTotalSectorCount(o, 4), 100u);
    EXPECT_EQ(QNFTL_Area_GetTotalSectorCount(o, 5), 0u);
    EXPECT_EQ(QNFTL_Area_GetTotalSectorCount(o, 8), 50u);
    EXPECT_EQ(QNFTL_Area_GetTotalSectorCount(o, 9), region - 150);
    EXPECT_EQ(QNFTL_Area_GetTotalSectorCount(o, 10), 0u);
    std::vector<uint8_t> buf(512 * 8);
    // The sector calls count read-write areas from 0, so index 0 is area 4 here. 96 + 4 = 100 ends
    // exactly at its limit; 97 + 4 = 101 is one too many.
    EXPECT_EQ(QNFTL_ReadSector(o, 0, 96, buf.data(), 4), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_ReadSector(o, 0, 97, buf.data(), 4), QNFTL_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(QNFTL_WriteSector(o, 4, 49, buf.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check of the sum alone would accept this
    // range.
    EXPECT_EQ(QNFTL_ReadSector(o, 5, 0xFFFFFFF0u, buf.data(), 0x20), QNFTL_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(QNFTL_WriteSector(o, 5, region - 150 - 1, buf.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    // Page-level range: ending exactly at the last page works, one more does not.
    uint32_t pages = o->uiTotalDataBlockCount * o->uiPagesPerBlock;
    std::vector<uint32_t> page(o->uiBytesPerPage / 4 * 2, 0x33333333);
    EXPECT_EQ(QNFTL_WritePage(o, pages - 2, page.data(), 2), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_WritePage(o, pages - 1, page.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(QNFTL_ReadPage(o, pages - 1, page.data(), 1), QNFTL_SUCCESS);
    EXPECT_EQ(QNFTL_ReadPage(o, pages, page.data(), 1), QNFTL_ERROR_WRONG_PARAMETER);
}

TEST_F(SectorLayer, TemporaryPageServesNeighbouringReads)
{
    CreateSim({"K9GAG08U0E", 32, 1}); // 16 sectors a page
    ASSERT_EQ(Mount(), 0);
    // The model holds one value per sector, and 0 stands for a sector never written, which must
    // read as 0xFF.
    std::vector<uint32_t> model(Sectors(), 0);
    ASSERT_EQ(Write(0, 16, 1), 0);
    for (int i = 0; i < 16; i++)
        model[i] = 1;
    nandsim_counters a, b;
    nandsim_get_counters(&a);
    // Sectors 0 to 3 load the 16-sector page and sectors 4 to 7 lie in the same page, so both
    // reads together may cost one flash read.
    ExpectContent(0, 4, model);
    ExpectContent(4, 4, model);
    nandsim_get_counters(&b);
    EXPECT_EQ(b.reads - a.reads, 1u);
    // Never written: 0xFF and success.
    ExpectContent(40, 20, model);
    // A write forgets the temporary page.
    ASSERT_EQ(Write(2, 1, 2), 0);
    model[2] = 2;
    ExpectContent(0, 4, model);
}

TEST_F(SectorLayer, EightSectorsGoHotNineGoCold)
{
    CreateSim({"K9F1G08U0D", 64, 1});
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    // The length of the request picks the cache block: up to 8 sectors go to the hot one (type 1),
    // 9 or more to the cold one (type 2).
    ASSERT_EQ(Write(0, 8, 1), 0);
    ASSERT_EQ(Write(40, 9, 1), 0);
    QNFTL_CMT_T *t;
    uint32_t i;
    o->uiCurrentDieIndex = 0;
    ASSERT_TRUE(QNFTL_FindCacheEntry(o, 0, &t, &i));
    EXPECT_EQ(t->ucType, 1);
    // Cache entries are looked up by page: sector 40 with 4 sectors per page is page 10.
    ASSERT_TRUE(QNFTL_FindCacheEntry(o, 10, &t, &i));
    EXPECT_EQ(t->ucType, 2);
    // The sector-to-page helper: inside the page held in the temporary page, none.
    o->uiRWTempPageBufferPageAddress = 0xFFFFFFFFu;
    EXPECT_EQ(QNFTL_LBAtoPageAddress(o, 5, 4), 1u);
    EXPECT_EQ(QNFTL_LBAtoPageAddress(o, 5, 5), 1u);
    EXPECT_EQ(QNFTL_LBAtoPageAddress(o, 5, 6), 0xFFFFFFFFu);
    EXPECT_EQ(o->uiFlags & QNFTL_F_RW_TEMP_PAGE_BUFFER_LOCK, 0u);
}

TEST_F(SectorLayer, FastMountCollectsOnFirstAccess)
{
    CreateSim({"K9F1G08U0D", 64, 1});
    ASSERT_EQ(Mount(), 0);
    ASSERT_EQ(Write(10, 30, 5), 0);
    // The fast mount leaves the collection flag clear, so the first read has to collect the blocks
    // before it can find the earlier data.
    ASSERT_EQ(MountFast(), 0);
    EXPECT_EQ(O()->uiFlags & QNFTL_F_RW_BLOCK_COLLECTED, 0u);
    std::vector<uint32_t> model(4096, 0);
    for (int i = 10; i < 40; i++)
        model[i] = 5;
    ExpectContent(0, 64, model);
    EXPECT_NE(O()->uiFlags & QNFTL_F_RW_BLOCK_COLLECTED, 0u);
}

TEST_F(SectorLayer, PaddingAndFlushCloseTheCacheBlocks)
{
    CreateSim({"K9F4G08U0D", 48, 1});
    ASSERT_EQ(Mount(), 0);
    QNFTL_OBJECT_T *o = O();
    QNFTL_DIE_T *D = o->pvDie[0];
    // An empty hot block stays as it is.
    uint32_t hot = D->uiCurrentHotBlock;
    // 20 sectors are over the hot limit, so the hot block has no written pages when padding runs.
    ASSERT_EQ(Write(100, 20, 1), 0); // cold only
    EXPECT_EQ(QNFTL_Padding_CacheBlocks(o), 0);
    EXPECT_EQ(D->uiCurrentHotBlock, hot);
    EXPECT_EQ(D->pBlockFeature[hot].usWrittenPages, 0u);
    ASSERT_EQ(Write(0, 2, 2), 0);
    // Now the hot block holds data, so it is padded to its full page count and another block takes
    // its place.
    EXPECT_EQ(QNFTL_Convert_CacheBlocks(o), 0);
    EXPECT_NE(D->uiCurrentHotBlock, hot);
    EXPECT_EQ(D->pBlockFeature[hot].usWrittenPages, o->uiPagesPerBlock);
    std::vector<uint32_t> model(Sectors(), 0);
    for (int i = 100; i < 120; i++)
        model[i] = 1;
    model[0] = model[1] = 2;
    ExpectContent(0, 128, model);
    // The content is compared again after a new mount, so the padded blocks must also be
    // understood when the maps are rebuilt from flash.
    ASSERT_EQ(Mount(), 0);
    ExpectContent(0, 128, model);
}

}  // namespace
}  // namespace nandtest
