// Tone, equaliser presets and bands, crossover, delays and the MX effect.
#include "internal.h"

#include <cstring>

namespace krv {
namespace {

// One equaliser point, with its centre frequency in Hz and its gain in dB.
struct Band {
  double fc;
  double gain;
};

// Rows are presets and columns are bands. tone() also takes the centre frequency for its own bands
// from here, so changing an fc moves the bass, mid or treble control under that preset as well.
constexpr Band kPreset[10][9] = {
    {{63, 0}, {125, 0}, {250, 0}, {500, 0}, {1000, 0}, {2000, 0}, {4000, 0}, {8000, 0}, {16000, 0}},
    {{63, 1.3}, {125, 3.9}, {250, 1.3}, {500, 0}, {1200, -1.3}, {2000, -1.3}, {3200, 0}, {6400, 1.3}, {16000, 1.3}},
    {{63, 5.2}, {160, 5.2}, {315, -1.3}, {630, -2.6}, {1200, -2.6}, {2000, -1.6}, {3200, 0}, {6400, 2.6}, {10000, 2.6}},
    {{20, -7.8}, {80, -3.9}, {160, 0}, {315, 5.2}, {1000, 6.5}, {2600, 6.5}, {4000, 5.2}, {7200, 2.6}, {16000, -7.8}},
    {{20, 2.6}, {63, 1.3}, {125, 1.3}, {250, 0}, {500, 0}, {1200, 0}, {4000, 0}, {10000, 1.3}, {16000, 3.9}},
    {{31.5, 2.6}, {63, 1.3}, {125, 0}, {315, 1.3}, {1000, 1.3}, {2600, 0}, {6400, 2.6}, {12000, 1.3}, {16000, 2.6}},
    {{50, 1.3}, {80, 1.3}, {160, 0}, {315, -2.6}, {630, -2.6}, {1600, 0}, {3200, 1.3}, {10000, 1.3}, {16000, 2.6}},
    {{31.5, 6.5}, {63, 6.5}, {125, 3.9}, {400, 3.9}, {1000, -1.3}, {2000, -2.6}, {4000, 0}, {6400, 3.9}, {16000, 2.6}},
    {{63, 3.9}, {125, 3.9}, {250, 0}, {500, -2.6}, {800, -1.3}, {2600, 2.6}, {6400, -1.3}, {10000, -1.3}, {16000, 2.6}},
    {{63, 3.9}, {100, 2.6}, {160, 3.9}, {315, 1.3}, {800, 0}, {2600, 1.3}, {4000, 2.6}, {6400, 3.9}, {16000, 2.6}},
};
constexpr double kPresetQ = 3.0;

// bass, mid, treble, bandext
constexpr int kPresetTone[10][4] = {
    {14, 14, 14, 14}, {20, 12, 16, 16}, {22, 10, 18, 22}, {8, 24, 18, 24}, {16, 14, 16, 20},
    {16, 16, 16, 18}, {16, 10, 16, 18}, {24, 12, 20, 24}, {20, 12, 12, 20}, {18, 14, 20, 20},
};

// Volume compensation for one tone level. comp goes into vol_comp_eq, which
// krv500_d3_main_volume_set adds to the common volume, while first and second are the words
// written to the chip.
struct EqComp {
  int comp, first, second;
};
// Indexed by a level of 0 to 28, where 14 is flat. Levels up to 14 need no compensation; above
// that comp grows with the boost, so level 20 (+3.9 dB) gives 8 and level 28 gives 14.
constexpr EqComp kEqComp[29] = {
    {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},
    {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},
    {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},  {0, 0x7FF, 0x7FF},
    {5, 0xB81, 0x47F},  {6, 0xBFE, 0x402},  {6, 0xBFE, 0x402},  {7, 0xC6E, 0x392},  {8, 0xCD1, 0x32F},
    {8, 0xCD1, 0x32F},  {9, 0xD2A, 0x2D6},  {10, 0xD79, 0x287}, {10, 0xD79, 0x287}, {11, 0xDBF, 0x241},
    {12, 0xDFE, 0x202}, {12, 0xDFE, 0x202}, {13, 0xE36, 0x1CA}, {14, 0xE68, 0x198},
};

// Keeps a level inside the 29 entries of kEqComp.
int clamp_level(int v) { return v < 0 ? 0 : v > 28 ? 28 : v; }

// What sets one tone control apart from the others. band is a column of kPreset, and set_text must
// hold exactly one %d because it is used as the log format.
struct ToneKind {
  int band;
  const char* set_text;
  const char* fn;
  const char* save_fail;
  int block_len;
};
// Under preset 1 these three bands sit at 125 Hz for bass, 1200 Hz for mid and 6400 Hz for treble.
constexpr ToneKind kBass{1, "set main tone bass to (%d)", "krv500_d3_main_tone_bass", "Save peq bass failed !!", 14};
constexpr ToneKind kMid{4, "set main tone mid to (%d)", "krv500_d3_main_tone_mid", "Save peq mid failed !!", 14};
constexpr ToneKind kTreble{7, "set main tone treble to (%d)", "krv500_d3_main_tone_treble", "Save peq treble failed !!",
                           20};

// Sets one tone control. The caller's -14 to 14 is stored as 0 to 28, the scale that kPresetTone
// and kEqComp use, so level 6 is stored as 20. field may be null only when dev is null, which is
// rejected first.
int tone(krv500_d3_dev* dev, int level, const ToneKind& k, int32_t* field) {
  if (!dev) return kNoDevice;
  if (level < -14 || level > 14) return kInvalid;
  if (dev->preamp_version == 0) return 0;
  KRV_I(kTagVol, k.set_text, level);
  // In first mode the level is only recorded and the chip is left alone.
  if (dev->is_first_mode == 1) {
    *field = level + 14;
    return 0;
  }
  // peq_preset indexes kPreset below, so an out-of-range value falls back to row 0.
  int preset = dev->peq_preset;
  if (preset < 0 || preset > 9) preset = 0;
  d3_peq_param p{};
  p.fs = 44100;
  p.fc = kPreset[preset][k.band].fc;
  p.q = kPresetQ;
  // Each step is 0.65 dB, so the ends of the range are -9.1 and +9.1 dB.
  p.gain = level * 0.65;
  KRV_V(kTagVol, "%s(fc : %lf, Q : %lf, Gdb : %lf)", k.fn, p.fc, p.q, p.gain);
  uint8_t block[20];
  memset(block, 0, sizeof block);
  int r = d3_adsp_peq_band_bmt(dev->dsp, k.band, &p, block);
  // Kept only once the chip has the band: the old level stays otherwise.
  if (r != 0) return r;
  *field = level + 14;
  // The chip already has the band here, so a failed save is logged but does not change the result.
  if (save_peq_band(k.band, block) != 0) KRV_E(kTagVol, "%s", k.save_fail);
  // When the new level equals the compensated one, the loudest control has not moved and there is
  // nothing to do. Otherwise krv500_d3_peq_volume works out the maximum again and reapplies the
  // main volume.
  if (*field != dev->vol_comp_eq_level) r |= krv500_d3_peq_volume(dev, 1);
  return r;
}

}  // namespace
}  // namespace krv

