// The table-driven codec: the format's examples, every message table encoded
// here and decoded by the simulated device's own codec (and back), and
// malformed lengths.
#include <gtest/gtest.h>
#include <hu/utf8.h>
#include <stdlib.h>

#include <vector>

#include "iap2control/codec.h"
#include "iap2sim/control.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const iap2_builder& b) {
  uint8_t* out = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(iap2_encode(b, &out, &n), 0);
  Bytes v(out, out + n);
  free(out);
  return v;
}

TEST(Codec, FormatExamples) {
  // Not 0x4040: id 0.
  const uint8_t wrong[] = {0x40, 0x41, 0x00, 0x06, 0x1D, 0x00};
  EXPECT_EQ(iap2_message_get_id(wrong, sizeof wrong), 0);
  const uint8_t right[] = {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00};
  EXPECT_EQ(iap2_message_get_id(right, sizeof right), 0x1D00);

  // No parameters: the header alone, length 6.
  iap2_builder empty(iap2msg::StartMediaLibraryInformation);
  EXPECT_EQ(encode(empty), (Bytes{0x40, 0x40, 0x00, 0x06, 0x4C, 0x00}));

  // A text "en": 00 07 id 65 6E 00.
  iap2_builder en(iap2msg::RequestAppLaunch);
  EXPECT_EQ(iap2_add_text(&en, 0, "en"), 0);
  EXPECT_EQ(encode(en), (Bytes{0x40, 0x40, 0x00, 0x0D, 0xEA, 0x02, 0x00, 0x07, 0x00, 0x00, 0x65,
                               0x6E, 0x00}));

  // Parameters go out in ascending id order, repeats in the order added.
  iap2_builder pc(iap2msg::PowerSourceUpdate);
  iap2_add_u8(&pc, 1, 1);
  iap2_add_u16(&pc, 0, 2400);
  EXPECT_EQ(encode(pc), (Bytes{0x40, 0x40, 0x00, 0x11, 0xAE, 0x03, 0x00, 0x06, 0x00, 0x00, 0x09,
                               0x60, 0x00, 0x05, 0x00, 0x01, 0x01}));
  // Ids and kinds outside the table are refused by the adders.
  EXPECT_EQ(iap2_add_u8(&pc, 7, 1), -1);
  EXPECT_EQ(iap2_add_text(&pc, 0, "x"), -1);

  // An unknown parameter: error 4, what came before stays readable.
  Bytes m = iap2sim::devmsg::message(
      0x4E09, {iap2sim::Param::text(0, "Phone"), iap2sim::Param::u8(9, 1)});
  iap2_record r;
  EXPECT_EQ(decodeDeviceInformationUpdate(m.data(), m.size(), &r), IAP2_DECODE_ERROR);
  std::string name;
  EXPECT_EQ(iap2_get_text(&r, 0, &name), 0);
  EXPECT_EQ(name, "Phone");
  EXPECT_EQ(iap2_get_text(&r, 1, &name), IAP2_ABSENT);
  // A message of another id does not decode.
  EXPECT_EQ(decodePowerUpdate(m.data(), m.size(), &r), IAP2_DECODE_ERROR);
}

// Texts are UTF-8 on both sides: what the phone sent broken is read
// repaired, and what goes out (a configured text) is sent valid.
TEST(Codec, TextsAreValidUtf8BothWays) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"N3 \xF0\x9F\x93 \xC0\xAF end", "N3 " + R + " " + R + R + " end"},
      {"L2 \xE6\x97", "L2 "},
      {"x \xED\xBF\xBF \xF4\x90\x80\x80 \xE0\x80\xAF", "x " + R + R + R + " " + R + R + R + R + " " + R + R + R},
      {"ok \xF0\x9F\x8E\xB5", "ok \xF0\x9F\x8E\xB5"},
      {std::string("up to\0\xFF", 7), "up to"},
  };
  for (const auto& [sent, want] : cases) {
    Bytes m = iap2sim::devmsg::message(0x4E09, {iap2sim::Param{0, Bytes(sent.begin(), sent.end())}});
    iap2_record r;
    ASSERT_EQ(decodeDeviceInformationUpdate(m.data(), m.size(), &r), 0);
    std::string name;
    EXPECT_EQ(iap2_get_text(&r, 0, &name), 0);
    EXPECT_EQ(name, want);
    iap2_builder b(iap2msg::RequestAppLaunch);
    ASSERT_EQ(iap2_add_text(&b, 0, sent.c_str()), 0);
    Bytes out = encode(b);
    const std::string c_want = hu::utf8_fix(sent.c_str());
    EXPECT_EQ(std::string(out.begin() + 10, out.end() - 1), c_want);
  }
}

