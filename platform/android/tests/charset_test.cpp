// Declared and selected character sets against their tables, built apart
// from ICU (hu/charsetref.h, tools/charset_tables.py).
#include <gtest/gtest.h>
#include <hu/charset.h>
#include <hu/charsetref.h>

#include <cstdio>
#include <string>

namespace {

using hu::test::charset_char;
using hu::test::CharsetTable;

std::string Utf8(uint32_t c) {
  std::string s;
  hu::utf8_append(s, c);
  return s;
}

std::string Hex(uint8_t b) {
  char s[8];
  snprintf(s, sizeof s, "0x%02X", b);
  return s;
}

// The characters of UTF-8 text as U+XXXX.
std::string CodePoints(const std::string& utf8) {
  std::string out;
  for (char16_t u : hu::utf8_to_utf16(utf8)) {
    char s[12];
    snprintf(s, sizeof s, "%sU+%04X", out.empty() ? "" : " ", (unsigned)u);
    out += s;
  }
  return out.empty() ? "nothing" : out;
}

// On a mismatch of the whole row, each byte that differs.
template <typename Convert>
void ExpectTable(const CharsetTable& t, const Convert& convert) {
  if (convert(hu::test::charset_row()) == hu::test::charset_row_utf8(t)) return;
  int shown = 0;
  for (int b = 1; b < 256 && shown < 8; b++) {
    const std::string one(1, (char)b);
    const std::string got = convert(one), want = Utf8(charset_char(t, (uint8_t)b));
    if (got != want) {
      ADD_FAILURE() << "byte " << Hex((uint8_t)b) << ": " << CodePoints(got) << ", not "
                    << CodePoints(want);
      shown++;
    }
  }
  if (shown == 0) ADD_FAILURE() << "the row differs, each byte alone does not";
}

// Every single-byte set, by its name and by each +CSCS name it has, gives
// its published table: ISO-8859-16 that the platform's ICU data lacks, the
// PC code pages with ASCII controls (ICU's moves 0x1A, 0x1C and 0x7F), code
// page 852's 0xAA, the undefined bytes of the Windows code pages.
TEST(Charset, SingleByteSetsConvertByTheirTables) {
  for (const CharsetTable& t : hu::test::kCharsetTables) {
    SCOPED_TRACE(t.name);
    bool known = false;
    ExpectTable(t, [&](const std::string& in) { return hu::charset_to_utf8(t.name, in, hu::kNoLimit, &known); });
    EXPECT_TRUE(known);
    for (const char* at : t.at) {
      if (at == nullptr) continue;
      SCOPED_TRACE(at);
      known = false;
      ExpectTable(t, [&](const std::string& in) { return hu::at_charset_to_utf8(at, in, hu::kNoLimit, &known); });
      EXPECT_TRUE(known);
    }
  }
}

const CharsetTable& TableOf(const char* name) {
  static const CharsetTable none{};
  const CharsetTable* t = hu::test::charset_table(name);
  if (t == nullptr) ADD_FAILURE() << "no table " << name;
  return t ? *t : none;
}

// A set is known by any of its names: those of the tables carried here
// too (letter case, punctuation and leading zeros ignored).
TEST(Charset, OtherNamesOfASetGiveItsTable) {
  const struct {
    const char* alias;
    const char* name;
  } cases[] = {
      {"latin10", "ISO-8859-16"},     {"iso_8859-16:2001", "ISO-8859-16"},
      {"l10", "ISO-8859-16"},         {"iso885916", "ISO-8859-16"},
      {"cp852", "IBM852"},            {"ibm-852", "IBM852"},
      {"cp1252", "windows-1252"},     {"ibm-5348", "windows-1252"},
      {"cp437", "IBM437"},            {"IBM858", "IBM00858"},
      {"cp866", "IBM866"},            {"x-windows-874", "windows-874"},
      {"tis620", "TIS-620"},          {"roman8", "hp-roman8"},
      {"csKOI8R", "KOI8-R"},          {"latin1", "ISO-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    ExpectTable(TableOf(c.name),
                [&](const std::string& in) { return hu::charset_to_utf8(c.alias, in); });
  }
}

// Multi-byte sets and the Unicode forms give the texts of the reference.
TEST(Charset, MultiByteSetsGiveTheirTexts) {
  for (const auto& s : hu::test::kCharsetSamples) {
    SCOPED_TRACE(s.name);
    bool known = false;
    EXPECT_EQ(s.utf8, hu::charset_to_utf8(s.name, s.bytes, hu::kNoLimit, &known));
    EXPECT_TRUE(known);
  }
}

// The GSM default alphabet byte by byte, and each character of its
// extension table after the escape (any other byte after it stands as in
// the main table).
TEST(Charset, GsmAlphabetAndItsExtension) {
  for (int b = 0; b < 128; b++) {
    if (b == 0x1B) continue;
    SCOPED_TRACE(Hex((uint8_t)b));
    EXPECT_EQ(Utf8(hu::test::kGsmAlphabet[b]), hu::at_charset_to_utf8("GSM", std::string(1, (char)b)));
    const uint16_t ext = hu::test::kGsmExtension[b];
    EXPECT_EQ(Utf8(ext ? ext : hu::test::kGsmAlphabet[b]),
              hu::at_charset_to_utf8("gsm", std::string{'\x1B', (char)b}));
  }
}

TEST(Charset, AtStringsOfTheOtherSets) {
  for (const auto& s : hu::test::kAtSamples) {
    SCOPED_TRACE(s.set);
    bool known = false;
    EXPECT_EQ(s.utf8, hu::at_charset_to_utf8(s.set, s.text, hu::kNoLimit, &known));
    EXPECT_TRUE(known);
  }
}

// A set that cannot be converted says so and is read as UTF-8; it is never
// taken for another.
TEST(Charset, ASetNotConvertedIsReported) {
  const std::string text = "Caf\xC3\xA9 \xE9!";
  const std::string read = "Caf\xC3\xA9 \xEF\xBF\xBD!";
  for (const char* name : {"x-no-such-set", "PTCP154", "ISO-8859-12", ""}) {
    SCOPED_TRACE(name);
    bool known = true;
    EXPECT_EQ(read, hu::charset_to_utf8(name, text, hu::kNoLimit, &known));
    EXPECT_FALSE(known);
  }
  for (const char* set : {"8859-12", "8859-17", "8859-X", "PCCP99999", "PCCP0", "KOI8", ""}) {
    SCOPED_TRACE(set);
    bool known = true;
    EXPECT_EQ(read, hu::at_charset_to_utf8(set, text, hu::kNoLimit, &known));
    EXPECT_FALSE(known);
  }
}

// A table's text is cut between characters to fit; a NUL stays in the
// string and becomes U+FFFD where the text goes into a C string.
TEST(Charset, TableTextsAreCutBetweenCharacters) {
  const std::string s3 = "\xAA\xAA\xAA";  // three S-comma in ISO-8859-16
  EXPECT_EQ("\xC8\x98\xC8\x98", hu::charset_to_utf8("ISO-8859-16", s3, 5));
  EXPECT_EQ("\xC8\x98\xC8\x98", hu::at_charset_to_utf8("8859-16", s3, 4));
  EXPECT_EQ("", hu::charset_to_utf8("IBM852", "\xAA", 1));
  EXPECT_EQ(std::string("A\0\xC2\xAC", 4), hu::charset_to_utf8("IBM852", std::string("A\0\xAA", 3)));
  char out[16];
  EXPECT_EQ(7u, hu_charset_to_utf8("ISO-8859-16", "A\0\xA4", 3, out, sizeof out));
  EXPECT_STREQ("A\xEF\xBF\xBD\xE2\x82\xAC", out);
  EXPECT_EQ(2u, hu_charset_to_utf8("latin10", "\xAA\xAA", 2, out, 4));
  EXPECT_STREQ("\xC8\x98", out);
}

}  // namespace
