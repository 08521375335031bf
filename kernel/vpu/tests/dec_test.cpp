// Decoder operations driven like the outside VPU driver does: buffers
// registered by physical address, the synthetic stream of the simulator.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "vpu_dec.h"

namespace vputest {
namespace {

// Decides how a test hands over data. In kRing the tests go through VPU_DEC_OP_FILL_BITSTREAM and
// the library tracks the position. In kPicture and kRing2 they copy records straight into
// bitstream_ and name the place with m_BitstreamRdPtr and the byte count.
enum Mode { kRing = 0, kRing2 = 2, kPicture = 1 };  // m_iFilePlayEnable values

// One synthetic picture record. The low bits of type are the picture type and higher bits carry
// flags that single tests add, such as 0x40 or 1u << 18. The order is the display order, which the
// tests later read back from the luma to tell which picture a buffer holds.
struct Pic {
    uint32_t type, order, bytes;
};

// Base fixture for the decoder tests: thin wrappers that build the parameter block of one
// qvr_vpu_dec operation each, and makers for the simulator's header and picture records. The
// wrappers return the library's answer unchecked where a test may expect a failure.
class DecTest : public VpuTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the saved limits are those in force when the test body
        // starts.
        VpuTest::SetUp();
        saved_busy_ = gVpuDecBusyPollLimit;
        saved_flush_ = gVpuDecFlushPollLimit;
    }
    void TearDown() override
    {
        // The poll limits are globals of the library. Without putting them back, a test that
        // lowers them would change the timing of the tests after it.
        gVpuDecBusyPollLimit = saved_busy_;
        gVpuDecFlushPollLimit = saved_flush_;
        VpuTest::TearDown();
    }

    // The handle is written through h by the INIT operation. The defaults give codec 0 with no
    // options; filePlay takes a Mode value.
    codec_result_t Open(codec_handle_t *h, int filePlay, uint32_t options = 0, int codec = 0, int resolution = 0)
    {
        VpuDecInitParams p = DecParams(options, codec);
        p.m_iFilePlayEnable = filePlay;
        p.m_iResolution = resolution;
        return qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, nullptr);
    }

    // With delay 1 pictures may come out later than the call that decoded them, so a flush is
    // needed at the end. Tests that want each picture shown by its own call pass delay 0. The
    // buffer count to register is larger than minBuf: 3 leads to 5 and 2 leads to 4 for
    // progressive H.264.
    static vpusim_seq Seq(uint32_t w = 320, uint32_t h = 240, uint32_t minBuf = 3, uint32_t delay = 1)
    {
        vpusim_seq q{};
        q.standard = 0;
        q.width = w;
        q.height = h;
        q.rate_num = 30;
        q.rate_den = 1;
        q.min_buffers = minBuf;
        q.delay = delay;
        q.profile = 100;
        q.level = 40;
        q.support = 1;
        return q;
    }

    static std::vector<uint8_t> SeqBytes(const vpusim_seq &q)
    {
        std::vector<uint8_t> b(VPUSIM_SEQ_BYTES);
        vpusim_stream_seq(b.data(), &q);
        return b;
    }
    static std::vector<uint8_t> PicBytes(const Pic &p)
    {
        // The vector has at least 16 bytes, even for a smaller record: bytes = 10 gives a 16-byte
        // vector, while the simulator is still told 10.
        std::vector<uint8_t> b(p.bytes < 16 ? 16 : p.bytes);
        vpusim_stream_pic(b.data(), p.type, p.order, p.bytes);
        return b;
    }

    // The source block goes in the fourth argument, the place other operations use for output. It
    // points into data, which must stay alive for the length of the call.
    codec_result_t Fill(codec_handle_t *h, const std::vector<uint8_t> &data)
    {
        VpuDecFillSource src{data.data(), static_cast<int32_t>(data.size())};
        return qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, h, nullptr, &src);
    }

    // One contiguous area is handed over, and the library divides it into count buffers itself.
    // The physical and the virtual start must name the same memory, since results are checked
    // through both.
    codec_result_t Register(codec_handle_t *h, int count)
    {
        VpuDecFbRequest r{};
        r.m_FrameBufferStartAddr_phys = kFramePhys;
        r.m_FrameBufferStartAddr_virt = frames_;
        r.m_iFrameBufferCount = count;
        return qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, h, &r, nullptr);
    }

    VpuDecBitstreamStatus Status(codec_handle_t *h)
    {
        VpuDecBitstreamStatus st{};
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, h, nullptr, &st), RETCODE_SUCCESS);
        return st;
    }

    // What a shown picture's luma holds: the simulator writes the display order there.
    static uint32_t ShownOrder(const VpuDecOutput &o)
    {
        // The start value stands for "no picture". It matches no order used in these tests, so a
        // missing display address shows up as a failed comparison and not as a null read.
        uint32_t v = 0xFFFFFFFFu;
        if (o.m_DispVirt[0])
            memcpy(&v, o.m_DispVirt[0], 4);
        return v;
    }

    // Opens in mode 0, feeds the header and seq-inits, registers count buffers.
    void OpenRing(codec_handle_t *h, const vpusim_seq &q, int count = -1)
    {
        // An ASSERT in a helper returns from the helper only, which is also why the helper is
        // void. The calling test goes on afterwards unless it checks for a fatal failure itself.
        ASSERT_EQ(Open(h, kRing), RETCODE_SUCCESS);
        ASSERT_EQ(Fill(h, SeqBytes(q)), RETCODE_SUCCESS);
        // The header operation fills this array: words 0 and 1 are the width and height, and word
        // 4 is the number of frame buffers to register.
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, nullptr, info), RETCODE_SUCCESS);
        // The default of -1 means "as many as the header asked for"; 0 or more is passed on as
        // given.
        ASSERT_EQ(Register(h, count < 0 ? static_cast<int>(info[4]) : count), RETCODE_SUCCESS);
    }

    uint32_t saved_busy_ = 0, saved_flush_ = 0;
};

// A shown picture: its order kept, its buffer given back.
void Collect(codec_handle_t *h, const VpuDecOutput &out, std::vector<uint32_t> *shown)
{
    // A negative index means that no buffer is shown, even if the show word is set, so both are
    // tested before the address is used.
    int idx = out.m_Word[VPU_OUT_DISP_IDX];
    if (!out.m_Word[VPU_OUT_SHOW] || idx < 0)
        return;
    // The order has to be read before the buffer is given back. After the flag is cleared the
    // decoder may put another picture there.
    uint32_t v = 0;
    memcpy(&v, out.m_DispVirt[0], 4);
    shown->push_back(v);
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, h, &idx, nullptr), RETCODE_SUCCESS);
}

// Drives decode (and then flush) until the end, collecting what is shown.
std::vector<uint32_t> DecodeToEnd(codec_handle_t *h, std::vector<int> *results, int maxCalls = 64)
{
    // Works for ring mode with all data already filled in: the first answer of "insufficient
    // bitstream" is taken as the end of the stream and switches for good from decoding to
    // flushing. A stream still being fed would be cut short here.
    std::vector<uint32_t> shown;
    bool flushing = false;
    for (int i = 0; i < maxCalls; i++) {
        VpuDecInput in{};
        // In ring mode the size is just a signal: 1 while there is data to decode, 0 for the
        // flush.
        in.m_iBitstreamDataSize = flushing ? 0 : 1;
        VpuDecOutput out{};
        int r = qvr_vpu_dec(flushing ? VPU_DEC_OP_FLUSH_OUTPUT : VPU_DEC_OP_DECODE, h, &in, &out);
        // Recorded before the answer is judged, so results->back() is the answer that ended the
        // loop. Callers compare it with RETCODE_CODEC_FINISH to tell a proper end from an error or
        // from running out of maxCalls.
        results->push_back(r);
        if (r == RETCODE_INSUFFICIENT_BITSTREAM) {
            flushing = true;
            continue;
        }
        if (r == RETCODE_CODEC_FINISH)
            break;
        if (r != RETCODE_SUCCESS)
            break;
        Collect(h, out, &shown);
    }
    return shown;
}

