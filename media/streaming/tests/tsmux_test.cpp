// The muxer in the Wi-Fi Display configuration (memory output), read back by
// ffprobe/ffmpeg and by the tests' own reader; the error table.
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "muxer_fixture.h"

using namespace tstest;

namespace {

tsm_descriptor avc_timing() {
  tsm_descriptor d{};
  d.kind = TSM_DESC_AVC_TIMING;
  return d;
}

struct WfdRun {
  std::vector<uint8_t> ts;
  std::vector<size_t> first_packet;  // packet index of each write
  std::vector<Item> items;
};

// Muxes the clips as the Wi-Fi Display muxer component does; every write's
// address must hold exactly that write's packets. The write `restart` (an
// index) says that a receiver starts again at its frame.
WfdRun mux_wfd(const Media& m, uint32_t audio_kind = TSM_KIND_AAC, tsm_descriptor* adesc = nullptr,
               size_t restart = SIZE_MAX) {
  WfdRun run;
  Mux mux;
  EXPECT_TRUE(mux.open(open_record(nullptr, 0, kWfdFlags, 200)));
  uintptr_t prog = mux.program();
  tsm_descriptor vd = avc_timing();
  EXPECT_EQ(1, mux.stream(prog, TSM_KIND_H264, &vd, &mux.video));
  tsm_descriptor ad = avc_timing();
  EXPECT_EQ(1, mux.stream(prog, audio_kind, adesc ? adesc : &ad, &mux.audio));
  run.items = interleave(m);
  uint64_t total = 0;
  for (const Item& it : run.items) {
    tsm_write_output o{};
    EXPECT_EQ(1, mux.write(it.video ? mux.video : mux.audio, *it.f, &o, &it - run.items.data() == (long)restart));
    EXPECT_EQ(0u, o.produced % 188);
    EXPECT_NE(nullptr, o.address);
    total += o.produced;
    EXPECT_EQ(total, o.total);
    auto* p = static_cast<const uint8_t*>(o.address);
    // This write's packets only: the last one ends the frame's PES and the
    // one stream's PES starts in it exactly once.
    auto pk = packets(std::vector<uint8_t>(p, p + o.produced));
    uint32_t pid = it.video ? 0x1011 : 0x1100;
    int starts = 0;
    for (auto& k : pk)
      if (k.pid == pid && k.pusi) {
        starts++;
        EXPECT_EQ(135000 + 90 * (int64_t)it.f->ms, pes_pts(k.data));
      }
    EXPECT_EQ(1, starts);
    run.first_packet.push_back(run.ts.size() / 188);
    run.ts.insert(run.ts.end(), p, p + o.produced);
  }
  mux.close();
  return run;
}

class WfdMux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (media().video.empty() || media().audio.empty()) FAIL() << "ffmpeg could not make the clips";
  }
  hu::test::TempRoot root;
};

TEST_F(WfdMux, FfprobeSeesTheLayoutAndTimeStamps) {
  WfdRun run = mux_wfd(media());
  std::string path = root.dir() + "/wfd.ts";
  write_file(path, run.ts);
  std::string s = sh("ffprobe -v error -show_entries program=program_id,pmt_pid:stream=index,codec_name,id "
                      "-of compact '" + path + "' 2>&1");
  EXPECT_NE(std::string::npos, s.find("program_id=1|pmt_pid=256")) << s;
  EXPECT_NE(std::string::npos, s.find("codec_name=h264|id=0x1011")) << s;
  EXPECT_NE(std::string::npos, s.find("codec_name=aac|id=0x1100")) << s;
  // Every packet's PTS is 135000 + 90 x its millisecond time.
  std::multiset<int64_t> want_v, want_a;
  for (auto& f : media().video) want_v.insert(135000 + 90 * (int64_t)f.ms);
  for (auto& f : media().audio) want_a.insert(135000 + 90 * (int64_t)f.ms);
  auto probe = probe_pts(path);
  std::multiset<int64_t> got_v(probe[0].begin(), probe[0].end()), got_a(probe[1].begin(), probe[1].end());
  EXPECT_EQ(want_v, got_v);
  EXPECT_EQ(want_a, got_a);
}

