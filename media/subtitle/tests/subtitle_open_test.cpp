// Finding the subtitle beside a movie, the interface's arguments and the life
// of the subtitle file.
#include "subtitle_fixture.h"

#include <hu/failalloc.h>

#include <dirent.h>

using namespace subtitle_test;

namespace {

// One SubRip cue from 1000 to 4500 ms, closed by an empty line. ClassesOfASingleClassFile checks
// the start of 1000, so a change of the times here has to be carried over there.
const char kCue[] = "1\r\n00:00:01,000 --> 00:00:04,500\r\nHello\r\n\r\n";
const char kSub[] = "[INFORMATION]\r\n[SUBTITLE]\r\n00:00:01.50,00:00:03.00\r\nHi\r\n\r\n";

// Counts the entries of the process's descriptor folder. The number includes "." and ".." and the
// descriptor that opendir itself holds, so it is too high by a fixed amount; use it to compare two
// calls and not as a count of open files.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

TEST_F(SubtitleTest, FindsTheSubtitleBesideTheMovieAndTypesIt) {
  struct Case {
    const char* file;
    const char* bytes;
    uint32_t format;
  } cases[] = {
      {"m.srt", kCue, CAPTION_FORMAT_SUBRIP},
      {"m.SRT", kCue, CAPTION_FORMAT_SUBRIP},
      {"m.sub", kSub, CAPTION_FORMAT_SUBVIEWER},
      {"m.SUB", kSub, CAPTION_FORMAT_SUBVIEWER},
  };
  // Each pass runs a whole life of one file: open, one frame, close. The handle and the parser
  // pointer must be set after the open and cleared again by the close.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.bytes);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(g_uiCaptionFormat, c.format);
    EXPECT_NE(TRACK_GetFileHandleOfSubtitleData(), 0u);
    EXPECT_NE(pstDivxCaptionParserInfo, nullptr);
    EXPECT_TRUE(log.contains(std::string("subtitle filename = /sdcard/movies/") + c.file, CAPTION_TAG_HANDLER));
    Frame f;
    EXPECT_TRUE(Next(&f));
    EXPECT_EQ(qvrSubtitle_close(), 0);
    EXPECT_EQ(pstDivxCaptionParserInfo, nullptr);
    EXPECT_EQ(TRACK_GetFileHandleOfSubtitleData(), 0u);
    // A file left behind would take part in the next search: m.srt still in the folder would win
    // over m.sub, and that pass would see the wrong format.
    std::remove((root.dir() + "/sdcard/movies/" + c.file).c_str());
  }
}

// The files pile up in one folder, so each open has to choose: first SubRip against SubViewer,
// then SAMI against both.
TEST_F(SubtitleTest, SrtComesBeforeSubAndSamiBeforeBoth) {
  Write("m.sub", kSub);
  Write("m.srt", kCue);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(g_uiCaptionFormat, CAPTION_FORMAT_SUBRIP);
  qvrSubtitle_close();
  // The SAMI file wins the search.
  Write("m.smi", "<SAMI><BODY><SYNC Start=10><P>x</SAMI>");
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(g_uiCaptionFormat, CAPTION_FORMAT_SAMI);
  qvrSubtitle_close();
  // Without any caption it has no class, and the open fails.
  Write("m.smi", "<SAMI><BODY></BODY></SAMI>");
  // The good m.srt and m.sub are still in the folder here. The search settles on m.smi, and when
  // that file turns out to have no class the open fails with 1; it does not fall back to the
  // others.
  EXPECT_EQ(Open(), 1);
  EXPECT_TRUE(log.contains("The numbers of class name is 0!", CAPTION_TAG_HANDLER));
  EXPECT_EQ(g_uiCaptionFormat, CAPTION_FORMAT_NONE);
  EXPECT_EQ(TRACK_GetFileHandleOfSubtitleData(), 0u);
  EXPECT_EQ(pstDivxCaptionParserInfo, nullptr);
}

// m.srt exists, so each path fails for a reason of its own: a movie name without an extension, a
// base name that has no subtitle, and a folder that does not exist.
TEST_F(SubtitleTest, NothingFoundLeavesTheFormatAtNone) {
  Write("m.srt", kCue);
  struct Case {
    const char* path;
  } cases[] = {{"/sdcard/movies/m"}, {"/sdcard/movies/other.avi"}, {"/sdcard/nothing/m.avi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qvrSubtitle_open(c.path, 0), 1);
    EXPECT_EQ(g_uiCaptionFormat, CAPTION_FORMAT_NONE);
    EXPECT_EQ(pstDivxCaptionParserInfo, nullptr);
    EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 0);
  }
}

