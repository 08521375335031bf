// Source routing, sub-channel mixing, the amplifier and the chime.
#include "internal.h"

#include <cutils/properties.h>
#include <hu/devfile.h>

#include <cstring>
#include <fcntl.h>

namespace krv {
namespace {

// Routes audio for the board: a main source or a sub-channel is chosen by bit mask, the amplifier
// is brought up or down to suit, and the DSP stream is switched behind a mute. Amplifier state
// runs through dev->amp_status: 0 is off, 1 on, and 2 off by a main route with volume -2. Mixing a
// sub-channel on or off updates dev->subch_mask, then lets krv500_d3_route_subch_mute decide
// whether the main programme is muted, ducked or left playing. Each pause ends early once the
// board is closing, and the call then gives up with kNoDevice.
enum class AmpVariant { Chime, Sub, Main };

constexpr unsigned long kGpioRequest = 0x4010745A;

int gpio4_on(krv500_d3_dev* dev) { return krv500_d3_audio_gpio_control(dev, 4, 1); }

// Switch-on from "Standby"/off; `amp` is the "AMP" text read at the start.
int amp_switch_on(krv500_d3_dev* dev, const std::string& amp, AmpVariant v) {
  int r = 0;
  dev->amp_status = 1;
  // From "Standby" the amplifier passes through "Mute" for 150 ms before "Normal"; from another
  // state that step is skipped. The main route adds 100 ms of its own, so it waits 250 ms from
  // standby.
  if (amp == "Standby") {
    mixer_set(dev, "AMP", "Mute");
    if (!wait_ms(dev, 150)) return kNoDevice;
  }
  if (v == AmpVariant::Main && !wait_ms(dev, 100)) return kNoDevice;
  r |= preamp_ext_mix(dev, 1);
  mixer_set(dev, "AMP", "Normal");
  dev->preamp_status = 1;
  mixer_set(dev, "PRE_AMP", "Normal");
  if (!wait_ms(dev, 10)) return kNoDevice;
  // GPIO function 4 goes high last, once both controls read "Normal" and have had 10 ms. The
  // amp-off path in the main route takes it low again.
  gpio4_on(dev);
  switch (v) {
    case AmpVariant::Chime:
      KRV_I(kTagBoard, "Amp Control : Off -> On");
      break;
    case AmpVariant::Sub:
      KRV_I(kTagRoute, "Amp Control - Sub : Off -> On");
      break;
    case AmpVariant::Main:
      KRV_I(kTagRoute, "Amp Control - Main : Off -> On");
      break;
  }
  return r;
}

// Called when amp_status is already 1. Only an "AMP" control that reads "Mute" is brought back to
// "Normal"; with another text the hardware is left alone and 0 is returned.
int amp_reinit(krv500_d3_dev* dev, const std::string& amp, AmpVariant v) {
  KRV_I(kTagRoute, "Amp Control - Main : Already On");
  if (amp != "Mute") return 0;
  if (v == AmpVariant::Main) {
    KRV_I(kTagRoute, "Amp Control - Main : Re-Init");
    if (!wait_ms(dev, 100)) return kNoDevice;
  } else {
    KRV_I(kTagRoute, "Amp Control - Sub : Re-Init");
  }
  int r = preamp_ext_mix(dev, 1);
  mixer_set(dev, "AMP", "Normal");
  mixer_set(dev, "PRE_AMP", "Normal");
  if (!wait_ms(dev, 10)) return kNoDevice;
  gpio4_on(dev);
  return r;
}

// An unset property reads as "0", so callers can compare the text without a separate check for a
// missing key.
std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX];
  property_get(key, v, "0");
  return v;
}

// Settings the main route re-reads: defeat and the per-source MX modes.
void read_audio_setting(krv500_d3_dev* dev) {
  uint8_t rec[kRecordSize];
  memset(rec, 0, sizeof rec);
  // On failure dev keeps the defeat flag and modes of the last good read. A read cut short by a
  // close is not logged as an error.
  if (read_record(dev, rec, kTagRoute, nullptr) < 0) {
    if (!closing(dev)) KRV_E(kTagRoute, "read_audio_setting -> Fail!!!");
    return;
  }
  sanitize_record(rec, kTagRoute);
  dev->defeat = rec[109];
  int32_t* mx[7] = {&dev->mx_hd_fm, &dev->mx_hd_aux, &dev->mx_hd_dab, &dev->mx_hd_sxm,
                    &dev->mx_hd_hdmi, &dev->mx_hd_cmp, &dev->mx_hd_hd};
  // The pointers follow the byte order of the record: byte 136 is FM, 137 AUX, up to 142 for
  // mx_hd_hd, as in krv500_d3_config. With defeat set, all seven modes become 0 whatever the
  // record says.
  for (int i = 0; i < 7; i++) *mx[i] = dev->defeat ? 0 : rec[136 + i];
}

