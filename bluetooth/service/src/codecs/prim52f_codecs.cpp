// Converter table of class 0x052f (OVK_ANDROID_PRIM_52F).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

// Types 0x0000, 0x0001, 0x0006.
struct Prim52f0000 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim52f0000, Prim52f0000, BT_U16(Prim52f0000, type), BT_U16(Prim52f0000, f1));
// Types 0x0002, 0x0003.
struct Prim52f0002 { uint16_t type; uint16_t f1; OvkBdAddr addr; };
BT_RECORD(kPrim52f0002, Prim52f0002, BT_U16(Prim52f0002, type), BT_U16(Prim52f0002, f1),
          BT_ADDR(Prim52f0002, addr));
struct Prim52f0004 { uint16_t type; uint16_t f1; uint8_t f2; uint8_t a; uint32_t b; uint32_t f7; };
BT_RECORD(kPrim52f0004, Prim52f0004, BT_U16(Prim52f0004, type), BT_U16(Prim52f0004, f1),
          BT_U8(Prim52f0004, f2), BT_U8(Prim52f0004, a), BT_U32(Prim52f0004, b),
          BT_U8(Prim52f0004, a), BT_U32(Prim52f0004, b), BT_U32(Prim52f0004, f7));
struct Prim52f0005 { uint16_t type; uint16_t f1; uint32_t len; uint8_t* data; };
BT_RECORD(kPrim52f0005, Prim52f0005, BT_U16(Prim52f0005, type), BT_U16(Prim52f0005, f1),
          BT_U32(Prim52f0005, len), BT_DATA(Prim52f0005, data, len));
// Types 0x8000, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005, 0x8006.
struct Prim52f8000 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim52f8000, Prim52f8000, BT_U16(Prim52f8000, type), BT_U16(Prim52f8000, f1));
struct Prim52f8007 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim52f8007, Prim52f8007, BT_U16(Prim52f8007, type), BT_U8(Prim52f8007, f1));
struct Prim52f8008 { uint16_t type; uint8_t f1; OvkBdAddr addr; };
BT_RECORD(kPrim52f8008, Prim52f8008, BT_U16(Prim52f8008, type), BT_U8(Prim52f8008, f1),
          BT_ADDR(Prim52f8008, addr));
struct Prim52f8009 { uint16_t type; OvkBdAddr addr; uint16_t len; uint8_t* data; };
BT_RECORD(kPrim52f8009, Prim52f8009, BT_U16(Prim52f8009, type), BT_ADDR(Prim52f8009, addr),
          BT_U16(Prim52f8009, len), BT_DATA(Prim52f8009, data, len));
struct Prim52f800a { uint16_t type; OvkBdAddr addr; };
BT_RECORD(kPrim52f800a, Prim52f800a, BT_U16(Prim52f800a, type), BT_ADDR(Prim52f800a, addr));

}  // namespace

extern "C" const PrimitiveCodec Prim52fCodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim52f0000),
    BT_CODEC_ROW(0x0001, kPrim52f0000),
    BT_CODEC_ROW(0x0002, kPrim52f0002),
    BT_CODEC_ROW(0x0003, kPrim52f0002),
    BT_CODEC_ROW(0x0004, kPrim52f0004),
    BT_CODEC_ROW(0x0005, kPrim52f0005),
    BT_CODEC_ROW(0x0006, kPrim52f0000),
    BT_CODEC_ROW(0x8000, kPrim52f8000),
    BT_CODEC_ROW(0x8001, kPrim52f8000),
    BT_CODEC_ROW(0x8002, kPrim52f8000),
    BT_CODEC_ROW(0x8003, kPrim52f8000),
    BT_CODEC_ROW(0x8004, kPrim52f8000),
    BT_CODEC_ROW(0x8005, kPrim52f8000),
    BT_CODEC_ROW(0x8006, kPrim52f8000),
    BT_CODEC_ROW(0x8007, kPrim52f8007),
    BT_CODEC_ROW(0x8008, kPrim52f8008),
    BT_CODEC_ROW(0x8009, kPrim52f8009),
    BT_CODEC_ROW(0x800a, kPrim52f800a),
    BT_CODEC_END,
};

extern "C" void RegisterPrim52fCodecs(void) { ConverterRegisterTable(0x052f, Prim52fCodecTable); }
