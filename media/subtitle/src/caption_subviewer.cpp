// SubViewer 2: a header of [FIELD]value lines, then captions of a time line
// "hh:mm:ss.cc,hh:mm:ss.cc", a text line with [BR] breaks and an empty line.
#include <caption_parser.h>

#include "caption_lines.h"

#include <string.h>

namespace {

using namespace caption_lines;

bool IsHex(uint16_t c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Field {
  const char* name;
  int value;
};
// Names without a case in ApplyField are listed too, which keeps LookupField from logging them as
// unknown. The match is exact in case and length, so "[title]" is not found.
const Field kFields[] = {
    {"INFORMATION", 1}, {"TITLE", 2},    {"AUTHOR", 3},           {"SOURCE", 4},
    {"PRG", 5},         {"FILEPATH", 6}, {"DELAY", 7},            {"CD TRACK", 8},
    {"COMMENT", 9},     {"END INFORMATION", 10}, {"SUBTITLE", 11}, {"COLF", 12},
    {"STYLE", 13},      {"SIZE", 14},    {"FONT", 15},            {"BR", 16},
};
// These repeat the ids of kFields for the fields that have an effect; a number changed there must
// change here too.
enum { kFieldDelay = 7, kFieldSubtitle = 11, kFieldColf = 12, kFieldSize = 14, kFieldFont = 15 };

// Only CR LF is a good line end; a lone LF still counts as one (logged).
void BadCr(int, uint16_t) { CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] >>>>> CR + LF is Bad! <<<<<\n", __LINE__); }
const LineEndStyle kEnds{true, BadCr};
// Ties the shared reader to kEnds for the calls below. When the result is neither negative, kEnd
// nor kEmptyLine, the first character of the next line has already been read into next, so a
// caller that needs it must replay it.
int LineEnds(uintptr_t h, uint16_t c, uint16_t* next, int skip) {
  return caption_lines::LineEnds(h, c, next, skip, kEnds);
}

// Time line "hh:mm:ss.cc,hh:mm:ss.cc" read one character at a time.
struct TimeReader {
  // Digits accepted of the current time, 0 to 8; the weight of the next digit and the places of
  // the separators follow from it.
  int digits = 0;
  int which = 0;
  int64_t value = 0;  // hundredths
  int32_t start = 0, end = 0;
  // True until a digit is accepted; the callers use it to tell an empty line from a broken time
  // line.
  bool Blank() const { return digits == 0 && which == 0; }
  // 0 more, 1 complete (c was the line end), -1 error
  int Feed(uint16_t c) {
    if (IsDigit(c)) {
      if (digits >= 8) return -1;
      // The tens of minutes and of seconds weigh 6, the other digits 10. "01:02:03.45" runs 0, 1,
      // 6, 62, 372, 3723, 37234, 372345 hundredths, which is 3723450 ms.
      value = value * ((digits == 2 || digits == 4) ? 6 : 10) + (c - '0');
      digits++;
      return 0;
    }
    // Separators are checked by place but leave digits unchanged, so they are optional: "01020345"
    // reads the same as "01:02:03.45".
    if (c == ':') return (digits == 2 || digits == 4) ? 0 : -1;
    if (c == '.') return digits == 6 ? 0 : -1;
    if (c == ',') {
      if (which != 0 || digits != 8) return -1;
      // Hundredths become milliseconds. Eight digits give at most 362439990, which fits an
      // int32_t.
      start = (int32_t)(value * 10);
      which = 1;
      digits = 0;
      value = 0;
      return 0;
    }
    if (IsLineEnd(c) && which == 1 && digits == 8) {
      end = (int32_t)(value * 10);
      return 1;
    }
    return -1;
  }
};

void ApplyField(int field, const uint16_t* v, uint32_t n, bool* subtitle) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionSubViewerData& sv = p->stSubViewer;
  switch (field) {
    case kFieldDelay:
    case kFieldSize: {
      int64_t x = 0;
      for (uint32_t i = 0; i < n; i++) {
        if (!IsDigit(v[i])) return;
        x = x * 10 + (v[i] - '0');
        // Capping after each digit in 64 bits makes a long number stop at INT32_MAX instead of
        // overflowing.
        if (x > INT32_MAX) x = INT32_MAX;
      }
      if (field == kFieldDelay) sv.iDelay = (int32_t)x;
      else sv.uiSize = (uint32_t)x;
      break;
    }
    case kFieldColf:
      // The form is "&H" and exactly six hex digits, stored in the order read: "&H00FF80" gives
      // 0x00FF80. A bad digit returns before uiColor is touched.
      if (n == 8 && v[0] == '&' && (v[1] == 'H' || v[1] == 'h')) {
        uint32_t col = 0;
        for (uint32_t i = 2; i < 8; i++) {
          if (!IsHex(v[i])) return;
          uint16_t c = v[i];
          col = (col << 4) | (uint32_t)(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        sv.uiColor = col;
      }
      break;
    case kFieldFont: {
      // cut to the field
      uint32_t k = n < CAPTION_SUBVIEWER_FONT_UNITS ? n : CAPTION_SUBVIEWER_FONT_UNITS;
      // k counts 16-bit units, hence the doubling. No terminator is written, so uiFontNameLen is
      // what tells the length.
      memcpy(sv.ausFontName, v, k * 2);
      sv.uiFontNameLen = k;
      break;
    }
    case kFieldSubtitle: *subtitle = true; break;
    default: break;
  }
}

// Returns the id from kFields, or 0 for an unknown or non-ASCII name. ApplyField does nothing for
// 0, so the value of such a field is read and dropped.
int LookupField(const uint16_t* u, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (u[i] > 127) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SubViewer() - Failed to parse the caption field!\n",
                   __LINE__);
      return 0;
    }
  for (const Field& f : kFields) {
    size_t len = strlen(f.name);
    if (len != n) continue;
    uint32_t i = 0;
    while (i < n && u[i] == (uint8_t)f.name[i]) i++;
    if (i == n) return f.value;
  }
  CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SubViewer() - Unknown caption field!\n", __LINE__);
  return 0;
}

}  // namespace

