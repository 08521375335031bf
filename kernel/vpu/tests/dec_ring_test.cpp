// Bitstream ring bookkeeping, sequence initialisation, decoder commands,
// output collection rules and two instances sharing the VPU.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "fixture.h"
#include "vpu_dec.h"

namespace vputest {
namespace {

// Tests drive the decoder through qvr_vpu_dec, and in places call the VPU_Dec functions on the
// instance directly to see what the entry point would hide. The usual order is Open, SeqInit,
// Register, Fill, then decode. Streams are built by the vpusim_stream helpers, and results are
// checked in the instance as well as in the simulated registers.
class DecRingTest : public VpuTest {
protected:
    // The two poll limits are globals that outlive a test.
    // PollLimitsStayAsSpecifiedAndEndHungCommands lowers them to 1000 and also asserts the full
    // values when it starts, so they go back after each test. The numbers here must match the ones
    // it expects.
    void TearDown() override
    {
        gVpuDecBusyPollLimit = 0x7FFFFFF;
        gVpuDecFlushPollLimit = 0x7FFFFFF0;
        VpuTest::TearDown();
    }
    // Returns the answer instead of asserting it, so a test can also expect a refusal. With
    // filePlay 0 the instance works in ring mode; options, codec and size class are fixed here for
    // the life of the handle, which is why table tests reopen for each row.
    codec_result_t Open(codec_handle_t *h, int filePlay = 0, uint32_t options = 0, int codec = 0, int resolution = 0)
    {
        VpuDecInitParams p = DecParams(options, codec);
        p.m_iFilePlayEnable = filePlay;
        p.m_iResolution = resolution;
        return qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, nullptr);
    }
    // Follows the entry's instance pointer without a check, so it is meant for a handle whose
    // entry still has its instance. Tests that reset the library or close a handle look at the
    // tables instead.
    CodecInst *Inst(codec_handle_t h) { return Entry(h)->inst; }
    vpu_dec_inst_t *Dec(codec_handle_t h) { return DEC(Inst(h)); }
    // Hands the whole vector over as one fill, so the driver decides on it as a unit: it either
    // takes all the bytes or refuses them all.
    codec_result_t Fill(codec_handle_t *h, const std::vector<uint8_t> &data)
    {
        VpuDecFillSource src{data.data(), static_cast<int32_t>(data.size())};
        return qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, h, nullptr, &src);
    }
    // A progressive 30/1 stream by default. With minBuf 3 the driver reports five buffers in
    // info[4], and it reports the rate doubled in info[2]. Fields a test wants otherwise, such as
    // rate_num or support, are changed in the returned copy.
    static vpusim_seq Seq(uint32_t w, uint32_t h, uint32_t minBuf = 3, uint32_t interlace = 0)
    {
        vpusim_seq q{};
        q.width = w;
        q.height = h;
        q.rate_num = 30;
        q.rate_den = 1;
        q.min_buffers = minBuf;
        q.delay = 0;
        q.interlace = interlace;
        q.support = 1;
        return q;
    }
    // Uses EXPECT for the fill because a fatal googletest assertion cannot stand in a function
    // that returns a value. The answer returned is the header call's alone. info needs room for
    // the high words read by the tests, such as info[91] and info[103]; callers pass 129 words.
    codec_result_t SeqInit(codec_handle_t *h, const vpusim_seq &q, uint32_t *info)
    {
        std::vector<uint8_t> b(VPUSIM_SEQ_BYTES);
        vpusim_stream_seq(b.data(), &q);
        EXPECT_EQ(Fill(h, b), RETCODE_SUCCESS);
        return qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, nullptr, info);
    }
    // The count goes through unchecked, since tests ask for more than the 32 buffers allowed. The
    // buffers lie one after another from the same start, so two instances registered this way
    // would share frame memory.
    codec_result_t Register(codec_handle_t *h, int count)
    {
        VpuDecFbRequest r{};
        r.m_FrameBufferStartAddr_phys = kFramePhys;
        r.m_FrameBufferStartAddr_virt = frames_;
        r.m_iFrameBufferCount = count;
        return qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, h, &r, nullptr);
    }
    // Header read, buffers registered, one picture of that size in the buffer.
    void ReadyWithOnePicture(codec_handle_t *h, uint32_t bytes)
    {
        // info[4] is the count the driver asks for, already above the stream's own minimum.
        // Registration must follow the header, because the buffer size comes from the sequence
        // just read.
        uint32_t info[129] = {};
        ASSERT_EQ(SeqInit(h, Seq(320, 240), info), RETCODE_SUCCESS);
        ASSERT_EQ(Register(h, static_cast<int>(info[4])), RETCODE_SUCCESS);
        std::vector<uint8_t> pic(bytes);
        vpusim_stream_pic(pic.data(), 1, 0, bytes);
        ASSERT_EQ(Fill(h, pic), RETCODE_SUCCESS);
    }
    void ExpectHandleReachesNothing(codec_handle_t old);
    // Puts the instance's write pointer at wr and the VPU's read pointer at rd.
    void Pointers(codec_handle_t h, uint32_t rd, uint32_t wr)
    {
        // Instance fields and registers are set alike, so a result does not depend on which of the
        // two the driver consults.
        Dec(h)->writePtr = wr;
        Dec(h)->readPtr = rd;
        vpusim_poke(BIT_RD_PTR, rd);
        vpusim_poke(BIT_WR_PTR, wr);
    }
};

// Physical start and size of the ring. Its virtual view is bitstream_, so the byte at S + 100 is
// bitstream_[100], and S + N is one past the end, where a pointer wraps to S.
constexpr uint32_t S = kBitstreamPhys, N = kBitstreamSize;

