// Feature operations: fixed DSP addresses and command codes per audio feature.
#include "internal.h"

#include <climits>
#include <cmath>

namespace {

using d3::trace;
using d3::unsupported;

// Translates audio features into writes at fixed DSP addresses. An operation typically traces its
// name, maps a stream, channel or band id to an address, rejects what it does not know, and then
// writes single words through put, a code through command, or a coefficient block through
// d3::upload_words. Sequences OR their results and carry on after a failure, so a failed result
// can still mean that part of the state was written. Several operations share cells, and there the
// last writer wins. The pre-amplifier writes near the end send a register byte with its data
// instead and report positive error numbers.
constexpr uint32_t kCommand = 0xF40093;
constexpr int kStreamPrimary = 32, kStreamSecondary = 40, kStreamThird = 64;
constexpr int kNav = 0xAC00, kPhone = 0xAC01;
constexpr int kSixRamp = 0x7FF1, kMix3 = 0x7FF3;
constexpr int kFront = 0x7FFA, kRear = 0x7FFB, kSub = 0x7FFC, kAllSix = 0x7FFD;
// Largest positive 12-bit value; a mute cell holds this when open and 0 when muted.
constexpr int kOpen = 0x7FF;

// The chip needs a pause between some writes of a sequence. A close ends
// it; the writes after it are then refused.
void pause5(d3_handle* h) { d3::pause(h, 5); }

// The address decides the width: 0xF44xxx cells have bits 12-15 non-zero and take 16-bit words,
// while 0xF40xxx cells take 24-bit words.
int put(d3_handle* h, uint32_t addr, int value) { return d3_i2c_write_mem_one(h, addr, value); }
int command(d3_handle* h, int code) { return d3_i2c_write_mem_one(h, kCommand, code); }

// Address of `id` among three streams, or 0.
uint32_t by_stream(int id, uint32_t a32, uint32_t a40, uint32_t a64) {
  // Callers read 0 as an unknown stream, so a real address passed in must not be 0.
  switch (id) {
    case kStreamPrimary: return a32;
    case kStreamSecondary: return a40;
    case kStreamThird: return a64;
    default: return 0;
  }
}

// Serves both the LPF and the HPF entry points with the same targets: the coefficients decide the
// kind of filter, and a later upload to a slot replaces the earlier one. Slots lie ten words
// apart, the length of one block.
int voice_filter(d3_handle* h, int channel, int second, const int* block10) {
  uint32_t target;
  if (channel == kNav) target = second ? 0x660 : 0x656;
  else if (channel == kPhone) target = second ? 0x674 : 0x66A;
  else return unsupported();
  return d3::upload_words(h, target, block10, 10);
}

// Fills four consecutive cells as a, a, b, b. The smooth variant differs only in its base
// addresses, each 0x5D3 above the direct one (0xF4410B + 0x5D3 = 0xF446DE).
int superposition(d3_handle* h, int id, int a, int b, uint32_t nav, uint32_t phone, uint32_t mix3) {
  uint32_t base;
  if (id == kNav) base = nav;
  else if (id == kPhone) base = phone;
  else if (id == kMix3) base = mix3;
  else return unsupported();
  int r = put(h, base, a);
  r |= put(h, base + 1, a);
  r |= put(h, base + 2, b);
  r |= put(h, base + 3, b);
  return r;
}

}  // namespace

