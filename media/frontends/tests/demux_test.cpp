// Transport-stream, AVI and FLV front ends driven through their entry points
// over the test player host.
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>
#include <mediahost.h>

#include <cmath>
#include <cstring>

#include "media_files.h"

#include <avdmxcore.h>
// Opens transport-stream, AVI and FLV files through one opcode-dispatched function per format and
// checks packets, seeks, durations, error codes and clean-up. The transport-stream function takes
// the instance itself and returns 1 on success and 0 on failure; the AVI and FLV ones take the
// address of the instance pointer and return 0 or a negative code. Details of a failure are
// fetched with a separate last-error op. The fixtures require that no host block or file stays
// open: TsFixture tests close their own instance, while the AVI and FLV fixtures close one that is
// left. Unusual files are built byte by byte by AviWriter and FlvWriter.
extern "C" void avi_dmx_set_seek_hook(void* instance, int32_t (*hook)(avdmx_core*, int64_t, int32_t));

using mediatest::media;
using mediatest::packet_list;

namespace {

// ---- transport stream ---------------------------------------------------------

struct TsFixture : ::testing::Test {
  mediahost::Host host;
  ts_open_record rec{};
  std::string path = media("h264_aac.ts");
  void SetUp() override {
    rec.name = path.c_str();
    rec.host = host.common();
  }
  void TearDown() override {
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
};

// Every result code has its text; any other value is "unknown".
TEST(ResultCodeNames, TsAviFlv) {
  EXPECT_STREQ(ts_dmx_err_name(-4025), "cannot open the file");
  EXPECT_STREQ(avi_dmx_err_name(-2003), "end of file");
  EXPECT_STREQ(flv_dmx_err_name(-2004), "not an FLV file");
  // The three functions share one signature, which allows a single loop over them.
  for (auto* name : {ts_dmx_err_name, avi_dmx_err_name, flv_dmx_err_name}) EXPECT_STREQ(name(12345), "unknown");
}

TEST_F(TsFixture, PacketsMatchTheListAndSeekLandsOnTheKeyFrameBefore) {
  ts_open_out out{};
  // The instance comes back in the out record; the instance argument is null for an open.
  ASSERT_EQ(QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out), 1);
  ASSERT_NE(out.instance, nullptr);
  EXPECT_EQ(out.streams, 2u);
  EXPECT_NEAR((double)out.duration_ms, 2000, 150);
  auto list = packet_list("h264_aac.ts");
  ASSERT_GT(list.size(), 20u);
  for (size_t i = 0; i < 20; i++) {
    dmx_packet_out p{};
    ASSERT_EQ(QVR_TS_DMX(TS_OP_GET_PACKET, out.instance, nullptr, &p), 1) << i;
    EXPECT_EQ((int)p.stream, list[i].stream) << i;
    EXPECT_EQ((int)p.size, list[i].size) << i;
    // The list holds seconds and the packets milliseconds. Entries without a time are compared by
    // stream and size alone.
    if (mediatest::has_time(list[i])) {
      EXPECT_NEAR((double)p.time_ms, list[i].time * 1000, 1.0) << i;
    }
    // Stream 0 is the video, reported as kind 1; the audio is kind 2.
    EXPECT_EQ(p.kind, list[i].stream == 0 ? 1u : 2u);
  }
  // The video goes on from the key frame at or before the target (the
  // file's start + 1000 ms): the first one, 23 ms in.
  uintptr_t seek_in[2] = {1000, 0};
  ASSERT_EQ(QVR_TS_DMX(TS_OP_SEEK, out.instance, seek_in, nullptr), 1);
  dmx_packet_out p{};
  // After the seek audio packets may come first, so the loop runs on to the first video packet,
  // the one whose key flag matters.
  do {
    ASSERT_EQ(QVR_TS_DMX(TS_OP_GET_PACKET, out.instance, nullptr, &p), 1);
  } while (p.kind != 1);
  double start = list[0].time * 1000;
  // The earliest time in the list is the file's start, whichever stream it belongs to. Negative
  // times are passed over.
  for (auto& l : list) start = l.time >= 0 ? std::min(start, l.time * 1000) : start;
  EXPECT_EQ(p.key, 1u);
  EXPECT_NEAR((double)p.time_ms - start, 23, 1);
  uintptr_t info[2] = {};
  EXPECT_EQ(QVR_TS_DMX(21, out.instance, nullptr, info), 1);
  EXPECT_EQ(info[1], 2u);
  EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, out.instance, nullptr, nullptr), 1);
}

