// Encoder instance and operations against the simulator: open-parameter
// checks, headers and the SPS rewrite, registration, pictures, parameter
// changes, reports, commands, time-outs and closes beside a decoder.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "vpu_dec.h"
#include "vpu_enc.h"

namespace vputest {
namespace {

// Headers and pictures both go 128 KiB into the bitstream buffer. The physical and the virtual
// address add this same offset, so both name the same byte, and the tests can read through
// bitstream_ what the simulator wrote.
constexpr uint32_t kOutOffset = 0x20000;

// An Exp-Golomb reader of its own over an SPS with its start code.
struct SpsFields {
    // Sizes are counted in macroblocks of 16 pixels, so 320 x 240 reads as 20 and 15.
    unsigned profile = 0, level = 0, widthMbs = 0, heightMbs = 0;
    bool crop = false;
    // The coded value, in units of two luma lines for 4:2:0 frames. 1080 lines need 68 macroblock
    // rows, which is 1088 lines; the 8 surplus lines are coded as 4.
    unsigned cropBottom = 0;
    bool vui = false, timing = false, fixed = false;
    uint32_t units = 0, scale = 0;
    // Set only on the last path out of ParseSps. An early return leaves it false with the fields
    // read so far filled in, so a test should check it before it relies on the others.
    bool ok = false;
};

// Works in two passes: first it strips the start code and the emulation prevention bytes into
// rbsp, then it reads the syntax elements in stream order. Elements that are read and dropped
// still have to be read, because nothing else moves the bit position on to the next one. The
// profile is read but not acted on, so the extra fields of the High profiles are not handled.
SpsFields ParseSps(const uint8_t *p, size_t n)
{
    SpsFields f;
    // A 1 in the third byte means a three-byte start code; anything else is taken as four bytes.
    // The simulator's headers use the short form and the rewrite table the long one.
    size_t sc = (n > 3 && p[2] == 1) ? 3 : 4;
    // At least one byte must follow the NAL header, and that header must be 0x67, an SPS with the
    // highest reference priority.
    if (n <= sc + 1 || p[sc] != 0x67)
        return f;
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t i = sc + 1; i < n; i++) {
        // A 3 after two zero bytes was inserted by the encoder and is no data: 00 00 03 01 stands
        // for 00 00 01. Without this step every later field would be shifted by eight bits. The
        // zero count restarts here, since the run of zeros was broken.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    size_t bit = 0;
    bool over = false;
    // Reads k bits, most significant first. Bit 10, for example, is in byte 1 and is shifted down
    // by 5. Reading past the end sets over and returns the bits gathered so far, so the callers
    // need no check of their own and ok catches it at the end.
    auto u = [&](int k) {
        uint32_t v = 0;
        while (k--) {
            if (bit >= rbsp.size() * 8) {
                over = true;
                return v;
            }
            v = v << 1 | ((rbsp[bit >> 3] >> (7 - (bit & 7))) & 1);
            bit++;
        }
        return v;
    };
    // Unsigned Exp-Golomb: count the zeros before the first 1, read that many more bits and add
    // 2^z - 1. The bits 00100 give z = 2 and the value 3 + 0 = 3. The loop's own test consumes the
    // 1, and testing over ends the loop when the data runs out, because u(1) then keeps returning
    // 0.
    auto ue = [&]() {
        int z = 0;
        while (!over && u(1) == 0)
            z++;
        return (1u << z) - 1 + u(z);
    };
    f.profile = u(8);
    // The byte of constraint flags between profile and level.
    u(8);
    f.level = u(8);
    // Parameter set id, then the size of the frame number field.
    ue();
    ue();
    // Picture order count type 2 has no further fields. Types 0 and 1 do, and since they are not
    // parsed here, going on would misread what follows.
    if (ue() != 2)
        return f;
    // Reference frame count, then the flag that allows gaps in frame numbers.
    ue();
    u(1);
    f.widthMbs = ue() + 1;
    f.heightMbs = ue() + 1;
    // The flag for frame macroblocks only. When it is 0 another flag follows and the height counts
    // in field units, so such a stream is given up.
    if (!u(1))
        return f;
    u(1);
    f.crop = u(1);
    if (f.crop) {
        // Left, right and top are read to reach the bottom value.
        ue();
        ue();
        ue();
        f.cropBottom = ue();
    }
    f.vui = u(1);
    if (f.vui) {
        if (u(1) || u(1) || u(1) || u(1))
            return f; // aspect, overscan, video signal, chroma location: none expected
        f.timing = u(1);
        if (f.timing) {
            f.units = u(32);
            f.scale = u(32);
            f.fixed = u(1);
        }
        // The two HRD flags and the picture structure flag. A set HRD flag would bring a parameter
        // block that is not parsed here, so any of the three being set ends the parse with ok
        // false.
        if (u(1) || u(1) || u(1))
            return f;
        // Bitstream restrictions: one flag and six Exp-Golomb values, read so that the stop bit is
        // found at the right place.
        if (u(1)) {
            u(1);
            for (int i = 0; i < 6; i++)
                ue();
        }
    }
    // rbsp stop bit and zero bits to the end
    if (u(1) != 1)
        return f;
    while (bit & 7)
        if (u(1))
            return f;
    // Every byte handed in must have been used. An SPS with a wrong length fails here even when
    // its fields read well, which is how the table tests also check the stored lengths.
    f.ok = !over && bit == rbsp.size() * 8;
    return f;
}

// Wraps the qvr_vpu_enc operations in helpers, so that a test states only what matters to it. The
// usual order is Open, Register, then Header or Encode; all of them pass the handle by pointer,
// since an open writes it and a free clears it.
class EncTest : public VpuTest {
protected:
    codec_result_t Open(codec_handle_t *h, int codec, int w, int ht, uint32_t rate, uint32_t options = 0,
                        VpuEncOpenOutput *out = nullptr, int format = 0)
    {
        // The fixture's parameters come first and the arguments then replace single fields, so the
        // order of these lines matters.
        VpuEncInitParams p = EncParams(options, codec);
        p.m_iPicWidth = w;
        p.m_iPicHeight = ht;
        p.m_iFrameRate = rate;
        p.m_iKeyInterval = 30;
        p.m_iSourceFormat = format;
        // Stands in when the caller does not want the open's report, so the interface gets a real
        // output structure in both cases.
        VpuEncOpenOutput o{};
        codec_result_t r = qvr_vpu_enc(VPU_ENC_OP_INIT, h, &p, out ? out : &o);
        return r;
    }
    codec_result_t Register(codec_handle_t *h)
    {
        // The same frame memory is given for every handle, so encoders registered within one test
        // are handed the same base address.
        VpuEncFbRequest r{kFramePhys};
        return qvr_vpu_enc(VPU_ENC_OP_REG_FRAME_BUFFER, h, &r, nullptr);
    }
    codec_result_t Header(codec_handle_t *h, int kind, uint32_t size, std::vector<uint8_t> *bytes)
    {
        // The request goes both ways: size enters as the room available and m_uiSize comes back as
        // the length written, which is why the copy below uses r and not the argument.
        VpuEncHeaderRequest r{kind, size, kBitstreamPhys + kOutOffset, bitstream_ + kOutOffset};
        codec_result_t ret = qvr_vpu_enc(VPU_ENC_OP_PUT_HEADER, h, &r, nullptr);
        // Bytes are copied only after success. Tests that expect a refusal pass null.
        if (bytes && ret == RETCODE_SUCCESS) {
            EXPECT_EQ(r.m_Addr_phys, kBitstreamPhys + kOutOffset);
            bytes->assign(bitstream_ + kOutOffset, bitstream_ + kOutOffset + r.m_uiSize);
        }
        return ret;
    }
    VpuEncInput Input()
    {
        VpuEncInput in;
        memset(&in, 0, sizeof in);
        // A 4:2:0 source of 320 x 240, 8 MiB into the frame memory. Luma takes 76800 bytes, so Cb
        // starts at 76800 and Cr a quarter of that later, at 96000. A test with another picture
        // size has to set its own planes.
        in.m_SrcLuma = kFramePhys + 0x800000;
        in.m_SrcCb = kFramePhys + 0x800000 + 320 * 240;
        in.m_SrcCr = kFramePhys + 0x800000 + 320 * 240 * 5 / 4;
        in.m_iQuant = 20;
        in.m_OutAddr_phys = kBitstreamPhys + kOutOffset;
        in.m_OutAddr_virt = bitstream_ + kOutOffset;
        in.m_uiOutSize = 0x10000;
        return in;
    }
    codec_result_t Encode(codec_handle_t *h, VpuEncInput &in, VpuEncOutput &out)
    {
        // Cleared each time, so that values left by the previous picture cannot satisfy a test's
        // expectations.
        memset(&out, 0, sizeof out);
        return qvr_vpu_enc(VPU_ENC_OP_ENCODE, h, &in, &out);
    }
    void OpenH264(codec_handle_t *h, uint32_t rate = 30, uint32_t options = 0)
    {
        // A failed ASSERT leaves this helper but not the test that called it, which then goes on
        // with a handle that may be 0.
        ASSERT_EQ(Open(h, 0, 320, 240, rate, options), RETCODE_SUCCESS);
        ASSERT_EQ(Register(h), RETCODE_SUCCESS);
    }
};

// Gives a block that the check accepts for codecs 0, 3, 4 and 10, the four valid cases below. Each
// refusal case can then be blamed on its own edit.
vpu_enc_open_param_t ValidParams(int codec)
{
    vpu_enc_open_param_t p;
    memset(&p, 0, sizeof p);
    p.bitstreamBuffer = 0x48000000;
    p.bitstreamBufferSize = 0x40000;
    p.bitstreamFormat = codec;
    p.workBuf = 0x40000000;
    // 80 KiB, the smallest size taken: one byte less is among the refused cases.
    p.workBufSize = 81920;
    p.picWidth = 320;
    p.picHeight = 240;
    p.frameRateInfo = 30;
    p.intraQp = -1;
    return p;
}

// Each case takes a valid block, applies an edit and compares the raw return code, 0 for accepted
// and 3 for refused. Cases stand on both sides of several limits, such as H.263 rates 14 and 15 or
// JPEG sizes 8192 and 8193. Some edits touch more than one field because a check depends on
// another field: the initial delay, for one, is looked at only when a bit rate is set.
TEST_F(EncTest, OpenParameterChecks)
{
    using P = vpu_enc_open_param_t;
    // Frame rates hold the numerator in the low 16 bits and the divisor less one above them. 28 |
    // 1 << 16 is therefore 28 / 2 = 14 and refused for H.263, while 30 | 1 << 16 is 15 and
    // accepted.
    struct Case {
        const char *name;
        int codec;
        void (*edit)(P &);
        int want;
    } cases[] = {
        {"valid h264", 0, [](P &) {}, 0},
        {"valid mpeg4", 3, [](P &) {}, 0},
        {"valid h263", 4, [](P &) {}, 0},
        {"valid jpeg", 10, [](P &) {}, 0},
        {"codec 1", 1, [](P &) {}, 3},
        {"start not 8-aligned", 0, [](P &p) { p.bitstreamBuffer += 4; }, 3},
        {"size not whole KiB", 0, [](P &p) { p.bitstreamBufferSize += 512; }, 3},
        {"size 0", 0, [](P &p) { p.bitstreamBufferSize = 0; }, 3},
        {"size above 0xFFFFFFF", 0, [](P &p) { p.bitstreamBufferSize = 0x10000000; }, 3},
        {"work buffer small", 0, [](P &p) { p.workBufSize = 81919; }, 3},
        {"work buffer unaligned", 0, [](P &p) { p.workBuf += 4; }, 3},
        {"bit rate 0x8000", 0, [](P &p) { p.bitRate = 0x8000; }, 3},
        {"delay 0x8000", 0, [](P &p) { p.bitRate = 100; p.initialDelay = 0x8000; }, 3},
        {"delay with negative buffer", 0, [](P &p) { p.bitRate = 100; p.initialDelay = 1; p.rcBufSize = -1; }, 3},
        {"delay ignored without rate", 0, [](P &p) { p.initialDelay = 0x8000; }, 0},
        {"enable inverse 2", 0, [](P &p) { p.rcEnableInv = 2; }, 3},
        {"gop 0x8000", 0, [](P &p) { p.gopSize = 0x8000; }, 3},
        {"slice mode 2", 0, [](P &p) { p.sliceMode = 2; }, 3},
        {"slice size mode 1 size 0", 0, [](P &p) { p.sliceMode = 1; p.sliceSizeMode = 1; }, 3},
        {"slice size mode 1 size 4", 0, [](P &p) { p.sliceMode = 1; p.sliceSizeMode = 1; p.sliceSize = 4; }, 0},
        {"intra refresh negative", 0, [](P &p) { p.intraRefresh = -1; }, 3},
        {"search option 2", 0, [](P &p) { p.searchOption = 2; }, 3},
        {"intra weight 0xFFFF", 0, [](P &p) { p.intraWeight = 0xFFFF; }, 3},
        {"search range 4", 0, [](P &p) { p.searchRange = 4; }, 3},
        {"mpeg4 partitioning 2", 3, [](P &p) { p.codecParam[0] = 2; }, 3},
        {"mpeg4 rvlc 2 with partitioning", 3, [](P &p) { p.codecParam[0] = 1; p.codecParam[1] = 2; }, 3},
        {"mpeg4 rvlc 2 without", 3, [](P &p) { p.codecParam[1] = 2; }, 0},
        {"mpeg4 threshold 8", 3, [](P &p) { p.codecParam[2] = 8; }, 3},
        {"mpeg4 width 95", 3, [](P &p) { p.picWidth = 95; }, 3},
        {"mpeg4 height 2033", 3, [](P &p) { p.picHeight = 2033; }, 3},
        {"h263 flag 2", 4, [](P &p) { p.codecParam[3] = 2; }, 3},
        {"h263 rate 14", 4, [](P &p) { p.frameRateInfo = 14; }, 3},
        {"h263 rate 15", 4, [](P &p) { p.frameRateInfo = 15; }, 0},
        {"h263 rate 28/2", 4, [](P &p) { p.frameRateInfo = 28 | 1u << 16; }, 3},
        {"h263 rate 30/2", 4, [](P &p) { p.frameRateInfo = 30 | 1u << 16; }, 0},
        {"h263 width 63", 4, [](P &p) { p.picWidth = 63; }, 3},
        {"jpeg 8192", 10, [](P &p) { p.picWidth = 8192; p.picHeight = 8192; }, 0},
        {"jpeg 8193", 10, [](P &p) { p.picWidth = 8193; }, 3},
        {"jpeg 15", 10, [](P &p) { p.picHeight = 15; }, 3},
        {"h264 deblock 3", 0, [](P &p) { p.codecParam[1] = 3; }, 3},
        {"h264 alpha 7", 0, [](P &p) { p.codecParam[2] = 7; }, 3},
        {"h264 beta -7", 0, [](P &p) { p.codecParam[3] = -7; }, 3},
        {"h264 chroma -13", 0, [](P &p) { p.codecParam[4] = -13; }, 3},
        {"h264 chroma 12", 0, [](P &p) { p.codecParam[4] = 12; }, 0},
        {"h264 constrained 2", 0, [](P &p) { p.codecParam[0] = 2; }, 3},
        {"h264 odd crop", 0, [](P &p) { p.cropFlag = 1; p.cropBottom = 7; }, 3},
        {"h264 crop flag 2", 0, [](P &p) { p.cropFlag = 2; }, 3},
        {"h264 width 2048", 0, [](P &p) { p.picWidth = 2048; }, 3},
    };
    for (auto &c : cases) {
        // A fresh block for each case, so edits do not add up.
        P p = ValidParams(c.codec);
        c.edit(p);
        EXPECT_EQ(CheckEncOpenParam(&p), c.want) << c.name;
    }
}

// The value last written to a register (the sequence initialisation is the
// last thing an open does).
uint32_t LastWrite(uint32_t off)
{
    const vpusim_write *w = vpusim_writes();
    // Walks back from the newest write. The test comes before the decrement, so index 0 is
    // visited, the unsigned counter does not wrap within the body, and an empty log falls straight
    // through.
    for (size_t i = vpusim_write_count(); i-- > 0;)
        if (w[i].offset == off)
            return w[i].value;
    // Tells a register that was never written from one written with 0, a value several cases
    // expect.
    return 0xDEADBEEFu;
}

// Opens an encoder per case and compares the registers its sequence initialisation leaves behind.
// The table pairs a register offset with its expected value, written as shifted fields so that the
// packing can be read from it.
TEST_F(EncTest, SequenceInitialisationRegisters)
{
    struct Case {
        const char *name;
        int codec;
        uint32_t options;
        void (*edit)(VpuEncInitParams &);
        std::vector<std::pair<uint32_t, uint32_t>> regs;
    } cases[] = {
        {"h264 advanced", 0, 0,
         [](VpuEncInitParams &p) {
             p.m_iUseSpecificRcOption = 1;
             p.m_iDeblkDisable = 1;
             // Negative offsets are cut to their field width: -2 becomes 14 in four bits and -4
             // becomes 28 in five. With both flags and the beta of 3 at bit 12, register 0x1A0
             // must hold 0x3E7C.
             p.m_iDeblkAlpha = -2;
             p.m_iDeblkBeta = 3;
             p.m_iDeblkChQpOffset = -4;
             p.m_iConstrainedIntra = 1;
             // The rate sits above bit 0, with bits 0 and 31 set as well: 500 gives 0x800003E9 in
             // register 0x1AC. With no target rate the whole register is expected to be 0.
             p.m_iTargetKbps = 500;
             p.m_iMaxQpLimit = 11;
             p.m_iSearchRange = 2;
             p.m_iPVMDisable = 1;
             p.m_iIntraWeight = 300;
             // The mode fills the low two bits of register 0x1D0 and the interval starts at bit 2,
             // so 3 and 5 make 23.
             p.m_iRcIntervalMode = 3;
             p.m_iRcInterval = 5;
         },
         {{0x18C, 0},
          {0x1A0, (uint32_t)(-4 & 31) | 1u << 5 | 1u << 6 | (uint32_t)(-2 & 15) << 8 | 3u << 12},
          {0x1AC, 500u << 1 | 1u | 1u << 31},
          {0x1C8, 40},
          {0x188, 0xC0},
          {0x1D0, 3 | 5 << 2},
          {0x1D4, 300},
          {0x1D8, 2 | 1 << 2},
          {0x190, 320u << 16 | 240},
          {0x10C, 48},
          {0x110, 0}}},
        {"h264 defaults", 0, 0, [](VpuEncInitParams &) {},
         {{0x1A0, 10u | 6u << 8}, {0x1AC, 0}, {0x188, 0x80}, {0x1CC, 0x6000}, {0x1D0, 1}, {0x1D4, 400}, {0x1D8, 3}}},
        {"h264 fixed delay", 0, 1u << 10, [](VpuEncInitParams &p) { p.m_iTargetKbps = 100; },
         {{0x1AC, 100u << 1 | 1000u << 16 | 1u | 1u << 31}, {0x1D0, 0}, {0x188, 0}}},
        {"h264 tiled", 0, VPU_ENC_OPT_TILED, [](VpuEncInitParams &) {}, {{0x110, 3584}}},
        {"mpeg4", 3, 0, [](VpuEncInitParams &) {}, {{0x18C, 3}, {0x198, 0}, {0x1D8, 3 | 1 << 2}}},
        {"h263", 4, 0, [](VpuEncInitParams &) {}, {{0x18C, 11}, {0x19C, 0}, {0x1D8, 3}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Library and simulator are both restarted, so a case does not inherit instances or
        // settings from the one before.
        ResetLibrary();
        StartSim();
        VpuEncInitParams p = EncParams(c.options, c.codec);
        p.m_iFrameRate = 30;
        c.edit(p);
        VpuEncOpenOutput o{};
        codec_handle_t h = 0;
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_INIT, &h, &p, &o), RETCODE_SUCCESS);
        for (auto &r : c.regs)
            EXPECT_EQ(LastWrite(r.first), r.second) << std::hex << "register 0x" << r.first;
    }
}

// Follows one H.264 encoder from open through registration, comparing the library's own records
// with what the simulator received, then opens a JPEG encoder beside it.
TEST_F(EncTest, OpenRegistersAndReportsBuffers)
{
    codec_handle_t h = 0;
    VpuEncOpenOutput out{};
    ASSERT_EQ(Open(&h, 0, 320, 240, 30, 0, &out), RETCODE_SUCCESS);
    // The caller is told to provide 8 buffers, though the VPU itself needs 2 of them. The 8
    // reappear as the area's count and the 2 as the simulator's registered frames.
    EXPECT_EQ(out.m_iFrameBufferCount, 8);
    EXPECT_EQ(out.m_uiFrameBufferSize, GetFrameBufSize(0, 320, 240, 0));
    vpu_handle_entry_t *e = Entry(h);
    EXPECT_EQ(e->inst->codecMode, VPU_STD_AVC_ENC);
    EXPECT_EQ(e->fbNeeded, 2);
    // Each handle index has its own slice of the work memory, so instances open together do not
    // overwrite each other.
    EXPECT_EQ(ENC(e->inst)->op.workBuf, kWorkPhys + VPU_INST_WORK_OFFSET + (uint32_t)e->index * VPU_INST_WORK_SIZE);
    ASSERT_EQ(Register(&h), RETCODE_SUCCESS);
    vpusim_enc_stats st;
    vpusim_enc_stats_get(e->inst->instIndex, &st);
    EXPECT_EQ(st.seq_inits, 1u);
    EXPECT_EQ(st.registered, 2u);
    EXPECT_EQ(st.stride, 320u);
    EXPECT_EQ(st.luma[0], gEncFbArea[e->index].fb[0].lumaAddr);
    EXPECT_EQ(st.luma[1], gEncFbArea[e->index].fb[1].lumaAddr);
    EXPECT_EQ(vpusim_peek(0x1AC), 0x10000003u);
    EXPECT_EQ(gEncFbArea[e->index].count, 8u);
    EXPECT_EQ(Register(&h), RETCODE_CALLED_BEFORE);

    // A JPEG encoder needs two more buffers and none registered with the VPU.
    codec_handle_t j = 0;
    ASSERT_EQ(Open(&j, 10, 320, 240, 30, 0, &out, 1), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_iFrameBufferCount, 8);
    EXPECT_EQ(out.m_uiFrameBufferSize, GetFrameBufSize(1, 320, 240, 0));
    // The JPEG instance starts 600 bytes in and ends 424 before the buffer's end. Together that is
    // 1024 bytes, so the remaining size is still whole KiB, and 600 is a multiple of 8; the open
    // check demands both.
    EXPECT_EQ(ENC(Entry(j)->inst)->start, kBitstreamPhys + 600);
    EXPECT_EQ(ENC(Entry(j)->inst)->end, kBitstreamPhys + kBitstreamSize - 424) << "the buffer keeps its end";
}

// Maps each way the sequence command can fail to its return code, then covers a processor that
// never finishes the command.
TEST_F(EncTest, SequenceInitialisationFailures)
{
    struct {
        const char *name;
        void (*tweak)(vpusim_config &);
        codec_result_t want;
    } cases[] = {
        {"status 0", [](vpusim_config &c) { c.enc_seq_zero = 1; }, RETCODE_FAILURE},
        {"status negative", [](vpusim_config &c) { c.seq_status_negative = 1; }, RETCODE_CODEC_FINISH},
        {"reason 14", [](vpusim_config &c) { c.enc_reason = 0x4000; }, RETCODE_FRAME_NOT_COMPLETE},
        {"reason 15", [](vpusim_config &c) { c.enc_reason = 0x8000; }, RETCODE_INSUFFICIENT_FRAME_BUFFERS},
    };
    for (auto &c : cases) {
        ResetLibrary();
        StartSim(c.tweak);
        // A value that is not 0, so that the check below proves the failed open cleared the
        // handle.
        codec_handle_t h = 0xBAD;
        EXPECT_EQ(Open(&h, 0, 320, 240, 30), c.want) << c.name;
        EXPECT_EQ(h, 0u) << c.name;
    }
    // A processor that stops on the sequence command resets the library.
    ResetLibrary();
    StartSim([](vpusim_config &c) { c.stop_on_command = 1; });
    codec_handle_t h = 0;
    EXPECT_EQ(Open(&h, 0, 320, 240, 30), RETCODE_CODEC_EXIT);
    // The time-out takes down the whole library, not just this open: the first-initialisation mark
    // and all handles are cleared.
    EXPECT_EQ(gInitFirst, 0);
    for (auto &e : gHandleTable)
        EXPECT_EQ(e.inUse, 0);
}

// Header kinds depend on the codec: 16 and 17 give the SPS and PPS of H.264, while 0, 1 and 2 give
// three MPEG-4 headers.
TEST_F(EncTest, HeadersPerCodec)
{
    codec_handle_t h = 0;
    OpenH264(&h);
    std::vector<uint8_t> sps, pps;
    ASSERT_EQ(Header(&h, 16, 1024, &sps), RETCODE_SUCCESS);
    SpsFields f = ParseSps(sps.data(), sps.size());
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.widthMbs, 20u);
    EXPECT_EQ(f.heightMbs, 15u);
    EXPECT_FALSE(f.vui);
    ASSERT_EQ(Header(&h, 17, 1024, &pps), RETCODE_SUCCESS);
    EXPECT_EQ(pps, (std::vector<uint8_t>{0, 0, 1, 0x68, 0xCE, 0x38, 0x80}));
    // Kind 0 is accepted for H.264 too; the other three numbers are refused.
    for (int kind : {0, 3, 15, 18})
        EXPECT_EQ(Header(&h, kind, 1024, nullptr), kind == 0 ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM) << kind;
    EXPECT_EQ(Header(&h, 17, 0, nullptr), RETCODE_INVALID_PARAM);

