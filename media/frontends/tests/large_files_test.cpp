// Files past 2 GiB through every reader and the recorder, with a host record
// that has the 64-bit seek and tell and with one that has only the 32-bit
// pair, which acts as a 32-bit C library's (the tell answers -1 past
// 2^31-1; the seek refuses a position past it, or moves there all the
// same). Either a reader reads the file right, or it refuses it at open, or
// it reads forward until the first position it cannot reach and says so:
// never a packet cut short, never the end of a file it has not reached, and
// a recorder never continues a recording it cannot read the end of from 0.
// The files are sparse: a small real stream at the start and, where the
// container can say where it goes on, another one past 2 GiB.
#include <dmx_records.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>
#include <mpg_dmx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "media_files.h"
#include "tsmux.h"
#include "tsmux_host.h"

using mediatest::media;
using mediatest::read_file;

namespace {

// Where the stream at the end starts: past 2^31-1 by a MiB.
constexpr int64_t kPast = (1LL << 31) + (1 << 20);
constexpr int64_t kLate = 1000000;  // ms: the streams at the end are 1000 s later

int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

// A sparse file: pieces written where they go, nothing between.
class Sparse {
 public:
  explicit Sparse(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~Sparse() { close(fd_); }
  void put(int64_t at, const uint8_t* p, size_t n) { EXPECT_EQ(pwrite(fd_, p, n, at), (ssize_t)n); }
  void put(int64_t at, const std::vector<uint8_t>& b) { put(at, b.data(), b.size()); }
  void size(int64_t n) { EXPECT_EQ(ftruncate(fd_, n), 0); }

 private:
  int fd_;
};

int64_t file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---- the files -------------------------------------------------------------

// A stream, and the same stream 1000 s later past 2 GiB: TS, program stream.
std::string start_and_late(const std::string& dir, const char* name, const char* late, int64_t align) {
  std::string p = dir + "/big-" + name;
  Sparse f(p);
  f.put(0, read_file(media(name)));
  auto b = read_file(media(late));
  int64_t at = round_up(kPast, align);
  f.put(at, b);
  f.size(at + (int64_t)b.size());
  return p;
}
std::string ts_file(const std::string& dir) { return start_and_late(dir, "h264_aac.ts", "h264_aac_late.ts", 188); }
std::string mpg_file(const std::string& dir) {
  return start_and_late(dir, "mpeg2_mp2.mpg", "mpeg2_mp2_late.mpg", 2048);
}

// The stream, then nothing to past 2 GiB (a RIFF or a segment of its own
// size says nothing of what follows).
std::string tail_file(const std::string& dir, const char* name) {
  std::string p = dir + "/big-" + name;
  Sparse f(p);
  f.put(0, read_file(media(name)));
  f.size(kPast);
  return p;
}
std::string avi_file(const std::string& dir) { return tail_file(dir, "mpeg4_mp3.avi"); }
std::string webm_file(const std::string& dir) { return tail_file(dir, "vp8_vorbis.webm"); }

// FLV: the tags, script tags of 16 MiB to past 2 GiB, then the same tags
// 1000 s later.
std::string flv_file(const std::string& dir) {
  std::string p = dir + "/big.flv";
  Sparse f(p);
  auto a = read_file(media("h264_aac.flv"));
  f.put(0, a);
  uint32_t last = 0;
  std::vector<uint8_t> late(a.begin() + 13, a.end());
  for (size_t at = 0; at + 11 <= late.size(); at += 15 + be(&late[at + 1], 3)) {
    uint8_t* t = &late[at + 4];
    last = be(t, 3) | (uint32_t)t[3] << 24;
    uint32_t ts = last + (uint32_t)kLate;
    put_be(t, ts & 0xFFFFFF, 3);
    t[3] = (uint8_t)(ts >> 24);
  }
  const uint32_t body = 0xFFFFF0;
  int64_t at = (int64_t)a.size();
  while (at < kPast) {
    uint8_t head[11] = {18};
    put_be(head + 1, body, 3);
    put_be(head + 4, last & 0xFFFFFF, 3);
    uint8_t prev[4];
    put_be(prev, 11 + body, 4);
    f.put(at, head, sizeof head);
    f.put(at + 11 + body, prev, sizeof prev);
    at += 15 + body;
  }
  f.put(at, late);
  f.size(at + (int64_t)late.size());
  return p;
}

// An EBML Void element of `total` bytes (8-byte size).
std::vector<uint8_t> mkv_void_head(int64_t total) {
  std::vector<uint8_t> v(9);
  v[0] = 0xEC;
  v[1] = 0x01;
  put_be(&v[2], (uint64_t)(total - 9), 7);
  return v;
}

size_t first_cluster(const std::vector<uint8_t>& d) {
  const uint8_t id[4] = {0x1F, 0x43, 0xB6, 0x75};
  return (size_t)(std::search(d.begin(), d.end(), id, id + 4) - d.begin());
}

// Matroska of unknown segment size: headers, the clusters (at the start, or
// with `below` ending just below 2^31), a Void to past 2 GiB, then the
// clusters of the same stream 1000 s later.
std::string mkv_file(const std::string& dir, bool below) {
  std::string p = dir + (below ? "/below.mkv" : "/big.mkv");
  Sparse f(p);
  auto a = read_file(media("nocues.mkv"));
  auto b = read_file(media("nocues_late.mkv"));
  size_t ac = first_cluster(a), bc = first_cluster(b);
  std::vector<uint8_t> clusters(a.begin() + (long)ac, a.end());
  f.put(0, a.data(), ac);
  int64_t at = (int64_t)ac;
  if (below) {
    int64_t to = (1LL << 31) - (1 << 16) - (int64_t)clusters.size();
    f.put(at, mkv_void_head(to - at));
    at = to;
  }
  f.put(at, clusters);
  at += (int64_t)clusters.size();
  f.put(at, mkv_void_head(kPast - at));
  f.put(kPast, b.data() + bc, b.size() - bc);
  f.size(kPast + (int64_t)(b.size() - bc));
  return p;
}
std::string mkv_start(const std::string& dir) { return mkv_file(dir, false); }
std::string mkv_below(const std::string& dir) { return mkv_file(dir, true); }

// MP4 boxes: calls fn(type, offset, size, header) for every box, descending
// into the containers.
void boxes(std::vector<uint8_t>& d, size_t from, size_t to,
           const std::function<void(const char*, size_t, size_t, size_t)>& fn) {
  for (size_t at = from; at + 8 <= to;) {
    size_t size = be(&d[at], 4), head = 8;
    if (size == 1) size = (size_t)((uint64_t)be(&d[at + 8], 4) << 32 | be(&d[at + 12], 4)), head = 16;
    if (size < head || at + size > to) return;
    char type[5] = {};
    std::memcpy(type, &d[at + 4], 4);
    fn(type, at, size, head);
    for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "moof", "traf", "mfra"})
      if (std::strcmp(type, c) == 0) boxes(d, at + head, at + size, fn);
    at += size;
  }
}

