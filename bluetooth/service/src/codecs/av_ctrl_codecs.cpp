// Converter table of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec AvCtrlCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterAvCtrlCodecs(void) { ConverterRegisterTable(0x0523, AvCtrlCodecTable); }
