// Host callbacks, caption defaults and the process-wide values.
#include <caption_parser.h>
#include <hu/callgate.h>
#include <omxhostbase.h>

#include <pthread.h>

namespace {

// The one open subtitle's gate; opens and closes hold it one at a time.
hu_call_gate g_engineGate = HU_CALL_GATE_INITIALIZER;
pthread_mutex_t g_engineLife = PTHREAD_MUTEX_INITIALIZER;
// A nonzero value tells a running seek to give up early. It goes back to 0 before the holder does
// its own reading.
int g_readsStopped = 0;  // atomic: the calls inside are being waited for

}  // namespace

extern "C" {

int Caption_CallEnter(void) { return hu_call_gate_enter(&g_engineGate); }

void Caption_CallLeave(void) { hu_call_gate_leave(&g_engineGate); }

// The acquire load pairs with the release stores in Caption_HoldEngine.
// DIVX_CAPTION_SeekCaptionFrame polls this between slots so that a waiting close is not kept back
// by the slots still to do.
int Caption_ReadsStopped(void) { return __atomic_load_n(&g_readsStopped, __ATOMIC_ACQUIRE); }

void Caption_HoldEngine(void) {
  // A seek or a frame in progress ends at its next character read; the
  // holder's own header scan (an open) reads again.
  hu_call_gate_hold(
      &g_engineGate, &g_engineLife, [](void*) { __atomic_store_n(&g_readsStopped, 1, __ATOMIC_RELEASE); },
      [](void*) { __atomic_store_n(&g_readsStopped, 0, __ATOMIC_RELEASE); }, nullptr);
}

void Caption_ReleaseEngine(void) { hu_call_gate_release(&g_engineGate, &g_engineLife); }

// Null while no engine is open. Caption_OpenEngine sets it and Caption_CloseEngine frees the
// record and nulls it, so a call has to enter the gate first and test this pointer afterwards.
DivxCaptionParserInfo* pstDivxCaptionParserInfo = nullptr;
// Also the index into g_astCaptionFormat. CAPTION_FORMAT_NONE makes Ops() return null, which turns
// parsing and seeking away.
uint32_t g_uiCaptionFormat = CAPTION_FORMAT_NONE;
uintptr_t g_hCaptionFile = 0;
uint32_t g_uiCaptionParsingOption = 0;

static uint32_t s_uiFontHeight = 16;
static uint16_t s_usFontColor = 0xFFFF;
static uint16_t s_usFontEdgeColor = 0;

void* DIVXCAPTCB_Allocate_Aligned_Memory(uint32_t size, uint32_t /*alignment*/) {
  void* p = QVR_malloc(size);
  if (!p)
    CAPTION_LOGE(CAPTION_TAG_HANDLER,
                 "[DIVXCAPTCB_Allocate_Aligned_Memory][%5d] Aligned Memory Allocation Failed!\n",
                 __LINE__);
  return p;
}

// The memory is not cleared; the engine's Zeroed() does that where it matters. A failure is logged
// and comes back as null, so callers must test the result.
void* DIVXCAPTCB_Allocate_Memory(uint32_t size) {
  void* p = QVR_malloc(size);
  if (!p)
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "[DIVXCAPTCB_Allocate_Memory][%5d] Memory Allocation Failed!\n",
                 __LINE__);
  return p;
}

// Caption_CloseEngine passes null for buffers that a half-finished open did not get, so null has
// to stay acceptable here.
void DIVXCAPTCB_Deallocate_Memory(void* p) { QVR_free(p); }

uintptr_t DIVXCAPTCB_GetFileHandleOfSubtitle(void) {
  if (!g_hCaptionFile)
    CAPTION_LOGE(CAPTION_TAG_HANDLER,
                 "[DIVXCAPTCB_GetFileHandleOfSubtitle][%5d] Error Caption File Handle! FileHandle = [%d]\n",
                 __LINE__, 0);
  return g_hCaptionFile;
}

// The element size is 1, so the result counts bytes. A short or zero read is returned without a
// log; a negative one is logged and passed on.
int32_t DIVXCAPTCB_FileRead(uintptr_t handle, void* buffer, uint32_t size) {
  int32_t n = QVR_fread(buffer, 1, size, handle);
  if (n < 0) CAPTION_LOGE(CAPTION_TAG_HANDLER, "[DIVXCAPTCB_FileRead][%5d] Error FileRead!\n", __LINE__);
  return n;
}

