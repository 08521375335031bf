// The whole graph on the simulated devices, driven as the RTSP service
// drives it, to an RTP receiver on loopback.
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <algorithm>
#include <wfd_components.h>

#include "../../tests/ts_reader.h"
#include "graph_fixture.h"

using namespace wfdtest;

namespace {

// Elementary-stream payloads of each PES of the stream ids matching `want`.
std::vector<std::vector<uint8_t>> pes_payloads(const std::vector<uint8_t>& ts, bool (*want)(uint8_t)) {
  std::map<uint32_t, std::vector<uint8_t>> open;
  std::vector<std::vector<uint8_t>> out;
  std::set<uint32_t> pids;
  auto flush = [&](uint32_t pid) {
    auto& d = open[pid];
    if (d.size() > 9 && d[0] == 0 && d[1] == 0 && d[2] == 1 && want(d[3]))
      out.emplace_back(d.begin() + 9 + d[8], d.end());
    d.clear();
  };
  for (auto& k : tstest::packets(ts)) {
    if (k.pid == 0xFFFF || k.pid == 0 || !k.payload) continue;
    if (k.pusi) {
      flush(k.pid);
      if (k.data.size() < 4 || k.data[0] || k.data[1] || k.data[2] != 1) continue;  // a section
      pids.insert(k.pid);
    }
    if (pids.count(k.pid)) open[k.pid].insert(open[k.pid].end(), k.data.begin(), k.data.end());
  }
  for (auto pid : pids) flush(pid);
  return out;
}

// The stream's timing as a sink sees it: each frame's PTS, and its PTS less
// the sink's clock when the frame's last byte arrived: the last PCR moved on
// by the RTP time (90 kHz, the source's clock at sending) since the packet
// that carried it. Video frames are measured on the PCRs that lead video
// frames: those the audio carries move the clock on by the audio's, which
// would count an encoder's hiccup against the muxer's lead.
struct Timing {
  std::map<uint32_t, std::vector<int64_t>> pts, margin;  // by PID
};
Timing timing(const std::vector<RtpPacket>& v) {
  Timing t;
  std::map<uint32_t, int64_t> open_pts, clock_at_last;
  struct Clock {
    int64_t pcr = -1;
    uint32_t at = 0;
    int64_t now(uint32_t ts) const { return pcr + (int64_t)(int32_t)(ts - at); }
  } any, video;
  auto close_pes = [&](uint32_t pid) {
    if (open_pts.count(pid) && clock_at_last.count(pid)) t.margin[pid].push_back(open_pts[pid] - clock_at_last[pid]);
    open_pts.erase(pid);
    clock_at_last.erase(pid);
  };
  for (const auto& r : v) {
    auto pk = tstest::packets(r.payload);
    for (size_t i = 0; i < pk.size(); i++) {
      const auto& k = pk[i];
      if (k.has_pcr) {
        any = {k.pcr, r.ts};
        if (i + 1 < pk.size() && pk[i + 1].pid == 0x1011) video = any;
      }
      if ((k.pid != 0x1011 && k.pid != 0x1100) || !k.payload) continue;
      if (k.pusi) {
        close_pes(k.pid);
        int64_t pts = tstest::pes_pts(k.data);
        if (pts < 0) continue;
        open_pts[k.pid] = pts;
        t.pts[k.pid].push_back(pts);
      }
      const Clock& c = k.pid == 0x1011 ? video : any;
      if (open_pts.count(k.pid) && c.pcr >= 0) clock_at_last[k.pid] = c.now(r.ts);
    }
  }
  // The last frames may be cut by the stop.
  return t;
}

// Frames are whole in the sink about the decoding lead before their time
// stamps: video frames the lead less the spread of the capture-to-send time,
// audio frames the lead less up to one AAC frame that completes a frame, one
// frame of arrival jitter and a 10 ms turn of the audio transcoder, plus the
// video's own capture-to-send time the PCR lags by. The session runs on the
// virtual clock, but the last bytes of a picture may still be on their way
// when the clock moves on, so the median and the tenth percentile are
// checked here; each frame's margin is checked in the muxer tests. ffprobe reads the
// time stamps our reader reads.
void check_timing(const std::vector<RtpPacket>& v, const std::string& path) {
  Timing t = timing(v);
  const int64_t lead = 90 * WFD_DECODING_LEAD_MS;
  for (uint32_t pid : {0x1011u, 0x1100u}) {
    SCOPED_TRACE(pid == 0x1011 ? "video" : "audio");
    std::vector<int64_t> m = t.margin[pid];
    ASSERT_GT(m.size(), 10u);
    std::sort(m.begin(), m.end());
    int64_t p10 = m[m.size() / 10], p50 = m[m.size() / 2];
    EXPECT_GE(p10, lead - 90 * 50) << "ms ahead: least " << m[0] / 90 << ", median " << p50 / 90;
    if (pid == 0x1011) {
      EXPECT_NEAR(lead, p50, 90 * 15) << "ms ahead: median " << p50 / 90;
    } else {
      EXPECT_GE(p50, lead - 90 * 40) << "ms ahead: median " << p50 / 90;
    }
  }
  auto probe = tstest::probe_pts(path);
  EXPECT_EQ(t.pts[0x1100], probe[1]);
  // ffprobe's parser joins the encoder's header unit to the picture after it.
  const auto& ours = t.pts[0x1011];
  ASSERT_GE(probe[0].size() + 1, ours.size());
  size_t at = 0;
  for (int64_t p : probe[0]) {
    while (at < ours.size() && ours[at] != p) at++;
    ASSERT_LT(at, ours.size()) << "ffprobe's video PTS " << p << " is not ours";
    at++;
  }
}

void check_packets(const std::vector<RtpPacket>& v) {
  ASSERT_FALSE(v.empty());
  for (size_t i = 0; i < v.size(); i++) {
    const auto& k = v[i];
    ASSERT_EQ(33, k.pt) << i;
    ASSERT_LE(k.payload.size(), 1316u) << i;
    ASSERT_EQ(0u, k.payload.size() % 188) << i;
    for (size_t off = 0; off < k.payload.size(); off += 188) ASSERT_EQ(0x47, k.payload[off]) << i;
    if (i) {
      ASSERT_EQ((uint16_t)(v[i - 1].seq + 1), k.seq) << i;
    }
  }
}

class WfdGraph : public ClockedGraphTest {
 protected:
  // Plays a session on the virtual clock while a client sends a tone in
  // 20 ms frames, each when due, until the display has been captured
  // `frames` times after the start and at least `bytes` have arrived. The
  // clock moves in 10 ms steps, each only once every picture captured and
  // every audio frame of the PCM taken so far has reached the sink: what the
  // sink measures is the graph's timing, however busy the machine.
  void play(Tone& tone, uint32_t frames, size_t bytes) {
    ASSERT_NO_FATAL_FAILURE(session.start(cfg, rx.port()));
    const int64_t lead = 90 * WFD_DECODING_LEAD_MS;
    // The capture the stream starts with may reach the muxer before the RTP
    // session does; the pictures captured from here on all reach the sink.
    uint32_t captures = sim_wdma_frames();
    int64_t captured_at = -1;  // the last capture, ms
    size_t written = 0, taken = 0;  // PCM frames
    for (int64_t t = 0;; t += 10) {
      ASSERT_NO_FATAL_FAILURE(session.step_to(t));
      taken = written;  // the transcoder's turn at the step took them
      if (sim_wdma_frames() != captures) {
        captures = sim_wdma_frames();
        captured_at = session.now();
      }
      // LPCM: 480 pairs a frame; AAC: 1024, less the first (it primes the
      // encoder).
      size_t pairs = taken * 960;
      size_t audio = cfg.audio_codec == WFD_AUDIO_CODEC_LPCM ? pairs / 480 : std::max<size_t>(pairs / 1024, 1) - 1;
      int64_t picture = 135000 + lead + 90 * captured_at;
      size_t got = 0;
      ASSERT_TRUE(rx.wait(
          [&](const std::vector<RtpPacket>& v) {
            watch.take(v);
            got = payload_bytes(v);
            return watch.audio.size() >= audio &&
                   (captured_at < 0 || (!watch.video_pts.empty() && watch.video_pts.back() >= picture));
          },
          30))
          << "at " << t << " ms: " << watch.audio.size() << " of " << audio << " audio frames, the picture of "
          << captured_at << " ms " << (watch.video_pts.empty() ? "and every other " : "") << "missing";
      if (captures >= frames && got >= bytes) {
        played = rx.count();
        played_ms = t;
        break;
      }
      for (; 5 + 20 * (int64_t)written <= t; written++) QVR_WFD_SOURCE_WriteAudioFrame(tone.next(960).data(), 3840, 0);
    }
    session.end();  // the graph stops in real time
  }
  // What arrived on the virtual clock (what the stop sends after is sent in
  // real time) and how long that lasted.
  size_t played = 0;
  int64_t played_ms = 0;
  std::vector<RtpPacket> played_packets() {
    std::vector<RtpPacket> v = rx.packets();
    v.resize(played);
    return v;
  }
  std::string file(const std::string& name, const std::vector<uint8_t>& b) {
    std::string p = dev.root.dir() + "/" + name;
    tstest::write_file(p, b);
    return p;
  }
};

TEST(WfdGraphCodes, Names) {
  EXPECT_STREQ(wfd_graph_err_name(WFD_ERROR_TUNNEL), "components could not be tunnelled");
  EXPECT_STREQ(wfd_graph_err_name(0), "unknown");
}

TEST_F(WfdGraph, AacSessionReachesTheSinkAsH264AndAac) {
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  Tone tone(1000.0);
  ASSERT_NO_FATAL_FAILURE(play(tone, 10 + 50, 200000));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(nullptr, cfg.rtp_session);
  auto v = rx.packets();
  check_packets(v);
  // RTP time stamps count 90 kHz ticks of the source's clock at sending.
  auto on_clock = played_packets();
  EXPECT_NEAR(90 * played_ms, (int64_t)(on_clock.back().ts - on_clock.front().ts), 90 * 50);

  auto ts = reassemble(v);
  std::string path = file("sink.ts", ts);
  std::string probe = tstest::sh("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                                 "-of csv=p=0 '" + path + "' 2>&1");
  EXPECT_NE(std::string::npos, probe.find("h264,1280,720")) << probe;
  EXPECT_NE(std::string::npos, probe.find("aac,48000,2")) << probe;
  ASSERT_NO_FATAL_FAILURE(check_timing(on_clock, file("played.ts", reassemble(on_clock))));

  // PCR present and rising.
  int64_t last = -1;
  int pcrs = 0;
  for (auto& k : tstest::packets(ts))
    if (k.has_pcr) {
      EXPECT_GT(k.pcr, last);
      last = k.pcr;
      pcrs++;
    }
  EXPECT_GE(pcrs, 2);

  // One decode of both streams. Of the pictures only the strip that holds
  // the counter is kept.
  std::string raw = dev.root.dir() + "/luma.raw", pcm = dev.root.dir() + "/audio.raw";
  tstest::sh("ffmpeg -v error -threads 1 -i '" + path + "' -map 0:v -vsync passthrough -vf crop=1024:64:0:0 "
             "-f rawvideo -pix_fmt gray -y '" + raw + "' -map 0:a -f s16le -ac 2 -ar 48000 -y '" + pcm + "' 2>&1");

  // Decoded pictures carry the capture counter, rising.
  auto y = tstest::read_file(raw);
  size_t fsz = 1024 * 64;
  ASSERT_GE(y.size() / fsz, 30u);
  int32_t prev = -1, read = 0;
  for (size_t f = 0; f + 1 <= y.size() / fsz; f++) {
    int32_t n = sim_wdma_read_counter(y.data() + f * fsz, 1024, 1024);
    if (n < 0) continue;
    EXPECT_GT(n, prev) << "picture " << f;
    EXPECT_GE(n, 10) << "an early capture was delivered";
    prev = n;
    read++;
  }
  EXPECT_GE(read, 30);

  // The tone decodes at 1 kHz: count zero crossings of the left channel.
  auto a = tstest::read_file(pcm);
  size_t samples = a.size() / 4;
  ASSERT_GT(samples, 48000u / 2);
  // Skip the encoder's start; count over whole seconds of what follows.
  size_t from = 4800, to = samples - 4800, cross = 0;
  auto left = [&](size_t i) { return (int16_t)(a[4 * i] | a[4 * i + 1] << 8); };
  for (size_t i = from + 1; i < to; i++)
    if ((left(i - 1) < 0) != (left(i) < 0)) cross++;
  double hz = (double)cross / 2.0 / ((double)(to - from) / 48000.0);
  EXPECT_NEAR(1000.0, hz, 20.0);
}

bool lpcm_id(uint8_t id) { return id == 0xBD; }

TEST_F(WfdGraph, LpcmFramesAreBigEndianLeftThenRight) {
  ASSERT_EQ(0, property_set("qvr.wfd.source.dump", "1"));
  cfg = config_720p(WFD_AUDIO_CODEC_LPCM);
  Tone tone(1000.0, 0x1234, 0x5678);
  ASSERT_NO_FATAL_FAILURE(play(tone, 10 + 30, 100000));
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  auto v = rx.packets();
  check_packets(v);
  // Every byte sent is in the dump, closed when the sender ended.
  EXPECT_EQ(reassemble(v), tstest::read_file(hu::path("/data/wfd/source.ts")));
  auto on_clock = played_packets();
  ASSERT_NO_FATAL_FAILURE(check_timing(on_clock, file("sink.ts", reassemble(on_clock))));
  auto frames = pes_payloads(reassemble(v), lpcm_id);
  ASSERT_GE(frames.size(), 10u);
  for (auto& f : frames) {
    ASSERT_EQ(1924u, f.size());
    EXPECT_EQ(0xA0, f[0]);
    EXPECT_EQ(0x06, f[1]);
    EXPECT_EQ(0x00, f[2]);
    EXPECT_EQ(0x11, f[3]);
    for (size_t i = 4; i + 4 <= f.size(); i += 4) {
      ASSERT_EQ(0x12, f[i]) << i;
      ASSERT_EQ(0x34, f[i + 1]) << i;
      ASSERT_EQ(0x56, f[i + 2]) << i;
      ASSERT_EQ(0x78, f[i + 3]) << i;
    }
  }
}

}  // namespace

namespace {

// The client's PCM on the virtual clock: 20 ms frames written 0-9 ms late
// (a repeating pattern), so their arrival stamps jitter the same way on
// every run. The audio time stamps count samples all the same: AAC frames
// step by 1024 samples (1920 ticks of 90 kHz), LPCM frames by 480 (900);
// after a pause the first frame takes the arrival of the PCM again. Read by
// our reader and by ffprobe.
TEST_F(WfdGraph, AudioTimeStampsCountTheSamplesOfJitteredPcm) {
  struct Case {
    int32_t codec;
    int64_t step;     // ticks per audio frame
    size_t per_pcm;   // frames per 20 ms of PCM (AAC: whole blocks)
    size_t primed;    // frames the encoder swallows at the start
  } const cases[] = {{WFD_AUDIO_CODEC_AAC, 1920, 0, 1}, {WFD_AUDIO_CODEC_LPCM, 900, 2, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.codec == WFD_AUDIO_CODEC_AAC ? "AAC" : "LPCM");
    hu::LogCapture log;
    size_t before = rx.count();
    std::vector<int64_t> audio;
    int64_t run1 = 0, run2 = 0;  // arrival (ms since capture started) of each run's first PCM
    {
      cfg = config_720p(k.codec);
      ASSERT_NO_FATAL_FAILURE(session.start(cfg, rx.port()));
      auto now = [&] { return session.now(); };
      auto step_to = [&](int64_t ms) { ASSERT_NO_FATAL_FAILURE(session.step_to(ms)); };
      auto audio_in = [&](const std::vector<RtpPacket>& all) {
        return timing(std::vector<RtpPacket>(all.begin() + (long)before, all.end())).pts[0x1100];
      };
      auto audio_out = [&] { return audio_in(rx.packets()); };
      // Moves time on in transcoder turns until `frames` audio frames went out.
      auto drain = [&](size_t frames) {
        for (int i = 0; i < 500 && audio_out().size() < frames; i++) {
          ASSERT_NO_FATAL_FAILURE(step_to(now() + 10));
          rx.wait([&](const std::vector<RtpPacket>& all) { return audio_in(all).size() >= frames; }, 1);
        }
        ASSERT_EQ(frames, audio_out().size());
      };
      std::vector<int16_t> pcm(1920, 1000);
      auto write_run = [&](int64_t from, int frames) {
        for (int n = 0; n < frames; n++) {
          ASSERT_NO_FATAL_FAILURE(step_to(from + 20 * n + (n * 5) % 7 * 3 / 2));
          QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 3840, 0);
        }
      };
      // 16 frames: 15 whole AAC blocks, the first priming the encoder.
      run1 = now() + 5;
      ASSERT_NO_FATAL_FAILURE(write_run(run1, 16));
      size_t out1 = k.per_pcm ? 16 * k.per_pcm : 15 - k.primed;
      ASSERT_NO_FATAL_FAILURE(drain(out1));
      ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(1));
      for (int n = 0; n < 3; n++) QVR_WFD_SOURCE_WriteAudioFrame(pcm.data(), 3840, 0);
      for (int i = 0; i < 100 && qvr_omx_wfd_source_pcm_queued() > 0; i++) ASSERT_NO_FATAL_FAILURE(step_to(now() + 10));
      ASSERT_NO_FATAL_FAILURE(step_to(now() + 10));  // the last one dropped too
      ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(0));
      run2 = now() + 100;
      ASSERT_NO_FATAL_FAILURE(write_run(run2, 10));  // 9 whole blocks
      ASSERT_NO_FATAL_FAILURE(drain(out1 + (k.per_pcm ? 10 * k.per_pcm : 9)));
      audio = audio_out();
      session.end();  // the graph stops in real time
      ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
    }
    const int64_t lead = 90 * WFD_DECODING_LEAD_MS;
    size_t out1 = k.per_pcm ? 16 * k.per_pcm : 15 - k.primed;
    EXPECT_EQ(135000 + lead + 90 * run1 + (int64_t)k.primed * 1920, audio[0]);
    EXPECT_EQ(135000 + lead + 90 * run2, audio[out1]);
    for (size_t i = 1; i < audio.size(); i++) {
      if (i != out1) {
        ASSERT_EQ(k.step, audio[i] - audio[i - 1]) << "frame " << i;
      }
    }
    EXPECT_FALSE(log.contains("audio time stamps re-anchored"));
    // ffprobe reads the same (LPCM as a stream of unknown codec).
    std::vector<RtpPacket> v = rx.packets();
    v.erase(v.begin(), v.begin() + (long)before);
    std::string path = file("jitter.ts", reassemble(v));
    std::string out = tstest::sh("ffprobe -v error -select_streams 1 -show_entries packet=pts -of csv=p=0 '" + path + "'");
    std::vector<int64_t> probe;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty()) probe.push_back(std::stoll(line));
    EXPECT_EQ(audio, probe);
  }
}

}  // namespace