// What a main source needs from the DSP: one gain used for all three P channel arguments, the
// input number for the stream select, and the mode handed to krv500_d3_mx_hd.
struct MainSource {
  int gain;
  int source;
  int mx;
};

bool is_nav_minor(int minor) { return minor == 32 || minor == 128 || minor == 256; }
bool is_phone_minor(int minor) { return minor == 4 || minor == 8; }
// The sub-channels of the board, the unsupported TMU included.
bool listed_minor(int minor) { return minor == 16 || is_nav_minor(minor) || is_phone_minor(minor); }

// Boards with preamp_version 2 use the smooth variant of the same coefficient write; the arguments
// are the same.
int superposition(krv500_d3_dev* dev, int a, int b) {
  return dev->preamp_version == 2 ? d3_adsp_superposition_coef_db_n66_to_0_smooth(dev->dsp, kPhone, a, b)
                                  : d3_adsp_superposition_coef_db_n66_to_0(dev->dsp, kPhone, a, b);
}

}  // namespace
}  // namespace krv

using namespace krv;

extern "C" {

// Opens the control node for one request and closes it again on each path after a successful open.
// It is also called from inside other board calls, and such a nested call is refused as well once
// a close has begun.
int krv500_d3_audio_gpio_control(krv500_d3_dev* dev, int function, int value) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  int fd = hu_dev_open("/dev/ruv_misc_ctrl", O_RDWR);
  if (fd < 0) {
    KRV_E(kTagRoute, "ruv_misc_ctrl open failed!!");
    return -1;
  }
  KRV_I(kTagRoute, "audio gpio control - function(%d)_value(%d)", function, value);
  // Negative functions are no function at all, like those above 4.
  if (function < 0 || function > 4) {
    hu_dev_close(fd);
    return 0;
  }
  int32_t rec[4] = {value, 0, 0, 0};
  // The function number is added to the base request, so function 4 sends 0x4010745E. The range
  // check above keeps the sum within five requests.
  int r = hu_dev_ioctl(fd, kGpioRequest + (unsigned long)function, rec);
  if (r < 0) KRV_E(kTagRoute, "ruv_misc_ctrl ioctl failed!!");
  if (function == 3) dev->preamp_status = value;
  hu_dev_close(fd);
  return r;
}

int krv500_d3_chime(krv500_d3_dev* dev) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  std::string amp = mixer_get(dev, "AMP");
  // Only state 0 powers the amplifier up here. After a main route with volume -2 the state is 2,
  // and the chime is started without touching the amplifier.
  if (dev->amp_status == 0) amp_switch_on(dev, amp, AmpVariant::Chime);
  if (closing(dev)) return kNoDevice;
  return d3_adsp_chime_start(dev->dsp);
}

