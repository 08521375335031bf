#pragma once
// Records of class 0x0211. A record is named after the lowest type that uses
// its layout; the types sharing it are listed above it. Unnamed scalars are
// a, b, c ... in wire order. Here the data pointer comes before its length.
#include <btservice/codec_message.h>

// ---- requests (sent by the service) ------------------------------------------------
// 0x0000, 0x0004
BT_MESSAGE(Prim211Msg0000, (U16, type), (U16, a), (U32, b), (U16, c), (DATA, data, len),
           (U32, len));
// 0x0001, 0x0003
BT_MESSAGE(Prim211Msg0001, (U16, type), (U32, a));
// 0x0002
BT_MESSAGE(Prim211Msg0002, (U16, type), (U32, a), (DATA, data, len), (U32, len));
// 0x0005
BT_MESSAGE(Prim211Msg0005, (U16, type), (U16, a), (U16, b), (U16, c), (U32, d),
           (DATA, data, len), (U32, len));
// 0x0007
BT_MESSAGE(Prim211Msg0007, (U16, type));

// ---- confirmations and indications --------------------------------------------------
// 0x8000
BT_MESSAGE(Prim211Msg8000, (U16, type), (U32, a), (U32, b), (U32, c), (U16, d),
           (DATA, data, len), (U32, len));
// 0x8001, 0x8003
BT_MESSAGE(Prim211Msg8001, (U16, type), (U32, a), (U32, b));
// 0x8002, 0x8004, 0x8005
BT_MESSAGE(Prim211Msg8002, (U16, type), (U32, a), (U32, b), (DATA, data, len), (U32, len));
// 0x8006
BT_MESSAGE(Prim211Msg8006, (U16, type), (U32, a));
