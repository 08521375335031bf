// The device service's list is unbounded and walked linearly: search
// results into lists of growing size, and the purge at a search's end.
#include <benchmark/benchmark.h>
#include <btservice/converter.h>
#include <btservice/device_service.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <ovk/btdevice.h>

#include <cstring>

#include "device_hooks.h"

namespace {

void Drop(uint16_t, uint16_t primClass, void* message) { ServiceMessageFree(primClass, message); }

OvkBdAddr Addr(uint32_t i) { return OvkBdAddr{i & 0xFFFFFF, 0x11, 0x2233}; }

void* Result(uint32_t i) {
  auto* r = static_cast<OvkBtSdPrim8001*>(OvkMemAlloc(sizeof(OvkBtSdPrim8001)));
  memset(r, 0, sizeof *r);
  r->type = 0x8001;
  r->addr = Addr(i);
  r->classOfDevice = 0x240404;
  r->rssi = -50;
  static const uint8_t kName[] = {6, 9, 'P', 'h', 'o', 'n', 'e'};
  r->infoLength = sizeof kName;
  r->info = static_cast<uint8_t*>(OvkMemDup(kName, sizeof kName));
  r->kind = 0x18;
  return r;
}

// Announcements are freed as the socket link would, with their converters.
struct Registry {
  Registry() { SetConverterRegistry(RegisterInterfaceConverters()); }
} g_registry;

void BM_SearchResultIntoList(benchmark::State& state) {
  OvkSchedExternalSendSet(Drop);
  devsvc::DeviceServiceInstance* inst = devsvc::NewBareInstance();
  devsvc::SetOn(inst, true);
  const uint32_t n = (uint32_t)state.range(0);
  for (uint32_t i = 0; i < n; i++) devsvc::Handle(inst, OVK_BT_SD_PRIM, Result(i));
  uint32_t i = 0;
  for (auto _ : state) {
    // A device already listed: the walk, the state change and the name.
    devsvc::Handle(inst, OVK_BT_SD_PRIM, Result(i));
    i = (i + 1) % n;
  }
  state.SetItemsProcessed(state.iterations());
  devsvc::FreeBareInstance(inst);
  OvkSchedExternalSendSet(nullptr);
}
BENCHMARK(BM_SearchResultIntoList)->Arg(10)->Arg(100)->Arg(1000);

void BM_PurgeThousandTemporaries(benchmark::State& state) {
  OvkSchedExternalSendSet(Drop);
  devsvc::DeviceServiceInstance* inst = devsvc::NewBareInstance();
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < 1000; i++)
      devsvc::OvkAndroidDeviceServiceSetDeviceState(inst, Addr(i), 0x80000000u, ~0u, false);
    state.ResumeTiming();
    devsvc::OvkAndroidDeviceServicePurgeTemporaryDevices(inst);
  }
  devsvc::FreeBareInstance(inst);
  OvkSchedExternalSendSet(nullptr);
}
BENCHMARK(BM_PurgeThousandTemporaries);

}  // namespace
BENCHMARK_MAIN();