extern "C" {

// ---- Scalers ----

int d3_adsp_P_paraeq_scaler(d3_handle* h, int a, int b, int c) {
  D3_CALL(h);
  trace(h, "d3_adsp_P_paraeq_scaler");
  int r = put(h, 0xF4406F, a);
  r |= put(h, 0xF44070, b);
  // c fills two neighbouring cells, so they cannot be set apart through this call.
  r |= put(h, 0xF44071, c);
  r |= put(h, 0xF44072, c);
  return r;
}

// Uses words 0-4 of a 12-word record; d3_adsp_P_post_scaler takes words 5-11. The cells 0xF4406F
// and 0xF44070 are also written by d3_adsp_P_paraeq_scaler, and 0xF440A5 by d3_adsp_peq_volume.
int d3_adsp_P_pre_scaler(d3_handle* h, const int* w) {
  D3_CALL(h);
  trace(h, "d3_adsp_P_pre_scaler");
  if (!w) return d3::invalid();
  int r = put(h, 0xF40050, w[0]);
  // The pause gives no result to collect; if a close cuts it short, the refusal of the next write
  // shows up in r.
  pause5(h);
  r |= put(h, 0xF440A5, w[1]);
  pause5(h);
  r |= put(h, 0xF4406F, w[2]);
  r |= put(h, 0xF44070, w[3]);
  pause5(h);
  r |= put(h, 0xF440A2, w[4]);
  return r;
}

int d3_adsp_P_post_scaler(d3_handle* h, const int* w) {
  D3_CALL(h);
  trace(h, "d3_adsp_P_post_scaler");
  if (!w) return d3::invalid();
  // The record's last word goes out first, to a 24-bit cell; the words after it go to 16-bit
  // cells.
  int r = put(h, 0xF4004D, w[11]);
  pause5(h);
  r |= put(h, 0xF44073, w[5]);
  r |= put(h, 0xF44074, w[6]);
  pause5(h);
  r |= put(h, 0xF44088, w[7]);
  r |= put(h, 0xF44089, w[8]);
  r |= put(h, 0xF4408A, w[9]);
  r |= put(h, 0xF4408B, w[10]);
  return r;
}

// Sets each left and right pair to one value. The first four cells are the ones
// d3_adsp_P_post_scaler fills from words 7-10, so whichever runs later decides them.
int d3_adsp_P_channel_gain_scaler(d3_handle* h, int front, int rear, int sub) {
  D3_CALL(h);
  trace(h, "d3_adsp_P_channel_gain_scaler");
  const uint32_t addrs[6] = {0xF44088, 0xF44089, 0xF4408A, 0xF4408B, 0xF4408C, 0xF4408D};
  const int values[6] = {front, front, rear, rear, sub, sub};
  return d3_i2c_write_mem_many(h, 6, addrs, values);
}

int d3_adsp_N_T_post_scaler(d3_handle* h, int which, const int* rec2) {
  D3_CALL(h);
  trace(h, "d3_adsp_N_T_post_scaler");
  if (!rec2) return d3::invalid();
  // One call writes one cell: which picks both the address and the word of rec2, and the other
  // word is ignored.
  return which == 0 ? put(h, 0xF440BE, rec2[0]) : put(h, 0xF440C3, rec2[1]);
}

// ---- Tone, loudness and equaliser ----

int d3_adsp_treble_bandpass_coef(d3_handle* h, const int* block5) {
  D3_CALL(h);
  trace(h, "d3_adsp_treble_bandpass_coef");
  return d3::upload_words(h, 0x3B7, block5, 5);
}

// The eight words end just below the treble block (0x3AF + 8 = 0x3B7), so a longer block here
// would overwrite it.
int d3_adsp_bass_peaking_coef(d3_handle* h, const int* block8) {
  D3_CALL(h);
  trace(h, "d3_adsp_bass_peaking_coef");
  return d3::upload_words(h, 0x3AF, block8, 8);
}

int d3_adsp_stream_tone_bass_control(d3_handle* h, int stream, const int* block11) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_tone_bass_control");
  uint32_t target = by_stream(stream, 0x624, 0x641, 0x686);
  if (!target) return unsupported();
  return d3::upload_words(h, target, block11, 11);
}

// Replaces just the gain of a loaded bass block: the address ends in the block's target plus 10
// (0x624 + 10 = 0x62E), the place of its eleventh word. A later d3_adsp_stream_tone_bass_control
// sets that word again.
int d3_adsp_stream_tone_bass_gain_db_n14_to_24(d3_handle* h, int stream, int word) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_tone_bass_gain_db_n14_to_24");
  uint32_t addr = by_stream(stream, 0xF4462E, 0xF4464B, 0xF44690);
  if (!addr) return unsupported();
  return put(h, addr, word);
}

int d3_adsp_stream_tone_mt_control(d3_handle* h, int stream, int treble, const int* rec13) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_tone_mt_control");
  // The ones only test whether the stream is known, so an unknown stream is reported as
  // unsupported even when rec13 is null.
  if (!by_stream(stream, 1, 1, 1)) return unsupported();
  if (!rec13) return d3::invalid();
  // The record holds both parts: words 0-6 go to the first target, words 7-12 to the treble
  // target.
  if (!treble) return d3::upload_words(h, by_stream(stream, 0x61C, 0x639, 0x67E), rec13, 7);
  return d3::upload_words(h, by_stream(stream, 0x62F, 0x64C, 0x691), rec13 + 7, 6);
}

