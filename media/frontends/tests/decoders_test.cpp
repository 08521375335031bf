// Vorbis, Layer II and WMV7/8 decoder front ends through their entry points.
#include <dec_records.h>
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <mediahost.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media_files.h"

// Runs three audio and video decoders through opcode-dispatched functions and compares return
// codes, output records and samples with reference data. Vorbis instances are small slot numbers
// passed by address, while the Layer II and WMV decoders hand back an opaque pointer that a
// successful close sets to null. Memory comes from the test host's callbacks, and the tests end by
// requiring its count of live blocks to be zero, so whatever was opened must be closed before that
// check. The hooks declared here take no instance: they act on the whole process and put a chosen
// status in place of the decoder's own, so they have to be removed after use.
extern "C" void mp2_dec_set_status_hook(int32_t (*hook)(int32_t));
extern "C" void vorbis_dec_set_synthesis_hook(int32_t (*hook)(int32_t));

using mediatest::media;
using mediatest::read_file;

namespace {

// ---- Vorbis --------------------------------------------------------------------

struct VorbisFixture : ::testing::Test {
  mediahost::Host host;
  // Slots that init opened and that are still open. A test that closes one itself takes it out of
  // this list, as SlotsAndErrors does.
  std::vector<int32_t> slots;
  // The hook goes first because it would otherwise stay active in the next test. The closes come
  // before the block count, since open slots still hold host memory.
  void TearDown() override {
    vorbis_dec_set_synthesis_hook(nullptr);
    for (int32_t& s : slots) EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_CLOSE, &s, nullptr, nullptr), 0);
    EXPECT_EQ(host.live_blocks(), 0);
  }
  // The first three packets are the identification, comment and setup headers, and audio starts at
  // index 3. The headers member is the form of those three that init receives.
  struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> headers;
  };
  static Stream load(const char* name) {
    Stream s;
    s.packets = mediahost::ogg_packets(read_file(media(name)));
    s.headers = mediahost::vorbis_headers(s.packets);
    return s;
  }
  // Opens a slot and records it for TearDown only on success, so a refused init leaves nothing to
  // close. The code is passed back unchanged because several tests expect a refusal.
  int32_t init(const Stream& s, media_pcm_record* pcm, int downmix, int32_t* slot) {
    vorbis_init_record rec = host.vorbis(s.headers, pcm, downmix);
    int32_t r = QVR_VORBIS_DEC(DEC_OP_INIT, slot, &rec, nullptr);
    if (r == 0) slots.push_back(*slot);
    return r;
  }
  // Decodes every audio packet; returns the interleaved output.
  static std::vector<int16_t> decode_all(const Stream& s, int32_t slot, media_pcm_record* pcm,
                                         int* channels) {
    std::vector<int16_t> all;
    // One buffer serves all packets, each decode overwriting the last, so the samples are copied
    // out inside the loop. pcm->out points into this local vector: a caller must set it again
    // before decoding with the same record later.
    std::vector<int16_t> buf(VORBIS_CONVBUFFER_SAMPLES);
    pcm->out = buf.data();
    for (size_t i = 3; i < s.packets.size(); i++) {
      media_packet_in in{s.packets[i].data(), s.packets[i].size()};
      EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_DECODE, &slot, &in, pcm), 0);
      // A remaining length of zero shows that the packet was consumed whole.
      EXPECT_EQ(in.length, 0u);
      *channels = (int)pcm->channels;
      // samples counts per channel, so 1024 samples of 2 channels append 2048 values. A packet
      // that gives no samples appends nothing.
      all.insert(all.end(), buf.begin(), buf.begin() + (long)(pcm->samples * pcm->channels));
    }
    return all;
  }
};

