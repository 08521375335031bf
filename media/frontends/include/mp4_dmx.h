#pragma once
// MP4 demuxer front end: records and the stream-record helpers.
#include <media_readers.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mp4_open_record {
  media_mp4_host_record host;  // 0-104
  uintptr_t reserved108[5];
  const char* name;            // 128
  uintptr_t opt[6];            // 132-152: 0x01 0x02 0x04 0x08 0x20 0x40
  uintptr_t reserved156;
  uintptr_t cache[3];          // 160-168: readers 2-4
  uintptr_t reserved172[5];
  uintptr_t cache1;            // 192: reader 1
} mp4_open_record;

#define MP4_INFO_WORDS 120  // 480 bytes of 32-bit words
typedef struct mp4_info_record {
  uintptr_t w[MP4_INFO_WORDS];
} mp4_info_record;
enum {
  MP4I_NAME = 0, MP4I_DURATION = 3, MP4I_PACKET = 8, MP4I_STREAMS = 10, MP4I_SEEKABLE = 11,
  MP4I_FRAGMENTED = 32, MP4I_V_COUNT = 48, MP4I_V_FIRST = 49, MP4I_V_MASK = 50, MP4I_V_WIDTH = 51,
  MP4I_V_HEIGHT = 52, MP4I_V_FOURCC = 54, MP4I_V_NAME = 55, MP4I_V_CONF = 57, MP4I_V_CONF_LEN = 58,
  MP4I_V_BITRATE = 65, MP4I_A_COUNT = 80, MP4I_A_FIRST = 81, MP4I_A_MASK = 82, MP4I_A_RATE = 84,
  MP4I_A_BITS = 85, MP4I_A_CHANNELS = 86, MP4I_A_TAG = 87, MP4I_A_NAME = 88, MP4I_A_CONF = 90,
  MP4I_A_CONF_LEN = 91, MP4I_A_BITRATE = 96, MP4I_S_FIRST = 113, MP4I_S_MASK = 114,
  // Words of the core: file size (low, high), video frame rate x 1000, audio
  // block alignment and average bytes per second; words 1 and 2 point at the
  // major brand and the writing application.
  MP4I_SIZE_LO = 4, MP4I_SIZE_HI = 5, MP4I_V_FPS = 56, MP4I_A_ALIGN = 89, MP4I_A_AVG_BYTES = 92,
};

typedef struct mp4_packet_out {
  const uint8_t* data;
  uintptr_t size;
  uintptr_t kind, stream, key, duration;  // words 2-5
  uintptr_t time_lo, time_hi;             // words 6-7: 64-bit time stamp (ms), low word first
  const void* further;                    // word 8
} mp4_packet_out;

// Growable array: begin, end, capacity in bytes, spare.
typedef struct mp4_dmx_array {
  uint8_t* begin;
  uint8_t* end;
  uint32_t capacity;
  uint32_t spare;
} mp4_dmx_array;
int32_t mp4_dmx_array_append(mp4_dmx_array* a, const void* src, uint32_t n, uint32_t granule);
int32_t mp4_dmx_array_alloc(mp4_dmx_array* a, uint32_t size, uint32_t granule);
void mp4_dmx_array_clear(mp4_dmx_array* a);
void mp4_dmx_array_lock(mp4_dmx_array* a);

typedef struct mp4_stream_format {
  // video
  int32_t width, height;
  uint32_t fourcc, bits_per_pixel, pitch, pixel_format, flags;
  // audio
  uint32_t sample_rate, bits, channels, block_align, avg_bytes, tag, valid_bits_m1;
  // extra data
  uint8_t* extra;
  int32_t extra_size;
} mp4_stream_format;

typedef struct mp4_stream {
  uint32_t kind;  // 1 video, 2 audio, 4 subtitle or text
  mp4_stream_format format;
  mp4_dmx_array samples[5];
  int64_t sample_position;
} mp4_stream;

#define MP4_MAX_STREAMS 16
typedef struct mp4_stream_table {
  mp4_stream* streams[MP4_MAX_STREAMS];
  uint32_t count;
} mp4_stream_table;

mp4_stream* mp4_format_add_stream(mp4_stream_table* t, uint32_t kind);
void mp4_format_remove_stream(mp4_stream_table* t);
// Fixes up a video or audio format as a stream record holds it.
void mp4_format_video_fixup(mp4_stream_format* f, uint32_t compression, int32_t height);
void mp4_format_audio_fixup(mp4_stream_format* f);
int32_t mp4_packet_format_extra(mp4_stream_format* f, uint32_t size);
void mp4_packet_format_clear(mp4_stream_format* f);
void mp4_format_prepair_stream(mp4_stream* s);
int32_t mp4_dmx_common_init(void);
uint32_t mp4_upper_fourcc(uint32_t fourcc);
const char* mp4_audio_codec_name(uint32_t tag);
const char* mp4_video_codec_name(uint32_t fourcc);

int32_t QVR_MP4_DMX(int32_t op, void* handle, void* in, void* out);
// Text of a result code of QVR_MP4_DMX ("unknown" for another value).
const char* mp4_dmx_err_name(int32_t code);

#ifdef __cplusplus
}
#endif
