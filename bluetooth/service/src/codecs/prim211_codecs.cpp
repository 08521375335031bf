// Converter table of class 0x0211 (OVK_PRIM_211).
#include <btservice/records/prim211.h>

// Maps the message types of class 0x0211 to record descriptions and expands the map into two
// parallel tables. There is no row for 0x0006, so position does not equal type: 0x0007 sits at
// index 6.
#define PRIM211_ROWS(X) \
  X(0x0000, kPrim211Msg0000) \
  X(0x0001, kPrim211Msg0001) \
  X(0x0002, kPrim211Msg0002) \
  X(0x0003, kPrim211Msg0001) \
  X(0x0004, kPrim211Msg0000) \
  X(0x0005, kPrim211Msg0005) \
  X(0x0007, kPrim211Msg0007) \
  X(0x8000, kPrim211Msg8000) \
  X(0x8001, kPrim211Msg8001) \
  X(0x8002, kPrim211Msg8002) \
  X(0x8003, kPrim211Msg8001) \
  X(0x8004, kPrim211Msg8002) \
  X(0x8005, kPrim211Msg8002) \
  X(0x8006, kPrim211Msg8006)

extern "C" const PrimitiveCodec Prim211CodecTable[] = {PRIM211_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim211RowDescs[] = {PRIM211_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim211Codecs(void) { ConverterRegisterTable(0x0211, Prim211CodecTable); }
