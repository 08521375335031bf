// Engine start and stop: four worker threads and a ticker for the 1 s and
// 100 ms counters, all on the clock seam.
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <hu/clock.h>
#include <log/log.h>

#include <pthread.h>

#include <mutex>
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

// The ticker sleeps on this condition so that a stop wakes it at once.
pthread_mutex_t g_tick_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_tick_cv = PTHREAD_COND_INITIALIZER;
bool g_tick_stop = false;

constexpr int64_t kMs = 1000000;

void link_thread() {
  while (g_run.load()) {
    SYS_Process();
    hu_usleep(100);
  }
}

void task_thread() {
  while (g_run.load()) {
    if (auto f = Hooks().keyCommandTask) f();
    runTunerTasks();
    reportTunerStatus();
    hu_msleep(10);
  }
}

void data_thread() {
  while (g_run.load()) {
    if (auto f = Hooks().drainDataQueue) f();
    if (auto f = Hooks().drainSqUpdates) f();
    hu_msleep(1);
  }
}

void ddf_thread() {
  while (g_run.load()) {
    if (auto f = Hooks().ddfStep) f();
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
    while (now >= next_slow) {
      DAB_Tick1s();
      next_slow += 1000 * kMs;
    }
    while (now >= next_fast) {
      DAB_Tick100ms();
      next_fast += 100 * kMs;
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

}  // namespace

void DAB_Start() {
  std::lock_guard<std::mutex> lk(g_engine_mu);
  stop_locked();
  initTunerTasks();
  ResetMuteState();
  if (!OpenStationDatabase()) ALOGE("DAB_Start: no station database");
  if (SYS_Open(DAB_MessageHandler) != 0) ALOGE("DAB_Start: chip link not registered");
  g_run = 1;
  pthread_mutex_lock(&g_tick_mu);
  g_tick_stop = false;
  pthread_mutex_unlock(&g_tick_mu);
  g_threads.emplace_back(link_thread);
  g_threads.emplace_back(task_thread);
  g_threads.emplace_back(data_thread);
  g_threads.emplace_back(ddf_thread);
  g_threads.emplace_back(ticker_thread);
  g_started = true;
  setTunerTask(&MainTask(), eTask_Initialize, 1);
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

void DAB_ResetDatabase() {
  DAB_Stop();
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
  DAB_Start();
}

}  // namespace dab
