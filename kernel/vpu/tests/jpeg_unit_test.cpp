// JPEG pictures through qvr_vpu_dec and the simulated JPEG unit, and JPEG
// encoding through qvr_vpu_enc: coefficients against libjpeg's (16-bit
// codes, loaded and remapped tables too), sampling layouts refused, scale
// shifts, both bitstream modes, the unit's error and hang answers, and the
// encoder's output decoded by libjpeg.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "vpu_dec.h"
#include "vpu_enc.h"

namespace vputest {
namespace {

using Bytes = std::vector<uint8_t>;
enum { kRing = 0, kPicture = 1 };

Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
Bytes Fixture(const std::string &name) { return ReadFile(std::string(VPU_JPEG_FIXTURES) + "/" + name); }

struct Coefs {
    struct Comp {
        int bw, bh;
        std::vector<int16_t> c;
    };
    std::vector<Comp> comps;
};

// The first line of a text fixture (what libjpeg read from a picture).
std::string FixtureLine(const std::string &name)
{
    std::ifstream f(std::string(VPU_JPEG_FIXTURES) + "/" + name);
    std::string line;
    EXPECT_TRUE(std::getline(f, line)) << name;
    return line;
}

Coefs ReadCoefs(const std::string &name)
{
    Bytes b = Fixture(name);
    Coefs out;
    size_t at = 0;
    auto u16 = [&]() {
        int v = b[at] | b[at + 1] << 8;
        at += 2;
        return v;
    };
    while (at + 4 <= b.size()) {
        Coefs::Comp c;
        c.bw = u16();
        c.bh = u16();
        for (int i = 0; i < c.bw * c.bh * 64; i++)
            c.c.push_back((int16_t)u16());
        out.comps.push_back(c);
    }
    return out;
}

class JpegUnitTest : public VpuTest {
protected:
    void SetUp() override
    {
        VpuTest::SetUp();
        saved_ = gVpuJpegPollLimit;
        gVpuJpegPollLimit = 2000;
    }
    void TearDown() override
    {
        gVpuJpegPollLimit = saved_;
        VpuTest::TearDown();
    }
    codec_result_t Open(codec_handle_t *h, int filePlay)
    {
        VpuDecInitParams p = DecParams(0, 10);
        p.m_iFilePlayEnable = filePlay;
        return qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, nullptr);
    }
    codec_result_t Register(codec_handle_t *h, int count, uint32_t shift = 0, void *virt = nullptr)
    {
        VpuDecFbRequest r{};
        r.m_FrameBufferStartAddr_phys = kFramePhys;
        r.m_FrameBufferStartAddr_virt = virt ? virt : frames_;
        r.m_iFrameBufferCount = count;
        r.m_uiScaleShift = shift;
        return qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, h, &r, nullptr);
    }
    // Picture-at-a-time: the picture at the buffer start, sequence, registration.
    void Ready(codec_handle_t *h, const Bytes &jpg, uint32_t shift = 0, uint32_t width = 48, uint32_t height = 32)
    {
        ASSERT_EQ(Open(h, kPicture), RETCODE_SUCCESS);
        memcpy(bitstream_, jpg.data(), jpg.size());
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, reinterpret_cast<void *>(jpg.size()), info),
                  RETCODE_SUCCESS);
        EXPECT_EQ(info[0], width);
        EXPECT_EQ(info[1], height);
        ASSERT_EQ(Register(h, 2, shift), RETCODE_SUCCESS);
    }
    codec_result_t Decode(codec_handle_t *h, uint32_t addr, int size, VpuDecOutput *out)
    {
        VpuDecInput in{};
        in.m_JpegPicAddr = addr;
        in.m_iBitstreamDataSize = size;
        memset(out, 0, sizeof *out);
        return qvr_vpu_dec(VPU_DEC_OP_DECODE, h, &in, out);
    }
    // Coefficients of the decoded buffer against libjpeg's (saturated to 8 bits).
    void ExpectCoefs(codec_handle_t h, int idx, const Coefs &want, int format, uint32_t shift = 0)
    {
        vpu_handle_entry_t *e = Entry(h);
        vpu_dec_inst_t *d = DEC(e->inst);
        uint32_t stride = d->stride;
        const vpu_fb_phys_t &f = e->fbPhys[idx];
        uint32_t planes[3] = {f.luma, f.cb, f.cr};
        uint32_t bs = 8u >> shift;
        int mismatches = 0;
        for (size_t c = 0; c < want.comps.size(); c++) {
            uint32_t cs = c && (format == 0 || format == 1) ? stride / 2 : stride;
            const auto &w = want.comps[c];
            for (int by = 0; by < w.bh; by++)
                for (int bx = 0; bx < w.bw; bx++)
                    for (uint32_t k = 0; k < 64; k++) {
                        if (k % 8 >= bs || k / 8 >= bs)
                            continue;
                        int v = w.c[(size_t)(by * w.bw + bx) * 64 + k];
                        int8_t sat = (int8_t)(v > 127 ? 127 : v < -128 ? -128 : v);
                        uint32_t addr = planes[c] + ((uint32_t)by * bs + k / 8) * cs + (uint32_t)bx * bs + k % 8;
                        const int8_t *p = static_cast<const int8_t *>(hu_phys_to_virt(addr));
                        if (!p || *p != sat) {
                            if (++mismatches < 5)
                                ADD_FAILURE() << "component " << c << " block " << bx << "," << by << " coefficient "
                                              << k << ": " << (p ? *p : -999) << " want " << v;
                        }
                    }
        }
        EXPECT_EQ(mismatches, 0);
    }
    u32 saved_ = 0;
};

