// Matroska front end: mapping tables, the open output of generated files,
// packets against ffprobe's lists, queries and errors.
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>
#include <mkv_dmx.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>

#include "media_files.h"

extern "C" int32_t mkv_dmx_index_entries(void* handle);

using mediatest::media;
using mediatest::packet_list;

namespace {

uint32_t cc(const char* s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}

TEST(MkvMaps, VideoFourccs) {
  struct Case { const char* id; uint32_t want; };
  for (Case c : {Case{"V_MPEG4/ISO/AVC", cc("avc1")}, Case{"V_MPEG4/ISO/ASP", cc("mp4v")},
                 Case{"V_MPEGH/ISO/HEVC", cc("hevc")}, Case{"V_MPEG4/MS/V3", cc("div3")},
                 Case{"V_MPEG1", cc("mpeg")}, Case{"V_MPEG2", cc("mpeg")}, Case{"V_MJPEG", cc("mjpg")},
                 Case{"V_VP8", cc("vp80")}, Case{"V_VP9", cc("vp90")}, Case{"V_THEORA", cc("V_TH")},
                 Case{"V_REAL/RV40", cc("RV40")}, Case{"V_REAL/RV", cc("RV")}, Case{"V_REAL/RV4", cc("RV4")}}) {
    EXPECT_EQ(mkv_video_fourcc(c.id), c.want) << c.id;
  }
}

TEST(MkvMaps, AudioTagsAndSubtitleTypes) {
  struct Case { const char* id; uint32_t want; };
  for (Case c : {Case{"A_MPEG/L3", 85}, Case{"A_MPEG/L2", 80}, Case{"A_MPEG/L1", 80},
                 Case{"A_PCM/INT/LIT", 1}, Case{"A_PCM/INT/BIG", 1}, Case{"A_PCM/FLOAT/IEEE", 3},
                 Case{"A_AC3", 8192}, Case{"A_AC3/BSID9", 8192}, Case{"A_DTS", 8193}, Case{"A_VORBIS", 26447},
                 Case{"A_FLAC", 61868}, Case{"A_AAC/MPEG4/LC", 255}, Case{"A_AAC", 255},
                 Case{"A_QUICKTIME/QDM2", 1104}, Case{"A_TTA1", 30625}, Case{"A_EAC3", 8200},
                 Case{"A_OPUS", cc("OPUS")}, Case{"A_REAL/COOK", cc("COOK")}, Case{"A_XYZ", cc("A_XY")}}) {
    EXPECT_EQ(mkv_audio_tag(c.id), c.want) << c.id;
  }
  for (Case c : {Case{"S_TEXT/UTF8", 0}, Case{"S_UTF8", 0}, Case{"S_TEXT/SSA", 1}, Case{"S_ASS", 1},
                 Case{"S_TEXT/ASS", 1}, Case{"S_SSA", 1}, Case{"S_TEXT/USF", 2}, Case{"S_USF", 2},
                 Case{"S_IMAGE/BMP", 3}, Case{"S_VOBSUB", 4}, Case{"S_KATE", 5}, Case{"S_HDMV/PGS", 6},
                 Case{"S_PGS", 6}, Case{"S_DVBSUB", cc("S_DV")}}) {
    EXPECT_EQ(mkv_subtitle_type(c.id), c.want) << c.id;
  }
}

TEST(MkvMaps, FrameRates) {
  struct Case { double rate; uint64_t dd; uint32_t want; };
  for (Case c : {Case{0, 41708333, 23976}, Case{0, 40000000, 25000}, Case{0, 0, 23976},
                 Case{0, 5000000, 23976}, Case{0, 33366700, 29970}, Case{29.97, 0, 29000},
                 Case{-25.5, 0, 25000}}) {
    EXPECT_EQ(mkv_frame_rate(c.rate, c.dd), c.want) << c.dd;
  }
}

TEST(MkvMaps, WindowsFormatHeaders) {
  // WAVEFORMATEX: extensible PCM reported as tag 1; bits rounded up.
  uint8_t w[22] = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0, 4, 0, 1, 2, 3, 4};
  mkv_wave_format f{};
  ASSERT_EQ(mkv_parse_waveformatex(w, sizeof w, &f), 1);
  EXPECT_EQ(f.tag, 1u);
  EXPECT_EQ(f.sample_rate, 48000u);
  EXPECT_EQ(f.extra_size, 4u);
  // cbSize past the data: no private data is read.
  w[16] = 50;
  ASSERT_EQ(mkv_parse_waveformatex(w, sizeof w, &f), 1);
  EXPECT_EQ(f.extra, nullptr);
  EXPECT_EQ(mkv_parse_waveformatex(w, 15, &f), 0);
  uint8_t pcm12[18] = {1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 2, 0, 12, 0, 0, 0};
  ASSERT_EQ(mkv_parse_waveformatex(pcm12, sizeof pcm12, &f), 1);
  EXPECT_EQ(f.bits, 16u);
  EXPECT_EQ(f.block_align, 2u);
  EXPECT_EQ(f.avg_bytes, 88200u);
  uint8_t bmp[44] = {40, 0, 0, 0, 160, 0, 0, 0, 0x88, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0, 'W', 'M', 'V', '2'};
  mkv_bitmap_info b{};
  ASSERT_EQ(mkv_parse_bitmapinfo(bmp, sizeof bmp, &b), 1);
  EXPECT_EQ(b.width, 160u);
  EXPECT_EQ(b.height, 120u);
  EXPECT_EQ(b.compression, cc("WMV2"));
  EXPECT_EQ(b.extra_size, 4u);
  EXPECT_EQ(mkv_parse_bitmapinfo(bmp, 39, &b), 0);
  // Figures no stream has read 0: a negative width, sides past 16 bits, a
  // rate past 31 bits, 65535 channels. A negative height turns the picture
  // over.
  struct Side { int32_t w, h; uint32_t want_w, want_h; };
  for (Side c : {Side{-160, 120, 0, 120}, Side{160, INT32_MIN, 160, 0}, Side{65536, -65536, 65536, 65536},
                 Side{65537, 65537, 0, 0}}) {
    for (int i = 0; i < 4; i++) bmp[4 + i] = (uint8_t)((uint32_t)c.w >> (8 * i)), bmp[8 + i] = (uint8_t)((uint32_t)c.h >> (8 * i));
    ASSERT_EQ(mkv_parse_bitmapinfo(bmp, sizeof bmp, &b), 1);
    EXPECT_EQ(b.width, c.want_w) << c.w << " x " << c.h;
    EXPECT_EQ(b.height, c.want_h) << c.w << " x " << c.h;
  }
  uint8_t odd[18] = {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0};
  ASSERT_EQ(mkv_parse_waveformatex(odd, sizeof odd, &f), 1);
  EXPECT_EQ(f.sample_rate, 0u);
  EXPECT_EQ(f.channels, 0u);
  EXPECT_EQ(f.avg_bytes, 0u);
}

