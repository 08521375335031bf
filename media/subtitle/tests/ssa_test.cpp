// SSA scripts: events by start time, styles, override blocks and the seek.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

// Builds SSA scripts from a style section and Dialogue lines, opens them and checks the order,
// times, text and look of the events that come back. Dlg() writes one event, and Write, Open and
// then Next or All carry it through the parser. The display mode and font colour are shared state
// in pstDivxCaptionParserInfo that follows the frame fetched last, so they are read after Next and
// before the close. Tests that check the colour set a base colour of 0 before they open the file.
// The last two tests use 100,000 events and 100,000 styles.
const char kStyles[] =
    "[Script Info]\r\nTitle: Demo\r\nScriptType: v4.00\r\n\r\n"
    "[v4 Styles]\r\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
    "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\r\n"
    "Style: Default,Arial,20,16711680,65535,65535,-2147483640,-1,0,1,3,0,2,30,30,30,0,0\r\n"
    "Style: TopLeft,Arial,0,255,0,0,0,0,1,0,0,0,5,0,0,0,0,0\r\n\r\n"
    "[Events]\r\n"
    "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// The fields follow the Format line of kStyles: nine of them come before the text, with Name and
// Effect left empty. An event placed elsewhere in the file needs the same count of commas.
std::string Dlg(const std::string& start, const std::string& end, const std::string& text,
                const std::string& style = "Default") {
  return "Dialogue: Marked=0," + start + "," + end + "," + style + ",,0000,0000,0000,," + text + "\r\n";
}

// Drops every CR, which turns the CR LF line ends of a script into plain LF.
std::string Lf(std::string s) {
  std::string o;
  for (char c : s)
    if (c != '\r') o.push_back(c);
  return o;
}

