// Event-loop timers on the clock seam: a thread sleeps until the earliest
// deadline and activates the expired events on the loop.
#define LOG_TAG "appledevd"
#include <event2/event.h>
#include <hu/clock.h>
#include <log/log.h>

#include <new>

#include "core_internal.h"

namespace {

// Keeps one deadline per event, in a map or, when the map cannot grow, in a fixed array of spare
// slots; an event is never in both. The timer thread scans both tables under the timer lock, fires
// what is due and sleeps again. Arm and cancel edit the tables under the same lock, and arm also
// wakes the thread. Start must succeed before stop has a thread to join.
bool has_spare(const ipod_daemon_core* core) {
  for (const auto& s : core->spare_deadlines)
    if (s.first) return true;
  return false;
}

// The event's deadline among the spare ones (timer lock held), or null.
std::pair<struct event*, int64_t>* spare_of(ipod_daemon_core* core, struct event* ev) {
  for (auto& s : core->spare_deadlines)
    if (s.first == ev) return &s;
  return nullptr;
}

void* timer_main(void* arg) {
  auto* core = static_cast<ipod_daemon_core*>(arg);
  pthread_mutex_lock(&core->timer_lock);
  while (!core->timer_stop) {
    // With nothing armed there is no deadline to wait for; the loop condition checks timer_stop
    // again after the wake.
    if (core->deadlines.empty() && !has_spare(core)) {
      pthread_cond_wait(&core->timer_cond, &core->timer_lock);
      continue;
    }
    int64_t now = hu_clock_monotonic_ns();
    int64_t earliest = INT64_MAX;
    for (auto it = core->deadlines.begin(); it != core->deadlines.end();) {
      if (it->second <= now) {
        // Fired with the lock held and then removed, so a deadline fires once and a cancel that
        // has returned cannot be followed by a new activation.
        event_active(it->first, EV_TIMEOUT, 0);
        it = core->deadlines.erase(it);
      } else {
        if (it->second < earliest) earliest = it->second;
        ++it;
      }
    }
    for (auto& [ev, at] : core->spare_deadlines) {
      if (!ev) continue;
      if (at <= now) {
        event_active(ev, EV_TIMEOUT, 0);
        ev = nullptr;
      } else if (at < earliest) {
        earliest = at;
      }
    }
    // INT64_MAX here means that nothing is left to wait for.
    if (earliest != INT64_MAX) hu_cond_wait_until(&core->timer_cond, &core->timer_lock, earliest);
  }
  pthread_mutex_unlock(&core->timer_lock);
  return nullptr;
}

}  // namespace

int core_timers_start(ipod_daemon_context* ctx) {
  ipod_daemon_core* core = ctx->core;
  core->timer_stop = false;
  const int r = pthread_create(&core->timer_thread, nullptr, timer_main, core);
  if (r == 0) core->timer_running = true;
  return r;
}

void core_timers_stop(ipod_daemon_context* ctx) {
  ipod_daemon_core* core = ctx->core;
  if (!core || !core->timer_running) return;
  pthread_mutex_lock(&core->timer_lock);
  core->timer_stop = true;
  core->deadlines.clear();
  core->spare_deadlines.fill({});
  pthread_cond_broadcast(&core->timer_cond);
  pthread_mutex_unlock(&core->timer_lock);
  // Joined after the unlock, because the thread needs the lock to leave its wait.
  pthread_join(core->timer_thread, nullptr);
  core->timer_running = false;
}

extern "C" {

void core_timer_arm(ipod_daemon_context* ctx, struct event* ev, int64_t ms) {
  ipod_daemon_core* core = ctx->core;
  if (!core) return;
  pthread_mutex_lock(&core->timer_lock);
  // With the clock at 1000000000 ns, 250 ms gives 1250000000. Arming again replaces the old
  // deadline.
  const int64_t at = hu_clock_monotonic_ns() + ms * 1000000LL;
  auto* spare = spare_of(core, ev);
  if (!spare) {
    try {
      core->deadlines[ev] = at;
    } catch (const std::bad_alloc&) {
      // A null event marks a free slot.
      spare = spare_of(core, nullptr);
      if (!spare) {
        pthread_mutex_unlock(&core->timer_lock);
        ALOGE("timer: no memory and no spare slot: a deadline is lost");
        return;
      }
    }
  }
  if (spare) *spare = {ev, at};
  pthread_cond_broadcast(&core->timer_cond);
  pthread_mutex_unlock(&core->timer_lock);
}

void core_timer_cancel(ipod_daemon_context* ctx, struct event* ev) {
  ipod_daemon_core* core = ctx ? ctx->core : nullptr;
  if (!core) return;
  pthread_mutex_lock(&core->timer_lock);
  core->deadlines.erase(ev);
  if (auto* spare = spare_of(core, ev)) *spare = {};
  // No wake is needed: the thread at worst wakes at the old time and finds nothing due.
  pthread_mutex_unlock(&core->timer_lock);
}

}  // extern "C"
