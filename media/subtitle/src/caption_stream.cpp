// Parser buffers, encoding detection, character reading, small string
// operations, tag commands and the layout of pending text into lines.
#include <caption_parser.h>
#include <hu/utf8.h>

#include <string.h>

extern "C" {

// Decodes the bytes of a caption file into 16-bit units and arranges text into wrapped lines.
// DivxCaptionParser_Init_CaptionStreamVariables picks the encoding and loads the first block;
// Get_CharCode then hands out one unit per call from the active slot's read state. Text comes back
// through Caption_PendingAdd, and Convert_CaptionStringToBitmap moves it from the pending buffer
// into the slot's line buffer. Counters and wrap marks live in pstDivxCaptionParserInfo, so one
// line can be built over several calls. Pending text must be converted before NewLine or
// Caption_FinishLastLine, since these close what already lies in the line buffer.
uint32_t g_uiCaptionEncoding = CAPTION_ENC_CODEPAGE;
// Size in bytes, written once the end seek has shown a file that is not empty.
int64_t g_llCaptionFileSize = 0;
// One buffer per slot: the text units of all its lines in a row, plus records that give each
// line's start and length. ActiveLines picks the entry.
CaptionLineBuffer g_astCaptionLineBuffer[CAPTION_MAX_SLOTS];
// Owned by the create and destroy functions below; null outside that span, so users test it first.
CaptionTagControl* g_pstCaptionTagControl = nullptr;
// Optional hooks for tables owned elsewhere; a null pointer means there is nothing to release.
void (*g_pfnCaptionDestroySami)(void) = nullptr;
void (*g_pfnCaptionDestroySsaStyles)(void) = nullptr;

// Limits given to DivxCaptionParser_Create_MemoryBuffers. Zero means not set, and the compile-time
// constants apply instead.
static uint32_t s_uiTextUnits, s_uiMaxLines, s_uiReadSize;

// SSA frame list sentinels (the SSA parser links its nodes between them).
typedef struct CaptionFrameListNode {
  struct CaptionFrameListNode* next;
  struct CaptionFrameListNode* prev;
  void* data;
} CaptionFrameListNode;
typedef struct CaptionFrameList {
  CaptionFrameListNode* head;
  CaptionFrameListNode* tail;
  // Counts the nodes between the sentinels; the sentinels themselves are not included.
  uint32_t uiNodeNum;
} CaptionFrameList;
static CaptionFrameList s_stCaptionFrameList;

// Frees the nodes between the sentinels and links the sentinels to each other again, so the list
// stays usable. Without sentinels there is nothing to walk. A count that is not zero afterwards
// means links and count disagree, which gives -1.
int Clear_CaptionFrameList(void) {
  CaptionFrameList& l = s_stCaptionFrameList;
  if (l.head && l.tail) {
    CaptionFrameListNode* n = l.head->next;
    while (n && n != l.tail) {
      // The link is read before its node is freed.
      CaptionFrameListNode* next = n->next;
      DIVXCAPTCB_Deallocate_Memory(n);
      if (l.uiNodeNum) l.uiNodeNum--;
      n = next;
    }
    l.head->next = l.tail;
    l.tail->prev = l.head;
  }
  if (l.uiNodeNum != 0) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, "Caption FrameList Clear fail(s_stCaptionFrameList.uiNodeNum : %d)",
                 (int)l.uiNodeNum);
    return -1;
  }
  return 1;
}

// Frees the sentinels too. Zeroing the struct afterwards lets the next Clear_CaptionFrameList see
// no list instead of freed pointers.
static void DestroyFrameList(void) {
  Clear_CaptionFrameList();
  DIVXCAPTCB_Deallocate_Memory(s_stCaptionFrameList.head);
  DIVXCAPTCB_Deallocate_Memory(s_stCaptionFrameList.tail);
  memset(&s_stCaptionFrameList, 0, sizeof(s_stCaptionFrameList));
}

