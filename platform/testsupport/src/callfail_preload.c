// Preloaded into a program by its tests: the n-th call of chosen kinds
// fails as on a system short of threads, descriptors or memory, or with its
// address taken (see hu/callfail.h for the kinds and the environment). The
// programs it runs go without it.
//
// Built without the sanitizers: it runs beside the program's own runtime,
// inside calls that runtime may intercept too. Its own work is a few
// system calls made directly, so it counts nothing of its own.
#define _GNU_SOURCE
#include <hu/callfail.h>

#include "allocnext.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static unsigned g_kinds;        // bit per kind counted as one sequence
static long g_fail_at;          // the call of that sequence that fails; 0: none
static int g_errno;             // instead of the kind's own error
static int g_legacy;            // thread starts only, as the first users know it
static int g_trace;             // every call of the sequence said, not only the failing one
static int g_store;             // writes looked at: counted, or failed in the sequence
// The counts and the window: in the shared mapping when there is one, so
// that a child forked before its exec (init reserving a socket for its
// service) goes on with the one sequence, and the test opens windows.
static struct hu_callfail_shared g_own_shared;
static struct hu_callfail_shared* g_shared = &g_own_shared;
static char g_root[PATH_MAX];
static size_t g_root_len;
static char g_props[PATH_MAX];  // "<root>/dev/__properties__/"
static size_t g_props_len;
// The medium under a folder: one whose file system holds no modes (every
// mode change there refused with g_nomode_errno), one pulled out after
// g_pull_after bytes were written there, for as long as g_pull_while exists.
static char g_nomode_dir[PATH_MAX];
static size_t g_nomode_len;
static int g_nomode_errno;
static char g_pull_dir[PATH_MAX];
static size_t g_pull_len;
static long long g_pull_after;
static char g_pull_while[PATH_MAX];
static long long g_pull_written;

// Set as the program's main begins: what runs before it (a simulated
// device preloaded beside this one setting itself up) counts nothing.
static int g_in_main;

// The device path of a hu_dev_open in progress on this thread: its own
// descriptor (a real open, or a simulated device's eventfd) is that open.
static __thread const char* t_dev_path;

static const int kOwnErrno[HU_CALLFAIL_KINDS] = HU_CALLFAIL_ERRNOS;
static const char* const kNames[] = HU_CALLFAIL_NAMES;

// A folder's path without its trailing slashes into dir; its length (0 for
// none, or one too long).
static size_t folder_of(const char* from, char* dir) {
  size_t n = from ? strlen(from) : 0;
  while (n > 1 && from[n - 1] == '/') n--;
  if (n == 0 || n >= PATH_MAX - 1) return 0;
  memcpy(dir, from, n);
  dir[n] = 0;
  return n;
}

static void configure_medium(void) {
  g_nomode_len = folder_of(getenv("HU_TEST_NOMODE_DIR"), g_nomode_dir);
  const char* e = getenv("HU_TEST_NOMODE_ERRNO");
  g_nomode_errno = e && atoi(e) > 0 ? atoi(e) : ENOSYS;
  g_pull_len = folder_of(getenv("HU_TEST_PULL_DIR"), g_pull_dir);
  const char* after = getenv("HU_TEST_PULL_AFTER");
  g_pull_after = after ? atoll(after) : 0;
  if (!folder_of(getenv("HU_TEST_PULL_WHILE"), g_pull_while)) g_pull_len = 0;
}

