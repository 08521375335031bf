// Coefficient conversions, block upload, PEQ and crossover design.
#include "chip.h"

#include <cmath>
#include <complex>

namespace dsptest {
namespace {

using hu::sim::hex;

// Both converters scale by a power of two (2048 for 12 bits, 8388608 for 24), round halves away
// from zero and clamp to the two's complement range. 1.0 would scale to 0x800, which reads back as
// -1.0, so it has to clamp to 0x7FF. 0.5 / 2048 is half a 12-bit step and becomes 1, while in 24
// bits it is exactly 2048 = 0x800. NaN must come out as 0.
TEST(Coef, ConversionsRoundAndSaturate) {
  struct Case {
    double x;
    int q12, q24;
  } cases[] = {
      {-1.0, 0x800, 0x800000},        {1.0, 0x7FF, 0x7FFFFF},      {-2.5, 0x800, 0x800000},
      {1e30, 0x7FF, 0x7FFFFF},        {-1e30, 0x800, 0x800000},    {0.0, 0, 0},
      {0.5 / 2048, 0x001, 0x000800},  {-0.5 / 2048, 0xFFF, 0xFFF800}, {NAN, 0, 0},
      {0.5 / 8388608, 0, 1},          {-0.5 / 8388608, 0, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    // 1e30 still fits a float, so the cast leaves the clamping to the converter.
    EXPECT_EQ(d3_coef_q12((float)c.x), c.q12) << c.x;
    EXPECT_EQ(d3_coef_q24(c.x), c.q24) << c.x;
  }
}

TEST(Coef, SelfTestPassesAndPrintsEachCase) {
  hu::LogCapture log;
  hu::test::TempRoot root;
  hu::sim::Board board;
  preamp_close(preamp_open("/dev/i2c-1", 0x40));  // switches them to the log
  // Drops what opening and closing the preamp logged, so the count below sees self-test output
  // only.
  log.clear();
  EXPECT_EQ(d3_bxx_selftest(), 0);
  EXPECT_EQ(log.find("OK\n", "LIBDSPCHIP").size(), 10u);
  EXPECT_TRUE(log.contains("-1.000000 bits:12 act:0x800 exp:0x800 : "));
  // 0.9815162 * 8388608 is 8233554.65, which has to round up to 8233555 = 0x7DA253; truncation
  // would end in 52.
  EXPECT_TRUE(log.contains("0.981516200000 bits:24 act:0x7DA253 exp:0x7DA253 : "));
  EXPECT_TRUE(log.contains("-0.485490390000 bits:24 act:0xC1DB73 exp:0xC1DB73 : "));
  EXPECT_FALSE(log.contains("Error"));
}

TEST_F(Chip, UploadIsBufferTargetCountInThreeTransfers) {
  // Two words, each with its high byte first: 0x0001 and 0x0400. The count in the third transfer
  // is therefore 2 words, not 4 bytes.
  const uint8_t block[4] = {0x00, 0x01, 0x04, 0x00};
  EXPECT_EQ(d3_adsp_coef_upload(h, 0x3B7, block, 4), 0);
  EXPECT_EQ(lines(), (Lines{"1C W F4 40 39 00 01 04 00", "1C W F4 00 92 00 03 B7", "1C W F4 00 93 00 00 02"}));
  EXPECT_EQ(board.dsp.coef(0x3B7, 2), (std::vector<uint16_t>{0x001, 0x400}));
  // A block the buffer cannot hold is refused before anything is written,
  // so no stale buffer is copied to the target.
  uint8_t big[32] = {};
  board.dsp_bus.clear();
  // -22 is -EINVAL. 32 bytes would be 16 words.
  EXPECT_EQ(d3_adsp_coef_upload(h, 0x3B7, big, 32), -22);
  EXPECT_TRUE(lines().empty());
  // A failed buffer write shows in the result.
  board.dsp_bus.fail_next(EIO);
  EXPECT_LT(d3_adsp_coef_upload(h, 0x3B7, block, 4), 0);
}

// Decodes the five split coefficients of a 10-word block back to doubles.
std::vector<double> coefs_of(const std::vector<uint16_t>& w) {
  std::vector<double> c;
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    // Each coefficient takes two words, low part first: 11 low bits, then the 12 high bits with
    // the sign. The low part is shifted by one because bit 0 of the 24-bit value is not carried.
    // Words 0x000, 0x400 give 0x400000, which is 0.5.
    int v = (w[i + 1] & 0xFFF) << 12 | (w[i] & 0x7FF) << 1;
    // Sign extension from 24 bits: 0x800000 becomes -1.0 instead of +1.0.
    if (v & 0x800000) v -= 0x1000000;
    c.push_back(v / 8388608.0);
  }
  return c;
}

// Response of a block of halved coefficients (b0, b1, b2, -a1, -a2) at w.
double gain_at(const std::vector<double>& c, double w) {
  std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  // The factor 2 undoes the halving. The feedback terms are stored negated, so they are subtracted
  // from 1 here to give 1 + a1/z + a2/z^2. w is in radians per sample: 0 is DC and M_PI is half
  // the sample rate.
  auto num = 2.0 * (c[0] + c[1] * z1 + c[2] * z2);
  auto den = 1.0 - 2.0 * (c[3] * z1 + c[4] * z2);
  return std::abs(num / den);
}

// Bands 0 to 4 take 7 words each, so a row of them spans 35 words from 0x179. Bands 5 to 10 take
// 10 words each, a row spanning 60 words from 0x207. Band 7 in row 2 is 0x207 + 2 * 60 + 2 * 10 =
// 0x293, and band 4 in row 1 is 0x179 + 35 + 4 * 7 = 0x1B8.
TEST_F(Chip, PeqBandsLandInTheirSlots) {
  struct Case {
    int band, row;
    uint32_t slot;
    int words;
  } cases[] = {{0, 0, 0x179, 7}, {4, 1, 0x1B8, 7}, {5, 0, 0x207, 10}, {7, 2, 0x293, 10}, {10, 3, 0x2ED, 10}};
  d3_peq_param flat{44100, 1000, 0, 1.0};
  for (const Case& c : cases) {
    ASSERT_EQ(d3_adsp_peq_band_control(h, c.band, c.row, &flat), 0);
    // The upload list grows with each case, so the newest entry is the one to check.
    auto up = board.dsp.uploads();
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back().target, c.slot) << c.band << "/" << c.row;
    ASSERT_EQ(up.back().words.size(), (size_t)c.words);
    if (c.words == 10) {
      // 0 dB: b0 = 0.5 whatever fc and Q are.
      EXPECT_EQ(up.back().words[0], 0x000);
      EXPECT_EQ(up.back().words[1], 0x400);
    } else {
      // The last word of a 7-word block carries the gain and is 0 when the band neither boosts nor
      // cuts.
      EXPECT_EQ(up.back().words[6], 0);
    }
  }
}

TEST_F(Chip, PeqSevenWordBandMatchesItsDesign) {
  // The same band in the same slot, boosted and then cut, to cover both signs of the gain.
  d3_peq_param boost{44100, 100, 6, 1.0}, cut{44100, 100, -6, 1.0};
  EXPECT_EQ(d3_adsp_peq_band_control(h, 1, 0, &boost), 0);
  EXPECT_EQ(d3_adsp_peq_band_control(h, 1, 0, &cut), 0);
  auto l = lines();
  ASSERT_EQ(l.size(), 6u);
  // The last word fits (10^(gain/20) - 1) / 4 in 12 bits: +6 dB gives 0.2488 * 2048, rounded to
  // 510 = 0x1FE, and -6 dB below gives -255 = 0xF01.
  EXPECT_EQ(l[0], "1C W F4 40 39 01 F2 00 07 03 E4 0C 0E 02 75 07 F1 01 FE");
  EXPECT_EQ(l[1], "1C W F4 00 92 00 01 80");
  EXPECT_EQ(l[2], "1C W F4 00 93 00 00 07");
  EXPECT_EQ(l[3], "1C W F4 40 39 02 CF 00 0E 05 9D 0C 1C 00 BE 07 E3 0F 01");
}

TEST_F(Chip, PeqTenWordBandPeaksAtItsGain) {
  struct Case {
    // Boosts and cuts at low and high centre frequencies. Exact words are not compared here; the
    // uploaded block is judged by the response it produces.
    double fc, gain, q;
  } cases[] = {{3000, 6, 1.5}, {3000, -9, 0.7}, {200, 12, 2.0}, {12000, -14, 1.0}};
  for (const Case& c : cases) {
    d3_peq_param p{44100, c.fc, c.gain, c.q};
    ASSERT_EQ(d3_adsp_peq_band_control(h, 8, 3, &p), 0);
    // 0x2D9 is band 8 in row 3: 0x207 + 3 * 60 + 3 * 10. Each case overwrites the slot, so reading
    // the coefficient memory gives the current design.
    auto coefs = coefs_of(board.dsp.coef(0x2D9, 10));
    double w0 = 2 * M_PI * c.fc / 44100;
    EXPECT_NEAR(20 * std::log10(gain_at(coefs, w0)), c.gain, 0.05) << c.gain;
    // A peaking filter must leave both ends of the spectrum at unity gain, whatever it does at its
    // centre.
    EXPECT_NEAR(gain_at(coefs, 0.0), 1.0, 1e-3) << c.gain;
    EXPECT_NEAR(gain_at(coefs, M_PI), 1.0, 1e-3) << c.gain;
  }
}

TEST_F(Chip, PeqIndicesOutsideTheSlotTableAreRefused) {
  d3_peq_param p{44100, 1000, 3, 1.0};
  uint8_t out[20];
  struct Case {
    // One past the end and one below zero for each index, plus a band far out of range.
    int band, row;
  } cases[] = {{11, 0}, {-1, 0}, {0, 4}, {0, -1}, {1 << 20, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(d3_adsp_peq_band_control(h, c.band, c.row, &p), -22);
    // The preset and tone calls take no row. Run with the row cases, whose band 0 is valid, they
    // would upload and break the empty-bus check below.
    if (c.row == 0) {
      EXPECT_EQ(d3_adsp_peq_preset_control(h, c.band, &p), -22);
      EXPECT_EQ(d3_adsp_peq_band_bmt(h, c.band, &p, out), -22);
    }
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, PresetDesignsOnceAndUploadsToAllRows) {
  d3_peq_param p{44100, 250, 4, 2.0};
  EXPECT_EQ(d3_adsp_peq_preset_control(h, 2, &p), 0);
  auto up = board.dsp.uploads();
  ASSERT_EQ(up.size(), 4u);
  // Band 2 starts 14 words into its row, and rows are 35 words apart.
  const uint32_t slots[4] = {0x187, 0x1AA, 0x1CD, 0x1F0};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(up[i].target, slots[i]);
    EXPECT_EQ(up[i].words, up[0].words);
  }
}

TEST_F(Chip, ToneBandsHandBackTheirBlock) {
  uint8_t out[20];
  d3_peq_param p{44100, 3000, 1.3, 1.2};
  EXPECT_EQ(d3_adsp_peq_band_bmt(h, 7, &p, out), 0);
  auto t = board.dsp_bus.transcript();
  ASSERT_EQ(t.size(), 12u);  // three transfers for each of the four rows
  // Transfer 9 is the buffer write of the fourth row, after three rows of three transfers. Its
  // first three bytes are the address F4 40 39, so the block starts at offset 3.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 20), std::vector<uint8_t>(t[9].msgs[0].data.begin() + 3, t[9].msgs[0].data.end()));
  auto up = board.dsp.uploads();
  EXPECT_EQ(up[0].target, 0x21Bu);
  EXPECT_EQ(up[3].target, 0x2CFu);

  // The filler shows how far the call writes: band 4 has 7 words, so 14 bytes change and byte 14
  // keeps 0xEE.
  memset(out, 0xEE, sizeof out);
  d3_peq_param m{44100, 800, -2, 1.0};
  EXPECT_EQ(d3_adsp_peq_band_bmt(h, 4, &m, out), 0);
  t = board.dsp_bus.transcript();
  const auto& last_block = t[t.size() - 3].msgs[0].data;  // row 3's buffer write
  EXPECT_EQ(std::vector<uint8_t>(out, out + 14), std::vector<uint8_t>(last_block.begin() + 3, last_block.end()));
  EXPECT_EQ(out[14], 0xEE);

  // Band 5 is no tone band: four uploads, nothing copied.
  memset(out, 0xEE, sizeof out);
  board.dsp_bus.clear();
  EXPECT_EQ(d3_adsp_peq_band_bmt(h, 5, &m, out), 0);
  EXPECT_EQ(lines().size(), 12u);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Chip, ToneBandFailureIsReported) {
  // A failed write used to be reported as success; the board would then save
  // a tone block the chip never received.
  uint8_t out[20];
  d3_peq_param p{44100, 100, 3, 1.0};
  // Only the first transfer fails, so the error has to survive the successful uploads that follow
  // it.
  board.dsp_bus.fail_next(EREMOTEIO, 1);
  EXPECT_LT(d3_adsp_peq_band_bmt(h, 1, &p, out), 0);
  EXPECT_EQ(lines().size(), 12u);  // the other rows are still written
}

TEST_F(Chip, CrossoverPassBlockAndTargets) {
  d3_xover_param p{44100, 80, 0, 0};
  // Output 0 goes to rows 0 and 1 and output 1 to rows 2 and 3, in the PEQ slots of bands 9 and
  // 10. Output 2 has its own area from 0x2F7 and gets a single upload, which makes 2 + 2 + 1 = 5.
  EXPECT_EQ(d3_adsp_cross_over_section(h, 9, 0, 0, &p), 0);
  EXPECT_EQ(d3_adsp_cross_over_section(h, 10, 7, 1, &p), 0);  // unknown type: pass
  EXPECT_EQ(d3_adsp_cross_over_section(h, 5, 0, 2, &p), 0);
  auto up = board.dsp.uploads();
  ASSERT_EQ(up.size(), 5u);
  const uint32_t targets[5] = {0x22F, 0x26B, 0x2B1, 0x2ED, 0x329};
  // Only b0 is set, to 0.5, which is unity gain once the halving is undone.
  const std::vector<uint16_t> pass = {0x000, 0x400, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(up[i].target, targets[i]);
    EXPECT_EQ(up[i].words, pass);
  }
  board.dsp_bus.clear();
  // Output 2 has sections 0 to 5 only, the other outputs end at section 10, and there is no output
  // 3. Each of these must fail before touching the bus.
  EXPECT_EQ(d3_adsp_cross_over_section(h, 6, 4, 2, &p), -22);
  EXPECT_EQ(d3_adsp_cross_over_section(h, -1, 4, 2, &p), -22);
  EXPECT_EQ(d3_adsp_cross_over_section(h, 11, 2, 0, &p), -22);
  EXPECT_EQ(d3_adsp_cross_over_section(h, 0, 2, 3, &p), -22);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, CrossoverSectionsHaveTheirFilterShape) {
  struct Case {
    int type;
    double dc, nyquist;  // expected linear gains
    bool second_order;
  } cases[] = {{1, 0, 1, false}, {2, 0, 1, true}, {3, 1, 0, false}, {4, 1, 0, true}};
  // Types 1 and 2 are high-pass, 3 and 4 low-pass, with the even type of each pair being second
  // order. The type also picks the section, so the four designs land 10 words apart.
  for (const Case& c : cases) {
    d3_xover_param p{44100, 1000, -6, 0};
    ASSERT_EQ(d3_adsp_cross_over_section(h, c.type - 1, c.type, 2, &p), 0);
    auto coefs = coefs_of(board.dsp.coef(0x2F7 + 10 * (c.type - 1), 10));
    // A section applies the gain from its parameters, so the expected responses are scaled by
    // 10^(-6/20), about 0.501.
    const double g = std::pow(10.0, -6 / 20.0);
    EXPECT_NEAR(gain_at(coefs, 0), c.dc * g, 2e-3) << c.type;
    EXPECT_NEAR(gain_at(coefs, M_PI), c.nyquist * g, 2e-3) << c.type;
    // -3 dB at the corner for both orders (the second-order sections are Butterworth).
    EXPECT_NEAR(gain_at(coefs, 2 * M_PI * 1000 / 44100) / g, M_SQRT1_2, 2e-3) << c.type;
    // b2 and -a2 are the terms that only a second-order section uses.
    EXPECT_EQ(coefs[2] != 0, c.second_order);
    EXPECT_EQ(coefs[4] != 0, c.second_order);
  }
}

TEST_F(Chip, CrossoverControlPicksTypesBySlope) {
  d3_xover_param p{44100, 80, -12, 1};
  // Slope 1 pairs a first-order with a second-order low-pass, third order in total. Sections 0 and
  // 2 get the first-order design, then 1 and 3 the second-order one, so upload order is not
  // address order.
  EXPECT_EQ(d3_adsp_cross_over_control(h, 2, &p), 0);
  auto up = board.dsp.uploads();
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0].target, 0x2F7u);
  EXPECT_EQ(up[1].target, 0x30Bu);
  EXPECT_EQ(up[2].target, 0x301u);
  EXPECT_EQ(up[3].target, 0x315u);
  // Reference sections designed at 0 dB: the control never applies the gain.
  d3_xover_param flat{44100, 80, 0, 0};
  // Sections 4 and 5 are outside the four written above. Their uploads are appended to the list as
  // entries 4 and 5.
  ASSERT_EQ(d3_adsp_cross_over_section(h, 4, 3, 2, &flat), 0);
  ASSERT_EQ(d3_adsp_cross_over_section(h, 5, 4, 2, &flat), 0);
  auto ref = board.dsp.uploads();
  EXPECT_EQ(up[0].words, ref[4].words);
  EXPECT_EQ(up[1].words, ref[4].words);
  EXPECT_EQ(up[2].words, ref[5].words);
  EXPECT_EQ(up[3].words, ref[5].words);

