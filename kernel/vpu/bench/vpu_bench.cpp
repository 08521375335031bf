// VPU library on the register-level simulator: start-up (image copy and
// reversal, 2,048-word download, boot), a command issue and wait, and the
// frame-buffer layouts.  Counters: register reads and writes per operation
// and the simulator's share of the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hukernel_test.h"
#include "vpu_core.h"
#include "vpu_dec.h"
#include "vpu_enc.h"
#include "vpusim.h"

namespace {

constexpr uint32_t kWorkPhys = 0x40000000u;

// Simulator and work buffer for benchmarks that call the library's inner functions directly. It
// sets the register and work-buffer globals and the callbacks by hand, since none of these
// benchmarks goes through the INIT operation as DecRig does.
struct Rig {
    uint8_t *work = nullptr;
    Rig()
    {
        hu_kernel_reset();
        // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up:
        // 5000 bytes would become 8192.
        work = static_cast<uint8_t *>(aligned_alloc(4096, (VPU_WORK_BUF_SIZE + 4095) & ~4095u));
        hu_phys_register(kWorkPhys, work, VPU_WORK_BUF_SIZE);
        vpusim_config cfg;
        vpusim_default_config(&cfg);
        vpusim_create(&cfg);
        gVirtualRegBaseAddr = vpusim_base();
        gVirtualBitWorkAddr = reinterpret_cast<uintptr_t>(work);
        vpu_set_callbacks(nullptr, nullptr, vpusim_interrupt, nullptr, nullptr, nullptr, nullptr);
    }
    ~Rig()
    {
        // The simulator and the physical mappings go before the memory behind them is freed.
        vpusim_destroy();
        hu_kernel_reset();
        free(work);
    }
};

// Register accesses per operation and the simulator's share of the time.
struct Counting {
    benchmark::State &state;
    vpusim_stats a{};
    std::chrono::steady_clock::time_point t0;
    // Create this after the rig and any set-up, right before the loop, so that only the loop is
    // counted. Being declared last it is also destroyed first, while the simulator still exists to
    // be asked for its statistics.
    explicit Counting(benchmark::State &s) : state(s)
    {
        vpusim_set_timing(1);
        vpusim_get_stats(&a);
        t0 = std::chrono::steady_clock::now();
    }
    ~Counting()
    {
        // The time is taken before the statistics call, so that call does not count towards the
        // interval.
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        vpusim_stats b;
        vpusim_get_stats(&b);
        vpusim_set_timing(0);
        // The destructor runs after the loop has ended, when iterations() holds the final count.
        double n = static_cast<double>(state.iterations());
        state.counters["reads/op"] = static_cast<double>(b.reads - a.reads) / n;
        state.counters["writes/op"] = static_cast<double>(b.writes - a.writes) / n;
        // Simulator time over wall time: 2 ms spent in the simulator during an 8 ms loop gives 25.
        // The wall time includes the loop's own overhead.
        state.counters["sim_share_%"] = ns > 0 ? 100.0 * static_cast<double>(b.sim_ns - a.sim_ns) / ns : 0.0;
    }
};

void BM_StartUp(benchmark::State &state)
{
    Rig rig;
    Counting count(state);
    for (auto _ : state) {
        vpusim_stop_processor(); // a cold start every time
        // Clearing the log is inside the timed loop, here and in the benchmarks below, so its cost
        // is part of the result.
        vpusim_clear_log();
        int r = VPU_Init(kWorkPhys, VPU_PRELOADED_FW_ADDR, 0);
        if (r)
            state.SkipWithError("start failed");
    }
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMicrosecond);

void BM_CommandIssueAndWait(benchmark::State &state)
{
    Rig rig;
    if (VPU_Init(kWorkPhys, VPU_PRELOADED_FW_ADDR, 0))
        state.SkipWithError("start failed");
    CodecInst inst;
    // The command is issued on a zeroed instance that was never opened, which keeps the library's
    // open path out of the figure.
    memset(&inst, 0, sizeof inst);
    VpuWriteReg(BIT_INT_ENABLE, 0xC046);
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        BitIssueCommand(&inst, ENC_PARA_SET);
        u32 reason = 0;
        if (vpu_wait(VPU_WAIT_REASON, &reason) != VPU_WAIT_DONE)
            state.SkipWithError("no answer");
        // Acknowledges the answer before the next command is issued. Both writes belong to the
        // operation and show up in writes/op.
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
}
BENCHMARK(BM_CommandIssueAndWait);

void BM_VersionRead(benchmark::State &state)
{
    Rig rig;
    if (VPU_Init(kWorkPhys, VPU_PRELOADED_FW_ADDR, 0))
        state.SkipWithError("start failed");
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        u32 v;
        benchmark::DoNotOptimize(VPU_GetVersionInfo(&v));
    }
}
BENCHMARK(BM_VersionRead);

