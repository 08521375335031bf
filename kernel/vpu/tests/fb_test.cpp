// Frame-buffer sizes and layouts, the tiled map registers and the
// pixel-to-address model.
#include <cstring>

#include "fixture.h"

namespace vputest {
namespace {

// Compares computed sizes, buffer addresses, map registers and pixel addresses with values worked
// out by hand. Size tests call plain functions; layout tests allocate from the running address
// gEncFbRunAddr and read the result in gEncFbArea, which is indexed by handle. Map tests need the
// simulator, because SetTiledMapType is checked through its write log. The pixel model depends on
// the map type and frame base set before it, and takes the three address words in the packed form
// that AllocateMBRasterTiled stores.
struct SizeCase {
    int format, width, height, map;
    uint32_t want;
};

TEST(FrameBufferSize, PerFormatAndMap)
{
    // Linear sizes round the width up to 16 and the height up to 32: for 176 x 144 in format 0 the
    // luma plane is 176 x 160 = 28160 bytes, and half as much again for chroma gives 42240. Map 5
    // rounds to 16 KB pieces: at 1920 x 1088 each luma half of 1044480 bytes becomes 0x100000 and
    // each chroma plane of 522240 becomes 0x80000, together 0x300000 or 3145728.
    const SizeCase cases[] = {
        {0, 1920, 1080, 0, 3133440u}, // 2 x 544 x 1920 + 2 x 960 x 544
        {1, 1920, 1080, 0, 4177920u}, {2, 1920, 1080, 0, 4177920u}, {3, 1920, 1080, 0, 6266880u},
        {4, 1920, 1080, 0, 2088960u}, {5, 1920, 1080, 0, 0u},       {0, 176, 144, 0, 42240u},
        {0, 1, 1, 0, 768u}, // 16 x 32 luma, 8 x 16 per chroma plane
        {0, 1920, 1080, 5, 3145728u}, {0, 1920, 1080, 6, 3145728u}, {3, 1920, 1080, 5, 6291456u},
        {0, 1920, 1080, 1, 5u * 0xC0000}, {3, 1920, 1080, 4, 9u * 0xC0000}, {0, 176, 144, 2, 0xC0000u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetFrameBufSize(c.format, c.width, c.height, c.map), c.want)
            << "format " << c.format << " " << c.width << "x" << c.height << " map " << c.map;
}

// The linear results are a fifth of the linear frame size: 3133440 / 5 = 626688 and 2088960 / 5 =
// 417792. Map 5 rounds this up to whole 16 KB units, and 626688 / 0x4000 = 38.25 gives 39.
TEST(FrameBufferSize, CoLocatedMotionVectors)
{
    EXPECT_EQ(GetMvColBufSize(0, 1920, 1080, 0), 626688u);
    EXPECT_EQ(GetMvColBufSize(0, 1920, 1080, 5), 39u * 0x4000);
    EXPECT_EQ(GetMvColBufSize(4, 1920, 1080, 0), 417792u);
}

// Layouts work on globals alone, so this fixture resets them without creating a simulator or
// buffers.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hu_kernel_reset();
        ResetLibrary();
    }
};

TEST_F(LayoutTest, LinearBuffersFollowOneAnother)
{
    // Deliberately aligned to 4 but not to 8: the first buffer begins exactly here, and rounding
    // applies only from one buffer to the next.
    gEncFbRunAddr = 0x50000004u;
    ASSERT_EQ(AllocateFrameBuffer_enc(2, 0, 175, 143, 3, 0), RETCODE_SUCCESS);
    const vpu_enc_fb_area_t &a = gEncFbArea[2];
    // The requested 175 x 143 is rounded up to 176 x 144. The height is not taken on to a multiple
    // of 32 here, unlike in GetFrameBufSize.
    const uint32_t luma = 176 * 144, q = 88 * 72;
    ASSERT_EQ(a.count, 3u);
    uint32_t y = 0x50000004u;
    // Repeats the allocator's step: 0x50000004 plus 38016 bytes (0x9480) is 0x50009484, which
    // rounds up to 0x50009488.
    for (uint32_t i = 0; i < 3; i++, y = (y + luma + 2 * q + 7) & ~7u) {
        const vpu_enc_fb_t &e = a.fb[i];
        EXPECT_EQ(e.index, (int)i);
        EXPECT_EQ(e.lumaAddr, y);
        EXPECT_EQ(e.cbAddr, y + luma);
        EXPECT_EQ(e.crAddr, y + luma + q);
        EXPECT_EQ(e.lumaSize, luma);
        EXPECT_EQ(e.cbSize, q);
        EXPECT_EQ(e.lumaWidth, 176);
        EXPECT_EQ(e.chromaWidth, 88);
        EXPECT_EQ(e.height, 144);
        EXPECT_EQ(e.mapType, 0);
    }
    EXPECT_EQ(a.start, 0x50000004u);
    // The total counts plane bytes without the padding between buffers, so start + total may fall
    // short of next.
    EXPECT_EQ(a.total, 3 * (luma + 2 * q));
    EXPECT_EQ(a.next, y);
    EXPECT_EQ(a.fb[1].lumaAddr, 0x50009488u) << "the next buffer at the Cr end rounded up to 8";
    EXPECT_EQ(gEncFbRunAddr, a.next);
    // A second layout of the same handle appends; another handle goes on from the running address.
    ASSERT_EQ(AllocateFrameBuffer_enc(2, 3, 16, 16, 1, 0), RETCODE_SUCCESS);
    EXPECT_EQ(a.fb[3].index, 3);
    EXPECT_EQ(a.fb[3].lumaAddr, y);
    EXPECT_EQ(a.fb[3].crAddr, a.fb[3].cbAddr + 256);
    // The total describes the latest layout, here one 16 x 16 buffer with three full planes, and
    // not the sum over the handle's four buffers.
    EXPECT_EQ(a.total, 3u * 256);
    ASSERT_EQ(AllocateFrameBuffer_enc(0, 4, 16, 16, 1, 0), RETCODE_SUCCESS);
    EXPECT_EQ(gEncFbArea[0].fb[0].lumaAddr, a.next);
    // Format 4 has luma only, hence 16 x 16 = 256 bytes.
    EXPECT_EQ(gEncFbArea[0].total, 256u);
    FreeFrameBuffer(2);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.total, 0u);
    EXPECT_EQ(a.next, 0u);
}

