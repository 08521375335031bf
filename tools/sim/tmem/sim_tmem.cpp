#include "sim_tmem.h"

#include <hu/devfile.h>
#include <physmem.h>

#include <hu/pathroot.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kBacking = "/data/sim/tmem";
constexpr off_t kPhysSpace = 0x100000000LL;

std::mutex g_mu;
int g_memfd = -1;
std::string g_backing;                 // host path of the file behind g_memfd
std::map<uint32_t, uint8_t*> g_views;  // region base -> whole-region mapping

// Physical memory is a sparse file under the path root, so every process of
// one root sees the same bytes. A new root (a new test) gets a new file;
// views handed out before stay mapped to the old one.
bool ensure_memfd() {
  std::string path = hu::path(kBacking);
  if (g_memfd >= 0 && path == g_backing) return true;
  if (g_memfd >= 0) {
    close(g_memfd);
    g_memfd = -1;
    g_views.clear();
  }
  hu_mkdirs("/data/sim", 0700);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The whole 32-bit physical space, sparse: only touched pages cost memory.
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_size < kPhysSpace && ftruncate(fd, kPhysSpace) != 0)) {
    close(fd);
    return false;
  }
  g_memfd = fd;
  g_backing = path;
  return true;
}

// The region holding [phys, phys+len), if any.
bool find_region(uint64_t phys, uint64_t len, pmap_t* out) {
  pmap_t r;
  for (int i = 0; pmap_region_at(i, nullptr, 0, &r) == 0; i++) {
    if (phys >= r.base && phys + len <= (uint64_t)r.base + r.size && len > 0) {
      *out = r;
      return true;
    }
  }
  return false;
}

hu_dev_ops make_ops() {
  hu_dev_ops ops{};
  ops.open = [](void*, const char*, int, int) -> void* {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!ensure_memfd()) return nullptr;
    static int token;
    return &token;
  };
  ops.close = [](void*) { return 0; };
  ops.mmap = [](void*, void* addr, size_t len, int prot, int flags, off_t off) -> void* {
    if (off < 0 || off > (off_t)UINT32_MAX) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return sim_tmem_map(addr, len, prot, flags, (uint32_t)off);
  };
  ops.munmap = [](void*, void* addr, size_t len) { return munmap(addr, len); };
  return ops;
}

hu_dev_ops g_ops = make_ops();

}  // namespace

extern "C" int sim_tmem_install(void) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!ensure_memfd()) return -1;
  }
  return hu_dev_register("/dev/tmem", &g_ops, nullptr);
}

extern "C" void sim_tmem_uninstall(void) { hu_dev_unregister("/dev/tmem"); }

extern "C" void* sim_tmem_phys(uint32_t phys, uint32_t len) {
  pmap_t r;
  if (!find_region(phys, len, &r)) return nullptr;
  std::lock_guard<std::mutex> lk(g_mu);
  if (!ensure_memfd()) return nullptr;
  auto it = g_views.find(r.base);
  if (it == g_views.end()) {
    void* p = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, g_memfd, r.base);
    if (p == MAP_FAILED) return nullptr;
    it = g_views.emplace(r.base, static_cast<uint8_t*>(p)).first;
  }
  return it->second + (phys - r.base);
}

extern "C" void* sim_tmem_map(void* addr, size_t len, int prot, int flags, uint32_t phys) {
  pmap_t r;
  if (!find_region(phys, len, &r)) {
    errno = EINVAL;  // as the driver refuses memory outside its regions
    return MAP_FAILED;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  if (!ensure_memfd()) return MAP_FAILED;
  return mmap(addr, len, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, g_memfd, (off_t)phys);
}
