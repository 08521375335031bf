// One caption string on the caption plane of "/dev/ccfb": the output and its
// resolution come from properties, the text is drawn into one of two buffers
// of the "overlay1" memory and the plane flips to it.
#include <android/log.h>
#include <caption_display.h>
#include <cutils/properties.h>
#include <hu/callgate.h>
#include <hu/devfile.h>
#include <physmem.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define DISP_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "", __VA_ARGS__)
#define DISP_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "", __VA_ARGS__)

// qvr_display_system_init fills this and qvr_display_system_exit zeroes it, so sizes of 0 mean
// that no output is set up.
QvrDisplaySystemInfo g_stDisplaySystemInfo;

namespace {

const char kCcfb[] = "/dev/ccfb";
// Layout of the mapping: two caption buffers of 1047896 pixels at two bytes each, 2 * 2095792 =
// 4191584 bytes, then the clear area at that offset. It ends at 4191584 + 2710 = 4194294, inside
// the 4194304 mapped bytes. A change to one value has to keep the others in step.
enum : uint32_t {
  kMapBytes = 4194304,
  kBufBytes = 2095792,
  kBufPixels = 1047896,
  kClearOffset = 4191584,
  kClearBytes = 2710,
};
enum : unsigned long { kSetRegion = 259, kUpdate = 260, kEnable = 261, kDisable = 262 };

// Negative while the device is closed; SetRegion, Enable and Update then return -2 without an
// ioctl.
int g_fd = -1;
uint8_t* g_pMap;
// Drawing goes through g_pMap, while the plane is given physical addresses. Both use the same
// offsets from their own base.
uint32_t g_uiPhysBase;
// Index, 0 or 1, of the buffer the next string is drawn into. The other one, g_uiBack ^ 1, holds
// the string shown last.
uint32_t g_uiBack;
// Place of the last string. qvr_display_clearString reuses it to put the clear area there.
int32_t g_iX, g_iY;
uint32_t g_uiMargin = 16;
uint32_t g_uiFontSize = 32;

// The caption plane against callers on other threads: the calls that draw
// or show stay in the gate while they run; open and close (one at a time)
// wait for them before the mapping and the font change, and refuse the
// calls that start meanwhile.
hu_call_gate g_gate = HU_CALL_GATE_INITIALIZER;
pthread_mutex_t g_life = PTHREAD_MUTEX_INITIALIZER;

class Hold : public hu::GateHold {
 public:
  Hold() : hu::GateHold(&g_gate, &g_life) {}
};

// The offset is added to a byte pointer before the cast, because kBufBytes counts bytes and not
// pixels. The index must be 0 or 1; 2 would land on the clear area.
uint16_t* BufVirt(uint32_t i) { return reinterpret_cast<uint16_t*>(g_pMap + i * kBufBytes); }
uint32_t BufPhys(uint32_t i) { return g_uiPhysBase + i * kBufBytes; }

// The pitch is in pixels, since callers pass a width for it. Returns -2 when the device is closed
// and -1 when the ioctl fails.
int SetRegion(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t pitch) {
  if (g_fd < 0) return -2;
  uint32_t rec[13] = {g_stDisplaySystemInfo.uiLcdc, 0, (uint32_t)x, (uint32_t)y, w, h, 0, pitch, h, 1, 0, 0, 0};
  return hu_dev_ioctl(g_fd, kSetRegion, rec) < 0 ? -1 : 0;
}
int Enable(bool on) {
  if (g_fd < 0) return -2;
  return hu_dev_ioctl(g_fd, on ? kEnable : kDisable, 0) < 0 ? -1 : 0;
}
// The request takes a pointer to the physical address, not the address itself.
int Update(uint32_t phys) {
  if (g_fd < 0) return -2;
  return hu_dev_ioctl(g_fd, kUpdate, &phys) < 0 ? -1 : 0;
}

// Sets the region, enables and updates; the first failure is logged and returned.
int Show(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t pitch, uint32_t phys) {
  int r = SetRegion(x, y, w, h, pitch);
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_display_setCCFB", __func__);
    return r;
  }
  r = Enable(true);
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_display_enableCCFB", __func__);
    return r;
  }
  // A failure here does not undo the steps before it: the plane stays enabled with the new region.
  r = Update(phys);
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_display_updateCCFB", __func__);
    return r;
  }
  return 0;
}

