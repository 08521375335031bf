#pragma once
// State of the daemon core that only its own sources see.
#include <appledevd/appledevd.h>
#include <android/log.h>
#include <appledevd/listenrest.h>
#include <hu/repeatlog.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

struct event;

struct ipod_iap1_queue {
  std::deque<std::pair<ipod_packet*, ipod_client*>> entries;
};

// Clock-seam timers: one thread waits on the seam and activates the armed
// events on the loop when they expire.
struct ipod_daemon_core {
  pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t timer_cond = PTHREAD_COND_INITIALIZER;
  std::map<struct event*, int64_t> deadlines;  // monotonic ns of the seam
  // Where a deadline goes when the map has no memory for it: a timer armed
  // is never lost for a shortage (a rest that never ended would leave its
  // socket unwatched for good).
  std::array<std::pair<struct event*, int64_t>, 64> spare_deadlines{};
  bool timer_stop = false;
  bool timer_running = false;
  pthread_t timer_thread{};
  struct event* quit_event = nullptr;
  // Watches the program's stop descriptor (appledevd_set_stop_fd); set
  // once it ended the loop.
  struct event* stop_event = nullptr;
  bool stop_asked = false;
  // Watches the count of SIGPIPEs; their lines, folded (loop thread only).
  struct event* broken_pipe_event = nullptr;
  hu::RepeatLog broken_pipes{ANDROID_LOG_ERROR, "appledevd"};
  // The client socket's rests when accepting fails for a shortage.
  std::unique_ptr<LoopAcceptRest> client_rest;
};

// Starts the timer thread; 0, or the thread start's error.
int core_timers_start(ipod_daemon_context* context);
// Once the loop ended for a stop: what waits for each client (answers,
// events) is written within bound_ms in all, on the clock seam; a client
// that takes nothing by then loses the rest.
extern "C" void clients_flush_at_stop(ipod_daemon_context* context, int bound_ms);
constexpr int kClientStopSendMs = 500;
// Transport code, USB bus/address and RFCOMM channel of a device, as the
// device list and the connection event carry them.
extern "C" void add_transport_fields(serialize_value* h, const ipod_device_session* d);
void core_timers_stop(ipod_daemon_context* context);
