// Threads, mutexes, conditions and counting events.
#include <hu/clock.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sched.h>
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
struct CondBox {
  pthread_cond_t cond;
  uint64_t signals;
  uint32_t refs;    // the owner's and the calls', atomic
  uint8_t closing;  // atomic
};

CondBox* box_of(pthread_cond_t* c) { return reinterpret_cast<CondBox*>(c); }

namespace {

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
  free(b);
  return OMRA_SUCCESS;
}

bool cond_closing(CondBox* b) { return __atomic_load_n(&b->closing, __ATOMIC_ACQUIRE) != 0; }

// A cancelled waiter gives its reference back. Disarmed on the normal path.
class LeaveCondOnCancel {
 public:
  explicit LeaveCondOnCancel(CondBox* b) : b_(b) {}
  ~LeaveCondOnCancel() {
    if (b_ != nullptr) cond_leave(b_);
  }
  void disarm() { b_ = nullptr; }
  LeaveCondOnCancel(const LeaveCondOnCancel&) = delete;
  LeaveCondOnCancel& operator=(const LeaveCondOnCancel&) = delete;

 private:
  CondBox* b_;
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

OSAL_CANCEL_PATH
void* thread_main(void* p) {
  Start s = *static_cast<Start*>(p);
  free(p);
  ForgetStackOnUnwind guard;
  void* result = s.fn(s.arg);
  guard.armed = false;
  return result;
}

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
  int r = pthread_create(phThread, nullptr, thread_main, start);
  if (r != 0) free(start);
  if (r != 0) {
    OSAL_LOG(1, kTag, "Thread creation failed. retval = %d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_thread_create_with_name(OMRA_ThreadHandle* phThread,
                                                         OMRA_ThreadFunc pfStart, void* pvArg,
                                                         OMRA_UINT32 uiUnused, const OMRA_CHAR*) {
  return omra_osal_thread_create(phThread, pfStart, pvArg, uiUnused);
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_join(OMRA_ThreadHandle hThread) {
  return checked(pthread_join(hThread, nullptr), "Thread join failed. iRet=%d\n");
}

extern "C" OMRA_Status omra_osal_thread_detach(OMRA_ThreadHandle hThread) {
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
  if (pthread_cancel(hThread) == 0)
    OSAL_LOG(3, kTag, " thread canceled %lu ", (unsigned long)hThread);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_thread_kill(OMRA_ThreadHandle hThread) {
  return checked(pthread_cancel(hThread), "Thread kill Failed. Error= %d\n");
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
  return create_block(phMutex, "Mutex allocation failed.\n", [](pthread_mutex_t* m) {
    OSAL_LOG(3, kTag, "Mutex allocation success.\n");
    return pthread_ok(pthread_mutex_init(m, nullptr), "Mutex creation failed. Error = %d\n");
  });
}

extern "C" OMRA_Status omra_osal_mutex_lock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  return checked(pthread_mutex_lock(hMutex), "Mutex lock failed. Error=%d\n");
}

extern "C" OMRA_Status omra_osal_mutex_unlock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  return checked(pthread_mutex_unlock(hMutex), "Mutex unlock failed. Error=%d\n");
}

extern "C" OMRA_Status omra_osal_mutex_try_lock(OMRA_MutexHandle hMutex) {
  if (!hMutex) {
    OSAL_LOG(1, kTag, "Invalid Mutex\n");
    return OMRA_INVALID_PARAM;
  }
  int r = pthread_mutex_trylock(hMutex);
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
  const OMRA_Status st = checked(pthread_mutex_destroy(*phMutex), "Mutex destroy failed. Error=%d\n");
  free(*phMutex);
  *phMutex = nullptr;
  return st;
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
    return pthread_ok(pthread_cond_init(&b->cond, nullptr), "Condition variable initialization failed: error=%d\n");
  });
  *phCond = box ? &box->cond : nullptr;
  return st;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_thread_condition_wait(OMRA_CondHandle hCond, OMRA_MutexHandle hMutex) {
  if (!hCond || !hMutex) {
    OSAL_LOG(1, kTag, "Invalid mutex or condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = box_of(hCond);
  if (!cond_enter(box)) {
    cond_leave(box);
    OSAL_LOG(1, kTag, "Wait on condition variable failed: Error=%d\n", EINVAL);
    return OMRA_FAILURE;
  }
  // A cancelled waiter gives the caller's mutex and its reference back.
  LeaveCondOnCancel leave(box);
  omra::UnlockOnCancel guard(hMutex);
  int r = pthread_cond_wait(hCond, hMutex);
  guard.disarm();
  leave.disarm();
  if (r == 0 && cond_closing(box)) r = EINVAL;  // destroyed meanwhile
  cond_leave(box);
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
  CondBox* box = box_of(hCond);
  if (!cond_enter(box)) {
    cond_leave(box);
    OSAL_LOG(1, kTag, "Wait on condition variable failed: errno=%d\n", EINVAL);
    return OMRA_FAILURE;
  }
  // On the monotonic clock: a step of the wall clock moves no time-out.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ulTimeoutMs * 1000000;
  const uint64_t signals = __atomic_load_n(&box->signals, __ATOMIC_ACQUIRE);
  LeaveCondOnCancel leave(box);
  omra::UnlockOnCancel guard(hMutex);
  int r;
  do {
    r = omra::cond_wait_until_mono(hCond, hMutex, deadline);
    // A wake-up without a signal (the virtual clock's slices, a spurious
    // one) is no success: wait on to the deadline.
  } while (r == 0 && __atomic_load_n(&box->signals, __ATOMIC_ACQUIRE) == signals && !cond_closing(box));
  guard.disarm();
  leave.disarm();
  if (r != ETIMEDOUT && cond_closing(box)) r = EINVAL;  // destroyed meanwhile
  cond_leave(box);
  if (r == ETIMEDOUT) return OMRA_COND_TIMEOUT;
  if (r != 0) {
    OSAL_LOG(1, kTag, "Wait on condition variable failed: errno=%d\n", r);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_thread_condition_signal(OMRA_CondHandle hCond) {
  if (!hCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = box_of(hCond);
  OMRA_Status st = OMRA_FAILURE;
  if (cond_enter(box)) {
    __atomic_fetch_add(&box->signals, 1, __ATOMIC_ACQ_REL);
    st = checked(pthread_cond_signal(hCond), "Failed to unblock the thread waiting on condition variable. Error=%d\n");
  } else {
    OSAL_LOG(1, kTag, "Failed to unblock the thread waiting on condition variable. Error=%d\n", EINVAL);
  }
  cond_leave(box);
  return st;
}

extern "C" OMRA_Status omra_osal_thread_condition_broadcast(OMRA_CondHandle hCond) {
  if (!hCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = box_of(hCond);
  OMRA_Status st = OMRA_FAILURE;
  if (cond_enter(box)) {
    __atomic_fetch_add(&box->signals, 1, __ATOMIC_ACQ_REL);
    st = checked(pthread_cond_broadcast(hCond), "Failed to unblock all threads waiting on condition variable. Error=%d\n");
  } else {
    OSAL_LOG(1, kTag, "Failed to unblock all threads waiting on condition variable. Error=%d\n", EINVAL);
  }
  cond_leave(box);
  return st;
}

extern "C" OMRA_Status omra_osal_thread_condition_destroy(OMRA_CondHandle* phCond) {
  if (!phCond || !*phCond) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");
    return OMRA_INVALID_PARAM;
  }
  CondBox* box = box_of(*phCond);
  if (__atomic_exchange_n(&box->closing, 1, __ATOMIC_ACQ_REL) != 0) {
    OSAL_LOG(1, kTag, "Invalid condition variable \n");  // another destroy began
    return OMRA_INVALID_PARAM;
  }
  // The waits wake and answer 0x9001; the last to leave frees the box (a
  // condition that will not go keeps its memory, as a waiter may hold it).
  pthread_cond_broadcast(&box->cond);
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
