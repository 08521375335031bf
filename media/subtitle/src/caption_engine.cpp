// Caption engine: state record, frame preparation, slot choice, parsing
// through the format table, output text and seek.
#include <caption_parser.h>
#include <hu/utf8.h>

#include <string.h>

extern "C" {

// Indexed by g_uiCaptionFormat, so the rows must stay in the order of the CAPTION_FORMAT_ values.
// The engine tests the frame and seek entries for null before it calls them.
CaptionFormatOps g_astCaptionFormat[4] = {
    {HeaderParser_SAMI, FrameParser_SAMI, Seek_SAMI},
    {HeaderParser_SubRip, FrameParser_SubRip, Seek_SubRip},
    {HeaderParser_SubViewer, FrameParser_SubViewer, Seek_SubViewer},
    {HeaderParser_SSA, FrameParser_SSA, Seek_SSA},
};
// Gives the time of a class's next frame. ChooseSlot takes -2 as an invalid class, -3 as no usable
// frame without a log, and other negative values as errors. While it is null, automatic slot
// choice finds nothing.
int32_t (*g_pfnCaptionNextFramePTS)(uint32_t classIndex) = nullptr;
void (*g_pfnCaptionMergeClasses)(void) = nullptr;

static const CaptionFormatOps* Ops(void) {
  return g_uiCaptionFormat < CAPTION_FORMAT_NONE ? &g_astCaptionFormat[g_uiCaptionFormat] : nullptr;
}

static void* Zeroed(uint32_t size) {
  void* b = DIVXCAPTCB_Allocate_Memory(size);
  if (b) memset(b, 0, size);
  return b;
}

// Must run with the engine held, as in DIVX_CAPTION_Open, because it replaces the record that
// parsing calls use. An engine that is already open is closed first. Returns 1, or -1 after
// Caption_CloseEngine has released whatever was allocated.
int Caption_OpenEngine(void) {
  if (pstDivxCaptionParserInfo) Caption_CloseEngine();
  DivxCaptionParserInfo* p = static_cast<DivxCaptionParserInfo*>(Zeroed(sizeof(DivxCaptionParserInfo)));
  if (!p) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] DIVX_CAPTION_Open() - Convert Buffer Memory allocation Error!\n",
                 __LINE__);
    return -1;
  }
  // Published before the other allocations so that Caption_CloseEngine can find and free a
  // half-built record. Its pointers are null until set, as the record starts zeroed.
  pstDivxCaptionParserInfo = p;
  g_uiCaptionEncoding = CAPTION_ENC_CODEPAGE;
  memset(g_astCaptionLineBuffer, 0, sizeof(g_astCaptionLineBuffer));
  p->pusPending = static_cast<uint16_t*>(Zeroed(CAPTION_PENDING_UNITS * 2));
  // Skipped when the first allocation failed; the null then leads to the same error path.
  p->piLineLength = p->pusPending ? static_cast<int32_t*>(Zeroed(CAPTION_MAX_LINES * 4)) : nullptr;
  if (!p->pusPending || !p->piLineLength) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] DIVX_CAPTION_Open() - Convert Buffer Memory allocation Error!\n",
                 __LINE__);
    Caption_CloseEngine();
    return -1;
  }
  // Slot 0 alone gets its read buffer here. The other slots keep the null from the zeroed record.
  p->astStream[0].pucBuffer = static_cast<uint8_t*>(DIVXCAPTCB_Allocate_Memory(CAPTION_READ_SIZE));
  if (!p->astStream[0].pucBuffer) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] DIVX_CAPTION_Open() - Stream Buffer Memory allocation Error!\n",
                 __LINE__);
    Caption_CloseEngine();
    return -1;
  }
  if (DivxCaptionParser_Create_MemoryBuffers(CAPTION_PENDING_UNITS, CAPTION_MAX_LINES, CAPTION_READ_SIZE) != 1) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] DIVX_CAPTION_Open() - Convert Buffer Memory allocation Error!\n",
                 __LINE__);
    Caption_CloseEngine();
    return -1;
  }
  p->uiCurrentSlot = 0;
  p->iActiveSlot = 0;
  p->stOutput.uiCharSet = CAPTION_CHARSET_CODEPAGE;
  return 1;
}

