// Converter table of class 0x0212 (OVK_PRIM_212).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim212CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim212Codecs(void) { ConverterRegisterTable(0x0212, Prim212CodecTable); }
