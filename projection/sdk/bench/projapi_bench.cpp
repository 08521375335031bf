// Function API figures: a synchronous request's round trip from
// aap_send_key_input to its return, the latency of a session event from its
// queueing on "THREAD_101" to the application's callback on "THREAD_701",
// events per second through that path, and the requests per second one
// session takes at its gate from 1 and 32 callers (refused ones counted
// apart once its queue is full) with what its queues held at most and how
// much the process grew. p50 and p99 are counters.
#include <aap/aap_api.h>
#include <aap/aap_session_callbacks.h>
#include <aap/plat_player_doubles.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "../src/aap_iface.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards gDelivered and gLatencyUs, which the callback thread writes while a benchmark waits on
// gCv or reads them.
std::mutex gLock;
std::condition_variable gCv;
// Bug-report events delivered since the last reset. The benchmarks that wait on it set it to 0 and
// compare it with their own count of events sent.
uint64_t gDelivered = 0;
std::vector<double> gLatencyUs;

int quiet2(void*, AAP_StreamType, uint32_t) { return 0; }
int quietStatus(void*, AAP_SessionInfo*) { return 0; }
int quietProjection(void*, uint32_t, uint32_t) { return 0; }
int quietError(void*, uint32_t, const char*) { return 0; }
// The bug-report value carries the queueing time in nanoseconds.
int onBugReport(void*, uint64_t queuedNs) {
  // Read before the lock is taken, so waiting for gLock does not count as latency.
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  std::lock_guard<std::mutex> l(gLock);
  // A stamp of 0 marks an event that is counted but not timed. Otherwise nanoseconds become
  // microseconds: queued at 5000000 and seen at 5042000 gives 42.0.
  if (queuedNs != 0) gLatencyUs.push_back(static_cast<double>(now - queuedNs) / 1000.0);
  gDelivered++;
  gCv.notify_all();
  return 0;
}

// Creates a session through the public call, then takes its internal handle so that events can be
// queued directly. If creation fails, s stays null, which the benchmarks test before going on.
struct Session {
  uint32_t handle = 0;
  AAP_SessionHandle* s = nullptr;
  Session() {
    AAP_CallbackList t{};
    t.on_error_cb = quietError;
    t.session_status_cb = quietStatus;
    t.stream_request_cb = quiet2;
    t.projection_status_cb = quietProjection;
    t.audio_state_cb = quiet2;
    t.bug_report_req_cb = onBugReport;
    if (aap_create_session(nullptr, nullptr, &t, &handle) != 0) return;
    AAP_IfaceHandle* i = aap_iface_current();
    // Takes the head of the service's list for the session just made, which holds while it is the
    // only one.
    s = static_cast<AAP_SessionHandle*>(i->service->sessions->head->node_data);
    // Requests of a connected session pass the gate.
    aap_service_set_session_state(s, AAP_SESSION_STATE_CONNECTED);
  }
  ~Session() {
    // Takes back the state the constructor forced, before the session is destroyed.
    if (s != nullptr) s->state.store(AAP_SESSION_STATE_INVALID);
    if (handle != 0) aap_destroy_session(&handle);
  }
  void queue(uint64_t stamp) {
    // The payload points at the parameter, so the address is good only until this function
    // returns.
    AAP_EventWrapper w{E_AAP_EVENT_BUGREPORT_REQ, 0, &stamp, sizeof stamp};
    create_and_add_event_queue(s, s->session_id, &w);
  }
};

// Must use the same steady clock as onBugReport, or the difference between the two readings means
// nothing.
uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Sorts the caller's samples in place and picks by index: of 200 samples p50 is number 100 and p99
// number 198, counted from 0. With no samples no counter is added.
void report(benchmark::State& state, std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string("p50_") + unit] = v[v.size() / 2];
  state.counters[std::string("p99_") + unit] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_SyncKeyInputRoundTrip(benchmark::State& state) {
  Session session;
  if (session.s == nullptr) {
    state.SkipWithError("create failed");
    return;
  }
  AAP_KeyEvent key{};
  key.kind = AAP_KEY_EVENT_NORMAL;
  key.key_code = 3;
  key.u.state = 1;
  std::vector<double> us;
  for (auto _ : state) {
    // Each call is also timed by hand, since the library's own figure is a mean and gives no
    // percentiles.
    const auto t0 = Clock::now();
    const uint32_t r = aap_send_key_input(&session.handle, &key);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r != 0) state.SkipWithError("key input refused");
  }
  report(state, us, "us");
}