// Copes with a half-built engine and with none at all, and can be called twice because the
// pointers are cleared at the end. Like the open, it needs the engine held.
void Caption_CloseEngine(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (p) {
    DIVXCAPTCB_Deallocate_Memory(p->pusPending);
    DIVXCAPTCB_Deallocate_Memory(p->piLineLength);
    for (int s = 0; s < CAPTION_MAX_SLOTS; s++) DIVXCAPTCB_Deallocate_Memory(p->astStream[s].pucBuffer);
    DivxCaptionParser_Destroy_SSA_MemoryBuffers();
    DIVXCAPTCB_Deallocate_Memory(p);
  }
  DivxCaptionParser_Destroy_MemoryBuffers();
  // The line buffers are global and not part of the record, so they are freed even when there is
  // no record. The memset after this keeps a second close from freeing them again.
  for (int s = 0; s < CAPTION_MAX_SLOTS; s++) DIVXCAPTCB_Deallocate_Memory(g_astCaptionLineBuffer[s].pusBuffer);
  memset(g_astCaptionLineBuffer, 0, sizeof(g_astCaptionLineBuffer));
  pstDivxCaptionParserInfo = nullptr;
}

int DIVX_CAPTION_Open(void) {
  // Waits until the calls inside the gate have left, so no parse or seek is using the old record
  // while it is replaced.
  CaptionHold hold;
  return Caption_OpenEngine();
}

void DIVX_CAPTION_Close(void) {
  CaptionHold hold;
  Caption_CloseEngine();
}

// Resets the counters and line records but keeps pusBuffer, which the next frame can fill again.
// -1 stands for no space and no word start seen yet.
static void ClearSlotLines(uint32_t slot) {
  CaptionLineBuffer& lb = g_astCaptionLineBuffer[slot];
  lb.uiUsed = 0;
  lb.uiCleared = 0;
  lb.iLastSpacePos = -1;
  lb.iWordStart = -1;
  lb.uiLineCount = 0;
  memset(lb.astLine, 0, sizeof(lb.astLine));
}

// Slot the next frame comes from; -1 when no selected class has one.
static int32_t ChooseSlot(DivxCaptionParserInfo* p) {
  // With several SAMI classes and automatic choice, the slot whose next frame is earliest wins.
  // With next frames at 5000 for slot 0 and 3200 for slot 1, slot 1 is taken and
  // iEarliestNextFrame becomes 3200. On equal times the lower slot wins, as the comparison is
  // strict.
  if (g_uiCaptionFormat == CAPTION_FORMAT_SAMI && p->uiSlotCount > 1 && p->uiCurrentSlot == CAPTION_SLOT_AUTO) {
    int32_t best = -1;
    int32_t bestTime = 0;
    uint32_t n = p->uiSlotCount < CAPTION_MAX_SLOTS ? p->uiSlotCount : CAPTION_MAX_SLOTS;
    for (uint32_t s = 0; s < n && g_pfnCaptionNextFramePTS; s++) {
      int32_t t = g_pfnCaptionNextFramePTS((uint32_t)p->astSlot[s].iClassIndex);
      if (t == -2) {
        CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Class index [%d] is inavlid !!\n", __LINE__,
                     p->astSlot[s].iClassIndex);
        continue;
      }
      if (t < 0) {
        if (t != -3)
          CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] CAPTIONPARS_SAMI_GetNextFramePTS() error !!\n",
                       __LINE__);
        continue;
      }
      if (best < 0 || t < bestTime) {
        best = (int32_t)s;
        bestTime = t;
      }
    }
    // This is 0 when no slot was found, so callers must look at the returned slot first.
    p->iEarliestNextFrame = bestTime;
    return best;
  }
  // A fixed choice is used as it is; a value out of range falls back to slot 0.
  return p->uiCurrentSlot < CAPTION_MAX_SLOTS ? (int32_t)p->uiCurrentSlot : 0;
}

