// Converter table of class 0x0214 (OVK_PRIM_214).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim214CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim214Codecs(void) { ConverterRegisterTable(0x0214, Prim214CodecTable); }
