#pragma once
// What the bus benchmarks report beside time: the socket system calls this
// process makes per message, counted by standing in for the C library's
// wrappers (the bus library and libdbus call them through the dynamic
// linker, which finds these first) and passing each call on, and latency
// percentiles. Include in one source file of a benchmark program only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace syscount {

struct Counts {
  long sends = 0;  // send, sendto, sendmsg, write, writev
  long reads = 0;  // read, readv, recv, recvfrom, recvmsg
  long other = 0;  // socket, connect, accept, accept4, close, setsockopt, getsockopt, poll
  Counts operator-(const Counts& o) const { return {sends - o.sends, reads - o.reads, other - o.other}; }
};

inline std::atomic<long> gSends{0}, gReads{0}, gOther{0};

inline Counts now() { return {gSends.load(), gReads.load(), gOther.load()}; }

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace syscount

// Off under the sanitizers, whose runtimes stand in for the same functions.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYSCOUNT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SYSCOUNT_OFF 1
#endif
#endif

namespace syscount {
#ifdef SYSCOUNT_OFF
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
#endif
}  // namespace syscount

#ifndef SYSCOUNT_OFF
#define SYSCOUNT_WRAP_X(counter, ret, name, params, args, spec)          \
  extern "C" ret name params spec {                                     \
    static auto fn = syscount::real<ret(*) params>(#name);              \
    syscount::counter.fetch_add(1, std::memory_order_relaxed);          \
    return fn args;                                                     \
  }
#define SYSCOUNT_WRAP(counter, ret, name, params, args) \
  SYSCOUNT_WRAP_X(counter, ret, name, params, args, )
// The C library declares these as throwing nothing.
#define SYSCOUNT_WRAP_NT(counter, ret, name, params, args) \
  SYSCOUNT_WRAP_X(counter, ret, name, params, args, noexcept)

SYSCOUNT_WRAP(gSends, ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
SYSCOUNT_WRAP(gSends, ssize_t, sendto,
              (int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l),
              (fd, b, n, f, a, l))
SYSCOUNT_WRAP(gSends, ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
SYSCOUNT_WRAP(gSends, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
SYSCOUNT_WRAP(gSends, ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
SYSCOUNT_WRAP(gReads, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
SYSCOUNT_WRAP(gReads, ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
SYSCOUNT_WRAP(gReads, ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
SYSCOUNT_WRAP(gReads, ssize_t, recvfrom,
              (int fd, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l),
              (fd, b, n, f, a, l))
SYSCOUNT_WRAP(gReads, ssize_t, recvmsg, (int fd, struct msghdr* m, int f), (fd, m, f))
SYSCOUNT_WRAP_NT(gOther, int, socket, (int d, int t, int p), (d, t, p))
SYSCOUNT_WRAP(gOther, int, connect, (int fd, const struct sockaddr* a, socklen_t l), (fd, a, l))
SYSCOUNT_WRAP(gOther, int, accept, (int fd, struct sockaddr* a, socklen_t* l), (fd, a, l))
SYSCOUNT_WRAP(gOther, int, accept4, (int fd, struct sockaddr* a, socklen_t* l, int f), (fd, a, l, f))
SYSCOUNT_WRAP(gOther, int, close, (int fd), (fd))
SYSCOUNT_WRAP_NT(gOther, int, setsockopt, (int fd, int lv, int o, const void* v, socklen_t l),
              (fd, lv, o, v, l))
SYSCOUNT_WRAP_NT(gOther, int, getsockopt, (int fd, int lv, int o, void* v, socklen_t* l),
              (fd, lv, o, v, l))
SYSCOUNT_WRAP(gOther, int, poll, (struct pollfd* p, nfds_t n, int t), (p, n, t))

#undef SYSCOUNT_WRAP_NT
#undef SYSCOUNT_WRAP
#undef SYSCOUNT_WRAP_X
#endif

namespace syscount {

// Socket calls per message over a benchmark's loop.
class CallCounter {
 public:
  CallCounter() : mStart(now()) {}
  void report(benchmark::State& state, long messages) {
    if (!kCounting || messages <= 0) return;
    Counts d = now() - mStart;
    state.counters["sends_per_msg"] = (double)d.sends / (double)messages;
    state.counters["reads_per_msg"] = (double)d.reads / (double)messages;
    state.counters["other_per_msg"] = (double)d.other / (double)messages;
  }

 private:
  Counts mStart;
};

// The median and the 99th percentile of latencies in microseconds.
inline void reportLatency(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace syscount
