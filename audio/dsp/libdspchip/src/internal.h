#pragma once
// Shared by the driver's source files only.
#include <dspchip/dspchip.h>

#include <cerrno>

namespace d3 {

// 24-bit data memory when bits 12-15 of the address are clear, else 16-bit.
inline bool is_xmem(uint32_t addr) { return (addr & 0xF000u) == 0; }

// Prints "name()" when the handle asks for operation names.
inline void trace(const d3_handle* h, const char* name) {
  if (h && h->debug != 0) d3_print_info("%s()\n", name);
}

inline int fail(int err) {
  errno = err;
  return -err;
}
inline int unsupported() { return fail(EOPNOTSUPP); }
inline int invalid() { return fail(EINVAL); }

// Uploads n 16-bit words (most significant byte first) through the buffer.
int upload_words(d3_handle* h, uint32_t target, const int* words, int n);

struct MxRecord {
  uint32_t addr;
  uint32_t value[4];  // one 24-bit value per effect mode
};
constexpr int kMxRecords = 112;
extern const MxRecord kMxTable[kMxRecords];

}  // namespace d3