// The record order is not the address order: w[3] and w[2] go to the first two cells, which
// d3_adsp_stream_loudness also writes, while w[0] and w[1] go to separate cells.
int d3_adsp_independent_bass_treble_boost_coef(d3_handle* h, const int* w) {
  D3_CALL(h);
  trace(h, "d3_adsp_independent_bass_treble_boost_coef");
  if (!w) return d3::invalid();
  int r = put(h, 0xF443BE, w[3]);
  r |= put(h, 0xF443BF, w[2]);
  r |= put(h, 0xF443C6, w[0]);
  r |= put(h, 0xF443CD, w[1]);
  return r;
}

int d3_adsp_stream_loudness(d3_handle* h, const int* w) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_loudness");
  if (!w) return d3::invalid();
  // w[3] comes first, high byte first, so the two cells get the same words as in the independent
  // boost, but in one array write. w[0] and w[1] are not used here.
  const uint8_t bytes[4] = {(uint8_t)(w[3] >> 8), (uint8_t)w[3], (uint8_t)(w[2] >> 8), (uint8_t)w[2]};
  return d3_i2c_write_mem_array(h, 0xF443BE, bytes, 4);
}

int d3_adsp_loudness_dynamic_sw_off(d3_handle* h) {
  D3_CALL(h);
  trace(h, "d3_adsp_loudness_dynamic_sw_off");
  return put(h, 0xF40412, 0);
}

int d3_adsp_loudness_static_type(d3_handle* h, int type) {
  D3_CALL(h);
  trace(h, "d3_adsp_loudness_static_type");
  return command(h, type ? 188 : 186);
}

int d3_adsp_geq_band_control(d3_handle* h, int band, const int* rec11) {
  D3_CALL(h);
  trace(h, "d3_adsp_geq_band_control");
  // Entry 0 only fills the place of a band that does not exist; bands count from 1.
  static constexpr uint32_t kTargets[10] = {0, 0x365, 0x36C, 0x373, 0x37A, 0x37E, 0x384, 0x38B, 0x392, 0x396};
  if (band < 1 || band > 9) return unsupported();
  if (!rec11) return d3::invalid();
  // These four bands take four words from the tail of the record (7-10), the others seven words
  // from its head (0-6), so one record layout serves both kinds.
  const bool short_block = band == 4 || band == 5 || band == 8 || band == 9;
  if (short_block) return d3::upload_words(h, kTargets[band], rec11 + 7, 4);
  return d3::upload_words(h, kTargets[band], rec11, 7);
}

int d3_adsp_graphic_eq_on_off(d3_handle* h, int on) {
  D3_CALL(h);
  trace(h, "d3_adsp_graphic_eq_on_off");
  return command(h, on ? 220 : 222);
}

int d3_adsp_peq_volume(d3_handle* h, int a, int b) {
  D3_CALL(h);
  trace(h, "d3_adsp_peq_volume");
  int r = put(h, 0xF44085, a);
  r |= put(h, 0xF440A5, b);
  return r;
}

int d3_adsp_stream_voice_filter_LPF(d3_handle* h, int channel, int second, const int* block10) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_voice_filter_LPF");
  return voice_filter(h, channel, second, block10);
}

int d3_adsp_stream_voice_filter_HPF(d3_handle* h, int channel, int second, const int* block10) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_voice_filter_HPF");
  return voice_filter(h, channel, second, block10);
}

// ---- Delays, mixing, balance and fader ----

int d3_adsp_chan_delay_length(d3_handle* h, int channel, int samples) {
  D3_CALL(h);
  trace(h, "d3_adsp_chan_delay_length");
  // Reaches the first four of the six consecutive length cells; d3_adsp_delay_lines_control writes
  // all six.
  if (channel < 0 || channel > 3) return unsupported();
  int r = put(h, 0xF4072A + (uint32_t)channel, samples);
  // Each length write is followed by this one, here and in d3_adsp_delay_lines_control; keep the
  // pair together and in this order. The value is the largest positive 24-bit number.
  r |= put(h, 0xF40732, 0x7FFFFF);
  return r;
}

