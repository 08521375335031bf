// Converter registry: classes, rows, lookups and the interface classes.
#include <btservice/codec_engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the registry's own behaviour with two small record layouts and hand-made tables, then the
// set of interface classes it is filled with. A test creates the registry, registers a table under
// a class number, and sends records through size, serialize, deserialize and free. The registry is
// one per process, so the fixture destroys it after each test and the next one starts without
// classes.
struct Msg { uint16_t type; uint16_t queue; char* text; };
BT_RECORD(kMsg, Msg, BT_U16(Msg, type), BT_U16(Msg, queue), BT_STR(Msg, text));
struct Other { uint16_t type; uint8_t v; };
BT_RECORD(kOther, Other, BT_U16(Other, type), BT_U8(Other, v));

const PrimitiveCodec kTableA[] = {BT_CODEC_ROW(0x0001, kMsg), BT_CODEC_ROW(0x8001, kOther),
                                  BT_CODEC_END};
// It gives type 0x0001 another layout than kTableA does, so the two tables cannot stand in for
// each other.
const PrimitiveCodec kTableB[] = {BT_CODEC_ROW(0x0001, kOther), BT_CODEC_END};

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { ConverterRegistryDestroy(); }
};

TEST_F(RegistryTest, RoundTripThroughTheRegistrySlots) {
  ConverterRegistry* reg = ConverterRegistryCreate();
  EXPECT_EQ(reg, ConverterRegistryCreate());  // one per process
  ConverterRegisterTable(0x0600, kTableA);
  Msg m{0x0001, 0x4000, const_cast<char*>("name")};
  uint32_t size = reg->size(0x0600, &m);
  std::vector<uint8_t> buf(size);
  // The odd start value shows that serialize sets the length itself.
  uint32_t length = 77;
  ASSERT_EQ(buf.data(), reg->serialize(0x0600, &m, &length, buf.data()));
  // Type and queue go low byte first, the text pointer takes four bytes in the fixed part, and the
  // text follows with its terminator: 2 + 2 + 4 + 5 = 13 bytes.
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0x00, 0x40, 0, 0, 0, 0, 'n', 'a', 'm', 'e', 0}),
            std::vector<uint8_t>(buf.begin(), buf.begin() + length));
  auto* back = static_cast<Msg*>(reg->deserialize(0x0600, length, buf.data()));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(0x4000, back->queue);
  EXPECT_STREQ("name", back->text);
  EXPECT_EQ(1, reg->free(0x0600, back));
}

TEST_F(RegistryTest, FirstTableOfAClassStays) {
  ConverterRegistryCreate();
  ConverterRegisterTable(0x0600, kTableA);
  ConverterRegisterTable(0x0600, kTableB);
  ConverterRegistryNode* node = ConverterFindClass(0x0600);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(kTableA, node->table);
  EXPECT_EQ(nullptr, node->lookup);
}

TEST_F(RegistryTest, UnknownClassOrTypeLeavesEverythingAlone) {
  ConverterRegistryCreate();
  ConverterRegisterTable(0x0600, kTableA);
  Other unknown{0x0002, 5};
  uint8_t buf[16];
  uint32_t length = 99;
  // Class 0x0600 is registered but has no type 0x0002; class 0x0601 is not registered.
  for (uint16_t cls : {0x0600, 0x0601}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(0u, ConverterSizeOf(cls, &unknown));
    // Set again because the round before left it at 0.
    length = 99;
    EXPECT_EQ(nullptr, ConverterSerialize(cls, &unknown, &length, buf));
    EXPECT_EQ(0u, length);
    const uint8_t payload[] = {0x02, 0x00, 5};
    EXPECT_EQ(nullptr, ConverterDeserialize(cls, sizeof payload, payload));
    EXPECT_EQ(0, ConverterFreeMessage(cls, &unknown));  // on the stack: freeing would crash
    EXPECT_EQ(5, unknown.v);
  }
  const uint8_t one[] = {0x01};
  EXPECT_EQ(nullptr, ConverterDeserialize(0x0600, sizeof one, one));  // no whole type
  EXPECT_EQ(0u, ConverterSizeOf(0x0600, nullptr));
}

TEST_F(RegistryTest, DestroyForgetsEveryClass) {
  RegisterInterfaceConverters();
  ASSERT_NE(nullptr, ConverterFindClass(0x0520));
  ConverterRegistryDestroy();
  // The counter is wider than a class number: with 16 bits it would wrap after 0xFFFF and the loop
  // would not end.
  for (uint32_t cls = 0; cls <= 0xFFFF; cls += 1) ASSERT_EQ(nullptr, ConverterFindClass(cls));
  EXPECT_EQ(nullptr, ConverterRegistryGet());
  ConverterRegisterTable(0x0600, kTableA);  // no registry: refused, nothing leaks
  EXPECT_EQ(nullptr, ConverterFindClass(0x0600));
}

TEST_F(RegistryTest, InterfaceClassesInReverseRegistrationOrder) {
  ConverterRegistry* reg = RegisterInterfaceConverters();
  const uint16_t order[] = {0x0214, 0x0212, 0x0211, 0x0213, 0x0521, 0x0523, 0x0526,
                            0x0525, 0x0520, 0x0524, 0x0106, 0x052a, 0x052b, 0x0121,
                            0x0110, 0x0532, 0x052f, 0x0530, 0x0535, 0x0528, 0x0531,
                            0x0538, 0x0539, 0x0529, 0x053e, 0x053a, 0x053b};
  std::vector<uint16_t> listed;
  for (ConverterRegistryNode* n = reg->first; n; n = n->next) {
    // New classes stand at the head of the list, so inserting at the front gives back the order of
    // registration.
    listed.insert(listed.begin(), n->primClass);
    ASSERT_NE(nullptr, n->table);
  }
  EXPECT_EQ(std::vector<uint16_t>(std::begin(order), std::end(order)), listed);
  EXPECT_EQ(nullptr, ConverterFindClass(0x0522));  // control messages never leave
}

}  // namespace
