// Fuzz target of the micro-controller frame reader: the input arrives as the
// UART would deliver it, in reads of 1 to 64 bytes (the first byte of the
// input sets the pattern) into the device's 512-byte receive buffer; every
// frame handed on must have a right CRC, and the buffer never overflows.
#include <vlink/MicomFrame.h>
#include <vlink/MicomLinkDevice.h>
#include <hu/logcapture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  unsigned pattern = data[0];
  data++;
  size--;
  unsigned char buffer[MicomLinkDevice::kBufferSize];
  int fill = 0;
  bool slipping = false;
  size_t off = 0, frames = 0;
  while (off < size) {
    size_t want = 1 + (pattern = pattern * 33 + 7) % 64;
    size_t room = sizeof buffer - (size_t)fill;
    size_t n = want < room ? want : room;
    if (n > size - off) n = size - off;
    memcpy(buffer + fill, data + off, n);
    off += n;
    fill += (int)n;
    int used = micomScanFrames(
        buffer, fill, &slipping,
        [](const unsigned char* f, void* ctx) {
          if (!checkCrc8(f)) abort();
          ++*static_cast<size_t*>(ctx);
        },
        &frames);
    if (used < 0 || used > fill) abort();
    memmove(buffer, buffer + used, (size_t)(fill - used));
    fill -= used;
    if (fill >= MICOM_FRAME_SIZE) abort();
  }
  return 0;
}
