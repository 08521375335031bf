// AVRCP item and attribute formats of the kit: adders within their
// capacity, parsers that never read past the data.
#include <ovk/btavrcp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BtAvrcpItems, AddedItemsParseBack) {
  Bytes d(64, 0);
  uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
  const uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each item takes 21 bytes: 3 for type and length, then 14 fixed bytes and a 4-byte name for the
  // folder, or 13 fixed bytes, the name and an attribute count for the element. From offset 11
  // that ends at 53, and the remaining 11 of 64 bytes cannot take a third.
  ASSERT_EQ(0, OvkBtAvrcpTgAddFolderItem(d.data(), 64, &at, uid, 3, 1, 0x6A, "Rock", 4));
  ASSERT_EQ(0, OvkBtAvrcpTgAddMediaElementItem(d.data(), 64, &at, uid, 0, 106, "Song", 4));
  EXPECT_EQ(11 + 21 + 21, at);
  // No room: nothing written, the offset stays.
  EXPECT_EQ(-1, OvkBtAvrcpTgAddFolderItem(d.data(), 64, &at, uid, 3, 1, 0x6A, "Rock", 4));
  EXPECT_EQ(11 + 21 + 21, at);

  uint16_t off = OVK_BT_AVRCP_ITEM_OFFSET;
  uint8_t u[8], ft, pl, mt, count;
  uint16_t cs, nl;
  const uint8_t* name;
  ASSERT_EQ(1, OvkBtAvrcpParseFolderItem(&off, at, d.data(), u, &ft, &pl, &cs, &nl, &name));
  EXPECT_EQ(0, memcmp(uid, u, 8));
  EXPECT_EQ(3, ft);
  EXPECT_EQ(1, pl);
  EXPECT_EQ(0x6A, cs);
  EXPECT_EQ("Rock", std::string(reinterpret_cast<const char*>(name), nl));
  // A folder parser does not take an element.
  EXPECT_EQ(0, OvkBtAvrcpParseFolderItem(&off, at, d.data(), u, &ft, &pl, &cs, &nl, &name));
  // Works on the same offset because the refused folder parse left it at the start of the element.
  ASSERT_EQ(1, OvkBtAvrcpParseMediaElementItem(&off, at, d.data(), u, &mt, &cs, &nl, &name,
                                               &count));
  EXPECT_EQ(0, count);
  // The two parsers together consumed exactly what the adders wrote.
  EXPECT_EQ(at, off);
}

TEST(BtAvrcpItems, EveryTruncationIsRefused) {
  Bytes d;
  // Media player item: id 5, a 3-character name.
  Bytes player = {1, 0, 31, 0, 5, 1, 0, 0, 0, 0, 1};
  // The bytes count from 0 to 15, so features[15] shows that the whole mask was copied from the
  // right place.
  for (int i = 0; i < 16; i++) player.push_back((uint8_t)i);
  // The item length of 31 is 28 fixed bytes plus this 3-character name.
  player.insert(player.end(), {0, 0x6A, 0, 3, 'a', 'b', 'c'});
  Bytes attr = {0, 0, 0, 1, 0, 0x6A, 0, 2, 'h', 'i'};
  Bytes text = {1, 1, 0, 0x6A, 2, 'o', 'n'};
  // Tries every prefix, the empty one included; only the full length may parse.
  for (size_t n = 0; n <= player.size(); n++) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[n + 1]);
    memcpy(b.get(), player.data(), n);
    uint16_t off = 0, id, cs, nl;
    uint8_t major, status, features[16];
    uint32_t sub;
    const uint8_t* name;
    int ok = OvkBtAvrcpParseMediaPlayerItem(&off, (uint16_t)n, b.get(), &id, &major, &sub,
                                            &status, features, &cs, &nl, &name);
    EXPECT_EQ(n == player.size() ? 1 : 0, ok) << n;
    if (ok) {
      EXPECT_EQ(5, id);
      EXPECT_EQ(3, nl);
      EXPECT_EQ(15, features[15]);
    }
  }
  // Eight bytes of id, character set and length, then the two-byte value.
  for (size_t n = 0; n <= attr.size(); n++) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[n + 1]);
    memcpy(b.get(), attr.data(), n);
    uint16_t off = 0, cs, len;
    uint32_t id;
    const uint8_t* v;
    EXPECT_EQ(n == attr.size() ? 1 : 0,
              OvkBtAvrcpParseAttributeValue(&off, (uint16_t)n, b.get(), &id, &cs, &len, &v));
  }
  // The text length is a single byte here, so five bytes precede the two characters.
  for (size_t n = 0; n <= text.size(); n++) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[n + 1]);
    memcpy(b.get(), text.data(), n);
    uint16_t off = 0, cs;
    uint8_t id, len;
    const uint8_t* t;
    EXPECT_EQ(n == text.size() ? 1 : 0,
              OvkBtAvrcpParsePasTextEntry(&off, (uint16_t)n, b.get(), &id, &cs, &len, &t));
  }
}

// In the first case 40 bytes are claimed and 14 follow. In the second the 14 fixed bytes fill the
// item, leaving nothing for a 9-byte name. In the third, 3 bytes cannot hold the fixed fields.
TEST(BtAvrcpItems, LengthsPastTheItemAreRefused) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"item length past the data", {2, 0, 40, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0x6A, 0, 0}},
      {"name past the item", {2, 0, 14, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0x6A, 0, 9}},
      {"item shorter than its fields", {2, 0, 3, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    uint16_t off = 0, cs, nl;
    uint8_t u[8], ft, pl;
    const uint8_t* name;
    EXPECT_EQ(0, OvkBtAvrcpParseFolderItem(&off, (uint16_t)c.data.size(), c.data.data(), u, &ft,
                                           &pl, &cs, &nl, &name))
        << c.what;
    // A refusal must not move the offset, or the caller could not try another parser on the same
    // item.
    EXPECT_EQ(0, off) << c.what;
  }
}

}  // namespace
