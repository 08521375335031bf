#pragma once
// Driver of the audio DSP (Dirana3) and the board's pre-amplifier over I2C.
// Every DSP access is one I2C_RDWR request; results are 0 or a negative errno
// value (-22 invalid argument, -95 unsupported identifier) so callers can OR
// several results together.
#include <linux/i2c.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Handles and transport ----

typedef struct d3_handle {
  int32_t fd;     // descriptor of the opened I2C adapter node
  int32_t addr;   // I2C slave address (low 16 bits used)
  int32_t debug;  // 0 silent; non-zero prints operation names; above 2 dumps transfers
} d3_handle;

typedef struct preamp_handle {
  int32_t fd;
  int32_t addr;
} preamp_handle;

// The two process-wide printers (printf semantics). Standard output and
// standard error at load; the opens switch them to the log (tag "LIBDSPCHIP")
// when standard input is not a terminal.
typedef int (*d3_printer)(const char* fmt, ...);
extern d3_printer d3_print_info;
extern d3_printer d3_print_error;

d3_handle* d3_open(const char* path, int addr, int debug);
// From any thread: waits for the calls in progress on the handle, ending
// their pauses (the writes after one are refused), then frees it. A call that
// starts on the handle meanwhile gets what a missing handle gets (-22, or
// ENODEV for the pre-amplifier).
void d3_close(d3_handle* h);
// The first half of a close, for an owner whose own calls must leave before
// the handle goes: the pauses of the calls in progress end (the writes after
// them are refused) and calls from now on are refused as in a close; the
// handle stays until d3_close, which must still follow. Also for a
// pre-amplifier handle.
void d3_shutdown(d3_handle* h);
int d3_debug_level(d3_handle* h, int level);
preamp_handle* preamp_open(const char* path, int addr);
// Same function as d3_close.
void preamp_close(preamp_handle* h);
// Pre-amplifier writes that failed on the handle since it was opened, as
// d3_i2c_refused counts the DSP's; -22 for no handle or one closing.
int preamp_i2c_refused(preamp_handle* h);

int d3_i2c_transfer(d3_handle* h, struct i2c_msg* msgs, int n);
// DSP transfers that failed on the handle since it was opened (the request
// refused or incomplete; at most INT_MAX), or -22: a running count for an
// owner that writes the chip's state again once it answers.
int d3_i2c_refused(d3_handle* h);
void d3_i2c_dump_msgs(const struct i2c_msg* msgs, int n, int direction);

int d3_i2c_write_one(d3_handle* h, const uint8_t* buf, int len);
int d3_i2c_read_one(d3_handle* h, const uint8_t* wbuf, int wlen, uint8_t* rbuf, int rlen);
int d3_i2c_write_many(d3_handle* h, int n, const uint8_t* const* bufs, const int* lens);

// Word forms: addresses are 24 bits; bits 12-15 zero select 24-bit words,
// otherwise 16-bit words.
int d3_i2c_write_mem_one(d3_handle* h, uint32_t addr, int value);
int d3_i2c_write_xmem_one(d3_handle* h, uint32_t addr, int value);
int d3_i2c_write_ymem_one(d3_handle* h, uint32_t addr, int value);
int d3_i2c_write_mem_many(d3_handle* h, int n, const uint32_t* addrs, const int* values);
int d3_i2c_write_mem_ext(d3_handle* h, uint32_t addr, const int* words, int n);
int d3_i2c_write_xmem_ext(d3_handle* h, uint32_t addr, const int* words, int n);
int d3_i2c_write_ymem_ext(d3_handle* h, uint32_t addr, const int* words, int n);
int d3_i2c_write_mem_array(d3_handle* h, uint32_t addr, const uint8_t* bytes, int n);
int d3_i2c_write_mem_double(d3_handle* h, uint32_t addr, int value);
int d3_i2c_read_mem_one(d3_handle* h, uint32_t addr, int* value);
int d3_i2c_read_xmem_one(d3_handle* h, uint32_t addr, int* value);
int d3_i2c_read_ymem_one(d3_handle* h, uint32_t addr, int* value);

