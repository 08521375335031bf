// Converter table of class 0x0121 (OVK_BT_PRIM_121).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim121CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim121Codecs(void) { ConverterRegisterTable(0x0121, Prim121CodecTable); }
