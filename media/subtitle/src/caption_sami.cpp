// SAMI files: one scan indexes every SYNC by start time and finds the
// language classes; each frame then jumps to the next SYNC of its class.
#include <caption_parser.h>

#include <string.h>

namespace {

// One node for a SYNC tag. Nodes lie in the array in file order and are linked through pNext in
// start order.
struct CaptionFrameNode {
  uint32_t uiClass;  // CAPTION_MAX_CLASSES while no class is known
  int32_t iStart;
  int64_t llPos;  // the SYNC tag's opening bracket
  CaptionFrameNode* pNext;
};

CaptionFrameNode* s_pNodes;  // one array for the whole file
uint32_t s_uiNodeCap, s_uiNodeCount;
CaptionFrameNode* s_pHead;
CaptionFrameNode* s_pLast;  // last node in start order
// Where the search for a class's next caption begins. The node may belong to another class, so
// readers walk on to the first one of their own.
CaptionFrameNode* s_apCursor[CAPTION_MAX_CLASSES];

// Starting value when looking for the smallest start; a class without frames keeps it.
const int32_t kNoStart = 268435455;
enum { kMergeLimit = 30, kReadBytes = 512 };

bool IsSpace(uint16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
uint16_t Upper(uint16_t c) { return c >= 'a' && c <= 'z' ? (uint16_t)(c - 32) : c; }

// The text in s has to be in upper case, as just the units of u are raised. Comparing the lengths
// first also keeps the loop inside callers' short buffers, whose count may run past what they
// stored.
bool EqualsAscii(const uint16_t* u, uint32_t n, const char* s) {
  uint32_t len = (uint32_t)strlen(s);
  if (n != len) return false;
  for (uint32_t i = 0; i < n; i++)
    if (Upper(u[i]) != (uint8_t)s[i]) return false;
  return true;
}

void DestroySami(void) {
  // The nodes share one allocation, so this frees the whole list; the pointers into it are cleared
  // along with it.
  DIVXCAPTCB_Deallocate_Memory(s_pNodes);
  s_pNodes = nullptr;
  s_uiNodeCap = s_uiNodeCount = 0;
  s_pHead = s_pLast = nullptr;
  memset(s_apCursor, 0, sizeof(s_apCursor));
}

// Inserted after every node with the same or an earlier start.
CaptionFrameNode* AddNode(int32_t start, int64_t pos) {
  // The array does not grow, as moving it would break the links and cursors. When it is full the
  // caller gets null and the SYNC has no node.
  if (s_uiNodeCount >= s_uiNodeCap) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Too Many Frame Information! [%d]\n", __LINE__, (int)s_uiNodeCount);
    return nullptr;
  }
  CaptionFrameNode* n = &s_pNodes[s_uiNodeCount++];
  n->uiClass = CAPTION_MAX_CLASSES;
  n->iStart = start;
  n->llPos = pos;
  n->pNext = nullptr;
  if (!s_pHead) {
    s_pHead = s_pLast = n;
  } else if (s_pLast->iStart <= start) {
    s_pLast->pNext = n;
    s_pLast = n;
  } else if (start < s_pHead->iStart) {
    n->pNext = s_pHead;
    s_pHead = n;
  } else {
    // The last node starts later than the new one here, so the walk stops before it and s_pLast
    // stays right. With 1000 and 3000 in the list, 2000 goes between them.
    CaptionFrameNode* at = s_pHead;
    while (at->pNext && at->pNext->iStart <= start) at = at->pNext;
    n->pNext = at->pNext;
    at->pNext = n;
  }
  return n;
}

void EmptyClass(CaptionClass* c) {
  memset(c, 0, sizeof(*c));
  c->iEarliestStart = kNoStart;
}

// Positions follow the order of the calls, which is file order, while the earliest and latest
// start are compared. The first frame is also the last one so far.
void CountFrame(CaptionClass* c, int64_t pos, int32_t start) {
  if (c->uiFrameCount == 0) c->llFirstFramePos = pos;
  else c->llLastFramePos = pos;
  if (c->uiFrameCount == 0) c->llLastFramePos = pos;
  if (start < c->iEarliestStart) c->iEarliestStart = start;
  if (start > c->iLatestStart) c->iLatestStart = start;
  c->uiFrameCount++;
}

// Frames not yet claimed by a class.
struct Pending {
  // The same totals a class keeps, so that what is left at the end of the scan can become a class
  // of its own.
  uint32_t count;
  int64_t firstPos, lastPos;
  int32_t earliest, latest;
};

// Scanner over the file with the skip flag set.
struct Scan {
  uintptr_t h;
  uint16_t c;
  int r;  // last Get_CharCode result
  bool Next() {
    r = Get_CharCode(h, &c, 1);
    return r > 0;
  }
};

}  // namespace

