#pragma once
// What the line-oriented text parsers (SubRip, SubViewer) share: matching
// the line ends after a line, and the frame of their rescanning seek.
#include <caption_parser.h>

namespace caption_lines {

enum { kEnd = 0, kBreak = 1, kEmptyLine = 2 };

inline bool IsDigit(uint16_t c) { return c >= '0' && c <= '9'; }
inline bool IsLineEnd(uint16_t c) { return c == '\r' || c == '\n'; }

// How a format logs broken line ends.
struct LineEndStyle {
  bool lone_lf_is_bad;  // a LF without CR is logged (it still ends the line)
  // A CR not followed by LF; ends seen so far, the character after the CR.
  void (*bad_cr)(int ends, uint16_t next);
};

// Matches the line ends that follow a line, c being the first (CR or LF).
// kEmptyLine: two line ends in a row; kBreak: one, *next is the character
// after it; kEnd at the end of the file (or of the class); negative errors.
int LineEnds(uintptr_t h, uint16_t c, uint16_t* next, int skip, const LineEndStyle& style);

// A format's scan for its seek: reads cue by cue from the stream position
// `from` (time stamp `stamp`) and sets *result to the beginning of the last
// cue starting at or before timeMs and *resultStamp to the start of the cue
// before it. 0, or a negative read error.
typedef int (*SeekScan)(uintptr_t h, int32_t timeMs, int64_t from, int32_t stamp, int64_t* result,
                        int32_t* resultStamp);

struct SeekStyle {
  const char* name;             // the seek function's name in its log lines
  const char* rewind_message;   // the first positioning failed (a format with a "%d" for the line)
  SeekScan scan;
};

// Seek of a format without index (time 0: the first frame; backward:
// rescan from it; otherwise from the current frame), then positions the
// file at the scan's result. 1, -1 when the file cannot be positioned, or
// the scan's error.
int RescanSeek(int32_t timeMs, int backward, const SeekStyle& style);

}  // namespace caption_lines