TEST(Codec, GroupFaultEndsTheGroupOnly) {
  using iap2sim::Param;
  // Item group: title, an unknown id 99, artist (lost); playback group intact.
  Bytes m = iap2sim::devmsg::message(
      0x5001, {Param::group(0, {Param::text(1, "A"), Param::u8(99, 1), Param::text(12, "B")}),
               Param::group(1, {Param::u8(0, 1)})});
  iap2_record r;
  EXPECT_EQ(decodeNowPlayingUpdate(m.data(), m.size(), &r), 0);
  const iap2_record* item;
  ASSERT_EQ(iap2_get_group(&r, 0, &item), 0);
  std::string t;
  EXPECT_EQ(iap2_get_text(item, 1, &t), 0);
  EXPECT_EQ(iap2_get_text(item, 12, &t), IAP2_ABSENT);
  const iap2_record* play;
  ASSERT_EQ(iap2_get_group(&r, 1, &play), 0);
  uint8_t st;
  EXPECT_EQ(iap2_get_u8(play, 0, &st), 0);
  EXPECT_EQ(st, 1);
}

// Fills every parameter of a table once (repeats twice), groups recursively.
void fill(iap2_builder* b, int depth = 0) {
  for (const auto& p : b->def->params) {
    for (int n = 0; n < (p.repeat ? 2 : 1); n++) {
      switch (p.kind) {
        case IAP2_NONE: iap2_add_none(b, p.id); break;
        case IAP2_U8: iap2_add_u8(b, p.id, static_cast<uint8_t>(p.id + n)); break;
        case IAP2_U16: iap2_add_u16(b, p.id, static_cast<uint16_t>(0x100 + p.id)); break;
        case IAP2_U32: iap2_add_u32(b, p.id, 0x01020300u + p.id); break;
        case IAP2_U64: iap2_add_u64(b, p.id, 0x0102030405060700ull + p.id); break;
        case IAP2_TEXT: iap2_add_text(b, p.id, ("t" + std::to_string(p.id)).c_str()); break;
        case IAP2_BYTES: {
          const uint8_t x[] = {1, 2, 3, static_cast<uint8_t>(p.id)};
          iap2_add_bytes(b, p.id, x, sizeof x);
          break;
        }
        case IAP2_GROUP: {
          iap2_builder g(*p.group);
          if (depth < 3) fill(&g, depth + 1);
          iap2_add_group(b, p.id, g);
          break;
        }
      }
    }
  }
}

// The device's view of one decoded parameter list against the table.
void check_device_side(const iap2_msg_def& def, const std::vector<iap2sim::Param>& params) {
  size_t expected = 0;
  for (const auto& p : def.params) expected += p.repeat ? 2 : 1;
  ASSERT_EQ(params.size(), expected) << def.name;
  uint16_t last = 0;
  for (const auto& q : params) {
    EXPECT_GE(q.id, last) << def.name;  // ascending
    last = q.id;
    const iap2_param_def* pd = def.find(q.id);
    ASSERT_NE(pd, nullptr);
    switch (pd->kind) {
      case IAP2_NONE: EXPECT_TRUE(q.data.empty()); break;
      case IAP2_U8: EXPECT_EQ(q.data.size(), 1u); break;
      case IAP2_U16: EXPECT_EQ(q.asU16(), 0x100 + q.id); break;
      case IAP2_U32: EXPECT_EQ(q.data.size(), 4u); break;
      case IAP2_U64: EXPECT_EQ(q.data.size(), 8u); break;
      case IAP2_TEXT: EXPECT_EQ(q.asText(), "t" + std::to_string(q.id)); break;
      case IAP2_BYTES: EXPECT_EQ(q.data.size(), 4u); break;
      case IAP2_GROUP: check_device_side(*pd->group, q.members()); break;
    }
  }
}