// Bottom-centred placement, never off the screen's top or left.
void Place(uint32_t w, uint32_t h) {
  const QvrDisplaySystemInfo& s = g_stDisplaySystemInfo;
  // Signed 64-bit arithmetic lets an oversized text give a negative number instead of wrapping,
  // and the lines below turn that into 0. On 1920x1080 with margin 16, a 640x64 text lands at x =
  // (1920 - 640) / 2 = 640 and y = 1080 - 64 - 16 = 1000.
  int64_t x = ((int64_t)s.uiDispW - w) / 2;
  int64_t y = (int64_t)s.uiDispH - h - g_uiMargin;
  g_iX = x < 0 ? 0 : (int32_t)x;
  g_iY = y < 0 ? 0 : (int32_t)y;
}

// An unset property reads as "0", and atoi gives 0 for text that is not a number, so both end up
// as mode 0.
int PropInt(const char* key) {
  char v[92];
  property_get(key, v, "0");
  return atoi(v);
}

}  // namespace

extern "C" {

// Works from the platform to the LCD controller, then from the output mode to the display size,
// the caption buffer size and the font size. After an error the rest still runs so that the final
// log shows all values. The record can be partly filled on -1, and qvr_display_open clears it
// then.
int qvr_display_system_init(void) {
  QvrDisplaySystemInfo& s = g_stDisplaySystemInfo;
  // The zeroing also leaves iArch at 0 for a platform not listed below, which the first switch
  // reports as unknown.
  memset(&s, 0, sizeof(s));
  char platform[92];
  property_get("ro.board.platform", platform, "unknown");
  if (!strcmp(platform, "qvr61xx")) s.iArch = 1;
  else if (!strcmp(platform, "qvr67xx")) s.iArch = 2;
  else if (!strcmp(platform, "qvr54xx")) s.iArch = 3;
  else if (!strcmp(platform, "qvr573x")) s.iArch = 4;
  s.iStb = PropInt("qvr.display.output.stb");
  s.iOutputMode = PropInt("persist.sys.output_mode");
  s.iHdmiMode = PropInt("persist.sys.hdmi_resolution");
  // 125 is not looked up as a resolution of its own: the detected mode takes its place.
  if (s.iHdmiMode == 125) s.iHdmiMode = PropInt("persist.sys.hdmi_detected_res");
  s.iCompositeMode = PropInt("persist.sys.composite_mode");
  s.iComponentMode = PropInt("persist.sys.component_mode");
  DISP_LOGD("[%s] arch:%d, mode(%d/%d/%d/%d/%d)\n", __func__, s.iArch, s.iStb, s.iOutputMode, s.iHdmiMode,
            s.iCompositeMode, s.iComponentMode);

  bool ok = true;
  switch (s.iArch) {
    case 1: s.uiLcdc = 1; break;
    case 2:
    case 3:
    case 4:
      if (s.iOutputMode == 0 || s.iOutputMode == 2 || s.iOutputMode == 3) s.uiLcdc = 1;
      else if (s.iOutputMode == 1) s.uiLcdc = (s.iArch == 4 && s.iStb) ? 1 : 0;
      else ok = false;
      break;
    default:
      DISP_LOGE("[%s] unknown arch(%d)\n", __func__, s.iArch);
      ok = false;
      break;
  }

  switch (s.iOutputMode) {
    case 0:
      s.uiDispW = 800, s.uiDispH = 480;
      s.uiCapW = 800, s.uiCapH = 480;
      s.dRatioX = s.dRatioY = 1.0;
      s.uiFontSize = 24;
      break;
    case 1: {
      uint32_t w = 0, h = 0;
      int m = s.iHdmiMode;
      // Arch 1 uses 800x480 whatever the HDMI mode is. For the others an unlisted mode leaves w at
      // 0 and is refused below.
      if (s.iArch == 1) w = 800, h = 480;
      else if (m == 0 || m == 1 || m == 5 || (m >= 6 && m <= 12) || m == 20) w = 1920, h = 1080;
      else if (m == 2 || m == 13 || m == 14) w = 1280, h = 720;
      else if (m == 3) w = 720, h = 480;
      else if (m == 4 || (m >= 17 && m <= 19)) w = 640, h = 480;
      else if (m == 15 || m == 16) w = 720, h = 576;
      if (!w) {
        // Zero sizes would later be divided by: refuse the set-up.
        DISP_LOGE("[%s] Invalid hdmi_mode found (%d)\n", __func__, m);
        ok = false;
        break;
      }
      // Used for the log line alone; the sizes do not depend on it.
      bool interlaced = m == 1 || m == 6 || m == 8 || m == 16 || m == 18;
      DISP_LOGD("[%s] mode:%d, res:%dx%d%c\n", __func__, m, (int)w, (int)h, interlaced ? 'i' : 'p');
      s.uiDispW = w, s.uiDispH = h;
      s.uiCapW = w;
      // Limits the height so that width times height fits one caption buffer. For 1920 the limit
      // is 1047896 / 1920 = 545 lines, so 1080 becomes 545 and dRatioY about 1.98. For 1280 the
      // limit is 818, so 720 stays.
      s.uiCapH = h < kBufPixels / w ? h : kBufPixels / w;
      s.dRatioX = 1.0;
      s.dRatioY = (double)s.uiDispH / s.uiCapH;
      s.uiFontSize = w == 1920 ? 32 : w == 1280 ? 28 : 24;
      break;
    }
    case 2: {
      uint32_t h;
      if (s.iCompositeMode == 0) h = 480;
      else if (s.iCompositeMode == 1) h = 576;
      else {
        DISP_LOGE("[%s] Invalid composite_mode found (%d)\n", __func__, s.iCompositeMode);
        ok = false;
        break;
      }
      s.uiDispW = 720, s.uiDispH = h;
      s.uiCapW = 720, s.uiCapH = h;
      // Except on arch 4 the display height is half the caption height: 480 caption lines go with
      // 240 display lines, and dRatioY becomes 0.5.
      if (s.iArch != 4) s.uiDispH = h / 2;
      s.dRatioX = 1.0;
      s.dRatioY = (double)s.uiDispH / s.uiCapH;
      s.uiFontSize = 24;
      break;
    }
    case 3:
      if (s.iComponentMode == 0) {
        s.uiDispW = 1280, s.uiDispH = 720, s.uiCapW = 1280, s.uiCapH = 720, s.uiFontSize = 28;
      } else if (s.iComponentMode == 1) {
        // 545 is the same buffer limit as in the HDMI case, 1047896 / 1920, written out.
        s.uiDispW = 1920, s.uiDispH = 1080, s.uiCapW = 1920, s.uiCapH = 545, s.uiFontSize = 32;
      } else {
        DISP_LOGE("[%s] Invalid component_mode found (%d)\n", __func__, s.iComponentMode);
        ok = false;
        break;
      }
      s.dRatioX = 1.0;
      // An invalid component mode has already left the switch, so uiCapH is not zero in this
      // division.
      s.dRatioY = (double)s.uiDispH / s.uiCapH;
      break;
    default:
      DISP_LOGE("[%s] unknown output_mode(%d)\n", __func__, s.iOutputMode);
      ok = false;
      break;
  }
  DISP_LOGD("[%s] lcdc:%d, disp[%d:%d:%d:%d:%d], sub_buf[%d,%d]\n", __func__, (int)s.uiLcdc, (int)s.uiDispX,
            (int)s.uiDispY, (int)s.uiDispW, (int)s.uiDispH, (int)s.uiFontSize, (int)s.uiCapW, (int)s.uiCapH);
  return ok ? 0 : -1;
}

void qvr_display_system_exit(void) { memset(&g_stDisplaySystemInfo, 0, sizeof(g_stDisplaySystemInfo)); }

uint32_t qvr_display_system_getFontSize(void) { return g_stDisplaySystemInfo.uiFontSize; }

// All five pointers are required; if one is null, nothing is written.
int qvr_display_system_getRegion(uint32_t* lcdc, uint32_t* dispW, uint32_t* dispH, uint32_t* capW, uint32_t* capH) {
  const QvrDisplaySystemInfo& s = g_stDisplaySystemInfo;
  if (!lcdc || !dispW || !dispH || !capW || !capH) return -1;
  *lcdc = s.uiLcdc, *dispW = s.uiDispW, *dispH = s.uiDispH, *capW = s.uiCapW, *capH = s.uiCapH;
  return 0;
}

// Measures the text as square cells of fontSize, up to count units or the first zero unit. With
// fontSize 32 on 800x480 a line holds 25 cells, so 30 characters give two lines, a width of 800, a
// height of 64, x 0 and y 480 - 64 = 416. Each output pointer may be null.
int qvr_display_system_calcRegion(const uint16_t* text, uint32_t count, uint32_t fontSize, int32_t* x, int32_t* y,
                                  uint32_t* w, uint32_t* h) {
  const QvrDisplaySystemInfo& s = g_stDisplaySystemInfo;
  if (!text || !count) {
    DISP_LOGE("[%s] Error Invalid Param(pusString:NULL)", __func__);
    return -1;
  }
  // These limits guarantee room for at least one cell across and one line down, which the wrapping
  // and the line limit below depend on.
  if (!fontSize || fontSize > s.uiDispW || fontSize > s.uiDispH) {
    DISP_LOGE("[%s] Error Invalid Param(iFontSize:%d)", __func__, (int)fontSize);
    return -1;
  }
  uint32_t lines = 1, cur = 0, widest = 0;
  for (uint32_t i = 0; i < count && text[i]; i++) {
    if (text[i] == '\n') {
      lines++;
      cur = 0;
      continue;
    }
    // Wrapping before the cell is added keeps widest within uiDispW, so the centring below cannot
    // wrap around zero.
    if (cur + fontSize > s.uiDispW) {
      lines++;
      cur = 0;
    }
    cur += fontSize;
    if (cur > widest) widest = cur;
  }
  // Lines beyond the screen height are cut from the reported height, which keeps y from going
  // below 0.
  uint32_t maxLines = s.uiDispH / fontSize;
  uint32_t height = fontSize * (lines < maxLines ? lines : maxLines);
  if (w) *w = widest;
  if (h) *h = height;
  if (x) *x = (int32_t)((s.uiDispW - widest) / 2);
  if (y) *y = (int32_t)(s.uiDispH - height);
  DISP_LOGD("[%s] X:%d, Y:%d, W:%d, H:%d", __func__, x ? *x : 0, y ? *y : 0, (int)widest, (int)height);
  return 0;
}

// Sets up the display record, the font, the device and the mapping, in that order; a failure
// undoes the earlier steps in reverse. Returns -7 when the device does not open, -4 when there is
// no mapping and -1 for the rest.
int qvr_display_open(void) {
  Hold hold;
  int r = qvr_display_system_init();
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_display_system_init(%d)", __func__, r);
    qvr_display_system_exit();
    return -1;
  }
  r = qvr_font_init();
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_font_init (%d)", __func__, r);
    qvr_display_system_exit();
    return -1;
  }
  g_fd = hu_dev_open(kCcfb, O_RDWR);
  if (g_fd < 0) {
    DISP_LOGE("[%s] Error can't open %s", __func__, kCcfb);
    DISP_LOGE("[%s] Error qvr_display_openCCFB(%d)", __func__, -7);
    qvr_font_close();
    qvr_display_system_exit();
    return -7;
  }
  pmap_t region{};
  // Starting from MAP_FAILED sends a missing "overlay1" region down the same path as a failed
  // mapping.
  void* p = MAP_FAILED;
  if (pmap_get_info("overlay1", &region) == 0)
    p = hu_dev_mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, (off_t)region.base);
  if (p == MAP_FAILED || !p) {
    DISP_LOGE("[%s] Error mmap failed.(%p)\n", __func__, p);
    DISP_LOGE("[%s] Error qvr_display_openMemory(%d)", __func__, -4);
    hu_dev_close(g_fd);
    g_fd = -1;
    qvr_font_close();
    qvr_display_system_exit();
    return -4;
  }
  g_pMap = static_cast<uint8_t*>(p);
  g_uiPhysBase = region.base;
  memset(g_pMap, 0, 2 * kBufBytes);
  // qvr_display_clearString shows this area as the empty picture, and the drawing code does not
  // write to it.
  memset(g_pMap + kClearOffset, 0, kClearBytes);
  g_uiBack = 0;
  return 0;
}

