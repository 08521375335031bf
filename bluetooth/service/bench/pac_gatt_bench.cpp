// The phonebook listing parser over listings of 10 to 5000 cards, and one
// GATT read request through the running GATT task: from the request put on
// its queue to the kit's read request taken and the immediate answer sent.
#include <benchmark/benchmark.h>
#include <btservice/converter.h>
#include <btservice/gatt.h>
#include <btservice/pac.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <ovk/kittest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Times two separate paths. The parser benchmark builds its text once, before the timed loop. The
// GATT benchmark injects one request at a time and sleeps until KitRead and AnswerHook have both
// raised their counters in g_seen, so requests never overlap. Its hooks and task table are set
// before the runner starts.
std::string Listing(int cards) {
  std::string s =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\r\n"
      "<vCard-listing version=\"1.0\">\r\n";
  // Adding 1000 keeps the number's tail at four digits: card 0 ends in 1000, card 4999 in 5999.
  for (int i = 0; i < cards; i++)
    s += "  <card handle=\"" + std::to_string(i) + ".vcf\" name=\"Surname" + std::to_string(i) +
         ";Given\" number=\"+49301234" + std::to_string(1000 + i) + "\"/>\r\n";
  return s + "</vCard-listing>\r\n";
}

void BM_PacParseListing(benchmark::State& state) {
  const std::string listing = Listing((int)state.range(0));
  const auto* d = reinterpret_cast<const uint8_t*>(listing.data());
  size_t entries = 0;
  for (auto _ : state) {
    auto e = pac::ParseListing(d, listing.size());
    // Items are parsed entries, not listings: three passes that yield 10 entries each report 30.
    entries += e.size();
    benchmark::DoNotOptimize(e.data());
  }
  state.SetItemsProcessed((int64_t)entries);
  state.SetBytesProcessed(state.iterations() * (int64_t)listing.size());
}
BENCHMARK(BM_PacParseListing)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);

// Meeting point of the scheduler thread and the bench loop.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t kit = 0, answers = 0;
} g_seen;

void AnswerHook(uint16_t, uint16_t primClass, void* m) {
  // The type must be read before the free below releases the message; messages of other kinds are
  // freed too but not counted.
  bool answer = primClass == OVK_ANDROID_GATT_PRIM && *static_cast<uint16_t*>(m) == 0x800c;
  ServiceMessageFree(primClass, m);
  if (!answer) return;
  std::lock_guard<std::mutex> lock(g_seen.mu);
  g_seen.answers++;
  g_seen.cv.notify_all();
}
void KitRead(const ovk::test::KitRequest&) {
  std::lock_guard<std::mutex> lock(g_seen.mu);
  g_seen.kit++;
  g_seen.cv.notify_all();
}
void GattOnly(OvkSched* s) {
  OvkSchedTaskRegister(&OvkBtGattQueue, OvkKitTaskInit, OvkKitTaskDeinit, OvkKitTaskHandler,
                       "OVK_BT_GATT", s, 0);
  OvkSchedTaskRegister(&OvkAndroidGattQueue, OvkAndroidGattInit, OvkAndroidGattDeinit,
                       OvkAndroidGattHandler, "OVK_ANDROID_GATT_HANDLER", s, 0);
}

void BM_GattReadRequest(benchmark::State& state) {
  ovk::test::KitReset();
  ovk::test::KitTableSet(GattOnly);
  SetConverterRegistry(RegisterInterfaceConverters());
  OvkSchedExternalSendSet(AnswerHook);
  OvkSchedInit(0, 2, 8192);
  ovk::test::KitRuleSet(OVK_BT_GATT_PRIM, 0x0011, KitRead);
  std::vector<double> us;
  {
    ovk::test::SchedRunner runner;
    uint64_t n = 0;
    for (auto _ : state) {
      auto* r = static_cast<GattMsg000a*>(OvkMemAlloc(sizeof(GattMsg000a)));
      memset(r, 0, sizeof *r);
      r->type = 0x0d;
      r->queue = 0xB201;
      r->a = 1;
      r->b = 0x40;
      // Cycles through 0 to 255; request 256 uses 0 again.
      r->c = (uint16_t)(n & 0xFF);
      // Started after the record is filled, so the percentiles leave out allocation and setup.
      auto t0 = std::chrono::steady_clock::now();
      ovk::test::KitInject(OvkAndroidGattQueue, OVK_ANDROID_GATT_PRIM, r);
      n++;
      std::unique_lock<std::mutex> lock(g_seen.mu);
      // The hooks may finish in either order, even before this wait begins; testing the totals
      // under the lock means no wake-up is lost.
      g_seen.cv.wait(lock, [&] { return g_seen.kit >= n && g_seen.answers >= n; });
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      lock.unlock();
      if (n % 4096 == 0) ovk::test::KitRequestsClear();
    }
    // Each read left a pending record; the task frees them at deinit.
    runner.stop();
  }
  OvkSchedDeinit();
  // The hook and the converter registry stay in place until the scheduler's deinit has returned.
  OvkSchedExternalSendSet(nullptr);
  SetConverterRegistry(nullptr);
  ConverterRegistryDestroy();
  ovk::test::KitReset();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 200 sorted samples this picks index 198, and the median above index 100.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> lock(g_seen.mu);
  // The next run counts n from 0 again, so leftover totals would end its waits early.
  g_seen.kit = g_seen.answers = 0;
}
// The loop mostly sleeps while the scheduler thread works, so its own CPU time would understate
// the cost.
BENCHMARK(BM_GattReadRequest)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
