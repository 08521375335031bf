// Byte-exact vectors of the classes whose records the service's tasks build
// or read: socket manager, object push, file transfer, hands-free, AV control.
#include <btservice/records/av_ctrl.h>
#include <btservice/records/bsm.h>
#include <btservice/records/fts.h>
#include <btservice/records/hf.h>
#include <btservice/records/ops.h>

#include <string>

#include "support.h"

namespace btconv {
namespace {

constexpr uint16_t kBsm = 0x0526, kOps = 0x0528, kFts = 0x052a, kHf = 0x053a, kAvCtrl = 0x0523;
const Bytes kPh = H("00 00 00 00");  // placeholder of a pointer field

using GoldenTasks = Registry;

// The bytes decode to a record that encodes to the same bytes; every prefix
// of them is refused or decodes to a whole record.
template <class T>
void SameBack(uint16_t cls, const Bytes& wire, const Decoded<T>& m) {
  ASSERT_TRUE(m) << Hex(wire);
  EXPECT_EQ(Hex(Encode(cls, m.get())), Hex(wire));
  for (size_t n = 0; n < wire.size(); n++) {
    void* part = Decode(cls, Bytes(wire.begin(), wire.begin() + n));
    if (part) {
      EXPECT_EQ(ConverterFreeMessage(cls, part), 1);
    }
  }
}

// ---- socket manager ---------------------------------------------------------------

TEST_F(GoldenTasks, SocketManager) {
  Bsm0004 connect{0x0004, 0x4001, 0xff0c, {0x123456, 0x78, 0x9abc}, 3};
  EXPECT_EQ(Hex(Encode(kBsm, &connect)), Hex(H("04 00 01 40 0c ff 56 34 12 00 78 bc 9a 03")));

  Bsm8000 created{0x8000, 1, 0xff0c};
  EXPECT_EQ(Hex(Encode(kBsm, &created)), Hex(H("00 80 01 0c ff")));
  Bsm8005 accepted{0x8005, {0x0a0b0c, 0x0d, 0x0e0f}, 1};
  EXPECT_EQ(Hex(Encode(kBsm, &accepted)), Hex(H("05 80 0c 0b 0a 00 0d 0f 0e 01")));
  Bsm8006 added{0x8006, 0, 0xffffffff};
  EXPECT_EQ(Hex(Encode(kBsm, &added)), Hex(H("06 80 00 ff ff ff ff")));

  // Data of length 0: 12 bytes, no data, a null field back.
  Bytes empty = H("06 00 01 40 0c ff 00 00") + kPh;
  Decoded<Bsm0006> data0(kBsm, empty);
  SameBack(kBsm, empty, data0);
  EXPECT_EQ(data0->id, 0xff0c);
  EXPECT_EQ(data0->data, nullptr);

  Bytes three = H("06 00 01 40 0c ff 03 00") + kPh + H("aa bb cc");
  Decoded<Bsm0006> data3(kBsm, three);
  SameBack(kBsm, three, data3);
  EXPECT_EQ(Block(data3->data, data3->len), H("aa bb cc"));

  // Service record with an absent name: 28 fixed bytes and one 0 byte; an
  // empty name back.
  Bytes uuid = H("05 11 00 00 00 00 00 00 00 10 00 80 5f 9b 34 fb");
  Bsm0009 add{0x0009, 0x4001, 0xff03, nullptr, {}, 0x1234};
  memcpy(add.uuid, uuid.data(), 16);
  Bytes wire = H("09 00 01 40 03 ff") + kPh + uuid + H("34 12 00");
  EXPECT_EQ(Hex(Encode(kBsm, &add)), Hex(wire));
  Decoded<Bsm0009> back(kBsm, wire);
  SameBack(kBsm, wire, back);
  ASSERT_NE(back->name, nullptr);
  EXPECT_STREQ(back->name, "");
  EXPECT_EQ(Bytes(back->uuid, back->uuid + 16), uuid);
}

TEST_F(GoldenTasks, ObjectPushNoticesAreTheirTypeAlone) {
  for (uint16_t type : {0x0001, 0x0002, 0x8001, 0x8002, 0x8003}) {
    Ops0001 m{type};
    Bytes wire = {uint8_t(type), uint8_t(type >> 8)};
    EXPECT_EQ(Encode(kOps, &m), wire);
    Decoded<Ops0001> back(kOps, wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, type);
  }
}

// ---- file transfer ------------------------------------------------------------------

TEST_F(GoldenTasks, FileTransferArraysBeforeTheirLength) {
  // 0x0003, length 0, one character: placeholder first, then 00 00 for len.
  Bytes one = H("03 00") + kPh + H("00 00") + kPh + Text("x");
  Decoded<Fts0003> m(kFts, one);
  SameBack(kFts, one, m);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_STREQ(m->text, "x");

  uint8_t bytes[] = {0xaa, 0xbb};
  Fts0003 two{0x0003, bytes, 2, nullptr};
  Bytes wire = H("03 00") + kPh + H("02 00") + kPh + H("aa bb 00");
  EXPECT_EQ(Hex(Encode(kFts, &two)), Hex(wire));
  Decoded<Fts0003> back(kFts, wire);
  SameBack(kFts, wire, back);
  EXPECT_EQ(Block(back->data, back->len), H("aa bb"));

  // 0x0002: three bytes, no second array, then the text.
  Bytes pair = H("02 00 03 00") + kPh + H("00 00") + kPh + kPh + H("01 02 03") + Text("ab");
  Decoded<Fts0002> p(kFts, pair);
  SameBack(kFts, pair, p);
  EXPECT_EQ(Block(p->data1, p->len1), H("01 02 03"));
  EXPECT_EQ(p->data2, nullptr);
  EXPECT_STREQ(p->text, "ab");
}

TEST_F(GoldenTasks, FileTransferAbsentStringsArriveEmpty) {
  Fts0005 none{0x0005, nullptr, nullptr, nullptr, nullptr};
  Bytes wire = H("05 00") + kPh + kPh + kPh + kPh + H("00 00 00 00");
  ASSERT_EQ(wire.size(), 22u);
  EXPECT_EQ(Hex(Encode(kFts, &none)), Hex(wire));
  Decoded<Fts0005> m(kFts, wire);
  SameBack(kFts, wire, m);
  for (char* s : {m->text1, m->text2, m->text3, m->text4}) {
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
  }
}

// ---- hands-free ---------------------------------------------------------------------

TEST_F(GoldenTasks, HandsFree) {
  // The string of 0x8012 goes after the u16 that ends the fixed part.
  Hf8012 result{0x8012, 1, nullptr, 0xffff};
  Bytes wire = H("12 80 01 00 00 00") + kPh + H("ff ff 00");
  EXPECT_EQ(Hex(Encode(kHf, &result)), Hex(wire));
  Decoded<Hf8012> m(kHf, wire);
  SameBack(kHf, wire, m);
  EXPECT_EQ(m->connection, 1u);
  EXPECT_EQ(m->f3, 0xffff);
  EXPECT_STREQ(m->text, "");

  char ok[] = "\r\nOK\r\n";
  Hf8020 final{0x8020, 7, ok, 0xffff};
  EXPECT_EQ(Hex(Encode(kHf, &final)), Hex(H("20 80 07 00 00 00") + kPh + H("ff ff") + Text(ok)));

  // Empty and absent strings of 0x0008 travel alike and arrive empty.
  char empty[] = "";
  Bytes dial = H("08 00 1a 40 02 00 00 00 05") + kPh + H("00");
  for (char* text : {empty, static_cast<char*>(nullptr)}) {
    Hf0008 req{0x0008, 0x401a, 2, 5, text};
    EXPECT_EQ(Hex(Encode(kHf, &req)), Hex(dial));
  }
  Decoded<Hf0008> d(kHf, dial);
  SameBack(kHf, dial, d);
  ASSERT_NE(d->text, nullptr);
  EXPECT_STREQ(d->text, "");

  char version[] = "+VERSION=20171013";
  Hf8008 line{0x8008, 0x1234, version};
  Bytes vwire = H("08 80 34 12 00 00") + kPh + Text(version);
  EXPECT_EQ(Hex(Encode(kHf, &line)), Hex(vwire));
  Decoded<Hf8008> v(kHf, vwire);
  SameBack(kHf, vwire, v);
  EXPECT_STREQ(v->text, version);

  Hf8000 conn{0x8000, 0xffffffff, {0x030201, 0x04, 0x0605}, 7, 0x0908, 0x0d0c0b0a, 0};
  Bytes cwire = H("00 80 ff ff ff ff 01 02 03 00 04 05 06 07 08 09 0a 0b 0c 0d 00 00");
  EXPECT_EQ(Hex(Encode(kHf, &conn)), Hex(cwire));
  Decoded<Hf8000> c(kHf, cwire);
  SameBack(kHf, cwire, c);
  EXPECT_EQ(c->f1, 0xffffffffu);
  EXPECT_EQ(c->addr.lap, 0x030201u);
  EXPECT_EQ(c->addr.nap, 0x0605);
}

// ---- AV control ---------------------------------------------------------------------

TEST_F(GoldenTasks, AvControlFolderItems) {
  // Two 1048-byte records after 21 fixed bytes; the status follows the placeholder.
  Bytes items = Rep(0x5a, 1048) + Rep(0xa5, 1048);
  Bytes wire = H("13 00 02 40 01 02 00 03 00 04 00 05") + kPh + H("06 07 08 09 0a") + items;
  ASSERT_EQ(wire.size(), 21u + 2096u);
  AllocationProbe probe;
  Decoded<AvCtrl0013> m(kAvCtrl, wire);
  SameBack(kAvCtrl, wire, m);
  EXPECT_EQ(m->count, 2);
  EXPECT_EQ(m->status, 6);
  EXPECT_EQ(m->f9, 0x0a090807u);
  EXPECT_EQ(Block(m->recs, 2096), items);
  if (AllocationProbe::Available()) {
    EXPECT_GE(probe.Largest(), 2096u);
  }
  EXPECT_GE(ConverterSizeOf(kAvCtrl, m.get()), 21u + 2096u);

  // 65535 records announced in a 21-byte payload: refused before allocating.
  Bytes bogus = H("13 00 02 40 01 ff ff 03 00 04 00 05") + kPh + H("06 07 08 09 0a");
  AllocationProbe small;
  EXPECT_EQ(Decode(kAvCtrl, bogus), nullptr);
  EXPECT_LT(small.Largest(), 1024u);
}

TEST_F(GoldenTasks, AvControlRequests) {
  // Player registration: len 0 and an absent string.
  AvCtrl0004 reg{};
  reg.type = 0x0004;
  reg.queue = 0x4002;
  reg.f2 = 0x11;
  reg.f5 = 0x22;
  reg.f6 = 0x33;
  Bytes wire = H("04 00 02 40 11 00 00 00 00 00 00 00") + kPh + H("22 33 00 00 00") + Rep(0, 16) +
               kPh + H("00 00 00 00 00 00 00");
  ASSERT_EQ(wire.size(), 47u + 1u);
  EXPECT_EQ(Hex(Encode(kAvCtrl, &reg)), Hex(wire));
  Decoded<AvCtrl0004> r(kAvCtrl, wire);
  SameBack(kAvCtrl, wire, r);
  EXPECT_EQ(r->data, nullptr);
  EXPECT_STREQ(r->text, "");

  // Track metadata with seven absent strings: 44 fixed bytes, seven 0 bytes.
  AvCtrl0006 meta{};
  meta.type = 0x0006;
  Bytes mwire = Encode(kAvCtrl, &meta);
  EXPECT_EQ(mwire.size(), 44u + 7u);
  EXPECT_EQ(Bytes(mwire.end() - 7, mwire.end()), Rep(0, 7));

  // u8 length 255.
  Bytes data = Rep(0x77, 255);
  AvCtrl0027 setting{0x0027, 0x4002, 1, 2, 255, data.data()};
  Bytes swire = H("27 00 02 40 01 02 ff") + kPh + data;
  EXPECT_EQ(Hex(Encode(kAvCtrl, &setting)), Hex(swire));
  Decoded<AvCtrl0027> s(kAvCtrl, swire);
  SameBack(kAvCtrl, swire, s);
  EXPECT_EQ(Block(s->data, s->len), data);
}

TEST_F(GoldenTasks, AvControlOptionalStrings) {
  // All four absent: 13 bytes, four null strings back.
  Bytes none = H("42 80 01 02 00 00 00 03 04 00 05 07 06");
  AvCtrl8042 empty{0x8042, 1, 2, nullptr, nullptr, nullptr, 3, 4, nullptr, 5, 0x0607};
  EXPECT_EQ(Hex(Encode(kAvCtrl, &empty)), Hex(none));
  Decoded<AvCtrl8042> n(kAvCtrl, none);
  SameBack(kAvCtrl, none, n);
  for (char* t : {n->text1, n->text2, n->text3, n->text4}) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n->f9, 5);
  EXPECT_EQ(n->f10, 0x0607);

