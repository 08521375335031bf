/*
 * Builds a table that pairs records with the exact bytes they have on the wire. For each case a
 * lambda allocates and fills the record when it is called, while the wire bytes are built along
 * with the table. Classes whose structs come from headers are filled by member; the rest go
 * through the descriptor row that DescOf finds from the class and the type in the record's first
 * two bytes. In the wire form, fixed fields come first, a block or string pointer takes four zero
 * bytes among them, and the pointed-to bytes follow at the end. GoldenCases joins the per-class
 * lists once and hands out the result.
 */
#include "golden_cases.h"

#include <btservice/records/av_sink.h>
#include <btservice/records/device_service.h>
#include <btservice/records/gatt.h>
#include <btservice/records/pac.h>
#include <btservice/records/prim211.h>
#include <btservice/records/prim213.h>
#include <btservice/records/prim214.h>

#include "class_specs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace convtest {
namespace {

using B = std::vector<uint8_t>;

// Takes the memory from OvkMemAlloc because the record is later released with
// ConverterFreeMessage. The memset leaves pointers null, counts zero and filler bytes defined for
// cases that set just some members. The one-line cases use placement new on this block, which
// allocates nothing more.
template <class T>
T* New() {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  return m;
}
// Copies the bytes into a block that the record then owns. An empty list still allocates one byte,
// so a list entry without data can hold a block of its own instead of null.
uint8_t* Block(const B& b) {
  auto* p = static_cast<uint8_t*>(OvkMemAlloc(b.size() ? b.size() : 1));
  if (!b.empty()) memcpy(p, b.data(), b.size());
  return p;
}
// Sizes the block in 16-bit units, so three units take 6 bytes. No terminator is added; the caller
// has to pass the closing zero itself.
uint16_t* Units(std::initializer_list<uint16_t> u) {
  auto* p = static_cast<uint16_t*>(OvkMemAlloc(u.size() * 2));
  size_t i = 0;
  for (uint16_t v : u) p[i++] = v;
  return p;
}
B Cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B Zeros(size_t n) { return B(n, 0); }
// The wire form has 7 bytes: four for the low part, one for 0x78 and two for 0x9ABC, each low byte
// first. The struct in memory has a filler byte after 0x78 that is not sent in this form.
B Addr() { return {0x56, 0x34, 0x12, 0x00, 0x78, 0xBC, 0x9A}; }  // 0x123456, 0x78, 0x9ABC
constexpr OvkBdAddr kAddr{0x123456, 0x78, 0x9ABC};

// Field access by position for records whose struct is private to their class.
template <class T>
T FieldAt(uint16_t cls, const void* m, unsigned i) {
  // The row is looked up by the type stored in the record itself, so m must already start with a
  // valid type. The index is not checked against the row, and T must have the width of the field.
  const btcodec::RecordDesc* d = DescOf(cls, *static_cast<const uint16_t*>(m));
  T v;
  // Copies instead of casting, so neither alignment nor the real struct type matters.
  memcpy(&v, static_cast<const uint8_t*>(m) + d->fields[i].offset, sizeof v);
  return v;
}
// Counterpart of FieldAt with the same conditions: Zero has to write the type before the first
// SetAt. The number of bytes written is the size of T, not the width given in the row.
template <class T>
void SetAt(uint16_t cls, void* m, unsigned i, T v) {
  const btcodec::RecordDesc* d = DescOf(cls, *static_cast<const uint16_t*>(m));
  memcpy(static_cast<uint8_t*>(m) + d->fields[i].offset, &v, sizeof v);
}
// Starting point for records without a visible struct. Size comes from the row, and every field
// but the type starts as zero or null.
void* Zero(uint16_t cls, uint16_t type) {
  const btcodec::RecordDesc* d = DescOf(cls, type);
  void* m = OvkMemAlloc(d->recordSize);
  memset(m, 0, d->recordSize);
  *static_cast<uint16_t*>(m) = type;
  return m;
}

// Covers the plain layout, strings, counted blocks and addresses. A null check means the decoded
// record must equal the built one; a check function is given where decoding yields something else
// or where particular members are of interest.
std::vector<GoldenCase> DeviceService() {
  return {
      {"DsQueueOnly", 0x0520,
       [] { return new (New<DeviceServiceMsg0000>()) DeviceServiceMsg0000{0x0000, 0x4000}; },
       {0x00, 0x00, 0x00, 0x40}, nullptr},
      {"DsLocalName", 0x0520,
       [] {
         // The name pointer shows up as four zero bytes, and "abc" with its closing zero follows
         // the fixed part: 8 bytes plus 4.
         auto* m = New<DeviceServiceMsg0006>();
         *m = {0x0006, 0x4001, OvkStrDup("abc")};
         return m;
       },
       {0x06, 0x00, 0x01, 0x40, 0, 0, 0, 0, 'a', 'b', 'c', 0}, nullptr},
      {"DsLocalNameAbsent", 0x0520,
       [] {
         // A null string is still sent, as a single closing zero. It therefore comes back as an
         // empty string and not as null, which is why this case needs its own check.
         auto* m = New<DeviceServiceMsg0006>();
         *m = {0x0006, 0x4001, nullptr};
         return m;
       },
       {0x06, 0x00, 0x01, 0x40, 0, 0, 0, 0, 0},
       [](void* r) {
         auto* m = static_cast<DeviceServiceMsg0006*>(r);
         ASSERT_NE(nullptr, m->name);
         EXPECT_STREQ("", m->name);
       }},
      {"DsPinEmpty", 0x0520,
       [] {
         // Unlike a string, a block with length 0 adds nothing after the fixed fields, and the
         // decoder leaves its pointer null.
         auto* m = New<DeviceServiceMsg0027>();
         *m = {0x0027, 0x4000, kAddr, 1, 0, nullptr};
         return m;
       },
       Cat({{0x27, 0x00, 0x00, 0x40}, Addr(), {1, 0}, Zeros(4)}),
       [](void* r) { EXPECT_EQ(nullptr, static_cast<DeviceServiceMsg0027*>(r)->pin); }},
      {"DsPin", 0x0520,
       [] {
         auto* m = New<DeviceServiceMsg0027>();
         *m = {0x0027, 0x4000, kAddr, 1, 4, Block({'1', '2', '3', '4'})};
         return m;
       },
       Cat({{0x27, 0x00, 0x00, 0x40}, Addr(), {1, 4}, Zeros(4), {'1', '2', '3', '4'}}), nullptr},
      {"DsKeys41Bytes", 0x0520,
       [] {
         // The 41 bytes are 2 for the type, 7 for the address and twice 16 for the arrays. The
         // arrays lie inside the record, so they have no pointer placeholder.
         auto* m = New<DeviceServiceMsg0037>();
         m->type = 0x0037;
         m->addr = kAddr;
         for (int i = 0; i < 16; i++) m->bytes1[i] = (uint8_t)(0xA0 + i), m->bytes2[i] = (uint8_t)(0xB0 + i);
         return m;
       },
       Cat({{0x37, 0x00}, Addr(),
            {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF},
            {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF}}),
       nullptr},
      {"DsVendorVariable", 0x0520,
       [] {
         // The struct is reused for type 0x0032; the value in the first member, not the struct's
         // name, selects the row. The length is a 16-bit field here, sent as 02 00 before the
         // placeholder.
         auto* m = New<DeviceServiceMsg0031>();
         *m = {0x0032, 0x0102, 0x0304, 0x0506, 2, Block({0xEE, 0xFF})};
         return m;
       },
       {0x32, 0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x02, 0x00, 0, 0, 0, 0, 0xEE, 0xFF}, nullptr},
      {"DsTypeOnly", 0x0520, [] { return new (New<DeviceServiceMsg802d>()) DeviceServiceMsg802d{0x802d}; },
       {0x2d, 0x80}, nullptr},
      {"DsStoredAddresses", 0x0520,
       [] {
         // This address array travels as it lies in memory, 8 bytes per address with the filler,
         // not in the 7-byte form of a single address field. The 0xF1 in the filler place shows
         // that the byte is carried along: the re-encoded bytes must contain it again.
         auto* m = New<DeviceServiceMsg8003>();
         m->type = 0x8003;
         m->count = 2;
         // Stored form with the filler byte as it lies in memory.
         m->addrs = reinterpret_cast<OvkBdAddr*>(
             Block({0x01, 0x02, 0x03, 0x00, 0x04, 0xF1, 0x05, 0x06,
                    0x11, 0x12, 0x13, 0x00, 0x14, 0x00, 0x15, 0x16}));
         return m;
       },
       {0x03, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x00, 0x04, 0xF1, 0x05, 0x06,
        0x11, 0x12, 0x13, 0x00, 0x14, 0x00, 0x15, 0x16},
       [](void* r) {
         auto* m = static_cast<DeviceServiceMsg8003*>(r);
         ASSERT_EQ(2u, m->count);
         // Bytes 01 02 03 00 read low byte first give 0x030201. After 04 the filler F1 is skipped,
         // and 05 06 gives 0x0605.
         EXPECT_EQ(0x030201u, m->addrs[0].lap);
         EXPECT_EQ(0x04, m->addrs[0].uap);
         EXPECT_EQ(0x0605, m->addrs[0].nap);
         // Joins both parts of the second address in one comparison: 0x1615 shifted up by 8, with
         // 0x14 below it, is 0x161514.
         EXPECT_EQ(0x161514u, (uint32_t)m->addrs[1].nap << 8 | m->addrs[1].uap);
       }},
      {"DsStoredAddressesNone", 0x0520,
       [] {
         // With count 0 and no pointer only the 10 fixed bytes are sent, and the pointer has to
         // come back null.
         auto* m = New<DeviceServiceMsg8003>();
         m->type = 0x8003;
         return m;
       },
       {0x03, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<DeviceServiceMsg8003*>(r)->addrs); }},
      {"DsValues", 0x0520,
       [] {
         // The count is in four-byte values, not bytes, so 3 stands for a block of 12 bytes. It is
         // 32 bits wide, hence seven zeros between the 3 and the first value: three from the count
         // and four from the placeholder.
         auto* m = New<DeviceServiceMsg8024>();
         *m = {0x8024, 7, 3, static_cast<uint32_t*>(static_cast<void*>(Block({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})))};
         return m;
       },
       {0x24, 0x80, 7, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, nullptr},
      {"DsTwoBlocks", 0x0520,
       [] {
         // The trailing 9 belongs to the fixed part, so it is sent before D1 D2 D3 although the
         // block pointers precede it in the struct. The second, empty block leaves just its zero
         // count and placeholder.
         auto* m = New<DeviceServiceMsg8049>();
         *m = {0x8049, kAddr, 3, Block({0xD1, 0xD2, 0xD3}), 0, nullptr, 9};
         return m;
       },
       Cat({{0x49, 0x80}, Addr(), {3, 0, 0, 0}, Zeros(4), Zeros(4), Zeros(4), {9, 0xD1, 0xD2, 0xD3}}),
       nullptr},
  };
}

// Mostly about entry lists, which break the general layout. A list has no placeholder for its
// pointer, and every entry is written out whole, with its data directly behind its own length,
// before the next entry starts.
std::vector<GoldenCase> Gatt() {
  return {
      {"GattQueueOnly", 0x0532,
       [] { return new (New<GattMsg0001>()) GattMsg0001{0x0001, 0x4013}; }, {0x01, 0x00, 0x13, 0x40},
       nullptr},
      {"GattEntryList", 0x0532,
       [] {
         // The count 02 00 is followed at once by the first entry: 1, 2, length 3 and its bytes aa
         // bb cc. The second entry is 4, 5 and length 0, with no bytes behind it.
         auto* m = New<GattMsg0010>();
         *m = {0x0010, 0x4013, 0x11, 0x22, 2, nullptr};
         m->entries = static_cast<GattEntry0010*>(OvkMemAlloc(2 * sizeof(GattEntry0010)));
         m->entries[0] = {1, 2, 3, Block({0xaa, 0xbb, 0xcc})};
         // Each entry owns its data block separately from the entries array, the empty one
         // included.
         m->entries[1] = {4, 5, 0, Block({})};
         return m;
       },
       {0x10, 0x00, 0x13, 0x40, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x02, 0x00,
        0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0xaa, 0xbb, 0xcc, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00},
       [](void* r) {
         auto* m = static_cast<GattMsg0010*>(r);
         ASSERT_EQ(2, m->count);
         EXPECT_EQ(0, memcmp(m->entries[0].data, "\xaa\xbb\xcc", 3));
         EXPECT_EQ(4, m->entries[1].a);
         EXPECT_EQ(5, m->entries[1].b);
         EXPECT_NE(nullptr, m->entries[1].data) << "an empty entry still gets its own block";
       }},
      {"GattEntryDataMissing", 0x0532,
       [] {
         auto* m = New<GattMsg0010>();
         *m = {0x0010, 0x4013, 0x11, 0x22, 1, New<GattEntry0010>()};
         m->entries[0] = {1, 2, 3, nullptr};  // k set, no bytes: sent with k 0
         return m;
       },
       {0x10, 0x00, 0x13, 0x40, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x01, 0x00,
        0x01, 0x00, 0x02, 0x00, 0x00, 0x00},
       [](void* r) {
         // The decoded entry differs from the built one in two ways: the length 3 became 0 and the
         // null pointer became a block. Compare would report both, so the expected values are
         // spelled out.
         auto* m = static_cast<GattMsg0010*>(r);
         ASSERT_EQ(1, m->count);
         EXPECT_EQ(0, m->entries[0].k);
         EXPECT_NE(nullptr, m->entries[0].data);
       }},
      {"GattDatabaseEmpty", 0x0532,
       [] { return new (New<GattMsg0014>()) GattMsg0014{0x0014, 0x4013, 9, 0, nullptr}; },
       {0x14, 0x00, 0x13, 0x40, 9, 0, 0, 0, 0, 0},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<GattMsg0014*>(r)->entries); }},
      {"GattDatabaseEntry", 0x0532,
       [] {
         auto* m = New<GattMsg0014>();
         *m = {0x0014, 0x4013, 9, 1, nullptr};
         m->entries = New<GattEntry0014>();
         m->entries[0] = {0x0101, 0x0202, 0x0303, {}, 2, Block({0x55, 0x66})};
         // Has to come after the assignment above, whose empty braces clear the uuid array.
         for (int i = 0; i < 16; i++) m->entries[0].uuid[i] = (uint8_t)i;
         return m;
       },
       {0x14, 0x00, 0x13, 0x40, 9, 0, 0, 0, 1, 0, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03,
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x02, 0x00, 0x55, 0x66},
       nullptr},
      {"GattElementsOnly", 0x0532,
       [] {
         // One element is 12 bytes. Of the five zeros after the element count 1, four are the
         // placeholder of the elements and the last is the count of the entries, which have no
         // placeholder.
         auto* m = New<GattMsg0002>();
         *m = {0x0002, 0x4013, 1, 2, 3, 1, Block({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0, nullptr};
         return m;
       },
       {0x02, 0x00, 0x13, 0x40, 1, 0, 0, 0, 2, 3, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       nullptr},
      {"GattElementsAndEntries", 0x0532,
       [] {
         // Both empty forms in one record: the element block with count 0 decodes to null, while
         // the second entry, also without bytes, gets a block. The entries here use one-byte
         // fields, so the first is just 7, 8, 1, 0x99.
         auto* m = New<GattMsg0002>();
         *m = {0x0002, 0x4013, 1, 2, 3, 0, nullptr, 2, nullptr};
         m->entries = static_cast<GattEntry0002*>(OvkMemAlloc(2 * sizeof(GattEntry0002)));
         m->entries[0] = {7, 8, 1, Block({0x99})};
         m->entries[1] = {9, 10, 0, Block({})};
         return m;
       },
       {0x02, 0x00, 0x13, 0x40, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 2, 7, 8, 1, 0x99, 9, 10, 0},
       [](void* r) {
         auto* m = static_cast<GattMsg0002*>(r);
         EXPECT_EQ(nullptr, m->elements);
         ASSERT_EQ(2, m->count2);
         EXPECT_EQ(0x99, m->entries[0].data[0]);
         EXPECT_NE(nullptr, m->entries[1].data);
       }},
      {"GattUuid16", 0x0532,
       [] {
         // The uuid takes 17 bytes whatever its length: the length byte 2, the two bytes in use
         // and 14 zeros.
         auto* m = New<GattMsg0009>();
         *m = {0x0009, 0x4013, 1, 2, {2, {0x00, 0x28}}};
         return m;
       },
       Cat({{0x09, 0x00, 0x13, 0x40, 1, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x00, 0x28}, Zeros(14)}), nullptr},
      {"GattStatus", 0x0532, [] { return new (New<GattMsg8001>()) GattMsg8001{0x8001, 1, 0}; },
       {0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr},
      {"GattKitRecordsNone", 0x0532,
       [] { return new (New<GattMsg8022>()) GattMsg8022{0x8022, 5, 6, 0, nullptr}; },
       {0x22, 0x80, 5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<GattMsg8022*>(r)->elements); }},
      {"GattAdvertisingRun", 0x0532,
       [] {
         // The payload array is sent in full, so length 3 is followed by 3 set bytes and 28 zeros,
         // 31 in all. Both addresses use the 7-byte form without filler.
         auto* m = New<GattMsg8027>();
         *m = {0x8027, 1, 2, 3, kAddr, 4, kAddr, 5, 3, {0xA1, 0xA2, 0xA3}};
         return m;
       },
       Cat({{0x27, 0x80, 1, 0, 0, 0, 2, 3}, Addr(), {4}, Addr(), {5, 3, 0xA1, 0xA2, 0xA3}, Zeros(28)}),
       nullptr},
  };
}

// Contrasts an array of fixed-size entries, sent as one block, with a nested record that may be
// absent.
std::vector<GoldenCase> AvSink() {
  return {
      {"AvSinkTypeOnly", 0x0529, [] { return new (New<AvSinkMsg0003>()) AvSinkMsg0003{0x0003}; },
       {0x03, 0x00}, nullptr},
      {"AvSinkCodecEntries", 0x0529,
       [] {
         // These entries go out as stored, 20 bytes each, behind a pointer placeholder, unlike the
         // Gatt lists. The bytes E1 E2 E3 are set to show that this part of an entry is carried
         // too and not cleared on the way.
         auto* m = New<AvSinkMsg0004>();
         *m = {0x0004, 0x4015, 0x01020304, 2, nullptr};
         m->entries = static_cast<AvSinkCodecEntry*>(OvkMemAlloc(2 * sizeof(AvSinkCodecEntry)));
         m->entries[0] = {0x0000004F, 0x0001, 0x00F0, 0x03, {0xE1, 0xE2, 0xE3}, 7, 8};
         m->entries[1] = {0x0000000A, 0x0102, 0x000F, 0x30, {0, 0, 0}, 9, 10};
         return m;
       },
       {0x04, 0x00, 0x15, 0x40, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0, 0, 0, 0,
        0x4F, 0, 0, 0, 0x01, 0x00, 0xF0, 0x00, 0x03, 0xE1, 0xE2, 0xE3, 7, 0, 0, 0, 8, 0, 0, 0,
        0x0A, 0, 0, 0, 0x02, 0x01, 0x0F, 0x00, 0x30, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0},
       nullptr},
      {"AvSinkNestedAbsent", 0x0529,
       [] { return new (New<AvSinkMsg800e>()) AvSinkMsg800e{0x800e, nullptr}; },
       {0x0e, 0x80, 0x00, 0x00, 0x00, 0x00},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<AvSinkMsg800e*>(r)->info); }},
      {"AvSinkNestedPresent", 0x0529,
       [] {
         // A nested record is announced by a four-byte 1 where the absent case has zeros, and its
         // fields follow without gaps: 0x0302 stands right behind the single byte 1.
         auto* m = New<AvSinkMsg800e>();
         m->type = 0x800e;
         // The nested record needs its own allocation, since it is a separate block that the outer
         // record owns.
         m->info = New<AvSinkInfo800e>();
         *m->info = {1, 0x0302, 4, 5, 6};
         return m;
       },
       {0x0e, 0x80, 0x01, 0x00, 0x00, 0x00, 1, 0x02, 0x03, 4, 5, 6}, nullptr},
  };
}

