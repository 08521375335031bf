// Glyphs, drawing primitives and character cells.
#include "display_fixture.h"

using namespace display_test;

namespace {

class FontTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    ASSERT_EQ(qvr_font_init(), 0);
    buf.assign(kW * kH, 0);
    ASSERT_EQ(qvr_font_setDestBuf(buf.data()), 0);
    ASSERT_EQ(qvr_font_setDestRegion(kW, kH, kW), 0);
    qvr_font_setFontColor(0xFFFF, 0xFFFF, 0x1234, 0);
    qvr_font_setDirection(0, 0);
  }
  void TearDown() override {
    qvr_font_close();
    DisplayTest::TearDown();
  }
  static constexpr int kW = 200, kH = 120;
  std::vector<uint16_t> buf;
};

TEST_F(FontTest, SizeModesGiveTheirCells) {
  struct Case {
    uint32_t vertical, mode, w, h, a, b;
    int result;      // qvr_font_clearChar's result, or the error of setFontSize
    int cellW, cellH;
  } cases[] = {
      {0, 0, 24, 24, 0, 0, 24, 24, 24},
      {0, 1, 24, 24, 4, 2, 12, 16, 26},
      {1, 1, 24, 24, 4, 2, 12, 28, 14},
      {0, 2, 20, 30, 2, 2, 10, 12, 17},
      {0, 3, 10, 10, 2, 2, 20, 22, 12},
      {0, 4, 10, 10, 2, 4, 10, 12, 28},
      {1, 4, 10, 10, 2, 4, 20, 12, 24},
      {0, 5, 10, 10, 2, 3, 20, 22, 24},
      {0, 6, 24, 24, 0, 0, -2, 0, 0},
      {0, 0, 0, 24, 0, 0, -2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " vertical " << c.vertical);
    qvr_font_setDirection(c.vertical, 0);
    int r = qvr_font_setFontSize(c.mode, c.w, c.h, c.a, c.b);
    if (c.result < 0) {
      EXPECT_EQ(r, c.result);
      continue;
    }
    ASSERT_EQ(r, 0);
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(qvr_font_clearChar(0, 5, 5), c.result);
    Box b = Ink(buf.data(), 0, 0, kW, kH, kW);
    EXPECT_EQ(b.x0, 5);
    EXPECT_EQ(b.y0, 5);
    EXPECT_EQ(b.x1 - b.x0 + 1, c.cellW);
    EXPECT_EQ(b.y1 - b.y0 + 1, c.cellH);
  }
}

