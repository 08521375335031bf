#pragma once
// libvencvpu: the VPU encoder through the kernel driver's "/dev/vpu_enc" and
// "/dev/vpu_mgr". One open encoder per process, in library-wide state; one
// thread drives it, another may close it (below).
//
// Records and driver blocks are the caller's and the driver's 32-bit words;
// on this host a word is pointer-sized. Each is a struct with named fields in
// word order; unnamed words are `reserved*`.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VENC_OP_INIT = 0, VENC_OP_CLOSE = 1, VENC_OP_SEQ_HEADER = 2, VENC_OP_ENCODE = 3 };
// The VPU's codec numbers.
enum { VENC_CODEC_H264 = 0, VENC_CODEC_MPEG4 = 3, VENC_CODEC_H263 = 4 };
// Change flags of an encode.
enum { VENC_CHANGE_NONE = 0x21, VENC_CHANGE_BITRATE = 0x23, VENC_CHANGE_FRAMERATE = 0x25 };
// Results.
enum { VENC_ERR_DEVICE = -10000, VENC_ERR_HANGUP = 16, VENC_ERR_WRAP = -10 };

// Op 0's record (the direct encoder's instance starts with it).
typedef struct venc_vpu_init_rec {
  uintptr_t reserved0;
  uintptr_t codec;         // 1: VENC_CODEC_*
  uintptr_t width;         // 2
  uintptr_t height;        // 3
  uintptr_t frame_rate;    // 4
  uintptr_t bit_rate;      // 5: kbit/s
  uintptr_t key_interval;  // 6
  uintptr_t driver_value;  // 7: passed on in INIT word 19
  uintptr_t reserved8[3];  // 8-10
  uintptr_t kept11;        // 11-13: kept by the caller, not read
  uintptr_t kept12;
  uintptr_t kept13;
  uintptr_t wfd;  // 14: stream for the Wi-Fi Display source
} venc_vpu_init_rec;

// Op 0's second record.
typedef struct venc_vpu_init_opts {
  uintptr_t start_code;  // 0: 1 keeps the 4-byte start codes of H.264
} venc_vpu_init_opts;

// Op 2's request.
typedef struct venc_vpu_header_req {
  uintptr_t buf_phys;   // 0 out
  uintptr_t buf_kaddr;  // 1 out
  uintptr_t buf_size;   // 2 in (0: 0x19000) / out
  uintptr_t addr;       // 3 out: process address of the header
  uintptr_t len;        // 4 out
} venc_vpu_header_req;

// Op 3's input.
typedef struct venc_vpu_enc_in {
  uintptr_t reserved0;
  uintptr_t luma;            // 1: physical addresses of the planes
  uintptr_t cb;              // 2
  uintptr_t cr;              // 3
  uintptr_t change_flags;    // 4: VENC_CHANGE_*
  uintptr_t new_bit_rate;    // 5: kbit/s
  uintptr_t new_frame_rate;  // 6
  uintptr_t quantiser;       // 7: used only at bit rate 0
  uintptr_t reserved8[2];    // 8-9
  uintptr_t key_request;     // 10: low byte 1 = an I picture
} venc_vpu_enc_in;

// Op 3's output.
typedef struct venc_vpu_enc_out {
  uintptr_t addr;         // 0: process address of the picture
  uintptr_t len;          // 1
  uintptr_t untouched2;   // 2-3: left as they were
  uintptr_t untouched3;
  uintptr_t type;         // 4: 0 I, 1 P
} venc_vpu_enc_out;

// (op, ignored word, record, second record) -> result. Op 1 (close) and
// op 0 (init, which closes first) may come from another thread while an op 2
// or 3 is in progress: its wait for the driver ends (the command counts as
// never completed) and the close waits for it to return; ops that start
// meanwhile answer -1 (no encoder).
int32_t venc_vpu(int32_t op, uintptr_t ignored, void* record, void* second);
// For a closer on another thread before its own calls are waited for: ends
// the driver wait of a call in progress as above, and every command of a
// call already inside fails the same way until the next init or close.
void venc_vpu_wake(void);

// which 1: process address of the bitstream buffer; else its physical address.
uintptr_t vpu_get_BitstreamBufAddr(int32_t which);
// Physical address of an address inside the stream output / header buffer:
// kind 2 = a kernel address, else a process address.
uintptr_t vpu_getStreamOutPhyAddr(uintptr_t address, int32_t kind);
uintptr_t vpu_getSeqHeaderPhyAddr(uintptr_t address, int32_t kind);

#ifdef __cplusplus
}
#endif
