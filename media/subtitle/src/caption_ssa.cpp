// SSA (v4) scripts: styles and script information read once, dialogue events
// indexed by start time, one event per frame with its style and override blocks.
#include <caption_parser.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace {

// Names keep 50 units and a closing zero. An event's style field may hold up to 68 units, so a
// name too long for any style stays too long and finds none instead of matching after a cut.
enum { kNameUnits = 51, kEventStyleUnits = 68, kFieldUnits = 512, kPoolUnits = 512 };

struct SsaStyle {
  uint16_t ausName[kNameUnits];  // zero-terminated, cut to 50 units
  uint16_t ausFont[kNameUnits];
  // Indexed by the enum below. StyleLine puts field 3 at index 0 and field 18 at index 15, so the
  // enum order must follow the field order of a Style line.
  int32_t aiValue[16];  // Fontsize .. Encoding
  SsaStyle* pNext;
};
enum {
  kFontsize, kPrimary, kSecondary, kTertiary, kBack, kBold, kItalic, kBorderStyle, kOutline, kShadow,
  kAlignment, kMarginL, kMarginR, kMarginV, kAlpha, kEncoding
};

// The values lie end to end in ausPool without closing zeros, so auiLen is needed to read them.
// apValue points into the same record, so a byte copy of it would still point at the old one. A
// null apValue means that no such line was stored.
struct SsaScriptInfo {
  uint16_t ausPool[kPoolUnits];
  uint32_t uiUsed;
  const uint16_t* apValue[3];  // Title, Original Script, ScriptType
  uint32_t auiLen[3];
};

struct SsaEvent {
  int32_t iStart;
  uint32_t uiReserved;
  int64_t llPos;  // where the Dialogue line begins
  SsaEvent* pNext;
  SsaEvent* pPrev;
};

struct SsaCurrent {
  int32_t iMarked;
  int32_t iStart;
  int32_t iEnd;
  uint16_t ausStyle[kEventStyleUnits];
};

// The sentinels are plain zeroed statics until ClearEvents links them to each other, so it has to
// run before the first AddEvent, which follows s_tail.pPrev without a check.
SsaEvent s_head, s_tail;  // sentinels
uint32_t s_uiNodes;
// The event that the next FrameParser_SSA call will read. A sentinel here means there is none,
// which is also the state before a header has been read.
SsaEvent* s_pCursor = &s_tail;
bool s_bOutOfOrder;  // an event was read with a start before the one read before it

// The style list's last record (appends cost no walk), and an index of the
// list for the frame's lookup by name: the records in file order, their
// positions sorted by name (then file order), and over those a tree of the
// first file position in each span. Null while there is none.
SsaStyle* s_pLastStyle;
struct SsaStyleIndex {
  SsaStyle** apInFileOrder;
  uint32_t* auiByName;
  uint32_t* auiFirst;  // 2n entries, leaves at n..2n-1
  // Zero means there is no index and FindStyle walks the list, so it is set last, when the arrays
  // are complete.
  uint32_t uiCount;
} s_stStyleIndex;

bool IsLineEnd(uint16_t c) { return c == '\r' || c == '\n'; }
uint16_t Upper(uint16_t c) { return c >= 'a' && c <= 'z' ? (uint16_t)(c - 32) : c; }

// The units begin with the ASCII entry, without case.
bool BeginsWith(const uint16_t* u, uint32_t n, const char* entry) {
  // Only the start has to match, so units after the entry are accepted: "Dialogue " with a
  // trailing space still counts as "Dialogue".
  uint32_t len = (uint32_t)strlen(entry);
  if (n < len) return false;
  for (uint32_t i = 0; i < len; i++)
    if (Upper(u[i]) != Upper((uint8_t)entry[i])) return false;
  return true;
}

bool AllAscii(const uint16_t* u, uint32_t n, uint16_t* bad) {
  for (uint32_t i = 0; i < n; i++)
    if (u[i] >= 0x80) {
      *bad = u[i];
      return false;
    }
  return true;
}

int Lookup(const uint16_t* u, uint32_t n, const char* const* table, int count) {
  // The first entry that fits wins and count stands for no match. As entries match by their start,
  // one that begins another entry would have to come after it in the table.
  for (int i = 0; i < count; i++)
    if (BeginsWith(u, n, table[i])) return i;
  return count;
}

// The positions in these three tables are the values of the enums below, with kOverrides shifted
// by one because kOvB is 1. A new entry needs its enum value in the same place, and the counts
// passed to Lookup raised.
const char* const kSections[] = {"Script Info", "v4 Styles", "Events"};
const char* const kLineTypes[] = {"Dialogue", "Style", "Title", "Original Script", "ScriptType"};
const char* const kOverrides[] = {"b", "i", "fn", "fs", "fe", "c&H", "a", "k", "r"};
enum { kSecScriptInfo = 0, kSecStyles = 1, kSecEvents = 2, kSecOther = 3 };
enum { kLtDialogue = 0, kLtStyle = 1, kLtTitle = 2, kLtOriginal = 3, kLtScriptType = 4, kLtOther = 5 };
enum { kOvB = 1, kOvI, kOvFn, kOvFs, kOvFe, kOvColor, kOvA, kOvK, kOvR };

