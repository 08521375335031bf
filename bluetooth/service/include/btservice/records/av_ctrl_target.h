/*
 * Lays out the in-memory form of the target role's messages: requests that bring player data and
 * answers in, and confirms and indications that go back. Requests have a queue after the type and
 * the 0x80xx records do not. The converters handle these field by field, so the order of the
 * members is part of the message format and moving one changes what the other side reads. Padding
 * makes sizeof larger than the sum of the fields in many of them, and pointer members make it
 * depend on the platform's pointer size.
 */
#pragma once
// Records of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM) of the AVRCP target
// role: Android's media players, their metadata, notifications, folders and
// the answers to the remote controller (confirms 0x8004-0x801b, 0x801f-0x8031).
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <btservice/records/av_ctrl_shared.h>

// Types whose layout is one of the shared ones.
typedef AvCtrl0005 AvCtrl000d;
// These are aliases, not new structs: a change to AvCtrl0005 or AvCtrl8001 in the shared header
// reaches both roles.
typedef AvCtrl0005 AvCtrl000e;
typedef AvCtrl0005 AvCtrl0012;
typedef AvCtrl0005 AvCtrl001a;
typedef AvCtrl8001 AvCtrl8005;
typedef AvCtrl8001 AvCtrl8028;
// Owns two blocks, data and text, while bytes is part of the record and must not be freed.
// Although len is 32 bits, a frame's payload length is only 16, so a message that crosses the
// socket has to stay below 64 KiB.
typedef struct AvCtrl0004 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint32_t len;
  uint8_t* data;
  uint8_t f5;
  uint32_t f6;
  uint8_t bytes[16];
  char* text;
  uint32_t f9;
  uint8_t f10;
  uint8_t f11;
} AvCtrl0004;
// Each of the seven texts is a block of its own, so a free or copy routine has to cover all of
// them.
typedef struct AvCtrl0006 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t mask;
  char* text1;
  char* text2;
  char* text3;
  char* text4;
  char* text5;
  char* text6;
  char* text7;
  uint16_t f12;
  uint8_t f13;
} AvCtrl0006;
typedef struct AvCtrl0007 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  // This is a plain struct, not a union: every field has its own storage whatever the selector
  // holds.
  uint8_t selector;
  uint8_t f6;
  uint8_t bytes[8];
  uint8_t f8;
  uint32_t f9;
  uint8_t f10;
  uint16_t f11;
} AvCtrl0007;
typedef struct AvCtrl0008 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint8_t count;
  uint8_t* recs;
} AvCtrl0008;
typedef struct AvCtrl0009 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
  uint8_t f7;
} AvCtrl0009;
// Not a shorter AvCtrl0008: f2 is 32 bits here but 8 bits there, and that record's f3 and f4 have
// no counterpart.
typedef struct AvCtrl000a {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t count;
  uint8_t* recs;
} AvCtrl000a;
// Types 0x000b, 0x0010.
typedef struct AvCtrl000b {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t f3;
} AvCtrl000b;
typedef AvCtrl000b AvCtrl0010;
typedef struct AvCtrl000c {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t bytes[8];
} AvCtrl000c;
typedef struct AvCtrl000f {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint32_t f3;
} AvCtrl000f;
typedef struct AvCtrl0013 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  // The count is 16 bits, against 8 in AvCtrl0008 and AvCtrl000a, and three other fields separate
  // it from the block it belongs to.
  uint16_t count;
  uint16_t f4;
  uint16_t f5;
  uint8_t f6;
  uint8_t* recs;
  uint8_t status;
  uint32_t f9;
} AvCtrl0013;
typedef struct AvCtrl0014 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  // Starts at the odd offset 5, so access it with memcpy or byte by byte, not through a 64-bit
  // pointer.
  uint8_t bytes[8];
  uint8_t f4;
  uint8_t f5;
  uint32_t f6;
} AvCtrl0014;
typedef struct AvCtrl0015 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint32_t f4;
} AvCtrl0015;
// Types 0x0016, 0x001b.
typedef struct AvCtrl0016 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint16_t f3;
} AvCtrl0016;
typedef AvCtrl0016 AvCtrl001b;
// The members up to f6 match AvCtrl0019, but this record also owns a data block; freeing it as an
// AvCtrl0019 would leak that block.
typedef struct AvCtrl0017 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint32_t f5;
  uint8_t f6;
  uint16_t len;
  uint8_t* data;
  uint8_t f9;
  uint32_t f10;
} AvCtrl0017;
typedef struct AvCtrl0018 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t f3;
  uint8_t f4;
  uint32_t f5;
} AvCtrl0018;
// Types 0x0019, 0x001c.
typedef struct AvCtrl0019 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint32_t f5;
  uint8_t f6;
} AvCtrl0019;
typedef AvCtrl0019 AvCtrl001c;
// Types 0x8006, 0x8007, 0x8008, 0x8009, 0x800a, 0x800b, 0x800c, 0x800d, 0x800e, 0x800f, 0x8010,
// 0x8011, 0x8012, 0x8013, 0x8014, 0x8015, 0x8016, 0x8017, 0x8018, 0x8019, 0x801a, 0x801b, 0x8029.
typedef struct AvCtrl8006 {
  // The type value is all that tells these messages apart, since every alias is the same C type;
  // set it with care, as the compiler cannot catch a wrong one.
  uint16_t type;
} AvCtrl8006;
typedef AvCtrl8006 AvCtrl8007;
typedef AvCtrl8006 AvCtrl8008;
typedef AvCtrl8006 AvCtrl8009;
typedef AvCtrl8006 AvCtrl800a;
typedef AvCtrl8006 AvCtrl800b;
typedef AvCtrl8006 AvCtrl800c;
typedef AvCtrl8006 AvCtrl800d;
typedef AvCtrl8006 AvCtrl800e;
typedef AvCtrl8006 AvCtrl800f;
typedef AvCtrl8006 AvCtrl8010;
typedef AvCtrl8006 AvCtrl8011;
typedef AvCtrl8006 AvCtrl8012;
typedef AvCtrl8006 AvCtrl8013;
typedef AvCtrl8006 AvCtrl8014;
typedef AvCtrl8006 AvCtrl8015;
typedef AvCtrl8006 AvCtrl8016;
typedef AvCtrl8006 AvCtrl8017;
typedef AvCtrl8006 AvCtrl8018;
typedef AvCtrl8006 AvCtrl8019;
typedef AvCtrl8006 AvCtrl801a;
typedef AvCtrl8006 AvCtrl801b;
typedef AvCtrl8006 AvCtrl8029;
// Types 0x801f, 0x802d.
typedef struct AvCtrl801f {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
} AvCtrl801f;
typedef AvCtrl801f AvCtrl802d;
typedef struct AvCtrl8020 {
  uint16_t type;
  uint32_t f1;
  uint8_t count;
  uint8_t* recs;
} AvCtrl8020;
// With the usual alignment this takes 40 bytes although its fields add up to 32; the padding
// follows type, f2, and the final f9.
typedef struct AvCtrl8021 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint16_t f5;
  uint8_t bytes[8];
  uint8_t f7;
  uint32_t f8;
  uint16_t f9;
} AvCtrl8021;
typedef struct AvCtrl8022 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  uint8_t f4;
  uint32_t f5;
} AvCtrl8022;
typedef struct AvCtrl8023 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  // At most 255 bytes of data can be described.
  uint8_t len;
  uint8_t* data;
} AvCtrl8023;
typedef struct AvCtrl8024 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint32_t f3;
} AvCtrl8024;
// Types 0x8025, 0x8026.
typedef struct AvCtrl8025 {
  uint16_t type;
  // Lies at offset 4 in memory, after two bytes of padding, but directly after the type in field
  // order.
  uint32_t playerId;
} AvCtrl8025;
typedef AvCtrl8025 AvCtrl8026;
typedef struct AvCtrl8027 {
  uint16_t type;
  uint32_t playerId;
  uint8_t operationId;
  uint8_t f3;
} AvCtrl8027;
typedef struct AvCtrl802a {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
  uint32_t f7;
  uint32_t f8;
} AvCtrl802a;
// Types 0x802b, 0x802c.
typedef struct AvCtrl802b {
  uint16_t type;
  uint8_t f1;
  // In memory this has the same offset 4 as in AvCtrl8025, yet in field order f1 comes first, so
  // the encoded position differs.
  uint32_t playerId;
  uint8_t scope;
  // An AVRCP UID is eight bytes; kept as an array at offset 9, it needs no alignment and is
  // compared with memcmp.
  uint8_t uid[8];
  uint16_t uidCounter;
  uint32_t f6;
} AvCtrl802b;
typedef AvCtrl802b AvCtrl802c;
// The array starts at offset 9 and ends at 16, so three bytes of padding precede f5 at offset 20.
typedef struct AvCtrl802e {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint8_t bytes[8];
  uint32_t f5;
} AvCtrl802e;
typedef struct AvCtrl802f {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  // Owned text in the middle of the record, so the encoded position of f4 depends on its length.
  char* text;
  uint32_t f4;
} AvCtrl802f;