TEST_F(JpegUnitTest, PictureAtATimeMatchesLibjpeg)
{
    struct {
        const char *name;
        int format;
    } cases[] = {{"420", 0}, {"422", 1}, {"440", 2}, {"444", 3}, {"gray", 4}, {"restart", 0}, {"optimize", 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        StartSim();
        Bytes jpg = Fixture(std::string(c.name) + ".jpg");
        codec_handle_t h = 0;
        Ready(&h, jpg);
        memset(frames_, 0x55, 0x100000);
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
        int idx = out.m_Word[VPU_OUT_DEC_IDX];
        ASSERT_EQ(idx, 0);
        EXPECT_EQ(out.m_Word[VPU_OUT_DEC_WIDTH], 48);
        EXPECT_EQ(out.m_Word[VPU_OUT_DEC_HEIGHT], 32);
        ExpectCoefs(h, idx, ReadCoefs(std::string(c.name) + ".coef"), c.format);
        EXPECT_EQ(vpusim_peek(0x3010) >> 6 & 1, strcmp(c.name, "optimize") == 0 ? 1u : 0u)
            << "only non-default tables are loaded";
        // The next picture lands in the next buffer.
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], 1);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// Codes of 16 bits (the longest) with the unit's own tables and with tables
// loaded into it: an unused extra table, table ids swapped, other component
// and quantisation ids, restarts, a single component sampled 2x2.
TEST_F(JpegUnitTest, LongCodesAndRemappedTablesMatchLibjpeg)
{
    struct {
        const char *name;
        int format;
        uint32_t loaded;
    } cases[] = {
        {"long-gray", 4, 0},     {"long-gray-sampled", 4, 0}, {"long-gray-dht", 4, 1}, {"long-gray-swap", 4, 1},
        {"long-420", 0, 0},      {"long-420-ids", 0, 0},      {"long-422", 1, 0},      {"long-422-swap", 1, 1},
        {"long-440", 2, 0},      {"long-440-swap", 2, 1},     {"long-444", 3, 0},      {"long-444-remap", 3, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        StartSim();
        std::string name = c.name;
        ASSERT_EQ(FixtureLine(name + ".codelen"), "16") << "the scan uses a 16-bit code";
        Bytes jpg = Fixture(name + ".jpg");
        codec_handle_t h = 0;
        Ready(&h, jpg, 0, 64, 48);
        memset(frames_, 0x55, 0x100000);
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
        EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], 0);
        EXPECT_EQ(vpusim_peek(0x3010) >> 6 & 1, c.loaded) << "tables loaded into the unit";
        if (out.m_Word[VPU_OUT_DEC_IDX] == 0)
            ExpectCoefs(h, 0, ReadCoefs(name + ".coef"), c.format);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// The maximum codes go to the unit as 16-bit values, 0xFFFF for a length
// without codes; the minimum codes sign-extended.  Annex K's AC tables have
// their 16-bit codes from 0xFF82 (luminance) and 0xFF88 (chrominance) to
// 0xFFFE; no DC table has a 1-bit code.
TEST_F(JpegUnitTest, LoadedCodeLimits)
{
    Bytes jpg = Fixture("long-422-swap.jpg"); // chrominance tables in slot 0
    codec_handle_t h = 0;
    Ready(&h, jpg, 0, 64, 48);
    size_t from = vpusim_write_count();
    VpuDecOutput out;
    ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
    auto table = [&](uint32_t mode) {
        long at = vpusim_find_write(from, 0x3080, mode, 0);
        EXPECT_GE(at, 0) << mode;
        std::vector<uint32_t> v;
        for (size_t i = (size_t)at + 1; at >= 0 && i < vpusim_write_count() && v.size() < 64; i++)
            if (vpusim_writes()[i].offset == 0x3088)
                v.push_back(vpusim_writes()[i].value);
        EXPECT_EQ(v.size(), 64u);
        v.resize(64);
        return v;
    };
    // Order DC0, DC1, AC0, AC1, sixteen lengths each.
    std::vector<uint32_t> min = table(3), max = table(0x403);
    EXPECT_EQ(max[0 * 16 + 0], 0xFFFFu);
    EXPECT_EQ(max[1 * 16 + 0], 0xFFFFu);
    EXPECT_EQ(max[2 * 16 + 15], 0xFFFEu);
    EXPECT_EQ(max[3 * 16 + 15], 0xFFFEu);
    EXPECT_EQ(min[2 * 16 + 15], 0xFFFFFF88u);
    EXPECT_EQ(min[3 * 16 + 15], 0xFFFFFF82u);
    EXPECT_EQ(max[2 * 16 + 0], 0xFFFFu);
    EXPECT_EQ(max[2 * 16 + 1], 1u) << "codes 00 and 01";
}

// Layouts the unit has no format for: refused before the unit runs, with a
// log line naming the factors as libjpeg reads them; a good picture before
// one still decodes.
TEST_F(JpegUnitTest, LayoutsWithoutAFormatAreRefused)
{
    const char *cases[] = {"s-2x2-1x2-1x2", "s-1x2-1x2-1x2", "s-2x1-2x1-2x1", "s-2x1-1x1-2x1",
                           "s-1x1-2x2-1x1", "s-4x1-1x1-1x1", "s-1x4-1x1-1x1", "s-4x2-1x1-1x1"};
    Bytes good = Fixture("420.jpg");
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        std::string name = c;
        Bytes jpg = Fixture(name + ".jpg");
        std::string line = "[VPU] JPEG sampling " + FixtureLine(name + ".sampling") + " not supported";
        EXPECT_FALSE(ReadCoefs(name + ".coef").comps.empty()) << "libjpeg reads the picture";
        unsigned runs0, runs1, decoded, encoded;
        // As the first picture: no sequence.
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
        memcpy(bitstream_, jpg.data(), jpg.size());
        hu_klog_clear();
        uint32_t info[129] = {};
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(jpg.size()), info),
                  RETCODE_FAILURE);
        EXPECT_NE(std::string(hu_klog_text()).find(line), std::string::npos) << hu_klog_text();
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
        // After a good picture, picture-at-a-time: refused, nothing decoded.
        Ready(&h, good);
        memcpy(bitstream_ + 0x10000, jpg.data(), jpg.size());
        memset(frames_, 0x55, 0x100000);
        vpusim_jpeg_stats_get(&runs0, &decoded, &encoded);
        hu_klog_clear();
        VpuDecOutput out;
        EXPECT_EQ(Decode(&h, kBitstreamPhys + 0x10000, (int)jpg.size(), &out), RETCODE_NOT_SUPPORTED);
        vpusim_jpeg_stats_get(&runs1, &decoded, &encoded);
        EXPECT_EQ(runs1, runs0) << "the unit did not run";
        EXPECT_NE(std::string(hu_klog_text()).find(line), std::string::npos) << hu_klog_text();
        EXPECT_EQ(std::count(frames_, frames_ + 0x100000, 0x55), 0x100000) << "no picture written";
        EXPECT_EQ(GetPendingInst(), nullptr);
        // The instance goes on with the next good picture.
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)good.size(), &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
        ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("420.coef"), 0);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
        // Ring buffer: the good picture, then the refused one.
        ResetLibrary();
        StartSim();
        ASSERT_EQ(Open(&h, kRing), RETCODE_SUCCESS);
        Bytes both = good;
        both.insert(both.end(), 1100, 0);
        both.insert(both.end(), jpg.begin(), jpg.end());
        both.insert(both.end(), 1100, 0);
        VpuDecFillSource src{both.data(), (int32_t)both.size()};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &h, nullptr, &src), RETCODE_SUCCESS);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(both.size()), info),
                  RETCODE_SUCCESS);
        ASSERT_EQ(Register(&h, 2), RETCODE_SUCCESS);
        VpuDecInput in{};
        in.m_iBitstreamDataSize = 1;
        memset(&out, 0, sizeof out);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
        ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("420.coef"), 0);
        memset(frames_, 0x55, 0x100000);
        vpusim_jpeg_stats_get(&runs0, &decoded, &encoded);
        memset(&out, 0, sizeof out);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_NOT_SUPPORTED);
        vpusim_jpeg_stats_get(&runs1, &decoded, &encoded);
        EXPECT_EQ(runs1, runs0) << "the unit did not run";
        EXPECT_EQ(std::count(frames_, frames_ + 0x100000, 0x55), 0x100000) << "no picture written";
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// A picture without a size (a scan with no frame header, a frame of height
// or width 0) is refused by the header parser, as a broken one: the sequence
// step fails reporting no size, a decode answers 17 and the unit never
// runs. They parsed as 0 x 0 pictures, refused only later for their stride
// (10, detail 101).
TEST_F(JpegUnitTest, PicturesWithoutASizeAreRefused)
{
    Bytes good = Fixture("420.jpg");
    long sof = 2;
    while (!(good[sof] == 0xFF && good[sof + 1] == 0xC0))
        sof += 2 + (good[sof + 2] << 8 | good[sof + 3]);
    Bytes noFrame(good.begin(), good.begin() + sof);
    noFrame.insert(noFrame.end(), good.begin() + sof + 2 + (good[sof + 2] << 8 | good[sof + 3]), good.end());
    Bytes height0 = good, width0 = good;
    height0[sof + 5] = height0[sof + 6] = 0;
    width0[sof + 7] = width0[sof + 8] = 0;
    struct {
        const char *name;
        const Bytes &jpg;
        const char *line;
    } cases[] = {
        {"no frame header", noFrame, "[VPU] JPEG scan without a frame header refused"},
        {"height 0", height0, "[VPU] JPEG frame of 48x0 refused"},
        {"width 0", width0, "[VPU] JPEG frame of 0x32 refused"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
        memcpy(bitstream_, c.jpg.data(), c.jpg.size());
        hu_klog_clear();
        uint32_t info[129] = {};
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(c.jpg.size()), info),
                  RETCODE_FAILURE);
        EXPECT_NE(info[91], 101u);
        EXPECT_EQ(info[0], 0u);
        EXPECT_EQ(info[1], 0u);
        EXPECT_NE(std::string(hu_klog_text()).find(c.line), std::string::npos) << hu_klog_text();
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
        // After a good picture: the decode is refused, nothing decoded.
        Ready(&h, good);
        memcpy(bitstream_ + 0x10000, c.jpg.data(), c.jpg.size());
        unsigned runs0, runs1, decoded, encoded;
        vpusim_jpeg_stats_get(&runs0, &decoded, &encoded);
        VpuDecOutput out;
        EXPECT_EQ(Decode(&h, kBitstreamPhys + 0x10000, (int)c.jpg.size(), &out), RETCODE_NOT_SUPPORTED);
        vpusim_jpeg_stats_get(&runs1, &decoded, &encoded);
        EXPECT_EQ(runs1, runs0) << "the unit did not run";
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)good.size(), &out), RETCODE_SUCCESS);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// The buffers' kernel addresses follow the registered base wherever it lies:
// on the 32-bit device kernel addresses are above 2 GiB.  (The library only
// reports them; the unit writes by physical address.)
TEST_F(JpegUnitTest, FrameBufferAddressesAboveTwoGigabytes)
{
    Bytes jpg = Fixture("420.jpg");
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
    memcpy(bitstream_, jpg.data(), jpg.size());
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(jpg.size()), info), RETCODE_SUCCESS);
    const uintptr_t base = 0xC0000000u;
    ASSERT_EQ(Register(&h, 2, 0, reinterpret_cast<void *>(base)), RETCODE_SUCCESS);
    vpu_handle_entry_t *e = Entry(h);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e->fbVirt[i].luma), base + (e->fbPhys[i].luma - kFramePhys)) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e->fbVirt[i].cb), base + (e->fbPhys[i].cb - kFramePhys)) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e->fbVirt[i].cr), base + (e->fbPhys[i].cr - kFramePhys)) << i;
    }
}

