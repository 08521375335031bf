// Threads, mutexes, conditions and counting events.
#include <hu/clock.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sched.h>
#include <new>
#include <unordered_map>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "osal_internal.h"

namespace {

constexpr const char* kTag = "OSAL_THREAD";

// A pthread call's result: true, or false after its log line (fmt takes the
// error number).
bool pthread_ok(int r, const char* fmt) {
  if (r == 0) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  OSAL_LOG(1, kTag, fmt, r);
#pragma GCC diagnostic pop
  return false;
}

// The same as a status: success, or OMRA_FAILURE after the log line.
OMRA_Status checked(int r, const char* fmt) { return pthread_ok(r, fmt) ? OMRA_SUCCESS : OMRA_FAILURE; }

// A primitive's zeroed block, made ready by init (which logs its own failure
// and undoes what it did); the block is freed and out left null on failure.
template <typename T, typename Init>
OMRA_Status create_block(T** out, const char* noMemory, Init init) {
  *out = nullptr;
  auto* block = static_cast<T*>(calloc(1, sizeof(T)));
  if (!block) {
    OSAL_LOG(1, kTag, "%s", noMemory);
    return OMRA_NO_MEMORY;
  }
  if (!init(block)) {
    free(block);
    return OMRA_FAILURE;
  }
  *out = block;
  return OMRA_SUCCESS;
}

}  // namespace

// A condition handle points at the platform condition; behind it sits a
// count of signals, so that a wait on the virtual clock (whose seam wakes
// waiters now and then) tells a signal from a mere wake-up.
//
// Every call holds a reference on the box while it runs, and destroy gives
// up the owner's: destroy marks it closing and wakes the waits, which answer
// 0x9001; the memory goes with whoever leaves last, so a wait never wakes
// into freed memory.
//
// The waits sleep on the box's own mutex, taken before the caller's is let
// go: a wait checks for a destroy and falls asleep in one step under it, and
// destroy, signal and broadcast take it too, so a wait that had not yet
// slept when destroy came is woken all the same, whoever holds the caller's
// mutex.
struct CondBox {
  pthread_cond_t cond;
  pthread_mutex_t mu;  // the waits' sleep and the wake-ups
  uint64_t signals;    // under mu
  uint32_t refs;       // the owner's and the calls', atomic
  uint8_t closing;     // atomic; set under mu
};

CondBox* box_of(pthread_cond_t* c) { return reinterpret_cast<CondBox*>(c); }

// A mutex handle points at the platform mutex; behind it, a count of its
// uses: a lock or try-lock in progress, the time it is held (a condition
// wait included), an unlock under way. Destroy refuses a mutex in use and
// keeps it, so a holder's unlock never reaches freed memory.
struct MutexBox {
  pthread_mutex_t m;
  uint32_t uses;       // atomic: holders, waiters and unlocks on their way out
  uint32_t unlocking;  // atomic: the unlocks among them
  uint8_t closing;     // atomic: a destroy is deciding
};

MutexBox* mutex_box(pthread_mutex_t* m) { return reinterpret_cast<MutexBox*>(m); }

namespace {

// A lock or try-lock begins its use of the mutex; false (and nothing held)
// while a destroy is deciding, which it would otherwise race.
bool mutex_enter(MutexBox* b) {
  __atomic_add_fetch(&b->uses, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&b->closing, __ATOMIC_SEQ_CST) == 0) return true;
  __atomic_sub_fetch(&b->uses, 1, __ATOMIC_SEQ_CST);
  return false;
}