TEST(MkvMaps, ResultCodeNames) {
  EXPECT_STREQ(mkv_dmx_err_name(-265105), "buffer underrun");
  EXPECT_STREQ(mkv_dmx_err_name(-2), "end of file");
  EXPECT_STREQ(mkv_dmx_err_name(1), "unknown");
}

TEST(MkvMaps, PacketSizeLimits) {
  constexpr uint32_t M4 = 4u << 20;
  struct Case { uint32_t rate, width; uint64_t file; uint32_t want; };
  for (Case c : {Case{0, 0, UINT64_MAX, M4}, Case{4999, 640, UINT64_MAX, M4}, Case{5000, 640, UINT64_MAX, 1000000},
                 Case{7499, 0, UINT64_MAX, 1499800}, Case{7500, 0, UINT64_MAX, 750000},
                 Case{10000, 0, UINT64_MAX, 500000}, Case{20000, 0, UINT64_MAX, 400000},
                 Case{40000, 0, UINT64_MAX, 600000}, Case{80000, 0, UINT64_MAX, 720000},
                 Case{120000, 0, UINT64_MAX, 840000}, Case{160000, 0, UINT64_MAX, 640000},
                 Case{160000, 1920, UINT64_MAX, 1280000}, Case{160000, 3840, UINT64_MAX, 2560000},
                 Case{20000, 3840, UINT64_MAX, 1600000}, Case{150000, 3840, UINT64_MAX, M4}, Case{0, 0, 12345, 12345}}) {
    EXPECT_EQ(mkv_packet_size_limit(c.rate, c.width, c.file), c.want) << c.rate << " " << c.width;
  }
}

