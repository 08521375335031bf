// Converter table of class 0x0106 (OVK_BT_PRIM_106).
#include <btservice/codec_message.h>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire order.
BT_MESSAGE(Prim106Msg0000, (U16, type), (U16, a), (U16, b), (U16, c), (U16, d), (U8, e));
// 0x0001, 0x8000
BT_MESSAGE(Prim106Msg0001, (U16, type));
// 0x0002, 0x0003
BT_MESSAGE(Prim106Msg0002, (U16, type), (U8, a), (U8, b));
// 0x0004: the ucs2 name, then the len bytes
BT_MESSAGE(Prim106Msg0004, (U16, type), (U8, a), (U8, b), (U8, c), (U32, d), (UCS2, name),
           (U16, len), (DATA, data, len), (U8, e));
BT_MESSAGE(Prim106Msg0005, (U16, type), (U8, a), (U8, b), (U32, len), (DATA, data, len),
           (U8, c));
// 0x0006: only the type and the u8 travel; the receiver's copy holds zeros after them
struct Prim106Msg0006 {
  uint16_t type;
  uint8_t a;
  uint8_t b;
  uint32_t c;
  uint32_t d;
};
BT_MESSAGE_DESC(Prim106Msg0006, (U16, type), (U8, a));
// 0x0007, 0x8008
BT_MESSAGE(Prim106Msg0007, (U16, type), (U16, a), (U16, b));
// 0x0008: the len bytes, then the string
BT_MESSAGE(Prim106Msg0008, (U16, type), (DATA, data, len), (U16, len), (STR, text));
BT_MESSAGE(Prim106Msg8001, (U16, type), (U8, a), (U32, b), (U16, c), (U16, d), (U16, e),
           (U16, f), (U32, g), (U16, len), (DATA, data, len));
BT_MESSAGE(Prim106Msg8002, (U16, type), (U8, a), (U16, b), (U16, c), (U16, d), (U16, e),
           (U32, f), (U16, len), (DATA, data, len));
// 0x8003, 0x8004
BT_MESSAGE(Prim106Msg8003, (U16, type), (U8, a));
BT_MESSAGE(Prim106Msg8005, (U16, type), (U16, a), (U16, b), (U16, len), (DATA, data, len));
BT_MESSAGE(Prim106Msg8006, (U16, type), (U16, a), (ADDR, addr), (U32, b), (U32, c), (U32, d));
BT_MESSAGE(Prim106Msg8007, (U16, type), (ADDR, addr), (U16, a), (U16, b));
BT_MESSAGE(Prim106Msg8009, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));

}  // namespace

#define PRIM106_ROWS(X) \
  X(0x0000, kPrim106Msg0000) \
  X(0x0001, kPrim106Msg0001) \
  X(0x0002, kPrim106Msg0002) \
  X(0x0003, kPrim106Msg0002) \
  X(0x0004, kPrim106Msg0004) \
  X(0x0005, kPrim106Msg0005) \
  X(0x0006, kPrim106Msg0006) \
  X(0x0007, kPrim106Msg0007) \
  X(0x0008, kPrim106Msg0008) \
  X(0x8000, kPrim106Msg0001) \
  X(0x8001, kPrim106Msg8001) \
  X(0x8002, kPrim106Msg8002) \
  X(0x8003, kPrim106Msg8003) \
  X(0x8004, kPrim106Msg8003) \
  X(0x8005, kPrim106Msg8005) \
  X(0x8006, kPrim106Msg8006) \
  X(0x8007, kPrim106Msg8007) \
  X(0x8008, kPrim106Msg0007) \
  X(0x8009, kPrim106Msg8009)

extern "C" const PrimitiveCodec Prim106CodecTable[] = {PRIM106_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim106RowDescs[] = {PRIM106_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim106Codecs(void) { ConverterRegisterTable(0x0106, Prim106CodecTable); }
