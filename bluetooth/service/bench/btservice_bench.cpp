// Scheduler delivery, timers and the converter engine.
#include <benchmark/benchmark.h>
#include <btservice/codec_engine.h>
#include <btservice/records/gatt.h>
#include <ovk/kittest.h>
#include <ovk/sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Table passes its address to the task registration, and the benchmarks post to the number it
// holds afterwards.
uint16_t g_sinkQueue = 0xFFFF;
// Messages finished since the program began, never reset. It is atomic so that a target can be
// computed without the lock, yet it is raised under g_mu so that a waiter about to sleep cannot
// miss the notify.
std::atomic<uint64_t> g_handled{0};
// Written by the sink before it raises g_handled, so once WaitHandled has seen its target the
// value belongs to the message just sent. It holds a delivery time for op 1 and the time of the
// whole loop for op 2.
std::atomic<int64_t> g_latencyNs{0};
std::mutex g_mu;
std::condition_variable g_cv;

// One message layout serves three benchmarks: sentNs matters to op 1 and pairs to op 2.
struct Stamp {
  uint16_t type;
  int op;  // 0 count, 1 ping (latency), 2 timer set/cancel pairs
  int64_t sentNs;
  int pairs;
};

void NoTimer(uint16_t, void*) {}

// Takes one message per call and returns if there is none. Any measurement is stored first, then
// the message is freed, and only then is it counted.
void SinkHandler(void**) {
  uint16_t c;
  void* m;
  if (!OvkSchedMessageGet(&c, &m)) return;
  auto* s = static_cast<Stamp*>(m);
  if (s->op == 1)
    g_latencyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      Clock::now().time_since_epoch()).count() - s->sentNs;
  if (s->op == 2) {
    auto t0 = Clock::now();
    // Each timer is cancelled before the next is set, so the loop never has more than one of its
    // own pending. The loop runs inside the task, which keeps message delivery out of the measured
    // time.
    for (int i = 0; i < s->pairs; i++) {
      uint32_t id = OvkSchedTimerSet(1000000, NoTimer, 0, nullptr);
      OvkSchedTimerCancel(id, nullptr, nullptr);
    }
    g_latencyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
  // Freed before the count goes up, so a benchmark that sees its target knows these messages have
  // been released.
  OvkMemFree(m);
  std::lock_guard<std::mutex> lock(g_mu);
  g_handled++;
  g_cv.notify_all();
}
// Frees what is still queued at shutdown, as the handler will not see it any more.
void SinkDeinit(void**) {
  uint16_t c;
  void* m;
  while (OvkSchedMessageGet(&c, &m)) OvkMemFree(m);
}
void Table(OvkSched* s) {
  OvkSchedTaskRegister(&g_sinkQueue, nullptr, SinkDeinit, SinkHandler, "SINK", s, 0);
}

struct Running {
  Running() {
    // The table has to be set before OvkSchedInit so that the sink is registered and g_sinkQueue
    // is valid when the first benchmark posts.
    ovk::test::KitTableSet(Table);
    OvkSchedInit(0, 2, 8192);
    runner = std::make_unique<ovk::test::SchedRunner>();
  }
  ~Running() {
    // Stops the runner before the scheduler is torn down; leaving it to the member's own
    // destructor would reverse that order.
    runner.reset();
    OvkSchedDeinit();
    ovk::test::KitReset();
  }
  std::unique_ptr<ovk::test::SchedRunner> runner;
};

void WaitHandled(uint64_t n) {
  std::unique_lock<std::mutex> lock(g_mu);
  // The result is dropped, so after ten seconds the caller carries on even if the target was not
  // reached.
  g_cv.wait_for(lock, std::chrono::seconds(10), [n] { return g_handled >= n; });
}

Stamp* NewStamp(int op) {
  auto* s = static_cast<Stamp*>(OvkMemAlloc(sizeof(Stamp)));
  s->type = 0;
  s->op = op;
  // Read when the message is built, so the latency of op 1 covers the put, the time in the queue
  // and the start of the handler.
  s->sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  Clock::now().time_since_epoch()).count();
  s->pairs = 0;
  return s;
}

