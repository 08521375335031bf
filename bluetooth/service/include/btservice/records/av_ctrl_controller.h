/*
 * Lays out the in-memory form of the controller role's messages, which the class's converters turn
 * into bytes and back. Requests (0x00xx) carry a queue after the type; confirms and indications
 * (0x80xx) do not, so the two groups cannot share a layout. Fixed arrays lie inside the record,
 * while each pointer is a separate block that has to be released before the record. The structs
 * contain alignment padding, so sizeof is not the encoded length and a record cannot be copied to
 * the wire as one piece.
 */
#pragma once
// Records of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM) of the AVRCP controller
// role: requests 0x001d-0x0035 carried on to the remote target and their
// confirms and indications (0x8033-0x805a).
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <btservice/records/av_ctrl_shared.h>

// Types whose layout is one of the shared ones.
typedef AvCtrl0001 AvCtrl001d;
// An alias is the same C type as its shared struct. A field added to AvCtrl8030 for one message
// therefore changes all its aliases and the target's 0x8030 too, and the compiler does not notice
// when one is used for another.
typedef AvCtrl8030 AvCtrl8034;
typedef AvCtrl8030 AvCtrl803c;
typedef AvCtrl8030 AvCtrl8041;
typedef AvCtrl8030 AvCtrl8047;
typedef AvCtrl8030 AvCtrl8048;
typedef AvCtrl8001 AvCtrl804c;
typedef AvCtrl8030 AvCtrl804f;
typedef AvCtrl8004 AvCtrl8051;
typedef AvCtrl8001 AvCtrl8054;
typedef AvCtrl8001 AvCtrl8055;
typedef AvCtrl8001 AvCtrl8057;
typedef AvCtrl8001 AvCtrl8058;
typedef AvCtrl8031 AvCtrl805a;
// Types 0x001e, 0x002a.
typedef struct AvCtrl001e {
  // The fields add up to 17 bytes, but with the usual 4-byte alignment the struct takes 20,
  // because three bytes of padding follow f2.
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint32_t f5;
} AvCtrl001e;
typedef AvCtrl001e AvCtrl002a;
// Types 0x001f, 0x0020.
typedef struct AvCtrl001f {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  // The payload length in the frame header is 16 bits as well, so data and the other fields
  // together must stay within 65535 bytes.
  uint16_t len;
  uint8_t* data;
} AvCtrl001f;
typedef AvCtrl001f AvCtrl0020;
typedef struct AvCtrl0021 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t f4;
} AvCtrl0021;
// Types 0x0022, 0x0024, 0x0035.
typedef struct AvCtrl0022 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
} AvCtrl0022;
typedef AvCtrl0022 AvCtrl0024;
typedef AvCtrl0022 AvCtrl0035;
// Here bytes starts at offset 6, which is not aligned for a 64-bit integer; copy it with memcpy
// instead of casting the pointer.
typedef struct AvCtrl0023 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t bytes[8];
  uint16_t f5;
  uint32_t f6;
} AvCtrl0023;
// Types 0x0025, 0x0033.
typedef struct AvCtrl0025 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
} AvCtrl0025;
typedef AvCtrl0025 AvCtrl0033;
// Types 0x0026, 0x0028.
typedef struct AvCtrl0026 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  // One byte holds at most 255: a length of 300 assigned here would be stored as 44, so check the
  // range before narrowing.
  uint8_t len;
  uint8_t* data;
} AvCtrl0026;
typedef AvCtrl0026 AvCtrl0028;
typedef struct AvCtrl0027 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t len;
  uint8_t* data;
} AvCtrl0027;
// Types 0x0029, 0x0034.
typedef struct AvCtrl0029 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t count;
  // The block is typed as bytes, so recs[i] steps by one byte, not by one entry. The entry size
  // has to come from the code that fills and reads it.
  uint8_t* recs;
} AvCtrl0029;
typedef AvCtrl0029 AvCtrl0034;
// Types 0x002b, 0x002c.
typedef struct AvCtrl002b {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
} AvCtrl002b;
typedef AvCtrl002b AvCtrl002c;
// Types 0x002d, 0x002e.
typedef struct AvCtrl002d {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint16_t f4;
  // The array is at offset 8 here and in AvCtrl002f, but that layout has padding where this one
  // has f3. A wrong cast would still find the array and hide the mistake.
  uint8_t bytes[8];
} AvCtrl002d;
typedef AvCtrl002d AvCtrl002e;
// Types 0x002f, 0x0030.
typedef struct AvCtrl002f {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t f3;
  uint8_t bytes[8];
} AvCtrl002f;
typedef AvCtrl002f AvCtrl0030;
typedef struct AvCtrl0031 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
} AvCtrl0031;
typedef struct AvCtrl0032 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  // SerializeString writes a single 0 byte for a null text, just as for an empty one, so the
  // receiver cannot tell the two apart.
  char* text;
} AvCtrl0032;
typedef struct AvCtrl8033 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint16_t f5;
  // The two texts are separate blocks, and each has to be released.
  char* text1;
  char* text2;
  uint16_t f8;
} AvCtrl8033;
// Types 0x8035, 0x8043, 0x8044, 0x8045, 0x8059.
typedef struct AvCtrl8035 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint16_t f3;
} AvCtrl8035;
typedef AvCtrl8035 AvCtrl8043;
typedef AvCtrl8035 AvCtrl8044;
typedef AvCtrl8035 AvCtrl8045;
typedef AvCtrl8035 AvCtrl8059;
typedef struct AvCtrl8036 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
} AvCtrl8036;
// Types 0x8037, 0x8038.
typedef struct AvCtrl8037 {
  uint16_t type;
  uint8_t f1;
  uint8_t len;
  uint8_t* data;
  uint16_t f4;
} AvCtrl8037;
typedef AvCtrl8037 AvCtrl8038;
// Types 0x8039, 0x803a.
typedef struct AvCtrl8039 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint8_t* data;
  // The length follows its pointer here, whereas AvCtrl8037 has it before; a positional
  // initializer copied from one to the other would be wrong.
  uint16_t len;
} AvCtrl8039;
typedef AvCtrl8039 AvCtrl803a;
typedef struct AvCtrl803b {
  uint16_t type;
  uint8_t f1;
  uint8_t count;
  uint8_t* recs;
  uint16_t f4;
} AvCtrl803b;
typedef struct AvCtrl803d {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint8_t f3;
  uint16_t f4;
} AvCtrl803d;
typedef struct AvCtrl803e {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t f3;
  uint8_t f4;
  uint8_t* data;
  uint16_t len;
} AvCtrl803e;
// Types 0x803f, 0x8040.
typedef struct AvCtrl803f {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t f3;
  uint32_t f4;
  uint32_t f5;
  // Two independent blocks, each followed by its own length; len1 says nothing about data2.
  uint8_t* data1;
  uint16_t len1;
  uint8_t* data2;
  uint16_t len2;
} AvCtrl803f;
typedef AvCtrl803f AvCtrl8040;
// Owns four texts, the last one set apart from the others by f6 and f7, so it is easily missed
// when freeing or copying.
typedef struct AvCtrl8042 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  char* text1;
  char* text2;
  char* text3;
  uint8_t f6;
  uint8_t f7;
  char* text4;
  uint8_t f9;
  uint16_t f10;
} AvCtrl8042;
typedef struct AvCtrl8046 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint16_t f3;
  uint32_t f4;
  uint8_t f5;
  uint16_t len;
  uint8_t* data;
  uint16_t f8;
} AvCtrl8046;
// Types 0x8049, 0x804a.
typedef struct AvCtrl8049 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t len;
  uint8_t* data;
} AvCtrl8049;
typedef AvCtrl8049 AvCtrl804a;
// The value is 16 bits wide, unlike the one-byte value of AvCtrl8001; reading it through that
// layout would lose half of it.
typedef struct AvCtrl804b {
  uint16_t type;
  uint16_t f1;
} AvCtrl804b;
// Matches AvCtrl8033 up to text2, then differs: f8 is 32 bits here and 16 bits there, and two more
// fields follow.
typedef struct AvCtrl804d {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint16_t f5;
  char* text1;
  char* text2;
  uint32_t f8;
  uint8_t f9;
  uint16_t f10;
} AvCtrl804d;
// Same start as AvCtrl803b but without its trailing f4, so code that handles that record would
// read past the end of this one.
typedef struct AvCtrl804e {
  uint16_t type;
  uint8_t f1;
  uint8_t count;
  uint8_t* recs;
} AvCtrl804e;
// Types 0x8050, 0x8052, 0x8056.
typedef struct AvCtrl8050 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
} AvCtrl8050;
typedef AvCtrl8050 AvCtrl8052;
typedef AvCtrl8050 AvCtrl8056;
typedef struct AvCtrl8053 {
  uint16_t type;
  uint8_t f1;
  // Starts at the odd offset 3; treat it as bytes only.
  uint8_t bytes[8];
} AvCtrl8053;
