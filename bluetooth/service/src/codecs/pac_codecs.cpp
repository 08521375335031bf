// Converter table of class 0x0538 (OVK_ANDROID_PAC_PRIM).
#include <btservice/records/pac.h>

// Pairs each message type of class 0x0538 with a record description and builds both the codec
// table and the description table from those pairs. Reuse is heavy: 0x0004, 0x0006, 0x0008 and
// 0x0009 all resolve to kPacMsg0004, so an edit to it reaches four types.
#define PAC_ROWS(X) \
  X(0x0000, kPacMsg0000) \
  X(0x0001, kPacMsg0001) \
  X(0x0002, kPacMsg0002) \
  X(0x0003, kPacMsg0003) \
  X(0x0004, kPacMsg0004) \
  X(0x0005, kPacMsg0005) \
  X(0x0006, kPacMsg0004) \
  X(0x0007, kPacMsg0007) \
  X(0x0008, kPacMsg0004) \
  X(0x0009, kPacMsg0004) \
  X(0x000a, kPacMsg000a) \
  X(0x8000, kPacMsg8000) \
  X(0x8001, kPacMsg8001) \
  X(0x8002, kPacMsg8002) \
  X(0x8003, kPacMsg8003) \
  X(0x8004, kPacMsg8004) \
  X(0x8005, kPacMsg8003) \
  X(0x8006, kPacMsg8000) \
  X(0x8007, kPacMsg8003) \
  X(0x8008, kPacMsg8002) \
  X(0x8009, kPacMsg8002) \
  X(0x800a, kPacMsg8002)

extern "C" const PrimitiveCodec PacCodecTable[] = {PAC_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc PacRowDescs[] = {PAC_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPacCodecs(void) { ConverterRegisterTable(0x0538, PacCodecTable); }
