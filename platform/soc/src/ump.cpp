/*
 * Keeps UMP allocations in a table file, so that processes using the same file see the same memory
 * blocks under the same ids. A handle is a process-local copy of a record's id, address and size,
 * made either by allocating or by opening an existing id; the record itself counts its handles and
 * is cleared when the last one is released. Table access goes through with_table and its file
 * lock, while g_mu guards only this process's counters, planned failures and msync log.
 */
#include <ump.h>

#include <hu/pathroot.h>
#include <physmem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

struct ump_mem {
  ump_secure_id id;
  uint32_t phys;
  uint32_t size;
  void* map;
  // Number of ump_mapped_pointer_get calls not yet released; the mapping is dropped when it
  // returns to zero.
  int map_count;
};

namespace {

constexpr const char* kTable = "/data/sim/ump";
constexpr uint32_t kPage = 4096;
constexpr int kSlots = 1024;

struct Record {
  uint32_t id;  // 0: free record
  uint32_t phys;
  uint32_t size;
  int32_t refs;
};
struct Table {
  uint32_t next_id;
  Record rec[kSlots];
};

std::mutex g_mu;
int g_open = 0;
int g_fail[UMP_SIM_OPS];
int g_calls[UMP_SIM_OPS];
int g_last_constraints = -1;
std::vector<ump_sim_msync> g_msyncs;

bool take_fault(ump_sim_op op) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls[op]++;
  if (g_fail[op] > 0) {
    g_fail[op]--;
    return true;
  }
  return false;
}