struct MkvFixture : ::testing::Test {
  mediahost::Host host;
  mkv_open_record rec{};
  void* inst = nullptr;
  mkv_open_out out{};
  std::string path;
  void SetUp() override { rec.host = host.common(); }
  int32_t open(const std::string& p, int32_t op = 0) {
    path = p;
    rec.name = const_cast<char*>(path.c_str());
    return QVR_MKV_DMX(op, &inst, &rec, &out);
  }
  void TearDown() override {
    if (inst) {
      EXPECT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
    }
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
};

TEST_F(MkvFixture, TracksTagsAndPackets) {
  ASSERT_EQ(open(media("h264_ac3.mkv")), 0);
  ASSERT_EQ(out.video_count, 1u);
  ASSERT_EQ(out.audio_count, 1u);
  ASSERT_EQ(out.subtitle_count, 1u);
  EXPECT_EQ(out.video[0].fourcc, cc("avc1"));
  EXPECT_EQ(out.video[0].width, 160u);
  EXPECT_EQ(out.video[0].height, 120u);
  EXPECT_GT(out.video[0].priv_size, 7u);
  EXPECT_EQ(out.audio[0].tag, 8192u);
  EXPECT_EQ(out.audio[0].sample_rate, 48000u);
  EXPECT_EQ(out.audio[0].core_value, 32000000u);  // AC-3 default duration
  EXPECT_EQ(out.subtitle[0].type, 0u);
  EXPECT_EQ(out.cur_video, &out.video[0]);
  EXPECT_NEAR((double)out.info->duration_ms, 2000, 100);
  uint64_t file_size = (uint64_t)out.info->file_size_hi << 32 | out.info->file_size_lo;
  EXPECT_EQ(file_size, mediatest::read_file(path).size());
  // Each 32-bit word of the record in a word of its own.
  EXPECT_EQ(offsetof(mkv_file_info, file_size_hi), 3 * sizeof(uintptr_t));
  // Word 0: the file's overall rate in kbit/s, which sizes the packet limit.
  EXPECT_NEAR((double)out.info->core_value, (double)file_size * 8 / (double)out.info->duration_ms,
              out.info->core_value * 0.05);
  uintptr_t meta[2] = {};
  ASSERT_EQ(QVR_MKV_DMX(6, &inst, nullptr, meta), 0);
  ASSERT_GE(meta[0], 2u);
  auto* items = reinterpret_cast<uintptr_t*>(meta[1]);
  EXPECT_EQ(items[0], 10u);
  EXPECT_EQ(items[3], 3u);
  EXPECT_EQ(items[4], 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(items[7]), "testclip");
  // The file-wide tags follow; then the time-code scale.
  std::map<uintptr_t, uintptr_t> by_item;
  for (uintptr_t i = 0; i < meta[0]; i++) {
    EXPECT_EQ(items[4 * i + 1], 2u);
    EXPECT_EQ(items[4 * i + 2], 4u);
    by_item[items[4 * i]] = items[4 * i + 3];
  }
  ASSERT_TRUE(by_item.count(2));
  EXPECT_STREQ(reinterpret_cast<const char*>(by_item[2]), "tester");
  ASSERT_TRUE(by_item.count(7));
  EXPECT_EQ(std::strncmp(reinterpret_cast<const char*>(by_item[7]), "Lavf", 4), 0);
  EXPECT_EQ(by_item[11], 1000000u);
  EXPECT_EQ(by_item.count(12), 0u);

  auto list = packet_list("h264_ac3.mkv");
  size_t checked = 0;
  for (size_t i = 0; i < list.size() && checked < 20; i++) {
    if (list[i].stream == 2) continue;
    mkv_packet_out p{};
    uintptr_t in[3] = {0, 0, 0};
    ASSERT_EQ(QVR_MKV_DMX(2, &inst, in, &p), 0) << i;
    if (p.kind == 3) {  // the subtitle comes where the list has it
      i--;
      continue;
    }
    EXPECT_EQ((int)p.size, list[i].size) << i;
    EXPECT_EQ(p.kind, list[i].stream == 0 ? 1u : 2u) << i;
    if (mediatest::has_time(list[i])) {
      EXPECT_NEAR((double)p.time_ms, list[i].time * 1000, 1.0) << i;
    }
    checked++;
  }
  uintptr_t seek[2] = {1200, 0};  // the key frame at 1 s
  mkv_packet_out p{};
  ASSERT_EQ(QVR_MKV_DMX(3, &inst, seek, &p), 0);
  EXPECT_NEAR((double)p.time_ms, 1000, 50);
}

TEST_F(MkvFixture, VfwAndWebm) {
  ASSERT_EQ(open(media("wmv2.mkv")), 0);
  ASSERT_EQ(out.video_count, 1u);
  EXPECT_EQ(out.video[0].fourcc, cc("WMV2"));
  EXPECT_EQ(out.video[0].width, 160u);
  EXPECT_EQ(out.video[0].priv_size, 4u);
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  ASSERT_EQ(open(media("vp8_vorbis.webm"), 7), 0);
  EXPECT_EQ(out.video[0].fourcc, cc("vp80"));
  EXPECT_EQ(out.audio[0].tag, 26447u);
  EXPECT_GT(out.audio[0].priv_size, 100u);
  EXPECT_GT(out.audio[0].core_value, 0u);  // measured default duration
  // Measuring the audio track's duration read ahead; the packets still
  // start at the first one.
  auto list = packet_list("vp8_vorbis.webm");
  for (size_t i = 0; i < 12; i++) {
    mkv_packet_out p{};
    uintptr_t in[3] = {0, 0, 9};  // kind 9 is kind 0
    ASSERT_EQ(QVR_MKV_DMX(2, &inst, in, &p), 0);
    EXPECT_EQ((int)p.size, list[i].size) << i;
    EXPECT_EQ(p.kind, list[i].stream == 0 ? 1u : 2u) << i;
  }
}

TEST_F(MkvFixture, QueriesAndErrors) {
  const char* v = nullptr;
  const char* d = nullptr;
  EXPECT_EQ(QVR_MKV_DMX(4001, nullptr, &v, &d), 0);
  EXPECT_STREQ(v, "QVR_MKVDMX_V1.2.1.2");
  EXPECT_STREQ(d, "2017-02-08/14:00");
  EXPECT_EQ(QVR_MKV_DMX(2, &inst, nullptr, nullptr), -3);
  EXPECT_EQ(QVR_MKV_DMX(2, nullptr, nullptr, nullptr), -3);
  mkv_open_record bad = rec;
  bad.host.realloc = nullptr;
  EXPECT_EQ(QVR_MKV_DMX(0, &inst, &bad, &out), -1);
  hu::test::TempRoot root;
  std::string missing = root.dir() + "/none.mkv";
  EXPECT_EQ(open(missing), -4);
  uintptr_t e[4] = {};
  EXPECT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_EQ((int32_t)e[0], -4);
  EXPECT_STREQ(reinterpret_cast<const char*>(e[1]), "can't open file(set_bitstream)");
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  // Truncated file: the error trail names the open.
  auto whole = mediatest::read_file(media("h264_ac3.mkv"));
  whole.resize(200);
  std::string cut = root.dir() + "/cut.mkv";
  mediatest::write_file(cut, whole);
  EXPECT_LT(open(cut), 0);
  ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_NE(std::strstr(reinterpret_cast<const char*>(e[1]), "<dmx_open"), nullptr);
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);

