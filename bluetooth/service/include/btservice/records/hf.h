#pragma once
// Records of class 0x053a (OVK_ANDROID_HF_PRIM), the hands-free interface.
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <ovk/types.h>

#include <stdint.h>

typedef struct Hf0000 {
  uint16_t type;
  uint16_t f1;
  OvkBdAddr addr;
  uint8_t f3;
} Hf0000;
typedef struct Hf0001 {
  uint16_t type;
  uint16_t f1;
  OvkBdAddr addr;
} Hf0001;
// Types 0x0002, 0x0003, 0x0004, 0x0009, 0x000a, 0x000b, 0x000c, 0x000f.
typedef struct Hf0002 {
  uint16_t type;
  uint16_t f1;
  uint32_t connection;
} Hf0002;
typedef Hf0002 Hf0003;
typedef Hf0002 Hf0004;
typedef Hf0002 Hf0009;
typedef Hf0002 Hf000a;
typedef Hf0002 Hf000b;
typedef Hf0002 Hf000c;
typedef Hf0002 Hf000f;
typedef struct Hf0005 {
  uint16_t type;
  uint16_t f1;
  uint32_t connection;
  char* text;
} Hf0005;
// Types 0x0006, 0x0007, 0x000d, 0x0010.
typedef struct Hf0006 {
  uint16_t type;
  uint16_t f1;
  uint32_t connection;
  uint8_t f3;
} Hf0006;
typedef Hf0006 Hf0007;
typedef Hf0006 Hf000d;
typedef Hf0006 Hf0010;
typedef struct Hf0008 {
  uint16_t type;
  uint16_t f1;
  uint32_t connection;
  uint8_t f3;
  char* text;
} Hf0008;
typedef struct Hf000e {
  uint16_t type;
  uint16_t f1;
  uint32_t connection;
  uint8_t f3;
  uint8_t f4;
} Hf000e;
// Types 0x8000, 0x8001.
typedef struct Hf8000 {
  uint16_t type;
  uint32_t f1;
  OvkBdAddr addr;
  uint8_t f3;
  uint16_t f4;
  uint32_t f5;
  uint16_t result;
} Hf8000;
typedef Hf8000 Hf8001;
// Types 0x8002, 0x8003.
typedef struct Hf8002 {
  uint16_t type;
  uint32_t connection;
  OvkBdAddr addr;
  uint16_t f3;
} Hf8002;
typedef Hf8002 Hf8003;
// Types 0x8004, 0x8005, 0x8006, 0x8009, 0x800b, 0x800d, 0x800e, 0x800f, 0x8011, 0x8013, 0x8015,
// 0x801b, 0x8021.
typedef struct Hf8004 {
  uint16_t type;
  uint32_t connection;
  uint16_t f2;
} Hf8004;
typedef Hf8004 Hf8005;
typedef Hf8004 Hf8006;
typedef Hf8004 Hf8009;
typedef Hf8004 Hf800b;
typedef Hf8004 Hf800d;
typedef Hf8004 Hf800e;
typedef Hf8004 Hf800f;
typedef Hf8004 Hf8011;
typedef Hf8004 Hf8013;
typedef Hf8004 Hf8015;
typedef Hf8004 Hf801b;
typedef Hf8004 Hf8021;
typedef struct Hf8007 {
  uint16_t type;
  uint32_t connection;
} Hf8007;
// Types 0x8008, 0x8010, 0x801a, 0x801c, 0x801d, 0x801e.
typedef struct Hf8008 {
  uint16_t type;
  uint32_t connection;
  char* text;
} Hf8008;
typedef Hf8008 Hf8010;
typedef Hf8008 Hf801a;
typedef Hf8008 Hf801c;
typedef Hf8008 Hf801d;
typedef Hf8008 Hf801e;
// Types 0x800a, 0x800c, 0x8014, 0x8016, 0x8017, 0x8018, 0x8019, 0x801f.
typedef struct Hf800a {
  uint16_t type;
  uint32_t connection;
  uint8_t f2;
} Hf800a;
typedef Hf800a Hf800c;
typedef Hf800a Hf8014;
typedef Hf800a Hf8016;
typedef Hf800a Hf8017;
typedef Hf800a Hf8018;
typedef Hf800a Hf8019;
typedef Hf800a Hf801f;
// Types 0x8012, 0x8020.
typedef struct Hf8012 {
  uint16_t type;
  uint32_t connection;
  char* text;
  uint16_t f3;
} Hf8012;
typedef Hf8012 Hf8020;
