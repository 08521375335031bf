// subtitle-demo MOVIE [SEEK_MS]: opens the subtitle beside MOVIE and prints
// every frame (slot, times, lines, text); with SEEK_MS it seeks there first.
#include <captionui.h>
#include <hu/usage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PrintText(const uint8_t* text, uint32_t len, int charset) {
  printf("  text:");
  if (charset == CAPTION_CHARSET_UTF16LE) {
    // ASCII shown as is, other code units as U+XXXX, line breaks as " | "
    for (uint32_t i = 0; i + 1 < len; i += 2) {
      unsigned u = text[i] | (text[i + 1] << 8);
      if (u == 0x0A) printf(" | ");
      else if (u >= 0x20 && u < 0x7F) putchar((int)u);
      else printf("<U+%04X>", u);
    }
  } else {
    // In the other character sets the bytes go out unchanged, line feeds excepted, so how they
    // look depends on the terminal.
    for (uint32_t i = 0; i < len; i++) {
      if (text[i] == 0x0A) printf(" | ");
      else putchar(text[i]);
    }
  }
  putchar('\n');
}

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: subtitle-demo MOVIE [SEEK_MS]\n"
      "Opens the subtitle file beside MOVIE (a system path under HU_ROOT) and prints\n"
      "every frame: slot, times, lines, text; with SEEK_MS it seeks there first.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 2) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  if (argc > 2) {
    char* end = nullptr;
    const long ms = strtol(argv[2], &end, 10);
    // Refuses text without digits, anything after the number ("12x" stops at the x), negative
    // values and those beyond a signed 32-bit time. This comes before the open, so a bad argument
    // prints no result for the movie.
    if (end == argv[2] || *end || ms < 0 || ms > 0x7FFFFFFF) {
      fprintf(stderr, "subtitle-demo: SEEK_MS '%s' is not a time in milliseconds\n", argv[2]);
      return 2;
    }
  }
  int r = qvrSubtitle_open(argv[1], 0);
  printf("open %s: %d\n", argv[1], r);
  if (r != 0) return 1;
  int charset = qvrSubtitle_getOutputTextCharacterSet();
  uint32_t classes = 0;
  qvrSubtitle_getClassNums(&classes);
  printf("character set %d, classes %u\n", charset, classes);
  // atoi is enough here because the same text passed the check above and fits an int. The seek
  // must come before the first getFrame to decide where the listing starts; its result is printed,
  // and the listing goes on whatever it is.
  if (argc > 2) printf("seek %s: %d\n", argv[2], qvrSubtitle_seek(atoi(argv[2])));
  int frames = 0;
  for (;;) {
    uint32_t slot = 0, lines = 0, len = 0;
    int32_t start = 0, end = 0;
    uint8_t* text = nullptr;
    // Any result but 0 ends the loop, so the end of the file and a failure look the same in the
    // output.
    if (qvrSubtitle_getFrame(&slot, &start, &end, &lines, &len, &text) != 0) break;
    printf("frame %d: slot %u, %d-%d ms, %u lines, %u bytes\n", ++frames, slot, start, end, lines, len);
    PrintText(text, len, charset);
  }
  printf("%d frames\n", frames);
  qvrSubtitle_close();
  // A file that opens but holds no frame still ends with 0; the line above then says "0 frames".
  return 0;
}
