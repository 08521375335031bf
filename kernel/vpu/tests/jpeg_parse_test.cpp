// JPEG header parser on pictures made with cjpeg and small hand edits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hukernel_test.h"
#include "vpu_dec.h"
#include "vpu_enc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened fails the test through EXPECT_TRUE but does not stop it: the caller
// goes on with an empty vector, on which FindMarker finds nothing and returns -1.
Bytes Fixture(const std::string &name)
{
    std::ifstream f(std::string(VPU_JPEG_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Offset of the first marker m (its 0xFF byte), -1 when none.
long FindMarker(const Bytes &b, uint8_t m)
{
    // Starts behind the two bytes of the start-of-image marker, which has no length field.
    size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        if (b[i + 1] == m)
            return (long)i;
        // The big-endian length counts its own two bytes but not the marker's, hence the extra 2:
        // a length of 0x0010 moves on by 18 bytes. The walk relies on each marker having a length,
        // so it finds header segments only, not markers behind the entropy-coded data.
        i += 2 + (b[i + 2] << 8 | b[i + 3]);
    }
    return -1;
}

// Offset of the first entropy-coded byte, worked out apart from the parser so that headerLen can
// be checked against it. A three-component scan header has length 12 and so ends at sos + 14. Its
// last three bytes are Ss, Se and Ah/Al, which HandEdits reaches by counting back from here.
long HeaderEnd(const Bytes &b)
{
    long sos = FindMarker(b, 0xDA);
    return sos < 0 ? -1 : sos + 2 + (b[sos + 2] << 8 | b[sos + 3]);
}

// The answers the tests expect in ret: 1 for a parsed header, 0 for a frame type that is not
// decoded or a stream without a scan, -1 for a broken header, and -2 for a header cut short in a
// wrapped ring.
struct Parsed {
    vpu_jpeg_state_t j;
    int ret;
};

Parsed Parse(const Bytes &b, int ring = 0, int wrapped = 0, int thumbs = 0, uint32_t picOffset = 0)
{
    Parsed p;
    // Every parse starts from a zeroed state, so a field checked afterwards can't be left over
    // from an earlier picture. Tests that need an old state call JpegDecodeHeader themselves.
    memset(&p.j, 0, sizeof p.j);
    p.j.ringMode = ring;
    p.j.wrapped = wrapped;
    p.j.thumbEnable = thumbs;
    p.j.picOffset = picOffset;
    p.ret = JpegDecodeHeader(&p.j, b.data(), (s32)b.size());
    return p;
}

// All the pictures are 48 x 32, a multiple of 16 both ways, so the aligned size equals the picture
// size for every sampling.
TEST(JpegParseTest, CjpegPictures)
{
    struct {
        const char *file;
        int ret, format, alignedW, alignedH, restart, userHuff;
    } cases[] = {
        {"420.jpg", 1, 0, 48, 32, 0, 0},      {"422.jpg", 1, 1, 48, 32, 0, 0},
        {"440.jpg", 1, 2, 48, 32, 0, 0},      {"444.jpg", 1, 3, 48, 32, 0, 0},
        {"gray.jpg", 1, 4, 48, 32, 0, 0},     {"restart.jpg", 1, 0, 48, 32, 3, 0},
        {"optimize.jpg", 1, 0, 48, 32, 0, 1}, {"progressive.jpg", 0, -1, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        Bytes b = Fixture(c.file);
        Parsed p = Parse(b);
        ASSERT_EQ(p.ret, c.ret) << c.file;
        // A refused picture is checked for its return value only; the other numbers in its row are
        // placeholders and are not compared.
        if (c.ret != 1)
            continue;
        EXPECT_EQ(p.j.picWidth, 48) << c.file;
        EXPECT_EQ(p.j.picHeight, 32) << c.file;
        EXPECT_EQ(p.j.format, c.format) << c.file;
        EXPECT_EQ(p.j.alignedWidth, c.alignedW) << c.file;
        EXPECT_EQ(p.j.alignedHeight, c.alignedH) << c.file;
        EXPECT_EQ(p.j.restartInterval, c.restart) << c.file;
        EXPECT_EQ(p.j.userHuff, c.userHuff) << c.file;
        EXPECT_EQ((long)p.j.headerLen, HeaderEnd(b)) << c.file;
        EXPECT_EQ(p.j.mcuConfig[1], vpu_jpeg_mcu[c.format][0]);
        // Components 1 and 2 use tables 1 in cjpeg's pictures.
        if (c.format != 4) {
            // 3 is two set bits, one for each chroma component using table 1; component 0 uses
            // table 0 and adds nothing.
            EXPECT_EQ(p.j.dcIdx, 3u) << c.file;
            EXPECT_EQ(p.j.acIdx, 3u) << c.file;
            EXPECT_EQ(p.j.qIdx, 3u) << c.file;
        }
        // Decoding tables: the luminance DC table of Annex K has codes 00, 010...
        if (!c.userHuff) {
            // The second index is the code length minus one. Length 1 has no codes, so its maximum
            // is 0xFFFF. Length 2 has the single code 00, so minimum and maximum are both 0.
            // Length 3 runs from 010 to 110, which gives 2 and 6, and its values start at index 1,
            // after the one 2-bit code.
            EXPECT_EQ(p.j.huffMax[0][0], 0xFFFF);
            EXPECT_EQ(p.j.huffMin[0][1], 0);
            EXPECT_EQ(p.j.huffMax[0][1], 0);
            EXPECT_EQ(p.j.huffPtr[0][2], 1);
            EXPECT_EQ(p.j.huffMin[0][2], 2);
            EXPECT_EQ(p.j.huffMax[0][2], 6);
        }
    }
}

// Checks where the unit is told to start reading entropy data. The position is a 256-byte block
// number, a 32-bit word index into a pair of such blocks, and a bit offset from that word.
TEST(JpegParseTest, EntropyPosition)
{
    Bytes b = Fixture("420.jpg");
    long hl = HeaderEnd(b);
    // The small offsets shift the data through every byte alignment within a word; adding 256
    // keeps the place within the block but swaps between even and odd blocks.
    for (uint32_t off : {0u, 1u, 2u, 3u, 5u, 256u, 300u, 510u, 4096u + 7}) {
        Parsed p = Parse(b, 0, 0, 0, off);
        ASSERT_EQ(p.ret, 1);
        uint32_t E = off + (uint32_t)hl;
        EXPECT_EQ(p.j.blockNo, E / 256) << off;
        // Odd blocks take the upper 64 words of the pair. An odd word is then rounded down and its
        // 32 bits move to the offset. For E = 263: block 1, byte 7, word 1 + 64 = 65, bit 24,
        // which becomes word 64, bit 56.
        uint32_t word = (E % 256) / 4 + ((E / 256) & 1 ? 64 : 0), bit = (E % 4) * 8;
        if (word & 1) {
            word--;
            bit += 32;
        }
        EXPECT_EQ(p.j.wordIdx, word) << off;
        EXPECT_EQ(p.j.bitOffset, bit) << off;
        EXPECT_EQ(p.j.wordIdx % 2, 0u);
    }
}

TEST(JpegParseTest, HandEdits)
{
    Bytes base = Fixture("420.jpg");
    // Contents start 4 bytes after a marker's 0xFF. In the frame header that is precision at +4,
    // height at +5, width at +7, component count at +9, and the first two sampling bytes at +11
    // and +14. In the table segments +4 holds precision or class in the high half and the id in
    // the low half.
    long sof = FindMarker(base, 0xC0), sos = FindMarker(base, 0xDA), dqt = FindMarker(base, 0xDB),
         dht = FindMarker(base, 0xC4);
    ASSERT_GT(sof, 0);
    ASSERT_GT(sos, 0);
    // Each row changes one byte of a good picture. The last one skips the class byte and the 16
    // length counts to reach the fourth DC value: the table stays valid but is no longer the
    // default one, so it must parse and set userHuff.
    struct {
        const char *name;
        long at;
        uint8_t value;
        int want;
    } cases[] = {
        {"precision 12", sof + 4, 12, -1},
        {"Se 62", HeaderEnd(base) - 2, 62, -1},
        {"Ss 1", HeaderEnd(base) - 3, 1, -1},
        {"Al 1", HeaderEnd(base) - 1, 1, -1},
        {"16-bit quantisation", dqt + 4, 0x10, -1},
        {"quantisation id 4", dqt + 4, 0x04, -1},
        {"Huffman id 2", dht + 4, 0x02, -1},
        {"Huffman id 3", dht + 4, 0x13, -1},
        {"Huffman class 2", dht + 4, 0x20, -1},
        {"four components", sof + 9, 4, -1},
        {"two components", sof + 9, 2, -1},
        {"chroma sampled 2x1", sof + 14, 0x21, -1},
        {"luma sampled 3x1", sof + 11, 0x31, -1},
        {"width 8193", sof + 7, 0x20, -1},
        {"height 0", sof + 6, 0x00, -1},
        {"width 0", sof + 8, 0x00, -1},
        {"progressive frame", sof + 1, 0xC2, 0},
        {"arithmetic frame", sof + 1, 0xC9, 0},
        {"one changed DC value", dht + 4 + 1 + 16 + 3, 0x0B, 1},
    };
    for (auto &c : cases) {
        Bytes b = base;
        // 8193 is 0x2001 and needs both width bytes, which a row with a single value can't
        // express.
        if (!strcmp(c.name, "width 8193")) {
            b[sof + 7] = 0x20;
            b[sof + 8] = 0x01;
        } else {
            b[c.at] = c.value;
        }
        Parsed p = Parse(b);
        EXPECT_EQ(p.ret, c.want) << c.name;
        if (!strcmp(c.name, "one changed DC value")) {
            EXPECT_EQ(p.j.userHuff, 1);
        }
    }
    // A scan without a frame header: refused, not a 0 x 0 picture, in both
    // modes and whatever picture the state held before.
    Bytes noFrame(base.begin(), base.begin() + sof);
    // Joins what precedes the frame header to what follows it, leaving the tables and the scan in
    // place.
    noFrame.insert(noFrame.end(), base.begin() + sof + 2 + (base[sof + 2] << 8 | base[sof + 3]), base.end());
    ASSERT_EQ(FindMarker(noFrame, 0xC0), -1);
    for (int ring : {0, 1}) {
        // The state is deliberately reused without clearing: it still holds 48 x 32 from the good
        // picture, and that size must not be taken for the next one.
        Parsed before = Parse(base, ring);
        ASSERT_EQ(before.ret, 1);
        hu_klog_clear();
        EXPECT_EQ(JpegDecodeHeader(&before.j, noFrame.data(), (s32)noFrame.size()), -1) << ring;
        EXPECT_NE(std::string(hu_klog_text()).find("[VPU] JPEG scan without a frame header refused"),
                  std::string::npos)
            << hu_klog_text();
    }
    hu_klog_clear();
    Bytes flat = base;
    flat[sof + 5] = flat[sof + 6] = 0;
    EXPECT_EQ(Parse(flat).ret, -1);
    EXPECT_NE(std::string(hu_klog_text()).find("[VPU] JPEG frame of 48x0 refused"), std::string::npos)
        << hu_klog_text();
    // Without a scan: 0.
    Bytes noScan(base.begin(), base.begin() + sos);
    // The end-of-image marker makes this a complete stream without a scan, answered 0; without the
    // marker it would be a cut header, answered -1.
    noScan.push_back(0xFF);
    noScan.push_back(0xD9);
    EXPECT_EQ(Parse(noScan).ret, 0);
    // A single component is format 4 whatever its sampling.
    Bytes gray = Fixture("gray.jpg");
    long gs = FindMarker(gray, 0xC0);
    gray[gs + 11] = 0x22;
    Parsed g = Parse(gray);
    EXPECT_EQ(g.ret, 1);
    EXPECT_EQ(g.j.format, 4);
}

TEST(JpegParseTest, CutsInEverySegment)
{
    for (const char *file : {"420.jpg", "restart.jpg", "optimize.jpg", "gray.jpg"}) {
        Bytes b = Fixture(file);
        long end = HeaderEnd(b);
        // Stops before end, because a prefix of that length holds the whole header. Every shorter
        // one must be reported as cut, with -2 in place of -1 once the ring has wrapped.
        for (long cut = 1; cut < end; cut++) {
            Bytes c(b.begin(), b.begin() + cut);
            EXPECT_EQ(Parse(c).ret, -1) << file << " cut at " << cut;
            EXPECT_EQ(Parse(c, 1, 0).ret, -1) << file << " ring, cut at " << cut;
            EXPECT_EQ(Parse(c, 1, 1).ret, -2) << file << " ring wrapped, cut at " << cut;
        }
    }
}

TEST(JpegParseTest, RingModeFindsTheStartOfImage)
{
    Bytes b = Fixture("420.jpg");
    Bytes r(37, 0x5A);
    // 0xFF followed by 0x00 is no marker, so the search must pass over it and go on to the real
    // start at 37.
    r[3] = 0xFF;
    r[4] = 0x00;
    r.insert(r.end(), b.begin(), b.end());
    Parsed p = Parse(r, 1);
    ASSERT_EQ(p.ret, 1);
    EXPECT_EQ(p.j.parseOffset, 37);
    // The header length counts from the start of image, not from the start of the buffer, while
    // picOffset moves on by the 37 skipped bytes.
    EXPECT_EQ((long)p.j.headerLen, HeaderEnd(b));
    EXPECT_EQ(p.j.picOffset, 37u);
    // A skip count beyond the start of image misses it: an error.
    memset(&p.j, 0, sizeof p.j);
    p.j.ringMode = 1;
    p.j.skipCount = 40;
    EXPECT_EQ(JpegDecodeHeader(&p.j, r.data(), (s32)r.size()), -1);
}

// The segment after cjpeg's JFIF segment.
Bytes WithApp(const Bytes &jpg, const Bytes &app)
{
    // Start of image, the APP0 marker, then that segment's length from bytes 4 and 5. With the
    // usual JFIF length of 16 the new segment goes in at offset 20.
    size_t at = 2 + 2 + (jpg[4] << 8 | jpg[5]);
    Bytes b(jpg.begin(), jpg.begin() + (long)at);
    b.insert(b.end(), app.begin(), app.end());
    b.insert(b.end(), jpg.begin() + (long)at, jpg.end());
    return b;
}

TEST(JpegParseTest, Thumbnails)
{
    Bytes base = Fixture("420.jpg");
    // cjpeg writes a JFIF segment.
    Parsed p = Parse(base, 0, 0, 1);
    ASSERT_EQ(p.ret, 1);
    EXPECT_EQ(p.j.thumb.jfifVersion >> 8, 1u);
    EXPECT_EQ(p.j.thumb.width, 0u);
    // JFXX, 3 bytes per pixel, 2 x 1.
    Bytes jfxx = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'X', 'X', 0, 0x13, 2, 1, 1, 2, 3, 4, 5, 6};
    // The segment length of 16 is exact: 2 length bytes, 5 of identifier, the extension code,
    // width, height and 6 pixel bytes.
    p = Parse(WithApp(base, jfxx), 0, 0, 1);
    ASSERT_EQ(p.ret, 1);
    EXPECT_EQ(p.j.thumb.format, 3u);
    EXPECT_EQ(p.j.thumb.width, 2u);
    EXPECT_EQ(p.j.thumb.height, 1u);
    // JFXX with a palette: 768 palette bytes and 2 pixels.
    Bytes pal = {0xFF, 0xE0, 0, 0, 'J', 'F', 'X', 'X', 0, 0x11, 2, 1};
    for (int i = 0; i < 768; i++)
        pal.push_back((uint8_t)i);
    pal.push_back(7);
    pal.push_back(9);
    // The length can only be filled in once the segment is built: 782 bytes less the marker's 2 is
    // 780, stored as 0x03 and 0x0C.
    pal[2] = (uint8_t)((pal.size() - 2) >> 8);
    pal[3] = (uint8_t)(pal.size() - 2);
    p = Parse(WithApp(base, pal), 0, 0, 1);
    ASSERT_EQ(p.ret, 1);
    EXPECT_EQ(p.j.thumb.format, 2u);
    EXPECT_EQ(p.j.thumb.palette[767], (uint8_t)767);
    // A JFXX segment claiming more pixels than it holds.
    Bytes bad = jfxx;
    // A width of 50 would need 150 pixel bytes where the segment has 6.
    bad[10] = 50;
    EXPECT_EQ(Parse(WithApp(base, bad), 0, 0, 1).ret, -1);
    EXPECT_EQ(Parse(WithApp(base, bad), 0, 0, 0).ret, 1) << "skipped by length when not asked for";
    // Exif, both byte orders: IFD0 with one entry, IFD1 with the thumbnail's tags.
    for (int little : {1, 0}) {
        Bytes t;
        auto u16 = [&](uint32_t v) {
            if (little) {
                t.push_back((uint8_t)v);
                t.push_back((uint8_t)(v >> 8));
            } else {
                t.push_back((uint8_t)(v >> 8));
                t.push_back((uint8_t)v);
            }
        };
        auto u32 = [&](uint32_t v) {
            if (little) {
                u16(v & 0xFFFF);
                u16(v >> 16);
            } else {
                u16(v >> 16);
                u16(v & 0xFFFF);
            }
        };
        t.push_back(little ? 'I' : 'M');
        t.push_back(little ? 'I' : 'M');
        u16(42);
        // Directory offsets count from the byte-order mark, not from the start of the segment or
        // the file. IFD0 follows the 8-byte header.
        u32(8);
        u16(1);                  // IFD0
        u16(274); u16(3); u32(1); u16(1); u16(0);
        // The link to IFD1 is 26: the header, IFD0's entry count, its single 12-byte entry and
        // this field itself.
        u32(8 + 2 + 12 + 4);     // IFD1
        u16(4);
        u16(256); u16(4); u32(1); u32(160);
        // A 16-bit value sits in the first two bytes of the 4-byte value field in both byte
        // orders, so it is written as 120 and then padding. Written with u32 it would read as 0 in
        // the big-endian case.
        u16(257); u16(3); u32(1); u16(120); u16(0);
        u16(259); u16(3); u32(1); u16(6); u16(0);
        u16(513); u16(4); u32(1); u32(200);
        u32(0);
        Bytes app = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
        app.insert(app.end(), t.begin(), t.end());
        // The padding makes the segment long enough for the thumbnail offset of 200 to lie inside
        // it, as the directories end at byte 80.
        app.resize(app.size() + 300, 0);
        app[2] = (uint8_t)((app.size() - 2) >> 8);
        app[3] = (uint8_t)(app.size() - 2);
        vpu_jpeg_state_t j;
        memset(&j, 0, sizeof j);
        j.thumbEnable = 1;
        Bytes full = WithApp(base, app);
        JpegDecodeHeader(&j, full.data(), (s32)full.size());
        EXPECT_EQ(j.thumb.width, 160u) << little;
        EXPECT_EQ(j.thumb.height, 120u) << little;
        EXPECT_EQ(j.thumb.compression, 6u);
        EXPECT_EQ(j.thumb.offset, 200u);
        EXPECT_EQ(j.thumb.format, 4u);
        EXPECT_EQ(j.picWidth, 48) << "the main picture is parsed too";
    }
    // An Exif segment cut inside its directory.
    Bytes cut = {0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0};
    EXPECT_EQ(Parse(WithApp(base, cut), 0, 0, 1).ret, -1);
}

TEST(JpegParseTest, Reader)
{
    const uint8_t d[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    vpu_jpeg_reader_t r;
    JpuGbuInit(&r, d, 5);
    // Showing bits does not consume them: the read that follows starts again at 0x12.
    EXPECT_EQ(JpuGguShowBit(&r, 16), 0x1234);
    EXPECT_EQ(JpuGbuGetBit(&r, 8), 0x12);
    EXPECT_EQ(JpuGbuGetBit(&r, 12), 0) << "other widths read nothing";
    EXPECT_EQ(JpuGbuGetUsedBitCount(&r), 8);
    // Eight bits are used, since the refused 12-bit read did not advance, so this takes exactly
    // the last four bytes. The next read has nothing left and returns -1.
    EXPECT_EQ(JpuGbuGetBit(&r, 32), 0x3456789A);
    EXPECT_EQ(JpuGbuGetBit(&r, 8), -1);
    EXPECT_EQ(JpuGbuGetLeftBitCount(&r), 0);
}

}  // namespace
