// The A2DP sink's media path over a running service: kit media events to
// bytes read by the audio client on the sink socket, with a client that
// keeps up (packets/s, p50/p99 latency) and with one that does not (packets
// dropped, and the latency of a signalling answer meanwhile).
#include <benchmark/benchmark.h>
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "av_sink_phone.h"
#include "ipc_client.h"

namespace {

using namespace avsinktest;
using Clock = std::chrono::steady_clock;
// Queue id that the client's requests carry and to which the constructor sends its probe message.
constexpr uint16_t kQueue = 0x4016;
// Payload bytes of a media packet. The client reads 16 bytes more for each, 616 in all.
constexpr size_t kPayload = 600;

std::mutex g_mu;
std::condition_variable g_cv;
int g_powerConfirms = 0;
// Takes one message per call. Power confirms are counted under g_mu, which the waiting constructor
// also holds when it looks at the count; whatever the type, the message is freed here.
void PowerConfirms(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  if (primClass == OVK_ANDROID_CONTROL_PRIM &&
      *static_cast<uint16_t*>(m) == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_powerConfirms++;
    g_cv.notify_all();
  }
  ServiceMessageFree(primClass, m);
}
void NoInit(void** instance) { *instance = nullptr; }
void Drain(void**) {
  uint16_t c;
  void* m;
  while (OvkSchedMessageGet(&c, &m)) ServiceMessageFree(c, m);
}

// Reads exactly n bytes, as one recv may return only part of a packet. The timeout applies to each
// wait and not to the whole read; a timeout, an error or a closed socket gives false.
bool ReadAll(int fd, uint8_t* buf, size_t n, int timeoutMs = 5000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// A running service with one phone streaming to the audio client.
struct Service {
  std::unique_ptr<hu::test::TempRoot> root;
  std::unique_ptr<ovk::test::SchedRunner> runner;
  btipc::Client android, sink;
  bool ok = false;

  template <class T>
  bool Request(uint16_t type, void (*fill)(T*)) {
    auto* m = static_cast<T*>(btipc::NewMessage(OVK_ANDROID_AV_SINK_PRIM, type, kQueue));
    if (!m) return false;
    if (fill) fill(m);
    // The message stays with this function, so it is freed whether or not the send worked.
    bool sent = android.send(22, OVK_ANDROID_AV_SINK_PRIM, m);
    ConverterFreeMessage(OVK_ANDROID_AV_SINK_PRIM, m);
    return sent;
  }
  // Reads until a message of the wanted type arrives and discards the others, so answers must be
  // awaited in the order they come. It gives up after 16 messages or 5 seconds without one.
  bool Until(uint16_t type) {
    for (int i = 0; i < 16; i++) {
      auto f = android.receive(5000);
      if (!f) return false;
      if (f->type() == type) return true;
    }
    return false;
  }

  // Brings the service up step by step, each step waiting for the one before. A failed step
  // returns early and leaves ok false; the destructor still runs, so callers need only check ok.
  Service() {
    root = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    ovk::test::KitBindTask("OVK_ANDROID_HF_HANDLER", NoInit, Drain, PowerConfirms);
    K().reset();
    InstallPhoneRules();
    OvkSchedInit(0, 2, 8192);
    SetConverterRegistry(RegisterInterfaceConverters());
    peer_com_init();
    if (!android.connect() || !android.registerFor(22, 0, OVK_ANDROID_AV_SINK_PRIM)) return;
    // The client's registration reaches the service some time after registerFor returns, so a
    // probe is sent until it gets through, with a 20 ms wait between at most 250 tries. The
    // delivered probe is then read away so that Until does not meet it later.
    for (int i = 0; i < 250; i++) {
      if (peer_put_message_by_socket(kQueue, OVK_ANDROID_AV_SINK_PRIM,
                                     btipc::NewMessage(OVK_ANDROID_AV_SINK_PRIM, 0x8005))) {
        android.receive(5000);
        break;
      }
      android.receive(20);
    }
    runner = std::make_unique<ovk::test::SchedRunner>();
    {
      std::unique_lock<std::mutex> lock(g_mu);
      // The count is global and goes on from one Service to the next, so the wait compares it with
      // its value before the request. g_mu is held from this read until wait_for releases it, so a
      // quick confirm cannot be missed.
      int before = g_powerConfirms;
      ovk::test::KitInject(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                           OvkAndroidControlPowerStateChangeReqNew(
                               ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 2, 0, 0));
      if (!g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_powerConfirms > before; }))
        return;
    }
    // The loop that follows waits until the service has taken the connection, so that media does
    // not start before there is a client to receive it.
    if (!sink.connect(IPC_A2DP_SINK_SOCKET_PATH)) return;
    while (peer_a2dpsink_client() < 0) std::this_thread::yield();
    // Each request waits for its answer before the next: 0x0000 for 0x8000, 0x0001 for 0x800d,
    // 0x0007 for 0x8008. Only the last answer sets ok.
    Request<AvSinkMsg0000>(0x0000, [](AvSinkMsg0000* m) { m->a = 2; });
    if (!Until(0x8000)) return;
    Request<AvSinkMsg0001>(0x0001, [](AvSinkMsg0001* m) { m->addr = kPhone; });
    if (!Until(0x800d)) return;
    Request<AvSinkMsg0007>(0x0007, [](AvSinkMsg0007* m) {
      m->addr = kPhone;
      m->a = kHandle;
    });
    ok = Until(0x8008);
  }
  ~Service() {
    // The clients go first, then the runner, so that nothing is being scheduled when the socket
    // layer and the scheduler are taken down. The registry is detached before it is destroyed.
    android.close();
    sink.close();
    runner.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
  }
  // Injects one media event as the kit would deliver it. The payload is a separate kit allocation,
  // zeroed except for the packet number n in its first 4 bytes.
  void Media(uint32_t n) {
    auto* c = Kit<OvkBtAvPrim800d>(0x800d);
    c->handle = kHandle;
    c->length = kPayload;
    c->payload = static_cast<uint8_t*>(OvkMemAlloc(kPayload));
    memset(c->payload, 0, kPayload);
    memcpy(c->payload, &n, sizeof n);
    ovk::test::KitInject(SinkQueue(), OVK_BT_AV_PRIM, c);
  }
};