  // Front, slope 3: band 9 first order high-pass, band 10 pass; rows 0 and 1.
  board.dsp_bus.clear();
  d3_xover_param f{44100, 100, 0, 3};
  EXPECT_EQ(d3_adsp_cross_over_control(h, 0, &f), 0);
  up = board.dsp.uploads();
  // Clearing the bus log does not clear the upload list: six uploads from above plus four new
  // ones, so the new ones are entries 6 to 9.
  ASSERT_EQ(up.size(), 10u);
  EXPECT_EQ(up[6].target, 0x22Fu);
  EXPECT_EQ(up[7].target, 0x26Bu);
  EXPECT_EQ(up[8].target, 0x239u);
  EXPECT_EQ(up[9].words, (std::vector<uint16_t>{0x000, 0x400, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(coefs_of(up[6].words)[2], 0.0);

  board.dsp_bus.clear();
  d3_xover_param bad{44100, 80, 0, 5};
  EXPECT_EQ(d3_adsp_cross_over_control(h, 0, &bad), -22);
  bad.slope = -1;
  EXPECT_EQ(d3_adsp_cross_over_control(h, 0, &bad), -22);
  // An unknown output is ignored with result 0, unlike an unknown slope, which is an error.
  // Neither may write anything.
  EXPECT_EQ(d3_adsp_cross_over_control(h, 3, &f), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, CrossoverControlReportsFailedWrites) {
  // Used to return 0 whatever the sections returned.
  d3_xover_param p{44100, 80, 0, 0};
  board.dsp_bus.fail_next(EREMOTEIO, 1);
  EXPECT_LT(d3_adsp_cross_over_control(h, 1, &p), 0);
  EXPECT_EQ(lines().size(), 12u);  // the sequence still ran to the end
}

TEST(Coef, UnpackingPackedCrossoverSettings) {
  // The 99s mark fields the call has not stored.
  d3_xover_param p{0, 0, 99, 99};
  // The low four bits pick the frequency, the next four the gain and the rest the slope: 0x0C6 is
  // frequency 6 (80 Hz), gain 12 (0 dB) and slope 0.
  EXPECT_EQ(d3_adsp_cross_over_unpacking_param(0x0C6, &p), 0);
  EXPECT_EQ(p.fs, 44100.0);
  EXPECT_EQ(p.fc, 80.0);
  EXPECT_EQ(p.gain, 0.0);
  EXPECT_EQ(p.slope, 0);

  p = {0, 0, 99, 99};
  // Fields are checked and stored in turn, so a bad gain code of 13 leaves the frequency already
  // written and the gain untouched. A caller must not use the struct after an error.
  EXPECT_EQ(d3_adsp_cross_over_unpacking_param(0x0D6, &p), -22);
  EXPECT_EQ(p.fs, 44100.0);
  EXPECT_EQ(p.fc, 80.0);
  EXPECT_EQ(p.gain, 99.0);

  struct Case {
    int packed;
    int result;
    double fc, gain;
    int slope;
  } cases[] = {
      {0x402, 0, 31.5, -12, 4}, {0x0CA, 0, 200, 0, 0}, {0x00B, -22, 0, 99, 99}, {0x5C0, -22, 20, 0, 99},
  };
  // The failing rows stop at different fields: 0x00B has a bad frequency code and stores neither
  // frequency, gain nor slope, while 0x5C0 stores 20 Hz and 0 dB before slope 5 is refused.
  for (const Case& c : cases) {
    p = {0, 0, 99, 99};
    EXPECT_EQ(d3_adsp_cross_over_unpacking_param(c.packed, &p), c.result) << std::hex << c.packed;
    EXPECT_EQ(p.fc, c.fc);
    EXPECT_EQ(p.gain, c.gain);
    EXPECT_EQ(p.slope, c.slope);
  }
}

}  // namespace
}  // namespace dsptest
