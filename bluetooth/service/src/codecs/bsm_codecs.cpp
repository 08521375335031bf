// Converter table of class 0x0526 (OVK_ANDROID_BSM_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec BsmCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterBsmCodecs(void) { ConverterRegisterTable(0x0526, BsmCodecTable); }