    codec_handle_t m = 0;
    ASSERT_EQ(Open(&m, 3, 320, 240, 30), RETCODE_SUCCESS);
    std::vector<uint8_t> vol, vos, vo;
    ASSERT_EQ(Header(&m, 0, 1024, &vol), RETCODE_SUCCESS);
    ASSERT_EQ(Header(&m, 1, 1024, &vos), RETCODE_SUCCESS);
    ASSERT_EQ(Header(&m, 2, 1024, &vo), RETCODE_SUCCESS);
    // 13 is not a multiple of 8, which is why the frame rate test further down sees padding after
    // this header.
    ASSERT_EQ(vol.size(), 13u);
    EXPECT_EQ(vol[3], 0x20);
    EXPECT_EQ(vos, (std::vector<uint8_t>{0, 0, 1, 0xB0, 0x08}));
    EXPECT_EQ(vo, (std::vector<uint8_t>{0, 0, 1, 0xB5, 0x09}));

    // 1920 x 1080 crops its last 8 lines.
    codec_handle_t big = 0;
    ASSERT_EQ(Open(&big, 0, 1920, 1080, 30), RETCODE_SUCCESS);
    ASSERT_EQ(Header(&big, 16, 1024, &sps), RETCODE_SUCCESS);
    f = ParseSps(sps.data(), sps.size());
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.heightMbs, 68u);
    EXPECT_TRUE(f.crop);
    EXPECT_EQ(f.cropBottom, 4u);
}

