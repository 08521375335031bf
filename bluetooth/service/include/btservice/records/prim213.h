#pragma once
// Records of class 0x0213. A record is named after the lowest type that uses
// its layout; the types sharing it are listed above it. Unnamed scalars are
// a, b, c ... in wire order.
#include <btservice/codec_message.h>

// A 20-byte record of request 0x0004, carried unread.
struct Prim213Record {
  uint8_t bytes[20];
};

// ---- requests (sent by the service) ------------------------------------------------
// 0x0000: start-up (queue, a = 1, b = 7 when the source role is enabled)
BT_MESSAGE(Prim213Msg0000, (U16, type), (U16, queue), (U8, a), (U32, b));
// 0x0001, 0x0002
BT_MESSAGE(Prim213Msg0001, (U16, type), (ADDR, addr));
// 0x0003
BT_MESSAGE(Prim213Msg0003, (U16, type));
// 0x0004
BT_MESSAGE(Prim213Msg0004, (U16, type), (U16, a), (U32, b), (U16, count),
           (ARRAY, records, count, Prim213Record));
// 0x0005
BT_MESSAGE(Prim213Msg0005, (U16, type), (ADDR, addr), (U16, a));
// 0x0006, 0x0009
BT_MESSAGE(Prim213Msg0006, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
// 0x0007, 0x0008
BT_MESSAGE(Prim213Msg0007, (U16, type), (ADDR, addr), (U8, a));
// 0x000a
BT_MESSAGE(Prim213Msg000a, (U16, type), (U16, len), (DATA, data, len));
// 0x000b
BT_MESSAGE(Prim213Msg000b, (U16, type), (ADDR, addr), (U32, a));

// ---- confirmations and indications --------------------------------------------------
// 0x8000, 0x8005, 0x800e
BT_MESSAGE(Prim213Msg8000, (U16, type), (U8, a));
// 0x8001 (result 0 for success)
BT_MESSAGE(Prim213Msg8001, (U16, type), (U8, result), (ADDR, addr), (STR, text), (U32, a));
// 0x8002
BT_MESSAGE(Prim213Msg8002, (U16, type), (ADDR, addr), (STR, text), (U32, a));
// 0x8003, 0x8004
BT_MESSAGE(Prim213Msg8003, (U16, type), (ADDR, addr), (STR, text), (U8, a));
// 0x8006
BT_MESSAGE(Prim213Msg8006, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
// 0x8007
BT_MESSAGE(Prim213Msg8007, (U16, type), (ADDR, addr), (U8, a), (U8, b), (U16, c), (U32, d),
           (U8, e));
// 0x8008, 0x800a, 0x800c, 0x800d
BT_MESSAGE(Prim213Msg8008, (U16, type), (ADDR, addr), (U8, a), (U8, b));
// 0x8009
BT_MESSAGE(Prim213Msg8009, (U16, type), (ADDR, addr), (U8, a), (STR, text));
// 0x800b
BT_MESSAGE(Prim213Msg800b, (U16, type), (ADDR, addr), (U8, a), (STR, text), (U8, b));
