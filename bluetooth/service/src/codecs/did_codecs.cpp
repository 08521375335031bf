// Converter table of class 0x053b (OVK_ANDROID_DID_PRIM).
#include <btservice/codec_message.h>

#include <cstdio>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire order.
BT_MESSAGE(DidMsg0000, (U16, type), (ADDR, addr));
BT_MESSAGE(DidMsg0001, (U16, type));
// 0x8000, 0x8001
BT_MESSAGE(DidMsg8000, (U16, type), (U16, a), (U16, b));
BT_MESSAGE(DidMsg8002, (U16, type), (U16, a), (U16, b), (U16, c), (U16, d), (U16, e), (U8, f),
           (U8, g));

// Type 0x0000 leaves a trace line on standard output both ways.
void PrintDidSerial(uint16_t type) {
  printf("\n[did-serial] 0x%04X\n", type);
  fflush(stdout);
}

uint8_t* Did0000Serialize(uint8_t* buffer, uint32_t* offset, const void* message) {
  uint8_t* out = btcodec::Serialize(kDidMsg0000, buffer, offset, message);
  if (out) PrintDidSerial(static_cast<const DidMsg0000*>(message)->type);
  return out;
}

void* Did0000Deserialize(const uint8_t* payload, uint32_t length) {
  if (payload) PrintDidSerial(0x0000);
  return btcodec::Deserialize(kDidMsg0000, payload, length);
}

}  // namespace

#define DID_ROWS(X)        \
  X(0x0001, kDidMsg0001)   \
  X(0x8000, kDidMsg8000)   \
  X(0x8001, kDidMsg8000)   \
  X(0x8002, kDidMsg8002)

extern "C" const PrimitiveCodec DidCodecTable[] = {
    {0x0000, btcodec::SizeThunk<kDidMsg0000>, Did0000Serialize, Did0000Deserialize,
     btcodec::FreeThunk<kDidMsg0000>},
    DID_ROWS(BT_ROW_CODEC) BT_CODEC_END};
extern const CodecRowDesc DidRowDescs[] = {
    {0x0000, &kDidMsg0000}, DID_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterDidCodecs(void) { ConverterRegisterTable(0x053b, DidCodecTable); }