TEST_F(TsFixture, ErrorsKeepCodeAndLine) {
  // No instance: the globals.
  EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_tsd_lLastError, -4026);
  EXPECT_EQ(g_tsd_lErrorLine, 13832);
  EXPECT_EQ(QVR_TS_DMX(TS_OP_LAST_ERROR, nullptr, nullptr, nullptr), -4026);
  EXPECT_EQ(QVR_TS_DMX(77, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_tsd_lLastError, -4012);
  EXPECT_EQ(g_tsd_lErrorLine, 13927);

  ts_open_out out{};
  ASSERT_EQ(QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out), 1);
  struct Case { int32_t op; int32_t code; };
  // Three ops give -4005 when called without their records. The unknown op 77 gives -4012, the
  // same code as without an instance.
  for (Case c : {Case{20, -4005}, Case{22, -4005}, Case{23, -4005}, Case{77, -4012}}) {
    EXPECT_EQ(QVR_TS_DMX(c.op, out.instance, nullptr, nullptr), 0) << c.op;
    EXPECT_EQ(QVR_TS_DMX(TS_OP_LAST_ERROR, out.instance, nullptr, nullptr), c.code) << c.op;
  }
  // Any op with an instance clears the error first.
  uintptr_t opt[1] = {0x10000000};
  EXPECT_EQ(QVR_TS_DMX(101, out.instance, opt, nullptr), 1);
  // The loop above ended with -4012 stored in the instance; 0 here shows that the successful op
  // 101 cleared it.
  EXPECT_EQ(QVR_TS_DMX(TS_OP_LAST_ERROR, out.instance, nullptr, nullptr), 0);
  EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, out.instance, nullptr, nullptr), 1);
}

// Op 101: the decode-hint bits reach the current H.264 video stream's flags,
// never an audio stream's; a later op 101 replaces them.
TEST_F(TsFixture, OptionBitsReachTheVideoStream) {
  ts_open_out out{};
  ASSERT_EQ(QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out), 1);
  // Returns the flags of the next packet of the wanted kind, looking at no more than 50. The
  // reader moves on with each call. All bits set means none was found, a value that matches none
  // of the expectations.
  auto flags_of = [&](uintptr_t kind) {
    for (int i = 0; i < 50; i++) {
      dmx_packet_out p{};
      if (QVR_TS_DMX(TS_OP_GET_PACKET, out.instance, nullptr, &p) != 1) break;
      if (p.kind == kind) return p.flags;
    }
    return ~(uintptr_t)0;
  };
  EXPECT_EQ(flags_of(1), 0u);
  // Bit 0 in 0x20000001 does not reach the stream, and the final 0 shows that old bits are
  // replaced and not added to.
  struct Case { uintptr_t bits; uintptr_t video; } cases[] = {
      {0x10000000, 0x10000000}, {0x30000000, 0x30000000}, {0x20000001, 0x20000000}, {0, 0}};
  for (const Case& c : cases) {
    uintptr_t in[1] = {c.bits};
    EXPECT_EQ(QVR_TS_DMX(101, out.instance, in, nullptr), 1);
    EXPECT_EQ(flags_of(1), c.video) << std::hex << c.bits;
    EXPECT_EQ(flags_of(2), 0u) << std::hex << c.bits;
  }
  EXPECT_EQ(QVR_TS_DMX(TS_OP_CLOSE, out.instance, nullptr, nullptr), 1);
  // Unlisted names such as theora map to 0.
  struct Codec { const char* name; int32_t number; } codecs[] = {
      {"mpeg2video", 2}, {"mpeg4", 3}, {"h264", 4}, {"hevc", 5}, {"avs2", 8}, {"aac", 22}, {"theora", 0}};
  for (const Codec& c : codecs) EXPECT_EQ(ts_core_codec_number(c.name), c.number) << c.name;
}

TEST_F(TsFixture, BadInputFailsWithoutLeaks) {
  hu::test::TempRoot root;
  std::string junk = root.dir() + "/junk.ts";
  // Transport packets start with the sync byte 0x47, which does not occur in a file of 0x55.
  mediatest::write_file(junk, std::vector<uint8_t>(5000, 0x55));
  std::string cut = root.dir() + "/cut.ts";
  auto whole = mediatest::read_file(path);
  // 100 bytes are less than one 188-byte transport packet.
  whole.resize(100);
  mediatest::write_file(cut, whole);
  struct Case { const char* name; bool drop_read; int32_t code; };
  std::string missing = root.dir() + "/missing.ts";
  // The first two files open but hold no usable stream, -4032. A missing file and a host without a
  // read function both count as failing to open, -4025.
  for (Case c : {Case{junk.c_str(), false, -4032}, Case{cut.c_str(), false, -4032},
                 Case{missing.c_str(), false, -4025}, Case{path.c_str(), true, -4025}}) {
    // A copy, so that a dropped callback or another name does not carry over to the next case.
    ts_open_record r = rec;
    r.name = c.name;
    if (c.drop_read) r.host.fread = nullptr;
    ts_open_out out{};
    EXPECT_EQ(QVR_TS_DMX(TS_OP_OPEN, nullptr, &r, &out), 0) << c.name;
    EXPECT_EQ(out.instance, nullptr);
    EXPECT_EQ(g_tsd_lLastError, c.code) << c.name;
  }
}

// ---- AVI ----------------------------------------------------------------------

