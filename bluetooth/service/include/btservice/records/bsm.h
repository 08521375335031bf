#pragma once
// Records of class 0x0526 (OVK_ANDROID_BSM_PRIM), the RFCOMM data-socket manager.
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <ovk/types.h>

#include <stdint.h>

typedef struct Bsm0000 {
  uint16_t type;
  uint16_t queue;
} Bsm0000;
// Types 0x0001, 0x000a.
typedef struct Bsm0001 {
  uint16_t type;
  uint16_t queue;
  uint32_t value;
} Bsm0001;
typedef Bsm0001 Bsm000a;
// Types 0x0002, 0x0003, 0x0005.
typedef struct Bsm0002 {
  uint16_t type;
  uint16_t queue;
  uint16_t id;
  uint16_t value;
} Bsm0002;
typedef Bsm0002 Bsm0003;
typedef Bsm0002 Bsm0005;
typedef struct Bsm0004 {
  uint16_t type;
  uint16_t queue;
  uint16_t id;
  OvkBdAddr addr;
  uint8_t channel;
} Bsm0004;
typedef struct Bsm0006 {
  uint16_t type;
  uint16_t queue;
  uint16_t id;
  uint16_t len;
  uint8_t* data;
} Bsm0006;
// Types 0x0007, 0x0008.
typedef struct Bsm0007 {
  uint16_t type;
  uint16_t queue;
  uint16_t id;
} Bsm0007;
typedef Bsm0007 Bsm0008;
typedef struct Bsm0009 {
  uint16_t type;
  uint16_t queue;
  uint16_t id;
  char* name;
  uint8_t uuid[16];
  uint16_t reserved;
} Bsm0009;
// Types 0x8000, 0x8001.
typedef struct Bsm8000 {
  uint16_t type;
  uint8_t result;
  uint16_t id;
} Bsm8000;
typedef Bsm8000 Bsm8001;
// Types 0x8002, 0x8003, 0x8004, 0x8008.
typedef struct Bsm8002 {
  uint16_t type;
  uint8_t result;
} Bsm8002;
typedef Bsm8002 Bsm8003;
typedef Bsm8002 Bsm8004;
typedef Bsm8002 Bsm8008;
typedef struct Bsm8005 {
  uint16_t type;
  OvkBdAddr addr;
  uint8_t result;
} Bsm8005;
typedef struct Bsm8006 {
  uint16_t type;
  uint8_t result;
  uint32_t value;
} Bsm8006;
typedef struct Bsm8007 {
  uint16_t type;
} Bsm8007;