TEST_F(JpegUnitTest, ScaleShifts)
{
    for (uint32_t shift : {0u, 1u, 2u}) {
        SCOPED_TRACE(shift);
        ResetLibrary();
        StartSim();
        Bytes jpg = Fixture("444.jpg");
        codec_handle_t h = 0;
        Ready(&h, jpg, shift);
        size_t from = vpusim_write_count();
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
        long at = vpusim_find_write(from, 0x3020, 0, 1);
        ASSERT_GE(at, 0);
        uint32_t want = shift ? 0x10 | (shift << 2) | shift : 0;
        EXPECT_EQ(vpusim_writes()[at].value, want);
        EXPECT_EQ(out.m_Word[VPU_OUT_DEC_WIDTH], 48 >> shift);
        ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("444.coef"), 3, shift);
    }
}

TEST_F(JpegUnitTest, PictureAtATimeAnswers)
{
    Bytes jpg = Fixture("420.jpg");
    codec_handle_t h = 0;
    Ready(&h, jpg);
    VpuDecOutput out;
    EXPECT_EQ(Decode(&h, kBitstreamPhys, -1, &out), RETCODE_INVALID_PARAM);
    // A broken header: 17; no scan: 1; progressive: 1.
    bitstream_[0x10000] = 0xFF;
    bitstream_[0x10001] = 0xD8;
    bitstream_[0x10002] = 0xFF;
    bitstream_[0x10003] = 0xC0;
    bitstream_[0x10004] = 0x00;
    EXPECT_EQ(Decode(&h, kBitstreamPhys + 0x10000, 5, &out), RETCODE_NOT_SUPPORTED);
    Bytes prog = Fixture("progressive.jpg");
    memcpy(bitstream_ + 0x10000, prog.data(), prog.size());
    EXPECT_EQ(Decode(&h, kBitstreamPhys + 0x10000, (int)prog.size(), &out), RETCODE_FAILURE);
    // The picture somewhere else in the buffer.
    memcpy(bitstream_ + 0x20000 + 5, jpg.data(), jpg.size());
    ASSERT_EQ(Decode(&h, kBitstreamPhys + 0x20000 + 5, (int)jpg.size(), &out), RETCODE_SUCCESS);
    ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("420.coef"), 0);
}

