// Converter table of class 0x0530 (OVK_ANDROID_HIDH_PRIM).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Hidh0000 {
  uint16_t type;
  uint16_t f1;
  uint8_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
  uint16_t f6;
  uint8_t* recs1;
  uint8_t count1;
  uint8_t* recs2;
  uint8_t count2;
  uint8_t* recs3;
  uint8_t count3;
  char* text;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kHidh0000, Hidh0000, BT_U16(Hidh0000, type), BT_U16(Hidh0000, f1), BT_U8(Hidh0000, f2),
          BT_U32(Hidh0000, f3), BT_U8(Hidh0000, f4), BT_U16(Hidh0000, f5), BT_U16(Hidh0000, f6),
          BT_RECS(Hidh0000, recs1, count1, 24), BT_U8(Hidh0000, count1),
          BT_RECS(Hidh0000, recs2, count2, 24), BT_U8(Hidh0000, count2),
          BT_RECS(Hidh0000, recs3, count3, 16), BT_U8(Hidh0000, count3), BT_STR(Hidh0000, text),
          BT_U16(Hidh0000, len), BT_DATA(Hidh0000, data, len));
struct Hidh0001 {
  uint16_t type;
  uint16_t f1;
  uint8_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
  uint16_t f6;
  uint8_t* recs1;
  uint8_t count2;
  uint8_t* recs2;
  uint8_t count1;
  uint8_t* recs3;
  uint8_t count3;
  char* text;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kHidh0001, Hidh0001, BT_U16(Hidh0001, type), BT_U16(Hidh0001, f1), BT_U8(Hidh0001, f2),
          BT_U32(Hidh0001, f3), BT_U8(Hidh0001, f4), BT_U16(Hidh0001, f5), BT_U16(Hidh0001, f6),
          BT_RECS(Hidh0001, recs1, count1, 24), BT_U8(Hidh0001, count2),
          BT_RECS(Hidh0001, recs2, count2, 24), BT_U8(Hidh0001, count1),
          BT_RECS(Hidh0001, recs3, count3, 16), BT_U8(Hidh0001, count3), BT_STR(Hidh0001, text),
          BT_U16(Hidh0001, len), BT_DATA(Hidh0001, data, len));
// Types 0x0002, 0x0007, 0x0009, 0x000d.
struct Hidh0002 { uint16_t type; uint32_t f1; };
BT_RECORD(kHidh0002, Hidh0002, BT_U16(Hidh0002, type), BT_U32(Hidh0002, f1));
struct Hidh0003 { uint16_t type; uint32_t f1; uint8_t f2; uint16_t f3; uint16_t f4; };
BT_RECORD(kHidh0003, Hidh0003, BT_U16(Hidh0003, type), BT_U32(Hidh0003, f1), BT_U8(Hidh0003, f2),
          BT_U16(Hidh0003, f3), BT_U16(Hidh0003, f4));
struct Hidh0004 { uint16_t type; uint16_t f1; uint32_t f2; uint8_t f3; uint16_t f4; uint8_t f5; };
BT_RECORD(kHidh0004, Hidh0004, BT_U16(Hidh0004, type), BT_U16(Hidh0004, f1), BT_U32(Hidh0004, f2),
          BT_U8(Hidh0004, f3), BT_U16(Hidh0004, f4), BT_U8(Hidh0004, f5));
struct Hidh0005 { uint16_t type; uint32_t f1; uint8_t f2; uint8_t f3; uint16_t f4; };
BT_RECORD(kHidh0005, Hidh0005, BT_U16(Hidh0005, type), BT_U32(Hidh0005, f1), BT_U8(Hidh0005, f2),
          BT_U8(Hidh0005, f3), BT_U16(Hidh0005, f4));
// Types 0x0006, 0x000b.
struct Hidh0006 { uint16_t type; uint32_t f1; uint8_t f2; uint16_t len; uint8_t* data; };
BT_RECORD(kHidh0006, Hidh0006, BT_U16(Hidh0006, type), BT_U32(Hidh0006, f1), BT_U8(Hidh0006, f2),
          BT_U16(Hidh0006, len), BT_DATA(Hidh0006, data, len));
// Types 0x0008, 0x000a.
struct Hidh0008 { uint16_t type; uint32_t f1; uint8_t f2; };
BT_RECORD(kHidh0008, Hidh0008, BT_U16(Hidh0008, type), BT_U32(Hidh0008, f1), BT_U8(Hidh0008, f2));
struct Hidh000c { uint16_t type; uint8_t f1; uint16_t f2; };
BT_RECORD(kHidh000c, Hidh000c, BT_U16(Hidh000c, type), BT_U8(Hidh000c, f1), BT_U16(Hidh000c, f2));
// Types 0x000e, 0x000f.
struct Hidh000e { uint16_t type; uint16_t f1; uint16_t f2; };
BT_RECORD(kHidh000e, Hidh000e, BT_U16(Hidh000e, type), BT_U16(Hidh000e, f1), BT_U16(Hidh000e, f2));
// Types 0x8000, 0x8001, 0x8009.
struct Hidh8000 { uint16_t type; uint16_t f1; uint16_t f2; uint32_t f3; };
BT_RECORD(kHidh8000, Hidh8000, BT_U16(Hidh8000, type), BT_U16(Hidh8000, f1), BT_U16(Hidh8000, f2),
          BT_U32(Hidh8000, f3));
