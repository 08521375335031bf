// Converter table of class 0x0521 (OVK_ANDROID_PRIM_521).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim5210000 {
  uint16_t type;
  uint16_t f1;
  OvkBdAddr addr;
  uint8_t f3;
  uint8_t f4;
  uint32_t f5;
};
BT_RECORD(kPrim5210000, Prim5210000, BT_U16(Prim5210000, type), BT_U16(Prim5210000, f1),
          BT_ADDR(Prim5210000, addr), BT_U8(Prim5210000, f3), BT_U8(Prim5210000, f4),
          BT_U32(Prim5210000, f5));
struct Prim5210001 { uint16_t type; uint16_t f1; uint8_t f2; uint8_t f3; uint8_t f4; uint32_t f5; };
BT_RECORD(kPrim5210001, Prim5210001, BT_U16(Prim5210001, type), BT_U16(Prim5210001, f1),
          BT_U8(Prim5210001, f2), BT_U8(Prim5210001, f3), BT_U8(Prim5210001, f4),
          BT_U32(Prim5210001, f5));
// Types 0x0002, 0x0005.
struct Prim5210002 { uint16_t type; uint16_t f1; uint32_t f2; };
BT_RECORD(kPrim5210002, Prim5210002, BT_U16(Prim5210002, type), BT_U16(Prim5210002, f1),
          BT_U32(Prim5210002, f2));
struct Prim5210003 { uint16_t type; uint16_t f1; uint32_t f2; uint32_t f3; char* text; };
BT_RECORD(kPrim5210003, Prim5210003, BT_U16(Prim5210003, type), BT_U16(Prim5210003, f1),
          BT_U32(Prim5210003, f2), BT_U32(Prim5210003, f3), BT_STR(Prim5210003, text));
// Types 0x0004, 0x0006, 0x0007, 0x0008.
struct Prim5210004 { uint16_t type; uint16_t f1; OvkBdAddr addr; uint32_t f3; };
BT_RECORD(kPrim5210004, Prim5210004, BT_U16(Prim5210004, type), BT_U16(Prim5210004, f1),
          BT_ADDR(Prim5210004, addr), BT_U32(Prim5210004, f3));
// Types 0x8000, 0x8009.
struct Prim5218000 { uint16_t type; uint8_t f1; uint32_t f2; };
BT_RECORD(kPrim5218000, Prim5218000, BT_U16(Prim5218000, type), BT_U8(Prim5218000, f1),
          BT_U32(Prim5218000, f2));
struct Prim5218001 { uint16_t type; uint8_t f1; uint32_t f2; uint32_t f3; };
BT_RECORD(kPrim5218001, Prim5218001, BT_U16(Prim5218001, type), BT_U8(Prim5218001, f1),
          BT_U32(Prim5218001, f2), BT_U32(Prim5218001, f3));
struct Prim5218002 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim5218002, Prim5218002, BT_U16(Prim5218002, type), BT_U16(Prim5218002, f1));
struct Prim5218003 {
  uint16_t type;
  uint8_t f1;
  OvkBdAddr addr;
  uint32_t f3;
  uint8_t f4;
  uint32_t f5;
};
BT_RECORD(kPrim5218003, Prim5218003, BT_U16(Prim5218003, type), BT_U8(Prim5218003, f1),
          BT_ADDR(Prim5218003, addr), BT_U32(Prim5218003, f3), BT_U8(Prim5218003, f4),
          BT_U32(Prim5218003, f5));
// Types 0x8004, 0x8006, 0x800c, 0x800e, 0x800f.
struct Prim5218004 { uint16_t type; };
BT_RECORD(kPrim5218004, Prim5218004, BT_U16(Prim5218004, type));
struct Prim5218005 { uint16_t type; uint32_t f1; uint32_t f2; };
BT_RECORD(kPrim5218005, Prim5218005, BT_U16(Prim5218005, type), BT_U32(Prim5218005, f1),
          BT_U32(Prim5218005, f2));
struct Prim5218007 { uint16_t type; uint32_t len; uint8_t* data; uint32_t f3; uint32_t f4; };
BT_RECORD(kPrim5218007, Prim5218007, BT_U16(Prim5218007, type), BT_U32(Prim5218007, len),
          BT_DATA(Prim5218007, data, len), BT_U32(Prim5218007, f3), BT_U32(Prim5218007, f4));
// Types 0x8008, 0x800a.
struct Prim5218008 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim5218008, Prim5218008, BT_U16(Prim5218008, type), BT_U8(Prim5218008, f1));
struct Prim521800b { uint16_t type; uint8_t f1; OvkBdAddr addr; uint32_t f3; };
BT_RECORD(kPrim521800b, Prim521800b, BT_U16(Prim521800b, type), BT_U8(Prim521800b, f1),
          BT_ADDR(Prim521800b, addr), BT_U32(Prim521800b, f3));
struct Prim521800d { uint16_t type; uint32_t f1; };
BT_RECORD(kPrim521800d, Prim521800d, BT_U16(Prim521800d, type), BT_U32(Prim521800d, f1));

}  // namespace

extern "C" const PrimitiveCodec Prim521CodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim5210000),
    BT_CODEC_ROW(0x0001, kPrim5210001),
    BT_CODEC_ROW(0x0002, kPrim5210002),
    BT_CODEC_ROW(0x0003, kPrim5210003),
    BT_CODEC_ROW(0x0004, kPrim5210004),
    BT_CODEC_ROW(0x0005, kPrim5210002),
    BT_CODEC_ROW(0x0006, kPrim5210004),
    BT_CODEC_ROW(0x0007, kPrim5210004),
    BT_CODEC_ROW(0x0008, kPrim5210004),
    BT_CODEC_ROW(0x8000, kPrim5218000),
    BT_CODEC_ROW(0x8001, kPrim5218001),
    BT_CODEC_ROW(0x8002, kPrim5218002),
    BT_CODEC_ROW(0x8003, kPrim5218003),
    BT_CODEC_ROW(0x8004, kPrim5218004),
    BT_CODEC_ROW(0x8005, kPrim5218005),
    BT_CODEC_ROW(0x8006, kPrim5218004),
    BT_CODEC_ROW(0x8007, kPrim5218007),
    BT_CODEC_ROW(0x8008, kPrim5218008),
    BT_CODEC_ROW(0x8009, kPrim5218000),
    BT_CODEC_ROW(0x800a, kPrim5218008),
    BT_CODEC_ROW(0x800b, kPrim521800b),
    BT_CODEC_ROW(0x800c, kPrim5218004),
    BT_CODEC_ROW(0x800d, kPrim521800d),
    BT_CODEC_ROW(0x800e, kPrim5218004),
    BT_CODEC_ROW(0x800f, kPrim5218004),
    BT_CODEC_END,
};

extern "C" void RegisterPrim521Codecs(void) { ConverterRegisterTable(0x0521, Prim521CodecTable); }