  ASSERT_EQ(open(media("h264_ac3.mkv")), 0);
  EXPECT_EQ(QVR_MKV_DMX(2, &inst, nullptr, nullptr), -265031);
  EXPECT_EQ(QVR_MKV_DMX(999, &inst, nullptr, nullptr), -265031);
  ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(e[1]), "invalid operation code");
  // avcC of the video track; one shorter than its parameter sets is refused.
  uintptr_t in[2] = {(uintptr_t)out.video[0].priv, out.video[0].priv_size};
  uintptr_t rec_out[1] = {};
  ASSERT_EQ(QVR_MKV_DMX(3001, &inst, in, rec_out), 0);
  auto* avc = reinterpret_cast<uintptr_t*>(rec_out[0]);
  EXPECT_EQ(avc[0], 1u);
  EXPECT_EQ(avc[4], 4u);
  in[1] = 9;
  EXPECT_EQ(QVR_MKV_DMX(3001, &inst, in, rec_out), -265031);
  EXPECT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), 0);
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  // One handle (op 3000): no index.
  void* file = host.open_file(media("h264_ac3.mkv"), "rb");
  rec.name = file;
  ASSERT_EQ(QVR_MKV_DMX(3000, &inst, &rec, &out), 0);
  EXPECT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), -4);
  ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(e[1]), "cannot create index from single file handle");
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  host.close_file(file);
}

