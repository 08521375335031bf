// libvencdirect over libvencvpu on the simulated encoder driver.
#include "venc_fixture.h"

#include <hu/failalloc.h>
#include <hu/testproc.h>

#include <android/log.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace venctest;
namespace sim = simvpuenc;

namespace {

// Every test below runs on this fixture. init_h264 keeps the picture size, enc builds its frame in
// that size and hands over physical plane addresses, and data copies out whichever of header or
// picture the call returned. init_h264 has to come before enc, because the size is 0 by 0 until
// then.
class VencDirect : public VencTest {
 protected:
  // The rate here is in bits per second, whereas the kbps argument of enc goes through in kbit/s.
  int32_t init_h264(uintptr_t w, uintptr_t h, uintptr_t bps, uintptr_t fps = 30, uintptr_t keyint = 30,
                    uintptr_t wfd = 1) {
    VencH264InitParams p{w, h, bps, fps, keyint, wfd};
    // The size is stored before the init is tried, so enc has it even when the init fails;
    // OpenFailureIsRetriedByTheFirstEncode needs that.
    w_ = (int)w;
    h_ = (int)h;
    return QVR_VENC_Init_H264(&p);
  }
  // One QVR_VENC_Enc of frame t (physical planes in "overlay1").
  int32_t enc(VencH264EncodeOutput* o, int t, uintptr_t key = 0, uintptr_t kbps = 0, uintptr_t fps = 0) {
    // The planes lie back to back in 4:2:0 layout: at 320x240, planes_[1] starts 76800 bytes after
    // planes_[0] and planes_[2] another 19200 bytes on.
    planes_[0] = put_frame(w_, h_, t, t & 1);
    planes_[1] = planes_[0] + (uintptr_t)w_ * h_;
    planes_[2] = planes_[1] + (uintptr_t)w_ * h_ / 4;
    VencH264EncodeInput in{};
    // The frame field takes the address of the array of plane addresses, not the address of the
    // pixels.
    in.frame = reinterpret_cast<uintptr_t>(planes_);
    in.new_bit_rate = kbps;
    in.key_request = key;
    in.new_frame_rate = fps;
    return QVR_VENC_Enc(&in, o);
  }
  static std::vector<uint8_t> data(const VencH264EncodeOutput& o) {
    // An output carries either a header or a picture, so a nonzero header_len decides which length
    // counts. When both are 0 the result is an empty vector.
    uintptr_t n = o.header_len ? o.header_len : o.pic_len;
    auto* p = reinterpret_cast<const uint8_t*>(o.addr);
    return std::vector<uint8_t>(p, p + n);
  }
  uintptr_t planes_[3] = {};
  int w_ = 0, h_ = 0;
};

// The init takes bits per second, while the driver and the log get units of 1024 bits, rounded
// down.
TEST_F(VencDirect, InitConvertsBitsPerSecond) {
  ASSERT_EQ(init_h264(320, 240, 4000000, 25, 0, 1), 0);
  auto b = last_block(sim::kInit);
  // 4000000 / 1024 = 3906.25, cut to 3906; dividing by 1000 would have given 4000.
  EXPECT_EQ(b[11], 3906u);
  EXPECT_EQ(b[7], 0u);  // H.264
  EXPECT_EQ(b[10], 25u);
  EXPECT_EQ(b[12], 0u);
  EXPECT_EQ(b[19], 0u);
  EXPECT_TRUE(logs.contains("ENC Info :: 320x240, 25 fps, 0 interval, 3906 Kbps", "DIRECT_ENC"));
}

// The first encode call uses up its frame without encoding it and returns the parameter sets;
// pictures start with the second call.
TEST_F(VencDirect, FirstCallReturnsTheHeaderThenPictures) {
  ASSERT_EQ(init_h264(320, 240, 2000000), 0);
  VencH264EncodeOutput o{};
  // Filling the output with 0xEE shows that the zeros checked below were written by the call and
  // not left over from the initialiser.
  memset(&o, 0xEE, sizeof o);
  ASSERT_EQ(enc(&o, 0), 0);
  EXPECT_EQ(o.pic_len, 0u);
  ASSERT_GT(o.header_len, 8u);
  EXPECT_EQ(o.zero6, 0u);
  EXPECT_EQ(o.zero7, 0u);
  EXPECT_EQ(o.phys, vpu_getSeqHeaderPhyAddr(o.addr, 1));
  auto hdr = data(o);
  // SPS then PPS, start codes kept, the WFD constraint byte set.
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  // After the four start code bytes and the NAL byte 0x67, hdr[5] is the profile and hdr[6] the
  // constraint flags; 0xC0 sets the top two of them.
  EXPECT_EQ(hdr[6], 0xC0);
  bool pps = false;
  // The search starts behind the SPS's own NAL byte. Looking for the three-byte start code finds
  // the PPS with a four-byte one as well, since that ends in the same three bytes.
  for (size_t i = 5; i + 4 < hdr.size(); i++) pps |= hdr[i] == 0 && hdr[i + 1] == 0 && hdr[i + 2] == 1 && hdr[i + 3] == 0x68;
  EXPECT_TRUE(pps);
  EXPECT_EQ(count_commands(sim::kEncode), 0u);

  ASSERT_EQ(enc(&o, 1), 0);
  EXPECT_EQ(o.header_len, 0u);
  EXPECT_EQ(o.type, 0u);
  auto pic = data(o);
  ASSERT_GT(pic.size(), hdr.size());
  // The key picture repeats the whole header in front of its own data, so a decoder can start at
  // it without the separate header.
  EXPECT_TRUE(std::equal(hdr.begin(), hdr.end(), pic.begin()));
  ASSERT_EQ(enc(&o, 2), 0);
  EXPECT_EQ(o.type, 1u);
}

// One call sends at most one rate change to the driver, and only if the value differs from the one
// in force. The cases build on each other, so their order matters.
TEST_F(VencDirect, RateChangesAndKeyFrames) {
  // 2048000 / 1024 is exactly 2000 kbit/s, so the 3000 of the first case is a change. The key
  // interval of 100 keeps periodic key pictures out of these few frames, so a type of 0 in the
  // loop comes from the request.
  ASSERT_EQ(init_h264(320, 240, 2048000, 30, 100), 0);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  ASSERT_EQ(enc(&o, 1), 0);
  struct Case {
    uintptr_t kbps, fps, key;
    uintptr_t flags, sent_kbps, sent_fps, force_i;
    const char* line;
  };
  // The first three cases pass the same input and get three answers: 0x21 with bit 0x02 for the
  // bit rate, then with bit 0x04 for the frame rate, then bare once both values are in force. A
  // rate of 0 asks for no change, which is why the key request alone sends 0x21 and two zero
  // rates.
  const Case cases[] = {
      {3000, 15, 0, 0x23, 3000, 0, 0, "Bitrate- Change(3000)"},  // the bit rate wins, in kbit/s as given
      {3000, 15, 0, 0x25, 0, 15, 0, "FrameRate- Change(15)"},    // now only the frame rate differs
      {3000, 15, 0, 0x21, 0, 0, 0, nullptr},                     // nothing differs
      {0, 0, 1, 0x21, 0, 0, 1, "IntraRefreshVOP"},
      {1500, 0, 0, 0x23, 1500, 0, 0, "Bitrate- Change(1500)"},
  };
  int t = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Cleared for each case, so a log line found below belongs to this case and not to an earlier
    // one.
    logs.clear();
    ASSERT_EQ(enc(&o, t++, c.key, c.kbps, c.fps), 0);
    auto b = last_block(sim::kEncode);
    EXPECT_EQ(b[10], c.flags);
    EXPECT_EQ(b[11], c.sent_kbps);
    EXPECT_EQ(b[12], c.sent_fps);
    EXPECT_EQ(b[4], c.force_i);
    if (c.force_i) {
      EXPECT_EQ(o.type, 0u);
    }
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line, "DIRECT_ENC"));
    }
  }
  // Three of the five cases carry a change: 3000 kbit/s, 15 fps and 1500 kbit/s.
  EXPECT_GE(sim::stats().reconfigs, 3u);
}

