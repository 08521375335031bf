/*
 * Describes an opened display: its fixed geometry and timing, and the function pointers through
 * which a caller posts gralloc buffers to it.
 */
#pragma once
// Framebuffer device of the allocator module.
#include <hardware/gralloc.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct framebuffer_device_t {
  struct hw_device_t common;
  // The const members cannot be assigned once the object exists, so an implementation has to
  // supply them when it initializes the structure.
  const uint32_t flags;
  const uint32_t width;
  const uint32_t height;
  const int stride;
  const int format;
  const float xdpi;
  const float ydpi;
  const float fps;
  const int minSwapInterval;
  const int maxSwapInterval;
  int reserved[8];
  int (*setSwapInterval)(struct framebuffer_device_t* window, int interval);
  int (*setUpdateRect)(struct framebuffer_device_t* window, int left, int top, int width, int height);
  int (*post)(struct framebuffer_device_t* dev, buffer_handle_t buffer);
  int (*compositionComplete)(struct framebuffer_device_t* dev);
  void* reserved_proc[8];
} framebuffer_device_t;

#ifdef __cplusplus
}
#endif