struct AviFixture : ::testing::Test {
  mediahost::Host host;
  avi_open_record rec{};
  std::string path = media("mpeg4_mp3.avi");
  // Written through its address by open and set back to null by close, so a test can open again
  // after closing. TearDown closes what is left and then insists on the null.
  void* inst = nullptr;
  // Filled at open. Its track entries stay linked to the instance: the new figures from op 70 show
  // up in out.video without another open.
  avi_open_out out{};
  void SetUp() override {
    rec.host = host.common();
    rec.name = path.c_str();
  }
  void TearDown() override {
    if (inst) {
      EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
    }
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
};

// Packs four characters with the first in the lowest byte, as AVI stores them: FMP4 becomes
// 0x34504D46. The inner cast keeps characters above 0x7F from being sign-extended.
uint32_t fourcc(const char* s) {
  return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
         (uint32_t)(uint8_t)s[3] << 24;
}

TEST_F(AviFixture, TracksAndPacketsMatchTheList) {
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0);
  ASSERT_EQ(out.video_count, 1u);
  ASSERT_EQ(out.audio_count, 1u);
  // Tracks are addressed by number, not by index: the first video is 10 and the first audio is 30.
  // Packets carry the same numbers in their stream field.
  EXPECT_EQ(out.video[0].number, 10u);
  EXPECT_EQ(out.video[0].fourcc, fourcc("FMP4"));
  EXPECT_EQ(out.video[0].width, 160u);
  // Frame rates are given times 1000, so 25 frames per second read 25000.
  EXPECT_EQ(out.video[0].fps_x1000, 25000u);
  EXPECT_EQ(out.audio[0].number, 30u);
  // 85 is 0x55, the wave format tag of MP3.
  EXPECT_EQ(out.audio[0].tag, 85u);
  EXPECT_EQ(out.audio[0].sample_rate, 44100u);
  auto list = packet_list("mpeg4_mp3.avi");
  for (size_t i = 0; i < 20; i++) {
    dmx_packet_out p{};
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0) << i;
    EXPECT_EQ((int)p.size, list[i].size) << i;
    EXPECT_EQ(p.stream, list[i].stream == 0 ? 10u : 30u) << i;
  }
  uintptr_t seek_in[2] = {1200, 0};
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, seek_in, nullptr), 0);
  dmx_packet_out p{};
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_NEAR((double)p.time_ms, 1000, 250);  // the key frame before the target
}

TEST_F(AviFixture, SelectByNumber) {
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0);
  struct Case { uintptr_t bits, video, audio; int32_t result, error; };
  // Bit 1 of the mask selects the video and bit 2 the audio; a number whose bit is clear is not
  // looked at, so audio 0 passes in the first case. Unknown numbers fail with -4001 for video and
  // -4002 for audio.
  for (Case c : {Case{1, 10, 0, 0, 0}, Case{1, 9, 0, -1, -4001}, Case{1, 11, 0, -1, -4001},
                 Case{2, 0, 29, -1, -4002}, Case{3, 10, 30, 0, 0}}) {
    uintptr_t in[3] = {c.bits, c.video, c.audio};
    uintptr_t cur[2] = {};
    EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_SELECT_STREAMS, &inst, in, cur), c.result) << c.video;
    if (c.result == 0) {
      // Word 0 of the answer is a pointer to the current video entry.
      EXPECT_EQ(reinterpret_cast<avi_video_entry*>(cur[0])->number, 10u);
    } else {
      EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), c.error);
    }
  }
}

// Op 70 recomputes the duration from the legacy index without moving the
// packet reader; a file without that index keeps its duration and fails.
TEST_F(AviFixture, DurationFromTheSystemIndex) {
  auto list = packet_list("mpeg4_mp3.avi");
  uint32_t frames = 0;
  // Adds 1 for each packet of stream 0, the video.
  for (auto& l : list) frames += l.stream == 0;
  ASSERT_GT(frames, 40u);
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0);
  out.video[0].duration_ms = 0;  // recomputed below, not left from the open
  // Moves the reader away from the start, so that a reset by op 70 would show in the sizes
  // compared further down.
  for (size_t i = 0; i < 5; i++) {
    dmx_packet_out p{};
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  }
  uintptr_t words[4] = {1, 2, 3, 4};
  ASSERT_EQ(QVR_AVI_DMX(70, &inst, words, nullptr), 0);
  uintptr_t cur[2] = {};
  // With no input record this op changes nothing and just reports the current tracks.
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_SELECT_STREAMS, &inst, nullptr, cur), 0);
  auto* v = reinterpret_cast<avi_video_entry*>(cur[0]);
  // The index also counts empty chunks (frames the encoder dropped), which
  // the packet list leaves out; each still takes its frame time.
  EXPECT_GE(v->frames, frames);
  EXPECT_LE(v->frames, frames + 2);
  // At 25 frames per second a frame lasts 40 ms, so 50 frames make 2000 ms.
  EXPECT_EQ(v->duration_ms, v->frames * 40);
  for (size_t i = 5; i < 10; i++) {  // the reader goes on where it was
    dmx_packet_out p{};
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
    EXPECT_EQ((int)p.size, list[i].size) << i;
  }
  // Closed here because the second half opens another file into the same inst.
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);

  hu::test::TempRoot root;
  auto bytes = mediatest::read_file(path);
  // Renames the index to a filler chunk. Both names are four bytes long, so the offsets and sizes
  // in the file stay valid.
  for (size_t i = 0; i + 4 <= bytes.size(); i++)
    if (std::memcmp(&bytes[i], "idx1", 4) == 0) std::memcpy(&bytes[i], "JUNK", 4);
  std::string noidx = root.dir() + "/noidx.avi";
  mediatest::write_file(noidx, bytes);
  rec.name = noidx.c_str();
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0);
  // Taken after the open, as the value that the failing op 70 must leave in place.
  uint32_t before = out.video[0].duration_ms;
  EXPECT_EQ(QVR_AVI_DMX(70, &inst, words, nullptr), -1);
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -2002);
  EXPECT_EQ(out.video[0].duration_ms, before);
}

