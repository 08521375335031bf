#pragma once
// The Wi-Fi Display source control library: the configuration the service
// fills and the calls it makes through one session.
#include <ortp/ortp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WfdSourceConfig {
  int32_t reserved;
  int32_t video_bitrate;       // bit/s
  int32_t frame_rate;          // frames per second
  int32_t key_frame_interval;  // frames
  int32_t capture_width;       // as the display DMA reports it
  int32_t capture_height;
  int32_t output_width;        // encoded picture
  int32_t output_height;
  int32_t audio_codec;         // WFD_AUDIO_CODEC_LPCM or _AAC
  int32_t audio_bitrate;       // bit/s
  int32_t sample_rate;         // Hz
  int32_t channel_count;
  RtpSession* rtp_session;     // set by Setup_RTP_Session, cleared by Stop
  OrtpEvQueue* rtp_event_queue;
} WfdSourceConfig;

int32_t QVR_WFD_SOURCE_Init(WfdSourceConfig* config);
// -1 when the session cannot be made (the local port in use, a sink address
// that does not resolve); the configuration keeps no session then.
int32_t QVR_WFD_SOURCE_Setup_RTP_Session(WfdSourceConfig* config, int32_t local_rtp_port,
                                         const char* sink_address, int32_t sink_rtp_port);
int32_t QVR_WFD_SOURCE_Start(void);
int32_t QVR_WFD_SOURCE_Stop(WfdSourceConfig* config);
int32_t QVR_WFD_SOURCE_Pause(int32_t pause);
int32_t QVR_WFD_SOURCE_Video_Recovery(void);
int32_t QVR_WFD_SOURCE_SetRTPSession(RtpSession* session);
int32_t QVR_WFD_SOURCE_SendVideoInfo(void);
int32_t QVR_WFD_SOURCE_SendAudioInfo(void);
// The third value (the caller's time stamp) is ignored.
int32_t QVR_WFD_SOURCE_WriteAudioFrame(const void* data, int32_t length, int64_t time_stamp);
int32_t QVR_WFD_SOURCE_SetBitrate(int32_t bitrate);
int32_t QVR_WFD_SOURCE_GetBitrate(void);

#ifdef __cplusplus
}
#endif
