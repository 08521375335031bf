// Volume, balance, fader, mute reasons and output modes.
#include "internal.h"

#include <cstring>

namespace krv {
namespace {

// One volume step in the units of each output path. preamp_version and the channel decide which
// column is used: dsp_word for the main volume without a preamp, preamp_base with one, and the
// other three for the N and T channels.
struct VolumeStep {
  int preamp_base;
  uint32_t dsp_word;
  int nt_word;
  int n_preamp2;
  int t_preamp;
};

// Indexed by step 0 to 35. In the preamp columns a larger number is quieter, and 255 is off.
constexpr VolumeStep kVolume[36] = {
    {-128, 0x00000008, 0, 255, 255},   {-71, 0x01160008, 12, 170, 170},  {-61, 0x022B0008, 14, 168, 168},
    {-51, 0x03D80008, 16, 166, 166},   {-46, 0x061D0008, 18, 164, 164},  {-41, 0x07FF0009, 20, 162, 162},
    {-39, 0x07FF000C, 22, 160, 160},   {-37, 0x07FF0012, 25, 158, 158},  {-35, 0x07FF0018, 28, 156, 156},
    {-33, 0x07FF0020, 32, 154, 154},   {-31, 0x07FF0028, 36, 153, 152},  {-29, 0x07FF0033, 40, 152, 150},
    {-27, 0x07FF0040, 45, 151, 148},   {-25, 0x07FF0051, 51, 150, 146},  {-23, 0x07FF005B, 57, 149, 144},
    {-21, 0x07FF0066, 64, 148, 142},   {-19, 0x07FF0073, 72, 147, 140},  {-17, 0x07FF0081, 81, 146, 138},
    {-15, 0x07FF0090, 91, 145, 137},   {-13, 0x07FF00A2, 102, 144, 136}, {-11, 0x07FF00B6, 114, 143, 135},
    {-9, 0x07FF00CD, 128, 142, 134},   {-7, 0x07FF0121, 144, 141, 133},  {-5, 0x07FF016C, 161, 140, 132},
    {-3, 0x07FF01CA, 181, 139, 131},   {-2, 0x07FF0241, 203, 138, 130}, {-1, 0x07FF02D6, 228, 137, 129},
    {0, 0x07FF032F, 256, 136, 128},    {1, 0x07FF0392, 287, 135, 127},   {2, 0x07FF0402, 323, 134, 126},
    {3, 0x07FF047F, 362, 133, 125},    {4, 0x07FF050C, 406, 132, 124},   {5, 0x07FF05A9, 456, 131, 123},
    {6, 0x07FF065A, 512, 130, 122},    {7, 0x07FF0721, 574, 129, 121},   {8, 0x07FF07FF, 644, 128, 120},
};

// Attenuation by distance from the centre, 0 to 15. The last entry is 255, the value that
// krv500_d3_main_volume_set treats as a speaker switched off.
constexpr int kAttenuation[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 26, 35, 40, 50, 255};
constexpr int kXoverGain[13] = {514, 576, 647, 726, 814, 914, 1025, 1151, 1291, 1449, 1625, 1824, 2047};
constexpr uint8_t kChime[7] = {0xFF, 0xB0, 0xAA, 0xA4, 0x9E, 0x98, 0x92};

// While this holds, the volume setters return 0 without writing. krv500_d3_main_volume also leaves
// main_vol as it was, so a step passed in then is not remembered.
bool inactive(const krv500_d3_dev* dev) { return dev->is_first_mode == 1 || dev->amp_status == 2; }

int abs_i(int v) { return v < 0 ? -v : v; }

}  // namespace

// Turns a stored crossover level (gain plus 12) into a chip word. Anything outside 0 to 12 is
// taken as 12, which is 0 dB and gives 2047.
int xover_gain(int level) {
  if (level < 0 || level > 12) level = 12;
  return kXoverGain[level];
}

}  // namespace krv

using namespace krv;

