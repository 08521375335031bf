/*
 * Fixes the layouts that venc_vpu.cpp and the VPU devices must agree on word for word. A command
 * goes out with its block, and after the wait a VENC_DRV_RESULT_ number brings the answer back,
 * into the same block for INIT, PUT_HEADER and ENCODE, or as a lone word for REG_FRAME_BUFFER and
 * CLOSE. ALLOC is the exception: its own ioctl fills in the block. The assertions at the end make
 * the build fail if a field added to INIT or ENCODE shifts the words behind it.
 */
#pragma once
// What libvencvpu sends to and reads back from the VPU encoder driver:
// command numbers and blocks (pointer-sized words, in the driver's order).
#include <stddef.h>
#include <stdint.h>

enum : unsigned long {
  VENC_DRV_INIT = 10,
  VENC_DRV_REG_FRAME_BUFFER = 11,
  VENC_DRV_PUT_HEADER = 12,
  VENC_DRV_ENCODE = 13,
  VENC_DRV_CLOSE = 14,
  VENC_DRV_ALLOC = 16,
  VENC_DRV_RESULT_WORD = 17,
  VENC_DRV_RESULT_INIT = 18,
  VENC_DRV_RESULT_HEADER = 19,
  VENC_DRV_RESULT_ENCODE = 20,
};
// These go to the manager's descriptor. 10 is also VENC_DRV_INIT, so the descriptor decides what
// the number means.
enum : unsigned long { VPU_MGR_OPEN = 10, VPU_MGR_USE_WAIT_LIST = 0xCB, VPU_MGR_FREE_MEM = 0x28 };
// Header types.
enum { VENC_HDR_VOL = 0, VENC_HDR_VOS = 1, VENC_HDR_VIS = 2, VENC_HDR_SPS = 16, VENC_HDR_PPS = 17 };
// Allocation types.
enum { VENC_MEM_DEFAULT = 0, VENC_MEM_WORK = 1, VENC_MEM_HEADER = 3 };

// Zero except for the words op_init fills, then overwritten by the driver's answer. op_encode
// still reads no_restart and planes_implied from it, so the block must live as long as the stream.
struct venc_drv_init {
  uintptr_t result;          // 0
  uintptr_t reserved1;
  uintptr_t work_phys;       // 2
  uintptr_t work_kaddr;      // 3
  uintptr_t reserved4[3];    // 4-6
  uintptr_t codec;           // 7
  uintptr_t width;           // 8
  uintptr_t height;          // 9
  uintptr_t frame_rate;      // 10
  uintptr_t bit_rate;        // 11: kbit/s
  uintptr_t key_interval;    // 12
  uintptr_t reserved13;
  uintptr_t param14;         // 14 = 1
  uintptr_t reserved15[4];   // 15-18
  uintptr_t driver_value;    // 19: the caller's word 7
  uintptr_t reserved20;
  uintptr_t param21;         // 21 = -1
  uintptr_t reserved22;
  uintptr_t param23;         // 23 = 2
  uintptr_t reserved24[2];   // 24-25
  uintptr_t param26;         // 26 = 1
  uintptr_t reserved27[2];   // 27-28
  uintptr_t no_restart;      // 29 (answer): 1 = no per-second restart of the output cursor
  uintptr_t reserved30[2];   // 30-31
  uintptr_t param32;         // 32 = 11
  uintptr_t reserved33;
  uintptr_t planes_implied;  // 34 (answer): 0 = the Cb and Cr addresses are sent
  uintptr_t out_phys;        // 35
  uintptr_t out_kaddr;       // 36
  uintptr_t out_size;        // 37
  uintptr_t reserved38;
  uintptr_t memcpy_fn;       // 39
  uintptr_t memset_fn;       // 40
  uintptr_t reserved41[36];  // 41-76
  uintptr_t fb_count;        // 77 (answer)
  uintptr_t fb_size;         // 78 (answer)
};

struct venc_drv_fb {
  uintptr_t result;
  uintptr_t phys;
  uintptr_t kaddr;
};

struct venc_drv_header {
  uintptr_t result;
  uintptr_t type;
  uintptr_t size;  // in: room; out: header length
  uintptr_t phys;
  uintptr_t kaddr;
};

struct venc_drv_encode {
  uintptr_t result;          // 0
  uintptr_t luma;            // 1
  // Both chroma words stay 0 when INIT answered with a nonzero planes_implied.
  uintptr_t cb;              // 2
  uintptr_t cr;              // 3
  uintptr_t force_i;         // 4
  uintptr_t param5;          // 5 = 0
  uintptr_t quantiser;       // 6
  uintptr_t out_phys;        // 7
  uintptr_t reserved8;
  uintptr_t out_space;       // 9
  uintptr_t change_flags;    // 10
  uintptr_t new_bit_rate;    // 11
  uintptr_t new_frame_rate;  // 12
  uintptr_t reserved13[9];   // 13-21
  uintptr_t enc_len;         // 22 (answer)
  uintptr_t pic_type;        // 23 (answer)
};

struct venc_drv_alloc {
  // The driver may hand out more than was asked for; mapping and unmapping use the size it
  // returns.
  uintptr_t size;   // in, rounded out
  uintptr_t phys;   // out
  uintptr_t kaddr;  // out
  uintptr_t type;   // in
};

struct vpu_mgr_open_req {
  uintptr_t kind;  // 4: an encoder
  uintptr_t width;
  uintptr_t height;
  uintptr_t reserved3[3];
};

// Offsets count pointer-sized words: word 29 lies at byte 116 in a 32-bit build and at byte 232 in
// a 64-bit one.
static_assert(offsetof(venc_drv_init, no_restart) == 29 * sizeof(uintptr_t), "INIT word 29");
static_assert(offsetof(venc_drv_init, out_phys) == 35 * sizeof(uintptr_t), "INIT word 35");
static_assert(offsetof(venc_drv_init, fb_count) == 77 * sizeof(uintptr_t), "INIT word 77");
static_assert(offsetof(venc_drv_encode, enc_len) == 22 * sizeof(uintptr_t), "ENCODE word 22");
static_assert(sizeof(venc_drv_init) == 79 * sizeof(uintptr_t), "INIT block");
static_assert(sizeof(venc_drv_encode) == 24 * sizeof(uintptr_t), "ENCODE block");
static_assert(sizeof(vpu_mgr_open_req) == 6 * sizeof(uintptr_t), "manager open block");
