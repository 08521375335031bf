// Kit utilities: memory, text, FIFO, files under the path root.
#include <ovk/transport.h>
#include <ovk/types.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The digits are gathered across whatever stands between them and a sign is dropped, so "1a2b3"
// gives 123 and "-42" gives 42. A number too large for the type stops at INT32_MAX instead of
// wrapping. Null and a text without digits both give 0, which a caller cannot tell from a real
// "0".
TEST(KitUtil, StrToIntSkipsNonDigits) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"115200", 115200}, {"1a2b3", 123}, {"", 0}, {"-42", 42},
               {"baud: 921600", 921600}, {"99999999999", INT32_MAX}};
  for (auto& c : cases) EXPECT_EQ(c.want, OvkStrToInt(c.text)) << c.text;
  EXPECT_EQ(0, OvkStrToInt(nullptr));
}

TEST(KitUtil, Utf8ToUcs2IsBigEndianWithTwoZeroBytes) {
  uint8_t* s = OvkUtf8ToUcs2("A\xC3\xA9\xE2\x82\xAC");  // A, e-acute, euro sign
  ASSERT_NE(nullptr, s);
  // Each character takes two bytes, high byte first: E2 82 AC carries the bits of 0x20AC and
  // becomes 20 AC. The compare covers the whole array, so the two closing zero bytes are tested
  // too.
  const uint8_t want[] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(want, s, sizeof want));
  OvkMemFree(s);
  s = OvkUtf8ToUcs2("\xF0\x9F\x98\x80\xC3");  // outside the plane (a pair), then a cut sequence
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
  // DE00. The lone C3 becomes the replacement character FFFD.
  const uint8_t repl[] = {0xD8, 0x3D, 0xDE, 0x00, 0xFF, 0xFD, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(repl, s, sizeof repl));
  OvkMemFree(s);
  // The literal is split because a hex escape would otherwise take the b as a further digit. Both
  // bytes of the overlong form are replaced one by one, and decoding resumes at the b.
  s = OvkUtf8ToUcs2("\xC0\xAF" "b");  // an overlong slash is no slash
  const uint8_t over[] = {0xFF, 0xFD, 0xFF, 0xFD, 0x00, 0x62, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(over, s, sizeof over));
  OvkMemFree(s);
  EXPECT_EQ(nullptr, OvkUtf8ToUcs2(nullptr));
}

TEST(KitUtil, DupKeepsNullAndCopies) {
  EXPECT_EQ(nullptr, OvkStrDup(nullptr));
  EXPECT_EQ(nullptr, OvkMemDup(nullptr, 4));
  char* s = OvkStrDup("abc");
  EXPECT_STREQ("abc", s);
  OvkMemFree(s);
  OvkMemFree(nullptr);
}

TEST(KitUtil, FifoIsOldestFirst) {
  OvkMessageFifo fifo = OVK_MESSAGE_FIFO_INIT;
  int a, b, c;
  uint16_t cls;
  void* m;
  EXPECT_EQ(0, OvkMessageFifoPop(&fifo, &cls, &m));
  OvkMessageFifoPush(&fifo, 1, &a);
  OvkMessageFifoPush(&fifo, 2, &b);
  ASSERT_EQ(1, OvkMessageFifoPop(&fifo, &cls, &m));
  EXPECT_EQ(1, cls);
  EXPECT_EQ(&a, m);
  // Pushing while one entry is still queued checks that a partly drained list keeps its order: b
  // must come out before c.
  OvkMessageFifoPush(&fifo, 3, &c);
  ASSERT_EQ(1, OvkMessageFifoPop(&fifo, &cls, &m));
  EXPECT_EQ(&b, m);
  ASSERT_EQ(1, OvkMessageFifoPop(&fifo, &cls, &m));
  EXPECT_EQ(3, cls);
  EXPECT_EQ(0, OvkMessageFifoPop(&fifo, &cls, &m));
}

TEST(KitUtil, AddressHelpers) {
  OvkBdAddr z{0, 0, 0}, a{0x123456, 0x78, 0x9abc}, b = a;
  EXPECT_TRUE(OvkBtBdAddrIsZero(&z));
  EXPECT_FALSE(OvkBtBdAddrIsZero(&a));
  EXPECT_TRUE(OvkBtBdAddrEqual(&a, &b));
  b.uap = 0;
  EXPECT_FALSE(OvkBtBdAddrEqual(&a, &b));
}

TEST(KitUtil, FilesResolveUnderThePathRootAndReportEnd) {
  hu::test::TempRoot root;
  hu_mkdirs("/etc/firmware/bt", 0755);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(hu::path("/etc/firmware/bt/ps-default.psr")) << "ab";
  OvkFile* f = OvkFileOpen("/etc/firmware/bt/ps-default.psr", "r");
  ASSERT_NE(nullptr, f);
  std::string text;
  char c;
  uint32_t got;
  int r;
  while ((r = OvkFileRead(f, &c, 1, &got)) == OVK_FILE_OK) text += c;
  EXPECT_EQ(OVK_FILE_END, r);
  EXPECT_EQ("ab", text);
  OvkFileClose(f);
  EXPECT_EQ(nullptr, OvkFileOpen("/etc/firmware/bt/missing.psr", "r"));
}

// Without a hook the panic is logged with its reason's name.
TEST(KitUtil, PanicWithoutHookNamesItsReason) {
  OvkPanicHookSet(nullptr);
  hu::LogCapture log;
  OvkPanic(OVK_TECH_KIT, OVK_PANIC_TOO_MANY_TIMERS, "too many");
  OvkPanic(OVK_TECH_KIT, 77, "odd");
  EXPECT_TRUE(log.contains("PANIC: too many (tech 0, reason 2, too many timers)"));
  EXPECT_TRUE(log.contains("PANIC: odd (tech 0, reason 77, unknown)"));
  EXPECT_STREQ("out of memory", ovk_panic_reason_name(OVK_PANIC_OUT_OF_MEMORY));
  EXPECT_STREQ("unspecified", ovk_panic_reason_name(0));
}

TEST(KitUtilDeath, MemAllocExhaustionPanicsThenAborts) {
  // This style runs the test binary again for the child, so the hook set inside the statement
  // never reaches the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OvkPanicHookSet([](uint8_t, uint16_t, const char* text) { fprintf(stderr, "hook:%s\n", text); });
        volatile size_t huge = SIZE_MAX / 2;
        OvkMemAlloc(huge);
      },
      "hook:out of memory");
}

}  // namespace

// The out-of-memory case needs a null from malloc, also under the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
