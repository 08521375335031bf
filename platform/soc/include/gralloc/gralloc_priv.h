/*
 * Fixes the memory layout of the buffer handle record and the bit values that go with it, for C
 * and C++ alike. The record starts with the native handle header, and what follows is counted in
 * integers. Compile-time checks pin the total size and many field offsets for each pointer width,
 * so a field added to the record stops the build instead of silently shifting the ones behind it.
 */
#pragma once
// The allocator's buffer handle: a native handle with no descriptors, passed
// between processes unchanged. On the 32-bit board it is 26 integers (116
// bytes); on a 64-bit host the CPU address is pointer-sized, giving 27.
#include <cutils/native_handle.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRIV_HANDLE_MAGIC 0x3141592
#define PRIV_FLAGS_FRAMEBUFFER 0x00000001
#define PRIV_FLAGS_USES_UMP 0x00000002
#define PRIV_FLAGS_USES_ION 0x00000004

// Bit 31 is the sign bit once stored in an int, so test it with a mask and not by comparing with
// zero.
#define PRIV_LOCK_WRITE 0x80000000u
#define PRIV_LOCK_MAPPED 0x40000000u
#define PRIV_LOCK_UNREGISTERED 0x20000000u

typedef struct private_handle_t {
  // Has to stay first, so that the record's address is also the address of its native_handle_t.
  native_handle_t nativeHandle;
  int fd;  // always -1: the handle carries no descriptor
  int ump_phys;
  int reserved0;
  int reserved1;
  int usage;
  int req_width;
  int req_height;
  int req_format;
  int bpp;
  int extra;
  int magic;
  int flags;
  int size;
  int width;
  int height;
  int format;
  int stride;
  uintptr_t base;  // CPU address in the owning process
  int lockState;
  int writeOwner;
  int pid;
  int yuv_info;
  int ump_id;
  int ump_mem_handle;  // this process's UMP handle (an index, 0 for none)
  int fb_fd;
  int offset;
} private_handle_t;

#ifdef __cplusplus
#define PRIV_STATIC_ASSERT static_assert
#else
#define PRIV_STATIC_ASSERT _Static_assert
#endif
// Integers behind the header: (116 - 12) / 4 = 26 with a 4-byte base, (120 - 12) / 4 = 27 with an
// 8-byte one.
#define PRIV_HANDLE_NUM_INTS ((int)((sizeof(private_handle_t) - sizeof(native_handle_t)) / sizeof(int)))

#if UINTPTR_MAX == 0xffffffffu
PRIV_STATIC_ASSERT(sizeof(private_handle_t) == 116, "handle size");
PRIV_STATIC_ASSERT(PRIV_HANDLE_NUM_INTS == 26, "handle integers");
#else
PRIV_STATIC_ASSERT(sizeof(private_handle_t) == 120, "handle size");
PRIV_STATIC_ASSERT(PRIV_HANDLE_NUM_INTS == 27, "handle integers");
#endif
// 12 is the header's three ints; its trailing data array takes no room.
PRIV_STATIC_ASSERT(offsetof(private_handle_t, fd) == 12, "fd");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, ump_phys) == 16, "physical address");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, usage) == 28, "usage");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, req_width) == 32, "requested width");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, bpp) == 44, "bytes per pixel");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, extra) == 48, "extra");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, magic) == 52, "magic");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, flags) == 56, "flags");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, size) == 60, "size");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, width) == 64, "width");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, stride) == 76, "stride");
// 80 is a multiple of 8, so even an 8-byte base needs no padding and the offsets up to here hold
// for both widths.
PRIV_STATIC_ASSERT(offsetof(private_handle_t, base) == 80, "CPU address");
#if UINTPTR_MAX == 0xffffffffu
PRIV_STATIC_ASSERT(offsetof(private_handle_t, lockState) == 84, "lock state");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, writeOwner) == 88, "write owner");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, pid) == 92, "pid");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, yuv_info) == 96, "YUV information");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, ump_id) == 100, "secure id");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, ump_mem_handle) == 104, "UMP handle");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, fb_fd) == 108, "framebuffer descriptor");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, offset) == 112, "offset");
#else
// Fields behind base sit 4 bytes later than on 32 bits: 88 instead of 84 here.
PRIV_STATIC_ASSERT(offsetof(private_handle_t, lockState) == 88, "lock state");
PRIV_STATIC_ASSERT(offsetof(private_handle_t, offset) == 116, "offset");
#endif

#ifdef __cplusplus
}
#endif