// Never below zero: an unlock of a mutex nobody held counts for nothing.
void mutex_done(MutexBox* b) {
  uint32_t n = __atomic_load_n(&b->uses, __ATOMIC_SEQ_CST);
  while (n != 0 && !__atomic_compare_exchange_n(&b->uses, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

// A call's reference; false (the reference given back) when the condition
// is being destroyed.
bool cond_enter(CondBox* b) {
  __atomic_fetch_add(&b->refs, 1, __ATOMIC_ACQ_REL);
  return __atomic_load_n(&b->closing, __ATOMIC_ACQUIRE) == 0;
}

// Gives a reference back; the last one destroys and frees the box. Its
// destroy's result (OMRA_SUCCESS when the box is not freed here).
OMRA_Status cond_leave(CondBox* b) {
  if (__atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) != 0) return OMRA_SUCCESS;
  // A condition that will not go keeps its memory.
  if (pthread_cond_destroy(&b->cond) != 0) return OMRA_FAILURE;
  pthread_mutex_destroy(&b->mu);
  free(b);
  return OMRA_SUCCESS;
}

bool cond_closing(const CondBox* b) { return __atomic_load_n(&b->closing, __ATOMIC_ACQUIRE) != 0; }

// A waiter cancelled in its sleep wakes holding the box's mutex: it lets
// that go, gives its reference back and no longer holds the caller's mutex
// (let go for the sleep). Disarmed on the normal path.
class LeaveCondOnCancel {
 public:
  LeaveCondOnCancel(CondBox* b, MutexBox* m) : b_(b), m_(m) {}
  ~LeaveCondOnCancel() {
    if (b_ == nullptr) return;
    pthread_mutex_unlock(&b_->mu);
    cond_leave(b_);
    mutex_done(m_);
  }
  void disarm() { b_ = nullptr; }
  LeaveCondOnCancel(const LeaveCondOnCancel&) = delete;
  LeaveCondOnCancel& operator=(const LeaveCondOnCancel&) = delete;

 private:
  CondBox* b_;
  MutexBox* m_;
};

}  // namespace

// ------------------------------------------------------------------ threads

namespace {

struct Start {
  OMRA_ThreadFunc fn;
  void* arg;
};

// A cancelled or exiting thread unwinds without AddressSanitizer seeing its
// frames go: clear the stack's shadow so the thread's end does not trip over
// stale marks.
struct ForgetStackOnUnwind {
  bool armed = true;
  ~ForgetStackOnUnwind() {
#if defined(__SANITIZE_ADDRESS__)
    if (!armed) return;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) __asan_unpoison_memory_region(addr, size);
    pthread_attr_destroy(&a);
#endif
  }
};

// The threads this layer started, by handle. A handle is the platform's
// thread identifier, whose memory goes with a join (or with the end of a
// detached thread) and is handed to the next thread: so a join or a detach
// waits for the calls in progress on the handle (a cancel, a kill, a
// priority change), and once it has happened later calls and a second join
// are refused instead of reaching a thread that is gone.
struct ThreadRec {
  bool detached = false;
  bool joining = false;
  bool ended = false;   // its function has returned or it was cancelled
  bool gone = false;    // joined, or detached and ended: calls refused
  unsigned calls = 0;   // cancel, kill, priority calls in progress
};

struct ThreadTable {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  std::unordered_map<pthread_t, std::shared_ptr<ThreadRec>> recs;
};

// Never destroyed: threads may end while the process exits.
ThreadTable& threads() {
  static auto* t = new ThreadTable();
  return *t;
}

// Records of threads that are gone are kept so that a second join is
// refused; past this many the oldest knowledge goes.
constexpr size_t kMaxThreadRecords = 1024;

// Table lock held. The record of a handle this layer started, or null.
std::shared_ptr<ThreadRec> find_thread(ThreadTable& t, pthread_t id) {
  auto it = t.recs.find(id);
  return it == t.recs.end() ? nullptr : it->second;
}

// Table lock held: waits on the table's condition without being cancelled
// (a join that is cancelled undoes its mark first, see JoinMark).
void wait_table(ThreadTable& t) {
  int old = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  pthread_cond_wait(&t.changed, &t.mu);
  pthread_setcancelstate(old, nullptr);
}

// The thread's end, on every way out (return, exit, cancellation): a join
// waiting for it goes on; a detached thread waits for the calls on its
// handle before its memory goes.
struct EndMark {
  ~EndMark() {
    ThreadTable& t = threads();
    pthread_mutex_lock(&t.mu);
    if (auto rec = find_thread(t, pthread_self())) {
      rec->ended = true;
      if (rec->detached) {
        while (rec->calls > 0) wait_table(t);
        rec->gone = true;
      }
      pthread_cond_broadcast(&t.changed);
    }
    pthread_mutex_unlock(&t.mu);
  }
};

OSAL_CANCEL_PATH
void* thread_main(void* p) {
  Start s = *static_cast<Start*>(p);
  free(p);
  ForgetStackOnUnwind guard;
  void* result;
  {
    EndMark end;
    result = s.fn(s.arg);
  }
  guard.armed = false;
  return result;
}

// A call on a thread's handle: refused (false) when the thread is gone.
// Threads not started here are not known: their calls go on as they are.
class ThreadCall {
 public:
  explicit ThreadCall(pthread_t id) {
    ThreadTable& t = threads();
    pthread_mutex_lock(&t.mu);
    rec_ = find_thread(t, id);
    if (rec_ != nullptr && rec_->gone) {
      refused_ = true;
      rec_ = nullptr;
    } else if (rec_ != nullptr) {
      rec_->calls++;
    }
    pthread_mutex_unlock(&t.mu);
  }
  ~ThreadCall() {
    if (rec_ == nullptr) return;
    ThreadTable& t = threads();
    pthread_mutex_lock(&t.mu);
    if (--rec_->calls == 0) pthread_cond_broadcast(&t.changed);
    pthread_mutex_unlock(&t.mu);
  }
  ThreadCall(const ThreadCall&) = delete;
  ThreadCall& operator=(const ThreadCall&) = delete;
  explicit operator bool() const { return !refused_; }

 private:
  std::shared_ptr<ThreadRec> rec_;
  bool refused_ = false;
};

// A join cancelled while it waits takes its mark back, so the thread can
// still be joined. Disarmed once the join goes through.
class JoinMark {
 public:
  explicit JoinMark(ThreadRec* rec) : rec_(rec) {}
  ~JoinMark() {
    if (rec_ == nullptr) return;
    rec_->joining = false;
    pthread_mutex_unlock(&threads().mu);
  }
  void disarm() { rec_ = nullptr; }
  JoinMark(const JoinMark&) = delete;
  JoinMark& operator=(const JoinMark&) = delete;

 private:
  ThreadRec* rec_;
};

}  // namespace

