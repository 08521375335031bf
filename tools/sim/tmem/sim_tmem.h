#pragma once
// Simulated "/dev/tmem": an mmap of the device with offset = a physical
// address maps those bytes of the board's physical memory (physmem.h), the
// way the driver maps its named regions.
#ifdef __cplusplus
extern "C" {
#endif

// Registers "/dev/tmem" on the device-file seam; 0 or -1.
int sim_tmem_install(void);
void sim_tmem_uninstall(void);

#ifdef __cplusplus
}
#endif