// Five pictures of 1500 bytes are stored as 0, 2, 1, 4, 3 and must come out as 0 to 4. The whole
// stream, 7500 bytes, goes in with one fill, so the decoder has to find the picture borders by
// itself.
TEST_F(DecTest, RingModeDecodesToTheEndInDisplayOrder)
{
    codec_handle_t h = 0;
    vpusim_seq q = Seq();
    OpenRing(&h, q);
    std::vector<uint8_t> pics;
    for (uint32_t order : {0u, 2u, 1u, 4u, 3u}) {
        auto p = PicBytes({1, order, 1500});
        pics.insert(pics.end(), p.begin(), p.end());
    }
    ASSERT_EQ(Fill(&h, pics), RETCODE_SUCCESS);
    std::vector<int> results;
    auto shown = DecodeToEnd(&h, &results);
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), RETCODE_CODEC_FINISH);
    vpusim_dec_stats st;
    // Statistics are kept per instance; this sole decoder has index 0.
    vpusim_dec_stats_get(0, &st);
    EXPECT_EQ(st.pictures, 5u);
    EXPECT_EQ(st.registered, 5u) << "H.264 progressive: 3 + 1, then + 1 below 16";
    // The registered luma addresses are the library's layout, read back with the pairwise swap.
    vpu_handle_entry_t *e = Entry(h);
    for (uint32_t i = 0; i < st.registered; i++)
        EXPECT_EQ(st.luma[i], e->fbPhys[i].luma) << i;
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
}

// Each record is written over the previous one at the start of the bitstream buffer, and the read
// pointer is set back to that start for each call. With delay 0 every call must show the picture
// it decoded.
TEST_F(DecTest, PictureModeDecodesOnePicturePerUpdate)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
    auto seq = SeqBytes(Seq(320, 240, 2, 0));
    memcpy(bitstream_, seq.data(), seq.size());
    uint32_t info[129] = {};
    // In this mode the third argument is not a pointer to anything: the header's byte count itself
    // is passed in it.
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(seq.size()), info),
              RETCODE_SUCCESS);
    EXPECT_EQ(info[0], 320u);
    EXPECT_EQ(info[1], 240u);
    // A minimum of 2 plus 1, then plus 1 again because the count is below 16, gives 4.
    EXPECT_EQ(info[4], 4u);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    std::vector<uint32_t> shown;
    for (uint32_t order = 0; order < 6; order++) {
        auto p = PicBytes({1, order, 700});
        memcpy(bitstream_, p.data(), p.size());
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys;
        in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
        VpuDecOutput out{};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS) << order;
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
        // The consumed count has to be the record's full 700 bytes, which shows that the decoder
        // stopped at the end of this one picture.
        EXPECT_EQ(out.m_Word2[VPU_OUT2_CONSUMED], 700);
        ASSERT_EQ(out.m_Word[VPU_OUT_SHOW], 1);
        shown.push_back(ShownOrder(out));
        // the decoded buffer's addresses are the registered ones
        int dec = out.m_Word[VPU_OUT_DEC_IDX];
        ASSERT_GE(dec, 0);
        EXPECT_EQ(out.m_DecPhys[0], Entry(h)->fbPhys[dec].luma);
        int idx = out.m_Word[VPU_OUT_DISP_IDX];
        // Six pictures pass through four buffers, so the loop depends on each buffer being given
        // back before the next decode.
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
    }
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // With delay 0 nothing is left waiting, so the very first flush has to answer "finished" and
    // report no display index.
    VpuDecInput in{};
    in.m_BitstreamRdPtr = kBitstreamPhys;
    VpuDecOutput out{};
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, &h, &in, &out), RETCODE_CODEC_FINISH);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], -1);
}

// Unlike picture mode, the records stay where they are, one behind the other after the header, and
// each call names the place of its own record. Orders 0, 2, 1, 3 must still be shown as 0, 1, 2,
// 3.
TEST_F(DecTest, SecondRingModeDecodesFromTheGivenReadPointer)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kRing2), RETCODE_SUCCESS);
    auto seq = SeqBytes(Seq(320, 240, 2, 1));
    memcpy(bitstream_, seq.data(), seq.size());
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(seq.size()), info),
              RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    uint32_t at = static_cast<uint32_t>(seq.size());
    std::vector<uint32_t> shown;
    std::vector<int> results;
    for (uint32_t order : {0u, 2u, 1u, 3u}) {
        auto p = PicBytes({1, order, 800});
        memcpy(bitstream_ + at, p.data(), p.size());
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys + at;
        in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
        VpuDecOutput out{};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS) << order;
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
        // Equals p.size(), as the records are 800 bytes and so above the 16-byte minimum. The four
        // records start at the header size plus 0, 800, 1600 and 2400.
        at += 800;
        if (out.m_Word[VPU_OUT_SHOW] && out.m_Word[VPU_OUT_DISP_IDX] >= 0) {
            shown.push_back(ShownOrder(out));
            int idx = out.m_Word[VPU_OUT_DISP_IDX];
            ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
        }
    }
    // The delay of 1 leaves pictures waiting after the last record. Each flush hands out at most
    // one, and the loop stops at the first answer other than success. These buffers are not given
    // back, because no decode follows.
    for (int i = 0; i < 4; i++) {
        VpuDecInput in{};
        // The read pointer stands at the end of the data and the size stays 0, so there is nothing
        // more to decode.
        in.m_BitstreamRdPtr = kBitstreamPhys + at;
        VpuDecOutput out{};
        int r = qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, &h, &in, &out);
        results.push_back(r);
        if (r != RETCODE_SUCCESS)
            break;
        if (out.m_Word[VPU_OUT_SHOW] && out.m_Word[VPU_OUT_DISP_IDX] >= 0)
            shown.push_back(ShownOrder(out));
    }
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(results.back(), RETCODE_CODEC_FINISH);
}

TEST_F(DecTest, WrongAddressListShowsInThePictures)
{
    // Driver-given addresses (operation 4): each picture lands in the buffer the list names.
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
    auto seq = SeqBytes(Seq(320, 240, 2, 0));
    memcpy(bitstream_, seq.data(), seq.size());
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(seq.size()), info),
              RETCODE_SUCCESS);
    VpuDecFbList list{};
    list.m_iCount = static_cast<int32_t>(info[4]);
    for (int i = 0; i < list.m_iCount; i++) {
        // buffers in reverse order in memory, one byte past 8-alignment
        uint32_t off = (static_cast<uint32_t>(list.m_iCount - 1 - i)) * 0x40000u + 1;
        // With 4 buffers, entry 0 gets offset 3 * 0x40000 + 1 = 0xC0001 and entry 3 gets offset 1.
        // Reversing the order makes a library that computes addresses from the index, instead of
        // using the list, fail the checks below.
        list.m_Phys[i] = kFramePhys + off;
        list.m_Virt[i] = frames_ + off;
    }
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER_EXT, &h, &list, nullptr), RETCODE_SUCCESS);
    vpusim_dec_stats st;
    vpusim_dec_stats_get(0, &st);
    // Odd addresses are rounded up to the next multiple of 8, so offset 0xC0001 becomes 0xC0008.
    // Rounding down would reach memory in front of the given buffer.
    for (int i = 0; i < list.m_iCount; i++)
        EXPECT_EQ(st.luma[i], (list.m_Phys[i] + 7) & ~7u) << i;
    for (uint32_t order = 0; order < 3; order++) {
        auto p = PicBytes({1, order, 100});
        memcpy(bitstream_, p.data(), p.size());
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys;
        in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
        VpuDecOutput out{};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
        int idx = out.m_Word[VPU_OUT_DISP_IDX];
        ASSERT_GE(idx, 0);
        // The index is a place in the caller's list. The order is then read through the virtual
        // address, so it matches only if that address was rounded in the same way as the physical
        // one.
        EXPECT_EQ(out.m_DispPhys[0], (list.m_Phys[idx] + 7) & ~7u);
        EXPECT_EQ(ShownOrder(out), order);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
    }
}

