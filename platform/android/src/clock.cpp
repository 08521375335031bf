#include <hu/allocspare.h>
#include <hu/clock.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <vector>

// Frames that can be on a thread's stack when it is cancelled: the
// cancellation unwinds without AddressSanitizer seeing them go, so they
// carry no stack marks.
#if defined(__SANITIZE_ADDRESS__)
#define HU_CANCEL_PATH __attribute__((no_sanitize_address))
#else
#define HU_CANCEL_PATH
#endif

// A thread cancelled inside a poll leaves ThreadSanitizer blind to the locks
// it takes on its way out (its interceptors stay off): the seam's lock is
// then told to it by hand.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define HU_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define HU_TSAN_RELEASE(p) __tsan_release(p)
#endif
#endif
#ifndef HU_TSAN_ACQUIRE
#define HU_TSAN_ACQUIRE(p) ((void)(p))
#define HU_TSAN_RELEASE(p) ((void)(p))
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

// A thread blocked in a virtual wait, as the seam knows it (g_mu).
struct Sleeper {
  int64_t deadline = -1;  // of the monotonic clock (of the wall clock when wall); -1 none
  bool wall = false;
  pid_t tid = 0;
  bool released = false;           // its turn came (threads woken in order)
  int64_t released_ns = 0;         // when, in real time
  pthread_cond_t* cond = nullptr;  // a condition wait: the caller's condition
  int efd = -1;                    // a wait outside the seam's locks: its eventfd
  sem_t* sem = nullptr;            // a post ends the wait
  const uint8_t* stop = nullptr;   // turning non-zero ends the wait
};

// Virtual state.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv;
std::once_flag g_cv_once;
std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_mono{0};
std::atomic<int64_t> g_real_offset{0};  // realtime = mono + offset
std::atomic<int> g_sleepers{0};
std::atomic<uint64_t> g_generation{0};
std::set<Sleeper*>* g_list;        // every thread blocked in a virtual wait
std::multiset<pthread_cond_t*>* g_conds;  // user conditions in a virtual timed wait
std::map<int, Sleeper*>* g_waiters;       // eventfds of waits outside the seam's locks
// Deadlines of the threads blocked in a virtual timed wait (g_mu), and a
// count of every entry into and exit from such a wait. A wait to a deadline
// of the wall clock keeps it as one, so that a step of the wall clock moves
// it as a real step would.
std::multiset<int64_t>* g_deadlines;
std::multiset<int64_t>* g_wall_deadlines;
uint64_t g_epoch = 0;
// Threads woken in order (hu_clock_virtual_ordered): the thread whose turn
// it is (0: none) runs alone among those time woke; the next due one wakes
// when it waits again, ends, or blocks outside the seam.
std::atomic<bool> g_ordered{false};
pid_t g_holder = 0;
pthread_key_t g_exit_key;

pid_t my_tid() {
  static thread_local pid_t tid = 0;
  if (tid == 0) tid = (pid_t)syscall(SYS_gettid);
  return tid;
}

// Wakes the waits outside the seam's locks; g_mu held.
void wake_fd(int fd) {
  uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}
void wake_waiters_locked() {
  for (const auto& w : *g_waiters) wake_fd(w.first);
}

// Every virtual wait looks again (time moved, the clock turned real or
// stopped waking threads in order); g_mu held.
void wake_all_locked() {
  pthread_cond_broadcast(&g_cv);
  for (auto* c : *g_conds) pthread_cond_broadcast(c);
  wake_waiters_locked();
}

// A sleeper's deadline on the monotonic clock (a wall-clock deadline as the
// wall clock stands now), -1 when none; g_mu held.
int64_t mono_deadline_locked(const Sleeper* s) {
  if (s->deadline < 0) return -1;
  return s->wall ? s->deadline - g_real_offset.load() : s->deadline;
}

// In order: when no thread has its turn, the due sleeper with the earliest
// deadline (then the oldest thread, by id) gets it and wakes; g_mu held.
void release_next_locked() {
  if (!g_ordered || !g_virtual || g_holder != 0) return;
  Sleeper* next = nullptr;
  int64_t next_deadline = 0;
  for (Sleeper* s : *g_list) {
    const int64_t d = mono_deadline_locked(s);
    if (s->released || d < 0 || d > g_mono.load()) continue;
    if (!next || d < next_deadline || (d == next_deadline && s->tid < next->tid)) {
      next = s;
      next_deadline = d;
    }
  }
  if (!next) return;
  next->released = true;
  next->released_ns = real_ns(CLOCK_MONOTONIC);
  g_holder = next->tid;
  if (next->cond) {
    pthread_cond_broadcast(next->cond);
  } else if (next->efd >= 0) {
    wake_fd(next->efd);
  } else {
    pthread_cond_broadcast(&g_cv);
  }
}

