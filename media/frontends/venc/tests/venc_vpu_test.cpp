// libvencvpu on the simulated encoder driver.
#include "venc_fixture.h"

using namespace venctest;
namespace sim = simvpuenc;

namespace {

// Drives the library through its single entry point, venc_vpu, and compares the results with the
// command blocks the simulated driver recorded. init opens the encoder and keeps the picture size,
// header fetches the sequence headers, and encode writes a fresh pattern frame and submits its
// three planes. The open encoder belongs to the library, not to this object, so a test can reopen
// or close it at any point, and the base TearDown sends one more close even after a failed
// assertion.
class VencVpu : public VencTest {
 protected:
  // Fields without a parameter stay zero. The size is stored whatever the result is, because
  // encode derives its plane offsets from it, so init has to come before encode.
  int32_t init(uintptr_t codec, int w, int h, uintptr_t fps, uintptr_t kbps, uintptr_t keyint = 30,
               uintptr_t start_code = 1, uintptr_t wfd = 0, uintptr_t driver_value = 0) {
    venc_vpu_init_rec r{};
    r.codec = codec;
    r.width = (uintptr_t)w;
    r.height = (uintptr_t)h;
    r.frame_rate = fps;
    r.bit_rate = kbps;
    r.key_interval = keyint;
    r.driver_value = driver_value;
    r.wfd = wfd;
    venc_vpu_init_opts o{start_code};
    w_ = w;
    h_ = h;
    return venc_vpu(VENC_OP_INIT, 0, &r, &o);
  }
  // Size 0 leaves the choice to the library, which writes the size it used back into buf_size
  // (0x19000 by default). The field is therefore set anew for each call, also when a request is
  // reused.
  int32_t header(venc_vpu_header_req* q, uintptr_t size = 0) {
    q->buf_size = size;
    return venc_vpu(VENC_OP_SEQ_HEADER, 0, q, nullptr);
  }
  // SPS + PPS; returns the saved header's bytes.
  std::vector<uint8_t> h264_headers() {
    venc_vpu_header_req a{}, b{};
    EXPECT_EQ(header(&a), 0);
    EXPECT_EQ(header(&b), 0);
    // The PPS is stored directly behind the SPS, so the first address with both lengths spans the
    // pair.
    auto* p = reinterpret_cast<const uint8_t*>(a.addr);
    return std::vector<uint8_t>(p, p + a.len + b.len);
  }
  // Each call overwrites slot 0 of the overlay, so only the newest source picture exists. That is
  // enough because the tests compare output bytes, not source frames.
  int32_t encode(venc_vpu_enc_out* out, int t, uintptr_t key = 0, uintptr_t flags = VENC_CHANGE_NONE,
                 uintptr_t kbps = 0, uintptr_t fps = 0) {
    uintptr_t luma = put_frame(w_, h_, t);
    venc_vpu_enc_in in{};
    in.luma = luma;
    // Planar 4:2:0: at 176x144 the luma takes 25344 bytes, so cb starts at +25344 and cr 6336
    // bytes later, at +31680.
    in.cb = luma + (uintptr_t)w_ * h_;
    in.cr = in.cb + (uintptr_t)w_ * h_ / 4;
    in.change_flags = flags;
    in.new_bit_rate = kbps;
    in.new_frame_rate = fps;
    in.key_request = key;
    return venc_vpu(VENC_OP_ENCODE, 0, &in, out);
  }
  // Makes a copy, since the address points into the stream-output ring, which later encodes write
  // again.
  static std::vector<uint8_t> bytes(const venc_vpu_enc_out& o) {
    auto* p = reinterpret_cast<const uint8_t*>(o.addr);
    return std::vector<uint8_t>(p, p + o.len);
  }
  // The size test comes first so that std::equal can't read past the end of a. An empty prefix
  // matches everything, so a check with it proves nothing.
  static bool starts_with(const std::vector<uint8_t>& a, const std::vector<uint8_t>& prefix) {
    return a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
  }
  int w_ = 0, h_ = 0;
};

// The result is 0, the same as for success, so the log line is the only sign of a wrong operation
// code.
TEST_F(VencVpu, UnknownOpLogsAndReturnsZero) {
  EXPECT_EQ(venc_vpu(7, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(logs.contains("[VENC] Invalid Operation!!"));
}

// One row of inputs (width, fps, kbps) with the expected sizes of the stream-output and
// motion-search allocations, both whole 4 KiB pages.
struct SizeCase {
  int width;
  uintptr_t fps, kbps;
  uintptr_t stream_out, motion;
};

TEST_F(VencVpu, BufferSizesFollowRateAndWidth) {
  // The rate counts in whole kilobytes per second: 10001 kbps / 8 gives 1250, and 13 x 1250 x 1024
  // = 16640000 rounds up to 16642048. The last row, 3 x 5000 x 1024 = 15360000, is already a
  // multiple of 4096 and stays as it is.
  const SizeCase cases[] = {
      {1280, 30, 1000, 0x400000, 49152},  // 3 x 125 x 1024 is below the 4 MiB minimum
      {1280, 1, 10001, (13ull * 1250 * 1024 + 4095) & ~4095ull, 49152},  // above it, rounded to 4 KiB
      {176, 30, 0, 0x400000, 12288},
      {1920, 25, 40000, (3ull * 5000 * 1024 + 4095) & ~4095ull, 73728},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.width);
    sim::clear_calls();
    // 1920 gives a height of 1080, which is no multiple of 16, so the frame-buffer check below
    // also covers rounding the height up to 1088.
    int h = c.width == 176 ? 144 : c.width * 9 / 16;
    ASSERT_EQ(init(sim::kCodecH264, c.width, h, c.fps, c.kbps), 0);
    auto a = allocs();
    ASSERT_EQ(a.size(), 5u);  // bitstream, work, motion search, stream output, frame buffers
    EXPECT_EQ(a[0].sent[0], 0x200000u);
    EXPECT_EQ(a[0].sent[3], 0u);
    EXPECT_EQ(a[1].sent[0], 0x135000u);
    EXPECT_EQ(a[1].sent[3], 1u);
    EXPECT_EQ(a[2].sent[0], c.motion);
    EXPECT_EQ(a[3].sent[0], c.stream_out);
    // Both sides are rounded up to 16 and the 4:2:0 size is doubled: 176x144 gives 76032 bytes,
    // which becomes 77824 after rounding to 4 KiB.
    uintptr_t fb = (uintptr_t)((c.width + 15) & ~15) * ((h + 15) & ~15) * 3 / 2 * 2;
    EXPECT_EQ(a[4].sent[0], (fb + 4095) & ~(uintptr_t)4095);
    auto init_block = last_block(sim::kInit);
    // The addresses the driver answered for an allocation must come back unchanged in the command
    // that uses it: the stream output in INIT, the frame buffers in the registration.
    EXPECT_EQ(init_block[35], a[3].answered[1]);
    EXPECT_EQ(init_block[36], a[3].answered[2]);
    EXPECT_EQ(init_block[37], c.stream_out);
    auto reg = last_block(sim::kRegFrameBuffer);
    EXPECT_EQ(reg[1], a[4].answered[1]);
    EXPECT_EQ(reg[2], a[4].answered[2]);
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
}

TEST_F(VencVpu, InitBlockAndManagerCallsAsSent) {
  for (uintptr_t wfd : {0u, 1u}) {
    SCOPED_TRACE(wfd);
    sim::clear_calls();
    ASSERT_EQ(init(sim::kCodecH264, 640, 480, 25, 2000, 12, 1, wfd, 77), 0);
    auto calls = sim::calls();
    std::vector<sim::Call> mgr;
    for (auto& c : calls)
      if (c.device == 1) mgr.push_back(c);
    ASSERT_GE(mgr.size(), 2u);
    EXPECT_EQ(mgr[0].req, sim::kMgrOpen);
    EXPECT_EQ(mgr[0].sent, (std::vector<uintptr_t>{4, 640, 480, 0, 0, 0}));
    size_t next = 1;
    if (wfd) {
      EXPECT_EQ(mgr[1].req, sim::kMgrWaitList);
      EXPECT_EQ(mgr[1].sent, (std::vector<uintptr_t>{1}));
      next = 2;
      EXPECT_TRUE(logs.contains("[VENC_K] : Set VPU_USE_WAIT_LIST for Interlaced contents...."));
    }
    // Whatever follows must be a free-memory query. In the pass with wfd 0 this also proves that
    // no wait-list request was sent.
    for (size_t i = next; i < mgr.size(); i++) EXPECT_EQ(mgr[i].req, sim::kMgrFreeMem);

    auto b = last_block(sim::kInit);
    ASSERT_EQ(b.size(), (size_t)sim::kInitWords);
    auto a = allocs();
    // The whole block is compared, so a word not listed here has to be zero and a value written to
    // a wrong index fails the test. The inputs 25, 2000, 12 and 77 differ so that swapped words
    // show.
    std::vector<uintptr_t> want(sim::kInitWords, 0);
    want[2] = a[1].answered[1];
    want[3] = a[1].answered[2];
    want[7] = 0;
    want[8] = 640;
    want[9] = 480;
    want[10] = 25;
    want[11] = 2000;
    want[12] = 12;
    want[14] = 1;
    want[19] = 77;
    want[21] = (uintptr_t)-1;
    want[23] = 2;
    want[26] = 1;
    want[32] = 11;
    want[35] = a[3].answered[1];
    want[36] = a[3].answered[2];
    want[37] = 0x400000;
    // These two words are only required to be non-zero. They are then copied into the expected
    // block so that the comparison of all the words still holds.
    EXPECT_NE(b[39], 0u);
    EXPECT_NE(b[40], 0u);
    want[39] = b[39];
    want[40] = b[40];
    EXPECT_EQ(b, want);
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
  // Without the WFD flag no wait-list request at all.
  size_t wait_lists = 0;
  for (auto& c : sim::calls()) wait_lists += c.device == 1 && c.req == sim::kMgrWaitList;
  EXPECT_EQ(wait_lists, 1u);
}

// The first init finds nothing open, so the single CLOSE command must come from the second one,
// which closes the running encoder itself.
TEST_F(VencVpu, InitAgainClosesFirst) {
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  EXPECT_TRUE(logs.contains("VENC has been already opened. so have to close!!"));
  EXPECT_EQ(count_commands(sim::kClose), 1u);
}

// start_kept tells whether the 00 00 00 01 prefix is expected in front of SPS and PPS. byte6 is
// the SPS byte behind profile_idc, counted with the four-byte prefix, and holds the constraint
// flags.
struct HeaderCase {
  uintptr_t start_code, wfd;
  bool start_kept;
  int byte6;  // -1: not checked
};

TEST_F(VencVpu, H264HeadersWithAndWithoutStartCodes) {
  const HeaderCase cases[] = {{1, 0, true, -1}, {1, 1, true, 0xC0}, {0, 0, false, -1}, {0, 1, false, -1}};
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_code << "/" << c.wfd);
    logs.clear();
    ASSERT_EQ(init(sim::kCodecH264, 320, 240, 30, 1000, 30, c.start_code, c.wfd), 0);
    venc_vpu_header_req sps{}, pps{};
    ASSERT_EQ(header(&sps), 0);
    EXPECT_EQ(sps.buf_size, 0x19000u);
    // The process address (kind 1) and the driver's address (kind 2) of the same buffer must
    // translate to one physical address.
    EXPECT_EQ(sps.buf_phys, vpu_getSeqHeaderPhyAddr(sps.addr, 1));
    EXPECT_EQ(sps.buf_phys, vpu_getSeqHeaderPhyAddr(sps.buf_kaddr, 2));
    // Copied before the PPS is requested, so that the later comparison shows the SPS still in
    // place at the start of the buffer.
    std::vector<uint8_t> s(reinterpret_cast<uint8_t*>(sps.addr), reinterpret_cast<uint8_t*>(sps.addr) + sps.len);
    ASSERT_EQ(header(&pps), 0);
    auto* all = reinterpret_cast<const uint8_t*>(pps.addr);
    // pps.addr is the start of the whole buffer, not of the PPS, so the PPS has to be looked for
    // sps.len bytes further on.
    std::vector<uint8_t> p(all + sps.len, all + sps.len + pps.len);
    ASSERT_GT(s.size(), 6u);
    ASSERT_GT(p.size(), 1u);
    if (c.start_kept) {
      EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
      EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x68}));
    } else {
      EXPECT_EQ(s[0], 0x67);
      EXPECT_EQ(p[0], 0x68);
    }
    if (c.byte6 >= 0) {
      EXPECT_EQ(s[6], c.byte6);
    }
    // The WFD change to the SPS is expected only when start codes are kept: of the two cases with
    // wfd 1, the one with start_code 0 must not log it.
    EXPECT_EQ(logs.contains("[VENC_K] : Transcoding For WFD Source Device...."), c.byte6 >= 0);
    // The header buffer holds SPS + PPS from its start.
    EXPECT_EQ(std::vector<uint8_t>(all, all + sps.len), s);
    EXPECT_TRUE(logs.contains("[VENC] VENC_ENC_PUT_HEADER - Success mem_free = 0x"));
    auto types = sim::commands();
    std::vector<uintptr_t> put;
    for (auto& cmd : types)
      if (cmd.req == sim::kPutHeader) put.push_back(cmd.sent[1]);
    EXPECT_EQ(put, (std::vector<uintptr_t>{16, 17}));
    // Recorded commands add up across inits. Without this the next case would find the header
    // types of earlier cases in its list.
    sim::clear_calls();
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
}