// Returns the new position from QVR_ftell, -1 for an origin outside 0 to 2, or -2 when the seek
// itself fails.
int64_t DIVXCAPTCB_FileSeek(uintptr_t handle, int64_t offset, int32_t origin) {
  if (origin < 0 || origin > 2) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "[DIVXCAPTCB_FileSeek][%5d] Bad FileOrigin!\n", __LINE__);
    return -1;
  }
  // The casts keep the low 32 bits and read them as signed, so -4 stays -4. The offset must
  // therefore fit in an int32_t.
  if (QVR_fseek(handle, (int32_t)(uint32_t)(uint64_t)offset, origin) != 0) {
    CAPTION_LOGE(CAPTION_TAG_HANDLER, "[DIVXCAPTCB_FileSeek][%5d] Error FileSeek!\n", __LINE__);
    return -2;
  }
  return (int64_t)QVR_ftell(handle);
}

int64_t DIVXCAPTCB_FileTell(uintptr_t handle) {
  int64_t p = QVR_ftell(handle);
  if (p < 0) CAPTION_LOGE(CAPTION_TAG_HANDLER, "[DIVXCAPTCB_FileTell][%5d] Error FileTell!\n", __LINE__);
  return p;
}

// Joins two bytes, low byte first, without any code page lookup: 0x34 0x12 becomes 0x1234. The
// result is the number of bytes used, 2, or 0 with nothing written when a pointer is null. The
// caller must have two readable bytes.
int32_t DIVXCAPTCB_ConvertANSI2Unicode(const uint8_t* bytes, uint16_t* unit) {
  if (!bytes || !unit) return 0;
  *unit = (uint16_t)(bytes[0] | (bytes[1] << 8));
  return 2;
}

// A height other than 16 returns -3 and leaves the stored value alone.
int DIVXCAPT_SetFontHeight(uint32_t height) {
  if (height != 16) return -3;
  s_uiFontHeight = height;
  return 1;
}
uint32_t DIVXCAPT_GetFontHeight(void) { return s_uiFontHeight; }
void DIVXCAPT_SetFontColor(uint16_t color) { s_usFontColor = color; }
uint16_t DIVXCAPT_GetFontColor(void) { return s_usFontColor; }
void DIVXCAPT_SetFontEdgeColor(uint16_t color) { s_usFontEdgeColor = color; }
uint16_t DIVXCAPT_GetFontEdgeColor(void) { return s_usFontEdgeColor; }
void TRACK_SetFileHandleOfSubtitleData(uintptr_t handle) { g_hCaptionFile = handle; }
uintptr_t TRACK_GetFileHandleOfSubtitleData(void) { return g_hCaptionFile; }

// The range tests come before astClass[c] is read, so a negative or too large index is turned away
// without touching the array. A class without frames counts as absent.
static bool ClassHasFrames(const DivxCaptionParserInfo* p, int32_t c) {
  return c >= 0 && c < CAPTION_MAX_CLASSES && (uint32_t)c < p->uiClassCount &&
         p->astClass[c].uiFrameCount > 0;
}

// Puts the slot back to the first frame of its class, with time stamp -1 for nothing read yet.
// LoadSlot picks these values up at the next frame or seek.
static void PutClassInSlot(DivxCaptionParserInfo* p, uint32_t slot, int32_t c) {
  CaptionSlot& s = p->astSlot[slot];
  s.llFirstFramePos = p->astClass[c].llFirstFramePos;
  s.llSavedFramePos = p->astClass[c].llFirstFramePos;
  s.iSavedTimeStamp = -1;
  s.iClassIndex = c;
}

// Returns the number of slots now in use. If class 0 has frames and class 2 has none, (0, 2) fills
// slot 0 alone and returns 1.
int DIVXCAPT_Set_ClassType(int32_t primaryClass, int32_t secondaryClass) {
  CaptionCall call;
  if (!call) return 0;
  DivxCaptionParserInfo* p = pstDivxCaptionParserInfo;
  if (!p || g_uiCaptionFormat != CAPTION_FORMAT_SAMI) return 0;
  if (primaryClass >= CAPTION_MAX_CLASSES && secondaryClass >= CAPTION_MAX_CLASSES) return 0;
  // The same class given twice must not be shown twice. Moving the secondary out of range makes
  // (1, 1) act like class 1 alone.
  if (secondaryClass == primaryClass) secondaryClass = CAPTION_MAX_CLASSES;
  bool primary = primaryClass < CAPTION_MAX_CLASSES && ClassHasFrames(p, primaryClass);
  bool secondary = secondaryClass < CAPTION_MAX_CLASSES && ClassHasFrames(p, secondaryClass);
  if (primary) PutClassInSlot(p, 0, primaryClass);
  if (primary && secondary) {
    PutClassInSlot(p, 1, secondaryClass);
    p->uiSlotCount = 2;
    return 2;
  }
  if (primary) {
    p->uiSlotCount = 1;
    return 1;
  }
  if (secondary) {
    // Without a primary the secondary is the only class shown: slot 0.
    PutClassInSlot(p, 0, secondaryClass);
    p->uiSlotCount = 1;
    return 1;
  }
  // Neither class can be used: the slots and uiSlotCount are untouched, so the earlier selection
  // stays in force.
  return 0;
}

}  // extern "C"
