// Coefficient formats, block upload, PEQ and crossover design, self-test.
#include "internal.h"

#include <cmath>
#include <cstring>

namespace {

// Turns filter parameters into fixed-point coefficient words and places them in the DSP's filter
// slots. A request passes range checks, a design function computes the coefficients in double
// precision, the Q formats round and clamp them, and a Block packs them as 16-bit words.
// d3_adsp_coef_upload then fills one shared buffer, names the target slot and gives the word count
// as the command, so two uploads to a chip must not interleave. The tone bands also leave their
// packed bytes in file-wide arrays, which d3_adsp_peq_band_bmt hands back.
constexpr uint32_t kUploadBuffer = 0xF44039;
constexpr uint32_t kUploadTarget = 0xF40092;
// feature.cpp sends its command codes to this same register; a copy uses a word count of at most
// 15, while the codes there start at 112.
constexpr uint32_t kUploadCommand = 0xF40093;
constexpr int kMaxUploadBytes = 30;

constexpr int kBands = 11;
constexpr int kRows = 4;
// Columns 0-4 lie seven words apart and 5-10 ten words apart, matching the block sizes of
// design_peq (0x179 + 7 = 0x180, 0x207 + 10 = 0x211). A longer block in a low column would run
// into the next slot.
constexpr uint32_t kPeqSlots[kRows][kBands] = {
    {0x179, 0x180, 0x187, 0x18E, 0x195, 0x207, 0x211, 0x21B, 0x225, 0x22F, 0x239},
    {0x19C, 0x1A3, 0x1AA, 0x1B1, 0x1B8, 0x243, 0x24D, 0x257, 0x261, 0x26B, 0x275},
    {0x1BF, 0x1C6, 0x1CD, 0x1D4, 0x1DB, 0x27F, 0x289, 0x293, 0x29D, 0x2A7, 0x2B1},
    {0x1E2, 0x1E9, 0x1F0, 0x1F7, 0x1FE, 0x2BB, 0x2C5, 0x2CF, 0x2D9, 0x2E3, 0x2ED},
};
constexpr int kSubSlots = 6;
constexpr uint32_t kSubwooferSlots[kSubSlots] = {0x2F7, 0x301, 0x30B, 0x315, 0x31F, 0x329};

// Last blocks of the tone bands (bass 1, mid 4, treble 7), handed back by
// d3_adsp_peq_band_bmt. One daemon thread uses them.
uint8_t g_kept_band1[14];
uint8_t g_kept_band4[14];
uint8_t g_kept_band7[20];

// Holds ten words, high byte first, which is room for five split coefficients. word() does not
// check for space, so a design may not add more.
struct Block {
  uint8_t bytes[20];
  int len = 0;
  void word(int w) {
    bytes[len++] = (uint8_t)(w >> 8);
    bytes[len++] = (uint8_t)w;
  }
  // A 24-bit coefficient as two 12-bit words: bits 1-11, then bits 12-23.
  void split(int v) {
    // Bit 0 is dropped: 0x533333 becomes 0x199 and 0x533, sent as the bytes 01 99 05 33.
    word((v >> 1) & 0x7FF);
    word((v >> 12) & 0xFFF);
  }
};

bool valid_band(int band, int row) { return band >= 0 && band < kBands && row >= 0 && row < kRows; }

Block design_peq(int band, const d3_peq_param& p) {
  Block b;
  const double w0 = 2.0 * M_PI * p.fc / p.fs;
  if (band <= 4) {
    const double G = pow(10.0, p.gain / 20.0);
    const double g4 = (G - 1.0) / 4.0;
    // For a cut, 1 + 4 * g4 is G again, so t grows as the gain falls: at -6 dB G is about 0.5 and
    // t about doubles.
    const double k = p.gain >= 0 ? 1.0 : 1.0 / (1.0 + 4.0 * g4);
    const double t = k * w0 / (2.0 * p.q);
    const double a = -0.5 * (1.0 - t) / (1.0 + t);
    b.split(d3_coef_q24((a + 0.5) / 2.0));
    b.split(d3_coef_q24(a));
    b.split(d3_coef_q24((0.5 - a) * cos(w0)));
    // The quarter keeps the word in range up to G = 5, about 14 dB; above that d3_coef_q12 holds
    // it at 0x7FF.
    b.word(d3_coef_q12((float)g4));
    return b;
  }
  double gain = p.gain;
  const double limit = 20.0 * log(p.q * p.fs / (M_PI * p.fc) + 2.0);
  if (gain > limit) gain = limit;
  const double G = pow(10.0, gain / 20.0);
  // Scaling q by G for a cut makes it the exact inverse of a boost of the same size.
  const double d = G >= 1.0 ? 2.0 * p.q : 2.0 * G * p.q;
  const double t = w0 / d;
  const double a = -0.5 * (1.0 - t) / (1.0 + t);
  const double m = 0.25 + a / 2.0;
  const double c = cos(w0);
  // The five values are half of the usual biquad coefficients, since a usual middle one can reach
  // 2 while the 24-bit format stops just below 1. At 0 dB this one is 0.5 and the next two are the
  // negatives of the last two, so the band is flat.
  b.split(d3_coef_q24(0.5 + (G - 1.0) * m));
  b.split(d3_coef_q24(-(0.5 - a) * c));
  b.split(d3_coef_q24(-a - (G - 1.0) * m));
  b.split(d3_coef_q24((0.5 - a) * c));
  b.split(d3_coef_q24(a));
  return b;
}

// Runs before the upload, so the arrays hold the latest design even when the chip refuses it. The
// copy sizes rely on design_peq giving 14 bytes for bands 1 and 4 and 20 for band 7.
void keep_tone_block(int band, const Block& b) {
  if (band == 1) memcpy(g_kept_band1, b.bytes, sizeof g_kept_band1);
  if (band == 4) memcpy(g_kept_band4, b.bytes, sizeof g_kept_band4);
  if (band == 7) memcpy(g_kept_band7, b.bytes, sizeof g_kept_band7);
}

// Types 1 and 3 are the first-order high-pass and low-pass, 2 and 4 the second-order Butterworth
// pair. Any other type, 0 included, passes the signal: coefficients are halved as in design_peq,
// so a lone 0.5 means unity.
Block design_xover(int type, const d3_xover_param& p) {
  const double G = pow(10.0, p.gain / 20.0);
  double c[5] = {0.5, 0, 0, 0, 0};  // pass
  switch (type) {
    case 1:
    case 3: {
      // At fc = fs / 4 the tangent is 0, so a high-pass with G = 1 becomes 0.25, -0.25, 0, 0, 0.
      const double t = -0.5 * tan(M_PI * (p.fc / p.fs - 0.25));
      const double b0 = type == 1 ? G * (0.25 + t / 2.0) : G * (0.25 - t / 2.0);
      c[0] = b0;
      c[1] = type == 1 ? -b0 : b0;
      c[2] = 0;
      c[3] = t;
      c[4] = 0;
      break;
    }
    case 2:
    case 4: {
      const double K = tan(M_PI * p.fc / p.fs);
      // At fc = fs / 4, K is 1 and N about 3.414; with G = 1, b0 is then about 0.146, c[3] is 0
      // and c[4] about -0.086.
      const double N = 1.0 + M_SQRT2 * K + K * K;
      const double b0 = type == 2 ? G / (2.0 * N) : G * K * K / (2.0 * N);
      c[0] = b0;
      c[1] = type == 2 ? -2.0 * b0 : 2.0 * b0;
      c[2] = b0;
      c[3] = (1.0 - K * K) / N;
      c[4] = (M_SQRT2 * K - 1.0 - K * K) / (2.0 * N);
      break;
    }
    default:
      break;
  }
  Block b;
  for (double v : c) b.split(d3_coef_q24(v));
  return b;
}

int selftest_case(double x, int bits, int expected) {
  int actual = bits == 12 ? d3_coef_q12((float)x) : d3_coef_q24(x);
  d3_print_info("%.*f bits:%d act:0x%X exp:0x%X : ", bits == 12 ? 6 : 12, x, bits, actual, expected);
  if (actual != expected) {
    d3_print_error("Error\n");
    return -1;
  }
  d3_print_info("OK\n");
  return 0;
}

}  // namespace