extern "C" {

// Writes a main volume step without recording it. That lets the effect mute and the ducking limit
// use another step while main_vol keeps the user's.
int krv500_d3_main_volume_set(krv500_d3_dev* dev, int step) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  if (step < 0 || step > 35) return kInvalid;
  if (inactive(dev)) return 0;
  if (dev->preamp_version == 0) {
    const uint32_t word = kVolume[step].dsp_word;
    return d3_adsp_stream_mainvol(dev->dsp, kStream, &word);
  }
  uint8_t out[6];
  // Every output starts as off, so step 0 and the speakers skipped in the loop need no further
  // work.
  memset(out, 0xFF, sizeof out);
  if (step == 0) {
    KRV_I(kTagVol, "preamp volume to Out(%d)", step);
    return preamp_main(dev, out);
  }
  const int base = kVolume[step].preamp_base;
  // The compensations add to the base. Step 20 has base -11; with 12 for MX and 8 for the
  // equaliser the sum is 9, and a speaker with no attenuation gets 0 - 9 + 128 = 119.
  const int common = base + dev->vol_comp_radio + dev->vol_comp_mx + dev->vol_comp_eq;
  KRV_V(kTagVol, "preamp - vol_amp(%d)", base);
  KRV_V(kTagVol, "preamp - cRadio(%d), cMX(%d), cEQ(%d)", dev->vol_comp_radio, dev->vol_comp_mx, dev->vol_comp_eq);
  KRV_V(kTagVol, "preamp - common_vol(%d)", common);
  for (int i = 0; i < 6; i++) {
    const int a = dev->vol_att_spk[i];
    if (a == 255) continue;
    int v = a - common + 128;
    // Limits an active speaker to 105 to 207, so heavy attenuation never turns into the 0xFF that
    // means off.
    if (v > 207) v = 207;
    if (v < 105) v = 105;
    out[i] = (uint8_t)v;
    KRV_V(kTagVol, "preamp - cal_vol(0x%x), vol_att_spk(%d)", v, a);
    KRV_V(kTagVol, "preamp - volume[%d](%d)", i, 128 - v);
  }
  KRV_I(kTagVol, "preamp volume to Out(%d)", step);
  return preamp_main(dev, out);
}

// Sets and records the main volume, with the output mode deciding what reaches the chip. Ducking
// caps the written step at 6, but main_vol keeps the full request: step 20 writes 6 and stores 20.
int krv500_d3_main_volume(krv500_d3_dev* dev, int step) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  if (step < 0 || step > 35) return kInvalid;
  if (inactive(dev)) return 0;
  int r = 0;
  switch (dev->new_output_mode) {
    case kMode_NORMAL:
      r = krv500_d3_main_volume_set(dev, dev->ducking_mode != 0 && step > 6 ? 6 : step);
      break;
    case kMode_DUCKING:
    case kMode_MAIN_DUCKING:
      r = krv500_d3_main_volume_set(dev, step > 6 ? 6 : step);
      break;
    // The mute modes write nothing here. The step is still stored below, and
    // krv500_d3_audio_output_mode applies it on the return to normal.
    default:
      break;
  }
  KRV_I(kTagVol, "set main volume to Out - vol(%d)", step);
  dev->main_vol = step;
  return r;
}

// Shared by balance and fader, with v from -15 to 15. A positive v attenuates left or front, a
// negative one right or rear. Balance 3 gives left 6, right 0 and index 18.
static int balance_or_fader(krv500_d3_dev* dev, int v, bool balance) {
  if (!dev) return kNoDevice;
  if (abs_i(v) > 15) return kInvalid;
  if (dev->preamp_version == 0) return 0;
  const int att = kAttenuation[abs_i(v)];
  if (balance) {
    KRV_I(kTagVol, "set balance to (%d)", v);
    dev->balance_index = v + 15;
    dev->balance_left = v > 0 ? att : 0;
    dev->balance_right = v < 0 ? att : 0;
  } else {
    KRV_I(kTagVol, "set fader to (%d)", v);
    dev->fader_index = v + 15;
    dev->fader_front = v > 0 ? att : 0;
    dev->fader_rear = v < 0 ? att : 0;
  }
  if (dev->is_first_mode == 1) return 0;
  return krv500_d3_balance_fader_cal(dev, 1);
}