// A string being drawn on another thread is waited for.
int qvr_display_close(void) {
  Hold hold;
  // The plane is switched off first, while the descriptor can still take the request. If nothing
  // was opened, this block and the unmapping are skipped.
  if (g_fd >= 0) {
    Enable(false);
    hu_dev_close(g_fd);
  }
  g_fd = -1;
  // A mapping outlives the descriptor it was made from, so it can be removed after the device is
  // closed.
  if (g_pMap) hu_dev_munmap(g_pMap, kMapBytes);
  g_pMap = nullptr;
  qvr_display_system_exit();
  if (qvr_font_close() != 0) DISP_LOGE("[%s] Error qvr_font_close", __func__);
  g_iX = g_iY = 0;
  g_uiBack = 0;
  return 0;
}

// Once a close has begun the plane counts as closed.
#define DISPLAY_CALL()             \
  hu::GateCall call(&g_gate);      \
  if (!call) return -7

int qvr_display_setOnoff(uint32_t on) {
  DISPLAY_CALL();
  if (g_fd < 0) {
    DISP_LOGE("[%s] Error invalid handle", __func__);
    return -7;
  }
  return Enable(on != 0);
}

// The size is a choice, not a pixel count: it selects what is added to the system font size. On a
// 1920 wide output the system size is 32, so 28 gives 36 and 40 gives 48, and a value not listed
// gives 32. Call it after qvr_display_open, which sets the system size.
int qvr_display_setFontSize(uint32_t size) {
  DISPLAY_CALL();
  uint32_t sys = g_stDisplaySystemInfo.uiFontSize;
  switch (size) {
    case 28: g_uiFontSize = sys + 4; break;
    case 32: g_uiFontSize = sys + 8; break;
    case 36: g_uiFontSize = sys + 12; break;
    case 40: g_uiFontSize = sys + 16; break;
    default: g_uiFontSize = sys; break;
  }
  return 0;
}

