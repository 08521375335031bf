#include <hu/clock.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <map>
#include <set>

// Frames that can be on a thread's stack when it is cancelled: the
// cancellation unwinds without AddressSanitizer seeing them go, so they
// carry no stack marks.
#if defined(__SANITIZE_ADDRESS__)
#define HU_CANCEL_PATH __attribute__((no_sanitize_address))
#else
#define HU_CANCEL_PATH
#endif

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
std::map<int, int64_t>* g_waiters;        // eventfds of waits outside the seam's locks, with deadlines
// Deadlines of the threads blocked in a virtual timed wait (g_mu), and a
// count of every entry into and exit from such a wait. A wait to a deadline
// of the wall clock keeps it as one, so that a step of the wall clock moves
// it as a real step would.
std::multiset<int64_t>* g_deadlines;
std::multiset<int64_t>* g_wall_deadlines;
uint64_t g_epoch = 0;

// Wakes the waits outside the seam's locks; g_mu held.
void wake_waiters_locked() {
  for (const auto& w : *g_waiters) {
    uint64_t one = 1;
    ssize_t r = write(w.first, &one, sizeof one);
    (void)r;
  }
}

// Keeps a cancellation from landing inside a virtual wait, which holds the
// seam's bookkeeping (and sometimes its lock) while it blocks.
struct NoCancel {
  int old;
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
  ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

void init_cv() {
  std::call_once(g_cv_once, [] {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &a);
    pthread_condattr_destroy(&a);
    g_conds = new std::multiset<pthread_cond_t*>();
    g_waiters = new std::map<int, int64_t>();
    g_deadlines = new std::multiset<int64_t>();
    g_wall_deadlines = new std::multiset<int64_t>();
  });
}

// A deadline of a blocked thread (of the monotonic clock, or of the wall
// clock when wall is set); g_mu held on both ends.
void add_deadline_locked(int64_t deadline, bool wall = false) {
  if (deadline >= 0) (wall ? g_wall_deadlines : g_deadlines)->insert(deadline);
  g_epoch++;
}
void drop_deadline_locked(int64_t deadline, bool wall = false) {
  if (deadline >= 0) {
    auto* set = wall ? g_wall_deadlines : g_deadlines;
    auto it = set->find(deadline);
    if (it != set->end()) set->erase(it);
  }
  g_epoch++;
}

// The earliest deadline of a blocked thread on the monotonic clock (the wall
// clock's as they stand now), -1 when none; g_mu held.
int64_t next_deadline_locked() {
  int64_t next = g_deadlines->empty() ? -1 : *g_deadlines->begin();
  if (!g_wall_deadlines->empty()) {
    const int64_t wall = *g_wall_deadlines->begin() - g_real_offset.load();
    if (next < 0 || wall < next) next = wall;
  }
  return next;
}

// A thread counts as a sleeper from the moment its deadline is known, both
// under g_mu, so that a count and the deadlines always agree.
void add_sleeper_locked(int64_t deadline, bool wall = false) {
  add_deadline_locked(deadline, wall);
  g_sleepers++;
}
void drop_sleeper_locked(int64_t deadline, bool wall = false) {
  drop_deadline_locked(deadline, wall);
  g_sleepers--;
}

// A virtual condition wait as the seam knows it, its condition woken by
// every step; undone also when a cancellation unwinds the thread out of it,
// so no deadline of a gone thread stays due.
struct CondSleep {
  pthread_cond_t* cond;
  int64_t deadline;
  bool wall;
  CondSleep(pthread_cond_t* c, int64_t d, bool w = false) : cond(c), deadline(d), wall(w) {
    pthread_mutex_lock(&g_mu);
    g_conds->insert(cond);
    add_sleeper_locked(deadline, wall);
    pthread_mutex_unlock(&g_mu);
  }
  ~CondSleep() {
    pthread_mutex_lock(&g_mu);
    auto it = g_conds->find(cond);
    if (it != g_conds->end()) g_conds->erase(it);
    drop_sleeper_locked(deadline, wall);
    pthread_mutex_unlock(&g_mu);
  }
  CondSleep(const CondSleep&) = delete;
  CondSleep& operator=(const CondSleep&) = delete;
};

// At least n threads sleep in the seam and none of them is due: a thread
// whose deadline passed (or that a step of the wall clock made due) still
// counts until it has run, and stepping time then would run it ahead of
// that thread.
bool settled(int n) {
  if (g_sleepers.load() < n) return false;
  pthread_mutex_lock(&g_mu);
  const int64_t next = next_deadline_locked();
  const bool ok = g_sleepers.load() >= n && (next < 0 || next > g_mono.load());
  pthread_mutex_unlock(&g_mu);
  return ok;
}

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

