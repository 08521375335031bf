// Converter table of class 0x0535 (OVK_ANDROID_PRIM_535).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

// Types 0x0000, 0x0001, 0x0002, 0x0004.
struct Prim5350000 { uint16_t type; uint16_t f1; uint8_t f2; OvkBdAddr addr; };
BT_RECORD(kPrim5350000, Prim5350000, BT_U16(Prim5350000, type), BT_U16(Prim5350000, f1),
          BT_U8(Prim5350000, f2), BT_ADDR(Prim5350000, addr));
struct Prim5350003 {
  uint16_t type;
  uint16_t f1;
  uint8_t f2;
  OvkBdAddr addr;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
  uint32_t f7;
  uint32_t f8;
};
BT_RECORD(kPrim5350003, Prim5350003, BT_U16(Prim5350003, type), BT_U16(Prim5350003, f1),
          BT_U8(Prim5350003, f2), BT_ADDR(Prim5350003, addr), BT_U32(Prim5350003, f4),
          BT_U32(Prim5350003, f5), BT_U32(Prim5350003, f6), BT_U32(Prim5350003, f7),
          BT_U32(Prim5350003, f8));
struct Prim5350005 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim5350005, Prim5350005, BT_U16(Prim5350005, type), BT_U16(Prim5350005, f1));
// Types 0x8000, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005.
struct Prim5358000 { uint16_t type; uint32_t f1; };
BT_RECORD(kPrim5358000, Prim5358000, BT_U16(Prim5358000, type), BT_U32(Prim5358000, f1));
struct Prim5358006 { uint16_t type; uint8_t f1; OvkBdAddr addr; };
BT_RECORD(kPrim5358006, Prim5358006, BT_U16(Prim5358006, type), BT_U8(Prim5358006, f1),
          BT_ADDR(Prim5358006, addr));
// Types 0x8007, 0x8008.
struct Prim5358007 { uint16_t type; OvkBdAddr addr; uint32_t f2; };
BT_RECORD(kPrim5358007, Prim5358007, BT_U16(Prim5358007, type), BT_ADDR(Prim5358007, addr),
          BT_U32(Prim5358007, f2));

}  // namespace

extern "C" const PrimitiveCodec Prim535CodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim5350000),
    BT_CODEC_ROW(0x0001, kPrim5350000),
    BT_CODEC_ROW(0x0002, kPrim5350000),
    BT_CODEC_ROW(0x0003, kPrim5350003),
    BT_CODEC_ROW(0x0004, kPrim5350000),
    BT_CODEC_ROW(0x0005, kPrim5350005),
    BT_CODEC_ROW(0x8000, kPrim5358000),
    BT_CODEC_ROW(0x8001, kPrim5358000),
    BT_CODEC_ROW(0x8002, kPrim5358000),
    BT_CODEC_ROW(0x8003, kPrim5358000),
    BT_CODEC_ROW(0x8004, kPrim5358000),
    BT_CODEC_ROW(0x8005, kPrim5358000),
    BT_CODEC_ROW(0x8006, kPrim5358006),
    BT_CODEC_ROW(0x8007, kPrim5358007),
    BT_CODEC_ROW(0x8008, kPrim5358007),
    BT_CODEC_END,
};

extern "C" void RegisterPrim535Codecs(void) { ConverterRegisterTable(0x0535, Prim535CodecTable); }