// All three sizes must be nonzero. They are stored as limits; the memory allocated here is the tag
// control block and the two list sentinels.
int DivxCaptionParser_Create_MemoryBuffers(uint32_t textUnits, uint32_t lines, uint32_t readSize) {
  if (!textUnits || !lines || !readSize) return -1;
  g_pstCaptionTagControl =
      static_cast<CaptionTagControl*>(DIVXCAPTCB_Allocate_Memory(sizeof(CaptionTagControl)));
  if (!g_pstCaptionTagControl) {
    CAPTION_LOGE(CAPTION_TAG_PARSER,
                 " [%d] DivxCaptionParser_Create_MemoryBuffers() - Tag Control Info allocation Error!\n",
                 __LINE__);
    return -1;
  }
  memset(g_pstCaptionTagControl, 0, sizeof(CaptionTagControl));
  // The largest int32_t, so no time held in that type lies after it.
  g_pstCaptionTagControl->iSyncEnd = 2147483647;
  g_pstCaptionTagControl->uiClassIndex = CAPTION_MAX_CLASSES;
  s_uiTextUnits = textUnits;
  s_uiMaxLines = lines;
  s_uiReadSize = readSize;
  // Drops the list of an earlier call before its pointers are overwritten.
  DestroyFrameList();
  auto* head = static_cast<CaptionFrameListNode*>(
      DIVXCAPTCB_Allocate_Memory(sizeof(CaptionFrameListNode)));
  auto* tail = static_cast<CaptionFrameListNode*>(
      DIVXCAPTCB_Allocate_Memory(sizeof(CaptionFrameListNode)));
  if (head && tail) {
    head->next = tail;
    // Each sentinel points to itself on its outer side, so a walk past either end stays on the
    // sentinel and meets no null.
    head->prev = head;
    tail->next = tail;
    tail->prev = head;
    head->data = tail->data = nullptr;
    s_stCaptionFrameList.head = head;
    s_stCaptionFrameList.tail = tail;
  } else {
    // Both sentinels are kept or neither, because Clear_CaptionFrameList walks the list only when
    // it has both.
    DIVXCAPTCB_Deallocate_Memory(head);
    DIVXCAPTCB_Deallocate_Memory(tail);
  }
  return 1;
}

void DivxCaptionParser_Destroy_MemoryBuffers(void) {
  DIVXCAPTCB_Deallocate_Memory(g_pstCaptionTagControl);
  g_pstCaptionTagControl = nullptr;
  // From here ReadSize and MaxLines fall back to their constants.
  s_uiTextUnits = s_uiMaxLines = s_uiReadSize = 0;
  DestroyFrameList();
  if (g_pfnCaptionDestroySami) g_pfnCaptionDestroySami();
}

void DivxCaptionParser_Destroy_SSA_MemoryBuffers(void) {
  if (g_pfnCaptionDestroySsaStyles) g_pfnCaptionDestroySsaStyles();
}

static CaptionStreamState* ActiveStream(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return nullptr;
  int32_t s = p->iActiveSlot;
  // A slot number out of range falls back to slot 0, as in ActiveLines, so reading and line output
  // stay on the same slot.
  if (s < 0 || s >= CAPTION_MAX_SLOTS) s = 0;
  return &p->astStream[s];
}

static uint32_t ReadSize(void) { return s_uiReadSize ? s_uiReadSize : (uint32_t)CAPTION_READ_SIZE; }