// The failing call itself closes the driver's encoder, and the next call opens a new one. That one
// starts from the beginning, so the caller gets a header first and then a key picture.
TEST_F(VencDirect, FailedEncodeRestoresAndSendsTheHeaderAgain) {
  ASSERT_EQ(init_h264(320, 240, 2000000), 0);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  ASSERT_EQ(enc(&o, 1), 0);
  // The driver's 3 shows up negated in the log, as -0x3, while the caller sees just -1.
  sim::knobs().result[sim::kEncode] = 3;
  EXPECT_EQ(enc(&o, 2), -1);
  EXPECT_EQ(o.pic_len, 0u);
  EXPECT_TRUE(logs.contains("[Err:-0x3] VENC_ENCODE failed", "DIRECT_ENC"));
  EXPECT_EQ(count_commands(sim::kClose), 1u);
  sim::knobs().result[sim::kEncode] = 0;
  // Forgets the commands of the first init, so that the single kInit counted below is the re-open.
  sim::clear_calls();
  ASSERT_EQ(enc(&o, 3), 0);
  EXPECT_TRUE(logs.contains("1'th Restore Encode-Error", "DIRECT_ENC"));
  EXPECT_EQ(count_commands(sim::kInit), 1u);
  EXPECT_GT(o.header_len, 0u);
  EXPECT_EQ(o.pic_len, 0u);
  ASSERT_EQ(enc(&o, 4), 0);
  EXPECT_EQ(o.type, 0u);
  EXPECT_GT(o.pic_len, 0u);
}

