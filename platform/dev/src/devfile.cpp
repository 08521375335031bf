// Every entry point here lets no exception out: without memory (a
// registration, a fault, an open's entry, a poll's arrays) it fails with
// ENOMEM and keeps nothing it took.
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sim {
  const hu_dev_ops* ops;
  void* ctx;
  unsigned flags;
};

struct Open {
  const hu_dev_ops* ops;
  void* h;
  // Shared, so a copy of an open's entry for an operation allocates nothing.
  std::shared_ptr<const std::string> path;
  unsigned flags;
};

struct Faults {
  std::map<unsigned, std::pair<int, int>> by_kind;          // kind bit -> errno, count
  std::map<unsigned long, std::pair<int, int>> by_request;  // ioctl request -> errno, count
};

std::mutex g_mu;
// Looked up by a name as it comes (std::less<>): a lookup allocates nothing.
std::map<std::string, Sim, std::less<>> g_sims;
std::map<std::string, Faults, std::less<>> g_faults;
std::set<std::string, std::less<>> g_unplugged;
std::map<int, Open> g_open;               // fd (an eventfd) -> simulated open
std::map<void*, std::pair<Open, size_t>> g_maps;  // simulated mappings

bool lookup(int fd, Open* o) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_open.find(fd);
  if (it == g_open.end()) return false;
  *o = it->second;
  return true;
}

int take_fault_locked(std::string_view path, unsigned kind, unsigned long req) {
  auto it = g_faults.find(path);
  if (it == g_faults.end()) return 0;
  if (kind == HU_DEV_IOCTL) {
    auto r = it->second.by_request.find(req);
    if (r != it->second.by_request.end() && r->second.second > 0) {
      r->second.second--;
      return r->second.first;
    }
  }
  auto k = it->second.by_kind.find(kind);
  if (k == it->second.by_kind.end() || k->second.second <= 0) return 0;
  k->second.second--;
  return k->second.first;
}

// Why an operation on an open simulated device fails before reaching it: the
// node was unplugged (ENODEV) or a fault is pending. 0 lets it through.
int gate(const Open& o, unsigned kind, unsigned long req = 0) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_unplugged.count(*o.path)) return ENODEV;
  if (o.flags & HU_DEV_OWN_FAULTS) return 0;
  return take_fault_locked(*o.path, kind, req);
}

}  // namespace

extern "C" int hu_dev_register_flags(const char* path, const hu_dev_ops* ops, void* ctx, unsigned flags) {
  if (!path || !ops) {
    errno = EINVAL;
    return -1;
  }
  return hu::no_throw(-1, [&] {
    std::lock_guard<std::mutex> lk(g_mu);
    g_sims.insert_or_assign(path, Sim{ops, ctx, flags});
    return 0;
  });
}

extern "C" int hu_dev_register(const char* path, const hu_dev_ops* ops, void* ctx) {
  return hu_dev_register_flags(path, ops, ctx, 0);
}

extern "C" int hu_dev_fail_next(const char* path, unsigned kinds, int err, int count) {
  const unsigned all = HU_DEV_ANY | HU_DEV_FLUSH | HU_DEV_SYNC | HU_DEV_RENAME;
  if (!path || (kinds & ~all) || (count > 0 && err <= 0)) {
    errno = EINVAL;
    return -1;
  }
  return hu::no_throw(-1, [&] {
    std::lock_guard<std::mutex> lk(g_mu);
    for (unsigned bit = 1; bit <= all; bit <<= 1)
      if (kinds & bit) g_faults[path].by_kind[bit] = {err, count < 0 ? 0 : count};
    return 0;
  });
}

extern "C" int hu_dev_fail_request(const char* path, unsigned long req, int err, int count) {
  if (!path || (count > 0 && err <= 0)) {
    errno = EINVAL;
    return -1;
  }
  return hu::no_throw(-1, [&] {
    std::lock_guard<std::mutex> lk(g_mu);
    g_faults[path].by_request[req] = {err, count < 0 ? 0 : count};
    return 0;
  });
}