int krv500_d3_balance(krv500_d3_dev* dev, int b) {
  KRV_CALL(dev, kNoDevice);
  return balance_or_fader(dev, b, true);
}
int krv500_d3_fader(krv500_d3_dev* dev, int f) {
  KRV_CALL(dev, kNoDevice);
  return balance_or_fader(dev, f, false);
}

// Combines fader and balance into one attenuation per speaker in vol_att_spk. With apply 0 only
// the record changes, for callers that write the volume themselves.
int krv500_d3_balance_fader_cal(krv500_d3_dev* dev, int apply) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  d3_preamp_att att{};
  att.front = dev->fader_front;
  att.rear = dev->fader_rear;
  att.left = dev->balance_left;
  att.right = dev->balance_right;
  d3_preamp_main_vol_att_cal(&att);
  auto cap = [](int v) { return v > 255 ? 255 : v; };
  dev->vol_att_spk[0] = cap(att.fl);
  dev->vol_att_spk[1] = cap(att.fr);
  // Rear speakers that are switched off stay at 255, whatever the fader and balance say.
  if (dev->rear_speaker_mode != 0) {
    dev->vol_att_spk[2] = cap(att.rl);
    dev->vol_att_spk[3] = cap(att.rr);
  } else {
    dev->vol_att_spk[2] = dev->vol_att_spk[3] = 255;
  }
  KRV_I(kTagVol, "att front(%d), fl(%d)", dev->fader_front, dev->vol_att_spk[0]);
  KRV_I(kTagVol, "att rear(%d), fr(%d)", dev->fader_rear, dev->vol_att_spk[1]);
  KRV_I(kTagVol, "att left(%d), rl(%d)", dev->balance_left, dev->vol_att_spk[2]);
  KRV_I(kTagVol, "att right(%d), rr(%d)", dev->balance_right, dev->vol_att_spk[3]);
  if (dev->is_first_mode == 1 || !apply) return 0;
  return krv500_d3_main_volume(dev, dev->main_vol);
}

// Writes the volume of the N or T channel without recording it; krv500_d3_subch_volume keeps the
// step. The route depends on preamp_version.
int krv500_d3_subch_volume_set(krv500_d3_dev* dev, int channel, int step) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  if (step < 0 || step > 35) return kInvalid;
  if (inactive(dev)) return 0;
  if (channel == kNav) {
    if (dev->preamp_version == 2) {
      const int b = step == 0 ? 0xFF : kVolume[step].n_preamp2;
      KRV_I(kTagVol, "preamp - volume_ext2(0x%x)", b);
      return preamp_ext2(dev, b);
    }
    // With this preamp version the N level is fixed at 644, the table's highest nt_word, and the
    // step has no effect.
    if (dev->preamp_version == 1) return d3_adsp_N_T_volume(dev->dsp, kNav, 644);
    return d3_adsp_N_T_volume(dev->dsp, kNav, kVolume[step].nt_word);
  }
  if (dev->preamp_version == 1 || dev->preamp_version == 2) {
    // The phone plays on the first two outputs only. The other four are sent as off, and this
    // replaces the main volume in the preamp.
    uint8_t out[6];
    memset(out, 0xFF, sizeof out);
    if (step > 0) {
      out[0] = out[1] = (uint8_t)kVolume[step].t_preamp;
      KRV_I(kTagVol, "preamp - volume_phone(0x%x)", out[0]);
    }
    return preamp_main(dev, out);
  }
  return d3_adsp_N_T_volume(dev->dsp, kPhone, kVolume[step].nt_word);
}