TEST_F(VencDirect, WrappedBufferIsAFailureToTheCaller) {
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  // The sign is turned round on the way up, so this failure reaches the direct library as a
  // positive number. A check for negative codes alone would take it for a success.
  sim::knobs().result[sim::kEncode] = -10;  // libvencvpu answers +10
  EXPECT_EQ(enc(&o, 1), -1);
  EXPECT_EQ(o.pic_len, 0u);
  EXPECT_TRUE(logs.contains("BitStream buffer wrap arounded"));
  sim::knobs().result[sim::kEncode] = 0;
  ASSERT_EQ(enc(&o, 2), 0);  // restored: the header again
  EXPECT_GT(o.header_len, 0u);
}

// ENCODER_ENC passes the driver's code on, negated, where QVR_VENC_Enc answers -1 for the same
// kind of failure.
TEST_F(VencDirect, EncoderEncReturnsTheNegativeCode) {
  venc_direct_settings s{VENC_DIRECT_H264, 176, 144, 30, 500, 30, 0, 0, 0, 1, 0};
  ASSERT_EQ(ENCODER_INIT(&s), 0);
  uintptr_t phys = put_frame(176, 144, 0);
  venc_direct_input in{};
  in.frame = reinterpret_cast<uintptr_t>(&phys);
  in.passthrough = 42;
  venc_direct_output o{};
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  // The first call gave the header, so this is the first one that encodes a picture.
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  EXPECT_EQ(o.passthrough, 42u);
  sim::knobs().result[sim::kEncode] = 7;
  EXPECT_EQ(ENCODER_ENC(&in, &o), -7);
  // The re-open fails too: every call returns the open failure.
  sim::knobs().result[sim::kInit] = 5;
  // A failed re-open answers a plain -1; the driver's own code, here 5, appears only in the log.
  EXPECT_EQ(ENCODER_ENC(&in, &o), -1);
  EXPECT_EQ(ENCODER_ENC(&in, &o), -1);
  EXPECT_TRUE(logs.contains("1'th Restore Encode-Error"));
  EXPECT_TRUE(logs.contains("[Err:-5] VENC_INIT failed"));
}

