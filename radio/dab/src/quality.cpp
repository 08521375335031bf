/*
 * Turns raw reception measures into percentages, blends them into one signal quality, and maps
 * quality to a mode through thresholds held in Settings. Each measure has its own step table or
 * index rule, and DAB_CalcSignalQuality chooses which of them feed the blend. The averages keep
 * state for two receivers behind a mutex. Big-endian byte helpers and rounding complete it.
 */
#include <dab/quality.h>
#include <dab/records.h>

#include <log/log.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

struct BerStep {
  double below;
  int percent;
};

// Half-open ranges [previous bound, below).
const BerStep kBer[] = {
    {2e-5, 100},   {4e-5, 98},   {7e-5, 96},   {0.0001, 94}, {0.00012, 92}, {0.00015, 90}, {0.0002, 87},
    {0.0003, 84},  {0.0005, 81}, {0.0008, 78}, {0.001, 74},  {0.0015, 70},  {0.002, 66},   {0.005, 62},
    {0.01, 57},    {0.025, 52},  {0.05, 47},   {0.1, 42},    {0.12, 37},    {0.14, 32},    {0.17, 27},
    {0.2, 22},     {0.22, 17},   {0.25, 12},   {0.5, 7},
};

// SNR 24 down to 1.
const int kSnr[24] = {98, 96, 94, 92, 90, 87, 84, 81, 78, 74, 70, 66, 62, 57, 52, 47, 42, 37, 32, 27, 22, 17, 12, 7};

// The quotient in f is cut to an integer before the division by 4.5. P = 80, S = 60, R = 70 gives
// 3600 / 110 = 32, so f = 7.11; g = 2400 / 300 = 8; the result is 65. S stays within 0 to 100, so
// the divisor cannot be zero.
int combine(int P, int S, int R) {
  double f = ((P - S) * (P + 100) / (S + 50)) / 4.5;
  int g = (P * (100 - R)) / (P - R <= 20 ? 300 : 250);
  int sq = DAB_Round(P - f - g);
  return sq < 0 ? 0 : sq > 100 ? 100 : sq;
}

struct History {
  double previous = 0;
  double average = 0;
};
std::mutex g_avg_mu;
History g_hist[2];

}  // namespace

int DAB_BerToPercent(double ber) {
  // Written this way round so that NaN is refused along with negative values.
  if (!(ber >= 0)) return 0;
  for (const BerStep& s : kBer)
    if (ber < s.below) return s.percent;
  return 0;
}

int DAB_SnrToPercent(int snr) {
  if (snr > 24) return 100;
  if (snr <= 0) return 0;
  return kSnr[24 - snr];
}

// Reuses the SNR table with wider steps: two values per entry at first, four for the last five
// entries.
int DAB_RssiToPercent(int8_t rssi) {
  int r = rssi;
  if (r >= -51) return 100;
  if (r >= -89) return kSnr[(-52 - r) / 2];  // pairs: 98 for -52/-53 ... 32 for -88/-89
  if (r >= -109) return kSnr[19 + (-90 - r) / 4];  // groups of four: 27 ... 7
  return 0;
}

// The type selects the measures used. Where one is absent, P takes its place: S = P makes the
// first deduction zero. The error rate is mantissa times ten to the exponent, so 3 and -5 give
// 3e-5, or 98 percent.
int DAB_CalcSignalQuality(int type, uint32_t ber_mantissa, int ber_exponent, int snr, int8_t rssi) {
  auto ber = [&] { return DAB_BerToPercent(double(ber_mantissa) * std::pow(10.0, ber_exponent)); };
  switch (type) {
    case 1: return DAB_RssiToPercent(rssi);
    case 2: return DAB_SnrToPercent(snr);
    case 3: {
      int p = DAB_RssiToPercent(rssi);
      return combine(p, DAB_SnrToPercent(snr), p);
    }
    case 4: return ber();
    case 5: {
      int p = ber();
      return combine(p, p, DAB_RssiToPercent(rssi));
    }
    case 6: {
      int p = ber();
      return combine(p, DAB_SnrToPercent(snr), p);
    }
    case 7: return combine(ber(), DAB_SnrToPercent(snr), DAB_RssiToPercent(rssi));
    default:
      ALOGE("SQ Unkown Type");
      return 0;
  }
}

// Averages the new value with the one before it, not with the earlier average. After a reset, 80
// gives 40 and then 60 gives 70. Receiver 1 has its own history; other numbers share the second.
int DAB_AverageSignalQuality(int receiver, int sq) {
  std::lock_guard<std::mutex> lk(g_avg_mu);
  History& h = g_hist[receiver == 1 ? 0 : 1];
  h.average = (sq + h.previous) / 2;
  h.previous = sq;
  return int(h.average);
}

void DAB_ResetSignalQualityAverage() {
  std::lock_guard<std::mutex> lk(g_avg_mu);
  g_hist[0] = g_hist[1] = History();
}

// A step of exactly 40 is accepted: from 50, 90 is taken but 91 leaves 50.
int DAB_LimitJump(int old_value, int new_value) { return std::abs(old_value - new_value) <= 40 ? new_value : old_value; }

namespace {
// Returns the first mode whose threshold v reaches, else 4. The four settings must have
// consecutive indices with falling values; with 61, 53, 27 and 23, a v of 55 gives mode 1.
int ddf_mode(uint32_t v, int first) {
  for (int m = 0; m < 4; m++)
    if (v >= uint32_t(Settings().get(first + m))) return m;
  return 4;
}
}  // namespace

int DAB_SqToDdfMode(int sq) { return ddf_mode(uint32_t(sq), DabSetting::DDFMode0SQ); }

int DAB_AqToDdfMode(int aq) { return ddf_mode(uint32_t(aq), DabSetting::DDFMode0AQ); }

// A distance of 1000 still gives 0, and 1001 gives 1.
int DAB_MeasureDeltaDelay(int a, int b) {
  long d = std::labs(long(a) - long(b));
  if (d >= 1001) {
    ALOGD("MeasureDeltaDelay: %d", int(d));
    return 1;
  }
  return 0;
}

void DAB_Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  DAB_Put24(p + 1, v);
}
void DAB_Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  DAB_Put16(p + 1, uint16_t(v));
}
void DAB_Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t DAB_Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t DAB_Get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | DAB_Get16(p + 1); }
uint32_t DAB_Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | DAB_Get24(p + 1); }
// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int DAB_Round(double v) { return int(std::round(v)); }

}  // namespace dab