// Works on slot 0 whatever slot is active, and needs its buffer allocated. Looks for a byte order
// mark first and otherwise judges the content, then loads the first block again from position 0. A
// mark is not skipped: Get_CharCode delivers it as the unit 0xFEFF. An empty file or a failed seek
// or read gives -1.
int DivxCaptionParser_Init_CaptionStreamVariables(uintptr_t handle) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || !p->astStream[0].pucBuffer) return -1;
  CaptionStreamState& st = p->astStream[0];
  uint32_t rs = ReadSize();
  int64_t size = DIVXCAPTCB_FileSeek(handle, 0, 2);
  if (size < 0) return -1;
  if (size == 0) return -1;
  g_llCaptionFileSize = size;
  if (DIVXCAPTCB_FileSeek(handle, 0, 0) < 0) return -1;
  // Three bytes are enough for the longest mark tested, EF BB BF.
  int32_t n = DIVXCAPTCB_FileRead(handle, st.pucBuffer, rs < 3 ? rs : 3);
  if (n < 0) return -1;
  const uint8_t* b = st.pucBuffer;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    g_uiCaptionEncoding = CAPTION_ENC_UTF16LE;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    g_uiCaptionEncoding = CAPTION_ENC_UTF16BE;
  } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    g_uiCaptionEncoding = CAPTION_ENC_UTF8;
  } else {
    if (DIVXCAPTCB_FileSeek(handle, 0, 0) < 0) return -1;
    // These counters live outside the read loop, so a character split between two blocks is still
    // counted as one.
    int invalid = 0, complete = 0, need = 0;
    int decided = -1;
    while (decided < 0) {
      int32_t got = DIVXCAPTCB_FileRead(handle, st.pucBuffer, rs);
      if (got < 0) return -1;
      if (got == 0) break;
      for (int32_t i = 0; i < got && decided < 0; i++) {
        uint8_t c = st.pucBuffer[i];
        // Inside a sequence every byte must look like 10xxxxxx. C3 A9 sets need to 1, then brings
        // it to 0 and adds one complete character; C3 41 adds one invalid byte instead.
        if (need > 0) {
          if ((c & 0xC0) == 0x80) {
            if (--need == 0) complete++;
          } else {
            invalid++;
            // These bytes never begin a UTF-8 character: overlong leads, values above F4 and stray
            // continuation bytes.
            need = 0;
          }
        } else if (c == 0xC0 || c == 0xC1 || c > 0xF4 || (c >= 0x80 && c <= 0xBF)) {
          invalid++;
        } else if ((c & 0xE0) == 0xC0) {
          need = 1;
        } else if ((c & 0xF0) == 0xE0) {
          need = 2;
        } else if ((c & 0xF8) == 0xF0) {
          need = 3;
        }
        // Whichever limit is passed first decides: the 21st invalid byte means code page, the 11th
        // complete character UTF-8. The rest of the file is then not read.
        if (invalid > 20) decided = CAPTION_ENC_CODEPAGE;
        else if (complete > 10) decided = CAPTION_ENC_UTF8;
      }
    }
    // The file ended before either limit. One invalid byte is now enough for code page. Pure ASCII
    // has no complete multibyte character and also becomes code page, which reads bytes below 0x80
    // unchanged.
    if (decided < 0) decided = (invalid == 0 && complete > 0) ? CAPTION_ENC_UTF8 : CAPTION_ENC_CODEPAGE;
    g_uiCaptionEncoding = (uint32_t)decided;
  }
  // Detection has moved the file position and overwritten the buffer, so the first block is read
  // anew.
  if (DIVXCAPTCB_FileSeek(handle, 0, 0) < 0) return -1;
  n = DIVXCAPTCB_FileRead(handle, st.pucBuffer, rs);
  if (n < 0) return -1;
  st.iBytes = n;
  st.uiReadIndex = 0;
  switch (g_uiCaptionEncoding) {
    case CAPTION_ENC_UTF16LE:
    // Both byte orders report the same character set, because Get_CharCode has already put the two
    // bytes of each unit in order.
    case CAPTION_ENC_UTF16BE: p->stOutput.uiCharSet = CAPTION_CHARSET_UTF16LE; break;
    case CAPTION_ENC_UTF8: p->stOutput.uiCharSet = CAPTION_CHARSET_UTF8; break;
    default: p->stOutput.uiCharSet = CAPTION_CHARSET_CODEPAGE; break;
  }
  return 1;
}

// Makes the next read start at the current file position. Needed around a seek, or the bytes
// buffered from the old place would be delivered first. A held unit is dropped with them, since
// Get_CharCode accepts one only while iBytes is above 0.
void Caption_ClearReadState(void) {
  CaptionStreamState* st = ActiveStream();
  if (!st) return;
  st->iBytes = 0;
  st->uiReadIndex = 0;
}

// Puts the end code in place of the byte count. NextByte then returns that code without touching
// the file until the read state is set again.
void Caption_MarkNoMoreCaption(void) {
  CaptionStreamState* st = ActiveStream();
  if (!st) return;
  st->iBytes = CAPTION_NO_MORE_CAPTION;
  st->uiReadIndex = 0;
}

// The file position runs ahead of the parser by the bytes still unread in the buffer. With the
// file at 4096, 4096 bytes buffered and 100 of them used, the result is 4096 - 3996 = 100.
int64_t Caption_StreamPosition(uintptr_t handle) {
  CaptionStreamState* st = ActiveStream();
  int64_t pos = DIVXCAPTCB_FileTell(handle);
  if (pos < 0 || !st) return pos < 0 ? pos : -1;
  if (st->iBytes > 0) pos -= (int64_t)st->iBytes - (int64_t)st->uiReadIndex;
  return pos;
}

// One byte from the stream: 1, 0 at the end, or a negative code.
static int NextByte(uintptr_t handle, CaptionStreamState* st, uint8_t* b) {
  // Tested before the refill, since the code is not a byte count.
  if (st->iBytes == CAPTION_NO_MORE_CAPTION) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Get_CharCode() - No Caption Data!\n", __LINE__);
    return CAPTION_NO_MORE_CAPTION;
  }
  // Also true right after Caption_ClearReadState. The refill replaces the whole block, so nothing
  // may still depend on the old bytes.
  if (st->iBytes <= 0 || st->uiReadIndex >= (uint32_t)st->iBytes) {
    int32_t n = DIVXCAPTCB_FileRead(handle, st->pucBuffer, ReadSize());
    if (n == 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Get_CharCode() - End of Caption File!\n", __LINE__);
      st->iBytes = 0;
      st->uiReadIndex = 0;
      return 0;
    }
    if (n < 0) {
      CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Get_CharCode() - DIVXCAPTCB_FileRead() Failed! (ERROR = %d)\n",
                   __LINE__, (int)n);
      // The read state is left as it was, so a later call tries the read again.
      return n;
    }
    st->iBytes = n;
    st->uiReadIndex = 0;
  }
  *b = st->pucBuffer[st->uiReadIndex++];
  return 1;
}

