#pragma once
// Subtitle files under a fresh path root beside "/sdcard/movies/m.avi", read
// back through the player's interface.
#include <caption_parser.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <fstream>
#include <string>
#include <vector>

namespace subtitle_test {

inline const char* kMovie = "/sdcard/movies/m.avi";

struct Frame {
  uint32_t slot = 0;
  int32_t start = 0, end = 0;
  uint32_t lines = 0;
  std::string text;  // output bytes as they are
};

// UTF-16 code units of an ASCII/Latin-1 text.
inline std::u16string U(const std::string& s) {
  std::u16string u;
  for (unsigned char c : s) u.push_back(c);
  return u;
}

class SubtitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::log_set_stderr(false);
    ASSERT_EQ(hu_mkdirs("/sdcard/movies", 0755), 0);
  }
  void TearDown() override {
    qvrSubtitle_close();
    hu::log_set_stderr(true);
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream f(root.dir() + "/sdcard/movies/" + name, std::ios::binary);
    f << bytes;
  }
  int Open(int flag = 0) { return qvrSubtitle_open(kMovie, flag); }
  bool Next(Frame* f) {
    uint8_t* text = nullptr;
    uint32_t len = 0;
    if (qvrSubtitle_getFrame(&f->slot, &f->start, &f->end, &f->lines, &len, &text) != 0) return false;
    f->text.assign(reinterpret_cast<const char*>(text), len);
    return true;
  }
  std::vector<Frame> All() {
    std::vector<Frame> v;
    Frame f;
    while (v.size() < 10000 && Next(&f)) v.push_back(f);
    return v;
  }
  // Units of line i of slot 0 as laid out.
  std::u16string Line(uint32_t i) {
    const CaptionLineBuffer& lb = g_astCaptionLineBuffer[0];
    return std::u16string(reinterpret_cast<const char16_t*>(lb.pusBuffer + lb.astLine[i].uiStart),
                          lb.astLine[i].uiLength);
  }

  hu::test::TempRoot root;
  hu::LogCapture log;
};

}  // namespace subtitle_test