int d3_adsp_delay_lines_control(d3_handle* h, const uint8_t* idx6) {
  D3_CALL(h);
  trace(h, "d3_adsp_delay_lines_control");
  if (!idx6) return d3::invalid();
  // All indices are checked before the first write, so one bad index leaves every delay as it was.
  for (int i = 0; i < 6; i++)
    if (idx6[i] > 99) return d3::invalid();
  int r = 0;
  for (int i = 0; i < 6; i++) {
    // Samples at 44.1 kHz for idx tenths of a millisecond.
    const int samples = 441 * idx6[i] / 100 + 1;
    // Index 10, which is 1.0 ms, gives 4410 / 100 + 1 = 45 samples; 0 gives 1 and 99 gives 437, so
    // the length is never 0.
    r |= put(h, 0xF4072A + (uint32_t)i, samples);
    r |= put(h, 0xF40732, 0x7FFFFF);
  }
  return r;
}

int d3_adsp_superposition_coef_db_n66_to_0(d3_handle* h, int id, int a, int b) {
  D3_CALL(h);
  trace(h, "d3_adsp_superposition_coef_db_n66_to_0");
  return superposition(h, id, a, b, 0xF4410B, 0xF44111, 0xF44127);
}

int d3_adsp_superposition_coef_db_n66_to_0_smooth(d3_handle* h, int id, int a, int b) {
  D3_CALL(h);
  trace(h, "d3_adsp_superposition_coef_db_n66_to_0_smooth");
  return superposition(h, id, a, b, 0xF446DE, 0xF446E4, 0xF446FA);
}

// Only streams 32 and 40 have a balance pair here; stream 64 is refused although other operations
// accept it.
int d3_adsp_stream_balance_db_0_to_66(d3_handle* h, int stream, int left, int right) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_balance_db_0_to_66");
  uint32_t addr;
  if (stream == kStreamPrimary) addr = 0xF44067;
  else if (stream == kStreamSecondary) addr = 0xF440AC;
  else return unsupported();
  int r = put(h, addr, left);
  r |= put(h, addr + 1, right);
  return r;
}

int d3_adsp_fader_db_0_to_66(d3_handle* h, int front, int rear) {
  D3_CALL(h);
  trace(h, "d3_adsp_fader_db_0_to_66");
  int r = put(h, 0xF44065, front);
  r |= put(h, 0xF44066, rear);
  return r;
}

int d3_adsp_sw_phase_control(d3_handle* h, int word) {
  D3_CALL(h);
  trace(h, "d3_adsp_sw_phase_control");
  int r = put(h, 0xF440AA, word);
  r |= put(h, 0xF440AB, word);
  return r;
}

// ---- Mute, ramps and volumes ----

int d3_adsp_stream_mute_coef(d3_handle* h, int stream, const int* rec2) {
  // Writes the caller's words unchanged to cells that d3_adsp_stream_mute_set computes from times,
  // so for streams 32, 0xAC00 and 0xAC01 the later of the two calls decides the ramp.
  D3_CALL(h);
  trace(h, "d3_adsp_stream_mute_coef");
  uint32_t addr;
  switch (stream) {
    case kStreamPrimary: addr = 0xF40056; break;
    case kStreamSecondary: addr = 0xF40066; break;
    case kNav: addr = 0xF4006B; break;
    case kPhone: addr = 0xF40070; break;
    default: return unsupported();
  }
  if (!rec2) return d3::invalid();
  int r = put(h, addr, rec2[0]);
  r |= put(h, addr + 1, rec2[1]);
  return r;
}