uint32_t qvr_display_getFontSize(void) { return g_uiFontSize; }

// Hides the caption by pointing the plane at the zeroed area. A 32x32 picture takes 32 * 32 * 2 =
// 2048 bytes of its 2710. The plane stays enabled and both text buffers keep their contents.
int qvr_display_clearString(void) {
  DISPLAY_CALL();
  if (g_fd < 0) {
    DISP_LOGE("[%s] Error invalid handle", __func__);
    return -7;
  }
  if (!g_pMap) {
    DISP_LOGE("[%s] Error invalid memory", __func__);
    return -4;
  }
  return Show(g_iX, g_iY, 32, 32, 32, g_uiPhysBase + kClearOffset);
}

int qvr_display_setPosition(uint32_t margin) {
  DISPLAY_CALL();
  // Stored before the device test, so the margin counts for the next string even when this call
  // returns -7 for a closed device.
  g_uiMargin = margin;
  if (g_fd < 0) {
    DISP_LOGE("[%s] Error invalid handle", __func__);
    return -7;
  }
  uint32_t w, h, pitch;
  // The font code still has the region of the last string, so the string can be moved without
  // drawing it again.
  int r = qvr_font_getDestRegion(&w, &h, &pitch);
  if (r != 0) {
    DISP_LOGE("[%s] Error qvr_font_getDestRegion(ret:%d)", __func__, r);
    return r;
  }
  if (!w || !h) {
    DISP_LOGE("[%s] Error qvr_display_getRegion", __func__);
    return -1;
  }
  Place(w, h);
  // g_uiBack was flipped after the last string was shown, so the visible buffer is the other one.
  // After the first string g_uiBack is 1 and this shows buffer 0 again.
  return Show(g_iX, g_iY, w, h, pitch, BufPhys(g_uiBack ^ 1));
}