// MP4 with its index at the start: the samples of the second half of the
// media data moved past 2 GiB, the chunk offsets after them with them.
std::string mp4_file(const std::string& dir) {
  std::string p = dir + "/big.mp4";
  auto d = read_file(media("h264_aac.mp4"));
  size_t mdat = 0, mdat_size = 0;
  std::vector<size_t> stco;
  boxes(d, 0, d.size(), [&](const char* t, size_t at, size_t size, size_t) {
    if (!std::strcmp(t, "mdat")) mdat = at, mdat_size = size;
    if (!std::strcmp(t, "stco")) stco.push_back(at);
  });
  EXPECT_TRUE(mdat && !stco.empty());
  uint32_t split = UINT32_MAX;  // the first chunk in the second half
  for (size_t s : stco)
    for (uint32_t i = 0, n = be(&d[s + 12], 4); i < n; i++) {
      uint32_t off = be(&d[s + 16 + 4 * i], 4);
      if (off >= mdat + mdat_size / 2 && off < split) split = off;
    }
  int64_t gap = kPast - split;
  for (size_t s : stco)
    for (uint32_t i = 0, n = be(&d[s + 12], 4); i < n; i++) {
      uint8_t* e = &d[s + 16 + 4 * i];
      if (be(e, 4) >= split) put_be(e, be(e, 4) + (uint64_t)gap, 4);
    }
  put_be(&d[mdat], mdat_size + (uint64_t)gap, 4);
  Sparse f(p);
  f.put(0, d.data(), split);
  f.put(kPast, d.data() + split, d.size() - split);
  f.size(kPast + (int64_t)(d.size() - split));
  return p;
}

