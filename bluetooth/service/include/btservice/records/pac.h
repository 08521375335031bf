#pragma once
// Records of class 0x0538 (phonebook access client). A record is named after
// the lowest type that uses its layout; the types sharing it are listed above
// it. Unnamed scalars are a, b, c ... in wire order.
#include <btservice/codec_message.h>

// ---- requests ---------------------------------------------------------------------
// 0x0000: text1 is a run of bytes whose length is len (it ends at its first zero byte)
BT_MESSAGE(PacMsg0000, (U16, type), (ADDR, addr), (U8, a), (STR, text1), (U16, len),
           (STR, text2));
// 0x0001: text1 is a run of bytes whose length is len
BT_MESSAGE(PacMsg0001, (U16, type), (U16, len), (STR, text1), (STR, text2));
// 0x0002
BT_MESSAGE(PacMsg0002, (U16, type), (ADDR, addr));
// 0x0003 (folder 0 to 10)
BT_MESSAGE(PacMsg0003, (U16, type), (U32, folder), (U16, a), (U16, b));
// 0x0004, 0x0006, 0x0008, 0x0009
BT_MESSAGE(PacMsg0004, (U16, type));
// 0x0005
BT_MESSAGE(PacMsg0005, (U16, type), (U32, folder), (U16, a), (U8, b), (STR, text), (U8, c),
           (U8, d));
// 0x0007
BT_MESSAGE(PacMsg0007, (U16, type), (U32, folder), (STR, text));
// 0x000a
BT_MESSAGE(PacMsg000a, (U16, type), (BYTES, bytes, 8), (U8, a));

// ---- confirmations and indications --------------------------------------------------
// 0x8000, 0x8006
BT_MESSAGE(PacMsg8000, (U16, type), (U8, a), (U16, result));
// 0x8001
BT_MESSAGE(PacMsg8001, (U16, type), (ADDR, addr), (U8, a));
// 0x8002, 0x8008, 0x8009, 0x800a
BT_MESSAGE(PacMsg8002, (U16, type), (U16, result));
// 0x8003, 0x8005, 0x8007
BT_MESSAGE(PacMsg8003, (U16, type), (U16, len), (DATA, data, len));
// 0x8004
BT_MESSAGE(PacMsg8004, (U16, type), (U8, a), (U16, b), (U16, result));
