// Opening an SSA script, per item: events written latest first (each placed
// by start time) and many styles (each a lookup for the frames), at 1,000 and
// 100,000 items; the figures come as "per_event" and "per_style" (seconds).
#include <benchmark/benchmark.h>
#include <captionui.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <stdio.h>

#include <fstream>
#include <string>

namespace {

std::string Time(int ms) {
  char b[16];
  snprintf(b, sizeof b, "%d:%02d:%02d.%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
           ms / 10 % 100);
  return b;
}

void Dialogue(std::string& file, int ms, const char* style) {
  char line[160];
  int n = snprintf(line, sizeof line, "Dialogue: Marked=0,%s,%s,%s,,0000,0000,0000,,text\r\n",
                   Time(ms).c_str(), Time(ms + 10).c_str(), style);
  file.append(line, (size_t)n);
}

// Opens the subtitle beside the movie, reads `frames` frames and closes.
void OpenAndRead(benchmark::State& state, const std::string& file, int items, int frames,
                 const char* counter) {
  hu::test::TempRoot root;
  hu_mkdirs("/sdcard/movies", 0755);
  std::ofstream(root.dir() + "/sdcard/movies/m.ssa", std::ios::binary) << file;
  for (auto _ : state) {
    if (qvrSubtitle_open("/sdcard/movies/m.avi", 0) != 0) {
      state.SkipWithError("not opened");
      break;
    }
    for (int i = 0; i < frames; i++) {
      uint32_t slot, lines, len;
      int32_t start, end;
      uint8_t* text;
      if (qvrSubtitle_getFrame(&slot, &start, &end, &lines, &len, &text) != 0) break;
    }
    qvrSubtitle_close();
  }
  state.counters[counter] = benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// n events, latest first; the first 20 frames read.
void BM_SsaReversedEvents(benchmark::State& state) {
  const int n = int(state.range(0));
  std::string file = "[Events]\r\n";
  for (int i = 0; i < n; i++) Dialogue(file, (n - i) * 20, "Default");
  OpenAndRead(state, file, n, 20, "per_event");
}
BENCHMARK(BM_SsaReversedEvents)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// n styles and 20 events, each naming one of them.
void BM_SsaManyStyles(benchmark::State& state) {
  const int n = int(state.range(0));
  std::string file = "[v4 Styles]\r\n";
  char line[128];
  for (int k = 0; k < n; k++) {
    int len = snprintf(line, sizeof line,
                       "Style: S%06d,Arial,20,255,0,0,0,0,0,0,0,0,2,0,0,0,0,0\r\n", n - 1 - k);
    file.append(line, (size_t)len);
  }
  file += "[Events]\r\n";
  for (int i = 0; i < 20; i++) {
    char name[16];
    snprintf(name, sizeof name, "S%06d", (int)((int64_t)i * n / 20));
    Dialogue(file, 1000 + i * 20, name);
  }
  OpenAndRead(state, file, n, 20, "per_style");
}
BENCHMARK(BM_SsaManyStyles)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  hu::log_set_stderr(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
