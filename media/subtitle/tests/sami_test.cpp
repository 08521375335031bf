// SAMI files: language classes, the merge policy, interleaved classes and seeks.
#include "subtitle_fixture.h"

using namespace subtitle_test;

namespace {

// Writes small SAMI files, opens them through the player's calls and checks the frames that come
// back along with the parser state in pstDivxCaptionParserInfo. A test describes its file as a
// list of Cue, Sami() turns the list into text, and Write and Open hand that to the parser. Next
// or All then take frames in order from the read position, which the seeks move. A test that opens
// several files closes one before it opens the next.
struct Cue {
  int32_t start;
  std::string cls;  // "" writes a P without CLASS
  std::string text;
};

// Cues are written in the order of the vector, not by start time, so the caller decides the file
// order. The style block declares KRCC alone; other class names appear only in their P tags.
std::string Sami(const std::vector<Cue>& cues) {
  std::string s =
      "<SAMI>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\n.KRCC { Name:Korean; lang:ko-KR; }\r\n-->\r\n"
      "</STYLE>\r\n</HEAD>\r\n<BODY>\r\n";
  for (const Cue& c : cues) {
    s += "<SYNC Start=" + std::to_string(c.start) + ">";
    s += c.cls.empty() ? "<P>" : "<P Class=" + c.cls + ">";
    s += c.text + "\r\n";
  }
  return s + "</BODY>\r\n</SAMI>\r\n";
}

// n cues of one class every step ms from first.
void AddCues(std::vector<Cue>* v, const std::string& cls, int n, int32_t first, int32_t step) {
  // AddCues(&v, "KRCC", 400, 10000, 100) gives KRCC0 at 10000 up to KRCC399 at 49900. With an
  // empty class the text is the bare number.
  for (int i = 0; i < n; i++) v->push_back({first + i * step, cls, cls + std::to_string(i)});
}

// A failed lookup gives "?", so it shows up as a name mismatch and the null pointer is never read.
std::string ClassName(int i) {
  char* name = nullptr;
  if (qvrSubtitle_getClassName(i, &name) != 0) return "?";
  return name;
}

TEST_F(SubtitleTest, SamiWithoutClassesIsOneNamelessClass) {
  Write("m.smi", Sami({{1000, "", "one"}, {2000, "", "two"}, {3500, "", "three"}}));
  ASSERT_EQ(Open(), 0);
  uint32_t n = 0;
  ASSERT_EQ(qvrSubtitle_getClassNums(&n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(pstDivxCaptionParserInfo->astClass[0].uiNameLen, 0u);
  EXPECT_EQ(pstDivxCaptionParserInfo->astClass[0].uiFrameCount, 3u);
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].text, "one");
  EXPECT_EQ(v[0].start, 1000);
  EXPECT_EQ(v[0].end, 2000);  // the next caption's start
  EXPECT_EQ(v[2].text, "three");
  // The last caption has no next start to end at, so its end is the largest int32_t.
  EXPECT_EQ(v[2].end, 2147483647);
}

// The cases fix the size limit from both sides: a class of 30 captions keeps its own entry, while
// classes of 12, 10 and 5 are folded into a larger one. The larger class keeps its name even when
// the small one came first in the file. With 5 and 6 captions there is no class to fold into, and
// both stay.
TEST_F(SubtitleTest, SamiMergePolicy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> classes;  // in file order
    std::vector<std::pair<std::string, uint32_t>> out;  // name, frames
  } cases[] = {
      {"nameless into the Korean class", {{"ENCC", 480}, {"KRCC", 500}, {"", 12}}, {{"ENCC", 480}, {"KRCC", 512}}},
      {"small into the main class", {{"KRCC", 400}, {"SMALL", 10}}, {{"KRCC", 410}}},
      {"small class 0 takes a big one", {{"TINY", 5}, {"ENCC", 40}}, {{"ENCC", 45}}},
      {"exactly thirty stays", {{"KRCC", 40}, {"THIRTY", 30}}, {{"KRCC", 40}, {"THIRTY", 30}}},
      {"no main class", {{"AA", 5}, {"BB", 6}}, {{"AA", 5}, {"BB", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cue> cues;
    int32_t t = 1000;
    for (auto& [cls, n] : c.classes) {
      AddCues(&cues, cls, n, t, 100);
      // Classes follow each other in time without overlap: in the first case ENCC starts at 1000,
      // KRCC at 1000 + 480 * 100 = 49000 and the nameless class at 99000.
      t += n * 100;
    }
    Write("m.smi", Sami(cues));
    ASSERT_EQ(Open(), 0);
    // The count must hold before the loop below indexes astClass with it.
    ASSERT_EQ(pstDivxCaptionParserInfo->uiClassCount, c.out.size());
    for (size_t i = 0; i < c.out.size(); i++) {
      EXPECT_EQ(ClassName((int)i), c.out[i].first);
      EXPECT_EQ(pstDivxCaptionParserInfo->astClass[i].uiFrameCount, c.out[i].second);
    }
    qvrSubtitle_close();
  }
}

TEST_F(SubtitleTest, SamiMergedClassShowsAsItsTarget) {
  std::vector<Cue> cues;
  AddCues(&cues, "KRCC", 400, 10000, 100);
  // The one SMALL caption goes first in the file and in time, so the target class is met only
  // after it.
  cues.insert(cues.begin(), {500, "SMALL", "small"});
  Write("m.smi", Sami(cues));
  ASSERT_EQ(Open(), 0);
  const CaptionClass& k = pstDivxCaptionParserInfo->astClass[0];
  ASSERT_EQ(k.uiMergedCount, 1u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(k.aausMergedName[0]), k.auiMergedNameLen[0]),
            U("SMALL"));
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "small");
  EXPECT_EQ(f.start, 500);
  // Once merged, the caption ends at the next start in the target class, here KRCC0 at 10000.
  EXPECT_EQ(f.end, 10000);
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "KRCC0");
}