extern "C" {

// Looks ahead without moving the cursor. Returns -3 when the class has no further caption.
int32_t CAPTIONPARS_SAMI_GetNextFramePTS(uint32_t classIndex) {
  if (classIndex >= CAPTION_MAX_CLASSES) return -2;
  for (CaptionFrameNode* n = s_apCursor[classIndex]; n; n = n->pNext)
    if (n->uiClass == classIndex) return n->iStart;
  return -3;
}

// Folds source into target and closes the gap, so classes above source move down by one and
// indices held by a caller change.
int CAPTIONPARS_SAMI_MergeMultiLanguages(uint32_t source, uint32_t target) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -2;
  uint32_t count = p->uiClassCount;
  if (count < 2) return -4;
  if (source == target || source >= count || target >= count) return -2;
  for (CaptionFrameNode* n = s_pHead; n; n = n->pNext) {
    // The two steps work together when target lies above source. Merging 1 into 3 labels a node 3,
    // and the next line lowers it to 2, the index class 3 has after the gap closes. Nodes without
    // a class keep their mark.
    if (n->uiClass == source) n->uiClass = target;
    if (n->uiClass > source && n->uiClass < CAPTION_MAX_CLASSES) n->uiClass--;
  }
  CaptionClass& s = p->astClass[source];
  CaptionClass& t = p->astClass[target];
  if (s.uiNameLen && t.uiMergedCount < CAPTION_MAX_CLASSES) {
    // The target keeps the name it absorbs, cut to its table of merged names.
    memcpy(t.aausMergedName[t.uiMergedCount], s.ausName, sizeof(s.ausName));
    t.auiMergedNameLen[t.uiMergedCount] = s.uiNameLen;
    t.uiMergedCount++;
  }
  if (s.llFirstFramePos < t.llFirstFramePos) t.llFirstFramePos = s.llFirstFramePos;
  if (s.iEarliestStart < t.iEarliestStart) t.iEarliestStart = s.iEarliestStart;
  if (s.llLastFramePos > t.llLastFramePos) t.llLastFramePos = s.llLastFramePos;
  if (s.iLatestStart > t.iLatestStart) t.iLatestStart = s.iLatestStart;
  t.uiFrameCount += s.uiFrameCount;
  // Must come after the totals are joined: s and t refer to slots in this array, and the shift
  // puts other classes into them. The cursors move with their classes.
  for (uint32_t i = source; i + 1 < count; i++) {
    p->astClass[i] = p->astClass[i + 1];
    s_apCursor[i] = s_apCursor[i + 1];
  }
  EmptyClass(&p->astClass[count - 1]);
  p->uiClassCount = count - 1;
  return 1;
}

