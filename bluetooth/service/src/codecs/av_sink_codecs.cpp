// Converter table of class 0x0529 (OVK_ANDROID_AV_SINK_PRIM).
#include <btservice/records/av_sink.h>

// Lists each message type of class 0x0529 once, with the record description that handles it, and
// expands the list into a codec table and a parallel description table. Types with the same fields
// share a description, so changing kAvSinkMsg0001 affects 0x0001, 0x0002 and 0x000c together.
#define AV_SINK_ROWS(X) \
  X(0x0000, kAvSinkMsg0000) \
  X(0x0001, kAvSinkMsg0001) \
  X(0x0002, kAvSinkMsg0001) \
  X(0x0003, kAvSinkMsg0003) \
  X(0x0004, kAvSinkMsg0004) \
  X(0x0005, kAvSinkMsg0005) \
  X(0x0006, kAvSinkMsg0006) \
  X(0x0007, kAvSinkMsg0007) \
  X(0x0008, kAvSinkMsg0007) \
  X(0x0009, kAvSinkMsg0006) \
  X(0x000a, kAvSinkMsg000a) \
  X(0x000b, kAvSinkMsg000b) \
  X(0x000c, kAvSinkMsg0001) \
  X(0x8000, kAvSinkMsg8000) \
  X(0x8001, kAvSinkMsg8001) \
  X(0x8002, kAvSinkMsg8002) \
  X(0x8003, kAvSinkMsg8003) \
  X(0x8004, kAvSinkMsg8003) \
  X(0x8005, kAvSinkMsg8000) \
  X(0x8006, kAvSinkMsg8006) \
  X(0x8007, kAvSinkMsg8007) \
  X(0x8008, kAvSinkMsg8008) \
  X(0x8009, kAvSinkMsg8009) \
  X(0x800a, kAvSinkMsg8008) \
  X(0x800b, kAvSinkMsg800b) \
  X(0x800c, kAvSinkMsg8008) \
  X(0x800d, kAvSinkMsg800d) \
  X(0x800e, kAvSinkMsg800e) \
  X(0x800f, kAvSinkMsg8000)

extern "C" const PrimitiveCodec AvSinkCodecTable[] = {AV_SINK_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc AvSinkRowDescs[] = {AV_SINK_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

// Passes no row count, so the end row is the table's only length mark.
extern "C" void RegisterAvSinkCodecs(void) { ConverterRegisterTable(0x0529, AvSinkCodecTable); }
