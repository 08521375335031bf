#pragma once
// What the caption parsers share inside libcaptionui: the format table,
// stream reading, line layout, tag commands, markup and the process-wide
// values. Not part of the player's interface.
#include <captionui.h>

#include <android/log.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAPTION_TAG_IF "QVR_SUBTITLE_INTERFACE"
#define CAPTION_TAG_HANDLER "QVR_SUBTITLE_HANDLER"
#define CAPTION_TAG_PARSER "QVR_SUBTITLE_PARSER"
#define CAPTION_LOGE(tag, ...) __android_log_print(ANDROID_LOG_ERROR, tag, __VA_ARGS__)

// Format table: header parser (1 success), frame parser (1 ready, -6 ready
// and last, CAPTION_NO_MORE_CAPTION, other negatives errors), seek (1 / -1).
typedef int (*CaptionHeaderParser)(uintptr_t handle);
typedef int (*CaptionFrameParser)(void);
typedef int (*CaptionSeek)(int32_t timeMs, int backward);
typedef struct CaptionFormatOps {
  CaptionHeaderParser header;
  CaptionFrameParser frame;
  CaptionSeek seek;
} CaptionFormatOps;
// Indexed by caption format (SAMI, SubRip, SubViewer, SSA). The SAMI and SSA
// entries are filled by their parsers' sources.
extern CaptionFormatOps g_astCaptionFormat[4];
// Next frame time of a class (SAMI): start ms, -2 bad index, -3 no frame.
// Null until a SAMI parser provides it.
extern int32_t (*g_pfnCaptionNextFramePTS)(uint32_t classIndex);
// Class merging after a SAMI header scan; null until a SAMI parser provides it.
extern void (*g_pfnCaptionMergeClasses)(void);

// The open subtitle against callers on other threads. Every public call
// stays inside the engine's gate while it runs: Caption_CallEnter answers 0
// once a close or an open has begun, and the call then answers as with
// nothing open. A close or an open holds the engine: later calls are
// refused, the calls inside stop at their next character read
// (Caption_ReadsStopped) and are waited for before anything is freed.
int Caption_CallEnter(void);
void Caption_CallLeave(void);
int Caption_ReadsStopped(void);
void Caption_HoldEngine(void);
void Caption_ReleaseEngine(void);
// The engine's open and close, and the search of the subtitle file, for a
// caller holding the engine.
int Caption_OpenEngine(void);
void Caption_CloseEngine(void);
int Caption_SearchExternalSubtitle(const char* moviePath, int openFlag);

// Process-wide values.
extern uint32_t g_uiCaptionFormat;       // CAPTION_FORMAT_*
extern uintptr_t g_hCaptionFile;         // subtitle file handle, 0 none
extern uint32_t g_uiCaptionParsingOption;
extern uint32_t g_uiCaptionEncoding;     // CAPTION_ENC_*
extern int64_t g_llCaptionFileSize;
extern CaptionLineBuffer g_astCaptionLineBuffer[CAPTION_MAX_SLOTS];

enum {
  CAPTION_ENC_CODEPAGE = 0,
  CAPTION_ENC_UTF16LE = 1,
  CAPTION_ENC_UTF16BE = 2,
  CAPTION_ENC_UTF8 = 3,
};

// Tag commands.
enum {
  E_TAGCMD_NEW_LINE = 0,
  E_TAGCMD_SET_FONT_COLOR = 1,
  E_TAGCMD_SET_FONT_OUTLINECOLOR = 2,
  E_TAGCMD_SET_FONT_SIZE = 3,
  E_TAGCMD_SET_FONT_HIGHLIGHT = 4,
  E_TAGCMD_SET_DISPLAY_MODE = 5,
};

// Display-mode bits.
#define CAPTION_MODE_UNDERLINE 0x0002u
#define CAPTION_MODE_BOLD 0x0004u
#define CAPTION_MODE_ITALIC 0x0008u
#define CAPTION_MODE_LEFT 0x0010u
#define CAPTION_MODE_CENTER 0x0020u
#define CAPTION_MODE_RIGHT 0x0040u
#define CAPTION_MODE_H1 0x0080u
#define CAPTION_MODE_TOP 0x2000u
#define CAPTION_MODE_MIDDLE 0x4000u

// Markup tags.
enum {
  E_HTML_TAG_UNKNOWN = 0,
  E_HTML_TAG_B = 1,
  E_HTML_TAG_BR = 6,
  E_HTML_TAG_CENTER = 8,
  E_HTML_TAG_FONT = 15,
  E_HTML_TAG_H1 = 16,
  E_HTML_TAG_H6 = 21,
  E_HTML_TAG_I = 23,
  E_HTML_TAG_P = 27,
  E_HTML_TAG_U = 44,
  E_HTML_TAG_BODY = 78,
  E_HTML_TAG_SAMI = 79,
  E_HTML_TAG_SYNC = 80,
};
#define CAPTION_TAG_KIND_SINGLE 256
#define CAPTION_TAG_KIND_OPEN 257
#define CAPTION_TAG_KIND_CLOSE 258

enum { CAPTION_WORK_UNITS = 500, CAPTION_TAG_STACK = 50, CAPTION_TAG_MAX_ATTRS = 20 };

typedef struct CaptionTagEntry {
  uint32_t uiTagId;  // 0 free
  uint32_t uiSaved;  // display-mode bit at open, or the font colour for FONT
} CaptionTagEntry;

