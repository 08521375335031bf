// Reads one buffer handle from standard input, registers it, locks it for
// reading and writes back: the register result, then the first `n` bytes of
// the buffer, where n comes after the handle. Then it overwrites the first
// byte with 'P', unlocks and unregisters.
#include <gralloc_priv.h>
#include <hardware/gralloc.h>
#include <hu/pathroot.h>
#include <hu/usage.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-gralloc-peer < HANDLE_AND_COUNT\n"
      "The allocator's second process: reads a buffer handle and a byte count N from\n"
      "standard input, registers and locks the buffer through the allocator module of\n"
      "the root HU_ROOT, writes the register result and the buffer's first N bytes to\n"
      "standard output, then marks the buffer's first byte 'P'.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  // Mapping a buffer makes the physical memory's file under the root.
  hu_require_sandbox(argv[0]);
  private_handle_t h;
  uint32_t n = 0;
  if (!read_all(0, &h, sizeof h) || !read_all(0, &n, sizeof n) || n > (1u << 24)) {
    fprintf(stderr, "sim-gralloc-peer: no buffer handle and byte count (at most 16 MiB) on standard input\n");
    return 2;
  }
  const hw_module_t* mod = nullptr;
  if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod) != 0) {
    fprintf(stderr, "sim-gralloc-peer: no allocator module under %s\n", hu::path("/system/lib/hw").c_str());
    return 3;
  }
  auto* gm = reinterpret_cast<const gralloc_module_t*>(mod);
  int32_t reg = gm->registerBuffer(gm, &h.nativeHandle);
  std::vector<uint8_t> bytes(n);
  void* vaddr = nullptr;
  if (reg == 0 && gm->lock(gm, &h.nativeHandle, GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0,
                           h.width, h.height, &vaddr) == 0 &&
      vaddr) {
    memcpy(bytes.data(), vaddr, n);
    static_cast<uint8_t*>(vaddr)[0] = 'P';
    gm->unlock(gm, &h.nativeHandle);
    gm->unregisterBuffer(gm, &h.nativeHandle);
  }
  if (write(1, &reg, sizeof reg) != sizeof reg || write(1, bytes.data(), n) != static_cast<ssize_t>(n)) {
    fprintf(stderr, "sim-gralloc-peer: cannot write the answer\n");
    return 4;
  }
  return 0;
}