TEST_F(DecTest, IndexesBeyondTheBuffersSelectNoEntry)
{
    // Makes the simulator report index 40, far beyond the four buffers that are registered below.
    vpusim_cfg()->bad_index = 1;
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kPicture), RETCODE_SUCCESS);
    auto seq = SeqBytes(Seq(320, 240, 2, 0));
    memcpy(bitstream_, seq.data(), seq.size());
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(seq.size()), info),
              RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    auto p = PicBytes({1, 0, 100});
    memcpy(bitstream_, p.data(), p.size());
    VpuDecInput in{};
    in.m_BitstreamRdPtr = kBitstreamPhys;
    in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
    VpuDecOutput out{};
    // The answer is left unchecked; the test is about the words and addresses that are filled in.
    qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], 40);  // still reported
    EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], 40);
    // The index is passed on to the caller, but no table entry may be read with it: physical
    // addresses stay 0 and the virtual one stays null.
    EXPECT_EQ(out.m_DispPhys[0], 0u);
    EXPECT_EQ(out.m_DispVirt[0], nullptr);
    EXPECT_EQ(out.m_DecPhys[0], 0u);
}

TEST_F(DecTest, UserDataEntriesAreTrimmedToTheBuffer)
{
    vpusim_cfg()->user_entries = 3;  // 16 bytes each, total 48
    codec_handle_t h = 0;
    VpuDecInitParams prm = DecParams();
    prm.m_iFilePlayEnable = kPicture;
    // Both this flag and a buffer given with each picture are used to get user data, so the
    // parameters are built here and not by Open.
    prm.m_bEnableUserData = 1;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &prm, nullptr), RETCODE_SUCCESS);
    auto seq = SeqBytes(Seq(320, 240, 2, 0));
    memcpy(bitstream_, seq.data(), seq.size());
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(seq.size()), info),
              RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    // The last 4096 bytes of the frame area, while Register has the frame buffers laid out from
    // its start, so the two are kept apart.
    uint8_t *ud = frames_ + kFrameSize - 4096;
    const uint32_t udPhys = kFramePhys + kFrameSize - 4096;
    // The cases expect 136 bytes to come off the size first, and then whole 16-byte entries to be
    // kept. A size of 176 leaves 40, which holds two entries, so the total is 32 and the third is
    // dropped. A size of 144 leaves 8 and one of 100 leaves nothing; both keep no entry.
    struct {
        int32_t size;
        uint32_t total;
        int kept;
    } cases[] = {{136 + 48, 48, 3}, {136 + 40, 32, 2}, {136 + 16, 16, 1}, {136 + 8, 0, 0}, {100, 0, 0}};
    uint32_t order = 0;
    for (const auto &c : cases) {
        // Clears away the table of the case before. The filler 0xEE can't be mistaken for an entry
        // size of 16.
        memset(ud, 0xEE, 4096);
        auto p = PicBytes({1, order, 100});
        memcpy(bitstream_, p.data(), p.size());
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys;
        in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
        in.m_UserDataAddr_phys = udPhys;
        in.m_UserDataAddr_virt = ud;
        in.m_iUserDataBufferSize = c.size;
        VpuDecOutput out{};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_UserDataAddr_phys, udPhys);
        EXPECT_EQ(out.m_UserDataAddr_virt, ud);
        // The word grows by 16 with each picture: 0, 16, 32, 48, 64 over the five cases.
        EXPECT_EQ(out.m_Word2[VPU_OUT2_USER_ENTRY], static_cast<int>(order * 16)) << c.size;
        // The total stands in bytes 2 and 3 of the buffer, high byte first.
        EXPECT_EQ((ud[2] << 8) | ud[3], static_cast<int>(c.total)) << c.size;
        int kept = 0;
        // Table entries are 8 bytes each from offset 4, with the low byte of the size at offset 3
        // of the entry: bytes 7, 15 and 23. All three are looked at even for the smallest case, as
        // 28 <= 100, so a dropped entry must not be left there with its old size.
        for (int i = 0; i < 3 && 4 + 8 * i + 8 <= c.size; i++)
            kept += ud[4 + 8 * i + 3] == 16;
        EXPECT_EQ(kept, c.kept) << c.size;
        int idx = out.m_Word[VPU_OUT_DISP_IDX];
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
        order++;
    }
}

// Adds the common start of the picture-mode tests. Ready must come before Picture, and the stream
// uses delay 0, so a decode that succeeds normally shows its own picture.
class DecPictureTest : public DecTest {
protected:
    // Picture mode, header read, buffers registered.
    void Ready(codec_handle_t *h, int filePlay = kPicture)
    {
        ASSERT_EQ(Open(h, filePlay), RETCODE_SUCCESS);
        auto seq = SeqBytes(Seq(320, 240, 2, 0));
        memcpy(bitstream_, seq.data(), seq.size());
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, reinterpret_cast<void *>(seq.size()), info),
                  RETCODE_SUCCESS);
        // Kept so that tests can work out how many pictures fit before the buffers run out; this
        // stream gives 4.
        count_ = static_cast<int>(info[4]);
        ASSERT_EQ(Register(h, count_), RETCODE_SUCCESS);
    }
    // Puts one 100-byte record at the start of the bitstream buffer and decodes it. The output is
    // cleared first so that nothing from an earlier call can satisfy a check, and the library's
    // answer is returned as it is because several tests expect a failure.
    int Picture(codec_handle_t *h, uint32_t order, VpuDecOutput *out)
    {
        auto p = PicBytes({1, order, 100});
        memcpy(bitstream_, p.data(), p.size());
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys;
        in.m_iBitstreamDataSize = static_cast<int32_t>(p.size());
        *out = VpuDecOutput{};
        return qvr_vpu_dec(VPU_DEC_OP_DECODE, h, &in, out);
    }
    int count_ = 0;
};

// An early stop in picture mode is visible to the caller: the first call reports one field and the
// second one completes the picture.
TEST_F(DecPictureTest, FirstFieldThenTheRestOfThePicture)
{
    vpusim_cfg()->stop_early = 1;
    codec_handle_t h = 0;
    Ready(&h);
    VpuDecOutput out;
    ASSERT_EQ(Picture(&h, 0, &out), RETCODE_SUCCESS);
    // Status 5 with display index -3 reports the half-done picture. The instance stays pending,
    // which means that it still holds the unit between the two calls.
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 5);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], -3);
    EXPECT_EQ(out.m_Word[VPU_OUT_INTERLACED], 1);
    EXPECT_EQ(out.m_Word[VPU_OUT_WORD_1C8], -1);
    EXPECT_EQ(GetPendingInst(), Entry(h)->inst);
    // the next call goes on with the same picture
    VpuDecInput in{};
    // The record is not copied again, since it is still in the buffer. The size is the 100 bytes
    // that Picture wrote.
    in.m_BitstreamRdPtr = kBitstreamPhys;
    in.m_iBitstreamDataSize = 100;
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
    EXPECT_EQ(ShownOrder(out), 0u);
    // The unit is released once the picture is complete.
    EXPECT_EQ(GetPendingInst(), nullptr);
}

