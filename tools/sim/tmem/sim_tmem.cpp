/*
 * Registers a table of callbacks for /dev/tmem, so that an mmap of the device becomes a pmap_mmap
 * with the file offset passed on as the address.
 */
#include "sim_tmem.h"

#include <hu/devfile.h>
#include <physmem.h>

#include <cerrno>
#include <stdint.h>
#include <sys/mman.h>

namespace {

hu_dev_ops make_ops() {
  hu_dev_ops ops{};
  ops.open = [](void*, const char*, int, int) -> void* {
    static int token;
    return &token;
  };
  ops.close = [](void*) { return 0; };
  ops.mmap = [](void*, void* addr, size_t len, int prot, int flags, off_t off) -> void* {
    // pmap_mmap gets a 32-bit address: without this check offset 0x100000000 would be cut to 0.
    if (off < 0 || off > (off_t)UINT32_MAX) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return pmap_mmap(addr, len, prot, flags, (uint32_t)off);
  };
  ops.munmap = [](void*, void* addr, size_t len) { return munmap(addr, len); };
  return ops;
}

hu_dev_ops g_ops = make_ops();

}  // namespace

extern "C" int sim_tmem_install(void) { return hu_dev_register("/dev/tmem", &g_ops, nullptr); }

extern "C" void sim_tmem_uninstall(void) { hu_dev_unregister("/dev/tmem"); }