uint16_t Rgb565(uint32_t v) {
  // Keeps the top 5, 6 and 5 bits of the three low bytes and drops bits 24 to 31. For 0xFF8040 the
  // parts are 0xF800, 0x0400 and 0x0008, together 0xFC08.
  return (uint16_t)(((v >> 8) & 0xF800) | ((v >> 5) & 0x07E0) | ((v & 0xFF) >> 3));
}

// Decimal or "&H" hexadecimal, with a leading minus for decimal numbers.
int32_t SignedNumber(const uint16_t* u, uint32_t n) {
  // The sign is taken off here and the rest converted without it. A lone "-" has no digits after
  // it and goes to the conversion unchanged.
  if (n >= 2 && u[0] == '-') return -(int32_t)DIVXCAPTPARS_Str2Number(u + 1, (int32_t)n - 1);
  return (int32_t)DIVXCAPTPARS_Str2Number(u, (int32_t)n);
}

void ClearEvents(void) {
  // On the first call the links are still null; joining the sentinels lets the loop below find an
  // empty list.
  if (!s_head.pNext) {
    s_head.pNext = &s_tail;
    s_tail.pPrev = &s_head;
  }
  SsaEvent* e = s_head.pNext;
  while (e && e != &s_tail) {
    // The link is read before its event is released.
    SsaEvent* next = e->pNext;
    DIVXCAPTCB_Deallocate_Memory(e);
    e = next;
  }
  s_head.pNext = &s_tail;
  s_tail.pPrev = &s_head;
  s_head.pPrev = nullptr;
  s_tail.pNext = nullptr;
  s_uiNodes = 0;
  s_pCursor = &s_tail;
  s_bOutOfOrder = false;
}

// Appended in file order; SortEvents puts them in time order once all are read.
bool AddEvent(int32_t start, int64_t pos) {
  auto* e = static_cast<SsaEvent*>(DIVXCAPTCB_Allocate_Memory(sizeof(SsaEvent)));
  if (!e) return false;
  memset(e, 0, sizeof(*e));
  e->iStart = start;
  e->llPos = pos;
  SsaEvent* last = s_tail.pPrev;
  // Comparing with the previous event alone is enough: if no neighbouring pair is out of order,
  // the whole list is in order and SortEvents can return at once.
  if (last != &s_head && last->iStart > start) s_bOutOfOrder = true;
  e->pNext = &s_tail;
  e->pPrev = last;
  last->pNext = e;
  s_tail.pPrev = e;
  s_uiNodes++;
  return true;
}

// Puts the events in order of start time with one stable merge sort (equal
// starts keep file order): runs of 1, 2, 4 ... merged pairwise along the
// list, in place, then the back links and sentinels set again.
void SortEvents(void) {
  if (!s_bOutOfOrder) return;
  // Cuts the sentinel off so that the runs end in null. Until the last loop of this function only
  // the forward links are kept up, and the back links are stale.
  s_tail.pPrev->pNext = nullptr;
  SsaEvent* list = s_head.pNext;
  // Starts of 3000, 1000, 2000 become 1000, 3000 | 2000 after width 1, which took two merges.
  // Width 2 then gives 1000, 2000, 3000 in one merge, and that ends the loop.
  for (uint32_t width = 1;; width *= 2) {
    SsaEvent* rest = list;
    SsaEvent* merged = nullptr;
    SsaEvent** end = &merged;
    uint32_t merges = 0;
    while (rest) {
      merges++;
      SsaEvent* a = rest;
      uint32_t na = 0;
      // The last run may be shorter than width, or the second one empty, so na and nb count what
      // is really there.
      while (rest && na < width) {
        rest = rest->pNext;
        na++;
      }
      SsaEvent* b = rest;
      uint32_t nb = 0;
      while (rest && nb < width) {
        rest = rest->pNext;
        nb++;
      }
      while (na || nb) {
        SsaEvent* take;
        // On equal starts the event from the left run goes first, which is what keeps file order.
        // The counts are tested before the pointers, as b can be null once nb is 0.
        if (na && (!nb || a->iStart <= b->iStart)) {
          take = a;
          a = a->pNext;
          na--;
        } else {
          take = b;
          b = b->pNext;
          nb--;
        }
        *end = take;
        // end points at the link to be filled next, so the first event needs no special case, and
        // a finished pair of runs is continued by the next pair.
        end = &take->pNext;
      }
    }
    *end = nullptr;
    list = merged;
    // A pass with a single merge has joined everything into one sorted run.
    if (merges <= 1 || width > s_uiNodes) break;
  }
  SsaEvent* prev = &s_head;
  for (SsaEvent* e = list; e; e = e->pNext) {
    prev->pNext = e;
    e->pPrev = prev;
    prev = e;
  }
  prev->pNext = &s_tail;
  s_tail.pPrev = prev;
  s_bOutOfOrder = false;
}

