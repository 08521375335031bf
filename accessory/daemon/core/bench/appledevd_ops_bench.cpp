// Round trips of the protocol operations: client → daemon → device → reply.
// An iAP2 phone (simulated) on the Bluetooth socket answers START_LIB_UPDATE
// (a control message the link sends) and GET_PLAY_STATE (the now-playing
// state); a simulated device that only speaks iAP1, on the same socket,
// takes PLAY through the marshalling, the iAP1 engine and its executor
// (paused again between plays, untimed). p50/p99 per request, and state
// queries per second with 20 clients on the iAP2 phone.
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <appledevd/devices.h>
#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <event2/event.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <iap1/iap1.h>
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

#include "iap1sim/device_sim.h"
#include "phone_peer.h"
#include "iap2sim/phone.h"

namespace {

class Rig {
 public:
  Rig() {
    if (!daemon_.ctx()) {
      why_ = "the daemon did not start";
      return;
    }
    if ((why_ = phone_.start("00:11:22:33:44:55", 5000))) return;
    iap2sim::devmsg::NowPlaying n;
    n.hasPlayback = true;
    n.status = 1;
    n.elapsedMs = 1000;
    phone_.phone().send(iap2sim::devmsg::nowPlaying(n));
    // The iAP1 device: identified by the engine, then in extended mode.
    iap1_fd_ = appledevd::bench::DaemonRig::bluetooth_peer("00:11:22:33:44:77");
    if (iap1_fd_ < 0) {
      why_ = "no Bluetooth socket for the iAP1 device";
      return;
    }
    iap1sim::Config cfg;
    cfg.lead = 0xFF;
    cfg.lingo_options[0x04] = 0x40;  // play control: PLAY and PAUSE are commands of their own
    cfg.media.tracks = {{"Harbour Lights", "The Quays", "Low Tide", 214000, {}, true, 2, 0x1001}};
    cfg.media.play_state = 2;
    iap1_ = std::make_unique<iap1sim::DeviceSim>(iap1_fd_, cfg);
    iap1_->start();
    bool extended = false;
    for (int i = 0; i < 5000 && !extended; i++) {
      on_loop([&] {
        for (ipod_device_session* d = ctx_->devices; d; d = d->next)
          if (d->protocol_in_use == 1 && d->session && d->session->extended == 1) extended = true;
      });
      if (!extended) hu_msleep(1);
    }
    if (!extended) {
      why_ = "the iAP1 device did not reach extended mode";
      return;
    }
    ready_ = true;
  }
  ~Rig() {
    if (iap1_) iap1_->stop();
    iap1_.reset();
    if (iap1_fd_ >= 0) close(iap1_fd_);
  }
  bool ready() const { return ready_; }
  size_t iap1_commands(uint16_t command) const {
    size_t n = 0;
    for (const auto& f : iap1_->received())
      if (f.lingo == 0x04 && f.command == command) n++;
    return n;
  }
  const char* why() const { return why_; }

 private:
  void on_loop(std::function<void()> fn) { daemon_.on_loop(std::move(fn)); }

  // The daemon hands iAP1 messages to the engine from its start on.
  bool engine_ = (appledevd_set_iap1_handler(iap1_handler_process), true);
  appledevd::bench::DaemonRig daemon_{"[General]\nmax_iap_version=2\n", {"-m", APPLEDEVMEDIALIB}};
  ipod_daemon_context* ctx_ = daemon_.ctx();
  appledevd::bench::BluetoothPhone phone_;
  std::unique_ptr<iap1sim::DeviceSim> iap1_;
  int iap1_fd_ = -1;
  bool ready_ = false;
  const char* why_ = "";
};

Rig& rig() {
  static Rig r;
  return r;
}

// A client bound to the device speaking this protocol (2: the phone, 1: the
// iAP1 device).
jxq_ipod_client* bound(int protocol) {
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) return nullptr;
  int index = -1;
  for (int i = 0; i < jxq_ipod_device_count(c); i++)
    if (jxq_ipod_device_protocol(c, i) == protocol) index = i;
  if (index < 0 || jxq_ipod_open_session_sync(c, index) != 1) {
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

// Round trips of one request; `untimed_after`, when set, is a request sent
// after each one outside the timing (to undo what it did).
void latency(benchmark::State& state, int protocol, int code, const char* text,
             int untimed_after = -1) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  jxq_ipod_client* c = bound(protocol);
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
    if (ok && untimed_after >= 0) {
      state.PauseTiming();
      ok = round_trip(c, untimed_after, nullptr);
      state.ResumeTiming();
    }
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

void BM_Iap2StartLibUpdate(benchmark::State& s) { latency(s, 2, 22, "ML1"); }
void BM_Iap2GetPlayState(benchmark::State& s) { latency(s, 2, 46, nullptr); }
// PLAY through the engine to the device, each followed by an untimed PAUSE.
// The counter tells how many play-control commands the device received per
// round (2: both went to the device; the engine answers a play or pause it
// knows to be done already without the device).
void BM_Iap1Play(benchmark::State& state) {
  size_t before = rig().ready() ? rig().iap1_commands(0x0029) : 0;
  latency(state, 1, 8, nullptr, 12);
  if (rig().ready() && state.iterations() > 0)
    state.counters["device_commands_per_round"] =
        static_cast<double>(rig().iap1_commands(0x0029) - before) / static_cast<double>(state.iterations());
}

void BM_Iap2StateQueriesTwentyClients(benchmark::State& state) {
  if (!rig().ready()) {
    state.SkipWithError(rig().why());
    return;
  }
  constexpr int kClients = 20, kPerClient = 200;
  std::vector<jxq_ipod_client*> clients;
  for (int i = 0; i < kClients; i++)
    if (jxq_ipod_client* c = bound(2)) clients.push_back(c);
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
BENCHMARK(BM_Iap1Play)->Iterations(300)->UseRealTime();
BENCHMARK(BM_Iap2StateQueriesTwentyClients)->Iterations(3)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