// Takes the six-channel ramp id, which d3_adsp_stream_mute_coef refuses, but not stream 40, which
// that one accepts.
int d3_adsp_stream_mute_set(d3_handle* h, int id, int attack_ms, int release_ms) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_mute_set");
  uint32_t addr;
  switch (id) {
    case kStreamPrimary: addr = 0xF40056; break;
    case kNav: addr = 0xF4006B; break;
    case kPhone: addr = 0xF40070; break;
    case kSixRamp: addr = 0xF40059; break;
    default: return unsupported();
  }
  // A time of zero or less selects the default, 60 ms for attack and 600 ms for release, which
  // also keeps the divisions below away from zero.
  const double ta = attack_ms > 0 ? attack_ms / 1000.0 : 0.06;
  const double tr = release_ms > 0 ? release_ms / 1000.0 : 0.6;
  const double k = id == kSixRamp ? 3.2 : 1.6;
  // The step shrinks as the time grows: with k = 1.6 the default attack gives 1.6 / (0.06 *
  // 44100), about 0.000605 or 5072 in 24-bit form, and the tenfold release gives 507.
  int r = put(h, addr, d3_coef_q24(k / (ta * 44100.0)));
  r |= put(h, addr + 1, d3_coef_q24(k / (tr * 44100.0)));
  return r;
}

int d3_adsp_mute_on_off(d3_handle* h, int id, int on) {
  D3_CALL(h);
  trace(h, "d3_adsp_mute_on_off");
  uint32_t addr;
  int n;
  switch (id) {
    case kStreamPrimary: addr = 0xF4409B; n = 1; break;
    case kStreamSecondary: addr = 0xF440B8; n = 1; break;
    case kStreamThird: addr = 0xF440D9; n = 1; break;
    case kNav: addr = 0xF440C1; n = 1; break;
    case kPhone: addr = 0xF440C6; n = 1; break;
    case kFront: addr = 0xF4409C; n = 2; break;
    case kRear: addr = 0xF4409E; n = 2; break;
    case kSub: addr = 0xF440A0; n = 2; break;
    // The front, rear and sub pairs are slices of these six cells (0x9C, 0x9E and 0xA0 in the low
    // byte), so this id overrides the group mutes and the other way round.
    case kAllSix: addr = 0xF4409C; n = 6; break;
    default: return unsupported();
  }
  int words[6];
  for (int i = 0; i < n; i++) words[i] = on ? 0 : kOpen;
  return d3_i2c_write_mem_ext(h, addr, words, n);
}

// Writes the same six cells as the all-six id of d3_adsp_mute_on_off, but with a word per channel,
// so the caller supplies the mute and open values itself.
int d3_adsp_mutesix_on_off(d3_handle* h, const int* words6) {
  D3_CALL(h);
  trace(h, "d3_adsp_mutesix_on_off");
  return d3_i2c_write_mem_ext(h, 0xF4409C, words6, 6);
}

int d3_adsp_N_T_volume(d3_handle* h, int channel, int word) {
  D3_CALL(h);
  trace(h, "d3_adsp_N_T_volume");
  // The volume cell sits just before the one d3_adsp_N_T_post_scaler writes for the same pair
  // (0xF440BD and 0xF440BE, 0xF440C2 and 0xF440C3).
  if (channel == kNav) return put(h, 0xF440BD, word);
  if (channel == kPhone) return put(h, 0xF440C2, word);
  return unsupported();
}

int d3_adsp_stream_source_scale_db_n60_to_6p02(d3_handle* h, int id, int word) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_source_scale_db_n60_to_6p02");
  switch (id) {
    case kStreamPrimary: return put(h, 0xF4406D, word);
    case kStreamSecondary: return put(h, 0xF440C8, word);
    case kNav: return put(h, 0xF440C9, word);
    case kPhone: return put(h, 0xF440CA, word);
    default: return unsupported();
  }
}

int d3_adsp_stream_mainvol(d3_handle* h, int stream, const uint32_t* volume) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_mainvol");
  uint32_t addr = by_stream(stream, 0xF44084, 0xF440B6, 0xF440D7);
  if (!addr) return unsupported();
  if (!volume) return d3::invalid();
  const uint32_t v = *volume;
  // Splits the 32-bit volume into two 16-bit words, high half first: 0x12345678 is sent as 12 34
  // 56 78. One array write carries both halves.
  const uint8_t bytes[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  return d3_i2c_write_mem_array(h, addr, bytes, 4);
}

// ---- Chime, generators and modes ----

int d3_adsp_chime_start(d3_handle* h) {
  D3_CALL(h);
  trace(h, "d3_adsp_chime_start");
  return command(h, 138);
}

int d3_adsp_chime_enable(d3_handle* h, int on) {
  D3_CALL(h);
  trace(h, "d3_adsp_chime_enable");
  return command(h, on ? 148 : 236);
}