// Equal pointers mean an empty ring, so data may never bring the write pointer onto the read
// pointer. From S + 100 with the reader at S + 4096, 3995 bytes end at S + 4095 and pass, while
// 3996 would land on S + 4096 and are refused. An end at exactly S + N counts as S, so it is
// refused too when the reader is at S. A refusal leaves the write pointer where it was.
TEST_F(DecRingTest, WritePointerUpdates)
{
    struct Case {
        const char *name;
        uint32_t rd, wr;
        int size;
        int want;
        uint32_t wantWr;
    } cases[] = {
        {"ends exactly at the end: wraps", S + 4096, S + N - 1000, 1000, RETCODE_SUCCESS, S},
        {"crosses the end", S + 4096, S + N - 1000, 2000, RETCODE_SUCCESS, S + 1000},
        {"wrapped onto the read pointer", S + 4096, S + N - 1000, 1000 + 4096, RETCODE_INVALID_PARAM, S + N - 1000},
        {"wrapped past the read pointer", S + 4096, S + N - 1000, 9000, RETCODE_INVALID_PARAM, S + N - 1000},
        {"end wraps onto a read pointer at the start", S, S + N - 1000, 1000, RETCODE_INVALID_PARAM, S + N - 1000},
        {"behind: exactly up to the read pointer", S + 4096, S + 100, 3996, RETCODE_INVALID_PARAM, S + 100},
        {"behind: one short of the read pointer", S + 4096, S + 100, 3995, RETCODE_SUCCESS, S + 4095},
        {"read pointer one past the end folds back", S + N, S + 100, 50, RETCODE_SUCCESS, S + 150},
    };
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    for (const Case &c : cases) {
        // One instance serves all the rows, as both pointers are set afresh before each.
        Pointers(h, c.rd, c.wr);
        EXPECT_EQ(VPU_DecUpdateBitstreamBuffer(Inst(h), c.size), c.want) << c.name;
        EXPECT_EQ(Dec(h)->writePtr, c.wantWr) << c.name;
        // The register is compared after a success only; for a refusal the unchanged writePtr is
        // what the row states.
        if (c.want == RETCODE_SUCCESS) {
            EXPECT_EQ(vpusim_peek(BIT_WR_PTR), c.wantWr) << c.name;
        }
    }
}

// The room is the free gap less 2049, rounded down to 512 in ring mode. Reader at 8192 and writer
// at 4096 leave 4096 bytes: 4096 - 2049 = 2047, which ring mode rounds to 1536 and file play
// reports as it is. With the writer ahead by 100 the gap is N - 100, and with equal pointers it is
// the whole of N, because the ring is empty.
TEST_F(DecRingTest, RoomIs2049ShortAndRoundedTo512InRingMode)
{
    struct Case {
        int filePlay;
        uint32_t rd, wr;
        int32_t want;
    } cases[] = {
        {0, S + 8192, S + 4096, (4096 - 2049) & ~511},
        {1, S + 8192, S + 4096, 4096 - 2049},
        {0, S + 100, S + 200, static_cast<int32_t>((N - 100 - 2049) & ~511u)},
        {1, S + 100, S + 200, static_cast<int32_t>(N - 100 - 2049)},
        {0, S + 100, S + 100, static_cast<int32_t>((N - 2049) & ~511u)},
    };
    // File play is chosen at open, so each row needs its own handle, closed at the end to give the
    // slot back.
    for (const auto &c : cases) {
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, c.filePlay), RETCODE_SUCCESS);
        Pointers(h, c.rd, c.wr);
        VpuDecBitstreamStatus st{};
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, &h, nullptr, &st), RETCODE_SUCCESS);
        EXPECT_EQ(st.m_iRoom, c.want) << c.filePlay << " " << c.rd - S << " " << c.wr - S;
        EXPECT_EQ(st.m_RdPtr, c.rd);
        EXPECT_EQ(st.m_WrPtr, c.wr);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// The ring is checked three ways: the bytes that arrive, the number of copies made, and the final
// write pointer. The copy count tells a split fill from a single one, which the contents alone
// could not.
TEST_F(DecRingTest, FillCopiesIntoTheOwnBufferSplittingAtTheEnd)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    std::vector<uint8_t> data(3000);
    // The pattern repeats every 256 bytes, and the split at 1000 is no multiple of that. Byte 0 is
    // 1 and byte 1000 is 201, so a second part copied from the wrong offset would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    // crossing the end: two copies
    Pointers(h, S + 8192, S + N - 1000);
    CopyCalls() = 0;
    // 3000 bytes from S + N - 1000: the first 1000 fill the ring to its end, the other 2000 go to
    // its start, and the pointer stops at S + 2000, still below the reader at S + 8192.
    ASSERT_EQ(Fill(&h, data), RETCODE_SUCCESS);
    EXPECT_EQ(CopyCalls(), 2u);
    EXPECT_EQ(memcmp(bitstream_ + N - 1000, data.data(), 1000), 0);
    EXPECT_EQ(memcmp(bitstream_, data.data() + 1000, 2000), 0);
    EXPECT_EQ(Dec(h)->writePtr, S + 2000);
    // ending exactly at the end: one copy, the pointer wraps
    Pointers(h, S + 8192, S + N - 3000);
    CopyCalls() = 0;
    ASSERT_EQ(Fill(&h, data), RETCODE_SUCCESS);
    EXPECT_EQ(CopyCalls(), 1u);
    EXPECT_EQ(Dec(h)->writePtr, S);
    // data that would reach unread bytes: refused whole, nothing copied
    Pointers(h, S + 2000, S + 100);
    // Cleared first, so that a zero at index 100 proves something: that is the first byte a copy
    // would have written. 3000 bytes from S + 100 would end at S + 3100, beyond the reader at S +
    // 2000.
    memset(bitstream_, 0, N);
    CopyCalls() = 0;
    EXPECT_EQ(Fill(&h, data), RETCODE_INVALID_PARAM);
    EXPECT_EQ(CopyCalls(), 0u);
    EXPECT_EQ(bitstream_[100], 0);
    EXPECT_EQ(Dec(h)->writePtr, S + 100);
}

// The byte count and the mode travel in the pointer arguments themselves: the first is a number
// cast to a pointer, not an address, and so is the second. A null first argument therefore means
// zero bytes.
TEST_F(DecRingTest, UpdateOperationOnlyInRingMode)
{
    for (int filePlay : {1, 2}) {
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, filePlay), RETCODE_SUCCESS);
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_UPDATE_BITSTREAM, &h, reinterpret_cast<void *>(100), nullptr),
                  RETCODE_INVALID_PARAM);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    // The fresh instance writes from S, so 100 bytes move both the instance's pointer and the
    // register to S + 100. No data is copied by this operation; it only announces bytes already in
    // the ring.
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_UPDATE_BITSTREAM, &h, reinterpret_cast<void *>(100), nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(Dec(h)->writePtr, S + 100);
    EXPECT_EQ(vpusim_peek(BIT_WR_PTR), S + 100);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_UPDATE_BITSTREAM, &h, nullptr, nullptr), RETCODE_INVALID_PARAM);
    // finish only (mode 2): nothing pending, the bitstream buffer is flushed
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_UPDATE_BITSTREAM, &h, nullptr, reinterpret_cast<void *>(2)), RETCODE_INVALID_PARAM);
    // The call above answers RETCODE_INVALID_PARAM either way, so the write pointer back at S is
    // the sign that the flush took place.
    EXPECT_EQ(Dec(h)->writePtr, S);
}

