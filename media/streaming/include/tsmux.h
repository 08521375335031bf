#pragma once
// The transport-stream muxer entry point of libwfdcomponents.
//
// Records are described in 32-bit words; on this host a word is
// pointer-sized, so every record below is a struct of such words in order.
#include <fio.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TSM_OP_OPEN = 0,
  TSM_OP_CLOSE = 1,
  TSM_OP_WRITE = 2,
  TSM_OP_WRITE_PCR = 3,
  TSM_OP_ADD_PROGRAM = 10,
  TSM_OP_ADD_STREAM = 11,
  TSM_OP_LAST_ERROR = 20,
};

// Open flags.
#define TSM_FLAG_APPEND 0x1u
#define TSM_FLAG_PCR_LEAD 0x2u
#define TSM_FLAG_PCR_VIDEO 0x4u
#define TSM_FLAG_SELF_WRITE 0x100u
#define TSM_FLAG_MEMORY 0x200u
#define TSM_FLAG_SINGLE_PROGRAM 0x100000u

// Stream kinds.
enum { TSM_KIND_H264 = 103, TSM_KIND_AAC = 202, TSM_KIND_AC3 = 205, TSM_KIND_LPCM = 210 };

// Error codes.
enum tsm_err {
  TSM_ERR_ALLOC = -3,
  TSM_ERR_OPEN_FILE = -4,
  TSM_ERR_SHORT_WRITE = -5,
  TSM_ERR_NO_PAT = -1004,
  TSM_ERR_NO_PMT = -1005,
  TSM_ERR_APPEND_TABLE = -1006,
  TSM_ERR_APPEND_END = -1007,  // the end of the file to append to cannot be reached
  TSM_ERR_PACKET_MODE = -3001,
  TSM_ERR_BAD_OP = -4001,
  TSM_ERR_NO_INSTANCE = -4002,
  TSM_ERR_NO_PROGRAM = -4003,
  TSM_ERR_NO_STREAM = -4004,
  TSM_ERR_FLAGS = -4006,
  TSM_ERR_SECOND_PROGRAM = -4009,
  TSM_ERR_SECOND_VIDEO = -4010,
  TSM_ERR_AUDIO_COUNT = -4011,
  TSM_ERR_KIND = -4012,
  TSM_ERR_DESCRIPTORS = -20000,
};
// Text of a TSM_ERR_* code ("unknown" for another value).
const char* tsm_err_name(int32_t code);

typedef void* (*tsm_alloc_fn)(size_t size);
typedef void (*tsm_free_fn)(void* p);
typedef int (*tsm_compare_fn)(const void* a, const void* b, size_t n);
typedef void* (*tsm_copy_fn)(void* dst, const void* src, size_t n);
typedef void* (*tsm_fill_fn)(void* p, int value, size_t n);
typedef void* (*tsm_realloc_fn)(void* p, size_t size);

// Op 0 input.
typedef struct tsm_open_record {
  const char* file_name;      // 0: or null
  uintptr_t packet_mode;      // 1: 0 188-byte packets, 1 192-byte packets
  uintptr_t flags;            // 2: TSM_FLAG_*
  uintptr_t psi_interval_ms;  // 3
  tsm_alloc_fn alloc;         // 4
  tsm_free_fn free;           // 5
  tsm_compare_fn compare;     // 6
  tsm_copy_fn copy;           // 7
  void* handed_on;            // 8: file layer slot 5 only
  tsm_fill_fn fill;           // 9
  tsm_realloc_fn realloc;     // 10
  void* reserved11[9];        // 11-19
  void* fopen;                // 20
  void* fread;                // 21
  void* fseek;                // 22
  void* ftell;                // 23
  void* fclose;               // 24
  void* feof;                 // 25
  void* fflush;               // 26
  void* fwrite;               // 27
  void* reserved28;           // 28
  void* fseek64;              // 29
  void* ftell64;              // 30
  void* reserved31[5];        // 31-35
  uintptr_t cache_size;       // 36: 0 -> 6144, below 512 -> 512
  uintptr_t pcr_lead_ms;      // 37: with TSM_FLAG_PCR_LEAD
} tsm_open_record;

