// Converter table of class 0x0535 (OVK_ANDROID_PRIM_535).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim535CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim535Codecs(void) { ConverterRegisterTable(0x0535, Prim535CodecTable); }
