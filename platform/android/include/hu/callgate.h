#pragma once
// A handle's close against calls in progress on it from other threads.
//
// Every public call on a handle enters its gate first and leaves it on its
// way out; close marks the gate closing (a call that starts after that is
// refused at once), wakes the calls waiting inside, and waits until the last
// call has left before anything is freed. A call on a handle already freed
// stays the caller's fault, as with any C handle.
//
// Waking is the handle's own business, since only it knows what its calls
// wait on: `wake` is called once closing is set and must rouse every such
// wait (a broadcast of the condition taken under the lock the waits use, a
// shutdown of the socket a read sits on, a source told to stop). Waits
// inside a call check `hu_call_gate_closing` under that same lock before
// they sleep, so no wake-up is lost between the check and the sleep.
//
// A handle that calls back into its user may be closed from inside its own
// call (the callback closes it): such a close never waits for itself. With
// hu::OwnCall for every call and hu::close_owned as the close, it marks the
// handle closing and the last call out frees it.
//
// C and C++ alike (the kernel-module cores are C); header only.
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hu_call_gate {
  pthread_mutex_t mu;
  pthread_cond_t idle;
  unsigned calls;  // calls inside, guarded by mu
  int closing;     // set by close, read atomically outside mu
} hu_call_gate;

#define HU_CALL_GATE_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0u, 0}

static inline void hu_call_gate_init(hu_call_gate* g) {
  pthread_mutex_init(&g->mu, NULL);
  pthread_cond_init(&g->idle, NULL);
  g->calls = 0;
  g->closing = 0;
}

// Only once close has returned (no call is inside, none can enter).
static inline void hu_call_gate_destroy(hu_call_gate* g) {
  pthread_cond_destroy(&g->idle);
  pthread_mutex_destroy(&g->mu);
}

// 1 when the call may go on (it must leave later), 0 when the handle is
// closing: the call returns its error answer without touching the handle.
static inline int hu_call_gate_enter(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  const int ok = !g->closing;
  if (ok) ++g->calls;
  pthread_mutex_unlock(&g->mu);
  return ok;
}

static inline void hu_call_gate_leave(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  if (g->calls > 0) --g->calls;
  // A closer may wait for all but its own calls, so every leave counts.
  if (g->closing) pthread_cond_broadcast(&g->idle);
  pthread_mutex_unlock(&g->mu);
}

// Whether close has begun: a wait inside a call gives up when it has.
static inline int hu_call_gate_closing(const hu_call_gate* g) {
  return __atomic_load_n(&g->closing, __ATOMIC_ACQUIRE);
}

// Marks the gate closing. 1 when this call began the close, 0 when another
// close had already begun it (that one frees; this one must not).
static inline int hu_call_gate_begin_close(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  const int first = !g->closing;
  if (first) __atomic_store_n(&g->closing, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->mu);
  return first;
}

// A close made from inside a call on the handle (a callback it makes, a
// turn of a thread of its own) cannot wait for that call, nor for a call of
// another thread that may wait for it (one that joins the handle's thread):
// it marks the gate closing and leaves the freeing to the last call out,
// the one whose hu_call_gate_leave_last answers 1. 1 when this call began
// the close, 0 when another close had (that one frees).
static inline int hu_call_gate_begin_close_within(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  const int first = !g->closing;
  if (first) __atomic_store_n(&g->closing, 2, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->mu);
  return first;
}

// hu_call_gate_leave for a handle that may be closed from within: 1 when
// it was and this was the last call out. The caller then frees the handle
// (its gate included) and nobody else does.
static inline int hu_call_gate_leave_last(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  if (g->calls > 0) --g->calls;
  const int last = g->calls == 0 && g->closing == 2;
  if (g->closing) pthread_cond_broadcast(&g->idle);
  pthread_mutex_unlock(&g->mu);
  return last;
}

// Waits until at most `own` calls are inside: the closer's own calls (a
// close made from inside a call or a callback on the handle) are not waited
// for, since they cannot leave before the close returns.
static inline void hu_call_gate_wait_calls(hu_call_gate* g, unsigned own) {
  pthread_mutex_lock(&g->mu);
  while (g->calls > own) pthread_cond_wait(&g->idle, &g->mu);
  pthread_mutex_unlock(&g->mu);
}

