// Socket link round trips through a running link: one client of class
// 0x0520 answered by an echo task on the device-service row, and thirty
// clients of class 0x053a, each timing the answers tagged with its own id
// among the copies every hands-free message fans out to.
#include <benchmark/benchmark.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/records/hf.h>
#include <btservice/tasks.h>
#include <ovk/kittest.h>

#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <hu/logcapture.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts each message back to the Android side: device service to 0x4000,
// hands-free to 0x401a.
void EchoInit(void** i) { *i = nullptr; }
// Passes the same block on without copying it, so ownership moves to the new queue and nothing is
// freed here.
void EchoHandler(void**) {
  uint16_t cls;
  void* m;
  if (!OvkSchedMessageGet(&cls, &m)) return;
  OvkSchedMessagePut(cls == 0x053a ? 0x401a : 0x4000, cls, m);
}
void EchoDeinit(void**) {
  // Messages still queued at shutdown are released by their class, which the queue returns with
  // each of them.
  uint16_t cls;
  void* m;
  while (OvkSchedMessageGet(&cls, &m)) ServiceMessageFree(cls, m);
}

// Holds a complete running link for the length of a benchmark. The temporary root is a member, so
// it exists before the constructor body makes directories and is removed after the destructor body
// has finished.
class Link {
 public:
  Link() {
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    // The echo tasks must be bound before OvkSchedInit, so that the scheduler starts with them in
    // the two rows.
    for (const char* row : {"OVK_ANDROID_DEVICE_SERVICE_HANDLER", "OVK_ANDROID_HF_HANDLER"})
      ovk::test::KitBindTask(row, EchoInit, EchoDeinit, EchoHandler);
    OvkSchedInit(0, 2, 8192);
    SetConverterRegistry(RegisterInterfaceConverters());
    peer_com_init();
    runner_ = std::make_unique<ovk::test::SchedRunner>();
  }
  ~Link() {
    // Nothing may still be running tasks when the peer link, the scheduler and the registry go, so
    // the runner is stopped first.
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
  }

 private:
  hu::test::TempRoot root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

// Sorts the caller's samples in place and adds no counters if there are none. With 1000 samples it
// reads positions 500 and 990.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_RoundTripOneClient(benchmark::State& state) {
  hu::log_set_stderr(false);
  Link link;
  btipc::Client c;
  c.connect();
  c.registerFor(0, 0, 0x0520);
  btipc::Bytes request = btipc::Payload(0x0016, 0x4000);
  request.resize(8);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.sendPayload(0, 0x0520, request);
    // Takes whatever frame comes next as the answer, which works because a single request is
    // outstanding at a time.
    if (!c.receive(5000)) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_per_s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  Percentiles(state, us);
}
BENCHMARK(BM_RoundTripOneClient)->UseRealTime();

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Sequence numbers are cut to 24 bits, so this start value cannot match one before the first
  // answer.
  uint32_t seen = UINT32_MAX;
};

void BM_RoundTripThirtyClients(benchmark::State& state) {
  hu::log_set_stderr(false);
  Link link;
  constexpr int kClients = IPC_MAX_CLIENTS;
  std::vector<btipc::Client> clients(kClients);
  // Sized once and never resized: a Waiter holds a mutex and cannot be moved, and the reader
  // threads keep using these elements.
  std::vector<Waiter> waiters(kClients);
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> go{true};
  for (auto& c : clients) {
    c.connect();
    c.registerFor(27, 0, 0x053a);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; i++)
    readers.emplace_back([&, i] {
      while (go) {
        // The short timeout makes an idle reader look at go again, so shutdown need not wait for
        // another frame.
        auto f = clients[i].receive(100);
        if (!f) continue;
        frames++;
        auto* m = static_cast<Hf0002*>(f->decode());
        // The top byte names the client that sent the message. Copies meant for others are counted
        // in frames but wake nobody.
        if (m && (m->connection >> 24) == (uint32_t)i) {
          std::lock_guard<std::mutex> lock(waiters[i].mu);
          waiters[i].seen = m->connection & 0xFFFFFF;
          waiters[i].cv.notify_all();
        }
        ConverterFreeMessage(0x053a, m);
      }
    });
  std::vector<double> us;
  uint32_t seq = 0;
  for (auto _ : state) {
    int i = (int)(seq % kClients);
    seq++;
    // Packs client and sequence into one number. When seq is 5 on entry, client 5 sends
    // 0x05000006, because seq has been raised by then.
    Hf0002 m{0x0002, 0x401a, (uint32_t)i << 24 | (seq & 0xFFFFFF)};
    auto t0 = Clock::now();
    clients[i].send(27, 0x053a, &m);
    std::unique_lock<std::mutex> lock(waiters[i].mu);
    // The answer may arrive before the lock is taken. That is harmless, as the condition is tested
    // before sleeping and the reader stores seen under the same mutex.
    if (!waiters[i].cv.wait_for(lock, std::chrono::seconds(5),
                                [&] { return waiters[i].seen == (seq & 0xFFFFFF); })) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Also reached after an error. The readers use clients and waiters by reference, so they must be
  // joined before those vectors are destroyed.
  go = false;
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
  // Counts every copy received by any client, so one request can add as many frames as there are
  // clients.
  state.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
  Percentiles(state, us);
}
BENCHMARK(BM_RoundTripThirtyClients)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
