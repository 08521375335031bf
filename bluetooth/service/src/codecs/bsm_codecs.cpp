// Converter table of class 0x0526 (OVK_ANDROID_BSM_PRIM).
#include <btservice/codec_engine.h>
#include <btservice/records/bsm.h>

#include <cstddef>

namespace {

BT_RECORD(kBsm0000, Bsm0000, BT_U16(Bsm0000, type), BT_U16(Bsm0000, queue));
BT_RECORD(kBsm0001, Bsm0001, BT_U16(Bsm0001, type), BT_U16(Bsm0001, queue), BT_U32(Bsm0001, value));
BT_RECORD(kBsm0002, Bsm0002, BT_U16(Bsm0002, type), BT_U16(Bsm0002, queue), BT_U16(Bsm0002, id),
          BT_U16(Bsm0002, value));
BT_RECORD(kBsm0004, Bsm0004, BT_U16(Bsm0004, type), BT_U16(Bsm0004, queue), BT_U16(Bsm0004, id),
          BT_ADDR(Bsm0004, addr), BT_U8(Bsm0004, channel));
BT_RECORD(kBsm0006, Bsm0006, BT_U16(Bsm0006, type), BT_U16(Bsm0006, queue), BT_U16(Bsm0006, id),
          BT_U16(Bsm0006, len), BT_DATA(Bsm0006, data, len));
BT_RECORD(kBsm0007, Bsm0007, BT_U16(Bsm0007, type), BT_U16(Bsm0007, queue), BT_U16(Bsm0007, id));
BT_RECORD(kBsm0009, Bsm0009, BT_U16(Bsm0009, type), BT_U16(Bsm0009, queue), BT_U16(Bsm0009, id),
          BT_STR(Bsm0009, name), BT_BYTES(Bsm0009, uuid), BT_U16(Bsm0009, reserved));
BT_RECORD(kBsm8000, Bsm8000, BT_U16(Bsm8000, type), BT_U8(Bsm8000, result), BT_U16(Bsm8000, id));
BT_RECORD(kBsm8002, Bsm8002, BT_U16(Bsm8002, type), BT_U8(Bsm8002, result));
BT_RECORD(kBsm8005, Bsm8005, BT_U16(Bsm8005, type), BT_ADDR(Bsm8005, addr), BT_U8(Bsm8005, result));
BT_RECORD(kBsm8006, Bsm8006, BT_U16(Bsm8006, type), BT_U8(Bsm8006, result), BT_U32(Bsm8006, value));
BT_RECORD(kBsm8007, Bsm8007, BT_U16(Bsm8007, type));

}  // namespace

extern "C" const PrimitiveCodec BsmCodecTable[] = {
    BT_CODEC_ROW(0x0000, kBsm0000),
    BT_CODEC_ROW(0x0001, kBsm0001),
    BT_CODEC_ROW(0x0002, kBsm0002),
    BT_CODEC_ROW(0x0003, kBsm0002),
    BT_CODEC_ROW(0x0004, kBsm0004),
    BT_CODEC_ROW(0x0005, kBsm0002),
    BT_CODEC_ROW(0x0006, kBsm0006),
    BT_CODEC_ROW(0x0007, kBsm0007),
    BT_CODEC_ROW(0x0008, kBsm0007),
    BT_CODEC_ROW(0x0009, kBsm0009),
    BT_CODEC_ROW(0x000a, kBsm0001),
    BT_CODEC_ROW(0x8000, kBsm8000),
    BT_CODEC_ROW(0x8001, kBsm8000),
    BT_CODEC_ROW(0x8002, kBsm8002),
    BT_CODEC_ROW(0x8003, kBsm8002),
    BT_CODEC_ROW(0x8004, kBsm8002),
    BT_CODEC_ROW(0x8005, kBsm8005),
    BT_CODEC_ROW(0x8006, kBsm8006),
    BT_CODEC_ROW(0x8007, kBsm8007),
    BT_CODEC_ROW(0x8008, kBsm8002),
    BT_CODEC_END,
};

extern "C" void RegisterBsmCodecs(void) { ConverterRegisterTable(0x0526, BsmCodecTable); }