// A picture of 1500 bytes arrives in three parts, at 1024, 1200 and 1500 bytes in all. The first
// two decode calls give the same answer for different reasons: one is turned away before the VPU
// starts, the other starts and stalls. Run-command writes and the pending instance tell them
// apart.
TEST_F(DecRingTest, RunningDryAndResuming)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&h, Seq(320, 240), info), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    std::vector<uint8_t> pic(1500);
    vpusim_stream_pic(pic.data(), 1, 0, 1500);
    // exactly 1024 bytes: 20 and the VPU is not started
    ASSERT_EQ(Fill(&h, std::vector<uint8_t>(pic.begin(), pic.begin() + 1024)), RETCODE_SUCCESS);
    // Each start of the VPU writes BIT_RUN_COMMAND, so an unchanged number of writes shows that
    // the decode call was refused beforehand.
    size_t before = CountWrites(BIT_RUN_COMMAND);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_INSUFFICIENT_BITSTREAM);
    EXPECT_EQ(CountWrites(BIT_RUN_COMMAND), before);
    // 1200 bytes: the VPU starts and runs dry, the instance stays pending
    ASSERT_EQ(Fill(&h, std::vector<uint8_t>(pic.begin() + 1024, pic.begin() + 1200)), RETCODE_SUCCESS);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_INSUFFICIENT_BITSTREAM);
    // A stalled picture keeps its instance in the single pending slot, so the next decode call on
    // it resumes that picture. Other instances cannot use the VPU until it ends.
    EXPECT_EQ(GetPendingInst(), Inst(h));
    EXPECT_EQ(Dec(h)->stopWord, 0x4000u);
    vpusim_dec_stats st;
    vpusim_dec_stats_get(0, &st);
    EXPECT_EQ(st.stalls, 1u);
    // the rest arrives: the same picture goes on
    ASSERT_EQ(Fill(&h, std::vector<uint8_t>(pic.begin() + 1200, pic.end())), RETCODE_SUCCESS);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
    EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], 0);
    EXPECT_EQ(GetPendingInst(), nullptr);
    vpusim_dec_stats_get(0, &st);
    // One picture after two starts of decoding by the caller: the stalled one was continued, not
    // begun again.
    EXPECT_EQ(st.pictures, 1u);
}

// Detail 101 marks a size below the minimum and 102 one above the maximum allowed for the class
// and options; info[91] carries it, and it is 0 on success. A size can pass in one class and fail
// in another: 1280x720 is accepted in class 1 but refused in class 2 with option 16, where 720x576
// passes.
TEST_F(DecRingTest, SequenceLimits)
{
    struct Case {
        const char *name;
        int resolution;
        uint32_t options, w, h;
        int want;
        uint32_t detail;
    } cases[] = {
        {"width 47", 0, 0, 47, 240, RETCODE_INVALID_STRIDE, 101},
        {"height 31", 0, 0, 320, 31, RETCODE_INVALID_STRIDE, 101},
        {"class 1 width 1281", 1, 0, 1281, 720, RETCODE_INVALID_STRIDE, 102},
        {"class 2 width 721", 2, 0, 721, 480, RETCODE_INVALID_STRIDE, 102},
        {"other class width 2033", 0, 0, 2033, 1080, RETCODE_INVALID_STRIDE, 102},
        {"height 4097", 0, 0, 320, 4097, RETCODE_INVALID_STRIDE, 102},
        {"class 2 option 16 with 1280x720", 2, 1u << 16, 1280, 720, RETCODE_INVALID_STRIDE, 102},
        {"class 2 option 16 with 720x576", 2, 1u << 16, 720, 576, RETCODE_SUCCESS, 0},
        {"class 1 1280x720", 1, 0, 1280, 720, RETCODE_SUCCESS, 0},
        {"1920x1080", 0, 0, 1920, 1080, RETCODE_SUCCESS, 0},
        {"0x0", 0, 0, 0, 0, RETCODE_INVALID_STRIDE, 101},
        {"65535x65535", 0, 0, 65535, 65535, RETCODE_INVALID_STRIDE, 102},
    };
    for (const Case &c : cases) {
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, 0, c.options, 0, c.resolution), RETCODE_SUCCESS) << c.name;
        uint32_t info[129] = {};
        EXPECT_EQ(SeqInit(&h, Seq(c.w, c.h), info), c.want) << c.name;
        EXPECT_EQ(info[91], c.detail) << c.name;
        // a refused sequence leaves nothing to register buffers for
        if (c.want != RETCODE_SUCCESS) {
            // Had the refused size been kept, registration would lay out buffers for it. The same
            // stride error comes back instead, and the entry still counts no registered buffers.
            EXPECT_EQ(Register(&h, 4), RETCODE_INVALID_STRIDE) << c.name;
            EXPECT_EQ(Entry(h)->fbRegistered, 0) << c.name;
        }
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS) << c.name;
    }
}

// Counts and rates the processor reports, at their limits: refused or kept
// without a sum or product that does not fit (the sanitizers see any).
TEST_F(DecRingTest, ReportedCountsAndRatesAtTheirLimits)
{
    // 0x7FFFFFFF doubled is 0xFFFFFFFE, beyond a signed 32-bit value, so the rate is reported as 0
    // and the sequence still accepted. 0x3FFFFFFF doubled is 0x7FFFFFFE, which fits. Counts are
    // stricter: 33 is one above the 32 buffers allowed and refuses the sequence, and a
    // registration of four afterwards fails as well.
    struct Case {
        const char *name;
        uint32_t minBuf, rate;
        int want;
        uint32_t count, rateOut;
        int registration;  // of 4 buffers afterwards
    } cases[] = {
        {"count 0x7FFFFFFF", 0x7FFFFFFFu, 30, RETCODE_INSUFFICIENT_FRAME_BUFFERS, 0, 0,
         RETCODE_INSUFFICIENT_FRAME_BUFFERS},
        {"count 33", 33, 30, RETCODE_INSUFFICIENT_FRAME_BUFFERS, 0, 0, RETCODE_INSUFFICIENT_FRAME_BUFFERS},
        {"count negative", 0x80000000u, 30, RETCODE_INSUFFICIENT_FRAME_BUFFERS, 0, 0, RETCODE_INVALID_STRIDE},
        {"rate 0x7FFFFFFF does not fit doubled", 3, 0x7FFFFFFFu, RETCODE_SUCCESS, 5, 0, RETCODE_SUCCESS},
        {"rate 0x3FFFFFFF doubled", 3, 0x3FFFFFFFu, RETCODE_SUCCESS, 5, 0x7FFFFFFEu, RETCODE_SUCCESS},
    };
    for (const Case &c : cases) {
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h), RETCODE_SUCCESS) << c.name;
        vpusim_seq q = Seq(320, 240, c.minBuf);
        q.rate_num = c.rate;
        uint32_t info[129] = {};
        EXPECT_EQ(SeqInit(&h, q, info), c.want) << c.name;
        EXPECT_EQ(info[4], c.count) << c.name;
        EXPECT_EQ(info[2], c.rateOut) << c.name;
        // In the rows with a minimum of 3, four buffers are accepted although info[4] reports
        // five.
        EXPECT_EQ(Register(&h, 4), c.registration) << c.name;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS) << c.name;
    }
}