// Tag control block: the work buffer and the markup state.
typedef struct CaptionTagControl {
  uint32_t uiWorkCount;
  uint16_t ausWork[CAPTION_WORK_UNITS];
  CaptionTagEntry astPool[CAPTION_TAG_STACK];
  uint32_t auiStack[CAPTION_TAG_STACK];
  uint32_t uiStackCount;
  uint32_t uiPoolStart;
  int32_t iSyncStart;
  int32_t iSyncEnd;  // 2147483647 unless given
  const uint16_t* pusClassValue;
  uint32_t uiClassValueLen;
  uint32_t uiClassIndex;  // 7 none
} CaptionTagControl;

extern CaptionTagControl* g_pstCaptionTagControl;

// Parser buffers (sizes: pending units, lines per frame, read size).
int DivxCaptionParser_Create_MemoryBuffers(uint32_t textUnits, uint32_t lines, uint32_t readSize);
void DivxCaptionParser_Destroy_MemoryBuffers(void);
void DivxCaptionParser_Destroy_SSA_MemoryBuffers(void);
int DivxCaptionParser_Init_CaptionStreamVariables(uintptr_t handle);
int Clear_CaptionFrameList(void);
// Hooks the SAMI and SSA parsers fill to free what they own at destroy time.
extern void (*g_pfnCaptionDestroySami)(void);
extern void (*g_pfnCaptionDestroySsaStyles)(void);

// One character code from the active slot's stream: bytes consumed (>0), 0 at
// the end of the file, CAPTION_NO_MORE_CAPTION, or a negative read error.
int Get_CharCode(uintptr_t handle, uint16_t* unit, int skip);
// File offset of the next byte of the active slot's stream.
int64_t Caption_StreamPosition(uintptr_t handle);
// Empties the active slot's stream so that the next read starts at the file position.
void Caption_ClearReadState(void);
void Caption_MarkNoMoreCaption(void);

int DIVXCAPTPARS_Get_VerInfo(void);
void DIVXCAPTPARS_Set_ParsingOption(uint32_t option);
uint32_t DIVXCAPTPARS_Str2Number(const uint16_t* units, int32_t count);
int DIVXCAPTPARS_StrCmp(const uint16_t* a, const uint16_t* b, int32_t count);
int Parse_StrCaseCmp(const void* a, const void* b, int32_t length);
int Parse_TagCommand(int command, const uint32_t* value);

// Pending text and line layout.
void Caption_ResetLineAssembly(void);
void Caption_PendingAdd(uint16_t unit);  // lays out at 299 units
void Caption_PendingAddSpace(void);      // one space per run
void Caption_PendingAddUnits(const uint16_t* units, uint32_t count);
void Convert_CaptionStringToBitmap(void);
void Caption_FinishLastLine(void);

// Markup.
void Caption_ResetTagStack(void);
int32_t Parse_HTMLTag(const uint16_t* units, int32_t count);
// The character an entity stands for (a code point, past U+FFFF too), or 0.
uint32_t Parse_HTMLEntity(const uint16_t* units, int32_t count);
// RGB565 of a colour keyword (ASCII units), or -1.
int32_t Caption_ColorByName(const uint16_t* units, uint32_t count);

// Entity collection shared by the markup parsers. Feed each character after
// "&"; the result tells what to do with it.
enum {
  CAPTION_ENTITY_MORE = 0,      // character taken
  CAPTION_ENTITY_DONE = 1,      // entity resolved (including the character)
  CAPTION_ENTITY_REPLAY = 2,    // resolved; handle the character as usual
  CAPTION_ENTITY_RESTART = 3,   // "&": text flushed, a new entity begins
};
void Caption_EntityBegin(void);
int Caption_EntityFeed(uint16_t c);
void Caption_EntityFlush(void);  // the units collected go into the text unchanged

// Built-in formats.
int HeaderParser_SubRip(uintptr_t handle);
int FrameParser_SubRip(void);
int Seek_SubRip(int32_t timeMs, int backward);
int HeaderParser_SubViewer(uintptr_t handle);
int FrameParser_SubViewer(void);
int Seek_SubViewer(int32_t timeMs, int backward);
int HeaderParser_SAMI(uintptr_t handle);
int FrameParser_SAMI(void);
int Seek_SAMI(int32_t timeMs, int backward);
int32_t CAPTIONPARS_SAMI_GetNextFramePTS(uint32_t classIndex);
int CAPTIONPARS_SAMI_MergeUndefinedLanguage(uint32_t target);
int CAPTIONPARS_SAMI_MergeMultiLanguages(uint32_t source, uint32_t target);
void MergeLanguageClasses(void);
int HeaderParser_SSA(uintptr_t handle);
int FrameParser_SSA(void);
int Seek_SSA(int32_t timeMs, int backward);
int Get_SSALineType(const uint16_t* units, int32_t count);
int32_t Parse_SSAPTS(const uint16_t* units, int32_t count);

#ifdef __cplusplus
}

// One public call's stay in the engine's gate: `if (!call) return ...;`.
class CaptionCall {
 public:
  CaptionCall() : in_(Caption_CallEnter() != 0) {}
  ~CaptionCall() {
    if (in_) Caption_CallLeave();
  }
  CaptionCall(const CaptionCall&) = delete;
  CaptionCall& operator=(const CaptionCall&) = delete;
  explicit operator bool() const { return in_; }

 private:
  bool in_;
};

// The engine held for an open or a close.
class CaptionHold {
 public:
  CaptionHold() { Caption_HoldEngine(); }
  ~CaptionHold() { Caption_ReleaseEngine(); }
  CaptionHold(const CaptionHold&) = delete;
  CaptionHold& operator=(const CaptionHold&) = delete;
};
#endif
