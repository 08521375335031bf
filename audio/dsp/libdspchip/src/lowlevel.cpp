// Low-level registers, the DSP's own GPIO pins and SoC GPIO lines via sysfs.
#include "internal.h"

#include <hu/devfile.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using d3::trace;

// First byte of each message sub_item sends; the item byte then picks the setting behind it.
constexpr int kSubBlock = 0xA9;

// Sends three bytes: 0xA9, item and value, the last two cut to their low 8 bits by
// __d3_write_simple3. The caller has already entered the handle's gate and the write enters it
// again, so a shutdown between the two still ends in -22 with nothing sent.
int sub_item(d3_handle* h, const char* name, int item, int value) {
  trace(h, name);
  return __d3_write_simple3(h, kSubBlock, item, value);
}

// sysfs access keeps the failing call's errno through the close.
void close_keep_errno(int fd) {
  int e = errno;
  hu_dev_close(fd);
  errno = e;
}

// Gives the path as hu_path maps it, because access() in d3_sysgpio_check needs a real file name.
// open_gpio_file hands the plain sysfs name to hu_dev_open instead.
int gpio_path(char* out, size_t outlen, int gpio, const char* file) {
  char sys[64];
  snprintf(sys, sizeof sys, "/sys/class/gpio/gpio%d/%s", gpio, file);
  return hu_path(sys, out, outlen);
}

// The files are reached through the device seam, so the bench may simulate them.
int open_gpio_file(int gpio, const char* file) {
  char sys[64];
  snprintf(sys, sizeof sys, "/sys/class/gpio/gpio%d/%s", gpio, file);
  return hu_dev_open(sys, O_RDWR);
}

// Sends the text without its terminating zero. Returns the byte count, so success is a positive
// number and callers test for w < 0.
int write_text(int fd, const char* text) { return (int)hu_dev_write(fd, text, strlen(text)); }

}  // namespace

extern "C" {

int d3_ll_host_i2s_input_sync_mode(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_host_i2s_input_sync_mode", item, value);
}
int d3_ll_host_i2s_format(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_host_i2s_format", item, value);
}
int d3_ll_ad_input_configuration(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_ad_input_configuration", item, value);
}
int d3_ll_i2s_input_format_configuration(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_i2s_input_format_configuration", item, value);
}
int d3_ll_i2s_output_format_configuration(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_i2s_output_format_configuration", item, value);
}
int d3_ll_spdif_input_mode(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_spdif_input_mode", item, value);
}
int d3_ll_spdif_output_mode(d3_handle* h, int item, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_spdif_output_mode", item, value);
}
int d3_ll_spdif_input_range(d3_handle* h, int item, int value) {
  D3_CALL(h);
  // The low bit of the item is forced on: item 0x10 goes out as 0x11, and an odd item stays as it
  // is.
  return sub_item(h, "d3_ll_spdif_input_range", item | 1, value);
}
int d3_ll_converter_enable_disable(d3_handle* h, int item, int enable) {
  D3_CALL(h);
  // The byte on the wire has the opposite sense: enable 1 sends 0 and enable 0 sends 1. Only the
  // low bit is flipped, so pass exactly 0 or 1; a "true" of 2 would send 3.
  return sub_item(h, "d3_ll_converter_enable_disable", item, enable ^ 1);
}
int d3_ll_output_enable_disable(d3_handle* h, int item, int enable) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_output_enable_disable", item, enable ^ 1);
}
int d3_ll_linedriver_dc_shift(d3_handle* h, int value) {
  D3_CALL(h);
  return sub_item(h, "d3_ll_linedriver_dc_shift", 0x31, value);
}

int d3_ll_audio_power_and_samplerate(d3_handle* h, int power, int rate) {
  D3_CALL(h);
  trace(h, "d3_ll_audio_power_and_samplerate");
  // Both settings share one data byte, so power and rate must use different bits; an overlap would
  // merge silently in the OR.
  return __d3_write_simple2(h, 0x3F, power | rate);
}

int d3_ll_audio_sampletate_master(d3_handle* h, int value) {
  D3_CALL(h);
  trace(h, "d3_ll_audio_sampletate_master");
  return __d3_write_simple2(h, 0xA8, value);
}

int d3_ll_stream_source_select(d3_handle* h, int stream, int source) {
  D3_CALL(h);
  trace(h, "d3_ll_stream_source_select");
  // A stream below 256 is itself the register of a two-byte write. A larger one packs register and
  // item: 0xA912 sends 0xA9, 0x12, source.
  if (stream < 256) return __d3_write_simple2(h, stream, source);
  return __d3_write_simple3(h, stream >> 8, stream & 0xFF, source);
}

int d3_ll_gpio_feature_connect(d3_handle* h, int pin, int feature) {
  D3_CALL(h);
  trace(h, "d3_ll_gpio_feature_connect");
  // The feature goes out high byte first: 0x1234 becomes 0x12, 0x34 after the pin.
  return __d3_write_simple3_ext(h, 0xC0, pin, feature >> 8, feature & 0xFF);
}

