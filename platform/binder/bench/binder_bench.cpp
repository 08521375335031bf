// Transactions to a service in another process: latency percentiles for
// empty, 4 KiB and 256 KiB payloads, and 128 KiB shared-memory hand-offs.
#include <benchmark/benchmark.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/MemoryBase.h>
#include <binder/MemoryHeapBase.h>
#include <binder/ProcessState.h>
#include <hu/pathroot.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace android;

namespace {

// Runs in the forked service process. Code 1 answers without reading its payload, so its timing is
// the cost of the transport alone.
struct Sink : public BBinder {
  status_t onTransact(uint32_t code, const Parcel& d, Parcel* r, uint32_t f) override {
    if (code == 1) return NO_ERROR;  // payload ignored
    if (code == 2) {                 // touch the first byte of the memory handed over
      sp<IMemory> m = interface_cast<IMemory>(d.readStrongBinder());
      auto* p = m != nullptr ? static_cast<uint8_t*>(m->pointer()) : nullptr;
      r->writeInt32(p ? p[0] : -1);
      return NO_ERROR;
    }
    return BBinder::onTransact(code, d, r, f);
  }
};

pid_t g_sm = -1, g_service = -1;
sp<IBinder> g_remote;

// Called by whichever benchmark runs first; a later one finds g_remote set and shares the same two
// child processes. The service manager's endpoint must exist before the service is forked, since
// the service and this process both look it up next.
void setup_world() {
  char tmpl[] = "/tmp/hu-binder-bench-XXXXXX";
  hu_set_root(mkdtemp(tmpl));
  g_sm = fork();
  if (g_sm == 0) {
    // Has the kernel kill the child if this process ends before main reaches its own kill calls.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl(SERVICEMANAGER_BIN, "servicemanager", (char*)nullptr);
    _exit(127);
  }
  while (access(hu::path("/dev/binder").c_str(), F_OK) != 0) usleep(1000);
  g_service = fork();
  if (g_service == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    defaultServiceManager()->addService(String16("bench.sink"), new Sink());
    IPCThreadState::self()->joinThreadPool(true);
    _exit(0);
  }
  while ((g_remote = defaultServiceManager()->checkService(String16("bench.sink"))) == nullptr)
    usleep(1000);
}

void transact_sizes(benchmark::State& state) {
  if (g_remote == nullptr) setup_world();
  std::vector<uint8_t> payload((size_t)state.range(0), 0x5a);
  std::vector<double> us;
  for (auto _ : state) {
    Parcel d, r;
    if (!payload.empty()) d.write(payload.data(), payload.size());
    auto t0 = std::chrono::steady_clock::now();
    g_remote->transact(1, d, &r);
    // Only transact lies between the two clock reads, so the percentiles leave out filling the
    // parcel and growing this vector.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 sorted samples, p50 reads index 100 and p99 index 198.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void memory_handoffs(benchmark::State& state) {
  if (g_remote == nullptr) setup_world();
  sp<MemoryHeapBase> heap = new MemoryHeapBase(128 * 1024);
  for (auto _ : state) {
    // The heap is made once and a new region object is sent each round; the parcel carries its
    // binder, not the 128 KiB.
    sp<MemoryBase> mem = new MemoryBase(heap, 0, 128 * 1024);
    Parcel d, r;
    d.writeStrongBinder(IInterface::asBinder(mem.get()));
    g_remote->transact(2, d, &r);
    benchmark::DoNotOptimize(r.readInt32());
  }
  state.counters["handoffs_per_s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall-clock time, because work done in the service process is missing from this process's CPU
// time.
BENCHMARK(transact_sizes)->Arg(0)->Arg(4096)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(memory_handoffs)->UseRealTime();

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The pids stay -1 when no benchmark ran, and kill(-1, SIGKILL) would hit every process this
  // user may signal.
  if (g_service > 0) kill(g_service, SIGKILL);
  if (g_sm > 0) kill(g_sm, SIGKILL);
  return 0;
}
