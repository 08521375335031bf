// Converter table of class 0x0524 (OVK_ANDROID_OPC_PRIM).
#include <btservice/codec_message.h>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire order.
BT_MESSAGE(OpcMsg0000, (U16, type), (U16, a), (U16, b), (ADDR, addr));
// 0x0001, 0x0006, 0x0007
BT_MESSAGE(OpcMsg0001, (U16, type), (U16, a));
// 0x0002, 0x0005
BT_MESSAGE(OpcMsg0002, (U16, type), (U16, a), (U8, b));
// 0x0003: the len bytes, then the ucs2 name
BT_MESSAGE(OpcMsg0003, (U16, type), (U16, a), (U16, len), (U32, b), (DATA, data, len),
           (UCS2, name));
BT_MESSAGE(OpcMsg0004, (U16, type), (U16, a), (U8, b), (U16, c));
BT_MESSAGE(OpcMsg0008, (U16, type), (U16, a), (U16, len), (DATA, data, len), (STR, text));
BT_MESSAGE(OpcMsg8000, (U16, type), (U16, a), (U16, b), (U16, c));
// 0x8001, 0x8007
BT_MESSAGE(OpcMsg8001, (U16, type));
// 0x8002, 0x8003, 0x8004
BT_MESSAGE(OpcMsg8002, (U16, type), (U16, a));
BT_MESSAGE(OpcMsg8005, (U16, type), (U16, a), (U32, b), (U16, c), (U16, d), (U16, e), (U16, len),
           (DATA, data, len));
BT_MESSAGE(OpcMsg8006, (U16, type), (U16, a), (U16, b), (U16, c), (U16, len), (DATA, data, len));
BT_MESSAGE(OpcMsg8008, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));

}  // namespace

#define OPC_ROWS(X) \
  X(0x0000, kOpcMsg0000) \
  X(0x0001, kOpcMsg0001) \
  X(0x0002, kOpcMsg0002) \
  X(0x0003, kOpcMsg0003) \
  X(0x0004, kOpcMsg0004) \
  X(0x0005, kOpcMsg0002) \
  X(0x0006, kOpcMsg0001) \
  X(0x0007, kOpcMsg0001) \
  X(0x0008, kOpcMsg0008) \
  X(0x8000, kOpcMsg8000) \
  X(0x8001, kOpcMsg8001) \
  X(0x8002, kOpcMsg8002) \
  X(0x8003, kOpcMsg8002) \
  X(0x8004, kOpcMsg8002) \
  X(0x8005, kOpcMsg8005) \
  X(0x8006, kOpcMsg8006) \
  X(0x8007, kOpcMsg8001) \
  X(0x8008, kOpcMsg8008)

extern "C" const PrimitiveCodec OpcCodecTable[] = {OPC_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc OpcRowDescs[] = {OPC_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterOpcCodecs(void) { ConverterRegisterTable(0x0524, OpcCodecTable); }
