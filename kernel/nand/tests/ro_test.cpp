// Read-only areas, MTD pages and the driver's read-only write cache.
#include <cstring>

#include "drv_fixture.h"

namespace nandtest {

namespace {
// These match the K9F1G08U0D chip used throughout; with 512-byte sectors a page holds 4 sectors
// and a block 256.
constexpr uint32_t kPage = 2048, kPpb = 64;

// The i >> 9 term makes neighbouring sectors differ: 512 * 31 is a multiple of 256, so without it
// every sector would hold the same bytes. With seed 5, byte 0 is 35 and byte 512 is 36. The
// pattern repeats after 256 sectors, which is one block, so a check that must tell blocks apart
// needs the tags as well.
std::vector<uint8_t> Pattern(uint32_t bytes, uint32_t seed)
{
    std::vector<uint8_t> v(bytes);
    for (uint32_t i = 0; i < bytes; i++)
        v[i] = uint8_t((i * 31 + seed * 7 + (i >> 9)) ^ (seed >> 3));
    return v;
}

// For pages of a read-only area the top byte of tag[0] is 0x20 and tag[2] is the page number
// within the area, all ones on filler pages.
struct RawPage {
    std::vector<uint8_t> data;
    uint32_t tag[3];
};

// A page as the chip layer reads it back (data and tag), whichever layer
// lies below; erased pages read as 0xFF.
RawPage Raw(QNFTL_OBJECT_T *o, uint32_t die, uint32_t page)
{
    // The result starts out as an erased page, and a failed read leaves it that way. A caller that
    // must tell an erased page from a programmed one filled with 0xFF has to ask
    // nandsim_page_state.
    RawPage r{std::vector<uint8_t>(kPage, 0xFF), {~0u, ~0u, ~0u}};
    if (nandsim_page_state(die, page) == NANDSIM_ERASED)
        return r;
    // NAND_IO_ReadPage reads from the current die, so the driver's own selection is saved and put
    // back to keep this helper free of side effects.
    uint32_t saved = o->uiCurrentDieIndex;
    o->uiCurrentDieIndex = die;
    std::vector<uint32_t> words(kPage / 4);
    uint32_t tag[3];
    // A return of 1 means success here, unlike the calls that return 0.
    if (NAND_IO_ReadPage(o, page, words.data(), tag, sizeof tag, 0) == 1) {
        memcpy(r.data.data(), words.data(), kPage);
        memcpy(r.tag, tag, sizeof tag);
    }
    o->uiCurrentDieIndex = saved;
    return r;
}
}  // namespace

class RoTest : public DrvTest {
protected:
    void SetUp() override
    {
        DrvTest::SetUp();
        Sim("K9F1G08U0D", 128);
        // Sizes are in sectors: 1024 give area 0 its 256 pages or 4 blocks, 512 give areas 1 and 3
        // two blocks each, and area 2 stays empty for the range tests.
        ASSERT_EQ(Provision(0, {1024, 512, 0, 512}, {}), NAND_SUCCESS) << Tail();
        base_ = O()->uiROAreaBaseBlockAddress[0];
    }
    // First physical block of area 0; base_ * kPpb is its first raw page.
    uint32_t base_ = 0;
};

TEST_F(RoTest, FillerPagesAndRewriteErasesTheBlock)
{
    auto d = Pattern(kPage, 5);
    // Writing page 5 of an empty block programs pages 0 to 4 as filler first, so that pages within
    // the block are programmed in ascending order.
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 5, d.data(), 1), QNFTL_SUCCESS);
    uint32_t first = base_ * kPpb;
    for (uint32_t p = 0; p < 5; p++) {
        RawPage r = Raw(O(), 0, first + p);
        EXPECT_EQ(nandsim_page_state(0, first + p), NANDSIM_PROGRAMMED) << p;
        EXPECT_EQ(r.tag[0] >> 24, 0x20u);
        EXPECT_EQ(r.tag[2], ~0u) << "filler pages carry no page number";
        EXPECT_EQ(r.data, std::vector<uint8_t>(kPage, 0xFF));
    }
    EXPECT_EQ(Raw(O(), 0, first + 5).tag[2], 5u);
    EXPECT_EQ(Raw(O(), 0, first + 5).data, d);

    auto eight = Pattern(8 * kPage, 8);
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 0, eight.data(), 8), QNFTL_SUCCESS);
    // Taken after the eight-page write, so that only the erase caused by the next write is
    // counted.
    uint32_t erases = nandsim_erase_count(0, base_);
    auto two = Pattern(kPage, 2);
    // Page 2 is already programmed, so the block is erased and begun again: pages 0 and 1 become
    // filler, page 2 holds the new data and page 3 stays erased. The old neighbours are not
    // carried over, so a caller that needs them has to write them again.
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 2, two.data(), 1), QNFTL_SUCCESS);
    EXPECT_EQ(nandsim_erase_count(0, base_), erases + 1);
    EXPECT_EQ(Raw(O(), 0, first + 0).tag[2], ~0u);
    EXPECT_EQ(Raw(O(), 0, first + 1).tag[2], ~0u);
    EXPECT_EQ(Raw(O(), 0, first + 2).data, two);
    EXPECT_EQ(nandsim_page_state(0, first + 3), NANDSIM_ERASED);
    std::vector<uint8_t> back(3 * kPage);
    ASSERT_EQ(QNFTL_RO_Area_ReadPage(O(), 0, 0, back.data(), 3), QNFTL_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 2 * kPage, back.end()), two);
}

