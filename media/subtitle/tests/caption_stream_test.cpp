// Encodings, character reading, line layout and the small string operations.
#include "subtitle_fixture.h"

#include <cstdio>

using namespace subtitle_test;

namespace {

// The blank line at the end closes the cue. Callers put \r\n inside the text to get more lines,
// and the fixed start of 1 s is what the check for 1000 ms relies on.
std::string Cue(const std::string& text) { return "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text + "\r\n\r\n"; }

// Adds no byte order mark: callers put U+FEFF in front before calling Utf16, so the mark is
// written in the same byte order as the text.
std::u16string Cue16(const std::u16string& text) { return u"1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text + u"\r\n\r\n"; }

// UTF-16 bytes of code units, little or big endian.
std::string Utf16(const std::u16string& u, bool little) {
  std::string s;
  // Splits code units, not characters, so a lone surrogate goes into the file unchanged, which the
  // malformed-text cases need. Shifting instead of copying memory makes the bytes independent of
  // the host: U+20AC gives AC 20 little endian and 20 AC big endian.
  for (char16_t c : u) {
    if (little) {
      s.push_back((char)(c & 0xFF));
      s.push_back((char)(c >> 8));
    } else {
      s.push_back((char)(c >> 8));
      s.push_back((char)(c & 0xFF));
    }
  }
  return s;
}

TEST_F(SubtitleTest, EncodingOfTheFileDecidesTheOutput) {
  // The literal is split after \xE9 and \xE7 because a hex escape takes in as many hex digits as
  // follow; the next letters, e and a, would become part of the number.
  std::string latin1Text = "Caf\xE9 cr\xE8me br\xFBl\xE9" "e \xE0 la fran\xE7" "aise, d\xE9j\xE0 vu, na\xEFve";
  std::string latin1;
  // Nine bytes above 0x7F per cue, none starting a valid UTF-8 sequence, so five copies give the
  // detection 45 invalid places to find. The copies share their times, and the first one is read
  // back.
  for (int i = 0; i < 5; i++) latin1 += "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + latin1Text + "\r\n\r\n";
  std::u16string u16 = u"1\r\n00:00:01,000 --> 00:00:02,000\r\nIt\u2019s 5\u20AC\r\nok\r\n\r\n";
  // charset is the expected output set: 3 for UTF-8, 2 for UTF-16, 1 for the code page. firstText
  // is in that set, not in the file's own form: the big-endian file too is expected back as
  // little-endian bytes, and <br> or a line end becomes a single \n.
  struct Case {
    const char* name;
    std::string bytes;
    int charset;
    std::string firstText;
  } cases[] = {
      {"utf8 mark", "\xEF\xBB\xBF" + Cue("d\xC3\xA9j\xC3\xA0|x"), 3, "d\xC3\xA9j\xC3\xA0|x"},
      {"utf8 without mark", Cue("Gr\xC3\xBC\xC3\x9F" "e<br>\xE2\x82\xAC"), 3, "Gr\xC3\xBC\xC3\x9F" "e\n\xE2\x82\xAC"},
      {"utf16le mark", Utf16(u"\uFEFF" + u16, true), 2,
       Utf16(u"It\u2019s 5\u20AC\nok", true)},
      {"utf16be mark", Utf16(u"\uFEFF" + u16, false), 2,
       Utf16(u"It\u2019s 5\u20AC\nok", true)},
      // Latin-1 falls back to the code page; its bytes pair up and come back unchanged.
      {"latin1", latin1, 1, latin1Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.srt", c.bytes);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), c.charset);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.text, c.firstText);
    EXPECT_EQ(f.start, 1000);
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, Utf16KeepsTheCodeUnits) {
  Write("m.srt", Utf16(u"\uFEFF1\r\n00:00:01,000 --> 00:00:02,000\r\n\u2019\u20AC\r\n\r\n", true));
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  // Compares 16-bit units instead of the output bytes, so a fault in reading the file shows up
  // apart from one in writing the text out.
  EXPECT_EQ(Line(0), u"\u2019\u20AC");
}

// Whatever the file holds, the text out is valid in its character set:
// characters past the Basic Multilingual Plane kept on either path, every
// malformed UTF-8 sequence and every lone UTF-16 half as U+FFFD.
TEST_F(SubtitleTest, CharactersPastTheBmpAndMalformedText) {
  const std::string note = "\xF0\x9F\x8E\xB5";  // U+1F3B5
  // A rejected sequence costs one U+FFFD per bad byte: the encoded surrogate ED A0 80 gives three.
  // A C3 cut short by "(" gives one, and the "(" itself is kept.
  const std::string fffd = "\xEF\xBF\xBD";
  // An empty out marks the case that gets the other check below; its line then supplies the length
  // and the first four units, and the question marks are placeholders.
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string line;
    std::string out;  // UTF-8 output, or UTF-16LE bytes
  } cases[] = {
      {"utf8 four-byte characters", "\xEF\xBB\xBF" + Cue("a" + note + "b" + note), u"a\U0001F3B5b\U0001F3B5",
       "a" + note + "b" + note},
      {"utf8 without mark", Cue("Gr\xC3\xBC\xC3\x9F" + note + note + note + note + note + note + note + note + note +
                                note + note),
       u"Gr\u00FC\u00DF" + std::u16string(11 * 2, u'?'), ""},
      {"utf8 malformed", "\xEF\xBB\xBF" + Cue("Bad \xC3(x\xED\xA0\x80y\xC0\xAFz\xE0\x80\xAF.\xF0\x80\x80\xAF.\xF4\x90\x80\x80 end"),
       u"Bad \uFFFD(x\uFFFD\uFFFD\uFFFDy\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD.\uFFFD\uFFFD\uFFFD\uFFFD.\uFFFD\uFFFD\uFFFD\uFFFD end",
       "Bad " + fffd + "(x" + fffd + fffd + fffd + "y" + fffd + fffd + "z" + fffd + fffd + fffd + "." + fffd + fffd +
           fffd + fffd + "." + fffd + fffd + fffd + fffd + " end"},
      {"utf8 a literal replacement character", "\xEF\xBB\xBF" + Cue("a" + fffd + "b"), u"a\uFFFDb", "a" + fffd + "b"},
      {"utf16le lone halves", Utf16(u"\uFEFF" + Cue16(u"A\xD800" u"B C\xDC00" u"D"), true), u"A\uFFFDB C\uFFFDD",
       Utf16(u"A\uFFFDB C\uFFFDD", true)},
      {"utf16be a high half before a line end", Utf16(u"\uFEFF" + Cue16(u"ab\xD83C"), false), u"ab\uFFFD",
       Utf16(u"ab\uFFFD", true)},
      {"utf16be a pair", Utf16(u"\uFEFF" + Cue16(u"\U0001F3B5!"), false), u"\U0001F3B5!",
       Utf16(u"\U0001F3B5!", true)},
      {"utf8 numeric references past U+FFFF", "\xEF\xBB\xBF" + Cue("a&#97000;b&#128512;&#55296;"),
       u"a\U00017AE8b\U0001F600\uFFFD", "a\xF0\x97\xAB\xA8" "b\xF0\x9F\x98\x80" + fffd},
      {"utf16le a numeric reference past U+FFFF", Utf16(u"\uFEFF" + Cue16(u"a&#97000;b"), true),
       u"a\U00017AE8b", Utf16(u"a\U00017AE8b", true)},
      {"utf16le a high half before a pair", Utf16(u"\uFEFF" + Cue16(u"a\xD83C" u"\U0001F3B5\xD83C" u"\xD83C" u"b"), true),
       u"a\uFFFD\U0001F3B5\uFFFD\uFFFDb", Utf16(u"a\uFFFD\U0001F3B5\uFFFD\uFFFDb", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.srt", c.bytes);
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    // Guards Line(0), and also matters for the high half before a line end: the CR must still end
    // the line instead of being taken as the second half of a pair.
    ASSERT_EQ(f.lines, 1u);
    if (c.out.empty()) {  // the pairs themselves checked below
      EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 3);
      std::u16string l = Line(0);
      ASSERT_EQ(l.size(), c.line.size());
      EXPECT_EQ(l.substr(0, 4), c.line.substr(0, 4));
      // Starts after the four leading units and steps by whole pairs, so one lost or extra half
      // would shift the rest and fail the comparison.
      for (size_t i = 4; i < l.size(); i += 2) EXPECT_EQ(l.substr(i, 2), u"\U0001F3B5") << i;
    } else {
      EXPECT_EQ(Line(0), c.line);
      EXPECT_EQ(f.text, c.out);
    }
    qvrSubtitle_close();
  }
}

// A word of 40 characters past the BMP (80 units) wraps at 64 units, never
// between the halves of a pair, whichever unit the limit falls on.
TEST_F(SubtitleTest, LongWordOfPairsWrapsBetweenCharacters) {
  for (bool utf16 : {false, true}) {
    // Leads of 0, 1 and 3 units put the 64-unit limit on a pair boundary in the first case and in
    // the middle of a pair in the other two.
    for (const std::string& lead : {std::string(), std::string("x"), std::string("xyz")}) {
      SCOPED_TRACE((utf16 ? "utf16, " : "utf8, ") + std::to_string(lead.size()) + " units before");
      std::u16string word = U(lead);
      for (int i = 0; i < 40; i++) word += u"\U0001F3B5";
      std::string bytes;
      if (utf16) {
        bytes = Utf16(u"\uFEFF" + Cue16(word), true);
      } else {
        std::string w = lead;
        for (int i = 0; i < 40; i++) w += "\xF0\x9F\x8E\xB5";
        bytes = "\xEF\xBB\xBF" + Cue(w);
      }
      Write("m.srt", bytes);
      ASSERT_EQ(Open(), 0);
      Frame f;
      ASSERT_TRUE(Next(&f));
      ASSERT_EQ(f.lines, 2u);
      const std::u16string first = Line(0), second = Line(1);
      // With no lead, 32 pairs fill 64 units. With one unit before, 1 + 31 * 2 = 63 and the next
      // pair would reach 65, so the line stops one short; with three, 3 + 30 * 2 = 63 does the
      // same.
      EXPECT_EQ(first.size(), lead.size() % 2 ? 63u : 64u);
      // The cut falls inside a word, so nothing may be dropped or added there: the two lines
      // joined give back the 80, 81 or 83 units that went in.
      EXPECT_EQ(first + second, word);
      // A high half (D800 to DBFF) at the end here, or a low half (DC00 to DFFF) at the start of
      // the next line, would mean a pair was split.
      EXPECT_FALSE(first.back() >= 0xD800 && first.back() <= 0xDBFF);
      EXPECT_FALSE(second.front() >= 0xDC00 && second.front() <= 0xDFFF);
      qvrSubtitle_close();
    }
  }
}

TEST_F(SubtitleTest, CodePagePairsAndLoneLeadBytes) {
  // flag goes to Open. With 0 a lead byte and its trail byte share one unit, B0 A1 becoming
  // 0xB0A1; with 1 they stay two units, 0x00B0 and 0x00A1. The output bytes are the same, so the
  // lines have to be compared as well. A lead byte before a line end or a space stands alone and
  // must not swallow what follows.
  struct Case {
    const char* name;
    int flag;
    std::string text;
    std::vector<std::u16string> lines;
    std::string out;
  } cases[] = {
      {"pair", 0, "a\xB0\xA1z", {u"a\xB0A1z"}, "a\xB0\xA1z"},
      {"lead byte before a line end", 0, "ab\xB0\r\ncd", {u"ab\u00B0", u"cd"}, "ab\xB0\ncd"},
      {"lead byte before a space", 0, "x\xC1 y", {u"x\u00C1 y"}, "x\xC1 y"},
      {"single-byte text", 1, "\xB0\xA1", {u"\u00B0\u00A1"}, "\xB0\xA1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // enough invalid UTF-8 to be read as code-page text
    std::string filler(30, '\xFF');
    // The filler sits in a second cue, where it sways the detection for the whole file without
    // touching the text under test.
    Write("m.srt", Cue(c.text) + "2\r\n00:00:03,000 --> 00:00:04,000\r\n" + filler + "\r\n\r\n");
    ASSERT_EQ(Open(c.flag), 0);
    EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 1);
    Frame f;
    ASSERT_TRUE(Next(&f));
    // Stops here on a wrong count, because the loop below indexes by the expected lines.
    ASSERT_EQ(f.lines, c.lines.size());
    for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(Line((uint32_t)i), c.lines[i]) << i;
    EXPECT_EQ(f.text, c.out);
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, LineLayout) {
  std::string a70(70, 'a');
  // 4 + 61 = 65 units, one over the limit, so the break goes back to the space and the long word
  // moves as a whole.
  std::string aaa = "aaa " + std::string(61, 'b');
  std::string seven;
  // The last line gets no line end of its own since Cue adds one.
  for (int i = 1; i <= 7; i++) seven += "line" + std::to_string(i) + (i < 7 ? "\r\n" : "");
  std::string words;
  // 200 words of five letters and a space are 1200 characters, far more than six lines can hold.
  // Ten words take 59 units and an eleventh would make 65.
  for (int i = 0; i < 200; i++) words += "word" + std::to_string(i % 10) + " ";
  // Typed runs of spaces collapse, but spaces from &nbsp; count towards the width. In the last
  // case 60 + 6 + 1 = 67 units, so y wraps; collapsed to one space it would have fitted at 62.
  // Whatever spaces are left at the break are cut from both lines.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"70 without a space", a70, {U(std::string(64, 'a')), U(std::string(6, 'a'))}},
      {"a word reaching the limit moves whole", aaa, {u"aaa", U(std::string(61, 'b'))}},
      {"no seventh line", seven, {u"line1", u"line2", u"line3", u"line4", u"line5", u"line6"}},
      {"trailing spaces cut", "Hello   \t ", {u"Hello"}},
      {"runs of spaces become one", "  a  \t b   <i>c</i> ", {u"a b c"}},
      {"spaces at a wrap are skipped", std::string(64, 'x') + "     y", {U(std::string(64, 'x')), u"y"}},
      {"spaces from entities at a wrap", std::string(64, 'x') + "&nbsp;&nbsp;y", {U(std::string(64, 'x')), u"y"}},
      {"a wrap after spaces", std::string(60, 'x') + " &nbsp;&nbsp;&nbsp;&nbsp; y",
       {U(std::string(60, 'x')), u"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.srt", Cue(c.text));
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    ASSERT_EQ(f.lines, c.lines.size());
    for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(Line((uint32_t)i), c.lines[i]) << i;
    qvrSubtitle_close();
  }
  // Many words fill six lines of at most 64 characters, each ending on a word.
  Write("m.srt", Cue(words));
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.lines, 6u);
  for (uint32_t i = 0; i < 6; i++) {
    std::u16string l = Line(i);
    EXPECT_LE(l.size(), 64u);
    EXPECT_EQ(l.substr(0, 4), u"word") << i;
    EXPECT_NE(l.back(), u' ');
  }
  // The text past the sixth line is dropped with this message instead of failing the cue.
  EXPECT_TRUE(log.contains("Line Count is MAXIMUM COUNT!", CAPTION_TAG_HANDLER));
}

// A long word is cut every 64 characters; what follows it keeps its spaces,
// whichever character lands on the limit. Same layout for every format.
TEST_F(SubtitleTest, LongWordCutKeepsTheFollowingSpaces) {
  // wrap puts the same text into a minimal file of the format, so one table of expected lines
  // serves the three parsers. The lambdas capture nothing and therefore convert to plain function
  // pointers.
  struct Format {
    const char* name;
    const char* file;
    std::string (*wrap)(const std::string&);
  } formats[] = {
      {"subrip", "m.srt", [](const std::string& t) { return Cue(t); }},
      {"sami", "m.smi",
       [](const std::string& t) {
         return "<SAMI>\r\n<BODY>\r\n<SYNC Start=1000><P Class=ENCC>" + t + "\r\n</BODY>\r\n</SAMI>\r\n";
       }},
      {"ssa", "m.ssa",
       [](const std::string& t) {
         // The Format line names ten fields with Text last, so nine commas come before the text,
         // with the name and effect fields left empty.
         return std::string("[Script Info]\r\nScriptType: v4.00\r\n\r\n[Events]\r\n"
                            "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
                            "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0000,0000,0000,,") +
                t + "\r\n";
       }},
  };
  // Lines after the full ones of y, by what is left of the word (r < 64).
  auto tailWords = [](int r) -> std::vector<std::string> {
    std::string y(r, 'y');
    // The word ended exactly at the limit, so the space after it falls on the wrap and is skipped.
    if (r == 0) return {"words"};
    // Six is the space and the five letters: with r = 58 the line is exactly 64 and stays
    // together, with r = 59 it would be 65.
    if (r + 6 <= 64) return {y + " words"};
    return {y, "words"};  // "words" does not fit and moves whole
  };
  auto tailLetters = [](int r) -> std::vector<std::string> {
    std::string y(r, 'y');
    if (r == 0) return {"a b"};
    // The suffix takes four units, so 60 is the last length that keeps it on one line. At 61, "a"
    // ends at 63 and its space fills the line, which pushes "b" down.
    if (r <= 60) return {y + " a b"};
    if (r == 61) return {y + " a", "b"};
    return {y, "a b"};  // 62: "a" moves at the space; 63: the limit falls on "a"
  };
  struct Suffix {
    std::string text;
    std::vector<std::string> (*tail)(int);
  } suffixes[] = {{" words", +tailWords}, {" a b", +tailLetters}};
  for (const Format& fmt : formats) {
    for (const Suffix& sfx : suffixes) {
      // 64 to 127 covers each remainder from 0 to 63 once; 63 adds a word shorter than a line and
      // 128 to 130 add words with two full lines.
      for (int n = 63; n <= 130; n++) {
        SCOPED_TRACE(std::string(fmt.name) + " y*" + std::to_string(n) + sfx.text);
        // For n = 130 this gives two full lines and a remainder of 2, so the tail starts with
        // "yy"; for n = 63 there is no full line and the tail is the whole result.
        std::vector<std::string> want(n / 64, std::string(64, 'y'));
        for (const std::string& l : sfx.tail(n % 64)) want.push_back(l);
        Write(fmt.file, fmt.wrap(std::string(n, 'y') + sfx.text));
        ASSERT_EQ(Open(), 0);
        Frame f;
        ASSERT_TRUE(Next(&f));
        ASSERT_EQ(f.lines, want.size());
        std::string joined;
        for (size_t i = 0; i < want.size(); i++) {
          EXPECT_EQ(Line((uint32_t)i), U(want[i])) << i;
          joined += (i ? "\n" : "") + want[i];
        }
        EXPECT_EQ(f.text, joined);
        qvrSubtitle_close();
        // The formats use different file names, so a file left behind would still lie beside the
        // one the next format writes.
        std::remove((root.dir() + "/sdcard/movies/" + fmt.file).c_str());
      }
    }
  }
}

TEST(CaptionStrings, Str2Number) {
  // &H selects hexadecimal, anything else is read as decimal. Reading stops at the first character
  // that is no digit, so "12ab" gives 12 and "x1" gives 0. More than eight digits give 0 in either
  // base instead of a cut-off value.
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"&H00FF00", 65280}, {"12ab", 12},     {"x1", 0},          {"&H", 0},
      {"&Hff", 255},       {"&H123456789", 0}, {"123456789", 0}, {"12345678", 12345678},
      {"&HFFFFFFFF", 0xFFFFFFFFu}, {"", 0},
  };
  for (const Case& c : cases) {
    std::u16string u = U(c.text);
    EXPECT_EQ(DIVXCAPTPARS_Str2Number(reinterpret_cast<const uint16_t*>(u.data()), (int32_t)u.size()), c.value)
        << c.text;
  }
  std::u16string a = u"abc", b = u"abd";
  auto* pa = reinterpret_cast<const uint16_t*>(a.data());
  auto* pb = reinterpret_cast<const uint16_t*>(b.data());
  // Here 1 means equal and -1 different, unlike strcmp. The count limits the comparison: "abc" and
  // "abd" match over two units and differ at the third, and a count of 0 is a match.
  EXPECT_EQ(DIVXCAPTPARS_StrCmp(pa, pb, 2), 1);
  EXPECT_EQ(DIVXCAPTPARS_StrCmp(pa, pb, 3), -1);
  EXPECT_EQ(DIVXCAPTPARS_StrCmp(pa, pb, 0), 1);
  // Ignores case and reports a difference as 0, not -1. A count of 0 is no match here, the
  // opposite of DIVXCAPTPARS_StrCmp.
  EXPECT_EQ(Parse_StrCaseCmp("SubTitle", "SUBTITLE", 8), 1);
  EXPECT_EQ(Parse_StrCaseCmp("SubTitle", "SUBTITLX", 8), 0);
  EXPECT_EQ(Parse_StrCaseCmp("a", "a", 0), 0);
}

TEST(CaptionStrings, TagCommands) {
  // The commands write into the state this creates, so it must succeed before
  // pstDivxCaptionParserInfo is read.
  ASSERT_EQ(DIVX_CAPTION_Open(), 1);
  hu::LogCapture log;
  uint32_t v = 0x1234;
  EXPECT_EQ(Parse_TagCommand(E_TAGCMD_SET_FONT_COLOR, &v), 1);
  EXPECT_EQ(pstDivxCaptionParserInfo->usFontColor, 0x1234);
  v = 0x0004;
  EXPECT_EQ(Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &v), 1);
  v = 0x2000;
  EXPECT_EQ(Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &v), 1);
  // Modes add up instead of replacing one another: 0x0004 and then 0x2000 leave 0x2004.
  EXPECT_EQ(pstDivxCaptionParserInfo->uiDisplayMode, 0x2004u);
  EXPECT_EQ(Parse_TagCommand(E_TAGCMD_SET_FONT_SIZE, nullptr), -1);
  EXPECT_TRUE(log.contains("E_TAGCMD_SET_FONT_SIZE - No Parameter!"));
  EXPECT_EQ(Parse_TagCommand(9, &v), -1);
  EXPECT_TRUE(log.contains("Unknown Tag Command! (9)"));
  // A new line needs no value, so a null parameter is accepted here while the font size command
  // refuses it.
  EXPECT_EQ(Parse_TagCommand(E_TAGCMD_NEW_LINE, nullptr), 1);
  DIVX_CAPTION_Close();
  EXPECT_EQ(DivxCaptionParser_Create_MemoryBuffers(0, 6, 10), -1);
}

}  // namespace
