#pragma once
// Stand-in for the SoC vendor's AAC-LC encoder core: one ADTS frame (7-byte
// header, MPEG-2 identifier) per call of 1024 samples per channel.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Configuration words of AACEnc_Init.
typedef struct AACEncConfig {
  int32_t channels;     // 1 or 2
  int32_t sample_rate;  // Hz
  int32_t reserved2;
  int32_t reserved3;
  int32_t object_type;  // 1: AAC LC (the only one supported)
  int32_t format;       // 2: ADTS
  int32_t bit_rate;     // bit/s
} AACEncConfig;

// work: caller's zeroed work memory of at least 32768 bytes (kept, not used
// for the encoder's own state). 0 and a handle, or negative.
int32_t AACEnc_Create(void** handle, void* work, int32_t work_size);
int32_t AACEnc_Init(void* handle, const AACEncConfig* config);
// 1024 left and right samples; *length: room in out on entry, bytes written
// on return (0 while the encoder primes). 0 or negative.
int32_t AACEnc_EncodeFrame(void* handle, const int16_t* left, const int16_t* right, uint8_t* out, int32_t* length);
// Frees the encoder state (not the caller's work memory).
void AACEnc_Delete(void* handle);

#ifdef __cplusplus
}
#endif
