// Clocks and the software timer framework.
#include <hu/callgate.h>
#include <hu/clock.h>

#include <cstdlib>
#include <cstring>

#include "osal_internal.h"

namespace {

constexpr const char* kTag = "OSAL_TIMER";

// The framework and the gate of the calls on it: uninit closes the gate and
// waits for the calls inside before it takes the framework down; a call
// that comes later is refused.
struct FrameworkBox {
  OMRA_TimerFramework fmw;  // first: the handle points here
  hu_call_gate gate;
  // Uninit from a timer's callback: the timer thread cannot join itself, so
  // it frees the framework as it ends (its own thread's flag).
  bool free_on_exit;
  // The slot whose callback runs and the callbacks begun and ended so far
  // (guarded by the framework's mutex): a stop or free from another thread
  // waits for the end of the callback in progress as it began, not for a
  // moment with none, which a restarted periodic timer may never leave.
  OMRA_Timer* firing;
  uint64_t begun, ended;
  pthread_cond_t fired;
  // Uninit from a callback waits for the calls inside, so their waits for
  // that callback give up (guarded by the framework's mutex).
  bool closing_within;
};

FrameworkBox* box_of(OMRA_TimerFramework* fmw) { return reinterpret_cast<FrameworkBox*>(fmw); }
hu_call_gate* gate_of(OMRA_TimerFramework* fmw) { return &box_of(fmw)->gate; }

void free_framework(OMRA_TimerFramework* fmw) {
  omra_osal_mutex_destroy(&fmw->hMutex);
  pthread_cond_destroy(&box_of(fmw)->fired);
  hu_call_gate_destroy(gate_of(fmw));
  free(box_of(fmw));
}

// Under the lock, once the stop or free has changed the slot (so the
// callback neither reloads nor runs again unless restarted): returns once
// the timer's callback in progress now has returned, so what it uses may go
// when a stop or free returns. A callback (the timer thread) does not wait
// for itself.
void wait_callback_done(OMRA_TimerFramework* fmw, OMRA_Timer* t) {
  if (pthread_equal(fmw->hThread, pthread_self())) return;
  FrameworkBox* box = box_of(fmw);
  if (box->firing != t) return;
  const uint64_t mine = box->begun;
  while (box->ended < mine && !box->closing_within) pthread_cond_wait(&box->fired, fmw->hMutex);
}

// Uninit from a callback: the waits above give up, so their calls leave.
void wake_waits(void* arg) {
  auto* fmw = static_cast<OMRA_TimerFramework*>(arg);
  pthread_mutex_lock(fmw->hMutex);
  box_of(fmw)->closing_within = true;
  pthread_cond_broadcast(&box_of(fmw)->fired);
  pthread_mutex_unlock(fmw->hMutex);
}


// One call's stay on the framework: false (after the invalid-parameter
// line) when it is being taken down.
class FrameworkCall {
 public:
  explicit FrameworkCall(OMRA_TimerFramework* fmw) : call_(gate_of(fmw)) {
    if (!call_) OSAL_LOG(1, kTag, "Invalid parameters \n");
  }
  explicit operator bool() const { return static_cast<bool>(call_); }

