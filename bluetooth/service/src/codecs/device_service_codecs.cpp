// Converter table of class 0x0520 (DEVICE_SERVICE_PRIM).
#include <btservice/codec_engine.h>

// Rows: BT_RECORD descriptions and BT_CODEC_ROW entries before the end row.
extern "C" const PrimitiveCodec DeviceServiceCodecTable[] = {
    BT_CODEC_END,
};

extern "C" void RegisterDeviceServiceCodecs(void) { ConverterRegisterTable(0x0520, DeviceServiceCodecTable); }
