/*
 * A blank simulated device provisioned as the factory does it, then mounted
 * with the driver's NAND_Init, for tests, the bench and the demo.
 */
#ifndef NANDDRIVE_H
#define NANDDRIVE_H

#include "qnftl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Provisions a blank device as the factory does: the core's format, a fresh
 * golden information for `info` (with room for a memory-init code of
 * `meminit_size` bytes) and the golden block with an empty user table; then
 * mounts with the driver's NAND_Init on its own static tables. The driver's
 * object is NAND_GetObject(0). 0 or the NAND_Init / QNFTL error. */
int nanddrive_provision(const QNFTL_AREA_INFO_T *info, u32 meminit_size);
/* An area layout: boot copy size in MB, four RO and six RW sector counts
 * (either may be null: all zero). */
QNFTL_AREA_INFO_T nanddrive_area_info(u32 boot_mb, const u32 ro[4], const u32 rw[6]);

#ifdef __cplusplus
}
#endif
#endif
