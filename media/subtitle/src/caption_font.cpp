// Caption text into RGB565 buffers: FreeType glyphs of the platform font,
// the drawing primitives and character cells with centred lines.
#include <android/log.h>
#include <caption_display.h>
#include <hu/pathroot.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#define FONT_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "", __VA_ARGS__)

namespace {

// FreeType state, and the renderers drawing needs (mono, smooth).
const char* const kFtModules[] = {"raster1", "smooth"};
// Both are null while closed. A set g_ftFace implies a library that has both renderers, so the
// functions below test g_ftFace alone.
FT_Library g_ftLibrary;
FT_Face g_ftFace;
// Rows from the top of a glyph's box down to the baseline. It is 0 after qvr_fontFT_init until a
// font size has been set.
uint32_t g_uiBaseline;

// Destination.
uint16_t* g_pusDestBuf;
// The pitch counts pixels, not bytes, because it multiplies the row in an index into a uint16_t
// buffer.
uint32_t g_uiDestW, g_uiDestH, g_uiDestPitch;
uint16_t g_usFg, g_usSecond, g_usBg, g_usFourth;

// Cells.
uint32_t g_uiVertical, g_uiOriginMode, g_uiSizeMode;
// Glyph is the size asked of FreeType, cell is the area whose background is cleared, and the
// offsets lead from the cell's corner to the glyph's. qvr_font_setFontSize derives them together;
// before it they are 0.
uint32_t g_uiGlyphW, g_uiGlyphH, g_uiCellW, g_uiCellH, g_uiOffX, g_uiOffY;
uint8_t* g_pDRCSScaleBuf;
enum { kScaleBufBytes = 20736 };

// One pixel when inside the destination.
inline void Put(int64_t x, int64_t y, uint16_t c) {
  // Callers add sizes to positions in 64 bits, so a shape partly left of or above the buffer
  // arrives as a negative coordinate here instead of wrapping to a huge one.
  if (x < 0 || y < 0 || x >= (int64_t)g_uiDestW || y >= (int64_t)g_uiDestH) return;
  g_pusDestBuf[y * g_uiDestPitch + x] = c;
}

// A width or height of zero or less paints nothing. The side line of the highlighting depends on
// this when its height minus 3 is not positive.
void FillRect(int64_t x, int64_t y, int64_t w, int64_t h, uint16_t c) {
  for (int64_t j = 0; j < h; j++)
    for (int64_t i = 0; i < w; i++) Put(x + i, y + j, c);
}

// Index 0 is the font's missing-glyph box; it counts as a failure so that no box is measured or
// drawn. On success the glyph sits in the face's single slot until the next load, so callers must
// read it at once.
bool LoadGlyph(uint32_t character, FT_Int32 flags) {
  if (!g_ftFace) return false;
  FT_UInt index = FT_Get_Char_Index(g_ftFace, character);
  if (index == 0) return false;
  return FT_Load_Glyph(g_ftFace, index, flags) == 0;
}

// Cell origin of (x, y) in the origin mode.
void Origin(int32_t* x, int32_t* y) {
  // Mode 1 takes x as the middle of the cell and mode 2 takes y as its bottom; other values mean
  // the top left corner. The moved coordinate is held at 0: with a cell 40 wide, x = 10 gives -10
  // and then 0.
  if (g_uiOriginMode == 1) {
    *x -= (int32_t)(g_uiCellW / 2);
    if (*x < 0) *x = 0;
  } else if (g_uiOriginMode == 2) {
    *y -= (int32_t)g_uiCellH;
    if (*y < 0) *y = 0;
  }
}

}  // namespace