TEST_F(WfdMux, FfmpegDecodesWithoutContinuityOrCrcComplaint) {
  WfdRun run = mux_wfd(media());
  std::string path = root.dir() + "/wfd.ts";
  write_file(path, run.ts);
  std::string s = sh("ffmpeg -nostdin -v warning -i '" + path + "' -f null - 2>&1");
  EXPECT_EQ(std::string::npos, s.find("ontinuity")) << s;
  EXPECT_EQ(std::string::npos, s.find("CRC")) << s;
  EXPECT_EQ(std::string::npos, s.find("rror")) << s;
}

// Own reader: a PAT and a PMT (CRC checked) lead the first write, and
// again the first write 200 ms or more after the previous PSI or one that
// restarts the stream. A PCR packet of its own on the video PID right before
// every key frame and, between key frames, before video frames on the
// muxer's timer.
void check_psi_and_pcr(const WfdRun& run, size_t restart = SIZE_MAX) {
  auto pk = packets(run.ts);
  uint32_t last_psi = 0;
  bool any = false;
  for (size_t w = 0; w < run.items.size(); w++) {
    size_t first = run.first_packet[w];
    size_t end = w + 1 < run.items.size() ? run.first_packet[w + 1] : pk.size();
    bool pat = false, pmt = false;
    for (size_t i = first; i < end; i++) {
      if (pk[i].pid == 0) {
        auto s = section(pk[i]);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(0, s[0]);
        pat = true;
        EXPECT_EQ(0x00, s[8]);
        EXPECT_EQ(0x01, s[9]);
        EXPECT_EQ(0x100u, (uint32_t)(((s[10] & 0x1F) << 8) | s[11]));
      }
      if (pk[i].pid == 0x100) {
        auto s = section(pk[i]);
        ASSERT_FALSE(s.empty());
        uint32_t pcr_pid = 0;
        auto st = pmt_streams(s, &pcr_pid);
        EXPECT_EQ(0x1011u, pcr_pid);
        ASSERT_EQ(2u, st.size());
        EXPECT_EQ(0x1B, st[0].type);
        EXPECT_EQ(0x0F, st[1].type);
        EXPECT_EQ((std::vector<uint8_t>{42, 2, 0x7E, 0x1F}), st[0].desc);
        pmt = true;
      }
    }
    uint32_t ms = run.items[w].f->ms;
    bool due = !any || ms - last_psi >= 200 || w == restart;
    EXPECT_EQ(due, pat) << "write " << w << " at " << ms;
    EXPECT_EQ(due, pmt);
    if (due) last_psi = ms, any = true;
    const Item& it = run.items[w];
    bool pcr = false;
    for (size_t i = first; i < end; i++)
      if (pk[i].pid == 0x1011 && pk[i].has_pcr) {
        pcr = true;
        EXPECT_FALSE(pk[i].payload);
        EXPECT_EQ(135000 + 90 * (int64_t)it.f->ms, pk[i].pcr);
        ASSERT_LT(i + 1, end);
        EXPECT_TRUE(pk[i + 1].pusi);
        EXPECT_EQ(0x1011u, pk[i + 1].pid);
      }
    if (it.video && it.f->key) {
      EXPECT_TRUE(pcr) << "write " << w;
    }
    if (!it.video) {
      EXPECT_FALSE(pcr) << "write " << w;
    }
  }
}

TEST_F(WfdMux, PsiWithFirstFrameAndEvery200msAndPcrBeforeKeyFrames) {
  ASSERT_NO_FATAL_FAILURE(check_psi_and_pcr(mux_wfd(media())));
}

