// The caption plane: set-ups from properties, double buffering on the fake
// "/dev/ccfb", failures at open, and a golden picture.
#include "display_fixture.h"

#include <hu/devfile.h>
#include <hu/failalloc.h>
#include <physmem.h>
#include <png.h>

#include <hu/clock.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

using namespace display_test;

namespace {

// Property values as the strings property_set takes, so the numeric modes are written as text.
struct DisplaySetup {
  const char* platform;
  const char* stb;
  const char* output, *hdmi, *composite, *component;
};

// Writes all six properties each time, so no value from an earlier case leaks into the next. The
// detected HDMI resolution is not among them and has to be set separately.
void SetProps(const DisplaySetup& s) {
  property_set("ro.board.platform", s.platform);
  property_set("qvr.display.output.stb", s.stb);
  property_set("persist.sys.output_mode", s.output);
  property_set("persist.sys.hdmi_resolution", s.hdmi);
  property_set("persist.sys.composite_mode", s.composite);
  property_set("persist.sys.component_mode", s.component);
}

const DisplaySetup kLcd = {"qvr67xx", "0", "0", "0", "0", "0"};

uint32_t Overlay() {
  pmap_t r{};
  pmap_get_info("overlay1", &r);
  return r.base;
}

// Runs the display set-up once per row and compares the region, font size and vertical ratio. The
// second and third rows differ only in the stb property, which moves lcdc from 0 to 1.
TEST_F(DisplayTest, SetUpsFromProperties) {
  struct Case {
    DisplaySetup s;
    int result;
    // dw and dh are the display size, cw and ch the caption area, in the order
    // qvr_display_system_getRegion returns them.
    uint32_t lcdc, dw, dh, cw, ch, font;
    // Display height over caption height: 288 / 576 = 0.5, and 1080 / 545 is about 1.98.
    double ratioY;
  } cases[] = {
      {{"qvr67xx", "0", "0", "0", "0", "0"}, 0, 1, 800, 480, 800, 480, 24, 1.0},
      {{"qvr573x", "0", "1", "2", "0", "0"}, 0, 0, 1280, 720, 1280, 720, 28, 1.0},
      {{"qvr573x", "1", "1", "2", "0", "0"}, 0, 1, 1280, 720, 1280, 720, 28, 1.0},
      {{"qvr54xx", "0", "1", "0", "0", "0"}, 0, 0, 1920, 1080, 1920, 545, 32, 1080.0 / 545},
      {{"qvr54xx", "0", "1", "3", "0", "0"}, 0, 0, 720, 480, 720, 480, 24, 1.0},
      {{"qvr61xx", "0", "1", "0", "0", "0"}, 0, 1, 800, 480, 800, 480, 24, 1.0},
      {{"qvr67xx", "0", "2", "0", "1", "0"}, 0, 1, 720, 288, 720, 576, 24, 0.5},
      {{"qvr573x", "0", "2", "0", "0", "0"}, 0, 1, 720, 480, 720, 480, 24, 1.0},
      {{"qvr573x", "0", "3", "0", "0", "1"}, 0, 1, 1920, 1080, 1920, 545, 32, 1080.0 / 545},
      {{"qvr67xx", "0", "3", "0", "0", "0"}, 0, 1, 1280, 720, 1280, 720, 28, 1.0},
      // Refused: unknown platform, output, or a mode outside the tables.
      {{"other", "0", "0", "0", "0", "0"}, -1, 0, 0, 0, 0, 0, 0, 0},
      {{"qvr67xx", "0", "4", "0", "0", "0"}, -1, 0, 0, 0, 0, 0, 0, 0},
      {{"qvr67xx", "0", "1", "99", "0", "0"}, -1, 0, 0, 0, 0, 0, 0, 0},
      {{"qvr67xx", "0", "2", "0", "2", "0"}, -1, 0, 0, 0, 0, 0, 0, 0},
      {{"qvr67xx", "0", "3", "0", "0", "2"}, -1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Names the failing row. The stb value is not printed, so the second and third rows show the
    // same trace.
    SCOPED_TRACE(testing::Message() << c.s.platform << " output " << c.s.output << " hdmi " << c.s.hdmi
                                    << " composite " << c.s.composite << " component " << c.s.component);
    SetProps(c.s);
    EXPECT_EQ(qvr_display_system_init(), c.result);
    // The zeros in the refused rows are only fillers and are not compared.
    if (c.result != 0) continue;
    uint32_t lcdc, dw, dh, cw, ch;
    // Has to be an ASSERT: the five variables are uninitialised until the call succeeds.
    ASSERT_EQ(qvr_display_system_getRegion(&lcdc, &dw, &dh, &cw, &ch), 0);
    EXPECT_EQ(lcdc, c.lcdc);
    EXPECT_EQ(dw, c.dw);
    EXPECT_EQ(dh, c.dh);
    EXPECT_EQ(cw, c.cw);
    EXPECT_EQ(ch, c.ch);
    EXPECT_EQ(qvr_display_system_getFontSize(), c.font);
    EXPECT_DOUBLE_EQ(g_stDisplaySystemInfo.dRatioY, c.ratioY);
  }
  // Both messages were logged by refused rows of the loop above, those with hdmi 99 and output 4.
  EXPECT_TRUE(log.contains("Invalid hdmi_mode found (99)"));
  EXPECT_TRUE(log.contains("unknown output_mode(4)"));
  // The detected resolution stands in for 125.
  SetProps({"qvr67xx", "0", "1", "125", "0", "0"});
  // Set after SetProps and before the init that reads it; the value 4 leads to the 640-pixel width
  // checked below.
  property_set("persist.sys.hdmi_detected_res", "4");
  ASSERT_EQ(qvr_display_system_init(), 0);
  EXPECT_EQ(g_stDisplaySystemInfo.uiDispW, 640u);
}

// Follows two identical strings through the requests recorded by the fake driver, then moves the
// caption, then draws a text that is too tall.
TEST_F(DisplayTest, StringsAlternateBuffersAndRepositionShowsTheLast) {
  SetProps(kLcd);
  std::u16string text = u"\uc548\ub155\ud558\uc138\uc694";
  // Before the open, drawing is refused with -7.
  EXPECT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), 5), -7);
  ASSERT_EQ(qvr_display_open(), 0);
  ASSERT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), 5), 0);
  // The second draw is what brings the other buffer into use.
  ASSERT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), 5), 0);
  std::vector<uint32_t> updates;
  sim_ccfb_request region{};
  for (const sim_ccfb_request& r : Requests()) {
    if (r.req == SIM_CCFB_UPDATE) updates.push_back(r.words[0]);
    // Regions 32 pixels wide are left out, so region ends up as the last one set for the text
    // itself.
    if (r.req == SIM_CCFB_SET_REGION && r.words[4] != 32) region = r;
  }
  // The areas lie at equal steps of 2095792 bytes from the overlay base: first buffer, second
  // buffer, then the clear area at 2 * 2095792 = 4191584.
  const uint32_t base = Overlay(), clear = base + 4191584, second = base + 2095792;
  // Each string first shows the clear area and then its own buffer: the first string at base, the
  // second one step further.
  ASSERT_EQ(updates, (std::vector<uint32_t>{clear, base, clear, second}));
  // Bottom-centred with the 16-pixel margin, pitch = width.
  uint32_t w = region.words[4], h = region.words[5];
  EXPECT_EQ(region.words[0], 1u);
  EXPECT_EQ(region.words[2], (800 - w) / 2);
  // With the one-line height of 32 the top is 480 - 32 - 16 = 432.
  EXPECT_EQ(region.words[3], 480 - h - 16);
  EXPECT_EQ(region.words[7], w);
  EXPECT_EQ(h, 32u);  // one line at the display font size
  // Drops the requests so far, so the count of three below belongs to qvr_display_setPosition
  // alone.
  sim_ccfb_clear();
  ASSERT_EQ(qvr_display_setPosition(40), 0);
  std::vector<sim_ccfb_request> v = Requests();
  ASSERT_EQ(v.size(), 3u);
  // The new margin replaces the 16: 480 - 32 - 40 = 408.
  EXPECT_EQ(v[0].words[3], 480 - h - 40);
  EXPECT_EQ(v[1].req, (unsigned long)SIM_CCFB_ENABLE);
  // The update points at the buffer shown last, so moving a caption neither redraws it nor
  // switches buffers.
  EXPECT_EQ(v[2].words[0], second);
  // Text taller than the caption buffer: only whole lines that fit.
  std::u16string tall;
  // Forty lines of 32 pixels need 1280, far more than the 480 of the screen.
  for (int i = 0; i < 40; i++) tall += u"\uac00\n";
  sim_ccfb_clear();
  ASSERT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(tall.c_str()), (uint32_t)tall.size()), 0);
  for (const sim_ccfb_request& r : Requests())
    if (r.req == SIM_CCFB_SET_REGION && r.words[4] != 32) {
      // Integer division gives whole lines: 480 / 32 = 15 lines, which fill exactly 480 pixels.
      EXPECT_EQ(r.words[5], 480u / 32 * 32);
      // With the margin of 40 still set, 480 - 480 - 40 would be -40, so the top has to be held at
      // 0.
      EXPECT_EQ(r.words[3], 0u);  // never above the screen
    }
}