// Memory or the device short for a while: the encoder is opened again
// after a rest that grows to a second, never per frame; the first try is
// logged and the end said with the count, the tries between are quiet;
// the stream starts again with its parameter sets and a key picture.
TEST_F(VencDirect, AnEncoderThatCannotBeOpenedAgainIsRestedOn) {
  // The rests between tries are measured on this clock, so the test can step through seconds of
  // them without waiting.
  hu::VirtualClock clock;
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  ASSERT_EQ(enc(&o, 1), 0);
  sim::knobs().result[sim::kEncode] = 7;
  sim::knobs().result[sim::kInit] = 5;
  EXPECT_EQ(enc(&o, 2), -1);
  // Counted after the failing encode, so the difference below holds re-opens only.
  const size_t inits = count_commands(sim::kInit);
  EXPECT_EQ(enc(&o, 3), -1);  // the first try, at once
  EXPECT_EQ(inits + 1, count_commands(sim::kInit));
  EXPECT_TRUE(logs.contains("1'th Restore Encode-Error"));
  // Taken after the first try has logged its lines; the count must not grow during the five
  // seconds that follow.
  const size_t lines = logs.entries().size();
  // A frame every 10 ms for five seconds: a try after 100, 200, 400 ms and
  // then every second.
  int t = 4;
  for (int ms = 0; ms < 5000; ms += 10, t++) {
    EXPECT_EQ(enc(&o, t), -1);
    clock.advance_ms(10);
  }
  // The 1 taken off is the first try made at once. With rests of 100, 200 and 400 ms and then a
  // second each, tries fall at about 100, 300, 700, 1700, 2700, 3700 and 4700 ms: seven, in the
  // middle of the range allowed below.
  const size_t tries = count_commands(sim::kInit) - inits - 1;
  EXPECT_GE(tries, 5u);
  EXPECT_LE(tries, 9u);
  EXPECT_EQ(lines, logs.entries().size()) << "a quiet try wrote " << logs.entries().back().text;
  sim::knobs().result[sim::kEncode] = 0;
  sim::knobs().result[sim::kInit] = 0;
  int got = -1;
  // The longest rest is one second, so with the driver working again a try must come due within
  // this loop. The step also moves t past the frame that the header call used up.
  for (int ms = 0; got != 0 && ms <= 1000; ms += 10, t++) {
    got = enc(&o, t);
    clock.advance_ms(10);
  }
  ASSERT_EQ(0, got) << "not open again within a second";
  EXPECT_EQ(0u, o.pic_len);
  auto hdr = data(o);
  ASSERT_GT(hdr.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  ASSERT_EQ(enc(&o, t), 0);
  EXPECT_GT(o.pic_len, 0u);
  EXPECT_EQ(o.type, 0u);
  EXPECT_EQ(1u, logs.find("failed re-opens").size());
  // The count in the message includes the first try at once, hence the 1 added: seven quiet tries
  // give 8. The re-open that succeeded is not counted.
  EXPECT_TRUE(logs.contains("encoder open again after " + std::to_string(tries + 1) + " failed re-opens"));
}

// A failed header request is treated like a failed encode: the caller gets -1, and the next call
// delivers the header it missed.
TEST_F(VencDirect, HeaderFailureTakesTheFailureExit) {
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  sim::knobs().result[sim::kPutHeader] = 4;
  VencH264EncodeOutput o{};
  EXPECT_EQ(enc(&o, 0), -1);
  EXPECT_TRUE(logs.contains("[Err:-0x4] VENC_SEQ_HEADER failed"));
  sim::knobs().result[sim::kPutHeader] = 0;
  ASSERT_EQ(enc(&o, 1), 0);
  EXPECT_GT(o.header_len, 0u);
}

TEST_F(VencDirect, CodecsAndRefusals) {
  venc_direct_settings s{5, 176, 144, 30, 500, 30, 0, 0, 0, 1, 0};
  EXPECT_EQ(ENCODER_INIT(&s), -1);
  // The unknown codec is refused before a single command reaches the driver.
  EXPECT_TRUE(sim::calls().empty());
  EXPECT_EQ(ENCODER_CLOSE(), 0);
  // No instance: encode -1, close 0.
  venc_direct_input in{};
  venc_direct_output o{};
  EXPECT_EQ(ENCODER_ENC(&in, &o), -1);
  EXPECT_EQ(ENCODER_CLOSE(), 0);
  // MPEG-4: one header request, kept words 6-8 land in the instance only.
  s = {VENC_DIRECT_MPEG4, 176, 144, 15, 300, 10, 6, 7, 8, 0, 0};
  ASSERT_EQ(ENCODER_INIT(&s), 0);
  EXPECT_EQ(last_block(sim::kInit)[7], 3u);
  uintptr_t phys = put_frame(176, 144, 0);
  in.frame = reinterpret_cast<uintptr_t>(&phys);
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  // One ENCODER_ENC call for MPEG-4 leads to three header commands at the driver, whose output
  // comes back as one header.
  EXPECT_EQ(count_commands(sim::kPutHeader), 3u);
  EXPECT_EQ(o.phys, vpu_getSeqHeaderPhyAddr(o.addr, 1));
  auto hdr = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(o.addr), reinterpret_cast<uint8_t*>(o.addr) + o.header_len);
  // 00 00 01 B0 is the start code that opens an MPEG-4 visual object sequence.
  EXPECT_EQ(std::vector<uint8_t>(hdr.begin(), hdr.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xB0}));
  EXPECT_EQ(ENCODER_CLOSE(), 0);
  // H.263: no header at all, the first call is a picture's turn after it.
  s = {VENC_DIRECT_H263, 176, 144, 15, 300, 10, 0, 0, 0, 0, 0};
  ASSERT_EQ(ENCODER_INIT(&s), 0);
  EXPECT_EQ(last_block(sim::kInit)[7], 4u);
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  // This call succeeds with both lengths 0, so a caller must accept a successful answer that
  // carries no bytes.
  EXPECT_EQ(o.header_len, 0u);
  EXPECT_EQ(o.pic_len, 0u);
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  EXPECT_GT(o.pic_len, 0u);
}

