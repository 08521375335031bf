// Figures of the small utilities: sentence parsing, the radio queue with a
// concurrent reader, CRC-8, and one 4096-byte log packet built and cast.
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <logforward/LogCatThread.h>
#include <tmcradio/radio.h>
#include <vlinksim/peers.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Input is built before each timed loop, so the rates cover the library calls and not the setup. A
// sentence with a valid checksum goes through the parser, a second thread drains the queue that
// the benchmark thread fills, and fixed buffers feed the CRC and the log cast. The threaded and
// log cases also have a teardown order: the reader is joined before its queue goes away, and the
// router stops only after the wait for its packets.
std::string sentence(const std::string& body) {
  uint8_t x = 0;
  // The XOR covers the body only; the "$" and "*" around it stay out of the checksum.
  for (char c : body) x ^= (uint8_t)c;
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", x);
  return "$" + body + tail;
}

void BM_PltcmSentences(benchmark::State& state) {
  hu::log_set_stderr(false);
  std::string s = sentence("PLTCM,H2,1234,5,6,7,8");
  CNMEAParser parser;
  for (auto _ : state) {
    int r = parser.ParseBuffer(reinterpret_cast<const uint8_t*>(s.data()), (int)s.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_PltcmSentences);

void BM_RadioBufferConcurrentReader(benchmark::State& state) {
  hu::log_set_stderr(false);
  RadioBuffer buffer;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> popped{0};
  std::thread reader([&] {
    RadioMessage m;
    while (!stop) {
      // This thread is the sole consumer, so a message seen by isEmpty() is still there for pop().
      if (!buffer.isEmpty() && buffer.pop(&m)) popped++;
    }
  });
  uint8_t msg[RADIO_MSG_SIZE] = {};
  int64_t pushed = 0;
  for (auto _ : state) {
    // push() returns 0 while the queue is full, so this spins until the reader frees a slot. It
    // also returns 0 for lengths above RADIO_MSG_SIZE, so an Arg over 100 would never leave the
    // loop.
    while (!buffer.push(msg, (int)state.range(0))) {
    }
    pushed++;
  }
  // Messages still queued at this point may stay unread, so "popped" can end below the pushed
  // count.
  stop = true;
  reader.join();
  state.SetItemsProcessed(pushed);
  state.counters["popped"] = (double)popped.load();
}
BENCHMARK(BM_RadioBufferConcurrentReader)->Arg(10)->Arg(100)->UseRealTime();

void BM_Crc8(benchmark::State& state) {
  std::vector<uint8_t> data((size_t)state.range(0));
  // The cast wraps modulo 256: index 9 gives 279, stored as 23.
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(RadioDev::getCRC8(data.data(), (int)data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc8)->Arg(8)->Arg(4096);

void BM_LogPacketCast(benchmark::State& state) {
  hu::log_set_stderr(false);
  hu::test::TempRoot root;
  vlinksim::FakeNotifyNode router(NBUS_ROUTER_NODE);
  if (router.start() != 0) {
    state.SkipWithError("router node does not listen");
    return;
  }
  INodeBusService* svc = NodeBus::getDefaltServiceInterface();
  std::string payload(4096, 'L');
  for (auto _ : state) {
    if (logforwardSend(svc, payload.data(), (int)payload.size()) != 0) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("cast failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)payload.size());
  // Waiting after the loop keeps the packets' arrival at the router out of the measured time.
  router.waitCount((size_t)state.iterations(), 10000);
  router.stop();
  delete svc;
}
BENCHMARK(BM_LogPacketCast)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