void BM_EventLatencyToCallback(benchmark::State& state) {
  Session session;
  if (session.s == nullptr) {
    state.SkipWithError("create failed");
    return;
  }
  {
    // The library may call this function several times while it looks for an iteration count, so
    // what an earlier call left is cleared.
    std::lock_guard<std::mutex> l(gLock);
    gLatencyUs.clear();
    gDelivered = 0;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    // The next event is queued only after this one has arrived, so the figure is the latency of a
    // path without a backlog.
    session.queue(nowNs());
    ++sent;
    std::unique_lock<std::mutex> l(gLock);
    // The predicate covers an event delivered before the wait begins as well as a spurious wakeup.
    if (!gCv.wait_for(l, std::chrono::seconds(5), [&] { return gDelivered >= sent; })) {
      state.SkipWithError("event not delivered");
      break;
    }
  }
  // The loop's own lock is out of scope here, also after the break, so taking the mutex again
  // cannot deadlock.
  std::lock_guard<std::mutex> l(gLock);
  report(state, gLatencyUs, "us");
}

void BM_EventsPerSecond(benchmark::State& state) {
  Session session;
  if (session.s == nullptr) {
    state.SkipWithError("create failed");
    return;
  }
  const int64_t batch = state.range(0);
  {
    std::lock_guard<std::mutex> l(gLock);
    gDelivered = 0;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    // Stamp 0 keeps the latency list from growing during this run.
    for (int64_t n = 0; n < batch; ++n) session.queue(0);
    sent += static_cast<uint64_t>(batch);
    std::unique_lock<std::mutex> l(gLock);
    if (!gCv.wait_for(l, std::chrono::seconds(10), [&] { return gDelivered >= sent; })) {
      state.SkipWithError("events not delivered");
      break;
    }
  }
  // Ten iterations with a batch of 256 count as 2560 items.
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

// One session for every thread of a run of the gate benchmark.
Session* gGate = nullptr;
// Resident size just after the session was made, the base for rss_growth_kB.
long gGateRssKb = 0;

// statm counts in pages, total size first and resident second. With 4096-byte pages 1000 resident
// pages give 4000 kB. Returns 0 if the file cannot be opened or parsed.
long rssKb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The library runs this before the threads of a run start and the teardown after they end, so the
// threads can read gGate without a lock.
void GateSetup(const benchmark::State&) {
  gGate = new Session();
  gGateRssKb = rssKb();
}

void GateTeardown(const benchmark::State&) {
  delete gGate;
  gGate = nullptr;
}

// Vehicle data (a tire-pressure record) as fast as the callers can send it;
// the session, without a phone, fails each one it runs with an error event.
void BM_RequestsAtTheGate(benchmark::State& state) {
  if (gGate == nullptr || gGate->s == nullptr) {
    state.SkipWithError("create failed");
    return;
  }
  uint8_t pressures[20] = {200, 0, 0, 0, 210, 0, 0, 0, 220, 0, 0, 0, 230, 0, 0, 0, 4, 0, 0, 0};
  AAP_VehicleDataReq v{};
  v.sensor_type = 18;
  v.length = sizeof pressures;
  v.data = pressures;
  // Local to each thread, so counting adds no contention between the callers.
  int64_t taken = 0, refused = 0;
  for (auto _ : state) {
    // The call takes a pointer to the handle; a copy keeps the callers from sharing one variable.
    uint32_t handle = gGate->handle;
    const uint32_t r = aap_send_vehicle_data(&handle, &v);
    if (r == 0) {
      ++taken;
    } else if (r == AAP_ERR_BUSY) {
      // A full queue is an expected result under this load and is counted; any other error ends
      // the run.
      ++refused;
    } else {
      state.SkipWithError("request refused");
      break;
    }
  }
  state.counters["taken"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kIsRate);
  // The library adds up the counters of all threads, so figures that belong to the whole session
  // are set by one thread; from 32 they would come out 32 times too large.
  if (state.thread_index() == 0) {
    const SessionWorkQueue::Stats st = gGate->s->work_queue->stats();
    AAP_IfaceHandle* i = aap_iface_current();
    // The peak is read under the mutex that goes with the event queue.
    omra_osal_mutex_lock(i->event_mutex);
    const double eventsKb = static_cast<double>(i->event_bytes_peak) / 1024.0;
    omra_osal_mutex_unlock(i->event_mutex);
    state.counters["queue_peak_kB"] = static_cast<double>(st.peak_request_bytes) / 1024.0;
    state.counters["events_peak_kB"] = eventsKb;
    state.counters["rss_growth_kB"] = static_cast<double>(rssKb() - gGateRssKb);
  }
}

// Wall time, because the work is done on other threads and the caller's CPU time would leave it
// out.
BENCHMARK(BM_SyncKeyInputRoundTrip)->UseRealTime();
BENCHMARK(BM_EventLatencyToCallback)->UseRealTime();
BENCHMARK(BM_EventsPerSecond)->Arg(256)->UseRealTime();
// Setup and teardown run for each thread count, so 1 and 32 callers each get a new session and a
// new memory base.
BENCHMARK(BM_RequestsAtTheGate)->Setup(GateSetup)->Teardown(GateTeardown)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The doubles have to be in place before a benchmark creates its first session.
  aaptest::doubles_install();
  hu::log_set_stderr(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