// Settles the amplifier first, then the TA and radio state, and last the stream itself. The upper
// half of mask picks the source and the lower half is only logged. With apply at 0 the route mute
// and the MX mode are left alone.
int krv500_d3_route_change_main(krv500_d3_dev* dev, int mask, int volume, int apply) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  // The unsigned cast keeps a mask with its top bit set from giving a negative source: 0x00040000
  // gives major 4, minor 0.
  const int major = (int)((uint32_t)mask >> 16);
  const int minor = mask & 0xFFFF;
  const std::string amp = mixer_get(dev, "AMP");
  read_audio_setting(dev);
  if (closing(dev)) return kNoDevice;
  KRV_I(kTagRoute, "Amp Control vol = %d", volume);

  // Volume -2 asks for the amplifier to go off. The volume and the external mix go down before
  // "AMP" is muted, and "PRE_AMP" follows 100 ms later.
  if (volume == -2) {
    if (dev->amp_status == 1) {
      if (dev->preamp_status == 1) {
        krv500_d3_main_volume_set(dev, 0);
        preamp_ext_mix(dev, 0);
      }
      mixer_set(dev, "AMP", "Mute");
      krv500_d3_audio_gpio_control(dev, 4, 0);
      if (!wait_ms(dev, 100)) return kNoDevice;
      mixer_set(dev, "PRE_AMP", "Mute");
      KRV_I(kTagRoute, "Amp Control - Main : On -> Off");
    } else {
      KRV_I(kTagRoute, "Amp Control - Main : Already Off");
    }
    dev->amp_status = dev->preamp_status = 2;
  } else if (dev->amp_status == 1) {
    amp_reinit(dev, amp, AmpVariant::Main);
  } else if (major != 0) {
    // Reached from state 0 or 2, so a real source also wakes an amplifier that volume -2 had
    // switched off.
    amp_switch_on(dev, amp, AmpVariant::Main);
  } else {
    KRV_I(kTagRoute, "Amp Control - Main : Mute(Off)");
    dev->amp_status = dev->preamp_status = 0;
  }
  if (closing(dev)) return kNoDevice;

  dev->cur_major = major;
  bool fade = false;
  const std::string ta = prop("sys.media.radio.ta");
  if (ta == "2") {
    KRV_I(kTagRoute, "Enter TA Mode");
    dev->ta_mode = 2;
    // A fade is made only when the source stays the same. krv500_d3_config sets prev_major to -1,
    // which no mask can produce, so the first route after it takes the full switch.
    if (dev->prev_major == dev->cur_major) {
      dev->fade_to = volume;
      dev->fade_from = dev->main_vol;
      fade = true;
    }
  } else if (ta == "1") {
    KRV_I(kTagRoute, "Exit TA Mode");
    dev->ta_mode = 1;
    fade = dev->prev_major == dev->cur_major;
  } else {
    dev->ta_mode = 0;
  }
  dev->prev_major = dev->cur_major;

  bool fm;
  const bool fm_region = dev->vol_comp_region == 7 || dev->vol_comp_region == 9;
  if (prop("sys.media.radio.type") == "1") {
    KRV_I(kTagRoute, "Change Radio -> FM or FM_TA");
    dev->vol_comp_radio = fm_region ? 6 : 0;
    fm = true;
  } else {
    KRV_I(kTagRoute, "Change Radio -> AM or NONE");
    dev->vol_comp_radio = 0;
    fm = false;
  }
  KRV_I(kTagRoute, "set route main change source major(0x%x), minor(0x%x)", (unsigned)major, (unsigned)minor);

  MainSource src{};
  switch (major) {
    case 0: {
      // Source 0 means no source: the route mute is added and stays on when the call returns. A
      // later full route with apply set removes it.
      int r = main_mute_add(dev, KRV500_MAIN_MUTE_ROUTE);
      if (!wait_ms(dev, 200)) return kNoDevice;
      r |= d3_ll_stream_source_select(dev->dsp, kStream, 2);
      return r;
    }
    case 8:
    case 16:
    case 32:
      // These sources leave the stream as it is, but the amplifier, TA and radio state above have
      // already been updated.
      return 0;
    case 1:
      if (fm)
        src = {fm_region ? 480 : 484, 0, dev->vol_comp_region == 8 ? 0 : dev->mx_hd_fm};
      else
        src = {655, 0, 0};
      break;
    case 2:
      src = {554, dev->preamp_version == 2 ? 24 : 28, dev->mx_hd_cmp};
      break;
    case 4:
      KRV_I(kTagRoute, "Change for AUX(0x%x)", (unsigned)dev->hw_id);
      src = {dev->hw_id > 200 ? 836 : 1962, 8, dev->mx_hd_aux};
      break;
    case 64:
      src = {554, 19, dev->mx_hd_dab};
      break;
    case 128:
      src = {1639, 10, dev->mx_hd_sxm};
      break;
    case 256:
      src = {554, 21, 0};
      break;
    case 512:
      src = {561, 29, dev->mx_hd_hdmi};
      break;
    default:
      errno = EINVAL;
      return kInvalid;
  }

  // The source has not changed, so the volume moves without the mute, source select and gain of
  // the full switch.
  if (fade) {
    int r = 0;
    if (dev->ta_mode == 2) {
      // Steps above the table's last one would only be refused.
      for (int step = dev->main_vol + 1; step <= volume - 1 && step <= 35; step++) {
        r |= krv500_d3_main_volume(dev, step);
        if (!wait_ms(dev, 30)) return kNoDevice;
      }
      r |= krv500_d3_main_volume(dev, volume);
    } else if (volume >= dev->main_vol) {
      r |= krv500_d3_main_volume(dev, volume);
    } else {
      // Falls three steps at a time: from 20 to 12 it writes 17 and 14, then the final call writes
      // exactly 12.
      for (int step = dev->main_vol - 3; step > volume; step -= 3) {
        r |= krv500_d3_main_volume(dev, step);
        if (!wait_ms(dev, 30)) return kNoDevice;
      }
      r |= krv500_d3_main_volume(dev, volume);
    }
    return r;
  }

  // Results are OR-ed together, so a negative one keeps the total negative, but the value need not
  // be a single code: -19 | -22 gives -17. Callers should test the sign only.
  int r = 0;
  if (apply) r |= main_mute_add(dev, KRV500_MAIN_MUTE_ROUTE);
  if (!wait_ms(dev, 200)) return kNoDevice;
  // The volume is at 0 while input and gain change, which also covers a call with apply at 0,
  // where no mute was added. The new volume is written only after the new gain is in place.
  r |= krv500_d3_main_volume_set(dev, 0);
  r |= d3_ll_stream_source_select(dev->dsp, kStream, src.source);
  r |= d3_adsp_P_channel_gain_scaler(dev->dsp, src.gain, src.gain, src.gain);
  if (apply) r |= krv500_d3_mx_hd(dev, src.mx, 0);
  r |= krv500_d3_main_volume(dev, volume);
  if (!wait_ms(dev, 100)) return kNoDevice;
  // The stream becomes audible here only if the route was the last mute reason; otherwise just
  // this reason is dropped.
  if (apply) r |= main_mute_remove(dev, KRV500_MAIN_MUTE_ROUTE);
  return r;
}