TEST_F(JpegUnitTest, UnitErrorStatus)
{
    Bytes jpg = Fixture("420.jpg");
    codec_handle_t h = 0;
    Ready(&h, jpg);
    vpusim_cfg()->jpeg_error = 0x77;
    VpuDecOutput out;
    EXPECT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], -1);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 4);
    EXPECT_EQ(vpusim_peek(0x3004), 0u) << "the status is cleared";
    // Corrupt entropy data: the unit reports an error, nothing crashes.
    vpusim_cfg()->jpeg_error = 0;
    Bytes bad = jpg;
    long hl = 0;
    for (size_t i = 2; i + 1 < bad.size(); i++)
        if (bad[i] == 0xFF && bad[i + 1] == 0xDA) {
            hl = (long)i + 2 + (bad[i + 2] << 8 | bad[i + 3]);
            break;
        }
    bad.resize((size_t)hl + 20);
    memcpy(bitstream_, bad.data(), bad.size());
    EXPECT_EQ(Decode(&h, kBitstreamPhys, (int)bad.size(), &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 4);
}

TEST_F(JpegUnitTest, HangsResetTheLibrary)
{
    struct {
        const char *name;
        void (*knob)(vpusim_config &);
    } cases[] = {
        {"never done", [](vpusim_config &c) { c.jpeg_never_done = 1; }},
        {"0x1080 never set", [](vpusim_config &c) { c.jpeg_1080_never = 1; }},
        {"0x3224 stuck", [](vpusim_config &c) { c.jpeg_3224_stuck = 1; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        StartSim();
        Bytes jpg = Fixture("420.jpg");
        codec_handle_t h = 0;
        Ready(&h, jpg);
        c.knob(*vpusim_cfg());
        VpuDecOutput out;
        EXPECT_EQ(Decode(&h, kBitstreamPhys, (int)jpg.size(), &out), RETCODE_CODEC_EXIT);
        EXPECT_EQ(gInitFirst, 0);
        EXPECT_EQ(GetPendingInst(), nullptr);
        for (auto &e : gHandleTable)
            EXPECT_EQ(e.inUse, 0);
    }
}

TEST_F(JpegUnitTest, RingBufferTwoPictures)
{
    Bytes a = Fixture("420.jpg"), b = Fixture("optimize.jpg");
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kRing), RETCODE_SUCCESS);
    Bytes both = a;
    // Padding between the pictures: the decoder wants more than a kilobyte
    // in the ring unless the stream has ended.
    both.insert(both.end(), 1100, 0);
    both.insert(both.end(), b.begin(), b.end());
    VpuDecFillSource src{both.data(), (int32_t)both.size()};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &h, nullptr, &src), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(both.size()), info), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, 2), RETCODE_SUCCESS);
    VpuDecOutput out;
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    memset(&out, 0, sizeof out);
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("420.coef"), 0);
    EXPECT_EQ(out.m_Word2[VPU_OUT2_CONSUMED] > 0, true);
    memset(&out, 0, sizeof out);
    in.m_iBitstreamDataSize = 0; // the end of the stream: what is left is decoded
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    ExpectCoefs(h, out.m_Word[VPU_OUT_DEC_IDX], ReadCoefs("optimize.coef"), 0);
    EXPECT_EQ(DEC(Entry(h)->inst)->jpeg.parseOffset, (s32)(a.size() + 1100)) << "the second picture's start";
}