// The reported count is the stream's minimum plus a surplus that depends on the case: a minimum of
// 5 becomes 7 when progressive, 6 when interlaced and 10 with the output-flag option, while 15
// becomes 16. The size holds luma, both chroma planes, motion vectors and 1024 more bytes: 122880
// + 24576 + 1024 = 148480.
TEST_F(DecRingTest, FrameBufferCountsAndSizes)
{
    struct Case {
        const char *name;
        uint32_t options, minBuf, interlace, w, h;
        uint32_t count, size;
    } cases[] = {
        // 320x240: 320 x 256 aligned; 2x128x320 + 2x160x128 = 122880; + 24576 + 1024
        {"progressive 5 -> 7", 0, 5, 0, 320, 240, 7, 148480},
        {"output-flag option 5 -> 10", 1u << 3, 5, 0, 320, 240, 10, 148480},
        {"interlaced 5 -> 6", 0, 5, 1, 320, 240, 6, 148480},
        {"16 stays 16 + 1", 0, 15, 0, 320, 240, 16, 148480},
        // option 16 in the default class uses 1920 x 1088
        {"class maximum", 1u << 16, 3, 0, 320, 240, 5, 1920 * 1088 * 3 / 2 + 626688 + 1024},
    };
    for (const Case &c : cases) {
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, 0, c.options), RETCODE_SUCCESS) << c.name;
        uint32_t info[129] = {};
        ASSERT_EQ(SeqInit(&h, Seq(c.w, c.h, c.minBuf, c.interlace), info), RETCODE_SUCCESS) << c.name;
        EXPECT_EQ(info[4], c.count) << c.name;
        EXPECT_EQ(info[5], c.size) << c.name;
        // The entry keeps the same number that the caller is told, so the two cannot drift apart.
        EXPECT_EQ(Entry(h)->fbNeeded, static_cast<int>(c.count)) << c.name;
        EXPECT_EQ(info[103], 0u) << c.name;  // H.264: the 0x1FC word
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS) << c.name;
    }
}

// The same flag bit has a different meaning for each codec: 0x10 is detail 131 for codec 4 but is
// passed on as the raw value 0x10 for codec 3. The detail must be read together with the return
// code, since for codec 0 both 0x2000 and 0x10000 give 102, once as RETCODE_NOT_SUPPORTED and once
// as RETCODE_FAILURE.
TEST_F(DecRingTest, ErrorDetailPerStandard)
{
    struct Case {
        int codec;
        uint32_t flags;
        int want;
        uint32_t detail;
    } cases[] = {
        {0, 0x20, RETCODE_NOT_SUPPORTED, 110},   {0, 0x80000, RETCODE_NOT_SUPPORTED, 110},
        {0, 0x2000, RETCODE_NOT_SUPPORTED, 102}, {1, 0x8, RETCODE_NOT_SUPPORTED, 120},
        {2, 0x100, RETCODE_NOT_SUPPORTED, 150},  {2, 0x40000, RETCODE_NOT_SUPPORTED, 153},
        {4, 0x10, RETCODE_NOT_SUPPORTED, 131},   {4, 0x40000000, RETCODE_NOT_SUPPORTED, 139},
        {3, 0x400, RETCODE_NOT_SUPPORTED, 141},  {3, 0x10, RETCODE_FAILURE, 0x10},
        {6, 0x4, RETCODE_NOT_SUPPORTED, 161},    {7, 0x2, RETCODE_NOT_SUPPORTED, 170},
        {0, 0x1, RETCODE_FAILURE, 0x1},          {0, 0x80000001u, RETCODE_FAILURE, 31},
        {0, 0x10000, RETCODE_FAILURE, 102},
    };
    for (const auto &c : cases) {
        // The flags belong to the simulator and stay set across handles, so they are in place
        // before the header is read and must be cleared after the loop; otherwise the last row's
        // error would hide the check of the support field.
        vpusim_cfg()->seq_error_flags = c.flags;
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, 0, 0, c.codec), RETCODE_SUCCESS) << c.codec;
        uint32_t info[129] = {};
        EXPECT_EQ(SeqInit(&h, Seq(320, 240), info), c.want) << c.codec << " " << c.flags;
        EXPECT_EQ(info[91], c.detail) << c.codec << " " << c.flags;
        if (c.codec == 1) {
            EXPECT_EQ(info[87], 5u);
        }
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
    vpusim_cfg()->seq_error_flags = 0;
    // the support field must be 1
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    vpusim_seq q = Seq(320, 240);
    q.support = 2;
    EXPECT_EQ(SeqInit(&h, q, info), RETCODE_NOT_SUPPORTED);
    EXPECT_EQ(info[91], 104u);
}