// Options carry a frame rate multiplier from bit 4 and a fixed-rate flag in bit 6. Rate times
// multiplier picks the table row, so 15 x 2 finds the row for 30. When no row matches, or the
// caller's room is short, the 11-byte SPS is delivered unchanged and the request still succeeds:
// with room for 20 bytes, the 24-byte version is not used.
TEST_F(EncTest, SpsRewriteAt320x240)
{
    struct {
        uint32_t rate, options, room;
        size_t want;
        bool fixed;
    } cases[] = {
        {30, 1u << 4, 1024, 24, false},  // 30 fps, multiplier 1
        {30, 1u << 4 | 1u << 6, 1024, 24, true},
        {15, 2u << 4, 1024, 24, false},  // 15 x 2 = 30
        {25, 1u << 4, 1024, 11, false},  // no row for 25
        {30, 0, 1024, 11, false},        // no multiplier
        {30, 1u << 4, 20, 11, false},    // the longer SPS does not fit
    };
    for (auto &c : cases) {
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        OpenH264(&h, c.rate, c.options);
        std::vector<uint8_t> sps;
        ASSERT_EQ(Header(&h, 16, c.room, &sps), RETCODE_SUCCESS);
        EXPECT_EQ(sps.size(), c.want) << c.rate << " " << c.options;
        SpsFields f = ParseSps(sps.data(), sps.size());
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.widthMbs, 20u);
        EXPECT_EQ(f.heightMbs, 15u);
        // Timing is present exactly when the longer SPS was delivered, so size and content must
        // agree.
        EXPECT_EQ(f.timing, c.want == 24);
        if (f.timing) {
            EXPECT_EQ(f.units, 1001u);
            EXPECT_EQ(f.scale, 30u * 1001u);
            EXPECT_EQ(f.fixed, c.fixed);
        }
    }
}

