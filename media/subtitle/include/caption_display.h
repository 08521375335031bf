#pragma once
// Caption drawing: glyphs of the platform font (qvr_fontFT_*), drawing into
// RGB565 buffers (qvr_fontDraw_*), character cells and strings (qvr_font_*),
// and the caption plane of "/dev/ccfb" (qvr_display_*). 0 success, negative
// failure.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVR_FONT_FACE "/system/fonts/DroidSansFallback.ttf"

int qvr_fontFT_init(void);
int qvr_fontFT_close(void);
int qvr_fontFT_setFontSize(uint32_t width, uint32_t height);
int qvr_FontFT_getAdvanceX(uint32_t character);
int qvr_FontFT_getRealFontSize(uint32_t character, uint32_t* x, uint32_t* y);
int qvr_fontFT_drawChar(uint32_t flags, uint32_t character, int32_t x, int32_t y);

int qvr_fontDraw_init(void);
int qvr_fontDraw_close(void);
int qvr_fontDraw_setDestBuf(uint16_t* buffer);
uint16_t* qvr_fontDraw_getDestBuf(void);
int qvr_fontDraw_setDestRegion(uint32_t width, uint32_t height, uint32_t pitch);
int qvr_fontDraw_getDestRegion(uint32_t* width, uint32_t* height, uint32_t* pitch);
int qvr_fontDraw_setFontColor(uint16_t fg, uint16_t second, uint16_t bg, uint16_t fourth);
int qvr_fontDraw_clearDestBuf(uint16_t value);
int qvr_fontDraw_clearFontBG(int32_t x, int32_t y, uint32_t width, uint32_t height);
int qvr_fontDraw_drawHighlighting(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t flags);
int qvr_fontDraw_drawUnderline(int32_t x, int32_t y, uint32_t width, uint32_t height);
int qvr_fontDraw_drawBitmapMono(int32_t x, int32_t y, uint32_t width, uint32_t rows, int32_t pitch,
                                const uint8_t* bits);

// Short of memory or descriptors, or with FreeType up without a renderer,
// the font init answers -1 and keeps no library or face (the display's open
// then -1 as well); neither lets an exception out.
int qvr_font_init(void);
int qvr_font_close(void);
int qvr_font_setDestBuf(uint16_t* buffer);
int qvr_font_setDestRegion(uint32_t width, uint32_t height, uint32_t pitch);
int qvr_font_getDestRegion(uint32_t* width, uint32_t* height, uint32_t* pitch);
int qvr_font_clearDestBuf(uint16_t value);
int qvr_font_setFontColor(uint16_t fg, uint16_t second, uint16_t bg, uint16_t fourth);
int qvr_font_setDirection(uint32_t vertical, uint32_t originMode);
int qvr_font_setFontSize(uint32_t mode, uint32_t width, uint32_t height, uint32_t hspace, uint32_t vspace);
int qvr_font_clearChar(uint32_t unused, int32_t x, int32_t y);
int qvr_font_displayChar(uint32_t flags, uint32_t first, uint32_t character, int32_t x, int32_t y);
// Line widths are kept for at most QVR_FONT_MAX_LINES lines; later lines
// are measured but not drawn.
#define QVR_FONT_MAX_LINES 32
int qvr_font_calcRegion(const uint16_t* text, uint32_t maxChars, uint32_t lineHeight, uint32_t* width,
                        uint32_t* height, uint32_t* lineWidths);
int qvr_font_displayString(const uint16_t* text, uint32_t maxChars, const uint32_t* lineWidths,
                           uint32_t lineHeight);

// Display system information, set up from properties by qvr_display_system_init.
typedef struct QvrDisplaySystemInfo {
  uint32_t uiLcdc;
  int32_t iStb;
  int32_t iOutputMode;  // 0 LCD, 1 HDMI, 2 composite, 3 component
  int32_t iHdmiMode;
  int32_t iCompositeMode;
  int32_t iComponentMode;
  int32_t iArch;  // SoC family code, 0 unknown
  uint32_t uiDispX, uiDispY, uiDispW, uiDispH;
  uint32_t uiCapX, uiCapW, uiCapH;
  double dRatioX, dRatioY;
  uint32_t uiFontSize;
} QvrDisplaySystemInfo;
extern QvrDisplaySystemInfo g_stDisplaySystemInfo;

int qvr_display_open(void);
int qvr_display_close(void);
int qvr_display_setOnoff(uint32_t on);
int qvr_display_setFontSize(uint32_t size);
uint32_t qvr_display_getFontSize(void);
int qvr_display_setPosition(uint32_t bottomMargin);
int qvr_display_clearString(void);
int qvr_display_displayString(const uint16_t* text, uint32_t maxChars);
int qvr_display_system_init(void);
void qvr_display_system_exit(void);
uint32_t qvr_display_system_getFontSize(void);
int qvr_display_system_getRegion(uint32_t* lcdc, uint32_t* dispW, uint32_t* dispH, uint32_t* capW,
                                 uint32_t* capH);
int qvr_display_system_calcRegion(const uint16_t* text, uint32_t count, uint32_t fontSize, int32_t* x,
                                  int32_t* y, uint32_t* w, uint32_t* h);

#ifdef __cplusplus
}
#endif