namespace {

// A virtual sleep to an absolute deadline (-1: relative to now, read under
// the seam's lock so no step falls between the read and the wait).
void virtual_sleep(int64_t deadline, int64_t ns) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (deadline < 0) deadline = g_mono + ns;
  if (g_mono >= deadline) {
    pthread_mutex_unlock(&g_mu);
    return;
  }
  add_sleeper_locked(deadline);
  while (g_virtual && g_mono < deadline) pthread_cond_wait(&g_cv, &g_mu);
  drop_sleeper_locked(deadline);
  pthread_mutex_unlock(&g_mu);
}

// A real sleep to an absolute deadline: a signal does not stretch it.
void real_sleep_until(int64_t deadline) {
  struct timespec ts = to_ts(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

extern "C" int hu_sleep_ns(int64_t ns) {
  if (ns <= 0) return 0;
  if (!g_virtual) {
    real_sleep_until(real_ns(CLOCK_MONOTONIC) + ns);
    return 0;
  }
  virtual_sleep(-1, ns);
  return 0;
}

extern "C" int hu_sleep_until(int64_t deadline) {
  if (deadline < 0) return 0;
  if (!g_virtual) {
    if (real_ns(CLOCK_MONOTONIC) < deadline) real_sleep_until(deadline);
    return 0;
  }
  virtual_sleep(deadline, 0);
  return 0;
}

extern "C" int hu_usleep(uint64_t us) { return hu_sleep_ns((int64_t)us * 1000); }
extern "C" int hu_msleep(uint64_t ms) { return hu_sleep_ns((int64_t)ms * 1000000); }

namespace {

// One virtual condition wait to a deadline of the monotonic clock, or of the
// wall clock when wall is set (which a step of the wall clock moves, as a
// real step moves a wait on CLOCK_REALTIME): ETIMEDOUT once it passed, else
// 0 after a signal, a step or a short real slice (a spurious wake-up: callers
// loop on their predicate and call again).
int virtual_cond_slice(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline, bool wall) {
  init_cv();
  auto passed = [&] { return (wall ? hu_clock_realtime_ns() : g_mono.load()) >= deadline; };
  if (passed()) return ETIMEDOUT;
  {
    CondSleep sleep(cond, deadline, wall);
    // A short real slice bounds any wake-up lost between our check and the wait.
    struct timespec slice = to_ts(real_ns(CLOCK_MONOTONIC) + 2000000);
    pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &slice);
  }
  return passed() ? ETIMEDOUT : 0;
}

}  // namespace

extern "C" int hu_cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                  int64_t deadline) {
  if (!g_virtual) {
    // Translate the seam's monotonic deadline into the real monotonic clock.
    struct timespec ts = to_ts(deadline);
    int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &ts);
    return r == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  return virtual_cond_slice(cond, mutex, deadline, false);
}

extern "C" int hu_cond_wait_for(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t rel_ns) {
  return hu_cond_wait_until(cond, mutex, hu_clock_monotonic_ns() + std::max<int64_t>(rel_ns, 0));
}

extern "C" int hu_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clk,
                                 const struct timespec* abstime) {
  const int64_t abs = abstime->tv_sec * kNs + abstime->tv_nsec;
  if (clk != CLOCK_REALTIME) return hu_cond_wait_until(cond, mutex, abs);
  if (!g_virtual) {
    int r = pthread_cond_clockwait(cond, mutex, CLOCK_REALTIME, abstime);
    return r == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  return virtual_cond_slice(cond, mutex, abs, true);
}

extern "C" int hu_clock_waiter_open(void) { return hu_clock_waiter_open_until(-1); }

extern "C" int hu_clock_waiter_open_until(int64_t deadline_mono_ns) {
  if (!g_virtual) return -1;
  init_cv();
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  if (deadline_mono_ns < 0) deadline_mono_ns = -1;
  pthread_mutex_lock(&g_mu);
  (*g_waiters)[fd] = deadline_mono_ns;
  add_sleeper_locked(deadline_mono_ns);
  // Turned real meanwhile: the caller sees the fd readable at once.
  if (!g_virtual) wake_waiters_locked();
  pthread_mutex_unlock(&g_mu);
  return fd;
}

extern "C" void hu_clock_waiter_close(int fd) {
  if (fd < 0) return;
  pthread_mutex_lock(&g_mu);
  auto it = g_waiters->find(fd);
  if (it != g_waiters->end()) {
    drop_sleeper_locked(it->second);
    g_waiters->erase(it);
  }
  pthread_mutex_unlock(&g_mu);
  close(fd);
}

extern "C" HU_CANCEL_PATH int hu_cond_wait_until_cancellable(pthread_cond_t* cond,
                                                             pthread_mutex_t* mutex,
                                                             int64_t deadline) {
  if (!g_virtual) {
    struct timespec ts = to_ts(deadline);
    int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &ts);
    return r == ETIMEDOUT ? ETIMEDOUT : 0;
  }
  int r;
  {
    NoCancel nc;
    r = hu_cond_wait_until(cond, mutex, deadline);
  }
  pthread_testcancel();
  return r;
}

