// The player's interface and the handler that finds, opens and indexes the
// subtitle file beside a movie and manages the selected classes.
#include <caption_parser.h>
#include <hu/clock.h>
#include <omxhostbase.h>

#include <string.h>
#include <time.h>

namespace {

// Ties a file ending to the parser format it selects. Order in the table is priority: with both
// movie.smi and movie.srt beside movie.mkv, the SAMI entry opens first and the SubRip file is
// never tried.
struct Candidate {
  const char* ext;
  uint32_t format;
};
const Candidate kCandidates[] = {
    {".SMI", CAPTION_FORMAT_SAMI},      {".smi", CAPTION_FORMAT_SAMI},
    {".SAMI", CAPTION_FORMAT_SAMI},     {".sami", CAPTION_FORMAT_SAMI},
    {".SRT", CAPTION_FORMAT_SUBRIP},    {".srt", CAPTION_FORMAT_SUBRIP},
    {".SUB", CAPTION_FORMAT_SUBVIEWER}, {".sub", CAPTION_FORMAT_SUBVIEWER},
    {".SSA", CAPTION_FORMAT_SSA},       {".ssa", CAPTION_FORMAT_SSA},
};
// Characters in ".SAMI", the longest ending, without its terminator. The path length check depends
// on it, so a longer ending in the table needs a larger value here or strcpy could run past
// acPath.
const size_t kLongestExt = 5;

// CPU time used by the whole process, not wall time, so time spent blocked in file reads does not
// count. It only feeds a log line; a failing clock gives 0.
int64_t ProcessMs(void) {
  struct timespec ts;
  if (hu_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Leaves both buffer pointers null, which is what makes AllocLineBuffer and SetUpSlot allocate
// again for this slot instead of reusing freed memory.
void FreeSlotBuffers(DivxCaptionParserInfo* p, uint32_t slot) {
  DIVXCAPTCB_Deallocate_Memory(p->astStream[slot].pucBuffer);
  p->astStream[slot].pucBuffer = nullptr;
  p->astStream[slot].iBytes = 0;
  p->astStream[slot].uiReadIndex = 0;
  DIVXCAPTCB_Deallocate_Memory(g_astCaptionLineBuffer[slot].pusBuffer);
  memset(&g_astCaptionLineBuffer[slot], 0, sizeof(CaptionLineBuffer));
}

bool AllocLineBuffer(uint32_t slot) {
  CaptionLineBuffer& lb = g_astCaptionLineBuffer[slot];
  // A buffer the slot already has is reused, so a repeated call leaks nothing; the counters below
  // are reset in either case.
  if (!lb.pusBuffer) {
    lb.pusBuffer = static_cast<uint16_t*>(DIVXCAPTCB_Allocate_Memory(CAPTION_LINEBUF_BYTES));
    if (!lb.pusBuffer) return false;
  }
  lb.uiCapacity = CAPTION_LINEBUF_CAPACITY;
  lb.uiUsed = lb.uiCleared = 0;
  lb.uiLineCount = 0;
  return true;
}

// Puts class c into slot s with its own buffers; false on allocation failure.
bool SetUpSlot(DivxCaptionParserInfo* p, uint32_t s, int32_t c) {
  CaptionSlot& sl = p->astSlot[s];
  memset(&sl, 0, sizeof(sl));
  // Both positions start at the class's first frame, and -1 stands for no saved time, since 0
  // could be a real one.
  sl.llFirstFramePos = p->astClass[c].llFirstFramePos;
  sl.llSavedFramePos = p->astClass[c].llFirstFramePos;
  sl.iSavedTimeStamp = -1;
  sl.iClassIndex = c;
  if (!AllocLineBuffer(s)) return false;
  if (!p->astStream[s].pucBuffer) {
    p->astStream[s].pucBuffer = static_cast<uint8_t*>(DIVXCAPTCB_Allocate_Memory(CAPTION_READ_SIZE));
    // The line buffer obtained above stays with the slot on this failure; a later set-up reuses it
    // or FreeSlotBuffers releases it.
    if (!p->astStream[s].pucBuffer) return false;
  }
  // Marks the stream buffer as empty, so bytes read for the slot's previous class are not parsed
  // as this one's.
  p->astStream[s].iBytes = 0;
  p->astStream[s].uiReadIndex = 0;
  return true;
}

// __LINE__ expands inside this helper, so the logged number is the same for both callers.
void LogSlotFailure(void) {
  CAPTION_LOGE(CAPTION_TAG_HANDLER,
               " DIVX_CAPTION][%d] DIVX_CAPTION_Open() - Stream Buffer Memory allocation Error!\n", __LINE__);
}

// Zeroing the handle makes a second call harmless. That happens when a search fails: it closes the
// file itself, then qvrSubtitle_open calls this again.
void CloseSubtitleFile(void) {
  if (g_hCaptionFile) QVR_fclose(g_hCaptionFile);
  g_hCaptionFile = 0;
  g_uiCaptionFormat = CAPTION_FORMAT_NONE;
}

}  // namespace

extern "C" {

// Returns 0 on success, 1 on failure and -1 when the single class gets no line buffer, so callers
// must test for nonzero. It takes no CaptionCall of its own because qvrSubtitle_open already has a
// CaptionHold; other callers go through the wrapper below. Every failure after the file is opened
// closes it again.
int Caption_SearchExternalSubtitle(const char* moviePath, int openFlag) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  DIVXCAPTPARS_Set_ParsingOption(openFlag == 1 ? CAPTION_OPTION_SINGLE_BYTE : 0);
  g_uiCaptionFormat = CAPTION_FORMAT_NONE;
  if (!p || !moviePath) return 1;
  // The last dot counts: movie.part1.mkv looks for movie.part1.srt, not movie.srt.
  const char* dot = strrchr(moviePath, '.');
  if (!dot) return 1;
  size_t base = (size_t)(dot - moviePath);
  // Room for the base, the longest ending and the terminator. For "/sd/a.mkv" the base is 5, so 5
  // + 5 + 1 = 11 bytes are needed. Checking once here covers each candidate in the loop.
  if (base + kLongestExt + 1 > sizeof(p->acPath)) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "[%s][%d] movie path is too long (%zu bytes)\n",
                 "_qvrSubtitleHandler_openExternalSubtitle", __LINE__, strlen(moviePath));
    return 1;
  }
  uintptr_t h = 0;
  uint32_t format = CAPTION_FORMAT_NONE;
  for (const Candidate& c : kCandidates) {
    memcpy(p->acPath, moviePath, base);
    strcpy(p->acPath + base, c.ext);
    // The first name that opens ends the search and stays in acPath for the log line below.
    h = QVR_fopen(p->acPath, "rb");
    if (h) {
      format = c.format;
      break;
    }
  }
  if (!h) return 1;
  CAPTION_LOGE(CAPTION_TAG_HANDLER, "[%s][%d] subtitle filename = %s\n", "_qvrSubtitleHandler_openExternalSubtitle",
               __LINE__, p->acPath);
  // From here on the globals own the handle, so the error paths only need CloseSubtitleFile.
  g_hCaptionFile = h;
  g_uiCaptionFormat = format;