void FreeStyleIndex(void) {
  DIVXCAPTCB_Deallocate_Memory(s_stStyleIndex.apInFileOrder);
  DIVXCAPTCB_Deallocate_Memory(s_stStyleIndex.auiByName);
  DIVXCAPTCB_Deallocate_Memory(s_stStyleIndex.auiFirst);
  // Clearing the count along with the pointers sends FindStyle back to the list walk, also when
  // IndexStyles gives up halfway.
  memset(&s_stStyleIndex, 0, sizeof(s_stStyleIndex));
}

void FreeStyles(void) {
  // The index and s_pLastStyle point into the records released below, so they go first, and they
  // go even when there is no parser info.
  FreeStyleIndex();
  s_pLastStyle = nullptr;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return;
  auto* s = static_cast<SsaStyle*>(p->stSsa.pStyleList);
  while (s) {
    SsaStyle* next = s->pNext;
    DIVXCAPTCB_Deallocate_Memory(s);
    s = next;
  }
  p->stSsa.pStyleList = nullptr;
  p->stSsa.uiStyleCount = 0;
  DIVXCAPTCB_Deallocate_Memory(p->stSsa.pScriptInfo);
  p->stSsa.pScriptInfo = nullptr;
  DIVXCAPTCB_Deallocate_Memory(p->stSsa.pCurrentEvent);
  p->stSsa.pCurrentEvent = nullptr;
}

void DestroySsa(void) {
  FreeStyles();
  ClearEvents();
}

void CopyName(uint16_t* dst, const uint16_t* src, uint32_t n) {
  // A 60-unit name is cut to 50 with the zero at index 50. FindStyle relies on this limit when it
  // refuses longer names.
  if (n > kNameUnits - 1) n = kNameUnits - 1;
  memcpy(dst, src, n * sizeof(uint16_t));
  dst[n] = 0;
}

// One line of the header: its units without spaces where fields are read.
struct Line {
  uint16_t u[kFieldUnits];
  uint32_t n = 0;
  bool overflow = false;
};

// Reads one line (to LF, a CR before it dropped). 1 line, 0 end of file with
// nothing read, negative error. *eof is set when the file ended on this line.
int ReadLine(uintptr_t h, Line* line, bool* eof) {
  // HeaderParser_SSA takes the Line from raw memory, where the member initializers do not run, so
  // both members are set here for each line.
  line->n = 0;
  line->overflow = false;
  bool any = false;
  for (;;) {
    uint16_t c;
    int r = Get_CharCode(h, &c, 1);
    // CAPTION_NO_MORE_CAPTION is negative or not depending on its definition, so it is kept apart
    // from real errors and handled as the end of the file just below.
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) return r;
    if (r <= 0) {
      *eof = true;
      return any ? 1 : 0;
    }
    any = true;
    if (c == '\n') {
      if (line->n && line->u[line->n - 1] == '\r') line->n--;
      return 1;
    }
    // Units past 512 are dropped but still read, so the next call begins at the next line.
    if (line->n < kFieldUnits) line->u[line->n++] = c;
    else line->overflow = true;
  }
}

void AddScriptInfo(SsaScriptInfo* info, int which, const uint16_t* u, uint32_t n) {
  // Without memory for the record the header is still parsed, just without its script information.
  if (!info) return;
  uint32_t len = 0;
  while (len < n && u[len] != ';' && u[len] != '\r') len++;
  // A value that does not fit is skipped whole and an earlier one for the same key stays. A
  // repeated key takes new pool space, and its pointer moves to the later text.
  if (info->uiUsed + len > kPoolUnits) return;
  memcpy(info->ausPool + info->uiUsed, u, len * sizeof(uint16_t));
  info->apValue[which] = info->ausPool + info->uiUsed;
  info->auiLen[which] = len;
  info->uiUsed += len;
}

// A Style line's fields (after the colon), spaces removed.
int StyleLine(DivxCaptionParserInfo* p, const uint16_t* u, uint32_t n) {
  SsaStyle st;
  // The zeros after the end of a short name matter, since CompareName reads past that end when the
  // units it is given are longer.
  memset(&st, 0, sizeof(st));
  uint16_t field[kFieldUnits];
  uint32_t fn = 0;
  int index = 1;
  // The loop runs one step past the units and treats that step as a comma, so the last field is
  // closed like the others.
  for (uint32_t i = 0; i <= n; i++) {
    bool end = i == n;
    uint16_t c = end ? ',' : u[i];
    // Spaces inside a field go too, so "My Style" is stored as "MyStyle". FrameParser_SSA drops
    // them from the event's style field as well, and the two have to stay alike for names to
    // match.
    if (c == ' ') continue;
    if (c != ',') {
      if (fn < kFieldUnits) field[fn++] = c;
      continue;
    }
    if (index == 1) CopyName(st.ausName, field, fn);
    else if (index == 2) CopyName(st.ausFont, field, fn);
    else if (index <= 18) st.aiValue[index - 3] = SignedNumber(field, fn);
    fn = 0;
    // A style is stored only when its 18th field closes, and whatever follows on the line is
    // ignored. A line with fewer fields returns 0 and adds nothing.
    if (index == 18) {
      auto* s = static_cast<SsaStyle*>(DIVXCAPTCB_Allocate_Memory(sizeof(SsaStyle)));
      if (!s) return -1;
      *s = st;
      s->pNext = nullptr;
      // The list and its last style are cleared together before a header.
      SsaStyle** tail = s_pLastStyle ? &s_pLastStyle->pNext : reinterpret_cast<SsaStyle**>(&p->stSsa.pStyleList);
      *tail = s;
      s_pLastStyle = s;
      p->stSsa.uiStyleCount++;
      return 1;
    }
    index++;
    if (end) break;
  }
  return 0;
}

