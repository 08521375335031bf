// MP4 front end: information record, packets per kind, select, avcC and the
// stream-record helpers.
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>
#include <mp4_dmx.h>

#include <cstddef>
#include <cstring>

#include "media_files.h"

extern "C" void mp4_dmx_free_avcc(void* record);

using mediatest::media;
using mediatest::packet_list;

namespace {

uint32_t cc(const char* s) {
  return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
         (uint32_t)(uint8_t)s[3] << 24;
}

struct Mp4Fixture : ::testing::Test {
  mediahost::Host host;
  mp4_open_record rec{};
  void* inst = nullptr;
  mp4_info_record info{};
  std::string path;
  void SetUp() override { rec.host = host.mp4(); }
  int32_t open(const std::string& p, int32_t op = 0) {
    path = p;
    rec.name = path.c_str();
    return QVR_MP4_DMX(op, &inst, &rec, &info);
  }
  void TearDown() override {
    if (inst) {
      EXPECT_EQ(QVR_MP4_DMX(1, &inst, nullptr, nullptr), 0);
    }
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
};

TEST(Mp4Codes, Names) {
  EXPECT_STREQ(mp4_dmx_err_name(-27010), "end of file");
  EXPECT_STREQ(mp4_dmx_err_name(-27202), "bad avcC record");
  EXPECT_STREQ(mp4_dmx_err_name(0), "unknown");
}

TEST_F(Mp4Fixture, InformationAndPacketsPerKind) {
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  const uintptr_t* w = info.w;
  EXPECT_STREQ(reinterpret_cast<const char*>(w[MP4I_NAME]), "h264_aac.mp4");
  EXPECT_NEAR((double)w[MP4I_DURATION], 2000, 100);
  EXPECT_EQ(w[MP4I_STREAMS], 2u);
  EXPECT_EQ(w[MP4I_SEEKABLE], 0u);
  EXPECT_EQ(w[MP4I_FRAGMENTED], 0u);
  EXPECT_EQ(w[MP4I_V_COUNT], 1u);
  EXPECT_EQ(w[MP4I_V_MASK], 1u);
  EXPECT_EQ(w[MP4I_V_WIDTH], 160u);
  EXPECT_EQ(w[MP4I_V_FOURCC], cc("avc1"));
  EXPECT_STREQ(reinterpret_cast<const char*>(w[MP4I_V_NAME]), "H.264");
  EXPECT_GT(w[MP4I_V_CONF_LEN], 6u);
  EXPECT_EQ(w[MP4I_A_COUNT], 1u);
  EXPECT_EQ(w[MP4I_A_FIRST], 1u);
  EXPECT_EQ(w[MP4I_A_TAG], 255u);
  EXPECT_EQ(w[MP4I_A_RATE], 44100u);
  EXPECT_STREQ(reinterpret_cast<const char*>(w[MP4I_A_NAME]), "AAC Audio");
  EXPECT_GT(w[MP4I_A_BITRATE], 0u);
  EXPECT_EQ(w[MP4I_PACKET], (uintptr_t)inst);

  auto list = packet_list("h264_aac.mp4");
  for (int kind : {1, 2}) {
    size_t seen = 0;
    for (auto& l : list) {
      if (l.stream != kind - 1) continue;
      if (seen++ == 10) break;
      uintptr_t in[3] = {0, 0, (uintptr_t)kind};
      mp4_packet_out p{};
      ASSERT_EQ(QVR_MP4_DMX(2, &inst, in, &p), 0);
      EXPECT_EQ((int)p.size, l.size) << kind << " " << seen;
      int64_t t = (int64_t)((uint64_t)p.time_hi << 32 | p.time_lo);
      EXPECT_EQ(offsetof(mp4_packet_out, time_hi), 7 * sizeof(uintptr_t));
      EXPECT_NEAR((double)t, l.time * 1000, 1.0);
    }
  }
  // avcC of the video stream.
  uintptr_t avc[3] = {w[MP4I_V_CONF], w[MP4I_V_CONF_LEN], 0};
  ASSERT_EQ(QVR_MP4_DMX(100, nullptr, avc, nullptr), 0);
  auto* r = reinterpret_cast<uintptr_t*>(avc[2]);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[4], 4u);
  mp4_dmx_free_avcc(r);
  // Seek.
  uintptr_t seek[2] = {1000, 0};
  mp4_packet_out p{};
  ASSERT_EQ(QVR_MP4_DMX(3, &inst, seek, &p), 0);
  EXPECT_EQ(p.kind, 1u);
  EXPECT_NEAR((double)p.time_lo, 1000, 100);
  // End of the video: -2.
  uintptr_t in[3] = {0, 0, 1};
  int32_t res;
  int guard = 0;
  while ((res = QVR_MP4_DMX(2, &inst, in, &p)) == 0 && guard++ < 1000) {
  }
  EXPECT_EQ(res, -2);
  EXPECT_EQ(gMp4DmxLastErrorCode, -27010);
}

// A top-level box whose size points 4 GiB past a 16-byte file: the open
// fails, and no read ever asks for more than a reader cache holds (the bytes
// left are negative there, never a huge count into a small buffer).
TEST_F(Mp4Fixture, BoxPastTheEndReadsNothingThere) {
  const std::vector<uint8_t> box = {0xf0, 0, 0, 0, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
  hu::test::TempRoot root;
  std::string file = root.dir() + "/box.mp4";
  mediatest::write_file(file, box);
  rec.cache1 = rec.cache[0] = rec.cache[1] = rec.cache[2] = 4096;
  EXPECT_EQ(open(file), -27105);
  EXPECT_GT(host.calls.fread, 0);
  EXPECT_LE(host.calls.max_read_ask, 4096u);
}

// Video and audio come from one pass; one kind read far ahead of the other
// leaves the other's packets waiting until they pass 4 MiB, then that kind
// reads on its own. Either way each kind's packets follow ffprobe's list.
TEST_F(Mp4Fixture, KindReadFarAheadOfTheOtherLosesNothing) {
  auto list = packet_list("pcm_long.mov");
  std::vector<int> want[2];
  for (auto& l : list) want[l.stream].push_back(l.size);
  ASSERT_GT(want[1].size() * (size_t)want[1][0], (size_t)(4u << 20));
  auto want_sums = mediatest::packet_sums("pcm_long.mov");
  ASSERT_EQ(want_sums.size(), 2u);
  for (size_t first_audio : {(size_t)0, (size_t)5}) {
    SCOPED_TRACE(first_audio);
    ASSERT_EQ(open(media("pcm_long.mov")), 0);
    std::vector<int> got[2];
    std::vector<mediatest::SummedPacket> sums[2];
    auto read = [&](int kind, size_t n) {
      uintptr_t in[3] = {0, 0, (uintptr_t)kind};
      mp4_packet_out p{};
      for (size_t i = 0; i < n && QVR_MP4_DMX(2, &inst, in, &p) == 0; i++) {
        got[kind - 1].push_back((int)p.size);
        sums[kind - 1].push_back({(int)p.size, mediatest::packet_sum(p.data, p.size)});
      }
    };
    read(2, first_audio);
    read(1, SIZE_MAX);  // the audio waits, then outgrows its queue
    read(2, SIZE_MAX);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_TRUE(sums[0] == want_sums[0]);
    EXPECT_TRUE(sums[1] == want_sums[1]);
    EXPECT_EQ(QVR_MP4_DMX(1, &inst, nullptr, nullptr), 0);
    inst = nullptr;
  }
}

TEST_F(Mp4Fixture, FragmentedAndSingleReader) {
  rec.opt[4] = 1;  // one shared handle
  ASSERT_EQ(open(media("h264_aac_frag.mp4"), 7), 0);
  EXPECT_EQ(info.w[MP4I_FRAGMENTED], 1u);
  EXPECT_NEAR((double)info.w[MP4I_DURATION], 2000, 100);
  EXPECT_EQ(host.open_files(), 1);
  for (int kind : {1, 2, 1, 2}) {
    uintptr_t in[3] = {0, 0, (uintptr_t)kind};
    mp4_packet_out p{};
    ASSERT_EQ(QVR_MP4_DMX(2, &inst, in, &p), 0);
    EXPECT_EQ(p.kind, (uintptr_t)kind);
  }
}

TEST_F(Mp4Fixture, UnprobedSizeReadsToTheEnd) {
  rec.opt[3] = 1;  // the size is not probed: reads find the end themselves
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  size_t want = 0;
  for (auto& l : packet_list("h264_aac.mp4")) want += l.stream == 1;
  size_t got = 0;
  uintptr_t in[3] = {0, 0, 2};
  mp4_packet_out p{};
  while (QVR_MP4_DMX(2, &inst, in, &p) == 0 && got < 10000) got++;
  EXPECT_EQ(got, want);
}

TEST_F(Mp4Fixture, SelectAndErrors) {
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  struct Case { uintptr_t bits, v, a, s; int32_t want; };
  for (Case c : {Case{2, 0, 3, 0, -27021}, Case{2, 0, 0, 0, -27021}, Case{1, 1, 0, 0, -27022},
                 Case{4, 0, 0, 0, -27023}, Case{3, 0, 1, 0, 0}}) {
    uintptr_t in[4] = {c.bits, c.v, c.a, c.s};
    mp4_info_record out{};
    EXPECT_EQ(QVR_MP4_DMX(4, &inst, in, &out), c.want);
    if (c.want) {
      EXPECT_EQ(gMp4DmxLastErrorCode, c.want);
    } else {
      EXPECT_EQ(out.w[MP4I_A_TAG], 255u);
    }
  }
  EXPECT_EQ(QVR_MP4_DMX(55, &inst, nullptr, nullptr), -27102);
  uintptr_t v = 7;
  EXPECT_EQ(QVR_MP4_DMX(4097, &inst, &v, nullptr), 0);
  const char* ver = nullptr;
  const char* date = nullptr;
  EXPECT_EQ(QVR_MP4_DMX(4096, nullptr, &ver, &date), 0);
  EXPECT_STREQ(ver, "QVR_MP4DMX_V3.04.09");
  EXPECT_STREQ(date, "2016-05-26/15:20");
  EXPECT_EQ(QVR_MP4_DMX(1, nullptr, nullptr, nullptr), 0);
  hu::test::TempRoot root;
  void* other = nullptr;
  mp4_open_record r2 = rec;
  std::string missing = root.dir() + "/x.mp4";
  r2.name = missing.c_str();
  EXPECT_EQ(QVR_MP4_DMX(0, &other, &r2, nullptr), -27013);
  auto cut = mediatest::read_file(media("h264_aac.mp4"));
  cut.resize(300);
  std::string cp = root.dir() + "/cut.mp4";
  mediatest::write_file(cp, cut);
  r2.name = cp.c_str();
  EXPECT_LT(QVR_MP4_DMX(0, &other, &r2, nullptr), 0);
  EXPECT_EQ(other, nullptr);
  host.faults.fail_alloc_at = host.calls.alloc + 1;
  r2.name = path.c_str();
  EXPECT_EQ(QVR_MP4_DMX(0, &other, &r2, nullptr), -27101);
}

TEST(Mp4Avcc, ParameterSetsInsideTheData) {
  mediahost::Host host;
  media_mp4_host_record h = host.mp4();
  mp4_dmx_io_install(&h);
  std::vector<uint8_t> good{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F,
                            0x01, 0x00, 0x02, 0x68, 0xEE};
  uintptr_t in[3] = {(uintptr_t)good.data(), good.size(), 0};
  ASSERT_EQ(QVR_MP4_DMX(100, nullptr, in, nullptr), 0);
  auto* r = reinterpret_cast<uintptr_t*>(in[2]);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[4], 4u);
  EXPECT_EQ(reinterpret_cast<uintptr_t*>(r[1])[0], (uintptr_t)(good.data() + 8));
  EXPECT_EQ(reinterpret_cast<uintptr_t*>(r[1])[1], 4u);
  EXPECT_EQ(r[2], 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t*>(r[3])[1], 2u);
  mp4_dmx_free_avcc(r);
  struct Case { size_t len; uint8_t first; };
  for (Case c : {Case{6, 1}, Case{good.size(), 2}, Case{10, 1}, Case{13, 1}, Case{16, 1}}) {
    auto d = good;
    d[0] = c.first;
    uintptr_t bad[3] = {(uintptr_t)d.data(), c.len, 0};
    EXPECT_EQ(QVR_MP4_DMX(100, nullptr, bad, nullptr), -27202) << c.len;
    EXPECT_EQ(bad[2], 0u);
  }
  EXPECT_EQ(host.live_blocks(), 0);
}

TEST(Mp4Format, StreamTableAndFixups) {
  mediahost::Host host;
  media_mp4_host_record h = host.mp4();
  mp4_dmx_io_install(&h);
  mp4_stream_table t{};
  for (int i = 0; i < 16; i++) ASSERT_NE(mp4_format_add_stream(&t, 1), nullptr);
  EXPECT_EQ(mp4_format_add_stream(&t, 2), nullptr);
  EXPECT_EQ(t.count, 16u);
  ASSERT_EQ(mp4_dmx_array_append(&t.streams[0]->samples[0], "abcdef", 6, 16), 1);
  EXPECT_EQ(t.streams[0]->samples[0].capacity, 16u);
  ASSERT_EQ(mp4_dmx_array_append(&t.streams[0]->samples[0], nullptr, 20, 16), 1);
  EXPECT_EQ(t.streams[0]->samples[0].capacity, 32u);
  ASSERT_EQ(mp4_packet_format_extra(&t.streams[0]->format, 10), 1);
  while (t.count) mp4_format_remove_stream(&t);
  EXPECT_EQ(host.live_blocks(), 0);

  mp4_stream_format f{};
  f.sample_rate = 48000, f.bits = 16, f.channels = 2, f.block_align = 4, f.avg_bytes = 192000, f.tag = 65534;
  mp4_format_audio_fixup(&f);
  EXPECT_EQ(f.tag, 1u);
  EXPECT_EQ(f.valid_bits_m1, 15u);
  mp4_stream_format v{};
  v.bits_per_pixel = 8;
  mp4_format_video_fixup(&v, 0, -120);
  EXPECT_EQ(v.height, 120);
  EXPECT_EQ(v.pixel_format, 2u);
  EXPECT_EQ(v.flags & 4, 4u);  // bottom-up, and RGB
  mp4_format_video_fixup(&v, cc("avc1"), 120);
  EXPECT_EQ(v.pixel_format, 1u);
  EXPECT_EQ(v.flags, 0u);
}

TEST(Mp4Format, CodecNames) {
  struct V { const char* fourcc; const char* name; };
  for (V c : {V{"hev1", "HEVC"}, V{"vp09", "Unknown Video"}, V{"avc1", "H.264"}, V{"WMV2", "WMV8"},
              V{"XviD", "MPEG-4"}, V{"VC1 ", "VC-1"}, V{"MPG4", "MSMPEG1"}, V{"jpeg", "JPEG"},
              V{"mjp2", "JPEG2000"}, V{"FLV1", "Sorenson's H.263"}, V{"TROM", "RV"}, V{"JPEG", "Unknown Video"}}) {
    EXPECT_STREQ(mp4_video_codec_name(cc(c.fourcc)), c.name) << c.fourcc;
  }
  struct A { uint32_t tag; const char* name; };
  for (A c : {A{1, "PCM Audio"}, A{43712, "AAC Audio"}, A{353, "WMA V2 AUdio"}, A{157519, "Vorbis Audio"},
              A{8200, "EAC3(DolbyDigitalPlus) Audio"}, A{65553, "IMA QT Audio"}, A{9, "Unknown Audio"}}) {
    EXPECT_STREQ(mp4_audio_codec_name(c.tag), c.name) << c.tag;
  }
  EXPECT_EQ(mp4_upper_fourcc(cc("hev1")), cc("HEV1"));
}

}  // namespace