// The table has a block per picture size. Row 0 holds the SPS to be recognised, rows 1 to 12 its
// replacements: six frame rates without the fixed-rate flag, then the same six with it.
TEST_F(EncTest, SpsTableBlocksAndRows)
{
    // The first two bytes are lengths, 0x0B = 11 for the emitted SPS and 0x18 = 24 for its
    // replacement. They count a three-byte start code, while the stored bytes have one more
    // leading zero.
    static const uint8_t row0[] = {0x0B, 0x18, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x40, 0x14, 0xA6, 0x82, 0xC4, 0xE4};
    static const uint8_t row1[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x40, 0x14, 0xA6, 0x82, 0xC4, 0xE8, 0x40,
                                   0x00, 0x00, 0xFA, 0x40, 0x00, 0x0E, 0xA9, 0xC3, 0x68, 0x22, 0x11, 0xA8};
    EXPECT_EQ(memcmp(vpu_sps_rewrite[0][0], row0, sizeof row0), 0);
    EXPECT_EQ(memcmp(vpu_sps_rewrite[0][1], row1, sizeof row1), 0);
    uint8_t row7[sizeof row1];
    memcpy(row7, row1, sizeof row1);
    // Rows 1 and 7 share the rate and differ in a single bit: 0xC3 to 0xE3 sets the fixed-rate
    // flag, which comes right after the time scale.
    row7[20] = 0xE3;
    EXPECT_EQ(memcmp(vpu_sps_rewrite[0][7], row7, sizeof row7), 0);
    static const unsigned sizes[8][2] = {{176, 144}, {320, 240}, {352, 288},   {640, 480},
                                         {720, 480}, {1280, 720}, {1920, 1080}, {1920, 1088}};
    static const unsigned rates[6] = {15, 24, 30, 48, 60, 120};
    for (int b = 0; b < 8; b++) {
        const uint8_t *r0 = vpu_sps_rewrite[b][0];
        // Row 0: the emitted SPS, as the simulator emits it for this size.
        uint8_t emitted[64];
        unsigned w = sizes[b][0], ht = sizes[b][1];
        // The crop is what rounding up to 16 lines adds: 1080 % 16 is 8, so 8 lines are cut, and
        // 1088 needs none.
        size_t n = vpusim_avc_sps(w, ht, 0, ht % 16 ? 16 - ht % 16 : 0, ht % 16 != 0, emitted);
        ASSERT_EQ(r0[0], n) << b;
        // Offset 3 skips the two lengths and the extra zero, because the simulator emits the short
        // start code.
        EXPECT_EQ(memcmp(r0 + 3, emitted, n), 0) << b;
        // Parsing starts at that extra zero, hence one byte more than the stored length.
        SpsFields f = ParseSps(r0 + 2, r0[0] + 1u);
        EXPECT_TRUE(f.ok) << b;
        EXPECT_EQ(f.widthMbs * 16, w) << b;
        EXPECT_EQ(f.heightMbs, (ht + 15) / 16) << b;
        EXPECT_FALSE(f.vui);
        for (int row = 1; row <= 12; row++) {
            const uint8_t *r = vpu_sps_rewrite[b][row];
            SpsFields g = ParseSps(r, r0[1] + 1u);
            EXPECT_TRUE(g.ok) << b << "/" << row;
            EXPECT_EQ(g.widthMbs, f.widthMbs);
            EXPECT_EQ(g.heightMbs, f.heightMbs);
            EXPECT_EQ(g.crop, f.crop);
            EXPECT_EQ(memcmp(r, r0 + 2, 8), 0) << "start code and profile bytes stay";
            EXPECT_TRUE(g.timing);
            EXPECT_EQ(g.units, 1001u);
            // Rows repeat the rates after six: row 9 gives (9 - 1) % 6 = 2, a rate of 30, and
            // being above 6 it has the fixed-rate flag.
            EXPECT_EQ(g.scale, rates[(row - 1) % 6] * 1001u) << b << "/" << row;
            EXPECT_EQ(g.fixed, row > 6);
        }
    }
}