// The bytes a UTF-8 sequence takes by its lead byte (1 for a byte that
// leads none).
static size_t SequenceLength(unsigned char lead) {
  // Lets the UTF-8 branch tell an unfinished character from a malformed one: E2 announces 3 bytes,
  // while C0 or a stray 80 counts as 1 and ends the gathering at once.
  return lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
}

// Keeps one unit for the next Get_CharCode call, with the read index as proof that nobody has
// moved the stream in between.
static void Hold(CaptionStreamState* st, uint16_t unit) {
  st->usPendingUnit = unit;
  st->ucPending = 1;
  st->uiPendingAt = st->uiReadIndex;
}

// Delivers one unit in *unit. A positive result means success, 0 the end of the file and a
// negative value an error or the end code. Characters above U+FFFF take two calls, the second
// answered from the held unit. With skip set, a two-byte code page character comes back as 0xFFFF
// instead of its value.
int Get_CharCode(uintptr_t handle, uint16_t* unit, int skip) {
  // A close has begun: the scan in progress stops here, before the
  // buffers it reads are freed.
  if (Caption_ReadsStopped()) return -1;
  CaptionStreamState* st = ActiveStream();
  if (!st || !st->pucBuffer || !unit) return -1;
  int used = 0;
  uint8_t b;
  int r;
  // A unit decoded ahead is valid only where it was read; a seek or a reset
  // of the read state drops it.
  const bool utf16 = g_uiCaptionEncoding == CAPTION_ENC_UTF16LE || g_uiCaptionEncoding == CAPTION_ENC_UTF16BE;
  bool heldHigh = false;
  if (st->ucPending) {
    // Cleared before the test, so a stale unit is forgotten as well and cannot turn up later.
    st->ucPending = 0;
    if (st->uiPendingAt == st->uiReadIndex && st->iBytes > 0) {
      // A high half read ahead still needs its partner.
      heldHigh = utf16 && st->usPendingUnit >= 0xD800 && st->usPendingUnit <= 0xDBFF;
      if (!heldHigh) {
        *unit = st->usPendingUnit;
        return 1;
      }
    }
  }
  switch (g_uiCaptionEncoding) {
    case CAPTION_ENC_UTF16LE:
    case CAPTION_ENC_UTF16BE: {
      uint16_t u[2];
      int k = 0;
      // For D800 D83D DE00 the first call returns U+FFFD and holds D83D. The second starts here
      // with D83D, reads DE00, returns D83D and holds DE00, which the third call returns.
      if (heldHigh) u[k++] = st->usPendingUnit;
      for (; k < 2; k++) {
        uint8_t b0, b1;
        // When the input stops after a high half, k is 1 and the half becomes U+FFFD; the next
        // call meets the stop itself. With k at 0 nothing usable was read and the code is passed
        // on.
        if ((r = NextByte(handle, st, &b0)) <= 0 || (r = NextByte(handle, st, &b1)) <= 0) break;
        u[k] = g_uiCaptionEncoding == CAPTION_ENC_UTF16LE ? (uint16_t)(b0 | (b1 << 8)) : (uint16_t)((b0 << 8) | b1);
        if (k == 0 && (u[0] < 0xD800 || u[0] > 0xDBFF)) {
          // A low half without its high half is no character.
          *unit = u[0] >= 0xDC00 && u[0] <= 0xDFFF ? (uint16_t)HU_UTF8_REPLACEMENT : u[0];
          return 2;
        }
      }
      if (k == 0) return r;
      // A high half, then its low half or anything else (kept for the next call).
      const bool pair = k == 2 && u[1] >= 0xDC00 && u[1] <= 0xDFFF;
      *unit = pair ? u[0] : (uint16_t)HU_UTF8_REPLACEMENT;
      // Holds the low half of a pair, or the unit that followed a lone high half, so neither is
      // lost.
      if (k == 2) Hold(st, u[1]);
      return 2;
    }
    case CAPTION_ENC_UTF8: {
      // Bytes are gathered until the shared decoder sees a whole character
      // or a malformed one (U+FFFD); a byte that cannot continue it is read
      // again as the next lead. A character cut off by the end is dropped.
      unsigned char seq[4];
      size_t have = 0;
      uint32_t cp;
      for (;;) {
        uint8_t c;
        if ((r = NextByte(handle, st, &c)) <= 0) return r;
        seq[have++] = c;
        used++;
        size_t took;
        cp = hu_utf8_next(seq, have, &took);
        // The newest byte does not belong to the character. Stepping back by one stays within the
        // buffer even after a refill, because NextByte has just taken that byte from it.
        if (took < have) {
          st->uiReadIndex--;
          used--;
          break;
        }
        // U+FFFD with fewer bytes than the lead announces only means that more are needed. For E2
        // 82 AC the loop goes on after one and two bytes and ends at the third with U+20AC. At
        // most four bytes are gathered, the size of seq.
        if (cp != HU_UTF8_REPLACEMENT || have >= SequenceLength(seq[0])) break;
      }
      // Splits the character into surrogates. U+1F600 less 0x10000 is F600: its upper bits 3D give
      // D83D, its lower ten bits 200 give DE00, which is held.
      if (cp >= 0x10000) {
        *unit = (uint16_t)(0xD800 + ((cp - 0x10000) >> 10));
        Hold(st, (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        *unit = (uint16_t)cp;
      }
      return used;
    }
    default: {
      if ((r = NextByte(handle, st, &b)) <= 0) return r;
      used = 1;
      // With the single-byte option, bytes from 0x80 up are characters of their own; without it
      // they lead a two-byte pair.
      if (b < 0x80 || (g_uiCaptionParsingOption & CAPTION_OPTION_SINGLE_BYTE)) {
        *unit = b;
        return used;
      }
      uint8_t second;
      // The second byte may come from the next block, in which case the buffer no longer holds the
      // first; b still does.
      r = NextByte(handle, st, &second);
      if (r <= 0) {
        // A lead byte at the very end stands alone.
        if (r == 0 || r == CAPTION_NO_MORE_CAPTION) {
          *unit = skip ? 0xFFFF : b;
          return used;
        }
        return r;
      }
      if (skip) {
        *unit = 0xFFFF;
        return 2;
      }
      // A line feed, carriage return or space is no trail byte here. It is given back so that a
      // stray lead byte cannot swallow a line end: B0 0A yields B0, then 0A, while B0 A1 yields
      // the unit B0A1.
      if (second == 0x0A || second == 0x0D || second == 0x20) {
        st->uiReadIndex--;  // read again next time
        *unit = b;
        return used;
      }
      *unit = (uint16_t)((b << 8) | second);
      return 2;
    }
  }
}

int DIVXCAPTPARS_Get_VerInfo(void) { return 36; }

// Takes effect with the next unit read, since Get_CharCode looks at the option on every code page
// character.
void DIVXCAPTPARS_Set_ParsingOption(uint32_t option) { g_uiCaptionParsingOption = option; }

static int HexDigit(uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "&H" plus hexadecimal digits, or plain decimal digits, and stops at the first other unit:
// "&HFF8000&" gives 0xFF8000 and "12px" gives 12. Unusable input gives 0, so callers cannot tell
// it from a real zero.
uint32_t DIVXCAPTPARS_Str2Number(const uint16_t* units, int32_t count) {
  if (!units || count <= 0) return 0;
  if (count >= 2 && units[0] == '&' && units[1] == 'H') {
    uint32_t v = 0;
    int digits = 0;
    for (int32_t i = 2; i < count; i++) {
      int d = HexDigit(units[i]);
      if (d < 0) break;
      // Eight digits fill the 32 bits. Leading zeros count towards them.
      if (++digits > 8) return 0;
      v = (v << 4) | (uint32_t)d;
    }
    return digits ? v : 0;
  }
  // The limit is on all units passed, not just the digits. The largest result is 99999999, so v
  // cannot overflow.
  if (count > 8) return 0;
  if (units[0] < '0' || units[0] > '9') return 0;
  uint32_t v = 0;
  for (int32_t i = 0; i < count && units[i] >= '0' && units[i] <= '9'; i++) v = v * 10 + (units[i] - '0');
  return v;
}

// Returns 1 for equal and -1 for different, so the result must be compared, not used as a truth
// value. Both arrays must hold count units; a count of 0 compares equal.
int DIVXCAPTPARS_StrCmp(const uint16_t* a, const uint16_t* b, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (a[i] != b[i]) return -1;
  return 1;
}

// Returns 1 for equal and 0 for different or unusable arguments, unlike DIVXCAPTPARS_StrCmp. The
// length is in bytes, so 16-bit text needs twice its unit count. Case is ignored for ASCII letters
// alone.
int Parse_StrCaseCmp(const void* a, const void* b, int32_t length) {
  if (!a || !b || length <= 0) return 0;
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < length; i++) {
    uint8_t c = x[i], d = y[i];
    if (c >= 'a' && c <= 'z') c -= 32;
    if (d >= 'a' && d <= 'z') d -= 32;
    if (c != d) return 0;
  }
  return 1;
}

// ---- line assembly ----------------------------------------------------------

static CaptionLineBuffer* ActiveLines(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return nullptr;
  int32_t s = p->iActiveSlot;
  if (s < 0 || s >= CAPTION_MAX_SLOTS) s = 0;
  // A slot whose buffer is not allocated gives null, which callers treat as having nowhere to put
  // text.
  return g_astCaptionLineBuffer[s].pusBuffer ? &g_astCaptionLineBuffer[s] : nullptr;
}

static uint32_t MaxLines(void) {
  // The configured limit can lower the number of lines but never raise it above CAPTION_MAX_LINES.
  return s_uiMaxLines && s_uiMaxLines < CAPTION_MAX_LINES ? s_uiMaxLines : (uint32_t)CAPTION_MAX_LINES;
}

// The marks are offsets from the start of the current line, with -1 for none. iLastSpacePos is
// where the line can be cut and iWordStart where the unfinished word begins; the visible counts
// belong to those two places.
static void ClearWrapMarks(DivxCaptionParserInfo* p) {
  p->iLastSpacePos = -1;
  p->iVisibleAtSpace = 0;
  p->iWordStart = -1;
  p->iWordVisible = 0;
}

// Returns the style to the player's defaults, so tags of one caption do not reach the next. The
// slot's own line records and its uiUsed are not touched here.
void Caption_ResetLineAssembly(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return;
  p->uiLineCount = 0;
  p->uiDisplayMode = 0;
  p->uiFontSize = DIVXCAPT_GetFontHeight();
  p->usFontColor = DIVXCAPT_GetFontColor();
  p->usOutlineColor = 0;
  p->uiHighlight = 0;
  p->ucLastWasSpace = 0;
  p->ucSkipSpaces = 0;
  p->uiPendingCount = 0;
  p->iLineVisible = 0;
  ClearWrapMarks(p);
  if (p->piLineLength)
    for (int i = 0; i < CAPTION_MAX_LINES; i++) p->piLineLength[i] = 0;
}

// A line's length is kept in two places, the record and piLineLength; changing it through here
// keeps them equal.
static void SetLineLength(DivxCaptionParserInfo* p, CaptionLineBuffer* lb, uint32_t line, uint32_t len,
                          uint32_t visible) {
  lb->astLine[line].uiLength = len;
  lb->astLine[line].uiVisible = visible;
  if (p->piLineLength) p->piLineLength[line] = (int32_t)len;
}

// Appends the pending units to the current line and wraps at CAPTION_MAX_LINE_CHARS. Callers flush
// in the middle of a line, for instance before a tag, so the wrap marks survive between calls and
// a word delivered in two parts still wraps as one.
void Convert_CaptionStringToBitmap(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || !p->pusPending || p->uiPendingCount == 0) return;
  CaptionLineBuffer* lb = ActiveLines();
  uint32_t count = p->uiPendingCount;
  // Emptied before the checks, so text that finds no room is dropped and the pending buffer is
  // free on every way out.
  p->uiPendingCount = 0;
  uint32_t maxLines = MaxLines();
  if (!lb || p->uiLineCount >= maxLines) return;
  const uint32_t units = CAPTION_LINEBUF_BYTES / 2;
  uint32_t i = 0;
  uint32_t line = p->uiLineCount;
  // A line without text begins at the first free unit, and leading spaces are not stored.
  if (lb->astLine[line].uiLength == 0) {
    while (i < count && (p->pusPending[i] == ' ' || p->pusPending[i] == '\t')) i++;
    lb->astLine[line].uiStart = lb->uiUsed;
    p->iLineVisible = 0;
    ClearWrapMarks(p);
  }
  for (; i < count; i++) {
    uint16_t c = p->pusPending[i];
    bool space = c == ' ' || c == '\t';
    if (space) c = ' ';
    if (space && p->ucSkipSpaces) continue;
    if (!space) p->ucSkipSpaces = 0;
    CaptionLineRecord* rec = &lb->astLine[line];
    // Lines are ranges in one shared buffer, so wrapping moves no text. With a limit of 10, "the
    // quicker" meets it at "r": the first line is cut to 3 units, and the next starts at offset 4
    // with the 6 units of "quicke" already in it.
    if (rec->uiLength >= CAPTION_MAX_LINE_CHARS) {
      if (line + 1 >= maxLines) {
        CAPTION_LOGE(CAPTION_TAG_HANDLER, " DIVX_CAPTION][%d] Line Count is MAXIMUM COUNT!\n", __LINE__);
        // A line count at the maximum makes later calls return early, so the rest of the caption
        // is ignored.
        p->uiLineCount = maxLines;
        return;
      }
      CaptionLineRecord* next = &lb->astLine[line + 1];
      if (p->iLastSpacePos < 0) {
        // one long word: cut it here, but never between the halves of a pair
        const bool half = rec->uiLength > 1 && c >= 0xDC00 && c <= 0xDFFF &&
                          lb->pusBuffer[rec->uiStart + rec->uiLength - 1] >= 0xD800 &&
                          lb->pusBuffer[rec->uiStart + rec->uiLength - 1] <= 0xDBFF;
        // The high half leaves the old line, and the new one starts one unit earlier to include
        // it.
        if (half) SetLineLength(p, lb, line, rec->uiLength - 1, rec->uiVisible > 0 ? rec->uiVisible - 1 : 0);
        next->uiStart = lb->uiUsed - (half ? 1 : 0);
        next->uiLength = half ? 1 : 0;
        next->uiVisible = half ? 1 : 0;
        p->iLineVisible = half ? 1 : 0;
      } else if (p->iWordStart >= 0) {
        // the word in progress moves whole to the new line
        next->uiStart = rec->uiStart + (uint32_t)p->iWordStart;
        next->uiLength = rec->uiLength - (uint32_t)p->iWordStart;
        next->uiVisible = (uint32_t)p->iWordVisible;
        SetLineLength(p, lb, line, (uint32_t)p->iLastSpacePos, (uint32_t)p->iVisibleAtSpace);
        p->iLineVisible = p->iWordVisible;
      } else {
        SetLineLength(p, lb, line, (uint32_t)p->iLastSpacePos, (uint32_t)p->iVisibleAtSpace);
        next->uiStart = lb->uiUsed;
        next->uiLength = 0;
        next->uiVisible = 0;
        p->iLineVisible = 0;
      }
      line++;
      p->uiLineCount = line;
      SetLineLength(p, lb, line, next->uiLength, next->uiVisible);
      bool wordMoved = next->uiLength > 0;
      ClearWrapMarks(p);
      if (wordMoved) {
        // The moved word, or the moved half of a pair, now begins at offset 0 and must stay known
        // as a word for the next wrap.
        p->iWordStart = 0;
        p->iWordVisible = (int32_t)next->uiVisible;
      }
      // No line starts with spaces: a space that meets the limit and the
      // spaces after it go. A character that meets it keeps the spaces
      // that follow it.
      if (space && next->uiLength == 0) {
        p->ucSkipSpaces = 1;
        continue;
      }
      rec = next;
    }
    if (space) {
      // Only the first space after a word sets the cut: in "ab  cd" it stays at 2, so a wrap drops
      // the whole run of spaces.
      if (p->iWordStart >= 0) {
        p->iLastSpacePos = (int32_t)rec->uiLength;
        p->iVisibleAtSpace = p->iLineVisible;
        p->iWordStart = -1;
        p->iWordVisible = 0;
      }
    } else {
      // Spaces are left out of the visible count; a line whose count is 0 is discarded when it is
      // closed.
      p->iLineVisible++;
      if (p->iWordStart < 0) {
        p->iWordStart = (int32_t)rec->uiLength;
        p->iWordVisible = 0;
      }
      p->iWordVisible++;
    }
    if (lb->uiUsed >= units) return;  // the slot's line buffer is full
    // Zeroes the buffer in steps of up to 32 units just ahead of the text. The last step is
    // shorter, so it does not pass the end of the buffer.
    if (lb->uiUsed >= lb->uiCleared) {
      uint32_t n = units - lb->uiCleared < 32 ? units - lb->uiCleared : 32;
      memset(lb->pusBuffer + lb->uiCleared, 0, n * 2);
      lb->uiCleared += n;
    }
    lb->pusBuffer[lb->uiUsed++] = c;
    p->ucLastWasSpace = space;
    SetLineLength(p, lb, line, rec->uiLength + 1, (uint32_t)p->iLineVisible);
  }
}

// Drops the trailing spaces of the current line; returns its visible count.
static void CutTrailingSpaces(DivxCaptionParserInfo* p, CaptionLineBuffer* lb, uint32_t line) {
  CaptionLineRecord* rec = &lb->astLine[line];
  // Without a word in progress the line ends in spaces, and the recorded cut is the end of its
  // last word.
  if (p->iLastSpacePos >= 0 && p->iWordStart < 0)
    SetLineLength(p, lb, line, (uint32_t)p->iLastSpacePos, (uint32_t)p->iVisibleAtSpace);
  // a line that still ends in spaces (none recorded before it) loses them too
  while (rec->uiLength > 0 && lb->pusBuffer[rec->uiStart + rec->uiLength - 1] == ' ')
    SetLineLength(p, lb, line, rec->uiLength - 1, rec->uiVisible);
}

// Closes the current line. A line with nothing visible is emptied and reused, so repeated breaks
// leave no blank lines. A full caption is logged and still returns 1, so a tag command does not
// fail over it.
static int NewLine(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionLineBuffer* lb = ActiveLines();
  if (!p || !lb) return 1;
  uint32_t maxLines = MaxLines();
  if (p->uiLineCount >= maxLines) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Line Count (%d) is more than %d!\n", __LINE__,
                 (int)p->uiLineCount, (int)maxLines);
    return 1;
  }
  uint32_t line = p->uiLineCount;
  CaptionLineRecord* rec = &lb->astLine[line];
  if (rec->uiLength > 0) {
    if (p->iLineVisible > 0) {
      CutTrailingSpaces(p, lb, line);
      p->uiLineCount = line + 1;
      // The line count may reach CAPTION_MAX_LINES, where there is no further record to prepare.
      if (line + 1 < CAPTION_MAX_LINES) {
        lb->astLine[line + 1].uiStart = lb->uiUsed;
        SetLineLength(p, lb, line + 1, 0, 0);
      }
    } else {
      SetLineLength(p, lb, line, 0, 0);
    }
  }
  p->iLineVisible = 0;
  ClearWrapMarks(p);
  p->ucLastWasSpace = 0;
  p->ucSkipSpaces = 0;
  return 1;
}