TEST_F(VorbisFixture, StereoOutputCloseToReference) {
  Stream s = load("vorbis2.ogg");
  media_pcm_record pcm{};
  int32_t slot = 0;
  ASSERT_EQ(init(s, &pcm, 0, &slot), 0);
  // Slot numbers start at 1; 0 is outside the range, as SlotsAndErrors checks.
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(pcm.sample_rate, 44100u);
  EXPECT_EQ(pcm.channels, 2u);
  EXPECT_EQ(pcm.samples, 2048u);
  EXPECT_EQ(pcm.bits, 16u);
  int ch = 0;
  auto got = decode_all(s, slot, &pcm, &ch);
  auto ref_bytes = read_file(media("vorbis2.ogg.s16"));
  std::vector<int16_t> ref(ref_bytes.size() / 2);
  std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 2);
  ASSERT_GT(ref.size(), 40000u);
  // The decoder may come out short of the reference by up to 4096 values, which is 2048 stereo
  // samples.
  ASSERT_GE(got.size(), ref.size() - 4096);
  // Either side may be the longer one, so the comparison stops at the shorter.
  size_t n = std::min(got.size(), ref.size());
  int worst = 0;
  for (size_t i = 0; i < n; i++) worst = std::max(worst, std::abs(got[i] - ref[i]));
  // The match is close, not exact: a difference of up to 8 steps of the 16-bit range is accepted.
  // The subtraction is done in int, so even 32767 against -32768 does not overflow.
  EXPECT_LE(worst, 8);
}

// Decodes one stream in two slots at once, plain and downmixed, and uses the plain six channels to
// compute what the downmix must be, value for value.
TEST_F(VorbisFixture, SixChannelDownmixFollowsTheWeights) {
  Stream s = load("vorbis6.ogg");
  media_pcm_record plain{}, mixed{};
  int32_t a = 0, b = 0;
  ASSERT_EQ(init(s, &plain, 0, &a), 0);
  ASSERT_EQ(init(s, &mixed, 1, &b), 0);
  EXPECT_EQ(plain.channels, 6u);
  EXPECT_EQ(mixed.channels, 2u);
  int ca = 0, cb = 0;
  auto six = decode_all(s, a, &plain, &ca);
  auto two = decode_all(s, b, &mixed, &cb);
  EXPECT_EQ(ca, 6);
  EXPECT_EQ(cb, 2);
  ASSERT_EQ(six.size() / 6, two.size() / 2);
  ASSERT_GT(two.size(), 1000u);
  bool loud = false;
  for (size_t i = 0; i < two.size() / 2; i++) {
    // One frame of six values in Vorbis order: front left, centre, front right, rear left, rear
    // right, low frequency.
    const int16_t* f = &six[i * 6];
    // The weights are fractions of 32768 and add up to 85196, about 2.6. Six channels at 10000
    // give 851960000 >> 15 = 25999. At full scale the sum is near 2.79e9, past 32 bits, hence the
    // 64-bit terms.
    int64_t l = ((int64_t)f[1] * 17768 + (int64_t)f[0] * 25129 + (int64_t)f[3] * 21425 +
                 (int64_t)f[4] * 13130 + (int64_t)f[5] * 7744) >> 15;
    // The mirror image of the left side: front right replaces front left and the two rear weights
    // change places.
    int64_t r = ((int64_t)f[1] * 17768 + (int64_t)f[2] * 25129 + (int64_t)f[3] * 13130 +
                 (int64_t)f[4] * 21425 + (int64_t)f[5] * 7744) >> 15;
    // Six channels at 20000 give 51999, which has to stop at 32767 instead of wrapping to a
    // negative sample.
    l = std::clamp<int64_t>(l, -32768, 32767);
    r = std::clamp<int64_t>(r, -32768, 32767);
    ASSERT_EQ(two[2 * i], l) << i;
    ASSERT_EQ(two[2 * i + 1], r) << i;
    // Guards against a comparison of silence with silence, which would pass whatever the weights
    // were.
    loud = loud || std::abs(two[2 * i]) > 1000;
  }
  EXPECT_TRUE(loud);
}

