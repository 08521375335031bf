// Output text of a frame in the file's character set.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

std::string Utf8(const std::u16string& u, int32_t size) {
  std::string out(size > 0 ? (size_t)size : 1, '\x55');
  int32_t n = _UnicodeToUTF8(reinterpret_cast<const uint16_t*>(u.data()), (int32_t)u.size(),
                             reinterpret_cast<uint8_t*>(out.data()), size);
  if (size > 0) {
    EXPECT_EQ(out[(size_t)n], '\0');
  }
  return out.substr(0, (size_t)n);
}

TEST(CaptionOutput, UnicodeToUtf8) {
  struct Case {
    std::u16string in;
    int32_t size;
    std::string out;
  } cases[] = {
      {u"abc", 10, "abc"},
      {u"\u00E9\u20AC", 10, "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", 10, "\xF0\x9F\x98\x80"},
      {u"\U0001F600", 4, ""},  // four bytes and the NUL do not fit
      {u"a\u20AC", 4, "a"},
      {u"ab", 2, "a"},
      {u"ab", 0, ""},
      {u"\xD83D" u"x", 10, "\xEF\xBF\xBDx"},  // a lone high surrogate is no character
      {u"a\xDE00", 10, "a\xEF\xBF\xBD"},       // nor a lone low one
      {u"a\U0001F600", 5, "a"},                   // a pair is never cut in two
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(c.in, c.size), c.out) << c.size;
}

TEST_F(SubtitleTest, SixLinesOfDoubleByteTextStayWithinTheText) {
  // Code-page text: 6 lines of 64 two-byte characters, and more lines dropped.
  std::string line;
  for (int i = 0; i < 64; i++) line += "\xB0\xA1";
  std::string text;
  for (int i = 0; i < 8; i++) text += line + "\r\n";
  Write("m.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text + "\r\n");
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 1);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.lines, 6u);
  EXPECT_EQ(f.text.size(), 6u * 128 + 5);
  EXPECT_EQ(f.text.substr(0, 129), line + "\n");
  qvrSubtitle_close();

  // The same in UTF-8 (three bytes each) and UTF-16.
  std::string u8line;
  for (int i = 0; i < 64; i++) u8line += "\xE4\xB8\x80";
  text.clear();
  for (int i = 0; i < 8; i++) text += u8line + "\r\n";
  Write("m.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text + "\r\n");
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 3);
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.lines, 6u);
  EXPECT_EQ(f.text.size(), 6u * 192 + 5);
}

TEST_F(SubtitleTest, OutputAssemblyStopsAtTheTextLimit) {
  // Lines as long as the line buffer allows, straight into the assembly.
  Write("m.srt", "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nx\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  CaptionLineBuffer& lb = g_astCaptionLineBuffer[0];
  for (uint32_t i = 0; i < 6000; i++) lb.pusBuffer[i] = 0x4E00;
  lb.uiLineCount = 6;
  for (uint32_t i = 0; i < 6; i++) lb.astLine[i] = {i * 1000, 400, 400};
  for (uint32_t cs : {1u, 2u, 3u}) {
    pstDivxCaptionParserInfo->stOutput.uiCharSet = cs;
    Display_LineBitmapDataToDisplayBuffer(0);
    const CaptionFrameOutput& o = pstDivxCaptionParserInfo->stOutput;
    EXPECT_LE(o.uiTextLength, 2047u) << cs;
    EXPECT_GE(o.uiLineCount, 1u) << cs;
    EXPECT_LT(o.uiLineCount, 6u) << cs;
  }
}

}  // namespace

namespace {

TEST_F(SubtitleTest, CombinedOutputOfTheSelectedSlots) {
  Write("m.srt",
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n"
        "2\r\n00:00:03,000 --> 00:00:04,000\r\nThere\r\n\r\n"
        "3\r\n00:00:05,000 --> 00:00:06,000\r\nLast\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(DIVX_CAPTION_ParsingProcessEx(), 2);
  const CaptionFrameOutput& o = pstDivxCaptionParserInfo->stOutput;
  EXPECT_EQ(o.iStartMs, 1000);
  EXPECT_EQ(o.iEndMs, 2000);
  EXPECT_EQ(o.uiLineCount, 1u);
  EXPECT_EQ(o.uiTextLength, 5u + 2);  // room for a terminator
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.aucText)), "Hello");
  EXPECT_EQ(DIVX_CAPTION_PreParsingProcessEx(0), 2);  // parses "There" without output
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "Last");
  EXPECT_EQ(DIVX_CAPTION_ParsingProcessEx(), -2);
  EXPECT_EQ(DIVX_CAPTION_PreParsingProcessEx(0), 2);
}

}  // namespace