 private:
  hu::GateCall call_;
};

bool owns(const OMRA_TimerFramework* fmw, const OMRA_Timer* t) {
  for (const auto& slot : fmw->asTimers)
    if (&slot == t) return true;
  return false;
}

void* timer_thread(void* arg) {
  auto* fmw = static_cast<OMRA_TimerFramework*>(arg);
  const int64_t tick_ns = (int64_t)fmw->uiTickMs * 1000000;
  // Ticks follow a fixed schedule, so a late wake-up never loses one.
  while (!__atomic_load_n(&fmw->uiExit, __ATOMIC_ACQUIRE)) {
    omra::sleep_until_mono(fmw->i64NextTickNs, &fmw->uiExit);
    if (__atomic_load_n(&fmw->uiExit, __ATOMIC_ACQUIRE)) break;
    if (hu_clock_monotonic_ns() < fmw->i64NextTickNs) continue;  // woken early
    fmw->i64NextTickNs += tick_ns;
    for (auto& slot : fmw->asTimers) {
      if (__atomic_load_n(&fmw->uiExit, __ATOMIC_ACQUIRE)) break;  // uninit ran in a callback
      if (pthread_mutex_lock(fmw->hMutex) != 0) {
        OSAL_LOG(1, kTag, "Mutex lock failed.\n");
        continue;
      }
      if (!slot.uiInUse || !slot.uiRunning || slot.iCount > 0) {
        if (slot.uiInUse && slot.uiRunning) {
          int64_t left = (int64_t)slot.iCount - fmw->uiTickMs;
          slot.iCount = left < 0 ? 0 : (int32_t)left;
        }
        if (pthread_mutex_unlock(fmw->hMutex) != 0) {
          OSAL_LOG(1, kTag, "Mutex unlock failed \n");
          break;
        }
        continue;
      }
      // Expired: run the callback without the lock.
      uint32_t generation = slot.uiGeneration;
      OMRA_TimerCallback cb = slot.pfCallback;
      void* cb_arg = slot.pvCallbackArg;
      char name[sizeof slot.acName];
      memcpy(name, slot.acName, sizeof name);
      name[sizeof name - 1] = '\0';
      box_of(fmw)->firing = &slot;
      box_of(fmw)->begun++;
      pthread_mutex_unlock(fmw->hMutex);
      OSAL_LOG(3, kTag, "Timer[%s] expiry \n", name);
      if (cb) cb(cb_arg);
      // Reload or stop, unless the callback or another thread freed,
      // stopped or restarted the timer meanwhile.
      pthread_mutex_lock(fmw->hMutex);
      box_of(fmw)->firing = nullptr;
      box_of(fmw)->ended = box_of(fmw)->begun;
      pthread_cond_broadcast(&box_of(fmw)->fired);
      if (slot.uiGeneration == generation && slot.uiInUse && slot.uiRunning) {
        if (slot.eType == OMRA_TIMER_PERIODIC)
          slot.iCount = slot.iReload;
        else
          slot.uiRunning = 0;
      }
      if (pthread_mutex_unlock(fmw->hMutex) != 0) {
        OSAL_LOG(1, kTag, "Mutex unlock failed.\n");
        break;
      }
    }
  }
  OSAL_LOG(3, kTag, "Timer thread exiting psTimerFmw:%p\n", (void*)fmw);
  if (reinterpret_cast<FrameworkBox*>(fmw)->free_on_exit) {
    pthread_detach(pthread_self());
    free_framework(fmw);
  }
  return nullptr;
}

// Locks the framework for a slot operation; the lock's code on failure.
OMRA_Status lock(OMRA_TimerFramework* fmw) {
  OMRA_Status st = omra_osal_mutex_lock(fmw->hMutex);
  if (st != OMRA_SUCCESS) OSAL_LOG(1, kTag, "Mutex lock failed \n");
  return st;
}

OMRA_Status unlock(OMRA_TimerFramework* fmw) {
  OMRA_Status st = omra_osal_mutex_unlock(fmw->hMutex);
  if (st != OMRA_SUCCESS) OSAL_LOG(1, kTag, "Mutex unlock failed \n");
  return st;
}

}  // namespace