int d3_adsp_singen_on_off(d3_handle* h, int on) {
  D3_CALL(h);
  trace(h, "d3_adsp_singen_on_off");
  return command(h, on ? 156 : 158);
}

int d3_adsp_ale_on_off(d3_handle* h, int on) {
  D3_CALL(h);
  trace(h, "d3_adsp_ale_on_off");
  return command(h, on ? 264 : 266);
}

int d3_adsp_stream_channel_mode(d3_handle* h, int mode) {
  D3_CALL(h);
  trace(h, "d3_adsp_stream_channel_mode");
  // Every mode other than 1 and 2 falls back to code 112 rather than being refused.
  return command(h, mode == 1 ? 114 : mode == 2 ? 116 : 112);
}

// ---- MX effect ----

int d3_adsp_mx_plus_write_1word(d3_handle* h, int index, int mode) {
  D3_CALL(h);
  trace(h, "d3_adsp_mx_plus_write_1word");
  if (mode < 0 || mode > 3) {
    d3_print_error("d3_adsp_mx_plus_write_1word, Wrong mode : %d\n", mode);
    return d3::invalid();
  }
  if (index < 0 || index >= d3::kMxRecords) return d3::invalid();
  // A record pairs one address with four values, one per mode, which is why mode is checked before
  // it is used as an index.
  const d3::MxRecord& rec = d3::kMxTable[index];
  return d3_i2c_write_xmem_one(h, rec.addr, (int)rec.value[mode]);
}

int d3_adsp_mx_plus_write_5word(d3_handle* h, int index, int mode) {
  D3_CALL(h);
  trace(h, "d3_adsp_mx_plus_write_5word");
  if (mode < 0 || mode > 3) {
    d3_print_error("d3_adsp_mx_plus_write_5word, Wrong mode : %d\n", mode);
    return d3::invalid();
  }
  // The last allowed start still leaves five records to read, so the loop below stays inside the
  // table.
  if (index < 0 || index > d3::kMxRecords - 5) return d3::invalid();
  int words[5];
  for (int i = 0; i < 5; i++) words[i] = (int)d3::kMxTable[index + i].value[mode];
  // Only the first record's address is sent, so the five records must describe consecutive cells;
  // a table change that breaks such a run needs single writes instead.
  return d3_i2c_write_xmem_ext(h, d3::kMxTable[index].addr, words, 5);
}

int d3_adsp_mx_plus_publish(d3_handle* h) {
  D3_CALL(h);
  trace(h, "d3_adsp_mx_plus_publish");
  static const uint8_t kPublish[3] = {0xD0, 0x50, 0x02};
  return d3_i2c_write_one(h, kPublish, 3);
}

// Walks records 0 to 111 once each in ascending order, with pauses between groups, and publishes
// at the end. Single writes and runs of five alternate to fit the table, so a record added or
// moved there shifts the indices used here.
int d3_adsp_mx_plus_control(d3_handle* h, int mode) {
  D3_CALL(h);
  trace(h, "d3_adsp_mx_plus_control");
  if (mode < 0 || mode > 3) {
    d3_print_error("d3_adsp_mx_plus_control, Wrong mode : %d\n", mode);
    return d3::invalid();
  }
  // Writes are sequenced one by one: the chip sees them in this order.
  int r = 0;
  // Both helpers collect errors in r without stopping, so a failed write does not keep the later
  // records or the publish from being tried.
  auto one = [&](int i) { r |= d3_adsp_mx_plus_write_1word(h, i, mode); };
  auto five = [&](int i) { r |= d3_adsp_mx_plus_write_5word(h, i, mode); };
  one(0);
  one(1);
  // Covers records 2-31 in three rounds of ten, each round after a pause.
  for (int i = 2; i <= 22; i += 10) {
    pause5(h);
    five(i);
    five(i + 5);
  }
  for (int i = 32; i <= 35; i += 3) {
    pause5(h);
    one(i);
    one(i + 1);
    one(i + 2);
  }
  // Five groups of eleven records: one single and two runs of five. With g = 11 these are record
  // 49, then 50-54 and 55-59; the last group ends at 92.
  for (int g = 0; g <= 44; g += 11) {
    one(38 + g);
    pause5(h);
    five(39 + g);
    five(44 + g);
  }
  one(93);
  pause5(h);
  one(94);
  pause5(h);
  for (int g = 0; g <= 8; g += 2) {
    one(95 + g);
    one(96 + g);
    pause5(h);
  }
  one(105);
  pause5(h);
  for (int i = 106; i <= 109; i++) one(i);
  pause5(h);
  one(110);
  one(111);
  pause5(h);
  // Sent after all records, so that the request to publish does not overtake the values it
  // concerns.
  r |= d3_adsp_mx_plus_publish(h);
  pause5(h);
  return r;
}