int d3_ll_gpio_read_value_all(d3_handle* h, uint32_t* levels) {
  D3_CALL(h);
  trace(h, "d3_ll_gpio_read_value_all");
  if (!levels) return d3::invalid();
  const uint8_t reg = 0xC0;
  uint8_t b[4] = {0, 0, 0, 0};
  // Writes the one-byte register number, then reads four bytes back in the same request. The first
  // byte received holds pins 31 to 24, the last pins 7 to 0.
  int r = d3_i2c_read_one(h, &reg, 1, b, 4);
  if (r < 0) return r;
  *levels = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  return 0;
}

int d3_ll_gpio_read_value(d3_handle* h, int pin, int* level) {
  D3_CALL(h);
  trace(h, "d3_ll_gpio_read_value");
  if (!level) return d3::invalid();
  uint32_t levels = 0;
  int r = d3_ll_gpio_read_value_all(h, &levels);
  if (r < 0) return r;
  // Only the low byte of the pin counts, so 259 reads pin 3. Pins 32 to 255 report 0, which also
  // keeps the shift below the width of the word.
  const unsigned p = (unsigned)pin & 0xFF;
  *level = p < 32 ? (int)((levels >> p) & 1) : 0;
  return 0;
}

// ---- SoC GPIO lines ----

int d3_sysgpio_check(int gpio) {
  // Returns 0 when the line's direction file can be read and written. On failure errno tells why,
  // and d3_sysgpio_export relies on ENOENT meaning that the line is not exported yet.
  char path[512];
  if (gpio_path(path, sizeof path, gpio, "direction") < 0) return -1;
  return access(path, R_OK | W_OK);
}

int d3_sysgpio_export(int gpio) {
  int r = d3_sysgpio_check(gpio);
  if (r == 0) return 0;
  // Only a missing line is worth exporting; a permission error, for example, goes straight back to
  // the caller.
  if (errno != ENOENT) return r;
  int fd = hu_dev_open("/sys/class/gpio/export", O_RDWR);
  if (fd < 0) return fd;
  char text[16];
  snprintf(text, sizeof text, "%d\n", gpio);
  int w = write_text(fd, text);
  close_keep_errno(fd);
  if (w < 0) return w;
  // The write alone does not prove the line usable, so the result is that of a second check.
  return d3_sysgpio_check(gpio);
}

int d3_sysgpio_direction_out(int gpio, int level) {
  int r = d3_sysgpio_export(gpio);
  if (r < 0) return r;
  char text[16];
  snprintf(text, sizeof text, "%d\n", level ? 1 : 0);
  // Both files are opened before either is written, so a failed open leaves the line as it was.
  int value_fd = open_gpio_file(gpio, "value");
  if (value_fd < 0) return value_fd;
  int dir_fd = open_gpio_file(gpio, "direction");
  if (dir_fd < 0) {
    close_keep_errno(value_fd);
    return dir_fd;
  }
  // Level first, so the line comes up driven at the asked level.
  int w = write_text(value_fd, text);
  if (w >= 0) w = write_text(dir_fd, "out\n");
  // Writing "out" to a sysfs direction file starts the line low, so the level is written again to
  // get a high one back.
  if (w >= 0) w = write_text(value_fd, text);
  close_keep_errno(value_fd);
  close_keep_errno(dir_fd);
  // The byte count becomes 0 here. d3_sysgpio_direction_in and d3_sysgpio_set_value return the
  // count itself (3 and 2 for a full write), so test those for a negative result, not for nonzero.
  return w < 0 ? w : 0;
}

int d3_sysgpio_direction_in(int gpio) {
  int r = d3_sysgpio_export(gpio);
  if (r < 0) return r;
  int fd = open_gpio_file(gpio, "direction");
  if (fd < 0) return fd;
  int w = write_text(fd, "in\n");
  close_keep_errno(fd);
  return w;
}

int d3_sysgpio_set_value(int gpio, int level) {
  int r = d3_sysgpio_export(gpio);
  if (r < 0) return r;
  int fd = open_gpio_file(gpio, "value");
  if (fd < 0) return fd;
  char text[16];
  snprintf(text, sizeof text, "%d\n", level ? 1 : 0);
  int w = write_text(fd, text);
  close_keep_errno(fd);
  return w;
}

int d3_sysgpio_get_value(int gpio, int* value) {
  int r = d3_sysgpio_export(gpio);
  if (r < 0) return r;
  if (!value) return d3::invalid();
  int fd = open_gpio_file(gpio, "value");
  if (fd < 0) return fd;
  char text[16] = {0};
  // One byte less than the buffer is read, so the zero that ends the string for sscanf survives.
  int n = (int)hu_dev_read(fd, text, sizeof text - 1);
  close_keep_errno(fd);
  if (n < 0) return n;
  // Empty or non-numeric text leaves *value untouched and gives -1 with EINVAL.
  if (sscanf(text, "%d", value) != 1) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

}  // extern "C"