using namespace krv;

extern "C" {

int krv500_d3_main_tone_bass(krv500_d3_dev* dev, int level) {
  KRV_CALL(dev, kNoDevice);
  return tone(dev, level, kBass, dev ? &dev->bass : nullptr);
}
int krv500_d3_main_tone_mid(krv500_d3_dev* dev, int level) {
  KRV_CALL(dev, kNoDevice);
  return tone(dev, level, kMid, dev ? &dev->mid : nullptr);
}
int krv500_d3_main_tone_treble(krv500_d3_dev* dev, int level) {
  KRV_CALL(dev, kNoDevice);
  return tone(dev, level, kTreble, dev ? &dev->treble : nullptr);
}

// Loads a whole preset: the tone levels are recorded first, then all nine bands are written under
// the effect mute. An out-of-range preset is taken as 0 and is not reported as an error.
int krv500_d3_peq_preset(krv500_d3_dev* dev, int preset) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  const int asked = preset;
  if (preset < 0 || preset > 9) preset = 0;
  KRV_I(kTagVol, "krv500_d3_peq_preset - preset(%d)", asked);
  dev->peq_preset = preset;
  // The preset replaces the user's tone levels too. This has to come before krv500_d3_peq_volume,
  // which reads these fields to choose the compensation.
  dev->bass = dev->peq_preset_bass = kPresetTone[preset][0];
  dev->mid = dev->peq_preset_mid = kPresetTone[preset][1];
  dev->treble = dev->peq_preset_treble = kPresetTone[preset][2];
  dev->peq_preset_bandext = kPresetTone[preset][3];
  if (dev->is_first_mode == 1) return 0;
  int r = krv500_d3_effect_mute_control(dev, 1);
  if (closing(dev)) return kNoDevice;  // the close ended its pause: nothing more is written
  // Results are OR-ed together, so a failing band does not stop the others and the unmute at the
  // end is still reached.
  for (int band = 0; band < 9; band++) {
    KRV_V(kTagVol, "krv500_d3_peq_preset - preset(%d), band(%d)", preset, band);
    d3_peq_param p{};
    p.fs = 44100;
    p.fc = kPreset[preset][band].fc;
    p.gain = kPreset[preset][band].gain;
    p.q = kPresetQ;
    r |= d3_adsp_peq_preset_control(dev->dsp, band, &p);
  }
  // Passes 0 because the unmute that follows calls krv500_d3_main_volume itself, and that picks up
  // the new vol_comp_eq.
  r |= krv500_d3_peq_volume(dev, 0);
  r |= krv500_d3_effect_mute_control(dev, 0);
  return r;
}

