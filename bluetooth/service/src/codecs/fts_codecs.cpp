// Converter table of class 0x052a (OVK_ANDROID_FTS_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec FtsCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterFtsCodecs(void) { ConverterRegisterTable(0x052a, FtsCodecTable); }
