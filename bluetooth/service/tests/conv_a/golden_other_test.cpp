// Byte-exact vectors of the classes that the service only converts. Their
// records are private to the converters: the layouts below restate them in
// declaration (= wire) order, only to look at what a decode gives back.
#include <ovk/types.h>

#include <set>
#include <string>

#include "support.h"

namespace btconv {
namespace {

// A pointer field takes four zero bytes in the fixed part; what it points to follows after the
// fixed part, in field order.
const Bytes kPh = H("00 00 00 00");

using GoldenPassThrough = Registry;

// The bytes decode to a record that encodes to the same bytes; every prefix
// of them is refused or decodes to a whole record.
template <class T>
void SameBack(uint16_t cls, const Bytes& wire, const Decoded<T>& m) {
  ASSERT_TRUE(m) << Hex(wire);
  EXPECT_EQ(Hex(Encode(cls, m.get())), Hex(wire));
  // Starts with the empty payload and stops one byte short of the whole. Each prefix is copied to
  // its own vector, so a read past its end does not quietly land in the rest of wire.
  for (size_t n = 0; n < wire.size(); n++) {
    void* part = Decode(cls, Bytes(wire.begin(), wire.begin() + n));
    if (part) {
      // A shortened payload may still form a complete record, which must then be freed like any
      // other.
      EXPECT_EQ(ConverterFreeMessage(cls, part), 1);
    }
  }
}

// ---- class 0x053e -------------------------------------------------------------------

struct P53e8000 { uint16_t type; uint32_t a; uint8_t b; uint16_t c, d, e, f; };

// Fields are little-endian and packed: 2 + 4 + 1 + 4 * 2 = 15 bytes. The u32 04 03 02 01 reads
// back as 0x01020304, and no padding is sent even where the struct has some.
TEST_F(GoldenPassThrough, Class053e) {
  Bytes wire = H("00 80 04 03 02 01 05 07 06 09 08 0b 0a 0d 0c");
  Decoded<P53e8000> m(0x053e, wire);
  SameBack(0x053e, wire, m);
  EXPECT_EQ(m->a, 0x01020304u);
  EXPECT_EQ(m->b, 5);
  EXPECT_EQ(m->c, 0x0607);
  EXPECT_EQ(m->f, 0x0c0d);
}

// ---- class 0x0531: ucs2 strings -----------------------------------------------------

struct P5318005 { uint16_t type, a; uint8_t* name; };
// The fixed part takes 36 bytes on the wire, with each of the five pointers counted as four.
struct P531800a {
  uint16_t type, a;
  uint8_t* name;
  uint16_t b, c;
  uint8_t d;
  uint32_t e;
  uint8_t f;
  char *s1, *s2;
  uint8_t g;
  char *s3, *s4;
  uint8_t h;
};

// A string ends at the first zero unit, counted in steps of two bytes from its start. In 41 00 |
// 00 01 | 00 00 the zeros at offsets 1 and 2 belong to different units, so a search for any two
// zero bytes would cut it short.
TEST_F(GoldenPassThrough, Class0531Ucs2) {
  struct Case {
    const char* what;
    Bytes units;  // sent after the fixed part
    Bytes back;   // the decoded string with its terminator
  } cases[] = {
      {"one unit", H("41 00 00 00"), H("41 00 00 00")},
      {"absent", H("00 00"), H("00 00")},
      {"zero byte at an odd offset", H("00 01 41 00 00 00"), H("00 01 41 00 00 00")},
      {"odd zero pair", H("41 00 00 01 00 00"), H("41 00 00 01 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = H("05 80 07 00") + kPh + c.units;
    Decoded<P5318005> m(0x0531, wire);
    SameBack(0x0531, wire, m);
    EXPECT_EQ(m->a, 7);
    EXPECT_EQ(Block(m->name, c.back.size()), c.back);
  }
  // Null goes out as a lone terminator, the same bytes as the "absent" case, so a decode gives an
  // empty string and not null.
  P5318005 absent{0x8005, 7, nullptr};
  EXPECT_EQ(Hex(Encode(0x0531, &absent)), Hex(H("05 80 07 00") + kPh + H("00 00")));
}

TEST_F(GoldenPassThrough, Class0531Ucs2WithoutZeroUnitIsRefused) {
  // These tails run out before a whole zero unit. In 41 00 42 00 00 the last two zeros straddle a
  // unit boundary: the units are 41 00 and 42 00, with half a unit left over.
  for (const char* tail : {"", "41", "41 00", "41 00 00", "41 00 42 00 00"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(Decode(0x0531, H("05 80 07 00") + kPh + H(tail)), nullptr);
  }
}

TEST_F(GoldenPassThrough, Class0531Ucs2OfMaximalLength) {
  // 65532 bytes before the terminator go out; 65534 do not.
  for (size_t bytes : {65532u, 65534u}) {
    // With the terminator the two strings take 65534 and 65536 bytes.
    SCOPED_TRACE(bytes);
    Bytes units = Rep(0x41, bytes) + H("00 00");
    P5318005 m{0x8005, 7, units.data()};
    // The converter is called directly because a null result is expected for one of the sizes. The
    // buffer gets the size the converter asks for, while length reports what was really written,
    // so only that part is decoded below.
    uint32_t size = ConverterSizeOf(0x0531, &m);
    std::vector<uint8_t> buffer(size);
    uint32_t length = 0;
    uint8_t* out = ConverterSerialize(0x0531, &m, &length, buffer.data());
    if (bytes == 65532) {
      ASSERT_NE(out, nullptr);
      // The 8 are the type, a and the placeholder: 8 + 65532 + 2 = 65542.
      EXPECT_EQ(length, 8u + bytes + 2);
      Decoded<P5318005> back(0x0531, Bytes(buffer.begin(), buffer.begin() + length));
      ASSERT_TRUE(back);
      EXPECT_EQ(Block(back->name, bytes + 2), units);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(GoldenPassThrough, Class0531AllAbsent) {
  P531800a m{};
  m.type = 0x800a;
  Bytes wire = Encode(0x0531, &m);
  // 36 fixed bytes, then two zero bytes for the ucs2 name and one for each of the four char
  // strings.
  ASSERT_EQ(wire.size(), 42u);
  EXPECT_EQ(Bytes(wire.end() - 6, wire.end()), Rep(0, 6));
  Decoded<P531800a> back(0x0531, wire);
  SameBack(0x0531, wire, back);
  EXPECT_EQ(Block(back->name, 2), H("00 00"));
  for (char* s : {back->s1, back->s2, back->s3, back->s4}) {
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
  }
}

// ---- HID host: crossed counts --------------------------------------------------------

struct Hidh0000 {
  uint16_t type, a;
  uint8_t b;
  uint32_t c;
  uint8_t d;
  uint16_t e, f;
  uint8_t* list1;
  uint8_t n1;  // 0x0000: count of list1; 0x0001: count of list2
  uint8_t* list2;
  uint8_t n2;  // 0x0000: count of list2; 0x0001: count of list1
  uint8_t* list3;
  uint8_t n3;
  char* text;
  uint16_t len;
  uint8_t* data;
};
// The 14 bytes before the first list: type 1, then a to f holding 2 to 7 in their own widths.
const Bytes kHidhHead = H("01 00 02 00 03 04 00 00 00 05 06 00 07 00");

TEST_F(GoldenPassThrough, HidHostCrossedCounts) {
  // The u8 after the first placeholder is 2 and after the second 1: one
  // 24-byte record for the first list, then two for the second.
  Bytes first = Rep(0xa1, 24), second = Rep(0xb2, 24) + Rep(0xc3, 24);
  Bytes wire = kHidhHead + kPh + H("02") + kPh + H("01") + kPh + H("00") + kPh + H("00 00") +
               kPh + first + second + H("00");
  // 39 fixed bytes, three records of 24, and the terminator of the absent text. The third list and
  // the data have a count of 0 and add nothing.
  ASSERT_EQ(wire.size(), 39u + 72u + 1u);
  Decoded<Hidh0000> m(0x0530, wire);
  SameBack(0x0530, wire, m);
  EXPECT_EQ(Block(m->list1, 24), first);
  // If each list were paired with the count after it, list2 would hold just the 0xc3 record. This
  // check would then end the test before the next line reads 48 bytes.
  ASSERT_EQ(Block(m->list2, 24), Rep(0xb2, 24));  // read no further than the shorter pairing
  EXPECT_EQ(Block(m->list2, 48), second);
  EXPECT_EQ(m->list3, nullptr);
  // The counts stay in their wire positions: n1 is 2 although list1 holds one record.
  EXPECT_EQ(m->n1, 2);
  EXPECT_EQ(m->n2, 1);

  // 0x0000 pairs each list with the count that follows it.
  wire[0] = 0x00;
  // Only the type byte changed, so the same three records are now split two and one instead of one
  // and two.
  Decoded<Hidh0000> plain(0x0530, wire);
  SameBack(0x0530, wire, plain);
  EXPECT_EQ(Block(plain->list1, 48), Rep(0xa1, 24) + Rep(0xb2, 24));
  EXPECT_EQ(Block(plain->list2, 24), Rep(0xc3, 24));
}

TEST_F(GoldenPassThrough, HidHostEmpty) {
  Bytes wire = H("00 00 02 00 03 04 00 00 00 05 06 00 07 00") + kPh + H("00") + kPh + H("00") +
               kPh + H("00") + kPh + H("00 00") + kPh + H("00");
  // The same 39 fixed bytes and one terminator. Empty lists and data come back as null, but the
  // text comes back as an empty string.
  ASSERT_EQ(wire.size(), 40u);
  Decoded<Hidh0000> m(0x0530, wire);
  SameBack(0x0530, wire, m);
  EXPECT_EQ(m->list1, nullptr);
  EXPECT_EQ(m->list2, nullptr);
  EXPECT_EQ(m->list3, nullptr);
  EXPECT_EQ(m->data, nullptr);
  ASSERT_NE(m->text, nullptr);
  EXPECT_STREQ(m->text, "");

  Bytes report = H("06 00 01 02 03 04 05 05 00") + kPh + H("10 20 30 40 50");
  // 13 fixed bytes, where 05 00 is the length, plus the five data bytes.
  ASSERT_EQ(report.size(), 18u);
  struct H0006 { uint16_t type; uint32_t a; uint8_t b; uint16_t len; uint8_t* data; };
  Decoded<H0006> r(0x0530, report);
  SameBack(0x0530, report, r);
  EXPECT_EQ(Block(r->data, r->len), H("10 20 30 40 50"));
}

// ---- classes 0x052b and 0x0525 ---------------------------------------------------------

struct P52b0001 { uint16_t type, a; uint8_t* data; uint16_t len; char* text; };
struct P52b0000 {
  uint16_t type, a;
  uint32_t b;
  uint8_t c;
  uint16_t d;
  uint8_t e;
  uint16_t len1;
  uint8_t* data1;
  uint16_t len2;
  uint8_t* data2;
  char* text;
};

TEST_F(GoldenPassThrough, Class052bAnd0525) {
  uint8_t bytes[] = {1, 2};
  P52b0001 m{0x0001, 0x0a0b, bytes, 2, nullptr};
  // The length comes after the placeholder of its array. Two data bytes follow the fixed part,
  // then the lone 0 of the null text.
  Bytes wire = H("01 00 0b 0a") + kPh + H("02 00") + kPh + H("01 02 00");
  EXPECT_EQ(Hex(Encode(0x052b, &m)), Hex(wire));
  Decoded<P52b0001> back(0x052b, wire);
  SameBack(0x052b, wire, back);
  EXPECT_EQ(Block(back->data, back->len), H("01 02"));
  EXPECT_STREQ(back->text, "");

  char hi[] = "hi";
  P52b0000 t{0x0000, 1, 2, 3, 4, 5, 0, nullptr, 0, nullptr, hi};
  Bytes twire = Encode(0x052b, &t);
  // Both arrays are empty and add no bytes, so "hi" with its terminator follows the 28 fixed bytes
  // directly.
  ASSERT_EQ(twire.size(), 28u + 3u);
  EXPECT_EQ(Bytes(twire.end() - 3, twire.end()), Text("hi"));
  Decoded<P52b0000> tb(0x052b, twire);
  SameBack(0x052b, twire, tb);
  EXPECT_EQ(tb->data1, nullptr);
  EXPECT_EQ(tb->data2, nullptr);

  // This message is its type alone, so a bare u16 serves as the record.
  uint16_t done = 0x8002;
  EXPECT_EQ(Encode(0x0525, &done), H("02 80"));
}

// ---- classes 0x052f, 0x0535, 0x0539, 0x0521 -------------------------------------------

struct P52f0004 { uint16_t type, a; uint8_t b, pa; uint32_t pb, c; };

// The record holds pa and pb once, but the wire carries the five-byte pair twice: 2 + 2 + 1 + 5 +
// 5 + 4 = 19.
TEST_F(GoldenPassThrough, Class052fRepeatedPair) {
  P52f0004 m{0x0004, 0x0201, 3, 1, 2, 0x07060504};
  Bytes pair = H("01 02 00 00 00");
  Bytes wire = H("04 00 01 02 03") + pair + pair + H("04 05 06 07");
  ASSERT_EQ(wire.size(), 19u);
  EXPECT_EQ(Hex(Encode(0x052f, &m)), Hex(wire));
  // Copies that differ: the second is kept.
  Bytes mixed = H("04 00 01 02 03 09 09 09 09 09") + pair + H("04 05 06 07");
  // SameBack would not hold here: encoding writes the kept pair into both places, which gives wire
  // and not mixed.
  Decoded<P52f0004> back(0x052f, mixed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pa, 1);
  EXPECT_EQ(back->pb, 2u);
  EXPECT_EQ(back->c, 0x07060504u);
  EXPECT_EQ(Hex(Encode(0x052f, back.get())), Hex(wire));
}

TEST_F(GoldenPassThrough, Class0535FixedLengths) {
  const std::set<size_t> lengths = {4, 6, 10, 12, 13, 32};
  // The table ends with a row whose serialize is null.
  for (const PrimitiveCodec* row = Prim535CodecTable; row->serialize; row++) {
    // All-zero fields mean null pointers and zero counts, so no row's encoder has outside data to
    // follow. The type is copied into the first two bytes, where each record keeps it.
    alignas(8) uint8_t record[256] = {};
    memcpy(record, &row->type, 2);
    EXPECT_EQ(lengths.count(Encode(0x0535, record).size()), 1u) << row->type;
  }
}

struct P5390004 { uint16_t type; uint8_t a, b; uint8_t* name; };
struct P5390009 {
  uint16_t type;
  uint8_t a;
  uint32_t b;
  uint8_t c, d;
  uint16_t len;
  uint8_t* data;
  uint8_t* name;
};

TEST_F(GoldenPassThrough, Class0539Ucs2) {
  P5390004 absent{0x0004, 1, 2, nullptr};
  Bytes wire = H("04 00 01 02") + kPh + H("00 00");
  EXPECT_EQ(Hex(Encode(0x0539, &absent)), Hex(wire));
  Decoded<P5390004> a(0x0539, wire);
  SameBack(0x0539, wire, a);
  EXPECT_EQ(Block(a->name, 2), H("00 00"));

  // Bytes first, then the string: 19 + 3 + 4.
  Bytes name = H("41 00 00 00");
  uint8_t data[] = {7, 8, 9};
  // The data has no terminator; len alone tells the decoder that the name starts after three
  // bytes.
  P5390009 both{0x0009, 1, 0x05040302, 6, 7, 3, data, name.data()};
  Bytes bwire = H("09 00 01 02 03 04 05 06 07 03 00") + kPh + kPh + H("07 08 09") + name;
  ASSERT_EQ(bwire.size(), 26u);
  EXPECT_EQ(Hex(Encode(0x0539, &both)), Hex(bwire));
  Decoded<P5390009> b(0x0539, bwire);
  SameBack(0x0539, bwire, b);
  EXPECT_EQ(Block(b->data, b->len), H("07 08 09"));
  EXPECT_EQ(Block(b->name, 4), name);
}

struct P5218007 { uint16_t type; uint32_t len; uint8_t* data; uint32_t a, b; };

TEST_F(GoldenPassThrough, Class0521) {
  Bytes wire = H("07 80 00 00 00 00") + kPh + H("01 00 00 00 02 00 00 00");
  // 2 + 4 + 4 + 4 + 4 bytes: a and b belong to the fixed part and come before any array data.
  ASSERT_EQ(wire.size(), 18u);
  Decoded<P5218007> m(0x0521, wire);
  SameBack(0x0521, wire, m);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(m->a, 1u);
  EXPECT_EQ(m->b, 2u);

  // A null array with a length set goes out with length 0.
  P5218007 dangling{0x8007, 5, nullptr, 1, 2};
  // Sending the 5 would announce bytes that do not follow, so the result must equal the empty
  // message above.
  EXPECT_EQ(Hex(Encode(0x0521, &dangling)), Hex(wire));
}

}  // namespace
}  // namespace btconv