TEST_F(VencVpu, HeaderInFrontOfEveryIPictureOnly) {
  for (uintptr_t start_code : {1u, 0u}) {
    SCOPED_TRACE(start_code);
    ASSERT_EQ(init(sim::kCodecH264, 320, 240, 30, 1000, 5, start_code), 0);
    auto hdr = h264_headers();
    int i_pictures = 0;
    for (int t = 0; t < 12; t++) {
      venc_vpu_enc_out o{};
      // A marker value: encode must leave this field of the output record alone.
      o.untouched2 = 0x55;
      ASSERT_EQ(encode(&o, t), 0);
      EXPECT_EQ(o.untouched2, 0x55u);
      auto b = bytes(o);
      bool is_i = o.type == 0;
      i_pictures += is_i;
      EXPECT_EQ(is_i, t % 5 == 0) << t;
      EXPECT_EQ(starts_with(b, hdr), is_i) << t;
      // What follows the header (or the P picture) is a slice.
      size_t at = is_i ? hdr.size() : 0;
      if (start_code) at += 4;
      ASSERT_GT(b.size(), at);
      // The low five bits of the first NAL byte are the type: 5 is a slice of an IDR picture, 1 a
      // slice of another picture. The four start-code bytes were skipped above if present.
      EXPECT_EQ(b[at] & 0x1F, is_i ? 5 : 1) << t;
    }
    EXPECT_EQ(i_pictures, 3);
    EXPECT_TRUE(logs.contains("[I:   3/  11] [interval 5]"));
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
}

TEST_F(VencVpu, Mpeg4HeadersAndVolAfterFrameRateChange) {
  ASSERT_EQ(init(sim::kCodecMpeg4, 352, 288, 30, 1500, 10), 0);
  venc_vpu_header_req q{};
  // One request collects all three MPEG-4 headers, whereas H.264 needs one request for the SPS and
  // another for the PPS.
  ASSERT_EQ(header(&q), 0);
  std::vector<uint8_t> hdr(reinterpret_cast<uint8_t*>(q.addr), reinterpret_cast<uint8_t*>(q.addr) + q.len);
  std::vector<uintptr_t> put;
  for (auto& c : sim::commands())
    if (c.req == sim::kPutHeader) put.push_back(c.sent[1]);
  EXPECT_EQ(put, (std::vector<uintptr_t>{1, 2, 0}));
  ASSERT_GT(hdr.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xB0}));
  // Returns the offset of the start code 00 00 01 followed by code, or -1 if it is absent. The
  // check that 0xB5 was found must come first, because any hit would be greater than -1.
  auto find = [&](uint8_t code) {
    for (size_t i = 0; i + 3 < hdr.size(); i++)
      if (hdr[i] == 0 && hdr[i + 1] == 0 && hdr[i + 2] == 1 && hdr[i + 3] == code) return (int)i;
    return -1;
  };
  EXPECT_GT(find(0xB5), 0);
  EXPECT_GT(find(0x20), find(0xB5));
  venc_vpu_enc_out o{};
  ASSERT_EQ(encode(&o, 0), 0);
  EXPECT_EQ(o.type, 0u);
  EXPECT_TRUE(starts_with(bytes(o), hdr));
  ASSERT_EQ(encode(&o, 1), 0);
  EXPECT_EQ(o.type, 1u);
  EXPECT_FALSE(starts_with(bytes(o), hdr));

  // A new frame rate: a VOL comes after the picture and alone leads the next I.
  sim::clear_calls();
  ASSERT_EQ(encode(&o, 2, 0, VENC_CHANGE_FRAMERATE, 0, 15), 0);
  auto cmds = sim::commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].req, sim::kEncode);
  // The plain encode sends 0x21 here; the frame-rate change adds 0x4, and word 12 carries the new
  // rate.
  EXPECT_EQ(cmds[0].sent[10], 0x25u);
  EXPECT_EQ(cmds[0].sent[12], 15u);
  EXPECT_EQ(cmds[1].req, sim::kPutHeader);
  EXPECT_EQ(cmds[1].sent[1], 0u);
  // The new VOL is written at the start of the same header buffer, so the address from the first
  // request still serves, with the length the driver answered.
  auto* vol = reinterpret_cast<const uint8_t*>(q.addr);
  std::vector<uint8_t> vol_bytes(vol, vol + cmds[1].answered[2]);
  ASSERT_EQ(encode(&o, 3, 1), 0);
  EXPECT_EQ(o.type, 0u);
  auto b = bytes(o);
  EXPECT_TRUE(starts_with(b, vol_bytes));
  EXPECT_FALSE(starts_with(b, hdr));
}