// A one-stream WMV1 AVI of one 48 x 32 frame, written here so that its
// stream header can claim any frame count, scale and rate.
struct AviWriter {
  // The stream header's claims: length frames of scale / rate seconds each, 100 ms by default. The
  // file still holds a single frame whatever length says. rate is a divisor in bytes() and must
  // not be 0.
  uint32_t length = 1, scale = 1, rate = 10;
  static void le32(std::vector<uint8_t>& d, uint32_t v) {
    for (int i = 0; i < 4; i++) d.push_back((uint8_t)(v >> (8 * i)));
  }
  static void cc(std::vector<uint8_t>& d, const char* s) {
    for (int i = 0; i < 4; i++) d.push_back((uint8_t)s[i]);
  }
  // The size field counts the body without the padding: a 3-byte body is stored with size 3 and
  // takes 4 bytes, because RIFF chunks start on even offsets.
  static void chunk(std::vector<uint8_t>& d, const char* id, const std::vector<uint8_t>& body) {
    cc(d, id);
    le32(d, (uint32_t)body.size());
    d.insert(d.end(), body.begin(), body.end());
    if (body.size() & 1) d.push_back(0);
  }
  // Builds the body of a LIST or RIFF chunk, its kind followed by the contents. The caller wraps
  // it with chunk.
  static std::vector<uint8_t> list(const char* kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> l;
    cc(l, kind);
    l.insert(l.end(), body.begin(), body.end());
    return l;
  }
  // Builds the file from the inside out, since the size of a chunk is known only once its body is
  // complete.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> avih;
    // The first word is the frame time in microseconds, 100000 by default. The product is formed
    // in 64 bits and then cut to the field's 32. 0x10 is the flag for a file with an index.
    for (uint32_t v : {(uint32_t)(1000000ull * scale / rate), 0u, 0u, 0x10u, length, 0u, 1u, 0u, 48u, 32u, 0u, 0u,
                       0u, 0u})
      le32(avih, v);
    std::vector<uint8_t> strh;
    cc(strh, "vids");
    cc(strh, "WMV1");
    // scale, rate and length are the fields a reader derives frame rate and duration from.
    for (uint32_t v : {0u, 0u, 0u, scale, rate, 0u, length, 4096u, 0xFFFFFFFFu, 0u}) le32(strh, v);
    le32(strh, 0);
    le32(strh, 32u << 16 | 48u);  // frame rectangle: 0, 0, 48, 32
    std::vector<uint8_t> strf;
    for (uint32_t v : {40u, 48u, 32u}) le32(strf, v);
    // One plane and 24 bits per pixel, both as 16-bit little-endian values.
    strf.push_back(1), strf.push_back(0), strf.push_back(24), strf.push_back(0);
    cc(strf, "WMV1");
    for (uint32_t v : {48u * 32 * 3, 0u, 0u, 0u, 0u}) le32(strf, v);
    std::vector<uint8_t> strl_body;
    chunk(strl_body, "strh", strh);
    chunk(strl_body, "strf", strf);
    std::vector<uint8_t> hdrl_body;
    chunk(hdrl_body, "avih", avih);
    chunk(hdrl_body, "LIST", list("strl", strl_body));
    std::vector<uint8_t> movi_body;
    // The 64 bytes are filler; the tests read them as a packet and do not decode them.
    chunk(movi_body, "00dc", std::vector<uint8_t>(64, 0x5A));
    std::vector<uint8_t> idx1;
    cc(idx1, "00dc");
    // 0x10 marks a key frame. The offset 4 counts from the movi name, behind which the chunk
    // starts at once, and 64 is its size without the 8-byte header.
    for (uint32_t v : {0x10u, 4u, 64u}) le32(idx1, v);
    std::vector<uint8_t> riff_body;
    chunk(riff_body, "LIST", list("hdrl", hdrl_body));
    chunk(riff_body, "LIST", list("movi", movi_body));
    chunk(riff_body, "idx1", idx1);
    std::vector<uint8_t> d;
    chunk(d, "RIFF", list("AVI ", riff_body));
    return d;
  }
};

