#pragma once
// The clock of the session layer's timers, pauses, time-outs and time
// stamps: the monotonic one, which no setting of the wall clock moves (a car
// sets its clock by years from GPS or the phone, often with a phone
// connected). The wall clock is for log lines only.
#include <hu/clock.h>
#include <omra_osal.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>

#include "sdk_log.h"

inline uint64_t sdk_now_us() {
  OMRA_UINT64 ns = 0;
  omra_osal_get_current_time_ns(&ns);
  return ns / 1000;
}

inline uint64_t sdk_now_ms() { return sdk_now_us() / 1000; }

// Waits on sem until deadline_ms of sdk_now_ms: OMRA_SUCCESS when taken,
// OMRA_SEM_TIMEOUT at the deadline, OMRA_FAILURE (logged) otherwise.
inline OMRA_Status sdk_sem_wait_until_ms(sem_t* sem, uint64_t deadline_ms) {
  const struct timespec ts = {static_cast<time_t>(deadline_ms / 1000),
                              static_cast<long>(deadline_ms % 1000) * 1000000L};
  const int e = hu_sem_timedwait_cancellable(sem, CLOCK_MONOTONIC, &ts);
  if (e == 0) return OMRA_SUCCESS;
  if (e == ETIMEDOUT) return OMRA_SEM_TIMEOUT;
  SDK_LOG(1, kSdkUtilModule, "SDK_CLOCK", "Semaphore timewait failed with errno %d\n", e);
  return OMRA_FAILURE;
}