TEST_F(VencVpu, H263HasNoHeaders) {
  ASSERT_EQ(init(sim::kCodecH263, 176, 144, 15, 256, 10), 0);
  venc_vpu_header_req q{};
  ASSERT_EQ(header(&q), 0);
  EXPECT_EQ(q.len, 0u);
  EXPECT_EQ(count_commands(sim::kPutHeader), 0u);
  venc_vpu_enc_out o{};
  ASSERT_EQ(encode(&o, 0), 0);
  auto b = bytes(o);
  ASSERT_GT(b.size(), 3u);
  EXPECT_EQ(b[0], 0);  // picture start code 0000 0000 0000 0000 1000 00
  EXPECT_EQ(b[1], 0);
  // The picture start code has 22 bits, so only the upper six bits of the third byte belong to it;
  // the mask drops the two bits of the next field.
  EXPECT_EQ(b[2] & 0xFC, 0x80);
}

// Output physical addresses of the encodes so far.
std::vector<uintptr_t> encode_targets() {
  std::vector<uintptr_t> out;
  for (auto& c : sim::commands())
    if (c.req == sim::kEncode) out.push_back(c.sent[7]);
  return out;
}

TEST_F(VencVpu, RingStepsAndRestarts) {
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 5, 500, 100), 0);
  auto hdr = h264_headers();
  uintptr_t base = last_block(sim::kInit)[35];
  // The room is the header length rounded up to 4 KiB, so even a header of a few dozen bytes moves
  // the first target by 4096.
  uintptr_t room = (hdr.size() + 4095) & ~(uintptr_t)4095;
  std::vector<uintptr_t> lens;
  for (int t = 0; t < 7; t++) {
    venc_vpu_enc_out o{};
    ASSERT_EQ(encode(&o, t), 0);
    // The encode is the last command sent, so back() is its block, and word 22 of the answer is
    // the picture's length.
    lens.push_back(sim::commands().back().answered[22]);
  }
  auto at = encode_targets();
  ASSERT_EQ(at.size(), 7u);
  EXPECT_EQ(at[0], base + room);  // first frame of a second: room for the header in front
  for (int i = 1; i < 5; i++) {
    // Each step is the length plus 1024, rounded up to 4 KiB: a picture of 3072 bytes moves the
    // target by 4096, one of 3073 bytes by 8192.
    EXPECT_EQ(at[i], at[i - 1] + ((lens[i - 1] + 1024 + 4095) & ~(uintptr_t)4095)) << i;
    EXPECT_EQ(at[i] % 4096, 0u);
  }
  EXPECT_EQ(at[5], base + room);  // the per-second restart (5 fps)
  EXPECT_GT(at[6], at[5]);
}