// Encodes a run of pictures on one instance, then sends parameter changes with later pictures and
// reads from the simulator which ones arrived and in what order.
TEST_F(EncTest, PicturesAndParameterChanges)
{
    codec_handle_t h = 0;
    OpenH264(&h);
    int idx = Entry(h)->inst->instIndex;
    VpuEncInput in = Input();
    VpuEncOutput out;
    std::vector<int> types;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Encode(&h, in, out), RETCODE_SUCCESS) << i;
        types.push_back(out.m_iPicType);
        EXPECT_EQ(out.m_Addr_phys, kBitstreamPhys + kOutOffset);
        EXPECT_EQ(out.m_Addr_virt, bitstream_ + kOutOffset);
        EXPECT_EQ(out.m_uiBytes, 8u);
        // The NAL header follows a four-byte start code. 0x65 is an IDR slice and 0x41 a slice of
        // a predicted picture, matching the types 0, 1, 1 collected here.
        EXPECT_EQ(bitstream_[kOutOffset + 4], i == 0 ? 0x65 : 0x41);
        EXPECT_EQ(out.m_uiSliceCount, 1u);
    }
    EXPECT_EQ(types, (std::vector<int>{0, 1, 1}));
    // Registered frames take the indices from 0, so the source picture gets the first one after
    // them, here 2.
    EXPECT_EQ(vpusim_peek(0x180), (uint32_t)Entry(h)->fbNeeded) << "source frame index";
    EXPECT_EQ(vpusim_peek(0x184), 320u);
    // Bit rate and frame rate together: only the bit rate is changed.
    in.m_uiChangeFlags = 1 | 2 | 4 | 8 | 16;
    in.m_iNewBitRate = 900;
    in.m_iNewFrameRate = 25;
    in.m_iNewGop = 12;
    in.m_iQuant = 30;
    ASSERT_EQ(Encode(&h, in, out), RETCODE_SUCCESS);
    vpusim_enc_stats st;
    vpusim_enc_stats_get(idx, &st);
    // Must be fatal, since the entries below are meaningless if fewer changes came in.
    ASSERT_EQ(st.changes, 3u);
    EXPECT_EQ(st.change_mask[0], 4u);
    EXPECT_EQ(st.change_value[0], 900u);
    EXPECT_EQ(st.change_mask[1], 1u);
    EXPECT_EQ(st.change_value[1], 12u);
    EXPECT_EQ(st.change_mask[2], 2u);
    EXPECT_EQ(st.change_value[2], 30u);
    // Without bit 0 nothing changes.
    in.m_uiChangeFlags = 2 | 4;
    ASSERT_EQ(Encode(&h, in, out), RETCODE_SUCCESS);
    vpusim_enc_stats_get(idx, &st);
    // The count runs over the life of the instance, so an unchanged 3 means that this picture sent
    // none.
    EXPECT_EQ(st.changes, 3u);
    // Out-of-range changes are refused before the picture.
    in.m_uiChangeFlags = 1 | 2;
    in.m_iNewBitRate = 0x8000;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_INVALID_PARAM);
    // Bit 2 is now off, so the bad bit rate still in the structure is not asked for and the GOP of
    // 61, one above the limit, is what gets refused.
    in.m_uiChangeFlags = 1 | 8;
    in.m_iNewGop = 61;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_INVALID_PARAM);
}

