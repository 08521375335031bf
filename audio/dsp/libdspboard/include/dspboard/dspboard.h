#pragma once
// Audio policy of the board: one state record for the DSP, the
// pre-amplifier and the amplifier mixer controls, turning volume steps, tone
// indices and routing masks into chip writes. One thread makes the calls;
// the state has no lock. Results are 0, the OR of the write results, or -22.
// A close from another thread waits for the call in progress, which stops at
// its next pause and answers -19; a call that starts meanwhile answers -19
// (void calls do nothing, the mixer's answer null or -2).
#include <dspchip/dspchip.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mixer;

typedef struct krv500_mixer {
  struct mixer* mixer;
} krv500_mixer;

typedef struct krv500_d3_dev {
  d3_handle* dsp;
  preamp_handle* preamp;  // NULL when the pre-amplifier was not opened
  krv500_mixer* mixer;
  int32_t debug;
  int32_t cur_major;
  int32_t prev_major;
  int32_t subch_mask;
  int32_t main_vol;
  int32_t n_vol;
  int32_t t_vol;
  int32_t fade_from, fade_to;
  int32_t mixing_mode;
  int32_t ducking_mode;
  int32_t rear_gear_mixing_mode;
  int32_t ta_mode;
  int32_t six_channel_mute;
  int32_t main_mute;
  int32_t n_route_mute;
  int32_t t_route_mute;
  int32_t cur_output_mode, new_output_mode;
  int32_t amp_status;
  int32_t preamp_status;
  int32_t hw_id;
  int32_t is_first_mode;
  int32_t bass, mid, treble;
  int32_t balance_index, fader_index;
  int32_t rear_speaker_mode;
  int32_t subwoofer_mode, subwoofer_level, subwoofer_phase;
  int32_t chime_level;
  int32_t balance_left, balance_right, fader_front, fader_rear;
  int32_t vol_att_spk[6];  // fl, fr, rl, rr, swl, swr; 255 = output off
  int32_t vol_comp_mx;
  int32_t vol_comp_eq;
  int32_t vol_comp_eq_level;
  int32_t vol_comp_radio;
  int32_t vol_comp_region;
  int32_t defeat;
  int32_t xover_front, xover_rear, xover_sw;
  int32_t xover_front_level, xover_rear_level, xover_sw_level;
  int32_t mx_hd;
  int32_t mx_hd_fm, mx_hd_aux, mx_hd_dab, mx_hd_sxm, mx_hd_hdmi, mx_hd_cmp, mx_hd_hd;
  int32_t peq_preset, peq_user_preset;
  int32_t peq_preset_bass, peq_preset_mid, peq_preset_treble, peq_preset_bandext;
  int32_t preamp_version;
  int32_t hdradio_feature;
} krv500_d3_dev;

// Mute reasons.
enum {
  KRV500_MAIN_MUTE_ROUTE = 0x1,
  KRV500_MAIN_MUTE_EFFECT = 0x10,
  KRV500_MAIN_MUTE_KEY = 0x100,
  KRV500_MAIN_MUTE_OUTPUT_MODE = 0x1000,
  KRV500_MAIN_MUTE_HDRADIO = 0x10000,
  KRV500_SIX_MUTE_SUBCH = 0x1,
  KRV500_SIX_MUTE_EFFECT = 0x10,
  KRV500_SIX_MUTE_CONTROL = 0x100,
};

