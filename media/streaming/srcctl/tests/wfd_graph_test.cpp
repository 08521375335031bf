// The whole graph on the simulated devices, driven as the RTSP service
// drives it, to an RTP receiver on loopback.
#include <cutils/properties.h>
#include <hu/pathroot.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../../tests/ts_reader.h"
#include "graph_fixture.h"

using namespace wfdtest;

namespace {

std::vector<uint8_t> reassemble(const std::vector<RtpPacket>& v) {
  std::vector<uint8_t> ts;
  for (auto& k : v) ts.insert(ts.end(), k.payload.begin(), k.payload.end());
  return ts;
}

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

class WfdGraph : public ::testing::Test {
 protected:
  Devices dev;
  Receiver rx;
  WfdSourceConfig cfg{};
  void TearDown() override { QVR_WFD_SOURCE_Stop(&cfg); }

  // Runs until the display has been captured `frames` times after the
  // start and at least `bytes` have arrived.
  void run_until(uint32_t frames, size_t bytes) {
    ASSERT_TRUE(rx.wait([&](const std::vector<RtpPacket>& v) {
      return sim_wdma_frames() >= frames && payload_bytes(v) >= bytes;
    })) << "captures " << sim_wdma_frames() << " packets " << rx.count();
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
  start_session(cfg, rx.port());
  ToneWriter tone(rx, 1000.0);
  ASSERT_NO_FATAL_FAILURE(run_until(10 + 50, 200000));
  tone.stop();
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  EXPECT_EQ(nullptr, cfg.rtp_session);
  auto v = rx.packets();
  check_packets(v);
  // RTP time stamps count 90 kHz ticks: about 90 per millisecond of sending.
  uint32_t span = v.back().ts - v.front().ts;
  EXPECT_GT(span, 90u * 500);
  EXPECT_LT(span, 90u * 600000);

  auto ts = reassemble(v);
  std::string path = file("sink.ts", ts);
  std::string probe = tstest::sh("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                                 "-of csv=p=0 '" + path + "' 2>&1");
  EXPECT_NE(std::string::npos, probe.find("h264,1280,720")) << probe;
  EXPECT_NE(std::string::npos, probe.find("aac,48000,2")) << probe;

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
  start_session(cfg, rx.port());
  ToneWriter tone(rx, 1000.0, 0x1234, 0x5678);
  ASSERT_NO_FATAL_FAILURE(run_until(10 + 30, 100000));
  tone.stop();
  ASSERT_EQ(0, QVR_WFD_SOURCE_Stop(&cfg));
  auto v = rx.packets();
  check_packets(v);
  // Every byte sent is in the dump, closed when the sender ended.
  EXPECT_EQ(reassemble(v), tstest::read_file(hu::path("/data/wfd/source.ts")));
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
