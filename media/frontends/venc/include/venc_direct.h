#pragma once
// libvencdirect: a stateful H.264 (also MPEG-4 and H.263) encoder over
// libvencvpu, loaded by name by the Wi-Fi Display transcoder. One instance
// per process; one thread drives it. Pictures are handed back in place,
// inside a mapping of the "video" region when there is one. A close (or an
// init, which closes first) from another thread ends the VPU wait of an
// encode in progress and waits for it; encodes that start meanwhile answer
// -1 (no instance).
//
// Records are 32-bit words on the board; here each word is pointer-sized.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Codecs of the settings record.
enum { VENC_DIRECT_H263 = 0, VENC_DIRECT_MPEG4 = 1, VENC_DIRECT_H264 = 2 };

// Settings of ENCODER_INIT.
typedef struct venc_direct_settings {
  uintptr_t codec;         // 0: VENC_DIRECT_*
  uintptr_t width;         // 1
  uintptr_t height;        // 2
  uintptr_t frame_rate;    // 3
  uintptr_t bit_rate;      // 4: kbit/s
  uintptr_t key_interval;  // 5
  uintptr_t kept6;         // 6-8: kept, not used (8 is kept times 8)
  uintptr_t kept7;
  uintptr_t kept8;
  uintptr_t start_code;  // 9: 1 keeps the 4-byte start codes
  uintptr_t wfd;         // 10: stream for the Wi-Fi Display source
} venc_direct_settings;

// Input of ENCODER_ENC.
typedef struct venc_direct_input {
  uintptr_t frame;           // 0: copy 0: points to the luma's physical address; copy 1: the raw picture
  uintptr_t copy;            // 1
  uintptr_t unused2;
  uintptr_t passthrough;     // 3: returned in output word 3
  uintptr_t key_request;     // 4
  uintptr_t unused5;
  uintptr_t new_frame_rate;  // 6: 0 = no change
  uintptr_t new_bit_rate;    // 7: kbit/s, 0 = no change
  uintptr_t unused8;
} venc_direct_input;

// Output of ENCODER_ENC and QVR_VENC_Enc (zeroed on every call).
typedef struct VencH264EncodeOutput {
  uintptr_t addr;         // 0: process address of the data
  uintptr_t phys;         // 1
  uintptr_t type;         // 2: 0 I, 1 P
  uintptr_t passthrough;  // 3
  uintptr_t header_len;   // 4: header calls
  uintptr_t pic_len;      // 5: encode calls
  uintptr_t zero6;
  uintptr_t zero7;
} VencH264EncodeOutput;
typedef VencH264EncodeOutput venc_direct_output;

typedef struct VencH264InitParams {
  uintptr_t width;
  uintptr_t height;
  uintptr_t bit_rate;  // bit/s
  uintptr_t frame_rate;
  uintptr_t key_interval;
  uintptr_t wfd;
} VencH264InitParams;

typedef struct VencH264EncodeInput {
  uintptr_t frame;  // 0
  uintptr_t unused1;
  uintptr_t copy;            // 2
  uintptr_t new_bit_rate;    // 3: kbit/s, 0 = no change
  uintptr_t key_request;     // 4
  uintptr_t new_frame_rate;  // 5
} VencH264EncodeInput;

int32_t QVR_VENC_Init_H264(const VencH264InitParams* params);
int32_t QVR_VENC_Enc(const VencH264EncodeInput* in, VencH264EncodeOutput* out);
int32_t QVR_VENC_Close(void);

int32_t ENCODER_INIT(const venc_direct_settings* settings);
int32_t ENCODER_ENC(const venc_direct_input* in, venc_direct_output* out);
int32_t ENCODER_CLOSE(void);
// Debug dump of a stream's first bytes (error priority).
void Display_Stream(const uint8_t* bytes, int32_t length);

#ifdef __cplusplus
}
#endif
