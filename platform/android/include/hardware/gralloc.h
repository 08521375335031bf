/*
 * Defines the function tables and constants shared by a graphics allocator and its callers. The
 * allocation device creates and frees buffers as handles; the module registers a handle and locks
 * it to give an address for pixel access. Usage flags passed to alloc and lock say how the buffer
 * will be used.
 */
#pragma once
// Graphics memory allocator module and its allocation device.
#include <cutils/native_handle.h>
#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRALLOC_HARDWARE_MODULE_ID "gralloc"
#define GRALLOC_HARDWARE_FB0 "fb0"
#define GRALLOC_HARDWARE_GPU0 "gpu0"

// Software read and write use are 4-bit fields, not single flags: OFTEN (3) contains RARELY's bit
// (2), so mask first and compare. For example, 0x33 & GRALLOC_USAGE_SW_READ_MASK is 3, read often.
enum {
  GRALLOC_USAGE_SW_READ_RARELY = 0x00000002,
  GRALLOC_USAGE_SW_READ_OFTEN = 0x00000003,
  GRALLOC_USAGE_SW_READ_MASK = 0x0000000F,
  GRALLOC_USAGE_SW_WRITE_RARELY = 0x00000020,
  GRALLOC_USAGE_SW_WRITE_OFTEN = 0x00000030,
  GRALLOC_USAGE_SW_WRITE_MASK = 0x000000F0,
  GRALLOC_USAGE_HW_TEXTURE = 0x00000100,
  GRALLOC_USAGE_HW_RENDER = 0x00000200,
  GRALLOC_USAGE_HW_2D = 0x00000400,
  GRALLOC_USAGE_HW_COMPOSER = 0x00000800,
  GRALLOC_USAGE_HW_FB = 0x00001000,
  GRALLOC_USAGE_HW_VIDEO_ENCODER = 0x00010000,
  GRALLOC_USAGE_EXTERNAL_DISP = 0x00002000,
  GRALLOC_USAGE_PROTECTED = 0x00004000,
  GRALLOC_USAGE_PRIVATE_0 = 0x10000000,
  GRALLOC_USAGE_PRIVATE_MASK = (int)0xF0000000,
};

enum {
  HAL_PIXEL_FORMAT_RGBA_8888 = 1,
  HAL_PIXEL_FORMAT_RGBX_8888 = 2,
  HAL_PIXEL_FORMAT_RGB_888 = 3,
  HAL_PIXEL_FORMAT_RGB_565 = 4,
  HAL_PIXEL_FORMAT_BGRA_8888 = 5,
  HAL_PIXEL_FORMAT_YCbCr_420_SP = 17,
  HAL_PIXEL_FORMAT_YCbCr_420_P = 20,
  HAL_PIXEL_FORMAT_YV12 = 0x32315659,
  HAL_PIXEL_FORMAT_NV12 = 0x3231565A,
};

typedef struct gralloc_module_t {
  // Kept first so that a pointer to the generic hw_module_t record is also a pointer to this
  // structure.
  struct hw_module_t common;
  int (*registerBuffer)(struct gralloc_module_t const* module, buffer_handle_t handle);
  int (*unregisterBuffer)(struct gralloc_module_t const* module, buffer_handle_t handle);
  int (*lock)(struct gralloc_module_t const* module, buffer_handle_t handle, int usage, int l, int t, int w,
              int h, void** vaddr);
  int (*unlock)(struct gralloc_module_t const* module, buffer_handle_t handle);
  int (*perform)(struct gralloc_module_t const* module, int operation, ...);
  void* reserved_proc[7];
} gralloc_module_t;

typedef struct alloc_device_t {
  struct hw_device_t common;
  // The buffer and its stride come back through the pointers; the return value is left for status.
  int (*alloc)(struct alloc_device_t* dev, int w, int h, int format, int usage, buffer_handle_t* handle,
               int* stride);
  int (*free)(struct alloc_device_t* dev, buffer_handle_t handle);
  void (*dump)(struct alloc_device_t* dev, char* buff, int buff_len);
  void* reserved_proc[7];
} alloc_device_t;

#ifdef __cplusplus
}
#endif