int CAPTIONPARS_SAMI_MergeUndefinedLanguage(uint32_t target) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -2;
  uint32_t count = p->uiClassCount;
  if (count < 2) return -4;
  uint32_t last = count - 1;
  // The scan adds its nameless class last, so just that place is looked at. Removing the last
  // class moves no other, and no index needs correcting.
  if (p->astClass[last].uiNameLen) return -5;
  if (target >= last) return -2;
  for (CaptionFrameNode* n = s_pHead; n; n = n->pNext)
    if (n->uiClass == last) n->uiClass = target;
  CaptionClass& s = p->astClass[last];
  CaptionClass& t = p->astClass[target];
  if (s.llFirstFramePos < t.llFirstFramePos) t.llFirstFramePos = s.llFirstFramePos;
  if (s.iEarliestStart < t.iEarliestStart) t.iEarliestStart = s.iEarliestStart;
  if (s.llLastFramePos > t.llLastFramePos) t.llLastFramePos = s.llLastFramePos;
  if (s.iLatestStart > t.iLatestStart) t.iLatestStart = s.iLatestStart;
  t.uiFrameCount += s.uiFrameCount;
  EmptyClass(&s);
  p->uiClassCount = last;
  return 1;
}

void MergeLanguageClasses(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return;
  // 1. A small nameless class joins the first Korean class, else class 0.
  uint32_t count = p->uiClassCount;
  if (count >= 2 && p->astClass[count - 1].uiNameLen == 0 && p->astClass[count - 1].uiFrameCount < kMergeLimit) {
    uint32_t target = 0;
    for (uint32_t i = 0; i + 1 < count; i++) {
      const CaptionClass& c = p->astClass[i];
      // The scan stores names in upper case, so a class written "krcc" matches as well.
      if (c.uiNameLen >= 2 && c.ausName[0] == 'K' && (c.ausName[1] == 'O' || c.ausName[1] == 'R')) {
        target = i;
        break;
      }
    }
    if (CAPTIONPARS_SAMI_MergeUndefinedLanguage(target) != 1)
      CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Fail to merge the undefined language !!", __LINE__);
  }
  // 2. A small class 0 takes the first big class (which comes first when named).
  if (p->uiClassCount >= 2 && p->astClass[0].uiFrameCount < kMergeLimit) {
    for (uint32_t i = 1; i < p->uiClassCount; i++) {
      // The limits leave a gap: 29 frames are small, 31 are big, and a class of exactly 30 is
      // neither, so it is not merged as small and takes in no others.
      if (p->astClass[i].uiFrameCount <= kMergeLimit) continue;
      if (p->astClass[i].uiNameLen) {
        // Swapping first puts the named big class at index 0, so the result carries its name. The
        // nodes are relabelled to match, and the merge below then folds the former class 0, now at
        // i, into it.
        CaptionClass tmp = p->astClass[0];
        p->astClass[0] = p->astClass[i];
        p->astClass[i] = tmp;
        for (CaptionFrameNode* n = s_pHead; n; n = n->pNext) {
          if (n->uiClass == 0) n->uiClass = i;
          else if (n->uiClass == i) n->uiClass = 0;
        }
      }
      if (CAPTIONPARS_SAMI_MergeMultiLanguages(i, 0) != 1)
        CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Fail to merge the language !!!", __LINE__);
      break;
    }
  }
  // 3. Every other small class joins the first big one.
  uint32_t main = CAPTION_MAX_CLASSES;
  for (uint32_t i = 0; i < p->uiClassCount; i++)
    if (p->astClass[i].uiFrameCount > kMergeLimit) {
      main = i;
      break;
    }
  if (main == CAPTION_MAX_CLASSES) return;
  for (uint32_t i = 0; i < p->uiClassCount;) {
    if (i != main && p->astClass[i].uiFrameCount < kMergeLimit) {
      if (CAPTIONPARS_SAMI_MergeMultiLanguages(i, main) != 1) {
        CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Fail to merge the languages !!", __LINE__);
        // Stepping past a class that would not merge keeps the loop from trying it forever.
        i++;
        continue;
      }
      // Removing a class below main moves main down too. With main at 2, merging class 0 makes it
      // 1.
      if (i < main) main--;
      continue;  // the next class moved into index i
    }
    i++;
  }
}