// Writes one band with caller-chosen values. Nothing is recorded in dev, so the compensation in
// krv500_d3_peq_volume does not take this gain into account.
int krv500_d3_peq_band(krv500_d3_dev* dev, int band, double fc, int q, int level, int group) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  // The negated range test on fc also rejects NaN, which would pass a plain "less than or greater
  // than" check.
  if (band < 0 || band > 8 || !(fc >= 20 && fc <= 20000) || q < 0 || q > 2 || level < 0 || level > 28 || group < 0 ||
      group > 2)
    return kInvalid;
  d3_peq_param p{};
  p.fs = 44100;
  p.fc = fc;
  p.q = 3.0 + q;
  // Maps 0 to 28 onto -9.1 to +9.1 dB, with level 14 flat.
  p.gain = level * 0.65 - 9.1;
  KRV_I(kTagVol, "krv500_d3_peq_band - band(%d), fc(%lf), Q(%lf), Gdb(%lf), ch(%d)", band, p.fc, p.q, p.gain, group);
  // First and last row for each group: group 0 covers rows 0 to 3, group 1 rows 0 and 1, group 2
  // rows 2 and 3.
  static constexpr int kRowsFirst[3] = {0, 0, 2};
  static constexpr int kRowsLast[3] = {3, 1, 3};
  int r = 0;
  for (int row = kRowsFirst[group]; row <= kRowsLast[group]; row++) r |= d3_adsp_peq_band_control(dev->dsp, band, row, &p);
  return r;
}

// Matches the volume compensation to the highest of bass, mid, treble and the preset's bandext.
// Preset 2 has 22, 10, 18 and 22, so level 22 is used and comp becomes 10. A nonzero apply also
// rewrites the main volume so that the new comp takes effect at once.
int krv500_d3_peq_volume(krv500_d3_dev* dev, int apply) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  int level = dev->bass;
  if (dev->mid > level) level = dev->mid;
  if (dev->treble > level) level = dev->treble;
  if (dev->peq_preset_bandext > level) level = dev->peq_preset_bandext;
  level = clamp_level(level);
  const int previous = dev->vol_comp_eq_level;
  KRV_I(kTagVol, "krv500_d3_peq_volume - current_eq_level(%d), comp_eq_level(%d)", previous, level);
  if (dev->is_first_mode == 1 || level == previous) {
    dev->vol_comp_eq_level = level;
    dev->vol_comp_eq = kEqComp[level].comp;
    return 0;
  }
  // The level the chip has is what an unchanged level skips: it moves only
  // once the chip took the new words.
  int r = d3_adsp_peq_volume(dev->dsp, kEqComp[level].first, kEqComp[level].second);
  if (r != 0) return r;
  dev->vol_comp_eq_level = level;
  dev->vol_comp_eq = kEqComp[level].comp;
  if (apply) r |= krv500_d3_main_volume(dev, dev->main_vol);
  return r;
}