TEST_F(VencVpu, RingRestartsBeforeLessThanTwoMiBAreLeft) {
  sim::knobs().word29 = 1;  // no per-second restart: the ring runs to its end
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 0, 1000), 0);
  auto hdr = h264_headers();
  // Taken before the loop, because clear_calls at the end of each round drops the recorded INIT
  // block.
  auto init_block = last_block(sim::kInit);
  uintptr_t base = init_block[35], end = base + init_block[37];
  uintptr_t room = (hdr.size() + 4095) & ~(uintptr_t)4095;
  bool wrapped = false;
  uintptr_t prev = 0;
  // 700 rounds are enough: bit rate 0 gives the 4 MiB minimum buffer, the last 2 MiB may not be a
  // start, and each step is at least 4 KiB, so at most 512 steps fit before the restart.
  for (int t = 0; t < 700 && !wrapped; t++) {
    venc_vpu_enc_out o{};
    // Every picture an I picture: whichever lands after the restart carries the header.
    ASSERT_EQ(encode(&o, t, 1), 0);
    uintptr_t target = encode_targets().back();
    // Each encode is offered 2 MiB of output space, so a target nearer to the end would let the
    // driver write past the buffer.
    EXPECT_LE(target + 0x200000, end);
    uintptr_t phys = vpu_getStreamOutPhyAddr(o.addr, 1);
    EXPECT_GE(phys, base) << t;  // the header never lands before the buffer
    EXPECT_TRUE(starts_with(bytes(o), hdr)) << t;
    if (t > 0 && target < prev) {
      wrapped = true;
      EXPECT_EQ(target, base + room);
    }
    if (t == 0) {
      EXPECT_EQ(target, base + room);
    }
    prev = target;
    sim::clear_calls();
  }
  EXPECT_TRUE(wrapped);
}

