// LATM front end: four functions that forward to the parser core.
#include <latmcore.h>

extern "C" int32_t Latm_Init(void** parser, latm_alloc_fn alloc, latm_free_fn free, uint32_t flags,
                             uint32_t max_frame, void* reserved) {
  return latm_parser_init(parser, alloc, free, flags, max_frame, reserved);
}

extern "C" int32_t Latm_Close(void* parser) { return latm_parser_close(parser); }

extern "C" int32_t Latm_GetFrame(void* parser, const uint8_t* in, uint32_t in_size, const uint8_t** frame,
                                 uint32_t* frame_size, uint32_t* consumed) {
  return latm_parser_get_frame(parser, in, in_size, frame, frame_size, consumed);
}

extern "C" int32_t Latm_GetHeaderType(void* parser) { return latm_parser_get_header_type(parser); }

// Test seam: runs at the start of every frame request, on the calling thread.
extern "C" void latm_dmx_set_frame_hook(void (*hook)(void)) { latm_parser_set_frame_hook(hook); }
