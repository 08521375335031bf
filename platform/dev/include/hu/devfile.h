#pragma once
// Device-file seam: device nodes are opened and driven through these calls.
// By default each is the real system call on the path under the path root;
// tests and the bench register simulated devices by their system path
// ("/dev/i2c-0"), and every open of that path then reaches the simulation.
#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hu_dev_ops {
  // Returns the per-open state (or NULL with errno set). `fd` is the
  // descriptor the caller gets; pass it to hu_dev_wake on state changes.
  void* (*open)(void* ctx, const char* path, int flags, int fd);
  int (*close)(void* h);
  ssize_t (*read)(void* h, void* buf, size_t n);
  ssize_t (*write)(void* h, const void* buf, size_t n);
  int (*ioctl)(void* h, unsigned long req, void* arg);
  // Events ready now (POLLIN, POLLOUT, POLLPRI, POLLERR...). NULL: always ready.
  short (*poll)(void* h, short events);
  void* (*mmap)(void* h, void* addr, size_t len, int prot, int flags, off_t off);
  int (*munmap)(void* h, void* addr, size_t len);
};

// Registers a simulation for `path` (replacing an earlier one); 0 or -1.
int hu_dev_register(const char* path, const struct hu_dev_ops* ops, void* ctx);
int hu_dev_unregister(const char* path);
// Tells pollers of fd that its readiness may have changed.
void hu_dev_wake(int fd);

int hu_dev_open(const char* path, int flags, ...);
int hu_dev_close(int fd);
ssize_t hu_dev_read(int fd, void* buf, size_t n);
ssize_t hu_dev_write(int fd, const void* buf, size_t n);
int hu_dev_ioctl(int fd, unsigned long req, ...);
// poll over real and simulated descriptors; the time-out follows the clock seam.
int hu_dev_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
void* hu_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int hu_dev_munmap(void* addr, size_t len);
// 1 when fd is a simulated device.
int hu_dev_is_simulated(int fd);

#ifdef __cplusplus
}
#endif
