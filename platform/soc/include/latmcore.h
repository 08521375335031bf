#pragma once
// LATM/LOAS parser core: AAC access units out of AudioMuxElements, with or
// without the LOAS sync layer. Memory comes from the caller's functions.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*latm_alloc_fn)(size_t size);
typedef void (*latm_free_fn)(void* p);

enum { LATM_OK = 0, LATM_NEED_DATA = -1, LATM_BAD = -2, LATM_NOMEM = -3 };
enum { LATM_KIND_UNKNOWN = 0, LATM_KIND_LOAS = 1, LATM_KIND_RAW = 2 };

// flags: LATM_KIND_LOAS or LATM_KIND_RAW (0 detects from the first bytes).
int32_t latm_parser_init(void** parser, latm_alloc_fn alloc, latm_free_fn free, uint32_t flags,
                         uint32_t max_frame, void* reserved);
int32_t latm_parser_close(void* parser);
// One access unit from in (in_size bytes): *frame points into the parser's
// buffer (valid until the next call), *consumed bytes of in were used.
int32_t latm_parser_get_frame(void* parser, const uint8_t* in, uint32_t in_size, const uint8_t** frame,
                              uint32_t* frame_size, uint32_t* consumed);
// 2 for a LOAS stream, 1 otherwise.
int32_t latm_parser_get_header_type(void* parser);
// The AudioSpecificConfig of the current stream mux configuration.
int32_t latm_parser_get_config(void* parser, uint32_t* sample_rate, uint32_t* channels, uint32_t* object_type);
// Test seam: runs at the start of every frame request of any parser, on the
// calling thread (a request held while another thread closes the parser).
void latm_parser_set_frame_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