TEST_F(MkvFixture, OversizedElementsAreRefused) {
  hu::test::TempRoot root;
  const std::vector<uint8_t> head{0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x86, 0x81, 0x01,
                                  0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case { const char* what; std::vector<uint8_t> tail; };
  const Case cases[] = {
      {"tracks past the end", {0x16, 0x54, 0xAE, 0x6B, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xAE, 0x80}},
      {"codec private of 2 MiB",
       {0x16, 0x54, 0xAE, 0x6B, 0x8C, 0xAE, 0x8A, 0x63, 0xA2, 0x30, 0x20, 0x00, 0x00, 0, 0, 0, 0}},
      {"codec id longer than its track", {0x16, 0x54, 0xAE, 0x6B, 0x86, 0xAE, 0x84, 0x86, 0x90, 'V', '_'}},
      {"no tracks", {0x1F, 0x43, 0xB6, 0x75, 0x80}},
  };
  for (const Case& c : cases) {
    auto d = head;
    d.insert(d.end(), c.tail.begin(), c.tail.end());
    std::string p = root.dir() + "/bad.mkv";
    mediatest::write_file(p, d);
    EXPECT_LT(open(p), 0) << c.what;
    uintptr_t e[4] = {};
    ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
    EXPECT_NE(std::strstr(reinterpret_cast<const char*>(e[1]), "<dmx_open"), nullptr) << c.what;
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
    EXPECT_EQ(host.live_blocks(), 0) << c.what;
  }
}

// A Matroska file of one audio track in one cluster, written here so that
// its figures can be anything a damaged file holds.
struct MkvWriter {
  std::string doctype = "matroska";
  uint64_t scale = 1000000;
  double duration = 1000;
  std::string codec = "A_PCM/INT/LIT";
  // The sampling frequency as an eight-byte float, as a four-byte one, or
  // not written; the channel count likewise.
  enum { kDouble, kFloat, kAbsent } rate_as = kDouble;
  double rate = 8000;
  bool with_channels = true;
  uint64_t channels = 2;
  // A second track, of video, without packets; a display size when not 0.
  bool video = false;
  uint64_t width = 160, height = 120, display_width = 0, display_height = 0;
  uint64_t cluster_tc = 0;
  std::vector<int16_t> blocks{0, 0, 20};
  // The segment's title and file-wide simple tags (name, string), when set.
  std::string title;
  std::vector<std::pair<std::string, std::string>> tags;

  using Bytes = std::vector<uint8_t>;
  static void id(Bytes& d, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      if (v >> s) d.push_back((uint8_t)(v >> s));
  }
  static Bytes el(uint32_t i, const Bytes& body) {
    Bytes d;
    id(d, i);
    d.push_back(0x01);  // eight-byte size
    for (int s = 48; s >= 0; s -= 8) d.push_back((uint8_t)((uint64_t)body.size() >> s));
    d.insert(d.end(), body.begin(), body.end());
    return d;
  }
  static Bytes u(uint32_t i, uint64_t v) {
    Bytes b;
    for (int s = 56; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
    return el(i, b);
  }
  static Bytes f(uint32_t i, double v) {
    uint64_t w;
    std::memcpy(&w, &v, 8);
    return u(i, w);
  }
  static Bytes f32(uint32_t i, float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return el(i, Bytes{(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w});
  }
  static Bytes s(uint32_t i, const std::string& v) { return el(i, Bytes(v.begin(), v.end())); }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes d;
    for (const Bytes& p : parts) d.insert(d.end(), p.begin(), p.end());
    return d;
  }
  Bytes bytes() const {
    Bytes ebml = el(0x1A45DFA3, cat({u(0x4286, 1), u(0x42F7, 1), u(0x42F2, 4), u(0x42F3, 8), s(0x4282, doctype),
                                     u(0x4287, 4), u(0x4285, 2)}));
    Bytes info_body = cat({u(0x2AD7B1, scale), f(0x4489, duration), s(0x4D80, "t"), s(0x5741, "t")});
    if (!title.empty()) info_body = cat({info_body, s(0x7BA9, title)});
    Bytes info = el(0x1549A966, info_body);
    Bytes figures = rate_as == kDouble ? f(0xB5, rate) : rate_as == kFloat ? f32(0xB5, (float)rate) : Bytes{};
    if (with_channels) figures = cat({figures, u(0x9F, channels)});
    Bytes audio = el(0xE1, cat({figures, u(0x6264, 16)}));
    Bytes track = el(0xAE, cat({u(0xD7, 1), u(0x73C5, 1), u(0x83, 2), s(0x86, codec), audio}));
    if (video) {
      Bytes sides = cat({u(0xB0, width), u(0xBA, height)});
      if (display_width) sides = cat({sides, u(0x54B0, display_width), u(0x54BA, display_height)});
      Bytes picture = el(0xE0, sides);
      track = cat({track, el(0xAE, cat({u(0xD7, 2), u(0x73C5, 2), u(0x83, 1), s(0x86, "V_MPEG4/ISO/AVC"), picture}))});
    }
    Bytes cluster_body = u(0xE7, cluster_tc);
    for (int16_t rel : blocks) {
      Bytes b{0x81, (uint8_t)((uint16_t)rel >> 8), (uint8_t)rel, 0x80};
      b.resize(4 + 64, 0x11);
      cluster_body = cat({cluster_body, el(0xA3, b)});
    }
    Bytes tracks = el(0x1654AE6B, track);
    if (tags.empty()) return cat({ebml, el(0x18538067, cat({info, tracks, el(0x1F43B675, cluster_body)}))});
    // The tags follow the tracks, found through a seek head.
    Bytes simple;
    for (const auto& t : tags) simple = cat({simple, el(0x67C8, cat({s(0x45A3, t.first), s(0x4487, t.second)}))});
    Bytes tags_el = el(0x1254C367, el(0x7373, simple));
    auto seek = [](uint64_t pos) { return el(0x114D9B74, el(0x4DBB, cat({u(0x53AB, 0x1254C367), u(0x53AC, pos)}))); };
    const uint64_t at = seek(0).size() + info.size() + tracks.size();
    Bytes segment = el(0x18538067, cat({seek(at), info, tracks, tags_el, el(0x1F43B675, cluster_body)}));
    return cat({ebml, segment});
  }
};

// Durations from a file's own figures: a float that is no number of
// milliseconds (1e300, negative, NaN), a time-code scale or a cluster time
// code that takes the product past 64 bits, an AC-3 rate near 0, audio time
// stamps stepping back. Each is unknown (0) or saturated; the conversions
// were undefined and the step back wrapped to a duration of centuries.
TEST_F(MkvFixture, DurationsFromDamagedFiguresNeverWrap) {
  hu::test::TempRoot root;
  constexpr uintptr_t kSat = INT64_MAX;
  constexpr uintptr_t kCore = UINTPTR_MAX;  // none of the file's: the core's estimate from the bit rate
  struct Case {
    const char* name;
    void (*edit)(MkvWriter&);
    uintptr_t options;
    uintptr_t duration_ms, default_duration_ns, sample_rate;
  } cases[] = {
      {"as written", [](MkvWriter&) {}, 0, 20, 10000000, 8000},
      {"as written, size not probed", [](MkvWriter&) {}, MKV_OPT_NO_SIZE, 1000, 10000000, 8000},
      {"duration 1e300", [](MkvWriter& w) { w.duration = 1e300; }, MKV_OPT_NO_SIZE, kSat, 10000000, 8000},
      {"duration -5", [](MkvWriter& w) { w.duration = -5; }, MKV_OPT_NO_SIZE, 0, 10000000, 8000},
      {"duration NaN", [](MkvWriter& w) { w.duration = std::nan(""); }, MKV_OPT_NO_SIZE, kCore, 10000000, 8000},
      {"audio steps back", [](MkvWriter& w) { w.blocks = {20, 20, 0}; }, 0, 20, 0, 8000},
      {"time-code scale 1e9 at 2^62",
       [](MkvWriter& w) {
         w.scale = 1000000000;
         w.cluster_tc = 1ull << 62;
         w.codec = "A_AC3";
         w.rate = 48000;
       },
       0, kSat, 32000000, 48000},
      {"cluster time code INT64_MAX, block +1",
       [](MkvWriter& w) {
         w.cluster_tc = INT64_MAX;
         w.blocks = {1};
         w.codec = "A_AC3";
         w.rate = 48000;
       },
       0, kSat, 32000000, 48000},
      {"AC-3 at 1e-300 Hz",
       [](MkvWriter& w) {
         w.codec = "A_AC3";
         w.rate = 1e-300;
       },
       0, 20, kSat, 0},
      {"AC-3 at 1e300 Hz",
       [](MkvWriter& w) {
         w.codec = "A_AC3";
         w.rate = 1e300;
       },
       0, 20, 0, 0},
  };
  for (const Case& c : cases) {
    MkvWriter w;
    c.edit(w);
    std::string p = root.dir() + "/figures.mkv";
    mediatest::write_file(p, w.bytes());
    rec.options = c.options;
    ASSERT_EQ(open(p), 0) << c.name;
    if (c.duration_ms == kCore) {
      EXPECT_LT(out.info->duration_ms, 1000u) << c.name;
    } else {
      EXPECT_EQ(out.info->duration_ms, c.duration_ms) << c.name;
    }
    ASSERT_EQ(out.audio_count, 1u) << c.name;
    EXPECT_EQ(out.audio[0].core_value, c.default_duration_ns) << c.name;
    EXPECT_EQ(out.audio[0].sample_rate, c.sample_rate) << c.name;
    // The cluster walk's index times come from the same figures.
    if (!(c.options & MKV_OPT_NO_SIZE)) {
      EXPECT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), 0) << c.name;
    }
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  }
}