// Copies a slot's position, time and class into the record's working fields. The format's seek
// function leaves its result there, and the new values count for the slot once they are copied
// back.
static void LoadSlot(DivxCaptionParserInfo* p, uint32_t slot) {
  const CaptionSlot& s = p->astSlot[slot];
  p->iActiveSlot = (int32_t)slot;
  p->llFirstFramePos = s.llFirstFramePos;
  p->llFramePos = s.llSavedFramePos;
  p->iTimeStamp = s.iSavedTimeStamp;
  p->iCurrentClass = s.iClassIndex;
}

// Runs after a frame was parsed successfully. A failed frame is not saved, so the slot keeps its
// old position and the next try starts from the same place.
static void SaveSlot(DivxCaptionParserInfo* p, uint32_t slot) {
  CaptionSlot& s = p->astSlot[slot];
  s.llSavedFramePos = p->llFramePos;
  s.iSavedTimeStamp = p->iTimeStamp;
  s.iSavedStart = p->iFrameStartReported;
  s.iSavedEnd = p->iFrameEnd;
  CaptionLineBuffer& lb = g_astCaptionLineBuffer[slot];
  for (int i = 0; i < CAPTION_MAX_LINES; i++) lb.astLine[i].uiLength = (uint32_t)p->piLineLength[i];
  lb.uiLineCount = p->uiLineCount;
}

// Resets the line assembly and loads the slot of the next frame; -1 none.
static int32_t PrepareFrame(DivxCaptionParserInfo* p) {
  Caption_ResetLineAssembly();
  int32_t slot = ChooseSlot(p);
  if (slot < 0) return -1;
  LoadSlot(p, (uint32_t)slot);
  // Clears the chosen slot alone. Lines of the other slots survive, because
  // Display_LineBitmapDataToDisplayBufferEx joins all slots into one text.
  ClearSlotLines((uint32_t)slot);
  p->stOutput.iStartMs = 0;
  p->stOutput.iEndMs = 0;
  p->stOutput.uiLineCount = 0;
  p->stOutput.uiTextLength = 0;
  memset(p->stOutput.aucText, 0, sizeof(p->stOutput.aucText));
  return slot;
}

// Tells the normal end of the captions from a real failure, so the end is not logged as an error.
static bool AtEnd(DivxCaptionParserInfo* p, int32_t slot) {
  return p->astStream[slot].iBytes == CAPTION_NO_MORE_CAPTION;
}

// Parses one frame and builds its output text. Returns 2 on success and -2 when nothing is open,
// no slot has a frame or the parser fails.
int DIVX_CAPTION_ParsingProcess(void) {
  CaptionCall call;
  if (!call) return -2;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  const CaptionFormatOps* ops = Ops();
  if (!p || !ops || !ops->frame) {
    if (p) CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] It does not exist the frame parser!\n", __LINE__);
    return -2;
  }
  int32_t slot = PrepareFrame(p);
  if (slot < 0) return -2;
  int r = ops->frame();
  // Both 1 and -6 count as a parsed frame, here and in the other two parsing calls.
  if (r != 1 && r != -6) {
    if (!AtEnd(p, slot))
      CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Failed in caption file parsing!\n", __LINE__);
    return -2;
  }
  // Must come before the display call, which takes the times and line lengths from the saved slot
  // and not from the working fields.
  SaveSlot(p, (uint32_t)slot);
  Display_LineBitmapDataToDisplayBuffer((uint32_t)slot);
  return 2;
}