// A stream that starts again (a resume) has its PSI right before the frame
// it starts at, however little time passed since the last; the 200 ms count
// from there.
TEST_F(WfdMux, ARestartedStreamHasItsPsiRightBeforeItsFrame) {
  std::vector<Item> items = interleave(media());
  size_t at = 0;
  while (at < items.size() && !(items[at].video && items[at].f->ms == 1040)) at++;
  ASSERT_LT(at, items.size());
  ASSERT_NO_FATAL_FAILURE(check_psi_and_pcr(mux_wfd(media(), TSM_KIND_AAC, nullptr, at), at));
}

// Read back from the stream alone: from the first PCR on, no two PCRs are
// more than 100 ms apart, and they never go back.
TEST_F(WfdMux, NoPcrGapAbove100ms) {
  WfdRun run = mux_wfd(media());
  int64_t last = -1;
  size_t pcrs = 0;
  int64_t widest = 0;
  for (const auto& k : packets(run.ts)) {
    if (!k.has_pcr) continue;
    if (last >= 0) {
      EXPECT_GE(k.pcr, last);
      widest = std::max(widest, k.pcr - last);
    }
    last = k.pcr;
    pcrs++;
  }
  EXPECT_GT(pcrs, 10u);
  EXPECT_LE(widest, 9000) << "widest gap " << widest / 90 << " ms";
}

