// The allocation functions of a test program, counting and failing the n-th
// while armed. Each forwards to what it replaces: the sanitizer's
// interceptor where a sanitizer runs, else the C library's; operator new
// to the next definition (the sanitizer's or the C++ library's), so the
// sanitizer still tells new from malloc.
//
// Only the program's own code takes part: a thread counts from its start
// routine on (not what the sanitizer's thread start allocates before it),
// and allocations made by the dynamic linker (thread-local blocks) or the
// sanitizer runtime never fail.
#include <hu/failalloc.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

extern "C" {
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
void __sanitizer_print_stack_trace() __attribute__((weak));
}

namespace {

std::atomic<long> gFailAt{0};
std::atomic<long> gCount{0};
std::atomic<bool> gFailed{false};
// The same for thread starts: the n-th while armed fails with EAGAIN.
std::atomic<long> gThreadFailAt{0};
std::atomic<long> gThreadCount{0};
std::atomic<bool> gThreadFailed{false};
// HU_FAILALLOC_TRACE set: the stack of each failing allocation goes to
// stderr (sanitizer builds), to find what let an exception out.
std::atomic<bool> gTrace{false};
// Inside one of these functions: what it calls is not counted again (the
// C++ library's new calls malloc).
thread_local int tInside = 0;
// The thread runs the program's code: the main thread, or one past the
// start of its routine.
thread_local bool tProgram = false;

// Code whose allocations never fail: the dynamic linker, the sanitizer.
struct Range {
  uintptr_t from = 0, to = 0;
};
Range gSpared[2];

// The executable mappings of the dynamic linker and the sanitizer runtime,
// from the process's map (read before the first arm, without allocating).
void findSpared() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buf[1 << 16];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) break;
    have += (size_t)n;
    buf[have] = 0;
    char* line = buf;
    while (char* end = strchr(line, '\n')) {
      *end = 0;
      unsigned long from = 0, to = 0;
      char perms[8] = {};
      int at = 0;
      if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &at) >= 3 && strchr(perms, 'x')) {
        const char* path = line + at;
        const int slot = strstr(path, "/ld-linux") ? 0 : strstr(path, "libclang_rt.") ? 1 : -1;
        if (slot >= 0) {
          if (!gSpared[slot].from || from < gSpared[slot].from) gSpared[slot].from = from;
          if (to > gSpared[slot].to) gSpared[slot].to = to;
        }
      }
      line = end + 1;
    }
    have = strlen(line);
    memmove(buf, line, have);
  }
  close(fd);
}

bool spared(const void* caller) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  for (const Range& r : gSpared)
    if (a >= r.from && a < r.to) return true;
  return false;
}

bool isMainThread() { return syscall(SYS_gettid) == getpid(); }

__attribute__((always_inline)) inline bool failHere(const void* caller) {
  if (tInside > 0) return false;
  const long at = gFailAt.load(std::memory_order_acquire);
  if (at <= 0) return false;
  if (!tProgram && !(tProgram = isMainThread())) return false;
  if (spared(caller)) return false;
  const long n = gCount.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n != at) return false;
  gFailed.store(true, std::memory_order_release);
  if (gTrace && __sanitizer_print_stack_trace) {
    tInside++;
    fprintf(stderr, "failing allocation %ld:\n", n);
    __sanitizer_print_stack_trace();
    tInside--;
  }
  return true;
}

struct Inside {
  Inside() { tInside++; }
  ~Inside() { tInside--; }
};

template <typename Fn>
Fn next(const char* name) {
  Inside in;
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void* newWith(size_t n, void* (*fn)(size_t)) {
  if (failHere(nullptr)) throw std::bad_alloc();
  Inside in;
  return fn(n);
}
void* newNothrow(size_t n, void* (*fn)(size_t, const std::nothrow_t&)) {
  if (failHere(nullptr)) return nullptr;
  Inside in;
  return fn(n, std::nothrow);
}
void* newAligned(size_t n, std::align_val_t a, void* (*fn)(size_t, std::align_val_t)) {
  if (failHere(nullptr)) throw std::bad_alloc();
  Inside in;
  return fn(n, a);
}
void* newAlignedNothrow(size_t n, std::align_val_t a,
                        void* (*fn)(size_t, std::align_val_t, const std::nothrow_t&)) {
  if (failHere(nullptr)) return nullptr;
  Inside in;
  return fn(n, a, std::nothrow);
}

// A thread's start routine, run once the thread is set up.
struct Start {
  void* (*fn)(void*);
  void* arg;
};
void* startRoutine(void* p) {
  const Start s = *static_cast<Start*>(p);
  {
    Inside in;
    delete static_cast<Start*>(p);
  }
  tProgram = true;
  return s.fn(s.arg);
}

// The hang guard: one thread, made before the first arm. Its state lives
// for the whole program (never destroyed under its waiting thread at exit).
struct Guard {
  std::mutex lock;
  std::condition_variable cond;
  bool armed = false;
  unsigned long round = 0;
  char what[512] = {};
};
Guard& guard() {
  static Guard* g = new Guard;
  return *g;
}

void guardThread() {
  Guard& g = guard();
  std::unique_lock<std::mutex> l(g.lock);
  for (;;) {
    g.cond.wait(l, [&] { return g.armed; });
    const unsigned long round = g.round;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kHangMs);
    if (g.cond.wait_until(l, end, [&] { return !g.armed || g.round != round; })) continue;
    fprintf(stderr, "FAILED: %s: no return within %d ms\n", g.what, hu::test::kHangMs);
    fflush(stderr);
    abort();
  }
}

}  // namespace

