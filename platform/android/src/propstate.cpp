// States and ready flags a process writes for others to read: one the store
// cannot take is written again, a pause between tries, until it holds.
#include <android/log.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <hu/repeatlog.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int64_t kPauseNs = 200 * 1000000LL;
constexpr int64_t kCountLineMs = 60 * 1000;  // a failure that lasts is counted once a minute
const char kTag[] = "properties";

struct Pending {
  std::string root;  // the store it belongs to
  std::string value;
  uint64_t failed = 0;
  std::unique_ptr<hu::RepeatLog> log;
};

// Kept for the process's life: the writer thread may still look at it
// while the process exits.
struct States {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  std::map<std::string, Pending, std::less<>> pending;  // found by a key's C string
  bool writer = false;      // the thread that writes them again runs
  bool unjoined = false;    // `thread` ended or ends, not joined yet
  pthread_t thread{};
  bool exiting = false;     // exit began: the thread touches nothing more
  bool no_thread = false;   // its start failed; said once until one starts
};
States* const g = new States;
pthread_once_t g_hooks = PTHREAD_ONCE_INIT;

void before_fork() { pthread_mutex_lock(&g->mu); }
void after_fork_parent() { pthread_mutex_unlock(&g->mu); }
// The child has no writer thread and writes none of its parent's states.
void after_fork_child() {
  pthread_mutex_init(&g->mu, nullptr);
  pthread_cond_init(&g->cv, nullptr);
  g->pending.clear();
  g->writer = false;
  g->unjoined = false;
}
void at_exit() {
  pthread_mutex_lock(&g->mu);
  g->exiting = true;
  pthread_cond_broadcast(&g->cv);
  pthread_mutex_unlock(&g->mu);
}
void install_hooks() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  atexit(at_exit);
}

// One try of every state waiting in the current store; a state of another
// store (a test that moved its root) is dropped. Under g->mu.
void try_all_locked() {
  const std::string root = hu_root();
  for (auto it = g->pending.begin(); it != g->pending.end();) {
    Pending& p = it->second;
    if (p.root != root) {
      it = g->pending.erase(it);
      continue;
    }
    if (property_set(it->first.c_str(), p.value.c_str()) != 0) {
      p.failed++;
      p.log->fail("cannot set %s to %s: %s; trying again", it->first.c_str(), p.value.c_str(), strerror(errno));
      ++it;
      continue;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s set to %s at last, after %llu failed tries", it->first.c_str(),
                        p.value.c_str(), (unsigned long long)p.failed);
    it = g->pending.erase(it);
  }
}

void* writer_main(void*) {
  pthread_mutex_lock(&g->mu);
  while (!g->exiting && !g->pending.empty()) {
    const int64_t next = hu_clock_monotonic_ns() + kPauseNs;
    while (!g->exiting && !g->pending.empty() && hu_clock_monotonic_ns() < next)
      hu_cond_wait_until(&g->cv, &g->mu, next);
    if (g->exiting) break;
    hu::no_throw_void(try_all_locked);
  }
  g->writer = false;
  pthread_cond_broadcast(&g->cv);  // a forget waits for this end
  pthread_mutex_unlock(&g->mu);
  return nullptr;
}

// The last writer, once it has left its loop (it holds nothing then).
void join_ended_locked() {
  if (!g->unjoined || g->writer) return;
  pthread_join(g->thread, nullptr);
  g->unjoined = false;
}

// The writer thread, started with every signal blocked (a daemon's stop
// signals go to its own threads). Without one the states wait for the next
// set or settle of this process. Under g->mu.
void start_writer_locked() {
  if (g->writer || g->exiting || g->pending.empty()) return;
  join_ended_locked();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_t t{};
  int r = pthread_attr_init(&attr);
  if (r == 0) {
    r = pthread_create(&t, &attr, writer_main, nullptr);
    pthread_attr_destroy(&attr);
    // Named before the set returns (the thread waits for g->mu meanwhile).
    if (r == 0) pthread_setname_np(t, "hu-propstate");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r == 0) {
    g->thread = t;
    g->unjoined = true;
    g->writer = true;
    g->no_thread = false;
  } else if (!g->no_thread) {
    g->no_thread = true;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "cannot start the thread that writes states again: %s; tried again at the next set",
                        strerror(r));
  }
}

}  // namespace