// A size outside the supported steps falls back to 24 instead of the nearest step: 30 gives 24,
// not 28 or 32.
TEST_F(DisplayTest, FontSizeSteps) {
  SetProps(kLcd);
  ASSERT_EQ(qvr_display_open(), 0);
  // The open adds 8 to the LCD's set-up size of 24.
  EXPECT_EQ(qvr_display_getFontSize(), 32u);
  struct Case {
    uint32_t asked, got;
  } cases[] = {{28, 28}, {32, 32}, {36, 36}, {40, 40}, {30, 24}, {0, 24}};
  for (const Case& c : cases) {
    qvr_display_setFontSize(c.asked);
    EXPECT_EQ(qvr_display_getFontSize(), c.got) << c.asked;
  }
  EXPECT_EQ(qvr_display_setOnoff(0), 0);
  EXPECT_EQ(Requests().back().req, (unsigned long)SIM_CCFB_DISABLE);
}

// Makes the open fail at different stages and checks that each failure returns its own code or log
// line and leaves the plane closed.
TEST_F(DisplayTest, RefusedOpenLeavesNothingBehind) {
  SetProps(kLcd);
  struct Case {
    unsigned kind;
    int result;
    const char* line;
  } cases[] = {{HU_DEV_OPEN, -7, "Error can't open /dev/ccfb"}, {HU_DEV_MMAP, -4, "Error mmap failed."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Armed for one failure only, so the second open in the same round succeeds without any reset.
    ASSERT_EQ(hu_dev_fail_next("/dev/ccfb", c.kind, EIO, 1), 0);
    EXPECT_EQ(qvr_display_open(), c.result);
    EXPECT_TRUE(log.contains(c.line));
    // -7 is the answer of a plane that is not open.
    EXPECT_EQ(qvr_display_setOnoff(1), -7);
    EXPECT_EQ(g_stDisplaySystemInfo.uiDispW, 0u);
    EXPECT_TRUE(Requests().empty());
    // Nothing left open: a second open works and closes cleanly.
    ASSERT_EQ(qvr_display_open(), 0);
    EXPECT_EQ(qvr_display_close(), 0);
    // The successful open and close may have recorded requests, which would break the next round's
    // check for an empty list.
    sim_ccfb_clear();
  }
  SetProps({"other", "0", "0", "0", "0", "0"});
  EXPECT_EQ(qvr_display_open(), -1);
  EXPECT_TRUE(log.contains("Error qvr_display_system_init(-1)"));
  // Without the font file the fonts fail.
  SetProps(kLcd);
  // The working properties are back in place, so the missing font is the only reason left to fail.
  // It comes last because the file is not restored within the test.
  std::filesystem::remove(hu::path(QVR_FONT_FACE));
  EXPECT_EQ(qvr_display_open(), -1);
  // The unknown platform also gives -1, so the log line is what tells the two failures apart.
  EXPECT_TRUE(log.contains("Error qvr_font_init"));
}

// Counts the descriptors of this process. The iterator's own descriptor is in every count, so it
// cancels out when two counts are compared.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// The open and the font init short of memory or descriptors: each answers
// its failure (or a whole plane / font), lets no exception out and keeps
// nothing: no FreeType library or face, no descriptor, no mapping, the
// plane's gate free.
TEST_F(DisplayTest, OpenAndFontInitShortOfMemoryOrDescriptorsKeepNothing) {
  SetProps(kLcd);
  const std::u16string text = u"\u5b57\u5e55";
  // run makes the call under test; checkAndClose receives its result, checks the state and closes
  // whatever was opened, so the next run starts from a closed state.
  struct Case {
    const char* name;
    std::function<int()> run;
    std::function<void(int r)> checkAndClose;
  } cases[] = {
      {"qvr_display_open", [] { return qvr_display_open(); },
       [&](int r) {
         if (r != 0) {
           // The code depends on the stage that ran short, so any of the three is accepted.
           EXPECT_TRUE(r == -1 || r == -7 || r == -4) << r;
           EXPECT_EQ(qvr_display_setOnoff(1), -7);
           EXPECT_EQ(g_stDisplaySystemInfo.uiDispW, 0u);
           // An advance of -1 shows that no face stayed loaded after the failure.
           EXPECT_EQ(qvr_FontFT_getAdvanceX(0x5b57), -1) << "font kept";
           EXPECT_TRUE(Requests().empty());
           return;
         }
         // A successful open has to be a usable one, so a string is really drawn before the close.
         EXPECT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), 2), 0);
         EXPECT_GT(qvr_FontFT_getAdvanceX(0x5b57), 0);
         EXPECT_EQ(qvr_display_close(), 0);
         sim_ccfb_clear();
       }},
      {"qvr_font_init", [] { return qvr_font_init(); },
       [](int r) {
         if (r != 0) {
           EXPECT_EQ(r, -1);
           EXPECT_EQ(qvr_FontFT_getAdvanceX(0x5b57), -1) << "font kept";
           return;
         }
         EXPECT_EQ(qvr_fontFT_setFontSize(24, 24), 0);
         EXPECT_GT(qvr_FontFT_getAdvanceX(0x5b57), 0);
         // Drawn in both render modes (mono, smooth).
         std::vector<uint16_t> px(32 * 32);
         ASSERT_EQ(qvr_fontDraw_setDestBuf(px.data()), 0);
         // Width, height and pitch are all 32, matching the pixel vector, and leave room for the
         // 24-pixel glyph.
         ASSERT_EQ(qvr_fontDraw_setDestRegion(32, 32, 32), 0);
         EXPECT_GT(qvr_fontFT_drawChar(0, 0x5b57, 0, 0), 0);
         EXPECT_GT(qvr_fontFT_drawChar(0x10, 0x5b57, 0, 0), 0);
         EXPECT_EQ(qvr_font_close(), 0);
       }},
  };
  // What the process keeps open once for good (the memory map's file) is
  // opened before the count.
  ASSERT_EQ(qvr_display_open(), 0);
  // Drawing once as well makes sure that anything first opened by a draw is already in the
  // baseline.
  ASSERT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), 2), 0);
  ASSERT_EQ(qvr_display_close(), 0);
  sim_ccfb_clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = OpenDescriptors();
    // Runs the call with allocations failing one after another; checkAndClose then handles both a
    // refusal and a call that coped with the failure.
    long made = hu::test::walk_failing_allocations(c.name, c.run, [&](long n, bool, int r) {
      SCOPED_TRACE(testing::Message() << "allocation " << n);
      c.checkAndClose(r);
      // Compared after checkAndClose, so a run that succeeded has given its descriptors back too.
      EXPECT_EQ(OpenDescriptors(), fds);
    });
    // Guards against a walk that met no allocation and so tested nothing.
    EXPECT_GT(made, 0);
    hu::test::walk_descriptor_limits(c.name, c.run, [&](int extra, int r) {
      SCOPED_TRACE(testing::Message() << extra << " descriptors free");
      c.checkAndClose(r);
      EXPECT_EQ(OpenDescriptors(), fds);
    });
    // Nothing held: it works again.
    EXPECT_EQ(c.run(), 0);
    c.checkAndClose(0);
  }
}

