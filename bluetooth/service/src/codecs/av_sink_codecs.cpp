// Converter table of class 0x0529 (OVK_ANDROID_AV_SINK_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec AvSinkCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterAvSinkCodecs(void) { ConverterRegisterTable(0x0529, AvSinkCodecTable); }