// Parses up to one frame per slot and joins the slots into one output. One parsed frame is enough
// for success.
int DIVX_CAPTION_ParsingProcessEx(void) {
  CaptionCall call;
  if (!call) return -2;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  const CaptionFormatOps* ops = Ops();
  if (!p || !ops || !ops->frame) return -2;
  // A slot count of 0 still gets one pass.
  uint32_t n = p->uiSlotCount ? p->uiSlotCount : 1;
  int parsed = 0;
  int32_t last = -1;
  int32_t firstTime = 0;
  for (uint32_t k = 0; k < n; k++) {
    int32_t slot = PrepareFrame(p);
    if (slot < 0 || slot == last) break;
    if (g_uiCaptionFormat == CAPTION_FORMAT_SAMI && p->uiSlotCount > 1) {
      // The first frame sets the time, and a later one ends the loop. If the first starts at 1000
      // and the next at 1500, the second is left for a later call.
      if (parsed == 0) firstTime = p->iEarliestNextFrame;
      else if (p->iEarliestNextFrame > firstTime) break;
    }
    int r = ops->frame();
    if (r != 1 && r != -6) break;
    SaveSlot(p, (uint32_t)slot);
    parsed++;
    last = slot;
  }
  if (!parsed) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Failed in caption file parsing!\n", __LINE__);
    return -2;
  }
  Display_LineBitmapDataToDisplayBufferEx();
  return 2;
}

// Used after a seek: reads up to one frame per slot so that the slots hold the captions from
// before timeMs. It saves them without building output text, and returns 2 even when there was no
// such frame.
int DIVX_CAPTION_PreParsingProcessEx(int32_t timeMs) {
  CaptionCall call;
  if (!call) return -2;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  const CaptionFormatOps* ops = Ops();
  if (!p || !ops || !ops->frame) return -2;
  uint32_t n = p->uiSlotCount ? p->uiSlotCount : 1;
  for (uint32_t k = 0; k < n; k++) {
    int32_t slot = PrepareFrame(p);
    if (slot < 0) break;
    if (g_uiCaptionFormat == CAPTION_FORMAT_SAMI && p->iEarliestNextFrame >= timeMs) break;
    int r = ops->frame();
    if (r != 1 && r != -6) {
      // The end of one slot's captions must not stop the pass for the others.
      if (AtEnd(p, slot)) continue;
      CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Failed in caption file parsing!\n", __LINE__);
      return -2;
    }
    SaveSlot(p, (uint32_t)slot);
  }
  return 2;
}