// ---- Others ----

int d3_run_check(d3_handle* h) {
  D3_CALL(h);
  trace(h, "d3_run_check");
  int r = d3_i2c_write_mem_one(h, 0xF44724, 1);
  // A read after a failed write would say nothing about this request, so the error is returned at
  // once.
  if (r < 0) return r;
  int v = 0;
  r = d3_i2c_read_mem_one(h, 0xF44725, &v);
  if (r < 0) return r;
  // The result has three outcomes: negative for a transfer error, 0 when the cell reads exactly
  // 0xFFF, and 1 for any other value.
  return v != 0xFFF ? 1 : 0;
}

int d3_sdsp_src_on_off(d3_handle* h, int index, int on) {
  D3_CALL(h);
  trace(h, "d3_sdsp_src_on_off");
  // The addresses are listed because they are not evenly spaced: 0xF30382 is followed by 0xF30385.
  static constexpr uint32_t kSrc[6] = {0xF30382, 0xF30385, 0xF30386, 0xF30387, 0xF30388, 0xF30389};
  if (index < 0 || index > 5) return unsupported();
  return put(h, kSrc[index], on ? 0x800000 : 0);
}

// ---- Pre-amplifier ----

int d3_preamp_main_vol(preamp_handle* h, const uint8_t* vol6) {
  PREAMP_CALL(h);
  // Unlike the DSP functions, a missing argument gives a positive EINVAL here and sets errno too,
  // so callers must not test for negative results.
  if (!vol6) {
    errno = EINVAL;
    return EINVAL;
  }
  // The register byte comes first and the six volumes follow unchanged in the caller's order;
  // their range is not checked here.
  uint8_t buf[7] = {0x28};
  for (int i = 0; i < 6; i++) buf[1 + i] = vol6[i];
  return preamp_i2c_write(h, buf, 7);
}

int d3_preamp_ext1_vol(preamp_handle* h, int level) {
  PREAMP_CALL(h);
  // Only the low 8 bits of level are sent, so 256 would arrive as 0.
  const uint8_t buf[2] = {0x33, (uint8_t)level};
  return preamp_i2c_write(h, buf, 2);
}

int d3_preamp_ext2_vol(preamp_handle* h, int level) {
  PREAMP_CALL(h);
  const uint8_t buf[2] = {0x34, (uint8_t)level};
  return preamp_i2c_write(h, buf, 2);
}

int d3_preamp_ext_vol_mix(preamp_handle* h, int on, int /*unused*/) {
  PREAMP_CALL(h);
  // On and off differ only in the two middle bytes; the last byte is 0 in both cases.
  const uint8_t buf[4] = {0x30, (uint8_t)(on ? 0x0C : 0), (uint8_t)(on ? 0x0C : 0), 0};
  return preamp_i2c_write(h, buf, 4);
}

// Pure calculation without a handle or a transfer; a null argument gives the negative result of
// the DSP functions, not a positive one.
int d3_preamp_main_vol_att_cal(d3_preamp_att* att) {
  if (!att) return d3::invalid();
  att->fl = att->fr = att->rl = att->rr = 0;
  auto level = [](double a, double b) {
    // Combines the two attenuations as a root of squares, and the cast drops the fraction: 3 and 4
    // give 5, 1 and 1 give 1. The root is never negative, so only the upper bound needs a check.
    const double v = std::sqrt(a * a + b * b);
    return v < (double)INT_MAX ? (int32_t)v : INT_MAX;  // NaN and overflow stay in range
  };
  att->fl = level(att->front, att->left);
  att->fr = level(att->front, att->right);
  att->rl = level(att->rear, att->left);
  att->rr = level(att->rear, att->right);
  return 0;
}

}  // extern "C"
