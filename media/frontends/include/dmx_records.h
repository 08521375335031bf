#pragma once
// Records the demuxer front ends read and write, beyond media_entry.h.
// Words are pointer-sized (byte offset B = word B/4).
#include <media_entry.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Transport stream -------------------------------------------------------
typedef struct ts_open_record {
  const char* name;          // byte 0
  uintptr_t reserved4[2];
  uintptr_t options;         // byte 12: 0x1000 open without the read size
  media_host_record host;    // bytes 16-120
  uintptr_t reserved124[6];  // 124-144
  uintptr_t read_size;       // 148: 0 -> 262144, else at least 512
} ts_open_record;
#define TS_OPT_NO_READ_SIZE 0x1000u
// Open output: instance, stream count, duration (ms).
typedef struct ts_open_out {
  void* instance;
  uintptr_t streams;
  uintptr_t duration_ms;
} ts_open_out;
// Packet output of op 4: data, size, stream index, kind (1 video, 2 audio,
// 4 subtitle), time stamp in ms (-1 unknown), key flag, the stream's flags.
typedef struct dmx_packet_out {
  const uint8_t* data;
  uintptr_t size;
  uintptr_t stream;
  uintptr_t kind;
  intptr_t time_ms;
  uintptr_t key;
  uintptr_t flags;
} dmx_packet_out;
// The transport-stream core's codec numbers (op 101 copies its bits to the
// current video stream when the number lies in 3 ... 8).
int32_t ts_core_codec_number(const char* codec_name);

int32_t QVR_TS_DMX(int32_t op, void* instance, void* in, void* out);
// Text of a result code of QVR_TS_DMX ("unknown" for another value).
const char* ts_dmx_err_name(int32_t code);
extern int32_t g_tsd_lLastError;
extern int32_t g_tsd_lErrorLine;

// ---- AVI --------------------------------------------------------------------
typedef struct avi_open_record {
  media_host_record host;    // bytes 0-104
  uintptr_t reserved108[5];  // 108-124
  const char* name;          // 128
  uintptr_t read_size;       // 132: 0 -> 4096, below 512 -> 512
  uintptr_t options;         // 136: 0x10 never seek to the end; 0x200 seek retry
} avi_open_record;
#define AVI_OPT_NO_SEEK_TO_EOF 0x10u
#define AVI_OPT_SEEK_RETRY 0x200u
// A video (36 bytes) or audio (44 bytes) entry of the core's tables.
typedef struct avi_video_entry {
  uint32_t number;  // from 10
  uint32_t fourcc;
  uint32_t width, height;
  uint32_t fps_x1000;
  uint32_t duration_ms;
  uint32_t stream;  // core stream index
  uint32_t extra_size;
  uint32_t frames;
} avi_video_entry;
typedef struct avi_audio_entry {
  uint32_t number;  // from 30
  uint32_t tag;     // wave-format tag
  uint32_t sample_rate, channels, bits, block_align, avg_bytes;
  uint32_t duration_ms;
  uint32_t stream;
  uint32_t extra_size;
  uint32_t reserved;
} avi_audio_entry;
// Open output: stream counts, tables, duration.
typedef struct avi_open_out {
  uintptr_t video_count;
  avi_video_entry* video;
  uintptr_t audio_count;
  avi_audio_entry* audio;
  uintptr_t duration_ms;
} avi_open_out;

int32_t QVR_AVI_DMX(int32_t op, void* handle, void* in, void* out);
const char* avi_dmx_err_name(int32_t code);
extern int32_t g_nLastError;

// ---- FLV --------------------------------------------------------------------
typedef struct flv_open_record {
  media_host_record host;    // 0-104
  uintptr_t reserved108[5];
  const char* name;          // 128
  uintptr_t options;         // 132: 0x1 separate audio reader, 0x2 caller buffer, 0x4 core reader
} flv_open_record;
#define FLV_OPT_AUDIO_READER 0x1u
#define FLV_OPT_CALLER_BUFFER 0x2u
#define FLV_OPT_CORE_READER 0x4u
typedef struct flv_open_out {
  uintptr_t streams;     // 0x1 video, 0x2 audio
  uintptr_t duration_ms;
  uintptr_t video_codec;  // FLV codec id
  uintptr_t audio_format; // FLV sound format
} flv_open_out;
typedef struct flv_packet_out {
  const uint8_t* data;
  uintptr_t size;
  uintptr_t kind;        // 1 video, 2 audio
  uintptr_t time_ms;     // relative to the first tag
  uintptr_t zero[2];
} flv_packet_out;

int32_t QVR_FLV_DMX(int32_t op, void* handle, void* in, void* out);
const char* flv_dmx_err_name(int32_t code);
extern int32_t g_flvd_lLastError;
extern int32_t g_flvd_lErrorLine;

#ifdef __cplusplus
}
#endif