TEST_F(SubtitleTest, SsaEventsSortedWithEitherLineEnd) {
  std::string file = std::string(kStyles) + Dlg("0:00:05.00", "0:00:06.00", "third") +
                     Dlg("0:00:01.50", "0:00:02.00", "first") + Dlg("0:00:00.00", "0:00:09.00", "never") +
                     Dlg("0:00:03.00", "0:00:04.00", "second a") + Dlg("0:00:03.00", "0:00:04.50", "second b") +
                     Dlg("1:02:03.04", "1:02:04.00", "last");
  for (const std::string& f : {file, Lf(file)}) {
    Write("m.ssa", f);
    ASSERT_EQ(Open(), 0);
    std::vector<Frame> v = All();
    // Six events are written and five come out: the one that starts at 0:00:00.00 is left out.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].text, "first");
    EXPECT_EQ(v[0].start, 1500);
    EXPECT_EQ(v[0].end, 2000);
    EXPECT_EQ(v[1].text, "second a");  // equal starts keep file order
    EXPECT_EQ(v[2].text, "second b");
    EXPECT_EQ(v[2].end, 4500);
    EXPECT_EQ(v[3].text, "third");
    // 1:02:03.04 is 3600000 + 120000 + 3000 + 40 ms.
    EXPECT_EQ(v[4].start, 3723040);
    EXPECT_FALSE(log.contains("Failed in caption file parsing!"));
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SsaTimeNeedsSevenDigits) {
  // Only the digits are counted, not the separators: "0-00-02-50" has seven and gives 2500. Eight
  // digits ("00:00:01.00") or six ("0:00:01.0") give 0, the same value as a real time of zero.
  struct Case {
    const char* field;
    int32_t ms;
  } cases[] = {
      {"0:00:01.00", 1000}, {"1:00:00.01", 3600010}, {"9:59:59.99", 35999990},
      {"00:00:01.00", 0},   {"0:00:01.0", 0},       {"0-00-02-50", 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::u16string u = U(c.field);
    EXPECT_EQ(Parse_SSAPTS(reinterpret_cast<const uint16_t*>(u.data()), (int32_t)u.size()), c.ms);
  }
  EXPECT_TRUE(log.contains("SSA PTS FORMAT is BAD! Number Argument = [8]"));
}

TEST_F(SubtitleTest, SsaStylesAndOverrides) {
  // The style "NoSuch" matches nothing in kStyles, so those rows show what the override block does
  // by itself. The mode is the state after the whole text has been read: in the reset row it ends
  // at 0 although Default had set bold and an alignment, while the colour of the style stays.
  struct Case {
    const char* name;
    std::string style;
    std::string text;
    std::string out;
    uint32_t lines;
    uint32_t mode;
    uint16_t color;
  } cases[] = {
      // Default: Alignment 2, Bold -1, PrimaryColour 0xFF0000 taken as RRGGBB.
      {"default style", "Default", "plain", "plain", 1, 0x0020 | 0x0004, 0xF800},
      {"alignment 5 italic", "TopLeft", "x", "x", 1, 0x0030 | 0x2000 | 0x0008, 0x001F},
      {"bold block", "NoSuch", "{\\b1}bold", "bold", 1, 0x0004, 0},
      {"first tag only", "NoSuch", "{\\b1\\i1}x", "x", 1, 0x0004, 0},
      {"italic", "NoSuch", "{\\i1}x", "x", 1, 0x0008, 0},
      {"colour", "NoSuch", "{\\c&H0000FF&}x", "x", 1, 0, 0x001F},
      {"align right", "NoSuch", "{\\a3}x", "x", 1, 0x0040, 0},
      {"reset", "Default", "a{\\r}b", "ab", 1, 0, 0xF800},
      {"new line", "NoSuch", "one\\Ntwo", "one\ntwo", 2, 0, 0},
      {"lower-case new line", "NoSuch", "one\\ntwo", "one\ntwo", 2, 0, 0},
      {"other escape", "NoSuch", "a\\hb", "a\\hb", 1, 0, 0},
      {"bad block", "NoSuch", "a{x}b", "ab", 1, 0, 0},
      {"colour without close", "NoSuch", "{\\c&H0000FF}x", "x", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("m.ssa", std::string(kStyles) + Dlg("0:00:01.00", "0:00:02.00", c.text, c.style));
    // Sets the colour an event keeps when neither its style nor a block gives one. Without it the
    // rows that expect 0 would depend on whatever colour was set before.
    DIVXCAPT_SetFontColor(0);
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.text, c.out);
    EXPECT_EQ(f.lines, c.lines);
    // Valid only after Next, which is where the style and the blocks of the event take effect.
    EXPECT_EQ(pstDivxCaptionParserInfo->uiDisplayMode, c.mode);
    EXPECT_EQ(pstDivxCaptionParserInfo->usFontColor, c.color);
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SsaAlignmentBits) {
  // The mode is put together from two parts of the number. 1, 2 and 3 give 0x0030, 0x0020 and
  // 0x0060; adding 4 also sets 0x2000 and adding 8 sets 0x4000. So 6 = 4 + 2 gives 0x2020, and 9 =
  // 8 + 1 gives 0x4030.
  struct Case {
    int alignment;
    uint32_t mode;
  } cases[] = {{1, 0x0030}, {2, 0x0020}, {3, 0x0060}, {6, 0x2020}, {9, 0x4030}, {10, 0x4020}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    // There is no Format line here, so the values count by position: the alignment is the 13th.
    Write("m.ssa", "[v4 Styles]\r\nStyle: S,F,0,0,0,0,0,0,0,0,0,0," + std::to_string(c.alignment) +
                       ",0,0,0,0,0\r\n[Events]\r\n" + Dlg("0:00:01.00", "0:00:02.00", "x", "S"));
    ASSERT_EQ(Open(), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(pstDivxCaptionParserInfo->uiDisplayMode, c.mode);
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SsaPlusStylesSectionIsSkipped) {
  Write("m.ssa",
        "[V4+ Styles]\r\nStyle: Default,Arial,20,255,0,0,0,-1,0,0,0,0,2,0,0,0,0,0\r\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,hidden\r\n"
        "[Events]\r\n" +
            Dlg("0:00:03.00", "0:00:04.00", "shown"));
  ASSERT_EQ(Open(), 0);
  // Neither the style nor the Dialogue line of the skipped section is taken.
  EXPECT_EQ(pstDivxCaptionParserInfo->stSsa.uiStyleCount, 0u);
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].text, "shown");
  // Had the Default style been read, its bold and alignment 2 would show here as 0x0024.
  EXPECT_EQ(pstDivxCaptionParserInfo->uiDisplayMode, 0u);
}

TEST_F(SubtitleTest, SsaSeek) {
  std::string file = std::string(kStyles);
  for (int i = 1; i <= 5; i++)
    file += Dlg("0:00:0" + std::to_string(i * 2) + ".00", "0:00:0" + std::to_string(i * 2 + 1) + ".00",
                "c" + std::to_string(i));
  Write("m.ssa", file);
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "c1");
  // Forward seeks land on the first event after T.
  ASSERT_EQ(qvrSubtitle_seek(5000), 0);
  // The last frame was c1 at 2000, so a seek to 5000 goes forward, past c2 at 4000 to c3 at 6000.
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "c3");
  // Backward seeks land on the last event before T.
  ASSERT_EQ(qvrSubtitle_seek(5000), 0);
  // The same target now lies behind the last frame, c3, so the seek goes backward and gives c2.
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "c2");
  // No event starts before 0, so the seek falls back to the first one.
  ASSERT_EQ(qvrSubtitle_seek(0), 0);
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "c1");
}

