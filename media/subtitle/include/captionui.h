#pragma once
// External subtitles for a media player: the qvrSubtitle_* interface, the
// handler, host callbacks, caption defaults and the caption engine.
// Results of qvrSubtitle_*: 0 success, 1 failure or nothing to report,
// 2 bad argument.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CAPTION_FORMAT_SAMI = 0,
  CAPTION_FORMAT_SUBRIP = 1,
  CAPTION_FORMAT_SUBVIEWER = 2,
  CAPTION_FORMAT_SSA = 3,
  CAPTION_FORMAT_NONE = 4,
};

#define CAPTION_MAX_CLASSES 7
#define CAPTION_MAX_SLOTS 5
#define CAPTION_SLOT_AUTO 5  // each frame request picks the slot with the earliest next frame
#define CAPTION_MAX_LINES 6
#define CAPTION_MAX_LINE_CHARS 64
#define CAPTION_PENDING_UNITS 300
#define CAPTION_READ_SIZE 65536
#define CAPTION_PATH_BYTES 514
#define CAPTION_TEXT_BYTES 2048
#define CAPTION_CLASSNAME_BYTES 30
#define CAPTION_LINEBUF_BYTES 30720
#define CAPTION_LINEBUF_CAPACITY 384
#define CAPTION_NAME_UNITS 12
#define CAPTION_SUBVIEWER_FONT_UNITS 64
#define CAPTION_NO_MORE_CAPTION (-1111)  // a slot's byte count: no further caption in its class

// Parsing option bits.
#define CAPTION_OPTION_KEEP_UNKNOWN_TAGS 1u
#define CAPTION_OPTION_SINGLE_BYTE 2u

// Output character sets.
enum {
  CAPTION_CHARSET_CODEPAGE = 1,
  CAPTION_CHARSET_UTF16LE = 2,
  CAPTION_CHARSET_UTF8 = 3,
};

typedef struct CaptionClass {
  uint16_t ausName[CAPTION_NAME_UNITS];  // upper-cased; empty for captions without a class
  uint32_t uiNameLen;
  uint16_t aausMergedName[CAPTION_MAX_CLASSES][CAPTION_NAME_UNITS];
  uint32_t auiMergedNameLen[CAPTION_MAX_CLASSES];
  uint32_t uiMergedCount;
  uint32_t uiReserved0;
  int64_t llFirstFramePos;
  int32_t iEarliestStart;  // 268435455 when none
  uint32_t uiReserved1;
  int64_t llLastFramePos;
  int32_t iLatestStart;
  uint32_t uiFrameCount;
} CaptionClass;

typedef struct CaptionSlot {
  int64_t llFirstFramePos;
  int64_t llSavedFramePos;
  int32_t iSavedTimeStamp;
  int32_t iSavedStart;
  int32_t iSavedEnd;
  int32_t iClassIndex;
} CaptionSlot;

typedef struct CaptionStreamState {
  uint8_t* pucBuffer;  // CAPTION_READ_SIZE bytes
  int32_t iBytes;      // CAPTION_NO_MORE_CAPTION marks the end of the class
  uint32_t uiReadIndex;
  // A unit decoded ahead (the second half of a pair, or what followed a lone
  // surrogate): handed out next while the read index is still uiPendingAt.
  uint16_t usPendingUnit;
  uint8_t ucPending;
  uint32_t uiPendingAt;
} CaptionStreamState;

typedef struct CaptionFrameOutput {
  uint32_t uiSlotIndex;
  int32_t iStartMs;
  int32_t iEndMs;
  uint32_t uiLineCount;
  uint32_t uiCharSet;
  uint32_t uiTextLength;
  uint8_t aucText[CAPTION_TEXT_BYTES];
  char acClassName[CAPTION_CLASSNAME_BYTES];
} CaptionFrameOutput;

// Format data of the SSA parser; the SSA parser owns its meaning.
typedef struct CaptionSsaData {
  void* pScriptInfo;
  void* pStyleList;
  uint32_t uiStyleCount;
  void* pCurrentEvent;
} CaptionSsaData;

typedef struct CaptionSubViewerData {
  int32_t iDelay;
  uint32_t uiColor;
  uint32_t uiSize;
  uint16_t ausFontName[CAPTION_SUBVIEWER_FONT_UNITS];
  uint32_t uiFontNameLen;
} CaptionSubViewerData;

