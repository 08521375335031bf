// Converter table of class 0x0213 (OVK_PRIM_213).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim213CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim213Codecs(void) { ConverterRegisterTable(0x0213, Prim213CodecTable); }
