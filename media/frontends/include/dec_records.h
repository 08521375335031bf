#pragma once
// Records of the decoder front ends. Words are pointer-sized (byte offset B
// = word B/4).
#include <media_entry.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// PCM record shared by the audio decoders (words 0, 24, 27, 28, 29).
typedef struct media_pcm_record {
  void* out;              // word 0: interleaved output, or the left/mono channel
  void* right;            // word 1: right channel (planar stereo)
  uintptr_t reserved2[22];
  uintptr_t sample_rate;  // word 24 (byte 96)
  uintptr_t reserved25;
  uintptr_t interleaved;  // word 26 (byte 104): 0 planar, 1 interleaved
  uintptr_t channels;     // word 27 (byte 108)
  uintptr_t samples;      // word 28 (byte 112): per channel per frame
  uintptr_t bits;         // word 29 (byte 116): 16 or 24
} media_pcm_record;

// ---- Vorbis -----------------------------------------------------------------
typedef struct vorbis_init_record {
  const uint8_t* headers;   // word 0: identification, comment, setup back to back
  uintptr_t length;         // word 1
  uintptr_t reserved2;
  media_pcm_record* pcm;    // word 3
  uintptr_t downmix;        // word 4
  media_alloc_fn alloc;     // word 5
  media_free_fn free;       // word 6
  void* reserved7;
  media_fill_fn fill;       // word 8
} vorbis_init_record;
typedef struct media_packet_in {
  const uint8_t* data;  // word 0
  uintptr_t length;     // word 1
} media_packet_in;

#define VORBIS_CONVBUFFER_SAMPLES 24576
int32_t QVR_VORBIS_DEC(int32_t op, void* slot, void* in, void* out);
extern int16_t convbuffer[VORBIS_CONVBUFFER_SAMPLES];
extern media_free_fn zdr_ogg_free;
extern media_fill_fn zdr_ogg_memset;
extern const int32_t VORBIS_6CH_2[2][8];

// ---- Layer II ---------------------------------------------------------------
typedef struct mp2_stream_record {
  const uint8_t* data;    // word 0: next input byte
  uintptr_t available;    // word 1
  uintptr_t sample_rate;  // word 2
  uintptr_t channels;     // word 3
  uintptr_t reserved4[2];
  void* context;          // word 6: written by init
} mp2_stream_record;
typedef struct mp2_init_record {
  uintptr_t reserved0[2];
  mp2_stream_record* stream;  // word 2
  media_pcm_record* pcm;      // word 3
  uintptr_t reserved4;
  media_alloc_fn alloc;       // word 5
  media_free_fn free;         // word 6
  void* further;              // word 7: required, never called
  media_fill_fn fill;         // word 8
  uintptr_t reserved9[8];
  uintptr_t status_option;    // word 17
} mp2_init_record;
int32_t QVR_MP2_DEC(int32_t op, void* handle, void* in, void* out);

// ---- WMV7/8 (planes packed: luma stride = width, chroma stride = width/2) -----------------------------------------------------------------
typedef struct wmv_init_record {
  media_wmv_mem_table mem;  // words 0-5
  uintptr_t fourcc;         // word 6: "WMV1" or "WMV2" (file order)
  uintptr_t width;          // word 7
  uintptr_t height;         // word 8
  const uint8_t* extra;     // word 9: codec private data
  uintptr_t extra_size;     // word 10
} wmv_init_record;
typedef struct wmv_decode_out {
  uintptr_t* planes;   // word 0: three words receive Y, U, V
  intptr_t type;       // word 1: 0 intra, nonzero predicted
  intptr_t status;     // word 2: 1 decoded, -1 not
} wmv_decode_out;
int32_t QVR_WMV78_DEC(int32_t op, void* handle, void* in, void* out);
void freeFrame(void* p);
int32_t Video_Proc(int32_t op, void* handle, void* in, void* out);
extern media_alloc_fn WMV78_malloc;
extern media_free_fn WMV78_free;
extern media_copy_fn WMV78_memcpy;
extern media_fill_fn WMV78_memset;
extern media_realloc_fn WMV78_realloc;
extern media_copy_fn WMV78_memmove;

#ifdef __cplusplus
}
#endif
