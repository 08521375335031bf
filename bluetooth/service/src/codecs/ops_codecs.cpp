// Converter table of class 0x0528 (OVK_ANDROID_OPS_PRIM).
#include <btservice/codec_engine.h>
#include <btservice/records/ops.h>

#include <cstddef>

namespace {

BT_RECORD(kOps0001, Ops0001, BT_U16(Ops0001, type));

}  // namespace

extern "C" const PrimitiveCodec OpsCodecTable[] = {
    BT_CODEC_ROW(0x0001, kOps0001),
    BT_CODEC_ROW(0x0002, kOps0001),
    BT_CODEC_ROW(0x8001, kOps0001),
    BT_CODEC_ROW(0x8002, kOps0001),
    BT_CODEC_ROW(0x8003, kOps0001),
    BT_CODEC_END,
};

extern "C" void RegisterOpsCodecs(void) { ConverterRegisterTable(0x0528, OpsCodecTable); }