// As the Wi-Fi Display muxer component writes: every time stamp is the
// capture time plus a 100 ms lead (AAC frames counted in 90 kHz ticks of
// 1024 samples), the PCR flag set: each PCR is the capture clock, exactly
// the lead behind the PTS of the frame it leads, read back by our reader and
// by ffprobe. The PCR rides on the video, and on the audio where waiting for
// the next audio frame could leave a gap above 90 ms: then it is the video's
// last clock moved on by the audio's own. Video that stalls for 500 ms
// leaves no gap, video that comes late keeps its lagging clock, and a key
// frame whose time lies behind the clock after a stall carries none rather
// than one that goes back.
TEST_F(WfdMux, PcrRunsTheDecodingLeadBehindTheTimeStamps) {
  constexpr uint32_t kLead = 100;
  struct Case {
    const char* name;
    uint32_t stall_from, stall_to;  // video frames of these ms are not written
    uint32_t video_late;            // ms the video frames from stall_to on come after their audio
    bool keys_skipped;              // the video comes back behind the clock
  } const cases[] = {
      {"video throughout", 0, 0, 0, false},
      {"video stalled 500 ms", 400, 900, 0, false},
      {"video 150 ms late", 0, 0, 150, false},
      {"video stalled, then 150 ms late", 400, 900, 150, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open_record(nullptr, 0, kWfdFlags | TSM_FLAG_PCR_LEAD, 200);
    o.pcr_lead_ms = kLead;
    Mux mux;
    ASSERT_TRUE(mux.open(o));
    uintptr_t prog = mux.program();
    tsm_descriptor vd = avc_timing(), ad = avc_timing();
    ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, &vd, &mux.video));
    ASSERT_EQ(1, mux.stream(prog, TSM_KIND_AAC, &ad, &mux.audio));
    // Writes in the order they reach the muxer.
    std::vector<std::pair<uint32_t, Item>> order;
    for (const Item& it : interleave(media())) {
      if (it.video && it.f->ms >= c.stall_from && it.f->ms < c.stall_to) continue;
      order.push_back({it.f->ms + (it.video && it.f->ms >= c.stall_to ? c.video_late : 0), it});
    }
    std::stable_sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::vector<uint8_t> ts;
    std::vector<uint32_t> sent;  // per packet: when its write came (ms)
    std::vector<int64_t> want_v, want_a;
    size_t a = 0;
    for (const auto& [at, it] : order) {
      tsm_frame_record r{};
      r.stream_id = it.video ? mux.video : mux.audio;
      r.length = it.f->bytes.size();
      r.data = it.f->bytes.data();
      r.key = it.video && it.f->key;
      int64_t ticks = it.video ? 90 * (int64_t)it.f->ms : 1920 * (int64_t)a++;
      r.time_ms = (uintptr_t)(ticks / 90 + kLead);
      r.time_sub_ms = (uintptr_t)(ticks % 90);
      r.pcr_ms = (uintptr_t)(ticks / 90);
      (it.video ? want_v : want_a).push_back(135000 + ticks + 90 * kLead);
      tsm_write_output out{};
      ASSERT_EQ(1, QVR_TS_MUX(TSM_OP_WRITE, mux.h, &r, &out));
      auto* p = static_cast<const uint8_t*>(out.address);
      ts.insert(ts.end(), p, p + out.produced);
      sent.insert(sent.end(), out.produced / 188, at);
    }
    mux.close();
    // Our reader: a PCR packet of its own on the video PID leads the video
    // PES after it by 9000; before an audio PES it is the clock of the
    // video's last frame moved on by the audio's since (up to a frame
    // behind the audio's own clock while the video comes in time). PCRs only
    // rise and are at most 100 ms apart, by their values and by when they
    // were sent; every key frame has one unless its time lies behind the
    // last.
    auto pk = packets(ts);
    std::vector<int64_t> got_v, got_a;
    size_t pcrs = 0, on_audio = 0, keys_without = 0;
    int64_t last = -1, widest = 0, widest_sent = 0;
    uint32_t last_sent = 0;
    std::set<int64_t> keys;  // PTS of the key frames
    for (const auto& [at, it] : order)
      if (it.video && it.f->key) keys.insert(135000 + 90 * ((int64_t)it.f->ms + kLead));
    // Audio alone before the first video frame and after the last is no
    // stall; nor is a key frame that comes before the video's first PCR.
    size_t video_seen = 0, videos = 0;
    for (const auto& [at, it] : order) videos += it.video;
    bool video_pcr = false;
    int64_t behind = 0;  // the most a video frame's clock lies behind the PCR
    for (size_t i = 0; i < pk.size(); i++) {
      if (pk[i].has_pcr) {
        EXPECT_EQ(0x1011u, pk[i].pid);
        EXPECT_FALSE(pk[i].payload);
        ASSERT_LT(i + 1, pk.size());
        ASSERT_TRUE(pk[i + 1].pusi && (pk[i + 1].pid == 0x1011 || pk[i + 1].pid == 0x1100)) << "packet " << i;
        int64_t clock = pes_pts(pk[i + 1].data) - 90 * kLead;
        if (pk[i + 1].pid == 0x1011) {
          EXPECT_EQ(clock, pk[i].pcr) << "packet " << i;
        } else if (!c.video_late) {
          EXPECT_NEAR(clock - 1000, pk[i].pcr, 1000) << "packet " << i;
        }
        if (last >= 0) {
          EXPECT_GT(pk[i].pcr, last) << "packet " << i;
          widest = std::max(widest, pk[i].pcr - last);
          widest_sent = std::max(widest_sent, (int64_t)(sent[i] - last_sent));
        }
        last = pk[i].pcr;
        last_sent = sent[i];
        pcrs++;
        on_audio += pk[i + 1].pid == 0x1100 && video_seen > 0 && video_seen < videos;
        video_pcr = video_pcr || pk[i + 1].pid == 0x1011;
      }
      if (pk[i].pusi && pk[i].pid == 0x1011) {
        got_v.push_back(pes_pts(pk[i].data));
        video_seen++;
        if (video_pcr) behind = std::max(behind, last - (got_v.back() - 90 * kLead));
        if (video_pcr && keys.count(got_v.back()) && !(i > 0 && pk[i - 1].has_pcr)) {
          keys_without++;
          EXPECT_LE(got_v.back() - 90 * kLead, last) << "a key frame without a PCR, though ahead of the clock";
        }
      }
      if (pk[i].pusi && pk[i].pid == 0x1100) got_a.push_back(pes_pts(pk[i].data));
    }
    EXPECT_GT(pcrs, 10u);
    EXPECT_LE(widest, 9000) << "widest gap " << widest / 90 << " ms";
    EXPECT_LE(widest_sent, 100) << "ms between PCRs sent";
    if (c.stall_to) {
      EXPECT_GE(on_audio, 5u);  // 500 ms carried by audio alone
    }
    if (c.keys_skipped) {
      EXPECT_GT(keys_without, 0u);
    } else {
      // The clock kept to the video's, late or not.
      EXPECT_EQ(0u, keys_without);
      EXPECT_LE(behind, 90 * 50) << behind / 90 << " ms";
    }
    EXPECT_EQ(want_v, got_v);
    EXPECT_EQ(want_a, got_a);
    // ffprobe reads the same stamps: audio steps of exactly 1024 samples.
    std::string path = root.dir() + "/lead.ts";
    write_file(path, ts);
    auto probe = probe_pts(path);
    const std::vector<int64_t>& probe_v = probe[0];
    const std::vector<int64_t>& probe_a = probe[1];
    EXPECT_EQ(want_v, probe_v);
    ASSERT_EQ(want_a.size(), probe_a.size());
    for (size_t i = 1; i < probe_a.size(); i++) ASSERT_EQ(1920, probe_a[i] - probe_a[i - 1]) << i;
  }
}

