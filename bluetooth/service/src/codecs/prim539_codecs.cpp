// Converter table of class 0x0539 (OVK_ANDROID_PRIM_539).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim539CodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim539Codecs(void) { ConverterRegisterTable(0x0539, Prim539CodecTable); }