  // Only the second present, holding "ab": 16 fixed bytes, then a b 0.
  char ab[] = "ab";
  AvCtrl8042 second{0x8042, 1, 2, nullptr, ab, nullptr, 3, 4, nullptr, 5, 0x0607};
  Bytes wire = H("42 80 01 02 00 01 00 00 00 00 03 04 00 05 07 06") + Text("ab");
  ASSERT_EQ(wire.size(), 19u);
  EXPECT_EQ(Hex(Encode(kAvCtrl, &second)), Hex(wire));
  Decoded<AvCtrl8042> m(kAvCtrl, wire);
  SameBack(kAvCtrl, wire, m);
  EXPECT_EQ(m->text1, nullptr);
  EXPECT_STREQ(m->text2, "ab");
  EXPECT_EQ(m->text3, nullptr);
  EXPECT_EQ(m->text4, nullptr);

  // Any marker whose first byte is not 0 means present.
  Bytes marked = H("42 80 01 02 00 7f 33 22 11 00 03 04 00 05 07 06") + Text("ab");
  Decoded<AvCtrl8042> k(kAvCtrl, marked);
  ASSERT_TRUE(k);
  EXPECT_STREQ(k->text2, "ab");
}

TEST_F(GoldenTasks, AvControlConfirms) {
  // 8-byte records counted by a u32.
  Bytes zero = H("00 80 00 00 00 00") + kPh;
  Decoded<AvCtrl8000> z(kAvCtrl, zero);
  SameBack(kAvCtrl, zero, z);
  EXPECT_EQ(z->recs, nullptr);
  Bytes recs = Rep(1, 8) + Rep(2, 8) + Rep(3, 8);
  Bytes three = H("00 80 03 00 00 00") + kPh + recs;
  Decoded<AvCtrl8000> t(kAvCtrl, three);
  SameBack(kAvCtrl, three, t);
  EXPECT_EQ(Block(t->recs, 24), recs);

  // Two arrays placed before their lengths: the len1 bytes only.
  Bytes wire = H("3f 80 01 02 00 03 00 04 00 00 00 05 00 00 00") + kPh + H("02 00") + kPh +
               H("00 00 aa bb");
  ASSERT_EQ(wire.size(), 27u + 2u);
  Decoded<AvCtrl803f> m(kAvCtrl, wire);
  SameBack(kAvCtrl, wire, m);
  EXPECT_EQ(Block(m->data1, m->len1), H("aa bb"));
  EXPECT_EQ(m->data2, nullptr);
  EXPECT_EQ(m->len2, 0);
}

}  // namespace
}  // namespace btconv