// Register forms: two, three or four bytes, no memory address.
int __d3_write_simple2(d3_handle* h, int reg, int data);
int __d3_write_simple3(d3_handle* h, int reg, int data1, int data2);
int __d3_write_simple3_ext(d3_handle* h, int reg, int data1, int data2, int data3);

// 0, or a positive error number.
int preamp_i2c_write(preamp_handle* h, const uint8_t* buf, int len);

// ---- Coefficients and filters ----

typedef struct d3_peq_param {
  double fs;    // sampling rate, Hz
  double fc;    // centre frequency, Hz
  double gain;  // dB
  double q;
} d3_peq_param;

typedef struct d3_xover_param {
  double fs;
  double fc;
  double gain;
  int32_t slope;
} d3_xover_param;

int d3_coef_q12(float x);
int d3_coef_q24(double x);
int d3_adsp_coef_upload(d3_handle* h, uint32_t target, const uint8_t* block, int nbytes);
int d3_adsp_peq_band_control(d3_handle* h, int band, int row, const d3_peq_param* p);
int d3_adsp_peq_preset_control(d3_handle* h, int band, const d3_peq_param* p);
// `out` receives the band's kept block: 14 bytes for bands 1 and 4, 20 for band 7.
int d3_adsp_peq_band_bmt(d3_handle* h, int band, const d3_peq_param* p, uint8_t* out);
int d3_adsp_cross_over_section(d3_handle* h, int slot, int type, int mode, const d3_xover_param* p);
int d3_adsp_cross_over_control(d3_handle* h, int mode, const d3_xover_param* p);
int d3_adsp_cross_over_unpacking_param(int packed, d3_xover_param* out);
int d3_bxx_selftest(void);

// ---- Feature operations ----
// Word arrays hold one 16-bit (or 24-bit) word per int.

int d3_adsp_P_paraeq_scaler(d3_handle* h, int a, int b, int c);
int d3_adsp_P_pre_scaler(d3_handle* h, const int* rec12);
int d3_adsp_P_post_scaler(d3_handle* h, const int* rec12);
int d3_adsp_P_channel_gain_scaler(d3_handle* h, int front, int rear, int sub);
int d3_adsp_N_T_post_scaler(d3_handle* h, int which, const int* rec2);

int d3_adsp_treble_bandpass_coef(d3_handle* h, const int* block5);
int d3_adsp_bass_peaking_coef(d3_handle* h, const int* block8);
int d3_adsp_stream_tone_bass_control(d3_handle* h, int stream, const int* block11);
int d3_adsp_stream_tone_bass_gain_db_n14_to_24(d3_handle* h, int stream, int word);
int d3_adsp_stream_tone_mt_control(d3_handle* h, int stream, int treble, const int* rec13);
int d3_adsp_independent_bass_treble_boost_coef(d3_handle* h, const int* rec4);
int d3_adsp_stream_loudness(d3_handle* h, const int* rec4);
int d3_adsp_loudness_dynamic_sw_off(d3_handle* h);
int d3_adsp_loudness_static_type(d3_handle* h, int type);
int d3_adsp_geq_band_control(d3_handle* h, int band, const int* rec11);
int d3_adsp_graphic_eq_on_off(d3_handle* h, int on);
int d3_adsp_peq_volume(d3_handle* h, int a, int b);
int d3_adsp_stream_voice_filter_LPF(d3_handle* h, int channel, int second, const int* block10);
int d3_adsp_stream_voice_filter_HPF(d3_handle* h, int channel, int second, const int* block10);

int d3_adsp_chan_delay_length(d3_handle* h, int channel, int samples);
// Six delay indices 0-99 (FL, FR, RL, RR, SWL, SWR), tenths of a millisecond.
int d3_adsp_delay_lines_control(d3_handle* h, const uint8_t* idx6);
int d3_adsp_superposition_coef_db_n66_to_0(d3_handle* h, int id, int a, int b);
int d3_adsp_superposition_coef_db_n66_to_0_smooth(d3_handle* h, int id, int a, int b);
int d3_adsp_stream_balance_db_0_to_66(d3_handle* h, int stream, int left, int right);
int d3_adsp_fader_db_0_to_66(d3_handle* h, int front, int rear);
int d3_adsp_sw_phase_control(d3_handle* h, int word);