void BM_ImageCopyAndReversal(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        // Only the work buffer is written, so there are no register counters here, just
        // throughput. ClobberMemory makes the compiler treat the buffer as read, so the copy
        // cannot be dropped.
        BitLoadFirmware_qv(rig.work, bit_code_213, BIT_CODE_213_WORDS);
        benchmark::ClobberMemory();
    }
    // The image is counted in 16-bit words, hence two bytes each.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BIT_CODE_213_WORDS * 2);
}
BENCHMARK(BM_ImageCopyAndReversal)->Unit(benchmark::kMicrosecond);

void BM_BootWordDownload(benchmark::State &state)
{
    Rig rig;
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        // The copy as well: BitLoadFirmware does both; the copy alone is above.
        BitLoadFirmware(rig.work, bit_code_213, BIT_CODE_213_WORDS);
    }
}
BENCHMARK(BM_BootWordDownload)->Unit(benchmark::kMicrosecond);

void BM_LinearLayout(benchmark::State &state)
{
    for (auto _ : state) {
        // Dropping the previous layout and resetting the start address makes each pass compute the
        // same layout. No Rig is needed, as this runs without the simulator.
        FreeFrameBuffer(0);
        gEncFbRunAddr = 0x50000000u;
        AllocateFrameBuffer_enc(0, 0, 1920, 1088, 8, 0);
        benchmark::DoNotOptimize(gEncFbArea[0].total);
    }
}
BENCHMARK(BM_LinearLayout);

void BM_TiledLayout(benchmark::State &state)
{
    for (auto _ : state) {
        FreeFrameBuffer(0);
        gEncFbRunAddr = 0x50000000u;
        // Two allocations per pass against one in BM_LinearLayout, with different buffer counts,
        // so the two times do not compare one to one.
        AllocateMBRasterTiled(0, 0, 0, 1920, 1088, 8, 5, 1);
        AllocateFrameBuffer_enc(0, 0, 1920, 1088, 6, 0);
        benchmark::DoNotOptimize(gEncFbArea[0].total);
    }
}
BENCHMARK(BM_TiledLayout);

void BM_TiledMapAndPixels(benchmark::State &state)
{
    Rig rig;
    FreeFrameBuffer(0);
    gEncFbRunAddr = 0x50000000u;
    AllocateMBRasterTiled(0, 0, 0, 1920, 1088, 1, 5, 0);
    // The layout is made once, outside the timing; the loop only reads the addresses of its first
    // buffer.
    const vpu_enc_fb_t &f = gEncFbArea[0].fb[0];
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        // One operation is a map set-up plus 64 rows of 8 columns, or 512 address translations.
        // Divide the counters by that to get a cost per address.
        SetTiledMapType(5);
        u32 sum = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x += 8)
                sum += GetXY2AXI_ADDR(0, y, x, 1920, f.lumaAddr, f.cbAddr, f.crAddr);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_TiledMapAndPixels);