TEST_F(DecPictureTest, EarlyStopInRingModeResumes)
{
    vpusim_cfg()->stop_early = 1;
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kRing), RETCODE_SUCCESS);
    ASSERT_EQ(Fill(&h, SeqBytes(Seq(320, 240, 2, 0))), RETCODE_SUCCESS);
    uint32_t info[129] = {};
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, nullptr, info), RETCODE_SUCCESS);
    ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
    ASSERT_EQ(Fill(&h, PicBytes({1, 0, 2000})), RETCODE_SUCCESS);
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    // One call is enough here: in ring mode the library goes on after the early stop by itself, so
    // the caller sees status 1 and not the 5 of picture mode.
    ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], 1);
    EXPECT_EQ(ShownOrder(out), 0u);
}

TEST_F(DecPictureTest, BuffersNeverGivenBackFillTheVpu)
{
    codec_handle_t h = 0;
    Ready(&h);
    VpuDecOutput out;
    int r = RETCODE_SUCCESS;
    int pictures = 0;
    // Each picture keeps its buffer because no flag is cleared. With four buffers, orders 0 to 3
    // succeed and the fifth call is refused, leaving pictures at 4. The limit of 40 ends the loop
    // if the refusal does not come.
    while (pictures < 40 && (r = Picture(&h, static_cast<uint32_t>(pictures), &out)) == RETCODE_SUCCESS)
        pictures++;
    EXPECT_EQ(r, RETCODE_INSUFFICIENT_FRAME_BUFFERS);
    EXPECT_EQ(pictures, count_);
}

// Ring mode with every picture filled in advance, or picture mode with one
// record per call: the same calls for both.
class DecBothModesTest : public DecPictureTest {
protected:
    void ReadyIn(codec_handle_t *h, int mode, uint32_t pictures)
    {
        // Next and Rest choose their way of driving by this, so ReadyIn has to be called before
        // either of them.
        mode_ = mode;
        pictures_ = pictures;
        if (mode == kPicture) {
            Ready(h);
            return;
        }
        ASSERT_EQ(Open(h, kRing), RETCODE_SUCCESS);
        ASSERT_EQ(Fill(h, SeqBytes(Seq(320, 240, 2, 0))), RETCODE_SUCCESS);
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, nullptr, info), RETCODE_SUCCESS);
        count_ = static_cast<int>(info[4]);
        ASSERT_EQ(Register(h, count_), RETCODE_SUCCESS);
        // All records go in before the first decode, so together with the header they must fit
        // into the ring buffer: 8 pictures take 12000 bytes.
        for (uint32_t order = 0; order < pictures; order++)
            ASSERT_EQ(Fill(h, PicBytes({1, order, 1500})), RETCODE_SUCCESS);
    }
    // The picture of that order (ring mode: what comes next in the buffer).
    int Next(codec_handle_t *h, uint32_t order, VpuDecOutput *out)
    {
        // In ring mode order is not used, so the caller's count must keep in step with the
        // position in the ring.
        if (mode_ == kPicture)
            return Picture(h, order, out);
        VpuDecInput in{};
        in.m_iBitstreamDataSize = 1;
        *out = VpuDecOutput{};
        return qvr_vpu_dec(VPU_DEC_OP_DECODE, h, &in, out);
    }
    // The pictures from that order on, then the flush to the end.
    std::vector<uint32_t> Rest(codec_handle_t *h, uint32_t order)
    {
        // The ring already knows what comes next, so order matters in picture mode only, where the
        // records are made one by one up to pictures_.
        if (mode_ == kRing) {
            std::vector<int> results;
            auto shown = DecodeToEnd(h, &results);
            EXPECT_EQ(results.back(), RETCODE_CODEC_FINISH);
            return shown;
        }
        std::vector<uint32_t> shown;
        VpuDecOutput out;
        for (; order < pictures_; order++) {
            EXPECT_EQ(Picture(h, order, &out), RETCODE_SUCCESS) << order;
            Collect(h, out, &shown);
        }
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys;
        // One flush must be enough, since with delay 0 each picture was already shown by its own
        // decode.
        EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, h, &in, &out), RETCODE_CODEC_FINISH);
        return shown;
    }
    // The first list is taken by value, so the caller's list stays as it was.
    static std::vector<uint32_t> Orders(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    int mode_ = kPicture;
    uint32_t pictures_ = 0;
};