// Routes a volume step by channel mask. The low 16 bits must hold exactly one accepted bit: 4, 8
// or 16 select the T channel, and 32, 128 or 256 the N channel. A combination such as 12 is
// rejected with EINVAL.
int krv500_d3_subch_volume(krv500_d3_dev* dev, int mask, int step) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  if (step < 0 || step > 35) return kInvalid;
  const int minor = mask & 0xFFFF;
  if (mask == -1 || (minor != 4 && minor != 8 && minor != 16 && minor != 32 && minor != 128 && minor != 256)) {
    errno = EINVAL;
    return kInvalid;
  }
  if (minor == 4 || minor == 8 || minor == 16) {
    KRV_I(kTagVol, "set sub volume(T Channel) - vol(%d)", step);
    int r = krv500_d3_subch_volume_set(dev, kPhone, step);
    dev->t_vol = step;
    return r;
  }
  KRV_I(kTagVol, "set sub volume(N Channel) - vol(%d)", step);
  // While ducking, a step above 6 is only remembered, unless bit 0x80 is set in subch_mask.
  if (dev->new_output_mode == kMode_DUCKING && !(dev->subch_mask & 0x80) && step > 6) {
    dev->n_vol = step;
    return 0;
  }
  int r = krv500_d3_subch_volume_set(dev, kNav, step);
  dev->n_vol = step;
  return r;
}

// The key has its own mute reason, separate from the effect and output mode ones.
int krv500_d3_mute(krv500_d3_dev* dev, int on) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "set mute by Mute_Key(on = %d)", on);
  return on ? main_mute_add(dev, KRV500_MAIN_MUTE_KEY) : main_mute_remove(dev, KRV500_MAIN_MUTE_KEY);
}

// Brackets chip changes that should not be heard. Callers mute, check closing(dev), write, then
// unmute. Muting blocks for 200 ms, and a close during that time ends the wait with kNoDevice.
int krv500_d3_effect_mute_control(krv500_d3_dev* dev, int on) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  int r = 0;
  if (on) {
    r |= main_mute_add(dev, KRV500_MAIN_MUTE_EFFECT);
    r |= six_mute_add(dev, KRV500_SIX_MUTE_EFFECT);
    // Uses the _set form so that main_vol survives the mute and can be restored.
    r |= krv500_d3_main_volume_set(dev, 0);
    if (!wait_ms(dev, 200)) return kNoDevice;
    return r;
  }
  r |= main_mute_remove(dev, KRV500_MAIN_MUTE_EFFECT);
  r |= six_mute_remove(dev, KRV500_SIX_MUTE_EFFECT);
  // Besides restoring the level, this applies any compensation or attenuation that the caller
  // changed while muted.
  r |= krv500_d3_main_volume(dev, dev->main_vol);
  return r;
}

// Zeroes all six outputs, or sets each pair back to the gain of its stored crossover level, not to
// a fixed full level.
int krv500_d3_mutesix_control(krv500_d3_dev* dev, int on) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  int w[6] = {0, 0, 0, 0, 0, 0};
  if (!on) {
    w[0] = w[1] = xover_gain(dev->xover_front_level);
    w[2] = w[3] = xover_gain(dev->xover_rear_level);
    w[4] = w[5] = xover_gain(dev->xover_sw_level);
  }
  KRV_V(kTagVol, "mutesix front(0x%x), rear(0x%x), sw(0x%x)", w[0], w[2], w[4]);
  return d3_adsp_mutesix_on_off(dev->dsp, w);
}

// A mode whose writes failed part way: the chip is in neither mode, so the
// next mode, either one, is written whole (its unmutes included).
constexpr int kModeUnsettled = 0;