TEST_F(SubtitleTest, SamiClassesInterleaveByTime) {
  std::vector<Cue> cues;
  // Forty captions per class are enough to keep all three from being merged. Each class is written
  // as a whole block, so the file is not in time order and the parser has to interleave the
  // blocks.
  AddCues(&cues, "AACC", 40, 1000, 1000);
  AddCues(&cues, "BBCC", 40, 1500, 1000);
  AddCues(&cues, "CCCC", 40, 1000, 2000);  // ties with AACC on every second cue
  Write("m.smi", Sami(cues));
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(pstDivxCaptionParserInfo->uiClassCount, 3u);
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 120u);
  for (size_t i = 1; i < v.size(); i++) EXPECT_LE(v[i - 1].start, v[i].start) << i;
  // At 1000 ms: AACC in slot 0, then CCCC in slot 2; at 1500 BBCC in slot 1.
  EXPECT_EQ(v[0].text, "AACC0");
  EXPECT_EQ(v[0].slot, 0u);
  EXPECT_EQ(v[1].text, "CCCC0");
  EXPECT_EQ(v[1].slot, 2u);
  EXPECT_EQ(v[2].text, "BBCC0");
  EXPECT_EQ(v[2].slot, 1u);
  // A caption ends at the next start of its own class.
  EXPECT_EQ(v[0].end, 2000);
  EXPECT_EQ(v[1].end, 3000);
}

TEST_F(SubtitleTest, SamiSeek) {
  std::vector<Cue> cues;
  AddCues(&cues, "", 5, 1000, 1000);
  Write("m.smi", Sami(cues));
  ASSERT_EQ(Open(), 0);
  struct Case {
    int32_t t;
    int32_t next;  // start of the next frame of the class
  } cases[] = {{3500, 3000}, {3000, 2000}, {500, 1000}, {999999, 5000}};
  // The seek lands on the last caption that starts before T, so 3000 gives 2000, not 3000. A time
  // before the first caption gives the first, and one past the end gives the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    ASSERT_EQ(Seek_SAMI(c.t, 0), 1);
    // Asking for the next start does not consume the caption: the Next below still returns it.
    EXPECT_EQ(CAPTIONPARS_SAMI_GetNextFramePTS(0), c.next);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_EQ(f.start, c.next);
  }
  // A class index the file does not have gives -2, while -3 below means the class has no caption
  // left.
  EXPECT_EQ(CAPTIONPARS_SAMI_GetNextFramePTS(7), -2);
  Frame f;
  // This relies on the last case above, which left the read position behind the final caption at
  // 5000.
  EXPECT_FALSE(Next(&f));
  EXPECT_EQ(CAPTIONPARS_SAMI_GetNextFramePTS(0), -3);
  // Through the player's seek the caption showing at T is parsed ahead.
  ASSERT_EQ(qvrSubtitle_seek(2500), 0);
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.start, 3000);
}

