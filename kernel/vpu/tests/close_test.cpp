// A handle closed on one thread while another thread's call on it waits for
// the unit's interrupt: the close waits for that call, a call that starts
// once the close began is refused with 2, and nothing of the entry or its
// instance is left behind.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vpu_enc.h"

namespace vputest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

// The driver's interrupt callback of these tests. At its `at`-th call it
// tells the closer that the call waits for the unit and holds the interrupt
// back until the close has begun; then it starts a call of its own on the
// handle, which must be refused at once (the unit is still this call's).
struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int at = 0;
    int calls = 0;
    bool reached = false;
    codec_handle_t handle = 0;
    bool encoder = false;
    bool sawClosing = false;
    codec_result_t probe = -1;
};
Hold g_hold;

int HoldingInterrupt()
{
    std::unique_lock<std::mutex> lk(g_hold.mu);
    if (g_hold.at && ++g_hold.calls == g_hold.at) {
        g_hold.reached = true;
        g_hold.cv.notify_all();
        codec_handle_t h = g_hold.handle;
        const bool enc = g_hold.encoder;
        lk.unlock();
        // Nothing tells a waiter that a gate was marked: look now and then.
        const auto until = Clock::now() + kDeadline;
        while (!vpu_handle_closing(h) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const bool closing = vpu_handle_closing(h);
        codec_result_t probe = -1;
        if (closing) {
            codec_handle_t copy = h;
            if (enc) {
                VpuEncFbRequest r{kFramePhys};
                probe = qvr_vpu_enc(VPU_ENC_OP_REG_FRAME_BUFFER, &copy, &r, nullptr);
            } else {
                VpuDecBitstreamStatus st{};
                probe = qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, &copy, nullptr, &st);
            }
        }
        lk.lock();
        g_hold.sawClosing = closing;
        g_hold.probe = probe;
    }
    lk.unlock();
    return vpusim_interrupt();
}

class CloseTest : public VpuTest {
protected:
    void SetUp() override
    {
        VpuTest::SetUp();
        std::lock_guard<std::mutex> lk(g_hold.mu);
        g_hold.at = 0;
    }

    // A decoder in ring mode: the sequence header in the ring, and with
    // `initialised` also read, buffers registered and pictures behind it.
    void OpenDecoder(codec_handle_t *h, bool initialised)
    {
        VpuDecInitParams p = DecParams(0, 0);
        p.m_Interrupt = HoldingInterrupt;
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, nullptr), RETCODE_SUCCESS);
        vpusim_seq q{};
        q.width = 320;
        q.height = 240;
        q.rate_num = 30;
        q.rate_den = 1;
        q.min_buffers = 3;
        q.delay = 1;
        q.profile = 100;
        q.level = 40;
        q.support = 1;
        std::vector<uint8_t> data(VPUSIM_SEQ_BYTES);
        vpusim_stream_seq(data.data(), &q);
        ASSERT_EQ(Fill(h, data), RETCODE_SUCCESS);
        if (!initialised)
            return;
        uint32_t info[129] = {};
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, nullptr, info), RETCODE_SUCCESS);
        VpuDecFbRequest r{};
        r.m_FrameBufferStartAddr_phys = kFramePhys;
        r.m_FrameBufferStartAddr_virt = frames_;
        r.m_iFrameBufferCount = static_cast<int>(info[4]);
        ASSERT_EQ(qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, h, &r, nullptr), RETCODE_SUCCESS);
        std::vector<uint8_t> pics;
        for (uint32_t order : {0u, 2u, 1u}) {
            std::vector<uint8_t> b(1500);
            vpusim_stream_pic(b.data(), 1, order, 1500);
            pics.insert(pics.end(), b.begin(), b.end());
        }
        ASSERT_EQ(Fill(h, pics), RETCODE_SUCCESS);
    }

    void OpenEncoder(codec_handle_t *h)
    {
        VpuEncInitParams p = EncParams(0, 0);
        p.m_iFrameRate = 30;
        p.m_iKeyInterval = 30;
        p.m_Interrupt = HoldingInterrupt;
        VpuEncOpenOutput o{};
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_INIT, h, &p, &o), RETCODE_SUCCESS);
        VpuEncFbRequest r{kFramePhys};
        ASSERT_EQ(qvr_vpu_enc(VPU_ENC_OP_REG_FRAME_BUFFER, h, &r, nullptr), RETCODE_SUCCESS);
    }

    codec_result_t Fill(codec_handle_t *h, const std::vector<uint8_t> &data)
    {
        VpuDecFillSource src{data.data(), static_cast<int32_t>(data.size())};
        return qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, h, nullptr, &src);
    }
};

enum Moment { kBefore, kWaiting1, kWaiting2, kWaiting3, kAfter, kMoments };

struct Row {
    const char *name;
    bool encoder;
    bool initialised; // decoder: sequence read and buffers registered
    int closeOp;
    // The call in progress, on the other thread with its own copy of the handle.
    codec_result_t (*call)(codec_handle_t *h, uint8_t *out);
    codec_result_t answer; // what the call answers when no close comes
};

codec_result_t Decode(codec_handle_t *h, uint8_t *)
{
    VpuDecInput in{};
    in.m_iBitstreamDataSize = 1;
    VpuDecOutput out{};
    return qvr_vpu_dec(VPU_DEC_OP_DECODE, h, &in, &out);
}

codec_result_t SeqHeader(codec_handle_t *h, uint8_t *)
{
    uint32_t info[129] = {};
    return qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, h, nullptr, info);
}