extern "C" {

// ---- FreeType ---------------------------------------------------------------

int qvr_fontFT_init(void) {
  g_uiBaseline = 0;
  // A second init first releases the face and library of the one before, which would otherwise
  // leak.
  if (g_ftFace || g_ftLibrary) qvr_fontFT_close();
  char face[PATH_MAX];
  if (hu_path(QVR_FONT_FACE, face, sizeof(face)) != 0) return -1;
  if (FT_Init_FreeType(&g_ftLibrary) != 0) {
    g_ftLibrary = nullptr;
    return -1;
  }
  // Short of memory the library may come up without a renderer (it goes on
  // without a module it could not add): a font that could not draw is none.
  bool whole = true;
  for (const char* module : kFtModules)
    if (FT_Get_Module(g_ftLibrary, module) == nullptr) whole = false;
  // On failure the library is released and both pointers return to null, so later calls fail with
  // an error code and a later close finds nothing to free.
  if (!whole || FT_New_Face(g_ftLibrary, face, 0, &g_ftFace) != 0) {
    g_ftFace = nullptr;
    FT_Done_FreeType(g_ftLibrary);
    g_ftLibrary = nullptr;
    return -1;
  }
  return 0;
}

// The face goes before the library, since FT_Done_FreeType destroys the faces still open in it and
// g_ftFace would then dangle. Both pointers are cleared even when FreeType reports an error, so
// closing twice does no harm.
int qvr_fontFT_close(void) {
  int r = 0;
  if (g_ftFace && FT_Done_Face(g_ftFace) != 0) r = -1;
  g_ftFace = nullptr;
  if (g_ftLibrary && FT_Done_FreeType(g_ftLibrary) != 0) r = -1;
  g_ftLibrary = nullptr;
  return r;
}

int qvr_fontFT_setFontSize(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return -2;
  if (!g_ftFace) return -1;
  if (FT_Set_Char_Size(g_ftFace, width * 64, height * 64, width, height) != 0) return -1;
  // This size, in whole pixels, is the one in force afterwards; it replaces the scale set by the
  // call before.
  if (FT_Set_Pixel_Sizes(g_ftFace, width, height) != 0) return -1;
  int32_t yMax = (int32_t)g_ftFace->bbox.yMax, yMin = (int32_t)g_ftFace->bbox.yMin;
  // Equal limits would make the divisor below zero; the former baseline is kept.
  if (yMax == yMin) return -1;
  // The baseline is the ascending share of the face's bounding box, scaled to the height and
  // rounded to the nearest row by doubling first. Height 30 with yMax 950 and yMin -250 gives
  // 57000 / 1200 = 47, then 48 / 2 = 24, for an exact 23.75.
  g_uiBaseline = (height * (uint32_t)yMax * 2 / (uint32_t)(yMax - yMin) + 1) / 2;
  return 0;
}

// Loads with the same flag as qvr_fontFT_drawChar, so measured and drawn advances agree. The value
// depends on the font size set before. FreeType counts in 1/64 pixel, and the shift drops the
// fraction.
int qvr_FontFT_getAdvanceX(uint32_t character) {
  if (!LoadGlyph(character, FT_LOAD_NO_BITMAP)) return -1;
  return (int)(g_ftFace->glyph->advance.x >> 6);
}

// The size comes from the face, so it is the same for each character; loading the glyph just makes
// a character the font lacks fail with -1.
int qvr_FontFT_getRealFontSize(uint32_t character, uint32_t* x, uint32_t* y) {
  if (!x || !y || !LoadGlyph(character, FT_LOAD_DEFAULT)) return -1;
  *x = g_ftFace->size->metrics.x_ppem;
  *y = g_ftFace->size->metrics.y_ppem;
  return 0;
}

// Returns the advance in pixels, -4 when the glyph cannot be loaded or rendered, or the error of
// qvr_fontDraw_drawBitmapMono. A blank glyph such as a space has no bitmap rows but still returns
// its advance.
int qvr_fontFT_drawChar(uint32_t flags, uint32_t character, int32_t x, int32_t y) {
  if (!LoadGlyph(character, FT_LOAD_NO_BITMAP)) return -4;
  FT_GlyphSlot g = g_ftFace->glyph;
  bool mono = !(flags & 0x10);
  if (FT_Render_Glyph(g, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return -4;
  if (mono && g->bitmap.width && g->bitmap.rows) {
    int32_t top = g->bitmap_top;
    // bitmap_top counts rows from the baseline up to the bitmap's first row. With the baseline at
    // 27 and a top of 20, the bitmap starts 7 rows below y.
    int32_t dy = top > (int32_t)g_uiBaseline ? y : y + ((int32_t)g_uiBaseline - top);
    // A glyph reaching above the baseline offset stays at the cell's top.
    int r = qvr_fontDraw_drawBitmapMono(x + g->bitmap_left, dy, g->bitmap.width, g->bitmap.rows, g->bitmap.pitch,
                                        g->bitmap.buffer);
    if (r < 0) return r;
  }
  return (int)(g->advance.x >> 6);
}

// ---- drawing ----------------------------------------------------------------

int qvr_fontDraw_init(void) {
  // The buffer is the caller's and is not freed here. Buffer, region and colours have to be set
  // again after this call.
  g_pusDestBuf = nullptr;
  g_uiDestW = g_uiDestH = g_uiDestPitch = 0;
  g_usFg = g_usSecond = g_usBg = g_usFourth = 0;
  return 0;
}

int qvr_fontDraw_close(void) { return 0; }

// The pointer is borrowed: it must stay valid while drawing goes on and hold height times pitch
// pixels, as qvr_fontDraw_clearDestBuf writes that many.
int qvr_fontDraw_setDestBuf(uint16_t* buffer) {
  if (!buffer) {
    FONT_LOGE("Error Invalid Param(pBuf:%d)\n", 0);
    return -2;
  }
  g_pusDestBuf = buffer;
  return 0;
}

uint16_t* qvr_fontDraw_getDestBuf(void) { return g_pusDestBuf; }

int qvr_fontDraw_setDestRegion(uint32_t width, uint32_t height, uint32_t pitch) {
  // One zero rejects the whole call, and the former region stays in force.
  if (!width || !height || !pitch) {
    FONT_LOGE("Error Invalid Param(uiWidth:%d uiHeight:%d uiPitch:%d)\n", (int)width, (int)height, (int)pitch);
    return -2;
  }
  g_uiDestW = width;
  g_uiDestH = height;
  g_uiDestPitch = pitch;
  return 0;
}

int qvr_fontDraw_getDestRegion(uint32_t* width, uint32_t* height, uint32_t* pitch) {
  if (!width || !height || !pitch) return -2;
  *width = g_uiDestW;
  *height = g_uiDestH;
  *pitch = g_uiDestPitch;
  return 0;
}

int qvr_fontDraw_setFontColor(uint16_t fg, uint16_t second, uint16_t bg, uint16_t fourth) {
  g_usFg = fg;
  g_usSecond = second;
  g_usBg = bg;
  g_usFourth = fourth;
  return 0;
}

int qvr_fontDraw_clearDestBuf(uint16_t value) {
  if (!g_pusDestBuf) {
    FONT_LOGE("Error g_pusDestBuf is NULL\n");
    return -1;
  }
  // Runs over the pitch, not the width, so the padding at the right of each row is cleared too:
  // 128 pixels a row for width 100 and pitch 128.
  for (size_t i = 0; i < (size_t)g_uiDestH * g_uiDestPitch; i++) g_pusDestBuf[i] = value;
  return 0;
}

int qvr_fontDraw_clearFontBG(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (!width || !height) {
    FONT_LOGE("Error Invalid Param(W:%d, H:%d)\n", (int)width, (int)height);
    return -2;
  }
  if (!g_pusDestBuf) return -1;
  FillRect(x, y, width, height, g_usBg);
  return 0;
}

// Bit 1 draws the bottom line, 4 the top, 8 the left and 2 the right. The bottom line lies on row
// h - 3 and the right line on column w - 3.
int qvr_fontDraw_drawHighlighting(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t flags) {
  if (!width || !height) {
    FONT_LOGE("Error Invalid Param(W:%d, H:%d)\n", (int)width, (int)height);
    return -2;
  }
  if (!g_pusDestBuf) return -1;
  int64_t w = width, h = height;
  if (flags & 1) FillRect(x, y + h - 3, w, 1, g_usFg);
  if (flags & 4) FillRect(x, y, w, 1, g_usFg);
  if (flags & 8) FillRect(x, y, 1, h - 3, g_usFg);
  // Has to follow the top and bottom lines: it wipes their last three columns, 37 to 39 for a
  // width of 40, and then draws the right line on column 37, so that they end at it. Its height of
  // h - 2 includes the corner on the bottom line's row.
  if (flags & 2) {
    FillRect(x + w - 3, y, 3, 1, g_usBg);
    FillRect(x + w - 3, y + h - 3, 3, 1, g_usBg);
    FillRect(x + w - 3, y, 1, h - 2, g_usFg);
  }
  return 0;
}

int qvr_fontDraw_drawUnderline(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (!width || !height) {
    FONT_LOGE("Error Invalid Param(W:%d, H:%d)\n", (int)width, (int)height);
    return -2;
  }
  if (!g_pusDestBuf) return -1;
  FillRect(x, (int64_t)y + height - 1, width, 1, g_usFg);
  return 0;
}

// Paints set bits in the foreground colour and leaves the others alone, so a second glyph can be
// laid over the first. A bitmap passing the right edge is refused whole with -5, which
// qvr_font_displayString expects; the other edges just clip.
int qvr_fontDraw_drawBitmapMono(int32_t x, int32_t y, uint32_t width, uint32_t rows, int32_t pitch,
                                const uint8_t* bits) {
  if (!g_pusDestBuf || !g_uiDestW || !g_uiDestH || !g_uiDestPitch) {
    FONT_LOGE("Error Invalid Area(puiDestBuf:0x%08X, W:%d, H:%d, P:%d)\n",
              (unsigned)(uintptr_t)g_pusDestBuf, (int)g_uiDestW, (int)g_uiDestH, (int)g_uiDestPitch);
    return -3;
  }
  if ((int64_t)x + width > (int64_t)g_uiDestW) {
    FONT_LOGE("Error Invalid Area(X:%d, W:%d, DestW:%d)\n", (int)x, (int)width, (int)g_uiDestW);
    return -5;
  }
  if (!bits) return 0;
  // Rows below the destination (and anything left of or above it) are clipped.
  for (uint32_t j = 0; j < rows; j++) {
    // A negative pitch means the rows are stored bottom up: of 10 rows, the top one is the tenth
    // in memory.
    const uint8_t* row = pitch >= 0 ? bits + (size_t)j * pitch : bits + (size_t)(rows - 1 - j) * (size_t)(-pitch);
    // The highest bit is the leftmost pixel: pixel 10 is byte 1, mask 0x80 >> 2 = 0x20.
    for (uint32_t i = 0; i < width; i++)
      if (row[i >> 3] & (0x80 >> (i & 7))) Put((int64_t)x + i, (int64_t)y + j, g_usFg);
  }
  return 0;
}

// ---- cells ------------------------------------------------------------------

int qvr_font_init(void) {
  int r = qvr_fontFT_init();
  if (r != 0) {
    FONT_LOGE("Error qvr_fontFT_init(%d)\n", r);
    return -1;
  }
  r = qvr_fontDraw_init();
  if (r != 0) {
    FONT_LOGE("Error qvr_fontDraw_init(%d)\n", r);
    qvr_fontFT_close();
    return -1;
  }
  // Freeing first lets init run again without a leak. A failed allocation is logged but does not
  // fail the init.
  free(g_pDRCSScaleBuf);
  g_pDRCSScaleBuf = static_cast<uint8_t*>(malloc(kScaleBufBytes));
  if (!g_pDRCSScaleBuf) FONT_LOGE("Error g_pDRCSScaleBuf is NULL\n");
  return 0;
}

// Each step runs even after an earlier one failed; the result just remembers the failure.
int qvr_font_close(void) {
  int r = 0;
  free(g_pDRCSScaleBuf);
  g_pDRCSScaleBuf = nullptr;
  if (qvr_fontFT_close() != 0) {
    FONT_LOGE("Error qvr_fontFT_close\n");
    r = -1;
  }
  if (qvr_fontDraw_close() != 0) {
    FONT_LOGE("Error qvr_fontDraw_close\n");
    r = -1;
  }
  return r;
}

int qvr_font_setDestBuf(uint16_t* buffer) { return qvr_fontDraw_setDestBuf(buffer); }
int qvr_font_setDestRegion(uint32_t width, uint32_t height, uint32_t pitch) {
  return qvr_fontDraw_setDestRegion(width, height, pitch);
}
int qvr_font_clearDestBuf(uint16_t value) { return qvr_fontDraw_clearDestBuf(value); }
int qvr_font_setFontColor(uint16_t fg, uint16_t second, uint16_t bg, uint16_t fourth) {
  return qvr_fontDraw_setFontColor(fg, second, bg, fourth);
}

int qvr_font_getDestRegion(uint32_t* width, uint32_t* height, uint32_t* pitch) {
  int r = qvr_fontDraw_getDestRegion(width, height, pitch);
  if (r != 0) {
    FONT_LOGE("Error qvr_fontDraw_getDestRegion(err:%d)\n", r);
    return -3;
  }
  return 0;
}

// Call this before qvr_font_setFontSize, which derives the cell from the direction; a later change
// leaves the cell and offsets as they were.
int qvr_font_setDirection(uint32_t vertical, uint32_t originMode) {
  g_uiVertical = vertical;
  g_uiOriginMode = originMode;
  return 0;
}

// Mode 0 is the plain size, 1 is half along the writing direction, 2 is half both ways, 3 is
// double width, 4 is double height and 5 is double both ways. The spacings a and b widen and
// heighten the cell, not the glyph.
int qvr_font_setFontSize(uint32_t mode, uint32_t W, uint32_t H, uint32_t a, uint32_t b) {
  if (!W || !H) {
    FONT_LOGE("Error Invalid Param(uiWidth:%d, uiHeight:%d)\n", (int)W, (int)H);
    return -2;
  }
  if (mode > 5) {
    FONT_LOGE("Error Invalid Param(Size:%d)\n", (int)mode);
    return -2;
  }
  bool v = g_uiVertical != 0;
  uint32_t gw = W, gh = H, cw, ch, ox, oy;
  switch (mode) {
    case 0:
      cw = W + a, ch = H + b;
      // With W = H = 36, a = 4 and b = 24 the cell is 40 by 60, with offsets 2 and 12 in
      // horizontal writing and 12 and 2 in vertical.
      ox = v ? b / 2 : a / 2, oy = v ? a / 2 : b / 2;
      break;
    case 1:
      if (v) {
        gh = H / 2;
        cw = W + a, ch = H / 2 + b, ox = b / 2, oy = a / 4;
      } else {
        gw = W / 2;
        cw = W / 2 + a, ch = H + b, ox = a / 4, oy = b / 2;
      }
      break;
    case 2:
      // A size of 1 halves to 0, which qvr_fontFT_setFontSize then refuses with -2.
      gw = W / 2, gh = H / 2;
      cw = W / 2 + a, ch = H / 2 + b;
      ox = v ? b / 4 : a / 4, oy = v ? a / 4 : b / 4;
      break;
    case 3:
      gw = 2 * W;
      cw = 2 * W + a, ch = H + b;
      ox = v ? b : a, oy = v ? a / 2 : b / 2;
      break;
    case 4:
      gh = 2 * H;
      if (v) cw = W + a, ch = 2 * H + b, ox = b / 2, oy = a;
      else cw = W + a, ch = 2 * H + 4 * (b / 2), ox = a / 2, oy = 3 * (b / 2);
      break;
    default:
      gw = 2 * W, gh = 2 * H;
      if (v) cw = 2 * W + a, ch = 2 * H + b, ox = b, oy = a;
      else cw = 2 * W + a, ch = 2 * H + 4 * (b / 2), ox = a, oy = 3 * (b / 2);
      break;
  }
  g_uiSizeMode = mode;
  // Stored before FreeType is asked, so the new cell stays in force even if the call below fails.
  g_uiGlyphW = gw, g_uiGlyphH = gh, g_uiCellW = cw, g_uiCellH = ch, g_uiOffX = ox, g_uiOffY = oy;
  return qvr_fontFT_setFontSize(gw, gh);
}

// Returns the step along the writing direction, as qvr_font_displayChar does: the glyph's size
// without the spacing.
int qvr_font_clearChar(uint32_t /*unused*/, int32_t x, int32_t y) {
  Origin(&x, &y);
  if (g_uiCellW && g_uiCellH) qvr_fontDraw_clearFontBG(x, y, g_uiCellW, g_uiCellH);
  return (int)(g_uiVertical ? g_uiGlyphH : g_uiGlyphW);
}

int qvr_font_displayChar(uint32_t flags, uint32_t first, uint32_t character, int32_t x, int32_t y) {
  Origin(&x, &y);
  if (g_uiCellW && g_uiCellH) qvr_fontDraw_clearFontBG(x, y, g_uiCellW, g_uiCellH);
  int32_t gx = x + (int32_t)g_uiOffX, gy = y + (int32_t)g_uiOffY;
  // The extra character goes into the same place under the main one. Its failure is just logged,
  // while a failure of the main one ends the call with the background already cleared.
  if (first) {
    int r = qvr_fontFT_drawChar(flags, first, gx, gy);
    if (r < 0) FONT_LOGE("Error qvr_fontFT_drawChar(non-space character %d)\n", r);
  }
  int r = qvr_fontFT_drawChar(flags, character, gx, gy);
  if (r < 0) {
    FONT_LOGE("Error qvr_fontFT_drawChar(%d)\n", r);
    return r;
  }
  // The lines take the full cell width, spacing included, but the glyph's rows.
  if ((flags & 0x0F) && g_uiCellW && g_uiGlyphH) qvr_fontDraw_drawHighlighting(x, gy, g_uiCellW, g_uiGlyphH, flags & 0x0F);
  if ((flags & 0x20) && g_uiCellW) qvr_fontDraw_drawUnderline(x, gy, g_uiCellW, g_uiGlyphH);
  return (int)(g_uiVertical ? g_uiGlyphH : g_uiGlyphW);
}

// Measures with the advances and wrapping of qvr_font_displayString, whose lineWidths it fills.
// That array needs QVR_FONT_MAX_LINES entries; further lines still count in width and height. For
// a destination 100 wide, three advances of 40 give lines of 80 and 40.
int qvr_font_calcRegion(const uint16_t* text, uint32_t maxChars, uint32_t lineHeight, uint32_t* width,
                        uint32_t* height, uint32_t* lineWidths) {
  if (!text) {
    FONT_LOGE("Error Invalid Param(pusString:0)\n");
    return -2;
  }
  uint32_t dw, dh, dp;
  if (qvr_fontDraw_getDestRegion(&dw, &dh, &dp) != 0) return -3;
  uint32_t lines = 1, cur = 0, widest = 0;
  auto endLine = [&](uint32_t w) {
    if (lineWidths && lines <= QVR_FONT_MAX_LINES) lineWidths[lines - 1] = w;
    if (w > widest) widest = w;
  };
  for (uint32_t i = 0; i < maxChars && text[i]; i++) {
    if (text[i] == '\n') {
      endLine(cur);
      lines++;
      cur = 0;
      continue;
    }
    int adv = qvr_FontFT_getAdvanceX(text[i]);
    // A character without a glyph takes no room, and the drawing skips it likewise.
    if (adv <= 0) continue;
    // A character that would pass the destination width starts the next line.
    if (cur > 0 && cur + (uint32_t)adv > dw) {
      endLine(cur);
      lines++;
      cur = 0;
    }
    cur += (uint32_t)adv;
    if (cur > dw) cur = dw;
  }
  // The last line has no line end to close it. Empty text therefore measures as one line of width
  // 0.
  endLine(cur);
  if (width) *width = widest;
  if (height) *height = lineHeight * lines;
  return 0;
}

int qvr_font_displayString(const uint16_t* text, uint32_t maxChars, const uint32_t* lineWidths,
                           uint32_t lineHeight) {
  if (!text) {
    FONT_LOGE("Error Invalid Param(pusString:0)\n");
    return -2;
  }
  uint32_t dw, dh, dp;
  if (qvr_fontDraw_getDestRegion(&dw, &dh, &dp) != 0) return -3;
  uint32_t line = 0;
  auto lineX = [&](uint32_t l) -> int32_t {
    uint32_t w = lineWidths && l < QVR_FONT_MAX_LINES ? lineWidths[l] : 0;
    // Centres the line: a width of 80 in 100 starts at 10, and a line as wide as the destination
    // starts at 0.
    return w < dw ? (int32_t)((dw - w) / 2) : 0;
  };
  int32_t x = lineX(0), y = 0;
  uint32_t used = 0;
  for (uint32_t i = 0; i < maxChars && text[i]; i++) {
    if (text[i] == '\n') {
      line++;
      x = lineX(line);
      y += (int32_t)lineHeight;
      used = 0;
      continue;
    }
    if (line >= QVR_FONT_MAX_LINES || y >= (int32_t)dh) break;
    int adv = qvr_FontFT_getAdvanceX(text[i]);
    if (adv > 0 && used > 0 && used + (uint32_t)adv > dw) {
      // wraps where the measure did
      line++;
      x = lineX(line);
      y += (int32_t)lineHeight;
      used = 0;
      if (line >= QVR_FONT_MAX_LINES || y >= (int32_t)dh) break;
    }
    if (adv > 0) {
      int r = qvr_fontFT_drawChar(0, text[i], x, y);
      if (r == -5) {
        // the glyph passes the right edge: the line is full
      } else if (r < 0 && r != -4) {
        FONT_LOGE("Error qvr_fontFT_drawChar(%d)\n", r);
      }
      // Moves on even when the glyph was not drawn, so the wrapping stays in step with the
      // measured widths.
      x += adv;
      used += (uint32_t)adv;
    }
  }
  return 0;
}

}  // extern "C"
