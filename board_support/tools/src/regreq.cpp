/*
 * Parses hexadecimal arguments and carries out single register requests. A read or write opens the
 * control device, sends one request and closes it again, so no state is kept between calls.
 * Failures are printed here and also returned.
 */
#include "regreq.h"

#include <hu/devfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace board {
namespace {

struct RegRequest {
  uint32_t reg;
  uint32_t value;
  uint32_t rest[2];
};
// Linux request numbers carry the size of their argument, 0x10 in 0x40107422, so the struct has to
// stay at 16 bytes.
static_assert(sizeof(RegRequest) == 16);

int open_device() {
  int fd = hu_dev_open(kMiscCtrl, O_RDWR);
  if (fd < 0) printf("file open error : %s (%s)\r\n", kMiscCtrl, strerror(errno));
  return fd;
}

}  // namespace

uint32_t parse_hex(const char* s) {
  uint32_t v = 0;
  for (; *s; s++) {
    char c = *s;
    uint32_t d;
    if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else {
      d = 0;
    }
    // Unsigned, so beyond eight digits the leading ones drop out.
    v = v * 16 + d;
  }
  return v;
}

int write_register(unsigned long request, uint32_t reg, uint32_t value, const char* who) {
  int fd = open_device();
  if (fd < 0) return -1;
  RegRequest rq{reg, value, {0, 0}};
  int r = hu_dev_ioctl(fd, request, &rq);
  if (r < 0) printf("%s_SET_I2C failed(%d)\r\n", who, r);
  hu_dev_close(fd);
  return r;
}

int read_register(unsigned long request, uint32_t reg, const char* who) {
  int fd = open_device();
  if (fd < 0) return 255;
  RegRequest rq{reg, 0, {0, 0}};
  int r = hu_dev_ioctl(fd, request, &rq);
  hu_dev_close(fd);
  if (r < 0) {
    printf("%s_GET_I2C failed(%d)\r\n", who, r);
    return 255;
  }
  // The result comes back in the request's value field; the mask keeps it within 0 to 255.
  return static_cast<uint8_t>(rq.value & 0xFF);
}

}  // namespace board
