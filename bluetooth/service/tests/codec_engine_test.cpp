// The descriptor engine: golden wire forms per field kind, round trips,
// truncated payloads and the pointer/count safety rules.
#include <btservice/codec_engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Messages come from OvkMemAlloc because the tests hand them to btcodec::Free. No constructor
// runs; zero filling leaves each unset pointer null and each unset count 0, which the absent-field
// cases rely on.
template <class T>
T* New() {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  return m;
}
// Heap copy for a pointer field. The message it is assigned to owns it, and btcodec::Free on that
// message is the only release in these tests.
uint8_t* Block(const Bytes& b) {
  auto* p = static_cast<uint8_t*>(OvkMemAlloc(b.size()));
  memcpy(p, b.data(), b.size());
  return p;
}

// ---- layouts, one or more field kinds each -----------------------------------------
struct Rec14 { uint16_t type, a, b; OvkBdAddr addr; uint8_t c; };
// The address takes 7 bytes on the wire: a 32-bit part, one byte and a 16-bit part, each
// little-endian. With three U16 and one U8 that makes 6 + 7 + 1 = 14.
BT_RECORD(kRec14, Rec14, BT_U16(Rec14, type), BT_U16(Rec14, a), BT_U16(Rec14, b),
          BT_ADDR(Rec14, addr), BT_U8(Rec14, c));

struct StrRec { uint16_t type; uint32_t v; char* text; uint8_t raw[3]; };
// A string pointer leaves a 4-byte zero placeholder at its place among the fixed fields; the
// characters and their 0 follow after the last fixed field, here after raw.
BT_RECORD(kStrRec, StrRec, BT_U16(StrRec, type), BT_U32(StrRec, v), BT_STR(StrRec, text),
          BT_BYTES(StrRec, raw));

struct DataRec { uint16_t type; uint8_t* data; uint16_t len; char* name; };  // data before len
// The length arrives after the data placeholder, so a decoder has to read the whole fixed part
// before it can copy the data. The trailing parts keep field order: data first, then name.
BT_RECORD(kDataRec, DataRec, BT_U16(DataRec, type), BT_DATA(DataRec, data, len),
          BT_U16(DataRec, len), BT_STR(DataRec, name));

struct RecsRec { uint16_t type; uint32_t count; uint8_t* recs; };
// The last argument is the element size in bytes, so count = 2 means 6 trailing bytes.
BT_RECORD(kRecsRec, RecsRec, BT_U16(RecsRec, type), BT_U32(RecsRec, count),
          BT_RECS(RecsRec, recs, count, 3));

struct Ucs2Rec { uint16_t type, a; uint8_t* name; };
// No count field goes with the name; its end is found by its zero unit, which is sent too.
BT_RECORD(kUcs2Rec, Ucs2Rec, BT_U16(Ucs2Rec, type), BT_U16(Ucs2Rec, a), BT_UCS2(Ucs2Rec, name));

struct OStrRec { uint16_t type; uint8_t a, b; char *s1, *s2, *s3; uint8_t c, d; char* s4;
                 uint8_t e; uint16_t f; };
// An absent optional string takes a single 0 byte in place, while a present one takes 1, 0, 0, 0
// there and its text goes to the tail. The offsets of later fields therefore depend on which
// strings are set.
BT_RECORD(kOStrRec, OStrRec, BT_U16(OStrRec, type), BT_U8(OStrRec, a), BT_U8(OStrRec, b),
          BT_OSTR(OStrRec, s1), BT_OSTR(OStrRec, s2), BT_OSTR(OStrRec, s3), BT_U8(OStrRec, c),
          BT_U8(OStrRec, d), BT_OSTR(OStrRec, s4), BT_U8(OStrRec, e), BT_U16(OStrRec, f));

struct Nested { uint8_t a; uint16_t b; uint8_t c, d, e; };
BT_RECORD(kNested, Nested, BT_U8(Nested, a), BT_U16(Nested, b), BT_U8(Nested, c),
          BT_U8(Nested, d), BT_U8(Nested, e));
struct OptRec { uint16_t type; Nested* nested; };
// Unlike an optional string, the marker is four bytes in both cases: 1, 0, 0, 0 followed by the
// nested fields, or four zeros and nothing more.
BT_RECORD(kOptRec, OptRec, BT_U16(OptRec, type), BT_OPT(OptRec, nested, kNested));

struct Entry { uint16_t handle, perm, k; uint8_t* data; };
BT_RECORD(kEntry, Entry, BT_U16(Entry, handle), BT_U16(Entry, perm), BT_U16(Entry, k),
          BT_DATA(Entry, data, k));
