// Converter table of class 0x0531 (OVK_ANDROID_PRIM_531).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim531CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim531Codecs(void) { ConverterRegisterTable(0x0531, Prim531CodecTable); }
