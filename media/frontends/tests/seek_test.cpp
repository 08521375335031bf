// Seeks through every demuxer front end, over files of several muxers'
// layouts, against ffprobe's packet lists (size, bytes, time, key flag):
// video starts at the key frame at or before the target (at or after it
// where the seek goes forward), then follows in ffprobe's order; audio
// starts at its first frame at or after that key frame's time. Read from
// the start (no seek), every packet comes out as ffprobe lists it.
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>
#include <mpg_dmx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media_files.h"


using mediatest::media;

namespace {

uint32_t adler32(const uint8_t* d, size_t n) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < n; i++) {
    a = (a + d[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

struct Pkt {
  int kind = 0;  // 1 video, 2 audio
  int64_t ms = INT64_MIN;  // presentation time (else decoding time)
  int64_t dts = INT64_MIN;
  int key = -1;  // -1: the front end does not say
  int size = 0;
  uint32_t hash = 0;
};

// ffprobe's view of a file: the packets of its first video stream and of one
// audio stream (the first unless asked) in demuxing order, their indices,
// the file's start and duration.
struct Probe {
  std::vector<Pkt> video, audio;
  int video_stream = -1, audio_stream = -1;
  Pkt video_config, audio_config;  // the streams' configuration records (extradata)
  int64_t start_ms = 0, duration_ms = 0;
};

int64_t ms_of(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return INT64_MIN;
  return std::llround(std::stod(j[key].get<std::string>()) * 1000);
}

Probe probe(const std::string& path, int audio_nth = 0) {
  Probe p;
  std::string cmd = "ffprobe -v error -show_data_hash adler32 -show_entries "
                    "'packet=stream_index,pts_time,dts_time,flags,size,data_hash:stream=index,codec_type,"
                    "extradata_size,extradata_hash:"
                    "format=start_time,duration' -of json '" + path + "'";
  FILE* f = popen(cmd.c_str(), "r");
  std::string text;
  char buf[65536];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  if (f) pclose(f);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return p;
  int video = -1, audio = -1, audios = 0;
  for (auto& s : j["streams"]) {
    std::string type = s.value("codec_type", "");
    if (type == "video" && video < 0) video = s["index"];
    if (type == "audio" && audios++ == audio_nth) audio = s["index"];
  }
  p.video_stream = video;
  p.audio_stream = audio;
  for (auto& s : j["streams"]) {
    if (s["index"] != video && s["index"] != audio) continue;
    Pkt& k = s["index"] == video ? p.video_config : p.audio_config;
    k.kind = s["index"] == video ? 1 : 2;
    k.size = s.value("extradata_size", 0);
    std::string h = s.value("extradata_hash", "");
    if (k.size > 0) k.hash = (uint32_t)std::stoul(h.substr(h.find(':') + 1), nullptr, 16);
  }
  for (auto& x : j["packets"]) {
    int s = x["stream_index"];
    if (s != video && s != audio) continue;
    Pkt k;
    k.kind = s == video ? 1 : 2;
    k.ms = ms_of(x, "pts_time");
    k.dts = ms_of(x, "dts_time");
    if (k.ms == INT64_MIN) k.ms = k.dts;
    if (k.dts == INT64_MIN) k.dts = k.ms;
    k.key = x.value("flags", "").find('K') != std::string::npos;
    k.size = std::stoi(x.value("size", "0"));
    std::string h = x.value("data_hash", "");
    k.hash = (uint32_t)std::stoul(h.substr(h.find(':') + 1), nullptr, 16);
    (k.kind == 1 ? p.video : p.audio).push_back(k);
  }
  p.start_ms = ms_of(j["format"], "start_time");
  if (p.start_ms == INT64_MIN) p.start_ms = 0;
  p.duration_ms = ms_of(j["format"], "duration");
  return p;
}

Pkt got(int kind, const uint8_t* d, uintptr_t size, int64_t ms, int key) {
  Pkt p;
  p.kind = kind;
  p.ms = ms;
  p.key = key;
  p.size = (int)size;
  p.hash = adler32(d, size);
  return p;
}

// One front end behind its entry point: open, seek (target in ms from the
// file's start), and packets of one kind.
struct Driver {
  virtual ~Driver() = default;
  virtual bool open(const std::string& path) = 0;
  virtual int64_t duration_ms() = 0;
  virtual bool seek(int64_t target, bool forward) = 0;
  virtual bool next(int kind, Pkt* out) = 0;
  virtual void close() = 0;
  virtual bool has_audio() { return true; }
  // FLV: times count from the first tag and are the tags' (decoding) times.
  virtual bool relative_to_first_tag() { return false; }
  // Picks ffprobe's streams before the first read (audio: the nth of the
  // file's); kind 2 makes a front end that hands out one stream hand out
  // the audio stream.
  virtual bool pick(const Probe&, int audio_nth, int) { return audio_nth == 0; }
  // Hands out the units of one stream only (the current one).
  virtual bool one_stream() { return false; }
  // Hands out each stream's configuration record first (FLV's core reader).
  virtual bool config_first() { return false; }
};

// Front ends that hand out both kinds in one sequence: the other kind's
// packets wait here.
struct Interleaved : Driver {
  std::deque<Pkt> waiting[3];
  virtual bool read_any(Pkt* out) = 0;
  bool next(int kind, Pkt* out) override {
    for (int guard = 0; guard < 100000; guard++) {
      if (!waiting[kind].empty()) {
        *out = waiting[kind].front();
        waiting[kind].pop_front();
        return true;
      }
      Pkt p;
      if (!read_any(&p)) return false;
      if (p.kind == 1 || p.kind == 2) waiting[p.kind].push_back(p);
    }
    return false;
  }
  void drop_waiting() {
    for (auto& w : waiting) w.clear();
  }
};

struct TsDriver : Interleaved {
  mediahost::Host& host;
  ts_open_record rec{};
  void* inst = nullptr;
  int64_t duration = 0;
  int32_t video_stream = -1, audio_stream = -1;
  std::string path;
  explicit TsDriver(mediahost::Host& h) : host(h) {}
  bool open(const std::string& p) override {
    path = p;
    rec.name = path.c_str();
    rec.host = host.common();
    ts_open_out out{};
    if (QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out) != 1) return false;
    inst = out.instance;
    duration = (int64_t)out.duration_ms;
    return true;
  }
  int64_t duration_ms() override { return duration; }
  bool pick(const Probe& ref, int, int) override {
    video_stream = ref.video_stream;
    audio_stream = ref.audio_stream;
    return true;
  }
  bool seek(int64_t target, bool forward) override {
    drop_waiting();
    uintptr_t in[2] = {(uintptr_t)target, 0};
    return QVR_TS_DMX(forward ? TS_OP_SEEK2 : TS_OP_SEEK, inst, in, nullptr) == 1;
  }
  bool read_any(Pkt* out) override {
    dmx_packet_out p{};
    if (QVR_TS_DMX(TS_OP_GET_PACKET, inst, nullptr, &p) != 1) return false;
    int kind = (int)p.kind;
    // The first stream of each kind (the file's second program has others).
    int32_t& first = kind == 1 ? video_stream : audio_stream;
    if (kind == 1 || kind == 2) {
      if (first < 0) first = (int32_t)p.stream;
      if ((int32_t)p.stream != first) kind = 0;
    }
    *out = got(kind, p.data, p.size, p.time_ms, (int)p.key);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, inst, nullptr, nullptr), 1);
    }
    inst = nullptr;
  }
};