static void configure(void) {
  const char* kinds = getenv("HU_TEST_FAIL_CALLS");
  const char* counts = getenv("HU_TEST_FAIL_COUNTS");
  configure_medium();
  if (!kinds && !counts) {
    const char* at = getenv("HU_TEST_THREAD_FAIL_AT");
    // The medium's faults alone fail no thread start.
    if (at || (!g_nomode_len && !g_pull_len)) {
      g_legacy = 1;
      g_kinds = 1u << HU_CALLFAIL_THREAD;
      g_fail_at = at ? atol(at) : 0;
    }
  } else {
    for (const char* k = kinds ? kinds : ""; *k;) {
      size_t n = strcspn(k, ",");
      for (int i = 0; i < HU_CALLFAIL_KINDS; i++)
        if (strlen(kNames[i]) == n && !strncmp(k, kNames[i], n)) g_kinds |= 1u << i;
      k += n + (k[n] == ',');
    }
    const char* at = getenv("HU_TEST_FAIL_AT");
    g_fail_at = at ? atol(at) : 0;
    const char* e = getenv("HU_TEST_FAIL_ERRNO");
    g_errno = e ? atoi(e) : 0;
    const char* trace = getenv("HU_TEST_FAIL_TRACE");
    g_trace = trace && *trace == '1';
    g_store = counts || (g_kinds & (1u << HU_CALLFAIL_STORE));
  }
  const char* root = getenv("HU_ROOT");
  if (root && *root) {
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') n--;
    if (n < sizeof g_root - 32 && !(n == 1 && root[0] == '/')) {
      memcpy(g_root, root, n);
      g_root[n] = 0;
      g_root_len = n;
      g_props_len = (size_t)snprintf(g_props, sizeof g_props, "%s/dev/__properties__/", g_root);
    }
  }
  if (counts) {
    // Made new, directly with system calls: the program's counts stay its
    // own. (Every argument as wide as a register: syscall takes them
    // variadic.)
    long fd = syscall(SYS_openat, (long)AT_FDCWD, counts, (long)(O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC), 0600L);
    if (fd >= 0) {
      void* m = MAP_FAILED;
      if (syscall(SYS_ftruncate, fd, (long)sizeof g_own_shared) == 0)
        m = (void*)syscall(SYS_mmap, 0L, (long)sizeof g_own_shared, (long)(PROT_READ | PROT_WRITE), (long)MAP_SHARED,
                           fd, 0L);
      syscall(SYS_close, fd);
      if (m != MAP_FAILED) g_shared = m;
    }
  }
}

__attribute__((constructor)) static void callfail_init(void) {
  pthread_once(&g_once, configure);
  unsetenv("LD_PRELOAD");
  unsetenv("HU_TEST_THREAD_FAIL_AT");
  unsetenv("HU_TEST_FAIL_CALLS");
  unsetenv("HU_TEST_FAIL_AT");
  unsetenv("HU_TEST_FAIL_ERRNO");
  unsetenv("HU_TEST_FAIL_COUNTS");
  unsetenv("HU_TEST_FAIL_TRACE");
  unsetenv("HU_TEST_NOMODE_DIR");
  unsetenv("HU_TEST_NOMODE_ERRNO");
  unsetenv("HU_TEST_PULL_DIR");
  unsetenv("HU_TEST_PULL_AFTER");
  unsetenv("HU_TEST_PULL_WHILE");
}

static const char* errno_name(int e) {
  switch (e) {
    case EAGAIN: return "EAGAIN";
    case EMFILE: return "EMFILE";
    case EADDRINUSE: return "EADDRINUSE";
    case ENOMEM: return "ENOMEM";
    case EIO: return "EIO";
    case ENFILE: return "ENFILE";
    case EACCES: return "EACCES";
    case ENOSPC: return "ENOSPC";
    case ECONNREFUSED: return "ECONNREFUSED";
    default: return "error";
  }
}

// The window's error for a call of `kind` while one lasts, else 0.
static int window_fails(int kind) {
  if (!(__atomic_load_n(&g_shared->window_kinds, __ATOMIC_ACQUIRE) & (1ull << kind))) return 0;
  const int64_t until = __atomic_load_n(&g_shared->window_until_ns, __ATOMIC_ACQUIRE);
  if (until == 0) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if ((int64_t)now.tv_sec * 1000000000 + now.tv_nsec >= until) return 0;
  const int err = (int)__atomic_load_n(&g_shared->window_err, __ATOMIC_ACQUIRE);
  return err ? err : kOwnErrno[kind];
}

