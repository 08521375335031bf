// Reads and writes registers of the HDMI receiver's blocks.
#include "regreq.h"

#include <cstdio>
#include <cstring>

namespace {

// The position picks the request: each block has a write and a read number, two apart from the
// next block's. "edid" is 5, so its read is 0xC0107423 + 10 = 0xC010742D. Reordering would address
// other blocks.
constexpr const char* kBlocks[] = {"io", "cec", "info", "dpll", "rep", "edid", "hdmi", "cp"};
constexpr unsigned long kWrite = 0x40107422;
constexpr unsigned long kRead = 0xC0107423;

int usage(const char* prog) {
  printf("\r");
  printf("$ %s show\r\n", prog);
  printf("$ %s [block] [reg] [value]             - register set\r\n", prog);
  printf("$ %s [block] [reg]                     - register get\r\n", prog);
  printf("$ %s block: io, hdmi, cp, cec, info, dpll, rep, edid \r\n", prog);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return usage(argv[0]);
  int block = -1;
  for (int i = 0; i < 8; i++) {
    if (strcmp(argv[1], kBlocks[i]) == 0) block = i;
  }
  if (block < 0) {
    printf("[ERROR] invalid parameter\r\n");
    return -1;
  }
  uint32_t reg = board::parse_hex(argv[2]);
  if (argc == 3) {
    // The value becomes the exit status. A failed read gives 255 too, so the status alone cannot
    // tell it from a stored 0xFF.
    int value = board::read_register(kRead + 2ul * block, reg, "IOCTL_ADV7611");
    printf("[READ] 0x%X : 0x%X\r\n", reg, static_cast<unsigned>(value));
    return value;
  }
  uint32_t value = board::parse_hex(argv[3]);
  // Checked before the device is opened, so a refused write sends no request.
  if (reg > 0xFF) {
    printf("[ERROR] invalid arg : 0x%X(MAX : 0xFF)\r\n", reg);
    return -1;
  }
  int r = board::write_register(kWrite + 2ul * block, reg, value, "IOCTL_ADV7611");
  printf("[WRITE] 0x%02X : 0x%02X\r\n", reg, value);
  return r;
}
