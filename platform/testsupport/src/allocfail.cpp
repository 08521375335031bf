// The program's operator new and delete, over malloc and free, with a
// failure a test can ask for on one thread (hu/allocfail.h).
#include <hu/allocfail.h>

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HU_NO_ALLOC_FAULTS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HU_NO_ALLOC_FAULTS 1
#endif

namespace {
// The calling thread's shortage: armed, allocations counted, the first to fail.
thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;
thread_local bool t_failed = false;

#ifndef HU_NO_ALLOC_FAULTS
// Null here means failure: the throwing forms of new turn it into std::bad_alloc, the nothrow
// forms hand it back.
void* take(std::size_t size) noexcept {
  // Counts only while armed, and the equality makes one failure: with n = 3, calls 1 and 2
  // succeed, 3 fails, 4 succeeds again. With n = 0 none fails, yet all are counted.
  if (t_armed && ++t_count == t_failAt) {
    t_failed = true;
    return nullptr;
  }
  // malloc(0) may answer null, which the callers would take for a failure.
  return std::malloc(size != 0 ? size : 1);
}
#endif
}  // namespace

namespace hu::test {

#ifdef HU_NO_ALLOC_FAULTS
// Here the operators below are not built, so an armed FailingAlloc counts nothing and failed()
// stays false.
bool alloc_faults_available() { return false; }
#else
bool alloc_faults_available() { return true; }
#endif

FailingAlloc::FailingAlloc(long n) : active_(true) {
  t_count = 0;
  t_failAt = n;
  t_failed = false;
  t_armed = true;
}
FailingAlloc::~FailingAlloc() { end(); }
void FailingAlloc::end() {
  // Only the first end() disarms; the destructor after it leaves a later shortage on this thread
  // alone. Count and failure stay readable.
  if (active_) t_armed = false;
  active_ = false;
}
long FailingAlloc::count() const { return t_count; }
bool FailingAlloc::failed() const { return t_failed; }

}  // namespace hu::test

#ifndef HU_NO_ALLOC_FAULTS
void* operator new(std::size_t size) {
  void* p = take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
// All forms of new above take from malloc, so each delete frees, the sized ones ignoring the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