// The n-th call of the sequence: its error when it is the one to fail,
// else 0; its line.
static int sequence_fails(int kind, const char* what) {
  const long n = (long)__atomic_add_fetch(&g_shared->sequence, 1, __ATOMIC_SEQ_CST);
  const int fails = g_fail_at != 0 ? n == g_fail_at : g_legacy;
  if (!fails && !g_trace) return 0;
  const int err = g_errno ? g_errno : kOwnErrno[kind];
  char line[PATH_MAX + 96];
  int len;
  if (g_legacy)
    len = snprintf(line, sizeof line, "threadfail: thread start %ld failed\n", n);
  else if (!fails)
    len = snprintf(line, sizeof line, "callcount: %s call %ld%s%s\n", kNames[kind], n, what ? " " : "",
                   what ? what : "");
  else
    len = snprintf(line, sizeof line, "callfail: %s call %ld failed (%s%s%s)\n", kNames[kind], n, errno_name(err),
                   what ? " " : "", what ? what : "");
  if (len > 0) syscall(SYS_write, 2L, line, (long)((size_t)len < sizeof line ? (size_t)len : sizeof line - 1));
  return fails ? err : 0;
}

// Counts a call of `kind`; its error when it is one to fail, else 0.
static int take(int kind, const char* what) {
  if (!__atomic_load_n(&g_in_main, __ATOMIC_ACQUIRE)) return 0;
  pthread_once(&g_once, configure);
  __atomic_add_fetch(&g_shared->calls[kind], 1, __ATOMIC_SEQ_CST);
  int err = (g_kinds & (1u << kind)) ? sequence_fails(kind, what) : 0;
  if (!err) err = window_fails(kind);
  if (err) __atomic_add_fetch(&g_shared->failed[kind], 1, __ATOMIC_SEQ_CST);
  return err;
}

static int (*g_main)(int, char**, char**);

static int counted_main(int argc, char** argv, char** envp) {
  __atomic_store_n(&g_in_main, 1, __ATOMIC_RELEASE);
  return g_main(argc, argv, envp);
}

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_main)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void),
                            void (*)(void), void*);
  start_main next = (start_main)dlsym(RTLD_NEXT, "__libc_start_main");
  g_main = main;
  return next(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

static int under(const char* path, size_t len, const char* prefix, size_t plen) {
  return len >= plen && !memcmp(path, prefix, plen);
}

// A path under the root (relative ones by the folder they start from).
static int in_root(int dirfd, const char* path) {
  if (!g_root_len || !path) return 0;
  char base[PATH_MAX];
  if (path[0] == '/') {
    size_t n = strlen(path);
    return under(path, n, g_root, g_root_len) && (n == g_root_len || path[g_root_len] == '/');
  }
  ssize_t n;
  if (dirfd == AT_FDCWD) {
    n = syscall(SYS_getcwd, base, (long)sizeof base) > 0 ? (ssize_t)strlen(base) : -1;
  } else {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    n = syscall(SYS_readlinkat, (long)AT_FDCWD, link, base, (long)sizeof base - 1);
  }
  if (n <= 0) return 0;
  base[n] = 0;
  return under(base, (size_t)n, g_root, g_root_len) && ((size_t)n == g_root_len || base[g_root_len] == '/');
}

// An open of the property store's files: its writes are the "prop" kind
// (a value on its way in, the change serial, a request to init); its reads
// stand in for a mapping that never fails and count nowhere (but init's
// reads of its requests).
static int in_store(const char* path) {
  return g_props_len && path && path[0] == '/' && under(path, strlen(path), g_props, g_props_len);
}

#define NEXT(name)                        \
  static __typeof__(&name) next_##name;   \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

#define FAIL(kind, what, value)     \
  do {                              \
    int err_ = take(kind, what);    \
    if (err_) {                     \
      errno = err_;                 \
      return value;                 \
    }                               \
  } while (0)

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  int err = take(HU_CALLFAIL_THREAD, NULL);
  if (err) return err;
  NEXT(pthread_create);
  return next_pthread_create ? next_pthread_create(thread, attr, fn, arg) : EAGAIN;
}

int socket(int domain, int type, int protocol) {
  FAIL(HU_CALLFAIL_SOCKET, NULL, -1);
  NEXT(socket);
  return next_socket(domain, type, protocol);
}

int socketpair(int domain, int type, int protocol, int sv[2]) {
  FAIL(HU_CALLFAIL_SOCKET, "pair", -1);
  NEXT(socketpair);
  return next_socketpair(domain, type, protocol, sv);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  FAIL(HU_CALLFAIL_BIND, NULL, -1);
  NEXT(bind);
  return next_bind(fd, addr, len);
}