struct AviDriver : Interleaved {
  mediahost::Host& host;
  avi_open_record rec{};
  void* inst = nullptr;
  avi_open_out out{};
  std::string path;
  explicit AviDriver(mediahost::Host& h) : host(h) {}
  bool open(const std::string& p) override {
    path = p;
    rec.host = host.common();
    rec.name = path.c_str();
    return QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out) == 0;
  }
  int64_t duration_ms() override { return (int64_t)out.duration_ms; }
  bool seek(int64_t target, bool) override {
    drop_waiting();
    uintptr_t in[2] = {(uintptr_t)target, 0};
    return QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, in, nullptr) == 0;
  }
  bool read_any(Pkt* o) override {
    dmx_packet_out p{};
    if (QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p) != 0) return false;
    *o = got((int)p.kind, p.data, p.size, p.time_ms, (int)p.key);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
    }
  }
};

struct FlvDriver : Interleaved {
  mediahost::Host& host;
  flv_open_record rec{};
  flv_open_out out{};
  void* inst = nullptr;
  uint32_t options;
  std::string path;
  FlvDriver(mediahost::Host& h, uint32_t o) : host(h), options(o) {}
  bool open(const std::string& p) override {
    path = p;
    rec.host = host.common();
    rec.name = path.c_str();
    rec.options = options;
    return QVR_FLV_DMX(MEDIA_OP_OPEN, &inst, &rec, &out) == 0;
  }
  int64_t duration_ms() override { return (int64_t)out.duration_ms; }
  bool seek(int64_t target, bool forward) override {
    drop_waiting();
    uintptr_t in[2] = {(uintptr_t)target, forward ? 1u : 0u};
    return QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr) == 0;
  }
  bool read_any(Pkt* o) override {
    flv_packet_out p{};
    if (QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p) != 0) return false;
    *o = got((int)p.kind, p.data, p.size, (int64_t)p.time_ms, -1);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
    }
  }
  bool relative_to_first_tag() override { return true; }
  bool config_first() override { return (options & FLV_OPT_CORE_READER) != 0; }
};