extern "C" int hu_dev_take_fault(const char* path, unsigned kind, unsigned long req) {
  if (!path) return 0;
  std::lock_guard<std::mutex> lk(g_mu);
  return take_fault_locked(path, kind, req);
}

extern "C" int hu_dev_unplug(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return hu::no_throw(-1, [&] {
    std::lock_guard<std::mutex> lk(g_mu);
    g_unplugged.emplace(path);
    return 0;
  });
}

extern "C" int hu_dev_plug(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  if (auto it = g_unplugged.find(std::string_view(path)); it != g_unplugged.end()) g_unplugged.erase(it);
  return 0;
}

extern "C" int hu_dev_is_plugged(const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  return path && !g_unplugged.count(std::string_view(path)) ? 1 : 0;
}

extern "C" int hu_dev_unregister(const char* path) {
  if (!path) return -1;
  const std::string_view p(path);
  std::lock_guard<std::mutex> lk(g_mu);
  // The next simulation on this path starts plugged and without faults.
  if (auto it = g_faults.find(p); it != g_faults.end()) g_faults.erase(it);
  if (auto it = g_unplugged.find(p); it != g_unplugged.end()) g_unplugged.erase(it);
  auto it = g_sims.find(p);
  if (it == g_sims.end()) return -1;
  g_sims.erase(it);
  return 0;
}

extern "C" void hu_dev_wake(int fd) {
  uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

extern "C" int hu_dev_is_simulated(int fd) {
  Open o;
  return lookup(fd, &o) ? 1 : 0;
}

namespace {

int dev_open(const char* path, int flags, mode_t mode) {
  Sim sim{};
  std::string p = path ? path : "";
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_unplugged.count(p)) {
      errno = ENOENT;
      return -1;
    }
    auto it = g_sims.find(p);
    if (it != g_sims.end()) sim = it->second;
    int err = sim.ops && !(sim.flags & HU_DEV_OWN_FAULTS) ? take_fault_locked(p, HU_DEV_OPEN, 0) : 0;
    if (err) {
      errno = err;
      return -1;
    }
  }
  if (!sim.ops) return open(hu::path(p).c_str(), flags, mode);
  // What the entry needs is made before the descriptor and the simulation's open.
  Open entry{sim.ops, nullptr, std::make_shared<const std::string>(p), sim.flags};
  // The eventfd gives the open a unique descriptor number and a wake-up for poll.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  void* h = sim.ops->open ? hu::no_throw<void*>(nullptr, [&] { return sim.ops->open(sim.ctx, path, flags, fd); })
                          : sim.ctx;
  if (!h && sim.ops->open) {
    int e = errno;
    close(fd);
    errno = e ? e : ENODEV;
    return -1;
  }
  entry.h = h;
  try {
    std::lock_guard<std::mutex> lk(g_mu);
    g_open.insert_or_assign(fd, std::move(entry));
  } catch (const std::bad_alloc&) {
    if (sim.ops->open && sim.ops->close) sim.ops->close(h);
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int hu_dev_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  return hu::no_throw(-1, [&] { return dev_open(path, flags, mode); });
}

extern "C" int hu_dev_close(int fd) {
  Open o;
  if (!lookup(fd, &o)) return close(fd);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_open.erase(fd);
  }
  int r = o.ops->close ? hu::no_throw(-1, [&] { return o.ops->close(o.h); }) : 0;
  close(fd);
  return r;
}

extern "C" ssize_t hu_dev_read(int fd, void* buf, size_t n) {
  Open o;
  if (!lookup(fd, &o)) return read(fd, buf, n);
  if (int err = gate(o, HU_DEV_READ)) {
    errno = err;
    return -1;
  }
  if (!o.ops->read) {
    errno = EINVAL;
    return -1;
  }
  // A simulation short of memory is a driver that answers ENOMEM.
  return hu::no_throw<ssize_t>(-1, [&] { return o.ops->read(o.h, buf, n); });
}

