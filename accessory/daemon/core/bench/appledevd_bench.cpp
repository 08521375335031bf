// Round trips through the client library against a running daemon: HELLO
// and GET_CONFIG latency (p50, p99) and requests per second with 20 clients;
// events broadcast to 50 clients (events/s, p99); the demultiplexer of
// received device bytes (MB/s for iAP2 packets and iAP1 frames in 512-byte
// chunks).
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <appledevd/devices.h>
#include <cutils/sockets.h>
#include <iap2link/iAP2Packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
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

#include "daemon_rig.h"

namespace {

// One daemon for the whole run, on its own thread under a scratch root.
using Daemon = appledevd::bench::DaemonRig;

// The first call starts the daemon in the DaemonRig constructor, and later calls return that same
// instance until the process exits. The constructor waits at most ten seconds for the daemon's
// context, so ctx() can still be null afterwards.
Daemon& daemon() {
  static Daemon d("[System Info]\nacc_name=Bench accessory\n", {});
  return d;
}

// One request and its reply; false when none came.
bool round_trip(jxq_ipod_client* c, int code, serialize_value* payload) {
  _IPodClientPacket* p = jxq_ipod_packet_new();
  p->opcode = static_cast<uint16_t>(code);
  p->data = payload;
  jxq_ipod_send_packet(c, p);
  // The transfer id pairs the reply with this request, so it is copied out after the send and
  // before the packet is freed.
  uint16_t tid = p->transfer_id;
  // This function takes over the payload it is given, so a caller has to build a new one for every
  // call.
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
  // Called only to have the daemon started: the connect below needs its socket to exist.
  daemon();
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) {
    state.SkipWithError("no daemon");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The payload is built and released inside the measured span, so GET_CONFIG samples include
    // that work as well as the round trip.
    bool ok = round_trip(c, code, code == IPOD_FN_GET_CONFIG ? get_config_request() : nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!ok) state.SkipWithError("no reply");
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // The samples are sorted, so an index picks the percentile. With 2000 samples p50 is us[1000]
    // and p99 is us[1980], leaving 19 larger ones. The min keeps the index within the vector.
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
  // Connections are made before the timed loop, so connecting is not part of the rate.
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
  // Shared by all the worker threads, hence atomic; it is read only after they have been joined.
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto* c : clients) {
      // Each thread has a client handle to itself, so no two threads wait for replies on the same
      // connection.
      threads.emplace_back([c, &failed] {
        for (int k = 0; k < kPerClient; k++)
          if (!round_trip(c, IPOD_FN_GET_CONFIG, get_config_request())) failed++;
      });
    }
    for (auto& t : threads) t.join();
    // One iteration adds 20 * 200 = 4000 requests. The total counts requests made, and lost
    // replies are reported through the error below.
    total += kClients * kPerClient;
  }
  if (failed) state.SkipWithError("lost replies");
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  for (auto* c : clients) jxq_ipod_close(c);
}

// One event to 50 clients: time until the last of them has it.
void BM_BroadcastFiftyClients(benchmark::State& state) {
  ipod_daemon_context* ctx = daemon().ctx();
  std::vector<int> fds;
  for (int i = 0; i < 50; i++) {
    // Plain sockets instead of the client library, so the loop below times the arrival of the raw
    // bytes without the library's event handling.
    int fd = socket_local_client(IPOD_DEFAULT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                 SOCK_STREAM);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  // Every client is accepted once a HELLO came back on it.
  for (int fd : fds) {
    // A packet header is 12 bytes. The ones not listed here are zero, which includes the length in
    // bytes 8 to 11, so this HELLO carries no body.
    uint8_t hello[12] = {0xFE, 0, 0, 1, IPOD_FN_HELLO};
    if (send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello) break;
    uint8_t h[12];
    if (recv(fd, h, sizeof h, MSG_WAITALL) != sizeof h) break;
    // The body length is big-endian: bytes 00 00 01 02 give 258. The body must be read in full, or
    // its remainder would be taken for the next header.
    uint32_t len = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
    std::vector<uint8_t> body(len);
    if (len && recv(fd, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) break;
  }
  if (!ctx || fds.size() != 50) {
    state.SkipWithError("no daemon or clients");
    for (int fd : fds) close(fd);
    return;
  }
  serialize_value* data = serialize_int(1);
  std::vector<double> us;
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ipod_broadcast_device_event(ctx, "bench_event", data, 0);
    // The sockets are read one after another, so the sample ends when the slowest client's event
    // has been read, whatever order they arrive in.
    for (int fd : fds) {
      uint8_t h[12];
      if (recv(fd, h, sizeof h, MSG_WAITALL) != sizeof h) {
        state.SkipWithError("lost event");
        break;
      }
      uint32_t len = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
      if (len > buf.size() || recv(fd, buf.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) {
        state.SkipWithError("lost event");
        break;
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  serialize_free(data);
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // Counts broadcasts, not deliveries: 2000 iterations are 2000 events, though 50 clients read
  // each one.
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
  for (int fd : fds) close(fd);
}

// Received bytes through the demultiplexer in 512-byte chunks.
void demux(benchmark::State& state, int protocol) {
  // This benchmark feeds a context of its own and does not use the running daemon.
  static ipod_daemon_context ctx;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&ctx.mutex, &a);
  pthread_mutexattr_destroy(&a);
  ctx.highest_protocol_mode = 2;
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_BLUETOOTH;
  d->protocol_in_use = protocol;
  std::vector<uint8_t> stream;
  // Whole frames are added until at least 1 MiB is reached, so every pass over the stream starts
  // and ends on a frame boundary.
  while (stream.size() < (1u << 20)) {
    if (protocol == 1) {
      // A play-status notification (display remote lingo), 12 bytes.
      const uint8_t f[] = {0xFF, 0x55, 0x08, 0x03, 0x27, 0x04, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00};
      uint8_t sum = 0;
      // The checksum covers the bytes from the length up to the one before the last. Here they add
      // up to 0x7C, so the byte appended is 0x84, which brings the sum to zero modulo 256.
      for (size_t i = 2; i + 1 < sizeof f; i++) sum = static_cast<uint8_t>(sum + f[i]);
      stream.insert(stream.end(), f, f + sizeof f - 1);
      stream.push_back(static_cast<uint8_t>(-sum));
    } else {
      std::vector<uint8_t> payload(200, 0x42);
      iAP2Packet* p = iAP2PacketCreateData(nullptr, 1, 0, payload.data(), 200, 1);
      uint8_t* raw = iAP2PacketSealHeader(p);
      // The bytes are copied into the stream before the packet that p refers to is deleted.
      stream.insert(stream.end(), raw, raw + p->packetLen);
      iAP2PacketDelete(p);
    }
  }
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size(); off += 512) {
      // Chunks ignore frame boundaries: 512 bytes hold 42 iAP1 frames of 12 bytes and 8 bytes of
      // the next, so the demultiplexer has to carry partial frames over. The last chunk may be
      // shorter.
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(512, stream.size() - off));
      ipod_device_recv(d, stream.data() + off, n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  ipod_device_remove(&ctx, d);
}

void BM_DemuxIap2(benchmark::State& state) { demux(state, 0); }
void BM_DemuxIap1(benchmark::State& state) { demux(state, 1); }

// The fixed iteration count sets how many samples the percentile is taken from. Real time is used
// because much of the work happens on the daemon's thread, which this thread's CPU time would not
// show.
BENCHMARK(BM_BroadcastFiftyClients)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_DemuxIap2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemuxIap1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelloRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_GetConfigRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TwentyClients)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
