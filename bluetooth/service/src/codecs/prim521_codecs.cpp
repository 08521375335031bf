// Converter table of class 0x0521 (OVK_ANDROID_PRIM_521).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim521CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim521Codecs(void) { ConverterRegisterTable(0x0521, Prim521CodecTable); }