// A decoder driven through qvr_vpu_dec on the synthetic stream.
struct DecRig {
    static constexpr uint32_t kBsPhys = 0x48000000u, kBsSize = 0x40000u;
    static constexpr uint32_t kAvcPhys = 0x4C000000u, kAvcSize = 0x80000u;
    static constexpr uint32_t kFramePhys = 0x50000000u, kFrameSize = 0x800000u;
    // Host memory behind the four physical ranges above, which must not overlap. The three sizes
    // given there are already multiples of 4096, so only the work buffer needs rounding.
    uint8_t *work, *bs, *avc, *frames;
    codec_handle_t h = 0;
    int mode;
    uint32_t at = 0; // where the next picture goes (modes 1 and 2)
    bool ok = true;
    explicit DecRig(int filePlay) : mode(filePlay)
    {
        hu_kernel_reset();
        work = static_cast<uint8_t *>(aligned_alloc(4096, (VPU_WORK_BUF_SIZE + 4095) & ~4095u));
        bs = static_cast<uint8_t *>(aligned_alloc(4096, kBsSize));
        avc = static_cast<uint8_t *>(aligned_alloc(4096, kAvcSize));
        frames = static_cast<uint8_t *>(aligned_alloc(4096, kFrameSize));
        hu_phys_register(kWorkPhys, work, VPU_WORK_BUF_SIZE);
        hu_phys_register(kBsPhys, bs, kBsSize);
        hu_phys_register(kAvcPhys, avc, kAvcSize);
        hu_phys_register(kFramePhys, frames, kFrameSize);
        vpusim_config cfg;
        vpusim_default_config(&cfg);
        vpusim_create(&cfg);
        // An earlier rig in this process may have left the library marked as started, while this
        // simulator is new and has not booted. Clearing the flag makes INIT do the full start.
        gInitFirst = 0;
        VpuDecInitParams p{};
        p.m_BitWorkAddr_phys = kWorkPhys;
        p.m_BitWorkAddr_virt = work;
        p.m_RegBaseVirtualAddr = reinterpret_cast<void *>(vpusim_base());
        p.m_BitstreamBufAddr_phys = kBsPhys;
        p.m_BitstreamBufAddr_virt = bs;
        p.m_iBitstreamBufSize = kBsSize;
        p.m_Reg264WorkBufAddr_phys = kAvcPhys;
        p.m_iReg264WorkBufSize = kAvcSize;
        p.m_iFilePlayEnable = filePlay;
        p.m_Interrupt = vpusim_interrupt;
        // From here each step runs only if the ones before it succeeded, and the benchmark checks
        // ok once at the end.
        ok = qvr_vpu_dec(VPU_DEC_OP_INIT, &h, &p, nullptr) == 0;
        vpusim_seq q{};
        q.width = 320;
        q.height = 240;
        q.rate_num = 30;
        q.rate_den = 1;
        q.min_buffers = 2;
        q.support = 1;
        uint8_t seq[VPUSIM_SEQ_BYTES];
        vpusim_stream_seq(seq, &q);
        uint32_t info[129] = {};
        if (mode == 0) {
            VpuDecFillSource src{seq, sizeof seq};
            ok = ok && qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &h, nullptr, &src) == 0;
            ok = ok && qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, nullptr, info) == 0;
        } else {
            memcpy(bs, seq, sizeof seq);
            // Outside mode 0 the header is copied straight into the buffer, and the pointer
            // argument carries its byte count, not an address.
            ok = ok && qvr_vpu_dec(VPU_DEC_OP_SEQ_HEADER, &h, reinterpret_cast<void *>(sizeof seq), info) == 0;
            // In mode 2 the first picture follows the header; in mode 1 it overwrites it.
            at = mode == 2 ? sizeof seq : 0;
        }
        VpuDecFbRequest r{};
        r.m_FrameBufferStartAddr_phys = kFramePhys;
        r.m_FrameBufferStartAddr_virt = frames;
        // The sequence header reports in info[4] how many frame buffers to register, so this has
        // to come after it.
        r.m_iFrameBufferCount = static_cast<int32_t>(info[4]);
        ok = ok && qvr_vpu_dec(VPU_DEC_OP_REG_FRAME_BUFFER, &h, &r, nullptr) == 0;
    }
    ~DecRig()
    {
        // The close needs the simulator's registers, so it precedes vpusim_destroy, and the
        // buffers are freed last.
        qvr_vpu_dec(VPU_DEC_OP_CLOSE, &h, nullptr, nullptr);
        vpusim_destroy();
        hu_kernel_reset();
        free(work);
        free(bs);
        free(avc);
        free(frames);
    }
    // One picture of 2,000 bytes in, one picture out, its buffer given back.
    bool Picture(uint32_t order)
    {
        uint8_t pic[2000];
        vpusim_stream_pic(pic, 1, order, sizeof pic);
        VpuDecInput in{};
        in.m_iBitstreamDataSize = sizeof pic;
        if (mode == 0) {
            VpuDecFillSource src{pic, sizeof pic};
            if (qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &h, nullptr, &src))
                return false;
        } else {
            // A picture is not split across the end of the buffer. Counting from offset 0, 131
            // pictures take 262000 of the 262144 bytes, and the next one starts at 0 again.
            if (at + sizeof pic > kBsSize)
                at = 0;
            if (mode == 1)
                at = 0;
            memcpy(bs + at, pic, sizeof pic);
            in.m_BitstreamRdPtr = kBsPhys + at;
            at += sizeof pic;
        }
        VpuDecOutput out{};
        if (qvr_vpu_dec(VPU_DEC_OP_DECODE, &h, &in, &out))
            return false;
        int idx = out.m_Word[VPU_OUT_DISP_IDX];
        // A negative index means no picture to show and counts as success. Otherwise the buffer
        // has to be given back, or the few registered ones would run out as the loop goes on.
        return idx < 0 || qvr_vpu_dec(VPU_DEC_OP_BUF_FLAG_CLEAR, &h, &idx, nullptr) == 0;
    }
};

