// Cost of the hands-free device's paths: a whole call on unpaced devices
// (seconds of call per CPU second), the rings and the channel conversions.
#include <benchmark/benchmark.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "bt_hardware_stub.h"
#include "echo_scene.h"

namespace {

double cpu_seconds() {
  // The clock counts the CPU time of all threads in the process, so work done on the device's own
  // threads is included while the benchmark thread's sleeps add almost nothing.
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_UnpacedCall(benchmark::State& state) {
  hu::log_set_stderr(false);
  static const std::vector<double> far = aectest::talker(5 * 16000, 16000, 1, 130, 4000, {{0.0, 5.0}});
  std::vector<int16_t> far16(far.size());
  for (size_t i = 0; i < far.size(); i++) far16[i] = aectest::to16(far[i]);
  double call_s = 0, cpu_s = 0;
  for (auto _ : state) {
    hu::alsa::Card card(0);
    card.pcm(2).capture_samples(far16);
    card.pcm(0).capture_echo(0, 688, aectest::room(16000, 6.0), {});
    android::sp<android::BTHardwareInterface> dev(createBTHardware());
    // The reading starts after the card and the device are built, so the figure covers open, the
    // running call and close, but not the set-up of the signals.
    const double c0 = cpu_seconds();
    if (dev->open() != 0) {
      state.SkipWithError("open failed");
      break;
    }
    // One second of call leaves device 2 when 16000 frames were played there.
    while (card.pcm(2).transfers(hu::alsa::PcmDevice::kPlayback) * 512 < 16000) hu_msleep(1);
    dev->close();
    cpu_s += cpu_seconds() - c0;
    // The count is read again after close, so periods played beyond the wait's limit are credited
    // too. The wait ends at 32 transfers at the earliest (31 * 512 = 15872 is short, 32 * 512 =
    // 16384 is enough), which makes 1.024 s per pass the least.
    call_s += card.pcm(2).transfers(hu::alsa::PcmDevice::kPlayback) * 512 / 16000.0;
  }
  state.counters["call_s_per_cpu_s"] = cpu_s > 0 ? call_s / cpu_s : 0;
  hu::log_set_stderr(true);
}
BENCHMARK(BM_UnpacedCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RingPushPop(benchmark::State& state) {
  const int n = (int)state.range(0);
  // Both block sizes divide 20480 evenly (32 pushes of 640 or 20 of 1024 per lap), so no copy here
  // is split at the ring's end.
  R_Obj* r = RING_Create(android::BTHardwareStub::kRingSize);
  std::vector<char> in(n, 3), out(n);
  for (auto _ : state) {
    RING_PushBuffer(r, in.data(), n);
    benchmark::DoNotOptimize(RING_PopBuffer(r, out.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * n * 2);
  RING_Close(r);
}
BENCHMARK(BM_RingPushPop)->Arg(640)->Arg(1024);

void BM_MonoConversion(benchmark::State& state) {
  const int mono = 1024;
  std::vector<int16_t> st(mono), mo(mono / 2);
  for (auto _ : state) {
    android::BTHardwareStub::pcm_stereo_to_mono(st.data(), mo.data(), mono);
    android::BTHardwareStub::pcm_mono_to_stereo(mo.data(), st.data(), mono);
    benchmark::ClobberMemory();
  }
  // The 1024 samples of st take 2048 bytes and the 512 of mo take 1024, so the factor 3 counts
  // each buffer once per pass.
  state.SetBytesProcessed(state.iterations() * mono * 3);
}
BENCHMARK(BM_MonoConversion);

}  // namespace

BENCHMARK_MAIN();
