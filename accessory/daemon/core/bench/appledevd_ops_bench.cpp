// Round trips of the protocol operations: client → daemon → device → reply.
// An iAP2 phone (simulated) on the Bluetooth socket answers START_LIB_UPDATE
// (a control message the link sends) and GET_PLAY_STATE (the now-playing
// state); an iAP1 device record takes PLAY through the marshalling to an
// engine stand-in that answers at once. p50/p99 per request, and state
// queries per second with 20 clients on the iAP2 phone.
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <appledevd/devices.h>
#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <event2/event.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "iap2sim/phone.h"

namespace {

// The iAP1 engine stand-in: the waiting client is answered "played".
int answering_engine(iap1_handler_msg* m, ipod_device_session* d) {
  if (!d || !d->session || m->type != 7) return 0;
  serialize_value* v = serialize_int(1);
  reply_client(d->session, 2, v);
  serialize_free(v);
  return 0;
}

class Rig {
 public:
  Rig() {
    hu::log_set_stderr(getenv("APPLEDEVD_BENCH_LOG") != nullptr);
    hu_mkdirs("/etc", 0755);
    hu_mkdirs("/dev/bus/usb/001", 0755);  // the USB transport wants its usbfs
    std::ofstream(hu::path("/etc/appledevd-orlenta.cfg")) << "[General]\nmax_iap_version=2\n";
    appledevd_set_iap1_handler(answering_engine);
    appledevd_set_ready_hook(
        [](ipod_daemon_context* ctx, void* arg) {
          auto* self = static_cast<Rig*>(arg);
          std::lock_guard<std::mutex> lk(self->mu_);
          self->ctx_ = ctx;
          self->cv_.notify_all();
        },
        this);
    thread_ = std::thread([] {
      char name[] = "appledevd", m[] = "-m", lib[] = APPLEDEVMEDIALIB;
      char* argv[] = {name, m, lib, nullptr};
      appledevd_main(3, argv);
    });
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ctx_ != nullptr; });
    }
    if (!ctx_) {
      why_ = "the daemon did not start";
      return;
    }
    fd_ = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    const char address[] = "00:11:22:33:44:55";
    if (fd_ < 0 || send(fd_, address, sizeof address, MSG_NOSIGNAL) != sizeof address) {
      why_ = "no Bluetooth socket";
      return;
    }
    phone_ = std::make_unique<iap2sim::Phone>(fd_);
    phone_->start();
    if (!phone_->identify() || !phone_->waitFor(0x5000)) {
      why_ = "the phone did not identify";
      return;
    }
    iap2sim::devmsg::NowPlaying n;
    n.hasPlayback = true;
    n.status = 1;
    n.elapsedMs = 1000;
    phone_->send(iap2sim::devmsg::nowPlaying(n));
    on_loop([this] {
      ipod_device_session* d = ipod_device_new(ctx_);
      snprintf(d->serial, sizeof d->serial, "%s", "IAP1");
      d->protocol_in_use = 1;
      d->session->extended = 1;
      pthread_mutex_lock(&ctx_->mutex);
      ipod_device_session** pp = &ctx_->devices;
      while (*pp) pp = &(*pp)->next;
      *pp = d;
      pthread_mutex_unlock(&ctx_->mutex);
      connected_ipod(ctx_, d);
    });
    ready_ = true;
  }
  ~Rig() {
    if (phone_) phone_->stop();
    phone_.reset();
    if (fd_ >= 0) close(fd_);
    if (ctx_) event_base_loopbreak(ctx_->base);
    thread_.join();
  }
  bool ready() const { return ready_; }
  const char* why() const { return why_; }

 private:
  void on_loop(std::function<void()> fn) {
    struct Task {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto* t = new Task{std::move(fn), {}, {}, false};
    timeval zero{0, 0};
    event_base_once(
        ctx_->base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
          auto* t = static_cast<Task*>(arg);
          t->fn();
          std::lock_guard<std::mutex> lk(t->mu);
          t->done = true;
          t->cv.notify_all();
        },
        t, &zero);
    {
      std::unique_lock<std::mutex> lk(t->mu);
      t->cv.wait_for(lk, std::chrono::seconds(5), [t] { return t->done; });
    }
    delete t;
  }

  hu::test::TempRoot root_;
  std::mutex mu_;
  std::condition_variable cv_;
  ipod_daemon_context* ctx_ = nullptr;
  std::thread thread_;
  std::unique_ptr<iap2sim::Phone> phone_;
  int fd_ = -1;
  bool ready_ = false;
  const char* why_ = "";
};

Rig& rig() {
  static Rig r;
  return r;
}

// A client bound to device `index` (0: the phone, 1: the iAP1 record).
jxq_ipod_client* bound(int index) {
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (c && jxq_ipod_open_session_sync(c, index) != 1) {
    jxq_ipod_close(c);
    return nullptr;
  }
  return c;
}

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

void latency(benchmark::State& state, int device, int code, const char* text) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  jxq_ipod_client* c = bound(device);
  if (!c) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = round_trip(c, code, text ? serialize_string(text) : nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!ok) {
      state.SkipWithError("no reply");
      break;
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  jxq_ipod_close(c);
}

void BM_Iap2StartLibUpdate(benchmark::State& s) { latency(s, 0, 22, "ML1"); }
void BM_Iap2GetPlayState(benchmark::State& s) { latency(s, 0, 46, nullptr); }
void BM_Iap1Play(benchmark::State& s) { latency(s, 1, 8, nullptr); }

void BM_Iap2StateQueriesTwentyClients(benchmark::State& state) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  constexpr int kClients = 20, kPerClient = 200;
  std::vector<jxq_ipod_client*> clients;
  for (int i = 0; i < kClients; i++)
    if (jxq_ipod_client* c = bound(0)) clients.push_back(c);
  if (clients.size() != kClients) {
    state.SkipWithError("clients not bound");
    for (auto* c : clients) jxq_ipod_close(c);
    return;
  }
  int64_t total = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto* c : clients)
      threads.emplace_back([c, &failed] {
        for (int k = 0; k < kPerClient; k++)
          if (!round_trip(c, 46, nullptr)) failed++;
      });
    for (auto& t : threads) t.join();
    total += kClients * kPerClient;
  }
  if (failed) state.SkipWithError("lost replies");
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  for (auto* c : clients) jxq_ipod_close(c);
}

BENCHMARK(BM_Iap2StartLibUpdate)->Iterations(300)->UseRealTime();
BENCHMARK(BM_Iap2GetPlayState)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Iap1Play)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Iap2StateQueriesTwentyClients)->Iterations(3)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