// Sorts v in place and picks by rank: with 200 values, 0.99 gives index 198. The min keeps p = 1
// inside the vector, and an empty one gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

void BM_MediaToFastClient(benchmark::State& state) {
  Service s;
  if (!s.ok) return state.SkipWithError("no stream");
  std::vector<double> latencies;
  uint8_t buf[16 + kPayload];
  uint32_t n = 0;
  for (auto _ : state) {
    // Only one packet is under way at a time, so each sample is the full path from the injected
    // event to the last byte read, with no queueing behind other packets.
    auto t0 = Clock::now();
    s.Media(n++);
    if (!ReadAll(s.sink.fd(), buf, sizeof buf)) return state.SkipWithError("packet lost");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)sizeof buf);
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_MediaToFastClient)->Unit(benchmark::kMicrosecond);

// The client reads nothing while a burst arrives, then takes what is there.
void BM_MediaToSlowClient(benchmark::State& state) {
  Service s;
  if (!s.ok) return state.SkipWithError("no stream");
  const uint32_t burst = (uint32_t)state.range(0);
  double dropped = 0, answers = 0, answerUs = 0;
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    for (uint32_t i = 0; i < burst; i++) s.Media(i);
    // The clock starts once the burst is injected and before the client reads a byte, so it shows
    // how long a signalling answer takes while the media client is stalled.
    auto t0 = Clock::now();
    s.Request<AvSinkMsg0005>(0x0005, [](AvSinkMsg0005* m) { m->addr = kPhone; });
    if (!s.Until(0x8006)) return state.SkipWithError("no answer");
    answerUs += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    answers++;
    // Lets the service finish the burst first; otherwise packets still to be handled would be
    // counted as dropped.
    ovk::test::KitWaitIdle();
    size_t got = 0;
    for (;;) {
      ssize_t r = recv(s.sink.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r <= 0) break;
      got += (size_t)r;
    }
    // Packets are derived from the bytes received: with a burst of 1000, 246400 bytes are 400
    // packets of 616, so 600 were dropped. A packet cut short counts as a fraction.
    dropped += burst - (double)got / (16 + kPayload);
  }
  state.counters["dropped_per_burst"] = dropped / (double)state.iterations();
  state.counters["answer_us"] = answers ? answerUs / answers : 0;
}
// The number of rounds is fixed at 5, each a burst of 1000 packets, instead of being left to the
// library's timing.
BENCHMARK(BM_MediaToSlowClient)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
