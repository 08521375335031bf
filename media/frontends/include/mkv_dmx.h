#pragma once
// Matroska demuxer front end: records and the mapping helpers.
#include <media_readers.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mkv_open_record {
  media_host_record host;     // 0-104
  uintptr_t reserved108[5];
  void* name;                 // 128: file name; op 3000 an open host file
  uintptr_t options;          // 132
  uintptr_t video_cache;      // 136 (0 -> 520833)
  uintptr_t audio_cache;      // 140 (0 -> 520833)
  uintptr_t main_cache;       // 144 (0 -> 1024)
} mkv_open_record;
#define MKV_OPT_NO_SIZE 0x01u
#define MKV_OPT_EXACT_READ 0x02u
// Underrun-preventing packet function: a file ending inside its segment
// answers -265105 instead of the end of the file.
#define MKV_OPT_UNDERRUN 0x20u

typedef struct mkv_file_info {
  uintptr_t core_value;  // the file's overall rate in kbit/s
  uintptr_t duration_ms;
  uintptr_t file_size_lo, file_size_hi;  // words 2-3: 64-bit file size, low word first
  uintptr_t many_entries;
} mkv_file_info;

typedef struct mkv_video_entry {
  uintptr_t track, width, height, fps_x1000, fourcc;
  const uint8_t* priv;
  uintptr_t priv_size;
  uintptr_t core_instance, zero, core_value;
} mkv_video_entry;

typedef struct mkv_audio_entry {
  uintptr_t track, sample_rate, bits, channels, tag;
  const uint8_t* priv;
  uintptr_t priv_size;
  uintptr_t core_value, block_align, avg_bytes;
} mkv_audio_entry;

typedef struct mkv_subtitle_entry {
  uintptr_t track, core1, type, core3, core4;
} mkv_subtitle_entry;

typedef struct mkv_open_out {
  mkv_file_info* info;
  uintptr_t video_count;
  mkv_video_entry* video;
  mkv_video_entry* cur_video;
  uintptr_t audio_count;
  mkv_audio_entry* audio;
  mkv_audio_entry* cur_audio;
  uintptr_t subtitle_count;
  mkv_subtitle_entry* subtitle;
  mkv_subtitle_entry* cur_subtitle;
} mkv_open_out;

typedef struct mkv_packet_out {
  const uint8_t* data;
  uintptr_t size;
  uintptr_t kind;
  intptr_t time_ms;
  intptr_t duration_ms;
  const void* trailing;
} mkv_packet_out;

int32_t QVR_MKV_DMX(int32_t op, void* handle, void* in, void* out);
// Text of a result code of QVR_MKV_DMX ("unknown" for another value).
const char* mkv_dmx_err_name(int32_t code);

// Mapping helpers (FourCCs in file order, first character lowest).
uint32_t mkv_video_fourcc(const char* codec_id);
uint32_t mkv_audio_tag(const char* codec_id);
uint32_t mkv_subtitle_type(const char* codec_id);
// Frame rate x 1000 from a frame-rate value (0: none) or a default duration in ns.
uint32_t mkv_frame_rate(double frame_rate, uint64_t default_duration_ns);

// Packet size limit from the core's rate value (kbit/s), the first video
// track's width and the file size.
uint32_t mkv_packet_size_limit(uint32_t rate, uint32_t width, uint64_t file_size);

// WAVEFORMATEX of codec private data; 0 when shorter than 16 bytes.
typedef struct mkv_wave_format {
  uint32_t tag, channels, sample_rate, avg_bytes, block_align, bits;
  const uint8_t* extra;
  uint32_t extra_size;
} mkv_wave_format;
int32_t mkv_parse_waveformatex(const uint8_t* p, uint32_t size, mkv_wave_format* out);
// BITMAPINFOHEADER: width, absolute height, compression, bytes behind 40.
typedef struct mkv_bitmap_info {
  uint32_t width, height, compression;
  const uint8_t* extra;
  uint32_t extra_size;
} mkv_bitmap_info;
int32_t mkv_parse_bitmapinfo(const uint8_t* p, uint32_t size, mkv_bitmap_info* out);

#ifdef __cplusplus
}
#endif