// An init that fails at the device still leaves an instance behind, which the first encode opens.
// A refused codec leaves none, and encodes then keep answering -1.
TEST_F(VencDirect, OpenFailureIsRetriedByTheFirstEncode) {
  hu_dev_unplug("/dev/vpu_enc");
  EXPECT_EQ(init_h264(176, 144, 1000000), -1);
  EXPECT_TRUE(logs.contains("[Err:-10000] VENC_INIT failed"));
  hu_dev_plug("/dev/vpu_enc");
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  EXPECT_TRUE(logs.contains("1'th Restore Encode-Error"));
  EXPECT_GT(o.header_len, 0u);
}

TEST_F(VencDirect, PicturesThroughTheVideoMapping) {
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  ASSERT_EQ(enc(&o, 1), 0);
  pmap_t video{};
  pmap_get_info("video", &video);
  EXPECT_GE(o.phys, video.base);
  // Not libvencvpu's own mapping, but the same bytes.
  EXPECT_NE(vpu_getStreamOutPhyAddr(o.addr, 1), o.phys);
  // Looks up the same physical range independently of the library, so the comparison shows that
  // o.addr and o.phys name the same bytes.
  auto* sim_view = static_cast<const uint8_t*>(pmap_phys((uint32_t)o.phys, (uint32_t)o.pic_len));
  ASSERT_NE(sim_view, nullptr);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(o.addr), sim_view, o.pic_len), 0);
}

// The mapping of the video region is optional: without it the init still succeeds and pictures
// come back at the encoder's own addresses.
TEST_F(VencDirect, WithoutTheVideoMappingTheEncodersAddresses) {
  struct Case {
    const char* name;
    void (*setup)();
    const char* line;
  };
  const Case cases[] = {
      {"no /dev/tmem", [] { hu_dev_unplug("/dev/tmem"); }, nullptr},
      {"mapping refused", [] { hu_dev_fail_next("/dev/tmem", HU_DEV_MMAP, ENOMEM, 1); }, "mmap failed. fd("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    c.setup();
    ASSERT_EQ(init_h264(176, 144, 1000000), 0);
    // The device is back before the first encode, yet the address check below still expects the
    // encoder's own address: the mapping is not tried again after the init.
    hu_dev_plug("/dev/tmem");
    VencH264EncodeOutput o{};
    ASSERT_EQ(enc(&o, 0), 0);
    ASSERT_EQ(enc(&o, 1), 0);
    // The encoder's own address: its physical address maps back to it.
    EXPECT_EQ(vpu_getStreamOutPhyAddr(o.addr, 1), o.phys);
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line));
    }
    EXPECT_EQ(QVR_VENC_Close(), 0);
  }
}