// Run this after the last conversion. It counts the open line if it has visible text, then passes
// the line count to the slot's buffer.
void Caption_FinishLastLine(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  CaptionLineBuffer* lb = ActiveLines();
  if (!p || !lb) return;
  uint32_t maxLines = MaxLines();
  if (p->uiLineCount >= maxLines) return;
  uint32_t line = p->uiLineCount;
  CutTrailingSpaces(p, lb, line);
  if (lb->astLine[line].uiLength > 0 && p->iLineVisible > 0) p->uiLineCount = line + 1;
  else SetLineLength(p, lb, line, 0, 0);
  lb->uiLineCount = p->uiLineCount;
}

void Caption_PendingAdd(uint16_t unit) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  // A NUL in a file's text is no character: in the frame it would end the
  // text before what follows it.
  if (!p || !p->pusPending || unit == 0) return;
  // The smaller of the configured size and the real buffer size.
  uint32_t cap = s_uiTextUnits && s_uiTextUnits < CAPTION_PENDING_UNITS ? s_uiTextUnits : (uint32_t)CAPTION_PENDING_UNITS;
  // Protects the write below if the buffer is already full; the later check normally flushes one
  // unit before that.
  if (p->uiPendingCount >= cap) Convert_CaptionStringToBitmap();
  p->pusPending[p->uiPendingCount++] = unit;
  p->ucLastWasSpace = unit == ' ';
  if (p->uiPendingCount >= cap - 1) Convert_CaptionStringToBitmap();
}

