// Converter table of class 0x053b (OVK_ANDROID_DID_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec DidCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterDidCodecs(void) { ConverterRegisterTable(0x053b, DidCodecTable); }