extern "C" ssize_t hu_dev_write(int fd, const void* buf, size_t n) {
  Open o;
  if (!lookup(fd, &o)) return write(fd, buf, n);
  if (int err = gate(o, HU_DEV_WRITE)) {
    errno = err;
    return -1;
  }
  if (!o.ops->write) {
    errno = EINVAL;
    return -1;
  }
  return hu::no_throw<ssize_t>(-1, [&] { return o.ops->write(o.h, buf, n); });
}

extern "C" int hu_dev_ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  Open o;
  if (!lookup(fd, &o)) return ioctl(fd, req, arg);
  if (int err = gate(o, HU_DEV_IOCTL, req)) {
    errno = err;
    return -1;
  }
  if (!o.ops->ioctl) {
    errno = ENOTTY;
    return -1;
  }
  return hu::no_throw(-1, [&] { return o.ops->ioctl(o.h, req, arg); });
}

namespace {

// The clock's wake-up descriptor of one poll under the virtual clock; gone
// with the poll, also when the thread is cancelled inside it.
struct ClockWaiter {
  explicit ClockWaiter(int64_t deadline) : fd(hu_clock_waiter_open_until(deadline)) {}
  int fd;
  ~ClockWaiter() { reset(); }
  void reset() {
    hu_clock_waiter_close(fd);
    fd = -1;
  }
  void drain() {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
  }
};

}  // namespace

// A cancellation point: its frame may be unwound by pthread_cancel, which
// AddressSanitizer does not see, so it carries no stack marks.
#if defined(__SANITIZE_ADDRESS__)
#define HU_CANCEL_PATH __attribute__((no_sanitize_address))
#else
#define HU_CANCEL_PATH
#endif
namespace {

// Milliseconds from now to a deadline of the seam's monotonic clock, rounded
// up so a poll never ends before it; -1 for no deadline.
int ms_until(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - hu_clock_monotonic_ns();
  if (left <= 0) return 0;
  return (int)std::min<int64_t>((left + 999999) / 1000000, INT_MAX);
}

// The poll to an absolute deadline (-1: none); timeout_ms >= -1 is the
// caller's own time-out when it gave one, used as it is by a plain poll.
HU_CANCEL_PATH int poll_until(struct pollfd* fds, nfds_t n, int64_t deadline, int timeout_ms) {
  std::vector<Open> sims(n);
  std::vector<bool> is_sim(n);
  bool any_sim = false;
  for (nfds_t i = 0; i < n; i++) {
    is_sim[i] = lookup(fds[i].fd, &sims[i]);
    any_sim |= is_sim[i];
  }
  if (!any_sim && !hu_clock_is_virtual()) {
    if (timeout_ms >= -1) return poll(fds, n, timeout_ms);
    for (;;) {
      int r = poll(fds, n, ms_until(deadline));
      if (r != 0 || deadline < 0 || hu_clock_monotonic_ns() >= deadline) return r;
    }
  }
  // Under the virtual clock the poll counts as a sleeper and wakes when time
  // moves, so it ends at its virtual deadline, never before, without spinning.
  ClockWaiter clock(deadline);
  std::vector<struct pollfd> real(n + 1);
  for (;;) {
    int ready = 0;
    for (nfds_t i = 0; i < n; i++) {
      fds[i].revents = 0;
      if (is_sim[i]) {
        uint64_t v;
        ssize_t r = read(fds[i].fd, &v, sizeof v);  // drain pending wake-ups
        (void)r;
        short ev = !hu_dev_is_plugged(sims[i].path->c_str()) ? (short)POLLHUP
                   : sims[i].ops->poll                      ? sims[i].ops->poll(sims[i].h, fds[i].events)
                                                            : (short)(fds[i].events & (POLLIN | POLLOUT));
        fds[i].revents = ev & (fds[i].events | POLLERR | POLLHUP | POLLNVAL);
        if (fds[i].revents) ready++;
      }
    }
    if (ready) return ready;
    if (clock.fd >= 0 && !hu_clock_is_virtual()) clock.reset();  // the clock turned real
    // Real descriptors as they are; simulated ones wake through their eventfd.
    for (nfds_t i = 0; i < n; i++) {
      real[i].fd = fds[i].fd;
      real[i].events = is_sim[i] ? POLLIN : fds[i].events;
      real[i].revents = 0;
    }
    real[n] = {clock.fd, POLLIN, 0};
    int slice = -1;
    if (deadline >= 0) {
      int64_t left = deadline - hu_clock_monotonic_ns();
      if (left <= 0) return 0;
      if (clock.fd < 0) slice = (int)((left + 999999) / 1000000);
    }
    int r = poll(real.data(), clock.fd >= 0 ? n + 1 : n, slice);
    if (r < 0) return r;
    if (clock.fd >= 0 && real[n].revents) clock.drain();
    int real_ready = 0;
    for (nfds_t i = 0; i < n; i++) {
      if (!is_sim[i]) {
        fds[i].revents = real[i].revents;
        if (fds[i].revents) real_ready++;
      }
    }
    if (real_ready) return real_ready;
  }
}

}  // namespace

