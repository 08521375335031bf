// Converter table of class 0x0539 (OVK_ANDROID_PRIM_539).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim5390000 { uint16_t type; OvkBdAddr addr; };
BT_RECORD(kPrim5390000, Prim5390000, BT_U16(Prim5390000, type), BT_ADDR(Prim5390000, addr));
// Types 0x0001, 0x000d.
struct Prim5390001 { uint16_t type; uint8_t f1; uint8_t f2; };
BT_RECORD(kPrim5390001, Prim5390001, BT_U16(Prim5390001, type), BT_U8(Prim5390001, f1),
          BT_U8(Prim5390001, f2));
// Types 0x0002, 0x0003, 0x000a, 0x000b.
struct Prim5390002 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim5390002, Prim5390002, BT_U16(Prim5390002, type), BT_U8(Prim5390002, f1));
struct Prim5390004 { uint16_t type; uint8_t f1; uint8_t f2; uint8_t* ucs2; };
BT_RECORD(kPrim5390004, Prim5390004, BT_U16(Prim5390004, type), BT_U8(Prim5390004, f1),
          BT_U8(Prim5390004, f2), BT_UCS2(Prim5390004, ucs2));
struct Prim5390005 { uint16_t type; uint8_t f1; uint16_t f2; uint16_t f3; };
BT_RECORD(kPrim5390005, Prim5390005, BT_U16(Prim5390005, type), BT_U8(Prim5390005, f1),
          BT_U16(Prim5390005, f2), BT_U16(Prim5390005, f3));
struct Prim5390006 { uint16_t type; uint8_t f1; uint16_t f2; uint16_t f3; uint8_t* ucs2; };
BT_RECORD(kPrim5390006, Prim5390006, BT_U16(Prim5390006, type), BT_U8(Prim5390006, f1),
          BT_U16(Prim5390006, f2), BT_U16(Prim5390006, f3), BT_UCS2(Prim5390006, ucs2));
struct Prim5390007 { uint16_t type; uint8_t f1; uint8_t f2; char* text; };
BT_RECORD(kPrim5390007, Prim5390007, BT_U16(Prim5390007, type), BT_U8(Prim5390007, f1),
          BT_U8(Prim5390007, f2), BT_STR(Prim5390007, text));
struct Prim5390008 { uint16_t type; uint8_t f1; uint8_t f2; uint8_t f3; char* text; };
BT_RECORD(kPrim5390008, Prim5390008, BT_U16(Prim5390008, type), BT_U8(Prim5390008, f1),
          BT_U8(Prim5390008, f2), BT_U8(Prim5390008, f3), BT_STR(Prim5390008, text));
struct Prim5390009 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint8_t f4;
  uint16_t len;
  uint8_t* data;
  uint8_t* ucs2;
};
BT_RECORD(kPrim5390009, Prim5390009, BT_U16(Prim5390009, type), BT_U8(Prim5390009, f1),
          BT_U32(Prim5390009, f2), BT_U8(Prim5390009, f3), BT_U8(Prim5390009, f4),
          BT_U16(Prim5390009, len), BT_DATA(Prim5390009, data, len), BT_UCS2(Prim5390009, ucs2));
struct Prim539000c {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint8_t f4;
  uint8_t f5;
  uint8_t f6;
  uint8_t f7;
  uint8_t f8;
};
BT_RECORD(kPrim539000c, Prim539000c, BT_U16(Prim539000c, type), BT_U8(Prim539000c, f1),
          BT_U32(Prim539000c, f2), BT_U8(Prim539000c, f3), BT_U8(Prim539000c, f4),
          BT_U8(Prim539000c, f5), BT_U8(Prim539000c, f6), BT_U8(Prim539000c, f7),
          BT_U8(Prim539000c, f8));
// Types 0x8000, 0x8001, 0x8003, 0x8004, 0x8008, 0x800a, 0x800b, 0x800e.
struct Prim5398000 { uint16_t type; uint8_t f1; uint8_t f2; };
BT_RECORD(kPrim5398000, Prim5398000, BT_U16(Prim5398000, type), BT_U8(Prim5398000, f1),
          BT_U8(Prim5398000, f2));
