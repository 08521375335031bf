// Converter table of class 0x0525 (OVK_ANDROID_PRIM_525).
#include <btservice/codec_engine.h>

#include <cstddef>

namespace {

// Layouts: fields in wire order; the tables fix only order and width.

struct Prim5250000 { uint16_t type; uint16_t f1; uint8_t f2; };
BT_RECORD(kPrim5250000, Prim5250000, BT_U16(Prim5250000, type), BT_U16(Prim5250000, f1),
          BT_U8(Prim5250000, f2));
struct Prim5250001 { uint16_t type; uint16_t f1; };
BT_RECORD(kPrim5250001, Prim5250001, BT_U16(Prim5250001, type), BT_U16(Prim5250001, f1));
struct Prim5258000 { uint16_t type; uint8_t f1; };
BT_RECORD(kPrim5258000, Prim5258000, BT_U16(Prim5258000, type), BT_U8(Prim5258000, f1));
struct Prim5258001 { uint16_t type; char* text; };
BT_RECORD(kPrim5258001, Prim5258001, BT_U16(Prim5258001, type), BT_STR(Prim5258001, text));
struct Prim5258002 { uint16_t type; };
BT_RECORD(kPrim5258002, Prim5258002, BT_U16(Prim5258002, type));

}  // namespace

extern "C" const PrimitiveCodec Prim525CodecTable[] = {
    BT_CODEC_ROW(0x0000, kPrim5250000),
    BT_CODEC_ROW(0x0001, kPrim5250001),
    BT_CODEC_ROW(0x8000, kPrim5258000),
    BT_CODEC_ROW(0x8001, kPrim5258001),
    BT_CODEC_ROW(0x8002, kPrim5258002),
    BT_CODEC_END,
};

extern "C" void RegisterPrim525Codecs(void) { ConverterRegisterTable(0x0525, Prim525CodecTable); }