  if (DivxCaptionParser_Init_CaptionStreamVariables(h) != 1) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Failed to initialize the stream variables!\n", __LINE__);
    CloseSubtitleFile();
    return 1;
  }
  const CaptionFormatOps& ops = g_astCaptionFormat[format];
  // A recognised ending is not enough: a format may have no header parser in the table.
  if (!ops.header) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER,
                 " DIVX_CAPTION][%d] qvrSubtitleHandler_searchExternalSubtitle() - It does not exist the header parser!\n",
                 __LINE__);
    CloseSubtitleFile();
    return 1;
  }
  int64_t t0 = ProcessMs();
  int r = ops.header(h);
  CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] header parser result %d in %lld ms\n", __LINE__, r,
               (long long)(ProcessMs() - t0));
  // Header parsers answer 1 for success, while this function answers 0.
  if (r != 1) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER,
                 " DIVX_CAPTION][%d] qvrSubtitleHandler_searchExternalSubtitle() - Failed in reading a header information of caption file!\n",
                 __LINE__);
    CloseSubtitleFile();
    return 1;
  }
  // The code below uses astClass[0] without a further test, so an empty class list has to stop
  // here.
  if (p->uiClassCount == 0) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER,
                 " DIVX_CAPTION][%d] qvrSubtitleHandler_searchExternalSubtitle() - The numbers of class name is 0!\n",
                 __LINE__);
    CloseSubtitleFile();
    return 1;
  }
  if (p->uiClassCount > CAPTION_MAX_CLASSES) p->uiClassCount = CAPTION_MAX_CLASSES;
  // The merge hook is optional and runs before the count is read again, so the choice between one
  // slot and several follows the count it leaves.
  if (format == CAPTION_FORMAT_SAMI && g_pfnCaptionMergeClasses) g_pfnCaptionMergeClasses();

  if (p->uiClassCount > 1) {
    // Slot s shows class s. Classes beyond the last slot get none until
    // qvrSubtitleHandler_selectClass asks for them.
    uint32_t n = p->uiClassCount < CAPTION_MAX_SLOTS ? p->uiClassCount : CAPTION_MAX_SLOTS;
    for (uint32_t s = 0; s < n; s++) {
      if (!SetUpSlot(p, s, (int32_t)s)) {
        LogSlotFailure();
        CloseSubtitleFile();
        return 1;
      }
    }
    // Set only after all the slots have their buffers, so a failure part way does not announce
    // half-built slots.
    p->uiSlotCount = n;
    p->uiCurrentSlot = CAPTION_SLOT_AUTO;
    p->iCurrentClass = 0;
  } else {
    // With a single class only slot 0 is used. Unlike SetUpSlot, this path allocates no stream
    // buffer and positions the file itself.
    CaptionSlot& sl = p->astSlot[0];
    memset(&sl, 0, sizeof(sl));
    sl.llFirstFramePos = p->astClass[0].llFirstFramePos;
    sl.llSavedFramePos = p->astClass[0].llFirstFramePos;
    sl.iSavedTimeStamp = -1;
    sl.iClassIndex = 0;
    p->uiSlotCount = 1;
    p->uiCurrentSlot = 0;
    p->iCurrentClass = 0;
    p->iActiveSlot = 0;
    if (!AllocLineBuffer(0)) {
      CloseSubtitleFile();
      return -1;
    }
    // The header parser worked on the same handle, so the file position has to be put back to the
    // first frame.
    if (DIVXCAPTCB_FileSeek(h, p->astClass[0].llFirstFramePos, 0) < 0) {
      CloseSubtitleFile();
      return 1;
    }
    p->astStream[0].iBytes = 0;
    p->astStream[0].uiReadIndex = 0;
  }
  return 0;
}