// The commands run in order on one instance, and later rows rely on earlier ones. Rotation is
// refused until the row with stride 320 succeeds, and the rotation it then allows stays on for the
// last check of the test. The strides probe separate rules: 324 is no multiple of 8, while 312 is
// one but is below the width of 320.
TEST_F(DecRingTest, DecoderCommands)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&h, Seq(320, 240), info), RETCODE_SUCCESS);
    CodecInst *inst = Inst(h);
    // One byte more than the largest parameter set accepted, so that the refused set of 10241
    // bytes is backed by real memory as well.
    std::vector<uint8_t> psBuf(10241, 0x5A);
    const uint8_t *ps = psBuf.data();
    vpu_dec_param_set_t small{ps, 16}, big{ps, 10241}, edge{ps, 10240};
    struct Case {
        const char *name;
        int cmd;
        uint32_t arg;
        bool noArg;
        int want;
    } cases[] = {
        {"rotation without stride", 0, 0, true, RETCODE_ROTATOR_STRIDE_NOT_SET},
        {"mirroring without stride", 2, 0, true, RETCODE_ROTATOR_STRIDE_NOT_SET},
        {"deringing without stride", 10, 0, true, RETCODE_ROTATOR_STRIDE_NOT_SET},
        {"mirror direction 4", 4, 4, false, RETCODE_INVALID_PARAM},
        {"mirror direction 3", 4, 3, false, RETCODE_SUCCESS},
        {"angle 45", 5, 45, false, RETCODE_INVALID_PARAM},
        {"stride not a multiple of 8", 7, 324, false, RETCODE_INVALID_STRIDE},
        {"stride 0", 7, 0, false, RETCODE_INVALID_STRIDE},
        {"stride below the width", 7, 312, false, RETCODE_INVALID_STRIDE},
        {"stride of the width", 7, 320, false, RETCODE_SUCCESS},
        {"rotation with stride", 0, 0, true, RETCODE_SUCCESS},
        {"angle 90 (height 240 fits)", 5, 90, false, RETCODE_SUCCESS},
        {"user data on without buffer", 13, 0, true, RETCODE_USERDATA_BUF_NOT_SET},
        {"user-data address not aligned", 15, 4, false, RETCODE_INVALID_PARAM},
        {"report mode 2", 17, 2, false, RETCODE_INVALID_PARAM},
        {"missing argument", 16, 0, true, RETCODE_INVALID_PARAM},
        {"empty-escape bits in ring mode", 23, 0, true, RETCODE_SUCCESS},
        {"command 24 after sequence initialisation", 24, 6, false, RETCODE_WRONG_CALL_SEQUENCE},
        {"unknown", 99, 0, true, RETCODE_INVALID_COMMAND},
    };
    for (const Case &c : cases) {
        // Commands take their argument by address. The row's value is the first of eight words,
        // the rest are zero, and noArg passes null to test a missing argument.
        uint32_t arg[8] = {c.arg};
        EXPECT_EQ(VPU_DecGiveCommand(inst, c.cmd, c.noArg ? nullptr : arg), c.want) << c.name;
    }
    // parameter sets: bounded by the parameter buffer before any copy
    vpusim_dec_stats st;
    CopyCalls() = 0;
    EXPECT_EQ(VPU_DecGiveCommand(inst, 8, &big), RETCODE_INVALID_PARAM);
    EXPECT_EQ(CopyCalls(), 0u);
    EXPECT_EQ(VPU_DecGiveCommand(inst, 8, &edge), RETCODE_SUCCESS);
    EXPECT_EQ(VPU_DecGiveCommand(inst, 9, &small), RETCODE_SUCCESS);
    EXPECT_EQ(memcmp(Work() + VPU_PARA_BUF_OFFSET, ps, 16), 0);
    vpusim_dec_stats_get(0, &st);
    // Two, not three: the oversized set never reached the processor.
    EXPECT_EQ(st.param_sets, 2u);
    // rotation on without an output record: the picture is refused with 5
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    // A start that fails its checks must not take the pending slot, or the VPU would stay reserved
    // for a picture that never began.
    vpu_dec_param_t prm{};
    EXPECT_EQ(VPU_DecStartOneFrame(inst, &prm), RETCODE_ROTATOR_OUTPUT_NOT_SET);
    EXPECT_EQ(GetPendingInst(), nullptr);
}

// The set offered to command 8 is well formed, so only the codec can be the reason for the
// refusal. Command 24 gets a null argument and still answers RETCODE_INVALID_COMMAND, which shows
// that the codec is judged first.
TEST_F(DecRingTest, ParameterSetsOnlyForH264)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, 0, 0, 2), RETCODE_SUCCESS);
    uint8_t ps[4] = {};
    vpu_dec_param_set_t a{ps, 4};
    EXPECT_EQ(VPU_DecGiveCommand(Inst(h), 8, &a), RETCODE_INVALID_COMMAND);
    EXPECT_EQ(VPU_DecGiveCommand(Inst(h), 24, nullptr), RETCODE_INVALID_COMMAND);
}

// A minimum of 31 makes the driver ask for 32 buffers, the most it allows, so every bit of the
// 32-bit mask belongs to a buffer. Before a sequence and its buffers exist, the call is out of
// order.
TEST_F(DecRingTest, DisplayFlagClear)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    int idx = 0;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_WRONG_CALL_SEQUENCE);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&h, Seq(320, 240, 31), info), RETCODE_SUCCESS);
    ASSERT_EQ(info[4], 32u);
    ASSERT_EQ(Register(&h, 32), RETCODE_SUCCESS);
    // Past the range there are two answers: 33 exceeds the buffer limit itself, while 32 is only
    // one past the last index. -1 succeeds and marks nothing. 31 reaches the top bit, hence the
    // unsigned shift.
    struct {
        int idx, want;
        uint32_t mask;
    } cases[] = {{33, RETCODE_INSUFFICIENT_FRAME_BUFFERS, 0}, {32, RETCODE_INVALID_PARAM, 0},
                 {-1, RETCODE_SUCCESS, 0}, {31, RETCODE_SUCCESS, 1u << 31}, {0, RETCODE_SUCCESS, 1u}};
    for (const auto &c : cases) {
        // Cleared for each row, so the mask shows what this index alone added.
        Dec(h)->clearMask = 0;
        idx = c.idx;
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), c.want) << c.idx;
        EXPECT_EQ(Dec(h)->clearMask, c.mask) << c.idx;
    }
}

// Output collection is tested without decoding: the result registers are written by hand, the
// instance is put in the pending slot, and VPU_DecGetOutputInfo reads them as if a picture had
// just ended.
TEST_F(DecRingTest, Vc1StartRuleAndH264PictureStructure)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, 0, 0, 1), RETCODE_SUCCESS);
    CodecInst *inst = Inst(h);
    vpu_dec_output_t o;
    // type 2 before anything else is not shown; afterwards it is
    for (auto [type, want] : {std::pair{2, -3}, {2, -3}, {1, 4}, {2, 4}}) {
        // 0x1CC holds the picture type and 0x1C4 the display index, so an expected 4 is the poked
        // index passed through and -3 is the driver's own replacement. The instance remembers that
        // another type was seen: the last row repeats type 2 and is now shown.
        vpusim_poke(0x1CC, static_cast<uint32_t>(type));
        vpusim_poke(0x1C4, 4);
        vpusim_poke(0x1D8, 1);
        SetPendingInst(inst);
        ASSERT_EQ(VPU_DecGetOutputInfo(inst, &o), RETCODE_SUCCESS);
        EXPECT_EQ(o.dispIdx, want) << type;
    }
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    inst = Inst(h);
    struct {
        uint32_t p;
        int interlaced, firstField, picType;
    } cases[] = {{1, 1, 0, 5}, {3, 1, 1, 0x25}, {4, 1, 0, 0x25}, {6, 1, 0, 0x25}, {7, 0, 0, 5}, {0, 0, 0, 5}};
    for (const auto &c : cases) {
        // The structure sits in bits 28 to 30. For 3 the word is 0x38000025, which must come back
        // as interlaced, first field set, type 0x25 and picStruct 4. For 7 it is 0x78000025, where
        // the driver reports a progressive picture, type 5 and picStruct 8.
        vpusim_poke(0x1CC, (1u << 27) | c.p << 28 | 0x25);
        SetPendingInst(inst);
        ASSERT_EQ(VPU_DecGetOutputInfo(inst, &o), RETCODE_SUCCESS);
        EXPECT_EQ(o.interlaced, c.interlaced) << c.p;
        EXPECT_EQ(o.firstField, c.firstField) << c.p;
        EXPECT_EQ(o.picType, c.picType) << c.p;
        EXPECT_EQ(o.picStruct, static_cast<int>(c.p) + 1) << c.p;
    }
    // output collection by an instance that is not pending: 11, slot cleared
    SetPendingInst(&codecInstPool[3]);
    EXPECT_EQ(VPU_DecGetOutputInfo(inst, &o), RETCODE_WRONG_CALL_SEQUENCE);
    EXPECT_EQ(GetPendingInst(), nullptr);
    // negative 0x1D8: refused by the firmware
    vpusim_poke(0x1D8, 0x80000000u);
    SetPendingInst(inst);
    EXPECT_EQ(VPU_DecGetOutputInfo(inst, &o), RETCODE_CODEC_FINISH);
}

