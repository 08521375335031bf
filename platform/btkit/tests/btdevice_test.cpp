// Information blocks of search results, the random generator's test seed and
// the device-management layouts in the request records.
#include <ovk/btdevice.h>
#include <ovk/kittest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct InfoCase {
  const char* what;
  Bytes block;
  const char* name;  // null: none
  bool decodes;
  std::vector<uint32_t> values;
};

TEST(KitInfoBlock, NameAndValuesStayInsideTheBlock) {
  const InfoCase cases[] = {
      {"empty", {}, nullptr, true, {}},
      {"name", {4, 9, 'A', 'b', 'c'}, "Abc", true, {}},
      {"empty name", {1, 9}, "", true, {}},
      {"values of both widths",
       {3, 3, 0x0B, 0x11, 5, 5, 1, 2, 3, 4, 3, 9, 'X', 'Y'},
       "XY",
       true,
       {0x110B, 0x04030201}},
      {"odd byte of a 16-bit list ignored", {4, 3, 0x0B, 0x11, 0x77}, nullptr, true, {0x110B}},
      {"zero length ends the entries", {2, 9, 'Q', 0, 7, 7}, "Q", true, {}},
      {"entry runs past the end", {5, 3, 0x0B, 0x11}, nullptr, false, {}},
      {"name runs past the end", {9, 9, 'A'}, nullptr, false, {}},
      // The name comes before the bad entry: found without reading past it.
      {"good entry then a bad one", {2, 9, 'A', 4, 3, 1}, "A", false, {}},
      // A name as characters: a shortened name cut inside one loses it,
      // bytes that are none become U+FFFD.
      {"shortened inside a euro sign", {7, 9, 'Q', 0xE2, 0x82, 0xAC, 0xE2, 0x82}, "Q\xE2\x82\xAC", true, {}},
      {"broken", {5, 9, 'B', 0xC3, 0x28, 0xFF}, "B\xEF\xBF\xBD(\xEF\xBF\xBD", true, {}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size copy: reading one byte past it trips the sanitizer.
    uint8_t* block = c.block.empty() ? nullptr : new uint8_t[c.block.size()];
    if (block) std::copy(c.block.begin(), c.block.end(), block);
    char* name = OvkBtSdGetNameFromInfo(block, (uint16_t)c.block.size());
    if (c.name) {
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(c.name, name);
    } else {
      EXPECT_EQ(nullptr, name);
    }
    OvkMemFree(name);
    uint32_t count = 99;
    uint32_t* values = nullptr;
    EXPECT_EQ(c.decodes ? 1 : 0, OvkBtSdInfoDecode(block, (uint16_t)c.block.size(), &count, &values));
    EXPECT_EQ(c.values, std::vector<uint32_t>(values, values + count));
    OvkMemFree(values);
    delete[] block;
  }
}

TEST(KitRandom, TheTestSeedRepeatsTheSequenceUntilReset) {
  ovk::test::KitRandomSeed(42);
  OvkRandom* a = OvkRandomCreate();
  OvkRandom* b = OvkRandomCreate();
  for (int i = 0; i < 8; i++) EXPECT_EQ(OvkRandomNext(a), OvkRandomNext(b));
  OvkRandomDestroy(a);
  OvkRandomDestroy(b);
  ovk::test::KitRandomSeed(43);
  a = OvkRandomCreate();
  ovk::test::KitRandomSeed(42);
  b = OvkRandomCreate();
  EXPECT_NE(OvkRandomNext(a), OvkRandomNext(b));
  OvkRandomDestroy(a);
  OvkRandomDestroy(b);
  ovk::test::KitReset();
}

TEST(KitDeviceLayouts, StoredDeviceListIsFreedWithItsEntries) {
  // The free operation knows the entry block (the sanitizer reports a leak otherwise).
  auto* m = static_cast<OvkBtSdPrim8006*>(OvkMemAlloc(sizeof(OvkBtSdPrim8006)));
  *m = {};
  m->type = 0x8006;
  m->count = 2;
  m->entries = static_cast<OvkBtSdDeviceEntry*>(OvkMemAlloc(2 * sizeof(OvkBtSdDeviceEntry)));
  OvkBtSdFreeUpstreamPrim(OVK_BT_SD_PRIM, m);
  EXPECT_EQ(nullptr, m->entries);
  OvkMemFree(m);
  auto* r = static_cast<OvkBtSdPrim8001*>(OvkMemAlloc(sizeof(OvkBtSdPrim8001)));
  *r = {};
  r->type = 0x800B;
  r->infoLength = 3;
  r->info = static_cast<uint8_t*>(OvkMemAlloc(3));
  OvkKitMessageFree(OVK_BT_SD_PRIM, r);
}

}  // namespace