TEST_F(RoTest, PagesSpanBlocksAndSurviveRemount)
{
    // Area 0 holds 4 blocks; write them all, unaligned source included.
    auto img = Pattern(4 * kPpb * kPage + 1, 9);
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 0, img.data() + 1, 4 * kPpb), QNFTL_SUCCESS);
    ASSERT_EQ(Remount(), NAND_SUCCESS);
    std::vector<uint8_t> back(4 * kPpb * kPage + 1);
    ASSERT_EQ(QNFTL_RO_Area_ReadPage(O(), 0, 0, back.data() + 1, 4 * kPpb), QNFTL_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin() + 1, back.end(), img.begin() + 1));
    // Sectors through the driver, partial pages at both ends.
    std::vector<uint8_t> s(10 * 512);
    // Sectors 3 to 12 take the last sector of page 0, all of pages 1 and 2, and the first sector
    // of page 3.
    ASSERT_EQ(NAND_Area_ReadSector(0, 0, 3, 10, s.data()), 0);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), img.begin() + 1 + 3 * 512));
}

TEST_F(RoTest, RangesAndAreasAreChecked)
{
    auto d = Pattern(kPage, 1);
    uint32_t pages = 4 * kPpb;
    // Page 255 is the last of 256, so the second page of this request falls outside.
    EXPECT_EQ(QNFTL_RO_Area_WritePage(O(), 0, pages - 1, d.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    // 0xFFFFFFFF + 2 wraps to 1, so the check must not rely on the 32-bit sum.
    EXPECT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 0xFFFFFFFFu, d.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(QNFTL_RO_Area_ReadPage(O(), 2, 0, d.data(), 1), QNFTL_ERROR_WRONG_PARAMETER);  // empty area
    EXPECT_EQ(QNFTL_RO_Area_ReadSector(O(), 0, pages * 4 - 1, d.data(), 2), QNFTL_ERROR_WRONG_PARAMETER);
    uint8_t tag[20];
    EXPECT_EQ(QNFTL_MTD_Area_WritePage(O(), 0, pages, d.data(), tag, 0), QNFTL_ERROR_WRONG_PARAMETER);
    EXPECT_TRUE(Logged("Input Wrong Page Address [uiROAreaPageCount:256][uiPageAddr:256]"));
    allowed_asserts_ = 2;
    EXPECT_EQ(QNFTL_RO_Area_WritePage(O(), 4, 0, d.data(), 1), QNFTL_ERROR_WRONG_PARAMETER);
    // The driver layer reports failure as -1 and keeps the detailed code for NAND_GetLastError.
    EXPECT_EQ(NAND_MTD_Area_Erase(0, 7, 0, 1), -1);
    EXPECT_EQ(NAND_GetLastError(0), NAND_ERROR_WRONG_PARAMETER);
    EXPECT_EQ(NAND_Area_WriteSector(0, 10, 0, 1, d.data()), -1);
}

TEST_F(RoTest, FailuresAreReported)
{
    auto d = Pattern(kPage, 3);
    uint32_t first = base_ * kPpb;
    // The failure hits page 1 once, after the filler for page 0. The write reports it, and the
    // following write to page 0 must succeed again.
    nandsim_inject(NANDSIM_FAIL_PROGRAM, 0, first + 1, 1);
    allowed_asserts_ = 1;
    EXPECT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 1, d.data(), 1), QNFTL_ERROR_WRITE);
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 0, d.data(), 1), QNFTL_SUCCESS);
    // The read failure has to last because the same page is read twice, first through the sector
    // layer and then through the driver.
    nandsim_inject(NANDSIM_FAIL_READ, 0, first, NANDSIM_LASTING);
    std::vector<uint8_t> s(4 * 512);
    EXPECT_EQ(QNFTL_RO_Area_ReadSector(O(), 0, 0, s.data(), 4), QNFTL_ERROR_READ);
    EXPECT_EQ(NAND_Area_ReadSector(0, 0, 1, 2, s.data()), -1);
    EXPECT_TRUE(Logged("[QNFTL\t\t] [RO_1]page(0) read failure."));
}

