#pragma once
// Container cores of the demuxer libraries: demux over the caller's read and
// seek functions (the front end's file layer or readers), never a file of
// their own. Times are in milliseconds.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AVDMX_OK = 0, AVDMX_EOF = -1, AVDMX_ERR = -2, AVDMX_NOMEM = -3 };
enum { AVDMX_KIND_OTHER = 0, AVDMX_KIND_VIDEO = 1, AVDMX_KIND_AUDIO = 2, AVDMX_KIND_SUBTITLE = 4 };
// Whence value asking the seek function for the input's size.
#define AVDMX_SEEK_SIZE 0x10000

typedef struct avdmx_io {
  void* opaque;
  // Bytes read (0 at the end), negative on error.
  int32_t (*read)(void* opaque, uint8_t* buf, int32_t size);
  // New position (SEEK_SET, SEEK_CUR, SEEK_END) or the size; negative on error.
  int64_t (*seek)(void* opaque, int64_t pos, int whence);
  // Nonzero once the caller is closing the input: the core stops where it
  // waits or loops, as after a read error. May be null.
  int (*stopped)(void* opaque);
} avdmx_io;

typedef struct avdmx_stream {
  int32_t index;
  int32_t kind;            // AVDMX_KIND_*
  int32_t codec_id;        // the core's codec number
  const char* codec_name;  // short codec name
  uint32_t codec_tag;      // FourCC or wave-format tag as stored in the file (0: none)
  int32_t width, height;
  int32_t fps_num, fps_den;  // 0/0 when unknown
  int32_t sample_rate, channels, bits_per_sample, block_align;
  int64_t bit_rate;
  int64_t duration_ms;     // -1 when unknown
  int64_t start_ms;        // the stream's first time, INT64_MIN when unknown
  const uint8_t* extra;    // codec configuration
  int32_t extra_size;
} avdmx_stream;

typedef struct avdmx_packet {
  const uint8_t* data;  // valid until the next read, seek or close
  int32_t size;
  int32_t stream;
  int64_t pts_ms, dts_ms;  // INT64_MIN when unknown
  int32_t key;
  int64_t pos;          // byte offset in the input, -1 when unknown
} avdmx_packet;

typedef struct avdmx_core avdmx_core;

// format: the container's short name; null takes the library's own.
int32_t avdmx_open(avdmx_core** out, const avdmx_io* io, const char* format);
// For a second core on an input another core has opened already: the
// streams come from the container's headers only (no probing of packets),
// enough to read packets.
int32_t avdmx_open_packets(avdmx_core** out, const avdmx_io* io, const char* format);
void avdmx_close(avdmx_core* c);
int32_t avdmx_stream_count(const avdmx_core* c);
const avdmx_stream* avdmx_stream_at(const avdmx_core* c, int32_t i);
int64_t avdmx_duration_ms(const avdmx_core* c);
// The input's first time (ms, as packets carry it) that seek targets count
// from; 0 when unknown.
int64_t avdmx_start_ms(const avdmx_core* c);
// AVDMX_OK, AVDMX_EOF or AVDMX_ERR.
int32_t avdmx_read(avdmx_core* c, avdmx_packet* pkt);
// Takes over the packet of the last read: its data stays valid until
// avdmx_release, whatever the core reads meanwhile. Null without memory.
typedef struct avdmx_held avdmx_held;
avdmx_held* avdmx_hold(avdmx_core* c);
void avdmx_release(avdmx_held* h);
// The same into a held packet no longer needed (its packet is dropped), so
// a caller holding one packet at a time allocates nothing per packet; null h
// is avdmx_hold. Returns h, or null without memory.
avdmx_held* avdmx_hold_into(avdmx_core* c, avdmx_held* h);
// The held packet's fields (its data valid while it is held).
avdmx_packet avdmx_held_packet(const avdmx_held* h);
// Bytes a seek may read by default while it looks for its key frame (a file
// without an index is sought by reading).
#define AVDMX_SEEK_SCAN_BYTES (64 * 1024 * 1024)
// Seeks to the key frame at or before ms (from the start of the input) of the
// seek stream (below); with forward != 0 to
// the first one at or after ms. A seek past the last key frame lands on the
// last. The next reads hand out that key frame first of its stream, audio
// from its first frame at or after the key frame's time and other video from
// a key frame. Found by reading: a coarse position (the container's index, a
// byte estimate, else the start) and a scan from there. AVDMX_ERR when the
// key frame is not found within the scan limit (reads then go on from where
// the scan stopped).
int32_t avdmx_seek(avdmx_core* c, int64_t ms, int32_t forward);
// Names the stream seeks find their key frame in (a stream index; -1: the
// first video stream read, else the first audio stream).
int32_t avdmx_set_seek_stream(avdmx_core* c, int32_t stream);
// The bytes one seek may read (at least 64 KiB).
int32_t avdmx_set_seek_scan_limit(avdmx_core* c, int64_t bytes);
// The time (ms, as packets carry it) of the key frame the last seek landed
// on; INT64_MIN before a seek or after one that failed.
int64_t avdmx_seek_landing_ms(const avdmx_core* c);
// Adds a key-frame entry (byte position of its cluster or chunk, time in ms)
// to a stream's seek index.
int32_t avdmx_add_index_entry(avdmx_core* c, int32_t stream, int64_t pos, int64_t ms);
// Drops (discard != 0) or keeps a stream's packets; dropped ones are skipped
// without reading their data where the container allows.
int32_t avdmx_set_discard(avdmx_core* c, int32_t stream, int32_t discard);
// direct != 0: packet data goes from the caller's read function straight
// into the packet, not through the core's own buffer (for a caller whose
// read function is a cache already); every seek reaches the caller.
int32_t avdmx_read_direct(avdmx_core* c, int32_t direct);
// A container-level metadata value (e.g. "major_brand"), null when absent.
const char* avdmx_metadata(const avdmx_core* c, const char* key);
// The library's own container name.
const char* avdmx_default_format(void);

#ifdef __cplusplus
}
#endif