// Durations (and frame rates x 1000) the header's figures give beyond 32
// bits are saturated, at the open and from the legacy index; they were cut
// to their low 32 bits (0xFFFFFFFF frames of 100 ms came out as
// 4,294,967,196 ms).
TEST_F(AviFixture, DurationsPastThirtyTwoBitsSaturate) {
  hu::test::TempRoot root;
  // open_ms follows from the header's frame count, index_ms from the one frame really indexed. So
  // 0xFFFFFFFF frames of 100 ms saturate at the open but give 100 from the index. The fourth case
  // is exactly UINT32_MAX ms and just fits. At 2e9 frames per second a frame rounds down to 0 ms,
  // while the rate times 1000, 2e12, saturates.
  struct Case {
    const char* name;
    uint32_t length, scale, rate;
    uint32_t open_ms, index_ms, fps_x1000;
  } cases[] = {
      {"one frame of 100 ms", 1, 1, 10, 100, 100, 10000},
      {"0xFFFFFFFF frames of 100 ms", 0xFFFFFFFFu, 1, 10, UINT32_MAX, 100, 10000},
      {"one frame of 0xFFFFFFFF s", 1, 0xFFFFFFFFu, 1, UINT32_MAX, UINT32_MAX, 0},
      {"one frame of 4294967.295 s", 1, 0xFFFFFFFFu, 1000, 4294967295u, 4294967295u, 0},
      {"2e9 frames per second", 1, 1, 2000000000u, 0, 0, UINT32_MAX},
  };
  for (const Case& c : cases) {
    AviWriter w;
    w.length = c.length, w.scale = c.scale, w.rate = c.rate;
    std::string p = root.dir() + "/big.avi";
    // Each case rewrites the same file, which is why the instance is closed at the end of the loop
    // body.
    mediatest::write_file(p, w.bytes());
    rec.name = p.c_str();
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0) << c.name;
    ASSERT_EQ(out.video_count, 1u) << c.name;
    EXPECT_EQ(out.video[0].width, 48u) << c.name;
    EXPECT_EQ(out.duration_ms, c.open_ms) << c.name;
    EXPECT_EQ(out.video[0].fps_x1000, c.fps_x1000) << c.name;
    EXPECT_EQ(out.video[0].duration_ms, c.open_ms) << c.name;
    uintptr_t words[4] = {};
    ASSERT_EQ(QVR_AVI_DMX(70, &inst, words, nullptr), 0) << c.name;
    // The index holds one entry, whatever frame count the header claims.
    EXPECT_EQ(out.video[0].frames, 1u) << c.name;
    EXPECT_EQ(out.video[0].duration_ms, c.index_ms) << c.name;
    dmx_packet_out pk{};
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &pk), 0) << c.name;
    EXPECT_EQ(pk.size, 64u) << c.name;
    EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  }
}

// The seek hook is a plain function pointer and cannot capture, so its counters and the targets it
// saw are globals. Tests reset them before each run.
int32_t g_seek_calls = 0;
int64_t g_seek_targets[8];
int32_t g_seek_ok_at = 0;
int32_t fake_seek(avdmx_core*, int64_t ms, int32_t) {
  // The mask keeps the index within the 8 entries however often the seek is retried; a ninth call
  // would overwrite the first entry.
  g_seek_targets[g_seek_calls & 7] = ms;
  // Counts from 1: with g_seek_ok_at at 3 the first two calls fail and the third succeeds.
  return ++g_seek_calls == g_seek_ok_at ? AVDMX_OK : AVDMX_ERR;
}

TEST_F(AviFixture, SeekRetryStepsBackThenGivesUp) {
  rec.options = AVI_OPT_SEEK_RETRY;
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), 0);
  dmx_packet_out p{};
  do {  // current time well past 1 s
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  } while (p.time_ms < 1500);
  // The hook belongs to this one instance and goes away with it, so there is nothing to undo.
  avi_dmx_set_seek_hook(inst, fake_seek);
  g_seek_calls = 0;
  g_seek_ok_at = 3;  // first retry fails, the one a second earlier lands
  uintptr_t in[2] = {5000, 0};
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), 0);
  // Entry 0 is the original seek, entry 1 the first retry and entry 2 the one that landed, 1000 ms
  // before it.
  EXPECT_EQ(g_seek_targets[2], g_seek_targets[1] - 1000);
  g_seek_calls = 0;
  // A count the retries must not reach: the front end has to stop by itself and report failure.
  g_seek_ok_at = 100;
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), -2);
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -6);
}

TEST_F(AviFixture, VersionAndErrorsWithoutInstance) {
  char v[32], d[32];
  // This op needs no instance; it writes the version and date texts into the two buffers passed as
  // records.
  EXPECT_EQ(QVR_AVI_DMX(AVI_OP_VERSION, nullptr, v, d), 0);
  EXPECT_STREQ(v, "V3.0.1.5");
  EXPECT_STREQ(d, "2019/07/29 10:00");
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, nullptr), -1);
  rec.host.alloc = nullptr;
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &inst, &rec, &out), -1);
  EXPECT_EQ(inst, nullptr);
  // The failed open left no instance, yet its error can still be read.
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -2001);
  EXPECT_EQ(QVR_AVI_DMX(12345, &inst, nullptr, nullptr), -1);
}

