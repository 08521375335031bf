// Converter table of class 0x0531 (OVK_ANDROID_PRIM_531).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim5310000 {
  uint16_t type;
  uint16_t f1;
  uint8_t f2;
  uint8_t f3;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kPrim5310000, Prim5310000, BT_U16(Prim5310000, type), BT_U16(Prim5310000, f1),
          BT_U8(Prim5310000, f2), BT_U8(Prim5310000, f3), BT_U16(Prim5310000, len),
          BT_DATA(Prim5310000, data, len));
struct Prim5310001 { uint16_t type; uint16_t f1; uint16_t f2; };
BT_RECORD(kPrim5310001, Prim5310001, BT_U16(Prim5310001, type), BT_U16(Prim5310001, f1),
          BT_U16(Prim5310001, f2));
// Types 0x0002, 0x0003, 0x0004, 0x0005, 0x000c, 0x000d, 0x000f, 0x0010.
struct Prim5310002 { uint16_t type; uint16_t f1; uint16_t f2; uint8_t f3; };
BT_RECORD(kPrim5310002, Prim5310002, BT_U16(Prim5310002, type), BT_U16(Prim5310002, f1),
          BT_U16(Prim5310002, f2), BT_U8(Prim5310002, f3));
struct Prim5310006 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint16_t f3;
  uint16_t f4;
  uint8_t f5;
};
BT_RECORD(kPrim5310006, Prim5310006, BT_U16(Prim5310006, type), BT_U16(Prim5310006, f1),
          BT_U16(Prim5310006, f2), BT_U16(Prim5310006, f3), BT_U16(Prim5310006, f4),
          BT_U8(Prim5310006, f5));
// Types 0x0007, 0x0009, 0x000b, 0x0012.
struct Prim5310007 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint8_t f3;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kPrim5310007, Prim5310007, BT_U16(Prim5310007, type), BT_U16(Prim5310007, f1),
          BT_U16(Prim5310007, f2), BT_U8(Prim5310007, f3), BT_U16(Prim5310007, len),
          BT_DATA(Prim5310007, data, len));
struct Prim5310008 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint8_t f3;
  char* text;
  uint16_t f5;
  uint16_t f6;
  uint8_t f7;
};
BT_RECORD(kPrim5310008, Prim5310008, BT_U16(Prim5310008, type), BT_U16(Prim5310008, f1),
          BT_U16(Prim5310008, f2), BT_U8(Prim5310008, f3), BT_STR(Prim5310008, text),
          BT_U16(Prim5310008, f5), BT_U16(Prim5310008, f6), BT_U8(Prim5310008, f7));
struct Prim531000a {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint8_t f3;
  uint16_t f4;
  uint8_t f5;
};
BT_RECORD(kPrim531000a, Prim531000a, BT_U16(Prim531000a, type), BT_U16(Prim531000a, f1),
          BT_U16(Prim531000a, f2), BT_U8(Prim531000a, f3), BT_U16(Prim531000a, f4),
          BT_U8(Prim531000a, f5));
struct Prim531000e { uint16_t type; uint16_t f1; uint16_t f2; uint8_t f3; char* text; };
BT_RECORD(kPrim531000e, Prim531000e, BT_U16(Prim531000e, type), BT_U16(Prim531000e, f1),
          BT_U16(Prim531000e, f2), BT_U8(Prim531000e, f3), BT_STR(Prim531000e, text));
struct Prim5310011 { uint16_t type; uint16_t f1; uint16_t f2; uint16_t f3; };
BT_RECORD(kPrim5310011, Prim5310011, BT_U16(Prim5310011, type), BT_U16(Prim5310011, f1),
          BT_U16(Prim5310011, f2), BT_U16(Prim5310011, f3));
// Types 0x8000, 0x8001, 0x8012, 0x8013.
struct Prim5318000 { uint16_t type; uint16_t f1; uint8_t f2; };
BT_RECORD(kPrim5318000, Prim5318000, BT_U16(Prim5318000, type), BT_U16(Prim5318000, f1),
          BT_U8(Prim5318000, f2));
struct Prim5318002 { uint16_t type; uint16_t f1; uint32_t f2; uint8_t f3; uint16_t f4; };
BT_RECORD(kPrim5318002, Prim5318002, BT_U16(Prim5318002, type), BT_U16(Prim5318002, f1),
          BT_U32(Prim5318002, f2), BT_U8(Prim5318002, f3), BT_U16(Prim5318002, f4));
// Types 0x8003, 0x8004, 0x8006, 0x8011.
struct Prim5318003 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim5318003, Prim5318003, BT_U16(Prim5318003, type), BT_U16(Prim5318003, f1));
// Types 0x8005, 0x8007.
struct Prim5318005 { uint16_t type; uint16_t f1; uint8_t* ucs2; };
BT_RECORD(kPrim5318005, Prim5318005, BT_U16(Prim5318005, type), BT_U16(Prim5318005, f1),
          BT_UCS2(Prim5318005, ucs2));
struct Prim5318008 { uint16_t type; uint16_t f1; uint16_t f2; uint16_t f3; };
BT_RECORD(kPrim5318008, Prim5318008, BT_U16(Prim5318008, type), BT_U16(Prim5318008, f1),
          BT_U16(Prim5318008, f2), BT_U16(Prim5318008, f3));
