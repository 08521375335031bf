// Converter table of class 0x052b (OVK_ANDROID_PRIM_52B).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim52b0000 {
  uint16_t type;
  uint16_t f1;
  uint32_t f2;
  uint8_t f3;
  uint16_t f4;
  uint8_t f5;
  uint16_t len1;
  uint8_t* data1;
  uint16_t len2;
  uint8_t* data2;
  char* text;
};
BT_RECORD(kPrim52b0000, Prim52b0000, BT_U16(Prim52b0000, type), BT_U16(Prim52b0000, f1),
          BT_U32(Prim52b0000, f2), BT_U8(Prim52b0000, f3), BT_U16(Prim52b0000, f4),
          BT_U8(Prim52b0000, f5), BT_U16(Prim52b0000, len1), BT_DATA(Prim52b0000, data1, len1),
          BT_U16(Prim52b0000, len2), BT_DATA(Prim52b0000, data2, len2), BT_STR(Prim52b0000, text));
struct Prim52b0001 { uint16_t type; uint16_t f1; uint8_t* data; uint16_t len; char* text; };
BT_RECORD(kPrim52b0001, Prim52b0001, BT_U16(Prim52b0001, type), BT_U16(Prim52b0001, f1),
          BT_DATA(Prim52b0001, data, len), BT_U16(Prim52b0001, len), BT_STR(Prim52b0001, text));
struct Prim52b0002 { uint16_t type; uint16_t f1; char* text; uint8_t f3; };
BT_RECORD(kPrim52b0002, Prim52b0002, BT_U16(Prim52b0002, type), BT_U16(Prim52b0002, f1),
          BT_STR(Prim52b0002, text), BT_U8(Prim52b0002, f3));
// Types 0x0003, 0x000d.
struct Prim52b0003 { uint16_t type; uint16_t f1; char* text1; char* text2; };
BT_RECORD(kPrim52b0003, Prim52b0003, BT_U16(Prim52b0003, type), BT_U16(Prim52b0003, f1),
          BT_STR(Prim52b0003, text1), BT_STR(Prim52b0003, text2));
// Types 0x0004, 0x0005, 0x0006, 0x0009, 0x000e.
struct Prim52b0004 { uint16_t type; uint16_t f1; char* text; };
BT_RECORD(kPrim52b0004, Prim52b0004, BT_U16(Prim52b0004, type), BT_U16(Prim52b0004, f1),
          BT_STR(Prim52b0004, text));
// Types 0x0007, 0x0008, 0x000a, 0x000b.
struct Prim52b0007 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim52b0007, Prim52b0007, BT_U16(Prim52b0007, type), BT_U16(Prim52b0007, f1));
struct Prim52b000c { uint16_t type; uint16_t f1; uint16_t f2; };
BT_RECORD(kPrim52b000c, Prim52b000c, BT_U16(Prim52b000c, type), BT_U16(Prim52b000c, f1),
          BT_U16(Prim52b000c, f2));
// Types 0x8000, 0x8003, 0x8004, 0x8005, 0x8006, 0x8007, 0x8008, 0x8009, 0x800b, 0x800c, 0x800d,
// 0x800f, 0x8010.
struct Prim52b8000 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim52b8000, Prim52b8000, BT_U16(Prim52b8000, type), BT_U8(Prim52b8000, f1));
struct Prim52b8001 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint8_t f4;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kPrim52b8001, Prim52b8001, BT_U16(Prim52b8001, type), BT_U32(Prim52b8001, f1),
          BT_U8(Prim52b8001, f2), BT_U16(Prim52b8001, f3), BT_U8(Prim52b8001, f4),
          BT_U16(Prim52b8001, len), BT_DATA(Prim52b8001, data, len));
struct Prim52b8002 { uint16_t type; uint8_t f1; uint8_t f2; uint16_t len; uint8_t* data; };
BT_RECORD(kPrim52b8002, Prim52b8002, BT_U16(Prim52b8002, type), BT_U8(Prim52b8002, f1),
          BT_U8(Prim52b8002, f2), BT_U16(Prim52b8002, len), BT_DATA(Prim52b8002, data, len));
struct Prim52b800a { uint16_t type; };
BT_RECORD(kPrim52b800a, Prim52b800a, BT_U16(Prim52b800a, type));
struct Prim52b800e { uint16_t type; char* text; uint8_t f2; uint8_t f3; };
BT_RECORD(kPrim52b800e, Prim52b800e, BT_U16(Prim52b800e, type), BT_STR(Prim52b800e, text),
          BT_U8(Prim52b800e, f2), BT_U8(Prim52b800e, f3));

}  // namespace

extern "C" const PrimitiveCodec Prim52bCodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim52b0000),
    BT_CODEC_ROW(0x0001, kPrim52b0001),
    BT_CODEC_ROW(0x0002, kPrim52b0002),
    BT_CODEC_ROW(0x0003, kPrim52b0003),
    BT_CODEC_ROW(0x0004, kPrim52b0004),
    BT_CODEC_ROW(0x0005, kPrim52b0004),
    BT_CODEC_ROW(0x0006, kPrim52b0004),
    BT_CODEC_ROW(0x0007, kPrim52b0007),
    BT_CODEC_ROW(0x0008, kPrim52b0007),
    BT_CODEC_ROW(0x0009, kPrim52b0004),
    BT_CODEC_ROW(0x000a, kPrim52b0007),
    BT_CODEC_ROW(0x000b, kPrim52b0007),
    BT_CODEC_ROW(0x000c, kPrim52b000c),
    BT_CODEC_ROW(0x000d, kPrim52b0003),
    BT_CODEC_ROW(0x000e, kPrim52b0004),
    BT_CODEC_ROW(0x8000, kPrim52b8000),
    BT_CODEC_ROW(0x8001, kPrim52b8001),
    BT_CODEC_ROW(0x8002, kPrim52b8002),
    BT_CODEC_ROW(0x8003, kPrim52b8000),
    BT_CODEC_ROW(0x8004, kPrim52b8000),
    BT_CODEC_ROW(0x8005, kPrim52b8000),
    BT_CODEC_ROW(0x8006, kPrim52b8000),
    BT_CODEC_ROW(0x8007, kPrim52b8000),
    BT_CODEC_ROW(0x8008, kPrim52b8000),
    BT_CODEC_ROW(0x8009, kPrim52b8000),
    BT_CODEC_ROW(0x800a, kPrim52b800a),
    BT_CODEC_ROW(0x800b, kPrim52b8000),
    BT_CODEC_ROW(0x800c, kPrim52b8000),
    BT_CODEC_ROW(0x800d, kPrim52b8000),
    BT_CODEC_ROW(0x800e, kPrim52b800e),
    BT_CODEC_ROW(0x800f, kPrim52b8000),
    BT_CODEC_ROW(0x8010, kPrim52b8000),
    BT_CODEC_END,
};

extern "C" void RegisterPrim52bCodecs(void) { ConverterRegisterTable(0x052b, Prim52bCodecTable); }