// Append information table, one record per program.
typedef struct tsm_append_stream {
  uintptr_t stream_id;     // new global stream identifier
  uintptr_t stream_type;   // transport-stream stream type
  uintptr_t last_time_ms;  // last time stamp
  uintptr_t reserved;
} tsm_append_stream;
typedef struct tsm_append_program {
  uintptr_t program_number;
  tsm_append_stream* streams;
  uintptr_t stream_count;
} tsm_append_program;

// Op 0 output.
typedef struct tsm_open_output {
  void* handle;                  // 0
  tsm_append_program* append;    // 1: append mode only
  uintptr_t append_count;        // 2: number of programs
} tsm_open_output;

// Op 10 input and output.
typedef struct tsm_program_record {
  uintptr_t properties;
} tsm_program_record;
typedef struct tsm_id_output {
  uintptr_t id;
} tsm_id_output;

// Descriptor chain of op 11.
typedef struct tsm_descriptor {
  uintptr_t kind;                // 4 AVC timing and HRD, 6 LPCM audio
  uintptr_t length;
  struct tsm_descriptor* next;
  uintptr_t field[9];
} tsm_descriptor;
// Kind 4 fields: hrd_management_valid, picture_and_timing_info_present,
// 90 kHz flag, N, K, num_units_in_tick, fixed_frame_rate, temporal_poc,
// picture_to_display_conversion. Kind 6 fields: sample rate, bits (not 0
// adds 1 to the first byte), channel count.
enum { TSM_DESC_AVC_TIMING = 4, TSM_DESC_LPCM = 6 };

// Op 11 input.
typedef struct tsm_stream_record {
  uintptr_t program_number;
  uintptr_t kind;
  uintptr_t video;
  tsm_descriptor* descriptors;
} tsm_stream_record;

// Op 2 input. With TSM_FLAG_SELF_WRITE words 4 and 5 hold the low and high
// halves of a 64-bit 90 kHz time stamp. Without it, word 6 adds the part of
// the time stamp below a millisecond (0-89 ticks of 90 kHz; other values are
// ignored): an audio frame of 1024 samples at 48 kHz lasts 21.33 ms. Word 4,
// the PCR time in ms, serves key video frames without TSM_FLAG_PCR_LEAD and,
// with it, the frames of the other streams (the clock when the frame was
// made), which then carry the PCR too where waiting for their next frame
// could leave a gap above 90 ms: the video's last frame's clock, or the last
// PCR, whichever is later, moved on by that clock since. Word 7, not 0 (not
// with TSM_FLAG_SELF_WRITE): a receiver starts again at this frame (a resumed
// stream), so the PSI goes out before it whenever it last went.
typedef struct tsm_frame_record {
  uintptr_t stream_id;     // 0
  uintptr_t length;        // 1
  const void* data;        // 2
  uintptr_t time_ms;       // 3
  uintptr_t pcr_ms;        // 4
  uintptr_t key;           // 5
  uintptr_t time_sub_ms;   // 6: 90 kHz ticks
  uintptr_t restart;       // 7
  uintptr_t reserved8;
} tsm_frame_record;

// Op 3 input.
typedef struct tsm_pcr_record {
  uintptr_t program_number;
  uintptr_t reserved1;
  uintptr_t pcr_low;   // 2
  uintptr_t pcr_high;  // 3
  uintptr_t flag;      // 4
} tsm_pcr_record;

// Ops 2 and 3 output.
typedef struct tsm_write_output {
  uintptr_t produced;  // bytes of this call
  uintptr_t total;     // bytes so far
  void* address;       // memory output: this call's bytes
} tsm_write_output;

int32_t QVR_TS_MUX(int32_t op, void* handle, void* in, void* out);
extern int32_t g_tsm_lLastError;
extern int32_t g_tsm_lErrorLine;

void TSM_SetMemFuncsForAppend(void* word4);
int32_t TSM_GetAppendInfo(void* instance);

#ifdef __cplusplus
}
#endif