// The whole close: begin, wake (may be NULL), wait for every call. 1 when
// this caller closed the handle and now owns its teardown; 0 at once when
// another close had begun it: that one frees the gate with the handle as
// soon as the calls have left, so this one must not wait on it.
static inline int hu_call_gate_close(hu_call_gate* g, void (*wake)(void*), void* arg) {
  if (!hu_call_gate_begin_close(g)) return 0;
  if (wake != NULL) wake(arg);
  hu_call_gate_wait_calls(g, 0);
  return 1;
}

// A handle that opens again after a close (an engine kept in one static
// object): only once close has returned.
static inline void hu_call_gate_reopen(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  __atomic_store_n(&g->closing, 0, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->mu);
}

// An engine kept in static state that opens and closes again and again: a
// change of the whole engine (an open, a close) holds the gate shut, one
// holder at a time (`life`), with no call inside. `wake(arg)` makes the
// calls inside return; `unwake(arg)`, once they have left, undoes it for
// the holder's own work (either may be NULL). Released with
// hu_call_gate_release, which lets calls in again.
static inline void hu_call_gate_hold(hu_call_gate* g, pthread_mutex_t* life, void (*wake)(void*),
                                     void (*unwake)(void*), void* arg) {
  pthread_mutex_lock(life);
  hu_call_gate_begin_close(g);
  if (wake != NULL) wake(arg);
  hu_call_gate_wait_calls(g, 0);
  if (unwake != NULL) unwake(arg);
}

static inline void hu_call_gate_release(hu_call_gate* g, pthread_mutex_t* life) {
  hu_call_gate_reopen(g);
  pthread_mutex_unlock(life);
}

#ifdef __cplusplus
}  // extern "C"

#include <new>
#include <vector>

namespace hu {

// One call's stay in a gate: `if (!call) return ERROR;` then the body. A
// null gate (no handle to find one in) refuses nothing: the call goes on to
// its own check of the handle and its "no handle" answer.
class GateCall {
 public:
  explicit GateCall(hu_call_gate* g) : g_(g), refused_(g != nullptr && !hu_call_gate_enter(g)) {
    if (refused_) g_ = nullptr;
  }
  GateCall(const GateCall&) = delete;
  GateCall& operator=(const GateCall&) = delete;
  ~GateCall() { leave(); }
  explicit operator bool() const { return !refused_; }
  // Leaves before the end of the scope (the handle may be freed after).
  void leave() {
    if (g_ != nullptr) hu_call_gate_leave(g_);
    g_ = nullptr;
  }

 private:
  hu_call_gate* g_;
  bool refused_;
};

// hu_call_gate_hold for a scope.
class GateHold {
 public:
  GateHold(hu_call_gate* g, pthread_mutex_t* life, void (*wake)(void*) = nullptr,
           void (*unwake)(void*) = nullptr, void* arg = nullptr)
      : g_(g), life_(life) {
    hu_call_gate_hold(g, life, wake, unwake, arg);
  }
  ~GateHold() { hu_call_gate_release(g_, life_); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  hu_call_gate* g_;
  pthread_mutex_t* life_;
};

// The calling thread's calls inside each gate of a handle that can be
// closed from inside its own calls: a close then knows which of the calls
// inside are its own thread's, which it cannot wait for. Kept per thread
// (per library: each library counts the calls on the gates it owns).
namespace detail {
struct OwnGateCalls {
  hu_call_gate* gate;
  unsigned n;
};
inline std::vector<OwnGateCalls>& own_gate_calls() {
  static thread_local std::vector<OwnGateCalls> calls;
  return calls;
}
inline OwnGateCalls* own_gate_entry(const hu_call_gate* g) {
  for (OwnGateCalls& o : own_gate_calls())
    if (o.gate == g) return &o;
  return nullptr;
}
}  // namespace detail

// Calls of the calling thread inside g (hu::OwnCall ones).
inline unsigned own_calls(const hu_call_gate* g) {
  const detail::OwnGateCalls* o = detail::own_gate_entry(g);
  return o != nullptr ? o->n : 0;
}

// One call's stay in the gate of a handle that can be closed from inside
// its own calls (hu::close_owned): every call on such a handle is one, so
// that the last call out frees a handle closed from within.
class OwnCall {
 public:
  // Without memory to count the call for its thread it is refused (it
  // answers as on a closing handle) and leaves the gate as it found it.
  explicit OwnCall(hu_call_gate* g) : g_(nullptr) {
    if (g == nullptr || !hu_call_gate_enter(g)) return;
    try {
      if (detail::OwnGateCalls* o = detail::own_gate_entry(g))
        o->n++;
      else
        detail::own_gate_calls().push_back({g, 1});
    } catch (const std::bad_alloc&) {
      hu_call_gate_leave(g);
      return;
    }
    g_ = g;
  }
  OwnCall(const OwnCall&) = delete;
  OwnCall& operator=(const OwnCall&) = delete;
  ~OwnCall() { (void)leave(); }
  explicit operator bool() const { return g_ != nullptr; }
  // Leaves the gate; true when the handle was closed from within and this
  // was the last call out: the caller frees it now (and touches it no more).
  [[nodiscard]] bool leave() {
    hu_call_gate* g = g_;
    if (g == nullptr) return false;
    g_ = nullptr;
    forget(g);
    return hu_call_gate_leave_last(g) != 0;
  }
  // The calling thread's calls inside this gate, this one included.
  unsigned own() const { return g_ != nullptr ? own_calls(g_) : 0; }
  // Forgets the call without leaving: its closer frees the gate.
  void release() {
    if (g_ != nullptr) forget(g_);
    g_ = nullptr;
  }

