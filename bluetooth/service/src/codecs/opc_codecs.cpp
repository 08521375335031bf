// Converter table of class 0x0524 (OVK_ANDROID_OPC_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec OpcCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterOpcCodecs(void) { ConverterRegisterTable(0x0524, OpcCodecTable); }