// Runs fn on the table under an exclusive file lock, writing it back after.
// Short of memory (for the path) nothing is done: false.
template <class Fn>
bool with_table(Fn fn) {
  int fd = -1;
  try {
    hu_mkdirs("/data/sim", 0700);
    fd = open(hu::path(kTable).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (fd < 0) return false;
  // flock belongs to the open file, and each call opens its own, so this keeps out threads of this
  // process as well as other processes.
  flock(fd, LOCK_EX);
  Table t;  // on the stack: nothing to allocate while the lock is held
  ssize_t n = pread(fd, &t, sizeof t, 0);
  // A newly created file reads short and starts as an empty table; next_id then begins at 1, since
  // 0 marks a free record.
  if (n != static_cast<ssize_t>(sizeof t)) t = Table{};
  if (t.next_id == 0) t.next_id = 1;
  bool ok = fn(t);
  // When fn returns false, its edits stay in the local copy and the file keeps its old contents.
  if (ok && pwrite(fd, &t, sizeof t, 0) != static_cast<ssize_t>(sizeof t)) ok = false;
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

}  // namespace

extern "C" {

ump_result ump_open(void) {
  if (take_fault(UMP_SIM_OPEN)) return UMP_ERROR;
  pmap_t r;
  if (pmap_get_info("ump_reserved", &r) != 0) return UMP_ERROR;
  std::lock_guard<std::mutex> lk(g_mu);
  g_open++;
  return UMP_OK;
}

void ump_close(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_open > 0) g_open--;
}

ump_handle ump_ref_drv_allocate(unsigned long size, int constraints) {
  if (take_fault(UMP_SIM_ALLOCATE) || size == 0 || size > 0x7fffffffUL) return UMP_INVALID_MEMORY_HANDLE;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_last_constraints = constraints;
  }
  pmap_t region;
  if (pmap_get_info("ump_reserved", &region) != 0) return UMP_INVALID_MEMORY_HANDLE;
  // Rounds up to whole pages: 5000 bytes become (5000 + 4095) / 4096 = 2 pages, 8192 bytes.
  uint32_t want = static_cast<uint32_t>((size + kPage - 1) / kPage * kPage);
  // The handle first: short of memory, no record is taken for nobody.
  auto* h = new (std::nothrow) ump_mem{};
  if (h == nullptr) return UMP_INVALID_MEMORY_HANDLE;
  ump_mem& m = *h;
  bool ok = with_table([&](Table& t) {
    // First fit between live allocations, in address order.
    uint32_t at = region.base;
    // Records are not sorted by address, so a move may land on one already passed; the scan
    // repeats until a pass moves nothing. With blocks at offsets 0-8K and 12K-16K and 8K wanted,
    // at goes from 0 to 8K, overlaps the second block and ends at 16K.
    for (;;) {
      bool moved = false;
      for (const Record& r : t.rec) {
        if (r.id && at < r.phys + r.size && r.phys < at + want) {
          at = r.phys + r.size;
          moved = true;
        }
      }
      if (!moved) break;
    }
    // Summed in 64 bits, because a region near the top of the 32-bit range would wrap and seem to
    // fit.
    if (static_cast<uint64_t>(at) + want > static_cast<uint64_t>(region.base) + region.size) return false;
    for (Record& r : t.rec) {
      if (!r.id) {
        r = Record{t.next_id++, at, want, 1};
        if (t.next_id == UMP_INVALID_SECURE_ID) t.next_id = 1;
        m.id = r.id;
        m.phys = at;
        m.size = want;
        return true;
      }
    }
    return false;
  });
  if (!ok) {
    delete h;
    return UMP_INVALID_MEMORY_HANDLE;
  }
  // Fresh memory reads as zero, as the driver hands it out.
  void* p = nullptr;
  try {
    p = pmap_phys(m.phys, m.size);
  } catch (const std::bad_alloc&) {
    ump_reference_release(h);  // short of memory: the record goes too
    return UMP_INVALID_MEMORY_HANDLE;
  }
  if (p != nullptr) memset(p, 0, m.size);
  return h;
}

ump_secure_id ump_secure_id_get(ump_handle mem) {
  if (!mem || take_fault(UMP_SIM_SECURE_ID)) return UMP_INVALID_SECURE_ID;
  return mem->id;
}

ump_handle ump_handle_create_from_secure_id(ump_secure_id id) {
  if (take_fault(UMP_SIM_FROM_ID) || id == UMP_INVALID_SECURE_ID || id == 0) return UMP_INVALID_MEMORY_HANDLE;
  auto* h = new (std::nothrow) ump_mem{};
  if (h == nullptr) return UMP_INVALID_MEMORY_HANDLE;
  ump_mem& m = *h;
  bool ok = with_table([&](Table& t) {
    for (Record& r : t.rec) {
      if (r.id == id) {
        // The new handle counts as one more user, so the block outlives a release by the process
        // that allocated it.
        r.refs++;
        m.id = id;
        m.phys = r.phys;
        m.size = r.size;
        return true;
      }
    }
    return false;
  });
  if (!ok) {
    delete h;
    return UMP_INVALID_MEMORY_HANDLE;
  }
  return h;
}

unsigned long ump_size_get(ump_handle mem) { return mem ? mem->size : 0; }
unsigned long ump_phys_addr_get(ump_handle mem) { return mem ? mem->phys : 0; }

void* ump_mapped_pointer_get(ump_handle mem) {
  if (!mem || take_fault(UMP_SIM_MAP)) return nullptr;
  // The first call maps the block; later ones on this handle return the same pointer and only
  // raise the count.
  if (!mem->map) {
    void* p = pmap_mmap(nullptr, mem->size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->phys);
    if (p == MAP_FAILED) return nullptr;
    mem->map = p;
  }
  mem->map_count++;
  return mem->map;
}

void ump_mapped_pointer_release(ump_handle mem) {
  if (!mem || mem->map_count <= 0) return;
  if (--mem->map_count == 0) {
    munmap(mem->map, mem->size);
    mem->map = nullptr;
  }
}

void ump_reference_release(ump_handle mem) {
  if (!mem) return;
  ump_secure_id id = mem->id;
  with_table([&](Table& t) {
    for (Record& r : t.rec) {
      if (r.id == id && --r.refs <= 0) r = Record{};
    }
    return true;
  });
  // A mapping still held goes with the handle, whatever its map_count, so pointers obtained from
  // it end here.
  if (mem->map) munmap(mem->map, mem->size);
  delete mem;
}

void ump_cpu_msync_now(ump_handle mem, ump_cpu_msync_op op, void* address, int size) {
  if (!mem) return;
  size_t off = mem->map && address ? static_cast<size_t>(static_cast<uint8_t*>(address) -
                                                         static_cast<uint8_t*>(mem->map))
                                   : 0;
  std::lock_guard<std::mutex> lk(g_mu);
  g_msyncs.push_back(ump_sim_msync{mem->id, static_cast<int>(op), off, size});
}

void ump_sim_fail_next(enum ump_sim_op op, int count) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_fail[op] = count;
}

int ump_sim_calls(enum ump_sim_op op) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls[op];
}

int ump_sim_msyncs(struct ump_sim_msync* out, int max) {
  std::lock_guard<std::mutex> lk(g_mu);
  int n = 0;
  // Only the newest max entries are copied, oldest first: with 10 logged and max 4, first is 6 and
  // entries 6 to 9 go out.
  size_t first = g_msyncs.size() > static_cast<size_t>(max) ? g_msyncs.size() - static_cast<size_t>(max) : 0;
  for (size_t i = first; i < g_msyncs.size(); i++) out[n++] = g_msyncs[i];
  return n;
}

int ump_sim_live(void) {
  int live = 0;
  with_table([&](Table& t) {
    for (const Record& r : t.rec) live += r.id != 0;
    return false;  // read only
  });
  return live;
}

int ump_sim_last_constraints(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_last_constraints;
}

void ump_sim_reset(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  memset(g_fail, 0, sizeof g_fail);
  memset(g_calls, 0, sizeof g_calls);
  g_msyncs.clear();
  g_last_constraints = -1;
}

}  // extern "C"