// Entry for callers that hold nothing: the CaptionCall lasts until the search has returned.
int qvrSubtitleHandler_searchExternalSubtitle(const char* moviePath, int openFlag) {
  CaptionCall call;
  if (!call) return 1;
  return Caption_SearchExternalSubtitle(moviePath, openFlag);
}

// Copies out the last parsed frame. slotIndex may be null, the other pointers may not. The text is
// not copied: *text points into the parser's own output buffer, so the caller must not free it,
// and its content lasts only until that buffer is written again.
int qvrSubtitleHandler_getFrameInfo(uint32_t* slotIndex, int32_t* startMs, int32_t* endMs, uint32_t* lineCount,
                                    uint32_t* textLength, uint8_t** text) {
  if (!startMs || !endMs || !lineCount || !textLength || !text) return 2;
  CaptionCall call;
  if (!call) return 1;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return 1;
  const CaptionFrameOutput& o = p->stOutput;
  if (slotIndex) *slotIndex = o.uiSlotIndex;
  *startMs = o.iStartMs;
  *endMs = o.iEndMs;
  *lineCount = o.uiLineCount;
  *textLength = o.uiTextLength;
  *text = p->stOutput.aucText;
  return 0;
}

// An answer of 0 can also mean that nothing is open.
int qvrSubtitleHandler_getOutputTextCharacterSet(void) {
  CaptionCall call;
  if (!call) return 0;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  return p ? (int)p->stOutput.uiCharSet : 0;
}

uint32_t qvrSubtitleHandler_getClassNums(void) {
  CaptionCall call;
  if (!call) return 0;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  return p ? p->uiClassCount : 0;
}

// Answers 1 when nothing is open and 2 for a bad argument. The UTF-8 name goes into one shared
// buffer, so a second call overwrites the name returned by the first.
int qvrSubtitleHandler_getClassName(int32_t classIndex, char** name) {
  CaptionCall call;
  if (!call) return 1;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return 1;
  if (!name || classIndex < 0 || (uint32_t)classIndex >= p->uiClassCount || classIndex >= CAPTION_MAX_CLASSES)
    return 2;
  const CaptionClass& c = p->astClass[classIndex];
  // The stored length is capped at the array size, so the conversion never reads past ausName.
  uint32_t n = c.uiNameLen < CAPTION_NAME_UNITS ? c.uiNameLen : CAPTION_NAME_UNITS;
  _UnicodeToUTF8(c.ausName, (int32_t)n, reinterpret_cast<uint8_t*>(p->stOutput.acClassName),
                 CAPTION_CLASSNAME_BYTES);
  *name = p->stOutput.acClassName;
  return 0;
}

