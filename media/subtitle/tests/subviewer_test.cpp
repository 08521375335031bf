// SubViewer header, captions and seek.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

// Starts with the UTF-8 byte order mark. The style fields stand after [SUBTITLE], several on one
// line with commas between them.
const char kHeader[] =
    "\xEF\xBB\xBF[INFORMATION]\r\n[TITLE]A film\r\n[AUTHOR]\r\n[END INFORMATION]\r\n"
    "[SUBTITLE]\r\n[COLF]&HFF8000,[STYLE]no,[SIZE]18,[FONT]Tahoma\r\n";

TEST_F(SubtitleTest, SubViewerCaptions) {
  // The four captions differ in shape: a [br] inside a line, two real lines, no text at all, and a
  // last one that ends with the file instead of an empty line.
  Write("m.sub", std::string(kHeader) +
                     "00:00:01.50,00:00:03.00\r\nHello[br]World\r\n\r\n"
                     "00:00:04.00,00:00:05.25\r\nOne line\r\nand another\r\n\r\n"
                     "01:02:03.04,01:02:04.00\r\n\r\n"
                     "00:10:00.00,00:10:01.00\r\nend of file");
  ASSERT_EQ(Open(), 0);
  const CaptionSubViewerData& sv = pstDivxCaptionParserInfo->stSubViewer;
  EXPECT_EQ(sv.uiColor, 0xFF8000u);
  EXPECT_EQ(sv.uiSize, 18u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(sv.ausFontName), sv.uiFontNameLen), u"Tahoma");
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 4u);
  // The last field of a time is hundredths of a second, so 01.50 becomes 1500 ms. For 01:02:03.04
  // the sum is 3600000 + 120000 + 3000 + 40 = 3723040.
  EXPECT_EQ(v[0].start, 1500);
  EXPECT_EQ(v[0].end, 3000);
  EXPECT_EQ(v[0].lines, 2u);
  EXPECT_EQ(v[0].text, "Hello\nWorld");
  EXPECT_EQ(v[1].end, 5250);
  EXPECT_EQ(v[1].text, "One line\nand another");
  EXPECT_EQ(v[2].start, 3723040);
  // A caption without text is still delivered as a frame, with its times and 0 lines.
  EXPECT_EQ(v[2].lines, 0u);
  EXPECT_EQ(v[3].text, "end of file");
  Frame f;
  EXPECT_FALSE(Next(&f));
  EXPECT_FALSE(log.contains("OOPS"));
}

TEST_F(SubtitleTest, SubViewerBadTimeSkipsToTheNextEmptyLine) {
  struct Case {
    const char* name;
    const char* time;
  } cases[] = {
      {"one hour digit", "1:00:00.00,00:00:02.00"},
      {"digit beyond the eighth", "00:00:00.000,00:00:02.00"},
      {"colon in the wrong place", "000:00:00.00,00:00:02.00"},
      {"line end before the second time", "00:00:01.00,00:00"},
      {"letter", "00:00:0x.00,00:00:02.00"},
  };
  // A time has eight digits with its separators in fixed places, so 1:00:00.00 fails at its first
  // colon and 00:00:00.000 at its ninth digit. The parser then drops everything up to the next
  // empty line, "skipped" included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message of the pass before would otherwise satisfy the check for this one.
    log.clear();
    Write("m.sub", std::string("[SUBTITLE]\r\n") + c.time + "\r\nskipped\r\n\r\n00:00:05.00,00:00:06.00\r\nkept\r\n\r\n");
    ASSERT_EQ(Open(), 0);
    std::vector<Frame> v = All();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].start, 5000);
    EXPECT_EQ(v[0].text, "kept");
    EXPECT_TRUE(log.contains("FrameParser_SubViewer() - OOPS!! ERROR!!", CAPTION_TAG_PARSER));
    qvrSubtitle_close();
  }
}

