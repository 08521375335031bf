// Converter table of class 0x0211 (OVK_PRIM_211).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim211CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim211Codecs(void) { ConverterRegisterTable(0x0211, Prim211CodecTable); }