TEST_F(VorbisFixture, SlotsAndErrors) {
  Stream s = load("vorbis2.ogg");
  media_pcm_record pcm{};
  int32_t slot[5] = {};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(init(s, &pcm, 0, &slot[i]), 0);
    EXPECT_EQ(slot[i], i + 1);
  }
  EXPECT_EQ(init(s, &pcm, 0, &slot[4]), -1);  // a fifth
  // Eight channels.
  int32_t released = slots.back();
  // With four slots busy an init answers -1, as just seen. Freeing one lets the refusals below
  // show their own codes.
  EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_CLOSE, &released, nullptr, nullptr), 0);
  slots.pop_back();
  int32_t eight = 0;
  EXPECT_EQ(init(load("vorbis8.ogg"), &pcm, 0, &eight), -3);
  // Broken headers.
  Stream bad = s;
  // In a Vorbis header packet byte 0 is the type and bytes 1 to 6 spell the word vorbis, so this
  // damages the signature.
  bad.headers[1] = 'X';
  int32_t x = 0;
  EXPECT_EQ(init(bad, &pcm, 0, &x), -11);
  bad = s;
  // An identification packet is 30 bytes long, so with the packets laid end to end 40 bytes stop
  // inside the comment header.
  bad.headers.resize(40);
  EXPECT_EQ(init(bad, &pcm, 0, &x), -11);
  // Missing functions and records.
  vorbis_init_record rec{};
  EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_INIT, &x, nullptr, nullptr), -1);
  EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_INIT, &x, &rec, nullptr), -1);
  // Decode on slots that are not busy or out of range; close of them.
  std::vector<int16_t> buf(VORBIS_CONVBUFFER_SAMPLES);
  pcm.out = buf.data();
  media_packet_in in{s.packets[3].data(), s.packets[3].size()};
  // Slot 4 was closed above and the refused inits did not take it; 0, 5 and -1 lie outside 1 to 4.
  // Decoding fails on these numbers, but closing them counts as success.
  for (int32_t n : {0, 4, 5, -1}) {
    EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_DECODE, &n, &in, &pcm), -1) << n;
    EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_CLOSE, &n, nullptr, nullptr), 0) << n;
  }
  // Slot 1 is still open, so these two refusals come from the null records and not from the slot.
  EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_DECODE, &slot[0], nullptr, &pcm), -1);
  EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_DECODE, &slot[0], &in, nullptr), -1);
}

// Headers in another order than identification, comment, setup (a
// header twice, one missing, one out of turn) are refused with -11, leave
// the slot free and keep nothing the headers read took (LeakSanitizer).
TEST_F(VorbisFixture, RefusedHeaderOrdersFreeWhatTheyRead) {
  const Stream s = load("vorbis2.ogg");
  const struct {
    const char* what;
    std::vector<int> order;  // 0 identification, 1 comment, 2 setup
  } cases[] = {
      {"the comment twice", {0, 1, 1}},
      {"the comment twice, then the setup", {0, 1, 1, 2}},
      {"the identification twice", {0, 0, 1, 2}},
      {"the setup before the comment", {0, 2, 1}},
      {"the comment first", {1, 0, 2}},
      {"no comment", {0, 2}},
      {"the identification after the comment", {0, 1, 0, 2}},
  };
  media_pcm_record pcm{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream bad = s;
    bad.headers.clear();
    // The chosen packets are laid end to end, so {0, 2} yields the identification followed
    // directly by the setup.
    for (int i : c.order) bad.headers.insert(bad.headers.end(), s.packets[i].begin(), s.packets[i].end());
    int32_t slot = 0;
    EXPECT_EQ(init(bad, &pcm, 0, &slot), -11);
    // Asked inside the loop, so that a leak is reported under the order that caused it and not at
    // process exit.
    EXPECT_EQ(hu::test::leaks_now(), 0) << "the headers read before the refusal were kept";
  }
  // The slot is free again.
  int32_t slot = 0;
  ASSERT_EQ(init(s, &pcm, 0, &slot), 0);
  // Number 1 shows that none of the seven refusals kept a slot.
  EXPECT_EQ(slot, 1);
}