struct Prim5398002 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim5398002, Prim5398002, BT_U16(Prim5398002, type), BT_U8(Prim5398002, f1));
struct Prim5398005 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint8_t f3;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kPrim5398005, Prim5398005, BT_U16(Prim5398005, type), BT_U8(Prim5398005, f1),
          BT_U8(Prim5398005, f2), BT_U8(Prim5398005, f3), BT_U16(Prim5398005, len),
          BT_DATA(Prim5398005, data, len));
// Types 0x8006, 0x8007.
struct Prim5398006 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint8_t f3;
  uint8_t f4;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kPrim5398006, Prim5398006, BT_U16(Prim5398006, type), BT_U8(Prim5398006, f1),
          BT_U8(Prim5398006, f2), BT_U8(Prim5398006, f3), BT_U8(Prim5398006, f4),
          BT_U16(Prim5398006, len), BT_DATA(Prim5398006, data, len));
struct Prim5398009 { uint16_t type; uint8_t f1; uint8_t f2; uint8_t f3; char* text; };
BT_RECORD(kPrim5398009, Prim5398009, BT_U16(Prim5398009, type), BT_U8(Prim5398009, f1),
          BT_U8(Prim5398009, f2), BT_U8(Prim5398009, f3), BT_STR(Prim5398009, text));
struct Prim539800d { uint16_t type; uint8_t f1; uint8_t f2; uint16_t len; uint8_t* data; };
BT_RECORD(kPrim539800d, Prim539800d, BT_U16(Prim539800d, type), BT_U8(Prim539800d, f1),
          BT_U8(Prim539800d, f2), BT_U16(Prim539800d, len), BT_DATA(Prim539800d, data, len));

}  // namespace

extern "C" const PrimitiveCodec Prim539CodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim5390000),
    BT_CODEC_ROW(0x0001, kPrim5390001),
    BT_CODEC_ROW(0x0002, kPrim5390002),
    BT_CODEC_ROW(0x0003, kPrim5390002),
    BT_CODEC_ROW(0x0004, kPrim5390004),
    BT_CODEC_ROW(0x0005, kPrim5390005),
    BT_CODEC_ROW(0x0006, kPrim5390006),
    BT_CODEC_ROW(0x0007, kPrim5390007),
    BT_CODEC_ROW(0x0008, kPrim5390008),
    BT_CODEC_ROW(0x0009, kPrim5390009),
    BT_CODEC_ROW(0x000a, kPrim5390002),
    BT_CODEC_ROW(0x000b, kPrim5390002),
    BT_CODEC_ROW(0x000c, kPrim539000c),
    BT_CODEC_ROW(0x000d, kPrim5390001),
    BT_CODEC_ROW(0x8000, kPrim5398000),
    BT_CODEC_ROW(0x8001, kPrim5398000),
    BT_CODEC_ROW(0x8002, kPrim5398002),
    BT_CODEC_ROW(0x8003, kPrim5398000),
    BT_CODEC_ROW(0x8004, kPrim5398000),
    BT_CODEC_ROW(0x8005, kPrim5398005),
    BT_CODEC_ROW(0x8006, kPrim5398006),
    BT_CODEC_ROW(0x8007, kPrim5398006),
    BT_CODEC_ROW(0x8008, kPrim5398000),
    BT_CODEC_ROW(0x8009, kPrim5398009),
    BT_CODEC_ROW(0x800a, kPrim5398000),
    BT_CODEC_ROW(0x800b, kPrim5398000),
    BT_CODEC_ROW(0x800d, kPrim539800d),
    BT_CODEC_ROW(0x800e, kPrim5398000),
    BT_CODEC_END,
};

extern "C" void RegisterPrim539Codecs(void) { ConverterRegisterTable(0x0539, Prim539CodecTable); }