TEST_F(SubtitleTest, SsaOverlongInputStaysInBounds) {
  std::string longName(120, 'N');
  std::string longBlock = "{\\c&H" + std::string(600, 'F') + "&}";
  // The name and font fields, the colour in the first two events and the style field of the third
  // are all far longer than a normal script has.
  std::string file = "[v4 Styles]\r\nStyle: " + longName + "," + longName +
                     ",20,255,0,0,0,0,0,0,0,0,2,0,0,0,0,0\r\n[Events]\r\n" +
                     Dlg("0:00:01.00", "0:00:02.00", longBlock + "x", longName) +
                     Dlg("0:00:03.00", "0:00:04.00", "{\\c&H" + std::string(40, '0') + "&}y") +
                     Dlg("0:00:05.00", "0:00:06.00", "z", std::string(200, 'S'));
  // Then a long stretch without any line end.
  file += std::string(200000, 'a');
  Write("m.ssa", file);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(pstDivxCaptionParserInfo->stSsa.uiStyleCount, 1u);
  std::vector<Frame> v = All();
  // The 200,000 characters after the last event add no frame.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].text, "y");
  EXPECT_TRUE(log.contains("Too Long Color Name!"));
  EXPECT_EQ(v[2].text, "z");
  // The name is kept cut to its field.
  auto* name = static_cast<const uint16_t*>(pstDivxCaptionParserInfo->stSsa.pStyleList);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), U(std::string(50, 'N')));
}