TEST_F(SubtitleTest, OverLongMoviePathFindsNothing) {
  // Base name plus ".SAMI" and its NUL must fit the 514-byte path buffer.
  std::string dir = "/sdcard/";
  // Six units go to ".SAMI" and its NUL, which leaves 508 for the base name: the 8 of "/sdcard/"
  // and 500 times 'a'. One more makes 509, the first length that must be refused.
  std::string fits = dir + std::string(514 - 6 - dir.size(), 'a');
  std::string tooLong = fits + "a";
  for (const std::string& base : {fits, tooLong}) {
    log.clear();
    // Neither base name has a subtitle, so both opens return 1 and the result can't tell them
    // apart. The log message does, which is why it is cleared for each pass.
    int r = qvrSubtitle_open((base + ".avi").c_str(), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(log.contains("movie path is too long"), base.size() > fits.size());
  }
  std::string huge(100000, 'x');
  EXPECT_EQ(qvrSubtitle_open((huge + ".avi").c_str(), 0), 1);
}

TEST_F(SubtitleTest, NullPathIsABadArgument) {
  // Through the interface 2 stands for a bad argument, while 1 means that the arguments were fine
  // but the call failed.
  EXPECT_EQ(qvrSubtitle_open(nullptr, 0), 2);
  EXPECT_TRUE(log.contains("Moving Picture Filename is NULL!", CAPTION_TAG_IF));
}

// The two files fail at different stages: the empty one while the stream is set up, the other
// after its lines were read without meeting [SUBTITLE]. The later failure must also give back the
// file handle.
TEST_F(SubtitleTest, EmptyOrHeaderlessFilesFailTheOpen) {
  Write("m.srt", "");
  EXPECT_EQ(Open(), 1);
  EXPECT_TRUE(log.contains("Failed to initialize the stream variables!"));
  // m.srt comes before m.sub in the search, so the second half would test the empty file again if
  // it stayed.
  std::remove((root.dir() + "/sdcard/movies/m.srt").c_str());
  Write("m.sub", "[INFORMATION]\r\n[TITLE]x\r\n00:00:01.00,00:00:02.00\r\nHi\r\n\r\n");
  EXPECT_EQ(Open(), 1);
  EXPECT_TRUE(log.contains("NO SUBTITLE field dectected!", CAPTION_TAG_PARSER));
  EXPECT_TRUE(log.contains("Failed in reading a header information of caption file!"));
  EXPECT_EQ(TRACK_GetFileHandleOfSubtitleData(), 0u);
}

TEST_F(SubtitleTest, CloseAndReopenReleaseTheFile) {
  Write("m.srt", kCue);
  // Counted after Write, whose stream is closed by then, so the difference is due to the subtitle
  // file alone.
  int before = OpenFds();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(OpenFds(), before + 1);
  ASSERT_EQ(Open(), 0);  // the first file is let go
  EXPECT_EQ(OpenFds(), before + 1);
  qvrSubtitle_close();
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(qvrSubtitle_close(), 0);  // twice is harmless
}

// With no parser the calls that need one return 1, yet a null pointer or a count of 0 still gives
// 2, so the arguments are checked before the state. Seek and the class type setter answer 0
// without a file.
TEST_F(SubtitleTest, InterfaceWithNothingOpen) {
  Frame f;
  EXPECT_FALSE(Next(&f));
  uint32_t n = 9;
  EXPECT_EQ(qvrSubtitle_getClassNums(&n), 1);
  EXPECT_EQ(qvrSubtitle_getClassNums(nullptr), 2);
  char* name = nullptr;
  EXPECT_EQ(qvrSubtitle_getClassName(0, &name), 1);
  EXPECT_EQ(qvrSubtitle_getClassName(0, nullptr), 2);
  int32_t idx[] = {0};
  EXPECT_EQ(qvrSubtitle_selectClass(1, idx), 1);
  EXPECT_EQ(qvrSubtitle_selectClass(0, idx), 2);
  EXPECT_EQ(qvrSubtitle_selectClass(1, nullptr), 2);
  EXPECT_EQ(qvrSubtitle_seek(1000), 0);
  EXPECT_EQ(qvrSubtitle_getOutputTextCharacterSet(), 0);
  EXPECT_EQ(DIVXCAPT_Set_ClassType(0, 1), 0);
}

TEST_F(SubtitleTest, ClassesOfASingleClassFile) {
  Write("m.srt", kCue);
  ASSERT_EQ(Open(), 0);
  uint32_t n = 0;
  EXPECT_EQ(qvrSubtitle_getClassNums(&n), 0);
  EXPECT_EQ(n, 1u);
  char* name = nullptr;
  EXPECT_EQ(qvrSubtitle_getClassName(0, &name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(qvrSubtitle_getClassName(1, &name), 1);
  EXPECT_EQ(qvrSubtitle_getClassName(-1, &name), 1);
  // Index 0 is the single valid class here. The negative, repeated and too large entries don't
  // make the call fail.
  int32_t idx[] = {-5, 0, 0, 3};
  EXPECT_EQ(qvrSubtitle_selectClass(4, idx), 0);
  EXPECT_EQ(DIVXCAPT_Set_ClassType(0, 7), 0);  // not SAMI
  // The out-parameters are checked; the slot index may be left out.
  uint32_t lines, len;
  int32_t s, e;
  uint8_t* text;
  // The refused call must not use up a frame: the next one still gets the first cue, which starts
  // at 1000 ms.
  EXPECT_EQ(qvrSubtitle_getFrame(nullptr, &s, &e, &lines, &len, nullptr), 2);
  EXPECT_EQ(qvrSubtitle_getFrame(nullptr, &s, &e, &lines, &len, &text), 0);
  EXPECT_EQ(s, 1000);
}

TEST_F(SubtitleTest, ClassSelectionOfSeveralClasses) {
  Write("m.srt", kCue);
  ASSERT_EQ(Open(), 0);
  // The pointer holds while this file stays open. The test writes three classes straight into the
  // parser, since SubRip text gives one.
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  // Classes as a multi-language file would leave them.
  p->uiClassCount = 3;
  for (int c = 0; c < 3; c++) {
    p->astClass[c].uiFrameCount = 5;
    // Positions 0, 100 and 200 let a slot's position tell which class it was filled from.
    p->astClass[c].llFirstFramePos = 100 * c;
    p->astClass[c].ausName[0] = 'A' + c;
    p->astClass[c].uiNameLen = 1;
  }
  char* name = nullptr;
  EXPECT_EQ(qvrSubtitle_getClassName(2, &name), 0);
  EXPECT_STREQ(name, "C");
  // The second 0, the -1 and the 9 are dropped, which leaves classes 0 and 1 for two slots. Slot 1
  // then carries class 1 with its position 100.
  int32_t idx[] = {0, 0, -1, 9, 1};
  EXPECT_EQ(qvrSubtitle_selectClass(5, idx), 0);
  EXPECT_EQ(p->uiSlotCount, 2u);
  EXPECT_EQ(p->uiCurrentSlot, (uint32_t)CAPTION_SLOT_AUTO);
  EXPECT_EQ(p->astSlot[1].iClassIndex, 1);
  EXPECT_EQ(p->astSlot[1].llSavedFramePos, 100);
  EXPECT_EQ(p->astSlot[1].iSavedTimeStamp, -1);
  // The second slot needs a line buffer and a stream buffer of its own, made when the class is
  // selected.
  EXPECT_NE(g_astCaptionLineBuffer[1].pusBuffer, nullptr);
  EXPECT_NE(p->astStream[1].pucBuffer, nullptr);
  // Going back from two slots to one also fixes the current slot at 0, where two slots leave it on
  // automatic.
  int32_t one[] = {2};
  EXPECT_EQ(qvrSubtitle_selectClass(1, one), 0);
  EXPECT_EQ(p->uiSlotCount, 1u);
  EXPECT_EQ(p->uiCurrentSlot, 0u);
  EXPECT_EQ(p->iCurrentClass, 2);

  // Primary and secondary classes (a SAMI call).
  g_uiCaptionFormat = CAPTION_FORMAT_SAMI;
  // The result is the number of classes now shown. Both 7 and 9 are beyond the three classes, so
  // it is 0; the pair 0 and 1 gives 2, and the same class given twice counts once.
  EXPECT_EQ(DIVXCAPT_Set_ClassType(7, 9), 0);
  EXPECT_EQ(DIVXCAPT_Set_ClassType(0, 1), 2);
  EXPECT_EQ(p->uiSlotCount, 2u);
  EXPECT_EQ(p->astSlot[1].iClassIndex, 1);
  EXPECT_EQ(DIVXCAPT_Set_ClassType(1, 1), 1);
  EXPECT_EQ(p->uiSlotCount, 1u);
  // A secondary alone is shown in slot 0.
  EXPECT_EQ(DIVXCAPT_Set_ClassType(7, 2), 1);
  EXPECT_EQ(p->uiSlotCount, 1u);
  EXPECT_EQ(p->astSlot[0].iClassIndex, 2);
  EXPECT_EQ(p->astSlot[0].llFirstFramePos, 200);
  // Put back before TearDown closes the file, which was opened as SubRip.
  g_uiCaptionFormat = CAPTION_FORMAT_SUBRIP;
}

// Uses no fixture, because no file is opened. The colours are process-wide settings, so each is
// put back to 0xFFFF or 0 after its check.
TEST(SubtitleDefaults, FontAndCallbacks) {
  EXPECT_EQ(DIVXCAPT_SetFontHeight(20), -3);
  EXPECT_EQ(DIVXCAPT_GetFontHeight(), 16u);
  EXPECT_EQ(DIVXCAPT_SetFontHeight(16), 1);
  DIVXCAPT_SetFontColor(0x07E0);
  EXPECT_EQ(DIVXCAPT_GetFontColor(), 0x07E0);
  DIVXCAPT_SetFontColor(0xFFFF);
  DIVXCAPT_SetFontEdgeColor(0x1234);
  EXPECT_EQ(DIVXCAPT_GetFontEdgeColor(), 0x1234);
  DIVXCAPT_SetFontEdgeColor(0);
  // The low byte comes first: 0x34, 0x12 gives 0x1234.
  uint8_t b[2] = {0x34, 0x12};
  uint16_t u = 0;
  EXPECT_EQ(DIVXCAPTCB_ConvertANSI2Unicode(b, &u), 2);
  EXPECT_EQ(u, 0x1234);
  EXPECT_EQ(DIVXCAPTCB_ConvertANSI2Unicode(nullptr, &u), 0);
  hu::LogCapture log;
  EXPECT_EQ(DIVXCAPTCB_FileSeek(1, 0, 3), -1);
  EXPECT_TRUE(log.contains("Bad FileOrigin!"));
  EXPECT_EQ(DIVXCAPTCB_GetFileHandleOfSubtitle(), 0u);
  EXPECT_TRUE(log.contains("Error Caption File Handle!"));
  EXPECT_EQ(DIVXCAPTPARS_Get_VerInfo(), 36);
}

}  // namespace

namespace {

// The open of each subtitle format with each of its allocations failing
// and with 0 to 5 descriptors free: opened (then closed) or refused; never
// an exception, no descriptor or parser kept, and the next open works.
TEST_F(SubtitleTest, OpenShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::start_hang_guard();
  const struct {
    const char* file;
    const char* bytes;
  } cases[] = {
      {"m.srt", kCue},
      {"m.sub", kSub},
      {"m.smi", "<SAMI><BODY><SYNC Start=10><P>x</SAMI>"},
      {"m.ssa", "[Script Info]\r\n[Events]\r\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, "
                "MarginV, Effect, Text\r\nDialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.bytes);
    // Baseline for this format, taken before the first attempt; every later count must come back
    // to it.
    const int fds = OpenFds();
    // Runs after each attempt, whether it opened or not. Closing in both cases lets one comparison
    // cover both: a successful open gives up its file here, and a failed one must have nothing
    // left to give up.
    const auto check = [&](const std::string& at, int r) {
      EXPECT_TRUE(r == 0 || r == 1 || r == -1) << at << ": " << r;
      qvrSubtitle_close();
      EXPECT_EQ(pstDivxCaptionParserInfo, nullptr) << at;
      EXPECT_EQ(fds, OpenFds()) << at;
    };
    hu::test::walk_failing_allocations(c.file, [&] { return Open(); },
                                       [&](long n, bool, int r) { check("allocation " + std::to_string(n), r); });
    hu::test::walk_descriptor_limits(c.file, [&] { return Open(); },
                                     [&](int extra, int r) { check(std::to_string(extra) + " free", r); });
    // With memory and descriptors back to normal the open must succeed, which shows that the
    // failed attempts left no state that blocks it.
    ASSERT_EQ(Open(), 0);
    qvrSubtitle_close();
    std::remove((root.dir() + "/sdcard/movies/" + c.file).c_str());
  }
}

}  // namespace