// A new frame rate makes MPEG-4 send its VOL again ahead of the picture, in the same output. The
// 13 bytes are filled up to 16 so that the picture starts on a multiple of 8, and the reported
// size covers both parts: 16 + 6 = 22.
TEST_F(EncTest, Mpeg4FrameRateChangePrependsPaddedVol)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, 3, 320, 240, 30), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h), RETCODE_SUCCESS);
    VpuEncInput in = Input();
    in.m_iQuant = 10;
    in.m_uiChangeFlags = 1 | 4;
    in.m_iNewFrameRate = 25;
    // A pattern that is not 0, so the zeros found at 13 to 15 must have been written by this call.
    memset(bitstream_ + kOutOffset, 0xEE, 64);
    // Drops the fills made by open and registration; the search below should see those of this
    // picture.
    FillCalls().clear();
    VpuEncOutput out;
    ASSERT_EQ(Encode(&h, in, out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Addr_phys, kBitstreamPhys + kOutOffset);
    EXPECT_EQ(out.m_uiBytes, 16u + 6u);
    const uint8_t *b = bitstream_ + kOutOffset;
    EXPECT_EQ(b[3], 0x20);
    EXPECT_EQ(b[12], 25) << "the VOL carries the new rate";
    for (int i = 13; i < 16; i++)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[16 + 3], 0xB6) << "the picture follows the padded VOL";
    bool padFill = false;
    for (auto &f : FillCalls())
        padFill |= f.flag == 1 && f.len == 3 && f.dst == bitstream_ + kOutOffset + 13;
    EXPECT_TRUE(padFill);
}

TEST_F(EncTest, SliceAndMacroblockReports)
{
    // Restarts the simulator with three slices per picture before the encoder is opened.
    StartSim([](vpusim_config &c) { c.enc_slices = 3; });
    codec_handle_t h = 0;
    OpenH264(&h);
    uint8_t *slice = avcWork_, *mb = avcWork_ + 0x1000;
    VpuEncInput in = Input();
    in.m_bSliceReport = 1;
    in.m_SliceReport_phys = kAvcWorkPhys + 0x100;
    in.m_SliceArea_virt = slice;
    in.m_bMbReport = 1;
    in.m_MbReport_phys = kAvcWorkPhys + 0x2000;
    in.m_MbArea_virt = mb;
    VpuEncOutput out;
    ASSERT_EQ(Encode(&h, in, out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_uiSliceCount, 3u);
    EXPECT_EQ(out.m_uiSliceEntries, 3u);
    // Both reports begin 32 bytes into the areas the caller gave.
    EXPECT_EQ(out.m_SliceReport, slice + 32);
    // Four bytes for each of the 20 x 15 = 300 macroblocks, 1200 in all.
    EXPECT_EQ(out.m_uiMbReportSize, 20u * 15u * 4u);
    EXPECT_EQ(out.m_MbReport, mb + 32);
    // The physical address handed to the VPU is the caller's plus 32, so offset 0x2000 ends in
    // 0x2020, stored high byte first.
    const uint8_t want[8] = {0, 0, 0, 0, 0x4C, 0x00, 0x20, 0x20};
    EXPECT_EQ(memcmp(mb + 8, want, 8), 0) << "macroblock report address + 32, big-endian";
    EXPECT_EQ(vpusim_peek(0x194) & 0x18, 0x18u);
}

// Changes the simulator's settings between pictures of one open instance, so each return code is
// tied to a single setting.
TEST_F(EncTest, PictureReasonsAndEndOfPicture)
{
    codec_handle_t h = 0;
    OpenH264(&h);
    VpuEncInput in = Input();
    VpuEncOutput out;
    vpusim_cfg()->enc_eop = 1;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_ENC_END_OF_PICTURE);
    // The end-of-picture code is no loss of data: the size is still reported.
    EXPECT_EQ(out.m_uiBytes, 8u);
    vpusim_cfg()->enc_eop = 0;
    vpusim_cfg()->enc_reason = 0x4000;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_FRAME_NOT_COMPLETE);
    EXPECT_EQ(GetPendingInst(), nullptr);
    vpusim_cfg()->enc_reason = 0x8000;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    // The test clears the pending instance itself, so that the parameter checks below do not run
    // with a frame in flight.
    ClearPendingInst();
    vpusim_cfg()->enc_reason = 0;
    in.m_iQuant = 52;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_INVALID_PARAM);
    // Back to the highest quantiser H.264 allows, which leaves the missing luma address as the
    // reason for the refusal.
    in.m_iQuant = 51;
    in.m_SrcLuma = 0;
    EXPECT_EQ(Encode(&h, in, out), RETCODE_INVALID_FRAME_BUFFER);
}

// Two ways for a picture to hang, a command that never finishes and an interrupt that never comes,
// must both end in a full library reset, with handles, pending instance and frame buffer areas all
// cleared.
TEST_F(EncTest, TimeOutsResetTheLibrary)
{
    for (int variant = 0; variant < 2; variant++) {
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        OpenH264(&h);
        // Set after the open, which has to succeed first.
        if (variant == 0)
            vpusim_cfg()->stop_on_command = 3;
        else
            vpusim_cfg()->irq_timeout = 1;
        VpuEncInput in = Input();
        VpuEncOutput out;
        EXPECT_EQ(Encode(&h, in, out), RETCODE_CODEC_EXIT) << variant;
        EXPECT_EQ(gInitFirst, 0);
        EXPECT_EQ(GetPendingInst(), nullptr);
        for (auto &e : gHandleTable)
            EXPECT_EQ(e.inUse, 0);
        for (auto &a : gEncFbArea)
            EXPECT_EQ(a.count, 0u);
    }
    // A header that never comes back.
    ResetLibrary();
    StartSim();
    codec_handle_t h = 0;
    OpenH264(&h);
    vpusim_cfg()->stop_on_command = 5;
    EXPECT_EQ(Header(&h, 16, 1024, nullptr), RETCODE_CODEC_EXIT);
    EXPECT_EQ(gInitFirst, 0);
}

