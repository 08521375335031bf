// Every row of every class, driven by the class's row descriptions: the
// registered types, the fixed wire sizes, round trips, truncations and the
// count safety rules.
#include "class_specs.h"
#include "row_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

// A decoder that trusted a count would ask for gigabytes here; cap it so the
// attempt itself fails the test under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }

namespace convtest {
namespace {

using btcodec::Kind;

// The registry is filled once for the whole suite and shared by its tests, so a test that left a
// class changed would affect those that run after it.
class ClassTables : public ::testing::TestWithParam<ClassSpec> {
 protected:
  static void SetUpTestSuite() { RegisterInterfaceConverters(); }
  static void TearDownTestSuite() { ConverterRegistryDestroy(); }

  // Calls f(type, desc) for every row of the class.
  template <class F>
  void EachRow(F f) {
    // The walk ends at the entry whose desc is null. An ASSERT that fails inside f leaves only f,
    // so the remaining rows are still tried.
    for (const CodecRowDesc* r = GetParam().rows; r->desc; r++) {
      SCOPED_TRACE(testing::Message() << GetParam().name << " type 0x" << std::hex << r->type);
      f((uint16_t)r->type, *r->desc);
    }
  }
  // A result of 1 means that the registry knew the record's class and type and released it.
  void Free(void* m) { EXPECT_EQ(1, ConverterFreeMessage(GetParam().cls, m)); }
};

TEST_P(ClassTables, RegisteredTableHoldsExactlyTheClassTypes) {
  const ClassSpec& c = GetParam();
  ConverterRegistryNode* node = ConverterFindClass(c.cls);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(c.table, node->table);

  std::set<uint16_t> want;
  // The groups must not overlap: insert reports false for a type that is listed twice.
  for (const FixedGroup& g : c.groups)
    for (uint16_t t : ParseTypes(g.types)) EXPECT_TRUE(want.insert(t).second) << std::hex << t;
  std::set<uint16_t> have;
  unsigned down = 0, up = 0, i = 0;
  // The table ends at the row without a serialize function. The index i steps through the
  // descriptions at the same pace, so both lists must have the same order. Types below 0x8000
  // count as down, the others as up.
  for (const PrimitiveCodec* row = c.table; row->serialize; row++, i++) {
    EXPECT_TRUE(have.insert((uint16_t)row->type).second) << "duplicate " << std::hex << row->type;
    (row->type < 0x8000 ? down : up)++;
    EXPECT_TRUE(row->size && row->deserialize && row->free);
    EXPECT_EQ(c.rows[i].type, row->type) << "descriptions follow the table";
  }
  // Here i is the number of table rows, so the descriptions must end exactly where the table does.
  EXPECT_EQ(nullptr, c.rows[i].desc);
  EXPECT_EQ(want, have);
  EXPECT_EQ(c.down, down);
  EXPECT_EQ(c.up, up);

  // A second table for the class is ignored.
  static const PrimitiveCodec kOther[] = {BT_CODEC_END};
  ConverterRegisterTable(c.cls, kOther);
  EXPECT_EQ(c.table, ConverterFindClass(c.cls)->table);
}

TEST_P(ClassTables, FixedPartMatchesTheTable) {
  const ClassSpec& c = GetParam();
  for (const FixedGroup& g : c.groups)
    for (uint16_t type : ParseTypes(g.types)) {
      SCOPED_TRACE(testing::Message() << c.name << " type 0x" << std::hex << type);
      const btcodec::RecordDesc* d = DescOf(c.cls, type);
      ASSERT_NE(nullptr, d);
      void* m = ZeroRecord(*d, type);
      Bytes wire = Encode(c.cls, m);
      // The terminators are taken off again below. With one Str and one Ucs2 field and a fixed
      // part of 10 bytes, the wire has 10 + 1 + 2 = 13 bytes, and 13 - 1 - 2 gives 10.
      Shape s = ShapeOf(*d);
      // A zero record sends only its fixed part, plus the terminators of its strings.
      EXPECT_EQ(g.fixed, wire.size() - s.strs - 2 * s.ucs2s) << Hex(wire);
      ASSERT_GE(wire.size(), 2u);
      // The type travels low byte first: 0x01 0x80 reads as 0x8001.
      EXPECT_EQ(type, wire[0] | wire[1] << 8);
      Free(m);
    }
}

TEST_P(ClassTables, EmptyFieldsArriveAsTheRulesSay) {
  EachRow([&](uint16_t type, const btcodec::RecordDesc& d) {
    void* m = ZeroRecord(d, type);
    Bytes wire = Encode(GetParam().cls, m);
    Free(m);
    void* back = Decode(GetParam().cls, wire);
    ASSERT_NE(nullptr, back) << Hex(wire);
    for (uint32_t i = 0; i < d.count; i++) {
      const btcodec::FieldDesc& f = d.fields[i];
      // This relies on the order of Kind: what comes before Str is skipped here, and what comes
      // from Data on, apart from Ucs2, must arrive as a null pointer.
      if (f.kind < Kind::Str) continue;
      void* p;
      memcpy(&p, static_cast<uint8_t*>(back) + f.offset, sizeof p);
      if (f.kind == Kind::Str) {
        ASSERT_NE(nullptr, p) << "absent string arrives empty";
        EXPECT_STREQ("", static_cast<char*>(p));
      } else if (f.kind == Kind::Ucs2) {
        ASSERT_NE(nullptr, p) << "absent ucs2 arrives empty";
        EXPECT_EQ(0, static_cast<uint16_t*>(p)[0]);
      } else if (f.kind >= Kind::Data && f.kind != Kind::Ucs2) {
        EXPECT_EQ(nullptr, p) << "field " << i;
      }
    }
    Free(back);
  });
}

TEST_P(ClassTables, EveryRowRoundTrips) {
  EachRow([&](uint16_t type, const btcodec::RecordDesc& d) {
    void* m = FillRecord(d, type, type * 7u);
    Bytes wire = Encode(GetParam().cls, m);
    void* back = Decode(GetParam().cls, wire);
    ASSERT_NE(nullptr, back) << Hex(wire);
    EXPECT_EQ("", Compare(d, m, back));
    // Encoding the decoded record again must give the same bytes, which checks it on the wire as
    // well as field by field.
    EXPECT_EQ(wire, Encode(GetParam().cls, back));
    Free(m);
    Free(back);
  });
}

TEST_P(ClassTables, EveryTruncationIsRefused) {
  EachRow([&](uint16_t type, const btcodec::RecordDesc& d) {
    for (int filled = 0; filled < 2; filled++) {
      void* m = filled ? FillRecord(d, type, type) : ZeroRecord(d, type);
      Bytes wire = Encode(GetParam().cls, m);
      Free(m);
      // The lengths run from 0 to one byte less than the whole, so a message of 13 bytes is tried
      // with 0 to 12.
      for (size_t n = 0; n < wire.size(); n++) {
        void* back = Decode(GetParam().cls, Bytes(wire.begin(), wire.begin() + n));
        EXPECT_EQ(nullptr, back) << n << " of " << wire.size() << " bytes";
        if (back) Free(back);
      }
    }
  });
}

TEST_P(ClassTables, NullBlockIsSentWithCountZero) {
  EachRow([&](uint16_t type, const btcodec::RecordDesc& d) {
    Shape s = ShapeOf(d);
    if (s.countWireOffsets.empty()) return;
    void* m = FillRecord(d, type, type);
    // The counts stay non-zero while their pointers are null, so an encoder that copied the count
    // would announce data that does not follow.
    DropCountedPointers(d, m);
    Bytes wire = Encode(GetParam().cls, m);
    Free(m);
    // The positions were taken from a zero record and hold here too, because the counts lie in the
    // fixed part.
    for (size_t k = 0; k < s.countWireOffsets.size(); k++)
      for (unsigned b = 0; b < s.countWidths[k]; b++)
        EXPECT_EQ(0, wire.at(s.countWireOffsets[k] + b)) << "count " << k;
    void* back = Decode(GetParam().cls, wire);
    ASSERT_NE(nullptr, back) << Hex(wire);
    Free(back);
  });
}

TEST_P(ClassTables, OversizedCountsAreRefusedBeforeAllocating) {
  EachRow([&](uint16_t type, const btcodec::RecordDesc& d) {
    Shape s = ShapeOf(d);
    void* zero = ZeroRecord(d, type);
    Bytes wire = Encode(GetParam().cls, zero);
    Free(zero);
    for (size_t k = 0; k < s.countWireOffsets.size(); k++) {
      Bytes big = wire;
      // One count at a time is set to its largest value: 255 in one byte, 65535 in two. The others
      // stay as the zero record has them.
      for (unsigned b = 0; b < s.countWidths[k]; b++) big.at(s.countWireOffsets[k] + b) = 0xFF;
      big.resize(big.size() + 16, 0x01);  // some bytes, far fewer than announced
      void* back = Decode(GetParam().cls, big);
      EXPECT_EQ(nullptr, back) << "count " << k;
      if (back) Free(back);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Classes, ClassTables, ::testing::ValuesIn(Classes()),
                         [](const ::testing::TestParamInfo<ClassSpec>& i) {
                           // The class name becomes part of the test name, so it must be unique
                           // and hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace convtest
