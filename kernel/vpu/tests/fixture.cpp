#include "fixture.h"

#include <cstdlib>
#include <cstring>

namespace vputest {

// Returns the one shared list by reference, so a test can clear it between two opens.
std::vector<FillCall> &FillCalls()
{
    static std::vector<FillCall> calls;
    return calls;
}

unsigned &CopyCalls()
{
    static unsigned n;
    return n;
}

void *RecordingMemcpy(void *dst, const void *src, unsigned int len, unsigned int flag)
{
    CopyCalls()++;
    // A copy with a nonzero flag fails the running test from inside the callback. Fills are
    // treated differently: their flag is recorded for the test to judge.
    EXPECT_EQ(flag, 0u);
    return memcpy(dst, src, len);
}

void *RecordingMemset(void *dst, int value, unsigned int len, unsigned int flag)
{
    FillCalls().push_back({dst, value, len, flag});
    return memset(dst, value, len);
}

// Handles still open are dropped by zeroing the tables, not closed, so a handle obtained earlier
// must not be used afterwards.
void ResetLibrary()
{
    gInitFirst = 0;
    gMaxInstanceNum = VPU_DEFAULT_INSTANCES;
    gVirtualRegBaseAddr = 0;
    gVirtualBitWorkAddr = 0;
    gParaBufPhys = 0;
    gParaBufVirt = nullptr;
    memset(gHandleTable, 0, sizeof gHandleTable);
    memset(codecInstPool, 0, sizeof codecInstPool);
    memset(gEncFbArea, 0, sizeof gEncFbArea);
    gEncFbRunAddr = 0;
    ClearPendingInst();
    vpu_set_ptr_owner(nullptr);
    vpu_set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    bit_code = nullptr;
    bit_code_size = 0;
}

void VpuTest::SetUp()
{
    hu_kernel_reset();
    ResetLibrary();
    FillCalls().clear();
    CopyCalls() = 0;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to
    // whole 4 KB pages. The sizes of the other buffers are multiples already.
    work_ = static_cast<uint8_t *>(aligned_alloc(4096, (VPU_WORK_BUF_SIZE + 4095) & ~4095u));
    bitstream_ = static_cast<uint8_t *>(aligned_alloc(4096, kBitstreamSize));
    ASSERT_NE(work_, nullptr);
    ASSERT_NE(bitstream_, nullptr);
    // A nonzero pattern makes memory that the library cleared differ from memory it left alone.
    memset(work_, 0xAA, VPU_WORK_BUF_SIZE);
    ASSERT_EQ(hu_phys_register(kWorkPhys, work_, VPU_WORK_BUF_SIZE), 0);
    ASSERT_EQ(hu_phys_register(kBitstreamPhys, bitstream_, kBitstreamSize), 0);
    avcWork_ = static_cast<uint8_t *>(aligned_alloc(4096, kAvcWorkSize));
    frames_ = static_cast<uint8_t *>(aligned_alloc(4096, kFrameSize));
    ASSERT_NE(avcWork_, nullptr);
    ASSERT_NE(frames_, nullptr);
    ASSERT_EQ(hu_phys_register(kAvcWorkPhys, avcWork_, kAvcWorkSize), 0);
    ASSERT_EQ(hu_phys_register(kFramePhys, frames_, kFrameSize), 0);
    StartSim();
}

void VpuTest::TearDown()
{
    // The simulator and the registrations go before the memory they refer to. After a failed SetUp
    // some pointers may still be null, which free accepts.
    vpusim_destroy();
    hu_kernel_reset();
    free(work_);
    free(bitstream_);
    free(avcWork_);
    free(frames_);
}

void VpuTest::StartSim(const std::function<void(vpusim_config &)> &tweak)
{
    // Starts again from the defaults on each call, so changes from an earlier call do not carry
    // over. The configuration is a member because its address is handed to the simulator.
    vpusim_default_config(&cfg_);
    if (tweak)
        tweak(cfg_);
    ASSERT_EQ(vpusim_create(&cfg_), 0);
}

VpuDecInitParams VpuTest::DecParams(uint32_t options, int codec, bool interrupt)
{
    VpuDecInitParams p;
    // Fields not set below are then zero instead of stack content.
    memset(&p, 0, sizeof p);
    p.m_BitWorkAddr_phys = kWorkPhys;
    p.m_BitWorkAddr_virt = work_;
    p.m_RegBaseVirtualAddr = reinterpret_cast<void *>(vpusim_base());
    p.m_iBitstreamFormat = codec;
    p.m_BitstreamBufAddr_phys = kBitstreamPhys;
    p.m_BitstreamBufAddr_virt = bitstream_;
    p.m_iBitstreamBufSize = kBitstreamSize;
    p.m_uiDecOptFlags = options;
    p.m_Reg264WorkBufAddr_phys = kAvcWorkPhys;
    p.m_iReg264WorkBufSize = kAvcWorkSize;
    p.m_Memcpy = RecordingMemcpy;
    p.m_Memset = RecordingMemset;
    p.m_Interrupt = interrupt ? vpusim_interrupt : nullptr;
    return p;
}

VpuEncInitParams VpuTest::EncParams(uint32_t options, int codec, bool interrupt)
{
    VpuEncInitParams p;
    memset(&p, 0, sizeof p);
    p.m_BitWorkAddr_phys = kWorkPhys;
    p.m_BitWorkAddr_virt = work_;
    p.m_RegBaseVirtualAddr = reinterpret_cast<void *>(vpusim_base());
    p.m_iBitstreamFormat = codec;
    p.m_iPicWidth = 320;
    p.m_iPicHeight = 240;
    p.m_BitstreamBufferAddr = kBitstreamPhys;
    p.m_BitstreamBufferAddr_VA = bitstream_;
    p.m_iBitstreamBufferSize = kBitstreamSize;
    p.m_uiEncOptFlags = options;
    p.m_Memcpy = RecordingMemcpy;
    p.m_Memset = RecordingMemset;
    p.m_Interrupt = interrupt ? vpusim_interrupt : nullptr;
    return p;
}

codec_result_t VpuTest::DecInit(codec_handle_t *h, uint32_t options, int codec)
{
    VpuDecInitParams p = DecParams(options, codec);
    return qvr_vpu_dec(VPU_DEC_OP_INIT, h, &p, nullptr);
}

codec_result_t VpuTest::EncInit(codec_handle_t *h, uint32_t options, int codec)
{
    VpuEncInitParams p = EncParams(options, codec);
    // Receives the encoder's output of the open, which this helper discards.
    uint32_t out[2] = {0, 0};
    return qvr_vpu_enc(VPU_ENC_OP_INIT, h, &p, out);
}

// Returns a copy, which stays valid when the log is cleared later. A start index at or beyond the
// end gives an empty list.
std::vector<std::pair<uint32_t, uint32_t>> VpuTest::Writes(size_t from)
{
    std::vector<std::pair<uint32_t, uint32_t>> w;
    const vpusim_write *log = vpusim_writes();
    for (size_t i = from; i < vpusim_write_count(); i++)
        w.emplace_back(log[i].offset, log[i].value);
    return w;
}

size_t VpuTest::CountWrites(uint32_t offset)
{
    size_t n = 0;
    const vpusim_write *log = vpusim_writes();
    for (size_t i = 0; i < vpusim_write_count(); i++)
        n += log[i].offset == offset;
    return n;
}

// Within each group of four the order is reversed: code word 0 must equal image word 3, and code
// word 5 image word 6. The count should be a multiple of four, since a partial last group would
// read image words beyond it. The check stops at the first difference.
bool VpuTest::CodeAreaHoldsImage(const uint16_t *image, uint32_t words)
{
    const uint16_t *code = reinterpret_cast<const uint16_t *>(work_);
    for (uint32_t i = 0; i < words; i++)
        if (code[i] != image[(i & ~3u) + 3 - (i & 3u)]) {
            ADD_FAILURE() << "code word " << i << " of " << words << " differs";
            return false;
        }
    return true;
}

}  // namespace vputest