void BM_CrossThreadPutThroughput(benchmark::State& state) {
  Running running;
  const int batch = (int)state.range(0);
  for (auto _ : state) {
    // The sink is idle here because the previous pass waited for its whole batch. With 3000
    // handled and a batch of 1000 the target is 4000.
    uint64_t target = g_handled + batch;
    // Every message needs its own allocation since the handler frees it, so the figure includes
    // allocating and freeing as well as delivery.
    for (int i = 0; i < batch; i++) OvkSchedMessagePut(g_sinkQueue, 1, NewStamp(0));
    WaitHandled(target);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CrossThreadPutThroughput)->Arg(1000)->UseRealTime();

void BM_CrossThreadPutLatency(benchmark::State& state) {
  Running running;
  for (auto _ : state) {
    uint64_t target = g_handled + 1;
    OvkSchedMessagePut(g_sinkQueue, 1, NewStamp(1));
    WaitHandled(target);
    // Reports the sink's own measurement, which leaves out the time to wake this thread again.
    // 2500 ns becomes 0.0000025 s.
    state.SetIterationTime((double)g_latencyNs.load() / 1e9);
  }
}
BENCHMARK(BM_CrossThreadPutLatency)->UseManualTime();

void BM_TimerSetCancel(benchmark::State& state) {
  Running running;
  // Many pairs per message spread the cost of the two clock reads thinly. The item count below
  // multiplies by the same number, so the rate is per pair.
  const int pairs = 1000;
  for (auto _ : state) {
    uint64_t target = g_handled + 1;
    Stamp* s = NewStamp(2);
    s->pairs = pairs;
    OvkSchedMessagePut(g_sinkQueue, 1, s);
    WaitHandled(target);
    state.SetIterationTime((double)g_latencyNs.load() / 1e9);  // 1000 pairs
  }
  state.SetItemsProcessed(state.iterations() * pairs);
}
BENCHMARK(BM_TimerSetCancel)->UseManualTime();

// Ten fields of most kinds.
struct TenField {
  uint16_t type, queue;
  uint32_t handle;
  OvkBdAddr addr;
  uint8_t flags;
  uint8_t uuid[16];
  char* name;
  uint16_t len;
  uint8_t* data;
  uint8_t* ucs2;
};
// The table that sizing, writing, reading and freeing all go through. The data row names len as
// its length, so len must match the block behind data.
BT_RECORD(kTenField, TenField, BT_U16(TenField, type), BT_U16(TenField, queue),
          BT_U32(TenField, handle), BT_ADDR(TenField, addr), BT_U8(TenField, flags),
          BT_BYTES(TenField, uuid), BT_STR(TenField, name), BT_U16(TenField, len),
          BT_DATA(TenField, data, len), BT_UCS2(TenField, ucs2));

// Every pointer gets an allocation of its own, because btcodec::Free releases the record together
// with the blocks its fields point to.
TenField* MakeTen() {
  auto* m = static_cast<TenField*>(OvkMemAlloc(sizeof(TenField)));
  // Clears flags and uuid, which get no value below.
  memset(m, 0, sizeof *m);
  m->type = 0x8001;
  m->queue = 0x4000;
  m->handle = 0x12345678;
  m->addr = {0x123456, 0x78, 0x9abc};
  m->name = OvkStrDup("head unit bench device");
  m->len = 64;
  m->data = static_cast<uint8_t*>(OvkMemAlloc(64));
  memset(m->data, 0x5a, 64);
  m->ucs2 = OvkUtf8ToUcs2("bench");  // any 16-bit units ending in a zero unit
  return m;
}

void BM_EngineEncode(benchmark::State& state) {
  TenField* m = MakeTen();
  std::vector<uint8_t> buf(btcodec::Size(kTenField, m));
  for (auto _ : state) {
    // Sized again in each pass although the record does not change, so the figure covers a full
    // encode: sizing, then writing.
    uint32_t size = btcodec::Size(kTenField, m);
    uint32_t offset;
    benchmark::DoNotOptimize(btcodec::Serialize(kTenField, buf.data(), &offset, m));
    benchmark::DoNotOptimize(size + offset);
  }
  btcodec::Free(kTenField, m);
}
BENCHMARK(BM_EngineEncode);

void BM_EngineDecode(benchmark::State& state) {
  TenField* m = MakeTen();
  std::vector<uint8_t> buf(btcodec::Size(kTenField, m));
  uint32_t length;
  btcodec::Serialize(kTenField, buf.data(), &length, m);
  // Decoding needs only the bytes in buf, so the source record can go before the loop.
  btcodec::Free(kTenField, m);
  for (auto _ : state) {
    void* back = btcodec::Deserialize(kTenField, buf.data(), length);
    benchmark::DoNotOptimize(back);
    // Freed inside the loop, so the time is that of a decode plus its release.
    btcodec::Free(kTenField, back);
  }
}
BENCHMARK(BM_EngineDecode);

// A large real row through the registry: GATT 0x0002 with count kit records
// of 12 bytes and count entries of 20 data bytes each (entries carry no
// placeholders).
struct GattListing {
  // The registry is created here with only the GATT codecs, so a GattListing must exist before any
  // converter call on class 0x0532.
  explicit GattListing(uint8_t count) {
    ConverterRegistryCreate();
    RegisterGattCodecs();
    // The count appears twice, once for each array. The pointers start as null and are filled in
    // below.
    m = {0x0002, 0x4013, 7, 1, 2, count, nullptr, count, nullptr};
    m.elements = static_cast<uint8_t*>(OvkMemAlloc(count * 12u));
    memset(m.elements, 0x3c, count * 12u);
    m.entries = static_cast<GattEntry0002*>(OvkMemAlloc(count * sizeof(GattEntry0002)));
    for (unsigned i = 0; i < count; i++) {
      // The 20 in the entry is the length of its data and must match the allocation beside it. At
      // the largest count, 255, this makes 5100 data bytes next to 3060 bytes of elements.
      m.entries[i] = {uint8_t(i), 3, 20, static_cast<uint8_t*>(OvkMemAlloc(20))};
      memset(m.entries[i].data, 0xa5, 20);
    }
  }
  // Releases each entry's data while the array holding the pointers still exists. The message is a
  // member and not a heap block, so its parts are freed one by one here.
  ~GattListing() {
    for (unsigned i = 0; i < m.count2; i++) OvkMemFree(m.entries[i].data);
    OvkMemFree(m.entries);
    OvkMemFree(m.elements);
    ConverterRegistryDestroy();
  }
  GattMsg0002 m;
};

void BM_GattEntryListEncode(benchmark::State& state) {
  GattListing l(uint8_t(state.range(0)));
  std::vector<uint8_t> buf(ConverterSizeOf(0x0532, &l.m));
  uint32_t length = 0;
  for (auto _ : state) {
    uint32_t size = ConverterSizeOf(0x0532, &l.m);
    benchmark::DoNotOptimize(ConverterSerialize(0x0532, &l.m, &length, buf.data()));
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations());
  // Uses the length from the last pass, which holds for all of them because the message never
  // changes.
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
// 255 is the largest count that fits the one-byte field.
BENCHMARK(BM_GattEntryListEncode)->Arg(1)->Arg(16)->Arg(255);

void BM_GattEntryListDecode(benchmark::State& state) {
  GattListing l(uint8_t(state.range(0)));
  std::vector<uint8_t> buf(ConverterSizeOf(0x0532, &l.m));
  uint32_t length = 0;
  ConverterSerialize(0x0532, &l.m, &length, buf.data());
  for (auto _ : state) {
    void* back = ConverterDeserialize(0x0532, length, buf.data());
    benchmark::DoNotOptimize(back);
    // A decoded message is a heap block from the converter, so it goes back through the registry
    // under the same class.
    ConverterFreeMessage(0x0532, back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(BM_GattEntryListDecode)->Arg(1)->Arg(16)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