// Appends the lines of one slot; false once the text is full.
static bool AppendSlotLines(DivxCaptionParserInfo* p, uint32_t slot) {
  CaptionFrameOutput& o = p->stOutput;
  const CaptionLineBuffer& lb = g_astCaptionLineBuffer[slot];
  // A slot without a buffer adds nothing, but the text is not full, so the result is still true.
  if (!lb.pusBuffer) return true;
  uint32_t lines = lb.uiLineCount < CAPTION_MAX_LINES ? lb.uiLineCount : CAPTION_MAX_LINES;
  if (lines > 0 && lb.astLine[lines - 1].uiLength == 0) lines--;
  const uint32_t units = CAPTION_LINEBUF_BYTES / 2;
  for (uint32_t i = 0; i < lines; i++) {
    const CaptionLineRecord& rec = lb.astLine[i];
    if (rec.uiLength == 0) continue;
    // This test must come before the subtraction below, which would wrap around for a start beyond
    // the buffer.
    if (rec.uiStart >= units) continue;
    uint32_t len = rec.uiLength;
    if (len > units - rec.uiStart) len = units - rec.uiStart;
    const uint16_t* u = lb.pusBuffer + rec.uiStart;
    if (o.uiCharSet == CAPTION_CHARSET_CODEPAGE) {
      // The text can reach 2047 bytes at most: 2044 still passes, the line feed makes 2045 and a
      // two-byte character 2047, after which the test in the loop stops it.
      if (o.uiTextLength > 2044) return false;
      if (o.uiTextLength) o.aucText[o.uiTextLength++] = 0x0A;
      for (uint32_t k = 0; k < len; k++) {
        // a single byte (a lone lead byte, or single-byte text) stays one
        // byte: a zero high byte would cut the text short
        if (u[k] < 0x100) {
          o.aucText[o.uiTextLength++] = (uint8_t)u[k];
        } else {
          o.aucText[o.uiTextLength++] = (uint8_t)(u[k] >> 8);
          o.aucText[o.uiTextLength++] = (uint8_t)u[k];
        }
        if (o.uiTextLength > 2044) {
          // A line that was cut short still counts as a line.
          o.uiLineCount++;
          return false;
        }
      }
    } else if (o.uiCharSet == CAPTION_CHARSET_UTF16LE) {
      if (o.uiTextLength && o.uiTextLength > 2042) return false;
      uint32_t sep = o.uiTextLength ? 2 : 0;
      // A line that does not fit is left out whole. Each unit gives exactly two bytes, even when a
      // lone half is replaced, so the size is known beforehand.
      if (o.uiTextLength + sep + len * 2 > 2046) return false;
      if (sep) {
        o.aucText[o.uiTextLength++] = 0x0A;
        o.aucText[o.uiTextLength++] = 0x00;
      }
      // Valid UTF-16 out: a half without its partner is no character.
      for (uint32_t k = 0; k < len; k++) {
        uint16_t c = u[k];
        const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        // A complete pair is copied unchanged, low byte first: D83D DE00 becomes 3D D8 00 DE. The
        // first half is written here and the second by the lines shared with ordinary units.
        if (high && k + 1 < len && u[k + 1] >= 0xDC00 && u[k + 1] <= 0xDFFF) {
          o.aucText[o.uiTextLength++] = (uint8_t)c;
          o.aucText[o.uiTextLength++] = (uint8_t)(c >> 8);
          c = u[++k];
        } else if (high || low) {
          c = (uint16_t)HU_UTF8_REPLACEMENT;
        }
        o.aucText[o.uiTextLength++] = (uint8_t)c;
        o.aucText[o.uiTextLength++] = (uint8_t)(c >> 8);
      }
    } else {
      uint32_t sep = o.uiTextLength ? 1 : 0;
      // The estimate is two bytes per unit, but UTF-8 can need three for one, so the room left is
      // also passed to _UnicodeToUTF8 as its limit.
      if (o.uiTextLength + sep + len * 2 > 2046) return false;
      if (sep) o.aucText[o.uiTextLength++] = 0x0A;
      o.uiTextLength += (uint32_t)_UnicodeToUTF8(u, (int32_t)len, o.aucText + o.uiTextLength,
                                                 (int32_t)(2046 - o.uiTextLength));
    }
    o.uiLineCount++;
  }
  return true;
}

// Rebuilds the output from one saved slot, replacing the previous text and times.
void Display_LineBitmapDataToDisplayBuffer(uint32_t slot) {
  CaptionCall call;
  if (!call) return;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || slot >= CAPTION_MAX_SLOTS) return;
  CaptionFrameOutput& o = p->stOutput;
  o.uiSlotIndex = slot;
  o.iStartMs = p->astSlot[slot].iSavedStart;
  o.iEndMs = p->astSlot[slot].iSavedEnd;
  o.uiLineCount = 0;
  o.uiTextLength = 0;
  memset(o.aucText, 0, sizeof(o.aucText));
  AppendSlotLines(p, slot);
}