TEST_F(WfdMux, LpcmStreamTypeStreamIdAndDescriptor) {
  tsm_descriptor d{};
  d.kind = TSM_DESC_LPCM;
  d.field[0] = 48000;
  d.field[1] = 16;
  d.field[2] = 2;
  Mux mux;
  ASSERT_TRUE(mux.open(open_record(nullptr, 0, kWfdFlags, 200)));
  uintptr_t prog = mux.program();
  ASSERT_EQ(1, mux.stream(prog, TSM_KIND_LPCM, &d, &mux.audio));
  Frame f{std::vector<uint8_t>(4 + 1920, 0x11), 10, false};
  tsm_write_output o{};
  ASSERT_EQ(1, mux.write(mux.audio, f, &o));
  auto* p = static_cast<const uint8_t*>(o.address);
  auto pk = packets(std::vector<uint8_t>(p, p + o.produced));
  bool pmt = false, pes = false;
  for (auto& k : pk) {
    if (k.pid == 0x100) {
      auto st = pmt_streams(section(k));
      ASSERT_EQ(1u, st.size());
      EXPECT_EQ(0x83, st[0].type);
      EXPECT_EQ(0x1100u, st[0].pid);
      EXPECT_EQ((std::vector<uint8_t>{0x83, 2, 0x47, 0x3F}), st[0].desc);
      pmt = true;
    }
    if (k.pid == 0x1100 && k.pusi) {
      EXPECT_EQ(0xBD, k.data[3]);
      EXPECT_EQ(135000 + 900, pes_pts(k.data));
      pes = true;
    }
  }
  EXPECT_TRUE(pmt);
  EXPECT_TRUE(pes);
}

TEST(TsMuxDescriptors, LpcmFirstByteFollowsRateAndBits) {
  struct Case {
    uintptr_t rate, bits, channels;
    uint8_t b0, b1;
  } cases[] = {{48000, 16, 2, 0x47, 0x3F}, {44100, 0, 1, 0x26, 0x1F}, {32000, 1, 2, 0x07, 0x3F},
               {48000, 0, 1, 0x46, 0x1F}};
  for (const Case& c : cases) {
    tsm_descriptor d{};
    d.kind = TSM_DESC_LPCM;
    d.field[0] = c.rate;
    d.field[1] = c.bits;
    d.field[2] = c.channels;
    Mux mux;
    ASSERT_TRUE(mux.open(open_record(nullptr, 0, kWfdFlags, 200)));
    ASSERT_EQ(1, mux.stream(mux.program(), TSM_KIND_LPCM, &d, &mux.audio));
    Frame f{std::vector<uint8_t>(8, 0), 0, false};
    tsm_write_output o{};
    ASSERT_EQ(1, mux.write(mux.audio, f, &o));
    auto* p = static_cast<const uint8_t*>(o.address);
    for (auto& k : packets(std::vector<uint8_t>(p, p + o.produced)))
      if (k.pid == 0x100) {
        auto st = pmt_streams(section(k));
        ASSERT_EQ(1u, st.size());
        EXPECT_EQ((std::vector<uint8_t>{0x83, 2, c.b0, c.b1}), st[0].desc) << c.rate;
      }
  }
}