// Fragmented MP4: the first fragment at the start, a free box to past 2 GiB,
// then the second fragment (its base offset and its entry in the fragment
// index moved with it).
std::string frag_file(const std::string& dir) {
  std::string p = dir + "/big-frag.mp4";
  auto d = read_file(media("h264_aac_frag.mp4"));
  std::vector<size_t> moofs, tfhds, tfras;
  boxes(d, 0, d.size(), [&](const char* t, size_t at, size_t, size_t) {
    if (!std::strcmp(t, "moof")) moofs.push_back(at);
    if (!std::strcmp(t, "tfhd")) tfhds.push_back(at);
    if (!std::strcmp(t, "tfra")) tfras.push_back(at);
  });
  EXPECT_GE(moofs.size(), 2u);
  size_t split = moofs[1];
  uint64_t gap = (uint64_t)(kPast - (int64_t)split);
  auto move64 = [&](uint8_t* e) {
    uint64_t v = (uint64_t)be(e, 4) << 32 | be(e + 4, 4);
    if (v >= split) put_be(e, v + gap, 8);
  };
  for (size_t t : tfhds)
    if (t > split && (be(&d[t + 8], 4) & 1)) move64(&d[t + 16]);  // base data offset
  for (size_t t : tfras) {
    bool wide = d[t + 8] == 1;
    uint32_t sizes = be(&d[t + 16], 4);
    size_t entry = 4 * ((sizes >> 4 & 3) + 1 + (sizes >> 2 & 3) + 1 + (sizes & 3) + 1) + (wide ? 16 : 8);
    uint32_t n = be(&d[t + 20], 4);
    for (uint32_t i = 0; i < n; i++) {
      uint8_t* e = &d[t + 24 + i * entry + (wide ? 8 : 4)];
      if (wide) move64(e);
      else if (be(e, 4) >= split) put_be(e, be(e, 4) + gap, 4);
    }
  }
  Sparse f(p);
  f.put(0, d.data(), split);
  uint8_t free_box[8];
  put_be(free_box, gap, 4);
  std::memcpy(free_box + 4, "free", 4);
  f.put((int64_t)split, free_box, sizeof free_box);
  f.put(kPast, d.data() + split, d.size() - split);
  f.size(kPast + (int64_t)(d.size() - split));
  return p;
}

// A recording of the muxer's own, then another one (1 s later) past 2 GiB:
// the file's last trailer is the second's.
constexpr uint32_t kRecFlags = 0x100004;  // single program, PCR on video
void record(const std::string& path, uint32_t from_ms, uint32_t* last_v, uint32_t* last_a) {
  tsm_open_record o = tsmhost::open_record(path.c_str(), 0, kRecFlags, 200);
  tsm_open_output oo{};
  ASSERT_EQ(QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo), 1);
  tsm_program_record pr{0};
  tsm_id_output id{};
  ASSERT_EQ(QVR_TS_MUX(TSM_OP_ADD_PROGRAM, oo.handle, &pr, &id), 1);
  uintptr_t ids[2];
  for (int k = 0; k < 2; k++) {
    tsm_stream_record s{id.id, k ? (uint32_t)TSM_KIND_AAC : (uint32_t)TSM_KIND_H264, k ? 0u : 1u, nullptr};
    tsm_id_output sid{};
    ASSERT_EQ(QVR_TS_MUX(TSM_OP_ADD_STREAM, oo.handle, &s, &sid), 1);
    ids[k] = sid.id;
  }
  std::vector<uint8_t> video(300, 0x11), audio(60, 0x22);
  video[3] = 1, video[4] = 0x65;
  for (uint32_t ms = from_ms; ms < from_ms + 1000; ms += 20) {
    bool v = ms % 40 == 0;
    tsm_frame_record r{};
    r.stream_id = ids[v ? 0 : 1];
    r.length = v ? video.size() : audio.size();
    r.data = v ? video.data() : audio.data();
    r.time_ms = r.pcr_ms = ms;
    r.key = v && ms % 400 == 0;
    ASSERT_EQ(QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &r, nullptr), 1);
    *(v ? last_v : last_a) = ms;
  }
  QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
}