// Stream figures no file can truly have: a sampling frequency that is huge,
// NaN, negative, 0 or past a signed 32-bit rate; a channel count of 0, past
// 512 or past 32 bits; a picture or display side past 16 or 32 bits. Each
// reads 0 (unknown), never a saturated or cut value (a rate of INT64_MAX,
// the 2 of 2^32 + 2 channels); absent ones take Matroska's defaults. A
// display size is a meta item (12, 13) only when both sides are known.
TEST_F(MkvFixture, StreamFiguresNoFileCanHaveReadZero) {
  hu::test::TempRoot root;
  struct Case {
    const char* name;
    void (*edit)(MkvWriter&);
    uintptr_t sample_rate, channels, width, height;
    uintptr_t display_width = 0, display_height = 0;  // 0: no meta item
  } cases[] = {
      {"as written", [](MkvWriter&) {}, 8000, 2, 160, 120},
      {"44.1 kHz as a four-byte float",
       [](MkvWriter& w) {
         w.rate_as = MkvWriter::kFloat;
         w.rate = 44100;
       },
       44100, 2, 160, 120},
      {"highest signed 32-bit rate", [](MkvWriter& w) { w.rate = 2147483647; }, 2147483647, 2, 160, 120},
      {"rate 1e300", [](MkvWriter& w) { w.rate = 1e300; }, 0, 2, 160, 120},
      {"rate 2^31", [](MkvWriter& w) { w.rate = 2147483648.0; }, 0, 2, 160, 120},
      {"rate NaN", [](MkvWriter& w) { w.rate = std::nan(""); }, 0, 2, 160, 120},
      {"rate -44100", [](MkvWriter& w) { w.rate = -44100; }, 0, 2, 160, 120},
      {"rate 0", [](MkvWriter& w) { w.rate = 0; }, 0, 2, 160, 120},
      {"rate 0.5", [](MkvWriter& w) { w.rate = 0.5; }, 0, 2, 160, 120},
      {"rate infinite as a four-byte float",
       [](MkvWriter& w) {
         w.rate_as = MkvWriter::kFloat;
         w.rate = HUGE_VAL;
       },
       0, 2, 160, 120},
      {"WebM, rate NaN",
       [](MkvWriter& w) {
         w.doctype = "webm";
         w.rate = std::nan("");
       },
       0, 2, 160, 120},
      {"rate and channels absent",
       [](MkvWriter& w) {
         w.rate_as = MkvWriter::kAbsent;
         w.with_channels = false;
       },
       8000, 1, 160, 120},
      {"channels 0", [](MkvWriter& w) { w.channels = 0; }, 8000, 0, 160, 120},
      {"channels 513", [](MkvWriter& w) { w.channels = 513; }, 8000, 0, 160, 120},
      {"channels 2^32 + 2", [](MkvWriter& w) { w.channels = (1ull << 32) + 2; }, 8000, 0, 160, 120},
      {"width 2^32 + 160", [](MkvWriter& w) { w.width = (1ull << 32) + 160; }, 8000, 2, 0, 120},
      {"height 65537", [](MkvWriter& w) { w.height = 65537; }, 8000, 2, 160, 0},
      {"width 2^64 - 1", [](MkvWriter& w) { w.width = UINT64_MAX; }, 8000, 2, 0, 120},
      {"display 320 x 240",
       [](MkvWriter& w) {
         w.display_width = 320;
         w.display_height = 240;
       },
       8000, 2, 160, 120, 320, 240},
      {"display width 2^32 + 320",
       [](MkvWriter& w) {
         w.display_width = (1ull << 32) + 320;
         w.display_height = 240;
       },
       8000, 2, 160, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MkvWriter w;
    w.video = true;
    c.edit(w);
    std::string p = root.dir() + "/figures.mkv";
    mediatest::write_file(p, w.bytes());
    ASSERT_EQ(open(p), 0);
    ASSERT_EQ(out.audio_count, 1u);
    EXPECT_EQ(out.audio[0].sample_rate, c.sample_rate);
    EXPECT_EQ(out.audio[0].channels, c.channels);
    ASSERT_EQ(out.video_count, 1u);
    EXPECT_EQ(out.video[0].width, c.width);
    EXPECT_EQ(out.video[0].height, c.height);
    uintptr_t meta[2] = {};
    ASSERT_EQ(QVR_MKV_DMX(6, &inst, nullptr, meta), 0);
    std::map<uintptr_t, uintptr_t> by_item;
    auto* items = reinterpret_cast<uintptr_t*>(meta[1]);
    for (uintptr_t i = 0; i < meta[0]; i++) by_item[items[4 * i]] = items[4 * i + 3];
    EXPECT_EQ(by_item.count(12), c.display_width ? 1u : 0u);
    EXPECT_EQ(by_item[12], c.display_width);
    EXPECT_EQ(by_item[13], c.display_height);
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  }
}

// The title and the string tags are handed on as valid UTF-8 whatever the
// file holds: each malformed sequence as U+FFFD, a character cut short at
// the end of its element left out.
TEST_F(MkvFixture, TitleAndTagsAreValidText) {
  hu::test::TempRoot root;
  const std::string r = "\xEF\xBF\xBD";
  MkvWriter w;
  w.title = "Caf\xE9 \xF0\x9F\x8E\xB5 \xED\xA0\x80";
  w.tags = {{"ARTIST", "Bad \xC3\x28 \xC0\xAF end"}, {"ALBUM", "L2 \xE6\x97"}, {"GENRE", "\xCE\xA1\xCE\xBF\xCE\xBA"}};
  std::string p = root.dir() + "/tags.mkv";
  mediatest::write_file(p, w.bytes());
  ASSERT_EQ(open(p), 0);
  uintptr_t meta[2] = {};
  ASSERT_EQ(QVR_MKV_DMX(6, &inst, nullptr, meta), 0);
  std::map<uintptr_t, std::string> by_item;
  auto* items = reinterpret_cast<uintptr_t*>(meta[1]);
  for (uintptr_t i = 0; i < meta[0]; i++)
    if (items[4 * i] >= 1 && items[4 * i] <= 9) by_item[items[4 * i]] = reinterpret_cast<const char*>(items[4 * i + 3]);
  EXPECT_EQ(by_item[1], "Caf" + r + " \xF0\x9F\x8E\xB5 " + r + r + r);
  EXPECT_EQ(by_item[2], "Bad " + r + "( " + r + r + " end");
  EXPECT_EQ(by_item[3], "L2 ");
  EXPECT_EQ(by_item[5], "\xCE\xA1\xCE\xBF\xCE\xBA");
}

}  // namespace