extern "C" OMRA_Status omra_osal_timer_framework_init(OMRA_UINT32 uiTickMs, OMRA_TimerFramework** ppsFmw) {
  if (ppsFmw) *ppsFmw = nullptr;
  if (uiTickMs == 0 || !ppsFmw || uiTickMs > INT32_MAX) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  auto* box = static_cast<FrameworkBox*>(calloc(1, sizeof(FrameworkBox)));
  if (!box) {
    OSAL_LOG(1, kTag, "Timer instance memory allocation failed \n");
    return OMRA_NO_MEMORY;
  }
  OMRA_TimerFramework* fmw = &box->fmw;
  hu_call_gate_init(&box->gate);
  pthread_cond_init(&box->fired, nullptr);
  fmw->uiTickMs = uiTickMs;
  OMRA_Status st = omra_osal_mutex_create(&fmw->hMutex);
  if (st != OMRA_SUCCESS) {
    OSAL_LOG(1, kTag, "Unable to create mutex\n");
    pthread_cond_destroy(&box->fired);
    hu_call_gate_destroy(&box->gate);
    free(box);
    return st;
  }
  fmw->i64NextTickNs = hu_clock_monotonic_ns() + (int64_t)uiTickMs * 1000000;
  st = omra_osal_thread_create_with_name(&fmw->hThread, timer_thread, fmw, 0, "Thread_1300");
  if (st != OMRA_SUCCESS) {
    OSAL_LOG(1, kTag, "Unable to create timer thread\n");
    omra_osal_mutex_destroy(&fmw->hMutex);
    pthread_cond_destroy(&box->fired);
    hu_call_gate_destroy(&box->gate);
    free(box);
    return st;
  }
  OSAL_LOG(3, kTag, "Thread create succeded. Thread ID = %#x\n", (unsigned)fmw->hThread);
  *ppsFmw = fmw;
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_timer_framework_uninit(OMRA_TimerFramework* psFmw) {
  if (!psFmw) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  // No call enters from here on; those inside (none waits for long) leave.
  // From a callback, a stop or free waiting for that callback gives up.
  const bool within = pthread_equal(psFmw->hThread, pthread_self());
  if (hu_call_gate_close(gate_of(psFmw), within ? wake_waits : nullptr, psFmw) == 0) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");  // another uninit runs
    return OMRA_INVALID_PARAM;
  }
  __atomic_store_n(&psFmw->uiExit, 1, __ATOMIC_RELEASE);
  if (within) {
    // From a timer's callback: the thread ends as the callback returns and
    // takes the framework with it; it never waits for itself.
    reinterpret_cast<FrameworkBox*>(psFmw)->free_on_exit = true;
    return OMRA_SUCCESS;
  }
  OMRA_Status st = omra_osal_thread_join(psFmw->hThread);
  if (st != OMRA_SUCCESS) {
    OSAL_LOG(1, kTag, "Timer thread join failed \n");
    return st;
  }
  OSAL_LOG(4, kTag, "Timer thread exited \n");
  st = omra_osal_mutex_destroy(&psFmw->hMutex);
  if (st != OMRA_SUCCESS) {
    OSAL_LOG(1, kTag, "Mutex destroy failed \n");
    return st;
  }
  pthread_cond_destroy(&box_of(psFmw)->fired);
  hu_call_gate_destroy(gate_of(psFmw));
  free(box_of(psFmw));
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_timer_create(OMRA_TimerFramework* psFmw, OMRA_UINT32, OMRA_UINT32 eType,
                                              OMRA_INT32 iDuration, OMRA_INT32 iReload,
                                              OMRA_TimerCallback pfCallback, void* pvArg,
                                              OMRA_TimerHandle* phTimer) {
  if (phTimer) *phTimer = nullptr;
  if (!psFmw || !pfCallback || !phTimer || eType > 1 || (eType == OMRA_TIMER_PERIODIC && iReload == 0)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  FrameworkCall call(psFmw);
  if (!call) return OMRA_INVALID_PARAM;
  const int64_t tick = psFmw->uiTickMs;
  if (iDuration < tick || (eType == OMRA_TIMER_PERIODIC && iReload < tick)) {
    OSAL_LOG(1, kTag, "Duration/reload value is lesser than tick granularity \n");
    return OMRA_INVALID_PARAM;
  }
  OSAL_LOG(4, kTag, "Timer create:  eType[%d] duration[%d] iReload[%d]\n", (int)eType, iDuration, iReload);
  OMRA_Status st = lock(psFmw);
  if (st != OMRA_SUCCESS) return st;
  OMRA_Timer* slot = nullptr;
  for (auto& s : psFmw->asTimers) {
    if (!s.uiInUse) {
      slot = &s;
      break;
    }
  }
  if (slot) {
    slot->eType = eType;
    slot->iCount = iDuration;
    slot->iReload = iReload;
    slot->pfCallback = pfCallback;
    slot->pvCallbackArg = pvArg;
    slot->uiRunning = 0;
    slot->uiInUse = 1;
    slot->uiGeneration++;
    *phTimer = slot;
  }
  st = unlock(psFmw);
  if (!slot) {
    OSAL_LOG(1, kTag, "No free timer slot\n");
    return OMRA_NO_MEMORY;
  }
  return st;
}

extern "C" OMRA_Status omra_osal_timer_free(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer) {
  if (!psFmw || !hTimer || !owns(psFmw, hTimer)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  FrameworkCall call(psFmw);
  if (!call) return OMRA_INVALID_PARAM;
  OMRA_Status st = lock(psFmw);
  if (st != OMRA_SUCCESS) return st;
  if (hTimer->uiInUse) {
    hTimer->uiRunning = 0;
    hTimer->iCount = 0;
    hTimer->iReload = 0;
    hTimer->pfCallback = nullptr;
    hTimer->pvCallbackArg = nullptr;
    hTimer->uiInUse = 0;
    hTimer->uiGeneration++;
  }
  wait_callback_done(psFmw, hTimer);
  return unlock(psFmw);
}

extern "C" OMRA_Status omra_osal_timer_start(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer,
                                             OMRA_UINT32 iCount) {
  if (!psFmw || !hTimer || iCount == 0 || iCount > INT32_MAX || !owns(psFmw, hTimer)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  FrameworkCall call(psFmw);
  if (!call) return OMRA_INVALID_PARAM;
  if (iCount < psFmw->uiTickMs) {
    OSAL_LOG(1, kTag, "Timer count value is lesser than tick granularity \n");
    return OMRA_INVALID_PARAM;
  }
  OSAL_LOG(4, kTag, "Timer start:  iCount[%d]\n", (int)iCount);
  OMRA_Status st = lock(psFmw);
  if (st != OMRA_SUCCESS) return st;
  if (hTimer->uiInUse && !hTimer->uiRunning) {
    hTimer->uiRunning = 1;
    hTimer->iCount = (int32_t)iCount;
    hTimer->uiGeneration++;
  }
  return unlock(psFmw);
}

extern "C" OMRA_Status omra_osal_timer_restart(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer) {
  if (!psFmw || !hTimer || !owns(psFmw, hTimer)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  FrameworkCall call(psFmw);
  if (!call) return OMRA_INVALID_PARAM;
  OSAL_LOG(4, kTag, "Timer restart: acName[%s]\n", hTimer->acName);
  OMRA_Status st = lock(psFmw);
  if (st != OMRA_SUCCESS) return st;
  if (hTimer->uiInUse) {
    hTimer->uiRunning = 1;
    hTimer->iCount = hTimer->iReload;
    hTimer->uiGeneration++;
  }
  return unlock(psFmw);
}

extern "C" OMRA_Status omra_osal_timer_stop(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer) {
  if (!psFmw || !hTimer || !owns(psFmw, hTimer)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return OMRA_INVALID_PARAM;
  }
  FrameworkCall call(psFmw);
  if (!call) return OMRA_INVALID_PARAM;
  OSAL_LOG(4, kTag, "Timer stop: acName[%s]\n", hTimer->acName);
  OMRA_Status st = lock(psFmw);
  if (st != OMRA_SUCCESS) return st;
  if (hTimer->uiInUse && hTimer->uiRunning) {
    hTimer->uiRunning = 0;
    hTimer->uiGeneration++;
  }
  wait_callback_done(psFmw, hTimer);
  return unlock(psFmw);
}

extern "C" OMRA_UINT8 omra_osal_is_timer_running(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer) {
  if (!psFmw || !hTimer || !owns(psFmw, hTimer)) {
    OSAL_LOG(1, kTag, "Invalid parameters \n");
    return 0;
  }
  FrameworkCall call(psFmw);
  if (!call) return 0;
  OMRA_UINT8 running = 0;
  if (lock(psFmw) != OMRA_SUCCESS) return 0;
  running = hTimer->uiRunning ? 1 : 0;
  unlock(psFmw);
  return running;
}

// -------------------------------------------------------------------- clocks

extern "C" OMRA_Status omra_osal_get_current_time(struct timeval* psTime) {
  if (!psTime) {
    OSAL_LOG(1, kTag, "Invalid params:\n");
    return OMRA_INVALID_PARAM;
  }
  int64_t us = hu_clock_realtime_ns() / 1000;
  psTime->tv_sec = (time_t)(us / 1000000);
  psTime->tv_usec = (suseconds_t)(us % 1000000);
  if (psTime->tv_sec > 2147397247)
    OSAL_LOG(2, kTag,
             "Check the system date and time, system time value may give incorrect time due to "
             "overflow within a day.");
  OSAL_LOG(4, kTag, "System time:sec: %d\n", (int)psTime->tv_sec);
  OSAL_LOG(4, kTag, "System time:usec: %d\n", (int)psTime->tv_usec);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_get_current_time_us(OMRA_UINT64* pulTimeUs) {
  if (!pulTimeUs) {
    OSAL_LOG(1, kTag, "Invalid params:\n");
    return OMRA_INVALID_PARAM;
  }
  *pulTimeUs = (uint64_t)(hu_clock_realtime_ns() / 1000);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_get_current_time_ns(OMRA_UINT64* pulTimeNs) {
  if (!pulTimeNs) {
    OSAL_LOG(1, kTag, "Invalid params:\n");
    return OMRA_INVALID_PARAM;
  }
  *pulTimeNs = (uint64_t)hu_clock_monotonic_ns();
  return OMRA_SUCCESS;
}
