#pragma once
// Shortages for a call under test: the n-th allocation it makes fails, or
// the process has only a few descriptors left. Link `hutestallocfail` for
// the allocations (it replaces the program's operator new and delete; under
// ThreadSanitizer, whose runtime owns them, it cannot, and says so).
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

namespace hu::test {

// Whether FailingAlloc can make allocations fail in this build.
bool alloc_faults_available();

// While it lives, on the constructing thread only: the n-th allocation
// through operator new from here on (1-based) fails as memory short would
// (std::bad_alloc; the nothrow forms answer null); the others, before and
// after, and those of other threads succeed. A test tries n = 1, 2, ...
// until the call under test no longer reaches the n-th (failed() stays
// false).
class FailingAlloc {
 public:
  explicit FailingAlloc(long n);
  ~FailingAlloc();
  FailingAlloc(const FailingAlloc&) = delete;
  FailingAlloc& operator=(const FailingAlloc&) = delete;
  // Allocations the thread asked for meanwhile, the failed ones included.
  long count() const;
  bool failed() const;
  // Ends the shortage before the scope does.
  void end();

 private:
  bool active_;
};

// The lowest descriptor number free now.
inline int lowest_free_fd() {
  const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) close(fd);
  return fd;
}

// While it lives, the process may hold descriptors below the lowest free
// one plus `room` only (its soft limit); the old limit comes back after.
class FdLimit {
 public:
  explicit FdLimit(int room) {
    ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
    const int low = lowest_free_fd();
    if (!ok_ || low < 0) {
      ok_ = false;
      return;
    }
    struct rlimit few = old_;
    few.rlim_cur = static_cast<rlim_t>(low + room);
    ok_ = setrlimit(RLIMIT_NOFILE, &few) == 0;
  }
  ~FdLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  struct rlimit old_ = {};
  bool ok_ = false;
};

}  // namespace hu::test
