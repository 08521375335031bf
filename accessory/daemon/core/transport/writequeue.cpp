// Each device's outgoing bytes: a bounded queue of its own, written as its
// transport takes them. Writers never wait: a write the transport does not
// take at once leaves the rest here, and the loop writes it when the
// descriptor turns writable. A device whose queue would pass its bound,
// whose transport takes nothing for the write window, or whose write fails
// is dropped as if it had left; so one phone that stops reading holds up no
// other phone, client or timer.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <log/log.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "writequeue.h"

struct ipod_write_queue {
  // Taken after every other lock but a device's text lock; under it only
  // the loop's own locks and the timer lock are taken.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::vector<uint8_t> bytes;  // bytes[head..] wait for the transport
  size_t head = 0;
  size_t setting = 0;                  // the configured bound
  std::atomic<size_t> window_need{0};  // twice the link's send window
  // The transport last took bytes, or was first left with some.
  int64_t taken_ns = 0;
  bool failed = false;  // dropped: every write is refused
  bool drop_called = false;
  bool not_socket = false;  // the descriptor is a TTY: written, not sent to
  int* fd = nullptr;        // the attached transport's descriptor field
  struct event* ready = nullptr;  // the descriptor turns writable
  struct event* check = nullptr;  // the write window, and the drop, on the loop
  ipod_device_drop_fn drop = nullptr;
  void* drop_arg = nullptr;
};

namespace {

constexpr int64_t kWindowNs = IPOD_WRITE_WINDOW_MS * 1000000LL;
constexpr size_t kKeepCapacity = 64 * 1024;

enum class Why { Bound, Window, Error, Memory };

// What a drop's log line says; filled under the lock, logged after it.
struct Dropped {
  bool happened = false;
  Why why = Why::Window;
  size_t waiting = 0, bound = 0;
  int64_t idle_ms = 0;
  int error = 0;
};

class Locked {
 public:
  explicit Locked(ipod_write_queue* q) : q_(q) { pthread_mutex_lock(&q_->mutex); }
  ~Locked() { pthread_mutex_unlock(&q_->mutex); }

