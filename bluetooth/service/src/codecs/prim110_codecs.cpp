// Converter table of class 0x0110 (OVK_BT_PRIM_110).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim110CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim110Codecs(void) { ConverterRegisterTable(0x0110, Prim110CodecTable); }