int listen(int fd, int backlog) {
  FAIL(HU_CALLFAIL_LISTEN, NULL, -1);
  NEXT(listen);
  return next_listen(fd, backlog);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  FAIL(HU_CALLFAIL_ACCEPT, NULL, -1);
  NEXT(accept);
  return next_accept(fd, addr, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  FAIL(HU_CALLFAIL_ACCEPT, NULL, -1);
  NEXT(accept4);
  return next_accept4(fd, addr, len, flags);
}

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define MODE_ARG(flags, mode)                                 \
  mode_t mode = 0;                                            \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {                    \
    va_list ap;                                               \
    va_start(ap, flags);                                      \
    mode = (mode_t)va_arg(ap, int);                           \
    va_end(ap);                                               \
  }

// The error an open is to fail with, or 0; `writes`: it may change the file.
static int open_fails(int dirfd, const char* path, int writes) {
  pthread_once(&g_once, configure);
  if (t_dev_path) {
    const char* dev = t_dev_path;
    t_dev_path = NULL;  // the open's own descriptor is this one
    return take(HU_CALLFAIL_OPEN, dev);
  }
  if (in_store(path)) {
    if (writes) return take(HU_CALLFAIL_PROP, path + g_props_len);
    // Init's request file is read as any file is, not as a property.
    return !strcmp(path + g_props_len, ".ctl") ? take(HU_CALLFAIL_OPEN, path) : 0;
  }
  return in_root(dirfd, path) ? take(HU_CALLFAIL_OPEN, path) : 0;
}

static int open_writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }
static int fopen_writes(const char* how) { return how && (how[0] != 'r' || strchr(how, '+')); }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  int err = open_fails(AT_FDCWD, path, open_writes(flags));
  if (err) return errno = err, -1;
  NEXT(open);
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  int err = open_fails(AT_FDCWD, path, open_writes(flags));
  if (err) return errno = err, -1;
  NEXT(open64);
  return next_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  int err = open_fails(dirfd, path, open_writes(flags));
  if (err) return errno = err, -1;
  NEXT(openat);
  return next_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  int err = open_fails(dirfd, path, open_writes(flags));
  if (err) return errno = err, -1;
  NEXT(openat64);
  return next_openat64(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
  int err = open_fails(AT_FDCWD, path, fopen_writes(how));
  if (err) return errno = err, (FILE*)NULL;
  NEXT(fopen);
  return next_fopen(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  int err = open_fails(AT_FDCWD, path, fopen_writes(how));
  if (err) return errno = err, (FILE*)NULL;
  NEXT(fopen64);
  return next_fopen64(path, how);
}

// The platform's device-file seam: a simulated device's open makes an
// eventfd, a real one opens under the root; either is this one open.
int hu_dev_open(const char* path, int flags, ...);
int hu_dev_open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  NEXT(hu_dev_open);
  if (!next_hu_dev_open) return errno = ENOSYS, -1;
  t_dev_path = path ? path : "";
  int fd = next_hu_dev_open(path, flags, mode);
  t_dev_path = NULL;
  return fd;
}

static int fd_maker_fails(int kind) {
  if (t_dev_path) return open_fails(AT_FDCWD, NULL, 1);
  return take(kind, NULL);
}

int eventfd(unsigned int initval, int flags) {
  int err = fd_maker_fails(HU_CALLFAIL_EVENTFD);
  if (err) return errno = err, -1;
  NEXT(eventfd);
  return next_eventfd(initval, flags);
}

int epoll_create(int size) {
  FAIL(HU_CALLFAIL_EPOLL, NULL, -1);
  NEXT(epoll_create);
  return next_epoll_create(size);
}

int epoll_create1(int flags) {
  FAIL(HU_CALLFAIL_EPOLL, NULL, -1);
  NEXT(epoll_create1);
  return next_epoll_create1(flags);
}

