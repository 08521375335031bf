/*
 * A drive mounted the way the driver's initialisation does it (zeroed
 * object, tables sized like the driver's static ones, chip query, block scan,
 * read-write placement, collection), for tests, the bench and the demo.
 */
#ifndef NANDDRIVE_H
#define NANDDRIVE_H

#include "qnftl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nanddrive_layout {
    u32 rw_base;               /* first block of the read-write region (and blocks before it) */
    u32 rw_area_start[6];      /* first logical sector of each read-write area */
} nanddrive_layout;

QNFTL_OBJECT_T *nanddrive_obj(void);
/* Mounts on the current simulator; tables are filled with junk first so that
 * nothing relies on memory left from a previous mount. 0 or a QNFTL error. */
int nanddrive_mount(const nanddrive_layout *layout);
/* The same with collection left for the first read-write access. */
int nanddrive_mount_fast(const nanddrive_layout *layout);
void nanddrive_release(void);

/* Provisions a blank device as the factory does: the core's format, a fresh
 * golden information for `info` (with room for a memory-init code of
 * `meminit_size` bytes) and the golden block with an empty user table; then
 * mounts with the driver's NAND_Init on its own static tables. The driver's
 * object is NAND_GetObject(0). 0 or the NAND_Init / QNFTL error. */
int nanddrive_provision(const QNFTL_AREA_INFO_T *info, u32 meminit_size);
/* An area layout: boot copy size in MB, four RO and six RW sector counts. */
QNFTL_AREA_INFO_T nanddrive_area_info(u32 boot_mb, const u32 ro[4], const u32 rw[6]);

#ifdef __cplusplus
}
#endif
#endif
