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
//            device too); not the property store's files        EMFILE
//   mmap     mmap                                               ENOMEM
//   eventfd  eventfd                                            EMFILE
//   epoll    epoll_create, epoll_create1                        EMFILE
//   timerfd  timerfd_create                                     EMFILE
//   prop     a write to the property store "/dev/__properties__"
//            under $HU_ROOT: an open for writing there (a value
//            on its way in, the change serial, a request to
//            init) and a rename into it (a value put in place)  EIO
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
// until it runs another program. Without HU_TEST_FAIL_CALLS and HU_TEST_FAIL_COUNTS it fails thread
// starts only, every one or the n-th (HU_TEST_THREAD_FAIL_AT), each with
// "threadfail: thread start N failed".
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
  HU_CALLFAIL_KINDS
};

#define HU_CALLFAIL_NAMES \
  { "thread", "socket", "bind", "listen", "accept", "open", "mmap", "eventfd", "epoll", "timerfd", "prop" }
// Each kind's own error, in the same order.
#define HU_CALLFAIL_ERRNOS \
  { EAGAIN, EMFILE, EADDRINUSE, EADDRINUSE, EMFILE, EMFILE, ENOMEM, EMFILE, EMFILE, EMFILE, EIO }

#ifdef __cplusplus
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

namespace hu::test {

using CallCounts = std::array<uint64_t, HU_CALLFAIL_KINDS>;

// The calls of each kind counted so far in the file HU_TEST_FAIL_COUNTS
// named (all 0 before the program made it).
inline CallCounts callfail_counts(const std::string& file) {
  CallCounts c{};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  ssize_t n = ::pread(fd, c.data(), sizeof c, 0);
  ::close(fd);
  if (n != (ssize_t)sizeof c) c = CallCounts{};
  return c;
}

inline const char* callfail_name(int kind) {
  static const char* const names[] = HU_CALLFAIL_NAMES;
  return kind >= 0 && kind < HU_CALLFAIL_KINDS ? names[kind] : "?";
}

}  // namespace hu::test
#endif