TEST_F(VencVpu, Word29KeepsTheCursorGoingAcrossSeconds) {
  sim::knobs().word29 = 1;
  // At 2 fps a per-second restart would fall on the third picture. The targets must rise through
  // all four, so it did not happen.
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 2, 500, 100, 1), 0);
  for (int t = 0; t < 4; t++) {
    venc_vpu_enc_out o{};
    ASSERT_EQ(encode(&o, t), 0);
  }
  auto at = encode_targets();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], last_block(sim::kInit)[35]);  // no header yet: nothing to make room for
  for (int i = 1; i < 4; i++) EXPECT_GT(at[i], at[i - 1]);
}

TEST_F(VencVpu, CbAndCrSentOnlyWhileWord34IsZero) {
  for (uintptr_t w34 : {0u, 1u}) {
    sim::knobs().word34 = w34;
    ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
    venc_vpu_enc_out o{};
    ASSERT_EQ(encode(&o, 0), 0);
    auto b = last_block(sim::kEncode);
    uintptr_t luma = b[1];
    // With word 34 zero the chroma addresses follow the luma at +25344 and +31680 (176 x 144 and
    // 5/4 of it); otherwise both words are zero.
    EXPECT_EQ(b[2], w34 ? 0 : luma + 176 * 144);
    EXPECT_EQ(b[3], w34 ? 0 : luma + 176 * 144 * 5 / 4);
    EXPECT_EQ(b[9], 0x200000u);
    EXPECT_EQ(b[10], 0x21u);
    EXPECT_EQ(b[6], 10u);  // quantiser below 1 becomes 10
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 0), 0);  // bit rate 0: fixed quantiser 23
  venc_vpu_enc_out o{};
  ASSERT_EQ(encode(&o, 0), 0);
  EXPECT_EQ(last_block(sim::kEncode)[6], 23u);
}

