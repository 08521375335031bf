// The append reader over arbitrary recordings: the first byte picks the
// packet size, the rest is the file that a recording continues.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tsmux.h"

namespace {

void* c_fopen(const char* n, const char* m) { return fopen(n, m); }
size_t c_fread(void* b, size_t s, size_t c, void* f) { return fread(b, s, c, (FILE*)f); }
size_t c_fwrite(const void* b, size_t s, size_t c, void* f) { return fwrite(b, s, c, (FILE*)f); }
int c_fseek(void* f, int32_t o, int w) { return fseek((FILE*)f, o, w); }
int32_t c_ftell(void* f) { return (int32_t)ftell((FILE*)f); }
int c_fclose(void* f) { return fclose((FILE*)f); }
int c_feof(void* f) { return feof((FILE*)f); }
int c_fflush(void* f) { return fflush((FILE*)f); }
int c_fseek64(void* f, int64_t o, int w) { return fseeko((FILE*)f, o, w); }
int64_t c_ftell64(void* f) { return ftello((FILE*)f); }

const std::string& scratch_file() {
  static std::string path = [] {
    char tmpl[] = "/tmp/hu-tsmux-fuzz-XXXXXX";
    char* dir = mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp") + "/rec.ts";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& path = scratch_file();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  tsm_open_record o{};
  o.file_name = path.c_str();
  o.packet_mode = data[0] & 1;
  o.flags = TSM_FLAG_SINGLE_PROGRAM | TSM_FLAG_PCR_VIDEO | TSM_FLAG_APPEND;
  o.psi_interval_ms = 200;
  o.alloc = malloc;
  o.free = free;
  o.compare = memcmp;
  o.copy = memcpy;
  o.handed_on = (void*)memmove;
  o.fill = memset;
  o.realloc = realloc;
  o.fopen = (void*)c_fopen;
  o.fread = (void*)c_fread;
  o.fwrite = (void*)c_fwrite;
  o.fseek = (void*)c_fseek;
  o.ftell = (void*)c_ftell;
  o.fclose = (void*)c_fclose;
  o.feof = (void*)c_feof;
  o.fflush = (void*)c_fflush;
  o.fseek64 = (void*)c_fseek64;
  o.ftell64 = (void*)c_ftell64;
  tsm_open_output oo{};
  if (QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo) != 1) return 0;
  // Continue every restored stream once, then close (trailer included).
  static const uint8_t frame[] = {0, 0, 0, 1, 9, 0xF0};
  for (uintptr_t p = 0; p < oo.append_count; p++)
    for (uintptr_t s = 0; s < oo.append[p].stream_count; s++) {
      const tsm_append_stream& st = oo.append[p].streams[s];
      tsm_frame_record r{st.stream_id, sizeof frame, frame, st.last_time_ms + 40, st.last_time_ms + 40, 1, {}};
      QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &r, nullptr);
    }
  QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
  return 0;
}