TEST_F(FontTest, BitmapMonoChecksWidthAndClipsHeight) {
  const uint8_t bits[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 8 x 8, pitch 1
  // Past the width: an error and nothing drawn.
  EXPECT_EQ(qvr_fontDraw_drawBitmapMono(kW - 4, 0, 8, 8, 1, bits), -5);
  EXPECT_TRUE(Ink(buf.data(), 0, 0, kW, kH, kW).empty());
  EXPECT_TRUE(log.contains("Error Invalid Area(X:196, W:8, DestW:200)"));
  // Past the height of a smaller region: the rows below it are left alone.
  ASSERT_EQ(qvr_font_setDestRegion(kW, 10, kW), 0);
  EXPECT_EQ(qvr_fontDraw_drawBitmapMono(0, 6, 8, 8, 1, bits), 0);
  Box b = Ink(buf.data(), 0, 0, kW, kH, kW);
  EXPECT_EQ(b.y0, 6);
  EXPECT_EQ(b.y1, 9);
  // Fills, underlines and highlights are clipped too.
  EXPECT_EQ(qvr_fontDraw_clearFontBG(kW - 2, 8, 50, 50), 0);
  EXPECT_EQ(qvr_fontDraw_drawHighlighting(kW - 5, 5, 40, 40, 0x0F), 0);
  EXPECT_EQ(qvr_fontDraw_drawUnderline(-5, -5, 300, 300), 0);
  EXPECT_TRUE(Ink(buf.data(), 0, 10, kW, kH - 10, kW).empty());
  EXPECT_EQ(qvr_fontDraw_clearFontBG(0, 0, 0, 5), -2);
}

TEST_F(FontTest, GlyphsSitOnTheBaselineUnlessTheyReachAboveIt) {
  ASSERT_EQ(qvr_font_setFontSize(0, 24, 24, 0, 0), 0);
  // The face has CJK and Hangul glyphs; moving the origin moves the ink with it.
  ASSERT_GT(qvr_fontFT_drawChar(0, u'\uac00', 10, 20), 0);
  Box a = Ink(buf.data(), 0, 0, kW, kH, kW);
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_GT(qvr_fontFT_drawChar(0, u'\uac00', 10, 40), 0);
  Box b = Ink(buf.data(), 0, 0, kW, kH, kW);
  ASSERT_FALSE(a.empty());
  EXPECT_GE(a.y0, 20);
  EXPECT_EQ(b.y0, a.y0 + 20);
  EXPECT_EQ(b.x0, a.x0);
  // Glyphs reaching above the baseline offset (the face's bounding box is
  // taller than its em, so its tallest glyphs do) are drawn from the cell's
  // top, not shifted up: no ink above y, and some glyphs start right at it.
  int atTop = 0;
  for (uint32_t c = 0x4E00; c < 0x9FA0; c += 37) {
    std::fill(buf.begin(), buf.end(), 0);
    if (qvr_fontFT_drawChar(0, c, 50, 50) < 0) continue;
    Box g = Ink(buf.data(), 0, 0, kW, kH, kW);
    if (g.empty()) continue;
    EXPECT_GE(g.y0, 50) << std::hex << c;
    if (g.y0 == 50) atTop++;
  }
  EXPECT_GT(atTop, 0);
  EXPECT_EQ(qvr_fontFT_drawChar(0, 0xE000, 0, 0), -4);  // no glyph
}

TEST_F(FontTest, TwoLinesMeasureAndDrawCentred) {
  ASSERT_EQ(qvr_font_setFontSize(0, 20, 20, 0, 0), 0);
  // The face has no ASCII glyphs: Hangul lines.
  std::u16string top = u"\uac00\ub098", bottom = u"\uac00\ub098\ub2e4\ub77c\ub9c8\ubc14", both = top + u"\n" + bottom;
  uint32_t w1, h1, w2, h2, w, h;
  uint32_t lw[QVR_FONT_MAX_LINES] = {0};
  ASSERT_EQ(qvr_font_calcRegion(reinterpret_cast<const uint16_t*>(top.c_str()), 100, 20, &w1, &h1, nullptr), 0);
  ASSERT_EQ(qvr_font_calcRegion(reinterpret_cast<const uint16_t*>(bottom.c_str()), 100, 20, &w2, &h2, nullptr), 0);
  ASSERT_EQ(qvr_font_calcRegion(reinterpret_cast<const uint16_t*>(both.c_str()), 100, 20, &w, &h, lw), 0);
  EXPECT_EQ(h1, 20u);
  EXPECT_EQ(h, 40u);
  EXPECT_EQ(w, w2);
  EXPECT_EQ(lw[0], w1);
  EXPECT_EQ(lw[1], w2);
  ASSERT_EQ(qvr_font_displayString(reinterpret_cast<const uint16_t*>(both.c_str()), 100, lw, 20), 0);
  Box a = Ink(buf.data(), 0, 0, kW, 20, kW), b = Ink(buf.data(), 0, 20, kW, 20, kW);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Each line's ink is centred within a few pixels of side bearing.
  EXPECT_NEAR((a.x0 + a.x1) / 2.0, kW / 2.0, 3);
  EXPECT_NEAR((b.x0 + b.x1) / 2.0, kW / 2.0, 3);
  EXPECT_LT(b.x0, a.x0);
  EXPECT_EQ(qvr_font_calcRegion(nullptr, 1, 20, &w, &h, lw), -2);
}

}  // namespace
