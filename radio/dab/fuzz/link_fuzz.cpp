// Fuzz target of the DAB chip link's receive path: the input is what the
// chip shifts out over SPI while its interrupt line says it has a message
// (chip frames, raw messages, noise); SYS_Process reads, checks and hands
// each message to the handler, which touches every byte it is given.
#include <dab/link.h>
#include <hu/logcapture.h>
#include <hu/simdevice.h>

#include <linux/spi/spidev.h>

#include "spi_feed.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

dabfuzz::SpiFeed g_feed;
volatile uint8_t g_sink;

void handler(uint8_t type, const uint8_t* msg, int len) {
  if (len < 0) abort();
  uint8_t x = type;
  for (int i = 0; i < len; i++) x ^= msg[i];
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  g_feed.install();
  if (dab::SYS_Open(handler) != 0) abort();
  dab::SN_Reset();  // the link serves only a chip that was reset
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  g_feed.data = data;
  g_feed.left = size;
  // Each pass reads until the interrupt line drops; bytes left after a
  // refused frame are read on the next pass, as the chip would retry.
  for (int pass = 0; g_feed.left && pass < 64; pass++) dab::SYS_Process();
  return 0;
}