// Switches the output mode and records how far it got. Bits in main_mute and n_route_mute stand
// for other reasons to be silent, so the chip's mute is touched only when no other reason holds
// it.
int krv500_d3_audio_output_mode(krv500_d3_dev* dev, int mode) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  // Set before anything is written, because krv500_d3_main_volume picks its behaviour from
  // new_output_mode.
  dev->new_output_mode = mode;
  KRV_I(kTagVol, "set audio_output_mode to Current(%d)->New(%d)", dev->cur_output_mode, dev->new_output_mode);
  const bool changed = dev->cur_output_mode != dev->new_output_mode;
  int r = 0;
  switch (mode) {
    case kMode_MUTE:
      KRV_I(kTagVol, "set audio_output_mode to MUTE");
      if (dev->main_mute == 0 && changed) {
        int w = d3_adsp_mute_on_off(dev->dsp, kStream, 1);
        r |= w;
        // If the write failed the bit stays clear, so main_mute does not claim a mute that the
        // chip does not have.
        if (w == 0) dev->main_mute |= KRV500_MAIN_MUTE_OUTPUT_MODE;
      } else {
        dev->main_mute |= KRV500_MAIN_MUTE_OUTPUT_MODE;
      }
      if (dev->n_route_mute == 0 && changed && !(dev->subch_mask & 0x80)) r |= d3_adsp_mute_on_off(dev->dsp, kNav, 1);
      break;
    case kMode_NORMAL:
      KRV_I(kTagVol, "set audio_output_mode to NORMAL");
      if (changed) {
        // Skipped while bit 4 or 8 is set, since a main volume write would overwrite the phone
        // level in the preamp.
        if (!(dev->subch_mask & (4 | 8))) r |= krv500_d3_main_volume(dev, dev->main_vol);
        const bool was_mute = dev->cur_output_mode == kMode_MUTE || dev->cur_output_mode == kModeUnsettled;
        if (was_mute || dev->cur_output_mode == kMode_MAIN_MUTE) {
          int w = 0;
          // The stream is unmuted only if the output mode was the sole reason. With the mute key
          // also held, just this mode's bit is dropped and the chip stays muted.
          if (dev->main_mute == KRV500_MAIN_MUTE_OUTPUT_MODE) w = d3_adsp_mute_on_off(dev->dsp, kStream, 0);
          r |= w;
          if (w == 0) dev->main_mute &= ~KRV500_MAIN_MUTE_OUTPUT_MODE;
          if (!(dev->subch_mask & 0x80)) r |= krv500_d3_subch_volume_set(dev, kNav, dev->n_vol);
          if (was_mute && dev->n_route_mute == 0) r |= d3_adsp_mute_on_off(dev->dsp, kNav, 0);
        }
      }
      break;
    // Nothing is written for this mode, but it still becomes the current one, so later main volume
    // calls are capped at step 6.
    case kMode_DUCKING:
      KRV_I(kTagVol, "set audio_output_mode to DUCKING -> Not Support");
      break;
    case kMode_MAIN_DUCKING:
      KRV_I(kTagVol, "set audio_output_mode to Main DUCKING -> Not Support");
      break;
    case kMode_MAIN_MUTE:
      KRV_I(kTagVol, "set audio_output_mode to Main MUTE -> Not Support");
      break;
    default:
      break;
  }
  // A mode whose writes failed is not reached: asked again, it is written again.
  dev->cur_output_mode = r == 0 ? dev->new_output_mode : kModeUnsettled;
  return r;
}