TEST(Codec, EveryTableRoundTripsThroughTheDeviceCodec) {
  for (const iap2_msg_def* def : iap2msg::all()) {
    SCOPED_TRACE(def->name);
    iap2_builder b(*def);
    fill(&b);
    Bytes wire = encode(b);
    EXPECT_EQ(wire.size(), b.total + 6);
    iap2sim::ControlMessage dm;
    ASSERT_TRUE(iap2sim::ControlMessage::decode(wire, &dm));
    EXPECT_EQ(dm.id, def->id);
    check_device_side(*def, dm.params);
    // Back: the device re-encodes, the table decodes the same values.
    Bytes again = dm.encode();
    EXPECT_EQ(again, wire);
    iap2_record r;
    ASSERT_EQ(iap2_decode(*def, again.data(), again.size(), &r), 0);
    for (const auto& p : def->params) {
      EXPECT_EQ(r.count(p.id), p.repeat ? 2u : 1u) << p.id;
      uint64_t v;
      if (p.kind == IAP2_U8) {
        uint8_t x;
        ASSERT_EQ(iap2_get_u8(&r, p.id, &x, p.repeat ? 1 : 0), 0);
        EXPECT_EQ(x, static_cast<uint8_t>(p.id + (p.repeat ? 1 : 0)));
      } else if (p.kind == IAP2_U64) {
        ASSERT_EQ(iap2_get_u64(&r, p.id, &v), 0);
        EXPECT_EQ(v, 0x0102030405060700ull + p.id);
      } else if (p.kind == IAP2_GROUP) {
        const iap2_record* g;
        ASSERT_EQ(iap2_get_group(&r, p.id, &g), 0);
        EXPECT_EQ(g->values.size(), dm.find(p.id)->members().size());
      }
    }
    // Past the last element: absent.
    EXPECT_EQ(iap2_get_present(&r, def->params.empty() ? 0 : def->params[0].id, 2), IAP2_ABSENT);
  }
}

TEST(Codec, MalformedLengthsAreDecodeErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    size_t values;  // decoded before the fault
  } cases[] = {
      {"length field beyond the buffer", {0x40, 0x40, 0x00, 0x20, 0x4E, 0x09}, 4, 0},
      {"length field below the header", {0x40, 0x40, 0x00, 0x04, 0x4E, 0x09}, 4, 0},
      {"parameter length below 4",
       {0x40, 0x40, 0x00, 0x0A, 0x4E, 0x09, 0x00, 0x03, 0x00, 0x00}, 4, 0},
      {"parameter past the message",
       {0x40, 0x40, 0x00, 0x0C, 0x4E, 0x09, 0x00, 0x09, 0x00, 0x00, 'a', 0}, 4, 0},
      {"parameter header cut", {0x40, 0x40, 0x00, 0x08, 0x4E, 0x09, 0x00, 0x05}, 4, 0},
      {"u16 with one byte",
       {0x40, 0x40, 0x00, 0x0B, 0xAE, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01}, 4, 0},
      {"second parameter past the end",
       {0x40, 0x40, 0x00, 0x10, 0xAE, 0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x09, 0x00, 0x02, 0x00},
       4, 1},
      {"bytes after the message are not read",
       {0x40, 0x40, 0x00, 0x0B, 0xAE, 0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 0xFF, 0xFF}, 0, 1},
      {"buffer shorter than a header", {0x40, 0x40, 0x00}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const iap2_msg_def& def = c.bytes.size() > 5 && c.bytes[4] == 0xAE ? iap2msg::PowerUpdate
                                                                       : iap2msg::DeviceInformationUpdate;
    // An exact-size heap copy, so reading past it would be caught.
    auto* exact = static_cast<uint8_t*>(malloc(c.bytes.size()));
    memcpy(exact, c.bytes.data(), c.bytes.size());
    iap2_record r;
    EXPECT_EQ(iap2_decode(def, exact, c.bytes.size(), &r), c.result);
    EXPECT_EQ(r.values.size(), c.values);
    free(exact);
  }
  // A text without NUL ends at its parameter's end.
  Bytes m = {0x40, 0x40, 0x00, 0x0D, 0x4E, 0x09, 0x00, 0x07, 0x00, 0x00, 'a', 'b', 'c'};
  iap2_record r;
  ASSERT_EQ(decodeDeviceInformationUpdate(m.data(), m.size(), &r), 0);
  std::string t;
  ASSERT_EQ(iap2_get_text(&r, 0, &t), 0);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(iap2_decode(iap2msg::DeviceInformationUpdate, nullptr, 6, &r), IAP2_DECODE_ERROR);
}

TEST(Codec, LongListsAreNotCapped) {
  // Lists are not capped: 1,500 items in one update all decode.
  std::vector<iap2sim::Param> ps{iap2sim::Param::text(0, "ML1")};
  for (int i = 0; i < 1500; i++)
    ps.push_back(iap2sim::Param::group(2, {iap2sim::Param::u64(0, static_cast<uint64_t>(i))}));
  Bytes m = iap2sim::devmsg::message(0x4C04, ps);
  ASSERT_LT(m.size(), 65536u);
  iap2_record r;
  ASSERT_EQ(decodeMediaLibraryUpdate(m.data(), m.size(), &r), 0);
  EXPECT_EQ(r.count(2), 1500u);
}

}  // namespace
