#pragma once
// Memory and file services of the OpenMAX base library the media, streaming
// and subtitle libraries link against.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* QVR_malloc(uint32_t size);
void* QVR_calloc(uint32_t count, uint32_t size);
void QVR_free(void* p);
// Paths are system paths ("/sdcard/...") resolved under the path root.
// Returns 0 when the file cannot be opened.
uintptr_t QVR_fopen(const char* path, const char* mode);
// Bytes read: fewer near the end, 0 at the end, negative on an error.
int32_t QVR_fread(void* buf, uint32_t size, uint32_t count, uintptr_t handle);
int32_t QVR_fseek(uintptr_t handle, int32_t offset, int32_t origin);
int32_t QVR_ftell(uintptr_t handle);
void QVR_fclose(uintptr_t handle);

#ifdef __cplusplus
}
#endif
