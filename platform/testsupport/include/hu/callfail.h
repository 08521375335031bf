#pragma once
// The calls a program's start makes, failed one at a time from outside: the
// preload `huthreadfail` (LD_PRELOAD into a program a test starts) counts the
// program's calls of chosen kinds and fails the n-th of them, each with the
// error a shortage or a conflict gives:
//
//   thread   pthread_create, std::thread                        EAGAIN
//   socket   socket, socketpair                                 EMFILE
//   bind     bind                                               EADDRINUSE
//   listen   listen                                             EADDRINUSE
//   accept   accept, accept4                                    EMFILE
//   open     open, openat, fopen (and their 64-bit names) of a
//            path under $HU_ROOT, and hu_dev_open (a simulated
//            device too); not the property store's files, but
//            init's request file read there                     EMFILE
//   mmap     mmap                                               ENOMEM
//   eventfd  eventfd                                            EMFILE
//   epoll    epoll_create, epoll_create1                        EMFILE
//   timerfd  timerfd_create                                     EMFILE
//   prop     a write to the property store "/dev/__properties__"
//            under $HU_ROOT: an open for writing there (a value
//            on its way in, the change serial, a request to
//            init) and a rename into it (a value put in place)  EIO
//   connect  connect                                            ECONNREFUSED
//   store    a write (write, pwrite, writev), fsync or fdatasync
//            of a regular file under $HU_ROOT other than the
//            standard descriptors, and a rename to a name under
//            it, the property store's files aside (looked at
//            only with HU_TEST_FAIL_COUNTS or the kind named)    EIO
//   alloc    an allocation of 64 KiB or more: malloc, calloc,
//            realloc and operator new (which throws
//            std::bad_alloc; the nothrow form answers null)     ENOMEM
//   read     hu_dev_read and hu_dev_read_waiting (a device
//            file's read through the platform's seam)           EIO
//   fork     fork (a process started)                           EAGAIN
//
// Its environment (taken away before the program runs another):
//   HU_TEST_FAIL_CALLS=k1,k2,...  the kinds counted as one sequence
//   HU_TEST_FAIL_AT=n             their n-th call fails (none without it)
//   HU_TEST_FAIL_ERRNO=e          the error instead of the kind's own
//   HU_TEST_FAIL_TRACE=1          each call of the sequence said on standard
//                                 error ("callcount: KIND call N WHAT"): which
//                                 call an n is
//   HU_TEST_FAIL_COUNTS=FILE      every kind's calls counted in FILE (made
//                                 new), a shared mapping read while the
//                                 program runs (callfail_counts)
// The failed call writes "callfail: KIND call N failed (ERROR WHAT)" on
// standard error. A child the program forks goes on with its sequence
// until it runs another program. Without HU_TEST_FAIL_CALLS and
// HU_TEST_FAIL_COUNTS it fails thread starts only, every one or the n-th
// (HU_TEST_THREAD_FAIL_AT), each with "threadfail: thread start N failed".
//
// A window, opened by the test while the program serves
// (callfail_window): from then until its end on the monotonic clock every
// call of its kinds fails, with its error or each kind's own, silently (a
// program short of something tries again: a line per call would bury its
// own). It lives in the file HU_TEST_FAIL_COUNTS names, beside the counts
// and the calls failed of each kind (callfail_failed).
//
// The same preload stands in for a medium under a folder (host paths; with
// these alone no thread start fails):
//   HU_TEST_NOMODE_DIR=DIR        a file system that holds no modes: every
//                                 mode change of a file under DIR (chmod,
//                                 fchmod, fchmodat) fails with
//   HU_TEST_NOMODE_ERRNO=e        (default ENOSYS; EPERM and EOPNOTSUPP as
//                                 other such file systems answer)
//   HU_TEST_PULL_DIR=DIR          a stick pulled mid-copy: once
//   HU_TEST_PULL_AFTER=n          n bytes were written to files under DIR,
//                                 every write and sync there fails with EIO
//   HU_TEST_PULL_WHILE=FILE       while FILE exists (removed: the stick is
//                                 back)
//
// Only the calls from the program's main on that reach the C library
// through its entry points count: not those of a simulated device
// preloaded beside it setting itself up before main, nor the library's own
// inner calls (fopen's open, malloc's mmap) or the dynamic linker's and
// sanitizers'.

#include <errno.h>