int timerfd_create(int clockid, int flags) {
  FAIL(HU_CALLFAIL_TIMERFD, NULL, -1);
  NEXT(timerfd_create);
  return next_timerfd_create(clockid, flags);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  FAIL(HU_CALLFAIL_MMAP, NULL, MAP_FAILED);
  NEXT(mmap);
  return next_mmap(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  FAIL(HU_CALLFAIL_MMAP, NULL, MAP_FAILED);
  NEXT(mmap64);
  return next_mmap64(addr, len, prot, flags, fd, off);
}

// A property's value put in place: a rename into the store; any other
// rename to a name under the root is a store's.
static int rename_fails(int tofd, const char* to) {
  pthread_once(&g_once, configure);
  if (in_store(to)) return take(HU_CALLFAIL_PROP, to + g_props_len);
  return in_root(tofd, to) ? take(HU_CALLFAIL_STORE, to) : 0;
}

int rename(const char* from, const char* to) {
  int err = rename_fails(AT_FDCWD, to);
  if (err) return errno = err, -1;
  NEXT(rename);
  return next_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  int err = rename_fails(tofd, to);
  if (err) return errno = err, -1;
  NEXT(renameat);
  return next_renameat(fromfd, from, tofd, to);
}

// ---- the medium under a folder ----

// The path of what fd, or the path `path` (from dirfd), names: a name under
// /proc/self/fd read as its target. 0 when it cannot be told.
static int named(int dirfd, const char* path, char* out) {
  char link[64];
  if (path && path[0] == '/' && strncmp(path, "/proc/self/fd/", 14) != 0) {
    size_t n = strlen(path);
    if (n >= PATH_MAX) return 0;
    memcpy(out, path, n + 1);
    return 1;
  }
  if (path && path[0] == '/') {
    snprintf(link, sizeof link, "%s", path);
  } else if (path) {
    if (dirfd != AT_FDCWD) snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    else snprintf(link, sizeof link, "/proc/self/cwd");
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  }
  long n = syscall(SYS_readlinkat, (long)AT_FDCWD, link, out, (long)PATH_MAX - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  if (path && path[0] != '/') {
    size_t len = (size_t)n, add = strlen(path);
    if (len + 1 + add >= PATH_MAX) return 0;
    out[len] = '/';
    memcpy(out + len + 1, path, add + 1);
  }
  return 1;
}

static int within(const char* path, const char* dir, size_t len) {
  return len && under(path, strlen(path), dir, len) && (path[len] == 0 || path[len] == '/');
}

// The error a mode change of that file meets, or 0.
static int mode_refused(int dirfd, const char* path) {
  pthread_once(&g_once, configure);
  char p[PATH_MAX];
  return g_nomode_len && named(dirfd, path, p) && within(p, g_nomode_dir, g_nomode_len) ? g_nomode_errno : 0;
}

int fchmod(int fd, mode_t mode) {
  int err = mode_refused(fd, NULL);
  if (err) return errno = err, -1;
  NEXT(fchmod);
  return next_fchmod(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  int err = mode_refused(AT_FDCWD, path);
  if (err) return errno = err, -1;
  NEXT(chmod);
  return next_chmod(path, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  int err = mode_refused(dirfd, path);
  if (err) return errno = err, -1;
  NEXT(fchmodat);
  return next_fchmodat(dirfd, path, mode, flags);
}

// Whether the file fd names lies on the pulled medium; with `bytes`, counts
// them as written there (before it is gone).
static int on_pulled(int fd, const char* path, long long bytes) {
  pthread_once(&g_once, configure);
  if (!g_pull_len) return 0;
  char p[PATH_MAX];
  if (!named(fd, path, p) || !within(p, g_pull_dir, g_pull_len)) return 0;
  if (syscall(SYS_faccessat, (long)AT_FDCWD, g_pull_while, (long)F_OK, 0L) != 0) return 0;  // back in
  if (__atomic_load_n(&g_pull_written, __ATOMIC_SEQ_CST) >= g_pull_after) return 1;
  __atomic_add_fetch(&g_pull_written, bytes, __ATOMIC_SEQ_CST);
  return 0;
}

#define PULLED(fd, path, bytes, value) \
  do {                                  \
    if (on_pulled(fd, path, bytes)) {   \
      errno = EIO;                      \
      return value;                     \
    }                                   \
  } while (0)

pid_t fork(void) {
  FAIL(HU_CALLFAIL_FORK, NULL, -1);
  NEXT(fork);
  return next_fork();
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  FAIL(HU_CALLFAIL_CONNECT, NULL, -1);
  NEXT(connect);
  return next_connect(fd, addr, len);
}

// A write or sync of a store: a regular file under the root (its standard
// descriptors aside: the program's output), not the property store's.
// Looked at only where asked: two system calls a write.
static int store_fails(int fd) {
  if (!__atomic_load_n(&g_in_main, __ATOMIC_ACQUIRE) || fd <= 2) return 0;
  pthread_once(&g_once, configure);
  if (!g_store && !(__atomic_load_n(&g_shared->window_kinds, __ATOMIC_ACQUIRE) & (1ull << HU_CALLFAIL_STORE)))
    return 0;
  const int was = errno;  // the call's own errno is the program's
  struct stat st;
  char path[PATH_MAX];
  const int known = syscall(SYS_fstat, (long)fd, &st) == 0 && S_ISREG(st.st_mode) && named(fd, NULL, path);
  errno = was;
  return known && in_root(AT_FDCWD, path) && !in_store(path) ? take(HU_CALLFAIL_STORE, path + g_root_len) : 0;
}

// A write or sync of fd: on a pulled medium, or of a store while stores fail.
#define WRITE_FAILS(fd, bytes, value) \
  do {                                 \
    PULLED(fd, NULL, bytes, value);    \
    int err_ = store_fails(fd);        \
    if (err_) {                        \
      errno = err_;                    \
      return value;                    \
    }                                  \
  } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
  WRITE_FAILS(fd, (long long)n, -1);
  NEXT(write);
  return next_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  WRITE_FAILS(fd, (long long)n, -1);
  NEXT(pwrite);
  return next_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  WRITE_FAILS(fd, (long long)n, -1);
  NEXT(pwrite64);
  return next_pwrite64(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* v, int count) {
  long long n = 0;
  for (int i = 0; i < count; i++) n += (long long)v[i].iov_len;
  WRITE_FAILS(fd, n, -1);
  NEXT(writev);
  return next_writev(fd, v, count);
}

int fsync(int fd) {
  WRITE_FAILS(fd, 0, -1);
  NEXT(fsync);
  return next_fsync(fd);
}

int fdatasync(int fd) {
  WRITE_FAILS(fd, 0, -1);
  NEXT(fdatasync);
  return next_fdatasync(fd);
}

// A device file's read through the platform's seam.
ssize_t hu_dev_read(int fd, void* buf, size_t n);
ssize_t hu_dev_read(int fd, void* buf, size_t n) {
  FAIL(HU_CALLFAIL_READ, NULL, -1);
  NEXT(hu_dev_read);
  if (!next_hu_dev_read) return errno = ENOSYS, -1;
  return next_hu_dev_read(fd, buf, n);
}

ssize_t hu_dev_read_waiting(int fd, void* buf, size_t n);
ssize_t hu_dev_read_waiting(int fd, void* buf, size_t n) {
  FAIL(HU_CALLFAIL_READ, NULL, -1);
  NEXT(hu_dev_read_waiting);
  if (!next_hu_dev_read_waiting) return errno = ENOSYS, -1;
  return next_hu_dev_read_waiting(fd, buf, n);
}

// Allocations of 64 KiB or more (operator new's in callfail_new.cpp), each
// forwarded to what it replaces (allocnext.h).
__attribute__((visibility("hidden"))) int hu_callfail_alloc_fails(size_t n) {
  return n >= HU_CALLFAIL_ALLOC_MIN && take(HU_CALLFAIL_ALLOC, NULL) != 0;
}

void* malloc(size_t n) {
  if (n >= HU_CALLFAIL_ALLOC_MIN && hu_callfail_alloc_fails(n)) return errno = ENOMEM, NULL;
  if (__interceptor_malloc) HU_TAIL return __interceptor_malloc(n);
  HU_TAIL return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  if (size && count <= SIZE_MAX / size && count * size >= HU_CALLFAIL_ALLOC_MIN && hu_callfail_alloc_fails(count * size))
    return errno = ENOMEM, NULL;
  if (__interceptor_calloc) HU_TAIL return __interceptor_calloc(count, size);
  HU_TAIL return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (n >= HU_CALLFAIL_ALLOC_MIN && hu_callfail_alloc_fails(n)) return errno = ENOMEM, NULL;
  if (__interceptor_realloc) HU_TAIL return __interceptor_realloc(p, n);
  HU_TAIL return __libc_realloc(p, n);
}