// Without memory for its arrays a poll fails with ENOMEM, as poll(2) may.
extern "C" HU_CANCEL_PATH int hu_dev_poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? -1 : hu_clock_monotonic_ns() + (int64_t)timeout_ms * 1000000;
  return hu::no_throw(-1, [&] { return poll_until(fds, n, deadline, timeout_ms < 0 ? -1 : timeout_ms); });
}

extern "C" HU_CANCEL_PATH int hu_dev_poll_until(struct pollfd* fds, nfds_t n, int64_t deadline_mono_ns) {
  return hu::no_throw(-1, [&] { return poll_until(fds, n, deadline_mono_ns < 0 ? -1 : deadline_mono_ns, -2); });
}

extern "C" HU_CANCEL_PATH ssize_t hu_dev_read_waiting(int fd, void* buf, size_t n) {
  Open o;
  if (!lookup(fd, &o) && !hu_clock_is_virtual()) return read(fd, buf, n);
  // A simulated device, or a wait the virtual clock counts as a sleeper.
  struct pollfd p = {fd, POLLIN, 0};
  if (hu_dev_poll(&p, 1, -1) < 0) return -1;
  return hu_dev_read(fd, buf, n);
}

extern "C" void* hu_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  Open o;
  if (!lookup(fd, &o)) return mmap(addr, len, prot, flags, fd, off);
  if (int err = gate(o, HU_DEV_MMAP)) {
    errno = err;
    return MAP_FAILED;
  }
  if (!o.ops->mmap) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  void* p = hu::no_throw(MAP_FAILED, [&] { return o.ops->mmap(o.h, addr, len, prot, flags, off); });
  if (p != MAP_FAILED && p) {
    try {
      std::lock_guard<std::mutex> lk(g_mu);
      g_maps[p] = {o, len};
    } catch (const std::bad_alloc&) {
      if (o.ops->munmap) {
        o.ops->munmap(o.h, p, len);
      } else {
        munmap(p, len);
      }
      errno = ENOMEM;
      return MAP_FAILED;
    }
  }
  return p;
}

extern "C" int hu_dev_munmap(void* addr, size_t len) {
  std::pair<Open, size_t> m;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_maps.find(addr);
    if (it == g_maps.end()) return munmap(addr, len);
    m = it->second;
    g_maps.erase(it);
  }
  if (!m.first.ops->munmap) return munmap(addr, len);
  return hu::no_throw(-1, [&] { return m.first.ops->munmap(m.first.h, addr, len); });
}
