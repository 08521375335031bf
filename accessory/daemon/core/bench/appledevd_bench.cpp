// Round trips through the client library against a running daemon: HELLO
// and GET_CONFIG latency (p50, p99) and requests per second with 20 clients.
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One daemon for the whole run, on its own thread under a scratch root.
class Daemon {
 public:
  Daemon() {
    hu::log_set_stderr(false);
    hu_mkdirs("/etc", 0755);
    std::ofstream(hu::path("/etc/appledevd-orlenta.cfg"))
        << "[System Info]\nacc_name=Bench accessory\n";
    appledevd_set_ready_hook(
        [](ipod_daemon_context* ctx, void* arg) {
          auto* self = static_cast<Daemon*>(arg);
          std::lock_guard<std::mutex> lk(self->mu_);
          self->ctx_ = ctx;
          self->cv_.notify_all();
        },
        this);
    thread_ = std::thread([] {
      char name[] = "appledevd";
      char* argv[] = {name, nullptr};
      appledevd_main(1, argv);
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ctx_ != nullptr; });
  }
  ~Daemon() {
    if (ctx_) event_base_loopbreak(ctx_->base);
    thread_.join();
  }

 private:
  hu::test::TempRoot root_;
  std::mutex mu_;
  std::condition_variable cv_;
  ipod_daemon_context* ctx_ = nullptr;
  std::thread thread_;
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// One request and its reply; false when none came.
bool round_trip(jxq_ipod_client* c, int code, serialize_value* payload) {
  _IPodClientPacket* p = jxq_ipod_packet_new();
  p->opcode = static_cast<uint16_t>(code);
  p->data = payload;
  jxq_ipod_send_packet(c, p);
  uint16_t tid = p->transfer_id;
  serialize_free(payload);
  free(p);
  _IPodClientPacket* r = jxq_ipod_wait_for_tid(c, tid);
  bool ok = r != nullptr;
  jxq_ipod_packet_free(r);
  return ok;
}

serialize_value* get_config_request() {
  serialize_value* a = serialize_array();
  serialize_array_add(a, serialize_string("acc_name"));
  return a;
}

void latency(benchmark::State& state, int code) {
  daemon();
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) {
    state.SkipWithError("no daemon");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = round_trip(c, code, code == IPOD_FN_GET_CONFIG ? get_config_request() : nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!ok) state.SkipWithError("no reply");
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  jxq_ipod_close(c);
}

void BM_HelloRoundTrip(benchmark::State& state) { latency(state, IPOD_FN_HELLO); }
void BM_GetConfigRoundTrip(benchmark::State& state) { latency(state, IPOD_FN_GET_CONFIG); }

// 20 clients, each sending GET_CONFIG requests one after another.
void BM_TwentyClients(benchmark::State& state) {
  daemon();
  constexpr int kClients = 20;
  constexpr int kPerClient = 200;
  std::vector<jxq_ipod_client*> clients;
  for (int i = 0; i < kClients; i++) {
    jxq_ipod_client* c = jxq_ipod_connect(nullptr);
    if (!c) {
      state.SkipWithError("no daemon");
      for (auto* x : clients) jxq_ipod_close(x);
      return;
    }
    clients.push_back(c);
  }
  int64_t total = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto* c : clients) {
      threads.emplace_back([c, &failed] {
        for (int k = 0; k < kPerClient; k++)
          if (!round_trip(c, IPOD_FN_GET_CONFIG, get_config_request())) failed++;
      });
    }
    for (auto& t : threads) t.join();
    total += kClients * kPerClient;
  }
  if (failed) state.SkipWithError("lost replies");
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  for (auto* c : clients) jxq_ipod_close(c);
}

BENCHMARK(BM_HelloRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_GetConfigRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TwentyClients)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
