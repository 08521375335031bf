// Every row of the classes under test against the tables' notation: the
// registered types, the fixed wire sizes, round trips of payloads built from
// the notation, every truncation of them and counts beyond the payload.
#include <set>
#include <string>

#include "support.h"

namespace btconv {
namespace {

std::string Where(const Layout& l, uint16_t type) {
  char t[64];
  snprintf(t, sizeof t, "class 0x%04x type 0x%04x: ", l.cls, type);
  return t + std::string(l.fields);
}

using Tables = Registry;

TEST_F(Tables, EachClassHoldsExactlyItsTypes) {
  for (const ClassInfo& c : Classes()) {
    SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << c.cls);
    std::set<uint16_t> want;
    for (const Layout& l : Layouts()) {
      if (l.cls != c.cls) continue;
      for (uint16_t t : l.types) EXPECT_TRUE(want.insert(t).second) << "listed twice: " << t;
    }
    ConverterRegistryNode* node = ConverterFindClass(c.cls);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->table, c.table);
    std::multiset<uint16_t> have;
    uint32_t down = 0, up = 0;
    for (const PrimitiveCodec* row = c.table; row->serialize; row++) {
      have.insert((uint16_t)row->type);
      (row->type < 0x8000 ? down : up)++;
      EXPECT_TRUE(row->size && row->deserialize && row->free);
    }
    EXPECT_EQ(std::multiset<uint16_t>(want.begin(), want.end()), have);
    EXPECT_EQ(down, c.down);
    EXPECT_EQ(up, c.up);
  }
}

TEST(TablesRegistration, ASecondRegistrationKeepsTheFirstTable) {
  ConverterRegistryCreate();
  static const PrimitiveCodec kOther[] = {{0, nullptr, nullptr, nullptr, nullptr}};
  for (const ClassInfo& c : Classes()) ConverterRegisterTable(c.cls, kOther);
  RegisterInterfaceConverters();
  for (const ClassInfo& c : Classes()) {
    EXPECT_EQ(ConverterFindClass(c.cls)->table, kOther);
    c.registerFn();
    EXPECT_EQ(ConverterFindClass(c.cls)->table, kOther);
  }
  int nodes = 0;
  for (ConverterRegistryNode* n = ConverterRegistryGet()->first; n; n = n->next) nodes++;
  EXPECT_EQ(nodes, 27);
  ConverterRegistryDestroy();
}

// A zeroed record of each type (every pointer null, every count 0) encodes to
// the fixed part, one 0 byte per string and 00 00 per ucs2.
TEST_F(Tables, FixedPartsMatchTheTables) {
  for (const Layout& l : Layouts()) {
    std::vector<Field> fields = ParseFields(l.fields);
    uint32_t lo, hi;
    FixedRange(fields, &lo, &hi);
    std::string fixed = lo == hi ? std::to_string(lo)
                                 : std::to_string(lo) + " to " + std::to_string(hi);
    EXPECT_EQ(fixed, l.fixed) << l.fields;
    uint32_t tail = 0;
    for (const Field& f : fields) tail += f.kind == F::Str ? 1 : f.kind == F::Ucs2 ? 2 : 0;
    for (uint16_t type : l.types) {
      SCOPED_TRACE(Where(l, type));
      alignas(8) uint8_t record[4096] = {};
      memcpy(record, &type, 2);
      Bytes wire = Encode(l.cls, record);
      EXPECT_EQ(wire.size(), lo + tail);
      EXPECT_EQ(wire[0] | wire[1] << 8, type);
      void* back = Decode(l.cls, wire);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(Encode(l.cls, back), wire);
      ConverterFreeMessage(l.cls, back);
    }
  }
}

// Payloads built from the notation come back byte for byte: the rows read
// and write the same fields, widths and variable parts in the same order.
TEST_F(Tables, EveryRowRoundTrips) {
  for (const Layout& l : Layouts()) {
    std::vector<Field> fields = ParseFields(l.fields);
    for (uint16_t type : l.types)
      for (Fill fill : {Fill::Full, Fill::Empty, Fill::Mixed}) {
        SCOPED_TRACE(Where(l, type) + " fill " + std::to_string((int)fill));
        Bytes wire = Build(type, fields, fill);
        void* m = Decode(l.cls, wire);
        ASSERT_NE(m, nullptr) << Hex(wire);
        EXPECT_EQ(Hex(Encode(l.cls, m)), Hex(wire));
        EXPECT_EQ(ConverterFreeMessage(l.cls, m), 1);
      }
  }
}

// Every prefix decodes to null or a whole record, never reading past its end
// (each prefix lies in a block of its own size).
TEST_F(Tables, EveryTruncationIsRefusedOrWhole) {
  for (const Layout& l : Layouts()) {
    std::vector<Field> fields = ParseFields(l.fields);
    for (uint16_t type : l.types)
      for (Fill fill : {Fill::Full, Fill::Empty, Fill::Mixed}) {
        SCOPED_TRACE(Where(l, type));
        Bytes wire = Build(type, fields, fill);
        for (size_t n = 0; n < wire.size(); n++) {
          void* m = Decode(l.cls, Bytes(wire.begin(), wire.begin() + n));
          if (!m) continue;
          EXPECT_LE(Encode(l.cls, m).size(), n) << "prefix " << n;
          ConverterFreeMessage(l.cls, m);
        }
      }
  }
}

// A count or length that announces more than the payload holds is refused
// before anything of that size is allocated.
TEST_F(Tables, OversizedCountsAreRefusedWithoutALargeAllocation) {
  int checked = 0;
  for (const Layout& l : Layouts()) {
    std::vector<Field> fields = ParseFields(l.fields);
    std::vector<CountAt> counts;
    Bytes base = Build(l.types[0], fields, Fill::Empty, &counts);
    for (const CountAt& c : counts) {
      SCOPED_TRACE(Where(l, l.types[0]) + " count at " + std::to_string(c.offset));
      Bytes wire = base;
      memset(&wire[c.offset], 0xff, c.width);
      AllocationProbe probe;
      EXPECT_EQ(Decode(l.cls, wire), nullptr);
      EXPECT_LT(probe.Largest(), 1024u);
      checked++;
    }
  }
  EXPECT_GT(checked, 0);
  if (!AllocationProbe::Available()) GTEST_SKIP() << "allocation sizes not visible in this build";
}

TEST_F(Tables, UnknownTypesHaveNoRow) {
  for (const ClassInfo& c : Classes()) {
    std::set<uint16_t> known;
    for (const PrimitiveCodec* row = c.table; row->serialize; row++) known.insert(row->type);
    for (uint16_t type : {0x0000, 0x0038, 0x003a, 0x7fff, 0x800c, 0x8060, 0xffff}) {
      if (known.count(type)) continue;
      Bytes wire(64, 0);
      wire[0] = type & 0xff;
      wire[1] = type >> 8;
      EXPECT_EQ(Decode(c.cls, wire), nullptr);
    }
  }
}

}  // namespace
}  // namespace btconv