// There is one pending slot for all instances. While a is stalled on 1200 of its 1500 bytes, b may
// be filled and closed, but whatever needs the VPU answers RETCODE_FRAME_NOT_COMPLETE, and nothing
// done to b may disturb a's picture.
TEST_F(DecRingTest, TwoInstances)
{
    codec_handle_t a = 0, b = 0;
    ASSERT_EQ(Open(&a), RETCODE_SUCCESS);
    ASSERT_EQ(Open(&b), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&a, Seq(320, 240), info), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&a, static_cast<int>(info[4])), RETCODE_SUCCESS);
    std::vector<uint8_t> pic(1500);
    vpusim_stream_pic(pic.data(), 1, 0, 1500);
    ASSERT_EQ(Fill(&a, std::vector<uint8_t>(pic.begin(), pic.begin() + 1200)), RETCODE_SUCCESS);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &a, &in, &out), RETCODE_INSUFFICIENT_BITSTREAM);
    ASSERT_EQ(GetPendingInst(), Entry(a)->inst);
    // b cannot use the VPU while a is pending
    std::vector<uint8_t> seq(VPUSIM_SEQ_BYTES);
    vpusim_seq q = Seq(320, 240);
    vpusim_stream_seq(seq.data(), &q);
    ASSERT_EQ(Fill(&b, seq), RETCODE_SUCCESS);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &b, nullptr, info), RETCODE_FRAME_NOT_COMPLETE);
    EXPECT_EQ(VPU_DecBitBufferFlush(Entry(b)->inst), RETCODE_FRAME_NOT_COMPLETE);
    // closing b while a is pending sends no sequence end
    size_t before = CountWrites(BIT_RUN_COMMAND);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &b, nullptr, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(CountWrites(BIT_RUN_COMMAND), before);
    EXPECT_EQ(GetPendingInst(), Entry(a)->inst);
    // a finishes its picture
    ASSERT_EQ(Fill(&a, std::vector<uint8_t>(pic.begin() + 1200, pic.end())), RETCODE_SUCCESS);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &a, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
}

// A bitstream buffer mapped above 2 GB (as a 32-bit kernel maps it): the
// fill goes through its virtual address, with no signed overflow on the way.
TEST_F(DecRingTest, FillReachesABitstreamBufferMappedHigh)
{
    // On 32 bits the address is above 0x80000000, so it would be negative as a signed integer. On
    // 64 bits it does not fit in 32 bits at all, so an address cut short on the way would miss the
    // buffer.
    const uintptr_t want = sizeof(void *) == 4 ? 0xB0000000u : uintptr_t(0x7e0000000000ull);
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that do not know
    // the flag treat the address as a hint and may map elsewhere, hence the comparison with the
    // wanted address below.
    void *high = mmap(reinterpret_cast<void *>(want), kBitstreamSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (high == MAP_FAILED || high != reinterpret_cast<void *>(want))
        GTEST_SKIP() << "no mapping at the wanted address";
    VpuDecInitParams p = DecParams(0, 0);
    p.m_BitstreamBufAddr_virt = high;
    codec_handle_t h = 0;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_SUCCESS);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Fill(&h, data), RETCODE_SUCCESS);
    EXPECT_EQ(memcmp(high, data.data(), data.size()), 0);
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    // Unmapped only after the close, since the open instance was given this address as its
    // bitstream buffer.
    munmap(high, kBitstreamSize);
}

// A wait that times out resets the whole library, not just the call: the handle table is emptied
// and gInitFirst returns to 0. The old handle is gone with it, so the test does not close it but
// opens anew.
TEST_F(DecRingTest, TimeOutResetsTheLibrary)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    vpusim_cfg()->irq_timeout = 1;
    EXPECT_EQ(SeqInit(&h, Seq(320, 240), info), RETCODE_CODEC_EXIT);
    EXPECT_EQ(info[91], 103u);
    EXPECT_EQ(gInitFirst, 0);
    EXPECT_EQ(gHandleTable[0].inUse, 0);
    vpusim_cfg()->irq_timeout = 0;
    // the driver reopens and goes on
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
}

TEST_F(DecRingTest, HandleChecksOnEveryOperation)
{
    codec_handle_t none = 0;
    // Both a zero handle and a null handle pointer are refused before the null arguments matter.
    // The software reset and the freeing of a handle differ below: with a zero handle they
    // succeed, though with an old nonzero one they are refused.
    for (int op : {1, 2, 3, 4, 16, 17, 18, 19, 20, 21, 22, 32})
        EXPECT_EQ(qvr_vpu_dec(op, &none, nullptr, nullptr), RETCODE_INVALID_HANDLE) << op;
    for (int op : {1, 2, 3, 4, 16, 17, 18, 19, 20, 21, 22, 32})
        EXPECT_EQ(qvr_vpu_dec(op, nullptr, nullptr, nullptr), RETCODE_INVALID_HANDLE) << op;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_SW_RESET, &none, nullptr, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FREE_HANDLE, &none, nullptr, nullptr), RETCODE_SUCCESS);
    // an entry whose instance was dropped
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    // Drops the instance while its table entry remains, so the check must look at the instance too
    // and not stop at a valid entry.
    Entry(h)->inst->inUse = 0;
    EXPECT_EQ(VPU_DecClrDispFlag(Entry(h)->inst, 0), RETCODE_INVALID_HANDLE);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, &h, nullptr, nullptr), RETCODE_INVALID_HANDLE);
}

