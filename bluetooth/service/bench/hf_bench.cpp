// The hands-free AT result dispatcher over a mixed table of phone lines
// (events go to a hook that frees them), and the SCO loop-back callback.
#include <benchmark/benchmark.h>
#include <btservice/hf.h>
#include <ovk/bt.h>
#include <ovk/kittest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts events since the reset before the timed loop and is reported as a total, not as a rate.
size_t g_events = 0;
// Stands in for the receiver of external sends, so it owns each message and must free it by its
// class.
void Hook(uint16_t, uint16_t primClass, void* m) {
  g_events++;
  OvkKitMessageFree(primClass, m);
}

void BM_HfAtResultDispatch(benchmark::State& state) {
  OvkSchedExternalSendSet(Hook);
  static OvkBtHfInstance inst;
  // The instance is static and the library may call this function several times, so what an
  // earlier run left is wiped first.
  memset(&inst, 0, sizeof inst);
  inst.appQueue = OVK_SCHED_QUEUE_NONE;
  OvkBtHfConnection& c = inst.connections[0];
  c.used = 1;
  c.connection = 1;
  c.flags = 1;
  c.state = 8;
  const char* names[] = {"service", "call", "callsetup", "callheld", "signal", "roam", "battchg"};
  // Hands-free indicator numbers count from 1, so "+CIEV: 3,1" refers to the third name,
  // callsetup.
  for (int i = 0; i < 7; i++) strcpy(c.indicators[i], names[i]);
  c.indicatorCount = 7;
  inst.current = &c;
  const std::vector<std::string> lines = {
      "\r\n+CIEV: 3,1\r\n",         "\r\nRING\r\n",
      "\r\n+CLIP: \"+4930123456\",145\r\n", "\r\nOK\r\n",
      "\r\n+CIEV: 2,1\r\n",         "\r\n+CIEV: 3,0\r\n",
      "\r\n+CLCC: 1,1,0,0,0,\"+4930123456\",145\r\n", "\r\n+CME ERROR: 30\r\n",
      "\r\n+VGS: 9\r\n",            "\r\n+XAPL=iPhone,2\r\n",
      "\r\n+BSIR: 1\r\n",           "\r\n+CIEV: 5,4\r\n",
  };
  size_t n = 0;
  g_events = 0;
  for (auto _ : state) {
    const std::string& l = lines[n++ % lines.size()];
    // Set again before each line, so that one which changes these fields does not alter the work
    // done for the next.
    c.callListOutstanding = 1;
    c.pending = 0x0018;
    benchmark::DoNotOptimize(HfAtResultDispatch(&inst, l.data(), (uint32_t)l.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = (double)g_events;
  OvkSchedExternalSendSet(nullptr);
}
BENCHMARK(BM_HfAtResultDispatch);

void BM_ScoLoopback(benchmark::State& state) {
  const size_t size = (size_t)state.range(0);
  // Three header bytes and then the payload. The third header byte carries the payload size, which
  // therefore must not exceed 255; 240 gives a packet of 243 bytes.
  std::vector<uint8_t> packet(3 + size, 0x5A);
  packet[0] = 0x42;
  packet[1] = 0x00;
  packet[2] = (uint8_t)size;
  int64_t n = 0;
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(OvkMemAlloc(packet.size()));
    memcpy(p, packet.data(), packet.size());
    OvkAndroidHfScoDataCallback(p);  // handed over to the transport
    // Clears the record now and then so that it does not grow with the iteration count. At 243
    // bytes a packet, 4096 of them are just under a megabyte.
    if (++n % 4096 == 0) ovk::test::KitReset();  // the transport's record
  }
  ovk::test::KitReset();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)packet.size());
}
BENCHMARK(BM_ScoLoopback)->Arg(60)->Arg(240);

}  // namespace
BENCHMARK_MAIN();