extern "C" OMRA_Status omra_osal_thread_create(OMRA_ThreadHandle* phThread, OMRA_ThreadFunc pfStart,
                                               void* pvArg, OMRA_UINT32) {
  if (!phThread || !pfStart) {
    OSAL_LOG(1, kTag, "Thread creation failed. retval = %d\n", EINVAL);
    return OMRA_FAILURE;
  }
  auto* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (!start) {
    OSAL_LOG(1, kTag, "Thread creation failed. retval = %d\n", ENOMEM);
    return OMRA_FAILURE;
  }
  *start = {pfStart, pvArg};
  // The record and its room in the table are made before the thread: once
  // it runs, nothing may fail for want of memory.
  decltype(ThreadTable::recs)::node_type node;
  ThreadTable* table = nullptr;
  try {
    table = &threads();
    decltype(ThreadTable::recs) made;
    made.emplace(pthread_t{}, std::make_shared<ThreadRec>());
    node = made.extract(made.begin());
  } catch (const std::bad_alloc&) {
    free(start);
    OSAL_LOG(1, kTag, "Thread creation failed. retval = %d\n", ENOMEM);
    return OMRA_FAILURE;
  }
  ThreadTable& t = *table;
  // The record is in place before the thread can end or be joined.
  pthread_mutex_lock(&t.mu);
  bool room = true;
  try {
    t.recs.reserve(t.recs.size() + 1);
  } catch (const std::bad_alloc&) {
    room = false;
  }
  pthread_t id;
  int r = room ? pthread_create(&id, nullptr, thread_main, start) : ENOMEM;
  if (r == 0) {
    if (t.recs.size() >= kMaxThreadRecords) {
      for (auto it = t.recs.begin(); it != t.recs.end();)
        it = it->second->gone ? t.recs.erase(it) : std::next(it);
    }
    // A handle handed out again replaces the record of the thread gone.
    t.recs.erase(id);
    node.key() = id;
    t.recs.insert(std::move(node));
  }
  pthread_mutex_unlock(&t.mu);
  if (r != 0) free(start);
  if (r != 0) {
    OSAL_LOG(1, kTag, "Thread creation failed. retval = %d\n", r);
    return OMRA_FAILURE;
  }
  *phThread = id;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_thread_create_with_name(OMRA_ThreadHandle* phThread,
                                                         OMRA_ThreadFunc pfStart, void* pvArg,
                                                         OMRA_UINT32 uiUnused, const OMRA_CHAR*) {
  return omra_osal_thread_create(phThread, pfStart, pvArg, uiUnused);
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_join(OMRA_ThreadHandle hThread) {
  ThreadTable& t = threads();
  pthread_mutex_lock(&t.mu);
  std::shared_ptr<ThreadRec> rec = find_thread(t, hThread);
  if (rec == nullptr) {  // not started here: as it is
    pthread_mutex_unlock(&t.mu);
    return checked(pthread_join(hThread, nullptr), "Thread join failed. iRet=%d\n");
  }
  // Joined already (its handle names nothing now), being joined, detached,
  // or the caller itself: refused.
  const int refused = rec->gone ? ESRCH
                      : rec->joining || rec->detached ? EINVAL
                      : pthread_equal(hThread, pthread_self()) ? EDEADLK
                                                               : 0;
  if (refused != 0) {
    pthread_mutex_unlock(&t.mu);
    OSAL_LOG(1, kTag, "Thread join failed. iRet=%d\n", refused);
    return OMRA_FAILURE;
  }
  rec->joining = true;
  {
    JoinMark mark(rec.get());
    // The wait for the thread's end is where a join is cancelled.
    while (!rec->ended) pthread_cond_wait(&t.changed, &t.mu);
    mark.disarm();
  }
  while (rec->calls > 0) wait_table(t);
  rec->gone = true;
  pthread_mutex_unlock(&t.mu);
  // The thread has ended: its last steps are short, and not cut by a cancel.
  int old = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  const int r = pthread_join(hThread, nullptr);
  pthread_setcancelstate(old, nullptr);
  return checked(r, "Thread join failed. iRet=%d\n");
}

extern "C" OMRA_Status omra_osal_thread_detach(OMRA_ThreadHandle hThread) {
  ThreadTable& t = threads();
  pthread_mutex_lock(&t.mu);
  std::shared_ptr<ThreadRec> rec = find_thread(t, hThread);
  if (rec != nullptr) {
    const int refused = rec->gone ? ESRCH : rec->joining || rec->detached ? EINVAL : 0;
    if (refused != 0) {
      pthread_mutex_unlock(&t.mu);
      OSAL_LOG(1, kTag, "Thread detach failed. iRet=%d\n", refused);
      return OMRA_FAILURE;
    }
    rec->detached = true;
    // Ended already: its memory goes with the detach, so the calls on it
    // finish first. (A thread still running waits for them at its end.)
    if (rec->ended) {
      while (rec->calls > 0) wait_table(t);
      rec->gone = true;
    }
  }
  pthread_mutex_unlock(&t.mu);
  return checked(pthread_detach(hThread), "Thread detach failed. iRet=%d\n");
}

extern "C" OMRA_Status omra_osal_thread_yield(void) {
  return checked(sched_yield(), "Thread yield failed. iRet=%d\n");
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_sleep(OMRA_UINT32 uiSeconds) {
  int64_t left = 0;
  if (omra::sleep_ns((int64_t)uiSeconds * 1000000000, &left) != 0) {
    OSAL_LOG(1, kTag, "Sleep failed. uiRet = %d.\n", (int)((left + 999999999) / 1000000000));
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_msleep(OMRA_UINT64 ulMilliSeconds) {
  // Bounded so that the nanosecond count cannot overflow (about 292 years).
  if (ulMilliSeconds > (uint64_t)INT64_MAX / 1000000) ulMilliSeconds = (uint64_t)INT64_MAX / 1000000;
  int e = omra::sleep_ns((int64_t)ulMilliSeconds * 1000000);
  if (e != 0) {
    OSAL_LOG(1, kTag,
             "nanosleep failed, this may be because of signal handler or other reasons. errno %d\n", e);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_usleep(OMRA_UINT64 ulMicroSeconds) {
  if (ulMicroSeconds > (uint64_t)INT64_MAX / 1000) ulMicroSeconds = (uint64_t)INT64_MAX / 1000;
  if (omra::sleep_ns((int64_t)ulMicroSeconds * 1000) != 0) {
    OSAL_LOG(1, kTag, "Sleep failed.\n");
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" void omra_osal_thread_exit(void) { pthread_exit(nullptr); }

extern "C" OMRA_Status omra_osal_thread_cancel(OMRA_ThreadHandle hThread) {
  ThreadCall call(hThread);
  if (call && pthread_cancel(hThread) == 0)
    OSAL_LOG(3, kTag, " thread canceled %lu ", (unsigned long)hThread);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_thread_kill(OMRA_ThreadHandle hThread) {
  ThreadCall call(hThread);
  return checked(call ? pthread_cancel(hThread) : ESRCH, "Thread kill Failed. Error= %d\n");
}

extern "C" OMRA_Status omra_osal_thread_set_affinity(OMRA_ThreadHandle, OMRA_UINT32) {
  return OMRA_NOT_SUPPORTED;
}
extern "C" OMRA_Status omra_osal_thread_setcancelstate(OMRA_INT32, OMRA_INT32*) {
  return OMRA_NOT_SUPPORTED;
}
extern "C" OMRA_Status omra_osal_thread_setcanceltype(OMRA_INT32, OMRA_INT32*) {
  return OMRA_NOT_SUPPORTED;
}
extern "C" void omra_osal_thread_testcancel(void) {}

extern "C" OMRA_Status omra_osal_thread_set_real_time_priority(OMRA_ThreadHandle hThread,
                                                               OMRA_INT32 iPriority,
                                                               OMRA_INT32 iPolicy) {
  if (iPriority < 1) {
    OSAL_LOG(1, kTag, "Invalid thread priority %d\n", iPriority);
    return OMRA_INVALID_PARAM;
  }
  if (iPolicy != 1 && iPolicy != 2) {
    OSAL_LOG(1, kTag, "Invalid thread policy %d\n", iPolicy);
    return OMRA_INVALID_PARAM;
  }
  ThreadCall call(hThread);
  if (!call) return checked(ESRCH, "Set sched_param failed. errno %d\n");
  int policy = 0;
  struct sched_param param = {};
  if (pthread_getschedparam(hThread, &policy, &param) != 0)
    OSAL_LOG(2, kTag, "pthread_getschedparam failed\n");
  else
    OSAL_LOG(3, kTag, "Existing policy %d, priority %d\n", policy, param.sched_priority);
  param.sched_priority = iPriority;
  return checked(pthread_setschedparam(hThread, iPolicy == 1 ? SCHED_RR : SCHED_FIFO, &param), "Set sched_param failed. errno %d\n");
}

// ------------------------------------------------------------------ mutexes

extern "C" OMRA_Status omra_osal_mutex_create(OMRA_MutexHandle* phMutex) {
  if (!phMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  MutexBox* box = nullptr;
  const OMRA_Status st = create_block(&box, "Mutex allocation failed.\n", [](MutexBox* b) {
    OSAL_LOG(3, kTag, "Mutex allocation success.\n");
    return pthread_ok(pthread_mutex_init(&b->m, nullptr), "Mutex creation failed. Error = %d\n");
  });
  *phMutex = box ? &box->m : nullptr;
  return st;
}

extern "C" OMRA_Status omra_osal_mutex_lock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  MutexBox* box = mutex_box(hMutex);
  if (!mutex_enter(box)) {
    OSAL_LOG(1, kTag, "Mutex lock failed. Error=%d\n", EINVAL);
    return OMRA_FAILURE;
  }
  const int r = pthread_mutex_lock(hMutex);
  if (r != 0) mutex_done(box);  // held from here until its unlock
  return checked(r, "Mutex lock failed. Error=%d\n");
}

extern "C" OMRA_Status omra_osal_mutex_unlock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  // The use ends only once the unlock has let go of the mutex's memory.
  MutexBox* box = mutex_box(hMutex);
  __atomic_add_fetch(&box->unlocking, 1, __ATOMIC_SEQ_CST);
  const int r = pthread_mutex_unlock(hMutex);
  if (r == 0) mutex_done(box);
  __atomic_sub_fetch(&box->unlocking, 1, __ATOMIC_SEQ_CST);
  return checked(r, "Mutex unlock failed. Error=%d\n");
}

extern "C" OMRA_Status omra_osal_mutex_try_lock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  MutexBox* box = mutex_box(hMutex);
  if (!mutex_enter(box)) {
    OSAL_LOG(1, kTag, "Mutex lock failed. Error=%d\n", EINVAL);
    return OMRA_FAILURE;
  }
  int r = pthread_mutex_trylock(hMutex);
  if (r != 0) mutex_done(box);
  if (r == EBUSY) {
    OSAL_LOG(1, kTag, "Mutex already locked! Error=%d\n", r);
    return OMRA_MUTEX_ALREADY_LOCKED;
  }
  if (r != 0) {
    OSAL_LOG(1, kTag, "Mutex lock failed. Error=%d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_mutex_destroy(OMRA_MutexHandle* phMutex) {
  if (!phMutex || !*phMutex) return OMRA_SUCCESS;
  MutexBox* box = mutex_box(*phMutex);
  if (__atomic_exchange_n(&box->closing, 1, __ATOMIC_SEQ_CST) != 0) {
    OSAL_LOG(1, kTag, "Mutex destroy failed. Error=%d\n", EBUSY);  // another destroy decides
    return OMRA_FAILURE;
  }
  // Held or waited for: the mutex stays, whole, and answers the failure;
  // its holder's unlock and a later destroy work. An unlock on its way out
  // is no use that refuses: the mutex is free once it returns, at once.
  // The unlocks are read first: one that ends between the two reads then
  // counts in neither, instead of in the uses alone (a refusal for nothing).
  int r;
  for (;;) {
    const uint32_t unlocking = __atomic_load_n(&box->unlocking, __ATOMIC_SEQ_CST);
    const uint32_t uses = __atomic_load_n(&box->uses, __ATOMIC_SEQ_CST);
    if (uses > unlocking) {
      r = EBUSY;
      break;
    }
    if (unlocking == 0) {
      r = pthread_mutex_destroy(&box->m);
      break;
    }
    sched_yield();
  }
  if (r != 0) {
    __atomic_store_n(&box->closing, 0, __ATOMIC_SEQ_CST);
    OSAL_LOG(1, kTag, "Mutex destroy failed. Error=%d\n", r);
    return OMRA_FAILURE;
  }
  // A lock that came meanwhile saw the destroy and is on its way out, and an
  // unlock that let go may still be returning.
  while (__atomic_load_n(&box->uses, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&box->unlocking, __ATOMIC_SEQ_CST) != 0)
    sched_yield();
  free(box);
  *phMutex = nullptr;
  return OMRA_SUCCESS;
}

// --------------------------------------------------------------- conditions

extern "C" OMRA_Status omra_osal_thread_condition_create(OMRA_CondHandle* phCond) {
  if (!phCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable pointer\n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = nullptr;
  const OMRA_Status st = create_block(&box, "Memory allocation for condition variable failed\n", [](CondBox* b) {
    b->refs = 1;
    if (!pthread_ok(pthread_cond_init(&b->cond, nullptr), "Condition variable initialization failed: error=%d\n"))
      return false;
    if (pthread_ok(pthread_mutex_init(&b->mu, nullptr), "Condition variable initialization failed: error=%d\n"))
      return true;
    pthread_cond_destroy(&b->cond);
    return false;
  });
  *phCond = box ? &box->cond : nullptr;
  return st;
}

namespace {

// Both waits: the caller holds hMutex. With timeout_ms < 0 the wait has no
// time-out. 0 signalled, ETIMEDOUT, EINVAL when destroyed before or during
// the wait, or another error; hMutex is held again on return.
OSAL_CANCEL_PATH
int cond_wait(pthread_cond_t* hCond, pthread_mutex_t* hMutex, int64_t timeout_ms) {
  CondBox* box = box_of(hCond);
  if (!cond_enter(box)) {
    cond_leave(box);
    return EINVAL;
  }
  // On the monotonic clock: a step of the wall clock moves no time-out.
  const int64_t deadline = timeout_ms < 0 ? 0 : hu_clock_monotonic_ns() + timeout_ms * 1000000;
  pthread_mutex_lock(&box->mu);
  if (cond_closing(box)) {
    pthread_mutex_unlock(&box->mu);
    cond_leave(box);
    return EINVAL;
  }
  const uint64_t signals = box->signals;
  // The caller's mutex goes for the sleep (it stays counted as held: its
  // destroy is refused meanwhile); the box's mutex is held from the check
  // above into the sleep, so no destroy or signal falls between.
  pthread_mutex_unlock(hMutex);
  LeaveCondOnCancel leave(box, mutex_box(hMutex));
  int r = 0;
  // A wake-up without a signal (the virtual clock's slices, a spurious
  // one) is no success: wait on.
  while (r == 0 && box->signals == signals && !cond_closing(box)) {
    if (timeout_ms < 0)
      r = pthread_cond_wait(&box->cond, &box->mu);
    else
      r = omra::cond_wait_until_mono(&box->cond, &box->mu, deadline);
  }
  const bool closing = cond_closing(box);
  leave.disarm();
  pthread_mutex_unlock(&box->mu);
  pthread_mutex_lock(hMutex);
  cond_leave(box);
  if (r != ETIMEDOUT && closing) r = EINVAL;  // destroyed meanwhile
  return r;
}

}  // namespace

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_condition_wait(OMRA_CondHandle hCond, OMRA_MutexHandle hMutex) {
  if (!hCond || !hMutex) {
    OSAL_LOG(1, kTag, "Invalid mutex or condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  const int r = cond_wait(hCond, hMutex, -1);
  if (r != 0) {
    OSAL_LOG(1, kTag, "Wait on condition variable failed: Error=%d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_condition_timedwait(OMRA_CondHandle hCond, OMRA_MutexHandle hMutex,
                                                            OMRA_UINT64 ulTimeoutMs) {
  if (!hCond || !hMutex) {
    OSAL_LOG(1, kTag, "Invalid mutex or condition variable pointer \n");
    return OMRA_INVALID_PARAM;
  }
  if (ulTimeoutMs > (uint64_t)INT64_MAX / 2000000) ulTimeoutMs = (uint64_t)INT64_MAX / 2000000;
  const int r = cond_wait(hCond, hMutex, (int64_t)ulTimeoutMs);
  if (r == ETIMEDOUT) return OMRA_COND_TIMEOUT;
  if (r != 0) {
    OSAL_LOG(1, kTag, "Wait on condition variable failed: errno=%d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

namespace {

OMRA_Status cond_wake(pthread_cond_t* hCond, bool all) {
  CondBox* box = box_of(hCond);
  int r = EINVAL;
  if (cond_enter(box)) {
    pthread_mutex_lock(&box->mu);
    if (!cond_closing(box)) {
      box->signals++;
      r = all ? pthread_cond_broadcast(&box->cond) : pthread_cond_signal(&box->cond);
    }
    pthread_mutex_unlock(&box->mu);
  }
  cond_leave(box);
  if (r == 0) return OMRA_SUCCESS;
  if (all)
    OSAL_LOG(1, kTag, "Failed to unblock all threads waiting on condition variable. Error=%d\n", r);
  else
    OSAL_LOG(1, kTag, "Failed to unblock the thread waiting on condition variable. Error=%d\n", r);
  return OMRA_FAILURE;
}

}  // namespace

extern "C" OMRA_Status omra_osal_thread_condition_signal(OMRA_CondHandle hCond) {
  if (!hCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  return cond_wake(hCond, false);
}

extern "C" OMRA_Status omra_osal_thread_condition_broadcast(OMRA_CondHandle hCond) {
  if (!hCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  return cond_wake(hCond, true);
}

extern "C" OMRA_Status omra_osal_thread_condition_destroy(OMRA_CondHandle* phCond) {
  if (!phCond || !*phCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = box_of(*phCond);
  pthread_mutex_lock(&box->mu);
  if (__atomic_exchange_n(&box->closing, 1, __ATOMIC_ACQ_REL) != 0) {
    pthread_mutex_unlock(&box->mu);
    OSAL_LOG(1, kTag, "Invalid condition variable \n");  // another destroy began
    return OMRA_INVALID_PARAM;
  }
  // Every wait wakes and answers 0x9001, also one that had not yet slept
  // (it checks under this mutex); the last to leave frees the box (a
  // condition that will not go keeps its memory, as a waiter may hold it).
  pthread_cond_broadcast(&box->cond);
  pthread_mutex_unlock(&box->mu);
  *phCond = nullptr;
  const OMRA_Status st = cond_leave(box);
  if (st != OMRA_SUCCESS) OSAL_LOG(1, kTag, "Failed to destroy the condition variable: RetVal=%d\n", EBUSY);
  return st;
}

// ------------------------------------------------------------------- events

extern "C" OMRA_Status omra_osal_event_create(OMRA_EventHandle* phEvent) {
  if (!phEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  return create_block(phEvent, "Event handle allocation failed\n", [](OMRA_Event* ev) {
    if (!pthread_ok(pthread_cond_init(&ev->sCond, nullptr), "Condition variable creation failed. Error=%d\n"))
      return false;
    if (pthread_ok(pthread_mutex_init(&ev->sMutex, nullptr), "Mutex creation failed. Error=%d\n")) return true;
    pthread_cond_destroy(&ev->sCond);
    return false;
  });
}

namespace {

// Under the event's mutex: a destroy has begun. Calls that find it answer
// 0x9001 at once.
bool event_closing(OMRA_Event* ev, int lock_result) {
  if (lock_result != 0 || !ev->uiClosing) return false;
  pthread_mutex_unlock(&ev->sMutex);
  OSAL_LOG(1, kTag, "Event is being destroyed\n");
  return true;
}

// Under the event's mutex: a call leaves; the last one tells a destroy
// waiting for it.
void event_leave(OMRA_Event* ev) {
  ev->uiCalls--;
  if (ev->uiClosing && ev->uiCalls == 0) pthread_cond_broadcast(&ev->sCond);
}

// A cancelled waiter leaves the event and gives its mutex back (the
// cancellation unwinds with the mutex held). Disarmed on the normal path.
class LeaveOnCancel {
 public:
  explicit LeaveOnCancel(OMRA_Event* ev) : ev_(ev) {}
  ~LeaveOnCancel() {
    if (ev_ == nullptr) return;
    event_leave(ev_);
    pthread_mutex_unlock(&ev_->sMutex);
  }
  void disarm() { ev_ = nullptr; }
  LeaveOnCancel(const LeaveOnCancel&) = delete;
  LeaveOnCancel& operator=(const LeaveOnCancel&) = delete;

 private:
  OMRA_Event* ev_;
};

OMRA_Status event_signal(OMRA_Event* ev, bool with_flag, bool flag) {
  int r = pthread_mutex_lock(&ev->sMutex);
  if (event_closing(ev, r)) return OMRA_FAILURE;
  if (r != 0) {
    if (with_flag)
      OSAL_LOG(1, kTag, "Mutex lock failed. errno=%d.\n", r);
    else
      OSAL_LOG(1, kTag, "Mutex lock failed. error=%d.\n", r);
    return OMRA_FAILURE;
  }
  OMRA_Status st = OMRA_SUCCESS;
  if (with_flag && flag)
    ev->uiCount = 1;
  else if (ev->uiCount < UINT32_MAX)
    ev->uiCount++;
  r = pthread_cond_signal(&ev->sCond);
  if (r != 0) {
    if (with_flag)
      OSAL_LOG(1, kTag, "pthread_cond_signal() failed. errno=%d.\n", r);
    else
      OSAL_LOG(1, kTag, "Broadcast condition signal failed. error=%d.\n", r);
    st = OMRA_FAILURE;
  }
  r = pthread_mutex_unlock(&ev->sMutex);
  if (r != 0) {
    if (with_flag)
      OSAL_LOG(1, kTag, "Mutex unlock failed. errno=%d.\n", r);
    else
      OSAL_LOG(1, kTag, "Mutex unlock failed. error=%d.\n", r);
    st = OMRA_FAILURE;
  }
  return st;
}

// Takes one pending signal (all of them with the flag). Mutex held.
void consume(OMRA_Event* ev, bool clear_all) {
  if (clear_all)
    ev->uiCount = 0;
  else
    ev->uiCount--;
}

OSAL_CANCEL_PATH
OMRA_Status event_wait(OMRA_Event* ev, uint32_t timeout_ms, bool with_flag, bool flag) {
  int r = pthread_mutex_lock(&ev->sMutex);
  if (event_closing(ev, r)) return OMRA_FAILURE;
  if (r != 0) {
    if (with_flag)
      OSAL_LOG(1, kTag, "Mutex lock failed \n");
    else
      OSAL_LOG(1, kTag, "Mutex lock failed. Error=%d\n", r);
    return OMRA_FAILURE;
  }
  OMRA_Status st = OMRA_SUCCESS;
  ev->uiCalls++;
  LeaveOnCancel guard(ev);
  if (timeout_ms == OMRA_WAIT_FOREVER) {
    // Only a consumed signal ends the wait; wake-ups without one wait again.
    while (ev->uiCount == 0 && !ev->uiClosing) {
      r = pthread_cond_wait(&ev->sCond, &ev->sMutex);
      if (r != 0) {
        if (with_flag)
          OSAL_LOG(1, kTag, "Inside indefnite wait - conditional wait failed \n");
        else
          OSAL_LOG(1, kTag, "Inside indefnite wait - conditional wait failed. Error=%d\n", r);
        st = OMRA_FAILURE;
        break;
      }
    }
    if (st == OMRA_SUCCESS && ev->uiCount > 0) consume(ev, with_flag && flag);
  } else if (timeout_ms > 0 && timeout_ms < 1000) {
    OSAL_LOG(1, kTag, "Inside timed wait - NOT HANDLED!!!!!!! \n");
    st = OMRA_FAILURE;
  } else {
    // Whole seconds, on the monotonic clock; 0 only looks for a pending signal.
    int64_t deadline = hu_clock_monotonic_ns() + (int64_t)(timeout_ms / 1000) * 1000000000;
    while (ev->uiCount == 0 && !ev->uiClosing) {
      r = omra::cond_wait_until_mono(&ev->sCond, &ev->sMutex, deadline);
      if (r == ETIMEDOUT) break;
      if (r != 0) {
        if (with_flag)
          OSAL_LOG(1, kTag, "Inside timed wait - conditional timedwait failed %d. Errno=%d.\n", r, r);
        else
          OSAL_LOG(1, kTag, "Inside timed wait - conditional timedwait failed. Returned Error= %d.\n", r);
        st = OMRA_FAILURE;
        break;
      }
    }
    if (st == OMRA_SUCCESS && !ev->uiClosing) {
      if (ev->uiCount > 0) {
        consume(ev, with_flag && flag);
      } else {
        OSAL_LOG(3, kTag, "Time out happened.\n");
        st = OMRA_EVENT_TIMEOUT;
      }
    }
  }
  if (ev->uiClosing && st != OMRA_FAILURE) {
    // Destroyed while waiting: no signal was taken.
    OSAL_LOG(1, kTag, "Event is being destroyed\n");
    st = OMRA_FAILURE;
  }
  event_leave(ev);
  guard.disarm();
  r = pthread_mutex_unlock(&ev->sMutex);
  if (r != 0) {
    if (with_flag)
      OSAL_LOG(1, kTag, "Mutex unlock failed\n");
    else
      OSAL_LOG(1, kTag, "Mutex unlock failed. Error=%d\n", r);
    return OMRA_FAILURE;
  }
  return st;
}

}  // namespace

extern "C" OMRA_Status omra_osal_event_set(OMRA_EventHandle hEvent) {
  if (!hEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  return event_signal(hEvent, false, false);
}

extern "C" OMRA_Status omra_osal_event_set_with_flag(OMRA_EventHandle hEvent, OMRA_UINT8 uiFlag) {
  if (!hEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  return event_signal(hEvent, true, uiFlag != 0);
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_event_waitset(OMRA_EventHandle hEvent, OMRA_UINT32 uiTimeoutMs) {
  if (!hEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  return event_wait(hEvent, uiTimeoutMs, false, false);
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_event_waitset_with_flag(OMRA_EventHandle hEvent, OMRA_UINT32 uiTimeoutMs,
                                                         OMRA_UINT8 uiFlag) {
  if (!hEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  return event_wait(hEvent, uiTimeoutMs, true, uiFlag != 0);
}

extern "C" OMRA_Status omra_osal_event_clear(OMRA_EventHandle hEvent) {
  if (!hEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  int r = pthread_mutex_lock(&hEvent->sMutex);
  if (event_closing(hEvent, r)) return OMRA_FAILURE;
  if (r != 0) {
    OSAL_LOG(1, kTag, "Mutex lock failed. Error =%d\n", r);
    return OMRA_FAILURE;
  }
  hEvent->uiCount = 0;
  r = pthread_mutex_unlock(&hEvent->sMutex);
  if (r != 0) {
    OSAL_LOG(1, kTag, "Mutex unlock failed. Error =%d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_event_destroy(OMRA_EventHandle* phEvent) {
  if (!phEvent || !*phEvent) {
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  OMRA_Event* ev = *phEvent;
  // Waits in progress wake (and answer 0x9001); the record goes once the
  // last call has left. A second destroy meanwhile is refused.
  if (pthread_mutex_lock(&ev->sMutex) != 0 || ev->uiClosing) {
    if (ev->uiClosing) pthread_mutex_unlock(&ev->sMutex);
    OSAL_LOG(1, kTag, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  ev->uiClosing = 1;
  pthread_cond_broadcast(&ev->sCond);
  while (ev->uiCalls > 0) pthread_cond_wait(&ev->sCond, &ev->sMutex);
  pthread_mutex_unlock(&ev->sMutex);
  // Both parts go, even when the first will not.
  const bool cond = checked(pthread_cond_destroy(&(*phEvent)->sCond),
                            "Condition variable cannot be destroyed. ret error = %d\n") == OMRA_SUCCESS;
  const bool mutex = checked(pthread_mutex_destroy(&(*phEvent)->sMutex),
                             "Mutex cannot be destroyed. ret error = %d\n") == OMRA_SUCCESS;
  const OMRA_Status st = cond && mutex ? OMRA_SUCCESS : OMRA_EVENT_DESTROY_FAILED;
  free(*phEvent);
  *phEvent = nullptr;
  return st;
}