struct ListRec { uint16_t type, queue; uint32_t x, y; uint16_t count; Entry* entries; };
// Neither the entries pointer nor the data pointer inside an entry has a placeholder. Entries
// start right after count, and each one's k data bytes directly follow its own k.
BT_RECORD(kListRec, ListRec, BT_U16(ListRec, type), BT_U16(ListRec, queue), BT_U32(ListRec, x),
          BT_U32(ListRec, y), BT_U16(ListRec, count), BT_LIST(ListRec, entries, count, kEntry));

struct CrossRec { uint16_t type; uint8_t* l1; uint8_t c2; uint8_t* l2; uint8_t c1; };
// The counts are crossed on purpose: l1 is sized by c1, which is sent last, and l2 by c2, which
// sits between the two placeholders. Pairing a list with the nearest count would fail here.
BT_RECORD(kCrossRec, CrossRec, BT_U16(CrossRec, type), BT_RECS(CrossRec, l1, c1, 2),
          BT_U8(CrossRec, c2), BT_RECS(CrossRec, l2, c2, 2), BT_U8(CrossRec, c1));

struct PairRec { uint16_t type, q; uint8_t f, a; uint32_t b, last; };
// Fields a and b are listed twice, so both are written twice, and on decoding the second copy
// overwrites the first.
BT_RECORD(kPairRec, PairRec, BT_U16(PairRec, type), BT_U16(PairRec, q), BT_U8(PairRec, f),
          BT_U8(PairRec, a), BT_U32(PairRec, b), BT_U8(PairRec, a), BT_U32(PairRec, b),
          BT_U32(PairRec, last));

struct PartRec { uint16_t type; uint8_t a; uint32_t rest[4]; };
// The rest array is left out of the descriptor, so it is part of the struct but not of the wire
// form.
BT_RECORD(kPartRec, PartRec, BT_U16(PartRec, type), BT_U8(PartRec, a));

// ---- golden cases --------------------------------------------------------------
struct Case {
  const char* name;
  const btcodec::RecordDesc* desc;
  // Builds a fresh message on each call; the caller owns it and releases it with btcodec::Free and
  // the same desc.
  std::function<void*()> make;
  Bytes wire;
};

