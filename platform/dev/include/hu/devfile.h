#pragma once
// Device-file seam: device nodes are opened and driven through these calls.
// By default each is the real system call on the path under the path root;
// tests and the bench register simulated devices by their system path
// ("/dev/i2c-0"), and every open of that path then reaches the simulation.
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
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
// As hu_dev_register; with HU_DEV_OWN_FAULTS the simulation takes its injected
// faults itself (hu_dev_take_fault), so its transcript keeps the failed
// operation, instead of the seam failing it before it arrives.
#define HU_DEV_OWN_FAULTS 1u
int hu_dev_register_flags(const char* path, const struct hu_dev_ops* ops, void* ctx, unsigned flags);
// Tells pollers of fd that its readiness may have changed.
void hu_dev_wake(int fd);

int hu_dev_open(const char* path, int flags, ...);
int hu_dev_close(int fd);
ssize_t hu_dev_read(int fd, void* buf, size_t n);
ssize_t hu_dev_write(int fd, const void* buf, size_t n);
int hu_dev_ioctl(int fd, unsigned long req, ...);
// poll over real and simulated descriptors; the time-out follows the clock seam.
int hu_dev_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
// The same until a deadline of the seam's monotonic clock (-1: none). A wait
// that polls again after a wake-up polls to its deadline: a time-out worked
// out from an earlier clock read would end late when time moved meanwhile.
int hu_dev_poll_until(struct pollfd* fds, nfds_t n, int64_t deadline_mono_ns);
// Waits without limit until fd (blocking) is readable, then reads it, as
// hu_dev_poll with no time-out and hu_dev_read would: for a real descriptor
// under the real clock one blocking read does both.
ssize_t hu_dev_read_waiting(int fd, void* buf, size_t n);
void* hu_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int hu_dev_munmap(void* addr, size_t len);
// 1 when fd is a simulated device.
int hu_dev_is_simulated(int fd);

// Fault injection on simulated devices, for tests and the bench.
#define HU_DEV_OPEN 1u
#define HU_DEV_READ 2u
#define HU_DEV_WRITE 4u
#define HU_DEV_IOCTL 8u
#define HU_DEV_MMAP 16u
#define HU_DEV_ANY 31u
// Steps of hu_file_replace on an ordinary file (with HU_DEV_OPEN and
// HU_DEV_WRITE): faults set on the replaced file's path fail them.
#define HU_DEV_FLUSH 32u
#define HU_DEV_SYNC 64u
#define HU_DEV_RENAME 128u
// The next `count` operations of `kinds` on `path` fail with errno `err`
// (count 0 clears). An ioctl failure set by request code takes precedence.
int hu_dev_fail_next(const char* path, unsigned kinds, int err, int count);
int hu_dev_fail_request(const char* path, unsigned long req, int err, int count);
// Takes one pending failure for an operation of `kind` (and, for ioctl, its
// request code): its errno, or 0 when none is pending.
int hu_dev_take_fault(const char* path, unsigned kind, unsigned long req);
// Unplugged, the node is gone: opens fail with ENOENT, operations on
// descriptors opened before fail with ENODEV and poll reports POLLHUP, until
// plugged again.
int hu_dev_unplug(const char* path);
int hu_dev_plug(const char* path);
int hu_dev_is_plugged(const char* path);

// Replaces the ordinary file at the system path `path` (under the path root)
// with `len` bytes of `data` and file mode `mode`: written to a new file in
// the same folder, flushed, synced, renamed over `path`, then the folder
// synced. The file is at every instant the old one or the new one, whole;
// an existing file is never truncated. 0; or -1 with errno set, the new file
// removed, and in *step (when step is not NULL) the step that failed: "open",
// "write", "flush", "sync", "close", "rename" or "sync folder" (after the
// rename: the new file is in place but maybe not yet on the medium).
int hu_file_replace(const char* path, const void* data, size_t len, mode_t mode, const char** step);

#ifdef __cplusplus
}
#endif
