// Converter table of class 0x0106 (OVK_BT_PRIM_106).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim106CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim106Codecs(void) { ConverterRegisterTable(0x0106, Prim106CodecTable); }