namespace d3 {

// Keeps the low 16 bits of each int, so 0x1234 is sent as 12 34. At most 15 words fit one upload.
int upload_words(d3_handle* h, uint32_t target, const int* words, int n) {
  if (!words || n < 1 || n > kMaxUploadBytes / 2) return invalid();
  uint8_t bytes[kMaxUploadBytes];
  for (int i = 0; i < n; i++) {
    bytes[2 * i] = (uint8_t)(words[i] >> 8);
    bytes[2 * i + 1] = (uint8_t)words[i];
  }
  return d3_adsp_coef_upload(h, target, bytes, 2 * n);
}

}  // namespace d3

extern "C" {

// -0.45 scales to -921.6, rounds to -922 and is masked to 0xC66. 1.0 would need 2048 and is held
// at 0x7FF, while -1.0 fits exactly as 0x800.
int d3_coef_q12(float x) {
  const float scaled = x * 2048.0f;
  const double r = round((double)scaled);
  if (std::isnan(r)) return 0;
  if (r <= -2048.0) return 0x800;
  return (int)fmin(r, 2047.0) & 0xFFF;
}

int d3_coef_q24(double x) {
  const double r = round(x * 8388608.0);
  // NaN has to be caught here: fmin ignores a NaN argument and would turn it into the positive
  // limit.
  if (std::isnan(r)) return 0;
  if (r <= -8388608.0) return 0x800000;
  return (int)fmin(r, 8388607.0) & 0xFFFFFF;
}

int d3_adsp_coef_upload(d3_handle* h, uint32_t target, const uint8_t* block, int nbytes) {
  D3_CALL(h);
  // A refused buffer write must not be followed by a copy of stale words.
  if (!block || nbytes < 1 || nbytes > kMaxUploadBytes) return d3::invalid();
  // OR-ing keeps success at 0 and a failure negative, but can lose the exact code: -22 | -95 is
  // -21. Test the result for zero or sign only.
  int r = d3_i2c_write_mem_array(h, kUploadBuffer, block, nbytes);
  r |= d3_i2c_write_mem_one(h, kUploadTarget, (int)target);
  r |= d3_i2c_write_mem_one(h, kUploadCommand, nbytes / 2);
  return r;
}

int d3_adsp_peq_band_control(d3_handle* h, int band, int row, const d3_peq_param* p) {
  D3_CALL(h);
  if (!p || !valid_band(band, row)) return d3::invalid();
  Block b = design_peq(band, *p);
  keep_tone_block(band, b);
  return d3_adsp_coef_upload(h, kPeqSlots[row][band], b.bytes, b.len);
}

// Designs the band once and puts the same block in all four rows; a failed row does not stop the
// others.
int d3_adsp_peq_preset_control(d3_handle* h, int band, const d3_peq_param* p) {
  D3_CALL(h);
  if (!p || !valid_band(band, 0)) return d3::invalid();
  Block b = design_peq(band, *p);
  keep_tone_block(band, b);
  int r = 0;
  for (int row = 0; row < kRows; row++) r |= d3_adsp_coef_upload(h, kPeqSlots[row][band], b.bytes, b.len);
  return r;
}

int d3_adsp_peq_band_bmt(d3_handle* h, int band, const d3_peq_param* p, uint8_t* out) {
  D3_CALL(h);
  if (!p || !valid_band(band, 0)) return d3::invalid();
  int r = 0;
  for (int row = 0; row < kRows; row++) r |= d3_adsp_peq_band_control(h, band, row, p);
  // Filled from the arrays even when an upload failed; for bands other than 1, 4 and 7 nothing is
  // written to out.
  if (out) {
    if (band == 1) memcpy(out, g_kept_band1, sizeof g_kept_band1);
    if (band == 4) memcpy(out, g_kept_band4, sizeof g_kept_band4);
    if (band == 7) memcpy(out, g_kept_band7, sizeof g_kept_band7);
  }
  return r;
}

int d3_adsp_cross_over_section(d3_handle* h, int slot, int type, int mode, const d3_xover_param* p) {
  D3_CALL(h);
  if (!p) return d3::invalid();
  uint32_t targets[2];
  int n = 0;
  if (mode == 0 || mode == 1) {
    if (slot < 0 || slot >= kBands) return d3::invalid();
    // Mode 0 takes rows 0 and 1, mode 1 rows 2 and 3, and both rows get the same section.
    targets[n++] = kPeqSlots[mode * 2][slot];
    targets[n++] = kPeqSlots[mode * 2 + 1][slot];
  } else if (mode == 2) {
    if (slot < 0 || slot >= kSubSlots) return d3::invalid();
    targets[n++] = kSubwooferSlots[slot];
  } else {
    return d3::invalid();
  }
  Block b = design_xover(type, *p);
  int r = 0;
  for (int i = 0; i < n; i++) r |= d3_adsp_coef_upload(h, targets[i], b.bytes, b.len);
  return r;
}

int d3_adsp_cross_over_control(d3_handle* h, int mode, const d3_xover_param* p) {
  D3_CALL(h);
  // Two sections in series add 6 dB per octave for each order: slope 0 is 2 + 2 (24 dB), 1 is 1 +
  // 2 (18 dB), 2 is 12 dB, 3 is 6 dB, and 4 passes the signal through both.
  static constexpr int kHighPass[5][2] = {{2, 2}, {1, 2}, {2, 0}, {1, 0}, {0, 0}};
  static constexpr int kLowPass[5][2] = {{4, 4}, {3, 4}, {4, 0}, {3, 0}, {0, 0}};
  if (!p || p->slope < 0 || p->slope > 4) return d3::invalid();
  // An unknown mode counts as success with nothing written, but only after p and its slope have
  // been checked.
  if (mode < 0 || mode > 2) return 0;
  // The pair's gain is applied as its channel gain, not in the filter.
  d3_xover_param q{p->fs, p->fc, 0.0, p->slope};
  int r = 0;
  if (mode < 2) {
    r |= d3_adsp_cross_over_section(h, 9, kHighPass[p->slope][0], mode, &q);
    r |= d3_adsp_cross_over_section(h, 10, kHighPass[p->slope][1], mode, &q);
  } else {
    const int first = kLowPass[p->slope][0], second = kLowPass[p->slope][1];
    // Slots 0 and 2 get the same first section, 1 and 3 the same second one; slots 4 and 5 stay as
    // they are.
    r |= d3_adsp_cross_over_section(h, 0, first, 2, &q);
    r |= d3_adsp_cross_over_section(h, 2, first, 2, &q);
    r |= d3_adsp_cross_over_section(h, 1, second, 2, &q);
    r |= d3_adsp_cross_over_section(h, 3, second, 2, &q);
  }
  return r;
}

// Takes three nibbles from the bottom up: corner index, gain + 12 in dB, slope. 0x2C6 gives 80 Hz,
// 0 dB and slope 2. Fields are stored as they are checked, so after an error out is partly filled.
int d3_adsp_cross_over_unpacking_param(int packed, d3_xover_param* out) {
  static constexpr double kCorner[11] = {20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200};
  if (!out) return d3::invalid();
  out->fs = 44100.0;
  const int f = packed & 0xF;
  if (f > 10) return -EINVAL;
  out->fc = kCorner[f];
  const int g = (packed >> 4) & 0xF;
  if (g > 12) return -EINVAL;
  out->gain = g - 12;
  const int s = (packed >> 8) & 0xF;
  if (s > 4) return -EINVAL;
  out->slope = s;
  return 0;
}

// Needs no handle. The cases cover both clamps, both signs and rounding, and the first mismatch
// ends the run with -1.
int d3_bxx_selftest(void) {
  struct Case {
    double x;
    int bits;
    int expected;
  };
  static constexpr Case kCases[] = {
      {-1.0, 12, 0x800},         {1.0, 12, 0x7FF},           {-0.45, 12, 0xC66},
      {0.45, 12, 0x39A},         {-1.0, 24, 0x800000},       {1.0, 24, 0x7FFFFF},
      {-0.65, 24, 0xACCCCD},     {0.65, 24, 0x533333},       {0.9815162, 24, 0x7DA253},
      {-0.48549039, 24, 0xC1DB73},
  };
  for (const Case& c : kCases)
    if (selftest_case(c.x, c.bits, c.expected) < 0) return -1;
  return 0;
}

}  // extern "C"
