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

#ifdef __cplusplus
}
#endif
#endif