namespace {

// Frames the encoder has taken: each picture it encoded or failed to, and
// each frame a stream's header was made from instead (two header requests).
uint32_t encoder_frames() {
  uint32_t pictures = 0, headers = 0;
  for (const auto& c : simvpuenc::commands()) {
    if (c.req == simvpuenc::kEncode) pictures++;
    if (c.req == simvpuenc::kPutHeader) headers++;
  }
  return pictures + headers / 2;
}

// Every stream the source starts begins where a receiver can start: PAT,
// PMT and a PCR, then a key picture carrying its sequence and picture
// parameter sets. On the virtual clock each start is exact: a session whose
// RTP session reaches the muxer only after the encoder made its header, its
// first key picture and a picture after it (the RTSP thread behind the
// capture and the encoder, as on a loaded machine); a key-frame request,
// answered by the next picture captured, within one frame interval; a
// resume after a pause; the encoder opened again after an encoding error.
class WfdStreamStarts : public WfdGraph {
 protected:
  const int64_t interval = 1000 / 30;
  int64_t captured_at = -1;
  static int64_t pts_of(int64_t ms) { return 135000 + 90 * (ms + WFD_DECODING_LEAD_MS); }
  // The 188-byte packets that arrived so far.
  size_t mark() { return payload_bytes(rx.packets()) / 188; }
  // Moves time on to the next capture and waits until the encoder took it
  // and, with `arrives`, until its picture reached the sink.
  void next_picture(bool arrives) {
    const uint32_t before = session.delivered();
    for (int i = 0; i < 20 && session.delivered() == before; i++) ASSERT_NO_FATAL_FAILURE(session.step_next());
    ASSERT_GT(session.delivered(), before);
    captured_at = session.now();
    ASSERT_TRUE(rx.wait([&](const std::vector<RtpPacket>&) { return encoder_frames() >= session.delivered(); }));
    if (arrives) {
      ASSERT_TRUE(rx.wait([&](const std::vector<RtpPacket>& v) {
        watch.take(v);
        return !watch.video_pts.empty() && watch.video_pts.back() >= pts_of(captured_at);
      })) << "the picture of " << captured_at << " ms never arrived";
    }
  }
  // The first picture from packet `from` on, once its first slice arrived.
  tstest::StreamStart first_picture(size_t from) {
    tstest::StreamStart s;
    EXPECT_TRUE(rx.wait([&](const std::vector<RtpPacket>& v) {
      s = tstest::stream_start(reassemble(v), from);
      return s.sliced();
    })) << "no picture from packet " << from;
    return s;
  }
};

TEST_F(WfdStreamStarts, EachBeginsWithTheParameterSetsAndAKeyPicture) {
  cfg = config_720p(WFD_AUDIO_CODEC_AAC);
  cfg.output_width = 320;  // small pictures: the test is about their order
  cfg.output_height = 240;
  ASSERT_NO_FATAL_FAILURE(session.start(cfg, rx.port(), 2));
  {
    SCOPED_TRACE("a new session, its RTP session late");
    for (int i = 0; i < 10 && !tstest::stream_start(reassemble(rx.packets())).found(); i++)
      ASSERT_NO_FATAL_FAILURE(next_picture(false));
    tstest::StreamStart s = first_picture(0);
    EXPECT_TRUE(s.pat && s.pmt && s.pcr);
    EXPECT_TRUE(tstest::starts_decoding(s.nals)) << "NAL units " << tstest::nal_list(s.nals);
    ASSERT_NO_FATAL_FAILURE(next_picture(true));
  }
  {
    SCOPED_TRACE("a key-frame request");
    const size_t from = mark();
    const int64_t asked = session.now();
    ASSERT_EQ(0, QVR_WFD_SOURCE_Video_Recovery());
    ASSERT_NO_FATAL_FAILURE(next_picture(true));
    tstest::StreamStart s = first_picture(from);
    EXPECT_TRUE(s.pcr);
    EXPECT_TRUE(tstest::starts_decoding(s.nals)) << "NAL units " << tstest::nal_list(s.nals);
    EXPECT_LE(s.pts, pts_of(asked + interval)) << "the key picture came later than one frame";
  }
  {
    SCOPED_TRACE("a resume");
    ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(1));
    const uint32_t captures = session.delivered();
    for (int t = 0; t < 10; t++) ASSERT_NO_FATAL_FAILURE(session.step_to(session.now() + 10));
    EXPECT_EQ(captures, session.delivered());
    const size_t from = mark();
    ASSERT_EQ(0, QVR_WFD_SOURCE_Pause(0));
    ASSERT_NO_FATAL_FAILURE(next_picture(true));
    tstest::StreamStart s = first_picture(from);
    EXPECT_TRUE(s.pat && s.pmt && s.pcr);
    EXPECT_TRUE(tstest::starts_decoding(s.nals)) << "NAL units " << tstest::nal_list(s.nals);
    EXPECT_EQ(pts_of(captured_at), s.pts);
  }
  {
    SCOPED_TRACE("the encoder opened again after an error");
    const size_t from = mark();
    simvpuenc::knobs().result[simvpuenc::kEncode] = 1;
    ASSERT_NO_FATAL_FAILURE(next_picture(false));
    simvpuenc::knobs().result[simvpuenc::kEncode] = 0;
    ASSERT_NO_FATAL_FAILURE(next_picture(false));
    ASSERT_NO_FATAL_FAILURE(next_picture(true));
    tstest::StreamStart s = first_picture(from);
    EXPECT_TRUE(s.pcr);
    EXPECT_TRUE(tstest::starts_decoding(s.nals)) << "NAL units " << tstest::nal_list(s.nals);
  }
  session.end();
}

}  // namespace
