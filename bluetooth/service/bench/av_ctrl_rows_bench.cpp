// Large real rows through the registry: an AV-control folder listing
// (0x0013) with 1048-byte item records, encoded and decoded.
#include <benchmark/benchmark.h>
#include <btservice/converter.h>
#include <btservice/records/av_ctrl.h>

#include <cstring>
#include <vector>

namespace {

// Measures the converter registry on one message type whose size is dominated by an array of item
// records. Listing sets up the registry and the message for a run and takes the registry down
// again; the encode benchmark sizes and serialises the message each round, while the decode
// benchmark serialises it once and then rebuilds and frees it.
constexpr uint16_t kAvCtrl = 0x0523;

struct Listing {
  explicit Listing(uint16_t count) : items(size_t(count) * 1048, 0x5a) {
    ConverterRegistryCreate();
    RegisterAvCtrlCodecs();
    // The message only points into items, so a copy of a Listing would still refer to the first
    // one's records.
    m = AvCtrl0013{0x0013, 0x4002, 1, count, 2, 3, 4, items.data(), 0, 5};
  }
  ~Listing() { ConverterRegistryDestroy(); }
  std::vector<uint8_t> items;
  AvCtrl0013 m;
};

void BM_AvCtrlFolderItemsEncode(benchmark::State& state) {
  Listing l(uint16_t(state.range(0)));
  std::vector<uint8_t> buf(ConverterSizeOf(kAvCtrl, &l.m));
  uint32_t length = 0;
  for (auto _ : state) {
    // Sizing is timed together with serialising, as a sender needs it to allocate; buf itself is
    // allocated once, outside the loop.
    uint32_t size = ConverterSizeOf(kAvCtrl, &l.m);
    benchmark::DoNotOptimize(ConverterSerialize(kAvCtrl, &l.m, &length, buf.data()));
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(BM_AvCtrlFolderItemsEncode)->Arg(1)->Arg(16)->Arg(64);

void BM_AvCtrlFolderItemsDecode(benchmark::State& state) {
  Listing l(uint16_t(state.range(0)));
  std::vector<uint8_t> buf(ConverterSizeOf(kAvCtrl, &l.m));
  uint32_t length = 0;
  ConverterSerialize(kAvCtrl, &l.m, &length, buf.data());
  for (auto _ : state) {
    void* back = ConverterDeserialize(kAvCtrl, length, buf.data());
    benchmark::DoNotOptimize(back);
    ConverterFreeMessage(kAvCtrl, back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(BM_AvCtrlFolderItemsDecode)->Arg(1)->Arg(16)->Arg(64);

}  // namespace