// The first n units of a style's name (zeros after its end) against units:
// negative, 0 or positive.
int CompareName(const SsaStyle* s, const uint16_t* units, uint32_t n) {
  // Callers keep n at 50 or below, inside ausName. With n = 0 nothing is compared and every style
  // matches; "Default" against "Default2" is negative, as its zero is below '2'.
  for (uint32_t i = 0; i < n; i++)
    if (s->ausName[i] != units[i]) return s->ausName[i] < units[i] ? -1 : 1;
  return 0;
}

// Indexes the style list once it is read; without memory for it, FindStyle
// walks the list.
void IndexStyles(DivxCaptionParserInfo* p) {
  FreeStyleIndex();
  uint32_t n = p->stSsa.uiStyleCount;
  // Keeps the byte counts below within 32 bits; the largest factor used there is covered by twice
  // the pointer size.
  if (n == 0 || n > UINT32_MAX / (2 * sizeof(SsaStyle*))) return;
  SsaStyleIndex& x = s_stStyleIndex;
  x.apInFileOrder = static_cast<SsaStyle**>(DIVXCAPTCB_Allocate_Memory(n * (uint32_t)sizeof(SsaStyle*)));
  x.auiByName = static_cast<uint32_t*>(DIVXCAPTCB_Allocate_Memory(n * (uint32_t)sizeof(uint32_t)));
  x.auiFirst = static_cast<uint32_t*>(DIVXCAPTCB_Allocate_Memory(2 * n * (uint32_t)sizeof(uint32_t)));
  if (!x.apInFileOrder || !x.auiByName || !x.auiFirst) {
    FreeStyleIndex();
    return;
  }
  uint32_t k = 0;
  for (auto* s = static_cast<SsaStyle*>(p->stSsa.pStyleList); s && k < n; s = s->pNext) {
    x.apInFileOrder[k] = s;
    x.auiByName[k] = k;
    k++;
  }
  n = k;
  // Comparing all 50 units puts names with a common beginning side by side, and the file position
  // breaks ties between equal names.
  std::sort(x.auiByName, x.auiByName + n, [&](uint32_t a, uint32_t b) {
    int c = CompareName(x.apInFileOrder[a], x.apInFileOrder[b]->ausName, kNameUnits - 1);
    return c != 0 ? c < 0 : a < b;
  });
  for (uint32_t i = 0; i < n; i++) x.auiFirst[n + i] = x.auiByName[i];
  // Filled from the highest parent down, so both children are ready before they are used. Entry 0
  // stays unused, and with one style the only leaf is also the root.
  for (uint32_t i = n - 1; i > 0; i--) x.auiFirst[i] = std::min(x.auiFirst[2 * i], x.auiFirst[2 * i + 1]);
  x.uiCount = n;
}

// The first style in file order whose name begins with the n units (none
// past the name's 50 units).
const SsaStyle* FindStyle(const uint16_t* name, uint32_t n) {
  if (n > kNameUnits - 1) return nullptr;
  const SsaStyleIndex& x = s_stStyleIndex;
  if (!x.uiCount) {
    DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
    for (auto* s = static_cast<const SsaStyle*>(p->stSsa.pStyleList); s; s = s->pNext)
      if (CompareName(s, name, n) == 0) return s;
    return nullptr;
  }
  // The names that begin with the units lie together in name order.
  const uint32_t* end = x.auiByName + x.uiCount;
  // Valid because the sort order also orders the names by their first n units: smaller ones, then
  // matching ones, then larger ones.
  const uint32_t* lo = std::partition_point(static_cast<const uint32_t*>(x.auiByName), end, [&](uint32_t i) {
    return CompareName(x.apInFileOrder[i], name, n) < 0;
  });
  const uint32_t* hi =
      std::partition_point(lo, end, [&](uint32_t i) { return CompareName(x.apInFileOrder[i], name, n) == 0; });
  if (lo == hi) return nullptr;
  uint32_t first = UINT32_MAX;
  // Takes the smallest file position in lo..hi by climbing the tree. Styles SubB, Default, Sub,
  // Alt sort to file positions 3, 1, 2, 0 at leaves 4 to 7. "Sub" covers leaves 6 and 7, so l = 6,
  // r = 8 become 3 and 4, and entry 3 holds min(2, 0) = 0. SubB is returned, being first in the
  // file, although Sub matches exactly.
  for (uint32_t l = (uint32_t)(lo - x.auiByName) + x.uiCount, r = (uint32_t)(hi - x.auiByName) + x.uiCount;
       l < r; l /= 2, r /= 2) {
    if (l & 1) first = std::min(first, x.auiFirst[l++]);
    if (r & 1) first = std::min(first, x.auiFirst[--r]);
  }
  return x.apInFileOrder[first];
}

}  // namespace

