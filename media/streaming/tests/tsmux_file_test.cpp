// File output: the private trailer, 192-byte packets, append mode and the
// recording layout with 64-bit time stamps.
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "muxer_fixture.h"

using namespace tstest;

namespace {

class FileMux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (media().video.empty() || media().audio.empty()) FAIL() << "ffmpeg could not make the clips";
    path = root.dir() + "/rec.ts";
  }
  // Writes the frames in [from, until) ms; returns the last ms per kind.
  void record(uint32_t flags, uint32_t mode, uint32_t from, uint32_t until, tsm_open_output* oo_out = nullptr,
              uintptr_t vid = 0, uintptr_t aid = 0) {
    Mux mux;
    ASSERT_TRUE(mux.open(open_record(path.c_str(), mode, flags, 200)));
    if (oo_out) *oo_out = mux.oo;
    if (!vid) {
      uintptr_t prog = mux.program();
      ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, nullptr, &vid));
      ASSERT_EQ(1, mux.stream(prog, TSM_KIND_AAC, nullptr, &aid));
    }
    for (const Item& it : interleave(media(), until, from)) {
      tsm_write_output o{};
      ASSERT_EQ(1, mux.write(it.video ? vid : aid, *it.f, &o));
      EXPECT_EQ(nullptr, o.address);
      (it.video ? last_v : last_a) = it.f->ms;
    }
    mux.close();
  }
  std::vector<uint8_t> trailer_of(const std::vector<uint8_t>& f, size_t ps) {
    return std::vector<uint8_t>(f.end() - (long)ps, f.end());
  }
  hu::test::TempRoot root;
  std::string path;
  uint32_t last_v = 0, last_a = 0;
};

constexpr uint32_t kFileFlags = 0x100004;  // single program, PCR on video

TEST_F(FileMux, TrailerBytesAndCrcAgainstAPlainReference) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    size_t ps = mode ? 192 : 188, off = mode ? 4 : 0;
    record(kFileFlags, mode, 0, 1000);
    auto f = read_file(path);
    ASSERT_EQ(0u, f.size() % ps);
    for (size_t i = 0; i < f.size(); i += ps) ASSERT_EQ(0x47, f[i + off]) << i;
    auto t = trailer_of(f, ps);
    std::vector<uint8_t> want(ps, 0);
    const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x00, 'Q', 'V', 'R', 'S', 'I', 'N', 'F', 'O', 'C', 'O', 'N', 'T',
                            20, 0, 0, 0, 0x11, 0x10, 0, 0};
    std::copy(std::begin(head), std::end(head), want.begin() + off);
    auto le = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) want[off + at + i] = (uint8_t)(v >> (8 * i));
    };
    le(24, last_v);
    le(28, 0x1100);
    le(32, last_a);
    uint32_t crc = crc32(&want[off + 16], 20);
    for (int i = 0; i < 4; i++) want[off + 36 + i] = (uint8_t)(crc >> (24 - 8 * i));
    // The 192-byte prefix of the trailer is left zero.
    EXPECT_EQ(want, t);
    // ffprobe reads the file whole.
    std::string s = sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>&1");
    EXPECT_NE(std::string::npos, s.find("h264\naac\n")) << s;
    EXPECT_EQ(std::string::npos, s.find("rror")) << s;
  }
}

TEST(TsMuxTrailer, KeepsOnlyTheEntriesThatFitWithTheCrc) {
  hu::test::TempRoot root;
  std::string path = root.dir() + "/many.ts";
  Mux mux;
  ASSERT_TRUE(mux.open(open_record(path.c_str(), 0, kFileFlags, 200)));
  uintptr_t prog = mux.program(), id = 0;
  ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, nullptr, &id));
  for (int i = 0; i < 31; i++) ASSERT_EQ(1, mux.stream(prog, TSM_KIND_AAC, nullptr, &id));
  ASSERT_EQ(1, mux.write(1, Frame{{0, 0, 1, 9}, 1234, true}, nullptr));
  mux.close();
  auto f = read_file(path);
  ASSERT_GE(f.size(), 188u);
  const uint8_t* t = f.data() + f.size() - 188;
  uint32_t len = t[16] | t[17] << 8 | t[18] << 16 | (uint32_t)t[19] << 24;
  EXPECT_EQ(20u * 8 + 4, len);
  EXPECT_EQ(0u, crc32(t + 16, len + 4));
  EXPECT_EQ(1234u, (uint32_t)(t[24] | t[25] << 8));
  EXPECT_EQ(0x1100u + 18, (uint32_t)(t[20 + 8 * 19] | t[21 + 8 * 19] << 8));
}