// ---- FLV ----------------------------------------------------------------------

// A small FLV writer for cases ffmpeg does not make.
struct FlvWriter {
  // Signature, version 1, flags 5 for audio and video, a header length of 9, and the zero size
  // that stands before the first tag: 13 bytes in all.
  std::vector<uint8_t> d{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  void tag(uint8_t type, uint32_t ts, const std::vector<uint8_t>& body) {
    uint32_t n = (uint32_t)body.size();
    // Sizes and times are big-endian. The time is split: its low 24 bits come first and the top 8
    // follow in a byte of their own. The last three bytes are the stream number, 0.
    uint8_t h[11] = {type, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, (uint8_t)(ts >> 16),
                     (uint8_t)(ts >> 8), (uint8_t)ts, (uint8_t)(ts >> 24), 0, 0, 0};
    d.insert(d.end(), h, h + 11);
    d.insert(d.end(), body.begin(), body.end());
    // FLV closes a tag with its length including the 11-byte header, so a 15-byte body gives 26.
    uint32_t prev = n + 11;
    uint8_t p[4] = {(uint8_t)(prev >> 24), (uint8_t)(prev >> 16), (uint8_t)(prev >> 8), (uint8_t)prev};
    d.insert(d.end(), p, p + 4);
  }
  static std::vector<uint8_t> avc(uint8_t type, size_t payload, uint8_t fill) {
    // 0x17 is a key frame (1) in AVC (7). Type 0 marks a configuration record and 1 picture data;
    // three zero bytes of composition time follow.
    std::vector<uint8_t> b{0x17, type, 0, 0, 0};
    b.resize(5 + payload, fill);
    return b;
  }
};

struct FlvFixture : ::testing::Test {
  mediahost::Host host;
  hu::test::TempRoot root;
  flv_open_record rec{};
  void* inst = nullptr;
  flv_open_out out{};
  std::string path;
  void SetUp() override { rec.host = host.common(); }
  // Keeps the name in a member, since rec.name points into it and the argument may be a temporary.
  int32_t open(const std::string& p, uint32_t options = 0) {
    path = p;
    rec.name = path.c_str();
    rec.options = options;
    return QVR_FLV_DMX(MEDIA_OP_OPEN, &inst, &rec, &out);
  }
  // Uses the same file name each time, so a second write replaces the first file.
  std::string write(const FlvWriter& w) {
    std::string p = root.dir() + "/t.flv";
    mediatest::write_file(p, w.d);
    return p;
  }
  void TearDown() override {
    if (inst) {
      EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
    }
    EXPECT_EQ(host.live_blocks(), 0);
    EXPECT_EQ(host.open_files(), 0);
  }
};

TEST_F(FlvFixture, PacketsMatchTheList) {
  ASSERT_EQ(open(media("h264_aac.flv")), 0);
  // The streams value is a set of bits: an audio-only file gives 2, so 3 means video and audio.
  EXPECT_EQ(out.streams, 3u);
  EXPECT_EQ(out.video_codec, 7u);
  EXPECT_EQ(out.audio_format, 10u);
  EXPECT_NEAR((double)out.duration_ms, 2000, 100);
  auto list = packet_list("h264_aac.flv");
  for (size_t i = 0; i < 20; i++) {
    flv_packet_out p{};
    ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0) << i;
    EXPECT_EQ((int)p.size, list[i].size) << i;
    EXPECT_EQ(p.kind, list[i].stream == 0 ? 1u : 2u) << i;
    if (mediatest::has_time(list[i])) {
      EXPECT_NEAR((double)p.time_ms, list[i].time * 1000, 1.0) << i;
    }
  }
  uintptr_t in[2] = {1000, 0};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), 0);
  flv_packet_out p{};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.kind, 1u);
  EXPECT_NEAR((double)p.time_ms, 1000, 100);
}

TEST_F(FlvFixture, SequenceHeaderSkippedAndAvcHeaderStripped) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(0, 30, 0xAA));  // sequence header
  w.tag(8, 0, {0xAF, 0x00, 0x12, 0x10});     // AAC sequence header
  w.tag(9, 40, FlvWriter::avc(1, 100, 0x42));
  w.tag(8, 50, {0xAF, 0x01, 1, 2, 3});
  ASSERT_EQ(open(write(w)), 0);
  flv_packet_out p{};
  // The two configuration tags are passed over, so the first packet is the video at 40 ms, without
  // its 5 header bytes.
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.kind, 1u);
  EXPECT_EQ(p.size, 100u);
  EXPECT_EQ(p.time_ms, 40u);
  EXPECT_EQ(p.data[0], 0x42);
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.kind, 2u);
  // The AAC body has 5 bytes, of which the 2 header bytes are removed.
  ASSERT_EQ(p.size, 3u);
  EXPECT_EQ(p.data[0], 1);
  // End of the tags: -10002 (mapped to -2) with its line.
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), -2);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -10002);
}