extern "C" int hu_property_set_state(const char* key, const char* value) {
  if (!value) value = "";
  pthread_once(&g_hooks, install_hooks);
  pthread_mutex_lock(&g->mu);
  if (!g->writer && g->no_thread) hu::no_throw_void(try_all_locked);  // no thread to do it
  const int r = hu::no_throw(-1, [&] {
    // What waits for the key is replaced, also when this value holds at once;
    // a failure that goes on with a new value stays one run of lines. The
    // record is updated where it stands, so memory running short never costs
    // a state that waited.
    const char* k = key ? key : "";
    auto it = g->pending.find(k);
    const uint64_t failed = it != g->pending.end() ? it->second.failed : 0;
    if (property_set(key, value) == 0) {
      if (failed)
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s set to %s at last, after %llu failed tries", k, value,
                            (unsigned long long)failed);
      if (it != g->pending.end()) g->pending.erase(it);
      return 0;
    }
    const int e = errno;
    if (e == EINVAL) {
      if (it != g->pending.end()) g->pending.erase(it);
      __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot set %s to %s: not a key or a value the store takes",
                          key ? key : "(none)", value);
      errno = e;
      return -1;
    }
    Pending* p = nullptr;
    try {
      if (it == g->pending.end()) {
        Pending fresh;
        fresh.value.reserve(PROPERTY_VALUE_MAX);  // a later value fits without a new block
        fresh.log = std::make_unique<hu::RepeatLog>(ANDROID_LOG_ERROR, kTag, nullptr, kCountLineMs);
        it = g->pending.emplace(k, std::move(fresh)).first;
      }
      p = &it->second;
      p->root = hu_root();
      p->value = value;
    } catch (const std::bad_alloc&) {
      // An older value never stands in for this one.
      if (it != g->pending.end()) g->pending.erase(it);
      __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot set %s to %s: %s; no memory to try again", k, value,
                          strerror(e));
      errno = ENOMEM;
      return -1;
    }
    p->failed++;
    p->log->fail("cannot set %s to %s: %s; trying again", k, value, strerror(e));
    errno = e;
    return -1;
  });
  const int e = errno;
  start_writer_locked();
  pthread_mutex_unlock(&g->mu);
  errno = e;
  return r;
}

extern "C" void hu_property_state_drop(const char* key) {
  if (!key) return;
  pthread_mutex_lock(&g->mu);
  hu::no_throw_void([&] { g->pending.erase(key); });
  pthread_mutex_unlock(&g->mu);
}

extern "C" int hu_property_states_settle(int timeout_ms) {
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)(timeout_ms > 0 ? timeout_ms : 0) * 1000000;
  pthread_mutex_lock(&g->mu);
  for (;;) {
    hu::no_throw_void(try_all_locked);
    const int64_t now = hu_clock_monotonic_ns();
    if (g->pending.empty() || now >= deadline) break;
    const int64_t next = now + kPauseNs < deadline ? now + kPauseNs : deadline;
    while (!g->pending.empty() && hu_clock_monotonic_ns() < next) hu_cond_wait_until(&g->cv, &g->mu, next);
  }
  for (const auto& [key, p] : g->pending)
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s left unset (should be %s)", key.c_str(), p.value.c_str());
  const int r = g->pending.empty() ? 0 : -1;
  pthread_mutex_unlock(&g->mu);
  return r;
}

extern "C" void hu_property_states_forget(void) {
  pthread_mutex_lock(&g->mu);
  hu::no_throw_void([] { g->pending.clear(); });
  pthread_cond_broadcast(&g->cv);
  // The writer finds nothing to write and ends at once.
  while (g->writer && !g->exiting) pthread_cond_wait(&g->cv, &g->mu);
  join_ended_locked();
  pthread_mutex_unlock(&g->mu);
}