int krv500_d3_route_subch_mute(krv500_d3_dev* dev) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  KRV_I(kTagRoute, "set mute by sub_ch(0x%x) mixing_mode(%d) ducking_mode(%d) six_channel_mute(0x%x)",
        (unsigned)dev->subch_mask, dev->mixing_mode, dev->ducking_mode, (unsigned)dev->six_channel_mute);
  const int m = dev->subch_mask;
  int r = 0;
  // These four channels silence the main programme regardless of mixing_mode, and they win over
  // 0x20 when both are active.
  if (m & (0x8 | 0x4 | 0x80 | 0x100)) {
    dev->ducking_mode = 0;
    return six_mute_add(dev, KRV500_SIX_MUTE_SUBCH);
  }
  if (m & 0x20) {
    // For 0x20 alone, mode 1 mutes the main programme, mode 2 lets it play at its own volume, and
    // mode 3 plays it at no more than 6. Other modes are refused with EINVAL.
    switch (dev->mixing_mode) {
      case 1:
        dev->ducking_mode = 0;
        return six_mute_add(dev, KRV500_SIX_MUTE_SUBCH);
      case 2:
        if (dev->ducking_mode > 0) {
          dev->ducking_mode = 0;
          r |= krv500_d3_main_volume(dev, dev->main_vol);
        }
        return r | six_mute_remove(dev, KRV500_SIX_MUTE_SUBCH);
      case 3:
        dev->ducking_mode += 1;
        // A main volume of 6 or less is not raised: 20 goes down to 6, while 4 stays at 4.
        if (dev->main_vol > 6) r |= krv500_d3_main_volume_set(dev, 6);
        return r | six_mute_remove(dev, KRV500_SIX_MUTE_SUBCH);
      default:
        errno = EINVAL;
        return kInvalid;
    }
  }
  r |= six_mute_remove(dev, KRV500_SIX_MUTE_SUBCH);
  // ducking_mode works as a count. From 2 it drops to 1 and the main volume stays low; from 1 it
  // drops to 0 and main_vol is written back.
  if (dev->ducking_mode > 0) dev->ducking_mode--;
  if (dev->ducking_mode == 0) r |= krv500_d3_main_volume(dev, dev->main_vol);
  return r;
}

