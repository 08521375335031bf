// Converter table of class 0x0532 (OVK_ANDROID_GATT_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec GattCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterGattCodecs(void) { ConverterRegisterTable(0x0532, GattCodecTable); }