// ---- State, settings store, mixer ----
krv500_d3_dev* krv500_d3_open(const char* path, int card, int debug);
void krv500_d3_close(krv500_d3_dev* dev);
void krv500_d3_config(krv500_d3_dev* dev);
void krv500_d3_view(krv500_d3_dev* dev);
int krv500_dirana_check_initialized(krv500_d3_dev* dev, int* initialized);
void krv500_debug_level(krv500_d3_dev* dev, int level);
// For an owner that keeps the chip holding what its clients asked for.
// Transfers the DSP or the pre-amplifier refused since the board was opened
// (a running count), or -19.
int krv500_d3_refused_transfers(krv500_d3_dev* dev);
// One read of the mark krv500_dirana_check_initialized leaves on the chip
// (the run-check request word, which the chip's power-on clears): 1 the
// chip still holds it, 0 the chip started afresh since, negative: no answer
// (-19 once the close began).
int krv500_d3_chip_check(krv500_d3_dev* dev);
// The first half of a close, for an owner whose own calls must leave before
// the record goes: the calls in progress stop at their next pause and answer
// -19, calls that start from now on are refused as in a close; the record
// stays until krv500_d3_close, which must still follow.
void krv500_d3_shutdown(krv500_d3_dev* dev);
krv500_mixer* krv500_alsa_mixer_open(int card);
void krv500_alsa_mixer_close(krv500_mixer* m);
const char* krv500_alsa_mixer_get_val(krv500_mixer* m, const char* control);
int krv500_alsa_mixer_set_val(krv500_mixer* m, const char* control, const char* value);
int save_peq_band(int band, const uint8_t* block);

// ---- Volume, balance, fader, mutes ----
int krv500_d3_main_volume(krv500_d3_dev* dev, int step);
int krv500_d3_main_volume_set(krv500_d3_dev* dev, int step);
int krv500_d3_balance(krv500_d3_dev* dev, int b);
int krv500_d3_fader(krv500_d3_dev* dev, int f);
int krv500_d3_balance_fader_cal(krv500_d3_dev* dev, int apply);
int krv500_d3_subch_volume(krv500_d3_dev* dev, int mask, int step);
int krv500_d3_subch_volume_set(krv500_d3_dev* dev, int channel, int step);
int krv500_d3_mute(krv500_d3_dev* dev, int on);
int krv500_d3_effect_mute_control(krv500_d3_dev* dev, int on);
int krv500_d3_mutesix_control(krv500_d3_dev* dev, int on);
int krv500_d3_audio_output_mode(krv500_d3_dev* dev, int mode);
int krv500_d3_audio_mute_control(krv500_d3_dev* dev, int function, int attack, int release);
int krv500_d3_rear_speaker_control(krv500_d3_dev* dev, int mode);
int krv500_d3_subwoofer_control(krv500_d3_dev* dev, int mode, int level, int phase);
int krv500_d3_chime_level(krv500_d3_dev* dev, int level);

// ---- Tone, equaliser, crossover, delays, MX ----
int krv500_d3_main_tone_bass(krv500_d3_dev* dev, int level);
int krv500_d3_main_tone_mid(krv500_d3_dev* dev, int level);
int krv500_d3_main_tone_treble(krv500_d3_dev* dev, int level);
int krv500_d3_peq_preset(krv500_d3_dev* dev, int preset);
int krv500_d3_peq_band(krv500_d3_dev* dev, int band, double fc, int q, int level, int group);
int krv500_d3_peq_volume(krv500_d3_dev* dev, int apply);
int krv500_d3_cross_over(krv500_d3_dev* dev, int front, int rear, int sub);
int krv500_d3_delay_lines(krv500_d3_dev* dev, int fl, int fr, int rl, int rr, int swl, int swr);
int krv500_d3_mx_hd(krv500_d3_dev* dev, int mode, int effect);

// ---- Routing, mixing, amplifier ----
int krv500_d3_route_change_main(krv500_d3_dev* dev, int mask, int volume, int apply);
int krv500_d3_route_subch_mixon(krv500_d3_dev* dev, int mask, int volume);
int krv500_d3_route_subch_mixoff(krv500_d3_dev* dev, int mask);
int krv500_d3_route_subch_mute(krv500_d3_dev* dev);
int krv500_d3_audio_gpio_control(krv500_d3_dev* dev, int function, int value);
int krv500_d3_chime(krv500_d3_dev* dev);

#ifdef __cplusplus
}
#endif