// Types 0x8009, 0x800b, 0x800d, 0x8014.
struct Prim5318009 { uint16_t type; uint16_t f1; uint16_t f2; };
BT_RECORD(kPrim5318009, Prim5318009, BT_U16(Prim5318009, type), BT_U16(Prim5318009, f1),
          BT_U16(Prim5318009, f2));
struct Prim531800a {
  uint16_t type;
  uint16_t f1;
  uint8_t* ucs2;
  uint16_t f3;
  uint16_t f4;
  uint8_t f5;
  uint32_t f6;
  uint8_t f7;
  char* text1;
  char* text2;
  uint8_t f10;
  char* text3;
  char* text4;
  uint8_t f13;
};
BT_RECORD(kPrim531800a, Prim531800a, BT_U16(Prim531800a, type), BT_U16(Prim531800a, f1),
          BT_UCS2(Prim531800a, ucs2), BT_U16(Prim531800a, f3), BT_U16(Prim531800a, f4),
          BT_U8(Prim531800a, f5), BT_U32(Prim531800a, f6), BT_U8(Prim531800a, f7),
          BT_STR(Prim531800a, text1), BT_STR(Prim531800a, text2), BT_U8(Prim531800a, f10),
          BT_STR(Prim531800a, text3), BT_STR(Prim531800a, text4), BT_U8(Prim531800a, f13));
// Types 0x800c, 0x800f.
struct Prim531800c {
  uint16_t type;
  uint16_t f1;
  uint8_t* ucs2;
  uint8_t f3;
  uint8_t f4;
  uint8_t f5;
};
BT_RECORD(kPrim531800c, Prim531800c, BT_U16(Prim531800c, type), BT_U16(Prim531800c, f1),
          BT_UCS2(Prim531800c, ucs2), BT_U8(Prim531800c, f3), BT_U8(Prim531800c, f4),
          BT_U8(Prim531800c, f5));
struct Prim531800e { uint16_t type; uint16_t f1; uint8_t* ucs2; uint8_t f3; uint8_t f4; };
BT_RECORD(kPrim531800e, Prim531800e, BT_U16(Prim531800e, type), BT_U16(Prim531800e, f1),
          BT_UCS2(Prim531800e, ucs2), BT_U8(Prim531800e, f3), BT_U8(Prim531800e, f4));
struct Prim5318010 { uint16_t type; uint16_t f1; uint8_t f2; uint16_t len; uint8_t* data; };
BT_RECORD(kPrim5318010, Prim5318010, BT_U16(Prim5318010, type), BT_U16(Prim5318010, f1),
          BT_U8(Prim5318010, f2), BT_U16(Prim5318010, len), BT_DATA(Prim5318010, data, len));

}  // namespace

extern "C" const PrimitiveCodec Prim531CodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim5310000),
    BT_CODEC_ROW(0x0001, kPrim5310001),
    BT_CODEC_ROW(0x0002, kPrim5310002),
    BT_CODEC_ROW(0x0003, kPrim5310002),
    BT_CODEC_ROW(0x0004, kPrim5310002),
    BT_CODEC_ROW(0x0005, kPrim5310002),
    BT_CODEC_ROW(0x0006, kPrim5310006),
    BT_CODEC_ROW(0x0007, kPrim5310007),
    BT_CODEC_ROW(0x0008, kPrim5310008),
    BT_CODEC_ROW(0x0009, kPrim5310007),
    BT_CODEC_ROW(0x000a, kPrim531000a),
    BT_CODEC_ROW(0x000b, kPrim5310007),
    BT_CODEC_ROW(0x000c, kPrim5310002),
    BT_CODEC_ROW(0x000d, kPrim5310002),
    BT_CODEC_ROW(0x000e, kPrim531000e),
    BT_CODEC_ROW(0x000f, kPrim5310002),
    BT_CODEC_ROW(0x0010, kPrim5310002),
    BT_CODEC_ROW(0x0011, kPrim5310011),
    BT_CODEC_ROW(0x0012, kPrim5310007),
    BT_CODEC_ROW(0x8000, kPrim5318000),
    BT_CODEC_ROW(0x8001, kPrim5318000),
    BT_CODEC_ROW(0x8002, kPrim5318002),
    BT_CODEC_ROW(0x8003, kPrim5318003),
    BT_CODEC_ROW(0x8004, kPrim5318003),
    BT_CODEC_ROW(0x8005, kPrim5318005),
    BT_CODEC_ROW(0x8006, kPrim5318003),
    BT_CODEC_ROW(0x8007, kPrim5318005),
    BT_CODEC_ROW(0x8008, kPrim5318008),
    BT_CODEC_ROW(0x8009, kPrim5318009),
    BT_CODEC_ROW(0x800a, kPrim531800a),
    BT_CODEC_ROW(0x800b, kPrim5318009),
    BT_CODEC_ROW(0x800c, kPrim531800c),
    BT_CODEC_ROW(0x800d, kPrim5318009),
    BT_CODEC_ROW(0x800e, kPrim531800e),
    BT_CODEC_ROW(0x800f, kPrim531800c),
    BT_CODEC_ROW(0x8010, kPrim5318010),
    BT_CODEC_ROW(0x8011, kPrim5318003),
    BT_CODEC_ROW(0x8012, kPrim5318000),
    BT_CODEC_ROW(0x8013, kPrim5318000),
    BT_CODEC_ROW(0x8014, kPrim5318009),
    BT_CODEC_END,
};

extern "C" void RegisterPrim531Codecs(void) { ConverterRegisterTable(0x0531, Prim531CodecTable); }