struct Mp4Driver : Driver {
  mediahost::Host& host;
  mp4_open_record rec{};
  mp4_info_record info{};
  void* inst = nullptr;
  std::deque<Pkt> first;  // op 3's packet
  std::string path;
  explicit Mp4Driver(mediahost::Host& h) : host(h) {}
  bool open(const std::string& p) override {
    path = p;
    rec.host = host.mp4();
    rec.name = path.c_str();
    return QVR_MP4_DMX(0, &inst, &rec, &info) == 0;
  }
  int64_t duration_ms() override { return (int64_t)info.w[MP4I_DURATION]; }
  // The nth audio stream of the stream table, chosen as a player does (op 4).
  bool pick(const Probe&, int audio_nth, int) override {
    if (audio_nth == 0) return true;
    for (uintptr_t i = 0, seen = 0; i < 8 * sizeof(uintptr_t); i++) {
      if (!(info.w[MP4I_A_MASK] >> i & 1) || seen++ != (uintptr_t)audio_nth) continue;
      uintptr_t in[4] = {2, 0, i, 0};
      mp4_info_record again{};
      return QVR_MP4_DMX(4, &inst, in, &again) == 0;
    }
    return false;
  }
  static Pkt from(const mp4_packet_out& p) {
    return got((int)p.kind, p.data, p.size, (int64_t)((uint64_t)p.time_hi << 32 | p.time_lo), (int)p.key);
  }
  bool seek(int64_t target, bool forward) override {
    first.clear();
    uintptr_t in[2] = {(uintptr_t)target, forward ? 1u : 0u};
    mp4_packet_out p{};
    if (QVR_MP4_DMX(3, &inst, in, &p) != 0) return false;
    first.push_back(from(p));
    return true;
  }
  bool next(int kind, Pkt* o) override {
    if (!first.empty() && first.front().kind == kind) {
      *o = first.front();
      first.clear();
      return true;
    }
    uintptr_t in[3] = {0, 0, (uintptr_t)kind};
    mp4_packet_out p{};
    if (QVR_MP4_DMX(2, &inst, in, &p) != 0) return false;
    *o = from(p);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_MP4_DMX(1, &inst, nullptr, nullptr), 0);
    }
  }
};

