// The project's own transport-stream demuxer reads the muxer's output back.
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>

#include "muxer_fixture.h"

using namespace tstest;

namespace {

// Muxes the generated clips into a temporary file, then pulls packets from the demuxer until it
// stops returning 1. Video is compared byte for byte and by time spacing, while audio is only
// counted.
TEST(TsMuxReadBack, DemuxerReturnsEveryFrameWithItsTime) {
  const Media& m = media();
  ASSERT_FALSE(m.video.empty());
  hu::test::TempRoot root;
  std::string path = root.dir() + "/wfd.ts";
  {
    // The scope matters: the Mux destructor closes the instance, finishing the file before the
    // demuxer opens it.
    Mux mux;
    ASSERT_TRUE(mux.open(open_record(path.c_str(), 0, 0x100004, 200)));
    uintptr_t prog = mux.program();
    ASSERT_EQ(1, mux.stream(prog, TSM_KIND_H264, nullptr, &mux.video));
    ASSERT_EQ(1, mux.stream(prog, TSM_KIND_AAC, nullptr, &mux.audio));
    for (const Item& it : interleave(m)) ASSERT_EQ(1, mux.write(it.video ? mux.video : mux.audio, *it.f, nullptr));
  }
  mediahost::Host host;
  ts_open_record rec{};
  rec.name = path.c_str();
  rec.host = host.common();
  ts_open_out out{};
  ASSERT_EQ(1, QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out));
  EXPECT_EQ(2u, out.streams);
  std::vector<std::vector<uint8_t>> video;
  std::vector<intptr_t> video_ms;
  size_t audio = 0;
  for (;;) {
    dmx_packet_out p{};
    // Any result other than 1 ends the loop, so an early error shows up as a count mismatch below.
    if (QVR_TS_DMX(TS_OP_GET_PACKET, out.instance, nullptr, &p) != 1) break;
    if (p.kind == 1) {
      video.emplace_back(p.data, p.data + p.size);
      video_ms.push_back(p.time_ms);
    } else {
      audio++;
    }
  }
  EXPECT_EQ(1, QVR_TS_DMX(TS_OP_CLOSE, out.instance, nullptr, nullptr));
  ASSERT_EQ(m.video.size(), video.size());
  EXPECT_EQ(m.audio.size(), audio);
  for (size_t i = 0; i < video.size(); i++) {
    EXPECT_EQ(m.video[i].bytes, video[i]) << i;
    // Only differences are checked, leaving the clock's origin open; the clips' video frames are
    // stamped 40 ms apart.
    if (i) {
      EXPECT_EQ(40, video_ms[i] - video_ms[i - 1]) << i;
    }
  }
  // Checked after the close, when no host block may remain allocated.
  EXPECT_EQ(0, host.live_blocks());
}

}  // namespace