extern "C" {

int Get_SSALineType(const uint16_t* units, int32_t count) {
  if (!units || count < 2 || count > 30) return kLtOther;
  uint16_t bad = 0;
  if (!AllAscii(units, (uint32_t)count, &bad)) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Bad SSA LineType Name Character! [0x%04X]\n", __LINE__, bad);
    return kLtOther;
  }
  return Lookup(units, (uint32_t)count, kLineTypes, 5);
}

int32_t Parse_SSAPTS(const uint16_t* units, int32_t count) {
  int digits[7] = {0};
  int n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (units[i] < '0' || units[i] > '9') continue;
    if (n < 7) digits[n] = units[i] - '0';
    // Counts past 7 while storing only 7, so that too many digits are refused like too few.
    n++;
  }
  if (n != 7) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] SSA PTS FORMAT is BAD! Number Argument = [%d]\n", __LINE__, n);
    // Bad times and a true time of zero give the same result. Both parsers take a start of 0 as no
    // usable event.
    return 0;
  }
  // Only the digits count, not the separators: "0:01:02.50" gives 0, 01, 02, 50, which is 60000 +
  // 2000 + 500 = 62500 ms.
  return digits[0] * 3600000 + (digits[1] * 10 + digits[2]) * 60000 + (digits[3] * 10 + digits[4]) * 1000 +
         (digits[5] * 10 + digits[6]) * 10;
}

int HeaderParser_SSA(uintptr_t handle) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  g_pfnCaptionDestroySsaStyles = DestroySsa;
  ClearEvents();
  FreeStyles();
  auto* info = static_cast<SsaScriptInfo*>(DIVXCAPTCB_Allocate_Memory(sizeof(SsaScriptInfo)));
  if (info) memset(info, 0, sizeof(*info));
  // Owned by the parser info from here on, so the early return below does not lose it; the next
  // FreeStyles releases it.
  p->stSsa.pScriptInfo = info;

  int section = -1;  // none yet: wait for "["
  int64_t firstPos = 0;
  int result = 1;
  Line* line = static_cast<Line*>(DIVXCAPTCB_Allocate_Memory(sizeof(Line)));
  if (!line) return -1;
  for (;;) {
    // Taken before the line is read, because an event stores where its line begins and
    // FrameParser_SSA later seeks there.
    int64_t pos = Caption_StreamPosition(handle);
    if (pos < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SSA() - File Tell Failed! (ERROR = %d)\n", __LINE__,
                   (int)pos);
      result = -1;
      break;
    }
    bool eof = false;
    int r = ReadLine(handle, line, &eof);
    if (r < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SSA() - Get_CharCode() Failed! (ERROR = %d)\n",
                   __LINE__, r);
      // A read error ends the header but does not fail it: the events and styles read so far are
      // kept, with the first frame position put back to 0.
      firstPos = 0;
      break;
    }
    if (r == 0) break;
    const uint16_t* u = line->u;
    uint32_t n = line->n;
    uint32_t k = 0;
    while (k < n && (u[k] == ' ' || u[k] == '\t')) k++;
    if (k < n && u[k] == '[') {
      uint32_t e = k + 1;
      while (e < n && u[e] != ']' && u[e] != '[') e++;
      // Assumed until the name proves otherwise, so a header that is unclosed, too long or unknown
      // makes the lines under it be skipped.
      section = kSecOther;
      if (e < n && u[e] == ']' && !line->overflow) {
        uint32_t len = e - k - 1;
        uint16_t bad = 0;
        if (len < 2 || len > 30 || !AllAscii(u + k + 1, len, &bad)) {
          CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Bad SSA LineType Name Character! [0x%04X]\n", __LINE__, bad);
        } else {
          section = Lookup(u + k + 1, len, kSections, 3);
        }
      }
      if (section == kSecEvents) {
        // The stream now stands after the "[Events]" line, and this is the position Seek_SSA uses
        // for time 0.
        int64_t next = Caption_StreamPosition(handle);
        if (next >= 0) firstPos = next;
      }
    } else if (section >= 0 && section != kSecOther) {
      // Stopping at ';' as well leaves out comment lines, even those with a colon later on.
      uint32_t colon = k;
      while (colon < n && u[colon] != ':' && u[colon] != ';') colon++;
      if (colon < n && u[colon] == ':') {
        int type = Get_SSALineType(u + k, (int32_t)(colon - k));
        const uint16_t* rest = u + colon + 1;
        uint32_t rn = n - colon - 1;
        if (type == kLtStyle) {
          if (StyleLine(p, rest, rn) < 0) {
            CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Add_SSAStyle() - Memory Allocation Failed!\n", __LINE__);
          }
        } else if (type == kLtTitle || type == kLtOriginal || type == kLtScriptType) {
          uint32_t s = 0;
          while (s < rn && rest[s] == ' ') s++;
          AddScriptInfo(info, type - kLtTitle, rest + s, rn - s);
        } else if (type == kLtDialogue) {
          uint32_t i = 0;
          while (i < rn && rest[i] != ',') i++;
          // Steps over the comma to the second field, the start time. With no comma i was rn, so b
          // becomes rn + 1 and the check below skips the line.
          uint32_t b = ++i;
          while (i < rn && rest[i] != ',') i++;
          if (b <= rn) {
            int32_t start = Parse_SSAPTS(rest + b, (int32_t)((i < rn ? i : rn) - b));
            if (start != 0 && !AddEvent(start, pos)) {
              CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SSA() - Add Frame Failed!\n", __LINE__);
              result = -1;
              break;
            }
          }
        }
      }
    }
    if (eof) break;
  }
  DIVXCAPTCB_Deallocate_Memory(line);
  Caption_MarkNoMoreCaption();
  // Has to come before s_pCursor is set at the end, since sorting can change which event is first.
  SortEvents();
  IndexStyles(p);
  p->uiClassCount = 1;
  memset(&p->astClass[0], 0, sizeof(CaptionClass));
  p->astClass[0].llFirstFramePos = firstPos;
  p->astClass[0].iEarliestStart = 268435455;
  p->astClass[0].uiFrameCount = s_uiNodes;
  s_pCursor = s_head.pNext;
  return result;
}

}  // extern "C"