struct MkvDriver : Interleaved {
  mediahost::Host& host;
  mkv_open_record rec{};
  mkv_open_out out{};
  void* inst = nullptr;
  std::string path;
  explicit MkvDriver(mediahost::Host& h) : host(h) {}
  bool open(const std::string& p) override {
    path = p;
    rec.host = host.common();
    rec.name = const_cast<char*>(path.c_str());
    return QVR_MKV_DMX(0, &inst, &rec, &out) == 0;
  }
  int64_t duration_ms() override { return out.info ? (int64_t)out.info->duration_ms : -1; }
  // The nth audio track, chosen as a player does (op 4).
  bool pick(const Probe&, int audio_nth, int) override {
    if (audio_nth == 0) return true;
    if ((uintptr_t)audio_nth >= out.audio_count) return false;
    uintptr_t in[4] = {2, 0, out.audio[audio_nth].track, 0};
    uintptr_t now[3] = {};
    return QVR_MKV_DMX(4, &inst, in, now) == 0 && now[1] == (uintptr_t)&out.audio[audio_nth];
  }
  bool seek(int64_t target, bool forward) override {
    drop_waiting();
    uintptr_t in[2] = {(uintptr_t)target, forward ? 1u : 0u};
    mkv_packet_out p{};
    if (QVR_MKV_DMX(3, &inst, in, &p) != 0) return false;
    waiting[p.kind == 1 || p.kind == 2 ? p.kind : 0].push_back(got((int)p.kind, p.data, p.size, p.time_ms, -1));
    return true;
  }
  bool read_any(Pkt* o) override {
    uintptr_t in[3] = {0, 0, 0};
    mkv_packet_out p{};
    if (QVR_MKV_DMX(2, &inst, in, &p) != 0) return false;
    *o = got((int)p.kind, p.data, p.size, p.time_ms, -1);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
    }
  }
};

// Program stream: units of the current (video) stream only.
struct MpgDriver : Driver {
  mediahost::Host& host;
  media_ps_host_record ps{};
  mpg_open_record rec{};
  mpg_open_out out{};
  void* inst = nullptr;
  int kind = 1;  // of the current stream
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
  explicit MpgDriver(mediahost::Host& h) : host(h) {}
  bool open(const std::string& p) override {
    ps = host.ps();
    rec.host = &ps;
    rec.file = host.open_file(p, "rb");
    return QVR_MPG_DEC(0, &inst, &rec, &out) == 0;
  }
  int64_t duration_ms() override { return (int64_t)out.duration_ms; }
  bool pick(const Probe& ref, int, int k) override {
    if (k != 2) return true;
    uintptr_t in[1] = {(uintptr_t)ref.audio_stream};
    kind = 2;
    return QVR_MPG_DEC(5, &inst, in, nullptr) == 0;
  }
  bool one_stream() override { return true; }
  bool seek(int64_t target, bool) override {
    mpg_unit_in in{buf.data(), buf.size(), (intptr_t)target, 0x1000};
    mpg_unit_out u{};
    return QVR_MPG_DEC(3, &inst, &in, &u) == 0;
  }
  bool next(int k, Pkt* o) override {
    if (k != kind) return false;
    mpg_unit_in in{buf.data(), buf.size(), 0, 0};
    mpg_unit_out u{};
    if (QVR_MPG_DEC(4, &inst, &in, &u) != 0) return false;
    *o = got((int)u.kind, u.data, u.size, u.time_ms, -1);
    return true;
  }
  void close() override {
    if (inst) {
      EXPECT_EQ(QVR_MPG_DEC(1, &inst, nullptr, nullptr), 0);
    }
  }
  bool has_audio() override { return false; }
};

enum class Fe { kTs, kAvi, kFlv, kFlvCore, kMp4, kMkv, kMpg };

std::unique_ptr<Driver> driver(Fe fe, mediahost::Host& h) {
  switch (fe) {
    case Fe::kTs: return std::make_unique<TsDriver>(h);
    case Fe::kAvi: return std::make_unique<AviDriver>(h);
    case Fe::kFlv: return std::make_unique<FlvDriver>(h, 0);
    case Fe::kFlvCore: return std::make_unique<FlvDriver>(h, FLV_OPT_CORE_READER);
    case Fe::kMp4: return std::make_unique<Mp4Driver>(h);
    case Fe::kMkv: return std::make_unique<MkvDriver>(h);
    case Fe::kMpg: return std::make_unique<MpgDriver>(h);
  }
  return nullptr;
}

