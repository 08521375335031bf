#pragma once
// Records of class 0x0529 (A2DP sink). A record is named after the lowest type
// that uses its layout; the types sharing it are listed above it. Unnamed
// scalars are a, b, c ... in wire order.
#include <btservice/codec_message.h>

// A vendor-specific codec entry of request 0x0004, 20 bytes as it lies in memory.
struct AvSinkCodecEntry {
  uint32_t vendorId;
  uint16_t codecId;
  uint16_t mask16;
  uint8_t mask8;
  uint8_t filler[3];
  uint32_t value1;
  uint32_t value2;
};
static_assert(sizeof(AvSinkCodecEntry) == 20, "codec entries travel as 20 bytes");

// ---- requests ---------------------------------------------------------------------
// 0x0000: activate (a: stream endpoints wanted)
BT_MESSAGE(AvSinkMsg0000, (U16, type), (U16, queue), (U8, a), (U32, b));
// 0x0001, 0x0002, 0x000c
BT_MESSAGE(AvSinkMsg0001, (U16, type), (ADDR, addr));
// 0x0003
BT_MESSAGE(AvSinkMsg0003, (U16, type));
// 0x0004: vendor-specific codec entries
BT_MESSAGE(AvSinkMsg0004, (U16, type), (U16, queue), (U32, a), (U16, count),
           (ARRAY, entries, count, AvSinkCodecEntry));
// 0x0005
BT_MESSAGE(AvSinkMsg0005, (U16, type), (ADDR, addr), (U16, a));
// 0x0006, 0x0009
BT_MESSAGE(AvSinkMsg0006, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
// 0x0007, 0x0008
BT_MESSAGE(AvSinkMsg0007, (U16, type), (ADDR, addr), (U8, a));
// 0x000a
BT_MESSAGE(AvSinkMsg000a, (U16, type), (U16, len), (DATA, data, len));
// 0x000b
BT_MESSAGE(AvSinkMsg000b, (U16, type), (ADDR, addr), (U32, a));

// ---- confirmations and indications --------------------------------------------------
// 0x8000, 0x8005, 0x800f
BT_MESSAGE(AvSinkMsg8000, (U16, type), (U8, a));
// 0x8001
BT_MESSAGE(AvSinkMsg8001, (U16, type), (U8, a), (ADDR, addr), (STR, text), (U32, b));
// 0x8002
BT_MESSAGE(AvSinkMsg8002, (U16, type), (ADDR, addr), (STR, text), (U32, a));
// 0x8003, 0x8004
BT_MESSAGE(AvSinkMsg8003, (U16, type), (ADDR, addr), (STR, text), (U8, a));
// 0x8006
BT_MESSAGE(AvSinkMsg8006, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
// 0x8007
BT_MESSAGE(AvSinkMsg8007, (U16, type), (ADDR, addr), (U8, a), (U8, b), (U16, c), (U32, d),
           (U8, e));
// 0x8008, 0x800a, 0x800c
BT_MESSAGE(AvSinkMsg8008, (U16, type), (ADDR, addr), (U8, a), (U8, b));
// 0x8009
BT_MESSAGE(AvSinkMsg8009, (U16, type), (ADDR, addr), (U8, a), (STR, text));
// 0x800b
BT_MESSAGE(AvSinkMsg800b, (U16, type), (ADDR, addr), (U8, a), (STR, text), (U8, b));
// 0x800d
BT_MESSAGE(AvSinkMsg800d, (U16, type), (ADDR, addr), (U8, a), (U8, b), (U8, c));
// 0x800e: optional nested record, its placeholder read as presence
BT_MESSAGE(AvSinkInfo800e, (U8, a), (U16, b), (U8, c), (U8, d), (U8, e));
BT_MESSAGE(AvSinkMsg800e, (U16, type), (OPT, info, AvSinkInfo800e));
