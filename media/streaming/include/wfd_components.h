#pragma once
// The four OpenMAX components of the Wi-Fi Display graph in
// libwfdcomponents and the records they hand each other.
#include <OMX_Core.h>
#include <ortp/str_utils.h>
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

// An audio frame on the audio transcoder's queue (an oRTP message block):
// reserved1 holds the byte count, reserved2 the time stamp in ms since
// capture started, and ttl_or_hl the rest of the time stamp below a
// millisecond in 90 kHz ticks (0-89), so that frames of 1024 samples step by
// exactly 1920 ticks.
static inline void wfd_audio_frame_set_time(mblk_t* m, int64_t ticks90) {
  if (ticks90 < 0) ticks90 = 0;
  m->reserved2 = (uint32_t)(ticks90 / 90);
  m->ttl_or_hl = (uint8_t)(ticks90 % 90);
}
static inline int64_t wfd_audio_frame_time(const mblk_t* m) {
  return (int64_t)m->reserved2 * 90 + (m->ttl_or_hl < 90 ? m->ttl_or_hl : 0);
}
// timestamp.tv_sec holds 1 + the time (ms since capture started) at which
// the frame was whole: the arrival of the PCM that completed it, the capture
// clock when the frame was made. Between video frames the TS muxer moves the
// PCR on by it. -1 when the frame does not say.
static inline void wfd_audio_frame_set_made(mblk_t* m, int64_t ms) {
  m->timestamp.tv_sec = (time_t)(ms < 0 ? 1 : ms + 1);
}
static inline int64_t wfd_audio_frame_made(const mblk_t* m) { return (int64_t)m->timestamp.tv_sec - 1; }

// Every presentation time stamp is the capture time plus this decoding lead,
// and the PCR carries the capture clock, so each frame is whole in the sink
// this long before it is due. What a frame can lag behind its time stamp
// when its last byte leaves: an AAC frame is complete a frame (21.3 ms) after
// its first sample, PCM may come up to a frame late before its stamps move
// on, and the audio transcoder looks for PCM every 10 ms: about 55 ms for
// audio (the bench scenario measures it: 36 ms, 55 ms with a client that
// sent late), a few ms for video. The rest is margin for a busy machine.
#define WFD_DECODING_LEAD_MS 100u

// The RTP library's log lines go to the platform log (tag: its domain). A
// line it repeats, such as a send error per packet to a sink whose address
// is gone, is logged when it starts, then counted once a second, and its
// end is logged once a packet goes out again (wfd_rtp_log_sent). Installed
// after ortp_init.
void wfd_rtp_log_install(void);
void wfd_rtp_log_sent(void);

#define WFD_TS_RING_SIZE 0x149000u
#define WFD_LPCM_RING_SIZE 61440u
#define WFD_LPCM_FRAME 1920u

#ifdef __cplusplus
}
#endif
