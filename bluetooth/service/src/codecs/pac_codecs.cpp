// Converter table of class 0x0538 (OVK_ANDROID_PAC_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec PacCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterPacCodecs(void) { ConverterRegisterTable(0x0538, PacCodecTable); }
