#pragma once
// Record of class 0x0214 (its only type, received by the AV-control handler).
#include <btservice/codec_message.h>

// 0x8000
BT_MESSAGE(Prim214Msg8000, (U16, type), (ADDR, addr), (STR, text), (U8, a));