uint32_t g_rec_last_v, g_rec_last_a;  // the second recording's last times
std::string rec_file(const std::string& dir) {
  std::string a = dir + "/rec-a.ts", b = dir + "/rec-b.ts", p = dir + "/big-rec.ts";
  uint32_t v, x;
  record(a, 0, &v, &x);
  record(b, 1000, &g_rec_last_v, &g_rec_last_a);
  Sparse f(p);
  f.put(0, read_file(a));
  auto late = read_file(b);
  int64_t at = round_up(kPast, 188);
  f.put(at, late);
  f.size(at + (int64_t)late.size());
  return p;
}

// ---- the readers -------------------------------------------------------------

struct Packet {
  int stream;  // as in the packet lists: 0 video, 1 audio
  int64_t ms;
  uint32_t size;
  uint32_t sum;
};

struct Outcome {
  int32_t open = 0;  // 0: opened; else the reader's code
  int64_t duration_ms = -1;
  std::vector<Packet> packets;
  int32_t stop = 0;  // the code that ended reading (0: read all wanted)
  bool stop_is_end = false;
};

Packet packet(int stream, int64_t ms, const uint8_t* d, size_t n) {
  return {stream, ms, (uint32_t)n, mediatest::packet_sum(d, n)};
}

Outcome read_ts(mediahost::Host& host, const std::string& path, uint32_t, size_t want) {
  Outcome o;
  ts_open_record rec{};
  rec.name = path.c_str();
  rec.host = host.common();
  ts_open_out out{};
  if (QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out) != 1) {
    o.open = g_tsd_lLastError;
    EXPECT_EQ(out.instance, nullptr);
    return o;
  }
  o.duration_ms = (int64_t)out.duration_ms;
  while (o.packets.size() < want) {
    dmx_packet_out p{};
    if (QVR_TS_DMX(TS_OP_GET_PACKET, out.instance, nullptr, &p) != 1) {
      o.stop = QVR_TS_DMX(TS_OP_LAST_ERROR, out.instance, nullptr, nullptr);
      o.stop_is_end = o.stop == -1010;
      break;
    }
    o.packets.push_back(packet((int)p.stream, p.time_ms, p.data, p.size));
  }
  EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, out.instance, nullptr, nullptr), 1);
  return o;
}

Outcome read_avi(mediahost::Host& host, const std::string& path, uint32_t, size_t want) {
  Outcome o;
  avi_open_record rec{};
  rec.host = host.common();
  rec.name = path.c_str();
  avi_open_out out{};
  void* inst = nullptr;
  if (QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out) != 0) {
    o.open = QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr);
    EXPECT_EQ(inst, nullptr);
    return o;
  }
  o.duration_ms = (int64_t)out.duration_ms;
  while (o.packets.size() < want) {
    dmx_packet_out p{};
    if (QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p) != 0) {
      o.stop = QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr);
      o.stop_is_end = o.stop == -2003;
      break;
    }
    o.packets.push_back(packet(p.stream == 10 ? 0 : 1, p.time_ms, p.data, p.size));
  }
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  return o;
}

Outcome read_flv(mediahost::Host& host, const std::string& path, uint32_t, size_t want) {
  Outcome o;
  flv_open_record rec{};
  rec.host = host.common();
  rec.name = path.c_str();
  flv_open_out out{};
  void* inst = nullptr;
  if (QVR_FLV_DMX(MEDIA_OP_OPEN, &inst, &rec, &out) != 0) {
    o.open = QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr);
    EXPECT_EQ(inst, nullptr);
    return o;
  }
  o.duration_ms = (int64_t)out.duration_ms;
  while (o.packets.size() < want) {
    flv_packet_out p{};
    if (QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p) != 0) {
      o.stop = QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr);
      o.stop_is_end = o.stop == -10002;
      break;
    }
    o.packets.push_back(packet((int)p.kind - 1, (int64_t)p.time_ms, p.data, p.size));
  }
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  return o;
}

