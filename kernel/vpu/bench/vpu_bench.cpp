// VPU library on the register-level simulator: start-up (image copy and
// reversal, 2,048-word download, boot), a command issue and wait, and the
// frame-buffer layouts.  Counters: register reads and writes per operation
// and the simulator's share of the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hukernel_test.h"
#include "vpu_core.h"
#include "vpusim.h"

namespace {

constexpr uint32_t kWorkPhys = 0x40000000u;

struct Rig {
    uint8_t *work = nullptr;
    Rig()
    {
        hu_kernel_reset();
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
    explicit Counting(benchmark::State &s) : state(s)
    {
        vpusim_set_timing(1);
        vpusim_get_stats(&a);
        t0 = std::chrono::steady_clock::now();
    }
    ~Counting()
    {
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        vpusim_stats b;
        vpusim_get_stats(&b);
        vpusim_set_timing(0);
        double n = static_cast<double>(state.iterations());
        state.counters["reads/op"] = static_cast<double>(b.reads - a.reads) / n;
        state.counters["writes/op"] = static_cast<double>(b.writes - a.writes) / n;
        state.counters["sim_share_%"] = ns > 0 ? 100.0 * static_cast<double>(b.sim_ns - a.sim_ns) / ns : 0.0;
    }
};

void BM_StartUp(benchmark::State &state)
{
    Rig rig;
    Counting count(state);
    for (auto _ : state) {
        vpusim_stop_processor(); // a cold start every time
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
    memset(&inst, 0, sizeof inst);
    VpuWriteReg(BIT_INT_ENABLE, 0xC006);
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        BitIssueCommand(&inst, SEQ_INIT);
        u32 reason = 0;
        if (vpu_wait(VPU_WAIT_REASON, &reason) != VPU_WAIT_DONE)
            state.SkipWithError("no answer");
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
        BitLoadFirmware_qv(rig.work, bit_code_213, BIT_CODE_213_WORDS);
        benchmark::ClobberMemory();
    }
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
    const vpu_enc_fb_t &f = gEncFbArea[0].fb[0];
    Counting count(state);
    for (auto _ : state) {
        vpusim_clear_log();
        SetTiledMapType(5);
        u32 sum = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x += 8)
                sum += GetXY2AXI_ADDR(0, y, x, 1920, f.lumaAddr, f.cbAddr, f.crAddr);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_TiledMapAndPixels);

}  // namespace

BENCHMARK_MAIN();