// Reads the file once, tag by tag. A SYNC adds a node without a class, and the first P with a
// CLASS after it claims that node. What stays unclaimed becomes one nameless class at the end.
int HeaderParser_SAMI(uintptr_t handle) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  g_pfnCaptionDestroySami = DestroySami;
  g_pfnCaptionNextFramePTS = CAPTIONPARS_SAMI_GetNextFramePTS;
  g_pfnCaptionMergeClasses = MergeLanguageClasses;
  DestroySami();
  // Room for one SYNC per 40 bytes plus 100: a file of 40000 bytes gets 1100 nodes.
  uint64_t cap = (uint64_t)(g_llCaptionFileSize > 0 ? g_llCaptionFileSize : 0) / 40 + 100;
  // Keeps the byte count within 32 bits: at 24 bytes a node this limit comes to 3221225448.
  if (cap > 0x7FFFFFF) cap = 0x7FFFFFF;
  s_pNodes = static_cast<CaptionFrameNode*>(DIVXCAPTCB_Allocate_Memory((uint32_t)(cap * sizeof(CaptionFrameNode))));
  if (!s_pNodes) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Frame Information Array Memory Allocation Failed!\n", __LINE__);
    return -1;
  }
  memset(s_pNodes, 0, (size_t)cap * sizeof(CaptionFrameNode));
  s_uiNodeCap = (uint32_t)cap;
  p->uiClassCount = 0;
  for (auto& c : p->astClass) EmptyClass(&c);

  Pending pend{0, 0, 0, kNoStart, 0};
  Pending before = pend;          // pending state before the most recent SYNC
  CaptionFrameNode* recent = nullptr;
  bool recentPending = false;     // the most recent SYNC has no class yet
  int64_t recentPos = 0;
  int32_t recentStart = 0;
  bool haveSync = false;

  Scan s{handle, 0, 1};
  uint16_t name[8];
  bool restart = false;
  for (;;) {
    // After a restart the '<' has been read already, inside the tag before it, and reading on
    // would lose the new tag's first letter.
    if (!restart) {
      if (!s.Next()) break;
      if (s.c != '<') continue;
    }
    restart = false;
    int64_t tagPos = Caption_StreamPosition(handle);
    if (tagPos < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SAMI() - File Tell Failed! (ERROR = %d)\n", __LINE__,
                   (int)tagPos);
      return -1;
    }
    // The stream stands just behind the '<'. Taking off the size of that character gives the
    // position FrameParser_SAMI later seeks to.
    tagPos -= s.r;
    // Tag name, up to white space or the closing bracket.
    uint32_t n = 0;
    bool ended = false;
    for (;;) {
      if (!s.Next()) {
        ended = true;
        break;
      }
      if (s.c == '<') {
        restart = true;
        break;
      }
      if (IsSpace(s.c) || s.c == '>') break;
      // Long names are counted in full but stored up to 8 units; their length alone then rules out
      // a match.
      if (n < 8) name[n] = Upper(s.c);
      n++;
    }
    if (ended) break;
    if (restart) continue;
    uint16_t stop = s.c;
    if (IsSpace(stop) && EqualsAscii(name, n, "SYNC")) {
      // START=digits as the first attribute.
      uint16_t attr[8];
      uint32_t an = 0;
      while (s.Next() && IsSpace(s.c)) {
      }
      if (s.r <= 0) break;
      while (s.r > 0 && s.c != '=' && s.c != '>' && s.c != '<' && !IsSpace(s.c)) {
        if (an < 8) attr[an] = Upper(s.c);
        an++;
        s.Next();
      }
      if (s.r <= 0) break;
      if (s.c == '<') {
        restart = true;
        continue;
      }
      if (EqualsAscii(attr, an, "START")) {
        while (IsSpace(s.c) && s.Next()) {
        }
        if (s.r > 0 && s.c == '=') {
          while (s.Next() && IsSpace(s.c)) {
          }
          int64_t v = 0;
          int digits = 0;
          while (s.r > 0 && s.c >= '0' && s.c <= '9') {
            v = v * 10 + (s.c - '0');
            // Holding the value at the limit after each digit keeps long numbers from overflowing:
            // 99999999999 becomes 2147483647.
            if (v > INT32_MAX) v = INT32_MAX;
            digits++;
            s.Next();
          }
          // The number has to end in white space or the bracket, so START=12a and a START without
          // digits add no frame.
          if (digits && s.r > 0 && (IsSpace(s.c) || s.c == '>')) {
            int32_t start = (int32_t)v;
            // This copy lets a P take the SYNC out of the pending totals again. If 1000 had no P
            // and 2000 gets one, the totals go back to one frame with 1000 as the latest start.
            before = pend;
            recent = AddNode(start, tagPos);
            recentPending = true;
            recentPos = tagPos;
            recentStart = start;
            haveSync = true;
            if (pend.count == 0) pend.firstPos = tagPos;
            pend.lastPos = tagPos;
            if (start < pend.earliest) pend.earliest = start;
            if (start > pend.latest) pend.latest = start;
            pend.count++;
          }
        }
      }
    } else if (IsSpace(stop) && EqualsAscii(name, n, "P")) {
      uint16_t attr[8];
      uint32_t an = 0;
      while (s.Next() && IsSpace(s.c)) {
      }
      if (s.r <= 0) break;
      while (s.r > 0 && s.c != '=' && s.c != '>' && s.c != '<' && !IsSpace(s.c)) {
        if (an < 8) attr[an] = Upper(s.c);
        an++;
        s.Next();
      }
      if (s.r <= 0) break;
      if (s.c == '<') {
        restart = true;
        continue;
      }
      if (EqualsAscii(attr, an, "CLASS")) {
        while (IsSpace(s.c) && s.Next()) {
        }
        if (s.r > 0 && s.c == '=') {
          while (s.Next() && IsSpace(s.c)) {
          }
          // The value is kept cut to the name field.
          uint16_t value[CAPTION_NAME_UNITS];
          uint32_t vn = 0;
          uint16_t quote = 0;
          if (s.r > 0 && (s.c == '"' || s.c == '\'')) {
            quote = s.c;
            s.Next();
          }
          // A quoted value may contain spaces, but an angle bracket ends it even when the quote is
          // still open.
          while (s.r > 0 && s.c != '>' && s.c != '<' && (quote ? s.c != quote : !IsSpace(s.c))) {
            if (vn < CAPTION_NAME_UNITS) value[vn++] = Upper(s.c);
            s.Next();
          }
          if (s.r <= 0) break;
          if (s.c == '<') {
            restart = true;
            continue;
          }
          uint32_t k = 0;
          while (k < p->uiClassCount &&
                 !(p->astClass[k].uiNameLen == vn &&
                   memcmp(p->astClass[k].ausName, value, vn * sizeof(uint16_t)) == 0))
            k++;
          // The class is entered even when this P claims no SYNC, so a class can have no frames.
          if (k == p->uiClassCount) {
            if (p->uiClassCount < CAPTION_MAX_CLASSES) {
              memcpy(p->astClass[k].ausName, value, vn * sizeof(uint16_t));
              p->astClass[k].uiNameLen = vn;
              p->uiClassCount++;
            } else {
              CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SAMI() - Too Many Language Class! [%d]\n",
                           __LINE__, (int)p->uiClassCount);
              k = CAPTION_MAX_CLASSES;
            }
          }
          // A second P after the same SYNC leaves it with its first class.
          if (k < CAPTION_MAX_CLASSES && haveSync && recentPending) {
            // Claiming counts the SYNC in the class, labels its node and restores the pending
            // totals. When the array was full there is no node, but the frame is still counted.
            CountFrame(&p->astClass[k], recentPos, recentStart);
            if (recent) recent->uiClass = k;
            recentPending = false;
            pend = before;
          }
        }
      }
    } else if (stop == '>' && (EqualsAscii(name, n, "/BODY") || EqualsAscii(name, n, "/SAMI"))) {
      break;
    }
    // The rest of the tag.
    while (s.r > 0 && s.c != '>') {
      if (!s.Next()) break;
      if (s.c == '<') {
        restart = true;
        break;
      }
    }
    if (s.r <= 0) break;
  }
  // A read error does not discard the scan: what was indexed up to here is kept and the function
  // still returns 1.
  if (s.r < 0 && s.r != CAPTION_NO_MORE_CAPTION)
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SAMI() - Get_CharCode() Failed! (ERROR = %d)\n", __LINE__,
                 s.r);

  if (pend.count) {
    if (p->uiClassCount < CAPTION_MAX_CLASSES) {
      // Added last, where CAPTIONPARS_SAMI_MergeUndefinedLanguage looks for it. With the class
      // table full, the leftover nodes stay without a class and no reader finds them.
      uint32_t k = p->uiClassCount++;
      CaptionClass& c = p->astClass[k];
      EmptyClass(&c);
      c.llFirstFramePos = pend.firstPos;
      c.llLastFramePos = pend.lastPos;
      c.iEarliestStart = pend.earliest;
      c.iLatestStart = pend.latest;
      c.uiFrameCount = pend.count;
      for (CaptionFrameNode* n = s_pHead; n; n = n->pNext)
        if (n->uiClass == CAPTION_MAX_CLASSES) n->uiClass = k;
    } else {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] HeaderParser_SAMI() - Too Many Language Class! [%d]\n", __LINE__,
                   (int)p->uiClassCount);
    }
  }
  // One common start is enough, because FrameParser_SAMI skips nodes of other classes.
  for (auto& c : s_apCursor) c = s_pHead;
  return 1;
}

}  // extern "C"