namespace {

// In words 0 and 1 a caller buffer: the packet is copied there; one too
// small keeps the packet for the next call.
TEST_F(MkvFixture, CallerBufferTakesThePacket) {
  ASSERT_EQ(open(media("h264_ac3.mkv")), 0);
  auto list = packet_list("h264_ac3.mkv");
  std::vector<uint8_t> buf(1 << 16);
  uintptr_t small[3] = {(uintptr_t)buf.data(), 4, 1};
  mkv_packet_out p{};
  EXPECT_EQ(QVR_MKV_DMX(2, &inst, small, &p), -265031);
  EXPECT_EQ(p.size, 0u);
  uintptr_t in[3] = {(uintptr_t)buf.data(), buf.size(), 1};
  ASSERT_EQ(QVR_MKV_DMX(2, &inst, in, &p), 0);
  EXPECT_EQ(p.data, buf.data());
  std::vector<mediatest::ListedPacket> video;
  for (auto& l : list)
    if (l.stream == 0) video.push_back(l);
  EXPECT_EQ((int)p.size, video[0].size);  // the first video packet, not lost
  EXPECT_NEAR((double)p.time_ms, video[0].time * 1000, 1);
  ASSERT_EQ(QVR_MKV_DMX(2, &inst, in, &p), 0);
  EXPECT_EQ((int)p.size, video[1].size);
  EXPECT_NEAR((double)p.time_ms, video[1].time * 1000, 1);
}

// A key frame larger than the packet size limit the file's rate gives (a
// lossless still picture): handed out whole, key flag set, then every frame
// behind it, as ffprobe lists them.
TEST_F(MkvFixture, PacketAboveTheSizeLimitIsHandedOut) {
  ASSERT_EQ(open(media("still.mkv")), 0);
  uint32_t limit = mkv_packet_size_limit((uint32_t)out.info->core_value, out.video[0].width,
                                         (uint64_t)out.info->file_size_hi << 32 | out.info->file_size_lo);
  auto list = packet_list("still.mkv");
  ASSERT_EQ(list.size(), 5u);
  ASSERT_GT((uint32_t)list[0].size, limit);
  for (size_t i = 0; i < list.size(); i++) {
    mkv_packet_out p{};
    uintptr_t in[3] = {0, 0, 1};
    ASSERT_EQ(QVR_MKV_DMX(2, &inst, in, &p), 0) << i;
    EXPECT_EQ((int)p.size, list[i].size) << i;
    EXPECT_NEAR((double)p.time_ms, list[i].time * 1000, 1.0) << i;
    auto* t = static_cast<const uintptr_t*>(p.trailing);
    EXPECT_EQ(t[1], i == 0 ? 1u : 0u) << i;
  }
  mkv_packet_out p{};
  uintptr_t in[3] = {0, 0, 1};
  EXPECT_EQ(QVR_MKV_DMX(2, &inst, in, &p), -2);
}

// A file ending inside its segment: with the underrun option the open (last
// time code) or the packets (main reader only) answer -265105; without it the
// packets just end.
TEST_F(MkvFixture, UnderrunOnAShortFile) {
  hu::test::TempRoot root;
  auto whole = mediatest::read_file(media("h264_ac3.mkv"));
  whole.resize(whole.size() * 7 / 10);
  std::string cut = root.dir() + "/short.mkv";
  mediatest::write_file(cut, whole);
  rec.options = MKV_OPT_UNDERRUN;
  EXPECT_EQ(open(cut), -265105);
  uintptr_t e[4] = {};
  ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(e[1]), "MKVDMX_ERR_BUFFER_UNDERRUN<dmx_open");
  ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  struct Case { uintptr_t options; int32_t op; int32_t end; } cases[] = {
      {MKV_OPT_UNDERRUN, 7, -265105}, {0, 7, -2}, {0, 0, -2}};
  for (const Case& c : cases) {
    rec.options = c.options;
    ASSERT_EQ(open(cut, c.op), 0) << c.op;
    int32_t r = 0;
    for (int i = 0; i < 1000 && r == 0; i++) {
      uintptr_t in[3] = {0, 0, 0};
      mkv_packet_out p{};
      r = QVR_MKV_DMX(2, &inst, in, &p);
    }
    EXPECT_EQ(r, c.end) << c.options << " " << c.op;
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  }
  // The whole file ends normally with the option on.
  rec.options = MKV_OPT_UNDERRUN;
  ASSERT_EQ(open(media("h264_ac3.mkv")), 0);
  EXPECT_NEAR((double)out.info->duration_ms, 1980, 60);  // the last time code
  int32_t r = 0;
  for (int i = 0; i < 1000 && r == 0; i++) {
    uintptr_t in[3] = {0, 0, 0};
    mkv_packet_out p{};
    r = QVR_MKV_DMX(2, &inst, in, &p);
  }
  EXPECT_EQ(r, -2);
}

