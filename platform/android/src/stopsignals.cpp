#include <hu/stopsignals.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <new>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t g_set;  // those taken: not ignored when the process began
std::atomic<bool> g_blocked{false};
// The waiting thread, once there is one (g_waiter is written first).
pthread_t g_waiter;
std::atomic<bool> g_has_waiter{false};
// What the handler met (the first), for a waiter that comes after it.
std::atomic<int> g_passed{0};
std::atomic<int> g_taken{0};

// On a thread that has them open: nothing but pass it on. The waiter keeps
// them blocked, so the signal waits there for its sigwait. Either this sees
// the waiter, or the waiter sees g_passed.
void pass_on(int sig) {
  const int saved = errno;
  int none = 0;
  g_passed.compare_exchange_strong(none, sig);
  if (g_has_waiter.load()) pthread_kill(g_waiter, sig);
  errno = saved;
}

struct Taker {
  void (*stop)(int, void*);
  void* arg;
};

void* take(void* p) {
  const Taker t = *static_cast<Taker*>(p);
  delete static_cast<Taker*>(p);
  t.stop(hu_stop_signals_wait(), t.arg);
  // Later ones change nothing; taken here, none stays pending.
  for (;;) {
    int sig = 0;
    sigwait(&g_set, &sig);
  }
  return nullptr;
}

}  // namespace

extern "C" int hu_stop_signals_block(void) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    errno = err;
    return -1;
  }
  g_set = set;
  for (int sig : kStopSignals) {
    if (!sigismember(&set, sig)) continue;
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sa.sa_mask = set;
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  g_blocked.store(true);
  return 0;
}

extern "C" int hu_stop_signals_wait(void) {
  if (!g_blocked.load()) {
    errno = EINVAL;
    return -1;
  }
  if (const int sig = g_taken.load()) return sig;
  g_waiter = pthread_self();
  g_has_waiter.store(true);
  int sig = g_passed.load();
  while (sig == 0) {
    int got = 0;
    if (sigwait(&g_set, &got) == 0) sig = got;
  }
  int none = 0;
  g_taken.compare_exchange_strong(none, sig);
  return g_taken.load();
}

extern "C" int hu_stop_signals_take(void (*stop)(int, void*), void* arg) {
  if (!g_blocked.load() || !stop) return EINVAL;
  auto* t = new (std::nothrow) Taker{stop, arg};
  if (!t) return ENOMEM;
  pthread_t thread;
  if (int err = pthread_create(&thread, nullptr, take, t)) {
    delete t;
    return err;
  }
  pthread_setname_np(thread, "stop signals");
  pthread_detach(thread);
  return 0;
}

extern "C" int hu_stop_signal(void) { return g_taken.load(); }
