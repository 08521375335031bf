#pragma once
// A handle passed between processes: a header of three words, then numFds
// descriptors and numInts integers.
#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];
} native_handle_t;

typedef const native_handle_t* buffer_handle_t;

#ifdef __cplusplus
}
#endif