// A handle from before a restart of the unit, or of a closed instance whose
// slot a new one took: every operation of both entry points answers 2 and
// changes nothing (the arguments would touch something were it taken).
void DecRingTest::ExpectHandleReachesNothing(codec_handle_t old)
{
    SCOPED_TRACE(testing::Message() << "handle " << std::hex << old);
    // Tables, pool and ring are copied byte for byte, so that a change to a field no check names
    // is still found at the end. The copies are taken before the first call and compared after the
    // last.
    std::vector<uint8_t> table(reinterpret_cast<uint8_t *>(gHandleTable),
                               reinterpret_cast<uint8_t *>(gHandleTable) + sizeof gHandleTable);
    std::vector<uint8_t> pool(reinterpret_cast<uint8_t *>(codecInstPool),
                              reinterpret_cast<uint8_t *>(codecInstPool) + sizeof codecInstPool);
    std::vector<uint8_t> bs(bitstream_, bitstream_ + kBitstreamSize);
    CodecInst *pending = GetPendingInst(), *owner = vpu_ptr_owner();
    const size_t writes = vpusim_write_count();
    // The arguments are complete and usable, so a refusal can only come from the handle. Were the
    // old handle taken, these calls would register buffers, copy data or move pointers, and the
    // comparisons below would show it.
    uint32_t info[129] = {};
    VpuDecFbRequest req{};
    req.m_FrameBufferStartAddr_phys = kFramePhys;
    req.m_FrameBufferStartAddr_virt = frames_;
    req.m_iFrameBufferCount = 4;
    VpuDecFbList list{};
    list.m_iCount = 1;
    list.m_Phys[0] = kFramePhys;
    list.m_Virt[0] = frames_;
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    int idx = 0;
    VpuDecBitstreamStatus st{};
    std::vector<uint8_t> data(100, 0x5A);
    VpuDecFillSource src{data.data(), 100};
    const struct {
        int op;
        void *p1, *p2;
    } ops[] = {
        {VPU_DEC_OP_SEQ_HEADER, nullptr, info},
        {VPU_DEC_OP_GET_INFO, nullptr, info},
        {VPU_DEC_OP_REG_FRAME_BUFFER, &req, nullptr},
        {VPU_DEC_OP_REG_FRAME_BUFFER_EXT, &list, nullptr},
        {VPU_DEC_OP_DECODE, &in, &out},
        {VPU_DEC_OP_BUF_FLAG_CLEAR, &idx, nullptr},
        {VPU_DEC_OP_FLUSH_OUTPUT, &in, &out},
        {VPU_DEC_OP_GET_BITSTREAM_BUF, nullptr, &st},
        {VPU_DEC_OP_FILL_BITSTREAM, nullptr, &src},
        {VPU_DEC_OP_SEQ_INIT, info, nullptr},
        {VPU_DEC_OP_UPDATE_BITSTREAM, reinterpret_cast<void *>(100), reinterpret_cast<void *>(1)},
        {VPU_DEC_OP_SW_RESET, nullptr, nullptr},
        {VPU_DEC_OP_CLOSE, nullptr, nullptr},
        {VPU_DEC_OP_FREE_HANDLE, nullptr, nullptr},
    };
    for (const auto &o : ops) {
        // Each call gets its own copy, because the entry point receives the handle by address and
        // could overwrite it. Even the close and free operations must leave a refused handle's
        // value as it was.
        codec_handle_t h = old;
        EXPECT_EQ(qvr_vpu_dec(o.op, &h, o.p1, o.p2), RETCODE_INVALID_HANDLE) << o.op;
        EXPECT_EQ(h, old) << o.op;
    }
    // Encoder and decoder handles come from one table, so a decoder's old handle must fail here as
    // well. The arguments are null, which makes the handle check the first thing each operation
    // has to do.
    const int encoderOps[] = {VPU_ENC_OP_REG_FRAME_BUFFER, VPU_ENC_OP_PUT_HEADER, VPU_ENC_OP_ENCODE,
                              VPU_DEC_OP_SW_RESET, VPU_DEC_OP_CLOSE, VPU_DEC_OP_FREE_HANDLE};
    for (int op : encoderOps) {
        codec_handle_t h = old;
        EXPECT_EQ(qvr_vpu_enc(op, &h, nullptr, nullptr), RETCODE_INVALID_HANDLE) << "encoder " << op;
    }
    char text[VPU_VERSION_TEXT_LEN], date[VPU_BUILD_DATE_TEXT_LEN];
    codec_handle_t h = old;
    EXPECT_EQ(qvr_vpu_dec(VPU_OP_GET_VERSION, &h, text, date), RETCODE_INVALID_HANDLE);
    EXPECT_EQ(vpusim_write_count(), writes) << "no register written";
    EXPECT_EQ(GetPendingInst(), pending);
    EXPECT_EQ(vpu_ptr_owner(), owner);
    EXPECT_EQ(memcmp(table.data(), gHandleTable, table.size()), 0) << "handle table";
    EXPECT_EQ(memcmp(pool.data(), codecInstPool, pool.size()), 0) << "instance pool";
    EXPECT_EQ(memcmp(bs.data(), bitstream_, bs.size()), 0) << "bitstream buffer";
}

// A slot is used again but its handle value is not. Entry(b) equals Entry(a) while b differs from
// a, so the value must carry more than the slot, and that is how an old handle is told from the
// new owner's. The new instance must still decode after all the refused calls.
TEST_F(DecRingTest, OldHandlesReachNothingAfterARestart)
{
    codec_handle_t a = 0, a2 = 0, b = 0;
    ASSERT_EQ(Open(&a), RETCODE_SUCCESS);
    ASSERT_EQ(Open(&a2, 0, 0, 2), RETCODE_SUCCESS);
    ASSERT_EQ(Fill(&a2, std::vector<uint8_t>(100, 1)), RETCODE_SUCCESS);
    // the processor stops; the next open restarts the unit and empties the pool
    vpusim_stop_processor();
    vpusim_stats before, after;
    vpusim_get_stats(&before);
    ASSERT_EQ(Open(&b, 0, 0, 2), RETCODE_SUCCESS);
    vpusim_get_stats(&after);
    EXPECT_EQ(after.boots, before.boots + 1);
    EXPECT_EQ(Entry(b), Entry(a)) << "the new instance takes the first slot again";
    EXPECT_NE(b, a);
    ExpectHandleReachesNothing(a);
    ExpectHandleReachesNothing(a2);
    // the new instance is whole: its stream decodes
    ReadyWithOnePicture(&b, 1500);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &b, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], 0);
    // closed, its slot taken by the next open: that handle is old too
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &b, nullptr, nullptr), RETCODE_SUCCESS);
    codec_handle_t c = 0;
    ASSERT_EQ(Open(&c), RETCODE_SUCCESS);
    EXPECT_EQ(Entry(c), Entry(b));
    ExpectHandleReachesNothing(b);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &c, nullptr, nullptr), RETCODE_SUCCESS);
}

