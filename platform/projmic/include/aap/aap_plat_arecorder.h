#ifndef AAP_PLAT_ARECORDER_H
#define AAP_PLAT_ARECORDER_H
/*
 * Microphone recorder of the projection core (libprojmic). Handles are
 * nonzero 32-bit ids. Reads block until `length` bytes were recorded.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 144 bytes, zero-filled before use. */
typedef struct AAPRecorderConfig {
  uint32_t format;     /* 1 to 4; 4 is 8-bit PCM, the others 16-bit */
  uint32_t channels;
  uint32_t sample_rate; /* Hz */
  uint8_t interleave;
  char name[131];
} AAPRecorderConfig;

#ifdef __cplusplus
static_assert(sizeof(AAPRecorderConfig) == 144, "AAPRecorderConfig is 144 bytes");
#else
_Static_assert(sizeof(AAPRecorderConfig) == 144, "AAPRecorderConfig is 144 bytes");
#endif

/* 0 and a nonzero handle on success. */
int32_t aap_plat_arecorder_init(AAPRecorderConfig* psConfig, uint32_t* puiHandle);
/* 0 once the buffer holds `length` bytes; anything else ends reading. */
int32_t aap_plat_arecorder_read_data(uint32_t uiHandle, uint8_t* pucBuffer, uint32_t uiLength);
/* Negative on failure. */
int32_t aap_plat_arecorder_uninit(uint32_t uiHandle);

#ifdef __cplusplus
}
#endif

#endif /* AAP_PLAT_ARECORDER_H */