// Appending from a key frame, from an audio frame and from a video frame
// inside a group of pictures (the clips have key frames at 0 and 1000 ms):
// the appended part starts with a PCR, on the clock of its first frame, and
// read packet by packet no two PCRs of the whole file are more than 100 ms
// apart; ffmpeg reads one continuous recording.
TEST_F(FileMux, AppendContinuesTheRecording) {
  struct Case {
    const char* name;
    uint32_t mode, split_ms;
  } const cases[] = {
      {"at a key frame", 0, 1000},
      {"at an audio frame inside a group of pictures", 0, 500},
      {"at a video frame inside a group of pictures, 192-byte packets", 1, 1520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    record(kFileFlags, c.mode, 0, c.split_ms);
    uint32_t v1 = last_v, a1 = last_a;
    const size_t first_part = read_file(path).size();
    Mux mux;
    ASSERT_TRUE(mux.open(open_record(path.c_str(), c.mode, kFileFlags | TSM_FLAG_APPEND, 200)));
    ASSERT_EQ(1u, mux.oo.append_count);
    const tsm_append_program& p = mux.oo.append[0];
    EXPECT_EQ(1u, p.program_number);
    ASSERT_EQ(2u, p.stream_count);
    EXPECT_EQ(1u, p.streams[0].stream_id);
    EXPECT_EQ(0x1Bu, p.streams[0].stream_type);
    EXPECT_EQ(v1, p.streams[0].last_time_ms);
    EXPECT_EQ(2u, p.streams[1].stream_id);
    EXPECT_EQ(0x0Fu, p.streams[1].stream_type);
    EXPECT_EQ(a1, p.streams[1].last_time_ms);
    EXPECT_EQ(TSM_ERR_APPEND_TABLE, mux.err());
    auto rest = interleave(media(), UINT32_MAX, c.split_ms);
    ASSERT_FALSE(rest.empty());
    for (const Item& it : rest) ASSERT_EQ(1, mux.write(it.video ? 1 : 2, *it.f, nullptr));
    mux.close();

    // Our reader: the first packet after the first part's trailer is a PCR
    // packet of its own on the video PID, on the first appended frame's
    // clock; PCRs rise and are at most 100 ms apart, the joint included.
    size_t ps = c.mode ? 192 : 188;
    auto f = read_file(path);
    ASSERT_EQ(0u, first_part % ps);
    auto pk = packets(f, ps, c.mode ? 4 : 0);
    const Packet& joint = pk[first_part / ps];
    EXPECT_EQ(0x1011u, joint.pid);
    EXPECT_TRUE(joint.has_pcr);
    EXPECT_FALSE(joint.payload);
    if (joint.has_pcr) {
      EXPECT_EQ(135000 + 90 * (int64_t)rest[0].f->ms, joint.pcr);
    }
    // Up to the end: no frame is stamped more than 100 ms past the last PCR.
    int64_t last = -1, widest = 0, ahead = 0;
    size_t pcrs = 0;
    for (const Packet& k : pk) {
      if (k.pusi && (k.pid == 0x1011 || k.pid == 0x1100) && last >= 0)
        ahead = std::max(ahead, pes_pts(k.data) - last);
      if (!k.has_pcr) continue;
      EXPECT_EQ(0x1011u, k.pid) << "packet " << k.index;
      if (last >= 0) {
        EXPECT_GT(k.pcr, last) << "packet " << k.index;
        widest = std::max(widest, k.pcr - last);
      }
      last = k.pcr;
      pcrs++;
    }
    EXPECT_GT(pcrs, 20u);
    EXPECT_LE(widest, 9000) << "widest gap " << widest / 90 << " ms";
    EXPECT_LE(ahead, 9000) << "a frame " << ahead / 90 << " ms past the last PCR";

    // One continuous recording: every PTS of both halves, no complaint.
    std::string s = sh("ffmpeg -nostdin -v warning -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(std::string::npos, s.find("ontinuity")) << s;
    EXPECT_EQ(std::string::npos, s.find("rror")) << s;
    auto probe = probe_pts(path);
    std::vector<int64_t> want_v, want_a;
    for (auto& fr : media().video) want_v.push_back(135000 + 90 * (int64_t)fr.ms);
    for (auto& fr : media().audio) want_a.push_back(135000 + 90 * (int64_t)fr.ms);
    EXPECT_EQ(want_v, probe[0]);
    EXPECT_EQ(want_a, probe[1]);
  }
}

TEST_F(FileMux, TrailerCrcDecidesWhetherItsTimesAreTaken) {
  struct Case {
    const char* what;
    bool good_crc;
    uint32_t len;     // length field
    uint32_t want_v;  // 0: the last PES time stamp
  } cases[] = {{"trailer with good CRC", true, 20, 5000},
               {"trailer with bad CRC is skipped", false, 20, 0},
               {"length reaching past the packet is skipped", true, 8 * 30 + 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record(kFileFlags, 0, 0, 1000);
    auto f = read_file(path);
    uint8_t* t = f.data() + f.size() - 188;
    t[24] = 0x88;  // video entry: 5000 ms
    t[25] = 0x13;
    uint32_t crc = crc32(t + 16, 20) ^ (c.good_crc ? 0 : 1);
    for (int i = 0; i < 4; i++) t[36 + i] = (uint8_t)(crc >> (24 - 8 * i));
    if (c.len != 20) {
      // A CRC that checks over what the packet holds, under a length whose
      // entries would run past it.
      t[16] = (uint8_t)c.len;
      t[17] = (uint8_t)(c.len >> 8);
      crc = crc32(t + 16, 188 - 16 - 4);
      for (int i = 0; i < 4; i++) t[184 + i] = (uint8_t)(crc >> (24 - 8 * i));
    }
    write_file(path, f);
    Mux mux;
    ASSERT_TRUE(mux.open(open_record(path.c_str(), 0, kFileFlags | TSM_FLAG_APPEND, 200)));
    ASSERT_EQ(1u, mux.oo.append_count);
    EXPECT_EQ(c.want_v ? c.want_v : last_v, mux.oo.append[0].streams[0].last_time_ms);
    EXPECT_EQ(last_a, mux.oo.append[0].streams[1].last_time_ms);
  }
}

TEST_F(FileMux, AppendToUnusableFileResetsButKeepsPacketSize) {
  write_file(path, std::vector<uint8_t>(4096, 0x5A));
  Mux mux;
  ASSERT_TRUE(mux.open(open_record(path.c_str(), 1, kFileFlags | TSM_FLAG_APPEND, 200)));
  EXPECT_EQ(0u, mux.oo.append_count);
  EXPECT_EQ(nullptr, mux.oo.append);
  EXPECT_EQ(TSM_ERR_NO_PAT, mux.err());
  uintptr_t prog = mux.program(), vid = 0;
  EXPECT_EQ(1u, prog);
  ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, nullptr, &vid));
  EXPECT_EQ(1u, vid);
  tsm_write_output o{};
  ASSERT_EQ(1, mux.write(vid, media().video[0], &o));
  EXPECT_EQ(0u, o.produced % 192);
  mux.close();
  auto f = read_file(path);
  ASSERT_EQ(0u, (f.size() - 4096) % 192);
  auto pk = packets(std::vector<uint8_t>(f.begin() + 4096, f.end()), 192, 4);
  ASSERT_FALSE(pk.empty());
  EXPECT_EQ(0u, pk[0].pid);
  auto pmt = pmt_streams(section(pk[1]));
  ASSERT_EQ(1u, pmt.size());
  EXPECT_EQ(0x1011u, pmt[0].pid);
}

TEST_F(FileMux, RecordingModeWithTwoProgramsAndTickTimeStamps) {
  Mux mux;
  ASSERT_TRUE(mux.open(open_record(path.c_str(), 0, TSM_FLAG_SELF_WRITE, 500)));
  uintptr_t p1 = mux.program(), p2 = mux.program(), v1 = 0, a2 = 0;
  EXPECT_EQ(2u, p2);
  ASSERT_EQ(1, mux.stream(p1, TSM_KIND_H264, nullptr, &v1));
  ASSERT_EQ(1, mux.stream(p2, TSM_KIND_AAC, nullptr, &a2));
  const uint64_t base = 0x100000000ull;  // past 32 bits of ticks
  for (const Item& it : interleave(media())) {
    tsm_frame_record r{};
    r.stream_id = it.video ? v1 : a2;
    r.length = it.f->bytes.size();
    r.data = it.f->bytes.data();
    uint64_t ticks = base + 90ull * it.f->ms;
    r.pcr_ms = (uint32_t)ticks;
    r.key = (uint32_t)(ticks >> 32);
    ASSERT_EQ(1, QVR_TS_MUX(TSM_OP_WRITE, mux.h, &r, nullptr));
  }
  mux.close();
  auto f = read_file(path);
  auto pk = packets(f);
  std::vector<uint32_t> pcr_pids;
  for (auto& k : pk)
    if ((k.pid == 0x100 || k.pid == 0x101) && k.pusi) {
      uint32_t pcr = 0;
      pmt_streams(section(k), &pcr);
      if (pcr_pids.size() < 2) pcr_pids.push_back(pcr);
    }
  EXPECT_EQ((std::vector<uint32_t>{8100, 8101}), pcr_pids);
  std::string s = sh("ffprobe -v error -show_entries program=program_id,pcr_pid -of csv=p=0 '" + path + "' 2>&1");
  EXPECT_NE(std::string::npos, s.find("1,8100")) << s;
  EXPECT_NE(std::string::npos, s.find("2,8101")) << s;
  std::string e = sh("ffmpeg -nostdin -v warning -i '" + path + "' -map 0 -f null - 2>&1");
  EXPECT_EQ(std::string::npos, e.find("ontinuity")) << e;
}

}  // namespace
