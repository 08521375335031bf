// 1280 x 720 frames through QVR_VENC_Enc on the simulated encoder driver:
// frames per second, and the library's own time per frame (the simulator's
// encoder time, reported apart, taken out).
#include <benchmark/benchmark.h>

#include <hu/clock.h>
#include <hu/pathroot.h>
#include <physmem.h>
#include <sim_tmem.h>
#include <sim_vpuenc.h>
#include <venc_direct.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Writes a w x h luma plane followed by w * h / 2 chroma bytes. The luma is a diagonal ramp that
// shifts by 4 levels per step of t, so pixel (0, 0) is 0 at t = 0 and 4 at t = 1; chroma stays
// within 128 to 143.
void fill(uint8_t* p, int w, int h, int t) {
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) p[(size_t)r * w + c] = (uint8_t)((c + r + 4 * t) & 0xFF);
  for (size_t i = (size_t)w * h; i < (size_t)w * h * 3 / 2; i++) p[i] = (uint8_t)(128 + ((i + (size_t)t) & 15));
}

void BM_VencEnc720p(benchmark::State& state) {
  char tmpl[] = "/tmp/venc-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  hu_set_root(root.c_str());
  if (simvpuenc::install() != 0) {
    state.SkipWithError("simulator");
    return;
  }
  const int w = 1280, h = 720;
  pmap_t ov{};
  pmap_get_info("overlay1", &ov);
  // 1,382,400 bytes, which fits the 0x200000-byte (2,097,152) spacing of the slots, so
  // neighbouring pictures do not overlap.
  const uint32_t frame_size = w * h * 3 / 2;
  const int slots = 4;
  for (int i = 0; i < slots; i++)
    fill(static_cast<uint8_t*>(pmap_phys(ov.base + i * 0x200000u, frame_size)), w, h, i);
  // 8 << 20 bit/s reaches the encoder as 8192 kbit/s.
  VencH264InitParams p{w, h, 8u << 20, 30, 30, 1};
  if (QVR_VENC_Init_H264(&p) != 0) {
    state.SkipWithError("init");
    return;
  }
  VencH264EncodeOutput out{};
  VencH264EncodeInput first{};
  // With copy left at 0, the encoder reads the luma's physical address through this variable.
  uintptr_t planes = ov.base;
  first.frame = reinterpret_cast<uintptr_t>(&planes);
  QVR_VENC_Enc(&first, &out);  // the sequence header
  // Taken after the header call, so the difference covers the loop alone.
  int64_t sim_before = simvpuenc::stats().encode_ns;
  int64_t total = 0;
  uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    // Successive frames differ in content: frame 5 uses slot 1, at base + 0x200000.
    planes = ov.base + (uint32_t)(frames % slots) * 0x200000u;
    VencH264EncodeInput in{};
    in.frame = reinterpret_cast<uintptr_t>(&planes);
    int64_t t0 = hu_clock_monotonic_ns();
    if (QVR_VENC_Enc(&in, &out) != 0) {
      state.SkipWithError("encode");
      break;
    }
    total += hu_clock_monotonic_ns() - t0;
    bytes += out.pic_len;
    frames++;
  }
  int64_t sim_ns = simvpuenc::stats().encode_ns - sim_before;
  state.counters["fps"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
  if (frames) {
    // Nanoseconds to microseconds: 900 ms in total with 800 ms simulated over 100 frames gives
    // 1000 us per frame.
    state.counters["lib_us_per_frame"] = (double)(total - sim_ns) / 1000.0 / (double)frames;
    state.counters["sim_encoder_us_per_frame"] = (double)sim_ns / 1000.0 / (double)frames;
    state.counters["bytes_per_frame"] = (double)bytes / (double)frames;
  }
  // The encoder closes while the simulated driver is still installed to answer it.
  QVR_VENC_Close();
  simvpuenc::uninstall();
  sim_tmem_uninstall();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_VencEnc720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