TEST_F(JpegUnitTest, RingBufferMoreDataNeeded)
{
    Bytes a = Fixture("420.jpg");
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kRing), RETCODE_SUCCESS);
    // Sequence from a whole picture, then only half of the next one.
    Bytes data = a;
    data.insert(data.end(), 1100, 0);
    data.insert(data.end(), a.begin(), a.begin() + 100);
    VpuDecFillSource src{data.data(), (int32_t)data.size()};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &h, nullptr, &src), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(data.size()), info), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, 2), RETCODE_SUCCESS);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    // The cut header without the end of the stream: a bad header.
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_NOT_SUPPORTED);
    // At the end of the stream: waiting for data, nothing to show.
    in.m_iBitstreamDataSize = 0;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_CODEC_FINISH);
    EXPECT_EQ(DEC(Entry(h)->inst)->jpeg.parseOffset, -1);
    ClearPendingInst();
}

// ---- encoding ----

// Pictures of 32 x 16 from source planes of flat-ish 8 x 8 blocks with
// their own values, encoded into the bitstream buffer as it stands.
class JpegEncodeTest : public VpuTest
{
  protected:
    static constexpr uint32_t W = 32, H = 16;
    uint8_t *Luma() { return frames_; }
    void FillSource(int format)
    {
        uint32_t cw = format == 0 ? W / 2 : W, ch = format == 0 ? H / 2 : H;
        uint8_t *y = frames_, *cb = frames_ + 0x1000, *cr = frames_ + 0x2000;
        for (uint32_t r = 0; r < H; r++)
            for (uint32_t c = 0; c < W; c++)
                y[r * W + c] = (uint8_t)(30 + 50 * (c / 8) + 20 * (r / 8) + (c % 3));
        for (uint32_t r = 0; r < ch; r++)
            for (uint32_t c = 0; c < cw; c++) {
                cb[r * cw + c] = (uint8_t)(100 + 10 * (c / 8));
                cr[r * cw + c] = (uint8_t)(160 - 10 * (r / 8));
            }
    }
    void Open(codec_handle_t *h, int format)
    {
        VpuEncInitParams p = EncParams(0, 10);
        p.m_iPicWidth = W;
        p.m_iPicHeight = H;
        p.m_iSourceFormat = format;
        VpuEncOpenOutput o{};
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_INIT, h, &p, &o), RETCODE_SUCCESS);
    }
    VpuEncInput Input()
    {
        VpuEncInput in;
        memset(&in, 0, sizeof in);
        in.m_SrcLuma = kFramePhys;
        in.m_SrcCb = kFramePhys + 0x1000;
        in.m_SrcCr = kFramePhys + 0x2000;
        in.m_OutAddr_phys = kBitstreamPhys;
        in.m_OutAddr_virt = bitstream_;
        in.m_uiOutSize = 600;
        return in;
    }
    // One picture of the format on a handle of its own.
    Bytes Encode(int format)
    {
        codec_handle_t h = 0;
        Open(&h, format);
        FillSource(format);
        VpuEncInput in = Input();
        VpuEncOutput out;
        memset(&out, 0, sizeof out);
        EXPECT_EQ(qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Addr_phys, kBitstreamPhys);
        if (out.m_uiBytes <= 600)
            return {};
        return Bytes(bitstream_, bitstream_ + out.m_uiBytes);
    }
    // The mean of the source's luma block b (raster order).
    double LumaMean(size_t b)
    {
        uint32_t bx = (uint32_t)b % (W / 8), by = (uint32_t)b / (W / 8);
        int sum = 0;
        for (uint32_t r = 0; r < 8; r++)
            for (uint32_t c = 0; c < 8; c++)
                sum += Luma()[(by * 8 + r) * W + bx * 8 + c];
        return sum / 64.0;
    }
};