TEST_F(RoTest, MtdPagesWithAndWithoutYaffsTags)
{
    auto d = Pattern(kPage, 4);
    uint8_t tag[20];
    // A known fill shows that the driver really overwrites the caller's tag.
    memset(tag, 0x5A, sizeof tag);
    ASSERT_EQ(NAND_MTD_Area_WritePage(0, 1, 3, d.data(), tag, 0), 0);
    // The tag of a plain page: the 0x20 mark, an unused word of ones and the page number 3 within
    // the area.
    const uint32_t want[3] = {0x20FFFFFFu, 0xFFFFFFFFu, 3};
    EXPECT_EQ(memcmp(tag, want, 12), 0) << "the read-only tag comes back to the caller";
    uint8_t ytag[20];
    for (int i = 0; i < 20; i++)
        ytag[i] = uint8_t(0x30 + i);
    // With the last argument 1 the caller's 20 tag bytes are stored as given, so they must come
    // back unchanged instead of the read-only tag.
    ASSERT_EQ(NAND_MTD_Area_WritePage(0, 1, 4, d.data(), ytag, 1), 0);

    std::vector<uint8_t> back(kPage);
    uint8_t got[20];
    ASSERT_EQ(NAND_MTD_Area_ReadPage(0, 1, 3, back.data(), got, 0), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(memcmp(got, want, 12), 0);
    ASSERT_EQ(NAND_MTD_Area_ReadPage(0, 1, 4, back.data(), got, 1), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(memcmp(got, ytag, 20), 0);
    // Read-only areas are numbered 0 to 3, so area 4 is refused.
    EXPECT_EQ(NAND_MTD_Area_ReadPage(0, 4, 0, back.data(), got, 0), -1);
}

TEST_F(RoTest, MtdUpdatePerPartitionType)
{
    struct Case {
        int type;
        int area;  // -1: refused
        bool yaffs;
    } cases[] = {{1, 0, false}, {3, 1, false}, {4, 3, true}, {2, -1, false}, {0, -1, false}};
    for (const Case &c : cases) {
        // The buffer holds a page followed by 20 tag bytes, which count only for the YAFFS
        // partition.
        std::vector<uint8_t> buf = Pattern(kPage + 20, uint32_t(c.type) + 20);
        uint64_t programs = Programs();
        hu_klog_clear();
        int r = NAND_MTD_Update(1, buf.data(), c.type);
        if (c.area < 0) {
            EXPECT_EQ(r, -1) << c.type;
            EXPECT_EQ(Programs(), programs) << c.type;
            EXPECT_TRUE(Logged("[NAND\t\t]  Write Unknowed Partition : " + std::to_string(c.type) + "  \n"));
            continue;
        }
        ASSERT_EQ(r, 0) << c.type;
        EXPECT_TRUE(Logged("[NAND\t\t] [MTD-Update] [Part:" + std::to_string(c.area) + "] [PageOffset:1] "));
        std::vector<uint8_t> back(kPage);
        uint8_t tag[20];
        ASSERT_EQ(NAND_MTD_Area_ReadPage(0, uint32_t(c.area), 1, back.data(), tag, c.yaffs), 0);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), buf.begin())) << c.type;
        if (c.yaffs) {
            EXPECT_EQ(memcmp(tag, buf.data() + kPage, 20), 0);
        }
        // Offset 0 starts the partition over: the whole area is erased first.
        ASSERT_EQ(NAND_MTD_Update(0, buf.data(), c.type), 0);
        EXPECT_TRUE(Logged("[NAND\t\t]  Erase MTD Area : " + std::to_string(c.area) + "\n"));
        // The lookup returns only a page number; the die belonging to it is read from
        // uiCurrentDieIndex afterwards, so the two steps must stay in this order.
        uint32_t phys = QNFTL_RO_Area_SearchPhysicalPageAddress(O(), uint32_t(c.area), 1);
        EXPECT_EQ(nandsim_page_state(O()->uiCurrentDieIndex, phys), NANDSIM_ERASED) << c.type;
        O()->uiCurrentDieIndex = 0;
    }
}

