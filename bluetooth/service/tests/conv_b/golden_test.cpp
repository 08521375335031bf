// Byte-exact wire forms of chosen messages per class, both ways, and the
// forms that deviate from the general rule (ucs2, entry lists, nested record,
// stored addresses, partly sent record, the identification trace line).
#include <btservice/records/av_sink.h>
#include <btservice/records/device_service.h>
#include <btservice/records/gatt.h>
#include <btservice/records/pac.h>
#include <btservice/records/prim211.h>
#include <btservice/records/prim213.h>
#include <btservice/records/prim214.h>

#include "class_specs.h"
#include "golden_cases.h"
#include "row_walk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace convtest {
namespace {

// The converters are registered once for the whole suite and removed after its last case;
// encoding, decoding and freeing all rely on that.
class Golden : public ::testing::TestWithParam<GoldenCase> {
 protected:
  static void SetUpTestSuite() { RegisterInterfaceConverters(); }
  static void TearDownTestSuite() { ConverterRegistryDestroy(); }
};

TEST_P(Golden, EncodesAndDecodesExactly) {
  const GoldenCase& g = GetParam();
  ASSERT_GE(g.wire.size(), 2u);
  // The type is the first two wire bytes, low byte first, so 06 00 gives 0x0006.
  const btcodec::RecordDesc* d = DescOf(g.cls, (uint16_t)(g.wire[0] | g.wire[1] << 8));
  ASSERT_NE(nullptr, d);
  void* m = g.make ? g.make() : nullptr;
  if (m) {
    EXPECT_EQ(Hex(g.wire), Hex(Encode(g.cls, m)));
  }
  void* back = Decode(g.cls, g.wire);
  ASSERT_NE(nullptr, back);
  // A case's own check replaces the comparison with the built record.
  if (g.check) {
    g.check(back);
  } else if (m) {
    EXPECT_EQ("", Compare(*d, m, back));
  }
  // Encoding the decoded record again also covers decode-only cases and bytes that Compare
  // ignores, such as address filler.
  EXPECT_EQ(Hex(g.wire), Hex(Encode(g.cls, back)));
  if (m) {
    EXPECT_EQ(1, ConverterFreeMessage(g.cls, m));
  }
  EXPECT_EQ(1, ConverterFreeMessage(g.cls, back));
}

// Cuts the message at every length from 0 to one byte short. A record returned by mistake is freed
// so that the loop can go on.
TEST_P(Golden, EveryPrefixIsRefused) {
  const GoldenCase& g = GetParam();
  for (size_t n = 0; n < g.wire.size(); n++) {
    void* back = Decode(g.cls, Bytes(g.wire.begin(), g.wire.begin() + n));
    EXPECT_EQ(nullptr, back) << n;
    if (back) ConverterFreeMessage(g.cls, back);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(GoldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& i) {
                           // The name becomes part of the test name, so it must be unique and made
                           // of letters and digits.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace convtest