// The thread whose turn it was waits again or ends: the next due one runs.
void pass_turn_locked(pid_t tid) {
  if (g_holder != tid) return;
  g_holder = 0;
  release_next_locked();
}

void thread_exit(void*) {
  pthread_mutex_lock(&g_mu);
  HU_TSAN_ACQUIRE(&g_mu);  // the thread may have been cancelled in a poll
  pass_turn_locked(my_tid());
  HU_TSAN_RELEASE(&g_mu);
  pthread_mutex_unlock(&g_mu);
}

// Keeps a cancellation from landing inside a virtual wait, which holds the
// seam's bookkeeping (and sometimes its lock) while it blocks.
struct NoCancel {
  int old;
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
  ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

// The virtual clock is the tests' own time: its records of the threads
// that wait never fail for want of memory, whatever a test fails for the
// code it drives (and nothing under g_mu throws).
using Bookkeeping = hu::AllocSpare;

void init_cv() {
  std::call_once(g_cv_once, [] {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &a);
    pthread_condattr_destroy(&a);
    g_list = new std::set<Sleeper*>();
    g_conds = new std::multiset<pthread_cond_t*>();
    g_waiters = new std::map<int, Sleeper*>();
    pthread_key_create(&g_exit_key, thread_exit);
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
// under g_mu, so that a count and the deadlines always agree. A thread whose
// turn it was hands it on as it waits.
void add_sleeper_locked(Sleeper* s) {
  s->tid = my_tid();
  s->released = false;
  g_list->insert(s);
  add_deadline_locked(s->deadline, s->wall);
  g_sleepers++;
  if (!pthread_getspecific(g_exit_key)) pthread_setspecific(g_exit_key, &g_exit_key);
  pass_turn_locked(s->tid);
}
void drop_sleeper_locked(Sleeper* s) {
  g_list->erase(s);
  drop_deadline_locked(s->deadline, s->wall);
  g_sleepers--;
}

// A virtual condition wait as the seam knows it, its condition woken by
// every step; undone also when a cancellation unwinds the thread out of it,
// so no deadline of a gone thread stays due.
struct CondSleep {
  Sleeper s;
  CondSleep(pthread_cond_t* c, int64_t d, bool w, sem_t* sem, const uint8_t* stop) {
    s.cond = c;
    s.deadline = d;
    s.wall = w;
    s.sem = sem;
    s.stop = stop;
    pthread_mutex_lock(&g_mu);
    g_conds->insert(c);
    add_sleeper_locked(&s);
    pthread_mutex_unlock(&g_mu);
  }
  ~CondSleep() {
    pthread_mutex_lock(&g_mu);
    auto it = g_conds->find(s.cond);
    if (it != g_conds->end()) g_conds->erase(it);
    drop_sleeper_locked(&s);
    pthread_mutex_unlock(&g_mu);
  }
  CondSleep(const CondSleep&) = delete;
  CondSleep& operator=(const CondSleep&) = delete;
};

// The threads waiting in the seam now; g_mu held.
std::vector<long> seam_threads_locked() {
  std::vector<long> tids;
  for (const Sleeper* s : *g_list) tids.push_back(s->tid);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// A wait that something other than time has ended already: a post to its
// semaphore, its stop flag; g_mu held.
bool ended_early_locked(const Sleeper* s) {
  int v = 0;
  if (s->sem && sem_getvalue(s->sem, &v) == 0 && v > 0) return true;
  return s->stop && __atomic_load_n(s->stop, __ATOMIC_ACQUIRE);
}

// At least n threads sleep in the seam and none of them is due: a thread
// whose deadline passed (or that a step of the wall clock made due, or whose
// semaphore or stop flag ended its wait) still counts until it has run, and
// stepping time then would run it ahead of that thread. *in_seam (may be
// NULL): the threads waiting in the seam.
bool seam_settled(int n, std::vector<long>* in_seam) {
  if (g_sleepers.load() < n) return false;
  pthread_mutex_lock(&g_mu);
  const int64_t next = next_deadline_locked();
  bool ok = g_sleepers.load() >= n && (next < 0 || next > g_mono.load()) && g_holder == 0;
  for (const Sleeper* s : *g_list)
    if (ok && ended_early_locked(s)) ok = false;
  if (ok && in_seam) *in_seam = seam_threads_locked();
  pthread_mutex_unlock(&g_mu);
  return ok;
}

// Reads a small file of /proc whole; false when it is gone.
bool read_proc(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

struct ThreadLook {
  long tid;
  unsigned long long runs;  // times the thread was given a processor (~0: not known)
  bool operator==(const ThreadLook& o) const { return tid == o.tid && runs == o.runs; }
};

// The process's threads but the caller, with how often each has run; false
// when the list cannot be read.
bool look_at_threads(long self, std::vector<ThreadLook>* out) {
  out->clear();
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadLook t{atol(e->d_name), ~0ULL};
    if (t.tid == self) continue;
    char path[64], text[128];
    snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", t.tid);
    unsigned long long ran = 0, waited = 0, runs = 0;
    if (read_proc(path, text, sizeof text) && sscanf(text, "%llu %llu %llu", &ran, &waited, &runs) == 3) t.runs = runs;
    out->push_back(t);
  }
  closedir(dir);
  return true;
}

// Every listed thread sleeps (neither runs, nor waits for a processor, nor
// for a disk) or has gone.
bool all_asleep(const std::vector<ThreadLook>& threads) {
  for (const ThreadLook& t : threads) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/task/%ld/stat", t.tid);
    if (!read_proc(path, text, sizeof text)) return false;  // ended meanwhile
    // "tid (name) S ...": the state follows the last ')'.
    const char* paren = strrchr(text, ')');
    if (!paren || paren[1] != ' ' || paren[2] == 'R' || paren[2] == 'D') return false;
  }
  return true;
}

// Every other thread of the process is blocked, in the seam or on anything
// else, and none of those outside the seam ran while the threads were
// looked at: a thread a step, a signal, a post or a peer's data woke counts
// as running until it blocks again, whatever the machine's load. (A thread
// in the seam, `in_seam`, may wake for a slice of its wait and sleep again:
// the seam itself tells when it leaves.)
bool others_blocked(const std::vector<long>& in_seam) {
  const long self = my_tid();
  std::vector<ThreadLook> before, after;
  if (!look_at_threads(self, &before) || !all_asleep(before) || !look_at_threads(self, &after)) return false;
  if (before.size() != after.size()) return false;
  for (size_t i = 0; i < before.size(); i++) {
    if (before[i].tid != after[i].tid) return false;
    if (before[i].runs != after[i].runs && !std::binary_search(in_seam.begin(), in_seam.end(), before[i].tid))
      return false;
  }
  return true;
}

// Settled: the seam's n sleepers wait, none due, and nothing else of the
// process runs.
bool settled(int n) {
  std::vector<long> in_seam;
  return seam_settled(n, &in_seam) && others_blocked(in_seam) && seam_settled(n, nullptr);
}

// Wakes again the waits whose wake-up may have been lost (a condition or an
// eventfd is woken without the waiter's lock): the one whose turn came and
// that still sleeps, those a step made due (when not in order), and those a
// post or a stop flag ended.
void wake_again() {
  const int64_t lost = real_ns(CLOCK_MONOTONIC) - 2000000;
  pthread_mutex_lock(&g_mu);
  for (Sleeper* s : *g_list) {
    const int64_t d = mono_deadline_locked(s);
    const bool due = !g_ordered && (s->cond || s->efd >= 0) && d >= 0 && d <= g_mono.load();
    if (!(s->released && s->released_ns < lost) && !due && !ended_early_locked(s)) continue;
    if (s->cond) {
      pthread_cond_broadcast(s->cond);
    } else if (s->efd >= 0) {
      wake_fd(s->efd);
    } else {
      pthread_cond_broadcast(&g_cv);
    }
  }
  pthread_mutex_unlock(&g_mu);
}

// In order, the thread whose turn it is blocked outside the seam (with every
// other thread): it waits for something only another thread can do, so the
// next due one runs. True when the turn passed.
bool pass_blocked_turn() {
  pthread_mutex_lock(&g_mu);
  const pid_t holder = g_holder;
  const uint64_t epoch = g_epoch;
  const std::vector<long> in_seam = seam_threads_locked();
  pthread_mutex_unlock(&g_mu);
  // (Still in its wait, it has not run yet: its wake-up is woken again.)
  if (holder == 0 || std::binary_search(in_seam.begin(), in_seam.end(), (long)holder) || !others_blocked(in_seam))
    return false;
  pthread_mutex_lock(&g_mu);
  const bool same = g_holder == holder && g_epoch == epoch;
  if (same) pass_turn_locked(holder);
  pthread_mutex_unlock(&g_mu);
  return same;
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
  Bookkeeping b;
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (deadline < 0) deadline = g_mono + ns;
  if (g_mono >= deadline) {
    pthread_mutex_unlock(&g_mu);
    return;
  }
  Sleeper me;
  me.deadline = deadline;
  add_sleeper_locked(&me);
  // In order, a due sleeper waits for its turn.
  while (g_virtual && (g_mono < deadline || (g_ordered && !me.released))) pthread_cond_wait(&g_cv, &g_mu);
  drop_sleeper_locked(&me);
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
// loop on their predicate and call again). A post to sem or stop turning
// non-zero (either may be NULL) ends the wait as a signal would; the seam
// sees them at once, the waiter at its next slice.
int virtual_cond_slice(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline, bool wall,
                       sem_t* sem = nullptr, const uint8_t* stop = nullptr) {
  Bookkeeping b;
  init_cv();
  auto passed = [&] { return (wall ? hu_clock_realtime_ns() : g_mono.load()) >= deadline; };
  if (passed()) return ETIMEDOUT;
  {
    CondSleep sleep(cond, deadline, wall, sem, stop);
    // A real slice bounds any wake-up lost between our check and the wait,
    // and lets a post, the stop flag or a cancellation be seen (a settled
    // wait wakes such waits again at once); short where a post or the stop
    // flag ends the wait, so that they are not seen late.
    const int64_t slice_ns = sem || stop ? 2000000 : 20000000;
    for (;;) {
      struct timespec slice = to_ts(real_ns(CLOCK_MONOTONIC) + slice_ns);
      pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &slice);
      // In order, a due wait goes on until its turn.
      pthread_mutex_lock(&g_mu);
      bool wait_on = false;
      if (g_virtual && g_ordered && !sleep.s.released) {
        const int64_t d = mono_deadline_locked(&sleep.s);
        wait_on = d >= 0 && d <= g_mono.load();
      }
      pthread_mutex_unlock(&g_mu);
      if (!wait_on) break;
    }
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
  Bookkeeping b;
  init_cv();
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  if (deadline_mono_ns < 0) deadline_mono_ns = -1;
  Sleeper* w = new Sleeper();
  w->deadline = deadline_mono_ns;
  w->efd = fd;
  pthread_mutex_lock(&g_mu);
  (*g_waiters)[fd] = w;
  add_sleeper_locked(w);
  // Turned real meanwhile: the caller sees the fd readable at once.
  if (!g_virtual) wake_waiters_locked();
  pthread_mutex_unlock(&g_mu);
  return fd;
}

extern "C" void hu_clock_waiter_close(int fd) {
  if (fd < 0) return;
  pthread_mutex_lock(&g_mu);
  HU_TSAN_ACQUIRE(&g_mu);
  Sleeper* w = nullptr;
  auto it = g_waiters->find(fd);
  if (it != g_waiters->end()) {
    w = it->second;
    drop_sleeper_locked(w);
    g_waiters->erase(it);
  }
  HU_TSAN_RELEASE(&g_mu);
  pthread_mutex_unlock(&g_mu);
  delete w;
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
      virtual_cond_slice(&c, &m, deadline, false, nullptr, stop);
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
      virtual_cond_slice(&c, &m, abs, wall, sem);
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
  g_ordered = false;
  g_holder = 0;
  wake_all_locked();
  pthread_mutex_unlock(&g_mu);
}

extern "C" void hu_clock_virtual_ordered(int on) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  g_ordered = on != 0;
  if (g_ordered) {
    release_next_locked();
  } else {
    g_holder = 0;
    wake_all_locked();  // the due ones run at once
  }
  pthread_mutex_unlock(&g_mu);
}

extern "C" int hu_clock_is_virtual(void) { return g_virtual ? 1 : 0; }

extern "C" void hu_clock_advance_ns(int64_t ns) {
  Bookkeeping b;
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (ns > 0) g_mono += ns;
  g_generation++;
  if (!g_ordered) {
    wake_all_locked();
  } else {
    // Waits without a deadline look at every step (a simulation's state may
    // follow time); the due ones run one at a time.
    for (const auto& w : *g_waiters)
      if (w.second->deadline < 0) wake_fd(w.first);
    release_next_locked();
  }
  pthread_mutex_unlock(&g_mu);
}

extern "C" void hu_clock_step_realtime_ns(int64_t ns) {
  init_cv();
  pthread_mutex_lock(&g_mu);
  if (g_virtual) {
    g_real_offset += ns;
    g_generation++;
    // Waits to a deadline of the wall clock look again.
    if (!g_ordered) {
      for (auto* c : *g_conds) pthread_cond_broadcast(c);
      wake_waiters_locked();
    } else {
      release_next_locked();
    }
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
  Bookkeeping b;
  init_cv();
  int64_t end = real_ns(CLOCK_MONOTONIC) + (int64_t)timeout_ms * 1000000;
  while (!settled(n)) {
    if (pass_blocked_turn()) continue;
    wake_again();
    if (real_ns(CLOCK_MONOTONIC) > end) return -1;
    struct timespec ts = {0, 200000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