struct Hidh8002 { uint16_t type; uint32_t f1; uint8_t f2; uint16_t f3; };
BT_RECORD(kHidh8002, Hidh8002, BT_U16(Hidh8002, type), BT_U32(Hidh8002, f1), BT_U8(Hidh8002, f2),
          BT_U16(Hidh8002, f3));
struct Hidh8003 { uint16_t type; uint32_t f1; uint8_t f2; uint16_t f3; uint8_t f4; };
BT_RECORD(kHidh8003, Hidh8003, BT_U16(Hidh8003, type), BT_U32(Hidh8003, f1), BT_U8(Hidh8003, f2),
          BT_U16(Hidh8003, f3), BT_U8(Hidh8003, f4));
struct Hidh8004 { uint16_t type; uint16_t f1; uint32_t f2; };
BT_RECORD(kHidh8004, Hidh8004, BT_U16(Hidh8004, type), BT_U16(Hidh8004, f1), BT_U32(Hidh8004, f2));
struct Hidh8005 { uint16_t type; uint16_t f1; };
BT_RECORD(kHidh8005, Hidh8005, BT_U16(Hidh8005, type), BT_U16(Hidh8005, f1));
struct Hidh8006 { uint16_t type; uint32_t f1; uint8_t f2; uint16_t len; uint8_t* data; };
BT_RECORD(kHidh8006, Hidh8006, BT_U16(Hidh8006, type), BT_U32(Hidh8006, f1), BT_U8(Hidh8006, f2),
          BT_U16(Hidh8006, len), BT_DATA(Hidh8006, data, len));
struct Hidh8007 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
  uint32_t f6;
  uint8_t* recs;
  uint8_t count;
  char* text;
  uint16_t len;
  uint8_t* data;
};
BT_RECORD(kHidh8007, Hidh8007, BT_U16(Hidh8007, type), BT_U16(Hidh8007, f1), BT_U16(Hidh8007, f2),
          BT_U32(Hidh8007, f3), BT_U8(Hidh8007, f4), BT_U16(Hidh8007, f5), BT_U32(Hidh8007, f6),
          BT_RECS(Hidh8007, recs, count, 16), BT_U8(Hidh8007, count), BT_STR(Hidh8007, text),
          BT_U16(Hidh8007, len), BT_DATA(Hidh8007, data, len));
struct Hidh8008 {
  uint16_t type;
  uint16_t f1;
  uint16_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
  uint32_t f6;
};
BT_RECORD(kHidh8008, Hidh8008, BT_U16(Hidh8008, type), BT_U16(Hidh8008, f1), BT_U16(Hidh8008, f2),
          BT_U32(Hidh8008, f3), BT_U8(Hidh8008, f4), BT_U16(Hidh8008, f5), BT_U32(Hidh8008, f6));
struct Hidh800a { uint16_t type; uint16_t f1; uint16_t f2; uint8_t f3; };
BT_RECORD(kHidh800a, Hidh800a, BT_U16(Hidh800a, type), BT_U16(Hidh800a, f1), BT_U16(Hidh800a, f2),
          BT_U8(Hidh800a, f3));
// Types 0x800b, 0x800c.
struct Hidh800b { uint16_t type; uint16_t f1; uint16_t f2; };
BT_RECORD(kHidh800b, Hidh800b, BT_U16(Hidh800b, type), BT_U16(Hidh800b, f1), BT_U16(Hidh800b, f2));

}  // namespace

extern "C" const PrimitiveCodec HidhCodecTable[] = {
    BT_CODEC_ROW(0x0000, kHidh0000),
    BT_CODEC_ROW(0x0001, kHidh0001),
    BT_CODEC_ROW(0x0002, kHidh0002),
    BT_CODEC_ROW(0x0003, kHidh0003),
    BT_CODEC_ROW(0x0004, kHidh0004),
    BT_CODEC_ROW(0x0005, kHidh0005),
    BT_CODEC_ROW(0x0006, kHidh0006),
    BT_CODEC_ROW(0x0007, kHidh0002),
    BT_CODEC_ROW(0x0008, kHidh0008),
    BT_CODEC_ROW(0x0009, kHidh0002),
    BT_CODEC_ROW(0x000a, kHidh0008),
    BT_CODEC_ROW(0x000b, kHidh0006),
    BT_CODEC_ROW(0x000c, kHidh000c),
    BT_CODEC_ROW(0x000d, kHidh0002),
    BT_CODEC_ROW(0x000e, kHidh000e),
    BT_CODEC_ROW(0x000f, kHidh000e),
    BT_CODEC_ROW(0x8000, kHidh8000),
    BT_CODEC_ROW(0x8001, kHidh8000),
    BT_CODEC_ROW(0x8002, kHidh8002),
    BT_CODEC_ROW(0x8003, kHidh8003),
    BT_CODEC_ROW(0x8004, kHidh8004),
    BT_CODEC_ROW(0x8005, kHidh8005),
    BT_CODEC_ROW(0x8006, kHidh8006),
    BT_CODEC_ROW(0x8007, kHidh8007),
    BT_CODEC_ROW(0x8008, kHidh8008),
    BT_CODEC_ROW(0x8009, kHidh8000),
    BT_CODEC_ROW(0x800a, kHidh800a),
    BT_CODEC_ROW(0x800b, kHidh800b),
    BT_CODEC_ROW(0x800c, kHidh800b),
    BT_CODEC_END,
};

extern "C" void RegisterHidhCodecs(void) { ConverterRegisterTable(0x0530, HidhCodecTable); }
