#pragma once
// Simulated "/dev/tmem": mapping physical memory of the board's named regions.
// One sparse file under the path root ("/data/sim/tmem") stands for physical
// memory, shared by the processes of one root; mmap of the device with
// offset = a physical address maps those bytes. Fake drivers reach the same
// bytes through sim_tmem_phys().
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers "/dev/tmem" on the device-file seam; 0 or -1.
int sim_tmem_install(void);
void sim_tmem_uninstall(void);
// Host address of physical bytes [phys, phys+len), or NULL when the range is
// not inside one region.
void* sim_tmem_phys(uint32_t phys, uint32_t len);
// For fake drivers' mmap: maps physical bytes [phys, phys+len) as the device
// would (MAP_SHARED); MAP_FAILED with errno EINVAL outside one region.
void* sim_tmem_map(void* addr, size_t len, int prot, int flags, uint32_t phys);

#ifdef __cplusplus
}
#endif
