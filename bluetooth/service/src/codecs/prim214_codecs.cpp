// Converter table of class 0x0214 (OVK_PRIM_214).
#include <btservice/records/prim214.h>

// Provides the codec and description tables of class 0x0214, whose single row is 0x8000, and
// registers the codec table.
#define PRIM214_ROWS(X) \
  X(0x8000, kPrim214Msg8000)

extern "C" const PrimitiveCodec Prim214CodecTable[] = {PRIM214_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc Prim214RowDescs[] = {PRIM214_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim214Codecs(void) { ConverterRegisterTable(0x0214, Prim214CodecTable); }