// ---- errors ------------------------------------------------------------------

TEST(TsMuxErrors, Names) {
  EXPECT_STREQ(tsm_err_name(TSM_ERR_PACKET_MODE), "unknown packet mode");
  EXPECT_STREQ(tsm_err_name(TSM_ERR_DESCRIPTORS), "descriptors do not fit");
  EXPECT_STREQ(tsm_err_name(1), "unknown");
}

TEST(TsMuxErrors, Table) {
  tsm_descriptor chain[12]{};
  for (int i = 0; i < 12; i++) {
    chain[i].kind = TSM_DESC_AVC_TIMING;
    chain[i].next = i + 1 < 12 ? &chain[i + 1] : nullptr;
  }
  {
    SCOPED_TRACE("packet mode");
    tsm_open_output oo{};
    auto o = open_record(nullptr, 2, kWfdFlags, 200);
    EXPECT_EQ(0, QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo));
    EXPECT_EQ(nullptr, oo.handle);
    EXPECT_EQ(TSM_ERR_PACKET_MODE, QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr));
  }
  {
    SCOPED_TRACE("0x100 with 0x100000");
    tsm_open_output oo{};
    auto o = open_record(nullptr, 0, 0x100 | 0x100000 | 0x200, 200);
    EXPECT_EQ(0, QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo));
    EXPECT_EQ(TSM_ERR_FLAGS, QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr));
  }
  {
    SCOPED_TRACE("close without instance; op 20 without one reads the global error");
    EXPECT_EQ(0, QVR_TS_MUX(TSM_OP_CLOSE, nullptr, nullptr, nullptr));
    EXPECT_EQ(TSM_ERR_NO_INSTANCE, QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr));
    EXPECT_EQ(TSM_ERR_NO_INSTANCE, g_tsm_lLastError);
    EXPECT_GT(g_tsm_lErrorLine, 0);
    EXPECT_EQ(0, QVR_TS_MUX(77, nullptr, nullptr, nullptr));
    EXPECT_EQ(TSM_ERR_BAD_OP, QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr));
  }
  Mux mux;
  ASSERT_TRUE(mux.open(open_record(nullptr, 0, kWfdFlags, 200)));
  uintptr_t prog = mux.program();
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
  } cases[] = {
      {"other op", [&] { return QVR_TS_MUX(99, mux.h, nullptr, nullptr); }, TSM_ERR_BAD_OP},
      {"stream for a missing program", [&] { return mux.stream(prog + 1, TSM_KIND_AAC, nullptr, nullptr); },
       TSM_ERR_NO_PROGRAM},
      {"second program", [&] {
         tsm_program_record p{0};
         tsm_id_output id{};
         return QVR_TS_MUX(TSM_OP_ADD_PROGRAM, mux.h, &p, &id);
       }, TSM_ERR_SECOND_PROGRAM},
      {"unknown kind", [&] { return mux.stream(prog, 104, nullptr, nullptr); }, TSM_ERR_KIND},
      {"descriptor chain too long", [&] { return mux.stream(prog, TSM_KIND_H264, chain, nullptr); },
       TSM_ERR_DESCRIPTORS},
      {"first video", [&] { return mux.stream(prog, TSM_KIND_H264, nullptr, nullptr) == 1 ? 1 : -1; }, 0},
      {"second video", [&] { return mux.stream(prog, TSM_KIND_H264, nullptr, nullptr); }, TSM_ERR_SECOND_VIDEO},
      {"31 audio streams", [&] {
         for (int i = 0; i < 31; i++)
           if (mux.stream(prog, TSM_KIND_AAC, nullptr, nullptr) != 1) return -1;
         return 1;
       }, 0},
      {"32nd audio stream", [&] { return mux.stream(prog, TSM_KIND_LPCM, nullptr, nullptr); },
       TSM_ERR_AUDIO_COUNT},
      {"stream id 0", [&] { return mux.write(0, Frame{{1, 2, 3}, 0, false}, nullptr); }, TSM_ERR_NO_STREAM},
      {"stream id past the count", [&] { return mux.write(33, Frame{{1, 2, 3}, 0, false}, nullptr); },
       TSM_ERR_NO_STREAM},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t r = c.call();
    if (c.code == 0) {
      EXPECT_EQ(1, r);
      EXPECT_EQ(0, mux.err());
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(c.code, mux.err());
    }
  }
  {
    SCOPED_TRACE("length 0");
    tsm_write_output o{7, 7, nullptr};
    EXPECT_EQ(1, mux.write(1, Frame{{}, 0, false}, &o));
    EXPECT_EQ(0u, o.produced);
    EXPECT_EQ(0, mux.err());
  }
  {
    SCOPED_TRACE("the instance's error is cleared by the next op");
    EXPECT_EQ(0, mux.write(0, Frame{{1}, 0, false}, nullptr));
    EXPECT_EQ(1, mux.write(1, Frame{{1}, 0, true}, nullptr));
    EXPECT_EQ(0, mux.err());
  }
}