TEST_F(VencVpu, MissingDeviceLeavesBothClosed) {
  for (const char* dev : {"/dev/vpu_enc", "/dev/vpu_mgr"}) {
    SCOPED_TRACE(dev);
    // The count includes the directory entries and the descriptor of the scan itself, so only the
    // difference between two counts means anything.
    int fds = open_fds();
    hu_dev_unplug(dev);
    EXPECT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), -10000);
    hu_dev_plug(dev);
    // When one device is missing, the other may already be open. An equal count shows that the
    // failed init closed it again.
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(logs.contains("vpu_env_open error"));
    EXPECT_TRUE(logs.contains(std::string(dev) + " open error["));
    // Closed: a close sends nothing.
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
    EXPECT_EQ(count_commands(sim::kClose), 0u);
  }
}

TEST_F(VencVpu, InitFailures) {
  struct Case {
    const char* name;
    void (*setup)();
    int32_t result;
    const char* line;
  };
  // alloc_fail_at counts allocations from 0 in the order BufferSizesFollowRateAndWidth checks:
  // bitstream, work, motion search, stream output, frame buffers. Driver results come back
  // negated, so 5 is expected as -5.
  const Case cases[] = {
      {"little memory", [] { sim::knobs().free_mem = 0x100000; }, -1,
       "[VENC,Err] Insufficient memory for streamOut."},
      {"first allocation", [] { sim::knobs().alloc_fail_at = 0; }, -1, "[VENC] bitstream_buf_addr[PA] malloc() failed"},
      {"work buffer", [] { sim::knobs().alloc_fail_at = 1; }, -1, "[VENC] gsBitWorkBufAddr[PA] malloc() failed"},
      {"motion search", [] { sim::knobs().alloc_fail_at = 2; }, -1,
       "[ZDR_CORE] gsMESearchBufAddr[PA] physical malloc() failed"},
      {"stream output", [] { sim::knobs().alloc_fail_at = 3; }, -1,
       "[VENC,Err] venc_vpu encoded_phyAddr[PA] alloc failed"},
      {"frame buffers", [] { sim::knobs().alloc_fail_at = 4; }, -1, "gsFrameBufAddr[PA]"},
      {"mapping", [] { hu_dev_fail_next("/dev/vpu_enc", HU_DEV_MMAP, ENOMEM, 1); }, -1,
       "[VENC] bitstream_buf_addr[VA] malloc() failed"},
      {"INIT result 5", [] { sim::knobs().result[sim::kInit] = 5; }, -5, "venc_vpu VPU_ENC_INIT failed"},
      {"REG result 3", [] { sim::knobs().result[sim::kRegFrameBuffer] = 3; }, -3, "VPU_ENC_REG_FRAME_BUFFER failed"},
      // An overflowing frame-buffer size is refused, not wrapped.
      {"frame-buffer overflow",
       [] {
         // 0x10000 x 0x10000 is 2^32, which is 0 in 32 bits: a wrapped product would look like a
         // tiny request.
         sim::knobs().fb_count = 0x10000;
         sim::knobs().fb_size = 0x10000;
       },
       -1, "[VENC,Err] frame buffers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case undoes its own setup, so the simulated driver is installed afresh each time to keep
    // one failure from leaking into the next case.
    simvpuenc::uninstall();
    ASSERT_EQ(simvpuenc::install(), 0);
    logs.clear();
    c.setup();
    EXPECT_EQ(init(sim::kCodecH264, 1280, 720, 30, 1000), c.result);
    EXPECT_TRUE(logs.contains(c.line));
    venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
  }
}

TEST_F(VencVpu, TenTimeOutsGiveSixteen) {
  ClockPump pump;
  sim::knobs().never_done[sim::kInit] = true;
  // Ten waits of ten seconds each, with the retry number in the log counting down from 10 to 1.
  // Init returns the code negated (-16), while the close below returns it as +16.
  EXPECT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), -16);
  auto lines = logs.find("poll timeout");
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; i++)
    EXPECT_NE(lines[i].text.find("vpu(0xa)-retry(" + std::to_string(10 - i) + ") poll timeout"), std::string::npos);
  EXPECT_TRUE(logs.contains("VENC command(0xa) didn't work properly. maybe hangup(no return("));
  // The close command never answering either: the close result is 16.
  sim::knobs().never_done[sim::kInit] = false;
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  sim::knobs().never_done[sim::kClose] = true;
  EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 16);
  EXPECT_TRUE(logs.contains("VPU_ENC_CLOSE failed Error code is 0x10"));
}