namespace {

// Applies an override block (the units after "{", without "}").
void OverrideBlock(DivxCaptionParserInfo* p, const SsaStyle* style, const uint16_t* u, uint32_t n) {
  uint16_t bad = 0;
  // The length is tested first, so u[0] and u[1] are read only when the block has at least two
  // units.
  if (n + 1 < 3 || u[0] != '\\' || !AllAscii(u + 1, 1, &bad)) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SSA() - Failed to parse the caption tag!\n", __LINE__);
    return;
  }
  int tag = Lookup(u + 1, n - 1, kOverrides, 9) + 1;
  if (tag > kOvR) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SSA() - Failed to parse the caption tag!\n", __LINE__);
    return;
  }
  // Steps over the backslash and the entry's own text. For "\c&HFF8040&" a is 4, the closing '&'
  // is found at 10, and the six digits between them are the argument.
  uint32_t a = 1 + (uint32_t)strlen(kOverrides[tag - 1]);
  uint32_t end = n;
  if (tag == kOvColor) {
    end = a;
    while (end < n && u[end] != '&') end++;
    if (end >= n) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] NO Parsing TAG Type = %d\n", __LINE__, tag);
      return;
    }
  }
  while (a < end && u[a] == ' ') a++;
  const uint16_t* arg = u + a;
  uint32_t an = end - a;
  uint32_t v;
  switch (tag) {
    case kOvB:
    case kOvI:
      if (an && arg[0] == '1') {
        v = tag == kOvB ? CAPTION_MODE_BOLD : CAPTION_MODE_ITALIC;
        Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &v);
      }
      break;
    case kOvFs:
      v = DIVXCAPTPARS_Str2Number(arg, (int32_t)an);
      Parse_TagCommand(E_TAGCMD_SET_FONT_SIZE, &v);
      break;
    case kOvColor: {
      if (an > 30) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Too Long Color Name! ([%d] >> [%d])\n", __LINE__, (int)an, 30);
        return;
      }
      uint32_t value = 0;
      char text[31];
      for (uint32_t i = 0; i < an; i++) {
        uint16_t c = arg[i];
        text[i] = (char)(c < 0x80 ? c : '?');
        int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (c >= 0x80) {
          CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Bad Color Name Character! [0x%04X]\n", __LINE__, c);
          return;
        }
        if (d < 0) {
          text[i + 1] = 0;
          CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] RGB Color Data is bad! (DATA = %s,  VALUE = 0x%08X)\n", __LINE__,
                       text, value);
          return;
        }
        // Each digit pushes the earlier ones up by four bits, so beyond eight digits only the last
        // eight remain.
        value = (value << 4) | (uint32_t)d;
      }
      v = Rgb565(value);
      Parse_TagCommand(E_TAGCMD_SET_FONT_COLOR, &v);
      break;
    }
    case kOvA:
      v = an && arg[0] == '1' ? CAPTION_MODE_LEFT : an && arg[0] == '3' ? CAPTION_MODE_RIGHT : CAPTION_MODE_CENTER;
      Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &v);
      break;
    case kOvK:
      v = DIVXCAPTPARS_Str2Number(arg, (int32_t)an);
      Parse_TagCommand(E_TAGCMD_SET_FONT_HIGHLIGHT, &v);
      break;
    case kOvR:
      p->uiDisplayMode = 0;
      // An event whose style was not found has no primary colour to return to and gets the general
      // font colour.
      v = style ? Rgb565((uint32_t)style->aiValue[kPrimary]) : DIVXCAPT_GetFontColor();
      Parse_TagCommand(E_TAGCMD_SET_FONT_COLOR, &v);
      v = DIVXCAPT_GetFontHeight();
      Parse_TagCommand(E_TAGCMD_SET_FONT_SIZE, &v);
      v = 0;
      Parse_TagCommand(E_TAGCMD_SET_FONT_HIGHLIGHT, &v);
      break;
    default: break;  // fn, fe
  }
}

