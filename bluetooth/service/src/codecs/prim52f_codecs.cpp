// Converter table of class 0x052f (OVK_ANDROID_PRIM_52F).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim52fCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim52fCodecs(void) { ConverterRegisterTable(0x052f, Prim52fCodecTable); }