std::vector<GoldenCase> Pac() {
  return {
      {"PacConnectNoStrings", 0x0538,
       [] {
         // Two null strings each leave one closing zero, so the message ends in two zero bytes,
         // after all fixed fields including the second placeholder.
         auto* m = New<PacMsg0000>();
         *m = {0x0000, kAddr, 1, nullptr, 0x0203, nullptr};
         return m;
       },
       Cat({{0x00, 0x00}, Addr(), {1}, Zeros(4), {0x03, 0x02}, Zeros(4), {0, 0}}),
       [](void* r) {
         auto* m = static_cast<PacMsg0000*>(r);
         ASSERT_TRUE(m->text1 && m->text2);
         EXPECT_STREQ("", m->text1);
         EXPECT_STREQ("", m->text2);
       }},
      {"PacDataEmpty", 0x0538,
       [] { return new (New<PacMsg8003>()) PacMsg8003{0x8003, 0, nullptr}; },
       {0x03, 0x80, 0, 0, 0, 0, 0, 0},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<PacMsg8003*>(r)->data); }},
      {"PacTypeOnly", 0x0538, [] { return new (New<PacMsg0004>()) PacMsg0004{0x0004}; },
       {0x04, 0x00}, nullptr},
      {"PacFolderEntry", 0x0538,
       [] {
         // The members 4 and 5 come after the string pointer in the struct and are sent before the
         // text, because strings wait until the fixed part is complete.
         auto* m = New<PacMsg0005>();
         *m = {0x0005, 10, 0x0102, 3, OvkStrDup("x"), 4, 5};
         return m;
       },
       {0x05, 0x00, 10, 0, 0, 0, 0x02, 0x01, 3, 0, 0, 0, 0, 4, 5, 'x', 0}, nullptr},
  };
}

