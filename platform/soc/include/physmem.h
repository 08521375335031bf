#pragma once
// Physical memory regions of the board by name ("video", "overlay1",
// "ump_reserved"). The table has built-in defaults and can be replaced by
// "/etc/physmem.regions" under the path root: one "NAME BASE SIZE" per line
// (numbers in C notation, e.g. 0x44000000).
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

#ifdef __cplusplus
}
#endif