// What a seek to target must hand out first: the key frame at or before
// it, or (forward) the first at or after it; the last key frame past it.
size_t landing(const std::vector<Pkt>& video, int64_t target, bool forward) {
  size_t found = SIZE_MAX;
  for (size_t i = 0; i < video.size(); i++) {
    if (!video[i].key || video[i].ms == INT64_MIN) continue;
    if (forward && video[i].ms >= target) return i;
    if (!forward && video[i].ms > target) return found == SIZE_MAX ? i : found;
    found = i;
  }
  return found;
}

std::string describe(const Pkt& p) {
  return std::to_string(p.size) + " bytes at " + std::to_string(p.ms) + " ms, key " + std::to_string(p.key);
}

// Checks the packets after one seek against ffprobe's.
void check_seek(Driver& d, const Probe& ref, int64_t target, bool forward, const std::string& what) {
  SCOPED_TRACE(what + ", target " + std::to_string(target) + (forward ? " forward" : ""));
  ASSERT_TRUE(d.seek(target, forward));
  int64_t base = d.relative_to_first_tag() ? 0 : ref.start_ms;
  size_t k = landing(ref.video, base + target, forward);
  ASSERT_NE(k, SIZE_MAX);
  const Pkt& key = ref.video[k];
  for (size_t i = k; i < ref.video.size() && i < k + 12; i++) {
    Pkt p;
    ASSERT_TRUE(d.next(1, &p)) << "video " << i - k << " missing";
    const Pkt& want = ref.video[i];
    ASSERT_EQ(p.size, want.size) << "video " << i - k << ": " << describe(p) << ", want " << describe(want);
    ASSERT_EQ(p.hash, want.hash) << "video " << i - k << ": " << describe(p) << ", want " << describe(want);
    if (want.ms != INT64_MIN && p.ms != -1) {
      EXPECT_EQ(p.ms, want.ms) << "video " << i - k;
    }
    if (p.key >= 0) {
      EXPECT_EQ(p.key, want.key) << "video " << i - k;
    }
  }
  if (!d.has_audio() || ref.audio.empty()) return;
  size_t a = 0;
  while (a < ref.audio.size() && ref.audio[a].ms < key.ms) a++;
  for (size_t i = a; i < ref.audio.size() && i < a + 8; i++) {
    Pkt p;
    ASSERT_TRUE(d.next(2, &p)) << "audio " << i - a << " missing";
    const Pkt& want = ref.audio[i];
    ASSERT_EQ(p.hash, want.hash) << "audio " << i - a << ": " << describe(p) << ", want " << describe(want)
                                 << " (key frame at " << key.ms << " ms)";
    EXPECT_EQ(p.ms, want.ms) << "audio " << i - a;
  }
}

struct SeekCase {
  const char* name;
  Fe fe;
  std::string file;        // in the test media, or made by the test
  bool forward_variant;    // the front end also seeks forward (a mode of its own)
  bool forward_by_design;  // its plain seek goes forward
  int64_t duration_slack;  // ms the front end's duration may differ from ffprobe's
};

// An AVI whose legacy index is gone (a recording cut short): idx1 renamed,
// the header's has-index flag cleared.
std::string without_index(const std::string& from, const std::string& dir) {
  auto bytes = mediatest::read_file(media(from));
  for (size_t i = 0; i + 4 <= bytes.size(); i++)
    if (std::memcmp(&bytes[i], "idx1", 4) == 0) std::memcpy(&bytes[i], "JUNK", 4);
  for (size_t i = 0; i + 24 <= bytes.size(); i++)
    if (std::memcmp(&bytes[i], "avih", 4) == 0) {
      bytes[i + 8 + 12] &= (uint8_t)~0x10;
      break;
    }
  std::string out = dir + "/noidx.avi";
  mediatest::write_file(out, bytes);
  return out;
}

