#pragma once
// Register requests to the board control device, whose driver performs the
// I2C transfers of the HDMI receiver and the video decoder.
#include <cstdint>

namespace board {

constexpr const char* kMiscCtrl = "/dev/ruv_misc_ctrl";

// Hexadecimal digits without prefix: 'a'-'f'/'A'-'F' are 10-15, any other
// character counts as its decimal digit value (0 for non-digits), so "0x1A"
// reads as 0x1A.
uint32_t parse_hex(const char* s);

// Write: the request's result (-1 when the device does not open). `who`
// names the failing request in its message.
int write_register(unsigned long request, uint32_t reg, uint32_t value, const char* who);
// Read: the value byte (255 when the device does not open or the request
// fails).
int read_register(unsigned long request, uint32_t reg, const char* who);

}  // namespace board
