// The shared answer records encode as the classes' wire layouts.
#include <btservice/converter.h>
#include <btservice/prim_new.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes ownership of the message: it is freed here whether or not it was serialised, so callers
// must not touch it afterwards. A null result from the serialiser gives an empty vector, which
// matches none of the expected encodings.
std::vector<uint8_t> Wire(uint16_t primClass, void* message) {
  uint32_t length = 0;
  uint8_t buf[64] = {};
  uint8_t* p = ConverterSerialize(primClass, message, &length, buf);
  std::vector<uint8_t> out;
  if (p) out.assign(buf, buf + length);
  ConverterFreeMessage(primClass, message);
  return out;
}

TEST(PrimNewType, AnswersEncodeInWireOrder) {
  RegisterInterfaceConverters();
  // Multi-byte fields go out low byte first, and the 24-bit lap takes four bytes: 0x123456 becomes
  // 56 34 12 00, then uap 78, then nap 0x9abc as bc 9a.
  const OvkBdAddr addr{0x123456, 0x78, 0x9abc};
  struct Case {
    void* message;
    std::vector<uint8_t> wire;
  } cases[] = {
      {PrimNewType8000U8U16(1, 0xFF0C), {0x00, 0x80, 1, 0x0C, 0xFF}},
      {PrimNewType8001U8U16(0, 0), {0x01, 0x80, 0, 0, 0}},
      {PrimNewType8002U8(1), {0x02, 0x80, 1}},
      {PrimNewType8003U8(0), {0x03, 0x80, 0}},
      {PrimNewType8004U8(1), {0x04, 0x80, 1}},
      {PrimNewType8005AddrU8(&addr, 1),
       {0x05, 0x80, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 1}},
      {PrimNewType8005AddrU8(nullptr, 0), {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {PrimNewType8006U8U32(0, 0xFFFFFFFF), {0x06, 0x80, 0, 0xff, 0xff, 0xff, 0xff}},
      {PrimNewType8007(), {0x07, 0x80}},
      {PrimNewType8008U8(1), {0x08, 0x80, 1}},
  };
  for (auto& c : cases) {
    // Read before the call to Wire, which frees the message; the failure text still needs the type
    // afterwards.
    uint16_t type = *static_cast<uint16_t*>(c.message);
    EXPECT_EQ(c.wire, Wire(0x0526, c.message)) << std::hex << type;
  }
  // Notices of the object-push and file-transfer server classes.
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00}), Wire(0x0528, PrimNewType0001()));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x00}), Wire(0x0528, PrimNewType0002()));
  EXPECT_EQ((std::vector<uint8_t>{0x07, 0x00}), Wire(0x052a, PrimNewType0007()));
  EXPECT_EQ((std::vector<uint8_t>{0x08, 0x00}), Wire(0x052a, PrimNewType0008()));
  // Undoes the registration at the top, so no converters stay behind for later tests.
  ConverterRegistryDestroy();
}

}  // namespace