// A decode that gives no samples where the stream should give some is a
// failure: Tremor refusing audio packets (as when its calls land in another
// Vorbis library) must not read as silence decoded.
TEST_F(VorbisFixture, RefusedAudioPacketsFailAndTheStreamGoesOn) {
  Stream s = load("vorbis2.ogg");
  ASSERT_GT(s.packets.size(), 20u);
  media_pcm_record pcm{};
  int32_t slot = 0;
  ASSERT_EQ(init(s, &pcm, 0, &slot), 0);
  std::vector<int16_t> buf(VORBIS_CONVBUFFER_SAMPLES);
  pcm.out = buf.data();
  auto decode = [&](const std::vector<uint8_t>& p) {
    media_packet_in in{p.data(), p.size()};
    // A value the decoder must overwrite: a later 0 then proves that it was written and not merely
    // left over.
    pcm.samples = 99;
    int32_t r = QVR_VORBIS_DEC(DEC_OP_DECODE, &slot, &in, &pcm);
    EXPECT_EQ(in.length, 0u);
    return r;
  };
  // The first audio block only starts the lapping: no samples, success.
  EXPECT_EQ(decode(s.packets[3]), 0);
  EXPECT_EQ(pcm.samples, 0u);
  for (size_t i = 4; i < 10; i++) {
    EXPECT_EQ(decode(s.packets[i]), 0) << i;
    EXPECT_GT(pcm.samples, 0u) << i;
  }
  // From here synthesis reports failure for each packet. The lambda captures nothing, which is
  // what lets it convert to the plain function pointer the hook takes.
  vorbis_dec_set_synthesis_hook([](int32_t) { return -136; });
  for (size_t i = 10; i < 13; i++) {
    // A refused packet is still consumed and the record still names two channels, but the code is
    // -11 and there are no samples.
    EXPECT_EQ(decode(s.packets[i]), -11) << i;
    EXPECT_EQ(pcm.samples, 0u) << i;
    EXPECT_EQ(pcm.channels, 2u) << i;
  }
  // Nothing to give: a header handed in again, an empty packet.
  EXPECT_EQ(decode(s.packets[0]), 0);
  EXPECT_EQ(pcm.samples, 0u);
  EXPECT_EQ(decode({}), 0);
  EXPECT_EQ(pcm.samples, 0u);
  vorbis_dec_set_synthesis_hook(nullptr);
  // The same slot decodes again without a new init, and its first accepted packet already gives
  // samples.
  EXPECT_EQ(decode(s.packets[13]), 0);
  EXPECT_GT(pcm.samples, 0u);
}

TEST_F(VorbisFixture, EveryAudioPacketRefusedFromTheStart) {
  Stream s = load("vorbis6.ogg");
  media_pcm_record pcm{};
  int32_t slot = 0;
  ASSERT_EQ(init(s, &pcm, 1, &slot), 0);
  std::vector<int16_t> buf(VORBIS_CONVBUFFER_SAMPLES);
  pcm.out = buf.data();
  vorbis_dec_set_synthesis_hook([](int32_t) { return -136; });
  for (size_t i = 3; i < s.packets.size(); i++) {
    media_packet_in in{s.packets[i].data(), s.packets[i].size()};
    // Includes the first audio packet, which in a healthy stream succeeds with no samples. Under
    // the hook it has to fail like the others.
    EXPECT_EQ(QVR_VORBIS_DEC(DEC_OP_DECODE, &slot, &in, &pcm), -11) << i;
    EXPECT_EQ(pcm.samples, 0u) << i;
    // The stream has six channels; 2 is the downmix asked for at init, reported even though
    // nothing was decoded.
    EXPECT_EQ(pcm.channels, 2u) << i;
  }
}

// ---- Layer II --------------------------------------------------------------------

struct Mp2Fixture : ::testing::Test {
  mediahost::Host host;
  // Null means there is nothing to close. Close resets it, so one test can init several times.
  void* dec = nullptr;
  mp2_stream_record stream{};
  media_pcm_record pcm{};
  // Backs stream.data, so it must stay unchanged while an instance reads from it. init refills it
  // first and only then takes the pointer.
  std::vector<uint8_t> data;
  void TearDown() override {
    mp2_dec_set_status_hook(nullptr);
    if (dec) {
      EXPECT_EQ(QVR_MP2_DEC(DEC_OP_CLOSE, &dec, nullptr, nullptr), 0);
    }
    EXPECT_EQ(host.live_blocks(), 0);
  }
  // Loads a file and opens a decoder on it. A bits value of 0 selects 16-bit output, which the
  // first test checks through pcm.bits.
  int32_t init(const char* name, uintptr_t interleaved, uintptr_t bits, uintptr_t status_option = 0) {
    data = read_file(media(name));
    media_host_record h = host.common();
    stream.data = data.data();
    stream.available = data.size();
    pcm.interleaved = interleaved;
    pcm.bits = bits;
    mp2_init_record rec{};
    rec.stream = &stream;
    rec.pcm = &pcm;
    rec.alloc = h.alloc;
    rec.free = h.free;
    // The copy callback travels as an untyped pointer, hence the cast. Init refuses a record
    // without it with -2.
    rec.further = reinterpret_cast<void*>(h.copy);
    rec.fill = h.fill;
    rec.status_option = status_option;
    return QVR_MP2_DEC(DEC_OP_INIT, &dec, &rec, nullptr);
  }
};

