#pragma once
// Physical memory regions of the board by name ("video", "overlay1",
// "ump_reserved"). The table has built-in defaults and can be replaced by
// "/etc/physmem.regions" under the path root: one "NAME BASE SIZE" per line
// (numbers in C notation, e.g. 0x44000000).
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pmap {
  uint32_t base;  // physical base address
  uint32_t size;  // bytes
} pmap_t;

// 0 and the region's record, or -1 (record left zero) for an unknown name.
int pmap_get_info(const char* name, pmap_t* info);

// Region enumeration for simulators: fills name (up to namelen), base, size
// of region i; -1 past the end.
int pmap_region_at(int i, char* name, int namelen, pmap_t* info);

// The bytes of the regions. On the host, physical memory is one sparse file
// under the path root ("/data/sim/tmem"), so every process of one root sees
// the same bytes; a new root gets a new file, and views handed out before
// stay mapped to the old one.
// Host address of physical bytes [phys, phys+len), or NULL when the range is
// not inside one region.
void* pmap_phys(uint32_t phys, uint32_t len);
// Maps physical bytes [phys, phys+len) as the memory device would
// (MAP_SHARED); MAP_FAILED with errno EINVAL outside one region.
void* pmap_mmap(void* addr, size_t len, int prot, int flags, uint32_t phys);

#ifdef __cplusplus
}
#endif