// What libjpeg makes of a picture: djpeg's exit status, what it said and the
// picture it wrote; the fixture tool's 8 x 8 block means (width, height,
// components, then each component's means); ffprobe's pixel format (FFmpeg
// warns of the two-byte APP9 segment, which T.81 allows: not taken).
struct LibjpegRead {
    int status = -1;
    std::string complaints;
    Bytes pnm;
    std::vector<int> means;
    std::string pix_fmt;
};

std::string Slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

LibjpegRead ReadWithLibjpeg(const Bytes &jpg)
{
    std::string dir = std::string(VPU_JPEG_FIXTURES);
    char name[64];
    snprintf(name, sizeof name, "/enc-%d.jpg", (int)getpid());
    std::string in = dir + name, out = in + ".means", pnm = in + ".pnm", err = in + ".err";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(jpg.data()), (std::streamsize)jpg.size());
    }
    LibjpegRead r;
    std::string cmd = dir + "/../jpeg_fixture_tool means " + in + " " + out + " 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    int rc = system(("djpeg -outfile " + pnm + " " + in + " 2>" + err).c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.complaints = Slurp(err);
    r.pnm = ReadFile(pnm);
    EXPECT_EQ(system(("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 " + in + " >" + out + ".fmt 2>/dev/null").c_str()), 0);
    r.pix_fmt = Slurp(out + ".fmt");
    std::ifstream f(out);
    int x;
    while (f >> x)
        r.means.push_back(x);
    for (const std::string &p : {in, out, pnm, err, out + ".fmt"})
        remove(p.c_str());
    return r;
}

