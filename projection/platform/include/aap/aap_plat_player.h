#ifndef AAP_PLAT_PLAYER_H
#define AAP_PLAT_PLAYER_H
/*
 * Platform players of the projection core: the video player on the media
 * codec (libprojvideo) and the audio player adapter that hands audio to the
 * application's Java players (libprojaudio). Handles are 32-bit ids, 0 none.
 * Buffers are borrowed for the call.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Player status events (never reported by these players). */
typedef enum AAPPlayer_Events {
  AAP_PLAYER_EVENT_ERROR = 0,
  AAP_PLAYER_EVENT_READY = 1,
  AAP_PLAYER_EVENT_PAUSED = 2,
  AAP_PLAYER_EVENT_PLAYING = 3,
  AAP_PLAYER_EVENT_INPUT_BUFFER = 4,
  AAP_PLAYER_EVENT_IDLE = 5
} AAPPlayer_Events;

typedef void (*AAPPlayerStatusCb)(AAPPlayer_Events eEvent, uint32_t uiValue, void* pvData,
                                  void* pvUser);

/* 56 bytes of 32-bit words. */
typedef struct AAPVideoConfig {
  uint32_t frame_rate;
  uint32_t video_width;
  uint32_t video_height;
  uint32_t display_width;
  uint32_t display_height;
  uint32_t width_margin;
  uint32_t height_margin;
  uint32_t density;
  uint32_t real_density;
  uint32_t decoder_additional_depth;
  uint32_t codec; /* 4: H.264 */
  uint32_t reserved;
  uint32_t window[2]; /* 64-bit window value; window[0] is the native window handle */
} AAPVideoConfig;

typedef struct AAPAudioConfig {
  uint32_t channels;        /* 1 or 2 */
  uint32_t sample_rate;     /* 16000 or 48000 */
  uint32_t bits_per_sample; /* 16 or 32 */
  uint32_t audio_type;      /* 1 AAC-LC, 2 AAC-LC in ADTS, 3 PCM */
  uint32_t stream_type;     /* 0xA03 media, 0xA02 guidance, 0xA04 system */
} AAPAudioConfig;

#ifdef __cplusplus
static_assert(sizeof(AAPVideoConfig) == 56, "AAPVideoConfig is 56 bytes");
static_assert(sizeof(AAPAudioConfig) == 20, "AAPAudioConfig is five words");
#else
_Static_assert(sizeof(AAPVideoConfig) == 56, "AAPVideoConfig is 56 bytes");
_Static_assert(sizeof(AAPAudioConfig) == 20, "AAPAudioConfig is five words");
#endif

/* Video: 0 success, 0x101 invalid handle or parameters, 0x102 mutex,
 * condition or thread creation failed, -1 codec, surface or state errors. */
int32_t aap_plat_vplayer_init(uint32_t* puiHandle, AAPPlayerStatusCb fpStatus, void* pvUser,
                              AAPVideoConfig* psConfig);
int32_t aap_plat_vplayer_play(uint32_t uiHandle);
int32_t aap_plat_vplayer_process_data(uint32_t uiHandle, uint8_t* pucData, uint32_t uiLength,
                                      uint64_t ulTimeUs);
int32_t aap_plat_vplayer_update_info(uint32_t uiHandle, void* pvInfo, uint32_t uiLength);
int32_t aap_plat_vplayer_stop(uint32_t uiHandle);
int32_t aap_plat_vplayer_deinit(uint32_t uiHandle);

/* Audio: 0 success, -1 invalid handle or a missing Java piece, else the
 * Java method's result. */
int32_t aap_plat_aplayer_init(uint32_t* puiHandle, AAPAudioConfig* psConfig,
                              AAPPlayerStatusCb fpStatus, void* pvUser);
int32_t aap_plat_aplayer_process_data(uint32_t uiHandle, uint8_t* pucData, uint32_t uiLength,
                                      uint64_t ulTimeUs); /* the time is not passed on */
int32_t aap_plat_aplayer_play(uint32_t uiHandle);
int32_t aap_plat_aplayer_pause(uint32_t uiHandle);
int32_t aap_plat_aplayer_stop(uint32_t uiHandle);
int32_t aap_plat_aplayer_deinit(uint32_t* puiHandle);

#ifdef __cplusplus
}
#endif

#endif /* AAP_PLAT_PLAYER_H */