// A decoder whose every buffer is still being shown answers 9 and is left as
// it was: given buffers back, it decodes that picture and goes on.
TEST_F(DecBothModesTest, NoFreeBufferThenBuffersBackDecodesAgain)
{
    for (int mode : {kPicture, kRing}) {
        SCOPED_TRACE(mode);
        codec_handle_t h = 0;
        ReadyIn(&h, mode, 8);
        std::vector<int> held;
        std::vector<uint32_t> shown;
        VpuDecOutput out;
        uint32_t order = 0;
        int r = RETCODE_SUCCESS;
        // A refused picture does not raise order. After the loop it is both the number of pictures
        // decoded and the one to ask for again: 0 to 3 succeed, 4 is refused, and order is 4.
        while (order < 8 && (r = Next(&h, order, &out)) == RETCODE_SUCCESS) {
            ASSERT_EQ(out.m_Word[VPU_OUT_SHOW], 1);
            held.push_back(out.m_Word[VPU_OUT_DISP_IDX]);
            shown.push_back(ShownOrder(out));
            order++;
        }
        EXPECT_EQ(r, RETCODE_INSUFFICIENT_FRAME_BUFFERS);
        EXPECT_EQ(order, static_cast<uint32_t>(count_));
        // The refused call must leave no claim on the unit and no interrupt reason in the
        // register; otherwise the repeated call would be answered as busy.
        EXPECT_EQ(GetPendingInst(), nullptr);
        EXPECT_EQ(vpusim_peek(BIT_INT_REASON), 0u);
        // still none free: the same answer, not a unit held by someone
        EXPECT_EQ(Next(&h, order, &out), RETCODE_INSUFFICIENT_FRAME_BUFFERS);
        // Only now are the four buffers given back. Their orders were noted while they were still
        // held.
        for (int idx : held)
            ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
        // The loop gave 0 to 3, and Rest has to give 4 to 7. If the refused call had used up
        // picture 4 in the ring, that order would be missing here.
        EXPECT_EQ(Orders(shown, Rest(&h, order)), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// A picture the processor reports as failed answers 1 and costs that picture
// only: the next one decodes (ring mode: from where the processor stopped).
TEST_F(DecBothModesTest, FailedPictureThenTheNextOne)
{
    for (int mode : {kPicture, kRing}) {
        SCOPED_TRACE(mode);
        // A bit mask by display order: bit 2 makes the picture of order 2 fail.
        vpusim_cfg()->fail_orders = 1u << 2;
        codec_handle_t h = 0;
        ReadyIn(&h, mode, 6);
        std::vector<uint32_t> shown;
        VpuDecOutput out;
        for (uint32_t order = 0; order < 2; order++) {
            ASSERT_EQ(Next(&h, order, &out), RETCODE_SUCCESS) << order;
            Collect(&h, out, &shown);
        }
        EXPECT_EQ(Next(&h, 2, &out), RETCODE_FAILURE);
        EXPECT_EQ(GetPendingInst(), nullptr);
        EXPECT_EQ(vpusim_peek(BIT_INT_REASON), 0u);
        // Picture mode goes on with record 3. Ring mode ignores the 3 and must find that picture
        // behind the failed one, so 2 is the single order missing.
        EXPECT_EQ(Orders(shown, Rest(&h, 3)), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
        vpusim_cfg()->fail_orders = 0;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

TEST_F(DecPictureTest, StoppedProcessorResetsTheLibrary)
{
    codec_handle_t h = 0;
    Ready(&h);
    // Set after Ready, so that the header and the registration run normally and the decode is the
    // call that meets the stopped processor.
    vpusim_cfg()->stop_on_command = PIC_RUN;
    VpuDecOutput out;
    EXPECT_EQ(Picture(&h, 0, &out), RETCODE_CODEC_EXIT);
    // The library falls back to its state from before the first initialisation, and no instance is
    // left holding the unit.
    EXPECT_EQ(gInitFirst, 0);
    EXPECT_EQ(GetPendingInst(), nullptr);
}

TEST_F(DecPictureTest, NegativeStatusRegisters)
{
    codec_handle_t h = 0;
    Ready(&h);
    vpusim_cfg()->pic_status_negative = 1;
    VpuDecOutput out;
    EXPECT_EQ(Picture(&h, 0, &out), RETCODE_CODEC_FINISH);
    EXPECT_EQ(GetPendingInst(), nullptr);
    // The two switches are used one at a time, so each check covers one register.
    vpusim_cfg()->pic_status_negative = 0;
    vpusim_cfg()->seq_status_negative = 1;
    // Called directly on the instance, below the operation interface, to see the answer of the
    // flush itself.
    EXPECT_EQ(VPU_DecFrameBufferFlush(Entry(h)->inst), RETCODE_CODEC_FINISH);
}

// Codec 10 selects JPEG. No frame buffers are registered, because the header call fails, and the
// flush must still give its fixed answer.
TEST_F(DecTest, JpegWithoutAPictureFailsAndFlushesWithFixedValues)
{
    codec_handle_t h = 0;
    ASSERT_EQ(Open(&h, kPicture, 0, 10), RETCODE_SUCCESS);
    // the JPEG unit's bitstream registers
    EXPECT_EQ(vpusim_peek(0x3230), kBitstreamPhys);
    EXPECT_EQ(vpusim_peek(0x3208), kBitstreamPhys + kBitstreamSize);
    uint32_t info[129] = {};
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(100), info), RETCODE_FAILURE);
    VpuDecInput in{};
    // Any value but 0 would do; it lets the check below see that the flush writes 0 back into the
    // caller's input block.
    in.m_iBitstreamDataSize = 5;
    VpuDecOutput out{};
    EXPECT_EQ(qvr_vpu_dec(VPU_DEC_OP_FLUSH_OUTPUT, &h, &in, &out), RETCODE_CODEC_FINISH);
    EXPECT_EQ(in.m_iBitstreamDataSize, 0);
    EXPECT_EQ(out.m_Word[VPU_OUT_DISP_IDX], -1);
    EXPECT_EQ(out.m_Word[VPU_OUT_DEC_IDX], -1);
    EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], -2);
    // The show word is 1 although the index is -1, which is why a caller has to test the index as
    // well, as Collect does.
    EXPECT_EQ(out.m_Word[VPU_OUT_SHOW], 1);
}


// Picture mode with a chosen codec; several picture records go in with
// one call so a picture decoded again finds the next one.
class DecRepeatTest : public DecTest {
protected:
    // A count of 0 registers what the header asked for. Each Ready also sets at_ back to just
    // behind the header, so tests can open one decoder after another.
    void Ready(codec_handle_t *h, int codec, uint32_t options = 0, int count = 0)
    {
        ASSERT_EQ(Open(h, kPicture, options, codec), RETCODE_SUCCESS);
        vpusim_seq q = Seq(320, 240, 2, 0);
        auto seq = SeqBytes(q);
        memcpy(bitstream_, seq.data(), seq.size());
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, reinterpret_cast<void *>(seq.size()), info),
                  RETCODE_SUCCESS);
        ASSERT_EQ(Register(h, count ? count : static_cast<int>(info[4])), RETCODE_SUCCESS);
        at_ = static_cast<uint32_t>(seq.size());
    }
    // Lays the records one behind the other from at_ and offers them all in one call. With a
    // header of H bytes and two records of 200, the read pointer is at H, the size is 400 and at_
    // becomes H + 400. Nothing wraps, so the records since Ready must fit into the buffer.
    int Decode(codec_handle_t *h, const std::vector<Pic> &pics, VpuDecOutput *out, int skipValue = 0)
    {
        uint32_t from = at_;
        for (const Pic &p : pics) {
            auto b = PicBytes(p);
            memcpy(bitstream_ + at_, b.data(), b.size());
            at_ += static_cast<uint32_t>(b.size());
        }
        VpuDecInput in{};
        in.m_BitstreamRdPtr = kBitstreamPhys + from;
        in.m_iBitstreamDataSize = static_cast<int32_t>(at_ - from);
        in.m_iSkipValue = skipValue;
        *out = VpuDecOutput{};
        return qvr_vpu_dec(VPU_DEC_OP_DECODE, h, &in, out);
    }
    // Like ShownOrder, but for the buffer decoded into. The two differ when a picture is held back
    // or shown later.
    static uint32_t DecodedOrder(const VpuDecOutput &o)
    {
        uint32_t v = 0xFFFFFFFFu;
        if (o.m_DecVirt[0])
            memcpy(&v, o.m_DecVirt[0], 4);
        return v;
    }
    // A running total for instance 0, so tests compare the values before and after a call and keep
    // one decoder open at a time.
    static unsigned Pictures()
    {
        vpusim_dec_stats st;
        vpusim_dec_stats_get(0, &st);
        return st.pictures;
    }
    uint32_t at_ = 0;
};

// A picture the firmware reports as repeated: H.264 decodes the next one in
// the same call (or stops there with the output-flag option); MPEG-4 holds
// the field pair and releases it with the next picture.
TEST_F(DecRepeatTest, RepeatedPictureIsDecodedAgainOrHeld)
{
    // In each case order 0 is reported as repeated and order 1 follows in the same data. Plain
    // H.264 runs twice and ends on order 1. Option 8 stops after one run with status 4 and order
    // 0. Codec 3 runs twice but shows order 0, with bit 0x100 set in the type word.
    struct Case {
        int codec;
        uint32_t options;
        unsigned pictures;  // run by the simulator in the one call
        int status, typeBit8;
        uint32_t shown, decoded;  // orders in the shown and decoded buffers
    } cases[] = {
        {0, 0, 2, 1, 0, 1, 1},
        {0, 8, 1, 4, 0, 0, 0},   // output-flag option: no second run
        {3, 0, 2, 1, 0x100, 0, 0},  // the held pair comes out
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec * 100 + static_cast<int>(c.options));
        codec_handle_t h = 0;
        Ready(&h, c.codec, c.options);
        // Again a mask by display order: bit 0 marks the picture of order 0.
        vpusim_cfg()->repeat_orders = 1u << 0;
        unsigned before = Pictures();
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, {{1, 0, 200}, {2, 1, 200}}, &out), RETCODE_SUCCESS);
        EXPECT_EQ(Pictures() - before, c.pictures);
        EXPECT_EQ(out.m_Word[VPU_OUT_STATUS], c.status);
        EXPECT_EQ(out.m_Word[VPU_OUT_PIC_TYPE] & 0x100, c.typeBit8);
        EXPECT_EQ(out.m_Word[VPU_OUT_SHOW], 1);
        EXPECT_EQ(ShownOrder(out), c.shown);
        // With status 4 the test asks for no more than a valid decoded index; the content is
        // compared for finished pictures.
        if (c.status == 1) {
            EXPECT_EQ(DecodedOrder(out), c.decoded);
        } else {
            EXPECT_GE(out.m_Word[VPU_OUT_DEC_IDX], 0);
        }
        vpusim_cfg()->repeat_orders = 0;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// A firmware that keeps reporting repeats cannot hold the call forever.
TEST_F(DecRepeatTest, EndlessRepeatsStopAfterFourRuns)
{
    codec_handle_t h = 0;
    // Eight buffers and eight records, so neither free buffers nor data can be what ends the
    // repeats.
    Ready(&h, 0, 0, 8);
    vpusim_cfg()->repeat_orders = 0xFFFFFFFFu;
    unsigned before = Pictures();
    VpuDecOutput out;
    std::vector<Pic> pics;
    for (uint32_t i = 0; i < 8; i++)
        pics.push_back({1, i, 100});
    ASSERT_EQ(Decode(&h, pics, &out), RETCODE_SUCCESS);
    // The first run and four repeats make 5, which leaves three of the eight records untouched.
    EXPECT_EQ(Pictures() - before, 5u);
}

