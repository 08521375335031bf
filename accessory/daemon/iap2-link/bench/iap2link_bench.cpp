// Parser speed, link throughput against the simulated device (real clock),
// and the pacing of outgoing messages.
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>

#include <chrono>
#include <random>

#include "../tests/harness.h"

namespace {

using namespace iap2test;
using Bytes = std::vector<uint8_t>;

// Measures three costs of the link: parsing a prepared byte stream in memory, carrying messages
// from the simulated device to the accessory, and queueing an outgoing message. Setup stays out of
// the measured time: the stream is built and the connection made before the clock starts. The two
// link benchmarks give both sides the same window and packet size, and skip with an error when no
// connection comes up.
void BM_ParserMixedSizes(benchmark::State& state) {
  Bytes stream;
  // A fixed seed gives the same bytes in each run, so results can be compared.
  std::mt19937 rng(1);
  const uint32_t sizes[] = {0, 12, 120, 500, 2038, 3990};
  for (int i = 0; i < 64; i++) {
    // The sizes repeat every six packets. Size 0 makes an ACK without payload, so the stream has
    // 11 ACKs and 53 data packets.
    uint32_t n = sizes[i % 6];
    Bytes pl(n);
    for (auto& b : pl) b = (uint8_t)rng();
    iAP2Packet* p = n ? iAP2PacketCreateData(nullptr, (uint8_t)i, 0, pl.data(), n, 1)
                      : iAP2PacketCreateACK(nullptr, (uint8_t)i, 0);
    uint8_t* b = iAP2PacketSealHeader(p);
    // Copied out before the packet that was sealed is deleted.
    stream.insert(stream.end(), b, b + p->packetLen);
    iAP2PacketDelete(p);
  }
  iAP2Packet* pkt = iAP2PacketCreateRecvBuffer(8000);
  size_t packets = 0;
  for (auto _ : state) {
    const uint8_t* b = stream.data();
    uint32_t n = (uint32_t)stream.size();
    while (n) {
      uint8_t det = 0;
      uint32_t err = 0, starts = 0;
      // One call may stop before the end of the input, so the loop moves on by the count it
      // returns.
      uint32_t used = iAP2PacketFeedBytes(b, n, pkt, 4000, &det, &err, &starts);
      b += used;
      n -= used;
      if (pkt->state >= kiAP2PacketParseStateFINISH) {
        packets++;
        // One receive packet serves the whole run; setting its state back lets it take the next
        // packet.
        pkt->state = kiAP2PacketParseStateSOP1;
      }
    }
  }
  iAP2PacketDelete(pkt);
  state.SetBytesProcessed((int64_t)(state.iterations() * stream.size()));
  state.counters["packets/s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParserMixedSizes);

// Device to accessory: as much as the link delivers in a bounded time.
void BM_LinkThroughput(benchmark::State& state) {
  hu::log_set_stderr(false);
  Transport t = (Transport)state.range(0);
  // The argument is in percent: 5 becomes 0.05.
  double loss = state.range(1) / 100.0;
  iAP2LinkSynParams acc = paramsFor(t);
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = acc.maxOutstanding;
  cfg.params.maxPacketSize = acc.maxPacketSize;
  cfg.faults.seed = 5;
  cfg.faults.loss = loss;
  // Leaves ten bytes of the packet size free and stops at 2000: a packet size of 1024 gives 1014,
  // one of 4096 gives 2000.
  const size_t kMessage = std::min<size_t>(acc.maxPacketSize - 10u, 2000u);
  const size_t kMessages = 400;
  double bytes = 0, messages = 0;
  for (auto _ : state) {
    Harness h(acc, cfg);
    if (!h.connect()) {
      state.SkipWithError("no connection");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kMessages; i++) h.dev->send(1, Bytes(kMessage, (uint8_t)i));
    // With loss, the 400 messages may not all arrive in time. The figures then use what did
    // arrive, not what was sent.
    auto deadline = start + std::chrono::seconds(3);
    while (h.stream(1).size() < kMessage * kMessages && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t got = h.stream(1).size();
    // Assigned and not added up, which is right only because the benchmark is registered with one
    // iteration.
    bytes = (double)got;
    messages = (double)got / (double)kMessage;
    // Reports the time taken here, without the connection setup. It needs `UseManualTime` in the
    // registration.
    state.SetIterationTime(secs);
  }
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["msgs/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(transportName(t)) + " loss " + std::to_string(state.range(1)) + "%");
}
// Three transports by three loss rates, nine runs.
BENCHMARK(BM_LinkThroughput)
    ->ArgsProduct({{(int)Transport::UsbHost, (int)Transport::UsbDevice, (int)Transport::Bluetooth},
                   {0, 1, 5}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What handing one outgoing message to the run loop costs the sender's
// thread (it never waits for the window).
void BM_SendMessagePacing(benchmark::State& state) {
  hu::log_set_stderr(false);
  iAP2LinkSynParams acc = paramsFor(Transport::UsbHost);
  iap2sim::Config cfg;
  cfg.params.maxOutstanding = acc.maxOutstanding;
  cfg.params.maxPacketSize = acc.maxPacketSize;
  Harness h(acc, cfg);
  if (!h.connect()) {
    state.SkipWithError("no connection");
    return;
  }
  Bytes msg(64, 0x42);
  int64_t sent = 0;
  for (auto _ : state) {
    iAP2LinkRunLoopSendMessage(h.rl, msg.data(), (uint32_t)msg.size(), 1, nullptr, nullptr);
    sent++;
  }
  state.counters["msgs/s"] = benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
}
// The fixed count bounds the queue: sending doesn't wait, so a free-running loop would pile up
// messages faster than the link takes them.
BENCHMARK(BM_SendMessagePacing)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