void Caption_PendingAddSpace(void) {
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  // Collapses runs, so "a", space, tab, "b" becomes "a b".
  if (!p || p->ucLastWasSpace) return;
  Caption_PendingAdd(' ');
}

void Caption_PendingAddUnits(const uint16_t* units, uint32_t count) {
  // Goes unit by unit, so a long run is flushed along the way and cannot overflow the pending
  // buffer.
  for (uint32_t i = 0; i < count; i++) Caption_PendingAdd(units[i]);
}

int Parse_TagCommand(int command, const uint32_t* value) {
  // Indexed by command, so the order must match the E_TAGCMD values.
  static const char* const names[] = {
      "E_TAGCMD_NEW_LINE",          "E_TAGCMD_SET_FONT_COLOR",     "E_TAGCMD_SET_FONT_OUTLINECOLOR",
      "E_TAGCMD_SET_FONT_SIZE",     "E_TAGCMD_SET_FONT_HIGHLIGHT", "E_TAGCMD_SET_DISPLAY_MODE"};
  // The one command without a value, so it is handled before the null check.
  if (command == E_TAGCMD_NEW_LINE) return NewLine();
  if (command < 0 || command > E_TAGCMD_SET_DISPLAY_MODE) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] Unknown Tag Command! (%d)\n", __LINE__, command);
    return -1;
  }
  if (!value) {
    CAPTION_LOGE(CAPTION_TAG_PARSER, " [%d] %s - No Parameter!\n", __LINE__, names[command]);
    return -1;
  }
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p) return -1;
  switch (command) {
    case E_TAGCMD_SET_FONT_COLOR: p->usFontColor = (uint16_t)*value; break;
    case E_TAGCMD_SET_FONT_OUTLINECOLOR: p->usOutlineColor = (uint16_t)*value; break;
    case E_TAGCMD_SET_FONT_SIZE: p->uiFontSize = *value; break;
    case E_TAGCMD_SET_FONT_HIGHLIGHT: p->uiHighlight = *value; break;
    // Modes are combined, not replaced: 1 followed by 4 leaves 5 until Caption_ResetLineAssembly
    // clears it.
    case E_TAGCMD_SET_DISPLAY_MODE: p->uiDisplayMode |= *value; break;
  }
  return 1;
}

}  // extern "C"
