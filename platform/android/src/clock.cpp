#include <hu/clock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace {

constexpr int64_t kNs = 1000000000LL;

int64_t real_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec * kNs + ts.tv_nsec;
}

struct timespec to_ts(int64_t ns) {
  if (ns < 0) ns = 0;
  struct timespec ts;
  ts.tv_sec = ns / kNs;
  ts.tv_nsec = ns % kNs;
  return ts;
}

// Virtual state.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv;
std::once_flag g_cv_once;
std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_mono{0};
std::atomic<int64_t> g_real_offset{0};  // realtime = mono + offset
std::atomic<int> g_sleepers{0};
std::atomic<uint64_t> g_generation{0};
std::multiset<pthread_cond_t*>* g_conds;  // user conditions in a virtual timed wait

void init_cv() {
  std::call_once(g_cv_once, [] {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &a);
    pthread_condattr_destroy(&a);
    g_conds = new std::multiset<pthread_cond_t*>();
  });
}

struct SleeperMark {
  SleeperMark() { g_sleepers++; }
  ~SleeperMark() { g_sleepers--; }
};

}  // namespace

extern "C" int64_t hu_clock_monotonic_ns(void) {
  return g_virtual ? g_mono.load() : real_ns(CLOCK_MONOTONIC);
}

extern "C" int64_t hu_clock_realtime_ns(void) {
  return g_virtual ? g_mono.load() + g_real_offset.load() : real_ns(CLOCK_REALTIME);
}

extern "C" int hu_clock_gettime(clockid_t clk, struct timespec* ts) {
  int64_t ns = clk == CLOCK_REALTIME ? hu_clock_realtime_ns() : hu_clock_monotonic_ns();
  *ts = to_ts(ns);
  return 0;
}

extern "C" int hu_sleep_ns(int64_t ns) {
  if (ns <= 0) return 0;
  if (!g_virtual) {
    struct timespec ts = to_ts(ns), rem;
    while (nanosleep(&ts, &rem) != 0 && errno == EINTR) ts = rem;
    return 0;
  }
  init_cv();
  SleeperMark mark;
  pthread_mutex_lock(&g_mu);
  int64_t deadline = g_mono + ns;
  while (g_virtual && g_mono < deadline) pthread_cond_wait(&g_cv, &g_mu);
  pthread_mutex_unlock(&g_mu);
  return 0;
}

extern "C" int hu_usleep(uint64_t us) { return hu_sleep_ns((int64_t)us * 1000); }
extern "C" int hu_msleep(uint64_t ms) { return hu_sleep_ns((int64_t)ms * 1000000); }

extern "C" int hu_cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                  int64_t deadline) {
  if (!g_virtual) {
    // Translate the seam's monotonic deadline into the real monotonic clock.
    struct timespec ts = to_ts(deadline);
    int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &ts);
    return r == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  init_cv();
  if (g_mono >= deadline) return ETIMEDOUT;
  SleeperMark mark;
  pthread_mutex_lock(&g_mu);
  g_conds->insert(cond);
  pthread_mutex_unlock(&g_mu);
  int result = 0;
  // A short real slice bounds any wake-up lost between our check and the wait.
  struct timespec slice = to_ts(real_ns(CLOCK_MONOTONIC) + 2000000);
  int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &slice);
  if (r == ETIMEDOUT) result = g_mono >= deadline ? ETIMEDOUT : 0;
  if (r == ETIMEDOUT && result == 0) {
    // Nothing signalled and virtual time not there yet: report a spurious
    // wake-up; callers loop on their predicate and call again.
  }
  pthread_mutex_lock(&g_mu);
  { auto it = g_conds->find(cond); if (it != g_conds->end()) g_conds->erase(it); }
  pthread_mutex_unlock(&g_mu);
  if (g_mono >= deadline) result = ETIMEDOUT;
  return result;
}

extern "C" int hu_cond_wait_for(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t rel_ns) {
  return hu_cond_wait_until(cond, mutex, hu_clock_monotonic_ns() + std::max<int64_t>(rel_ns, 0));
}

extern "C" int hu_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clk,
                                 const struct timespec* abstime) {
  int64_t abs = abstime->tv_sec * kNs + abstime->tv_nsec;
  if (clk == CLOCK_REALTIME) abs -= hu_clock_realtime_ns() - hu_clock_monotonic_ns();
  return hu_cond_wait_until(cond, mutex, abs);
}

extern "C" void hu_clock_virtual_enable(void) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (!g_virtual) {
    g_mono = real_ns(CLOCK_MONOTONIC);
    g_real_offset = real_ns(CLOCK_REALTIME) - g_mono;
    g_virtual = true;
  }
  pthread_mutex_unlock(&g_mu);
}

extern "C" void hu_clock_virtual_disable(void) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  g_virtual = false;
  pthread_cond_broadcast(&g_cv);
  for (auto* c : *g_conds) pthread_cond_broadcast(c);
  pthread_mutex_unlock(&g_mu);
}

extern "C" int hu_clock_is_virtual(void) { return g_virtual ? 1 : 0; }

extern "C" void hu_clock_advance_ns(int64_t ns) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (ns > 0) g_mono += ns;
  g_generation++;
  pthread_cond_broadcast(&g_cv);
  for (auto* c : *g_conds) pthread_cond_broadcast(c);
  pthread_mutex_unlock(&g_mu);
}

extern "C" int hu_clock_sleepers(void) { return g_sleepers.load(); }

extern "C" int hu_clock_wait_sleepers(int n, int timeout_ms) {
  int64_t end = real_ns(CLOCK_MONOTONIC) + (int64_t)timeout_ms * 1000000;
  while (g_sleepers.load() < n) {
    if (real_ns(CLOCK_MONOTONIC) > end) return -1;
    struct timespec ts = {0, 200000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