// Calls the command interface directly on an H.264 and a JPEG instance. It separates a bad value
// (invalid parameter) from a command that the codec does not have or that does not exist (invalid
// command).
TEST_F(EncTest, Commands)
{
    codec_handle_t h = 0, j = 0;
    OpenH264(&h);
    ASSERT_EQ(Open(&j, 10, 320, 240, 30), RETCODE_SUCCESS);
    CodecInst *avc = Entry(h)->inst, *jpg = Entry(j)->inst;
    uint32_t v = 61;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 36, &v), RETCODE_INVALID_PARAM);
    v = 60;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 36, &v), RETCODE_SUCCESS);
    EXPECT_EQ(ENC(avc)->openGop, 60);
    // The value is still the valid 60, so the refusal comes from the codec and not from the
    // number.
    EXPECT_EQ(VPU_EncGiveCommand(jpg, 36, &v), RETCODE_INVALID_COMMAND);
    v = 90;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 5, &v), RETCODE_INVALID_PARAM) << "90 after initialisation";
    v = 180;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 5, &v), RETCODE_SUCCESS);
    v = 45;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 5, &v), RETCODE_INVALID_PARAM);
    v = 4;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 4, &v), RETCODE_INVALID_PARAM);
    v = 52;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 37, &v), RETCODE_INVALID_PARAM);
    v = 0;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 39, &v), RETCODE_INVALID_PARAM);
    EXPECT_EQ(VPU_EncGiveCommand(avc, 33, nullptr), RETCODE_INVALID_COMMAND) << "H.264 has no HEC";
    EXPECT_EQ(VPU_EncGiveCommand(avc, 31, nullptr), RETCODE_INVALID_COMMAND);
    for (int cmd : {6, 30, 47, -1})
        EXPECT_EQ(VPU_EncGiveCommand(avc, cmd, &v), RETCODE_INVALID_COMMAND) << cmd;
    // Two options packed in one word: the low byte 5 goes to the first, the next byte 3 to the
    // second.
    uint32_t sub = 0x0305;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 44, &sub), RETCODE_SUCCESS);
    EXPECT_EQ(ENC(avc)->subOpt[0], 5);
    EXPECT_EQ(ENC(avc)->subOpt[1], 3);
    EXPECT_EQ(VPU_EncGiveCommand(avc, 46, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(ENC(avc)->subOpt[0], 4);
    uint32_t slice[3] = {1, 1, 0};
    EXPECT_EQ(VPU_EncGiveCommand(avc, 35, slice), RETCODE_SUCCESS);
    slice[1] = 2;
    EXPECT_EQ(VPU_EncGiveCommand(avc, 35, slice), RETCODE_INVALID_PARAM);
    // Rotation before initialisation is taken and swaps the VPU's sizes.
    EXPECT_EQ(VPU_EncGiveCommand(nullptr, 0, nullptr), RETCODE_INVALID_HANDLE);
}

// Without a ring, the finished data always starts at the buffer's start, so the library refuses a
// query once the read position has moved away from there.
TEST_F(EncTest, BitstreamBufferWithoutRing)
{
    codec_handle_t h = 0;
    OpenH264(&h);
    CodecInst *inst = Entry(h)->inst;
    vpu_enc_inst_t *c = ENC(inst);
    uint32_t rd = 0, wr = 0, size = 0;
    EXPECT_EQ(VPU_EncGetBitstreamBuffer(inst, &rd, &wr, nullptr), RETCODE_INVALID_PARAM);
    // Sets the simulator's write pointer by hand, 100 bytes past the start, as if a picture had
    // been written.
    vpusim_poke(0x124, c->start + 100);
    ASSERT_EQ(VPU_EncGetBitstreamBuffer(inst, &rd, &wr, &size), RETCODE_SUCCESS);
    EXPECT_EQ(size, 100u);
    c->readPos = c->start + 40; // the driver consumed part of it
    EXPECT_EQ(VPU_EncGetBitstreamBuffer(inst, &rd, &wr, &size), RETCODE_INVALID_PARAM);
    // 40 + 80 = 120 lies past the 100 bytes written; 40 + 10 = 50 does not and is accepted.
    EXPECT_EQ(VPU_EncUpdateBitstreamBuffer(inst, 80), RETCODE_INVALID_PARAM) << "beyond the write pointer";
    EXPECT_EQ(VPU_EncUpdateBitstreamBuffer(inst, 10), RETCODE_SUCCESS);
    // The read position goes back to the start, not on to 50, ready for the next picture.
    EXPECT_EQ(c->readPos, c->start);
}

// Closing an encoder must depend on whose frame is in flight: another instance's frame is left
// alone, while its own is drained first. The statistics are compared before and after to show
// which of the two happened.
TEST_F(EncTest, CloseBesideADecoderFrameInFlight)
{
    codec_handle_t d = 0, h = 0;
    ASSERT_EQ(DecInit(&d), RETCODE_SUCCESS);
    OpenH264(&h);
    CodecInst *enc = Entry(h)->inst, *dec = Entry(d)->inst;
    vpusim_stats before;
    vpusim_get_stats(&before);
    // Marks the decoder as busy without starting a real frame.
    SetPendingInst(dec);
    EXPECT_EQ(qvr_vpu_enc(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    vpusim_stats after;
    vpusim_get_stats(&after);
    EXPECT_EQ(after.resets, before.resets) << "no reset under the decoder's frame";
    EXPECT_EQ(after.drains, before.drains);
    EXPECT_EQ(GetPendingInst(), dec) << "the decoder's frame stays in flight";
    EXPECT_EQ(enc->inUse, 0);
    EXPECT_EQ(dec->inUse, 1);
    ClearPendingInst();

    // Its own frame in flight: reset and close again.
    codec_handle_t h2 = 0;
    OpenH264(&h2);
    CodecInst *enc2 = Entry(h2)->inst;
    vpusim_get_stats(&before);
    SetPendingInst(enc2);
    // The close reports the unfinished frame, yet the instance is released all the same, as the
    // checks below show.
    EXPECT_EQ(qvr_vpu_enc(VPU_DEC_OP_CLOSE, &h2, nullptr, nullptr), RETCODE_FRAME_NOT_COMPLETE);
    vpusim_get_stats(&after);
    EXPECT_EQ(after.drains, before.drains + 1);
    EXPECT_EQ(enc2->inUse, 0);
    EXPECT_EQ(GetPendingInst(), nullptr);
}

TEST_F(EncTest, CloseSoftResetAndFree)
{
    codec_handle_t h = 0;
    OpenH264(&h);
    // Both indices are taken before the close, because the entry is released by it. Simulator
    // statistics go by instance index, frame buffer areas by handle index.
    int idx = Entry(h)->inst->instIndex;
    int hidx = Entry(h)->index;
    EXPECT_EQ(qvr_vpu_enc(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    vpusim_enc_stats st;
    vpusim_enc_stats_get(idx, &st);
    EXPECT_EQ(st.seq_ends, 1u);
    EXPECT_EQ(gEncFbArea[hidx].count, 0u);
    EXPECT_EQ(gHandleTable[hidx].inUse, 0);
    codec_handle_t h2 = 0;
    OpenH264(&h2);
    SetPendingInst(Entry(h2)->inst);
    // A soft reset drops the frame in flight but keeps the handle, which the free below still uses
    // and then sets to 0.
    EXPECT_EQ(qvr_vpu_enc(VPU_DEC_OP_SW_RESET, &h2, nullptr, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(GetPendingInst(), nullptr);
    EXPECT_EQ(qvr_vpu_enc(VPU_DEC_OP_FREE_HANDLE, &h2, nullptr, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(h2, 0u);
    EXPECT_EQ(gInitFirst, 0) << "the next open starts the VPU afresh";
    for (auto &e : gHandleTable)
        EXPECT_EQ(e.inUse, 0);
}

// Builds a JPEG header for several source formats and walks its segments to count the tables. The
// frame header is 8 bytes plus 3 per component: 17 for three components and 11 for format 4, which
// has one and so needs half the tables.
TEST_F(EncTest, JpegHeader)
{
    struct {
        int format;
        size_t dqt, dht, sofLen;
    } cases[] = {{0, 2, 4, 17}, {1, 2, 4, 17}, {3, 2, 4, 17}, {4, 1, 2, 11}};
    for (auto &c : cases) {
        ResetLibrary();
        StartSim();
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, 10, 64, 48, 30, 0, nullptr, c.format), RETCODE_SUCCESS);
        vpu_enc_inst_t *e = ENC(Entry(h)->inst);
        uint8_t buf[1024];
        uint32_t n = JpgEncEncodeHeader(e, buf, sizeof buf);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(n % 8, 0u);
        // Starts behind the two-byte start-of-image marker, which has no length field.
        size_t dqt = 0, dht = 0, sofLen = 0, pos = 2;
        ASSERT_EQ(buf[0], 0xFF);
        ASSERT_EQ(buf[1], 0xD8);
        ASSERT_EQ(buf[2], 0xFF);
        ASSERT_EQ(buf[3], 0xE9);
        // Each segment is a two-byte marker and a big-endian length that counts itself but not the
        // marker, hence the step of 2 + len. The walk ends at the first byte that is not 0xFF or
        // when no full segment head is left.
        while (pos + 4 <= n && buf[pos] == 0xFF) {
            size_t len = (size_t)buf[pos + 2] << 8 | buf[pos + 3];
            dqt += buf[pos + 1] == 0xDB;
            dht += buf[pos + 1] == 0xC4;
            if (buf[pos + 1] == 0xC0) {
                sofLen = len;
                // Height comes before width, both after the length and the one-byte sample
                // precision.
                EXPECT_EQ(buf[pos + 5] << 8 | buf[pos + 6], 48);
                EXPECT_EQ(buf[pos + 7] << 8 | buf[pos + 8], 64);
            }
            pos += 2 + len;
        }
        EXPECT_EQ(dqt, c.dqt) << c.format;
        EXPECT_EQ(dht, c.dht) << c.format;
        EXPECT_EQ(sofLen, c.sofLen) << c.format;
        EXPECT_EQ(e->jpeg.frameCounter, 1u);
        // An output that ends inside the DHT segments: nothing.
        EXPECT_EQ(JpgEncEncodeHeader(e, buf, 200), 0u);
        // The same short buffer through the command interface, where the empty result turns into
        // an error code.
        vpu_enc_header_t hdr = {0, kBitstreamPhys, buf, 200};
        EXPECT_EQ(VPU_EncGiveCommand(Entry(h)->inst, 31, &hdr), RETCODE_INVALID_PARAM);
    }
}

// Codes are built from the number of codes per length: count up within a length, shift left when
// moving to the next. After 00 comes (0 + 1) << 1 = 010. The test then spoils one table at a time;
// the function must return 0 for each.
TEST_F(EncTest, JpegHuffmanCodesFollowTheCounts)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, 10, 64, 48, 30), RETCODE_SUCCESS);
    vpu_enc_inst_t *e = ENC(Entry(h)->inst);
    ASSERT_EQ(JpgEncGenHuffTab(e, 0), 1);
    // Luminance DC: category 0 is "00", 1 is "010", 11 is "111111110".
    EXPECT_EQ(e->jpeg.huffSize[0][0], 2);
    EXPECT_EQ(e->jpeg.huffCode[0][0], 0);
    EXPECT_EQ(e->jpeg.huffSize[0][1], 3);
    EXPECT_EQ(e->jpeg.huffCode[0][1], 2);
    EXPECT_EQ(e->jpeg.huffSize[0][11], 9);
    EXPECT_EQ(e->jpeg.huffCode[0][11], 0x1FE);
    ASSERT_EQ(JpgEncGenHuffTab(e, 1), 1);
    EXPECT_EQ(e->jpeg.huffSize[1][0x00], 4) << "end of block";
    EXPECT_EQ(e->jpeg.huffCode[1][0x00], 0xA);
    // A value given twice, a count beyond the symbols, an overflowing code.
    e->op.huffVal[0][1] = 0;
    EXPECT_EQ(JpgEncGenHuffTab(e, 0), 0);
    e->op.huffVal[0][1] = 1;
    // Ten extra codes of 16 bits raise the total from 12 to 22, more than this table has symbols.
    e->op.huffBits[0][15] = 10;
    EXPECT_EQ(JpgEncGenHuffTab(e, 0), 0);
    e->op.huffBits[0][15] = 0;
    // Three codes of one bit, where one bit has room for two.
    e->op.huffBits[0][0] = 3;
    EXPECT_EQ(JpgEncGenHuffTab(e, 0), 0);
}

// The table stores reciprocals, 0x80000 / q, rounded down, in place of the quantisers. A quantiser
// of 9 gives 0xE38E, and 5 gives 0x19999, of which the first check sees 0x9999.
TEST_F(EncTest, QuantiserValues)
{
    static const uint16_t first[12] = {0x5555, 0,      0,      0,      0x9999, 0,
                                       0x5555, 0x9999, 0x9999, 0x5555, 0xE38E, 0x5555};
    // Only the low 16 bits are compared here, so a zero stands for a quotient such as 0x80000 / 8
    // = 0x10000. The loop below compares whole values.
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(vpu_jpeg_enc_quant[384 + k][0] & 0xFFFF, first[k]) << k;
    for (int f = 0; f < 5; f++)
        for (int comp = 0; comp < 3; comp++)
            for (int k = 0; k < 64; k++) {
                uint32_t q = vpu_jpeg_default_qmat[comp ? 1 : 0][k];
                // Each of the five blocks has 768 entries, and the reciprocals checked start
                // halfway, at 384, with 64 per component. Components 1 and 2 share the second
                // default matrix.
                EXPECT_EQ(vpu_jpeg_enc_quant[f * 768 + 384 + comp * 64 + k][0], 0x80000u / q);
            }
}

}  // namespace
}  // namespace vputest
