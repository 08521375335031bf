// VPU library on the register-level simulator: start-up (image copy and
// reversal, 2,048-word download, boot), a command issue and wait, and the
// frame-buffer layouts.  Counters: register reads and writes per operation
// and the simulator's share of the time.
#include <benchmark/benchmark.h>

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

void Report(benchmark::State &state, const vpusim_stats &a, const vpusim_stats &b)
{
    double n = static_cast<double>(state.iterations());
    state.counters["reads/op"] = static_cast<double>(b.reads - a.reads) / n;
    state.counters["writes/op"] = static_cast<double>(b.writes - a.writes) / n;
    state.counters["sim_ns/op"] = static_cast<double>(b.sim_ns - a.sim_ns) / n;
}

void BM_StartUp(benchmark::State &state)
{
    Rig rig;
    vpusim_set_timing(1);
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    for (auto _ : state) {
        vpusim_stop_processor(); // a cold start every time
        vpusim_clear_log();
        int r = VPU_Init(kWorkPhys, VPU_PRELOADED_FW_ADDR, 0);
        if (r)
            state.SkipWithError("start failed");
    }
    vpusim_get_stats(&b);
    Report(state, a, b);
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
    vpusim_set_timing(1);
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    for (auto _ : state) {
        vpusim_clear_log();
        BitIssueCommand(&inst, SEQ_INIT);
        u32 reason = 0;
        if (vpu_wait(VPU_WAIT_REASON, &reason) != VPU_WAIT_DONE)
            state.SkipWithError("no answer");
        VpuWriteReg(BIT_INT_REASON, 0);
        VpuWriteReg(BIT_INT_CLEAR, 1);
    }
    vpusim_get_stats(&b);
    Report(state, a, b);
}
BENCHMARK(BM_CommandIssueAndWait);

void BM_VersionRead(benchmark::State &state)
{
    Rig rig;
    if (VPU_Init(kWorkPhys, VPU_PRELOADED_FW_ADDR, 0))
        state.SkipWithError("start failed");
    vpusim_set_timing(1);
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    for (auto _ : state) {
        vpusim_clear_log();
        u32 v;
        benchmark::DoNotOptimize(VPU_GetVersionInfo(&v));
    }
    vpusim_get_stats(&b);
    Report(state, a, b);
}
BENCHMARK(BM_VersionRead);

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
    vpusim_set_timing(1);
    vpusim_stats a, b;
    vpusim_get_stats(&a);
    for (auto _ : state) {
        vpusim_clear_log();
        SetTiledMapType(5);
        u32 sum = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x += 8)
                sum += GetXY2AXI_ADDR(0, y, x, 1920, f.lumaAddr, f.cbAddr, f.crAddr);
        benchmark::DoNotOptimize(sum);
    }
    vpusim_get_stats(&b);
    Report(state, a, b);
}
BENCHMARK(BM_TiledMapAndPixels);

}  // namespace

BENCHMARK_MAIN();
