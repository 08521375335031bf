// SubRip: index line, time line, text lines, empty line; no index, the seek
// rescans the file.
#include <caption_parser.h>

#include "caption_lines.h"

#include <string.h>

namespace {

using namespace caption_lines;

// Reads SubRip cues one at a time and finds the cue for a given time. FrameParser_SubRip and
// ScanSubRip walk the same states, from index digits through the time line to text, and an empty
// line ends the cue. The first lays out the text and handles its tags and entities; the second
// looks only at positions and start times. In both, a unit read too far stays in c, and the replay
// flag makes the loop handle it before reading again.
void BadCrInText(int ends, uint16_t next) {
  CAPTION_LOGE(CAPTION_TAG_PARSER, "[%d] >>>>> CR + LF is Bad! (uiCompIdx %d, %04x) <<<<<", __LINE__, ends * 2 + 1,
               next);
}
void BadCrInSeek(int, uint16_t) { CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] >>>>> CR + LF is Bad! <<<<<\n", __LINE__); }
const LineEndStyle kTextEnds{false, BadCrInText};
const LineEndStyle kSeekEnds{false, BadCrInSeek};

// The seek flag changes nothing but the logging style. Callers pass the same variable for c and
// next, so c afterwards holds what was read behind the line end.
int LineEnds(uintptr_t h, uint16_t c, uint16_t* next, int skip, bool seek) {
  return caption_lines::LineEnds(h, c, next, skip, seek ? kSeekEnds : kTextEnds);
}

// Start and end from the numbers of a time line; saturating.
void TimeLine(const uint16_t* u, uint32_t n, int32_t* start, int32_t* end) {
  // Each run of digits is one number, whatever separates them. "00:01:02,500 --> 00:01:04,000"
  // gives 62500 and 64000 milliseconds. Missing numbers count as 0.
  int64_t num[8] = {0};
  int count = 0;
  uint32_t i = 0;
  while (i < n) {
    if (!IsDigit(u[i])) {
      i++;
      continue;
    }
    int64_t v = 0;
    while (i < n && IsDigit(u[i])) {
      v = v * 10 + (u[i] - '0');
      // Clamping at every digit keeps v small enough that neither the next multiplication nor the
      // sums below can overflow 64 bits.
      if (v > INT32_MAX) v = INT32_MAX;
      i++;
    }
    // Numbers after the eighth are counted for the log but not stored.
    if (count < 8) num[count] = v;
    count++;
  }
  // A wrong count is logged and no more; the times are still worked out from what was found.
  if (count != 8)
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] SUBRIP PTS FORMAT is BAD! Number Argument = [%d]\n", __LINE__,
                 count);
  int64_t s = num[0] * 3600000 + num[1] * 60000 + num[2] * 1000 + num[3];
  int64_t e = num[4] * 3600000 + num[5] * 60000 + num[6] * 1000 + num[7];
  *start = (int32_t)(s > INT32_MAX ? INT32_MAX : s);
  *end = (int32_t)(e > INT32_MAX ? INT32_MAX : e);
}

// The skip states wait for the first digit of their line, and the next state takes it from there.
enum State { kIndexSkip, kIndexDigits, kTimeSkip, kTime, kText };

// Collects a tag after "<" and applies it. Returns 1, or the Get_CharCode
// result that ended it (<= 0); *replay tells the caller to handle *c again.
int CollectTag(uintptr_t h, uint16_t* c, bool* replay) {
  CaptionTagControl* tc = g_pstCaptionTagControl;
  uint16_t* w = tc->ausWork;
  // A reference, so the count in the shared control block follows every change. The caller must
  // have checked that g_pstCaptionTagControl exists.
  uint32_t& n = tc->uiWorkCount;
  n = 0;
  w[n++] = '<';
  for (;;) {
    int r = Get_CharCode(h, c, 0);
    if (r <= 0) {
      // The input ended inside the tag, so what was collected is shown as text, "<" included.
      Caption_PendingAddUnits(w, n);
      return r;
    }
    if (*c == '>') {
      w[n++] = '>';
      // Must come before Parse_HTMLTag, so that earlier text is laid out before the tag can change
      // any state.
      Convert_CaptionStringToBitmap();  // text put back before the tag
      // A negative result drops the tag and 0 turns it back into text. An unknown tag is dropped
      // unless the option to keep such tags is set.
      int32_t res = Parse_HTMLTag(w, (int32_t)n);
      if (res < 0) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, "[%d] FrameParser_SubRip() - Failed to parse the caption tag!",
                     __LINE__);
      } else if (res == 0 ||
                 ((res & 0xFF) == E_HTML_TAG_UNKNOWN && (g_uiCaptionParsingOption & CAPTION_OPTION_KEEP_UNKNOWN_TAGS))) {
        Caption_PendingAddUnits(w, n);
      }
      return 1;
    }
    // A second "<" shows that the first began no tag: "<3 <i>" gives the text "<3 " and then the
    // tag "<i>".
    if (*c == '<') {
      Caption_PendingAddUnits(w, n);
      n = 0;
      w[n++] = '<';
      continue;
    }
    if (IsLineEnd(*c) || n >= CAPTION_WORK_UNITS - 1) {
      // not a tag after all: its units are text
      Caption_PendingAddUnits(w, n);
      *replay = true;
      return 1;
    }
    // The count is below CAPTION_WORK_UNITS - 1 here, so even with the closing ">" it stays within
    // CAPTION_WORK_UNITS.
    w[n++] = *c;
  }
}