TEST_F(VencDirect, PictureOutsideTheVideoRegionKeepsTheEncodersAddress) {
  // The encoder's memory comes from another region than "video": a small
  // "video" region elsewhere, or none at all.
  const char* tables[] = {"video 0x40000000 0x00100000\noverlay1 0x44000000 0x01800000\n"
                          "vpu_private 0x48000000 0x04000000\n",
                          "overlay1 0x44000000 0x01800000\nvpu_private 0x48000000 0x04000000\n"};
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    // The simulated driver is taken down before the region table is replaced and installed again
    // afterwards, so that its memory comes from vpu_private in the new table.
    simvpuenc::uninstall();
    ASSERT_TRUE(hu::test::write_file("/etc/physmem.regions", table));
    ASSERT_EQ(simvpuenc::install("vpu_private"), 0);
    ASSERT_EQ(init_h264(176, 144, 1000000), 0);
    VencH264EncodeOutput o{};
    ASSERT_EQ(enc(&o, 0), 0);
    ASSERT_EQ(enc(&o, 1), 0);
    // 0x48000000 is where vpu_private starts. The small video region of the first table ends at
    // 0x40100000, far below it.
    EXPECT_GE(o.phys, 0x48000000u);
    EXPECT_EQ(vpu_getStreamOutPhyAddr(o.addr, 1), o.phys);
    // The low five bits of the byte after a four-byte start code are the NAL type: 0x67 & 0x1F =
    // 7.
    EXPECT_EQ(data(o)[4] & 0x1F, 7);  // SPS in front of the I picture: real bytes
    EXPECT_EQ(QVR_VENC_Close(), 0);
  }
}

// The encoder's init with each of its allocations failing (the device
// seam's too) and with 0 to 5 descriptors free: initialised (then closed)
// or refused with -1; never an exception, no descriptor kept, and the next
// init works.
TEST_F(VencDirect, InitShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::start_hang_guard();
  ClockPump pump;  // a command whose answer was lost is waited for in time-outs
  const auto init = [&] { return init_h264(176, 144, 1000000); };
  // The encoder library keeps its device open between instances.
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(QVR_VENC_Close(), 0);
  // The baseline is taken after one full open and close, so the device that stays open is already
  // in it and isn't reported as a leak.
  const int fds = open_fds();
  // Runs after each attempt. It closes even when the init was refused, since the close must answer
  // 0 either way and leave the descriptor count at the baseline.
  const auto check = [&](const std::string& at, int32_t r) {
    EXPECT_TRUE(r == 0 || r == -1) << at << ": " << r;
    EXPECT_EQ(QVR_VENC_Close(), 0) << at;
    // A wait of another thread in the seam holds a descriptor for a moment.
    EXPECT_TRUE(hu::test::wait_started([&] { return open_fds() == fds; }, 10000)) << at << ": " << open_fds();
  };
  const long made = hu::test::walk_failing_allocations(
      "QVR_VENC_Init_H264", init, [&](long n, bool, int32_t r) { check("allocation " + std::to_string(n), r); });
  // A walk that met no allocation would pass without having tested anything.
  EXPECT_GT(made, 0);
  hu::test::walk_descriptor_limits("QVR_VENC_Init_H264", init,
                                   [&](int extra, int32_t r) { check(std::to_string(extra) + " free", r); });
  ASSERT_EQ(init(), 0);
  VencH264EncodeOutput o{};
  EXPECT_EQ(enc(&o, 0), 0);
}

TEST_F(VencDirect, SecondInitReplacesTheFirstInstance) {
  int fds = open_fds();
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  int open_one = open_fds();
  EXPECT_GT(open_one, fds);
  // The earlier instance is closed, its "/dev/tmem" descriptor with it.
  ASSERT_EQ(init_h264(176, 144, 1000000), 0);
  // The new instance opens its descriptors and the old one gives its own back, so the total stays
  // the same; a leak would show here as a higher count.
  EXPECT_EQ(open_fds(), open_one);
  EXPECT_EQ(count_commands(sim::kClose), 1u);
  VencH264EncodeOutput o{};
  ASSERT_EQ(enc(&o, 0), 0);
  EXPECT_GT(o.header_len, 0u);
  EXPECT_EQ(QVR_VENC_Close(), 0);
  EXPECT_EQ(open_fds(), fds);
}