// Takes one sub-channel per call: listed_minor compares whole values, so a combination such as
// 0x24 is refused. The channel is muted, its source switched and its volume set, and only then is
// it unmuted.
int krv500_d3_route_subch_mixon(krv500_d3_dev* dev, int mask, int volume) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  const int minor = mask & 0xFFFF;
  // Unknown minors (the -1 mask of an unknown channel too) never reach the mask.
  if (mask == -1 || !listed_minor(minor)) {
    KRV_E(kTagRoute, "set route subch mixon minor(0x%x) -> unknown", (unsigned)mask);
    errno = EINVAL;
    return kInvalid;
  }
  dev->subch_mask |= minor;
  const std::string amp = mixer_get(dev, "AMP");
  if (dev->amp_status == 0) {
    amp_switch_on(dev, amp, AmpVariant::Sub);
  } else if (dev->amp_status == 2) {
    // In state 2 only channel 0x100 may wake the amplifier, and only with the power status at "2".
    // The others go on to the routing with the amplifier still off.
    if (minor == 0x100) {
      const std::string power = prop("sys.media.power.status");
      KRV_I(kTagRoute, "Amp Control - Current Power Status(%s)", power.c_str());
      if (power == "2") amp_switch_on(dev, amp, AmpVariant::Sub);
    }
  } else if (dev->amp_status == 1) {
    amp_reinit(dev, amp, AmpVariant::Sub);
  }
  if (closing(dev)) return kNoDevice;
  KRV_I(kTagRoute, "set route subch mixon minor(0x%x)->total(0x%x), vol(%d)", (unsigned)minor,
        (unsigned)dev->subch_mask, volume);
  switch (minor) {
    case 16:
      KRV_D(kTagRoute, "TMU -> Not Support!!!");
      return 0;
    case 32:
      // Channels 0x20, 0x80 and 0x100 share one DSP stream. 0x80 outranks 0x100, which outranks
      // 0x20; the lower one keeps its bit in subch_mask but does not take the stream.
      if (dev->subch_mask & (0x80 | 0x100)) {
        KRV_I(kTagRoute, "Already subch SPDIF Playing!!!");
        return 0;
      }
      break;
    case 256:
      if (dev->subch_mask & 0x80) {
        KRV_I(kTagRoute, "Already subch SPDIF Playing!!!");
        return 0;
      }
      break;
    default:
      break;
  }
  const bool nav = is_nav_minor(minor);
  int r = 0;
  // While the output mode is MUTE and 0x80 is not mixed in, the stream's mute belongs to that
  // mode, so neither the mute before the switch nor the unmute after it is written.
  auto nav_held = [&] { return dev->new_output_mode == kMode_MUTE && !(dev->subch_mask & 0x80); };
  if (nav) {
    if (!nav_held()) r |= d3_adsp_mute_on_off(dev->dsp, kNav, 1);
    dev->n_route_mute = 1;
  } else {
    r |= d3_adsp_mute_on_off(dev->dsp, kPhone, 1);
    dev->t_route_mute = 1;
  }
  const int settle = minor == 4 ? 200 : minor == 8 ? 100 : 10;
  const int after = nav ? 10 : 100;
  if (!wait_ms(dev, settle)) return kNoDevice;
  // Runs after the new bit is in subch_mask and while the channel is muted, so the main programme
  // is muted or ducked before the sub-channel is heard.
  r |= krv500_d3_route_subch_mute(dev);
  r |= d3_ll_stream_source_select(dev->dsp, nav ? kNav : kPhone, nav ? 22 : 41);
  r |= krv500_d3_subch_volume(dev, mask, volume);
  if (!nav) {
    r |= superposition(dev, 2048, 0);
  } else if (dev->new_output_mode == kMode_DUCKING && !(dev->subch_mask & 0x80) && dev->n_vol > 6) {
    // Comes after the normal volume write so that the ducked level of 6 is the one that stays.
    r |= krv500_d3_subch_volume_set(dev, kNav, 6);
  }
  if (!wait_ms(dev, after)) return kNoDevice;
  if (nav) {
    if (!nav_held()) r |= d3_adsp_mute_on_off(dev->dsp, kNav, 0);
    dev->n_route_mute = 0;
  } else {
    r |= d3_adsp_mute_on_off(dev->dsp, kPhone, 0);
    dev->t_route_mute = 0;
  }
  return r;
}

int krv500_d3_route_subch_mixoff(krv500_d3_dev* dev, int mask) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  const int minor = mask & 0xFFFF;
  if (mask == -1 || !listed_minor(minor)) {
    KRV_E(kTagRoute, "set route subch mixoff minor(0x%x) -> unknown", (unsigned)mask);
    errno = EINVAL;
    return kInvalid;
  }
  dev->subch_mask &= ~minor;
  KRV_I(kTagRoute, "set route subch mixoff minor(0x%x)->remain(0x%x)", (unsigned)minor, (unsigned)dev->subch_mask);
  int r = 0;
  // Of the three channels on this stream, only the end of 0x80 mutes it, and only when neither of
  // the others remains and the output mode is not already MUTE.
  if (!(dev->subch_mask & (0x20 | 0x80 | 0x100)) && dev->new_output_mode != kMode_MUTE && minor == 0x80) {
    r |= d3_adsp_mute_on_off(dev->dsp, kNav, 1);
    dev->n_route_mute = 1;
  }
  // Tests what remains, not what was removed, so switching off 0x20 also writes this mute when no
  // phone channel is active.
  if (!(dev->subch_mask & (0x4 | 0x8 | 0x10))) {
    r |= d3_adsp_mute_on_off(dev->dsp, kPhone, 1);
    r |= superposition(dev, 0, 0);
    dev->t_route_mute = 1;
  }
  r |= krv500_d3_route_subch_mute(dev);
  return r;
}

}  // extern "C"
