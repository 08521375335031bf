// Forms particular to single rows: the identification trace line and the
// limits of ucs2 strings.
#include "class_specs.h"
#include "row_walk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace convtest {
namespace {

// The tables are registered once for the whole suite and shared by its tests, which must not
// destroy the registry themselves.
class Forms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterInterfaceConverters(); }
  static void TearDownTestSuite() { ConverterRegistryDestroy(); }
};

TEST_F(Forms, IdentificationRequestPrintsItsTypeBothWays) {
  const Bytes wire = {0x00, 0x00, 0x56, 0x34, 0x12, 0x00, 0x78, 0xBC, 0x9A};
  // Each conversion has its own capture, so the line printed by decoding cannot stand in for the
  // one expected from encoding.
  testing::internal::CaptureStdout();
  void* m = Decode(0x053b, wire);
  std::string decoded = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ("\n[did-serial] 0x0000\n", decoded);

  testing::internal::CaptureStdout();
  Bytes again = Encode(0x053b, m);
  std::string encoded = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wire, again);
  EXPECT_EQ("\n[did-serial] 0x0000\n", encoded);
  ConverterFreeMessage(0x053b, m);

  // The other rows of the class stay quiet.
  testing::internal::CaptureStdout();
  void* other = Decode(0x053b, {0x01, 0x00});
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_NE(nullptr, other);
  ConverterFreeMessage(0x053b, other);
}

struct Ucs2Row {
  uint16_t cls, type;
  unsigned field;  // index of the ucs2 field
  // With the counts at 0 no other variable data comes first, so bytes appended to this part start
  // the string.
  Bytes fixed;     // the fixed part with every count 0
};
const Ucs2Row kUcs2Rows[] = {
    {0x0524, 0x0003, 5, Bytes{0x03, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x0106, 0x0004, 5, Bytes{0x04, 0x00, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
};

TEST_F(Forms, Ucs2WithoutZeroUnitInThePayloadIsRefused) {
  for (const Ucs2Row& r : kUcs2Rows) {
    SCOPED_TRACE(r.cls);
    // Zero bytes end the string only as a whole unit at an even offset. The last tail reads as
    // 0x0041, 0x4200 and a lone byte; the two zeros in its middle belong to different units.
    for (Bytes tail : {Bytes{0x41, 0x00, 0x42}, Bytes{0x41, 0x00, 0x00}, Bytes{0x00},
                       Bytes{0x41, 0x00, 0x00, 0x42, 0x00}}) {
      Bytes wire = r.fixed;
      wire.insert(wire.end(), tail.begin(), tail.end());
      void* m = Decode(r.cls, wire);
      EXPECT_EQ(nullptr, m) << Hex(wire);
      if (m) ConverterFreeMessage(r.cls, m);
    }
  }
}

TEST_F(Forms, Ucs2OfSixtyFiveThousandBytesDoesNotSerialize) {
  for (const Ucs2Row& r : kUcs2Rows) {
    SCOPED_TRACE(r.cls);
    const btcodec::RecordDesc* d = DescOf(r.cls, r.type);
    // Without the terminator these are 65532, 65534 and 80000 bytes, so the first lies just under
    // the limit tested below and the second exactly on it. Cut to 16 bits, 80000 would become
    // 14464 and pass for a short string.
    for (uint32_t units : {32766u, 32767u, 40000u}) {
      void* m = ZeroRecord(*d, r.type);
      // The record takes over this string, and it is freed together with m, so it has to come from
      // the converter's allocator.
      auto* s = static_cast<uint16_t*>(OvkMemAlloc((units + 1) * 2));
      for (uint32_t i = 0; i < units; i++) s[i] = 0x0041;
      s[units] = 0;
      // Stores the pointer itself, not the text, at the offset the descriptor gives for the field.
      memcpy(static_cast<uint8_t*>(m) + d->fields[r.field].offset, &s, sizeof s);
      uint32_t size = ConverterSizeOf(r.cls, m);
      EXPECT_GE(size, (uint32_t)r.fixed.size() + 2);
      Bytes out(size);
      uint32_t length = 7;
      uint8_t* res = ConverterSerialize(r.cls, m, &length, out.data());
      if (units * 2 < 65534) {
        ASSERT_EQ(out.data(), res);
        EXPECT_EQ(r.fixed.size() + units * 2 + 2, length);
        // The size result is only an upper bound, so the buffer is cut to the bytes written before
        // it is decoded.
        out.resize(length);
        void* back = Decode(r.cls, out);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ("", Compare(*d, m, back));
        ConverterFreeMessage(r.cls, back);
      } else {
        EXPECT_EQ(nullptr, res) << units << " units";
      }
      ConverterFreeMessage(r.cls, m);
    }
  }
}

}  // namespace
}  // namespace convtest