// The high digit of function picks the channel or action and the low digit the operation, so 0x21
// adds the six-channel control mute and 0x20 removes it. attack and release matter only for 0x22.
int krv500_d3_audio_mute_control(krv500_d3_dev* dev, int function, int attack, int release) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "audio_mute_control - function(0x%x)_attack(%d)_release(%d)", (unsigned)function, attack, release);
  const int high = function & 0xF0;
  const int low = function & 0x0F;
  int r = 0;
  // Only the low byte carries the function: a value above 0xFF matches nothing.
  if (function < 0 || function > 0xFF) return 0;
  switch (high) {
    case 0x10:
      KRV_I(kTagVol, "audio_mute_control(Primary Channel) -> HDRadio Mute Off");
      r = main_mute_remove(dev, KRV500_MAIN_MUTE_HDRADIO);
      break;
    case 0x20:
      if (low == 0) r = six_mute_remove(dev, KRV500_SIX_MUTE_CONTROL);
      else if (low == 1) r = six_mute_add(dev, KRV500_SIX_MUTE_CONTROL);
      else if (low == 2) r = d3_adsp_stream_mute_set(dev->dsp, 0x7FF1, attack, release);
      break;
    case 0x30:
      KRV_I(kTagVol, "audio_mute_control(Navi Channel) -> Not Support");
      break;
    case 0x40:
      KRV_I(kTagVol, "audio_mute_control(Phone Channel) -> Not Support");
      break;
    case 0x50:
      if (dev->ta_mode == 2) {
        // Fades one step every 30 ms. From 5 to 10 this plays 6, 7, 8 and 9, and the call after
        // the loop sets 10. If fade_to is not above fade_from, the volume goes straight to
        // fade_to.
        for (int step = dev->fade_from + 1; step <= dev->fade_to - 1 && step <= 35; step++) {
          r |= krv500_d3_main_volume(dev, step);
          if (!wait_ms(dev, 30)) return kNoDevice;
        }
        r |= krv500_d3_main_volume(dev, dev->fade_to);
      }
      break;
    default:
      break;
  }
  return r;
}

int krv500_d3_rear_speaker_control(krv500_d3_dev* dev, int mode) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "krv500_d3_rear_speaker_control - mode(%d)", mode);
  // Must be stored first, as krv500_d3_balance_fader_cal reads it to decide whether the rear
  // outputs are on.
  dev->rear_speaker_mode = mode;
  if (mode == 0) {
    dev->vol_att_spk[2] = dev->vol_att_spk[3] = 255;
    if (dev->is_first_mode == 1) return 0;
  } else {
    krv500_d3_balance_fader_cal(dev, 0);
  }
  return krv500_d3_main_volume(dev, dev->main_vol);
}

// Sets subwoofer level and phase. Mode 0 turns both subwoofer outputs off and keeps the stored
// level and phase.
int krv500_d3_subwoofer_control(krv500_d3_dev* dev, int mode, int level, int phase) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "krv500_d3_subwoofer_control - mode(%d), level(%d), phase(%d)", mode, level, phase);
  dev->subwoofer_mode = mode;
  if (mode == 0) {
    dev->vol_att_spk[4] = dev->vol_att_spk[5] = 255;
    return krv500_d3_main_volume(dev, dev->main_vol);
  }
  if (level < 0 || level > 15) level = 0;
  dev->subwoofer_level = level;
  // Level 15 means no attenuation and level 0 means 15, so level 10 is stored as 5.
  dev->vol_att_spk[4] = dev->vol_att_spk[5] = 15 - level;
  if (dev->is_first_mode == 1) return 0;
  // Without a phase change no mute is needed, and a plain volume write applies the new
  // attenuation.
  if (phase == dev->subwoofer_phase) return krv500_d3_main_volume(dev, dev->main_vol);
  int r = krv500_d3_effect_mute_control(dev, 1);
  if (closing(dev)) return kNoDevice;  // the close ended its pause: nothing more is written
  int w = d3_adsp_sw_phase_control(dev->dsp, phase ? 0x800 : 0x7FF);
  if (w == 0) dev->subwoofer_phase = phase;  // a failed write is tried again next time
  r |= w;
  // The unmute also writes the main volume, which carries the new subwoofer attenuation.
  r |= krv500_d3_effect_mute_control(dev, 0);
  return r;
}

int krv500_d3_chime_level(krv500_d3_dev* dev, int level) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagVol, "krv500_d3_chime_level - level(%d)", level);
  // An out-of-range level is replaced by 3, the middle of the seven, and not rejected.
  if (level < 0 || level > 6) level = 3;
  dev->chime_level = level;
  return preamp_ext1(dev, kChime[level]);
}

}  // extern "C"
