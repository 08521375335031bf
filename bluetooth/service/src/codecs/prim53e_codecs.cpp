// Converter table of class 0x053e (OVK_ANDROID_PRIM_53E).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim53e0000 {
  uint16_t type;
  uint16_t f1;
  uint32_t f2;
  uint8_t f3;
  uint16_t f4;
  uint16_t f5;
};
BT_RECORD(kPrim53e0000, Prim53e0000, BT_U16(Prim53e0000, type), BT_U16(Prim53e0000, f1),
          BT_U32(Prim53e0000, f2), BT_U8(Prim53e0000, f3), BT_U16(Prim53e0000, f4),
          BT_U16(Prim53e0000, f5));
struct Prim53e0001 { uint16_t type; uint16_t f1; uint32_t f2; uint8_t f3; uint16_t f4; };
BT_RECORD(kPrim53e0001, Prim53e0001, BT_U16(Prim53e0001, type), BT_U16(Prim53e0001, f1),
          BT_U32(Prim53e0001, f2), BT_U8(Prim53e0001, f3), BT_U16(Prim53e0001, f4));
struct Prim53e8000 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint16_t f4;
  uint16_t f5;
  uint16_t f6;
};
BT_RECORD(kPrim53e8000, Prim53e8000, BT_U16(Prim53e8000, type), BT_U32(Prim53e8000, f1),
          BT_U8(Prim53e8000, f2), BT_U16(Prim53e8000, f3), BT_U16(Prim53e8000, f4),
          BT_U16(Prim53e8000, f5), BT_U16(Prim53e8000, f6));
struct Prim53e8001 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint16_t f4;
  uint16_t f5;
};
BT_RECORD(kPrim53e8001, Prim53e8001, BT_U16(Prim53e8001, type), BT_U32(Prim53e8001, f1),
          BT_U8(Prim53e8001, f2), BT_U16(Prim53e8001, f3), BT_U16(Prim53e8001, f4),
          BT_U16(Prim53e8001, f5));

}  // namespace

extern "C" const PrimitiveCodec Prim53eCodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim53e0000),
    BT_CODEC_ROW(0x0001, kPrim53e0001),
    BT_CODEC_ROW(0x8000, kPrim53e8000),
    BT_CODEC_ROW(0x8001, kPrim53e8001),
    BT_CODEC_END,
};

extern "C" void RegisterPrim53eCodecs(void) { ConverterRegisterTable(0x053e, Prim53eCodecTable); }