// Library CPU time and register accesses per picture; arg: 0 ring, 2 second ring, 1 picture at a time.
void BM_DecodePicture(benchmark::State &state)
{
    DecRig rig(static_cast<int>(state.range(0)));
    if (!rig.ok)
        state.SkipWithError("decoder set-up failed");
    Counting count(state);
    uint32_t order = 0;
    for (auto _ : state) {
        vpusim_clear_log();
        // The display order keeps rising over the whole run, as in one long stream.
        if (!rig.Picture(order++)) {
            state.SkipWithError("decode failed");
            break;
        }
    }
}
BENCHMARK(BM_DecodePicture)->ArgName("file_play")->Arg(0)->Arg(2)->Arg(1);

// One ring-buffer update: 4 KB copied in through the fill operation, then taken as read.
void BM_RingFill(benchmark::State &state)
{
    DecRig rig(0);
    if (!rig.ok)
        state.SkipWithError("decoder set-up failed");
    // The content does not matter, since nothing here is decoded.
    static uint8_t data[4096];
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        VpuDecFillSource src{data, sizeof data};
        if (qvr_vpu_dec(VPU_DEC_OP_FILL_BITSTREAM, &rig.h, nullptr, &src)) {
            state.SkipWithError("fill refused");
            break;
        }
        VpuDecBitstreamStatus st{};
        qvr_vpu_dec(VPU_DEC_OP_GET_BITSTREAM_BUF, &rig.h, nullptr, &st);
        // Moves the read position up to the write position in both places that hold it, the
        // library's instance and the simulator's register. Without this the 256 KB ring would have
        // no room left after at most 64 fills of 4 KB.
        DEC(vpu_handle_slot(rig.h)->inst)->readPtr = st.m_WrPtr;
        vpusim_poke(BIT_RD_PTR, st.m_WrPtr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_RingFill);

// The JPEG header parser runs in the kernel for every picture: time per
// header of the cjpeg fixtures, and the encoder's Huffman code tables.
const char *const kJpegFixtures[] = {"420", "422", "444", "gray", "restart", "optimize"};

void BM_JpegDecodeHeader(benchmark::State &state)
{
    // The index comes from DenseRange(0, 5) below, which has to follow the number of names in the
    // table.
    std::string name = kJpegFixtures[state.range(0)];
    std::ifstream f(std::string(VPU_JPEG_FIXTURES) + "/" + name + ".jpg", std::ios::binary);
    std::vector<uint8_t> jpg((std::istreambuf_iterator<char>(f)), {});
    // A file that cannot be opened gives an empty vector too, so this catches both cases.
    if (jpg.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    static vpu_jpeg_state_t j;
    for (auto _ : state) {
        // Each parse starts from a zeroed state; the clearing is part of the measured time.
        memset(&j, 0, sizeof j);
        benchmark::DoNotOptimize(JpegDecodeHeader(&j, jpg.data(), static_cast<s32>(jpg.size())));
    }
    state.SetLabel(name);
    // Only the header length the parser found counts as processed, not the whole file.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(j.headerLen));
}
BENCHMARK(BM_JpegDecodeHeader)->DenseRange(0, 5);

void BM_JpegHuffmanTables(benchmark::State &state)
{
    static vpu_enc_inst_t c;
    memset(&c, 0, sizeof c);
    vpu_jpeg_enc_defaults(&c.op, 0);
    // One iteration builds four tables, so the time is for the set.
    for (auto _ : state)
        for (int t = 0; t < 4; t++)
            benchmark::DoNotOptimize(JpgEncGenHuffTab(&c, t));
}
BENCHMARK(BM_JpegHuffmanTables);

}  // namespace

BENCHMARK_MAIN();
