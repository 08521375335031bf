// Converter table of class 0x0530 (OVK_ANDROID_HIDH_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec HidhCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterHidhCodecs(void) { ConverterRegisterTable(0x0530, HidhCodecTable); }
