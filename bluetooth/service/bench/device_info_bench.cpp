// The channel search's walk over service records of growing size, and a
// remote version request through a running link with the kit confirming
// at once.
#include <benchmark/benchmark.h>
#include <btservice/converter.h>
#include <btservice/device_service.h>
#include <btservice/peer_com.h>
#include <btservice/records/device_service.h>
#include <btservice/tasks.h>
#include <ovk/btpairing.h>
#include <ovk/kittest.h>

#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "device_hooks.h"
#include "ipc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record whose protocol list holds `elements` data elements before the
// RFCOMM channel: {L2CAP, PSM}, then filler protocols, then {RFCOMM, 9}.
std::vector<uint8_t> Record(int elements) {
  // In SDP coding 0x35 opens a sequence with a one-byte length, 0x19 a 16-bit UUID and 0x09 a
  // 16-bit number.
  std::vector<uint8_t> inner = {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x03};
  // The first and last groups each take three from the count, and each filler stands for three
  // more. An argument of 10 gives one filler, 50 gives 14 and 200 gives 64.
  for (int i = 3; i + 3 <= elements - 3; i += 3)
    inner.insert(inner.end(), {0x35, 0x03, 0x19, 0x00, 0x08});
  inner.insert(inner.end(), {0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x09});
  // Uses the sequence form with a two-byte length, high byte first, because the longest list
  // outgrows one byte: 200 elements make 335 bytes, written 0x01 0x4F.
  std::vector<uint8_t> list = {0x36, (uint8_t)(inner.size() >> 8), (uint8_t)inner.size()};
  list.insert(list.end(), inner.begin(), inner.end());
  // Counts everything after the length field itself: ten fixed bytes and the list. For 10 elements
  // that is 10 + 23 = 33 in a record of 35 bytes. Unlike the list's length it is stored low byte
  // first.
  uint16_t n = (uint16_t)(10 + list.size());
  std::vector<uint8_t> v = {(uint8_t)n, (uint8_t)(n >> 8), 1, 0, 1, 0, 4, 0, 0, 0, 0, 0};
  v.insert(v.end(), list.begin(), list.end());
  return v;
}

void BM_SdpChannelWalk(benchmark::State& state) {
  std::vector<uint8_t> v = Record((int)state.range(0));
  for (auto _ : state) {
    // Cleared in each pass so that an earlier result cannot satisfy the check. The channel is the
    // last element, so finding 9 shows that the walk got past every filler.
    uint32_t channel = 0;
    bool found = devsvc::ChannelOfValue(v.data(), (uint16_t)v.size(), &channel);
    if (!found || channel != 9) {
      state.SkipWithError("channel not found");
      break;
    }
    benchmark::DoNotOptimize(channel);
  }
  state.counters["records_per_s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SdpChannelWalk)->Arg(10)->Arg(50)->Arg(200);

uint16_t DeviceService() { return ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER"); }
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  // Zeroed so that fields the caller leaves alone have a known value.
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}
// This and the next two rules play the controller: each answers its request by posting straight to
// the device service's queue.
void LocalAddress(const ovk::test::KitRequest&) {
  OvkSchedMessagePut(DeviceService(), OVK_BT_CM_PRIM, New<OvkBtCmPrim8601>(0x8601));
}
void ScanWritten(const ovk::test::KitRequest&) {
  OvkSchedMessagePut(DeviceService(), OVK_BT_CM_PRIM, New<OvkBtCmPrim850c>(0x850C));
}
void RemoteVersion(const ovk::test::KitRequest&) {
  auto* m = New<OvkBtCmPrim870a>(0x870A);
  m->lmpVersion = 4;
  m->manufacturer = 15;
  m->supplier = 0x000C;
  OvkSchedMessagePut(DeviceService(), OVK_BT_CM_PRIM, m);
}

void BM_RemoteVersionRequest(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  hu_mkdirs("/data/meridal", 0775);
  ovk::test::KitReset();
  TaskTableTmQuasmiteInitSet(nullptr);
  // Set before the scheduler starts, so the requests made while switching on are answered too.
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0014, LocalAddress);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0017, ScanWritten);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x022C, RemoteVersion);
  OvkSchedInit(0, 2, 8192);
  SetConverterRegistry(RegisterInterfaceConverters());
  peer_com_init();
  auto runner = std::make_unique<ovk::test::SchedRunner>();
  {
    // The client lives in an inner block so that its connection is gone before the runner and the
    // peer link are torn down.
    btipc::Client c;
    c.connect();
    c.registerFor(0, 0, DEVICE_SERVICE_PRIM);
    c.sendPayload(0, DEVICE_SERVICE_PRIM, btipc::Payload(0x0000, 0xB100));
    auto on = c.receive(5000);
    // Once an error is set the library skips the timed loop, but the teardown below still runs.
    if (!on || on->type() != 0x8000) state.SkipWithError("not switched on");
    // The rest of switching on: the control task's announcements, if any.
    while (c.receive(200)) {
    }
    // Built once and sent unchanged in every pass. The queue of announcements was drained first,
    // so the next frame received should be the 0x801C answer.
    btipc::Bytes request = btipc::Payload(0x001C, 0xB100, {1, 0, 0, 0, 0x22, 0x11, 0x00});
    std::vector<double> us;
    for (auto _ : state) {
      auto t0 = Clock::now();
      c.sendPayload(0, DEVICE_SERVICE_PRIM, request);
      auto f = c.receive(5000);
      if (!f || f->type() != 0x801C) {
        state.SkipWithError("no answer");
        break;
      }
      // Each round trip is kept by itself, as percentiles cannot be drawn from the library's total
      // time.
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      // With 200 samples the sorted positions read are 100 and 198.
      state.counters["p50_us"] = us[us.size() / 2];
      state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    state.SetItemsProcessed(state.iterations());
  }
  runner.reset();
  peer_com_deinit();
  OvkSchedDeinit();
  SetConverterRegistry(nullptr);
  ConverterRegistryDestroy();
  ovk::test::KitReset();
}
BENCHMARK(BM_RemoteVersionRequest)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