// "H:MM:SS.CC" of a time in milliseconds (a multiple of 10).
std::string Time(int32_t ms) {
  char b[16];
  // The hour is a single digit because a time needs exactly seven digits, which holds for times
  // below ten hours. 3723040 gives "1:02:03.04".
  snprintf(b, sizeof b, "%d:%02d:%02d.%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms / 10 % 100);
  return b;
}

// 100,000 events written latest first, two to each start time: they come
// out by start time, and the two of a time in file order.
TEST_F(SubtitleTest, SsaManyEventsOutOfOrder) {
  constexpr int kEvents = 100000;
  // Positions 0 and 1 start at 1000000 ms and the last two at 20 ms. The earliest start must not
  // be 0, since such an event would be left out.
  auto startOf = [](int i) { return (kEvents / 2 - i / 2) * 20; };  // file position i
  std::string file = kStyles;
  file.reserve(file.size() + kEvents * 80);
  char line[128];
  for (int i = 0; i < kEvents; i++) {
    int n = snprintf(line, sizeof line, "Dialogue: Marked=0,%s,%s,Default,,0000,0000,0000,,e%d\r\n",
                     Time(startOf(i)).c_str(), Time(startOf(i) + 10).c_str(), i);
    file.append(line, (size_t)n);
  }
  Write("m.ssa", file);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(pstDivxCaptionParserInfo->astClass[0].uiFrameCount, uint32_t(kEvents));
  // In time order the k-th event is file position (kEvents - 2 - 2 * (k / 2)) + k % 2.
  auto expectFrom = [&](int k, int count) {
    for (int j = k; j < k + count; j++) {
      SCOPED_TRACE(j);
      Frame f;
      ASSERT_TRUE(Next(&f));
      // For j = 0, 1, 2 this gives 99998, 99999, 99996: pairs run backward through the file, but
      // each pair keeps its own order.
      const int i = kEvents - 2 - 2 * (j / 2) + j % 2;
      EXPECT_EQ(f.text, "e" + std::to_string(i));
      EXPECT_EQ(f.start, startOf(i));
      EXPECT_EQ(f.end, startOf(i) + 10);
    }
  };
  expectFrom(0, 6);
  // startOf(50000) is 500000. The k-th event in time order starts at (k / 2 + 1) * 20, so the
  // first one after it, at 500020, is number 50000.
  ASSERT_EQ(qvrSubtitle_seek(startOf(kEvents / 2)), 0);  // forward: the first event after it
  expectFrom(kEvents / 2, 6);
  // 999990 lies just before the latest start, so only the last pair remains and the Next after it
  // must fail.
  ASSERT_EQ(qvrSubtitle_seek(startOf(1) - 10), 0);
  expectFrom(kEvents - 2, 2);
  Frame f;
  EXPECT_FALSE(Next(&f));
}

// 100,000 styles and a few events: each event gets the first style in file
// order whose name begins with the event's style field.
TEST_F(SubtitleTest, SsaManyStyles) {
  constexpr int kStylesCount = 100000;
  // File position k holds "S<99999 - k>" (names in the reverse of file
  // order); its colour, read back as RGB565, is k % 31 + 1.
  auto colourOf = [](int k) { return uint16_t(k % 31 + 1); };
  std::string file = "[v4 Styles]\r\n";
  file.reserve(kStylesCount * 60);
  auto style = [&](const char* name, int k) {
    char line[128];
    // The value sits in the upper five bits of the blue byte, which are the ones RGB565 keeps: k =
    // 7 writes 8 << 3 = 64 and reads back as 8. It is never 0, so 0 can stand for "no style".
    int n = snprintf(line, sizeof line, "Style: %s,Arial,0,%d,0,0,0,0,0,0,0,0,2,0,0,0,0,0\r\n", name,
                     (k % 31 + 1) << 3);
    file.append(line, (size_t)n);
  };
  char name[16];
  for (int k = 0; k < kStylesCount; k++) {
    // The names run against the file order, so a lookup that returned the first match by name
    // would pick a different style from the first in the file.
    snprintf(name, sizeof name, "S%05d", kStylesCount - 1 - k);
    style(name, k);
  }
  // Its colour reads back as 8, while the first S50000, at position 49999, gives 28, so the check
  // can tell which was taken.
  style("S50000", 7);  // a second style of a name: never chosen
  file += "[Events]\r\n";
  // A field that is only a prefix takes the earliest match in the file: "S0000" fits S00009 down
  // to S00000, and S00009 comes first, at position 99990. An empty field fits every name and takes
  // position 0. A field longer than the name, such as "S999999", fits none.
  struct Case {
    const char* field;
    int position;  // of the style expected, -1 none
  } cases[] = {
      {"S99999", 0},      {"S00000", kStylesCount - 1}, {"S50000", kStylesCount - 1 - 50000},
      {"S9999", 0},       {"S0000", kStylesCount - 10},  {"S", 0},
      {"", 0},            {"S1234", kStylesCount - 1 - 12349}, {"T", -1},
      {"S999999", -1},    {"S12345x", -1},
  };
  int t = 1000;
  for (const Case& c : cases) {
    file += Dlg(Time(t), Time(t + 500), std::string("t") + c.field, c.field);
    // One event a second keeps the frames in the order of the cases, which the loop below depends
    // on.
    t += 1000;
  }
  Write("m.ssa", file);
  DIVXCAPT_SetFontColor(0);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(pstDivxCaptionParserInfo->stSsa.uiStyleCount, uint32_t(kStylesCount + 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.text, std::string("t") + c.field);
    EXPECT_EQ(pstDivxCaptionParserInfo->usFontColor, c.position < 0 ? 0 : colourOf(c.position));
  }
}

}  // namespace