TEST_F(JpegEncodeTest, OutputDecodesToTheSourceBlockMeans)
{
    for (int format : {4, 3, 0}) {
        SCOPED_TRACE(format);
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        Open(&h, format);
        FillSource(format);
        VpuEncInput in = Input();
        memset(bitstream_, 0, 4096);
        VpuEncOutput out;
        memset(&out, 0, sizeof out);
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Addr_phys, kBitstreamPhys);
        ASSERT_GT(out.m_uiBytes, 600u);
        Bytes jpg(bitstream_, bitstream_ + out.m_uiBytes);
        EXPECT_EQ(jpg[600], 0xFF);
        EXPECT_EQ(jpg[601], 0xDA);
        EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
        EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
        // djpeg reads it without a word.
        LibjpegRead d = ReadWithLibjpeg(jpg);
        EXPECT_EQ(d.status, 0) << d.complaints;
        EXPECT_EQ(d.complaints, "");
        EXPECT_GT(d.pnm.size(), 32u * 16u);
        const std::vector<int> &m = d.means;
        ASSERT_GE(m.size(), 3u);
        EXPECT_EQ(m[0], 32);
        EXPECT_EQ(m[1], 16);
        int n = m[2];
        size_t blocks = (W / 8) * (H / 8);
        ASSERT_EQ(m.size(), 3 + blocks * (size_t)n);
        int q0 = vpu_jpeg_default_qmat[0][0];
        for (size_t b = 0; b < blocks; b++)
            EXPECT_NEAR(m[3 + b], LumaMean(b), q0 / 8.0 + 1) << "luma block " << b;
        if (format == 3) {
            int q1 = vpu_jpeg_default_qmat[1][0];
            for (size_t b = 0; b < blocks; b++) {
                uint32_t bx = (uint32_t)b % (W / 8), by = (uint32_t)b / (W / 8);
                EXPECT_NEAR(m[3 + blocks + b], 100 + 10 * bx, q1 / 8.0 + 1) << "Cb block " << b;
                EXPECT_NEAR(m[3 + 2 * blocks + b], 160 - 10 * by, q1 / 8.0 + 1) << "Cr block " << b;
            }
        }
        // The next picture starts from the buffer start again.
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_SUCCESS);
        EXPECT_EQ(bitstream_[6], 0x00);
        EXPECT_EQ(bitstream_[7], 0x01) << "the header's frame counter";
    }
}