TEST_F(Mp2Fixture, SixteenBitOutputEqualsReference) {
  struct Case { const char* name; int rate; int channels; };
  for (Case c : {Case{"mpeg1.mp2", 44100, 2}, Case{"mpeg2.mp2", 24000, 1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(init(c.name, 1, 0), 0);
    EXPECT_EQ(pcm.bits, 16u);
    EXPECT_EQ(stream.context != nullptr, true);
    auto ref_bytes = read_file(media(std::string(c.name) + ".s16"));
    // Room for one stereo frame of 1152 samples per channel; the mono file fills half of it.
    std::vector<int16_t> got, buf(1152 * 2);
    pcm.out = buf.data();
    int32_t r;
    // Reads until the decoder stops returning 0. The end shows as -4, the same code that a piece
    // too short for a frame gives.
    while ((r = QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm)) == 0) {
      EXPECT_EQ((int)pcm.sample_rate, c.rate);
      EXPECT_EQ((int)pcm.channels, c.channels);
      EXPECT_EQ(pcm.samples, 1152u);
      got.insert(got.end(), buf.begin(), buf.begin() + 1152 * c.channels);
    }
    EXPECT_EQ(r, -4);
    EXPECT_EQ(stream.available, 0u);
    // The sizes are asserted first so that the memcmp below cannot read past the decoded samples.
    ASSERT_EQ(got.size() * 2, ref_bytes.size());
    EXPECT_EQ(std::memcmp(got.data(), ref_bytes.data(), ref_bytes.size()), 0);
    EXPECT_EQ(QVR_MP2_DEC(DEC_OP_CLOSE, &dec, nullptr, nullptr), 0);
    EXPECT_EQ(dec, nullptr);
  }
}

TEST_F(Mp2Fixture, PlanarAndTwentyFourBit) {
  // With interleaved at 0 the left channel goes to out and the right one to right. These samples
  // then serve as the reference for the 24-bit pass, which starts again from the beginning of the
  // file.
  ASSERT_EQ(init("mpeg1.mp2", 0, 16), 0);
  std::vector<int16_t> l(1152), r(1152);
  pcm.out = l.data();
  pcm.right = r.data();
  ASSERT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), 0);
  ASSERT_EQ(QVR_MP2_DEC(DEC_OP_CLOSE, &dec, nullptr, nullptr), 0);
  // 24-bit interleaved fills 9216 bytes; a guard behind stays.
  ASSERT_EQ(init("mpeg1.mp2", 1, 24), 0);
  std::vector<int32_t> out(2304 + 16, 0x5A5A5A5A);
  pcm.out = out.data();
  ASSERT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), 0);
  EXPECT_EQ(pcm.bits, 24u);
  for (int i = 0; i < 1152; i++) {
    // A 24-bit sample sits in a 32-bit integer as the 16-bit value times 256, sign kept: -3
    // becomes -768.
    ASSERT_EQ(out[2 * i], l[i] * 256) << i;
    ASSERT_EQ(out[2 * i + 1], r[i] * 256) << i;
  }
  EXPECT_EQ(out[2304], 0x5A5A5A5A);
}

TEST_F(Mp2Fixture, ShortInputLeavesTheStreamUntouched) {
  ASSERT_EQ(init("mpeg1.mp2", 1, 16), 0);
  std::vector<int16_t> buf(2304);
  pcm.out = buf.data();
  struct Case { size_t offset, available; };
  // Three bytes are less than the 4-byte frame header, 200 hold a header but no whole frame, and
  // offset 1 starts behind the first sync byte.
  for (Case c : {Case{0, 3}, Case{0, 200}, Case{1, 400}}) {
    stream.data = data.data() + c.offset;
    stream.available = c.available;
    // The code -4 asks for more input. Pointer and count stay as they were, so a caller can append
    // data and retry from the same place.
    EXPECT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), -4);
    EXPECT_EQ(stream.data, data.data() + c.offset);
    EXPECT_EQ(stream.available, c.available);
  }
  // No header in more bytes than any frame: they are consumed, -5.
  std::vector<uint8_t> other(5000, 0);
  other[1] = 0xFF, other[2] = 0xFB, other[3] = 0x90;  // a Layer III header is no frame here
  stream.data = other.data();
  stream.available = other.size();
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), -5);
  // 4096 of the 5000 bytes are dropped, which leaves 904 for the next call.
  EXPECT_EQ(stream.data, other.data() + 4096);
  EXPECT_EQ(stream.available, 5000u - 4096);
}

