// Converter table of class 0x0212 (OVK_PRIM_212).
#include <btservice/codec_message.h>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire
// order, each data pointer before its u32 length.
BT_MESSAGE(Prim212Msg0000, (U16, type), (U16, a), (U16, b), (U16, c), (U16, d),
           (DATA, data, len), (U32, len));
BT_MESSAGE(Prim212Msg0001, (U16, type), (U16, a), (U32, b), (U16, c), (DATA, data, len),
           (U32, len));
// 0x0002, 0x8000
BT_MESSAGE(Prim212Msg0002, (U16, type), (U16, a), (U32, b), (U16, c));
// 0x8001, 0x8003
BT_MESSAGE(Prim212Msg8001, (U16, type), (U16, a), (U32, b), (U32, c), (DATA, data, len),
           (U32, len));
BT_MESSAGE(Prim212Msg8002, (U16, type), (U16, a), (U32, b), (U32, c));

}  // namespace

#define PRIM212_ROWS(X) \
  X(0x0000, kPrim212Msg0000) \
  X(0x0001, kPrim212Msg0001) \
  X(0x0002, kPrim212Msg0002) \
  X(0x8000, kPrim212Msg0002) \
  X(0x8001, kPrim212Msg8001) \
  X(0x8002, kPrim212Msg8002) \
  X(0x8003, kPrim212Msg8001)

extern "C" const PrimitiveCodec Prim212CodecTable[] = {PRIM212_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim212RowDescs[] = {PRIM212_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim212Codecs(void) { ConverterRegisterTable(0x0212, Prim212CodecTable); }