// Updates up to three crossover filters from packed settings, skipping a group whose packed value
// equals the stored one. A group that fails is logged or merged into the result, and the others
// are still tried.
int krv500_d3_cross_over(krv500_d3_dev* dev, int front, int rear, int sub) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  // Ties one packed argument to the fields it updates. level receives the gain plus 12, so a gain
  // of -3 dB is kept as 9, the index that xover_gain() expects.
  struct Group {
    int packed;
    int32_t* stored;
    int32_t* level;
    const char* ok_text;
    const char* fail_text;
  };
  const Group groups[3] = {
      {front, &dev->xover_front, &dev->xover_front_level, "krv500_d3_cross_over - Front HPF fc(%lf), Gdb(%lf), slope(%d)",
       "krv500_d3_cross_over(Front) -> Fail!!!"},
      {rear, &dev->xover_rear, &dev->xover_rear_level, "krv500_d3_cross_over - Rear HPF fc(%lf), Gdb(%lf), slope(%d)",
       "krv500_d3_cross_over(Rear) -> Fail!!!"},
      {sub, &dev->xover_sw, &dev->xover_sw_level, "krv500_d3_cross_over - SW LFP fc(%lf), Gdb(%lf), slope(%d)",
       "krv500_d3_cross_over(SubWoofer) -> Fail!!!"},
  };
  int r = krv500_d3_effect_mute_control(dev, 1);
  if (closing(dev)) return kNoDevice;  // the close ended its pause: nothing more is written
  for (int mode = 0; mode < 3; mode++) {
    const Group& g = groups[mode];
    if (g.packed == *g.stored) continue;
    d3_xover_param p{};
    int u = d3_adsp_cross_over_unpacking_param(g.packed, &p);
    if (u < 0) {
      KRV_E(kTagVol, "%s", g.fail_text);
      r |= u;
      continue;
    }
    KRV_I(kTagVol, g.ok_text, p.fc, p.gain, p.slope);
    // Stored only once the chip has the whole filter: a failed write keeps
    // the old setting, so the same one sent again is written again.
    int w = d3_adsp_cross_over_control(dev->dsp, mode, &p);
    r |= w;
    if (w != 0) continue;
    *g.stored = g.packed;
    *g.level = (int)(p.gain + 12);
  }
  r |= krv500_d3_effect_mute_control(dev, 0);
  return r;
}

// Sets six delay indexes of 0 to 99 in one write, all or nothing: a single bad index means none is
// sent. The range check runs under the mute, so the unmute has to happen on both paths.
int krv500_d3_delay_lines(krv500_d3_dev* dev, int fl, int fr, int rl, int rr, int swl, int swr) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "krv500_d3_delay_lines - FL(%d), FR(%d), RL(%d), RR(%d), SWL(%d), SWR(%d)", fl, fr, rl, rr, swl, swr);
  int r = krv500_d3_effect_mute_control(dev, 1);
  if (closing(dev)) return kNoDevice;  // the close ended its pause: nothing more is written
  const int idx[6] = {fl, fr, rl, rr, swl, swr};
  bool ok = true;
  for (int v : idx)
    if (v < 0 || v > 99) ok = false;
  if (ok) {
    uint8_t b[6];
    for (int i = 0; i < 6; i++) b[i] = (uint8_t)idx[i];
    r |= d3_adsp_delay_lines_control(dev->dsp, b);
    r |= krv500_d3_effect_mute_control(dev, 0);
    return r;
  }
  KRV_E(kTagVol, "krv500_d3_delay_line -> Fail!!!");
  r |= krv500_d3_effect_mute_control(dev, 0);
  return kInvalid | r;
}

// Selects the MX mode. effect 1 wraps the change in the effect mute, effect 2 reapplies the main
// volume afterwards, and other values change the mode without either.
int krv500_d3_mx_hd(krv500_d3_dev* dev, int mode, int effect) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "krv500_d3_mx_hd - mode(%d), effect(%d)", mode, effect);
  int r = 0;
  if (effect == 1) r |= krv500_d3_effect_mute_control(dev, 1);
  if (closing(dev)) return kNoDevice;  // the close ended its pause: nothing more is written
  if (mode != dev->mx_hd) {
    // An out-of-range mode is written and recorded as 0.
    const int next = (mode < 0 || mode > 3) ? 0 : mode;
    int w = d3_adsp_mx_plus_control(dev->dsp, next);
    if (w < 0) {
      // The chip keeps its mode, and so does the record.
      if (closing(dev)) return kNoDevice;
      KRV_E(kTagVol, "krv500_d3_mx_hd (mode : %d) -> Fail!!!", next);
      if (effect == 1) krv500_d3_effect_mute_control(dev, 0);
      return kInvalid;
    }
    dev->mx_hd = next;
    r |= w;
  }
  // Must be set before the volume is rewritten below, either directly or by the unmute, since that
  // is what carries the 12 steps of compensation to the preamp.
  dev->vol_comp_mx = dev->mx_hd != 0 ? 12 : 0;
  if (effect == 2) {
    // The phone volume goes out through the same preamp_main call as the main volume, so the main
    // volume is not rewritten while bit 4 or 8 is set.
    if (dev->cur_major == 1 && !(dev->subch_mask & (4 | 8))) r |= krv500_d3_main_volume(dev, dev->main_vol);
    return r;
  }
  if (effect == 1) r |= krv500_d3_effect_mute_control(dev, 0);
  return r;
}

}  // extern "C"