TEST_F(Mp2Fixture, BadFramesSilenceAndStatusTwelve) {
  ASSERT_EQ(init("mpeg1.mp2", 1, 24, 1), 0);
  // Filled with 7 so that the zeros expected below must have been written by the decoder.
  std::vector<int32_t> out(2304, 7);
  pcm.out = out.data();
  mp2_dec_set_status_hook([](int32_t) { return 3; });
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), -7);
  for (int32_t v : out) ASSERT_EQ(v, 0);  // the whole frame at the output width
  mp2_dec_set_status_hook([](int32_t) { return 12; });
  // Status 12 has a code of its own, apart from the -7 that status 3 gives.
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), -15);
}

TEST_F(Mp2Fixture, InitAndOpErrors) {
  media_host_record h = host.common();
  mp2_init_record rec{};
  rec.alloc = h.alloc;
  rec.free = h.free;
  rec.fill = h.fill;
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_INIT, &dec, &rec, nullptr), -2);  // no word-7 function
  // The fault is set by the absolute number of the allocation: after 5 calls, 6 makes the very
  // next one fail.
  host.faults.fail_alloc_at = host.calls.alloc + 1;
  EXPECT_EQ(init("mpeg1.mp2", 1, 16), -1);
  EXPECT_EQ(dec, nullptr);
  // Two allocations succeed before this one fails, so init has to give them back. The block count
  // in TearDown would show it if they stayed.
  host.faults.fail_alloc_at = host.calls.alloc + 3;  // a scratch buffer
  EXPECT_EQ(init("mpeg1.mp2", 1, 16), -1);
  EXPECT_EQ(dec, nullptr);
  host.faults.fail_alloc_at = 0;
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm), -1);
  EXPECT_EQ(QVR_MP2_DEC(DEC_OP_CLOSE, &dec, nullptr, nullptr), -1);
  // An unknown op answers -2 even without an instance, where decode and close answer -1.
  EXPECT_EQ(QVR_MP2_DEC(9, &dec, nullptr, nullptr), -2);
}

// ---- WMV7/8 (frames demuxed by the AVI front end) --------------------------------

std::vector<uint8_t> wmv_extradata(const std::string& path) {
  AVFormatContext* f = nullptr;
  std::vector<uint8_t> out;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(f, nullptr);
  AVCodecParameters* p = f->streams[0]->codecpar;
  // Copied out before the close, which frees the stream parameters.
  out.assign(p->extradata, p->extradata + p->extradata_size);
  avformat_close_input(&f);
  return out;
}

