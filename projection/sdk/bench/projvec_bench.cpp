// Vendor-extension records through the process's buffers and a
// running link, both ways: the application side's records drained by the
// adapter and received by the phone, and the phone's messages landing in the
// incoming buffer. Records per second and bytes per second; reports only.
#include <aap/aap_configurations.h>
#include <aap/aap_shared_buffers.h>
#include <aap/aap_vec_interface.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>

#include <projproto/control.pb.h>

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

constexpr uint8_t kChannel = 6;

using Quiet = fakephone::QuietController;

class Arrivals : public AAPVECInterfaceCb {
 public:
  // BM_VecFromPhone relies on one call per record; the count only grows and is never reset between
  // runs.
  int vec_data_available_cb() override {
    count.fetch_add(1);
    return 0;
  }
  std::atomic<uint64_t> count{0};
};

// Both ends of the link in one process, shared by all runs. Each early return in the constructor
// leaves ok false, and the destructor copes with a rig built only in part.
struct Rig {
  hu::test::TempRoot root;  // first: the rest lives under it
  fakephone::TestPki pki;
  AAP_HUAttributes* attrs = nullptr;
  std::unique_ptr<AAPConfigurations> config;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  Arrivals arrivals;
  std::unique_ptr<AAPVECInterface> vec;
  std::unique_ptr<FakePhone> phone;
  std::unique_ptr<fakephone::SocketTransport> transport;
  AAP_SharedBuffer out, in;
  bool ok = false;

  Rig() {
    hu::log_set_stderr(false);
    attrs = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(attrs);
    attrs->num_vec_services = 1;
    snprintf(attrs->vec_services[0].service_name, 128, "com.example.bench");
    config = std::make_unique<AAPConfigurations>(attrs);
    const fakephone::KeyPair hu = pki.headUnit();
    // The head unit and the phone below get the same root certificate and keys from the same test
    // PKI, so each can verify the other.
    rx->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str());
    rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new Quiet));
    vec = std::make_unique<AAPVECInterface>(config.get(), rx, &arrivals);
    if (vec->init() != 0) return;
    // If only the first attach succeeds, the destructor still detaches it: it looks at each
    // buffer's words separately.
    if (aap_shared_buffer_attach(AAP_SHARED_VEC_OUT, &out) != 0 ||
        aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &in) != 0)
      return;
    int phoneFd = -1, huFd = -1;
    if (!fakephone::FdTransport::socketPair(&phoneFd, &huFd)) return;
    phone = std::make_unique<FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                        pki.rootCertPem(), pki.phone());
    transport = std::make_unique<fakephone::SocketTransport>(rx, huFd);
    // The order matters: the transport and the receiver must be running before the phone connects,
    // since connect waits for the other end to answer.
    if (!transport->start() || rx->start() != 0 || phone->connect(5000) != 0) return;
    if (!phone->sendMessage(kChannel, fakephone::channelOpenRequest(0, proj::AAPVECEndpoint::kServiceId),
                            true, true))
      return;
    // Takes the reply to the open request off the link. Left there, BM_VecToPhone would read it as
    // its first record and fail on the size.
    FakePhone::Received r;
    if (!phone->receive(&r, 5000)) return;
    // The reply reaching the phone does not show that the endpoint is marked connected yet, so
    // this polls 5000 times at 1 ms, about five seconds at most.
    for (int i = 0; i < 5000 && !vec->endpoint()->isConnected(); i++) usleep(1000);
    ok = vec->endpoint()->isConnected();
  }
  ~Rig() {
    // Traffic stops first, then the adapter goes while its configuration and receiver still exist.
    // The buffers are detached only after the adapter that uses them.
    transport.reset();
    vec.reset();
    rx->shutdown();
    if (out.words) aap_shared_buffer_detach(AAP_SHARED_VEC_OUT);
    if (in.words) aap_shared_buffer_detach(AAP_SHARED_VEC_IN);
    aap_hu_attributes_free(&attrs);
  }
};

Rig* g_rig = nullptr;

// Made on first use, torn down in main (not at exit, when the path root's
// per-thread state is already gone).
Rig& rig() {
  // No lock: only the benchmark thread comes here. A rig that failed is kept too, so later runs
  // are skipped at once instead of trying to connect again.
  if (g_rig == nullptr) g_rig = new Rig;
  return *g_rig;
}

// Records that fill about 256 KB, at least one.
int64_t batchFor(int64_t size) { return std::max<int64_t>(1, (256 * 1024) / size); }

void BM_VecToPhone(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("no link");
    return;
  }
  const int64_t size = state.range(0);
  // 64-byte records go 4096 to a batch, 64 KB records 4 to a batch, so each pass moves the same
  // 256 KB whatever the record size.
  const int64_t batch = batchFor(size);
  const Bytes payload(static_cast<size_t>(size), 0x5A);
  int64_t records = 0;
  for (auto _ : state) {
    // Held for the whole batch and released before send_vec_data, which drains this same buffer.
    aap_shared_buffer_acquire(r.out.sem);
    for (int64_t i = 0; i < batch; i++)
      aap_vec_buffer_append(r.out.words, r.out.size, payload.data(), static_cast<uint32_t>(size));
    aap_shared_buffer_release(r.out.sem);
    if (r.vec->send_vec_data() != 0) {
      state.SkipWithError("drain failed");
      return;
    }
    // The pass ends only when the phone has every record, so the time covers the full way. Sizes
    // are compared, contents are not.
    for (int64_t i = 0; i < batch; i++) {
      FakePhone::Received got;
      if (!r.phone->receive(&got, 5000) || got.message.size() != static_cast<size_t>(size)) {
        state.SkipWithError("phone missed a record");
        return;
      }
    }
    records += batch;
  }
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(records * size);
}

void BM_VecFromPhone(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("no link");
    return;
  }
  const int64_t size = state.range(0);
  const int64_t batch = batchFor(size);
  const Bytes payload(static_cast<size_t>(size), 0xA5);
  int64_t records = 0;
  for (auto _ : state) {
    // Taken before sending, because records can arrive while the loop still sends. With 100
    // arrivals so far and a batch of 4, the wait ends at 104.
    const uint64_t target = r.arrivals.count.load() + static_cast<uint64_t>(batch);
    for (int64_t i = 0; i < batch; i++) r.phone->sendMessage(kChannel, payload, true);
    // The limit counts yields, not time, so how long it lasts depends on the machine.
    for (int spin = 0; r.arrivals.count.load() < target; spin++) {
      if (spin > 5000000) {
        state.SkipWithError("records did not arrive");
        return;
      }
      sched_yield();
    }
    // The application side empties what it read.
    aap_shared_buffer_acquire(r.in.sem);
    // Emptied after each batch, so records do not pile up in the buffer from pass to pass.
    aap_vec_buffer_reset(r.in.words);
    aap_shared_buffer_release(r.in.sem);
    records += batch;
  }
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(records * size);
}

// The sizes are 64, 256, 4096 and 65536 bytes. Other threads share the work, so wall-clock time is
// used.
BENCHMARK(BM_VecToPhone)->RangeMultiplier(16)->Range(64, 64 * 1024)->UseRealTime();
BENCHMARK(BM_VecFromPhone)->RangeMultiplier(16)->Range(64, 64 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Null when no benchmark used the rig, and then delete does nothing.
  delete g_rig;
  benchmark::Shutdown();
  return 0;
}