void ApplyStyle(const SsaStyle* s) {
  // Bits 1 and 2 choose the horizontal place, 4 the top and 8 the middle. A value of 6 has bit 1
  // clear, so it is centred, and bit 4 set, so it goes to the top.
  uint32_t a = (uint32_t)s->aiValue[kAlignment];
  uint32_t mode;
  if (a & 1) mode = (a & 2) ? 0x0060u : 0x0030u;
  else mode = CAPTION_MODE_CENTER;
  if (a & 4) mode |= CAPTION_MODE_TOP;
  else if (a & 8) mode |= CAPTION_MODE_MIDDLE;
  if (s->aiValue[kBold]) mode |= CAPTION_MODE_BOLD;
  if (s->aiValue[kItalic]) mode |= CAPTION_MODE_ITALIC;
  Parse_TagCommand(E_TAGCMD_SET_DISPLAY_MODE, &mode);
  uint32_t v = Rgb565((uint32_t)s->aiValue[kPrimary]);
  Parse_TagCommand(E_TAGCMD_SET_FONT_COLOR, &v);
  if (s->aiValue[kBorderStyle]) {
    v = Rgb565((uint32_t)s->aiValue[kBack]);
    Parse_TagCommand(E_TAGCMD_SET_FONT_OUTLINECOLOR, &v);
  }
  // A size of 0, or one that converted to 0, leaves the font size as it was.
  if (s->aiValue[kFontsize]) {
    v = (uint32_t)s->aiValue[kFontsize];
    Parse_TagCommand(E_TAGCMD_SET_FONT_SIZE, &v);
  }
}

}  // namespace

extern "C" {

int FrameParser_SSA(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || !g_pstCaptionTagControl) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  Caption_ResetTagStack();
  if (!s_pCursor || s_pCursor == &s_tail || s_pCursor == &s_head) {
    CAPTION_LOGE(CAPTION_TAG_PARSER,
                 " [%d] FrameParser_SSA() - Failed in setting a seek position of caption file!\n", __LINE__);
    Caption_MarkNoMoreCaption();
    return -1;
  }
  SsaEvent* ev = s_pCursor;
  // Events read in sequence may already have the stream at the right place. Otherwise the seek is
  // followed by clearing the read state, as in Seek_SSA.
  if (Caption_StreamPosition(h) != ev->llPos) {
    if (DIVXCAPTCB_FileSeek(h, ev->llPos, 0) < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER,
                   " [%d] FrameParser_SSA() - Failed in setting a seek position of caption file!\n", __LINE__);
      return -1;
    }
    Caption_ClearReadState();
  }
  p->llFramePos = ev->llPos;
  // Moved on before the line is parsed, so a bad line or a read error is not met again on the next
  // call.
  s_pCursor = ev->pNext;
  bool last = s_pCursor == &s_tail;
  p->uiPendingCount = 0;

  // Line type and the nine fields before the text.
  uint16_t field[kFieldUnits];
  uint32_t fn = 0;
  int index = 0;  // 0 line type, 1..9 fields, 10 text
  SsaCurrent cur;
  memset(&cur, 0, sizeof(cur));
  uint32_t styleLen = 0;
  const SsaStyle* style = nullptr;
  uint16_t c = 0;
  int r;
  bool abandoned = false;
  // Ends after the colon and nine commas, so commas in the text itself no longer separate
  // anything. A line that ends earlier is abandoned.
  while (index < 10) {
    r = Get_CharCode(h, &c, 0);
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SSA() - Get_CharCode() Failed! (ERROR = %d)\n",
                   __LINE__, r);
      return r;
    }
    if (r <= 0 || IsLineEnd(c)) {
      abandoned = true;
      break;
    }
    bool sep = index == 0 ? c == ':' : c == ',';
    if (!sep) {
      if (c == ' ' && index > 0) continue;
      if (fn >= kFieldUnits) {
        abandoned = true;
        break;
      }
      field[fn++] = c;
      continue;
    }
    switch (index) {
      case 0:
        if (Get_SSALineType(field, (int32_t)fn) != kLtDialogue) abandoned = true;
        break;
      case 1:
        for (uint32_t i = 0; i < fn; i++)
          if (field[i] >= '0' && field[i] <= '9') cur.iMarked = field[i] - '0';
        break;
      case 2:
        cur.iStart = Parse_SSAPTS(field, (int32_t)fn);
        if (cur.iStart == 0) abandoned = true;
        break;
      case 3: cur.iEnd = Parse_SSAPTS(field, (int32_t)fn); break;
      case 4:
        // Cut to what ausStyle holds. It has no closing zero at full length, so styleLen is passed
        // along with it.
        styleLen = fn < (uint32_t)kEventStyleUnits ? fn : (uint32_t)kEventStyleUnits;
        memcpy(cur.ausStyle, field, styleLen * sizeof(uint16_t));
        style = FindStyle(cur.ausStyle, styleLen);
        break;
      case 9: {
        uint16_t bad = 0;
        // A bad effect name is only logged, and the event is still shown.
        if (fn && (fn > 29 || !AllAscii(field, fn, &bad)))
          CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Bad SSA Effect Name Character! [0x%04X]\n", __LINE__, bad);
        break;
      }
      default: break;  // name and margins are not used
    }
    if (abandoned) break;
    fn = 0;
    index++;
  }
  if (abandoned) {
    // skip the rest of the line; the event gives nothing to show
    while (!IsLineEnd(c)) {
      r = Get_CharCode(h, &c, 0);
      if (r <= 0) break;
    }
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SSA() - Bad Dialogue line!\n", __LINE__);
    if (last) Caption_MarkNoMoreCaption();
    return -1;
  }
  // Applied before any text is read, so that override blocks in the text change the style's
  // settings and not the other way round.
  if (style) ApplyStyle(style);
  // Allocated for the first event, then reused until FreeStyles. Without memory the frame goes on,
  // as the times below come from cur.
  if (!p->stSsa.pCurrentEvent)
    p->stSsa.pCurrentEvent = DIVXCAPTCB_Allocate_Memory(sizeof(SsaCurrent));
  if (p->stSsa.pCurrentEvent) memcpy(p->stSsa.pCurrentEvent, &cur, sizeof(cur));
  p->uiPendingCount = 0;

  // Text to the line end.
  for (;;) {
    r = Get_CharCode(h, &c, 0);
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SSA() - Get_CharCode() Failed! (ERROR = %d)\n",
                   __LINE__, r);
      return r;
    }
    if (r <= 0 || IsLineEnd(c)) break;
    if (c == ' ' || c == '\t') {
      Caption_PendingAddSpace();
    } else if (c == 0) {
    } else if (c == '{') {
      // The text gathered so far is converted first, so the tag affects only what comes after it.
      Convert_CaptionStringToBitmap();
      uint32_t n = 0;
      bool closed = false;
      for (;;) {
        r = Get_CharCode(h, &c, 0);
        if (r <= 0 || IsLineEnd(c)) break;
        if (c == '}') {
          closed = true;
          break;
        }
        // Leaving the rest of the line unread does no harm to the next event, which seeks when the
        // stream is not at its position.
        if (n >= kFieldUnits) break;
        field[n++] = c;
      }
      OverrideBlock(p, style, field, n);
      if (!closed) break;  // the block ran to the line end (or past 512 units)
    } else if (c == '\\') {
      Convert_CaptionStringToBitmap();
      uint16_t d = 0;
      r = Get_CharCode(h, &d, 0);
      if (r <= 0 || IsLineEnd(d)) {
        Caption_PendingAdd('\\');
        break;
      }
      if (d == 'N' || d == 'n') {
        Parse_TagCommand(E_TAGCMD_NEW_LINE, nullptr);
      } else {
        // An unknown escape is shown as written, with its backslash.
        Caption_PendingAdd('\\');
        Caption_PendingAdd(d);
      }
    } else {
      Caption_PendingAdd(c);
    }
  }
  Convert_CaptionStringToBitmap();
  Caption_FinishLastLine();
  p->iFrameStart = cur.iStart;
  p->iFrameStartReported = cur.iStart;
  p->iFrameEnd = cur.iEnd;
  p->iTimeStamp = cur.iStart;
  // The last event returns -6 instead of 1, yet its frame is complete and its times are set, so
  // callers must not take this value for a failed frame.
  if (last) return -6;
  return 1;
}