// The output time is the span shared by the slots: the latest start and the earliest end. Slots at
// 1000 to 4000 and 2000 to 3500 give 2000 to 3500.
void Display_LineBitmapDataToDisplayBufferEx(void) {
  CaptionCall call;
  if (!call) return;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return;
  CaptionFrameOutput& o = p->stOutput;
  uint32_t n = p->uiSlotCount < CAPTION_MAX_SLOTS ? p->uiSlotCount : CAPTION_MAX_SLOTS;
  if (n == 0) n = 1;
  // If no slot has an end time, the output keeps these values and runs from 0 to 268435455.
  int32_t start = 0, end = 268435455;
  for (uint32_t s = 0; s < n; s++) {
    const CaptionSlot& sl = p->astSlot[s];
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "GetFramePTS[%d]:%d, %d", (int)s, sl.iSavedStart, sl.iSavedEnd);
    // An end of 0 marks a slot without a frame since the last seek, and it must not pull the
    // shared end down to 0.
    if (sl.iSavedEnd > 0) {
      if (sl.iSavedStart > start) start = sl.iSavedStart;
      if (sl.iSavedEnd < end) end = sl.iSavedEnd;
    }
  }
  o.iStartMs = start;
  o.iEndMs = end;
  o.uiLineCount = 0;
  o.uiTextLength = 0;
  memset(o.aucText, 0, sizeof(o.aucText));
  // Slot 0 comes first, so the primary class chosen in DIVXCAPT_Set_ClassType is placed above the
  // secondary.
  for (uint32_t s = 0; s < n; s++) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "iCount:%d, uiDispLineNums:%d", (int)s, (int)o.uiLineCount);
    if (!AppendSlotLines(p, s)) CAPTION_LOGE(CAPTION_TAG_HANDLER, "TextLength:%d", (int)o.uiTextLength);
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "iLineCount:%d, uiDispLineNums:%d", (int)g_astCaptionLineBuffer[s].uiLineCount,
                 (int)o.uiLineCount);
  }
  // room for the terminator the player expects
  o.uiTextLength += 2;
}

int32_t _UnicodeToUTF8(const uint16_t* units, int32_t count, uint8_t* dst, int32_t dstSize) {
  if (!dst || dstSize <= 0) return 0;
  // Null units or a count of 0 or less are passed on as length 0, which also keeps a negative
  // count from turning into a huge size_t.
  return (int32_t)hu_utf16_to_utf8(units, units && count > 0 ? (size_t)count : 0, reinterpret_cast<char*>(dst),
                                   (size_t)dstSize);
}

// Moves each selected slot to timeMs and, for SAMI, reads the captions from before that time.
// Returns 1 on success or when nothing is open, and -1 when a seek fails or a close cuts in; slots
// already moved then stay moved.
int DIVX_CAPTION_SeekCaptionFrame(int32_t timeMs) {
  // One that starts once a close has begun finds nothing open.
  CaptionCall call;
  if (!call) return 1;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  const CaptionFormatOps* ops = Ops();
  if (!p || !ops) return 1;
  uint32_t n = p->uiSlotCount < CAPTION_MAX_SLOTS ? p->uiSlotCount : CAPTION_MAX_SLOTS;
  for (uint32_t s = 0; s < n; s++) {
    if (Caption_ReadsStopped()) return -1;  // a close has begun
    LoadSlot(p, s);
    if (!ops->seek) {
      CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] It does not exist the seek function!\n", __LINE__);
      continue;
    }
    // A slot standing exactly at timeMs also goes backward. A fresh slot has stamp -1, so it goes
    // forward for any time from 0 up.
    int backward = p->astSlot[s].iSavedTimeStamp >= timeMs;
    if (ops->seek(timeMs, backward) != 1) {
      CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Failed in seeking the caption frame!\n", __LINE__);
      return -1;
    }
    p->astSlot[s].llSavedFramePos = p->llFramePos;
    p->astSlot[s].iSavedTimeStamp = p->iTimeStamp;
    // Zero times keep the slot out of the shared display time until a new frame is saved.
    p->astSlot[s].iSavedStart = 0;
    p->astSlot[s].iSavedEnd = 0;
  }
  // Lines from before the seek must not appear in the next output. The buffers themselves are
  // kept.
  for (int s = 0; s < CAPTION_MAX_SLOTS; s++) g_astCaptionLineBuffer[s].uiLineCount = 0;
  // Runs after all slots have been moved, because it may choose among them by their next frame.
  if (g_uiCaptionFormat == CAPTION_FORMAT_SAMI && DIVX_CAPTION_PreParsingProcessEx(timeMs) != 2) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, " [CAPTION][%d] DIVX_CAPTION_PreParsingProcessEx() Failed!\n", __LINE__);
    return -1;
  }
  return 1;
}

}  // extern "C"
