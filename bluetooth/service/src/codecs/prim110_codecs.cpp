// Converter table of class 0x0110 (OVK_BT_PRIM_110).
#include <btservice/codec_message.h>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire
// order. Several data pointers come before their length.
BT_MESSAGE(Prim110Msg0000, (U16, type), (U16, a), (U16, b), (U16, c), (U8, d));
// 0x0001, 0x8000, 0x8002
BT_MESSAGE(Prim110Msg0001, (U16, type));
// 0x0002, 0x000c, 0x000d, 0x000f, 0x0011, 0x0012, 0x0013
BT_MESSAGE(Prim110Msg0002, (U16, type), (U32, a), (U8, b));
// 0x0003: len1 bytes, len2 bytes, then the string
BT_MESSAGE(Prim110Msg0003, (U16, type), (U16, len1), (DATA, data1, len1), (U16, len2),
           (DATA, data2, len2), (STR, text));
BT_MESSAGE(Prim110Msg0004, (U16, type), (DATA, data, len), (U16, len), (STR, text));
// 0x0005, 0x0006, 0x0007
BT_MESSAGE(Prim110Msg0005, (U16, type), (U32, a), (U8, b), (U8, c));
// 0x0008, 0x000a
BT_MESSAGE(Prim110Msg0008, (U16, type), (U32, a), (U8, b), (U8, c), (U32, d), (U16, len),
           (DATA, data, len), (U8, e));
// 0x0009, 0x000b
BT_MESSAGE(Prim110Msg0009, (U16, type), (U32, a), (U8, b), (U8, c), (U16, len),
           (DATA, data, len), (U8, d));
// 0x000e, 0x8008, 0x800a, 0x800c, 0x800d
BT_MESSAGE(Prim110Msg000e, (U16, type), (U32, a));
// 0x0010, 0x8011
BT_MESSAGE(Prim110Msg0010, (U16, type), (U16, a), (U16, b));
BT_MESSAGE(Prim110Msg8001, (U16, type), (U32, a), (U16, b), (ADDR, addr), (U32, c), (U32, d),
           (U32, e));
BT_MESSAGE(Prim110Msg8003, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
BT_MESSAGE(Prim110Msg8004, (U16, type), (U32, a), (U8, b), (U32, c), (U16, d), (U16, e),
           (U16, f), (DATA, data, len), (U16, len));
BT_MESSAGE(Prim110Msg8005, (U16, type), (ADDR, addr), (U16, a), (DATA, data, len), (U16, len));
// 0x8006, 0x8007, 0x8009, 0x800b, 0x800e
BT_MESSAGE(Prim110Msg8006, (U16, type), (U32, a), (U16, b), (DATA, data, len), (U16, len));
// 0x800f, 0x8012, 0x8013
BT_MESSAGE(Prim110Msg800f, (U16, type), (U32, a), (U16, b), (U16, c), (DATA, data, len),
           (U16, len));
BT_MESSAGE(Prim110Msg8010, (U16, type), (U32, a), (ADDR, addr), (U16, b), (U16, c));
BT_MESSAGE(Prim110Msg8014, (U16, type), (U32, a), (U16, b), (U32, c), (DATA, data, len),
           (U16, len));

}  // namespace

#define PRIM110_ROWS(X) \
  X(0x0000, kPrim110Msg0000) \
  X(0x0001, kPrim110Msg0001) \
  X(0x0002, kPrim110Msg0002) \
  X(0x0003, kPrim110Msg0003) \
  X(0x0004, kPrim110Msg0004) \
  X(0x0005, kPrim110Msg0005) \
  X(0x0006, kPrim110Msg0005) \
  X(0x0007, kPrim110Msg0005) \
  X(0x0008, kPrim110Msg0008) \
  X(0x0009, kPrim110Msg0009) \
  X(0x000a, kPrim110Msg0008) \
  X(0x000b, kPrim110Msg0009) \
  X(0x000c, kPrim110Msg0002) \
  X(0x000d, kPrim110Msg0002) \
  X(0x000e, kPrim110Msg000e) \
  X(0x000f, kPrim110Msg0002) \
  X(0x0010, kPrim110Msg0010) \
  X(0x0011, kPrim110Msg0002) \
  X(0x0012, kPrim110Msg0002) \
  X(0x0013, kPrim110Msg0002) \
  X(0x8000, kPrim110Msg0001) \
  X(0x8001, kPrim110Msg8001) \
  X(0x8002, kPrim110Msg0001) \
  X(0x8003, kPrim110Msg8003) \
  X(0x8004, kPrim110Msg8004) \
  X(0x8005, kPrim110Msg8005) \
  X(0x8006, kPrim110Msg8006) \
  X(0x8007, kPrim110Msg8006) \
  X(0x8008, kPrim110Msg000e) \
  X(0x8009, kPrim110Msg8006) \
  X(0x800a, kPrim110Msg000e) \
  X(0x800b, kPrim110Msg8006) \
  X(0x800c, kPrim110Msg000e) \
  X(0x800d, kPrim110Msg000e) \
  X(0x800e, kPrim110Msg8006) \
  X(0x800f, kPrim110Msg800f) \
  X(0x8010, kPrim110Msg8010) \
  X(0x8011, kPrim110Msg0010) \
  X(0x8012, kPrim110Msg800f) \
  X(0x8013, kPrim110Msg800f) \
  X(0x8014, kPrim110Msg8014)

extern "C" const PrimitiveCodec Prim110CodecTable[] = {PRIM110_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim110RowDescs[] = {PRIM110_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim110Codecs(void) { ConverterRegisterTable(0x0110, Prim110CodecTable); }