// RGB pixels of a PNG file; empty when it cannot be read.
std::vector<uint8_t> ReadPng(const std::string& path, uint32_t* w, uint32_t* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // libpng's simplified API needs the version set before this call. On any failure the function
  // returns before *w and *h are written.
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  // Asks libpng to convert to three bytes per pixel whatever the file holds. It must precede
  // PNG_IMAGE_SIZE, which computes the buffer size from the format.
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  *w = img.width;
  *h = img.height;
  return px;
}

// Regenerate after a FreeType or font change:
//   HU_UPDATE_GOLDEN=1 build/asan/bin/captiondisplay_tests --gtest_filter='*Golden*'
TEST_F(DisplayTest, GoldenTwoLineCaption) {
  SetProps(kLcd);
  std::string dir = root.dir() + "/png";
  std::filesystem::create_directories(dir);
  // Set before the caption is drawn, so that the fake driver writes the picture read back below.
  sim_ccfb_set_png_dir(dir.c_str());
  ASSERT_EQ(qvr_display_open(), 0);
  qvr_display_setFontSize(32);  // 24 + 8 on the LCD
  // The face has no ASCII glyphs: those characters take no room.
  std::u16string text = U("Hi ") + u"\uc548\ub155\ud558\uc138\uc694\n\u5b57\u5e55 \u30c6\u30b9\u30c8";
  ASSERT_EQ(qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), (uint32_t)text.size()), 0);
  std::string shown = sim_ccfb_last_png();
  ASSERT_FALSE(shown.empty());
  std::string golden = std::string(CAPTION_GOLDEN_DIR) + "/caption_lcd_two_lines.png";
  // Update mode replaces the reference and then skips, so a run that compared nothing is not
  // reported as passed.
  if (getenv("HU_UPDATE_GOLDEN")) {
    std::filesystem::copy_file(shown, golden, std::filesystem::copy_options::overwrite_existing);
    GTEST_SKIP() << "golden picture written to " << golden;
  }
  uint32_t gw = 0, gh = 0, sw = 0, sh = 0;
  std::vector<uint8_t> want = ReadPng(golden, &gw, &gh), got = ReadPng(shown, &sw, &sh);
  // Both reads must have worked before the comparison: two unreadable files would give two empty
  // vectors, which are equal.
  ASSERT_FALSE(want.empty()) << golden;
  ASSERT_FALSE(got.empty()) << shown;
  // Sizes are compared apart from the pixels, because 64 x 32 and 32 x 64 pictures have the same
  // number of bytes.
  EXPECT_EQ(sw, gw);
  EXPECT_EQ(sh, gh);
  EXPECT_EQ(sh, 64u);  // two lines
  EXPECT_TRUE(got == want) << "the caption differs from " << golden;
}

