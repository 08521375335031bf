#pragma once
// Records of class 0x0528 (OVK_ANDROID_OPS_PRIM), the object-push-server notices.
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <ovk/types.h>

#include <stdint.h>

// Types 0x0001, 0x0002, 0x8001, 0x8002, 0x8003.
typedef struct Ops0001 {
  uint16_t type;
} Ops0001;
typedef Ops0001 Ops0002;
typedef Ops0001 Ops8001;
typedef Ops0001 Ops8002;
typedef Ops0001 Ops8003;
