// Converter table of class 0x0528 (OVK_ANDROID_OPS_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec OpsCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterOpsCodecs(void) { ConverterRegisterTable(0x0528, OpsCodecTable); }
