// Throughput of the iAP1 byte parser on a stream of mixed frames cut into
// random chunks, and of frame building into a context's buffer.
#include <benchmark/benchmark.h>
#include <iap1/iap1.h>
#include <iap1sim/device_sim.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

// Measures the two directions of the iAP1 code separately. For parsing, a stream of encoded frames
// is built once together with the chunk ends that cut it, and each pass feeds the chunks in order,
// carrying an unfinished frame record from one chunk to the next. For sending, one frame object is
// filled again on each pass and written into a context's buffer.
struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> cuts;  // chunk ends
  size_t frames = 0;
};

Stream make_stream() {
  Stream s;
  // The fixed seed makes the cuts the same in each run, so results can be compared.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    iap1sim::Frame f;
    iap1sim::EncodeOptions o;
    switch (i % 5) {
      case 0: f.lingo = 0x03; f.command = 0x09; f.payload = {15, 0, 90}; break;
      case 1: f.lingo = 0x04; f.command = 0x0027; f.payload = {1, 0, 0, 0, 7, 6, 10}; o.lead = 0xFF; break;
      case 2: f.lingo = 0x00; f.command = 0x43; f.payload.assign(400, 0x5A); break;
      case 3: f.lingo = 0x0A; f.command = 0x04; f.payload = {0, 0, 0xAC, 0x44}; o.long_form = true; break;
      default: f.lingo = 0x00; f.command = 0x02; f.payload = {0, 0x38}; break;
    }
    f.has_tid = true;
    f.tid = static_cast<uint16_t>(i);
    auto b = iap1sim::encode(f, o);
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
    s.frames++;
  }
  std::uniform_int_distribution<size_t> len(1, 512);
  for (size_t at = 0; at < s.bytes.size();) {
    at += len(rng);
    // The last cut is clamped to the stream's end: with 100 bytes left, a drawn length of 300
    // still ends the chunk at the final byte.
    s.cuts.push_back(at < s.bytes.size() ? at : s.bytes.size());
  }
  return s;
}

void BM_ParseBytes(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count; the stream is built only once.
  static const Stream s = make_stream();
  size_t frames = 0;
  for (auto _ : state) {
    iap1_frame* rec = nullptr;
    size_t from = 0;
    for (size_t end : s.cuts) {
      const uint8_t* p = s.bytes.data() + from;
      uint32_t n = static_cast<uint32_t>(end - from);
      // One call may use less than the chunk, so the rest is offered again, with a new record if a
      // frame has just ended.
      while (n > 0) {
        if (!rec) rec = iap1_frame_new();
        int start = 0;
        uint32_t used = iap1_parse_bytes(p, n, rec, &start);
        // States from IAP1_PARSE_COMPLETE upwards end a record, but only that exact state adds to
        // the frame count.
        if (rec->parser_state >= IAP1_PARSE_COMPLETE) {
          frames += rec->parser_state == IAP1_PARSE_COMPLETE;
          iap1_frame_free(rec);
          rec = nullptr;
        }
        p += used;
        n -= used;
      }
      from = end;
    }
    iap1_frame_free(rec);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseBytes);

void BM_SendFrame(benchmark::State& state) {
  auto c = std::make_unique<iap1_context>();
  iap1_device_record rec{};
  rec.uses_tid = 1;
  c->device = &rec;
  auto f = std::make_unique<iap1_frame>();
  uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    uint32_t off = 0;
    iap1_frame_init_tid(f.get(), c.get(), &off, size);
    f->command = 0x43;
    // The payload starts at the offset that iap1_frame_init_tid was given to fill in, not
    // necessarily at 0.
    memset(f->payload + off, 0x5A, size);
    iap1_send_frame(f.get(), c.get());
    benchmark::DoNotOptimize(c->buffer[c->count - 1]);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts 8 bytes per frame on top of the payload, so a size of 64 is reported as 72.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (size + 8)));
}
BENCHMARK(BM_SendFrame)->Arg(0)->Arg(64)->Arg(1000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