// A held MPEG-4 pair stays held past a picture with 0x1CC bit 6 and comes
// out with the next one, unless skip value 1 drops it.
TEST_F(DecRepeatTest, HeldPairWaitsAndSkipDropsIt)
{
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        codec_handle_t h = 0;
        Ready(&h, 3);
        vpusim_cfg()->repeat_orders = 1u << 0;
        VpuDecOutput out;
        // Order 0 is reported as repeated and held; the record after it carries 0x40, so it is
        // shown itself while the pair goes on waiting.
        ASSERT_EQ(Decode(&h, {{1, 0, 200}, {1 | 0x40, 1, 200}}, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_PIC_TYPE] & 0x100, 0x100);
        EXPECT_EQ(ShownOrder(out), 1u);  // not yet the held pair
        // Without this a later record could be reported as repeated too, if its bit were set.
        vpusim_cfg()->repeat_orders = 0;
        ASSERT_EQ(Decode(&h, {{1, 2, 200}}, &out, skip), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_SHOW], 1);
        // With skip 0 the pair held since the first call comes out, order 0. With skip 1 it is
        // dropped and the new picture, order 2, is shown.
        EXPECT_EQ(ShownOrder(out), skip ? 2u : 0u);
        EXPECT_EQ(out.m_Word[VPU_OUT_PIC_TYPE] & 0x100, 0);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// H.264 picture-structure codes of progressive pictures in a progressive
// stream: the field a picture starts with, and the third (repeated) field.
TEST_F(DecRepeatTest, PictureStructureGivesFieldValues)
{
    struct Case {
        uint32_t code;
        int interlaced, firstField, thirdField;
    } cases[] = {
        {0, 0, 0, 0},  // no structure code
        {1, 1, 1, 0},  // top field
        {2, 1, 0, 0},  // bottom field
        {3, 1, 1, 0},  // top, bottom
        {4, 1, 0, 0},  // bottom, top
        {5, 1, 1, 1},  // top, bottom, top repeated
        {6, 1, 0, 1},  // bottom, top, bottom repeated
        {7, 0, 0, 0},  // frame doubling: a frame
    };
    codec_handle_t h = 0;
    Ready(&h, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        VpuDecOutput out;
        // Bit 27 says that a structure code is present and the code itself starts at bit 28. Code
        // 5 gives 0x58000001, and code 0 gives plain 1 with bit 27 clear.
        uint32_t word = 1 | (c.code ? 1u << 27 : 0) | c.code << 28;
        ASSERT_EQ(Decode(&h, {{word, c.code, 200}}, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[VPU_OUT_INTERLACED], c.interlaced);
        // Output words are indexed by byte offset divided by 4: 316 is word 79, the first field,
        // and 320 is word 80, the repeated field.
        EXPECT_EQ(out.m_Word[316 / 4], c.firstField);
        EXPECT_EQ(out.m_Word[320 / 4], c.thirdField);
        // The flags in the high bits must not leak into the type: its low three bits are still 1.
        EXPECT_EQ(out.m_Word[VPU_OUT_PIC_TYPE] & 7, 1);
        int idx = out.m_Word[VPU_OUT_DISP_IDX];
        // Eight pictures share one decoder with fewer buffers, so those shown are given back
        // within the loop.
        if (idx >= 0) {
            ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr), RETCODE_SUCCESS);
        }
    }
}