TEST_F(LayoutTest, MacroblockRasterBuffersAreSixteenKilobyteAlignedAndPacked)
{
    // Not on a 16 KB boundary, so the layout has to move up to 0x50004000 first.
    gEncFbRunAddr = 0x50001234u;
    ASSERT_EQ(AllocateMBRasterTiled(1, 0, 0, 176, 144, 2, 5, 1), RETCODE_SUCCESS);
    // The three words pack the upper 20 bits of four plane addresses end to end, in the order Y,
    // Cb, bottom Y, Cr. For the first buffer 50004, 5000C, 50008 and 50010 join to 50004500
    // 0C500085 0010, and the last word is filled up with zeros. A plane address therefore cannot
    // be read from one field alone.
    const vpu_enc_fb_area_t &a = gEncFbArea[1];
    // Y 0x50004000, Cb 0x5000C000, Cr 0x50010000, bottom half of Y 0x50008000.
    EXPECT_EQ(a.fb[0].lumaAddr, 0x50004500u);
    EXPECT_EQ(a.fb[0].cbAddr, 0x0C500085u);
    EXPECT_EQ(a.fb[0].crAddr, 0x00100000u);
    // Y 0x50014000, Cb 0x5001C000, Cr 0x50020000, bottom 0x50018000.
    EXPECT_EQ(a.fb[1].lumaAddr, 0x50014500u);
    EXPECT_EQ(a.fb[1].cbAddr, 0x1C500185u);
    EXPECT_EQ(a.fb[1].crAddr, 0x00200000u);
    // Each half of the luma plane is 176 x 72 = 12672 bytes and takes 0x4000, so two need 0x8000.
    // A chroma plane of 88 x 72 = 6336 bytes takes 0x4000 as well.
    EXPECT_EQ(a.fb[0].lumaSize, 0x8000u);
    EXPECT_EQ(a.fb[0].cbSize, 0x4000u);
    EXPECT_EQ(a.fb[0].mapType, 5);
    // Motion-vector areas after the buffers, one 16 KB area each.
    EXPECT_EQ(a.fb[0].mvAddr, 0x50024000u);
    EXPECT_EQ(a.fb[1].mvAddr, 0x50028000u);
    EXPECT_EQ(a.fb[0].mvSize, 0x4000u);
    EXPECT_EQ(a.start, 0x50004000u);
    // Here the total includes the motion-vector areas: 0x20000 + 0x8000 = 0x28000, which leads
    // from 0x50004000 to the new running address 0x5002C000.
    EXPECT_EQ(a.total, 2u * 0x10000 + 2u * 0x4000);
    EXPECT_EQ(gEncFbRunAddr, 0x5002C000u);

    // No motion-vector areas for JPEG; an aligned running address stays.
    ASSERT_EQ(AllocateMBRasterTiled(3, 10, 0, 176, 144, 1, 6, 1), RETCODE_SUCCESS);
    // The low 12 bits hold the top of the Cb address, so they are masked off before comparing the
    // luma page.
    EXPECT_EQ(gEncFbArea[3].fb[0].lumaAddr & 0xFFFFF000u, 0x5002C000u);
    EXPECT_EQ(gEncFbArea[3].fb[0].mvSize, 0u);
    EXPECT_EQ(gEncFbRunAddr, 0x5003C000u);
}

