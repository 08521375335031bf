// Engine start and stop: four worker threads and a ticker for the 1 s and
// 100 ms counters, all on the clock seam.
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <hu/clock.h>
#include <log/log.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

void ResetMuteState();

namespace {

std::atomic<uint8_t> g_run{1};
std::mutex g_engine_mu;  // start and stop
std::vector<std::thread> g_threads;
bool g_started = false;

// Every round of a worker, and the ticker's ticks, hold this shared; a
// restart of the running engine (opcodes 12 and 255) holds it alone and sets
// everything up again between two rounds of the same threads. Once the
// engine runs it needs no new thread, so no command can leave it without
// one. Writers first: rounds that follow each other never hold a restart off.
pthread_rwlock_t* rounds() {
  static pthread_rwlock_t* const lock = [] {
    static pthread_rwlock_t l;
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l, &a);
    pthread_rwlockattr_destroy(&a);
    return &l;
  }();
  return lock;
}

struct Round {
  Round() { pthread_rwlock_rdlock(rounds()); }
  ~Round() { pthread_rwlock_unlock(rounds()); }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;
};

// The ticker sleeps on this condition so that a stop wakes it at once.
pthread_mutex_t g_tick_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_tick_cv = PTHREAD_COND_INITIALIZER;
bool g_tick_stop = false;

constexpr int64_t kMs = 1000000;

void link_thread() {
  while (g_run.load()) {
    {
      Round r;
      SYS_Process();
    }
    hu_usleep(100);
  }
}

void task_thread() {
  while (g_run.load()) {
    {
      Round r;
      if (auto f = Hooks().keyCommandTask) f();
      runTunerTasks();
      reportTunerStatus();
    }
    hu_msleep(10);
  }
}

void data_thread() {
  while (g_run.load()) {
    {
      Round r;
      if (auto f = Hooks().drainDataQueue) f();
      if (auto f = Hooks().drainSqUpdates) f();
    }
    hu_msleep(1);
  }
}

void ddf_thread() {
  while (g_run.load()) {
    {
      Round r;
      if (auto f = Hooks().ddfStep) f();
    }
    hu_msleep(20);
  }
}

// Same periods as the two interval timers; the first expiry one period after
// the start. A late wake-up catches up tick by tick.
void ticker_thread() {
  int64_t start = hu_clock_monotonic_ns();
  int64_t next_fast = start + 100 * kMs, next_slow = start + 1000 * kMs;
  pthread_mutex_lock(&g_tick_mu);
  while (!g_tick_stop) {
    int64_t now = hu_clock_monotonic_ns();
    if (now < next_fast && now < next_slow) {
      hu_cond_wait_until(&g_tick_cv, &g_tick_mu, next_fast < next_slow ? next_fast : next_slow);
      continue;
    }
    pthread_mutex_unlock(&g_tick_mu);
    {
      Round r;
      while (now >= next_slow) {
        DAB_Tick1s();
        next_slow += 1000 * kMs;
      }
      while (now >= next_fast) {
        DAB_Tick100ms();
        next_fast += 100 * kMs;
      }
    }
    pthread_mutex_lock(&g_tick_mu);
  }
  pthread_mutex_unlock(&g_tick_mu);
}

void stop_locked() {
  if (!g_started) return;
  g_run = 0;
  pthread_mutex_lock(&g_tick_mu);
  g_tick_stop = true;
  pthread_cond_broadcast(&g_tick_cv);
  pthread_mutex_unlock(&g_tick_mu);
  for (auto& t : g_threads) t.join();
  g_threads.clear();
  SYS_Close();
  g_started = false;
}

// Tasks, database and chip link as a start leaves them; the chip link
// closed first when it was open.
void setup_locked() {
  SYS_Close();
  initTunerTasks();
  ResetMuteState();
  if (!OpenStationDatabase()) ALOGE("DAB_Start: no station database");
  if (SYS_Open(DAB_MessageHandler) != 0) ALOGE("DAB_Start: chip link not registered");
}

// `before` runs once no round is under way (the running engine's restart).
template <typename Before>
int start_locked(Before before) {
  if (g_started) {
    pthread_rwlock_wrlock(rounds());
    before();
    setup_locked();
    setTunerTask(&MainTask(), eTask_Initialize, 1);
    pthread_rwlock_unlock(rounds());
    return 0;
  }
  before();
  setup_locked();
  g_run = 1;
  pthread_mutex_lock(&g_tick_mu);
  g_tick_stop = false;
  pthread_mutex_unlock(&g_tick_mu);
  static const struct {
    const char* name;
    void (*run)();
  } kThreads[] = {{"link", link_thread}, {"task", task_thread}, {"data", data_thread}, {"DDF", ddf_thread},
                  {"timer", ticker_thread}};
  g_started = true;  // what started is stopped on a failure
  for (const auto& t : kThreads) {
    int err = 0;
    try {
      g_threads.reserve(std::size(kThreads));
      g_threads.emplace_back(t.run);
    } catch (const std::system_error& e) {
      err = e.code().value() > 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    if (err != 0) {
      ALOGE("DAB_Start: cannot start the %s thread (%s)", t.name, strerror(err));
      stop_locked();
      errno = err;
      return -1;
    }
  }
  setTunerTask(&MainTask(), eTask_Initialize, 1);
  return 0;
}

}  // namespace

int DAB_Start() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  return start_locked([] {});
}

void DAB_Stop() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  stop_locked();
}

bool DAB_Running() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  return g_started;
}

int DAB_ThreadCount() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  return int(g_threads.size());
}

int DAB_ResetDatabase() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  // Between two rounds of the running threads (a stopped engine starts).
  return start_locked([] {
    {
      std::lock_guard<std::recursive_mutex> lk(DatabaseMutex());
      CloseDatabase();
    }
    static const char* kFiles[] = {"/data/data/dab/DABdata.db",   "/data/data/dab/DABdata_bak.db",
                                   "/dab/DABdata.db",             "/dab/DABdata_bak.db",
                                   "/data/data/dab/DABpreset.db", "/data/data/dab/DABpreset_bak.db"};
    for (const char* f : kFiles) DAB_RemoveDatabaseFiles(f);
    // "/dab/DABpreset.db" is the radio application's: its log is its own.
    DAB_ResetPresetDatabase();
  });
}

}  // namespace dab
