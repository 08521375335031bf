// Fuzz target of the subtitle parsers: the first byte picks the format (SubRip,
// SubViewer, SSA or SAMI), the open flag and a seek time; the rest is the
// file beside the movie. Every frame is read, then again after the seek.
#include <captionui.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

static std::string s_dir;
static std::string s_root;

static void RemoveRoot() {
  qvrSubtitle_close();
  std::error_code ec;
  std::filesystem::remove_all(s_root, ec);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  char tmpl[] = "/tmp/hu-subfuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  s_root = tmpl;
  atexit(RemoveRoot);
  hu_set_root(tmpl);
  if (hu_mkdirs("/sdcard/movies", 0755) != 0) abort();
  s_dir = std::string(tmpl) + "/sdcard/movies/";
  return 0;
}

static void Drain() {
  for (int i = 0; i < 2000; i++) {
    uint32_t slot, lines, len;
    int32_t start, end;
    uint8_t* text;
    if (qvrSubtitle_getFrame(&slot, &start, &end, &lines, &len, &text) != 0) break;
    if (lines > 6 || len > 2048) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  uint8_t sel = data[0];
  static const char* const kNames[] = {"m.srt", "m.sub", "m.ssa", "m.smi"};
  const char* ext = kNames[sel & 3];
  for (const char* n : kNames) unlink((s_dir + n).c_str());
  FILE* f = fopen((s_dir + ext).c_str(), "wb");
  if (!f) abort();
  if (size > 1 && fwrite(data + 1, 1, size - 1, f) != size - 1) abort();
  fclose(f);
  if (qvrSubtitle_open("/sdcard/movies/m.avi", (sel & 4) ? 1 : 0) == 0) {
    Drain();
    qvrSubtitle_seek((int32_t)(sel >> 3) * 1000);
    Drain();
  }
  qvrSubtitle_close();
  return 0;
}