// Classes whose records are private to their tables: decode, check, re-encode.
std::vector<GoldenCase> Others() {
  return {
      {"OpcUcs2Absent", 0x0524,
       [] { return Zero(0x0524, 0x0003); },
       Cat({{0x03, 0x00}, Zeros(16), {0, 0}}),
       [](void* r) {
         // Field 4 is a block and becomes null when empty. Field 5 is 16-bit text, which comes
         // back as a lone zero unit, sent as two zero bytes.
         EXPECT_EQ(nullptr, FieldAt<void*>(0x0524, r, 4));
         auto* u = FieldAt<uint16_t*>(0x0524, r, 5);
         ASSERT_NE(nullptr, u);
         EXPECT_EQ(0, u[0]);
       }},
      {"OpcUcs2AfterData", 0x0524,
       [] {
         void* m = Zero(0x0524, 0x0003);
         // The template argument is spelled out because a plain literal would deduce int and write
         // four bytes, running into the next field.
         SetAt<uint16_t>(0x0524, m, 1, 0x0102);
         // Field 2 is the length of the block in field 4, so it has to match the two bytes set
         // below. The block and the text follow the fixed part in field order.
         SetAt<uint16_t>(0x0524, m, 2, 2);
         SetAt<uint32_t>(0x0524, m, 3, 0x03040506);
         SetAt(0x0524, m, 4, Block({0xD1, 0xD2}));
         SetAt(0x0524, m, 5, Units({0x0041, 0x0042, 0}));
         return m;
       },
       {0x03, 0x00, 0x02, 0x01, 0x02, 0x00, 0x06, 0x05, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0, 0,
        0xD1, 0xD2, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00},
       nullptr},
      {"OpcUcs2OddZeroByte", 0x0524, nullptr,
       Cat({{0x03, 0x00}, Zeros(16), {0x41, 0x00, 0x00, 0x42, 0x00, 0x00}}),
       [](void* r) {
         // The bytes 41 00 00 42 00 00 hold two zeros in a row that belong to different units. The
         // text must be split into 0x0041, 0x4200 and 0; a search for two zero bytes at any
         // position would end it too early.
         auto* u = FieldAt<uint16_t*>(0x0524, r, 5);
         EXPECT_EQ(0x0041, u[0]);
         EXPECT_EQ(0x4200, u[1]);
         EXPECT_EQ(0, u[2]);
       }},
      {"DidRecordFixed", 0x053b, nullptr,
       {0x02, 0x80, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 7},
       [](void* r) {
         // Each value on the wire equals the index of its field, so a shifted field shows at once.
         EXPECT_EQ(5, FieldAt<uint16_t>(0x053b, r, 5));
         EXPECT_EQ(7, FieldAt<uint8_t>(0x053b, r, 7));
       }},
      {"Prim213Records", 0x0213,
       [] {
         auto* m = New<Prim213Msg0004>();
         *m = {0x0004, 0x0102, 0x03040506, 3, nullptr};
         // Three records of 20 bytes make the 60. The loop below numbers them through, so byte 45
         // lands in record 2 at position 5.
         m->records = static_cast<Prim213Record*>(OvkMemAlloc(60));
         for (int i = 0; i < 60; i++) m->records[i / 20].bytes[i % 20] = (uint8_t)i;
         return m;
       },
       [] {
         B w = {0x04, 0x00, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x03, 0x00, 0, 0, 0, 0};
         for (int i = 0; i < 60; i++) w.push_back((uint8_t)i);
         return w;
       }(),
       nullptr},
      {"Prim213StartUp", 0x0213,
       [] { return new (New<Prim213Msg0000>()) Prim213Msg0000{0x0000, 0x3407, 1, 7}; },
       {0x00, 0x00, 0x07, 0x34, 0x01, 0x07, 0x00, 0x00, 0x00}, nullptr},
      {"Prim211DataEmpty", 0x0211,
       [] { return new (New<Prim211Msg0002>()) Prim211Msg0002{0x0002, 0x01020304, nullptr, 0}; },
       {0x02, 0x00, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
       [](void* r) { EXPECT_EQ(nullptr, static_cast<Prim211Msg0002*>(r)->data); }},
      {"Prim211DataBeforeLength", 0x0211,
       [] {
         // The length comes after the pointer in this record. The placeholder is thus met before
         // the size is known, and the bytes themselves still stand at the very end.
         auto* m = New<Prim211Msg8002>();
         *m = {0x8002, 1, 2, Block({0xC1, 0xC2, 0xC3}), 3};
         return m;
       },
       {0x02, 0x80, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xC1, 0xC2, 0xC3}, nullptr},
      {"Prim214NoString", 0x0214,
       [] { return new (New<Prim214Msg8000>()) Prim214Msg8000{0x8000, kAddr, nullptr, 2}; },
       Cat({{0x00, 0x80}, Addr(), Zeros(4), {2, 0}}),
       [](void* r) { EXPECT_STREQ("", static_cast<Prim214Msg8000*>(r)->text); }},
      {"Prim110EmptyBlocks", 0x0110, [] { return Zero(0x0110, 0x0003); },
       Cat({{0x03, 0x00}, Zeros(16), {0}}),
       [](void* r) {
         EXPECT_EQ(nullptr, FieldAt<void*>(0x0110, r, 2));
         EXPECT_EQ(nullptr, FieldAt<void*>(0x0110, r, 4));
         EXPECT_STREQ("", FieldAt<char*>(0x0110, r, 5));
       }},
      {"Prim121EmptyBlocks", 0x0121, [] { return Zero(0x0121, 0x0003); },
       Cat({{0x03, 0x00}, Zeros(16), {0}}),
       [](void* r) { EXPECT_STREQ("", FieldAt<char*>(0x0121, r, 5)); }},
      {"Prim121ThreeKeys", 0x0121, nullptr,
       [] {
         // Eight bytes precede three 16-byte keys. The pattern 0xF0 ^ i differs at every position,
         // so a key taken from the wrong place cannot match.
         B w = {0x05, 0x00, 1, 2, 3, 4, 5, 6};
         for (int i = 0; i < 48; i++) w.push_back((uint8_t)(0xF0 ^ i));
         return w;
       }(),
       [](void* r) {
         uint8_t k3[16];
         // An array cannot be returned by FieldAt, so the offset is taken from the row directly.
         // The third key starts at pattern index 32, where the value is 0xD0.
         memcpy(k3, static_cast<uint8_t*>(r) + DescOf(0x0121, 0x0005)->fields[6].offset, 16);
         for (int i = 0; i < 16; i++) EXPECT_EQ((uint8_t)(0xF0 ^ (32 + i)), k3[i]);
       }},
      {"Prim110DataBeforeLength", 0x0110, nullptr,
       {0x06, 0x80, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 2, 0, 0xAB, 0xCD},
       [](void* r) {
         // Field 3 is the pointer and field 4 its length, again in the order that makes the
         // decoder read on before it can size the block.
         EXPECT_EQ(2, FieldAt<uint16_t>(0x0110, r, 4));
         EXPECT_EQ(0xCD, FieldAt<uint8_t*>(0x0110, r, 3)[1]);
       }},
      {"Prim106Ucs2Absent", 0x0106, [] { return Zero(0x0106, 0x0004); },
       Cat({{0x04, 0x00}, Zeros(18), {0, 0}}),
       [](void* r) {
         EXPECT_EQ(0, FieldAt<uint16_t*>(0x0106, r, 5)[0]);
         EXPECT_EQ(nullptr, FieldAt<void*>(0x0106, r, 7));
       }},
      {"Prim106Ucs2ThenData", 0x0106, nullptr,
       {0x04, 0x00, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 9,
        0x41, 0x00, 0x00, 0x00, 0xAA, 0xBB},
       [](void* r) {
         // The 9 of field 8 closes the 20 fixed bytes. Then come the text with its zero unit and
         // the two data bytes, in the order of fields 5 and 7.
         EXPECT_EQ(0x0041, FieldAt<uint16_t*>(0x0106, r, 5)[0]);
         EXPECT_EQ(0xAA, FieldAt<uint8_t*>(0x0106, r, 7)[0]);
         EXPECT_EQ(9, FieldAt<uint8_t>(0x0106, r, 8));
       }},
      {"Prim106PartlySent", 0x0106,
       [] {
         void* m = Zero(0x0106, 0x0006);
         size_t n = DescOf(0x0106, 0x0006)->recordSize;
         // Just the type and one more byte of this record are sent. Everything behind them is
         // filled with 0xEE, so that an encoder writing more than 3 bytes would show it. Starting
         // at 3 keeps the type that SetAt needs for its lookup.
         memset(static_cast<uint8_t*>(m) + 3, 0xEE, n - 3);
         SetAt<uint8_t>(0x0106, m, 1, 0x42);
         return m;
       },
       {0x06, 0x00, 0x42},
       [](void* r) {
         // The decoded record must still have its full size with the unsent part zeroed. The size
         // result is checked here because Encode trims its output to the written length and hides
         // the difference.
         size_t n = DescOf(0x0106, 0x0006)->recordSize;
         EXPECT_GE(ConverterSizeOf(0x0106, r), n) << "size counts the whole record";
         for (size_t i = 3; i < n; i++) EXPECT_EQ(0, static_cast<uint8_t*>(r)[i]) << i;
       }},
  };
}

}  // namespace

// The table is built on the first call and kept, so the returned reference stays valid for later
// callers. It holds no records: every call of make yields a new one that the caller has to free.
const std::vector<GoldenCase>& GoldenCases() {
  static const std::vector<GoldenCase> cases = [] {
    std::vector<GoldenCase> all;
    // The order of the lists here is the order of the cases in the result.
    for (auto part : {DeviceService(), Gatt(), AvSink(), Pac(), Others()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return cases;
}

}  // namespace convtest
