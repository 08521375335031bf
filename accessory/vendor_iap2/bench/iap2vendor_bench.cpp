// Figures: building and parsing a 1,000-parameter control message, and
// payloads per second from a host thread through the event thread.
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionHandlers.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "iap2testhost.h"

namespace {

std::atomic<uint64_t> gHandled{0};

constexpr int kParams = 1000;
const uint8_t kValue[] = {0x00, 0x01, 0x02, 0x03};

std::vector<iAP2SessionPacketParam_st> makeTable() {
  std::vector<iAP2SessionPacketParam_st> t(kParams);
  for (int i = 0; i < kParams; ++i) {
    t[i] = {1, uint16_t(i), kiAP2ParamTypeUint32, 4, kValue, nullptr};
  }
  return t;
}

void BM_Build1000(benchmark::State& state) {
  auto table = makeTable();
  uint64_t bytes = 0;
  for (auto _ : state) {
    iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamList(
        nullptr, 1, nullptr, 0, 0x4C04, table.data(), kParams, "bench");
    bytes += p->length;
    benchmark::DoNotOptimize(p->data);
    iAP2SessionPacketDestroy(p);
  }
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Build1000);

uint64_t gSum = 0;
int32_t sumValue(uint8_t* d, int32_t len, uint16_t type, void*, uint8_t, uint16_t) {
  uint32_t v = 0;
  iAP2SessionPacketParseDataByType(d, len, type, &v, 4);
  gSum += v;
  return 4;
}

void BM_Parse1000(benchmark::State& state) {
  auto build = makeTable();
  iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamList(
      nullptr, 1, nullptr, 0, 0x4C04, build.data(), kParams, "bench");
  std::vector<iAP2SessionPacketParam_st> table(kParams);
  for (int i = 0; i < kParams; ++i) table[i] = {0, uint16_t(i), kiAP2ParamTypeUint32, 0, nullptr, sumValue};
  for (auto _ : state) {
    iAP2SessionPacketParseParamList(table.data(), kParams, p->data + 6, int32_t(p->length - 6),
                                    nullptr, "bench");
  }
  benchmark::DoNotOptimize(gSum);
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * p->length);
  iAP2SessionPacketDestroy(p);
}
BENCHMARK(BM_Parse1000);

void BM_EventThreadPayloads(benchmark::State& state) {
  iap2test::Host host;
  host.setQueueCapacity(4096);
  iAP2SessionSetUsedThread(1);
  host.session()->sessionThread = iAP2SessionInit(host.link());
  std::vector<uint8_t> payload(size_t(state.range(0)), 0x5A);
  uint64_t sent = 0;
  gHandled = 0;
  for (auto _ : state) {
    while (iAP2SessionDispatchMsg(host.link(), payload.data(), uint32_t(payload.size()), 1) != 1) {
      std::this_thread::yield();  // queue full: let the event thread catch up
    }
    ++sent;
  }
  while (gHandled.load() < sent) std::this_thread::yield();
  iAP2SessionDeinit(host.session()->sessionThread);
  host.session()->sessionThread = nullptr;
  state.counters["payloads/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(sent * payload.size()));
}
BENCHMARK(BM_EventThreadPayloads)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

extern "C" {
int8_t iAP2ControlSessionHandleMsg(iAP2Link_st*, uint8_t*, uint32_t, uint8_t) {
  gHandled++;
  return 1;
}
int8_t iAP2FileSessionHandleMsg(iAP2Link_st*, uint8_t*, uint32_t) { return 0; }
int8_t iAP2EASessionHandleMsg(iAP2Link_st*, uint8_t*, uint32_t, uint8_t) { return 0; }
}

BENCHMARK_MAIN();