// In picture mode the codecs whose first picture comes with the sequence
// header (5, 6, 11, 12, 13) decode it from where the header left the
// pointers; the pictures after it, and every picture of other codecs, move
// the read pointer to word 0 and the write pointer past the new bytes.
TEST_F(DecRepeatTest, FirstPictureAfterTheHeaderKeepsThePointersForSomeCodecs)
{
    for (int codec : {0, 3, 5, 6, 11, 12, 13}) {
        SCOPED_TRACE(codec);
        codec_handle_t h = 0;
        Ready(&h, codec);
        // Reaches into the decoder's own state, as the pointers are not part of the output block.
        vpu_dec_inst_t *d = DEC(Entry(h)->inst);
        const uint32_t afterHeader = d->writePtr;
        const bool keeps = codec == 5 || codec == 6 || codec >= 11;
        VpuDecOutput out;
        // The answer is not checked; what counts is where the write pointer stands after the call.
        Decode(&h, {{1, 0, 200}}, &out);
        EXPECT_EQ(d->writePtr == afterHeader, keeps) << std::hex << d->writePtr << " " << afterHeader;
        const uint32_t before = at_;
        Decode(&h, {{1, 1, 200}}, &out);
        // With a header of H bytes, at_ is H + 200 after the first picture and H + 400 after the
        // second. By then the write pointer must follow it for every codec in the list.
        EXPECT_EQ(d->writePtr, kBitstreamPhys + at_) << "the second picture moves them";
        EXPECT_GT(at_, before);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// H.264 with the extension flag reports the SEI and extension values; plain
// H.264 only the picture order.
TEST_F(DecRepeatTest, H264ExtensionAndPictureOrderValues)
{
    vpusim_config *cfg = vpusim_cfg();
    cfg->pic_reg_count = 6;
    // The value is 23: bit 0 and bit 1 are expected in words 364 / 4 and 368 / 4, and the 5 above
    // them in word 440 / 4.
    cfg->pic_regs[0] = {0x1B8, 1u | 2u | 5u << 2};
    cfg->pic_regs[1] = {0x19C, 7};
    // Six bits of 63, then seven bits of 127 from bit 6, then bits 13 and 21. These are the first,
    // second, third and eleventh value of the list a0 below; the zeros between them check that no
    // field spills into its neighbour.
    cfg->pic_regs[2] = {0x1A0, 0x3Fu | 0x7Fu << 6 | 1u << 13 | 1u << 21};
    // 0x7FFF at the bottom, 3 from bit 16 and 10 from bit 28 become the first, second and last
    // value of a4.
    cfg->pic_regs[3] = {0x1A4, 0x7FFFu | 3u << 16 | 0xAu << 28};
    // The two field orders, 9 here and 8 in the next entry. A progressive picture reports 9, an
    // interlaced one the smaller, 8.
    cfg->pic_regs[4] = {0x1AC, 9};
    cfg->pic_regs[5] = {0x1B0, 8};
    struct Case {
        int codec;
        uint32_t type;
        s32 sei;  // 0x19C
        int extended;
        int order;
    } cases[] = {
        {14, 1, 7, 1, 9},
        {14, 1 | 1u << 18, 7, 1, 8},  // interlaced: the smaller field order
        {14, 1, -5, 1, 9},            // no SEI
        {0, 1, 7, 0, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec * 100 + c.sei);
        // Register 0x19C is the one value that changes from case to case; a negative number there
        // means that there is no SEI.
        cfg->pic_regs[1].value = static_cast<uint32_t>(c.sei);
        codec_handle_t h = 0;
        Ready(&h, c.codec);
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, {{c.type, 0, 200}}, &out), RETCODE_SUCCESS);
        const s32 *w = out.m_Word;
        EXPECT_EQ(out.m_Word2[VPU_OUT2_POC], c.order);
        if (!c.extended) {
            // Plain H.264 must leave all 20 words from byte 364 to byte 440 at 0, although the
            // simulator's registers hold values for them.
            for (int b = 364; b <= 440; b += 4)
                EXPECT_EQ(w[b / 4], 0) << b;
        } else {
            EXPECT_EQ(w[364 / 4], 1);
            EXPECT_EQ(w[368 / 4], 1);
            EXPECT_EQ(w[440 / 4], 5);
            bool sei = c.sei >= 0;
            // Without SEI this word is -1 and the words of both lists are 0, even though their
            // registers are still filled. The three words checked before it do not depend on the
            // SEI.
            EXPECT_EQ(w[372 / 4], sei ? 7 : -1);
            s32 a0[11] = {63, 127, 1, 0, 0, 0, 0, 0, 0, 0, 1};
            for (int i = 0; i < 11; i++)
                EXPECT_EQ(w[376 / 4 + i], sei ? a0[i] : 0) << i;
            s32 a4[5] = {0x7FFF, 3, 0, 0, 10};
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(w[420 / 4 + i], sei ? a4[i] : 0) << i;
        }
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// A picture's frame-rate words at their limits: no doubling or quotient that
// does not fit (the sanitizers see any that is formed).
TEST_F(DecRepeatTest, FrameRateWordsAtTheirLimits)
{
    // Codec 0 doubles the rate, so 30/1 gives 60 and 0x7FFFFFFF no longer fits and gives 0. Codec
    // 2 does not double, so the same value stays. Read as signed words, 0x80000000 and 0xFFFFFFFF
    // are -2147483648 and -1; their quotient, 2147483648, does not fit in 32 bits, so the result
    // is 0.
    struct Case {
        int codec;
        uint32_t num, den;
        int want;  // byte 304: the rate as a quotient
    } cases[] = {
        {0, 30, 1, 60},
        {0, 0x7FFFFFFFu, 1, 0},
        {0, 0x80000000u, 0xFFFFFFFFu, 0},
        {2, 0x80000000u, 0xFFFFFFFFu, 0},
        {2, 0x7FFFFFFFu, 1, 0x7FFFFFFF},
    };
    vpusim_config *cfg = vpusim_cfg();
    cfg->pic_reg_count = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.num << "/" << c.den);
        // 0x1F4 supplies the numerator and 0x1F8 the denominator of the picture's frame rate.
        cfg->pic_regs[0] = {0x1F4, c.num};
        cfg->pic_regs[1] = {0x1F8, c.den};
        codec_handle_t h = 0;
        Ready(&h, c.codec);
        VpuDecOutput out;
        ASSERT_EQ(Decode(&h, {{1, 0, 200}}, &out), RETCODE_SUCCESS);
        EXPECT_EQ(out.m_Word[304 / 4], c.want);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// Several decoders side by side, each on its own quarter of the bitstream
// buffer and of the frame area, driven call by call like a driver serving
// several streams: ring decoders fed a chunk per turn (pictures straddle the
// chunks, so a picture often waits in the unit for the rest of its data),
// a picture-mode decoder one record per call.
class DecSideBySideTest : public DecTest {
protected:
    // Four equal parts, so slot may run from 0 to 3; a higher slot would lie outside both areas.
    static constexpr uint32_t kPart = kBitstreamSize / 4;
    static constexpr uint32_t kFramePart = kFrameSize / 4;

    // What the driver would remember for one stream. The flags are set in the order open,
    // headerFed (ring only), ready, ended (ring only), finished, and Turn chooses its next step
    // from them.
    struct Decoder {
        int slot = 0, filePlay = kRing, codec = 2;
        uint32_t chunk = 0;                        // ring: bytes fed per turn
        std::vector<std::vector<uint8_t>> records;  // in decode order
        std::vector<uint8_t> ring;                 // ring: all records
        codec_handle_t h = 0;
        bool open = false, headerFed = false, ready = false, ended = false, finished = false;
        // Progress through the stream: fed counts the bytes given to the ring, next is the record
        // to decode in picture mode.
        size_t fed = 0, next = 0;
        std::vector<uint32_t> shown;
        int busy = 0;     // answers 7
        int inFlight = 0; // answers 20 with the picture left in the unit
    };

    // n pictures whose display order runs ahead by one every other picture
    // (0, 2, 1, 4, 3, ...), of varying sizes from `bytes` up.
    static Decoder Stream(int slot, int filePlay, int codec, uint32_t n, uint32_t bytes, uint32_t chunk)
    {
        Decoder d;
        d.slot = slot;
        d.filePlay = filePlay;
        d.codec = codec;
        d.chunk = chunk;
        for (uint32_t i = 0; i < n; i++) {
            // For i = 0 to 4 this gives 0, 2, 1, 4, 3. The number of pictures must be odd for the
            // orders to have no gap: n = 4 would give 0, 2, 1, 4 and never match InOrder.
            uint32_t order = i == 0 ? 0 : (i % 2 ? i + 1 : i - 1);
            // The size varies with i: for bytes = 1500, picture 3 gets 1500 + 1167 % 1000 = 1667.
            // Uneven sizes make the chunk borders fall at changing places within the pictures.
            d.records.push_back(PicBytes({1, order, bytes + (i * 389) % 1000}));
            d.ring.insert(d.ring.end(), d.records.back().begin(), d.records.back().end());
        }
        return d;
    }
    // The physical and the virtual address use the same slot offset and have to stay in step, as
    // the tests write through one and the decoder reads through the other.
    uint32_t BsPhys(const Decoder &d) const { return kBitstreamPhys + static_cast<uint32_t>(d.slot) * kPart; }
    uint8_t *BsVirt(const Decoder &d) const { return bitstream_ + static_cast<size_t>(d.slot) * kPart; }

    void OpenIt(Decoder &d)
    {
        // DecParams describes the whole buffer, so address and size are narrowed to this decoder's
        // quarter. With the full size a ring would run on into its neighbour's data.
        VpuDecInitParams p = DecParams(0, d.codec);
        p.m_BitstreamBufAddr_phys = BsPhys(d);
        p.m_BitstreamBufAddr_virt = BsVirt(d);
        p.m_iBitstreamBufSize = kPart;
        p.m_iFilePlayEnable = d.filePlay;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, &d.h, &p, nullptr), RETCODE_SUCCESS);
        d.open = true;
    }

    // 7 only while another instance holds the unit.
    void Busy(Decoder &d)
    {
        // Needs an open decoder, since the handle's entry is looked up. Being refused while this
        // very decoder holds the unit, or while nobody does, counts as an error.
        d.busy++;
        EXPECT_NE(GetPendingInst(), nullptr) << d.slot;
        EXPECT_NE(GetPendingInst(), Entry(d.h)->inst) << d.slot;
    }

    void Header(Decoder &d)
    {
        auto seq = SeqBytes(Seq(320, 240, 3, 1));
        uint32_t info[129] = {};
        int r;
        if (d.filePlay == kRing) {
            // Header may run over several turns when the unit is busy. The flag keeps the ring
            // from getting the header twice; in picture mode a second copy just puts the same
            // bytes at the same place.
            if (!d.headerFed) {
                ASSERT_EQ(Fill(&d.h, seq), RETCODE_SUCCESS);
            }
            d.headerFed = true;
            r = qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &d.h, nullptr, info);
        } else {
            memcpy(BsVirt(d), seq.data(), seq.size());
            r = qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &d.h, reinterpret_cast<void *>(seq.size()), info);
        }
        // The decoder stays not ready, so its next turn comes back here and asks again.
        if (r == RETCODE_FRAME_NOT_COMPLETE)
            return Busy(d);
        ASSERT_EQ(r, RETCODE_SUCCESS) << d.slot;
        VpuDecFbRequest req{};
        req.m_FrameBufferStartAddr_phys = kFramePhys + static_cast<uint32_t>(d.slot) * kFramePart;
        req.m_FrameBufferStartAddr_virt = frames_ + static_cast<size_t>(d.slot) * kFramePart;
        req.m_iFrameBufferCount = static_cast<int32_t>(info[4]);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, &d.h, &req, nullptr), RETCODE_SUCCESS) << d.slot;
        // Set last, so that no decode is tried before the buffers are registered.
        d.ready = true;
    }

    // One turn of the driver for this decoder: at most one fill and one call.
    void Turn(Decoder &d)
    {
        if (!d.open || d.finished)
            return;
        if (!d.ready)
            return Header(d);
        VpuDecInput in{};
        VpuDecOutput out{};
        int op = VPU_DEC_OP_DECODE;
        if (d.filePlay == kRing) {
            if (d.fed < d.ring.size()) {
                // The last piece may be shorter than chunk.
                size_t n = std::min<size_t>(d.chunk, d.ring.size() - d.fed);
                VpuDecBitstreamStatus st{};
                ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, &d.h, nullptr, &st), RETCODE_SUCCESS);
                // If the ring lacks room for the whole piece, nothing is fed in this turn; fed
                // stays as it is and the same piece is tried again next time.
                if (st.m_iRoom >= static_cast<int32_t>(n)) {
                    std::vector<uint8_t> part(d.ring.begin() + static_cast<long>(d.fed),
                                              d.ring.begin() + static_cast<long>(d.fed + n));
                    ASSERT_EQ(Fill(&d.h, part), RETCODE_SUCCESS) << d.slot;
                    d.fed += n;
                }
            }
            // While ended is false the decoder is told that data goes on, even if it runs short in
            // this turn. Claiming the end too early would flush away the rest of the stream.
            in.m_iBitstreamDataSize = d.ended ? 0 : 1;
            op = d.ended ? VPU_DEC_OP_FLUSH_OUTPUT : VPU_DEC_OP_DECODE;
        } else {
            in.m_BitstreamRdPtr = BsPhys(d);
            // After a busy answer next has not moved, so the same record is written again to the
            // same place and offered once more.
            if (d.next < d.records.size()) {
                const auto &rec = d.records[d.next];
                memcpy(BsVirt(d), rec.data(), rec.size());
                in.m_iBitstreamDataSize = static_cast<int32_t>(rec.size());
            } else {
                op = VPU_DEC_OP_FLUSH_OUTPUT;
            }
        }
        int r = qvr_vpu_dec(op, &d.h, &in, &out);
        switch (r) {
        case RETCODE_SUCCESS:
            // Advances on a successful decode only; a flush that succeeds must not count as a
            // record.
            if (op == VPU_DEC_OP_DECODE && d.filePlay != kRing)
                d.next++;
            Collect(&d.h, out, &d.shown);
            break;
        case RETCODE_FRAME_NOT_COMPLETE:
            Busy(d);
            break;
        case RETCODE_INSUFFICIENT_BITSTREAM:
            ASSERT_EQ(d.filePlay, kRing);
            // Adds 1 if this decoder still holds the unit, which means that a picture was begun
            // and waits for its remaining bytes.
            d.inFlight += GetPendingInst() == Entry(d.h)->inst;
            // Running short means the end only if every byte has been fed. Otherwise the next turn
            // feeds more: with chunks of 1100 bytes a picture of 1500 needs at least two of them.
            d.ended = d.fed == d.ring.size();
            break;
        case RETCODE_CODEC_FINISH:
            // A decode call must not report the end of the stream; that answer belongs to the
            // flush.
            ASSERT_EQ(op, VPU_DEC_OP_FLUSH_OUTPUT);
            d.finished = true;
            break;
        default:
            FAIL() << "decoder " << d.slot << " answered " << r;
        }
    }

    static std::vector<uint32_t> InOrder(size_t n)
    {
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint32_t>(i);
        return v;
    }
};

