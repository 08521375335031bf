// SubRip cues, their markup and the seek.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

// Writes SubRip files, opens them and checks the cues that come back: times, text after markup,
// line counts, log messages and the position after a seek. The flow is Write, Open, then Next for
// one cue or All for the rest, with a close before another file is opened. Frames are taken from a
// read position that each Next moves on and qvrSubtitle_seek resets, so the order of the calls
// matters. The last test feeds damaged and oversized files and checks only limits and return
// values.
const char kThree[] =
    "1\r\n00:00:01,000 --> 00:00:04,500\r\nHello\r\nWorld\r\n\r\n"
    "2\r\n00:00:05,000 --> 00:00:06,000\r\nSecond\r\n\r\n"
    "3\r\n00:01:07,250 --> 01:00:08,000\r\nThird\r\n\r\n";

std::string Lf(std::string s) {
  std::string o;
  for (char c : s)
    if (c != '\r') o.push_back(c);
  return o;
}

TEST_F(SubtitleTest, SubRipCuesWithEitherLineEnd) {
  // Both spellings of the file must give identical cues, so the checks below are shared.
  for (const std::string& file : {std::string(kThree), Lf(kThree)}) {
    Write("m.srt", file);
    ASSERT_EQ(Open(), 0);
    std::vector<Frame> v = All();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].start, 1000);
    EXPECT_EQ(v[0].end, 4500);
    EXPECT_EQ(v[0].lines, 2u);
    EXPECT_EQ(v[0].text, "Hello\nWorld");
    EXPECT_EQ(v[0].slot, 0u);
    EXPECT_EQ(v[1].text, "Second");
    EXPECT_EQ(v[2].start, 67250);
    // 01:00:08,000 is 3600000 + 8000 ms.
    EXPECT_EQ(v[2].end, 3608000);
    // After the last cue there is none, again and again.
    Frame f;
    EXPECT_FALSE(Next(&f));
    EXPECT_FALSE(Next(&f));
    EXPECT_FALSE(log.contains("Failed in caption file parsing!"));
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SubRipTextAndMarkup) {
  // An entity ends at a semicolon or a space: "&lt x" becomes "< x", while "&amp" directly before
  // a tag stays as written. A "<" that turns out not to start a tag is kept as text, and a second
  // "<" starts the attempt again, so "x<<i>y</i>" gives "x<y".
  struct Case {
    const char* name;
    std::string text;
    std::string out;
    uint32_t lines;
  } cases[] = {
      {"markup and entity", "It's <i>fine</i> &amp; good", "It's fine & good", 1},
      {"br tag", "Hello<br>World", "Hello\nWorld", 2},
      {"font colour", "<font color=\"#ff0000\">Red</font> text", "Red text", 1},
      {"unknown tag dropped", "a<blink>b", "ab", 1},
      {"not a tag", "a < b", "a < b", 1},
      {"not a tag before a line end", "a <b\r\nc", "a <b\nc", 2},
      {"bracket restarts a tag", "x<<i>y</i>", "x<y", 1},
      {"bracket before a break", "x<<br>y", "x<\ny", 2},
      {"unknown entity", "&nosuch; &x", "&nosuch; &x", 1},
      {"entity before a tag", "&amp<i>x</i>", "&ampx", 1},
      {"entity ended by a space", "&lt x", "< x", 1},
      {"entity ended by another", "&&amp;", "&&", 1},
      {"long entity", "&abcdefghijklmnop;", "&abcdefghijklmnop;", 1},
      {"numeric entity", "&#8364;5", "\xC2\x80" "5", 1},
      {"NUL ignored", std::string("a\0b", 3), "ab", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a UTF-8 mark so that the euro sign has one spelling
    Write("m.srt", "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + c.text + "\r\n\r\n");
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    std::string want = c.out;
    // The file carries the UTF-8 mark, so character 8364 (U+20AC) comes back as its three UTF-8
    // bytes.
    if (std::string(c.name) == "numeric entity") want = "\xE2\x82\xAC" "5";
    EXPECT_EQ(f.text, want);
    EXPECT_EQ(f.lines, c.lines);
    EXPECT_EQ(pstDivxCaptionParserInfo->uiDisplayMode, 0u);  // every tag was closed
    qvrSubtitle_close();
  }
  // Unknown tags stay in the text when asked for.
  Write("m.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\na<blink>b\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  // Set after the open and before the first Next; the cue fetched after it already follows the
  // option.
  DIVXCAPTPARS_Set_ParsingOption(CAPTION_OPTION_KEEP_UNKNOWN_TAGS);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "a<blink>b");
}

TEST_F(SubtitleTest, SubRipTimeLines) {
  // Numbers are taken in the order they appear, whatever stands between them. With the first
  // milliseconds missing, the hour 00 of the end time fills that place, and the end is read as
  // hour 0, minute 4, second 500, or 740000 ms. A number too large for the result is held at the
  // int32_t maximum without a log message.
  struct Case {
    const char* name;
    const char* time;
    int32_t start, end;
    bool logged;
  } cases[] = {
      {"missing milliseconds", "00:00:01 --> 00:00:04,500", 1000 + 0, 4 * 60000 + 500 * 1000, true},
      {"saturating", "99999999999:00:00,000 --> 00:00:04,500", 2147483647, 4500, false},
      {"extra number", "00:00:01,000 --> 00:00:04,500 X1:2", 1000, 4500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A message left by an earlier case would otherwise satisfy the log check of this one.
    log.clear();
    Write("m.srt", std::string("1\r\n") + c.time + "\r\ntext\r\n\r\n");
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.end, c.end);
    EXPECT_EQ(f.text, "text");
    EXPECT_EQ(log.contains("SUBRIP PTS FORMAT is BAD!", CAPTION_TAG_PARSER), c.logged);
    qvrSubtitle_close();
  }
  // Comes from the last case, whose log was not cleared: eight numbers of the two times plus the 1
  // and 2 of "X1:2".
  EXPECT_TRUE(log.contains("Number Argument = [10]"));
}

TEST_F(SubtitleTest, SubRipBrokenAndOddCues) {
  // An index with garbage, a cue without text, a cue at the end without an empty line.
  Write("m.srt",
        "\r\n\r\n1x\r\n2\r\n00:00:01,000 --> 00:00:02,000\r\n\r\n"
        "3\r\n00:00:03,000 --> 00:00:04,000\r\nlast");
  ASSERT_EQ(Open(), 0);
  std::vector<Frame> v = All();
  // The line "1x" yields no cue, only the log message for the "x". The cue without text is still a
  // frame, with zero lines.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].start, 1000);
  EXPECT_EQ(v[0].lines, 0u);
  EXPECT_EQ(v[1].start, 3000);
  EXPECT_EQ(v[1].text, "last");
  EXPECT_TRUE(log.contains("Unexpected Character! (0x78)"));
  qvrSubtitle_close();
  // A CR that is not followed by LF.
  Write("m.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nab\rcd\r\n\r\n");
  ASSERT_EQ(Open(), 0);
  v = All();
  ASSERT_EQ(v.size(), 1u);
  // A CR by itself still breaks the line, and is logged as well.
  EXPECT_EQ(v[0].text, "ab\ncd");
  EXPECT_TRUE(log.contains("CR + LF is Bad!"));
}

TEST_F(SubtitleTest, SubRipSeek) {
  Write("m.srt", kThree);
  ASSERT_EQ(Open(), 0);
  // A seek gives the last cue that starts at or before T, even when that cue has already ended:
  // 4600 lies in the gap after 4500 and gives 1000, while 5000 gives the cue at 5000 itself. Times
  // before the first cue give the first. The steps share one read position, so they can't be
  // reordered; the seek to 4600 also shows that reading resumes after the end was reached.
  struct Step {
    int32_t seek;      // -1: no seek
    int32_t next;      // start of the next frame, -1 none
  } steps[] = {
      {-1, 1000}, {-1, 5000}, {2000, 1000},  {-1, 5000},  {5500, 5000}, {-1, 67250},
      {500, 1000}, {0, 1000}, {99999999, 67250}, {-1, -1}, {-1, -1},   {4600, 1000},
      {5000, 5000}, {-1, 67250},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.seek >= 0) {
      EXPECT_EQ(qvrSubtitle_seek(s.seek), 0);
    }
    Frame f;
    if (s.next < 0) {
      EXPECT_FALSE(Next(&f));
    } else {
      ASSERT_TRUE(Next(&f));
      EXPECT_EQ(f.start, s.next);
    }
  }
}

TEST_F(SubtitleTest, SubRipHostileFiles) {
  std::string longLine(200000, 'x');
  std::string longTag = "<" + std::string(5000, 'a');
  std::string attrs = "<font";
  for (int i = 0; i < 2000; i++) attrs += " color=red";
  attrs += ">";
  std::string entities;
  for (int i = 0; i < 500; i++) entities += "&eacute;&#9;&#;&lt";
  // Ends the file after two bytes of a three-byte UTF-8 character.
  std::string truncated = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nab\xE2\x82";
  // Five thousand digits stand where the time line is expected.
  std::string timeLine = "1\r\n" + std::string(5000, '1') + "\r\nx\r\n\r\n";
  std::string tags;
  for (int i = 0; i < 300; i++) tags += "<b><i>x";
  std::vector<std::string> files = {
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + longLine + "\r\n\r\n",
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + longTag + "\r\n\r\n",
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + longTag + ">\r\n\r\n",
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + attrs + "x\r\n\r\n",
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + entities + "\r\n\r\n",
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + tags + "\r\n\r\n",
      truncated,
      timeLine,
      longLine,
      "1",
      std::string(3000, '\n'),
      std::string("\xFF\xFE", 2) + std::string(3, 'a'),  // odd UTF-16
      std::string(70000, '\xB0'),
  };
  int i = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(i++);
    Write("m.srt", file);
    ASSERT_EQ(Open(), 0);
    std::vector<Frame> v = All();
    for (const Frame& f : v) {
      // However long the input, a frame has at most 6 lines and 2048 bytes of text. How many
      // frames a file gives is left open.
      EXPECT_LE(f.lines, 6u);
      EXPECT_LE(f.text.size(), 2048u);
    }
    // The seek has to succeed even for a file that holds no cue, such as the one made of line ends
    // only.
    EXPECT_EQ(qvrSubtitle_seek(1500), 0);
    // The frames are dropped; this checks that reading from the new position comes to an end.
    All();
    qvrSubtitle_close();
  }
}

}  // namespace
