#pragma once
// Drives QVR_TS_MUX the way its callers do: open records with the standard
// allocator and the C file functions, programs, streams and frames.
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tsmux.h"
#include "tsmux_host.h"
#include "ts_reader.h"

namespace tstest {

inline tsm_open_record open_record(const char* file, uint32_t mode, uint32_t flags, uint32_t psi_ms) {
  tsm_open_record o = tsmhost::open_record(file, mode, flags, psi_ms);
  o.cache_size = 0x40000;
  return o;
}

// The Wi-Fi Display configuration: memory output, single program, PCR on the
// video stream, PSI every 200 ms.
constexpr uint32_t kWfdFlags = 0x100204;

struct Mux {
  void* h = nullptr;
  tsm_open_output oo{};
  uintptr_t video = 0, audio = 0;

  bool open(tsm_open_record o) { return QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo) == 1 && (h = oo.handle); }
  uintptr_t program() {
    tsm_program_record p{0};
    tsm_id_output id{};
    EXPECT_EQ(1, QVR_TS_MUX(TSM_OP_ADD_PROGRAM, h, &p, &id));
    return id.id;
  }
  int32_t stream(uintptr_t prog, uint32_t kind, tsm_descriptor* d, uintptr_t* id_out) {
    tsm_stream_record s{prog, kind, kind == TSM_KIND_H264 ? 1u : 0u, d};
    tsm_id_output id{};
    int32_t r = QVR_TS_MUX(TSM_OP_ADD_STREAM, h, &s, &id);
    if (id_out) *id_out = id.id;
    return r;
  }
  int32_t write(uintptr_t sid, const Frame& f, tsm_write_output* o, bool restart = false) {
    tsm_frame_record r{};
    r.restart = restart ? 1 : 0;
    r.stream_id = sid;
    r.length = f.bytes.size();
    r.data = f.bytes.data();
    r.time_ms = f.ms;
    r.pcr_ms = f.ms;
    r.key = f.key;
    return QVR_TS_MUX(TSM_OP_WRITE, h, &r, o);
  }
  int32_t err() { return QVR_TS_MUX(TSM_OP_LAST_ERROR, h, nullptr, nullptr); }
  void close() {
    if (h) QVR_TS_MUX(TSM_OP_CLOSE, h, nullptr, nullptr);
    h = nullptr;
  }
  ~Mux() { close(); }
};

// Video and audio frames in time order, as the muxer component sees them.
struct Item {
  bool video;
  const Frame* f;
};
inline std::vector<Item> interleave(const Media& m, uint32_t until_ms = UINT32_MAX, uint32_t from_ms = 0) {
  std::vector<Item> out;
  size_t v = 0, a = 0;
  while (v < m.video.size() || a < m.audio.size()) {
    bool take_v = a >= m.audio.size() || (v < m.video.size() && m.video[v].ms <= m.audio[a].ms);
    const Frame* f = take_v ? &m.video[v++] : &m.audio[a++];
    if (f->ms >= from_ms && f->ms < until_ms) out.push_back({take_v, f});
  }
  return out;
}

// One ffmpeg run per test binary: the clips are the same for every test.
struct ClipDir {
  std::string dir;
  ClipDir() {
    char tmpl[] = "/tmp/hu-tsclips-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ClipDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
inline const Media& media() {
  static ClipDir clips;
  static Media m = make_media(clips.dir);
  return m;
}

}  // namespace tstest