// ---- memory output growth ----------------------------------------------------

struct FailingRealloc {
  static inline bool fail = false;
  static void* fn(void* p, size_t n) { return fail ? nullptr : realloc(p, n); }
};

TEST(TsMuxMemory, LargeFrameGrowsTheBufferAndFailedGrowthYieldsNothing) {
  auto o = open_record(nullptr, 0, kWfdFlags, 200);
  o.realloc = FailingRealloc::fn;
  Mux mux;
  ASSERT_TRUE(mux.open(o));
  ASSERT_EQ(1, mux.stream(mux.program(), TSM_KIND_H264, nullptr, &mux.video));
  std::vector<uint8_t> big(0x90000);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 7);
  tsm_write_output out{};
  FailingRealloc::fail = true;
  EXPECT_EQ(0, mux.write(mux.video, Frame{big, 0, true}, &out));
  EXPECT_EQ(TSM_ERR_ALLOC, mux.err());
  EXPECT_EQ(0u, out.produced);
  EXPECT_EQ(0u, out.total);
  // A small frame still fits the buffer as it is.
  EXPECT_EQ(1, mux.write(mux.video, Frame{{0, 0, 1, 9, 0xF0}, 0, true}, &out));
  std::vector<uint8_t> ts(static_cast<uint8_t*>(out.address), static_cast<uint8_t*>(out.address) + out.produced);
  FailingRealloc::fail = false;
  ASSERT_EQ(1, mux.write(mux.video, Frame{big, 40, false}, &out));
  EXPECT_GT(out.produced, 0x90000u);
  auto* p = static_cast<const uint8_t*>(out.address);
  ts.insert(ts.end(), p, p + out.produced);
  // The large PES reassembles to the frame, continuity intact throughout.
  std::vector<uint8_t> pes;
  int last_cc = -1;
  for (auto& k : packets(ts)) {
    if (k.pid != 0x1011 || !k.payload) continue;
    if (last_cc >= 0) {
      EXPECT_EQ((last_cc + 1) & 15, k.cc);
    }
    last_cc = k.cc;
    if (k.pusi) pes.clear();
    pes.insert(pes.end(), k.data.begin(), k.data.end());
  }
  ASSERT_GT(pes.size(), 14u);
  EXPECT_EQ(big, std::vector<uint8_t>(pes.begin() + 14, pes.end()));
}

}  // namespace