 private:
  static void forget(hu_call_gate* g) {
    auto& calls = detail::own_gate_calls();
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->gate != g) continue;
      if (--it->n == 0) calls.erase(it);
      return;
    }
  }
  hu_call_gate* g_;
};

// The close of a handle whose calls are hu::OwnCall ones, by a thread that
// is inside `mine` calls of the close itself (1 for a close that is a call
// on the handle, else 0).
enum class CloseBy {
  kNow,       // every other call has left: the caller frees the handle now
  kLastCall,  // closed from inside a call of this thread (a callback): the
              // last call out (OwnCall::leave answering true) frees it
  kOther,     // another close had begun: that one frees
};
template <typename Wake>
CloseBy close_owned(hu_call_gate* g, unsigned mine, Wake&& wake) {
  if (own_calls(g) > mine) {
    // Waiting here would wait for this thread's own calls, or for another
    // thread's that waits for them.
    if (!hu_call_gate_begin_close_within(g)) return CloseBy::kOther;
    wake();
    return CloseBy::kLastCall;
  }
  if (!hu_call_gate_begin_close(g)) return CloseBy::kOther;
  wake();
  hu_call_gate_wait_calls(g, mine);
  return CloseBy::kNow;
}
inline CloseBy close_owned(hu_call_gate* g, unsigned mine) {
  return close_owned(g, mine, [] {});
}

// A call on a handle whose close may come from inside its own calls (a
// host function or callback it calls closes it): a hu::OwnCall that runs
// the handle's teardown, `finish(h)`, when it is the last call out of a
// handle so closed.
template <typename H>
class OwnHandleCall {
 public:
  OwnHandleCall(H* h, hu_call_gate* g, void (*finish)(H*)) : h_(h), finish_(finish), call_(g) {}
  ~OwnHandleCall() {
    if (call_.leave()) finish_(h_);
  }
  OwnHandleCall(const OwnHandleCall&) = delete;
  OwnHandleCall& operator=(const OwnHandleCall&) = delete;
  explicit operator bool() const { return static_cast<bool>(call_); }

 private:
  H* h_;
  void (*finish_)(H*);
  OwnCall call_;
};

// A gate owned by a C++ object that outlives its closes (a close that the
// owner follows with its own stop, a hold around a reconfiguration): a
// second close waits for the calls too. A close that frees the gate with
// its handle is hu_call_gate_close or hu::close_owned, whose second close
// touches the gate no more.
class CallGate {
 public:
  CallGate() { hu_call_gate_init(&g_); }
  ~CallGate() { hu_call_gate_destroy(&g_); }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
  hu_call_gate* get() { return &g_; }
  bool closing() const { return hu_call_gate_closing(&g_) != 0; }
  template <typename Wake>
  bool close(Wake&& wake) {
    const bool first = hu_call_gate_begin_close(&g_) != 0;
    wake();
    hu_call_gate_wait_calls(&g_, 0);
    return first;
  }
  bool close() {
    return close([] {});
  }
  void reopen() { hu_call_gate_reopen(&g_); }

 private:
  hu_call_gate g_;
};

}  // namespace hu
#endif