namespace {

// Caption by caption from `from`, reading only time lines.
int ScanSubViewer(uintptr_t h, int32_t timeMs, int64_t from, int32_t stamp, int64_t* result, int32_t* resultStamp) {
  *result = from;
  *resultStamp = stamp;
  // Position where the caption now being scanned starts. It moves after an empty line, so that a
  // seek lands on a time line.
  int64_t cueBegin = from;
  int32_t lastStart = stamp;
  enum { kTime, kSkip } st = kTime;
  TimeReader t;
  uint16_t c = 0;
  for (;;) {
    int r = Get_CharCode(h, &c, 0);
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SubViewer() - Get_CharCode() Failed! (ERROR = %d)\n", __LINE__,
                   r);
      return r;
    }
    if (r <= 0) break;
    if (st == kTime) {
      int f = t.Feed(c);
      if (f == 0) continue;
      if (f < 0) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SubViewer() - OOPS!! ERROR!!\n", __LINE__);
        if (IsLineEnd(c) && t.Blank()) {
          cueBegin = Caption_StreamPosition(h);  // as the frame parser: the next line may start a caption
          continue;
        }
        t = TimeReader();
        st = kSkip;
        if (!IsLineEnd(c)) continue;
      } else {
        // The result trails the scan by one caption. With starts 1000, 5000 and 9000 and timeMs
        // 6000, the scan stops at 9000 and returns the position of the 5000 caption with stamp
        // 1000, the start of the one before it. If the first start is already later, from and
        // stamp are returned unchanged.
        if (t.start > timeMs) break;
        *result = cueBegin;
        *resultStamp = lastStart;
        lastStart = t.start;
        t = TimeReader();
        st = kSkip;
      }
    }
    if (!IsLineEnd(c)) continue;
    int m = LineEnds(h, c, &c, 0);
    if (m < 0) return m;
    if (m == kEnd) break;
    if (m == kEmptyLine) {
      st = kTime;
      cueBegin = Caption_StreamPosition(h);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Reads the fields up to the first line that begins with a digit, which is taken as the first time
// line. Returns 1 for the single class it sets up, or -1 without a [SUBTITLE] field.
int HeaderParser_SubViewer(uintptr_t h) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionTagControl* tc = g_pstCaptionTagControl;
  if (!p || !tc) return -1;
  memset(&p->stSubViewer, 0, sizeof(p->stSubViewer));
  enum { kLineStart, kSkipLine, kFieldName, kValue, kAfterComma } st = kLineStart;
  bool subtitle = false;
  int64_t firstPos = -1;
  int field = 0;
  uint16_t* w = tc->ausWork;
  // A reference to the shared counter, so name and value are collected in the tag control's work
  // buffer. Both use the same buffer, so n is cleared at each change between them.
  uint32_t& n = tc->uiWorkCount;
  n = 0;
  uint16_t c;
  for (;;) {
    int r = Get_CharCode(h, &c, 0);
    if (r <= 0) break;
    switch (st) {
      case kLineStart:
        if (IsLineEnd(c) || c == 0xFEFF) break;  // a byte-order mark reads as U+FEFF
        if (c == '[') {
          st = kFieldName;
          n = 0;
        } else if (IsDigit(c)) {
          int64_t pos = Caption_StreamPosition(h);
          if (pos < 0) {
            CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SubViewer() - File Tell Failed! (ERROR = %d)\n",
                         __LINE__, (int)pos);
            return -1;
          }
          // The digit has been consumed and r is its size in bytes; stepping back by r makes the
          // first frame start on the whole time line.
          firstPos = pos - r;
          goto scanned;
        } else {
          st = kSkipLine;
        }
        break;
      case kSkipLine:
        if (IsLineEnd(c)) st = kLineStart;
        break;
      // A comma ends a value, so one line can hold several fields, as in "[SIZE]18,[FONT]Arial".
      // Text between the comma and the next "[" is skipped.
      case kAfterComma:
        if (IsLineEnd(c)) st = kLineStart;
        else if (c == '[') {
          st = kFieldName;
          n = 0;
        }
        break;
      case kFieldName:
        if (c == ']') {
          field = LookupField(w, n);
          n = 0;
          st = kValue;
        } else if (c == '[') {
          // A second "[" starts the name again, so "[x[TITLE]" yields TITLE.
          n = 0;
        } else if (IsLineEnd(c)) {
          st = kLineStart;
        } else if (n < CAPTION_WORK_UNITS) {
          w[n++] = c;
        }
        break;
      case kValue:
        if (IsLineEnd(c) || c == ',') {
          ApplyField(field, w, n, &subtitle);
          n = 0;
          st = IsLineEnd(c) ? kLineStart : kAfterComma;
        } else if (n < CAPTION_WORK_UNITS) {
          w[n++] = c;
        }
        break;
    }
  }
  // A last line without a line end has not been applied in the loop.
  if (st == kValue) ApplyField(field, w, n, &subtitle);
