#pragma once
// A path root holding the platform font, the fake "/dev/ccfb" and helpers
// to look at drawn pixels.
#include <caption_display.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <sim_ccfb.h>

#include <filesystem>
#include <string>
#include <vector>

namespace display_test {

// The font of the Debian package, as the system keeps it.
inline const char* kPackageFont = "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf";

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::log_set_stderr(false);
    ASSERT_EQ(hu_mkdirs("/system/fonts", 0755), 0);
    std::filesystem::copy_file(kPackageFont, hu::path(QVR_FONT_FACE));
    ASSERT_EQ(sim_ccfb_install(), 0);
  }
  void TearDown() override {
    qvr_display_close();
    sim_ccfb_set_png_dir(nullptr);
    sim_ccfb_uninstall();
    hu::log_set_stderr(true);
  }
  std::vector<sim_ccfb_request> Requests() {
    std::vector<sim_ccfb_request> v(sim_ccfb_requests(nullptr, 0));
    sim_ccfb_requests(v.data(), v.size());
    return v;
  }

  hu::test::TempRoot root;
  hu::LogCapture log;
};

// Bounding box of pixels different from bg in a w x h buffer at pitch.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
inline Box Ink(const uint16_t* px, int x, int y, int w, int h, int pitch, uint16_t bg = 0) {
  Box b;
  for (int j = y; j < y + h; j++)
    for (int i = x; i < x + w; i++)
      if (px[j * pitch + i] != bg) {
        b.x0 = std::min(b.x0, i), b.y0 = std::min(b.y0, j);
        b.x1 = std::max(b.x1, i), b.y1 = std::max(b.y1, j);
      }
  return b;
}

inline std::u16string U(const char* s) {
  std::u16string u;
  for (; *s; s++) u.push_back((unsigned char)*s);
  return u;
}

}  // namespace display_test
