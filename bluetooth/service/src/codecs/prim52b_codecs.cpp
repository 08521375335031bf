// Converter table of class 0x052b (OVK_ANDROID_PRIM_52B).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec Prim52bCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPrim52bCodecs(void) { ConverterRegisterTable(0x052b, Prim52bCodecTable); }
