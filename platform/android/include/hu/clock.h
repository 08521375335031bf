#pragma once
// Clock seam: every component takes time, sleeps and timed waits from here.
// By default it is the real clock. Tests switch to a virtual clock that only
// moves when they advance it, so an 18-second time-out takes milliseconds.
// Timers, deadlines, pauses and time stamps sent to a peer run on the
// monotonic clock; the wall clock (realtime) is for people and for names and
// dates stored in files: it steps, by years at times, when it is set.
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int64_t hu_clock_monotonic_ns(void);
int64_t hu_clock_realtime_ns(void);
// CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_REALTIME (others as monotonic).
int hu_clock_gettime(clockid_t clk, struct timespec* ts);

// Sleeps; 0 when the time passed.
int hu_sleep_ns(int64_t ns);
int hu_usleep(uint64_t us);
int hu_msleep(uint64_t ms);
// Sleeps until a deadline of the seam's monotonic clock; 0. A wait that
// works out what is left of a deadline and sleeps for that can miss it when
// time moves between the read and the sleep: sleep to the deadline instead.
int hu_sleep_until(int64_t deadline_mono_ns);

// Waits on cond (mutex held) until signalled or the deadline of the seam's
// monotonic clock. 0 when woken (re-check your predicate), ETIMEDOUT at the
// deadline. Works with condition variables of any clock attribute.
int hu_cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_mono_ns);
int hu_cond_wait_for(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t rel_ns);
// Deadline as an absolute time of clk (CLOCK_REALTIME or CLOCK_MONOTONIC).
int hu_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clk,
                      const struct timespec* abstime);

// Waits of threads that may be cancelled (pthread_cancel). In real time
// each is a cancellation point; under the virtual clock the wait itself is
// never interrupted and a pending cancellation is honoured right after it.
int hu_cond_wait_until_cancellable(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                   int64_t deadline_mono_ns);
// Sleeps until the deadline, or until *stop (may be NULL) turns non-zero; 0.
int hu_sleep_until_cancellable(int64_t deadline_mono_ns, const uint8_t* stop);
// One sleep of ns: 0, or EINTR with *remaining_ns (may be NULL) when a
// signal cut it short.
int hu_nanosleep_cancellable(int64_t ns, int64_t* remaining_ns);
// sem_clockwait on the seam: 0, ETIMEDOUT or the error number.
int hu_sem_timedwait_cancellable(sem_t* sem, clockid_t clk, const struct timespec* abstime);

// For the platform's waits outside its own locks (device poll): an eventfd
// that turns readable whenever virtual time moves or the clock turns real;
// while open, the thread counts as a sleeper. -1 when the clock is real.
int hu_clock_waiter_open(void);
// The same for a wait that ends at a deadline of the seam's monotonic clock
// (-1: none), so that hu_clock_next_deadline_ns knows it.
int hu_clock_waiter_open_until(int64_t deadline_mono_ns);
void hu_clock_waiter_close(int fd);

// Virtual clock (tests). Enabling starts it at the real clock's current values.
void hu_clock_virtual_enable(void);
void hu_clock_virtual_disable(void);
int hu_clock_is_virtual(void);
// Moves virtual time forward and wakes every sleeper whose deadline passed.
void hu_clock_advance_ns(int64_t ns);
// Non-zero: the sleepers a step makes due run one at a time, earliest
// deadline first (then the oldest thread), each once the one before it
// waits in the seam again or has ended, so a scenario runs the same way
// however the machine schedules its threads. A thread whose turn it is and
// that blocks outside the seam keeps the others waiting until
// hu_clock_wait_sleepers sees every thread blocked. Waits a signal, a post
// or a peer ends are not ordered. Zero (and disabling the clock): every due
// sleeper runs at once.
void hu_clock_virtual_ordered(int on);
// Steps the virtual wall clock by ns (either way) while monotonic time runs
// on, as setting the clock does; a wait to a wall-clock deadline in progress
// (hu_cond_timedwait, hu_sem_timedwait_cancellable on CLOCK_REALTIME) then
// ends when the stepped wall clock reaches it, as under a real step. Does
// nothing when the clock is real.
void hu_clock_step_realtime_ns(int64_t ns);
// Threads currently blocked in a seam sleep or timed wait.
int hu_clock_sleepers(void);
// The earliest deadline of the threads blocked in a virtual timed wait, or
// -1 when none waits with one. *epoch (may be NULL) counts every entry into
// and exit from such a wait: two reads with the same epoch saw the same
// waits. Lets a test step virtual time from one deadline to the next.
int64_t hu_clock_next_deadline_ns(uint64_t* epoch);
// Waits (real time, at most timeout_ms) until the clock has settled: at
// least n threads are blocked in the seam and none of them is due (a thread
// whose deadline a step passed counts as blocked until it has run). 0 when
// settled, -1 on time-out. Lets a test advance the clock only once the
// threads under test wait, so that time never runs ahead of one of them.
int hu_clock_wait_sleepers(int n, int timeout_ms);
// Waits (real time, at most timeout_ms) until pred(ctx) is true, checking
// every millisecond; 0 when it is, -1 on time-out. For test hooks that wait
// on another thread's state whether or not the clock is virtual.
int hu_clock_wait_real(int (*pred)(void* ctx), void* ctx, int timeout_ms);

#ifdef __cplusplus
}

#include <chrono>
namespace hu {
// RAII virtual clock for a test.
class VirtualClock {
 public:
  VirtualClock() { hu_clock_virtual_enable(); }
  ~VirtualClock() { hu_clock_virtual_disable(); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  void advance(std::chrono::nanoseconds d) { hu_clock_advance_ns(d.count()); }
  void advance_ms(int64_t ms) { hu_clock_advance_ns(ms * 1000000); }
  // Sets the wall clock on or back by d; monotonic time does not move.
  void step_wall(std::chrono::nanoseconds d) { hu_clock_step_realtime_ns(d.count()); }
  // hu_clock_wait_sleepers: n threads wait and none of them is due.
  bool wait_sleepers(int n, int timeout_ms = 5000) { return hu_clock_wait_sleepers(n, timeout_ms) == 0; }
  // hu_clock_virtual_ordered: the threads a step wakes run one at a time.
  void wake_in_order(bool on = true) { hu_clock_virtual_ordered(on ? 1 : 0); }
};
}  // namespace hu
#endif
