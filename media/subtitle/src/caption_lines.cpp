/*
 * Recognises line ends in subtitle text and repositions a file that has no index of its captions.
 * Both functions leave the format's own part to a style passed in: a callback that logs odd line
 * ends, or a scan that reads cues. Both work on the shared subtitle stream, so the position they
 * leave matters to the next read.
 */
#include "caption_lines.h"

namespace caption_lines {

int LineEnds(uintptr_t h, uint16_t c, uint16_t* next, int skip, const LineEndStyle& style) {
  int ends = 0;
  for (;;) {
    int r;
    if (c == '\n') {
      if (style.lone_lf_is_bad) CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] >>>>> CR + LF is Bad! <<<<<\n", __LINE__);
      ends++;
    } else if (c == '\r') {
      uint16_t d;
      r = Get_CharCode(h, &d, skip);
      if (r <= 0) return r == 0 || r == CAPTION_NO_MORE_CAPTION ? kEnd : r;
      if (d == '\n') {
        ends++;
      } else {
        style.bad_cr(ends, d);
        // Lone CRs together count as one line end: CR CR x gives kBreak with x, while CR CR LF
        // reaches two and gives kEmptyLine.
        if (ends == 0) ends = 1;
        if (IsLineEnd(d)) {
          c = d;
          continue;
        }
        *next = d;
        return kBreak;
      }
    } else {
      *next = c;
      return kBreak;
    }
    if (ends >= 2) return kEmptyLine;
    r = Get_CharCode(h, &c, skip);
    if (r <= 0) return r == 0 || r == CAPTION_NO_MORE_CAPTION ? kEnd : r;
  }
}

int RescanSeek(int32_t timeMs, int backward, const SeekStyle& style) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  int32_t cls = p->iCurrentClass >= 0 && p->iCurrentClass < CAPTION_MAX_CLASSES ? p->iCurrentClass : 0;
  int64_t first = p->astClass[cls].llFirstFramePos;
  int64_t from = p->llFramePos;
  int32_t stamp = p->iTimeStamp;
  if (timeMs == 0 || backward) {
    from = first;
    stamp = 0;
  }
  if (DIVXCAPTCB_FileSeek(h, from, 0) < 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, style.rewind_message, __LINE__, -1);
    return -1;
  }
  Caption_ClearReadState();
  int64_t result = from;
  int32_t resultStamp = stamp;
  if (timeMs != 0) {
    int r = style.scan(h, timeMs, from, stamp, &result, &resultStamp);
    if (r < 0) return r;
    if (DIVXCAPTCB_FileSeek(h, result, 0) < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] %s() - DIVXCAPTCB_FileSeek() Failed! (ERROR = %d)\n", __LINE__,
                   style.name, -1);
      return -1;
    }
  }
  // Stored after the scan and the second positioning have succeeded, so a failed seek keeps the
  // old frame position and time.
  p->llFramePos = result;
  p->iTimeStamp = resultStamp;
  Caption_ClearReadState();
  return 1;
}

}  // namespace caption_lines
