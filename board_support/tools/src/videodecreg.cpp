// Reads, dumps and writes registers of the video decoder.
#include "regreq.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long kWrite = 0x40107420;
constexpr unsigned long kRead = 0xC0107421;
// The dump includes this register: 0xB9 is 185, so it prints 186 lines.
constexpr uint32_t kLastShown = 0xB9;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return -1;
  if (argc > 3) {
    printf("\r");
    printf("$ %s show\r\n", argv[0]);
    printf("$ %s [reg] [value]             - codec register set\r\n", argv[0]);
    printf("$ %s [reg]                     - codec register get\r\n", argv[0]);
    return -1;
  }
  // Has to come before parse_hex, which would read "show" as register 0.
  if (argc == 2 && strcmp(argv[1], "show") == 0) {
    for (uint32_t reg = 0; reg <= kLastShown; reg++) {
      // Each read opens the device anew. One that fails prints its message and then shows as 0xFF,
      // and the dump goes on.
      int value = board::read_register(kRead, reg, "IOCTL_TW9912");
      printf("0x%02X : 0x%02X\r\n", reg, static_cast<unsigned>(value));
    }
    // The status is 255 after a full dump too, so it does not tell success from failure.
    return -1;
  }
  uint32_t reg = board::parse_hex(argv[1]);
  if (argc == 2) {
    int value = board::read_register(kRead, reg, "IOCTL_TW9912");
    printf("[READ] 0x%X : 0x%X\r\n", reg, static_cast<unsigned>(value));
    return value;
  }
  uint32_t value = board::parse_hex(argv[2]);
  if (reg >= 0x100) {
    printf("[ERROR] invalid arg : 0x%X(MAX : 0xFF)\r\n", reg);
    return -1;
  }
  int r = board::write_register(kWrite, reg, value, "IOCTL_TW9912");
  printf("[WRITE] 0x%02X : 0x%02X\r\n", reg, value);
  return r;
}