namespace {

// Where the PCR of a key video frame comes from, and op 3's own PCR packet.
TEST(TsMuxPcr, KeyFramePcrAndWrittenPcr) {
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t lead_ms;
    uintptr_t sub;      // word 6: 90 kHz ticks below the millisecond
    int64_t want_pts;   // for a key frame at 1000 ms with PCR time 900 ms
    int64_t want_pcr;
  } cases[] = {
      {"PCR time of the frame record", 0x100204, 0, 0, 135000 + 90 * 1000, 135000 + 90 * 900},
      {"PTS less the lead", 0x100202, 100, 0, 135000 + 90 * 1000, 135000 + 90 * 1000 - 9000},
      {"ticks below the millisecond go into the PTS and the PCR behind it", 0x100206, 100, 45,
       135000 + 90 * 1000 + 45, 135000 + 90 * 1000 + 45 - 9000},
      {"a whole millisecond or more of ticks is ignored", 0x100206, 100, 90, 135000 + 90 * 1000,
       135000 + 90 * 1000 - 9000},
      {"in the PES's first packet without the single-program layout", 0x204, 0, 0, 135000 + 90 * 1000,
       135000 + 90 * 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = open_record(nullptr, 0, c.flags, 200);
    o.pcr_lead_ms = c.lead_ms;
    Mux mux;
    ASSERT_TRUE(mux.open(o));
    uintptr_t prog = mux.program();
    ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, nullptr, &mux.video));
    tsm_frame_record r{};
    r.stream_id = mux.video;
    r.length = 5;
    r.data = "\0\0\1\x09\xF0";
    r.time_ms = 1000;
    r.pcr_ms = 900;
    r.key = 1;
    r.time_sub_ms = c.sub;
    tsm_write_output out{};
    ASSERT_EQ(1, QVR_TS_MUX(TSM_OP_WRITE, mux.h, &r, &out));
    auto* p = static_cast<const uint8_t*>(out.address);
    int pcrs = 0;
    for (auto& k : packets(std::vector<uint8_t>(p, p + out.produced))) {
      if (k.has_pcr) {
        pcrs++;
        EXPECT_EQ(0x1011u, k.pid);
        EXPECT_EQ(c.want_pcr, k.pcr);
        // A packet of its own in the single-program layout, else the PES's.
        EXPECT_EQ(!(c.flags & TSM_FLAG_SINGLE_PROGRAM), k.payload && k.pusi);
      }
      if (k.pusi && k.pid == 0x1011) {
        EXPECT_EQ(c.want_pts, pes_pts(k.data));
      }
    }
    EXPECT_EQ(1, pcrs);
    // Op 3: one packet with the given 64-bit value's 33-bit base.
    tsm_pcr_record pr{prog, 0, 0x12345678, 0x1, 0};
    ASSERT_EQ(1, QVR_TS_MUX(TSM_OP_WRITE_PCR, mux.h, &pr, &out));
    ASSERT_EQ(188u, out.produced);
    auto pk = packets(std::vector<uint8_t>(static_cast<uint8_t*>(out.address), static_cast<uint8_t*>(out.address) + 188));
    ASSERT_TRUE(pk[0].has_pcr);
    EXPECT_EQ(0x112345678ll, pk[0].pcr);
    EXPECT_EQ(0x1011u, pk[0].pid);
    tsm_pcr_record none{prog + 1, 0, 0, 0, 0};
    EXPECT_EQ(0, QVR_TS_MUX(TSM_OP_WRITE_PCR, mux.h, &none, &out));
    EXPECT_EQ(TSM_ERR_NO_PROGRAM, mux.err());
  }
}

}  // namespace
