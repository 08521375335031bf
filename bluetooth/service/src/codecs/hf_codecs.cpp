// Converter table of class 0x053a (OVK_ANDROID_HF_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec HfCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterHfCodecs(void) { ConverterRegisterTable(0x053a, HfCodecTable); }