namespace {

int64_t time_of(const mp4_packet_out& p) { return (int64_t)((uint64_t)p.time_hi << 32 | p.time_lo); }

// Readers 2-4 fall back to reader 1's handle when their own open fails;
// video and audio read in turn still follow the file.
TEST_F(Mp4Fixture, ReadersOnOneHandleStayApart) {
  host.faults.fail_fopen_from = 2;
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  EXPECT_EQ(host.open_files(), 1);
  auto list = packet_list("h264_aac.mp4");
  std::vector<mediatest::ListedPacket> by_kind[2];
  for (auto& l : list) by_kind[l.stream].push_back(l);
  for (size_t i = 0; i < 15; i++) {
    for (int kind : {1, 2}) {
      uintptr_t in[3] = {0, 0, (uintptr_t)kind};
      mp4_packet_out p{};
      ASSERT_EQ(QVR_MP4_DMX(2, &inst, in, &p), 0);
      EXPECT_EQ((int)p.size, by_kind[kind - 1][i].size) << kind << " " << i;
      EXPECT_NEAR((double)time_of(p), by_kind[kind - 1][i].time * 1000, 1.0);
    }
  }
}

// Each packet's bytes follow the file whatever order the kinds are read
// in, and the packet handed out last of each kind keeps its bytes while the
// other kind reads on: from the pass itself, from its waiting packets, or
// past them.
TEST_F(Mp4Fixture, PacketBytesHoldInEveryReadingOrder) {
  auto want = mediatest::packet_sums("h264_aac.mp4");
  ASSERT_EQ(want.size(), 2u);
  struct Order { int first; size_t turn[2]; } orders[] = {
      {0, {SIZE_MAX, SIZE_MAX}}, {1, {SIZE_MAX, SIZE_MAX}}, {0, {1, 1}}, {0, {3, 1}}, {1, {5, 1}}, {1, {1, 7}}};
  for (const Order& o : orders) {
    SCOPED_TRACE(testing::Message() << o.first << " " << o.turn[0] << " " << o.turn[1]);
    ASSERT_EQ(open(media("h264_aac.mp4")), 0);
    std::vector<mediatest::SummedPacket> got[2];
    mp4_packet_out last[2]{};
    bool done[2] = {false, false};
    for (int k = o.first; !done[0] || !done[1]; k = 1 - k) {
      for (size_t i = 0; i < o.turn[k] && !done[k]; i++) {
        uintptr_t in[3] = {0, 0, (uintptr_t)(k + 1)};
        mp4_packet_out p{};
        if (QVR_MP4_DMX(2, &inst, in, &p) != 0) {
          done[k] = true;
          break;
        }
        got[k].push_back({(int)p.size, mediatest::packet_sum(p.data, p.size)});
        last[k] = p;
        const auto& other = got[1 - k];
        if (!other.empty()) {
          ASSERT_EQ(mediatest::packet_sum(last[1 - k].data, last[1 - k].size), other.back().sum)
              << "kind " << 2 - k << " packet " << other.size() - 1 << " changed under a read of kind " << k + 1;
        }
      }
    }
    EXPECT_TRUE(got[0] == want[0]) << got[0].size() << " video packets";
    EXPECT_TRUE(got[1] == want[1]) << got[1].size() << " audio packets";
    EXPECT_EQ(QVR_MP4_DMX(1, &inst, nullptr, nullptr), 0);
    inst = nullptr;
  }
}

// Op 3 word 1 bit 0: the key frame after the target instead of before it.
TEST_F(Mp4Fixture, SeekModes) {
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  struct Case { uintptr_t target, mode; int64_t lands; } cases[] = {
      {500, 0, 0}, {500, 1, 1000}, {1000, 0, 1000}, {1400, 0, 1000}};
  for (const Case& c : cases) {
    uintptr_t seek[2] = {c.target, c.mode};
    mp4_packet_out p{};
    ASSERT_EQ(QVR_MP4_DMX(3, &inst, seek, &p), 0);
    EXPECT_EQ(p.kind, 1u);
    EXPECT_EQ(p.key, 1u);
    EXPECT_NEAR((double)time_of(p), (double)c.lands, 1.0) << c.target << " " << c.mode;
  }
}

// A new audio stream continues at the playing time, not at its start.
TEST_F(Mp4Fixture, NewAudioStreamJoinsAtThePlayingTime) {
  ASSERT_EQ(open(media("two_audio.mp4")), 0);
  ASSERT_EQ(info.w[MP4I_A_COUNT], 2u);
  ASSERT_EQ(info.w[MP4I_A_MASK], 6u);
  mp4_packet_out p{};
  uintptr_t audio[3] = {0, 0, 2};
  ASSERT_EQ(QVR_MP4_DMX(2, &inst, audio, &p), 0);
  uintptr_t video[3] = {0, 0, 1};
  do {
    ASSERT_EQ(QVR_MP4_DMX(2, &inst, video, &p), 0);
  } while (time_of(p) < 1000);
  int64_t now = time_of(p);
  uintptr_t sel[4] = {2, 0, 2, 0};
  mp4_info_record again{};
  ASSERT_EQ(QVR_MP4_DMX(4, &inst, sel, &again), 0);
  ASSERT_EQ(QVR_MP4_DMX(2, &inst, audio, &p), 0);
  EXPECT_EQ(p.stream, 2u);
  EXPECT_GE(time_of(p), now);
  EXPECT_LT(time_of(p), now + 100);
  // The video goes on where it was.
  ASSERT_EQ(QVR_MP4_DMX(2, &inst, video, &p), 0);
  EXPECT_NEAR((double)time_of(p), (double)now + 40, 1.0);
}

// Picking an audio stream while nothing past the start has been handed out
// is no seek: the stream starts with its first packet, the one before zero
// (an encoder's priming) included, and again so when it is picked back
// after its own reads began. Past the start a new stream joins at the
// playing time.
TEST_F(Mp4Fixture, StreamPickedAtTheStartStartsWithItsFirstPacket) {
  ASSERT_EQ(open(media("start_two_audio.mp4")), 0);
  ASSERT_EQ(info.w[MP4I_A_COUNT], 2u);
  uintptr_t aac = info.w[MP4I_A_FIRST], ac3 = 0;
  for (uintptr_t i = aac + 1; i < 8 * sizeof(uintptr_t) && !ac3; i++)
    if (info.w[MP4I_A_MASK] >> i & 1) ac3 = i;
  ASSERT_NE(ac3, 0u);
  std::vector<mediatest::ListedPacket> listed[4];
  for (auto& l : packet_list("start_two_audio.mp4"))
    if (l.stream < 4) listed[l.stream].push_back(l);
  ASSERT_LT(listed[1][0].time, 0);  // AAC priming
  ASSERT_LT(listed[2][0].time, 0);  // AC-3's first frame
  auto pick = [&](uintptr_t audio) {
    uintptr_t sel[4] = {2, 0, audio, 0};
    mp4_info_record again{};
    return QVR_MP4_DMX(4, &inst, sel, &again);
  };
  auto expect_next = [&](uintptr_t kind, const mediatest::ListedPacket& want, const char* what) {
    uintptr_t in[3] = {0, 0, kind};
    mp4_packet_out p{};
    ASSERT_EQ(QVR_MP4_DMX(2, &inst, in, &p), 0) << what;
    EXPECT_EQ((int)p.size, want.size) << what;
    EXPECT_NEAR((double)time_of(p), want.time * 1000, 1.0) << what;
  };
  ASSERT_EQ(pick(ac3), 0);
  expect_next(2, listed[2][0], "AC-3 picked before any read");
  expect_next(1, listed[0][0], "video");
  ASSERT_EQ(pick(aac), 0);  // the video's first packet is shown at 0: still the start
  for (size_t i = 0; i < 4; i++) expect_next(2, listed[1][i], "AAC picked back");
  for (size_t i = 1; i < 20; i++) expect_next(1, listed[0][i], "video read on");
  // Past the start: AC-3 joins at the playing time.
  uintptr_t in[3] = {0, 0, 1};
  mp4_packet_out v{};
  ASSERT_EQ(QVR_MP4_DMX(2, &inst, in, &v), 0);
  ASSERT_EQ(pick(ac3), 0);
  uintptr_t ain[3] = {0, 0, 2};
  mp4_packet_out a{};
  ASSERT_EQ(QVR_MP4_DMX(2, &inst, ain, &a), 0);
  EXPECT_GE(time_of(a), time_of(v));
  EXPECT_LT(time_of(a), time_of(v) + 100);
}

// Words the core fills: brand and writer texts, file size, rates.
TEST_F(Mp4Fixture, CoreInformationWords) {
  ASSERT_EQ(open(media("h264_aac.mp4")), 0);
  const uintptr_t* w = info.w;
  EXPECT_STREQ(reinterpret_cast<const char*>(w[1]), "isom");
  EXPECT_EQ(std::strncmp(reinterpret_cast<const char*>(w[2]), "Lavf", 4), 0);
  EXPECT_EQ(w[MP4I_SIZE_LO], mediatest::read_file(path).size());
  EXPECT_EQ(w[MP4I_SIZE_HI], 0u);
  EXPECT_EQ(w[MP4I_V_FPS], 25000u);
  EXPECT_GT(w[MP4I_A_AVG_BYTES], 0u);
}

// The writer's text from the file is handed on as valid UTF-8: broken bytes
// put over its first four as U+FFFD each.
TEST_F(Mp4Fixture, WriterTextIsValidText) {
  hu::test::TempRoot root;
  const std::vector<uint8_t> raw = mediatest::read_file(media("h264_aac.mp4"));
  std::string bytes(raw.begin(), raw.end());
  const size_t at = bytes.find("Lavf");
  ASSERT_NE(at, std::string::npos);
  const std::string rest = bytes.substr(at + 4, bytes.find('\0', at) - at - 4);
  bytes.replace(at, 4, "\xC3\x28\xC0\xAF");
  const std::string file = root.dir() + "/w.mp4";
  mediatest::write_file(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_EQ(open(file), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.w[2])), "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD" + rest);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.w[0]), "w.mp4");
}

}  // namespace