class SeekTable : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekTable, LandsOnTheKeyFrameThenFollowsFfprobe) {
  const SeekCase& c = GetParam();
  hu::test::TempRoot root;
  std::string path = c.file == "noidx.avi" ? without_index("seek_mpeg4_mp3.avi", root.dir()) : media(c.file);
  Probe ref = probe(path);
  ASSERT_GT(ref.video.size(), 20u) << path;
  if (ref.duration_ms == INT64_MIN) {  // none in the file: its last packet's end
    for (const Pkt& p : ref.video) ref.duration_ms = std::max(ref.duration_ms, p.ms + 40 - ref.start_ms);
  }
  mediahost::Host host;
  auto d = driver(c.fe, host);
  if (d->relative_to_first_tag())
    for (auto* list : {&ref.video, &ref.audio})
      for (Pkt& p : *list) p.ms = p.dts;
  ASSERT_TRUE(d->open(path));
  // The end of presentation (the start counted, as ffprobe reports it).
  int64_t end = (d->relative_to_first_tag() ? 0 : ref.start_ms) + ref.duration_ms;
  if (c.fe != Fe::kMp4) end = ref.duration_ms;
  EXPECT_NEAR((double)d->duration_ms(), (double)end, (double)c.duration_slack);
  size_t last_key = landing(ref.video, INT64_MAX, false);
  int64_t base = d->relative_to_first_tag() ? 0 : ref.start_ms;
  int64_t last_ms = ref.video[last_key].ms;
  for (const Pkt& p : ref.video) last_ms = std::max(last_ms, p.ms);
  int64_t into_last = (ref.video[last_key].ms - base) + (last_ms - ref.video[last_key].ms) / 2;
  std::vector<int64_t> targets = {ref.duration_ms / 4, ref.duration_ms / 2, ref.duration_ms * 3 / 4, into_last,
                                  ref.duration_ms + 2000, 0};
  for (int64_t t : targets) check_seek(*d, ref, t, c.forward_by_design, "plain seek");
  if (c.forward_variant)
    for (int64_t t : targets) check_seek(*d, ref, t, true, "forward seek");
  // Backwards again, after a forward seek.
  check_seek(*d, ref, ref.duration_ms / 3, c.forward_by_design, "plain seek back");
  d->close();
  EXPECT_EQ(host.live_blocks(), 0);
  EXPECT_EQ(host.open_files(), 0);
}

const SeekCase kCases[] = {
    {"ts_h264_aac", Fe::kTs, "seek_h264_aac.ts", true, false, 1},
    {"ts_bframes", Fe::kTs, "seek_bframes.ts", true, false, 1},
    {"ts_two_programs", Fe::kTs, "seek_2prog.ts", true, false, 1},
    {"ps_mpeg2_mp2", Fe::kMpg, "seek_mpeg2.mpg", false, false, 50},
    {"ps_h264_mp2", Fe::kMpg, "seek_h264.mpg", false, false, 50},
    {"flv_h264_aac", Fe::kFlv, "seek_h264_aac.flv", false, true, 50},
    {"flv_no_sequence_end", Fe::kFlv, "seek_noend.flv", false, true, 50},
    {"flv_core_reader", Fe::kFlvCore, "seek_h264_aac.flv", true, false, 50},
    {"avi_index", Fe::kAvi, "seek_mpeg4_mp3.avi", false, false, 50},
    {"avi_no_index", Fe::kAvi, "noidx.avi", false, false, 50},
    {"mp4_bframes", Fe::kMp4, "seek_h264_aac.mp4", true, false, 1},
    {"mp4_edit_list", Fe::kMp4, "seek_editlist.mp4", true, false, 1},
    {"mp4_fragmented", Fe::kMp4, "seek_frag.mp4", true, false, 1},
    {"mkv_cues", Fe::kMkv, "seek_h264_aac.mkv", true, false, 50},
    {"mkv_split_clusters", Fe::kMkv, "seek_split.mkv", true, false, 50},
};