namespace {

// Tag units collected so far equal the ASCII text, without case.
bool WorkIs(const uint16_t* w, uint32_t n, const char* s) { return EqualsAscii(w, n, s); }

// Feeds the characters after the '&' to the entity decoder until it is finished. With *replay set,
// *c has been read but still has to be handled by the caller as ordinary input.
int CollectEntity(uintptr_t h, uint16_t* c, bool* replay) {
  Caption_EntityBegin();
  for (;;) {
    int r = Get_CharCode(h, c, 0);
    if (r <= 0) {
      Caption_EntityFlush();
      return r;
    }
    switch (Caption_EntityFeed(*c)) {
      case CAPTION_ENTITY_MORE:
      case CAPTION_ENTITY_RESTART: continue;
      case CAPTION_ENTITY_REPLAY: *replay = true; return 1;
      default: return 1;
    }
  }
}

}  // namespace

extern "C" {

// Takes the next node of the current class, seeks to its SYNC, finds the tag that opens the text,
// and passes on text and tags until the next "<SYNC". Start and end are stored once the text is
// complete.
int FrameParser_SAMI(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionTagControl* tc = g_pstCaptionTagControl;
  if (!p || !tc) return -1;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  int32_t cls = p->iCurrentClass;
  if (cls < 0 || cls >= CAPTION_MAX_CLASSES) return -1;
  CaptionFrameNode* node = s_apCursor[cls];
  while (node && node->uiClass != (uint32_t)cls) node = node->pNext;
  if (!node) {
    Caption_MarkNoMoreCaption();
    return CAPTION_NO_MORE_CAPTION;
  }
  // Moved on before the file is touched, so a caption that fails to read is passed over by the
  // next call instead of failing again.
  s_apCursor[cls] = node->pNext;
  if (DIVXCAPTCB_FileSeek(h, node->llPos, 0) < 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SAMI() - File Seek Failed! (ERROR = %d)\n", __LINE__, -1);
    return -1;
  }
  // The file has just been moved, so whatever the reader kept from the old position no longer
  // applies.
  Caption_ClearReadState();
  p->llFramePos = node->llPos;
  Caption_ResetTagStack();
  p->uiPendingCount = 0;

  uint16_t* w = tc->ausWork;
  uint32_t& n = tc->uiWorkCount;
  n = 0;
  uint16_t c = 0;
  int r;
  // Find the SYNC and the P of the class.
  bool inTag = false, wantP = false, syncCand = false, pCand = false, text = false;
  // The index supplies the start until the SYNC tag is parsed. The end stays at the largest value
  // if neither the tag nor a later caption sets one.
  int32_t start = node->iStart, end = 2147483647;
  while (!text) {
    r = Get_CharCode(h, &c, 0);
    if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SAMI() - Get_CharCode() Failed! (ERROR = %d)\n",
                   __LINE__, r);
      return r;
    }
    if (r <= 0) {
      Caption_MarkNoMoreCaption();
      return CAPTION_NO_MORE_CAPTION;
    }
    if (!inTag) {
      if (c == '<') {
        inTag = true;
        n = 0;
        w[n++] = c;
        syncCand = pCand = false;
      }
      continue;
    }
    if (c == '<') {
      // With just one unit collected the buffer already holds a '<', so the second one of "<<" is
      // dropped.
      if (n >= 2) {
        n = 0;
        w[n++] = c;
        syncCand = pCand = false;
      }
      continue;
    }
    // Decided at the first white space, when the buffer holds exactly the tag's name. A P counts
    // just after a SYNC.
    if (IsSpace(c) && !syncCand && !pCand) {
      if (WorkIs(w, n, "<SYNC")) syncCand = true;
      else if (wantP && WorkIs(w, n, "<P")) pCand = true;
    }
    // The rest of an overlong tag is dropped, but the loop still looks for its closing bracket.
    if (n < CAPTION_WORK_UNITS - 1) w[n++] = c;
    if (c != '>') continue;
    inTag = false;
    if (syncCand || pCand) {
      int32_t res = Parse_HTMLTag(w, (int32_t)n);
      if (res < 0) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SAMI() - Failed to parse the caption tag!\n", __LINE__);
        wantP = false;
      } else if (syncCand && (res & 0xFF) == E_HTML_TAG_SYNC) {
        start = tc->iSyncStart;
        end = tc->iSyncEnd;
        wantP = true;
      } else if (pCand && (res & 0xFF) == E_HTML_TAG_P && tc->uiClassIndex == (uint32_t)cls) {
        text = true;
      } else {
        // A P of another class gives up this SYNC; another SYNC has to come before a P is accepted
        // again.
        wantP = false;
      }
    } else if (wantP || WorkIs(w, n, "</BODY>") || WorkIs(w, n, "</SAMI>")) {
      // Other tags after the SYNC open the text too, so a caption without a P is still read.
      text = true;
    }
  }

  // The caption text, up to the next SYNC.
  p->ucLastWasSpace = 0;
  bool replay = false;
  bool done = false;
  while (!done) {
    if (!replay) {
      r = Get_CharCode(h, &c, 0);
      if (r < 0 && r != CAPTION_NO_MORE_CAPTION) {
        CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SAMI() - Get_CharCode() Failed! (ERROR = %d)\n",
                     __LINE__, r);
        return r;
      }
      if (r <= 0) {
        Caption_MarkNoMoreCaption();
        break;
      }
    }
    replay = false;
    if (c == ' ' || c == '\t') {
      Caption_PendingAddSpace();
    } else if (c == 0 || c == '\r' || c == '\n') {
    } else if (c == '<') {
      // The text before the tag is converted before Parse_HTMLTag handles the tag.
      Convert_CaptionStringToBitmap();
      n = 0;
      w[n++] = '<';
      for (;;) {
        r = Get_CharCode(h, &c, 0);
        if (r <= 0) {
          Caption_PendingAddUnits(w, n);
          if (r < 0 && r != CAPTION_NO_MORE_CAPTION) return r;
          Caption_MarkNoMoreCaption();
          done = true;
          break;
        }
        // The earlier '<' was no tag. In "1 <2 <b>" the units "<2 " become text and the second
        // bracket starts afresh.
        if (c == '<' && n >= 2) {
          Caption_PendingAddUnits(w, n);
          n = 0;
          w[n++] = '<';
          continue;
        }
        if (c == '>') {
          w[n++] = '>';
          int32_t res = Parse_HTMLTag(w, (int32_t)n);
          // An unknown tag vanishes from the caption unless the option asks for it; then it
          // appears as written.
          if (res < 0)
            CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] FrameParser_SAMI() - Failed to parse the caption tag!\n",
                         __LINE__);
          else if ((res & 0xFF) == E_HTML_TAG_UNKNOWN && (g_uiCaptionParsingOption & CAPTION_OPTION_KEEP_UNKNOWN_TAGS))
            Caption_PendingAddUnits(w, n);
          break;
        }
        // One unit stays free for the closing bracket, which is stored without a further check.
        if (n >= CAPTION_WORK_UNITS - 1) {
          // too long for a tag: its units are text
          Caption_PendingAddUnits(w, n);
          replay = true;
          break;
        }
        w[n++] = c;
        // Matched without waiting for the end of the name. The units read need no giving back, as
        // the next call seeks to its own node.
        if (n == 5 && WorkIs(w, n, "<SYNC")) {
          done = true;  // the next caption has begun
          break;
        }
      }
    } else if (c == '&') {
      Convert_CaptionStringToBitmap();
      r = CollectEntity(h, &c, &replay);
      if (r < 0 && r != CAPTION_NO_MORE_CAPTION) return r;
      if (r <= 0) {
        // The file ended inside the entity. The caption is still finished with the text gathered
        // so far.
        Caption_MarkNoMoreCaption();
        break;
      }
    } else {
      Caption_PendingAdd(c);
    }
  }
  Convert_CaptionStringToBitmap();
  Caption_FinishLastLine();
  // A caption lasts until the next one of its class, even an empty one, so starts of 1000 and 4000
  // give an end of 4000. The last caption keeps the end from its SYNC tag.
  for (CaptionFrameNode* m = node->pNext; m; m = m->pNext)
    if (m->uiClass == (uint32_t)cls) {
      end = m->iStart;
      break;
    }
  p->iFrameStart = start;
  p->iFrameStartReported = start;
  p->iFrameEnd = end;
  p->iTimeStamp = start;
  return 1;
}