// A spare empty line between captions, or a bad time line followed by one
// more empty line than it needs, loses no good caption after it; a seek
// finds that caption too.
TEST_F(SubtitleTest, SubViewerGoodCaptionAfterABadOneIsKept) {
  struct Case {
    const char* name;
    std::string between;
  } cases[] = {
      {"spare empty line", "00:00:01.00,00:00:02.00\r\nfirst\r\n\r\n\r\n"},
      {"two spare empty lines", "00:00:01.00,00:00:02.00\r\nfirst\r\n\r\n\r\n\r\n"},
      {"bad time then a spare empty line", "1:00:00.00,00:00:02.00\r\nskipped\r\n\r\n\r\n"},
      {"empty line first", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.sub", "[SUBTITLE]\r\n" + c.between + "00:00:05.00,00:00:06.00\r\nkept\r\n\r\n");
    ASSERT_EQ(Open(), 0);
    std::vector<Frame> v = All();
    // The number of frames differs by case: the first two also deliver "first", the others don't.
    // The last frame is the common ground, and back() needs a vector that isn't empty.
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back().start, 5000);
    EXPECT_EQ(v.back().text, "kept");
    // 5500 lies inside the caption from 5000 to 6000, so the seek has to get past the same spare
    // lines as the plain read.
    EXPECT_EQ(qvrSubtitle_seek(5500), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.text, "kept");
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SubViewerHeaderValues) {
  // Longer than the font field, to see the name cut and not refused. The other values are damaged
  // instead: a size of "1x" gives 0 and not 1, and a colour one unit short gives 0.
  std::string longFont(300, 'F');
  Write("m.sub", "junk line\r\n[DELAY]250\r\n[NOSUCH]x\r\n[SUBTITLE]\r\n[FONT]" + longFont +
                     "\r\n[SIZE]1x\r\n[COLF]&H00FF0\r\n00:00:01.00,00:00:02.00\r\nx\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  const CaptionSubViewerData& sv = pstDivxCaptionParserInfo->stSubViewer;
  EXPECT_EQ(sv.iDelay, 250);
  EXPECT_EQ(sv.uiSize, 0u);   // not all digits
  EXPECT_EQ(sv.uiColor, 0u);  // not eight units
  EXPECT_EQ(sv.uiFontNameLen, (uint32_t)CAPTION_SUBVIEWER_FONT_UNITS);  // cut to the field
  EXPECT_TRUE(log.contains("Unknown caption field!"));
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.start, 1000);  // the delay changes no frame time
  EXPECT_EQ(f.end, 2000);
}

TEST_F(SubtitleTest, SubViewerBracketsAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string out;
  } cases[] = {
      {"lower-case br", "a[br]b", "a\nb"},
      {"other bracket", "a[b]c", "a[b]c"},
      {"bracket restarts", "a[[BR]b", "a[\nb"},
      {"bracket at the line end", "a[B\r\nc", "a[B\nc"},
      {"spaces", "a  \t b  ", "a b"},
      {"NUL", std::string("AB\0CD", 5), "ABCD"},
  };
  // In "a[[BR]b" the second bracket starts a new tag, so the first comes out as text and [BR]
  // still breaks the line. An unfinished "[B" at a line end is text as well. Runs of spaces and
  // tabs shrink to one space and vanish at the end. The NUL case passes its length of 5, since a
  // plain C string would stop after "AB".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.sub", "[SUBTITLE]\r\n00:00:01.00,00:00:02.00\r\n" + c.text + "\r\n\r\n");
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.text, c.out);
    qvrSubtitle_close();
  }
  // LF line ends are logged at every line and still read.
  Write("m.sub", "[SUBTITLE]\n00:00:01.00,00:00:02.00\nHello\nthere\n\n00:00:03.00,00:00:04.00\nx\n\n");
  ASSERT_EQ(Open(), 0);
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].text, "Hello\nthere");
  EXPECT_GE(log.find("CR + LF is Bad!").size(), 4u);
}

// Seek position and reading position carry over from step to step, so the order of the table
// matters. A seek of -1 means read on without seeking, and a null text means that the end is
// reached.
TEST_F(SubtitleTest, SubViewerSeek) {
  Write("m.sub", std::string(kHeader) +
                     "00:00:01.00,00:00:02.00\r\nA\r\n\r\n"
                     "00:00:03.00,00:00:04.00\r\nB\r\n\r\n"
                     "00:00:05.00,00:00:06.00\r\nC\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  struct Step {
    int32_t seek;
    const char* next;
  } steps[] = {{-1, "A"}, {3500, "B"}, {-1, "C"}, {-1, nullptr}, {1500, "A"}, {0, "A"}, {5000, "C"},
               {100, "A"}, {-1, "B"}};
  int i = 0;
  // 3500 falls inside B and gives B; 5000 is exactly the start of C and gives C; 0 and 100 lie
  // before the first caption and give A. The seek to 1500 comes right after the end was hit, so
  // reading must be able to resume from there.
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.seek >= 0) {
      EXPECT_EQ(qvrSubtitle_seek(s.seek), 0);
    }
    Frame f;
    if (!s.next) {
      EXPECT_FALSE(Next(&f));
    } else {
      ASSERT_TRUE(Next(&f));
      EXPECT_EQ(f.text, s.next);
    }
  }
}

TEST_F(SubtitleTest, SubViewerHostileFiles) {
  std::string longLine(100000, 'y');
  std::string brackets;
  // Makes 9000 bytes of tags that open and never close.
  for (int i = 0; i < 3000; i++) brackets += "[B[";
  std::vector<std::string> files = {
      "[SUBTITLE]\r\n00:00:01.00,00:00:02.00\r\n" + longLine + "\r\n\r\n",
      "[SUBTITLE]\r\n00:00:01.00,00:00:02.00\r\n" + brackets + "\r\n\r\n",
      "[SUBTITLE]" + longLine,
      "[" + longLine + "]" + longLine + "\r\n[SUBTITLE]\r\n",
      "[SUBTITLE]\r\n" + std::string(5000, '0'),
      "[SUBTITLE]\r\n99:99:99.99,99:99:99.99\r\nx",
      "[SUBTITLE]\r\n00:00:01.00,00:00:02.00\r\n\xC3",
  };
  int i = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(i++);
    Write("m.sub", file);
    // A refusal is an accepted answer for these files. What counts is that an opened one stays
    // within 6 lines and 2048 bytes a frame.
    if (Open() != 0) continue;
    for (const Frame& f : All()) {
      EXPECT_LE(f.lines, 6u);
      EXPECT_LE(f.text.size(), 2048u);
    }
    EXPECT_EQ(qvrSubtitle_seek(1500), 0);
    // Reads again from the place the seek found, so the limits of the stream are met a second time
    // from another position.
    All();
    qvrSubtitle_close();
  }
}

}  // namespace

namespace {

TEST_F(SubtitleTest, SubViewerWithAByteOrderMark) {
  // The two bytes C3 A9 are one letter in UTF-8 and must come out as they went in. The escape
  // before "t" ends there because t is no hex digit.
  Write("m.sub", "\xEF\xBB\xBF[SUBTITLE]\r\n00:00:01.00,00:00:02.00\r\n\xC3\xA9t\xC3\xA9\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 3);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "\xC3\xA9t\xC3\xA9");
}

}  // namespace