scanned:
  if (!subtitle) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SubViewer() - NO SUBTITLE field dectected!\n", __LINE__);
    return -1;
  }
  p->uiClassCount = 1;
  memset(&p->astClass[0], 0, sizeof(CaptionClass));
  p->astClass[0].llFirstFramePos = firstPos;
  p->astClass[0].iEarliestStart = 268435455;
  p->astClass[0].uiFrameCount = 1;
  return 1;
}

// Reads one caption from the current stream position and returns 1, CAPTION_NO_MORE_CAPTION or a
// read error. A broken time line costs its whole caption: kWaitEmpty skips to the next empty line
// and moves llFramePos past it.
int FrameParser_SubViewer(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionTagControl* tc = g_pstCaptionTagControl;
  if (!p || !tc) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  p->llFramePos = Caption_StreamPosition(h);
  p->uiPendingCount = 0;
  enum { kTime, kWaitEmpty, kText } st = kTime;
  TimeReader t;
  bool timeGood = false, frame = false, replay = false;
  uint16_t c = 0;
  int r = 1;
  while (!frame) {
    // With replay set, c still holds a character that the next state has to see, so no new one is
    // read.
    if (!replay) {
      r = Get_CharCode(h, &c, 0);
      if (r <= 0) break;
    }
    replay = false;
    int m;
    switch (st) {
      case kTime: {
        int f = t.Feed(c);
        if (f == 0) break;
        if (f < 0) {
          CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SubViewer() - OOPS!! ERROR!!\n", __LINE__);
          // A line end with nothing read is a spare empty line: the next line
          // may be a good time line, which waiting for an empty line would
          // throw away with its caption.
          if (IsLineEnd(c) && t.Blank()) break;
          st = kWaitEmpty;
          t = TimeReader();
          // The line end that broke the time line must go through kWaitEmpty as well, because an
          // empty line may follow directly.
          if (IsLineEnd(c)) replay = true;
          break;
        }
        timeGood = true;
        m = LineEnds(h, c, &c, 0);
        if (m < 0) {
          r = m;
          goto out;
        }
        if (m == kEnd) {
          r = 0;
          goto out;
        }
        if (m == kEmptyLine) frame = true;
        else {
          st = kText;
          replay = true;
          p->ucLastWasSpace = 0;
        }
        break;
      }
      case kWaitEmpty:
        if (!IsLineEnd(c)) break;
        m = LineEnds(h, c, &c, 0);
        if (m < 0 || m == kEnd) {
          r = m;
          goto out;
        }
        if (m == kEmptyLine) {
          st = kTime;
          p->llFramePos = Caption_StreamPosition(h);
        }
        break;
      case kText:
        if (c == ' ' || c == '\t') {
          Caption_PendingAddSpace();
        } else if (c == '[') {
          // Text before the bracket is converted first, so that it stays ahead of a line break.
          Convert_CaptionStringToBitmap();
          static const char kBr[] = "[BR]";
          uint16_t* w = tc->ausWork;
          uint32_t n = 0;
          w[n++] = '[';
          for (;;) {
            r = Get_CharCode(h, &c, 0);
            if (r <= 0) {
              Caption_PendingAddUnits(w, n);
              goto out;
            }
            uint16_t up = (c >= 'a' && c <= 'z') ? c - 32 : c;
            // n is both the count of units kept and the index of the next one expected. On a
            // mismatch the kept units go back as plain text: "[B[BR]" gives the text "[B" and then
            // a break.
            if (up == (uint8_t)kBr[n]) {
              w[n++] = c;
              if (n == 4) {
                Convert_CaptionStringToBitmap();  // text put back before the tag
                Parse_TagCommand(E_TAGCMD_NEW_LINE, nullptr);
                break;
              }
              continue;
            }
            Caption_PendingAddUnits(w, n);
            if (c == '[') {
              n = 0;
              w[n++] = '[';
              continue;
            }
            replay = true;  // a line end, or text
            break;
          }
        } else if (IsLineEnd(c)) {
          Convert_CaptionStringToBitmap();
          m = LineEnds(h, c, &c, 0);
          if (m < 0 || m == kEnd) {
            r = m;
            goto out;
          }
          if (m == kEmptyLine) {
            frame = true;
          } else {
            // The break is added when another text line follows, so the line end before the
            // closing empty line adds none.
            Parse_TagCommand(E_TAGCMD_NEW_LINE, nullptr);
            replay = true;
          }
        } else {
          Caption_PendingAdd(c);
        }
        break;
    }
  }
out:
  if (!frame) {
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SubViewer() - Get_CharCode() Failed! (ERROR = %d)\n",
                   __LINE__, r);
      return r;
    }
    Caption_MarkNoMoreCaption();
    // At the end of the stream a caption whose time line was good is still delivered, even with no
    // empty line after it. Without a good time line there is nothing to show and the pending text
    // is dropped.
    if (!timeGood) {
      p->uiPendingCount = 0;
      return CAPTION_NO_MORE_CAPTION;
    }
  }
  Convert_CaptionStringToBitmap();
  Caption_FinishLastLine();
  p->iFrameStart = t.start;
  p->iFrameStartReported = t.start;
  p->iFrameEnd = t.end;
  p->iTimeStamp = t.start;
  return 1;
}

int Seek_SubViewer(int32_t timeMs, int backward) {
  static const SeekStyle kStyle{"Seek_SubViewer",
                                " [%d] Seek_SubViewer() - DIVXCAPTCB_FileSeek() Failed! (ERROR = %d)\n",
                                ScanSubViewer};
  // ScanSubViewer goes in as the callback, so a seek reads time lines by the same TimeReader rules
  // as the frame parser.
  return RescanSeek(timeMs, backward, kStyle);
}

}  // extern "C"