// A command the driver did not take (short of memory) is not waited for:
// no completion can come, and ten time-outs would stall the stream for a
// hundred seconds. It fails at once, and the next one goes through.
TEST_F(VencVpu, ACommandTheDriverRefusedIsNotWaitedFor) {
  ClockPump pump;
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  h264_headers();
  // Armed only after init and the headers, so that the single failure falls on the ENCODE command;
  // the second encode then finds nothing armed.
  ASSERT_EQ(hu_dev_fail_next("/dev/vpu_enc", HU_DEV_IOCTL, ENOMEM, 1), 0);
  venc_vpu_enc_out o{};
  EXPECT_EQ(encode(&o, 0), -16);
  EXPECT_TRUE(logs.contains("vpu ioctl err[VPU_ENC_ENCODE] : cmd = 0xd"));
  // The result -16 is the same as after ten time-outs, so only the missing time-out line shows
  // that nothing was waited for.
  EXPECT_FALSE(logs.contains("poll timeout"));
  EXPECT_EQ(encode(&o, 0), 0);
  EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
}

TEST_F(VencVpu, PollErrorsEndTheWaitAtOnce) {
  struct Case {
    short events;
    const char* line;
  };
  // POLLHUP and POLLNVAL end the wait like POLLERR (a vanished driver would
  // otherwise be polled for ever).
  const Case cases[] = {{POLLERR, "vpu(0xd) poll POLLERR"},
                        {POLLHUP, "vpu(0xd) poll POLLHUP"},
                        {POLLNVAL, "vpu(0xd) poll POLLNVAL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logs.clear();
    ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
    // Set after init and cleared before the close, since these knobs would end the waits of those
    // commands as well.
    sim::knobs().poll_events = c.events;
    sim::knobs().only_extra = true;
    venc_vpu_enc_out o{};
    EXPECT_EQ(encode(&o, 0), -16);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_FALSE(logs.contains("poll timeout"));
    sim::knobs().poll_events = 0;
    sim::knobs().only_extra = false;
    EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  }
  // An unplugged driver: poll reports POLLHUP, the encode fails at once.
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  hu_dev_unplug("/dev/vpu_enc");
  venc_vpu_enc_out o{};
  EXPECT_EQ(encode(&o, 0), -16);
  EXPECT_TRUE(logs.contains("vpu ioctl err[VPU_ENC_ENCODE] : cmd = 0xd"));
  hu_dev_plug("/dev/vpu_enc");
}

TEST_F(VencVpu, EncodeFailures) {
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  h264_headers();
  venc_vpu_enc_out o{};
  sim::knobs().result[sim::kEncode] = -10;
  // The driver's result is negated here too, so -10 comes back as a positive 10.
  EXPECT_EQ(encode(&o, 0), 10);
  EXPECT_TRUE(logs.contains("[VENC] Warning!! BitStream buffer wrap arounded. prepare more large buffer = 4194304"));
  EXPECT_TRUE(logs.contains("'th VPU_ENC_ENCODE failed"));
  EXPECT_TRUE(logs.contains("[VENC:Err] BitAddr 0x"));
  sim::knobs().result[sim::kEncode] = 0;
  // A length beyond the 2 MiB given is refused; nothing is copied.
  sim::knobs().encoded_len = 0x200001;
  o.addr = 0x1234;
  EXPECT_EQ(encode(&o, 1), -1);
  EXPECT_EQ(o.addr, 0x1234u);
  EXPECT_TRUE(logs.contains("encoded length 2097153 outside the 2097152 given"));
  sim::knobs().encoded_len = 0;
  EXPECT_EQ(encode(&o, 2), 0);  // still open
}

TEST_F(VencVpu, HeaderLengthsAreBounded) {
  // A header longer than the room left.
  sim::knobs().header_len = 0x19001;
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  venc_vpu_header_req q{};
  EXPECT_EQ(header(&q), -1);
  EXPECT_TRUE(logs.contains("[VENC] header of 102401 bytes, 102400 left"));
  // Headers that fit the buffer one by one but outgrow the saved copy.
  sim::knobs().header_len = 3000;
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  ASSERT_EQ(header(&q, 4096), 0);
  EXPECT_EQ(q.buf_size, 4096u);
  // The first 3000 bytes were accepted and saved; another 3000 would make 6000, more than the 4096
  // asked for.
  EXPECT_EQ(header(&q, 4096), -1);
  EXPECT_TRUE(logs.contains("[VENC] saved header of 6000 bytes outgrows 4096"));
  // Driver failure of a header: its negated result.
  sim::knobs().header_len = 0;
  sim::knobs().result[sim::kPutHeader] = 4;
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  EXPECT_EQ(header(&q), -4);
  EXPECT_TRUE(logs.contains("[VENC:Err:0x4] venc_vpu AVC_SPS_RBSP failed"));
  ASSERT_EQ(init(sim::kCodecMpeg4, 176, 144, 30, 500), 0);
  EXPECT_EQ(header(&q), -4);
  EXPECT_TRUE(logs.contains("[VENC:Err:0x4] venc_vpu MPEG4_VOS_HEADER failed"));
}

TEST_F(VencVpu, ClosedEncoderSendsNothing) {
  // Frame rate 0 is refused before anything opens.
  EXPECT_EQ(init(sim::kCodecH264, 176, 144, 0, 500), -1);
  EXPECT_TRUE(sim::calls().empty());
  venc_vpu_header_req q{};
  venc_vpu_enc_out o{};
  EXPECT_EQ(venc_vpu(VENC_OP_SEQ_HEADER, 0, &q, nullptr), -1);
  venc_vpu_enc_in in{};
  EXPECT_EQ(venc_vpu(VENC_OP_ENCODE, 0, &in, &o), -1);
  EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(sim::calls().empty());
  // After a real close, the same.
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  sim::clear_calls();
  EXPECT_EQ(venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr), 0);
  EXPECT_EQ(venc_vpu(VENC_OP_ENCODE, 0, &in, &o), -1);
  EXPECT_TRUE(sim::calls().empty());
}

TEST_F(VencVpu, AddressFunctions) {
  ASSERT_EQ(init(sim::kCodecH264, 176, 144, 30, 500), 0);
  auto a = allocs();
  // Argument 0 gives the physical address of the bitstream buffer, 1 its mapping in this process.
  EXPECT_EQ(vpu_get_BitstreamBufAddr(0), a[0].answered[1]);
  uintptr_t va = vpu_get_BitstreamBufAddr(1);
  ASSERT_NE(va, 0u);
  // The process mapping is the physical memory the driver reads.
  memset(reinterpret_cast<void*>(va), 0x5A, 16);
  EXPECT_EQ(static_cast<uint8_t*>(pmap_phys((uint32_t)a[0].answered[1], 16))[15], 0x5A);
  auto init_block = last_block(sim::kInit);
  // The translation keeps the offset, so an address inside the buffer works as well as its start.
  EXPECT_EQ(vpu_getStreamOutPhyAddr(init_block[36] + 100, 2), init_block[35] + 100);
  venc_vpu_enc_out o{};
  ASSERT_EQ(encode(&o, 0), 0);
  EXPECT_EQ(vpu_getStreamOutPhyAddr(o.addr, 1), last_block(sim::kEncode)[7]);
}

}  // namespace