enum hu_callfail_kind {
  HU_CALLFAIL_THREAD,
  HU_CALLFAIL_SOCKET,
  HU_CALLFAIL_BIND,
  HU_CALLFAIL_LISTEN,
  HU_CALLFAIL_ACCEPT,
  HU_CALLFAIL_OPEN,
  HU_CALLFAIL_MMAP,
  HU_CALLFAIL_EVENTFD,
  HU_CALLFAIL_EPOLL,
  HU_CALLFAIL_TIMERFD,
  HU_CALLFAIL_PROP,
  HU_CALLFAIL_CONNECT,
  HU_CALLFAIL_STORE,
  HU_CALLFAIL_ALLOC,
  HU_CALLFAIL_READ,
  HU_CALLFAIL_FORK,
  HU_CALLFAIL_KINDS
};

#define HU_CALLFAIL_NAMES                                                                      \
  { "thread", "socket", "bind", "listen", "accept", "open",  "mmap", "eventfd", "epoll", "timerfd", \
    "prop",   "connect", "store", "alloc", "read", "fork" }
// Each kind's own error, in the same order.
#define HU_CALLFAIL_ERRNOS                                                                 \
  { EAGAIN, EMFILE, EADDRINUSE, EADDRINUSE, EMFILE, EMFILE, ENOMEM, EMFILE, EMFILE, EMFILE, \
    EIO,    ECONNREFUSED, EIO, ENOMEM, EIO, EAGAIN }
// The smallest allocation of the "alloc" kind.
#define HU_CALLFAIL_ALLOC_MIN (64 * 1024)

#include <stdint.h>

// The file HU_TEST_FAIL_COUNTS names, as the preload and the test share it.
struct hu_callfail_shared {
  uint64_t calls[HU_CALLFAIL_KINDS];   // every kind's calls
  uint64_t sequence;                   // calls of the failing sequence so far
  uint64_t failed[HU_CALLFAIL_KINDS];  // calls failed, every kind
  // The window: calls of these kinds (a bit each) fail until `until_ns`
  // (CLOCK_MONOTONIC; 0: no window), with `err` (0: each kind's own).
  uint64_t window_kinds;
  int64_t window_err;
  int64_t window_until_ns;
};

#ifdef __cplusplus
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hu::test {

using CallCounts = std::array<uint64_t, HU_CALLFAIL_KINDS>;

// One array of `file` (all 0 before the program made it).
inline CallCounts callfail_read(const std::string& file, size_t offset) {
  CallCounts c{};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  ssize_t n = ::pread(fd, c.data(), sizeof c, (off_t)offset);
  ::close(fd);
  if (n != (ssize_t)sizeof c) c = CallCounts{};
  return c;
}

// The calls of each kind counted so far in the file HU_TEST_FAIL_COUNTS
// named.
inline CallCounts callfail_counts(const std::string& file) {
  return callfail_read(file, offsetof(hu_callfail_shared, calls));
}

// The calls of each kind failed so far (by the sequence or a window).
inline CallCounts callfail_failed(const std::string& file) {
  return callfail_read(file, offsetof(hu_callfail_shared, failed));
}

// Opens a window in the program that made `file`: from now for `ms`
// milliseconds every call of `kinds` fails with `err` (0: each kind's
// own). ms 0 closes the window. False when the file is not there yet.
inline bool callfail_window(const std::string& file, const std::vector<int>& kinds, int err, int64_t ms) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* m = ::mmap(nullptr, sizeof(hu_callfail_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  auto* w = static_cast<hu_callfail_shared*>(m);
  uint64_t bits = 0;
  for (int k : kinds) bits |= 1ull << k;
  // Closed first, its end set last: the program never sees half of one.
  __atomic_store_n(&w->window_until_ns, 0, __ATOMIC_SEQ_CST);
  if (ms > 0) {
    __atomic_store_n(&w->window_kinds, bits, __ATOMIC_SEQ_CST);
    __atomic_store_n(&w->window_err, (int64_t)err, __ATOMIC_SEQ_CST);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    __atomic_store_n(&w->window_until_ns, (int64_t)now.tv_sec * 1000000000 + now.tv_nsec + ms * 1000000,
                     __ATOMIC_SEQ_CST);
  }
  ::munmap(m, sizeof(hu_callfail_shared));
  return true;
}

inline const char* callfail_name(int kind) {
  static const char* const names[] = HU_CALLFAIL_NAMES;
  return kind >= 0 && kind < HU_CALLFAIL_KINDS ? names[kind] : "?";
}

}  // namespace hu::test
#endif