// The index is sorted by start, so one walk serves both directions. Just the current class's
// cursor moves; the other classes keep theirs.
int Seek_SAMI(int32_t timeMs, int /*backward*/) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || !s_pHead) return -1;
  int32_t cls = p->iCurrentClass;
  if (cls < 0 || cls >= CAPTION_MAX_CLASSES) return -1;
  CaptionFrameNode* cur = s_pHead;
  // Stops at the last caption starting before the time, which may still be showing: with starts
  // 1000, 4000 and 7000, a seek to 5000 picks 4000. A seek to exactly 4000 picks 1000. If none
  // starts earlier, the head of the list stays chosen, whatever its class.
  for (CaptionFrameNode* n = s_pHead; n && n->iStart < timeMs; n = n->pNext)
    if (n->uiClass == (uint32_t)cls) cur = n;
  s_apCursor[cls] = cur;
  uintptr_t h = DIVXCAPTCB_GetFileHandleOfSubtitle();
  if (DIVXCAPTCB_FileSeek(h, cur->llPos, 0) < 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Seek_SAMI() - DIVXCAPTCB_FileSeek() Failed! (ERROR = %d)\n", __LINE__,
                 -1);
    return -1;
  }
  p->llFramePos = cur->llPos;
  // One less than the start, so the time stamp lies just before the chosen node.
  p->iTimeStamp = cur->iStart - 1;
  Caption_ClearReadState();
  return 1;
}

}  // extern "C"
