// Converter table of class 0x053e (OVK_ANDROID_PRIM_53E).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim53eCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim53eCodecs(void) { ConverterRegisterTable(0x053e, Prim53eCodecTable); }
