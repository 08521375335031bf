#include <gtest/gtest.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Thread.h>
#include <hu/statusname.h>
#include <hu/utf8.h>

#include <string>

#include <atomic>
#include <thread>
#include <vector>

using android::sp;
using android::wp;

namespace {
struct Tracked : public android::RefBase {
  explicit Tracked(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~Tracked() override { --*alive_; }
  void onFirstRef() override { first_refs++; }
  int first_refs = 0;
  std::atomic<int>* alive_;
};

struct Counter : public android::Thread {
  std::atomic<int> loops{0};
  int limit;
  explicit Counter(int l) : limit(l) {}
  bool threadLoop() override { return ++loops < limit; }
};
}  // namespace

TEST(RefBase, StrongAndWeakLifetimes) {
  std::atomic<int> alive{0};
  wp<Tracked> weak;
  {
    sp<Tracked> a = new Tracked(&alive);
    EXPECT_EQ(a->first_refs, 1);
    sp<Tracked> b = a;
    sp<Tracked>& same = b;
    b = same;  // self-assignment keeps it
    EXPECT_EQ(a->getStrongCount(), 2);
    weak = a;
    EXPECT_EQ(weak.promote().get(), a.get());
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(weak.promote(), nullptr);
}

TEST(RefBase, ConcurrentRefsDoNotLeakOrDoubleFree) {
  std::atomic<int> alive{0};
  sp<Tracked> root = new Tracked(&alive);
  wp<Tracked> weak = root;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; k++) {
        sp<Tracked> s = weak.promote();
        ASSERT_NE(s, nullptr);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(root->getStrongCount(), 1);
  root.clear();
  EXPECT_EQ(alive, 0);
}

TEST(Thread, RunsUntilLoopReturnsFalseOrExitRequested) {
  sp<Counter> c = new Counter(5);
  ASSERT_EQ(c->run("counter"), android::OK);
  c->join();
  EXPECT_EQ(c->loops, 5);
  EXPECT_FALSE(c->isRunning());
  sp<Counter> forever = new Counter(1 << 30);
  ASSERT_EQ(forever->run("forever"), android::OK);
  EXPECT_EQ(forever->requestExitAndWait(), android::OK);
  EXPECT_FALSE(forever->isRunning());
}

namespace {
struct Ended : public android::Thread {
  std::atomic<int>* alive;
  bool stopAtOnce;
  Ended(std::atomic<int>* a, bool once) : alive(a), stopAtOnce(once) { ++*alive; }
  ~Ended() override { --*alive; }
  bool threadLoop() override { return !stopAtOnce; }
};
}  // namespace

// Once a wait for the thread's end returns, the thread holds no reference to
// its object any more: the owner's release is the last one and destroys it
// on the owner's thread (ThreadSanitizer flags a thread still releasing its
// own reference then).
TEST(Thread, WaitReturnsAfterTheThreadDroppedItsReference) {
  std::atomic<int> alive{0};
  for (int i = 0; i < 20; i++) {
    sp<Ended> t = new Ended(&alive, i % 2 == 0);
    ASSERT_EQ(t->run("ended"), android::OK);
    // join() only for a loop that ends by itself.
    if (i % 4 == 0)
      EXPECT_EQ(t->join(), android::OK);
    else
      EXPECT_EQ(t->requestExitAndWait(), android::OK);
    EXPECT_EQ(t->getStrongCount(), 1);
    t.clear();
    EXPECT_EQ(alive, 0);
  }
}

// A thread whose owner let go first releases its object itself and leaves
// nothing behind to join.
TEST(Thread, ThreadHoldingTheLastReferenceReleasesItself) {
  std::atomic<int> alive{0};
  android::Mutex lock;
  android::Condition cond;
  struct Gate : public android::Thread {
    std::atomic<int>* alive;
    android::Mutex* lock;
    android::Condition* cond;
    bool open = false;
    Gate(std::atomic<int>* a, android::Mutex* l, android::Condition* c) : alive(a), lock(l), cond(c) { ++*alive; }
    ~Gate() override {
      android::Mutex::Autolock l(*lock);
      --*alive;
      cond->broadcast();
    }
    bool threadLoop() override {
      android::Mutex::Autolock l(*lock);
      while (!open) cond->wait(*lock);
      return false;
    }
  };
  Gate* raw = nullptr;
  {
    sp<Gate> g = new Gate(&alive, &lock, &cond);
    raw = g.get();
    ASSERT_EQ(g->run("gate"), android::OK);
  }
  {
    android::Mutex::Autolock l(lock);
    raw->open = true;
    cond.broadcast();
    while (alive != 0) cond.wait(lock);
  }
  EXPECT_EQ(alive, 0);
}

TEST(Strings, Utf8Utf16RoundTripsIncludingNonBmp) {
  const char* texts[] = {"", "plain", "Grüße", "日本語", "emoji \xF0\x9F\x8E\xB5 note"};
  for (const char* t : texts) {
    android::String16 s16(t);
    android::String8 back(s16);
    EXPECT_STREQ(back.string(), t);
  }
  android::String16 music("\xF0\x9F\x8E\xB5");
  ASSERT_EQ(music.size(), 2u);  // surrogate pair
  EXPECT_EQ(music.string()[0], 0xD83C);
  // Malformed UTF-8 becomes replacement characters, never a crash.
  android::String16 bad("\xC3");
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad.string()[0], 0xFFFD);
  android::String8 f = android::String8::format("%d-%s", 7, "x");
  f.appendFormat("/%03d", 5);
  EXPECT_STREQ(f.string(), "7-x/005");
}

TEST(Utf8, OneDecoderForEveryMalformedForm) {
  // Each case: input bytes, then the code points it decodes to.
  struct Case {
    const char* what;
    std::string in;
    std::vector<uint32_t> want;
  } cases[] = {
      {"ascii and two to four bytes", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x41, 0xE9, 0x20AC, 0x1F600}},
      {"cut at the end", "a\xE2\x82", {0x61, 0xFFFD}},
      {"broken keeps the next letter", "\xE2\x82" "b", {0xFFFD, 0x62}},
      {"stray continuation", "\x80z", {0xFFFD, 0x7A}},
      {"overlong two bytes", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above the last plane", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"invalid lead", "\xFF" "c", {0xFFFD, 0x63}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> got;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    size_t i = 0;
    while (i < c.in.size()) {
      size_t used = 0;
      got.push_back(hu_utf8_next(p + i, c.in.size() - i, &used));
      ASSERT_GE(used, 1u) << c.what;
      i += used;
    }
    EXPECT_EQ(c.want, got) << c.what;
  }
  // The string class and the Bluetooth kit share it: same text, same units.
  android::String16 s("\xF0\x9F\x98\x80\xE2\x82" "b");
  std::u16string want = {0xD83D, 0xDE00, 0xFFFD, u'b'};
  EXPECT_EQ(want, std::u16string(s.string(), s.size()));
}

TEST(Utf8, CutKeepsWholeCharactersOfUtf8Only) {
  struct Case {
    const char* what;
    std::string in;
    size_t max;
    size_t want;
  } cases[] = {
      {"fits", "abc", 3, 3},
      {"ascii", "abcdef", 4, 4},
      {"two-byte character across the limit", "ab\xC3\xBC", 3, 2},
      {"two-byte character at the limit", "a\xC3\xBC" "b", 3, 3},
      {"three bytes, one in", "\xE2\x82\xAC\xE2\x82\xAC", 4, 3},
      {"four bytes, three in", "a\xF0\x9F\x98\x80", 4, 1},
      {"a replacement character is text", "\xEF\xBF\xBD\xEF\xBF\xBD", 5, 3},
      {"not UTF-8: cut where asked", "\xE9t\xE9\xE9", 3, 3},
      {"broken before the limit: cut where asked", "a\xC3" "b\xC3\xBC", 4, 4},
      {"nothing fits", "\xC3\xBC", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, hu_utf8_cut(c.in.data(), c.in.size(), c.max)) << c.what;
}

// Every kind of malformed input becomes U+FFFD (one per maximal part), a
// character cut short by the end is left out, and a limit cuts between
// characters whatever position inside a sequence it falls on.
TEST(Utf8, FixRepairsEveryMalformedFormAndCutsBetweenCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"valid text of every length", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", hu::kNoLimit, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"broken pair", "Bad \xC3\x28 end", hu::kNoLimit, "Bad " + R + "( end"},
      {"encoded surrogate", "\xED\xA0\x80x", hu::kNoLimit, R + R + R + "x"},
      {"last surrogate", "\xED\xBF\xBF", hu::kNoLimit, R + R + R},
      {"overlong two bytes", "\xC0\xAF", hu::kNoLimit, R + R},
      {"overlong three bytes", "\xE0\x80\xAF", hu::kNoLimit, R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\xAF", hu::kNoLimit, R + R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", hu::kNoLimit, R + R + R + R},
      {"invalid lead bytes", "\xFF\xFE" "c", hu::kNoLimit, R + R + "c"},
      {"stray continuation", "\x80z", hu::kNoLimit, R + "z"},
      {"cut short inside: replaced", "\xE6\x97" "b", hu::kNoLimit, R + "b"},
      {"sender cut two of three bytes at the end", "QQQ\xE2\x82\xAC\xE2\x82", hu::kNoLimit, "QQQ\xE2\x82\xAC"},
      {"sender cut one of two at the end", "a\xC3", hu::kNoLimit, "a"},
      {"sender cut three of four at the end", "a\xF0\x9F\x8E", hu::kNoLimit, "a"},
      {"a broken end is no cut", "a\xE6\x97\x41", hu::kNoLimit, "a" + R + "A"},
      {"a replacement character is text", R + "x", hu::kNoLimit, R + "x"},
      {"embedded NUL kept", std::string("a\0b", 3), hu::kNoLimit, std::string("a\0b", 3)},
      {"limit inside two bytes", "H\xC3\xA9\xC3\xA9", 4, "H\xC3\xA9"},
      {"limit inside three bytes, one in", "\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
      {"limit inside three bytes, two in", "\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"limit inside four bytes, one in", "a\xF0\x9F\x8E\xB5", 2, "a"},
      {"limit inside four bytes, two in", "a\xF0\x9F\x8E\xB5", 3, "a"},
      {"limit inside four bytes, three in", "a\xF0\x9F\x8E\xB5", 4, "a"},
      {"limit on a boundary", "a\xF0\x9F\x8E\xB5" "b", 5, "a\xF0\x9F\x8E\xB5"},
      {"limit inside a replacement", "ab\xC3\x28", 4, "ab"},
      {"nothing fits", "\xC3\xBC", 1, ""},
  };
  for (const auto& c : cases) {
    const std::string got = hu::utf8_fix(c.in, c.max);
    EXPECT_EQ(c.want, got) << c.what;
    EXPECT_TRUE(hu_utf8_valid(got.data(), got.size())) << c.what;
    // The C form: the same text ended by a NUL in a buffer of max + 1.
    if (c.max != hu::kNoLimit) {
      std::string buf(c.max + 1, 'x');
      const size_t n = hu_utf8_fix(c.in.data(), c.in.size(), buf.data(), buf.size());
      EXPECT_EQ(c.want, std::string(buf.data(), n)) << c.what;
      EXPECT_EQ('\0', buf[n]) << c.what;
    }
  }
  EXPECT_TRUE(hu_utf8_valid("", 0));
  EXPECT_FALSE(hu_utf8_valid("a\xC3", 2));
  EXPECT_FALSE(hu_utf8_valid("\xED\xA0\x80", 3));
}

TEST(Utf8, DeclaredCharacterSetsBecomeUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  // Latin-1: every byte is its own code point.
  EXPECT_EQ("Caf\xC3\xA9" "cr\xC3\xA8" "me", hu::latin1_to_utf8("Caf\xE9" "cr\xE8" "me"));
  EXPECT_EQ("\xC3\xBF", hu::latin1_to_utf8("\xFF"));
  EXPECT_EQ("ab", hu::latin1_to_utf8("ab\xE9", 3));  // never half of a widened byte
  struct Case {
    const char* what;
    std::u16string in;
    std::string want;
  } cases[] = {
      {"pair", u"\xD83C\xDFB5", "\xF0\x9F\x8E\xB5"},
      {"lone high then text", std::u16string{u'A', 0xD800, u'B'}, "A" + R + "B"},
      {"lone low", std::u16string{u'C', 0xDC00, u'D'}, "C" + R + "D"},
      {"high at the end", std::u16string{u'E', 0xDBFF}, "E" + R},
      {"reversed halves", std::u16string{0xDC00, 0xD800}, R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, hu::utf16_to_utf8(c.in)) << c.what;
  // Big-endian UCS-2 of odd length: the last byte is dropped, nothing added.
  EXPECT_EQ("AB", hu::utf16be_to_utf8(std::string("\x00" "A\x00" "B\x41", 5)));
  // UTF-16 cuts never split a pair.
  const std::u16string notes = u"a\xD83C\xDFB5\xD83C\xDFB5";
  EXPECT_EQ(u"a", hu::utf8_to_utf16("a\xF0\x9F\x8E\xB5", 2));
  const auto* units = reinterpret_cast<const uint16_t*>(notes.data());
  EXPECT_EQ(1u, hu_utf16_cut(units, notes.size(), 2));
  EXPECT_EQ(3u, hu_utf16_cut(units, notes.size(), 3));
  EXPECT_EQ(3u, hu_utf16_cut(units, notes.size(), 4));
  EXPECT_EQ(5u, hu_utf16_cut(units, notes.size(), 9));
  char out[8];
  const uint16_t pair[] = {0xD83C, 0xDFB5, 'z'};
  EXPECT_EQ(4u, hu_utf16_to_utf8(pair, 3, out, 5));  // the z does not fit with its NUL
  EXPECT_STREQ("\xF0\x9F\x8E\xB5", out);
}

// Codes that share a value with an errno (DEAD_OBJECT is -EPIPE) and those
// built on UNKNOWN_ERROR have their names; others say they are unknown.
TEST(StatusName, NamesTheCodes) {
  EXPECT_STREQ(hu::status_t_name(android::NO_ERROR), "OK");
  EXPECT_STREQ(hu::status_t_name(-EPIPE), "DEAD_OBJECT");
  EXPECT_STREQ(hu::status_t_name(android::FAILED_TRANSACTION), "FAILED_TRANSACTION");
  EXPECT_STREQ(hu::status_t_name(-EIO), "unknown status");
}
