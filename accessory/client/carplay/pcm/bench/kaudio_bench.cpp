// Mono and stereo transfers through KAudioRead/KAudioWrite on the simulated card.
#include <benchmark/benchmark.h>
#include <carplay/kaudio.h>
#include <hu/alsacard.h>

#include <vector>

namespace {

// Measures transfers of one size in one direction, with the open and close left out of the timing.
void run(benchmark::State& state, bool input, uint32_t channels) {
  hu::alsa::Card card(0);
  card.pcm(2).capture_samples(std::vector<int16_t>(16, 1000));
  KAudioStream* s = KRequestAudioOpen(input ? KAUDIO_INPUT : 0, 48000, channels);
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  // A length in caller bytes. Mono doubles on the device side: 1920 becomes 3840 and fits one
  // 8192-byte chunk, while 65536 takes 16 chunks against 8 in stereo.
  const int32_t len = int32_t(state.range(0));
  std::vector<uint8_t> buf(size_t(len), 1);
  for (auto _ : state) {
    int32_t r = input ? KAudioRead(s, buf.data(), len) : KAudioWrite(s, buf.data(), len);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  // Empties the slot. Otherwise the next run's open would get this stream back, with this run's
  // channel count.
  KRequestAudioClose(input ? KAUDIO_INPUT : 0);
}

void BM_WriteMono(benchmark::State& s) { run(s, false, 1); }
void BM_WriteStereo(benchmark::State& s) { run(s, false, 2); }
void BM_ReadMono(benchmark::State& s) { run(s, true, 1); }
void BM_ReadStereo(benchmark::State& s) { run(s, true, 2); }
BENCHMARK(BM_WriteMono)->Arg(1920)->Arg(65536);
BENCHMARK(BM_WriteStereo)->Arg(1920)->Arg(65536);
BENCHMARK(BM_ReadMono)->Arg(1920)->Arg(65536);
BENCHMARK(BM_ReadStereo)->Arg(1920)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