int d3_adsp_stream_mute_coef(d3_handle* h, int stream, const int* rec2);
int d3_adsp_stream_mute_set(d3_handle* h, int id, int attack_ms, int release_ms);
int d3_adsp_mute_on_off(d3_handle* h, int id, int on);
int d3_adsp_mutesix_on_off(d3_handle* h, const int* words6);
int d3_adsp_N_T_volume(d3_handle* h, int channel, int word);
int d3_adsp_stream_source_scale_db_n60_to_6p02(d3_handle* h, int id, int word);
int d3_adsp_stream_mainvol(d3_handle* h, int stream, const uint32_t* volume);

int d3_adsp_chime_start(d3_handle* h);
int d3_adsp_chime_enable(d3_handle* h, int on);
int d3_adsp_singen_on_off(d3_handle* h, int on);
int d3_adsp_ale_on_off(d3_handle* h, int on);
int d3_adsp_stream_channel_mode(d3_handle* h, int mode);

int d3_adsp_mx_plus_write_1word(d3_handle* h, int index, int mode);
int d3_adsp_mx_plus_write_5word(d3_handle* h, int index, int mode);
int d3_adsp_mx_plus_publish(d3_handle* h);
int d3_adsp_mx_plus_control(d3_handle* h, int mode);

int d3_run_check(d3_handle* h);
int d3_sdsp_src_on_off(d3_handle* h, int index, int on);

// ---- Pre-amplifier (results as preamp_i2c_write) ----

typedef struct d3_preamp_att {
  double front, rear, left, right;
  int32_t fl, fr, rl, rr;
} d3_preamp_att;

int d3_preamp_main_vol(preamp_handle* h, const uint8_t* vol6);
int d3_preamp_ext1_vol(preamp_handle* h, int level);
int d3_preamp_ext2_vol(preamp_handle* h, int level);
int d3_preamp_ext_vol_mix(preamp_handle* h, int on, int unused);
int d3_preamp_main_vol_att_cal(d3_preamp_att* att);

// ---- Low-level registers and DSP GPIO ----

int d3_ll_host_i2s_input_sync_mode(d3_handle* h, int item, int value);
int d3_ll_host_i2s_format(d3_handle* h, int item, int value);
int d3_ll_ad_input_configuration(d3_handle* h, int item, int value);
int d3_ll_i2s_input_format_configuration(d3_handle* h, int item, int value);
int d3_ll_i2s_output_format_configuration(d3_handle* h, int item, int value);
int d3_ll_spdif_input_mode(d3_handle* h, int item, int value);
int d3_ll_spdif_output_mode(d3_handle* h, int item, int value);
int d3_ll_spdif_input_range(d3_handle* h, int item, int value);
int d3_ll_converter_enable_disable(d3_handle* h, int item, int enable);
int d3_ll_output_enable_disable(d3_handle* h, int item, int enable);
int d3_ll_linedriver_dc_shift(d3_handle* h, int value);
int d3_ll_audio_power_and_samplerate(d3_handle* h, int power, int rate);
int d3_ll_audio_sampletate_master(d3_handle* h, int value);
int d3_ll_stream_source_select(d3_handle* h, int stream, int source);
int d3_ll_gpio_feature_connect(d3_handle* h, int pin, int feature);
int d3_ll_gpio_read_value_all(d3_handle* h, uint32_t* levels);
int d3_ll_gpio_read_value(d3_handle* h, int pin, int* level);

// ---- SoC GPIO lines through the sysfs files ----

int d3_sysgpio_check(int gpio);
int d3_sysgpio_export(int gpio);
int d3_sysgpio_direction_out(int gpio, int level);
int d3_sysgpio_direction_in(int gpio);
int d3_sysgpio_set_value(int gpio, int level);
int d3_sysgpio_get_value(int gpio, int* value);

#ifdef __cplusplus
}
#endif
