// Fuzz target of the DAB chip link's receive path: the input is what the
// chip shifts out over SPI while its interrupt line says it has a message
// (chip frames, raw messages, noise); SYS_Process reads, checks and hands
// each message to the handler, which touches every byte it is given.
#include <dab/link.h>
#include <hu/logcapture.h>
#include <hu/simdevice.h>

#include <linux/spi/spidev.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct PinRecord {
  char name[16];
  int32_t value;
  int32_t result;
};

const uint8_t* g_data;
size_t g_left;

struct Pins {
  int ioctl(unsigned long, void* arg) {
    auto* r = static_cast<PinRecord*>(arg);
    r->result = strcmp(r->name, "SN_SPI_IRQ") == 0 ? (g_left ? 0x11 : 0) : 0;
    return 0;
  }
};

struct Spi {
  int ioctl(unsigned long req, void* arg) {
    if (req != SPI_IOC_MESSAGE(1)) return 0;
    auto* t = static_cast<spi_ioc_transfer*>(arg);
    auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
    size_t n = t->len < g_left ? t->len : g_left;
    memset(rx, 0, t->len);
    memcpy(rx, g_data, n);
    g_data += n;
    g_left -= n;
    return (int)t->len;
  }
};

Pins g_pins;
Spi g_spi;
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
  hu_dev_register("/dev/pinctl", hu::ioctl_device_ops<Pins, &Pins::ioctl>(), &g_pins);
  hu_dev_register("/dev/spidev2.0", hu::ioctl_device_ops<Spi, &Spi::ioctl>(), &g_spi);
  if (dab::SYS_Open(handler) != 0) abort();
  dab::SN_Reset();  // the link serves only a chip that was reset
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  g_data = data;
  g_left = size;
  // Each pass reads until the interrupt line drops; bytes left after a
  // refused frame are read on the next pass, as the chip would retry.
  for (int pass = 0; g_left && pass < 64; pass++) dab::SYS_Process();
  return 0;
}