INSTANTIATE_TEST_SUITE_P(Files, SeekTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading from the start is no seek: each kind hands out every packet
// ffprobe hands out, in its order, with its time (before zero too: an
// encoder's priming, audio that an edit list or B frames put before the
// first key frame's time).
struct StartCase {
  const char* name;
  Fe fe;
  const char* file;
  int audio;  // the audio stream the player picks first (0: the file's first)
  bool early;  // audio starts before the first key frame's time (AVI times all start at 0)
};

void expect_listed(const std::vector<Pkt>& got, const std::vector<Pkt>& want, const char* what) {
  EXPECT_EQ(got.size(), want.size()) << what << " packets";
  for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
    const Pkt& p = got[i];
    const Pkt& w = want[i];
    ASSERT_EQ(p.size, w.size) << what << " " << i << ": " << describe(p) << ", want " << describe(w);
    ASSERT_EQ(p.hash, w.hash) << what << " " << i << ": " << describe(p) << ", want " << describe(w);
    if (w.ms != INT64_MIN && p.ms != -1) {  // ffprobe's microseconds, rounded
      EXPECT_NEAR((double)p.ms, (double)w.ms, 1.0) << what << " " << i;
    }
    if (p.key >= 0) {
      EXPECT_EQ(p.key, w.key) << what << " " << i;
    }
  }
}

class FromTheStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FromTheStart, HandsOutEveryPacketFfprobeDoes) {
  const StartCase& c = GetParam();
  std::string path = media(c.file);
  Probe ref = probe(path, c.audio);
  ASSERT_GT(ref.video.size(), 20u) << path;
  ASSERT_GT(ref.audio.size(), 20u) << path;
  // What makes the row: audio that a seek to the start would trim.
  int64_t first_key = INT64_MAX;
  for (const Pkt& p : ref.video)
    if (p.key && p.ms != INT64_MIN) first_key = std::min(first_key, p.ms);
  if (c.early) {
    EXPECT_LT(ref.audio.front().ms, first_key) << "no audio before the first key frame";
  }
  mediahost::Host host;
  auto probe_driver = driver(c.fe, host);
  if (probe_driver->relative_to_first_tag())
    for (auto* list : {&ref.video, &ref.audio})
      for (Pkt& p : *list) p.ms = p.dts;
  if (probe_driver->config_first()) {
    ref.video.insert(ref.video.begin(), ref.video_config);
    ref.audio.insert(ref.audio.begin(), ref.audio_config);
  }
  std::vector<Pkt> got[3];
  // A front end of one stream reads each in an instance of its own.
  bool one = probe_driver->one_stream();
  for (int kind : one ? std::vector<int>{1, 2} : std::vector<int>{0}) {
    auto d = driver(c.fe, host);
    ASSERT_TRUE(d->open(path));
    ASSERT_TRUE(d->pick(ref, c.audio, kind));
    // As a player reads: a packet of each kind in turn, until both end.
    bool more[3] = {false, kind != 2, kind != 1};
    while (more[1] || more[2]) {
      for (int k : {1, 2}) {
        Pkt p;
        if (!more[k]) continue;
        if (!d->next(k, &p)) {
          more[k] = false;
        } else {
          got[k].push_back(p);
          // A front end that hands out more than ffprobe ends here.
          if (got[k].size() > (k == 1 ? ref.video : ref.audio).size()) more[k] = false;
        }
      }
    }
    d->close();
  }
  expect_listed(got[1], ref.video, "video");
  expect_listed(got[2], ref.audio, "audio");
  EXPECT_EQ(host.live_blocks(), 0);
  EXPECT_EQ(host.open_files(), 0);
}

