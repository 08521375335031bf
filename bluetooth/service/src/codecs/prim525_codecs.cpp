// Converter table of class 0x0525 (OVK_ANDROID_PRIM_525).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim525CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim525Codecs(void) { ConverterRegisterTable(0x0525, Prim525CodecTable); }
