// Converter table of class 0x0213 (OVK_PRIM_213).
#include <btservice/records/prim213.h>

// Connects the message types of class 0x0213 to their record descriptions, then expands the pairs
// into a codec table for registration and a description table with the same order. Several types
// share one layout: 0x8008, 0x800a, 0x800c and 0x800d all use kPrim213Msg8008. If one of them
// needs different fields, give it its own description instead of editing the shared one.
#define PRIM213_ROWS(X) \
  X(0x0000, kPrim213Msg0000) \
  X(0x0001, kPrim213Msg0001) \
  X(0x0002, kPrim213Msg0001) \
  X(0x0003, kPrim213Msg0003) \
  X(0x0004, kPrim213Msg0004) \
  X(0x0005, kPrim213Msg0005) \
  X(0x0006, kPrim213Msg0006) \
  X(0x0007, kPrim213Msg0007) \
  X(0x0008, kPrim213Msg0007) \
  X(0x0009, kPrim213Msg0006) \
  X(0x000a, kPrim213Msg000a) \
  X(0x000b, kPrim213Msg000b) \
  X(0x8000, kPrim213Msg8000) \
  X(0x8001, kPrim213Msg8001) \
  X(0x8002, kPrim213Msg8002) \
  X(0x8003, kPrim213Msg8003) \
  X(0x8004, kPrim213Msg8003) \
  X(0x8005, kPrim213Msg8000) \
  X(0x8006, kPrim213Msg8006) \
  X(0x8007, kPrim213Msg8007) \
  X(0x8008, kPrim213Msg8008) \
  X(0x8009, kPrim213Msg8009) \
  X(0x800a, kPrim213Msg8008) \
  X(0x800b, kPrim213Msg800b) \
  X(0x800c, kPrim213Msg8008) \
  X(0x800d, kPrim213Msg8008) \
  X(0x800e, kPrim213Msg8000)

extern "C" const PrimitiveCodec Prim213CodecTable[] = {PRIM213_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim213RowDescs[] = {PRIM213_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim213Codecs(void) { ConverterRegisterTable(0x0213, Prim213CodecTable); }