TEST_F(SubtitleTest, SamiTextBreaksAtBrOnly) {
  Write("m.smi", Sami({{1000, "KRCC", "first<br>second\r\nstill second &amp; <i>more</i>"},
                       {2000, "KRCC", "x  \t y<BR>z"}}));
  ASSERT_EQ(Open(), 0);
  std::vector<Frame> v = All();
  ASSERT_EQ(v.size(), 2u);
  // The line end in the source vanishes without leaving a space, which joins "second" and "still".
  // In the second caption a run of blanks and tabs shrinks to one space.
  EXPECT_EQ(v[0].text, "first\nsecondstill second & more");
  EXPECT_EQ(v[0].lines, 2u);
  EXPECT_EQ(v[1].text, "x y\nz");
}

// A numeric reference gives its character, past U+FFFF too: four bytes in
// UTF-8, a pair in UTF-16; a NUL in the text is none.
TEST_F(SubtitleTest, SamiReferencesPastTheBmp) {
  // The explicit length of 3 keeps the NUL and the "y" after it in the string.
  const std::string sami = Sami({{1000, "KRCC", "&#97000; &#128512;" + std::string("x\0y", 3)}});
  Write("m.smi", "\xEF\xBB\xBF" + sami);
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "\xF0\x97\xAB\xA8 \xF0\x9F\x98\x80xy");
  qvrSubtitle_close();
  std::string utf16 = "\xFF\xFE";
  // The same file again in UTF-16, low byte first to match the FF FE mark.
  for (char16_t u : U(sami)) utf16 += {(char)(u & 0xFF), (char)(u >> 8)};
  Write("m.smi", utf16);
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(Next(&f));
  // The text comes back in the file's own encoding: two pairs, a space, "x" and "y" make 7 units,
  // or 14 bytes. The length is spelled out because of the zero bytes.
  EXPECT_EQ(f.text, std::string("\x1E\xD8\xE8\xDE\x20\x00\x3D\xD8\x00\xDE" "x\x00y\x00", 14));
}

TEST_F(SubtitleTest, SamiBesideOtherFormatsWins) {
  Write("m.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nsubrip\r\n\r\n");
  Write("m.SMI", Sami({{1000, "", "sami"}}));
  ASSERT_EQ(Open(), 0);
  Frame f;
  ASSERT_TRUE(Next(&f));
  EXPECT_EQ(f.text, "sami");
  EXPECT_EQ(g_uiCaptionFormat, (uint32_t)CAPTION_FORMAT_SAMI);
}

TEST_F(SubtitleTest, SamiOverlongNamesAndValuesStayInBounds) {
  std::string longClass(300, 'k');
  std::string longTag = "<font color=" + std::string(900, 'a') + ">";
  std::vector<Cue> cues;
  AddCues(&cues, longClass, 3, 1000, 1000);
  cues.push_back({9000, longClass.substr(0, 12) + "XYZ", "same class after the cut"});
  cues.push_back({9500, longClass, longTag + "tail"});
  // The file ends inside a P tag that is never closed, with a class name of 5,000 characters.
  Write("m.smi", Sami(cues) + "<SYNC Start=99999><P Class=" + std::string(5000, 'Q'));
  ASSERT_EQ(Open(), 0);
  // Names are cut to 12 characters and come back in upper case.
  EXPECT_EQ(ClassName(0), std::string(12, 'K'));
  // Three captions from AddCues, one whose name differs only after the 12th character, and the one
  // with the long tag.
  EXPECT_EQ(pstDivxCaptionParserInfo->astClass[0].uiFrameCount, 5u);
  std::vector<Frame> v = All();
  ASSERT_GE(v.size(), 5u);
  EXPECT_EQ(v[3].text, "same class after the cut");
  // A tag too long for the work buffer comes out as text.
  EXPECT_EQ(v[4].start, 9500);
  EXPECT_EQ(v[4].text.substr(0, 16), "<font\ncolor=aaaa");  // laid out like any text
}

}  // namespace