// The player's thread draws captions while the UI thread closes (and
// reopens) the plane: each string is drawn whole or refused (-7), never into
// a mapping the close took away.
TEST_F(DisplayTest, CloseWhileAStringIsDrawnOnAnotherThread) {
  SetProps(kLcd);
  std::u16string text;
  // Four lines make each draw longer, which gives the close a better chance of landing inside one.
  for (int i = 0; i < 4; i++) text += u"\uc548\ub155\ud558\uc138\uc694 \u5b57\u5e55 \u30c6\u30b9\u30c8\n";
  // The fixed seed repeats the same waits and spins in every run, though thread scheduling still
  // varies.
  std::mt19937 rng(162);
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(qvr_display_open(), 0);
    // done counts finished draws, after counts draws begun once the close had returned, and
    // strange keeps an unexpected result, with 0 meaning none.
    std::atomic<int> done{0}, strange{0}, after{0};
    std::atomic<bool> closed{false}, quit{false};
    std::thread player([&] {
      while (!quit.load()) {
        // Sampled before the draw. A draw that began before the close may rightly return 0, so
        // reading the flag afterwards would raise false alarms.
        const bool was_closed = closed.load();
        int r = qvr_display_displayString(reinterpret_cast<const uint16_t*>(text.c_str()), (uint32_t)text.size());
        if (r != 0 && r != -7) strange = r;
        if (was_closed) {
          // The offset keeps a wrongly successful draw visible: r = 0 is stored as 1000, where a
          // plain 0 would look like no error.
          if (r != -7) strange = 1000 + r;
          after++;
        }
        done++;
      }
    });
    // The close comes after 0, 1 or 2 finished draws; with 0 it may even run before the player's
    // first call.
    const int k = (int)(rng() % 3);
    // One limit of ten seconds shared by both waiting loops, so neither spins forever if the
    // player makes no progress.
    const int64_t deadline = hu_clock_monotonic_ns() + 10'000'000'000;
    while (done.load() < k && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
    // Shifts the close by up to 19999 turns to hit different points of a draw. The signal fence
    // emits no hardware barrier but keeps the compiler from removing the empty loop.
    for (unsigned spin = rng() % 20000; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(qvr_display_close(), 0);
    // Set only after the close has returned, so every draw that sees it must be refused.
    closed = true;
    while (after.load() < 1 && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
    quit = true;
    // The player uses this round's local atomics by reference, so it must end before they go out
    // of scope and before the next round reopens the plane.
    player.join();
    EXPECT_EQ(strange.load(), 0) << "round " << round;
  }
}

}  // namespace