codec_result_t Encode(codec_handle_t *h, uint8_t *out)
{
    VpuEncInput in;
    memset(&in, 0, sizeof in);
    in.m_SrcLuma = kFramePhys + 0x800000;
    in.m_SrcCb = kFramePhys + 0x800000 + 320 * 240;
    in.m_SrcCr = kFramePhys + 0x800000 + 320 * 240 * 5 / 4;
    in.m_iQuant = 20;
    in.m_OutAddr_phys = kBitstreamPhys + 0x20000;
    in.m_OutAddr_virt = out + 0x20000;
    in.m_uiOutSize = 0x10000;
    VpuEncOutput o;
    memset(&o, 0, sizeof o);
    return qvr_vpu_enc(VPU_ENC_OP_ENCODE, h, &in, &o);
}

codec_result_t SpsHeader(codec_handle_t *h, uint8_t *out)
{
    VpuEncHeaderRequest r{16, 1024, kBitstreamPhys + 0x20000, out + 0x20000};
    return qvr_vpu_enc(VPU_ENC_OP_PUT_HEADER, h, &r, nullptr);
}

TEST_F(CloseTest, CloseWaitsForTheCallInProgressAndRefusesLaterOnes)
{
    const Row rows[] = {
        {"decode", false, true, VPU_DEC_OP_CLOSE, Decode, RETCODE_SUCCESS},
        {"decode, handle freed", false, true, VPU_DEC_OP_FREE_HANDLE, Decode, RETCODE_SUCCESS},
        {"sequence header", false, false, VPU_DEC_OP_CLOSE, SeqHeader, RETCODE_SUCCESS},
        {"encode", true, false, VPU_DEC_OP_CLOSE, Encode, RETCODE_SUCCESS},
        {"sequence parameter set", true, false, VPU_DEC_OP_FREE_HANDLE, SpsHeader, RETCODE_SUCCESS},
    };
    constexpr int kRounds = 100;
    int held[std::size(rows)] = {};
    for (int round = 0; round < kRounds; round++) {
        const Row &row = rows[round % std::size(rows)];
        const Moment moment = static_cast<Moment>(round / std::size(rows) % kMoments);
        SCOPED_TRACE(testing::Message() << row.name << ", round " << round << ", moment " << moment);
        {
            // Nothing holds while the handle opens.
            std::lock_guard<std::mutex> lk(g_hold.mu);
            g_hold.at = 0;
        }
        codec_handle_t h = 0;
        if (row.encoder)
            OpenEncoder(&h);
        else
            OpenDecoder(&h, row.initialised);
        if (HasFatalFailure())
            return;
        auto close = [&] {
            codec_handle_t mine = h;
            return row.encoder ? qvr_vpu_enc(row.closeOp, &mine, nullptr, nullptr)
                               : qvr_vpu_dec(row.closeOp, &mine, nullptr, nullptr);
        };
        {
            std::lock_guard<std::mutex> lk(g_hold.mu);
            g_hold.at = moment >= kWaiting1 && moment <= kWaiting3 ? moment - kWaiting1 + 1 : 0;
            g_hold.calls = 0;
            g_hold.reached = false;
            g_hold.handle = h;
            g_hold.encoder = row.encoder;
            g_hold.sawClosing = false;
            g_hold.probe = -1;
        }
        codec_result_t closed = -1, answer = -1;
        if (moment == kBefore) {
            closed = close();
            codec_handle_t mine = h;
            answer = row.call(&mine, bitstream_);
            EXPECT_EQ(answer, RETCODE_INVALID_HANDLE);
        } else {
            bool done = false;
            std::thread caller([&] {
                codec_handle_t mine = h;
                codec_result_t r = row.call(&mine, bitstream_);
                std::lock_guard<std::mutex> lk(g_hold.mu);
                answer = r;
                done = true;
                g_hold.cv.notify_all();
            });
            {
                // Until the call holds at its interrupt wait (or ends
                // without reaching that many waits), or until it ended.
                std::unique_lock<std::mutex> lk(g_hold.mu);
                EXPECT_TRUE(g_hold.cv.wait_for(lk, kDeadline, [&] {
                    return done || (moment != kAfter && g_hold.reached);
                }));
            }
            closed = close();
            caller.join();
            std::lock_guard<std::mutex> lk(g_hold.mu);
            EXPECT_EQ(answer, row.answer) << "a call the close waited for ends as it would have";
            if (g_hold.reached) {
                held[round % std::size(rows)]++;
                EXPECT_TRUE(g_hold.sawClosing);
                EXPECT_EQ(g_hold.probe, RETCODE_INVALID_HANDLE) << "a call after the close began";
            }
        }
        EXPECT_EQ(closed, RETCODE_SUCCESS);
        codec_handle_t old = h;
        EXPECT_EQ(row.call(&old, bitstream_), RETCODE_INVALID_HANDLE) << "the handle is gone";
        for (int i = 0; i < VPU_MAX_INSTANCES; i++) {
            EXPECT_EQ(gHandleTable[i].inUse, 0) << "entry " << i;
            EXPECT_EQ(codecInstPool[i].inUse, 0) << "instance " << i;
        }
        EXPECT_FALSE(vpu_handle_closing(h)) << "the entry opens again";
        if (HasFailure())
            return;
    }
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_GT(held[i], 0) << rows[i].name << ": no close met the call waiting for its interrupt";
}

} // namespace
} // namespace vputest
