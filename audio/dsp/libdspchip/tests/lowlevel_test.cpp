// Register writes, the DSP's GPIO block and SoC GPIO lines through sysfs.
#include "chip.h"

#include <sys/stat.h>

namespace dsptest {
namespace {

// Drives the library's register, GPIO and sysfs calls and compares what reaches a simulated board
// with the exact expected text. The Chip tests share one handle, and take() hands over the bus
// lines recorded since the last check, so each comparison covers just its own calls. The SysGpio
// tests instead work on files below a temporary root, where a simulated GPIO class creates the
// lines it was given. Failure cases check the return code, errno and that output arguments keep
// their old values.
TEST_F(Chip, RegisterOperationsSendTheirBytes) {
  // The rows pin down encodings that the arguments alone do not show: source 32 goes out as one
  // byte (20) but 0xAC01 as two (AC 01), both enable calls send 00 for on and 01 for off, and 0x80
  // with 0x03 share the single byte 83.
  const std::pair<std::function<int(d3_handle*)>, const char*> ops[] = {
      {[](d3_handle* h) { return d3_ll_stream_source_select(h, 32, 2); }, "1C W 20 02"},
      {[](d3_handle* h) { return d3_ll_stream_source_select(h, 0xAC01, 41); }, "1C W AC 01 29"},
      {[](d3_handle* h) { return d3_ll_converter_enable_disable(h, 0x10, 1); }, "1C W A9 10 00"},
      {[](d3_handle* h) { return d3_ll_output_enable_disable(h, 0x12, 0); }, "1C W A9 12 01"},
      {[](d3_handle* h) { return d3_ll_spdif_input_range(h, 0x20, 7); }, "1C W A9 21 07"},
      {[](d3_handle* h) { return d3_ll_spdif_input_mode(h, 0x22, 3); }, "1C W A9 22 03"},
      {[](d3_handle* h) { return d3_ll_host_i2s_format(h, 0x05, 0x80); }, "1C W A9 05 80"},
      {[](d3_handle* h) { return d3_ll_linedriver_dc_shift(h, 4); }, "1C W A9 31 04"},
      {[](d3_handle* h) { return d3_ll_audio_power_and_samplerate(h, 0x80, 0x03); }, "1C W 3F 83"},
      {[](d3_handle* h) { return d3_ll_audio_sampletate_master(h, 1); }, "1C W A8 01"},
      {[](d3_handle* h) { return d3_ll_gpio_feature_connect(h, 5, 0x1234); }, "1C W C0 05 12 34"},
  };
  for (const auto& [run, line] : ops) {
    EXPECT_EQ(run(h), 0) << line;
    EXPECT_EQ(take(), Lines{line});
  }
  d3_debug_level(h, 1);
  d3_ll_gpio_feature_connect(h, 5, 0x1234);
  EXPECT_TRUE(log.contains("d3_ll_gpio_feature_connect()\n"));
  EXPECT_TRUE(log.contains("__d3_write_simple3_ext()\n"));
}

TEST_F(Chip, GpioLevelsReadBackFromTheBlock) {
  // Bits 31 and 2 are set, so a wrong byte order or a lost sign bit would show.
  board.dsp.set_gpio_levels(0x80000004);
  uint32_t all = 0;
  EXPECT_EQ(d3_ll_gpio_read_value_all(h, &all), 0);
  EXPECT_EQ(all, 0x80000004u);
  EXPECT_EQ(take(), Lines{"1C W C0 ; 1C R 80 00 00 04"});
  struct Case {
    // Out-of-range pins still succeed. 0x102 reads like pin 2, while -1 gives 0 although bit 31 is
    // set, so the number is not simply masked to five bits.
    int pin, level;
  } cases[] = {{2, 1}, {3, 0}, {31, 1}, {40, 0}, {0x102, 1}, {-1, 0}};
  for (const Case& c : cases) {
    int level = -1;
    EXPECT_EQ(d3_ll_gpio_read_value(h, c.pin, &level), 0) << c.pin;
    EXPECT_EQ(level, c.level) << c.pin;
  }
  board.dsp_bus.fail_next(EREMOTEIO);
  // The 7s are sentinels: a refused transfer (-1) and a short one (-5) must both leave the output
  // untouched.
  all = 7;
  int level = 7;
  EXPECT_EQ(d3_ll_gpio_read_value_all(h, &all), -1);
  EXPECT_EQ(all, 7u);
  board.dsp_bus.short_next();
  EXPECT_EQ(d3_ll_gpio_read_value(h, 2, &level), -5);
  EXPECT_EQ(level, 7);
}

class SysGpio : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
};

TEST_F(SysGpio, ExportCreatesTheLineOnce) {
  hu::sim::SysfsGpio sysfs({5, 7});
  // Any non-zero level is stored as 1, and the result 2 equals the length of "1\n".
  EXPECT_EQ(d3_sysgpio_set_value(5, 3), 2);
  EXPECT_EQ(hu::sim::SysfsGpio::read_file(5, "value"), "1\n");
  EXPECT_EQ(d3_sysgpio_set_value(5, 0), 2);
  EXPECT_EQ(hu::sim::SysfsGpio::read_file(5, "value"), "0\n");
  EXPECT_EQ(sysfs.export_writes(), 1);
  EXPECT_EQ(d3_sysgpio_check(5), 0);

  EXPECT_EQ(d3_sysgpio_direction_out(7, 9), 0);
  // A plain file keeps both writes of the level (before and after the direction).
  EXPECT_EQ(hu::sim::SysfsGpio::read_file(7, "value"), "1\n1\n");
  EXPECT_EQ(hu::sim::SysfsGpio::read_file(7, "direction"), "out\n");
  EXPECT_EQ(d3_sysgpio_direction_in(7), 3);
  EXPECT_EQ(hu::sim::SysfsGpio::read_file(7, "direction"), "in\n");
  int v = -1;
  EXPECT_EQ(d3_sysgpio_get_value(7, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(sysfs.export_writes(), 2);
}

TEST_F(SysGpio, AbsentLinesReportTheFailingCall) {
  {
    hu::sim::SysfsGpio sysfs({5});
    errno = 0;
    EXPECT_EQ(d3_sysgpio_export(9), -1);
    EXPECT_EQ(errno, EINVAL);  // the kernel refuses the number
    EXPECT_EQ(d3_sysgpio_set_value(9, 1), -1);
    EXPECT_EQ(hu::sim::SysfsGpio::read_file(9, "value"), "");
  }
  // No GPIO class at all: the export file is missing.
  EXPECT_EQ(d3_sysgpio_export(5), -1);
  EXPECT_EQ(errno, ENOENT);
  int v = 42;
  EXPECT_EQ(d3_sysgpio_get_value(5, &v), -1);
  EXPECT_EQ(v, 42);
}

TEST_F(SysGpio, PreparedLinesNeedNoExport) {
  hu::sim::SysfsGpio::prepare(12, "in\n", "1\n");
  hu::sim::SysfsGpio::prepare(13, "in\n", "x\n");
  int v = -1;
  EXPECT_EQ(d3_sysgpio_get_value(12, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(d3_sysgpio_get_value(13, &v), -1);
  EXPECT_EQ(errno, EINVAL);
  // A direction file without access is reported with the check's errno.
  chmod(hu::path("/sys/class/gpio/gpio12/direction").c_str(), 0);
  // Root passes access checks whatever the file mode, so the refusal can only be seen as another
  // user.
  if (geteuid() != 0) {
    EXPECT_EQ(d3_sysgpio_export(12), -1);
    EXPECT_EQ(errno, EACCES);
  }
}

}  // namespace
}  // namespace dsptest