Outcome read_mkv(mediahost::Host& host, const std::string& path, uint32_t options, size_t want) {
  Outcome o;
  mkv_open_record rec{};
  rec.host = host.common();
  rec.name = const_cast<char*>(path.c_str());
  rec.options = options;
  mkv_open_out out{};
  void* inst = nullptr;
  int32_t r = QVR_MKV_DMX(MEDIA_OP_OPEN, &inst, &rec, &out);
  if (r == 0) {
    o.duration_ms = (int64_t)out.info->duration_ms;
    while (o.packets.size() < want) {
      mkv_packet_out p{};
      uintptr_t in[3] = {0, 0, 0};
      int32_t g = QVR_MKV_DMX(MEDIA_OP_GET_PACKET, &inst, in, &p);
      if (g != 0) {
        o.stop = g;
        o.stop_is_end = g == -2;
        break;
      }
      o.packets.push_back(packet((int)p.kind - 1, p.time_ms, p.data, p.size));
    }
  } else {
    o.open = r;
  }
  EXPECT_EQ(QVR_MKV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);  // a failed open leaves it too
  return o;
}

// Video, then audio, each until it ends or fails.
Outcome read_mp4(mediahost::Host& host, const std::string& path, uint32_t options, size_t want) {
  Outcome o;
  mp4_open_record rec{};
  rec.host = host.mp4();
  rec.name = path.c_str();
  rec.opt[3] = options & 0x08;  // the file size is not probed
  mp4_info_record info{};
  void* inst = nullptr;
  int32_t r = QVR_MP4_DMX(MEDIA_OP_OPEN, &inst, &rec, &info);
  if (r != 0) {
    o.open = r;
    EXPECT_EQ(inst, nullptr);
    return o;
  }
  o.duration_ms = (int64_t)info.w[MP4I_DURATION];
  for (uintptr_t kind : {1u, 2u}) {
    while (o.packets.size() < want) {
      uintptr_t in[3] = {0, 0, kind};
      mp4_packet_out p{};
      int32_t g = QVR_MP4_DMX(MEDIA_OP_GET_PACKET, &inst, in, &p);
      if (g != 0) {
        o.stop = gMp4DmxLastErrorCode;
        o.stop_is_end = o.stop == -27010;
        break;
      }
      o.packets.push_back(packet((int)kind - 1, (int64_t)((uint64_t)p.time_hi << 32 | p.time_lo), p.data, p.size));
    }
    if (!o.stop_is_end) break;
  }
  EXPECT_EQ(QVR_MP4_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  return o;
}

// The units of the first video stream.
Outcome read_mpg(mediahost::Host& host, const std::string& path, uint32_t, size_t want) {
  Outcome o;
  media_ps_host_record ps = host.ps();
  mpg_open_record rec{};
  rec.host = &ps;
  rec.file = host.open_file(path, "rb");
  mpg_open_out out{};
  void* inst = nullptr;
  int32_t r = QVR_MPG_DEC(MEDIA_OP_OPEN, &inst, &rec, &out);
  if (r != 0) {
    o.open = r;
    EXPECT_EQ(inst, nullptr);
    host.close_file(rec.file);  // the player keeps its file when the open fails
    return o;
  }
  o.duration_ms = (int64_t)out.duration_ms;
  std::vector<uint8_t> buf(1 << 20);
  while (o.packets.size() < want) {
    mpg_unit_in in{buf.data(), buf.size(), 0, 0};
    mpg_unit_out u{};
    int32_t g = QVR_MPG_DEC(4, &inst, &in, &u);
    if (g != 0) {
      o.stop = g;
      o.stop_is_end = g == -1;
      break;
    }
    o.packets.push_back(packet(0, u.time_ms, u.data, u.size));
  }
  EXPECT_EQ(QVR_MPG_DEC(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  return o;
}

// Opens the recording for appending: the open's result is 0 or the error,
// the streams' last times come back as the "packets" of stream 0 and 1.
Outcome append_rec(mediahost::Host& host, const std::string& path, uint32_t, size_t) {
  Outcome o;
  media_host_record h = host.common();
  tsm_open_record rec = tsmhost::open_record(path.c_str(), 0, kRecFlags | TSM_FLAG_APPEND, 200);
  rec.fopen = (void*)h.fopen;
  rec.fread = (void*)h.fread;
  rec.fwrite = (void*)h.fwrite;
  rec.fseek = (void*)h.fseek;
  rec.ftell = (void*)h.ftell;
  rec.fclose = (void*)h.fclose;
  rec.feof = (void*)h.feof;
  rec.fflush = (void*)h.fflush;
  rec.fseek64 = (void*)h.fseek64;
  rec.ftell64 = (void*)h.ftell64;
  int64_t before = file_size(path);
  tsm_open_output out{};
  if (QVR_TS_MUX(TSM_OP_OPEN, nullptr, &rec, &out) != 1) {
    o.open = QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr);
    EXPECT_EQ(out.handle, nullptr);
    EXPECT_EQ(file_size(path), before);  // nothing written
    return o;
  }
  for (uintptr_t g = 0; g < out.append_count; g++)
    for (uintptr_t k = 0; k < out.append[g].stream_count; k++)
      o.packets.push_back({(int)k, (int64_t)out.append[g].streams[k].last_time_ms, 0, 0});
  QVR_TS_MUX(TSM_OP_CLOSE, out.handle, nullptr, nullptr);
  return o;
}

// ---- the table ---------------------------------------------------------------

enum class Pair { wide, narrow, narrow_moving };
const char* name(Pair p) {
  return p == Pair::wide ? "64-bit pair" : (p == Pair::narrow ? "32-bit pair" : "32-bit pair whose seek moves past");
}

struct Case {
  const char* what;
  std::string (*make)(const std::string& dir);
  Outcome (*read)(mediahost::Host&, const std::string&, uint32_t options, size_t want);
  uint32_t options;
  const char* list;     // the small file's packets ("NAME.crc": all of them; null: the recorder)
  int64_t duration_ms;  // with the 64-bit pair, within 100 ms (0: unknown)
  int32_t refused;      // what the open answers with the 32-bit pair; 0: it reads forward
};

bool whole_list(const Case& c) { return std::strstr(c.list, ".crc") != nullptr; }

// What came out against the packets of the small file, in order and whole.
void expect_packets(const Case& c, const Outcome& o, bool all) {
  if (whole_list(c)) {
    auto sums = mediatest::packet_sums(std::string(c.list, std::strlen(c.list) - 4));
    ASSERT_EQ(sums.size(), 2u);
    size_t next[2] = {};
    for (const Packet& p : o.packets) {
      ASSERT_LT(next[p.stream], sums[p.stream].size());
      const auto& want = sums[p.stream][next[p.stream]++];
      EXPECT_EQ((int)p.size, want.size) << "stream " << p.stream << " packet " << next[p.stream] - 1;
      EXPECT_EQ(p.sum, want.sum) << "stream " << p.stream << " packet " << next[p.stream] - 1;
    }
    if (all) {
      EXPECT_EQ(next[0], sums[0].size());
      EXPECT_EQ(next[1], sums[1].size());
    }
    return;
  }
  std::vector<mediatest::ListedPacket> want;
  for (auto& l : mediatest::packet_list(c.list))
    if (c.read != read_mpg || l.stream == 0) want.push_back(l);
  ASSERT_LE(o.packets.size(), want.size());
  for (size_t i = 0; i < o.packets.size(); i++) {
    EXPECT_EQ(o.packets[i].stream, want[i].stream) << i;
    EXPECT_EQ((int)o.packets[i].size, want[i].size) << i;
    if (mediatest::has_time(want[i])) {
      EXPECT_NEAR((double)o.packets[i].ms, want[i].time * 1000, 1.0) << i;
    }
  }
  if (all) {
    EXPECT_EQ(o.packets.size(), std::min<size_t>(want.size(), 20));
  }
}

TEST(LargeFiles, PastTwoGibibytesReadRightOrRefusedNeverCutShort) {
  hu::test::TempRoot root;
  const Case cases[] = {
      {"transport stream", ts_file, read_ts, 0, "h264_aac.ts", kLate + 2000, -4033},
      {"AVI", avi_file, read_avi, 0, "mpeg4_mp3.avi", 2000, -2012},
      {"FLV", flv_file, read_flv, 0, "h264_aac.flv", kLate + 2000, -2006},
      {"Matroska", mkv_start, read_mkv, 0, "nocues.mkv", kLate + 2000, -265012},
      {"WebM", webm_file, read_mkv, 0, "vp8_vorbis.webm", 2000, -265012},
      {"MP4", mp4_file, read_mp4, 0, "h264_aac.mp4.crc", 2000, -27008},
      {"fragmented MP4", frag_file, read_mp4, 0, "h264_aac_frag.mp4.crc", 2000, -27008},
      {"program stream", mpg_file, read_mpg, 0, "mpeg2_mp2.mpg", kLate + 1115, -5},
      // Without the file's size the reader reads forward: right up to the
      // first position it cannot reach, then an error.
      {"Matroska, size not probed", mkv_below, read_mkv, MKV_OPT_NO_SIZE, "nocues.mkv", 0, 0},
      {"MP4, size not probed", mp4_file, read_mp4, 0x08, "h264_aac.mp4.crc", 2000, 0},
      {"recorder, append", rec_file, append_rec, 0, nullptr, -1, TSM_ERR_APPEND_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make(root.dir());
    ASSERT_GE(file_size(path), kPast);
    for (Pair pair : {Pair::wide, Pair::narrow, Pair::narrow_moving}) {
      SCOPED_TRACE(name(pair));
      bool wide = pair == Pair::wide;
      Outcome o;
      {
        mediahost::Host host;
        host.faults.no_64bit = !wide;
        host.faults.seek32_moves_past = pair == Pair::narrow_moving;
        o = c.read(host, path, c.options, (c.list && (whole_list(c) || !wide)) ? 1000 : 20);
        EXPECT_EQ(host.live_blocks(), 0);
        EXPECT_EQ(host.open_files(), 0);
      }
      if (!c.list) {  // the recorder: the last times of the recording at the end, or a failed open
        EXPECT_EQ(o.open, wide ? 0 : c.refused);
        if (wide) {
          ASSERT_EQ(o.packets.size(), 2u);
          EXPECT_EQ(o.packets[0].ms, g_rec_last_v);
          EXPECT_EQ(o.packets[1].ms, g_rec_last_a);
        }
      } else if (wide) {
        EXPECT_EQ(o.open, 0);
        EXPECT_NEAR((double)o.duration_ms, (double)c.duration_ms, 100);
        expect_packets(c, o, true);
        if (whole_list(c)) {
          EXPECT_TRUE(o.stop_is_end) << o.stop;
        }
      } else if (c.refused) {
        EXPECT_EQ(o.open, c.refused);
        EXPECT_TRUE(o.packets.empty());
      } else {
        EXPECT_EQ(o.open, 0);
        expect_packets(c, o, false);
        EXPECT_NE(o.stop, 0) << "read on past what the host can reach";
        EXPECT_FALSE(o.stop_is_end) << o.stop;
      }
    }
    unlink(path.c_str());
  }
}

// A recording whose end the host cannot reach (its seek fails) is not
// continued from 0 either; an empty one still takes a new recording.
TEST(LargeFiles, AppendFailsWhereTheEndCannotBeReached) {
  hu::test::TempRoot root;
  std::string path = root.dir() + "/rec.ts", empty = root.dir() + "/empty.ts";
  uint32_t v, a;
  record(path, 0, &v, &a);
  mediatest::write_file(empty, {});
  struct Row {
    const std::string* file;
    bool seek_fails;
    int32_t open;
    size_t streams;
  } rows[] = {{&path, false, 0, 2}, {&path, true, TSM_ERR_APPEND_END, 0}, {&empty, false, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(*r.file + (r.seek_fails ? ", seek fails" : ""));
    mediahost::Host host;
    host.faults.seek_fails = r.seek_fails;
    Outcome o = append_rec(host, *r.file, 0, 0);
    EXPECT_EQ(o.open, r.open);
    EXPECT_EQ(o.packets.size(), r.streams);
    EXPECT_EQ(host.open_files(), 0);
  }
}

}  // namespace