// Op 3002: the index from the cues, or from the clusters of a file without
// cues; seeks then land on the key frame at or before the target.
TEST_F(MkvFixture, IndexFromCuesOrClusters) {
  for (const char* name : {"h264_ac3.mkv", "nocues.mkv"}) {
    ASSERT_EQ(open(media(name)), 0) << name;
    EXPECT_EQ(mkv_dmx_index_entries(&inst), 0);
    ASSERT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), 0) << name;
    EXPECT_GE(mkv_dmx_index_entries(&inst), 2) << name;
    uintptr_t seek[2] = {1500, 0};
    mkv_packet_out p{};
    ASSERT_EQ(QVR_MKV_DMX(3, &inst, seek, &p), 0) << name;
    EXPECT_NEAR((double)p.time_ms, 1000, 50) << name;
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
  }
  rec.options = MKV_OPT_NO_SIZE;
  ASSERT_EQ(open(media("h264_ac3.mkv")), 0);
  EXPECT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), -4);
  uintptr_t e[4] = {};
  ASSERT_EQ(QVR_MKV_DMX(5, &inst, nullptr, e), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(e[1]), "cannot create index from FLAG_DISABLE_SEEK_TO_END_OF_FILE");
}

// Op 3003: the whole hvcC record of a real HEVC track; records whose arrays
// run past the data are refused.
TEST_F(MkvFixture, HvccRecord) {
  ASSERT_EQ(open(media("hevc.mkv")), 0);
  ASSERT_EQ(out.video_count, 1u);
  EXPECT_EQ(out.video[0].fourcc, cc("hevc"));
  const uint8_t* d = out.video[0].priv;
  uintptr_t n = out.video[0].priv_size;
  ASSERT_GT(n, 23u);
  uintptr_t in[2] = {(uintptr_t)d, n};
  uintptr_t o[1] = {};
  ASSERT_EQ(QVR_MKV_DMX(3003, &inst, in, o), 0);
  auto* r = reinterpret_cast<uintptr_t*>(o[0]);
  EXPECT_EQ(r[0], 4u);   // NAL length size
  EXPECT_EQ(r[1], 1u);   // Main profile
  EXPECT_EQ(r[3], 1u);   // 4:2:0
  EXPECT_EQ(r[4], 8u);
  ASSERT_GE(r[6], 3u);   // VPS, SPS, PPS (and x265's SEI)
  auto* arrays = reinterpret_cast<uintptr_t*>(r[7]);
  uintptr_t types[3] = {32, 33, 34};
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(arrays[3 * a], types[a]);
    ASSERT_EQ(arrays[3 * a + 1], 1u);
    auto* unit = reinterpret_cast<uintptr_t*>(arrays[3 * a + 2]);
    auto* nal = reinterpret_cast<const uint8_t*>(unit[0]);
    ASSERT_GE(nal, d);
    ASSERT_LE(nal + unit[1], d + n);
    EXPECT_EQ((nal[0] >> 1) & 0x3F, types[a]);  // the unit's own header agrees
  }
  for (uintptr_t cut : {n - 1, (uintptr_t)24, (uintptr_t)22}) {
    in[1] = cut;
    EXPECT_EQ(QVR_MKV_DMX(3003, &inst, in, o), -265031) << cut;
  }
}

}  // namespace

namespace {

// With the main reader only (op 7) or one handle (op 3000) the tag, index
// and tail reads share the packet reader's handle; the packets still follow
// the file to its end, also across an index build.
TEST_F(MkvFixture, SharedHandlesKeepThePacketPosition) {
  auto list = packet_list("long.mkv");
  size_t want = list.size();
  struct Case { int32_t op; int index_at; } cases[] = {{7, -1}, {7, 10}, {3000, -1}};
  for (const Case& c : cases) {
    int32_t op = c.op;
    void* file = nullptr;
    if (op == 3000) {
      file = host.open_file(media("long.mkv"), "rb");
      rec.name = file;
      ASSERT_EQ(QVR_MKV_DMX(op, &inst, &rec, &out), 0);
    } else {
      ASSERT_EQ(open(media("long.mkv"), op), 0);
    }
    size_t got = 0, i = 0;
    for (int n = 0; n < 2000; n++) {
      uintptr_t in[3] = {0, 0, 0};
      mkv_packet_out p{};
      if (QVR_MKV_DMX(2, &inst, in, &p) != 0) break;
      ASSERT_LT(i, list.size());
      EXPECT_EQ((int)p.size, list[i].size) << op << " " << i;
      i++, got++;
      if ((int)got == c.index_at) {
        EXPECT_EQ(QVR_MKV_DMX(3002, &inst, nullptr, nullptr), 0);
      }
    }
    EXPECT_EQ(got, want) << op;
    ASSERT_EQ(QVR_MKV_DMX(1, &inst, nullptr, nullptr), 0);
    if (file) host.close_file(file);
  }
}

}  // namespace
