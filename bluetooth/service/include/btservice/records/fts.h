#pragma once
// Records of class 0x052a (OVK_ANDROID_FTS_PRIM), the file-transfer-server interface.
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <ovk/types.h>

#include <stdint.h>

typedef struct Fts0001 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
} Fts0001;
typedef struct Fts0002 {
  uint16_t type;
  uint16_t len1;
  uint8_t* data1;
  uint16_t len2;
  uint8_t* data2;
  char* text;
} Fts0002;
typedef struct Fts0003 {
  uint16_t type;
  uint8_t* data;
  uint16_t len;
  char* text;
} Fts0003;
typedef struct Fts0004 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
} Fts0004;
typedef struct Fts0005 {
  uint16_t type;
  char* text1;
  char* text2;
  char* text3;
  char* text4;
} Fts0005;
// Types 0x0006, 0x0007, 0x0008.
typedef struct Fts0006 {
  uint16_t type;
} Fts0006;
typedef Fts0006 Fts0007;
typedef Fts0006 Fts0008;
typedef struct Fts0009 {
  uint16_t type;
  uint16_t f1;
} Fts0009;
// Types 0x8001, 0x8006.
typedef struct Fts8001 {
  uint16_t type;
  uint32_t f1;
  uint32_t f2;
  uint8_t f3;
  uint16_t f4;
} Fts8001;
typedef Fts8001 Fts8006;
// Types 0x8002, 0x800a, 0x800b.
typedef struct Fts8002 {
  uint16_t type;
} Fts8002;
typedef Fts8002 Fts800a;
typedef Fts8002 Fts800b;
typedef struct Fts8003 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint8_t f4;
  uint16_t len;
  uint8_t* data;
} Fts8003;
// Types 0x8004, 0x8005, 0x800c.
typedef struct Fts8004 {
  uint16_t type;
  uint8_t f1;
} Fts8004;
typedef Fts8004 Fts8005;
typedef Fts8004 Fts800c;
// Types 0x8007, 0x8008.
typedef struct Fts8007 {
  uint16_t type;
  uint32_t f1;
  char* text;
} Fts8007;
typedef Fts8007 Fts8008;
typedef struct Fts8009 {
  uint16_t type;
  uint8_t f1;
  char* text;
} Fts8009;