TEST_F(RoTest, WriteCacheGathersSectorsIntoPages)
{
    // 3 sectors at 1 with 4 sectors per page complete the page's tail: the
    // page is written at once, sector 0 reading 0xFF.  2 sectors at 1 stay
    // in the cache until a read of a read-only area.
    auto s = Pattern(8 * 512, 11);
    uint64_t programs = Programs();
    // Sectors 1 and 2 stop short of the page end at sector 4, so nothing is programmed yet.
    ASSERT_EQ(NAND_Area_WriteSector(0, 3, 1, 2, s.data()), 0);
    EXPECT_EQ(Programs(), programs);
    // The cache holds a single page. Turning to area 0 first writes out the page of area 3, and
    // then sectors 1 to 3 complete their own page.
    ASSERT_EQ(NAND_Area_WriteSector(0, 0, 1, 3, s.data()), 0);
    EXPECT_EQ(Programs(), programs + 2) << "the cached page of area 3, then the completed page";
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(NAND_Area_ReadSector(0, 0, 0, 4, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), std::vector<uint8_t>(512, 0xFF));
    EXPECT_TRUE(std::equal(back.begin() + 512, back.end(), s.begin()));

    // 5 sectors at 0 of the next area: one page straight away, one sector cached.
    programs = Programs();
    // Sectors 0 to 3 fill a page, while sector 4 waits in the cache until the explicit flush; the
    // rest of its page then reads 0xFF.
    ASSERT_EQ(NAND_Area_WriteSector(0, 1, 0, 5, s.data()), 0);
    EXPECT_EQ(Programs(), programs + 1);
    ASSERT_EQ(NAND_RO_Area_Flush_WriteCache(0), 0);
    EXPECT_EQ(Programs(), programs + 2);
    std::vector<uint8_t> two(8 * 512);
    ASSERT_EQ(NAND_Area_ReadSector(0, 1, 0, 8, two.data()), 0);
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + 5 * 512, s.begin()));
    EXPECT_EQ(std::vector<uint8_t>(two.begin() + 5 * 512, two.end()), std::vector<uint8_t>(3 * 512, 0xFF));

    // A read-write write flushes the cache too; an empty flush writes nothing.
    ASSERT_EQ(NAND_Area_WriteSector(0, 3, 6, 1, s.data()), 0);
    programs = Programs();
    ASSERT_EQ(NAND_Area_WriteSector(0, 9, 0, 1, s.data()), 0);
    // Only a lower bound holds, since the read-write write may program pages of its own besides
    // the flushed one.
    EXPECT_GE(Programs(), programs + 1);
    programs = Programs();
    EXPECT_EQ(NAND_RO_Area_Flush_WriteCache(0), 0);
    EXPECT_EQ(Programs(), programs);
    ASSERT_EQ(NAND_Area_ReadSector(0, 3, 6, 1, back.data()), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, s.begin()));
}

TEST_F(RoTest, AreaEraseWalksTheAreaOverBothDies)
{
    // SetUp has already mounted a single-die device, so it is removed before the two-die one is
    // built.
    DestroyBackend();
    hu_kernel_reset();
    Sim("K9F1G08U0D", 128, 2);
    // The bad block must be marked before provisioning, so that the area is laid out around it.
    nandsim_set_factory_bad(0, 2);
    ASSERT_EQ(Provision(0, {1024}, {}), NAND_SUCCESS) << Tail();
    auto img = Pattern(4 * kPpb * kPage, 12);
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 0, img.data(), 4 * kPpb), QNFTL_SUCCESS);
    // Blocks 1/0, 1/1, 2/1 (2/0 is bad), 3/0.
    EXPECT_EQ(Raw(O(), 0, 1 * kPpb).tag[2], 0u);
    // Blocks alternate between the dies, but tag[2] counts pages through the whole area: the
    // second block is on die 1 and starts at page 64.
    EXPECT_EQ(Raw(O(), 1, 1 * kPpb).tag[2], kPpb);
    EXPECT_EQ(Raw(O(), 1, 2 * kPpb).tag[2], 2 * kPpb);
    EXPECT_EQ(Raw(O(), 0, 3 * kPpb).tag[2], 3 * kPpb);
    // With the last argument 1 the whole area is erased, whatever page is given; with 0 only the
    // block holding that page is.
    ASSERT_EQ(NAND_MTD_Area_Erase(0, 0, 0, 1), QNFTL_SUCCESS);
    for (auto [die, block] : {std::pair{0u, 1u}, {1u, 1u}, {1u, 2u}, {0u, 3u}})
        EXPECT_EQ(nandsim_page_state(die, block * kPpb), NANDSIM_ERASED) << die << "/" << block;
    // The block was just erased, so one page is programmed to give the next erase something to
    // remove.
    ASSERT_EQ(QNFTL_RO_Area_WritePage(O(), 0, 2 * kPpb, img.data(), 1), QNFTL_SUCCESS);
    // Page 133 is page 5 of the area's third block, which is block 2 on die 1 because block 2 of
    // die 0 is skipped.
    ASSERT_EQ(NAND_MTD_Area_Erase(0, 0, 2 * kPpb + 5, 0), QNFTL_SUCCESS);
    EXPECT_EQ(nandsim_page_state(1, 2 * kPpb), NANDSIM_ERASED);
}

}  // namespace nandtest
