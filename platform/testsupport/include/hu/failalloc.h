#pragma once
// Shortages for tests of an interface's refusals: the n-th allocation of the
// process failing (malloc, calloc, realloc, strdup and every operator new,
// with or without the sanitizers), the n-th thread start failing, and the
// descriptor limit lowered to the lowest free descriptor plus a little.
//
// Link `hufailalloc` (tests only): it replaces the allocation functions of
// the whole test program, which count and fail only while a failure is
// armed. The count is the process's, every thread's allocations together
// (a thread's from its start routine on), so a walk runs while nothing
// else of the test allocates. Under ThreadSanitizer, whose runtime brings
// its own operator new, only the C allocations fail: walks belong to the
// AddressSanitizer build.
//
//   hu::test::walk_failing_allocations(
//       [&] { return open(...); },                 // with the n-th failing
//       [&](long n, bool failed, int r) { ... });  // checked without
//
// runs the call with its first, second, ... allocation failing until a run
// in which none failed (the call made fewer), and checks each run: the
// call's answer, what it kept (descriptors, a later close or delete; memory
// is LeakSanitizer's at exit). An exception out of the call fails the case
// with its n; a call that does not return within kHangMs ends the program
// with a line naming the call and n, rather than hang the test run.
// HU_FAILALLOC_TRACE=1 in the environment prints the stack of each failing
// allocation or thread start (sanitizer builds): where the failure came
// from.
#include <gtest/gtest.h>
#include <hu/allocspare.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HU_FAILALLOC_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HU_FAILALLOC_LEAK_CHECK 1
#endif
#ifdef HU_FAILALLOC_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace hu::test {

// From now on the n-th allocation (1-based) of the process fails, once; 0
// lifts it. Counting starts at the call.
void fail_allocation_at(long n);
// Allocations counted since the last fail_allocation_at.
long allocations_counted();
// True once the armed allocation has failed.
bool allocation_failed();

// From now on the n-th thread start (pthread_create, std::thread) of the
// process fails with EAGAIN, once; 0 lifts it. Counting starts at the call,
// every thread's starts together.
void fail_thread_start_at(long n);
// Thread starts counted since the last fail_thread_start_at.
long thread_starts_counted();
// True once the armed thread start has failed.
bool thread_start_failed();

// Blocks LeakSanitizer finds unreachable now (0 in a build without it):
// what a refused call kept, checked right after the call.
inline int leaks_now() {
#ifdef HU_FAILALLOC_LEAK_CHECK
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

// The lowest descriptor number this process does not use.
int lowest_free_descriptor();

// A call under a shortage that does not return within this ends the
// program: the bound a stuck call fails under.
constexpr int kHangMs = 30000;

// Ends the program with a line naming `what` unless disarm_hang_guard comes
// within kHangMs. The guard's thread is made by the first arm, or before
// by start_hang_guard (a test that counts its threads calls it first).
void start_hang_guard();
void arm_hang_guard(const std::string& what);
void disarm_hang_guard();

namespace detail {
template <typename Run>
auto guarded(const std::string& what, Run& run, bool* threw) -> decltype(run()) {
  *threw = false;
  try {
    return run();
  } catch (const std::exception& e) {
    *threw = true;
    fail_allocation_at(0);
    ADD_FAILURE() << what << ": " << typeid(e).name() << " let out: " << e.what();
  } catch (...) {
    *threw = true;
    fail_allocation_at(0);
    ADD_FAILURE() << what << ": an exception let out";
  }
  return decltype(run()){};
}
}  // namespace detail

// run() (returning a value, default-constructible) with its n-th allocation
// failing, for n = 1, 2, ... (or by `steps`: a call of thousands of
// allocations, whose every n would take minutes) until a run in which no
// allocation failed,
// and check(n, failed, result) after each with allocations working again
// (`failed`: the n-th allocation was made and failed). Returns how many
// allocations the run that did not fail made. `what` names the call in
// failures.
// Where a walk goes next: every n up to `every`, then every `step`-th
// n. HU_FAILALLOC_EVERY in the environment walks every n whatever the
// call's steps; HU_FAILALLOC_FROM=n begins at n (to look at one case).
struct WalkSteps {
  long every = 0x7fffffff;
  long step = 1;
};
namespace detail {
inline long first_n() {
  const char* from = getenv("HU_FAILALLOC_FROM");
  return from != nullptr && atol(from) > 0 ? atol(from) : 1;
}
inline long next_n(long n, const WalkSteps& steps) {
  if (n < steps.every || getenv("HU_FAILALLOC_EVERY") != nullptr) return n + 1;
  return n + steps.step;
}
}  // namespace detail

namespace detail {
// What a walk fails: its arm (0 lifts it), whether the armed one failed,
// how many were counted, and its name in the lines.
struct WalkFailing {
  void (*arm)(long);
  bool (*failed)();
  long (*counted)();
  const char* noun;
};

template <typename Run, typename Check>
long walk_failing(const std::string& what, const WalkFailing& f, Run run, Check check, long first, long max_n,
                  const WalkSteps& steps) {
  for (long n = first; n <= max_n; n = next_n(n, steps)) {
    const std::string at = what + " with " + f.noun + " " + std::to_string(n) + " failing";
    arm_hang_guard(at);
    bool threw = false;
    f.arm(n);
    auto result = guarded(at, run, &threw);
    const bool failed = f.failed();
    const long made = f.counted();
    f.arm(0);
    disarm_hang_guard();
    check(n, failed, result);
    if (threw) return -1;
    if (!failed) return made;
  }
  ADD_FAILURE() << what << ": still failing after " << max_n << " " << f.noun << "s";
  return -1;
}
}  // namespace detail

template <typename Run, typename Check>
long walk_failing_allocations(const std::string& what, Run run, Check check, long max_n = 20000,
                              WalkSteps steps = WalkSteps()) {
  static const detail::WalkFailing f{fail_allocation_at, allocation_failed, allocations_counted, "allocation"};
  return detail::walk_failing(what, f, run, check, detail::first_n(), max_n, steps);
}

// run() with its n-th thread start failing, for n = 1, 2, ... until a run
// in which none failed (the call started fewer threads), and check(n,
// failed, result) after each with thread starts working again. Returns how
// many threads the run that did not fail started. Under the hang guard as
// walk_failing_allocations.
template <typename Run, typename Check>
long walk_failing_thread_starts(const std::string& what, Run run, Check check, long max_n = 100) {
  static const detail::WalkFailing f{fail_thread_start_at, thread_start_failed, thread_starts_counted,
                                     "thread start"};
  return detail::walk_failing(what, f, run, check, 1, max_n, WalkSteps());
}

// run() with the descriptor limit at the lowest free descriptor plus
// extra, for extra = 0 .. max_extra, and check(extra, result) after each
// with the limit as it was.
template <typename Run, typename Check>
void walk_descriptor_limits(const std::string& what, Run run, Check check, int max_extra = 5) {
  for (int extra = 0; extra <= max_extra; extra++) {
    const std::string at = what + " with " + std::to_string(extra) + " descriptors free";
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    arm_hang_guard(at);
    struct rlimit low = old;
    low.rlim_cur = (rlim_t)(lowest_free_descriptor() + extra);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    bool threw = false;
    auto result = detail::guarded(at, run, &threw);
    setrlimit(RLIMIT_NOFILE, &old);
    disarm_hang_guard();
    check(extra, result);
  }
}

}  // namespace hu::test