 private:
  ipod_write_queue* q_;
};

int64_t now_ns() { return hu_clock_monotonic_ns(); }
size_t waiting(const ipod_write_queue* q) { return q->bytes.size() - q->head; }

size_t bound_of(const ipod_write_queue* q) {
  return std::max(q->setting, q->window_need.load(std::memory_order_relaxed));
}

// One non-blocking write: bytes taken, 0 when the transport is full, -1 on
// a failure (errno kept).
ssize_t put(ipod_write_queue* q, int fd, const uint8_t* b, size_t n) {
  for (;;) {
    ssize_t w = q->not_socket ? write(fd, b, n) : send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    if (errno == ENOTSOCK && !q->not_socket) {
      q->not_socket = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void took(ipod_write_queue* q, int64_t now) { q->taken_ns = now; }

void discard(ipod_write_queue* q) {
  std::vector<uint8_t>().swap(q->bytes);
  q->head = 0;
}

// Writes what waits, as far as the transport takes it; false on a failure.
bool flush(ipod_write_queue* q, int fd, int64_t now) {
  while (waiting(q) > 0) {
    ssize_t w = put(q, fd, q->bytes.data() + q->head, waiting(q));
    if (w < 0) return false;
    if (w == 0) break;
    q->head += static_cast<size_t>(w);
    took(q, now);
  }
  if (waiting(q) == 0) {
    if (q->bytes.capacity() > kKeepCapacity) discard(q);
    q->bytes.clear();
    q->head = 0;
  } else if (q->head > kKeepCapacity && q->head * 2 > q->bytes.size()) {
    q->bytes.erase(q->bytes.begin(), q->bytes.begin() + static_cast<long>(q->head));
    q->head = 0;
  }
  return true;
}

// Wakes the loop when the descriptor turns writable and when the window
// has passed from the last take.
void arm(ipod_device_session* d, ipod_write_queue* q, int64_t now) {
  if (waiting(q) == 0) return;
  if (q->ready && waiting(q) > 0) event_add(q->ready, nullptr);
  if (q->check) {
    int64_t left = q->taken_ns + kWindowNs - now;
    core_timer_arm(d->context, q->check, left <= 0 ? 0 : (left + 999999) / 1000000);
  }
}

// The device is dropped: nothing more is written and its connection ends,
// on the loop when it is attached to one; otherwise a socket is shut here,
// as the transports did before there was a loop to hand it to.
void fail(ipod_write_queue* q, Why why, size_t would_wait, int64_t now, int error, Dropped* out) {
  out->happened = true;
  out->why = why;
  out->waiting = would_wait;
  out->bound = bound_of(q);
  out->idle_ms = (now - q->taken_ns) / 1000000;
  out->error = error;
  q->failed = true;
  discard(q);
  if (q->check) {
    event_active(q->check, EV_TIMEOUT, 0);
  } else if (q->fd && *q->fd >= 0) {
    if (!q->not_socket) shutdown(*q->fd, SHUT_RDWR);
    *q->fd = -1;
  }
}

// A failed write (a full transport is not one): the link is gone, and what
// waits can never go. The device is dropped at once.
void failed_write(ipod_write_queue* q, int64_t now, int error, Dropped* out) {
  fail(q, Why::Error, waiting(q), now, error, out);
}

void report(ipod_device_session* d, const Dropped& x) {
  if (!x.happened) return;
  char serial[256], name[256];
  ipod_device_text_copy(d, d->serial, serial, sizeof serial);
  ipod_device_text_copy(d, d->name, name, sizeof name);
  if (d->transport == IPOD_TRANSPORT_BLUETOOTH) ALOGE("Too many error while write to rfcomm");
  switch (x.why) {
    case Why::Bound:
      ALOGE("device %u \"%s\" (%s): %zu bytes would wait, past its bound of %zu bytes (its "
            "transport last took bytes %lld ms ago): dropped",
            d->id, serial, name, x.waiting, x.bound, static_cast<long long>(x.idle_ms));
      break;
    case Why::Window:
      ALOGE("device %u \"%s\" (%s): its transport took nothing for %lld ms (window %d ms) with "
            "%zu bytes waiting (bound %zu bytes): dropped",
            d->id, serial, name, static_cast<long long>(x.idle_ms), IPOD_WRITE_WINDOW_MS,
            x.waiting, x.bound);
      break;
    case Why::Error:
      ALOGE("device %u \"%s\" (%s): a write failed (%s) with %zu bytes waiting (its transport "
            "last took bytes %lld ms ago): dropped",
            d->id, serial, name, strerror(x.error), x.waiting, static_cast<long long>(x.idle_ms));
      break;
    case Why::Memory:
      ALOGE("device %u \"%s\" (%s): no memory to hold %zu bytes for its transport: dropped",
            d->id, serial, name, x.waiting);
      break;
  }
}

ipod_write_queue* queue_of(ipod_device_session* d) { return d && d->io ? d->io->out : nullptr; }

void on_ready(evutil_socket_t, short, void* arg) {
  auto* d = static_cast<ipod_device_session*>(arg);
  ipod_write_queue* q = queue_of(d);
  Dropped dropped;
  {
    Locked l(q);
    if (!q->fd || *q->fd < 0 || q->failed) return;
    int64_t now = now_ns();
    if (!flush(q, *q->fd, now))
      failed_write(q, now, errno, &dropped);
    else
      arm(d, q, now);
  }
  report(d, dropped);
}

void on_check(evutil_socket_t, short, void* arg) {
  auto* d = static_cast<ipod_device_session*>(arg);
  ipod_write_queue* q = queue_of(d);
  Dropped dropped;
  ipod_device_drop_fn drop = nullptr;
  void* drop_arg = nullptr;
  {
    Locked l(q);
    if (!q->check) return;
    int64_t now = now_ns();
    if (q->failed) {
      if (q->drop_called) return;
      q->drop_called = true;
      drop = q->drop;
      drop_arg = q->drop_arg;
      if (!drop && q->fd && *q->fd >= 0) {
        if (!q->not_socket) shutdown(*q->fd, SHUT_RDWR);
        *q->fd = -1;
      }
    } else if (waiting(q) > 0) {
      if (now - q->taken_ns >= kWindowNs)
        fail(q, Why::Window, waiting(q), now, 0, &dropped);
      else
        arm(d, q, now);
    }
  }
  report(d, dropped);
  // Ends the connection; the device and this queue are gone afterwards.
  if (drop) drop(d, drop_arg);
}

}  // namespace

extern "C" {

int ipod_write_queue_write(ipod_device_session* d, int* field, const uint8_t* b, uint32_t n) {
  ipod_write_queue* q = queue_of(d);
  if (!q) return -1;
  Dropped dropped;
  int r = static_cast<int>(n);
  {
    Locked l(q);
    if (*field < 0 || q->failed) return -1;
    if (n == 0) return 0;
    int fd = *field;
    if (!q->fd) q->fd = field;
    int64_t now = now_ns();
    size_t done = 0;
    bool ok = flush(q, fd, now);
    if (ok && waiting(q) == 0) {
      ssize_t w = put(q, fd, b, n);
      ok = w >= 0;
      if (w > 0) {
        done = static_cast<size_t>(w);
        took(q, now);
      }
    }
    if (!ok) {
      failed_write(q, now, errno, &dropped);
      r = -1;
    } else if (done < n) {
      size_t before = waiting(q);
      size_t would = before + (n - done);
      if (would > bound_of(q)) {
        fail(q, Why::Bound, would, now, 0, &dropped);
        r = -1;
      } else {
        // A whole write waits: the window runs from now when nothing did.
        if (before == 0) q->taken_ns = now;
        bool held = true;
        try {
          q->bytes.insert(q->bytes.end(), b + done, b + n);
        } catch (const std::bad_alloc&) {
          held = false;
        }
        if (!held) {
          // A stream with a hole in it is no stream: the phone goes, as
          // for a failed write.
          fail(q, Why::Memory, would, now, ENOMEM, &dropped);
          r = -1;
        } else if (before == 0) {
          arm(d, q, now);
        }
      }
    }
    // Without a loop, the window is checked as writes come.
    if (!q->failed && !q->check && waiting(q) > 0 && now - q->taken_ns >= kWindowNs) {
      fail(q, Why::Window, waiting(q), now, 0, &dropped);
      r = -1;
    }
  }
  report(d, dropped);
  return r;
}

ipod_write_queue* ipod_write_queue_new(void) {
  auto* q = new (std::nothrow) ipod_write_queue();
  if (!q) return nullptr;
  char text[DAEMON_CONFIG_VALUE_MAX];
  int32_t v = 0;
  bool set = daemon_config_get("device_write_queue_bytes", text) &&
             daemon_config_number("device_write_queue_bytes", text, &v) == 1 && v > 0;
  q->setting = set ? static_cast<size_t>(v) : IPOD_WRITE_QUEUE_DEFAULT;
  q->taken_ns = now_ns();
  return q;
}

void ipod_write_queue_free(ipod_device_session* d) {
  ipod_write_queue* q = queue_of(d);
  if (!q) return;
  ipod_device_writer_detach(d);
  pthread_mutex_destroy(&q->mutex);
  delete q;
  d->io->out = nullptr;
}

void ipod_write_queue_note_window(ipod_device_session* d, size_t bytes) {
  if (ipod_write_queue* q = queue_of(d)) q->window_need.store(bytes, std::memory_order_relaxed);
}

int ipod_device_writer_attach(ipod_device_session* d, int fd, ipod_device_drop_fn drop,
                              void* arg) {
  ipod_write_queue* q = queue_of(d);
  if (!q) return 0;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  struct event_base* base = d->context ? d->context->base : nullptr;
  struct event* ready = base ? event_new(base, fd, EV_WRITE, on_ready, d) : nullptr;
  struct event* check = base ? event_new(base, -1, 0, on_check, d) : nullptr;
  if (base && (!ready || !check)) {
    // Without them what the transport does not take at once would wait
    // for good: the phone is refused.
    if (ready) event_free(ready);
    if (check) event_free(check);
    ALOGE("device %u: no memory for its write events", d->id);
    return 0;
  }
  ipod_device_io* io = d->io;
  Locked l(q);
  int* field = d->transport == IPOD_TRANSPORT_BLUETOOTH ? &io->bt_fd
               : d->transport == IPOD_TRANSPORT_CARPLAY ? &io->carplay_fd
                                                         : &io->tty_fd;
  *field = fd;
  q->fd = field;
  q->taken_ns = now_ns();
  q->ready = ready;
  q->check = check;
  q->drop = drop;
  q->drop_arg = arg;
  return 1;
}

void ipod_device_writer_detach(ipod_device_session* d) {
  if (!d || !d->io) return;
  ipod_write_queue* q = d->io->out;
  if (!q) {
    d->io->bt_fd = d->io->carplay_fd = d->io->tty_fd = -1;
    return;
  }
  struct event* ready = nullptr;
  struct event* check = nullptr;
  {
    // The descriptor is forgotten before the transport closes it; what
    // waits goes as far as the transport takes it now.
    Locked l(q);
    if (q->fd && *q->fd >= 0 && !q->failed) flush(q, *q->fd, now_ns());
    d->io->bt_fd = d->io->carplay_fd = d->io->tty_fd = -1;
    discard(q);
    ready = q->ready;
    check = q->check;
    q->ready = q->check = nullptr;
    q->drop = nullptr;
  }
  if (check) {
    core_timer_cancel(d->context, check);
    event_free(check);
  }
  if (ready) event_free(ready);
}

size_t ipod_device_unsent(ipod_device_session* d) {
  ipod_write_queue* q = queue_of(d);
  if (!q) return 0;
  Locked l(q);
  return waiting(q);
}

}  // extern "C"