TEST(WmvDecoder, FramesEqualReferencePlaneByPlane) {
  mediahost::Host host;
  for (const char* name : {"wmv1.avi", "wmv2.avi"}) {
    SCOPED_TRACE(name);
    std::string path = media(name);
    avi_open_record rec{};
    rec.host = host.common();
    rec.name = path.c_str();
    void* avi = nullptr;
    avi_open_out info{};
    ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &avi, &rec, &info), 0);
    ASSERT_EQ(info.video_count, 1u);
    auto extra = wmv_extradata(path);
    wmv_init_record init{};
    init.mem = {rec.host.alloc, rec.host.free, rec.host.copy, rec.host.fill, rec.host.realloc, rec.host.move};
    init.fourcc = info.video[0].fourcc;
    init.width = info.video[0].width;
    init.height = info.video[0].height;
    init.extra = extra.data();
    init.extra_size = extra.size();
    void* dec = nullptr;
    ASSERT_EQ(QVR_WMV78_DEC(0, &dec, &init, nullptr), 0);
    auto ref = read_file(media(std::string(name).substr(0, 4) + ".yuv"));
    // One 4:2:0 picture: 19200 luma bytes and two chroma planes of 4800, 28800 in total. The
    // reference holds 12 of them back to back.
    const size_t frame = 160 * 120 * 3 / 2;
    ASSERT_EQ(ref.size(), 12 * frame);
    for (size_t i = 0; i < 12; i++) {
      dmx_packet_out p{};
      ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &avi, nullptr, &p), 0);
      media_packet_in in{p.data, p.size};
      uintptr_t planes[3] = {};
      // Frame 0 must come back with status 1 and type 0, so the 99 placed here cannot pass for a
      // result the decoder wrote.
      wmv_decode_out out{planes, 99, 0};
      ASSERT_EQ(QVR_WMV78_DEC(2, &dec, &in, &out), 0) << i;
      EXPECT_EQ(out.status, 1);
      // Type 0 marks an intra frame. Among these 12 frames only i = 0 is a multiple of 25, so the
      // others must report a nonzero type.
      EXPECT_EQ(out.type != 0, i % 25 != 0) << i;
      const uint8_t* want = ref.data() + i * frame;
      // Each plane is compared in one run, so its rows must follow one another without padding.
      // The planes start at 0, 19200 and 24000 in the reference.
      EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(planes[0]), want, 160 * 120), 0) << i;
      EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(planes[1]), want + 160 * 120, 80 * 60), 0) << i;
      EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(planes[2]), want + 160 * 120 + 80 * 60, 80 * 60), 0) << i;
    }
    EXPECT_EQ(QVR_WMV78_DEC(4, &dec, nullptr, nullptr), 0);
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &avi, nullptr, nullptr), 0);
    EXPECT_EQ(host.live_blocks(), 0);
  }
}

TEST(WmvDecoder, PredictedFrameBeforeIntraIsRefused) {
  mediahost::Host host;
  std::string path = media("wmv2.avi");
  avi_open_record rec{};
  rec.host = host.common();
  rec.name = path.c_str();
  void* avi = nullptr;
  avi_open_out info{};
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_OPEN, &avi, &rec, &info), 0);
  dmx_packet_out key{}, pred{};
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &avi, nullptr, &key), 0);
  // The key frame is copied because it is decoded only after the next packet has been read, when
  // the demuxer may have reused its memory.
  std::vector<uint8_t> first(key.data, key.data + key.size);
  ASSERT_EQ(QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &avi, nullptr, &pred), 0);
  auto extra = wmv_extradata(path);
  wmv_init_record init{};
  init.mem = {rec.host.alloc, rec.host.free, rec.host.copy, rec.host.fill, rec.host.realloc, rec.host.move};
  init.fourcc = info.video[0].fourcc;
  init.width = 160;
  init.height = 120;
  init.extra = extra.data();
  init.extra_size = extra.size();
  void* dec = nullptr;
  // Opened through Video_Proc and used through QVR_WMV78_DEC below: both entry points work on the
  // same instance.
  ASSERT_EQ(Video_Proc(0, &dec, &init, nullptr), 0);
  // Nonzero start values, so that the 0 expected after the refusal must have been written.
  uintptr_t planes[3] = {1, 1, 1};
  wmv_decode_out out{planes, 0, 0};
  media_packet_in in{pred.data, pred.size};
  EXPECT_NE(QVR_WMV78_DEC(2, &dec, &in, &out), 0);
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(planes[0], 0u);  // no picture yet
  media_packet_in kin{first.data(), first.size()};
  // The refusal leaves the instance usable: the intra frame decodes without a new init.
  EXPECT_EQ(QVR_WMV78_DEC(2, &dec, &kin, &out), 0);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.type, 0);
  EXPECT_EQ(QVR_WMV78_DEC(7, &dec, nullptr, nullptr), 0);  // other ops do nothing
  EXPECT_EQ(QVR_WMV78_DEC(4, &dec, nullptr, nullptr), 0);
  EXPECT_EQ(QVR_AVI_DMX(MEDIA_OP_CLOSE, &avi, nullptr, nullptr), 0);
  freeFrame(nullptr);
  void* p = host.common().alloc(16);
  // Null is accepted, and a block taken straight from the host is given back to it, which the
  // count below confirms.
  freeFrame(p);
  EXPECT_EQ(host.live_blocks(), 0);
}

}  // namespace
