/*
 * Simulates physical memory with one sparse file whose offsets are the physical addresses. The
 * region table is read again for each lookup, from a file under hu::path or from built-in
 * defaults. pmap_phys gives pointers into one cached shared mapping per region, pmap_mmap makes a
 * new shared mapping for its caller, and both see the same bytes. ensure_memfd must have run, with
 * g_mu held, before either maps anything.
 */
#include <physmem.h>

#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Region {
  std::string name;
  pmap_t info;
};

// Every entry point answers its error without memory (no exception
// leaves): -1, null or MAP_FAILED with errno ENOMEM.

// Defaults sized for their users: "overlay1" holds eight 2 MiB capture
// buffers and the 4 MiB caption mapping; "video" the encoder's buffers.
const Region kDefaults[] = {
    {"video", {0x40000000u, 0x04000000u}},
    {"overlay1", {0x44000000u, 0x01800000u}},
    {"ump_reserved", {0x46000000u, 0x04000000u}},
};

std::vector<Region> load() {
  std::ifstream in(hu::path("/etc/physmem.regions"));
  // The defaults are used only when the file cannot be opened; an empty file gives no regions.
  if (!in) return std::vector<Region>(std::begin(kDefaults), std::end(kDefaults));
  std::vector<Region> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, base, size;
    if (!(ss >> name >> base >> size) || name[0] == '#') continue;
    char* e1 = nullptr;
    char* e2 = nullptr;
    unsigned long b = strtoul(base.c_str(), &e1, 0), s = strtoul(size.c_str(), &e2, 0);
    // The end may be exactly 4 GiB, so 0xF0000000 with 0x10000000 is kept and one byte more drops
    // the line.
    if (*e1 || *e2 || b > UINT32_MAX || s > UINT32_MAX || b + s > 0x100000000ull) continue;
    out.push_back({name, {(uint32_t)b, (uint32_t)s}});
  }
  return out;
}

constexpr const char* kBacking = "/data/sim/tmem";
constexpr off_t kPhysSpace = 0x100000000LL;

std::mutex g_mu;
int g_memfd = -1;
std::string g_backing;                 // host path of the file behind g_memfd
std::map<uint32_t, uint8_t*> g_views;  // region base -> whole-region mapping

bool ensure_memfd() {
  std::string path = hu::path(kBacking);
  // The path is worked out on each call, so a changed root leads to a new file. Clearing g_views
  // below unmaps nothing: pointers given out earlier stay mapped to the old file.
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
  for (const Region& r : load()) {
    // The range must lie whole in one region. In overlay1, 0x45700000 with 0x100000 ends at
    // 0x45800000 and fits; a length of 0 matches nothing.
    if (len > 0 && phys >= r.info.base && phys + len <= (uint64_t)r.info.base + r.info.size) {
      *out = r.info;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int pmap_get_info(const char* name, pmap_t* info) {
  return hu::no_throw<int>(-1, [&]() -> int {
    if (!info) return -1;
    memset(info, 0, sizeof *info);
    if (!name) return -1;
    for (const Region& r : load()) {
      if (r.name == name) {
        *info = r.info;
        return 0;
      }
    }
    return -1;
  });
}

extern "C" int pmap_region_at(int i, char* name, int namelen, pmap_t* info) {
  return hu::no_throw<int>(-1, [&]() -> int {
    auto regions = load();
    if (i < 0 || i >= (int)regions.size()) return -1;
    if (name && namelen > 0) snprintf(name, namelen, "%s", regions[i].name.c_str());
    if (info) *info = regions[i].info;
    return 0;
  });
}

extern "C" void* pmap_phys(uint32_t phys, uint32_t len) {
  return hu::no_throw<void*>(nullptr, [&]() -> void* {
    pmap_t r;
    if (!find_region(phys, len, &r)) return nullptr;
    std::lock_guard<std::mutex> lk(g_mu);
    if (!ensure_memfd()) return nullptr;
    auto it = g_views.find(r.base);
    if (it == g_views.end()) {
      void* p = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, g_memfd, r.base);
      if (p == MAP_FAILED) return nullptr;
      try {
        it = g_views.emplace(r.base, static_cast<uint8_t*>(p)).first;
      } catch (const std::bad_alloc&) {
        munmap(p, r.size);
        throw;
      }
    }
    // Points into the shared view of the region, which later calls reuse, so the caller must not
    // unmap it.
    return it->second + (phys - r.base);
  });
}

extern "C" void* pmap_mmap(void* addr, size_t len, int prot, int flags, uint32_t phys) {
  return hu::no_throw<void*>(MAP_FAILED, [&]() -> void* {
    pmap_t r;
    if (!find_region(phys, len, &r)) {
      errno = EINVAL;  // as the driver refuses memory outside its regions
      return MAP_FAILED;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    if (!ensure_memfd()) return MAP_FAILED;
    // MAP_SHARED is forced so that writes reach the file and the views of pmap_phys. phys must be
    // a multiple of the page size, as mmap demands of an offset.
    return mmap(addr, len, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, g_memfd, (off_t)phys);
  });
}
