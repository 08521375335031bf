// caption-demo MOVIE PNG_DIR: plays the subtitle beside MOVIE onto the
// caption plane of a fake "/dev/ccfb" (output and resolution from the
// properties), one PNG of the shown buffer per frame under PNG_DIR (a system
// path), and prints each file's name.
#include <caption_display.h>
#include <captionui.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <sim_ccfb.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Code units of the frame's text in its character set.
static std::vector<uint16_t> Units(const uint8_t* text, uint32_t len, int charset) {
  std::vector<uint16_t> u;
  if (charset == CAPTION_CHARSET_UTF16LE) {
    // Low byte first, so 0x41 0x00 gives 0x0041. An odd byte at the end has no partner and is
    // dropped.
    for (uint32_t i = 0; i + 1 < len; i += 2) u.push_back((uint16_t)(text[i] | (text[i + 1] << 8)));
  } else if (charset == CAPTION_CHARSET_UTF8) {
    for (uint32_t i = 0; i < len;) {
      uint8_t b = text[i];
      // n is the number of bytes that follow the lead byte, and v starts with the lead's payload
      // bits. For E2 82 AC, n is 2 and v goes from 0x2 over 0x82 to 0x20AC.
      int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
      uint32_t v = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
      // The check against len keeps a sequence cut off at the end of the text from reading past
      // it.
      for (int k = 1; k <= n && i + k < len; k++) v = (v << 6) | (text[i + k] & 0x3F);
      // A value above 0xFFFF doesn't fit one unit, so U+FFFD takes its place.
      u.push_back(v > 0xFFFF ? 0xFFFD : (uint16_t)v);
      i += (uint32_t)n + 1;
    }
  } else {
    for (uint32_t i = 0; i < len; i++) u.push_back(text[i]);
  }
  // Ends the text with a zero unit, so even an empty text gives one element and data() can be
  // used. The caller takes this unit off the length again.
  u.push_back(0);
  return u;
}

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: caption-demo MOVIE PNG_DIR\n"
      "Plays the subtitle beside MOVIE onto the caption plane of a simulated\n"
      "\"/dev/ccfb\" and writes one PNG of the shown buffer per frame into PNG_DIR (an\n"
      "existing folder); both are system paths under HU_ROOT.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc < 3) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  std::string dir = hu::path(argv[2]);
  if (hu_usage_need_folder(argv[0], dir.c_str())) return 1;
  // The fake device has to be in place before the display opens it, and its PNG folder set before
  // the first frame is drawn.
  if (sim_ccfb_install() != 0) return 1;
  sim_ccfb_set_png_dir(dir.c_str());
  int r = qvr_display_open();
  printf("display open: %d\n", r);
  if (r != 0) return 1;
  if (qvrSubtitle_open(argv[1], 0) != 0) {
    printf("no subtitle beside %s\n", argv[1]);
    // The display is open from here on, so this early exit must close it too.
    qvr_display_close();
    return 1;
  }
  int charset = qvrSubtitle_getOutputTextCharacterSet();
  int frames = 0;
  for (;;) {
    uint32_t slot = 0, lines = 0, len = 0;
    int32_t start = 0, end = 0;
    uint8_t* text = nullptr;
    if (qvrSubtitle_getFrame(&slot, &start, &end, &lines, &len, &text) != 0) break;
    std::vector<uint16_t> u = Units(text, len, charset);
    r = qvr_display_displayString(u.data(), (uint32_t)u.size() - 1);
    const char* png = sim_ccfb_last_png();
    // The simulator gives the picture's full host path; skipping the root's length prints it as a
    // system path. An empty name means that no picture was written.
    printf("frame %d (%d-%d ms): display %d, %s\n", ++frames, start, end, r,
           *png ? png + strlen(hu_root()) : "no picture");
  }
  qvrSubtitle_close();
  qvr_display_close();
  printf("%d frames shown\n", frames);
  // An opened subtitle that shows no frame counts as a failure.
  return frames ? 0 : 1;
}