namespace hu::test {

void fail_allocation_at(long n) {
  static std::once_flag once;
  std::call_once(once, [] {
    Inside in;
    findSpared();
    gTrace = getenv("HU_FAILALLOC_TRACE") != nullptr;
  });
  gFailAt.store(0, std::memory_order_release);
  gCount.store(0, std::memory_order_release);
  gFailed.store(false, std::memory_order_release);
  gFailAt.store(n, std::memory_order_release);
}

long allocations_counted() { return gCount.load(std::memory_order_acquire); }

void fail_thread_start_at(long n) {
  static std::once_flag once;
  std::call_once(once, [] { gTrace = getenv("HU_FAILALLOC_TRACE") != nullptr; });
  gThreadFailAt.store(0, std::memory_order_release);
  gThreadCount.store(0, std::memory_order_release);
  gThreadFailed.store(false, std::memory_order_release);
  gThreadFailAt.store(n, std::memory_order_release);
}

long thread_starts_counted() { return gThreadCount.load(std::memory_order_acquire); }

bool thread_start_failed() { return gThreadFailed.load(std::memory_order_acquire); }

bool allocation_failed() { return gFailed.load(std::memory_order_acquire); }

int lowest_free_descriptor() {
  int fd = 0;
  while (fcntl(fd, F_GETFD) != -1 || errno != EBADF) fd++;
  return fd;
}

void start_hang_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    guard();
    std::thread(guardThread).detach();
  });
}

void arm_hang_guard(const std::string& what) {
  start_hang_guard();
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  snprintf(g.what, sizeof g.what, "%s", what.c_str());
  g.armed = true;
  g.round++;
  g.cond.notify_all();
}

void disarm_hang_guard() {
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  g.armed = false;
  g.cond.notify_all();
}

}  // namespace hu::test

// The C library aborts when it cannot keep a thread-local object's
// destructor: that allocation is the library's, not the program's.
extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj, void* dso) noexcept {
  using Register = int (*)(void (*)(void*), void*, void*);
  static Register next = ::next<Register>("__cxa_thread_atexit_impl");
  Inside in;
  return next(dtor, obj, dso);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // The sanitizer's own (its runtime may be linked into the program,
  // where the next definition would pass it by).
  static Create next =
      __interceptor_pthread_create ? __interceptor_pthread_create : ::next<Create>("pthread_create");
  if (const long at = gThreadFailAt.load(std::memory_order_acquire); at > 0) {
    if (gThreadCount.fetch_add(1, std::memory_order_acq_rel) + 1 == at) {
      gThreadFailed.store(true, std::memory_order_release);
      if (gTrace && __sanitizer_print_stack_trace) {
        Inside in;
        fprintf(stderr, "failing thread start %ld:\n", at);
        __sanitizer_print_stack_trace();
      }
      return EAGAIN;
    }
  }
  Start* s;
  {
    Inside in;
    s = new (std::nothrow) Start{fn, arg};
  }
  if (!s) return EAGAIN;
  const int r = next(thread, attr, startRoutine, s);
  if (r != 0) {
    Inside in;
    delete s;
  }
  return r;
}

// The C allocation functions are in failalloc_c.c (no C++ cleanups around
// their tail calls); this is their check.
extern "C" int hu_failalloc_fail_here(const void* caller) noexcept { return failHere(caller) ? 1 : 0; }

extern "C" void hu_failalloc_spare(int on) noexcept { tInside += on ? 1 : -1; }

#ifndef HU_FAILALLOC_C_ONLY
void* operator new(size_t n) {
  static auto fn = next<void* (*)(size_t)>("_Znwm");
  return newWith(n, fn);
}
void* operator new[](size_t n) {
  static auto fn = next<void* (*)(size_t)>("_Znam");
  return newWith(n, fn);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  static auto fn = next<void* (*)(size_t, const std::nothrow_t&)>("_ZnwmRKSt9nothrow_t");
  return newNothrow(n, fn);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  static auto fn = next<void* (*)(size_t, const std::nothrow_t&)>("_ZnamRKSt9nothrow_t");
  return newNothrow(n, fn);
}
void* operator new(size_t n, std::align_val_t a) {
  static auto fn = next<void* (*)(size_t, std::align_val_t)>("_ZnwmSt11align_val_t");
  return newAligned(n, a, fn);
}
void* operator new[](size_t n, std::align_val_t a) {
  static auto fn = next<void* (*)(size_t, std::align_val_t)>("_ZnamSt11align_val_t");
  return newAligned(n, a, fn);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  static auto fn =
      next<void* (*)(size_t, std::align_val_t, const std::nothrow_t&)>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return newAlignedNothrow(n, a, fn);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  static auto fn =
      next<void* (*)(size_t, std::align_val_t, const std::nothrow_t&)>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return newAlignedNothrow(n, a, fn);
}
#endif