// With the copy flag, frame is the address of the pixels themselves. The library copies them into
// the bitstream buffer and gives the driver plane addresses inside that buffer.
TEST_F(VencDirect, CopyFlagCopiesIntoTheBitstreamBuffer) {
  venc_direct_settings s{VENC_DIRECT_H264, 176, 144, 30, 500, 30, 0, 0, 0, 1, 0};
  ASSERT_EQ(ENCODER_INIT(&s), 0);
  std::vector<uint8_t> raw(176 * 144 * 3 / 2);
  pattern(raw.data(), 176, 144, 3);
  venc_direct_input in{};
  in.frame = reinterpret_cast<uintptr_t>(raw.data());
  in.copy = 1;
  venc_direct_output o{};
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);
  auto b = last_block(sim::kEncode);
  // Argument 0 asks for the address the driver is given, argument 1 for the one this process can
  // read, as the memcmp below does.
  EXPECT_EQ(b[1], vpu_get_BitstreamBufAddr(0));
  EXPECT_EQ(b[2], b[1] + 176 * 144);
  EXPECT_EQ(b[3], b[2] + 176 * 144 / 4);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(vpu_get_BitstreamBufAddr(1)), raw.data(), raw.size()), 0);
  EXPECT_EQ(ENCODER_CLOSE(), 0);

  // A frame larger than the 2 MiB buffer: refused, nothing copied, still open.
  s.width = 1920;
  s.height = 1088;
  ASSERT_EQ(ENCODER_INIT(&s), 0);
  ASSERT_EQ(ENCODER_ENC(&in, &o), 0);  // the header
  // 1920 * 1088 * 3 / 2 = 3133440 bytes, more than the buffer's 2097152. The fill value 0x77 would
  // give away a copy that had begun before the refusal.
  std::vector<uint8_t> big(1920 * 1088 * 3 / 2, 0x77);
  in.frame = reinterpret_cast<uintptr_t>(big.data());
  size_t encodes = count_commands(sim::kEncode);
  EXPECT_EQ(ENCODER_ENC(&in, &o), -1);
  EXPECT_EQ(count_commands(sim::kEncode), encodes);
  EXPECT_NE(static_cast<const uint8_t*>(reinterpret_cast<void*>(vpu_get_BitstreamBufAddr(1)))[0], 0x77);
  EXPECT_EQ(count_commands(sim::kClose), 1u);  // only the close of the first encoder
  uintptr_t phys = put_frame(1920, 1088, 0);
  in.frame = reinterpret_cast<uintptr_t>(&phys);
  in.copy = 0;
  // The refusal isn't handled like a failed encode: the encoder was not closed, so this call
  // yields a picture at once instead of a new header.
  EXPECT_EQ(ENCODER_ENC(&in, &o), 0);
  EXPECT_GT(o.pic_len, 0u);
}

TEST_F(VencDirect, DisplayStreamLineCounts) {
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)i;
  // Each line shows ten bytes and is written only if at least one more byte follows, up to nine
  // lines: (len - 1) / 10, capped at 9. So 20 gives 1, 21 gives 2, and 1000 stops at 9.
  const std::pair<int, size_t> cases[] = {{0, 0}, {10, 0}, {11, 1}, {20, 1}, {21, 2}, {91, 9}, {100, 9}, {1000, 9}};
  for (auto [len, lines] : cases) {
    logs.clear();
    Display_Stream(bytes.data(), len);
    auto found = logs.find("[VENC - Stream]", "DIRECT_ENC");
    EXPECT_EQ(found.size(), lines) << len;
    if (lines) {
      EXPECT_EQ(found[0].text, "[VENC - Stream] 0x0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9");
      EXPECT_EQ(found[0].priority, ANDROID_LOG_ERROR);
    }
  }
}

// --- the real stream ---------------------------------------------------------

std::string run(const std::string& cmd) {
  // Returns what the command wrote to standard output. A command that can't be started gives an
  // empty string and the exit status isn't looked at, so callers have to check the text.
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  // Identical planes have no error to divide by, so they count as 99 dB. For scale, samples that
  // are all off by 8 have a mean square error of 64, and 10 * log10(65025 / 64) is about 30.07 dB,
  // just above the limit used below.
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    double d = (double)a[i] - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * (double)n / se);
}