TEST_F(FlvFixture, OwnBufferGrowsInSteps) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(1, 20000, 7));
  ASSERT_EQ(open(write(w)), 0);
  flv_packet_out p{};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.size, 20000u);
  // The buffer is requested larger than the 20000 bytes needed, so that slightly bigger packets
  // later can reuse it.
  EXPECT_EQ(host.calls.last_alloc_size, 32768u);
}

TEST_F(FlvFixture, TooSmallCallerBufferResynchronises) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(1, 100, 1));
  w.tag(9, 40, FlvWriter::avc(1, 10, 2));
  ASSERT_EQ(open(write(w), FLV_OPT_CALLER_BUFFER), 0);
  uint8_t buf[50];
  // Word 0 is the caller's buffer and word 1 its capacity, 50 bytes here.
  uintptr_t in[3] = {(uintptr_t)buf, sizeof buf, 0};
  flv_packet_out p{};
  // The 100-byte payload does not fit, so its tag is passed over and the 10-byte one delivered.
  // The call succeeds, but the error of the skipped tag stays readable.
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, in, &p), 0);
  EXPECT_EQ(p.size, 10u);
  EXPECT_EQ(p.data, buf);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -10002);
}

TEST_F(FlvFixture, OwnBufferAllocationFailureSkipsTheTag) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(1, 100, 1));
  w.tag(9, 40, FlvWriter::avc(1, 10, 2));
  ASSERT_EQ(open(write(w)), 0);
  // The request for the first tag's buffer fails. The same read goes on to the second tag, whose
  // own request succeeds.
  host.faults.fail_alloc_at = host.calls.alloc + 1;
  flv_packet_out p{};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.size, 10u);
  EXPECT_EQ(p.data[0], 2);
}

// Option 0x4: the core's own reader hands out the configuration records too,
// each without its codec header.
TEST_F(FlvFixture, CoreReaderKeepsConfigurationRecords) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(0, 30, 0xAA));  // sequence header
  w.tag(8, 0, {0xAF, 0x00, 0x12, 0x10});     // AAC sequence header
  w.tag(9, 40, FlvWriter::avc(1, 100, 0x42));
  ASSERT_EQ(open(write(w), FLV_OPT_CORE_READER), 0);
  // The records come in file order: 35 bytes less 5 for the AVC configuration, 4 less 2 for the
  // AAC one, then the picture data.
  struct Want { uintptr_t kind, size; uint8_t first; uintptr_t time; } wants[] = {
      {1, 30, 0xAA, 0}, {2, 2, 0x12, 0}, {1, 100, 0x42, 40}};
  for (const Want& x : wants) {
    flv_packet_out p{};
    ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
    EXPECT_EQ(p.kind, x.kind);
    ASSERT_EQ(p.size, x.size);
    EXPECT_EQ(p.data[0], x.first);
    EXPECT_EQ(p.time_ms, x.time);
  }
  flv_packet_out p{};
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), -2);
}

// Key frames every second; the front end's seek lands on the first at or
// after the target, the core reader's on the last at or before it (or after
// it with in word 1 set).
TEST_F(FlvFixture, SeekVariantsByOption) {
  FlvWriter w;
  // Twelve tags from 0 to 2750 ms.
  for (uint32_t ms = 0; ms < 3000; ms += 250) {
    auto body = FlvWriter::avc(1, 20, (uint8_t)(ms / 250));
    // The high half of the byte is the frame type: 0x27 keeps codec 7 but is no key frame. That
    // leaves key frames at 0, 1000 and 2000.
    if (ms % 1000) body[0] = 0x27;  // inter frame
    w.tag(9, ms, body);
  }
  std::string p = write(w);
  // Target 1500 lies between two key frames and separates the readers: 2000 by default, 1000 with
  // the core reader, 2000 again with forward set. Target 2999 is behind the last tag and falls
  // back to 2000.
  struct Case { uint32_t options; uintptr_t target, forward, lands; } cases[] = {
      {0, 1500, 0, 2000}, {0, 1000, 0, 1000}, {FLV_OPT_CORE_READER, 1500, 0, 1000},
      {FLV_OPT_CORE_READER, 1500, 1, 2000}, {FLV_OPT_CORE_READER, 2999, 0, 2000}};
  for (const Case& c : cases) {
    ASSERT_EQ(open(p, c.options), 0);
    uintptr_t in[2] = {c.target, c.forward};
    ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), 0);
    flv_packet_out pk{};
    ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &pk), 0);
    EXPECT_EQ(pk.time_ms, c.lands) << c.options << " " << c.target;
    EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  }
}