// Rebuilds the slots in the order of the given indexes. With three classes and {2, 2, 7, 0}, slot
// 0 gets class 2, the repeat and the 7 are skipped, and slot 1 gets class 0 if there is a second
// slot.
int qvrSubtitleHandler_selectClass(uint32_t count, const int32_t* classIndexes) {
  CaptionCall call;
  if (!call) return 1;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return 1;
  if (!count || !classIndexes) return 2;
  // With one class there is nothing to choose. Returning before the buffers are freed keeps slot 0
  // as the search set it up.
  if (p->uiClassCount <= 1) return 0;
  // Goes through all slots, not just uiSlotCount of them, because a failed SetUpSlot can leave
  // buffers in a slot that was never counted.
  for (uint32_t s = 0; s < CAPTION_MAX_SLOTS; s++) FreeSlotBuffers(p, s);
  p->uiSlotCount = 0;
  for (uint32_t i = 0; i < count && p->uiSlotCount < CAPTION_MAX_SLOTS; i++) {
    int32_t c = classIndexes[i];
    if (c < 0 || (uint32_t)c >= p->uiClassCount) continue;
    bool shown = false;
    for (uint32_t s = 0; s < p->uiSlotCount; s++)
      if (p->astSlot[s].iClassIndex == c) shown = true;
    if (shown) continue;
    if (!SetUpSlot(p, p->uiSlotCount, c)) {
      LogSlotFailure();
      return 3;
    }
    // Counted only once set up, so uiSlotCount is also the index of the next slot to fill.
    p->uiSlotCount++;
  }
  if (p->uiSlotCount > 1) {
    p->uiCurrentSlot = CAPTION_SLOT_AUTO;
    p->iCurrentClass = 0;
  } else {
    p->uiCurrentSlot = 0;
    p->iCurrentClass = p->astSlot[0].iClassIndex;
  }
  return 0;
}

// Answers 2 for a null path, before the hold is taken, so such a call leaves an open subtitle
// alone. Other failures answer 1 with the engine and the file closed again.
int qvrSubtitle_open(const char* moviePath, int openFlag) {
  if (!moviePath) {
    CAPTION_LOGE(CAPTION_TAG_IF, "[%s()][%5d] Moving Picture Filename is NULL!", __func__, __LINE__);
    return 2;
  }
  // Calls on the subtitle still held are waited for, then it is let go.
  CaptionHold hold;
  // Either one being left over is enough to close both before the new file is opened.
  if (pstDivxCaptionParserInfo || g_hCaptionFile) {
    Caption_CloseEngine();
    CloseSubtitleFile();
  }
  if (Caption_OpenEngine() != 1) return 1;
  if (Caption_SearchExternalSubtitle(moviePath, openFlag) != 0) {
    Caption_CloseEngine();
    CloseSubtitleFile();
    return 1;
  }
  return 0;
}

// A seek or a frame in progress on another thread stops at its next read
// and is waited for; calls that start meanwhile find nothing open.
int qvrSubtitle_close(void) {
  CaptionHold hold;
  Caption_CloseEngine();
  CloseSubtitleFile();
  return 0;
}

int qvrSubtitle_getFrame(uint32_t* slotIndex, int32_t* startMs, int32_t* endMs, uint32_t* lineCount,
                         uint32_t* textLength, uint8_t** text) {
  // Checked before parsing, so a bad call does not use up a frame.
  if (!startMs || !endMs || !lineCount || !textLength || !text) return 2;
  // One stay for the parse and the copy out: no close comes between them.
  CaptionCall call;
  // qvrSubtitleHandler_getFrameInfo takes another CaptionCall inside this one, so CaptionCall must
  // let the same thread enter twice.
  if (!call) return 1;
  // Only 2 means a frame is ready to copy out; any other result is reported as 1.
  if (DIVX_CAPTION_ParsingProcess() != 2) return 1;
  return qvrSubtitleHandler_getFrameInfo(slotIndex, startMs, endMs, lineCount, textLength, text) == 0 ? 0 : 1;
}

int qvrSubtitle_seek(int32_t timeMs) { return DIVX_CAPTION_SeekCaptionFrame(timeMs) == 1 ? 0 : 1; }

int qvrSubtitle_getOutputTextCharacterSet(void) { return qvrSubtitleHandler_getOutputTextCharacterSet(); }

// *count is written only on success. No classes and nothing open both answer 1.
int qvrSubtitle_getClassNums(uint32_t* count) {
  if (!count) return 2;
  uint32_t n = qvrSubtitleHandler_getClassNums();
  if (n == 0) return 1;
  *count = n;
  return 0;
}

// A null name is 2, but a negative or too large index is 1, unlike the handler, which answers 2
// for both.
int qvrSubtitle_getClassName(int32_t classIndex, char** name) {
  if (!name) return 2;
  if (classIndex < 0) return 1;
  return qvrSubtitleHandler_getClassName(classIndex, name) == 0 ? 0 : 1;
}

// The handler's codes, such as 3 for a failed allocation, are folded into 1; only bad arguments
// answer 2.
int qvrSubtitle_selectClass(uint32_t count, const int32_t* classIndexes) {
  if (!count || !classIndexes) return 2;
  return qvrSubtitleHandler_selectClass(count, classIndexes) == 0 ? 0 : 1;
}

}  // extern "C"