// A grey header is about half of the 600 bytes before the scan: the bytes
// between are fill, so a grey picture encoded where a colour one was (its
// tables and frame header still there) or into noise decodes in libjpeg to
// the source's luma, as a grey picture, without a complaint.
TEST_F(JpegEncodeTest, GreyPictureDecodesWhateverTheBufferHeld)
{
    struct {
        const char *name;
        int before; // format encoded first; -1 noise
    } cases[] = {{"over a 4:2:0 picture", 0}, {"over a 4:4:4 picture", 3}, {"over noise", -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        StartSim();
        if (c.before >= 0) {
            ASSERT_FALSE(Encode(c.before).empty());
        } else {
            uint32_t v = 0x12345678;
            for (size_t i = 0; i < 4096; i++) {
                v = v * 1103515245u + 12345u;
                bitstream_[i] = (uint8_t)(v >> 16);
            }
        }
        Bytes jpg = Encode(4);
        ASSERT_FALSE(jpg.empty());
        LibjpegRead d = ReadWithLibjpeg(jpg);
        EXPECT_EQ(d.status, 0) << d.complaints;
        EXPECT_EQ(d.complaints, "");
        EXPECT_EQ(d.pix_fmt, "gray\n");
        // A grey PNM of the picture's size, each pixel its source block's
        // mean within the quantiser's step.
        char head[32];
        int n = snprintf(head, sizeof head, "P5\n%u %u\n255\n", W, H);
        ASSERT_EQ(d.pnm.size(), (size_t)n + W * H);
        EXPECT_EQ(std::string(d.pnm.begin(), d.pnm.begin() + n), std::string(head));
        int q0 = vpu_jpeg_default_qmat[0][0];
        for (uint32_t r = 0; r < H; r++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_NEAR(d.pnm[(size_t)n + r * W + x], LumaMean((r / 8) * (W / 8) + x / 8), q0 / 8.0 + 1)
                    << "pixel " << x << "," << r;
    }
}

TEST_F(JpegEncodeTest, HeaderThatDoesNotFitAndHang)
{
    codec_handle_t h = 0;
    Open(&h, 0);
    VpuEncInput in = Input();
    in.m_uiOutSize = 300; // ends inside the Huffman tables
    VpuEncOutput out;
    EXPECT_EQ(qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_INVALID_PARAM);
    u32 saved = gVpuJpegPollLimit;
    gVpuJpegPollLimit = 2000;
    vpusim_cfg()->jpeg_never_done = 1;
    in.m_uiOutSize = 600;
    EXPECT_EQ(qvr_vpu_enc(VPU_ENC_OP_ENCODE, &h, &in, &out), RETCODE_CODEC_EXIT);
    gVpuJpegPollLimit = saved;
    EXPECT_EQ(gInitFirst, 0);
}

}  // namespace
}  // namespace vputest
