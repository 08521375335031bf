/*
 * Reads clock times and converts units, all in signed 64-bit nanoseconds.
 */
#pragma once
#include <hu/clock.h>
#include <stdint.h>

typedef int64_t nsecs_t;
#define SYSTEM_TIME_REALTIME 0
#define SYSTEM_TIME_MONOTONIC 1

// Through the clock seam.
static inline nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC) {
  // Every value other than SYSTEM_TIME_REALTIME selects the monotonic clock.
  return clock == SYSTEM_TIME_REALTIME ? hu_clock_realtime_ns() : hu_clock_monotonic_ns();
}
static inline nsecs_t seconds_to_nanoseconds(nsecs_t s) { return s * 1000000000; }
static inline nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000; }
// Division drops the fraction: 1999999 ns gives 1 ms.
static inline nsecs_t ns2ms(nsecs_t ns) { return ns / 1000000; }
static inline nsecs_t ms2ns(nsecs_t ms) { return ms * 1000000; }
static inline nsecs_t s2ns(nsecs_t s) { return s * 1000000000; }