// Hides the old caption, measures the new one, draws it into the back buffer, and then places and
// shows it. The buffers change roles after a successful show.
int qvr_display_displayString(const uint16_t* text, uint32_t maxChars) {
  DISPLAY_CALL();
  if (g_fd < 0) {
    DISP_LOGE("[%s] Error invalid handle", __func__);
    return -7;
  }
  if (!g_pMap) {
    DISP_LOGE("[%s] Error invalid memory", __func__);
    return -4;
  }
  if (!text) {
    DISP_LOGE("[%s] Error Invaild param", __func__);
    return -2;
  }
  DISP_LOGD("qvr_display_displayString(%d)\n", (int)maxChars);
  uint32_t lcdc, dw, dh, cw, ch;
  // The result needs no test, as it can fail for null pointers alone.
  qvr_display_system_getRegion(&lcdc, &dw, &dh, &cw, &ch);
  // The old caption goes first, so a later failure or an empty text leaves the clear area on
  // screen and not a stale line.
  qvr_display_clearString();

  // One copy serves measuring, the line limit and drawing, so a size set from another thread
  // cannot mix two sizes in one string.
  uint32_t fs = g_uiFontSize;
  qvr_font_setDestBuf(BufVirt(g_uiBack));
  // For measuring, the region is the whole caption buffer. It is narrowed to the measured text
  // further down.
  int r = qvr_font_setDestRegion(cw, ch, cw);
  if (r != 0) return r;
  qvr_font_setDirection(0, 0);
  r = qvr_font_setFontSize(0, fs, fs, 0, 0);
  if (r != 0) return r;
  uint32_t widths[QVR_FONT_MAX_LINES] = {0};
  uint32_t w = 0, h = 0;
  r = qvr_font_calcRegion(text, maxChars, fs, &w, &h, widths);
  if (r != 0) return r;
  // Only whole lines that fit the caption buffer are drawn.
  if (h > ch) h = (ch / fs) * fs;
  // With ch 545 and fs 32 the height limit above gives 17 * 32 = 544, so no half line is drawn.
  // Limiting the width as well keeps the picture inside one caption buffer.
  if (w > cw) w = cw;
  if (!w || !h) return 0;  // nothing to show: the clear area stays
  // The pitch becomes the text width, so the rows are packed, and Show below must be given the
  // same pitch.
  qvr_font_setDestRegion(w, h, w);
  // The buffer may still hold an earlier string, so it is wiped before drawing, once the region is
  // set.
  qvr_font_clearDestBuf(0);
  qvr_font_setFontColor(0x8410, 0x8410, 0, 0);
  qvr_font_displayString(text, maxChars, widths, fs);

  Place(w, h);
  r = Show(g_iX, g_iY, w, h, w, BufPhys(g_uiBack));
  if (r != 0) return r;
  // Reached after a successful show. On a failure the next string goes into the same buffer again,
  // and g_uiBack ^ 1 still names the last one shown.
  g_uiBack ^= 1;
  return 0;
}

}  // extern "C"