// A tag whose body runs past the end of the file stops the instance: the
// read fails, later reads answer -4007 until a seek clears the stop.
TEST_F(FlvFixture, BrokenTagStopsUntilSeek) {
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(1, 10, 1));
  w.tag(9, 40, FlvWriter::avc(1, 10, 2));
  // 13 bytes of file header and 30 of the first tag (11 + 15 + 4), then 1 more past the type byte,
  // reach the top byte of the second size. It becomes 0x7F000F, over 8 million bytes.
  w.d[13 + 30 + 1] = 0x7F;  // second tag's size: far past the end
  ASSERT_EQ(open(write(w)), 0);
  flv_packet_out p{};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.data[0], 1);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), -2);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -10002);
  // The second failure differs from the first: -1 with -4007 says that the instance is stopped,
  // without another attempt at the tag.
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), -1);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -4007);
  uintptr_t in[2] = {0, 0};
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), 0);
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p), 0);
  EXPECT_EQ(p.data[0], 1);
}

// A last tag stamped before the first: the duration is unknown (0), and the
// later packet counts from the start, in both readers; both were taken in
// unsigned 32 bits, 49.7 days. The file is the 47 bytes found outside.
TEST_F(FlvFixture, TimesBeforeTheFirstTagNeverWrap) {
  const std::vector<uint8_t> bytes = {
      0x46, 0x4c, 0x56, 0x01, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,  // header
      0x08, 0x00, 0x00, 0x02, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x00,  // audio at 5000 ms
      0x00, 0x00, 0x00, 0x0d,
      0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x00,  // audio at 0 ms
      0x00, 0x00, 0x00, 0x0d};
  ASSERT_EQ(bytes.size(), 47u);
  std::string p = root.dir() + "/back.flv";
  mediatest::write_file(p, bytes);
  for (uint32_t options : {0u, FLV_OPT_CORE_READER}) {
    ASSERT_EQ(open(p, options), 0) << options;
    EXPECT_EQ(out.streams, 2u);
    // Taken as unsigned, 0 - 5000 would be 4294962296 ms.
    EXPECT_EQ(out.duration_ms, 0u) << options;
    for (int i = 0; i < 2; i++) {
      flv_packet_out pk{};
      ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &pk), 0) << options << " " << i;
      EXPECT_EQ(pk.kind, 2u);
      // One byte of audio header is removed from the 2-byte body.
      EXPECT_EQ(pk.size, 1u);
      EXPECT_EQ(pk.time_ms, 0u) << options << " " << i;
    }
    // A seek past the start no longer lands on the early tag: both count
    // at 0, the last seek point, where a seek past it lands.
    uintptr_t in[2] = {1000, 0};
    EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr), 0) << options;
    flv_packet_out pk{};
    ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &pk), 0) << options;
    EXPECT_EQ(pk.time_ms, 0u) << options;
    EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), 0);
  }
  // In order, the same tags give the last one's time.
  FlvWriter w;
  // The first tag's time is the origin, so the duration is 7500 - 5000 and not 7500.
  w.tag(8, 5000, {0x2f, 0});
  w.tag(8, 7500, {0x2f, 0});
  ASSERT_EQ(open(write(w)), 0);
  EXPECT_EQ(out.duration_ms, 2500u);
}

TEST_F(FlvFixture, ErrorsAndUnsupportedOps) {
  // With no instance open, close answers -3 and the code and line go to the globals.
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &inst, nullptr, nullptr), -3);
  EXPECT_EQ(g_flvd_lLastError, -4001);
  EXPECT_EQ(g_flvd_lErrorLine, 2273);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -4001);
  std::vector<uint8_t> junk(100, 0);
  std::string p = root.dir() + "/junk.flv";
  mediatest::write_file(p, junk);
  // A hundred zero bytes lack the FLV signature, so no instance is created.
  EXPECT_EQ(open(p), -2);
  EXPECT_EQ(inst, nullptr);
  FlvWriter w;
  w.tag(9, 0, FlvWriter::avc(1, 10, 1));
  ASSERT_EQ(open(write(w)), 0);
  EXPECT_EQ(QVR_FLV_DMX(4, &inst, nullptr, nullptr), -1);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_LAST_ERROR, &inst, nullptr, nullptr), -4006);
  for (int32_t op : {6, 7, 8, 9, 11, 100}) EXPECT_EQ(QVR_FLV_DMX(op, &inst, nullptr, nullptr), -1);
  // A truncated payload: -10002, then the end.
  auto cut = w.d;
  // Removes the 4-byte closing size and the last 4 bytes of the body, so the tag header promises
  // more than the file holds.
  cut.resize(cut.size() - 8);
  std::string cp = root.dir() + "/cut.flv";
  mediatest::write_file(cp, cut);
  // A second instance beside the one in inst. TearDown does not know it, so the test closes it
  // itself.
  void* second = nullptr;
  flv_open_record r2 = rec;
  r2.name = cp.c_str();
  // The out record may be null; the open still succeeds.
  ASSERT_EQ(QVR_FLV_DMX(MEDIA_OP_OPEN, &second, &r2, nullptr), 0);
  flv_packet_out pk{};
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &second, nullptr, &pk), -2);
  EXPECT_EQ(QVR_FLV_DMX(MEDIA_OP_CLOSE, &second, nullptr, nullptr), 0);
}

}  // namespace