extern "C" HU_CANCEL_PATH int hu_sleep_until_cancellable(int64_t deadline, const uint8_t* stop) {
  for (;;) {
    if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)) break;
    int64_t left = deadline - hu_clock_monotonic_ns();
    if (left <= 0) break;
    if (!g_virtual) {
      // Real time: one sleep, cut short only by a signal (the stop flag is
      // for the virtual clock, whose sleeps only time can end).
      struct timespec ts = to_ts(left);
      return nanosleep(&ts, nullptr) == 0 ? 0 : errno;
    }
    // A bounded slice, so the stop flag and a cancellation are seen.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&m);
    {
      NoCancel nc;
      hu_cond_wait_until(&c, &m, deadline);
    }
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
    pthread_testcancel();
  }
  pthread_testcancel();
  return 0;
}

extern "C" HU_CANCEL_PATH int hu_nanosleep_cancellable(int64_t ns, int64_t* remaining_ns) {
  if (remaining_ns) *remaining_ns = 0;
  if (ns < 0) ns = 0;
  if (!g_virtual) {
    struct timespec ts = to_ts(ns), rem = {0, 0};
    if (nanosleep(&ts, &rem) == 0) return 0;
    int e = errno;
    if (remaining_ns) *remaining_ns = rem.tv_sec * kNs + rem.tv_nsec;
    return e;
  }
  return hu_sleep_until_cancellable(hu_clock_monotonic_ns() + ns, nullptr);
}

extern "C" HU_CANCEL_PATH int hu_sem_timedwait_cancellable(sem_t* sem, clockid_t clk,
                                                           const struct timespec* abstime) {
  if (!g_virtual) return sem_clockwait(sem, clk, abstime) == 0 ? 0 : errno;
  // A deadline of the wall clock stays one: a step of the wall clock while
  // it waits moves it, as a real step does.
  const int64_t abs = abstime->tv_sec * kNs + abstime->tv_nsec;
  const bool wall = clk == CLOCK_REALTIME;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  int e = 0;
  for (;;) {
    if (sem_trywait(sem) == 0) break;
    if (errno != EAGAIN && errno != EINTR) {
      e = errno;
      break;
    }
    if ((wall ? hu_clock_realtime_ns() : hu_clock_monotonic_ns()) >= abs) {
      e = ETIMEDOUT;
      break;
    }
    if (!g_virtual) {
      // The clock turned real: the rest of the wait is the system's.
      e = sem_clockwait(sem, clk, abstime) == 0 ? 0 : errno;
      break;
    }
    // A post does not reach the seam: look again after each short slice.
    pthread_mutex_lock(&m);
    {
      NoCancel nc;
      virtual_cond_slice(&c, &m, abs, wall);
    }
    pthread_mutex_unlock(&m);
    pthread_testcancel();
  }
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
  return e;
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
  wake_waiters_locked();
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
  wake_waiters_locked();
  pthread_mutex_unlock(&g_mu);
}

extern "C" void hu_clock_step_realtime_ns(int64_t ns) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (g_virtual) {
    g_real_offset += ns;
    g_generation++;
    // Waits to a deadline of the wall clock look again.
    for (auto* c : *g_conds) pthread_cond_broadcast(c);
    wake_waiters_locked();
  }
  pthread_mutex_unlock(&g_mu);
}

extern "C" int hu_clock_sleepers(void) { return g_sleepers.load(); }

extern "C" int64_t hu_clock_next_deadline_ns(uint64_t* epoch) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  int64_t next = next_deadline_locked();
  if (epoch) *epoch = g_epoch;
  pthread_mutex_unlock(&g_mu);
  return next;
}

extern "C" int hu_clock_wait_real(int (*pred)(void* ctx), void* ctx, int timeout_ms) {
  int64_t end = real_ns(CLOCK_MONOTONIC) + (int64_t)timeout_ms * 1000000;
  while (!pred(ctx)) {
    if (real_ns(CLOCK_MONOTONIC) > end) return -1;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}

extern "C" int hu_clock_wait_sleepers(int n, int timeout_ms) {
  init_cv();
  int64_t end = real_ns(CLOCK_MONOTONIC) + (int64_t)timeout_ms * 1000000;
  while (!settled(n)) {
    if (real_ns(CLOCK_MONOTONIC) > end) return -1;
    struct timespec ts = {0, 200000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