TEST_F(DecSideBySideTest, TwoRingsAndAPictureDecoderInterleaved)
{
    Decoder a = Stream(0, kRing, 2, 61, 1500, 1100);
    Decoder b = Stream(1, kRing, 2, 47, 1200, 1700);
    Decoder c = Stream(2, kPicture, 0, 25, 300, 0);
    // The stream is longer than its quarter, so both filling and decoding have to go round the end
    // of the ring.
    ASSERT_GT(a.ring.size(), kPart) << "the ring crosses its end";
    ASSERT_GT(b.ring.size(), kPart);
    OpenIt(a);
    OpenIt(b);
    bool cOpenedBesideAPicture = false;
    // The limit ends the test if the decoders block one another for good; the shown lists would
    // then be incomplete and the checks below fail.
    for (int turn = 0; turn < 5000 && !(a.finished && b.finished && c.finished); turn++) {
        Turn(a);
        Turn(b);
        // The third decoder is held back until some instance has a picture waiting in the unit, so
        // that opening a decoder is tried while the unit is in use.
        if (!c.open && GetPendingInst()) {
            OpenIt(c);
            cOpenedBesideAPicture = true;
        }
        Turn(c);
        // An ASSERT inside Turn leaves Turn only, so the loop has to look for it here.
        if (HasFatalFailure())
            return;
    }
    EXPECT_TRUE(cOpenedBesideAPicture);
    EXPECT_EQ(a.shown, InOrder(61));
    EXPECT_EQ(b.shown, InOrder(47));
    EXPECT_EQ(c.shown, InOrder(25));
    // the unit was shared: pictures waited in it for data while others asked
    EXPECT_GT(a.inFlight + b.inFlight, 0);
    EXPECT_GT(a.busy + b.busy, 0);
    EXPECT_GT(c.busy, 0);
    const std::pair<Decoder *, unsigned> runs[] = {{&a, 61}, {&b, 47}, {&c, 25}};
    for (const auto &[d, n] : runs) {
        vpusim_dec_stats st;
        vpusim_dec_stats_get(Entry(d->h)->inst->instIndex, &st);
        // Each picture must have been run exactly once: neither a busy answer nor a wait for more
        // data may start a picture a second time.
        EXPECT_EQ(st.pictures, n) << d->slot;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &d->h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

// VP8 header fields; a header byte without bit 0 gives decoded index -2.
TEST_F(DecTest, Vp8HeaderFields)
{
    vpusim_config *cfg = vpusim_cfg();
    cfg->pic_reg_count = 2;
    // The word is 0x90A001E0: 2 from bit 30, 1 from bit 28, 640 from bit 14 and 480 at the bottom.
    // They are expected in this order in the words at bytes 328 to 340.
    cfg->pic_regs[0] = {0x1F0, 2u << 30 | 1u << 28 | 640u << 14 | 480u};
    // The two headers differ in the lowest byte, 1 and 2, and so in bit 0, which decides the
    // decoded index below.
    for (uint32_t header : {0x04030201u, 0x04030202u}) {
        SCOPED_TRACE(header);
        cfg->pic_regs[1] = {0x1E8, header};
        codec_handle_t h = 0;
        ASSERT_EQ(Open(&h, kRing, 0, 11), RETCODE_SUCCESS);
        ASSERT_EQ(Fill(&h, SeqBytes(Seq(320, 240, 2, 0))), RETCODE_SUCCESS);
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, nullptr, info), RETCODE_SUCCESS);
        ASSERT_EQ(Register(&h, static_cast<int>(info[4])), RETCODE_SUCCESS);
        ASSERT_EQ(Fill(&h, PicBytes({1, 0, 2000})), RETCODE_SUCCESS);
        VpuDecInput in{};
        in.m_iBitstreamDataSize = 1;
        VpuDecOutput out{};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out), RETCODE_SUCCESS);
        const s32 *w = out.m_Word;
        EXPECT_EQ(w[328 / 4], 2);
        EXPECT_EQ(w[332 / 4], 1);
        EXPECT_EQ(w[336 / 4], 640);
        EXPECT_EQ(w[340 / 4], 480);
        // The header's bytes come out one per word, lowest first: 1, 2, 3, 4 for the first header
        // and 2, 2, 3, 4 for the second.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(w[344 / 4 + i], static_cast<s32>((header >> (8 * i)) & 0xFF)) << i;
        EXPECT_EQ(w[360 / 4], 0);
        if (header & 1) {
            EXPECT_GE(w[VPU_OUT_DEC_IDX], 0);
        } else {
            EXPECT_EQ(w[VPU_OUT_DEC_IDX], -2);
        }
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr), RETCODE_SUCCESS);
    }
}

}  // namespace
}  // namespace vputest
