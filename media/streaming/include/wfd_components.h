#pragma once
// The four OpenMAX components of the Wi-Fi Display graph in
// libwfdcomponents and the records they hand each other.
#include <OMX_Core.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

OMX_ERRORTYPE omx_vsource_component_Init(OMX_HANDLETYPE handle);
OMX_ERRORTYPE omx_vtranscoder_component_Init(OMX_HANDLETYPE handle);
OMX_ERRORTYPE omx_atranscoder_component_Init(OMX_HANDLETYPE handle);
OMX_ERRORTYPE omx_tsmuxer_component_Init(OMX_HANDLETYPE handle);

// Display capture request 0x9003 on "/dev/wdma" (eight 32-bit words).
#define WFD_WDMA_CAPTURE 0x9003u
typedef struct WfdCaptureRequest {
  uint32_t src_width;
  uint32_t src_height;
  uint32_t dst_width;
  uint32_t dst_height;
  uint32_t unused4;
  uint32_t dst_phys;  // 0: only ask for the display size (words 0-1)
  uint32_t cb_phys;   // filled by the driver
  uint32_t cr_phys;
} WfdCaptureRequest;

// One delivered capture (standard allocator; the video transcoder frees it).
typedef struct WfdCapturedFrame {
  uint32_t key_hint;
  uintptr_t planes[3];  // luma, Cb, Cr physical addresses
  uint32_t time_ms;     // since capture started
} WfdCapturedFrame;

// Payload of a video access unit buffer (video transcoder to TS muxer); the
// buffer's time stamp carries the time in ms (low word) and the picture type
// (high word, 0 for a key frame).
typedef struct WfdVideoAccessUnit {
  const uint8_t* data;
  uintptr_t length;
} WfdVideoAccessUnit;

#define WFD_TS_RING_SIZE 0x149000u
#define WFD_LPCM_RING_SIZE 61440u
#define WFD_LPCM_FRAME 1920u

#ifdef __cplusplus
}
#endif
