// QVR_TS_MUX op 2 with memory output in the Wi-Fi Display configuration:
// 720p access units at 4 Mbit/s (30 fps) and AAC frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tsmux.h"

static void BM_TsMuxWfd(benchmark::State& state) {
  tsm_open_record o{};
  o.flags = 0x100204;
  o.psi_interval_ms = 200;
  o.alloc = malloc;
  o.free = free;
  o.compare = memcmp;
  o.copy = memcpy;
  o.fill = memset;
  o.realloc = realloc;
  tsm_open_output oo{};
  if (QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo) != 1) {
    state.SkipWithError("open failed");
    return;
  }
  tsm_program_record pr{0};
  tsm_id_output id{};
  QVR_TS_MUX(TSM_OP_ADD_PROGRAM, oo.handle, &pr, &id);
  tsm_stream_record vs{id.id, TSM_KIND_H264, 1, nullptr}, as{id.id, TSM_KIND_AAC, 0, nullptr};
  tsm_id_output vid{}, aid{};
  QVR_TS_MUX(TSM_OP_ADD_STREAM, oo.handle, &vs, &vid);
  QVR_TS_MUX(TSM_OP_ADD_STREAM, oo.handle, &as, &aid);
  // 4 Mbit/s at 30 fps: about 16.7 kB per access unit, a key frame of 60 kB
  // every 30 frames; AAC at 128 kbit/s: 341-byte frames every 21.3 ms.
  std::vector<uint8_t> key(60000, 0x5A), inter(15200, 0x3C), aac(341, 0x21);
  uint64_t bytes = 0, packets = 0, frame = 0, audio_ms10 = 0;
  for (auto _ : state) {
    uint32_t ms = (uint32_t)(frame * 1000 / 30);
    bool k = frame % 30 == 0;
    tsm_frame_record fr{vid.id, k ? key.size() : inter.size(), k ? key.data() : inter.data(), ms, ms, k, 0, 0, 0};
    tsm_write_output out{};
    QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &fr, &out);
    bytes += out.produced;
    while (audio_ms10 / 10 <= ms) {
      tsm_frame_record af{aid.id, aac.size(), aac.data(), (uintptr_t)(audio_ms10 / 10), 0, 0, 0, 0, 0};
      QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &af, &out);
      bytes += out.produced;
      audio_ms10 += 213;
    }
    frame++;
  }
  packets = bytes / 188;
  state.counters["MB/s"] = benchmark::Counter((double)bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["packets/s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
  QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
}
BENCHMARK(BM_TsMuxWfd);

BENCHMARK_MAIN();
