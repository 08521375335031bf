#pragma once
// Unified memory provider stand-in: physically contiguous buffers from the
// "ump_reserved" region of the simulated physical memory, identified across
// processes by a secure id. A table under the path root ("/data/sim/ump")
// holds every live allocation, so a process of the same root turns a secure id
// into its own handle. Cache maintenance is recorded, not performed.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ump_mem* ump_handle;
typedef uint32_t ump_secure_id;
typedef enum { UMP_OK = 0, UMP_ERROR = 1 } ump_result;

#define UMP_INVALID_MEMORY_HANDLE ((ump_handle)0)
#define UMP_INVALID_SECURE_ID ((ump_secure_id)-1)

// Allocation constraints.
#define UMP_REF_DRV_CONSTRAINT_NONE 0
#define UMP_REF_DRV_CONSTRAINT_PHYSICALLY_LINEAR 1
#define UMP_REF_DRV_CONSTRAINT_USE_CACHE 4

// Cache operations of ump_cpu_msync_now.
typedef enum { UMP_MSYNC_CLEAN = 0, UMP_MSYNC_CLEAN_AND_INVALIDATE = 1 } ump_cpu_msync_op;

ump_result ump_open(void);
void ump_close(void);
// A new buffer of `size` bytes (rounded up to 4096), one reference.
ump_handle ump_ref_drv_allocate(unsigned long size, int constraints);
ump_secure_id ump_secure_id_get(ump_handle mem);
// A handle of this process for a buffer allocated anywhere under the root
// (one more reference), or UMP_INVALID_MEMORY_HANDLE.
ump_handle ump_handle_create_from_secure_id(ump_secure_id id);
unsigned long ump_size_get(ump_handle mem);
unsigned long ump_phys_addr_get(ump_handle mem);
// The buffer mapped into this process (counted; the mapping lives until the
// last release).
void* ump_mapped_pointer_get(ump_handle mem);
void ump_mapped_pointer_release(ump_handle mem);
// Drops this handle's reference; the memory is free once no process holds one.
void ump_reference_release(ump_handle mem);
void ump_cpu_msync_now(ump_handle mem, ump_cpu_msync_op op, void* address, int size);

// ---- Simulation hooks for tests.
enum ump_sim_op { UMP_SIM_OPEN, UMP_SIM_ALLOCATE, UMP_SIM_MAP, UMP_SIM_SECURE_ID, UMP_SIM_FROM_ID, UMP_SIM_OPS };
// The next `count` calls of `op` fail.
void ump_sim_fail_next(enum ump_sim_op op, int count);
// Calls of `op` so far in this process.
int ump_sim_calls(enum ump_sim_op op);
struct ump_sim_msync {
  ump_secure_id id;
  int op;
  size_t offset;  // of `address` inside the buffer
  int size;
};
// Cache operations recorded in this process (up to the last `max`); returns
// the number written.
int ump_sim_msyncs(struct ump_sim_msync* out, int max);
// Buffers live under the current root, across processes.
int ump_sim_live(void);
// Constraints of the last allocation in this process.
int ump_sim_last_constraints(void);
void ump_sim_reset(void);

#ifdef __cplusplus
}
#endif