int Seek_SSA(int32_t timeMs, int backward) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  int64_t pos;
  int32_t stamp;
  if (timeMs == 0) {
    pos = p->astClass[0].llFirstFramePos;
    s_pCursor = s_head.pNext;
    stamp = 0;
  } else {
    // The walk starts at the cursor and goes only the way asked for, so a forward seek does not
    // return to earlier events.
    SsaEvent* e = s_pCursor ? s_pCursor : &s_tail;
    if (backward) {
      // For starts of 1000, 2000 and 3000, going back to 2000 from the end stops at 1000, the
      // nearest start below the time. Going forward to 2000 from the first event stops at 3000,
      // the nearest above it. Before the first event the first one is taken.
      if (e == &s_tail) e = e->pPrev;
      while (e != &s_head && e->iStart >= timeMs) e = e->pPrev;
      if (e == &s_head) e = s_head.pNext;
    } else {
      if (e == &s_head) e = e->pNext;
      while (e != &s_tail && e->iStart <= timeMs) e = e->pNext;
    }
    s_pCursor = e;
    // No event lies that way, so the position and time of the last frame are kept, while the
    // cursor at the end makes the next FrameParser_SSA call report that there is nothing more.
    if (e == &s_tail) {
      pos = p->llFramePos;
      stamp = p->iTimeStamp;
    } else {
      pos = e->llPos;
      stamp = e->iStart;
    }
  }
  if (pos < 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SSA() - Parse_GetCurrFrameFilePos() Failed! (ERROR = %d)\n",
                 __LINE__, (int)pos);
    return -1;
  }
  if (DIVXCAPTCB_FileSeek(h, pos, 0) < 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SSA() - DIVXCAPTCB_FileSeek() Failed! (ERROR = %d)\n", __LINE__,
                 -1);
    return -1;
  }
  p->llFramePos = pos;
  p->iTimeStamp = stamp;
  Caption_ClearReadState();
  return 1;
}

}  // extern "C"