// The full limits are checked before they are lowered; at those values a stuck busy flag would
// keep the test polling for billions of reads.
TEST_F(DecRingTest, PollLimitsStayAsSpecifiedAndEndHungCommands)
{
    EXPECT_EQ(gVpuDecBusyPollLimit, 0x7FFFFFFu);
    EXPECT_EQ(gVpuDecFlushPollLimit, 0x7FFFFFF0u);
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&h, Seq(320, 240), info), RETCODE_SUCCESS);
    gVpuDecBusyPollLimit = 1000;
    gVpuDecFlushPollLimit = 1000;
    vpusim_cfg()->busy_stuck = 1;
    // The direct flush only reports the hang. It leaves the handle alive, because the registration
    // that follows still answers RETCODE_CODEC_EXIT and not an invalid handle; it is the
    // registration that resets the library.
    EXPECT_EQ(VPU_DecFrameBufferFlush(Entry(h)->inst), RETCODE_CODEC_EXIT);
    EXPECT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_CODEC_EXIT);
    EXPECT_EQ(gInitFirst, 0) << "a hung registration resets the library";
}

TEST_F(DecRingTest, OpenChecks)
{
    codec_handle_t h = 0;
    VpuDecInitParams p = DecParams();
    p.m_iReg264WorkBufSize = 0x7FFFF;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_INSUFFICIENT_BUFFER);
    p = DecParams(0, 2);
    p.m_iBitstreamBufSize = 1000;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_INVALID_PARAM);
    EXPECT_EQ(h, 0u);
    // secondary areas from the work buffer, per option bits 21-22
    p = DecParams(0, 1);
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr), RETCODE_SUCCESS);
    vpu_dec_inst_t *d = DEC(Entry(h)->inst);
    // The secondary area starts at the work buffer plus 0xC4800, rounded up to 256. Its 0x1D800
    // bytes, even after a shift of 255, end before 0xE4800, where the instances' own work buffers
    // begin, 81920 bytes apart by table index.
    uint32_t B = (kWorkPhys + 0xC4800 + 255) & ~255u;
    EXPECT_EQ(d->secAddr[0], B);
    EXPECT_EQ(d->secAddr[3], B + 0xF800);
    EXPECT_EQ(d->secAddr[5], B + 0x1C000);
    EXPECT_EQ(d->secEnable[5], 1);
    EXPECT_EQ(d->secSize, 0x1D800u);
    EXPECT_EQ(d->head.workBuf, kWorkPhys + 0xE4800 + static_cast<uint32_t>(Entry(h)->index) * 81920);
    codec_handle_t h2 = 0;
    p = DecParams(1u << 21, 2);
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h2, &p, nullptr), RETCODE_SUCCESS);
    EXPECT_EQ(DEC(Entry(h2)->inst)->secAddr[0], 0x10001000u);
    EXPECT_EQ(DEC(Entry(h2)->inst)->secAddr[2], B + 0x8000);
    EXPECT_EQ(DEC(Entry(h2)->inst)->secEnable[4], 0);
}

// An ordinary decode wants more than 1024 bytes before it starts the VPU, so 500 are held back.
// The flush operation lifts that minimum. Called once more with nothing left, it answers
// RETCODE_CODEC_FINISH, which tells the caller to stop.
TEST_F(DecRingTest, SmallLastPictureIsDecodedAtTheEndOfTheStream)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    ReadyWithOnePicture(&h, 500);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_INSUFFICIENT_BITSTREAM);
    // the end of the stream: what is left is decoded however small
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, &h, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], 0);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, &h, &in, &out), RETCODE_CODEC_FINISH);
}

TEST_F(DecRingTest, RegistrationWritesSwappedAddressWords)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(SeqInit(&h, Seq(320, 240, 2), info), RETCODE_SUCCESS);
    // Cleared so that words left by earlier work cannot pass for the new ones. 512 bytes are 128
    // words, enough for the highest index read, 99.
    memset(Work() + VPU_PARA_BUF_OFFSET, 0, 512);
    ASSERT_EQ(Register(&h, 3), RETCODE_SUCCESS);
    const uint32_t *para = reinterpret_cast<const uint32_t *>(Work() + VPU_PARA_BUF_OFFSET);
    const vpu_fb_phys_t *fb = Entry(h)->fbPhys;
    // Three words for each buffer, written in swapped pairs: word 0 is found at index 1, word 1 at
    // 0. The motion-vector addresses start at word 96, after room for 32 buffers of three words.
    uint32_t words[9] = {fb[0].luma, fb[0].cb, fb[0].cr, fb[1].luma, fb[1].cb, fb[1].cr,
                         fb[2].luma, fb[2].cb, fb[2].cr};
    for (uint32_t n = 0; n < 9; n++)
        EXPECT_EQ(para[n ^ 1], words[n]) << n;
    EXPECT_EQ(para[9], fb[2].cr) << "the third buffer's Cr word, 8, at 8 XOR 1";
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(para[(96 + i) ^ 1], fb[i].mvcol) << i;
    // the layout: Cb after luma, Cr after Cb, motion vectors after Cr rounded to 8
    EXPECT_EQ(fb[0].luma, kFramePhys);
    EXPECT_EQ(fb[0].cb, kFramePhys + 320 * 256);
    EXPECT_EQ(fb[0].cr, fb[0].cb + 160 * 128);
    EXPECT_EQ(fb[0].mvcol, fb[0].cr + 160 * 128);
    // The planes take 81920 + 2 x 20480 = 122880 bytes. A fifth of that, rounded up to 8, is 24576
    // for the motion vectors, so buffers are 148480 bytes apart, the size the header reports for
    // 320x240.
    EXPECT_EQ(fb[1].luma, fb[0].mvcol + ((320 * 256 + 2 * 160 * 128 + 3) / 5 + 7) / 8 * 8 + 1024);
    EXPECT_EQ(vpusim_peek(0x180), 3u);
    EXPECT_EQ(vpusim_peek(0x184), 320u);
    // above 32: 9 before anything changes
    EXPECT_EQ(Register(&h, 33), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    EXPECT_EQ(Entry(h)->fbRegistered, 3);
}

TEST_F(DecRingTest, EmptyBufferAndPictureModeHeader)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h), RETCODE_SUCCESS);
    size_t before = CountWrites(BIT_RUN_COMMAND);
    // With nothing in the ring the header read is out of order, and the VPU must not be started,
    // since it would have no data to work on.
    vpu_dec_initial_info_t ii;
    EXPECT_EQ(VPU_DecGetInitialInfo(Inst(h), &ii), RETCODE_WRONG_CALL_SEQUENCE);
    EXPECT_EQ(CountWrites(BIT_RUN_COMMAND), before);
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    // picture mode, byte count 0: the write pointer moves by the size minus 1
    ASSERT_EQ(Open(&h, 1), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    // The answer is not checked, as there is no sequence in the buffer; only the movement of the
    // write pointer matters. The full size would reach the ring's end, which folds back to S, the
    // same place as an empty ring's pointer. One byte less keeps it at S + N - 1.
    qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, nullptr, info);
    EXPECT_EQ(Dec(h)->writePtr, S + N - 1);
}

}  // namespace
}  // namespace vputest
