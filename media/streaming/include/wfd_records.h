#pragma once
// Records, vendor indices and vendor events that the Wi-Fi Display control
// library and its components exchange through the OpenMAX entries.
#include <OMX_Core.h>
#include <ortp/str_utils.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Audio codec codes (AC3 is only parsed from a sink's capabilities).
enum {
  WFD_AUDIO_CODEC_LPCM = 1600,
  WFD_AUDIO_CODEC_AAC = 1601,
  WFD_AUDIO_CODEC_AC3 = 1602,
};

// Vendor parameter and configuration indices.
#define OMX_IndexVendorWfdAudioInfo ((OMX_INDEXTYPE)0x1000002)
#define OMX_IndexVendorWfdVideoInfo ((OMX_INDEXTYPE)0x1000004)
#define OMX_IndexVendorWfdRtpSession ((OMX_INDEXTYPE)0x1000005)
#define OMX_IndexVendorWfdPause ((OMX_INDEXTYPE)0x1000006)
#define OMX_IndexWfdVideoBitrate ((OMX_INDEXTYPE)0x6000004)
#define OMX_IndexWfdKeyFrameRequest ((OMX_INDEXTYPE)0x600001D)

// Vendor events raised through the application's event handler; the sixth
// argument carries the event's data.
#define OMX_EventVendorWfdPcmRequest ((OMX_EVENTTYPE)0x7f000003)
#define OMX_EventVendorWfdCaptureStarted ((OMX_EVENTTYPE)0x7f000004)

// OMX_IndexVendorWfdAudioInfo: to the audio transcoder and the TS muxer.
typedef struct WfdAudioInfo {
  int32_t audio_codec;   // WFD_AUDIO_CODEC_*
  int32_t audio_bitrate;
  int32_t sample_rate;
  int32_t channels;
  void* audio_lock;      // the shared audio lock (an address on this host)
} WfdAudioInfo;

// OMX_IndexVendorWfdVideoInfo: to the video source and the video transcoder.
typedef struct WfdVideoInfo {
  int32_t capture_width;
  int32_t capture_height;
  int32_t output_width;
  int32_t output_height;
  int32_t video_bitrate;
  int32_t frame_rate;
  int32_t key_frame_interval;
} WfdVideoInfo;

// One queued PCM frame: an oRTP queue element whose message block comes
// first. The bytes are a private copy; the consumer frees both (standard
// allocator).
typedef struct WfdPcmFrame {
  mblk_t mblk;
  uint8_t* data;
  int32_t length;
  int32_t time_ms;  // relative time stamp
} WfdPcmFrame;

#ifdef __cplusplus
}
#endif