// The limit holds for the handle's buffers together, not for one call: 30 plus 3 is refused
// although 3 alone would fit, and 30 plus 2 fills the table exactly.
TEST_F(LayoutTest, CountsBeyondThirtyTwoEntriesAreRefused)
{
    gEncFbRunAddr = 0x50000000u;
    EXPECT_EQ(AllocateFrameBuffer_enc(0, 0, 64, 64, 33, 0), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    EXPECT_EQ(AllocateMBRasterTiled(0, 0, 0, 64, 64, 33, 5, 1), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    EXPECT_EQ(gEncFbArea[0].count, 0u);
    EXPECT_EQ(gEncFbRunAddr, 0x50000000u);
    ASSERT_EQ(AllocateFrameBuffer_enc(0, 0, 64, 64, 30, 0), RETCODE_SUCCESS);
    uint32_t run = gEncFbRunAddr;
    // A full copy, since a reference would follow the area and hide a partial change. A refused
    // layout must leave both the area and the running address untouched.
    vpu_enc_fb_area_t before = gEncFbArea[0];
    EXPECT_EQ(AllocateMBRasterTiled(0, 0, 0, 64, 64, 3, 5, 0), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    EXPECT_EQ(memcmp(&before, &gEncFbArea[0], sizeof before), 0);
    EXPECT_EQ(gEncFbRunAddr, run);
    EXPECT_EQ(AllocateFrameBuffer_enc(0, 0, 64, 64, 2, 0), RETCODE_SUCCESS);
    EXPECT_EQ(gEncFbArea[0].count, 32u);
    // Valid handle indexes run from 0 to 7. An index outside them or a negative count is a
    // parameter error, distinct from having too few entries.
    EXPECT_EQ(AllocateFrameBuffer_enc(8, 0, 64, 64, 1, 0), RETCODE_INVALID_PARAM);
    EXPECT_EQ(AllocateFrameBuffer_enc(-1, 0, 64, 64, 1, 0), RETCODE_INVALID_PARAM);
    EXPECT_EQ(AllocateFrameBuffer_enc(1, 0, 64, 64, -1, 0), RETCODE_INVALID_PARAM);
}

class MapTest : public VpuTest {};

// Builds the expected 32 words for a map type. Adding 0x41 raises both six-bit halves of an entry
// by one, so the loops give runs of consecutive pairs: 0x820 to 0xBEF makes 16 entries. Maps 5 and
// 6 differ in length before the last step: map 5 has the extra 0x108, and map 6 ends with 0xC30
// instead.
std::vector<uint32_t> AxiEntries(int map)
{
    std::vector<uint32_t> t = {0xC30, 0xC30, 0xC30, 0x000};
    if (map <= 4) {
        for (uint32_t v : {0x041, 0x082, 0x0C3, 0x104, 0x145, 0x186, 0x1C7, 0x208, 0x410, 0x451})
            t.push_back(v);
        for (uint32_t v = 0x820; v <= 0xBEF; v += 0x41)
            t.push_back(v);
        t.push_back(0xC30);
        t.push_back(0xC30);
        return t;
    }
    for (uint32_t v : {0x041u, 0x082u, map == 5 ? 0x0C3u : 0x0C8u})
        t.push_back(v);
    if (map == 5)
        t.push_back(0x108);
    for (uint32_t v = 0x209; v <= 0x38F; v += 0x41)
        t.push_back(v);
    t.push_back(0x3E0);
    for (uint32_t v = 0x821; v <= 0xBF0; v += 0x41)
        t.push_back(v);
    if (map == 6)
        t.push_back(0xC30);
    return t;
}

TEST_F(MapTest, MapRegistersPerType)
{
    struct {
        int map;
        std::vector<std::pair<uint32_t, uint32_t>> entries; // nonzero-constant entries 0x1800..0x188C
        uint32_t config;
    } cases[] = {
        {0, {}, 0},
        {1, {{0x1800, 0x1010}, {0x1804, 0x1111}, {0x1808, 0x1212}, {0x180C, 0x1313}, {0x1810, 0x0303},
             {0x1814, 0x0404}, {0x1818, 0x0505}, {0x181C, 0x0606}, {0x1820, 0x1415}, {0x1840, 0x0787},
             {0x1844, 0x1594}, {0x1850, 0x0808}, {0x1854, 0x0909}, {0x1858, 0x0A0A}, {0x185C, 0x1616},
             {0x1860, 0x1717}, {0x1864, 0x1818}, {0x1868, 0x1919}, {0x186C, 0x1A1A}, {0x1870, 0x1B1B},
             {0x1874, 0x1C1C}, {0x1878, 0x1D1D}, {0x187C, 0x1E1E}, {0x1880, 0x1F1F}},
         0x3F0F0},
        {5, {{0x1800, 0x1010}, {0x1804, 0x1111}, {0x1808, 0x1212}, {0x180C, 0x1303}, {0x1810, 0x0340}}, 0x3F070},
        {6, {{0x1800, 0x1010}, {0x1804, 0x1111}, {0x1808, 0x1203}, {0x180C, 0x0340}}, 0xF7733},
    };
    for (auto &c : cases) {
        // Leaves just this map's writes in the log, so the fixed positions below hold: 0 to 35 for
        // the map registers, 36 for the configuration and 37 to 68 for the table at 0x18A0.
        vpusim_clear_log();
        ASSERT_EQ(SetTiledMapType(c.map), 1);
        auto w = Writes();
        ASSERT_EQ(w.size(), 36u + 1 + 32) << "map " << c.map;
        for (uint32_t i = 0; i < 36; i++) {
            // Registers not listed in the case must still be written, with 0x4040. Skipping them
            // would leave values of the previous map behind.
            uint32_t off = 0x1800 + 4 * i, want = 0x4040;
            for (auto &e : c.entries)
                if (e.first == off)
                    want = e.second;
            EXPECT_EQ(w[i], std::make_pair(off, want)) << "map " << c.map;
        }
        EXPECT_EQ(w[36], std::make_pair(0x1890u, c.config));
        std::vector<uint32_t> axi = AxiEntries(c.map);
        ASSERT_EQ(axi.size(), 32u);
        for (uint32_t i = 0; i < 32; i++)
            EXPECT_EQ(w[37 + i], std::make_pair(0x18A0 + 4 * i, axi[i])) << "map " << c.map << " entry " << i;
    }
}

TEST_F(MapTest, MapVariantsDifferFromMapOneWhereExpected)
{
    struct {
        int map;
        uint32_t config;
        std::vector<std::pair<uint32_t, uint32_t>> changed;
    } cases[] = {
        {2, 0x2FFFF, {{0x1800, 0x0303}, {0x1804, 0x0404}, {0x1808, 0x0505}, {0x180C, 0x0606},
                      {0x1810, 0x1010}, {0x1814, 0x1111}, {0x1818, 0x1212}, {0x181C, 0x1313}}},
        {3, 0xFFFFF, {{0x1844, 0x35B4}}},
        {4, 0x77777, {{0x1800, 0x1111}, {0x1804, 0x1212}, {0x1808, 0x1313}, {0x180C, 0x1010}}},
    };
    // Map 1 serves as the reference. Its log is copied before the loop clears it, and each variant
    // must write the same registers in the same order.
    SetTiledMapType(1);
    auto one = Writes();
    for (auto &c : cases) {
        vpusim_clear_log();
        ASSERT_EQ(SetTiledMapType(c.map), 1);
        auto w = Writes();
        ASSERT_EQ(w.size(), one.size());
        for (size_t i = 0; i < w.size(); i++) {
            // Expects map 1's value unless the case lists another, so an unintended change in the
            // remaining registers fails too. The configuration word is replaced separately.
            uint32_t want = one[i].second;
            for (auto &e : c.changed)
                if (e.first == w[i].first)
                    want = e.second;
            if (w[i].first == 0x1890)
                want = c.config;
            EXPECT_EQ(w[i].second, want) << "map " << c.map << " register " << std::hex << w[i].first;
        }
    }
}

// A return of 0 reports the unknown type, and no register may have been touched by then, or a
// half-written map would result.
TEST_F(MapTest, UnknownMapTypeWritesNothing)
{
    vpusim_clear_log();
    EXPECT_EQ(SetTiledMapType(7), 0);
    EXPECT_EQ(SetTiledMapType(-1), 0);
    EXPECT_EQ(vpusim_write_count(), 0u);
    SetTiledFrameBase(0x1234000);
    EXPECT_EQ(Writes().back(), std::make_pair(0x1920u, 0x1234000u));
}

// The model takes the line before the column, so the point (72, 37) is passed as 37, 72. Its bits
// add up to 0x8 + 0x20 + 0x80 + 0x400 + 0x2000 = 0x24A8 above the luma base.
TEST_F(MapTest, HandWorkedPixelsOfMapOne)
{
    ASSERT_EQ(SetTiledMapType(1), 1);
    SetTiledFrameBase(0);
    // Luma top base 0x10000000, Cb base 0x20000000.
    const uint32_t w1 = 0x10000200u, w2 = 0, w3 = 0;
    // (72, 37): col y0, y2, x3, x6 -> bits 3, 5, 7, 10; bank 1 from y5 -> bit 13.
    EXPECT_EQ(GetXY2AXI_ADDR(0, 37, 72, 1920, w1, w2, w3), 0x100024A8u);
    // x7 selects bank 0 (bit 12).
    EXPECT_EQ(GetXY2AXI_ADDR(0, 0, 128, 1920, w1, w2, w3), 0x10001000u);
    // x8 starts the row (bit 14).
    EXPECT_EQ(GetXY2AXI_ADDR(0, 0, 256, 1920, w1, w2, w3), 0x10004000u);
    // Chroma (8, 16): x3 -> bit 7; bank 0 is x7 inverted -> bit 12; bank 1 is y4 inverted -> 0.
    EXPECT_EQ(GetXY2AXI_ADDR(2, 16, 8, 1920, w1, w2, w3), 0x20001080u);
    // The frame base shifts the result: the same pixel as above moves from 0x10001000 to
    // 0x10001100.
    SetTiledFrameBase(0x100);
    EXPECT_EQ(GetXY2AXI_ADDR(0, 0, 128, 1920, w1, w2, w3), 0x10001100u);
}

TEST_F(MapTest, FieldMapTakesTheBottomHalfForOddLines)
{
    ASSERT_EQ(SetTiledMapType(3), 1); // configuration bit 19: field-organised
    SetTiledFrameBase(0);
    // The second word carries the bottom luma page in bits 4 to 23, so 0x00300000 means
    // 0x30000000. The line's lowest bit picks the field, and the remaining bits give the line
    // within it.
    const uint32_t w1 = 0x10000000u, w2 = 0x00300000u, w3 = 0;
    // y 3: field 1, line 1 -> col y0 (bit 3); bank 1 is y5 xor field -> bit 13; bottom base.
    EXPECT_EQ(GetXY2AXI_ADDR(0, 3, 0, 1920, w1, w2, w3), 0x30002008u);
    // y 2: field 0, line 1 -> top base, bank 1 clear.
    EXPECT_EQ(GetXY2AXI_ADDR(0, 2, 0, 1920, w1, w2, w3), 0x10000008u);
}

TEST_F(MapTest, HandWorkedPixelsOfMapFive)
{
    gEncFbRunAddr = 0x50001234u;
    ASSERT_EQ(AllocateMBRasterTiled(0, 0, 0, 176, 144, 1, 5, 0), RETCODE_SUCCESS);
    // The packed words go from the allocator straight into the model, so this test also ties the
    // two formats together. With a stride of 176 there are 11 macroblocks in a row, and a luma
    // macroblock takes 256 bytes: number 24 begins at 0x50004000 + 0x1800.
    const vpu_enc_fb_t &b = gEncFbArea[0].fb[0];
    ASSERT_EQ(SetTiledMapType(5), 1);
    // Luma (20, 5): macroblock 1; y0, y2 -> bits 3, 5.
    EXPECT_EQ(GetXY2AXI_ADDR(0, 5, 20, 176, b.lumaAddr, b.cbAddr, b.crAddr), 0x50004128u);
    // Luma (40, 33): macroblock 2 + 11 x 2 = 24; y0 -> bit 3, x3 -> bit 7.
    EXPECT_EQ(GetXY2AXI_ADDR(0, 33, 40, 176, b.lumaAddr, b.cbAddr, b.crAddr), 0x50005888u);
    // Cb (24, 9): macroblock 1 + 11 x 1 = 12 of 128 bytes; y0 -> bit 3, x3 -> bit 6.
    EXPECT_EQ(GetXY2AXI_ADDR(2, 9, 24, 176, b.lumaAddr, b.cbAddr, b.crAddr), 0x5000C648u);
    // Cr plane base from the packed words.
    EXPECT_EQ(GetXY2AXI_ADDR(3, 0, 0, 176, b.lumaAddr, b.cbAddr, b.crAddr), 0x50010000u);
}

}  // namespace
}  // namespace vputest
