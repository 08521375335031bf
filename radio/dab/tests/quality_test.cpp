/*
 * Pins down the arithmetic behind DAB reception quality: error rate, SNR and level each become a
 * percentage, these combine into one signal quality, and quality values select the following
 * modes. The checks call the functions directly with literal inputs and need no fixture. The
 * running average and the settings outlive a single call, so their tests reset them first, and the
 * settings are put back to defaults afterwards.
 */
#include <dab/quality.h>
#include <dab/records.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>

namespace {

TEST(Quality, WorkedExamples) {
  EXPECT_EQ(97, dab::DAB_CalcSignalQuality(7, 1, -6, 30, -60));
  EXPECT_EQ(44, dab::DAB_CalcSignalQuality(3, 0, 0, 10, -80));
  EXPECT_EQ(98, dab::DAB_CalcSignalQuality(4, 2, -5, 0, 0));
  EXPECT_EQ(7, dab::DAB_BerToPercent(0.25));
  EXPECT_EQ(0, dab::DAB_BerToPercent(0.5));
  // A rise of 41 is refused and the old value kept; a rise or fall of exactly 40 passes.
  EXPECT_EQ(50, dab::DAB_LimitJump(50, 91));
  EXPECT_EQ(90, dab::DAB_LimitJump(50, 90));
  EXPECT_EQ(10, dab::DAB_LimitJump(50, 10));
}

// A boundary value belongs to the worse range: 0.00099 gives 74 but 0.001 gives 70. Rates below 0
// or at 1.0 give 0.
TEST(Quality, BerRangesAreHalfOpen) {
  const struct {
    double ber;
    int pct;
  } cases[] = {{0, 100},       {1.9e-5, 100}, {4e-5, 96},    {0.0001, 92},  {0.00099, 74}, {0.001, 70},
               {0.0049, 62},   {0.005, 57},   {0.1, 37},     {0.2, 17},     {0.2499, 12},  {0.4999, 7},
               {-1e-6, 0},     {1.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.pct, dab::DAB_BerToPercent(c.ber)) << c.ber;
}

TEST(Quality, SnrAndRssiSteps) {
  const struct {
    int v, pct;
  } snr[] = {{100, 100}, {25, 100}, {24, 98}, {23, 96}, {10, 52}, {2, 12}, {1, 7}, {0, 0}, {-5, 0}};
  for (const auto& c : snr) EXPECT_EQ(c.pct, dab::DAB_SnrToPercent(c.v)) << c.v;
  const struct {
    int v, pct;
  } rssi[] = {{127, 100}, {-51, 100}, {-52, 98},  {-53, 98},  {-54, 96},  {-88, 32},  {-89, 32}, {-90, 27},
              {-93, 27},  {-94, 22},  {-105, 12}, {-106, 7},  {-109, 7},  {-110, 0},  {-128, 0}};
  // The table holds int so that a failure prints a number; an int8_t would be streamed as a
  // character.
  for (const auto& c : rssi) EXPECT_EQ(c.pct, dab::DAB_RssiToPercent(int8_t(c.v))) << c.v;
}

TEST(Quality, CombinationClampsAndPenalises) {
  // Large gap between BER and RSSI percentages uses the 250 divisor.
  // P = 100, R = 0 (RSSI -128): g = 100 * 100 / 250 = 40 -> 60.
  EXPECT_EQ(60, dab::DAB_CalcSignalQuality(5, 0, 0, 0, -128));
  // SNR far below BER: P = 100, S = 0: f = (100 * 200 / 50) / 4.5 = 88.9; R = P: g = 0 -> 11.
  EXPECT_EQ(11, dab::DAB_CalcSignalQuality(6, 0, 0, 0, 0));
  // Everything at 0: nothing negative comes out.
  EXPECT_EQ(0, dab::DAB_CalcSignalQuality(7, 9, 0, 0, -128));
  hu::LogCapture log;
  // These inputs are good ones, so the 0 comes from the unknown type.
  EXPECT_EQ(0, dab::DAB_CalcSignalQuality(8, 0, 0, 30, 0));
  EXPECT_TRUE(log.contains("SQ Unkown Type"));
}

TEST(Quality, AverageKeepsOneHistoryForReceiverOne) {
  dab::DAB_ResetSignalQualityAverage();
  EXPECT_EQ(25, dab::DAB_AverageSignalQuality(1, 50));
  EXPECT_EQ(35, dab::DAB_AverageSignalQuality(2, 71));   // shared history starts at 0
  // The history keeps the previous input, not the previous average: with 25 instead of 50 this
  // would be 47.
  EXPECT_EQ(60, dab::DAB_AverageSignalQuality(1, 71 - 1));  // (70 + 50) / 2
  EXPECT_EQ(50, dab::DAB_AverageSignalQuality(3, 30));   // shares receiver 2's previous 71 -> 50.5
}

TEST(Quality, FollowingModesUseSettings) {
  dab::Settings().set_defaults();
  const struct {
    int v, sq_mode, aq_mode;
  } cases[] = {{100, 0, 0}, {91, 0, 0}, {90, 0, 1}, {61, 0, 2}, {60, 1, 2}, {53, 1, 2}, {52, 2, 2},
               {51, 2, 2},  {50, 2, 3}, {31, 2, 3}, {30, 2, 4}, {27, 2, 4}, {26, 3, 4}, {23, 3, 4},
               {22, 4, 4},  {0, 4, 4},  {-1, 0, 0}};  // compared unsigned
  // A value must exceed a threshold to get the better mode: SQ 61 gives mode 0, 60 gives mode 1.
  for (const auto& c : cases) {
    EXPECT_EQ(c.sq_mode, dab::DAB_SqToDdfMode(c.v)) << c.v;
    EXPECT_EQ(c.aq_mode, dab::DAB_AqToDdfMode(c.v)) << c.v;
  }
  dab::Settings().set(dab::DabSetting::DDFMode0SQ, 95);
  // With the default threshold 90 gave mode 0 above.
  EXPECT_EQ(1, dab::DAB_SqToDdfMode(90));
  dab::Settings().set_defaults();
}

TEST(Quality, DelayDifference) {
  // The limit applies to the absolute difference: 1000 still counts as equal, 1001 does not.
  EXPECT_EQ(0, dab::DAB_MeasureDeltaDelay(5000, 6000));
  EXPECT_EQ(1, dab::DAB_MeasureDeltaDelay(5000, 6001));
  EXPECT_EQ(1, dab::DAB_MeasureDeltaDelay(6001, 5000));
  EXPECT_EQ(0, dab::DAB_MeasureDeltaDelay(-500, 500));
}

TEST(Quality, ByteHelpers) {
  uint8_t b[4] = {};
  dab::DAB_Put32(b, 0x01020304);
  EXPECT_EQ(0x01020304u, dab::DAB_Get32(b));
  // The high byte comes first, so reading two bytes returns the upper half.
  EXPECT_EQ(0x0102u, dab::DAB_Get16(b));
  dab::DAB_Put24(b, 0xABCDEF);
  EXPECT_EQ(0xABCDEFu, dab::DAB_Get24(b));
  EXPECT_EQ(0xAB, b[0]);
  dab::DAB_Put16(b, 0xFFFE);
  EXPECT_EQ(0xFFFEu, dab::DAB_Get16(b));
  EXPECT_EQ(3, dab::DAB_Round(2.5));
  // Halves round away from zero; adding 0.5 and truncating would give -2 here.
  EXPECT_EQ(-3, dab::DAB_Round(-2.5));
  EXPECT_EQ(2, dab::DAB_Round(2.49));
}

}  // namespace