// Writes 60 encoded pictures to a file and lets ffprobe and ffmpeg judge them: codec and size, the
// place of the key pictures, and the decoded image against the source pattern.
TEST_F(VencDirect, RealStreamReadsBackAsH264) {
  const int w = 1280, h = 720, frames = 60, request_at = 20;
  ASSERT_EQ(init_h264(w, h, 8u << 20, 30, 15, 1), 0);
  std::string path = root.dir() + "/stream.h264";
  std::ofstream out(path, std::ios::binary);
  std::set<int> lib_keys;
  // The pass with t = -1 fetches the header, so 61 calls give 60 pictures and t equals the
  // picture's index in the stream. The key sets compared below depend on that.
  for (int t = -1; t < frames; t++) {
    VencH264EncodeOutput o{};
    ASSERT_EQ(enc(&o, t < 0 ? 0 : t, t == request_at), 0) << t;
    auto d = data(o);
    ASSERT_FALSE(d.empty());
    out.write(reinterpret_cast<const char*>(d.data()), (std::streamsize)d.size());
    if (t >= 0 && o.type == 0) lib_keys.insert(t);
  }
  // Closing flushes the file; the tools started below would otherwise read a truncated stream.
  out.close();
  EXPECT_EQ(QVR_VENC_Close(), 0);

  std::string info = run("ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=codec_name,width,height "
                         "-of default=nw=1 '" + path + "'");
  EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
  EXPECT_NE(info.find("width=1280"), std::string::npos) << info;
  EXPECT_NE(info.find("height=720"), std::string::npos) << info;
  std::string keys = run("ffprobe -v error -f h264 -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                         path + "'");
  std::vector<int> key_flags;
  std::istringstream ks(keys);
  for (std::string line; std::getline(ks, line);)
    if (!line.empty()) key_flags.push_back(line[0] == '1');
  ASSERT_EQ(key_flags.size(), (size_t)frames);
  std::set<int> probe_keys;
  for (int i = 0; i < frames; i++)
    if (key_flags[i]) probe_keys.insert(i);
  EXPECT_EQ(probe_keys, lib_keys);
  EXPECT_TRUE(probe_keys.count(0) && probe_keys.count(15) && probe_keys.count(request_at));
  int prev = 0;
  for (int k : probe_keys) {
    // No gap may exceed the interval of 15, whether or not the requested key at 20 restarts the
    // count: 0, 15, 20, 35, 50 and 0, 15, 20, 30, 45 both pass.
    EXPECT_LE(k - prev, 15);
    prev = k;
  }
  EXPECT_LE(frames - 1 - prev, 15);

  std::string yuv = root.dir() + "/decoded.yuv";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f h264 -i '" + path + "' -f rawvideo -pix_fmt yuv420p '" + yuv +
                         "'").c_str()),
            0);
  const size_t fsz = (size_t)w * h * 3 / 2;
  std::ifstream in(yuv, std::ios::binary | std::ios::ate);
  // The file was opened at its end, so tellg gives its size: 1382400 bytes a frame, 82944000 for
  // all 60. A frame lost or added by the decoder shows here, before frames are paired by index.
  ASSERT_EQ((size_t)in.tellg(), fsz * frames);
  std::vector<uint8_t> dec(fsz * frames);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(dec.data()), (std::streamsize)dec.size());
  std::vector<uint8_t> ref(fsz);
  // Starts at the highest value psnr gives for a match, then keeps the minimum for each plane, so
  // one bad frame can't hide in an average.
  double worst[3] = {99, 99, 99};
  for (int t = 0; t < frames; t++) {
    pattern(ref.data(), w, h, t);
    const uint8_t* d = dec.data() + fsz * t;
    size_t ysz = (size_t)w * h;
    worst[0] = std::min(worst[0], psnr(ref.data(), d, ysz));
    worst[1] = std::min(worst[1], psnr(ref.data() + ysz, d + ysz, ysz / 4));
    // The last plane starts after the luma and a quarter of it: 921600 * 5 / 4 = 1152000 bytes
    // into the frame.
    worst[2] = std::min(worst[2], psnr(ref.data() + ysz * 5 / 4, d + ysz * 5 / 4, ysz / 4));
  }
  for (int p = 0; p < 3; p++) EXPECT_GE(worst[p], 30.0) << "plane " << p;
}

}  // namespace
