// The append reader over arbitrary recordings: the first byte picks the
// packet size, the rest is the file that a recording continues.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tsmux.h"
#include "tsmux_host.h"

namespace {

const std::string& scratch_file() {
  static std::string path = [] {
    char tmpl[] = "/tmp/hu-tsmux-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    // The scratch folder goes with the run.
    static const std::string dir = tmpl;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir + "/rec.ts";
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
  tsm_open_record o = tsmhost::open_record(path.c_str(), data[0] & 1,
                                           TSM_FLAG_SINGLE_PROGRAM | TSM_FLAG_PCR_VIDEO | TSM_FLAG_APPEND, 200);
  tsm_open_output oo{};
  if (QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo) != 1) return 0;
  // Continue every restored stream once, then close (trailer included).
  static const uint8_t frame[] = {0, 0, 0, 1, 9, 0xF0};
  for (uintptr_t p = 0; p < oo.append_count; p++)
    for (uintptr_t s = 0; s < oo.append[p].stream_count; s++) {
      const tsm_append_stream& st = oo.append[p].streams[s];
      tsm_frame_record r{st.stream_id, sizeof frame, frame, st.last_time_ms + 40, st.last_time_ms + 40, 1, 0, 0, 0};
      QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &r, nullptr);
    }
  QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
  return 0;
}
