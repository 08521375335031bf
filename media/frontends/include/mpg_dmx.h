#pragma once
// Program-stream demuxer front end.
#include <media_readers.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpg_open_record {
  const media_ps_host_record* host;  // word 0
  void* file;                        // word 1: the player's open file (closed at close)
  void* subtitle_file;               // word 2: a second handle for the subtitle reader, or null
  uintptr_t recovery;                // word 3: bit 0 end of stream on seek failure, bit 1 saved position
  uintptr_t cache_size;              // word 4 (0 -> 65536)
} mpg_open_record;

typedef struct mpg_open_out {
  uintptr_t duration_ms;
  uintptr_t video_streams;
  uintptr_t audio_streams;
  uintptr_t subtitle_streams;
} mpg_open_out;

// In record of ops 2, 3 and 4: the caller's buffer; op 3 adds target and mode.
typedef struct mpg_unit_in {
  uint8_t* buffer;
  uintptr_t size;
  intptr_t target_ms;  // op 3
  uintptr_t mode;      // op 3
} mpg_unit_in;

// The five unit words.
typedef struct mpg_unit_out {
  uint8_t* data;
  uintptr_t size;
  uintptr_t kind;  // 1 video, 2 audio, 4 subtitle
  intptr_t time_ms;
  uintptr_t stream;
} mpg_unit_out;

int32_t QVR_MPG_DEC(int32_t op, void* handle, void* in, void* out);
// Text of a result code of QVR_MPG_DEC ("unknown" for another value).
const char* mpg_dmx_err_name(int32_t code);

#ifdef __cplusplus
}
#endif