std::vector<Case> Cases() {
  return {
      {"fixed record of 14 bytes", &kRec14,
       [] {
         auto* m = New<Rec14>();
         *m = {0x0004, 0x1234, 0xABCD, {0x563412, 0x78, 0x9ABC}, 0x5A};
         return m;
       },
       {0x04, 0x00, 0x34, 0x12, 0xCD, 0xAB, 0x12, 0x34, 0x56, 0x00, 0x78, 0xBC, 0x9A, 0x5A}},
      {"string and fixed bytes", &kStrRec,
       [] {
         auto* m = New<StrRec>();
         m->type = 0x0009;
         m->v = 0x01020304;
         m->text = OvkStrDup("hi");
         memcpy(m->raw, "\x0a\x0b\x0c", 3);
         return m;
       },
       {0x09, 0x00, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x0a, 0x0b, 0x0c, 'h', 'i', 0}},
      {"null string is one 0 byte", &kStrRec,
       [] {
         auto* m = New<StrRec>();
         m->type = 0x0009;
         return m;
       },
       {0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data before its length, then a string", &kDataRec,
       [] {
         auto* m = New<DataRec>();
         m->type = 0x0008;
         m->len = 2;
         m->data = Block({0xAA, 0xBB});
         m->name = OvkStrDup("x");
         return m;
       },
       {0x08, 0x00, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0xAA, 0xBB, 'x', 0}},
      {"zero-length data sends nothing", &kDataRec,
       [] {
         auto* m = New<DataRec>();
         m->type = 0x0008;
         // An empty string sends just its 0 byte, the same as a null one: 2 + 4 + 2 + 4 fixed
         // bytes plus 1 gives the 13 below.
         m->name = OvkStrDup("");
         return m;
       },
       {0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"records counted in elements", &kRecsRec,
       [] {
         auto* m = New<RecsRec>();
         m->type = 0x8000;
         m->count = 2;
         m->recs = Block({1, 2, 3, 4, 5, 6});
         return m;
       },
       {0x00, 0x80, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
      {"ucs2 of one unit", &kUcs2Rec,
       [] {
         auto* m = New<Ucs2Rec>();
         m->type = 0x8005;
         m->a = 0x0102;
         m->name = Block({0x41, 0x00, 0x00, 0x00});
         return m;
       },
       {0x05, 0x80, 0x02, 0x01, 0, 0, 0, 0, 0x41, 0x00, 0x00, 0x00}},
      {"ucs2 ends only at an even zero unit", &kUcs2Rec,
       [] {
         auto* m = New<Ucs2Rec>();
         m->type = 0x8005;
         // The units are 0x0100, 0x0041 and 0. The first has a zero low byte, and bytes 3 and 4
         // are both zero but straddle two units, so a scan for any two adjacent zeros would stop
         // one byte early.
         m->name = Block({0x00, 0x01, 0x41, 0x00, 0x00, 0x00});
         return m;
       },
       {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00}},
      {"absent ucs2 is two zero bytes", &kUcs2Rec,
       [] {
         auto* m = New<Ucs2Rec>();
         m->type = 0x8007;
         return m;
       },
       {0x07, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"optional strings all absent", &kOStrRec,
       [] {
         auto* m = New<OStrRec>();
         m->type = 0x8042;
         m->a = 1, m->b = 2, m->c = 3, m->d = 4, m->e = 5, m->f = 0x0607;
         return m;
       },
       {0x42, 0x80, 1, 2, 0, 0, 0, 3, 4, 0, 5, 0x07, 0x06}},
      {"optional string, only the second present", &kOStrRec,
       [] {
         auto* m = New<OStrRec>();
         m->type = 0x8042;
         m->s2 = OvkStrDup("ab");
         return m;
       },
       {0x42, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0}},
      {"nested record present", &kOptRec,
       [] {
         auto* m = New<OptRec>();
         m->type = 0x800e;
         m->nested = New<Nested>();
         *m->nested = {1, 0x0302, 4, 5, 6};
         return m;
       },
       {0x0e, 0x80, 1, 0, 0, 0, 1, 0x02, 0x03, 4, 5, 6}},
      {"nested record absent", &kOptRec,
       [] {
         auto* m = New<OptRec>();
         m->type = 0x800e;
         return m;
       },
       {0x0e, 0x80, 0, 0, 0, 0}},
      {"entry list without placeholders", &kListRec,
       [] {
         auto* m = New<ListRec>();
         *m = {0x0010, 0x4013, 7, 8, 2, nullptr};
         m->entries = static_cast<Entry*>(OvkMemAlloc(2 * sizeof(Entry)));
         m->entries[0] = {1, 2, 3, Block({0xaa, 0xbb, 0xcc})};
         // With k = 0 the block is non-null but none of it is sent; the entry ends after its k, so
         // the uninitialised byte never reaches the wire.
         m->entries[1] = {4, 5, 0, static_cast<uint8_t*>(OvkMemAlloc(1))};
         return m;
       },
       {0x10, 0x00, 0x13, 0x40, 7, 0, 0, 0, 8, 0, 0, 0, 2, 0, 1, 0, 2, 0, 3, 0, 0xaa, 0xbb, 0xcc,
        4, 0, 5, 0, 0, 0}},
      {"crossed count pairing", &kCrossRec,
       [] {
         auto* m = New<CrossRec>();
         m->type = 0x0001;
         m->c1 = 1;
         m->l1 = Block({0x11, 0x12});
         m->c2 = 2;
         m->l2 = Block({0x21, 0x22, 0x23, 0x24});
         return m;
       },
       {0x01, 0x00, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0x11, 0x12, 0x21, 0x22, 0x23, 0x24}},
      {"pair sent twice", &kPairRec,
       [] {
         auto* m = New<PairRec>();
         *m = {0x0004, 0x0102, 9, 1, 2, 0x0A0B0C0D};
         return m;
       },
       {0x04, 0x00, 0x02, 0x01, 9, 1, 2, 0, 0, 0, 1, 2, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}},
      {"partly sent record", &kPartRec,
       [] {
         auto* m = New<PartRec>();
         m->type = 0x0006;
         m->a = 3;
         // Non-zero filler would show up in the output if the undescribed array were sent; the
         // expected form stays at 3 bytes.
         m->rest[0] = m->rest[3] = 0xFFFFFFFF;
         return m;
       },
       {0x06, 0x00, 3}},
  };
}

// Serializes m and returns exactly the bytes written, checking the buffer contract on the way. The
// message stays owned by the caller.
Bytes Encode(const btcodec::RecordDesc& d, const void* m) {
  // One extra byte holds a 0xEE marker, so a write just past the computed size is noticed.
  Bytes buf(btcodec::Size(d, m) + 1, 0xEE);
  // A non-zero start value proves that Serialize sets the offset itself rather than adding to what
  // it finds.
  uint32_t offset = 99;
  uint8_t* r = btcodec::Serialize(d, buf.data(), &offset, m);
  EXPECT_EQ(buf.data(), r);
  EXPECT_LE(offset, btcodec::Size(d, m));  // size is an upper bound
  EXPECT_EQ(0xEE, buf[buf.size() - 1]);    // nothing written past it
  // Size may exceed the bytes really used, so the slack and the marker are cut off before the
  // exact comparison.
  buf.resize(offset);
  return buf;
}

// Each case goes from struct to bytes, and from the golden bytes to a struct and back. Decoding
// starts from c.wire, not from the encoder's output, so matching mistakes in both directions
// cannot hide each other.
TEST(CodecEngine, GoldenWireFormsRoundTripAndRejectEveryTruncation) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    void* m = c.make();
    EXPECT_EQ(c.wire, Encode(*c.desc, m));
    btcodec::Free(*c.desc, m);
    void* back = btcodec::Deserialize(*c.desc, c.wire.data(), (uint32_t)c.wire.size());
    ASSERT_NE(nullptr, back);
    // Pointer fields make a direct struct comparison useless, so the decoded message is compared
    // by encoding it again.
    EXPECT_EQ(c.wire, Encode(*c.desc, back));
    btcodec::Free(*c.desc, back);
    // Tries each proper prefix, from the empty payload up to one byte short.
    for (size_t n = 0; n < c.wire.size(); n++) {
      Bytes cut(c.wire.begin(), c.wire.begin() + n);  // own allocation: ASan sees overreads
      void* r = btcodec::Deserialize(*c.desc, cut.data(), (uint32_t)n);
      EXPECT_EQ(nullptr, r) << "accepted " << n << " bytes";
      // Normally null; if a prefix is wrongly accepted, the message is still released.
      btcodec::Free(*c.desc, r);
    }
  }
}

TEST(CodecEngine, DecodedFormsOfAbsentAndEmptyFields) {
  Bytes w = {0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto* s = static_cast<StrRec*>(btcodec::Deserialize(kStrRec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->text);  // a null string arrives empty
  EXPECT_STREQ("", s->text);
  btcodec::Free(kStrRec, s);

  // The 9s fill both pointer placeholders, where the encoder writes zeros.
  w = {0x08, 0x00, 9, 9, 9, 9, 0, 0, 9, 9, 9, 9, 0};
  auto* d = static_cast<DataRec*>(btcodec::Deserialize(kDataRec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(nullptr, d->data);  // length 0: null, placeholders ignored
  btcodec::Free(kDataRec, d);

  w = {0x42, 0x80, 1, 2, 0, 0, 0, 3, 4, 0, 5, 0x07, 0x06};
  auto* o = static_cast<OStrRec*>(btcodec::Deserialize(kOStrRec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(nullptr, o->s1);  // an absent optional string stays null
  EXPECT_EQ(nullptr, o->s4);
  EXPECT_EQ(0x0607, o->f);
  btcodec::Free(kOStrRec, o);

  // This is what a null name encodes to; it comes back as an allocated two-byte terminator instead
  // of null.
  w = {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  auto* u = static_cast<Ucs2Rec*>(btcodec::Deserialize(kUcs2Rec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, u);
  ASSERT_NE(nullptr, u->name);
  EXPECT_EQ(0, u->name[0] | u->name[1]);
  btcodec::Free(kUcs2Rec, u);

  // Entry with k = 0 still gets its own block; the pair keeps its second copy.
  w = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 5, 0, 0, 0};
  auto* l = static_cast<ListRec*>(btcodec::Deserialize(kListRec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, l);
  ASSERT_NE(nullptr, l->entries);
  EXPECT_NE(nullptr, l->entries[0].data);
  btcodec::Free(kListRec, l);
  // The first copy of the pair is 1 and 2, the second 7 and 8.
  w = {0x04, 0, 0, 0, 0, 1, 2, 0, 0, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0};
  auto* p = static_cast<PairRec*>(btcodec::Deserialize(kPairRec, w.data(), (uint32_t)w.size()));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(7, p->a);
  EXPECT_EQ(8u, p->b);
  btcodec::Free(kPairRec, p);

  // The partly sent record still counts its whole size and arrives zero-filled.
  PartRec part{0x0006, 1, {1, 2, 3, 4}};
  EXPECT_GE(btcodec::Size(kPartRec, &part), sizeof(PartRec));
}

TEST(CodecEngine, NullPointerWithACountSendsACountOfZero) {
  auto* d = New<DataRec>();
  d->type = 0x0008;
  d->len = 5;  // but no data
  // The count goes out as 0 although len is 5, so the receiver is not told to expect bytes that do
  // not follow. The last 0 is the null name.
  EXPECT_EQ((Bytes{0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Encode(kDataRec, d));
  btcodec::Free(kDataRec, d);

  auto* r = New<RecsRec>();
  r->type = 0x8000;
  r->count = 1000;
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Encode(kRecsRec, r));
  btcodec::Free(kRecsRec, r);

  auto* l = New<ListRec>();
  l->type = 0x0014;
  l->count = 3;  // no entries
  EXPECT_EQ((Bytes{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Encode(kListRec, l));
  l->count = 1;
  // One zeroed Entry serves as an array of length 1, owned by l from here on.
  l->entries = New<Entry>();
  l->entries[0] = {1, 2, 9, nullptr};  // entry data missing
  EXPECT_EQ((Bytes{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0}),
            Encode(kListRec, l));
  btcodec::Free(kListRec, l);
}

// The terminator counts towards the length: 65532 + 2 = 65534 still fits in 16 bits, 65534 + 2 =
// 65536 would wrap to 0, and 70000 + 2 would wrap to 4466.
TEST(CodecEngine, OverlongUcs2FailsInsteadOfWrapping) {
  for (uint32_t length : {65532u, 65534u, 70000u}) {
    SCOPED_TRACE(length);
    auto* m = New<Ucs2Rec>();
    m->type = 0x8005;
    m->name = static_cast<uint8_t*>(OvkMemAlloc(length + 2));
    // The filler has no zero bytes and each length is even, so the only zero unit is the one
    // written below.
    memset(m->name, 0x41, length);
    m->name[length] = m->name[length + 1] = 0;
    Bytes buf(btcodec::Size(kUcs2Rec, m));
    uint32_t offset = 0;
    uint8_t* r = btcodec::Serialize(kUcs2Rec, buf.data(), &offset, m);
    if (length < 65534) {
      EXPECT_EQ(buf.data(), r);
      // The 8 fixed bytes are type, a and the placeholder; for 65532 the total is 65542.
      EXPECT_EQ(8 + length + 2, offset);
    } else {
      EXPECT_EQ(nullptr, r);
    }
    // Needed after a failure as well, since Serialize does not take over the message.
    btcodec::Free(kUcs2Rec, m);
  }
}

TEST(CodecEngine, HugeCountsFromAPeerAreRefusedBeforeAllocating) {
  // The count is 0xFFFFFFFF with 3 bytes left. At 3 bytes each, the product cut to 32 bits is
  // 0xFFFFFFFD, still far more than the payload holds.
  Bytes w = {0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(nullptr, btcodec::Deserialize(kRecsRec, w.data(), (uint32_t)w.size()));
  // Claims 65535 entries but carries one, with k = 0. Even empty entries take 6 bytes each, so
  // 393210 would be needed.
  w = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 2, 0, 0, 0};
  EXPECT_EQ(nullptr, btcodec::Deserialize(kListRec, w.data(), (uint32_t)w.size()));
}

TEST(CodecPrimitives, ByteOrderAndStrings) {
  uint8_t buf[16];
  // All calls share this cursor; each advances it by what it wrote, 4 + 2 + 1 + 1 + 3 = 11 in
  // total.
  uint32_t o = 0;
  SerializeU32(buf, &o, 0x12345678);
  SerializeU16(buf, &o, 0xABCD);
  SerializeU8(buf, &o, 0xEF);
  SerializeString(buf, &o, nullptr);
  SerializeString(buf, &o, "ok");
  EXPECT_EQ((Bytes{0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0xEF, 0, 'o', 'k', 0}),
            Bytes(buf, buf + o));
  // Sizes include the final 0, which is why a null string counts as 1.
  EXPECT_EQ(1u, SerializedStringSize(nullptr));
  EXPECT_EQ(3u, SerializedStringSize("ok"));
  const uint8_t in[] = {0x34, 0x12, 'a', 'b', 0, 0x78, 0x56, 0x34, 0x12};
  o = 0;
  uint16_t v16;
  DeserializeU16(&v16, in, &o);
  EXPECT_EQ(0x1234, v16);
  char* text = nullptr;
  // Returns the length without the terminator but moves the cursor past it, from 2 to 5.
  EXPECT_EQ(2u, DeserializeString(&text, in, &o));
  EXPECT_STREQ("ab", text);
  // The decoded string is a separate allocation that the caller must free.
  OvkMemFree(text);
  uint32_t v32;
  // Reads from offset 5, so the input need not be aligned for the value's type.
  DeserializeU32(&v32, in, &o);
  EXPECT_EQ(0x12345678u, v32);
  EXPECT_EQ(9u, o);
}

}  // namespace