const StartCase kStartCases[] = {
    {"ts_bframes", Fe::kTs, "seek_bframes.ts", 0, true},
    {"ts_two_programs", Fe::kTs, "seek_2prog.ts", 0, true},
    {"ts_two_audio_aac", Fe::kTs, "start_two_audio.ts", 0, true},
    {"ts_two_audio_ac3", Fe::kTs, "start_two_audio.ts", 1, true},
    {"ps_mpeg2_mp2", Fe::kMpg, "seek_mpeg2.mpg", 0, true},
    {"ps_h264_mp2", Fe::kMpg, "seek_h264.mpg", 0, true},
    {"ps_h264_ac3", Fe::kMpg, "start_h264_ac3.mpg", 0, true},
    {"flv_no_sequence_end", Fe::kFlv, "seek_noend.flv", 0, true},
    {"flv_two_audio_aac", Fe::kFlv, "start_h264_aac.flv", 0, true},
    {"flv_core_reader", Fe::kFlvCore, "seek_noend.flv", 0, true},
    {"avi_mp3", Fe::kAvi, "seek_mpeg4_mp3.avi", 0, false},
    {"avi_bframes", Fe::kAvi, "start_mpeg4_bf.avi", 0, false},
    {"mp4_bframes", Fe::kMp4, "seek_h264_aac.mp4", 0, true},
    {"mp4_edit_list", Fe::kMp4, "seek_editlist.mp4", 0, true},
    {"mp4_fragmented", Fe::kMp4, "seek_frag.mp4", 0, true},
    {"mp4_two_audio_aac", Fe::kMp4, "start_two_audio.mp4", 0, true},
    {"mp4_two_audio_ac3", Fe::kMp4, "start_two_audio.mp4", 1, true},
    {"mkv_cues", Fe::kMkv, "seek_h264_aac.mkv", 0, true},
    {"mkv_split_clusters", Fe::kMkv, "seek_split.mkv", 0, true},
    {"mkv_opus", Fe::kMkv, "start_opus.mkv", 0, true},
    {"mkv_two_audio_ac3", Fe::kMkv, "start_two_audio.mkv", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Files, FromTheStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

extern "C" void avi_dmx_set_seek_scan_limit(void* instance, int64_t bytes);
extern "C" void flv_dmx_set_seek_scan_limit(void* instance, int64_t bytes);

namespace {

// A file without an index is sought by reading from an estimate, within a
// bound of bytes read: past it the seek answers its error (and hands out
// nothing from the start); within it the next seek lands. The AVI has no
// estimate to start from: its key frames are found from the start.
TEST(SeekScanLimit, PastTheBoundTheSeekFails) {
  hu::test::TempRoot root;
  std::string noidx = without_index("seek_mpeg4_mp3.avi", root.dir());
  struct Case {
    Fe fe;
    std::string path;
    int64_t limit;
    int32_t result;  // of the seek past the bound
  } cases[] = {{Fe::kAvi, noidx, 65536, -1}, {Fe::kFlv, media("seek_noend.flv"), 2048, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Probe ref = probe(c.path);
    mediahost::Host host;
    auto d = driver(c.fe, host);
    ASSERT_TRUE(d->open(c.path));
    if (d->relative_to_first_tag())
      for (auto* list : {&ref.video, &ref.audio})
        for (Pkt& p : *list) p.ms = p.dts;
    void* inst = c.fe == Fe::kAvi ? static_cast<AviDriver&>(*d).inst : static_cast<FlvDriver&>(*d).inst;
    if (c.fe == Fe::kAvi) avi_dmx_set_seek_scan_limit(inst, c.limit);
    else flv_dmx_set_seek_scan_limit(inst, c.limit);
    int64_t far = ref.duration_ms * 3 / 4;
    uintptr_t in[2] = {(uintptr_t)far, 0};
    int32_t r = c.fe == Fe::kAvi ? QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, in, nullptr)
                                 : QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr);
    EXPECT_EQ(r, c.result);
    if (c.fe == Fe::kAvi) avi_dmx_set_seek_scan_limit(inst, 64 << 20);
    else flv_dmx_set_seek_scan_limit(inst, 64 << 20);
    check_seek(*d, ref, far, c.fe == Fe::kFlv, "within the bound again");
    d->close();
  }
}

}  // namespace