// Collects an entity after "&". Same results as CollectTag.
int CollectEntity(uintptr_t h, uint16_t* c, bool* replay) {
  Caption_EntityBegin();
  for (;;) {
    int r = Get_CharCode(h, c, 0);
    if (r <= 0) {
      // An entity cut off by the end of input is flushed instead of being left in the collector.
      Caption_EntityFlush();
      return r;
    }
    switch (Caption_EntityFeed(*c)) {
      case CAPTION_ENTITY_MORE:
      case CAPTION_ENTITY_RESTART: continue;
      // The unit just fed is not part of the entity, so the caller handles it as ordinary input.
      case CAPTION_ENTITY_REPLAY: *replay = true; return 1;
      default: return 1;
    }
  }
}

}  // namespace

namespace {

// Cue by cue from `from`, reading only index and time lines.
int ScanSubRip(uintptr_t h, int32_t timeMs, int64_t from, int32_t stamp, int64_t* result, int32_t* resultStamp) {
  // Cue by cue: where each begins and when it starts.
  *result = from;       // beginning of the last cue starting at or before T
  *resultStamp = stamp;  // start of the cue before it
  int64_t cueBegin = from;
  // Held back by one cue, so that *resultStamp can receive the start of the cue before the one in
  // *result.
  int32_t lastStart = stamp;   // start of the last cue examined
  uint16_t line[CAPTION_PENDING_UNITS];
  uint32_t lineLen = 0;
  State st = kIndexSkip;
  uint16_t c = 0;
  bool replay = false;
  // The line ends after a line; an empty line starts the next cue.
  auto after_line = [&]() {
    int m = LineEnds(h, c, &c, 1, true);
    if (m == kEmptyLine) {
      st = kIndexSkip;
      // The next cue is taken to begin right behind the empty line.
      cueBegin = Caption_StreamPosition(h);
    }
    return m;
  };
  for (;;) {
    if (!replay) {
      // Skip mode is enough, because this scan needs digits and line ends but no text.
      int r = Get_CharCode(h, &c, 1);
      if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SubRip() - Get_CharCode() Failed! (ERROR = %d)\n", __LINE__,
                     r);
        return r;
      }
      // Reaching the end is no error: the results already name the last cue that qualified.
      if (r <= 0) break;
    }
    replay = false;
    int m;
    switch (st) {
      case kIndexSkip:
        if (IsDigit(c)) st = kIndexDigits;
        else if (IsLineEnd(c)) cueBegin = Caption_StreamPosition(h);
        break;
      case kIndexDigits:
        if (IsDigit(c)) break;
        // Digits followed by anything but a line end are not an index, so the search starts over.
        if (!IsLineEnd(c)) {
          st = kIndexSkip;
          break;
        }
        m = after_line();
        if (m < 0) return m;
        if (m == kEnd) return 0;
        if (m == kBreak) {
          st = kTimeSkip;
          lineLen = 0;
          // c already holds the first unit of the time line, which must not be lost.
          replay = true;
        }
        break;
      case kTimeSkip:
      case kTime:
        if (!IsLineEnd(c)) {
          // Collecting starts at the first digit; what exceeds the buffer is ignored.
          if ((st == kTime || IsDigit(c)) && lineLen < CAPTION_PENDING_UNITS) line[lineLen++] = c;
          if (IsDigit(c)) st = kTime;
          break;
        } else {
          int32_t s, e;
          TimeLine(line, lineLen, &s, &e);
          // Relies on cues being in order of start time, since the scan stops at the first late
          // one. With cues at 1000, 4000 and 9000 and a time of 5000, it stops at the third:
          // *result is the position of the second and *resultStamp is 1000.
          if (s > timeMs) return 0;  // this cue starts after T
          *resultStamp = lastStart;
          *result = cueBegin;
          lastStart = s;
          m = after_line();
          if (m < 0) return m;
          if (m == kEnd) return 0;
          // No replay here, unlike after the index line: the content of the text does not matter
          // to the scan.
          if (m == kBreak) st = kText;
        }
        break;
      case kText:
        if (!IsLineEnd(c)) break;
        m = after_line();
        if (m < 0) return m;
        if (m == kEnd) return 0;
        break;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// There is no header to read, so the whole file becomes one class starting at position 0. The
// frame count is set to 1 without counting cues.
int HeaderParser_SubRip(uintptr_t /*handle*/) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  p->uiClassCount = 1;
  memset(&p->astClass[0], 0, sizeof(CaptionClass));
  p->astClass[0].llFirstFramePos = 0;
  p->astClass[0].iEarliestStart = 268435455;
  p->astClass[0].uiFrameCount = 1;
  return 1;
}

// Reads one cue into the active slot's lines and returns 1, CAPTION_NO_MORE_CAPTION when no
// further cue is found, or a negative read error.
int FrameParser_SubRip(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || !g_pstCaptionTagControl) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  Caption_ResetTagStack();
  // Taken before the first read, so it marks where the search for this cue began.
  p->llFramePos = Caption_StreamPosition(h);
  p->uiPendingCount = 0;
  State st = kIndexSkip;
  int32_t start = 0, end = 0;
  uint16_t c = 0;
  bool replay = false;
  int r = 1;
  bool frame = false;  // the cue is complete
  while (!frame) {
    if (!replay) {
      r = Get_CharCode(h, &c, 0);
      if (r <= 0) break;
    }
    replay = false;
    switch (st) {
      case kIndexSkip:
        // Anything before the first digit is passed over, including blank lines and a byte order
        // mark.
        if (IsDigit(c)) st = kIndexDigits;
        break;
      case kIndexDigits:
        if (IsDigit(c)) break;
        if (IsLineEnd(c)) {
          int m = LineEnds(h, c, &c, 0, false);
          if (m < 0 || m == kEnd) {
            r = m;
            goto out;
          }
          // A number followed by an empty line has no time line and is not taken as a cue.
          if (m == kEmptyLine) {
            st = kIndexSkip;
          } else {
            st = kTimeSkip;
            replay = true;
          }
          break;
        }
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Unexpected Character! (0x%02X)\n", __LINE__, c);
        st = kIndexSkip;
        break;
      case kTimeSkip:
      case kTime:
        if (IsLineEnd(c)) {
          // The time line was gathered raw in the pending buffer. It has to be emptied before text
          // arrives, or the times would be shown as part of the caption.
          TimeLine(p->pusPending, p->uiPendingCount, &start, &end);
          p->uiPendingCount = 0;
          int m = LineEnds(h, c, &c, 0, false);
          if (m < 0 || m == kEnd) {
            r = m;
            goto out;
          }
          if (m == kEmptyLine) {
            frame = true;  // a cue without text
          } else {
            st = kText;
            replay = true;
            p->ucLastWasSpace = 0;
          }
          break;
        }
        if (st == kTimeSkip) {
          if (!IsDigit(c)) break;
          st = kTime;
          p->uiPendingCount = 0;
        }
        // the rest of an over-long time line is skipped
        if (p->uiPendingCount < CAPTION_PENDING_UNITS) p->pusPending[p->uiPendingCount++] = c;
        break;
      case kText:
        if (c == ' ' || c == '\t') {
          Caption_PendingAddSpace();
        } else if (c == 0) {
        } else if (c == '<') {
          // Lays out the text before the tag first, so the tag affects what follows it.
          Convert_CaptionStringToBitmap();
          r = CollectTag(h, &c, &replay);
          if (r <= 0) goto out;
        } else if (c == '&') {
          Convert_CaptionStringToBitmap();
          r = CollectEntity(h, &c, &replay);
          if (r <= 0) goto out;
        } else if (IsLineEnd(c)) {
          // NewLine looks only at text already in the line buffer, so the pending rest of this
          // line must be moved there first.
          Convert_CaptionStringToBitmap();
          int m = LineEnds(h, c, &c, 0, false);
          if (m < 0 || m == kEnd) {
            r = m;
            goto out;
          }
          if (m == kEmptyLine) {
            frame = true;
          } else {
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
    // A real read error ends the call without setting any times.
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, "[%d] FrameParser_SubRip() - Get_CharCode() Failed! (ERROR = %d)",
                   __LINE__, r);
      return r;
    }
    // the end of the file (or of the class)
    Caption_MarkNoMoreCaption();
    // The input ended before any text state, so there is no cue to deliver. In kText the last cue
    // is still delivered although no empty line follows it, and the mark set above makes the next
    // call report the end.
    if (st != kText) {
      p->uiPendingCount = 0;
      return CAPTION_NO_MORE_CAPTION;
    }
  }
  // The order matters: the last pending units must be in the line before it is trimmed and
  // counted.
  Convert_CaptionStringToBitmap();
  Caption_FinishLastLine();
  p->iFrameStart = start;
  p->iFrameStartReported = start;
  p->iFrameEnd = end;
  p->iTimeStamp = start;
  return 1;
}

int Seek_SubRip(int32_t timeMs, int backward) {
  // RescanSeek receives ScanSubRip as its scan routine, along with the name and message for its
  // log.
  static const SeekStyle kStyle{"Seek_SubRip",
                                " [%d] Seek_SubRip() - Failed in setting a seek position of caption file!\n",
                                ScanSubRip};
  return RescanSeek(timeMs, backward, kStyle);
}

}  // extern "C"