typedef struct DivxCaptionParserInfo {
  // Current frame.
  int64_t llFirstFramePos;
  int64_t llFramePos;
  int32_t iTimeStamp;
  int32_t iFrameStart;
  int32_t iFrameStartReported;
  int32_t iFrameEnd;
  // Line assembly.
  uint32_t uiLineCount;
  uint32_t uiDisplayMode;
  uint32_t uiFontSize;
  uint16_t usFontColor;
  uint16_t usOutlineColor;
  uint32_t uiHighlight;
  uint8_t ucLastWasSpace;
  uint8_t ucSkipSpaces;
  uint32_t uiPendingCount;
  uint16_t* pusPending;      // CAPTION_PENDING_UNITS code units
  int32_t iLastSpacePos;     // line length before the last space run; -1 none
  int32_t iVisibleAtSpace;   // visible count of the line at that space
  int32_t iWordStart;        // line length where the current word began; -1 none
  int32_t iWordVisible;      // visible characters of the current word
  int32_t iLineVisible;      // visible characters of the current line
  int32_t* piLineLength;     // CAPTION_MAX_LINES entries
  // Candidate subtitle path.
  char acPath[CAPTION_PATH_BYTES];
  // Classes.
  uint32_t uiClassCount;
  CaptionClass astClass[CAPTION_MAX_CLASSES];
  // Slots.
  uint32_t uiSlotCount;
  uint32_t uiCurrentSlot;  // 0-4, or CAPTION_SLOT_AUTO
  CaptionSlot astSlot[CAPTION_MAX_SLOTS];
  // Class the parsers work on, the earliest next-frame time of the slot
  // choice, and the slot whose stream the parsers read.
  int32_t iCurrentClass;
  int32_t iEarliestNextFrame;
  int32_t iActiveSlot;
  // Per-slot stream state.
  CaptionStreamState astStream[CAPTION_MAX_SLOTS];
  // Format data.
  CaptionSsaData stSsa;
  CaptionSubViewerData stSubViewer;
  // Output.
  CaptionFrameOutput stOutput;
} DivxCaptionParserInfo;

typedef struct CaptionLineRecord {
  uint32_t uiStart;
  uint32_t uiLength;
  uint32_t uiVisible;
} CaptionLineRecord;

typedef struct CaptionLineBuffer {
  uint16_t* pusBuffer;  // CAPTION_LINEBUF_BYTES bytes
  uint32_t uiCapacity;  // CAPTION_LINEBUF_CAPACITY
  uint32_t uiUsed;
  uint32_t uiCleared;
  int32_t iLastSpacePos;
  int32_t iWordStart;
  uint32_t uiLineCount;
  CaptionLineRecord astLine[CAPTION_MAX_LINES];
} CaptionLineBuffer;

extern DivxCaptionParserInfo* pstDivxCaptionParserInfo;

// Public interface.
int qvrSubtitle_open(const char* moviePath, int openFlag);
int qvrSubtitle_close(void);
int qvrSubtitle_getFrame(uint32_t* slotIndex, int32_t* startMs, int32_t* endMs,
                         uint32_t* lineCount, uint32_t* textLength, uint8_t** text);
int qvrSubtitle_seek(int32_t timeMs);
int qvrSubtitle_getOutputTextCharacterSet(void);
int qvrSubtitle_getClassNums(uint32_t* count);
int qvrSubtitle_getClassName(int32_t classIndex, char** name);
int qvrSubtitle_selectClass(uint32_t count, const int32_t* classIndexes);

// Handler.
int qvrSubtitleHandler_searchExternalSubtitle(const char* moviePath, int openFlag);
int qvrSubtitleHandler_getFrameInfo(uint32_t* slotIndex, int32_t* startMs, int32_t* endMs,
                                    uint32_t* lineCount, uint32_t* textLength,
                                    uint8_t** text);
int qvrSubtitleHandler_getOutputTextCharacterSet(void);
uint32_t qvrSubtitleHandler_getClassNums(void);
int qvrSubtitleHandler_getClassName(int32_t classIndex, char** name);
int qvrSubtitleHandler_selectClass(uint32_t count, const int32_t* classIndexes);

// Host callbacks: the parsers reach memory and files only through these.
void* DIVXCAPTCB_Allocate_Aligned_Memory(uint32_t size, uint32_t alignment);
void* DIVXCAPTCB_Allocate_Memory(uint32_t size);
void DIVXCAPTCB_Deallocate_Memory(void* p);
uintptr_t DIVXCAPTCB_GetFileHandleOfSubtitle(void);
int32_t DIVXCAPTCB_FileRead(uintptr_t handle, void* buffer, uint32_t size);
int64_t DIVXCAPTCB_FileSeek(uintptr_t handle, int64_t offset, int32_t origin);
int64_t DIVXCAPTCB_FileTell(uintptr_t handle);
int32_t DIVXCAPTCB_ConvertANSI2Unicode(const uint8_t* bytes, uint16_t* unit);

// Caption defaults.
int DIVXCAPT_SetFontHeight(uint32_t height);
uint32_t DIVXCAPT_GetFontHeight(void);
void DIVXCAPT_SetFontColor(uint16_t color);
uint16_t DIVXCAPT_GetFontColor(void);
void DIVXCAPT_SetFontEdgeColor(uint16_t color);
uint16_t DIVXCAPT_GetFontEdgeColor(void);
void TRACK_SetFileHandleOfSubtitleData(uintptr_t handle);
uintptr_t TRACK_GetFileHandleOfSubtitleData(void);
int DIVXCAPT_Set_ClassType(int32_t primaryClass, int32_t secondaryClass);

// Caption engine.
int DIVX_CAPTION_Open(void);
void DIVX_CAPTION_Close(void);
int DIVX_CAPTION_ParsingProcess(void);
int DIVX_CAPTION_ParsingProcessEx(void);
int DIVX_CAPTION_PreParsingProcessEx(int32_t timeMs);
int DIVX_CAPTION_SeekCaptionFrame(int32_t timeMs);
void Display_LineBitmapDataToDisplayBuffer(uint32_t slot);
void Display_LineBitmapDataToDisplayBufferEx(void);
int32_t _UnicodeToUTF8(const uint16_t* units, int32_t count, uint8_t* dst, int32_t dstSize);

#ifdef __cplusplus
}
#endif
